/*
 * Gets a chat's agent runtime ready before its first message and holds it under a lease until a
 * run takes it. warm_start enters the chat in a table and spawns a lease watcher and a
 * preparation; the preparation parks the runtime in the entry, and take_warm hands it over. Each
 * entry has a generation number, and the spawned tasks act on an entry only while that number
 * matches, so a preparation that was replaced leaves its successor alone. The mutex guards the
 * table and is not held across a co_await, so entries are moved out first and ended afterwards.
 */
#include "engine/sessions/warm_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "async/run_on.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/core/blocking.hpp"
#include "engine/harness/registry.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/helpers.hpp"
#include "proto/invocation.hpp"
#include "proto/projectless.hpp"

namespace tavik::engine {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions::warm_start";

// A lease watcher sleeps at most this long at a time; it looks again after.
constexpr std::chrono::hours kLongestSleep{1};

std::atomic<std::uint64_t> g_next_generation{1};

// `TAVIK_WARM_START` set to exactly "0" turns warm starts off.
bool disabled_by_environment() {
  // Unset, empty or any other text, "false" included, leaves warm starts on.
  const char* raw = std::getenv("TAVIK_WARM_START");
  return raw && std::string_view(raw) == "0";
}

// The request in the shape of the chat's first run, with nothing of a turn.
proto::RunRequest first_run_shape(proto::RunRequest request, proto::HarnessId harness, std::string_view chat_id) {
  request.harness = harness;
  request.prompt.clear();
  request.attachments.clear();
  request.mcp.reset();
  request.extra_mcp.clear();
  request.env.clear();
  request.resume.reset();
  // A request for the home folder gets a scratch folder named from the chat and the present time,
  // so the ask kept in the table can have another cwd than the caller sent.
  if (proto::is_home_cwd(request.cwd))
    request.cwd = proto::scratch_cwd(chat_id, base::Timestamp::from_ms(base::now_ms()));
  return request;
}

// The time left of a lease, never below zero; a `touched` in the future
// counts as no time passed.
std::chrono::milliseconds remaining_lease(WarmClock::time_point touched, std::chrono::milliseconds lease,
                                          WarmClock::time_point now) {
  // Touched at second 10 with a lease of 30 seconds, a warm start has 15 seconds left at second 25
  // and none at second 50.
  const auto elapsed =
      now > touched ? std::chrono::duration_cast<std::chrono::milliseconds>(now - touched) : std::chrono::milliseconds(0);
  return lease > elapsed ? lease - elapsed : std::chrono::milliseconds(0);
}

// `remove_if_empty` on the blocking pool.
Task<void> remove_later(std::optional<fs::path> folder) {
  if (!folder) co_return;
  auto job = [folder = std::move(folder)] { warm_start::remove_if_empty(folder); };
  auto removing = blocking(std::move(job));
  co_await std::move(removing);
  co_return;
}

// The scratch folder and working folder of a preparation.
struct Place {
  std::optional<fs::path> created_scratch;
  std::expected<std::string, std::string> cwd;
};

// The chat's scratch folder is noted when it is missing, so that a warm
// start that ends untaken can take it away again; then the working folder
// is resolved, which creates it. Blocking.
Place resolve_place(const std::string& cwd, const fs::path& scratch_root) {
  Place place{std::nullopt, std::string()};
  if (proto::is_scratch_cwd(cwd)) {
    std::string_view name = base::trim_white_space(cwd);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept as the
    // name.
    name = name.substr(name.rfind('/') + 1);
    const fs::path folder = scratch_root / std::string(name);
    std::error_code ec;
    // The status of the link itself is read, so a link whose target is missing counts as present
    // and is not noted for removal.
    if (!fs::exists(fs::symlink_status(folder, ec))) place.created_scratch = folder;
  }
  place.cwd = repos::resolve_chat_cwd(cwd, scratch_root);
  return place;
}

// What the preparation's steps leave for parking.
struct Prepared {
  std::optional<std::string> failure;  // the failure path's text
  bool superseded = false;             // stopped or replaced meanwhile
  // Kept so that a runtime that was prewarmed too late can be discarded through the harness that
  // made it.
  std::shared_ptr<harness::Harness> harness;
  ParkedRuntime parked;
};

// Lets end_all_warm wait for the tasks it spawned. It is shared among them and the waiter, and the
// last task to finish notifies.
struct Countdown {
  std::atomic<std::size_t> left{0};
  async::ChangeNotifier done;
};

}  // namespace

