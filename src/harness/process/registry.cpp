/*
 * Keeps a list of the agent processes started here and mirrors it as a JSON ledger into the
 * attached roots, so that the agents of a dead engine can be found and stopped later. attach,
 * spawn, forget and the destructor of Attachment work on one shared State under its mutex, and
 * persist prunes that list before writing it out. A root has to be attached before spawn, or the
 * child is returned unrecorded. sweep works from the ledger files instead of that list: it puts
 * each record of a dead engine through observe and judge, and hands only orphans to stop_tree.
 */
#include "harness/process/registry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "async/notification.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "harness/process/process.hpp"
#include "harness/process/proc_table.hpp"

namespace tavik::harness::process::registry {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_harness::process::registry";
constexpr std::string_view kLedgerDir = "agent-processes";
constexpr auto kSweepGrace = std::chrono::seconds(5);

// Paths travel as JSON strings of their bytes; `ledger_text` refuses those
// that are not UTF-8 before anything is written.
struct PathText {
  static bool read(std::filesystem::path& out, const json::Node& v, json::Reader& r) {
    std::string text;
    if (!json::Codec<std::string>::read(text, v, r)) return false;
    out = std::filesystem::path(std::move(text));
    return true;
  }
  static void write(const std::filesystem::path& p, json::Writer& w) { w.string(p.native()); }
};

}  // namespace

// These names are the keys in ledgers on disk, which a different engine process may read later, so
// they are a file format and not just local labels.
constexpr auto json_description(json::tag<Engine>) {
  return json::record<Engine>("Engine", json::field<&Engine::pid>("pid"), json::field<&Engine::start>("start"));
}

constexpr auto json_description(json::tag<Record>) {
  return json::record<Record>("Record", json::field<&Record::pid>("pid"), json::field<&Record::start>("start"),
                              json::field<&Record::exe, PathText>("exe"), json::field<&Record::program>("program"),
                              json::field<&Record::pgid>("pgid"),
                              json::field<&Record::cwd, PathText>("cwd", json::optional));
}

constexpr auto json_description(json::tag<Ledger>) {
  return json::record<Ledger>("Ledger", json::field<&Ledger::engine>("engine"),
                              json::field<&Ledger::agents>("agents"));
}

