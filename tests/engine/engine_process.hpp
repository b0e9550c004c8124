#pragma once
// A `tavik-engine` process started for a test: its standard output and
// error are collected in the background, and every wait is bounded. The
// process is killed if the test leaves it running. Unless the test names
// its TMPDIR, its temporary folder is one of its own, removed once it has
// ended, so that what a killed engine keeps there is not left behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/run_on.hpp"
#include "engine/core/runtime.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_search.hpp"

extern char** environ;

namespace tavik::testing {

class EngineProcess {
 public:
  EngineProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    if (!env.contains("TMPDIR")) own_tmp_.emplace();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // Nothing of the test's own: what the engine holds is what it opened.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.contains(name) && name != "TMPDIR") env_text.push_back(entry);
    }
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    if (own_tmp_) env_text.push_back("TMPDIR=" + own_tmp_->path().string());
    std::vector<std::string> argv = {engine_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> envp, argp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("spawn failed");
    }
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  ~EngineProcess() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // Waits until the output holds `marker`; the text that follows it up to
  // the next white space, or none when the time runs out.
  std::optional<std::string> wait_for(const std::string& marker, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool ended = exited();
      std::string text = output();
      if (auto at = text.find(marker); at != std::string::npos) {
        auto from = at + marker.size();
        auto to = text.find_first_of(" \t\r\n", from);
        if (to != std::string::npos || ended)
          return text.substr(from, to == std::string::npos ? to : to - from);
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (-1 when ended by a signal), or none when it still runs
  // after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
      if (exited()) break;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reader_.joinable()) reader_.join();
    return exit_code_;
  }

