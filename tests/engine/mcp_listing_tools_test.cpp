// The agents' listing and reading tools against a real headless engine with
// the mock agent, over the agents' WebSocket: who the caller is, the
// devices, projects, harnesses and models, the chats filtered and ordered,
// and a chat's transcript read in windows after real runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/run_on.hpp"
#include "engine/agent_side.hpp"
#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "mcp/queueing.hpp"
#include "mcp/snapshots.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "rpc/client.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::finish;
using testing::person_call;

using namespace std::chrono_literals;

using mcp::Origin;
using mcp::Tavik;
using tavik::testing::ScopedEnv;
using testing::rpc_call;
using testing::rpc_pause;

using tavik::testing::contains;

// Sends the changes strictly in the order given, awaiting one reply before the next request, so a
// later entry can name something an earlier one made, such as a renameChat after its createChat. A
// reply other than {"ok":true} marks the test failed and prints the parameters, but the remaining
// changes are still sent. The parameters are taken by value so that the coroutine frame owns them
// while it is suspended.
Task<void> mutate_all(std::uint16_t port, std::filesystem::path data, std::vector<std::string> calls) {
  for (const auto& params : calls) {
    auto calling = person_call(port, data, "Mutate", params);
    std::string reply = co_await std::move(calling);
    EXPECT_EQ(reply, R"({"ok":true})") << params;
  }
  co_return;
}

// A tool's reply as compact text, or "error: " and its failure text.
std::string shown(const mcp::ToolOutcome& r) {
  return r ? json::to_text(*r) : "error: " + r.error();
}

// One call for run_calls. The arguments are JSON text, parsed just before the call, and need not
// be an object: a case may pass an array to see what the tool makes of it.
struct ToolCase {
  std::string tool;
  std::string arguments;
};

// Runs each call in order; one text per call.
// Runs each call in order through the chat's tool set, as the agent's MCP
// server does; one text per call.
Task<void> run_calls(Tavik tavik, std::vector<ToolCase> cases, std::vector<std::string>* out) {
  // One tool set serves the whole list, so all calls in it come from the same caller, the one held
  // by the Tavik passed in.
  auto tools = std::make_shared<mcp::Tools>(mcp::Tools::create(std::move(tavik)));
  for (const auto& c : cases) {
    // The parse result is used unchecked, so a case must hold well-formed JSON; arguments that are
    // wrong for the tool belong in the value, not in its syntax.
    json::Value a = *json::parse(c.arguments);
    auto calling = tools->call(c.tool, std::move(a));
    auto got = co_await std::move(calling);
    // Failures are kept as text beside successes, so the reply at index i belongs to case i.
    out->push_back(shown(got));
  }
  co_return;
}

// Blocks the test until run_calls is done and hands back its replies. The limit covers the whole
// list, not a single call. If finish reports false the test is marked failed, yet the replies
// gathered so far are still returned, which is why the tests assert the size before they index.
std::vector<std::string> run_all(Tavik tavik, std::vector<ToolCase> cases, std::chrono::seconds limit = 90s) {
  std::vector<std::string> out;
  EXPECT_TRUE(finish(run_calls(std::move(tavik), std::move(cases), &out), limit));
  return out;
}

// Asks the engine for the id it gives this machine, which the tests then write into their
// mutations and expected replies. A reply that is not JSON or has no deviceId comes back in angle
// brackets, so "oops" becomes "<oops>" and shows up in the first comparison that fails.
std::string local_device(std::uint16_t port, const std::filesystem::path& data) {
  const std::string reply = testing::agent_side_runtime().block_on(person_call(port, data, "LocalDevice", "{}"));
  auto parsed = json::parse(reply);
  if (!parsed || !(*parsed)->find("deviceId")) return "<" + reply + ">";
  return std::string((*parsed)->find("deviceId")->as_string());
}

// Adds nothing to the shared fixture; it gives these tests their suite name, while start, port_
// and tmp_ are inherited.
class McpListingTools : public testing::EngineProcessTest {};

// ---------------------------------------------------------------------------
// Who, where and with what
// ---------------------------------------------------------------------------

