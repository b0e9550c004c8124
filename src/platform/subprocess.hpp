#pragma once
// Runs a program to completion and collects what it printed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavik::platform {

struct ExitStatus {
  bool signalled = false;
  int code = 0;  // the exit code, or the signal number when signalled
  bool success() const { return !signalled && code == 0; }
  // "exit status: 5" or "signal: 9".
  std::string display() const;
};

struct ProgramOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `program` (looked up on the search path unless it holds a slash) with
// `args`, standard input from /dev/null, this process's environment, in
// `cwd` when given (else in this process's folder). The failure is errno
// when the program cannot be started, or `cwd` cannot be entered.
[[nodiscard]] std::expected<ProgramOutput, int> run_program(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::optional<std::filesystem::path>& cwd = {});

}  // namespace tavik::platform
