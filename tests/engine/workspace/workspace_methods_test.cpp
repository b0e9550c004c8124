// The workspace file methods through the real dispatcher of an assembled
// engine: saves of one file serialised, and the home folder never a root
// for changes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "doc/schema.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/method_fixture.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "engine/workspace/workspace_mutations.hpp"
#include "json/json.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

// Looks `key` up as one whole name in the top-level object, so a dotted path is not followed.
// Strings come back without quotes, other values as JSON text. Failures come back as marker text
// rather than a crash: a reply such as "error: ..." is not JSON and returns inside "<not json:
// ...>", so a failed comparison prints it.
std::string field(const std::string& reply, std::string_view key) {
  auto value = json::parse(reply);
  if (!value) return "<not json: " + reply + ">";
  const json::Node* node = value->root().find(key);
  if (!node) return "<missing>";
  return node->is_string() ? std::string(node->as_string()) : json::to_text(json::Value::copy_of(*node));
}

// Both saves carry the hash of "old\n". Whichever runs first changes the file, so the second finds
// another hash and must answer conflict. Were the two to overlap, both could pass the hash check
// before either wrote, and one person's text would be lost while both replies said written.
TEST(WorkspaceMethods, SavesOfOneFileRunOneAfterTheOther) {
  testing::MethodFixture engine;
  tavik::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  ASSERT_TRUE(engine.services().workspace->create_space("s1", engine.services().device_id, root.string(), "app", false));
  tavik::testing::write_file(root / "a.txt", "old\n");
  const std::string read = engine.call("ReadWorkspaceFile", R"({"spaceId":"s1","path":"a.txt"})");
  const std::string checkout = field(read, "checkoutId");
  // Text and path are spliced into the JSON unescaped, so callers pass a newline as the two
  // characters of its JSON escape ("one\\n" in C++). The expected hash is fixed to the starting
  // content, which is why at most one save can match it.
  auto save = [&](std::string text, std::string path) {
    return engine.call("WriteWorkspaceFile", R"({"spaceId":"s1","path":")" + path + R"(","text":")" + text +
                                                 R"(","encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" +
                                                 checkout + R"(","expectedContentHash":")" + base::sha256_hex("old\n") +
                                                 R"("})");
  };
  // Two spellings of one file, sent at once with the same old hash.
  std::string first, second;
  std::thread other([&] { first = save("one\\n", "a.txt"); });
  // The trailing slashes make a different string for the same file. Serialising by the path as
  // sent would put the two saves in separate queues, and this test would then see both written.
  second = save("two\\n", "a.txt//");
  // The join has to come before `first` is read: the other thread assigns it through a reference.
  other.join();
  const std::string statuses = field(first, "status") + "," + field(second, "status");
  // Either thread may win, so both orders pass. "written,written" would be a lost update, and
  // "conflict,conflict" would mean that nobody's text was saved.
  EXPECT_TRUE(statuses == "written,conflict" || statuses == "conflict,written") << first << " " << second;
  // Neither the save that won nor the one refused may leave a working file of its own beside
  // a.txt.
  EXPECT_EQ(tavik::testing::names_in(root), std::vector<std::string>{"a.txt"});
  // The hash sent here is wrong too, yet the reply speaks of the workspace: a checkout that does
  // not match is reported ahead of changed content, and as an error rather than as a conflict
  // status.
  EXPECT_EQ(engine.call("WriteWorkspaceFile",
                        R"({"spaceId":"s1","path":"a.txt","text":"x","encoding":"utf8","lineEnding":"lf",)"
                        R"("expectedCheckoutId":"","expectedContentHash":"h"})"),
            "error: Workspace changed since this file was opened. Switch back to save your edits.");
}

