// Side-chat forks, notifications, focus, and a chat's background work.
//
// Of these only AwaitBackground is open to agents; the agent gate has put
// the calling chat in its `chatId` before it gets here.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "doc/schema.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/runtime.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/previews/desktop_notify.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/tool_output.hpp"
#include "engine/terminals/commands.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/background_methods.hpp"
#include "proto/chat_params.hpp"
#include "proto/mutate.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;

// Handles side chats, notifications, focus and background work on top of the workspace, session,
// command and document services. The fork is the longest path: it copies the source's history up
// to its last completed answer into a new document, saves a snapshot and only then writes the
// registry row, so a fork that stopped halfway can be asked for again. Requests about a background
// task are split by the form of its id between the command service and the sessions service.
// Service errors are turned into RPC errors, and some missing results into plain replies such as
// null.
constexpr std::string_view kWaitsOnItsWork = "Only an agent running in a Tavik chat waits on its work";

// `text` cut to its first `count` characters.
std::string leading_chars(std::string_view text, std::size_t count) {
  // rest loses one character from its front per round, and what remains tells how many bytes to
  // keep, so a multi-byte character is not split. With count 2 and the four bytes of "aéb", two
  // rounds leave "b", and 4 - 1 = 3 bytes are copied. A text shorter than count comes back whole.
  std::string_view rest = text;
  for (std::size_t n = 0; n < count && !rest.empty(); ++n)
    if (!base::decode_utf8(rest)) rest.remove_prefix(1);  // a stray byte counts as one
  return std::string(text.substr(0, text.size() - rest.size()));
}

// ---------------------------------------------------------------------------
// ForkSideChat
// ---------------------------------------------------------------------------

// One lock per new chat id for the whole process, so two forks that create
// the same chat run one after the other: the second finds the chat the first
// made.
class ForkLocks {
 public:
  // The map holds weak pointers, so a mutex lives only while some fork keeps its pointer, and
  // expired entries are swept on each call so the map does not grow with every id used. The caller
  // must keep the returned pointer for as long as it holds the lock.
  std::shared_ptr<std::mutex> for_chat(std::string_view chat_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = held_[std::string(chat_id)];
    // A new or expired slot gives null here, and only then is a mutex made. Doing this under
    // mutex_ keeps two callers with one id from making a mutex each.
    auto held = slot.lock();
    if (!held) slot = held = std::make_shared<std::mutex>();
    return held;
  }

 private:
  std::mutex mutex_;  // guards held_
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> held_;
};

// Built on first use and shared by the whole process; separate instances would not make forks wait
// for each other.
ForkLocks& fork_locks() {
  static ForkLocks locks;
  return locks;
}

// The id is fixed by the side chat's own id, so a repeated fork can tell that its marker is
// already there: chat "c2" gives "fork:c2".
std::string fork_marker_id(std::string_view chat_id) { return "fork:" + std::string(chat_id); }

// An assistant entry in any other status does not count. The fork cuts the history after the last
// entry that passes this test.
bool completed_answer(const doc::SessionMessageEntry& e) {
  return e.role == doc::MessageRole::Assistant && e.status == doc::MessageStatus::Complete;
}

// Asked of the entries after the source's last answer: a fork part there means the source is
// itself a side chat that has not answered since it was made.
bool has_fork_part(const doc::SessionMessageEntry& e) {
  for (const doc::MessagePart& p : e.parts)
    if (p.holds<doc::MessagePart::Fork>()) return true;
  return false;
}

// A copied entry shows no work as still going on: a running tool call reads
// failed, an unanswered question answered with nothing.
doc::SessionMessageEntry settled_entry(doc::SessionMessageEntry entry) {
  // The entry came in by value, so the caller's own copy is only changed if it was moved in. Parts
  // already resolved keep their outcome; the others are closed because no run in the side chat
  // will finish them.
  for (doc::MessagePart& part : entry.parts) {
    if (auto* tool = part.get_if<doc::MessagePart::Tool>(); tool && !tool->resolved) {
      tool->resolved = true;
      tool->is_error = true;
    } else if (auto* input = part.get_if<doc::MessagePart::Input>(); input && !input->resolved) {
      input->answers = std::vector<proto::UserInputAnswer>{};
      input->resolved = true;
    }
  }
  return entry;
}

