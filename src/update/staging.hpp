#pragma once
// Staging a release so that it can be installed later: the engine as a new
// version folder of the managed install, the application as a bundle under
// the data directory's `updates` folder. The archive is verified against the
// metadata's digest as it downloads, checked member by member, unpacked into
// a fresh private folder, and only then is the new engine asked for its
// version. A staged version folder records the digest of its engine, so a
// later run can tell that the folder is still what was verified.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "update/error.hpp"
#include "update/release.hpp"

namespace tavik::update {

inline constexpr std::chrono::seconds kVersionCheckLimit{30};
// In a staged version folder: the SHA-256 of its `tavik`, as verified.
inline constexpr std::string_view kVerifiedFile = ".verified";

// Runs `binary --version` and accepts "tavik-engine V", "tavik V" or
// "vessik V" for `version`, exit status 0, within `limit`. A raised `stop`
// (looked at about every 50 ms) ends it with kStoppedMessage; at the limit or
// a stop the program's whole process group is killed.
[[nodiscard]] UpdateResult<void> check_staged_binary(const std::filesystem::path& binary, std::string_view version,
                                                     std::chrono::milliseconds limit = kVersionCheckLimit,
                                                     const StopSignal* stop = nullptr);

// The version folder of `release` in the install at `root`, downloading and
// staging it unless a verified one is there already. A raised `stop` ends
// it before its next step with kStoppedMessage: its scratch folder goes and
// no version folder appears.
[[nodiscard]] UpdateResult<std::filesystem::path> stage_headless(std::string_view edge, const LatestRelease& release,
                                                                 const std::filesystem::path& root,
                                                                 const StopSignal* stop = nullptr);

// The staged "Vessik.app" of `release` under `data_dir`/updates.
[[nodiscard]] UpdateResult<std::filesystem::path> stage_mac_app(std::string_view edge, const LatestRelease& release,
                                                                const std::filesystem::path& data_dir);

// Whether the version folder holds the engine that was verified when it was
// staged.
bool version_folder_verified(const std::filesystem::path& folder);

}  // namespace tavik::update
