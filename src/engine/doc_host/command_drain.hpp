#pragma once
// Session commands on the device that hosts the chat: the "run", "steer",
// "interrupt" and "respondInput" entries of a chat's command list are
// carried out once each, also across a crash of the engine, and each gets
// its outcome (status and resolution text) written back into the document.
//
//   co_await host->drain_command_kind(handle, /*control_only=*/false);
//
// The drain and the execution are operations of the document host
// (`DocHost::drain_command_kind`, `DocHost::execute`, in command_drain.cpp);
// this header holds what they share with their callers.
//
// Exactly once: a drain claims a command in the host's set of commands in
// execution (one drain of this process at a time) and marks it in the
// store's processed-commands ledger before it has any effect (one engine at
// a time, across restarts). A command the ledger holds that is neither in
// execution nor resolved was cut off by a crash and is rejected, never run
// again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/commands.hpp"

namespace tavik::engine {

// What executing one command comes to: the status written back and the
// short text the person sees with it.
struct CommandOutcome {
  doc::SessionCommandStatus status = doc::SessionCommandStatus::Applied;
  std::optional<std::string> resolution;

  static CommandOutcome applied(std::optional<std::string> text = std::nullopt) {
    return {doc::SessionCommandStatus::Applied, std::move(text)};
  }
  static CommandOutcome rejected(std::string text) { return {doc::SessionCommandStatus::Rejected, std::move(text)}; }
  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// The folder a run with a worktree spec works in, and the worktree made
// for it when none could be reused.
struct RunWorktree {
  struct Created {
    std::string path;
    std::string branch;
    friend bool operator==(const Created&, const Created&) = default;
  };
  std::string folder;
  std::optional<Created> created;
};

namespace command_drain {

// The resolution of a command the ledger holds but nobody resolved: the
// engine that took it stopped before writing its outcome.
inline constexpr std::string_view kInterrupted = "interrupted before completion \u2014 retry to send again";
// The resolution of answers whose secret part this engine does not hold:
// the engine they were given to stopped before it carried them out (or
// another device's engine took them), and they were never written down.
inline constexpr std::string_view kSecretAnswerLost =
    "the answer to a secret question is kept only in the memory of the engine it was given to, "
    "and it is gone: answer again";
// How long a command waits for the uploads it references.
inline constexpr std::int64_t kAttachmentGraceMs = 900'000;

// Interrupts and answers: they bypass the command lock and run in the
// control-only drain.
bool is_control(const doc::SessionCommandEntry& command);
// "run" and "steer": they send the person's prompt to the agent.
bool is_prompt(const doc::SessionCommandEntry& command);
// The message id a "run" or "steer" writes its prompt under (a steer
// without one uses the command id); none for the other actions.
std::optional<std::string> message_id_of(const doc::SessionCommandEntry& command);
// Where the command with `id` stands in the list; none when it is gone.
std::optional<std::size_t> position_of(const std::vector<doc::SessionCommandEntry>& commands, std::string_view id);

}  // namespace command_drain
}  // namespace tavik::engine
