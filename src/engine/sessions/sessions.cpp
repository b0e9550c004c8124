/*
 * Answers queries and commands about the chats' runs mostly by looking the run up in the run
 * table, which in turn reports changed session rows through hooks to the workspace and the run
 * listeners. The engine is built first and its warm starts second, because their callbacks refer
 * back to it weakly. Executors, the IPC port, the MCP server and the activity tracker can arrive
 * later through setters, so their readers cope with their absence. Once a tracker is installed,
 * activity watchers get its list, while turn queries keep reading the run table. Cancelled
 * messages, shown commands and reviving chats each have their own mutex.
 */
#include "engine/sessions/sessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/id.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/titles/titles.hpp"
#include "engine/harness/registry.hpp"
#include "proto/chat_runs.hpp"
#include "proto/invocation.hpp"
#include "engine/sessions/chat_deletions.hpp"
#include "engine/sessions/session_activity.hpp"
#include "engine/sessions/warm_start.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {

namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions";
// A turn waiting for the person's answer still counts as active, so it is in flight just like a
// working one.
bool active(const proto::Session& row) {
  return row.status == proto::SessionStatus::Working || row.status == proto::SessionStatus::AwaitingInput;
}

}  // namespace

// --- viewers ---------------------------------------------------------------------

void Viewers::retain(const std::string& chat_id) {
  {
    // The lock ends before the notify below, so a watcher that wakes at once can take it and read
    // the new count.
    std::lock_guard lock(mutex_);
    ++entries_[chat_id].count;
  }
  changes_.notify();
}

// Only the release that brings the count to zero stamps the time. With two viewers, the first
// release goes from 2 to 1 unstamped and the second from 1 to 0 stamped. The entry stays in the
// map at zero, so the time of the last release can still be read. A release at zero does not wrap
// the count; it only renews the stamp.
void Viewers::release(const std::string& chat_id) {
  {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[chat_id];
    if (entry.count <= 1) entry.released_at = Clock::now();
    if (entry.count > 0) --entry.count;
  }
  changes_.notify();
}

