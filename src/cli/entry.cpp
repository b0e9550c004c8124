/*
 * Maps the process arguments to one mode and one exit status. run_entry copies the arguments and
 * hands them to dispatch_args, which compares the first one with the fixed mode names and passes
 * the rest to the command line parser. Failures come back as values, so they are printed in one
 * place, at the end of run_entry.
 */
#include "cli/entry.hpp"

#include <csignal>
#include <cstdio>
#include <vector>

#include <fmt/core.h>

#include "base/version.hpp"
#include "cli/command_line.hpp"
#include "cli/engine_commands.hpp"
#include "platform/executable.hpp"
#include "visual/checker_process.hpp"

namespace tavik::cli {

std::expected<int, Failure> dispatch_args(std::span<const std::string> args) {
  // The first entry is the program name, so a size of 0 or 1 means no argument was given.
  if (args.size() < 2) {
    TAVIK_TRY(engine_commands::run_background());
    return 0;
  }
  const std::string& first = args[1];
  if (first == "-V" || first == "--version") {
    fmt::print("tavik-engine {}\n", base::kVersion);
    return 0;
  }
  if (first == "--build-id") {
    fmt::print("{}\n", platform::build_id());
    return 0;
  }
  if (first == "--noop-browser") return 0;
  if (first == visual::kCheckerMode) return visual::serve_checker_child();
  if (first == "mcp-proxy") {
    TAVIK_TRY(engine_commands::run_mcp_proxy());
    return 0;
  }

  CliOutcome outcome = run(base::kVersion, args);
  if (auto* done = std::get_if<CliOutcome::Done>(&outcome.value)) {
    TAVIK_TRY(std::move(done->result));
    return 0;
  }
  if (auto* engine = std::get_if<CliOutcome::Engine>(&outcome.value)) {
    TAVIK_TRY(engine_commands::run_engine_command(engine->command));
    return 0;
  }
  if (auto* exit = std::get_if<ParserExit>(&outcome.value)) return exit->status;
  return std::unexpected(Failure{"tavik-engine has no window: open the Vessik app", {}});
}

int run_entry(std::span<char* const> args) {
  // A write to a closed pipe or socket fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> owned;
  for (char* arg : args)
    if (arg) owned.emplace_back(arg);
  // Standard output is flushed before the report is written, so when both streams share a
  // destination the normal output comes first.
  auto result = dispatch_args(owned);
  std::fflush(stdout);
  if (result) return *result;
  std::string report = error_report(result.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace tavik::cli
