/*
 * Watches for newer releases and installs them. One background thread checks the selected channel,
 * publishes what it finds in `status_`, and may then apply a release by itself or restart a
 * service whose installed version has moved ahead of the running one. `apply_update` and the
 * automatic path share `apply_inner`, which stages the files, records an update transaction and
 * schedules a restart; the trial belongs to the start that follows. `mutex_` guards the flags the
 * loop sleeps on, while `stop_signal_` cuts short requests and programs it is waiting for.
 */
#include "engine/update/updater.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "update/apply.hpp"
#include "update/channel.hpp"
#include "update/install.hpp"
#include "update/offer.hpp"
#include "update/release.hpp"
#include "update/snapshot.hpp"
#include "update/staging.hpp"
#include "update/transaction.hpp"
#include "update/trial.hpp"
#include "update/version.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
namespace tx = update::transaction;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tavik_update";
// A next check further away than this means the clock jumped: check now.
constexpr auto kClockJump = 3600s;

std::int64_t now_ms() { return tx::now_millis(); }

proto::InstallKind label_of(update::InstallLabel label) {
  switch (label) {
    case update::InstallLabel::LinuxService: return proto::InstallKind::LinuxService;
    case update::InstallLabel::LinuxApp: return proto::InstallKind::LinuxApp;
    case update::InstallLabel::StartedByHand: return proto::InstallKind::StartedByHand;
    case update::InstallLabel::MacApp: return proto::InstallKind::MacApp;
    case update::InstallLabel::WindowsApp: return proto::InstallKind::WindowsApp;
    case update::InstallLabel::Unmanaged: return proto::InstallKind::Unmanaged;
    case update::InstallLabel::Unknown: return proto::InstallKind::Unknown;
  }
  return proto::InstallKind::Unknown;
}

// Turns the stored transaction into the form the status carries.
proto::UpdateReport report_of(const tx::Transaction& t) {
  auto r = t.report();
  proto::UpdateReport out;
  out.id = r.id;
  out.from_version = r.from_version;
  out.target_version = r.target_version;
  switch (r.state) {
    case tx::UpdateState::InProgress: out.state = proto::UpdateState::InProgress; break;
    case tx::UpdateState::Updated: out.state = proto::UpdateState::Updated; break;
    case tx::UpdateState::RolledBack: out.state = proto::UpdateState::RolledBack; break;
    case tx::UpdateState::Failed: out.state = proto::UpdateState::Failed; break;
  }
  out.reason = r.reason;
  out.finished_at = r.finished_at;
  // The record keeps this path relative to the data directory: "x" under "/d" is reported as
  // "/d/x". Before the directory is known, the relative path is passed on as it is.
  if (r.kept_aside) {
    if (auto dir = update::channel::data_dir())
      out.kept_aside = (*dir / *r.kept_aside).string();
    else
      out.kept_aside = r.kept_aside;
  }
  return out;
}

update::UpdateAbility ability_of(const update::InstallKind& kind) {
  return update::UpdateAbility::of(kind, update::running_as_installed_service());
}

// The parts of the status that come from this install and its transaction.
void fill_local(proto::UpdateStatus& s, const update::InstallKind& kind) {
  s.current_version = std::string(base::kVersion);
  // Cleared first, so that a status without a transaction on disk carries no report from an
  // earlier one.
  s.update.reset();
  if (auto dir = update::channel::data_dir())
    if (auto t = tx::read(*dir)) s.update = report_of(*t);
  s.app_version = update::installed_app_version(kind);
  auto ability = ability_of(kind);
  s.can_apply_remotely = ability.can_apply_remotely;
  s.install = label_of(ability.install);
  s.cannot_apply_reason = ability.cannot_apply_reason;
  s.manual_command = ability.manual_command;
}

// Built from local facts alone, so a status exists before the first check has reached the network.
proto::UpdateStatus first_status(const update::InstallKind& kind) {
  proto::UpdateStatus s;
  fill_local(s, kind);
  return s;
}

EngineError failure(std::string message) { return EngineError::other(std::move(message)); }