std::string_view warm_start_outcome_text(WarmStartOutcome outcome) {
  switch (outcome) {
    case WarmStartOutcome::Started:
      return "started";
    case WarmStartOutcome::Renewed:
      return "renewed";
    case WarmStartOutcome::Unsupported:
      break;
  }
  // Unsupported leaves the switch by its break, so a value outside the enum gives the same text.
  return "unsupported";
}

namespace warm_start {

// Relaxed order is enough, since the number only has to differ from the others; what is stored
// beside it is guarded by the table's mutex.
std::uint64_t next_generation() { return g_next_generation.fetch_add(1, std::memory_order_relaxed); }

std::chrono::milliseconds lease(bool typed) {
  const auto fallback = typed ? std::chrono::milliseconds(WarmStarts::kTypedLease)
                              : std::chrono::milliseconds(WarmStarts::kOpenLease);
  // Each kind of lease has a variable of its own, and the constant applies only where that
  // variable gives no value.
  return env_millis(typed ? "TAVIK_WARM_TYPED_MS" : "TAVIK_WARM_OPEN_MS").value_or(fallback);
}

// Decides between renewing and replacing. A new request field that shapes the launched runtime has
// to be compared here too, or a warm start made with its old value would be renewed and used.
bool same_ask(const proto::RunRequest& a, const proto::RunRequest& b) {
  return a.harness == b.harness && a.model == b.model && a.reasoning == b.reasoning &&
         a.model_options == b.model_options && a.cwd == b.cwd && a.sandbox == b.sandbox &&
         a.auto_approve == b.auto_approve && a.access == b.access && a.plan == b.plan;
}

void remove_if_empty(const std::optional<fs::path>& folder) {
  if (!folder) return;
  std::error_code ec;
  // A link to a folder is left alone, as is a folder that cannot be read. Should a file appear
  // after this look, fs::remove fails on the folder that is no longer empty, and the error is
  // dropped.
  if (!fs::is_directory(fs::symlink_status(*folder, ec)) || !fs::is_empty(*folder, ec) || ec) return;
  fs::remove(*folder, ec);
}

bool supports_warm_start(const harness::Harness& harness) { return harness.traits().supports_warm_start; }

bool supports_background_waits(const harness::Harness& harness) {
  return harness.traits().supports_background_waits;
}

}  // namespace warm_start

std::shared_ptr<WarmStarts> WarmStarts::create(WarmStartsDeps deps) {
  // The table has to live in a shared_ptr, because its methods call shared_from_this and
  // weak_from_this.
  return std::shared_ptr<WarmStarts>(new WarmStarts(std::move(deps)));
}

namespace {

// Ends a warm start on a task of its own, keeping the table's owner alive
// until it has.
Task<void> end_owned(std::shared_ptr<WarmStarts> self, std::string chat_id, WarmStart warm) {
  auto ending = self->end_warm(std::move(chat_id), std::move(warm));
  co_await std::move(ending);
  co_return;
}

Task<void> end_counted(std::shared_ptr<WarmStarts> self, std::string chat_id, WarmStart warm,
                       std::shared_ptr<Countdown> countdown) {
  auto ending = self->end_warm(std::move(chat_id), std::move(warm));
  co_await std::move(ending);
  // fetch_sub returns the count before the subtraction, so 1 means that this task was the last.
  if (countdown->left.fetch_sub(1) == 1) countdown->done.notify();
  co_return;
}

}  // namespace