// Hands out a copy, so the caller reads count and release time as one consistent pair without
// holding the lock. None means the chat has had no entry made for it, which differs from an entry
// whose count is back to zero.
std::optional<Viewers::Entry> Viewers::entry(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(chat_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Viewer::Viewer(std::shared_ptr<Viewers> viewers, std::string chat_id)
    : viewers_(std::move(viewers)), chat_id_(std::move(chat_id)) {
  viewers_->retain(chat_id_);
}

// The hold on the old chat is given up before the new one is taken over. Moving the pointer leaves
// `other` without viewers, so its own release does nothing and the count taken by `retain` is
// given back once.
Viewer& Viewer::operator=(Viewer&& other) noexcept {
  if (this != &other) {
    release();
    viewers_ = std::move(other.viewers_);
    chat_id_ = std::move(other.chat_id_);
  }
  return *this;
}

void Viewer::release() {
  // The exchange empties the pointer first, which makes a second call, or a call on a moved-from
  // viewer, a no-op.
  if (auto viewers = std::exchange(viewers_, nullptr)) viewers->release(chat_id_);
}

// --- construction and wiring -----------------------------------------------------------

namespace {

// Builds the run table with its ways out to the workspace and the journal. The hooks hold both
// weakly, so a hook that fires after either is gone does nothing instead of keeping it alive.
// Without a workspace or a journal in `deps`, the matching hooks stay empty.
std::shared_ptr<RunTable> make_run_table(const SessionsDeps& deps, std::function<void(const proto::Session&)> changed) {
  SessionRowHooks hooks;
  std::weak_ptr<WorkspaceHost> weak_workspace = deps.workspace;
  if (deps.workspace) {
    hooks.record = [weak_workspace](const proto::Session& row) {
      if (auto workspace = weak_workspace.lock()) workspace->record_session(row);
    };
    hooks.wake = [weak_workspace](std::string_view chat_id, base::Timestamp at) -> EngineResult<bool> {
      // With the workspace gone the answer is a plain false, not an error, so the caller sees a
      // chat that was not woken.
      if (auto workspace = weak_workspace.lock()) return workspace->wake_chat(chat_id, at);
      return false;
    };
  }
  if (deps.journal) {
    std::weak_ptr<store::RunJournal> weak_journal = deps.journal;
    hooks.note_shutdown_interrupt = [weak_journal](std::string_view chat_id, std::int64_t at_ms) {
      if (auto journal = weak_journal.lock()) journal->note_shutdown_interrupt(chat_id, at_ms);
    };
  }
  hooks.changed = std::move(changed);
  HarnessSessionLinks links{.journal = deps.journal,
                            .workspace = [weak_workspace] { return weak_workspace.lock(); }};
  return std::make_shared<RunTable>(deps.device_id, std::move(hooks), std::move(links));
}

}  // namespace

// The run table's initializer reads `deps_` and `listeners_`, so both must be declared before
// `runs_` in the class: members are initialized in declaration order, whatever the order here. The
// callback captures the listeners and not the engine, so a row change can be passed on without the
// engine's address being known yet.
SessionsEngine::SessionsEngine(SessionsDeps deps)
    : deps_(std::move(deps)),
      listeners_(std::make_shared<RunListeners>()),
      runs_(make_run_table(deps_, [listeners = listeners_](const proto::Session& row) {
        // Any reported row that is not active is passed on as a turn end, with no comparison to
        // the row before it. A listener can therefore be told again about a chat that was already
        // idle, and must tolerate that.
        if (!active(row)) listeners->turn_ended(row.chat_id);
      })) {
  // Outside a runtime the executors stay empty until `set_runtime`; until then listeners are
  // called directly on the thread that reports the turn end.
  if (auto* rt = Runtime::current()) {
    tasks_ex_ = rt->executor();
    blocking_ex_ = rt->blocking_executor();
    listeners_->set_executor(tasks_ex_);
  }
}

SessionsEngine::~SessionsEngine() = default;

// Second step of construction: the warm starts need a weak pointer to the engine, which exists
// only once a shared pointer owns it. The engine owns the warm starts, so strong captures of the
// engine in their callbacks would form a cycle that is never freed. Fails when the chat documents
// are missing, since `doc_handle` uses them unchecked.
EngineResult<std::shared_ptr<SessionsEngine>> SessionsEngine::create(SessionsDeps deps) {
  if (!deps.chat_docs) return std::unexpected(EngineError::other("the sessions engine needs the chat documents"));
  std::shared_ptr<SessionsEngine> engine(new SessionsEngine(std::move(deps)));
  std::weak_ptr<SessionsEngine> weak = engine;
  // A reference here, but the lambdas below capture `runs` by value and so each hold their own
  // shared pointer to the table. They stay valid after the engine is gone.
  const auto& runs = engine->runs_;
  engine->warm_ = WarmStarts::create(WarmStartsDeps{
      .registry = engine->deps_.harnesses,
      .scratch_root = [weak] {
        auto e = weak.lock();
        return e ? e->scratch_root() : std::filesystem::path();
      },
      .tavik_mcp = [weak](std::string_view chat, bool side_chats_only, bool waits) -> std::optional<AgentMcp> {
        auto e = weak.lock();
        if (!e) return std::nullopt;
        return e->agent_mcp_for(chat, side_chats_only, waits);
      },
      .chat_known = [runs](std::string_view chat) { return runs->chat_known(chat); },
      .has_run = [runs](std::string_view chat) { return runs->has_run(chat); },
      .shutting_down = [runs] { return runs->shutting_down(); }});
  return engine;
}

// Gathers the current endpoint, port and token file at each call, so an agent started after one of
// these was set gets the new value. Port 0 stands for a port not yet published, and an unreadable
// link to the program's own executable leaves the command empty.
std::optional<AgentMcp> SessionsEngine::agent_mcp_for(std::string_view chat_id, bool side_chats_only,
                                                      bool waits_on_background) const {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  AgentMcpSource source{.command = ec ? std::nullopt : std::optional<std::filesystem::path>(self),
                        .device_id = deps_.device_id,
                        .endpoint = mcp_server(),
                        .ipc_port = ipc_port().value_or(0),
                        .ipc_token_file = ipc_token_file()};
  return agent_mcp(source, chat_id, side_chats_only, waits_on_background);
}

EngineResult<std::shared_ptr<ChatDocHandle>> SessionsEngine::doc_handle(std::string_view chat_id) const {
  return deps_.chat_docs->open_local(chat_id);
}

// None covers three cases: no workspace, a failed read and a chat without a row. Only the failed
// read is logged. A row without a folder gives an empty path, and one without a config passes
// null.
std::optional<proto::RunRequest> SessionsEngine::request_from_chat_row(std::string_view chat_id,
                                                                      std::string_view prompt) const {
  if (!deps_.workspace) return std::nullopt;
  auto row = deps_.workspace->chat(chat_id);
  if (!row) {
    TAVIK_LOG_WARN(kTarget, "workspace chat read failed", {"chat", chat_id}, {"error", row.error()});
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  const auto& config = (*row)->config;
  return proto::chat_run_request(std::string(prompt), (*row)->cwd.value_or(""), config ? &*config : nullptr);
}

// The harness named in the request wins, then the one in the chat's stored config, then the
// default. A request can so switch the harness without the stored config changing first.
proto::HarnessId SessionsEngine::harness_for_request(std::string_view chat_id,
                                                     const proto::RunRequest& request) const {
  if (request.harness) return *request.harness;
  if (deps_.workspace) {
    if (auto config = deps_.workspace->chat_config(chat_id)) return config->harness;
  }
  return default_harness();
}

std::filesystem::path SessionsEngine::scratch_root() const {
  if (deps_.scratch_root) return *deps_.scratch_root;
  // Used only when no root was configured. With HOME unset the path becomes relative, and so
  // depends on the process's working directory.
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".vessik" / "scratch";
}

void SessionsEngine::set_ipc_token_file(std::filesystem::path path) {
  std::lock_guard lock(slots_mutex_);
  ipc_token_file_ = std::move(path);
}

std::optional<std::filesystem::path> SessionsEngine::ipc_token_file() const {
  std::lock_guard lock(slots_mutex_);
  return ipc_token_file_;
}

void SessionsEngine::set_mcp_server(std::shared_ptr<mcp::McpHttpServer> server) {
  // Holds the replaced server until after the inner block, so that if this was its last owner, its
  // destructor runs without `slots_mutex_` held and may itself call into the engine.
  std::shared_ptr<mcp::McpHttpServer> before;
  {
    std::lock_guard lock(slots_mutex_);
    before = std::exchange(mcp_server_, std::move(server));
  }
}

std::shared_ptr<mcp::McpHttpServer> SessionsEngine::mcp_server() const {
  std::lock_guard lock(slots_mutex_);
  return mcp_server_;
}

void SessionsEngine::publish_ipc_port(std::uint16_t port) {
  // Bit 16 marks the port as published, so that one atomic word holds both the flag and the
  // number. Port 8080 (0x1f90) is stored as 0x11f90, and a published port 0 as 0x10000, which
  // still differs from a word without the flag.
  ipc_port_.store(port | 0x10000u, std::memory_order_release);
  ready_changes_.notify();
}

std::optional<std::uint16_t> SessionsEngine::ipc_port() const {
  auto v = ipc_port_.load(std::memory_order_acquire);
  if (!(v & 0x10000u)) return std::nullopt;
  return static_cast<std::uint16_t>(v & 0xffffu);
}

void SessionsEngine::mark_ready() {
  ready_.store(true, std::memory_order_release);
  ready_changes_.notify();
}

// Returns when a port is published, when the engine is marked ready or at the deadline, and does
// not say which; a caller that needs the port must ask `ipc_port` afterwards.
Task<void> SessionsEngine::wait_ready(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    // The version is taken before the checks. A notify that lands between the checks and the wait
    // then moves the version past `seen` and ends the wait at once; read after the checks, it
    // would be missed until the deadline.
    const auto seen = ready_changes_.version();
    if (ipc_port() || ready_.load(std::memory_order_acquire)) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    // The timer is set to the fixed deadline and not to a span, so repeated wakes do not lengthen
    // the total wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    (void)co_await async::first_of(ready_changes_.wait_past(seen), timer.async_wait(asio::use_awaitable));
  }
}

void SessionsEngine::listen(std::weak_ptr<RunListener> listener) { listeners_->add(std::move(listener)); }

void RunListeners::add(std::weak_ptr<RunListener> listener) {
  std::lock_guard lock(mutex_);
  // Expired listeners are dropped here, when another is added; `tell` merely skips them.
  std::erase_if(listeners_, [](const auto& l) { return l.expired(); });
  listeners_.push_back(std::move(listener));
}

void RunListeners::set_executor(asio::any_io_executor ex) {
  std::lock_guard lock(mutex_);
  ex_ = std::move(ex);
}

// With an executor the listeners run later, off the caller's stack, so they cannot reenter code
// that is in the middle of changing a row. The posted task owns a copy of the chat id, since the
// view may not outlive this call, and keeps this object alive until it has run.
void RunListeners::turn_ended(std::string_view chat_id) {
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex_);
    ex = ex_;
  }
  if (!ex) return tell(std::string(chat_id));
  asio::post(ex, [self = shared_from_this(), chat = std::string(chat_id)] { self->tell(chat); });
}