// The test takes the checkout's gate itself, standing in for a slow mutation, and keeps it for the
// whole call. The write can then end only by its own deadline, and the test would hang if it had
// none.
TEST(WorkspaceMethods, AWriteWaitingForAMutationAnswersAtItsDeadline) {
  testing::MethodFixture engine;
  tavik::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  ASSERT_TRUE(engine.services().workspace->create_space("s1", engine.services().device_id, root.string(), "app", false));
  tavik::testing::write_file(root / "a.txt", "old\n");
  const std::string checkout = field(engine.call("ReadWorkspaceFile", R"({"spaceId":"s1","path":"a.txt"})"), "checkoutId");
  // A move, create or delete of the checkout holds its gate exclusively.
  auto gate = engine.services().workspace_files->mutation_gate(checkout);
  // The hold is returned out of the coroutine so that the lock outlives block_on; kept inside, it
  // would be let go as the coroutine ended. The gate goes in as a parameter because parameters are
  // copied into the coroutine's frame, while captures stay in the lambda object.
  async::RwGate::Hold held =
      engine.runtime().block_on([](std::shared_ptr<async::RwGate> g) -> Task<async::RwGate::Hold> {
        async::RwGate::Hold h = co_await g->lock();
        co_return h;
      }(gate));
  // Checkout and hash are both current, so nothing but the held gate stands in the way of this
  // save. The timeout also shows that a write waits on the very gate that mutation_gate returns
  // for this checkout id.
  EXPECT_EQ(engine.call("WriteWorkspaceFile", R"({"spaceId":"s1","path":"a.txt","text":"new\n","encoding":"utf8",)"
                                              R"("lineEnding":"lf","expectedCheckoutId":")" +
                                                  checkout + R"(","expectedContentHash":")" +
                                                  base::sha256_hex("old\n") + R"("})"),
            "error: workspace file write timed out");
  // Released only once the reply is in. From here the gate no longer holds back a save still
  // queued on it, which is what gives the file check below its meaning.
  held.release();
  EXPECT_EQ(base::read_file(root / "a.txt").value_or(""), "old\n");  // the abandoned save never ran
}

// One chat whose folder is the home folder is listed and read with success, then refused a write
// and a create. The reads come first because they supply the checkout id and content hash that
// make the two changes otherwise valid.
TEST(WorkspaceMethods, TheHomeFolderIsNeverARootForChanges) {
  tavik::testing::TempDir home;
  // HOME is replaced before the engine is built, so "~" leads to the temporary folder and not to
  // the home of whoever runs the tests. Being declared earlier, it is also restored only after the
  // engine has been destroyed.
  tavik::testing::ScopedEnv env("HOME", fs::canonical(home.path()).string());
  tavik::testing::write_file(home / "notes.txt", "n\n");
  testing::MethodFixture engine;
  // A chat row with a cwd takes the place of a space here: the requests below name the folder by
  // chatId, and "~" is left for the engine to resolve.
  proto::Chat chat;
  chat.id = "c-home";
  chat.device_id = engine.services().device_id;
  chat.cwd = "~";
  ASSERT_TRUE(engine.services().workspace->import_chat_row(chat));
  const std::string listing = engine.call("ListWorkspaceDirectory", R"({"chatId":"c-home"})");
  const std::string checkout = field(listing, "checkoutId");
  ASSERT_NE(checkout, "<missing>") << listing;
  const std::string read = engine.call("ReadWorkspaceFile", R"({"chatId":"c-home","path":"notes.txt"})");
  EXPECT_EQ(field(read, "text"), "n\n") << read;  // reading is fine
  // Id and hash are the ones just read, so a stale-content or wrong-checkout refusal is ruled out
  // and the home rule alone explains the error.
  EXPECT_EQ(engine.call("WriteWorkspaceFile", R"({"chatId":"c-home","path":"notes.txt","text":"x","encoding":"utf8",)"
                                              R"("lineEnding":"lf","expectedCheckoutId":")" +
                                                  checkout + R"(","expectedContentHash":")" +
                                                  field(read, "contentHash") + R"("})"),
            "error: the home folder and the file-system root cannot be changed as a workspace");
  const std::string created = engine.call(
      "CreateWorkspaceEntry",
      R"({"chatId":"c-home","operationId":"o","expectedCheckoutId":")" + checkout + R"(","path":"x","kind":"file"})");
  // Creating reports the refusal in the `reason` of a JSON reply, where the write above answers
  // with an error string. A caller has to handle both shapes.
  EXPECT_EQ(field(created, "reason"), "unsupported") << created;
  EXPECT_FALSE(fs::exists(home / "x"));
}

