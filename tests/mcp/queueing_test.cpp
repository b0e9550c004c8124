/*
 * Delivers a message through deliver_message to an in-memory scripted engine and checks two
 * things: the text that comes back and the requests the engine saw. The fixture's send builds the
 * engine, runs the delivery to its end on the runtime and returns both as a Sent. Successes and
 * failures are flattened into one string, so a table of cases can compare either kind. The tests
 * cover how mode and session status pick a run, steer or queue, what a run request carries, when
 * Codex is required, and replies that lack ids.
 */
#include "mcp/queueing.hpp"

#include <gtest/gtest.h>

#include "mcp_support.hpp"
#include "scripted_engine.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

proto::Session session_of(proto::SessionStatus status) {
  proto::Session s;
  s.chat_id = "0123456789";
  s.device_id = "d1";
  s.status = status;
  // Stamped with the current time because status_word reads a working session last updated a
  // minute ago as idle, and the Working case must count as busy.
  s.updated_at = base::Timestamp::from_ms(base::now_ms());
  return s;
}

struct Sent {
  std::string outcome;  // "<message id>|<reply>" or the failure
  // Method name and params text in the order received; empty when the delivery was refused before
  // anything was sent.
  std::vector<std::pair<std::string, std::string>> calls;
};

// Takes its arguments by value so the coroutine frame owns them while it is suspended. A success
// becomes id, bar, reply JSON; a failure is its display text with no bar added.
rpc::Task<std::string> deliver_text(Tavik tavik, proto::Chat chat, std::vector<HarnessInfo> harnesses,
                                    std::string mode, std::optional<proto::Space> project,
                                    std::optional<proto::Session> session) {
  auto sending = deliver_message(tavik, std::move(chat), "hi there", std::move(harnesses), std::move(mode),
                                 std::move(project), std::move(session));
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent.error().display();
  co_return sent->first + "|" + json::to_text(sent->second);
}

// An unset `enabled` counts as usable: the tests below get a run from an installed Codex with no
// setting, and a refusal when it is false.
HarnessInfo codex(bool installed, std::optional<bool> enabled) {
  HarnessInfo h;
  h.id = proto::HarnessId::Codex;
  h.name = "Codex";
  h.installed = installed;
  h.enabled = enabled;
  return h;
}

class Queueing : public ::testing::Test {
 protected:
  // A new engine for each call keeps one delivery's requests apart from the next. With `ids` false
  // the engine still answers, but QueueCommand's reply has no commandId and QueueMessage's id is a
  // number instead of a string.
  Sent send(proto::Chat chat, std::vector<HarnessInfo> harnesses, std::string mode,
            std::optional<proto::Space> project = std::nullopt, std::optional<proto::Session> session = std::nullopt,
            bool ids = true) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answer("QueueCommand", ids ? R"({"commandId":"cmd-1"})" : "{}");
    engine->answer("QueueMessage", ids ? R"({"id":"msg-1"})" : R"({"id":5})");
    Sent out;
    out.outcome = rt_.run(deliver_text(tavik_over(rt_.executor(), engine), std::move(chat), std::move(harnesses),
                                       std::move(mode), std::move(project), std::move(session)));
    // Read after run has returned the outcome, so the list covers the whole delivery.
    out.calls = engine->calls();
    return out;
  }

  // The stored values differ from the Codex defaults (mock, read-only, supervised, plan), so a run
  // that ignored them would show in the request text. The ten-character id lets the refusal text
  // show its shortening to 01234567.
  static proto::Chat configured() {
    proto::Chat chat;
    chat.id = "0123456789";
    chat.device_id = "d1";
    proto::ChatConfig config;
    config.harness = proto::HarnessId::Mock;
    config.model = "m1";
    config.reasoning = proto::ReasoningLevel::High;
    config.sandbox = proto::SandboxLevel::ReadOnly;
    config.access = proto::AccessMode::Supervised;
    config.plan = true;
    chat.config = config;
    chat.cwd = "/work/here";
    return chat;
  }

  Runtime rt_;
};

