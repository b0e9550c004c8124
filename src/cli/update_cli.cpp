/*
 * Finds the newest release for the selected channel, decides whether this copy can take it, and
 * installs it along one of three paths. A Mac app bundle is downloaded into the data directory and
 * then swapped. A headless install with a running service is staged here, requested as a
 * transaction and finished by the restarted service, while this process polls for the verdict.
 * Without a service the command switches the install itself. Errors from the update layer become a
 * `Failure` carrying their text and end the run at the step that failed.
 */
#include "cli/update_cli.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/version.hpp"
#include "platform/paths.hpp"
#include "platform/subprocess.hpp"
#include "update/apply.hpp"
#include "update/channel.hpp"
#include "update/install.hpp"
#include "update/offer.hpp"
#include "update/release.hpp"
#include "update/staging.hpp"
#include "update/trial.hpp"
#include "update/version.hpp"
#include "update/watchdog.hpp"

namespace tavik::cli::update_cli {
namespace {

namespace fs = std::filesystem;
namespace tx = update::transaction;
using namespace std::chrono_literals;

constexpr std::string_view kDownloadPage = "https://vessik.dev/download";
// Added to the transaction's own deadline, so this process keeps waiting after the transaction
// should have settled and can report its verdict.
constexpr auto kWaitBeyondDeadline = 120s;
constexpr auto kLookInterval = 500ms;

Failure failed(std::string message) { return Failure{std::move(message), {}}; }
Failure failed(const update::UpdateError& e) { return Failure{e.display(), {}}; }

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Flushed at once, so a progress line shows before the slow step it announces even when stdout
  // is a pipe.
  std::fflush(stdout);
}

// Case B: the running service installs the release under the update
// transaction after its restart; this waits for the outcome.
CliResult<void> through_service(std::string_view edge, const update::LatestRelease& release, const fs::path& data_dir,
                                const fs::path& root, std::string_view current) {
  const std::string& version = release.manifest.version;
  say(fmt::format("downloading {}…\n", update::headless_artifact(version)));
  std::error_code ec;
  // Stays 0 when this version's binary is already in its managed directory, since nothing large is
  // left to download. If the remote size can't be learned, `kUnknownSize` goes to the room check
  // instead.
  std::uint64_t extra = 0;
  if (!fs::exists(root / update::managed_dir(version) / "tavik", ec))
    extra = update::remote_size(edge, release, update::headless_artifact(version)).value_or(update::kUnknownSize);
  // Checked before staging, so a full disk ends the update before the download starts.
  if (auto room = tx::ensure_room(data_dir, root, extra); !room) return std::unexpected(failed(room.error()));
  if (auto staged = update::stage_headless(edge, release, root); !staged) return std::unexpected(failed(staged.error()));
  // The version installed under `root` can differ from the one this process was built as; the
  // latter is only the fallback.
  const std::string from =
      update::installed_version(update::InstallKind{update::InstallKind::Headless{root}}).value_or(std::string(current));
  // Written once the release is staged and before the restart, because the restarted service is
  // what acts on it.
  auto request = tx::request_within(data_dir, update::Layout{update::Layout::Versioned{root}}, from, version,
                                    tx::RestartMode{tx::RestartMode::Service{update::service_unit()}},
                                    tx::kTrialAllowance);
  if (!request) return std::unexpected(failed(request.error()));
  if (auto restarted = update::restart_service(); !restarted) {
    // Without a restart nobody would carry the request out, so it is closed as failed under its
    // own id.
    tx::fail_request(data_dir, request->id, tx::kRestartFailedReason);
    return std::unexpected(failed("couldn't restart the engine service: " + restarted.error().display()));
  }
  say(fmt::format("engine service restarting; waiting for {} to prove it's ready…\n", version));
  // A deadline of 480 s gives a limit of 600 s, which the timeout message reports as 10 min; the
  // division drops any part of a minute.
  const auto limit = std::chrono::seconds(request->deadline_secs) + kWaitBeyondDeadline;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(failed(fmt::format("the update hasn't finished after {} min. Check `vessik daemon status`.",
                                                limit.count() / 60)));
    // A failed read or a transaction with another id is no verdict on this request: the loop just
    // looks again.
    if (auto t = tx::read(data_dir); t && t->id == request->id) {
      auto report = t->report();
      if (report.state == tx::UpdateState::Updated) {
        say(fmt::format("updated to {}.\n", t->target));
        return {};
      }
      // Every state but `Updated` and `InProgress` ends the wait as a failure; a missing reason
      // adds nothing to the message.
      if (report.state != tx::UpdateState::InProgress)
        return std::unexpected(failed("the update didn't go through. " + report.reason.value_or("")));
    }
    std::this_thread::sleep_for(kLookInterval);
  }
}

