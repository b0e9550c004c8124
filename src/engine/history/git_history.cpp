// Commit history of a checkout: pages in topological order with refs, branch
// tips, counts and the comparison with the base branch, and searches shown
// as a compacted graph.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <span>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/endian/conversion.hpp>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/slices.hpp"
#include "base/utf8.hpp"
#include "engine/history/commit_graph.hpp"
#include "engine/history/git_history.hpp"
#include "engine/repos/git_runner.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPageLimit = 200;
constexpr std::size_t kSubjectChars = 4096;
constexpr std::size_t kNameChars = 512;
constexpr std::size_t kEmailChars = 512;
constexpr std::size_t kDateChars = 128;
constexpr std::size_t kLabelChars = 1024;

constexpr std::string_view kLogFormat = "--format=%H%x00%P%x00%s%x00%an%x00%ae%x00%aI%x00";
// A search's walk of the whole history: the same six fields, the author's
// and the date left empty (git spends a good part of a long walk formatting
// them); the page's commits read theirs afterwards.
constexpr std::string_view kSearchFormat = "--format=%H%x00%P%x00%s%x00%x00%x00%x00";
constexpr std::string_view kRefsFormat =
    "--format=%(refname)%00%(objectname)%00%(objecttype)%00%(*objectname)%00%(*objecttype)%00%(symref)%00";
// The refs of a page: the same fields, then each branch's upstream (the
// full name; empty when it has none), which tells the current branch's
// upstream without asking git again.
constexpr std::string_view kPageRefsFormat =
    "--format=%(refname)%00%(objectname)%00%(objecttype)%00%(*objectname)%00%(*objecttype)%00%(symref)%00"
    "%(upstream)%00";
// After those fields, for a branch or a remote branch (not a tag) that
// names a commit: the size of the commit, its author date as the tips log
// prints it and the commit as it stands, from which the first page tells
// the branch tips without a log of its own. Nothing for any other object.
constexpr std::string_view kTipsFormat =
    "%(if:notequals=refs/tags)%(refname:rstrip=-2)%(then)%(if:equals=commit)%(objecttype)%(then)"
    "%(raw:size)%00%(authordate:iso-strict)%00%(raw)%(end)%(end)%00";
// The refs past which the refs call does not print the tips' objects: it
// then reads every listed ref's object, a tag's included, inside the call
// the rest of the page waits for, where the tips log ran beside the page's
// log; a few dozen keep that well below the git run the tips log costs.
constexpr std::size_t kRefsForTips = 64;
// What the refs call may print with the tips' objects; past it the refs
// are listed as without them and the tips log tells the tips.
constexpr std::size_t kTipsOutputCap = 4 << 20;

// The first `limit` characters of `text` (lossy UTF-8).
std::string cut_chars(std::string_view bytes, std::size_t limit) {
  std::string text = base::decode_utf8_lossy(bytes);
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (chars++ == limit) {
      text.resize(at);
      break;
    }
  }
  return text;
}

std::vector<std::string_view> nul_fields(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    if (end == std::string_view::npos) {
      out.push_back(text);  // not ended by a NUL: an incomplete field
      break;
    }
    out.push_back(text.substr(0, end));
    text = text.substr(end + 1);
  }
  return out;
}

std::string_view without_leading_newlines(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  return text;
}

