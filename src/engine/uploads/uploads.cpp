#include "engine/uploads/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <system_error>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "proto/unicode.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;
namespace unicode = proto::unicode;

namespace {

std::unexpected<EngineError> refuse(std::string text) { return std::unexpected(EngineError::other(std::move(text))); }

// `code` is an errno value the caller reads as it builds the return value, before a descriptor's
// destructor runs and could change errno.
std::unexpected<EngineError> io_failure(std::string operation, const fs::path& path, int code) {
  return std::unexpected(EngineError(base::io_error_from_errno(std::move(operation), path, code)));
}

// Also the answer for a pending reference without a file and for a path that does not resolve, so
// a caller cannot tell a missing file from one that lies elsewhere.
constexpr std::string_view kOutsideCache = "Attachment is outside the upload cache";
constexpr std::string_view kNulInPath = "Attachment path holds a NUL character";

// With neither "." nor "/" accepted, an id cannot be ".." or name a nested folder.
bool upload_id_char(char c) { return unicode::is_ascii_alnum(c) || c == '-' || c == '_'; }

// The first `count` characters of `text` (UTF-8; a damaged byte counts as
// one character).
std::string_view first_chars(std::string_view text, std::size_t count) {
  // `end` moves by whole characters, so the cut does not fall inside a multi-byte one. This
  // matters because `resolve_pending` passes on ids that have not gone through `upload_id_char`.
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) end += unicode::decode(text, end).size;
  return text.substr(0, end);
}

