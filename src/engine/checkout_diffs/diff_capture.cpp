/*
 * Captures the difference between a checkout, or a commit or tree, and its base by running git,
 * and turns git's output into file lists, counts, a patch and a checksum. The git calls made here
 * take a place in `git_slots` before they start. `diff_parts` runs the queries of one comparison
 * at once and fills a `DiffCapture`; the three `capture_` functions choose its range, cut an
 * oversized patch, and then sum and hash. Only the working tree capture also reads the status,
 * from which untracked files get patches built here. The remaining functions parse or check status
 * records, paths and single patches.
 */
#include "engine/checkout_diffs/diff_capture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <system_error>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "engine/repos/git_runner.hpp"
#include "engine/repos/repos.hpp"
#include "json/json.hpp"

namespace tavik::engine::diff {
namespace {

namespace fs = std::filesystem;
using proto::DiffFileSummary;

// Diff git processes running at once, engine-wide: a burst of edits in many
// checkouts queues here instead of starting a git per checkout at once.
std::counting_semaphore<64> git_slots(6);

// A place among them; a job stopped while it waits gets none (`held` false)
// and its call fails as a stopped call does.
class Slot {
 public:
  // Without a stop this blocks until a place is free. With one it wakes every 50 ms to look, so a
  // stopped job leaves the wait soon instead of holding its lane until another git ends.
  Slot() {
    const auto stop = repos::current_git_stop();
    if (!stop) {
      git_slots.acquire();
      held_ = true;
      return;
    }
    while (!(held_ = git_slots.try_acquire_for(std::chrono::milliseconds(50))))
      if (stop->stopped()) return;
  }
  ~Slot() {
    // A wait that was given up took no place, and releasing one anyway would let more than six
    // gits run.
    if (held_) git_slots.release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

std::string trimmed(std::string_view bytes) {
  std::string text = base::decode_utf8_lossy(bytes);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Why git did not run to its end: "git spawn failed: <system error>" when
// it could not start, else the runner's text (its limit, cap or stop).
std::string run_failure(const repos::GitRunFailure& failure) {
  if (failure.start_errno != 0) return "git spawn failed: " + std::system_category().message(failure.start_errno);
  return failure.message;
}

// Options of every capture call; the repository's own programs are kept
// from running by the git runner itself.
std::vector<std::string> protections(const fs::path&) {
  // These are options of git itself, so they have to stand before the subcommand, which is why
  // callers append their arguments to this list. Without optional locks a background query does
  // not take the index lock to refresh it, and so stays out of the way of the person's own git.
  return {"--no-optional-locks", "-c", "color.ui=false", "-c", "diff.external="};
}

// Path iteration gives an empty last part for a trailing slash, so "src/" fails here through its
// second part.
bool is_plain_name(const fs::path& part) {
  const std::string s = part.string();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// A last line without a newline counts too: "a\nb" and "a\nb\n" both give 2, the same number
// `untracked_patch` puts in its hunk header.
std::uint32_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<std::uint32_t>(std::ranges::count(text, '\n'));
  if (text.back() != '\n') ++n;
  return n;
}

void sum_counts(DiffCapture& capture) {
  capture.additions = capture.deletions = 0;
  for (const auto& f : capture.files) {
    capture.additions += f.additions;
    capture.deletions += f.deletions;
  }
}

// The cap can fall inside a line, so the last newline and all that follows it go: "a\nb\nc" keeps
// "a\nb" before the marker. A patch without a newline becomes the marker alone.
void cut_patch(std::string& patch, std::string_view marker = kTruncatedMarker) {
  const auto last = patch.rfind('\n');
  patch.erase(last == std::string::npos ? 0 : last);
  patch += marker;
}

// A failed lookup and a checkout on no branch both show "HEAD"; only `branch_known` tells them
// apart.
void read_branch(const fs::path& cwd, DiffCapture& capture) {
  auto branch = repos::current_branch(cwd);
  capture.branch_known = branch.has_value();
  capture.branch = branch && !branch->empty() ? *branch : "HEAD";
}

// Adds the untracked files of the status to the capture, within the budget.
void add_untracked(const fs::path& cwd, DiffCapture& capture) {
  std::vector<std::string> paths;
  const std::vector<std::string> entries = nul_fields(capture.status);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() < 3) continue;
    // A rename or copy is followed by its source path as a field of its own, which has to be
    // skipped or it would be read as a status entry.
    if (e[0] == 'R' || e[0] == 'C') {
      ++i;
      continue;
    }
    if (e.starts_with("??")) {
      std::string path = e.substr(3);
      path.erase(0, path.find_first_not_of(" \t"));
      paths.push_back(std::move(path));
    }
  }
  // Sorted, so that the same files give the same patch, and the budget runs out at the same place
  // each time.
  std::ranges::sort(paths);
  std::size_t budget = kPatchCap;
  for (const std::string& path : paths) {
    if (budget == 0) {
      capture.truncated = true;
      break;
    }
    const fs::path full = cwd / path;
    struct stat st{};
    // Looks at the entry itself, not through a link. A file that went away since the status was
    // taken is left out.
    if (::lstat(full.c_str(), &st) != 0) continue;
    DiffFileSummary entry{.path = path, .old_path = std::nullopt, .status = "added"};
    // Git names a directory here when it does not look inside, as for a nested repository; it is
    // listed without content.
    if (S_ISDIR(st.st_mode)) {
      entry.binary = true;
      capture.files.push_back(std::move(entry));
      continue;
    }
    // Too large by itself: the file is listed without being read and costs no budget, so the files
    // after it still get their turn.
    if (static_cast<std::uint64_t>(st.st_size) > kPatchCap) {
      capture.truncated = true;
      entry.binary = true;
      capture.files.push_back(std::move(entry));
      continue;
    }
    std::string content;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto target = fs::read_symlink(full, ec);
      if (ec) continue;
      // The target's text is the content, as git stores a link; the file it points to is never
      // read.
      content = target.string();
    } else {
      auto file = base::open_regular_file(full);
      if (!file) continue;
      // One byte more than the budget is asked for, so a file that does not fit can be told from
      // one that fits exactly: with 10 left, 11 bytes back mean too large. This also holds when
      // the file grew after `lstat`.
      auto read = base::read_at(*file, full, 0, budget + 1);
      if (!read) continue;
      content = std::move(*read);
    }
    // The budget is spent: no file after this one is read.
    if (content.size() > budget) {
      capture.truncated = true;
      break;
    }
    // An empty file costs 1, so a great number of empty files ends the loop as well.
    budget -= std::min(budget, std::max<std::size_t>(content.size(), 1));
    if (content.find('\0') != std::string::npos) {
      entry.binary = true;
      capture.files.push_back(std::move(entry));
      continue;
    }
    const std::string text = base::decode_utf8_lossy(content);
    entry.additions = count_lines(text);
    const std::string piece = untracked_patch(path, text);
    // The patch has its own cap, shared with the tracked changes already in it. A piece that does
    // not fit is left out whole, while its file keeps its entry and counts, and a smaller later
    // piece may still go in.
    if (capture.patch.size() + piece.size() > kPatchCap) {
      capture.truncated = true;
    } else {
      // The next "diff --git" has to begin a line, and a patch that was cut may not end with a
      // newline.
      if (!capture.patch.empty() && capture.patch.back() != '\n') capture.patch += '\n';
      capture.patch += piece;
    }
    capture.files.push_back(std::move(entry));
  }
}

// One git call of a capture: its arguments and its cap.
struct CappedCall {
  std::vector<std::string> args;
  std::size_t cap;
};

// The calls run at once, each on a thread of its own under the caller's
// stop (the last on the caller's thread): a capture waits for its slowest
// pass over the tree, not for the sum of them. Their results in order.
std::vector<EngineResult<CappedOutput>> run_at_once(const fs::path& cwd, const std::vector<CappedCall>& calls,
                                                    const GitEnv& env) {
  // The stop is taken on the caller's thread and set again in each task, since a new thread does
  // not have the caller's scope.
  const auto stop = repos::current_git_stop();
  std::vector<std::future<EngineResult<CappedOutput>>> started;
  // Written as `i + 1 <` so that an empty list does not wrap around. As `deferred` is allowed too,
  // a call may instead run inside `get()` below.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i)
    started.push_back(std::async(std::launch::async | std::launch::deferred, [&, i] {
      repos::GitStopScope scope(stop);
      return run_git_capped(cwd, calls[i].args, calls[i].cap, env);
    }));
  std::vector<EngineResult<CappedOutput>> out;
  std::optional<EngineResult<CappedOutput>> last;
  if (!calls.empty()) last.emplace(run_git_capped(cwd, calls.back().args, calls.back().cap, env));
  // Waiting for every task before returning also keeps `cwd`, `calls` and `env` alive for them, as
  // they are captured by reference. The last call's result goes in after these, which restores the
  // order of `calls`.
  for (auto& f : started) out.push_back(f.get());
  if (last) out.push_back(std::move(*last));
  return out;
}

// How every patch of a diff is asked for, before its range.
std::vector<std::string> patch_options() {
  // The fixed context of three lines and the rename search keep the person's git configuration
  // from changing the patch. Of a submodule only its commit counts, not uncommitted work inside
  // it.
  return {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--no-color", "--find-renames",
          "--unified=3"};
}

// The three diff queries of one comparison; `range` is the base, or the
// parent and the commit. `status`, when given, is run beside them and its
// output returned.
EngineResult<void> diff_parts(const fs::path& cwd, const std::vector<std::string>& range, DiffCapture& capture,
                              bool& patch_cut, const GitEnv& env = {}, CappedOutput* status = nullptr) {
  // The "--" keeps git from taking a revision for a path, and lets path patterns simply be
  // appended afterwards, as the second try below does.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), range.begin(), range.end());
    args.push_back("--");
    return args;
  };
  // The results are read by position: 0 the names, 1 the counts, 2 the patch, 3 the status when
  // asked for.
  std::vector<CappedCall> calls = {
      {with({"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--name-status", "-z",
             "--find-renames"}),
       kListCap},
      {with({"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--numstat", "-z",
             "--find-renames"}),
       kListCap},
      {with(patch_options()), kPatchCap},
  };
  if (status)
    calls.push_back(
        {{"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty"}, kListCap});
  auto results = run_at_once(cwd, calls, env);
  // A tracked file the working tree now holds as a FIFO, a socket or a
  // device cannot be read for counts or a patch: git fails the whole diff.
  // Such entries are left out of those two and shown as changed binary
  // entries.
  std::vector<std::string> special;
  // Only a single base compares with the working tree; between two commits nothing on disk is
  // read, so a failure there has another cause. The names must have come through, since they show
  // where to look.
  if (range.size() == 1 && results[0] && (!results[1] || !results[2])) {
    for (const auto& f : parse_name_status(results[0]->out)) {
      struct stat st {};
      if (::lstat((cwd / f.path).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) &&
          !S_ISDIR(st.st_mode))
        special.push_back(f.path);
    }
    if (!special.empty()) {
      std::vector<CappedCall> again = {calls[1], calls[2]};
      for (auto& call : again)
        for (const auto& path : special) call.args.push_back(":(exclude,literal)" + path);
      auto redone = run_at_once(cwd, again, env);
      results[1] = std::move(redone[0]);
      results[2] = std::move(redone[1]);
    }
  }
  // One failed query fails the whole comparison, so a capture is never put together from some of
  // its parts.
  for (auto& r : results)
    if (!r) return std::unexpected(std::move(r.error()));
  const CappedOutput& names = *results[0];
  const CappedOutput& counts = *results[1];
  const CappedOutput& patch = *results[2];
  capture.files = parse_name_status(names.out);
  // The excluded files have no count record, so nothing after this clears or replaces the mark.
  for (auto& f : capture.files)
    if (std::ranges::find(special, f.path) != special.end()) f.binary = true;
  apply_numstat(capture.files, counts.out);
  capture.patch = base::decode_utf8_lossy(patch.out);
  // The cut is only reported, because the callers end a cut patch with different markers.
  patch_cut = patch.truncated;
  capture.truncated = names.truncated || counts.truncated || patch.truncated;
  if (status) *status = std::move(*results[3]);
  return {};
}

}  // namespace

