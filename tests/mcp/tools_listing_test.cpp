// The listing and reading tools against an engine peer served in memory,
// for what a real engine does not answer: a method it lacks, a refusal, an
// unreadable list, and the params each tool sends.

#include "mcp/tools_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/chat_summary.hpp"
#include "mcp/joined_reads.hpp"
#include "mcp/tools_reading.hpp"
#include "mcp_support.hpp"
#include "scripted_engine.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

// Runs the joined list reads, whoami, device_stats and get_chat through a client connected in
// memory to a ScriptedEngine, and compares the text of each result. A test first scripts the
// streams and answers the engine will give, then runs one of the small coroutines below, which
// awaits the tool and turns its result into text. Leaving a method or stream unscripted is itself
// part of a setup: the method then counts as unknown, and the stream ends before its first
// snapshot. Where the outgoing request matters, the test reads it back from the engine's recorded
// calls.
constexpr std::string_view kChat =
    R"({"id":"c1","deviceId":"d1","title":"One","archived":false,"createdAt":"2026-01-01T00:00:00Z"})";
constexpr std::string_view kListedDevices =
    R"([{"id":"d1","name":"Here","platform":"linux"},{"id":"d2","name":"There","platform":"macos"}])";

// Both outcomes become one string, so a test can compare success and failure the same way. A JSON
// object starts with a brace and so cannot be mistaken for the "error: " form.
std::string listing_text(const TavikResult<json::Value>& r) {
  return r ? json::to_text(*r) : "error: " + r.error().display();
}

// Taking the Tavik by value keeps it in the coroutine frame until the read has finished, across
// every suspension.
rpc::Task<std::string> spaces_and_sessions_text(Tavik tavik) {
  auto reading = spaces_and_sessions(tavik);
  auto got = co_await std::move(reading);
  if (!got) co_return "error: " + got.error().display();
  co_return std::to_string(got->spaces.size()) + " spaces, " + std::to_string(got->sessions.size()) + " sessions";
}

// Counts stand in for contents, and the nouns never change, so one chat reads as "1 chats".
rpc::Task<std::string> all_three_text(Tavik tavik) {
  auto reading = chats_spaces_and_sessions(tavik);
  auto got = co_await std::move(reading);
  if (!got) co_return "error: " + got.error().display();
  co_return std::to_string(got->chats.size()) + " chats, " + std::to_string(got->spaces.size()) + " spaces, " +
      std::to_string(got->sessions.size()) + " sessions";
}

// Each case runs the two-list and the three-list read over the same script, which shows that a
// failure reaches just the read that needs the failing list.
TEST(JoinedReads, GiveEveryListOrTheFailureOfOne) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> streams;
    // Expected text of spaces_and_sessions and of chats_spaces_and_sessions, in that order.
    std::string pair, triple;
  };
  const std::string chat(kChat);
  // The second row leaves WatchSessions unscripted, so both reads fail. The third sends an object
  // where the chat list should be an array: the triple fails, while the pair succeeds because it
  // does not need chats. The last scripts WatchSpaces with no snapshots, which reads the same as a
  // stream that was never scripted.
  const std::vector<Case> cases = {
      {{{"WatchChats", {"[" + chat + "]"}}, {"WatchSpaces", {"[]"}}, {"WatchSessions", {"[]"}}},
       "0 spaces, 0 sessions",
       "1 chats, 0 spaces, 0 sessions"},
      {{{"WatchChats", {"[" + chat + "]"}}, {"WatchSpaces", {"[]"}}},
       "error: WatchSessions: stream ended before its first snapshot",
       "error: WatchSessions: stream ended before its first snapshot"},
      {{{"WatchChats", {"{}"}}, {"WatchSpaces", {"[]"}}, {"WatchSessions", {"[]"}}},
       "0 spaces, 0 sessions",
       "error: WatchChats: unexpected shape: invalid type: map, expected a sequence"},
      {{{"WatchChats", {"[]"}}, {"WatchSpaces", {}}, {"WatchSessions", {"[]"}}},
       "error: WatchSpaces: stream ended before its first snapshot",
       "error: WatchSpaces: stream ended before its first snapshot"},
  };
  Runtime rt;
  for (const Case& c : cases) {
    auto engine = std::make_shared<ScriptedEngine>();
    for (const auto& s : c.streams) engine->stream(s.first, s.second);
    // Both reads go to the same engine, each through its own client, so the second depends on the
    // scripted snapshots being served again.
    EXPECT_EQ(rt.run(spaces_and_sessions_text(tavik_over(rt.executor(), engine))), c.pair) << c.pair;
    EXPECT_EQ(rt.run(all_three_text(tavik_over(rt.executor(), engine))), c.triple) << c.triple;
  }
}

