/*
 * Captures a checkout's diff, serves the old and new text of one of its files, and discards its
 * uncommitted changes. A request's folder is first turned into a checkout identity, whose root and
 * id the later steps use. Captures of one root take turns under a mutex from checkout_lock. The
 * checksum of a capture ties the calls together: checkout_diff hands it out,
 * checkout_file_diff_text compares it before and after reading the texts, and discard_working_tree
 * removes nothing unless a fresh capture still yields it.
 */
#include "engine/repos/diff_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/repos/diff_capture.hpp"
#include "engine/repos/git_runner.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using diff::DiffCapture;

// 2 MiB for one side of a file: a working-tree file of exactly 2097152 bytes is still read, one
// byte more is reported as truncated without being read.
constexpr std::size_t kSideLimit = std::size_t{2} << 20;
constexpr std::size_t kDiscardBatch = 16384;

EngineError fail(std::string text) { return EngineError::other(std::move(text)); }

// A request's folder, after the known-checkout check, and the checkout it
// lies in.
EngineResult<repos::CheckoutIdentity> known_checkout(CheckoutDiffSync& sync, std::string_view cwd) {
  // Authorization comes first: a refused folder returns here, before checkout_identity runs git in
  // it.
  auto folder = TAVIK_TRY(sync.repos()->authorize_cwd(*sync.workspace(), cwd));
  return repos::checkout_identity(sync.device_id(), folder);
}

// A revision from a request, verified as a commit before git sees it in any
// other place (a text starting with "-" never becomes an option).
EngineResult<std::string> verified_commit(const fs::path& root, std::string_view ref) {
  return repos::resolve_commit(root, ref);
}

// What a diff request compares: the capture, and the old and new sides of
// its files for one file's texts.
struct Comparison {
  enum class Kind { WorkingTree, Branch, Commit } kind = Kind::WorkingTree;
  std::string old_side;  // a commit id, or the empty tree
  std::string commit;    // mode "commit": the new side
};

// Any mode other than "turn", "branch" and "commit" ends in the working-tree comparison at the
// bottom, so an unknown mode is not an error. A mode whose own parameter is absent fails before
// git is run.
EngineResult<Comparison> comparison_of(const fs::path& root, std::string_view mode,
                                       const std::optional<std::string>& base_ref,
                                       const std::optional<std::string>& chat_id,
                                       const std::optional<std::string>& commit_sha) {
  Comparison c;
  if (mode == "turn") {
    if (!chat_id) return std::unexpected(fail("chatId required"));
    // No turn snapshots are kept in this engine yet.
    return std::unexpected(fail("no turn recorded"));
  }
  if (mode == "branch") {
    if (!base_ref) return std::unexpected(fail("baseRef required"));
    const std::string base = TAVIK_TRY(verified_commit(root, *base_ref));
    c.kind = Comparison::Kind::Branch;
    c.old_side = TAVIK_TRY(diff::merge_base(root, base, *base_ref));
    return c;
  }
  if (mode == "commit") {
    if (!commit_sha) return std::unexpected(fail("commitSha required"));
    c.kind = Comparison::Kind::Commit;
    c.commit = TAVIK_TRY(verified_commit(root, *commit_sha));
    c.old_side = diff::parent_commit(root, c.commit);
    return c;
  }
  // A failed rev-parse is not passed on: before the first commit HEAD names nothing, and the old
  // side becomes the empty tree. On success the printed id still carries its newline, which is
  // stripped so that the text can serve as a revision.
  auto head = diff::run_git_capped(root, {"rev-parse", "--verify", "HEAD"}, diff::kIdCap);
  std::string text = head ? base::decode_utf8_lossy(head->out) : std::string();
  std::erase_if(text, [](char ch) { return ch == '\n' || ch == '\r' || ch == ' '; });
  c.old_side = text.empty() ? std::string(diff::kEmptyTree) : text;
  return c;
}

// Must not be called by code that already holds this checkout's lock, since the mutex is not
// recursive. `lock` is declared before `hold`, so the mutex is released before the last reference
// to it can go.
EngineResult<DiffCapture> capture(CheckoutDiffSync& sync, const fs::path& root, const Comparison& c) {
  auto lock = sync.checkout_lock(root.string());
  std::lock_guard hold(*lock);
  switch (c.kind) {
    case Comparison::Kind::Branch: return diff::capture_diff(root, c.old_side);
    case Comparison::Kind::Commit: return diff::capture_commit_diff(root, c.commit);
    case Comparison::Kind::WorkingTree: break;
  }
  return diff::capture_diff(root, std::nullopt);
}

struct Side {
  std::optional<std::string> bytes;
  bool truncated = false;
};

