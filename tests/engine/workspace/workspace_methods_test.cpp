// The workspace file methods through the real dispatcher of an assembled
// engine: saves of one file serialised, and the home folder never a root
// for changes.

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
#include "json/json.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

std::string field(const std::string& reply, std::string_view key) {
  auto value = json::parse(reply);
  if (!value) return "<not json: " + reply + ">";
  const json::Node* node = value->root().find(key);
  if (!node) return "<missing>";
  return node->is_string() ? std::string(node->as_string()) : json::to_text(json::Value::copy_of(*node));
}

TEST(WorkspaceMethods, SavesOfOneFileRunOneAfterTheOther) {
  testing::MethodFixture engine;
  tavik::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  ASSERT_TRUE(engine.services().workspace->create_space("s1", engine.services().device_id, root.string(), "app", false));
  tavik::testing::write_file(root / "a.txt", "old\n");
  const std::string read = engine.call("ReadWorkspaceFile", R"({"spaceId":"s1","path":"a.txt"})");
  const std::string checkout = field(read, "checkoutId");
  auto save = [&](std::string text, std::string path) {
    return engine.call("WriteWorkspaceFile", R"({"spaceId":"s1","path":")" + path + R"(","text":")" + text +
                                                 R"(","encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" +
                                                 checkout + R"(","expectedContentHash":")" + base::sha256_hex("old\n") +
                                                 R"("})");
  };
  // Two spellings of one file, sent at once with the same old hash.
  std::string first, second;
  std::thread other([&] { first = save("one\\n", "a.txt"); });
  second = save("two\\n", "a.txt//");
  other.join();
  const std::string statuses = field(first, "status") + "," + field(second, "status");
  EXPECT_TRUE(statuses == "written,conflict" || statuses == "conflict,written") << first << " " << second;
  EXPECT_EQ(tavik::testing::names_in(root), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(engine.call("WriteWorkspaceFile",
                        R"({"spaceId":"s1","path":"a.txt","text":"x","encoding":"utf8","lineEnding":"lf",)"
                        R"("expectedCheckoutId":"","expectedContentHash":"h"})"),
            "error: Workspace changed since this file was opened. Switch back to save your edits.");
}

TEST(WorkspaceMethods, AWriteWaitingForAMutationAnswersAtItsDeadline) {
  testing::MethodFixture engine;
  tavik::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  ASSERT_TRUE(engine.services().workspace->create_space("s1", engine.services().device_id, root.string(), "app", false));
  tavik::testing::write_file(root / "a.txt", "old\n");
  const std::string checkout = field(engine.call("ReadWorkspaceFile", R"({"spaceId":"s1","path":"a.txt"})"), "checkoutId");
  // A move, create or delete of the checkout holds its gate exclusively.
  auto gate = engine.services().workspace_files->mutation_gate(checkout);
  async::RwGate::Hold held =
      engine.runtime().block_on([](std::shared_ptr<async::RwGate> g) -> Task<async::RwGate::Hold> {
        async::RwGate::Hold h = co_await g->lock();
        co_return h;
      }(gate));
  EXPECT_EQ(engine.call("WriteWorkspaceFile", R"({"spaceId":"s1","path":"a.txt","text":"new\n","encoding":"utf8",)"
                                              R"("lineEnding":"lf","expectedCheckoutId":")" +
                                                  checkout + R"(","expectedContentHash":")" +
                                                  base::sha256_hex("old\n") + R"("})"),
            "error: workspace file write timed out");
  held.release();
  EXPECT_EQ(base::read_file(root / "a.txt").value_or(""), "old\n");  // the abandoned save never ran
}