// Calls `f` with each parent hash of a log's parents field, the field
// split at ASCII white space, empty pieces dropped. Hashes apart by single
// spaces: no Unicode to decode.
template <class F>
void for_each_parent(std::string_view field, F&& f) {
  for (std::string_view rest = field; !rest.empty();) {
    const auto space = rest.find_first_of(" \t\r\n");
    if (space != 0) f(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
}

int kind_rank(std::string_view kind) { return kind == "branch" ? 0 : kind == "tag" ? 1 : 2; }

std::optional<std::uint64_t> read_count(std::string_view text) {
  text = base::trim_white_space(text);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

bool is_object_id(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether `text` is written in lower-case hexadecimal digits alone, as git
// prints the ids it reads in either case.
bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t effective_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, kPageLimit); }

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::u32string lower_chars(std::string_view text) {
  const std::string lower = proto::unicode::lower(text);
  std::u32string out;
  out.reserve(lower.size());
  for (std::size_t at = 0; at < lower.size();) {
    const auto c = proto::unicode::decode(lower, at);
    out.push_back(c.code);
    at += c.size;
  }
  return out;
}

// `f` on a thread of its own under the calling job's stop: the first page's
// git calls do not depend on each other, so they overlap instead of waiting
// in turn (on a large history each walks it once).
template <class F>
auto beside(F f) {
  return std::async(std::launch::async, [stop = repos::current_git_stop(), f = std::move(f)]() mutable {
    repos::GitStopScope scope(std::move(stop));
    return f();
  });
}

// What a page's git runs share: the head and the refs.
struct HistoryStart {
  std::optional<std::string> head;
  std::map<std::string, std::vector<GitRefLabel>> refs;
  std::string refs_text;  // as git printed it
  bool any_refs = false;
};

EngineResult<HistoryStart> history_start(const fs::path& cwd) {
  HistoryStart out;
  // The head is asked beside the refs.
  auto head = beside([&] { return repos::run_git(cwd, {"rev-parse", "--verify", "HEAD^{commit}"}); });
  auto refs = repos::exec_git(
      repos::GitCall{cwd, {"for-each-ref", std::string(kRefsFormat), "refs/heads", "refs/remotes", "refs/tags"}});
  if (auto h = head.get(); h && !h->empty()) out.head = std::move(*h);
  if (!refs) return std::unexpected(std::move(refs.error()));
  if (!refs->status.success()) return std::unexpected(repos::git_failure(*refs, "for-each-ref"));
  out.refs = repos::parse_history_refs(refs->out);
  out.any_refs = !base::trim_white_space(refs->out).empty();
  out.refs_text = std::move(refs->out);
  return out;
}

// The log of HEAD (when there is one) and every ref, untrimmed: the fields
// end with NULs.
EngineResult<std::string> history_log(const fs::path& cwd, const HistoryStart& start, std::vector<std::string> args,
                                      bool tags, std::function<void(std::string_view)> on_output = {}) {
  if (start.head) args.emplace_back("HEAD");
  args.emplace_back("--branches");
  args.emplace_back("--remotes");
  if (tags) args.emplace_back("--tags");
  repos::GitCall call{cwd, std::move(args)};
  call.on_output = std::move(on_output);
  // Into a pipe git flushes after every commit unless told not to: a whole
  // history would reach the engine a hundred bytes a write.
  call.env.emplace_back("GIT_FLUSH", "0");
  auto out = TAVIK_TRY(repos::exec_git(call));
  if (!out.status.success()) return std::unexpected(repos::git_failure(out, "log"));
  return std::move(out.out);
}

std::optional<std::uint64_t> git_count(const fs::path& cwd, const std::vector<std::string>& args) {
  auto count = repos::run_git(cwd, args);
  return count ? read_count(*count) : std::nullopt;
}

std::vector<std::string> log_args() {
  return {"log", "--topo-order", "--no-color", "--no-decorate", "--no-show-signature", "--no-patch"};
}

// The authors and dates of `shas` (hashes git gave), by hash, read in one
// git call.
using CommitsByHash = std::unordered_map<std::string, GitHistoryCommit>;
EngineResult<CommitsByHash> page_authors(const fs::path& cwd, const std::vector<std::string>& shas) {
  CommitsByHash found;
  if (shas.empty()) return found;
  std::vector<std::string> args{"log",          "--no-walk=unsorted", "--no-color", "--no-decorate",
                                "--no-show-signature", "--no-patch",  std::string(kLogFormat)};
  for (const auto& sha : shas) {
    if (sha.empty() || !std::ranges::all_of(sha, [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }))
      return std::unexpected(EngineError::other("git log gave a commit without a hash"));
    args.push_back(sha);
  }
  auto out = TAVIK_TRY(repos::exec_git(repos::GitCall{cwd, std::move(args)}));
  if (!out.status.success()) return std::unexpected(repos::git_failure(out, "log"));
  for (auto& c : repos::parse_history_log(out.out, {})) found.emplace(c.sha, std::move(c));
  return found;
}

// The file `path` whole: none when it does not exist, a failure when it
// cannot be read or is no regular file (a FIFO there is refused at once).
std::expected<std::optional<std::string>, std::error_code> file_text(const fs::path& path) {
  auto text = base::read_regular_file(path, UINT64_MAX, base::LastLink::follow);
  if (text) return std::move(*text);
  if (text.error().code == ENOENT || text.error().code == ENOTDIR) return std::nullopt;
  if (text.error().code > 0)
    return std::unexpected(std::error_code(text.error().code, std::generic_category()));
  return std::unexpected(std::make_error_code(std::errc::io_error));
}

// What, besides the tips, decides which commits they reach, in the
// repository whose common git folder is `common`: its shallow boundary and
// its grafts (as their files read). None when that cannot be told from
// files: the repository replaces objects (git may or may not follow the
// replacements, by its configuration), keeps its refs in another storage
// than loose files and "packed-refs", or a file cannot be read. `packed`
// is its "packed-refs" as read (none when there is none).
std::optional<std::string> graph_state(const fs::path& common, const std::optional<std::string>& packed) {
  std::error_code ec;
  if (fs::exists(common / "reftable", ec) || ec) return std::nullopt;
  const fs::path replace = common / "refs" / "replace";
  if (fs::exists(replace, ec)) {
    for (auto it = fs::recursive_directory_iterator(replace, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_directory(ec)) return std::nullopt;
    if (ec) return std::nullopt;
  } else if (ec) {
    return std::nullopt;
  }
  // A packed ref reads "<object> <name>"; names hold no spaces.
  if (packed && packed->find(" refs/replace/") != std::string::npos) return std::nullopt;
  std::string out;
  for (const char* name : {"shallow", "info/grafts"}) {
    auto text = file_text(common / name);
    if (!text) return std::nullopt;
    out += name;
    if (*text) {
      out += ":" + std::to_string((*text)->size()) + ":";
      out += **text;
    } else {
      out += "-";
    }
    out += '\n';
  }
  return out;
}

std::optional<std::string> graph_state(const fs::path& common) {
  auto packed = file_text(common / "packed-refs");
  if (!packed) return std::nullopt;
  return graph_state(common, *packed);
}

// The graph state of a repository with neither a shallow boundary nor
// grafts.
constexpr std::string_view kUncutGraph = "shallow-\ninfo/grafts-\n";

// The objects the refs of `for-each-ref` output name, in order, each once;
// none when one does not read as an object id.
std::optional<std::vector<std::string>> ref_objects(std::string_view text) {
  std::vector<std::string> out;
  const auto fields = nul_fields(text);
  for (std::size_t at = 0; at + 6 <= fields.size(); at += 6) {
    if (!is_object_id(fields[at + 1])) return std::nullopt;
    out.emplace_back(fields[at + 1]);
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The commits the refs of `for-each-ref` output stand for in a count of
// what they reach, each once: a branch's commit, the commit a tag names,
// nothing for a tree or a blob. None when one cannot be told from the
// listing (a tag of a tag, an id that reads as no object id).
std::optional<std::vector<std::string>> ref_commits(std::string_view text) {
  std::vector<std::string> out;
  const auto fields = nul_fields(text);
  for (std::size_t at = 0; at + 6 <= fields.size(); at += 6) {
    const std::string_view object = fields[at + 1], type = fields[at + 2];
    const std::string_view peeled = fields[at + 3], peeled_type = fields[at + 4];
    if (!is_object_id(object)) return std::nullopt;
    if (type == "commit") {
      out.emplace_back(object);
    } else if (type == "tag" && peeled_type == "commit" && is_object_id(peeled)) {
      out.emplace_back(peeled);
    } else if (!(type == "tree" || type == "blob" || (type == "tag" && (peeled_type == "tree" || peeled_type == "blob")))) {
      return std::nullopt;
    }
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The number of commits `tips` reach that `hidden` do not, for git's own
// objects (read from standard input: no command-line length to mind).
std::optional<std::uint64_t> count_reached(const fs::path& cwd, const std::vector<std::string>& tips,
                                           const std::vector<std::string>& hidden = {}) {
  repos::GitCall call{cwd, {"rev-list", "--count", "--stdin"}};
  std::string input;
  for (const auto& t : tips) input += t + "\n";
  for (const auto& h : hidden) input += "^" + h + "\n";
  call.input = std::move(input);
  auto out = repos::run_git(call);
  return out ? read_count(*out) : std::nullopt;
}

}  // namespace

namespace repos {

// The counts of a first page and what they follow from: the head, the
// objects of every ref, and the graph state above. Equal inputs reach
// equal commits, so equal inputs give the counts again without git; inputs
// that differ only by their tips give them from the difference.
struct CountedHistory {
  std::string head;  // empty without a head
  std::vector<std::string> tips;
  std::string graph;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> head_count;
};

class HistoryCounts {
 public:
  static constexpr std::size_t kRepositories = 8;

  std::optional<CountedHistory> find(const fs::path& common) {
    std::lock_guard lock(mutex_);
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->first != common) continue;
      table_.splice(table_.begin(), table_, it);
      return table_.front().second;
    }
    return std::nullopt;
  }

  void keep(const fs::path& common, CountedHistory counted) {
    std::lock_guard lock(mutex_);
    std::erase_if(table_, [&](const auto& entry) { return entry.first == common; });
    table_.emplace_front(common, std::move(counted));
    if (table_.size() > kRepositories) table_.pop_back();
  }

  // The ahead/behind counts of two commits of the repository whose common
  // git folder is `common`, under its graph state `graph`.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> find_sides(const fs::path& common, const std::string& graph,
                                                                   const std::string& head, const std::string& base) {
    std::lock_guard lock(mutex_);
    for (auto it = sides_.begin(); it != sides_.end(); ++it) {
      if (it->common != common || it->graph != graph || it->head != head || it->base != base) continue;
      sides_.splice(sides_.begin(), sides_, it);
      return sides_.front().sides;
    }
    return std::nullopt;
  }

  void keep_sides(const fs::path& common, const std::string& graph, const std::string& head, const std::string& base,
                  std::pair<std::uint64_t, std::uint64_t> sides) {
    std::lock_guard lock(mutex_);
    std::erase_if(sides_, [&](const Sides& s) { return s.common == common && s.head == head && s.base == base; });
    sides_.push_front(Sides{common, graph, head, base, sides});
    if (sides_.size() > 4 * kRepositories) sides_.pop_back();
  }

 private:
  struct Sides {
    fs::path common;
    std::string graph;
    std::string head;
    std::string base;
    std::pair<std::uint64_t, std::uint64_t> sides;
  };
  std::mutex mutex_;
  std::list<std::pair<fs::path, CountedHistory>> table_;  // the latest first
  std::list<Sides> sides_;                                // the latest first
};

std::shared_ptr<HistoryCounts> new_history_counts() { return std::make_shared<HistoryCounts>(); }

}  // namespace repos

namespace {

// A list of commit numbers in the order first added, each once: the
// nearest shown ancestors a walk of the history gathers.
struct FirstSeenIds {
  std::vector<std::uint32_t> list;
  std::unordered_set<std::uint32_t> seen;  // filled once the list is long
  void add_one(std::uint32_t id) {
    if (list.size() < 16) {
      if (std::ranges::find(list, id) != list.end()) return;
    } else {
      if (seen.empty()) seen.insert(list.begin(), list.end());
      if (!seen.insert(id).second) return;
    }
    list.push_back(id);
  }
  void add(std::span<const std::uint32_t> ids) {
    for (auto id : ids) add_one(id);
  }
};

struct PageCounts {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> head;
};

// What a first page reads from files instead of asking git: the checkout's
// own git folder (its HEAD), the common one (the refs all worktrees share)
// and the common one's graph state. Each none when it cannot be told.
struct PageFiles {
  std::optional<fs::path> git_dir;
  std::optional<fs::path> common;
  std::optional<std::string> graph;
  // "packed-refs" as the graph state read it, when it could (empty when
  // there is none).
  std::optional<std::string> packed_refs;
};

PageFiles page_files(std::string_view device_id, const fs::path& cwd, bool with_graph) {
  PageFiles out;
  auto identity = repos::checkout_identity(device_id, cwd);
  if (!identity) return out;
  out.git_dir = fs::path(identity->git_dir);
  out.common = repos::common_git_dir(identity->git_dir);
  if (out.common && with_graph) {
    if (auto packed = file_text(*out.common / "packed-refs")) {
      out.graph = graph_state(*out.common, *packed);
      out.packed_refs = packed->value_or(std::string());
    }
  }
  return out;
}

// The counts as asked of git each time, for a repository whose graph state
// cannot be told from files.
PageCounts count_afresh(const fs::path& cwd, const HistoryStart& start) {
  PageCounts out;
  auto head = beside([&]() -> std::optional<std::uint64_t> {
    if (!start.head) return std::nullopt;
    return git_count(cwd, {"rev-list", "--count", "HEAD"});
  });
  std::vector<std::string> args{"rev-list", "--count"};
  if (start.head) args.emplace_back("HEAD");
  for (std::string a : {"--branches", "--remotes", "--tags"}) args.push_back(a);
  out.total = git_count(cwd, args);
  out.head = head.get();
  return out;
}

// Each commit a log printed, with its parents as printed (in the log's
// format). Without grafts or replaced objects, which the counts from the
// graph rule out, a commit's parents are the same whichever walk reached
// it.
using PrintedParents = std::unordered_map<std::string, std::vector<std::string>>;

// The page's log as git writes it, for the counts to read while it
// arrives: in its order the commits made on HEAD since the graph was
// written come first, and git writes them well before it has formatted the
// rest of the page.
class ArrivingLog {
 public:
  // What git wrote next.
  void add(std::string_view piece) {
    {
      std::lock_guard lock(mutex_);
      text_.append(piece);
    }
    arrived_.notify_all();
  }

  // Nothing more comes: the log ended, or failed.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    arrived_.notify_all();
  }

  // What git wrote, once it has ended.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

  // The parents the log printed `commit` with, waited for as long as it
  // takes; none when it ended without printing it. Called from one thread
  // at a time; what it returns stays valid while the log lives.
  const std::vector<std::string>* parents_of(const std::string& commit) {
    std::unique_lock lock(mutex_);
    for (;;) {
      read_commits();
      if (auto it = printed_.find(commit); it != printed_.end()) return &it->second;
      if (ended_) return nullptr;
      const std::size_t seen = text_.size();
      arrived_.wait(lock, [&] { return ended_ || text_.size() > seen; });
    }
  }

 private:
  // The commits written whole since the last read: six fields each, each
  // ended by a NUL, the first after the newline that ends the one before.
  void read_commits() {
    const std::string_view text(text_);
    for (;;) {
      std::size_t at = read_;
      std::string_view fields[2];
      for (int f = 0; f < 6; ++f) {
        const auto end = text.find('\0', at);
        if (end == std::string_view::npos) return;
        if (f < 2) fields[f] = text.substr(at, end - at);
        at = end + 1;
      }
      read_ = at;
      const std::string_view sha = without_leading_newlines(fields[0]);
      if (sha.empty()) continue;
      std::vector<std::string> parents;
      for_each_parent(fields[1], [&](std::string_view p) { parents.emplace_back(p); });
      printed_.emplace(std::string(sha), std::move(parents));
    }
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
  bool ended_ = false;
  std::size_t read_ = 0;  // the bytes of `text_` read into `printed_`
  PrintedParents printed_;
};

// The parents the page's log printed a commit with, waited for only when
// the counts need them; none when it did not print it.
using PageParents = std::function<const std::vector<std::string>*(const std::string&)>;

// The commits made since the commit-graph was written are nearly always
// loose objects, each a file of its own: read here, they tell the counts
// their parents without a git process. Past this size a file is left to
// git.
constexpr std::size_t kLooseCommitBytes = std::size_t{1} << 20;

// The Adler-32 sum of `bytes`, as zlib ends its streams with it.
std::uint32_t adler32(std::string_view bytes) {
  constexpr std::uint32_t kBase = 65521;
  constexpr std::size_t kRun = 5552;  // the most bytes whose sums fit 32 bits before a reduction
  std::uint32_t a = 1, b = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kRun) {
    for (const char c : bytes.substr(at, kRun)) {
      a += static_cast<unsigned char>(c);
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return b << 16 | a;
}

// The content of the loose object `id` (in lower-case hexadecimal) in the
// objects folder `objects` when it is a commit: its zlib stream inflated
// whole, a header of "commit", its size and a NUL, then that many bytes,
// which hash to its id with the hash of the id's length. None when there
// is no such file or it does not read so (another type, damaged, cut
// short, larger than above).
std::optional<std::string> loose_commit(const fs::path& objects, std::string_view id) {
  const EVP_MD* hash = id.size() == 40 ? EVP_sha1() : id.size() == 64 ? EVP_sha256() : nullptr;
  if (!hash || !is_lower_hex(id)) return std::nullopt;
  auto deflated = base::read_regular_file(objects / id.substr(0, 2) / id.substr(2), kLooseCommitBytes);
  // A zlib stream: its header (deflate, no preset dictionary), the deflated
  // bytes and the Adler-32 sum of what they hold, as the file's last four
  // bytes. The inflater may take a byte or more of the sum with the last of
  // the deflated bytes, so what it leaves is no more than the sum, and the
  // file ends with the sum of what came out (anything after it, which git
  // calls a damaged object, moves the sum from the end).
  if (!deflated || deflated->size() < 6) return std::nullopt;
  const auto cmf = static_cast<unsigned char>((*deflated)[0]),
             flg = static_cast<unsigned char>((*deflated)[1]);
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (flg & 0x20) || (cmf * 256 + flg) % 31 != 0) return std::nullopt;
  boost::beast::zlib::inflate_stream inflater;
  inflater.reset((cmf >> 4) + 8);
  boost::beast::zlib::z_params zs;
  zs.next_in = deflated->data() + 2;
  zs.avail_in = deflated->size() - 2;
  std::string text;
  for (;;) {
    const std::size_t had = text.size();
    if (had >= kLooseCommitBytes * 4) return std::nullopt;
    text.resize(std::max<std::size_t>(4096, had * 2));
    zs.next_out = text.data() + had;
    zs.avail_out = text.size() - had;
    boost::beast::error_code ec;
    inflater.write(zs, boost::beast::zlib::Flush::none, ec);
    text.resize(text.size() - zs.avail_out);
    if (ec == boost::beast::zlib::error::end_of_stream) break;
    if (ec || (zs.avail_in == 0 && zs.avail_out != 0)) return std::nullopt;
  }
  if (zs.avail_in > 4 || adler32(text) != boost::endian::load_big_u32(reinterpret_cast<const unsigned char*>(
                                              deflated->data() + deflated->size() - 4)))
    return std::nullopt;
  const auto nul = text.find('\0');
  if (nul == std::string::npos || !text.starts_with("commit ")) return std::nullopt;
  const std::string_view size = std::string_view(text).substr(7, nul - 7);
  std::size_t bytes = 0;
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
  if (size.empty() || (size.size() > 1 && size.front() == '0') || ec != std::errc() ||
      end != size.data() + size.size() || bytes != text.size() - nul - 1)
    return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_size, hash, nullptr) != 1 ||
      base::hex({reinterpret_cast<const char*>(digest), digest_size}) != id)
    return std::nullopt;
  return text.substr(nul + 1);
}

// The parents of the loose commit `id` in `objects`, as git reads them
// from its object: the "parent" lines straight after the "tree" line. None
// when it is not a loose commit that reads so, or a parent is no id of its
// hash in lower case (as git prints them).
std::optional<std::vector<std::string>> loose_commit_parents(const fs::path& objects, std::string_view id) {
  const auto text = loose_commit(objects, id);
  if (!text) return std::nullopt;
  const auto is_id = [&](std::string_view p) { return p.size() == id.size() && is_lower_hex(p); };
  std::string_view rest = *text;
  const auto line = [&]() -> std::optional<std::string_view> {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view one = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return one;
  };
  const auto tree = line();
  if (!tree || !tree->starts_with("tree ") || !is_id(tree->substr(5))) return std::nullopt;
  std::vector<std::string> parents;
  while (rest.starts_with("parent ")) {
    const auto one = line();
    if (!one || !is_id(one->substr(7))) return std::nullopt;
    parents.emplace_back(one->substr(7));
  }
  return parents;
}

// Each commit the graph does not hold with its parents, from `starts` (not
// held) down to the commits it holds, as `parents_of` tells them (a
// pointer to them, or none); none when the walk reaches a commit it does
// not tell, or a parent that reads as no id.
template <class ParentsOf, class IsId>
std::optional<PrintedParents> newer_commits(const repos::CommitGraph& graph, const ParentsOf& parents_of,
                                            const std::vector<std::string>& starts, const IsId& is_id) {
  PrintedParents out;
  std::vector<std::string> stack = starts;
  while (!stack.empty()) {
    std::string commit = std::move(stack.back());
    stack.pop_back();
    if (out.contains(commit)) continue;
    const auto parents = parents_of(commit);
    if (!parents || !std::ranges::all_of(*parents, is_id)) return std::nullopt;
    for (const auto& p : *parents)
      if (!out.contains(p) && !repos::commit_graph_holds(graph, p)) stack.push_back(p);
    out.emplace(std::move(commit), *parents);
  }
  return out;
}

// The counts of what `head` (when not empty) and `commits` reach, from the
// commit-graph `graph` of the objects folder `objects`. The commits it does
// not hold, those made since it was written, are taken with their parents
// from their loose objects when every one of them is loose; else from the
// page's log when only HEAD's commit is among them and the page printed all
// of them (a few commits on HEAD since the graph was written are nearly
// always on the first page); else git lists them with their parents, down
// to the commits the graph holds (those its childless commits reach). Each
// is counted once, and the held commits they name are counted in the graph
// with the rest. A commit the graph holds has all its ancestors there too.
// None when that cannot tell for sure.
std::optional<PageCounts> counts_with_graph(const fs::path& cwd, const fs::path& objects,
                                            const repos::CommitGraph& graph, const std::string& head,
                                            const std::vector<std::string>& commits,
                                            const PageParents& page) {
  const std::size_t id_size = head.empty() ? (commits.empty() ? 0 : commits.front().size()) : head.size();
  if (id_size != 40 && id_size != 64) return std::nullopt;
  const auto is_id = [&](std::string_view id) { return id.size() == id_size && is_object_id(id); };
  std::vector<std::string> held, fresh;
  for (const auto& c : commits) {
    if (!is_id(c)) return std::nullopt;
    (repos::commit_graph_holds(graph, c) ? held : fresh).push_back(c);
  }
  const bool head_held = head.empty() || repos::commit_graph_holds(graph, head);
  if (fresh.empty() && head_held) {
    auto counted =
        repos::count_in_commit_graph(graph, head.empty() ? std::nullopt : std::optional(head), held);
    if (!counted) return std::nullopt;
    return PageCounts{counted->total, counted->head};
  }
  // Each commit the graph does not hold, with its parents.
  std::vector<std::string> newer_tips = fresh;
  if (!head_held) newer_tips.push_back(head);
  auto known = newer_commits(
      graph, [&](const std::string& c) { return loose_commit_parents(objects, c); }, newer_tips, is_id);
  // Else the page's log: it follows the newest tip's line first, so the
  // commits made on HEAD since the graph was written are nearly always its
  // first ones; another tip's may come anywhere in it or beyond it, so
  // theirs are listed at once instead of after the page.
  const bool head_alone = std::ranges::all_of(newer_tips, [&](const std::string& t) { return t == head; });
  if (!known && head_alone && page) {
    // The graph is readied for the count while the page's log still runs,
    // instead of after it.
    repos::ready_commit_graph_counts(graph);
    known = newer_commits(graph, page, newer_tips, is_id);
  }
  PrintedParents listed;
  if (known) {
    listed = std::move(*known);
  } else {
    auto graph_heads = repos::commit_graph_heads(graph);
    if (!graph_heads) return std::nullopt;
    // Hidden: the graph's childless commits, so that nothing it holds is
    // listed, and the tips it holds as well. Every commit it holds is
    // reached from the former and none it does not from either, so the
    // latter change nothing in the list; but git ends its walk once only
    // hidden commits are left to walk, and a newer branch made on a held
    // tip meets that tip at once instead of after the walk from the
    // childless commits down to it.
    repos::GitCall call{cwd, {"rev-list", "--parents", "--stdin"}};
    std::string input;
    for (const auto& t : newer_tips) input += t + "\n";
    for (const auto& h : *graph_heads) input += "^" + h + "\n";
    for (const auto& h : held) input += "^" + h + "\n";
    if (head_held && !head.empty()) input += "^" + head + "\n";
    call.input = std::move(input);
    auto listing = repos::exec_git(call);
    if (!listing || !listing->status.success()) return std::nullopt;
    for (std::string_view rest = listing->out; !rest.empty();) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) return std::nullopt;
      const auto words = proto::unicode::split_white_space(rest.substr(0, end));
      rest.remove_prefix(end + 1);
      if (words.empty() || !std::ranges::all_of(words, is_id)) return std::nullopt;
      const std::string commit(words.front());
      if (repos::commit_graph_holds(graph, commit)) return std::nullopt;
      auto& parents = listed[commit];
      for (std::size_t i = 1; i < words.size(); ++i) parents.emplace_back(words[i]);
    }
  }
  // The held commits to count from: the held tips, and the held parents of
  // commits not held (whose other parents must be listed too).
  std::vector<std::string> starts = std::move(held);
  for (const auto& [commit, parents] : listed)
    for (const auto& p : parents) {
      if (repos::commit_graph_holds(graph, p))
        starts.push_back(p);
      else if (!listed.contains(p))
        return std::nullopt;
    }
  for (const auto& f : fresh)
    if (!listed.contains(f)) return std::nullopt;

  // The head's: the listed commits it reaches, and the held ones they name.
  std::optional<std::vector<std::string>> head_starts;
  std::uint64_t head_fresh = 0;
  if (!head.empty()) {
    head_starts.emplace();
    if (head_held) {
      head_starts->push_back(head);
    } else {
      if (!listed.contains(head)) return std::nullopt;
      std::unordered_set<std::string> seen{head};
      std::vector<std::string> stack{head};
      while (!stack.empty()) {
        const std::string commit = std::move(stack.back());
        stack.pop_back();
        ++head_fresh;
        for (const auto& p : listed.at(commit)) {
          if (repos::commit_graph_holds(graph, p))
            head_starts->push_back(p);
          else if (seen.insert(p).second)
            stack.push_back(p);
        }
      }
    }
  }
  auto counted = repos::count_in_commit_graph(graph, head_starts, starts);
  if (!counted) return std::nullopt;
  PageCounts out;
  out.total = listed.size() + counted->total;
  if (!head.empty() && counted->head) out.head = head_fresh + *counted->head;
  return out;
}

