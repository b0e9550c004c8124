// The upload, attachment and image methods through the real dispatcher of an
// assembled engine with the mock agent: uploads in chunks committed and read
// back, what a commit wakes, reads that stay in the store or the chat's own
// folder, and images shown into a running turn.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/sessions/sessions.hpp"
#include "method_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::MethodFixture;
using tavik::testing::eventually;
using tavik::testing::write_file;

// A 1x1 PNG.
const std::string kPng = *base::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

std::string chunk_params(std::string_view id, std::optional<int> seq, std::string_view data) {
  std::string out = R"({"uploadId":")" + std::string(id) + R"(","data":")" + std::string(data) + "\"";
  if (seq) out += R"(,"seq":)" + std::to_string(*seq);
  return out + "}";
}

class UploadMethods : public ::testing::Test {
 protected:
  fs::path root() const { return engine.services().uploads->root(); }
  // A chat of this device that runs the mock agent in `cwd`.
  void create_chat(std::string_view id) {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               engine.services().device_id + R"(","cwd":")" + cwd.path().string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
  }
  std::vector<doc::SessionMessageEntry> entries(std::string_view chat) {
    auto handle = engine.services().chat_docs->open_local(chat);
    if (!handle) return {};
    return (*handle)->doc()->read_entries();
  }

  tavik::testing::TempDir cwd;
  MethodFixture engine;
};

// An upload in chunks, committed and read back 45,000 bytes at a time. (What
// a commit wakes is tested with the document host's attachment waits.)
TEST_F(UploadMethods, ChunksCommitAndReadBack) {
  std::string bytes(100'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  const std::string text = base::base64_encode(bytes);
  const std::size_t third = text.size() / 3;
  // Sent out of order, and one chunk sent twice: the later one stands.
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("0a1b2c3d-up1", 2, text.substr(2 * third))), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("0a1b2c3d-up1", 0, "AAAA")), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("0a1b2c3d-up1", 0, text.substr(0, third))), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadCommit", R"({"uploadId":"0a1b2c3d-up1","fileName":"a.bin"})"), "error: Upload is missing a chunk");
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("0a1b2c3d-up1", 1, text.substr(third, third))), R"({"ok":true})");
  const std::string committed = engine.call("UploadCommit", R"({"uploadId":"0a1b2c3d-up1","fileName":"../../notes/a b.bin"})");
  const fs::path path = engine.services().uploads->pending_target("0a1b2c3d-up1", "a b.bin");
  const std::string name = path.filename().string();
  EXPECT_EQ(committed, R"({"path":")" + path.string() + R"("})");
  EXPECT_EQ(base::read_file(path).value_or(""), bytes);

  struct Read {
    std::string path;
    std::uint64_t offset, next;
    bool done;
    std::size_t from, length;
  };
  const Read kReads[] = {
      {path.string(), 0, 45'000, false, 0, 45'000},
      {path.string(), 45'000, 90'000, false, 45'000, 45'000},
      {"pending://0a1b2c3d-up1/a b.bin", 90'000, 100'000, true, 90'000, 10'000},
      {"/Users/someone/Library/uploads/" + name, 200'000, 100'000, true, 0, 0},
  };
  for (const auto& r : kReads) {
    const std::string chunk =
        engine.call("ReadAttachmentChunk", R"({"path":")" + r.path + R"(","offset":)" + std::to_string(r.offset) + "}");
    EXPECT_EQ(chunk, R"({"name":")" + name + R"(","mimeType":"application/octet-stream","data":")" +
                         base::base64_encode(bytes.substr(r.from, r.length)) + R"(","nextOffset":)" +
                         std::to_string(r.next) + R"(,"done":)" + (r.done ? "true" : "false") + "}")
        << r.path << " " << r.offset;
  }

  // Chunks sent without their index follow one another.
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("up-2", std::nullopt, "aGVs")), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("up-2", std::nullopt, "bG8=")), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadCommit", R"({"uploadId":"up-2","fileName":"h.txt"})"),
            R"({"path":")" + (root() / "up-2-h.txt").string() + R"("})");
  EXPECT_EQ(base::read_file(root() / "up-2-h.txt").value_or(""), "hello");
}