TEST_F(McpListingTools, TellsWhoTheCallerIsAndListsDevicesProjectsHarnessesAndModels) {
  // The engine has to be running before local_device can ask it for the id that the rest of the
  // test is built on.
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  const std::string device = local_device(port_, tmp_.path());
  // The two projects differ on purpose: s-a has a name and sits on this device, while s-b has no
  // name, a trailing slash in its path and a device the engine does not list. The order matters
  // too, since c-me names s-a and the rename names c-me.
  ASSERT_TRUE(finish(mutate_all(
      port_, tmp_.path(),
      {R"({"op":"createSpace","spaceId":"s-a","deviceId":")" + device + R"(","path":"/srv/alpha","name":"Alpha"})",
       R"({"op":"createSpace","spaceId":"s-b","deviceId":"dev-other","path":"/srv/beta/"})",
       R"({"op":"createChat","chatId":"c-me","deviceId":")" + device + R"(","spaceId":"s-a"})",
       R"({"op":"renameChat","chatId":"c-me","title":"Me"})"})));

  // Declared outside the block so the replies outlast the environment change that is undone at its
  // end.
  std::vector<std::string> outside;
  {
    // The variable must be in place before Origin::from_env runs, because that is where the
    // caller's chat is taken from.
    ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
    auto tavik = Tavik::connecting(port_, tmp_.path(), Origin::from_env());
    // The checks below use positions in this list, from 0 for whoami to 12 for the numeric device,
    // so a case added in the middle shifts every later index. whoami is given an array to show
    // that it answers whatever its arguments are.
    outside = run_all(tavik, {
                                 {"whoami", "[1,2]"},
                                 {"list_devices", "{}"},
                                 {"device_stats", "{}"},
                                 {"device_stats", R"({"device":"no such box"})"},
                                 {"list_projects", "{}"},
                                 {"list_projects", R"({"device":")" + device + R"("})"},
                                 {"list_projects", R"({"device":"   "})"},
                                 {"list_harnesses", "{}"},
                                 {"list_models", R"({"harness":" mock "})"},
                                 {"list_models", R"({"harness":"Mock"})"},
                                 {"list_models", R"({"harness":"mock","device":"nowhere"})"},
                                 {"list_models", "{}"},
                                 {"device_stats", R"({"device":5})"},
                             });
  }
  ASSERT_EQ(outside.size(), 13u);
  // Without a chat there is no origin device either, but the local device is still told.
  EXPECT_TRUE(outside[0].starts_with(R"({"chat":null,"originDeviceId":null,"localDeviceId":")" + device + R"(",)"))
      << outside[0];
  EXPECT_TRUE(
      outside[0].ends_with(R"(,"note":"Not running inside a chat: messages are sent without attribution."})"))
      << outside[0];
  // This device, local and online whatever its last-seen time says.
  EXPECT_TRUE(outside[1].starts_with(R"({"devices":[{"id":")" + device + R"(","name":")")) << outside[1];
  EXPECT_TRUE(contains(outside[1], R"("local":true,"online":true,"lastSeenAt":)")) << outside[1];
  // Stats of this device are asked without naming it.
  EXPECT_TRUE(outside[2].starts_with(R"({"device":{"id":")" + device + R"(","name":)")) << outside[2];
  EXPECT_TRUE(contains(outside[2], R"(,"local":true},"stats":)")) << outside[2];
  // Only the start is compared, because the list of known devices that follows holds this
  // machine's own name.
  EXPECT_TRUE(outside[3].starts_with(R"(error: no device matches "no such box"; known: )")) << outside[3];
  // The device's name depends on the machine, so it is cut out of the list_devices reply: from
  // just after the 7 characters of "name": up to ,"platform". For "name":"box","platform" that
  // gives "box" with its quotes, ready to paste into the expected JSON. The nameless s-b is called
  // beta after the last folder of its path, and its unlisted device has a null name.
  EXPECT_EQ(outside[4], R"({"projects":[{"id":"s-a","name":"Alpha","path":"/srv/alpha","deviceId":")" + device +
                            R"(","deviceName":)" + outside[1].substr(outside[1].find(R"("name":)") + 7,
                                                                     outside[1].find(R"(,"platform")") -
                                                                         outside[1].find(R"("name":)") - 7) +
                            R"(,"git":false},{"id":"s-b","name":"beta","path":"/srv/beta/","deviceId":"dev-other",)"
                            R"("deviceName":null,"git":false}]})");
  EXPECT_TRUE(outside[5].starts_with(R"({"projects":[{"id":"s-a",)")) << outside[5];
  // s-b belongs to dev-other, so asking for this device's projects must leave it out.
  EXPECT_FALSE(contains(outside[5], "s-b")) << outside[5];
  EXPECT_EQ(outside[6], outside[4]);  // a blank device names none
  EXPECT_TRUE(outside[7].starts_with(R"({"harnesses":[)")) << outside[7];
  EXPECT_TRUE(contains(outside[7], R"({"id":"mock","name":)")) << outside[7];
  EXPECT_TRUE(contains(outside[7], R"(,"available":)")) << outside[7];
  EXPECT_TRUE(contains(outside[7], R"(,"connected":)")) << outside[7];
  // The accounts were read: every harness says whether it is signed in.
  EXPECT_FALSE(contains(outside[7], R"("signedIn":null)")) << outside[7];
  EXPECT_TRUE(contains(outside[7], R"(,"steersMidTurn":)")) << outside[7];
  // The harness was asked for as " mock " with spaces around it; the reply carries the trimmed id.
  EXPECT_TRUE(outside[8].starts_with(R"({"harness":"mock","models":[{"id":")")) << outside[8];
  EXPECT_TRUE(contains(outside[8], R"(,"label":")")) << outside[8];
  EXPECT_TRUE(contains(outside[8], R"(,"reasoningLevels":[)")) << outside[8];
  EXPECT_FALSE(contains(outside[8], R"("provider")")) << outside[8];
  // Harness ids are matched with regard to case, so "Mock" is not "mock".
  EXPECT_EQ(outside[9], R"(error: unknown harness: "Mock")");
  // The harness is valid here, so the refusal comes from the device alone.
  EXPECT_TRUE(outside[10].starts_with(R"(error: no device matches "nowhere")")) << outside[10];
  // Arguments that do not fit the record end the call before the engine is asked.
  EXPECT_EQ(outside[11], "error: invalid arguments: missing field `harness`");
  // A number where a device name belongs is refused, not turned into text; only the start of the
  // message is fixed.
  EXPECT_TRUE(outside[12].starts_with("error: invalid arguments: invalid type: ")) << outside[12];

  // Two more callers on the same engine. Both connect anew inside their own block, because the
  // origin is read from the environment when the Tavik is made.
  std::vector<std::string> inside, lost;
  {
    ScopedEnv chat("TAVIK_CHAT_ID", "c-me");
    auto tavik = Tavik::connecting(port_, tmp_.path(), Origin::from_env());
    inside = run_all(tavik, {{"whoami", "{}"}});
  }
  {
    // No chat c-gone was created. Connecting still goes through, and the refusal arrives as the
    // reply to the tool call.
    ScopedEnv chat("TAVIK_CHAT_ID", "c-gone");
    auto tavik = Tavik::connecting(port_, tmp_.path(), Origin::from_env());
    lost = run_all(tavik, {{"whoami", "{}"}});
  }
  ASSERT_EQ(inside.size(), 1u);
  // The mutation only gave c-me the id s-a; the reply adds the project's name and path.
  EXPECT_TRUE(inside[0].starts_with(
      R"({"chat":{"id":"c-me","title":"Me","project":{"id":"s-a","name":"Alpha","path":"/srv/alpha"},"deviceId":")" +
      device + R"(",)"))
      << inside[0];
  EXPECT_TRUE(contains(inside[0], R"("status":"idle","sessionStatus":null,"statusStale":false,)")) << inside[0];
  EXPECT_TRUE(inside[0].ends_with(
      R"(,"note":"Messages you send are attributed to this chat; it cannot message itself."})"))
      << inside[0];
  ASSERT_EQ(lost.size(), 1u);
  // A chat that is gone: its grant no longer acts.
  EXPECT_TRUE(contains(lost[0], "this grant's chat c-gone no longer exists")) << lost[0];
}

// ---------------------------------------------------------------------------
// Chats
// ---------------------------------------------------------------------------

// 2023-01-01, 2024-01-01, 2025-01-01, 2025-06-01 and 2026-01-01 at midnight.
constexpr std::string_view k2023 = "1672531200000";
// These are kept as text because activity pastes them unquoted into JSON, where they become
// numbers of milliseconds. The 1672531200000 of k2023 comes back from list_chats as
// 2023-01-01T00:00:00Z.
constexpr std::string_view k2024 = "1704067200000";
constexpr std::string_view k2025 = "1735689600000";
constexpr std::string_view k2025Jun = "1748736000000";
constexpr std::string_view k2026 = "1767225600000";

// Builds the mutation that fixes a chat's times, so the expected order does not depend on when the
// test runs. Without a last message the key is left out altogether, not sent as null.
std::string activity(std::string_view chat, std::string_view created, std::optional<std::string_view> last) {
  std::string text = R"({"op":"setChatActivity","chatId":")" + std::string(chat) + R"(","createdAt":)" +
                     std::string(created);
  if (last) text += R"(,"lastMessageAt":)" + std::string(*last);
  return text + "}";
}

// The ids of a list_chats reply, in order, then its total.
std::string ids_of(const std::string& reply) {
  auto parsed = json::parse(reply);
  // A failed call's text, such as "error: no project matches", is not JSON and is returned as it
  // stands, so the comparison that fails shows the tool's own message.
  if (!parsed || !(*parsed)->is_object()) return reply;
  std::string out;
  const json::Node* chats = (*parsed)->find("chats");
  // A reply without a chats list counts as empty. An id is followed by one space, so an empty
  // listing reads "total 0" and a listing of one reads "l-5 total 1".
  for (const json::Node& c : chats ? chats->items() : std::span<const json::Node>()) {
    out += std::string(c.find("id")->as_string()) + " ";
  }
  return out + "total " + json::to_text((*parsed)->find("total") ? json::Value::copy_of(*(*parsed)->find("total"))
                                                                 : json::Value());
}

// Five chats with fixed times are listed under various filters, first through the tool set in this
// process and then through the engine binary's standard-stream server, which has to give the same
// answer.
TEST_F(McpListingTools, ListsChatsFilteredAndNewestActivityFirst) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  const std::string device = local_device(port_, tmp_.path());
  // The second argument is raw JSON placed before the closing brace, so it is either empty or
  // begins with a comma.
  auto on = [&](std::string id, std::string more) {
    return R"({"op":"createChat","chatId":")" + id + R"(","deviceId":")" + device + "\"" + more + "}";
  };
  // s-a and l-1 come before l-5, which names both, and the chats come before their times. l-4 is
  // among the oldest by creation but has the newest message, so its place in a listing shows which
  // of the two times counts.
  ASSERT_TRUE(finish(mutate_all(
      port_, tmp_.path(),
      {R"({"op":"createSpace","spaceId":"s-a","deviceId":")" + device + R"(","path":"/srv/alpha","name":"Alpha"})",
       on("l-1", ""), on("l-2", ""), on("l-3", ""), on("l-4", ""),
       on("l-5", R"(,"spaceId":"s-a","parentChatId":"l-1","childKind":"subagent")"),
       activity("l-1", k2025, std::nullopt), activity("l-2", k2024, k2025Jun), activity("l-3", k2025, std::nullopt),
       activity("l-4", k2023, k2026), activity("l-5", k2023, std::nullopt),
       R"({"op":"setChatArchived","chatId":"l-4","archived":true})",
       R"({"op":"renameChat","chatId":"l-2","title":"Second"})"})));

  auto tavik = Tavik::connecting(port_, tmp_.path(), Origin::from_env());
  // l-1 and l-3 share their time: the engine's order decides between them.
  std::vector<std::string> engine_order;
  // The lambda captures nothing and takes what it needs as parameters: those are copied into the
  // coroutine frame, whereas captures would stay in the closure object and be lost with it.
  ASSERT_TRUE(finish([](Tavik t, std::vector<std::string>* out) -> Task<void> {
    auto reading = mcp::chats(t);
    auto chats = co_await std::move(reading);
    EXPECT_TRUE(chats);
    if (chats)
      for (const auto& c : *chats)
        if (c.id == "l-1" || c.id == "l-3") out->push_back(c.id);
    co_return;
  }(tavik, &engine_order)));
  ASSERT_EQ(engine_order.size(), 2u);
  // The trailing space matches the form ids_of gives, so the pair can be put straight into an
  // expected line.
  const std::string ties = engine_order[0] + " " + engine_order[1] + " ";

  std::vector<std::string> got = run_all(tavik, {
                                                     {"list_chats", "{}"},
                                                     {"list_chats", R"({"include_archived":true})"},
                                                     {"list_chats", R"({"limit":0})"},
                                                     {"list_chats", R"({"limit":2,"include_archived":true})"},
                                                     {"list_chats", R"({"parent":"l-1"})"},
                                                     {"list_chats", R"({"project":"Alpha"})"},
                                                     {"list_chats", R"({"device":")" + device + R"("})"},
                                                     {"list_chats", R"({"project":"  ","parent":""})"},
                                                     {"list_chats", R"({"project":"nothing"})"},
                                                     {"list_chats", R"({"parent":"l-"})"},
                                                     {"list_chats", R"({"device":"dev-none"})"},
                                                     {"list_chats", R"({"parent":"l-5"})"},
                                                 });
  ASSERT_EQ(got.size(), 12u);
  // The archived l-4 is left out. The rest follow their last message or, lacking one, their
  // creation: l-2 in June 2025, the tied pair in January 2025, l-5 in 2023.
  EXPECT_EQ(ids_of(got[0]), "l-2 " + ties + "l-5 total 4");
  // With archived chats let in, l-4 leads through its message of 2026 although it was created in
  // 2023.
  EXPECT_EQ(ids_of(got[1]), "l-4 l-2 " + ties + "l-5 total 5");
  // A limit of 0 is raised to 1, and the total still counts the chats that match, not those
  // returned.
  EXPECT_EQ(ids_of(got[2]), "l-2 total 4");
  EXPECT_EQ(ids_of(got[3]), "l-4 l-2 total 5");
  EXPECT_EQ(ids_of(got[4]), "l-5 total 1");
  EXPECT_EQ(ids_of(got[5]), "l-5 total 1");
  EXPECT_EQ(ids_of(got[6]), ids_of(got[0]));
  // A blank project and an empty parent are treated as not given and filter nothing.
  EXPECT_EQ(ids_of(got[7]), ids_of(got[0]));
  // An unknown project is an error, not an empty listing, so a misspelled name cannot pass for a
  // project without chats.
  EXPECT_EQ(got[8], R"(error: no project matches "nothing" (id, path, or name); try list_projects)");
  // The prefix fits all five chats, including the archived l-4, although the call did not ask for
  // archived ones.
  EXPECT_TRUE(got[9].starts_with(R"(error: 5 chats start with "l-"; be more specific: )")) << got[9];
  EXPECT_TRUE(got[10].starts_with(R"(error: no device matches "dev-none"; known: )")) << got[10];
  // l-5 exists but has no children, so this is an empty listing and not an error.
  EXPECT_EQ(ids_of(got[11]), "total 0");
  EXPECT_TRUE(contains(got[11], R"("chats":[])")) << got[11];

  // A child chat's summary: its project's folder stands in for a missing
  // working folder; a chat never run and never messaged is idle.
  const std::string child = got[4];
  EXPECT_TRUE(contains(child, R"({"id":"l-5","title":null,"project":{"id":"s-a","name":"Alpha","path":"/srv/alpha"},)"
                              R"("deviceId":")" +
                                  device + "\""))
      << child;
  EXPECT_TRUE(contains(child, R"("archived":false,"parentChatId":"l-1","childKind":"subagent","status":"idle",)"
                              R"("sessionStatus":null,"statusStale":false,"lastTurnOutcome":null,)"
                              R"("terminalActivity":null,"statusAgeSecs":null,"lastMessageAt":null,)"
                              R"("lastMessagePreview":null,"createdAt":"2023-01-01T00:00:00Z"}]})"))
      << child;
  // A chat whose last message nobody has seen reads completed.
  EXPECT_TRUE(contains(got[0], R"("title":"Second",)")) << got[0];
  EXPECT_TRUE(contains(got[0], R"("status":"completed",)")) << got[0];
  EXPECT_TRUE(contains(got[0], R"("lastMessageAt":"2025-06-01T00:00:00Z",)")) << got[0];

  // The standard-stream server, as an agent outside the engine starts it,
  // serves the same tools: a listing, a refusal of arguments that do not
  // fit, and the caller's chat.
  const std::filesystem::path input = tmp_.path() / "mcp-input.jsonl";
  {
    // The stream lives in its own block so that it is flushed and closed before the server reads
    // the file.
    std::ofstream in(input);
    in << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
          R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
       << "\n"
       << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" << "\n"
       << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_chats","arguments":{"limit":1}}})"
       << "\n"
       << R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_chat","arguments":{"chat":5}}})"
       << "\n"
       << R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami"}})" << "\n";
  }
  // The two arguments after the script become $0, the engine binary, and $1, the input file;
  // passing them this way keeps their paths out of shell parsing. exec replaces the shell, so the
  // process being run is the engine itself. The chat id l-2 goes to that process alone, as this
  // one has none.
  const auto served = tavik::testing::run_process_until_stopped(
      {"/bin/sh", "-c", R"(exec "$0" mcp < "$1")", tavik::testing::engine_binary(), input.string()},
      {{"TAVIK_IPC_PORT", std::to_string(port_)}, {"TAVIK_DATA_DIR", tmp_.path().string()},
       {"TAVIK_CHAT_ID", "l-2"}, {"TAVIK_IPC_TOKEN_FILE", ""}},
      60'000);
  // Keyed by request id, so the checks do not depend on the order in which the replies were
  // written.
  std::map<std::uint64_t, std::string> replies;
  std::size_t from = 0;
  // Takes the output line by line, with a last line that has no newline taken up to the end. Lines
  // that are not JSON objects with an integer id are passed over.
  while (from < served.out.size()) {
    std::size_t end = served.out.find('\n', from);
    if (end == std::string::npos) end = served.out.size();
    auto line = json::parse(std::string_view(served.out).substr(from, end - from));
    if (line && (*line)->is_object() && (*line)->find("id") && (*line)->find("id")->is_integer())
      replies[(*line)->find("id")->as_unsigned()] = json::to_text(*line);
    from = end + 1;
  }
  // Five messages were sent but four replies are due: notifications/initialized has no id, and a
  // notification is not answered.
  ASSERT_EQ(replies.size(), 4u) << served.out << served.err;
  EXPECT_TRUE(contains(replies[2], R"("structuredContent":{"total":4,"chats":[{"id":"l-2",)")) << replies[2];
  // Arguments that do not fit come back as a tool result marked as an error, not as a JSON-RPC
  // error.
  EXPECT_TRUE(contains(replies[3], R"("isError":true)")) << replies[3];
  EXPECT_TRUE(contains(replies[3], "invalid arguments: invalid type: ")) << replies[3];
  // The caller is the l-2 set in the server's environment, and the request leaves out the
  // arguments altogether.
  EXPECT_TRUE(contains(replies[4], R"("structuredContent":{"chat":{"id":"l-2","title":"Second",)")) << replies[4];
}