// The first page's counts: kept from the repository's latest first page
// when nothing they follow from changed, from the difference when only the
// tips or the head moved, else counted. The commits counted are those of the
// head and refs just read (their objects go to git), so a ref moving while
// git counts cannot pair counts with the wrong inputs.
PageCounts first_page_counts(repos::HistoryCounts& table, const fs::path& cwd, const HistoryStart& start,
                             const PageFiles& files, const PageParents& page) {
  const std::optional<fs::path>& common = files.common;
  auto tips = ref_objects(start.refs_text);
  const std::string head = start.head.value_or("");
  std::optional<std::string> graph;
  if (common && tips && (head.empty() || is_object_id(head))) graph = files.graph;
  if (!graph) return count_afresh(cwd, start);

  repos::CountedHistory now{head, std::move(*tips), *graph, std::nullopt, std::nullopt};
  if (!head.empty()) {
    now.tips.push_back(head);
    std::ranges::sort(now.tips);
    now.tips.erase(std::unique(now.tips.begin(), now.tips.end()), now.tips.end());
  }
  auto last = table.find(*common);
  if (last && last->graph != now.graph) last.reset();

  // Counted from the commit-graph, when it holds every tip and nothing else
  // decides what they reach: no shallow boundary, no grafts (replaced
  // objects already leave no graph state).
  const bool same_inputs = last && last->head == now.head && last->tips == now.tips && last->total &&
                           (head.empty() || last->head_count);
  if (!same_inputs && now.graph == kUncutGraph) {
    if (auto commits = ref_commits(start.refs_text)) {
      auto graph = repos::open_commit_graph(*common / "objects");
      if (auto counted = graph ? counts_with_graph(cwd, *common / "objects", *graph, head, *commits, page)
                               : std::nullopt) {
        now.total = counted->total;
        now.head_count = counted->head;
        if (graph_state(*common) == now.graph) table.keep(*common, now);
        return *counted;
      }
    }
  }

  // The head's count: kept, moved by the commits between the two heads, or
  // counted.
  auto head_count = beside([&]() -> std::optional<std::uint64_t> {
    if (head.empty()) return std::nullopt;
    if (last && last->head_count && !last->head.empty()) {
      if (last->head == head) return last->head_count;
      auto sides = repos::run_git(cwd, {"rev-list", "--left-right", "--count", last->head + "..." + head});
      if (sides) {
        const auto words = proto::unicode::split_white_space(*sides);
        if (words.size() == 2) {
          auto gone = read_count(words[0]), added = read_count(words[1]);
          if (gone && added && *gone <= *last->head_count) return *last->head_count - *gone + *added;
        }
      }
    }
    return count_reached(cwd, {head});
  });
  // All refs' count: the same with the tips.
  std::optional<std::uint64_t> total;
  if (last && last->total) {
    if (last->tips == now.tips) {
      total = last->total;
    } else {
      auto gone = beside([&] { return count_reached(cwd, last->tips, now.tips); });
      auto added = count_reached(cwd, now.tips, last->tips);
      auto lost = gone.get();
      if (added && lost && *lost <= *last->total + *added) total = *last->total + *added - *lost;
    }
  }
  // Counted afresh: the head's commits and those the refs reach beyond
  // them, a short walk when the refs are near HEAD, instead of a second
  // walk of the whole history beside the head's.
  std::future<std::optional<std::uint64_t>> beyond_head;
  if (!total && !head.empty()) {
    beyond_head = beside([&] { return count_reached(cwd, now.tips, {head}); });
  } else if (!total) {
    total = count_reached(cwd, now.tips);
  }
  now.head_count = head_count.get();
  if (beyond_head.valid()) {
    if (auto beyond = beyond_head.get(); beyond && now.head_count) total = *now.head_count + *beyond;
    if (!total) total = count_reached(cwd, now.tips);
  }
  now.total = total;
  // Kept only when the graph state still reads the same after the counts.
  if (graph_state(*common) == now.graph && (now.total || now.head_count)) table.keep(*common, now);
  return PageCounts{now.total, now.head_count};
}

// The commit each of `names` names, as "verify base" (`rev-parse --verify
// --quiet <name>^{commit}`) tells: asked of one `cat-file --batch-check`,
// which reads each name the way `rev-parse --verify` does; asked of
// `rev-parse` one at a time when that answer is not one line a name. None
// for a name that names no commit.
std::vector<std::optional<std::string>> commits_named(const fs::path& cwd, const std::vector<std::string>& names) {
  std::vector<std::optional<std::string>> out(names.size());
  // A name comes from git or from a fixed list, never from a request;
  // still, one that reads as an option is not asked about (nor one that
  // cannot be a ref name on a line of its own).
  const auto askable = [](const std::string& name) {
    return !name.empty() && !name.starts_with('-') && name.find_first_of("\r\n") == std::string::npos;
  };
  const auto is_commit_id = [](std::string_view id) { return (id.size() == 40 || id.size() == 64) && is_object_id(id); };
  std::string input;
  for (const auto& name : names)
    if (askable(name)) input += name + "^{commit}\n";
  if (input.empty()) return out;
  repos::GitCall call{cwd, {"cat-file", "--batch-check=%(objectname)"}};
  call.input = std::move(input);
  if (auto answer = repos::exec_git(call); answer && answer->status.success()) {
    std::vector<std::string_view> lines;
    for (std::string_view rest = answer->out; !rest.empty();) {
      const auto end = rest.find('\n');
      lines.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const auto asked = static_cast<std::size_t>(std::ranges::count_if(names, askable));
    if (lines.size() == asked) {
      std::size_t line = 0;
      for (std::size_t i = 0; i < names.size(); ++i)
        if (askable(names[i]))
          if (const auto id = lines[line++]; is_commit_id(id)) out[i] = std::string(id);
      return out;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!askable(names[i])) continue;
    auto id = repos::run_git(cwd, {"rev-parse", "--verify", "--quiet", names[i] + "^{commit}"});
    if (id && is_commit_id(*id)) out[i] = std::move(*id);
  }
  return out;
}

constexpr std::string_view kFixedBases[] = {"upstream/main", "origin/main", "upstream/master", "origin/master"};

// A ref name git reads as it stands, wherever it stands: plain characters,
// no empty, dotted or locked component, not a name git could also read as
// an abbreviated object id or a pseudo-ref, nor one of the worktree
// prefixes.
bool plain_ref_name(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  const bool plain = std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/';
  });
  if (!plain || name.find("//") != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find("/.") != std::string_view::npos || name.find(".lock/") != std::string_view::npos ||
      name.starts_with('/') || name.starts_with('.') || name.starts_with('-') || name.ends_with('/') ||
      name.ends_with('.') || name.ends_with(".lock"))
    return false;
  if (name.size() >= 4 && is_object_id(name)) return false;
  if (std::ranges::none_of(name, [](char c) { return std::islower(static_cast<unsigned char>(c)); })) return false;
  return !name.starts_with("main-worktree/") && !name.starts_with("worktrees/");
}

