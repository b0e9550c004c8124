// An engine process that finds one of its files damaged or gone when it
// starts: it starts anyway, lists the chats it can still find, says what it
// lost where the application reads it, and answers a message.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/file.hpp"
#include "engine/engine_process.hpp"
#include "store/sqlite.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavik::testing::contains;
using tavik::testing::rpc_call;

fs::path profile_dir(const fs::path& data) { return data / "profiles" / "local"; }
fs::path store_file(const fs::path& data) { return profile_dir(data) / "docs.sqlite3"; }

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void remove_store(const fs::path& data) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(store_file(data)).concat(suffix));
}

// One control byte inside a string of the registry's saved record: SQLite
// reads the file, the record no longer decodes.
void garble_registry(const fs::path& data) {
  auto conn = store::sqlite::Connection::open(store_file(data)).value();
  ASSERT_TRUE(conn.exec("UPDATE snapshots SET bytes = CAST(replace(CAST(bytes AS TEXT), '\"chats\"', "
                        "'\"cha' || char(1) || 'ts\"') AS BLOB) WHERE doc_id = 'registry1'"));
  ASSERT_TRUE(conn.exec("DELETE FROM row_deltas WHERE doc_id = 'registry1'"));
}

// Bytes that are no document where the first chat's saved document was.
void garble_chat_document(const fs::path& data) {
  auto conn = store::sqlite::Connection::open(store_file(data)).value();
  ASSERT_TRUE(conn.exec("UPDATE snapshots SET bytes = CAST('junk' AS BLOB) WHERE doc_id = 'old-1'"));
  ASSERT_TRUE(conn.exec("DELETE FROM snapshot_deltas WHERE doc_id = 'old-1'"));
}

struct Damage {
  std::string name;
  // Stopped by kill -9, so that the store's recent writes are still in its
  // write-ahead log; otherwise stopped gracefully.
  bool killed = false;
  std::function<void(const fs::path& data)> apply;
  // Text that EngineInfo's "storeRebuilt" holds; empty: no rebuild is
  // reported.
  std::string notice;
  // The old chats are listed again, with the transcript they had.
  bool transcripts_kept = true;
  // Text the first chat's transcript shows the person.
  std::string transcript_notice = {};
};

std::ostream& operator<<(std::ostream& out, const Damage& d) { return out << d.name; }

