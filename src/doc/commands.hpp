#pragma once
// Commands issued to a chat's agent run from any device: start a run, steer
// or interrupt the running turn, answer a question. They travel as entries
// of the session document's "commands" list; the hosting device decides each
// pending one with `evaluate_command` and records the outcome.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "proto/agent.hpp"

namespace tavik::doc {

namespace json = tavik::json;

enum class SessionCommandStatus : std::uint8_t { Pending, Applied, Rejected, Expired, Superseded, Cancelled };
constexpr auto json_description(json::tag<SessionCommandStatus>) {
  using enum SessionCommandStatus;
  return json::enumeration<SessionCommandStatus>("SessionCommandStatus", {{Pending, "pending"},
                                                                          {Applied, "applied"},
                                                                          {Rejected, "rejected"},
                                                                          {Expired, "expired"},
                                                                          {Superseded, "superseded"},
                                                                          {Cancelled, "cancelled"}});
}

// What the command builds on: the agent's turn and the document version the
// issuer saw.
struct CommandBasedOn {
  std::optional<std::string> turn_id;
  std::optional<std::string> frontier;

  friend bool operator==(const CommandBasedOn&, const CommandBasedOn&) = default;

  static constexpr auto json = json::record<CommandBasedOn>(
      "CommandBasedOn",
      json::field<&CommandBasedOn::turn_id>("turnId", json::optional, json::null_when_absent),
      json::field<&CommandBasedOn::frontier>("frontier", json::optional, json::null_when_absent));
};

struct SessionCommandPayload {
  struct Run {
    proto::RunRequest request;
    std::string message_id;
    friend bool operator==(const Run&, const Run&) = default;
    static constexpr auto json = json::record<Run>("Run", json::field<&Run::request>("request"),
                                                   json::field<&Run::message_id>("messageId"));
  };
  struct Steer {
    std::string prompt;
    std::optional<std::string> message_id;
    friend bool operator==(const Steer&, const Steer&) = default;
    static constexpr auto json = json::record<Steer>(
        "Steer", json::field<&Steer::prompt>("prompt"),
        json::field<&Steer::message_id>("messageId", json::optional, json::null_when_absent));
  };
  struct Interrupt {
    friend bool operator==(const Interrupt&, const Interrupt&) = default;
    static constexpr auto json = json::record<Interrupt>("Interrupt");
  };
  struct RespondInput {
    std::string request_id;
    std::vector<proto::UserInputAnswer> answers;
    friend bool operator==(const RespondInput&, const RespondInput&) = default;
    static constexpr auto json =
        json::record<RespondInput>("RespondInput", json::field<&RespondInput::request_id>("requestId"),
                                   json::field<&RespondInput::answers>("answers"));
  };

  std::variant<Run, Steer, Interrupt, RespondInput> value;

  // "run", "steer", "interrupt" or "respondInput".
  std::string_view kind() const;
  bool is_interrupt() const { return std::holds_alternative<Interrupt>(value); }

  friend bool operator==(const SessionCommandPayload&, const SessionCommandPayload&) = default;

  static constexpr auto json = json::internally_tagged<&SessionCommandPayload::value>(
      "SessionCommandPayload", "kind", json::struct_variant<Run>("run", "Run"),
      json::struct_variant<Steer>("steer", "Steer"),
      json::struct_variant<Interrupt>("interrupt", "Interrupt"),
      json::struct_variant<RespondInput>("respondInput", "RespondInput"));
};

struct SessionCommandEntry {
  std::string id;
  SessionCommandPayload payload;
  std::string issued_by;
  std::int64_t issued_at = 0;  // ms since the Unix epoch
  std::optional<CommandBasedOn> based_on;
  std::optional<std::int64_t> expires_at;
  SessionCommandStatus status = SessionCommandStatus::Pending;
  std::optional<std::string> resolution;

  friend bool operator==(const SessionCommandEntry&, const SessionCommandEntry&) = default;

  static constexpr auto json = json::record<SessionCommandEntry>(
      "SessionCommandEntry", json::field<&SessionCommandEntry::id>("id"),
      json::field<&SessionCommandEntry::payload>("payload"),
      json::field<&SessionCommandEntry::issued_by>("issuedBy"),
      json::field<&SessionCommandEntry::issued_at>("issuedAt"),
      json::field<&SessionCommandEntry::based_on>("basedOn", json::optional_default_none),
      json::field<&SessionCommandEntry::expires_at>("expiresAt", json::optional_default_none),
      json::field<&SessionCommandEntry::status>("status"),
      json::field<&SessionCommandEntry::resolution>("resolution", json::optional_default_none));
};

// How long a command without "expiresAt" stays valid after it was issued.
inline constexpr std::int64_t kCommandLifetimeMs = 86'400'000;

// What the command drain does with one pending command.
enum class CommandVerdict : std::uint8_t {
  AlreadyProcessed,  // write nothing; the command counts as handled for this drain
  Expired,           // resolve it as "expired"
  Superseded,        // resolve it as "superseded"
  Execute,           // carry it out
};

// What the draining device knows when it judges a command; the judgement
// itself reads nothing else.
struct CommandContext {
  // Whether the processed-commands ledger holds this command id; none when
  // the ledger could not be asked. An unanswered lookup skips the command for
  // this drain: running it again could repeat a turn the ledger would have
  // named, and the next drain asks again.
  std::function<std::optional<bool>(std::string_view command_id)> already_processed;
  std::span<const SessionCommandEntry> all_commands;  // every entry of the document, all statuses
  // Whether the turn the entry with this id belongs to is over: the entry is
  // in the transcript and a later turn began after it. An interrupt aimed
  // at such an entry is superseded.
  std::function<bool(std::string_view entry_id)> turn_over;
  std::int64_t now_millis = 0;
  std::optional<std::string> latest_entry_id;  // none for an empty transcript
};

// Judges one pending command by the first rule that applies: already
// processed (or the ledger unreachable); past its deadline ("expiresAt", else
// "issuedAt" plus a day); not an interrupt: execute; a later pending
// interrupt exists: superseded; no target turn, or the target is the newest
// entry: execute; the target's turn is over: superseded; otherwise (an
// unknown target among them): execute. Each callable runs at most once; nothing is written.
CommandVerdict evaluate_command(const SessionCommandEntry& command, const CommandContext& context);

}  // namespace tavik::doc