// Nanoseconds since the epoch of a status time.
__int128 nanos(const struct timespec& t) { return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Removes the uploads in progress that nothing touched for more than the
// idle time: an upload's age is that of its newest chunk (its own time when
// it holds nothing). Times are read without following links, and a link is
// removed, never followed. Failures are ignored.
void sweep_expired(const fs::path& tmp) {
  std::error_code ec;
  fs::directory_iterator entries(tmp, ec);
  // Before the first upload there is no `tmp` folder, hence nothing to sweep.
  if (ec) return;
  struct timespec now_ts {};
  ::clock_gettime(CLOCK_REALTIME, &now_ts);
  const __int128 now = nanos(now_ts);
  // Gathered first and removed after the loop: whether a directory iterator notices entries
  // deleted during the walk is unspecified.
  std::vector<fs::path> expired;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::optional<__int128> newest;
    std::error_code inner_ec;
    struct stat own {};
    // `lstat` reports a link as a link, so a link to a folder is not a directory here and its
    // target is not listed.
    const bool is_dir = ::lstat(entry.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
    if (is_dir) {
      for (fs::directory_iterator inner(entry, inner_ec); !inner_ec && inner != fs::directory_iterator();
           inner.increment(inner_ec)) {
        struct stat st {};
        // A chunk that vanished since the listing is passed over; the others still decide the age.
        if (::lstat(inner->path().c_str(), &st) != 0) continue;
        const __int128 at = nanos(st.st_mtim);
        if (!newest || at > *newest) newest = at;
      }
    }
    // Reached by an empty or unreadable folder, and by a plain file or link lying in `tmp`. An
    // entry whose own time cannot be read stays.
    if (!newest) {
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) continue;
      newest = nanos(st.st_mtim);
    }
    // Strictly more than 600 seconds: an entry exactly that old stays, and so does one with a time
    // in the future, whose difference is negative.
    if (now - *newest > static_cast<__int128>(uploads::kUploadIdleSeconds) * 1'000'000'000) expired.push_back(entry);
  }
  for (const auto& entry : expired) fs::remove_all(entry, ec);
}

// Writes a chunk file, creating or truncating it; owner-only, and never
// through a link planted at its name.
EngineResult<void> write_chunk(const fs::path& path, std::string_view text) {
  // O_TRUNC keeps a shorter replacement from ending in the old chunk's tail. O_NOFOLLOW makes the
  // open fail when the last component is a link.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, base::kPrivateFileMode));
  if (fd.get() < 0) return io_failure("write", path, errno);
  // The mode given to `open` counts only for a new file and is narrowed by the umask, so a file
  // that was there already needs this call.
  if (::fchmod(fd.get(), base::kPrivateFileMode) != 0) return io_failure("chmod", path, errno);
  // `write` may take fewer bytes than asked, so what is left is offered again until nothing
  // remains. EINTR means nothing was written and the same bytes are retried.
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("write", path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so the result is checked. `release`
  // gives up ownership first, which keeps the destructor from closing the descriptor a second
  // time.
  if (::close(fd.release()) != 0) return io_failure("close", path, errno);
  return {};
}

// Standard base64 with canonical padding: the bits that padding leaves over
// in the last symbol must be zero. The fault's description on failure.
std::expected<std::string, std::string> decode_canonical_base64(std::string_view text) {
  // Decoding comes first because the check below indexes the symbol before the padding and looks
  // it up in the alphabet. Text without padding has no spare bits and is returned as decoded.
  auto bytes = proto::decode_base64(text);
  if (!bytes) return bytes;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  if (pad > 0) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = text.size() - pad - 1;
    const std::size_t value = kAlphabet.find(text[at]);
    // A symbol carries 6 bits. With "==" the last one gives 2 to the data and leaves 4 spare
    // (0x0f); with "=" it gives 4 and leaves 2 (0x03). "aGVsbG8=" ends in "8", value 60, and 60 &
    // 3 is 0, so it passes; "aGVsbG9=" ends in "9", value 61, and is refused at offset 6.
    const std::size_t spare = pad == 2 ? 0x0f : 0x03;
    if ((value & spare) != 0)
      return std::unexpected("invalid last symbol `" + std::string(1, text[at]) + "` at offset " + std::to_string(at));
  }
  return bytes;
}

std::vector<std::string> components_of(const fs::path& path) { return uploads::lexical_components(path.string()); }

// `canonical` needs the path to exist, so a missing file or folder and a dangling link give none.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// A stored attachment's name: an eight-letter id prefix, "-", and a name the
// cleaning rule leaves as it is.
bool looks_stored(std::string_view name) {
  // Ten characters are the least: eight, the dash and one more. `find` returns the first dash, so
  // the prefix itself holds none. "3f2a9c71-hello.txt" passes.
  if (name.size() < 10 || name.find('-') != 8) return false;
  if (!std::all_of(name.begin(), name.begin() + 8, [](char c) { return unicode::is_ascii_alnum(c); })) return false;
  // A name that cleaning leaves alone holds no separator, which lets `local_copy` append it to a
  // folder and stay directly inside it.
  return uploads::safe_file_name(name) == name;
}

// Follows links, so a link to a regular file counts; a missing path or an error gives false
// instead of an exception. `read_chunk` checks afterwards where a link leads.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// --- file names and paths -----------------------------------------------------------

namespace uploads {

std::string safe_file_name(std::string_view name) {
  // The last component that is neither empty nor ".": "a/b/" and "a/b/."
  // name b, "..", "." and "/" name nothing.
  std::string_view last;
  std::size_t pos = 0;
  // Runs while `pos` equals the size too, to take in the empty part after a trailing slash; a
  // missing slash counts as the end, which puts `pos` past it and stops the loop.
  while (pos <= name.size()) {
    const std::size_t slash = std::min(name.find('/', pos), name.size());
    const std::string_view part = name.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  // ".." is not folded here: "a/.." ends up as "upload", not as "a".
  if (last == "..") last = {};
  std::string out;
  for (std::size_t at = 0; at < last.size();) {
    const auto ch = unicode::decode(last, at);
    const char c = last[at];
    // A multi-byte character becomes a single underscore: "é.png" gives "_.png". The result is
    // pure ASCII, so the cut below cannot split a character.
    const bool keep = ch.size == 1 && (unicode::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_');
    out.push_back(keep ? c : '_');
    at += ch.size;
  }
  // Drops from the front: a cleaned name of 90 characters loses its first 10.
  if (out.size() > kMaxCleanName) out.erase(0, out.size() - kMaxCleanName);
  if (out.empty()) return "upload";
  return out;
}

EngineResult<fs::path> upload_dir(const fs::path& tmp, std::string_view upload_id) {
  // Runs before the id becomes part of a path; `append` and `commit` both come through here before
  // they touch a file.
  if (upload_id.empty() || upload_id.size() > 64 || !std::ranges::all_of(upload_id, upload_id_char))
    return refuse("Invalid upload id");
  return tmp / std::string(upload_id);
}

std::vector<std::pair<std::uint64_t, fs::path>> chunk_files(const fs::path& dir) {
  std::vector<std::pair<std::uint64_t, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  // `commit` relies on this empty answer to report an unknown upload.
  if (ec) return out;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".b64") continue;
    std::string stem = path.stem().string();
    std::string_view digits = stem;
    // `from_chars` accepts no leading plus, so it is taken off first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, unicode::is_ascii_digit)) continue;
    std::uint64_t index = 0;
    auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // A number too large for 64 bits is skipped. "1.b64" and "01.b64" both count as index 1, and
    // the gap check in `commit` then refuses the upload.
    if (fault != std::errc() || end != digits.data() + digits.size()) continue;
    out.emplace_back(index, path);
  }
  return out;
}

std::optional<std::string_view> image_mime_for_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "." || name == ".." || !base::is_valid_utf8(name)) return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" has no type, while "a.tar.PNG" is
  // a PNG image.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = unicode::ascii_lower(std::string_view(name).substr(dot + 1));
  // The views point at string literals, so the returned type outlives the call.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},   {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"avif", "image/avif"},   {"heic", "image/heic"},
  };
  for (const auto& [known, type] : kTypes)
    if (ext == known) return type;
  return std::nullopt;
}

