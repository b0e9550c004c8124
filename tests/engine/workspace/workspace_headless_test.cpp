// The file tree and editor's road through a real headless engine over its
// WebSocket: a project space's file read, saved by compare-and-swap (a stale
// hash refused), listed, created, moved, deleted and previewed, and links
// out of the root neither followed nor listed or found as files inside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "async/run_on.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "rpc/client.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/process.hpp"

namespace tavik::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::rpc_call;

// The text of `key` in a JSON object reply (a nested key as "a.b").
std::string field(std::string_view reply, std::string_view path) {
  auto value = json::parse(reply);
  if (!value) return "<not json: " + std::string(reply) + ">";
  const json::Node* node = &value->root();
  while (!path.empty()) {
    const auto dot = path.find('.');
    node = node->find(path.substr(0, dot));
    if (!node) return "<missing>";
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return node->is_string() ? std::string(node->as_string()) : json::to_text(json::Value::copy_of(*node));
}

// The entry of `name` in a listing reply.
std::string entry_field(std::string_view listing, std::string_view name, std::string_view key) {
  auto value = json::parse(listing);
  if (!value) return "<not json>";
  for (const json::Node& e : value->root().find("entries")->items()) {
    if (e.find("name")->as_string() != name) continue;
    const json::Node* v = e.find(key);
    if (!v) return "<missing>";
    return v->is_string() ? std::string(v->as_string()) : json::to_text(json::Value::copy_of(*v));
  }
  return "<no entry>";
}

class WorkspaceHeadless : public testing::EngineProcessTest {};

TEST_F(WorkspaceHeadless, ReadSaveListMutateAndPreview) {
  testing::TempDir workspace;
  const fs::path root = fs::canonical(workspace.path());
  testing::write_file(root / "a.txt", "one\n");
  testing::write_file(root / "logo.png", "\x89PNG-not-really");
  fs::create_directory_symlink("/etc", root / "out");
  testing::TempDir elsewhere;
  testing::write_file(elsewhere.path() / "secret_notes.txt", "outside_needle\n");
  fs::create_directory_symlink(elsewhere.path(), root / "away");
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string info = co_await rpc_call(client, "EngineInfo", "{}");
    const std::string device = field(info, "deviceId");
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" +
                                    root.string() + R"(","name":"App"})"),
              R"({"ok":true})");
    const std::string target = R"("spaceId":"s1")";

    const std::string read = co_await rpc_call(client, "ReadWorkspaceFile", "{" + target + R"(,"path":"a.txt"})");
    EXPECT_EQ(field(read, "text"), "one\n") << read;
    const std::string checkout = field(read, "checkoutId");
    const std::string hash = field(read, "contentHash");
    EXPECT_EQ(hash, base::sha256_hex("one\n"));

    auto save = [&](std::string text, std::string expected) {
      return rpc_call(client, "WriteWorkspaceFile",
                      "{" + target + R"(,"path":"a.txt","text":")" + text + R"(","encoding":"utf8","lineEnding":"lf",)" +
                          R"("expectedCheckoutId":")" + checkout + R"(","expectedContentHash":")" + expected + R"("})");
    };
    const std::string saved = co_await save("two\\n", hash);
    EXPECT_EQ(field(saved, "status"), "written") << saved;
    EXPECT_EQ(field(saved, "file.contentHash"), base::sha256_hex("two\n"));
    const std::string stale = co_await save("three\\n", hash);
    EXPECT_EQ(field(stale, "status"), "conflict") << stale;
    EXPECT_EQ(field(stale, "reason"), "changed");
    EXPECT_EQ(field(stale, "currentContentHash"), base::sha256_hex("two\n"));
    EXPECT_EQ(base::read_file(root / "a.txt").value_or(""), "two\n");

    const std::string created =
        co_await rpc_call(client, "CreateWorkspaceEntry",
                          "{" + target + R"(,"operationId":"op1","expectedCheckoutId":")" + checkout +
                              R"(","path":"docs","kind":"directory"})");
    EXPECT_EQ(field(created, "status"), "applied") << created;
    EXPECT_TRUE(fs::is_directory(root / "docs"));

    const std::string listing = co_await rpc_call(client, "ListWorkspaceDirectory", "{" + target + "}");
    EXPECT_EQ(field(listing, "checkoutId"), checkout) << listing;
    EXPECT_EQ(entry_field(listing, "out", "kind"), "symlink");
    EXPECT_EQ(entry_field(listing, "docs", "kind"), "directory");
    const std::string revision = entry_field(listing, "a.txt", "mutationRevision");

    const std::string moved = co_await rpc_call(
        client, "MoveWorkspaceEntry",
        "{" + target + R"(,"operationId":"op2","expectedCheckoutId":")" + checkout +
            R"(","sourcePath":"a.txt","destinationPath":"docs/a.txt","expectedSourceRevision":")" + revision +
            R"(","expectedKind":"file"})");
    EXPECT_EQ(field(moved, "change.kind"), "renamed") << moved;
    EXPECT_EQ(field(moved, "entry.path"), "docs/a.txt");
    EXPECT_TRUE(fs::exists(root / "docs/a.txt"));

    const std::string docs = co_await rpc_call(client, "ListWorkspaceDirectory", "{" + target + "}");
    const std::string deleted = co_await rpc_call(
        client, "DeleteWorkspaceEntry",
        "{" + target + R"(,"operationId":"op3","expectedCheckoutId":")" + checkout +
            R"(","path":"docs","expectedSourceRevision":")" + entry_field(docs, "docs", "mutationRevision") +
            R"(","expectedKind":"directory","recursive":true})");
    EXPECT_EQ(field(deleted, "status"), "applied") << deleted;
    EXPECT_FALSE(fs::exists(root / "docs"));

    const std::string stale_checkout = co_await rpc_call(
        client, "CreateWorkspaceEntry",
        "{" + target + R"(,"operationId":"op4","expectedCheckoutId":"other","path":"x","kind":"file"})");
    EXPECT_EQ(field(stale_checkout, "reason"), "workspaceChanged") << stale_checkout;

    // A link out of the root is never followed.
    EXPECT_EQ(co_await rpc_call(client, "ReadWorkspaceFile", "{" + target + R"(,"path":"out/hosts"})"),
              "error: path traverses a symlink");
    EXPECT_EQ(co_await rpc_call(client, "ListWorkspaceDirectory", "{" + target + R"(,"directory":"out"})"),
              "error: symlink directories cannot be traversed");
    EXPECT_EQ(co_await rpc_call(client, "ReadWorkspaceFile", "{" + target + R"(,"path":"/etc/hosts"})"),
              "error: bad params: path must be workspace-relative");

    const std::string image = co_await rpc_call(
        client, "ReadWorkspaceImage",
        "{" + target + R"(,"path":"logo.png","expectedCheckoutId":")" + checkout + R"(","offset":0})");
    EXPECT_EQ(field(image, "mimeType"), "image/png") << image;
    EXPECT_EQ(field(image, "done"), "true");

    // Searches: a fuzzy name, a literal in the content, and nothing through
    // the link out of the root.
    testing::write_file(root / "src/engine/workspace_files.cpp", "int x = needle_here;\n");
    const std::string warm = co_await rpc_call(client, "WarmWorkspaceSearch", "{" + target + "}");
    EXPECT_TRUE(field(warm, "state") == "ready" || field(warm, "state") == "building") << warm;
    std::string names;
    std::string content;
    std::string picked;
    // The index may have been scanned before the file came: the watcher
    // that keeps it current is not this request's, so ask a fresh root.
    const std::string space2 = R"("spaceId":"s2")";
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createSpace","spaceId":"s2","deviceId":")" + device + R"(","path":")" +
                                    (root / "src").string() + R"(","name":"Src"})"),
              R"({"ok":true})");
    names = co_await rpc_call(client, "SearchWorkspaceFiles", "{" + space2 + R"(,"query":"wsfiles"})");
    EXPECT_NE(names.find(R"("path":"engine/workspace_files.cpp")"), std::string::npos) << names;
    content = co_await rpc_call(client, "SearchWorkspaceContent", "{" + space2 + R"(,"query":"needle_here"})");
    EXPECT_NE(content.find(R"("preview":"int x = needle_here;")"), std::string::npos) << content;
    picked = co_await rpc_call(client, "SearchFiles", R"({"query":"wsfiles",)" + space2 + "}");
    EXPECT_EQ(picked, R"([{"path":"engine/workspace_files.cpp","isDir":false}])");
    const std::string hosts = co_await rpc_call(client, "SearchWorkspaceFiles", "{" + target + R"(,"query":"hosts"})");
    EXPECT_EQ(hosts.find("out/"), std::string::npos) << hosts;
    const std::string walked =
        co_await rpc_call(client, "SearchWorkspaceFiles", "{" + target + R"(,"query":"hosts","includeIgnored":true})");
    EXPECT_EQ(walked.find("out/"), std::string::npos) << walked;
    // Nor is what lies behind a link to a folder of the test's own: not by
    // name, nor by content.
    const std::string secret = co_await rpc_call(client, "SearchWorkspaceFiles",
                                                 "{" + target + R"(,"query":"secret_notes","includeIgnored":true})");
    EXPECT_EQ(secret, "[]");
    const std::string behind =
        co_await rpc_call(client, "SearchWorkspaceContent", "{" + target + R"(,"query":"outside_needle"})");
    EXPECT_EQ(field(behind, "matches"), "[]") << behind;

    EXPECT_EQ(co_await rpc_call(client, "StopEngine", "{}"), R"({"ok":true})");
  });
  EXPECT_EQ(engine_->wait_exit(15s), 0) << engine_->output();
}