void RunListeners::tell(const std::string& chat_id) {
  // Strong references are gathered under the lock and called after it, so a listener cannot be
  // destroyed during its call and may add another listener without deadlock.
  std::vector<std::shared_ptr<RunListener>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : listeners_)
      if (auto l = weak.lock()) live.push_back(std::move(l));
  }
  for (const auto& l : live) l->run_ended(chat_id);
}

// The first tracker wins: a later call gets the installed one back and its own argument is not
// kept. A caller must therefore use the returned tracker, which may not be the one it passed.
std::shared_ptr<SessionActivity> SessionsEngine::set_activity(std::shared_ptr<SessionActivity> activity) {
  {
    std::lock_guard lock(slots_mutex_);
    if (activity_) return activity_;
    activity_ = activity;
  }
  // Reached only by the call that installed the tracker. From here the tracker writes the rows
  // into the registry, and a table still recording would write them a second time.
  runs_->stop_recording();
  return activity;
}

std::shared_ptr<SessionActivity> SessionsEngine::activity() const {
  std::lock_guard lock(slots_mutex_);
  return activity_;
}

async::WatchReceiver<std::vector<proto::Session>> SessionsEngine::watch_activity() const {
  if (auto tracker = activity()) return tracker->watch();
  return runs_->watch_sessions();
}

