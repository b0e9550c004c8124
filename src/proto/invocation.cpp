/*
 * Turns commands and skills into links that carry their own JSON as hex, reads such links back,
 * and renders them as prompt text. A link counts only if its payload parses, its names and path
 * pass the validators, and its source equals the link rebuilt from that payload. The prompt
 * functions first rewrite the other kinds of mention and then search the rewritten text, because
 * byte ranges from the original would no longer fit. Separate helpers refuse skills native to
 * another harness and split a typed slash command from its arguments.
 */
#include "proto/invocation.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "proto/annotation.hpp"
#include "proto/attachment_mentions.hpp"
#include "proto/chat_mentions.hpp"
#include "proto/file_mentions.hpp"
#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

constexpr std::string_view kScheme = "tavik-invoke:";

bool acceptable(const Invocation& invocation) {
  if (const auto* command = std::get_if<Invocation::Command>(&invocation.value))
    return valid_invocation_name(command->name);
  const auto& skill = std::get<Invocation::Skill>(invocation.value);
  return valid_invocation_name(skill.name) && valid_skill_path(skill.path) &&
         (!skill.command || valid_skill_command_name(skill.command->name));
}

// An empty prefix also passes, so a link at the very start of a message counts as leading.
bool only_line_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

std::string_view harness_display_name(HarnessId id) {
  return id == HarnessId::Codex ? "Codex" : "Mock";
}

// These prefixes mark a path that belongs to a harness. Such a skill is written by name instead of
// as a link to its path, and validate_harness_invocations ties it to the harness of its command.
bool is_native_skill_path(std::string_view path) {
  return path.starts_with("opencode-skill:") || path.starts_with("harness-skill:");
}

std::string Invocation::prompt_text() const {
  if (const auto* command = std::get_if<Command>(&value)) return "/" + command->name;
  const auto& skill = std::get<Skill>(value);
  if (is_native_skill_path(skill.path)) return skill.name;
  // The colon is kept while other special bytes are encoded: skill "lint" at "x:/a b" becomes
  // "[$lint](x:/a%20b)".
  return "[$" + escape_link_label(skill.name) + "](" + percent_encode_path(skill.path, ":") + ")";
}

std::string Invocation::to_json() const {
  return json::to_text(*this);
}

// Hex limits the payload to digits and letters, so brackets, quotes or spaces in the JSON cannot
// break the Markdown destination. invocation_links compares against this exact output, so its form
// must stay stable for existing links to be found.
std::string Invocation::link() const {
  const bool command = std::holds_alternative<Command>(value);
  const std::string& name = command ? std::get<Command>(value).name : std::get<Skill>(value).name;
  return "[" + std::string(command ? "/" : "$") + escape_link_label(name) + "](" + std::string(kScheme) +
         hex_lower(to_json()) + ")";
}

std::vector<InvocationLink> invocation_links(std::string_view text) {
  std::vector<InvocationLink> found;
  if (text.find(kScheme) == std::string_view::npos) return found;
  for (const MarkdownLink& link : markdown_links(text, {kScheme})) {
    const auto bytes = hex_decode(std::string_view(link.destination).substr(kScheme.size()));
    if (!bytes) continue;
    auto invocation = json::read_text<Invocation>(*bytes);
    if (!invocation || !acceptable(*invocation)) continue;
    // The writer escapes backticks in labels, but people often write them bare.
    const std::string canonical = invocation->link();
    const std::string bare = unicode::replace_all(canonical, "\\`", "`");
    const auto range =
        locate(text, link, [&](std::string_view source) { return source == canonical || source == bare; });
    if (!range || (!found.empty() && range->start < found.back().range.end)) continue;
    found.push_back({*range, std::move(*invocation)});
  }
  return found;
}

std::string invocation_prompt(std::string_view text) {
  const std::string rewritten = annotation_prompt(attachment_mention_prompt(text));
  std::vector<std::pair<ByteRange, std::string>> replacements;
  for (const InvocationLink& link : invocation_links(rewritten))
    replacements.emplace_back(link.range, link.invocation.prompt_text());
  return replacements.empty() ? rewritten : splice(rewritten, replacements);
}

