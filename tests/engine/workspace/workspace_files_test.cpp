// The workspace file operations on real trees in temporary folders: the
// path rules, the no-follow lookups, reading, compare-and-swap writing,
// listing with cursors and ignore rules, image chunks and entry mutations.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_mutations.hpp"
#include "engine/workspace/workspace_paths.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::write_file;
using Kind = WorkspaceFilesError::Kind;

// One workspace per test: a temporary folder, its canonical path and an unset cancel flag to hand
// to the blocking calls. Tests create entries through it, then call the engine with `root` and the
// result of `path()`.
struct Tree {
  tavik::testing::TempDir dir;
  // Declared after `dir` because members are initialized in declaration order and this one reads
  // `dir.path()`. It has to be canonical: a root spelled through a link makes
  // `resolve_regular_file` answer "file escaped workspace".
  fs::path root = fs::canonical(dir.path());
  CancelFlag cancel{false};

  fs::path operator/(const std::string& p) const { return root / p; }
  // Creates the parent folders first, so a nested path needs no setup of its own. The bytes come
  // with a length and may contain NUL.
  void file(const std::string& p, std::string_view bytes) {
    fs::create_directories((root / p).parent_path());
    write_file(root / p, bytes);
  }
  // Parses with empty paths allowed, so "" names the root itself. The result is dereferenced
  // unchecked: pass only paths that the parser accepts, and test refused ones through `parse`
  // directly.
  WorkspaceRelativePath path(const std::string& p) const { return *WorkspaceRelativePath::parse(p, true); }
};

// Reduces any result with an `error().message` to one string. A success becomes "<ok>", so an
// expected refusal that did not happen shows up as a plain string mismatch.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

TEST(WorkspacePaths, RulesOfRequestPaths) {
  struct Case {
    std::string path;
    bool allow_empty;
    std::string want;  // the wire form, or the refusal
  };
  // The limits are tested on both sides: 4096 bytes pass and 4097 do not. `.Git` is refused as a
  // whole component in any case, while `.gitignore` and `.github` merely begin with it. Empty
  // components are dropped, so "src//lib/" becomes "src/lib". The NUL case gives its length
  // because a plain literal would end at the NUL.
  const Case cases[] = {
      {"", false, "path must not be empty"},
      {"", true, ""},
      {std::string(4096, 'a'), false, std::string(4096, 'a')},
      {std::string(4097, 'a'), false, "path is too long"},
      {"a:b", false, "path contains an invalid character"},
      {"a\\b", false, "path contains an invalid character"},
      {std::string("a\0b", 3), false, "path contains an invalid character"},
      {"/etc/hosts", false, "path must be workspace-relative"},
      {"./a", false, "path must not contain . or .."},
      {"a/./b", false, "path must not contain . or .."},
      {"a/../b", false, "path must not contain . or .."},
      {"src/.Git/config", false, ".git paths are not accessible"},
      {"src/.gitignore", false, "src/.gitignore"},
      {"src/.github/ci.yml", false, "src/.github/ci.yml"},
      {"src//lib/", false, "src/lib"},
      {"bad\xff", false, "path must be UTF-8"},
  };
  for (const auto& c : cases) {
    auto parsed = WorkspaceRelativePath::parse(c.path, c.allow_empty);
    // One comparison covers both outcomes, since `want` holds either the wire form or the message.
    // The label is cut to 40 characters to keep the 4096-byte paths out of the output.
    EXPECT_EQ(parsed ? parsed->wire_path() : parsed.error().message, c.want) << c.path.substr(0, 40);
  }
  // 256 times "a/" is 256 components, as the trailing slash adds none, and the final "b" makes
  // 257. At 513 bytes the path is far below the length limit, so the component count is what
  // refuses it.
  std::string many, too_many;
  for (int i = 0; i < 256; ++i) many += "a/";
  too_many = many + "b";
  EXPECT_TRUE(WorkspaceRelativePath::parse(many, false));
  EXPECT_EQ(error_of(WorkspaceRelativePath::parse(too_many, false)), "path has too many components");
}

TEST(WorkspacePaths, RegularFileLookupNeverFollowsLinks) {
  Tree t;
  t.file("docs/real/logo.png", "png");
  t.file("notes.txt", "n");
  fs::create_directory_symlink(t / "docs/real", t / "docs/linked");
  fs::create_symlink(t / "notes.txt", t / "docs/note-link");
  // A link that leaves the workspace altogether; "out/hosts" must be refused at the link, with the
  // same answer as a link that stays inside.
  fs::create_directory_symlink("/etc", t / "out");
  struct Case {
    std::string path;
    std::string want;
    Kind kind;
  };
  // A link is refused both in the middle of a path and as its last name, with different messages.
  // The lookup takes a plain string, not a parsed path, so it has to reject ".." itself, and does
  // so as Invalid rather than Unsupported.
  const Case cases[] = {
      {"docs/linked/logo.png", "path traverses a symlink", Kind::Unsupported},
      {"docs/note-link", "path is a symlink", Kind::Unsupported},
      {"out/hosts", "path traverses a symlink", Kind::Unsupported},
      {"notes.txt/logo.png", "file parent is not a directory", Kind::Unsupported},
      {"docs", "path is not a regular file", Kind::Unsupported},
      {"missing/logo.png", "file not found", Kind::NotFound},
      {"../x", "invalid file component", Kind::Invalid},
  };
  for (const auto& c : cases) {
    auto st = resolve_regular_file(t.root, c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message, c.want) << c.path;
    EXPECT_EQ(st.error().kind, c.kind) << c.path;
  }
  auto found = resolve_regular_file(t.root, "docs/real/logo.png");
  ASSERT_TRUE(found) << found.error().message;
  // A successful lookup hands back the file's status; 3 is the length of "png".
  EXPECT_EQ(found->st_size, 3);
  // A root spelled through a link is not the canonical root.
  fs::create_directory_symlink(t.root, t.dir.path().parent_path() / ("ws-link-" + std::to_string(::getpid())));
  // The link lies beside the temporary folder, not in it, so the process id keeps parallel runs
  // apart and the test has to remove it itself. `fs::remove` takes away the link and leaves its
  // target.
  const fs::path via = t.dir.path().parent_path() / ("ws-link-" + std::to_string(::getpid()));
  EXPECT_EQ(error_of(resolve_regular_file(via, "notes.txt")), "file escaped workspace");
  fs::remove(via);
  // The directory lookup applies the same no-follow rule, with wording of its own.
  EXPECT_EQ(error_of(resolve_workspace_directory(t.root, "docs/linked")), "symlink directories cannot be traversed");
}

