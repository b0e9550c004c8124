// How the chat and listing tools describe what they read: the status word
// and age of a session, the chat summary, the device, project, harness and
// model entries, and the order of listed chats.

#include "mcp/chat_summary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/tools_listing.hpp"
#include "support/json_text.hpp"

namespace tavik::mcp {
namespace {

using tavik::testing::text;
using tavik::testing::value;

// Test data is written as JSON and read into a T. When the reading fails, the test is marked
// failed with the text and the error, and a default T is returned so that the caller still runs to
// its end.
template <class T>
T read(const std::string& json_text) {
  auto got = json::read_value<T>(*value(json_text));
  // The error is asked for only when there is none of the value, since the message goes through
  // the conditional.
  EXPECT_TRUE(got) << json_text << ": " << (got ? "" : got.error().display());
  return got ? *got : T{};
}

// 2025-03-04T05:06:07Z and moments around it.
const base::Timestamp kNow{1741064767, 0};
// Counts in milliseconds back from kNow, which has no fraction of its own, so before(45'001) is
// 05:05:21.999 and lands just past a 45 second limit.
base::Timestamp before(std::int64_t ms) {
  return base::Timestamp::from_ms(kNow.seconds * 1000 - ms);
}

// A session of chat c1. The text in extra is pasted in as it stands after the updatedAt member, so
// it has to be empty or begin with a comma, and status is not escaped.
proto::Session session_with(std::string status, base::Timestamp updated, std::string extra = "") {
  return read<proto::Session>(R"({"chatId":"c1","deviceId":"d1","status":")" + status + R"(","updatedAt":")" +
                              base::format_rfc3339(updated) + "\"" + extra + "}");
}

// Made to be passed as the extra of session_with, hence the leading comma. The time given is that
// of the activity as a whole; the report inside it carries none.
std::string terminal(std::string state, base::Timestamp at) {
  return R"(,"terminalActivity":{"terminalId":"t1","report":{"id":"p","state":")" + state + R"("},"updatedAt":")" +
         base::format_rfc3339(at) + R"("})";
}

