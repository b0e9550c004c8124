// Checkout diffs through a real headless engine over its WebSocket: a
// chat's checkout diff, one file's two sides, a discard refused for a stale
// confirmation (nothing changes) and one that restores the tree, and hostile
// revisions that never reach git as options. A confirmed discard runs to
// its end after the connection that asked for it has gone.

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/eventually.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::rpc_call;
using tavik::testing::git_in;
using tavik::testing::file_bytes;

class DiffHeadless : public testing::EngineProcessTest {
 protected:
  DiffHeadless() : repo_(fs::canonical(work_.path())) {
    git_in(repo_, {"init", "-q", "-b", "main"});
    std::ofstream(repo_ / "a.txt") << "one\ntwo\n";
    std::ofstream(repo_ / "b.txt") << "bee\n";
    git_in(repo_, {"add", "-A"});
    git_in(repo_, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "first"});
  }
  testing::TempDir work_;
  fs::path repo_;
};

TEST_F(DiffHeadless, DiffFileTextsAndAConfirmedDiscard) {
  start({"headless"});
  std::ofstream(repo_ / "a.txt") << "one\n2\n";
  fs::remove(repo_ / "b.txt");
  fs::create_directories(repo_ / "new" / "deep");
  std::ofstream(repo_ / "new" / "deep" / "c.txt") << "sea\n";
  const fs::path outside = work_.path().parent_path() / ("truncated-by-" + repo_.filename().string());
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    // A folder no chat or repository names is refused before git runs.
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}"),
              "error: cwd is not a known checkout on this device");
    EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, "c1", repo_.string()), R"({"ok":true})");

    const std::string diff = co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}");
    EXPECT_EQ(testing::member(diff, "cwd"), repo_.string()) << diff;
    EXPECT_EQ(testing::member(diff, "additions"), "2") << diff;
    EXPECT_EQ(testing::member(diff, "deletions"), "2") << diff;
    const std::string checksum = testing::member(diff, "checksum");
    const std::string checkout = testing::member(diff, "checkoutId");
    EXPECT_EQ(checksum.size(), 64u);

    const std::string texts = co_await rpc_call(
        client, "GetCheckoutFileDiffText",
        R"({"checkoutId":")" + checkout + R"(","cwd":)" + testing::quoted(repo_.string()) + R"(,"path":"a.txt","diffChecksum":")" +
            checksum + R"("})");
    EXPECT_EQ(testing::member(texts, "oldText"), "one\ntwo\n") << texts;
    EXPECT_EQ(testing::member(texts, "newText"), "one\n2\n") << texts;
    EXPECT_EQ(testing::member(texts, "stale"), "false") << texts;
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutFileDiffText",
                                R"({"checkoutId":")" + checkout + R"(","cwd":)" + testing::quoted(repo_.string()) +
                                    R"(,"path":"a.txt","diffChecksum":"old"})"),
              R"({"diffChecksum":"old","oldText":null,"newText":null,"oldContentHash":null,"newContentHash":null,)"
              R"("binary":false,"truncated":false,"stale":true})");

    // Revisions are verified before git sees them: none becomes an option.
    EXPECT_EQ(co_await rpc_call(client, "GetCheckoutDiff",
                                R"({"cwd":)" + testing::quoted(repo_.string()) + R"(,"mode":"branch","baseRef":)" +
                                    testing::quoted("--output=" + outside.string()) + "}"),
              "error: Invalid ref name: --output=" + outside.string());
    EXPECT_FALSE(fs::exists(outside));
    const std::string unknown = co_await rpc_call(
        client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + R"(,"mode":"commit","commitSha":"nope"})");
    EXPECT_TRUE(unknown.starts_with("error: ")) << unknown;

    // A confirmation of another state is refused and nothing changes.
    EXPECT_EQ(co_await rpc_call(client, "DiscardWorkingTree",
                                R"({"chatId":"c1","checkoutId":")" + checkout + R"(","expectedChecksum":"stale"})"),
              "error: working tree changed since the confirmation was opened");
    EXPECT_EQ(file_bytes(repo_ / "a.txt"), "one\n2\n");
    EXPECT_TRUE(fs::exists(repo_ / "new" / "deep" / "c.txt"));

    const std::string discarded = co_await rpc_call(
        client, "DiscardWorkingTree",
        R"({"chatId":"c1","checkoutId":")" + checkout + R"(","expectedChecksum":")" + checksum + R"("})");
    EXPECT_EQ(testing::member(discarded, "ok"), "true") << discarded;
    const std::string after = co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}");
    EXPECT_EQ(testing::member(discarded, "checksum"), testing::member(after, "checksum")) << after;
    EXPECT_EQ(testing::member(after, "files"), "[]") << after;
  });
  EXPECT_EQ(file_bytes(repo_ / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(file_bytes(repo_ / "b.txt"), "bee\n");
  EXPECT_FALSE(fs::exists(repo_ / "new"));
  EXPECT_TRUE(fs::exists(repo_));
}

// A tracked file replaced by a FIFO is a changed entry like any other: the
// discard the person confirms puts the file back, and the rest with it.
TEST_F(DiffHeadless, ADiscardPutsBackATrackedFileThatAFifoReplaced) {
  start({"headless"});
  fs::remove(repo_ / "b.txt");
  ASSERT_EQ(::mkfifo((repo_ / "b.txt").c_str(), 0644), 0);
  std::ofstream(repo_ / "a.txt") << "changed\n";
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, "c1", repo_.string()), R"({"ok":true})");
    const std::string diff = co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}");
    EXPECT_NE(diff.find(R"("b.txt")"), std::string::npos) << diff;
    const std::string discarded = co_await rpc_call(
        client, "DiscardWorkingTree",
        R"({"chatId":"c1","checkoutId":")" + testing::member(diff, "checkoutId") + R"(","expectedChecksum":")" +
            testing::member(diff, "checksum") + R"("})");
    EXPECT_EQ(testing::member(discarded, "ok"), "true") << discarded;
  });
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(repo_ / "b.txt")));
  EXPECT_EQ(file_bytes(repo_ / "b.txt"), "bee\n");
  EXPECT_EQ(file_bytes(repo_ / "a.txt"), "one\ntwo\n");
}

