/*
 * Places a running executable inside one of three install layouts and builds the paths of staged
 * and installed binaries in them. whoami_at resolves the executable's path and hands it to the
 * placing function for the layout held in the variant, which yields the running and the installed
 * version, or none when the path fits nowhere. The versioned layout takes both from folder names,
 * the bundle layout from Info.plist and the transaction, the Windows layout from the transaction
 * alone.
 */
#include "update/layout.hpp"

#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "platform/executable.hpp"
#include "update/apply.hpp"
#include "update/install.hpp"
#include "update/version.hpp"
#include "update/transaction.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

// canonical needs the path to exist, so none also covers a staged or installed item that is gone;
// the placing functions then skip that candidate.
std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The part of `path` below `prefix` (which it lies inside).
fs::path rest_below(const fs::path& path, const fs::path& prefix) {
  // Skips one part of the path for each non-empty part of the prefix, as a trailing slash ends a
  // prefix with an empty part. /apps/X.app/Contents below /apps/ leaves X.app/Contents.
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

bool ordinary_utf8_name(const fs::path& name) {
  const auto& s = name.native();
  if (s.empty() || s == "." || s == ".." || s == "/") return false;
  // Strict UTF-8: the version names are compared as text.
  return base::is_valid_utf8(s);
}

// A beta version's folder is "beta-" and the version.
std::string version_of_folder(const std::string& name) {
  return name.starts_with("beta-") ? name.substr(5) : name;
}

std::optional<VersionPair> place_versioned(const fs::path& exe, const Layout::Versioned& v) {
  std::error_code ec;
  auto target = fs::read_symlink(v.app_root / "current", ec);
  if (ec) return std::nullopt;
  const fs::path running = exe.parent_path().filename();
  if (!exe.has_parent_path() || !ordinary_utf8_name(running)) return std::nullopt;
  const fs::path current = target.filename();
  if (!ordinary_utf8_name(current)) return std::nullopt;
  // An executable directly in "beta-1.5.0" while the link names "1.4.2" gives (1.5.0, 1.4.2).
  return VersionPair{version_of_folder(running.native()), version_of_folder(current.native())};
}

std::optional<VersionPair> place_bundle(const fs::path& exe, const Layout::MacBundle& b,
                                        const transaction::Transaction& tx) {
  auto installed = bundle_app_version(b.bundle);
  if (!installed) return std::nullopt;
  // A process inside the staged bundle runs the transaction's target, whatever version the
  // installed bundle holds at this moment.
  if (auto incoming = resolve(b.incoming); incoming && base::path_is_within(exe, *incoming))
    return VersionPair{tx.target, *installed};
  if (auto bundle = resolve(b.bundle); bundle && base::path_is_within(exe, *bundle))
    return VersionPair{*installed, *installed};
  // Started from a staged bundle that a later step moved into the installed
  // bundle's place: the staged folder is gone, the process is the installed
  // version.
  const fs::path name = b.bundle.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string staged_prefix = "." + name.native() + ".new-";
  const fs::path parent = b.bundle.parent_path();
  // Tries the parent both as recorded and resolved, because whoami_at keeps the path as given when
  // the executable can no longer be resolved.
  for (const fs::path& dir : {parent, fs::path(resolve(parent).value_or(parent))}) {
    if (!base::path_is_within(exe, dir)) continue;
    const fs::path rest = rest_below(exe, dir);
    if (rest.empty()) continue;
    const fs::path first = *rest.begin();
    std::error_code ec;
    // For X.app, an executable at /apps/.X.app.new-7/Contents/MacOS/tool has ".X.app.new-7" as
    // first. That folder must be gone and must not be this transaction's own staged bundle; if
    // exists reports an error, nothing is concluded from it.
    if (first.native().starts_with(staged_prefix) && dir / first != b.incoming &&
        base::path_is_within(rest, first / "Contents" / "MacOS") && !fs::exists(dir / first, ec) && !ec)
      return VersionPair{*installed, *installed};
  }
  return std::nullopt;
}

std::optional<VersionPair> place_folder(const fs::path& exe, const Layout::WindowsFolder& f,
                                        const transaction::Transaction& tx) {
  // The installed executable is not asked for its version; the transaction's from stands for it in
  // both results.
  if (auto incoming = resolve(f.incoming); incoming && base::path_is_within(exe, *incoming))
    return VersionPair{tx.target, tx.from};
  if (auto installed = resolve(f.directory / "tavik.exe"); installed && base::path_is_within(exe, *installed))
    return VersionPair{tx.from, tx.from};
  return std::nullopt;
}

}  // namespace

std::optional<VersionPair> Layout::whoami_at(const fs::path& exe, const transaction::Transaction& tx) const {
  const fs::path resolved = resolve(exe).value_or(exe);
  if (auto* v = std::get_if<Versioned>(&value)) return place_versioned(resolved, *v);
  if (auto* b = std::get_if<MacBundle>(&value)) return place_bundle(resolved, *b, tx);
  // std::get would throw for another alternative, so this relies on the two tests above leaving
  // only WindowsFolder; a fourth layout needs its own branch before it.
  return place_folder(resolved, std::get<WindowsFolder>(value), tx);
}

fs::path Layout::new_binary(std::string_view version, std::string_view name) const {
  if (auto* v = std::get_if<Versioned>(&value)) return v->app_root / managed_dir(version) / std::string(name);
  if (auto* b = std::get_if<MacBundle>(&value)) return b->incoming / "Contents" / "MacOS" / std::string(name);
  return std::get<WindowsFolder>(value).incoming;
}

fs::path Layout::current_binary(std::string_view name) const {
  if (auto* v = std::get_if<Versioned>(&value)) return v->app_root / "current" / std::string(name);
  if (auto* b = std::get_if<MacBundle>(&value)) return b->bundle / "Contents" / "MacOS" / std::string(name);
  return std::get<WindowsFolder>(value).directory / "tavik.exe";
}

void Layout::tidy(const std::optional<std::string>& drop) const {
  if (auto* v = std::get_if<Versioned>(&value)) {
    std::optional<std::string> dropped;
    // drop holds a version, while folders go by the name managed_dir gives, the same one
    // new_binary builds its path from.
    if (drop) dropped = managed_dir(*drop);
    prune_installed_versions(v->app_root, older_versions_kept(), dropped);
    strip_cloud_unused_installed(v->app_root);
  } else if (auto* b = std::get_if<MacBundle>(&value)) {
    prune_retired_mac_bundles(b->bundle);
  } else {
    const fs::path& incoming = std::get<WindowsFolder>(value).incoming;
    // The whole folder around the new executable is removed, so whatever else lies in it goes too.
    if (incoming.has_parent_path()) {
      std::error_code ec;
      fs::remove_all(incoming.parent_path(), ec);
    }
  }
}

std::optional<VersionPair> Layout::whoami(const transaction::Transaction& tx) const {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  return whoami_at(*exe, tx);
}

}  // namespace tavik::update