// ---------------------------------------------------------------------------
// Reading a transcript
// ---------------------------------------------------------------------------

Task<void> run_turns(Tavik tavik, std::uint16_t port, std::filesystem::path data, std::string chat_id, int turns) {
  for (int i = 0; i < turns; ++i) {
    // The chat is read afresh for every turn, so the message is delivered against its current
    // record and not the one from before the last run.
    auto reading = mcp::chats(tavik);
    auto chats = co_await std::move(reading);
    EXPECT_TRUE(chats);
    // The checks here are EXPECT followed by co_return, since the ASSERT macros use a plain
    // return, which a coroutine may not contain.
    if (!chats) co_return;
    std::optional<proto::Chat> chat;
    for (const auto& c : *chats)
      if (c.id == chat_id) chat = c;
    EXPECT_TRUE(chat);
    if (!chat) co_return;
    // The text counts from 1, so the first pass sends "Turn 1", which the test later looks for in
    // the transcript.
    auto sending = mcp::deliver_message(tavik, *chat, "Turn " + std::to_string(i + 1), {}, "run", std::nullopt,
                                        std::nullopt);
    auto sent = co_await std::move(sending);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().display());
    if (!sent) co_return;
    // Until this turn's answer is complete.
    const std::size_t want = static_cast<std::size_t>(i + 1);
    auto connecting = rpc::connect_engine(port, data);
    auto client = co_await std::move(connecting);
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto waiting = testing::rpc_transcript_until(*client, chat_id, [want](const std::string& text) {
      std::size_t n = 0;
      for (auto at = text.find("Mock harness reporting in."); at != std::string::npos;
           at = text.find("Mock harness reporting in.", at + 1))
        ++n;
      // The count alone is not enough, because the line can be there while its message is still
      // streaming.
      return n >= want && !contains(text, R"("status":"streaming")");
    });
    std::string text = co_await std::move(waiting);
    // Checked again on the text that came back, so a turn that has not settled is reported here
    // and not as an odd total later.
    EXPECT_FALSE(contains(text, R"("status":"streaming")")) << text;
  }
  co_return;
}