TEST(WorkspaceRead, ClassifiesTheBytes) {
  Tree t;
  struct Case {
    std::string bytes;
    std::string encoding;
    std::string line_ending;  // "" when absent
    std::string reason;       // "" when editable
    std::optional<std::string> text;
  };
  // Editable text is returned without its byte order mark and with LF endings, while mixed
  // endings, a lone CR included, come back untouched and read-only. One byte over 1 MiB still
  // yields the text but makes it read-only. The BOM literal is split because the hex escape would
  // otherwise take in the following "a".
  const Case cases[] = {
      {"", "utf8", "none", "", ""},
      {"\xEF\xBB\xBF" "a\r\nb\r\n", "utf8Bom", "crlf", "", "a\nb\n"},
      {"a\r\nb\n", "utf8", "mixed", "mixedLineEndings", "a\r\nb\n"},
      {"a\rb", "utf8", "mixed", "mixedLineEndings", "a\rb"},
      {"a\nb\n", "utf8", "lf", "", "a\nb\n"},
      {std::string("a\0b", 3), "binary", "", "binary", std::nullopt},
      {"ok \xff", "unsupported", "", "unsupportedEncoding", std::nullopt},
      {std::string(1024 * 1024, 'x'), "utf8", "none", "", std::string(1024 * 1024, 'x')},
      {std::string(1024 * 1024 + 1, 'x'), "utf8", "none", "tooLarge", std::string(1024 * 1024 + 1, 'x')},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, f0.txt, f1.txt and so on, and the name also labels a failure.
    const std::string name = "f" + std::to_string(i++) + ".txt";
    t.file(name, c.bytes);
    auto read = read_file_blocking(t.root, t.path(name), t.cancel);
    ASSERT_TRUE(read) << read.error().message;
    // Goes through the JSON text so that the wire names of the enums are checked along with the
    // C++ fields.
    auto value = json::parse(json::to_text(*read));
    const json::Node& root = value.value().root();
    EXPECT_EQ(root.find("encoding")->as_string(), c.encoding) << name;
    // An absent field is mapped to "", which is how the table writes "not sent". `encoding` is
    // read without this check because it is expected for every kind of content.
    EXPECT_EQ(root.find("lineEnding") ? std::string(root.find("lineEnding")->as_string()) : "", c.line_ending) << name;
    EXPECT_EQ(root.find("readOnlyReason") ? std::string(root.find("readOnlyReason")->as_string()) : "", c.reason)
        << name;
    EXPECT_EQ(read->text, c.text) << name;
    // The hash and the size describe the raw bytes on disk, with BOM and CRLF, not the normalized
    // text. A save compares against this same hash, so hashing the normalized text would make
    // every CRLF file conflict.
    EXPECT_EQ(read->content_hash, base::sha256_hex(c.bytes)) << name;
    EXPECT_EQ(read->size, c.bytes.size());
    EXPECT_EQ(read->path, name);
  }
}

TEST(WorkspaceRead, LinksFoldersLimitsAndAbsolutePaths) {
  Tree t;
  t.file("docs/a.txt", "hello\n");
  fs::create_symlink("a.txt", t / "docs/link.txt");
  // One byte past 8 MiB. Unlike the file just over 1 MiB, this one is cut short and gets no hash,
  // which leaves a client nothing to base a save on.
  t.file("big.bin", std::string(8 * 1024 * 1024 + 1, 'x'));
  auto link = read_file_blocking(t.root, t.path("docs/link.txt"), t.cancel);
  ASSERT_TRUE(link);
  // The link's target is an ordinary file in the same workspace, yet the link itself is reported
  // as read-only and without a hash.
  EXPECT_EQ(link->read_only_reason, WorkspaceReadOnlyReason::Symlink);
  EXPECT_FALSE(link->content_hash);
  auto folder = read_file_blocking(t.root, t.path("docs"), t.cancel);
  ASSERT_TRUE(folder);
  // A folder is a successful read with a reason, not an error; the FIFO below is treated the same
  // way.
  EXPECT_EQ(folder->read_only_reason, WorkspaceReadOnlyReason::NotRegularFile);
  auto big = read_file_blocking(t.root, t.path("big.bin"), t.cancel);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->read_only_reason, WorkspaceReadOnlyReason::TooLarge);
  EXPECT_EQ(big->size, 8u * 1024 * 1024 + 1);
  EXPECT_FALSE(big->content_hash);

  // A separate flag that is set from the start, so the shared `t.cancel` stays clear for the reads
  // that follow.
  CancelFlag cancelled{true};
  EXPECT_EQ(error_of(read_file_blocking(t.root, t.path("docs/a.txt"), cancelled)), "file read cancelled");
  // A FIFO is shown, never opened (an open would wait for a writer).
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  auto pipe = read_file_blocking(t.root, t.path("pipe"), t.cancel);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->read_only_reason, WorkspaceReadOnlyReason::NotRegularFile);

  // By absolute path: inside the workspace as the relative read, outside it
  // read-only with the canonical path.
  auto inside = read_absolute_file_blocking("k1", t.root, (t.root / "docs/a.txt").string(), t.cancel);
  ASSERT_TRUE(inside) << inside.error().message;
  // The checkout id is filled in for a file inside the workspace and left empty for one outside,
  // where `path` becomes absolute instead of relative.
  EXPECT_EQ(inside->checkout_id, "k1");
  EXPECT_EQ(inside->path, "docs/a.txt");
  tavik::testing::TempDir other;
  write_file(other / "x.txt", "x");
  auto outside = read_absolute_file_blocking("k1", t.root, (other / "x.txt").string(), t.cancel);
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_EQ(outside->checkout_id, "");
  // Compared in canonical form because the temporary folder may itself be spelled through a link.
  EXPECT_EQ(outside->path, fs::canonical(other / "x.txt").string());
  EXPECT_EQ(outside->read_only_reason, WorkspaceReadOnlyReason::OutsideWorkspace);
  // Asked twice on purpose. While the file is missing the answer is "file not found"; once it
  // exists, the same path is refused by the `.git` rule. The existence of the file is thus settled
  // before the path rules apply.
  EXPECT_EQ(error_of(read_absolute_file_blocking("k1", t.root, (t.root / ".git/config").string(), t.cancel)),
            "file not found");
  fs::create_directories(t / ".git");
  write_file(t / ".git/config", "c");
  EXPECT_EQ(error_of(read_absolute_file_blocking("k1", t.root, (t.root / ".git/config").string(), t.cancel)),
            ".git paths are not accessible");
  // The root itself, spelled with a trailing slash, is refused by the path rules rather than
  // reported as a folder.
  EXPECT_EQ(error_of(read_absolute_file_blocking("k1", t.root, t.root.string() + "/", t.cancel)),
            "path must be workspace-relative");
}

