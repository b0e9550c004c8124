/*
 * Puts a person's messages and session commands into a chat's document and has background tasks
 * drain them towards the sessions engine. A queueing call checks its input, writes the document,
 * saves it and takes the write back if the save fails; success is reported after that. Drains
 * start from new messages, ended runs, session changes and finished edits. Two guards keep them
 * apart from the person's changes: a delivery claim per message id, and the document's drain lock,
 * which the queued-edit calls hold from reading the queue to writing it. Background tasks refer to
 * the host weakly and belong to one task group, which shutdown waits for.
 */
#include "engine/doc_host/doc_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/co_try.hpp"
#include "base/hash.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "doc/rebuild.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/runtime.hpp"
#include "engine/core/task_group.hpp"
#include "engine/project_actions/project_actions.hpp"
#include "engine/repos/repos.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine::doc_host";
// Stored as the text of a message that has attachments but no words of its own, see queued_text.
constexpr std::string_view kAttachedFallback = "See the attached image(s).";
// How long shutdown waits for the host's tasks to end.
constexpr auto kShutdownWait = std::chrono::seconds(10);

bool blank(std::string_view text) { return base::trim_ascii_space(text).empty(); }

EngineError not_hosted(std::string_view device, std::string_view chat) {
  return EngineError::other("device " + std::string(device) + " does not host chat " + std::string(chat));
}

// The result points into the list passed in, so the caller keeps that list alive while using it.
// With a temporary list nothing but the null test may be used. Null means the id is not queued.
const doc::QueuedMessage* find_message(const QueueList& queue, std::string_view id) {
  for (const auto& m : queue)
    if (m.id == id) return &m;
  return nullptr;
}

// Null both for a message without a gate and for one whose gate is of the other kind, so a null
// here does not mean the message may be delivered.
const doc::QueueDeliveryGate::Editing* editing_gate(const doc::QueuedMessage& m) {
  if (!m.delivery_gate) return nullptr;
  return std::get_if<doc::QueueDeliveryGate::Editing>(&m.delivery_gate->value);
}

const doc::QueueDeliveryGate::ReviewRequired* review_gate(const doc::QueuedMessage& m) {
  if (!m.delivery_gate) return nullptr;
  return std::get_if<doc::QueueDeliveryGate::ReviewRequired>(&m.delivery_gate->value);
}

// The last path component's extension names an image.
bool image_name(std::string_view attachment) {
  // Cutting at the last slash first keeps a dot in a folder name from counting: "shots.png/readme"
  // leaves "readme", which has no extension, while "shots/Photo.PNG" leaves "Photo.PNG" and ends
  // up as "png".
  auto slash = attachment.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? attachment : attachment.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // A dot in first place marks a hidden file, not an extension, so ".png" is not an image.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  // Lowered by hand for A to Z, which keeps the result independent of the process locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kImages[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "tif", "tiff"};
  return std::find(std::begin(kImages), std::end(kImages), ext) != std::end(kImages);
}

// Builds a blank line, the heading and one "- path" line per attachment, with no newline after the
// last. queued_message_prompt finds an existing block by comparing the end of the text with this
// output, so both uses must stay identical byte for byte.
std::string attachment_block(std::string_view heading, const std::vector<std::string>& attachments) {
  std::string block = "\n\n";
  block += heading;
  block += "\n";
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (i) block += "\n";
    block += "- " + attachments[i];
  }
  return block;
}

}  // namespace

// --- helpers ------------------------------------------------------------------

namespace doc_host {

std::string queue_text_hash(std::string_view text) { return base::sha256_hex(text); }

// The limit counts bytes, not characters, and a text of exactly kQueuedTextLimit bytes passes.
// Callers run this before they open a document, so an oversized text changes nothing.
EngineResult<void> check_queued_text(std::string_view text) {
  if (text.size() <= kQueuedTextLimit) return {};
  return std::unexpected(EngineError::other(
      "a queued message holds at most 1 MiB (" + std::to_string(kQueuedTextLimit) + " bytes) of text, this one " +
      std::to_string(text.size()) + ": attach larger content as a file"));
}

// Blank text is replaced when there is something attached; without attachments it is returned as
// it came, blank or not.
std::string queued_text(std::string text, const std::vector<std::string>& attachments) {
  if (!attachments.empty() && blank(text)) return std::string(kAttachedFallback);
  return text;
}

// Gives the text as the agent reads it, with the attachment list at the end. The result can be
// passed in again with the same attachments without the list appearing twice, because a block
// already at the end is cut off before the new one is added.
std::string queued_message_prompt(std::string_view text, const std::vector<std::string>& attachments) {
  if (attachments.empty()) return std::string(text);
  // One attachment that is not an image makes the whole list "files": {"a.png", "b.txt"} goes
  // under the files heading. The empty list, for which all_of would be true, has already returned.
  const bool images = std::all_of(attachments.begin(), attachments.end(), [](const auto& a) { return image_name(a); });
  static constexpr std::string_view kImagesHeading = "Attached images (local files — open them to view):";
  static constexpr std::string_view kFilesHeading = "Attached files (local files):";
  const std::string block = attachment_block(images ? kImagesHeading : kFilesHeading, attachments);
  // The same list under the images heading is recognised too. This matters for lists that are not
  // all images; for pure image lists both blocks are the same string and the first test has
  // already matched.
  const std::string images_block = attachment_block(kImagesHeading, attachments);
  std::string body(text);
  if (body.ends_with(block)) {
    body.resize(body.size() - block.size());
  } else if (body.ends_with(images_block)) {
    body.resize(body.size() - images_block.size());
  }
  // Tested after the cut, so a text that consisted of the block alone also gets its sentence
  // instead of starting with empty lines.
  if (blank(body)) body = images ? "See the attached image(s)." : "See the attached file(s).";
  return body + block;
}

std::string respond_input_prompt(const std::vector<proto::UserInputQuestion>& questions,
                                 const std::vector<proto::UserInputAnswer>& answers) {
  std::string prompt = "Answering your earlier question:";
  for (const auto& answer : answers) {
    std::string labels;
    for (std::size_t i = 0; i < answer.labels.size(); ++i) {
      if (i) labels += ", ";
      labels += answer.labels[i];
    }
    prompt += "\n";
    // An answer whose question id is unknown, or whose question is blank after trimming, still
    // gets its line, with the labels alone and no dash.
    auto asked = std::find_if(questions.begin(), questions.end(),
                              [&](const proto::UserInputQuestion& q) { return q.id == answer.question_id; });
    const std::string_view question =
        asked == questions.end() ? std::string_view() : base::trim_white_space(asked->question);
    if (!question.empty()) {
      prompt += question;
      prompt += " \u2014 ";
    }
    prompt += labels;
  }
  return prompt;
}

}  // namespace doc_host

