#pragma once
// The host of this device's chat documents: it opens a chat's session
// document from the documents store (or starts an empty one), keeps it open,
// publishes its queue and transcript to watchers, writes the person's
// messages and commands into it, lets one editor at a time change a queued
// message under a lease, and drains the queue into runs.
//
//   auto handle = TAVIK_TRY(host->open_local("c1"));
//   auto queue = handle->watch_queue();              // latest-value channel
//   auto id = TAVIK_TRY(host->queue_message_with_transfers("c1", "hi", {}, false, {}));
//   auto lease = co_await host->lease_queued_edit("c1", id, "dev", "window-1");
//
// Threads: every operation may be called from any thread; the ones that
// wait (the lease operations, removing, sending and steering now, the drain)
// are tasks of the engine's runtime. Background work (document workers,
// lease expiries, drain passes) runs as tasks on the runtime the host was
// last reached from; the host tracks them and they end together at
// shutdown. Outside a runtime nothing runs in the background.
//
// Locks, in this order: the open lock, then the open-document map's lock;
// a chat's drain lock (asynchronous) before its document lock. The drain
// lock is held across a delivery on purpose: nothing else may decide on the
// queue's head meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "async/notification.hpp"
#include "async/watch.hpp"
#include "doc/commands.hpp"
#include "doc/queue.hpp"
#include "doc/schema.hpp"
#include "doc/transcript_delta.hpp"
#include "engine/core/error.hpp"
#include "engine/doc_host/command_drain.hpp"
#include "engine/sessions/sessions.hpp"
#include "proto/chat_params.hpp"
#include "proto/upload_params.hpp"

namespace tavik::store {
class ChatPersistence;
class ChatPersistenceWorker;
class DocsStore;
class TranscriptHistory;
}  // namespace tavik::store

namespace tavik::engine {

class Auth;
class ProjectActionsStore;
class RepoConfigStore;
class Repos;
class Terminals;
class Uploads;
class WorkspaceHost;

// An attachment that travels with a queued message or command.
using AttachmentTransfer = proto::AttachmentTransfer;
using QueueList = std::vector<doc::QueuedMessage>;

// How long a queued-message edit lease lasts after its grant or renewal.
inline constexpr std::int64_t kQueueEditLeaseMs = 60'000;

// The budget of open chat documents: idle ones are closed, least recently
// used first, while more are open or their estimated memory is larger.
inline constexpr std::size_t kOpenDocsBudget = 3;
inline constexpr std::uint64_t kOpenDocsBytesBudget = 80ull << 20;

// Why a chat's queue is paused; `None` while it drains.
enum class QueuePause : std::uint8_t {
  None,
  Opened,      // messages were waiting when the document was opened (left from before a restart)
  Stopped,     // the person stopped the turn
  SendFailed,  // the head message could not be delivered
  Shutdown,    // the engine is stopping
};

// What the document host is built with.
struct DocHostDeps {
  std::shared_ptr<store::DocsStore> store;
  std::string device_id;
  bool mock_harness = false;  // the default harness is the mock one, else Codex
  std::shared_ptr<WorkspaceHost> workspace;
  std::shared_ptr<SessionsEngine> sessions;  // the host listens to its runs
  std::shared_ptr<Repos> repos;
  std::shared_ptr<ProjectActionsStore> project_actions;
  std::shared_ptr<Terminals> terminals;  // where project actions run
  std::shared_ptr<RepoConfigStore> repo_configs;
  std::shared_ptr<Uploads> uploads;
  std::shared_ptr<Auth> auth;
  // Milliseconds since the Unix epoch; empty: the system clock. Leases and
  // their expiry read it.
  std::function<std::int64_t()> clock;
  // How often a chat whose messages wait for uploaded bytes looks again, in
  // case no commit through this engine wakes it.
  std::chrono::milliseconds attachment_wait_period = std::chrono::seconds(30);
};

// A chat's transcript as published to its watchers: the entries (shared,
// continuations joined) and the replay baseline the streams start from. A
// new publication carries new objects only for what changed; an unchanged
// baseline is the same object as before.
struct TranscriptSnapshot {
  std::shared_ptr<const std::vector<doc::SharedEntry>> entries =
      std::make_shared<const std::vector<doc::SharedEntry>>();
  std::shared_ptr<const doc::TranscriptBaseline> baseline = std::make_shared<const doc::TranscriptBaseline>();
};

// A mutex for tasks: waiting for it suspends the task, not the thread.
// Waiters get it in the order they asked.
class AsyncMutex {
 public:
  AsyncMutex() { permit_.signal(); }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (auto* m = std::exchange(m_, nullptr)) m->permit_.signal();
    }

