#include "engine/terminals/terminals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "async/channel.hpp"
#include "async/notification.hpp"
#include "async/run_on.hpp"
#include "async/rw_gate.hpp"
#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "engine/core/runtime.hpp"
#include "engine/terminals/program_status.hpp"
#include "engine/terminals/replies.hpp"
#include "engine/terminals/shells.hpp"
#include "harness/process/owned.hpp"
#include "harness/process/proc_table.hpp"
#include "harness/process/registry.hpp"
#include "proto/terminal_event.hpp"

namespace tavik::engine {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proto::TerminalEvent;

namespace {

constexpr std::string_view kTarget = "terminals";
constexpr std::size_t kMaxInput = 65536;
constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kBacklogBytes = 1048576;
constexpr auto kBatchWindow = 4ms;
// A batch is sent once it holds this much, whatever the window.
constexpr std::size_t kMaxBatch = 262144;
constexpr std::size_t kChunkBytes = 4 * 1048576;
constexpr std::uint32_t kDetectReplies = 8;
constexpr auto kDetectWindow = 10s;
constexpr auto kIdleReap = 1800s;
constexpr auto kReapEvery = 60s;
constexpr std::size_t kMaxAssociations = 4096;
constexpr std::size_t kMaxClients = 16;
// A viewer with this much not yet read is dropped: a view that stops
// reading never grows the engine's memory.
constexpr std::size_t kViewerBacklog = 8 * 1048576;
// Input the program does not read within this long fails the write.
constexpr auto kWriteLimit = 10s;
constexpr auto kCloseGrace = 2s;

EngineError not_found() { return EngineError::other("Terminal not found"); }
EngineError message(std::string text) { return EngineError::other(std::move(text)); }
std::string os_text(int code) { return std::strerror(code); }

std::uint16_t clamp_cols(std::uint16_t cols) { return std::clamp<std::uint16_t>(cols, 2, 500); }
std::uint16_t clamp_rows(std::uint16_t rows) { return std::clamp<std::uint16_t>(rows, 1, 300); }

std::uint64_t cost(const TerminalEvent& e) { return e.kind == TerminalEvent::Kind::Data ? e.data.size() : 16; }

// The master side of a pseudo-terminal, shared by the terminal (writes,
// sizes) and its reader thread; closed with its last holder.
struct Pty {
  base::UniqueFd master;
  base::UniqueFd wake_read;
  base::UniqueFd wake_write;
  // One write at a time, whole; held across the waits for room.
  std::shared_ptr<async::RwGate> input = async::RwGate::create();

  void wake() {
    const char byte = 1;
    ssize_t ignored = ::write(wake_write.get(), &byte, 1);
    (void)ignored;
  }

  // Writes as much of `bytes` as the program's input takes, dropping what
  // was written: 0 once all is written, EAGAIN while the input is full, or
  // the errno of a failed write.
  int write_until_full(std::string_view& bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? errno : EAGAIN;
    }
    return 0;
  }

  // Writes all of `bytes`, waiting while the program's input is full, at
  // most `limit`; errno on failure.
  int write_all(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      if (int e = write_until_full(bytes); e != EAGAIN) return e;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      if (hung_up()) return EIO;
      pollfd p{master.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    }
  }

  // Every program's end of the terminal is closed: a full input is never
  // read again (writes go on failing with EAGAIN while the master reports
  // only a hang-up).
  bool hung_up() const {
    pollfd p{master.get(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // As write_all, waiting on the calling task's executor for the program to
  // make room: a terminal whose program does not read holds no thread.
  Task<int> write_all_waiting(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      if (int e = write_until_full(bytes); e != EAGAIN) co_return e;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) co_return ETIMEDOUT;
      if (hung_up()) co_return EIO;
      // Watched through a copy of the master made for this wait: a new
      // watch is told at once when there is room already, so room made
      // between the write and the wait is never missed.
      const int copy = ::fcntl(master.get(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) co_return errno;
      asio::posix::stream_descriptor room(co_await asio::this_coro::executor, copy);
      co_await async::within(
          room.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable)), left);
    }
  }
};

struct Viewer {
  async::Sender<TerminalEvent> tx;
  std::shared_ptr<std::atomic<std::size_t>> queued;
  bool answers_queries = false;
};

}  // namespace

