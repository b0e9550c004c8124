#include "engine/doc_host/uploads.hpp"

#include <stb/stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/id.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

std::unexpected<EngineError> refuse(std::string text) { return std::unexpected(EngineError::other(std::move(text))); }

// The id becomes a folder name under chunks_dir(), so it may hold no dot and no separator: "../x"
// is refused before any path is built from it.
bool valid_upload_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Changes A to Z only, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The views point at string literals, so a copy costs little and stays valid for the whole run.
struct ImageFormat {
  std::string_view name;       // for messages: "PNG"
  std::string_view extension;  // of stored files: "png"
  std::string_view mime_type;
};
constexpr ImageFormat kPng{"PNG", "png", "image/png"};
constexpr ImageFormat kJpeg{"JPEG", "jpg", "image/jpeg"};
constexpr ImageFormat kWebp{"WebP", "webp", "image/webp"};
constexpr ImageFormat kGif{"GIF", "gif", "image/gif"};

// The image format the bytes begin with.
std::optional<ImageFormat> sniff_image(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return kPng;
  if (bytes.starts_with("\xFF\xD8\xFF")) return kJpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return kGif;
  // RIFF is a container that other formats such as WAV use too, so the tag at offset 8 decides;
  // bytes 4 to 7 hold a length and are skipped. The size test must come first, because substr
  // throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return kWebp;
  return std::nullopt;
}

// The image format a file name claims.
std::optional<ImageFormat> image_format_of_name(const fs::path& path) {
  // extension() keeps the dot and the case is folded, so "PHOTO.JPG" is looked up as ".jpg".
  const std::string ext = lower_ascii(path.extension().string());
  if (ext == ".png") return kPng;
  if (ext == ".jpg" || ext == ".jpeg") return kJpeg;
  if (ext == ".webp") return kWebp;
  if (ext == ".gif") return kGif;
  return std::nullopt;
}

std::string mime_type_of(const fs::path& path) {
  if (auto image = image_format_of_name(path)) return std::string(image->mime_type);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".json", "application/json"},
      {".csv", "text/csv"},
      {".html", "text/html"},
      {".svg", "image/svg+xml"},
      {".zip", "application/zip"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  }};
  const std::string ext = lower_ascii(path.extension().string());
  for (auto [e, type] : kTypes)
    if (ext == e) return std::string(type);
  // An unlisted or absent extension is served as plain binary data rather than refused.
  return "application/octet-stream";
}

// A file name reduced to its last component, with nothing a path or a shell
// would read specially.
std::string clean_file_name(std::string_view name) {
  // Both kinds of slash are cut on every platform: "C:\docs\a.txt" becomes "a.txt". A name that
  // ends in a slash is left empty and takes the fallback name below.
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters; the cast keeps them in the name.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f || c == ':' ? '_' : c);
  }
  if (out.empty() || out == "." || out == "..") return "attachment";
  return out;
}

// canonical() needs the path to exist, so a missing file gives nullopt just as an unreadable one
// does. Callers treat that as lying within no root.
std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// The chunk of the file at `path` (`size` bytes) starting at `offset`.
EngineResult<FileChunk> chunk_of(const fs::path& path, std::uint64_t size, std::uint64_t offset,
                                 std::string mime_type) {
  // An offset past the end is pulled back to it: with size 10 and offset 25, start and end are
  // both 10, and the reply is an empty chunk marked done.
  const std::uint64_t start = std::min(offset, size);
  const std::uint64_t end = std::min(start + FileChunk::kChunkBytes, size);
  std::string bytes(end - start, '\0');
  if (!bytes.empty()) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read sets the fail bit as well, so a file that shrank since its size was taken gives
    // an error, not a chunk padded with zero bytes.
    if (!in) return std::unexpected(base::io_error_from_errno("read", path, errno));
  }
  FileChunk chunk;
  chunk.name = path.filename().string();
  chunk.mime_type = std::move(mime_type);
  chunk.data = base::base64_encode(bytes);
  chunk.next_offset = end;
  // True as soon as this chunk reaches the end, so a file exactly one chunk long needs no second,
  // empty request. Until then the caller passes next_offset back as the next offset.
  chunk.done = start + FileChunk::kChunkBytes >= size;
  return chunk;
}

