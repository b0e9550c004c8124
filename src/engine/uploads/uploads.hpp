#pragma once
// The upload store: the files the person attaches to messages, and the
// images and visuals agents put into their chats. Everything lies directly
// in one owner-only folder, the root; uploads still arriving wait beside it:
//
//   <root>/tmp/<upload id>/<index>.b64   chunks of an upload, base64 as sent
//   <root>/<id prefix>-[<digest>-]<clean name>   committed attachments
//   <root>/<clean id>-image.<ext>        images agents show
//   <root>/<clean id>-visual.luau        visuals, with their manifest
//   <root>/<clean id>-assets.json        (a JSON array of asset names) and
//   <root>/<clean id>-asset-<name>       assets
//   <root>/<sha-256 of key>-generated.<ext>  images agents generate
//
// Every stored name goes through `uploads::safe_file_name`. Folders the
// store makes are 0700 and files 0600. Reads never leave their folders: a
// path must lie inside one lexically and again once links are resolved.
//
//   auto uploads = Uploads::from_root_with_fallback(profile.uploads_dir, std::nullopt);
//   TAVIK_TRY(uploads->append("3f2a9c71-aa", "aGVsbG8=", 0));
//   auto path = TAVIK_TRY(uploads->commit("3f2a9c71-aa", "hello.txt"));   // <root>/3f2a9c71-hello.txt
//   auto chunk = TAVIK_TRY(uploads->read_chunk("pending://3f2a9c71-aa/hello.txt", 0, {}));
//
// Every operation but `remove_visual` does blocking file work: callers run
// it on the blocking pool. None takes a lock of its own; an upload's chunks
// are sent, then committed, one after the other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/upload_params.hpp"

namespace tavik::engine {

// One chunk of a file read back: at most kChunkBytes bytes from an offset.
struct AttachmentChunk {
  static constexpr std::uint64_t kChunkBytes = 45'000;

  std::string name;       // the file's own name
  std::string mime_type;  // its image type, or "application/octet-stream"
  std::string data;       // standard base64 of the chunk's bytes
  std::uint64_t next_offset = 0;
  bool done = false;

  friend bool operator==(const AttachmentChunk&, const AttachmentChunk&) = default;

  static constexpr auto json = json::record<AttachmentChunk>(
      "FileChunk", json::field<&AttachmentChunk::name>("name"),
      json::field<&AttachmentChunk::mime_type>("mimeType"), json::field<&AttachmentChunk::data>("data"),
      json::field<&AttachmentChunk::next_offset>("nextOffset"), json::field<&AttachmentChunk::done>("done"));
};
// What the chunk readers' methods answer.
using FileChunk = AttachmentChunk;

// A shown or generated image as stored.
struct StoredImage {
  std::filesystem::path path;
  std::string name;       // a shown image's clean display name; "generated.<ext>"
  std::string mime_type;  // found from the content
  std::uint64_t bytes = 0;
};

namespace uploads {

inline constexpr std::string_view kPendingPrefix = "pending://";
inline constexpr std::uint64_t kMaxUploadBytes = 33'554'432;  // 32 MiB, decoded
inline constexpr std::uint64_t kMaxChunkIndex = 1'000'000;
inline constexpr std::int64_t kUploadIdleSeconds = 600;       // swept after longer
inline constexpr std::size_t kMaxCleanName = 80;
inline constexpr std::uint64_t kMaxImageBytes = 10'485'760;   // 10 MiB
inline constexpr std::uint32_t kMaxImageSide = 4096;
inline constexpr std::uint64_t kMaxGeneratedBytes = 25'165'824;  // 24 MiB

// The last component of a "/"-separated path with every character but ASCII
// letters, digits, "-", "." and "_" turned into "_", cut to its last 80
// characters (so the extension survives); "upload" when nothing is left.
// "a/b/My photo (1).png" -> "My_photo__1_.png"; ".." -> "upload".
std::string safe_file_name(std::string_view name);

// The in-progress folder of an upload: `tmp`/<id>. An id is 1 to 64 ASCII
// letters, digits, "-" or "_"; anything else is "Invalid upload id".
EngineResult<std::filesystem::path> upload_dir(const std::filesystem::path& tmp, std::string_view upload_id);

// The chunk files of an upload folder, unsorted: entries named by a decimal
// index (a leading "+" and zeros allowed) and the extension "b64". Nothing
// for a folder that cannot be read.
std::vector<std::pair<std::uint64_t, std::filesystem::path>> chunk_files(const std::filesystem::path& dir);

// The image type a file name's extension names (PNG, JPEG, GIF, WebP, SVG,
// BMP, TIFF, AVIF, HEIC; any case), or none.
std::optional<std::string_view> image_mime_for_name(const std::filesystem::path& path);

// An absolute path as its components, the root first, with "." dropped and
// ".." folded (never above the root); nothing for a relative path. No file
// system access.
std::vector<std::string> lexical_components(std::string_view path);

// Whether `path` lies inside `folder`, below it by at least one component.
bool strictly_contains(const std::vector<std::string>& folder, const std::vector<std::string>& path);

// The paths listed under the first attachment heading the prompt builder
// writes ("Attached images (local files" or "Attached files (local files"):
// every later line of the shape "- <path>".
std::vector<std::string> attachment_lines_in(std::string_view text);

// `image="<reference>"`, the reference escaped as in an XML attribute.
std::string image_attribute(std::string_view reference);

// `text` with `reference` replaced by `local`: first in its image attribute
// form, then wherever else it occurs.
std::string rewrite_pending_ref(std::string_view text, std::string_view reference, std::string_view local);

// Shared by the store's readers and writers:

// Creates `dir` and its missing parents owner-only, and makes `dir` itself
// owner-only when it was there already.
EngineResult<void> make_private_dir(const std::filesystem::path& dir);

// The chunk of the opened `file` (`path` names it in failures) that starts
// at `offset`: at most 45,000 bytes; the next offset and the end come from
// its size when it was opened, whatever a shrinking or growing file gives.
EngineResult<AttachmentChunk> read_file_chunk(const base::RegularFile& file, const std::filesystem::path& path,
                                              std::uint64_t offset, std::string name, std::string mime_type);

}  // namespace uploads

class Uploads {
 public:
  // The store with `root`, reading also (never writing) `fallback`. Touches
  // no file.
  static std::shared_ptr<Uploads> from_root_with_fallback(std::filesystem::path root,
                                                          std::optional<std::filesystem::path> fallback);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& tmp() const { return tmp_; }
  std::vector<std::filesystem::path> fallbacks() const;

