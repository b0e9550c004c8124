#pragma once
// What every part of the self-update agrees on about a release: the version
// syntax and its order, the names of release artefacts and of the version
// folders of a managed engine install, and the base address of the release
// feed.
//
//   version_newer("1.10", "1.9")          // true
//   headless_artifact("0.0.9")            // "tavik-0.0.9-linux-x64.tar.gz"
//   managed_dir("1.4.0-beta.2")           // "beta-1.4.0-beta.2"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update/error.hpp"

namespace tavik::update {

// A parsed release version; versions travel as text everywhere else.
struct Version {
  std::vector<std::uint64_t> core;
  // Each part a number or a lower-cased text.
  std::vector<std::variant<std::uint64_t, std::string>> pre;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// An unsigned decimal number, an optional leading plus sign allowed; none
// on anything else or an overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// "v1.2.3", " 1.2.3 " and "1.2.3-beta.1" parse; "1.2.3+build" does not.
std::optional<Version> parse_version(std::string_view text);
// True only when both parse and `candidate` orders strictly after `reference`.
bool version_newer(std::string_view candidate, std::string_view reference);

// The words of this build's artefact names.
#if defined(__aarch64__)
inline constexpr std::string_view kArchWord = "arm64";
#else
inline constexpr std::string_view kArchWord = "x64";
#endif
#if defined(__APPLE__)
inline constexpr std::string_view kOsWord = "macos";
#else
inline constexpr std::string_view kOsWord = "linux";
#endif

// "tavik-{version}-{os}-{arch}.tar.gz": the engine archive.
std::string headless_artifact(std::string_view version);
// "vessik-{version}-macos-{arch}-app.tar.gz": the application bundle archive.
std::string mac_app_artifact(std::string_view version);
// The version's folder in a managed install: "beta-" before a beta version.
std::string managed_dir(std::string_view version);

// The release feed's base address (no trailing slash): TAVIK_RELEASES_URL
// when set, else the product web service's "/releases", else the built-in
// download endpoint. The feed must be https; plain http is accepted only for
// a loopback host, which is where a test's feed runs.
[[nodiscard]] UpdateResult<std::string> release_base(std::string_view edge_base);

// Whether `url` may be fetched by the updater: https, or http to a loopback
// host.
bool allowed_update_url(std::string_view url);

}  // namespace tavik::update