TEST_F(UploadMethods, UploadRefusals) {
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("b", 0, "***")), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadCommit", R"({"uploadId":"b","fileName":"x"})"),
            "error: upload is not valid base64: invalid character `*` at offset 0");
  // Three quarters of the stored text over 32 MiB is refused before it is
  // written, and the upload goes with it.
  const std::string big(32 * 1024 * 1024 / 3 * 4 / 2 + 8, 'A');
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("big", 0, big)), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("big", 1, big)), "error: Upload too large");
  EXPECT_EQ(engine.call("UploadCommit", R"({"uploadId":"big","fileName":"x"})"), "error: Unknown or expired upload");

  // A content hash sent with the commit must be the file's.
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("h-1", 0, "aGk=")), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadCommit", R"({"uploadId":"h-1","fileName":"x","contentHash":5})"),
            "error: bad params: invalid type: integer `5`, expected a string");
  EXPECT_EQ(engine.call("UploadCommit",
                        R"({"uploadId":"h-1","fileName":"x","contentHash":")" + base::sha256_hex("ho") + "\"}"),
            "error: Upload does not match its content hash");
  EXPECT_FALSE(fs::exists(root() / "h-1-x"));
  EXPECT_EQ(engine.call("UploadCommit", R"({"uploadId":"h-1","fileName":"x"})"), "error: Unknown or expired upload");
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("h-2", 0, "aGk=")), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadCommit",
                        R"({"uploadId":"h-2","fileName":"x","contentHash":")" + base::sha256_hex("hi") + "\"}"),
            R"({"path":")" + (root() / "h-2-x").string() + R"("})");
  // The array form has no room for a hash and needs none.
  EXPECT_EQ(engine.call("UploadChunk", chunk_params("h-3", 0, "aGk=")), R"({"ok":true})");
  EXPECT_EQ(engine.call("UploadCommit", R"(["h-3","y"])"), R"({"path":")" + (root() / "h-3-y").string() + R"("})");
}

// Attachments are read from the store only; a chat's own folder is read
// through the chat, images only, never through a link.
TEST_F(UploadMethods, ReadsStayInTheStoreOrTheChatsFolder) {
  create_chat("c1");
  write_file(cwd / "shot.png", kPng);
  write_file(cwd / "notes.txt", "notes");
  write_file(root() / "abcdefgh-inside.txt", "inside");
  write_file(root() / "keep1234-keep.txt", "kept");
  // Cut at the NUL, these paths would name keep1234-keep.txt and shot.png.
  const std::string keep = (root() / "keep1234-keep.txt").string();
  const std::string shot = (cwd / "shot.png").string();
  const std::string kNul = R"(error: bad params: invalid value: string ")";
  const std::string kNulEnd = R"(\0.png", expected a path without NUL characters)";
  struct Case {
    std::string method, params, want;
  };
  const Case kCases[] = {
      {"ReadAttachmentChunk", R"({"path":")" + (root() / "abcdefgh-inside.txt").string() + R"("})", "ok"},
      {"ReadAttachmentChunk", R"({"path":")" + (cwd / "shot.png").string() + R"("})",
       "error: Attachment is outside the upload cache"},
      {"ReadAttachmentChunk", R"({"path":")" + (root() / ".." / "profile.json").string() + R"("})",
       "error: Attachment is outside the upload cache"},
      {"ReadChatImageChunk", R"({"chatId":"c1","path":")" + (cwd / "shot.png").string() + R"("})", "ok"},
      {"ReadChatImageChunk", R"({"chatId":"c1","path":")" + (cwd / "notes.txt").string() + R"("})",
       "error: bad params: Not a PNG, JPEG, WebP, or GIF image"},
      {"ReadChatImageChunk", R"({"chatId":"c1","path":")" + (cwd / ".." / "x.png").string() + R"("})",
       "error: bad params: Image is outside the chat's folder, or behind a link"},
      {"ReadChatImageChunk", R"({"chatId":"c1","path":"shot.png"})",
       "error: bad params: Image is outside the chat's folder, or behind a link"},
      {"ReadAttachmentChunk", R"({"path":")" + keep + R"(\u0000.png"})", kNul + keep + kNulEnd},
      {"ReadChatImageChunk", R"({"chatId":"c1","path":")" + shot + R"(\u0000.png"})", kNul + shot + kNulEnd},
      {"QueueMessage", R"({"chatId":"c1","text":"see","attachments":[")" + keep + R"(\u0000.png"]})",
       kNul + keep + kNulEnd},
  };
  for (const auto& c : kCases) {
    std::string got = engine.call(c.method, c.params);
    if (got.starts_with(R"({"name")")) got = "ok";
    EXPECT_EQ(got, c.want) << c.method << " " << c.params;
  }
  EXPECT_EQ(engine.call("ReadChatImageChunk", R"({"chatId":"c1","path":")" + (cwd / "shot.png").string() + R"("})"),
            R"({"name":"shot.png","mimeType":"image/png","data":")" + base::base64_encode(kPng) + R"(","nextOffset":)" +
                std::to_string(kPng.size()) + R"(,"done":true})");
}

