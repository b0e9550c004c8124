// The agents' chat creation and batch tools against a real headless engine
// with the mock agent, over the agents' WebSocket: chats of every kind made
// within the calling chat's limits, delegation kept one level deep, the
// refusals that come before anything exists, a first prompt run and waited
// for, and batches whose requests succeed or fail each by itself.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/run_on.hpp"
#include "engine/agent_side.hpp"
#include "engine/engine_process.hpp"
#include "json/json.hpp"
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
using tavik::testing::contains;

// Blocks the test thread on the shared agent-side runtime until the reply is there, and sets no
// time limit of its own. The tests use it for setup, with the person's rights rather than a
// chat's.
std::string person(std::uint16_t port, const std::filesystem::path& data, std::string method, std::string params) {
  return testing::agent_side_runtime().block_on(person_call(port, data, std::move(method), std::move(params)));
}

// The arguments are JSON text and must parse, because run_calls takes the parse result without
// checking it. A case meant to be refused must still be well-formed JSON, such as {"requests":"not
// a list"}.
struct ToolCase {
  std::string tool;
  std::string arguments;
};

// Each call in order through the tool set; one text per call: the reply as
// compact JSON, or "error: " and the failure the agent would read.
Task<void> run_calls(mcp::Tools* tools, std::vector<ToolCase> cases, std::vector<std::string>* out) {
  // Each call is awaited before the next begins, so a later case may build on an earlier one, as
  // when a message goes to the "Worker" chat that the first case of the same list made. The tool
  // set and the output list are reached by pointer and must outlive this coroutine.
  for (const auto& c : cases) {
    json::Value a = *json::parse(c.arguments);
    auto calling = tools->call(c.tool, std::move(a));
    auto got = co_await std::move(calling);
    // Success and failure both add exactly one entry, so entry i answers case i.
    out->push_back(got ? json::to_text(*got) : "error: " + got.error());
  }
  co_return;
}

// The calls made as the agent of `chat` (none: an agent outside any chat).
std::vector<std::string> run_as(std::uint16_t port, const std::filesystem::path& data,
                                std::optional<std::string> chat, std::vector<ToolCase> cases,
                                std::chrono::seconds limit = 120s) {
  // Both variables are set before Origin::from_env() reads the environment. They stay in place
  // until the function returns, which covers the calls too, since the tool set connects only on
  // its first call.
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv env("TAVIK_CHAT_ID", chat ? chat->c_str() : nullptr);
  mcp::Tools tools = mcp::Tools::create(Tavik::connecting(port, data, Origin::from_env()));
  std::vector<std::string> out;
  // The limit covers the whole list, not each call. A list with two calls that may each wait 60
  // seconds can spend 120 on waiting alone, so such a test passes a larger limit than the default.
  EXPECT_TRUE(finish(run_calls(&tools, std::move(cases), &out), limit));
  // Keeps element 0 readable even if the time ran out before the first reply. It never shortens
  // the list and does not fill it up to the number of cases: 3 replies out of 13 stay 3, so the
  // tests assert the size before they index.
  out.resize(std::max(out.size(), std::size_t{1}));
  return out;
}

// A member of a JSON text, by its path of keys; "absent" when missing.
std::string member_at(const std::string& text, std::initializer_list<std::string_view> path) {
  // Text that is no JSON comes back marked and whole, so a failed call's "error: ..." shows up in
  // the mismatch a test prints.
  auto value = json::parse(text);
  if (!value) return "not JSON: " + text;
  // Points into the tree that `value` owns, so `value` has to live until the text is made.
  const json::Node* node = &**value;
  for (std::string_view key : path) {
    // A step into something that is not an object also gives "absent". A member that is present
    // but null gives "null", and the tests tell these two apart. Strings come back with their JSON
    // quotes.
    node = node->is_object() ? node->find(key) : nullptr;
    if (!node) return "absent";
  }
  return json::to_text(*node);
}

