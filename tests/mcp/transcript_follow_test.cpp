#include "mcp/transcript_follow.hpp"

#include <gtest/gtest.h>

#include "mcp_support.hpp"
#include "scripted_engine.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

// An entry with no parts, or with one open (or answered) question.
std::string entry(std::string id, std::string input = {}, bool resolved = false) {
  std::string parts = "[]";
  if (!input.empty())
    parts = R"([{"kind":"input","id":"p-)" + input + R"(","requestId":")" + input + R"(","questions":[],"resolved":)" +
            (resolved ? "true" : "false") + "}]";
  return R"({"id":")" + id + R"(","role":"user","parts":)" + parts + R"(,"createdAt":1,"deviceId":"d1"})";
}

// A view as "ids|pending|total|start", or the failure.
std::string describe(const TranscriptView& v) {
  std::string ids;
  for (const auto& e : v.entries) ids += e.id + ",";
  return ids + "|" + (v.pending_input ? v.pending_input->request_id : "-") + "|" + std::to_string(v.total) + "|" +
         std::to_string(v.start);
}

rpc::Task<std::string> window_text(Tavik tavik, std::optional<TranscriptWindow> window) {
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
    if (!read) co_return out + read.error().display();
    out += describe(follow.view()) + (follow.ready ? " ready; " : "; ");
  }
  co_return out;
}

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
    EXPECT_EQ(engine->calls().at(0).second, R"({"chatId":"c1","window":{"limit":100,"offset":0}})");
  }
}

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

TEST(TranscriptFollow, WithoutWindowInformationTheViewSelectsItself) {
  struct Case {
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

TEST(TranscriptFollow, NoTranscriptNamesItsLimit) {
  EXPECT_EQ(no_transcript().display(), "WatchDocMessages: no transcript within 60s");
}

}  // namespace
}  // namespace tavik::mcp