// Runs the command kind that control_follower does not handle, then the message queue, one after
// the other. The handle is copied into the first call and moved into the second, so the document
// stays open for the whole pass.
DocHost::Task<void> DocHost::drain_pass(std::shared_ptr<ChatDocHandle> handle) {
  co_await drain_command_kind(handle, false);
  co_await drain_queue(std::move(handle));
  co_return;
}

namespace {

// Locks the host inside the coroutine, so a drain that is spawned but not yet started does not
// keep the host alive, while one that runs keeps it to the end. With the host gone the pass ends
// without doing anything.
DocHost::Task<void> drain_pass_of(std::weak_ptr<DocHost> weak_host, std::shared_ptr<ChatDocHandle> handle) {
  auto host = weak_host.lock();
  if (host) co_await host->drain_pass(std::move(handle));
  co_return;
}

}  // namespace

// Background work of the host goes through this one group. A task started in some other way would
// escape both the wait in shutdown_workers and the close in the destructor.
void DocHost::spawn_background(std::function<Task<void>()> body) { tasks_->spawn(std::move(body)); }

void DocHost::spawn_drain(std::shared_ptr<ChatDocHandle> handle) {
  // The document is held strongly and the host weakly: a pending drain keeps its document open but
  // does not prolong the life of the host.
  spawn_background([weak = weak_from_this(), handle = std::move(handle)] { return drain_pass_of(weak, handle); });
}

// Sets up what an opened document needs from the host: a timer for each edit lease found in its
// queue and a follower for its control commands. A lease that ran out while the document was
// closed gets a delay of zero and expires as soon as its timer task runs.
void DocHost::opened(const std::shared_ptr<ChatDocHandle>& handle) {
  // Leases that were running when the document was last saved run out again.
  for (const auto& message : handle->doc()->read_queue())
    if (const auto* lease = editing_gate(message))
      arm_queue_edit_expiry(handle, message.id, lease->lease_id, lease->expires_at_ms);
  spawn_background([weak_host = weak_from_this(), weak_handle = std::weak_ptr<ChatDocHandle>(handle),
                    changes = handle->watch_changes()] { return control_follower(weak_host, weak_handle, changes); });
}

void DocHost::start_sessions_follower() {
  const auto& sessions = deps_.sessions;
  // The session-activity list once its tracker runs, else the sessions
  // engine's own rows: either changes whenever a session does.
  spawn_background([weak = weak_from_this(), rows = sessions->watch_activity()] {
    return sessions_follower(weak, rows);
  });
}

// Drains once before the first wait, so control commands already in the document when it is opened
// are not left until the next change. The loop ends when the host or the document is gone or the
// change channel closes.
DocHost::Task<void> DocHost::control_follower(std::weak_ptr<DocHost> weak_host,
                                              std::weak_ptr<ChatDocHandle> weak_handle,
                                              async::WatchReceiver<std::uint64_t> changes) {
  for (;;) {
    {
      // These strong references live in a block of their own that closes before the wait below.
      // Held across the wait, they would keep host and document alive for as long as nothing
      // changes.
      auto host = weak_host.lock();
      auto handle = weak_handle.lock();
      if (!host || !handle) co_return;
      // Interrupts and answers act at once, even while a run command of the
      // chat is executing.
      co_await host->drain_command_kind(std::move(handle), true);
    }
    const bool more = co_await changes.changed();
    if (!more) co_return;
  }
}

// Waits before its first look, unlike control_follower: it reacts to session changes and does not
// drain at the start. Chats are drained one after another, so the next change is looked at when
// the last of them is done.
DocHost::Task<void> DocHost::sessions_follower(std::weak_ptr<DocHost> weak_host,
                                               async::WatchReceiver<std::vector<proto::Session>> sessions) {
  for (;;) {
    const bool more = co_await sessions.changed();
    if (!more) co_return;
    // The ids are copied out so that neither the host nor the mutex of the waiting set is held
    // while the chats are drained.
    std::vector<std::string> waiting;
    {
      auto host = weak_host.lock();
      if (!host) co_return;
      waiting = host->waiting_queues();
    }
    // Every queue that holds messages is drained again (a session that went
    // idle frees its chat's queue); an empty one has nothing to drain, and
    // draining every open chat on every change would cost each message work
    // for every chat.
    for (std::string& chat : waiting) {
      {
        // Locked again for each chat, since the host may have gone during the drain of the one
        // before.
        auto host = weak_host.lock();
        if (!host) co_return;
        // A chat in the middle of a turn is passed over before its document is looked up or
        // opened; it stays in the waiting set and comes round again with a later session change.
        if (host->deps_.sessions->turn_in_flight(chat)) continue;
      }
      co_await drain_chat(weak_host, std::move(chat));
    }
  }
}

// Drains a chat known by its id alone. An open document is used as it is; a closed one is opened
// when its queue is noted as waiting, so a chat with nothing queued is not loaded from the store
// for this.
DocHost::Task<void> DocHost::drain_chat(std::weak_ptr<DocHost> weak_host, std::string chat_id) {
  std::shared_ptr<ChatDocHandle> handle;
  {
    auto host = weak_host.lock();
    if (!host) co_return;
    handle = host->deps_.chat_docs->find_open(chat_id);
    if (!handle && host->queue_waits(chat_id)) {
      auto docs = host->deps_.chat_docs;
      // Opening may take long, so the host is let go first; the local copy of the document service
      // is what the job uses. drain_pass_of then locks the host anew and does nothing if it has
      // gone.
      host.reset();
      auto opened = co_await blocking([&docs, &chat_id] { return docs->open_local(chat_id); });
      if (!opened) {
        TAVIK_LOG_WARN(kTarget, "chat not opened for its queue", {"chat", chat_id}, {"error", opened.error()});
        co_return;
      }
      handle = std::move(*opened);
    }
  }
  if (!handle) co_return;
  co_await drain_pass_of(weak_host, std::move(handle));
}

