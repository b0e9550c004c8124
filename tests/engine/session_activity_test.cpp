#include <gtest/gtest.h>

#include <atomic>

#include "engine/sessions/session_activity.hpp"

namespace tavik::engine::session_activity {
namespace {

using base::Timestamp;
using proto::ProgramState;

Timestamp at(std::int64_t s) { return Timestamp{s, 0}; }

proto::Session session(std::string chat, Timestamp updated, proto::SessionStatus status = proto::SessionStatus::Working) {
  proto::Session s;
  s.chat_id = std::move(chat);
  s.device_id = "dev-1";
  s.status = status;
  s.started_at = updated;
  s.updated_at = updated;
  return s;
}

ChatTerminalActivity report(std::string chat, ProgramState state, Timestamp updated, std::string terminal = "t1") {
  proto::TerminalActivity a;
  a.terminal_id = std::move(terminal);
  a.report.id = "p1";
  a.report.state = state;
  a.updated_at = updated;
  return {std::move(chat), std::move(a)};
}

TEST(SessionActivityCompute, MergesSessionsAndTerminalReportsByChat) {
  const Timestamp now = at(1000);
  const std::vector<proto::Session> sessions = {session("c3", at(900)), session("c1", at(100)),
                                                session("c2", at(500))};
  const std::vector<ChatTerminalActivity> activities = {
      report("c1", ProgramState::Done, at(200)),     // newer than the session: its time counts
      report("c2", ProgramState::Idle, at(300)),     // older than the session: the session's stays
      report("c4", ProgramState::Working, at(50)),   // no session: an idle entry, active now
      report("c5", ProgramState::Error, at(70)),     // no session, not active: its own time
  };
  auto entries = compute("dev-1", sessions, activities, now);

  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.chat_id);
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));

  EXPECT_EQ(entries[0].updated_at, at(200));
  EXPECT_EQ(entries[0].status, proto::SessionStatus::Working);
  EXPECT_EQ(entries[0].terminal_activity, activities[0].second);
  EXPECT_EQ(entries[1].updated_at, at(500));
  EXPECT_EQ(entries[2], sessions[0]);  // no report: the session unchanged

  const auto& fresh = entries[3];
  EXPECT_EQ(fresh.device_id, "dev-1");
  EXPECT_EQ(fresh.status, proto::SessionStatus::Idle);
  EXPECT_EQ(fresh.started_at, std::nullopt);
  EXPECT_EQ(fresh.updated_at, now);
  EXPECT_EQ(fresh.terminal_activity, activities[2].second);
  EXPECT_EQ(fresh.running_subagents, 0u);
  EXPECT_TRUE(fresh.background_tasks.empty());
  EXPECT_EQ(entries[4].updated_at, at(70));
}

TEST(SessionActivityCompute, BlockedCountsAsActiveAndTheLaterSessionWins) {
  const std::vector<proto::Session> sessions = {session("c1", at(10), proto::SessionStatus::Working),
                                                session("c1", at(20), proto::SessionStatus::AwaitingInput)};
  auto entries = compute("dev-1", sessions, {report("c1", ProgramState::Blocked, at(5))}, at(99));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, proto::SessionStatus::AwaitingInput);
  EXPECT_EQ(entries[0].updated_at, at(99));
  EXPECT_TRUE(compute("dev-1", {}, {}, at(1)).empty());
}

TEST(SessionActivityCompute, SeveralReportsOfOneChatKeepTheLast) {
  auto entries = compute("dev-1", {},
                         {report("c1", ProgramState::Done, at(40), "t1"), report("c1", ProgramState::Idle, at(30), "t2")},
                         at(100));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].terminal_activity->terminal_id, "t2");
  EXPECT_EQ(entries[0].updated_at, at(40));  // the later of the two times
}

proto::Chat chat(std::string id, std::optional<Timestamp> last_message) {
  proto::Chat c;
  c.id = std::move(id);
  c.last_message_at = last_message;
  return c;
}

class SyncTerminalsTest : public ::testing::Test {
 protected:
  std::shared_ptr<BoundTerminal> add(std::optional<std::string> chat_id,
                                     std::optional<Timestamp> copy = std::nullopt) {
    auto t = std::make_shared<BoundTerminal>();
    t->chat_id = std::move(chat_id);
    t->chat_activity = copy;
    table_.terminals.push_back(t);
    return t;
  }
  void SetUp() override {
    table_.publish_activity = [this] {
      // Publishing takes the table lock: it must not be held here.
      std::lock_guard lock(table_.mutex);
      ++published_;
    };
  }
  TerminalTable table_;
  int published_ = 0;
};

TEST_F(SyncTerminalsTest, CopiesEachChatsActivityOntoItsTerminals) {
  auto a = add("c1");
  auto b = add("c1");
  auto c = add("c2", at(5));
  auto loose = add(std::nullopt, at(9));
  EXPECT_TRUE(sync_terminals(table_, {chat("c1", at(100)), chat("c2", std::nullopt)}));
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(a->chat_activity, at(100));
  EXPECT_EQ(b->chat_activity, at(100));
  EXPECT_EQ(c->chat_activity, std::nullopt);
  EXPECT_EQ(loose->chat_activity, std::nullopt);

  // The same list again changes nothing and publishes nothing.
  EXPECT_FALSE(sync_terminals(table_, {chat("c1", at(100)), chat("c2", std::nullopt)}));
  EXPECT_EQ(published_, 1);
}

TEST_F(SyncTerminalsTest, ATerminalWhoseChatIsGoneLosesItsCopy) {
  auto a = add("c1", at(100));
  auto b = add("c2", at(200));
  EXPECT_TRUE(sync_terminals(table_, {chat("c2", at(200))}));
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(a->chat_activity, std::nullopt);
  EXPECT_EQ(b->chat_activity, at(200));
}

TEST_F(SyncTerminalsTest, AnEmptyChatListClearsEveryCopy) {
  auto a = add("c1", at(100));
  auto b = add(std::nullopt, at(7));
  auto c = add("c3");
  EXPECT_TRUE(sync_terminals(table_, {}));
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(a->chat_activity, std::nullopt);
  EXPECT_EQ(b->chat_activity, std::nullopt);
  EXPECT_EQ(c->chat_activity, std::nullopt);
  EXPECT_FALSE(sync_terminals(table_, {}));
  EXPECT_EQ(published_, 1);
}

TEST_F(SyncTerminalsTest, NoTerminalsNothingToPublish) {
  EXPECT_FALSE(sync_terminals(table_, {chat("c1", at(1))}));
  EXPECT_EQ(published_, 0);
}

}  // namespace
}  // namespace tavik::engine::session_activity
