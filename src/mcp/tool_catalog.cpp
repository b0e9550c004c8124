/*
 * Builds the list of tools offered to an agent, each entry a name, the prose that explains the
 * tool and a JSON schema of its arguments. Schemas start as literal JSON text that is parsed when
 * the list is built; tools that act on one chat have theirs wrapped so that the chat property
 * comes first and is required. The two batch tools reuse the finished schema of a tool already in
 * the list, so entries must be added in an order that puts the single tool before its batch form.
 * The command tools are built apart and appended at the end. Nothing is kept between calls: the
 * definitions are made afresh each time, and no tool is run and no argument checked here.
 */
#include "mcp/tool_catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/value_writing.hpp"

namespace tavik::mcp::tools {
namespace {

// Parsing happens at run time, so the compiler does not notice a missing comma or brace in a
// schema literal: the process stops the first time the list holding it is built. The check is an
// abort and not an assert, so it also holds in builds that define NDEBUG. Use it for text fixed in
// the source and not for input that may be malformed, since there is no way back to the caller
// from a failed parse.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  // The texts below are fixed; one that does not parse is a fault of this file.
  if (!v) std::abort();
  // Reached with a parsed document in hand, which is moved out of the local result because that
  // result ends with this function.
  return std::move(*v);
}

// Name and description are both strings, so swapping them still compiles and would list the tool
// under its prose. The arguments are taken by value and moved into the record, which lets a
// literal of many kilobytes be built once and handed on without a second copy.
proto::ListedTool tool(std::string name, std::string description, json::Value schema) {
  return proto::ListedTool{std::move(name), std::move(description), std::move(schema)};
}

// `schema` with its "required" list replaced by `required`.
json::Value requiring(const json::Value& schema, std::vector<std::string> required) {
  // The members are walked in order and written to a new object, so the result keeps the order of
  // the schema and the input is left untouched. The new list is written where the old one is met:
  // a schema with no "required" member comes back as it was, without one. What chat_schema returns
  // has that member, so its result can be passed here.
  ObjectWriter out;
  for (const json::Member& m : schema->members()) {
    if (m.name() == "required") {
      // The old list is dropped and not merged, so a caller must name again what was required
      // before. With ["chat"] in the schema, passing {"chat", "text"} gives ["chat","text"], while
      // passing {"text"} alone would make the chat optional.
      out.write_member("required", required);
    } else {
      // The member belongs to a schema held by const reference, so its value is copied into the
      // new object and cannot be moved out.
      out.write_member(m.name(), json::Value::copy_of(m.value));
    }
  }
  return out.finish();
}

// A batch tool's schema: 1 to 32 requests, each with the whole schema of the
// single tool already listed in `listed`.
json::Value batch_schema(const std::vector<proto::ListedTool>& listed, std::string_view single) {
  // The search goes by exact tool name and sees just what has been listed so far. In
  // tool_definitions the list passed in is the very one the batch tool is about to join; that
  // works because the argument of push_back is fully built, copy of the schema included, before
  // the vector grows and may move its elements.
  auto it = std::ranges::find(listed, single, &proto::ListedTool::name);
  if (it == listed.end()) std::abort();  // the single tools are listed first
  // The schema is assembled from the inside out, since each object must be finished before it can
  // be written as a member of the one around it: first the array, then the properties that hold
  // it, then the outer object. The result has the shape
  // {"type":"object","properties":{"requests":{...}},"required":["requests"]}.
  ObjectWriter requests;
  requests.write_member("type", "array");
  // Both bounds are inclusive in JSON Schema: 1 request and 32 requests fit, an empty array and 33
  // requests do not. The bounds belong to the array, so they apply alike to both batch tools.
  requests.write_member("minItems", std::uint64_t{1});
  requests.write_member("maxItems", std::uint64_t{32});
  // Taking the stored schema and not a second text keeps the two tools in step: a property added
  // to the single tool shows up in each request of its batch form with no further change. It also
  // carries the single tool's required list, so an item of send_messages must hold both "chat" and
  // "text", while an item of create_chats has no required member.
  requests.write_member("items", it->input_schema);
  ObjectWriter properties;
  properties.write_member("requests", requests.finish());
  ObjectWriter schema;
  schema.write_member("type", "object");
  schema.write_member("properties", properties.finish());
  // This list concerns the outer object. What each request must hold is said by the schema under
  // "items".
  schema.write_member("required", std::vector<std::string>{"requests"});
  return schema.finish();
}

}  // namespace

// Returns the schema of one property and not of a whole argument object, so it has to be placed
// under a name inside "properties". The listing tools below that take a device spell out the same
// words in their own schema text, so a change of wording here does not reach them.
json::Value device_property() {
  return parsed(R"({"type":"string","description":"Host device id or exact name. Omit for the local engine."})");
}