// Reads one integer field of a reply. An error text, a missing key or a value that is not an
// integer gives 999999, far above the totals the test accepts, so it cannot pass for a real count.
std::uint64_t number(const std::string& reply, std::string_view key) {
  auto parsed = json::parse(reply);
  if (!parsed || !(*parsed)->is_object()) return 999999;
  const json::Node* n = (*parsed)->find(key);
  return n && n->is_integer() ? n->as_unsigned() : 999999;
}

// Runs two real turns and then reads them in windows counted back from the newest message. The
// expected numbers are written in terms of the total, because how many messages a turn leaves is
// not fixed here.
TEST_F(McpListingTools, ReadsAChatsTranscriptInWindowsFromTheNewest) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  // The chat's working folder has to exist while the turns run, so it is held until the test ends.
  tavik::testing::TempDir cwd;
  const std::string device = local_device(port_, tmp_.path());
  // r-1 is the chat that gets turns; r-empty is left without any, to show the replies for a chat
  // with no messages.
  ASSERT_TRUE(finish(mutate_all(port_, tmp_.path(),
                                {R"({"op":"createChat","chatId":"r-1","deviceId":")" + device + R"(","cwd":")" +
                                     cwd.path().string() +
                                     R"(","config":{"harness":"mock","sandbox":"workspace-write"}})",
                                 R"({"op":"renameChat","chatId":"r-1","title":"Reader"})",
                                 R"({"op":"createChat","chatId":"r-empty","deviceId":")" + device + R"("})"})));
  auto tavik = Tavik::connecting(port_, tmp_.path(), Origin::from_env());
  // Both turns must be complete before the reads, or the total could change between one reply and
  // the next.
  ASSERT_TRUE(finish(run_turns(tavik, port_, tmp_.path(), "r-1", 2), 180s));

  std::vector<std::string> got = run_all(tavik, {
                                                     {"read_chat", R"({"chat":"Reader"})"},
                                                     {"read_chat", R"({"chat":"r-1","limit":0})"},
                                                     {"read_chat", R"({"chat":"r-1","limit":2,"offset":1})"},
                                                     {"read_chat", R"({"chat":"r-1","offset":100})"},
                                                     {"read_chat", R"({"chat":"r-1","include_reasoning":true})"},
                                                     {"read_chat", R"({"chat":"r-1","include_tools":false})"},
                                                     {"get_chat", R"({"chat":"r-1"})"},
                                                     {"get_chat", R"({"chat":"r-empty"})"},
                                                     {"read_chat", R"({"chat":"r-empty"})"},
                                                     {"get_chat", R"({"chat":"nobody"})"},
                                                     {"read_chat", R"({"chat":"  "})"},
                                                 });
  ASSERT_EQ(got.size(), 11u);
  const std::uint64_t total = number(got[0], "total");
  // Two user messages and two answers make at least 4, which keeps total - 3 below from wrapping
  // round. The upper bound of 40 makes sure that the offset of 100 lies beyond the oldest message.
  ASSERT_GE(total, 4u) << got[0];
  ASSERT_LE(total, 40u) << got[0];
  EXPECT_TRUE(got[0].starts_with(R"({"chatId":"r-1","title":"Reader","total":)")) << got[0];
  // Nothing is left on either side, so the default window held the whole transcript.
  EXPECT_EQ(number(got[0], "olderRemaining"), 0u);
  EXPECT_EQ(number(got[0], "newerSkipped"), 0u);
  EXPECT_TRUE(contains(got[0], R"("pendingInput":null,"messages":[{"id":")")) << got[0];
  EXPECT_TRUE(contains(got[0], R"("role":"user")")) << got[0];
  EXPECT_TRUE(contains(got[0], "Turn 1")) << got[0];
  EXPECT_TRUE(contains(got[0], "Mock harness reporting in.")) << got[0];
  EXPECT_FALSE(contains(got[0], R"("reasoning":)")) << got[0];

  // As with list_chats, a limit of 0 is raised to 1: the newest message is returned and the others
  // count as older.
  EXPECT_EQ(number(got[1], "returned"), 1u) << got[1];
  EXPECT_EQ(number(got[1], "olderRemaining"), total - 1) << got[1];
  EXPECT_EQ(number(got[1], "newerSkipped"), 0u) << got[1];

  // The offset skips the newest message and the limit takes the next two. With a total of 4 that
  // is 1 skipped, 2 returned and 1 older.
  EXPECT_EQ(number(got[2], "olderRemaining"), total - 3) << got[2];
  EXPECT_EQ(number(got[2], "newerSkipped"), 1u) << got[2];

  EXPECT_EQ(number(got[3], "returned"), 0u) << got[3];
  EXPECT_EQ(number(got[3], "olderRemaining"), 0u) << got[3];
  // The skipped count stops at the total instead of repeating the offset of 100.
  EXPECT_EQ(number(got[3], "newerSkipped"), total) << got[3];
  EXPECT_TRUE(contains(got[3], R"("messages":[])")) << got[3];

  // Tool lines unless turned off; the mock agent's turns carry no reasoning.
  EXPECT_TRUE(contains(got[0], R"("tools":["exec: )")) << got[0];
  EXPECT_EQ(got[4], got[0]);
  EXPECT_FALSE(contains(got[5], R"("tools":)")) << got[5];
  // Leaving out the tool lines removes the key from the messages but does not change how many
  // messages are counted.
  EXPECT_EQ(number(got[5], "total"), total) << got[5];

  // get_chat: the summary, then the newest message.
  EXPECT_TRUE(got[6].starts_with(R"({"id":"r-1","title":"Reader","project":null,"deviceId":")" + device +
                                 R"(","cwd":")" + cwd.path().string() + R"(","branch":null,"harness":"mock",)"))
      << got[6];
  // The count must agree with the total read_chat gave for the same chat.
  EXPECT_TRUE(contains(got[6], R"(,"messageCount":)" + std::to_string(total) + R"(,"pendingInput":null,)"
                                                                               R"("lastMessage":{"id":")"))
      << got[6];
  EXPECT_TRUE(contains(got[6], R"("role":"assistant")")) << got[6];
  // The last message is an object and the final field, so one brace closes it and the other closes
  // the reply.
  EXPECT_TRUE(got[6].ends_with("}}")) << got[6];
  EXPECT_TRUE(contains(got[7], R"(,"messageCount":0,"pendingInput":null,"lastMessage":null})")) << got[7];
  EXPECT_TRUE(contains(got[8], R"("total":0,"returned":0,"olderRemaining":0,"newerSkipped":0,"pendingInput":null,)"
                               R"("messages":[]})"))
      << got[8];
  EXPECT_EQ(got[9], R"(error: no chat matches "nobody" (id, id prefix, or exact title); try list_chats)");
  // Unlike the blank filters of list_chats, a blank chat is refused, because this tool cannot do
  // without one.
  EXPECT_EQ(got[10], "error: chat is required");
}

}  // namespace
}  // namespace tavik::engine
