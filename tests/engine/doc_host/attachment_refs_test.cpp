// The document host and uploads still on their way, through an assembled
// engine with the mock agent: which queued items wait for bytes, the commit
// and the wait that deliver them, and the rewriting of their references into
// this device's stored files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/method_fixture.hpp"
#include "engine/sessions/sessions.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::eventually;
using testing::MethodFixture;
using tavik::testing::write_file;

std::string chunk_params(std::string_view id, int seq, std::string_view data) {
  return R"({"uploadId":")" + std::string(id) + R"(","data":")" + std::string(data) + R"(","seq":)" +
         std::to_string(seq) + "}";
}

doc::QueuedMessage message(std::string text, std::vector<std::string> attachments) {
  doc::QueuedMessage m;
  m.id = "m1";
  m.text = std::move(text);
  m.attachments = std::move(attachments);
  return m;
}

doc::SessionCommandEntry command(doc::SessionCommandPayload payload) {
  doc::SessionCommandEntry c;
  c.id = "cmd-1";
  c.payload = std::move(payload);
  return c;
}

class AttachmentRefs : public ::testing::Test {
 protected:
  fs::path root() const { return engine.services().uploads->root(); }
  DocHost& host() { return *engine.services().doc_host; }
  SessionsEngine& sessions() { return *engine.services().sessions; }
  // A chat of this device that runs the mock agent in `cwd`.
  void create_chat(std::string_view id) {
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               engine.services().device_id + R"(","cwd":")" + cwd.path().string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
  }
  std::size_t queued(std::string_view chat) {
    auto handle = host().chat_docs()->open_local(chat);
    return handle ? (*handle)->doc()->read_queue().size() : 0;
  }

  tavik::testing::TempDir cwd;
  // The wait for uploaded bytes looks again every 30 seconds in an engine;
  // here often enough that a test sees it end without waiting that long.
  MethodFixture engine{std::nullopt, {.mock_harness = true, .attachment_wait_period = std::chrono::milliseconds(200)}};
};

TEST(PendingRefs, FromListsAndListLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(doc_host::pending_refs({"/a.png", "pending://u/a.png", "pending://", "pending:/x"}),
            (V{"pending://u/a.png", "pending://"}));
  EXPECT_EQ(doc_host::pending_line_refs("text\n  -   pending://u1/a.png  \r\n- /local.png\n-pending://u2/b\n"
                                        "\t- pending://u3/c d.pdf"),
            (V{"pending://u1/a.png", "pending://u3/c d.pdf"}));
  EXPECT_TRUE(doc_host::pending_line_refs("").empty());
}

TEST_F(AttachmentRefs, MissingAttachmentsOfMessagesAndCommands) {
  using V = std::vector<std::string>;
  const std::string a = "pending://aaaaaaaa-1/a.png";
  const std::string b = "pending://bbbbbbbb-1/b.png";
  // The list first, then the text's lines, each reference once.
  EXPECT_EQ(host().missing_row_attachments(message("see\n  - " + a + "\n- " + b, {a, "/elsewhere/c.png"})), (V{a, b}));
  proto::RunRequest request;
  request.attachments = {b, "/x.png"};
  request.prompt = "- " + a;  // a run's prompt lines do not count
  EXPECT_EQ(host().missing_attachments(command({doc::SessionCommandPayload::Run{request, "m1"}})), V{b});
  EXPECT_EQ(host().missing_attachments(command({doc::SessionCommandPayload::Steer{"now\n- " + a, std::nullopt}})),
            V{a});
  EXPECT_TRUE(host().missing_attachments(command({doc::SessionCommandPayload::Interrupt{}})).empty());

  // Arrived files no longer count.
  write_file(engine.services().uploads->pending_target("aaaaaaaa-1", "a.png"), "A");
  EXPECT_EQ(host().missing_row_attachments(message("see\n- " + a + "\n- " + b, {a})), V{b});
  EXPECT_TRUE(host().missing_attachments(command({doc::SessionCommandPayload::Steer{"- " + a, std::nullopt}})).empty());
}

TEST_F(AttachmentRefs, ReferencesAreRewrittenIntoLocalFiles) {
  write_file(engine.services().uploads->pending_target("aaaaaaaa-9", "shot.png"), "A");
  write_file(root() / "cccccccc-notes.pdf", "C");
  const std::string pending = "pending://aaaaaaaa-9/shot.png";
  const std::string other_device = "/Users/someone/Library/uploads/cccccccc-notes.pdf";
  const std::string missing = "pending://dddddddd/none.png";
  const std::string local_a = engine.services().uploads->pending_target("aaaaaaaa-9", "shot.png").string();
  const std::string local_c = (root() / "cccccccc-notes.pdf").string();
  std::string text = "look <img " + uploads::image_attribute(pending) + ">\n\nAttached files (local files):\n- " +
                     pending + "\n- " + other_device + "\n- " + missing;
  std::vector<std::string> attachments{pending, other_device, missing, "/not/stored.txt"};
  host().resolve_attachment_refs(text, attachments);
  EXPECT_EQ(attachments, (std::vector<std::string>{local_a, local_c, missing, "/not/stored.txt"}));
  EXPECT_EQ(text, "look <img image=\"" + local_a + "\">\n\nAttached files (local files):\n- " + local_a + "\n- " +
                      local_c + "\n- " + missing);

  // A prompt's list lines and attachment block alike.
  const std::string prompt = "steer\n- " + pending + "\n\nAttached images (local files \xe2\x80\x94 open them to view):\n- " +
                             other_device;
  EXPECT_EQ(host().resolve_prompt_attachments(prompt), "steer\n- " + local_a +
                                                           "\n\nAttached images (local files \xe2\x80\x94 open them to view):\n- " +
                                                           local_c);
}