   private:
    AsyncMutex* m_;
  };

  boost::asio::awaitable<Guard> lock() {
    co_await permit_.wait();
    co_return Guard(this);
  }
  // The lock when it is free now; none when somebody holds it.
  std::optional<Guard> try_lock() {
    if (!permit_.try_wait()) return std::nullopt;
    return std::optional<Guard>(std::in_place, this);
  }

 private:
  async::WakeNotification permit_;  // the one permit is the lock
};

// Outcomes of the queued-message edit lease, written with "outcome" first.
namespace queue_edit {

struct Acquired {
  std::string lease_id;
  std::string text;
  std::vector<std::string> attachments;
  std::string base_text_hash;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const Acquired&, const Acquired&) = default;
  static constexpr auto json = json::record<Acquired>(
      "Acquired", json::field<&Acquired::lease_id>("leaseId"), json::field<&Acquired::text>("text"),
      json::field<&Acquired::attachments>("attachments"), json::field<&Acquired::base_text_hash>("baseTextHash"),
      json::field<&Acquired::expires_at_ms>("expiresAtMs"));
};
struct Locked {
  std::string owner_device_id;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const Locked&, const Locked&) = default;
  static constexpr auto json = json::record<Locked>("Locked", json::field<&Locked::owner_device_id>("ownerDeviceId"),
                                                    json::field<&Locked::expires_at_ms>("expiresAtMs"));
};
struct Renewed {
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const Renewed&, const Renewed&) = default;
  static constexpr auto json = json::record<Renewed>("Renewed", json::field<&Renewed::expires_at_ms>("expiresAtMs"));
};
struct Conflict {
  std::string current_text;
  friend bool operator==(const Conflict&, const Conflict&) = default;
  static constexpr auto json = json::record<Conflict>("Conflict", json::field<&Conflict::current_text>("currentText"));
};
// The outcomes without further keys.
#define TAVIK_QUEUE_EDIT_UNIT(Name)                             \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
    static constexpr auto json = json::record<Name>(#Name);     \
  };
TAVIK_QUEUE_EDIT_UNIT(Missing)
TAVIK_QUEUE_EDIT_UNIT(Lost)
TAVIK_QUEUE_EDIT_UNIT(Committed)
TAVIK_QUEUE_EDIT_UNIT(Cancelled)
TAVIK_QUEUE_EDIT_UNIT(Discarded)
TAVIK_QUEUE_EDIT_UNIT(Released)
#undef TAVIK_QUEUE_EDIT_UNIT

}  // namespace queue_edit

struct BeginQueuedMessageEditOutcome {
  std::variant<queue_edit::Acquired, queue_edit::Locked, queue_edit::Missing> value;
  friend bool operator==(const BeginQueuedMessageEditOutcome&, const BeginQueuedMessageEditOutcome&) = default;
  static constexpr auto json = json::internally_tagged<&BeginQueuedMessageEditOutcome::value>(
      "BeginQueuedMessageEditOutcome", "outcome", json::struct_variant<queue_edit::Acquired>("acquired", "Acquired"),
      json::struct_variant<queue_edit::Locked>("locked", "Locked"),
      json::struct_variant<queue_edit::Missing>("missing", "Missing"));
};

struct RenewQueuedMessageEditOutcome {
  std::variant<queue_edit::Renewed, queue_edit::Lost, queue_edit::Missing> value;
  friend bool operator==(const RenewQueuedMessageEditOutcome&, const RenewQueuedMessageEditOutcome&) = default;
  static constexpr auto json = json::internally_tagged<&RenewQueuedMessageEditOutcome::value>(
      "RenewQueuedMessageEditOutcome", "outcome", json::struct_variant<queue_edit::Renewed>("renewed", "Renewed"),
      json::struct_variant<queue_edit::Lost>("lost", "Lost"),
      json::struct_variant<queue_edit::Missing>("missing", "Missing"));
};

