/*
 * Carries out the tools that act on another chat. The tool bodies resolve the chat argument before
 * they touch that chat, return early at the first step that fails, and then deliver a message,
 * wait for a turn, queue a session command or make one mutate call, with the JSON reply built
 * last. send_message and wait_for_turn_tool meet in the pending turns table held by Tools: the
 * first puts an entry under the chat id once delivery has succeeded, and a later wait looks it up
 * by the same id.
 */
#include "mcp/tools_messaging.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/co_try.hpp"
#include "mcp/catalogs.hpp"
#include "mcp/joined_reads.hpp"
#include "mcp/queueing.hpp"
#include "mcp/resolve.hpp"
#include "mcp/tavik_call.hpp"
#include "mcp/transcript_follow.hpp"
#include "mcp/value_writing.hpp"
#include "proto/agent_messages.hpp"
#include "proto/mutate_methods.hpp"
#include "proto/unicode.hpp"

namespace tavik::mcp {

namespace {

// Gives none both for a chat without a space id and for one whose space is not in the list, so the
// caller cannot tell the two apart. The match is returned as a copy and does not depend on the
// list staying alive.
std::optional<proto::Space> project_of(const std::vector<proto::Space>& spaces, const proto::Chat& chat) {
  if (!chat.space_id) return std::nullopt;
  for (const proto::Space& s : spaces)
    if (s.id == *chat.space_id) return s;
  return std::nullopt;
}

// The reply of a wait that could not be made.
json::Value unknown_turn(const TavikError& failure) {
  ObjectWriter o;
  o.write_member("outcome", "unknown");
  o.write_member("followError", failure.display());
  o.write_member("replies", std::vector<std::string>());
  return o.finish();
}

rpc::Task<TavikResult<proto::Chat>> resolve(Tavik tavik, std::string query) {
  auto resolving = resolve_chat(std::move(tavik), std::move(query));
  auto chat = co_await std::move(resolving);
  co_return chat;
}

// Holds `chat` by reference across the wait and reads its id again for the reply, so the caller
// must keep the chat alive until this task has finished; the callers here await it while the chat
// is a local of their own frame. The reply has a requestId member only when one is passed in.
rpc::Task<TavikResult<json::Value>> queue_for(Tavik tavik, const proto::Chat& chat, doc::SessionCommandPayload command,
                                              std::optional<std::string> request_id) {
  auto queueing = queue_command(std::move(tavik), chat.id, std::move(command));
  TAVIK_CO_TRY(queued, co_await std::move(queueing));
  ObjectWriter o;
  o.write_member("chatId", chat.id);
  if (request_id) o.write_member("requestId", *request_id);
  o.write_member("commandId", queued);
  co_return o.finish();
}

}  // namespace

rpc::Task<std::string> attributed_text(Tavik tavik, std::string text) {
  const std::optional<std::string> caller = tavik.origin().chat_id;
  // Without a calling chat there is nobody to attribute the text to, and no lookup is made.
  if (!caller) co_return text;
  std::string name = short_id(*caller);
  auto resolving = resolve(tavik, *caller);
  auto found = co_await std::move(resolving);
  // A failed lookup is not reported: the name set above stays, so attribution cannot stop a
  // message from being sent. A title of white space alone trims to nothing and counts as no title.
  if (found && found->title) {
    const std::string_view title = proto::unicode::trim(*found->title);
    if (!title.empty()) name = std::string(title) + " (" + short_id(*caller) + ")";
  }
  co_return proto::agent_message(name, *caller, text);
}

// Keeps references to `tools` and its pending table over all its waits, so the tool set must
// outlive the task.
rpc::Task<TavikResult<json::Value>> send_message(Tools& tools, proto::SendArgs args) {
  Tavik tavik = tools.client();
  PendingTurns& pending = tools.pending_turns();
  // The trimmed copy is what gets delivered, not the text as it was given.
  const std::string text(proto::unicode::trim(args.text));
  if (text.empty()) co_return std::unexpected(TavikError::of("text is empty"));

  auto resolving = resolve(tavik, args.chat);
  TAVIK_CO_TRY(target, co_await std::move(resolving));
  const proto::Chat& chat = target;
  // Compares ids after resolving, so the check holds whatever form the chat argument had. A caller
  // without a chat has an empty optional here, which equals no id and passes.
  if (tavik.origin().chat_id == chat.id)
    co_return std::unexpected(
        TavikError::of("refusing to send a message to your own chat (" + short_id(chat.id) + ")"));

  // Read before delivery, so that the session remembered with the pending turn is the one that
  // stood before this message could change it.
  auto reading = spaces_and_sessions(tavik);
  TAVIK_CO_TRY(context, co_await std::move(reading));

  // A chat without its own configuration runs on the device's Codex, which
  // the delivery must find installed there.
  std::vector<HarnessInfo> harness_list;
  if (!chat.config) {
    auto listing = harnesses(tavik, chat.device_id);
    TAVIK_CO_TRY(listed, co_await std::move(listing));
    harness_list = std::move(listed);
  }
  std::optional<proto::Space> project = project_of(context.spaces, chat);
  std::optional<proto::Session> session = session_for(context.sessions, chat);
  std::string mode = args.mode.value_or("auto");

  auto attributing = attributed_text(tavik, text);
  std::string message = co_await std::move(attributing);

  // `session` is passed without a move because the pending turn below still needs it; the message,
  // harness list, mode and project are not used again.
  auto delivering = deliver_message(tavik, chat, std::move(message), std::move(harness_list), std::move(mode),
                                    std::move(project), session);
  TAVIK_CO_TRY(delivered, co_await std::move(delivering));

  ObjectWriter reply;
  reply.write_member("chatId", chat.id);
  reply.write_member("title", chat.title);
  reply.write_member("sent", delivered.second);

  // Stored after a successful delivery, so a refused message leaves no turn behind, and before the
  // optional wait, so the entry is already in the table when await_pending_turn is handed both.
  // The table and the wait share one read-only object.
  auto turn = std::make_shared<const PendingTurn>(PendingTurn{std::move(session), delivered.first});
  pending.put(chat.id, turn);

  if (args.wait) {
    auto waiting = await_pending_turn(tavik, pending, chat, wait_limit(args.timeout_secs), turn);
    auto waited = co_await std::move(waiting);
    if (waited)
      reply.write_member("turn", *waited);
    else
      reply.write_member("turn", unknown_turn(waited.error()));
  }
  co_return reply.finish();
}

rpc::Task<TavikResult<json::Value>> wait_for_turn_tool(Tools& tools, proto::WaitArgs args) {
  Tavik tavik = tools.client();
  PendingTurns& pending = tools.pending_turns();
  auto resolving = resolve(tavik, args.chat);
  TAVIK_CO_TRY(chat, co_await std::move(resolving));
  const std::chrono::milliseconds limit = wait_limit(args.timeout_secs);

  // A null result means that no pending turn is held for this chat; the wait then goes by the
  // chat's current turn, with no earlier session or delivery to start from.
  std::shared_ptr<const PendingTurn> turn = pending.find(chat.id);
  TavikResult<json::Value> waited;
  if (turn) {
    auto waiting = await_pending_turn(tavik, pending, chat, limit, std::move(turn));
    waited = co_await std::move(waiting);
  } else {
    auto waiting = wait_turn(tavik, chat, limit, std::nullopt, std::nullopt, false);
    waited = co_await std::move(waiting);
  }
  // Here a failed wait fails the whole tool, unlike in send_message, where the message has already
  // gone out and the reply must still say so.
  if (!waited) co_return std::unexpected(std::move(waited.error()));

  ObjectWriter reply;
  reply.write_member("chatId", chat.id);
  reply.write_member("title", chat.title);
  reply.write_member("turn", *waited);
  co_return reply.finish();
}

rpc::Task<TavikResult<json::Value>> interrupt_chat(Tavik tavik, proto::ChatArgs args) {
  auto resolving = resolve(tavik, args.chat);
  TAVIK_CO_TRY(chat, co_await std::move(resolving));
  doc::SessionCommandPayload command;
  command.value = doc::SessionCommandPayload::Interrupt{};
  // An interrupt answers no question, so no request id is passed and the reply leaves that member
  // out.
  auto queueing = queue_for(tavik, chat, std::move(command), std::nullopt);
  auto queued = co_await std::move(queueing);
  co_return queued;
}

rpc::Task<TavikResult<json::Value>> respond_to_input(Tavik tavik, proto::RespondArgs args) {
  auto resolving = resolve(tavik, args.chat);
  TAVIK_CO_TRY(chat, co_await std::move(resolving));

  std::string request_id;
  // An id given by the caller is queued as it is, without reading the transcript. Otherwise the id
  // comes from the chat's open question; a window of one message is enough, since nothing but the
  // view's pending_input is used.
  if (args.request_id) {
    request_id = *args.request_id;
  } else {
    auto reading = window_of(tavik, chat, TranscriptWindow{1, 0, std::nullopt});
    TAVIK_CO_TRY(view, co_await std::move(reading));
    if (!view.pending_input) co_return std::unexpected(no_pending_question(chat.id));
    request_id = view.pending_input->request_id;
  }
  // Checked after the lookup above, so when the id is left out, a chat without a question reports
  // that first, even if the answers are empty too.
  if (args.answers.empty()) co_return std::unexpected(TavikError::of("answers is empty"));

  doc::SessionCommandPayload::RespondInput respond;
  respond.request_id = request_id;
  for (proto::AnswerArg& a : args.answers)
    respond.answers.push_back(proto::UserInputAnswer{std::move(a.question_id), std::move(a.labels)});
  doc::SessionCommandPayload command;
  command.value = std::move(respond);
  auto queueing = queue_for(tavik, chat, std::move(command), request_id);
  auto queued = co_await std::move(queueing);
  co_return queued;
}

rpc::Task<TavikResult<json::Value>> archive_chat(Tavik tavik, proto::ArchiveArgs args) {
  // Leaving the argument out archives the chat; restoring it takes an explicit false.
  const bool archived = args.archived.value_or(true);
  auto resolving = resolve(tavik, args.chat);
  TAVIK_CO_TRY(chat, co_await std::move(resolving));

  auto asking = tavik.call(proto::kMutate,
                           proto::MutateParams{proto::MutateParams::SetChatArchived{chat.id, archived}});
  TAVIK_CO_TRY_VOID(co_await std::move(asking));

  // The reply repeats the requested state and the title as resolved before the call; the chat is
  // not read again.
  ObjectWriter reply;
  reply.write_member("chatId", chat.id);
  reply.write_member("title", chat.title);
  reply.write_member("archived", archived);
  co_return reply.finish();
}

}  // namespace tavik::mcp