// A file swapped for a FIFO (a chat can rename one over the other at any
// moment) never holds a read: each is answered at once, with the image or a
// refusal, and the reads after them are answered too.
TEST_F(UploadMethods, AFifoInPlaceOfAFileIsRefusedAndReadsGoOn) {
  create_chat("c1");
  struct Place {
    std::string method;
    fs::path file;
    std::string params_to_path;
    std::string refused;
  };
  const Place kPlaces[] = {
      {"ReadAttachmentChunk", root() / "abcdefgh-shot.png", R"({"path":")", "error: Attachment is not a file"},
      {"ReadChatImageChunk", cwd / "shot.png", R"({"chatId":"c1","path":")", "error: bad params: Image is not a file"},
  };
  for (const auto& place : kPlaces) {
    write_file(place.file, kPng);
    const tavik::testing::Fifo fifo(place.file.parent_path() / "spare.png");
    const auto exchange = [&] {
      return ::renameat2(AT_FDCWD, place.file.c_str(), AT_FDCWD, fifo.path().c_str(), RENAME_EXCHANGE) == 0;
    };
    const auto release = [&] {
      tavik::testing::Fifo::release(place.file);
      fifo.release();
    };
    const std::string params = place.params_to_path + place.file.string() + R"("})";
    const std::string shown = R"({"name":")" + place.file.filename().string() + R"(","mimeType":"image/png","data":")" +
                              base::base64_encode(kPng) + R"(","nextOffset":)" + std::to_string(kPng.size()) +
                              R"(,"done":true})";

    ASSERT_TRUE(exchange());
    auto refused = tavik::testing::answered_within(
        std::chrono::seconds(60), [&] { return engine.call(place.method, params); }, release);
    ASSERT_TRUE(refused) << place.method << " waited on the FIFO";
    EXPECT_EQ(*refused, place.refused);
    ASSERT_TRUE(exchange());

    auto replies = tavik::testing::answered_while_swapping(
        std::chrono::seconds(120), exchange,
        [&] {
          std::vector<std::string> out;
          for (int i = 0; i < 300; ++i) out.push_back(engine.call(place.method, params));
          return out;
        },
        release);
    ASSERT_TRUE(replies) << place.method << " waited on the FIFO swapped in";
    for (const auto& reply : *replies) {
      if (reply != shown) {
        EXPECT_EQ(reply, place.refused);
      }
    }

    struct stat st {};
    ASSERT_EQ(::lstat(place.file.c_str(), &st), 0);
    if (!S_ISREG(st.st_mode)) {
      ASSERT_TRUE(exchange());
    }
    auto later = tavik::testing::answered_within(
        std::chrono::seconds(60), [&] { return engine.call(place.method, params); }, release);
    ASSERT_TRUE(later) << place.method;
    EXPECT_EQ(*later, shown);
  }
}

