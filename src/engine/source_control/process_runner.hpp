#pragma once
// The one way source control starts a command-line program (git, gh, ssh):
// a request with its own time limit and output cap, run to its end on the
// calling thread by the engine's child runner (a session of its own, killed
// with its group at the limit or when the job it runs for is stopped).
//
//   auto out = runner->run({.program = "gh", .args = {"api", "user"}, .timeout = 20s, .max_output = 1 << 20});
//
// Callers hold a runner through the interface, so tests can put one of
// their own in its place (one that counts runs, for one).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::engine {

struct ProcessRequest {
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args;
  // Set on the child after everything else; a later pair of one name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // None: standard input is the null device; else these bytes, then closed.
  std::optional<std::string> stdin_bytes;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // Cap of standard output and of standard error, each on its own.
  std::uint64_t max_output = 65536;
};

struct ProcessOutput {
  std::string stdout_bytes;  // at most `max_output` bytes
  std::string stderr_bytes;  // at most `max_output` bytes
  bool success = false;      // exited with 0 (never after a signal)
  bool stdout_truncated = false;
};

struct ProcessFailure {
  enum class Kind { SpawnFailed, SpawnTaskFailed, TimedOut, OutputFailed };
  Kind kind = Kind::OutputFailed;
  int spawn_errno = 0;  // SpawnFailed: why the program did not start

  bool not_found() const;  // SpawnFailed because there is no such program
};

using ProcessResult = std::expected<ProcessOutput, ProcessFailure>;

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocks until the child ended; run it on the blocking pool. A program
  // named exactly "gh" also gets the child PATH and login-shell variables
  // that agents get, before the request's own `env`.
  virtual ProcessResult run(ProcessRequest request) = 0;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(ProcessRequest request) override;
};

std::shared_ptr<ProcessRunner> system_process_runner();

}  // namespace tavik::engine