struct LiveTerminal {
  std::string id;
  std::shared_ptr<BoundTerminal> bound = std::make_shared<BoundTerminal>();

  std::mutex mutex;  // guards everything below; taken after Terminals::mutex_
  ProgramTracker tracker;
  std::vector<Viewer> viewers;
  std::unique_ptr<HostReplies> replies;
  std::deque<TerminalEvent> backlog;
  std::uint64_t backlog_bytes = 0;
  std::uint64_t seq = 0;
  std::optional<pid_t> pid;
  Clock::time_point last_activity = Clock::now();
  Clock::time_point detect_window_start = Clock::now();
  std::uint32_t detect_replies = 0;
  std::optional<std::filesystem::path> action_script;
  std::unordered_map<std::string, std::uint64_t> client_seqs;
  std::shared_ptr<Pty> pty;  // taken away once the shell has exited
  bool exited = false;
  bool closing = false;
  std::optional<std::int32_t> exit_code;
  async::WakeNotification closed;  // the terminal was closed: the shell must go
  async::WakeNotification shell_gone;

  void delete_action_script() {
    if (auto path = std::exchange(action_script, std::nullopt)) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
  }

  // With the lock held.
  void emit(TerminalEvent event) {
    last_activity = Clock::now();
    backlog.push_back(event);
    backlog_bytes += cost(event);
    while (backlog.size() >= 2 && backlog_bytes > kBacklogBytes) {
      backlog_bytes -= cost(backlog.front());
      backlog.pop_front();
    }
    const std::size_t bytes = cost(event);
    std::erase_if(viewers, [&](Viewer& v) {
      if (v.queued->load() + bytes > kViewerBacklog) return true;
      v.queued->fetch_add(bytes);
      TerminalEvent copy = event;
      return v.tx.try_send(copy) != async::TrySend::Sent;
    });
    if (event.kind == TerminalEvent::Kind::Exit) {
      delete_action_script();
      exited = true;
      viewers.clear();
    }
  }
};

namespace {

// A viewer's stream: the replay, then live events, each as its JSON item.
class ViewerFeed final : public TerminalFeed {
 public:
  ViewerFeed(async::Receiver<TerminalEvent> rx, std::shared_ptr<std::atomic<std::size_t>> queued)
      : rx_(std::move(rx)), queued_(std::move(queued)) {}
  boost::asio::awaitable<std::optional<json::Value>> next() override {
    auto event = co_await rx_.recv();
    if (!event) co_return std::nullopt;
    queued_->fetch_sub(std::min(queued_->load(), static_cast<std::size_t>(cost(*event))));
    co_return json::Codec<TerminalEvent>::value(*event);
  }