std::vector<std::string> lexical_components(std::string_view path) {
  std::vector<std::string> out;
  // An empty list stands for "not absolute", and `strictly_contains` answers false for it on
  // either side.
  if (!path.starts_with('/')) return out;
  out.emplace_back("/");
  std::size_t pos = 1;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      // The root entry stays, so "/../a" is "/a". "/a/./b/../c" gives "/", "a", "c".
      if (out.size() > 1) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    pos = slash + 1;
  }
  return out;
}

bool strictly_contains(const std::vector<std::string>& folder, const std::vector<std::string>& path) {
  // Compares whole components, so "/up" does not contain "/upload/x", which a text prefix test
  // would accept. The empty check matters because an empty list is a prefix of every list, and the
  // size check keeps `equal` from reading past the end of `path`.
  return !folder.empty() && path.size() > folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

std::vector<std::string> attachment_lines_in(std::string_view text) {
  std::vector<std::string> out;
  const std::size_t images = text.find("Attached images (local files");
  const std::size_t files = text.find("Attached files (local files");
  // `npos` is the largest value, so the minimum is the heading that was found, the earlier of two,
  // or `npos` when neither occurs.
  const std::size_t start = std::min(images, files);
  if (start == std::string_view::npos) return out;
  std::string_view rest = text.substr(start);
  bool heading = true;
  // Runs to the end of the text, not to the end of the list: entries below a second heading are
  // collected too, and lines of another shape are passed over.
  while (true) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!heading) {
      // Leading white space only, then "- " and the path.
      std::size_t at = 0;
      while (at < line.size()) {
        const auto ch = unicode::decode(line, at);
        if (!unicode::is_white_space(ch.code)) break;
        at += ch.size;
      }
      line.remove_prefix(at);
      if (line.starts_with("- ")) {
        const std::string_view path = unicode::trim(line.substr(2));
        if (!path.empty()) out.emplace_back(path);
      }
    }
    heading = false;
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return out;
}