struct FinishQueuedMessageEditOutcome {
  std::variant<queue_edit::Committed, queue_edit::Cancelled, queue_edit::Discarded, queue_edit::Released,
               queue_edit::Conflict, queue_edit::Lost, queue_edit::Missing>
      value;
  friend bool operator==(const FinishQueuedMessageEditOutcome&, const FinishQueuedMessageEditOutcome&) = default;
  static constexpr auto json = json::internally_tagged<&FinishQueuedMessageEditOutcome::value>(
      "FinishQueuedMessageEditOutcome", "outcome",
      json::struct_variant<queue_edit::Committed>("committed", "Committed"),
      json::struct_variant<queue_edit::Cancelled>("cancelled", "Cancelled"),
      json::struct_variant<queue_edit::Discarded>("discarded", "Discarded"),
      json::struct_variant<queue_edit::Released>("released", "Released"),
      json::struct_variant<queue_edit::Conflict>("conflict", "Conflict"),
      json::struct_variant<queue_edit::Lost>("lost", "Lost"),
      json::struct_variant<queue_edit::Missing>("missing", "Missing"));
};

namespace doc_host {

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes as stored: the
// base an edit lease records and what an editor sends back to commit.
std::string queue_text_hash(std::string_view text);

// The text a queued message is stored with: a blank text that comes with
// attachments says so, anything else is kept as given.
std::string queued_text(std::string text, const std::vector<std::string>& attachments);

// The prompt a queued message is delivered as: its text, followed by the
// list of its attachments (given once, however often it was sent).
std::string queued_message_prompt(std::string_view text, const std::vector<std::string>& attachments);

// The prompt of a new turn that carries answers to a question the agent
// asked in a run that has ended.
std::string respond_input_prompt(const std::vector<proto::UserInputQuestion>& questions,
                                 const std::vector<proto::UserInputAnswer>& answers);

// The pending upload references ("pending://<upload id>/<name>") of an
// attachment list, in list order.
std::vector<std::string> pending_refs(const std::vector<std::string>& attachments);
// The pending references a text lists on lines "- <reference>", in order.
std::vector<std::string> pending_line_refs(std::string_view text);

}  // namespace doc_host

class DocHost;

// One open chat document. Only `DocHost::open_local` makes one; holders
// keep using it after the host closed the chat (the host then opens a fresh
// one from the store).
class ChatDocHandle {
  struct Private {};

 public:
  struct Channels;
  ChatDocHandle(Private, std::string chat_id, std::string device_id, std::shared_ptr<doc::SessionDoc> doc,
                std::function<std::int64_t()> clock);
  ~ChatDocHandle();
  ChatDocHandle(const ChatDocHandle&) = delete;
  ChatDocHandle& operator=(const ChatDocHandle&) = delete;

  const std::string& chat_id() const { return chat_id_; }
  // The chat's session document, shared with whoever reads it.
  const std::shared_ptr<doc::SessionDoc>& doc() const { return doc_; }

  // The queue, head first. The receiver counts the current value as seen,
  // and the queue is published right after, so it sees a change only when
  // the document moved on since the last publication.
  async::WatchReceiver<QueueList> watch_queue();
  // Sends the document's queue when it differs from the one last sent.
  void publish_queue();

  // The transcript. The first watcher starts a fresh baseline and gets the
  // current transcript published when the channel holds a stale one.
  async::WatchReceiver<TranscriptSnapshot> watch_messages();
  // Publishes the document's current transcript as a new snapshot.
  void publish_messages();
  // Publishes when somebody watches; otherwise lets go of the transcript,
  // its cached entries and its history.
  void publish_messages_if_watched();

  // Each change of the document raises the counter by one.
  async::WatchReceiver<std::uint64_t> watch_changes() const;

  // Writes the person's message under `message_id` (once: a message already
  // there is left alone). The change signal publishes it.
  [[nodiscard]] doc::DocResult<void> write_user_message(std::string_view message_id, std::string_view text,
                                                        std::int64_t created_ms);
  // Notes under "<turn id>-interrupted" that the turn of the person's
  // message `turn_id` failed with `text`, once, and publishes the transcript.
  [[nodiscard]] doc::DocResult<void> note_turn_failure(std::string_view turn_id, std::string_view text);
  // Marks this device's assistant messages that were still streaming as
  // aborted with `note` (their running subagents failed); the marked
  // messages' ids and creation times, in transcript order.
  struct Abandoned {
    std::string id;
    std::int64_t created_at = 0;
  };
  [[nodiscard]] doc::DocResult<std::vector<Abandoned>> mark_abandoned_streams(std::string_view note);

