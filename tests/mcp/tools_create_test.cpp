// Chat creation against an engine peer whose replies are written in
// advance: the exact createChat request each choice makes, and the harness
// lists, catalogues and failures a real engine with the mock agent never
// gives (a disabled default harness, a harness without the asked access or
// plan mode, a signed-out harness, a device that makes scratch folders, a
// rename that fails after the chat exists).

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "async/run_on.hpp"
#include "async/watch.hpp"
#include "json/json.hpp"
#include "mcp/tools.hpp"
#include "mcp/tools_batch.hpp"
#include "mcp/tools_create.hpp"
#include "mcp_support.hpp"
#include "scripted_engine.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

constexpr std::string_view kTop =
    R"({"id":"c-top","deviceId":"d1","title":"Top","archived":false,"createdAt":"2026-01-01T00:00:00Z",)"
    R"("config":{"harness":"mock","sandbox":"read-only","access":"auto-accept-edits"}})";

struct Peer {
  std::optional<std::string> origin;  // the calling chat
  std::string harnesses = R"([{"id":"codex","name":"Codex"},{"id":"mock","name":"Mock","accessModes":)"
                          R"(["supervised","auto-accept-edits"]}])";
  std::string accounts;  // empty: the accounts cannot be read
  std::string capabilities = "[]";
  bool queues = true;  // false: the engine knows no QueueCommand
};

struct Made {
  std::string outcome;  // the reply as compact JSON, or "error: " and the failure
  std::vector<std::string> mutations;
};

rpc::Task<std::string> create_text(Tools* tools, std::string arguments) {
  auto calling = tools->call("create_chat", *json::parse(arguments));
  auto got = co_await std::move(calling);
  co_return got ? json::to_text(*got) : "error: " + got.error();
}

Made make(Runtime& rt, const Peer& s, std::string arguments) {
  auto engine = std::make_shared<ScriptedEngine>();
  engine->stream("WatchChats", {"[" + std::string(kTop) + "]"});
  engine->stream("WatchSpaces", {"[]"});
  engine->stream("WatchDevices",
                 {R"([{"id":"d1","name":"box","platform":"linux","capabilities":)" + s.capabilities + "}]"});
  engine->answer("LocalDevice", R"({"deviceId":"d1"})");
  engine->answer("ListHarnesses", s.harnesses);
  if (!s.accounts.empty()) engine->answer("ListAgentAccounts", s.accounts);
  engine->answer("ListModels", R"([{"id":"m1","label":"M1"},{"id":"m2","label":"M2"}])");
  if (s.queues) engine->answer("QueueCommand", R"({"commandId":"cmd-1"})");
  engine->answer("Mutate", R"({"ok":true})");
  Origin origin;
  origin.chat_id = s.origin;
  Tools tools = Tools::create(Tavik::with_client(rpc::memory_client(rt.executor(), engine), origin));
  Made out;
  out.outcome = rt.run(create_text(&tools, std::move(arguments)));
  for (const auto& [method, params] : engine->calls())
    if (method == "Mutate") out.mutations.push_back(params);
  return out;
}

// The new chat's id as the reply names it.
std::string id_in(const std::string& reply) {
  auto value = json::parse(reply);
  if (!value || !(*value)->is_object() || !(*value)->find("chatId")) return "<none>";
  return std::string((*value)->find("chatId")->as_string());
}

