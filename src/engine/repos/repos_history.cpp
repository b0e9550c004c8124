// Commit history of a checkout: pages in topological order with refs, branch
// tips, counts and the comparison with the base branch, and searches shown
// as a compacted graph.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <future>
#include <unordered_map>

#include "base/utf8.hpp"
#include "engine/repos/repos.hpp"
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

int kind_rank(std::string_view kind) { return kind == "branch" ? 0 : kind == "tag" ? 1 : 2; }

std::optional<std::uint64_t> read_count(std::string_view text) {
  text = base::trim_white_space(text);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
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

// What a page's git runs share: the head and the refs.
struct HistoryStart {
  std::optional<std::string> head;
  std::map<std::string, std::vector<GitRefLabel>> refs;
  bool any_refs = false;
};

EngineResult<HistoryStart> history_start(const fs::path& cwd) {
  HistoryStart out;
  if (auto head = repos::run_git(cwd, {"rev-parse", "--verify", "HEAD^{commit}"}); head && !head->empty())
    out.head = std::move(*head);
  auto refs = TAVIK_TRY(repos::exec_git(
      repos::GitCall{cwd, {"for-each-ref", std::string(kRefsFormat), "refs/heads", "refs/remotes", "refs/tags"}}));
  if (!refs.status.success()) return std::unexpected(repos::git_failure(refs, "for-each-ref"));
  out.refs = repos::parse_history_refs(refs.out);
  out.any_refs = !base::trim_white_space(refs.out).empty();
  return out;
}

// The log of HEAD (when there is one) and every ref, untrimmed: the fields
// end with NULs.
EngineResult<std::string> history_log(const fs::path& cwd, const HistoryStart& start, std::vector<std::string> args,
                                      bool tags) {
  if (start.head) args.emplace_back("HEAD");
  args.emplace_back("--branches");
  args.emplace_back("--remotes");
  if (tags) args.emplace_back("--tags");
  auto out = TAVIK_TRY(repos::exec_git(repos::GitCall{cwd, args}));
  if (!out.status.success()) return std::unexpected(repos::git_failure(out, "log"));
  return std::move(out.out);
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

std::optional<std::uint64_t> git_count(const fs::path& cwd, const std::vector<std::string>& args) {
  auto count = repos::run_git(cwd, args);
  return count ? read_count(*count) : std::nullopt;
}

std::vector<std::string> log_args() {
  return {"log", "--topo-order", "--no-color", "--no-decorate", "--no-show-signature", "--no-patch"};
}

std::optional<BranchComparison> compare_with_base(const fs::path& cwd) {
  std::vector<std::string> candidates;
  for (std::string remote : {"upstream", "origin"}) {
    auto head = repos::run_git(cwd, {"symbolic-ref", "--quiet", "--short", "refs/remotes/" + remote + "/HEAD"});
    if (head && !head->empty()) candidates.push_back(std::move(*head));
  }
  for (std::string c : {"upstream/main", "origin/main", "upstream/master", "origin/master"}) candidates.push_back(c);
  if (auto up = repos::run_git(cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
      up && !up->empty())
    candidates.push_back(std::move(*up));
  std::unordered_set<std::string> seen;
  for (const auto& base : candidates) {
    if (!seen.insert(base).second) continue;
    // A candidate comes from git or from this list, never from a request;
    // still, one that reads as an option is not asked about.
    if (base.starts_with('-')) continue;
    if (!repos::run_git(cwd, {"rev-parse", "--verify", "--quiet", base + "^{commit}"})) continue;
    auto counts = repos::run_git(cwd, {"rev-list", "--left-right", "--count", "HEAD..." + base});
    if (!counts) continue;
    const auto words = proto::unicode::split_white_space(*counts);
    if (words.size() < 2) continue;
    auto ahead = read_count(words[0]);
    auto behind = read_count(words[1]);
    if (!ahead || !behind) continue;
    return BranchComparison{base, *ahead, *behind};
  }
  return std::nullopt;
}

// Reads the author and date of each of `commits` (hashes git gave) in one
// git call.
EngineResult<void> fill_authors(const fs::path& cwd, std::vector<GitHistoryCommit>& commits) {
  if (commits.empty()) return {};
  std::vector<std::string> args{"log",          "--no-walk=unsorted", "--no-color", "--no-decorate",
                                "--no-show-signature", "--no-patch",  std::string(kLogFormat)};
  for (const auto& c : commits) {
    if (c.sha.empty() || !std::ranges::all_of(c.sha, [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }))
      return std::unexpected(EngineError::other("git log gave a commit without a hash"));
    args.push_back(c.sha);
  }
  auto out = TAVIK_TRY(repos::exec_git(repos::GitCall{cwd, std::move(args)}));
  if (!out.status.success()) return std::unexpected(repos::git_failure(out, "log"));
  std::unordered_map<std::string, GitHistoryCommit> found;
  for (auto& c : repos::parse_history_log(out.out, {})) found.emplace(c.sha, std::move(c));
  for (auto& c : commits) {
    auto it = found.find(c.sha);
    if (it == found.end()) continue;
    c.author_name = std::move(it->second.author_name);
    c.author_email = std::move(it->second.author_email);
    c.authored_at = std::move(it->second.authored_at);
  }
  return {};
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
    // Hashes apart by single spaces: no Unicode to decode.
    for (std::string_view parents = fields[at + 1]; !parents.empty();) {
      const auto space = parents.find_first_of(" \t\r\n");
      if (space != 0) c.parent_shas.emplace_back(parents.substr(0, space));
      if (space == std::string_view::npos) break;
      parents.remove_prefix(space + 1);
    }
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

bool HistoryQuery::matches(const GitHistoryCommit& commit) const {
  if (empty_) return true;
  const std::string_view sha = commit.sha;
  if (sha.size() >= prefix_.size() &&
      std::ranges::equal(sha.substr(0, prefix_.size()), prefix_, [](char a, char b) { return ascii_lower(a) == b; }))
    return true;
  const bool ascii_text = std::ranges::all_of(sha, is_ascii) && std::ranges::all_of(commit.subject, is_ascii);
  if (ascii_text) {
    // A word with a character beyond ASCII cannot occur in ASCII text.
    if (!ascii_words_) return false;
    // The hash, a space, then the subject, walked in place.
    const auto at = [&](std::size_t i) {
      if (i < sha.size()) return ascii_lower(sha[i]);
      return i == sha.size() ? ' ' : ascii_lower(commit.subject[i - sha.size() - 1]);
    };
    const std::size_t length = sha.size() + 1 + commit.subject.size();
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
  const std::u32string text = lower_chars(commit.sha + " " + commit.subject);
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

  // A list of commit numbers in the order first added, each once.
  struct Result {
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
    void add(const std::vector<std::uint32_t>& ids) {
      for (auto id : ids) add_one(id);
    }
  };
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

}  // namespace repos

EngineResult<GitHistoryPage> Repos::list_git_history(std::string_view folder, std::uint64_t cursor,
                                                     std::uint64_t limit) {
  const fs::path cwd{std::string(folder)};
  const std::uint64_t page = effective_limit(limit);
  auto start = TAVIK_TRY(history_start(cwd));
  GitHistoryPage out;
  out.head_sha = start.head;
  if (!start.head && !start.any_refs) {
    out.total_count = 0;
    out.head_commit_count = 0;
    return out;
  }
  // The first page also tells the branch tips, the counts and the base
  // comparison, asked beside the page's own log. The futures are declared
  // after `start`, so every one is waited for before it goes, early returns
  // included.
  const bool first = cursor == 0;
  std::future<EngineResult<std::string>> tips;
  std::future<std::optional<std::uint64_t>> total, head_count;
  std::future<std::optional<BranchComparison>> comparison;
  if (first) {
    tips = beside([&] {
      std::vector<std::string> args{"log", "--no-walk=sorted", "--no-color", "--no-decorate",
                                    "--no-show-signature", "--no-patch", std::string(kLogFormat)};
      return history_log(cwd, start, std::move(args), false);
    });
    total = beside([&] {
      std::vector<std::string> args{"rev-list", "--count"};
      if (start.head) args.emplace_back("HEAD");
      for (std::string a : {"--branches", "--remotes", "--tags"}) args.push_back(a);
      return git_count(cwd, args);
    });
    if (start.head) {
      head_count = beside([&] { return git_count(cwd, {"rev-list", "--count", "HEAD"}); });
      comparison = beside([&]() -> std::optional<BranchComparison> {
        if (!repos::run_git(cwd, {"symbolic-ref", "--quiet", "--short", "HEAD"})) return std::nullopt;
        return compare_with_base(cwd);
      });
    }
  }

  auto args = log_args();
  args.push_back("--skip=" + std::to_string(cursor));
  args.push_back("--max-count=" + std::to_string(page + 1));
  args.emplace_back(kLogFormat);
  auto text = TAVIK_TRY(history_log(cwd, start, std::move(args), true));
  out.commits = repos::parse_history_log(text, start.refs);
  if (out.commits.size() > page) {
    out.commits.resize(page);
    out.next_cursor = cursor + page;
  }
  if (!first) return out;

  auto tips_text = TAVIK_TRY(tips.get());
  out.branch_tips = repos::parse_history_log(tips_text, start.refs);
  out.total_count = total.get();
  if (start.head) {
    out.head_commit_count = head_count.get();
    out.comparison = comparison.get();
  }
  return out;
}

EngineResult<GitHistoryPage> Repos::search_git_history(std::string_view folder, std::string_view query,
                                                       std::uint64_t cursor, std::uint64_t limit) {
  GitHistoryPage out;
  const std::string_view trimmed = base::trim_white_space(query);
  if (trimmed.empty()) {
    out.total_count = 0;
    return out;
  }
  const fs::path cwd{std::string(folder)};
  const std::uint64_t page = effective_limit(limit);
  auto start = TAVIK_TRY(history_start(cwd));
  out.head_sha = start.head;
  if (!start.head && !start.any_refs) {
    out.total_count = 0;
    return out;
  }
  auto args = log_args();
  args.emplace_back(kSearchFormat);
  auto text = TAVIK_TRY(history_log(cwd, start, std::move(args), true));
  const auto all = repos::parse_history_log(text, start.refs);
  const repos::HistoryQuery matcher(trimmed);
  std::unordered_set<std::string> visible;
  for (const auto& c : all)
    if (matcher.matches(c)) visible.insert(c.sha);
  auto compacted = repos::compact_history_commits(all, visible);
  const std::uint64_t n = compacted.size();
  const std::uint64_t from = std::min(cursor, n);
  const std::uint64_t to = std::min(from + std::min(page, n - from), n);
  out.commits.assign(std::make_move_iterator(compacted.begin() + static_cast<std::ptrdiff_t>(from)),
                     std::make_move_iterator(compacted.begin() + static_cast<std::ptrdiff_t>(to)));
  TAVIK_TRY(fill_authors(cwd, out.commits));
  if (to < n) out.next_cursor = to;
  out.total_count = n;
  return out;
}

}  // namespace tavik::engine