// Leaves the encoding and line ending at their defaults; a test that needs others sets them on the
// result.
proto::WriteWorkspaceFileRequest write_request(std::string text, std::string hash) {
  proto::WriteWorkspaceFileRequest r;
  r.path = "a.txt";
  r.text = std::move(text);
  r.expected_content_hash = std::move(hash);
  return r;
}

// Folds the three outcomes of a write into one string: an error as "error: ...", a conflict as its
// complete JSON, a success as "written". The order matters, because the value can be inspected
// only once an error is ruled out.
std::string reason_of(const WorkspaceFilesResult<WorkspaceWriteResult>& outcome) {
  if (!outcome) return "error: " + outcome.error().message;
  if (std::holds_alternative<WriteConflict>(outcome->value)) return json::to_text(*outcome);
  return "written";
}

TEST(WorkspaceWrite, CompareAndSwapThroughATemporaryFile) {
  Tree t;
  t.file("a.txt", "old\n");
  ::chmod((t / "a.txt").c_str(), 0755);
  const std::string old_hash = base::sha256_hex("old\n");
  // The text arrives with LF endings and the request states what the file should hold. Here 9
  // characters become 14 bytes: 3 for the byte order mark, then 5 for "new\r\n" and 6 for
  // "line\r\n".
  auto r = write_request("new\nline\n", old_hash);
  r.encoding = proto::WorkspaceWritableEncoding::Utf8Bom;
  r.line_ending = proto::WorkspaceWritableLineEnding::Crlf;
  auto bytes = encode_write_text(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "\xEF\xBB\xBFnew\r\nline\r\n");
  // The write takes the encoded bytes, not the text, and goes ahead because `old_hash` matches
  // what is on disk.
  auto written = write_file_blocking(t.root, t.path("a.txt"), old_hash, *bytes, t.cancel);
  ASSERT_EQ(reason_of(written), "written");
  const auto& file = std::get<FileWritten>(written->value).file;
  // The returned hash covers the encoded bytes, so a client can pass it as the expected hash of
  // its next save.
  EXPECT_EQ(file.content_hash, base::sha256_hex(*bytes));
  // A single name proves that the temporary file became the target or was removed.
  EXPECT_EQ(tavik::testing::names_in(t.root), std::vector<std::string>{"a.txt"});
  struct stat st {};
  ::stat((t / "a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // an executable stays executable
  t.file("private.txt", "p");
  ::chmod((t / "private.txt").c_str(), 0600);
  // The opposite of the executable case: replacing a file must not widen its permissions, so 0600
  // has to survive as well.
  ASSERT_EQ(reason_of(write_file_blocking(t.root, t.path("private.txt"), base::sha256_hex("p"), "q", t.cancel)), "written");
  ::stat((t / "private.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(t / "private.txt");

  // The same old hash again: the file moved on.
  auto stale = write_file_blocking(t.root, t.path("a.txt"), old_hash, "x", t.cancel);
  // Compared by prefix because the current hash follows. The next check finds that hash to be the
  // one the first write returned, which tells the client what it would overwrite.
  EXPECT_TRUE(reason_of(stale).starts_with(R"({"status":"conflict","reason":"changed","currentContentHash")"));
  EXPECT_NE(reason_of(stale).find(file.content_hash), std::string::npos);

  struct Case {
    std::string text;
    std::string hash;
    std::string want;
  };
  // CRLF in the text is refused even though CRLF files can be written: the ending is chosen by
  // `line_ending`, and converting text that already holds CR would double it. 1048576 is 1024 *
  // 1024.
  const Case refusals[] = {
      {"a\r\n", "h", "write text must use normalized LF line endings"},
      {std::string("a\0", 2), "h", "write text must not contain NUL bytes"},
      {"a", "", "expectedContentHash must not be empty"},
      {std::string(1024 * 1024 + 1, 'x'), "h", "write exceeds the 1048576-byte editable limit"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error_of(encode_write_text(write_request(c.text, c.hash))), c.want);
  // Exactly 1 MiB still passes, so the limit is inclusive.
  EXPECT_TRUE(encode_write_text(write_request(std::string(1024 * 1024, 'x'), "h")));
}

TEST(WorkspaceWrite, FilesThatMovedOnAreConflicts) {
  Tree t;
  const std::string hash = base::sha256_hex("x");
  // A missing file is a conflict rather than an error, and the save does not bring it back, as the
  // next check confirms.
  EXPECT_EQ(reason_of(write_file_blocking(t.root, t.path("gone.txt"), hash, "y", t.cancel)),
            R"({"status":"conflict","reason":"deleted"})");
  EXPECT_FALSE(fs::exists(t / "gone.txt"));
  // The target holds "x", whose hash is the expected one. Following the link would make the
  // comparison succeed, so the conflict must come from the name being a link.
  t.file("target.txt", "x");
  fs::create_symlink("target.txt", t / "link.txt");
  EXPECT_EQ(reason_of(write_file_blocking(t.root, t.path("link.txt"), hash, "y", t.cancel)),
            R"({"status":"conflict","reason":"replaced"})");
  fs::create_directory(t / "dir.txt");
  EXPECT_EQ(reason_of(write_file_blocking(t.root, t.path("dir.txt"), hash, "y", t.cancel)),
            R"({"status":"conflict","reason":"notRegularFile"})");
  // The hash given is the right one for these two bytes, so the refusal is due to the NUL in the
  // current content. It is an error, not a conflict, as reloading would not help.
  t.file("bin.dat", std::string("x\0", 2));
  EXPECT_EQ(reason_of(write_file_blocking(t.root, t.path("bin.dat"), base::sha256_hex(std::string("x\0", 2)), "y",
                                          t.cancel)),
            "error: binary files are not writable");
  CancelFlag cancelled{true};
  EXPECT_EQ(reason_of(write_file_blocking(t.root, t.path("target.txt"), hash, "y", cancelled)),
            "error: file write cancelled");
  // The four are target.txt, link.txt, dir.txt and bin.dat.
  EXPECT_EQ(tavik::testing::names_in(t.root).size(), 4u);  // no temporary file left
}

TEST(WorkspaceWrite, ASecondSaveFromTheSameHashConflicts) {
  Tree t;
  t.file("a.txt", "old");
  const std::string hash = base::sha256_hex("old");
  // The file's write lock lets two saves run one after the other; the
  // second then finds the first one's content.
  std::string first, second;
  first = reason_of(write_file_blocking(t.root, t.path("a.txt"), hash, "one", t.cancel));
  // Still passes the hash of "old" while the file now holds "one", so it must be refused instead
  // of silently overwriting the first save.
  second = reason_of(write_file_blocking(t.root, t.path("a.txt"), hash, "two", t.cancel));
  EXPECT_EQ(first, "written");
  EXPECT_NE(second.find(R"("reason":"changed")"), std::string::npos);
  // Two spellings of one file share its lock key.
  EXPECT_EQ(file_lock_key(t.root, t.path("a.txt")), file_lock_key(t.root, *WorkspaceRelativePath::parse("a.txt//", false)));
}

// Flattens a listing into display names in their listed order, with ignored entries marked, so one
// comparison covers order, visibility and marking.
std::vector<std::string> names(const WorkspaceDirectoryListing& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.entries) out.push_back(e.name + (e.ignored ? "(ignored)" : ""));
  return out;
}

TEST(WorkspaceListing, OrderKindsAndHiddenEntries) {
  Tree t;
  t.file("B", "b");
  t.file("a", "a");
  fs::create_directory(t / "Z");
  fs::create_symlink("a", t / "c");
  fs::create_directory(t / ".GIT");
  t.file(".gitignore", "");
  t.file(".tavik-save-0f3c.tmp", "");
  t.file(".tavik-save-notes", "");
  auto listing = list_directory_blocking(t.root, t.path(""), false, std::nullopt, t.cancel);
  ASSERT_TRUE(listing) << listing.error().message;
  // Folders come first, then names without regard to case, hence "a" before "B". `.GIT` is hidden
  // despite its capitals. Of the two `.tavik-save-` names the one ending in .tmp is hidden, so the
  // prefix alone does not hide a user's file.
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"Z", ".gitignore", ".tavik-save-notes", "a", "B", "c"}));
  EXPECT_EQ(listing->directory, "");
  // The indices below follow the order just checked: 0 is the folder Z, 3 the file "a" and 5 the
  // link "c".
  const auto& z = listing->entries[0];
  EXPECT_FALSE(z.size);
  EXPECT_TRUE(z.read_only);
  const auto& c = listing->entries[5];
  EXPECT_EQ(c.kind, proto::WorkspaceEntryKind::Symlink);
  // Links carry no revision, in line with the mutations, which refuse to act on them.
  EXPECT_FALSE(c.mutation_revision);
  EXPECT_TRUE(c.read_only);
  EXPECT_EQ(listing->entries[3].size, 1u);
  EXPECT_FALSE(listing->entries[3].read_only);

  t.file("src/lib/x.txt", "x");
  auto src = list_directory_blocking(t.root, t.path("src//lib/"), false, std::nullopt, t.cancel);
  ASSERT_TRUE(src);
  // The answer uses the normalized spelling, and entry paths are built on it, so "src//lib/" does
  // not leak into "src/lib/x.txt".
  EXPECT_EQ(src->directory, "src/lib");
  EXPECT_EQ(src->entries.at(0).path, "src/lib/x.txt");
}

// Names sort by their Unicode lower case, in every script.
TEST(WorkspaceListing, NamesSortByTheirUnicodeLowerCase) {
  struct Case {
    std::string first, second;  // `first` lists before `second`
  };
  // Several pairs would come out the other way round in plain byte order: "B" (0x42) sorts before
  // "a" (0x61), and É (C3 89) before é (C3 A9). Where the first letters differ, the second ones
  // are reversed, as in "ĺb" and "Ļa", so dropping the accents would fail too.
  const std::vector<Case> cases = {
      {"a", "B"},
      {"éa", "Éb"},
      {"ĺb", "Ļa"},  // ĺ before ļ
      {"źb", "Ża"},  // ź before ż
      {"άa", "Άb"},  // the same letter, then the next one decides
      {"աb", "Բa"},  // ա before բ
      {"ạa", "Ạb"},
      {"ａa", "Ａb"},
  };
  for (const auto& c : cases) {
    Tree t;
    // The later name is created first, so creation order cannot produce the expected result by
    // accident.
    t.file(c.second, "2");
    t.file(c.first, "1");
    auto listing = list_directory_blocking(t.root, t.path(""), false, std::nullopt, t.cancel);
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ(names(*listing), (std::vector<std::string>{c.first, c.second})) << c.first << " " << c.second;
  }
}

TEST(WorkspaceListing, AFolderPastTheEntryCapIsTruncated) {
  Tree t;
  // One entry more than the cap of 50,000. The files are written directly, sparing each one the
  // parent folder call in `Tree::file`.
  for (int i = 0; i < 50'001; ++i) write_file(t / std::to_string(i), "");
  // Reading fifty thousand entries on a loaded machine may take longer than
  // the engine's own limit, which is not what this test is about.
  constexpr auto kAmple = std::chrono::minutes(10);
  auto first = list_directory_blocking(t.root, t.path(""), false, std::nullopt, t.cancel, kAmple);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->truncated);
  ASSERT_TRUE(first->next_cursor);
  // The last page, by the first page's cursor moved to its end: what was
  // collected stops at the cap.
  std::string text;
  // The cursor is JSON text in hex, two digits per byte, so "7b" turns back into "{".
  for (std::size_t i = 0; i + 1 < first->next_cursor->size(); i += 2)
    text += static_cast<char>(std::stoi(first->next_cursor->substr(i, 2), nullptr, 16));
  // The first page ends at 500. The comma belongs to the pattern so that the whole number is
  // matched and replaced.
  const std::string from = R"("offset":500,)";
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), R"("offset":49900,)");
  // Everything but the offset is kept, so the cursor still matches the request and the folder's
  // fingerprint, and the listing accepts it.
  auto last = list_directory_blocking(t.root, t.path(""), false, base::hex(text), t.cancel, kAmple);
  ASSERT_TRUE(last) << last.error().message;
  // 50,000 collected entries less 49,900 skipped leave 100. Without the cap there would be 101,
  // and the missing next cursor shows that the last file is not offered on a further page.
  EXPECT_EQ(last->entries.size(), 100u);
  EXPECT_FALSE(last->next_cursor);
}