TEST(CreateChat, SendsOneCreateRequestWithTheSettledChoices) {
  Runtime rt;
  // A top-level caller in auto-accept-edits and read-only: asked for more,
  // the new chat gets no more, and the notice says so.
  Peer top;
  top.origin = "c-top";
  Made capped = make(rt, top,
                     R"({"harness":"mock","model":"m2","reasoning":" high ","access":"auto","branch":" feat ",)"
                     R"("cwd":" /work/here ","title":" Named "})");
  const std::string id = id_in(capped.outcome);
  ASSERT_EQ(id.size(), 36u) << capped.outcome;
  EXPECT_EQ(capped.outcome,
            R"({"chatId":")" + id +
                R"(","kind":"subagent","deviceId":"d1","project":null,"harness":"mock","model":"m2",)"
                R"("reasoning":"high","title":" Named ","parentChatId":"c-top","accessCapped":"This chat runs )"
                R"(Auto-accept edits in a read-only sandbox, so the new chat runs with no more: Auto-accept )"
                R"(edits, read-only sandbox (asked Auto, workspace-write)."})");
  ASSERT_EQ(capped.mutations.size(), 2u);
  EXPECT_EQ(capped.mutations[0],
            R"({"op":"createChat","chatId":")" + id +
                R"(","deviceId":"d1","config":{"harness":"mock","model":"m2","reasoning":"high",)"
                R"("modelOptions":{},"sandbox":"read-only","access":"auto-accept-edits"},)"
                R"("branch":"feat","cwd":"/work/here","parentChatId":"c-top","childKind":"subagent"})");
  EXPECT_EQ(capped.mutations[1], R"({"op":"renameChat","chatId":")" + id + R"(","title":"Named"})");

  // No calling chat, a device that makes scratch folders: a standalone chat
  // in its scratch folder, on the default harness, signed out.
  Peer outside;
  outside.capabilities = R"(["projectless-scratch-v1"])";
  outside.accounts = R"({"accounts":[],"warnings":[]})";
  Made scratch = make(rt, outside, "{}");
  const std::string sid = id_in(scratch.outcome);
  ASSERT_EQ(sid.size(), 36u) << scratch.outcome;
  EXPECT_EQ(scratch.outcome,
            R"({"chatId":")" + sid +
                R"(","kind":"chat","deviceId":"d1","project":null,"harness":"codex","model":null,)"
                R"("reasoning":null,"title":null,"parentChatId":null,"warning":"Codex does not look signed in )"
                R"(on this device, so its first turn may fail. Pick a connected harness (list_harnesses) if it does."})");
  ASSERT_EQ(scratch.mutations.size(), 1u);
  EXPECT_TRUE(scratch.mutations[0].find(R"(,"cwd":"~/.vessik/scratch/)") != std::string::npos) << scratch.mutations[0];
  // Full access is the configuration's default, which its written form leaves out.
  EXPECT_TRUE(scratch.mutations[0].find(R"("sandbox":"workspace-write"})") != std::string::npos)
      << scratch.mutations[0];
  EXPECT_TRUE(scratch.mutations[0].find("parentChatId") == std::string::npos) << scratch.mutations[0];
  // Without the capability the chat gets no folder from the tool.
  Made bare = make(rt, Peer{}, "{}");
  ASSERT_EQ(bare.mutations.size(), 1u) << bare.outcome;
  EXPECT_TRUE(bare.mutations[0].find("cwd") == std::string::npos) << bare.mutations[0];
}

