#include "visual/checker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "platform/spawn.hpp"

extern char** environ;

// The process allocator's error hook, when the allocator is mimalloc: its
// C++ allocation calls end the process themselves once memory runs out, and
// call no new-handler first.
extern "C" void mi_register_error(void (*fun)(int err, void* arg), void* arg) __attribute__((weak));

namespace tavik::visual {
namespace {

// How long past the check's own limit the child has to say so itself
// before it is killed.
constexpr std::chrono::seconds kChildGrace{2};
// CPU time of the child: its whole check's limit, then the grace. One
// thread runs the check, so it cannot use more CPU than wall time passes;
// this ends a child whose clock of the wall the check no longer reads.
constexpr rlim_t kChildCpuSeconds = static_cast<rlim_t>((kCheckLimit + kChildGrace).count());
// A request holds a script of at most 256 KB and assets of at most 10 MB.
constexpr std::size_t kMaxRequestBytes = 64U << 20;

// The child's exit statuses that are not a written outcome.
constexpr int kOutOfMemoryStatus = 86;
constexpr int kBadRequestStatus = 85;

// ---- the request and the outcome, as the two sides of one build write them

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  template <class T>
  std::optional<T> number() {
    T v{};
    if (rest_.size() < sizeof v) return std::nullopt;
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return v;
  }
  std::optional<std::string_view> text() {
    auto size = number<std::uint64_t>();
    if (!size || *size > rest_.size()) return std::nullopt;
    std::string_view out = rest_.substr(0, *size);
    rest_.remove_prefix(*size);
    return out;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::string request_bytes(std::string_view source, std::uint64_t seed, const Assets& assets) {
  std::string out;
  std::size_t size = 32 + source.size();
  for (const auto& [name, bytes] : *assets.files) size += 16 + name.size() + bytes->size();
  out.reserve(size);
  put_u64(out, seed);
  put_text(out, source);
  put_u32(out, static_cast<std::uint32_t>(assets.files->size()));
  for (const auto& [name, bytes] : *assets.files) {
    put_text(out, name);
    put_text(out, *bytes);
  }
  return out;
}

struct Request {
  std::string_view source;
  std::uint64_t seed = 0;
  AssetFiles files;
};

std::optional<Request> read_request(std::string_view bytes) {
  Reader in(bytes);
  Request out;
  auto seed = in.number<std::uint64_t>();
  auto source = in.text();
  auto count = in.number<std::uint32_t>();
  if (!seed || !source || !count) return std::nullopt;
  out.seed = *seed;
  out.source = *source;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = in.text();
    auto content = in.text();
    if (!name || !content) return std::nullopt;
    out.files.emplace(std::string(*name), std::make_shared<const std::string>(*content));
  }
  if (!in.done()) return std::nullopt;
  return out;
}

std::string outcome_bytes(const VisualResult<CheckReport>& checked) {
  std::string out;
  out.push_back(checked ? '\1' : '\0');
  if (!checked) {
    put_text(out, checked.error().message);
    return out;
  }
  put_u32(out, checked->nodes);
  put_u32(out, checked->interactions);
  put_u32(out, static_cast<std::uint32_t>(checked->prints.size()));
  for (const std::string& line : checked->prints) put_text(out, line);
  return out;
}

// The outcome the child wrote, or none when it wrote no whole one.
std::optional<VisualResult<CheckReport>> read_outcome(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const bool passed = bytes[0] == '\1';
  Reader in(bytes.substr(1));
  if (!passed) {
    auto message = in.text();
    if (!message || !in.done()) return std::nullopt;
    return visual_error(std::string(*message));
  }
  CheckReport report;
  auto nodes = in.number<std::uint32_t>();
  auto interactions = in.number<std::uint32_t>();
  auto lines = in.number<std::uint32_t>();
  if (!nodes || !interactions || !lines) return std::nullopt;
  report.nodes = *nodes;
  report.interactions = *interactions;
  for (std::uint32_t i = 0; i < *lines; ++i) {
    auto line = in.text();
    if (!line) return std::nullopt;
    report.prints.emplace_back(*line);
  }
  if (!in.done()) return std::nullopt;
  return report;
}

// Whether this build's allocator is the address sanitizer's, which takes
// its memory in ways a data limit cannot stop cleanly (it waits for ever
// on a lock once the limit refuses it); it is told its own limit instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// ---- the engine's side

std::mutex program_mutex;
std::filesystem::path program_override;  // guarded by program_mutex

std::string checker_program() {
  std::lock_guard lock(program_mutex);
  // The running executable itself, even once an update has replaced its
  // file: the child is always the build that asks.
  return program_override.empty() ? std::string("/proc/self/exe") : program_override.string();
}

struct Child {
  pid_t pid = -1;
  base::UniqueFd socket;  // our end; the child's standard input and output
};

// Starts the checker child with one end of a socket pair as its standard
// input and output, standard error on /dev/null, and no other descriptor
// (whatever this process holds, close-on-exec or not). An errno on failure.
std::expected<Child, int> start_child(const std::string& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
  base::UniqueFd ours(pair[0]);
  base::UniqueFd theirs(pair[1]);
  // Kept off the three stream numbers, which the child's own streams take
  // before its end is put in place.
  if (theirs.get() < 3) {
    const int moved = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    theirs = base::UniqueFd(moved);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return std::unexpected(e);
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(e);
  }
  sigset_t none, defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXCPU, SIGSEGV, SIGBUS, SIGABRT, SIGCHLD, SIGHUP, SIGINT, SIGTERM})
    ::sigaddset(&defaults, sig);
  int e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!e) e = ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
  if (!e) e = ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
  if (!e) e = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string mode(kCheckerMode);
  std::string path = program;
  char* argv[] = {path.data(), mode.data(), nullptr};
  std::vector<std::string> owned_env;
  std::vector<char*> env;
  if constexpr (kSanitizedAllocator) {
    const std::string limit = "hard_rss_limit_mb=" + std::to_string((kCheckerMemoryBytes >> 20) + 256);
    bool found = false;
    for (char** entry = environ; *entry; ++entry) {
      owned_env.emplace_back(*entry);
      if (owned_env.back().starts_with("ASAN_OPTIONS=")) {
        owned_env.back() += ":" + limit;
        found = true;
      }
    }
    if (!found) owned_env.push_back("ASAN_OPTIONS=" + limit);
    for (std::string& entry : owned_env) env.push_back(entry.data());
    env.push_back(nullptr);
  }
  Child child;
  if (!e) e = platform::spawn_program(&child.pid, path.c_str(), &actions, &attr, argv, env.empty() ? environ : env.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e) return std::unexpected(e);
  child.socket = std::move(ours);
  return child;
}