// Answers only when the preparation has settled, except for a renewal, which returns at once even
// while the runtime is still being prepared. Only a blank chat id and a harness that does not
// resolve are errors; a failed preparation or a full table comes back as Unsupported.
Task<EngineResult<WarmStartOutcome>> WarmStarts::warm_start(std::string chat_id, proto::RunRequest request,
                                                            proto::HarnessId harness_id, bool typed) {
  auto self = shared_from_this();
  if (base::trim_white_space(chat_id).empty())
    co_return std::unexpected(EngineError::other("a warm start needs the chat's id"));
  if (disabled_by_environment() || shutting_down()) co_return WarmStartOutcome::Unsupported;
  // Here and for a harness that cannot warm start or has an update pending, a warm start left from
  // an earlier ask is ended before the answer, so the chat does not keep a runtime it was just
  // refused.
  if (chat_known(chat_id) || request.worktree) {
    auto stopping = stop_warm(chat_id);
    co_await std::move(stopping);
    co_return WarmStartOutcome::Unsupported;
  }
  auto resolved = deps_.registry->resolve(harness_id);
  if (!resolved) co_return std::unexpected(EngineError(std::move(resolved.error())));
  if (!warm_start::supports_warm_start(**resolved) || deps_.registry->update_pending(harness_id)) {
    auto stopping = stop_warm(chat_id);
    co_await std::move(stopping);
    co_return WarmStartOutcome::Unsupported;
  }
  // The harness is let go before the long wait below; the preparation resolves it again for
  // itself.
  resolved->reset();

  proto::RunRequest ask = first_run_shape(std::move(request), harness_id, chat_id);
  const auto lease = warm_start::lease(typed);
  const auto ex = co_await asio::this_coro::executor;

  // The same ask renews the warm start there is; any other replaces it.
  bool renewed = false;
  std::optional<WarmStart> replaced;
  {
    std::lock_guard lock(mutex_);
    if (auto it = table_.find(chat_id); it != table_.end()) {
      WarmStart& held = it->second;
      // A launch that is Gone is replaced even for the same ask, as no runtime will come of it.
      if (held.harness == harness_id && warm_start::same_ask(held.ask, ask) && *held.launch.borrow() != Launch::Gone) {
        held.touched = WarmClock::now();
        // A renewal never shortens the lease: a held lease of 60 seconds asked for again with 20
        // stays at 60, counted from now.
        held.lease = std::max(held.lease, lease);
        renewed = true;
      } else {
        // Only moved out under the lock. Ending it waits on the harness, so that happens on a task
        // of its own after the lock is released, and the new warm start does not wait for it.
        replaced.emplace(std::move(held));
        table_.erase(it);
      }
    }
  }
  if (renewed) co_return WarmStartOutcome::Renewed;
  if (replaced) asio::co_spawn(ex, end_owned(self, chat_id, std::move(*replaced)), asio::detached);

  const std::uint64_t generation = warm_start::next_generation();
  // Chat "c1" with generation 7 gives "c1#7". The harness knows the runtime by this key, so
  // discarding an old one does not touch the newer one of the same chat.
  std::string key = chat_id + "#" + std::to_string(generation);
  auto launch = std::make_shared<async::WatchSender<Launch>>(Launch::Preparing);
  // Subscribed before the sender is handed to the preparation, so this call has its own receiver
  // however early the launch settles.
  auto outcome = launch->subscribe();

  bool full = false;
  std::optional<WarmStart> displaced;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insertion, so two calls cannot both take the last place.
    // When the table is full nothing has been launched yet, and there is nothing to undo.
    if (table_.size() >= kMaxWarmStarts) {
      full = true;
    } else {
      WarmStart warm{ask, key, std::nullopt, WarmClock::now(), lease, launch->subscribe(), generation, harness_id};
      auto it = table_.find(chat_id);
      if (it == table_.end()) {
        table_.emplace(chat_id, std::move(warm));
      } else {
        // Another warm start of the chat got in meanwhile: it is ended, so
        // that a runtime it parked is not left with the harness.
        displaced.emplace(std::move(it->second));
        it->second = std::move(warm);
      }
    }
  }
  if (full) co_return WarmStartOutcome::Unsupported;
  if (displaced) asio::co_spawn(ex, end_owned(self, chat_id, std::move(*displaced)), asio::detached);

  // A first message that came meanwhile wins.
  if (has_run(chat_id)) {
    (void)take_generation(chat_id, generation);
    // Settles the launch for a take_warm that may be waiting on it already. No preparation has
    // been spawned, so there is no runtime to discard.
    launch->send(Launch::Gone);
    co_return WarmStartOutcome::Unsupported;
  }

  // The lease runs from before the preparation starts, so it also ends one that takes too long:
  // the watcher removes the entry, and the preparation then finds its generation gone.
  watch_lease(ex, chat_id, generation);
  asio::co_spawn(ex, prepare(self, chat_id, harness_id, std::move(key), generation, std::move(ask), launch),
                 asio::detached);
  launch.reset();  // the preparation holds the only sender now

  Launch final_state = Launch::Preparing;
  for (;;) {
    final_state = *outcome.borrow_and_update();
    if (final_state != Launch::Preparing) break;
    // False means that no sender is left, as when the preparation ended by an exception. The last
    // value then decides, and if it is still Preparing the answer is Unsupported.
    const bool more = co_await outcome.changed();
    if (!more) {
      final_state = *outcome.borrow();
      break;
    }
  }
  if (final_state != Launch::Parked) co_return WarmStartOutcome::Unsupported;
  TAVIK_LOG_INFO(kTarget, "warm start", {"chat", chat_id}, {"harness", proto::harness_display_name(harness_id)});
  co_return WarmStartOutcome::Started;
}