// The engine's record of a chat, as the person reads it.
std::string chat_record(std::uint16_t port, const std::filesystem::path& data, const std::string& id) {
  // With both variables cleared and an empty Origin, the record is read from outside any chat,
  // whichever chat the test acted as before.
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv env("TAVIK_CHAT_ID", nullptr);
  auto tavik = Tavik::connecting(port, data, Origin{});
  // If no chat has the id, this bare word is returned. It is not JSON, so member_at answers "not
  // JSON: absent" for it, and a missing chat cannot pass a check that expects a member to be
  // "absent".
  std::string out = "absent";
  // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in the
  // coroutine's frame, while captures would stay in the closure object and tie the coroutine to
  // its lifetime.
  EXPECT_TRUE(finish(
      [](Tavik t, std::string want, std::string* found) -> Task<void> {
        auto reading = mcp::chats(t);
        auto list = co_await std::move(reading);
        if (!list) {
          *found = "error: " + list.error().display();
          co_return;
        }
        for (const proto::Chat& c : *list)
          if (c.id == want) *found = json::to_text(c);
        co_return;
      }(tavik, id, &out)));
  return out;
}

// Counts the whole chat list, so it is only useful as a comparison: take it before and after some
// calls, with nothing else creating chats in between.
std::size_t chat_count(std::uint16_t port, const std::filesystem::path& data) {
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv env("TAVIK_CHAT_ID", nullptr);
  auto tavik = Tavik::connecting(port, data, Origin{});
  std::size_t count = 0;
  EXPECT_TRUE(finish(
      [](Tavik t, std::size_t* n) -> Task<void> {
        auto reading = mcp::chats(t);
        auto list = co_await std::move(reading);
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the failure
        // is recorded here and the count stays 0. Two failed readings would compare equal, but the
        // test still fails through this check.
        EXPECT_TRUE(list);
        if (list) *n = list->size();
        co_return;
      }(tavik, &count)));
  return count;
}

// Drops the first and last character without looking at them and undoes no escapes, which is
// enough for ids: "c-top" in quotes, 7 characters, becomes the 5 inside. Given the word absent it
// returns "bsen", which then matches no chat.
std::string unquoted(const std::string& json_text) {
  return json_text.size() >= 2 ? json_text.substr(1, json_text.size() - 2) : json_text;
}

// Tests must call start() first and make_family() after it, because the family is created through
// the running engine's port.
class McpCreateTools : public testing::EngineProcessTest {
 protected:
  // Codex counts as installed once its executable is a file; with the mock
  // agent no run ever starts it.
  McpCreateTools() {
    const std::filesystem::path codex = tmp_.path() / "codex-stand-in";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before any engine starts.
    std::ofstream(codex) << "#!/bin/sh\nexit 1\n";
    // Set in the constructor, hence before a test body calls start(), which hands these variables
    // to the engine process.
    extra_env_["CODEX_EXECUTABLE"] = codex.string();
  }

  // A top-level chat "Top" (auto-accept edits, workspace-write, mock) with a
  // subagent "Kid", made by the person.
  std::string make_family() {
    // createChat has to name a device, so the engine is first asked for its own id. The id is
    // returned for tests that compare it with replies.
    const std::string info = person(port_, tmp_.path(), "LocalDevice", "{}");
    const std::string device = unquoted(member_at(info, {"deviceId"}));
    const std::string config =
        R"({"harness":"mock","sandbox":"workspace-write","access":"auto-accept-edits"})";
    // The order matters: the parent exists before its subagent, and each chat before its renaming.
    // The titles matter too, since the tool calls name their parent as "Top" or "Kid" and not by
    // id. Failures are only recorded here, because a function that returns a value cannot use the
    // ASSERT macros.
    for (const std::string& params : std::vector<std::string>{
             R"({"op":"createChat","chatId":"c-top","deviceId":")" + device + R"(","config":)" + config +
                 R"(,"cwd":")" + (tmp_.path() / "top").string() + R"("})",
             R"({"op":"renameChat","chatId":"c-top","title":"Top"})",
             R"({"op":"createChat","chatId":"c-kid","deviceId":")" + device + R"(","config":)" + config +
                 R"(,"parentChatId":"c-top","childKind":"subagent"})",
             R"({"op":"renameChat","chatId":"c-kid","title":"Kid"})",
         })
      EXPECT_EQ(person(port_, tmp_.path(), "Mutate", params), R"({"ok":true})") << params;
    return device;
  }
};

// ---------------------------------------------------------------------------
// Kinds, parents and limits
// ---------------------------------------------------------------------------