// The mock's variables are set before the engine starts and kept until it
// has gone (see EnvFirst).
//
// The mock's turn stays inside one long tool call.
class LongToolUploads : protected tavik::testing::EnvFirst, public UploadMethods {
 protected:
  LongToolUploads() : EnvFirst({{"TAVIK_MOCK_LONG_TOOL", "1"}}) {}
};

// An image an agent shows reaches the chat's running turn; without a turn
// nothing is stored.
TEST_F(LongToolUploads, AnImageIsShownInTheRunningTurn) {
  const std::string params = R"({"chatId":"c1","name":"chart.png","data":")" + base::base64_encode(kPng) + "\"}";
  EXPECT_EQ(engine.call("PublishImage", params),
            "error: This chat has no running turn on this device; show_image only works from inside a turn.");
  EXPECT_FALSE(fs::exists(root()));

  create_chat("c1");
  ASSERT_EQ(engine.call("QueueMessage", R"({"chatId":"c1","text":"start"})").find("error"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return engine.services().sessions->has_live_turn("c1"); }));
  const std::string reply = engine.call("PublishImage", params);
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed && (*parsed)->find("id")) << reply;
  const std::string id((*parsed)->find("id")->as_string());
  ASSERT_TRUE(id.starts_with("img:")) << id;
  EXPECT_EQ(reply, R"({"id":")" + id + R"(","name":"chart.png","mimeType":"image/png","bytes":)" +
                       std::to_string(kPng.size()) + "}");
  const fs::path stored = root() / (uploads::safe_file_name(id) + "-image.png");
  EXPECT_EQ(base::read_file(stored).value_or(""), kPng);
  // The run shows it in the chat's transcript.
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : entries("c1"))
      for (const auto& part : entry.parts)
        if (const auto* image = part.get_if<doc::MessagePart::Image>())
          if (image->id == id && image->path == stored.string()) return true;
    return false;
  }));
}

// The mock's session stays between turns.
class PersistentUploads : protected tavik::testing::EnvFirst, public UploadMethods {
 protected:
  PersistentUploads() : EnvFirst({{"TAVIK_MOCK_BACKGROUND", "1"}}) {}
};

// A run that stays after its turn ended (waiting on background work) shows
// nothing new until its next turn: an image then is refused and not kept,
// rather than answered as shown and never seen.
TEST_F(PersistentUploads, AnImageBetweenTurnsIsRefused) {
  create_chat("c1");
  ASSERT_EQ(engine.call("QueueMessage", R"({"chatId":"c1","text":"start"})").find("error"), std::string::npos);
  auto& sessions = *engine.services().sessions;
  // The run exists before its turn starts, so wait for the turn's closing
  // words before judging the run to be between turns.
  const auto answered = [&] {
    for (const auto& entry : entries("c1"))
      for (const auto& part : entry.parts)
        if (const auto* text = std::get_if<doc::MessagePart::Text>(&part.value))
          if (text->text.find("All three are up") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return answered() && sessions.has_run("c1") && !sessions.turn_in_flight("c1"); }));
  ASSERT_TRUE(sessions.has_run("c1"));
  const std::string params = R"({"chatId":"c1","name":"chart.png","data":")" + base::base64_encode(kPng) + "\"}";
  EXPECT_EQ(engine.call("PublishImage", params),
            "error: This chat has no running turn on this device; show_image only works from inside a turn.");
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root(), ec))
    if (e.path().filename() != "tmp") kept.push_back(e.path().filename().string());
  EXPECT_TRUE(kept.empty()) << kept.front();
}

}  // namespace
}  // namespace tavik::engine
