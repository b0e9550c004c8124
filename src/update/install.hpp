#pragma once
// How this copy of the engine was installed, whether it may replace itself
// there, and which version is installed; plus the process-wide hooks through
// which the background mode (the engine the desktop application starts) takes
// part in restarts.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace tavik::update {

struct InstallKind {
  // The installer's versioned engine install under HOME/.vessik/app.
  struct Headless {
    std::filesystem::path root;
    friend bool operator==(const Headless&, const Headless&) = default;
  };
  // An application bundle (a folder named "<name>.app").
  struct MacApp {
    std::filesystem::path bundle;
    friend bool operator==(const MacApp&, const MacApp&) = default;
  };
  // Copied or built by hand: it never updates itself.
  struct Unmanaged {
    friend bool operator==(const Unmanaged&, const Unmanaged&) = default;
  };
  std::variant<Headless, MacApp, Unmanaged> value;
  friend bool operator==(const InstallKind&, const InstallKind&) = default;
};

// The kind of this process, worked out on the first call and kept.
const InstallKind& detect_install();
// The kind of an executable at `exe` (none: the path is unknown), read from
// TAVIK_INSTALLED_AT and HOME as they are now.
InstallKind install_kind_of(const std::optional<std::filesystem::path>& exe);

// Why a desktop install cannot replace itself.
struct UpdateBlocker {
  enum class Kind { Translocated, MountedVolume, NoPermission };
  Kind kind;
  std::filesystem::path dir;  // NoPermission: the folder that must be rewritten

  std::string display() const;
};

std::optional<UpdateBlocker> desktop_update_blocker(const InstallKind& kind);

// Whether this user may create files in `dir`; a probe file left by a
// crashed run is removed and counts as success.
bool probe_writable(const std::filesystem::path& dir);

enum class InstallLabel { LinuxService, LinuxApp, StartedByHand, MacApp, WindowsApp, Unmanaged, Unknown };

constexpr auto json_description(json::tag<InstallLabel>) {
  return json::enumeration<InstallLabel>("InstallLabel", {{InstallLabel::LinuxService, "linuxService"},
                                                          {InstallLabel::LinuxApp, "linuxApp"},
                                                          {InstallLabel::StartedByHand, "startedByHand"},
                                                          {InstallLabel::MacApp, "macApp"},
                                                          {InstallLabel::WindowsApp, "windowsApp"},
                                                          {InstallLabel::Unmanaged, "unmanaged"},
                                                          {InstallLabel::Unknown, "unknown"}})
      .fallback(InstallLabel::Unknown);
}

// What the status record reports about this copy's ability to update.
struct UpdateAbility {
  std::optional<std::string> cannot_apply_reason;
  std::optional<std::string> manual_command;
  bool can_apply_remotely = false;
  InstallLabel install = InstallLabel::Unmanaged;

  // For an install of `kind`, run as an installed service or not.
  static UpdateAbility of(const InstallKind& kind, bool installed_service);
};

// True when the background mode runs this engine (its restart hook is set),
// or launchd started it as the application's job.
bool running_as_installed_service();
// True when TAVIK_DEVICE_PLATFORM is exactly "cloud".
bool on_cloud();

std::optional<std::string> bundle_app_version(const std::filesystem::path& bundle);
std::optional<std::string> bundle_engine_version(const std::filesystem::path& bundle);
// The string value of `key` in a property list's text; no XML parsing.
std::optional<std::string> plist_string(std::string_view text, std::string_view key);
// Whether `text` is a release version ("1.2.3", "v2.0-beta.1").
bool is_version(std::string_view text);

std::optional<std::string> installed_version(const InstallKind& kind);
std::optional<std::string> installed_app_version(const InstallKind& kind);

// A process-wide hook that can be set once; a later setting is dropped.
template <class R>
class OnceHook {
 public:
  using Fn = std::function<R()>;
  // False when a hook was already set (this one is then dropped).
  bool set(Fn fn) {
    std::lock_guard lock(mutex_);
    if (fn_) return false;
    fn_ = std::make_shared<const Fn>(std::move(fn));
    return true;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return fn_ != nullptr;
  }
  // The hook's answer, none while unset. Called outside the lock.
  std::optional<R> call() const {
    std::shared_ptr<const Fn> fn;
    {
      std::lock_guard lock(mutex_);
      fn = fn_;
    }
    if (!fn) return std::nullopt;
    return (*fn)();
  }

 private:
  mutable std::mutex mutex_;  // guards fn_
  std::shared_ptr<const Fn> fn_;
};

// A process-wide hook that can be replaced at any time.
class ReplaceableHook {
 public:
  void set(std::shared_ptr<const std::function<void()>> fn) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(fn);
  }
  std::shared_ptr<const std::function<void()>> get() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }

 private:
  mutable std::mutex mutex_;  // guards fn_
  std::shared_ptr<const std::function<void()>> fn_;
};

// Success, or a sentence for the person saying why the restart did not happen.
using RestartOutcome = std::expected<void, std::string>;

// Called before every restart.
inline ReplaceableHook BEFORE_RESTART;
// Set by the background mode: restarting then means calling it.
inline OnceHook<RestartOutcome> MANAGED_RESTART;
// Set by the background mode: whether it is ready for a restart now.
inline OnceHook<bool> MANAGED_RESTART_READY;

}  // namespace tavik::update
