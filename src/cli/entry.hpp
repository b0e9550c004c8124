#pragma once
// The process entry: picks the mode from the first argument alone, runs it,
// and turns its result into the exit status.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/failure.hpp"

namespace tavik::cli {

// Dispatches on the first argument (exactly, case-sensitive): none runs the
// background engine; "-V" and "--version" print the version; "--build-id"
// the build id; "--noop-browser" does nothing; "mcp-proxy" runs the MCP
// proxy; "--visual-checker" is the engine's own child that checks one
// visual; anything else goes to the command line. The value is the exit
// status of a run that ended without a failure to report (0, or the
// parser's own status after it wrote help or an error).
[[nodiscard]] std::expected<int, Failure> dispatch_args(std::span<const std::string> args);

// `main`: ignores broken pipes, dispatches, and reports a failure on
// standard error as "Error: …" with its causes, exit status 1.
int run_entry(std::span<char* const> args);

}  // namespace tavik::cli