// What the HEAD file of a checkout says, in its simplest forms: on the
// branch `branch`, or detached at `detached`; neither when it says
// anything else or refs are kept other than in files.
struct HeadFile {
  std::optional<std::string> branch;  // the branch's name below "refs/heads/"
  std::optional<std::string> detached;
};

HeadFile read_head_file(const PageFiles& files) {
  if (!files.git_dir || !files.common) return {};
  std::error_code ec;
  if (fs::exists(*files.common / "reftable", ec) || ec) return {};
  const fs::path head = *files.git_dir / "HEAD";
  if (fs::symlink_status(head, ec).type() != fs::file_type::regular || ec) return {};
  auto text = file_text(head);
  if (!text || !*text || (*text)->size() > 4096 || !(*text)->ends_with('\n')) return {};
  const std::string_view line = std::string_view(**text).substr(0, (*text)->size() - 1);
  if ((line.size() == 40 || line.size() == 64) && is_object_id(line)) return HeadFile{std::nullopt, std::string(line)};
  if (!line.starts_with("ref: refs/heads/") || !plain_ref_name(line.substr(16))) return {};
  return HeadFile{std::string(line.substr(16)), std::nullopt};
}

// The refs as a page read them: the listing of the refs call (the refs
// below refs/heads, refs/remotes and refs/tags that resolve, with their
// objects' types) and the files of the git folders, from which some of
// what git would answer about a name can be told without asking it. Each
// answer is sure or none.
class ListedRefs {
 public:
  struct Listed {
    std::string object, type, peeled, peeled_type, symref, upstream;
  };

  // `page_text`: the refs as `kPageRefsFormat` prints them.
  ListedRefs(std::string_view page_text, const PageFiles& files) : files_(files) {
    const auto fields = nul_fields(page_text);
    std::size_t at = 0;
    for (; at + 7 <= fields.size(); at += 7) {
      for (std::size_t k = 0; k < 6; ++k) {
        text_ += fields[at + k];
        text_ += '\0';
      }
      const std::string_view name = without_leading_newlines(fields[at]);
      if (name.empty()) continue;
      listed_.emplace(std::string(name), Listed{std::string(fields[at + 1]), std::string(fields[at + 2]),
                                                std::string(fields[at + 3]), std::string(fields[at + 4]),
                                                std::string(fields[at + 5]), std::string(fields[at + 6])});
    }
    for (; at < fields.size(); ++at) text_ += fields[at];  // what followed the last ref
    if (!files_.common || !files_.git_dir) return;
    std::error_code ec;
    if (fs::exists(*files_.common / "reftable", ec) || ec) return;
    auto packed = file_text(*files_.common / "packed-refs");
    if (!packed) return;
    if (*packed) {
      // "<object> <name>" lines, a "^<object>" line after a peeled tag,
      // "#" lines of the header.
      for (std::string_view rest = **packed; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == '^') continue;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return;
        packed_.emplace(line.substr(space + 1));
      }
    }
    readable_ = true;
  }

  enum class State { Absent, Listed, Unsure };

  // Whether git finds the ref `full`: listed; surely absent (no loose file
  // in either git folder, no packed line); or unsure (present but not
  // listed: broken, not a ref, kept per worktree...).
  State state(const std::string& full, const Listed** found = nullptr) const {
    if (!readable_) return State::Unsure;
    if (auto it = listed_.find(full); it != listed_.end()) {
      if (found) *found = &it->second;
      return State::Listed;
    }
    if (full.starts_with("refs/worktree/") || full.starts_with("refs/bisect/") || full.starts_with("refs/rewritten/"))
      return State::Unsure;
    for (const auto& folder : {*files_.common, *files_.git_dir}) {
      std::error_code ec;
      const auto status = fs::symlink_status(folder / fs::path(full), ec);
      if (status.type() != fs::file_type::not_found) return State::Unsure;
    }
    return packed_.contains(full) ? State::Unsure : State::Absent;
  }

  // The commit a listed ref's object peels to: none for a tree or a blob.
  static std::optional<std::optional<std::string>> commit_of(const Listed& ref) {
    if (ref.type == "commit") return std::optional<std::string>(ref.object);
    if (ref.type == "tag") {
      if (ref.peeled_type == "commit") return std::optional<std::string>(ref.peeled);
      if (ref.peeled_type == "tree" || ref.peeled_type == "blob") return std::optional<std::string>();
      return std::nullopt;  // a tag of a tag
    }
    if (ref.type == "tree" || ref.type == "blob") return std::optional<std::string>();
    return std::nullopt;
  }

  // The commit `name` names as "verify base" reads it (git's order of
  // places for a short name, the first found taken): outer none when the
  // files cannot tell.
  std::optional<std::optional<std::string>> commit_named(std::string_view name) const {
    if (!plain_ref_name(name)) return std::nullopt;
    const std::string n(name);
    for (const std::string& full :
         {n, "refs/" + n, "refs/tags/" + n, "refs/heads/" + n, "refs/remotes/" + n, "refs/remotes/" + n + "/HEAD"}) {
      const Listed* ref = nullptr;
      switch (state(full, &ref)) {
        case State::Absent: continue;
        case State::Unsure: return std::nullopt;
        case State::Listed: return commit_of(*ref);
      }
    }
    return std::optional<std::string>();
  }

  // HEAD's commit as "head" reads it: outer none when the files cannot
  // tell.
  std::optional<std::optional<std::string>> head_commit(const HeadFile& head) const {
    if (head.detached) {
      // A detached HEAD is known to name a commit when a listed ref names
      // that commit too.
      for (const auto& [name, ref] : listed_)
        if ((ref.type == "commit" && ref.object == *head.detached) ||
            (ref.type == "tag" && ref.peeled_type == "commit" && ref.peeled == *head.detached))
          return head.detached;
      return std::nullopt;
    }
    if (!head.branch) return std::nullopt;
    const Listed* ref = nullptr;
    switch (state("refs/heads/" + *head.branch, &ref)) {
      case State::Absent: return std::optional<std::string>();  // not born yet
      case State::Unsure: return std::nullopt;
      case State::Listed: return commit_of(*ref);
    }
    return std::nullopt;
  }

  // The refs as the refs call prints them.
  const std::string& text() const { return text_; }

  // The upstream of the branch `branch` as "upstream" answers: none when
  // that fails; outer none when the files cannot tell. Told when the
  // upstream is a branch or a remote-tracking branch and git finds nothing
  // else under its short name, so that every way git shortens it gives that
  // name and reads it back as the same ref.
  std::optional<std::optional<std::string>> upstream_of(const std::string& branch) const {
    const Listed* ref = nullptr;
    if (state("refs/heads/" + branch, &ref) != State::Listed || !ref->symref.empty()) return std::nullopt;
    const std::string& full = ref->upstream;
    if (full.empty()) return std::optional<std::string>();
    std::string shortened;
    for (std::string_view prefix : {"refs/heads/", "refs/remotes/"})
      if (full.starts_with(prefix)) shortened = full.substr(prefix.size());
    if (!plain_ref_name(shortened)) return std::nullopt;
    const std::string& n = shortened;
    for (const std::string& other :
         {n, "refs/" + n, "refs/tags/" + n, "refs/heads/" + n, "refs/remotes/" + n, "refs/remotes/" + n + "/HEAD"})
      if (other != full && state(other) != State::Absent) return std::nullopt;
    const Listed* upstream = nullptr;
    switch (state(full, &upstream)) {
      case State::Absent: return std::optional<std::string>();  // never fetched: git finds no such ref
      case State::Unsure: return std::nullopt;
      case State::Listed: break;
    }
    if (!upstream->symref.empty()) return std::nullopt;
    return std::optional<std::string>(shortened);
  }

  // The default branch of `remote` as "remote default" answers: none when
  // that fails; outer none when the files cannot tell. The answer is the
  // symbolic ref's target without "refs/remotes/", as long as no ref that
  // git looks at first has that short name.
  std::optional<std::optional<std::string>> remote_head(const std::string& remote) const {
    const std::string ref = "refs/remotes/" + remote + "/HEAD";
    if (state(ref) == State::Absent) return std::optional<std::string>();
    if (!readable_) return std::nullopt;
    const fs::path file = *files_.common / fs::path(ref);
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular || ec) return std::nullopt;
    auto text = file_text(file);
    if (!text || !*text || (*text)->size() > 4096 || !(*text)->ends_with('\n')) return std::nullopt;
    const std::string_view line = std::string_view(**text).substr(0, (*text)->size() - 1);
    if (!line.starts_with("ref: refs/remotes/") || line.ends_with("/HEAD")) return std::nullopt;
    const std::string target(line.substr(5));
    const std::string shortened = target.substr(13);
    if (!plain_ref_name(shortened)) return std::nullopt;
    const Listed* listed = nullptr;
    const State at_target = state(target, &listed);
    if (at_target == State::Unsure || (at_target == State::Listed && !listed->symref.empty())) return std::nullopt;
    for (const std::string& full : {shortened, "refs/" + shortened, "refs/tags/" + shortened, "refs/heads/" + shortened})
      if (state(full) != State::Absent) return std::nullopt;
    return std::optional<std::string>(shortened);
  }

 private:
  const PageFiles& files_;
  std::string text_;
  std::unordered_map<std::string, Listed> listed_;
  std::unordered_set<std::string> packed_;
  bool readable_ = false;
};

// The commits `head` has that `base` has not and the other way round, as
// "ahead/behind" counts them; kept per repository for a graph state that
// reads the same before and after, since commits do not change.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ahead_behind(repos::HistoryCounts& table, const fs::path& cwd,
                                                                    const PageFiles& files, const std::string& head,
                                                                    const std::string& base) {
  const bool keyed = files.common && files.graph;
  if (keyed)
    if (auto kept = table.find_sides(*files.common, *files.graph, head, base)) return kept;
  auto counts = repos::run_git(cwd, {"rev-list", "--left-right", "--count", head + "..." + base});
  if (!counts) return std::nullopt;
  const auto words = proto::unicode::split_white_space(*counts);
  if (words.size() < 2) return std::nullopt;
  auto ahead = read_count(words[0]);
  auto behind = read_count(words[1]);
  if (!ahead || !behind) return std::nullopt;
  const std::pair sides{*ahead, *behind};
  if (keyed && graph_state(*files.common) == files.graph) table.keep_sides(*files.common, *files.graph, head, base, sides);
  return sides;
}