// `extra` holds further properties keyed by name, that is, the inside of a "properties" object and
// not a schema of its own. With {} the result accepts a chat and describes nothing else; with
// {"archived":{...}} it describes "chat" and then "archived". The node is read only during the
// call, so a caller may pass one that belongs to a temporary.
json::Value chat_schema(const json::Node& extra) {
  ObjectWriter properties;
  properties.write_member("chat",
                             parsed(R"({"type":"string","description":"Chat id, unique id prefix, or exact title."})"));
  // Anything but an object, null for instance, adds no properties and is no error; the schema then
  // describes the chat alone.
  if (extra.is_object()) {
    // The extra properties follow "chat" in the order they were given. The loop does not look for
    // a second "chat" among them, so `extra` must not bring its own; the callers in this file do
    // not. Values are copied because the node belongs to the caller, whose parsed text is usually
    // gone once the schema has been listed.
    for (const json::Member& m : extra.members()) properties.write_member(m.name(), json::Value::copy_of(m.value));
  }
  ObjectWriter schema;
  schema.write_member("type", "object");
  schema.write_member("properties", properties.finish());
  // The list is fixed whatever `extra` holds, so extra properties start out optional. A tool that
  // needs one of them filled in passes the result through `requiring`, as send_message does for
  // "text".
  schema.write_member("required", std::vector<std::string>{"chat"});
  return schema.finish();
}

// Kept apart from the full list so that the command tools can also be had by themselves;
// tool_definitions appends this result at its end. The four belong together: an id returned by
// run_command in the background is what command_output and stop_command take, and list_commands
// gives such ids again.
std::vector<proto::ListedTool> command_tool_definitions() {
  std::vector<proto::ListedTool> out;
  // The limits stand twice, in the prose the agent reads and in the schema: 120 seconds by default
  // and 600 at most. Change both together, or the agent is told one thing and the schema another.
  // The schema also sets a least value of 1, so a timeout of 0 does not fit here, unlike the chat
  // tools, whose timeouts start at 0. Only "command" is required.
  out.push_back(tool("run_command",
                     "Run a shell command on this device or on any other of the person's online devices (see list_devices; a Cloud machine must be awake), exactly as you would with your own shell tool: builds, tests, git, package managers, scripts, servers. It runs in the user's shell there (PowerShell on Windows) with the PATH and variables their login shell sets, and no input or terminal. The working directory carries over between commands on the same device (`cd` sticks; environment variables don't); the first command on a device starts in `cwd`, or your chat's folder on its own device, or home. Returns `output` (stdout and stderr together; long output keeps its start and end), `exitCode`, and `timedOut`: a command still running at `timeout_secs` (default 120, at most 600) is killed with everything it started, and anything a command leaves running (`server &`) ends with it. For something that keeps running — a dev server, a watcher, a long build — pass `background: true`: it returns an `id` at once; read what it prints with command_output and stop it with stop_command. Background commands stop on their own when this chat is archived or deleted. Only a chat with full access may use this.",
                     parsed(R"JSON({"type":"object","properties":{
    "command":{"type":"string","description":"The command, as you'd type it in a terminal there."},
    "device":{"type":"string","description":"Device id or exact name (see list_devices). Omit for this device."},
    "cwd":{"type":"string","description":"Folder on that device to run it in (sets where later commands there start, too)."},
    "timeout_secs":{"type":"integer","minimum":1,"maximum":600,"default":120},
    "background":{"type":"boolean","default":false,"description":"Leave it running and return its id at once."}
  },"required":["command"]})JSON")));
  // There is no device property because, as the description of the id says, the id already names
  // its device. The 48 KiB window is stated in prose alone; nothing in the schema carries it, so a
  // change to that amount has to be repeated in this text by hand.
  out.push_back(tool("command_output",
                     "What a background command printed since you last asked (its newest 48 KiB; `omittedBytes` counts what's gone), and whether it's `running`, `exited` (with `exitCode`) or `stopped`. To wait for something (a server to be ready), run_command `sleep 2` and ask again.",
                     parsed(R"JSON({"type":"object","properties":{
    "id":{"type":"string","description":"The command's id, from run_command with background (it names its device)."}
  },"required":["id"]})JSON")));
  // Takes the same single id as command_output, written out a second time, so a change to how the
  // id is described belongs in both places.
  out.push_back(tool("stop_command",
                     "Stop a background command and everything it started; returns what it printed since you last asked.",
                     parsed(R"JSON({"type":"object","properties":{
    "id":{"type":"string","description":"The command's id, from run_command with background (it names its device)."}
  },"required":["id"]})JSON")));
  // With no "required" member, a call with an empty object fits the schema, and the description
  // gives that case a meaning: the device the chat is on.
  out.push_back(tool("list_commands",
                     "The background commands this chat started on a device (this one when omitted): each one's id, command, folder, status and how long it ran. Ended ones are listed for an hour.",
                     parsed(R"JSON({"type":"object","properties":{
    "device":{"type":"string","description":"Device id or exact name (see list_devices). Omit for this device."}
  }})JSON")));
  return out;
}

