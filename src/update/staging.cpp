/*
 * Downloads a release, checks it and gives the result its final name by a rename, for the engine
 * folder in stage_headless and for the application bundle in stage_mac_app. Both hold g_staging
 * throughout and first look for an earlier result whose recorded digest still fits its engine.
 * Otherwise they unpack into a working folder, run the new engine through check_staged_binary,
 * write its digest with record_verified and rename last. The record thus travels with the folder,
 * and version_folder_verified can compare it with the engine on a later run.
 */
#include "update/staging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "update/apply.hpp"
#include "update/archive.hpp"
#include "update/install.hpp"
#include "update/tied_child.hpp"
#include "update/version.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tavik_update";

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Reads in pieces of 1 MiB, so the size of the file does not matter for memory. A link as the last
// part of the path is refused by O_NOFOLLOW.
UpdateResult<std::string> hash_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(UpdateError{"reading " + path.string(), base::io_error_from_errno("open", path, errno)});
  Sha256Stream digest;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(UpdateError{"reading " + path.string(), base::io_error_from_errno("read", path, errno)});
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

// Escapes quotes and backslashes alone, so a"b becomes "a\"b"; line breaks and other control
// characters pass through unchanged.
std::string quote_escaped(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Records whatever engine lies in the folder now, without judging it. Call it only after the
// engine has passed its checks, since later runs rely on this digest.
UpdateResult<void> record_verified(const fs::path& folder) {
  auto digest = hash_file(folder / "tavik");
  if (!digest) return std::unexpected(digest.error());
  if (auto w = base::write_file_atomic(folder / kVerifiedFile, *digest + "\n", 0644); !w)
    return std::unexpected(UpdateError{"recording the staged engine's digest", w.error()});
  return {};
}

// A file the metadata does not list and one listed without a checksum both fail, which ends
// stage_headless before anything is unpacked.
UpdateResult<std::string> expected_digest(const LatestRelease& release, const std::string& artefact) {
  auto meta = release.manifest.files.find(artefact);
  if (meta == release.manifest.files.end() || !meta->second.sha256)
    return std::unexpected(UpdateError{"the release metadata gives no checksum for " + artefact, {}});
  return *meta->second.sha256;
}

// Stagings in this process one at a time: two of one version would share
// a scratch folder and a download.
std::mutex g_staging;

// The pid a scratch folder ".stage-V-PID" (or its ".unverified" set-aside)
// was made by.
std::optional<pid_t> stager_of(std::string_view name) {
  if (!name.starts_with(".stage-")) return std::nullopt;
  return leftover_maker(name);
}

// Scratch folders whose staging was cut short: this process's own (no
// other staging of it runs now) and those of processes that are gone.
void sweep_stale_stagings(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    auto pid = stager_of(entry.path().filename().native());
    if (!pid) continue;
    // This process's own folders count as leftovers only because the caller holds g_staging.
    // Signal 0 is not delivered, it just tests the pid: ESRCH means no such process, while a
    // refusal for lack of permission means that one exists, so its folder stays.
    const bool gone = *pid == ::getpid() || (::kill(*pid, 0) != 0 && errno == ESRCH);
    // A program may still be running from a folder whose maker is gone; such a folder waits for a
    // later sweep.
    if (gone && !process_runs_from(entry.path())) remove_quietly(entry.path());
  }
}

}  // namespace

// Each failure, be it a missing record, an engine that is a link or one that cannot be read, gives
// false, which makes the callers stage again instead of reporting an error.
bool version_folder_verified(const fs::path& folder) {
  auto recorded = base::read_file(folder / kVerifiedFile);
  if (!recorded) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(folder / "tavik", ec))) return false;
  auto actual = hash_file(folder / "tavik");
  return actual && digest_matches(*recorded, *actual);
}

