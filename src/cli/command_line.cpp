/*
 * Turns the arguments into a parsed `Cli`, then into an outcome that is either already carried out
 * or left to the caller. `parse_command_line` builds a CLI11 parser, partly from two text tables,
 * keeps each command's subcommand pointer beside its enumerator, and after parsing looks up which
 * one was hit. `run` calls it, sets up logging once the command is known, and dispatches: daemon
 * and update commands run on the spot, while the engine ones and the bare program are handed back.
 * Help, version and parse errors end in a `ParserExit` before logging starts.
 */
#include "cli/command_line.hpp"

#include <filesystem>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/daemon.hpp"
#include "platform/env.hpp"
#include "cli/logging.hpp"
#include "platform/paths.hpp"
#include "cli/update_cli.hpp"

namespace tavik::cli {
namespace {

constexpr int kParseErrorStatus = 2;

struct SubcommandText {
  const char* name;
  const char* about;
  bool hidden;
};

// The index is cast to `Command`, so the order here must match the enum's first four: entry 2,
// access-token, becomes `Command::AccessToken`, also 2. A row moved or inserted without the enum
// would silently select another command.
constexpr SubcommandText kEngineCommands[] = {
    {"headless", "Run the engine without a UI", false},
    {"engine",
     "The desktop app's background engine (`tavik-engine` where it ships separately): started by the app, it keeps "
     "sessions running with the app closed",
     true},
    {"access-token",
     "Print the signed-in Vessik account's access token on stdout (used by the inference proxy's `auth.command`)",
     true},
    {"mcp",
     "Serve the Vessik MCP (Model Context Protocol) server on stdin/stdout, proxying to the running engine's IPC. "
     "Agents use it to create, read, and message chats. Logs go to stderr; stdout is the protocol",
     false},
};

// Bound by the same rule to `DaemonCommand`: entry 3, stop, becomes `DaemonCommand::Stop`.
constexpr SubcommandText kDaemonCommands[] = {
    {"install", "Install, enable, and start the service (captures TAVIK_* env)", false},
    {"uninstall", "Stop and remove the service", false},
    {"start", "Start the installed service", false},
    {"stop", "Stop the service", false},
    {"restart", "Restart the service", false},
    {"status", "Show the service manager's view of the daemon", false},
};

CLI::App* add_subcommand(CLI::App& parent, const SubcommandText& text) {
  CLI::App* sub = parent.add_subcommand(text.name, text.about);
  // An empty group keeps a subcommand out of help listings; it still parses.
  if (text.hidden) sub->group("");
  return sub;
}

}  // namespace

std::variant<Cli, ParserExit> parse_command_line(std::span<const std::string> args, std::string_view version) {
  // Only the file name is kept, so a first argument of /opt/bin/vessik gives vessik in usage and
  // version text.
  const std::string program =
      args.empty() ? std::string("tavik-engine") : std::filesystem::path(args[0]).filename().string();

  CLI::App app("Multi-device controller for coding agents", program);
  app.set_version_flag("-V,--version", program + " " + std::string(version));
  app.require_subcommand(0, 1);

  Cli cli;
  std::string open_url;
  app.add_option("URL", open_url, "Open an Vessik conversation URL");

  std::vector<std::pair<CLI::App*, Command>> commands;
  for (std::size_t i = 0; i < std::size(kEngineCommands); ++i)
    commands.emplace_back(add_subcommand(app, kEngineCommands[i]), static_cast<Command>(i));

  CLI::App* daemon =
      add_subcommand(app, {"daemon", "Manage `vessik headless` as a background service (launchd on macOS)", false});
  // Daemon without an action is accepted by the parser so that the check after parsing can answer
  // with daemon's own help.
  daemon->require_subcommand(0, 1);
  std::vector<std::pair<CLI::App*, DaemonCommand>> daemon_commands;
  for (std::size_t i = 0; i < std::size(kDaemonCommands); ++i)
    daemon_commands.emplace_back(add_subcommand(*daemon, kDaemonCommands[i]), static_cast<DaemonCommand>(i));
  commands.emplace_back(daemon, Command::Daemon);

  CLI::App* update = add_subcommand(
      app, {"update",
            "Check for a newer release and apply it (download → verify → swap → service restart). `--check` only "
            "reports (exits 1 when one is available)",
            false});
  update->add_flag("--check", cli.check);
  commands.emplace_back(update, Command::Update);

  commands.emplace_back(
      add_subcommand(app, {"update-watchdog",
                           "Watches a new version while it proves itself after an update: started by the old "
                           "version just before it hands over",
                           true}),
      Command::UpdateWatchdog);

  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_path;
  help->add_option("COMMAND", help_path, "The subcommand whose help to print");

  // Holds pointers into `program` and `args`, which both outlive the parse. With empty `args` it
  // still has the program name as its one element.
  std::vector<const char*> argv;
  argv.push_back(program.c_str());
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());

  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // `exit` prints help or version to the first stream and errors to the second; CLI11's various
    // nonzero codes are folded into one status.
    int status = app.exit(e, std::cout, std::cerr);
    return ParserExit{status == 0 ? 0 : kParseErrorStatus};
  }

  if (help->parsed()) {
    CLI::App* target = &app;
    std::string usage_name = program;
    // Walks down one level per name: for daemon and then install, the target goes from the app to
    // daemon to install and the usage name gains both words. Without names the app itself stays
    // the target.
    for (const auto& name : help_path) {
      CLI::App* next = nullptr;
      try {
        next = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (!next || next == help) {
        std::cerr << "error: unrecognized subcommand '" << name << "'\n";
        return ParserExit{kParseErrorStatus};
      }
      usage_name += " " + name;
      target = next;
    }
    // Straight to the formatter: `help()` would describe the parsed `help`
    // subcommand itself.
    std::cout << target->get_formatter()->make_help(target, usage_name, CLI::AppFormatMode::Normal);
    return ParserExit{0};
  }

  // The count tells an empty URL argument from none at all, so the former still sets `open_url`.
  if (!open_url.empty() || app.count("URL") > 0) cli.open_url = open_url;
  for (auto [sub, command] : commands)
    if (sub->parsed()) cli.command = command;
  if (cli.command == Command::Daemon) {
    // `cli.daemon` defaults to Status, so it cannot show by itself whether an action was given.
    bool chosen = false;
    for (auto [sub, action] : daemon_commands)
      if (sub->parsed()) cli.daemon = action, chosen = true;
    if (!chosen) {
      std::cerr << daemon->help(program);
      return ParserExit{kParseErrorStatus};
    }
  }
  return cli;
}