 private:
  async::Receiver<TerminalEvent> rx_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
};

// The body of a terminal's reader thread: output in chunks into `tx` until
// the PTY ends or the terminal lets go of it (what is still buffered is read
// first).
void read_pty(std::shared_ptr<Pty> pty, async::Sender<std::string> tx) {
  std::string buf(kReadSize, '\0');
  bool draining = false;
  for (;;) {
    // Read while there is output; wait only once there is none.
    const ssize_t n = ::read(pty->master.get(), buf.data(), buf.size());
    if (n > 0) {
      if (!tx.blocking_send(std::string(buf.data(), static_cast<std::size_t>(n)))) return;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return;
    if (errno == EINTR) continue;
    if (draining) return;
    pollfd fds[2] = {{pty->master.get(), POLLIN, 0}, {pty->wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Let go: what is still buffered is read, then the reader ends.
    if (fds[1].revents & POLLIN) draining = true;
  }
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs a batch through the tracker and the emulator, answers the queries it
// holds and sends it to the viewers. False once the terminal is gone.
bool flush(const std::weak_ptr<LiveTerminal>& weak, const std::weak_ptr<Terminals>& registry, std::string& buffer) {
  auto term = weak.lock();
  if (!term) return false;
  if (buffer.empty()) return true;
  bool changed = false;
  {
    std::lock_guard lock(term->mutex);
    const auto fed = term->tracker.feed(buffer);
    changed = fed.changed;
    const std::string answers = term->replies->feed(buffer);
    const bool viewer_answers =
        std::ranges::any_of(term->viewers, [](const Viewer& v) { return v.answers_queries; });
    if (!answers.empty() && !viewer_answers && term->pty) {
      if (int e = term->pty->write_all(answers, 100ms))
        TAVIK_LOG_DEBUG(kTarget, "terminal query answer failed", {"error", os_text(e)});
    }
    if (fed.queries > 0) {
      const auto now = Clock::now();
      if (now - term->detect_window_start >= kDetectWindow) {
        term->detect_window_start = now;
        term->detect_replies = 0;
      }
      if (term->detect_replies < kDetectReplies) {
        ++term->detect_replies;
        if (term->pty) {
          if (int e = term->pty->write_all(kProgramStatusDetectionReply, 100ms))
            TAVIK_LOG_DEBUG(kTarget, "program status detection reply failed", {"error", os_text(e)});
        }
      }
    }
    term->emit(TerminalEvent::output(++term->seq, base::base64_encode(buffer)));
  }
  buffer.clear();
  if (changed) {
    if (auto r = registry.lock()) r->publish_activity();
  }
  return true;
}

asio::awaitable<void> pump_output(std::weak_ptr<LiveTerminal> weak, std::weak_ptr<Terminals> registry,
                                  async::Receiver<std::string> rx) {
  std::string buffer;
  auto last_flush = Clock::now() - kBatchWindow;
  for (;;) {
    auto chunk = co_await rx.recv();
    if (!chunk) break;
    buffer += *chunk;
    while (rx.queued() > 0 && buffer.size() < kMaxBatch) {
      auto more = co_await rx.recv();
      if (!more) break;
      buffer += *more;
    }
    if (Clock::now() - last_flush < kBatchWindow && buffer.size() < kMaxBatch) {
      co_await sleep_for(last_flush + kBatchWindow - Clock::now());
      while (rx.queued() > 0 && buffer.size() < kMaxBatch) {
        auto more = co_await rx.recv();
        if (!more) break;
        buffer += *more;
      }
    }
    last_flush = Clock::now();
    if (!flush(weak, registry, buffer)) co_return;
  }
  if (!flush(weak, registry, buffer)) co_return;
  auto term = weak.lock();
  if (!term) co_return;
  co_await term->shell_gone.wait();
  {
    std::lock_guard lock(term->mutex);
    term->tracker.end_command();
    term->emit(TerminalEvent::exit(++term->seq, term->exit_code.value_or(-1)));
  }
  if (auto r = registry.lock()) r->publish_activity();
}

// Jobs the shell started in process groups of their own stay in its
// session: they go with a closed terminal too. Read while the shell is not
// reaped yet, so that its id names no other session; each process is
// signalled through a pidfd taken while its start time still matched, so a
// recycled pid is never hit.
void kill_session(pid_t leader) {
  namespace table = harness::process::proc_table;
  for (const auto& row : table::read()) {
    if (row.sid != leader || row.pid == leader || !row.start) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, row.pid, 0));
    if (fd < 0) continue;
    if (table::start_time(row.pid) == row.start) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
}

// Waits for the shell's end (or, after a close, ends it), releases the PTY
// so the reader finishes, and gives the pipeline the exit code.
asio::awaitable<void> wait_shell(std::weak_ptr<LiveTerminal> weak,
                                 std::unique_ptr<harness::process::owned::Owned> child) {
  // Held until the shell is gone, so a close still reaches it.
  std::shared_ptr<LiveTerminal> term = weak.lock();
  if (!term) co_return;
  auto won = co_await async::first_of(child->child().exited(), [](LiveTerminal* t) -> asio::awaitable<void> {
    co_await t->closed.wait();
  }(term.get()));
  if (won.index() == 1) {
    // A closed terminal: its shell gets a hang-up, then a kill.
    child->child().signal_group(SIGHUP);
    child->child().signal(SIGHUP);
    if (!co_await async::within(child->child().exited(), kCloseGrace)) child->child().signal_group(SIGKILL);
    kill_session(child->child().pid());
  }
  const std::optional<platform::ExitStatus> status = co_await reap_command(*child, false);
  if (!status) TAVIK_LOG_DEBUG(kTarget, "terminal wait failed");
  child.reset();
  auto live = std::move(term);
  std::shared_ptr<Pty> pty;
  {
    std::lock_guard lock(live->mutex);
    if (status) live->exit_code = status->signalled ? 128 + status->code : status->code;
    pty = std::exchange(live->pty, nullptr);
  }
  if (pty) pty->wake();
  live->shell_gone.signal();
}

// The shell's file name, or its whole path when that has none.
std::string shell_name(const std::string& shell) {
  const std::string name = std::filesystem::path(shell).filename().string();
  return name.empty() ? shell : name;
}

struct OpenedPty {
  base::UniqueFd master;
  base::UniqueFd slave;
};

std::expected<OpenedPty, int> open_pty(std::uint16_t cols, std::uint16_t rows) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return std::unexpected(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(errno);
  std::array<char, 128> name{};
  if (::ptsname_r(master.get(), name.data(), name.size()) != 0) return std::unexpected(errno);
  base::UniqueFd slave(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return std::unexpected(errno);
  winsize size{rows, cols, 0, 0};
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(errno);
  const int flags = ::fcntl(master.get(), F_GETFL);
  ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  return OpenedPty{std::move(master), std::move(slave)};
}

}  // namespace

std::shared_ptr<Terminals> Terminals::create() {
  std::shared_ptr<Terminals> terminals(new Terminals());
  // The table may outlive the service (the activity tracker holds it).
  terminals->table_->publish_activity = [weak = std::weak_ptr<Terminals>(terminals)] {
    if (auto t = weak.lock()) t->publish_activity();
  };
  return terminals;
}

Terminals::~Terminals() {
  for (auto& [id, term] : terminals_) {
    if (!term) continue;
    std::lock_guard lock(term->mutex);
    term->viewers.clear();
    term->delete_action_script();
    term->closed.signal();
  }
}

std::shared_ptr<LiveTerminal> Terminals::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? nullptr : it->second;
}

std::set<std::string> Terminals::chats() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [term, chat] : associations_) out.insert(chat);
  return out;
}

bool Terminals::any_open() const {
  std::lock_guard lock(mutex_);
  return !terminals_.empty();
}

void Terminals::start_reaper() {
  Runtime* rt = Runtime::current();
  if (!rt) return;
  std::call_once(reaper_, [&] {
    asio::co_spawn(
        rt->executor(),
        [](std::weak_ptr<Terminals> weak, async::WatchReceiver<std::uint64_t> opened) -> asio::awaitable<void> {
          for (;;) {
            bool empty = true;
            if (auto self = weak.lock()) {
              self->reap(Clock::now());
              empty = !self->any_open();
            } else {
              co_return;
            }
            if (empty) {
              if (!co_await opened.changed()) co_return;
            } else {
              co_await sleep_for(kReapEvery);
            }
          }
        }(weak_from_this(), opened_.subscribe()),
        asio::detached);
  });
}

void Terminals::reap(Clock::time_point now) {
  std::vector<std::shared_ptr<LiveTerminal>> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = terminals_.begin(); it != terminals_.end();) {
      bool idle = false;
      if (!it->second) {  // a place reserved by an open under way
        ++it;
        continue;
      }
      {
        std::lock_guard term_lock(it->second->mutex);
        const auto last = it->second->last_activity;
        idle = it->second->exited && now > last && now - last > kIdleReap;
      }
      if (idle) {
        gone.push_back(it->second);
        it = terminals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& term : gone) unlist(term);
  if (!gone.empty()) state_.send(any_open());
  publish_activity();
}

void Terminals::unlist(const std::shared_ptr<LiveTerminal>& terminal) {
  std::lock_guard lock(table_->mutex);
  std::erase(table_->terminals, terminal->bound);
}

EngineResult<TerminalInfo> Terminals::open(const std::filesystem::path& cwd, std::uint16_t cols, std::uint16_t rows,
                                           const TerminalLaunch& launch) {
  Runtime* rt = Runtime::current();
  if (!rt) return std::unexpected(message("terminals open only on the engine's runtime"));
  start_reaper();
  // The place is reserved together with the check, so concurrent opens
  // never pass the limit; a failed open gives it back.
  const std::string id = base::new_id();
  {
    std::lock_guard lock(mutex_);
    if (terminals_.size() >= kMaxTerminals)
      return std::unexpected(message("Too many open terminals (maximum " + std::to_string(kMaxTerminals) + ")"));
    terminals_.emplace(id, nullptr);
  }
  auto opened = [&]() -> EngineResult<TerminalInfo> {
    std::error_code ec;
    if (!std::filesystem::is_directory(cwd, ec)) return std::unexpected(message("Session working directory is unavailable"));
    const std::string shell = launch.shell ? *launch.shell : login_shell();
    const std::string name = shell_name(shell);
    std::optional<std::filesystem::path> script;
    std::string typed;
    if (launch.action) {
      const bool fish = name == "fish";
      auto file = create_run_file("tavik-action-", fish ? ".fish" : ".sh", *launch.action);
      if (!file) return std::unexpected(message("io: " + file.error()));
      script = std::move(*file);
      typed = std::string(fish ? "source" : ".") + " \"$TAVIK_ACTION_SCRIPT\"\r";
    }
    auto drop_script = [&] {
      if (script) {
        std::error_code ignored;
        std::filesystem::remove(*script, ignored);
      }
    };
    const std::uint16_t c = clamp_cols(cols), r = clamp_rows(rows);
    auto pty = open_pty(c, r);
    if (!pty) {
      drop_script();
      return std::unexpected(message("could not open a pty: " + os_text(pty.error())));
    }
    harness::process::Command cmd(shell);
    cmd.arg("-l");
    cmd.cwd = cwd;
    cmd.set_env("TERM", "xterm-256color");
    cmd.set_env("COLORTERM", "truecolor");
    cmd.set_env("TERM_PROGRAM", "Tavik");
    for (const auto& [k, v] : launch.env) cmd.set_env(k, v);
    cmd.set_env("TAVIK_ORIGIN", "terminal:" + id);
    if (script) cmd.set_env("TAVIK_ACTION_SCRIPT", script->string());
    // The shell leads a session of its own on the terminal.
    cmd.controlling_tty = pty->slave.get();
    auto child = harness::process::registry::spawn(rt->executor(), cmd);
    pty->slave.reset();
    if (!child) {
      drop_script();
      return std::unexpected(message("could not spawn " + shell + ": " + child.error().message()));
    }
    auto owned = std::make_unique<harness::process::owned::Owned>(std::move(*child));

    auto shared_pty = std::make_shared<Pty>();
    shared_pty->master = std::move(pty->master);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      drop_script();
      return std::unexpected(message("pty reader: " + os_text(errno)));
    }
    shared_pty->wake_read = base::UniqueFd(wake[0]);
    shared_pty->wake_write = base::UniqueFd(wake[1]);

    auto term = std::make_shared<LiveTerminal>();
    term->id = id;
    term->replies = std::make_unique<HostReplies>(c, r);
    term->pid = owned->child().pid();
    term->action_script = script;
    term->pty = shared_pty;
    {
      std::lock_guard lock(mutex_);
      terminals_[id] = term;
    }
    {
      std::lock_guard lock(table_->mutex);
      table_->terminals.push_back(term->bound);
    }
    opened_.modify([](std::uint64_t& n) { ++n; });
    state_.send(true);

    // Bounded by bytes: a fast program waits for the pipeline at 4 MiB in
    // flight, however small the pieces the terminal hands over.
    auto [tx, rx] = async::make_channel<std::string>(async::kUnbounded, kChunkBytes);
    try {
      std::thread reader([pty = shared_pty, tx = std::move(tx)]() mutable { read_pty(std::move(pty), std::move(tx)); });
      const std::string thread_name = ("pty-read-" + id).substr(0, 15);
      ::pthread_setname_np(reader.native_handle(), thread_name.c_str());
      reader.detach();
    } catch (const std::system_error& e) {
      asio::co_spawn(rt->executor(), wait_shell(term, std::move(owned)), asio::detached);
      (void)close(id);
      return std::unexpected(message(std::string("pty reader thread: ") + e.what()));
    }
    std::weak_ptr<LiveTerminal> weak = term;
    asio::co_spawn(rt->executor(), pump_output(weak, weak_from_this(), std::move(rx)), asio::detached);
    asio::co_spawn(rt->executor(), wait_shell(weak, std::move(owned)), asio::detached);
    // Nobody else writes to the terminal before its id is handed out.
    if (!typed.empty()) {
      if (int e = shared_pty->write_all(typed, std::chrono::duration_cast<std::chrono::milliseconds>(kWriteLimit))) {
        (void)close(id);
        return std::unexpected(message("Terminal write failed: " + os_text(e)));
      }
    }
    return TerminalInfo{id, cwd.string(), name, true};
  }();
  if (!opened) {
    std::lock_guard lock(mutex_);
    if (auto it = terminals_.find(id); it != terminals_.end() && !it->second) terminals_.erase(it);
  }
  return opened;
}

