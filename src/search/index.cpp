#include "search/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/slices.hpp"
#include "base/text.hpp"
#include "search/fuzzy.hpp"
#include "search/ignore.hpp"
#include "search/walker.hpp"

namespace tavik::search {
namespace fs = std::filesystem;
namespace {

// Read for every entry a query looks at, most of them no further: one
// cache line each.
struct alignas(32) Entry {
  std::uint32_t offset = 0;
  std::uint16_t length = 0;      // a held path is at most 4096 bytes
  std::uint16_t name_start = 0;  // where its file name starts
  FuzzyQuery::Kinds kinds;       // of the path's characters, which bound its score unread
  bool dir = false;
  bool dead = false;
};
static_assert(sizeof(Entry) == 32, "the index's header says what an entry takes");

// A name query's match, its path read only for the final answer.
struct NameCandidate {
  std::int64_t score;
  std::uint32_t length;  // of the path, which breaks most ties
  std::uint32_t entry;
};

std::uint16_t name_start_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return static_cast<std::uint16_t>(slash == std::string_view::npos ? 0 : slash + 1);
}

bool has_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool is_git_component_path(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
        (name[3] | 0x20) == 't')
      return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Reads at most `cap` bytes of a regular file below `root`, never through a
// final link; none for anything else.
// Bytes at the start of a file that tell text from binary: a NUL among
// them makes it binary.
constexpr std::size_t kBinaryProbe = 8192;

// Reads up to `want` bytes at `at` of `bytes` from `fd`; the bytes read.
std::size_t read_into(int fd, std::string& bytes, std::size_t at, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, bytes.data() + at + got, want - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The whole of a regular text file of at most `cap` bytes into `bytes`
// (whose room is kept from file to file); false for anything else. A
// binary file is told by its first block, so the rest of it is never read.
bool read_text(const fs::path& full, std::uint64_t cap, std::string& bytes) {
  const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool text = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= cap) {
    const auto size = static_cast<std::size_t>(st.st_size);
    bytes.resize(size);
    const std::size_t probe = read_into(fd, bytes, 0, std::min(size, kBinaryProbe));
    if (probe != 0 && !std::memchr(bytes.data(), '\0', probe)) {
      const std::size_t rest = probe < std::min(size, kBinaryProbe) ? 0 : read_into(fd, bytes, probe, size - probe);
      bytes.resize(probe + rest);
      text = true;
    }
  }
  ::close(fd);
  return text;
}

// How far below the root the index reaches: what a workspace path can name.
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxPathBytes = 4096;
static_assert(kMaxPathBytes <= 0xFFFF, "an entry holds its length and where its name starts in 16 bits");

std::size_t depth_of(std::string_view relative) {
  return relative.empty() ? 0 : static_cast<std::size_t>(std::ranges::count(relative, '/')) + 1;
}

using Text = std::vector<char>;  // its room grows as the budget allows (a string's would double)

// Room for one more path of `length` bytes in `text` and `entries`, within
// `budget` bytes of room in all; false when there is none.
bool make_room(Text& text, std::vector<Entry>& entries, std::size_t length, std::size_t budget) {
  auto held = [&] { return text.capacity() + entries.capacity() * sizeof(Entry); };
  auto spare = [&] { return budget > held() ? budget - held() : 0; };
  if (entries.size() == entries.capacity()) {
    const std::size_t want = std::max<std::size_t>(entries.capacity() / 2, 256);
    const std::size_t grow = std::min(want, spare() / sizeof(Entry));
    if (grow == 0) return false;
    entries.reserve(entries.capacity() + grow);
  }
  if (text.size() + length > text.capacity()) {
    const std::size_t want = std::max({text.capacity() / 2, length, std::size_t{16384}});
    const std::size_t grow = std::min(want, spare());
    if (text.capacity() + grow < text.size() + length) return false;
    text.reserve(text.capacity() + grow);
  }
  return true;
}

}  // namespace

