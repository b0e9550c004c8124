/*
 * Feeds scripted WatchDocMessages frames to the transcript reader and compares the resulting view,
 * or the failure, as one line of text. read_window gives a single view once a reset has arrived,
 * while a TranscriptFollow stays open and is advanced by repeated read_transcript calls. window_of
 * sits above these and chooses between the chat's host device and the local replica. The small
 * coroutines turn views and failures into the same string type, so one table column can hold
 * either.
 */
#include "mcp/transcript_follow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "mcp_support.hpp"
#include "support/log_capture.hpp"
#include "scripted_engine.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

// An entry with no parts, or with one open (or answered) question.
std::string entry(std::string id, std::string input = {}, bool resolved = false) {
  // The `input` text gives two ids: "q1" becomes part id "p-q1" and request id "q1". Without it
  // `resolved` has no effect.
  std::string parts = "[]";
  if (!input.empty())
    parts = R"([{"kind":"input","id":"p-)" + input + R"(","requestId":")" + input + R"(","questions":[],"resolved":)" +
            (resolved ? "true" : "false") + "}]";
  return R"({"id":")" + id + R"(","role":"user","parts":)" + parts + R"(,"createdAt":1,"deviceId":"d1"})";
}

// A view as "ids|pending|total|start", or the failure.
std::string describe(const TranscriptView& v) {
  // Each id is followed by a comma, the last one too. Entries a and b with q2 pending give
  // "a,b,|q2|2|0"; an empty selection starts straight with the bar.
  std::string ids;
  for (const auto& e : v.entries) ids += e.id + ",";
  return ids + "|" + (v.pending_input ? v.pending_input->request_id : "-") + "|" + std::to_string(v.total) + "|" +
         std::to_string(v.start);
}

rpc::Task<std::string> window_text(Tavik tavik, std::optional<TranscriptWindow> window) {
  // Without a window from the caller it still asks for one, the newest 100, and names no device.
  // The request text checked in the test below shows both.
  auto reading = read_window(tavik, "c1", window ? *window : TranscriptWindow{100, 0, std::nullopt}, std::nullopt);
  auto view = co_await std::move(reading);
  co_return view ? describe(*view) : view.error().display();
}

// Opens without a window, then reads `steps` times: the view after each.
rpc::Task<std::string> follow_text(Tavik tavik, std::optional<TranscriptWindow> window, int steps) {
  auto opening = open_doc_messages(tavik, "c1", window, std::string("d9"));
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error().display();
  TranscriptFollow follow = std::move(*opened);
  std::string out;
  for (int i = 0; i < steps; ++i) {
    auto reading = read_transcript(follow);
    auto read = co_await std::move(reading);
    // A failure is added to the views read so far and ends the loop, so the text shows at which
    // read it happened.
    if (!read) co_return out + read.error().display();
    out += describe(follow.view()) + (follow.ready ? " ready; " : "; ");
  }
  co_return out;
}