TEST(WorkspaceListing, PagesAndCursors) {
  Tree t;
  // Numbers from 10000 to 11199 have equal width, so name order is number order and the second
  // page must begin at f10500.
  for (int i = 0; i < 1200; ++i) write_file(t / ("f" + std::to_string(10000 + i)), "");
  auto first = list_directory_blocking(t.root, t.path(""), false, std::nullopt, t.cancel);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entries.size(), 500u);
  ASSERT_TRUE(first->next_cursor);
  auto second = list_directory_blocking(t.root, t.path(""), false, first->next_cursor, t.cancel);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->entries.front().name, "f10500");
  auto third = list_directory_blocking(t.root, t.path(""), false, second->next_cursor, t.cancel);
  ASSERT_TRUE(third);
  // 1200 entries less two pages of 500.
  EXPECT_EQ(third->entries.size(), 200u);
  EXPECT_FALSE(third->next_cursor);

  std::string upper = *first->next_cursor;
  // Hex digits are accepted in either case. The cast to unsigned char is needed because `toupper`
  // is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(list_directory_blocking(t.root, t.path(""), false, upper, t.cancel));
  ::chmod((t / "f10001").c_str(), 0600);  // permissions alone keep the cursor
  EXPECT_TRUE(list_directory_blocking(t.root, t.path(""), false, first->next_cursor, t.cancel));

  struct Case {
    std::string cursor;
    bool include_ignored;
    std::string want;
  };
  // Well formed and made for this very request, but its offset 1201 lies past the 1200 entries. It
  // must be answered as a changed folder, not as a malformed cursor.
  const std::string other_offset = base::hex(R"({"version":1,"directory":"","includeIgnored":false,"offset":1201,"fingerprint":")" +
                                             std::string(64, '0') + R"("})");
  // The first three fail at successive steps of decoding: an odd number of digits, characters that
  // are not hex, and hex that does not hold JSON. The fourth is a genuine cursor used with another
  // `includeIgnored`, which would page through a different set of entries.
  const Case cases[] = {
      {"abc", false, "bad"},
      {"zz", false, "bad"},
      {base::hex("not json"), false, "bad"},
      {*first->next_cursor, true, "directory cursor does not match this request; restart listing"},
      {other_offset, false, "directory changed between pages; restart listing"},
  };
  for (const auto& c : cases) {
    auto got = list_directory_blocking(t.root, t.path(""), c.include_ignored, c.cursor, t.cancel);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Invalid);
    EXPECT_EQ(got.error().message, c.want == "bad" ? "invalid directory cursor" : c.want) << c.cursor;
  }
  // A new name shifts the positions of later entries, so continuing by offset could repeat or skip
  // some; the old cursor is refused instead.
  write_file(t / "new", "");
  EXPECT_EQ(error_of(list_directory_blocking(t.root, t.path(""), false, first->next_cursor, t.cancel)),
            "directory changed between pages; restart listing");
}