// Works in two phases under one deadline: read the output until it ends, then wait for the exit.
// Closed output is not enough, since the exit status counts too.
UpdateResult<void> check_staged_binary(const fs::path& binary, std::string_view version,
                                       std::chrono::milliseconds limit, const StopSignal* stop) {
  const std::string path = binary.string();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected(UpdateError{"running " + path + " --version", base::io_error_from_errno("pipe", binary, errno)});
  base::UniqueFd reading(out[0]), writing(out[1]);
  // The limit holds for the whole run: a program that answers and then
  // keeps running is killed at it too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto child = TiedChild::start(path, {"--version"}, {-1, writing.get(), -1});
  if (!child) return std::unexpected(UpdateError{"running " + path + " --version", child.error().cause});
  // As long as this process holds a writing end, the read below would never see the end of the
  // output.
  writing.reset();
  // The time to the next look: at most 50 ms while a stop may come.
  const auto step = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 12 s left this gives 50 ms if a stop can come and 1000 ms if not; with 20 ms left it
    // gives 20, and past the deadline 0, which ends the reading loop.
    return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(stop ? 50 : 1000));
  };
  const auto stopped_now = [&]() -> UpdateResult<void> {
    child->kill();
    return std::unexpected(UpdateError{std::string(kStoppedMessage), {}});
  };
  std::string got;
  for (;;) {
    if (stopped(stop)) return stopped_now();
    const auto wait = step();
    if (wait.count() <= 0) break;
    pollfd p{reading.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    char buf[4096];
    ssize_t n = ::read(reading.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past 64 KiB is still read but dropped, so a talkative program does not block on a
    // full pipe and memory stays bounded.
    if (got.size() < 65536) got.append(buf, static_cast<std::size_t>(n));
  }
  reading.reset();
  std::optional<int> status;
  // Waits in short steps so that a stop is noticed between them. Even with the time used up,
  // ended_within looks once, so a program that has just finished still counts.
  while (!(status = child->ended_within(step()))) {
    if (stopped(stop)) return stopped_now();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!status) {
    child->kill();
    return std::unexpected(UpdateError{"staged binary version check timed out", {}});
  }
  const std::string reply(base::trim_white_space(base::decode_utf8_lossy(got)));
  const std::string v(version);
  // The whole reply must match once the white space around it is trimmed: for version 1.2.3,
  // "tavik 1.2.3" passes and "tavik 1.2.3-beta" does not.
  const bool ok = WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                  (reply == "vessik " + v || reply == "tavik " + v || reply == "tavik-engine " + v);
  if (ok) return {};
  return std::unexpected(UpdateError{fmt::format("staged binary reported {} ({}), expected {}", quote_escaped(reply),
                                                 wait_status_text(*status), quote_escaped("vessik " + v)),
                                     {}});
}

UpdateResult<fs::path> stage_headless(std::string_view edge, const LatestRelease& release, const fs::path& root,
                                      const StopSignal* stop) {
  const std::string& version = release.manifest.version;
  // The version becomes part of folder and file names below, so it has to parse before any path is
  // built from it.
  if (!parse_version(version)) return std::unexpected(UpdateError{"invalid release version " + version, {}});
  std::lock_guard staging(g_staging);
  // Looked at once the lock is held, because another staging may have kept this call waiting for a
  // long time.
  if (stopped(stop)) return std::unexpected(UpdateError{std::string(kStoppedMessage), {}});
  sweep_stale_stagings(root);
  const fs::path folder = root / managed_dir(version);
  const std::string pid = std::to_string(::getpid());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / "tavik", ec))) {
    if (version_folder_verified(folder)) return folder;
    // What the installer placed and `current` names is the install itself.
    if (installed_version(InstallKind{InstallKind::Headless{root}}) == std::optional<std::string>(version)) return folder;
    // Not the engine that was verified: set aside and staged again.
    TAVIK_LOG_WARN(kTarget, "a staged version no longer matches what was verified; staging it again",
                   {"folder", folder});
    // For version 1.2.3 and pid 4711 this is ".stage-1.2.3-4711.unverified". The prefix is the one
    // stager_of looks for, so a later sweep can find the folder if it has to stay now.
    const fs::path aside = root / (".stage-" + version + "-" + pid + ".unverified");
    remove_quietly(aside);
    if (::rename(folder.c_str(), aside.c_str()) != 0)
      return std::unexpected(UpdateError{"setting aside " + folder.string(), base::io_error_from_errno("rename", folder, errno)});
    // Renaming does not disturb a program running from the folder, but deleting would take its
    // files away, so in that case the folder stays.
    if (!process_runs_from(aside)) remove_quietly(aside);
  }
  // Lies in `root` beside the version folder, so that the last step can be a plain rename.
  const fs::path scratch = root / (".stage-" + version + "-" + pid);
  remove_quietly(scratch);
  fs::create_directories(scratch, ec);
  if (ec) return std::unexpected(UpdateError{"creating " + scratch.string(), base::io_error_from_errno("mkdir", scratch, ec.value())});
  // Every way out of this lambda leads to the removal of the scratch folder below, after success
  // too, when the archive is still in it.
  auto staged = [&]() -> UpdateResult<void> {
    auto go_on = [&]() -> UpdateResult<void> {
      if (stopped(stop)) return std::unexpected(UpdateError{std::string(kStoppedMessage), {}});
      return {};
    };
    const std::string artefact = headless_artifact(version);
    const fs::path archive = scratch / artefact;
    if (auto d = download_release_file_from(edge, release, artefact, archive, kDownloadDeadline, stop); !d) return d;
    if (auto g = go_on(); !g) return g;
    auto expected = expected_digest(release, artefact);
    if (!expected) return std::unexpected(expected.error());
    // The archive is read once, and hashed as it is unpacked: what is
    // unpacked is exactly what was hashed, whatever happens to the file
    // meanwhile. Nothing unpacked is run or moved into place before the
    // digest has matched.
    base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
      return std::unexpected(UpdateError{"reading " + archive.string(), base::io_error_from_errno("open", archive, errno)});
    const fs::path unpacked = scratch / "unpacked";
    Sha256Stream read;
    if (auto x = extract_archive(fd.get(), unpacked, 1, {}, stop, &read); !x) return x;
    if (!digest_matches(*expected, read.finish_hex()))
      return std::unexpected(UpdateError{"checksum mismatch for " + artefact + " after its download", {}});
    if (auto g = go_on(); !g) return g;
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(unpacked / "tavik", sec)))
      return std::unexpected(UpdateError{fmt::format("tarball {} did not contain a tavik binary", artefact), {}});
    if (auto c = check_staged_binary(unpacked / "tavik", version, kVersionCheckLimit, stop); !c) return c;
    // Written before the rename, so the version folder never appears without its record.
    if (auto r = record_verified(unpacked); !r) return r;
    if (auto g = go_on(); !g) return g;
    if (::rename(unpacked.c_str(), folder.c_str()) != 0) {
      // Saved at once, since the check on the next line makes system calls that can change errno.
      // The rename fails if a filled folder already has the name, for instance when another
      // process staged the same version first; if that one verifies, it is as good as ours.
      int code = errno;
      if (!version_folder_verified(folder))
        return std::unexpected(UpdateError{"moving " + folder.string() + " into place",
                                           base::io_error_from_errno("rename", folder, code)});
    }
    return {};
  }();
  remove_quietly(scratch);
  if (!staged) return std::unexpected(staged.error());
  return folder;
}

