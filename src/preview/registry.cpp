/*
 * Gives directories and commands lasting ids and host-name labels, and moves them between memory
 * and a JSON file. A caller loads a Names, fills one label set with labels_in_use, and passes both
 * along to new_project and new_service, which add entries and keep the set current. Neither of
 * them writes the file, so new entries last only once save_names has run. No function here takes a
 * lock, so a Names and its set need one user at a time.
 */
#include "preview/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "preview/server_kind.hpp"

namespace tavik::preview {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_preview::registry";

}  // namespace

std::expected<Names, PreviewError> load_names(const fs::path& path, std::string_view device_name) {
  Names names;
  // Set before the read, so the missing-file and set-aside returns both carry a label and no
  // projects.
  names.device_label = slug(device_name);
  auto text = base::read_file(path);
  if (!text && text.error().code == ENOENT) return names;
  std::string why;
  if (!text) {
    why = text.error().display();
  } else if (auto read = json::read_text<Names>(*text)) {
    names = std::move(*read);
    // A stored label wins over device_name, so renaming the device does not change it.
    if (names.device_label.empty()) names.device_label = slug(device_name);
    return names;
  } else {
    why = read.error().display();
  }
  // Only the preview links' names live here: they start afresh, and what was
  // found (a damaged file, a folder, a file this user cannot read) is kept
  // as it was for whoever wants to look.
  auto aside = base::set_aside_unreadable(path);
  if (!aside)
    return std::unexpected(PreviewError{"preview identity registry " + path.string() + " cannot be read (" + why +
                                        ") nor set aside: " + aside.error().display()});
  TAVIK_LOG_WARN(kTarget, "unreadable preview identity registry set aside", {"error", why}, {"path", path.string()},
                 {"kept_at", aside->string()});
  return names;
}

std::string names_text(const Names& names) { return json::to_text(names, json::WriteOptions{.indented = true}); }

std::expected<void, PreviewError> save_names(const fs::path& path, const Names& names) {
  const fs::path parent = path.parent_path();
  // A bare "previews.json" has an empty parent and is refused here.
  if (parent.empty()) return std::unexpected(PreviewError{"preview registry has no parent directory"});
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(PreviewError{ec.message()});
  // Flushed before and after the rename: a power cut leaves the old file
  // or the new one, never an empty one.
  if (auto written = base::write_file_atomic(path, names_text(names)); !written)
    return std::unexpected(PreviewError{written.error().display()});
  return {};
}

std::string slug(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  // Each turn adds at most one ASCII byte, so the limit is exact. In "Café Shop" the é writes a
  // dash and the space finds one already there, giving "caf-shop".
  while (!rest.empty() && out.size() < 48) {
    unsigned char c = static_cast<unsigned char>(rest.front());
    if (c < 0x80) {
      rest.remove_prefix(1);
    } else if (!base::decode_utf8(rest)) {
      rest.remove_prefix(1);  // a broken byte counts as one character
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == '-') ++lead;
  out.erase(0, lead);
  return out.empty() ? "project" : out;
}

// Only picks a label; the caller must insert it into `used` before asking again. With "shop" and
// "shop-2" taken, "shop" gives "shop-3".
std::string unique_label(std::string_view candidate, const std::set<std::string>& used) {
  std::string c(candidate.substr(0, 58));
  while (!c.empty() && c.back() == '-') c.pop_back();
  if (!used.contains(c)) return c;
  // The shorter cut leaves room for the suffix: 48 bytes, a dash and ten digits make 59, within
  // the 63 that DNS allows a label.
  const std::string stem = c.substr(0, 48);
  for (unsigned n = 2;; ++n) {
    std::string tried = stem + "-" + std::to_string(n);
    if (!used.contains(tried)) return tried;
  }
}

std::set<std::string> labels_in_use(const Names& names) {
  std::set<std::string> used;
  for (const auto& [key, project] : names.projects) {
    used.insert(project.label);
    for (const auto& service : project.services) used.insert(service.label);
  }
  return used;
}

std::string project_key(const fs::path& dir) { return base::decode_utf8_lossy(dir.native()); }

// Call only for a directory whose project_key is not in the map yet: insert_or_assign would
// replace an existing entry, its id and services included. The returned reference stays valid
// while other projects are added, as std::map does not move its nodes.
ProjectName& new_project(Names& names, const fs::path& dir, std::set<std::string>& used) {
  fs::path last = dir.filename();
  if (last.empty()) last = dir.parent_path().filename();  // "a/b/" names b
  std::string base_name = last.native();
  if (base_name.empty() || base_name == "." || base_name == ".." || !base::is_valid_utf8(base_name))
    base_name = "project";
  ProjectName project{base::new_id(), unique_label(slug(base_name), used), {}};
  used.insert(project.label);
  return names.projects.insert_or_assign(project_key(dir), std::move(project)).first->second;
}

std::string fingerprint(const fs::path& cwd, const std::vector<std::string>& command, std::uint16_t port) {
  std::vector<std::string> kept;
  // A token that is no number compares unequal to the port and stays. With port 5173, {"serve",
  // "5173"} keeps only "serve".
  for (const auto& token : command)
    if (decimal_port(token) != port) kept.push_back(token);
  std::string input = base::decode_utf8_lossy(cwd.native());
  input.push_back('\0');
  input += command_identity(kept);
  return base::sha256_hex(input);
}

// The first service takes the project's own label, which new_project already put in `used`. A
// later one named "API" under "shop" becomes "shop-api". The returned reference lasts only until
// the next service is added, since the vector may reallocate.
ServiceName& new_service(ProjectName& project, std::string_view display_name, std::string fp,
                         std::set<std::string>& used) {
  std::string label;
  if (project.services.empty()) {
    label = project.label;
  } else {
    label = unique_label(project.label + "-" + slug(display_name), used);
    used.insert(label);
  }
  project.services.push_back(ServiceName{base::new_id(), std::move(fp), std::move(label)});
  return project.services.back();
}

}  // namespace tavik::preview
