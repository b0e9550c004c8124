/*
 * Turns images that come with agent events into stored copies. A tool result's base64 images go
 * through prepare_tool_result, which hands back the result beside what was stored. A generated
 * image goes through GeneratedImages::prepare, which looks inside nested subagent events, imports
 * the file and wraps what comes out in the same chain again. A store that is missing or refuses an
 * image is logged, and the result or a replacement for the event still goes on. The set of shown
 * keys is the state kept between calls, and shown_image_keys builds such a set from a chat's
 * document.
 */
#include "engine/sessions/tool_images.hpp"

#include <system_error>
#include <utility>
#include <variant>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "engine/sessions/helpers.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions";
constexpr std::string_view kImageSuffix = ":image";

// Chat "c1" and call "t1" give "c1:t1". Tool images and generated images both build their store
// key here, so a change to the form changes the ids of both.
std::string image_key_of(std::string_view chat_id, std::string_view tool_call_id) {
  std::string key(chat_id);
  key += ':';
  key += tool_call_id;
  return key;
}

EngineError refuse(std::string_view text) { return EngineError::other(std::string(text)); }

}  // namespace

std::vector<StoredImage> store_tool_result_images(Uploads& uploads, std::string_view chat_id,
                                                  std::string_view tool_call_id, std::span<const ToolImage> images) {
  std::vector<StoredImage> stored;
  const std::string key = image_key_of(chat_id, tool_call_id);
  // The index counts refused images too. Of six images the first four are tried, and if the second
  // does not decode, at most three are stored; the fifth does not move up into its place.
  for (std::size_t index = 0; index < images.size() && index < kMaxToolImages; ++index) {
    const ToolImage& image = images[index];
    auto bytes = base::base64_decode(proto::unicode::trim(image.base64));
    if (!bytes) {
      TAVIK_LOG_WARN(kTarget, "tool image rejected", {"chat", chat_id}, {"tool", tool_call_id}, {"index", index},
                     {"error", "not valid base64"});
      continue;
    }
    // The id is made from the key and the bytes, without the index, so the same bytes twice in one
    // result ask for the same id.
    auto put = uploads.store_shown_image(tool_image_id(key, *bytes), image.media_type, *bytes);
    if (!put) {
      TAVIK_LOG_WARN(kTarget, "tool image rejected", {"chat", chat_id}, {"tool", tool_call_id}, {"index", index},
                     {"error", put.error()});
      continue;
    }
    stored.push_back(std::move(*put));
  }
  return stored;
}

PreparedToolResult prepare_tool_result(Uploads* uploads, std::string_view chat_id,
                                       proto::AgentEvent::ToolResult result, std::span<const ToolImage> images) {
  // The result is moved first, so everything below has to read it through `prepared.result`; the
  // parameter is spent.
  PreparedToolResult prepared{std::move(result), {}};
  if (images.empty()) return prepared;
  if (uploads == nullptr)
    TAVIK_LOG_WARN(kTarget, "tool image dropped: uploads are not configured", {"chat", chat_id},
                   {"tool", prepared.result.id});
  else
    prepared.images = store_tool_result_images(*uploads, chat_id, prepared.result.id, images);
  // Reached both without a store and when each image was refused. One stored image is enough to
  // keep all the preview paths.
  if (prepared.images.empty() && !prepared.result.preview_paths.empty()) {
    prepared.result.preview_paths.clear();
    TAVIK_LOG_WARN(kTarget, "tool preview paths without stored images dropped", {"chat", chat_id},
                   {"tool", prepared.result.id});
  }
  return prepared;
}

std::string generated_image_key(const proto::AgentEvent::GeneratedImage& image) {
  return image.id.empty() ? image.path : image.id;
}