  // Where a message held until the turn's end goes: right after the
  // messages already marked for steering at the head of the queue. Marks
  // the message too.
  [[nodiscard]] doc::DocResult<std::size_t> steer_slot(std::string_view message_id);
  void forget_steer_mark(std::string_view message_id);

  // The run requests of held "run" commands, by the id of the queued
  // message that carries each: that message starts its turn with its own
  // request. Holding again replaces; taking removes.
  void hold_request(std::string message_id, proto::RunRequest request);
  std::optional<proto::RunRequest> take_held_request(std::string_view message_id);

  // While paused, the queue drain delivers nothing.
  bool queue_paused() const { return queue_pause() != QueuePause::None; }
  QueuePause queue_pause() const { return queue_pause_.load(); }
  // Pauses for `cause` (`None` resumes); the cause it had.
  QueuePause set_queue_pause(QueuePause cause) { return queue_pause_.exchange(cause); }
  // Pauses for the person's Stop, or resumes; whether it was paused.
  bool set_queue_paused(bool paused) {
    return set_queue_pause(paused ? QueuePause::Stopped : QueuePause::None) != QueuePause::None;
  }
  // A message the person queued moves a queue that only waited for them:
  // paused by a Stop, or holding messages left from before a restart. A
  // failed send or a shutdown keeps its pause. True when it resumed.
  bool resume_for_new_message();

  // Serialises every decision on the queue's head: the drain, the edit
  // lease operations, removing, sending or steering now, and lease expiry.
  AsyncMutex& drain_lock() { return drain_lock_; }
  // Serialises the execution of the chat's "run" and "steer" commands;
  // interrupts and answers never take it.
  AsyncMutex& command_lock() { return command_lock_; }
  // The id of the last "interrupt" command this device executed for the
  // chat: a "run" or "steer" listed before it is cancelled when reached.
  std::optional<std::string> last_stop() const;
  void set_last_stop(std::string command_id);

  std::int64_t last_used() const { return last_used_.load(); }
  std::uint64_t focus_stamp() const { return focus_stamp_.load(); }
  // What the open document is reckoned to take in memory: its caches, and
  // six times its last exported snapshot (at least 512 KiB).
  std::uint64_t estimated_bytes() const;

 private:
  friend class DocHost;

  // With the document lock held.
  void publish_transcript();
  void touch();

  const std::string chat_id_;
  const std::string device_id_;
  const std::shared_ptr<doc::SessionDoc> doc_;
  const std::function<std::int64_t()> clock_;

  // The channels and the transcript history, shared with the document's
  // change hook.
  std::shared_ptr<Channels> channels_;
  std::shared_ptr<store::ChatPersistence> persistence_;
  crdt::Subscription subscription_;  // dropped first: its hook reaches the members above

  std::mutex doc_lock_;  // around every publication of the transcript
  AsyncMutex drain_lock_;
  AsyncMutex command_lock_;
  mutable std::mutex stop_mutex_;  // guards last_stop_; never held across a wait
  std::optional<std::string> last_stop_;
  std::mutex steer_mutex_;  // guards steer_marks_
  std::vector<std::string> steer_marks_;
  std::mutex held_mutex_;  // guards held_requests_; never held across a wait
  std::unordered_map<std::string, proto::RunRequest> held_requests_;

  std::atomic<std::int64_t> last_used_{0};
  std::atomic<std::uint64_t> focus_stamp_{0};
  std::atomic<QueuePause> queue_pause_{QueuePause::None};
  std::atomic<bool> transcript_stale_{true};
};

class DocHost final : public RunListener, public std::enable_shared_from_this<DocHost> {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  // Builds the host and makes it a listener of the sessions engine's runs.
  static std::shared_ptr<DocHost> create(DocHostDeps deps);
  ~DocHost() override;
  DocHost(const DocHost&) = delete;
  DocHost& operator=(const DocHost&) = delete;