struct FolderIndex::State {
  fs::path root;
  IndexOptions options;

  mutable std::shared_mutex mutex;  // guards text, entries, dead, generation
  Text text;
  std::vector<Entry> entries;
  std::size_t dead = 0;
  // Moves on with every change of the entries (added, dropped, moved).
  std::uint64_t generation = 0;
  std::atomic<bool> left_out{false};

  // The entries the latest name query may have matched, at the generation
  // it read (each it matched, and each it left unread as out of its
  // answer's reach): the next keystroke, which can only match fewer, looks
  // at these alone.
  struct LastNames {
    std::uint64_t generation = 0;
    NameKind kind = NameKind::Mixed;
    FuzzyQuery query;
    std::shared_ptr<std::vector<std::uint32_t>> matched;  // read only once published here
    // Its best `room` matches, best first: fewer when it matched no more.
    std::vector<NameCandidate> best;
    std::size_t room = 0;
  };
  mutable std::mutex last_mutex;  // guards last, spare
  mutable LastNames last;
  // A list of matches no query holds any more, its room kept for the next
  // one: a keystroke over a million entries writes megabytes of them, which
  // fresh pages would cost more to fault in than the scoring.
  mutable std::vector<std::uint32_t> spare;

  std::atomic<bool> cancelled{false};
  mutable std::mutex scan_mutex;  // guards scanned
  mutable std::condition_variable scan_done;
  bool scanned = false;

  std::size_t files() const {
    std::shared_lock lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.dead && !e.dir; }));
  }
  std::size_t bytes() const {
    std::shared_lock lock(mutex);
    return text.capacity() + entries.capacity() * sizeof(Entry);
  }

  std::string_view path_of(const Entry& e) const { return std::string_view(text.data() + e.offset, e.length); }

  // Adds `relative` to an arena of paths and its entries; false, adding
  // nothing, for a path past a workspace path's reach, or once the arena's
  // 32-bit offsets would overflow or the budget has no room left.
  static bool append(Text& text, std::vector<Entry>& entries, std::string_view relative, bool dir,
                     std::size_t budget) {
    if (relative.size() > kMaxPathBytes || text.size() + relative.size() > 0xFFFFFFFFu) return false;
    if (!make_room(text, entries, relative.size(), budget)) return false;
    const std::uint16_t name_start = name_start_of(relative);
    entries.push_back({static_cast<std::uint32_t>(text.size()), static_cast<std::uint16_t>(relative.size()), name_start,
                       FuzzyQuery::kinds_of_path(relative, name_start), dir, false});
    text.insert(text.end(), relative.begin(), relative.end());
    return true;
  }

  // Under the write lock; false (and noted) when it did not fit.
  bool add_locked(std::string_view relative, bool dir) {
    ++generation;
    if (append(text, entries, relative, dir, options.budget_bytes)) return true;
    left_out.store(true);
    return false;
  }

  // Under the write lock: drops dead entries once they are half the index.
  void compact_locked() {
    if (dead < 1024 || dead * 2 < entries.size()) return;
    Text fresh;
    std::vector<Entry> kept;
    std::size_t live = 0;
    for (const auto& e : entries)
      if (!e.dead) live += e.length;
    fresh.reserve(live);
    kept.reserve(entries.size() - dead);
    for (const auto& e : entries) {
      if (e.dead) continue;
      kept.push_back({static_cast<std::uint32_t>(fresh.size()), e.length, e.name_start, e.kinds, e.dir, false});
      const std::string_view p = path_of(e);
      fresh.insert(fresh.end(), p.begin(), p.end());
    }
    text = std::move(fresh);
    entries = std::move(kept);
    dead = 0;
    ++generation;
  }

  // For a walk of a folder `base_depth` levels below the root: its entries
  // one level past the reach are still reported (so the index knows it
  // leaves them out), and not entered.
  WalkOptions walk_options(std::size_t base_depth = 0) const {
    WalkOptions w;
    w.respect_ignore = options.respect_ignore;
    w.hidden = options.hidden;
    w.enter_folder = options.enter_folder;
    w.cancel = &cancelled;
    w.max_depth = base_depth <= kMaxDepth ? kMaxDepth + 1 - base_depth : 1;
    return w;
  }

  // Whether a path (relative to the root) lies within the index's reach.
  static bool within_reach(std::string_view relative) {
    return relative.size() <= kMaxPathBytes && depth_of(relative) <= kMaxDepth;
  }

  // Walks below `top` (at `prefix` below the root) and adds what it finds,
  // in batches, until the budget is spent.
  void scan(const fs::path& top, const std::string& prefix) {
    std::vector<std::pair<std::string, bool>> batch;
    bool full = false;
    auto flush = [&] {
      std::unique_lock lock(mutex);
      for (const auto& [path, dir] : batch) {
        if (!add_locked(path, dir)) {
          full = true;
          break;
        }
      }
      batch.clear();
    };
    walk(top, walk_options(depth_of(prefix)), [&](const WalkEntry& e) {
      if (e.type == EntryType::Other) return WalkStep::Continue;
      std::string relative = prefix.empty() ? e.relative : prefix + "/" + e.relative;
      if (!within_reach(relative)) {
        left_out.store(true);
        return WalkStep::SkipFolder;
      }
      batch.emplace_back(std::move(relative), e.type == EntryType::Directory);
      if (batch.size() >= 2048) flush();
      return full ? WalkStep::Stop : WalkStep::Continue;
    });
    if (!full) flush();
  }
};