namespace {

// The steps of a preparation up to the harness's `prewarm`.
Task<Prepared> prepare_steps(const WarmStartsDeps& deps, const WarmStarts& table, std::string chat_id,
                             proto::HarnessId harness_id, std::string key, std::uint64_t generation,
                             proto::RunRequest request) {
  // Filled step by step, so an early return still hands back what was obtained so far, such as a
  // scratch folder that has to be removed again.
  Prepared p;
  auto resolved = deps.registry->resolve(harness_id);
  if (!resolved) {
    p.failure = resolved.error().display();
    co_return p;
  }
  p.harness = std::move(*resolved);

  // The wait is bounded, and running out of time is reported as the CLI being updated.
  auto gate_wait = async::within(deps.registry->wait_for_gate(harness_id), WarmStarts::kGateLimit);
  auto hold = co_await std::move(gate_wait);
  if (!hold) {
    p.failure = "its CLI is being updated";
    co_return p;
  }
  // Held in the parked state, so the gate stays held as long as that state lives and not just
  // until this function returns.
  p.parked.gate = std::move(*hold);

  const fs::path scratch_root = deps.scratch_root ? deps.scratch_root() : fs::path();
  auto resolving = blocking([cwd = request.cwd, scratch_root] { return resolve_place(cwd, scratch_root); });
  Place place = co_await std::move(resolving);
  // Noted before the working folder is checked for an error, so a failed resolution still leaves
  // the caller the path to clean up.
  p.parked.created_scratch = std::move(place.created_scratch);
  if (!place.cwd) {
    p.failure = std::move(place.cwd.error());
    co_return p;
  }
  request.cwd = std::move(*place.cwd);

  const bool waits = warm_start::supports_background_waits(*p.harness);
  std::optional<AgentMcp> mcp = deps.tavik_mcp ? deps.tavik_mcp(chat_id, false, waits) : std::nullopt;
  request.mcp.reset();
  // The request gets a copy of the server; the parked state keeps the server together with its
  // grant, so that both reach the run that takes the runtime.
  if (mcp) {
    request.mcp = mcp->server;
    p.parked.mcp = std::move(mcp->server);
    p.parked.grant = std::move(mcp->grant);
  }
  request.extra_mcp.clear();
  request.env["TAVIK_ORIGIN"] = "chat:" + chat_id;

  auto preparing = deps.registry->prepare_environment(harness_id, chat_id, request);
  auto refused = co_await std::move(preparing);
  // A value is the reason for a refusal; no value means the preparation goes on.
  if (refused) {
    p.failure = "not prepared: " + *refused;
    co_return p;
  }
  auto asking = deps.registry->first_environment_answer(harness_id, chat_id);
  p.parked.credential = co_await std::move(asking);

  std::optional<std::string> identity;
  // The identity is optional. An exception while it is worked out leaves it empty and does not
  // fail the preparation.
  try {
    auto identifying = blocking([h = p.harness] {
      return binary_identity([h] { return h->executable_path(); });
    });
    identity = co_await std::move(identifying);
  } catch (...) {
    identity.reset();
  }
  p.parked.cli_identity = std::move(identity);
  p.parked.native_subagents_off = false;

  // Spares the harness a prewarm nobody waits for. The entry can still go while the prewarm runs,
  // which is why prepare looks again under the lock before it parks.
  if (!table.is_current(chat_id, generation)) {
    p.superseded = true;
    co_return p;
  }
  auto prewarming = p.harness->prewarm(key, std::move(request));
  auto warmed = co_await std::move(prewarming);
  if (!warmed) p.failure = warmed.error().display();
  co_return p;
}

}  // namespace