  const std::shared_ptr<store::DocsStore>& store() const { return deps_.store; }
  const std::string& device_id() const { return deps_.device_id; }
  const std::shared_ptr<SessionsEngine>& sessions() const { return deps_.sessions; }
  proto::HarnessId default_harness() const;
  // A run request for the chat built from its registry row (working folder,
  // configuration) with `prompt`; none when the row cannot be read.
  std::optional<proto::RunRequest> request_from_chat_row(std::string_view chat_id, std::string_view prompt) const;
  // The harness a request runs with: its own, else the chat's configured
  // one, else the engine's default.
  proto::HarnessId harness_for_request(std::string_view chat_id, const proto::RunRequest& request) const;
  std::int64_t now() const;

  // A run ended: its chat's queue may drain again.
  void run_ended(std::string_view) override { kick_drains(); }

  // While quiesced (an engine under update trial) no drain runs; lifting it
  // starts one pass per open chat.
  void quiesce() { quiesced_.store(true); }
  void lift_quiesce();
  bool quiesced() const { return quiesced_.load(); }
  // One drain pass per open chat.
  void kick_drains();
  // Shutdown: every open queue stops delivering.
  void pause_all_queues();

  // --- documents --------------------------------------------------------------

  // The chat's open document, loading it from the store or starting an
  // empty one (whose base snapshot is stored at once). Documents past the
  // budget are closed afterwards: at once off a runtime, on the runtime's
  // blocking pool on one. Refusals: "a chat needs an id", "store: ...",
  // "snapshot import failed: ...".
  [[nodiscard]] EngineResult<std::shared_ptr<ChatDocHandle>> open_local(std::string_view chat_id);
  // Opens the chat and marks it the most recently focused.
  [[nodiscard]] EngineResult<void> focus_chat(std::string_view chat_id);
  // Closes the chat without saving and deletes its stored document.
  void purge_chat(std::string_view chat_id);
  // Writes the document to the store: urgent now, as a whole snapshot;
  // otherwise as the chat's persistence sees fit.
  void persist_doc(ChatDocHandle& handle, bool urgent);
  std::size_t open_count() const;
  // Closes idle documents (unwatched, held by nobody else, without a
  // command still to execute here), least recently used first and each
  // saved at once, while the open ones pass the budget; true when they
  // still do.
  bool evict_over_budget();

  // --- queueing ---------------------------------------------------------------

  // Appends a message to the chat's queue; its id. The transfers are
  // accepted and not used.
  [[nodiscard]] EngineResult<std::string> queue_message_with_transfers(std::string_view chat_id, std::string text,
                                                                       std::vector<std::string> attachments,
                                                                       bool hold_for_turn_end,
                                                                       std::vector<AttachmentTransfer> transfers);
  // Appends a command to the chat's command list; its id.
  [[nodiscard]] EngineResult<std::string> queue_command_with_transfers(std::string_view chat_id,
                                                                       doc::SessionCommandPayload command,
                                                                       std::vector<AttachmentTransfer> transfers);
  // True when the queue changed. Neither looks at gates or the hosting
  // device. An index past the end moves the message last.
  [[nodiscard]] EngineResult<bool> move_queued_message(std::string_view chat_id, std::string_view message_id,
                                                       std::uint64_t to_index);
  // A blank text removes the message; the same text changes nothing.
  [[nodiscard]] EngineResult<bool> update_queued_message(std::string_view chat_id, std::string_view message_id,
                                                         std::string_view text);
  // Un-archives the chat after a send; failures are logged, never returned.
  void unarchive_on_send(std::string_view chat_id);
  // The pending attachment references of a message that have not arrived.
  std::vector<std::string> missing_row_attachments(const doc::QueuedMessage& message) const;
  // The same for a command: a "run" request's attachment list, a "steer"
  // prompt's attachment lines.
  std::vector<std::string> missing_attachments(const doc::SessionCommandEntry& command) const;
  // Retries the chat's drains while uploads its commands or head message
  // reference are still missing; one wait per chat.
  void arm_attachment_wait(const std::shared_ptr<ChatDocHandle>& handle);
  // Whether a pending command of the chat, or the head of its queue, still
  // references an upload that has not arrived.
  bool awaits_attachments(ChatDocHandle& handle) const;
  // Whether an attachment wait runs for the chat.
  bool attachment_wait_running(std::string_view chat_id) const;
  // Records under the command id whether the project's setup action was
  // started in the worktree created for a run; never fails.
  void complete_worktree_setup_handoff(std::string_view command_id, std::string_view chat_id,
                                       const proto::WorktreeSpec& spec,
                                       const std::optional<RunWorktree::Created>& created);
  // Turns an edit lease that runs out into a review gate, then drains.
  void arm_queue_edit_expiry(const std::shared_ptr<ChatDocHandle>& handle, std::string message_id,
                             std::string lease_id, std::int64_t expires_at_ms);