UpdateResult<fs::path> stage_mac_app(std::string_view edge, const LatestRelease& release, const fs::path& data_dir) {
  const std::string& version = release.manifest.version;
  if (!parse_version(version)) return std::unexpected(UpdateError{"invalid release version " + version, {}});
  std::lock_guard staging(g_staging);
  const fs::path updates = data_dir / "updates";
  const fs::path folder = updates / version;
  const fs::path app = folder / "Vessik.app";
  const fs::path engine = app / "Contents" / "MacOS" / "tavik";
  std::error_code ec;
  // An app staged earlier is reused only if its engine fits the recorded digest and also still
  // runs and reports this version.
  if (fs::exists(engine, ec) && version_folder_verified(engine.parent_path()) && check_staged_binary(engine, version))
    return app;
  prune_stale_stages(updates, version);
  // Whatever is left under this version, a half-finished attempt or an app that failed the test
  // above, is cleared before starting afresh.
  remove_quietly(folder);
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(UpdateError{"creating " + folder.string(), base::io_error_from_errno("mkdir", folder, ec.value())});
  const std::string artefact = mac_app_artifact(version);
  const fs::path archive = folder / artefact;
  if (auto d = download_release_file_from(edge, release, artefact, archive); !d) return std::unexpected(d.error());
  // Unpacked below the version folder and not under the app's own name, so "Vessik.app" appears
  // there only after the checks below.
  const fs::path unpack = folder / ".unpack";
  auto x = extract_archive(archive, unpack, 0);
  ::unlink(archive.c_str());
  // Looked at after the archive is deleted, so the download goes whether unpacking worked or not.
  if (!x) return std::unexpected(x.error());
  const fs::path candidate = unpack / "Vessik.app";
  if (!fs::is_regular_file(fs::symlink_status(candidate / "Contents" / "MacOS" / "tavik", ec))) {
    remove_quietly(folder);
    return std::unexpected(UpdateError{fmt::format("app tarball {} did not contain Vessik.app", artefact), {}});
  }
  if (auto c = check_staged_binary(candidate / "Contents" / "MacOS" / "tavik", version); !c) {
    remove_quietly(folder);
    return std::unexpected(c.error());
  }
  // The record lies beside the engine in Contents/MacOS, the folder the test at the top hands to
  // version_folder_verified.
  if (auto r = record_verified(candidate / "Contents" / "MacOS"); !r) return std::unexpected(r.error());
  if (::rename(candidate.c_str(), app.c_str()) != 0)
    return std::unexpected(UpdateError{"moving " + app.string() + " into place", base::io_error_from_errno("rename", app, errno)});
  remove_quietly(unpack);
  return app;
}

}  // namespace tavik::update
