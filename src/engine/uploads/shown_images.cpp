/*
 * Stores images, visual scripts and their assets under names built from an id or a hashed key, and
 * serves pieces of images from a chat's folder. Each write goes the same way: the bytes fill a
 * temporary file in the destination folder, which is then renamed over the target, so a reader
 * finds the old file or the new one but no half-written one. An early return drops the temporary
 * file. Image input is recognised by its leading bytes before anything is stored, and paths from
 * outside are resolved and compared with their folder before a file is opened.
 */
#include "engine/uploads/shown_images.hpp"

#include <fcntl.h>
#include <stb/stb_image.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "json/json.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

// The one text behind each `refuse` in import_generated_image; system call failures there report
// their own error number instead.
constexpr std::string_view kChanged = "Generated image source is invalid or changed";
constexpr std::string_view kOutsideChat = "Image is outside the chat's folder, or behind a link";
constexpr std::string_view kNulInPath = "Image path holds a NUL character";

std::unexpected<EngineError> refuse(std::string_view text) { return std::unexpected(EngineError::other(std::string(text))); }

// Takes the error number as an argument because callers have two sources for it: errno after a
// system call, and `ec.value()` after a filesystem call.
std::unexpected<EngineError> io_failure(std::string operation, const fs::path& path, int code) {
  return std::unexpected(EngineError(base::io_error_from_errno(std::move(operation), path, code)));
}

// A write may take only part of the data: if 60 of 100 bytes go out, the prefix is dropped and the
// next turn offers the remaining 40. An interrupted call is repeated, and empty input succeeds
// without a write.
EngineResult<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A temporary file in a folder of the store (".tmp" and six random
// letters or digits, owner-only), removed when dropped unless it was
// renamed over its target.
class TempFile {
 public:
  static EngineResult<TempFile> create(const fs::path& dir) {
    std::string name = (dir / ".tmpXXXXXX").string();
    // mkostemp replaces the six X's inside `name` itself, so only after the call does the string
    // hold the real file name.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return io_failure("create", name, errno);
    return TempFile(fs::path(name), base::UniqueFd(fd));
  }
  // Exchanging the path leaves the source with an empty one, which its destructor reads as nothing
  // to remove. A plain move would not promise that, and the file could be unlinked while the new
  // owner still uses it.
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  // Renames the file over `target`; the system's error number on failure
  // (the file is then still removed when dropped).
  int rename_over(const fs::path& target) {
    // The descriptor is closed here, so whatever needs it, such as writing or fsync, has to come
    // before this call.
    fd_.reset();
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    // An empty path tells the destructor that the file now lives under its target name.
    path_.clear();
    return 0;
  }

 private:
  TempFile(fs::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  base::UniqueFd fd_;
};

// Only the id is cleaned. The suffix is appended as given, so a caller that puts outside text into
// it, such as an asset name, cleans that part first.
std::string store_name(std::string_view id, std::string_view suffix) {
  return uploads::safe_file_name(id) + std::string(suffix);
}

// Width and height read by the decoder of the recognised format, from the
// image's header only.
std::expected<std::pair<int, int>, std::string> image_size(const uploads::ImageKind& kind, std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0;
  int height = 0;
  if (kind.extension == "webp") {
    if (!WebPGetInfo(data, bytes.size(), &width, &height)) return std::unexpected(std::string("invalid WebP header"));
    return std::pair{width, height};
  }
  int channels = 0;
  // The length is narrowed to int, so the caller checks the size limit before it gets here.
  if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels)) {
    const char* why = stbi_failure_reason();
    return std::unexpected(std::string(why ? why : "unknown failure"));
  }
  return std::pair{width, height};
}

// Folds every failure to resolve, a missing entry as much as a denied one, into an empty result,
// so that callers can answer with a single refusal.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

}  // namespace