void DocHost::run_ended(std::string_view chat_id) {
  // What waited behind a cut turn since the start ("opened") may go now;
  // another cause set meanwhile (a stop) stands.
  if (auto handle = deps_.chat_docs->find_open(chat_id)) {
    // set_queue_pause returns the cause it replaces, and that tells whether the lift was right.
    // Opened stays lifted; Shutdown, for example, is replaced by None, comes back as the old value
    // and is set again on the next line.
    if (const QueuePause was = handle->set_queue_pause(QueuePause::None); was != QueuePause::Opened)
      handle->set_queue_pause(was);
  }
  // Spawned even when no document is open: drain_chat opens it if messages wait there.
  spawn_background([weak = weak_from_this(), chat = std::string(chat_id)] { return drain_chat(weak, chat); });
}

// Keeps the set of chats with messages waiting, which lets the host find queues whose documents
// are closed. Repeating a call with the same value changes nothing.
void DocHost::note_waiting_queue(const std::string& chat_id, bool waits) {
  std::lock_guard lock(waiting_queues_mutex_);
  if (waits)
    waiting_queues_.insert(chat_id);
  else
    waiting_queues_.erase(chat_id);
}

// Returns a copy made under the lock, so the caller can take its time over the list while
// note_waiting_queue goes on changing the set. An id in it may be out of date by the time it is
// used.
std::vector<std::string> DocHost::waiting_queues() const {
  std::lock_guard lock(waiting_queues_mutex_);
  return {waiting_queues_.begin(), waiting_queues_.end()};
}

bool DocHost::queue_waits(const std::string& chat_id) const {
  std::lock_guard lock(waiting_queues_mutex_);
  return waiting_queues_.contains(chat_id);
}

void DocHost::spawn_source_stamp(std::string chat_id, std::string cwd) {
  if (!deps_.workspace) return;
  // The lambda passes its captures as arguments by value, so the coroutine frame has its own
  // strings and does not depend on the lambda after the call.
  spawn_background([weak = weak_from_this(), chat_id = std::move(chat_id), cwd = std::move(cwd)] {
    return source_stamp(weak, chat_id, cwd);
  });
}

// Looks up the source context of the chat's folder on a blocking thread and stores it with the
// chat. The host is held strongly throughout, because the job calls it. A failed store is logged
// and not tried again here.
DocHost::Task<void> DocHost::source_stamp(std::weak_ptr<DocHost> weak_host, std::string chat_id, std::string cwd) {
  auto host = weak_host.lock();
  if (!host || !host->deps_.workspace) co_return;
  // Outside a checkout, or without a branch, there is nothing to record.
  // The job reads the folder from this frame: g++ 12 destroys what a lambda
  // of a co_await expression captured by value twice.
  const std::optional<proto::ConversationSourceContext> context =
      co_await blocking([&host, &cwd] { return repos::source_context(host->device_id(), cwd); });
  if (!context) co_return;
  if (auto stored = host->deps_.workspace->set_chat_source_context(chat_id, *context); !stored) {
    TAVIK_LOG_WARN(kTarget, "conversation source stamp failed", {"chat", chat_id}, {"error", stored.error()});
    co_return;
  }
  TAVIK_LOG_DEBUG("first_word", "source context: stamped", {"chat", chat_id});
  co_return;
}

// --- the host -------------------------------------------------------------------

DocHost::DocHost(DocHostDeps deps) : deps_(std::move(deps)), tasks_(std::make_shared<TaskGroup>()) {}

// Construction is split in two because the followers need weak_from_this(), which yields nothing
// until a shared_ptr owns the object. The constructor therefore starts no task, and the listeners
// and the sessions follower are attached here once the pointer exists.
EngineResult<std::shared_ptr<DocHost>> DocHost::create(DocHostDeps deps) {
  if (!deps.chat_docs || !deps.sessions)
    return std::unexpected(EngineError::other("the document host needs the chat documents and the sessions engine"));
  std::shared_ptr<DocHost> host(new DocHost(std::move(deps)));
  host->deps_.chat_docs->listen(host);
  host->deps_.sessions->listen(host);
  host->start_sessions_follower();
  return host;
}

DocHost::~DocHost() { tasks_->close(); }

void DocHost::lift_quiesce() {
  // The exchange lets just one caller see the change from true to false, so repeated or
  // simultaneous calls start a single round of drains, and a call on a host that was not quiesced
  // starts none.
  if (quiesced_.exchange(false)) kick_drains();
}

void DocHost::kick_drains() {
  for (auto& handle : deps_.chat_docs->open_handles()) spawn_drain(std::move(handle));
}

// Sets the cause to Shutdown, which run_ended does not lift: it clears Opened and puts other
// causes back. A run that ends during shutdown therefore does not set the queue going again.
void DocHost::pause_all_queues() {
  for (const auto& handle : deps_.chat_docs->open_handles()) handle->set_queue_pause(QueuePause::Shutdown);
}

void DocHost::shutdown_workers() {
  // Returns after kShutdownWait at the latest as far as the group keeps to its limit; tasks still
  // running then are counted in the log and the shutdown goes on.
  if (const std::size_t left = tasks_->shutdown(kShutdownWait); left != 0)
    TAVIK_LOG_WARN(kTarget, "document host tasks were still running at shutdown", {"tasks", left});
}

// --- queueing -------------------------------------------------------------------

