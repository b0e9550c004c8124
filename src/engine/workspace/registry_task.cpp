#include "engine/workspace/registry_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

#include "async/run_on.hpp"
#include "base/log.hpp"
#include "base/result.hpp"

namespace tavik::engine {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine::workspace_host";

// Runs `job` on the blocking pool; the failure of the job itself (not of
// the save it runs, which logs its own) comes back as its text.
template <class F>
Task<std::optional<std::string>> on_blocking_pool(Runtime& runtime, F job) {
  std::exception_ptr failure;
  try {
    co_await runtime.on_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return base::exception_text(failure);
  co_return std::nullopt;
}

}  // namespace

void RegistrySchedule::changed(Instant now) {
  last_change_ = now;
  const Instant due = now + timings_.save_delay;
  if (!save_due_ || due < *save_due_) save_due_ = due;
}

void RegistrySchedule::saved(bool outstanding, Instant now) {
  save_due_.reset();
  if (!outstanding) {
    outstanding_since_.reset();
    retry_after_.reset();
    failed_compactions_ = 0;
  } else if (!outstanding_since_) {
    outstanding_since_ = now;
  }
}

void RegistrySchedule::compacted(bool outstanding, Instant now) {
  if (!outstanding) {
    outstanding_since_.reset();
    retry_after_.reset();
    failed_compactions_ = 0;
    return;
  }
  // Deltas left behind mean the compaction did not save; the deadline
  // worked out from the same values has passed, so without a pause it
  // would be retried at once, over and over. A store that keeps failing
  // (a full disk) is asked ever less often: the pause doubles with each
  // failure in a row, up to the longest a compaction may wait anyway.
  auto pause = timings_.compact_after_quiet;
  for (unsigned i = 0; i < failed_compactions_ && pause < timings_.compact_at_most; ++i) pause *= 2;
  pause = std::min(pause, std::max(timings_.compact_at_most, timings_.compact_after_quiet));
  ++failed_compactions_;
  retry_after_ = now + pause;
}

std::optional<RegistrySchedule::Instant> RegistrySchedule::compaction_due() const {
  // A pending save comes first; compaction only fills the quiet after it.
  if (save_due_ || !outstanding_since_) return std::nullopt;
  const Instant due =
      std::min(last_change_ + timings_.compact_after_quiet, *outstanding_since_ + timings_.compact_at_most);
  return retry_after_ ? std::max(due, *retry_after_) : due;
}

Task<void> registry_writer_task(std::weak_ptr<WorkspaceHost> weak,
                                async::WatchReceiver<std::monostate> changes, Runtime& runtime,
                                RegistryTaskTimings timings) {
  using Clock = RegistrySchedule::Clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  RegistrySchedule schedule(timings, Clock::now());

  for (;;) {
    const auto now = Clock::now();
    const auto save_due = schedule.save_due();
    const auto compaction_due = schedule.compaction_due();

    if (changes.has_changed()) {
      changes.borrow_and_update();
      auto host = weak.lock();
      if (!host) co_return;
      host->publish();
      schedule.changed(Clock::now());
      continue;
    }
    if (changes.is_closed()) co_return;

    // A pending save comes first; a compaction is due only when none is.
    const bool save = save_due && *save_due <= now;
    if (save || (compaction_due && *compaction_due <= now)) {
      auto host = weak.lock();
      if (!host) co_return;
      // The job refers to `host` rather than holding a copy: a temporary with
      // a destructor inside a co_await expression is destroyed twice by the
      // compiler we build with, which would drop the host early.
      auto failed = co_await on_blocking_pool(runtime, [&host, save] {
        if (save) {
          // A change a person waited on may have been saved already.
          if (host->dirty()) host->save_snapshot();
        } else
          host->save_compacted();
      });
      if (failed)
        TAVIK_LOG_WARN(kTarget, save ? "registry snapshot worker failed" : "registry compaction failed",
                       {"error", *failed});
      const bool outstanding = host->row_deltas_outstanding();
      if (save)
        schedule.saved(outstanding, Clock::now());
      else
        schedule.compacted(outstanding, Clock::now());
      continue;
    }

    // Nothing is due: wait for a change or the nearest deadline.
    const auto seen = changes.changes().version();
    if (changes.ready()) continue;
    std::optional<RegistrySchedule::Instant> wake = save_due ? save_due : compaction_due;
    if (wake) {
      timer.expires_at(*wake);
      co_await async::first_of(changes.changes().wait_past(seen),
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await changes.changes().wait_past(seen);
    }
  }
}

}  // namespace tavik::engine
