// One file's two texts of a checkout diff the application was shown, named
// by the diff's checksum. Whatever happens to the checkout after the diff
// was taken or while the texts are read, a reply that carries texts carries
// those of that diff; otherwise it says the diff is stale. Files of every
// kind (modified, added, untracked, deleted, renamed, binary, a submodule)
// and names git could read as options or pathspec magic.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "engine/method_fixture.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::git_in;
using testing::MethodFixture;
using tavik::testing::write_file;
using tavik::testing::file_bytes;

// Git as the person runs it, every path argument taken literally.
std::string literal_git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), "--literal-pathspecs");
  return git_in(repo, std::move(args));
}

// With no housekeeping run after it: these repositories hold a few
// objects.
void commit(const fs::path& repo, const std::string& message) {
  literal_git(repo, {"add", "-A"});
  literal_git(repo, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "-c",
                     "maintenance.auto=false", "commit", "-q", "--allow-empty", "-m", message});
}

// A checkout known to the engine (a chat works in it) with one committed
// file besides the case's own. Each starts as a copy of the one git made
// first, which is the same for every case.
class Checkout {
 public:
  Checkout(MethodFixture& engine, const std::string& chat_id) : root_(fs::canonical(dir_.path())) {
    fs::copy(first_made(), root_, fs::copy_options::recursive);
    proto::Chat chat;
    chat.id = chat_id;
    chat.device_id = engine.services().device_id;
    chat.cwd = root_.string();
    EXPECT_TRUE(engine.services().workspace->import_chat_row(chat));
  }
  const fs::path& root() const { return root_; }
  fs::path operator/(const fs::path& p) const { return root_ / p; }

 private:
  static const fs::path& first_made() {
    static const std::unique_ptr<tavik::testing::TempDir> made = [] {
      auto dir = std::make_unique<tavik::testing::TempDir>();
      literal_git(dir->path(), {"init", "-q", "-b", "main"});
      write_file(dir->path() / "other.txt", "other\n");
      commit(dir->path(), "first");
      return dir;
    }();
    return made->path();
  }

  tavik::testing::TempDir dir_;
  fs::path root_;
};

// The texts a reply about a file of the shown diff may carry.
struct Texts {
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  bool binary = false;
};

// Whether the reply belongs to the diff whose texts are `shown`: stale, or
// exactly those texts with their hashes.
::testing::AssertionResult belongs(const EngineResult<CheckoutFileDiffText>& reply, const Texts& shown,
                                   const std::string& checksum) {
  if (!reply) return ::testing::AssertionFailure() << "error: " << reply.error().display();
  if (reply->diff_checksum != checksum) return ::testing::AssertionFailure() << "another checksum";
  if (reply->stale) {
    if (reply->old_text || reply->new_text || reply->binary || reply->truncated)
      return ::testing::AssertionFailure() << "a stale reply with more in it";
    return ::testing::AssertionSuccess();
  }
  auto hash = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string>(base::sha256_hex(*text)) : std::nullopt;
  };
  const Texts sent{reply->old_text, reply->new_text, reply->binary};
  const bool same = sent.old_text == (shown.binary ? std::nullopt : shown.old_text) &&
                    sent.new_text == (shown.binary ? std::nullopt : shown.new_text) && sent.binary == shown.binary &&
                    reply->old_content_hash == hash(sent.old_text) && reply->new_content_hash == hash(sent.new_text) &&
                    !reply->truncated;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "texts not of the shown diff: old "
                                       << sent.old_text.value_or("(none)") << " new "
                                       << sent.new_text.value_or("(none)") << " binary " << sent.binary;
}

// A request the known-checkout check refused because the checkout's folder
// did not answer within its time limit (a loaded machine) reads nothing: it
// is asked again.
template <class Ask>
auto asked(Ask ask) {
  auto got = ask();
  for (int i = 0; i < 20 && !got && got.error().display() == "cwd is not a known checkout on this device"; ++i)
    got = ask();
  return got;
}

class FileDiffText : public ::testing::Test {
 protected:
  CheckoutDiffSync& sync() { return *engine_.services().diff_sync; }
  EngineResult<proto::CheckoutDiff> shown(const Checkout& c, proto::GetCheckoutDiffParams params = {}) {
    params.cwd = c.root().string();
    return asked([&] { return checkout_diff(sync(), params); });
  }
  EngineResult<CheckoutFileDiffText> texts(const Checkout& c, const proto::CheckoutDiff& diff, const std::string& path,
                                           proto::GetCheckoutFileDiffTextRequest request = {}) {
    request.checkout_id = diff.checkout_id;
    request.cwd = c.root().string();
    request.path = path;
    request.diff_checksum = diff.checksum;
    return asked([&] { return checkout_file_diff_text(sync(), request); });
  }
  std::string next_chat() { return "chat-" + std::to_string(++chats_); }

