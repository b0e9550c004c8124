#pragma once
// The file changes of watched checkouts, in numbered batches: what a
// `WatchWorkspaceFiles` stream sends, and what any other service that keeps
// a picture of a checkout's files (a search index) can take the same way.
//
//   auto feed = watches->subscribe(checkout_id, root);
//   while (auto batch = co_await (*feed)->next()) apply(*batch);
//
// Every subscriber of one checkout folder shares one watch: a recursive
// registration with the process's file-watch hub, whose events are
// collected in bursts (until 100 ms pass without one, at most a second) and
// reduced to one change per path. The first batch of every subscription is
// a baseline (`resyncRequired`, no changes, the current sequence); later
// batches carry the next sequences. `resyncRequired` asks the subscriber to
// read afresh: events were missed (a full queue, the hub's rescan), the
// subscriber fell more than 64 batches behind, the two-minute repair came
// round, or a burst carried more paths than a batch may (1 MiB of them).
// Until the hub's system watch covers the folder itself (its rescan then
// comes as a resync), the batches carry what watches of folders inside it
// hear, which may include changes made just before the subscription: the
// hub cannot tell when a change it reports was made, only its order.
// Checkouts with more than 8,000 folders are not watched natively:
// their subscribers hear only published mutations and the repairs.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/workspace/workspace_files.hpp"
#include "platform/fs_watch.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

class CheckoutWatch;

class CheckoutWatches : public std::enable_shared_from_this<CheckoutWatches> {
 public:
  struct Options {
    std::chrono::milliseconds burst_window{1000};
    std::chrono::milliseconds quiet_gap{100};
    std::chrono::milliseconds repair{std::chrono::seconds(120)};
    std::size_t folder_budget = 8000;
    std::size_t event_queue = 256;  // events between the hub's thread and the watch
    std::size_t backlog = 64;       // batches a subscriber may fall behind
    // The paths one burst may carry, in bytes; a burst past it is sent as
    // a resync, its changes dropped as they come.
    std::size_t burst_bytes = std::size_t{1} << 20;
    std::shared_ptr<platform::FsWatchHub> hub;  // none: the process's hub
  };
  static std::shared_ptr<CheckoutWatches> create(Options options);
  static std::shared_ptr<CheckoutWatches> create() { return create(Options{}); }
  ~CheckoutWatches();

  // A subscription to the batches of the checkout's folder `root` (its
  // canonical path), the watch made on first use. One watch per root: the
  // paths it reports are relative to it. Blocking (the first
  // subscriber's budget walk). Fails once the service is shut down.
  WorkspaceFilesResult<std::unique_ptr<WorkspaceFileFeed>> subscribe(const std::string& checkout_id,
                                                                     const std::filesystem::path& root);
  // A change the engine made itself (a create, move or delete) below
  // `root`, its paths relative to it, sent at once to the subscribers of
  // every watch of that folder, of a folder above it or of one below it
  // (each with the paths from its own root); nothing when nobody watches.
  void publish(const std::filesystem::path& root, bool resync, std::vector<proto::WorkspaceFileChange> changes);
  // Stops every watch, which ends every subscription; later subscriptions
  // are refused.
  void shutdown();

  // How many checkouts are watched now.
  std::size_t watched() const;

 private:
  friend class CheckoutWatch;
  friend class CheckoutFeed;
  explicit CheckoutWatches(Options options) : options_(std::move(options)) {}
  void leave(const std::shared_ptr<CheckoutWatch>& watch);

  const Options options_;
  mutable std::mutex mutex_;  // guards the table and the flag; before a watch's own locks
  bool shut_down_ = false;
  std::unordered_map<std::string, std::shared_ptr<CheckoutWatch>> watches_;  // by root
};

// What one burst of events comes to.
struct NormalizedChanges {
  bool resync = false;
  std::vector<proto::WorkspaceFileChange> changes;  // one per path, sorted by path
};
NormalizedChanges normalize_watch_events(const std::filesystem::path& root,
                                         const std::vector<platform::FsEvent>& events);

// The workspace-relative path an event path stands for; none for the root
// itself, a path outside it, anything inside ".git" (any letter case) and a
// save's temporary file.
std::optional<std::string> watch_event_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether the tree below `root` has more than `budget` folders (links to
// folders are neither counted nor entered, nor is anything deeper than a
// recursive watch reaches). Blocking, for at most `within`:
// a tree that cannot be counted in that time (a volume that stopped
// answering, a network mount crawling) counts as too large, so that it is
// never watched natively and no worker waits on it for longer.
inline constexpr std::chrono::milliseconds kWatchBudgetTime{6000};
bool exceeds_watch_budget(const std::filesystem::path& root, std::size_t budget,
                          std::chrono::milliseconds within = kWatchBudgetTime);

}  // namespace tavik::engine
