/*
 * Works out how the running engine was installed, whether it can replace itself there and which
 * version is in place. The executable's path and a few environment variables give an InstallKind,
 * fixed for the process on first use; the blocker, ability and version functions then branch on a
 * kind. Whether a folder can be rewritten is tested by creating a file in it, not by reading
 * permission bits. Versions come from the link "current" for a headless install and from
 * Info.plist for a bundle.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "platform/executable.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReadOnlyText =
    "Vessik is running from a temporary, read-only location. Move Vessik to your Applications folder and reopen it "
    "to turn on updates.";
constexpr std::string_view kAppBundleId = "dev.vessikworks.app";

bool is_plain_name(const fs::path& name) {
  return !name.empty() && name != "." && name != ".." && name.native().find('/') == std::string::npos;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the step, since unsigned arithmetic would wrap silently: 18446744073709551615
    // passes, while a last digit of 6 lowers the limit to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

}  // namespace

InstallKind install_kind_of(const std::optional<fs::path>& exe) {
  // The variable wins over the executable's path, even when that path is unknown. A variable that
  // is set but empty counts as set, because env tells only unset apart.
  if (auto at = env("TAVIK_INSTALLED_AT")) return InstallKind{InstallKind::MacApp{*at}};
  if (!exe) return InstallKind{InstallKind::Unmanaged{}};
  if (auto home = env("HOME")) {
    fs::path root = fs::path(*home) / ".vessik" / "app";
    if (base::path_is_within(*exe, root)) return InstallKind{InstallKind::Headless{root}};
    // The executable's path comes resolved; a home reached through a link
    // is compared resolved too.
    std::error_code ec, exe_ec;
    const fs::path resolved_root = fs::weakly_canonical(root, ec);
    const fs::path resolved_exe = fs::weakly_canonical(*exe, exe_ec);
    // Both resolutions have to succeed before the paths are compared; the root handed back is
    // still the unresolved one under HOME.
    if (!ec && !exe_ec && base::path_is_within(resolved_exe, resolved_root))
      return InstallKind{InstallKind::Headless{root}};
  }
  // Climbs from the executable to the nearest bundle that holds it. For
  // /Applications/X.app/Contents/MacOS/tool the names tool, MacOS and Contents lack the extension;
  // X.app has it, and the executable lies below its Contents/MacOS.
  for (fs::path p = *exe; !p.empty(); p = p.parent_path()) {
    const fs::path name = p.filename();
    if (is_plain_name(name) && name.extension() == ".app" && !name.stem().empty() &&
        base::path_is_within(*exe, p / "Contents" / "MacOS"))
      return InstallKind{InstallKind::MacApp{p}};
    // The root folder is its own parent, so without this an absolute path outside a bundle would
    // loop forever.
    if (p == p.parent_path()) break;
  }
  return InstallKind{InstallKind::Unmanaged{}};
}

const InstallKind& detect_install() {
  // A local static is initialised once, even when threads race to the first call, so later changes
  // to the environment don't alter the kind.
  static const InstallKind kind = [] {
    auto exe = platform::current_executable();
    return install_kind_of(exe ? std::optional<fs::path>(*exe) : std::nullopt);
  }();
  return kind;
}

std::string UpdateBlocker::display() const {
  if (kind == Kind::NoPermission)
    return "Vessik doesn't have permission to replace itself in " + dir.string() + ".";
  return std::string(kReadOnlyText);
}

bool probe_writable(const fs::path& dir) {
  const fs::path probe = dir / (".tavik-write-probe-" + std::to_string(::getpid()));
  // O_EXCL makes the call create the file itself, so success proves that the folder takes new
  // entries; opening an existing writable file would not prove that.
  if (base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)); fd.get() >= 0) {
    fd.reset();
    ::unlink(probe.c_str());
    return true;
  }
  if (errno == EEXIST) {
    ::unlink(probe.c_str());
    return true;
  }
  return false;
}

std::optional<UpdateBlocker> desktop_update_blocker(const InstallKind& kind) {
  if (auto* h = std::get_if<InstallKind::Headless>(&kind.value)) {
    // The root itself is probed because the link "current" and the version folders lie directly in
    // it.
    if (probe_writable(h->root)) return std::nullopt;
    return UpdateBlocker{UpdateBlocker::Kind::NoPermission, h->root};
  }
  if (auto* m = std::get_if<InstallKind::MacApp>(&kind.value)) {
    // Comes before the write probe, so a bundle with this path component is reported as
    // translocated whatever its folder allows.
    for (const auto& part : m->bundle)
      if (part == "AppTranslocation") return UpdateBlocker{UpdateBlocker::Kind::Translocated, {}};
    if (!m->bundle.has_parent_path() || m->bundle.parent_path() == m->bundle) return std::nullopt;
    const fs::path parent = m->bundle.parent_path();
    // The parent is probed, not the bundle: replacing a bundle means changing entries in the
    // folder that holds it.
    if (probe_writable(parent)) return std::nullopt;
    // Reached only after the probe failed, so a bundle in a writable folder under /Volumes is not
    // blocked.
    if (base::path_is_within(m->bundle, "/Volumes"))
      return UpdateBlocker{UpdateBlocker::Kind::MountedVolume, {}};
    return UpdateBlocker{UpdateBlocker::Kind::NoPermission, parent};
  }
  return std::nullopt;
}

UpdateAbility UpdateAbility::of(const InstallKind& kind, bool installed_service) {
  auto blocker = desktop_update_blocker(kind);  // the probe runs in every case
  UpdateAbility a;
  if (std::holds_alternative<InstallKind::Headless>(kind.value)) {
    // On Linux the installer's versioned engine runs as a user service and
    // updates itself; on a Mac it is the application that updates.
#if defined(__APPLE__)
    a.cannot_apply_reason = "Vessik on a Mac updates through the Vessik app. Install the app on this Mac.";
    a.install = InstallLabel::Unmanaged;
#else
    a.install = InstallLabel::LinuxService;
    a.manual_command = "vessik update";
    // A missing service outranks the blocker, so its reason is the one given when both apply. The
    // flag can_apply_remotely turns true only when neither does, and manual_command is set in each
    // case.
    if (!installed_service)
      a.cannot_apply_reason =
          "This Vessik wasn't started by its service, so nothing would bring it back after an update. Run `vessik "
          "update` on that machine.";
    else if (blocker)
      a.cannot_apply_reason = blocker->display();
    else
      a.can_apply_remotely = true;
#endif
  } else if (std::holds_alternative<InstallKind::MacApp>(kind.value)) {
    a.install = InstallLabel::MacApp;
    if (!installed_service)
      a.cannot_apply_reason =
          "This Vessik wasn't started by the app, so nothing would bring it back after an update. Update it from the "
          "Vessik app on that Mac.";
    else if (blocker)
      a.cannot_apply_reason = blocker->display();
    else
      a.can_apply_remotely = true;
  } else {
    a.cannot_apply_reason = "This copy of Vessik wasn't installed by the installer, so it can't replace itself.";
    a.install = InstallLabel::Unmanaged;
  }
  return a;
}

bool running_as_installed_service() {
  if (MANAGED_RESTART.is_set()) return true;
  // Comparing optionals covers the unset variable as well: an empty optional never equals one that
  // holds a value.
  if (env("XPC_SERVICE_NAME") == std::optional<std::string>(kAppBundleId)) return true;
  // systemd names each run of a unit it starts (the stand-in for launchd's
  // job name): the engine then runs as the person's service.
  auto invocation = env("INVOCATION_ID");
  return invocation && !invocation->empty();
}

bool on_cloud() { return env("TAVIK_DEVICE_PLATFORM") == std::optional<std::string>("cloud"); }

std::optional<std::string> plist_string(std::string_view text, std::string_view key) {
  const std::string marker = "<key>" + std::string(key) + "</key>";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  // Cutting at a repeat of the same key keeps an unclosed value of the first occurrence from
  // borrowing the closing tag of the second.
  if (auto next = rest.find(marker); next != std::string_view::npos) rest = rest.substr(0, next);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  constexpr std::string_view open = "<string>";
  // The value must follow its key directly, white space aside; an element of another type, or a
  // comment in between, gives none.
  if (!rest.starts_with(open)) return std::nullopt;
  rest.remove_prefix(open.size());
  auto close = rest.find("</string>");
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trim(rest.substr(0, close)));
}

namespace {

std::optional<std::string> bundle_version(const fs::path& bundle, std::string_view first) {
  auto text = base::read_file(bundle / "Contents" / "Info.plist");
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  // The fallback key is used when the first is absent or has no string value. An empty string
  // under the first key counts as found and is returned.
  if (auto v = plist_string(*text, first)) return v;
  return plist_string(*text, "CFBundleShortVersionString");
}

}  // namespace

std::optional<std::string> bundle_app_version(const fs::path& bundle) { return bundle_version(bundle, "TavikVersion"); }

std::optional<std::string> bundle_engine_version(const fs::path& bundle) {
  return bundle_version(bundle, "TavikEngineVersion");
}

bool is_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string_view core = text, pre;
  bool has_pre = false;
  // Splits at the first hyphen only: "2.0-beta.1-x" gives the numbers "2.0" and the suffix
  // "beta.1-x", where later hyphens are ordinary characters.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    has_pre = true;
  }
  for (std::size_t start = 0;;) {
    auto dot = core.find('.', start);
    if (!is_u64(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!has_pre) return true;
  for (std::size_t start = 0;;) {
    auto dot = pre.find('.', start);
    auto piece = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Turns down "1.0-" and "1.0-beta..1", which both contain an empty piece.
    if (piece.empty()) return false;
    bool digits = true;
    for (char c : piece) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      digits = digits && c >= '0' && c <= '9';
    }
    // A piece made of digits alone must fit 64 bits, like the numbers before the hyphen; with a
    // letter in it, length is not limited.
    if (digits && !is_u64(piece)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::optional<std::string> installed_version(const InstallKind& kind) {
  if (auto* h = std::get_if<InstallKind::Headless>(&kind.value)) {
    std::error_code ec;
    // Reads the link's own text without following it, so a version is returned even if its folder
    // is gone. A target of "/x/1.4.2" gives "1.4.2".
    auto target = fs::read_symlink(h->root / "current", ec);
    if (ec) return std::nullopt;
    const fs::path name = target.filename();
    if (!is_plain_name(name) || !base::is_valid_utf8(name.native())) return std::nullopt;
    // A beta folder such as "beta-1.5.0" yields none here; the prefix is not stripped.
    if (name.native().starts_with("beta-") || !is_version(name.native())) return std::nullopt;
    return name.native();
  }
  if (auto* m = std::get_if<InstallKind::MacApp>(&kind.value)) {
    auto v = bundle_engine_version(m->bundle);
    // Text from the property list may be anything, so it has to pass as a version here;
    // installed_app_version returns its text unchecked.
    if (v && is_version(*v)) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> installed_app_version(const InstallKind& kind) {
  if (auto* m = std::get_if<InstallKind::MacApp>(&kind.value)) return bundle_app_version(m->bundle);
  return std::nullopt;
}

}  // namespace tavik::update
