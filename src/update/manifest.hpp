#pragma once
// The release manifest as the update machinery reads it: manifest.json in a
// channel's folder of the release feed.
//
//   {"version":"1.4.0","files":{"tavik-1.4.0-linux-x64.tar.gz":{"sha256":"9f…"}},
//    "engineVersion":"1.4.0","minimumMacOS":null}
//
// Read from JSON text with parse_manifest: keys match exactly, unknown keys
// are skipped, a key given twice (a record's key or a file name) makes the
// manifest invalid, and so does a version that is blank. Failures of the
// JSON itself name the line and column.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "update/error.hpp"

namespace tavik::update {

// What the feed tells of one file of a release.
struct FileMeta {
  // Hexadecimal SHA-256 of the file; none: its download is not verified.
  std::optional<std::string> sha256;
  // The file's exact length in bytes; a download is refused past it.
  std::optional<std::uint64_t> size;

  friend bool operator==(const FileMeta&, const FileMeta&) = default;

  static constexpr auto json =
      json::record<FileMeta>("FileMeta", json::field<&FileMeta::sha256>("sha256", json::optional_default_none),
                             json::field<&FileMeta::size>("size", json::optional_default_none));
};

// The files of a release by name. A name given twice is refused ("duplicate
// file `name`"): which of its digests to trust could not be told.
struct FileTable {
  using Files = std::map<std::string, FileMeta>;
  static bool read(Files& out, const json::Node& v, json::Reader& r);
  static void write(const Files& files, json::Writer& w) { json::Codec<Files>::write(files, w); }
};

struct Manifest {
  std::string version;  // as given; parse_manifest refuses a blank one
  std::map<std::string, FileMeta> files;
  std::optional<std::string> engine_version;  // the engine inside the release's application
  std::optional<std::string> minimum_macos;   // the oldest macOS the release runs on

  friend bool operator==(const Manifest&, const Manifest&) = default;

  static constexpr auto json = json::record<Manifest>(
      "Manifest", json::field<&Manifest::version>("version"),
      json::field<&Manifest::files, FileTable>("files", json::defaulted),
      json::field<&Manifest::engine_version>("engineVersion", json::optional_default_none),
      json::field<&Manifest::minimum_macos>("minimumMacOS", json::optional_default_none));
};

// Reads manifest.json. The failure's text is the JSON reader's (with line
// and column), or "manifest.json has an empty version".
[[nodiscard]] UpdateResult<Manifest> parse_manifest(std::string_view text);

}  // namespace tavik::update
