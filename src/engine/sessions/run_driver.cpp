/*
 * Drives one agent run of a chat from its launch to its end, and keeps the session open between
 * turns if the harness takes steering. Two pump coroutines leave harness items and injected events
 * in a shared inbox; the driver's loop moves them into a queue and applies them one at a time to
 * the chat's document, the run table and its subscribers. A finished turn parks the session until
 * a steer, a wake-up or late output starts the next, or until the idle reaper, a stop or a CLI
 * update ends it. The applier, watches and timer must exist before the loop runs.
 */
#include "engine/sessions/run_driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <system_error>
#include <mutex>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "async/run_on.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "doc/parts.hpp"
#include "engine/core/runtime.hpp"
#include "engine/harness/registry.hpp"
#include "engine/harness/run_env.hpp"
#include "engine/sessions/apply_events.hpp"
#include "engine/sessions/helpers.hpp"
#include "engine/sessions/tool_images.hpp"
#include "harness/process/process.hpp"
#include "proto/invocation.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions";

using Clock = CommitClock;
using Event = proto::AgentEvent;
using Millis = std::chrono::milliseconds;

// The longest the loop sleeps: the session is touched in the run table at this pace even when
// nothing else happens.
constexpr auto kTick = 5s;
// After a stop the harness has this long to end the turn itself; then the loop queues an
// Interrupted Done in its place.
constexpr auto kStopGrace = 3s;
// Output that comes sooner than this after parking is taken for the tail of the turn that just
// ended and opens no new one.
constexpr auto kSelfContinueAfter = 1s;
// The longest single sleep within a start retry's delay, so that a stop is noticed after about 20
// ms and not after up to 3 s.
constexpr auto kRetryPoll = 20ms;
constexpr std::string_view kResumeRejectedNotice =
    "The provider no longer has this chat's earlier session, so this reply starts a new one";
constexpr std::string_view kAutoRefused = "This agent can't run in Auto. Choose another access mode or agent.";
// Start retries wait this long, by the attempt that failed.
constexpr Millis kStartRetryDelays[] = {250ms, 1000ms, 3000ms};

// The harness's answers under the names the driver knows them by.
bool reports_turn_end(const harness::Harness& h) { return h.skips_turn_quiesce(); }
bool quiesce_self_turns_only(const harness::Harness& h) { return h.traits().quiesce_self_turns_only; }
bool supports_background_waits(const harness::Harness& h) { return h.traits().supports_background_waits; }
bool short_idle(const harness::Harness& h) { return h.traits().short_idle; }

// A fork source names its harness this way.
std::string_view fork_name(proto::HarnessId id) { return id == proto::HarnessId::Mock ? "mock" : "codex"; }
std::string_view display_name(proto::HarnessId id) { return id == proto::HarnessId::Mock ? "Mock" : "Codex"; }

// Looks at the outer event only: a Done inside a Subagent event is no Done here, which keeps a
// subagent's end from ending the chat's turn.
template <class T>
bool is(const Event& event) {
  return std::holds_alternative<T>(event.value);
}

// Builds the Done events that the driver raises itself. Those put into `pending_` take the same
// way through turn_end as one from the harness; those of a failed start are published directly.
Event done_event(proto::DoneStatus status, std::optional<std::string> error = std::nullopt) {
  Event::Done done;
  done.status = status;
  done.error = std::move(error);
  return Event{std::move(done)};
}

// The event a chain of subagent events carries, or the event itself.
Event& innermost(Event& event) {
  // Unwraps by pointer, so that callers change the event where it is: for a Subagent holding a
  // Subagent holding a ToolResult, the ToolResult itself is returned.
  Event* at = &event;
  while (auto* sub = std::get_if<Event::Subagent>(&at->value)) at = &*sub->event;
  return *at;
}

// Whether the event carries images to store first, itself or inside
// subagent events: only then does it need the blocking pool before it is
// queued.
bool carries_images(Event& event) {
  Event& inner = innermost(event);
  if (is<Event::GeneratedImage>(inner)) return true;
  const auto* result = std::get_if<Event::ToolResult>(&inner.value);
  return result && !result->images.empty();
}

// Stores the images of a tool result (innermost in `event`), blocking: they
// are replaced by the references of the images stored.
void store_result_images(Uploads* uploads, std::string_view chat_id, Event& event) {
  auto* result = std::get_if<Event::ToolResult>(&innermost(event).value);
  if (!result || result->images.empty()) return;
  // The image data is moved, not copied, and the list cleared before the result is handed over, so
  // prepare_tool_result gets a result without images and the images beside it.
  std::vector<ToolImage> images;
  images.reserve(result->images.size());
  for (auto& image : result->images) images.push_back({std::move(image.media_type), std::move(image.data)});
  result->images.clear();
  auto prepared = prepare_tool_result(uploads, chat_id, std::move(*result), images);
  *result = std::move(prepared.result);
  // The field that held the image data now holds the stored file's path, so that the later steps
  // carry a path instead of the bytes.
  for (auto& stored : prepared.images)
    result->images.push_back({std::move(stored.mime_type), stored.path.string()});
}

// The harness's expected children, asked on the blocking pool; a failed
// query counts as none.
asio::awaitable<void> query_expected_children(std::shared_ptr<harness::Harness> harness,
                                              asio::any_io_executor pool,
                                              async::SlotSender<std::vector<std::string>> answer) {
  std::vector<std::string> children;
  try {
    const harness::Harness& h = *harness;
    // The lambda borrows the harness; the `harness` parameter, which lives in this coroutine's
    // frame, keeps it alive until the query is over.
    auto query = [&h] { return h.expected_children(); };
    auto got = co_await Runtime::on_blocking_in(std::move(pool), query);
    children = std::move(got);
  } catch (const std::exception&) {
    children.clear();
  }
  // Reached after a failed query too, so that lingering_children, which waits on the other end of
  // the slot, gets an answer either way.
  answer.send(std::move(children));
  co_return;
}

// The lines of a process check, as one text.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += ", ";
    text += line;
  }
  return text;
}

// The launch failures that may pass if tried again a moment later.
bool passing_io(const harness::HarnessError& error) {
  // An error without a source code, or with a code of another category, counts as lasting and
  // isn't tried again on this ground.
  const auto* io = error.source();
  if (io == nullptr || io->category() != std::system_category()) return false;
  const int code = io->value();
  // ETXTBSY is what exec gives while the program file is still open for writing, so a moment later
  // the same start can work.
  return code == EAGAIN || code == EWOULDBLOCK || code == EBUSY || code == ETXTBSY || code == EINTR;
}

// What a start that threw failed with: a system failure keeps its code,
// so that a shortage that passes (EAGAIN) is retried.
harness::HarnessError start_exception(std::exception_ptr thrown) {
  // The order of the handlers matters: std::system_error derives from std::exception, so behind
  // the general handler its code would be lost and a passing shortage would look like a lasting
  // failure.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& e) {
    // The library reports a thread it could not make in the generic
    // category; on this platform its values are the system's.
    const auto& category = e.code().category();
    if (category == std::system_category() || category == std::generic_category())
      return harness::HarnessError::io_errno(e.code().value());
    return harness::HarnessError::other(e.what());
  } catch (const std::exception& e) {
    return harness::HarnessError::other(e.what());
  } catch (...) {
    return harness::HarnessError::other("the run could not start");
  }
}

// Not counted as passing by itself: start_failure retries such an error only if
// cli_replaced_recently says yes for the harness's executable.
bool permission_denied(const harness::HarnessError& error) {
  const auto* io = error.source();
  return io != nullptr && io->category() == std::system_category() && (io->value() == EACCES || io->value() == EPERM);
}

