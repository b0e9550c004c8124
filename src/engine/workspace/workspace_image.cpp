// Image previews in chunks, tied together by the whole file's content hash:
// the engine keeps nothing between chunk requests.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/workspace/workspace_files.hpp"

namespace tavik::engine {
namespace {

// Judges by the name alone, never by the content. The text after the last dot counts, in either
// case: "Photo.JPG" gives image/jpeg. A name without a dot, one ending in a dot and one like
// ".png", whose only dot comes first, have no type.
std::optional<std::string_view> image_mime_type(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  if (!base::is_valid_utf8(name.substr(dot + 1))) return std::nullopt;
  const std::string ext = base::ascii_lower(name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  return std::nullopt;
}

}  // namespace

WorkspaceFilesResult<WorkspaceImageChunk> read_image_blocking(const std::filesystem::path& root,
                                                              const WorkspaceRelativePath& relative,
                                                              const proto::ReadWorkspaceImageRequest& request) {
  using E = WorkspaceFilesError;
  // A path without names is the workspace root; its empty name has no extension and is refused as
  // an unsupported format.
  const std::string name = relative.names().empty() ? std::string() : relative.names().back();
  auto mime = image_mime_type(name);
  if (!mime) return std::unexpected(E::unsupported("Unsupported workspace image format"));
  // The first chunk may come without a hash. Later ones must send back the hash they were given,
  // which is what ties them to the same content.
  if (request.offset != 0 && !request.expected_content_hash)
    return std::unexpected(E::invalid("Image continuation requires a content hash"));
  // The file's status is taken four times: `a` and `c` by path, before the open and after the
  // read, `b` and `d` from the open descriptor, around the read.
  auto a = resolve_regular_file(root, relative.text());
  if (!a) return std::unexpected(std::move(a.error()));
  if (static_cast<std::uint64_t>(a->st_size) > kReadLimit)
    return std::unexpected(E::unsupported("Image exceeds 8 MiB preview limit"));
  // Opened through real folders only and never through a final link; the
  // identity check below catches a file swapped in between.
  auto dir = open_parent_directory(root, relative.names());
  if (!dir) return std::unexpected(io_failure(dir.error()));
  // O_NONBLOCK keeps the open from waiting should a FIFO have taken the file's place.
  UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(io_failure(errno));
  struct stat b {};
  if (::fstat(fd.get(), &b) != 0) return std::unexpected(io_failure(errno));
  if (!same_file_identity(*a, b)) return std::unexpected(E::failed("Image changed before open"));
  // One byte beyond the limit is asked for, so a file that has grown past it shows up as too large
  // instead of being cut unnoticed.
  auto bytes = read_all(fd.get(), kReadLimit + 1);
  if (!bytes) return std::unexpected(io_failure(bytes.error()));
  auto c = resolve_regular_file(root, relative.text());
  if (!c) return std::unexpected(std::move(c.error()));
  struct stat d {};
  if (::fstat(fd.get(), &d) != 0) return std::unexpected(io_failure(errno));
  // `a` against `c` tests that the path still names the same file, `b` against `d` that the open
  // file stayed as it was. The size test also catches a short read.
  if (bytes->size() > kReadLimit || !same_file_identity(*a, *c) || !same_file_identity(b, d) ||
      bytes->size() != static_cast<std::size_t>(c->st_size))
    return std::unexpected(E::failed("Image changed during read or exceeds preview limit"));
  // Covers the whole file, not the chunk, so each chunk request reads and hashes everything again.
  const std::string hash = content_hash(*bytes);
  if (request.expected_content_hash && *request.expected_content_hash != hash)
    return std::unexpected(E::failed("Image changed between chunks; reload preview"));
  // An offset equal to the size is accepted and gives an empty chunk with `done` set, as does
  // offset 0 of an empty file.
  if (request.offset > bytes->size()) return std::unexpected(E::invalid("Invalid image offset"));
  const std::size_t begin = static_cast<std::size_t>(request.offset);
  const std::size_t end = std::min<std::size_t>(begin + kImageChunk, bytes->size());
  WorkspaceImageChunk chunk;
  chunk.checkout_id = request.expected_checkout_id;
  chunk.content_hash = hash;
  chunk.mime_type = std::string(*mime);
  chunk.data = base::base64_encode(std::string_view(*bytes).substr(begin, end - begin));
  // Counts bytes of the file, not base64 characters. A file of two and a half chunks is done with
  // the third one.
  chunk.next_offset = end;
  chunk.size = bytes->size();
  chunk.done = end == bytes->size();
  return chunk;
}

}  // namespace tavik::engine