// Off unless asked for: unset or invalid UTF-8 counts as no. Space around the value and its case
// don't matter, so " Yes " turns it on, while "on" does not. It is read again after successful
// checks, not once at start.
bool auto_update_enabled() {
  const char* v = std::getenv("TAVIK_AUTO_UPDATE");
  if (!v || !base::is_valid_utf8(v)) return false;
  std::string t;
  for (char c : base::trim_white_space(v)) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return t == "1" || t == "true" || t == "yes";
}

}  // namespace

// `status_` is computed from `*install_`, and members are initialised in the order the class
// declares them, so `install_` has to be declared before it.
Updater::Updater(std::string edge_url, std::function<bool()> quiet, UpdaterOptions options)
    : edge_url_(std::move(edge_url)),
      quiet_(std::move(quiet)),
      times_(options.times),
      install_(std::make_shared<const update::InstallKind>(
          options.executable ? update::install_kind_of(*options.executable) : update::detect_install())),
      status_(first_status(*install_)) {}

// The loop starts only once a `shared_ptr` owns the updater. Started from the constructor,
// `weak_from_this` would still be empty and the thread would end without doing anything.
std::shared_ptr<Updater> Updater::create(std::string edge_url, std::function<bool()> quiet,
                                         UpdaterOptions options) {
  auto updater =
      std::shared_ptr<Updater>(new Updater(std::move(edge_url), std::move(quiet), std::move(options)));
  updater->start_loop();
  return updater;
}

// A running loop holds the updater itself, so letting go of every other hold does not lead here;
// the owner has to call `stop` to end the loop.
Updater::~Updater() { stop(); }

// `woken_` stays set until a wakeable wait uses it up, so a wake that arrives while the loop is
// busy makes its next such wait return at once. It cuts the start delay short, but later on it
// doesn't bring the next release check forward.
void Updater::wake() {
  wakes_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

// Does nothing and returns false unless the engine runs as a service. Once set, the flag has the
// loop compare versions at each pass; the wake saves waiting out the current sleep.
bool Updater::restart_when_superseded() {
  if (!update::running_as_installed_service() && !as_service_.load()) return false;
  restart_when_superseded_.store(true, std::memory_order_release);
  wake();
  return true;
}

void Updater::stop() {
  // Raised first: a program the loop waits on is killed at once, and a
  // request ends at its next look, within about a second.
  stop_signal_.raise();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex the wait uses, so the loop can't test the flag, miss the change and then
    // go to sleep.
    stopped_ = true;
    cv_.notify_all();
  }
  // The loop ends after the step it is at; the updater is not stopped
  // before it has. The loop's own thread, dropping the last hold of the
  // updater, cannot wait for itself: its loop has ended already.
  std::lock_guard joining(join_mutex_);
  // A second call, such as the destructor's after an explicit stop, finds the thread already
  // joined and returns.
  if (!loop_.joinable()) return;
  if (loop_.get_id() == std::this_thread::get_id())
    loop_.detach();
  else
    loop_.join();
}

// The thread starts with a weak hold and does nothing if the updater is gone before it gets to
// run.
void Updater::start_loop() {
  std::weak_ptr<Updater> weak = weak_from_this();
  loop_ = std::thread([weak] {
    if (auto self = weak.lock()) self->loop();
  });
}

// A wait that isn't wakeable ignores `woken_` and leaves it set, so the wake still counts for the
// next wakeable one. A stop ends both kinds.
void Updater::wait_for(std::chrono::milliseconds d, bool wakeable) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, d, [&] { return stopped_ || (wakeable && woken_); });
  if (wakeable) woken_ = false;
}

