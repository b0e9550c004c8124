/*
 * Finds the processes below a given one and stops them. A table from /proc, or from ps when that
 * is empty, gives the parent links; the descendants found are paired with their start times, and
 * the stop loop checks that identity again before each signal, because a pid may pass to another
 * process while a coroutine waits. A child held through its handle is stopped by a separate path
 * that signals before it reaps. The same table also serves to report descendants that match no
 * expected program.
 */
#include "harness/process/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <exception>

#include "async/run_on.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "harness/process/child.hpp"
#include "harness/process/registry.hpp"

namespace tavik::harness::process {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_harness::process";
// The pause between two liveness checks in the stop loop; targets that go early end the wait
// within about one step.
constexpr auto kStep = std::chrono::milliseconds(20);

// The callable is taken by value, so it lives in the coroutine's frame until it has run, even if
// the caller's own copy is gone.
template <class F>
auto call(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return f();
}

// Blocking reads run on the caller's pool for blocking work, never on a
// runtime's worker. Not a pool of our own: a read finishing there after the
// caller's runtime went would hand its result to a runtime that is gone.
template <class F>
auto on_blocking(asio::any_io_executor blocking, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto task = call(std::move(f));
  auto result = co_await async::run_on(std::move(blocking), std::move(task));
  co_return result;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::optional<std::int32_t> parse_i32(std::string_view token) {
  if (token.empty()) return std::nullopt;
  bool negative = false;
  if (token.front() == '+' || token.front() == '-') {
    negative = token.front() == '-';
    token.remove_prefix(1);
    // from_chars would accept a minus itself, so a second sign is refused here; otherwise "+-5"
    // would parse as -5.
    if (token.empty() || token.front() == '+' || token.front() == '-') return std::nullopt;
  }
  // Parsed in 64 bits because the magnitude of -2147483648 does not fit a positive 32-bit integer;
  // the range is checked after the sign is applied.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// A target of the stop loop: one pid, or the group a tracked leader leads.
struct SignalTarget {
  Tracked who;
  bool group = false;
};

// A group is still ours only while its leader still has its start time.
// Pids 0, 1 and -1 (this group, init, every process) are never targets.
bool target_alive(const SignalTarget& t) {
  if (t.who.pid >= -1 && t.who.pid <= 1) return false;
  if (!t.group) return still_same(t.who);
  // Without a start time the leader can't be told from a later process with its pid, so its group
  // is left alone.
  if (!t.who.start) return false;
  return still_same(t.who) && ::kill(-t.who.pid, 0) == 0;
}

void send(const SignalTarget& t, int sig) {
  if (!target_alive(t)) return;
  ::kill(t.group ? -t.who.pid : t.who.pid, sig);
}

asio::awaitable<void> stop_targets(std::vector<SignalTarget> targets, std::chrono::milliseconds grace) {
  for (const auto& t : targets) send(t, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    // Checked before the deadline, so even a zero grace looks once before killing. With a grace of
    // 50 ms the checks fall at about 0, 20, 40 and 60 ms, and SIGKILL follows the last.
    if (std::none_of(targets.begin(), targets.end(), target_alive)) co_return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(kStep);
  }
  // send checks each target again, so one that ended during the grace is skipped and a process
  // that took over its pid is not hit.
  for (const auto& t : targets) send(t, SIGKILL);
}

// The program may stand in any of the first three arguments, which lets an interpreter come before
// it. Expecting "/opt/tool.js" with "serve", the arguments "node", "/usr/lib/tool.js", "serve",
// "-v" match at index 1: the last path components agree, and extra arguments at the end are
// ignored.
bool matches(const std::vector<std::string>& args, const ExpectedProgram& expected) {
  const std::string program = expected.program.string();
  const auto program_last = last_component(program);
  const std::string program_last_text = program_last ? base::decode_utf8_lossy(*program_last) : std::string();
  for (std::size_t i = 0; i < std::min<std::size_t>(3, args.size()); ++i) {
    bool same = args[i] == program;
    if (!same && program_last) {
      auto arg_last = last_component(args[i]);
      same = arg_last && *arg_last == program_last_text;
    }
    if (!same) continue;
    // std::equal reads as many elements from args as are expected, so a shorter remainder must be
    // skipped first.
    if (args.size() - (i + 1) < expected.args.size()) continue;
    if (std::equal(expected.args.begin(), expected.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i + 1)))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/./" becomes "/a/b/.", then "/a/b", and yields "b".
  while (path.size() > 2 && path.ends_with("/.")) {
    path.remove_suffix(2);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  }
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/" leaves an empty text here, and "." or ".." names no file of its own, so these give
  // nothing.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

bool still_same(const Tracked& t) {
  if (t.pid >= 0 && t.start) {
    auto now = proc_table::start_time(t.pid);
    return now && *now == *t.start;
  }
  // With no start time, or for a negative pid, which kill reads as a group, this only tells
  // whether something there can be signalled, not whether it is the same process.
  return ::kill(t.pid, 0) == 0;
}

// Walks the parent links with a stack, adding a parent before its children. With 10 and 11 below
// 5, and 12 below 11, root 5 gives 10, 11, 12; the root itself is left out.
std::vector<std::int32_t> tree_of(std::int32_t root, const ProcTable& table) {
  std::vector<std::int32_t> result;
  std::vector<std::int32_t> stack{root};
  while (!stack.empty()) {
    std::int32_t parent = stack.back();
    stack.pop_back();
    for (const auto& row : table) {
      if (row.ppid != parent || row.pid <= 1 || row.pid == root) continue;
      // The rows are not one instant's snapshot, so parent links could form a loop; taking each
      // pid once guarantees an end.
      if (std::find(result.begin(), result.end(), row.pid) != result.end()) continue;
      result.push_back(row.pid);
      stack.push_back(row.pid);
    }
  }
  return result;
}

std::optional<ProcEntry> parse_ps_line(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (tokens.size() < 3) {
    at = line.find_first_not_of(" \t\r\n\v\f", at);
    if (at == std::string_view::npos) break;
    auto end = line.find_first_of(" \t\r\n\v\f", at);
    tokens.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  if (tokens.size() < 2) return std::nullopt;
  auto pid = parse_i32(tokens[0]);
  auto ppid = parse_i32(tokens[1]);
  if (!pid || !ppid) return std::nullopt;
  std::int32_t pgid = 0;
  // A missing or unreadable group becomes 0, while a missing pid or parent rejects the line.
  if (tokens.size() > 2) pgid = parse_i32(tokens[2]).value_or(0);
  // The start time comes from /proc, not from ps, so it may be absent. Such a row can still be
  // probed by pid, but its group is never signalled.
  return ProcEntry{proc_table::start_time(*pid), *pid, *ppid, pgid};
}

asio::awaitable<std::optional<ProcTable>> read_ps(std::string program) {
  auto ex = co_await asio::this_coro::executor;
  Command cmd(program);
  // The empty titles after "=" keep ps from printing a header line.
  cmd.args = {"-A", "-o", "pid=,ppid=,pgid="};
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Null;
  auto child = Child::spawn(ex, cmd);
  if (!child) co_return std::nullopt;
  std::string out;
  if (auto pipe = child->take_stdout()) {
    boost::system::error_code ec;
    // End of file arrives as an error code, which is expected here. The pipe is drained before the
    // wait, since a child blocked on a full pipe would never exit.
    co_await asio::async_read(*pipe, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }
  auto status = co_await child->wait();
  if (!status) co_return std::nullopt;
  ProcTable table;
  std::string text = base::decode_utf8_lossy(out);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto row = parse_ps_line(line)) table.push_back(*row);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  co_return table;
}

asio::awaitable<ProcTable> ps_table(asio::any_io_executor blocking) {
  ProcTable table;
  try {
    auto read = [] { return proc_table::read(); };
    table = co_await on_blocking(std::move(blocking), read);
  } catch (const std::exception&) {
    // A co_await is not allowed inside a handler, so this only empties the table and the ps
    // attempt follows below.
    table.clear();
  }
  if (!table.empty()) co_return table;
  auto from_ps = co_await read_ps();
  if (!from_ps) {
    TAVIK_LOG_WARN(kTarget, "no process table (/proc or ps): agent descendants cannot be traced");
    co_return ProcTable{};
  }
  co_return std::move(*from_ps);
}

asio::awaitable<std::vector<Tracked>> tracked_descendants(std::int32_t pid, asio::any_io_executor blocking) {
  auto table = co_await ps_table(std::move(blocking));
  std::vector<Tracked> out;
  for (auto d : tree_of(pid, table)) {
    auto row = std::find_if(table.begin(), table.end(), [d](const ProcEntry& e) { return e.pid == d; });
    // The start comes from the same row as the parentage. Reading it anew could record a process
    // that has since taken the pid.
    out.push_back(Tracked{d, row == table.end() ? std::nullopt : row->start});
  }
  co_return out;
}

asio::awaitable<void> stop_tracked(std::vector<Tracked> list, std::chrono::milliseconds grace) {
  std::vector<SignalTarget> targets;
  // Each pid is signalled alone, even if it leads a group.
  for (auto& t : list) targets.push_back(SignalTarget{t, false});
  co_await stop_targets(std::move(targets), grace);
}

void kill_tracked(const std::vector<Tracked>& list) {
  for (const Tracked& t : list) {
    // Zero and negative pids would make kill reach whole groups, and 1 is init.
    if (t.pid <= 1 || !still_same(t)) continue;
    // The group is taken first: the leader still vouches for its id.
    if (t.start && ::getpgid(t.pid) == t.pid) ::kill(-t.pid, SIGKILL);
    ::kill(t.pid, SIGKILL);
  }
}

asio::awaitable<void> stop_tree(Tracked root, std::chrono::milliseconds grace, asio::any_io_executor blocking) {
  std::vector<Tracked> all{root};
  // The descendants are listed before any signal goes out: once a parent dies its children get
  // another parent, and the links to the root are lost.
  auto below = co_await tracked_descendants(root.pid, std::move(blocking));
  for (auto& d : below) all.push_back(d);
  std::vector<SignalTarget> targets;
  for (auto& t : all) {
    if (!still_same(t)) continue;
    // Only a leader whose start time is known can vouch for its group.
    bool group = t.pid > 1 && t.start && ::getpgid(t.pid) == t.pid;
    targets.push_back(SignalTarget{t, group});
  }
  co_await stop_targets(std::move(targets), grace);
}

asio::awaitable<void> terminate_child(Child& child, std::chrono::milliseconds grace) {
  // No id means the child has been reaped, so nothing is left to signal.
  auto pid = child.id();
  if (!pid) co_return;
  // Read once up front, because a reaped child no longer counts as leading its group.
  const bool group = child.leads_group();
  auto kill_target = [&](int sig) { group ? child.signal_group(sig) : child.signal(sig); };

  // Exited already: the group goes while the pid is still held by the
  // unreaped child, then the child is reaped.
  auto exited = child.has_exited();
  // An error from this check is treated like a running child and takes the signalling path below.
  if (exited && *exited) {
    if (group) child.signal_group(SIGKILL);
    (void)co_await child.wait();
    registry::forget(*pid);
    co_return;
  }

  kill_target(SIGTERM);
  // exited() leaves the child unreaped, so its pid stays held and the group can still be signalled
  // afterwards. Using wait() here would make that later signal be refused.
  auto in_time = co_await async::within(child.exited(), grace);
  if (in_time && *in_time) {
    // The leader has gone, but members of its group may have outlasted SIGTERM.
    if (group) child.signal_group(SIGKILL);
  } else {
    kill_target(SIGKILL);
    // The group signal is refused when the start time can't be confirmed; this one reaches the
    // child itself, so that the wait below is not left on a child that was never killed.
    child.signal(SIGKILL);
  }
  (void)co_await child.wait();
  registry::forget(*pid);
}

std::vector<std::string> unexpected_descendants(std::int32_t agent, const std::vector<ExpectedProgram>& expected) {
  auto table = proc_table::read();
  // The failure is returned as a line, so that an empty list is not mistaken for a check that
  // found nothing.
  if (table.empty()) return {"(the process table can't be read)"};
  const bool leads = std::any_of(table.begin(), table.end(),
                                 [agent](const ProcEntry& e) { return e.pid == agent && e.pgid == agent; });
  std::vector<std::int32_t> below;
  if (leads) below = tree_of(agent, table);
  std::vector<std::string> lines;
  for (const auto& row : table) {
    if (row.pid <= 1 || row.pid == agent) continue;
    bool candidate = row.ppid == agent;
    // Picks up group members whose parent has exited. For agent 50 leading its group, 60 with
    // parent 50 is a candidate as a direct child; 61 with parent 60 is below the agent and is not;
    // 70 with parent 1 and group 50 is.
    if (!candidate && leads && row.pgid == agent)
      candidate = std::find(below.begin(), below.end(), row.pid) == below.end();
    if (!candidate) continue;
    auto info = proc_table::info(row.pid);
    // A zombie runs nothing any more and only waits to be reaped.
    if (info && info->zombie()) continue;
    // Unreadable arguments become an empty list, which matches no expected program, so the process
    // is reported.
    auto args = process_args(row.pid).value_or(std::vector<std::string>{});
    if (std::any_of(expected.begin(), expected.end(), [&](const ExpectedProgram& e) { return matches(args, e); }))
      continue;
    std::string name;
    if (auto n = process_name(row.pid)) {
      name = *n;
    } else if (!args.empty()) {
      if (auto last = last_component(args.front())) name = base::decode_utf8_lossy(*last);
    }
    if (name.empty()) name.push_back('?');
    lines.push_back(std::to_string(row.pid) + " " + name);
  }
  return lines;
}

asio::awaitable<std::vector<std::string>> check_descendants(std::int32_t agent, std::vector<ExpectedProgram> expected,
                                                            asio::any_io_executor blocking) {
  // The closure owns the expected list, since the work runs on another executor.
  auto work = [agent, expected = std::move(expected)] { return unexpected_descendants(agent, expected); };
  auto lines = co_await on_blocking(std::move(blocking), std::move(work));
  co_return lines;
}

}  // namespace tavik::harness::process
