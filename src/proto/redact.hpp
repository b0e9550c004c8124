#pragma once
// Keeps credentials out of recorded command output. Anything shaped like a
// secret is replaced by a fixed marker, whether or not it was one; the text
// around it, its layout and its white space stay as they were.
#include <string>
#include <string_view>

namespace tavik::proto {

inline constexpr std::string_view kRedactedMarker = "[redacted]";
inline constexpr std::string_view kCodeMarker = "[code]";
inline constexpr std::string_view kPrivateKeyMarker = "[private key redacted]";
// All that is kept of the output of a command likely to print only secrets.
inline constexpr std::string_view kSecretsNotice = "(output not kept: may contain secrets)";

// The text without terminal escape sequences (CSI, OSC and two-character
// escapes); other control characters stay.
std::string strip_ansi(std::string_view text);

// The output with escape sequences stripped, private-key blocks replaced and
// secret values rewritten. Runs on the whole output, before any truncation.
std::string redact_command_output(std::string_view output);

// The end of the redacted output: its last `keep` bytes, from a character
// start (all of it when shorter). Redaction sees the whole output; what it
// writes before the kept end is let go as it goes.
std::string redact_command_output_tail(std::string_view output, std::size_t keep);

// True when some command of the line is likely to print nothing but secrets
// (a credentials file, the environment, a password store, a cloud token).
bool command_prints_secrets(std::string_view command_line);

}  // namespace tavik::proto
