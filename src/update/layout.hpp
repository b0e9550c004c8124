#pragma once
// Where an installation and the incoming version lie on disk, as an update
// transaction records it, and which version a given executable is.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.hpp"

namespace tavik::update {

// Paths are written as the text of their bytes; the record's writer refuses
// paths that are not UTF-8 before it gets here.
struct PathCodec {
  static bool read(std::filesystem::path& out, const json::Node& v, json::Reader& r) {
    std::string text;
    if (!json::Codec<std::string>::read(text, v, r)) return false;
    out = std::move(text);
    return true;
  }
  static void write(const std::filesystem::path& p, json::Writer& w) { w.string(p.native()); }
};

namespace transaction {
struct Transaction;
}

// (running version, current version): the version of an executable and the
// version the layout designates as installed right now.
using VersionPair = std::pair<std::string, std::string>;

struct Layout {
  // Each version in a folder of its own under `app_root`; the link
  // "current" there names the installed one.
  struct Versioned {
    std::filesystem::path app_root;
    static constexpr auto json =
        json::record<Versioned>("Versioned", json::field<&Versioned::app_root, PathCodec>("app_root"));
  };
  // An application bundle, the new version staged as a second bundle.
  struct MacBundle {
    std::filesystem::path bundle;
    std::filesystem::path incoming;
    static constexpr auto json = json::record<MacBundle>("MacBundle", json::field<&MacBundle::bundle, PathCodec>("bundle"),
                                                         json::field<&MacBundle::incoming, PathCodec>("incoming"));
  };
  // A folder holding "tavik.exe"; `incoming` is the new executable.
  struct WindowsFolder {
    std::filesystem::path directory;
    std::filesystem::path incoming;
    static constexpr auto json =
        json::record<WindowsFolder>("WindowsFolder", json::field<&WindowsFolder::directory, PathCodec>("directory"),
                                    json::field<&WindowsFolder::incoming, PathCodec>("incoming"));
  };

  std::variant<Versioned, MacBundle, WindowsFolder> value;

  static constexpr auto json = json::externally_tagged<&Layout::value>(
      "Layout", json::struct_variant<Versioned>("versioned", "Versioned"),
      json::struct_variant<MacBundle>("macBundle", "MacBundle"),
      json::struct_variant<WindowsFolder>("windowsFolder", "WindowsFolder"));

  // The version pair of the executable this process runs from; none when
  // that path cannot be had or cannot be placed.
  std::optional<VersionPair> whoami(const transaction::Transaction& tx) const;
  // The version pair of `exe` in this layout, or none when it cannot be
  // placed.
  std::optional<VersionPair> whoami_at(const std::filesystem::path& exe, const transaction::Transaction& tx) const;

  // Where `version`'s executable `name` lies once staged.
  std::filesystem::path new_binary(std::string_view version, std::string_view name) const;
  // Where the installed executable `name` lies.
  std::filesystem::path current_binary(std::string_view name) const;
  // Removes what a finished update left behind, `drop` (a version given up
  // on) included; failures are ignored.
  void tidy(const std::optional<std::string>& drop) const;
};

}  // namespace tavik::update