CliOutcome run(std::string_view version, std::span<const std::string> args) {
  // Handled before the parser, which has no such option and would reject it: the outcome is
  // success with nothing done and no logging set up.
  if (args.size() > 1 && args[1] == "--noop-browser") return {CliOutcome::Done{{}}};

  auto parsed = parse_command_line(args, version);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) return {*exit};
  const Cli& cli = std::get<Cli>(parsed);

  // The background mode sets up its own logging.
  if (cli.command == Command::Engine) return {CliOutcome::Engine{EngineCommand::Engine}};

  const bool long_running = !cli.command || *cli.command == Command::Headless;
  // These two use standard output for their result, the token or the protocol, so logging is told
  // to stay off it.
  const bool stderr_only = cli.command == Command::AccessToken || cli.command == Command::Mcp;
  logging::init_logging(long_running, cli.command ? "headless" : "headed", stderr_only);
  if (long_running) logging::long_running_setup();

  if (!cli.command) return {CliOutcome::Headed{cli.open_url}};
  switch (*cli.command) {
    case Command::Headless: return {CliOutcome::Engine{EngineCommand::Headless}};
    case Command::Engine: return {CliOutcome::Engine{EngineCommand::Engine}};
    case Command::AccessToken: return {CliOutcome::Engine{EngineCommand::AccessToken}};
    case Command::Mcp: return {CliOutcome::Engine{EngineCommand::Mcp}};
    case Command::Daemon:
      switch (cli.daemon) {
        case DaemonCommand::Install: {
          // Install is the one daemon action handed the data directory, so failing to find it here
          // stops no other action.
          auto dir = platform::paths::data_dir();
          if (!dir) return {CliOutcome::Done{std::unexpected(Failure{dir.error().message, {}})}};
          return {CliOutcome::Done{daemon::install(*dir)}};
        }
        case DaemonCommand::Uninstall: return {CliOutcome::Done{daemon::uninstall()}};
        case DaemonCommand::Start: return {CliOutcome::Done{daemon::start()}};
        case DaemonCommand::Stop: return {CliOutcome::Done{daemon::stop()}};
        case DaemonCommand::Restart: return {CliOutcome::Done{daemon::restart()}};
        case DaemonCommand::Status: return {CliOutcome::Done{daemon::status()}};
      }
      break;
    case Command::Update: return {CliOutcome::Done{update_cli::run_update(platform::env::edge_url_from_env(), cli.check)}};
    case Command::UpdateWatchdog: return {CliOutcome::Done{update_cli::run_watchdog()}};
  }
  // Reached only by a value outside the enumerators, since each named case returns.
  return {CliOutcome::Done{std::unexpected(Failure{"unknown command", {}})}};
}

}  // namespace tavik::cli