Task<EngineResult<void>> Terminals::write(std::string terminal_id, std::string bytes) {
  if (bytes.size() > kMaxInput) co_return std::unexpected(message("Terminal input is too large"));
  auto self = shared_from_this();
  auto term = find(terminal_id);
  if (!term) co_return std::unexpected(not_found());
  std::shared_ptr<Pty> pty;
  {
    std::lock_guard lock(term->mutex);
    if (term->exited || !term->pty) co_return std::unexpected(message("Terminal has exited"));
    term->last_activity = Clock::now();
    pty = term->pty;
  }
  auto turn = co_await pty->input->lock();
  if (int e = co_await pty->write_all_waiting(bytes, std::chrono::duration_cast<std::chrono::milliseconds>(kWriteLimit)))
    co_return std::unexpected(message("Terminal write failed: " + os_text(e)));
  co_return EngineResult<void>{};
}

Task<EngineResult<bool>> Terminals::write_sequenced(std::string terminal_id, std::string client_id,
                                                    std::uint64_t input_seq, std::string bytes) {
  auto self = shared_from_this();
  auto term = find(terminal_id);
  if (!term) co_return std::unexpected(not_found());
  {
    std::lock_guard lock(term->mutex);
    auto it = term->client_seqs.find(client_id);
    const std::uint64_t last = it == term->client_seqs.end() ? 0 : it->second;
    if (input_seq <= last) co_return false;
    if (it == term->client_seqs.end() && term->client_seqs.size() >= kMaxClients)
      term->client_seqs.erase(term->client_seqs.begin());
    term->client_seqs[client_id] = input_seq;
  }
  auto wrote = co_await write(std::move(terminal_id), std::move(bytes));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  co_return true;
}

