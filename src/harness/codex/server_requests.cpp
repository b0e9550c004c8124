/*
 * Sorts each app-server request by its method name and sees that it gets a reply, either on the
 * spot or after the person has answered questions. handle_server_request is the entry: it settles
 * what needs no person, takes a permit from the run's limit, turns the JSON parameters into
 * questions and starts a detached coroutine. That coroutine holds its inputs by value, waits for
 * the answers and maps them into the JSON shape the request calls for. A wait that ends without
 * answers still produces a response.
 */
#include "harness/codex/server_requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/id.hpp"
#include "base/log.hpp"
#include "harness/approval.hpp"
#include "harness/codex/elicitation.hpp"
#include "harness/codex/lenient.hpp"
#include "harness/crash_message.hpp"
#include "json/json.hpp"

namespace tavik::harness::codex {

namespace {

using proto::UserInputAnswer;
using proto::UserInputQuestion;
using Answers = std::optional<std::vector<UserInputAnswer>>;

constexpr std::string_view kTarget = "tavik_harness::codex";
constexpr std::string_view kAgent = "Codex";

// Only the view shrinks, so the result points into the caller's text and must not outlive it. An
// all-blank input ends up empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && lenient::blank(s.substr(0, 1))) s.remove_prefix(1);
  while (!s.empty() && lenient::blank(s.substr(s.size() - 1))) s.remove_suffix(1);
  return s;
}

// Accepts the command as one string or as an array of words; any other shape gives an empty text.
// Array elements that are not strings are skipped, and the rest are joined by single spaces
// without quoting, so ["git","commit","a b"] reads as git commit a b.
std::string command_text(const json::Node& params) {
  const json::Node* command = params.find("command");
  if (command == nullptr) return {};
  if (command->is_string()) return std::string(trim(command->as_string()));
  if (!command->is_array()) return {};
  std::vector<std::string_view> words;
  for (const json::Node& w : command->items())
    if (w.is_string()) words.push_back(w.as_string());
  return std::string(trim(fmt::format("{}", fmt::join(words, " "))));
}

// The views point into the JSON node, so the node must outlive the result. A null pointer, a
// non-array and an array without strings all give an empty list.
std::vector<std::string_view> strings_of(const json::Node* array) {
  std::vector<std::string_view> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const json::Node& s : array->items())
    if (s.is_string()) out.push_back(s.as_string());
  return out;
}

// Builds one sentence part from the requested permissions. With network enabled, write paths /a
// and /b and the reason "build", the result is "network access; write access to /a, /b (build)".
std::string permissions_text(const json::Node& params) {
  std::vector<std::string> phrases;
  if (const json::Node* permissions = params.find("permissions")) {
    const json::Node* network = permissions->find("network");
    const json::Node* enabled = network != nullptr ? network->find("enabled") : nullptr;
    if (lenient::boolean(enabled) == true) phrases.emplace_back("network access");
    if (const json::Node* fs = lenient::object(*permissions, "fileSystem")) {
      for (std::string_view kind : {"write", "read"})
        if (auto paths = strings_of(fs->find(kind)); !paths.empty())
          phrases.push_back(fmt::format("{} access to {}", kind, fmt::join(paths, ", ")));
      // Besides the plain read and write lists, permissions can come as entries that each carry an
      // access word and a nested path object. An entry is named only if both texts are present and
      // the access is not "deny", since a denial grants nothing.
      if (const json::Node* entries = lenient::array(*fs, "entries"))
        for (const json::Node& entry : entries->items()) {
          const auto access = lenient::text(entry, "access");
          const json::Node* path = entry.find("path");
          const auto path_text = path != nullptr ? lenient::text(*path, "path") : std::nullopt;
          if (access && *access != "deny" && path_text)
            phrases.push_back(fmt::format("{} access to {}", *access, *path_text));
        }
    }
  }
  // With nothing recognised, the question still needs wording, so a general phrase stands in. The
  // reason is appended in either case.
  std::string text = phrases.empty() ? "additional permissions" : fmt::format("{}", fmt::join(phrases, "; "));
  if (auto reason = lenient::text(params, "reason"); reason && !reason->empty())
    text += fmt::format(" ({})", *reason);
  return text;
}