// The durations a run fixes at its launch.
struct Durations {
  // Half an hour in both cases unless read_durations finds otherwise. Which of the two counts is
  // decided afresh whenever the deadline is worked out, so a viewer who comes or goes moves it.
  Millis idle_with_viewer{1'800'000};
  Millis idle_alone{1'800'000};
  // Takes the place of the idle times while subagents are live. The default keeps the same ratio
  // as the environment's setting: 8 × 1,800,000 ms is 14,400,000 ms, or four hours.
  Millis subagents{14'400'000};
  // Without a value the check for a silent turn is off, as for a harness that reports its turn
  // ends when TAVIK_TURN_QUIESCE_MS isn't set.
  std::optional<Millis> quiesce;
  // Shortens the quiet period of a turn the agent began by itself; the smaller of this and
  // `quiesce` counts.
  Millis self_quiesce{20'000};
  // How long a held completion still waits for a wake turn once nothing is waited on any more.
  Millis wake_grace{15'000};
};

// The environment goes before the harness's answers. With TAVIK_SESSION_IDLE_MS at 60000 both idle
// times are 60 s and subagents get 480 s; without it, a short-idle harness gets 120 s with a
// viewer and 30 s without.
Durations read_durations(bool short_idle_answer, bool reports_turn_end_answer) {
  Durations d;
  if (auto idle = env_millis("TAVIK_SESSION_IDLE_MS")) {
    d.idle_with_viewer = d.idle_alone = *idle;
    // Tested before the multiplication, which would overflow above max() / 8. The largest value
    // then stands for no limit, and after() turns it into the clock's end.
    d.subagents = *idle > Millis::max() / 8 ? Millis::max() : *idle * 8;
  } else if (short_idle_answer) {
    d.idle_with_viewer = 120s;
    d.idle_alone = 30s;
  }
  if (auto quiesce = env_millis("TAVIK_TURN_QUIESCE_MS"))
    d.quiesce = *quiesce;
  else if (!reports_turn_end_answer)
    d.quiesce = 120s;
  if (auto self = env_millis("TAVIK_SELF_TURN_QUIESCE_MS")) d.self_quiesce = *self;
  d.wake_grace = wake_grace();
  return d;
}

// Adds a duration to an instant without running past the clock's end.
Clock::time_point after(Clock::time_point at, Millis d) {
  // The comparison is made in milliseconds against what is left until the clock's end, because a
  // very large duration could overflow once converted or added. With Millis::max() the result is
  // time_point::max(), a deadline that doesn't come.
  if (d >= std::chrono::duration_cast<Millis>(Clock::time_point::max() - at)) return Clock::time_point::max();
  return at + std::chrono::duration_cast<Clock::duration>(d);
}

// At most this many of the harness's items wait in the inbox at once.
constexpr std::size_t kHarnessBatch = 64;

// Where the driver's channels meet: the pumps leave their items here and
// wait until the driver took them, so that the driver can pick among its
// sources in a fixed order and the harness's stream keeps its back-pressure.
// The harness's pump leaves what its stream already holds, up to a batch:
// handing items over one by one woke a thread twice per text delta.
struct Inbox {
  std::mutex mutex;  // guards the slots below
  std::deque<harness::RunItem> harness_items;  // oldest first
  bool harness_ended = false;
  std::optional<Event> injected;
  bool injected_ended = false;
  async::ChangeNotifier changes;  // every slot change and every timer expiry
  harness::OnceSignal quit;       // the driver ended: the pumps stop
};

// Waits until the pump's slot is empty again; false once the driver ended.
asio::awaitable<bool> wait_taken(Inbox& inbox, bool harness_slot) {
  for (;;) {
    // Read before the slot is looked at: if the driver takes the item between the check and the
    // wait, the version has already moved past `seen` and wait_past returns at once instead of
    // missing it.
    const auto seen = inbox.changes.version();
    {
      std::lock_guard lock(inbox.mutex);
      if (harness_slot ? inbox.harness_items.empty() : !inbox.injected) co_return true;
    }
    if (inbox.quit.fired()) co_return false;
    co_await inbox.changes.wait_past(seen);
  }
}

// The pumps end with their channels, never by cancellation: a race of the
// receive against the driver's end would be cancelled from another thread
// of the runtime while it registers its wait. The driver ends the harness's
// stream by firing the run's cancellation, and drops what still comes.
asio::awaitable<void> pump_harness(std::shared_ptr<Inbox> inbox, harness::RunEvents events) {
  for (;;) {
    std::optional<harness::RunItem> item = co_await events.recv();
    // An item that arrives after the driver's end is dropped, since nobody empties the inbox any
    // more.
    if (inbox->quit.fired()) co_return;
    const bool ended = !item;
    std::deque<harness::RunItem> batch;
    if (!ended) {
      batch.push_back(std::move(*item));
      // What the stream holds already is taken without waiting.
      while (batch.size() < kHarnessBatch && events.ready()) {
        std::optional<harness::RunItem> next = co_await events.recv();
        // A none here only closes the batch. `harness_ended` is set in a later round, once the
        // items that came before the end were taken.
        if (!next) break;
        batch.push_back(std::move(*next));
      }
    }
    {
      // The new deque replaces the slot's content. Nothing is lost by that, because the round
      // before went on only after wait_taken had seen the slot empty.
      std::lock_guard lock(inbox->mutex);
      if (ended)
        inbox->harness_ended = true;
      else
        inbox->harness_items = std::move(batch);
    }
    inbox->changes.notify();
    if (ended) co_return;
    const bool taken = co_await wait_taken(*inbox, true);
    if (!taken) co_return;
  }
}

// The same hand-over as in pump_harness, but one event at a time: the slot holds a single event,
// and the next is received only once the loop took this one.
asio::awaitable<void> pump_injected(std::shared_ptr<Inbox> inbox, async::Receiver<Event> events) {
  for (;;) {
    std::optional<Event> item = co_await events.recv();
    if (inbox->quit.fired()) co_return;
    const bool ended = !item;
    {
      std::lock_guard lock(inbox->mutex);
      if (ended)
        inbox->injected_ended = true;
      else
        inbox->injected = std::move(*item);
    }
    inbox->changes.notify();
    if (ended) co_return;
    const bool taken = co_await wait_taken(*inbox, false);
    if (!taken) co_return;
  }
}

// A completed turn held back while the agent waits on background work.
struct WaitingState {
  // Entry id of the finished turn. It is told to the run table if the wait or the run ends without
  // another turn; resume_turn drops it.
  std::optional<std::string> completed;
  base::Timestamp since;
  std::optional<proto::DoneStatus> outcome;
  std::optional<Clock::time_point> deadline;  // none while something is waited on
};

// How the run ends: the row's last status.
struct Final {
  // The defaults, Idle with neither completion nor outcome, are used as they stand when a parked
  // session ends without a Done.
  proto::SessionStatus status = proto::SessionStatus::Idle;
  std::optional<std::string> completed;
  std::optional<proto::DoneStatus> outcome;
};

// The members belong to the run's own coroutine and need no lock; the pumps that run beside it
// share only `inbox_` with it. After a launch that worked, run() goes through main_loop, end_run
// and finish in this order.
class Driver {
 public:
  // The members are initialised in the order of their declaration: `host_` must stay before
  // `runs_`, which is a reference got from it, and `s_` before `stop_rx_`, which subscribes
  // through it.
  Driver(std::shared_ptr<RunDriverHost> host, DriverStart start)
      : host_(std::move(host)), s_(std::move(start)), runs_(host_->runs()) {}

  asio::awaitable<void> run();

 private:
  // --- preparation and launch ---
  asio::awaitable<std::optional<harness::HarnessError>> prepare();
  asio::awaitable<std::optional<harness::HarnessError>> launch();
  asio::awaitable<void> start_failure(harness::HarnessError error);
  asio::awaitable<void> discard_warm(std::string_view why);
  void make_applier();

  // --- the main loop ---
  asio::awaitable<void> main_loop();
  asio::awaitable<void> apply_next();
  asio::awaitable<void> harness_item(harness::RunItem item);
  asio::awaitable<void> prepare_images(Event& event);
  asio::awaitable<void> reap_or_defer(Clock::time_point now);
  asio::awaitable<std::optional<std::string>> lingering_children();
  void woke(Clock::time_point now);
  void quiesce(Clock::time_point now);
  std::optional<Clock::time_point> idle_deadline() const;
  // When the turn's quiet period ends, unresolved tools not asked about:
  // walking a long turn's parts on every pass of the loop would cost as
  // much as the turn itself, so they are looked at once the period is over.
  std::optional<Clock::time_point> quiesce_deadline() const;
  bool tool_unresolved() const;
  Millis idle_timeout() const;
  bool update_may_go(Clock::time_point now) const;

  // --- turns ---
  bool parked_filter(Event& event, Clock::time_point now);  // false: dropped
  void resume_turn(Clock::time_point now, bool self_continued);
  asio::awaitable<void> turn_end(Event event, Clock::time_point now);
  bool early_death_retry(const Event::Done& done);
  void end_waiting_with_completion();

  // --- the chat's document ---
  // A parked session lets go of the chat's document, so that the chat
  // documents can close a chat nobody views while its agent waits for the
  // next message; the next event that is applied takes it again. Kept while
  // subagents still run (their chips are written into it).
  void let_go_of_doc();
  asio::awaitable<void> hold_doc();

  // --- the end ---
  void end_run();
  void finish();

  void set_status(proto::SessionStatus status, bool fresh, std::optional<std::string> completed = std::nullopt,
                  std::optional<proto::DoneStatus> outcome = std::nullopt) {
    runs_.set_status_with_completion(s_.chat_id, status, fresh, std::move(completed), outcome);
  }
  void answer_pending_inputs();
  // Three things count as a stop: a change of the signal, the signal closed, and a stop that was
  // already set when run() first looked, for which no change need follow.
  bool stop_changed() const { return stop_rx_.has_changed() || stop_rx_.is_closed() || initial_stop_; }

  std::shared_ptr<RunDriverHost> host_;
  DriverStart s_;
  RunTable& runs_;
  std::shared_ptr<HarnessRegistry> registry_;
  asio::any_io_executor ex_;

  async::WatchReceiver<bool> stop_rx_ = s_.run.stop_signal->subscribe();
  bool initial_stop_ = false;  // the stop came before the driver looked
  std::optional<AgentMcp> mcp_;
  // Taken in prepare() and not reset anywhere, so it is held until the Driver is destroyed,
  // through the parked times as well.
  HarnessGate::Hold gate_;
  std::optional<WarmRuntime> warm_;
  std::shared_ptr<void> warm_keep_;  // a warm runtime run on: what came with it lives as long as the run
  SegmentIds first_ids_;
  std::vector<std::string> seen_calls_;
  std::set<std::string, std::less<>> shown_images_;
  std::optional<GeneratedImages> images_;
  // The harness's expected children: asked at preparation, collected when
  // the idle reaper first needs them.
  std::optional<async::SlotReceiver<std::vector<std::string>>> expected_rx_;
  std::optional<std::vector<std::string>> expected_;
  std::uint64_t wakes_seen_ = 0;
  bool fork_pending_ = false;
  bool supports_steering_ = false;
  bool stops_in_place_ = false;
  bool quiesce_self_only_ = false;
  Durations durations_;

  std::optional<EventApplier> applier_;
  bool doc_let_go_ = false;  // `s_.doc` is to be taken again from the host
  // Events waiting to be applied, oldest first. The loop empties this queue before it looks at its
  // sources, so all events made from one harness item are applied before the next item is taken.
  std::deque<Event> pending_;
  // Shared, because the pumps and the timer's handler may still hold it when the driver is gone.
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::optional<asio::steady_timer> timer_;
  std::optional<async::WatchReceiver<std::vector<proto::BackgroundTask>>> tasks_rx_;
  std::optional<async::WatchReceiver<std::vector<proto::WaitingOn>>> waiting_rx_;
  std::uint64_t viewers_seen_ = 0;
  bool harness_open_ = true;
  bool injected_open_ = true;

  bool stop_seen_ = false;
  std::optional<Clock::time_point> stop_grace_;
  Clock::time_point next_tick_;
  // None while a turn runs. Otherwise the moment the session was parked, from which the idle time
  // and the second allowed for late output are counted.
  std::optional<Clock::time_point> parked_since_;
  std::optional<Clock::time_point> reaper_floor_;  // the reaper's last deferral
  bool deferred_for_background_ = false;
  bool reaped_ = false;  // the reaper ended the session; its end is on the way
  std::optional<WaitingState> waiting_;
  bool self_continued_ = false;
  Clock::time_point turn_began_;
  std::optional<std::string> done_session_;  // the harness session a Done named

  std::optional<Final> final_;
  bool handed_over_ = false;  // a re-dispatch took the message: no status, no steers
};

asio::awaitable<void> Driver::run() {
  ex_ = co_await asio::this_coro::executor;
  registry_ = host_->registry();
  initial_stop_ = *stop_rx_.borrow();
  // From here the message's turn is under way: a shutdown that cuts it,
  // even before the agent is up, is one recovery takes up again.
  if (!s_.idle_start) s_.run.turn_started();

  // A start that throws (no thread or process to be had) is a failed start
  // like any other: told in the chat, retried while it passes, and the run
  // let go of, so that the chat takes its next message.
  std::optional<harness::HarnessError> refused;
  std::exception_ptr thrown;
  try {
    refused = co_await prepare();
    if (!refused) refused = co_await launch();
  } catch (...) {
    // Only kept here: a coroutine may not co_await inside a handler, so start_failure has to run
    // after the block.
    thrown = std::current_exception();
  }
  if (thrown) refused = start_exception(thrown);
  if (refused) {
    co_await start_failure(std::move(*refused));
    finish();
    co_return;
  }
  co_await main_loop();
  // After a hand-over early_death_retry has already removed this run, and the chat's status
  // belongs to the start that follows.
  if (!handed_over_) end_run();
  finish();
  co_return;
}

asio::awaitable<std::optional<harness::HarnessError>> Driver::prepare() {
  auto& request = s_.request;
  const auto& h = *s_.harness;
  // The figure in the document belongs to an earlier session, and a run without `resume` doesn't
  // continue that one. A failed write is logged and doesn't hold up the start.
  if (!request.resume && s_.doc)
    if (auto cleared = s_.doc->clear_context_usage(); !cleared)
      TAVIK_LOG_WARN(kTarget, "context usage write failed", {"chat_id", s_.chat_id}, {"error", cleared.error()});

  // A server given with the request is kept. Otherwise the host's answer is stored in `mcp_` as
  // well, so that what comes with the server lives as long as the run.
  if (!request.mcp) {
    mcp_ = host_->tavik_mcp(s_.chat_id, s_.native_subagents_off, supports_background_waits(h));
    if (mcp_) request.mcp = mcp_->server;
  }

  {
    // Started without waiting for it: the answer stays in the slot until the idle reaper first
    // asks, so a slow query doesn't delay the launch.
    auto slot = async::make_slot<std::vector<std::string>>();
    expected_rx_.emplace(std::move(slot.second));
    asio::co_spawn(ex_, query_expected_children(s_.harness, host_->blocking_executor(), std::move(slot.first)),
                   asio::detached);
  }

  // Only a run without `resume` forks, and only from a source of the same harness. The source
  // stays in the document for now; turn_end clears it when a Done names a session while the fork
  // is still pending.
  if (!request.resume && h.supports_native_fork() && s_.doc) {
    if (auto source = s_.doc->fork_source(); source && source->harness == fork_name(s_.harness_id)) {
      harness::NativeFork fork{source->session_id, std::nullopt};
      if (!source->last_turn_id.empty()) fork.last_turn_id = source->last_turn_id;
      s_.run.turn_control.set_native_fork(std::move(fork));
      fork_pending_ = true;
    }
  }

  if (s_.doc) {
    // What the transcript already shows must not count as new. Keys that end in `:image` also give
    // back the id of their call, which make_applier notes as seen, so that parked_filter doesn't
    // take such a call for fresh work.
    shown_images_ = shown_image_keys(*s_.doc);
    for (const auto& key : shown_images_)
      if (key.ends_with(":image")) seen_calls_.emplace_back(generated_image_call(key));
  }

  if (!request.resume && !s_.idle_start && runs_.resume_rejected_pending(s_.chat_id)) {
    // Cleared as it is used, so that the notice is shown once. At the front of `pending_` it is
    // applied before the harness's first event.
    runs_.clear_resume_rejected(s_.chat_id);
    pending_.push_front(Event{Event::Error{std::string(kResumeRejectedNotice)}});
  }

  // Fixed before the launch, because a failed start writes its entry under these ids just as a
  // first turn does.
  first_ids_ = SegmentIds{base::new_id(), host_->device_id(), base::now_ms()};

  // Refused only if the harness offers none of the three modes; one that offers Supervised alone
  // goes on. Plan runs skip the check.
  if (!request.plan && request.access_or_default() == proto::AccessMode::Auto) {
    const auto modes = h.access_modes();
    auto offers = [&](proto::AccessMode mode) { return std::ranges::find(modes, mode) != modes.end(); };
    if (!offers(proto::AccessMode::Auto) && !offers(proto::AccessMode::AutoAcceptEdits) &&
        !offers(proto::AccessMode::Supervised))
      co_return harness::HarnessError::other(std::string(kAutoRefused));
  }

  // Taking a warm runtime waits at most for its preparation, which is
  // bounded; a run cancelled meanwhile does not take it.
  if (!s_.run.cancel->fired()) {
    std::string chat = s_.chat_id;
    auto taken = co_await host_->take_warm(std::move(chat), s_.harness_id);
    warm_ = std::move(taken);
    // The cancellation may fire during the wait above. The runtime has left the host's keeping by
    // then, so it must be handed back from here.
    if (warm_ && s_.run.cancel->fired()) co_await discard_warm("the run never launched");
  }
  // A warm runtime was made under the settings of its own time. Here and below, once the
  // credential is known, it is thrown away if one of them no longer fits, and launch() then starts
  // without it.
  if (warm_ && warm_->native_subagents_off != s_.native_subagents_off) co_await discard_warm("native subagents switched");
  if (warm_ && registry_->update_pending(s_.harness_id)) co_await discard_warm("its CLI is being updated");

  auto hold = co_await registry_->wait_for_gate(s_.harness_id);
  gate_ = std::move(hold);
  host_->turn_started(s_.chat_id, request.cwd);

  {
    auto prompt = revival_prompt_or(s_.revival, request.prompt).value_or(request.prompt);
    request.prompt = proto::harness_prompt(prompt, s_.harness_id);
  }
  request.env["TAVIK_ORIGIN"] = "chat:" + s_.chat_id;

  std::string chat = s_.chat_id;
  auto refusal = co_await registry_->prepare_environment(s_.harness_id, std::move(chat), request);
  if (refusal) co_return harness::HarnessError::other(std::move(*refusal));
  chat = s_.chat_id;
  auto credential = co_await registry_->first_environment_answer(s_.harness_id, std::move(chat));
  s_.credential = credential;
  s_.run.credential = credential;
  // The table needs it too: apply_next reads the credential from the run's record when it reports
  // plan usage.
  runs_.set_credential(s_.chat_id, s_.run_id, credential);
  if (warm_ && warm_->credential != credential) co_await discard_warm("its credential changed");
  if (warm_ && warm_->cli_identity != s_.run.binary_identity) co_await discard_warm("its CLI changed");

  TAVIK_LOG_DEBUG(kTarget, "drive_run: prepared", {"chat", s_.chat_id});
  co_return std::nullopt;
}

asio::awaitable<void> Driver::discard_warm(std::string_view why) {
  if (!warm_) co_return;
  // Moved out, and `warm_` emptied, before the wait: a second call, such as the one in
  // start_failure, then finds nothing and returns.
  WarmRuntime warm = std::move(*warm_);
  warm_.reset();
  auto harness = s_.harness;
  std::string chat = s_.chat_id;
  std::string reason(why);
  co_await host_->discard_taken(std::move(harness), std::move(chat), std::move(warm), std::move(reason));
  co_return;
}

asio::awaitable<std::optional<harness::HarnessError>> Driver::launch() {
  // A wake-up given while the harness launches counts too.
  wakes_seen_ = s_.run.turn_control.wakes().version();
  // The steer receiver moves on to the harness here, so this driver can launch only once. A retry
  // goes through start_retry as a start of its own.
  harness::RunContext context{std::move(s_.steer_rx), s_.run.cancel, s_.run.turn_control, s_.ask};
  std::optional<harness::HarnessResult<harness::RunEvents>> launched;
  // A copy, because turn_end and early_death_retry still read `s_.request` after the launch.
  proto::RunRequest request = s_.request;
  if (warm_) {
    std::string key = warm_->key;
    auto r = co_await s_.harness->run_warm(std::move(key), std::move(request), std::move(context));
    launched.emplace(std::move(r));
    warm_keep_ = std::move(warm_->keep);
    warm_.reset();
  } else if (s_.idle_start) {
    auto r = co_await s_.harness->start_idle(std::move(request), std::move(context));
    launched.emplace(std::move(r));
  } else {
    auto r = co_await s_.harness->run(std::move(request), std::move(context));
    launched.emplace(std::move(r));
  }
  if (!*launched) co_return std::move(launched->error());

  s_.run.turn_control.mark_live();
  const auto now = Clock::now();
  next_tick_ = now + kTick;
  tasks_rx_.emplace(s_.run.turn_control.background().subscribe_tasks());
  waiting_rx_.emplace(s_.run.turn_control.background().subscribe_waiting());
  // Made only after a launch that worked, which is why finish() checks for it: a failed start gets
  // there without a timer.
  timer_.emplace(ex_);

  bool short_answer = false;
  try {
    // By reference: the harness outlives the query, and g++ 12 frees a
    // lambda's captures twice across coroutine frames.
    const harness::Harness& h = *s_.harness;
    auto query = [&h] { return short_idle(h); };
    auto pool = host_->blocking_executor();
    const bool answer = co_await Runtime::on_blocking_in(std::move(pool), query);
    short_answer = answer;
  } catch (const std::exception&) {
    short_answer = false;  // a failed query counts as no
  }
  supports_steering_ = s_.harness->supports_steering();
  // Stopping in place needs steering as well: the session stays open after such a stop, and its
  // next message can reach it only as a steer.
  stops_in_place_ = supports_steering_ && s_.harness->stops_turn_in_place();
  quiesce_self_only_ = quiesce_self_turns_only(*s_.harness);
  durations_ = read_durations(short_answer, reports_turn_end(*s_.harness));
  viewers_seen_ = host_->viewer_changes().version();

  make_applier();
  turn_began_ = now;
  // An idle start has no message to work on, so the session begins parked: its idle time runs from
  // now, and its first turn opens later like that of any parked session.
  if (s_.idle_start) {
    applier_->park(first_ids_.entry_id, first_ids_.created_at);
    parked_since_ = now;
  } else {
    applier_->begin_turn(first_ids_.entry_id, first_ids_.created_at);
  }

  // Nobody waits for the pumps. They own their streams and a share of the inbox, and end with
  // their channels or once finish() has fired `quit`.
  asio::co_spawn(ex_, pump_harness(inbox_, std::move(**launched)), asio::detached);
  asio::co_spawn(ex_, pump_injected(inbox_, std::move(s_.event_rx)), asio::detached);
  co_return std::nullopt;
}

void Driver::make_applier() {
  ApplyHooks hooks;
  auto pending_inputs = s_.run.pending_inputs;
  hooks.input_registered = [pending_inputs](std::string_view id) {
    std::lock_guard lock(pending_inputs->mutex);
    return pending_inputs->value.contains(id);
  };
  // A plain pointer is enough for the hooks: the table belongs to the host, which the driver holds
  // for as long as it holds the applier.
  RunTable* runs = &runs_;
  const std::string chat = s_.chat_id;
  hooks.publish = [runs, chat](const Event& event) { runs->publish(chat, event); };
  hooks.touch_session = [runs, chat] { runs->touch_session(chat); };
  hooks.set_status = [runs, chat](proto::SessionStatus status, bool fresh) {
    runs->set_status_with_completion(chat, status, fresh);
  };
  hooks.remember_harness_session = [runs, chat](const Event::SessionStarted& started) {
    runs->remember_harness_session(chat, started.session_id, started.cwd, started.harness);
  };
  hooks.note_message = [runs, chat](std::string_view text) { runs->note_message(chat, text); };
  auto queue = s_.run.steer_queue;
  // The hook is given no id, so the oldest queued steer is taken for the delivered one. This holds
  // as long as steers are delivered in the order they were queued.
  hooks.steer_delivered = [queue] {
    std::lock_guard lock(queue->mutex);
    if (!queue->value.empty()) queue->value.pop_front();
  };
  SubagentHooks subagents;
  // Weak, so that these hooks don't keep the host alive by themselves; once it is gone, opening a
  // subagent's document gives an error.
  std::weak_ptr<RunDriverHost> weak_host = host_;
  subagents.open_doc = [weak_host](std::string_view doc_id) -> EngineResult<std::shared_ptr<const doc::SessionDoc>> {
    auto host = weak_host.lock();
    if (!host) return std::unexpected(EngineError::other("sessions engine is gone"));
    return host->open_subagent_doc(doc_id);
  };
  subagents.set_running_subagents = [runs, chat](std::uint32_t count) { runs->set_running_subagents(chat, count); };

  applier_.emplace(EventApplier::Config{s_.chat_id, host_->device_id(), s_.doc, host_->journal(),
                                        s_.run.tools_running, s_.run.live_turn, std::move(hooks), fork_pending_,
                                        std::move(subagents)});
  for (auto& id : seen_calls_) applier_->note_seen(std::move(id));
  seen_calls_.clear();
  images_.emplace(host_->generated_uploads(), host_->generated_images_root(), std::move(shown_images_));
}

// Leaves in one of three ways: cut short by a stop or shutdown, handed to start_retry for another
// attempt, or shown as failed in the chat. In each of them the run is taken out of the table, so
// the chat isn't held by a run that never began.
asio::awaitable<void> Driver::start_failure(harness::HarnessError error) {
  co_await discard_warm("the run never launched");
  if (s_.title) s_.title->disarm();

  bool passing = passing_io(error);
  if (!passing && permission_denied(error)) {
    const harness::Harness& h = *s_.harness;
    // The check runs on the blocking pool and borrows the harness from `s_`, which outlives the
    // wait. If it throws, the error counts as lasting.
    auto query = [&h] { return cli_replaced_recently([&h] { return h.executable_path(); }); };
    auto pool = host_->blocking_executor();
    try {
      const bool replaced = co_await Runtime::on_blocking_in(std::move(pool), query);
      passing = replaced;
    } catch (const std::exception&) {
      passing = false;
    }
  }
  const std::string display = error.display();

  // The bound keeps the index inside the table: attempts 0, 1 and 2 wait 250, 1000 and 3000 ms,
  // and attempt 3 fails for good. Without a request to send again, or after an idle start, there
  // is no retry.
  if (passing && !s_.idle_start && s_.start_attempt < 3 && s_.retry_request) {
    const auto delay = kStartRetryDelays[s_.start_attempt];
    TAVIK_LOG_WARN(kTarget, "run failed to start; retrying (transient)", {"chat", s_.chat_id},
                   {"harness", display_name(s_.harness_id)}, {"error", display},
                   {"attempt", static_cast<std::uint64_t>(s_.start_attempt) + 1},
                   {"delay_ms", static_cast<std::uint64_t>(delay.count())});
    bool cut_short = stop_changed() || s_.run.cancel->fired();
    // Looked at every few milliseconds rather than raced: a race's loser
    // would be cancelled from another thread of the runtime.
    const auto until = Clock::now() + delay;
    asio::steady_timer timer(ex_);
    while (!cut_short && Clock::now() < until) {
      timer.expires_at(std::min(until, Clock::now() + kRetryPoll));
      co_await timer.async_wait(asio::use_awaitable);
      cut_short = stop_changed() || s_.run.cancel->fired();
    }
    if (s_.doc) {
      std::optional<doc::SegmentWriter> segment;
      // The answer has two levels: none is no failure, and only an error that is present gets
      // logged.
      if (auto finished = finish_segment(*s_.doc, segment, first_ids_, {}, doc::MessageStatus::Complete);
          finished && !*finished)
        TAVIK_LOG_WARN(kTarget, "setup entry finish failed", {"chat", s_.chat_id}, {"error", finished->error()});
    }

    if (cut_short || runs_.shutting_down()) {
      const bool cut = runs_.mark_shutdown_cut(s_.chat_id, s_.run_id);
      const bool removed = runs_.remove_run_then(s_.chat_id, s_.run_id, [&] {
        set_status(proto::SessionStatus::Idle, false, std::nullopt, proto::DoneStatus::Interrupted);
      });
      // Published only if this run was still there to remove, so that another run's subscribers
      // aren't shown an end that isn't theirs.
      if (removed) runs_.publish(s_.chat_id, done_event(proto::DoneStatus::Interrupted, shutdown_failure_text(cut)));
      co_return;
    }
    const bool removed = runs_.remove_run(s_.chat_id, s_.run_id);
    if (!removed) co_return;
    // Goes back to the table for the next attempt, as this driver's own copy ends with it.
    if (s_.revival) runs_.set_revival(s_.chat_id, std::move(*s_.revival));
    StartRetry retry{s_.chat_id,  s_.harness_id,     std::move(*s_.retry_request), s_.message_id,
                     s_.crash_retry, static_cast<std::uint8_t>(s_.start_attempt + 1), s_.user_stops};
    // Moving out of an optional leaves it engaged, so it is emptied by hand.
    s_.retry_request.reset();
    asio::co_spawn(ex_, start_retry(host_, std::move(retry)), asio::detached);
    co_return;
  }

  TAVIK_LOG_WARN(kTarget, "run failed to start", {"chat", s_.chat_id}, {"harness", display_name(s_.harness_id)},
                 {"error", display});
  s_.run.turn_ended();
  // The same text goes three ways: into the chat's entry, to the subscribers as an Error event,
  // and as the reason of the Errored Done.
  std::vector<doc::MessagePart> parts;
  doc::fold_event_into_parts(parts, Event{Event::Error{display}});
  if (s_.doc) {
    std::optional<doc::SegmentWriter> segment;
    if (auto finished = finish_segment(*s_.doc, segment, first_ids_, parts, doc::MessageStatus::Complete);
        finished && !*finished)
      TAVIK_LOG_WARN(kTarget, "start failure entry failed", {"chat", s_.chat_id}, {"error", finished->error()});
  }
  runs_.publish(s_.chat_id, Event{Event::Error{display}});
  // The turn ends failed, with the reason, not as a completed one.
  runs_.publish(s_.chat_id, done_event(proto::DoneStatus::Errored, display));
  runs_.remove_run_then(s_.chat_id, s_.run_id, [&] { set_status(proto::SessionStatus::Errored, false); });
  co_return;
}

// --- the main loop ---------------------------------------------------------------

std::optional<Clock::time_point> Driver::idle_deadline() const {
  // Counted from the parking or from the last subagent event, whichever is later. Parked at 10:00
  // with a last subagent event at 10:20, no subagent live and 30 minutes of idle time, the session
  // is due at 10:50. A later `reaper_floor_` moves that further out.
  if (!parked_since_) return std::nullopt;
  auto from = *parked_since_;
  if (auto last = applier_->last_subagent_event(); last && *last > from) from = *last;
  const auto d = applier_->subagents().live() != 0 ? durations_.subagents : idle_timeout();
  auto deadline = after(from, d);
  if (reaper_floor_ && *reaper_floor_ > deadline) deadline = *reaper_floor_;
  return deadline;
}

Millis Driver::idle_timeout() const {
  return host_->has_viewer(s_.chat_id) ? durations_.idle_with_viewer : durations_.idle_alone;
}

bool Driver::tool_unresolved() const { return applier_->parts().tool_unresolved(kPlanToolId); }

std::optional<Clock::time_point> Driver::quiesce_deadline() const {
  // No quiet period runs while parked or after a stop, nor for a harness without steering: the end
  // of the period parks the session, which is of use only if it can take another message.
  if (!durations_.quiesce || parked_since_ || stop_seen_ || !supports_steering_) return std::nullopt;
  if (quiesce_self_only_ && !self_continued_) return std::nullopt;
  // With 120 s in general and 20 s for self-continued turns, a turn the agent began itself counts
  // as quiet after 20 s. A newer event starts the period again.
  auto quiet = *durations_.quiesce;
  if (self_continued_) quiet = std::min(quiet, durations_.self_quiesce);
  auto from = turn_began_;
  if (auto last = applier_->last_event(); last && *last > from) from = *last;
  return after(from, quiet);
}

// An update ends the session only between turns and with no background command open. A live
// subagent holds it back until that agent's last event is older than the subagents' time, four
// hours by default.
bool Driver::update_may_go(Clock::time_point now) const {
  if (!parked_since_ || !registry_->update_pending(s_.harness_id)) return false;
  if (s_.run.turn_control.open_background_commands().load(std::memory_order_acquire) > 0) return false;
  if (applier_->subagents().live() != 0)
    if (auto last = applier_->last_subagent_event(); last && now < after(*last, durations_.subagents)) return false;
  return true;
}

// A pass handles one ready thing and starts over, so the numbered checks are a fixed order of
// precedence: a stop goes before the timers, those before injected events, and these before
// harness output. Only a pass that finds nothing to do sleeps.
asio::awaitable<void> Driver::main_loop() {
  auto& viewers = host_->viewer_changes();
  while (!final_ && !handed_over_) {
    // Goes before even the stop, so that events already taken from a source are applied before a
    // new decision is made.
    if (!pending_.empty()) {
      co_await apply_next();
      continue;
    }

    // Versions first, then the sources: a change after its check ends the wait.
    const auto v_stop = stop_rx_.changes().version();
    const auto v_tasks = tasks_rx_->changes().version();
    const auto v_waiting = waiting_rx_->changes().version();
    const auto v_viewers = viewers.version();
    const auto v_inbox = inbox_->changes.version();
    auto& wakes = s_.run.turn_control.wakes();
    const auto v_wakes = wakes.version();
    const auto now = Clock::now();

    // `stop_seen_` lets this branch run once. A closed signal or `initial_stop_` stays true for
    // good, and without the flag the loop would turn here for ever.
    if (!stop_seen_ && stop_changed()) {  // 0
      stop_rx_.borrow_and_update();
      stop_seen_ = true;
      stop_grace_ = now + kStopGrace;
      continue;
    }
    // The harness sent no Done within the grace, so one is made for it. The grace is cleared
    // first, or the branch would queue another on the next pass.
    if (stop_grace_ && *stop_grace_ <= now) {  // 1
      stop_grace_.reset();
      pending_.push_back(done_event(proto::DoneStatus::Interrupted));
      continue;
    }
    if (next_tick_ <= now) {  // 2
      next_tick_ = now + kTick;
      runs_.touch_session(s_.chat_id);
      continue;
    }
    if (tasks_rx_->has_changed()) {  // 3
      auto tasks = *tasks_rx_->borrow_and_update();
      runs_.set_background_tasks(s_.chat_id, std::move(tasks));
      continue;
    }
    if (waiting_rx_->has_changed()) {  // 4
      auto on = *waiting_rx_->borrow_and_update();
      // The grace begins when the list becomes empty: from then on the agent has that long to
      // start its wake turn, before check 5 gives the completion out. Without a held completion
      // the change is only marked as read.
      if (waiting_) {
        if (on.empty() && !waiting_->deadline) waiting_->deadline = after(now, durations_.wake_grace);
        runs_.set_waiting(s_.chat_id, proto::SessionWaiting{waiting_->since, std::move(on)});
      }
      continue;
    }
    if (waiting_ && waiting_->deadline && *waiting_->deadline <= now) {  // 5
      TAVIK_LOG_INFO(kTarget, "wait ended without a wake turn", {"chat", s_.chat_id});
      end_waiting_with_completion();
      continue;
    }
    if (v_wakes != wakes_seen_) {  // 6
      wakes_seen_ = v_wakes;
      woke(now);
      continue;
    }
    if (update_may_go(now)) {  // 7
      if (runs_.is_live(s_.chat_id, s_.run_id)) s_.run.cancel->fire();
      // Ends the loop now, without waiting for the harness to close its stream.
      final_ = Final{};
      continue;
    }
    const bool viewers_open = !viewers.closed();
    // Noting the version is all there is to do: the next pass works out the idle deadline again,
    // and that asks whether the chat has a viewer.
    if (parked_since_ && viewers_open && v_viewers != viewers_seen_) {  // 8
      viewers_seen_ = v_viewers;
      continue;
    }
    const auto idle = idle_deadline();
    if (idle && *idle <= now) {  // 9
      co_await reap_or_defer(now);
      continue;
    }
    std::optional<Event> injected;
    std::optional<harness::RunItem> item;
    bool harness_ended = false;
    bool batch_taken = false;
    {
      // One thing is picked under the lock and handled after it, because nothing may be awaited
      // with the mutex held. The end flags are looked at only when the slot before them is empty,
      // so items left ahead of an end aren't lost.
      std::lock_guard lock(inbox_->mutex);
      if (injected_open_ && inbox_->injected) {
        injected = std::move(inbox_->injected);
        inbox_->injected.reset();
      } else if (injected_open_ && inbox_->injected_ended) {
        injected_open_ = false;
      } else if (harness_open_ && !inbox_->harness_items.empty()) {
        item = std::move(inbox_->harness_items.front());
        inbox_->harness_items.pop_front();
        batch_taken = inbox_->harness_items.empty();
      } else if (harness_open_ && inbox_->harness_ended) {
        harness_open_ = false;
        harness_ended = true;
      }
    }
    if (injected) {  // 10
      inbox_->changes.notify();
      pending_.push_back(std::move(*injected));
      continue;
    }
    if (item) {  // 11
      // The pump waits for the batch to be taken whole.
      if (batch_taken) inbox_->changes.notify();
      co_await harness_item(std::move(*item));
      continue;
    }
    if (harness_ended) {  // 11: the stream ended
      // A stream that closes without a Done is the expected result of a stop and the plain end of
      // a parked session; in the middle of a turn it is an error.
      if (stop_seen_) {
        pending_.push_back(done_event(proto::DoneStatus::Interrupted));
      } else if (parked_since_) {
        final_ = Final{};
      } else {
        pending_.push_back(done_event(proto::DoneStatus::Errored, "harness stream ended without Done"));
      }
      continue;
    }
    if (auto commit = applier_->commit_deadline(); commit && *commit <= now) {  // 12
      applier_->commit(now);
      continue;
    }
    auto quiet = quiesce_deadline();
    if (quiet && *quiet <= now) {  // 13
      if (!tool_unresolved()) {
        quiesce(now);
        continue;
      }
      // The deadline has already passed. Left in, it would go into `wake_at` and the loop would
      // spin without sleeping until the tool ended.
      quiet.reset();  // no quiet period ends while a tool runs
    }

    // Nothing ready: wait for a change or the nearest deadline.
    auto wake_at = next_tick_;
    auto nearer = [&](std::optional<Clock::time_point> at) {
      if (at && *at < wake_at) wake_at = *at;
    };
    nearer(stop_grace_);
    if (waiting_) nearer(waiting_->deadline);
    nearer(idle);
    nearer(applier_->commit_deadline());
    nearer(quiet);

    std::vector<async::ChangeNotifier::Watched> watched;
    // No longer watched once seen, since a closed signal would end the wait at once on each pass.
    if (!stop_seen_) watched.push_back({&stop_rx_.changes(), v_stop});
    watched.push_back({&tasks_rx_->changes(), v_tasks});
    watched.push_back({&waiting_rx_->changes(), v_waiting});
    watched.push_back({&wakes, v_wakes});
    if (parked_since_ && viewers_open) watched.push_back({&viewers, v_viewers});
    watched.push_back({&inbox_->changes, v_inbox});
    // A closed watch is ready for good: its branch is off for the rest of the run.
    std::erase_if(watched, [&](const auto& w) {
      // Two notifiers stay whatever their state: the inbox, through which the pumps and the timer
      // ring, and the stop signal, whose closing is itself a stop that the next pass must see.
      return w.notifier != &inbox_->changes && w.notifier != &stop_rx_.changes() && w.notifier->closed();
    });

    timer_->expires_at(wake_at);
    // The handler rings the inbox's notifier, so that one wait covers channels and deadlines
    // alike. It holds the inbox and not the driver, and a cancelled timer brings an error code and
    // rings nothing.
    timer_->async_wait([inbox = inbox_](boost::system::error_code ec) {
      if (!ec) inbox->changes.notify();
    });
    co_await async::ChangeNotifier::wait_any(watched);
    timer_->cancel();
  }
  co_return;
}

// Turns one item of the stream into events in `pending_`, from where the loop applies them. Images
// are stored first on the blocking pool, so the driver's later events wait behind them and the
// order is kept.
asio::awaitable<void> Driver::harness_item(harness::RunItem item) {
  if (!item) {
    auto error = std::move(item.error());
    // Between turns the child's death is no more than the session's end. Within a turn it becomes
    // an Errored Done, which goes through turn_end and may still lead to a retry.
    if (parked_since_) {
      TAVIK_LOG_WARN(kTarget, "parked session child died; ending clean", {"chat", s_.chat_id},
                     {"error", error.display()});
      final_ = Final{};
      co_return;
    }
    pending_.push_back(done_event(proto::DoneStatus::Errored, error.display()));
    co_return;
  }
  Event event = std::move(*item);
  if (s_.title && s_.title->armed()) {
    const auto trigger = title_trigger_for(event);
    if (trigger == TitleTrigger::Fire) s_.title->fire();
    if (trigger == TitleTrigger::Drop) s_.title->disarm();
  }
  if (!carries_images(event)) {
    pending_.push_back(std::move(event));
    co_return;
  }
  co_await prepare_images(event);
  if (!is<Event::GeneratedImage>(innermost(event))) {
    pending_.push_back(std::move(event));
    co_return;
  }
  // One generated image may become several events. If the import throws there are none: the image
  // is left out with a warning and the turn goes on.
  std::vector<Event> prepared;
  try {
    // By reference: this frame outlives the import.
    GeneratedImages& images = *images_;
    const std::string& chat = s_.chat_id;
    auto import = [&images, &chat, &event] { return images.prepare(chat, std::move(event)); };
    auto pool = host_->blocking_executor();
    auto made = co_await Runtime::on_blocking_in(std::move(pool), import);
    prepared = std::move(made);
  } catch (const std::exception& failed) {
    TAVIK_LOG_WARN(kTarget, "generated image import failed", {"chat", s_.chat_id}, {"error", failed.what()});
  }
  for (auto& e : prepared) pending_.push_back(std::move(e));
  co_return;
}

asio::awaitable<void> Driver::prepare_images(Event& event) {
  auto* result = std::get_if<Event::ToolResult>(&innermost(event).value);
  if (!result || result->images.empty()) co_return;
  // Copied before the job runs, because the job moves the result out of the event and a failure is
  // logged by this id.
  const std::string tool = result->id;
  try {
    // By reference: this frame outlives the job.
    std::shared_ptr<Uploads> uploads = host_->generated_uploads();
    Uploads* store = uploads.get();
    const std::string& chat = s_.chat_id;
    auto job = [store, &chat, &event] { store_result_images(store, chat, event); };
    auto pool = host_->blocking_executor();
    co_await Runtime::on_blocking_in(std::move(pool), job);
  } catch (const std::exception& failed) {
    TAVIK_LOG_WARN(kTarget, "tool image store failed", {"chat", s_.chat_id}, {"tool", tool}, {"error", failed.what()});
    // The images are dropped, and with them the previews they stood for.
    if (auto* left = std::get_if<Event::ToolResult>(&innermost(event).value)) {
      left->images.clear();
      if (!left->preview_paths.empty()) {
        left->preview_paths.clear();
        TAVIK_LOG_WARN(kTarget, "tool preview paths without stored images dropped", {"chat", s_.chat_id},
                       {"tool", tool});
      }
    }
  }
  co_return;
}

// The applier hears of the wake in either case, but only a parked session opens a turn for it.
// That turn is marked as self-continued, since no message began it.
void Driver::woke(Clock::time_point now) {
  applier_->woke(now);
  if (!parked_since_) return;
  TAVIK_LOG_INFO(kTarget, "parked session resumed by a wake turn", {"chat", s_.chat_id});
  resume_turn(now, true);
  applier_->note_activity(now);
}

// The agent's children that nobody expects, as one text; none when there
// are none or the agent's process is not known.
asio::awaitable<std::optional<std::string>> Driver::lingering_children() {
  const std::int32_t pid = s_.run.turn_control.agent_pid();
  if (pid == 0) co_return std::nullopt;
  // The slot is read once and the answer kept for later checks. A failed or absent answer becomes
  // an empty list, so that no child counts as expected.
  if (!expected_) {
    std::optional<std::vector<std::string>> answer;
    if (expected_rx_) {
      try {
        auto got = co_await expected_rx_->recv();
        answer = std::move(got);
      } catch (const std::exception&) {
        answer.reset();
      }
    }
    expected_ = answer.value_or(std::vector<std::string>{});
    expected_rx_.reset();
  }
  std::vector<harness::process::ExpectedProgram> expected;
  for (const auto& program : *expected_) expected.push_back({program, {}});
  std::vector<std::string> lines;
  try {
    auto pool = host_->blocking_executor();
    auto found = co_await harness::process::check_descendants(pid, std::move(expected), std::move(pool));
    lines = std::move(found);
  } catch (const std::exception&) {
    // A failed check counts like a child that was found: the session is kept for another period
    // rather than ended without knowing.
    lines = {"(the check failed)"};
  }
  if (lines.empty()) co_return std::nullopt;
  co_return joined(lines);
}

// Called once the idle deadline has passed. Each way out sets a new `reaper_floor_`, even the one
// that ends the session; otherwise the same deadline would bring the loop straight back here.
asio::awaitable<void> Driver::reap_or_defer(Clock::time_point now) {
  // Takes `now` by reference, so that the later time set after the process check is the one the
  // next period starts from.
  const auto defer = [&] { reaper_floor_ = after(now, idle_timeout()); };
  // A session ending slowly is not reaped twice.
  if (reaped_) {
    defer();
    co_return;
  }
  if (s_.run.turn_control.open_background_commands().load(std::memory_order_acquire) > 0) {
    TAVIK_LOG_INFO(kTarget, "idle reaper deferred: the agent reports background work", {"chat", s_.chat_id});
    deferred_for_background_ = true;
    defer();
    co_return;
  }
  if (deferred_for_background_) {
    // One more full idle period after the background work ended.
    deferred_for_background_ = false;
    defer();
    co_return;
  }
  std::optional<std::string> why;
  const auto scheduled = applier_->self_scheduled().pending(now);
  if (waiting_)
    why = "the agent waits on background work";
  else if (scheduled)
    why = std::string(*scheduled);
  else if (runs_.awaiting_input(s_.chat_id))
    why = "a question waits on the person";
  // The look at the process's children comes last, since it goes through the blocking pool; a
  // reason found above spares it.
  if (!why) {
    auto lingering = co_await lingering_children();
    if (lingering) {
      TAVIK_LOG_INFO(kTarget, "idle reaper deferred: the agent's process runs children it didn't report",
                     {"chat", s_.chat_id}, {"lingering", *lingering});
      // The check may have taken a while: the next period starts after it.
      now = Clock::now();
      defer();
      co_return;
    }
  }
  if (why) {
    TAVIK_LOG_INFO(kTarget, "idle reaper deferred", {"chat", s_.chat_id}, {"why", *why});
    defer();
    co_return;
  }
  TAVIK_LOG_INFO(kTarget, "reaping idle persistent session", {"chat", s_.chat_id},
                 {"live_subagents", static_cast<std::uint64_t>(applier_->subagents().live())});
  reaped_ = true;
  if (runs_.is_live(s_.chat_id, s_.run_id)) s_.run.cancel->fire();
  // The harness ends its session; the stream's end then ends the run. The
  // floor keeps the reaper from asking again meanwhile.
  defer();
  co_return;
}

// Does for a turn that fell silent what turn_end does for one with a Done: the entry is finished,
// the session parked and the chat set to Idle. The harness isn't cancelled, so the session can
// take its next message.
void Driver::quiesce(Clock::time_point now) {
  TAVIK_LOG_WARN(kTarget,
                 "turn quiesced: stream silent after completed output with no turn-end; parking (suspected missing "
                 "harness Done)",
                 {"chat", s_.chat_id}, {"quiet_ms", static_cast<std::uint64_t>(durations_.quiesce->count())});
  const bool has_output = !applier_->parts().empty();
  std::optional<std::string> completed;
  // A turn isn't named as completed while a steer or a sent message is still to be worked on,
  // because the chat goes on without a pause.
  if (has_output && !runs_.has_pending_steers(s_.chat_id, s_.run_id) &&
      !host_->continues_with_sent_message(s_.chat_id))
    completed = applier_->segment_ids().entry_id;
  if (has_output) {
    if (auto finished = applier_->finish_open(doc::MessageStatus::Complete, now); finished && !*finished)
      TAVIK_LOG_WARN(kTarget, "quiesce segment finish failed", {"chat", s_.chat_id}, {"error", finished->error()});
    runs_.note_message(s_.chat_id, applier_->parts().folded_text());
  }
  // The applier gets a new entry id here, so the old entry's id and text have to be read before
  // this call.
  applier_->park(base::new_id(), base::now_ms());
  let_go_of_doc();
  turn_began_ = now;
  parked_since_ = now;
  reaper_floor_.reset();
  set_status(proto::SessionStatus::Idle, false, std::move(completed), proto::DoneStatus::Completed);
}

// --- turns -------------------------------------------------------------------------

void Driver::resume_turn(Clock::time_point now, bool self_continued) {
  // Whatever belonged to the parked time is dropped, a held completion too: the turn that starts
  // now will bring its own end.
  parked_since_.reset();
  reaper_floor_.reset();
  waiting_.reset();
  self_continued_ = self_continued;
  turn_began_ = now;
  applier_->begin_turn(base::new_id(), base::now_ms());
  set_status(proto::SessionStatus::Working, true);
}

// Decides what an event may do while parked. Subagent events and a Done pass, as does the first
// SessionStarted after an idle start; a Steered opens a turn for a message, and late text or a
// late new tool call opens a self-continued one. Other events are dropped.
bool Driver::parked_filter(Event& event, Clock::time_point now) {
  if (!parked_since_ || is<Event::Subagent>(event)) return true;
  // Text 0.4 s after parking is dropped as the old turn's tail; text 1.2 s after it opens a new
  // turn.
  const bool late = now - *parked_since_ >= kSelfContinueAfter;
  if (const auto* text = std::get_if<Event::TextDelta>(&event.value); text && !text->text.empty() && late) {
    TAVIK_LOG_INFO(kTarget, "parked session resumed by self-continued agent output", {"chat", s_.chat_id});
    resume_turn(now, true);
    return true;
  }
  // A call id seen before belongs to earlier work, so it opens no turn however late it comes.
  if (const auto* call = std::get_if<Event::ToolCall>(&event.value); call && !applier_->seen(call->id) && late) {
    TAVIK_LOG_INFO(kTarget, "parked session resumed by self-continued agent output", {"chat", s_.chat_id});
    resume_turn(now, true);
    return true;
  }
  // Unlike in resume_turn, a message began this turn, so it is also marked as started for
  // recovery. begin_turn isn't called here: the event itself goes on to the applier.
  if (is<Event::Steered>(event)) {
    parked_since_.reset();
    reaper_floor_.reset();
    waiting_.reset();
    self_continued_ = false;
    turn_began_ = now;
    s_.run.turn_started();
    set_status(proto::SessionStatus::Working, true);
    return true;
  }
  if (is<Event::Done>(event)) return true;  // turn_end knows it came while parked
  if (is<Event::SessionStarted>(event)) return s_.idle_start && !applier_->session_started();
  if (const auto* input = std::get_if<Event::InputRequested>(&event.value)) {
    // The question is never shown, so its slot is answered with an empty list; whoever waits for
    // the answer would otherwise go on waiting.
    if (auto slot = take_answer_slot(std::optional<RunHandle>(s_.run), input->request_id))
      slot->send(std::vector<proto::UserInputAnswer>{});
    TAVIK_LOG_DEBUG(kTarget, "parked session: post-turn input request auto-declined", {"chat", s_.chat_id});
    return false;
  }
  return false;
}

void Driver::let_go_of_doc() {
  if (!s_.doc || applier_->subagents().live() != 0) return;
  // Both holders have to let go, the applier and `s_`, or the chat's document would still be kept
  // open from here.
  applier_->set_doc(nullptr);
  s_.doc.reset();
  doc_let_go_ = true;
}

asio::awaitable<void> Driver::hold_doc() {
  if (!doc_let_go_) co_return;
  // Cleared before the attempt, so a failed opening isn't repeated for each event. `s_.doc` then
  // stays null, and the steps that write to it are skipped.
  doc_let_go_ = false;
  std::string chat = s_.chat_id;
  auto doc = co_await host_->chat_doc(std::move(chat));
  if (!doc) {
    TAVIK_LOG_WARN(kTarget, "chat document not opened again; the session's output is not written",
                   {"chat", s_.chat_id}, {"error", doc.error().display()});
    co_return;
  }
  s_.doc = std::move(*doc);
  applier_->set_doc(s_.doc);
  co_return;
}

asio::awaitable<void> Driver::apply_next() {
  Event event = std::move(pending_.front());
  pending_.pop_front();
  const auto now = Clock::now();
  // Comes before hold_doc, so that an event dropped while parked doesn't open the chat's document
  // again.
  if (!parked_filter(event, now)) co_return;
  co_await hold_doc();
  if (is<Event::Done>(event)) {
    co_await turn_end(std::move(event), now);
    co_return;
  }
  // Copied out now because apply() takes the event by move, and the windows and label are needed
  // after it.
  const auto plan = is<Event::PlanUsage>(event) ? std::optional(std::get<Event::PlanUsage>(event.value))
                                                 : std::nullopt;
  const bool asks = is<Event::InputRequested>(event);
  const auto applied = applier_->apply(std::move(event), now);
  if (asks && applied == Applied::Shown && s_.doc) {
    // A question may wait for the person for hours: it is written and
    // stored, with the text before it, as it is shown, not a commit and a
    // quiet second later.
    applier_->commit(now);
    if (auto saved = co_await host_->save_chat_doc(s_.chat_id); !saved)
      TAVIK_LOG_WARN(kTarget, "chat document not saved with the agent's question", {"chat", s_.chat_id},
                     {"error", saved.error().display()});
    co_return;
  }
  if (applied == Applied::PlanUsage && plan) {
    auto record = runs_.run(s_.chat_id);
    // By now the chat may have no run or another one. The usage is reported only if the record is
    // still this run's and names a credential.
    if (!record || record->run_id != s_.run_id || !record->credential) co_return;
    for (const auto& environment : registry_->run_environments()) {
      // Copied afresh for each environment, as each call moves its arguments away.
      std::string credential = *record->credential;
      auto windows = plan->windows;
      auto label = plan->plan_label;
      co_await environment->plan_usage(s_.harness_id, std::move(credential), std::move(windows), std::move(label));
    }
  }
  co_return;
}

// Gives a resumed run that died before its session started, or any output came, one more try. The
// new start has its crash_retry mark set, and that mark bars a second one here. Once true is
// returned the message is no longer this driver's, and turn_end stops at once.
bool Driver::early_death_retry(const Event::Done& done) {
  if (done.status != proto::DoneStatus::Errored || !s_.resume_from_journal || s_.idle_start || s_.crash_retry ||
      applier_->session_started() || !applier_->parts().empty() || stop_seen_ || !s_.retry_request)
    return false;
  if (resume_rejected(done.error.value_or(""))) {
    TAVIK_LOG_WARN(kTarget, "provider no longer has the resumed session; retrying once in a fresh one",
                   {"chat", s_.chat_id});
    runs_.reject_resume(s_.chat_id, s_.request.resume, s_.harness_id, s_.request.cwd);
  } else {
    TAVIK_LOG_WARN(kTarget, "run died before session start; retrying once (resume kept)", {"chat", s_.chat_id});
  }
  if (s_.revival) runs_.set_revival(s_.chat_id, std::move(*s_.revival));
  s_.revival.reset();
  s_.run.turn_ended();
  // Removed before the retry is spawned, so that the new start doesn't find the chat still taken
  // by this run.
  runs_.remove_run(s_.chat_id, s_.run_id);
  StartRetry retry{s_.chat_id, s_.harness_id, std::move(*s_.retry_request), s_.message_id, true, 0, s_.user_stops};
  s_.retry_request.reset();
  asio::co_spawn(ex_, startup_crash_retry(host_, std::move(retry)), asio::detached);
  return true;
}

void Driver::answer_pending_inputs() {
  PendingInputs taken;
  {
    // The slots are swapped out under the lock and answered after it is released, so that a
    // receiver that goes on at once can take the same mutex.
    std::lock_guard lock(s_.run.pending_inputs->mutex);
    taken.swap(s_.run.pending_inputs->value);
  }
  for (auto& [id, slot] : taken) slot.send(std::vector<proto::UserInputAnswer>{});
}

void Driver::end_waiting_with_completion() {
  // Taken out of `waiting_` first, so that end_run can't give the same completion a second time.
  auto held = std::move(*waiting_);
  waiting_.reset();
  runs_.set_waiting(s_.chat_id, std::nullopt);
  set_status(proto::SessionStatus::Idle, false, std::move(held.completed), held.outcome);
}

// Closes a turn in a fixed order: the retry check, the wording of a shutdown, the document, its
// saving, then the published end. After that either `final_` is set and the run ends, or the
// session is parked for its next message.
asio::awaitable<void> Driver::turn_end(Event event, Clock::time_point now) {
  // Read before `parked_since_` is cleared. A Done that comes while parked closes no turn of its
  // own, so no completed turn is named for it, but it does release a completion still held.
  const bool was_parked = parked_since_.has_value();
  parked_since_.reset();
  if (was_parked && waiting_) end_waiting_with_completion();
  auto& done = std::get<Event::Done>(event.value);

  if (early_death_retry(done)) {
    handed_over_ = true;
    co_return;
  }

  // A turn cut off by a shutdown is told as interrupted with the shutdown's text, whatever error
  // the harness gave. One that still completed keeps its status.
  if (done.status != proto::DoneStatus::Completed && !was_parked && stop_seen_ &&
      runs_.mark_shutdown_cut(s_.chat_id, s_.run_id)) {
    if (done.status == proto::DoneStatus::Errored && done.error)
      TAVIK_LOG_INFO(kTarget, "a turn the shutdown cut off ended with an error", {"chat", s_.chat_id},
                     {"error", *done.error});
    done.status = proto::DoneStatus::Interrupted;
    done.error = std::string(kShutdownInterruptText);
  }

  if (done.session_id) {
    runs_.remember_harness_session(s_.chat_id, *done.session_id, s_.request.cwd, s_.harness_id);
    if (applier_->fork_pending() && !done.session_id->empty() && s_.doc)
      if (auto cleared = s_.doc->clear_fork_source(); !cleared)
        TAVIK_LOG_WARN(kTarget, "fork source clear failed", {"chat", s_.chat_id}, {"error", cleared.error()});
    if (!done.session_id->empty()) done_session_ = *done.session_id;
  }

  const auto status = done.status;
  applier_->close_turn(event, now);  // folds, closes the segment

  const std::string entry_id = applier_->segment_ids().entry_id;
  const bool completed = status == proto::DoneStatus::Completed;
  // Taken at each Done, completed or not, so that the id of an interrupted turn isn't written for
  // a later one. The session is the one a Done named last, or else the one the applier knows.
  if (auto turn_id = s_.run.turn_control.take_completed_turn(); turn_id && completed && s_.doc) {
    std::optional<std::string> session = done_session_;
    if (!session && applier_->harness_session() && !applier_->harness_session()->session_id.empty())
      session = applier_->harness_session()->session_id;
    if (session)
      if (auto written = s_.doc->set_last_completed_turn({entry_id, *session, *turn_id}); !written)
        TAVIK_LOG_WARN(kTarget, "last completed turn write failed", {"chat", s_.chat_id},
                       {"error", written.error()});
  }
  // The transcript showing the turn ended is stored before the journal
  // ends the turn: an engine killed in between leaves the turn open in
  // the journal, and the next start settles it as cut, instead of a stored
  // transcript that streams for ever under a journal that says it ended.
  if (s_.doc)
    if (auto saved = co_await host_->save_chat_doc(s_.chat_id); !saved)
      TAVIK_LOG_WARN(kTarget, "chat document not saved at the turn's end", {"chat", s_.chat_id},
                     {"error", saved.error().display()});
  applier_->publish_end(event);
  answer_pending_inputs();
  if (completed) {
    if (auto journal = host_->journal()) journal->clear_resume_attempts(s_.chat_id);
    host_->maybe_generate_title(s_.chat_id, s_.harness_id);
  }

  bool stopped_in_place = false;
  // Here only the turn was stopped and the session lives on. If the stop was made to let a steer
  // in, exchange(false) uses that mark up once, and the steers still queued become routed ones.
  if (status == proto::DoneStatus::Interrupted && stops_in_place_ && !stop_seen_) {
    stopped_in_place = true;
    if (s_.run.stopped_for_steer->exchange(false)) {
      // The steers go through a local deque, so the two mutexes are held one after the other and
      // never together, and no lock order has to be kept.
      std::deque<RoutedSteer> moved;
      {
        std::lock_guard lock(s_.run.steer_queue->mutex);
        moved.swap(s_.run.steer_queue->value);
      }
      std::lock_guard lock(s_.run.routed_steers->mutex);
      for (auto& steer : moved) s_.run.routed_steers->value.push_back(std::move(steer));
    }
  }

  const bool steers_pending = runs_.has_pending_steers(s_.chat_id, s_.run_id);
  std::optional<std::string> completed_turn;
  if (completed && !steers_pending && !was_parked && !stop_seen_ && !host_->continues_with_sent_message(s_.chat_id))
    completed_turn = entry_id;

  // A completed turn ends the run too if the harness takes no steering, a stop was seen or an
  // update waits. An interrupted one keeps the session only if it was stopped in place.
  const bool ends = status == proto::DoneStatus::Errored ||
                    (status == proto::DoneStatus::Interrupted && !stopped_in_place) || !supports_steering_ ||
                    stop_seen_ || registry_->update_pending(s_.harness_id);
  if (ends) {
    Final f;
    f.status = status == proto::DoneStatus::Errored ? proto::SessionStatus::Errored : proto::SessionStatus::Idle;
    f.completed = std::move(completed_turn);
    if (!was_parked) f.outcome = status;
    final_ = std::move(f);
    co_return;
  }

  applier_->park(base::new_id(), base::now_ms());
  let_go_of_doc();
  turn_began_ = now;
  parked_since_ = now;
  reaper_floor_.reset();
  self_continued_ = false;
  auto on = s_.run.turn_control.background().waiting();
  // The turn is over but the agent still waits on background work. Idle is set without a
  // completion, which is held in `waiting_` until the grace after that work has passed; a turn
  // that starts before then replaces it.
  if (completed_turn && !on.empty()) {
    const auto since = base::Timestamp::from_ms(base::now_ms());
    waiting_ = WaitingState{std::move(completed_turn), since, status, std::nullopt};
    set_status(proto::SessionStatus::Idle, false);
    runs_.set_waiting(s_.chat_id, proto::SessionWaiting{since, std::move(on)});
    co_return;
  }
  waiting_.reset();
  runs_.set_waiting(s_.chat_id, std::nullopt);
  // With steers still to come the status goes back to Working and no outcome is given, so the chat
  // doesn't look finished between two messages.
  if (steers_pending)
    set_status(proto::SessionStatus::Working, false, std::move(completed_turn));
  else
    set_status(proto::SessionStatus::Idle, false, std::move(completed_turn), status);
  co_return;
}

// --- the end -------------------------------------------------------------------------

void Driver::end_run() {
  // Reached only after a launch that worked and without a hand-over; the message of a handed-over
  // run belongs to its retry.
  if (applier_) applier_->end_run();
  runs_.set_running_subagents(s_.chat_id, 0);
  runs_.set_background_tasks(s_.chat_id, {});
  Final f = final_.value_or(Final{});
  // A held completion fills only what `final_` left empty, so what the last Done said goes first.
  if (waiting_) {
    if (!f.completed) f.completed = std::move(waiting_->completed);
    if (!f.outcome) f.outcome = waiting_->outcome;
    waiting_.reset();
  }
  runs_.set_waiting(s_.chat_id, std::nullopt);

  std::vector<RoutedSteer> orphans;
  // Steers not yet reported as delivered are still in the queue. They are taken out as part of the
  // removal, together with the last status, so that they can be sent again below.
  const bool removed = runs_.remove_run_then(s_.chat_id, s_.run_id, [&] {
    {
      std::lock_guard lock(s_.run.steer_queue->mutex);
      for (auto& steer : s_.run.steer_queue->value) orphans.push_back(std::move(steer));
      s_.run.steer_queue->value.clear();
    }
    runs_.set_status_with_completion(s_.chat_id, f.status, false, f.completed, f.outcome);
  });
  s_.run.turn_ended();
  if (!removed || runs_.shutting_down()) return;
  // After a stop only steers marked with stop_requested are sent again; the others end with the
  // run that was stopped.
  if (stop_seen_) std::erase_if(orphans, [](const RoutedSteer& steer) { return !steer.stop_requested; });
  if (orphans.empty()) return;
  asio::co_spawn(ex_, redispatch_orphaned_steers(host_, s_.chat_id, s_.harness_id, std::move(orphans)),
                 asio::detached);
}

void Driver::finish() {
  // Fired before the notification: a pump in wait_taken tests `quit` only after it wakes, so the
  // other way round it could go back to sleep. A failed start comes through here as well, where no
  // pump runs yet.
  inbox_->quit.fire();
  inbox_->changes.notify();
  if (timer_) timer_->cancel();
  // Whatever the harness still runs for this run ends with it, and with it
  // the stream the pump waits on.
  s_.run.cancel->fire();
}

}  // namespace

boost::asio::awaitable<void> drive_run(std::shared_ptr<RunDriverHost> host, DriverStart start) {
  // Held by this frame, so the Driver lives until run() has returned. The pumps and the retries it
  // spawned don't use it; they hold what they need themselves.
  auto driver = std::make_shared<Driver>(std::move(host), std::move(start));
  co_await driver->run();
  co_return;
}

// True if a pending run or steer command names a message the document has no entry for yet. With
// m1 and m2 pending and an entry for m1 only, m2 makes it true. A steer without a message id
// doesn't count, and without pending commands the answer is false.
bool pending_sent_message(const doc::SessionDoc& doc) {
  std::vector<std::string> ids;
  for (const auto& command : doc.read_commands()) {
    if (command.status != doc::SessionCommandStatus::Pending) continue;
    if (const auto* run = std::get_if<doc::SessionCommandPayload::Run>(&command.payload.value))
      ids.push_back(run->message_id);
    else if (const auto* steer = std::get_if<doc::SessionCommandPayload::Steer>(&command.payload.value);
             steer && steer->message_id)
      ids.push_back(*steer->message_id);
  }
  if (ids.empty()) return false;
  return std::ranges::any_of(ids, [&](const std::string& id) { return !doc.has_entry(id); });
}

}  // namespace tavik::engine