namespace {

// The process-wide registry.
struct State {
  std::mutex mutex;  // guards the fields below; held across ledger writes so they never interleave
  std::vector<std::filesystem::path> roots;  // attach order, duplicates allowed
  std::vector<Record> tracked;               // at most one per pid
};

State& state() {
  // Never destroyed: an attachment or child may outlive static destruction.
  static auto* s = new State;
  return *s;
}

std::filesystem::path ledger_path(const std::filesystem::path& root, const Engine& engine) {
  return root / kLedgerDir / ledger_file_name(engine);
}

// Keeps the entries that are still the processes recorded.
void prune(std::vector<Record>& tracked) {
  // An unreadable start time counts as a mismatch. A record of pid 500 with start 1000 goes when
  // pid 500 now reports 2000, and also when it reports nothing.
  std::erase_if(tracked, [](const Record& r) {
    auto now = proc_table::start_time(r.pid);
    return !now || *now != r.start;
  });
}

// With the lock held.
void persist(State& s) {
  auto id = own_identity();
  // The identity gives the ledger its file name, so without one there is nowhere to write.
  if (!id) return;
  prune(s.tracked);
  Ledger ledger{*id, s.tracked};
  // Works on a sorted copy, because unique drops only neighbouring duplicates and the shared list
  // has to keep its attach order. Roots a, b, a give one write for a and one for b.
  auto roots = s.roots;
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (const auto& root : roots) {
    auto path = ledger_path(root, *id);
    // A failed write is logged and the loop goes on, so one bad root does not keep the others out
    // of date. If pruning left no agents, this call removes the file instead.
    if (auto written = write_ledger(path, ledger); !written)
      TAVIK_LOG_WARN(kTarget, "could not record the engine's agents", {"path", path}, {"error", written.error()});
  }
}

// With the lock held: an exec'd engine keeps its pid and start time, so the
// ledger named after this engine may hold the agents of the image before the
// exec. Those still running (the same process, recognisably the agent) are
// tracked on, so that the next write keeps them on record.
void adopt_own_ledger(State& s, const std::filesystem::path& root) {
  auto id = own_identity();
  if (!id) return;
  auto text = base::read_file(ledger_path(root, *id));
  if (!text) return;
  auto ledger = read_ledger(*text);
  // The identity inside the file must match as well as the one in its name.
  if (!ledger || ledger->engine != *id) return;
  for (auto& record : ledger->agents) {
    // With the engine passed as alive, judge never looks at the parent: Owned here means running,
    // same start time and recognised.
    if (judge(record, observe(record.pid), id->pid, true) != Verdict::Owned) continue;
    // Attaching a second root, or the same one again, can bring up records already tracked;
    // skipping them keeps one entry per pid.
    if (std::any_of(s.tracked.begin(), s.tracked.end(), [&](const Record& r) { return r.pid == record.pid; }))
      continue;
    s.tracked.push_back(std::move(record));
  }
}

bool engine_alive(const Engine& engine) {
  auto now = proc_table::start_time(engine.pid);
  return now && *now == engine.start;
}

// Tries the image path, then the process group, then the command line. It does not compare start
// times itself, so the caller must have done that first.
bool confirmed(const Record& record, const Observed& observed) {
  if (observed.exe && *observed.exe == record.exe) return true;
  // A child that leads the group it was started in and still leads it is
  // that child, whatever program it exec'd since (a shell running its one
  // command, say): the start time, already matched, and the group survive
  // an exec; the image does not.
  if (record.pgid == record.pid && observed.pgid && *observed.pgid == record.pgid) return true;
  if (record.program.empty() || observed.args.empty()) return false;
  // A program given with a slash has to equal an argument exactly; only a bare name is also
  // compared with the last component of each argument.
  const bool bare = record.program.find('/') == std::string::npos;
  // Covers a program run through an interpreter. For the program "agent" and the arguments "sh",
  // "/opt/bin/agent", "run", the second matches by its last component. A match beyond the third
  // argument does not count.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, observed.args.size()); ++i) {
    const std::string& arg = observed.args[i];
    if (arg == record.program) return true;
    if (bare) {
      auto last = last_component(arg);
      // The recorded program went through the same lossy decoding in spawn, so both sides replace
      // invalid bytes alike.
      if (last && base::decode_utf8_lossy(*last) == record.program) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view display(Verdict v) {
  switch (v) {
    case Verdict::Orphaned: return "Orphaned";
    case Verdict::Gone: return "Gone";
    case Verdict::Reused: return "Reused";
    case Verdict::Unrecognized: return "Unrecognized";
    case Verdict::Owned: return "Owned";
  }
  return "?";
}

std::optional<Engine> own_identity() {
  // Read on the first call and kept, failure included: if the start time can't be read then, later
  // calls give none as well.
  static const std::optional<Engine> identity = []() -> std::optional<Engine> {
    const pid_t pid = ::getpid();
    auto start = proc_table::start_time(pid);
    if (!start) return std::nullopt;
    return Engine{pid, *start};
  }();
  return identity;
}

std::string ledger_file_name(const Engine& engine) {
  // Pid 500 with start 1000 gives "500-1000.json". The start time keeps a later engine that gets
  // the same pid from using the same file.
  return std::to_string(engine.pid) + "-" + std::to_string(engine.start) + ".json";
}

std::expected<std::string, std::string> ledger_text(const Ledger& ledger) {
  // One bad path refuses the whole ledger, not just its record.
  for (const auto& r : ledger.agents) {
    if (!base::is_valid_utf8(r.exe.native()) || (r.cwd && !base::is_valid_utf8(r.cwd->native())))
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  return json::to_text(ledger);
}

std::expected<Ledger, std::string> read_ledger(std::string_view text) {
  auto ledger = json::read_text<Ledger>(text);
  if (!ledger) return std::unexpected(ledger.error().display());
  return std::move(*ledger);
}

base::IoResult<void> write_ledger(const std::filesystem::path& path, const Ledger& ledger) {
  if (ledger.agents.empty()) {
    // A file that is already missing is the wanted result, so ENOENT counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(base::io_error_from_errno("remove", path, errno));
    return {};
  }
  // The text is made before any folder or file is touched, so a refused ledger leaves the previous
  // one in place.
  auto text = ledger_text(ledger);
  if (!text) return std::unexpected(base::IoError{"write", path, EINVAL, text.error()});
  TAVIK_TRY(base::create_private_dirs(path.parent_path()));
  // The temporary file sits in the same folder, so the rename replaces the ledger in one step and
  // a reader finds either the old text or the new. Its name is fixed, which relies on persist
  // running under the lock.
  auto temp = path;
  temp += ".tmp";
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(base::io_error_from_errno("create", temp, errno));
  // The error code arrives by value, so closing and unlinking here can't overwrite the errno being
  // reported.
  auto fail = [&](const char* operation, const std::filesystem::path& on, int code) -> base::IoResult<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(base::io_error_from_errno(operation, on, code));
  };
  // A temporary file left by a crash may carry another mode: set it exactly.
  if (::fchmod(fd.get(), base::kPrivateFileMode) != 0) return fail("chmod", temp, errno);
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A write may take only part of the text: if 60 of 100 bytes go out, the loop continues with
    // the remaining 40. An interrupted call is simply repeated.
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", temp, errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  fd.reset();
  return {};
}

Attachment attach(const std::filesystem::path& root) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.roots.push_back(root);
  std::error_code ec;
  // Checked before persist, which may remove that very file. The error code overload turns a
  // failed lookup into false instead of an exception.
  const bool own_ledger = own_identity() && std::filesystem::exists(ledger_path(root, *own_identity()), ec);
  adopt_own_ledger(s, root);
  // A ledger an earlier image left is rewritten from what was adopted (or
  // removed when nothing was), rather than waiting for the first change.
  if (!s.tracked.empty() || own_ledger) persist(s);
  return Attachment(root);
}

Attachment::~Attachment() {
  // A moved-from attachment has handed its root on and must not detach it.
  if (!live_) return;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = std::find(s.roots.begin(), s.roots.end(), root_);
  // Erases a single entry. With the same root attached twice, the first drop leaves the other
  // entry, and the check further down then keeps the ledger.
  if (it != s.roots.end()) s.roots.erase(it);
  // Agents that have already exited must not count as left over, or their ledger would stay
  // behind.
  prune(s.tracked);
  auto id = own_identity();
  if (!s.tracked.empty() || !id) return;
  if (std::find(s.roots.begin(), s.roots.end(), root_) != s.roots.end()) return;
  std::error_code ignored;
  std::filesystem::remove(ledger_path(root_, *id), ignored);
}

std::expected<Child, std::error_code> spawn(const asio::any_io_executor& ex, const Command& cmd) {
  auto child = Child::spawn(ex, cmd);
  if (!child) return child;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The child is already running here, so each early return below hands it back working but
  // untracked.
  if (s.roots.empty()) return child;
  auto pid = child->id();
  if (!pid) return child;
  auto start = child->start();
  if (!start) start = proc_table::start_time(*pid);
  auto exe = process_exe(*pid);
  // Both values are needed to judge the record later, so a child lacking either is not recorded.
  if (!start || !exe) {
    TAVIK_LOG_WARN(kTarget, "agent started, but the process table can't identify it", {"pid", *pid});
    return child;
  }
  // The kernel may have given this child the pid of an earlier agent that is still listed; the
  // stale entry goes first to keep one per pid.
  std::erase_if(s.tracked, [&](const Record& r) { return r.pid == *pid; });
  s.tracked.push_back(Record{*pid, *start, std::move(*exe), base::decode_utf8_lossy(cmd.program.native()),
                             static_cast<std::int32_t>(::getpgid(*pid)), cmd.cwd});
  persist(s);
  return child;
}

std::vector<Record> tracked() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.tracked;
}

void forget(pid_t pid) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Matches on the pid alone, and leaves the ledgers untouched when nothing was tracked under it.
  if (std::erase_if(s.tracked, [pid](const Record& r) { return r.pid == pid; }) > 0) persist(s);
}