// A git that does not answer (a hung volume, a slow network checkout) never
// holds an answer past its deadline: the checkout's identity is asked on a
// thread the request can leave behind.
TEST_F(WorkspaceHeadless, AnswersKeepTheirDeadlineWhileGitDoesNotAnswer) {
  testing::TempDir workspace;
  testing::TempDir tools;
  const fs::path root = fs::canonical(workspace.path());
  testing::git_in(root, {"init", "-q"});
  testing::write_file(root / "a.txt", "one\n");
  const std::string real_git = testing::program_on_path("git");
  ASSERT_FALSE(real_git.empty()) << "no git on PATH";
  const fs::path release = tools.path() / "release";
  // Every question about where the checkout is waits until the test is
  // done: until it releases them, or its folder is gone (a poll that missed
  // the release never ends otherwise, and outlives the test).
  testing::write_file(tools.path() / "git", "#!/bin/sh\ncase \" $* \" in *\" rev-parse \"*)\n  while [ ! -e '" +
                                                release.string() + "' ] && [ -d '" + tools.path().string() +
                                                "' ]; do sleep 0.05; done;;\nesac\nexec '" + real_git +
                                                "' \"$@\"\n");
  fs::permissions(tools.path() / "git", fs::perms::owner_all);
  struct Release {
    fs::path file;
    ~Release() { testing::write_file(file, ""); }
  } released{release};
  extra_env_["PATH"] = tools.path().string() + ":" + std::getenv("PATH");
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string device = field(co_await rpc_call(client, "EngineInfo", "{}"), "deviceId");
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" +
                                    root.string() + R"(","name":"App"})"),
              R"({"ok":true})");
    struct Row {
      std::string method, params, want;
    };
    const std::vector<Row> rows = {
        {"ReadWorkspaceFile", R"({"spaceId":"s1","path":"a.txt"})", "error: workspace file read timed out"},
        {"ListWorkspaceDirectory", R"({"spaceId":"s1"})", "error: workspace directory listing timed out"},
    };
    for (const auto& row : rows) {
      // A generous guard: without it a hung resolution would hang the test.
      auto reply = co_await async::within(rpc_call(client, row.method, row.params), 40s);
      EXPECT_EQ(reply.value_or("no answer while git does not answer"), row.want) << row.method;
    }
  });
}