// Carries a preparation to one of its ends: parked, failed, superseded, or prewarmed too late.
// Gone is sent after the cleaning up, so whoever waits for it finds the runtime and the scratch
// folder dealt with.
Task<Launch> WarmStarts::prepare(std::shared_ptr<WarmStarts> self, std::string chat_id, proto::HarnessId harness_id,
                                 std::string key, std::uint64_t generation, proto::RunRequest request,
                                 std::shared_ptr<async::WatchSender<Launch>> launch) {
  auto steps = prepare_steps(self->deps_, *self, chat_id, harness_id, key, generation, std::move(request));
  Prepared p = co_await std::move(steps);
  if (p.failure) {
    std::string message = std::move(*p.failure);
    // The path is moved out first, because the reset below clears everything the preparation
    // gathered, the gate and the grant included.
    auto created = std::move(p.parked.created_scratch);
    p = Prepared{};
    auto failing = self->fail_preparation(chat_id, generation, std::move(message), std::move(created));
    co_await std::move(failing);
    launch->send(Launch::Gone);
    co_return Launch::Gone;
  }
  if (p.superseded) {
    auto created = std::move(p.parked.created_scratch);
    p = Prepared{};
    auto removing = remove_later(std::move(created));
    co_await std::move(removing);
    launch->send(Launch::Gone);
    co_return Launch::Gone;
  }

  // Copied, not moved: the parked state may go into the table, and the path is still needed here
  // if it does not.
  auto created = p.parked.created_scratch;
  bool parked = false;
  {
    std::lock_guard lock(self->mutex_);
    // The generation is compared and the runtime parked under one lock, so the entry cannot be
    // taken or replaced in between.
    if (auto it = self->table_.find(chat_id); it != self->table_.end() && it->second.generation == generation) {
      it->second.parked.emplace(std::move(p.parked));
      parked = true;
    }
  }
  if (parked) {
    // Sent after the runtime is in the entry, so a take_warm woken by it finds something to take.
    launch->send(Launch::Parked);
    co_return Launch::Parked;
  }
  // Stopped or replaced while the harness prepared: its runtime goes.
  auto discarding = p.harness->discard_warm(key);
  co_await std::move(discarding);
  auto removing = remove_later(std::move(created));
  co_await std::move(removing);
  // The gate is let go only here, after the harness has discarded the runtime.
  p = Prepared{};
  launch->send(Launch::Gone);
  co_return Launch::Gone;
}

Task<void> WarmStarts::fail_preparation(std::string chat_id, std::uint64_t generation, std::string message,
                                        std::optional<fs::path> created_scratch) {
  // The folder is removed here because the entry was never given a parked state, without which
  // end_warm removes nothing. If the entry was replaced meanwhile, take_generation finds no match
  // and the replacement stays.
  auto removing = remove_later(std::move(created_scratch));
  co_await std::move(removing);
  TAVIK_LOG_INFO(kTarget, "warm start failed", {"chat", chat_id}, {"message", message});
  auto taken = take_generation(chat_id, generation);
  if (taken) {
    auto ending = end_warm(chat_id, std::move(*taken));
    co_await std::move(ending);
  }
  co_return;
}