void SessionsEngine::read_activity_since(
    async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
    const std::function<void(const std::vector<proto::Session>&, const std::set<std::string, std::less<>>*)>& f)
    const {
  // The receiver may have been handed out before the tracker was installed and then still follows
  // the run table's list. A `since` mark has meaning only in the log of the list it came from, so
  // the channel decides which log is read.
  if (auto tracker = activity(); tracker && receiver.same_channel(tracker->watch())) {
    tracker->read_since(receiver, since, f);
    return;
  }
  if (receiver.same_channel(runs_->watch_sessions())) {
    runs_->read_sessions_since(receiver, since, f);
    return;
  }
  // The receiver belongs to neither list. Resetting the mark to 0 makes a later read start afresh,
  // and the null set of changed chats tells `f` that any row may have changed.
  since = 0;
  auto list = receiver.borrow_and_update();
  f(*list, nullptr);
}

SessionsEngine::ActivitySince SessionsEngine::activity_since() const {
  // The returned function may outlive the engine, so it holds it weakly and reads all rows without
  // a change log once the engine is gone.
  return [weak = weak_from_this()](auto& receiver, std::uint64_t& since, const auto& f) {
    if (auto engine = weak.lock())
      engine->read_activity_since(receiver, since, f);
    else
      read_every_row(receiver, since, f);
  };
}

void SessionsEngine::follow_chat_deletions(asio::any_io_executor ex) {
  // Checked before the flag is set, so a call without a workspace or executor does not use up the
  // single start and a later one can still succeed.
  if (!deps_.workspace || !ex) return;
  {
    std::lock_guard lock(slots_mutex_);
    if (std::exchange(following_deletions_, true)) return;
  }
  engine::follow_chat_deletions(weak_from_this(), deps_.workspace->watch_chats(), std::move(ex),
                                chats_read_since(deps_.workspace));
}

// Replaces the executors found at construction. The listeners get their copy first, because
// `tasks` is moved from on the next line.
void SessionsEngine::set_runtime(asio::any_io_executor tasks, asio::any_io_executor blocking) {
  std::lock_guard lock(slots_mutex_);
  listeners_->set_executor(tasks);
  tasks_ex_ = std::move(tasks);
  blocking_ex_ = std::move(blocking);
}

// The executor that was set comes first, then that of the runtime the caller is on. With neither,
// the result is an empty executor, which callers must test before posting to it.
asio::any_io_executor SessionsEngine::task_executor() const {
  std::lock_guard lock(slots_mutex_);
  if (tasks_ex_) return tasks_ex_;
  if (auto* rt = Runtime::current()) return rt->executor();
  return {};
}

asio::any_io_executor SessionsEngine::blocking_executor() const {
  std::lock_guard lock(slots_mutex_);
  if (blocking_ex_) return blocking_ex_;
  if (auto* rt = Runtime::current()) return rt->blocking_executor();
  return {};
}