EngineResult<std::string> DocHost::queue_message(std::string_view chat_id, std::string text,
                                                 std::vector<std::string> attachments, bool hold_for_turn_end) {
  TAVIK_TRY(doc_host::check_queued_text(text));
  // A message to a chat the registry does not list would wait for ever.
  // (An empty id is refused by the opening below.)
  if (deps_.workspace && !chat_id.empty()) {
    // A registry that cannot be read refuses the message with its own error, unlike chat_listed,
    // which lets a chat pass in that case.
    auto row = deps_.workspace->chat(chat_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(EngineError::other("no such chat: " + std::string(chat_id)));
  }
  auto handle = deps_.chat_docs->open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  doc::QueuedMessage message;
  // The id is made here, before the message is in the document, so that it can be claimed before a
  // drain has a chance to see it.
  message.id = base::new_id();
  // Must come before the next line: queued_text looks at the attachments, and afterwards they have
  // been moved into the message.
  message.text = doc_host::queued_text(std::move(text), attachments);
  message.attachments = std::move(attachments);
  message.hold_for_turn_end = hold_for_turn_end;
  message.issued_by = device_id();
  message.issued_at = now();
  // The reply tells the person the message is queued: it is saved first,
  // and until then it is held from the drains, which would otherwise take
  // it on at once and tell the agent of a message that may yet be refused.
  // One that cannot be saved is taken back and refused: nothing of it is
  // left queued, delivered or written.
  {
    DeliveryClaim claim(*this, message.id);
    if (auto pushed = (*handle)->doc()->push_queued(message); !pushed)
      return std::unexpected(EngineError(std::move(pushed.error())));
    if (auto saved = deps_.chat_docs->persist_doc(**handle, false); !saved) {
      // Two cases count as not taken back: the removal failed, or the message was no longer in the
      // queue. Both are logged, and the caller gets the save error either way.
      if (auto removed = (*handle)->doc()->remove_queued(message.id); !removed || !*removed)
        TAVIK_LOG_WARN(kTarget, "unsaved message not taken back", {"chat", chat_id}, {"message", message.id});
      (*handle)->publish_queue();
      return std::unexpected(EngineError::other("the message could not be saved: " + saved.error().display()));
    }
    // A delete that came in meanwhile may have purged the chat before this
    // document was opened again: the message goes with it, and so does the
    // document it opened.
    if (chat_gone(chat_id)) {
      (void)(*handle)->doc()->remove_queued(message.id);
      deps_.chat_docs->purge_chat(chat_id);
      return std::unexpected(EngineError::other("no such chat: " + std::string(chat_id)));
    }
  }
  (*handle)->publish_queue();
  // A drain that found the message held left it for this pass; a queue that
  // only waited for the person is resumed first.
  (void)(*handle)->resume_for_new_message();
  spawn_drain(*handle);
  unarchive_on_send(chat_id);
  return message.id;
}

// Queues a command for the chat's session and returns its id. Secrets are split off before the
// command enters the document, and a failure after that has to drop the held answers as well, or
// they would stay behind for a command that does not exist.
EngineResult<std::string> DocHost::queue_command(std::string_view chat_id, doc::SessionCommandPayload command) {
  if (const auto* run = std::get_if<doc::SessionCommandPayload::Run>(&command.value))
    TAVIK_TRY(doc_host::check_queued_text(run->request.prompt));
  if (const auto* steer = std::get_if<doc::SessionCommandPayload::Steer>(&command.value))
    TAVIK_TRY(doc_host::check_queued_text(steer->prompt));
  TAVIK_LOG_DEBUG("first_word", "queue command", {"chat", chat_id});
  auto handle = deps_.chat_docs->open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const auto& doc = (*handle)->doc();
  doc::SessionCommandEntry entry;
  entry.id = base::new_id();
  entry.issued_at = now();
  entry.issued_by = device_id();
  // Records the last entry the sender's document had when the command was issued. In a document
  // without entries the field stays unset.
  if (auto last = doc->last_entry_id()) entry.based_on = doc::CommandBasedOn{std::move(*last), std::nullopt};
  entry.expires_at = entry.issued_at + doc::kCommandLifetimeMs;
  // Worked out now because the command is moved into the entry below, while the result is needed
  // after the save.
  const bool sends = std::holds_alternative<doc::SessionCommandPayload::Run>(command.value) ||
                     std::holds_alternative<doc::SessionCommandPayload::Steer>(command.value);
  // The answer to a question marked secret is never written down: the
  // document carries its marker, and the answers wait beside it, held
  // (before any drain can see the command) for the agent that asked.
  bool holds_secret = false;
  if (auto* answer = std::get_if<doc::SessionCommandPayload::RespondInput>(&command.value))
    if (const auto input = doc_host::asked_input(*doc, answer->request_id)) {
      // Masking leaves ordinary answers as they are, so a difference between the two lists means
      // at least one question was secret. The exchange then puts the masked list into the command
      // and hands the real one to the handle under the command's id.
      std::vector<proto::UserInputAnswer> kept = proto::masked_answers(input->questions, answer->answers);
      if (kept != answer->answers) {
        (*handle)->hold_answers(entry.id, std::exchange(answer->answers, std::move(kept)));
        holds_secret = true;
      }
    }
  entry.payload = std::move(command);
  if (auto queued = doc->queue_command(entry); !queued) {
    if (holds_secret) (void)(*handle)->take_held_answers(entry.id);
    return std::unexpected(EngineError(std::move(queued.error())));
  }
  // The reply tells the caller the command is queued: it is saved first. A
  // command that cannot be saved is taken back and refused, unless a drain
  // already took it on (the document then stays open, unsaved, until the
  // store takes writes again).
  if (auto saved = deps_.chat_docs->persist_doc(**handle, false); !saved) {
    // A false result means the command may already be in a drain's hands. Refusing it then could
    // make the caller send it twice, so the id is returned as for a saved command and the failure
    // is logged.
    if (take_back_command(*doc, entry.id)) {
      if (holds_secret) (void)(*handle)->take_held_answers(entry.id);
      return std::unexpected(EngineError::other("the command could not be saved: " + saved.error().display()));
    }
    TAVIK_LOG_WARN(kTarget, "command queued unsaved", {"chat", chat_id}, {"error", saved.error()});
  }
  if (sends) unarchive_on_send(chat_id);
  return entry.id;
}

// Refuses a chat when nothing vouches for it. In order: a registry row accepts, a deletion mark
// refuses, an open document accepts, a saved snapshot accepts. The deletion mark comes before the
// open documents, so a deleted chat whose document is still open is refused.
EngineResult<void> DocHost::known_chat(std::string_view chat_id) const {
  if (!deps_.workspace || chat_id.empty() || chat_listed(chat_id)) return {};
  const auto unknown = [&] { return std::unexpected(EngineError::other("no such chat: " + std::string(chat_id))); };
  if (deps_.workspace->chat_deleted(chat_id)) return unknown();
  for (const auto& handle : deps_.chat_docs->open_handles())
    if (handle->chat_id() == chat_id) return {};
  // A store that cannot be read counts in the chat's favour, as an unreadable registry does in
  // chat_listed: the refusal needs a definite "not there".
  if (auto stored = deps_.chat_docs->store()->load_snapshot(chat_id); !stored || *stored) return {};
  return unknown();
}

bool DocHost::chat_gone(std::string_view chat_id) const {
  return deps_.workspace && deps_.workspace->chat_deleted(chat_id);
}

bool DocHost::chat_listed(std::string_view chat_id) const {
  if (!deps_.workspace) return true;
  // A registry that cannot be read refuses nothing on its own.
  auto row = deps_.workspace->chat(chat_id);
  return !row || row->has_value();
}

// Marks a message id as being worked on until the object goes out of scope. The set holds an id
// once, so a second claim on it does not get it and held() is false; whoever claims must check
// that before touching a message others can see. The claim refers to the host, which has to
// outlive it.
DocHost::DeliveryClaim::DeliveryClaim(DocHost& host, std::string message_id)
    : host_(host), id_(std::move(message_id)) {
  std::lock_guard lock(host_.delivering_mutex_);
  held_ = host_.delivering_.insert(id_).second;
}

DocHost::DeliveryClaim::~DeliveryClaim() {
  // A claim that failed must leave the set alone, or it would release the id under the holder that
  // got it.
  if (!held_) return;
  std::lock_guard lock(host_.delivering_mutex_);
  host_.delivering_.erase(id_);
}

// Returns true when the command was still pending and has been removed. A command claimed
// elsewhere, already processed, or whose state cannot be read gives false, which queue_command
// treats as taken on.
bool DocHost::take_back_command(const doc::SessionDoc& doc, const std::string& command_id) {
  // Claimed while it is taken back, so no drain starts it meanwhile.
  if (!claim_command(command_id)) return false;
  // Gives the claim back on each of the returns below. It keeps a reference to the id, so it must
  // not outlive the caller's string.
  struct Release {
    DocHost* host;
    const std::string& id;
    ~Release() { host->release_command(id); }
  } release{this, command_id};
  const auto processed = deps_.chat_docs->store()->is_processed(command_id);
  if (!processed || *processed) return false;
  const auto removed = doc.remove_pending_command(command_id);
  return removed && *removed;
}

EngineResult<bool> DocHost::move_queued_message(std::string_view chat_id, std::string_view message_id,
                                                std::uint64_t to_index) {
  auto handle = deps_.chat_docs->open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const auto& doc = (*handle)->doc();
  // A message a drain is delivering has left the sender's hands.
  DeliveryClaim claim(*this, std::string(message_id));
  // False covers a message in delivery as well as one that is not in the queue; to the sender both
  // mean there is nothing left to move.
  if (!claim.held()) return false;
  // The target is clamped to the last place here, so that a far index and
  // the last one are the same move.
  const std::size_t length = doc->read_queue().size();
  // With three messages a target of 9 becomes min(9, 2) = 2, the last place. The empty queue is
  // handled apart because length - 1 would wrap around to a huge number.
  const std::size_t target = length == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(to_index, length - 1));
  // Kept so that save_queue_change can restore the message's old place if the save fails; it has
  // to be read before the move.
  const QueueList before = doc->read_queue();
  auto moved = doc->move_queued(message_id, target);
  if (!moved) return std::unexpected(EngineError(std::move(moved.error())));
  if (!*moved) return false;
  (*handle)->publish_queue();
  if (auto saved = save_queue_change(**handle, before, message_id); !saved) return std::unexpected(saved.error());
  return true;
}