// Expects a warm start already out of the table. One that is not parked only gets the log line;
// its preparation, if still running, sees that its generation is gone and cleans up after itself.
Task<void> WarmStarts::end_warm(std::string chat_id, WarmStart warm) {
  if (warm.parked) {
    auto resolved = deps_.registry->resolve(warm.harness);
    // A harness that no longer resolves is skipped, and the scratch folder is still removed.
    if (resolved) {
      auto discarding = (*resolved)->discard_warm(warm.key);
      co_await std::move(discarding);
    }
    auto removing = remove_later(warm.parked->created_scratch);
    co_await std::move(removing);
  }
  TAVIK_LOG_INFO(kTarget, "warm start stopped", {"chat", chat_id});
  co_return;
}

// Ends whatever generation the chat holds and returns once that is done. A chat without a warm
// start is no error.
Task<void> WarmStarts::stop_warm(std::string chat_id) {
  std::optional<WarmStart> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto it = table_.find(chat_id); it != table_.end()) {
      removed.emplace(std::move(it->second));
      table_.erase(it);
    }
  }
  if (removed) {
    auto ending = end_warm(std::move(chat_id), std::move(*removed));
    co_await std::move(ending);
  }
  co_return;
}

std::vector<std::pair<std::string, WarmStart>> WarmStarts::take_all() {
  std::map<std::string, WarmStart, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the table in one step, and the entries are moved on without holding the
    // lock.
    taken.swap(table_);
  }
  std::vector<std::pair<std::string, WarmStart>> out;
  out.reserve(taken.size());
  for (auto& entry : taken) out.emplace_back(entry.first, std::move(entry.second));
  return out;
}

Task<void> WarmStarts::end_all_warm() {
  auto taken = take_all();
  if (taken.empty()) co_return;
  auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  auto countdown = std::make_shared<Countdown>();
  // Set before the first task is spawned, or a quick one would subtract from a count that is still
  // zero.
  countdown->left = taken.size();
  for (auto& entry : taken)
    asio::co_spawn(ex, end_counted(self, std::move(entry.first), std::move(entry.second), countdown), asio::detached);
  for (;;) {
    // The version is read before the count. A notification that comes between the check and the
    // wait has then moved the version past `seen`, so the wait does not miss it.
    const auto seen = countdown->done.version();
    if (countdown->left.load() == 0) break;
    co_await countdown->done.wait_past(seen);
  }
  co_return;
}

Task<std::optional<TakenWarm>> WarmStarts::take_warm(std::string chat_id, proto::HarnessId harness_id) {
  std::optional<async::WatchReceiver<Launch>> launch;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = table_.find(chat_id); it != table_.end()) {
      // Only the receiver and the generation are copied. The entry stays in the table during the
      // wait, as the preparation parks its runtime there.
      launch.emplace(it->second.launch);
      generation = it->second.generation;
    }
  }
  if (!launch) co_return std::nullopt;

  // A preparation still running is waited for, boundedly.
  if (*launch->borrow() == Launch::Preparing) {
    auto settled = [](async::WatchReceiver<Launch> rx) -> Task<bool> {
      for (;;) {
        if (*rx.borrow_and_update() != Launch::Preparing) co_return true;
        const bool more = co_await rx.changed();
        if (!more) co_return false;
      }
    };
    auto settling = async::within(settled(*launch), kTakeLimit);
    // Whether the wait settled or ran out does not matter; the entry decides below by being parked
    // or not.
    auto waited = co_await std::move(settling);
    (void)waited;
  }

  // Asks for the generation seen before the wait, so a warm start that replaced it is left in the
  // table. Of two calls for the same one, only the first gets it.
  auto taken = take_generation(chat_id, generation);
  if (!taken) co_return std::nullopt;
  if (taken->harness == harness_id && taken->parked) {
    TakenWarm out{std::move(taken->key), std::move(*taken->parked)};
    // The scratch folder belongs to the run from now on.
    out.parked.created_scratch.reset();
    co_return out;
  }
  TAVIK_LOG_INFO(kTarget, "warm start not used: not parked, or another agent", {"chat", chat_id});
  // An entry still being prepared is out of the table now, so its preparation will not park and
  // discards its own runtime.
  auto ending = end_warm(chat_id, std::move(*taken));
  co_await std::move(ending);
  co_return std::nullopt;
}