// Output beyond `cap` is no failure: the caller gets the part that came, with `truncated` set, and
// has to check it. An error means that git was stopped, did not run to its end, or exited with a
// failure.
EngineResult<CappedOutput> run_git_capped(const fs::path& cwd, const std::vector<std::string>& args,
                                          std::size_t cap, const GitEnv& env) {
  std::vector<std::string> full = protections(cwd);
  full.insert(full.end(), args.begin(), args.end());
  repos::GitCall call{cwd, std::move(full), repos::kGitQueryLimit, cap};
  call.cut_at_cap = true;
  call.env = env;
  // Declared in this scope so that the place is held until git has ended.
  Slot slot;
  if (!slot.held()) return std::unexpected(EngineError::other("git was stopped"));
  auto ran = repos::try_exec_git(call);
  if (!ran) return std::unexpected(EngineError::other(run_failure(ran.error())));
  auto& out = *ran;
  // The exit status says nothing about a git that was cut off at its cap, so it is judged only for
  // complete output.
  if (!out.truncated && !out.status.success()) {
    std::string err = trimmed(out.err);
    if (!err.empty()) return std::unexpected(EngineError::other("git: " + err));
    return std::unexpected(EngineError::other("git exited " + out.status.display()));
  }
  return CappedOutput{std::move(out.out), out.truncated};
}