std::expected<std::shared_ptr<FolderIndex>, std::string> FolderIndex::create(fs::path root, IndexOptions options) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("not a folder: " + root.string());
  const fs::path real = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec.message());
  if (!real.has_relative_path()) return std::unexpected("the file-system root is not indexed");
  if (const char* home = std::getenv("HOME"); home && *home) {
    const fs::path real_home = fs::canonical(home, ec);
    if (!ec && real_home == real) return std::unexpected("the home folder is not indexed");
  }
  auto state = std::make_shared<State>();
  state->root = std::move(root);
  state->options = std::move(options);
  std::thread([state] {
    const auto begun = std::chrono::steady_clock::now();
    state->scan(state->root, "");
    {
      std::lock_guard lock(state->scan_mutex);
      state->scanned = true;
    }
    state->scan_done.notify_all();
    if (state->options.on_scanned && !state->cancelled.load()) {
      state->options.on_scanned(state->files(), state->bytes(),
                                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun));
    }
  }).detach();
  return std::shared_ptr<FolderIndex>(new FolderIndex(std::move(state)));
}

FolderIndex::~FolderIndex() { cancel(); }

const fs::path& FolderIndex::root() const { return state_->root; }

bool FolderIndex::wait_scanned(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->scan_mutex);
  return state_->scan_done.wait_for(lock, limit, [&] { return state_->scanned; });
}

void FolderIndex::cancel() { state_->cancelled.store(true); }