// Every page holds, entry for entry and field for field, its slice of the
// whole folder in display order, whichever page it is: an entry's revision
// is its own status's, wherever the sort moved it, and none for a link or
// a name no request can spell (which is read-only too).
TEST(WorkspaceListing, PagesTogetherAreTheWholeFolder) {
  Tree t;
  tavik::testing::git_in(t.root, {"init", "-q"});
  struct Made {
    int rank;  // directories, files, links
    WorkspaceEntry entry;
  };
  std::vector<Made> made;
  // Builds the entry that the listing should return from the file's own `lstat`, so call it after
  // the entry has been created and has its final content. `name` is the name on disk, `shown` the
  // one expected in the listing.
  auto add = [&](int rank, const std::string& name, std::string shown, bool ignored) {
    struct stat st {};
    ASSERT_EQ(::lstat((t / name).c_str(), &st), 0) << name;
    WorkspaceEntry e;
    // Copied here before the next line moves `shown` away.
    e.path = shown;
    e.name = std::move(shown);
    e.kind = rank == 0 ? proto::WorkspaceEntryKind::Directory
             : rank == 1 ? proto::WorkspaceEntryKind::File
                         : proto::WorkspaceEntryKind::Symlink;
    if (rank == 1) e.size = static_cast<std::uint64_t>(st.st_size);
    e.modified_at = modified_at(st);
    // False when the name on disk is not valid UTF-8 and is shown with a replacement character.
    // Such an entry cannot be addressed by a request, so it gets no revision and is read-only.
    const bool spelled = e.path == name;
    if (rank != 2 && spelled) e.mutation_revision = mutation_revision(st);
    e.ignored = ignored;
    e.read_only = rank != 1 || !spelled;
    made.push_back({rank, std::move(e)});
  };
  t.file(".gitignore", "*.log\n");
  add(1, ".gitignore", ".gitignore", false);
  for (int i = 0; i < 30; ++i) {
    const std::string name = fmt::format("d{:03}", i);
    // Nothing is put into these folders afterwards, which keeps the recorded times and revisions
    // valid until the listing.
    fs::create_directory(t / name);
    add(0, name, name, false);
  }
  for (int i = 0; i < 500; ++i) {
    // Every fiftieth file ends in .log and is ignored, ten in all, and sizes run from 0 to 6
    // bytes. Neighbours therefore differ, and a field attached to the wrong entry shows.
    const std::string name = fmt::format("f{:03}{}", i, i % 50 == 0 ? ".log" : "");
    t.file(name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    add(1, name, name, i % 50 == 0);
  }
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("l{:03}", i);
    // Odd links point to a folder and even ones to a file; both must be listed as links, after all
    // the files.
    fs::create_symlink(i % 2 ? "d000" : "f001", t / name);
    add(2, name, name, false);
  }
  t.file("g\xff", "lossy");
  add(1, "g\xff", "g\xEF\xBF\xBD", false);
  // Plain byte order is enough here, as the names hold no capitals. The rank is compared first,
  // giving folders, files, links.
  std::ranges::sort(made, {}, [](const Made& m) { return std::tie(m.rank, m.entry.name); });

  std::vector<std::string> pages;
  std::optional<std::string> cursor;
  // Follows the cursors to the end. The 552 entries need two pages, of 500 and 52, so the boundary
  // falls among the files.
  do {
    auto page = list_directory_blocking(t.root, t.path(""), true, cursor, t.cancel);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_FALSE(page->truncated);
    for (const auto& e : page->entries) pages.push_back(json::to_text(e));
    cursor = page->next_cursor;
  } while (cursor);
  // Has to be an ASSERT, because the loop below indexes both vectors with the same number.
  ASSERT_EQ(pages.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(pages[i], json::to_text(made[i].entry)) << "entry " << i;
}

TEST(WorkspaceListing, IgnoredEntriesHiddenOrMarked) {
  Tree t;
  tavik::testing::git_in(t.root, {"init", "-q"});
  // The slash in "build/" makes the rule match folders only. `.env` matches no rule and must stay
  // visible: a leading dot does not hide a name.
  t.file(".gitignore", "*.log\nbuild/\n");
  t.file("app.log", "");
  t.file(".env", "");
  t.file("main.c", "");
  fs::create_directory(t / "build");
  auto plain = list_directory_blocking(t.root, t.path(""), false, std::nullopt, t.cancel);
  ASSERT_TRUE(plain);
  EXPECT_EQ(names(*plain), (std::vector<std::string>{".env", ".gitignore", "main.c"}));
  auto all = list_directory_blocking(t.root, t.path(""), true, std::nullopt, t.cancel);
  ASSERT_TRUE(all);
  // The same folder with ignored entries included: they take their usual places in the order and
  // are marked instead of left out.
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"build(ignored)", ".env", ".gitignore", "app.log(ignored)", "main.c"}));
}