std::string image_attribute(std::string_view reference) {
  std::string out = "image=\"";
  // Going character by character keeps the "&" of an inserted entity from being escaped again.
  // Line breaks become character references because an XML reader turns literal ones in an
  // attribute into spaces.
  for (char c : reference) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string rewrite_pending_ref(std::string_view text, std::string_view reference, std::string_view local) {
  if (reference.empty()) return std::string(text);
  // Done first because an attribute holds the escaped spelling: for a reference ending in
  // "a&b.png" the text has "a&amp;b.png", which the plain pass would miss. For a reference without
  // special characters, the plain pass would put `local` into the attribute unescaped.
  const std::string attributed = unicode::replace_all(text, image_attribute(reference), image_attribute(local));
  return unicode::replace_all(attributed, reference, local);
}

EngineResult<void> make_private_dir(const fs::path& dir) {
  if (auto made = base::create_private_dirs(dir); !made) return std::unexpected(EngineError(std::move(made.error())));
  if (::chmod(dir.c_str(), base::kPrivateDirMode) != 0) return io_failure("chmod", dir, errno);
  return {};
}

EngineResult<AttachmentChunk> read_file_chunk(const base::RegularFile& file, const fs::path& path,
                                              std::uint64_t offset, std::string name, std::string mime_type) {
  const std::uint64_t size = file.size;
  // An offset past the end is pulled back to it, which gives an empty chunk marked done rather
  // than an error.
  const std::uint64_t start = std::min(offset, size);
  const std::uint64_t end = std::min(start + AttachmentChunk::kChunkBytes, size);
  // Never past `end`, even when the file grew: the chunk's extent comes
  // from the size when it was opened.
  auto bytes = base::read_at(file, path, start, end - start);
  if (!bytes) return std::unexpected(EngineError(std::move(bytes.error())));
  AttachmentChunk chunk;
  chunk.name = std::move(name);
  chunk.mime_type = std::move(mime_type);
  // A full chunk of 45,000 bytes is divisible by 3, so it encodes to 60,000 characters without
  // padding.
  chunk.data = base::base64_encode(*bytes);
  chunk.next_offset = end;
  // A file of 100,000 bytes is read at 0, 45,000 and 90,000, and the third chunk is done. One of
  // 90,000 bytes is done at the second, with no empty read after it.
  chunk.done = start + AttachmentChunk::kChunkBytes >= size;
  return chunk;
}

}  // namespace uploads

// --- the store ------------------------------------------------------------------------

Uploads::Uploads(fs::path root, std::vector<fs::path> fallbacks)
    : root_(std::move(root)), tmp_(root_ / "tmp"), fallbacks_(std::move(fallbacks)) {}

std::shared_ptr<Uploads> Uploads::from_root_with_fallback(fs::path root, std::optional<fs::path> fallback) {
  std::vector<fs::path> fallbacks;
  if (fallback) fallbacks.push_back(std::move(*fallback));
  // The constructor is private, which rules out `make_shared`.
  return std::shared_ptr<Uploads>(new Uploads(std::move(root), std::move(fallbacks)));
}

std::vector<fs::path> Uploads::fallbacks() const {
  // The lock covers just the copy; `local_copy` and `read_chunk` then do their file work on their
  // own list.
  std::shared_lock lock(fallbacks_mutex_);
  return fallbacks_;
}

EngineResult<void> Uploads::append(std::string_view upload_id, std::string_view text,
                                   std::optional<std::uint64_t> index) {
  const fs::path dir = TAVIK_TRY(uploads::upload_dir(tmp_, upload_id));
  // Comes before the chunks are listed, so an expired upload with this same id loses its old
  // chunks and begins anew.
  sweep_expired(tmp_);
  // Called level by level because `make_private_dir` resets the mode of just the folder it is
  // given, not that of parents that already exist.
  TAVIK_TRY(uploads::make_private_dir(root_));
  TAVIK_TRY(uploads::make_private_dir(tmp_));
  TAVIK_TRY(uploads::make_private_dir(dir));
  const auto chunks = uploads::chunk_files(dir);
  std::uint64_t at = 0;
  if (index) {
    at = *index;
  } else {
    // With chunks 0 and 2 stored, the next is 3; the gap at 1 stays until it is sent by index, and
    // `commit` refuses until then.
    for (const auto& chunk : chunks) at = std::max(at, chunk.first + 1);
  }
  // Offsets and sizes are settled before anything is written.
  if (at > uploads::kMaxChunkIndex) return refuse("Invalid chunk index");
  // Counts base64 characters as sent, padding and white space included: this chunk and the other
  // stored ones.
  std::uint64_t total = text.size();
  for (const auto& [other, path] : chunks) {
    if (other == at) continue;  // replaced by this chunk
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A chunk whose size cannot be read adds nothing here; `commit` measures the decoded bytes
    // again.
    if (!ec) total += size;
  }
  // Three quarters of the base64 text, rounded down, is what it decodes to
  // at most.
  if (total / 4 * 3 + (total % 4) * 3 / 4 > uploads::kMaxUploadBytes) {
    std::error_code ec;
    // The whole upload goes, not just this chunk. A failure to remove it is ignored, so the caller
    // still gets the refusal.
    fs::remove_all(dir, ec);
    return refuse("Upload too large");
  }
  return write_chunk(dir / (std::to_string(at) + ".b64"), text);
}

