#include "engine/checkout_diffs/diff_sync.hpp"

#include <sys/stat.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <set>
#include <unordered_map>
#include <system_error>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/core/runtime.hpp"
#include "engine/checkout_diffs/diff_capture.hpp"
#include "engine/repos/git_runner.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/chat_changes.hpp"
#include "engine/workspace/checkout_watch.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "platform/fs_watch.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using diff::DiffCapture;

constexpr std::size_t kSideLimit = std::size_t{2} << 20;
constexpr std::size_t kDiscardBatch = 16384;

EngineError fail(std::string text) { return EngineError::other(std::move(text)); }

// A request's folder, after the known-checkout check, and the checkout it
// lies in.
EngineResult<repos::CheckoutIdentity> known_checkout(CheckoutDiffSync& sync, std::string_view cwd) {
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
  enum class Kind { WorkingTree, Branch, Commit, Turn } kind = Kind::WorkingTree;
  // A commit or tree id; the working tree's is the head its capture found
  // (`old_side_of`).
  std::string old_side;
  std::string commit;    // mode "commit": the new side
  std::optional<CheckoutDiffSync::TurnSnapshot> turn;
  diff::GitEnv env;      // mode "turn": the snapshot's object store
};

void remove_store(const fs::path& dir) noexcept {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

const std::string& turn_snapshot_run_id() {
  static const std::string id = std::to_string(::getpid()) + "-" +
                                std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
  return id;
}

fs::path turn_snapshot_root(const fs::path& data_dir) { return data_dir / "turn-snapshots" / turn_snapshot_run_id(); }

SnapshotStore::~SnapshotStore() {
  // The base's store goes only after this one: the removal holds it.
  if (Runtime* runtime = Runtime::current()) {
    try {
      boost::asio::post(runtime->blocking_executor(),
                        [dir = std::move(dir_), parent = std::move(parent_)]() mutable { remove_store(dir); });
      return;
    } catch (...) {
      // No job could be queued: removed here instead.
    }
  }
  remove_store(dir_);
}

std::string alternates_value(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& dir : dirs) {
    if (!out.empty()) out += ':';
    // git splits the list at colons and reads a quoted entry as a C string.
    if (base::is_valid_utf8(dir) && (dir.find(':') != std::string::npos || dir.starts_with('"'))) {
      out += '"';
      for (const char c : dir) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += dir;
    }
  }
  return out;
}

namespace {

// What points git at a snapshot's objects (and its index while it is
// built).
diff::GitEnv store_env(const SnapshotStore& store, const std::optional<fs::path>& index = std::nullopt) {
  diff::GitEnv env;
  env.emplace_back("GIT_OBJECT_DIRECTORY", store.objects().string());
  env.emplace_back("GIT_ALTERNATE_OBJECT_DIRECTORIES", store.alternates());
  if (index) env.emplace_back("GIT_INDEX_FILE", index->string());
  return env;
}

// The untracked paths a snapshot leaves out, so that what it stages stays
// within 10,000 files and 256 MiB: directories too big to list, single
// files over 8 MiB, then the heaviest of the rest until the remainder fits.
constexpr std::size_t kUntrackedListCap = std::size_t{8} << 20;
constexpr std::uint64_t kLargestCounted = std::uint64_t{8} << 20;
constexpr std::uint64_t kFileBudget = 10000;
constexpr std::uint64_t kByteBudget = std::uint64_t{256} << 20;

struct Unit {
  std::string name;
  std::vector<std::string> files;
};

// Whether the untracked directory is too big to list: more files than the
// budget, or more bytes in files small enough to count. A walk whose job was
// stopped ends where it is.
bool too_big_to_list(const fs::path& dir) {
  std::uint64_t files = 0, bytes = 0;
  const auto stop = repos::current_git_stop();
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (stop && ++seen % 256 == 0 && stop->stopped()) return false;
    std::error_code type_ec;
    const auto st = it->symlink_status(type_ec);
    if (type_ec || fs::is_directory(st)) continue;
    if (++files > kFileBudget) return true;
    if (fs::is_regular_file(st)) {
      const auto size = it->file_size(type_ec);
      if (!type_ec && size <= kLargestCounted && (bytes += size) > kByteBudget) return true;
    }
  }
  return false;
}