// Creates the parent folders on the way, so no caller has to prepare its folder before the first
// write.
EngineResult<void> write_private(const fs::path& path, std::string_view bytes) {
  if (auto made = base::create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  if (auto written = base::write_file_atomic(path, bytes); !written) return std::unexpected(written.error());
  return {};
}

}  // namespace

// Chunks may arrive in any order, and sending an index again replaces its file, so a retry does no
// harm.
EngineResult<void> Uploads::append(std::string_view upload_id, std::uint64_t index, std::string_view text) {
  if (!valid_upload_id(upload_id)) return refuse("Invalid upload id");
  if (index > kMaxChunkIndex) return refuse("Invalid chunk index");
  // Held from the sum through the write: otherwise two chunks could each fit beside the same old
  // total and together exceed the limit.
  std::unique_lock lock(mutex_);
  const fs::path dir = chunks_dir() / std::string(upload_id);
  const std::string own = std::to_string(index);
  // Base64 text is a third longer than its bytes: measure what it decodes to.
  std::uint64_t stored = text.size();
  std::error_code ec;
  // The file about to be replaced is left out, so a resent chunk is not counted twice. For the
  // first chunk the folder doesn't exist yet; with an error code passed, the iterator is then
  // simply at its end.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename() != own) stored += entry.file_size(ec);
  // Four characters carry three bytes, so 4000 characters measure as 3000. commit checks the true
  // decoded size again.
  if (stored / 4 * 3 > kMaxAttachmentBytes) return refuse("Upload too large");
  return write_private(dir / own, text);
}

// The chunk folder goes once the file is stored, so a second commit of the same id finds no chunks
// and is refused.
EngineResult<std::string> Uploads::commit(std::string_view upload_id, std::string_view file_name) {
  if (!valid_upload_id(upload_id)) return refuse("Invalid upload id");
  std::unique_lock lock(mutex_);
  const fs::path dir = chunks_dir() / std::string(upload_id);
  std::vector<std::pair<std::uint64_t, fs::path>> chunks;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::uint64_t index = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), index);
    // The whole name must be a number: "12x" parses as 12 but stops before the end, so it is
    // passed over.
    if (err == std::errc() && end == name.data() + name.size()) chunks.emplace_back(index, entry.path());
  }
  if (chunks.empty()) return refuse("Unknown or expired upload");
  // Directory order is unspecified, and sorting by name would put "10" before "2"; the pairs sort
  // by number.
  std::ranges::sort(chunks);
  std::string text;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // After sorting, position and index must agree: with chunks 0, 1 and 3 the loop stops at i =
    // 2, where it finds 3.
    if (chunks[i].first != i) return refuse("Upload is missing a chunk");
    auto part = base::read_file(chunks[i].second);
    if (!part) return std::unexpected(part.error());
    text += *part;
  }
  // Decoded only once joined, as a chunk may end in the middle of a four-character base64 group.
  auto bytes = proto::decode_base64(text);
  if (!bytes) return refuse("upload is not valid base64: " + bytes.error());
  if (bytes->size() > kMaxAttachmentBytes) return refuse("Upload too large");
  // The fresh id in front keeps two uploads of the same file name apart.
  const fs::path path = attachments_dir() / (base::new_id() + "-" + clean_file_name(file_name));
  TAVIK_TRY(write_private(path, *bytes));
  // Comes after the write, so a failed write leaves the chunks for another commit. An error here
  // is ignored, since the attachment is already stored.
  fs::remove_all(dir, ec);
  committed_[std::string(upload_id)] = path;
  return path.string();
}