TEST_F(McpCreateTools, MakesChatsOfEveryKindWithinTheCallersLimits) {
  start({"headless"});
  const std::string device = make_family();

  // The checks below find each reply by its position, so a case added in the middle shifts all the
  // indices after it.
  const std::vector<std::string> outside = run_as(
      port_, tmp_.path(), std::nullopt,
      {
          {"create_chat", R"({})"},
          {"create_chat", R"({"kind":"chat","parent":"  ","title":"  Named  "})"},
          {"create_chat", R"({"kind":"side"})"},
          {"create_chat", R"({"kind":"chat","parent":"Top"})"},
          {"create_chat", R"({"kind":"side","parent":"Top"})"},
          {"create_chat", R"({"parent":"Kid"})"},
          {"create_chat", R"({"harness":"nope"})"},
          {"create_chat", R"({"model":"no-such-model"})"},
          {"create_chat", R"({"reasoning":"HIGH"})"},
          {"create_chat", R"({"sandbox":"wide"})"},
          {"create_chat", R"({"kind":"grandchild"})"},
          {"create_chat", R"({"project":"no such project"})"},
          {"create_chat", R"({"harness":"mock"})"},
      });
  ASSERT_EQ(outside.size(), 13u);

  // Without a calling chat: a standalone chat, nothing capped.
  EXPECT_EQ(member_at(outside[0], {"kind"}), R"("chat")") << outside[0];
  // The reply gives a missing project or parent as null, but leaves accessCapped and sent out
  // altogether when they do not apply.
  EXPECT_EQ(member_at(outside[0], {"deviceId"}), "\"" + device + "\"");
  EXPECT_EQ(member_at(outside[0], {"project"}), "null");
  EXPECT_EQ(member_at(outside[0], {"harness"}), R"("codex")");
  EXPECT_EQ(member_at(outside[0], {"parentChatId"}), "null");
  EXPECT_EQ(member_at(outside[0], {"accessCapped"}), "absent");
  EXPECT_EQ(member_at(outside[0], {"sent"}), "absent");
  // Read back from the engine, so the test covers what was stored and not only what the tool
  // reported. The stored record omits a missing parent, where the reply has null.
  const std::string standalone = chat_record(port_, tmp_.path(), unquoted(member_at(outside[0], {"chatId"})));
  EXPECT_EQ(member_at(standalone, {"parentChatId"}), "absent") << standalone;
  // Full access, the default, is left out of the stored configuration.
  EXPECT_EQ(member_at(standalone, {"config", "access"}), "absent") << standalone;
  EXPECT_EQ(member_at(standalone, {"config", "sandbox"}), R"("workspace-write")") << standalone;

  // A blank parent is none; the title is set trimmed and echoed as given.
  EXPECT_EQ(member_at(outside[1], {"kind"}), R"("chat")") << outside[1];
  EXPECT_EQ(member_at(outside[1], {"title"}), R"("  Named  ")");
  EXPECT_EQ(member_at(chat_record(port_, tmp_.path(), unquoted(member_at(outside[1], {"chatId"}))), {"title"}),
            R"("Named")");

  // The caller is outside any chat, so there is no origin chat to fall back on as the parent.
  EXPECT_EQ(outside[2], "error: kind side requires a parent or origin chat");
  EXPECT_EQ(outside[3], "error: kind chat cannot have a parent");
  // A named parent: a side chat under it.
  EXPECT_EQ(member_at(outside[4], {"kind"}), R"("side")") << outside[4];
  EXPECT_EQ(member_at(outside[4], {"parentChatId"}), R"("c-top")");
  EXPECT_EQ(member_at(chat_record(port_, tmp_.path(), unquoted(member_at(outside[4], {"chatId"}))), {"childKind"}),
            R"("side")");
  // This request named a parent but no kind, and the refusal speaks of side chats: for a caller
  // outside any chat, a parent alone asks for a side chat.
  EXPECT_EQ(outside[5], "error: Kid is itself a delegated chat: only top-level chats have side chats.");
  EXPECT_EQ(outside[6], R"(error: unknown harness: "nope")");
  // Only the beginning is compared, because the list of models that follows depends on what the
  // device offers.
  EXPECT_TRUE(outside[7].starts_with(R"(error: model "no-such-model" is not offered by Codex on device )" + device +
                                     "; available: "))
      << outside[7];
  EXPECT_EQ(outside[8], R"(error: unknown reasoning level: "HIGH")");
  EXPECT_EQ(outside[9], R"(error: unknown sandbox: "wide")");
  // An unknown kind already fails when the arguments are read, while an unknown harness, reasoning
  // level or sandbox gets a message of its own that quotes the value.
  EXPECT_TRUE(outside[10].starts_with("error: invalid arguments: ")) << outside[10];
  EXPECT_TRUE(outside[11].starts_with(R"(error: no project matches "no such project")")) << outside[11];
  // The engine never offers its mock agent as a chat's harness.
  EXPECT_EQ(outside[12], "error: harness mock is not available on device " + device +
                             " (see list_harnesses with device)");

  // From the top-level chat: its subagents, never wider than it.
  const std::vector<std::string> top =
      run_as(port_, tmp_.path(), "c-top",
             {
                 {"create_chat", R"({})"},
                 {"create_chat", R"({"access":"full-access","sandbox":"danger-full-access"})"},
                 {"create_chat", R"({"access":"supervised","sandbox":"read-only"})"},
                 {"create_chat", R"({"cwd":"/"})"},
                 {"create_chat", R"({"kind":"chat","title":"Alone"})"},
             });
  ASSERT_EQ(top.size(), 5u);
  // A standalone chat asked for stays one, also for the engine.
  EXPECT_EQ(member_at(top[4], {"kind"}), R"("chat")") << top[4];
  const std::string alone = chat_record(port_, tmp_.path(), unquoted(member_at(top[4], {"chatId"})));
  EXPECT_EQ(member_at(alone, {"parentChatId"}), "absent") << alone;
  EXPECT_EQ(member_at(alone, {"childKind"}), "absent") << alone;
  EXPECT_EQ(member_at(top[0], {"kind"}), R"("subagent")") << top[0];
  EXPECT_EQ(member_at(top[0], {"parentChatId"}), R"("c-top")");
  // Nothing was asked for, so nothing was cut: the child simply has the caller's auto-accept-edits
  // and workspace-write, and no cap is reported.
  EXPECT_EQ(member_at(top[0], {"accessCapped"}), "absent");
  const std::string child = chat_record(port_, tmp_.path(), unquoted(member_at(top[0], {"chatId"})));
  EXPECT_EQ(member_at(child, {"parentChatId"}), R"("c-top")") << child;
  EXPECT_EQ(member_at(child, {"childKind"}), R"("subagent")");
  EXPECT_EQ(member_at(child, {"config", "access"}), R"("auto-accept-edits")");
  EXPECT_EQ(member_at(child, {"config", "sandbox"}), R"("workspace-write")");
  // The request was full-access with danger-full-access, the caller has auto-accept-edits with
  // workspace-write, and the caller's pair wins. The message names both pairs so that the agent
  // learns what it got.
  EXPECT_EQ(member_at(top[1], {"accessCapped"}),
            R"("This chat runs Auto-accept edits in a workspace-write sandbox, so the new chat runs with no )"
            R"(more: Auto-accept edits, workspace-write sandbox (asked Full access, danger-full-access).")")
      << top[1];
  // The lowered access must also be in the engine's record, not just in the message.
  EXPECT_EQ(member_at(chat_record(port_, tmp_.path(), unquoted(member_at(top[1], {"chatId"}))), {"config", "access"}),
            R"("auto-accept-edits")");
  // Supervised and read-only are both narrower than the caller's settings, so the request stands
  // as asked and no cap is reported.
  EXPECT_EQ(member_at(top[2], {"accessCapped"}), "absent") << top[2];
  // The engine's own gate keeps the folder to the caller's.
  EXPECT_TRUE(contains(top[3], "is none of them")) << top[3];

  // A delegated chat makes none, whatever it asks; Cloud is refused; neither
  // leaves a chat behind.
  const std::size_t before = chat_count(port_, tmp_.path());
  const std::vector<std::string> kid = run_as(port_, tmp_.path(), "c-kid",
                                              {
                                                  {"create_chat", R"({})"},
                                                  {"create_chat", R"({"kind":"chat"})"},
                                              });
  const std::string delegated =
      "error: A delegated chat can't create chats of its own. Do the work in this chat, or ask the chat that "
      "started you.";
  ASSERT_EQ(kid.size(), 2u);
  EXPECT_EQ(kid[0], delegated);
  EXPECT_EQ(kid[1], delegated);
  const std::vector<std::string> cloud = run_as(port_, tmp_.path(), "c-top",
                                                {
                                                    {"create_chat", R"({"cloud":true})"},
                                                    {"create_chat", R"({"cloud":true,"harness":"mock"})"},
                                                });
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud[0], "error: Cloud machines aren't available from this engine");
  // The harness is checked before the availability of Cloud: the same request without a harness
  // gets the other message.
  EXPECT_EQ(cloud[1], "error: Cloud runs Codex only");
  EXPECT_EQ(chat_count(port_, tmp_.path()), before);
}

