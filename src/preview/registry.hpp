#pragma once
// The identities of this device's previews, kept in previews.json so that a
// development server keeps its id and host-name label across scans,
// restarts of the server and restarts of the engine. The registry only
// grows: entries are never removed, relabelled or moved.
//
//   auto names = TAVIK_TRY(load_names(dir / "previews.json", "Studio"));
//   std::set<std::string> used = labels_in_use(names);
//   auto& project = new_project(names, "/home/me/shop", used);   // label "shop"

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tavik::preview {

// A failure of the preview module: its text is shown as it is.
struct PreviewError {
  std::string message;
  std::string display() const { return message; }
};

struct ServiceName {
  std::string id;
  std::string fingerprint;  // 64 lower-case hex digits
  std::string label;
  friend bool operator==(const ServiceName&, const ServiceName&) = default;
  static constexpr auto json = json::record<ServiceName>("ServiceName", json::field<&ServiceName::id>("id"),
                                                         json::field<&ServiceName::fingerprint>("fingerprint"),
                                                         json::field<&ServiceName::label>("label"));
};

struct ProjectName {
  std::string id;
  std::string label;
  std::vector<ServiceName> services;  // in creation order
  friend bool operator==(const ProjectName&, const ProjectName&) = default;
  static constexpr auto json = json::record<ProjectName>("ProjectName", json::field<&ProjectName::id>("id"),
                                                         json::field<&ProjectName::label>("label"),
                                                         json::field<&ProjectName::services>("services"));
};

struct Names {
  std::string device_label;
  std::map<std::string, ProjectName> projects;  // by project directory text
  friend bool operator==(const Names&, const Names&) = default;
  static constexpr auto json = json::record<Names>("Names", json::field<&Names::device_label>("device_label"),
                                                   json::field<&Names::projects>("projects"));
};

// A missing file is an empty registry, and so is one that cannot be read or
// does not parse (a folder in its place included), which is set aside as
// "<path>.unreadable" (or "-2", "-3" ... beside earlier ones) with a
// warning; only what cannot be set aside fails, naming the path. An empty
// device label becomes the slug of `device_name`.
std::expected<Names, PreviewError> load_names(const std::filesystem::path& path, std::string_view device_name);
// Written whole to a temporary file beside it, flushed, then renamed into
// place, and the folder flushed.
std::expected<void, PreviewError> save_names(const std::filesystem::path& path, const Names& names);
// The file's text: two-space indentation, no final newline.
std::string names_text(const Names& names);

// Lower-case ASCII letters, digits and single '-', at most 48 characters;
// "project" when nothing is left.
std::string slug(std::string_view text);
// `candidate` (cut to 58 bytes), or it with "-2", "-3"... when taken.
std::string unique_label(std::string_view candidate, const std::set<std::string>& used);
std::set<std::string> labels_in_use(const Names& names);

// The project key of a directory: its text with invalid UTF-8 replaced.
std::string project_key(const std::filesystem::path& dir);
ProjectName& new_project(Names& names, const std::filesystem::path& dir, std::set<std::string>& used);
// Identifies a server across restarts: the working directory and the
// command without its port.
std::string fingerprint(const std::filesystem::path& cwd, const std::vector<std::string>& command,
                        std::uint16_t port);
ServiceName& new_service(ProjectName& project, std::string_view display_name, std::string fingerprint,
                         std::set<std::string>& used);

}  // namespace tavik::preview