json::Value parsed(const std::string& text) { return json::parse_own(text); }

}  // namespace

// The whole method name must match exactly, including letter case. Everything else becomes
// Unsupported, which handle_server_request answers with an error.
ServerRequestKind server_request_kind(std::string_view method) {
  if (method == "item/commandExecution/requestApproval") return ServerRequestKind::CommandApproval;
  if (method == "item/fileChange/requestApproval") return ServerRequestKind::FileChangeApproval;
  if (method == "item/permissions/requestApproval") return ServerRequestKind::PermissionsApproval;
  if (method == "item/tool/requestUserInput") return ServerRequestKind::UserInput;
  if (method == "mcpServer/elicitation/request") return ServerRequestKind::Elicitation;
  return ServerRequestKind::Unsupported;
}

// Takes one permit without a lock. A failed exchange reloads `free`, so the loop retries with the
// current count and stops at zero instead of wrapping below it. With one permit left and two
// callers, one swaps 1 to 0 and the other then reads 0 and gets none.
std::optional<RequestLimit::Permit> RequestLimit::try_acquire() {
  std::uint32_t free = free_->load(std::memory_order_acquire);
  while (free > 0)
    if (free_->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) return Permit(free_);
  return std::nullopt;
}

// Full access approves whatever kind is passed; AutoAcceptEdits approves file changes but still
// leaves commands and permissions to the person. The caller consults this for the three approval
// kinds only, so questions and elicitations are not settled by the access mode here.
bool approved_automatically(ServerRequestKind kind, proto::AccessMode access) {
  if (access == proto::AccessMode::FullAccess) return true;
  return kind == ServerRequestKind::FileChangeApproval && access == proto::AccessMode::AutoAcceptEdits;
}

UserInputQuestion approval_question(ServerRequestKind kind, const json::Node& params) {
  // An approval is never masked: the person must see all of what they allow.
  if (kind == ServerRequestKind::CommandApproval) return approval::command(kAgent, command_text(params));
  if (kind == ServerRequestKind::PermissionsApproval)
    return approval::yes_no_question("Approve permissions",
                                     fmt::format("{} wants {}. Allow it?", kAgent, approval::shown(permissions_text(params))));
  // Whatever is neither a command nor a permissions request is worded as an edit, so callers must
  // pass one of the three approval kinds. Changes without a path text are left out of the list.
  std::vector<std::string> paths;
  if (const json::Node* changes = lenient::array(params, "changes"))
    for (const json::Node& change : changes->items())
      if (auto path = lenient::text(change, "path")) paths.emplace_back(*path);
  return approval::edit(kAgent, paths);
}

bool approval_granted(const UserInputQuestion& question, const Answers& answers) {
  return approval::granted(question.id, answers);
}

// Commands and file changes are answered with a decision word, permissions with the granted set
// itself. Declining permissions therefore means granting an empty set, not sending "decline".
json::Value approval_response(ServerRequestKind kind, const json::Node& params, bool approved) {
  if (kind != ServerRequestKind::PermissionsApproval)
    return parsed(approved ? R"({"decision":"accept"})" : R"({"decision":"decline"})");
  if (!approved) return parsed(R"({"permissions":{},"scope":"turn"})");
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("permissions");
  // Approval hands back the requested permissions node unchanged, including parts that
  // permissions_text did not put into words. The scope is "turn" for both outcomes.
  if (const json::Node* permissions = params.find("permissions"))
    w.value(*permissions);
  else
    w.null();
  w.key("scope");
  w.string("turn");
  w.end_object();
  return parsed(text);
}