std::shared_ptr<WarmStarts> SessionsEngine::warm_starts() const {
  std::lock_guard lock(slots_mutex_);
  return warm_;
}

void SessionsEngine::begin_reviving(std::string_view chat_id) {
  std::lock_guard lock(reviving_mutex_);
  reviving_chats_.emplace(chat_id);
}

void SessionsEngine::end_reviving(std::string_view chat_id) {
  std::lock_guard lock(reviving_mutex_);
  // Removes at most one entry, and does nothing for a chat that was not being revived.
  if (auto it = reviving_chats_.find(chat_id); it != reviving_chats_.end()) reviving_chats_.erase(it);
}

// Uses the turn-end notice as a general signal to look at the chat again; no turn need have ended.
void SessionsEngine::tell_queue_may_move(std::string_view chat_id) { listeners_->turn_ended(chat_id); }

bool SessionsEngine::reviving_chat(std::string_view chat_id) const {
  std::lock_guard lock(reviving_mutex_);
  return reviving_chats_.contains(chat_id);
}

// --- queries --------------------------------------------------------------------------

bool SessionsEngine::has_run(std::string_view chat_id) const { return runs_->has_run(chat_id); }

// Reads the run's own flag, which `note_user_stop` clears at once. `turn_in_flight` reads the
// session row, which can stay active for a while after that, so the two may differ during a stop.
bool SessionsEngine::has_live_turn(std::string_view chat_id) const {
  auto run = runs_->run(chat_id);
  return run && run->live_turn->load(std::memory_order_acquire);
}

bool SessionsEngine::is_live(std::string_view chat_id, std::string_view run_id) const {
  return runs_->is_live(chat_id, run_id);
}

bool SessionsEngine::turn_in_flight(std::string_view chat_id) const {
  auto row = runs_->session(chat_id);
  return row && active(*row);
}

bool SessionsEngine::any_active() const {
  auto rows = runs_->watch_sessions();
  const auto& list = *rows.borrow();
  return std::any_of(list.begin(), list.end(), active);
}

std::size_t SessionsEngine::active_count() const {
  auto rows = runs_->watch_sessions();
  const auto& list = *rows.borrow();
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), active));
}

// A chat whose turn is over can still have background commands open, so the rows alone would miss
// it. The set merges both sources, naming a chat found in both once, and returns the ids sorted.
std::vector<std::string> SessionsEngine::chats_with_work() const {
  std::set<std::string> chats;
  {
    auto rows = runs_->watch_sessions();
    for (const auto& row : *rows.borrow())
      if (active(row)) chats.insert(row.chat_id);
  }
  for (const auto& chat : runs_->chats_with_runs())
    if (holds_background_work(chat)) chats.insert(chat);
  return {chats.begin(), chats.end()};
}

std::optional<proto::Session> SessionsEngine::session_status(std::string_view chat_id) const {
  return runs_->session(chat_id);
}

std::optional<std::int64_t> SessionsEngine::turn_started_ms(std::string_view chat_id) const {
  auto row = runs_->session(chat_id);
  if (!row || !active(*row) || !row->started_at) return std::nullopt;
  return row->started_at->to_ms();
}

std::optional<proto::RunRequest> SessionsEngine::last_request(std::string_view chat_id) const {
  return runs_->last_request(chat_id);
}

// A run can stay in the table between turns, so the turn is checked first: a parked run gives
// none.
std::optional<proto::HarnessId> SessionsEngine::live_harness(std::string_view chat_id) const {
  if (!turn_in_flight(chat_id)) return std::nullopt;
  auto run = runs_->run(chat_id);
  if (!run) return std::nullopt;
  return run->harness_id;
}

bool SessionsEngine::live_run_steerable(std::string_view chat_id) const {
  auto run = runs_->run(chat_id);
  return run && run->steerable && !run->stop_requested->load(std::memory_order_acquire);
}

bool SessionsEngine::live_run_update_pending(std::string_view chat_id) const {
  auto run = runs_->run(chat_id);
  return run && deps_.harnesses && deps_.harnesses->update_pending(run->harness_id);
}

// True only while a steered message would interrupt a running tool: the turn is in flight, the run
// allows both, at least one tool is running and no stop was requested. An open question also makes
// it false, since the tool is then waiting for the person's answer.
bool SessionsEngine::steer_stops_tool(std::string_view chat_id) const {
  if (!turn_in_flight(chat_id)) return false;
  auto run = runs_->run(chat_id);
  if (!run || !run->steer_stops_tool || !run->steerable || !run->in_tool()) return false;
  if (run->stop_requested->load(std::memory_order_acquire) || run->tools_running->count() == 0) return false;
  std::lock_guard lock(run->pending_inputs->mutex);
  return run->pending_inputs->value.empty();
}