// The message id made for a run or steer, and the rest of the outcome.
std::pair<std::string, std::string> split(const std::string& outcome) {
  // Cuts at the first bar. "msg-1|{...}" gives "msg-1" and the JSON, while text without a bar,
  // such as a failure, comes back whole behind an empty id.
  auto bar = outcome.find('|');
  if (bar == std::string::npos) return {"", outcome};
  return {outcome.substr(0, bar), outcome.substr(bar + 1)};
}

TEST_F(Queueing, TheModeAndTheSessionChooseTheDelivery) {
  using enum proto::SessionStatus;
  struct Case {
    std::string mode;
    std::optional<proto::SessionStatus> status;
    std::string kind;  // the command's kind, "queue", or the failure
  };
  // Auto steers a working session, refuses one awaiting input and otherwise starts a run. An
  // explicit mode is taken as given: run goes out while input is awaited, and steer goes out with
  // no session. Mode names are case-sensitive, and an empty one is not read as auto.
  const Case cases[] = {
      {"auto", std::nullopt, "run"},
      {"auto", Idle, "run"},
      {"auto", Errored, "run"},
      {"auto", Working, "steer"},
      {"auto", AwaitingInput,
       "chat 01234567 is waiting for an answer; use respond_to_input (or mode 'queue' to hold this message for after "
       "the turn)"},
      {"run", AwaitingInput, "run"},
      {"steer", std::nullopt, "steer"},
      {"queue", AwaitingInput, "queue"},
      {"Auto", std::nullopt, "unknown mode \"Auto\"; expected auto, run, steer, or queue"},
      {"", std::nullopt, "unknown mode \"\"; expected auto, run, steer, or queue"},
      {"a\"b", std::nullopt, "unknown mode \"a\\\"b\"; expected auto, run, steer, or queue"},
  };
  for (const auto& c : cases) {
    std::optional<proto::Session> session;
    if (c.status) session = session_of(*c.status);
    Sent sent = send(configured(), {}, c.mode, std::nullopt, session);
    // A space marks the expected text as a failure, since run, steer and queue contain none. A
    // failure text of a single word would be mistaken for a command kind.
    if (c.kind.find(' ') != std::string::npos) {
      EXPECT_EQ(sent.outcome, c.kind) << c.mode;
      EXPECT_TRUE(sent.calls.empty()) << c.mode;
      continue;
    }
    ASSERT_EQ(sent.calls.size(), 1u) << c.mode;
    auto [id, reply] = split(sent.outcome);
    // The JSON text keeps its quotes, hence the quotes in the fallback, which is what a chat
    // without a session reports.
    const std::string status = c.status ? std::string(json::to_text(*c.status)) : R"("idle")";
    if (c.kind == "queue") {
      EXPECT_EQ(sent.calls[0].first, "QueueMessage");
      EXPECT_EQ(sent.calls[0].second,
                R"({"chatId":"0123456789","text":"hi there","attachments":[],"holdForTurnEnd":true,"transfers":[]})");
      // A queued message takes its id from the engine's reply, unlike a run or steer.
      EXPECT_EQ(id, "msg-1");
      EXPECT_EQ(reply, R"({"delivery":"queue","id":"msg-1","chatStatusAtSend":)" + status + "}");
      continue;
    }
    EXPECT_EQ(sent.calls[0].first, "QueueCommand") << c.mode;
    // The id differs from run to run, so its length is checked here and its value is then looked
    // for as the command's messageId.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(sent.calls[0].second.starts_with(R"({"chatId":"0123456789","command":{"kind":")" + c.kind + "\""))
        << sent.calls[0].second;
    EXPECT_TRUE(sent.calls[0].second.ends_with(R"("messageId":")" + id + R"("},"transfers":[]})"))
        << sent.calls[0].second;
    // The reply names the message, never the engine's command.
    EXPECT_EQ(reply, R"({"delivery":")" + c.kind + R"(","id":")" + id + R"(","chatStatusAtSend":)" + status + "}");
  }
}