namespace uploads {

std::optional<ImageKind> sniff_image(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageKind{"png", "image/png"};
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageKind{"jpg", "image/jpeg"};
  // A WebP file starts with "RIFF", four bytes of length, then "WEBP" at offset 8. That makes 12
  // bytes the longest signature here, and the readers below fetch just that many.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageKind{"webp", "image/webp"};
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageKind{"gif", "image/gif"};
  return std::nullopt;
}

EngineResult<void> write_file_atomically(const Uploads& store, std::string_view file_name, std::string_view bytes) {
  auto temp = TAVIK_TRY(TempFile::create(store.root()));
  TAVIK_TRY(write_all(temp.fd(), bytes, temp.path()));
  // Temporary file and target share the store's root, which keeps the rename within one folder.
  if (const int code = temp.rename_over(store.root() / std::string(file_name)); code != 0)
    return refuse("failed to persist temporary file: " + std::string(std::strerror(code)));
  return {};
}

// The modification time can be set back by a program, while the status-change time moves on with
// that very call, so both are compared. Access time is left out because reading the file may
// change it.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && S_ISREG(a.st_mode) && S_ISREG(b.st_mode) &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

EngineResult<AttachmentChunk> read_chat_image_chunk(std::string_view path, std::uint64_t offset,
                                                    const fs::path& chat_folder) {
  // Cut at the NUL, the path would name another file than the one asked for.
  if (base::has_nul(path)) return refuse(kNulInPath);
  const auto lexical = lexical_components(path);
  if (lexical.empty()) return refuse(kOutsideChat);
  const auto real_folder = resolved(chat_folder);
  if (!real_folder) return refuse(kOutsideChat);
  const auto real_folder_components = lexical_components(real_folder->string());
  std::size_t below = 0;  // where the components under the folder start
  // The path may be spelled through the folder as given or through its resolved form. With a
  // folder "/p" that links to "/data/p", both "/p/a/shot.png" and "/data/p/a/shot.png" leave "a"
  // and "shot.png" to walk from "/data/p".
  if (const auto own = lexical_components(chat_folder.string()); strictly_contains(own, lexical)) {
    below = own.size();
  } else if (strictly_contains(real_folder_components, lexical)) {
    below = real_folder_components.size();
  } else {
    return refuse(kOutsideChat);
  }
  // Walked from the resolved folder one component at a time: every step
  // must exist and none may be a link, so nothing leads out afterwards.
  fs::path walk = *real_folder;
  for (std::size_t i = below; i < lexical.size(); ++i) {
    walk /= lexical[i];
    struct stat st {};
    // lstat looks at the entry itself, where stat would follow a link. A missing entry and a link
    // get the same refusal.
    if (::lstat(walk.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return refuse(kOutsideChat);
  }
  // Resolved once more and compared again, since an entry may have been replaced by a link after
  // its turn in the walk.
  const auto real = resolved(walk);
  if (!real || !strictly_contains(real_folder_components, lexical_components(real->string())))
    return refuse(kOutsideChat);

  // Judged by what was opened: a FIFO swapped in after the walk above is
  // refused at once instead of holding the reading thread.
  auto file = base::open_regular_file(*real);
  if (!file) {
    if (file.error().code == base::kNotRegularFile) return refuse("Image is not a file");
    return std::unexpected(EngineError(std::move(file.error())));
  }
  if (file->size > kMaxImageBytes) return refuse("Image is too large");
  const auto named = image_mime_for_name(*real);
  if (!named || (*named != "image/png" && *named != "image/jpeg" && *named != "image/webp" && *named != "image/gif"))
    return refuse("Not a PNG, JPEG, WebP, or GIF image");
  // Read from the start whatever `offset` is, so a request for a later chunk passes the same
  // checks. A PNG named "shot.jpg" is refused: its bytes say image/png, its name image/jpeg.
  auto head = base::read_at(*file, *real, 0, 12);
  if (!head) return std::unexpected(EngineError(std::move(head.error())));
  const auto sniffed = sniff_image(*head);
  if (!sniffed || sniffed->mime_type != *named) return refuse("Image content doesn't match its name");
  std::string name = real->filename().string();
  if (name.empty()) name = "image";
  return read_file_chunk(*file, *real, offset, std::move(name), std::string(*named));
}

}  // namespace uploads

EngineResult<StoredImage> Uploads::store_shown_image(std::string_view id, std::string_view name,
                                                     std::string_view bytes) {
  const auto kind = uploads::sniff_image(bytes);
  if (!kind) return refuse("not a PNG, JPEG, WebP, or GIF image");
  // Has to precede image_size, which relies on the bounded length. The shift turns bytes into
  // whole megabytes for the message.
  if (bytes.size() > uploads::kMaxImageBytes)
    return refuse("an image is at most " + std::to_string(uploads::kMaxImageBytes >> 20) + " MB");
  // Only the header is read: the image is never decoded in full.
  auto size = image_size(*kind, bytes);
  if (!size) return refuse("unreadable " + std::string(kind->extension) + " image: " + size.error());
  const auto [width, height] = *size;
  // The longer side decides: a 300x9000 image is judged by 9000.
  if (static_cast<std::uint32_t>(std::max(width, height)) > uploads::kMaxImageSide)
    return refuse("a " + std::to_string(width) + "x" + std::to_string(height) + " image; images show at most " +
                  std::to_string(uploads::kMaxImageSide) + " pixels on a side, so downscale it first");
  TAVIK_TRY(uploads::make_private_dir(root_));
  // The extension comes from the bytes, not from `name`, which only ends up in the returned
  // record. Storing the same id again in the same format replaces the earlier file.
  const fs::path target = root_ / store_name(id, "-image." + std::string(kind->extension));
  auto temp = TAVIK_TRY(TempFile::create(root_));
  TAVIK_TRY(write_all(temp.fd(), bytes, temp.path()));
  // Flushed before the rename, so that a crash does not leave the final name pointing at contents
  // that never reached the disk.
  if (::fsync(temp.fd()) != 0) return io_failure("flush", temp.path(), errno);
  if (const int code = temp.rename_over(target); code != 0) return io_failure("rename", target, code);
  return StoredImage{target, uploads::safe_file_name(name), std::string(kind->mime_type), bytes.size()};
}

EngineResult<std::string> Uploads::store_visual(std::string_view id, std::string_view script) {
  TAVIK_TRY(uploads::make_private_dir(root_));
  const std::string name = store_name(id, "-visual.luau");
  TAVIK_TRY(uploads::write_file_atomically(*this, name, script));
  return (root_ / name).string();
}

EngineResult<void> Uploads::store_visual_assets(std::string_view id, const std::vector<proto::VisualAsset>& assets) {
  // Without assets nothing is written, not even an empty manifest.
  if (assets.empty()) return {};
  TAVIK_TRY(uploads::make_private_dir(root_));
  std::vector<std::string> names;
  std::vector<fs::path> written;
  // Takes back the assets written so far when a later step fails. Removal errors are ignored, so
  // the caller gets the failure that started it.
  auto undo = [&] {
    std::error_code ec;
    for (const auto& path : written) fs::remove(path, ec);
  };
  for (const auto& asset : assets) {
    std::string clean = uploads::safe_file_name(asset.name);
    const std::string file = store_name(id, "-asset-" + clean);
    if (auto stored = uploads::write_file_atomically(*this, file, asset.bytes); !stored) {
      undo();
      return stored;
    }
    written.push_back(root_ / file);
    names.push_back(std::move(clean));
  }
  // The manifest goes last, once every asset it lists is in place. It holds the cleaned names
  // without the id, and remove_visual rebuilds the file names from them.
  if (auto stored = uploads::write_file_atomically(*this, store_name(id, "-assets.json"), json::to_text(names));
      !stored) {
    undo();
    return stored;
  }
  return {};
}

// Removal is best effort: errors land in `ec` and are not reported. The manifest is deleted after
// the assets, because it is what names them.
void Uploads::remove_visual(std::string_view id) {
  std::error_code ec;
  fs::remove(root_ / store_name(id, "-visual.luau"), ec);
  const fs::path manifest = root_ / store_name(id, "-assets.json");
  // Runs off the blocking pool: a FIFO planted at the manifest's name must
  // not hold it.
  if (auto text = base::read_regular_file(manifest)) {
    if (auto names = json::read_text<std::vector<std::string>>(*text)) {
      // Names the store wrote are unchanged by a second cleaning; others
      // cannot name a file outside the root.
      for (const auto& name : *names) fs::remove(root_ / store_name(id, "-asset-" + uploads::safe_file_name(name)), ec);
    }
  }
  fs::remove(manifest, ec);
}

EngineResult<StoredImage> Uploads::import_generated_image(std::string_view source, const fs::path& folder,
                                                          std::string_view key) {
  // A NUL would cut the path short, to another file than the one named.
  if (source.empty() || !source.starts_with('/') || base::has_nul(source)) return refuse(kChanged);
  std::error_code ec;
  // Both paths are resolved before the comparison, so a source given through a link is accepted as
  // long as the file it leads to lies inside the folder.
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return io_failure("resolve", folder, ec.value());
  const fs::path given(std::string{source});
  const fs::path real_source = fs::canonical(given, ec);
  if (ec) return io_failure("resolve", given, ec.value());
  const auto folder_parts = uploads::lexical_components(real_folder.string());
  const auto source_parts = uploads::lexical_components(real_source.string());
  if (!uploads::strictly_contains(folder_parts, source_parts)) return refuse(kChanged);

  // Opened component by component from the folder, following no link: what
  // is copied is the file that lies there, whatever the path turns into.
  base::UniqueFd dir(::open(real_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (dir.get() < 0) return io_failure("open", real_folder, errno);
  base::UniqueFd file;
  fs::path walked = real_folder;
  // Starts behind the folder's own parts. Strict containment leaves at least one part to open, so
  // `file` is set when the loop ends.
  for (std::size_t i = folder_parts.size(); i < source_parts.size(); ++i) {
    const std::string& part = source_parts[i];
    walked /= part;
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      return std::unexpected(EngineError(base::IoError{"open", walked, EINVAL, "Invalid generated image path"}));
    const bool last = i + 1 == source_parts.size();
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO from waiting for a
    // writer. Every part but the last must be a directory.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    base::UniqueFd next(::openat(dir.get(), part.c_str(), flags));
    if (next.get() < 0) return io_failure("open", walked, errno);
    if (last)
      file = std::move(next);
    else
      dir = std::move(next);
  }

  // The baseline for the checks after the copy, taken from the open descriptor rather than from
  // the path.
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) return io_failure("read", walked, errno);
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > uploads::kMaxGeneratedBytes)
    return refuse(kChanged);
  std::string head(12, '\0');
  // This read moves the file position, so `head` is written to the copy first and the loop below
  // carries on behind it.
  const ssize_t got = ::read(file.get(), head.data(), head.size());
  if (got < 0) return io_failure("read", walked, errno);
  head.resize(static_cast<std::size_t>(got));
  const auto kind = uploads::sniff_image(head);
  if (!kind) return refuse(kChanged);

  TAVIK_TRY(uploads::make_private_dir(root_));
  const fs::path real_root = fs::canonical(root_, ec);
  if (ec) return io_failure("resolve", root_, ec.value());
  // The hash gives a fixed-length name without path characters whatever the key holds, and the
  // same key with the same format leads to the same target.
  const fs::path target = real_root / (base::sha256_hex(key) + "-generated." + std::string(kind->extension));
  auto temp = TAVIK_TRY(TempFile::create(real_root));
  TAVIK_TRY(write_all(temp.fd(), head, temp.path()));
  // One byte over the limit is read at most: enough to tell a file that grew.
  std::uint64_t written = head.size();
  // The accepted size is at most the limit, so a file that grew past it stops the loop at limit
  // plus one and cannot match the size compared below.
  const std::uint64_t cap = uploads::kMaxGeneratedBytes + 1;
  std::vector<char> buffer(64 * 1024);
  while (written < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - written));
    const ssize_t n = ::read(file.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("read", walked, errno);
    }
    if (n == 0) break;
    TAVIK_TRY(write_all(temp.fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), temp.path()));
    written += static_cast<std::uint64_t>(n);
  }
  if (written != static_cast<std::uint64_t>(before.st_size)) return refuse(kChanged);
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return io_failure("read", walked, errno);
  // Catches a rewrite during the copy that kept the length, which the byte count alone would miss.
  if (!uploads::same_file_state(before, after)) return refuse(kChanged);
  // Two questions remain about the path: whether the given one still resolves to the same place,
  // and whether the file there is still the one copied, not another renamed over it. Until both
  // hold, nothing appears under the target name.
  const fs::path again = fs::canonical(given, ec);
  if (ec) return io_failure("resolve", given, ec.value());
  if (again != real_source) return refuse(kChanged);
  struct stat by_path {};
  if (::stat(real_source.c_str(), &by_path) != 0) return io_failure("read", real_source, errno);
  if (!uploads::same_file_state(before, by_path)) return refuse(kChanged);

  if (::fsync(temp.fd()) != 0) return io_failure("flush", temp.path(), errno);
  if (const int code = temp.rename_over(target); code != 0) return io_failure("rename", target, code);
  return StoredImage{target, "generated." + std::string(kind->extension), std::string(kind->mime_type),
                     static_cast<std::uint64_t>(before.st_size)};
}

}  // namespace tavik::engine