// Chats without a project work in the home folder, which holds the engine's
// data folder: the home folder is served, the data folder never is.
TEST(WorkspaceMethods, AFolderHoldingTheEngineDataKeepsItOutOfReach) {
  tavik::testing::TempDir above;
  // Home sits one level below the temporary folder so that two chats can reach the data from
  // different depths: c-home at home itself, where the data is ".vessik", and c-above at its
  // parent, where it is "home/.vessik".
  const fs::path home = fs::canonical(above.path()) / "home";
  const fs::path data = home / ".vessik";
  fs::create_directories(data);
  tavik::testing::ScopedEnv env("HOME", home.string());
  tavik::testing::write_file(home / "notes.txt", "needle\n");
  // The file carries the searched word in its name and in its content, so a name search or a
  // content search that looked into the data would have something to show.
  tavik::testing::write_file(data / "secret-needle.txt", "needle\n");
  testing::MethodFixture engine(data);
  // The first chat's folder can be read but not changed, while the second's may be changed. The
  // refusals of changes further down therefore use c-above, where the rule about home cannot be
  // what stops them.
  for (auto [id, cwd] : {std::pair{"c-home", std::string("~")}, std::pair{"c-above", home.parent_path().string()}}) {
    proto::Chat chat;
    chat.id = id;
    chat.device_id = engine.services().device_id;
    chat.cwd = cwd;
    ASSERT_TRUE(engine.services().workspace->import_chat_row(chat));
  }
  const std::string listing = engine.call("ListWorkspaceDirectory", R"({"chatId":"c-home"})");
  EXPECT_NE(listing.find("notes.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".vessik"), std::string::npos) << listing;
  EXPECT_EQ(field(engine.call("ReadWorkspaceFile", R"({"chatId":"c-home","path":"notes.txt"})"), "text"), "needle\n");
  // Of the files made here, only the one in the data folder has "needle" in its name, so a leak
  // would show up directly in this reply.
  const std::string names = engine.call("SearchWorkspaceFiles", R"({"chatId":"c-home","query":"needle"})");
  EXPECT_EQ(names.find(".vessik"), std::string::npos) << names;
  // (The home folder's content is never searched; the folder above it is.)
  const std::string content = engine.call("SearchWorkspaceContent", R"({"chatId":"c-above","query":"needle"})");
  // The hit in notes.txt proves that the search ran and reached into home. Without it, the check
  // that the data is absent would also pass on an empty or failed reply.
  EXPECT_NE(content.find("home/notes.txt"), std::string::npos) << content;
  EXPECT_EQ(content.find(".vessik"), std::string::npos) << content;
  const std::string above_names = engine.call("SearchWorkspaceFiles", R"({"chatId":"c-above","query":"needle"})");
  EXPECT_EQ(above_names.find(".vessik"), std::string::npos) << above_names;
  const std::string above_listing = engine.call("ListWorkspaceDirectory", R"({"chatId":"c-above","directory":"home"})");
  EXPECT_NE(above_listing.find("notes.txt"), std::string::npos) << above_listing;
  EXPECT_EQ(above_listing.find(".vessik"), std::string::npos) << above_listing;
  // Nor does a watch of either folder report what changes in the data. Until
  // the system watch covers the watched folder itself (its first resync),
  // the stream may carry what watches of folders inside it hear, changes
  // made just before it opened among them: an earlier round's clean-up, or
  // the engine's own writes to its data (sent as batches left empty). Each
  // round writes a marker of its own, so that an earlier round's is never
  // taken for it.
  for (const auto& [chat, from_root] : {std::pair{"c-home", std::string()}, std::pair{"c-above", std::string("home/")}}) {
    const std::string marker = std::string("marker-") + chat + ".txt";  // written in the home folder
    const std::size_t watch = engine.subscribe("WatchWorkspaceFiles", std::string(R"({"chatId":")") + chat + R"("})");
    // The first item of a stream is a baseline that itself asks for a resync. It is taken off here
    // so that the loop below waits for the next such item, the one that tells that the system
    // watch is in place.
    const std::string baseline = engine.next(watch);
    ASSERT_NE(baseline.find("\"resyncRequired\":true"), std::string::npos) << chat << ": " << baseline;
    std::string seen;
    bool live = false;
    // Bounded at 50 items, so a stream that keeps sending without a resync fails the assertion
    // below, with all it sent printed, instead of looping on.
    for (int i = 0; i < 50 && !live; ++i) {
      const std::string item = engine.next(watch);
      seen += item + "\n";
      live = item.find("\"resyncRequired\":true") != std::string::npos;
    }
    ASSERT_TRUE(live) << chat << ": " << seen;
    tavik::testing::write_file(data / "watched-secret.txt", "x");
    tavik::testing::write_file(home / marker, "x");  // last: once it is heard, so is what came before
    // Paths are relative to the watched folder, so the same file is "marker-c-home.txt" to the
    // first chat and "home/marker-c-above.txt" to the second. The quotes at both ends make it
    // match the whole path, not a part of one.
    const std::string heard = "\"path\":\"" + from_root + marker + "\"";
    for (int i = 0; i < 50 && seen.find(heard) == std::string::npos; ++i) seen += engine.next(watch) + "\n";
    EXPECT_NE(seen.find(heard), std::string::npos) << chat << ": " << seen;
    // `seen` also holds what came before the watch went live, so the data's name must be absent
    // from the early batches as well.
    EXPECT_EQ(seen.find(".vessik"), std::string::npos) << chat << ": " << seen;
    // The watch ends before the clean-up, so these removals are not part of this round's stream.
    // The next round's may still hear them, which its own marker name allows for.
    engine.cancel(watch);
    fs::remove(data / "watched-secret.txt");
    fs::remove(home / marker);
  }

  // Every way of naming the data folder or a file in it is refused, in a
  // folder that may otherwise be changed.
  const std::string checkout = field(engine.call("ListWorkspaceDirectory", R"({"chatId":"c-above"})"), "checkoutId");
  // rfind from position 0 can match only at the very start, so this is a prefix test. It also
  // stops the test on "<missing>" or "<not json", since a bad id would spoil the refusals that
  // follow.
  ASSERT_EQ(checkout.rfind("folder-", 0), 0u) << checkout;
  // An object left open on purpose: it ends in a comma, and each row that uses it adds its own
  // fields and the closing brace.
  const std::string head = R"({"chatId":"c-above","operationId":"o","expectedCheckoutId":")" + checkout + R"(",)";
  struct Case {
    std::string method;
    std::string params;
  };
  // The rows name the data by relative path from both chats, by absolute path, as a folder, as a
  // file, as a file yet to be made and as a move's destination. The revision "r" belongs to no
  // entry, yet the expected answer is about the data, so the path has to be judged before the
  // revision is compared.
  const std::vector<Case> refused = {
      {"ReadWorkspaceFile", R"({"chatId":"c-above","path":"home/.vessik/secret-needle.txt"})"},
      {"ListWorkspaceDirectory", R"({"chatId":"c-above","directory":"home/.vessik"})"},
      {"ListWorkspaceDirectory", R"({"chatId":"c-home","directory":".vessik"})"},
      {"ReadWorkspaceFile", R"({"chatId":"c-home","path":".vessik/secret-needle.txt"})"},
      {"WriteWorkspaceFile", R"({"chatId":"c-above","path":"home/.vessik/secret-needle.txt","text":"x",)"
                             R"("encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" +
                                 checkout + R"(","expectedContentHash":")" + base::sha256_hex("needle\n") + R"("})"},
      {"DeleteWorkspaceEntry", head + R"("path":"home/.vessik/secret-needle.txt","expectedSourceRevision":"r",)"
                                R"("expectedKind":"file","recursive":false})"},
      {"DeleteWorkspaceEntry", head + R"("path":"home/.vessik","expectedSourceRevision":"r",)"
                                R"("expectedKind":"directory","recursive":true})"},
      {"CreateWorkspaceEntry", head + R"("path":"home/.vessik/planted","kind":"file"})"},
      {"MoveWorkspaceEntry", head + R"("sourcePath":"home/notes.txt","destinationPath":"home/.vessik/notes.txt",)"
                              R"("expectedSourceRevision":"r","expectedKind":"file"})"},
      // The person's read by absolute path follows the same rule.
      {"ReadWorkspaceFile", R"({"chatId":"c-above","path":")" + (data / "secret-needle.txt").string() + R"("})"},
      {"ReadWorkspaceFile", R"({"chatId":"c-home","path":")" + (data / "secret-needle.txt").string() + R"("})"},
      {"ReadWorkspaceImage", R"({"chatId":"c-above","path":")" + (data / "secret-needle.txt").string() +
                                 R"(","expectedCheckoutId":")" + checkout + R"(","offset":0})"},
  };
  for (const Case& c : refused) {
    const std::string reply = engine.call(c.method, c.params);
    // The message is looked for anywhere in the reply because methods wrap a refusal differently,
    // some as an error string and some as a JSON object.
    EXPECT_NE(reply.find("path lies in Vessik's data"), std::string::npos) << c.method << " " << c.params << " -> " << reply;
  }
  // A refusal in the reply does not prove that the disk was left alone, so each change tried is
  // checked there too. That notes.txt is still in home shows the refused move did not take its
  // source away.
  EXPECT_EQ(base::read_file(data / "secret-needle.txt").value_or(""), "needle\n");
  EXPECT_FALSE(fs::exists(data / "planted"));
  EXPECT_FALSE(fs::exists(data / "notes.txt"));
  EXPECT_TRUE(fs::exists(home / "notes.txt"));
}