class StartupDamage : public tavik::testing::EngineProcessTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(StartupDamage, TheEngineStartsListsTheChatsAndSaysWhatItLost) {
  const Damage& damage = GetParam();
  tavik::testing::TempDir cwd;
  const std::vector<std::string> chats = {"old-1", "old-2"};
  std::string device;
  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    auto info = co_await client.call("EngineInfo", json::Value());
    EXPECT_TRUE(info);
    if (!info) co_return;
    device = std::string((*info)->find("deviceId")->as_string());
    for (const std::string& chat : chats) {
      EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, chat, cwd.path().string()), R"({"ok":true})");
      const std::string queued =
          co_await rpc_call(client, "QueueMessage", R"({"chatId":")" + chat + R"(","text":"notes of )" + chat + R"("})");
      EXPECT_TRUE(queued.starts_with(R"({"id":")")) << queued;
      const std::string transcript = co_await tavik::testing::rpc_transcript_until(
          client, chat, [](const std::string& t) { return contains(t, R"("role":"assistant")"); });
      EXPECT_TRUE(contains(transcript, R"("role":"assistant")")) << transcript;
    }
  });
  for (const std::string& chat : chats)
    ASSERT_TRUE(tavik::testing::eventually([&] { return fs::exists(profile_dir(tmp_.path()) / "journals" / (chat + ".jsonl")); }));
  if (damage.killed) {
    // What the store holds once its last write is acknowledged is in the log.
    ASSERT_TRUE(tavik::testing::eventually(
        [&] { return fs::exists(fs::path(store_file(tmp_.path())).concat("-wal")); }));
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_exit(30s));
  } else {
    engine_->signal(SIGTERM);
    ASSERT_EQ(engine_->wait_exit(60s), 0) << engine_->output();
  }
  damage.apply(tmp_.path());

  start({"headless"});
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    const std::string info = co_await rpc_call(client, "EngineInfo", "null");
    EXPECT_TRUE(contains(info, R"("deviceId":")" + device + "\"")) << "the device became another: " << info;
    EXPECT_EQ(base::read_file(tmp_.path() / "device-id").value_or(""), device) << "the identity file is not mended";
    if (damage.notice.empty()) {
      EXPECT_FALSE(contains(info, "storeRebuilt")) << info;
    } else {
      EXPECT_TRUE(contains(info, R"("storeRebuilt":{"reason":")")) << info;
      EXPECT_TRUE(contains(info, damage.notice)) << info;
    }

    auto watch = co_await client.subscribe("WatchChats", tavik::testing::rpc_params("{}"));
    EXPECT_TRUE(watch);
    if (!watch) co_return;
    const auto all = [&](const std::string& l) {
      return std::all_of(chats.begin(), chats.end(),
                         [&](const std::string& c) { return contains(l, R"("id":")" + c + "\""); });
    };
    std::string listed = co_await tavik::testing::rpc_next(*watch);
    while (!all(listed) && listed != "timed out" && listed != "end") listed = co_await tavik::testing::rpc_next(*watch);
    EXPECT_TRUE(all(listed)) << listed;

    if (damage.transcripts_kept || !damage.transcript_notice.empty()) {
      const std::string transcript = co_await tavik::testing::rpc_transcript(client, "old-1");
      if (damage.transcripts_kept) {
        EXPECT_TRUE(contains(transcript, "notes of old-1")) << transcript;
      }
      EXPECT_TRUE(contains(transcript, damage.transcript_notice)) << transcript;
    }
    // The old chat still runs what it is sent.
    const std::string queued =
        co_await rpc_call(client, "QueueMessage", R"({"chatId":"old-1","text":"after the damage"})");
    EXPECT_TRUE(queued.starts_with(R"({"id":")")) << queued;
    const auto answered = [](const std::string& t) {
      const auto at = t.find("after the damage");
      return at != std::string::npos && t.find(R"("role":"assistant")", at) != std::string::npos;
    };
    const std::string transcript = co_await tavik::testing::rpc_transcript_until(client, "old-1", answered);
    EXPECT_TRUE(answered(transcript)) << transcript;
  });
  engine_->signal(SIGTERM);
  EXPECT_EQ(engine_->wait_exit(60s), 0) << engine_->output();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartupDamage,
    ::testing::Values(
        Damage{"RegistryRecordDoesNotDecode", false, garble_registry, "registry-unreadable-", true},
        Damage{"StoreFileDeleted", false, remove_store, "run journals", false},
        Damage{"WalEmptied", true,
               [](const fs::path& data) {
                 fs::resize_file(fs::path(store_file(data)).concat("-wal"), 0);
                 fs::remove(fs::path(store_file(data)).concat("-shm"));
               },
               "run journals", false},
        Damage{"WalDeleted", true,
               [](const fs::path& data) {
                 fs::remove(fs::path(store_file(data)).concat("-wal"));
                 fs::remove(fs::path(store_file(data)).concat("-shm"));
               },
               "run journals", false},
        Damage{"PreviewNamesEmpty", false,
               [](const fs::path& data) { write_bytes(profile_dir(data) / "previews.json", ""); }, "", true},
        Damage{"PreviewNamesGarbled", false,
               [](const fs::path& data) {
                 write_bytes(profile_dir(data) / "previews.json", std::string("\0\x01garbage{", 10));
               },
               "", true},
        Damage{"ChatDocumentDoesNotImport", false, garble_chat_document, "", false, "could not be read"},
        Damage{"DeviceIdEmpty", false, [](const fs::path& data) { write_bytes(data / "device-id", ""); }, "", true},
        Damage{"DeviceIdMissing", false, [](const fs::path& data) { fs::remove(data / "device-id"); }, "", true},
        // A data folder restored beside another machine's identity file.
        Damage{"DeviceIdOfAnother", false,
               [](const fs::path& data) { write_bytes(data / "device-id", "11111111-2222-4333-8444-555555555555"); },
               "", true},
        Damage{"PreviewNamesAFolder", false,
               [](const fs::path& data) {
                 fs::remove(profile_dir(data) / "previews.json");
                 fs::create_directory(profile_dir(data) / "previews.json");
                 write_bytes(profile_dir(data) / "previews.json" / "inside", "x");
               },
               "", true}),
    [](const ::testing::TestParamInfo<Damage>& row) { return row.param.name; });

}  // namespace
}  // namespace tavik::engine
