// A real engine that may start no further thread or process (a pids
// cgroup at its current count): a turn that cannot start says so in its
// chat, and once the limit is lifted the chat answers its next message as
// ever.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_process.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pids cgroup (version 1) of the test's own, removed at the end; where
// none can be made, `why_not` says why.
class PidsCgroup {
 public:
  PidsCgroup() {
    const fs::path root = "/sys/fs/cgroup/pids";
    if (!fs::exists(root / "cgroup.procs")) {
      why_not_ = "no pids cgroup hierarchy at " + root.string();
      return;
    }
    path_ = root / ("tavik-test-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directory(path_, ec);
    if (ec || !fs::exists(path_ / "pids.max")) {
      why_not_ = "a pids cgroup could not be made: " + ec.message();
      path_.clear();
    }
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  ~PidsCgroup() {
    if (path_.empty()) return;
    // Whatever is left goes back to the root group, so the folder can go.
    std::ifstream procs(path_ / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) write("/sys/fs/cgroup/pids/cgroup.procs", pid);
    std::error_code ec;
    fs::remove(path_, ec);
  }

  bool made() const { return !path_.empty(); }
  const std::string& why_not() const { return why_not_; }
  bool add(pid_t pid) { return write(path_ / "cgroup.procs", std::to_string(pid)); }
  // No task beyond those it holds now.
  bool freeze_count() {
    std::ifstream current(path_ / "pids.current");
    std::string count;
    return std::getline(current, count) && write(path_ / "pids.max", count);
  }
  bool lift() { return write(path_ / "pids.max", "max"); }

 private:
  static bool write(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text << '\n';
    out.flush();
    return static_cast<bool>(out);
  }
  fs::path path_;
  std::string why_not_;
};

class LimitedEngine : public tavik::testing::EngineProcessTest {};

bool answered(const std::string& transcript, std::string_view after) {
  const auto at = transcript.rfind(after);
  return at != std::string::npos && transcript.find(R"("role":"assistant")", at) != std::string::npos &&
         !tavik::testing::contains(transcript, R"("status":"streaming")");
}

TEST_F(LimitedEngine, ATurnThatCannotStartIsReportedAndTheChatTakesTheNextMessage) {
  PidsCgroup group;
  if (!group.made()) GTEST_SKIP() << group.why_not();
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string folder = tmp_.path().string();
    EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "c", folder), R"({"ok":true})");
    const std::string warm = R"({"chatId":"c","text":"first of all"})";
    EXPECT_TRUE((co_await tavik::testing::rpc_call(client, "QueueMessage", warm)).starts_with(R"({"id":")"));
    std::string text = co_await tavik::testing::rpc_transcript_until(
        client, "c", [](const std::string& t) { return answered(t, "first of all"); });
    EXPECT_TRUE(answered(text, "first of all")) << text;

    EXPECT_TRUE(group.add(engine_->pid()));
    EXPECT_TRUE(group.freeze_count());
    const std::string limited = R"({"chatId":"c","text":"while limited"})";
    EXPECT_TRUE((co_await tavik::testing::rpc_call(client, "QueueMessage", limited)).starts_with(R"({"id":")"));
    text = co_await tavik::testing::rpc_transcript_until(client, "c", [](const std::string& t) {
      return tavik::testing::contains(t, "while limited") && tavik::testing::contains(t, R"("kind":"error")");
    });
    EXPECT_TRUE(tavik::testing::contains(text, R"("kind":"error")")) << text << engine_->output();

    EXPECT_TRUE(group.lift());
    const std::string after = R"({"chatId":"c","text":"room again"})";
    EXPECT_TRUE((co_await tavik::testing::rpc_call(client, "QueueMessage", after)).starts_with(R"({"id":")"));
    text = co_await tavik::testing::rpc_transcript_until(client, "c",
                                                         [](const std::string& t) { return answered(t, "room again"); });
    EXPECT_TRUE(answered(text, "room again")) << text;
  });
  // Said once in the log, after the retries a passing shortage gets.
  EXPECT_EQ(tavik::testing::occurrences(engine_->output(), "run failed to start chat="), 1u) << engine_->output();
}

}  // namespace
}  // namespace tavik::engine
