#include "update/layout.hpp"

#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "platform/executable.hpp"
#include "update/install.hpp"
#include "update/transaction.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The part of `path` below `prefix` (which it lies inside).
fs::path rest_below(const fs::path& path, const fs::path& prefix) {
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

std::optional<VersionPair> place_versioned(const fs::path& exe, const Layout::Versioned& v) {
  std::error_code ec;
  auto target = fs::read_symlink(v.app_root / "current", ec);
  if (ec) return std::nullopt;
  const fs::path running = exe.parent_path().filename();
  if (!exe.has_parent_path() || !ordinary_utf8_name(running)) return std::nullopt;
  const fs::path current = target.filename();
  if (!ordinary_utf8_name(current)) return std::nullopt;
  return VersionPair{running.native(), current.native()};
}

std::optional<VersionPair> place_bundle(const fs::path& exe, const Layout::MacBundle& b,
                                        const transaction::Transaction& tx) {
  auto installed = bundle_app_version(b.bundle);
  if (!installed) return std::nullopt;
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
  for (const fs::path& dir : {parent, fs::path(resolve(parent).value_or(parent))}) {
    if (!base::path_is_within(exe, dir)) continue;
    const fs::path rest = rest_below(exe, dir);
    if (rest.empty()) continue;
    const fs::path first = *rest.begin();
    std::error_code ec;
    if (first.native().starts_with(staged_prefix) && dir / first != b.incoming &&
        base::path_is_within(rest, first / "Contents" / "MacOS") && !fs::exists(dir / first, ec) && !ec)
      return VersionPair{*installed, *installed};
  }
  return std::nullopt;
}

std::optional<VersionPair> place_folder(const fs::path& exe, const Layout::WindowsFolder& f,
                                        const transaction::Transaction& tx) {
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
  return place_folder(resolved, std::get<WindowsFolder>(value), tx);
}

std::optional<VersionPair> Layout::whoami(const transaction::Transaction& tx) const {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  return whoami_at(*exe, tx);
}

}  // namespace tavik::update
