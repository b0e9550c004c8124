// Per-user systemd units, driven through `systemctl --user`.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "base/text.hpp"
#include "platform/service_manager.hpp"
#include "platform/subprocess.hpp"

namespace tavik::platform {
namespace {

constexpr std::string_view kDefaultUnit = "tavik.service";

// The unit name reaches a file name and the manager's command line: only
// the characters systemd itself allows in unit names.
bool valid_unit_name(std::string_view name) {
  // The "<=" refuses a bare ".service", so at least one character stands before the suffix.
  if (name.size() <= std::string_view(".service").size() || !name.ends_with(".service")) return false;
  // With no slash in the set, the name joined to the definitions folder stays directly inside it.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
           c == '_' || c == '.' || c == '@' || c == '\\';
  });
}

// The cast matters where char is signed: the bytes of a UTF-8 letter such as "é" would be
// negative, and so below 0x20.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A double-quoted word of a unit file: systemd un-escapes C escapes in it
// and expands "%" specifiers (and, on command lines, "$" variables), so
// each of those is written so that it stands for itself.
std::string quoted(std::string_view value, bool command_line) {
  // For example, 5% "a" comes out as "5%% \"a\"", outer quotes included.
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\', out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && command_line) {
      // Environment lines expand no variables, so there a doubled "$" would reach the program as
      // two.
      out += "$$";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      // A line break becomes the four characters \x0a, which keeps the value on its own line of
      // the unit file.
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// `code` is the error number from run_program. Its text goes into the causes, so display() alone
// doesn't show it.
ServiceError manager_not_started(const std::string& manager, int code) {
  return ServiceError{"running " + manager, {std::strerror(code)}};
}

// For echoes and messages only: nothing is quoted here, and the manager gets the arguments as
// separate strings.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::vector<std::string> user_args(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"--user"};
  args.insert(args.end(), rest);
  return args;
}

// A run whose failure the person sees: the command line is echoed first,
// and a failure carries the arguments, the exit status and the manager's
// own error text.
[[nodiscard]] ServiceResult<void> run_strict(const std::string& manager,
                                             const std::vector<std::string>& args) {
  std::printf("$ %s %s\n", manager.c_str(), joined(args).c_str());
  // Flushed so that the echo is seen while the command still runs, even when standard output is a
  // pipe or a file.
  std::fflush(stdout);
  auto output = run_program(manager, args);
  if (!output) return std::unexpected(manager_not_started(manager, output.error()));
  // The manager's text is trimmed because it usually ends in a line break and here closes a
  // one-line message.
  if (!output->status.success())
    return std::unexpected(ServiceError{
        manager + " " + joined(args) + " failed (" + output->status.display() +
            "): " + std::string(base::trim_ascii_space(output->err)),
        {}});
  return {};
}

// Unlike run_strict it prints nothing, and its error leaves out what the manager wrote. Callers
// may drop the result altogether.
[[nodiscard]] ServiceResult<void> run_quiet(const std::string& manager,
                                            const std::vector<std::string>& args) {
  auto output = run_program(manager, args);
  if (!output) return std::unexpected(manager_not_started(manager, output.error()));
  if (!output->status.success())
    return std::unexpected(ServiceError{manager + " " + joined(args) + " failed (" + output->status.display() + ")", {}});
  return {};
}

}  // namespace

ServiceResult<UserServices> UserServices::from_environment() {
  Settings settings;
  settings.manager = "systemctl";
  // A relative or empty XDG_CONFIG_HOME counts as unset and HOME is used instead. With neither,
  // the folder stays empty, which is no error until definition_path() is asked for it.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    settings.definitions_dir = std::filesystem::path(config) / "systemd" / "user";
  } else if (const char* home = std::getenv("HOME")) {
    settings.definitions_dir = std::filesystem::path(home) / ".config" / "systemd" / "user";
  }
  settings.name = std::string(kDefaultUnit);
  // A value of nothing but spaces counts as unset. Any other is checked as it stands, untrimmed,
  // so " my.service" is refused because of its leading space.
  if (const char* unit = std::getenv("TAVIK_SERVICE_UNIT"); unit && !base::trim_ascii_space(unit).empty()) {
    if (!valid_unit_name(unit))
      return std::unexpected(ServiceError{"TAVIK_SERVICE_UNIT is not a service unit name: " + std::string(unit), {}});
    settings.name = unit;
  }
  return UserServices(std::move(settings));
}

ServiceResult<std::filesystem::path> UserServices::definition_path() const {
  // Checked here and not in from_environment(), so operations that need only the unit's name, such
  // as stop() and query(), work without HOME.
  if (settings_.definitions_dir.empty()) return std::unexpected(ServiceError{"HOME not set", {}});
  return settings_.definitions_dir / settings_.name;
}