// In the second row the upsert gives one entry, but reading goes on until the reset replaces it
// with b; the empty reset after that no longer changes the result. The append row has 0 entries
// against a count of 3 and fails as a desync. The last row's count is right, yet the stream ends
// without a reset, and that is a failure too.
TEST(TranscriptFollow, ReadsUntilAResetHasBeenApplied) {
  struct Case {
    std::vector<std::string> items;
    std::string want;
  };
  const std::string a = entry("a"), b = entry("b", "q1");
  const Case cases[] = {
      // The engine's window information is taken as it comes.
      {{R"({"reset":[)" + a + R"(],"window":{"total":9,"start":8,"pendingInput":{"requestId":"q7","questions":[]}}})"},
       "a,|q7|9|8"},
      // Deltas before the reset are applied but do not end the read.
      {{R"({"upsert":[{"after":null,"entry":)" + a + R"(}],"count":1})", R"({"reset":[)" + b + "]}",
        R"({"reset":[]})"},
       "b,|q1|1|0"},
      {{R"({"reset":[],"window":null})"}, "WatchDocMessages: bad window: invalid type: null, expected struct TranscriptWindowInfo"},
      {{R"({"reset":[],"window":{"total":1}})"}, "WatchDocMessages: bad window: missing field `start`"},
      {{"[1]"}, "WatchDocMessages: bad frame: data did not match any variant of untagged enum TranscriptFrame"},
      {{R"({"append":[],"count":3})"}, "transcript delta desync: count mismatch: have 0, expected 3"},
      {{R"({"upsert":[],"count":0})"}, "WatchDocMessages: stream ended before the transcript arrived"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->stream("WatchDocMessages", c.items);
    EXPECT_EQ(rt.run(window_text(tavik_over(rt.executor(), engine), std::nullopt)), c.want) << c.items[0];
    // The unset third window field is left out of the request, not sent as null.
    EXPECT_EQ(engine->calls().at(0).second, R"({"chatId":"c1","window":{"limit":100,"offset":0}})");
  }
}

// Once ready, a delta alone completes a read. The reset gives a, the upsert puts b after it with
// q2 pending, and the removal leaves b and a total of 1. The fourth read finds no item left and
// fails.
TEST(TranscriptFollow, AReadyFollowTakesOneItemPerRead) {
  Runtime rt;
  auto engine = std::make_shared<ScriptedEngine>();
  engine->stream("WatchDocMessages", {R"({"reset":[)" + entry("a") + "]}",
                                      R"({"upsert":[{"after":"a","entry":)" + entry("b", "q2") + R"(}],"count":2})",
                                      R"({"remove":["a"],"count":1})"});
  EXPECT_EQ(rt.run(follow_text(tavik_over(rt.executor(), engine), std::nullopt, 4)),
            "a,|-|1|0 ready; a,b,|q2|2|0 ready; b,|q2|1|0 ready; "
            "WatchDocMessages: stream ended before the transcript arrived");
  // The device is named; no window was asked for.
  EXPECT_EQ(engine->calls().at(0).second, R"({"chatId":"c1","targetDeviceId":"d9"})");
}

// With 3 entries, limit 2 and offset 0 select from index 1 to the end: b and c. Limit 1 and offset
// 1 skip c and give b. An offset of 5 passes the oldest entry, so nothing is left and start is 0;
// an unknown id also selects nothing, but with start 3. q1 is pending in each row because the
// whole transcript is searched, while q3 is already answered.
TEST(TranscriptFollow, WithoutWindowInformationTheViewSelectsItself) {
  struct Case {
    // Holds the limit, the offset counted back from the newest entry, and the id after which
    // entries are wanted.
    TranscriptWindow window;
    std::string want;
  };
  // Entries a (open question q1, outside most windows), b, c (answered).
  const Case cases[] = {
      {{2, 0, std::nullopt}, "b,c,|q1|3|1"},
      {{1, 1, std::nullopt}, "b,|q1|3|1"},
      {{10, 0, std::string("a")}, "b,c,|q1|3|1"},
      {{10, 0, std::string("zz")}, "|q1|3|3"},
      {{10, 5, std::nullopt}, "|q1|3|0"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->stream("WatchDocMessages",
                   {R"({"reset":[)" + entry("a", "q1") + "," + entry("b") + "," + entry("c", "q3", true) + "]}"});
    EXPECT_EQ(rt.run(follow_text(tavik_over(rt.executor(), engine), c.window, 1)), c.want + " ready; ") << c.want;
  }
}

// An engine on device "here" whose replica of every chat holds one entry,
// and whose way to another device is slow (nothing comes for a minute) or
// broken. With `replica_fails` the local read fails too.
class Hosts : public rpc::RpcService {
 public:
  Hosts(bool host_slow, bool replica_fails) : host_slow_(host_slow), replica_fails_(replica_fails) {}

  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override {
    // This answer is what makes "here" the local device. It returns before the request is
    // recorded, so `seen_` counts transcript requests only.
    if (method == "LocalDevice") co_return rpc::RpcReply::single(*json::parse(R"({"deviceId":"here"})"));
    if (method != "WatchDocMessages") co_return std::unexpected(rpc::RpcError::unknown_method(method));
    {
      // Held just for the append; seen() takes the same lock and returns a copy, so the test can
      // look while a slow request is still open.
      std::lock_guard lock(mutex_);
      seen_.push_back(json::to_text(*params));
    }
    // A named target stands for the way to the host; a request without one goes to the replica.
    if (params->find("targetDeviceId")) {
      if (!host_slow_) co_return std::unexpected(rpc::RpcError::failed("device elsewhere is offline"));
      co_return rpc::RpcReply::stream(std::make_unique<Silent>());
    }
    if (replica_fails_) co_return std::unexpected(rpc::RpcError::failed("no such chat"));
    co_return rpc::RpcReply::stream(std::make_unique<OneReset>());
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Opens without trouble but gives nothing for 60 seconds and then ends, so only a reader that
  // stops waiting by itself gets past it.
  struct Silent : rpc::ItemStream {
    rpc::Task<std::optional<json::Value>> next() override {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, std::chrono::seconds(60));
      auto waiting = timer.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
      co_return std::nullopt;
    }
  };
  // Gives one reset and then ends, which is enough for a single window.
  struct OneReset : rpc::ItemStream {
    rpc::Task<std::optional<json::Value>> next() override {
      if (sent) co_return std::nullopt;
      sent = true;
      co_return *json::parse(R"({"reset":[)" + entry("local") + "]}");
    }
    bool sent = false;
  };

  bool host_slow_, replica_fails_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

rpc::Task<std::string> window_of_text(Tavik tavik, std::string device) {
  proto::Chat chat;
  chat.id = "c1";
  chat.device_id = std::move(device);
  auto reading = window_of(tavik, chat, TranscriptWindow{5, 0, std::nullopt});
  auto view = co_await std::move(reading);
  co_return view ? describe(*view) : view.error().display();
}

// The host is asked first and the replica second, so two requests mean that the fallback was
// taken. If the replica fails as well, its failure is the result, not the host's.
TEST(TranscriptFollow, AnotherDevicesChatIsReadFromTheLocalReplicaWhenItsHostFailsOrIsSlow) {
  struct Case {
    std::string device;
    bool host_slow, replica_fails;
    std::string want, log;
    std::size_t asked;
  };
  const Case cases[] = {
      // Hosted here: read here, without naming a device.
      {"here", false, false, "local,|-|1|0", "", 1},
      {"elsewhere", false, false, "local,|-|1|0", "host transcript unavailable; reading the local replica", 2},
      {"elsewhere", true, false, "local,|-|1|0", "host transcript slow; reading the local replica", 2},
      // A refused stream ends without its reason.
      {"elsewhere", false, true, "WatchDocMessages: stream ended before the transcript arrived",
       "host transcript unavailable; reading the local replica", 2},
  };
  for (const auto& c : cases) {
    // Declared before the Runtime and so destroyed after it: the capture is in place for as long
    // as the runtime can log.
    tavik::testing::LogCapture logs;
    Runtime rt;
    auto engine = std::make_shared<Hosts>(c.host_slow, c.replica_fails);
    auto tavik = Tavik::with_client(rpc::memory_client(rt.executor(), engine), Origin{});
    // The 20 seconds are shorter than the silent stream's 60, so the slow row passes only if the
    // reader turns to the replica well before the host stream ends.
    EXPECT_EQ(rt.run(window_of_text(tavik, c.device), std::chrono::seconds(20)), c.want) << c.device;
    auto seen = engine->seen();
    ASSERT_EQ(seen.size(), c.asked);
    if (c.asked == 2) { EXPECT_TRUE(seen[0].find(R"("targetDeviceId":"elsewhere")") != std::string::npos) << seen[0]; }
    // Whichever way a row goes, its last request must be a local one that names no device.
    EXPECT_TRUE(seen.back().find("targetDeviceId") == std::string::npos) << seen.back();
    if (c.log.empty()) continue;
    auto events = logs.with_message(c.log);
    // Exactly one event: the fallback must be logged, and not repeated for the same read.
    ASSERT_EQ(events.size(), 1u) << c.log;
    EXPECT_EQ(events[0].target, "tavik_mcp::tavik");
    EXPECT_EQ(events[0].field("chat"), "c1");
  }
}

// Checks the failure text directly, without waiting for the 60 seconds to pass.
TEST(TranscriptFollow, NoTranscriptNamesItsLimit) {
  EXPECT_EQ(no_transcript().display(), "WatchDocMessages: no transcript within 60s");
}

}  // namespace
}  // namespace tavik::mcp