bool SessionsEngine::holds_background_work(std::string_view chat_id) const {
  auto run = runs_->run(chat_id);
  return run && run->turn_control.open_background_commands().load(std::memory_order_acquire) != 0;
}

// Whether a new message must wait for the running turn to end. The order of the checks matters: an
// open question defers even when the run cannot be steered or the harness differs, while after it
// a run that is not steerable, or a changed harness, answers false.
bool SessionsEngine::defers_to_turn_end(std::string_view chat_id, std::optional<proto::HarnessId> harness,
                                        const proto::RunRequest& request) const {
  if (!turn_in_flight(chat_id)) return false;
  auto run = runs_->run(chat_id);
  if (!run) return false;
  // A turn waiting on the person's question is answered only by an answer:
  // a message steered in, or a run replacing the turn, would leave the agent
  // to go on without one.
  {
    std::lock_guard lock(run->pending_inputs->mutex);
    if (!run->pending_inputs->value.empty()) return true;
  }
  if (!run->steerable) return false;
  if (harness) {
    if (*harness != run->harness_id) return false;
    // A request that needs another runtime is not deferred unless the harness can take the change
    // in place. The comparison is made only when the caller named a harness.
    if (run->harness && !run->harness->same_runtime(run->request, request) &&
        !run->harness->reconfigures_in_place(run->request, request))
      return false;
  }
  if (!deps_.harnesses) return true;
  // For a harness that supports steering, only the turn-boundary mode defers. If the registry has
  // no such entry for the run's harness, the loop ends without an answer and the message waits.
  for (const auto& d : deps_.harnesses->descriptors())
    if (d.harness.id == run->harness_id && d.harness.supports_steering)
      return d.harness.steering_mode == proto::SteeringMode::TurnBoundary;
  return true;
}

bool SessionsEngine::native_subagents_changed(std::string_view chat_id, proto::HarnessId harness,
                                              bool switched) const {
  // Replacing the session would end a turn or background command still using it, so a switch made
  // meanwhile answers false here.
  if (!switched || turn_in_flight(chat_id) || holds_background_work(chat_id)) return false;
  TAVIK_LOG_INFO(kTarget, "native subagents switched; replacing the parked session", {"chat", chat_id},
                 {"harness", proto::harness_display_name(harness)});
  return true;
}

bool SessionsEngine::viewed(std::string_view chat_id) const {
  auto entry = viewers_->entry(chat_id);
  return entry && entry->count > 0;
}

std::size_t SessionsEngine::viewer_count(std::string_view chat_id) const {
  auto entry = viewers_->entry(chat_id);
  return entry ? entry->count : 0;
}

// --- viewers, answers and background work --------------------------------------------------

bool SessionsEngine::respond_input(std::string_view chat_id, std::string_view request_id,
                                   std::vector<proto::UserInputAnswer> answers) {
  auto run = runs_->run(chat_id);
  if (!run) return false;
  async::SlotSender<std::vector<proto::UserInputAnswer>> slot;
  {
    // Finding, taking and erasing the slot happen under one lock, so of two answers to the same
    // question one gets the slot and the other returns false.
    std::lock_guard lock(run->pending_inputs->mutex);
    auto it = run->pending_inputs->value.find(request_id);
    if (it == run->pending_inputs->value.end()) return false;
    slot = std::move(it->second);
    run->pending_inputs->value.erase(it);
    // Announced while the question leaves the table: a relay that then finds
    // it gone (its agent stopped waiting meanwhile) announces the agent's
    // empty resolution after this one, never before.
    proto::AgentEvent resolved{proto::AgentEvent::InputResolved{.request_id = std::string(request_id),
                                                                .answers = answers}};
    (void)run->event_tx.try_send(resolved);
  }
  // Sent after the lock is released, so the waiting side can take the same lock as soon as it
  // wakes. The event above holds a copy of the answers, because they are moved away here.
  slot.send(std::move(answers));
  return true;
}