EngineResult<bool> DocHost::update_queued_message(std::string_view chat_id, std::string_view message_id,
                                                  std::string_view text) {
  TAVIK_TRY(doc_host::check_queued_text(text));
  auto handle = deps_.chat_docs->open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // A message a drain is delivering has left the sender's hands: its text
  // is neither changed nor blanked away meanwhile.
  DeliveryClaim claim(*this, std::string(message_id));
  if (!claim.held()) return false;
  // The queue as it was, text included, which is what a failed save puts back.
  const QueueList before = (*handle)->doc()->read_queue();
  auto changed = (*handle)->doc()->set_queued_text(message_id, text, now());
  if (!changed) return std::unexpected(EngineError(std::move(changed.error())));
  if (!*changed) return false;
  (*handle)->publish_queue();
  if (auto saved = save_queue_change(**handle, before, message_id); !saved) return std::unexpected(saved.error());
  return true;
}

// Saves a change to one queued message, or undoes it. The caller passes the queue as read before
// the change; from it this message alone is restored, so changes made to other messages meanwhile
// stand. It works for moved, edited and removed messages alike, since the restored copy replaces
// whatever is there now.
EngineResult<void> DocHost::save_queue_change(ChatDocHandle& handle, const QueueList& before,
                                              std::string_view message_id) {
  auto saved = deps_.chat_docs->persist_doc(handle, false);
  if (saved) return {};
  // Taken back: the message stands again where and as it stood.
  const auto& doc = handle.doc();
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].id != message_id) continue;
    (void)doc->remove_queued(message_id);
    // The old index is cut to the present length, because others may have left the queue. A
    // message that stood at index 2 goes back to 2 while two others remain, and to 1 when a single
    // one does.
    if (auto restored = doc->insert_queued(std::min(i, doc->read_queue().size()), before[i]); !restored)
      TAVIK_LOG_WARN(kTarget, "unsaved queue change not taken back", {"chat", handle.chat_id()},
                     {"message", message_id}, {"error", restored.error()});
    break;
  }
  handle.publish_queue();
  return std::unexpected(EngineError::other("the change could not be saved: " + saved.error().display()));
}

// Runs the setup action for a new worktree and reports the result under the command's id. Once
// both services are present a report is made in each case: a started action, an empty outcome when
// there is nothing to run, or the text of the error.
void DocHost::complete_worktree_setup_handoff(std::string_view command_id, std::string_view chat_id,
                                              const proto::WorktreeSpec& spec,
                                              const std::optional<RunWorktree::Created>& created) {
  if (!deps_.project_actions || !deps_.terminals) return;
  // The project's setup action started in the new worktree; nothing when
  // there is nothing to run, or why it could not start.
  auto setup = [&]() -> EngineResult<SetupOutcome> {
    if (!created || !spec.space_id) return SetupOutcome{};
    if (!deps_.workspace) return std::unexpected(EngineError::other("workspace host not wired"));
    auto space = deps_.workspace->space(*spec.space_id);
    if (!space) return std::unexpected(std::move(space.error()));
    if (!*space) return std::unexpected(EngineError::other("Project not found"));
    if ((*space)->device_id != device_id())
      return std::unexpected(EngineError::other("Project belongs to another device"));
    std::error_code ec;
    // Both paths are resolved before they are compared, so a link or a ".." in one of them does
    // not make the same folder look different. A path that does not exist fails here and ends as
    // the setup error.
    const std::filesystem::path root = std::filesystem::canonical((*space)->path, ec);
    if (ec) return std::unexpected(EngineError::other(ec.message()));
    const std::filesystem::path repo = std::filesystem::canonical(spec.repo_path, ec);
    if (ec) return std::unexpected(EngineError::other(ec.message()));
    // The action belongs to the project, so it is run for a worktree of that project's own folder
    // and for no other repository.
    if (root != repo) return std::unexpected(EngineError::other("Project path does not match worktree repository"));
    auto action = deps_.project_actions->setup_action(*spec.space_id, root);
    if (!action) return std::unexpected(std::move(action.error()));
    if (!*action) return SetupOutcome{};
    auto launched = run_setup_action(*deps_.terminals, **action, root, created->path, 120, 32);
    if (!launched) return std::unexpected(std::move(launched.error()));
    (void)deps_.terminals->associate_chat(launched->terminal.id, chat_id);
    SetupOutcome started;
    started.setup_action = std::move(*launched);
    return started;
  };
  auto outcome = setup();
  // An error becomes part of the outcome instead of ending the function, so the handoff below is
  // completed for a setup that could not start too.
  if (!outcome) {
    SetupOutcome failed;
    failed.setup_error = outcome.error().display();
    outcome = std::move(failed);
  }
  deps_.project_actions->complete_setup_handoff(command_id, chat_id, std::move(*outcome));
}