rpc::Task<std::string> whoami_text(Tavik tavik) {
  auto asking = tools::whoami(tavik);
  auto got = co_await std::move(asking);
  co_return listing_text(got);
}

// Three engines, each knowing a different amount about the caller: a missing chat record or
// missing engine information still gives a reply, but a chat that is found and cannot be
// summarised fails the whole call.
TEST(WhoamiTool, KeepsGoingWithoutEngineInformationOrTheCallersRecord) {
  Runtime rt;
  const Origin origin{"c1", "d1", false, false};
  // Ends with the closing brace of the whole reply, so it must stay the last piece of the expected
  // text below.
  const std::string note = R"("note":"Messages you send are attributed to this chat; it cannot message itself."})";
  {
    // The engine lacks EngineInfo and no longer lists the calling chat.
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answer("LocalDevice", R"({"deviceId":"d1"})");
    // With no record of c1, the reply falls back to the bare id. WatchSpaces and WatchSessions are
    // unscripted here too, and the call still succeeds, so those lists are not required when the
    // chat is not found.
    engine->stream("WatchChats", {"[]"});
    auto tavik = Tavik::with_client(rpc::memory_client(rt.executor(), engine), origin);
    EXPECT_EQ(rt.run(whoami_text(tavik)),
              R"({"chat":{"id":"c1"},"originDeviceId":"d1","localDeviceId":"d1","workspaceScope":null,)" + note);
  }
  {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answer("LocalDevice", R"({"deviceId":"d1"})");
    // The scope object must come back unchanged in the reply, where the engine without EngineInfo
    // gave null.
    engine->answer("EngineInfo", R"({"version":"0.0.8","workspaceScope":{"kind":"scratch"}})");
    engine->stream("WatchChats", {"[" + std::string(kChat) + "]"});
    engine->stream("WatchSpaces", {"[]"});
    engine->stream("WatchSessions", {"[]"});
    auto tavik = Tavik::with_client(rpc::memory_client(rt.executor(), engine), origin);
    const std::string got = rt.run(whoami_text(tavik));
    // Just the two ends of the reply are compared; the rest of the chat's summary between them is
    // left open. The project is null because kChat names no space.
    EXPECT_TRUE(got.starts_with(R"({"chat":{"id":"c1","title":"One","project":null,)")) << got;
    EXPECT_TRUE(got.ends_with(R"(,"originDeviceId":"d1","localDeviceId":"d1","workspaceScope":{"kind":"scratch"},)" +
                              note))
        << got;
  }
  {
    // The calling chat is found, but the lists for its summary are not.
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answer("LocalDevice", R"({"deviceId":"d1"})");
    engine->stream("WatchChats", {"[" + std::string(kChat) + "]"});
    // WatchSessions is left out on purpose: c1 is listed, so its summary needs the sessions, and
    // their failure becomes the tool's answer.
    engine->stream("WatchSpaces", {"[]"});
    auto tavik = Tavik::with_client(rpc::memory_client(rt.executor(), engine), origin);
    EXPECT_EQ(rt.run(whoami_text(tavik)), "error: WatchSessions: stream ended before its first snapshot");
  }
}

rpc::Task<std::string> stats_text(Tavik tavik, std::optional<std::string> device) {
  auto asking = tools::device_stats(tavik, proto::DeviceArgs{std::move(device)});
  auto got = co_await std::move(asking);
  co_return listing_text(got);
}