bool SessionsEngine::inject_event(std::string_view chat_id, proto::AgentEvent event) {
  auto run = runs_->run(chat_id);
  // Outside a turn the run lets such an event go unseen, so it is refused
  // here where the caller can still say so.
  if (!run || !run->event_tx || !run->live_turn->load(std::memory_order_acquire)) return false;
  // True only when the event was really queued; a full or closed channel gives false and the event
  // is not retried.
  return run->event_tx.try_send(event) == async::TrySend::Sent;
}

// The two refusals tell apart a chat with no run from a run whose background tasks could not be
// marked.
std::expected<SessionsEngine::AwaitedTasks, SessionsEngine::AwaitRefusal> SessionsEngine::await_background(
    std::string_view chat_id, const std::vector<std::string>& ids, bool waiting) {
  auto run = runs_->run(chat_id);
  if (!run) return std::unexpected(AwaitRefusal::NoLiveRun);
  auto marked = run->turn_control.background().mark(ids, waiting);
  if (!marked) return std::unexpected(AwaitRefusal::NoWakeup);
  return std::move(*marked);
}

bool SessionsEngine::stop_waiting(std::string_view chat_id) {
  auto run = runs_->run(chat_id);
  if (!run) return false;
  run->turn_control.background().clear_marks();
  return true;
}

bool SessionsEngine::stop_background_task(std::string_view chat_id, std::string_view task_id) {
  auto run = runs_->run(chat_id);
  return run && run->turn_control.background().request_stop(task_id);
}

void SessionsEngine::show_command(std::string_view chat_id, CommandTask task) {
  {
    std::lock_guard lock(shown_mutex_);
    shown_commands_[std::string(chat_id)].push_back(std::move(task));
  }
  publish_shown_commands(chat_id);
}

// Hides every shown task of the same command under the same qualifier, not just the one named. If
// t1 and t2 both show command c1 without a qualifier, hiding t1 removes both, while a c1 shown
// under a qualifier stays.
void SessionsEngine::hide_command(std::string_view chat_id, std::string_view task_id) {
  std::string command_id;
  std::optional<std::string> qualifier;
  {
    std::lock_guard lock(shown_mutex_);
    auto it = shown_commands_.find(chat_id);
    if (it == shown_commands_.end()) return;
    auto task = std::find_if(it->second.begin(), it->second.end(),
                             [&](const CommandTask& t) { return t.task_id == task_id; });
    if (task == it->second.end()) return;
    // Copied out because the erase below moves and destroys the very entries it compares against;
    // a reference to the found task would change midway.
    command_id = task->command_id;
    qualifier = task->qualifier;
  }
  bool changed = false;
  {
    std::lock_guard lock(shown_mutex_);
    auto it = shown_commands_.find(chat_id);
    if (it == shown_commands_.end()) return;
    const auto before = it->second.size();
    std::erase_if(it->second,
                  [&](const CommandTask& t) { return t.command_id == command_id && t.qualifier == qualifier; });
    changed = it->second.size() != before;
    if (it->second.empty()) shown_commands_.erase(it);
  }
  if (changed) publish_shown_commands(chat_id);
}

std::size_t SessionsEngine::shown_commands_on(std::string_view chat_id,
                                              std::optional<std::string_view> qualifier) const {
  std::lock_guard lock(shown_mutex_);
  auto it = shown_commands_.find(chat_id);
  if (it == shown_commands_.end()) return 0;
  return static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(), [&](const CommandTask& t) {
    // No qualifier is a value of its own and not a wildcard: it counts just the commands shown
    // without one.
    if (!t.qualifier || !qualifier) return !t.qualifier && !qualifier;
    return *t.qualifier == *qualifier;
  }));
}

// Drops the shown commands whose command id is not in `running`; an empty list therefore drops
// them all. Nothing is published when all of them are still running.
void SessionsEngine::keep_shown_commands(std::string_view chat_id, const std::vector<std::string>& running) {
  bool changed = false;
  {
    std::lock_guard lock(shown_mutex_);
    auto it = shown_commands_.find(chat_id);
    if (it == shown_commands_.end()) return;
    const auto before = it->second.size();
    std::erase_if(it->second, [&](const CommandTask& t) { return std::ranges::find(running, t.command_id) == running.end(); });
    changed = it->second.size() != before;
    if (it->second.empty()) shown_commands_.erase(it);
  }
  if (changed) publish_shown_commands(chat_id);
}