std::vector<NameHit> FolderIndex::search_names(std::string_view query, std::size_t asked, NameKind kind) const {
  std::vector<NameHit> out;
  if (asked == 0) return out;
  const FuzzyQuery fuzzy = FuzzyQuery::parse(query);
  if (fuzzy.empty() && kind == NameKind::Folders) return out;
  const bool files_only = kind == NameKind::Files || (kind == NameKind::Mixed && fuzzy.empty());

  using Candidate = NameCandidate;
  std::shared_lock lock(state_->mutex);
  const std::vector<Entry>& entries = state_->entries;
  auto path_of = [&](const Candidate& c) { return state_->path_of(entries[c.entry]); };
  auto is_better = [&](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.length != b.length) return a.length < b.length;
    return path_of(a) < path_of(b);
  };
  const std::uint32_t kinds = fuzzy.kinds();
  // The entries to look at: all of them, or those the latest query may
  // have matched when this one can only match fewer and nothing changed
  // since.
  std::shared_ptr<const std::vector<std::uint32_t>> narrowed;
  std::vector<std::uint32_t> matched;
  std::vector<Candidate> seeds;
  // How many matches this query finds: those asked, or as many as the one
  // before when this one narrows it, so that each keystroke's answer holds
  // what both of a desktop's pickers ask of it (a hundred, then eight):
  // the same text asked again for no more is answered from it.
  std::size_t limit = asked;
  if (!fuzzy.empty()) {
    std::lock_guard last_lock(state_->last_mutex);
    const State::LastNames& last = state_->last;
    if (last.matched && last.generation == state_->generation && last.kind == kind &&
        fuzzy.narrows(last.query)) {
      if (last.query.narrows(fuzzy) && (asked <= last.room || last.best.size() < last.room)) {
        const std::size_t n = std::min(asked, last.best.size());
        out.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
          const Candidate& c = last.best[k];
          out.push_back({std::string(path_of(c)), c.score, entries[c.entry].dir});
        }
        return out;
      }
      narrowed = last.matched;
      seeds = last.best;
      limit = std::max(asked, last.room);
    }
    matched = std::move(state_->spare);
  }
  const std::size_t candidates = narrowed ? narrowed->size() : entries.size();
  // Every entry that may match is noted for the next keystroke, each
  // slice's in its own stretch of one list, closed up once all are done.
  if (!fuzzy.empty()) matched.resize(candidates);
  // A score that `limit` matches of one slice reach: what scores below it
  // is in no slice's answer, nor in the whole one.
  std::atomic<std::int64_t> floor{std::numeric_limits<std::int64_t>::min()};
  auto raise_floor = [&floor](std::int64_t reached) {
    std::int64_t now = floor.load(std::memory_order_relaxed);
    while (reached > now && !floor.compare_exchange_weak(now, reached, std::memory_order_relaxed)) {
    }
  };
  auto admits = [&](const Entry& e) {
    if (e.dead) return false;
    if (files_only && e.dir) return false;
    if (kind == NameKind::Folders && !e.dir) return false;
    return (e.kinds.path & kinds) == kinds;  // else a character of the query is not in the path
  };
  // The latest answer's entries that this query still matches set the
  // floor before any slice has filled: `limit` of them reaching a score
  // leave what scores below it out of this answer too. A keystroke typed
  // after another finds most of them again.
  if (seeds.size() >= limit) {
    std::vector<std::int64_t> reached;
    for (const Candidate& seed : seeds) {
      const Entry& e = entries[seed.entry];
      if (!admits(e)) continue;
      const std::string_view path = state_->path_of(e);
      if (const auto holds = fuzzy.hold(path, e.name_start, e.kinds)) reached.push_back(fuzzy.score(path, *holds));
    }
    if (reached.size() >= limit) {
      const auto at = reached.begin() + static_cast<std::ptrdiff_t>(limit - 1);
      std::nth_element(reached.begin(), at, reached.end(), std::greater<>());
      raise_floor(*at);
    }
  }
  // The best `limit` of candidates [begin, end): a bounded heap, the worst
  // on top; paths are copied only for the final answer. A match whose
  // bound falls below the worst of a full heap, or below the floor, is not
  // scored.
  auto best_of = [&](std::size_t begin, std::size_t end, std::size_t& noted) {
    std::vector<Candidate> held;
    std::uint32_t* const first = fuzzy.empty() ? nullptr : matched.data() + begin;
    std::uint32_t* note = first;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = narrowed ? (*narrowed)[k] : k;
      const Entry& e = entries[i];
      if (!admits(e)) continue;
      const bool full = held.size() == limit;
      std::int64_t score = -static_cast<std::int64_t>(e.length);
      if (!fuzzy.empty()) {
        // What a match must reach to enter: the floor, or the worst held.
        const std::int64_t reach = std::max(floor.load(std::memory_order_relaxed),
                                            full ? held.front().score : std::numeric_limits<std::int64_t>::min());
        // A path whose kinds alone keep it below that is not read: it may
        // match, so the next keystroke looks at it again.
        if (fuzzy.out_of_reach(e.kinds, e.length, reach)) {
          *note++ = static_cast<std::uint32_t>(i);
          continue;
        }
        const std::string_view path = state_->path_of(e);
        const auto holds = fuzzy.hold(path, e.name_start, e.kinds);
        if (!holds) continue;
        *note++ = static_cast<std::uint32_t>(i);
        if (holds->most < reach) continue;
        score = fuzzy.score(path, *holds);
      }
      const Candidate c{score, e.length, static_cast<std::uint32_t>(i)};
      if (full && !is_better(c, held.front())) continue;
      held.push_back(c);
      std::push_heap(held.begin(), held.end(), is_better);
      if (held.size() > limit) {
        std::pop_heap(held.begin(), held.end(), is_better);
        held.pop_back();
      }
      if (held.size() == limit) raise_floor(held.front().score);
    }
    noted = static_cast<std::size_t>(note - first);
    return held;
  };
  // A large index is scored in slices on a few threads at once: a keystroke
  // must answer well within a frame or two, whatever the tree.
  constexpr std::size_t kSlice = 16384;
  const std::size_t threads = std::min<std::size_t>({base::usable_cores(), 4, candidates / kSlice + 1});
  std::vector<std::vector<Candidate>> parts(threads);
  std::vector<std::size_t> noted(threads, 0);
  const std::size_t step = (candidates + threads - 1) / threads;
  auto slice = [&](std::size_t t) {
    const std::size_t begin = std::min(candidates, t * step);
    parts[t] = best_of(begin, std::min(candidates, begin + step), noted[t]);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(slice, t);
    } catch (const std::system_error&) {
      slice(t);
    }
  }
  slice(0);
  for (auto& thread : pool) thread.join();
  std::vector<Candidate> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end(), is_better);
  if (all.size() > limit) all.resize(limit);
  if (!fuzzy.empty()) {
    std::size_t kept = 0;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t begin = std::min(candidates, t * step);
      if (kept != begin)
        std::copy_n(matched.begin() + static_cast<std::ptrdiff_t>(begin), noted[t],
                    matched.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += noted[t];
    }
    matched.resize(kept);
    auto all_matched = std::make_shared<std::vector<std::uint32_t>>(std::move(matched));
    std::lock_guard last_lock(state_->last_mutex);
    std::shared_ptr<std::vector<std::uint32_t>> previous = std::move(state_->last.matched);
    state_->last = State::LastNames{state_->generation, kind, fuzzy, std::move(all_matched), all, limit};
    // The list this query read is another's no longer once nobody else
    // holds it (a query running beside this one may): its room is the
    // next query's.
    narrowed.reset();
    if (previous && previous.use_count() == 1) state_->spare = std::move(*previous);
  }
  if (all.size() > asked) all.resize(asked);
  out.reserve(all.size());
  for (const Candidate& c : all) out.push_back({std::string(path_of(c)), c.score, entries[c.entry].dir});
  return out;
}