// Case C: no service runs; the command switches the install itself.
CliResult<void> by_hand(std::string_view edge, const update::LatestRelease& release, const fs::path& root) {
  const std::string& version = release.manifest.version;
  say(fmt::format("downloading {}…\n", update::headless_artifact(version)));
  // Staging comes first, so a failed download returns before the install is switched.
  if (auto staged = update::stage_headless(edge, release, root); !staged) return std::unexpected(failed(staged.error()));
  if (auto applied = update::apply_headless(root, version); !applied) return std::unexpected(failed(applied.error()));
  say(fmt::format("\ninstalled {} (current → {})\n", (root / update::managed_dir(version)).string(), version));
  // The new version is already in place here, so a failed restart is only noted and the command
  // still succeeds.
  if (auto restarted = update::restart_service(); restarted)
    say("engine service restarted.\n");
  else
    say(fmt::format("note: service restart failed ({}) — restart the engine manually to finish.\n",
                    restarted.error().display()));
  return {};
}

}  // namespace

CliResult<void> run_update(const std::string& edge_url, bool check) {
  auto data_dir = platform::paths::data_dir();
  if (!data_dir) return std::unexpected(failed(data_dir.error().display()));
  // `selected()` takes no path, so the channel code must be given the data directory before it is
  // asked.
  update::channel::set_data_dir(*data_dir);
  auto release = update::fetch_latest_from(edge_url, update::channel::selected());
  if (!release) return std::unexpected(failed(release.error()));
  const std::string current(base::kVersion);
  const std::string& version = release->manifest.version;
  const auto& kind = update::detect_install();
  // Filled in only for a Mac app, whose bundle has an engine version of its own to weigh in the
  // offer.
  std::optional<std::string> bundle_engine;
  if (auto* app = std::get_if<update::InstallKind::MacApp>(&kind.value))
    bundle_engine = update::bundle_engine_version(app->bundle);
  auto offer = update::offer(*release, current, bundle_engine, update::channel::macos_version());
  // A held release counts as success, with `check` as well: the reason is printed and nothing is
  // installed.
  if (auto* held = std::get_if<update::Offer::Held>(&offer.value)) {
    say(fmt::format("vessik {}: {} isn't installable here. {}\n", current, version, held->reason));
    return {};
  }
  if (!offer.offered()) {
    say(fmt::format("vessik {} is up to date (latest: {}).\n", current, version));
    return {};
  }
  say(fmt::format("vessik {} → {} available\n", current, version));
  // Ends the process here, so a script can tell a newer release from the up-to-date and held cases
  // by status. Destructors of this function's locals don't run.
  if (check) std::exit(1);
  // Comes after the `check` exit, so a blocked install can still be asked whether something newer
  // exists.
  if (auto blocker = update::desktop_update_blocker(kind)) return std::unexpected(failed(blocker->display()));
  if (auto* app = std::get_if<update::InstallKind::MacApp>(&kind.value)) {
    say(fmt::format("downloading {}…\n", update::mac_app_artifact(version)));
    auto staged = update::stage_mac_app(edge_url, *release, *data_dir);
    if (!staged) return std::unexpected(failed(staged.error()));
    if (auto applied = update::apply_mac_app(*staged, app->bundle); !applied) return std::unexpected(failed(applied.error()));
    say(fmt::format("updated {} — relaunch Vessik to finish.\n", app->bundle.string()));
    return {};
  }
  if (auto* headless = std::get_if<update::InstallKind::Headless>(&kind.value)) {
    if (service_running()) return through_service(edge_url, *release, *data_dir, headless->root, current);
    return by_hand(edge_url, *release, headless->root);
  }
  return std::unexpected(failed(fmt::format(
      "this binary is not update-managed (source build or hand-copied).\nDownload the new version from {}, or rebuild "
      "from source.",
      kDownloadPage)));
}

CliResult<void> run_watchdog() {
  if (auto watched = tx::run_watchdog(); !watched) return std::unexpected(failed(watched.error()));
  return {};
}

bool service_running() {
  const std::string unit = update::service_unit();
  auto command = update::systemctl_query(unit);
  // The first element is the program and the rest its leading arguments, so the query must not be
  // empty. For example, {systemctl, --user} becomes `systemctl --user is-active --quiet <unit>`.
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.insert(args.end(), {"is-active", "--quiet", unit});
  auto out = platform::run_program(command.front(), args);
  // `is-active` exits with 0 only for an active unit. A program that couldn't be run counts as no
  // service, which sends the update down the by-hand path.
  return out && out->status.success();
}

void note_trial_panicked(std::string_view panic_text) { tx::note_trial_panicked(panic_text); }

}  // namespace tavik::cli::update_cli
