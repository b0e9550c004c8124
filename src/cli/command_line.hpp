#pragma once
// The command line of the executable: the subcommands, their parsing, and
// what each one becomes. `run` carries out `daemon`, `update` and
// `update-watchdog` itself and hands the engine commands back to its caller,
// which runs them in this process.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/failure.hpp"

namespace tavik::cli {

// Numbered in the order of declaration; the first four double as the engine
// commands handed back.
enum class Command : std::uint8_t { Headless, Engine, AccessToken, Mcp, Daemon, Update, UpdateWatchdog };

enum class DaemonCommand : std::uint8_t { Install, Uninstall, Start, Stop, Restart, Status };

enum class EngineCommand : std::uint8_t { Headless = 0, Engine = 1, AccessToken = 2, Mcp = 3 };

// The parsed command line.
struct Cli {
  std::optional<std::string> open_url;
  std::optional<Command> command;
  DaemonCommand daemon = DaemonCommand::Status;  // meaningful with Command::Daemon
  bool check = false;                            // `update --check`
};

// The parser has already written what it had to (help, version, a parse
// error) and the process is to end with this status: 0 after help and
// version, 2 after a parse error.
struct ParserExit {
  int status;
};

// Parses `args` (the first is the program name; its file name names the
// program in usage lines). Help, version and errors are written to standard
// output or standard error here.
std::variant<Cli, ParserExit> parse_command_line(std::span<const std::string> args, std::string_view version);

struct CliOutcome {
  // Carried out here; the result is the process's.
  struct Done {
    CliResult<void> result;
  };
  // To be run by the caller in this process.
  struct Engine {
    EngineCommand command;
  };
  // No subcommand: the engine has no window to open, URL or not.
  struct Headed {
    std::optional<std::string> open_url;
  };
  std::variant<Done, Engine, Headed, ParserExit> value;
};

// The command-line layer: parses `args`, sets up logging for the command,
// and carries it out or hands it back. Called once per process.
CliOutcome run(std::string_view version, std::span<const std::string> args);

}  // namespace tavik::cli
