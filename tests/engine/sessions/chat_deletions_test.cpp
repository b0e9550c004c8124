#include "engine/sessions/chat_deletions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "harness/harness.hpp"
#include "store/run_journal.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
using ChatList = std::vector<proto::Chat>;

ChatList chats(std::initializer_list<const char*> ids) {
  ChatList out;
  for (const char* id : ids) {
    proto::Chat chat;
    chat.id = id;
    out.push_back(chat);
  }
  return out;
}

// The runs the follower asks about: which chats have one, and a stop that
// reports its start and then waits until the test lets it end.
struct Runs {
  explicit Runs(std::set<std::string> with_run) : with_run(std::move(with_run)) {}

  bool has_run(std::string_view chat_id) const {
    std::lock_guard lock(mutex);
    return with_run.contains(std::string(chat_id));
  }
  boost::asio::awaitable<bool> stop_and_wait_idle(std::string chat_id) {
    auto event = chat_id;
    (void)started.first.try_send(event);
    co_await release->wait();
    {
      std::lock_guard lock(mutex);
      with_run.erase(chat_id);
    }
    co_return true;
  }

  const std::shared_ptr<store::RunJournal>& journal() const { return journal_; }
  // Session rows are the run table's: these runs have none.
  void forget_chat(std::string_view) {}

  mutable std::mutex mutex;  // guards with_run
  std::set<std::string> with_run;
  std::shared_ptr<store::RunJournal> journal_;  // none unless a test gives one
  std::pair<async::Sender<std::string>, async::Receiver<std::string>> started =
      async::make_channel<std::string>(async::kUnbounded);
  std::shared_ptr<harness::OnceSignal> release = std::make_shared<harness::OnceSignal>();
};

boost::asio::awaitable<std::string> next_stop(async::Receiver<std::string>& rx) {
  auto id = co_await rx.recv();
  co_return id.value_or("<closed>");
}

struct Follower {
  explicit Follower(std::set<std::string> with_run, ChatList initial)
      : runs(std::make_shared<Runs>(std::move(with_run))), list(std::move(initial)) {
    follow_chat_deletions(std::weak_ptr<Runs>(runs), list.subscribe(), rt.executor());
  }
  ~Follower() { runs->release->fire(); }

  // The chat whose stop starts next.
  std::string next_stop() { return rt.run(tavik::engine::next_stop(runs->started.second)); }
  // Waits, bounded, until the follower let go of the chat list.
  bool follower_ended() {
    for (int i = 0; i < 10'000 && list.receiver_count() > 0; ++i) std::this_thread::sleep_for(1ms);
    return list.receiver_count() == 0;
  }

  testing::Runtime rt{2};
  std::shared_ptr<Runs> runs;
  async::WatchSender<ChatList> list;
};

// Chats that leave the list with a run get it stopped, in parallel and
// without the follower waiting for the stops; chats without a run are left
// alone and logged about by nobody.
TEST(ChatDeletions, StopsTheRunsOfChatsThatLeaveTheList) {
  testing::LogCapture logs;
  Follower f({"a", "b", "d"}, chats({"a", "b", "c", "d"}));

  f.list.send(chats({"d"}));  // a and b with runs, c without
  std::vector<std::string> stopped{f.next_stop(), f.next_stop()};
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"a", "b"}));

  // Neither stop has ended, and the follower goes on all the same.
  f.list.send(chats({}));
  EXPECT_EQ(f.next_stop(), "d");

  std::vector<std::string> logged;
  for (const auto& e : logs.with_message("chat deleted; ending its run")) {
    EXPECT_EQ(e.level, base::LogLevel::Info);
    EXPECT_EQ(e.target, "tavik_engine::sessions");
    logged.push_back(e.field("chat"));
  }
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"a", "b", "d"}));
}

// A chat that comes back is stopped again only when it leaves again.
TEST(ChatDeletions, AChatThatReturnsIsStoppedOnlyWhenItLeavesAgain) {
  Follower f({"a", "b"}, chats({"a", "b"}));
  f.list.send(chats({"b"}));
  EXPECT_EQ(f.next_stop(), "a");
  f.list.send(chats({"a", "b"}));
  f.list.send(chats({"a"}));
  // b's stop shows the lists before were seen; a was not stopped again.
  EXPECT_EQ(f.next_stop(), "b");
  f.list.send(chats({}));
  EXPECT_EQ(f.next_stop(), "a");
}

// A deleted chat's journal goes: at once without a run, once its run has
// stopped otherwise; other chats keep theirs.
TEST(ChatDeletions, ADeletedChatsJournalGoesOnceNoRunCanWriteToIt) {
  tavik::testing::TempDir tmp;
  auto journal = store::RunJournal::open(tmp.path());
  ASSERT_TRUE(journal) << journal.error().display();
  for (const char* chat : {"running", "idle", "kept"})
    ASSERT_TRUE((*journal)->append(chat, proto::AgentEvent{proto::AgentEvent::TextDelta{"hello"}}));
  (*journal)->note_user_stop("idle");
  (*journal)->flush_all();
  const auto file = [&](const char* chat) { return store::chat_path((*journal)->dir(), chat); };

  Follower f({"running"}, chats({"idle", "kept", "running"}));
  f.runs->journal_ = *journal;
  f.list.send(chats({"kept"}));
  EXPECT_EQ(f.next_stop(), "running");
  EXPECT_TRUE(tavik::testing::eventually([&] { return !std::filesystem::exists(file("idle")); }));
  EXPECT_FALSE((*journal)->user_stopped("idle"));
  EXPECT_TRUE(std::filesystem::exists(file("running"))) << "the run still writes to it";

  f.runs->release->fire();
  EXPECT_TRUE(tavik::testing::eventually([&] { return !std::filesystem::exists(file("running")); }));
  EXPECT_TRUE(std::filesystem::exists(file("kept")));
}

// The follower ends once the engine is gone or the chat list's sender is.
TEST(ChatDeletions, EndsWithTheEngineOrTheList) {
  {
    Follower f({"a"}, chats({"a"}));
    std::weak_ptr<Runs> weak = f.runs;
    auto runs = std::move(f.runs);
    runs->release->fire();
    runs.reset();
    ASSERT_TRUE(weak.expired());
    f.list.send(chats({}));
    EXPECT_TRUE(f.follower_ended());
    f.runs = std::make_shared<Runs>(std::set<std::string>{});  // for the destructor
  }
  {
    Follower f({"a"}, chats({"a"}));
    f.list.close();
    EXPECT_TRUE(f.follower_ended());
  }
}

}  // namespace
}  // namespace tavik::engine
