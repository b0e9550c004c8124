/*
 * Finds out which version of a program is installed by running it with "--version", and remembers
 * the answer. A request goes to the cache, which identifies the file by path, size and
 * modification time; on a miss it probes the file, and the first semantic version in the combined
 * output becomes the answer. Found versions stay until the file changes, while missing ones expire
 * and are asked for again. Callers asking about the same file share one probe through a lock per
 * file, and the cache's own mutex is not held while a program runs. Path helpers compare paths by
 * their text, without touching the disk.
 */
#include "harness/executable.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace tavik::harness::executable {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// One budget for the whole probe: waiting for the exit and collecting the output share it.
constexpr auto kProbeLimit = 5s;
constexpr auto kExitPoll = 10ms;
constexpr auto kCollectPoll = 5ms;
constexpr std::size_t kReaderLimit = 64 * 1024;
// A program that ran without giving a version is asked again after a minute; one that could not be
// run to its end, after half that.
constexpr auto kRetryAfterNoVersion = 60s;
constexpr auto kRetryAfterFailure = 30s;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // A number beyond 64 bits, such as 18446744073709551616, gives an error here and so makes the
  // whole version invalid.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-]; numeric
// pre-release identifiers may not have leading zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    auto ident = s.substr(0, dot);
    // An empty piece also covers an empty string and a dot at either end, so "rc.1" gives two
    // identifiers and "rc." none at all.
    if (ident.empty() || !std::all_of(ident.begin(), ident.end(), is_ident_char)) return std::nullopt;
    if (pre_release && all_digits(ident) && ident.size() > 1 && ident[0] == '0') return std::nullopt;
    out.emplace_back(ident);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Orders pre-release identifiers: "9" comes before "10", and a numeric one before any with a
// letter or hyphen, so "10" comes before "alpha".
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Numbers of any length: the longer is greater (no leading zeros).
    if (a.size() != b.size()) return a.size() <=> b.size();
    // With equal lengths and digits only, the order of the text is the order of the numbers.
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

struct Component {
  std::vector<std::string_view> parts;
  bool absolute = false;
};

// Splits a path by its text alone: "/usr//bin/./" gives "usr" and "bin". A ".." stays a part like
// any other and links are not followed. The parts are views into `p`, which must outlive the
// result.
Component components(std::string_view p) {
  Component c;
  c.absolute = !p.empty() && p.front() == '/';
  // "." counts only as the very first component of a relative path.
  if (!c.absolute && (p == "." || p.starts_with("./"))) c.parts.push_back(".");
  while (!p.empty()) {
    auto slash = p.find('/');
    auto part = p.substr(0, slash);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return c;
}

// Compares whole parts, so "/usr/bin2" does not start with "/usr/bin".
bool starts_with_path(std::string_view path, std::string_view prefix) {
  auto a = components(path), b = components(prefix);
  if (a.absolute != b.absolute || a.parts.size() < b.parts.size()) return false;
  return std::equal(b.parts.begin(), b.parts.end(), a.parts.begin());
}

// Two unknown times count as equal; a known and an unknown one do not.
bool same_time(const std::optional<std::timespec>& a, const std::optional<std::timespec>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec);
}

// One output pipe read to its end, at most 64 KiB, on a thread of its own
// that may be left behind: the probe shares the result slot with it.
struct ReaderSlot {
  std::atomic<bool> done{false};
  std::string bytes;  // written by the reader only, read once `done` is seen
};