bool Updater::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Updater::loop() {
  // The loop holds the updater while it runs, so it stops at each wait.
  wait_for(times_.start_delay, true);
  // Empty until the first check, which makes the first pass check at once. That check fills it in
  // or the loop ends, so the dereference further down has a value.
  std::optional<std::chrono::steady_clock::time_point> next;
  std::uint64_t failures = 0;
  while (!stopped()) {
    const auto now = std::chrono::steady_clock::now();
    if (!next || now >= *next || *next - now > kClockJump) {
      const bool checked = check_once();
      // The check ran the TLS stack, which nothing else runs for the next hour.
      base::release_code_pages();
      if (stopped()) break;
      if (checked) {
        failures = 0;
        next = std::chrono::steady_clock::now() + times_.interval;
        const auto s = status();
        // Only a headless install that can update itself goes on by itself. `quiet_` must be set
        // because `auto_apply_when_idle` calls it without looking, and a version this device
        // rolled back from isn't tried again in a circle.
        if (s.update_available && auto_update_enabled() && quiet_ &&
            std::holds_alternative<update::InstallKind::Headless>(install_->value) &&
            ability_of(*install_).can_apply_remotely && !went_back_from_latest())
          auto_apply_when_idle();
      } else {
        // Failures in a row wait 1, 5, 15 and then 30 minutes each time; one success starts the
        // row over.
        static constexpr std::chrono::seconds kBackoff[] = {60s, 300s, 900s, 1800s};
        next = std::chrono::steady_clock::now() + kBackoff[std::min<std::uint64_t>(failures, 3)];
        if (failures < UINT64_MAX) ++failures;
      }
    }
    if (stopped()) break;
    if (restart_when_superseded_.load(std::memory_order_acquire)) poll_superseded();
    // Sleeps between 1 and 60 seconds whatever the time left. With an hour to go the loop still
    // wakes each minute, which is what keeps the superseded check and the clock check going; a
    // time already past gives 1 second instead of a negative wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
    wait_for(std::clamp<std::chrono::milliseconds>(left, 1000ms, 60000ms), true);
  }
}

// True means a new status was published. A failure takes the backoff path in `loop`.
bool Updater::check_once() {
  if (auto* app = std::get_if<update::InstallKind::MacApp>(&install_->value))
    update::prune_retired_mac_bundles(app->bundle);
  auto release = update::fetch_latest_from(edge_url_, update::channel::selected(), update::kMetadataDeadline,
                                           &stop_signal_);
  // A check abandoned by stop() tells nobody anything.
  if (stop_signal_.raised()) return false;
  if (!release) {
    TAVIK_LOG_DEBUG(kTarget, "update check failed", {"error", release.error().display()});
    // Only the error changes, so the release found by an earlier check stays visible.
    status_.modify([&](proto::UpdateStatus& s) { s.error = release.error().display(); });
    return false;
  }
  publish(*release);
  return true;
}

// For a Mac app the offer is measured against the version in the bundle on disk, which can differ
// from the running engine's; elsewhere, or if the bundle can't be read, the running version is
// used.
void Updater::publish(const update::LatestRelease& release) {
  std::optional<std::string> engine_version, app_version;
  if (auto* app = std::get_if<update::InstallKind::MacApp>(&install_->value)) {
    engine_version = update::bundle_engine_version(app->bundle);
    app_version = update::bundle_app_version(app->bundle);
  }
  const std::string current = app_version.value_or(std::string(base::kVersion));
  auto offer = update::offer(release, current, engine_version, update::channel::macos_version());
  // Starts from an empty status, so an error or hold reason left by an earlier check disappears
  // after a successful one.
  proto::UpdateStatus s;
  s.checked_at = now_ms();
  s.latest_version = release.manifest.version;
  s.channel = std::string(update::channel::name(release.channel));
  if (auto* held = std::get_if<update::Offer::Held>(&offer.value)) s.held = held->reason;
  s.update_available = offer.offered();
  s.switch_ = std::holds_alternative<update::Offer::Switch>(offer.value);
  fill_local(s, *install_);
  if (s.update_available)
    TAVIK_LOG_INFO(kTarget, "update available", {"current", current}, {"latest", release.manifest.version});
  status_.send(std::move(s));
}

// Disk reads are done before `modify`, which then only assigns. What the last check found about
// releases stays as it was.
void Updater::refresh_update_report() {
  std::optional<proto::UpdateReport> report;
  if (auto dir = update::channel::data_dir())
    if (auto t = tx::read(*dir)) report = report_of(*t);
  auto app = update::installed_app_version(*install_);
  status_.modify([&](proto::UpdateStatus& s) {
    s.update = report;
    s.current_version = std::string(base::kVersion);
    s.app_version = app;
  });
}

