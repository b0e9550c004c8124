/*
 * Adapts the engine's child runner to the `ProcessRunner` interface: it copies a request into a
 * `ChildRun`, blocks in `exec_child`, and maps the outcome back. A program that ran and exited
 * with an error is still a `ProcessOutput` with `success` false; `ProcessFailure` is for runs that
 * gave no usable outcome.
 */
#include "engine/source_control/process_runner.hpp"

#include <cerrno>

#include "engine/repos/git_runner.hpp"

namespace tavik::engine {

bool ProcessFailure::not_found() const { return kind == Kind::SpawnFailed && spawn_errno == ENOENT; }

ProcessResult SystemProcessRunner::run(ProcessRequest request) {
  repos::ChildRun run;
  run.name = request.program;
  run.program = request.program;
  run.args = std::move(request.args);
  run.cwd = std::move(request.cwd);
  run.env = std::move(request.env);
  run.input = std::move(request.stdin_bytes);
  run.limit = request.timeout;
  run.out_cap = static_cast<std::size_t>(request.max_output);
  run.err_cap = static_cast<std::size_t>(request.max_output);
  // Output over the cap is cut instead of failing the run, so callers must check
  // `stdout_truncated` before trusting the text to be whole.
  run.fail_over_cap = false;
  // An exact match: a path that ends in "/gh" does not get the agents' environment.
  run.agent_env = request.program == "gh";
  auto out = repos::exec_child(run);
  if (!out) {
    switch (out.error().kind) {
      case repos::ChildFailure::Kind::SpawnFailed:
        return std::unexpected(ProcessFailure{ProcessFailure::Kind::SpawnFailed, out.error().start_errno});
      case repos::ChildFailure::Kind::TimedOut:
        return std::unexpected(ProcessFailure{ProcessFailure::Kind::TimedOut, 0});
      // A run stopped from outside is reported apart from a timeout; `github_run_failure` turns it
      // into a plain `Failed`.
      case repos::ChildFailure::Kind::Stopped:
        return std::unexpected(ProcessFailure{ProcessFailure::Kind::SpawnTaskFailed, 0});
      case repos::ChildFailure::Kind::OverCap:
      case repos::ChildFailure::Kind::WaitFailed:
      case repos::ChildFailure::Kind::Refused:
        break;
    }
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::OutputFailed, 0});
  }
  return ProcessOutput{std::move(out->out), std::move(out->err), out->status.success(), out->out_truncated};
}

std::shared_ptr<ProcessRunner> system_process_runner() { return std::make_shared<SystemProcessRunner>(); }

}  // namespace tavik::engine