enum class Exchange { Closed, TimedOut };

// Sends the request, then reads what comes back until the child closes its
// end or `until` passes. A child that stops reading early only ends the
// sending.
Exchange exchange(int fd, std::string_view request, std::string& reply, Clock::time_point until) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool sending = true;
  char buffer[1 << 16];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Exchange::TimedOut;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return Exchange::Closed;
    if (ready <= 0) continue;
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == request.size()) {
        sending = false;
        ::shutdown(fd, SHUT_WR);
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) return Exchange::Closed;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Exchange::Closed;
      }
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// How the child ended, once it is certain to have: the wait status.
int reap(pid_t pid) {
  if (pid <= 0) return 0;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// ---- the child's side

void lower_limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return;
  rlimit want{std::min(now.rlim_cur, soft), std::min(now.rlim_max, hard)};
  want.rlim_cur = std::min(want.rlim_cur, want.rlim_max);
  ::setrlimit(resource, &want);
}

// The private writable memory this process holds, in bytes (what the data
// limit counts), or none when it cannot be read.
std::optional<std::uint64_t> data_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmData:")) continue;
    return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return std::nullopt;
}

// Limits taken before the request is read, so that nothing the visual holds
// runs without them.
void limit_this_process() {
  // The child must not outlive the thread of the engine that waits for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  lower_limit(RLIMIT_CORE, 0, 0);
  lower_limit(RLIMIT_CPU, kChildCpuSeconds, kChildCpuSeconds + 1);
  lower_limit(RLIMIT_STACK, kCheckerStackBytes, RLIM_INFINITY);
  if (!kSanitizedAllocator)
    if (auto used = data_in_use()) lower_limit(RLIMIT_DATA, *used + kCheckerMemoryBytes, RLIM_INFINITY);
  // Out of memory in any library's allocation ends the child with a status
  // of its own, told apart from a crash.
  std::set_new_handler([] { ::_exit(kOutOfMemoryStatus); });
  if (mi_register_error != nullptr) {
    mi_register_error(
        [](int err, void*) {
          if (err == ENOMEM) ::_exit(kOutOfMemoryStatus);
        },
        nullptr);
  }
}

