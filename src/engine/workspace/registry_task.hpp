#pragma once
// The workspace host's background work: the registry writer task, which
// publishes after every change and decides when the registry is saved as a
// delta and when it is compacted into a new whole snapshot.
//
// The writer's timing is a plain schedule (`RegistrySchedule`) apart from
// its waiting, so what it does at which moment can be checked without a
// clock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/watch.hpp"
#include "engine/core/runtime.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

// When the writer task saves and compacts. A save falls due `save_delay`
// after the first change not yet saved (later changes do not postpone it).
// Once a save leaves row deltas outstanding, and while no save is pending,
// a compaction falls due at the earlier of `compact_after_quiet` after the
// last change and `compact_at_most` after the deltas became outstanding.
class RegistrySchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  RegistrySchedule(RegistryTaskTimings timings, Instant start) : timings_(timings), last_change_(start) {}

  void changed(Instant now);
  // A save finished (the pending one is cleared); `outstanding` is what the
  // host then reports.
  void saved(bool outstanding, Instant now);
  // A compaction finished; when deltas are still outstanding it failed, and
  // the next attempt waits `compact_after_quiet`, twice that after a second
  // failure in a row, and so on up to `compact_at_most`.
  void compacted(bool outstanding, Instant now);

  std::optional<Instant> save_due() const { return save_due_; }
  std::optional<Instant> compaction_due() const;
  std::optional<Instant> outstanding_since() const { return outstanding_since_; }

 private:
  RegistryTaskTimings timings_;
  Instant last_change_;
  std::optional<Instant> save_due_;
  std::optional<Instant> outstanding_since_;
  std::optional<Instant> retry_after_;
  unsigned failed_compactions_ = 0;  // in a row
};

// Runs until the host is gone or its change signal closes. Holds the host
// only for the length of one piece of work.
Task<void> registry_writer_task(std::weak_ptr<WorkspaceHost> host,
                                async::WatchReceiver<std::monostate> changes, Runtime& runtime,
                                RegistryTaskTimings timings);

}  // namespace tavik::engine