// The order of the statements is the order of the list. It is free except in one respect:
// create_chat and send_message must already be in `out` when their batch tools are built, since
// batch_schema looks them up there and aborts when the name is not found. Each call parses all the
// literals again and returns a list that the caller owns.
std::vector<proto::ListedTool> tool_definitions() {
  std::vector<proto::ListedTool> out;
  // An empty "properties" object says the tool expects no arguments. Under JSON Schema it does not
  // forbid any: an object with unknown members still fits, because "additionalProperties" is not
  // set to false.
  out.push_back(tool("whoami",
                     "Which chat and device this server speaks for, plus the engine's workspace mode. Call this first when you need to know your own chat id.",
                     parsed(R"JSON({"type":"object","properties":{}})JSON")));
  out.push_back(tool("list_devices",
                     "Devices in this workspace (the local engine's device is flagged). Chats and projects are hosted on a device. `online`: seen in the last 70 s (always true for this one); run_command reaches any online device.",
                     parsed(R"JSON({"type":"object","properties":{}})JSON")));
  out.push_back(tool("device_stats",
                     "One device's machine stats, asked live of that device (local when omitted): OS (name, version, kernel, architecture), CPU (model, physical and logical cores), memory (total and available bytes), storage (the volumes holding Vessik's data and the home folder, plus every local volume: mount point, filesystem, total/available/used bytes), GPU names where the platform says them cheaply, uptime, load average (Unix), battery, and the Vessik engine version. Any field is null when that machine can't say. Another device answers within about 5 s, or the error says it's offline (with when it was last seen) or its Vessik is too old. Reports are cached for 5 s.",
                     parsed(R"JSON({"type":"object","properties":{
    "device":{"type":"string","description":"Host device id or exact name. Omit for the local engine."}
  }})JSON")));
  out.push_back(tool("list_projects",
                     "Projects: folders on specific devices. Filter by device (id or name); omit for all projects. Use ids when names or paths repeat.",
                     parsed(R"JSON({"type":"object","properties":{
    "device":{"type":"string","description":"Host device id or exact name. Omit for the local engine."}
  }})JSON")));
  out.push_back(tool("list_harnesses",
                     "Agent harnesses (codex) on the chosen device (local when omitted). `connected` = installed, enabled and not known to be signed out: those are the ones you can delegate to. `signedIn` is null when the login state is unknown.",
                     parsed(R"JSON({"type":"object","properties":{
    "device":{"type":"string","description":"Host device id or exact name. Omit for the local engine."}
  }})JSON")));
  // Unlike the device and project listings above, this one has a required argument: models are
  // asked for per harness, so "harness" must be present, while leaving out "device" means the
  // local engine.
  out.push_back(tool("list_models",
                     "Models a harness offers on the chosen device (local engine when omitted). Model ids are harness-specific strings; pass one to create_chat.",
                     parsed(R"JSON({"type":"object","properties":{
    "harness":{"type":"string","description":"Harness id: codex."},
    "device":{"type":"string","description":"Host device id or exact name. Omit for the local engine."}
  },"required":["harness"]})JSON")));
  // The filters are all optional, so {} is a valid call. The "default" entries, 50 chats and no
  // archived ones, are notes to the reader of the schema: JSON Schema does not fill in values, so
  // whatever reads the arguments has to apply the same defaults itself.
  out.push_back(tool("list_chats",
                     "Chats with project, device, harness/model, sidebar status, and last activity. Status is working, awaitingInput (needs input), completed (unseen result), errored, or idle. statusStale marks expired live reports; terminalActivity explains OSC 7501 reports. sessionStatus is native execution state. Newest activity first.",
                     parsed(R"JSON({"type":"object","properties":{
    "project":{"type":"string","description":"Only chats in this project (id, path, or name)."},
    "device":{"type":"string","description":"Only chats hosted on this device (id or name)."},
    "include_archived":{"type":"boolean","default":false},
    "parent":{"type":"string","description":"Only chats created by this chat (id, prefix, or title) — e.g. your own id to list the chats you spawned."},
    "limit":{"type":"integer","minimum":1,"maximum":500,"default":50}
  }})JSON")));
  // The empty object is passed so that the schema describes the chat and nothing more. The parsed
  // value is a temporary that lives until the end of the whole statement, so the reference taken
  // from it with * stays valid while chat_schema reads it.
  out.push_back(tool("get_chat",
                     "One chat's metadata, live status, and any question its agent is currently blocked on.",
                     chat_schema(*parsed(R"JSON({})JSON"))));
  // Has no "required" list, so each property may be left out. Rules that tie properties together,
  // such as a standalone chat taking no parent or a device having to own the project, are told in
  // prose and not expressed in the schema. "kind" has no "default" entry because its default
  // depends on the call: subagent with a parent or origin chat, chat otherwise. This entry must
  // stay above create_chats, which copies its schema.
  out.push_back(tool("create_chat",
                     "Create a child of your chat to delegate work to (kind subagent, the default when you speak from a chat or pass parent: listed under that chat's Subagents and in its transcript's subagent block), a side chat (kind side: only when the person should treat it as a side conversation of their own), or a standalone session (kind chat, no parent). Delegation is one level deep: a chat that has a parent cannot create chats. With cloud, the chat runs Codex on a Cloud machine of its own, from a Cloud chat or a project with a GitHub repository. Select a project and/or device; catalogs are validated on that host. Optionally send a first prompt and wait for the reply. For parallel delegation use create_chats, or launch with wait=false and wait only after all chats have started.",
                     parsed(R"JSON({"type":"object","properties":{
    "kind":{"type":"string","enum":["subagent","side","chat"],"description":"subagent (default with a parent or origin chat): delegated work, listed under the parent's Subagents. side: a side conversation for the person, needs a parent or origin. chat: standalone, no parent allowed. Omitted: subagent with a parent/origin, chat otherwise."},
    "project":{"type":"string","description":"Project id, path, or name. Belongs to a specific device; when device is supplied, search only there. Optional."},
    "device":{"type":"string","description":"Host device (id or name). With project, it must own that project. Without either, use the local engine."},
    "parent":{"type":"string","description":"Parent chat to record (id, prefix, or title). Defaults to the chat you are speaking from."},
    "harness":{"type":"string","description":"Harness id (see list_harnesses with the chosen device). Defaults to codex."},
    "model":{"type":"string","description":"Model id from list_models on the chosen device. Omit for the harness default."},
    "reasoning":{"type":"string","description":"Reasoning level the model supports (e.g. low, medium, high, max)."},
    "sandbox":{"type":"string","enum":["read-only","workspace-write","danger-full-access"],"default":"workspace-write","description":"Never wider than the sandbox of the chat you are speaking from: more is lowered to it (accessCapped)."},
    "access":{"type":"string","enum":["supervised","auto-accept-edits","auto","full-access"],"description":"What the agent may do without asking: supervised asks before commands and file changes, auto-accept-edits applies edits and asks before the rest, auto lets the agent's own reviewer (Claude Code's auto mode, Codex's auto-review) approve safe actions and ask about the rest, full-access asks nothing. Questions go to the person in the chat. Must be one of the harness's accessModes (list_harnesses). Defaults to the access of the chat you are speaking from, and never exceeds it: more is lowered to it (the reply's accessCapped says so)."},
    "plan":{"type":"boolean","default":false,"description":"Plan mode: explore and propose a plan before changing anything. Only for harnesses with supportsPlan."},
    "title":{"type":"string","description":"Sidebar title. Otherwise the engine titles it from the first exchange."},
    "branch":{"type":"string","description":"Branch label to record on the chat."},
    "cwd":{"type":"string","description":"Working directory override (an existing worktree path). Defaults to the project folder."},
    "cloud":{"type":"boolean","default":false,"description":"Run on a Cloud machine of its own (cloning the project's GitHub repository) instead of the project's device. From a Cloud chat, the child clones the same repository; without cloud it shares this machine, unless device or project names another of the person's devices."},
    "prompt":{"type":"string","description":"First message to send right away."},
    "wait":{"type":"boolean","default":false,"description":"With prompt: block until the first turn finishes and return the reply."},
    "timeout_secs":{"type":"integer","minimum":0,"maximum":3600,"default":600}
  }})JSON")));
  // Both numbers count from the newest message, so paging goes backwards in time: limit 40 with
  // offset 0 is the latest 40 messages, and limit 40 with offset 40 is the 41st to the 80th from
  // the end. The limit must lie between 1 and 500, and an offset of 0 is allowed.
  out.push_back(tool("read_chat",
                     "Read a chat's transcript as plain messages (newest window by default). Tool calls are summarized one per line.",
                     chat_schema(*parsed(R"JSON({
    "limit":{"type":"integer","minimum":1,"maximum":500,"default":40,"description":"How many messages, counted from the newest."},
    "offset":{"type":"integer","minimum":0,"default":0,"description":"Skip this many newest messages (paging backwards)."},
    "include_reasoning":{"type":"boolean","default":false},
    "include_tools":{"type":"boolean","default":true}
  })JSON"))));
  // The one chat tool here with a second required argument. chat_schema marks just the chat as
  // required, so its result goes through `requiring`, which puts ["chat","text"] in place of
  // ["chat"]; "chat" has to be repeated there or it would become optional. send_messages later
  // copies this finished schema, so the stricter list holds for each of its requests too.
  out.push_back(tool("send_message",
                     "Send a message to a chat. Messages are attributed to your chat. mode 'auto' starts a turn when the chat is idle, steers a running turn through its live mailbox (at the next supported input boundary without interrupting the agent). Use mode 'queue' only to explicitly hold a message for later. With wait=true, blocks until the turn finishes and returns the assistant's reply. For parallel work use send_messages, or send to all chats with wait=false before waiting.",
                     requiring(chat_schema(*parsed(R"JSON({
    "text":{"type":"string"},
    "mode":{"type":"string","enum":["auto","run","steer","queue"],"default":"auto"},
    "wait":{"type":"boolean","default":false},
    "timeout_secs":{"type":"integer","minimum":0,"maximum":3600,"default":600}
  })JSON")), {"chat", "text"})));
  // The timeout has the same range and default as in create_chat and send_message, 0 to 3600
  // seconds and 600 when left out. The three are written separately, so a new limit has to be put
  // in each of them.
  out.push_back(tool("wait_for_turn",
                     "Wait for completed, awaitingInput, interrupted, errored, or timedOut; idle when the chat has never run a turn. Native pendingInput can be answered with respond_to_input; terminalActivity input must be handled in its terminal. Stale/offline activity is not completion. Returns assistant replies when available.",
                     chat_schema(*parsed(R"JSON({
    "timeout_secs":{"type":"integer","minimum":0,"maximum":3600,"default":600}
  })JSON"))));
  out.push_back(tool("interrupt_chat",
                     "Stop the chat's running turn.",
                     chat_schema(*parsed(R"JSON({})JSON"))));
  // Only the chat is required at the top level, which lets "request_id" be left out to mean the
  // question now pending. The inner list applies to each entry of "answers": an answer that is
  // given must carry both its question's id and its labels, and the labels are an array even when
  // there is a single one.
  out.push_back(tool("respond_to_input",
                     "Answer a question the chat's agent is blocked on (see get_chat / wait_for_turn pendingInput). Labels are the option strings, or free text for open questions.",
                     chat_schema(*parsed(R"JSON({
    "request_id":{"type":"string","description":"The pending request id. Defaults to the chat's current pending question."},
    "answers":{"type":"array","items":{"type":"object","properties":{"question_id":{"type":"string"},"labels":{"type":"array","items":{"type":"string"}}},"required":["question_id","labels"]}}
  })JSON"))));
  // The default is true, so a call that names just the chat archives it, and restoring needs an
  // explicit false.
  out.push_back(tool("archive_chat",
                     "Archive a chat (hide it from the active sidebar list); pass archived=false to restore. Use it to tidy up chats you created.",
                     chat_schema(*parsed(R"JSON({
    "archived":{"type":"boolean","default":true}
  })JSON"))));
  // The batch tools take the whole schema of their single tool per request.
  out.push_back(tool("create_chats",
                     "Create multiple chats concurrently: subagents of your chat by default, or side/standalone chats (kind per request, as create_chat). Put each chat's prompt in its request to start all work together. Prefer this for parallel delegation, including harnesses that execute tool calls sequentially. Each request has create_chat arguments; wait defaults to false. Results preserve request order and include per-request errors; successful requests are not rolled back.",
                     batch_schema(out, "create_chat")));
  // The tool's own schema sets no order between requests, and the text tells the agent that they
  // run concurrently. That is why it also warns against putting messages that depend on each other
  // in one batch for the same chat.
  out.push_back(tool("send_messages",
                     "Send messages to multiple independent chats concurrently. Prefer this to delegate parallel work to existing chats. Each request has send_message arguments; wait defaults to false. If wait=true, requests still run concurrently. Results preserve request order and include per-request errors; successful sends are not rolled back. Do not include dependent messages to the same chat.",
                     batch_schema(out, "send_message")));
  // The description is the script writer's whole manual, so it has to change along with what
  // scripts may do. Its raw literal may hold quotes and line breaks and ends only at the closing
  // parenthesis followed by TXT and a quote. In the schema below, the backslashes before the inner
  // quotes must stay: a raw literal passes them on unchanged and the JSON parser turns them into
  // plain quotes. Without them the "assets" description would end early, the text would not parse
  // and building the list would abort.
  out.push_back(tool("show_visual",
                     R"TXT(Show an interactive visual (chart, table, dashboard, diagram, simulation, 3D view) inline in this chat, above your final text reply; call it before writing that reply. Use it when a visual says more than prose. The reader already sees it, so the reply should not announce, locate, or restate it: add only what the visual doesn't say. To show an image file as it is (a screenshot, a photo), use show_image instead.

A visual is a Luau script (Lua 5.1 plus `+=`, `continue`, and `if` expressions). Vessik runs it in a sandbox (no I/O or network; math.random is seeded, so data is the same on every render) and renders what it returns with Vessik's own native interface. Build data and state at the top level, then return a view function. Vessik calls the view again after every handler, so handlers just assign to state:

local s = ui.state { metric = "p95" }
local data = { { region = "us-east", p95 = 182, p99 = 240 }, { region = "eu-west", p95 = 140, p99 = 210 } }
return function()
return ui.column { gap = 16,
ui.text { "Latency by region", size = "lg", weight = 600 },
ui.tabs { options = { "p95", "p99" }, value = s.metric, on_change = function(v) s.metric = v end },
ui.chart { type = "bar", height = 220, unit = "ms",
x = ui.map(data, function(d) return d.region end),
series = { { name = s.metric, values = ui.map(data, function(d) return d[s.metric] end) } } },
}
end

Vessik runs the script before showing it (setup, render, every draw, and each tab, toggle, slider, and button once) and returns the first error with its line; fix it and call again.

Nodes are props tables: children are the array part, strings are plain text, nil and false children are skipped, and lists of nodes flatten (so ui.map results can be children). Unknown props are errors.
- ui.column { gap = 8, align = "start|center|end", ... }, ui.row { gap = 12, align, justify = "start|center|end|between", wrap = true, ... }, ui.grid { columns = 3, gap = 16, ... }. Any node takes width = px or grow = true inside a row (sliders, charts, tables, canvases, and scenes fill a row's spare width by default), and key = "name" to keep its hover or camera when the tree changes shape. A row or column with on_click = function() end is clickable; hover = true gives it the hover wash.
- ui.text { "plain ", ui.span { "bold", weight = 600, color = "accent", mono = true }, size = "xs|sm|body|lg|xl|2xl", weight = 400-700, color, mono, italic, align, truncate }, or ui.text "string".
- ui.stat { value = "182 ms", label = "p95 latency", delta = "-12%", tone = "success" }: a headline figure over a muted label; tone colors the delta.
- ui.table { columns = { "Region", { label = "p95", align = "end" } }, rows = { { "us-east", 182 }, ... } }: laid out like a markdown table (bold header, hairline row rules), numbers right-aligned; cells are strings, numbers, or nodes.
- ui.chart { type = "bar|line|area|scatter", height = 220, x = { labels }, series = { { name, values = { ... }, color } }, stacked, horizontal (bar), min, max, unit = "ms", prefix = "$", decimals, legend }. Scatter series take points = { { x, y }, ... } (x_unit, x_decimals). Axes, gridlines, the legend, and a hover readout are built in.
- ui.rule {} is a hairline divider; ui.space { size = 16 }; ui.link { label, url = "https://..." } opens like a chat link.
- Controls: ui.tabs { options = { ... }, value, on_change = function(option) end }, ui.toggle { label, value = bool, on_change = function(on) end }, ui.slider { label, value, min, max, step, unit, on_change = function(n) end }, ui.button { label, on_click = function() end, primary = bool }.
- ui.canvas { height = 240, draw = function(g, w, h, t) ... end, animate = bool, on_click = function(x, y) end }: 2D drawing in pixels, origin top-left, w = the reply column's width. g:line(x1, y1, x2, y2, { color, width, dash }), g:polyline(pts, { color, width }), g:polygon(pts, { fill, stroke, width }), g:rect(x, y, w, h, { fill, stroke, radius }), g:circle(x, y, r, { fill, stroke }), g:arc(x, y, r, a0, a1, { color } or { fill, inner = radius } for pie and donut sectors; radians clockwise from 3 o'clock), g:text(x, y, str, { size, color, weight, align = "start|center|end", baseline = "top|middle|bottom", mono }). pts are { x1, y1, x2, y2, ... } or { { x, y }, ... }. g.pointer is { x, y, down } while the pointer is over the canvas (draw hover effects with it); t is seconds, and animate = true redraws every frame while visible.
- ui.scene { height = 320, draw = function(s, t) ... end, orbit = true, spin = 0.3 (turntable radians per second), camera = { yaw = 0.6, pitch = 0.45, zoom = 1 }, animate = bool }: real 3D, y up, rendered on the GPU with depth, soft shadows from a key light, and bloom. Vessik frames the camera on your geometry and the reader drags to orbit. Solids (box, sphere, cylinder, surface, mesh) take material props: roughness (0 mirror to 1 matte), metal (0-1), glow (emits its color and blooms; use for lamps, beams, highlights), glass = true (refracts what's behind it; ior = 1.5, dispersion = 0-1 splits it into a rainbow, as a prism does). Build real forms from several primitives (legs, tops, rims), not single boxes, and give materials so surfaces read as wood, metal, or glass. s:box { at = { x, y, z }, size = { w, h, d } or n, color }, s:sphere { at, radius, color }, s:cylinder { at (base center), radius, height, color }, s:surface { x = { min, max }, z = { min, max }, f = function(x, z) return y end or values = { { ... } }, detail = 32, colors = { "chart1", "chart3" } (a ramp by height), wire = bool }, s:mesh { vertices = { { x, y, z }, ... }, faces = { { 1, 2, 3 }, ... }, color }, s:line(a, b, { color, width }), s:path(points, { color, width }), s:point(at, { radius, color, hint = "shown on hover" }), s:label(at, text, { color, size }), s:grid { size = 10, step = 1 }, s:axes { size = 1, labels = { "x", "y", "z" } }. Physical colors may be "#rrggbb" in scenes (a material's own color: gold, glass, wood), and only there.
- Assets: pass real files in show_visual's assets (name -> path) and scripts use them by name. s:model { asset = "prism.glb", at, rotate = { x, y, z } degrees, scale, fit = 2 (center it and size its longest side), color and material props override the model's own } draws a glTF model with its materials and textures. Solids take texture = "wood.jpg" (multiplied by color; mesh takes uvs = { { u, v }, ... } per vertex). s:environment { asset = "studio.hdr", intensity = 1, background = false } lights the scene from an equirectangular image (an HDR is best) that metal and glass reflect and glass bends; background = true also draws it behind the scene. s:sprite { at, size = 48 (pixels), color, glow = 1, asset = "flare.png" } adds a camera-facing light (a flare or glint; a soft round glow without an asset) that blooms. ui.shader takes textures = { "rock.jpg", ... } as iTexture0-iTexture3 (repeating, mipmapped). Find or make assets with your own tools (download, convert KTX2 or EXR to PNG or HDR) before calling.
- ui.shader { height = 360, code = [[ GLSL ]], buffers = { [[ GLSL ]], ... }, inputs = { speed = s.speed }, blend = "alpha|light|opaque", bloom = 0-3, orbit = bool, spin, camera = { yaw, pitch, zoom }, animate = true }: GPU shaders for what geometry can't express: raymarched SDFs and fractals, light and optics (beams, refraction, dispersion), volumes, fluids, particles, generative art. Write each pass as on Shadertoy: void mainImage(out vec4 fragColor, in vec2 fragCoord), with iResolution (vec3: width and height in pixels, then the display's pixel density), iTime, iTimeDelta, iFrame, iMouse (pixels from the bottom-left; xy where the pointer is, zw where it went down while it's held, negative otherwise), iCamera (vec4 yaw, pitch, zoom, 0; orbit = true lets the reader drag it), every inputs name as a float (bind them to state so sliders and toggles drive the shader), iNoise (a tiling 256x256 random RGBA texture), and iChannel0-iChannel3 with iChannelResolution: buffers run first, in order, each into a float texture that every pass reads as iChannel<i> (an earlier buffer's current frame; a buffer's own previous frame), for multi-pass work like blur, trails, accumulation, and simulation. The shader sits on the chat, never in a box: don't paint a background, vignette, or floor color. By default (blend = "light") the output is emitted light: brightness is opacity and black is clear, right for beams, glows, sparks, and light through glass. For solid shaded objects (fractals, SDF bodies) set blend = "alpha" and write alpha 0 where the ray misses. bloom = 0.6-1.5 adds a soft glow around bright light. The width varies with the reader (a phone is about 350px wide, often narrower than the shader is tall): scale the scene by min(iResolution.x, iResolution.y), not one axis, and keep the subject centered with room on both sides, so it fits and stays centered at any aspect. GLSL errors come back with the pass and line number.
- Helpers: ui.scale(d0, d1, r0, r1) returns a mapping function; ui.ticks(lo, hi, n); ui.fmt(n, { unit, prefix, decimals }) groups digits; ui.map(list, function(v, i) end); ui.range(a, b, step); ui.clamp; ui.lerp; ui.series(i) is "chart<i>"; ui.color(token, alpha); ui.mix(a, b, t). print(...) output comes back to you.

Colors are theme tokens, never hex or color names (except scene materials): text; muted (labels, axes, captions); faint (tertiary notes); accent (the one thing to notice); on-accent (text on an accent mark); success, warning, danger (status only); border (hairlines, gridlines); chart1, chart2, chart3, chart4, chart5, chart6 (series, in order; chart1 is the accent). They follow the reader's theme, light or dark, on frosted glass or an opaque surface, so never assume a background color.

Hover must not move the page. A visual sits in a transcript, so anything you show only while the pointer is on something (a custom readout, a detail line, a hint, a row's or canvas's hover state) must not change the visual's height, or everything under it jumps as the pointer crosses it. Reserve its space at rest (a placeholder or an empty line of the same height, e.g. ui.text { s.picked or " " }), or draw it where it takes no layout space (inside a ui.canvas with g.pointer, or a scene point's hint). Don't add or remove nodes, or lengthen text onto another line, on hover. ui.chart's hover readout never changes the chart's height.

Style, enforced: layout nodes have no fill, border, shadow, padding, or font props. A visual is part of the reply, not a widget, so lay content directly on the chat with type, spacing, and alignment: no cards, tiles, boxed panels, banners, or canvas backgrounds. Stats are a row of plain ui.stat figures; a chart is a plain heading, then the chart; separate sections with gap or one ui.rule. Text renders in Vessik's interface font at the reader's text size: body for most text, sm and xs for labels and notes, lg and xl for headings, 2xl for a headline figure. The width is the reply column (about 720px, as narrow as 360px), so lay out fluidly with grow, wrap, and grid, and give charts, canvases, and scenes heights of 160-420px.)TXT",
                     parsed(R"JSON({"type":"object","properties":{
    "script":{"type":"string","description":"The Luau visual script: setup at the top level, ending with `return function() return ui.column { ... } end`."},
    "title":{"type":"string","description":"Short name for the visual."},
    "assets":{"type":"object","additionalProperties":{"type":"string"},"description":"Files the script uses, by the name it uses them: { \"prism.glb\": \"models/prism.glb\", \"sky.hdr\": \"/tmp/sky.hdr\" }. Paths are on this machine, relative to your working directory. glTF models (.glb, or .gltf with everything embedded), PNG, JPEG, WebP, and Radiance .hdr images; at most 16 files, 8 MB each, 10 MB together."}
  },"required":["script","title"]})JSON")));
  // The limits on format, size and pixels are in the prose alone; the schema asks for a path
  // string and cannot tell whether the file meets them. It takes one path and not an array, which
  // is why the text asks for one call per image.
  out.push_back(tool("show_image",
                     "Show an image file (a screenshot, a rendered chart or diagram, a photo) inline in this chat, above your final text reply; call it before writing that reply, once per image, in the order they should appear. PNG, JPEG, WebP, or GIF, at most 10 MB and 4096 pixels on a side. Vessik copies the file into the chat, so it stays visible after the file changes or is deleted. The reader already sees the image, so the reply should not announce or describe it: add only what the image doesn't show.",
                     parsed(R"JSON({"type":"object","properties":{
    "path":{"type":"string","description":"The image file on this machine, absolute or relative to your working directory."}
  },"required":["path"]})JSON")));
  // Between 1 and 20 ids fit. Nothing asks for the ids to be unique, so a list that names the same
  // task twice also fits the schema. The default of "waiting" is given in its description and not
  // as a "default" entry, so a reader that looks just at the schema's keywords does not find it.
  out.push_back(tool("wait_on_background",
                     "Say that you'll wait on background work you started, so this chat reads as waiting (not finished) after your turn ends, until that work ends and you're woken to carry on. Pass the ids your tools gave the background tasks (a background command says the id it runs under). Use it for work you'll come back to: a test run, a build, a long check. Never for something you leave running on purpose (a dev server, a file watcher): nothing is coming, and the chat would look busy. Background agents you started are waited on already. `waiting: false` takes a mark back. It doesn't stop or change the work. Refused where your runtime doesn't wake you when background work ends: wait for the work inside your turn instead.",
                     parsed(R"JSON({"type":"object","properties":{
    "task_ids":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":20,"description":"The background tasks' ids, as your tools reported them."},
    "waiting":{"type":"boolean","description":"false takes the marks back. Default true."}
  },"required":["task_ids"]})JSON")));
  // The command tools come last, after the batch tools have made their lookups. The loop variable
  // is a plain reference so that each definition, with its long text, can be moved out of the
  // temporary list, which lives until the loop ends.
  for (auto& t : command_tool_definitions()) out.push_back(std::move(t));
  return out;
}

}  // namespace tavik::mcp::tools