// Applies to one version only: after a rollback from 1.4.0 it is true while the latest is 1.4.0,
// and 1.4.1 makes it false. An interrupted trial doesn't count, as it proved nothing against the
// version.
bool Updater::went_back_from_latest() const {
  auto latest = status().latest_version;
  auto dir = update::channel::data_dir();
  if (!latest || !dir) return false;
  auto t = tx::read(*dir);
  return t && t->phase == tx::Phase::RolledBack && !t->interrupted && t->target == *latest;
}

// Restarts the service once for each newer version seen on disk. `superseded_last_` remembers the
// one already acted on, so the loop doesn't ask for the same restart every minute.
void Updater::poll_superseded() {
  auto installed = update::installed_version(*install_);
  {
    std::lock_guard lock(mutex_);
    if (!installed || !update::version_newer(*installed, base::kVersion) || installed == superseded_last_)
      return;
  }
  // Called outside the lock, because these callbacks are outside code. A missing `quiet_` counts
  // as ready, and the managed restart's answer is asked only when things are quiet; no answer
  // leaves that result standing.
  bool ready = !quiet_ || quiet_();
  if (ready) {
    if (auto answer = update::MANAGED_RESTART_READY.call()) ready = *answer;
  }
  {
    std::lock_guard lock(mutex_);
    // `superseded_last_` isn't set on this way out, so the next pass asks again. The log line is
    // written only the first time.
    if (!ready) {
      if (!superseded_deferred_logged_) {
        superseded_deferred_logged_ = true;
        TAVIK_LOG_INFO(kTarget,
                       "newer version installed; restart deferred: sessions or terminals active, or waiting "
                       "for the app");
      }
      return;
    }
    // Noted before the restart is tried, so a failed restart isn't repeated for this version; the
    // warning below asks for a manual one.
    superseded_last_ = installed;
  }
  TAVIK_LOG_INFO(kTarget, "newer version installed; restarting service", {"version", *installed});
  // Off the lock, which stop() takes: a service manager that never answers
  // is killed by the stop.
  auto restarted = update::restart_service(&stop_signal_);
  if (!restarted && !stop_signal_.raised())
    TAVIK_LOG_WARN(kTarget, "service restart failed — restart the engine to finish the update",
                   {"error", restarted.error().display()});
}