  MethodFixture engine_;
  int chats_ = 0;
};

// Names git could take for options, pathspec magic or several files.
const std::vector<std::string> kNames = {
    "plain.txt",    "with space.txt", "new\nline.txt", "-dash.txt",      ":(glob)*.txt", "*.txt",
    ":!other.txt", "[ao]ther.txt",   "tab\tand\\back.txt", "quote\"d.txt", "ünï.txt",      "dir/nested.txt",
};

// A file of the diff in the state `make` leaves, with the texts the diff
// shows for it.
struct FileKind {
  std::string name;
  std::function<void(const Checkout&, const std::string& path)> make;
  Texts shown;
};

const std::vector<FileKind>& kinds() {
  static const std::vector<FileKind> all = {
      {"modified",
       [](const Checkout& c, const std::string& p) {
         write_file(c / p, "one\ntwo\n");
         commit(c.root(), "file");
         write_file(c / p, "one\n2\n");
       },
       {"one\ntwo\n", "one\n2\n"}},
      {"untracked", [](const Checkout& c, const std::string& p) { write_file(c / p, "fresh\n"); }, {std::nullopt, "fresh\n"}},
      {"added",
       [](const Checkout& c, const std::string& p) {
         write_file(c / p, "staged\n");
         literal_git(c.root(), {"add", "--", p});
       },
       {std::nullopt, "staged\n"}},
      {"deleted",
       [](const Checkout& c, const std::string& p) {
         write_file(c / p, "gone\n");
         commit(c.root(), "file");
         fs::remove(c / p);
       },
       {"gone\n", std::nullopt}},
      {"renamed",
       [](const Checkout& c, const std::string& p) {
         write_file(c / "was.txt", "a\nb\nc\nd\ne\nf\n");
         commit(c.root(), "file");
         fs::create_directories((c / p).parent_path());
         literal_git(c.root(), {"mv", "--", "was.txt", p});
         write_file(c / p, "a\nb\nc\nd\ne\nF\n");
       },
       {"a\nb\nc\nd\ne\nf\n", "a\nb\nc\nd\ne\nF\n"}},
      {"binary",
       [](const Checkout& c, const std::string& p) {
         write_file(c / p, std::string("a\0b\n", 4));
         commit(c.root(), "file");
         write_file(c / p, std::string("a\0c\n", 4));
       },
       {std::nullopt, std::nullopt, true}},
  };
  return all;
}

TEST_F(FileDiffText, AFileOfEveryKindAndNameGivesTheTextsOfTheShownDiff) {
  for (const FileKind& kind : kinds()) {
    for (const std::string& name : kNames) {
      SCOPED_TRACE(kind.name + " " + name);
      Checkout c(engine_, next_chat());
      kind.make(c, name);
      auto diff = shown(c);
      ASSERT_TRUE(diff) << diff.error().display();
      auto reply = texts(c, *diff, name);
      ASSERT_TRUE(belongs(reply, kind.shown, diff->checksum));
      EXPECT_FALSE(reply->stale);
      // Asked again, the same.
      auto again = texts(c, *diff, name);
      ASSERT_TRUE(belongs(again, kind.shown, diff->checksum));
      EXPECT_FALSE(again->stale);
    }
  }
}

// What happens to the checkout after the diff was shown and before its
// file's texts are asked for; `stale` when the shown texts are gone, so
// that the only right reply is a stale one.
struct Change {
  std::string name;
  std::vector<std::string> kinds;  // the kinds of file it applies to
  std::function<void(const Checkout&, const std::string& path)> apply;
  bool stale;
};

