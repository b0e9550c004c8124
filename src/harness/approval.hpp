#pragma once
// The yes/no questions through which an agent's requests are put to the
// person. An approval counts as granted only when the person's answer to its
// question carries the label "yes" (any ASCII letter case); an unanswered or
// dropped question counts as refused.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent.hpp"

namespace tavik::harness::approval {

// A question with a fresh random id, the options "Yes" and "No", single
// choice, no prefill, one line.
proto::UserInputQuestion yes_no_question(std::string header, std::string question);

// How many characters of an agent's command an approval shows; the rest is
// named by its count, so that a command padded past what anyone reads
// cannot pass for its first line.
inline constexpr std::size_t kShownCommandLimit = 2000;

// An agent's text as an approval shows it: nothing masked, since the person
// must see what they allow, with every character that would not show as
// itself escaped (`proto::unicode::escaped_text`), so that no line break,
// direction mark or terminal sequence can draw a second question inside
// the first.
std::string shown(std::string_view text);

// The question for an agent that asks to run a command: "Approve command",
// "{agent} wants to run `{command}`. Allow it?", the command shown as one
// code span whatever backticks it holds, its first `kShownCommandLimit`
// characters followed by " and {n} more characters not shown" when it is
// longer; "{agent} wants to run a command. Allow it?" when it is blank.
proto::UserInputQuestion command(std::string_view agent_name, std::string_view command);

// The question for an agent that asks to modify files: "Approve file change",
// "{agent} wants to modify {paths joined by ", "}. Allow it?" or, without
// paths, "{agent} wants to modify files. Allow it?", each path `shown`.
proto::UserInputQuestion edit(std::string_view agent_name, const std::vector<std::string>& paths);

// Whether the answers (none: the question was dropped) grant the question
// with this id.
bool granted(std::string_view question_id, const std::optional<std::vector<proto::UserInputAnswer>>& answers);

}  // namespace tavik::harness::approval
