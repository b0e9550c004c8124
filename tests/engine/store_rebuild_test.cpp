// An engine that starts on a documents store damaged between runs: what the
// person had is still there as far as the damaged file lets it be read, and
// the engine says that it rebuilt the store and where the damaged file is.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "doc/schema.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/engine_process.hpp"
#include "engine/method_fixture.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/docs_store.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::eventually;
using testing::MethodFixture;

// Fills the documents store of an engine, overwrites pages of its database file once that engine
// has stopped, then starts another engine on the same data folder and checks what it lists and
// reports. The first test works on an engine inside the test process through create_chat and
// write_transcript, the second on a separate engine process over RPC. damage_pages_holding finds
// its pages by a text they hold, so that text must have reached the file before the damage is
// done.
constexpr std::int64_t kFirstMessageAt = 1'790'000'000'000;

fs::path store_file(const fs::path& data) { return data / "profiles" / "local" / "docs.sqlite3"; }

// The id and the folder are pasted into the JSON unescaped, so they must hold no quotes or
// backslashes. A failed ASSERT leaves only this helper; the calling test goes on.
void create_chat(MethodFixture& engine, const std::string& id, const std::string& cwd) {
  const std::string params = R"({"op":"createChat","chatId":")" + id + R"(","deviceId":")" +
                             engine.services().device_id + R"(","cwd":")" + cwd +
                             R"(","config":{"harness":"mock","sandbox":"read-only"}})";
  ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})");
}

// The part's id is built from the message's id, so "c0-u" gets the part "p-c0-u" and ids stay
// distinct between messages.
doc::SessionMessageEntry message(std::string id, doc::MessageRole role, std::string text, std::int64_t at) {
  doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.role = role;
  e.parts.push_back(doc::MessagePart{doc::MessagePart::Text{"p-" + e.id, std::move(text)}});
  e.created_at = at;
  e.status = doc::MessageStatus::Complete;
  return e;
}

void write_transcript(MethodFixture& engine, const std::string& chat, std::int64_t at) {
  // The lambda captures by reference, which works because block_on waits for the opening to finish
  // before this function goes on.
  auto handle = engine.runtime().block_on(
      engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local(chat); }));
  ASSERT_TRUE(handle) << handle.error().display();
  const auto& doc = (*handle)->doc();
  ASSERT_TRUE(doc->push_message(message(chat + "-u", doc::MessageRole::User,
                                        "please tidy the build scripts of " + chat + " today", at)));
  ASSERT_TRUE(doc->push_message(message(chat + "-a", doc::MessageRole::Assistant, "done", at + 5000)));
}

// Overwrites every page of the file that holds `needle` with garbage.
std::size_t damage_pages_holding(const fs::path& file, std::string_view needle) {
  // Only the main database file is searched. A text that is still just in SQLite's write-ahead log
  // is not found here and leaves the count at zero.
  std::string bytes = base::read_file(file).value();
  std::size_t damaged = 0;
  // Each hit is rounded down to the start of its 4096-byte page: a hit at 10000 damages the page
  // at 8192. A text that runs over a page's end counts for the page it starts in.
  for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
    const std::size_t page = at / 4096 * 4096;
    if (page == 0) continue;  // the header page: the whole file would go
    // The last page may be cut short by the file's end, hence the second bound. A page's first
    // byte becomes 0x5A, which is no b-tree page type of SQLite, so a table page can't pass for a
    // valid one.
    for (std::size_t i = page; i < page + 4096 && i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(0x5A ^ (i & 0xff));
    ++damaged;
    // Moves to the page's last byte, so that the loop's `at + 1` starts on the next page: after
    // the page at 8192 the search goes on from 12288. Each page is counted once, however many hits
    // it had.
    at = page + 4095;
  }
  // The bytes go back at the same length, so the other pages keep their places. The stream closes
  // on return, before a new engine opens the file.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return damaged;
}

