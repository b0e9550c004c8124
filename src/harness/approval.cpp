#include "harness/approval.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/id.hpp"

namespace tavik::harness::approval {
namespace {

bool is_yes(std::string_view label) {
  if (label.size() != 3) return false;
  constexpr std::string_view yes = "yes";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != yes[i]) return false;
  }
  return true;
}

}  // namespace

proto::UserInputQuestion yes_no_question(std::string header, std::string question) {
  proto::UserInputQuestion q;
  q.id = base::new_id();
  q.header = std::move(header);
  q.question = std::move(question);
  q.options = {"Yes", "No"};
  return q;
}

proto::UserInputQuestion edit(std::string_view agent_name, const std::vector<std::string>& paths) {
  std::string text = paths.empty() ? fmt::format("{} wants to modify files. Allow it?", agent_name)
                                   : fmt::format("{} wants to modify {}. Allow it?", agent_name, fmt::join(paths, ", "));
  return yes_no_question("Approve file change", std::move(text));
}

bool granted(std::string_view question_id, const std::optional<std::vector<proto::UserInputAnswer>>& answers) {
  if (!answers) return false;
  for (const auto& answer : *answers) {
    if (answer.question_id != question_id) continue;
    for (const auto& label : answer.labels)
      if (is_yes(label)) return true;
  }
  return false;
}

}  // namespace tavik::harness::approval