// A failure here is logged and goes no further: the message or command is already queued, and its
// sender is told so.
void DocHost::unarchive_on_send(std::string_view chat_id) {
  if (!deps_.workspace) return;
  auto chat = deps_.workspace->chat(chat_id);
  if (!chat || !*chat || !(*chat)->archived) return;
  if (auto done = deps_.workspace->set_chat_archived(chat_id, false); !done)
    TAVIK_LOG_WARN(kTarget, "unarchive on send failed", {"chat", chat_id}, {"error", done.error()});
}

// Swaps a lease that ran out for a review gate, so the message stays blocked instead of going out
// with text its editor may not have finished. The gate carries the old lease id and text hash, by
// which commit_queued_edit still accepts the editor's finish. Callers hold the drain lock.
bool DocHost::expire_lease(ChatDocHandle& handle, const doc::QueuedMessage& message,
                           const doc::QueueDeliveryGate::Editing& lease) {
  doc::QueueDeliveryGate gate{doc::QueueDeliveryGate::ReviewRequired{lease.lease_id, lease.owner_device_id, now(),
                                                                     lease.base_text_hash}};
  auto changed = handle.doc()->set_queued_delivery_gate(message.id, std::move(gate));
  if (!changed || !*changed) return false;
  // The result of the save below is dropped. If it fails, the saved document still holds the old
  // lease, and opened() arms that one again.
  handle.publish_queue();
  (void)deps_.chat_docs->persist_doc(handle, false);
  return true;
}

// Starts a timer for one lease at one expiry time. Timers are not cancelled when the lease
// changes; each checks on waking whether its lease still stands and ends quietly if not.
void DocHost::arm_queue_edit_expiry(const std::shared_ptr<ChatDocHandle>& handle, std::string message_id,
                                    std::string lease_id, std::int64_t expires_at_ms) {
  // A time already past gives zero rather than a negative delay: expiry 5000 at time 6500 waits 0
  // ms.
  const std::int64_t delay = std::max<std::int64_t>(0, expires_at_ms - now());
  spawn_background([weak = weak_from_this(), handle, message_id = std::move(message_id),
                    lease_id = std::move(lease_id), expires_at_ms, delay,
                    stop = tasks_->stopping()]() mutable -> Task<void> {
    if (!co_await sleep_unless_stopped(std::chrono::milliseconds(delay), stop)) co_return;
    auto host = weak.lock();
    if (!host) co_return;
    bool expired = false;
    {
      // The edit calls hold the same lock, so the lease cannot be renewed or finished between the
      // read of the queue and the change of its gate.
      auto guard = co_await handle->drain_lock().lock();
      const QueueList queue = handle->doc()->read_queue();
      const auto* message = find_message(queue, message_id);
      const auto* lease = message ? editing_gate(*message) : nullptr;
      // A renewal, a finish or a new lease superseded this one.
      if (!lease || lease->lease_id != lease_id || lease->expires_at_ms != expires_at_ms) co_return;
      if (host->now() < expires_at_ms) co_return;
      expired = host->expire_lease(*handle, *message, *lease);
    }
    // Run after the block has closed and released the drain lock, in the same order as in
    // commit_queued_edit.
    if (expired) co_await host->drain_queue(handle);
  });
}

// --- queued-message edits -------------------------------------------------------

DocHost::Task<EngineResult<DocHost::QueuedEdit>> DocHost::begin_queued_edit(std::string_view chat_id,
                                                                              std::string_view message_id) {
  // Edits are taken on the device that hosts the chat; without a workspace there is no such check.
  if (deps_.workspace && !deps_.workspace->is_host(chat_id))
    co_return std::unexpected(not_hosted(device_id(), chat_id));
  TAVIK_CO_TRY(handle, deps_.chat_docs->open_local(chat_id));
  // The queue is read after the lock is taken, and the lock is handed to the caller with it. As
  // long as the caller keeps the returned object, queue and index match the document as far as
  // other lock holders are concerned.
  auto guard = co_await handle->drain_lock().lock();
  QueueList queue = handle->doc()->read_queue();
  // An id that is not queued is no error at this point: each caller has its own answer for it,
  // such as false or Missing.
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < queue.size() && !at; ++i)
    if (queue[i].id == message_id) at = i;
  co_return QueuedEdit{std::move(handle), std::move(guard), std::move(queue), at};
}

// Takes its strings by value, as the other edit calls do, because the coroutine may go on after
// the caller's own strings are gone. The queue read by begin_queued_edit serves as the copy to
// restore from if the save fails.
DocHost::Task<EngineResult<bool>> DocHost::remove_queued_message(std::string chat_id, std::string message_id) {
  TAVIK_CO_TRY(edit, co_await begin_queued_edit(chat_id, message_id));
  const auto& h = edit.handle;
  auto removed = h->doc()->remove_queued(message_id);
  if (!removed) co_return std::unexpected(EngineError(std::move(removed.error())));
  if (!*removed) co_return false;
  h->publish_queue();
  TAVIK_CO_TRY_VOID(save_queue_change(*h, edit.queue, message_id));
  co_return true;
}

