#pragma once
// Which version an agent executable is, asked by running it with "--version"
// at most once per installed file, and the path helpers the harness shares.
//
//   if (auto v = executable::binary_version(path); v && *v >= executable::SemVer{0, 146, 0}) ...
//
// `binary_version` blocks (a probe may take up to about 5 s): tasks on the
// asynchronous runtime call it from the blocking pool.
#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::harness::executable {

// A Semantic Versioning 2.0.0 version. Ordered by precedence: build metadata
// takes no part in it, so versions that differ only there are equivalent
// (<=> gives equivalent) though not equal (== compares every field).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Strict: three numeric parts without leading zeros, then an optional
  // "-" pre-release and "+" build metadata, all of the standard's grammar.
  static std::optional<SemVer> parse(std::string_view text);
  // 1.2.3, 1.2.3-beta.1, 1.2.3+build.5
  std::string text() const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// The version in what an executable printed: the first white-space separated
// word that, without its surrounding parentheses and commas and then its
// leading "v"s, reads as a version ("codex-cli 0.146.0" gives 0.146.0).
std::optional<SemVer> version_in_text(std::string_view text);

// One run of the executable with the single argument "--version", stopped
// after 5 s. `failed` when it did not run to completion (not started, wait
// failure, timed out, output not collected in time).
struct ProbeOutcome {
  std::optional<SemVer> version;
  bool failed = false;
};
ProbeOutcome probe_version(const std::filesystem::path& executable);

// The identity of one installed file: replacing or rebuilding it (new time or
// size) gives a new key. Paths compare component by component.
struct VersionKey {
  std::filesystem::path path;
  std::optional<std::timespec> modified;
  std::uint64_t length = 0;

  // From the file's metadata (links followed); absent when it cannot be read.
  static std::optional<VersionKey> of(const std::filesystem::path& path);
  friend bool operator==(const VersionKey& a, const VersionKey& b);
};

// The cached outcome of one probe.
struct VersionEntry {
  std::set<std::string> names;  // the path texts callers asked under
  std::optional<SemVer> version;
  std::optional<std::chrono::steady_clock::time_point> expires;  // none: lasts while the file is unchanged
};

// Probe outcomes per installed file. One per process (`process()`); tests
// make their own with a clock of their choosing.
class VersionCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Prober = std::function<ProbeOutcome(const std::filesystem::path&)>;

  explicit VersionCache(Clock now = &std::chrono::steady_clock::now, Prober probe = &probe_version);
  static VersionCache& process();

  // The version of the executable at `path`, from the cache or a probe. For
  // one key at most one probe runs; other callers wait for its answer.
  std::optional<SemVer> version(const std::filesystem::path& path);

  // The entry stored for the file at `path` now, whether fresh or not.
  std::optional<VersionEntry> entry(const std::filesystem::path& path) const;
  // How many entries the cache holds whose path equals `path`.
  std::size_t entries_for(const std::filesystem::path& path) const;

 private:
  struct Slot {
    VersionKey key;
    VersionEntry entry;
  };
  struct Probe {
    VersionKey key;
    std::shared_ptr<std::mutex> lock;
  };
  std::optional<std::optional<SemVer>> lookup_locked(const VersionKey& key, const std::string& asking);

  Clock now_;
  Prober probe_;
  mutable std::mutex mutex_;  // guards entries_ and probes_; never held while waiting for a probe lock
  std::vector<Slot> entries_;
  std::vector<Probe> probes_;
};

// `VersionCache::process().version(path)`; never fails: every failure is an
// absent version.
std::optional<SemVer> binary_version(const std::filesystem::path& executable);

// "{path} (version {version})", the version "unknown" when none is known:
// "/usr/local/bin/codex (version 0.146.0)".
std::string binary_hint(const std::filesystem::path& executable);

// `HOME` when set and not empty; else the current directory; else ".".
std::filesystem::path home_or_current_dir();

// Whether a PATH holds nothing but the operating system's default
// directories (absent or empty counts as such).
bool is_default_system_path(std::optional<std::string_view> path);

// Two paths are the same when their texts are, or when their components are:
// repeated and trailing slashes and "." components (but a leading one) do
// not count; an absolute path never equals a relative one.
bool same_path(std::string_view a, std::string_view b);

}  // namespace tavik::harness::executable