// Reads the new side from disk and refuses whatever is not a regular file inside the checkout. An
// oversized file is a successful result with `truncated` set and no bytes.
EngineResult<Side> working_tree_side(const fs::path& root, const std::string& path) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(fail("canonical checkout: " + ec.message()));
  const fs::path full = canonical_root / path;
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0)
    return std::unexpected(fail("read diff file metadata: " + std::generic_category().message(errno)));
  // lstat does not follow a link in the last position, so a changed symlink is refused here
  // instead of yielding the text of its target.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fail("diff source is not a regular checkout file"));
  const fs::path resolved = fs::canonical(full, ec);
  if (ec) return std::unexpected(fail("canonical diff file: " + ec.message()));
  // Links in the middle of the path show only after resolving: with "a" linked to /tmp, "a/b.txt"
  // passes the lstat check but resolves to /tmp/b.txt. An absolute `path`, which would replace the
  // root in the join above, is caught here as well.
  if (!base::path_is_within(resolved, canonical_root)) return std::unexpected(fail("diff source escapes checkout"));
  if (static_cast<std::uint64_t>(st.st_size) > kSideLimit) return Side{std::nullopt, true};
  auto content = base::read_regular_file(resolved, kSideLimit);
  if (!content) return std::unexpected(fail("read diff file: " + content.error().display()));
  return Side{std::move(*content), false};
}

struct Decoded {
  bool binary = false;
  std::string text;
  std::string hash;
};
// One NUL byte or any invalid UTF-8 makes the whole side binary, with neither text nor hash.
// Otherwise the text is the bytes unchanged, so the hash fits both.
Decoded decode_diff_source(const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos || !base::is_valid_utf8(bytes)) return {true, {}, {}};
  return {false, bytes, base::sha256_hex(bytes)};
}

// A stale diff is a successful reply without texts. It repeats the checksum the request named, not
// the current one, so the caller can match it to its request.
CheckoutFileDiffText stale_reply(const std::string& checksum) {
  CheckoutFileDiffText r;
  r.diff_checksum = checksum;
  r.stale = true;
  return r;
}