// A first chunk may come without a hash; a later one must carry the hash returned by the first,
// which ties the chunks to one content.
proto::ReadWorkspaceImageRequest image_request(std::uint64_t offset, std::optional<std::string> hash) {
  proto::ReadWorkspaceImageRequest r;
  r.expected_checkout_id = "k";
  r.offset = offset;
  r.expected_content_hash = std::move(hash);
  return r;
}

TEST(WorkspaceImage, ChunksTiedByTheContentHash) {
  Tree t;
  // One byte more than a full chunk of 393,216. That size is divisible by 3, so its Base64 form
  // has no padding: 393,216 / 3 * 4 = 524,288 characters. The remaining "p" encodes to "cA==". The
  // capital extension shows that the type is found regardless of case.
  t.file("pic.PNG", std::string(393'217, 'p'));
  auto first = read_image_blocking(t.root, t.path("pic.PNG"), image_request(0, std::nullopt));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->mime_type, "image/png");
  EXPECT_EQ(first->next_offset, 393'216u);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->data.size(), 524'288u);
  auto second = read_image_blocking(t.root, t.path("pic.PNG"), image_request(393'216, first->content_hash));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, "cA==");
  EXPECT_TRUE(second->done);
  struct Case {
    std::string path;
    std::uint64_t offset;
    std::optional<std::string> hash;
    std::string want;
  };
  // "x.png" does not exist, yet the answer is about the hash, so the request is checked before the
  // file. A hash sent with offset 0 is compared as well. The last case carries the right hash, but
  // its offset is one past the size of 393,217.
  const Case cases[] = {
      {".png", 0, std::nullopt, "Unsupported workspace image format"},
      {"picture.heic", 0, std::nullopt, "Unsupported workspace image format"},
      {"x.png", 393'216, std::nullopt, "Image continuation requires a content hash"},
      {"pic.PNG", 0, "", "Image changed between chunks; reload preview"},
      {"pic.PNG", 393'218, first->content_hash, "Invalid image offset"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(read_image_blocking(t.root, t.path(c.path), image_request(c.offset, c.hash))), c.want) << c.path;
  t.file("big.jpg", std::string(8 * 1024 * 1024 + 1, 'j'));
  EXPECT_EQ(error_of(read_image_blocking(t.root, t.path("big.jpg"), image_request(0, std::nullopt))),
            "Image exceeds 8 MiB preview limit");
  // An empty image is finished with its first chunk and is not an error.
  t.file("empty.png", "");
  auto empty = read_image_blocking(t.root, t.path("empty.png"), image_request(0, std::nullopt));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->done);
  EXPECT_EQ(empty->data, "");
}

// Uses `lstat`, so a link yields its own revision, not its target's. Take it right before the
// request, since a later change to the entry may make it stale.
std::string revision_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return mutation_revision(st);
}

// Renders a failure as the JSON a client would see, under the fixed operation id "o", so the
// expected texts do not depend on the id in the request.
std::string refusal(const auto& result) {
  if (result) return "applied";
  return json::to_text(WorkspaceMutationResult{MutationRejected{"o", result.error().reason, result.error().message}});
}

TEST(WorkspaceMutations, CreateMoveAndDelete) {
  Tree t;
  proto::CreateWorkspaceEntryRequest create{{}, "op", "k", "docs", proto::WorkspaceEntryKind::Directory};
  // The folder has to exist before "docs/a.txt" can be created; "x/y" below fails with
  // invalidDestination because its parent is missing.
  ASSERT_EQ(refusal(create_blocking(t.root, create, t.cancel)), "applied");
  create.path = "docs/a.txt";
  create.kind = proto::WorkspaceEntryKind::File;
  auto made = create_blocking(t.root, create, t.cancel);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path, "docs/a.txt");
  EXPECT_EQ(refusal(create_blocking(t.root, create, t.cancel)),
            R"({"status":"rejected","operationId":"o","reason":"destinationExists","message":"File exists"})");
  create.path = "x/y";
  EXPECT_NE(refusal(create_blocking(t.root, create, t.cancel)).find("invalidDestination"), std::string::npos);
  // Reads and listings accept doubled slashes and normalize them, whereas mutations insist on the
  // canonical spelling.
  create.path = "docs//b";
  EXPECT_NE(refusal(create_blocking(t.root, create, t.cancel)).find("canonical workspace-relative spelling"),
            std::string::npos);
  // The path is still "docs//b", so this also shows that the kind is checked before the spelling.
  create.kind = proto::WorkspaceEntryKind::Symlink;
  EXPECT_NE(refusal(create_blocking(t.root, create, t.cancel)).find("Links cannot be created"), std::string::npos);

  // The revision returned by the creation is enough for the move; no listing is needed in between.
  proto::MoveWorkspaceEntryRequest move{{}, "op", "k", "docs/a.txt", "b.txt", *made->mutation_revision,
                                        proto::WorkspaceEntryKind::File};
  auto moved = move_blocking(t.root, move, t.cancel);
  ASSERT_TRUE(moved) << refusal(moved);
  EXPECT_TRUE(fs::exists(t / "b.txt"));
  EXPECT_EQ(refusal(move_blocking(t.root, move, t.cancel)).find("sourceMissing") != std::string::npos, true);

  // Moves never replace a name, never enter themselves, never act on links.
  t.file("c.txt", "c");
  move.source_path = "b.txt";
  move.destination_path = "c.txt";
  // A current revision, so that the taken destination is the one reason left to refuse the move.
  move.expected_source_revision = revision_of(t / "b.txt");
  EXPECT_NE(refusal(move_blocking(t.root, move, t.cancel)).find("destinationExists"), std::string::npos);
  // docs, b.txt and c.txt: the refused move left both files in place.
  EXPECT_EQ(tavik::testing::names_in(t.root).size(), 3u);
  move.source_path = "docs";
  move.destination_path = "docs/inner";
  move.expected_kind = proto::WorkspaceEntryKind::Directory;
  move.expected_source_revision = revision_of(t / "docs");
  EXPECT_NE(refusal(move_blocking(t.root, move, t.cancel)).find("Cannot move an entry into itself"), std::string::npos);
  fs::create_symlink("c.txt", t / "l");
  // The expected kind and revision are still those of "docs". The link is refused for being a
  // link, before either is compared.
  move.source_path = "l";
  move.destination_path = "m";
  EXPECT_NE(refusal(move_blocking(t.root, move, t.cancel)).find("Links and special files cannot be mutated"),
            std::string::npos);
  move.source_path = "c.txt";
  move.expected_kind = proto::WorkspaceEntryKind::File;
  move.expected_source_revision = "";
  EXPECT_NE(refusal(move_blocking(t.root, move, t.cancel)).find("sourceChanged"), std::string::npos);
  // One character more than the 128 that an identity may have. The revision is still the wrong
  // one, so the identity is checked first.
  move.operation_id = std::string(129, 'o');
  EXPECT_NE(refusal(move_blocking(t.root, move, t.cancel)).find("Invalid operation identity"), std::string::npos);

  // A folder goes only with confirmation; links inside are removed as names.
  t.file("tree/sub/f", "f");
  tavik::testing::TempDir outside;
  write_file(outside / "keep", "k");
  // The link leads out of the workspace; a delete that followed it would empty `outside`.
  fs::create_directory_symlink(outside.path(), t / "tree/sub/out");
  proto::DeleteWorkspaceEntryRequest del{{}, "op", "k", "tree", revision_of(t / "tree"),
                                         proto::WorkspaceEntryKind::Directory, false};
  EXPECT_NE(refusal(delete_blocking(t.root, del, t.cancel)).find("requires recursive confirmation"), std::string::npos);
  CancelFlag cancelled{true};
  del.recursive = true;
  // A cancelled delete answers "busy" and must leave the folder as it was: the next call succeeds
  // with the same revision.
  EXPECT_NE(refusal(delete_blocking(t.root, del, cancelled)).find("busy"), std::string::npos);
  EXPECT_EQ(refusal(delete_blocking(t.root, del, t.cancel)), "applied");
  EXPECT_FALSE(fs::exists(t / "tree"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// A chain of `depth` folders "d" inside `top` with a file at its bottom,
// made through descriptors: its paths pass the system's path limit.
void make_chain(const fs::path& top, std::size_t depth) {
  fs::create_directories(top);
  // Each step names only "d" relative to the open parent, so no call sees the long path. At 3000
  // levels the "/d" parts alone take 6000 bytes, more than Linux's limit of 4096. The parent is
  // closed once the child is open, which keeps the number of open descriptors constant at any
  // depth.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0777), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int leaf = ::openat(fd, "leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(leaf, 0);
  ::close(leaf);
  ::close(fd);
}

// How many folders "d" lie below `top`, one inside the other.
std::size_t chain_depth(const fs::path& top) {
  // If `top` cannot be opened the loop does not run and the depth is 0; otherwise it ends at the
  // first level without a "d". Like `make_chain` it walks by descriptors, as a path would be too
  // long.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t depth = 0;
  while (fd >= 0) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd >= 0) ++depth;
  }
  return depth;
}

// Runs `work` on a thread with a small stack, as a blocking-pool thread of a
// crowded engine may have.
void on_small_stack(std::function<void()> work) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // 512 KiB, little enough that a delete using a stack frame per folder level is likely to
  // overflow on thousands of levels.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, std::size_t{512} << 10), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer that pthread_create wants, and
  // `work` travels as the argument. Passing its address is valid because the thread is joined
  // before this function returns.
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, body, &work), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

TEST(WorkspaceMutations, DeepChainsAreDeletedWithoutRecursionOrRefusedWhole) {
  Tree t;
  // One chain on each side of the bound of 4096 levels: 3000 must go completely, 4200 must stay
  // completely.
  make_chain(t / "deep", 3000);
  make_chain(t / "deeper", 4200);
  proto::DeleteWorkspaceEntryRequest del{{}, "op", "k", "deep", revision_of(t / "deep"),
                                         proto::WorkspaceEntryKind::Directory, true};
  std::string deleted, refused;
  on_small_stack([&] { deleted = refusal(delete_blocking(t.root, del, t.cancel)); });
  EXPECT_EQ(deleted, "applied");
  EXPECT_FALSE(fs::exists(t / "deep"));

  // Past the bound nothing is deleted, and the refusal says so.
  del.path = "deeper";
  del.expected_source_revision = revision_of(t / "deeper");
  on_small_stack([&] { refused = refusal(delete_blocking(t.root, del, t.cancel)); });
  EXPECT_NE(refused.find("nested more than 4096 folders deep; nothing was deleted"), std::string::npos) << refused;
  // Counting the levels proves that the refusal came before any removal; checking that the top
  // folder exists would not show a chain emptied from below.
  EXPECT_EQ(chain_depth(t / "deeper"), 4200u);
}

// A folder mounted inside is not the deleted folder's to empty: the delete
// is refused before anything goes.
TEST(WorkspaceMutations, AFolderHoldingAMountIsRefusedWhole) {
  Tree t;
  tavik::testing::TempDir elsewhere;
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before the folder is mounted.
  std::ofstream(elsewhere / "mine.txt") << "mine\n";
  fs::create_directories(t / "build" / "cache");
  std::ofstream(t / "build" / "a.o") << "object\n";
  // A bind mount needs privileges that many test environments lack, hence the skip instead of a
  // failure.
  if (::mount(elsewhere.path().c_str(), (t / "build" / "cache").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "mounting is refused here";
  proto::DeleteWorkspaceEntryRequest del{{}, "op", "k", "build", revision_of(t / "build"),
                                         proto::WorkspaceEntryKind::Directory, true};
  // The answer is stored and the mount detached before any check, so that the clean-up of the
  // temporary folders does not meet the mounted one.
  const std::string refused = refusal(delete_blocking(t.root, del, t.cancel));
  ::umount2((t / "build" / "cache").c_str(), MNT_DETACH);
  EXPECT_NE(refused.find("Another file system is mounted at build/cache; nothing was deleted"), std::string::npos)
      << refused;
  EXPECT_TRUE(fs::exists(elsewhere / "mine.txt"));
  // The ordinary file beside the mount must survive too: the mount has to be found before the
  // first removal, not on the way.
  EXPECT_TRUE(fs::exists(t / "build" / "a.o"));
}

TEST(WorkspaceMutations, OutcomesNameTheChange) {
  // No file system is involved here; the outcomes are built from the request and the entry alone.
  // A move is reported as "renamed" with both paths, and the entry's absent modification time is
  // left out of the JSON rather than sent as null.
  proto::MoveWorkspaceEntryRequest move{{}, "op1", "k", "a", "b", "r", proto::WorkspaceEntryKind::File};
  WorkspaceEntry entry{"rev", "b", "b", proto::WorkspaceEntryKind::File, 1, std::nullopt, false, false};
  EXPECT_EQ(json::to_text(move_outcome("k1", move, entry)),
            R"({"status":"applied","operationId":"op1","checkoutId":"k1","change":{"operationId":"op1",)"
            R"("kind":"renamed","path":"b","oldPath":"a"},"entry":{"mutationRevision":"rev","path":"b","name":"b",)"
            R"("kind":"file","size":1,"ignored":false,"readOnly":false}})");
  // A removal names the old path and carries no entry, since nothing is left to describe.
  proto::DeleteWorkspaceEntryRequest del{{}, "op2", "k", "a", "r", proto::WorkspaceEntryKind::File, false};
  EXPECT_EQ(json::to_text(delete_outcome("k1", del, {})),
            R"({"status":"applied","operationId":"op2","checkoutId":"k1","change":{"operationId":"op2",)"
            R"("kind":"removed","path":"a"}})");
}

}  // namespace
}  // namespace tavik::engine