// Downloads and unpacks first, while sessions may still be active, and only then waits for quiet,
// so that little is left to do in the quiet moment. It runs on the loop's thread, so no other
// check happens until it returns.
void Updater::auto_apply_when_idle() {
  auto* headless = std::get_if<update::InstallKind::Headless>(&install_->value);
  if (!headless) return;
  auto release = update::fetch_latest_from(edge_url_, update::channel::selected(), update::kMetadataDeadline,
                                           &stop_signal_);
  if (stopped()) return;
  if (!release) {
    TAVIK_LOG_WARN(kTarget, "auto-update staging fetch failed", {"error", release.error().display()});
    return;
  }
  // An offer can also be a switch; only a strictly newer version is installed without the person
  // asking.
  if (!update::version_newer(release->manifest.version, base::kVersion)) return;
  auto staged = update::stage_headless(edge_url_, *release, headless->root, &stop_signal_);
  if (stopped()) return;
  if (!staged) {
    TAVIK_LOG_WARN(kTarget, "auto-update staging failed", {"error", staged.error().display()});
    return;
  }
  // Shared by both deferral messages, so one update logs at most one of them however often it
  // waits.
  bool noted = false;
  for (;;) {
    if (stopped()) return;
    while (!quiet_()) {
      if (!noted) {
        noted = true;
        TAVIK_LOG_INFO(kTarget, "auto-update deferred: sessions or terminals active");
      }
      // Not wakeable, so a pending wake can't turn this into a busy loop of `quiet_` calls.
      wait_for(times_.quiet_wait, false);
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    auto applied = apply_inner(true);
    // After a stop, errors and deferrals are dropped silently, but an update that was already
    // accepted is still logged.
    if (stopped() && !(applied && *applied)) return;
    if (!applied) {
      TAVIK_LOG_WARN(kTarget, "auto-update failed", {"error", applied.error().display()});
      return;
    }
    if (*applied) {
      TAVIK_LOG_INFO(kTarget, "auto-update accepted; service restarting", {"version", (*applied)->version});
      return;
    }
    if (!noted) {
      noted = true;
      TAVIK_LOG_INFO(kTarget, "auto-update deferred: activity began while staging the update");
    }
  }
}

// `apply_inner` leaves the optional empty only for automatic calls, so with false a success has a
// value to dereference.
EngineResult<AppliedUpdate> Updater::apply_update() {
  auto applied = apply_inner(false);
  if (!applied) return std::unexpected(applied.error());
  return std::move(**applied);
}

// Checks, downloads and unpacks before anything is recorded, so a failure up to the request leaves
// no transaction behind. An empty optional means an automatic update found the engine busy again
// and should be retried later.
EngineResult<std::optional<AppliedUpdate>> Updater::apply_inner(bool automatic) {
  auto ability = ability_of(*install_);
  if (!ability.can_apply_remotely) return std::unexpected(failure(ability.cannot_apply_reason.value_or("")));
  auto data_dir = update::channel::data_dir();
  if (!data_dir) return std::unexpected(failure("this engine has no data directory"));
  // A backup without a record is an unfinished restore and blocks a new update just as an open
  // transaction does.
  if (auto t = tx::read(*data_dir); (t && !tx::is_finished(t->phase)) || (!t && tx::surviving_snapshot(*data_dir)))
    return std::unexpected(failure("An update is already in progress on this device."));
  // A stop (the engine ending) abandons any update before it is requested,
  // the person's own too: the engine does not stay on to download or unpack
  // a release, and nothing half-staged is left to use.
  const update::StopSignal* stop = &stop_signal_;
  auto release = update::fetch_latest_from(edge_url_, update::channel::selected(), update::kMetadataDeadline, stop);
  if (!release) return std::unexpected(failure(release.error().display()));
  const std::string& version = release->manifest.version;
  const std::string own(base::kVersion);
  const update::InstallKind& kind = *install_;

  // Still empty at the end if the release is already installed and only the running process is
  // old; then a restart is enough and no transaction is made.
  std::optional<update::Layout> layout;
  std::string from;
  if (auto* headless = std::get_if<update::InstallKind::Headless>(&kind.value)) {
    const fs::path& root = headless->root;
    if (!update::version_newer(version, own)) return std::unexpected(failure("already up to date (" + own + ")"));
    std::error_code ec;
    std::uint64_t extra = 0;
    if (!fs::exists(root / update::managed_dir(version) / "tavik", ec))
      extra = update::remote_size(edge_url_, *release, update::headless_artifact(version), stop)
                  .value_or(update::kUnknownSize);
    if (auto room = tx::ensure_room(*data_dir, root, extra); !room) return std::unexpected(failure(room.error().display()));
    if (auto staged = update::stage_headless(edge_url_, *release, root, stop); !staged)
      return std::unexpected(failure(staged.error().display()));
    from = update::installed_version(kind).value_or(own);
    // Compared with the version installed on disk, not the running one: running 1.0 with 1.1
    // installed and 1.1 released leaves no layout and leads to a plain restart.
    if (from != version) layout = update::Layout{update::Layout::Versioned{root}};
  } else if (auto* app = std::get_if<update::InstallKind::MacApp>(&kind.value)) {
    const fs::path& bundle = app->bundle;
    auto app_version = update::bundle_app_version(bundle);
    if (!app_version) return std::unexpected(failure("reading the installed app's version"));
    auto offer = update::offer(*release, *app_version, update::bundle_engine_version(bundle),
                               update::channel::macos_version());
    if (auto* held = std::get_if<update::Offer::Held>(&offer.value)) return std::unexpected(failure(held->reason));
    if (!offer.offered()) return std::unexpected(failure("already up to date (" + own + ")"));
    if (!bundle.has_parent_path()) return std::unexpected(failure("app bundle has no parent directory"));
    const fs::path parent = bundle.parent_path();
    std::uint64_t size =
        update::remote_size(edge_url_, *release, update::mac_app_artifact(version)).value_or(update::kUnknownSize);
    // The staged app and its copy beside the installed one exist at the same time, so twice the
    // size is asked for: 200 MB needs 400 MB. A size too large to double stays at the maximum
    // instead of wrapping round to a small number.
    const std::uint64_t twice = size > UINT64_MAX / 2 ? UINT64_MAX : size * 2;
    if (auto room = tx::ensure_room(*data_dir, parent, twice); !room) return std::unexpected(failure(room.error().display()));
    auto staged = update::stage_mac_app(edge_url_, *release, *data_dir);
    if (!staged) return std::unexpected(failure(staged.error().display()));
    if (!bundle.has_filename()) return std::unexpected(failure("app bundle has no name"));
    // "X.app" is copied to ".X.app.new-" plus a new id, in the folder of the installed bundle; the
    // id keeps it apart from a leftover of an earlier attempt.
    const fs::path incoming = parent / ("." + bundle.filename().native() + ".new-" + tx::new_id());
    if (auto copied = update::run("cp", {"-a", staged->string(), incoming.string()}, stop); !copied) {
      std::error_code ec;
      // Removes a half-made copy, which no transaction knows about yet.
      fs::remove_all(incoming, ec);
      return std::unexpected(failure("copying the new app into place: " + copied.error().display()));
    }
    // The staged copy has served its purpose, but it stays if some process is running from that
    // folder.
    if (!update::process_runs_from(staged->parent_path())) {
      std::error_code ec;
      fs::remove_all(staged->parent_path(), ec);
    }
    from = *app_version;
    layout = update::Layout{update::Layout::MacBundle{bundle, incoming}};
  } else {
    return std::unexpected(failure("this install doesn't update itself"));
  }
  // Asked after the long download, when a session may have begun. Nothing has been requested yet,
  // so backing out leaves only staged files.
  if (automatic && quiet_ && !quiet_()) return std::optional<AppliedUpdate>{};
  // The last point where a stop abandons the update; past it, the request goes on record.
  if (update::stopped(stop)) return std::unexpected(failure(std::string(update::kStoppedMessage)));

  std::optional<std::string> id;
  if (layout) {
    // A restart through the service manager is answered by the service
    // manager after a failed trial too; the background mode restarts itself
    // and its old version is relaunched directly.
    tx::RestartMode restart{tx::RestartMode::Relaunch{}};
    if (!update::MANAGED_RESTART.is_set()) restart = tx::RestartMode{tx::RestartMode::Service{update::service_unit()}};
    auto request = tx::request_within(*data_dir, *layout, from, version, restart, tx::kTrialAllowance);
    if (!request) return std::unexpected(failure(request.error().display()));
    id = request->id;
    // Lets the status show the new request before the restart begins.
    refresh_update_report();
  }
  spawn_restart(id);
  return std::optional<AppliedUpdate>{AppliedUpdate{version, id}};
}

// Restarts from a separate thread after a short pause, so the caller gets its result back first.
// The captured `self` keeps the updater alive until the thread is done, even if everyone else has
// let go of it.
void Updater::spawn_restart(std::optional<std::string> id) {
  std::thread([self = shared_from_this(), id = std::move(id)] {
    std::this_thread::sleep_for(800ms);
    auto restarted = update::restart_service();
    if (restarted) return;
    TAVIK_LOG_WARN(kTarget, "service restart failed — restart the engine to finish the update",
                   {"error", restarted.error().display()});
    // Without an id there was only a restart and no transaction to fail. With one, the request is
    // marked as failed, and the refresh below brings that into the status.
    if (auto dir = update::channel::data_dir(); id && dir) tx::fail_request(*dir, *id, tx::kRestartFailedReason);
    self->refresh_update_report();
  }).detach();
}

}  // namespace tavik::engine