// A save cut by kill -9 at any moment leaves nothing of its own in the
// person's checkout for git to show, once the engine has started again: the
// engine is killed the moment a file of a save in progress can be seen
// there.
TEST_F(WorkspaceHeadless, ASaveCutByAKillLeavesNoFileInTheCheckout) {
  testing::TempDir workspace;
  const fs::path root = fs::canonical(workspace.path());
  testing::git_in(root, {"init", "-q"});
  testing::write_file(root / "a.txt", "one\n");
  testing::git_in(root, {"add", "a.txt"});
  testing::git_in(root, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "a"});
  start({"headless"});

  std::atomic<bool> done{false};
  std::atomic<bool> killed{false};
  std::thread watcher([&] {
    while (!done.load()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (!entry.path().filename().string().starts_with(".tavik-save-")) continue;
        engine_->signal(SIGKILL);
        killed = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string info = co_await rpc_call(client, "EngineInfo", "{}");
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createSpace","spaceId":"s1","deviceId":")" + field(info, "deviceId") +
                                    R"(","path":")" + root.string() + R"(","name":"App"})"),
              R"({"ok":true})");
    const std::string target = R"("spaceId":"s1")";
    const std::string read = co_await rpc_call(client, "ReadWorkspaceFile", "{" + target + R"(,"path":"a.txt"})");
    const std::string checkout = field(read, "checkoutId");
    std::string hash = field(read, "contentHash");
    // Large saves, so that each spends a while writing.
    for (int i = 0; i < 20 && !killed.load(); ++i) {
      std::string text;
      for (int line = 0; line < 35000; ++line) text += "line " + std::to_string(i) + " of a long file\\n";
      const std::string saved = co_await rpc_call(
          client, "WriteWorkspaceFile",
          "{" + target + R"(,"path":"a.txt","text":")" + text + R"(","encoding":"utf8","lineEnding":"lf",)" +
              R"("expectedCheckoutId":")" + checkout + R"(","expectedContentHash":")" + hash + R"("})");
      if (saved.starts_with("error: ")) break;  // killed under it
      EXPECT_EQ(field(saved, "status"), "written") << saved;
      hash = field(saved, "file.contentHash");
    }
  });
  done = true;
  watcher.join();
  engine_->signal(SIGKILL);
  engine_->wait_exit(30s);
  // What a kill between the moment the file is named and its rename leaves,
  // whether or not the watcher caught that moment: the file, and the note
  // that says where it is.
  const std::string cut = ".tavik-save-0b7c5a57-6bde-4d57-9e5b-1f4e3c2d1a00.tmp";
  testing::write_file(root / cut, "half of a save");
  const fs::path notes = tmp_.path() / "profiles" / "local" / "unfinished-saves";
  fs::create_directories(notes);
  testing::write_file(notes / cut, root.string());
  start({"headless"});
  std::string status;
  const auto clean = [&] {
    status = testing::git_in(root, {"status", "--porcelain", "--untracked-files=all"});
    return !status.starts_with("??") && !testing::contains(status, "\n??");
  };
  EXPECT_TRUE(testing::eventually(clean)) << status;
}

