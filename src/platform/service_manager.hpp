#pragma once
// The person's own service manager, which keeps the headless engine running
// in the background: per-user systemd units driven through
// `systemctl --user` on Linux, per-user launchd agents on macOS. The
// operations are those the `daemon` commands need; what each prints about
// itself (the echoed command lines of strict runs) is printed here, the
// commands' own reports by their caller.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavik::platform {

struct ServiceError {
  std::string message;
  std::vector<std::string> causes;  // outermost first
  std::string display() const { return message; }
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// What the service runs.
struct ServiceDefinition {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;  // in this order
  std::filesystem::path log_path;                                // standard output and error
};

struct ServiceState {
  // Known to the service manager and running, starting or failed (not
  // merely installed).
  bool loaded = false;
  // "state = …", "pid = …", "last exit code = …", those that apply.
  std::vector<std::string> details;
};

class UserServices {
 public:
  struct Settings {
    std::string manager;                   // the service manager's command-line program
    std::filesystem::path definitions_dir;  // empty: HOME is not set
    std::string name;                      // the service's name with the manager
  };

  // The settings of this session: `systemctl` from the search path, the
  // units folder of `XDG_CONFIG_HOME` (else `~/.config`), and the unit
  // named by `TAVIK_SERVICE_UNIT` (else "tavik.service").
  [[nodiscard]] static ServiceResult<UserServices> from_environment();
  explicit UserServices(Settings settings) : settings_(std::move(settings)) {}

  const std::string& name() const { return settings_.name; }
  // The definition file; "HOME not set" when there is no place for it.
  [[nodiscard]] ServiceResult<std::filesystem::path> definition_path() const;
  // The definition file's text for `definition`.
  [[nodiscard]] ServiceResult<std::string> render(const ServiceDefinition& definition) const;

  // Stops the service and forgets it, if it is there; failures unreported.
  void unload_quietly() const;
  // Makes the manager read the definition and starts the service, now and
  // at each login. Echoes each command it runs.
  [[nodiscard]] ServiceResult<void> load() const;
  // Makes the manager read the definition again; failures unreported.
  void reload_quietly() const;
  // Starts the service (nothing happens when it runs). Echoed.
  [[nodiscard]] ServiceResult<void> start() const;
  // Stops the service. Echoed.
  [[nodiscard]] ServiceResult<void> stop() const;
  // Restarts a loaded service; fails without effect when it is not loaded.
  [[nodiscard]] ServiceResult<void> restart_quietly() const;
  // The manager's view of the service; fails only when the manager cannot
  // be asked at all.
  [[nodiscard]] ServiceResult<ServiceState> query() const;

 private:
  Settings settings_;
};

}  // namespace tavik::platform