TEST(WorkspaceMethods, TheHomeFolderIsNeverARootForChanges) {
  tavik::testing::TempDir home;
  tavik::testing::ScopedEnv env("HOME", fs::canonical(home.path()).string());
  tavik::testing::write_file(home / "notes.txt", "n\n");
  testing::MethodFixture engine;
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
  EXPECT_EQ(engine.call("WriteWorkspaceFile", R"({"chatId":"c-home","path":"notes.txt","text":"x","encoding":"utf8",)"
                                              R"("lineEnding":"lf","expectedCheckoutId":")" +
                                                  checkout + R"(","expectedContentHash":")" +
                                                  field(read, "contentHash") + R"("})"),
            "error: the home folder and the file-system root cannot be changed as a workspace");
  const std::string created = engine.call(
      "CreateWorkspaceEntry",
      R"({"chatId":"c-home","operationId":"o","expectedCheckoutId":")" + checkout + R"(","path":"x","kind":"file"})");
  EXPECT_EQ(field(created, "reason"), "unsupported") << created;
  EXPECT_FALSE(fs::exists(home / "x"));
}

// Chats without a project work in the home folder, which holds the engine's
// data folder: the home folder is served, the data folder never is.
TEST(WorkspaceMethods, AFolderHoldingTheEngineDataKeepsItOutOfReach) {
  tavik::testing::TempDir above;
  const fs::path home = fs::canonical(above.path()) / "home";
  const fs::path data = home / ".vessik";
  fs::create_directories(data);
  tavik::testing::ScopedEnv env("HOME", home.string());
  tavik::testing::write_file(home / "notes.txt", "needle\n");
  tavik::testing::write_file(data / "secret-needle.txt", "needle\n");
  testing::MethodFixture engine(data);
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
  const std::string names = engine.call("SearchWorkspaceFiles", R"({"chatId":"c-home","query":"needle"})");
  EXPECT_EQ(names.find(".vessik"), std::string::npos) << names;
  // (The home folder's content is never searched; the folder above it is.)
  const std::string content = engine.call("SearchWorkspaceContent", R"({"chatId":"c-above","query":"needle"})");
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
    const std::string baseline = engine.next(watch);
    ASSERT_NE(baseline.find("\"resyncRequired\":true"), std::string::npos) << chat << ": " << baseline;
    std::string seen;
    bool live = false;
    for (int i = 0; i < 50 && !live; ++i) {
      const std::string item = engine.next(watch);
      seen += item + "\n";
      live = item.find("\"resyncRequired\":true") != std::string::npos;
    }
    ASSERT_TRUE(live) << chat << ": " << seen;
    tavik::testing::write_file(data / "watched-secret.txt", "x");
    tavik::testing::write_file(home / marker, "x");  // last: once it is heard, so is what came before
    const std::string heard = "\"path\":\"" + from_root + marker + "\"";
    for (int i = 0; i < 50 && seen.find(heard) == std::string::npos; ++i) seen += engine.next(watch) + "\n";
    EXPECT_NE(seen.find(heard), std::string::npos) << chat << ": " << seen;
    EXPECT_EQ(seen.find(".vessik"), std::string::npos) << chat << ": " << seen;
    engine.cancel(watch);
    fs::remove(data / "watched-secret.txt");
    fs::remove(home / marker);
  }

  // Every way of naming the data folder or a file in it is refused, in a
  // folder that may otherwise be changed.
  const std::string checkout = field(engine.call("ListWorkspaceDirectory", R"({"chatId":"c-above"})"), "checkoutId");
  ASSERT_EQ(checkout.rfind("folder-", 0), 0u) << checkout;
  const std::string head = R"({"chatId":"c-above","operationId":"o","expectedCheckoutId":")" + checkout + R"(",)";
  struct Case {
    std::string method;
    std::string params;
  };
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
    EXPECT_NE(reply.find("path lies in Vessik's data"), std::string::npos) << c.method << " " << c.params << " -> " << reply;
  }
  EXPECT_EQ(base::read_file(data / "secret-needle.txt").value_or(""), "needle\n");
  EXPECT_FALSE(fs::exists(data / "planted"));
  EXPECT_FALSE(fs::exists(data / "notes.txt"));
  EXPECT_TRUE(fs::exists(home / "notes.txt"));
}