// Removes the folders a clean left empty, up to (not including) the root.
void remove_emptied_folders(const fs::path& root, const std::vector<std::string>& untracked) {
  for (const std::string& path : untracked) {
    fs::path dir = (root / path).parent_path();
    // Climbs from the file towards the root: "a/b/c.txt" tries a/b, then a, and stops at the root.
    while (!dir.empty() && dir != root && dir.string() != root.string() && base::path_is_within(dir, root)) {
      std::error_code ec;
      // fs::remove takes only an empty folder, so one that still holds anything gives an error and
      // ends the climb for this path.
      if (!fs::remove(dir, ec) || ec) break;
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
}

EngineResult<void> run_discard_batches(const fs::path& root, const std::vector<std::string>& args,
                                       const std::vector<std::string>& paths) {
  for (const auto& batch : diff::path_batches(paths, kDiscardBatch)) {
    // Names from git status are file names, not patterns: without --literal-pathspecs a file
    // called "*.txt" would match its neighbours too. The "--" further down keeps a name that
    // starts with "-" from being read as an option.
    std::vector<std::string> full = {"--literal-pathspecs", "-c", "core.fsmonitor=false"};
    full.insert(full.end(), args.begin(), args.end());
    full.emplace_back("--");
    full.insert(full.end(), batch.begin(), batch.end());
    auto out = repos::exec_git(repos::GitCall{root, std::move(full)});
    // A failure ends the run at once, but batches that already ran stay applied.
    if (!out) return std::unexpected(fail("git spawn failed: " + out.error().display()));
    if (!out->status.success()) {
      std::string err = base::decode_utf8_lossy(out->err);
      const auto a = err.find_first_not_of(" \t\r\n");
      err = a == std::string::npos ? std::string() : err.substr(a, err.find_last_not_of(" \t\r\n") - a + 1);
      if (!err.empty()) return std::unexpected(fail("git: " + err));
      return std::unexpected(fail("git discard failed (" + out->status.display() + ")"));
    }
  }
  return {};
}

// Throws away every uncommitted change of the checkout at `root`, once it
// still shows exactly the diff whose checksum was confirmed; the capture of
// the clean checkout.
EngineResult<DiffCapture> discard_changes(CheckoutDiffSync& sync, const fs::path& root, const std::string& expected) {
  // The discard lock is taken before the checkout's lock; code that needs both must keep this
  // order, or two threads could wait for each other.
  std::lock_guard discards(sync.discard_lock());
  auto lock = sync.checkout_lock(root.string());
  std::lock_guard hold(*lock);
  // Calls diff::capture_diff directly because capture() would lock the mutex already held here.
  const DiffCapture before = TAVIK_TRY(diff::capture_diff(root, std::nullopt));
  // The restore below needs a commit to take the files from.
  if (!before.head) return std::unexpected(fail("cannot discard changes before the first commit"));
  if (before.truncated) return std::unexpected(fail("cannot safely discard a partial diff snapshot"));
  // A branch query that failed says nothing about the tree: it must not
  // pass for a change since the confirmation.
  if (!before.branch_known) return std::unexpected(fail("could not read the checkout's branch; try again"));
  if (before.checksum != expected) return std::unexpected(fail("working tree changed since the confirmation was opened"));
  // With -z names come unquoted and end in NUL, so spaces and newlines in them survive.
  // --untracked-files=all lists the files in an untracked folder one by one; an entry that still
  // ends in "/" is a nested repository.
  auto status = TAVIK_TRY(diff::run_git_capped(root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"},
                                               diff::kListCap));
  if (status.truncated) return std::unexpected(fail("cannot safely discard a truncated working-tree status"));
  const diff::StatusPaths paths = diff::status_paths(status.out);
  auto is_dir = [&](const std::string& p) {
    struct stat st{};
    return ::lstat((root / p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // The checks on both lists all run before the first restore, so a refusal leaves the tree as it
  // was.
  for (const auto& p : paths.untracked)
    if (p.ends_with('/') || is_dir(p))
      return std::unexpected(fail("cannot discard an untracked nested repository safely"));
  for (const auto& p : paths.changed)
    if (is_dir(p)) return std::unexpected(fail("cannot discard submodule or directory changes safely"));
  for (const auto& p : paths.changed)
    if (!diff::validate_diff_path(p)) return std::unexpected(fail("diff path escapes checkout"));
  for (const auto& p : paths.untracked)
    if (!diff::validate_diff_path(p)) return std::unexpected(fail("diff path escapes checkout"));

  // Resets index and working tree together, so staged edits go too. A newly added file, which the
  // source commit lacks, is deleted.
  TAVIK_TRY(
      run_discard_batches(root, {"restore", "--source=" + *before.head, "--staged", "--worktree"}, paths.changed));
  // Without -x, clean leaves ignored files alone; status did not list them either.
  TAVIK_TRY(run_discard_batches(root, {"clean", "-fd"}, paths.untracked));
  remove_emptied_folders(root, paths.untracked);

  // Success is judged by a new capture, not by git's exit codes: both the file list and the patch,
  // blanks aside, must be empty.
  DiffCapture after = TAVIK_TRY(diff::capture_diff(root, std::nullopt));
  std::string rest = after.patch;
  std::erase_if(rest, [](char ch) { return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r'; });
  if (!after.files.empty() || !rest.empty()) return std::unexpected(fail("some changes could not be discarded safely"));
  return after;
}

}  // namespace

// Returns the same mutex for equal `root` strings as long as somebody holds it. The map keeps only
// weak pointers, so a caller must keep the returned pointer while it has the mutex locked.
// locks_mutex_ guards the map alone and is released before anyone waits for a checkout.
std::shared_ptr<std::mutex> CheckoutDiffSync::checkout_lock(const std::string& root) {
  std::lock_guard lock(locks_mutex_);
  if (auto it = checkout_locks_.find(root); it != checkout_locks_.end())
    if (auto held = it->second.lock()) return held;
  // Entries nobody holds are dropped whenever a new mutex is made, which keeps the map from
  // growing with every root ever seen.
  std::erase_if(checkout_locks_, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<std::mutex>();
  checkout_locks_[root] = made;
  return made;
}

EngineResult<proto::CheckoutDiff> checkout_diff(CheckoutDiffSync& sync, const proto::GetCheckoutDiffParams& request) {
  const repos::CheckoutIdentity identity = TAVIK_TRY(known_checkout(sync, request.cwd));
  const fs::path root = identity.root;
  const Comparison c = TAVIK_TRY(comparison_of(root, request.mode, request.base_ref, request.chat_id, request.commit_sha));
  const DiffCapture captured = TAVIK_TRY(capture(sync, root, c));
  proto::CheckoutDiff out;
  out.checkout_id = identity.id;
  out.device_id = sync.device_id();
  out.cwd = base::decode_utf8_lossy(identity.root);
  out.patch = captured.patch;
  out.files = captured.files;
  out.additions = captured.additions;
  out.deletions = captured.deletions;
  out.truncated = captured.truncated;
  out.checksum = captured.checksum;
  out.updated_at = base::Timestamp::from_ms(base::now_ms());
  return out;
}

EngineResult<CheckoutFileDiffText> checkout_file_diff_text(CheckoutDiffSync& sync,
                                                           const proto::GetCheckoutFileDiffTextRequest& request) {
  const repos::CheckoutIdentity identity = TAVIK_TRY(known_checkout(sync, request.cwd));
  // The folder may by now lie in another checkout than the one the diff was shown for.
  if (identity.id != request.checkout_id) return std::unexpected(fail("checkoutId does not match cwd"));
  const fs::path root = identity.root;
  const Comparison c = TAVIK_TRY(comparison_of(root, request.mode, request.base_ref, request.chat_id, request.commit_sha));
  const DiffCapture first = TAVIK_TRY(capture(sync, root, c));
  if (first.checksum != request.diff_checksum) return stale_reply(request.diff_checksum);
  auto file = std::ranges::find(first.files, request.path, &proto::DiffFileSummary::path);
  if (file == first.files.end()) return std::unexpected(fail("path is not part of diff snapshot"));
  const std::string path = TAVIK_TRY(diff::validate_diff_path(file->path));
  // For a rename from a.txt to b.txt the old side is read as a.txt and the new side as b.txt;
  // without an old path both use the same name.
  const std::string old_path = TAVIK_TRY(diff::validate_diff_path(file->old_path ? *file->old_path : file->path));

  Side old_side, new_side;
  // An added file has no old side and a deleted one no new side; their text and hash stay unset,
  // which differs from an empty file.
  if (file->status != "added") {
    auto blob = TAVIK_TRY(diff::read_blob(root, c.old_side, old_path));
    old_side = {std::move(blob.out), blob.truncated};
  }
  if (file->status != "deleted") {
    // Only a commit diff takes its new side from git's objects. Branch and working-tree diffs both
    // end at the files on disk.
    if (c.kind == Comparison::Kind::Commit) {
      auto blob = TAVIK_TRY(diff::read_blob(root, c.commit, path));
      new_side = {std::move(blob.out), blob.truncated};
    } else {
      new_side = TAVIK_TRY(working_tree_side(root, path));
    }
  }
  CheckoutFileDiffText out;
  out.diff_checksum = request.diff_checksum;
  // One oversized side withholds both texts, and a binary side below does the same, so a reply
  // never pairs a text with a side that was dropped.
  if (old_side.truncated || new_side.truncated) {
    out.truncated = true;
  } else {
    std::optional<Decoded> old_text, new_text;
    if (old_side.bytes) old_text = decode_diff_source(*old_side.bytes);
    if (new_side.bytes) new_text = decode_diff_source(*new_side.bytes);
    if (file->binary || (old_text && old_text->binary) || (new_text && new_text->binary)) {
      out.binary = true;
    } else {
      if (old_text) {
        out.old_text = std::move(old_text->text);
        out.old_content_hash = std::move(old_text->hash);
      }
      if (new_text) {
        out.new_text = std::move(new_text->text);
        out.new_content_hash = std::move(new_text->hash);
      }
    }
  }
  // The texts are the diff's only if nothing changed while they were read.
  const DiffCapture second = TAVIK_TRY(capture(sync, root, c));
  if (second.checksum != request.diff_checksum) return stale_reply(request.diff_checksum);
  return out;
}

EngineResult<std::string> discard_working_tree(CheckoutDiffSync& sync, const proto::DiscardWorkingTreeParams& request,
                                               const std::function<bool(const std::string& chat_id)>& agent_active) {
  auto chat = TAVIK_TRY(sync.workspace()->chat(request.chat_id));
  if (!chat) return std::unexpected(fail("chat not found"));
  if (chat->device_id != sync.device_id()) return std::unexpected(fail("chat is not hosted by this device"));
  if (!chat->cwd) return std::unexpected(fail("chat has no checkout"));
  const repos::CheckoutIdentity identity = TAVIK_TRY(known_checkout(sync, *chat->cwd));
  // The id is computed from the chat's present folder, so a chat moved to another checkout after
  // the confirmation opened is refused.
  if (identity.id != request.checkout_id)
    return std::unexpected(fail("chat checkout changed since the confirmation was opened"));
  auto chats = TAVIK_TRY(sync.workspace()->read_chats());
  for (const proto::Chat& other : chats) {
    if (other.device_id != sync.device_id()) continue;
    // The requesting chat is part of this loop too. A chat whose stored id is absent or different
    // is looked up again by its folder, since the stored id alone may not show that it works in
    // this checkout.
    bool same = other.checkout_id && *other.checkout_id == identity.id;
    if (!same && other.cwd) {
      auto id = repos::checkout_id(sync.device_id(), *other.cwd);
      same = id && *id == identity.id;
    }
    if (same && agent_active(other.id)) return std::unexpected(fail("an agent is active in this working tree"));
  }
  const DiffCapture clean = TAVIK_TRY(discard_changes(sync, identity.root, request.expected_checksum));
  return clean.checksum;
}

}  // namespace tavik::engine