// For a runtime that take_warm handed out and the run could not use. The scratch folder is not
// removed, since take_warm passed it to the run. Without a harness the reason is only logged.
Task<void> WarmStarts::discard_taken(std::shared_ptr<harness::Harness> harness, std::string chat_id, TakenWarm taken,
                                     std::string reason) {
  TAVIK_LOG_INFO(kTarget, "warm start not used", {"chat", chat_id}, {"why", reason});
  if (harness) {
    auto discarding = harness->discard_warm(taken.key);
    co_await std::move(discarding);
  }
  co_return;
}

// The answer can be out of date as soon as the lock is released, so it serves to skip work and not
// to guard a change.
bool WarmStarts::is_current(std::string_view chat_id, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(chat_id);
  return it != table_.end() && it->second.generation == generation;
}

std::optional<WarmStarts::Entry> WarmStarts::entry(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(chat_id);
  if (it == table_.end()) return std::nullopt;
  const WarmStart& w = it->second;
  // A copy of the entry's state at this moment, usable after the lock is released; later changes
  // do not show in it.
  return Entry{w.key, w.generation, w.lease, w.harness, w.ask, *w.launch.borrow(), w.parked.has_value()};
}

std::size_t WarmStarts::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

// Compares and removes under one lock, so one caller at most gets a given generation. An empty
// result tells the others that it was taken, ended or replaced.
std::optional<WarmStart> WarmStarts::take_generation(std::string_view chat_id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(chat_id);
  if (it == table_.end() || it->second.generation != generation) return std::nullopt;
  WarmStart taken = std::move(it->second);
  table_.erase(it);
  return taken;
}

void WarmStarts::watch_lease(asio::any_io_executor ex, std::string chat_id, std::uint64_t generation) {
  // The watcher gets a weak pointer, so a sleeping one does not keep the table alive.
  asio::co_spawn(std::move(ex), lease_watcher(weak_from_this(), std::move(chat_id), generation), asio::detached);
}

Task<void> WarmStarts::lease_watcher(std::weak_ptr<WarmStarts> weak, std::string chat_id, std::uint64_t generation) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::milliseconds(0));
  // Even a wait of zero goes through the executor, so the first look comes later and not inside
  // watch_lease.
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    std::chrono::milliseconds remaining{0};
    {
      auto self = weak.lock();
      if (!self) co_return;
      bool current = false;
      {
        std::lock_guard lock(self->mutex_);
        auto it = self->table_.find(chat_id);
        if (it != self->table_.end() && it->second.generation == generation) {
          current = true;
          // Worked out anew at each wake, so a renewal needs no signal. With a lease of 30 seconds
          // renewed at second 20, the watcher wakes at second 30, finds 20 seconds left and sleeps
          // again.
          remaining = remaining_lease(it->second.touched, it->second.lease, WarmClock::now());
        }
      }
      if (!current) co_return;
      if (remaining.count() == 0) {
        // Can come back empty when a run took the entry after the look above; then there is
        // nothing to end.
        auto taken = self->take_generation(chat_id, generation);
        if (taken) {
          TAVIK_LOG_INFO(kTarget, "warm start stopped: its lease ran out", {"chat", chat_id});
          auto ending = self->end_warm(chat_id, std::move(*taken));
          co_await std::move(ending);
        }
        co_return;
      }
    }
    // The engine is not held while the watcher sleeps.
    timer.expires_after(std::min<std::chrono::milliseconds>(remaining, kLongestSleep));
    // A lease of 150 minutes is slept in steps of 60, 60 and 30. A warm start that was taken
    // meanwhile is noticed at the next wake, where the watcher ends.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tavik::engine
