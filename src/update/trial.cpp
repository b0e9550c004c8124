#include "update/trial.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "update/apply.hpp"
#include "update/snapshot.hpp"
#include "update/version.hpp"

namespace tavik::update::transaction {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tavik_update::transaction";
constexpr std::uint64_t kMargin = 268'435'456;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::string_view kInterruptedReason =
    "Vessik was stopped while it was trying the new version (the machine went to sleep, or the service restarted).";
constexpr std::string_view kStoppedReason = "The new version stopped before it was ready.";

std::mutex g_trial_mutex;  // guards g_trial
std::optional<TrialRegistration> g_trial;
std::atomic<bool> g_trial_stopping{false};
// Orders a stop against the commit: a stop noted first keeps the trial from
// being committed, and one that comes during the commit waits for it and
// then finds no trial left to note.
std::mutex g_settle_mutex;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

std::optional<std::uint64_t> free_space(const fs::path& path, int& error) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

fs::path install_location(const Layout& layout) {
  if (auto* b = std::get_if<Layout::MacBundle>(&layout.value))
    return b->bundle.has_parent_path() ? b->bundle.parent_path() : b->bundle;
  if (auto* v = std::get_if<Layout::Versioned>(&layout.value)) return v->app_root;
  return std::get<Layout::WindowsFolder>(layout.value).directory;
}

std::int64_t trial_start(const Transaction& tx) { return tx.trial_started_at.value_or(tx.requested_at); }

}  // namespace

UpdateResult<void> check_room(std::uint64_t free, std::uint64_t needed) {
  if (free >= needed) return {};
  return std::unexpected(UpdateError{
      fmt::format("There isn't enough disk space to update safely: {:.1f} GB needed, {:.1f} GB free. Free up some "
                  "space and try again. Vessik is still running.",
                  static_cast<double>(needed) / kGiB, static_cast<double>(free) / kGiB),
      {}});
}

UpdateResult<void> ensure_room(const fs::path& data_dir, const fs::path& install_dir, std::uint64_t extra) {
  const std::uint64_t s = snapshot_bytes(data_dir);
  const std::uint64_t need = saturating_add(saturating_add(s, s / 20), kMargin);
  auto cannot_check = [](int code) {
    return UpdateError{fmt::format("Vessik couldn't check the free disk space ({}), so it didn't update.",
                                   std::error_code(code, std::generic_category()).message()),
                       {}};
  };
  int error = 0;
  auto free = free_space(data_dir, error);
  if (!free) return std::unexpected(cannot_check(error));
  if (auto ok = check_room(*free, need); !ok) return ok;
  struct stat a {}, b {};
  const bool shared = ::stat(data_dir.c_str(), &a) != 0 || ::stat(install_dir.c_str(), &b) != 0 || a.st_dev == b.st_dev;
  const std::uint64_t need2 = saturating_add(saturating_mul(4, extra), shared ? need : kMargin);
  auto free2 = free_space(install_dir, error);
  if (!free2) return std::unexpected(cannot_check(error));
  return check_room(*free2, need2);
}

std::uint64_t trial_deadline_secs(std::uint64_t snapshot, std::chrono::seconds allowance) {
  if (const char* env = std::getenv("TAVIK_UPDATE_TRIAL_SECS"); env && base::is_valid_utf8(env))
    if (auto v = parse_decimal_u64(env)) return *v;
  const std::uint64_t gib = std::min<std::uint64_t>(snapshot, (1ull << 62) - 1) / kGiB;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(allowance.count()) + 60 * gib, 3600);
}

UpdateResult<Transaction> request_within(const fs::path& data_dir, const Layout& layout, std::string_view from,
                                         std::string_view target, RestartMode restart, std::chrono::seconds allowance) {
  auto open = read(data_dir);
  // A backup without a readable record is a restore still to finish.
  if ((open && !is_finished(open->phase)) || (!open && surviving_snapshot(data_dir)))
    return std::unexpected(UpdateError{"An update is already in progress on this device.", {}});
  if (auto room = ensure_room(data_dir, install_location(layout), 0); !room) return std::unexpected(room.error());
  Transaction tx;
  tx.id = new_id();
  tx.from = std::string(from);
  tx.target = std::string(target);
  tx.layout = layout;
  tx.phase = Phase::Requested;
  tx.restart = std::move(restart);
  tx.requested_at = now_millis();
  tx.deadline_secs = trial_deadline_secs(snapshot_bytes(data_dir), allowance);
  if (auto w = write(data_dir, tx); !w) return std::unexpected(w.error());
  return tx;
}

void register_trial(TrialRegistration trial) {
  std::lock_guard lock(g_trial_mutex);
  g_trial = std::move(trial);
  g_trial_stopping.store(false, std::memory_order_release);
}

std::optional<TrialRegistration> current_trial() {
  std::lock_guard lock(g_trial_mutex);
  return g_trial;
}

bool in_trial() {
  std::lock_guard lock(g_trial_mutex);
  return g_trial.has_value();
}

void note_trial_failure(const fs::path& data_dir, std::string_view text) {
  (void)write_durably(data_dir / kTrialNoteFile, text);
}

void note_trial_panicked(std::string_view message) {
  auto trial = current_trial();
  if (!trial) return;
  std::string_view trimmed = base::trim_white_space(message);
  std::string kept;
  for (std::size_t count = 0; !trimmed.empty() && count < 300; ++count) {
    std::string_view before = trimmed;
    if (!base::decode_utf8(trimmed)) break;
    kept.append(before.substr(0, before.size() - trimmed.size()));
  }
  note_trial_failure(trial->data_dir, "The new version crashed while starting (" + kept + ").");
}