EngineResult<std::vector<std::string>> untracked_exclusions(const fs::path& root, const diff::GitEnv& env) {
  auto listed = TAVIK_TRY(diff::run_git_capped(root, {"ls-files", "--others", "--exclude-standard", "--directory", "-z"},
                                               kUntrackedListCap, env));
  if (listed.truncated) return std::unexpected(fail("too many untracked paths to snapshot"));
  std::vector<std::string> entries;
  for (std::string_view rest = listed.out; !rest.empty();) {
    const auto end = rest.find('\0');
    if (end != 0) entries.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::vector<std::string> excluded, dirs;
  std::vector<Unit> units;
  const auto stop = repos::current_git_stop();
  for (const std::string& e : entries) {
    if (stop && stop->stopped()) return std::unexpected(fail("untracked walk: stopped"));
    if (e.ends_with('/')) {
      if (too_big_to_list(root / e))
        excluded.push_back(e);
      else
        dirs.push_back(e);
    } else {
      units.push_back({e, {e}});
    }
  }
  const std::size_t first_dir = units.size();
  std::unordered_map<std::string, std::size_t> unit_of;
  unit_of.reserve(dirs.size());
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    unit_of.emplace(dirs[i], first_dir + i);
    units.push_back({dirs[i], {}});
  }
  for (const auto& batch : diff::path_batches(dirs, kDiscardBatch)) {
    std::vector<std::string> args = {"--literal-pathspecs", "ls-files", "--others", "--exclude-standard", "-z", "--"};
    args.insert(args.end(), batch.begin(), batch.end());
    auto out = TAVIK_TRY(diff::run_git_capped(root, args, kUntrackedListCap, env));
    if (out.truncated) {
      // Too much to count: every listed directory stays out.
      excluded.insert(excluded.end(), dirs.begin(), dirs.end());
      return excluded;
    }
    for (std::string_view rest = out.out; !rest.empty();) {
      const auto end = rest.find('\0');
      const std::string_view path = rest.substr(0, end);
      for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (auto it = unit_of.find(std::string(path.substr(0, slash + 1))); it != unit_of.end()) {
          units[it->second].files.emplace_back(path);
          break;
        }
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  struct Tally {
    const std::string* name;
    std::uint64_t files = 0, bytes = 0;
  };
  std::vector<Tally> tallies;
  std::uint64_t total_files = 0, total_bytes = 0;
  for (const Unit& unit : units) {
    Tally t{&unit.name};
    for (const std::string& f : unit.files) {
      struct stat st{};
      if (f.find('\0') != std::string::npos || ::lstat((root / f).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kLargestCounted) {
        excluded.push_back(f);
        continue;
      }
      ++t.files;
      if (S_ISREG(st.st_mode)) t.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    total_files += t.files;
    total_bytes += t.bytes;
    tallies.push_back(t);
  }
  auto fits = [&] { return total_files <= kFileBudget && total_bytes <= kByteBudget; };
  if (fits()) return excluded;
  auto weight = [](const Tally& t) {
    return std::max(static_cast<double>(t.files) / static_cast<double>(kFileBudget),
                    static_cast<double>(t.bytes) / static_cast<double>(kByteBudget));
  };
  std::ranges::stable_sort(tallies, [&](const Tally& a, const Tally& b) { return weight(a) > weight(b); });
  for (const Tally& t : tallies) {
    if (fits()) break;
    if (t.files > 0 || t.bytes > 0) excluded.push_back(*t.name);
    total_files -= t.files;
    total_bytes -= t.bytes;
  }
  return excluded;
}

std::string trimmed_text(std::string_view bytes) {
  std::string text = base::decode_utf8_lossy(bytes);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// One git run of a snapshot's building; `what` names it in failures: "git
// <what> failed: <why>" when it did not start or end, "git <what>: <its
// complaint>" when it failed.
EngineResult<std::string> snapshot_git(const fs::path& root, std::string_view what, std::vector<std::string> args,
                                       const diff::GitEnv& env, std::optional<std::string> input = std::nullopt) {
  auto out = diff::run_snapshot_git(root, args, env, std::move(input));
  if (!out) return std::unexpected(fail("git " + std::string(what) + " failed: " + out.error().display()));
  if (!out->status.success()) return std::unexpected(fail("git " + std::string(what) + ": " + trimmed_text(out->err)));
  return std::move(out->out);
}

// The working tree as it is now (tracked and untracked files, what the
// ignore rules leave, the untracked ones within the budget), in a store of
// its own below `stores`. On top of `base`: its store is borrowed from,
// and what it left out keeps its content there (none). The checkout's own
// index and objects are never written.
EngineResult<TreeSnapshot> snapshot_tree(const fs::path& root, const TreeSnapshot* base, const fs::path& stores) {
  std::string alternates;
  if (base) {
    alternates = alternates_value({base->store->objects().string()}) + ":" + base->store->alternates();
  } else {
    auto listed = TAVIK_TRY(diff::run_git_capped(root, {"rev-parse", "--path-format=absolute", "--git-path", "objects"},
                                                 16384));
    std::string objects = listed.out;
    while (!objects.empty() && (objects.back() == '\n' || objects.back() == '\r')) objects.pop_back();
    if (objects.empty()) return std::unexpected(fail("git object directory unknown"));
    alternates = alternates_value({objects});
    if (const char* more = std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES"); more && *more) {
      alternates += ':';
      alternates += more;
    }
  }
  std::error_code ec;
  const fs::path dir = fs::absolute(stores, ec) / base::new_id();
  if (ec) return std::unexpected(fail("turn snapshot store: " + ec.message()));
  fs::create_directories(dir / "objects", ec);
  // Made at once: a failure from here on removes the folder with it.
  auto store = std::make_shared<const SnapshotStore>(dir, std::move(alternates), base ? base->store : nullptr);
  if (ec) return std::unexpected(fail("turn snapshot store: " + ec.message()));

  std::vector<std::string> excluded = TAVIK_TRY(untracked_exclusions(root, {}));
  const fs::path index = dir / "index";
  const diff::GitEnv env = store_env(*store, index);
  if (base) {
    TAVIK_TRY(snapshot_git(root, "read-tree", {"read-tree", base->tree}, env));
    if (base->excluded)
      for (const std::string& path : *base->excluded)
        if (std::ranges::find(excluded, path) == excluded.end()) excluded.push_back(path);
  } else {
    // The checkout's index, copied: what it knows of unchanged files
    // spares hashing them again. None yet: HEAD's tree, or nothing.
    auto real_index = repos::run_git(root, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    if (real_index && fs::exists(*real_index, ec))
      fs::copy_file(*real_index, index, fs::copy_options::overwrite_existing, ec);
    if (!fs::exists(index, ec)) {
      auto head = diff::run_git_capped(root, {"rev-parse", "--verify", "HEAD"}, diff::kIdCap);
      if (head && !head->out.empty()) TAVIK_TRY(snapshot_git(root, "read-tree", {"read-tree", "HEAD"}, env));
    }
  }
  // `add` looks inside every submodule the index has a gitlink for, with a
  // `git status` there that reads the submodule's own configuration and
  // starts the programs it names. So the gitlinks are left out of it and
  // taken by `update-index`, which records each submodule's HEAD from its
  // refs alone (and leaves one without a HEAD as it was).
  const std::vector<std::string> gitlinks =
      repos::gitlink_paths(TAVIK_TRY(snapshot_git(root, "ls-files", {"ls-files", "--stage", "-z"}, env)));
  std::string pathspecs(".\0", 2);
  const auto leave_out = [&](std::string_view path) {
    pathspecs += ":(top,exclude,literal)";
    pathspecs += path;
    pathspecs += '\0';
  };
  for (const std::string& path : excluded)
    leave_out(path.ends_with('/') ? std::string_view(path).substr(0, path.size() - 1) : std::string_view(path));
  std::string gitlink_list;
  for (const std::string& path : gitlinks) {
    leave_out(path);
    gitlink_list += path;
    gitlink_list += '\0';
  }
  TAVIK_TRY(snapshot_git(root, "add",
                         {"add", "-A", "--ignore-errors", "--pathspec-from-file=-", "--pathspec-file-nul"}, env,
                         std::move(pathspecs)));
  if (!gitlinks.empty())
    TAVIK_TRY(snapshot_git(root, "update-index", {"update-index", "--add", "--remove", "-z", "--stdin"}, env,
                           std::move(gitlink_list)));
  std::string tree = trimmed_text(TAVIK_TRY(snapshot_git(root, "write-tree", {"write-tree"}, env)));
  if (tree.empty()) return std::unexpected(fail("git write-tree: no tree"));
  return TreeSnapshot{std::move(tree), std::move(store),
                      std::make_shared<const std::vector<std::string>>(std::move(excluded))};
}

EngineResult<Comparison> comparison_of(CheckoutDiffSync& sync, const fs::path& root, std::string_view mode,
                                       const std::optional<std::string>& base_ref,
                                       const std::optional<std::string>& chat_id,
                                       const std::optional<std::string>& commit_sha) {
  Comparison c;
  if (mode == "turn") {
    if (!chat_id) return std::unexpected(fail("chatId required"));
    auto turn = sync.turn_snapshot(*chat_id);
    if (!turn || !base::path_is_within(root, turn->root) || !base::path_is_within(turn->root, root))
      return std::unexpected(fail("no turn recorded"));
    c.kind = Comparison::Kind::Turn;
    c.old_side = turn->snapshot.tree;
    c.env = store_env(*turn->snapshot.store);
    c.turn = std::move(turn);
    return c;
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
  return c;
}

// What names the diffs of the checkout at `root` in comparison `c` among
// the noted ones; none for a turn's, whose fresh tree is its own each time.
std::string worktree_key(const fs::path& root) { return root.string() + std::string("\0worktree", 9); }
std::optional<std::string> diff_key(const fs::path& root, const Comparison& c) {
  switch (c.kind) {
    case Comparison::Kind::WorkingTree: return worktree_key(root);
    case Comparison::Kind::Branch: return root.string() + std::string("\0branch ", 8) + c.old_side;
    case Comparison::Kind::Commit: return root.string() + std::string("\0commit ", 8) + c.commit;
    case Comparison::Kind::Turn: break;
  }
  return std::nullopt;
}

// The side `shown`'s files were compared against.
std::string old_side_of(const Comparison& c, const DiffCapture& shown) {
  if (c.kind != Comparison::Kind::WorkingTree) return c.old_side;
  return shown.head ? *shown.head : std::string(diff::kEmptyTree);
}

EngineResult<DiffCapture> capture(CheckoutDiffSync& sync, const fs::path& root, const Comparison& c) {
  if (c.kind == Comparison::Kind::Turn) {
    // The fresh tree is taken under the snapshot's own time limit, which
    // covers the wait for the checkout's lock.
    // It is built on the turn's snapshot, and released (its store
    // removed) once the diff is taken.
    const TreeSnapshot now = TAVIK_TRY(sync.snapshot_within_limit(root.string(), &c.turn->snapshot));
    auto lock = sync.checkout_lock(root.string());
    std::lock_guard hold(*lock);
    return diff::capture_tree_diff(root, c.old_side, now.tree, store_env(*now.store));
  }
  auto lock = sync.checkout_lock(root.string());
  std::lock_guard hold(*lock);
  EngineResult<DiffCapture> captured = c.kind == Comparison::Kind::Branch   ? diff::capture_diff(root, c.old_side)
                                       : c.kind == Comparison::Kind::Commit ? diff::capture_commit_diff(root, c.commit)
                                                                            : diff::capture_diff(root, std::nullopt);
  // Noted under the checkout's lock: the latest noted is the latest taken.
  if (captured)
    if (auto key = diff_key(root, c)) sync.note_diff(std::move(*key), *captured);
  return captured;
}

struct Side {
  std::optional<std::string> bytes;
  bool truncated = false;
};

EngineResult<Side> working_tree_side(const fs::path& root, const std::string& path) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(fail("canonical checkout: " + ec.message()));
  const fs::path full = canonical_root / path;
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0)
    return std::unexpected(fail("read diff file metadata: " + std::generic_category().message(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fail("diff source is not a regular checkout file"));
  const fs::path resolved = fs::canonical(full, ec);
  if (ec) return std::unexpected(fail("canonical diff file: " + ec.message()));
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
Decoded decode_diff_source(const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos || !base::is_valid_utf8(bytes)) return {true, {}, {}};
  return {false, bytes, base::sha256_hex(bytes)};
}

// The file of `shown` a request names, with its paths checked.
struct ShownFile {
  const proto::DiffFileSummary* file = nullptr;
  std::string path;
  std::string old_path;
};

EngineResult<ShownFile> shown_file(const DiffCapture& shown, const std::string& path) {
  auto file = std::ranges::find(shown.files, path, &proto::DiffFileSummary::path);
  if (file == shown.files.end()) return std::unexpected(fail("path is not part of diff snapshot"));
  ShownFile f{.file = &*file};
  f.path = TAVIK_TRY(diff::validate_diff_path(file->path));
  f.old_path = TAVIK_TRY(diff::validate_diff_path(file->old_path ? *file->old_path : file->path));
  return f;
}

// Whether the file's part of `shown` is what the checkout holds, asked
// after its new side (`read`) was read from the working tree: a commit's
// never changes; an untracked file's is the piece its content makes; any
// other is git's patch of the file's paths alone against the same side.
// False whenever that cannot be told for sure.
bool file_part_unchanged(const fs::path& root, const Comparison& c, const DiffCapture& shown, const ShownFile& f,
                         const Side& read) {
  if (c.kind == Comparison::Kind::Commit) return true;
  if (c.kind == Comparison::Kind::Turn || shown.truncated) return false;
  if (f.file->status == "added" && !f.file->old_path && read.bytes &&
      diff::patch_holds_piece(shown.patch, diff::untracked_patch(f.path, base::decode_utf8_lossy(*read.bytes))))
    return true;
  std::vector<std::string> paths = {f.path};
  if (f.old_path != f.path) paths.push_back(f.old_path);
  auto patch = diff::file_patch(root, old_side_of(c, shown), paths);
  if (!patch || patch->truncated) return false;
  return diff::patch_holds_piece(shown.patch, base::decode_utf8_lossy(patch->out));
}

// The file's texts as the diff `shown` holds them, read now, and whether
// its part of `shown` was found unchanged once they had been read.
struct ReadTexts {
  CheckoutFileDiffText reply;
  bool unchanged = false;
};

EngineResult<ReadTexts> read_texts(const fs::path& root, const Comparison& c, const DiffCapture& shown,
                                   const ShownFile& f, const std::string& checksum) {
  const proto::DiffFileSummary& file = *f.file;
  EngineResult<Side> new_side = Side{};
  if (file.status != "deleted") {
    if (c.kind != Comparison::Kind::Commit) {
      new_side = working_tree_side(root, f.path);
    } else if (auto blob = diff::read_blob(root, c.commit, f.path)) {
      new_side = Side{std::move(blob->out), blob->truncated};
    } else {
      new_side = std::unexpected(std::move(blob.error()));
    }
  }
  // The old side is a commit's or a snapshot's and never changes: it is
  // read while the file is checked, which has to wait for the new side.
  // A failure of the old side's read is told before one of the new side's.
  bool unchanged = false;
  auto check = [&] { return new_side && file_part_unchanged(root, c, shown, f, *new_side); };
  Side old_side;
  if (file.status == "added") {
    unchanged = check();
  } else {
    const auto stop = repos::current_git_stop();
    auto checked = std::async(std::launch::async, [&] {
      repos::GitStopScope scope(stop);
      return check();
    });
    auto blob = diff::read_blob(root, old_side_of(c, shown), f.old_path, c.env);
    unchanged = checked.get();
    if (!blob) return std::unexpected(std::move(blob.error()));
    old_side = {std::move(blob->out), blob->truncated};
  }
  if (!new_side) return std::unexpected(std::move(new_side.error()));
  CheckoutFileDiffText out;
  out.diff_checksum = checksum;
  if (old_side.truncated || new_side->truncated) {
    out.truncated = true;
  } else {
    std::optional<Decoded> old_text, new_text;
    if (old_side.bytes) old_text = decode_diff_source(*old_side.bytes);
    if (new_side->bytes) new_text = decode_diff_source(*new_side->bytes);
    if (file.binary || (old_text && old_text->binary) || (new_text && new_text->binary)) {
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
  return ReadTexts{std::move(out), unchanged};
}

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
    while (!dir.empty() && dir != root && dir.string() != root.string() && base::path_is_within(dir, root)) {
      std::error_code ec;
      if (!fs::remove(dir, ec) || ec) break;
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
}

EngineResult<void> run_discard_batches(const fs::path& root, const std::vector<std::string>& args,
                                       const std::vector<std::string>& paths) {
  for (const auto& batch : diff::path_batches(paths, kDiscardBatch)) {
    std::vector<std::string> full = {"--literal-pathspecs", "-c", "core.fsmonitor=false"};
    full.insert(full.end(), args.begin(), args.end());
    full.emplace_back("--");
    full.insert(full.end(), batch.begin(), batch.end());
    // Asked by the person: the repository's hooks and filters run as plain
    // git would run them.
    auto out = repos::try_exec_git(
        repos::GitCall{.folder = root, .args = std::move(full), .programs = repos::RepositoryPrograms::AsPlainGit});
    if (!out && out.error().start_errno != 0)
      return std::unexpected(fail("git spawn failed: " + std::system_category().message(out.error().start_errno)));
    if (!out) return std::unexpected(fail(std::move(out.error().message)));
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

// The paths a discard may touch: those of the confirmed capture, its diff's
// files and its status's entries, tracked ones to restore and untracked
// ones to remove. Anything made later is in neither list.
diff::StatusPaths confirmed_paths(const DiffCapture& capture) {
  diff::StatusPaths out = diff::status_paths(capture.status);
  std::set<std::string> changed(out.changed.begin(), out.changed.end());
  const std::set<std::string> untracked(out.untracked.begin(), out.untracked.end());
  // A file the diff shows that the status (run beside it) did not list is
  // tracked: the diff shows no untracked file the status did not name.
  for (const auto& f : capture.files)
    for (const std::string* p : {&f.path, f.old_path ? &*f.old_path : nullptr})
      if (p && !untracked.contains(*p)) changed.insert(*p);
  out.changed.assign(changed.begin(), changed.end());
  return out;
}

// What a path's link status says of its content: any write, replacement
// or removal changes it.
struct PathMark {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const PathMark&) const = default;
};

std::vector<PathMark> marks_of(const fs::path& root, const diff::StatusPaths& paths) {
  std::vector<PathMark> out;
  auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  for (const auto* list : {&paths.changed, &paths.untracked})
    for (const std::string& p : *list) {
      struct stat st{};
      if (::lstat((root / p).c_str(), &st) != 0) {
        out.push_back({});
        continue;
      }
      out.push_back({true, st.st_dev, st.st_ino, st.st_mode, st.st_size, ns(st.st_mtim), ns(st.st_ctim)});
    }
  return out;
}

// Throws away the uncommitted changes of the checkout at `root` that the
// confirmed diff (the one whose checksum is `expected`) holds, once the
// checkout still shows exactly that diff; the capture of the clean
// checkout. Only the paths of that capture are restored or removed, and
// only while each still holds what the capture saw: a change made after
// it is never taken, and keeps the discard from answering success.
EngineResult<DiffCapture> discard_changes(CheckoutDiffSync& sync, const fs::path& root, const std::string& expected) {
  std::lock_guard discards(sync.discard_lock());
  auto lock = sync.checkout_lock(root.string());
  std::lock_guard hold(*lock);
  const DiffCapture before = TAVIK_TRY(diff::capture_diff(root, std::nullopt));
  if (!before.head) return std::unexpected(fail("cannot discard changes before the first commit"));
  if (before.truncated) return std::unexpected(fail("cannot safely discard a partial diff snapshot"));
  // A branch query that failed says nothing about the tree: it must not
  // pass for a change since the confirmation.
  if (!before.branch_known) return std::unexpected(fail("could not read the checkout's branch; try again"));
  const auto changed_since = [] { return std::unexpected(fail("working tree changed since the confirmation was opened")); };
  if (before.checksum != expected) return changed_since();
  if (before.status_truncated) return std::unexpected(fail("cannot safely discard a truncated working-tree status"));
  const diff::StatusPaths paths = confirmed_paths(before);
  auto is_dir = [&](const std::string& p) {
    struct stat st{};
    return ::lstat((root / p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const auto& p : paths.untracked)
    if (p.ends_with('/') || is_dir(p))
      return std::unexpected(fail("cannot discard an untracked nested repository safely"));
  for (const auto& p : paths.changed)
    if (is_dir(p)) return std::unexpected(fail("cannot discard submodule or directory changes safely"));
  for (const auto& p : paths.changed)
    if (!diff::validate_diff_path(p)) return std::unexpected(fail("diff path escapes checkout"));
  for (const auto& p : paths.untracked)
    if (!diff::validate_diff_path(p)) return std::unexpected(fail("diff path escapes checkout"));

  // The confirmed capture read each file at some moment of its own. A
  // second capture that shows the same diff and status, with no path
  // touched while it read them, proves every path still holds what the
  // first one saw, and that nothing new has appeared; the same marks just
  // before git acts leave only git's own start as a window.
  const std::vector<PathMark> marks = marks_of(root, paths);
  const DiffCapture again = TAVIK_TRY(diff::capture_diff(root, std::nullopt));
  if (again.checksum != expected || again.status != before.status || again.status_truncated) return changed_since();
  if (marks_of(root, paths) != marks) return changed_since();

  TAVIK_TRY(
      run_discard_batches(root, {"restore", "--source=" + *before.head, "--staged", "--worktree"}, paths.changed));
  TAVIK_TRY(run_discard_batches(root, {"clean", "-fd"}, paths.untracked));
  remove_emptied_folders(root, paths.untracked);

  DiffCapture after = TAVIK_TRY(diff::capture_diff(root, std::nullopt));
  std::string rest = after.patch;
  std::erase_if(rest, [](char ch) { return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r'; });
  if (!after.files.empty() || !rest.empty()) return std::unexpected(fail("some changes could not be discarded safely"));
  return after;
}

}  // namespace

namespace {
// Noted diffs: so many, and so many bytes of patch, at most (the latest
// is kept whatever its size).
constexpr std::size_t kNotedDiffs = 16;
constexpr std::size_t kNotedPatchBytes = std::size_t{24} << 20;
}  // namespace

void CheckoutDiffSync::note_diff(std::string key, const diff::DiffCapture& capture) {
  {
    std::lock_guard lock(noted_mutex_);
    auto it = std::ranges::find(noted_, key, &decltype(noted_)::value_type::first);
    if (it != noted_.end() && it->second->checksum == capture.checksum) {
      std::rotate(it, it + 1, noted_.end());
      return;
    }
  }
  auto kept = std::make_shared<const diff::DiffCapture>(diff::DiffCapture{.branch = capture.branch,
                                                                          .branch_known = capture.branch_known,
                                                                          .head = capture.head,
                                                                          .files = capture.files,
                                                                          .checksum = capture.checksum,
                                                                          .patch = capture.patch,
                                                                          .additions = capture.additions,
                                                                          .deletions = capture.deletions,
                                                                          .truncated = capture.truncated});
  std::lock_guard lock(noted_mutex_);
  std::erase_if(noted_, [&](const auto& entry) { return entry.first == key; });
  noted_.emplace_back(std::move(key), std::move(kept));
  std::size_t bytes = 0;
  for (const auto& entry : noted_) bytes += entry.second->patch.size();
  while (noted_.size() > 1 && (noted_.size() > kNotedDiffs || bytes > kNotedPatchBytes)) {
    bytes -= noted_.front().second->patch.size();
    noted_.erase(noted_.begin());
  }
}

std::shared_ptr<const diff::DiffCapture> CheckoutDiffSync::noted_diff(std::string_view key) const {
  std::lock_guard lock(noted_mutex_);
  auto it = std::ranges::find(noted_, key, &decltype(noted_)::value_type::first);
  return it == noted_.end() ? nullptr : it->second;
}

std::shared_ptr<std::timed_mutex> CheckoutDiffSync::checkout_lock(const std::string& root) {
  std::lock_guard lock(locks_mutex_);
  if (auto it = checkout_locks_.find(root); it != checkout_locks_.end())
    if (auto held = it->second.lock()) return held;
  std::erase_if(checkout_locks_, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<std::timed_mutex>();
  checkout_locks_[root] = made;
  return made;
}

EngineResult<repos::CheckoutIdentity> request_checkout(CheckoutDiffSync& sync, std::string_view cwd) {
  return known_checkout(sync, cwd);
}

EngineResult<repos::CheckoutIdentity> discard_checkout(CheckoutDiffSync& sync,
                                                       const proto::DiscardWorkingTreeParams& request) {
  auto chat = TAVIK_TRY(sync.workspace()->chat(request.chat_id));
  if (!chat) return std::unexpected(fail("chat not found"));
  if (chat->device_id != sync.device_id()) return std::unexpected(fail("chat is not hosted by this device"));
  if (!chat->cwd) return std::unexpected(fail("chat has no checkout"));
  return known_checkout(sync, *chat->cwd);
}

EngineResult<proto::CheckoutDiff> checkout_diff(CheckoutDiffSync& sync, const proto::GetCheckoutDiffParams& request) {
  const repos::CheckoutIdentity identity = TAVIK_TRY(known_checkout(sync, request.cwd));
  const fs::path root = identity.root;
  const Comparison c = TAVIK_TRY(comparison_of(sync, root, request.mode, request.base_ref, request.chat_id, request.commit_sha));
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
  if (identity.id != request.checkout_id) return std::unexpected(fail("checkoutId does not match cwd"));
  const fs::path root = identity.root;
  const Comparison c = TAVIK_TRY(comparison_of(sync, root, request.mode, request.base_ref, request.chat_id, request.commit_sha));
  // The diff the checksum names, when it is the latest taken in this
  // comparison (by the sync, or for the diff the application was shown):
  // its file's texts are its own if the file's part of it is still what
  // the checkout holds once they are read. The rest of the checkout is
  // not looked at again.
  if (const auto key = diff_key(root, c)) {
    const auto noted = sync.noted_diff(*key);
    if (noted && noted->checksum == request.diff_checksum) {
      const ShownFile f = TAVIK_TRY(shown_file(*noted, request.path));
      auto got = read_texts(root, c, *noted, f, request.diff_checksum);
      if (got && got->unchanged) return std::move(got->reply);
      // Changed, or not readable as it is now: the whole checkout tells.
    }
  }
  const DiffCapture first = TAVIK_TRY(capture(sync, root, c));
  if (first.checksum != request.diff_checksum) return stale_reply(request.diff_checksum);
  const ShownFile f = TAVIK_TRY(shown_file(first, request.path));
  ReadTexts got = TAVIK_TRY(read_texts(root, c, first, f, request.diff_checksum));
  if (got.unchanged) return std::move(got.reply);
  // Not told by the file alone: the texts are the diff's only if the whole
  // checkout still shows it after they were read.
  const DiffCapture second = TAVIK_TRY(capture(sync, root, c));
  if (second.checksum != request.diff_checksum) return stale_reply(request.diff_checksum);
  return std::move(got.reply);
}

EngineResult<std::string> discard_working_tree(CheckoutDiffSync& sync, const proto::DiscardWorkingTreeParams& request,
                                               const std::function<bool(const std::string& chat_id)>& agent_active) {
  const repos::CheckoutIdentity identity = TAVIK_TRY(discard_checkout(sync, request));
  if (identity.id != request.checkout_id)
    return std::unexpected(fail("chat checkout changed since the confirmation was opened"));
  auto chats = TAVIK_TRY(sync.workspace()->read_chats());
  for (const proto::Chat& other : chats) {
    if (other.device_id != sync.device_id()) continue;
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

// ---------------------------------------------------------------------------
// Following checkouts
// ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kTarget = "tavik_engine::diff_sync";
constexpr std::size_t kWatchBudget = 8000;
using Clock = std::chrono::steady_clock;
}  // namespace

struct CheckoutDiffSync::Entry {
  repos::CheckoutIdentity identity;
  std::set<std::string, std::less<>> chats;  // the followed chats working in it, at the last look
  std::vector<platform::FsWatch> watches;  // set once, off the sync's lock
  bool live = false;
  std::optional<Clock::time_point> dirty_since;     // the latest change: a capture is due capture_delay after it
  bool capture_queued = false;                      // on the lane, not yet started
  std::optional<Clock::time_point> released_since;  // no followed chat needs it
  std::optional<std::string> last_checksum;
};

std::shared_ptr<CheckoutDiffSync> CheckoutDiffSync::start(std::shared_ptr<Repos> repos,
                                                          std::shared_ptr<WorkspaceHost> workspace,
                                                          std::string device_id, Timings timings) {
  auto sync = std::shared_ptr<CheckoutDiffSync>(
      new CheckoutDiffSync(std::move(repos), std::move(workspace), std::move(device_id), timings));
  // Snapshot stores of earlier runs are of no use to anybody.
  if (sync->repos_) {
    const fs::path stores = sync->repos_->data_dir() / "turn-snapshots";
    std::thread([stores] {
      std::error_code ec;
      for (fs::directory_iterator it(stores, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == turn_snapshot_run_id()) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
    }).detach();
  }
  sync->thread_ = std::thread([raw = sync.get()] {
    ::pthread_setname_np(::pthread_self(), "diff-sync");
    raw->run();
  });
  sync->chats_io_ = std::make_unique<boost::asio::io_context>();
  if (sync->workspace_)
    sync->chats_thread_ = std::thread([raw = sync.get()] {
      ::pthread_setname_np(::pthread_self(), "diff-sync-chats");
      raw->follow_chats();
    });
  return sync;
}

CheckoutDiffSync::~CheckoutDiffSync() { shutdown(); }

void CheckoutDiffSync::shutdown() {
  {
    std::lock_guard lock(loop_mutex_);
    stopping_ = true;
  }
  chats_stop_.notify();
  // Every git of the lanes and of the set refresh ends now.
  lanes_.shutdown();
  {
    // No snapshot starts from here on, so every one started is joined below.
    std::lock_guard lock(snapshots_mutex_);
    stopping_snapshots_ = true;
    for (const auto& weak : running_)
      if (auto stop = weak.lock()) stop->stop();
  }
  loop_cv_.notify_all();
  for (std::thread* t : {&thread_, &chats_thread_}) {
    if (!t->joinable()) continue;
    // The last holder of the sync may be one of its own threads.
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
  snapshot_threads_.join_all();
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  {
    std::lock_guard lock(loop_mutex_);
    entries.swap(entries_);
  }
  entries.clear();  // their watches end
}

CheckoutDiffSync::ChatInterest CheckoutDiffSync::retain_chat(std::string chat_id) {
  bool wake;
  {
    std::lock_guard lock(interest_mutex_);
    Interest& in = interest_[chat_id];
    wake = in.holders == 0 &&
           (!in.released_at || Clock::now() - *in.released_at >= timings_.interest_linger);
    ++in.holders;
    in.released_at.reset();
  }
  if (wake) {
    {
      std::lock_guard lock(loop_mutex_);
      wake_ = true;
    }
    loop_cv_.notify_all();
  }
  return ChatInterest(weak_from_this(), std::move(chat_id));
}

void CheckoutDiffSync::release_chat(const std::string& chat_id) {
  {
    std::lock_guard lock(interest_mutex_);
    auto it = interest_.find(chat_id);
    if (it == interest_.end()) return;
    Interest& in = it->second;
    const std::size_t before = in.holders;
    in.holders = before == 0 ? 0 : before - 1;
    if (before > 1) return;  // other holders remain
    in.released_at = Clock::now();
  }
  // The loop takes its wait again with the end of this chat's linger among
  // its deadlines, and drops the chat then.
  {
    std::lock_guard lock(loop_mutex_);
    kicked_ = true;
  }
  loop_cv_.notify_all();
}

std::size_t CheckoutDiffSync::chat_interest(std::string_view chat_id) const {
  std::lock_guard lock(interest_mutex_);
  auto it = interest_.find(chat_id);
  return it == interest_.end() ? 0 : it->second.holders;
}

bool CheckoutDiffSync::follows_chat(std::string_view chat_id) const {
  std::lock_guard lock(interest_mutex_);
  return interest_.contains(chat_id);
}

namespace {

// Whether the chat's working folder, links resolved, is `folder` or lies
// inside it by whole components; false when it has none or it cannot be
// resolved.
bool cwd_within(const proto::Chat& chat, const fs::path& folder) {
  if (!chat.cwd || chat.cwd->find('\0') != std::string::npos) return false;
  std::error_code ec;
  const fs::path cwd = fs::canonical(*chat.cwd, ec);
  return !ec && base::path_is_within(cwd, folder);
}

}  // namespace

std::vector<CheckoutDiffSync::ChatInterest> CheckoutDiffSync::retain_chats_under(
    const fs::path& folder, const std::vector<proto::Chat>& chats) {
  std::vector<ChatInterest> held;
  for (const proto::Chat& chat : chats)
    if (chat.device_id == device_id_ && !chat.archived && cwd_within(chat, folder)) held.push_back(retain_chat(chat.id));
  return held;
}

void CheckoutDiffSync::sync_all() {
  {
    std::lock_guard lock(loop_mutex_);
    for (auto& [id, entry] : entries_)
      if (!entry->dirty_since) entry->dirty_since = Clock::now() - timings_.capture_delay;
    kicked_ = true;
  }
  loop_cv_.notify_all();
}

void CheckoutDiffSync::kick(const std::string& checkout_id) {
  {
    std::lock_guard lock(loop_mutex_);
    auto it = entries_.find(checkout_id);
    if (it == entries_.end()) return;
    // A burst settles: each change moves the capture later, which the loop
    // finds when it wakes for the earlier moment.
    const bool was_due = it->second->dirty_since.has_value();
    it->second->dirty_since = Clock::now();
    if (was_due) return;
    kicked_ = true;
  }
  loop_cv_.notify_all();
}

void CheckoutDiffSync::follow_chats() {
  // What of a chat decides what is followed: a change of anything else
  // (a title, the activity) wakes nobody. The host's reader names the chats
  // each change wrote, so a message in one chat looks at that chat alone.
  ChatKeys<std::pair<std::optional<std::string>, bool>> followed(
      [&](const proto::Chat& c) -> std::optional<std::pair<std::optional<std::string>, bool>> {
        if (c.device_id != device_id_) return std::nullopt;
        return std::pair(c.cwd, c.archived);
      });
  auto chats = workspace_->watch_chats();
  ChatListRead read = chats_read_since(workspace_);
  read(chats, [&](const ChatList& list, const ChangedRows* changed) { (void)followed.update(list, changed); });
  boost::asio::io_context& io = *chats_io_;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          const auto chats_seen = chats.changes().version();
          const auto stop_seen = chats_stop_.version();
          {
            std::lock_guard lock(loop_mutex_);
            if (stopping_) co_return;
          }
          if (chats.has_changed()) {
            bool moved = false;
            read(chats, [&](const ChatList& list, const ChangedRows* changed) {
              moved = followed.update(list, changed).changed;
            });
            if (moved) {
              {
                std::lock_guard lock(loop_mutex_);
                wake_ = true;
              }
              loop_cv_.notify_all();
            }
            continue;
          }
          if (chats.is_closed()) co_return;
          const async::ChangeNotifier::Watched watched[] = {{&chats.changes(), chats_seen},
                                                            {&chats_stop_, stop_seen}};
          co_await async::ChangeNotifier::wait_any(watched);
        }
      },
      boost::asio::detached);
  io.run();
}

void CheckoutDiffSync::run() {
  auto next_tick = Clock::now() + timings_.tick;
  std::unique_lock lock(loop_mutex_);
  for (;;) {
    // The next moment something falls due: the tick, a capture, the end of
    // a chat's linger.
    auto until = next_tick;
    for (const auto& [id, entry] : entries_)
      if (entry->dirty_since && !entry->released_since)
        until = std::min(until, *entry->dirty_since + timings_.capture_delay);
    {
      std::lock_guard interests(interest_mutex_);
      for (const auto& [chat, in] : interest_)
        if (in.holders == 0 && in.released_at) until = std::min(until, *in.released_at + timings_.interest_linger);
    }
    // A kick only moves the next deadline: the wait is taken again with it.
    loop_cv_.wait_until(lock, until, [&] { return stopping_ || wake_ || kicked_; });
    if (stopping_) return;
    if (std::exchange(kicked_, false) && !wake_ && Clock::now() < until) continue;
    const auto now = Clock::now();
    const bool tick = now >= next_tick;
    if (tick) next_tick = now + timings_.tick;
    bool lingered = false;
    {
      std::lock_guard interests(interest_mutex_);
      lingered = std::erase_if(interest_, [&](const auto& kv) {
                   return kv.second.holders == 0 &&
                          (!kv.second.released_at || now - *kv.second.released_at >= timings_.interest_linger);
                 }) > 0;
    }
    if (wake_ || tick || lingered) {
      wake_ = false;
      lock.unlock();
      {
        // Its git (the checkouts of the chats) ends with the sync.
        repos::GitStopScope scope(lanes_.stop());
        refresh_set(tick);
      }
      lock.lock();
      if (stopping_) return;
    }
    std::vector<std::shared_ptr<Entry>> due;
    for (auto& [id, entry] : entries_) {
      if (!entry->dirty_since || entry->released_since) continue;
      if (Clock::now() - *entry->dirty_since < timings_.capture_delay) continue;
      entry->dirty_since.reset();
      // One capture waiting on the lane is enough for any number of changes.
      if (std::exchange(entry->capture_queued, true)) continue;
      due.push_back(entry);
    }
    lock.unlock();
    // Each on its checkout's lane: a checkout whose git hangs holds back
    // only its own captures.
    for (const auto& entry : due)
      lanes_.post(entry->identity.root, [this, entry] {
        {
          std::lock_guard hold(loop_mutex_);
          entry->capture_queued = false;
        }
        capture_entry(entry);
      });
    lock.lock();
    if (stopping_) return;
  }
}

void CheckoutDiffSync::refresh_set(bool tick) {
  std::set<std::string, std::less<>> chats_followed;
  {
    std::lock_guard lock(interest_mutex_);
    for (const auto& [chat, in] : interest_) chats_followed.insert(chat);
  }
  bool following;
  {
    std::lock_guard lock(loop_mutex_);
    following = !entries_.empty();
  }
  struct Group {
    repos::CheckoutIdentity identity;
    std::set<std::string, std::less<>> chats;
  };
  std::map<std::string, Group, std::less<>> needed;
  // This device's chats nobody follows: a checkout only they work in is
  // dropped at once.
  std::set<std::string, std::less<>> unfollowed;
  bool snapshots_kept;
  {
    std::lock_guard lock(snapshots_mutex_);
    snapshots_kept = !snapshots_.empty();
  }
  if ((!chats_followed.empty() || following || snapshots_kept) && workspace_) {
    auto chats = workspace_->read_chats();
    if (chats && snapshots_kept) {
      // The turn snapshots of chats that are gone (an archived chat's only
      // while somebody follows it) go with them.
      std::set<std::string, std::less<>> kept;
      for (const proto::Chat& chat : *chats)
        if (!chat.archived || chats_followed.contains(chat.id)) kept.insert(chat.id);
      std::vector<TurnSnapshot> dropped;  // released off the lock
      std::lock_guard lock(snapshots_mutex_);
      for (auto it = snapshots_.begin(); it != snapshots_.end();) {
        if (kept.contains(it->first)) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(it->second));
        it = snapshots_.erase(it);
      }
    }
    if (chats) {
      for (const proto::Chat& chat : *chats) {
        if (chat.device_id != device_id_) continue;
        if (!chats_followed.contains(chat.id)) {
          unfollowed.insert(chat.id);
          continue;
        }
        if (!chat.cwd) continue;
        auto identity = repos::checkout_identity(device_id_, *chat.cwd);
        if (!identity) continue;
        needed.try_emplace(identity->id, Group{*identity, {}}).first->second.chats.insert(chat.id);
      }
    }
  }
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Entry>> added;
  std::vector<std::string> retired;
  {
    std::lock_guard lock(loop_mutex_);
    for (auto& [id, group] : needed) {
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        auto entry = std::make_shared<Entry>();
        entry->identity = group.identity;
        entry->chats = group.chats;
        entry->dirty_since = now - timings_.capture_delay;  // the first capture at once
        entries_.emplace(id, entry);
        added.push_back(entry);
      } else {
        Entry& entry = *it->second;
        entry.released_since.reset();
        // A chat new to the checkout sees its diff at once.
        const bool joined = std::ranges::any_of(group.chats, [&](const auto& c) { return !entry.chats.contains(c); });
        entry.chats = group.chats;
        if (joined && !entry.dirty_since) entry.dirty_since = now - timings_.capture_delay;
        // The repair of the tick: a checkout not watched live, or whose
        // watches stopped (the system's watch limit, a folder replaced).
        const bool watched = entry.live && !entry.watches.empty() &&
                             std::ranges::all_of(entry.watches, [](const platform::FsWatch& w) { return w.live(); });
        if (tick && !watched && !entry.dirty_since) entry.dirty_since = now;
      }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (needed.contains(it->first)) {
        ++it;
        continue;
      }
      const auto& chats = it->second->chats;
      const bool nobody_follows =
          !unfollowed.empty() && std::ranges::all_of(chats, [&](const auto& c) { return unfollowed.contains(c); });
      if (!it->second->released_since) it->second->released_since = now;
      if (nobody_follows || now - *it->second->released_since >= timings_.resync_after) {
        retired.push_back(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Watches are registered on the checkout's lane, before its first
  // capture: the budget walk reads the tree.
  for (const auto& entry : added) lanes_.post(entry->identity.root, [this, entry] { watch_entry(entry); });
  if (!retired.empty()) {
    auto drop = [&](auto list) {
      std::erase_if(list, [&](const auto& r) { return std::ranges::find(retired, r.checkout_id) != retired.end(); });
      return list;
    };
    // Copied out first: the borrow holds the channel until it ends.
    std::lock_guard publishing(publish_mutex_);
    auto diffs = *diffs_.subscribe().borrow();
    auto status = *git_status_.subscribe().borrow();
    diffs_.send(drop(std::move(diffs)));
    git_status_.send(drop(std::move(status)));
  }
}

void CheckoutDiffSync::watch_entry(const std::shared_ptr<Entry>& entry) {
  std::weak_ptr<CheckoutDiffSync> weak = weak_from_this();
  const fs::path root = entry->identity.root;
  const fs::path git_dir = entry->identity.git_dir;
  std::vector<fs::path> paths;
  const bool tree_ok = !exceeds_watch_budget(root, kWatchBudget);
  if (tree_ok) paths.push_back(root);
  if (!tree_ok)
    TAVIK_LOG_INFO(kTarget, "diff-sync: tree too large to watch live; watching the git dir, edits ride the repair tick",
                   {"path", root});
  if ((!tree_ok || !base::path_is_within(git_dir, root)) && !exceeds_watch_budget(git_dir, kWatchBudget))
    paths.push_back(git_dir);
  std::vector<platform::FsWatch> watches;
  for (const fs::path& p : paths) {
    watches.push_back(platform::FsWatchHub::shared()->watch(
        p, true, [weak, id = entry->identity.id](const platform::FsEvent& event) {
          if (event.kind == platform::FsEvent::Kind::Access) return;
          if (auto sync = weak.lock()) sync->kick(id);
        }));
  }
  std::lock_guard lock(loop_mutex_);
  entry->watches = std::move(watches);
  entry->live = tree_ok;
}

void CheckoutDiffSync::publish_status(proto::CheckoutGitStatus status) {
  std::lock_guard publishing(publish_mutex_);
  auto current = *git_status_.subscribe().borrow();
  auto it = std::ranges::find(current, status.checkout_id, &proto::CheckoutGitStatus::checkout_id);
  if (it != current.end() && *it == status) return;
  if (it == current.end())
    current.push_back(std::move(status));
  else
    *it = std::move(status);
  std::ranges::sort(current, {}, &proto::CheckoutGitStatus::checkout_id);
  git_status_.send(std::move(current));
}

void CheckoutDiffSync::capture_entry(const std::shared_ptr<Entry>& entry) {
  const fs::path root = entry->identity.root;
  EngineResult<diff::DiffCapture> captured = [&] {
    auto lock = checkout_lock(root.string());
    std::lock_guard hold(*lock);
    auto got = diff::capture_diff(root, std::nullopt);
    if (got) note_diff(worktree_key(root), *got);
    return got;
  }();
  // Stopped with the sync: nothing more is published.
  if (lanes_.stop()->stopped()) return;
  {
    // A checkout retired while it was captured publishes nothing.
    std::lock_guard lock(loop_mutex_);
    auto it = entries_.find(entry->identity.id);
    if (it == entries_.end() || it->second != entry) return;
  }
  if (!captured) {
    TAVIK_LOG_DEBUG(kTarget, "diff-sync: capture failed", {"checkout", root}, {"error", captured.error().display()});
    // Watchers see that the status is unknown, not the last one as if
    // still true; the diff stays as it was.
    proto::CheckoutGitStatus unknown;
    unknown.checkout_id = entry->identity.id;
    unknown.device_id = device_id_;
    unknown.complete = false;
    unknown.revision = diff::git_status_revision(unknown.files, false);
    publish_status(std::move(unknown));
    return;
  }
  proto::CheckoutGitStatus status = diff::parse_git_status(*captured);
  status.checkout_id = entry->identity.id;
  status.device_id = device_id_;
  publish_status(std::move(status));
  {
    std::lock_guard lock(loop_mutex_);
    if (entry->last_checksum == captured->checksum) return;
    entry->last_checksum = captured->checksum;
  }
  proto::CheckoutDiff record;
  record.checkout_id = entry->identity.id;
  record.device_id = device_id_;
  record.cwd = base::decode_utf8_lossy(entry->identity.root);
  record.patch = std::move(captured->patch);
  record.files = std::move(captured->files);
  record.additions = captured->additions;
  record.deletions = captured->deletions;
  record.truncated = captured->truncated;
  record.checksum = std::move(captured->checksum);
  record.updated_at = base::Timestamp::from_ms(base::now_ms());
  std::lock_guard publishing(publish_mutex_);
  auto current = *diffs_.subscribe().borrow();
  auto it = std::ranges::find(current, record.checkout_id, &proto::CheckoutDiff::checkout_id);
  if (it == current.end())
    current.push_back(std::move(record));
  else
    *it = std::move(record);
  std::ranges::sort(current, {}, &proto::CheckoutDiff::checkout_id);
  diffs_.send(std::move(current));
}

void CheckoutDiffSync::note_turn_start(const std::string& chat_id, const std::string& cwd) {
  std::string folder = cwd;
  if (folder.empty() && workspace_) {
    if (auto chat = workspace_->chat(chat_id); chat && *chat && (*chat)->cwd) folder = *(*chat)->cwd;
  }
  if (folder.empty() || !repos_) return;
  std::weak_ptr<CheckoutDiffSync> weak = weak_from_this();
  // Every git of the snapshot (the checkout's identity included) runs under
  // its stop, which shutting down raises: the thread, which holds the sync
  // while it works, then ends, and shutting down waits for it.
  auto stop = std::make_shared<repos::GitStop>();
  std::lock_guard lock(snapshots_mutex_);
  if (stopping_snapshots_) return;
  std::erase_if(running_, [](const auto& w) { return w.expired(); });
  running_.push_back(stop);
  snapshot_threads_.start([weak, chat_id, folder, stop] {
    ::pthread_setname_np(::pthread_self(), "turn-snapshot");
    repos::GitStopScope scope(stop);
    // A failure is logged; the turn goes on without its snapshot.
    if (auto sync = weak.lock()) (void)sync->take_turn_snapshot(chat_id, folder);
  });
}

namespace {

// Stops `stop` once `deadline` passes, or at once when `outer` (the stop of
// the job the caller runs for) is stopped; ends with its scope.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<repos::GitStop> stop, Clock::time_point deadline, std::shared_ptr<repos::GitStop> outer)
      : thread_([this, stop = std::move(stop), deadline, outer = std::move(outer)] {
          ::pthread_setname_np(::pthread_self(), "snapshot-limit");
          for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            pollfd fds[2] = {{done_.wait_fd(), POLLIN, 0}, {outer ? outer->wait_fd() : -1, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
            if (ready < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) return;
            if (fds[1].revents & POLLIN) break;
          }
          stop->stop();
        }) {}
  ~Watchdog() {
    done_.stop();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  repos::GitStop done_;
  std::thread thread_;
};

}  // namespace

EngineResult<TreeSnapshot> CheckoutDiffSync::snapshot_within_limit(const std::string& root, const TreeSnapshot* base) {
  const auto limit = timings_.snapshot_limit;
  const auto deadline = Clock::now() + limit;
  auto stop = std::make_shared<repos::GitStop>();
  {
    std::lock_guard lock(snapshots_mutex_);
    std::erase_if(running_, [](const auto& weak) { return weak.expired(); });
    if (stopping_snapshots_) stop->stop();
    running_.push_back(stop);
  }
  auto timed_out = [&] {
    return std::unexpected(fail("turn snapshot timed out after " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                "s"));
  };
  const fs::path stores = turn_snapshot_root(repos_ ? repos_->data_dir() : fs::temp_directory_path());
  EngineResult<TreeSnapshot> tree = [&]() -> EngineResult<TreeSnapshot> {
    Watchdog watchdog(stop, deadline, repos::current_git_stop());
    repos::GitStopScope scope(stop);
    // One git at a time per checkout, like every capture.
    auto lock = checkout_lock(root);
    std::unique_lock hold(*lock, std::defer_lock);
    // The wait for the checkout's git gives up at the stop as well.
    constexpr auto kLookAtStop = std::chrono::milliseconds(50);
    while (!hold.try_lock_until(std::min(deadline, Clock::now() + kLookAtStop))) {
      if (stop->stopped()) return std::unexpected(fail("turn snapshot stopped"));
      if (Clock::now() >= deadline) return timed_out();
    }
    return snapshot_tree(root, base, stores);
  }();
  if (!tree && Clock::now() >= deadline) return timed_out();
  return tree;
}

EngineResult<void> CheckoutDiffSync::take_turn_snapshot(const std::string& chat_id, const std::string& cwd) {
  auto forget = [&] {
    std::optional<TurnSnapshot> dropped;  // released off the lock
    std::lock_guard lock(snapshots_mutex_);
    if (auto it = snapshots_.find(chat_id); it != snapshots_.end()) {
      dropped = std::move(it->second);
      snapshots_.erase(it);
    }
  };
  auto identity = repos::checkout_identity(device_id_, cwd);
  if (!identity) {
    // A chat outside git has no turn diff: nothing to warn about.
    forget();
    return {};
  }
  if (!repos_) return {};
  auto taken = snapshot_within_limit(identity->root);
  if (!taken) {
    // No stale baseline outlives a failed turn start.
    forget();
    TAVIK_LOG_WARN(kTarget, "diff-sync: turn snapshot failed", {"chat", chat_id}, {"error", taken.error().display()});
    return std::unexpected(std::move(taken.error()));
  }
  std::optional<TurnSnapshot> replaced;
  {
    std::lock_guard snapshots(snapshots_mutex_);
    auto& kept = snapshots_[chat_id];
    if (!kept.root.empty()) replaced = std::move(kept);
    kept = TurnSnapshot{identity->root, std::move(*taken)};
  }
  return {};  // the replaced one's store goes here, off the lock
}

std::optional<CheckoutDiffSync::TurnSnapshot> CheckoutDiffSync::turn_snapshot(std::string_view chat_id) const {
  std::lock_guard lock(snapshots_mutex_);
  auto it = snapshots_.find(chat_id);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavik::engine
