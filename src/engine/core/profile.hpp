#pragma once
// Whose data an engine serves and where it lives in the data directory. The
// local profile's identity is a UUID created once per data directory and
// kept in "local-profile.json"; two engines racing on a fresh directory end
// with the same identity.

#include <expected>
#include <filesystem>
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

  // Loads or creates the local profile; creates the data directory, nothing else.
  [[nodiscard]] static EngineResult<EngineProfile> local(const std::filesystem::path& data_dir);
};

inline constexpr std::string_view kLocalProfileFile = "local-profile.json";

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