// Another program writes into the checkout while a confirmed discard runs:
// the engine's git makes a new file and edits a file the confirmed diff
// did not show just as the discard's N-th status starts. Whichever status
// it is, what was made after the confirmation survives, and the reply is
// no success.
TEST_F(DiffHeadless, ADiscardNeverTakesWhatChangedAfterItsConfirmedDiff) {
  testing::TempDir tools;
  const fs::path gate = tools.path() / "gate";
  fs::create_directories(tools.path() / "bin");
  fs::create_directories(gate);
  auto sh = [](const std::string& text) { return "'" + text + "'"; };
  // Once armed, each status call claims the next number; the one named by
  // "strike" writes first.
  const fs::path wrapper = tools.path() / "bin" / "git";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "case \" $* \" in *\" status --porcelain=v1 -z --untracked-files=all\"*)\n"
                         << "  if [ -e " << sh((gate / "armed").string()) << " ]; then\n"
                         << "    n=1; while ! mkdir " << sh((gate / "s").string()) << "$n 2>/dev/null; do n=$((n+1)); done\n"
                         << "    if [ \"$n\" = \"$(cat " << sh((gate / "strike").string()) << ")\" ]; then\n"
                         << "      printf 'late\\n' > " << sh((repo_ / "late.txt").string()) << "\n"
                         << "      printf 'edited late\\n' > " << sh((repo_ / "b.txt").string()) << "\n"
                         << "    fi\n"
                         << "  fi;;\n"
                         << "esac\n"
                         << "exec " << sh(tavik::testing::program_on_path("git")) << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  extra_env_["PATH"] = (tools.path() / "bin").string() + ":" + std::getenv("PATH");
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, "c1", repo_.string()), R"({"ok":true})");
    // The status calls of the discard: its first capture, the next one,
    // and the one after.
    for (int strike : {1, 2, 3}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(gate)) fs::remove_all(e.path(), ec);
      fs::remove(repo_ / "late.txt", ec);
      std::ofstream(repo_ / "b.txt", std::ios::trunc) << "bee\n";
      std::ofstream(repo_ / "a.txt", std::ios::trunc) << "one\nconfirmed\n";
      const std::string diff =
          co_await rpc_call(client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}");
      EXPECT_EQ(testing::member(diff, "files").find("b.txt"), std::string::npos) << diff;
      std::ofstream(gate / "strike") << strike;
      std::ofstream(gate / "armed") << "";
      const std::string reply = co_await rpc_call(
          client, "DiscardWorkingTree",
          R"({"chatId":"c1","checkoutId":")" + testing::member(diff, "checkoutId") + R"(","expectedChecksum":")" +
              testing::member(diff, "checksum") + R"("})");
      fs::remove(gate / "armed");
      EXPECT_TRUE(fs::exists(gate / ("s" + std::to_string(strike)))) << "strike " << strike << ": never reached";
      EXPECT_TRUE(reply.starts_with("error: ")) << "strike " << strike << ": " << reply;
      EXPECT_EQ(file_bytes(repo_ / "late.txt"), "late\n") << "strike " << strike;
      EXPECT_EQ(file_bytes(repo_ / "b.txt"), "edited late\n") << "strike " << strike;
    }
  });
}