// Rewrites the file with other bytes of the same length, its times kept.
void same_size_edit(const fs::path& file) {
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  std::string text = file_bytes(file);
  ASSERT_FALSE(text.empty());
  text[0] = text[0] == 'X' ? 'Y' : 'X';
  write_file(file, text);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"same-size edit, times kept",
       {"modified", "untracked", "added", "renamed"},
       [](const Checkout& c, const std::string& p) { same_size_edit(c / p); },
       true},
      {"appended",
       {"modified", "untracked", "added", "renamed"},
       [](const Checkout& c, const std::string& p) { std::ofstream(c / p, std::ios::app) << "more\n"; },
       true},
      {"deleted", {"modified", "untracked", "added", "renamed"},
       [](const Checkout& c, const std::string& p) { fs::remove(c / p); }, true},
      {"moved away", {"modified", "untracked", "renamed"},
       [](const Checkout& c, const std::string& p) { fs::rename(c / p, c / "moved-away.txt"); }, true},
      {"made binary", {"modified", "untracked", "added", "renamed"},
       [](const Checkout& c, const std::string& p) { write_file(c / p, std::string("one\0\n", 5)); }, true},
      {"replaced by a link to its own content",
       {"modified", "untracked"},
       [](const Checkout& c, const std::string& p) {
         write_file(c / "copy.txt", file_bytes(c / p));
         fs::remove(c / p);
         fs::create_symlink(c / "copy.txt", c / p);
       },
       true},
      {"recreated", {"deleted"}, [](const Checkout& c, const std::string& p) { write_file(c / p, "gone\n"); }, false},
      {"recreated otherwise", {"deleted"}, [](const Checkout& c, const std::string& p) { write_file(c / p, "back\n"); },
       false},
      {"untracked", {"modified", "added"},
       [](const Checkout& c, const std::string& p) { literal_git(c.root(), {"rm", "-q", "--cached", "--", p}); }, false},
      {"staged", {"modified", "untracked"},
       [](const Checkout& c, const std::string& p) { literal_git(c.root(), {"add", "--", p}); }, false},
      {"made executable", {"modified", "untracked"},
       [](const Checkout& c, const std::string& p) {
         fs::permissions(c / p, fs::perms::owner_exec, fs::perm_options::add);
       },
       false},
      {"committed", {"modified", "added", "deleted", "renamed"},
       [](const Checkout& c, const std::string&) { commit(c.root(), "the change"); }, false},
      {"another file edited", {"modified", "untracked", "added", "deleted", "renamed", "binary"},
       [](const Checkout& c, const std::string&) { write_file(c / "other.txt", "other, edited\n"); }, false},
      {"another file added", {"modified", "untracked", "deleted"},
       [](const Checkout& c, const std::string&) { write_file(c / "zzz-new.txt", "new\n"); }, false},
      {"on another branch", {"modified", "untracked", "deleted"},
       [](const Checkout& c, const std::string&) { literal_git(c.root(), {"switch", "-q", "-c", "elsewhere"}); }, false},
  };
  return all;
}

TEST_F(FileDiffText, AfterTheCheckoutMovesOnARepliesTextsAreStillTheShownDiffsOrItIsStale) {
  const std::vector<std::string> names = {"with space.txt", "-dash.txt", ":(glob)*.txt"};
  for (const Change& change : changes()) {
    for (const FileKind& kind : kinds()) {
      if (std::ranges::find(change.kinds, kind.name) == change.kinds.end()) continue;
      for (const std::string& name : names) {
        SCOPED_TRACE(change.name + ", " + kind.name + " " + name);
        Checkout c(engine_, next_chat());
        kind.make(c, name);
        auto diff = shown(c);
        ASSERT_TRUE(diff) << diff.error().display();
        change.apply(c, name);
        auto reply = texts(c, *diff, name);
        ASSERT_TRUE(belongs(reply, kind.shown, diff->checksum));
        if (change.stale) {
          EXPECT_TRUE(reply->stale);
        }
      }
    }
  }
}

// Lays a FIFO where every git diff of the checkout reads its attributes:
// each diff waits there until `released`; the first one that does runs
// `meanwhile` first.
class DiffsWait {
 public:
  DiffsWait(const Checkout& c, std::function<void()> meanwhile)
      : fifo_(fs::path(git_in(c.root(), {"rev-parse", "--path-format=absolute", "--git-path", "info/attributes"}))),
        meanwhile_(std::move(meanwhile)) {
    fs::create_directories(fifo_.parent_path());
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    thread_ = std::thread([this] {
      while (!done_) {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        // A diff holds it open: it reads nothing until this end closes.
        if (!ran_.exchange(true)) meanwhile_();
        ::close(fd);
      }
    });
  }
  ~DiffsWait() {
    done_ = true;
    thread_.join();
    fs::remove(fifo_);
  }
  bool ran() const { return ran_; }

 private:
  fs::path fifo_;
  std::function<void()> meanwhile_;
  std::atomic<bool> done_{false}, ran_{false};
  std::thread thread_;
};

