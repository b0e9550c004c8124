/*
 * Settles which identity an engine runs under and which folders and web address go with it. The
 * local profile comes from an id file that is read first and created only when absent, after which
 * every path is derived from the data directory. The old uploads folder follows a similar
 * claim-once pattern, with the owner file deciding between profiles. Both rely on
 * base::create_file_once to settle races, and a file that exists but does not parse is an error,
 * never overwritten.
 */
#include "engine/core/profile.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/id.hpp"
#include "json/json.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace tavik::engine {
namespace {

struct LocalProfileFile {
  std::string id;
  static constexpr auto json = json::record<LocalProfileFile>("LocalProfileFile", json::field<&LocalProfileFile::id>("id"));
};

// Who the data directory's old shared uploads folder belongs to.
struct LegacyUploadsOwner {
  std::string org_id;
  std::string user_id;
  static constexpr auto json =
      json::record<LegacyUploadsOwner>("LegacyUploadsOwner", json::field<&LegacyUploadsOwner::org_id>("orgId"),
                                       json::field<&LegacyUploadsOwner::user_id>("userId"));
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The forms a UUID is commonly written in: hyphenated, 32 bare digits, in
// braces, or as a "urn:uuid:" name; digits in either case.
std::optional<std::array<unsigned char, 16>> parse_uuid(std::string_view text) {
  // Lengths tell the forms apart: 45 is the 9-character prefix plus 36, and 38 is 36 plus two
  // braces. The prefix is taken in all lower or all upper case only, and what follows it must be
  // the hyphenated form.
  if (text.size() == 45 && (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: a hyphen place holding something else, and a hyphen anywhere else. Other
      // characters pass here and are caught by hex_digit below.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  // Both accepted lengths leave exactly 32 characters in `digits`, so the index 2 * i + 1 stays in
  // range; "a7" becomes 10 * 16 + 7 = 167.
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return bytes;
}

std::string hyphenated(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string invalid(const std::filesystem::path& path, std::string_view why) {
  return "invalid local profile " + path.string() + ": " + std::string(why);
}

// The profile id in `path`: none when the file does not exist.
EngineResult<std::optional<std::string>> read_profile_id(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    // Only a missing file counts as "no profile yet". Any other read failure, such as denied
    // permission, is returned, so that local() does not go on to make a new identity.
    if (text.error().code == ENOENT) return std::nullopt;
    return std::unexpected(EngineError(text.error()));
  }
  auto file = json::read_text<LocalProfileFile>(*text);
  if (!file) return std::unexpected(EngineError::other(invalid(path, file.error().display())));
  auto uuid = parse_uuid(file->id);
  if (!uuid) return std::unexpected(EngineError::other(invalid(path, "invalid UUID `" + file->id + "`")));
  if (*uuid == std::array<unsigned char, 16>{}) return std::unexpected(EngineError::other(invalid(path, "id must not be nil")));
  // Written out again from the bytes, so braces, a prefix or upper case in the file do not reach
  // user_id.
  return hyphenated(*uuid);
}

}  // namespace

EngineResult<EngineProfile> EngineProfile::local(const std::filesystem::path& data_dir) {
  TAVIK_TRY(platform::paths::create_data_dir(data_dir));
  const auto path = data_dir / kLocalProfileFile;
  auto id = TAVIK_TRY(read_profile_id(path));
  if (!id) {
    std::string fresh = base::new_id();
    std::string text = json::to_text(LocalProfileFile{fresh}, json::WriteOptions{.indented = true}) + "\n";
    // Another engine may create the file between the read above and this call. The one that did
    // not create it drops its fresh id and reads the file again, so both end up with the stored
    // id.
    auto made = TAVIK_TRY(base::create_file_once(path, text));
    if (made.created) {
      id = fresh;
    } else {
      id = TAVIK_TRY(read_profile_id(path));
      if (!id) return std::unexpected(EngineError::other("local profile disappeared during creation"));
    }
  }
  EngineProfile profile;
  profile.data_dir = data_dir;
  profile.profile_dir = data_dir / "profiles" / "local";
  profile.uploads_dir = profile.profile_dir / "uploads";
  profile.org_id = "local";
  profile.user_id = std::move(*id);
  profile.is_local = true;
  return profile;
}

EngineResult<std::optional<std::filesystem::path>> legacy_uploads_of(const EngineProfile& profile) {
  // Returns before touching the disk, so the local profile never writes a claim on the folder.
  if (profile.is_local) return std::nullopt;
  const auto folder = profile.data_dir / "uploads";
  std::error_code ec;
  // Does not follow links: a symbolic link named "uploads" is reported as a link and fails the
  // directory check below, even when it points to a directory.
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    // Absence can show as the not_found type without an error or as the error code itself; both
    // mean there is no old folder.
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(EngineError(base::io_error_from_errno("inspect", folder, ec.value())));
  }
  if (status.type() != std::filesystem::file_type::directory)
    return std::unexpected(
        EngineError::other("invalid legacy uploads cache " + folder.string() + ": expected a directory"));
  const auto path = profile.data_dir / kLegacyUploadsOwnerFile;
  auto invalid_owner = [&](std::string_view why) {
    return std::unexpected(EngineError::other("invalid legacy uploads owner " + path.string() + ": " + std::string(why)));
  };
  std::string text;
  if (auto read = base::read_file(path)) {
    text = std::move(*read);
  } else if (read.error().code == ENOENT) {
    // The first profile to open the folder claims it; a racing one reads
    // back the claim that won.
    const std::string claim =
        json::to_text(LegacyUploadsOwner{profile.org_id, profile.user_id}, json::WriteOptions{.indented = true}) + "\n";
    auto made = TAVIK_TRY(base::create_file_once(path, claim));
    // The content goes through the same parse and comparison as a file that was already there, so
    // a profile that lost the race to another owner gets none instead of the folder.
    text = std::move(made.content);
  } else {
    return std::unexpected(EngineError(read.error()));
  }
  auto owner = json::read_text<LegacyUploadsOwner>(text);
  if (!owner) return invalid_owner(owner.error().display());
  if (owner->org_id != profile.org_id || owner->user_id != profile.user_id) return std::nullopt;
  return folder;
}

AuthSettings auth_settings(const std::filesystem::path& data_dir) {
  std::string base(kDefaultWebUrl);
  // An unset variable or one that is not valid UTF-8 leaves the built-in address in place, without
  // an error.
  if (const char* raw = std::getenv("VESSIK_WEB_URL"); raw && platform::env::is_valid_utf8(raw)) {
    std::string_view v(raw);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    // A value of only spaces and slashes, such as " // ", trims to nothing and keeps the default
    // too.
    if (!v.empty()) base = std::string(v);
  }
  return AuthSettings{data_dir, std::move(base)};
}

}  // namespace tavik::engine
