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

// The question for an agent that asks to modify files: "Approve file change",
// "{agent} wants to modify {paths joined by ", "}. Allow it?" or, without
// paths, "{agent} wants to modify files. Allow it?".
proto::UserInputQuestion edit(std::string_view agent_name, const std::vector<std::string>& paths);

// Whether the answers (none: the question was dropped) grant the question
// with this id.
bool granted(std::string_view question_id, const std::optional<std::vector<proto::UserInputAnswer>>& answers);

}  // namespace tavik::harness::approval