// A loopback relay for one connection to the engine. `cut` ends the
// connection as a peer that vanished does: the client's side is shut, and
// the engine's is reset. Plain blocking sockets, each read on one thread
// only; `cut` shuts the client's down and wakes the readers, and the
// engine's is closed by the thread that reads it once nothing else writes
// to it.
class OneConnectionRelay {
 public:
  explicit OneConnectionRelay(std::uint16_t engine_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), size), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    port_ = ntohs(at.sin_port);
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // replaced once accepted
    engine_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    relaying_ = std::thread([this, engine_port] {
      const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(engine_port);
      if (accepted < 0 || ::connect(engine_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (accepted >= 0) ::close(accepted);
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ::close(std::exchange(client_, accepted));
        if (cut_) ::shutdown(client_, SHUT_RDWR);
      }
      std::thread up([this] { pump(client_, engine_); });
      pump(engine_, client_);
      up.join();
      // A reset, as from a peer that is gone.
      const linger now{1, 0};
      ::setsockopt(engine_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(std::exchange(engine_, -1));
    });
  }
  ~OneConnectionRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    cut();
    relaying_.join();
    for (int fd : {listener_, client_, engine_, wake_})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  void cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    ::shutdown(client_, SHUT_RDWR);
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

 private:
  // Until `from` ends or the cut; once `to` refuses, what comes is read and
  // dropped.
  void pump(int from, int to) const {
    char buf[16384];
    bool writing = true;
    for (;;) {
      pollfd ready[2] = {{from, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready[1].revents != 0) return;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t sent = 0; writing && sent < n;) {
        const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) writing = false;
        else sent += w;
      }
    }
  }

  const int wake_ = ::eventfd(0, EFD_CLOEXEC);
  std::mutex mutex_;  // guards client_'s replacement against a cut
  bool cut_ = false;
  int listener_ = -1, client_ = -1, engine_ = -1;
  std::uint16_t port_ = 0;
  std::thread relaying_;
};