// Gives one editor the right to change a message for kQueueEditLeaseMs and blocks its delivery
// meanwhile. The editor gets the text and attachments as they stood at that moment, along with the
// hash that its commit must present.
DocHost::Task<EngineResult<BeginQueuedMessageEditOutcome>> DocHost::lease_queued_edit(std::string chat_id,
                                                                                      std::string message_id,
                                                                                      std::string editor_device,
                                                                                      std::string editor_instance) {
  using Outcome = BeginQueuedMessageEditOutcome;
  TAVIK_CO_TRY(edit, co_await begin_queued_edit(chat_id, message_id));
  const auto& h = edit.handle;
  const auto* message = edit.message();
  if (!message) co_return Outcome{queue_edit::Missing{}};
  const std::int64_t at = now();
  if (const auto* lease = editing_gate(*message)) {
    // At exactly the expiry time the lease has run out, the same rule renew_queued_edit applies.
    const bool expired = at >= lease->expires_at_ms;
    const bool same_editor = lease->owner_device_id == editor_device && lease->owner_instance_id == editor_instance;
    // A live lease of someone else is the one thing that locks the message. The same device and
    // instance asking again gets a new lease id, and its earlier id is then answered with Lost. An
    // expired lease or a review gate is replaced as well.
    if (!expired && !same_editor) co_return Outcome{queue_edit::Locked{lease->owner_device_id, lease->expires_at_ms}};
  }
  doc::QueueDeliveryGate::Editing lease{base::new_id(), editor_device, editor_instance, at, at + kQueueEditLeaseMs,
                                        doc_host::queue_text_hash(message->text)};
  auto written = h->doc()->set_queued_delivery_gate(message_id, doc::QueueDeliveryGate{lease});
  if (!written) co_return std::unexpected(EngineError(std::move(written.error())));
  if (!*written) co_return Outcome{queue_edit::Missing{}};
  h->publish_queue();
  TAVIK_CO_TRY_VOID(save_queue_change(*h, edit.queue, message_id));
  // Armed after the save: a lease that could not be saved has been taken back by then and needs no
  // timer.
  arm_queue_edit_expiry(h, message_id, lease.lease_id, lease.expires_at_ms);
  co_return Outcome{queue_edit::Acquired{lease.lease_id, message->text, message->attachments, lease.base_text_hash,
                                         lease.expires_at_ms}};
}

DocHost::Task<EngineResult<RenewQueuedMessageEditOutcome>> DocHost::renew_queued_edit(std::string chat_id,
                                                                                      std::string message_id,
                                                                                      std::string lease_id) {
  using Outcome = RenewQueuedMessageEditOutcome;
  TAVIK_CO_TRY(edit, co_await begin_queued_edit(chat_id, message_id));
  const auto& h = edit.handle;
  const auto* message = edit.message();
  if (!message) co_return Outcome{queue_edit::Missing{}};
  const auto* lease = editing_gate(*message);
  // A message now waiting for review has no lease to renew either and gives Lost; its editor can
  // still finish through commit_queued_edit.
  if (!lease || lease->lease_id != lease_id) co_return Outcome{queue_edit::Lost{}};
  const std::int64_t at = now();
  // The timer may not have run yet when the renewal arrives late. The lease is turned into a
  // review gate here, so the answer does not depend on which of the two came first.
  if (at >= lease->expires_at_ms) {
    expire_lease(*h, *message, *lease);
    co_return Outcome{queue_edit::Lost{}};
  }
  // Id, owner and text hash stay as they were, so the editor's commit still fits. The changed
  // expiry makes the timer of the old time step aside, which is why a new one is armed below.
  doc::QueueDeliveryGate::Editing renewed = *lease;
  renewed.expires_at_ms = at + kQueueEditLeaseMs;
  auto written = h->doc()->set_queued_delivery_gate(message_id, doc::QueueDeliveryGate{renewed});
  if (!written) co_return std::unexpected(EngineError(std::move(written.error())));
  if (!*written) co_return Outcome{queue_edit::Missing{}};
  h->publish_queue();
  arm_queue_edit_expiry(h, message_id, renewed.lease_id, renewed.expires_at_ms);
  co_return Outcome{queue_edit::Renewed{renewed.expires_at_ms}};
}

// Ends an edit in one of four ways, then drains the queue before it answers. The lease is checked
// and the message written under the drain lock; the drain comes after the lock is released.
DocHost::Task<EngineResult<FinishQueuedMessageEditOutcome>> DocHost::commit_queued_edit(
    std::string chat_id, std::string message_id, std::string lease_id, proto::FinishQueuedMessageEditAction action,
    std::optional<std::string> text, std::optional<std::vector<std::string>> attachments,
    std::optional<std::string> expected_text_hash) {
  using Outcome = FinishQueuedMessageEditOutcome;
  using Action = proto::FinishQueuedMessageEditAction;
  if (text) TAVIK_CO_TRY_VOID(doc_host::check_queued_text(*text));
  std::shared_ptr<ChatDocHandle> h;
  {
    TAVIK_CO_TRY(edit, co_await begin_queued_edit(chat_id, message_id));
    if (action == Action::Commit && (!text || !expected_text_hash))
      co_return std::unexpected(EngineError::other("commit requires text and expectedTextHash"));
    // Copied out because the edit, with its own handle, ends with this block while the drain below
    // still needs the document.
    h = edit.handle;
    const auto* message = edit.message();
    if (!message) co_return Outcome{queue_edit::Missing{}};
    const std::string* base_hash = nullptr;
    // The caller's lease is good in two forms: still on the message, or turned into a review gate
    // that remembers its id. An editor who finishes late but before anyone else took the message
    // over is therefore accepted. Otherwise the edit is Lost.
    if (const auto* lease = editing_gate(*message); lease && lease->lease_id == lease_id) {
      base_hash = &lease->base_text_hash;
    } else if (const auto* review = review_gate(*message); review && review->previous_lease_id == lease_id) {
      base_hash = &review->base_text_hash;
    } else {
      co_return Outcome{queue_edit::Lost{}};
    }

    std::optional<std::string> new_text;
    std::optional<std::vector<std::string>> new_attachments;
    switch (action) {
      case Action::Commit: {
        // Two things must hold: the editor worked from the text this lease was given for, and the
        // message still has that text. If "a" was leased and the message now reads "b", the second
        // hash differs, nothing is written and the conflict returns "b".
        if (*expected_text_hash != *base_hash || doc_host::queue_text_hash(message->text) != *base_hash)
          co_return Outcome{queue_edit::Conflict{message->text}};
        // Attachments left out of the commit stay those of the message, so they count when blank
        // text is replaced: clearing the words of a message with an image stores the stock
        // sentence rather than nothing.
        const auto& carried = attachments ? *attachments : message->attachments;
        new_text = doc_host::queued_text(*text, carried);
        new_attachments = std::move(attachments);
        break;
      }
      case Action::Discard:
        new_text = std::string();
        break;
      case Action::Cancel:
      // Cancel and ReleaseUnchanged do the same to the document, passing neither text nor
      // attachments; they differ in the outcome reported at the end.
      case Action::ReleaseUnchanged:
        break;
    }
    auto found = h->doc()->finish_queued_edit_with_attachments(message_id, std::move(new_text),
                                                               std::move(new_attachments), now());
    if (!found) co_return std::unexpected(EngineError(std::move(found.error())));
    if (!*found) co_return Outcome{queue_edit::Missing{}};
    h->publish_queue();
    TAVIK_CO_TRY_VOID(save_queue_change(*h, edit.queue, message_id));
  }
  co_await drain_queue(h);
  switch (action) {
    case Action::Commit:
      co_return Outcome{queue_edit::Committed{}};
    case Action::Cancel:
      co_return Outcome{queue_edit::Cancelled{}};
    case Action::Discard:
      co_return Outcome{queue_edit::Discarded{}};
    case Action::ReleaseUnchanged:
      break;
  }
  co_return Outcome{queue_edit::Released{}};
}