void note_trial_interrupted() {
  std::lock_guard settling(g_settle_mutex);
  auto trial = current_trial();
  if (!trial) return;
  g_trial_stopping.store(true, std::memory_order_release);
  note_trial_failure(trial->data_dir, "interrupted:");
}

bool trial_stopping() { return g_trial_stopping.load(std::memory_order_acquire); }

std::chrono::seconds trial_settle_time() {
  if (const char* env = std::getenv("TAVIK_UPDATE_SETTLE_SECS"); env && base::is_valid_utf8(env))
    if (auto v = parse_decimal_u64(env)) return std::chrono::seconds(std::min<std::uint64_t>(*v, 86'400));
  return std::chrono::seconds(5);
}

bool stopped_within(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!trial_stopping()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return true;
}

bool still_being_tried(const Transaction& tx) {
  if (tx.phase != Phase::Trial || !tx.trial_pid) return false;
  const auto pid = *tx.trial_pid;
  if (pid == static_cast<std::uint32_t>(::getpid())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  if (process_is_zombie(static_cast<int>(pid))) return false;
  if (tx.trial_pid_start && process_start_time(static_cast<int>(pid)) != *tx.trial_pid_start) {
    TAVIK_LOG_WARN(kTarget, "the trial's process is gone; its number now names another", {"pid", pid});
    return false;
  }
  const std::int64_t elapsed = std::max<std::int64_t>(0, now_millis() - trial_start(tx)) / 1000;
  return tx.deadline_secs > static_cast<std::uint64_t>(elapsed);
}

std::uint8_t step_for_exe(const fs::path& data_dir, const fs::path& exe) {
  auto tx = read(data_dir);
  if (!tx) return 255;
  auto pair = tx->layout.whoami_at(exe, *tx);
  if (!pair) return 255;
  return static_cast<std::uint8_t>(step_for(*tx, *pair));
}

UpdateResult<void> settle_committed(const fs::path& data_dir, std::string_view id) {
  auto tx = read(data_dir);
  if (!tx || tx->id != id || is_finished(tx->phase)) return {};
  auto finished = finish(data_dir, std::move(*tx), Phase::Updated, std::nullopt);
  if (!finished) return std::unexpected(finished.error());
  discard_snapshots(data_dir);
  discard_kept_aside(data_dir, finished->kept_aside);
  finished->layout.tidy(std::nullopt);
  return {};
}

UpdateResult<void> commit_trial() {
  std::lock_guard settling(g_settle_mutex);
  auto trial = current_trial();
  if (!trial || trial_stopping()) return {};
  if (auto* v = std::get_if<Layout::Versioned>(&trial->layout.value)) {
    if (auto applied = apply_headless(v->app_root, trial->version); !applied) return applied;
    if (auto synced = sync_dir(v->app_root); !synced)
      return std::unexpected(UpdateError{"saving the new version as current: " + synced.error().display(), {}});
  } else if (auto* b = std::get_if<Layout::MacBundle>(&trial->layout.value)) {
    if (auto swapped = swap_in_bundle(b->incoming, b->bundle); !swapped) return swapped;
  } else {
    return std::unexpected(UpdateError{"not supported on this platform", {}});
  }
  if (auto settled = settle_committed(trial->data_dir, trial->id); !settled) return settled;
  std::lock_guard lock(g_trial_mutex);
  g_trial.reset();
  return {};
}

void tidy_latest(const fs::path& data_dir) {
  auto tx = read(data_dir);
  if (!tx || !is_finished(tx->phase)) return;
  const bool drop = (tx->phase == Phase::RolledBack || tx->phase == Phase::Failed) && !tx->interrupted;
  tx->layout.tidy(drop ? std::optional<std::string>(tx->target) : std::nullopt);
}

UpdateResult<void> roll_back(const fs::path& data_dir, Transaction tx) {
  std::string note;
  if (auto text = base::read_file(data_dir / kTrialNoteFile)) note = *text;
  const bool noted = !base::trim_white_space(note).empty();
  if (noted && note.starts_with("interrupted:")) tx.interrupted = true;
  std::string reason;
  if (tx.interrupted)
    reason = std::string(kInterruptedReason);
  else if (noted)
    reason = note;
  else if (tx.reason)
    reason = *tx.reason;
  else
    reason = std::string(kStoppedReason);
  TAVIK_LOG_WARN(kTarget, "update failed; going back", {"id", tx.id}, {"why", reason});
  if (!has_snapshot(data_dir, tx.id)) {
    TAVIK_LOG_ERROR(kTarget, "the update's backup is gone; carrying on with the data as it is");
  } else {
    tx.phase = Phase::Restoring;
    tx.reason = reason;
    if (auto w = write(data_dir, tx); !w) return w;
    auto kept = restore_snapshot(data_dir, tx.id);
    if (!kept) return std::unexpected(UpdateError{"restoring the databases: " + kept.error().display(), {}});
    std::error_code ec;
    if (fs::exists(data_dir / *kept, ec)) tx.kept_aside = *kept;
  }
  const std::string message =
      tx.interrupted ? fmt::format("{} It's on {} for now and will try {} again.", reason, tx.from, tx.target)
                     : fmt::format("{} Vessik went back to {} instead of {}.", reason, tx.from, tx.target);
  auto finished = finish(data_dir, std::move(tx), Phase::RolledBack, message);
  if (!finished) return std::unexpected(finished.error());
  discard_snapshots(data_dir);
  discard_kept_aside(data_dir, finished->kept_aside);
  finished->layout.tidy(finished->interrupted ? std::nullopt : std::optional<std::string>(finished->target));
  return {};
}

}  // namespace tavik::update::transaction