TEST_F(DiffHeadless, AConfirmedDiscardRunsToItsEndAfterItsConnectionHasGone) {
  // Several batches of paths to restore, and untracked files to clean.
  fs::create_directories(repo_ / "tracked");
  for (int i = 0; i < 3000; ++i) std::ofstream(repo_ / "tracked" / ("file-" + std::to_string(i) + ".txt")) << i << "\n";
  git_in(repo_, {"add", "-A"});
  git_in(repo_, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "many"});
  for (int i = 0; i < 3000; ++i) std::ofstream(repo_ / "tracked" / ("file-" + std::to_string(i) + ".txt")) << "changed\n";
  fs::create_directories(repo_ / "loose");
  for (int i = 0; i < 200; ++i) std::ofstream(repo_ / "loose" / ("new-" + std::to_string(i) + ".txt")) << i << "\n";

  // The engine's git: a restore waits at a gate the test opens.
  testing::TempDir tools;
  const fs::path gate = tools.path() / "gate";
  fs::create_directories(tools.path() / "bin");
  fs::create_directories(gate);
  const fs::path wrapper = tools.path() / "bin" / "git";
  auto sh = [](const std::string& text) { return "'" + text + "'"; };
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "case \" $* \" in *\" restore \"*)\n"
                         << "  : > " << sh((gate / "started").string()) << "\n"
                         << "  while [ ! -e " << sh((gate / "open").string()) << " ]; do sleep 0.05; done;;\n"
                         << "esac\n"
                         << "exec " << sh(tavik::testing::program_on_path("git")) << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  extra_env_["PATH"] = (tools.path() / "bin").string() + ":" + std::getenv("PATH");
  start({"headless"});

  // Everything goes over one connection, through the relay.
  OneConnectionRelay relay(port_);
  auto asked = std::async(std::launch::async, [&] {
    std::string reply;
    // One thread: the client's socket is only ever touched from it.
    auto rt = Runtime::create(1).value();
    rt->block_on([&]() -> Task<void> {
      auto client = co_await rpc::connect_engine(relay.port(), tmp_.path());
      if (!client) {
        reply = "no connection: " + client.error().display();
        co_return;
      }
      EXPECT_EQ(co_await testing::rpc_create_mock_chat(*client, "c1", repo_.string()), R"({"ok":true})");
      const std::string diff =
          co_await rpc_call(*client, "GetCheckoutDiff", R"({"cwd":)" + testing::quoted(repo_.string()) + "}");
      EXPECT_EQ(testing::member(diff, "truncated"), "false") << diff.substr(0, 300);
      reply = co_await rpc_call(*client, "DiscardWorkingTree",
                                R"({"chatId":"c1","checkoutId":")" + testing::member(diff, "checkoutId") +
                                    R"(","expectedChecksum":")" + testing::member(diff, "checksum") + R"("})");
    }());
    return reply;
  });
  ASSERT_TRUE(tavik::testing::eventually([&] {
    return fs::exists(gate / "started") ||
           asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_TRUE(fs::exists(gate / "started")) << asked.get();
  relay.cut();
  EXPECT_TRUE(asked.get().starts_with("error: ")) << "the reply came before the connection went";
  // The engine has ended the connection and its requests.
  ASSERT_TRUE(engine_->wait_for("rpc: lost a viewport connection", std::chrono::seconds(60))) << engine_->output();
  // The request is gone; the discard it started is not.
  std::ofstream(gate / "open") << "";
  // The discard restores, then cleans, and removes the folders its clean
  // emptied last: once the untracked files' folder is gone it has run to
  // its end, and the status is clean. (Looking takes no lock the discard's
  // git needs.)
  EXPECT_TRUE(tavik::testing::eventually([&] { return !fs::exists(repo_ / "loose"); }));
  EXPECT_EQ(git_in(repo_, {"--no-optional-locks", "status", "--porcelain"}).substr(0, 300), "");
  EXPECT_EQ(file_bytes(repo_ / "tracked" / "file-2999.txt"), "2999\n");
  EXPECT_FALSE(fs::exists(repo_ / "loose"));
}

}  // namespace
}  // namespace tavik::engine

namespace tavik::engine {
namespace {

// The mock agent writes a file in its turn; the checkout-diff watch of its
// chat shows it.
TEST_F(DiffHeadless, TheCheckoutDiffWatchShowsWhatTheAgentWrites) {
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await testing::rpc_create_mock_chat(client, "c1", repo_.string()), R"({"ok":true})");
    auto stream = co_await client.subscribe("WatchCheckoutDiffs", testing::rpc_params(R"({"chatId":"c1"})"));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    // The checkout is followed from now on; its first capture shows no change.
    std::string first;
    for (int i = 0; i < 5 && first.find(R"("files":[])") == std::string::npos; ++i)
      first = co_await testing::rpc_next(*stream, std::chrono::seconds(20));
    EXPECT_NE(first.find(R"("files":[])"), std::string::npos) << first;

    const std::string queued = co_await rpc_call(
        client, "QueueCommand",
        R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"/touch made-by-agent.txt","harness":"mock","cwd":)" +
            testing::quoted(repo_.string()) + R"(,"sandbox":"workspace-write"}}})");
    EXPECT_FALSE(queued.starts_with("error")) << queued;
    std::string seen;
    for (int i = 0; i < 10 && seen.find("made-by-agent.txt") == std::string::npos; ++i)
      seen = co_await testing::rpc_next(*stream, std::chrono::seconds(20));
    EXPECT_NE(seen.find(R"("path":"made-by-agent.txt")"), std::string::npos) << seen;
    EXPECT_NE(seen.find(R"("cwd":)" + testing::quoted(repo_.string())), std::string::npos) << seen;
  });
}

}  // namespace
}  // namespace tavik::engine