ServiceResult<std::string> UserServices::render(const ServiceDefinition& definition) const {
  // A line break in a path would end the line it stands on and let the
  // rest be read as further settings.
  for (const auto* path : {&definition.executable, &definition.log_path})
    if (has_control(path->string()))
      return std::unexpected(ServiceError{"the path " + path->string() + " contains a control character", {}});

  std::string exec = quoted(definition.executable.string(), true);
  // Each argument gets its own quotes: one with spaces stays a single argument, and an empty one
  // is still passed, as "".
  for (const auto& arg : definition.arguments) exec += " " + quoted(arg, true);
  std::string log;
  // The path stands unquoted after "append:", where the rest of the line is the path, spaces
  // included. Only "%" needs doubling: /tmp/a%b is written /tmp/a%%b.
  for (char c : definition.log_path.string()) log += c == '%' ? std::string("%%") : std::string(1, c);

  std::string text;
  text += "[Unit]\n";
  text += "Description=Vessik engine without a UI\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + exec + "\n";
  // The quotes go round name and value together. Without them systemd would split A=b c at the
  // space into two assignments.
  for (const auto& [name, value] : definition.environment)
    text += "Environment=" + quoted(name + "=" + value, false) + "\n";
  // Started again whenever it fails, no sooner than 30 seconds later.
  text += "Restart=on-failure\n";
  text += "RestartSec=30\n";
  // Both streams append to one file, so a restart keeps what earlier runs logged.
  text += "StandardOutput=append:" + log + "\n";
  text += "StandardError=append:" + log + "\n";
  text += "\n[Install]\n";
  // This is what "enable" in load() acts on: it hooks the unit to the target reached at login.
  // Without it the service would start only when asked.
  text += "WantedBy=default.target\n";
  return text;
}

// "disable" takes away the start at login, and "--now" also stops a running service.
void UserServices::unload_quietly() const {
  (void)run_quiet(settings_.manager, user_args({"disable", "--now", settings_.name}));
}

ServiceResult<void> UserServices::load() const {
  // The reload comes first because systemd keeps definitions in memory and could otherwise start
  // the service from an older text. If it fails, nothing is enabled.
  if (auto r = run_strict(settings_.manager, user_args({"daemon-reload"})); !r) return r;
  return run_strict(settings_.manager, user_args({"enable", "--now", settings_.name}));
}

void UserServices::reload_quietly() const { (void)run_quiet(settings_.manager, user_args({"daemon-reload"})); }

ServiceResult<void> UserServices::start() const {
  return run_strict(settings_.manager, user_args({"start", settings_.name}));
}

ServiceResult<void> UserServices::stop() const {
  return run_strict(settings_.manager, user_args({"stop", settings_.name}));
}

ServiceResult<void> UserServices::restart_quietly() const {
  // Asked first because "systemctl restart" also starts a stopped unit, which would bring up a
  // service the person had stopped.
  auto state = query();
  if (!state) return std::unexpected(state.error());
  if (!state->loaded) return std::unexpected(ServiceError{settings_.name + " is not loaded", {}});
  return run_quiet(settings_.manager, user_args({"restart", settings_.name}));
}

ServiceResult<ServiceState> UserServices::query() const {
  // "show" also succeeds for a unit systemd doesn't know, reporting LoadState=not-found, so the
  // answer comes from the properties and not from the exit status alone.
  auto output = run_program(settings_.manager,
                            user_args({"show", settings_.name,
                                       "--property=LoadState,ActiveState,SubState,MainPID,ExecMainStatus,"
                                       "ExecMainExitTimestampMonotonic"}));
  if (!output) return std::unexpected(manager_not_started(settings_.manager, output.error()));
  ServiceState state;
  // The manager ran but gave no usable answer: that reads as "not loaded" with no details, not as
  // an error.
  if (!output->status.success()) return state;

  std::map<std::string, std::string, std::less<>> props;
  std::string_view rest = output->out;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // On a last line without a line break `end` is npos, so substr takes all that is left and the
    // next line empties `rest`, ending the loop.
    auto line = base::trim_ascii_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Split at the first "=", so a value may hold more of them. Lines without one are skipped.
    if (auto eq = line.find('='); eq != std::string_view::npos)
      props.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  auto prop = [&](std::string_view key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  const std::string active = prop("ActiveState");
  // "failed" and "activating" count as loaded too; "inactive" doesn't, even when the unit file is
  // there.
  state.loaded = prop("LoadState") == "loaded" && !active.empty() && active != "inactive";
  if (!state.loaded) return state;

  std::string sub = prop("SubState");
  // ActiveState=active with SubState=running gives "state = active (running)".
  state.details.push_back("state = " + active + (sub.empty() ? "" : " (" + sub + ")"));
  // systemd reports 0 when there is no main process at the moment.
  if (auto pid = prop("MainPID"); !pid.empty() && pid != "0") state.details.push_back("pid = " + pid);
  // A zero timestamp means the main process hasn't exited yet. ExecMainStatus would then be 0 as
  // well and read as a successful exit.
  if (auto exited = prop("ExecMainExitTimestampMonotonic"); !exited.empty() && exited != "0")
    state.details.push_back("last exit code = " + prop("ExecMainStatus"));
  return state;
}

}  // namespace tavik::platform