// Publishes the chat's whole list, built anew each time. A chat whose entry was erased gets an
// empty list, which is how the last hidden command disappears from its row. It takes
// `shown_mutex_` itself, so callers release it first.
void SessionsEngine::publish_shown_commands(std::string_view chat_id) {
  std::vector<proto::BackgroundTask> tasks;
  {
    std::lock_guard lock(shown_mutex_);
    if (auto it = shown_commands_.find(chat_id); it != shown_commands_.end()) {
      for (const auto& t : it->second) {
        proto::BackgroundTask task;
        task.id = t.task_id;
        task.command = t.command;
        task.description = t.description;
        task.started_at = base::Timestamp::from_ms(t.started_at_ms);
        tasks.push_back(std::move(task));
      }
    }
  }
  runs_->set_shown_commands(chat_id, std::move(tasks));
}

void SessionsEngine::cancel_sent_messages(std::string_view chat_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(cancelled_mutex_);
  auto& set = cancelled_messages_[std::string(chat_id)];
  set.insert(ids.begin(), ids.end());
}

// Takes a cancellation at most once. After m1 and m2 are cancelled, taking m1 gives true and a
// second take of m1 false; taking m2 then also removes the chat's empty set.
bool SessionsEngine::take_cancelled(std::string_view chat_id, std::string_view message_id) {
  std::lock_guard lock(cancelled_mutex_);
  auto it = cancelled_messages_.find(chat_id);
  if (it == cancelled_messages_.end()) return false;
  auto id = it->second.find(message_id);
  if (id == it->second.end()) return false;
  it->second.erase(id);
  if (it->second.empty()) cancelled_messages_.erase(it);
  return true;
}

void SessionsEngine::note_user_stop(std::string_view chat_id, bool journaled) {
  // Counted before the run is looked up, so a stop is counted even when the chat has no run.
  runs_->count_user_stop(chat_id);
  auto run = runs_->run(chat_id);
  if (!run) return;
  // The person stopped this turn: a shutdown leaves no mark for it.
  run->live_turn->store(false, std::memory_order_release);
  // The row is still consulted after the live flag was cleared, since it tells whether a turn was
  // under way to be journaled.
  if (journaled && turn_in_flight(chat_id) && deps_.journal) deps_.journal->note_user_stop(chat_id);
}

// --- shutdown and reads -------------------------------------------------------------------

void SessionsEngine::cancel_run(std::string_view chat_id) {
  if (auto run = runs_->run(chat_id)) run->cancel->fire();
}

// Returns the rows as they should read after a stop, without changing the table;
// `publish_sessions` does that. With `at_ms` 5000, a working row last updated at 1000 becomes idle
// at 5000, while a row already idle keeps its 1000.
std::vector<proto::Session> SessionsEngine::stopped_sessions(std::int64_t at_ms) const {
  std::vector<proto::Session> stopped;
  auto rows = runs_->watch_sessions();
  for (auto row : *rows.borrow()) {
    if (!active(row)) {
      stopped.push_back(std::move(row));
      continue;
    }
    row.status = proto::SessionStatus::Idle;
    row.waiting.reset();
    row.updated_at = base::Timestamp::from_ms(at_ms);
    stopped.push_back(std::move(row));
  }
  return stopped;
}

void SessionsEngine::publish_sessions(std::vector<proto::Session> sessions) {
  runs_->replace_sessions(std::move(sessions));
}

std::expected<ToolOutputPage, ToolOutputError> SessionsEngine::read_tool_output(std::string_view chat_id,
                                                                                std::string_view tool_id,
                                                                                std::uint64_t offset) const {
  return read(*deps_.journal, chat_id, tool_id, offset);
}

std::optional<SessionsEngine::BackgroundOutput> SessionsEngine::read_background_output(
    std::string_view chat_id, std::string_view task_id) const {
  auto run = runs_->run(chat_id);
  if (!run) return std::nullopt;
  auto output = run->turn_control.background().output(task_id);
  if (!output) return std::nullopt;
  return BackgroundOutput{.text = std::move(output->text), .truncated = output->truncated};
}

// The session id comes from the journal, but only while the chat has a run. If the journal entry
// names no harness, the run's own is used.
std::optional<SessionsEngine::HarnessSession> SessionsEngine::harness_session(std::string_view chat_id) const {
  auto run = runs_->run(chat_id);
  if (!run) return std::nullopt;
  auto ref = runs_->harness_session_from_journal(chat_id);
  if (!ref) return std::nullopt;
  return HarnessSession{.session_id = ref->id, .harness = ref->harness.value_or(run->harness_id)};
}

}  // namespace tavik::engine