std::set<std::string, std::less<>> shown_image_keys(const doc::SessionDoc& doc) {
  std::set<std::string, std::less<>> keys;
  doc.walk_entries_newest_first(doc::SessionDoc::EntriesSought::WithImages,
                                [&](const doc::SessionMessageEntry& entry) {
                                  // The id goes before the path, in the same order as in
                                  // generated_image_key; the two have to stay in step for a stored
                                  // image to be recognised. Repeats fall together in the set.
                                  for (const auto& part : entry.parts)
                                    if (const auto* image = part.get_if<doc::MessagePart::Image>())
                                      keys.insert(image->id.empty() ? image->path : image->id);
                                  return true;
                                });
  return keys;
}

// "call7:image" gives "call7", and an id without the suffix comes back whole. The result views the
// caller's characters, so they have to outlive it.
std::string_view generated_image_call(std::string_view image_id) {
  if (image_id.ends_with(kImageSuffix)) image_id.remove_suffix(kImageSuffix.size());
  return image_id;
}

EngineResult<StoredImage> import_generated_image(Uploads* uploads, const fs::path& root, std::string_view chat_id,
                                                 const proto::AgentEvent::GeneratedImage& image) {
  if (uploads == nullptr || root.empty()) return std::unexpected(refuse("Generated image intake is not configured"));
  // The agent names the file; the store takes only files inside the folder
  // it generates into, and only as they were when it started copying. One
  // image of a chat keeps one stored copy.
  return uploads->import_generated_image(image.path, root, image_key_of(chat_id, generated_image_key(image)));
}

std::vector<proto::AgentEvent> GeneratedImages::prepare(std::string_view chat_id, proto::AgentEvent event) {
  // Unwrap nested subagent events down to the one that may carry an image.
  std::vector<std::string> chain;
  proto::AgentEvent* inner = &event;
  // `inner` points into `event`, so the event must stay in place while it is used. The chain lists
  // the outermost parent first. A subagent event with nothing inside ends the walk and is then
  // passed on like any event without an image.
  while (auto* sub = std::get_if<proto::AgentEvent::Subagent>(&inner->value)) {
    if (!sub->event.has_value()) break;
    chain.push_back(sub->parent_tool_use_id);
    inner = &*sub->event;
  }
  auto* image = std::get_if<proto::AgentEvent::GeneratedImage>(&inner->value);
  if (image == nullptr) {
    std::vector<proto::AgentEvent> out;
    out.push_back(std::move(event));
    return out;
  }
  std::vector<proto::AgentEvent> out = prepare_image(chat_id, std::move(*image));
  // Wrapping starts from the innermost parent: a chain of "a", "b" puts the event into "b" and
  // that into "a". After a failed import both replacement events get the whole chain.
  for (auto& made : out)
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      made = proto::AgentEvent{proto::AgentEvent::Subagent{*it, proto::Boxed<proto::AgentEvent>(std::move(made))}};
  return out;
}

std::vector<proto::AgentEvent> GeneratedImages::prepare_image(std::string_view chat_id,
                                                              proto::AgentEvent::GeneratedImage image) {
  std::vector<proto::AgentEvent> out;
  // Taken before the import, because a successful one replaces `image.path`, which is the key of
  // an image without an id.
  std::string key = generated_image_key(image);
  if (shown_.contains(key)) return out;
  auto stored = import_generated_image(uploads_.get(), root_, chat_id, image);
  if (stored) {
    // Noted only once the import has succeeded, so an image that failed is tried again when its
    // event comes again.
    shown_.insert(std::move(key));
    image.path = stored->path.string();
    image.mime_type = stored->mime_type;
    out.push_back(proto::AgentEvent{std::move(image)});
    return out;
  }
  TAVIK_LOG_WARN(kTarget, "generated image import failed", {"chat", chat_id}, {"error", stored.error()});
  proto::AgentEvent::ToolResult ended;
  ended.id = std::string(generated_image_call(image.id));
  out.push_back(proto::AgentEvent{std::move(ended)});
  out.push_back(proto::AgentEvent{proto::AgentEvent::Error{"Generated image unavailable"}});
  return out;
}

}  // namespace tavik::engine