// Puts a message whose delivery failed first in the queue. Delivery leaves it queued, so it is
// usually there and is moved; inserting it as well would queue it twice. The insert is for the
// case that it was taken out meanwhile.
void DocHost::put_back_at_head(ChatDocHandle& handle, const doc::QueuedMessage& message) {
  const auto& doc = handle.doc();
  if (find_message(doc->read_queue(), message.id))
    (void)doc->move_queued(message.id, 0);
  else
    (void)doc->insert_queued(0, message);
  handle.publish_queue();
}

// Delivers one queued message outside the normal order. False means it was not delivered because a
// drain has it, it is gone or it is gated; an error means the delivery was tried and failed, and
// the message then stands at the head.
DocHost::Task<EngineResult<bool>> DocHost::take_and_deliver(std::shared_ptr<ChatDocHandle> handle,
                                                            std::string message_id, DeliveryMode mode) {
  // Left queued while it is delivered, as the drain does: the write of its
  // entry takes it out of the queue. A gated message is not delivered.
  DeliveryClaim claim(*this, message_id);
  if (!claim.held()) co_return false;
  const QueueList queue = handle->doc()->read_queue();
  const auto* found = find_message(queue, message_id);
  if (!found || found->delivery_gate) co_return false;
  // A copy of its own, since it is needed again after the wait if the message has to be put back.
  doc::QueuedMessage message = *found;
  handle->forget_steer_mark(message.id);
  // Sending a message by hand lifts the pause of the queue. The old cause is kept, as a failed
  // delivery has to leave the queue as paused as it was.
  const QueuePause was_paused = handle->set_queue_pause(QueuePause::None);
  auto delivered = co_await deliver_now(handle, message, mode);
  if (!delivered) {
    handle->set_queue_pause(was_paused);
    put_back_at_head(*handle, message);
    co_return std::unexpected(std::move(delivered.error()));
  }
  (void)handle->doc()->remove_queued(message.id);
  handle->publish_queue();
  co_return true;
}

DocHost::Task<EngineResult<bool>> DocHost::send_queued_message_now(std::string chat_id, std::string message_id) {
  TAVIK_CO_TRY(edit, co_await begin_queued_edit(chat_id, message_id));
  const auto* message = edit.message();
  if (!message) co_return false;
  if (message->delivery_gate)
    co_return std::unexpected(EngineError::other("queued message is blocked for editing or review"));
  // The edit stays alive in this frame until the delivery is over, so the drain lock is held
  // throughout and no other edit gets in between.
  co_return co_await take_and_deliver(edit.handle, message_id, DeliveryMode::StopThenSend);
}

// Brings a message to the running turn. Where the session can take it at once it is delivered in
// Steer mode; where the turn has to end first it is moved to the steer slot of the queue and goes
// out with a later drain.
DocHost::Task<EngineResult<bool>> DocHost::steer_queued_message(std::string chat_id, std::string message_id) {
  TAVIK_CO_TRY(edit, co_await begin_queued_edit(chat_id, message_id));
  const auto& h = edit.handle;
  const auto* message = edit.message();
  if (!message) co_return false;
  if (!missing_row_attachments(*message).empty())
    co_return std::unexpected(EngineError::other("this message's images are still uploading"));
  if (message->delivery_gate)
    co_return std::unexpected(EngineError::other("queued message is blocked for editing or review"));
  const auto& sessions = deps_.sessions;
  if (!sessions->defers_to_turn_end(chat_id, std::nullopt, proto::RunRequest{}))
    co_return co_await take_and_deliver(h, message_id, DeliveryMode::Steer);

  // The running turn must end first: the message waits at the steer slot.
  auto taken = h->doc()->take_queued(message_id);
  if (!taken) co_return std::unexpected(EngineError(std::move(taken.error())));
  if (!*taken) co_return false;
  // From here on the message exists in this copy alone, so each failure before the insert succeeds
  // must go through put_back, or the message would be lost.
  const doc::QueuedMessage held = std::move(**taken);
  // Restores to the head, not to the old place, and drops the steer mark, so that an ordinary
  // message is left behind.
  auto put_back = [&](doc::DocError error) -> EngineResult<bool> {
    h->forget_steer_mark(held.id);
    (void)h->doc()->insert_queued(0, held);
    h->publish_queue();
    return std::unexpected(EngineError(std::move(error)));
  };
  // Asked while the message is out of the queue, so the index counts the other messages and fits
  // the insert that follows.
  auto slot = h->steer_slot(held.id);
  if (!slot) co_return put_back(std::move(slot.error()));
  if (auto inserted = h->doc()->insert_queued(*slot, held); !inserted) co_return put_back(std::move(inserted.error()));
  h->publish_queue();
  if (auto saved = save_queue_change(*h, edit.queue, held.id); !saved) {
    // save_queue_change has already put the message back where it stood in edit.queue, so the mark
    // is what remains to be undone.
    h->forget_steer_mark(held.id);
    co_return std::unexpected(saved.error());
  }
  // Lifted after the save has succeeded, so a refused steer leaves the pause as it was. No drain
  // is started here: the turn is still running, and its end brings one through run_ended.
  h->set_queue_paused(false);
  co_return true;
}

}  // namespace tavik::engine