  // --- queued-message edits (only on the device that hosts the chat) -------

  [[nodiscard]] Task<EngineResult<bool>> remove_queued_message(std::string chat_id, std::string message_id);
  [[nodiscard]] Task<EngineResult<BeginQueuedMessageEditOutcome>> lease_queued_edit(std::string chat_id,
                                                                                    std::string message_id,
                                                                                    std::string editor_device,
                                                                                    std::string editor_instance);
  [[nodiscard]] Task<EngineResult<RenewQueuedMessageEditOutcome>> renew_queued_edit(std::string chat_id,
                                                                                    std::string message_id,
                                                                                    std::string lease_id);
  [[nodiscard]] Task<EngineResult<FinishQueuedMessageEditOutcome>> commit_queued_edit(
      std::string chat_id, std::string message_id, std::string lease_id, proto::FinishQueuedMessageEditAction action,
      std::optional<std::string> text, std::optional<std::vector<std::string>> attachments,
      std::optional<std::string> expected_text_hash);
  // True when the message was taken and delivered; false when not queued.
  [[nodiscard]] Task<EngineResult<bool>> send_queued_message_now(std::string chat_id, std::string message_id);
  // True when the message was steered, started, or moved to the steer slot.
  [[nodiscard]] Task<EngineResult<bool>> steer_queued_message(std::string chat_id, std::string message_id);

  // --- delivery ---------------------------------------------------------------

  // One pass of the chat's queue drain: delivers head messages while no
  // turn is in flight and the head is not held.
  Task<void> drain_queue(std::shared_ptr<ChatDocHandle> handle);
  // Hands one message taken from the queue to the chat's agent: as a new
  // turn (the sessions engine may still steer it into a live run), as a
  // steer of the live turn (a new turn when nothing live takes it), or
  // after stopping the turn in flight. The message's held request is used
  // up once the delivery gets past its checks, whatever follows; the
  // message itself is the caller's to put back. Refusals: "sessions engine
  // not wired", "this message's images are still uploading", "agent update
  // pending; the message remains queued", "no live run and no prior run
  // config", or what steering, stopping or dispatch report.
  [[nodiscard]] Task<EngineResult<void>> deliver_now(std::shared_ptr<ChatDocHandle> handle,
                                                     doc::QueuedMessage message, DeliveryMode mode);
  // A "steer" command's prompt: steered into the live run, held at the
  // steer slot until the turn ends, or started as a new turn.
  [[nodiscard]] Task<EngineResult<CommandOutcome>> deliver_prompt(std::shared_ptr<SessionsEngine> sessions,
                                                                  std::shared_ptr<ChatDocHandle> handle,
                                                                  std::optional<std::string> message_id,
                                                                  std::string prompt, std::int64_t sent_at);
  // Puts a prompt into the queue to wait for the turn's end (at the steer
  // slot, or last), with the run request it is to start with; nothing when
  // the id is already queued.
  [[nodiscard]] EngineResult<void> hold_until_turn_end(const std::shared_ptr<ChatDocHandle>& handle,
                                                       std::string message_id, std::string text,
                                                       std::int64_t sent_at, bool at_steer_slot,
                                                       std::optional<proto::RunRequest> request);
  // Rewrites references to uploads in a message's text and attachment list
  // into the local copies they stand for.
  void resolve_attachment_refs(std::string& text, std::vector<std::string>& attachments) const;
  // The prompt with the uploads its attachment lines name rewritten into
  // their local copies.
  std::string resolve_prompt_attachments(std::string_view prompt) const;
  // Starts a run of the chat with `request` (see SessionsEngine::dispatch_with);
  // the run id is not needed here.
  [[nodiscard]] Task<EngineResult<void>> dispatch_run(std::shared_ptr<SessionsEngine> sessions, std::string chat_id,
                                                      proto::RunRequest request, proto::HarnessId harness,
                                                      std::optional<std::string> message_id);
  [[nodiscard]] Task<EngineResult<void>> dispatch_populated_with_source_context(
      std::shared_ptr<SessionsEngine> sessions, std::string chat_id, proto::RunRequest request,
      proto::HarnessId harness, std::optional<std::string> message_id);

