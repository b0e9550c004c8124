#include "cli/daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <fmt/core.h>

#include "base/file.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/executable.hpp"
#include "platform/service_manager.hpp"
#include "update/install.hpp"

namespace tavik::cli::daemon {
namespace {

using platform::ServiceError;
using platform::UserServices;

Failure to_failure(const ServiceError& e) { return Failure{e.message, e.causes}; }

Failure system_failure(std::string what, int code) { return Failure{std::move(what), {std::strerror(code)}}; }

std::expected<UserServices, Failure> services() {
  auto s = UserServices::from_environment();
  if (!s) return std::unexpected(to_failure(s.error()));
  return std::move(*s);
}

template <class T>
CliResult<T> lift(platform::ServiceResult<T>&& r) {
  if (!r) return std::unexpected(to_failure(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

bool definition_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The program the service starts. The installer's engine is named through
// its `current` link: a path into one version folder would start that
// version again after every update.
std::filesystem::path service_executable(const std::filesystem::path& exe) {
  const auto kind = update::install_kind_of(exe);
  const auto* managed = std::get_if<update::InstallKind::Headless>(&kind.value);
  if (!managed || !exe.has_filename()) return exe;
  const std::filesystem::path stable = managed->root / "current" / exe.filename();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(stable, ec)) return exe;
  return stable;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> captured_env() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const char* name : kCapturedEnv) {
    const char* value = std::getenv(name);
    if (value && platform::env::is_valid_utf8(value)) vars.emplace_back(name, value);
  }
  return vars;
}

CliResult<void> install(const std::filesystem::path& data_dir) {
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(system_failure("resolving the tavik executable path", exe.error()));
  auto manager = TAVIK_TRY(services());
  platform::ServiceDefinition definition{service_executable(*exe), {"headless"}, captured_env(), data_dir / "daemon.log"};
  auto path = TAVIK_TRY(lift(manager.definition_path()));
  // Rendered before anything changes, so a definition that cannot be
  // written leaves the installed service as it was.
  auto text = TAVIK_TRY(lift(manager.render(definition)));

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(Failure{"creating " + path.parent_path().string(), {ec.message()}});
  if (auto made = platform::paths::create_data_dir(data_dir); !made)
    return std::unexpected(Failure{"creating the data directory " + data_dir.string(), {made.error().message}});
  // The service manager would create the output file with its own creation
  // mask; made here first, it is owner-only from the start. The engine caps
  // its size once it runs.
  if (auto made = base::ensure_private_file(definition.log_path); !made)
    return std::unexpected(Failure{made.error().display(), {}});

  // An engine installed earlier stops here and comes back with the new
  // definition.
  manager.unload_quietly();
  // The definition holds the captured environment, tokens included: it is
  // the owner's alone from the moment it exists.
  if (auto written = base::write_file_atomic(path, text, 0600); !written)
    return std::unexpected(Failure{written.error().display(), {}});
  TAVIK_TRY(lift(manager.load()));

  fmt::print("Installed and started {} ({}).\n", manager.name(), path.string());
  fmt::print("Without a saved account the engine stays local-only; sign-in and restart are optional for sync.\n");
  fmt::print("Logs: {}\n", definition.log_path.string());
  return {};
}

CliResult<void> uninstall() {
  auto manager = TAVIK_TRY(services());
  manager.unload_quietly();
  auto path = TAVIK_TRY(lift(manager.definition_path()));
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      fmt::print("Not installed.\n");
      return {};
    }
    return std::unexpected(system_failure("removing " + path.string(), errno));
  }
  // So that the manager forgets the unit as well.
  manager.reload_quietly();
  fmt::print("Removed {}.\n", path.string());
  return {};
}

CliResult<void> start() {
  auto manager = TAVIK_TRY(services());
  auto path = TAVIK_TRY(lift(manager.definition_path()));
  if (!definition_exists(path))
    return std::unexpected(Failure{"not installed — run `vessik daemon install` first", {}});
  manager.reload_quietly();
  TAVIK_TRY(lift(manager.start()));
  fmt::print("Started.\n");
  return {};
}

CliResult<void> stop() {
  auto manager = TAVIK_TRY(services());
  TAVIK_TRY(lift(manager.stop()));
  fmt::print("Stopped.\n");
  return {};
}

CliResult<void> restart() {
  auto manager = TAVIK_TRY(services());
  if (manager.restart_quietly()) {
    fmt::print("Restarted.\n");
    return {};
  }
  // Not loaded: starting it is what a restart means then.
  return start();
}

CliResult<void> status() {
  auto manager = TAVIK_TRY(services());
  auto state = TAVIK_TRY(lift(manager.query()));
  if (state.loaded) {
    fmt::print("{}: loaded\n", manager.name());
    for (const auto& line : state.details) fmt::print("  {}\n", line);
    return {};
  }
  auto path = TAVIK_TRY(lift(manager.definition_path()));
  fmt::print("{}: not loaded{}\n", manager.name(),
             definition_exists(path) ? " (installed — `vessik daemon start`)"
                                     : " (not installed — `vessik daemon install`)");
  return {};
}

}  // namespace tavik::cli::daemon