std::optional<Observed> observe(pid_t pid) {
  auto info = proc_table::info(pid);
  // A zombie has already ended and only waits to be reaped, so it is reported like a missing
  // process.
  if (!info || info->zombie()) return std::nullopt;
  Observed o;
  o.start = info->start;
  o.exe = process_exe(pid);
  o.args = process_args(pid).value_or(std::vector<std::string>{});
  // Parent and group come from a second, later reading. If the process vanished in between, both
  // stay empty, and judge then never calls it orphaned.
  if (auto again = proc_table::info(pid)) {
    o.ppid = again->ppid;
    o.pgid = again->pgid;
  }
  return o;
}

Verdict judge(const Record& record, const std::optional<Observed>& observed, std::int32_t engine_pid,
              bool engine_alive) {
  // The order matters: the start time is matched before confirmed runs, and parentage is
  // considered only for a recognised process whose engine is dead.
  if (!observed) return Verdict::Gone;
  if (!observed->start || *observed->start != record.start) return Verdict::Reused;
  if (!confirmed(record, *observed)) return Verdict::Unrecognized;
  if (engine_alive) return Verdict::Owned;
  // An unknown parent proves nothing, so the process is left alone.
  if (!observed->ppid) return Verdict::Owned;
  // With dead engine 500, an agent whose parent is still 500 is Owned, while one whose parent is
  // now 1 is Orphaned. An engine that itself ran as pid 1 is the exception: orphans are commonly
  // handed to pid 1, so that parent does not show ownership.
  if (*observed->ppid == engine_pid && *observed->ppid != 1) return Verdict::Owned;
  return Verdict::Orphaned;
}

