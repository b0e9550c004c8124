#pragma once
// Skills and harness commands a person invokes in a message travel as
// "[/name](tavik-invoke:<hex of JSON>)" or "[$name](tavik-invoke:...)" links.
// Here they are validated per harness and turned into the text an agent reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proto/agent.hpp"
#include "proto/markdown_links.hpp"

namespace tavik::proto {

std::string_view harness_display_name(HarnessId id);  // "Codex", "Mock"

// The name under which one harness offers a skill as its own slash command.
struct SkillCommand {
  std::string name;
  HarnessId harness = HarnessId::Codex;
  friend bool operator==(const SkillCommand&, const SkillCommand&) = default;
  static constexpr auto json =
      json::record<SkillCommand>("SkillCommand", json::field<&SkillCommand::name>("name"),
                                 json::field<&SkillCommand::harness>("harness"));
};

struct Invocation {
  struct Skill {
    std::string name;
    // A file path, or a native path beginning with "opencode-skill:" or
    // "harness-skill:" for a skill that exists only inside a harness.
    std::string path;
    std::optional<SkillCommand> command;
    friend bool operator==(const Skill&, const Skill&) = default;
    static constexpr auto json =
        json::record<Skill>("Skill", json::field<&Skill::name>("name"), json::field<&Skill::path>("path"),
                            json::field<&Skill::command>("command", json::optional_default_none));
  };
  struct Command {
    std::string name;  // without the "/"
    friend bool operator==(const Command&, const Command&) = default;
    static constexpr auto json = json::record<Command>("Command", json::field<&Command::name>("name"));
  };
  std::variant<Skill, Command> value;

  friend bool operator==(const Invocation&, const Invocation&) = default;

  // What the agent sees in place of the link.
  std::string prompt_text() const;
  // The one accepted spelling of the invocation's link.
  std::string link() const;
  // The JSON the link carries: no white space, "kind" first.
  std::string to_json() const;

  // Only the writer's own form survives the link's round trip, so the reader
  // takes whatever the description reads.
  static constexpr auto json = json::internally_tagged<&Invocation::value>(
      "Invocation", "kind", json::struct_variant<Skill>("skill", "Skill"),
      json::struct_variant<Command>("command", "Command"));
};

struct InvocationLink {
  ByteRange range;  // the whole link, from "[" to ")"
  Invocation invocation;
};

bool is_native_skill_path(std::string_view path);

// The invocation links of `text`, in text order, never overlapping.
std::vector<InvocationLink> invocation_links(std::string_view text);

// Attachment mentions and annotations rewritten, then every invocation
// replaced by its prompt text.
std::string invocation_prompt(std::string_view text);

// Chat, attachment and file mentions and annotations rewritten; for the mock
// harness invocations also become slash commands or "Use the skill"
// instructions. Codex receives its invocation links unchanged.
std::string harness_prompt(std::string_view text, HarnessId target);

struct InvocationError {
  std::string message;
  const std::string& display() const { return message; }
};

// Refuses a message that sends a skill native to one harness to another.
[[nodiscard]] std::expected<void, InvocationError> validate_harness_invocations(std::string_view text,
                                                                                HarnessId target);

// A slash command at the start of a prompt: (name, arguments), both slices of
// `text`; nothing when the prompt does not begin with one.
std::optional<std::pair<std::string_view, std::string_view>> leading_command(std::string_view text);

// Not empty, without white space or control characters.
bool valid_invocation_name(std::string_view name);
// Not empty, without control characters.
bool valid_skill_path(std::string_view path);
// Not empty; letters and digits in the Unicode sense, "-", ".", ":" and "_".
bool valid_skill_command_name(std::string_view name);

}  // namespace tavik::proto