  // --- session commands (command_drain.cpp) ----------------------------------

  // Executes the chat's pending commands, each exactly once even across a
  // restart, and writes their outcomes into the document. Control-only: just
  // interrupts and answers, never waiting for the command lock.
  Task<void> drain_command_kind(std::shared_ptr<ChatDocHandle> handle, bool control_only);
  // Carries out one command; the outcome to record, or the failure that
  // rejects it.
  [[nodiscard]] Task<EngineResult<CommandOutcome>> execute(std::shared_ptr<SessionsEngine> sessions,
                                                           std::shared_ptr<ChatDocHandle> handle,
                                                           doc::SessionCommandEntry command);
  // Writes a command's status and resolution; a failure is logged.
  void resolve_command(ChatDocHandle& handle, std::string_view command_id, doc::SessionCommandStatus status,
                       std::optional<std::string> resolution);
  // For a "run" or "steer" listed before the chat's last executed Stop: the
  // message id its prompt is written under. None otherwise.
  std::optional<std::string> cancelled_by_stop(ChatDocHandle& handle, const doc::SessionCommandEntry& command) const;
  // Whether the person's last message in the transcript is not `message_id`
  // and was sent by another "run" command issued no later than this one.
  bool live_turn_sent_earlier(ChatDocHandle& handle, const doc::SessionCommandEntry& command,
                              std::string_view message_id) const;
  // Drain calls (queue and command drains) in progress.
  std::size_t running_drains() const { return running_drains_.load(); }
  // The folder a run with a worktree spec works in: the chat's own linked
  // worktree of that repository, else a new one. Refusal: "repos engine not
  // wired".
  [[nodiscard]] Task<EngineResult<RunWorktree>> materialize_worktree(std::string chat_id, proto::WorktreeSpec spec);

  // --- background tasks -------------------------------------------------------

  // One pass over the chats of this device whose run journal (in
  // `journals`) is not empty, 5 seconds after the call: a stored transcript
  // that is empty gets the entries of the chat's older backup snapshot.
  void spawn_transcript_salvage(const std::filesystem::path& journals);
  // Fills the chat's empty transcript from its backup snapshot; the error
  // text when that fails. Nothing happens to a transcript with entries.
  Task<std::expected<void, std::string>> salvage_chat_transcript(std::string chat_id);
  // Records, beside a run start, where in the file system and in git the
  // run works (the chat's conversation source); nothing without a
  // workspace host.
  void spawn_source_stamp(std::string chat_id, std::string cwd);
  // Where `cwd` stands in git: its checkout, that checkout's top folder, its
  // branch ("HEAD" when detached) and head commit (none before the first
  // commit), observed now. None outside a checkout or without a branch.
  Task<std::optional<proto::ConversationSourceContext>> source_context_of(std::string cwd);
  // A drain pass: the command drain, then the queue drain.
  Task<void> drain_pass(std::shared_ptr<ChatDocHandle> handle);

  // --- shutdown ---------------------------------------------------------------

  // Ends every background task (waiting a bounded time for them) and then
  // saves every open chat document.
  [[nodiscard]] EngineResult<void> shutdown_workers();
  // Saves every open chat document to the store.
  [[nodiscard]] EngineResult<void> flush_all();

 private:
  struct TaskTracker;
  explicit DocHost(DocHostDeps deps);

