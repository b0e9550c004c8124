#pragma once
// Images agents produce, stored as the chat's uploads before their events
// reach the transcript: the images a tool result carries, and the files an
// agent generates. The transcript then refers to stored copies instead of
// carrying bytes or pointing at files that may vanish. All of it is blocking
// (the run driver runs it on the blocking pool and waits, so events keep
// their order).
//
//   auto stored = prepare_tool_result(uploads.get(), chat, std::move(result), images);
//   GeneratedImages generated(uploads, generated_root);
//   for (auto& event : generated.prepare(chat, std::move(event))) queue.push_back(std::move(event));

#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/schema.hpp"
#include "engine/core/error.hpp"
#include "engine/uploads/uploads.hpp"
#include "proto/agent.hpp"

namespace tavik::engine {

// An image a tool result carries: its media type and its bytes in base64.
struct ToolImage {
  std::string media_type;
  std::string base64;
};

// Only the first images of a result are looked at; the rest are dropped
// unread.
inline constexpr std::size_t kMaxToolImages = 4;

// Stores at most the first kMaxToolImages images under ids made from the
// chat, the tool call and the bytes; an image that does not decode or that
// the store refuses is logged "tool image rejected" and left out. The stored
// images in order.
std::vector<StoredImage> store_tool_result_images(Uploads& uploads, std::string_view chat_id,
                                                  std::string_view tool_call_id, std::span<const ToolImage> images);

// A tool result ready for the transcript, with the images that were stored.
struct PreparedToolResult {
  proto::AgentEvent::ToolResult result;
  std::vector<StoredImage> images;
};

// Stores the result's images (none without `uploads`: "tool image dropped:
// uploads are not configured"). When the result had images and none was
// stored, its preview paths go too: they would show files the stored images
// were meant to stand for.
PreparedToolResult prepare_tool_result(Uploads* uploads, std::string_view chat_id,
                                       proto::AgentEvent::ToolResult result, std::span<const ToolImage> images);

// The key that says whether a generated image is shown already: its id, or
// its path when it has none.
std::string generated_image_key(const proto::AgentEvent::GeneratedImage& image);

// The keys of the images a chat's transcript shows. Decodes only the
// entries that store an image part.
std::set<std::string, std::less<>> shown_image_keys(const doc::SessionDoc& doc);

// The tool call a generated image came from: its id without ":image".
std::string_view generated_image_call(std::string_view image_id);

// Copies an agent's generated image file into the uploads. The file must be
// a regular file inside `root` (the folder agents generate into), named by
// an absolute path and opened without links; refusals: "Generated image
// intake is not configured", and the store's own ("Generated image source is
// invalid or changed", input/output errors).
EngineResult<StoredImage> import_generated_image(Uploads* uploads, const std::filesystem::path& root,
                                                 std::string_view chat_id,
                                                 const proto::AgentEvent::GeneratedImage& image);

// The generated images of one run: each is imported and shown once.
class GeneratedImages {
 public:
  GeneratedImages(std::shared_ptr<Uploads> uploads, std::filesystem::path root,
                  std::set<std::string, std::less<>> shown = {})
      : uploads_(std::move(uploads)), root_(std::move(root)), shown_(std::move(shown)) {}

  // What to queue in place of `event`. A generated image (top-level or
  // inside subagent events, which keep their chain) becomes the event with
  // the stored image, nothing when it is shown already, or, when the import
  // fails, the end of its tool call and the error "Generated image
  // unavailable". Any other event is passed on as it is.
  std::vector<proto::AgentEvent> prepare(std::string_view chat_id, proto::AgentEvent event);

  bool shown(std::string_view key) const { return shown_.contains(key); }

 private:
  std::vector<proto::AgentEvent> prepare_image(std::string_view chat_id, proto::AgentEvent::GeneratedImage image);

  std::shared_ptr<Uploads> uploads_;
  std::filesystem::path root_;
  std::set<std::string, std::less<>> shown_;
};

}  // namespace tavik::engine