// The registry's own record is lost with the damage while every chat's
// transcript survives: the chats come back in the list, rebuilt from their
// documents, and the engine's status tells the application what happened.
TEST(StoreRebuild, ChatsWhoseRegistryRowWasLostAreListedFromTheirDocuments) {
  // Both folders are declared outside the inner block because they must outlive the first engine
  // and serve the second one too.
  tavik::testing::TempDir cwd;
  tavik::testing::TempDir data;
  const std::vector<std::string> chats = {"c0", "c1", "c2"};
  {
    // The inner block ends this engine before the file is damaged; two engines never share the
    // data folder.
    MethodFixture engine(data.path());
    for (std::size_t i = 0; i < chats.size(); ++i) {
      create_chat(engine, chats[i], cwd.path().string());
      // The chats start a minute apart (c1 at 1'790'000'060'000), so a creation time taken from
      // the wrong chat shows up below.
      write_transcript(engine, chats[i], kFirstMessageAt + static_cast<std::int64_t>(i) * 60'000);
    }
    // A chat opened but never written to.
    create_chat(engine, "quiet", cwd.path().string());
    ASSERT_TRUE(engine.runtime().block_on(
        engine.runtime().on_blocking([&] { return engine.services().chat_docs->open_local("quiet"); })));
    // The baseline: an engine that rebuilt nothing leaves the key out, so finding it later means
    // something.
    EXPECT_EQ(engine.call("EngineInfo").find("storeRebuilt"), std::string::npos);
    // The registry's save lags its writes by about a second.
    auto& store = *engine.services().docs_store;
    // The chat's id may sit in the snapshot or in a delta not yet merged into it, so both are
    // joined before the search. A failed or empty load counts as not saved yet and is tried again.
    ASSERT_TRUE(eventually([&] {
      auto saved = store.load_row_deltas("registry1");
      if (!saved || !*saved) return false;
      std::string all = (*saved)->snapshot;
      for (const auto& d : (*saved)->in_sequence) all += d;
      return all.find("\"c2\"") != std::string::npos;
    }));
    engine.services().workspace->shutdown();
  }
  // The device's capabilities are written only in the registry's record.
  ASSERT_GT(damage_pages_holding(store_file(data.path()), "message-queue-actions-v1"), 0u);

  MethodFixture engine(data.path());
  // Nothing has been asked of the new engine yet, so the damage must already have been found while
  // it started.
  const auto& report = engine.services().docs_store->rebuilt();
  ASSERT_TRUE(report) << "the damage was not found";

  const auto listed = engine.services().workspace->read_chats().value();
  for (std::size_t i = 0; i < chats.size(); ++i) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const proto::Chat& c) { return c.id == chats[i]; });
    ASSERT_NE(it, listed.end()) << chats[i] << " is missing from the chat list";
    EXPECT_EQ(it->device_id, engine.services().device_id);
    // The time is that of the user's message, not of the answer five seconds later or of the
    // rebuild.
    EXPECT_EQ(it->created_at.to_ms(), kFirstMessageAt + static_cast<std::int64_t>(i) * 60'000);
    // The expected title stops before the message's last word: "please tidy the build scripts of
    // c0 today" gives a title that ends in "c0".
    EXPECT_EQ(it->title, "please tidy the build scripts of " + chats[i]) << chats[i];
    EXPECT_FALSE(it->archived);
  }
  auto quiet = std::find_if(listed.begin(), listed.end(), [](const proto::Chat& c) { return c.id == "quiet"; });
  ASSERT_NE(quiet, listed.end()) << "a chat without messages is missing from the chat list";
  // There is no message to take a title from, so the title stays unset instead of becoming an
  // empty text.
  EXPECT_EQ(quiet->title, std::nullopt);
  // The sidebar's stream shows them once the rows are published.
  const auto sidebar = engine.subscribe("WatchChats", "{}");
  const auto lists_all = [&](const std::string& item) {
    return std::all_of(chats.begin(), chats.end(),
                       [&](const std::string& c) { return item.find("\"id\":\"" + c + "\"") != std::string::npos; });
  };
  // Early items may lack some of the chats. The texts "timed out" and "end" also stop the loop, so
  // a stream that dries up fails the check below instead of being read forever.
  std::string item = engine.next(sidebar);
  while (!lists_all(item) && item != "timed out" && item != "end") item = engine.next(sidebar);
  EXPECT_TRUE(lists_all(item)) << item;

  const std::string status = engine.call("EngineInfo");
  EXPECT_NE(status.find(R"("storeRebuilt":{)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("keptAt":")" + report->kept_at.string() + "\""), std::string::npos) << status;
  EXPECT_NE(status.find(R"("salvagedRows":)" + std::to_string(report->salvaged_rows)), std::string::npos)
      << status;
}

