#pragma once
// A headless engine for benchmarks that measure a whole engine process: on a
// free port of its own data directory, killed when the object goes, and its
// resident memory read from /proc (once, or sampled for its peak). Its output
// goes to a file there, so its logging never waits on a pipe nobody reads.
// Its HOME is the bench's own (own_home.hpp): the login shell it asks for its
// environment never runs the machine user's start-up files.
// Programs that include it define TAVIK_ENGINE_BIN. TAVIK_BENCH_ENGINE_CPUS
// (a list as taskset takes it: "4,5" or "4-6") runs the engine on those
// cores alone, so that the benchmark's own clients, kept off them, do not
// share its processors and its figures are the engine's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "own_home.hpp"

extern char** environ;

namespace tavik::bench {

class EngineUnderTest {
 public:
  using Env = std::map<std::string, std::string>;
  using Clock = std::chrono::steady_clock;

  // `extra` adds to (or replaces) the engine's own variables; every other
  // TAVIK_ variable of this process is left out. `binary`, when given, is
  // the engine to run instead of this build's (an older one, measured
  // beside it).
  EngineUnderTest(const std::filesystem::path& data_dir, const Env& extra = {}, std::string binary = {})
      : data_dir_(data_dir), output_(data_dir / "engine-output.txt") {
    use_own_home();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry = *e;
      if (!entry.starts_with("TAVIK_") && !entry.starts_with("NO_COLOR=")) env.emplace_back(entry);
    }
    Env vars{{"TAVIK_DATA_DIR", data_dir.string()}, {"TAVIK_IPC_PORT", "0"}, {"NO_COLOR", "1"}};
    for (const auto& [name, value] : extra) vars[name] = value;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::string bin = binary.empty() ? engine_binary() : std::move(binary);
    std::string mode = "headless";
    std::vector<char*> argv{bin.data(), mode.data(), nullptr};
    // taskset sets the cores and becomes the engine: the process, and so
    // the pid waited for and read from /proc, stays the same.
    std::string taskset = "taskset", cpus_flag = "-c", cpus;
    if (const char* c = std::getenv("TAVIK_BENCH_ENGINE_CPUS"); c && *c) {
      cpus = c;
      argv = {taskset.data(), cpus_flag.data(), cpus.data(), bin.data(), mode.data(), nullptr};
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = cpus.empty() ? posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data())
                          : posix_spawnp(&pid_, taskset.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("could not start " + bin);
  }
  EngineUnderTest(const EngineUnderTest&) = delete;
  EngineUnderTest& operator=(const EngineUnderTest&) = delete;

  ~EngineUnderTest() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  // The port the engine listens on, once it says so; none when it ends or
  // `limit` passes first.
  std::optional<std::uint16_t> wait_listening(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    constexpr std::string_view kMarker = "IPC server listening port=";
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::ifstream in(output_);
      std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto at = seen.find(kMarker); at != std::string::npos) {
        std::size_t from = at + kMarker.size();
        std::size_t to = seen.find_first_not_of("0123456789", from);
        if (to != std::string::npos)
          return static_cast<std::uint16_t>(std::stoi(seen.substr(from, to - from)));
      }
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // A line of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB; 0 when absent.
  double status_mib(std::string_view key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
        return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
  }
  double rss_mib() const { return status_mib("VmRSS"); }

  // The processor time the engine used so far, all its threads (those that
  // ended too), user and system, in ms: /proc/<pid>/stat's utime and stime,
  // in clock ticks. 0 when it cannot be read.
  double cpu_ms() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command, which is in parentheses and may hold spaces.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The person's token the engine wrote into its data directory.
  std::string token() const {
    std::ifstream in(data_dir_ / "ipc-token");
    std::string t;
    std::getline(in, t);
    return t;
  }

  // Kills the engine at once (SIGKILL), as a crash would end it, and reaps it.
  void kill_hard() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Waits up to `limit` for the engine to end by itself; whether it did.
  bool wait_exit(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static std::string engine_binary() {
    if (const char* b = std::getenv("TAVIK_ENGINE_BIN"); b && *b) return b;
    return TAVIK_ENGINE_BIN;
  }
  std::filesystem::path data_dir_;
  std::filesystem::path output_;
  pid_t pid_ = -1;
};

// Samples the engine's resident memory every 20 ms while it lives, keeping
// the highest.
class RssPeak {
 public:
  explicit RssPeak(const EngineUnderTest& engine)
      : thread_([this, &engine] {
          while (!stop_.load()) {
            double now = engine.rss_mib();
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~RssPeak() { stop(); }
  double stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// A new folder of its own under the temporary folder, its name beginning
// with `prefix`.
inline std::filesystem::path make_bench_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The clients read the person's token from the engine's data directory
// alone, whatever the shell that started the benchmark holds.
inline void forget_callers_tokens() {
  ::unsetenv("TAVIK_IPC_TOKEN_FILE");
  ::unsetenv("TAVIK_IPC_TOKEN");
  ::unsetenv("TAVIK_CHAT_ID");
}

}  // namespace tavik::bench