TEST(CreateChat, RefusesBeforeCreatingAndNamesTheChatWhenALaterStepFails) {
  Runtime rt;
  struct Case {
    Peer setup;
    std::string arguments;
    std::string want;
  };
  Peer disabled;
  disabled.harnesses = R"([{"id":"codex","name":"Codex","enabled":false},{"id":"mock","name":"Mock"}])";
  Peer missing_mock;
  missing_mock.harnesses = R"([{"id":"codex","name":"Codex"},{"id":"mock","name":"Mock","installed":false}])";
  const std::vector<Case> cases = {
      {disabled, "{}", "error: device d1: no harness is available on this device (see list_harnesses)"},
      {missing_mock, R"({"harness":" mock "})",
       "error: harness  mock  is not available on device d1 (see list_harnesses with device)"},
      {Peer{}, R"({"harness":"mock","model":" m1"})",
       R"(error: model " m1" is not offered by Mock on device d1; available: m1, m2)"},
      {Peer{}, R"({"harness":"mock","access":"auto"})",
       "error: Mock on device d1 cannot run Auto (accessModes: Supervised, Auto-accept edits)"},
      {Peer{}, R"({"harness":"mock","plan":true})", "error: Mock on device d1 has no plan mode"},
      {Peer{}, R"({"harness":"mock","access":"Auto"})", R"(error: unknown access: "Auto")"},
      {Peer{}, R"({"cloud":true,"model":"anything"})", "error: Cloud machines aren't available from this engine"},
      {Peer{}, R"({"parent":"nobody here"})", ""},  // the resolution's own failure
  };
  for (const Case& c : cases) {
    Made got = make(rt, c.setup, c.arguments);
    if (!c.want.empty()) { EXPECT_EQ(got.outcome, c.want) << c.arguments; }
    EXPECT_TRUE(got.outcome.starts_with("error: ")) << c.arguments;
    EXPECT_TRUE(got.mutations.empty()) << c.arguments;
  }
  // Full access is never compared with the harness's modes.
  Made full = make(rt, Peer{}, R"({"harness":"mock","access":"full-access"})");
  EXPECT_EQ(id_in(full.outcome).size(), 36u) << full.outcome;

  // A first prompt that cannot be delivered after the chat exists: the
  // failure names the chat.
  Peer no_queue;
  no_queue.queues = false;
  Made undelivered = make(rt, no_queue, R"({"harness":"mock","title":"x","prompt":"go"})");
  ASSERT_EQ(undelivered.mutations.size(), 2u) << undelivered.outcome;
  const std::string created = undelivered.mutations[0].substr(undelivered.mutations[0].find(R"("chatId":")") + 10, 36);
  EXPECT_TRUE(undelivered.outcome.starts_with("error: the new chat " + created +
                                              " exists, but setting it up failed: QueueCommand: "))
      << undelivered.outcome;
}

TEST(CreateChat, AFailureAfterCreationNamesTheNewChat) {
  const TavikError failure = created_but("0f0e0d0c-aaaa-4bbb-8ccc-123456789abc",
                                         TavikError::of("Mutate: no such chat"));
  EXPECT_EQ(failure.display(),
            "the new chat 0f0e0d0c-aaaa-4bbb-8ccc-123456789abc exists, but setting it up failed: Mutate: no such "
            "chat");
}

// The batch frame: every request starts at once and the entries come back in
// request order, whatever order they end in.
rpc::Task<TavikResult<json::Value>> after_pause(json::Value request) {
  const std::uint64_t ms = request->is_number() ? request->as_unsigned() : 0;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (ms == 0) co_return std::unexpected(TavikError::wrapping("outer", "inner"));
  co_return request;
}

TEST(Batch, RunsEveryRequestAtOnceAndAnswersInRequestOrder) {
  Runtime rt;
  std::vector<json::Value> requests;
  for (const char* r : {"300", "0", "20"}) requests.push_back(*json::parse(r));
  auto got = rt.run([](std::vector<json::Value> rs) -> rpc::Task<std::string> {
    auto running = run_batch(std::move(rs), &after_pause);
    auto out = co_await std::move(running);
    co_return out ? json::to_text(*out) : "error: " + out.error().display();
  }(std::move(requests)));
  EXPECT_EQ(got,
            R"({"results":[{"index":0,"isError":false,"result":300},{"index":1,"isError":true,"error":"outer: inner"},)"
            R"({"index":2,"isError":false,"result":20}]})");

  for (std::size_t n : {std::size_t{0}, std::size_t{33}}) {
    std::vector<json::Value> many(n, *json::parse("1"));
    auto refused = rt.run([](std::vector<json::Value> rs) -> rpc::Task<std::string> {
      auto running = run_batch(std::move(rs), &after_pause);
      auto out = co_await std::move(running);
      co_return out ? json::to_text(*out) : out.error().display();
    }(std::move(many)));
    EXPECT_EQ(refused, "requests must contain between 1 and 32 items") << n;
  }
  std::vector<json::Value> full(32, *json::parse("1"));
  auto all = rt.run([](std::vector<json::Value> rs) -> rpc::Task<std::size_t> {
    auto running = run_batch(std::move(rs), &after_pause);
    auto out = co_await std::move(running);
    co_return out ? (*out)->find("results")->items().size() : 0;
  }(std::move(full)));
  EXPECT_EQ(all, 32u);
}

std::atomic<int> started_requests{0};
std::atomic<int> finished_requests{0};
// Held shut until the batch has been cancelled, so that no request can end
// before the cancellation, however slowly the machine runs.
async::ChangeNotifier* gate = nullptr;

rpc::Task<TavikResult<json::Value>> held_at_gate(json::Value request) {
  const auto seen = gate->version();
  ++started_requests;
  co_await gate->wait_past(seen);
  ++finished_requests;
  co_return request;
}

// A cancelled batch returns only once every request has ended.
TEST(Batch, ACancelledBatchOutlivesNoneOfItsRequests) {
  // One thread: a cancellation signal is emitted where the batch runs, never
  // while the batch is between two waits on another thread.
  Runtime rt(1);
  async::ChangeNotifier opened;
  gate = &opened;
  started_requests = 0;
  finished_requests = 0;
  std::vector<json::Value> requests;
  for (const char* r : {"1", "2", "3"}) requests.push_back(*json::parse(r));
  const bool ended = rt.run([](std::vector<json::Value> rs) -> rpc::Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto cancel = std::make_shared<boost::asio::cancellation_signal>();
    // Once every request runs: cancel the batch, then let the requests end.
    boost::asio::co_spawn(
        ex,
        [cancel]() -> rpc::Task<void> {
          boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
          while (started_requests.load() < 3) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(boost::asio::use_awaitable);
          }
          cancel->emit(boost::asio::cancellation_type::all);
          EXPECT_EQ(finished_requests.load(), 0);
          gate->notify();
        },
        boost::asio::detached);
    auto out = co_await boost::asio::co_spawn(ex, run_batch(std::move(rs), &held_at_gate),
                                              boost::asio::bind_cancellation_slot(cancel->slot(), boost::asio::use_awaitable));
    co_return out.has_value();
  }(std::move(requests)));
  EXPECT_FALSE(ended);
  EXPECT_EQ(finished_requests.load(), 3);
  gate = nullptr;
}

}  // namespace
}  // namespace tavik::mcp