// The limit for a working session is 45 seconds inclusive. It is held against the exact age, while
// the age returned is cut to whole seconds.
TEST(StatusOf, WordsAndAgesOfSessions) {
  struct Case {
    const char* name;
    std::optional<proto::Session> session;
    StatusOf want;
  };
  // At 45.001 s the word is already idle though the age still reads 45. Awaiting and errored
  // sessions do not lapse: one errored an hour ago stays errored, with age 3600. A blocked or
  // failed terminal overrides an idle session, 1.5 s is cut to 1, and a time ahead of the clock
  // counts as age 0.
  const std::vector<Case> cases = {
      {"no session", std::nullopt, {"idle", std::nullopt}},
      {"working 45 s ago", session_with("working", before(45'000)), {"working", 45}},
      {"working 46 s ago", session_with("working", before(46'000)), {"idle", 46}},
      {"working 45.001 s ago", session_with("working", before(45'001)), {"idle", 45}},
      {"idle, terminal blocked", session_with("idle", before(10'000), terminal("blocked", before(10'000))),
       {"awaitingInput", 10}},
      {"awaiting input", session_with("awaitingInput", before(1'500)), {"awaitingInput", 1}},
      {"errored an hour ago", session_with("errored", before(3'600'000)), {"errored", 3600}},
      {"idle, terminal error", session_with("idle", before(0), terminal("error", before(0))), {"errored", 0}},
      {"report from the future", session_with("working", base::Timestamp{kNow.seconds + 30, 0}), {"working", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(c.session, kNow), c.want) << c.name;
}

TEST(SummarizeChat, WritesEveryKeyInOrderWithNullsForWhatIsMissing) {
  // Both spaces have the id s1, and just the second has a name. A lookup that took the last match
  // would show "Second"; the first match has to take its name from its path, where the trailing
  // slash is passed over and "app" is left.
  const auto spaces = read<std::vector<proto::Space>>(
      R"([{"id":"s1","deviceId":"d1","path":"/srv/app/","createdAt":"2025-01-01T00:00:00Z"},)"
      R"({"id":"s1","deviceId":"d1","path":"/second","name":"Second","createdAt":"2025-01-01T00:00:00Z"}])");
  // The one session belongs to chat c1, so the bare chat c0 below must find none rather than
  // borrow this one.
  const std::vector<proto::Session> sessions = {
      session_with("working", before(2'000), R"(,"lastTurnOutcome":{"status":"interrupted","finishedAt":"2025-03-04T05:00:00Z"})")};

  // Bare: no project, no configuration, no session.
  auto bare = read<proto::Chat>(
      R"({"id":"c0","deviceId":"d1","archived":false,"createdAt":"2025-03-04T05:06:07.250Z","spaceId":"gone"})");
  // The whole text is compared, so a key moved, dropped or left out when empty fails here. The
  // space "gone" is not in the list, which leaves project and cwd null. Without a session the
  // status word is still "idle", while sessionStatus is null.
  EXPECT_EQ(text(summarize_chat(bare, spaces, sessions, kNow)),
            R"({"id":"c0","title":null,"project":null,"deviceId":"d1","cwd":null,"branch":null,"harness":null,)"
            R"("model":null,"reasoning":null,"archived":false,"parentChatId":null,"childKind":null,"status":"idle",)"
            R"("sessionStatus":null,"statusStale":false,"lastTurnOutcome":null,"terminalActivity":null,)"
            R"("statusAgeSecs":null,"lastMessageAt":null,"lastMessagePreview":null,)"
            R"("createdAt":"2025-03-04T05:06:07.250Z"})");

  // The first listed space of its id; the project's folder for a chat
  // without one; the chat's session.
  auto full = read<proto::Chat>(
      R"({"id":"c1","deviceId":"d1","title":"Fix","archived":true,"branch":"main",)"
      R"("config":{"harness":"mock","model":"m-1","reasoning":"high","modelOptions":{},"sandbox":"read-only"},)"
      R"("lastMessagePreview":"done","lastMessageAt":"2025-03-04T05:06:00Z","createdAt":"2025-03-01T00:00:00Z",)"
      R"("spaceId":"s1","parentChatId":"p1","childKind":"side"})");
  // The chat has no cwd of its own, so the project's path is used, trailing slash included. The
  // session is 2 s old, within the limit, so status and sessionStatus agree and statusStale is
  // false.
  EXPECT_EQ(text(summarize_chat(full, spaces, sessions, kNow)),
            R"({"id":"c1","title":"Fix","project":{"id":"s1","name":"app","path":"/srv/app/"},"deviceId":"d1",)"
            R"("cwd":"/srv/app/","branch":"main","harness":"mock","model":"m-1","reasoning":"high","archived":true,)"
            R"("parentChatId":"p1","childKind":"side","status":"working","sessionStatus":"working",)"
            R"("statusStale":false,"lastTurnOutcome":{"status":"interrupted","finishedAt":"2025-03-04T05:00:00Z"},)"
            R"("terminalActivity":null,"statusAgeSecs":2,"lastMessageAt":"2025-03-04T05:06:00Z",)"
            R"("lastMessagePreview":"done","createdAt":"2025-03-01T00:00:00Z"})");

  // An empty working folder is the chat's own; a stale report reads idle.
  full.cwd = "";
  // At 60 s the working report is past the 45 s limit. The summary then gives "idle" as the
  // status, but keeps the reported word in sessionStatus and sets statusStale, so a reader can
  // tell this from a session that is really idle.
  const std::vector<proto::Session> stale = {session_with("working", before(60'000))};
  const std::string stale_text = text(summarize_chat(full, spaces, stale, kNow));
  // Set but empty must not be treated like missing, or the project's "/srv/app/" would appear
  // here.
  EXPECT_NE(stale_text.find(R"("cwd":"",)"), std::string::npos) << stale_text;
  EXPECT_NE(stale_text.find(R"("status":"idle","sessionStatus":"working","statusStale":true,)"), std::string::npos)
      << stale_text;
  EXPECT_NE(stale_text.find(R"("statusAgeSecs":60,)"), std::string::npos) << stale_text;
}

// ---------------------------------------------------------------------------
// Listing entries
// ---------------------------------------------------------------------------

TEST(ListingEntries, DevicesAreOnlineWhenLocalOrSeenWithinSeventySeconds) {
  // A device seen at the given time, or with an explicit null for one never seen. The id is always
  // "d", which the loop below relies on to make a row local or remote.
  auto seen = [](std::optional<base::Timestamp> at) {
    std::string t = at ? "\"" + base::format_rfc3339(*at) + "\"" : "null";
    return read<proto::Device>(R"({"id":"d","name":"n","platform":"linux","lastSeenAt":)" + t + "}");
  };
  struct Case {
    const char* name;
    proto::Device device;
    bool local;
    bool online;
  };
  // The limit is inclusive to the millisecond: 70'000 ms is online, 70'001 ms is not. A local
  // device needs no last-seen time, and a time ahead of this clock counts as recent.
  const std::vector<Case> cases = {
      {"local, never seen", seen(std::nullopt), true, true},
      {"remote, never seen", seen(std::nullopt), false, false},
      {"remote, 70 s ago", seen(before(70'000)), false, true},
      {"remote, 70.001 s ago", seen(before(70'001)), false, false},
      {"remote, ahead of this clock", seen(base::Timestamp{kNow.seconds + 600, 0}), false, true},
  };
  for (const Case& c : cases) {
    // The second argument is this machine's own device id. Passing "d" matches the device and
    // makes it local; "other" does not.
    auto entries = tools::device_entries({c.device}, c.local ? "d" : "other", kNow);
    ASSERT_EQ(entries.size(), 1u);
    const std::string got = text(entries[0]);
    // The two keys are searched for as one piece of text, so they must also stand next to each
    // other in this order.
    EXPECT_NE(got.find(std::string(R"("local":)") + (c.local ? "true" : "false") + R"(,"online":)" +
                       (c.online ? "true" : "false")),
              std::string::npos)
        << c.name << ": " << got;
  }
  // Seen 6.5 s before kNow, so it is online although it is not the local device "d".
  auto versioned = read<proto::Device>(
      R"({"id":"d2","name":"Box","platform":"macos","lastSeenAt":"2025-03-04T05:06:00.5Z","version":"0.0.8"})");
  // Entry 1 is taken to show that entries keep the order of the devices given. The half second is
  // written back with three digits, as .500.
  EXPECT_EQ(text(tools::device_entries({seen(std::nullopt), versioned}, "d", kNow)[1]),
            R"({"id":"d2","name":"Box","platform":"macos","local":false,"online":true,)"
            R"("lastSeenAt":"2025-03-04T05:06:00.500Z","version":"0.0.8"})");
  EXPECT_EQ(text(tools::device_entries({seen(std::nullopt)}, "d", kNow)[0]),
            R"({"id":"d","name":"n","platform":"linux","local":true,"online":true,"lastSeenAt":null,"version":null})");
}

TEST(ListingEntries, ProjectsNameTheFirstDeviceOfTheirId) {
  // The first project has no name and the second a blank one; both are named after the last part
  // of their path, "b" and "c". A missing gitDetected reads as false.
  const auto spaces = read<std::vector<proto::Space>>(
      R"([{"id":"s1","deviceId":"d1","path":"/a/b/","gitDetected":true,"createdAt":"2025-01-01T00:00:00Z"},)"
      R"({"id":"s2","deviceId":"d9","path":"/c","name":"  ","createdAt":"2025-01-01T00:00:00Z"}])");
  // Two devices share the id d1, and the first listed must win. None has the id d9, so the second
  // project gets a null deviceName but keeps its deviceId.
  const auto devices = read<std::vector<proto::Device>>(
      R"([{"id":"d1","name":"First","platform":"p"},{"id":"d1","name":"Twin","platform":"p"}])");
  const auto entries = tools::project_entries(spaces, devices);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(text(entries[0]),
            R"({"id":"s1","name":"b","path":"/a/b/","deviceId":"d1","deviceName":"First","git":true})");
  EXPECT_EQ(text(entries[1]), R"({"id":"s2","name":"c","path":"/c","deviceId":"d9","deviceName":null,"git":false})");
}

TEST(ListingEntries, HarnessFlagsFollowInstalledEnabledAndSignedIn) {
  struct Case {
    bool installed;
    std::optional<bool> enabled;
    std::optional<bool> signed_in;
    const char* flags;  // available, connected, signedIn
  };
  // Available means installed and not switched off; an unset enabled counts as on. Connected
  // further needs the account not to be known as signed out, so an unset signed_in still connects.
  // The signedIn flag is passed on as it is, even for a harness that is not installed.
  const std::vector<Case> cases = {
      {true, std::nullopt, std::nullopt, R"("available":true,"connected":true,"signedIn":null)"},
      {true, true, false, R"("available":true,"connected":false,"signedIn":false)"},
      {true, false, true, R"("available":false,"connected":false,"signedIn":true)"},
      {false, true, true, R"("available":false,"connected":false,"signedIn":true)"},
  };
  for (const Case& c : cases) {
    HarnessInfo h;
    h.id = proto::HarnessId::Mock;
    h.name = "Mock";
    h.installed = c.installed;
    h.enabled = c.enabled;
    h.has_active_account = c.signed_in;
    const std::string got = text(tools::harness_entries({h})[0]);
    EXPECT_NE(got.find(c.flags), std::string::npos) << got;
  }
  // The id, installed and enabled are left at their defaults, which the expected text shows as
  // "codex", installed and available.
  HarnessInfo codex;
  codex.name = "Codex";
  codex.supports_steering = true;
  codex.steering_mode = proto::SteeringMode::StepBoundary;
  codex.reasoning_levels = {proto::ReasoningLevel::Low, proto::ReasoningLevel::High};
  codex.access_modes = {proto::AccessMode::Supervised, proto::AccessMode::FullAccess};
  codex.supports_plan = true;
  EXPECT_EQ(text(tools::harness_entries({codex})[0]),
            R"({"id":"codex","name":"Codex","available":true,"connected":true,"signedIn":null,"installed":true,)"
            R"("steersMidTurn":true,"reasoningLevels":["low","high"],"accessModes":["supervised","full-access"],)"
            R"("supportsPlan":true})");
  // Steering in mid-turn needs both the support flag and the step-boundary mode. Each is taken
  // away alone, which is why the flag is set back before the mode changes.
  codex.supports_steering = false;
  EXPECT_NE(text(tools::harness_entries({codex})[0]).find(R"("steersMidTurn":false)"), std::string::npos);
  codex.supports_steering = true;
  codex.steering_mode = proto::SteeringMode::TurnBoundary;
  EXPECT_NE(text(tools::harness_entries({codex})[0]).find(R"("steersMidTurn":false)"), std::string::npos);
}

TEST(ListingEntries, ModelsKeepFourKeys) {
  // The provider and the default mark of the first model must not reach its entry. The second
  // lacks reasoningLevels, which are written as an empty list, whereas a missing description is
  // written as null.
  const auto models = read<std::vector<proto::Model>>(
      R"([{"id":"m1","label":"One","provider":{"id":"p","name":"P"},"reasoningLevels":["low"],"default":true},)"
      R"({"id":"m2","label":"Two","description":"fast"}])");
  const auto entries = tools::model_entries(models);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(text(entries[0]), R"({"id":"m1","label":"One","description":null,"reasoningLevels":["low"]})");
  EXPECT_EQ(text(entries[1]), R"({"id":"m2","label":"Two","description":"fast","reasoningLevels":[]})");
}

TEST(ListingEntries, ChatsSortByLastActivityNewestFirstKeepingTies) {
  // Without a last message the key is left out, and the creation time then decides the chat's
  // place.
  auto chat = [](std::string id, std::string created, std::optional<std::string> last) {
    std::string t = R"({"id":")" + id + R"(","deviceId":"d","archived":false,"createdAt":")" + created + "\"";
    if (last) t += R"(,"lastMessageAt":")" + *last + "\"";
    return read<proto::Chat>(t + "}");
  };
  // "newest" leads "just-before" by one nanosecond, so times must be compared in full. Both were
  // created in 2023, yet come first by their messages. The ties are equal in time and must stay in
  // the order listed here.
  std::vector<proto::Chat> chats = {
      chat("old-message", "2024-01-01T00:00:00Z", "2024-06-01T00:00:00Z"),
      chat("tie-a", "2025-01-01T00:00:00Z", std::nullopt),
      chat("newest", "2023-01-01T00:00:00Z", "2025-06-01T00:00:00.000000001Z"),
      chat("tie-b", "2025-01-01T00:00:00Z", std::nullopt),
      chat("just-before", "2023-01-01T00:00:00Z", "2025-06-01T00:00:00Z"),
  };
  tools::sort_by_activity(chats);
  std::vector<std::string> ids;
  for (const auto& c : chats) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"newest", "just-before", "tie-a", "tie-b", "old-message"}));
}

}  // namespace
}  // namespace tavik::mcp
