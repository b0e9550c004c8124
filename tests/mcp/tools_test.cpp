/*
 * Checks the tool catalogue and the dispatcher through what a client would see: names,
 * descriptions, schema text, values and failure texts. The schema tests work on
 * tools::tool_definitions() alone and hold it against fixed strings and against
 * proto::parse_tool_arguments, so schema and record must change together. The listing and dispatch
 * tests build a Tools over an in-memory client and a Runtime. The dispatch bodies count themselves
 * in one shared counter, which shows whether a failure came before or after the body started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/tool_body.hpp"
#include "mcp/tool_catalog.hpp"
#include "mcp/tools.hpp"
#include "mcp/value_writing.hpp"
#include "mcp_support.hpp"
#include "proto/tool_arguments.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

// The client is built on rt's executor, so rt must outlive the returned Tools; the tests declare
// the Runtime first for that reason.
std::shared_ptr<Tools> builtin_tools(Runtime& rt, Origin origin) {
  auto client = rpc::memory_client(rt.executor(), std::make_shared<StandInEngine>());
  return std::make_shared<Tools>(Tools::create(Tavik::with_client(std::move(client), std::move(origin))));
}

// Joins with a bare comma, so the wanted strings hold no spaces and fix the order as well as the
// names.
std::string names_of(const std::vector<ListedTool>& tools) {
  std::string out;
  for (const auto& t : tools) out += (out.empty() ? "" : ",") + t.name;
  return out;
}

// The reference points into the caller's vector and lasts no longer than it does. A missing name
// throws, which ends the test with a message instead of reading past the list.
const proto::ListedTool& listed(const std::vector<proto::ListedTool>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + std::string(name));
}

// Keeps the members in the order the object holds them, so comparing the result with a vector also
// checks key order.
std::vector<std::string> keys_of(const json::Node& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) out.emplace_back(m.name());
  return out;
}

// Three different lists come out of one catalogue: the full one, one without the visual and
// waiting tools for an origin that has no chat, and one that lacks only wait_on_background for a
// chat that is not waiting. A new tool has to be added to each string it belongs to, at its place
// in the order.
TEST(ToolCatalog, ListsEveryToolInOrderAndOffersEachOriginItsShare) {
  const std::string all =
      "whoami,list_devices,device_stats,list_projects,list_harnesses,list_models,list_chats,get_chat,create_chat,"
      "read_chat,send_message,wait_for_turn,interrupt_chat,respond_to_input,archive_chat,create_chats,send_messages,"
      "show_visual,show_image,wait_on_background,run_command,command_output,stop_command,list_commands";
  EXPECT_EQ(names_of(tools::tool_definitions()), all);
  EXPECT_EQ(names_of(tools::command_tool_definitions()), "run_command,command_output,stop_command,list_commands");

  Runtime rt;
  struct Case {
    Origin origin;
    std::string want;
  };
  const std::string no_chat =
      "whoami,list_devices,device_stats,list_projects,list_harnesses,list_models,list_chats,get_chat,create_chat,"
      "read_chat,send_message,wait_for_turn,interrupt_chat,respond_to_input,archive_chat,create_chats,send_messages,"
      "run_command,command_output,stop_command,list_commands";
  const std::string chat =
      "whoami,list_devices,device_stats,list_projects,list_harnesses,list_models,list_chats,get_chat,create_chat,"
      "read_chat,send_message,wait_for_turn,interrupt_chat,respond_to_input,archive_chat,create_chats,send_messages,"
      "show_visual,show_image,run_command,command_output,stop_command,list_commands";
  // The last flag is the waiting one: it adds wait_on_background for chat "c1" and nothing without
  // a chat. The flag before it may be true or false without changing the list, as the two middle
  // chat rows show.
  const Case cases[] = {
      {Origin{}, no_chat},
      // The waiting flag counts only for a chat.
      {Origin{std::nullopt, "d1", true, true}, no_chat},
      {Origin{"c1", "d1", false, false}, chat},
      {Origin{"c1", std::nullopt, true, false}, chat},
      {Origin{"c1", std::nullopt, false, true}, all},
  };
  for (const auto& c : cases) {
    auto tools = builtin_tools(rt, c.origin);
    EXPECT_EQ(names_of(tools->list()), c.want) << c.origin.chat_id.value_or("-");
    // has() must agree with list(). The wanted answer is a plain substring search in the joined
    // names, which works because none of these names is part of another tool's name. "Whoami" is
    // there to show that case counts.
    for (std::string_view name : {"show_image", "show_visual", "wait_on_background", "whoami", "Whoami"})
      EXPECT_EQ(tools->has(name), c.want.find(std::string(name)) != std::string::npos) << name;
  }
}

TEST(ToolCatalog, EverySchemaHasTheSameForm) {
  auto tools = tools::tool_definitions();
  // Writing the definition out and parsing it again checks the key order of the text itself, with
  // "inputSchema" spelled as clients receive it.
  const std::string listed_text = json::to_text(json::to_value(tools[0]));
  EXPECT_EQ(keys_of(*value(listed_text)), (std::vector<std::string>{"name", "description", "inputSchema"}));

  // A closed list: a schema that starts to use another keyword fails until the keyword is added
  // here. "description" is left out because its position is checked separately.
  const std::set<std::string> property_keys = {"type",  "enum",     "default",  "minimum",
                                               "maximum", "items", "minItems", "maxItems", "additionalProperties"};
  for (const auto& t : tools) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(t.description.empty());
    const json::Node& s = *t.input_schema;
    auto keys = keys_of(s);
    // A tool without required fields leaves the key out altogether; an empty "required" array
    // would fail the check below.
    const bool requires_some = s.find("required") != nullptr;
    EXPECT_EQ(keys, requires_some ? (std::vector<std::string>{"type", "properties", "required"})
                                  : (std::vector<std::string>{"type", "properties"}));
    EXPECT_EQ(s.find("type")->as_string(), "object");
    if (requires_some) {
      EXPECT_FALSE(s.find("required")->items().empty());
      // A required name that is not among the properties could never be explained to a client, so
      // each one is looked up there.
      for (const auto& r : s.find("required")->items()) EXPECT_NE(s.find("properties")->find(r.as_string()), nullptr);
    }
    for (const json::Member& p : s.find("properties")->members()) {
      SCOPED_TRACE(std::string(p.name()));
      auto pk = keys_of(p.value);
      ASSERT_FALSE(pk.empty());
      EXPECT_EQ(pk.front(), "type");
      // Each property's own keys, the description last.
      for (std::size_t i = 1; i < pk.size(); ++i) {
        // Index 0 is "type", checked above. With the keys type, minimum, description the last
        // index is 2 and the property passes; with the description at index 1 it fails, since 1 is
        // not 2.
        if (pk[i] == "description") {
          EXPECT_EQ(i, pk.size() - 1);
        } else {
          EXPECT_TRUE(property_keys.contains(pk[i])) << pk[i];
        }
      }
      for (std::string_view n : {"minimum", "maximum", "minItems", "maxItems"})
        if (const json::Node* v = p.value.find(n)) { EXPECT_TRUE(v->is_integer()) << n; }
    }
  }
}

// A value of the schema's type that its tool's record should take.
json::Value sample_of(const json::Node& schema) {
  const std::string_view type = schema.find("type")->as_string();
  // The enum is looked at before the type: a string property with an enum would otherwise get "x",
  // which is not one of its values. For create_chat's "access" this gives "supervised".
  if (const json::Node* e = schema.find("enum")) return json::Value::copy_of(e->items()[0]);
  if (type == "string") return json::to_value(std::string("x"));
  if (type == "boolean") return json::to_value(true);
  if (type == "integer") {
    const json::Node* min = schema.find("minimum");
    // The smallest allowed value is used, so timeout_secs of send_message is sampled as 0 and that
    // of run_command as 1. Without a minimum the sample is 1.
    return json::to_value(min ? min->as_unsigned() : std::uint64_t{1});
  }
  if (type == "array") {
    // One element is enough for the batch tools, whose "requests" needs at least 1. The "items"
    // schema is dereferenced without a check, so an array schema in the catalogue must have one.
    std::string text = "[" + json::to_text(*sample_of(*schema.find("items"))) + "]";
    return value(text);
  }
  if (type == "object") {
    // An object schema that names no properties is sampled as a map with one string entry.
    if (schema.find("properties") == nullptr) return value(R"({"k":"v"})");
    ObjectWriter w;
    // Recursion fills in every property, optional ones included, so the sample for create_chats
    // holds a complete create_chat request inside its array.
    for (const json::Member& p : schema.find("properties")->members())
      w.write_member(p.name(), sample_of(p.value));
    return w.finish();
  }
  return json::Value();
}

// Builds a new object from copies and leaves the given one whole, so the same full sample can be
// reduced once for each property.
json::Value without(const json::Node& object, std::string_view key) {
  ObjectWriter w;
  for (const json::Member& m : object.members())
    if (m.name() != key) w.write_member(m.name(), json::Value::copy_of(m.value));
  return w.finish();
}

// Compares two descriptions of the same arguments that are kept apart: the schema shown to clients
// and the record that parses a call. A field renamed, retyped or made optional on one side only
// fails here, under the tool's name.
TEST(ToolCatalog, SchemasAgreeWithTheArgumentRecords) {
  for (const auto& t : tools::tool_definitions()) {
    SCOPED_TRACE(t.name);
    auto tool = proto::tool_named(t.name);
    ASSERT_TRUE(tool.has_value());
    const json::Node& schema = *t.input_schema;
    // Every property the schema offers, each with a value of its type, reads.
    json::Value full = sample_of(schema);
    auto read = proto::parse_tool_arguments(*tool, *full);
    EXPECT_TRUE(read.has_value()) << json::to_text(*full) << ": " << (read ? "" : read.error().display());

    // What the schema requires, the record requires; nothing else.
    std::set<std::string> required;
    if (const json::Node* r = schema.find("required"))
      for (const auto& n : r->items()) required.emplace(n.as_string());
    for (const json::Member& p : schema.find("properties")->members()) {
      const std::string name(p.name());
      // Only one field is taken away at a time, so the error can name no other. For get_chat the
      // full sample is {"chat":"x"}; without "chat" it is {}, and the failure must read "invalid
      // arguments: missing field `chat`".
      auto lacking = proto::parse_tool_arguments(*tool, *without(*full, name));
      if (required.contains(name)) {
        ASSERT_FALSE(lacking.has_value()) << name;
        EXPECT_EQ(lacking.error().display(), "invalid arguments: missing field `" + name + "`");
      } else {
        EXPECT_TRUE(lacking.has_value()) << name;
      }
    }
    // The loop above never removes two fields at once, so this covers the call that leaves out
    // everything.
    if (required.empty()) { EXPECT_TRUE(proto::parse_tool_arguments(*tool, *value("{}")).has_value()); }
  }
}

TEST(ToolCatalog, FixedTextsAndLimits) {
  auto tools = tools::tool_definitions();
  for (std::string_view name : {"whoami", "list_devices"})
    EXPECT_EQ(json::to_text(*listed(tools, name).input_schema), R"({"type":"object","properties":{}})");
  for (std::string_view name : {"device_stats", "list_projects", "list_harnesses"})
    EXPECT_EQ(json::to_text(*listed(tools, name).input_schema),
              R"({"type":"object","properties":{"device":{"type":"string","description":"Host device id or exact name. Omit for the local engine."}}})");
  EXPECT_EQ(json::to_text(*listed(tools, "get_chat").input_schema),
            R"({"type":"object","properties":{"chat":{"type":"string","description":"Chat id, unique id prefix, or exact title."}},"required":["chat"]})");
  EXPECT_EQ(json::to_text(*listed(tools, "interrupt_chat").input_schema),
            json::to_text(*listed(tools, "get_chat").input_schema));
  EXPECT_EQ(json::to_text(*tools::device_property()),
            R"({"type":"string","description":"Host device id or exact name. Omit for the local engine."})");
  // Extra properties that are not an object, here the number 7, add nothing, and the result equals
  // the plain chat schema.
  EXPECT_EQ(json::to_text(*tools::chat_schema(*value("7"))), json::to_text(*listed(tools, "get_chat").input_schema));
  // Extra properties come after "chat", not before it.
  EXPECT_EQ(keys_of(*tools::chat_schema(*value(R"({"limit":{"type":"integer"}})"))->find("properties")),
            (std::vector<std::string>{"chat", "limit"}));

  // A message needs its text, as its record does.
  EXPECT_EQ(json::to_text(*listed(tools, "send_message").input_schema->find("required")), R"(["chat","text"])");
  // A wait of 0 seconds looks once and does not wait; list sizes start at 1.
  for (std::string_view name : {"send_message", "wait_for_turn", "create_chat"}) {
    // The whole text is compared, so key order counts and a description added to this property
    // would fail the check too.
    EXPECT_EQ(json::to_text(*listed(tools, name).input_schema->find("properties")->find("timeout_secs")),
              R"({"type":"integer","minimum":0,"maximum":3600,"default":600})")
        << name;
  }
  EXPECT_EQ(json::to_text(*listed(tools, "run_command").input_schema->find("properties")->find("timeout_secs")),
            R"({"type":"integer","minimum":1,"maximum":600,"default":120})");
  // Refers into `tools`, which lives to the end of the test.
  const json::Node& read_chat = *listed(tools, "read_chat").input_schema->find("properties");
  EXPECT_EQ(read_chat.find("offset")->find("minimum")->as_unsigned(), 0u);
  EXPECT_EQ(read_chat.find("limit")->find("minimum")->as_unsigned(), 1u);
  EXPECT_EQ(json::to_text(*listed(tools, "create_chat").input_schema->find("properties")->find("access")->find("enum")),
            R"(["supervised","auto-accept-edits","auto","full-access"])");
  // No default is published for "access" or "waiting", so the schema does not tell a client what
  // applies when the field is left out.
  EXPECT_EQ(listed(tools, "create_chat").input_schema->find("properties")->find("access")->find("default"), nullptr);
  EXPECT_EQ(listed(tools, "wait_on_background").input_schema->find("properties")->find("waiting")->find("default"),
            nullptr);

  // The batch tools take their single tool's whole schema per request.
  for (auto [batch, single] : {std::pair{"create_chats", "create_chat"}, std::pair{"send_messages", "send_message"}}) {
    const json::Node& requests = *listed(tools, batch).input_schema->find("properties")->find("requests");
    // Equal text means that a field added to the single tool must show up in the batch tool as
    // well.
    EXPECT_EQ(json::to_text(*requests.find("items")), json::to_text(*listed(tools, single).input_schema)) << batch;
    EXPECT_EQ(requests.find("minItems")->as_unsigned(), 1u);
    EXPECT_EQ(requests.find("maxItems")->as_unsigned(), 32u);
  }

  const std::string& visual = listed(tools, "show_visual").description;
  // Sizes are in bytes, so a character outside ASCII counts more than once. Any edit of the
  // description has to update this size, and the newline count if lines change.
  EXPECT_EQ(visual.size(), 11118u);
  EXPECT_EQ(std::count(visual.begin(), visual.end(), '\n'), 36);
  EXPECT_TRUE(visual.ends_with("and give charts, canvases, and scenes heights of 160-420px."));
  EXPECT_EQ(listed(tools, "show_visual").input_schema->find("properties")->find("assets")->find("description")
                ->as_string()
                .size(),
            318u);
  EXPECT_TRUE(listed(tools, "list_devices").description.find("`online`") != std::string::npos);
}

// Bodies for the dispatcher's own tests.
struct Seen {
  // Atomic, so a body may count itself from whichever thread runs it.
  std::atomic<int> runs{0};
};
// Global because the bodies are plain functions named as template arguments and can capture
// nothing. It is never reset, so a test must compare the count before and after a call.
Seen seen;

// Echoes the parsed argument and the origin's chat, which proves that both reached the body: "abc"
// called from chat "c1" gives "abc@c1".
rpc::Task<TavikResult<json::Value>> chat_body(Tavik tavik, proto::ChatArgs args) {
  seen.runs++;
  co_return json::to_value(args.chat + "@" + tavik.origin().chat_id.value_or("-"));
}

// Takes no arguments at all, so whatever the caller sends cannot make it fail.
rpc::Task<ToolOutcome> plain_body(Tools& tools) {
  seen.runs++;
  co_return json::to_value(tools.origin().device_id.value_or("-"));
}

// Gets the JSON as sent and hands it back, which shows that nothing on the way changes or rejects
// it.
rpc::Task<ToolOutcome> raw_body(Tools&, json::Value arguments) {
  seen.runs++;
  co_return arguments;
}

// Fails after it has counted itself, with a message and two causes that should come out joined by
// ": " in this order.
rpc::Task<TavikResult<json::Value>> failing_body(Tavik, proto::IdArgs args) {
  seen.runs++;
  co_return std::unexpected(TavikError{"stopping " + args.id + " failed", {"device d2", "connection closed"}});
}

TEST(ToolDispatch, ReadsTheRecordBeforeTheBodyRuns) {
  Runtime rt;
  auto client = rpc::memory_client(rt.executor(), std::make_shared<StandInEngine>());
  // Each row has the same bare object schema. whoami still succeeds with null and with an array,
  // so it is the body's record, not the listed schema, that decides which arguments are accepted.
  auto row = [](std::string name, ToolHandler::Run run) {
    return ToolHandler{{std::move(name), "", value(R"({"type":"object"})")}, {}, std::move(run)};
  };
  std::vector<ToolHandler> catalogue;
  catalogue.push_back(row("get_chat", tool_body<&chat_body>()));
  catalogue.push_back(row("whoami", tool_body<&plain_body>()));
  catalogue.push_back(row("raw", tool_body<&raw_body>()));
  catalogue.push_back(row("stop_command", tool_body<&failing_body>()));
  auto tools = std::make_shared<Tools>(
      Tools::with_catalogue(Tavik::with_client(std::move(client), Origin{"c1", "d1", false, false}), catalogue));

  struct Case {
    std::string tool;
    std::string arguments;
    std::string want;  // the value as JSON text, or "!" and the failure
    int runs;
  };
  // A record can also be read from an array by position: ["abc"] fills `chat`, while ["a","b"] has
  // one value too many. Unknown keys such as "extra" are ignored. A run count of 0 says that the
  // call failed before its body started.
  const Case cases[] = {
      {"get_chat", R"({"chat":"abc","extra":1})", R"("abc@c1")", 1},
      {"get_chat", R"(["abc"])", R"("abc@c1")", 1},
      {"get_chat", "{}", "!invalid arguments: missing field `chat`", 0},
      {"get_chat", R"({"chat":5})", "!invalid arguments: ", 0},
      {"get_chat", "null", "!invalid arguments: ", 0},
      {"get_chat", R"(["a","b"])", "!invalid arguments: ", 0},
      // A body without a record never looks at the arguments.
      {"whoami", "null", R"("d1")", 1},
      {"whoami", R"([1,2,3])", R"("d1")", 1},
      {"raw", R"({"b":[1,{"c":null}]})", R"({"b":[1,{"c":null}]})", 1},
      {"raw", "null", "null", 1},
      // A failure shows with every cause.
      {"stop_command", R"({"id":"cmd-1"})", "!stopping cmd-1 failed: device d2: connection closed", 1},
      // Names match exactly.
      {"Get_chat", "{}", "!unknown tool: Get_chat", 0},
      {"get_chat ", "{}", "!unknown tool: get_chat ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    const int before = seen.runs;
    auto outcome = rt.run(tools->call(c.tool, value(c.arguments)));
    EXPECT_EQ(seen.runs - before, c.runs);
    // JSON text cannot begin with "!", so the mark is unambiguous. Failures are compared as
    // prefixes, which lets a row stop at "invalid arguments: " and leave the rest open; values
    // must match in full.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(outcome.has_value()) << json::to_text(**outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.want.substr(1))) << outcome.error();
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(json::to_text(**outcome), c.want);
    }
  }
}

TEST(ToolDispatch, EveryCatalogueToolRunsSomethingAndOtherNamesAreUnknown) {
  Runtime rt;
  // The built-in catalogue gives every tool something to run.
  for (const auto& h : tools::catalogue()) EXPECT_TRUE(static_cast<bool>(h.run)) << h.definition.name;
  auto tools = builtin_tools(rt, Origin{});
  // The built-in catalogue must answer an unknown name like the hand-made one: with a failure
  // value that repeats the name.
  auto outcome = rt.run(tools->call("no_such_tool", value("{}")));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "unknown tool: no_such_tool");
}

// A wait that began for message m1 may end after m2 was sent to the same chat. clear_if therefore
// removes the entry only if the turn handed in is the one stored: with `first` it leaves `second`
// in place, and with `second` it empties the slot.
TEST(PendingTurnTable, AnOlderWaitNeverClearsANewerSend) {
  PendingTurns table;
  auto first = std::make_shared<const PendingTurn>(PendingTurn{std::nullopt, "m1"});
  auto second = std::make_shared<const PendingTurn>(PendingTurn{std::nullopt, "m2"});
  EXPECT_EQ(table.find("c1"), nullptr);
  table.put("c1", first);
  EXPECT_EQ(table.find("c1"), first);
  table.put("c1", second);
  EXPECT_EQ(table.find("c1"), second);
  table.clear_if("c1", first);
  EXPECT_EQ(table.find("c1"), second);
  table.clear_if("c1", second);
  EXPECT_EQ(table.find("c1"), nullptr);
  table.clear_if("c2", second);  // nothing there: nothing happens

  // One folder is kept per key and the latest wins: "/a" then "/b" leaves "/b". A key never stored
  // and a forgotten one look the same.
  CommandFolders folders;
  EXPECT_EQ(folders.find("d1"), std::nullopt);
  folders.remember("d1", "/a");
  folders.remember("d1", "/b");
  EXPECT_EQ(folders.find("d1"), "/b");
  folders.forget("d1");
  EXPECT_EQ(folders.find("d1"), std::nullopt);
}

}  // namespace
}  // namespace tavik::mcp