TEST_F(FileDiffText, AFileChangedWhileItsTextsAreReadGivesTheShownDiffsTextsOrAStaleReply) {
  struct Case {
    std::string name;
    std::function<void(const Checkout&)> meanwhile;
    bool stale;
    // A whole diff whose file vanishes under it fails in git: a failure of
    // git, never texts, is then a right answer too.
    bool may_fail = false;
  };
  const std::vector<Case> cases = {
      {"the file edited", [](const Checkout& c) { write_file(c / "a.txt", "one\nthree\n"); }, true},
      {"the file edited, its size and times kept", [](const Checkout& c) { same_size_edit(c / "a.txt"); }, true},
      {"the file deleted", [](const Checkout& c) { fs::remove(c / "a.txt"); }, true, true},
      {"another file edited", [](const Checkout& c) { write_file(c / "other.txt", "edited\n"); }, false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    Checkout c(engine_, next_chat());
    write_file(c / "a.txt", "one\ntwo\n");
    commit(c.root(), "file");
    write_file(c / "a.txt", "one\n2\n");
    auto diff = shown(c);
    ASSERT_TRUE(diff) << diff.error().display();
    EngineResult<CheckoutFileDiffText> reply = std::unexpected(EngineError::other("not asked"));
    bool ran = false;
    {
      DiffsWait wait(c, [&] { one.meanwhile(c); });
      reply = texts(c, *diff, "a.txt");
      ran = wait.ran();
    }
    EXPECT_TRUE(ran) << "no diff ran while the request was answered";
    if (one.may_fail && !reply && reply.error().display().starts_with("git: ")) continue;
    ASSERT_TRUE(belongs(reply, {"one\ntwo\n", "one\n2\n"}, diff->checksum));
    if (one.stale) {
      EXPECT_TRUE(reply->stale);
    }
  }
}

TEST_F(FileDiffText, ABranchsAndACommitsFileTexts) {
  Checkout c(engine_, next_chat());
  write_file(c / "a.txt", "base\n");
  commit(c.root(), "base");
  literal_git(c.root(), {"switch", "-q", "-c", "feature"});
  write_file(c / "a.txt", "feature\n");
  commit(c.root(), "feature");
  const std::string feature = git_in(c.root(), {"rev-parse", "HEAD"});
  write_file(c / "a.txt", "working\n");

  auto branch = shown(c, {.mode = "branch", .base_ref = "main"});
  ASSERT_TRUE(branch) << branch.error().display();
  const proto::GetCheckoutFileDiffTextRequest on_branch{.mode = "branch", .base_ref = "main"};
  auto reply = texts(c, *branch, "a.txt", on_branch);
  ASSERT_TRUE(belongs(reply, {"base\n", "working\n"}, branch->checksum));
  EXPECT_FALSE(reply->stale);

  auto of_commit = shown(c, {.mode = "commit", .commit_sha = feature});
  ASSERT_TRUE(of_commit) << of_commit.error().display();
  const proto::GetCheckoutFileDiffTextRequest on_commit{.mode = "commit", .commit_sha = feature};
  reply = texts(c, *of_commit, "a.txt", on_commit);
  ASSERT_TRUE(belongs(reply, {"base\n", "feature\n"}, of_commit->checksum));
  EXPECT_FALSE(reply->stale);

  // The working tree moves on: the branch's diff with it, the commit's not.
  write_file(c / "a.txt", "working, again\n");
  reply = texts(c, *branch, "a.txt", on_branch);
  ASSERT_TRUE(belongs(reply, {"base\n", "working\n"}, branch->checksum));
  EXPECT_TRUE(reply->stale);
  reply = texts(c, *of_commit, "a.txt", on_commit);
  ASSERT_TRUE(belongs(reply, {"base\n", "feature\n"}, of_commit->checksum));
  EXPECT_FALSE(reply->stale);
}

TEST_F(FileDiffText, ASubmodulesEntryHasNoTexts) {
  tavik::testing::TempDir sub_dir;
  const fs::path sub = fs::canonical(sub_dir.path());
  literal_git(sub, {"init", "-q", "-b", "main"});
  write_file(sub / "s.txt", "s\n");
  commit(sub, "sub");
  Checkout c(engine_, next_chat());
  literal_git(c.root(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"});
  commit(c.root(), "with a submodule");
  write_file(c / "sub" / "s.txt", "s, moved on\n");
  commit(c / "sub", "moved on");
  auto diff = shown(c);
  ASSERT_TRUE(diff) << diff.error().display();
  ASSERT_EQ(diff->files.size(), 1u);
  EXPECT_EQ(diff->files[0].path, "sub");
  auto reply = texts(c, *diff, "sub");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().display().starts_with("git: ")) << reply.error().display();
}

}  // namespace
}  // namespace tavik::engine
