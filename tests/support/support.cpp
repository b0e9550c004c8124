#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavik::testing {

namespace {

ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  int stop_after_ms, std::string_view stop_once_printed = {});

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  return run(argv, env, -1);
}

ProcessResult run_process_until_stopped(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env, int stop_after_ms) {
  return run(argv, env, stop_after_ms);
}

ProcessResult run_process_until_printed(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env, std::string_view printed,
                                        int limit_ms) {
  return run(argv, env, limit_ms, printed);
}

namespace {

ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  int stop_after_ms, std::string_view stop_once_printed) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto key = entry.substr(0, entry.find('='));
    if (!env.contains(key)) env_text.push_back(entry);
  }
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int signals_sent = 0;
  // When the program printed what it was waited for, it is stopped at once:
  // the time limit is moved to now.
  auto printed = [&] {
    return !stop_once_printed.empty() && (result.out.find(stop_once_printed) != std::string::npos ||
                                          result.err.find(stop_once_printed) != std::string::npos);
  };
  while (open_count > 0) {
    int wait_ms = -1;
    if (signals_sent == 0 && printed())
      stop_after_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (stop_after_ms >= 0 && signals_sent < 2) {
      const auto due = start + std::chrono::milliseconds(stop_after_ms + signals_sent * 5000);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, signals_sent == 0 ? SIGTERM : SIGKILL);
        ++signals_sent;
        continue;
      }
      wait_ms = static_cast<int>(left);
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

std::string engine_binary() {
  const char* p = std::getenv("TAVIK_ENGINE_BIN");
  if (!p) throw std::runtime_error("TAVIK_ENGINE_BIN is not set");
  return p;
}

namespace {

// Removes `path` with everything in it. What a test leaves working in the
// folder as it goes (a store that closes its journal files late, a child
// that cleans up after itself) may take entries away or add some
// meanwhile, and a removal that finds an entry gone, or a folder that is
// no longer empty, stops there with the rest left: so it goes again while
// that is what stops it: each such go answers one entry the other side
// took or added, so the goes end with its work. Any other failure is the
// folder's own and ends it, and so does a bound well past any test's files,
// should what works there never stop.
void remove_folder(const std::filesystem::path& path) {
  constexpr int kMostGoes = 100'000;
  std::error_code ec;
  int goes = 0;
  do {
    std::filesystem::remove_all(path, ec);
  } while ((ec == std::errc::no_such_file_or_directory || ec == std::errc::directory_not_empty) &&
           ++goes < kMostGoes);
}

}  // namespace

std::filesystem::path source_dir() { return TAVIK_SOURCE_DIR; }
std::filesystem::path shared_dir() { return TAVIK_SHARED_DIR; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  remove_folder(path_);
}

CacheDir::CacheDir() {
  const char* home = std::getenv("HOME");
  auto base = std::filesystem::path(home && *home ? home : "/root") / ".cache" / "tavik-tests";
  std::filesystem::create_directories(base);
  std::string tmpl = (base / "home-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

CacheDir::~CacheDir() {
  remove_folder(path_);
}

}  // namespace tavik::testing