ContentResult FolderIndex::search_content(std::string_view literal, const ContentOptions& options) const {
  ContentResult result;
  if (literal.empty() || options.limit == 0 || options.per_file == 0) return result;
  const bool fold = !has_upper(literal);
  const std::string needle = fold ? base::ascii_lower(literal) : std::string(literal);
  std::vector<std::string> files;
  {
    std::shared_lock lock(state_->mutex);
    files.reserve(state_->entries.size());
    for (const Entry& e : state_->entries) {
      if (!e.dead && !e.dir) files.emplace_back(state_->path_of(e));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + options.budget;
  const std::size_t wanted = options.limit + 1;  // one more tells that more exist
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> found{0};
  std::atomic<bool> out_of_time{false};
  std::vector<std::vector<ContentHit>> per_file(files.size());
  std::vector<char> file_more(files.size(), 0);
  auto worker = [&] {
    std::string bytes, folded;  // kept from file to file, with their room
    while (true) {
      const std::size_t i = next.fetch_add(1);
      if (i >= files.size() || found.load() >= wanted) return;
      if (options.cancel && options.cancel->load(std::memory_order_relaxed)) return;
      if ((i & 31) == 0 && std::chrono::steady_clock::now() >= deadline) {
        out_of_time.store(true);
        return;
      }
      if (!read_text(state_->root / files[i], options.largest_file, bytes)) continue;
      const std::string* hay = &bytes;
      if (fold) {
        folded.resize(bytes.size());
        std::transform(bytes.begin(), bytes.end(), folded.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        hay = &folded;
      }
      std::size_t at = 0;
      std::size_t line_no = 1, line_start = 0, counted_to = 0;
      while (at <= hay->size()) {
        const char* hit = static_cast<const char*>(
            ::memmem(hay->data() + at, hay->size() - at, needle.data(), needle.size()));
        if (!hit) break;
        const std::size_t pos = static_cast<std::size_t>(hit - hay->data());
        const char* from = bytes.data() + counted_to;
        const char* to = bytes.data() + pos;
        if (const auto breaks = static_cast<std::size_t>(std::count(from, to, '\n')); breaks != 0) {
          line_no += breaks;
          const auto* last = static_cast<const char*>(::memrchr(from, '\n', pos - counted_to));
          line_start = static_cast<std::size_t>(last - bytes.data()) + 1;
        }
        counted_to = pos;
        std::size_t line_end = bytes.find('\n', pos);
        if (line_end == std::string::npos) line_end = bytes.size();
        if (per_file[i].size() == options.per_file) {
          file_more[i] = 1;
          break;
        }
        ContentHit h;
        h.path = files[i];
        h.line = line_no;
        h.column = pos - line_start + 1;
        std::size_t text_end = line_end;
        if (text_end > line_start && bytes[text_end - 1] == '\r') --text_end;
        h.line_text = bytes.substr(line_start, text_end - line_start);
        // Every occurrence on the line.
        for (std::size_t p = pos; p + needle.size() <= text_end;) {
          const char* again = static_cast<const char*>(
              ::memmem(hay->data() + p, text_end - p, needle.data(), needle.size()));
          if (!again) break;
          const std::size_t q = static_cast<std::size_t>(again - hay->data());
          h.ranges.emplace_back(static_cast<std::uint32_t>(q - line_start),
                                static_cast<std::uint32_t>(q - line_start + needle.size()));
          p = q + needle.size();
        }
        per_file[i].push_back(std::move(h));
        found.fetch_add(1);
        at = line_end + 1;
      }
    }
  };
  // Reading is what a content search waits for: as many readers as rg
  // runs by default, one per core the process may use.
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(base::usable_cores(), 12));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (auto& h : per_file[i]) {
      if (result.hits.size() == options.limit) {
        result.more = true;
        return result;
      }
      result.hits.push_back(std::move(h));
    }
    if (file_more[i]) result.more = true;
  }
  if (found.load() >= wanted) result.more = true;
  // Files the budget left unread may hold more: never an answer that
  // passes for complete.
  if (out_of_time.load()) result.more = true;
  return result;
}

void FolderIndex::apply_changes(const std::vector<std::string>& relative_paths) {
  State& s = *state_;
  std::set<std::string> wanted;
  for (std::string path : relative_paths) {
    while (path.ends_with('/')) path.pop_back();
    while (path.starts_with('/')) path.erase(0, 1);
    if (path.empty() || is_git_component_path(path)) continue;
    if (!State::within_reach(path)) {
      s.left_out.store(true);
      continue;
    }
    wanted.insert(std::move(path));
  }
  // A path below another changed one comes back with that one's scan.
  std::vector<std::string> paths;
  for (const std::string& path : wanted) {
    bool covered = false;
    for (auto slash = path.find('/'); !covered && slash != std::string::npos; slash = path.find('/', slash + 1))
      covered = wanted.contains(path.substr(0, slash));
    if (!covered) paths.push_back(path);
  }
  if (paths.empty()) return;

  // One pass over the index for the whole batch: an entry goes when it is
  // a changed path or lies below one.
  {
    const std::unordered_set<std::string_view> changed(paths.begin(), paths.end());
    std::unique_lock lock(s.mutex);
    for (auto& e : s.entries) {
      if (e.dead) continue;
      const std::string_view p = s.path_of(e);
      bool hit = changed.contains(p);
      for (auto slash = p.find('/'); !hit && slash != std::string_view::npos; slash = p.find('/', slash + 1))
        hit = changed.contains(p.substr(0, slash));
      if (hit) {
        e.dead = true;
        ++s.dead;
        ++s.generation;
      }
    }
    s.compact_locked();
  }

  const IgnoreStack top_rules = s.options.respect_ignore ? IgnoreStack::for_folder(s.root) : IgnoreStack::none();
  for (const std::string& path : paths) {
    const fs::path full = s.root / path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // The entry counts only where the scan would have found it: no hidden
    // name where hidden entries are left out, nothing the rules ignore, no
    // folder the filter refuses along the way.
    bool visible = true;
    IgnoreStack rules = top_rules;
    std::string so_far;
    fs::path at = s.root;
    std::string_view rest = path;
    while (visible && !rest.empty()) {
      const auto slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      const bool last = rest.empty();
      const std::string rel = so_far.empty() ? name : so_far + "/" + name;
      at /= name;
      if (!s.options.hidden && name.starts_with('.')) visible = false;
      if (visible && rules.ignored(rel, last ? dir : true)) visible = false;
      if (visible && (!last || dir) && s.options.enter_folder && !s.options.enter_folder(at, rel)) visible = false;
      if (visible && !last) rules = rules.with_folder(at, rel);
      so_far = rel;
    }
    if (!visible) continue;
    {
      std::unique_lock lock(s.mutex);
      s.add_locked(path, dir);
    }
    if (dir) s.scan(full, path);
  }
}

void FolderIndex::rescan() {
  State& s = *state_;
  // The first scan is itself reading the tree; a second beside it would
  // only add its entries twice.
  if (!wait_scanned(std::chrono::minutes(1))) return;
  Text text;
  std::vector<Entry> entries;
  bool left_out = false;
  walk(s.root, s.walk_options(), [&](const WalkEntry& e) {
    if (e.type == EntryType::Other) return WalkStep::Continue;
    if (!State::within_reach(e.relative)) {
      left_out = true;
      return WalkStep::SkipFolder;
    }
    if (State::append(text, entries, e.relative, e.type == EntryType::Directory, s.options.budget_bytes))
      return WalkStep::Continue;
    left_out = true;
    return WalkStep::Stop;
  });
  if (s.cancelled.load()) return;
  text.shrink_to_fit();
  entries.shrink_to_fit();
  std::unique_lock lock(s.mutex);
  s.text = std::move(text);
  s.entries = std::move(entries);
  s.dead = 0;
  ++s.generation;
  s.left_out.store(left_out);
}

std::size_t FolderIndex::file_count() const { return state_->files(); }

std::size_t FolderIndex::arena_bytes() const { return state_->bytes(); }

bool FolderIndex::left_out() const { return state_->left_out.load(); }

}  // namespace tavik::search
