#pragma once
// The engine's self-updater: it publishes the update status that clients
// watch, checks the release feed about once an hour on a thread of its own,
// and applies an update when asked (or by itself, for a service install
// whose owner allows it): stage the release, record the request in the
// update transaction, restart. What follows the restart (the trial, the
// commit or the rollback) is the update transaction's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "async/watch.hpp"
#include "engine/core/error.hpp"
#include "proto/update_status.hpp"
#include "update/release.hpp"

namespace tavik::update {
struct InstallKind;
}

namespace tavik::engine {

// An update request the updater recorded: the version it goes to and the
// update's id when it has one.
struct AppliedUpdate {
  std::string version;
  std::optional<std::string> update_id;
};

// The check loop's waits; an engine keeps the defaults.
struct CheckTimes {
  std::chrono::milliseconds start_delay = std::chrono::seconds(20);
  std::chrono::milliseconds interval = std::chrono::seconds(3600);  // after a check that got through
  // Between two looks at whether the engine is quiet, with an update staged.
  std::chrono::milliseconds quiet_wait = std::chrono::seconds(300);
};

struct UpdaterOptions {
  CheckTimes times;
  // The executable whose install is updated; none: this process's.
  std::optional<std::filesystem::path> executable;
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  // Starts the check loop; `quiet` tells whether the engine may restart now
  // (no run, terminal or background command active).
  static std::shared_ptr<Updater> create(std::string edge_url, std::function<bool()> quiet,
                                         UpdaterOptions options = {});
  ~Updater();

  void set_running_as_service(bool value) { as_service_.store(value); }
  bool running_as_service() const { return as_service_.load(); }
  // Raised by the uninstall watch once every watch it holds is live: the
  // installation's changes are then heard rather than polled for.
  void set_watching(bool value) { watching_.store(value, std::memory_order_release); }
  bool watching() const { return watching_.load(std::memory_order_acquire); }
  // Raised once this engine's update trial was committed.
  void set_committed() { committed_.store(true, std::memory_order_release); }
  bool committed() const { return committed_.load(std::memory_order_acquire); }
  // Bumped whenever the installation may have changed; wakes the check loop.
  void wake();
  std::uint64_t wake_count() const { return wakes_.load(std::memory_order_acquire); }
  // Asks the check loop to restart this engine once a newer version is
  // installed under it; refused unless it runs as the installed service.
  bool restart_when_superseded();
  bool restarts_when_superseded() const { return restart_when_superseded_.load(std::memory_order_acquire); }
  // The update status, followed as it changes.
  async::WatchReceiver<proto::UpdateStatus> watch_status() const { return status_.subscribe(); }
  proto::UpdateStatus status() const { return *status_.borrow(); }

  // Fetches, stages and records an update, then restarts shortly after.
  // Blocks for the download: call it on a blocking thread.
  [[nodiscard]] EngineResult<AppliedUpdate> apply_update();

  // Recomputes the status from a fetched release.
  void publish(const update::LatestRelease& release);
  // Re-reads the update transaction and the application version into the
  // status.
  void refresh_update_report();
  // Whether the update transaction rolled back from the latest release.
  bool went_back_from_latest() const;
  // One check of the feed: publishes the release or records the failure.
  bool check_once();

  // Stops the check loop and returns once it has ended: a check, an
  // automatic update or a restart it is at is abandoned (the program it
  // waits on killed), nothing it fetches afterwards is published, staged
  // or applied. The engine's teardown calls it.
  void stop();

 private:
  Updater(std::string edge_url, std::function<bool()> quiet, UpdaterOptions options);
  void start_loop();
  void loop();
  // Sleeps until `d` has passed, the loop is woken (when `wakeable`) or stopped.
  void wait_for(std::chrono::milliseconds d, bool wakeable);
  // Applies by itself when the owner allows it and the engine is quiet.
  void auto_apply_when_idle();
  void poll_superseded();

  bool stopped();
  [[nodiscard]] EngineResult<std::optional<AppliedUpdate>> apply_inner(bool automatic);
  void spawn_restart(std::optional<std::string> id);

  std::string edge_url_;
  std::function<bool()> quiet_;
  CheckTimes times_;
  std::shared_ptr<const update::InstallKind> install_;
  std::atomic<bool> as_service_{false};
  std::atomic<bool> watching_{false};
  std::atomic<bool> committed_{false};
  std::atomic<std::uint64_t> wakes_{0};
  std::atomic<bool> restart_when_superseded_{false};
  async::WatchSender<proto::UpdateStatus> status_;  // locks on its own
  // Raised by stop(): ends the loop's requests and stagings where they are.
  update::StopSignal stop_signal_;

  std::mutex mutex_;  // guards stopped_, woken_, superseded_*
  std::condition_variable cv_;
  bool stopped_ = false;
  bool woken_ = false;
  std::optional<std::string> superseded_last_;
  bool superseded_deferred_logged_ = false;
  std::mutex join_mutex_;  // guards loop_
  std::thread loop_;
};

}  // namespace tavik::engine