 private:
  bool exited() {
    if (exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  std::optional<TempDir> own_tmp_;  // the engine's temporary folder, unless the test named one
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;  // guards output_
  std::string output_;
  std::thread reader_;
};

// The ids of `ids` that a listed item's text names, each as a JSON string,
// in the order of `ids`.
inline std::vector<std::string> named_in(std::string_view listed, const std::vector<std::string>& ids) {
  std::vector<std::string> named;
  for (const std::string& id : ids)
    if (contains(listed, "\"" + id + "\"")) named.push_back(id);
  return named;
}

inline json::Value rpc_params(std::string_view text) {
  return *json::parse(text);
}

// The reply to `method` as compact text, or "error: " and the error's text.
inline engine::Task<std::string> rpc_call(rpc::RpcClient& client, std::string method,
                                          std::string params_text) {
  const json::Value params = rpc_params(params_text);
  auto reply = co_await client.call(std::move(method), params);
  if (!reply) co_return "error: " + reply.error().display();
  co_return json::to_text(*reply);
}

// The stream's next item as text; "end" once it ended, "timed out" when
// nothing came within the limit.
inline engine::Task<std::string> rpc_next(rpc::RpcSubscription& stream,
                                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto item = co_await async::within(stream.next(), limit);
  if (!item) co_return "timed out";
  if (!*item) co_return "end";
  co_return json::to_text(**item);
}

// The engine's own device id, or "error: " and the error's text.
inline engine::Task<std::string> rpc_device_id(rpc::RpcClient& client) {
  auto info = co_await client.call("EngineInfo", json::Value());
  if (!info) co_return "error: " + info.error().display();
  co_return std::string((*info)->find("deviceId")->as_string());
}

// Sends Mutate with the members `before`, the engine's own device id, the
// folder `path` under `folder_key`, and the members `after`; the reply as
// text.
inline engine::Task<std::string> rpc_mutate_here(rpc::RpcClient& client, std::string before, std::string folder_key,
                                                 std::string path, std::string after = "") {
  const std::string device = co_await rpc_device_id(client);
  if (device.starts_with("error: ")) co_return device;
  std::string text = "{" + before + R"(,"deviceId":")" + device + R"(",")" + folder_key + R"(":)";
  json::append_string(text, path);
  text += after + "}";
  co_return co_await rpc_call(client, "Mutate", std::move(text));
}

// Makes a chat of the mock harness on the engine's own device, working in
// `cwd`; the Mutate reply as text.
inline engine::Task<std::string> rpc_create_mock_chat(rpc::RpcClient& client, std::string chat_id, std::string cwd) {
  std::string before = R"("op":"createChat","chatId":")" + chat_id + R"(")";
  co_return co_await rpc_mutate_here(client, std::move(before), "cwd", std::move(cwd),
                                     R"(,"config":{"harness":"mock","sandbox":"workspace-write"})");
}

// Makes a space on the engine's own device at `path`; the Mutate reply as
// text.
inline engine::Task<std::string> rpc_create_space(rpc::RpcClient& client, std::string space_id, std::string path) {
  std::string before = R"("op":"createSpace","spaceId":")" + space_id + R"(")";
  co_return co_await rpc_mutate_here(client, std::move(before), "path", std::move(path));
}

// Waits `span` without holding a thread.
inline engine::Task<void> rpc_pause(std::chrono::milliseconds span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return;
}

// The chat's transcript as a new watcher's opening reset ("timed out" when
// it does not come within `limit`).
inline engine::Task<std::string> rpc_transcript(rpc::RpcClient& client, std::string chat,
                                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const json::Value params = rpc_params(R"({"chatId":")" + chat + R"("})");
  auto watch = co_await client.subscribe("WatchDocMessages", params);
  if (!watch) co_return "error: " + watch.error().display();
  co_return co_await rpc_next(*watch, limit);
}

// Reads the chat's transcript again until `done` holds for it, for `bound`
// at most, each read waiting `read_limit` at most; the last one read.
template <class Done>
engine::Task<std::string> rpc_transcript_until(
    rpc::RpcClient& client, std::string chat, Done done,
    std::chrono::seconds bound = std::chrono::seconds(30),
    std::chrono::milliseconds read_limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string text = co_await rpc_transcript(client, chat, read_limit);
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    co_await rpc_pause(std::chrono::milliseconds(100));
    text = co_await rpc_transcript(client, chat, read_limit);
  }
  co_return text;
}

// Runs `body` (a coroutine taking an `rpc::RpcClient&`) with a person's
// connection to the engine listening on `port` for `data_dir`.
template <class Body>
void with_engine_client(std::uint16_t port, const std::filesystem::path& data_dir, Body body) {
  auto rt = engine::Runtime::create(2).value();
  rt->block_on([&]() -> engine::Task<void> {
    auto client = co_await rpc::connect_engine(port, data_dir);
    EXPECT_TRUE(client) << client.error().display();
    if (client) co_await body(*client);
  }());
}

// An engine process on its own temporary data directory and a free port,
// with the harness mocked; `start` waits until it listens.
class EngineProcessTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kListenLimit{30};

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars{{"TAVIK_DATA_DIR", tmp_.path().string()},
                                            {"TAVIK_IPC_PORT", "0"},
                                            {"NO_COLOR", "1"},
                                            {"TAVIK_HARNESS", "mock"}};
    for (const auto& [name, value] : extra_env_) vars[name] = value;
    return vars;
  }

  void start(std::vector<std::string> args = {}) {
    engine_ = std::make_unique<EngineProcess>(args, env());
    auto port = engine_->wait_for("IPC server listening port=", kListenLimit);
    ASSERT_TRUE(port) << engine_->output();
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
  }

  // Runs `body` with a person's connection to the engine.
  template <class Body>
  void with_client(Body body) {
    with_engine_client(port_, tmp_.path(), std::move(body));
  }

  TempDir tmp_;
  std::map<std::string, std::string> extra_env_;  // more of the engine's environment
  std::unique_ptr<EngineProcess> engine_;
  std::uint16_t port_ = 0;
};

}  // namespace tavik::testing
