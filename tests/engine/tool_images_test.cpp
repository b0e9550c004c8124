/*
 * Tests how pictures returned by tools, or generated as files, end up in an upload store, and what
 * a chat sees when that fails. The fixture gives each test its own temporary tree with a folder of
 * generated files and an upload store, and small helpers build the pictures and tool results. Tool
 * images arrive as base64 and go through prepare_tool_result or store_tool_result_images;
 * generated ones arrive as file paths in events and go through GeneratedImages::prepare. Results
 * are checked from three sides: the returned values, the number of files in the store and the
 * captured log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "engine/sessions/tool_images.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using Event = proto::AgentEvent;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view kChat = "chat-1";

// A 1x1 PNG.
const std::string kPng = *base::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

// The same picture with a different last byte of its (unchecked) trailer, so
// each copy is stored under its own id.
std::string png(int n) {
  std::string bytes = kPng;
  // The byte is appended, so png(0) is one byte longer than kPng and png(0) to png(5) all differ.
  bytes.push_back(static_cast<char>(n));
  return bytes;
}

// The space in front and the newline behind mean that each picture stored through this helper also
// shows that whitespace around the base64 is tolerated. The bytes need not be a picture:
// image("junk") is valid base64 with unusable contents.
ToolImage image(const std::string& bytes) { return ToolImage{"image/png", " " + base::base64_encode(bytes) + "\n"}; }

Event::ToolResult tool_result(std::string id, std::vector<std::string> previews = {}) {
  Event::ToolResult r;
  r.id = std::move(id);
  r.output = "shot";
  r.preview_paths = std::move(previews);
  return r;
}

// A directory that cannot be opened counts as 0, because the error_code overload gives an end
// iterator instead of throwing. Subfolders count as one entry and are not entered.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir, ec)) ++n;
  return n;
}

// Member order matters: generated_ is initialised from tmp_, so tmp_ must be declared first.
// Destruction runs in reverse, so the fixture lets go of the store before the temporary directory.
class ToolImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(generated_);
    uploads_ = Uploads::from_root_with_fallback(tmp_ / "uploads", std::nullopt);
  }

  fs::path write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  TempDir tmp_;
  fs::path generated_ = tmp_ / "generated";
  std::shared_ptr<Uploads> uploads_;
};

TEST_F(ToolImagesTest, AtMostTheFirstFourImagesAreStored) {
  LogCapture logs;
  std::vector<ToolImage> images;
  // Six distinct pictures are needed here: with equal bytes, the file count below could not tell
  // four stored images from fewer.
  for (int i = 0; i < 6; ++i) images.push_back(image(png(i)));
  auto prepared = prepare_tool_result(uploads_.get(), kChat, tool_result("call-1", {"/tmp/shot.png"}), images);
  ASSERT_EQ(prepared.images.size(), 4u);
  EXPECT_EQ(files_in(uploads_->root()), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(fs::exists(prepared.images[i].path));
    EXPECT_EQ(prepared.images[i].mime_type, "image/png");
    // Reading the bytes back ties position to content: result i must hold png(i), so the first
    // four are kept in their order.
    std::ifstream in(prepared.images[i].path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png(static_cast<int>(i)));
  }
  // Stored images keep the result's preview paths.
  EXPECT_EQ(prepared.result.preview_paths, std::vector<std::string>{"/tmp/shot.png"});
  // Images 4 and 5 are left out by the limit, which does not count as a rejection.
  EXPECT_TRUE(logs.with_message("tool image rejected").empty());
}

TEST_F(ToolImagesTest, ImagesThatDoNotDecodeOrStoreAreRejectedOneByOne) {
  LogCapture logs;
  // By index: 0 is stored, 1 is not base64, 2 decodes but is no picture, 3 is stored. The limit of
  // four counts images looked at, not images stored, so two failures do not make room for index 4.
  const std::vector<ToolImage> images = {image(png(0)), ToolImage{"image/png", "not base64 !"},
                                         image("plain text, no picture"), image(png(3)), image(png(4))};
  auto stored = store_tool_result_images(*uploads_, kChat, "call-2", images);
  ASSERT_EQ(stored.size(), 2u);  // the fifth is never looked at
  auto rejected = logs.with_message("tool image rejected");
  ASSERT_EQ(rejected.size(), 2u);
  // The logged index is the zero-based position in the input, not a running number of rejections.
  EXPECT_EQ(rejected[0].field("index"), "1");
  EXPECT_EQ(rejected[1].field("index"), "2");
  EXPECT_EQ(rejected[1].field("error"), "not a PNG, JPEG, WebP, or GIF image");
  for (const auto& e : rejected) {
    EXPECT_EQ(e.field("chat"), kChat);
    EXPECT_EQ(e.field("tool"), "call-2");
  }
}

TEST_F(ToolImagesTest, PreviewPathsGoOnlyWhenImagesCameAndNoneWasStored) {
  {
    LogCapture logs;
    auto prepared = prepare_tool_result(nullptr, kChat, tool_result("call-3", {"/tmp/a.png"}),
                                        std::vector<ToolImage>{image(png(0)), image(png(1))});
    EXPECT_TRUE(prepared.images.empty());
    EXPECT_TRUE(prepared.result.preview_paths.empty());
    // Two images were passed, but a missing store is reported once for the whole result.
    EXPECT_EQ(logs.with_message("tool image dropped: uploads are not configured").size(), 1u);
    EXPECT_EQ(logs.with_message("tool preview paths without stored images dropped").size(), 1u);
  }
  {
    // Here the store exists and the base64 is valid; the contents are what fails. The preview
    // paths must go just as they do without a store.
    auto prepared = prepare_tool_result(uploads_.get(), kChat, tool_result("call-4", {"/tmp/b.png"}),
                                        std::vector<ToolImage>{image("junk")});
    EXPECT_TRUE(prepared.result.preview_paths.empty());
  }
  {
    LogCapture logs;
    // With no images at all there is nothing to replace the preview path, so it stays and nothing
    // is logged.
    auto prepared = prepare_tool_result(uploads_.get(), kChat, tool_result("call-5", {"/tmp/c.png"}), {});
    EXPECT_EQ(prepared.result.preview_paths, std::vector<std::string>{"/tmp/c.png"});
    EXPECT_TRUE(logs.events().empty());
  }
}

TEST_F(ToolImagesTest, AGeneratedImageIsImportedAndShownOnce) {
  const auto file = write(generated_ / "session" / "pic.png", kPng);
  GeneratedImages images(uploads_, generated_);
  // The last field is empty, yet the prepared event must say image/png, so prepare has to fill in
  // the type itself.
  Event event{Event::GeneratedImage{"call-1:image", file.string(), "pic.png", ""}};

  auto first = images.prepare(kChat, event);
  ASSERT_EQ(first.size(), 1u);
  const auto& stored = std::get<Event::GeneratedImage>(first[0].value);
  EXPECT_EQ(stored.id, "call-1:image");
  EXPECT_NE(stored.path, file.string());
  EXPECT_TRUE(fs::path(stored.path).parent_path() == uploads_->root());
  EXPECT_EQ(stored.mime_type, "image/png");
  EXPECT_TRUE(images.shown("call-1:image"));

  // The same id a second time yields no event at all, neither a repeat nor an error.
  EXPECT_TRUE(images.prepare(kChat, event).empty());

  // An image the transcript already shows is not imported again.
  auto transcript = *doc::SessionDoc::init(kChat);
  doc::SessionMessageEntry entry;
  entry.id = "m1";
  entry.parts.push_back({doc::MessagePart::Image{"call-2:image", "/stored.png", "x.png", "image/png"}});
  ASSERT_TRUE(transcript->push_message(entry));
  // A new object has not seen any event, so the ids already in the transcript must be handed to
  // it. The source file still exists, so the empty result comes from the id and not from a failed
  // import.
  GeneratedImages again(uploads_, generated_, shown_image_keys(*transcript));
  EXPECT_TRUE(again.prepare(kChat, Event{Event::GeneratedImage{"call-2:image", file.string(), "x", ""}}).empty());
  EXPECT_EQ(files_in(uploads_->root()), 1u);
}

TEST_F(ToolImagesTest, AFailedImportEndsTheToolCallWithAnError) {
  // This is a valid picture, so the cases using it fail because of where it lies, not what it
  // holds.
  const auto outside = write(tmp_ / "elsewhere" / "secret.png", kPng);
  fs::create_symlink(outside, generated_ / "link.png");
  const std::string kChanged = "Generated image source is invalid or changed";
  struct Case {
    std::string name;
    std::shared_ptr<Uploads> uploads;
    std::string id;
    std::string path;
    std::string error;
    std::string_view call;
  };
  // Only the missing file reports a resolve error of its own; the other paths share one message.
  // The id "call-3" has no ":image" ending and must come back whole as the call id.
  const Case cases[] = {
      {"missing file", uploads_, "call-1:image", (generated_ / "gone.png").string(),
       "io: could not resolve " + (generated_ / "gone.png").string() + ": No such file or directory", "call-1"},
      {"outside the folder", uploads_, "call-2:image", outside.string(), kChanged, "call-2"},
      {"climbing out", uploads_, "call-3", (generated_ / ".." / "elsewhere" / "secret.png").string(), kChanged,
       "call-3"},
      {"through a link", uploads_, "call-4:image", (generated_ / "link.png").string(), kChanged, "call-4"},
      {"a folder", uploads_, "call-5:image", generated_.string(), kChanged, "call-5"},
      {"a relative name", uploads_, "call-7:image", "pic.png", kChanged, "call-7"},
      {"no store", nullptr, "call-6:image", outside.string(), "Generated image intake is not configured", "call-6"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    GeneratedImages images(c.uploads, generated_);
    auto out = images.prepare(kChat, Event{Event::GeneratedImage{c.id, c.path, "x.png", ""}});
    ASSERT_EQ(out.size(), 2u) << c.name;
    // The tool result comes first and the error second. The null check has to be an ASSERT, since
    // the lines after it dereference the pointer.
    const auto* ended = std::get_if<Event::ToolResult>(&out[0].value);
    ASSERT_NE(ended, nullptr) << c.name;
    EXPECT_EQ(ended->id, c.call) << c.name;
    EXPECT_FALSE(ended->output) << c.name;
    EXPECT_TRUE(ended->preview_paths.empty()) << c.name;
    EXPECT_EQ(out[1], Event{Event::Error{"Generated image unavailable"}}) << c.name;
    auto warned = logs.with_message("generated image import failed");
    ASSERT_EQ(warned.size(), 1u) << c.name;
    // The precise cause goes to the log only; the chat gets the same general text in each case.
    EXPECT_EQ(warned[0].field("error"), c.error) << c.name;
    // A failed import must not mark its id as shown.
    EXPECT_FALSE(images.shown(c.id)) << c.name;
  }
  EXPECT_EQ(files_in(uploads_->root()), 0u);
}

TEST_F(ToolImagesTest, SubagentImagesKeepTheirChain) {
  const auto file = write(generated_ / "pic.png", kPng);
  GeneratedImages images(uploads_, generated_);
  Event inner{Event::GeneratedImage{"sub-call:image", file.string(), "pic.png", ""}};
  // Built from the inside out, so unwrapping below meets "outer-agent" first, then "inner-agent",
  // then the image.
  Event nested{Event::Subagent{"inner-agent", proto::Boxed<Event>(inner)}};
  Event outer{Event::Subagent{"outer-agent", proto::Boxed<Event>(nested)}};

  auto out = images.prepare(kChat, outer);
  ASSERT_EQ(out.size(), 1u);
  const auto& a = std::get<Event::Subagent>(out[0].value);
  EXPECT_EQ(a.parent_tool_use_id, "outer-agent");
  const auto& b = std::get<Event::Subagent>(a.event->value);
  EXPECT_EQ(b.parent_tool_use_id, "inner-agent");
  EXPECT_EQ(fs::path(std::get<Event::GeneratedImage>(b.event->value).path).parent_path(), uploads_->root());

  // A failed one yields both replacement events, each wrapped the same way.
  Event broken{Event::Subagent{"outer-agent", proto::Boxed<Event>(Event{Event::GeneratedImage{
                                                  "c9:image", (generated_ / "none.png").string(), "n", ""}})}};
  out = images.prepare(kChat, broken);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& e : out) EXPECT_EQ(std::get<Event::Subagent>(e.value).parent_tool_use_id, "outer-agent");

  // Other events pass unchanged.
  Event plain{Event::TextDelta{"hi"}};
  EXPECT_EQ(images.prepare(kChat, plain), std::vector<Event>{plain});
}

// The mark is removed only at the very end: "call-1:image" gives "call-1", while "a:image:b" keeps
// its mark in the middle.
TEST(GeneratedImageCall, DropsOnlyATrailingImageMark) {
  EXPECT_EQ(generated_image_call("call-1:image"), "call-1");
  EXPECT_EQ(generated_image_call("call-1"), "call-1");
  EXPECT_EQ(generated_image_call("a:image:b"), "a:image:b");
}

}  // namespace
}  // namespace tavik::engine
