#pragma once
// Whose data an engine serves and where it lives in the data directory. The
// local profile's identity is a UUID created once per data directory and
// kept in "local-profile.json"; two engines racing on a fresh directory end
// with the same identity.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "engine/core/error.hpp"

namespace tavik::engine {

struct EngineProfile {
  std::filesystem::path data_dir;
  std::filesystem::path profile_dir;  // <data dir>/profiles/local
  std::filesystem::path uploads_dir;  // <profile dir>/uploads
  std::string org_id;                 // "local"
  std::string user_id;                // the profile's UUID, hyphenated lower case
  bool is_local = false;              // the local profile: it owns no legacy uploads folder

  // Loads or creates the local profile; creates the data directory, nothing else.
  [[nodiscard]] static EngineResult<EngineProfile> local(const std::filesystem::path& data_dir);
};

inline constexpr std::string_view kLocalProfileFile = "local-profile.json";
inline constexpr std::string_view kLegacyUploadsOwnerFile = "legacy-uploads-owner.json";

// The "uploads" folder directly in the data directory, left by engines that
// kept one store for whoever was signed in, when it belongs to `profile`:
// its owner is recorded once in "legacy-uploads-owner.json" beside it (the
// first profile to open it after the move claims it), and only a profile
// whose organisation and user both match reads from it. None for the local
// profile, for no such folder, or for another owner's. Fails with "invalid
// legacy uploads cache PATH: expected a directory" when "uploads" is not a
// folder, "invalid legacy uploads owner PATH: ERROR" for an unreadable
// owner file.
[[nodiscard]] EngineResult<std::optional<std::filesystem::path>> legacy_uploads_of(const EngineProfile& profile);

// The product's web service when VESSIK_WEB_URL names none.
inline constexpr std::string_view kDefaultWebUrl = "https://vessik.app";

// What the sign-in service is built with.
struct AuthSettings {
  std::filesystem::path data_dir;
  std::string web_base;  // no trailing "/"
};

// VESSIK_WEB_URL trimmed of white space and trailing slashes, or the
// built-in address when nothing remains.
AuthSettings auth_settings(const std::filesystem::path& data_dir);

}  // namespace tavik::engine