  [[nodiscard]] EngineResult<std::shared_ptr<ChatDocHandle>> load(std::string_view chat_id);
  std::vector<std::shared_ptr<ChatDocHandle>> open_handles() const;
  // The common start of the edit operations: the hosting check and the open.
  [[nodiscard]] EngineResult<void> check_hosted(std::string_view chat_id) const;
  // Starts `body` as a tracked task that ends at shutdown; nothing outside
  // a runtime.
  void spawn_background(std::function<Task<void>()> body);
  void spawn_drain(std::shared_ptr<ChatDocHandle> handle);
  // Starts the document's worker (publishing, drains, saving after a
  // second of quiet) and its control-command follower.
  void start_document_worker(const std::shared_ptr<ChatDocHandle>& handle);
  // Re-drains every open queue whenever this device's sessions change.
  void start_sessions_follower();
  // The bodies of the tasks above; each holds the host and the handle
  // weakly and ends once either is gone.
  static Task<void> document_worker(std::weak_ptr<DocHost> weak_host, std::weak_ptr<ChatDocHandle> weak_handle,
                                    async::WatchReceiver<std::uint64_t> changes,
                                    async::WatchReceiver<std::uint64_t> follower_changes);
  static Task<void> control_follower(std::weak_ptr<DocHost> weak_host, std::weak_ptr<ChatDocHandle> weak_handle,
                                     async::WatchReceiver<std::uint64_t> changes);
  static Task<void> sessions_follower(std::weak_ptr<DocHost> weak_host,
                                      async::WatchReceiver<std::vector<proto::Session>> sessions);
  static Task<void> transcript_salvage(std::weak_ptr<DocHost> weak_host, std::filesystem::path journals);
  static Task<void> source_stamp(std::weak_ptr<DocHost> weak_host, std::string chat_id, std::string cwd);
  // Publishes the transcript and the queue on the blocking pool while a
  // drain pass runs.
  Task<void> publish_and_drain(std::shared_ptr<ChatDocHandle> handle);
  // Writes the review gate over an expired lease; true when it changed.
  bool expire_lease(ChatDocHandle& handle, const doc::QueuedMessage& message,
                    const doc::QueueDeliveryGate::Editing& lease);
  // Takes the message out and delivers it in `mode`, putting it back at the
  // head when that fails. With the drain lock held.
  Task<EngineResult<bool>> take_and_deliver(std::shared_ptr<ChatDocHandle> handle, std::string message_id,
                                            DeliveryMode mode);

  // Command execution (command_drain.cpp).
  Task<void> await_earlier_controls(std::shared_ptr<ChatDocHandle> handle, std::string command_id);
  Task<void> await_earlier_prompts(std::shared_ptr<SessionsEngine> sessions, std::shared_ptr<ChatDocHandle> handle,
                                   std::string command_id);
  Task<EngineResult<CommandOutcome>> execute_run(std::shared_ptr<SessionsEngine> sessions,
                                                 std::shared_ptr<ChatDocHandle> handle,
                                                 doc::SessionCommandEntry command);
  Task<EngineResult<CommandOutcome>> execute_stop(std::shared_ptr<SessionsEngine> sessions,
                                                  std::shared_ptr<ChatDocHandle> handle,
                                                  doc::SessionCommandEntry command);
  Task<EngineResult<CommandOutcome>> execute_answers(std::shared_ptr<SessionsEngine> sessions,
                                                     std::shared_ptr<ChatDocHandle> handle,
                                                     doc::SessionCommandEntry command);
  // Claims a command for execution in this process; false when another
  // drain holds it.
  bool claim_command(const std::string& command_id);
  void release_command(const std::string& command_id);
  bool executing(const std::string& command_id) const;

  const DocHostDeps deps_;
  std::shared_ptr<TaskTracker> tasks_;
  std::atomic<bool> quiesced_{false};
  std::atomic<std::size_t> running_drains_{0};
  mutable std::mutex executing_mutex_;  // guards executing_; held only for set operations
  std::unordered_set<std::string> executing_;  // commands claimed by a drain of any chat
  std::atomic<std::uint64_t> focus_counter_{0};

  std::mutex open_lock_;          // the slow path of open_local; before map_mutex_
  mutable std::mutex map_mutex_;  // guards open_ and persistence_worker_
  std::unordered_map<std::string, std::shared_ptr<ChatDocHandle>> open_;
  std::shared_ptr<store::ChatPersistenceWorker> persistence_worker_;

  // Attachment waits (attachment_refs.cpp).
  static Task<void> attachment_wait(std::weak_ptr<DocHost> weak_host, std::weak_ptr<ChatDocHandle> weak_handle,
                                    std::string chat_id);
  mutable std::mutex attachment_waits_mutex_;  // guards attachment_waits_; held only to insert, remove or look
  std::unordered_set<std::string> attachment_waits_;  // chats whose attachment wait runs
};

}  // namespace tavik::engine