// The comparison of a checkout on a branch (`on_branch`, none when the
// HEAD file did not tell) with the first base that answers. Every question
// before the ahead/behind count is asked at once (they are reads, so the
// answer is the one asked in turn would give); those whose answer the
// files already tell are not asked, and a candidate's commit only once a
// candidate before it has failed.
std::optional<BranchComparison> compare_with_base(repos::HistoryCounts& table, const fs::path& cwd,
                                                  const PageFiles& files, const ListedRefs& refs,
                                                  const std::string& head, const HeadFile& head_file) {
  std::optional<bool> on_branch;
  if (head_file.branch) on_branch = true;
  if (head_file.detached) on_branch = false;
  if (on_branch == false) return std::nullopt;
  auto tracked = beside([&]() -> std::optional<std::string> {
    if (head_file.branch)
      if (auto told = refs.upstream_of(*head_file.branch)) return std::move(*told);
    auto up = repos::run_git(cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
    if (up && !up->empty()) return std::move(*up);
    return std::nullopt;
  });
  auto remote_head = [&](const std::string& remote) -> std::optional<std::string> {
    if (auto told = refs.remote_head(remote)) return std::move(*told);
    auto answer = repos::run_git(cwd, {"symbolic-ref", "--quiet", "--short", "refs/remotes/" + remote + "/HEAD"});
    if (answer && !answer->empty()) return std::move(*answer);
    return std::nullopt;
  };
  auto upstream_head = beside([&] { return remote_head("upstream"); });
  auto origin_head = beside([&] { return remote_head("origin"); });
  if (!on_branch) on_branch = repos::run_git(cwd, {"symbolic-ref", "--quiet", "--short", "HEAD"}).has_value();

  std::vector<std::string> candidates;
  if (auto name = upstream_head.get()) candidates.push_back(std::move(*name));
  if (auto name = origin_head.get()) candidates.push_back(std::move(*name));
  candidates.insert(candidates.end(), std::begin(kFixedBases), std::end(kFixedBases));
  if (auto up = tracked.get()) candidates.push_back(std::move(*up));
  if (!*on_branch) return std::nullopt;

  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (auto& base : candidates)
    if (seen.insert(base).second) unique.push_back(std::move(base));
  // The commit of each candidate, from the refs read when they tell, else
  // asked of git together with the others not yet known.
  std::unordered_map<std::string, std::optional<std::string>> commit_of;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (!commit_of.contains(unique[i])) {
      std::vector<std::string> asked;
      for (std::size_t j = i; j < unique.size(); ++j) {
        if (commit_of.contains(unique[j])) continue;
        if (auto told = refs.commit_named(unique[j])) {
          commit_of.emplace(unique[j], std::move(*told));
        } else {
          asked.push_back(unique[j]);
        }
      }
      auto found = commits_named(cwd, asked);
      for (std::size_t j = 0; j < asked.size(); ++j) commit_of.emplace(asked[j], std::move(found[j]));
    }
    const auto& commit = commit_of.at(unique[i]);
    if (!commit) continue;
    auto sides = ahead_behind(table, cwd, files, head, *commit);
    if (!sides) continue;
    return BranchComparison{unique[i], sides->first, sides->second};
  }
  return std::nullopt;
}

// The branch tips from the refs call, when it printed their objects.
//
// The tips log lists the commits of HEAD, the branches and the remote
// branches, each once (the first time it is named, HEAD first, then each
// kind in the order of the ref names), sorted newest commit date first,
// ties kept in that order. Each is told here from its object only when its
// form leaves no doubt how git reads it: one tree, its parents each once,
// then one author and one committer of plain idents, no encoding of its
// own, no NUL, and a subject of plain lines (none ending in white space or
// holding a carriage return). Anything else, and every case where git
// would not read the objects as they stand (grafts, a shallow history,
// replaced objects) or would print them in another encoding than their
// own, is left to the tips log.

bool space_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One ref of the refs call's output with the tips' fields.
struct ListedTip {
  std::string_view name, object, type, date, raw;
};

struct TipsListing {
  std::string page_text;  // the refs as `kPageRefsFormat` alone prints them
  std::vector<ListedTip> tips;
};

// The output of the refs call with `kTipsFormat` split into the listing
// without it and each branch's object; none when it does not read so.
std::optional<TipsListing> split_tips_listing(std::string_view text) {
  TipsListing out;
  std::size_t at = 0;
  const auto field = [&](std::string_view& f) {
    const auto end = text.find('\0', at);
    if (end == std::string_view::npos) return false;
    f = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  while (at < text.size()) {
    if (base::trim_white_space(text.substr(at)).empty()) {
      out.page_text += text.substr(at);
      break;
    }
    std::string_view f[7];
    for (auto& one : f)
      if (!field(one)) return std::nullopt;
    for (auto one : f) {
      out.page_text += one;
      out.page_text += '\0';
    }
    const std::string_view name = without_leading_newlines(f[0]);
    std::string_view size;
    if (!field(size)) return std::nullopt;
    if (name.starts_with("refs/tags/")) {
      if (!size.empty()) return std::nullopt;
      continue;
    }
    if (f[2] != "commit") {
      // Printed without its object; the tips log tells what git makes of it.
      if (!size.empty()) return std::nullopt;
      out.tips.push_back(ListedTip{name, f[1], f[2], {}, {}});
      continue;
    }
    std::string_view date;
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    if (size.empty() || ec != std::errc() || end != size.data() + size.size() || !field(date) ||
        bytes >= text.size() - at || text[at + bytes] != '\0')
      return std::nullopt;
    out.tips.push_back(ListedTip{name, f[1], f[2], date, text.substr(at, bytes)});
    at += bytes + 1;
  }
  return out;
}

// "<name> <<e-mail>> <seconds> <+|-hhmm>" with nothing git could read
// another way: a name that neither starts nor ends with white space, no
// angle bracket but the two, the seconds without a leading zero and below
// what the commit-graph keeps.
struct PlainIdent {
  std::string_view name, email;
  std::uint64_t seconds = 0;
};

std::optional<PlainIdent> plain_ident(std::string_view line) {
  PlainIdent out;
  const auto open = line.find('<');
  const auto close = line.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || open < 2 ||
      line[open - 1] != ' ' || line.find_first_of("<>", close + 1) != std::string_view::npos ||
      line.find('<', open + 1) < close)
    return std::nullopt;
  out.name = line.substr(0, open - 1);
  out.email = line.substr(open + 1, close - open - 1);
  if (space_char(out.name.front()) || space_char(out.name.back())) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view seconds = rest.substr(0, space), zone = rest.substr(space + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (seconds.empty() || seconds.size() > 11 || !std::ranges::all_of(seconds, digit) ||
      (seconds.size() > 1 && seconds.front() == '0'))
    return std::nullopt;
  std::from_chars(seconds.data(), seconds.data() + seconds.size(), out.seconds);
  if (out.seconds >= (std::uint64_t{1} << 34)) return std::nullopt;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !std::ranges::all_of(zone.substr(1), digit))
    return std::nullopt;
  return out;
}

struct ToldTip {
  GitHistoryCommit commit;
  std::uint64_t committed = 0;
};

// The tip `tip` as the tips log prints it, from its object; none when its
// form leaves any doubt.
std::optional<ToldTip> tip_from_object(const ListedTip& tip) {
  const std::string_view raw = tip.raw;
  const std::size_t id_size = tip.object.size();
  // Git reads an id in either case and prints it in lower case, as the
  // listing prints the tip's own.
  const auto is_id = [&](std::string_view id) { return id.size() == id_size && is_lower_hex(id); };
  if (tip.type != "commit" || (id_size != 40 && id_size != 64) || !is_object_id(tip.object) ||
      raw.find('\0') != std::string_view::npos)
    return std::nullopt;
  const auto blank = raw.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::string_view rest = raw.substr(0, blank + 1); !rest.empty();) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  ToldTip out;
  GitHistoryCommit& c = out.commit;
  std::size_t at = 0;
  if (lines.size() < 3 || !lines[at].starts_with("tree ") || !is_id(lines[at].substr(5))) return std::nullopt;
  for (++at; at < lines.size() && lines[at].starts_with("parent "); ++at) {
    const std::string_view parent = lines[at].substr(7);
    if (!is_id(parent) || std::ranges::find(c.parent_shas, parent) != c.parent_shas.end())
      return std::nullopt;
    c.parent_shas.emplace_back(parent);
  }
  if (at + 2 > lines.size() || !lines[at].starts_with("author ") || !lines[at + 1].starts_with("committer "))
    return std::nullopt;
  const auto author = plain_ident(lines[at].substr(7));
  const auto committer = plain_ident(lines[at + 1].substr(10));
  if (!author || !committer) return std::nullopt;
  for (at += 2; at < lines.size(); ++at) {
    const std::string_view line = lines[at];
    if (line.starts_with(' ')) continue;  // the rest of a header of several lines
    const std::string_view key = line.substr(0, line.find(' '));
    if (key == "tree" || key == "parent" || key == "author" || key == "committer" || key == "encoding")
      return std::nullopt;
  }
  // The subject: the first paragraph's lines, joined by spaces.
  std::string subject;
  std::string_view message = raw.substr(blank + 2);
  if (!message.empty() && message.front() == '\n') return std::nullopt;
  while (!message.empty()) {
    const auto end = message.find('\n');
    const std::string_view line = message.substr(0, end);
    if (line.empty()) break;
    if (line.find('\r') != std::string_view::npos || space_char(line.back())) return std::nullopt;
    if (!subject.empty()) subject += ' ';
    subject += line;
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  c.sha = std::string(tip.object);
  c.subject = cut_chars(subject, kSubjectChars);
  c.author_name = cut_chars(author->name, kNameChars);
  c.author_email = cut_chars(author->email, kEmailChars);
  c.authored_at = cut_chars(tip.date, kDateChars);
  out.committed = committer->seconds;
  return out;
}

// The branch tips as the tips log gives them, from `listing` and the head
// `head`; none when one cannot be told so.
std::optional<std::vector<GitHistoryCommit>> tips_from_listing(
    const TipsListing& listing, const std::optional<std::string>& head,
    const std::map<std::string, std::vector<GitRefLabel>>& refs) {
  std::vector<const ListedTip*> named;
  if (head) {
    const auto at = std::ranges::find_if(listing.tips, [&](const ListedTip& t) { return t.object == *head; });
    if (at == listing.tips.end()) return std::nullopt;  // no listed ref names HEAD's commit
    named.push_back(&*at);
  }
  for (std::string_view kind : {"refs/heads/", "refs/remotes/"})
    for (const auto& t : listing.tips)
      if (t.name.starts_with(kind)) named.push_back(&t);
  std::vector<ToldTip> told;
  std::unordered_set<std::string_view> seen;
  for (const ListedTip* t : named) {
    if (t->type != "commit") return std::nullopt;
    if (!seen.insert(t->object).second) continue;
    auto one = tip_from_object(*t);
    if (!one) return std::nullopt;
    told.push_back(std::move(*one));
  }
  std::ranges::stable_sort(told, std::greater{}, &ToldTip::committed);
  std::vector<GitHistoryCommit> out;
  out.reserve(told.size());
  for (auto& t : told) {
    if (auto it = refs.find(t.commit.sha); it != refs.end()) t.commit.refs = it->second;
    out.push_back(std::move(t.commit));
  }
  return out;
}

// Whether `text` holds `word` in any case (ASCII).
bool holds_word(std::string_view text, std::string_view word) {
  const auto lower = proto::unicode::ascii_lower(text);
  return lower.find(word) != std::string::npos;
}