// Takes ownership of `fd`. Its own copy of the slot pointer keeps the result alive even after the
// probe has given up and returned.
void read_pipe(std::shared_ptr<ReaderSlot> slot, int fd) {
  base::UniqueFd owned(fd);
  char chunk[8192];
  while (slot->bytes.size() < kReaderLimit) {
    const std::size_t want = std::min(sizeof chunk, kReaderLimit - slot->bytes.size());
    const ssize_t n = ::read(owned.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    slot->bytes.append(chunk, static_cast<std::size_t>(n));
  }
  // Closed before reporting, so a child that writes past the limit gets a broken pipe instead of
  // blocking on a full one.
  owned.reset();
  // The release store pairs with the probe's acquire load and makes the bytes visible to it;
  // nothing may be written to the slot afterwards.
  slot->done.store(true, std::memory_order_release);
}

struct Reader {
  std::shared_ptr<ReaderSlot> slot = std::make_shared<ReaderSlot>();
  std::thread thread;
};

// Lets the readers from `first` on finish by themselves: the probe never
// blocks on them.
void release_readers(std::vector<Reader>& readers, std::size_t first) {
  for (std::size_t i = first; i < readers.size(); ++i) {
    // Destroying a thread that is still joinable would terminate the process, so it has to be
    // detached first.
    if (readers[i].thread.joinable()) readers[i].thread.detach();
    readers[i].slot.reset();
  }
}

// Ends the group of a child that has not been reaped yet: the zombie keeps
// its pid, and so its group id, from being handed to another process until
// it is reaped, so the signal cannot reach a stranger.
void kill_group_then_reap(pid_t pid, bool kill_child) {
  // Signalled by pid as well, so that the wait below ends even if the child has moved to another
  // group.
  if (kill_child) ::kill(pid, SIGKILL);
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Semantic versions

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may contain hyphens itself: in "1.2.3+a-b" there is
  // no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  auto hyphen = text.find('-');
  // The first hyphen starts the pre-release and later ones belong to it: "1.0.0-x-y" has the
  // single identifier "x-y".
  if (hyphen != std::string_view::npos) {
    auto pre = identifiers(text.substr(hyphen + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, hyphen);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric_part(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) (out += i == 0 ? '-' : '.') += pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) (out += i == 0 ? '+' : '.') += build[i];
  return out;
}

// Gives 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-rc < 1.0.0. Build identifiers take no part, so
// versions differing only there are equivalent.
std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  return a.pre.size() <=> b.pre.size();
}

// Tries each word between white space and returns the first that parses. From "tool (v1.2.3),
// ready" the word "tool" fails, then "(v1.2.3)," loses its brackets and comma, then its "v", and
// gives 1.2.3.
std::optional<SemVer> version_in_text(std::string_view text) {
  const std::string decoded = base::decode_utf8_lossy(text);
  std::string_view rest = decoded;
  auto try_token = [](std::string_view token) -> std::optional<SemVer> {
    auto strip = [](char c) { return c == '(' || c == ')' || c == ','; };
    while (!token.empty() && strip(token.front())) token.remove_prefix(1);
    while (!token.empty() && strip(token.back())) token.remove_suffix(1);
    while (!token.empty() && token.front() == 'v') token.remove_prefix(1);
    return SemVer::parse(token);
  };
  std::size_t start = 0, pos = 0;
  while (pos < rest.size()) {
    std::string_view at = rest.substr(pos);
    const std::size_t before = at.size();
    auto c = base::decode_utf8(at);  // the text is well-formed after lossy decoding
    const std::size_t width = before - at.size();
    if (c && base::is_white_space(*c)) {
      if (pos > start)
        if (auto v = try_token(rest.substr(start, pos - start))) return v;
      start = pos + width;
    }
    // Moves on by at least one byte, so the loop ends whatever the decoder consumed.
    pos += width ? width : 1;
  }
  if (rest.size() > start) return try_token(rest.substr(start));
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The probe

ProbeOutcome probe_version(const std::filesystem::path& executable) {
  // The two empty outcomes differ for the cache: `failed` means the program could not be started
  // or followed to its end in time, `no_version` that it ended with an error.
  const ProbeOutcome failed{std::nullopt, true};
  const ProbeOutcome no_version{std::nullopt, false};
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed;
  base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return failed;
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A program that tries to read input meets its end at once instead of waiting for the person.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // A group of its own, so that helpers it starts can be ended with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string program = executable.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--version"), nullptr};
  pid_t pid = -1;
  const int spawned = platform::spawn_program(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must go, or the readers would never see the end of the pipes.
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return failed;

  std::vector<Reader> readers(2);
  try {
    readers[0].thread = std::thread(read_pipe, readers[0].slot, out_read.release());
    readers[1].thread = std::thread(read_pipe, readers[1].slot, err_read.release());
  } catch (const std::system_error&) {
    // Without both readers the output cannot be collected, so the child is ended; a first reader
    // that did start is left to finish alone.
    kill_group_then_reap(pid, true);
    release_readers(readers, 0);
    return failed;
  }

  const auto start = SteadyClock::now();
  const auto deadline = start + kProbeLimit;
  int status = 0;
  while (true) {
    // Look without reaping: the group is ended while the pid is still ours.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG the call also returns 0 while the child runs, leaving the pid at zero, so the
    // pid has to be checked too.
    if (r == 0 && info.si_pid == pid) {
      // A child ended by a signal has no exit code; -1 makes it count as an unsuccessful run
      // below.
      status = info.si_code == CLD_EXITED ? info.si_status : -1;
      break;
    }
    if ((r != 0 && errno != EINTR) || SteadyClock::now() >= deadline) {
      kill_group_then_reap(pid, true);
      release_readers(readers, 0);
      return failed;
    }
    std::this_thread::sleep_for(kExitPoll);
  }
  // The child is gone; whatever it left running in its group ends too, so
  // that the pipes reach their end.
  kill_group_then_reap(pid, false);
  if (status != 0) {
    release_readers(readers, 0);
    return no_version;
  }

  std::string text;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // The pipe can stay open after the child's exit if a process outside its group still holds it,
    // hence the deadline here as well.
    while (!readers[i].slot->done.load(std::memory_order_acquire)) {
      if (SteadyClock::now() >= deadline) {
        // Readers before `i` are already joined; only this one and those after it are let go.
        release_readers(readers, i);
        return failed;
      }
      std::this_thread::sleep_for(kCollectPoll);
    }
    readers[i].thread.join();
    text += readers[i].slot->bytes;
    // Keeps the last word of standard output apart from the first of standard error: "1.2.3"
    // followed directly by "warning" would no longer parse.
    text += ' ';
  }
  return ProbeOutcome{version_in_text(text), false};
}

// ---------------------------------------------------------------------------
// The cache

std::optional<VersionKey> VersionKey::of(const std::filesystem::path& path) {
  const auto& native = path.native();
  // A path with a NUL inside would be cut short by `c_str` and describe a different file.
  if (native.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  // Follows links, so replacing a link's target changes the key through its size or time although
  // the path stays the same.
  if (::stat(native.c_str(), &st) != 0) return std::nullopt;
  VersionKey key{path, std::nullopt, static_cast<std::uint64_t>(st.st_size)};
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) key.modified = st.st_mtim;
  return key;
}

bool operator==(const VersionKey& a, const VersionKey& b) {
  return a.length == b.length && same_time(a.modified, b.modified) && same_path(a.path.native(), b.path.native());
}

VersionCache::VersionCache(Clock now, Prober probe) : now_(std::move(now)), probe_(std::move(probe)) {}

VersionCache& VersionCache::process() {
  static VersionCache cache;
  return cache;
}

// The caller holds `mutex_`. An empty outer optional means there is no usable answer and a probe
// is due; an empty inner one is a remembered "no version" that still holds.
std::optional<std::optional<SemVer>> VersionCache::lookup_locked(const VersionKey& key, const std::string& asking) {
  for (auto& slot : entries_) {
    if (!(slot.key == key)) continue;
    if (slot.entry.expires && now_() >= *slot.entry.expires) return std::nullopt;
    slot.entry.names.insert(asking);
    return slot.entry.version;
  }
  return std::nullopt;
}

std::optional<SemVer> VersionCache::version(const std::filesystem::path& path) {
  auto key = VersionKey::of(path);
  // A file that cannot be examined is neither run nor remembered, so the next call looks again.
  if (!key) return std::nullopt;
  const std::string asking = path.string();

  std::shared_ptr<std::mutex> probe_lock;
  {
    std::lock_guard lock(mutex_);
    if (auto hit = lookup_locked(*key, asking)) return *hit;
    auto it = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.key == *key; });
    // The lock is shared by pointer because callers may still be waiting on it when its probe
    // record is erased.
    if (it == probes_.end()) it = probes_.insert(probes_.end(), Probe{*key, std::make_shared<std::mutex>()});
    probe_lock = it->lock;
  }

  // Waits while another caller probes the same file, then reads its answer.
  std::lock_guard probing(*probe_lock);
  {
    std::lock_guard lock(mutex_);
    if (auto hit = lookup_locked(*key, asking)) return *hit;
  }

  // Runs with only this file's lock held, so a slow program does not hold up answers about others.
  ProbeOutcome outcome = probe_(path);

  VersionEntry entry;
  entry.version = outcome.version;
  // Only a missing version expires; a found one stands for as long as the file's key matches.
  if (!outcome.version) entry.expires = now_() + (outcome.failed ? kRetryAfterFailure : kRetryAfterNoVersion);
  std::lock_guard lock(mutex_);
  // An expired answer for the same key is about to be replaced, so the names that asked for it
  // move to the new one.
  for (const auto& slot : entries_)
    if (slot.key == *key) entry.names.insert(slot.entry.names.begin(), slot.entry.names.end());
  entry.names.insert(asking);
  // Only the newest answer for a path stays: a rebuilt file's old entry goes.
  std::erase_if(entries_, [&](const Slot& s) { return same_path(s.key.path.native(), path.native()); });
  entries_.push_back(Slot{*key, std::move(entry)});
  // Matching the lock too spares a record that a later caller has made for the same file with a
  // lock of its own.
  std::erase_if(probes_, [&](const Probe& p) { return p.key == *key && p.lock == probe_lock; });
  return outcome.version;
}