[[noreturn]] void run_fault(std::string_view fault) {
  if (fault == "crash") ::raise(SIGSEGV);
  std::vector<std::unique_ptr<char[]>> held;
  for (;;) {
    constexpr std::size_t kBlock = 1 << 20;
    // Left unset but for a byte a page, which is what makes the memory the
    // process's own: setting every byte only spends time (under the address
    // sanitizer, a checked store per byte) before the limit is reached.
    auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    for (std::size_t at = 0; at < kBlock; at += 4096) static_cast<volatile char*>(block.get())[at] = 1;
    held.push_back(std::move(block));
  }
}

bool read_all(int fd, std::string& out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (out.size() + static_cast<std::size_t>(n) > kMaxRequestBytes) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void set_checker_program(std::filesystem::path program) {
  std::lock_guard lock(program_mutex);
  program_override = std::move(program);
}

VisualResult<CheckReport> check_contained(std::string_view source, std::uint64_t seed, const Assets& assets) {
  CheckTurns& turns = CheckTurns::shared();
  if (!turns.take(Clock::now() + kCheckLimit)) return visual_error(std::string(kCheckerBusyText));
  HeldTurn turn(turns);
  const std::string request = request_bytes(source, seed, assets);
  auto child = start_child(checker_program());
  if (!child) return visual_error(std::string(kCheckerNotStartedText));
  std::string reply;
  const Exchange ended = exchange(child->socket.get(), request, reply, Clock::now() + kCheckLimit + kChildGrace);
  child->socket.reset();
  // The child is killed whatever it did: once it has answered nothing of it
  // is needed, and it may still be closing a script's state.
  const int status = reap(child->pid);
  if (auto outcome = read_outcome(reply)) return std::move(*outcome);
  if (ended == Exchange::TimedOut) return visual_error(std::string(kCheckTooLongText));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryStatus)
    return visual_error(std::string(kCheckOutOfMemoryText));
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return visual_error(std::string(kCheckTooLongText));
  return visual_error(std::string(kCheckCrashedText));
}

int serve_checker_child() {
  limit_this_process();
  std::string bytes;
  if (!read_all(0, bytes)) return kBadRequestStatus;
  auto request = read_request(bytes);
  if (!request) return kBadRequestStatus;
  if (const char* fault = std::getenv(kCheckerFaultVariable); fault && *fault) run_fault(fault);
  auto checked = check_with_assets(request->source, request->seed, Assets::from(std::move(request->files)));
  if (!write_all(1, outcome_bytes(checked))) return kBadRequestStatus;
  // Nothing of the check is left to close: the process ends here, without
  // running what the state or the libraries would at exit.
  ::_exit(0);
}

}  // namespace tavik::visual