TEST(DeviceStatsTool, AsksTheNamedDeviceAndSaysWhenTheEngineIsTooOld) {
  struct Case {
    std::optional<std::string> device;
    std::string reply, error;  // DeviceStats' answer; neither: the method is unknown
    // `params` is what DeviceStats must have been sent; empty means that it must not have been
    // called.
    std::string want, params;
  };
  // No device and " here " both settle on d1, the local device, and send no target; the second
  // shows that spaces and case are ignored. "There" and "d2" reach the other device by name and by
  // id. An engine's own refusal is passed on without the method's name in front, and an unknown
  // name fails with the list of known devices.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"cpu":1})", "", R"({"device":{"id":"d1","name":"Here","local":true},"stats":{"cpu":1}})",
       "{}"},
      {" here ", R"({"cpu":1})", "", R"({"device":{"id":"d1","name":"Here","local":true},"stats":{"cpu":1}})", "{}"},
      {"There", R"({"cpu":2})", "", R"({"device":{"id":"d2","name":"There","local":false},"stats":{"cpu":2}})",
       R"({"targetDeviceId":"d2"})"},
      {"d2", "", "", "error: This device's running Vessik is too old to report stats: update Vessik and restart it",
       R"({"targetDeviceId":"d2"})"},
      {std::nullopt, "", "device d2 is offline", "error: device d2 is offline", "{}"},
      {"nowhere", R"({})", "", R"(error: no device matches "nowhere"; known: Here (d1), There (d2))", ""},
  };
  Runtime rt;
  for (const Case& c : cases) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answer("LocalDevice", R"({"deviceId":"d1"})");
    engine->stream("WatchDevices", {std::string(kListedDevices)});
    // The "d2" row has neither reply nor error, so DeviceStats stays unknown to the engine and the
    // "too old" message appears. The "nowhere" row does get an answer, so a call made despite the
    // failed lookup would succeed and show up in the params.
    if (!c.reply.empty() || !c.error.empty()) engine->answer("DeviceStats", c.reply, c.error);
    EXPECT_EQ(rt.run(stats_text(tavik_over(rt.executor(), engine), c.device)), c.want) << c.want;
    // Stays empty when no DeviceStats call was recorded. A call to an unknown method is recorded
    // as well, which the "d2" row relies on.
    std::string params;
    for (const auto& call : engine->calls())
      if (call.first == "DeviceStats") params = call.second;
    EXPECT_EQ(params, c.params) << c.want;
  }
}

rpc::Task<std::string> get_chat_text(Tavik tavik) {
  auto asking = tools::get_chat(tavik, proto::ChatArgs{"c1"});
  auto got = co_await std::move(asking);
  co_return listing_text(got);
}

TEST(GetChatTool, ReportsAnUnreadableTranscriptInsteadOfFailing) {
  Runtime rt;
  auto engine = std::make_shared<ScriptedEngine>();
  engine->answer("LocalDevice", R"({"deviceId":"d1"})");
  engine->stream("WatchChats", {"[" + std::string(kChat) + "]"});
  engine->stream("WatchSpaces", {"[]"});
  engine->stream("WatchSessions", {"[]"});
  // The stream exists but ends without a snapshot. The chat's own fields must still be returned,
  // with the failure in transcriptError as the last field.
  engine->stream("WatchDocMessages", {});
  const std::string got = rt.run(get_chat_text(tavik_over(rt.executor(), engine)));
  EXPECT_TRUE(got.starts_with(R"({"id":"c1","title":"One",)")) << got;
  EXPECT_TRUE(got.ends_with(R"(,"createdAt":"2026-01-01T00:00:00Z",)"
                            R"("transcriptError":"WatchDocMessages: stream ended before the transcript arrived"})"))
      << got;
}

// The two rows differ in the session's updatedAt alone; the transcript carries the same open
// question in both.
TEST(GetChatTool, HidesTheOpenQuestionWhileTheSessionReportIsStale) {
  struct Case {
    const char* name;
    std::string updated_at;
    // Two pieces joined by "..": the first must occur somewhere in the reply, the second must end
    // it.
    std::string want;
  };
  // The fresh time is taken from the clock when the table is built, and the stale one lies years
  // back, so neither row depends on the exact age at which a report turns stale.
  const std::vector<Case> cases = {
      {"fresh", base::format_rfc3339(now_utc()),
       R"("statusStale":false,)"
       R"(.."messageCount":3,"pendingInput":{"requestId":"q7","questions":[]},"lastMessage":null})"},
      {"stale", "2020-01-01T00:00:00Z",
       R"("statusStale":true,)"
       R"(.."messageCount":3,"pendingInput":null,"lastMessage":null})"},
  };
  Runtime rt;
  for (const Case& c : cases) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answer("LocalDevice", R"({"deviceId":"d1"})");
    engine->stream("WatchChats", {"[" + std::string(kChat) + "]"});
    engine->stream("WatchSpaces", {"[]"});
    engine->stream("WatchSessions", {R"([{"chatId":"c1","deviceId":"d1","status":"awaitingInput","updatedAt":")" +
                                     c.updated_at + R"("}])"});
    // The window starts at 3 of 3 and carries no messages, so messageCount is 3, from the total,
    // while lastMessage is null.
    engine->stream("WatchDocMessages",
                   {R"({"reset":[],"window":{"total":3,"start":3,"pendingInput":{"requestId":"q7","questions":[]}}})"});
    const std::string got = rt.run(get_chat_text(tavik_over(rt.executor(), engine)));
    // Cuts at the first "..", so neither JSON piece may contain two dots in a row; the + 2 below
    // skips the separator itself.
    const std::string stale_part = c.want.substr(0, c.want.find(".."));
    const std::string tail = c.want.substr(c.want.find("..") + 2);
    EXPECT_NE(got.find(stale_part), std::string::npos) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with(tail)) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace tavik::mcp