// The same with an engine process: one that ran a turn in each chat and
// stopped, a store damaged while it was down, and a new start.
class RestartedEngine : public tavik::testing::EngineProcessTest {};

TEST_F(RestartedEngine, ChatsAndTheRebuildAreReportedAfterTheStoreWasDamaged) {
  using namespace std::chrono_literals;
  using tavik::testing::rpc_call;
  tavik::testing::TempDir cwd;
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    // The chat's name is a string of its own, which stays alive in the coroutine while it waits on
    // each call.
    for (const std::string chat : {"r1", "r2"}) {
      EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, cwd.path().string()), R"({"ok":true})");
      const std::string queued =
          co_await rpc_call(client, "QueueMessage", R"({"chatId":")" + chat + R"(","text":"write the notes of )" +
                                                        chat + R"("})");
      EXPECT_TRUE(queued.starts_with(R"({"id":")")) << queued;
      // Waiting for the assistant's entry makes sure the turn has produced output before the
      // engine is told to stop.
      const std::string transcript = co_await tavik::testing::rpc_transcript_until(
          client, chat, [](const std::string& t) { return t.find(R"("role":"assistant")") != std::string::npos; });
      EXPECT_NE(transcript.find(R"("role":"assistant")"), std::string::npos) << transcript;
    }
    const std::string info = co_await rpc_call(client, "EngineInfo", "null");
    EXPECT_EQ(info.find("storeRebuilt"), std::string::npos) << info;
  });
  // An exit code of 0 shows that the engine shut down in order. Only then is the file changed,
  // with no process writing to it.
  engine_->signal(SIGTERM);
  ASSERT_EQ(engine_->wait_exit(60s), 0) << engine_->output();
  ASSERT_GT(damage_pages_holding(store_file(tmp_.path()), "message-queue-actions-v1"), 0u);

  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string info = co_await rpc_call(client, "EngineInfo", "null");
    // The report object is out of reach in another process, so only the start of the status entry
    // and a piece of the kept file's name are compared.
    EXPECT_NE(info.find(R"("storeRebuilt":{"reason":")"), std::string::npos) << info;
    EXPECT_NE(info.find("docs-corrupt-"), std::string::npos) << info;
    auto chats = co_await client.subscribe("WatchChats", tavik::testing::rpc_params("{}"));
    EXPECT_TRUE(chats);
    // An ASSERT would use a plain `return`, which a coroutine may not contain; hence the EXPECT
    // followed by co_return.
    if (!chats) co_return;
    std::string listed = co_await tavik::testing::rpc_next(*chats);
    const auto both = [](const std::string& l) {
      return l.find(R"("id":"r1")") != std::string::npos && l.find(R"("id":"r2")") != std::string::npos;
    };
    while (!both(listed) && listed != "timed out" && listed != "end") listed = co_await tavik::testing::rpc_next(*chats);
    EXPECT_TRUE(both(listed)) << listed;
    EXPECT_NE(listed.find(R"("title":"write the notes of r1")"), std::string::npos) << listed;
    // The list alone could come from rebuilt rows; reading r2's transcript shows that its messages
    // survived as well.
    const std::string transcript = co_await tavik::testing::rpc_transcript(client, "r2");
    EXPECT_NE(transcript.find("write the notes of r2"), std::string::npos) << transcript;
  });
}

}  // namespace
}  // namespace tavik::engine