EngineResult<FileChunk> Uploads::read_chunk(std::string_view path, std::uint64_t offset,
                                            const std::vector<std::string>& chat_folders) const {
  constexpr std::string_view kPending = "pending://";
  constexpr std::string_view kOutside = "Attachment is outside the upload cache";
  std::shared_lock lock(mutex_);
  fs::path target;
  if (path.starts_with(kPending)) {
    std::string_view id = path.substr(kPending.size());
    id = id.substr(0, id.find('/'));
    auto it = committed_.find(id);
    if (it == committed_.end()) return refuse(std::string(kOutside));
    target = it->second;
  } else {
    target = fs::path(std::string(path));
    if (!target.is_absolute()) return refuse(std::string(kOutside));
  }
  // Links are followed and ".." folded before the comparison, so neither
  // leads out of a root.
  auto real = real_path(target);
  // False when either side could not be resolved, so a missing folder admits nothing.
  auto within = [&](const std::optional<fs::path>& root) {
    return root && real && base::path_is_within(*real, *root);
  };
  bool in_store = within(real_path(root_)) || (fallback_ && within(real_path(*fallback_)));
  bool in_chat = false;
  if (!in_store)
    for (const auto& folder : chat_folders) in_chat = in_chat || within(real_path(folder));
  // Nothing is read on this branch. With no real path to compare, the path as written only chooses
  // which refusal the caller sees.
  if (!real) {
    const fs::path normal = target.lexically_normal();
    const bool inside = base::path_is_within(normal, root_) ||
                        std::ranges::any_of(chat_folders, [&](const std::string& f) {
                          return base::path_is_within(normal, fs::path(f));
                        });
    return refuse(std::string(inside ? "Attachment is not a file" : kOutside));
  }
  if (!in_store && !in_chat) return refuse(std::string(kOutside));
  std::error_code ec;
  if (!fs::is_regular_file(*real, ec)) return refuse("Attachment is not a file");
  const std::uint64_t size = fs::file_size(*real, ec);
  if (ec) return std::unexpected(base::io_error_from_errno("read", *real, ec.value()));
  if (size > kMaxAttachmentBytes) return refuse("Attachment is too large");
  // Outside the store only images are served: a chat's folder holds the
  // person's own files.
  if (!in_store && !image_format_of_name(*real)) return refuse("Attachment is not a supported image");
  // Name, type and bytes all come from the resolved path, so a link called "a.png" that points to
  // "notes.txt" is treated as the text file.
  return chunk_of(*real, size, offset, mime_type_of(*real));
}

EngineResult<StoredImage> Uploads::store_shown_image(std::string_view id, std::string_view,
                                                     std::string_view bytes) {
  // The format comes from the bytes alone; the second parameter is left unnamed and has no say.
  auto format = sniff_image(bytes);
  if (!format) return refuse("not a PNG, JPEG, WebP, or GIF image");
  // Checked before the stb call below, which takes the length as an int.
  if (bytes.size() > kMaxImageBytes) return refuse("an image is at most 10 MB");
  int width = 0;
  int height = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // stb_image has no WebP support, so libwebp reads that header. Either way only the dimensions
  // are read and no pixels are decoded.
  if (format->extension == kWebp.extension) {
    if (!WebPGetInfo(data, bytes.size(), &width, &height))
      return refuse("unreadable WebP image: invalid WebP header");
  } else {
    int channels = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels))
      return refuse(std::string("unreadable ") + std::string(format->name) + " image: " + stbi_failure_reason());
  }
  if (width > static_cast<int>(kMaxImageSide) || height > static_cast<int>(kMaxImageSide))
    return refuse("a " + std::to_string(width) + "x" + std::to_string(height) + " image; images show at most " +
                  std::to_string(kMaxImageSide) + " pixels on a side, so downscale it first");
  const fs::path path = images_dir() / (std::string(id) + "-image." + std::string(format->extension));
  {
    // The checks above touch no shared state, so the lock covers the write alone.
    std::unique_lock lock(mutex_);
    TAVIK_TRY(write_private(path, bytes));
  }
  return StoredImage{path, std::string(format->mime_type), bytes.size()};
}