// Mentions are rewritten from the inside out: chats, attachments, files, then annotations. For
// Codex the invocation links stay in the text; for other targets they become plain instructions.
std::string harness_prompt(std::string_view text, HarnessId target) {
  const std::string rewritten =
      annotation_prompt(file_mention_prompt(attachment_mention_prompt(chat_mention_prompt(text))));
  // Codex turns invocation links into input items of its own.
  if (target == HarnessId::Codex) return rewritten;

  std::vector<std::pair<ByteRange, std::string>> replacements;
  for (const InvocationLink& link : invocation_links(rewritten)) {
    std::string replacement;
    if (const auto* command = std::get_if<Invocation::Command>(&link.invocation.value)) {
      replacement = "/" + command->name;
    } else {
      const auto& skill = std::get<Invocation::Skill>(link.invocation.value);
      // A skill with a command for this target becomes a slash command only when nothing but
      // blanks precedes it. A second link never qualifies, since the first one is part of its
      // prefix.
      if (skill.command && skill.command->harness == target &&
          only_line_blanks(std::string_view(rewritten).substr(0, link.range.start))) {
        // Elsewhere in the text, a native skill is named by its command, as in "Use the skill
        // /lint", since its path is not written out. A skill with an ordinary path falls through
        // to the last branch and keeps its link.
        replacement = "/" + skill.command->name;
      } else if (skill.command && skill.command->harness == target && is_native_skill_path(skill.path)) {
        replacement = "Use the skill /" + skill.command->name;
      } else {
        replacement = "Use the skill " + link.invocation.prompt_text();
      }
    }
    replacements.emplace_back(link.range, std::move(replacement));
  }
  return replacements.empty() ? rewritten : splice(rewritten, replacements);
}

// Only a native skill whose command belongs to another harness is an error, and the first one
// found is reported. Commands, skills without a command and skills with ordinary paths pass for
// any target.
std::expected<void, InvocationError> validate_harness_invocations(std::string_view text, HarnessId target) {
  for (const InvocationLink& link : invocation_links(text)) {
    const auto* skill = std::get_if<Invocation::Skill>(&link.invocation.value);
    if (!skill || !skill->command || !is_native_skill_path(skill->path) || skill->command->harness == target)
      continue;
    return std::unexpected(InvocationError{"Skill $" + skill->name + " is native to " +
                                           std::string(harness_display_name(skill->command->harness)) +
                                           " and cannot be sent to " +
                                           std::string(harness_display_name(target))});
  }
  return {};
}

// Returns the name without its slash and the trimmed arguments: "/help  me now " gives "help" and
// "me now". Both are views into the given text, which must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> leading_command(std::string_view text) {
  std::size_t skipped = 0;
  while (skipped < text.size() &&
         (text[skipped] == ' ' || text[skipped] == '\t' || text[skipped] == '\n' || text[skipped] == '\r'))
    ++skipped;
  // Only the blanks after the last line break count as indentation. "\n   /help" is accepted,
  // while four spaces or a tab give nullopt, as Markdown would read that line as indented code.
  const std::string_view run = text.substr(0, skipped);
  const std::size_t last_break = run.find_last_of("\r\n");
  const std::string_view indentation =
      last_break == std::string_view::npos ? run : run.substr(last_break + 1);
  if (indentation.find('\t') != std::string_view::npos || indentation.size() > 3) return std::nullopt;
  if (skipped == text.size() || text[skipped] != '/') return std::nullopt;

  const std::string_view rest = text.substr(skipped + 1);
  // Both positions start at the end, so a command with no white space after it takes the whole
  // rest as its name and has empty arguments.
  std::size_t name_end = rest.size();
  std::size_t arguments_start = rest.size();
  for (std::size_t i = 0; i < rest.size();) {
    const unicode::Char ch = unicode::decode(rest, i);
    if (unicode::is_white_space(ch.code)) {
      name_end = i;
      arguments_start = i + ch.size;
      break;
    }
    i += ch.size;
  }
  const std::string_view name = rest.substr(0, name_end);
  if (name.empty()) return std::nullopt;
  return std::pair{name, unicode::trim(rest.substr(arguments_start))};
}

// Decodes whole code points so that white space outside ASCII is caught too. Without white space
// in it, a name written after "/" is read back whole by leading_command.
bool valid_invocation_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const unicode::Char ch = unicode::decode(name, i);
    if (unicode::is_white_space(ch.code) || unicode::is_control(ch.code)) return false;
    i += ch.size;
  }
  return true;
}

bool valid_skill_path(std::string_view path) {
  return !path.empty() && !unicode::has_control(path);
}

// Stricter than valid_invocation_name: besides the four marks below, each code point must be
// numeric or alphabetic by Unicode. "git:diff-2" passes, while "a/b" fails on the slash.
bool valid_skill_command_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const unicode::Char ch = unicode::decode(name, i);
    i += ch.size;
    if (ch.code == '-' || ch.code == '.' || ch.code == ':' || ch.code == '_') continue;
    const auto c = static_cast<UChar32>(ch.code);
    const int type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

}  // namespace tavik::proto