EngineResult<std::string> Uploads::commit(std::string_view upload_id, std::string_view file_name,
                                          std::optional<std::string_view> content_hash) {
  const fs::path dir = TAVIK_TRY(uploads::upload_dir(tmp_, upload_id));
  auto chunks = uploads::chunk_files(dir);
  // Also the answer to a second `commit` of the same upload, since the first one removed the
  // folder.
  if (chunks.empty()) return refuse("Unknown or expired upload");
  // Orders by number, not by name: as text, "10.b64" would come before "9.b64".
  std::ranges::sort(chunks);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].first != i) return refuse("Upload is missing a chunk");
  std::string text;
  for (const auto& [i, path] : chunks) {
    auto part = base::read_regular_file(path);
    if (!part) return std::unexpected(EngineError(std::move(part.error())));
    if (!base::is_valid_utf8(*part))
      return std::unexpected(EngineError(base::IoError{"read", path, EILSEQ, "stream did not contain valid UTF-8"}));
    // Trimmed chunk by chunk so that a line break at an edge does not end up inside the joined
    // text. Decoding waits for the whole, so chunks may be cut anywhere: "aGV" and "sbG8=" give
    // "hello".
    text += unicode::trim(*part);
  }
  auto bytes = decode_canonical_base64(text);
  // The chunks stay after this refusal, so a bad one can be replaced by index and `commit` called
  // again.
  if (!bytes) return refuse("upload is not valid base64: " + bytes.error());
  std::error_code ec;
  if (bytes->size() > uploads::kMaxUploadBytes) {
    fs::remove_all(dir, ec);
    return refuse("Upload too large");
  }
  // The given hash is lower-cased, so either letter case matches.
  if (content_hash && unicode::ascii_lower(*content_hash) != base::sha256_hex(*bytes)) {
    // Bytes that are not the ones sent are not kept, nor their chunks.
    fs::remove_all(dir, ec);
    return refuse("Upload does not match its content hash");
  }
  TAVIK_TRY(uploads::make_private_dir(root_));
  const fs::path target = pending_target(upload_id, file_name);
  if (auto written = base::write_file_atomic(target, *bytes); !written)
    return std::unexpected(EngineError(std::move(written.error())));
  // Only after the file is written: a failed write leaves the chunks for another try. By now the
  // attachment is stored, so a failure here is ignored.
  fs::remove_all(dir, ec);
  return target.string();
}

fs::path Uploads::pending_target(std::string_view upload_id, std::string_view file_name) const {
  // Ids that share their first 8 characters ("upload-1", "upload-10") are
  // told apart by part of the whole id's digest, so that no commit replaces
  // another upload's file; an id that is its own prefix needs none.
  std::string name = uploads::safe_file_name(first_chars(upload_id, 8));
  // The id "3f2a9c71" with "hello.txt" gives "3f2a9c71-hello.txt", while "3f2a9c71-aa" gets eight
  // digest digits between the two parts. An id that cleaning altered gets them as well, since it
  // no longer equals its prefix.
  if (name != upload_id) name += "-" + base::sha256_hex(upload_id).substr(0, 8);
  // Depends on nothing but the root and the arguments, which is how `commit` and `resolve_pending`
  // arrive at the same file. Both parts are cleaned, so it lies directly in the root.
  return root_ / (name + "-" + uploads::safe_file_name(file_name));
}