  // --- attachments ------------------------------------------------------------

  // Stores chunk `index` (next after the largest stored, when none is given)
  // of an upload, replacing one with the same index; sweeps first the uploads
  // nobody touched for more than ten minutes. Refusals: "Invalid upload id",
  // "Invalid chunk index", "Upload too large" (the upload is dropped).
  [[nodiscard]] EngineResult<void> append(std::string_view upload_id, std::string_view text,
                                          std::optional<std::uint64_t> index);
  // Joins the upload's chunks, decodes them and stores the file as
  // <first 8 characters of the id>-<clean name>, with the first 8 hex
  // digits of the id's SHA-256 and "-" before the name when the id is
  // longer than those 8 characters (`pending_target`); its path. With
  // `content_hash` (hexadecimal SHA-256 of the file) bytes that hash
  // otherwise are refused and the upload is dropped. Refusals: "Invalid
  // upload id", "Unknown or expired upload", "Upload is missing a chunk",
  // "upload is not valid base64: <fault>", "Upload too large", "Upload does
  // not match its content hash".
  [[nodiscard]] EngineResult<std::string> commit(std::string_view upload_id, std::string_view file_name,
                                                 std::optional<std::string_view> content_hash = std::nullopt);
  // A chunk of an attachment: a pending reference, a stored file (found by
  // its stored name when another device's path names it) or a file in one of
  // `extra_folders` (images only). Refusals: "Attachment path holds a NUL
  // character", "Attachment is outside the upload cache", "Attachment is not
  // a file" (also for a FIFO or device swapped in meanwhile, never waited
  // on), "Attachment is too large", "Attachment is not a supported image".
  [[nodiscard]] EngineResult<AttachmentChunk> read_chunk(std::string_view path, std::uint64_t offset,
                                                         const std::vector<std::filesystem::path>& extra_folders) const;
  // This device's copy of an attachment another device names by its own
  // path: the stored file of that name in the root or a fallback. None for
  // a pending reference, a path that exists here, or a name the store never
  // makes.
  std::optional<std::string> local_copy(std::string_view path) const;
  // The file a pending reference to `upload_id` and `file_name` stands for
  // (it need not exist).
  std::filesystem::path pending_target(std::string_view upload_id, std::string_view file_name) const;
  // The committed file of "pending://<upload id>/<file name>", once it exists.
  std::optional<std::string> resolve_pending(std::string_view reference) const;

  // --- shown images, visuals, generated images ---------------------------------

  // An image an agent shows, as <clean id>-image.<ext>. Refusals: "not a
  // PNG, JPEG, WebP, or GIF image", "an image is at most 10 MB", "unreadable
  // <ext> image: <why>", "a <w>x<h> image; images show at most 4096 pixels on
  // a side, so downscale it first".
  [[nodiscard]] EngineResult<StoredImage> store_shown_image(std::string_view id, std::string_view name,
                                                            std::string_view bytes);
  // A visual's script as <clean id>-visual.luau; its path.
  [[nodiscard]] EngineResult<std::string> store_visual(std::string_view id, std::string_view script);
  // A visual's assets and their manifest; nothing at all for none. A failure
  // leaves none of this call's assets behind.
  [[nodiscard]] EngineResult<void> store_visual_assets(std::string_view id,
                                                       const std::vector<proto::VisualAsset>& assets);
  // Removes a visual's script, the assets its manifest lists and the
  // manifest; failures are ignored.
  void remove_visual(std::string_view id);
  // Copies an image an agent generated at `source` inside `folder` into the
  // store as <sha-256 of key>-generated.<ext>, refusing links on the way and
  // any change to the file while it is copied. Refusals: "Generated image
  // source is invalid or changed", and input/output errors (among them
  // "Invalid generated image path").
  [[nodiscard]] EngineResult<StoredImage> import_generated_image(std::string_view source,
                                                                 const std::filesystem::path& folder,
                                                                 std::string_view key);

 private:
  Uploads(std::filesystem::path root, std::vector<std::filesystem::path> fallbacks);

  const std::filesystem::path root_;
  const std::filesystem::path tmp_;  // root_/"tmp"
  mutable std::shared_mutex fallbacks_mutex_;  // copied under it, never held across work
  std::vector<std::filesystem::path> fallbacks_;
};

}  // namespace tavik::engine