EngineResult<void> Terminals::resize(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows) {
  auto term = find(terminal_id);
  if (!term) return std::unexpected(not_found());
  std::lock_guard lock(term->mutex);
  term->last_activity = Clock::now();
  if (term->exited) return {};
  const std::uint16_t c = clamp_cols(cols), r = clamp_rows(rows);
  term->replies->resize(c, r);
  if (!term->pty) return {};
  winsize size{r, c, 0, 0};
  if (::ioctl(term->pty->master.get(), TIOCSWINSZ, &size) != 0)
    return std::unexpected(message("Terminal resize failed: " + os_text(errno)));
  return {};
}

EngineResult<TerminalStatus> Terminals::status(std::string_view terminal_id) const {
  auto term = find(terminal_id);
  if (!term) return std::unexpected(not_found());
  std::lock_guard lock(term->mutex);
  if (term->exited) return TerminalStatus{false, true};
  if (!term->pty) return TerminalStatus{false, false};
  const pid_t leader = ::tcgetpgrp(term->pty->master.get());
  const bool busy = term->pid && leader > 0 && leader != *term->pid;
  return TerminalStatus{busy, false};
}

EngineResult<void> Terminals::close(std::string_view terminal_id) {
  std::shared_ptr<LiveTerminal> term;
  {
    std::lock_guard lock(mutex_);
    auto it = terminals_.find(terminal_id);
    if (it == terminals_.end() || !it->second) return std::unexpected(not_found());
    term = std::move(it->second);
    terminals_.erase(it);
  }
  unlist(term);
  state_.send(any_open());
  publish_activity();
  {
    std::lock_guard lock(term->mutex);
    term->viewers.clear();
    term->delete_action_script();
    term->closing = true;
  }
  term->closed.signal();
  return {};
}