// ---------------------------------------------------------------------------
// First prompt and batches
// ---------------------------------------------------------------------------

TEST_F(McpCreateTools, RunsTheFirstPromptAndBatchesRequestsEachByItself) {
  start({"headless"});
  make_family();

  // The calls depend on their order: the first one makes the chat titled "Worker", to which the
  // fifth sends. The longer limit leaves room for two waits of up to 60 seconds each, besides the
  // other calls.
  const std::vector<std::string> got = run_as(
      port_, tmp_.path(), "c-top",
      {
          {"create_chat", R"({"title":"Worker","prompt":"say hello","wait":true,)"
                          R"("timeout_secs":60})"},
          {"create_chat", R"({"prompt":"   ","wait":true})"},
          {"create_chats", R"({"requests":[{"title":"One"},{"harness":"nope"},5,)"
                           R"({"kind":"chat","parent":"Top"}]})"},
          {"create_chats", R"({"requests":[]})"},
          {"send_messages", R"({"requests":[{"chat":"Worker","text":"again","wait":true,"timeout_secs":60},)"
                            R"({"text":"no chat"},{"chat":"Worker","text":"   "}]})"},
          {"send_messages", R"({"requests":[)" + [] {
             // Builds 33 entries, one more than the 32 a batch may hold. The comma goes before
             // each entry except the first, so the text stays valid JSON and the refusal is about
             // the count.
             std::string many;
             for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"chat":"Top","text":"x"})";
             return many;
           }() + "]}"},
          {"create_chats", R"({"requests":"not a list"})"},
      },
      240s);
  ASSERT_EQ(got.size(), 7u);

  // The first prompt ran as a new turn and was waited for.
  EXPECT_EQ(member_at(got[0], {"title"}), R"("Worker")") << got[0];
  EXPECT_EQ(member_at(got[0], {"sent", "delivery"}), R"("run")") << got[0];
  // False means that the turn ended within the 60 seconds the request allowed.
  EXPECT_EQ(member_at(got[0], {"turn", "timedOut"}), "false") << got[0];
  EXPECT_NE(member_at(got[0], {"turn", "replies"}), "[]") << got[0];
  // A blank prompt sends nothing and waits for nothing.
  EXPECT_EQ(member_at(got[1], {"sent"}), "absent") << got[1];
  EXPECT_EQ(member_at(got[1], {"turn"}), "absent") << got[1];

  // Entries in request order, each failing by itself with its whole failure.
  auto batch = json::parse(got[2]);
  // Three of the four requests fail, yet the call as a whole succeeds and its reply parses. Had
  // the whole call failed, the text would begin with "error: " and the test would stop here.
  ASSERT_TRUE(batch) << got[2];
  // A reference into the tree held by `batch`, valid only as long as that is.
  const auto& results = (*batch)->find("results")->items();
  ASSERT_EQ(results.size(), 4u) << got[2];
  // Each entry carries the position of its request, so an agent can match a failure to what it
  // asked for.
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].find("index")->as_unsigned(), i) << got[2];
  EXPECT_FALSE(results[0].find("isError")->as_bool()) << got[2];
  EXPECT_EQ(json::to_text(*results[0].find("result")->find("title")), R"("One")");
  EXPECT_TRUE(results[1].find("isError")->as_bool());
  // The inner quotes are escaped because this is the error as JSON text. There is no "error: " in
  // front, since run_calls adds that only when a whole call fails.
  EXPECT_EQ(json::to_text(*results[1].find("error")), R"("unknown harness: \"nope\"")");
  EXPECT_TRUE(results[2].find("isError")->as_bool());
  // This request was the bare number 5. Its failure must not carry the "invalid arguments" wording
  // that the last case of this list expects for a call whose arguments cannot be read at all.
  EXPECT_FALSE(contains(json::to_text(*results[2].find("error")), "invalid arguments")) << got[2];
  EXPECT_EQ(json::to_text(*results[3].find("error")), R"("kind chat cannot have a parent")");

  // A count outside the range refuses the whole call, so there is no results list with entries to
  // look at.
  EXPECT_EQ(got[3], "error: requests must contain between 1 and 32 items");

  auto sends = json::parse(got[4]);
  ASSERT_TRUE(sends) << got[4];
  const auto& sent = (*sends)->find("results")->items();
  ASSERT_EQ(sent.size(), 3u) << got[4];
  EXPECT_FALSE(sent[0].find("isError")->as_bool()) << got[4];
  EXPECT_EQ(json::to_text(*sent[0].find("result")->find("turn")->find("timedOut")), "false") << got[4];
  // An entry that lacks a required field fails alone, and the message sent before it still went
  // through.
  EXPECT_EQ(json::to_text(*sent[1].find("error")), R"("missing field `chat`")") << got[4];
  // Blank text is an error for a message, whereas a blank first prompt in create_chat is just left
  // out.
  EXPECT_EQ(json::to_text(*sent[2].find("error")), R"("text is empty")") << got[4];

  EXPECT_EQ(got[5], "error: requests must contain between 1 and 32 items");
  // Without a list there are no entries to fail one by one, so the call fails as a whole.
  EXPECT_TRUE(got[6].starts_with("error: invalid arguments: ")) << got[6];
}