// A search of a folder holding the engine's data never walks the data: its
// names and contents take no place among the hits, so the search's limit
// is filled with the folder's own.
TEST(WorkspaceMethods, TheEngineDataTakesNoPlaceInASearchOfAFolderHoldingIt) {
  tavik::testing::TempDir above;
  const fs::path home = fs::canonical(above.path()) / "home";
  const fs::path data = home / ".vessik";
  fs::create_directories(data);
  tavik::testing::ScopedEnv env("HOME", home.string());
  // The data's names rank first (short paths), its lines come first.
  for (int i = 0; i < 30; ++i) tavik::testing::write_file(data / ("needle" + std::to_string(i)), "needle\n");
  for (int i = 0; i < 5; ++i)
    tavik::testing::write_file(home / "notes" / "archive" / ("needle-notes-" + std::to_string(i) + ".txt"), "a needle\n");
  testing::MethodFixture engine(data);
  proto::Chat chat;
  chat.id = "c-above";
  chat.device_id = engine.services().device_id;
  chat.cwd = home.parent_path().string();
  ASSERT_TRUE(engine.services().workspace->import_chat_row(chat));
  auto count = [](const std::string& reply, std::string_view what) {
    std::size_t n = 0;
    for (auto at = reply.find(what); at != std::string::npos; at = reply.find(what, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string method, params;
  };
  const std::vector<Case> cases = {
      {"SearchWorkspaceFiles", R"({"chatId":"c-above","query":"needle","limit":5})"},
      {"SearchWorkspaceFiles", R"({"chatId":"c-above","query":"needle","limit":5,"includeIgnored":true})"},
      {"SearchWorkspaceContent", R"({"chatId":"c-above","query":"needle","limit":5})"},
  };
  const std::string own = R"("path":"home/notes/archive/needle-notes-)";
  for (const Case& c : cases) {
    std::string reply;
    // The index may still be scanning at first.
    tavik::testing::eventually([&] {
      reply = engine.call(c.method, c.params);
      return count(reply, own) >= 5;
    });
    EXPECT_EQ(count(reply, own), 5u) << c.method << " " << c.params << " -> " << reply;
    EXPECT_EQ(reply.find(".vessik"), std::string::npos) << reply;
  }
}

doc::MessagePart tool_part(std::string id, proto::ToolCall call) {
  doc::MessagePart::Tool tool;
  tool.id = std::move(id);
  tool.call = std::move(call);
  return doc::MessagePart{std::move(tool)};
}

TEST(WorkspaceMethods, AnEmptyFileSearchOfAChatSuggestsWhatItTouched) {
  testing::MethodFixture engine;
  tavik::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) tavik::testing::write_file(root / f, "");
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
  for (auto call : {proto::ToolCall{proto::ToolCall::ReadFile{"a.txt"}},
                    proto::ToolCall{proto::ToolCall::EditFile{"b.txt", {}, {}}},
                    proto::ToolCall{proto::ToolCall::ReadFile{".git/config"}},
                    proto::ToolCall{proto::ToolCall::ReadFile{"a.txt"}}}) {
    doc::SessionMessageEntry entry;
    entry.id = "m" + std::to_string(++n);
    entry.created_at = n;
    entry.parts.push_back(tool_part("t" + std::to_string(n), std::move(call)));
    ASSERT_TRUE((*handle)->doc()->push_message(entry));
  }
  const std::string found = engine.call("SearchFiles", R"({"query":"","chatId":"c1"})");
  EXPECT_TRUE(found.starts_with(R"([{"path":"a.txt","isDir":false},{"path":"b.txt","isDir":false})")) << found;
  EXPECT_EQ(found.find(".git"), std::string::npos) << found;
}

}  // namespace
}  // namespace tavik::engine