// Returns a copy without probing or recording a name, and does not check expiry, so an outdated
// answer can still be seen here.
std::optional<VersionEntry> VersionCache::entry(const std::filesystem::path& path) const {
  auto key = VersionKey::of(path);
  if (!key) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& slot : entries_)
    if (slot.key == *key) return slot.entry;
  return std::nullopt;
}

std::size_t VersionCache::entries_for(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Slot& s) {
    return same_path(s.key.path.native(), path.native());
  }));
}

std::optional<SemVer> binary_version(const std::filesystem::path& executable) {
  return VersionCache::process().version(executable);
}

// May run the program and wait for the probe when the cache has no usable answer.
std::string binary_hint(const std::filesystem::path& executable) {
  auto v = binary_version(executable);
  return fmt::format("{} (version {})", executable.string(), v ? v->text() : std::string("unknown"));
}

// ---------------------------------------------------------------------------
// Paths

std::filesystem::path home_or_current_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) return cwd;
  return ".";
}

// Treats "/usr/bin/" and "/usr//bin" as equal, but "./x" and "x" as different, since a leading "."
// is kept.
bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ca = components(a), cb = components(b);
  return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

// Tells whether a PATH value names system folders only. Unset or empty counts as yes and empty
// entries are skipped; one other folder decides against it, so "/usr/bin:/bin/" passes and
// "/usr/bin:/opt/x" does not.
bool is_default_system_path(std::optional<std::string_view> path) {
  static constexpr std::string_view kSystem[] = {
      "/usr/local/sbin", "/usr/local/bin", "/usr/sbin",        "/usr/bin",
      "/sbin",           "/bin",           "/snap/bin",        "/usr/games",
      "/usr/local/games", "/System/Cryptexes/App/usr/bin", "/Library/Apple/usr/bin"};
  if (!path || path->empty()) return true;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    auto entry = rest.substr(0, colon);
    if (!entry.empty()) {
      const bool system = std::any_of(std::begin(kSystem), std::end(kSystem),
                                      [&](std::string_view dir) { return same_path(entry, dir); }) ||
                          starts_with_path(entry, "/var/run/com.apple.security.cryptexd");
      if (!system) return false;
    }
    if (colon == std::string_view::npos) return true;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace tavik::harness::executable