// Reads each field under several alternative key names; the first key that holds a text wins. A
// missing or non-array question list gives an empty result, which the caller answers at once.
std::vector<CodexQuestion> user_input_questions(const json::Node& params) {
  std::vector<CodexQuestion> out;
  const json::Node* questions = params.is_object() ? lenient::array(params, "questions") : nullptr;
  if (questions == nullptr) return out;
  std::size_t index = 0;
  for (const json::Node& q : questions->items()) {
    CodexQuestion entry;
    for (std::string_view key : {"id", "questionId", "question_id"})
      if (auto id = lenient::text(q, key)) {
        entry.codex_id = std::string(*id);
        break;
      }
    // The fallback id uses the position in the request, and the index advances for questions that
    // have their own id too. If only the third question lacks one, it becomes "q2".
    if (entry.codex_id.empty()) entry.codex_id = fmt::format("q{}", index);
    ++index;

    UserInputQuestion& question = entry.question;
    // The person's answers are matched by this fresh id, not by Codex's, so two questions sharing
    // one Codex id stay distinct until the response is built.
    question.id = base::new_id();
    for (std::string_view key : {"header", "title", "label"})
      if (auto header = lenient::text(q, key)) {
        question.header = redact_credentials(*header);
        break;
      }
    if (question.header.empty()) question.header = "Codex question";
    for (std::string_view key : {"question", "prompt", "text"})
      if (auto text = lenient::text(q, key)) {
        question.question = redact_credentials(*text);
        break;
      }
    if (const json::Node* options = lenient::array(q, "options"))
      for (const json::Node& option : options->items()) {
        // An option can be a plain string or an object with a label or a value, tried in that
        // order. One with none of these becomes an empty option, which keeps the number and order
        // of options as received.
        if (option.is_string())
          question.options.emplace_back(option.as_string());
        else if (auto label = lenient::text(option, "label"))
          question.options.emplace_back(*label);
        else
          question.options.emplace_back(lenient::text(option, "value").value_or(""));
      }
    // The camel-case key decides if it holds a boolean, even false; the snake-case key is read as
    // the fallback.
    question.multi_select = lenient::boolean(q.find("multiSelect"))
                                .value_or(lenient::boolean(q.find("multi_select")).value_or(false));
    question.is_secret = lenient::boolean(q.find("isSecret")).value_or(false);
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value user_input_response(const std::vector<CodexQuestion>& questions, const Answers& answers) {
  // A Codex id asked twice keeps its first place and its later answer.
  std::vector<std::pair<std::string_view, const std::vector<std::string>*>> entries;
  // Static so that the pointer to the empty label list stays valid. The entries store views and
  // pointers into `questions` and `answers`, both of which live until the text is written.
  static const std::vector<std::string> kNone;
  for (const CodexQuestion& q : questions) {
    const std::vector<std::string>* labels = &kNone;
    if (answers)
      for (const UserInputAnswer& a : *answers)
        if (a.question_id == q.question.id) {
          labels = &a.labels;
          break;
        }
    // Merging here keeps a key from being written twice into the JSON object. Ids a, b, a with
    // labels x, y, z give a the label z and b the label y, in the order a, b. A later question
    // left unanswered likewise replaces earlier labels with an empty list.
    auto same = std::ranges::find_if(entries, [&](const auto& e) { return e.first == q.codex_id; });
    if (same != entries.end())
      same->second = labels;
    else
      entries.emplace_back(q.codex_id, labels);
  }
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("answers");
  w.begin_object();
  for (const auto& [id, labels] : entries) {
    w.key(id);
    w.begin_object();
    w.key("answers");
    w.begin_array();
    for (const std::string& l : *labels) w.string(l);
    w.end_array();
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return parsed(text);
}

namespace {

// The person's answers, none when the engine dropped the questions.
boost::asio::awaitable<Answers> ask_person(const Ask& ask, std::vector<UserInputQuestion> questions) {
  auto receiver = ask(std::move(questions));
  try {
    co_return co_await receiver.recv();
  } catch (const std::exception&) {
    co_return std::nullopt;  // the wait was cancelled: the run is going away
  }
}

// On refusal this has already sent the error response, so the caller must return without
// responding again. It never waits for a permit to come free.
std::optional<RequestLimit::Permit> take_permit(RequestLimit& limit, RpcClient& client, const json::Value& id,
                                                std::string_view method) {
  auto permit = limit.try_acquire();
  if (!permit) {
    TAVIK_LOG_WARN(kTarget, fmt::format("too many pending server requests; refusing {}", method));
    client.respond_error(id, -32000, "client overloaded: too many pending requests");
  }
  return permit;
}

}  // namespace

namespace {

// The answer tasks: each holds its permit until its response is sent (the
// permit goes back when the task's frame is destroyed).

boost::asio::awaitable<void> answer_approval(RpcClient client, json::Value id, json::Value params,
                                             ServerRequestKind kind, UserInputQuestion question, Ask ask,
                                             [[maybe_unused]] RequestLimit::Permit permit) {
  std::vector<UserInputQuestion> asked;
  // The question is copied because its id is needed after the wait to find the matching answer.
  asked.push_back(question);
  const Answers answers = co_await ask_person(ask, std::move(asked));
  client.respond(id, approval_response(kind, *params, approval_granted(question, answers)));
}

boost::asio::awaitable<void> answer_user_input(RpcClient client, json::Value id, std::vector<CodexQuestion> questions,
                                               Ask ask, [[maybe_unused]] RequestLimit::Permit permit) {
  std::vector<UserInputQuestion> asked;
  for (const CodexQuestion& q : questions) asked.push_back(q.question);
  const Answers answers = co_await ask_person(ask, std::move(asked));
  client.respond(id, user_input_response(questions, answers));
}

boost::asio::awaitable<void> answer_elicitation(RpcClient client, json::Value id, ElicitationForm form, Ask ask,
                                                [[maybe_unused]] RequestLimit::Permit permit) {
  // Missing answers are passed on as an empty list, so elicitation_content decides what an
  // unanswered form sends back.
  const Answers answers = co_await ask_person(ask, form.questions);
  client.respond(id, elicitation_content(form, answers.value_or(std::vector<UserInputAnswer>{})));
}

}  // namespace

void handle_server_request(const boost::asio::any_io_executor& ex, RpcClient client, json::Value id,
                           std::string method, json::Value params, proto::AccessMode access, const Ask& ask,
                           RequestLimit& limit) {
  const ServerRequestKind kind = server_request_kind(method);
  switch (kind) {
    case ServerRequestKind::CommandApproval:
    case ServerRequestKind::FileChangeApproval:
    case ServerRequestKind::PermissionsApproval: {
      // Automatic approval comes before the permit, so it works even while all 32 permits are held
      // by waiting questions.
      if (approved_automatically(kind, access)) {
        client.respond(id, approval_response(kind, *params, true));
        return;
      }
      auto permit = take_permit(limit, client, id, method);
      if (!permit) return;
      // Must run before `params` is moved into the task. The task keeps the parameters because an
      // approved permissions response repeats them.
      UserInputQuestion question = approval_question(kind, *params);
      boost::asio::co_spawn(ex,
                            answer_approval(std::move(client), std::move(id), std::move(params), kind,
                                            std::move(question), ask, std::move(*permit)),
                            boost::asio::detached);
      return;
    }
    case ServerRequestKind::UserInput: {
      std::vector<CodexQuestion> questions = user_input_questions(*params);
      // With nothing to ask, an empty answer set goes out at once, and no permit is used.
      if (questions.empty()) {
        client.respond(id, parsed(R"({"answers":{}})"));
        return;
      }
      auto permit = take_permit(limit, client, id, method);
      if (!permit) return;
      boost::asio::co_spawn(
          ex, answer_user_input(std::move(client), std::move(id), std::move(questions), ask, std::move(*permit)),
          boost::asio::detached);
      return;
    }
    case ServerRequestKind::Elicitation: {
      std::optional<ElicitationForm> form = elicitation_form(*params);
      if (!form) {
        TAVIK_LOG_INFO(kTarget, "declining an MCP elicitation Tavik can't ask",
                       {"mode", std::string(lenient::text_or_empty(*params, "mode"))});
        client.respond(id, decline_response());
        return;
      }
      // The form moves into the task afterwards, so the question texts must be redacted first. The
      // same form later maps the answers back.
      for (UserInputQuestion& q : form->questions) q.question = redact_credentials(q.question);
      auto permit = take_permit(limit, client, id, method);
      if (!permit) return;
      boost::asio::co_spawn(
          ex, answer_elicitation(std::move(client), std::move(id), std::move(*form), ask, std::move(*permit)),
          boost::asio::detached);
      return;
    }
    case ServerRequestKind::Unsupported:
      TAVIK_LOG_DEBUG(kTarget, fmt::format("unhandled server request: {}", method));
      // JSON-RPC defines -32601 as "method not found". Replying keeps the app server from waiting
      // on a request that nothing here will handle.
      client.respond_error(id, -32601, fmt::format("unsupported method: {}", method));
      return;
  }
}

}  // namespace tavik::harness::codex