TEST_F(Queueing, ARunCarriesTheChatsConfigurationOrCodexDefaults) {
  // The harness list is empty, yet the run goes out: a stored harness is not looked up there. The
  // comparison stops at messageId because that id is generated.
  Sent stored = send(configured(), {}, "run");
  ASSERT_EQ(stored.calls.size(), 1u);
  EXPECT_TRUE(stored.calls[0].second.starts_with(
      R"({"chatId":"0123456789","command":{"kind":"run","request":{"prompt":"hi there","harness":"mock","model":"m1",)"
      R"("reasoning":"high","modelOptions":{},"cwd":"/work/here","sandbox":"read-only","autoApprove":false,)"
      R"("access":"supervised","plan":true,"resume":null},"messageId":")"))
      << stored.calls[0].second;

  proto::Chat bare = configured();
  bare.config.reset();
  proto::Space project;
  project.path = "/srv/project";
  struct Case {
    std::optional<std::string> cwd;
    std::optional<proto::Space> project;
    std::string want_cwd;
  };
  // The directory falls back from the chat's own to the project's path and then to "~". The
  // default request also has no access or plan member.
  const Case cases[] = {
      {"/chat/cwd", project, "/chat/cwd"},
      {std::nullopt, project, "/srv/project"},
      {std::nullopt, std::nullopt, "~"},
  };
  for (const auto& c : cases) {
    bare.cwd = c.cwd;
    Sent sent = send(bare, {codex(true, std::nullopt)}, "run", c.project);
    ASSERT_EQ(sent.calls.size(), 1u) << sent.outcome;
    EXPECT_TRUE(sent.calls[0].second.starts_with(
        R"({"chatId":"0123456789","command":{"kind":"run","request":{"prompt":"hi there","harness":"codex",)"
        R"("model":null,"reasoning":null,"modelOptions":{},"cwd":")" +
        c.want_cwd + R"(","sandbox":"workspace-write","autoApprove":false,"resume":null},"messageId":")"))
        << sent.calls[0].second;
  }
}

TEST_F(Queueing, AChatWithoutConfigurationNeedsCodexBeforeAnyMode) {
  proto::Chat bare = configured();
  bare.config.reset();
  const std::string none = "no harness is available on this device (see list_harnesses)";
  for (const auto& harnesses : std::vector<std::vector<HarnessInfo>>{
           {}, {codex(false, std::nullopt)}, {codex(true, false)}}) {
    // "bogus" gets the harness failure too, which shows that the harness is settled before the
    // mode is parsed.
    for (std::string mode : {"queue", "steer", "bogus"}) {
      Sent sent = send(bare, harnesses, mode);
      EXPECT_EQ(sent.outcome, none) << mode;
      EXPECT_TRUE(sent.calls.empty());
    }
  }
  EXPECT_EQ(send(bare, {codex(true, true)}, "steer").calls.size(), 1u);
}

TEST_F(Queueing, RepliesWithoutIdsStillSucceed) {
  // The id in the reply is made on this side, so an engine reply without a commandId costs
  // nothing.
  Sent run = send(configured(), {}, "run", std::nullopt, std::nullopt, false);
  EXPECT_TRUE(split(run.outcome).second.starts_with(R"({"delivery":"run","id":")" + split(run.outcome).first + "\","))
      << run.outcome;
  // Here the id would have come from the engine, so a number in its place leaves it empty both
  // before the bar and in the reply.
  Sent queued = send(configured(), {}, "queue", std::nullopt, std::nullopt, false);
  EXPECT_EQ(queued.outcome, R"(|{"delivery":"queue","id":"","chatStatusAtSend":"idle"})");
}

TEST(QueueingStatus, AStaleBusyReportIsIdle) {
  proto::Session s;
  s.status = proto::SessionStatus::Working;
  // Sixty seconds old is enough for a working report to be disbelieved.
  s.updated_at = base::Timestamp::from_ms(base::now_ms() - 60'000);
  EXPECT_EQ(status_word(s), "idle");
  s.updated_at = base::Timestamp::from_ms(base::now_ms());
  EXPECT_EQ(status_word(s), "working");
  EXPECT_EQ(status_word(std::nullopt), "idle");
}

}  // namespace
}  // namespace tavik::mcp
