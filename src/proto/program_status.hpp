#pragma once
// What a program running in a terminal last said about itself, as the
// terminal tracker keeps it and sessions carry it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "json/json.hpp"

namespace tavik::proto {

enum class ProgramState : std::uint8_t { Idle, Working, Done, Blocked, Error };
constexpr auto json_description(json::tag<ProgramState>) {
  using enum ProgramState;
  return json::enumeration<ProgramState>(
      "ProgramState",
      {{Idle, "idle"}, {Working, "working"}, {Done, "done"}, {Blocked, "blocked"}, {Error, "error"}});
}

// What a blocked program waits for from the person.
enum class ProgramInputKind : std::uint8_t { Permission, Question, Auth };
constexpr auto json_description(json::tag<ProgramInputKind>) {
  using enum ProgramInputKind;
  return json::enumeration<ProgramInputKind>(
      "ProgramInputKind", {{Permission, "permission"}, {Question, "question"}, {Auth, "auth"}});
}

struct ProgramStatus {
  std::string id;
  ProgramState state = ProgramState::Idle;
  std::optional<ProgramInputKind> kind;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> message;

  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;

  static constexpr auto json = json::record<ProgramStatus>(
      "ProgramStatus", json::field<&ProgramStatus::id>("id"), json::field<&ProgramStatus::state>("state"),
      json::field<&ProgramStatus::kind>("kind", json::optional_default_none),
      json::field<&ProgramStatus::progress>("progress", json::optional_default_none),
      json::field<&ProgramStatus::app>("app", json::optional_default_none),
      json::field<&ProgramStatus::title>("title", json::optional_default_none),
      json::field<&ProgramStatus::message>("message", json::optional_default_none));
};

// The latest report of one terminal's program.
struct TerminalActivity {
  std::string terminal_id;
  ProgramStatus report;
  base::Timestamp updated_at;

  friend bool operator==(const TerminalActivity&, const TerminalActivity&) = default;

  static constexpr auto json = json::record<TerminalActivity>(
      "TerminalActivity", json::field<&TerminalActivity::terminal_id>("terminalId"),
      json::field<&TerminalActivity::report>("report"),
      json::field<&TerminalActivity::updated_at>("updatedAt"));
};

}  // namespace tavik::proto