EngineResult<void> Terminals::associate_chat(std::string_view terminal_id, std::string_view chat_id) {
  auto term = find(terminal_id);
  if (!term) return std::unexpected(not_found());
  {
    std::lock_guard lock(term->bound->mutex);
    term->bound->chat_id = std::string(chat_id);
  }
  {
    std::lock_guard lock(mutex_);
    std::erase_if(associations_, [&](const auto& pair) { return pair.first == terminal_id; });
    associations_.emplace_back(std::string(terminal_id), std::string(chat_id));
    while (associations_.size() > kMaxAssociations) associations_.pop_front();
  }
  publish_activity();
  return {};
}

EngineResult<std::unique_ptr<TerminalFeed>> Terminals::subscribe_viewer(std::string_view terminal_id,
                                                                        std::optional<std::uint64_t> after_seq,
                                                                        bool answers_queries) {
  auto term = find(terminal_id);
  if (!term) return std::unexpected(not_found());
  auto [tx, rx] = async::make_channel<TerminalEvent>(0);
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  std::lock_guard lock(term->mutex);
  term->last_activity = Clock::now();
  const std::uint64_t after = after_seq.value_or(0);
  for (const auto& event : term->backlog) {
    if (event.seq <= after) continue;
    queued->fetch_add(cost(event));
    TerminalEvent copy = event;
    (void)tx.try_send(copy);
  }
  // A viewer whose own terminal answers queries keeps the engine from
  // answering.
  if (!term->exited) term->viewers.push_back(Viewer{std::move(tx), queued, answers_queries});
  return std::make_unique<ViewerFeed>(std::move(rx), queued);
}

