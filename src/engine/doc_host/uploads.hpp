#pragma once
// The store of files that move through the engine: attachments the person
// uploads into chats (in base64 chunks, then committed), images and visuals
// agents show in their turns, and chunked reads of stored attachments and of
// images in a chat's own folder. Everything lives under one base folder:
//
//   <base>/chunks/<upload id>/<index>   chunks of an upload not yet committed
//   <base>/attachments/<id>-<name>      committed attachments
//   <base>/images/<id>-image.<ext>      images shown by agents
//   <base>/visuals/<id>-visual.luau     visuals shown by agents, with their
//                 <id>-assets.json      asset index and
//                 <id>-asset-<name>     assets
//
// Reads never leave their roots: a path is resolved to its real path (links
// followed, ".." folded) before it is compared with a root, whole component
// by whole component.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/upload_params.hpp"

namespace tavik::engine {

// One chunk of a file read back: at most kChunkBytes bytes from an offset.
struct FileChunk {
  static constexpr std::uint64_t kChunkBytes = 45'000;

  std::string name;       // the file's own name
  std::string mime_type;  // "application/octet-stream" when the name says nothing
  std::string data;       // standard base64 of the chunk's bytes
  std::uint64_t next_offset = 0;
  bool done = false;

  friend bool operator==(const FileChunk&, const FileChunk&) = default;

  static constexpr auto json = json::record<FileChunk>(
      "FileChunk", json::field<&FileChunk::name>("name"), json::field<&FileChunk::mime_type>("mimeType"),
      json::field<&FileChunk::data>("data"), json::field<&FileChunk::next_offset>("nextOffset"),
      json::field<&FileChunk::done>("done"));
};

// An image stored for a running turn.
struct StoredImage {
  std::filesystem::path path;
  std::string mime_type;
  std::uint64_t bytes = 0;
};

class Uploads {
 public:
  static constexpr std::uint64_t kMaxAttachmentBytes = 33'554'432;  // 32 MiB
  static constexpr std::uint64_t kMaxImageBytes = 10'485'760;       // 10 MiB
  static constexpr std::uint32_t kMaxImageSide = 4096;
  static constexpr std::uint64_t kMaxChunkIndex = 1'000'000;

  // Uploads live under `root`; `fallback` is an older folder still read from.
  static std::shared_ptr<Uploads> from_root_with_fallback(std::filesystem::path root,
                                                          std::optional<std::filesystem::path> fallback) {
    return std::shared_ptr<Uploads>(new Uploads(std::move(root), std::move(fallback)));
  }
  const std::filesystem::path& root() const { return root_; }

  // Stores chunk `index` of an upload, replacing one with the same index.
  // Refusals: "Invalid upload id", "Invalid chunk index", "Upload too large".
  [[nodiscard]] EngineResult<void> append(std::string_view upload_id, std::uint64_t index, std::string_view text);
  // Joins the upload's chunks, decodes them and stores the attachment; its
  // path. Refusals: "Invalid upload id", "Unknown or expired upload", "Upload
  // is missing a chunk", "upload is not valid base64: <fault>", "Upload too
  // large".
  [[nodiscard]] EngineResult<std::string> commit(std::string_view upload_id, std::string_view file_name);
  // A chunk of a stored attachment ("pending://<upload id>" names the one an
  // upload committed) or of an image in one of `chat_folders`. Refusals:
  // "Attachment is outside the upload cache", "Attachment is not a file",
  // "Attachment is too large", "Attachment is not a supported image".
  [[nodiscard]] EngineResult<FileChunk> read_chunk(std::string_view path, std::uint64_t offset,
                                                   const std::vector<std::string>& chat_folders) const;

  // An image the agent shows, stored as "<id>-image.<ext>". Refusals: "not a
  // PNG, JPEG, WebP, or GIF image", "an image is at most 10 MB", "unreadable
  // <format> image: <why>", "a <w>x<h> image; images show at most 4096 pixels
  // on a side, so downscale it first".
  [[nodiscard]] EngineResult<StoredImage> store_shown_image(std::string_view id, std::string_view name,
                                                            std::string_view bytes);
  [[nodiscard]] EngineResult<void> store_visual_assets(std::string_view id,
                                                       const std::vector<proto::VisualAsset>& assets);
  // The stored script's path.
  [[nodiscard]] EngineResult<std::string> store_visual(std::string_view id, std::string_view script);
  // Removes a visual's script, index and assets; failures are ignored.
  void remove_visual(std::string_view id);

  std::filesystem::path chunks_dir() const { return root_ / "chunks"; }
  std::filesystem::path attachments_dir() const { return root_ / "attachments"; }
  std::filesystem::path images_dir() const { return root_ / "images"; }
  std::filesystem::path visuals_dir() const { return root_ / "visuals"; }

 private:
  Uploads(std::filesystem::path root, std::optional<std::filesystem::path> fallback)
      : root_(std::move(root)), fallback_(std::move(fallback)) {}

  std::filesystem::path root_;
  std::optional<std::filesystem::path> fallback_;
  // Writers of the store take it exclusively, readers shared, so a read never
  // sees a commit half done.
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> committed_;  // upload id -> attachment
};

// A chunk of an image inside a chat's folder. `folder` is the chat's folder
// (absolute); `path` is absolute or relative to it. Refusals: "Image is
// outside the chat's folder, or behind a link", "Image is not a file", "Not a
// PNG, JPEG, WebP, or GIF image", "Image content doesn't match its name",
// "Image is too large".
[[nodiscard]] EngineResult<FileChunk> read_chat_image_chunk(const std::filesystem::path& folder,
                                                            std::string_view path, std::uint64_t offset);

}  // namespace tavik::engine