// However a chat's folder lies towards a git folder (the folder itself,
// its hooks folder, or a bare repository), the workspace methods write no
// hook and no configuration of it: git would run or obey them. Its other
// files stay as the person left them to read.
TEST(WorkspaceMethods, NoChatFolderReachesAGitFoldersHooksOrConfiguration) {
  // Four chats reach two git folders from different places, and each tries changes that would be
  // valid but for the rule on hooks and configuration. After the refusals the disk is compared, a
  // hook is read, and one harmless file is changed with success.
  testing::MethodFixture engine;
  tavik::testing::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path repo = top / "repo";
  fs::create_directories(repo);
  tavik::testing::git_in(repo, {"init", "-q"});
  // In a bare repository, config and hooks lie directly in a folder that is not called ".git", so
  // a rule that looked only for that name in the path would miss it.
  tavik::testing::git_in(top, {"init", "-q", "--bare", "served.git"});
  tavik::testing::write_file(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 0\n");
  tavik::testing::write_file(repo / ".git" / "notes.txt", "mine\n");
  struct Folder {
    std::string chat;
    fs::path cwd;
    std::string to_git;  // the git folder's path from the chat's folder, when it reaches it
  };
  // From c-hooks a hook is plain "pre-commit", with nothing in the relative path to tell that it
  // is one: the rule has to consider where the chat's folder lies. `to_git` ends in a slash so
  // that it can be put straight before a name, as in "served.git/" + "config".
  const Folder folders[] = {
      {"c-git", repo / ".git", ""},
      {"c-hooks", repo / ".git" / "hooks", ""},
      {"c-bare", top / "served.git", ""},
      {"c-above", top, "served.git/"},
  };
  for (const Folder& f : folders) {
    proto::Chat chat;
    chat.id = f.chat;
    chat.device_id = engine.services().device_id;
    chat.cwd = f.cwd.string();
    ASSERT_TRUE(engine.services().workspace->import_chat_row(chat));
  }
  for (const Folder& f : folders) {
    const std::string checkout = field(engine.call("ListWorkspaceDirectory", R"({"chatId":")" + f.chat + R"("})"),
                                       "checkoutId");
    const std::string head =
        R"({"chatId":")" + f.chat + R"(","operationId":"o","expectedCheckoutId":")" + checkout + R"(",)";
    // For c-hooks the git folder is the parent of the chat's folder. For the others it is cwd
    // joined with `to_git`, so c-above gives top/served.git.
    const fs::path git = f.chat == "c-hooks" ? f.cwd.parent_path() : f.cwd / f.to_git;
    // Read before any request is sent, since it serves twice: its hash makes the write to config a
    // current one, and its text is what the file must still hold afterwards.
    const std::string config = base::read_file(git / "config").value_or("");
    auto write = [&](const std::string& path, const std::string& old_text) {
      return R"({"chatId":")" + f.chat + R"(","path":")" + path + R"(","text":"x","encoding":"utf8",)"
             R"("lineEnding":"lf","expectedCheckoutId":")" + checkout + R"(","expectedContentHash":")" +
             base::sha256_hex(old_text) + R"("})";
    };
    // "r" is no real revision, so these rows also show that the path is refused before revisions
    // are compared. With `recursive` set, a folder that is not empty is no other ground for
    // refusing.
    auto remove = [&](const std::string& path, const std::string& kind) {
      return head + R"("path":")" + path + R"(","expectedSourceRevision":"r","expectedKind":")" + kind +
             R"(","recursive":true})";
    };
    // A move that would go ahead but for its destination.
    auto move = [&](const std::string& from, const std::string& to, const std::string& kind) {
      // lstat describes the entry itself and not what a link points to. The struct starts zeroed,
      // so a failed call gives a fixed value instead of leftover memory.
      struct stat st {};
      ::lstat((f.cwd / from).c_str(), &st);
      return head + R"("sourcePath":")" + from + R"(","destinationPath":")" + to + R"(","expectedSourceRevision":")" +
             mutation_revision(st) + R"(","expectedKind":")" + kind + R"("})";
    };
    struct Case {
      std::string method;
      std::string params;
    };
    std::vector<Case> refused;
    // From inside the hooks folder the configuration is out of reach, so only hooks are tried
    // here: adding one, rewriting one, deleting one, and renaming one so that git would no longer
    // run it.
    if (f.chat == "c-hooks") {
      const std::string hook = "#!/bin/sh\nexit 0\n";
      refused = {
          {"CreateWorkspaceEntry", head + R"("path":"post-checkout","kind":"file"})"},
          {"WriteWorkspaceFile", write("pre-commit", hook)},
          {"DeleteWorkspaceEntry", remove("pre-commit", "file")},
          {"MoveWorkspaceEntry", move("pre-commit", "pre-commit.off", "file")},
      };
    } else {
      const std::string hooks = f.to_git + "hooks";
      // The moves cover both ends. `description` is a file outside the rule, refused only because
      // its destination would make it a hook, while hooks to hooks-aside has a harmless
      // destination and is refused for its source.
      refused = {
          {"CreateWorkspaceEntry", head + R"("path":")" + hooks + R"(/post-checkout","kind":"file"})"},
          {"WriteWorkspaceFile", write(f.to_git + "config", config)},
          {"DeleteWorkspaceEntry", remove(f.to_git + "config", "file")},
          {"DeleteWorkspaceEntry", remove(hooks, "directory")},
          {"MoveWorkspaceEntry", move(f.to_git + "description", hooks + "/post-checkout", "file")},
          {"MoveWorkspaceEntry", move(hooks, f.to_git + "hooks-aside", "directory")},
      };
    }
    for (const Case& c : refused) {
      const std::string reply = engine.call(c.method, c.params);
      EXPECT_NE(reply.find("path lies in a git folder's hooks or configuration"), std::string::npos)
          << f.chat << ": " << c.method << " " << c.params << " -> " << reply;
    }
    EXPECT_FALSE(fs::exists(git / "hooks" / "post-checkout")) << f.chat;
    EXPECT_EQ(base::read_file(git / "config").value_or(""), config) << f.chat;
    // git's default template puts `description` in a new repository. It must still be here because
    // the refused move had it as its source.
    EXPECT_TRUE(fs::exists(git / "description")) << f.chat;
    // The test wrote pre-commit only into repo, which c-git and c-hooks reach. The other two chats
    // lead to served.git, where there is no such file to look for.
    if (f.chat != "c-bare" && f.chat != "c-above") {
      EXPECT_TRUE(fs::exists(git / "hooks" / "pre-commit")) << f.chat;
      // Reading stays the person's.
      const std::string read =
          engine.call("ReadWorkspaceFile", R"({"chatId":")" + f.chat + R"(","path":")" +
                                               (f.chat == "c-hooks" ? "pre-commit" : "hooks/pre-commit") + R"("})");
      EXPECT_EQ(field(read, "text"), "#!/bin/sh\nexit 0\n") << f.chat << ": " << read;
    }
  }
  // A file of the git folder that git neither runs nor obeys is the
  // person's to change.
  const std::string checkout = field(engine.call("ListWorkspaceDirectory", R"({"chatId":"c-git"})"), "checkoutId");
  // The counterpart to the refusals: same chat, same method, another file. It shows that a git
  // folder is not closed to changes as a whole, and that requests built this way do succeed.
  const std::string written =
      engine.call("WriteWorkspaceFile", R"({"chatId":"c-git","path":"notes.txt","text":"changed\n","encoding":"utf8",)"
                                        R"("lineEnding":"lf","expectedCheckoutId":")" + checkout +
                                        R"(","expectedContentHash":")" + base::sha256_hex("mine\n") + R"("})");
  EXPECT_EQ(field(written, "status"), "written") << written;
}