void Terminals::publish_activity() {
  std::map<std::string, proto::TerminalActivity> best;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, term] : terminals_) {
      if (!term) continue;
      std::lock_guard term_lock(term->mutex);
      std::optional<std::string> chat;
      std::optional<base::Timestamp> cutoff;
      {
        std::lock_guard bound(term->bound->mutex);
        chat = term->bound->chat_id;
        cutoff = term->bound->chat_activity;
      }
      if (!chat) continue;
      auto shown = term->tracker.report(cutoff);
      if (!shown) continue;
      proto::TerminalActivity candidate{id, std::move(shown->first), shown->second};
      auto it = best.find(*chat);
      if (it == best.end()) {
        best.emplace(*chat, std::move(candidate));
        continue;
      }
      const int p = program_state_priority(candidate.report.state), bp = program_state_priority(it->second.report.state);
      if (p < bp || (p == bp && (candidate.updated_at > it->second.updated_at ||
                                 (candidate.updated_at == it->second.updated_at &&
                                  candidate.terminal_id > it->second.terminal_id))))
        it->second = std::move(candidate);
    }
  }
  std::vector<ChatTerminalActivity> list;
  for (auto& [chat, activity] : best) list.emplace_back(chat, std::move(activity));
  if (*activity_.borrow() != list) activity_.send(std::move(list));
}

void Terminals::shutdown() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, term] : terminals_)
      if (term) ids.push_back(id);
  }
  for (const auto& id : ids) (void)close(id);
  publish_activity();
}

}  // namespace tavik::engine