// A checkout holding a Latin-1 file and a name that is not UTF-8 (a legacy
// source tree, or any agent's command) is searched and listed like any
// other: the bad bytes come back as U+FFFD, the other entries whole, and the
// engine stays up for the next request.
TEST_F(WorkspaceHeadless, BytesThatAreNotUtf8AreShownLossyAndTheEngineStaysUp) {
  testing::TempDir workspace;
  const fs::path root = fs::canonical(workspace.path());
  testing::git_in(root, {"init", "-q"});
  testing::write_file(root / "latin1.txt", "hello caf\xE9 menu\ncaf\xE9 hello again\n");
  testing::write_file(root / "bad\xFF.txt", "hello from a bad name\n");
  testing::write_file(root / "good.txt", "nothing\n");
  testing::write_file(root / "sub" / "deeper\xFE.txt", "x\n");
  const std::string lossy = "bad\xEF\xBF\xBD.txt";
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string device = field(co_await rpc_call(client, "EngineInfo", "{}"), "deviceId");
    EXPECT_EQ(co_await rpc_call(client, "Mutate",
                                R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" +
                                    root.string() + R"(","name":"App","gitDetected":true})"),
              R"({"ok":true})");
    const std::string content =
        co_await rpc_call(client, "SearchWorkspaceContent", R"({"spaceId":"s1","query":"hello"})");
    auto found = json::parse(content);
    const json::Node* matches = found ? found->root().find("matches") : nullptr;
    EXPECT_NE(matches, nullptr) << content;
    std::vector<std::string> previews;
    for (const json::Node& m : matches ? matches->items() : std::span<const json::Node>()) {
      const std::string preview(m.find("preview")->as_string());
      previews.push_back(std::string(m.find("path")->as_string()) + ": " + preview);
      // Each range still marks the word found, after the replacement.
      for (const json::Node& r : m.find("ranges")->items())
        EXPECT_EQ(preview.substr(r.items()[0].as_unsigned(), r.items()[1].as_unsigned() - r.items()[0].as_unsigned()),
                  "hello")
            << content;
    }
    std::ranges::sort(previews);
    EXPECT_EQ(previews, (std::vector<std::string>{lossy + ": hello from a bad name",
                                                  "latin1.txt: caf\xEF\xBF\xBD hello again",
                                                  "latin1.txt: hello caf\xEF\xBF\xBD menu"}))
        << content;

    const std::string indexed = co_await rpc_call(client, "SearchWorkspaceFiles", R"({"spaceId":"s1","query":"txt"})");
    EXPECT_NE(indexed.find(R"("path":")" + lossy + R"(")"), std::string::npos) << indexed;
    EXPECT_NE(indexed.find(R"("path":"good.txt")"), std::string::npos) << indexed;
    const std::string walked = co_await rpc_call(client, "SearchWorkspaceFiles",
                                                 R"({"spaceId":"s1","query":"txt","includeIgnored":true})");
    EXPECT_NE(walked.find(R"("path":")" + lossy + R"(")"), std::string::npos) << walked;
    EXPECT_NE(walked.find(R"("path":"good.txt")"), std::string::npos) << walked;
    EXPECT_NE(walked.find(R"("path":"sub/deeper)" "\xEF\xBF\xBD" R"(.txt")"), std::string::npos) << walked;
    const std::string picked = co_await rpc_call(client, "SearchFiles", R"({"query":"bad","spaceId":"s1"})");
    EXPECT_NE(picked.find(R"("path":")" + lossy + R"(")"), std::string::npos) << picked;

    // The listing names every entry; the bad one by its lossy name, with
    // nothing to change it by, since no path names it.
    const std::string listing = co_await rpc_call(client, "ListWorkspaceDirectory", R"({"spaceId":"s1"})");
    EXPECT_EQ(entry_field(listing, "good.txt", "kind"), "file") << listing;
    EXPECT_EQ(entry_field(listing, "latin1.txt", "kind"), "file") << listing;
    EXPECT_EQ(entry_field(listing, lossy, "kind"), "file") << listing;
    EXPECT_EQ(entry_field(listing, lossy, "mutationRevision"), "<missing>") << listing;
    EXPECT_NE(entry_field(listing, "good.txt", "mutationRevision"), "<missing>") << listing;

    EXPECT_EQ(field(co_await rpc_call(client, "EngineInfo", "{}"), "deviceId"), device);
    EXPECT_EQ(co_await rpc_call(client, "StopEngine", "{}"), R"({"ok":true})");
  });
  EXPECT_EQ(engine_->wait_exit(15s), 0) << engine_->output();
}

}  // namespace
}  // namespace tavik::engine