// Whether git's configuration, as the files it reads tell, may have the
// tips log print commits in another encoding than their own
// (`i18n.logOutputEncoding`, `i18n.commitEncoding`) or bring in files this
// does not read (an include): any file naming either word, or one that
// cannot be read, says it may.
bool may_reencode(const PageFiles& files) {
  std::vector<fs::path> read{"/etc/gitconfig"};
  // The system file of a git installed under another prefix.
  if (const char* path = std::getenv("PATH")) {
    for (std::string_view rest = path; !rest.empty();) {
      const auto end = rest.find(':');
      const fs::path dir(std::string(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (dir.empty() || ::access((dir / "git").c_str(), X_OK) != 0) continue;
      std::error_code ec;
      const fs::path real = fs::canonical(dir / "git", ec);
      if (ec) return true;
      read.push_back(real.parent_path().parent_path() / "etc" / "gitconfig");
      read.push_back(dir.parent_path() / "etc" / "gitconfig");
      break;
    }
  }
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) read.push_back(fs::path(xdg) / "git" / "config");
  if (home && *home) {
    if (!xdg || !*xdg) read.push_back(fs::path(home) / ".config" / "git" / "config");
    read.push_back(fs::path(home) / ".gitconfig");
  }
  if (!files.common || !files.git_dir) return true;
  read.push_back(*files.common / "config");
  read.push_back(*files.common / "config.worktree");
  read.push_back(*files.git_dir / "config.worktree");
  for (const auto& file : read) {
    auto text = file_text(file);
    if (!text) return true;
    if (*text && (holds_word(**text, "encoding") || holds_word(**text, "include"))) return true;
  }
  return false;
}

// Whether the refs call of a first page is to print the tips' objects: the
// repository's commits are read as they stand (no shallow boundary, no
// grafts, no replaced objects), its log prints them in their own
// encoding, and it has few refs (whose objects the call would read). A
// ref both packed and loose counts twice.
bool tips_from_refs(const PageFiles& files) {
  if (!files.common || files.graph != kUncutGraph || !files.packed_refs) return false;
  std::size_t refs = 0;
  const std::string& packed = *files.packed_refs;
  for (std::size_t at = packed.find(" refs/"); at != std::string::npos; at = packed.find(" refs/", at + 1))
    if (++refs > kRefsForTips) return false;
  for (const char* kind : {"heads", "remotes", "tags"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(*files.common / "refs" / kind, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_directory(ec) && ++refs > kRefsForTips) return false;
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
  }
  return !may_reencode(files);
}

}  // namespace

namespace repos {

std::map<std::string, std::vector<GitRefLabel>> parse_history_refs(std::string_view text) {
  std::map<std::string, std::vector<GitRefLabel>> out;
  auto fields = nul_fields(text);
  for (std::size_t at = 0; at + 6 <= fields.size(); at += 6) {
    const std::string_view name = without_leading_newlines(fields[at]);
    if (name.empty() || !fields[at + 5].empty()) continue;
    std::string_view kind;
    std::string_view label;
    for (auto [prefix, k] : {std::pair<std::string_view, std::string_view>{"refs/heads/", "branch"},
                             {"refs/remotes/", "remote"},
                             {"refs/tags/", "tag"}}) {
      if (name.starts_with(prefix)) {
        kind = k;
        label = name.substr(prefix.size());
        break;
      }
    }
    if (kind.empty()) continue;
    std::string commit;
    if (fields[at + 2] == "tag") {
      if (fields[at + 4] != "commit") continue;
      commit = fields[at + 3];
    } else if (fields[at + 2] == "commit") {
      commit = fields[at + 1];
    } else {
      continue;
    }
    out[commit].push_back(GitRefLabel{std::string(kind), cut_chars(label, kLabelChars)});
  }
  for (auto& [commit, list] : out)
    std::ranges::stable_sort(list, [](const GitRefLabel& a, const GitRefLabel& b) {
      const int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
      return ra != rb ? ra < rb : a.label < b.label;
    });
  return out;
}

std::vector<GitHistoryCommit> parse_history_log(std::string_view text,
                                                const std::map<std::string, std::vector<GitRefLabel>>& refs) {
  std::vector<GitHistoryCommit> out;
  auto fields = nul_fields(text);
  out.reserve(fields.size() / 6);
  for (std::size_t at = 0; at + 6 <= fields.size(); at += 6) {
    const std::string_view sha = without_leading_newlines(fields[at]);
    if (sha.empty()) continue;
    GitHistoryCommit c;
    c.sha = std::string(sha);
    for_each_parent(fields[at + 1], [&](std::string_view p) { c.parent_shas.emplace_back(p); });
    c.subject = cut_chars(fields[at + 2], kSubjectChars);
    c.author_name = cut_chars(fields[at + 3], kNameChars);
    c.author_email = cut_chars(fields[at + 4], kEmailChars);
    c.authored_at = cut_chars(fields[at + 5], kDateChars);
    if (auto it = refs.find(c.sha); it != refs.end()) c.refs = it->second;
    out.push_back(std::move(c));
  }
  return out;
}

bool git_history_matches(std::string_view query, const GitHistoryCommit& commit) {
  return HistoryQuery(query).matches(commit);
}

HistoryQuery::HistoryQuery(std::string_view query) {
  const std::string_view trimmed = base::trim_white_space(query);
  empty_ = trimmed.empty();
  prefix_ = proto::unicode::ascii_lower(trimmed);
  for (auto word : proto::unicode::split_white_space(trimmed)) {
    words_.push_back(lower_chars(word));
    ascii_words_ = ascii_words_ && std::ranges::all_of(words_.back(), [](char32_t c) { return c < 0x80; });
  }
}

bool HistoryQuery::matches(const GitHistoryCommit& commit) const { return matches(commit.sha, commit.subject); }

bool HistoryQuery::matches(std::string_view sha, std::string_view subject) const {
  if (empty_) return true;
  if (sha.size() >= prefix_.size() &&
      std::ranges::equal(sha.substr(0, prefix_.size()), prefix_, [](char a, char b) { return ascii_lower(a) == b; }))
    return true;
  const bool ascii_text = std::ranges::all_of(sha, is_ascii) && std::ranges::all_of(subject, is_ascii);
  if (ascii_text) {
    // A word with a character beyond ASCII cannot occur in ASCII text.
    if (!ascii_words_) return false;
    // The hash, a space, then the subject, walked in place.
    const auto at = [&](std::size_t i) {
      if (i < sha.size()) return ascii_lower(sha[i]);
      return i == sha.size() ? ' ' : ascii_lower(subject[i - sha.size() - 1]);
    };
    const std::size_t length = sha.size() + 1 + subject.size();
    for (const auto& word : words_) {
      std::size_t from = 0;
      for (char32_t ch : word) {
        while (from < length && static_cast<char32_t>(at(from)) != ch) ++from;
        if (from == length) return false;
        ++from;
      }
    }
    return true;
  }
  const std::u32string text = lower_chars(std::string(sha) + " " + std::string(subject));
  for (const auto& word : words_) {
    std::size_t from = 0;
    for (char32_t ch : word) {
      const auto found = text.find(ch, from);
      if (found == std::u32string::npos) return false;
      from = found + 1;
    }
  }
  return true;
}

std::vector<GitHistoryCommit> compact_history_commits(const std::vector<GitHistoryCommit>& commits,
                                                      const std::unordered_set<std::string>& visible) {
  // Commits are walked by number: one table from hash to number, then plain
  // vectors. Parents the history does not hold get numbers past its end and
  // stand for themselves, like visible commits.
  const std::size_t n = commits.size();
  std::unordered_map<std::string_view, std::uint32_t> number;
  number.reserve(n);
  for (std::size_t i = 0; i < n; ++i) number.emplace(commits[i].sha, static_cast<std::uint32_t>(i));
  std::vector<std::string_view> outside;
  std::vector<std::vector<std::uint32_t>> parents(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& p : commits[i].parent_shas) {
      auto it = number.find(p);
      if (it == number.end()) {
        outside.push_back(p);
        it = number.emplace(outside.back(), static_cast<std::uint32_t>(n + outside.size() - 1)).first;
      }
      parents[i].push_back(it->second);
    }
  }
  std::vector<char> shown(n, 0);
  for (std::size_t i = 0; i < n; ++i) shown[i] = visible.contains(commits[i].sha) ? 1 : 0;
  const auto terminal = [&](std::uint32_t id) { return id >= n || shown[id]; };
  const auto sha_of = [&](std::uint32_t id) -> std::string_view {
    return id < n ? std::string_view(commits[id].sha) : outside[id - n];
  };

  using Result = FirstSeenIds;
  struct Frame {
    std::uint32_t id;
    Result result;
    std::size_t next = 0;
  };
  std::vector<std::vector<std::uint32_t>> memo(n);
  std::vector<char> memoised(n, 0), on_stack(n, 0);

  // The nearest visible ancestors through every path from `start`.
  auto nearest = [&](std::uint32_t start) -> std::vector<std::uint32_t> {
    if (terminal(start)) return {start};
    if (memoised[start]) return memo[start];
    std::vector<Frame> stack;
    on_stack[start] = 1;
    stack.push_back(Frame{start, {}, 0});
    while (true) {
      Frame& top = stack.back();
      const auto& ps = parents[top.id];
      if (top.next < ps.size()) {
        const std::uint32_t p = ps[top.next++];
        if (terminal(p)) {
          top.result.add_one(p);
        } else if (memoised[p]) {
          top.result.add(memo[p]);
        } else if (!on_stack[p]) {
          on_stack[p] = 1;
          stack.push_back(Frame{p, {}, 0});
        }
        continue;
      }
      on_stack[top.id] = 0;
      memo[top.id] = top.result.list;
      memoised[top.id] = 1;
      std::vector<std::uint32_t> done = std::move(top.result.list);
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().result.add(done);
    }
  };

  std::vector<GitHistoryCommit> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!shown[i]) continue;
    GitHistoryCommit copy = commits[i];
    Result found;
    for (auto p : parents[i]) found.add(nearest(p));
    copy.parent_shas.clear();
    for (auto id : found.list) copy.parent_shas.emplace_back(sha_of(id));
    out.push_back(std::move(copy));
  }
  return out;
}

HistorySearch::HistorySearch(const HistoryQuery& query, std::uint64_t from, std::uint64_t limit)
    : query_(query), from_(from), end_(from + std::min(limit, std::numeric_limits<std::uint64_t>::max() - from)) {}

std::vector<std::string> HistorySearch::page_hashes() const {
  std::vector<std::string> out;
  out.reserve(page_.size());
  for (const auto& c : page_) out.push_back(c.sha);
  return out;
}

std::uint32_t HistorySearch::find(std::string_view sha, std::uint32_t hash) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = slots_[s];
    if (slot == 0) return kNone;
    if (hash_[slot - 1] == hash && sha_[slot - 1] == sha) return slot - 1;
  }
}

std::uint32_t HistorySearch::add(std::string_view sha, std::uint32_t hash, bool known) {
  // The hash's text, in blocks that never move (a hash longer than a block
  // gets one of its own).
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  if (sha.size() > block_left_) {
    block_left_ = std::max(kBlock, sha.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_left_));
    block_end_ = blocks_.back().get() + block_left_;
  }
  char* text = block_end_ - block_left_;
  std::memcpy(text, sha.data(), sha.size());
  block_left_ -= sha.size();
  const auto id = static_cast<std::uint32_t>(sha_.size());
  sha_.emplace_back(text, sha.size());
  hash_.push_back(hash);
  parent_span_.emplace_back(kNone, 0);
  shown_.push_back(0);
  printed_.push_back(kNone);
  ++unread_;
  if (known) return id;
  // Open addressing, at most half full.
  if (2 * sha_.size() > slots_.size()) {
    std::vector<std::uint32_t> bigger(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
    const std::size_t mask = bigger.size() - 1;
    for (const std::uint32_t slot : slots_) {
      if (slot == 0) continue;
      std::size_t s = hash_[slot - 1] & mask;
      while (bigger[s] != 0) s = (s + 1) & mask;
      bigger[s] = slot;
    }
    slots_ = std::move(bigger);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = id + 1;
  return id;
}

void HistorySearch::keep_parents(std::uint32_t id, std::string_view text) {
  const auto first = static_cast<std::uint32_t>(parents_.size());
  const std::hash<std::string_view> hash_of;
  for_each_parent(text, [&](std::string_view p) {
    const auto hash = static_cast<std::uint32_t>(hash_of(p));
    std::uint32_t number = find(p, hash);
    if (number == kNone) number = add(p, hash, false);
    parents_.push_back(number);
  });
  parent_span_[id] = {first, static_cast<std::uint32_t>(parents_.size()) - first};
}

void HistorySearch::read_commit(const std::string_view (&fields)[6]) {
  const std::string_view sha = without_leading_newlines(fields[0]);
  if (sha.empty()) return;
  // The subject a read commit would hold: ASCII within the limit is itself.
  std::string_view subject = fields[2];
  if (subject.size() > kSubjectChars || !std::ranges::all_of(subject, is_ascii)) {
    cut_ = cut_chars(subject, kSubjectChars);
    subject = cut_;
  }
  const bool match = query_.matches(sha, subject);
  const bool in_page = match && total_ >= from_ && total_ < end_;
  const std::uint32_t printed = read_++;
  if (match) ++total_;
  // Nothing the page reaches is still to come: this commit is only counted.
  if (!in_page && unread_ == 0) return;
  const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(sha));
  std::uint32_t id = find(sha, hash);
  const bool read_before = id != kNone && parent_span_[id].first != kNone;
  if (!in_page) {
    // Kept when a commit kept before names it as a parent (and it is the
    // first commit of its hash).
    if (id == kNone || read_before) return;
    --unread_;
    printed_[id] = printed;
    shown_[id] = match ? 1 : 0;
    if (match)
      parent_span_[id] = {0, 0};  // stands for itself: its parents are not walked
    else
      keep_parents(id, fields[1]);
    return;
  }
  if (id == kNone || read_before) id = add(sha, hash, id != kNone);
  --unread_;
  printed_[id] = printed;
  shown_[id] = 1;
  keep_parents(id, fields[1]);
  page_ids_.push_back(id);
  GitHistoryCommit c;
  c.sha = std::string(sha);
  c.subject = std::string(subject);
  c.author_name = cut_chars(fields[3], kNameChars);
  c.author_email = cut_chars(fields[4], kEmailChars);
  c.authored_at = cut_chars(fields[5], kDateChars);
  page_.push_back(std::move(c));
}