// The harness as a fork source stores it: whatever is not Mock reads "codex".
std::string harness_name(proto::HarnessId harness) { return harness == proto::HarnessId::Mock ? "mock" : "codex"; }

// Where the side chat's agent continues the source's own conversation:
// the source's live run, else the agent session its row records, at the
// turn that ended with `last_copied` when that turn is the session's.
std::optional<doc::ForkSource> fork_source_of(const Services& s, const proto::Chat& source,
                                              const doc::SessionDoc& source_doc, std::string_view last_copied) {
  doc::ForkSource fork;
  if (auto live = s.sessions->harness_session(source.id)) {
    fork.session_id = live->session_id;
    fork.harness = harness_name(live->harness);
  } else if (source.harness_session_id && !source.harness_session_id->empty()) {
    // A recorded session id is of use only with a harness to go with it: the recorded name if
    // there is one, else that of the chat's config. With neither there is no fork source.
    fork.session_id = *source.harness_session_id;
    if (source.harness_session_harness && !source.harness_session_harness->empty())
      fork.harness = *source.harness_session_harness;
    else if (source.config)
      fork.harness = harness_name(source.config->harness);
    else
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The turn is named only if the copied history ends exactly where it ended and it belongs to the
  // session chosen above. If the copy ends with entry e7 and the last turn ended with e7 in
  // session s1, a live session s2 still leaves last_turn_id at its default, and only the session
  // is named.
  if (auto turn = source_doc.last_completed_turn();
      turn && turn->entry_id == last_copied && turn->session_id == fork.session_id)
    fork.last_turn_id = turn->turn_id;
  return fork;
}

// The registry row is written last, since its presence is what makes a later call treat the chat
// as existing. A repeat after a failure finds no row, opens the same document and adds only what
// is missing; a repeat after success gets the stored row back. An error returns at once and leaves
// in place what was already written.
RpcResult<proto::Chat> fork_side_chat(const Services& s, const proto::ForkParams& p) {
  // A parent id of nothing but white space counts as none, and the source becomes the parent. The
  // trimmed form serves this test only.
  const std::string parent = p.parent_chat_id && !base::trim_white_space(*p.parent_chat_id).empty()
                                 ? *p.parent_chat_id
                                 : p.source_chat_id;

  // The new id is judged before it serves as a lock key or opens a document.
  if (auto problem = proto::chat_id_problem(p.chat_id)) return std::unexpected(RpcError::bad_params(*problem));
  auto source_row = s.workspace->chat(p.source_chat_id);
  if (!source_row) return std::unexpected(failed(source_row.error()));
  if (!*source_row) return std::unexpected(RpcError::failed("Source chat no longer exists"));
  // This refers into source_row, which must stay in scope and unchanged for the rest of the
  // function.
  const proto::Chat& source = **source_row;
  // The source's document is opened locally and its live session is looked up in this engine, so a
  // chat of another device is turned away before either is tried.
  if (source.device_id != s.workspace->device_id())
    return std::unexpected(RpcError::failed("Fork must be created on the source device"));

  // Forks of one new chat go one at a time, from here to the registry row.
  const auto fork_lock = fork_locks().for_chat(p.chat_id);
  // Declared after fork_lock, so it unlocks before that pointer is dropped; the other way round
  // the mutex could be destroyed while still held.
  std::lock_guard serialised(*fork_lock);

  // Looked up only under the lock, or two forks could both find no row and both go on. A row with
  // the same parent is the answer to a repeated request; one with another parent is a clash of
  // ids.
  auto existing = s.workspace->chat(p.chat_id);
  if (!existing) return std::unexpected(failed(existing.error()));
  if (*existing) {
    if ((*existing)->parent_chat_id == parent) return std::move(**existing);
    return std::unexpected(RpcError::failed("Chat id already exists"));
  }

  auto source_handle = s.chat_docs->open_local(p.source_chat_id);
  if (!source_handle) return std::unexpected(failed(source_handle.error()));
  const doc::SessionDoc& source_doc = *(*source_handle)->doc();
  std::vector<doc::SessionMessageEntry> entries = source_doc.read_entries();
  // entries.size() stands for "no answer found". The scan runs backwards to the last completed
  // answer; its condition tests before it decrements, so index 0 is reached and an empty history
  // runs no round.
  std::size_t answered = entries.size();
  for (std::size_t i = entries.size(); i-- > 0;)
    if (completed_answer(entries[i])) {
      answered = i;
      break;
    }
  if (answered == entries.size())
    return std::unexpected(RpcError::failed("Wait for a completed response before starting a side chat"));
  // Copied out because the entries are moved away below, before fork_source_of needs this id.
  const std::string last_copied = entries[answered].id;
  bool forked_since_answer = false;
  // This must run before the resize, which drops the very entries it looks at. With six entries
  // and the last answer at index 3, it searches entries 4 and 5, and the first four are kept.
  for (std::size_t i = answered + 1; i < entries.size(); ++i) forked_since_answer |= has_fork_part(entries[i]);
  entries.resize(answered + 1);

  const base::Timestamp now = base::Timestamp::from_ms(base::now_ms());
  // Starting from the source's row carries over whatever is not set below, such as its config.
  // Title, previews, times and harness session belong to the source's own history, so they are
  // cleared; kept, the session fields would make the side chat's row claim the source's agent
  // session.
  proto::Chat row = source;
  row.id = p.chat_id;
  row.parent_chat_id = parent;
  row.title.reset();
  row.archived = false;
  row.created_at = now;
  row.room_gen = 2;
  row.last_message_preview.reset();
  row.last_message_at.reset();
  row.last_seen_at.reset();
  row.harness_session_id.reset();
  row.harness_session_cwd.reset();
  row.harness_session_harness.reset();

  // The new document may hold part of an earlier fork that stopped before
  // its row was written: what it holds is not written again.
  auto handle = s.chat_docs->open_local(p.chat_id);
  if (!handle) return std::unexpected(failed(handle.error()));
  const doc::SessionDoc& side = *(*handle)->doc();
  // Copied entries keep their source ids, which is what makes this comparison work. If an earlier
  // attempt wrote e1 and e2 of e1 to e3, only e3 is pushed now.
  std::set<std::string, std::less<>> held;
  for (const doc::SessionMessageEntry& e : side.read_entries()) held.insert(e.id);
  for (doc::SessionMessageEntry& e : entries) {
    if (held.contains(e.id)) continue;
    if (auto pushed = side.push_message(settled_entry(std::move(e))); !pushed)
      return std::unexpected(RpcError::failed(pushed.error().display()));
  }

  const std::string marker = fork_marker_id(p.chat_id);
  // The marker goes in after the copied entries, so it divides the source's history from what is
  // said in the side chat. Its title is the source's own, else its last message preview, else "New
  // session".
  if (!held.contains(marker)) {
    std::string title = source.title        ? *source.title
                        : source.last_message_preview ? *source.last_message_preview
                                                      : std::string("New session");
    doc::SessionMessageEntry entry{.id = marker,
                                   .role = doc::MessageRole::System,
                                   .parts = {doc::MessagePart{doc::MessagePart::Fork{
                                       .id = marker, .source_chat_id = source.id, .source_title = std::move(title)}}},
                                   .created_at = now.to_ms(),
                                   .device_id = s.workspace->device_id(),
                                   .status = doc::MessageStatus::Complete};
    if (auto pushed = side.push_message(entry); !pushed)
      return std::unexpected(RpcError::failed(pushed.error().display()));
  }

  // A fork source stored by an earlier attempt is kept as it is. Finding none is no error: the
  // side chat is then made with the copied history but no conversation to continue.
  if (!side.fork_source()) {
    // A source that is itself a side chat and has not answered since it was
    // made continues the conversation it was forked from.
    std::optional<doc::ForkSource> fork = forked_since_answer ? source_doc.fork_source()
                                                              : fork_source_of(s, source, source_doc, last_copied);
    if (fork)
      if (auto set = side.set_fork_source(*fork); !set) return std::unexpected(RpcError::failed(set.error().display()));
  }

  // The snapshot is saved before the row is imported, so no row is written for a document that
  // could not be saved.
  auto bytes = side.export_snapshot();
  if (!bytes) return std::unexpected(RpcError::failed(bytes.error().display()));
  if (auto saved = s.chat_docs->store()->save_snapshot(p.chat_id, *bytes); !saved)
    return std::unexpected(failed(EngineError(saved.error())));
  if (auto imported = s.workspace->import_chat_row(row); !imported) return std::unexpected(failed(imported.error()));
  return row;
}

// ---------------------------------------------------------------------------
// PostNotification
// ---------------------------------------------------------------------------

struct NotifyReply {
  NotifyOutcome outcome = NotifyOutcome::Unavailable;
  static constexpr auto json = json::record<NotifyReply>("NotifyReply", json::field<&NotifyReply::outcome>("outcome"));
};

RpcResult<NotifyReply> post_notification(const Services& s, const proto::PostNotificationParams& p) {
  // find gives npos when there is no line break, and substr then takes the whole title. "Build
  // done\r\nall green" becomes "Build done" once the carriage return is dropped too. The emptiness
  // test comes after the trimming, so a title whose first line is blank is refused.
  std::string_view line = std::string_view(p.title).substr(0, p.title.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  NotificationRequest request{.source = p.source, .title = leading_chars(base::trim_white_space(line), 120)};
  if (request.title.empty() || request.source.empty())
    return std::unexpected(RpcError::bad_params("A notification needs a title and who asked"));
  request.body = leading_chars(p.body, 500);
  // A session id that is empty or longer than 200 bytes is dropped, not refused: the notification
  // is still requested, only without a chat.
  if (p.session && !p.session->empty() && p.session->size() <= 200) request.chat_id = p.session;
  return NotifyReply{post_requested(s.data_dir, *s.viewport_focus, request)};
}

// ---------------------------------------------------------------------------
// Background work
// ---------------------------------------------------------------------------

// A background command's task id: "cmd-<id>@<device>". The command is named
// by what comes before the last "@".
std::optional<std::string_view> command_of_task(std::string_view task_id) {
  if (!task_id.starts_with("cmd-") || task_id.size() <= 3) return std::nullopt;
  // The last "@" splits off the device, so "cmd-7@laptop" gives "cmd-7", prefix included, and
  // "cmd-a@b@laptop" gives "cmd-a@b". The result is a view into task_id and must not outlive it.
  // None tells the callers to ask the sessions service instead.
  const auto at = task_id.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return task_id.substr(0, at);
}

struct StoppedReply {
  bool stopped = false;
  static constexpr auto json =
      json::record<StoppedReply>("StoppedReply", json::field<&StoppedReply::stopped>("stopped"));
};

struct StoppingReply {
  bool stopping = false;
  static constexpr auto json =
      json::record<StoppingReply>("StoppingReply", json::field<&StoppingReply::stopping>("stopping"));
};

// The parameters' own check comes first. A refusal by the session becomes a message the agent can
// read, while task ids that match nothing are no error: they come back in the reply beside the
// matched ones.
RpcResult<proto::AwaitedTasks> await_background(const Services& s, const proto::AwaitBackgroundParams& p) {
  if (auto checked = p.check(); !checked) return std::unexpected(RpcError::bad_params(checked.error()));
  auto awaited = s.sessions->await_background(p.chat_id, p.task_ids, p.waits());
  if (!awaited) {
    switch (awaited.error()) {
      case SessionsEngine::AwaitRefusal::NoLiveRun:
        return std::unexpected(RpcError::failed("This chat has no running agent here"));
      case SessionsEngine::AwaitRefusal::NoWakeup:
        return std::unexpected(RpcError::failed(
            "This agent's runtime doesn't wake it when background work ends, so it can't wait on it after its "
            "turn. Wait for the work inside your turn (poll or read its output) before you finish."));
    }
  }
  return proto::AwaitedTasks{std::move(awaited->matched), std::move(awaited->unmatched)};
}

Reply<StoppingReply> stop_background_task(MethodCall call, proto::BackgroundTaskParams p) {
  // Held by the coroutine itself, so the services outlive the wait below, whose lambda borrows
  // this pointer.
  const std::shared_ptr<const Services> s = call.services;
  if (auto command = command_of_task(p.task_id)) {
    const std::string id(*command);
    auto stopped = co_await Runtime::current()->on_blocking([&] { return s->commands->stop(id, std::nullopt); });
    if (!stopped) co_return std::unexpected(failed(stopped.error()));
    // Reached only when the stop succeeded; after an error the task is not hidden. This call takes
    // the whole task id, device part included, where stop took only the part before the "@".
    s->sessions->hide_command(p.chat_id, p.task_id);
    co_return StoppingReply{true};
  }
  // Here the reply is the session's own answer and may be false; for a command it is either true
  // or an error.
  co_return StoppingReply{s->sessions->stop_background_task(p.chat_id, p.task_id)};
}

Reply<json::Value> read_background_output(MethodCall call, proto::BackgroundTaskParams p) {
  const std::shared_ptr<const Services> s = call.services;
  if (auto command = command_of_task(p.task_id)) {
    // A command that is gone has no output to show.
    auto tail = s->commands->tail(*command, std::nullopt);
    co_return tail ? json::to_value(*tail) : json::Value();
  }
  auto output = co_await Runtime::current()->on_blocking(
      [&] { return s->sessions->read_background_output(p.chat_id, p.task_id); });
  // Missing output is answered with null, as for a command that is gone, so a caller must expect
  // null for both kinds of task.
  if (!output) co_return json::Value();
  co_return json::to_value(CommandOutputTail{std::move(output->text), output->truncated});
}

// ---------------------------------------------------------------------------
// ReadToolOutput
// ---------------------------------------------------------------------------

struct ToolOutputReply {
  std::string text;
  std::uint64_t next_offset = 0;
  bool done = false;
  // The total the page reports for the output, not the size of text.
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  bool trimmed = false;
  std::optional<std::int32_t> exit_code;
  static constexpr auto json = json::record<ToolOutputReply>(
      "ToolOutputReply", json::field<&ToolOutputReply::text>("text"),
      json::field<&ToolOutputReply::next_offset>("nextOffset"), json::field<&ToolOutputReply::done>("done"),
      json::field<&ToolOutputReply::bytes>("bytes"), json::field<&ToolOutputReply::lines>("lines"),
      json::field<&ToolOutputReply::trimmed>("trimmed"),
      json::field<&ToolOutputReply::exit_code>("exitCode", json::optional_default_none));
};

// The first two kinds get fixed codes a client can branch on, a wrong tool or offset is the
// request's own error, and storage or parse trouble falls through to a plain failure. Without a
// default label, a compiler that warns about unhandled enumerators will point here when a kind is
// added.
RpcError tool_output_failure(const ToolOutputError& e) {
  using K = ToolOutputError::Kind;
  switch (e.kind) {
    case K::NotFinished: return RpcError::capability("tool_output.not_finished");
    case K::Unavailable: return RpcError::capability("tool_output.unavailable");
    case K::NotCommand:
    case K::BadOffset: return RpcError::bad_params(e.display());
    case K::Io:
    case K::Json: break;
  }
  return RpcError::failed(e.display());
}

Reply<ToolOutputReply> read_tool_output(MethodCall call, proto::ReadToolOutputParams p) {
  const std::shared_ptr<const Services> s = call.services;
  // A subagent's tool calls are journaled under its parent chat.
  auto row = s->workspace->chat(journal_chat(p.chat_id));
  if (!row) co_return std::unexpected(failed(row.error()));
  if (!*row) co_return std::unexpected(RpcError::bad_params("chat not found"));
  if ((*row)->device_id != s->workspace->device_id())
    co_return std::unexpected(RpcError::bad_params("chat belongs to another device"));
  // The row above was looked up through journal_chat, but the read takes the chat id as sent. For
  // a subagent, existence and device are thus judged on the parent's row while the output is asked
  // for under the subagent's id.
  auto page = co_await Runtime::current()->on_blocking(
      [&] { return s->sessions->read_tool_output(p.chat_id, p.tool_id, p.offset); });
  if (!page) co_return std::unexpected(tool_output_failure(page.error()));
  co_return ToolOutputReply{.text = std::move(page->text),
                            .next_offset = page->next_offset,
                            .done = page->done,
                            .bytes = page->total_bytes,
                            .lines = page->lines,
                            .trimmed = page->truncated,
                            .exit_code = page->exit_code};
}

}  // namespace

void add_chat_focus_methods(MethodTable& table) {
  table.add({"ForkSideChat", {},
             handler<proto::ForkParams>([](MethodCall call, proto::ForkParams p) -> Reply<proto::Chat> {
               WorkspaceHost& w = *call.services->workspace;
               WorkspaceHost::ChangeRecord change;
               // The workspace changes made by the fork are noted in change, which the save below
               // waits on. fork_side_chat is a plain function, so its lock is released before this
               // coroutine suspends for that save.
               auto forked = w.recording(change, [&] { return fork_side_chat(*call.services, p); });
               if (!forked) co_return forked;
               // The side chat is answered once its row is in the store; one
               // that cannot be saved is not listed.
               auto saved = co_await blocking([&w, &change] { return w.save_changes(change); });
               if (!saved) {
                 co_return std::unexpected(RpcError::failed("the side chat could not be saved: " +
                                                            saved.error().display()));
               }
               co_return forked;
             })});
  table.add({"PostNotification", {},
             handler<proto::PostNotificationParams>(
                 [](MethodCall call, proto::PostNotificationParams p) -> Reply<NotifyReply> {
                   co_return post_notification(*call.services, p);
                 })});
  table.add({"SetViewportFocus", {},
             handler<proto::SetViewportFocusParams>(
                 [](MethodCall call, proto::SetViewportFocusParams p) -> Reply<Empty> {
                   // post_notification hands this same focus state to post_requested, so what is
                   // set here is what a later notification is judged with.
                   call.services->viewport_focus->set(p.viewport_id, p.focused);
                   co_return Empty{};
                 })});
  table.add({"FocusChat", {}, handler<proto::ChatParams>([](MethodCall call, proto::ChatParams p) -> Reply<Empty> {
               if (auto focused = call.services->chat_docs->focus_chat(p.chat_id); !focused)
                 co_return std::unexpected(failed(focused.error()));
               co_return Empty{};
             })});
  // The only row here with a screen. Its two steps settle whose work is waited on, so the handler
  // can use chat_id without asking who is calling.
  table.add(proto::kAwaitBackground, {.agents = true, .calling_chat = true},
            handler(proto::kAwaitBackground,
                    [](MethodCall call, proto::AwaitBackgroundParams p) -> Reply<proto::AwaitedTasks> {
                      co_return await_background(*call.services, p);
                    }),
            screen(proto::kAwaitBackground,
                   [](AgentGate& gate, json::Value params) -> rpc::RpcResult<json::Value> {
                     // Refusing before the parameters are read gives an agent without a chat this
                     // sentence even if its parameters are malformed too.
                     if (!gate.chat()) return std::unexpected(agent_refusal(kWaitsOnItsWork));
                     return params;
                   },
                   [](AgentGate& gate, proto::AwaitBackgroundParams& p) -> rpc::Task<rpc::RpcResult<void>> {
                     // Asked again because bind_calling_chat would refuse an agent without a chat
                     // in its own, more general words.
                     if (!gate.chat()) co_return std::unexpected(agent_refusal(kWaitsOnItsWork));
                     // An empty chat_id becomes the caller's chat and another chat's id is
                     // refused, so an agent waits on its own chat's work only.
                     co_return gate.bind_calling_chat(proto::kAwaitBackground.name, p.chat_id);
                   }));
  table.add({"StopWaiting", {},
             handler<proto::StopWaitingParams>([](MethodCall call, proto::StopWaitingParams p) -> Reply<StoppedReply> {
               // False is an ordinary answer here, not an error.
               co_return StoppedReply{call.services->sessions->stop_waiting(p.chat_id)};
             })});
  // This row and the next read the same record, and both handlers choose the service through
  // command_of_task.
  table.add({"StopBackgroundTask", {}, handler<proto::BackgroundTaskParams>(stop_background_task)});
  table.add({"ReadBackgroundTaskOutput", {}, handler<proto::BackgroundTaskParams>(read_background_output)});
  table.add({"ReadToolOutput", {}, handler<proto::ReadToolOutputParams>(read_tool_output)});
}

}  // namespace tavik::engine