// Unlike `run_git_capped`, this gives back whatever exit status git ended with; the caller has to
// look at it. Only a git that was stopped or did not run to its end is an error.
EngineResult<repos::GitOutput> run_snapshot_git(const fs::path& cwd, const std::vector<std::string>& args,
                                                const GitEnv& env, std::optional<std::string> input) {
  std::vector<std::string> full = protections(cwd);
  full.insert(full.end(), args.begin(), args.end());
  repos::GitCall call{cwd, std::move(full)};
  call.env = env;
  call.input = std::move(input);
  Slot slot;
  if (!slot.held()) return std::unexpected(EngineError::other("git was stopped"));
  auto ran = repos::try_exec_git(call);
  if (!ran) return std::unexpected(EngineError::other(run_failure(ran.error())));
  return std::move(*ran);
}

// Keeps empty pieces, so positions match the bytes: "a\0b\0" gives "a", "b" and "". Bytes that are
// not UTF-8 are replaced, so a path from here may differ from the name on disk.
std::vector<std::string> nul_pieces(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = bytes.find('\0', start);
    out.push_back(base::decode_utf8_lossy(bytes.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Without the empty pieces, the one after the final NUL goes too, and parsers see only real
// fields.
std::vector<std::string> nul_fields(std::string_view bytes) {
  auto out = nul_pieces(bytes);
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

// Fields alternate between a letter and its path, with two paths for a rename or copy: "M",
// "a.txt", "R100", "old", "new" gives a modified and a renamed file. Only the first character
// counts, so the similarity number is dropped.
std::vector<DiffFileSummary> parse_name_status(std::string_view output) {
  std::vector<DiffFileSummary> files;
  const auto fields = nul_fields(output);
  for (std::size_t i = 0; i < fields.size();) {
    const char letter = fields[i].empty() ? ' ' : fields[i][0];
    ++i;
    const bool two = letter == 'R' || letter == 'C';
    // A list cut at its cap can end between a letter and its paths. With "R100", "old" left, `i`
    // is 1 and 1 + 1 reaches the size 2, so the record is dropped.
    if (i + (two ? 1 : 0) >= fields.size()) break;
    DiffFileSummary f;
    switch (letter) {
      case 'A': f.status = "added"; break;
      case 'C': f.status = "copied"; break;
      case 'D': f.status = "deleted"; break;
      case 'R': f.status = "renamed"; break;
      case 'U': f.status = "unmerged"; break;
      // A change of type ("T") lands here as well.
      default: f.status = "modified"; break;
    }
    if (two) {
      f.old_path = fields[i++];
      f.path = fields[i++];
    } else {
      f.path = fields[i++];
    }
    files.push_back(std::move(f));
  }
  return files;
}

// Fills counts into entries that `parse_name_status` made, matched by their new path; a record
// without an entry is ignored, so the names have to be parsed first.
void apply_numstat(std::vector<DiffFileSummary>& files, std::string_view output) {
  // Records: "<added>\t<deleted>\t<path>", or for a rename
  // "<added>\t<deleted>\t" followed by the old and the new path.
  const auto pieces = nul_pieces(output);
  auto set = [&](const std::string& path, const std::string& added, const std::string& deleted) {
    for (auto& f : files) {
      if (f.path != path) continue;
      // Git writes "-" for both counts of a binary file.
      if (added == "-" || deleted == "-") {
        f.binary = true;
        f.additions = f.deletions = 0;
      } else {
        f.additions = static_cast<std::uint32_t>(std::strtoul(added.c_str(), nullptr, 10));
        f.deletions = static_cast<std::uint32_t>(std::strtoul(deleted.c_str(), nullptr, 10));
      }
      return;
    }
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& record = pieces[i];
    const auto tab1 = record.find('\t');
    if (tab1 == std::string::npos) continue;
    const auto tab2 = record.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    const std::string added = record.substr(0, tab1);
    const std::string deleted = record.substr(tab1 + 1, tab2 - tab1 - 1);
    // Everything after the second tab, so a tab inside a file name stays part of it.
    std::string path = record.substr(tab2 + 1);
    if (path.empty()) {
      if (i + 2 >= pieces.size()) break;
      // For the pieces "3\t1\t", "old", "new" the entry is found under "new", and `i` moves past
      // both names so that neither is read as a record.
      path = pieces[i + 2];
      i += 2;
    }
    set(path, added, deleted);
  }
}

// Works on the raw bytes, because `nul_fields` would already have replaced the bad ones.
// `capture_diff` reports such a status as truncated: a replaced name need not be found on disk,
// and its untracked file would then be missing without a sign.
bool has_non_utf8_status_path(std::string_view status) {
  std::size_t start = 0;
  bool source_next = false;
  while (start < status.size()) {
    auto end = status.find('\0', start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view entry = status.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (source_next) {
      source_next = false;
      if (!base::is_valid_utf8(entry)) return true;
      continue;
    }
    if (entry.size() > 3 && entry[2] == ' ' && !base::is_valid_utf8(entry.substr(3))) return true;
    // The next entry is a bare source path with no status letters, so it is checked from its first
    // byte.
    if (entry[0] == 'R' || entry[0] == 'C') source_next = true;
  }
  return false;
}

// Quotes a path only when it holds a quote, a backslash or white space: "b/a.txt" stays as it is,
// while "b/my file" gets quotes around it.
std::string quote_diff_path(std::string_view path) {
  bool plain = true;
  for (std::string_view rest = path; !rest.empty() && plain;) {
    const auto c = base::decode_utf8(rest);
    if (!c) {
      // A successful decode moves `rest` on by itself; a bad byte has to be stepped over here or
      // the loop would not end. Such bytes do not call for quotes.
      rest.remove_prefix(1);
      continue;
    }
    plain = *c != U'"' && *c != U'\\' && !base::is_white_space(*c);
  }
  if (plain) return std::string(path);
  std::string out = "\"";
  for (const char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Uses the same options as the whole patch, so the text of one file can be looked for there with
// `patch_holds_piece`. Each path matches literally. An empty `paths` puts no limit on the files.
EngineResult<CappedOutput> file_patch(const fs::path& cwd, const std::string& base,
                                      const std::vector<std::string>& paths) {
  std::vector<std::string> args = patch_options();
  args.push_back(base);
  args.emplace_back("--");
  for (const std::string& path : paths) args.push_back(":(literal)" + path);
  return run_git_capped(cwd, args, kPatchCap);
}

// Tells whether `piece`, the patch of one file, stands complete in `patch`: the same text,
// beginning at its header and followed by the end or by another file.
bool patch_holds_piece(std::string_view patch, std::string_view piece) {
  if (!piece.starts_with("diff --git ") || !piece.ends_with('\n')) return false;
  const std::string_view header = piece.substr(0, piece.find('\n') + 1);
  // Only a header begins a line with "diff --git": the lines of a hunk
  // begin with a space, "+", "-" or a backslash.
  std::size_t at = 0;
  for (;; ++at) {
    at = patch.find(header, at);
    if (at == std::string_view::npos) return false;
    // A match inside a line, such as a hunk line quoting a header, is passed over and the search
    // goes on one byte later.
    if (at == 0 || patch[at - 1] == '\n') break;
  }
  if (patch.substr(at, piece.size()) != piece) return false;
  const std::string_view rest = patch.substr(at + piece.size());
  if (rest.empty()) return true;
  // More of the same path's would make the piece only a part of it.
  if (rest.starts_with(header)) return false;
  // Anything else, such as a further "@@" hunk, still belongs to this file, so the piece is not
  // all of it.
  return rest.starts_with("diff --git ") || rest.starts_with("* Unmerged path ");
}

// Builds the patch git would not give for a file it does not track. "a\nb\n" makes two lines, the
// header "@@ -0,0 +1,2 @@" and then "+a" and "+b". The text always ends with a newline, so another
// piece can follow directly.
std::string untracked_patch(const std::string& path, const std::string& text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::string b = quote_diff_path("b/" + path);
  std::string out = "diff --git " + quote_diff_path("a/" + path) + " " + b + "\nnew file mode 100644\n--- /dev/null\n+++ " +
                    b + "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += '+';
    out += lines[i];
  }
  out += '\n';
  return out;
}

// The NULs keep the fields apart, so branch "ab" with head "c" does not hash like "a" with "bc".
// The truncation flag is included, so a cut and a complete capture differ even when the rest is
// equal.
EngineResult<std::string> diff_checksum(std::string_view branch, std::string_view head, std::string_view patch,
                                        const std::vector<DiffFileSummary>& files, bool truncated) {
  std::string input;
  input.reserve(branch.size() + head.size() + patch.size() + 64 * files.size() + 8);
  input.append(branch);
  input += '\0';
  input.append(head);
  input += '\0';
  input.append(patch);
  input += '\0';
  input += json::to_text(files);
  input += truncated ? '1' : '0';
  return base::sha256_hex(input);
}

EngineResult<DiffCapture> capture_diff(const fs::path& cwd, const std::optional<std::string>& base) {
  DiffCapture capture;
  std::string head;
  // A failure is not passed on: a repository without a commit has no HEAD, and its files are then
  // compared with the empty tree and all show as added.
  if (auto rev = run_git_capped(cwd, {"rev-parse", "--verify", "HEAD"}, kIdCap)) head = trimmed(rev->out);
  const std::string against = base ? *base : head.empty() ? std::string(kEmptyTree) : head;
  read_branch(cwd, capture);
  bool patch_cut = false;
  CappedOutput status;
  // The status runs beside the diffs, but they are separate git processes, so an edit in between
  // may show in one and not in the other.
  TAVIK_TRY(diff_parts(cwd, {against}, capture, patch_cut, {}, &status));
  capture.status = std::move(status.out);
  capture.status_truncated = status.truncated;
  capture.truncated = capture.truncated || status.truncated || has_non_utf8_status_path(capture.status);
  // Cut before the untracked files are added, so the marker stands where the tracked changes break
  // off and not after the last new file.
  if (patch_cut) cut_patch(capture.patch);
  add_untracked(cwd, capture);
  sum_counts(capture);
  // Hashed last, when files, patch and flag are final. The head goes in even when `base` was
  // given, so a new commit changes the checksum although the diff may stay the same.
  capture.checksum = TAVIK_TRY(diff_checksum(capture.branch, head, capture.patch, capture.files, capture.truncated));
  if (!head.empty()) capture.head = head;
  return capture;
}

// Compares the commit with its first parent, or with the empty tree when it has none. The working
// tree plays no part, so there is no status and no untracked file.
EngineResult<DiffCapture> capture_commit_diff(const fs::path& cwd, const std::string& commit) {
  DiffCapture capture;
  const std::string parent = parent_commit(cwd, commit);
  read_branch(cwd, capture);
  bool patch_cut = false;
  TAVIK_TRY(diff_parts(cwd, {parent, commit}, capture, patch_cut));
  if (patch_cut) cut_patch(capture.patch, kCommitTruncatedMarker);
  sum_counts(capture);
  capture.checksum = TAVIK_TRY(diff_checksum(capture.branch, commit, capture.patch, capture.files, capture.truncated));
  capture.head = commit;
  return capture;
}

// `env` reaches the comparison's git calls but not the branch lookup. `from` takes the place of
// the head in both the checksum and the capture.
EngineResult<DiffCapture> capture_tree_diff(const fs::path& cwd, const std::string& from, const std::string& to,
                                           const GitEnv& env) {
  DiffCapture capture;
  read_branch(cwd, capture);
  bool patch_cut = false;
  TAVIK_TRY(diff_parts(cwd, {from, to}, capture, patch_cut, env));
  if (patch_cut) cut_patch(capture.patch);
  sum_counts(capture);
  capture.checksum = TAVIK_TRY(diff_checksum(capture.branch, from, capture.patch, capture.files, capture.truncated));
  capture.head = from;
  return capture;
}

proto::CheckoutGitStatus parse_git_status(const DiffCapture& capture) {
  return parse_git_status(capture.status, capture.status_truncated);
}

// Reads records of two letters, a space and a path: " M a.txt" is unchanged in the index and
// modified in the working tree. What cannot be read is left out and clears `complete`, so a caller
// can tell a partial list from a full one.
proto::CheckoutGitStatus parse_git_status(std::string_view status, bool truncated) {
  using K = proto::GitChangeKind;
  auto kind = [](char c) -> std::optional<K> {
    switch (c) {
      case ' ': return K::Unchanged;
      case 'A': return K::Added;
      case 'M': return K::Modified;
      case 'D': return K::Deleted;
      case 'R': return K::Renamed;
      case 'C': return K::Copied;
      case 'U': return K::Unmerged;
      case '?': return K::Untracked;
      case 'T': return K::TypeChanged;
      default: return std::nullopt;
    }
  };
  // Each record ends with a NUL, so output without a final one broke off inside a record.
  bool complete = !truncated && (status.empty() || status.back() == '\0');
  std::vector<proto::GitFileStatus> files;
  auto next_record = [&]() -> std::optional<std::string_view> {
    if (status.empty()) return std::nullopt;
    const auto end = status.find('\0');
    const std::string_view record = status.substr(0, end);
    status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
    return record;
  };
  while (auto record = next_record()) {
    // Without the usual shape it is no longer clear where records begin, so reading stops. The
    // `continue` cases below know their record's bounds and go on.
    if (record->size() <= 3 || (*record)[2] != ' ') {
      complete = false;
      break;
    }
    const char x = (*record)[0], y = (*record)[1];
    const std::string_view path = record->substr(3);
    std::optional<std::string_view> source;
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
      // Taken before the record itself is judged, so that skipping a bad record skips its source
      // path too: "R  new" is followed by "old".
      source = next_record();
      if (!source || source->empty() || !base::is_valid_utf8(*source)) {
        complete = false;
        continue;
      }
    }
    const auto index = kind(x), worktree = kind(y);
    if (!index || !worktree || !base::is_valid_utf8(path)) {
      complete = false;
      continue;
    }
    files.push_back({.path = std::string(path),
                     .old_path = source ? std::optional<std::string>(*source) : std::nullopt,
                     .index = *index,
                     .worktree = *worktree});
  }
  // A stable sort keeps git's order among records of one path, which the merging below depends on.
  std::ranges::stable_sort(files, {}, &proto::GitFileStatus::path);
  // One entry a path: what a later record of it says changes the first.
  std::vector<proto::GitFileStatus> merged;
  for (auto& f : files) {
    if (merged.empty() || merged.back().path != f.path) {
      merged.push_back(std::move(f));
      continue;
    }
    proto::GitFileStatus& kept = merged.back();
    if (f.index != K::Unchanged && f.index != K::Untracked) kept.index = f.index;
    if (f.worktree != K::Unchanged) kept.worktree = f.worktree;
    if (!kept.old_path) kept.old_path = std::move(f.old_path);
  }
  proto::CheckoutGitStatus out;
  out.files = std::move(merged);
  out.complete = complete;
  out.revision = git_status_revision(out.files, out.complete);
  return out;
}

// Depends on the order of `files`, so callers have to pass them sorted to get equal revisions for
// equal states. The final byte makes a partial list differ from a complete one with the same
// files.
std::string git_status_revision(const std::vector<proto::GitFileStatus>& files, bool complete) {
  std::string input = json::to_text(files);
  input += complete ? '\x01' : '\x00';
  return base::sha256_hex(input);
}

EngineResult<std::string> merge_base(const fs::path& cwd, const std::string& base_commit, std::string_view shown_ref) {
  std::vector<std::string> args = protections(cwd);
  // After "--end-of-options" a base that begins with "-" cannot be taken for an option.
  for (const char* a : {"merge-base", "--end-of-options"}) args.emplace_back(a);
  args.push_back(base_commit);
  args.emplace_back("HEAD");
  repos::GitCall call{cwd, std::move(args), repos::kGitQueryLimit, kIdCap};
  call.cut_at_cap = true;
  Slot slot;
  if (!slot.held()) return std::unexpected(EngineError::other("git was stopped"));
  // Does not go through `run_git_capped`, which would turn the silent exit with 1 into a plain git
  // failure and lose the answer that there is no common commit.
  auto out = TAVIK_TRY(repos::exec_git(call));
  // Unrelated histories: git says nothing and exits with 1.
  const std::string answer = trimmed(out.out);
  if (out.status.success() && !answer.empty()) return answer;
  const std::string err = trimmed(out.err);
  // Silence means no common commit; `shown_ref` serves only this message. With text on the error
  // stream, git's own words are passed on instead.
  if (answer.empty() && (out.status.success() || err.empty()))
    return std::unexpected(EngineError::other("no merge base with " + std::string(shown_ref)));
  return std::unexpected(EngineError::other("git: " + err));
}

// "^" names the first parent, also for a merge. A first commit has none and the lookup fails, so
// the empty tree stands in and every file shows as added; any other failure of the lookup ends the
// same way.
std::string parent_commit(const fs::path& cwd, const std::string& commit) {
  auto out = run_git_capped(cwd, {"rev-parse", "--verify", "--end-of-options", commit + "^"}, kIdCap);
  if (!out) return std::string(kEmptyTree);
  std::string parent = trimmed(out->out);
  return parent.empty() ? std::string(kEmptyTree) : parent;
}

// The path counts from the top of the revision's tree, not from `cwd`. A larger file comes back
// cut at `kListCap` with `truncated` set.
EngineResult<CappedOutput> read_blob(const fs::path& cwd, const std::string& revision, const std::string& path,
                                     const GitEnv& env) {
  return run_git_capped(cwd, {"cat-file", "blob", revision + ":" + path}, kListCap, env);
}

// Splits the status into sorted lists without duplicates. A path can be in both, as when it was
// deleted in the index and is untracked on disk.
StatusPaths status_paths(std::string_view status) {
  std::set<std::string> changed, untracked;
  const auto entries = nul_fields(status);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() < 4) continue;
    const std::string path = e.substr(3);
    if (e.starts_with("??")) {
      untracked.insert(path);
      continue;
    }
    if (e.starts_with("!!")) continue;
    changed.insert(path);
    // Both ends of a rename count as changed: "R  new" and "old" add two paths, and the step past
    // "old" keeps it from being read as an entry.
    if ((e[0] == 'R' || e[0] == 'C') && i + 1 < entries.size()) changed.insert(entries[++i]);
  }
  return {{changed.begin(), changed.end()}, {untracked.begin(), untracked.end()}};
}

// Splits paths, in their order, into groups that fit a length limit, counting one byte more for
// each path's end. With a limit of 10, "aaaa" and "bbbb" cost 5 each and fill one batch, and "c"
// begins the next. A path longer than the limit gets a batch of its own; no paths give no batch.
std::vector<std::vector<std::string>> path_batches(const std::vector<std::string>& paths, std::size_t limit) {
  std::vector<std::vector<std::string>> out;
  std::size_t used = 0;
  for (const std::string& p : paths) {
    const std::size_t cost = p.size() + 1;
    if (out.empty() || (used + cost > limit && !out.back().empty())) {
      out.emplace_back();
      used = 0;
    }
    out.back().push_back(p);
    used += cost;
  }
  return out;
}

// Judges the text part by part and resolves nothing, so "a/../b" is refused although it would stay
// inside the checkout, and so are "./a" and "a/". An accepted path comes back unchanged.
EngineResult<std::string> validate_diff_path(std::string_view path) {
  auto escapes = [] { return std::unexpected(EngineError::other("diff path escapes checkout")); };
  if (path.empty() || path.front() == '/') return escapes();
  for (const fs::path& part : fs::path(path))
    if (!is_plain_name(part)) return escapes();
  return std::string(path);
}

}  // namespace tavik::engine::diff