std::optional<std::string> Uploads::resolve_pending(std::string_view reference) const {
  if (!reference.starts_with(uploads::kPendingPrefix)) return std::nullopt;
  const std::string_view rest = reference.substr(uploads::kPendingPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  const fs::path target = pending_target(rest.substr(0, slash), rest.substr(slash + 1));
  if (!is_regular(target)) return std::nullopt;
  return target.string();
}

std::optional<std::string> Uploads::local_copy(std::string_view path) const {
  if (path.starts_with(uploads::kPendingPrefix)) return std::nullopt;
  if (is_regular(fs::path(std::string(path)))) return std::nullopt;  // used as it is
  // Both separators count, since the path may come from a system that writes backslashes.
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (!looks_stored(name)) return std::nullopt;
  const fs::path own = root_ / std::string(name);
  if (is_regular(own)) return own.string();
  // The root was tried first, so its copy wins over a fallback's; among fallbacks the earlier one
  // wins.
  for (const auto& folder : fallbacks()) {
    const fs::path there = folder / std::string(name);
    if (is_regular(there)) return there.string();
  }
  return std::nullopt;
}

EngineResult<AttachmentChunk> Uploads::read_chunk(std::string_view path, std::uint64_t offset,
                                                  const std::vector<fs::path>& extra_folders) const {
  // Cut at the NUL, the path would name another file than the one asked for.
  if (base::has_nul(path)) return refuse(std::string(kNulInPath));
  std::string chosen;
  if (path.starts_with(uploads::kPendingPrefix)) {
    auto target = resolve_pending(path);
    if (!target) return refuse(std::string(kOutsideCache));
    chosen = std::move(*target);
  } else {
    // With no stored copy the path is taken as given, and the checks below decide whether it may
    // be read.
    chosen = local_copy(path).value_or(std::string(path));
  }
  // The root must stay first: the test for the store's own files further down looks at the front
  // entry.
  std::vector<fs::path> allowed{root_};
  for (auto& folder : fallbacks()) allowed.push_back(std::move(folder));
  allowed.insert(allowed.end(), extra_folders.begin(), extra_folders.end());
  std::vector<std::optional<fs::path>> real_allowed;
  // An unresolvable folder keeps an empty place, so index i means the same folder in both lists.
  for (const auto& folder : allowed) real_allowed.push_back(resolved(folder));

  // Inside some folder as written ("..": folded)...
  const auto lexical = uploads::lexical_components(chosen);
  bool inside = false;
  for (std::size_t i = 0; i < allowed.size() && !inside; ++i) {
    // Either spelling of the folder will do, because the path may be written through a link to it
    // or already resolved.
    inside = (allowed[i].is_absolute() && uploads::strictly_contains(components_of(allowed[i]), lexical)) ||
             (real_allowed[i] && uploads::strictly_contains(components_of(*real_allowed[i]), lexical));
  }
  if (!inside) return refuse(std::string(kOutsideCache));
  // ...and still once links are followed: a link inside that leads out is
  // refused.
  const auto real = resolved(fs::path(chosen));
  if (!real) return refuse(std::string(kOutsideCache));
  const auto real_components = components_of(*real);
  // Here just the resolved folders count, so one that does not exist admits nothing.
  const bool real_inside = std::ranges::any_of(real_allowed, [&](const std::optional<fs::path>& folder) {
    return folder && uploads::strictly_contains(components_of(*folder), real_components);
  });
  if (!real_inside) return refuse(std::string(kOutsideCache));

  // Judged by what was opened: a FIFO swapped in after the checks above is
  // refused at once instead of holding the reading thread.
  auto file = base::open_regular_file(*real);
  if (!file) {
    if (file.error().code == base::kNotRegularFile) return refuse("Attachment is not a file");
    return std::unexpected(EngineError(std::move(file.error())));
  }
  // Uses the size of the opened file and applies in each permitted folder, before a byte is read.
  if (file->size > uploads::kMaxUploadBytes) return refuse("Attachment is too large");
  std::string mime;
  // Goes by the extension of the resolved name, not by content: a link "a.png" leading to "b.txt"
  // is judged as "b.txt".
  if (auto image = uploads::image_mime_for_name(*real)) {
    mime = std::string(*image);
  } else if (real_allowed.front() && uploads::strictly_contains(components_of(*real_allowed.front()), real_components)) {
    // Only the store's own files are served whatever they are; elsewhere
    // only images.
    mime = "application/octet-stream";
  } else {
    return refuse("Attachment is not a supported image");
  }
  std::string name = real->filename().string();
  if (name.empty()) name = "attachment";
  return uploads::read_file_chunk(*file, *real, offset, std::move(name), std::move(mime));
}

}  // namespace tavik::engine
