#pragma once
// The pieces of the upload store that images and visuals use besides the
// store's own operations (`Uploads::store_shown_image`, `store_visual`,
// `store_visual_assets`, `remove_visual`, `import_generated_image`, whose
// bodies live with these): recognising images by their first bytes, atomic
// writes into the store, the file-identity check of generated images, and
// chunked reads of the images inside a chat's own folder.
//
//   auto kind = uploads::sniff_image(bytes);                  // {"png", "image/png"}
//   auto chunk = uploads::read_chat_image_chunk("/p/shot.png", 0, "/p");

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/uploads/uploads.hpp"

namespace tavik::engine::uploads {

struct ImageKind {
  std::string_view extension;  // "png", "jpg", "webp", "gif"
  std::string_view mime_type;  // "image/png", ...
};

// The image the bytes begin with (PNG, JPEG, WebP or GIF), or none.
std::optional<ImageKind> sniff_image(std::string_view bytes);

// Writes `bytes` to a temporary file in the store's root and renames it over
// <root>/`file_name`. A failed rename is "failed to persist temporary file:
// <why>"; the temporary file never stays.
EngineResult<void> write_file_atomically(const Uploads& store, std::string_view file_name, std::string_view bytes);

// Whether two statuses describe the same unchanged regular file: device,
// inode, status-change time, size and modification time all equal.
bool same_file_state(const struct stat& a, const struct stat& b);

// A chunk of an image inside a chat's folder, reached without any link.
// Refusals: "Image path holds a NUL character", "Image is outside the
// chat's folder, or behind a link", "Image is not a file" (also for a FIFO
// or device swapped in meanwhile, never waited on), "Image is too large",
// "Not a PNG, JPEG, WebP, or GIF image", "Image content doesn't match its
// name".
EngineResult<AttachmentChunk> read_chat_image_chunk(std::string_view path, std::uint64_t offset,
                                                    const std::filesystem::path& chat_folder);

}  // namespace tavik::engine::uploads