// ---------------------------------------------------------------------------
// Through an official SDK client and the standard-stream server
// ---------------------------------------------------------------------------

// What the SDK client saw of one call of `tool` through `tavik-engine mcp`.
std::string sdk_call(std::uint16_t port, const std::filesystem::path& data, const std::string& sdk,
                     const std::string& tool, const std::string& arguments) {
  // Cleared so that a chat id or token file set where the tests run does not turn the call into
  // one made by that chat's agent.
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  const auto script = tavik::testing::source_dir() / "tests/mcp/sdk_stdio_client.mjs";
  // Node is looked up on the PATH through env. The data folder and the port lead the tool server
  // to the engine that this test started.
  auto r = tavik::testing::run_process({"/usr/bin/env", "node", script.string(), "--sdk", sdk, "--engine",
                                        tavik::testing::engine_binary(), "--call", tool, "--call-args", arguments},
                                       {{"TAVIK_DATA_DIR", data.string()}, {"TAVIK_IPC_PORT", std::to_string(port)}});
  // A tool's refusal is still a successful run of the client and shows only in the reply's
  // isError. Another exit code means the client itself failed, and its error output is printed.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return member_at(r.out, {"called"});
}

TEST_F(McpCreateTools, AnSdkClientCreatesChatsAndReadsRefusals) {
  // Checked before start(), so a skipped test launches no engine.
  if (!std::getenv("TAVIK_PEERS_MODULES")) GTEST_SKIP() << "TAVIK_PEERS_MODULES is not set";
  start({"headless"});
  make_family();
  // Both client versions use the same engine and family, so the second round meets the chats of
  // the first. The checks therefore look at each reply by itself and never count chats.
  for (const std::string sdk : {"v1", "v2"}) {
    const std::string made = sdk_call(port_, tmp_.path(), sdk, "create_chat", R"({"kind":"side","parent":"Top"})");
    EXPECT_EQ(member_at(made, {"isError"}), "false") << made;
    EXPECT_EQ(member_at(made, {"structuredContent", "kind"}), R"("side")") << made;
    EXPECT_EQ(member_at(made, {"structuredContent", "parentChatId"}), R"("c-top")") << made;

    const std::string unread = sdk_call(port_, tmp_.path(), sdk, "create_chat", R"({"kind":"grandchild"})");
    EXPECT_EQ(member_at(unread, {"isError"}), "true") << unread;
    EXPECT_TRUE(contains(unread, "invalid arguments: ")) << unread;

    const std::string batch =
        sdk_call(port_, tmp_.path(), sdk, "create_chats", R"({"requests":[{"title":"Via SDK"},{"harness":"x"}]})");
    // One entry of this batch fails, but isError of the whole call stays false; the failure is
    // reported within the results.
    EXPECT_EQ(member_at(batch, {"isError"}), "false") << batch;
    const std::string results = member_at(batch, {"structuredContent", "results"});
    // Compared as compact text, so the order of the members counts as well. The failed entry is
    // complete here.
    EXPECT_TRUE(contains(results, R"({"index":1,"isError":true,"error":"unknown harness: \"x\""})")) << batch;
    // The new chat's id is different each time, so the expected text stops where the id begins.
    EXPECT_TRUE(contains(results, R"({"index":0,"isError":false,"result":{"chatId":")")) << batch;
  }
}

}  // namespace
}  // namespace tavik::engine