// A search of a folder holding the engine's data never walks the data: its
// names and contents take no place among the hits, so the search's limit
// is filled with the folder's own.
TEST(WorkspaceMethods, TheEngineDataTakesNoPlaceInASearchOfAFolderHoldingIt) {
  // The data holds 30 matching files against a limit of 5, enough to fill each reply alone.
  // Dropping them after the limit was applied would leave the folder's own hits short, so the
  // count of those hits tells whether the data was left out early enough.
  tavik::testing::TempDir above;
  const fs::path home = fs::canonical(above.path()) / "home";
  const fs::path data = home / ".vessik";
  fs::create_directories(data);
  tavik::testing::ScopedEnv env("HOME", home.string());
  // The data's names rank first (short paths), its lines come first.
  for (int i = 0; i < 30; ++i) tavik::testing::write_file(data / ("needle" + std::to_string(i)), "needle\n");
  // Exactly as many files as the limit allows. If a single hit from the data took a place, at most
  // four of these could be in the reply.
  for (int i = 0; i < 5; ++i)
    tavik::testing::write_file(home / "notes" / "archive" / ("needle-notes-" + std::to_string(i) + ".txt"), "a needle\n");
  // Built after the files are written, so that they are there for its first scan.
  testing::MethodFixture engine(data);
  proto::Chat chat;
  chat.id = "c-above";
  chat.device_id = engine.services().device_id;
  chat.cwd = home.parent_path().string();
  ASSERT_TRUE(engine.services().workspace->import_chat_row(chat));
  // Counts occurrences by searching again from one character past the last match, and gives 0 when
  // there is none.
  auto count = [](const std::string& reply, std::string_view what) {
    std::size_t n = 0;
    for (auto at = reply.find(what); at != std::string::npos; at = reply.find(what, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string method, params;
  };
  // Three searches, each needing the exclusion: names as usual, names with ignored files included,
  // and content. Ignored files are asked for in the second because the data must stay out even
  // then.
  const std::vector<Case> cases = {
      {"SearchWorkspaceFiles", R"({"chatId":"c-above","query":"needle","limit":5})"},
      {"SearchWorkspaceFiles", R"({"chatId":"c-above","query":"needle","limit":5,"includeIgnored":true})"},
      {"SearchWorkspaceContent", R"({"chatId":"c-above","query":"needle","limit":5})"},
  };
  // Starting at the "path" key keeps a matching line of text from being counted as a hit, and
  // stopping before the number lets one string stand for all five files.
  const std::string own = R"("path":"home/notes/archive/needle-notes-)";
  for (const Case& c : cases) {
    std::string reply;
    // The index may still be scanning at first.
    tavik::testing::eventually([&] {
      reply = engine.call(c.method, c.params);
      return count(reply, own) >= 5;
    });
    // Judged on the last reply, whether or not the wait above succeeded, so a failure prints what
    // the engine finally said.
    EXPECT_EQ(count(reply, own), 5u) << c.method << " " << c.params << " -> " << reply;
    EXPECT_EQ(reply.find(".vessik"), std::string::npos) << reply;
  }
}

// Wraps a tool call as a message part, the form in which a chat's document keeps it. Both
// arguments are taken by value and moved on, so a caller can hand over its own copy.
doc::MessagePart tool_part(std::string id, proto::ToolCall call) {
  doc::MessagePart::Tool tool;
  tool.id = std::move(id);
  tool.call = std::move(call);
  return doc::MessagePart{std::move(tool)};
}

// The tool calls are put into the chat's document directly, with no agent run, and then a search
// with no query is asked for that chat. The suggestions have to come from those calls.
TEST(WorkspaceMethods, AnEmptyFileSearchOfAChatSuggestsWhatItTouched) {
  testing::MethodFixture engine;
  tavik::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) tavik::testing::write_file(root / f, "");
  // The file exists on disk, so its absence from the suggestions cannot be put down to there being
  // nothing at that path.
  tavik::testing::write_file(root / ".git/config", "");
  proto::Chat chat;
  chat.id = "c1";
  chat.device_id = engine.services().device_id;
  chat.cwd = root.string();
  ASSERT_TRUE(engine.services().workspace->import_chat_row(chat));
  auto handle = engine.services().chat_docs->open_local("c1");
  ASSERT_TRUE(handle);
  // Read a, then edit b (and look at .git), then read a again.
  int n = 0;
  // a.txt is touched at 1 and 4, b.txt at 2 and .git/config at 3. The reply must open with a.txt,
  // listed once, then b.txt, with the git file left out from between them.
  for (auto call : {proto::ToolCall{proto::ToolCall::ReadFile{"a.txt"}},
                    proto::ToolCall{proto::ToolCall::EditFile{"b.txt", {}, {}}},
                    proto::ToolCall{proto::ToolCall::ReadFile{".git/config"}},
                    proto::ToolCall{proto::ToolCall::ReadFile{"a.txt"}}}) {
    doc::SessionMessageEntry entry;
    // One counter gives the message id, the time and the tool id, so the four entries are m1 to m4
    // with times 1 to 4: ids stay distinct and times rise in the order of the calls.
    entry.id = "m" + std::to_string(++n);
    entry.created_at = n;
    entry.parts.push_back(tool_part("t" + std::to_string(n), std::move(call)));
    ASSERT_TRUE((*handle)->doc()->push_message(entry));
  }
  const std::string found = engine.call("SearchFiles", R"({"query":"","chatId":"c1"})");
  // Only the start of the reply is fixed. What follows the two touched files, such as the
  // untouched c.txt, is left open.
  EXPECT_TRUE(found.starts_with(R"([{"path":"a.txt","isDir":false},{"path":"b.txt","isDir":false})")) << found;
  EXPECT_EQ(found.find(".git"), std::string::npos) << found;
}

}  // namespace
}  // namespace tavik::engine