EngineResult<void> Uploads::store_visual_assets(std::string_view id, const std::vector<proto::VisualAsset>& assets) {
  std::unique_lock lock(mutex_);
  std::map<std::string, std::string> index;  // asset name -> stored file name
  for (const auto& asset : assets) {
    // For id "v1" and asset "logo" the file is "v1-asset-logo". remove_visual finds files by this
    // pattern, so the two must change together.
    const std::string file = std::string(id) + "-asset-" + asset.name;
    TAVIK_TRY(write_private(visuals_dir() / file, asset.bytes));
    index[asset.name] = file;
  }
  // Written last, so the index names only files that were stored. If an asset fails, the method
  // returns before this, and the files already written stay until remove_visual is called.
  return write_private(visuals_dir() / (std::string(id) + "-assets.json"), json::to_text(index));
}

EngineResult<std::string> Uploads::store_visual(std::string_view id, std::string_view script) {
  std::unique_lock lock(mutex_);
  const fs::path path = visuals_dir() / (std::string(id) + "-visual.luau");
  TAVIK_TRY(write_private(path, script));
  return path.string();
}

void Uploads::remove_visual(std::string_view id) {
  std::unique_lock lock(mutex_);
  const std::string prefix = std::string(id) + "-";
  std::error_code ec;
  // Collected first and removed afterwards, because it is unspecified whether a directory iterator
  // notices changes made while it runs.
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(visuals_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    // The hyphen in the prefix keeps id "v1" from matching "v10-visual.luau".
    if (name == prefix + "visual.luau" || name == prefix + "assets.json" || name.starts_with(prefix + "asset-"))
      doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) fs::remove(path, ec);
}

EngineResult<FileChunk> read_chat_image_chunk(const fs::path& folder, std::string_view path, std::uint64_t offset) {
  constexpr std::string_view kOutside = "Image is outside the chat's folder, or behind a link";
  const fs::path given = fs::path(std::string(path));
  // Folding ".." before the check exposes a path that climbs out: "a/../../x.png" under /c becomes
  // /x.png and is refused.
  const fs::path full = (given.is_absolute() ? given : folder / given).lexically_normal();
  const fs::path base = folder.lexically_normal();
  const fs::path relative = full.lexically_relative(base);
  if (!base::path_is_within(full, base) || relative.empty() || relative == ".") return refuse(std::string(kOutside));
  // No link on the way from the folder to the file: a link could lead out of
  // the folder after the check.
  fs::path walk = base;
  std::error_code ec;
  for (const auto& part : relative) {
    walk /= part;
    // symlink_status describes the link itself, where status would follow it and report the
    // target.
    auto status = fs::symlink_status(walk, ec);
    if (ec) break;  // missing: reported below
    if (fs::is_symlink(status)) return refuse(std::string(kOutside));
  }
  auto real = real_path(full);
  auto real_folder = real_path(base);
  // The folder is resolved too, since it may itself be reached through a link; comparing a real
  // path with an unresolved one would then refuse its own files.
  if (real && real_folder && !base::path_is_within(*real, *real_folder)) return refuse(std::string(kOutside));
  if (!real || !fs::is_regular_file(*real, ec)) return refuse("Image is not a file");
  auto format = image_format_of_name(*real);
  if (!format) return refuse("Not a PNG, JPEG, WebP, or GIF image");
  // Twelve bytes are the most sniff_image looks at, for WebP. A shorter file is cut to what was
  // read, so no padding takes part in the match.
  std::string head(12, '\0');
  {
    std::ifstream in(*real, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  auto sniffed = sniff_image(head);
  // Comparing types lets ".jpg" and ".jpeg" both stand for JPEG content, while PNG bytes named
  // "x.jpg" are refused.
  if (!sniffed || sniffed->mime_type != format->mime_type) return refuse("Image content doesn't match its name");
  const std::uint64_t size = fs::file_size(*real, ec);
  if (ec) return std::unexpected(base::io_error_from_errno("read", *real, ec.value()));
  if (size > Uploads::kMaxImageBytes) return refuse("Image is too large");
  return chunk_of(*real, size, offset, std::string(format->mime_type));
}

}  // namespace tavik::engine