// A message that names an upload still on its way waits in the queue; the
// commit wakes the drain, which delivers it with the stored file's path.
TEST_F(AttachmentRefs, ACommitDeliversTheMessageWaitingForIt) {
  create_chat("c1");
  const std::string ref = "pending://3f2a9c71-aa/pic one.png";
  const std::string sent = engine.call(
      "QueueMessage", R"({"chatId":"c1","text":"look at this\n- )" + ref + R"(","attachments":[")" + ref + R"("]})");
  ASSERT_EQ(sent.find("error"), std::string::npos) << sent;
  DocHost& host = this->host();
  ASSERT_TRUE(eventually([&] { return host.attachment_wait_running("c1"); }));
  EXPECT_EQ(queued("c1"), 1u);
  EXPECT_FALSE(sessions().last_request("c1"));

  // A commit that fails wakes nothing; the message still waits.
  EXPECT_EQ(engine.call("UploadCommit", R"({"uploadId":"3f2a9c71-aa","fileName":"pic one.png"})"),
            "error: Unknown or expired upload");
  EXPECT_EQ(queued("c1"), 1u);

  ASSERT_EQ(engine.call("UploadChunk", chunk_params("3f2a9c71-aa", 0, base::base64_encode("a picture"))), R"({"ok":true})");
  ASSERT_EQ(engine.call("UploadCommit", R"({"uploadId":"3f2a9c71-aa","fileName":"pic one.png"})"),
            R"({"path":")" + engine.services().uploads->pending_target("3f2a9c71-aa", "pic one.png").string() + R"("})");
  ASSERT_TRUE(eventually([&] { return sessions().last_request("c1").has_value(); }));
  const auto request = *sessions().last_request("c1");
  const std::string local = engine.services().uploads->pending_target("3f2a9c71-aa", "pic one.png").string();
  EXPECT_EQ(request.attachments, std::vector<std::string>{local});
  EXPECT_EQ(request.prompt.find("pending://"), std::string::npos) << request.prompt;
  EXPECT_NE(request.prompt.find("- " + local), std::string::npos) << request.prompt;
  EXPECT_EQ(queued("c1"), 0u);
}

// A message waiting for an upload arms one wait for its chat; the wait
// looks again every period and ends by itself once nothing waits for bytes
// any more. (Bytes arrive through a commit, which wakes the drains; bytes
// that appear while a pass of the wait is under way are delivered by that
// pass, as its drain finds them there.)
TEST_F(AttachmentRefs, TheAttachmentWaitEndsOnceNothingWaits) {
  create_chat("c1");
  const std::string ref = "pending://77aa88bb/late.pdf";
  const std::string sent = engine.call("QueueMessage", R"({"chatId":"c1","text":"","attachments":[")" + ref + R"("]})");
  ASSERT_EQ(sent.find("error"), std::string::npos) << sent;
  DocHost& host = this->host();
  ASSERT_TRUE(eventually([&] { return host.attachment_wait_running("c1"); }));
  auto handle = host.chat_docs()->open_local("c1");
  ASSERT_TRUE(handle);
  EXPECT_TRUE(host.awaits_attachments(**handle));
  // Arming again while one waits changes nothing.
  host.arm_attachment_wait(*handle);
  EXPECT_TRUE(host.attachment_wait_running("c1"));

  write_file(root() / "77aa88bb-late.pdf", "%PDF");
  EXPECT_FALSE(host.awaits_attachments(**handle));
  EXPECT_TRUE(eventually([&] { return !host.attachment_wait_running("c1"); }));
  // A pass that had already looked before the file appeared may have
  // delivered the message; otherwise it waits, still queued, for a drain.
  if (!sessions().last_request("c1")) {
    EXPECT_EQ(queued("c1"), 1u);
    host.kick_drains();
  }
  ASSERT_TRUE(eventually([&] { return sessions().last_request("c1").has_value(); }));
  EXPECT_EQ(sessions().last_request("c1")->attachments,
            std::vector<std::string>{(root() / "77aa88bb-late.pdf").string()});
}

}  // namespace
}  // namespace tavik::engine