void HistorySearch::feed(std::string_view piece) {
  // The fields of `text` from its start, each ended by a NUL: false when
  // fewer than six are whole.
  const auto six = [](std::string_view text, std::string_view (&fields)[6], std::size_t& used, std::size_t& found) {
    std::size_t at = 0;
    for (found = 0; found < 6; ++found) {
      if (at >= text.size()) return false;
      const void* nul = std::memchr(text.data() + at, '\0', text.size() - at);
      if (!nul) return false;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
      fields[found] = text.substr(at, end - at);
      at = end + 1;
    }
    used = at;
    return true;
  };
  std::string_view fields[6];
  std::size_t used = 0, found = 0;
  if (!carry_.empty()) {
    // The rest of the commit an earlier piece began.
    std::size_t at = 0;
    for (; carry_fields_ < 6; ++carry_fields_) {
      const void* nul = at < piece.size() ? std::memchr(piece.data() + at, '\0', piece.size() - at) : nullptr;
      if (!nul) {
        carry_.append(piece);
        return;
      }
      at = static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data()) + 1;
    }
    carry_.append(piece.substr(0, at));
    piece.remove_prefix(at);
    six(carry_, fields, used, found);
    read_commit(fields);
    carry_.clear();
    carry_fields_ = 0;
  }
  while (six(piece, fields, used, found)) {
    read_commit(fields);
    piece.remove_prefix(used);
  }
  carry_.assign(piece);
  carry_fields_ = found;
}

HistorySearchPage search_history_log(std::string_view log, const HistoryQuery& query,
                                     const std::map<std::string, std::vector<GitRefLabel>>& refs, std::uint64_t from,
                                     std::uint64_t limit) {
  HistorySearch search(query, from, limit);
  search.feed(log);
  return search.finish(refs);
}

HistorySearchPage HistorySearch::finish(const std::map<std::string, std::vector<GitRefLabel>>& refs) {
  // A last commit whose sixth field has no NUL after it is whole, as
  // `nul_fields` splits the output.
  if (carry_fields_ == 5) {
    std::string_view fields[6];
    std::string_view rest = carry_;
    for (auto& f : fields) {
      const auto end = rest.find('\0');
      f = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (!fields[5].empty()) read_commit(fields);
  }
  carry_.clear();
  carry_fields_ = 0;

  HistorySearchPage out;
  out.total = total_;
  // The commits walked stop at shown ones and at those never read (parents
  // outside the history), which stand for themselves.
  const auto n = static_cast<std::uint32_t>(sha_.size());
  const auto terminal = [&](std::uint32_t id) { return shown_[id] || parent_span_[id].first == kNone; };

  // Whether a walk into a commit can meet one that stands for itself: a
  // commit none of whose paths do (the history below the oldest match) adds
  // nothing to any list, and is not entered. Told for every commit kept,
  // each after its parents.
  enum : char { kUntold, kTelling, kLeadsOn, kLeadsNowhere };
  std::vector<char> leads(n, kUntold);
  {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> telling;  // a commit and its next parent
    for (std::uint32_t start = 0; start < n; ++start) {
      if (terminal(start) || leads[start] != kUntold) continue;
      leads[start] = kTelling;
      telling.emplace_back(start, 0);
      while (!telling.empty()) {
        auto& [at, next] = telling.back();
        const auto [first, count] = parent_span_[at];
        if (next < count) {
          const std::uint32_t p = parents_[first + next++];
          if (!terminal(p) && leads[p] == kUntold) {
            leads[p] = kTelling;
            telling.emplace_back(p, 0);  // `at` and `next` are not used again
          }
          continue;
        }
        char told = kLeadsNowhere;
        for (std::uint32_t j = 0; j < count && told == kLeadsNowhere; ++j) {
          const std::uint32_t p = parents_[first + j];
          if (terminal(p) || leads[p] == kLeadsOn) told = kLeadsOn;
        }
        leads[at] = told;
        telling.pop_back();
      }
    }
  }

  // Each page commit's nearest shown ancestors through every path, in the
  // order a walk of its parents in turn, each one's parents in turn, first
  // meets them: a walk of its own, marking what it has been through with
  // the page commit's number, so that each commit is entered once. A commit
  // met again can add nothing new (all it leads to was met the first time:
  // the history has no cycles), so the lists are those the walk without
  // marks gives, and no commit's list but the page's is ever held: the cost
  // is the page's walks (most of them short, below), whatever the matches
  // past it.
  //
  // What a walk does on meeting each commit, told at one read.
  enum : char { kPass, kEnter, kList };
  std::vector<char> met_as(n, kPass);
  for (std::uint32_t id = 0; id < n; ++id)
    met_as[id] = terminal(id) ? kList : leads[id] == kLeadsOn ? kEnter : kPass;

  // An entered commit with one parent leads to that parent alone, so a run
  // of them adds what the commit at its end adds and nothing else (most of
  // a history of merged topics is such runs). The walks go from a commit
  // straight to the end of each run its parents begin: a commit that stands
  // for itself, one with several parents, or one that leads nowhere, which
  // adds nothing and is left out. A run met halfway down by a second path is
  // gone through again to its end, which that walk has met already: the
  // lists are those of the walk through every commit.
  const auto in_run = [&](std::uint32_t id) { return met_as[id] == kEnter && parent_span_[id].second == 1; };
  std::vector<std::uint32_t> run_end(n, kNone);
  {
    std::vector<std::uint32_t> run;
    for (std::uint32_t id = 0; id < n; ++id) {
      std::uint32_t at = id;
      while (in_run(at) && run_end[at] == kNone) {
        run_end[at] = at;  // a cycle (which git never prints) ends its run here
        run.push_back(at);
        at = parents_[parent_span_[at].first];
      }
      const std::uint32_t end = in_run(at) ? run_end[at] : at;
      for (const std::uint32_t r : run) run_end[r] = end;
      run.clear();
    }
  }
  // The commits a walk can meet, numbered anew in the same order (a few
  // tables that stay in the cache, however long the history), each with its
  // parents as the walks take them: each run's end, the commits that lead
  // nowhere left out (and a cycle's runs, which git never prints).
  std::vector<std::uint32_t> walk_number(n, kNone);
  std::vector<std::uint32_t> walk_commit;  // by walk number: the commit
  for (std::uint32_t id = 0; id < n; ++id) {
    if (met_as[id] == kPass || in_run(id)) continue;
    walk_number[id] = static_cast<std::uint32_t>(walk_commit.size());
    walk_commit.push_back(id);
  }
  const auto m = static_cast<std::uint32_t>(walk_commit.size());
  // Commit w's parents are onward[onward_from[w]] up to onward_from[w + 1].
  std::vector<std::uint32_t> onward_from(std::size_t{m} + 1, 0);
  std::vector<std::uint32_t> onward;
  std::vector<char> listed(m, 0);
  for (std::uint32_t w = 0; w < m; ++w) {
    const std::uint32_t id = walk_commit[w];
    listed[w] = met_as[id] == kList ? 1 : 0;
    onward_from[w] = static_cast<std::uint32_t>(onward.size());
    const auto [first, count] = parent_span_[id];
    if (first == kNone) continue;
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint32_t p = parents_[first + j];
      const std::uint32_t end = walk_number[in_run(p) ? run_end[p] : p];
      if (end != kNone) onward.push_back(end);
    }
  }
  onward_from[m] = static_cast<std::uint32_t>(onward.size());

  // Where git printed each commit a walk can meet, from 1 (never printed:
  // last). A commit's ancestors come after it, so a walk whose commits met
  // so far all came before a commit has met nothing that commit leads to.
  std::vector<std::uint32_t> printed_at(m);
  for (std::uint32_t w = 0; w < m; ++w) {
    const std::uint32_t at = printed_[walk_commit[w]];
    printed_at[w] = at == kNone ? kNone : at + 1;
  }

  // The first long walk keeps, for each commit it entered before meeting
  // anything that commit leads to, what it met from there: a slice of the
  // order in which it met commits, and a slice of its list. A later walk
  // entering such a commit before it too has met anything that commit leads
  // to would meet the same commits in the same order, none of them met
  // before: it lists that slice and counts those commits as met, instead of
  // walking them again. Most walks of a long history go down the same main
  // line, so a page costs about one long walk and the short ones.
  struct Told {
    std::uint32_t met_from, met_to;      // in the order the long walk met commits
    std::uint32_t found_from, found_to;  // in the long walk's list
    std::uint32_t latest;                // the latest printed of the commit and all it leads to
  };
  std::vector<std::uint32_t> met_at(m, kNone);
  std::vector<std::uint32_t> told_of(m, kNone);
  std::vector<Told> told;
  std::vector<std::uint32_t> told_found;
  const auto list_found = [&](std::size_t k, const std::vector<std::uint32_t>& found) {
    GitHistoryCommit& c = page_[k];
    c.parent_shas.reserve(found.size());
    for (const std::uint32_t p : found) c.parent_shas.emplace_back(sha_[walk_commit[p]]);
    if (auto it = refs.find(c.sha); it != refs.end()) c.refs = it->second;
  };

  // The walk from the `k`th page commit, keeping what it tells: its list
  // into `found`, the commits it met, in order, into `met`.
  const auto telling_walk = [&](std::size_t k, std::vector<std::uint32_t>& found, std::vector<std::uint32_t>& met) {
    struct Frame {
      std::uint32_t next, end, commit, latest, met_from, found_from;
      bool fresh;
    };
    std::vector<Frame> stack;
    std::uint32_t latest_met = 0;
    const std::uint32_t root = walk_number[page_ids_[k]];
    stack.push_back(Frame{onward_from[root], onward_from[root + 1], root, 0, 0, 0, false});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.end) {
        const Frame done = top;
        stack.pop_back();
        if (done.fresh) {
          told_of[done.commit] = static_cast<std::uint32_t>(told.size());
          told.push_back(Told{done.met_from, static_cast<std::uint32_t>(met.size()), done.found_from,
                              static_cast<std::uint32_t>(found.size()), done.latest});
        }
        if (!stack.empty()) stack.back().latest = std::max(stack.back().latest, done.latest);
        continue;
      }
      const std::uint32_t p = onward[top.next++];
      if (met_at[p] != kNone) continue;
      met_at[p] = static_cast<std::uint32_t>(met.size());
      met.push_back(p);
      const bool fresh = latest_met < printed_at[p];
      latest_met = std::max(latest_met, printed_at[p]);
      top.latest = std::max(top.latest, printed_at[p]);
      if (listed[p])
        found.push_back(p);
      else  // `top` is not used again
        stack.push_back(Frame{onward_from[p], onward_from[p + 1], p, printed_at[p], met_at[p],
                              static_cast<std::uint32_t>(found.size()), fresh});
    }
  };
  // Page commits in turn until one walks far; what the shorter ones told
  // is forgotten.
  constexpr std::size_t kLongWalk = 1024;
  std::size_t walked = 0;
  {
    std::vector<std::uint32_t> found, met;
    while (walked < page_ids_.size()) {
      telling_walk(walked, found, met);
      list_found(walked++, found);
      if (met.size() >= kLongWalk) {
        told_found = std::move(found);
        break;
      }
      found.clear();
      for (const std::uint32_t p : met) {
        met_at[p] = kNone;
        told_of[p] = kNone;
      }
      met.clear();
      told.clear();
    }
  }

  // The other walks share nothing but what they read, and take turns on a
  // few threads on a large history: each its own marks and stack.
  constexpr std::size_t kSlicesTaken = 16;  // past it a walk walks on, as it would without
  const auto walk_pages = [&](std::size_t begin, std::size_t step) {
    // A byte a commit: the marks are cleared once every 255 walks.
    std::vector<std::uint8_t> walked_by(m, 0);
    std::uint8_t mark = 0;
    // For each commit entered, its parents not looked at yet: from, end.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;  // slices of the long walk's order
    std::vector<std::uint32_t> found;
    for (std::size_t k = begin; k < page_ids_.size(); k += step) {
      if (++mark == 0) {
        std::ranges::fill(walked_by, std::uint8_t{0});
        mark = 1;
      }
      std::uint32_t latest = 0;  // the latest printed of the commits met
      const auto met_before = [&](std::uint32_t p) {
        if (walked_by[p] == mark) return true;
        const std::uint32_t at = met_at[p];
        return at != kNone &&
               std::ranges::any_of(taken, [&](const auto& slice) { return at >= slice.first && at < slice.second; });
      };
      const std::uint32_t root = walk_number[page_ids_[k]];
      stack.emplace_back(onward_from[root], onward_from[root + 1]);
      // Each parent met for the first time: one that stands for itself is
      // listed, one that leads on is entered (or taken from the long walk).
      while (!stack.empty()) {
        auto& [next, end] = stack.back();
        if (next == end) {
          stack.pop_back();
          continue;
        }
        const std::uint32_t p = onward[next++];
        if (met_before(p)) continue;
        walked_by[p] = mark;
        const bool fresh = latest < printed_at[p];
        if (!listed[p] && fresh && told_of[p] != kNone && taken.size() < kSlicesTaken) {
          const Told& t = told[told_of[p]];
          found.insert(found.end(), told_found.begin() + t.found_from, told_found.begin() + t.found_to);
          taken.emplace_back(t.met_from, t.met_to);
          latest = std::max(latest, t.latest);
          continue;
        }
        latest = std::max(latest, printed_at[p]);
        if (listed[p])
          found.push_back(p);
        else
          stack.emplace_back(onward_from[p], onward_from[p + 1]);  // `next` and `end` are not used again
      }
      list_found(k, found);
      found.clear();
      taken.clear();
    }
  };
  constexpr std::size_t kCommitsForThreads = 8192;
  const std::size_t left = page_ids_.size() - walked;
  const std::size_t threads =
      n < kCommitsForThreads ? 1 : std::min<std::size_t>({base::usable_cores(), 4, std::max<std::size_t>(left, 1)});
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(walk_pages, walked + t, threads);
    } catch (const std::system_error&) {
      walk_pages(walked + t, threads);
    }
  }
  walk_pages(walked, threads);
  for (auto& thread : pool) thread.join();
  out.commits = std::move(page_);
  page_.clear();
  page_ids_.clear();
  return out;
}

}  // namespace repos