asio::awaitable<Verdict> end(Engine engine, Record record) {
  const bool alive = engine_alive(engine);
  const Verdict verdict = judge(record, observe(record.pid), engine.pid, alive);
  // The sweep's thread exists for the sweep alone: its own runtime reads the
  // process table.
  if (verdict == Verdict::Orphaned) {
    auto own = co_await asio::this_coro::executor;
    // The start time goes along so that a pid reused since the verdict is not signalled.
    co_await stop_tree(Tracked{record.pid, record.start}, kSweepGrace, own);
  }
  co_return verdict;
}

namespace {

// Ends every record of one ledger at once and gives the verdicts in record
// order.
asio::awaitable<std::vector<Verdict>> end_all(const Ledger& ledger) {
  struct Gather {
    std::vector<Verdict> verdicts;  // one slot per task; read once all are done
    std::atomic<std::size_t> remaining = 0;
    async::WakeNotification done;
  };
  // Shared between this coroutine and each completion handler, so it lives until the last of them
  // lets go.
  auto gather = std::make_shared<Gather>();
  // A task that fails with an exception leaves its slot at this value.
  gather->verdicts.assign(ledger.agents.size(), Verdict::Unrecognized);
  gather->remaining = ledger.agents.size();
  // Without tasks nobody would signal, and the wait below would never end.
  if (gather->remaining == 0) co_return gather->verdicts;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < ledger.agents.size(); ++i) {
    // The tasks run side by side, so their grace periods overlap: three agents that ignore SIGTERM
    // take about 5 seconds together, not 15. The count was set before the first task started, so
    // it reaches zero once, after the last one.
    asio::co_spawn(ex, end(ledger.engine, ledger.agents[i]), [gather, i](std::exception_ptr failure, Verdict v) {
      if (!failure) gather->verdicts[i] = v;
      if (--gather->remaining == 0) gather->done.signal();
    });
  }
  co_await gather->done.wait();
  co_return gather->verdicts;
}

}  // namespace

asio::awaitable<std::vector<std::pair<std::int32_t, Verdict>>> sweep(std::filesystem::path root) {
  std::vector<std::pair<std::int32_t, Verdict>> result;
  const auto dir = root / kLedgerDir;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A root without a ledger folder ends here with an empty result.
  if (ec) co_return result;
  std::optional<std::string> own;
  if (auto id = own_identity()) own = ledger_file_name(*id);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = dir / it->path().filename();
    const std::string name = base::decode_utf8_lossy(it->path().filename().native());
    // Comparing the prefix also covers this engine's own ".json.tmp", which another thread may be
    // writing, since the sweep does not take the registry's lock.
    if (own && name.starts_with(*own)) continue;
    if (name.size() >= 9 && name.ends_with(".json.tmp")) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      continue;
    }
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    auto ledger = [&]() -> std::expected<Ledger, std::string> {
      auto text = base::read_file(path);
      if (!text) return std::unexpected(text.error().display());
      return read_ledger(*text);
    }();
    if (!ledger) {
      TAVIK_LOG_WARN(kTarget, "unreadable agent ledger; removed", {"path", path}, {"error", ledger.error()});
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      continue;
    }
    // A live engine still looks after its own agents and its own file.
    if (engine_alive(ledger->engine)) continue;
    auto verdicts = co_await end_all(*ledger);
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
      const Record& r = ledger->agents[i];
      if (verdicts[i] == Verdict::Orphaned)
        TAVIK_LOG_INFO(kTarget, "ended an agent its engine left running", {"pid", r.pid}, {"exe", r.exe},
                       {"cwd", r.cwd ? r.cwd->string() : std::string()}, {"engine", ledger->engine.pid});
      result.emplace_back(r.pid, verdicts[i]);
    }
    // An empty agent list makes write_ledger remove the file, whatever the verdicts were.
    if (auto removed = write_ledger(path, Ledger{ledger->engine, {}}); !removed)
      TAVIK_LOG_WARN(kTarget, "could not update a swept agent ledger", {"path", path}, {"error", removed.error()});
  }
  co_return result;
}

void sweep_in_background(const std::filesystem::path& root) {
  try {
    // The root is captured by copy, because the detached thread can outlive the caller's argument.
    std::thread([root] {
      ::pthread_setname_np(::pthread_self(), "tavik-agent-sweep");
      std::unique_ptr<asio::io_context> io;
      // An exception leaving a thread's function would terminate the whole process, so failures
      // are caught inside the thread.
      try {
        io = std::make_unique<asio::io_context>(1);
      } catch (const std::exception& e) {
        TAVIK_LOG_WARN(kTarget, "no runtime to sweep leftover agents", {"error", e.what()});
        return;
      }
      asio::co_spawn(*io, sweep(root), asio::detached);
      try {
        // Returns once the sweep has finished and no work is left, which also ends the thread.
        io->run();
      } catch (const std::exception&) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    TAVIK_LOG_WARN(kTarget, "could not start the leftover-agent sweep", {"error", e.what()});
  }
}

}  // namespace tavik::harness::process::registry
