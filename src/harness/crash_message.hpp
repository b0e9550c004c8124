#pragma once
// What the person reads when an agent process ended unexpectedly: how it
// ended and the last part of its standard error, with credentials masked.
//
//   crash_message("codex app-server", status, tail)
//   // "codex app-server exited unexpectedly (exit code 1): error: bearer [REDACTED] refused"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/subprocess.hpp"

namespace tavik::harness {

inline constexpr std::size_t kCrashTailBytes = 1400;
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The last lines an agent wrote to its standard error, oldest first, shared
// between the task that reads them and whoever words a crash.
struct StderrTail {
  std::mutex mutex;  // guards lines
  std::deque<std::string> lines;

  // Appends a line, keeping the newest `keep` lines.
  void push(std::string line, std::size_t keep);
};

// "<label> exited unexpectedly (<how>)" with ": " and the tail's lines
// joined by line feeds when there are any: at most its last 1400 bytes,
// starting on a character boundary, credentials masked. `wait_status` is
// the process's wait status (none while it runs): "exit code N", "killed by
// signal N", "unknown exit" for a stopped process, or "still running".
std::string crash_message(std::string_view label, std::optional<int> wait_status, StderrTail& tail);
// The wait status of a reaped child's exit status.
int wait_status(const platform::ExitStatus& status);

// `text` with the values of credentials replaced by "[REDACTED]": the token
// after "bearer " or "basic ", after "api_key=", "token=", "password=" or
// "secret=", and after an "Authorization:" header's scheme (the markers in
// any letter case, themselves kept); whole OpenAI, GitHub and Slack tokens
// from their prefix on, JSON Web Tokens ("eyJ…" in three dotted parts) and
// AWS access key ids ("AKIA" and 16 more).
std::string redact_credentials(std::string_view text);

}  // namespace tavik::harness