std::shared_ptr<GitHistory> GitHistory::create(fs::path data_dir, std::string device_id) {
  return std::shared_ptr<GitHistory>(new GitHistory(std::move(data_dir), std::move(device_id)));
}

GitHistory::GitHistory(fs::path data_dir, std::string device_id)
    : data_dir_(std::move(data_dir)), device_id_(std::move(device_id)), history_counts_(repos::new_history_counts()) {
  const char* base = std::getenv(std::string(kGitHubApiVariable).c_str());
  set_github_api_base(base && *base ? base : std::string(kGitHubApiBase));
}

void GitHistory::set_github_api_base(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  github_api_base_ = std::move(base);
}

EngineResult<GitHistoryPage> GitHistory::list_git_history(std::string_view folder, std::uint64_t cursor,
                                                     std::uint64_t limit) {
  const fs::path cwd{std::string(folder)};
  const std::uint64_t page = effective_limit(limit);
  const bool first = cursor == 0;
  // The first page also tells the branch tips, the counts and the base
  // comparison. The page's log does not wait for the head and the refs: it
  // starts at once as it reads with a head, which nearly every repository
  // has, and is asked again without one when there is none.
  // The futures are declared after what they use, so every one is waited
  // for before it goes, early returns included.
  std::vector<std::string> page_args = log_args();
  page_args.push_back("--skip=" + std::to_string(cursor));
  page_args.push_back("--max-count=" + std::to_string(page + 1));
  page_args.emplace_back(kLogFormat);
  const std::vector<std::string> tips_args{"log", "--no-walk=sorted", "--no-color", "--no-decorate",
                                           "--no-show-signature", "--no-patch", std::string(kLogFormat)};
  HistoryStart with_head;
  with_head.head.emplace();
  HistoryStart start;
  GitHistoryPage out;
  ArrivingLog arriving;
  PageFiles files;
  HeadFile head_file;
  std::optional<TipsListing> tips_listing;
  std::optional<ListedRefs> listed;
  std::future<PageCounts> counts;
  std::optional<PageCounts> counted_here;
  std::future<std::optional<BranchComparison>> comparison;
  std::optional<std::vector<GitHistoryCommit>> told_tips;
  std::optional<EngineResult<std::string>> tips;

  // The page's own log is asked here, at once; everything else goes on one
  // thread beside it, one step after the other: the git folders' files, the
  // refs, then the counts (the commit-graph read once the refs tell what to
  // count) and the tips. The log, the longest of them, has one core to
  // itself on a machine of two, instead of sharing it with the rest. The
  // counts read the log as it arrives.
  auto side = beside([&]() -> EngineResult<void> {
    // What the git folders tell: where they are (asked of git only the
    // first time for a folder) and what HEAD is.
    files = page_files(device_id_, cwd, first);
    head_file = read_head_file(files);

    // The refs, with the branch tips' objects when the first page can tell
    // the tips from them.
    const auto list_refs = [&](bool with_tips) {
      std::string format(kPageRefsFormat);
      if (with_tips) format += kTipsFormat;
      repos::GitCall call{cwd, {"for-each-ref", format, "refs/heads", "refs/remotes", "refs/tags"}};
      if (with_tips) call.output_cap = kTipsOutputCap;
      return repos::exec_git(call);
    };
    // Any failure of the call with the tips (past its cap, say) lists the
    // refs as before. A git that refuses the fields (an older one) fails it
    // where the plain call succeeds: from then on the refs are asked as
    // before.
    const bool with_tips =
        first && !refs_tell_no_tips_.load(std::memory_order_relaxed) && tips_from_refs(files);
    auto refs = list_refs(with_tips);
    if (with_tips) {
      const bool refused = refs && !refs->status.success();
      if (refs && refs->status.success()) tips_listing = split_tips_listing(refs->out);
      if (!tips_listing) {
        refs = list_refs(false);
        if (refused && refs && refs->status.success())
          refs_tell_no_tips_.store(true, std::memory_order_relaxed);
      }
    }
    if (!refs) return std::unexpected(std::move(refs.error()));
    if (!refs->status.success()) return std::unexpected(repos::git_failure(*refs, "for-each-ref"));
    listed.emplace(tips_listing ? std::string_view(tips_listing->page_text) : std::string_view(refs->out),
                   files);
    if (auto told = listed->head_commit(head_file)) {
      start.head = std::move(*told);
    } else if (auto asked = commits_named(cwd, {"HEAD"}); asked.front()) {
      start.head = std::move(*asked.front());
    }
    start.refs_text = listed->text();
    start.refs = repos::parse_history_refs(start.refs_text);
    start.any_refs = !base::trim_white_space(start.refs_text).empty();
    if (!first || (!start.head && !start.any_refs)) return {};
    if (start.head)
      comparison = beside(
          [&] { return compare_with_base(*history_counts_, cwd, files, *listed, *start.head, head_file); });
    if (tips_listing) told_tips = tips_from_listing(*tips_listing, start.head, start.refs);
    const auto count = [&] {
      const PageParents page = [&](const std::string& commit) { return arriving.parents_of(commit); };
      return first_page_counts(*history_counts_, cwd, start, files, page);
    };
    // With the tips told, this thread counts; else it runs the tips log
    // while another counts.
    if (told_tips) {
      counted_here = count();
    } else {
      counts = beside(count);
      tips = history_log(cwd, start, tips_args, false);
    }
    return {};
  });

  auto logged = [&]() -> EngineResult<std::string> {
    struct Ended {
      ArrivingLog& log;
      ~Ended() { log.end(); }
    } ended{arriving};
    auto text =
        history_log(cwd, with_head, page_args, true, [&](std::string_view piece) { arriving.add(piece); });
    if (!text) return text;
    return arriving.text();
  }();
  TAVIK_TRY(side.get());
  out.head_sha = start.head;
  if (!start.head && !start.any_refs) {
    out.total_count = 0;
    out.head_commit_count = 0;
    return out;
  }

  auto text = start.head ? TAVIK_TRY(std::move(logged)) : TAVIK_TRY(history_log(cwd, start, page_args, true));
  out.commits = repos::parse_history_log(text, start.refs);
  if (out.commits.size() > page) {
    out.commits.resize(page);
    out.next_cursor = cursor + page;
  }
  if (!first) return out;

  if (told_tips) {
    out.branch_tips = std::move(*told_tips);
  } else {
    auto tips_text = TAVIK_TRY(std::move(*tips));
    out.branch_tips = repos::parse_history_log(tips_text, start.refs);
  }
  const PageCounts counted = counted_here ? *counted_here : counts.get();
  out.total_count = counted.total;
  if (start.head) {
    out.head_commit_count = counted.head;
    if (comparison.valid()) out.comparison = comparison.get();
  }
  return out;
}

EngineResult<GitHistoryPage> GitHistory::search_git_history(std::string_view folder, std::string_view query,
                                                       std::uint64_t cursor, std::uint64_t limit) {
  GitHistoryPage out;
  const std::string_view trimmed = base::trim_white_space(query);
  if (trimmed.empty()) {
    out.total_count = 0;
    return out;
  }
  const fs::path cwd{std::string(folder)};
  const std::uint64_t page = effective_limit(limit);
  auto args = log_args();
  args.emplace_back(kSearchFormat);
  // The commits are read and matched while git still writes them; once the
  // page is whole its authors are asked beside the rest of the walk.
  const repos::HistoryQuery matcher(trimmed);
  std::optional<repos::HistorySearch> search;
  search.emplace(matcher, cursor, page);
  std::future<EngineResult<CommitsByHash>> authors;
  const auto read = [&](std::string_view piece) {
    search->feed(piece);
    if (!authors.valid() && search->page_full())
      authors = beside([&cwd, shas = search->page_hashes()] { return page_authors(cwd, shas); });
  };
  // The walk does not wait for the head and the refs: it starts at once as
  // it reads with a head, which nearly every repository has, and is asked
  // again without one when there is none.
  auto started = beside([&cwd] { return history_start(cwd); });
  HistoryStart with_head;
  with_head.head.emplace();
  auto logged = history_log(cwd, with_head, args, true, read);
  auto start = TAVIK_TRY(started.get());
  out.head_sha = start.head;
  if (!start.head && !start.any_refs) {
    out.total_count = 0;
    return out;
  }
  if (!start.head) {
    if (authors.valid()) (void)authors.get();
    authors = {};
    search.emplace(matcher, cursor, page);
    logged = history_log(cwd, start, std::move(args), true, read);
  }
  TAVIK_TRY(std::move(logged));
  auto found = search->finish(start.refs);
  out.commits = std::move(found.commits);
  const std::uint64_t to = std::min(cursor, found.total) + out.commits.size();
  CommitsByHash by_hash;
  if (authors.valid()) {
    by_hash = TAVIK_TRY(authors.get());
  } else {
    std::vector<std::string> shas;
    for (const auto& c : out.commits) shas.push_back(c.sha);
    by_hash = TAVIK_TRY(page_authors(cwd, shas));
  }
  for (auto& c : out.commits) {
    auto it = by_hash.find(c.sha);
    if (it == by_hash.end()) continue;
    c.author_name = it->second.author_name;
    c.author_email = it->second.author_email;
    c.authored_at = it->second.authored_at;
  }
  if (to < found.total) out.next_cursor = to;
  out.total_count = found.total;
  return out;
}

}  // namespace tavik::engine
