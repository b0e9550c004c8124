/*
 * Turns an agent's request into a yes/no question and reads the person's reply back. The command
 * and file builders pass the agent's text through `shown`, set it in a sentence and hand that to
 * `yes_no_question`, which attaches a new id. `granted` later matches answers by that id, so the
 * caller must keep it for as long as the question is open. Nothing is stored between calls.
 */
#include "harness/approval.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/id.hpp"
#include "base/utf8.hpp"
#include "proto/markdown_links.hpp"
#include "proto/unicode.hpp"

namespace tavik::harness::approval {
namespace {

bool is_yes(std::string_view label) {
  // The length test keeps the fixed three-step loop in bounds and refuses near matches such as
  // "yes " or "yes!".
  if (label.size() != 3) return false;
  constexpr std::string_view yes = "yes";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != yes[i]) return false;
  }
  return true;
}

// `text` between as many backticks as make one code span of it: one more
// than its longest run of backticks, with a blank inside each fence when it
// begins or ends with one (a reader strips that blank again).
std::string code_span(std::string_view text) {
  const std::string fence(proto::longest_backtick_run(text) + 1, '`');
  // Without the blank, a backtick at the edge would join the fence: "`a" has a fence of two, which
  // would read as three.
  const bool pad = text.starts_with('`') || text.ends_with('`');
  return fence + (pad ? " " : "") + std::string(text) + (pad ? " " : "") + fence;
}

}  // namespace

std::string shown(std::string_view text) { return proto::unicode::escaped_text(text); }

proto::UserInputQuestion command(std::string_view agent_name, std::string_view command) {
  command = base::trim_white_space(command);
  if (command.empty()) return yes_no_question("Approve command", fmt::format("{} wants to run a command. Allow it?", agent_name));
  // `head` is a byte offset that moves by whole decoded characters, so the cut never splits one.
  std::size_t head = 0;
  std::size_t characters = 0;
  for (; head < command.size() && characters < kShownCommandLimit; ++characters)
    head += proto::unicode::decode(command, head).size;
  std::size_t rest = 0;
  // Counts characters, not bytes: a command of 2005 characters reports 5 more.
  for (std::size_t i = head; i < command.size(); ++rest) i += proto::unicode::decode(command, i).size;
  // Cut before escaping, so no escape is halved, though the escaped text may be longer than the
  // limit. The fence is sized last, from what is really shown.
  std::string text = fmt::format("{} wants to run {}", agent_name, code_span(shown(command.substr(0, head))));
  if (rest > 0) text += fmt::format(" and {} more characters not shown", rest);
  text += ". Allow it?";
  return yes_no_question("Approve command", std::move(text));
}

proto::UserInputQuestion yes_no_question(std::string header, std::string question) {
  proto::UserInputQuestion q;
  q.id = base::new_id();
  q.header = std::move(header);
  q.question = std::move(question);
  q.options = {"Yes", "No"};
  return q;
}

proto::UserInputQuestion edit(std::string_view agent_name, const std::vector<std::string>& paths) {
  std::vector<std::string> shown_paths;
  shown_paths.reserve(paths.size());
  for (const std::string& path : paths) shown_paths.push_back(shown(path));
  std::string text = paths.empty() ? fmt::format("{} wants to modify files. Allow it?", agent_name)
                                   : fmt::format("{} wants to modify {}. Allow it?", agent_name, fmt::join(shown_paths, ", "));
  return yes_no_question("Approve file change", std::move(text));
}

bool granted(std::string_view question_id, const std::optional<std::vector<proto::UserInputAnswer>>& answers) {
  if (!answers) return false;
  for (const auto& answer : *answers) {
    // Answers to other questions are skipped; one "yes" under this id is enough, even beside other
    // labels.
    if (answer.question_id != question_id) continue;
    for (const auto& label : answer.labels)
      if (is_yes(label)) return true;
  }
  return false;
}

}  // namespace tavik::harness::approval
