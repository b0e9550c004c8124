#pragma once
// The document host: it writes the person's messages and commands into the
// chats' documents, lets one editor at a time change a queued message under
// a lease, and drains each chat's command list and queue into runs of the
// sessions engine. It stands above both: the chat documents (`ChatDocs`)
// tell it of every change, and the sessions engine of every turn's end.
//
//   auto host = TAVIK_TRY(DocHost::create({.chat_docs = docs, .sessions = sessions}));
//   auto id = TAVIK_TRY(host->queue_message("c1", "hi", {}, false));
//   auto lease = co_await host->lease_queued_edit("c1", id, "dev", "window-1");
//
// Threads: every operation may be called from any thread; the ones that
// wait (the lease operations, removing, sending and steering now, the drain)
// are tasks of the engine's runtime. Background work (command followers,
// lease expiries, drain passes, attachment waits) runs as tasks on the
// runtime the host was last reached from; the host tracks them and they end
// together at shutdown. Outside a runtime nothing runs in the background.
//
// Locks: a chat's drain lock (asynchronous) before its document lock. The
// drain lock is held across a delivery on purpose: nothing else may decide
// on the queue's head meanwhile.

#include <atomic>
#include <chrono>
#include <cstddef>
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

#include "async/watch.hpp"
#include "doc/commands.hpp"
#include "doc/queue.hpp"
#include "engine/chat_docs/chat_docs.hpp"
#include "engine/core/error.hpp"
#include "engine/doc_host/command_drain.hpp"
#include "engine/sessions/sessions.hpp"
#include "proto/chat_params.hpp"
#include "proto/upload_params.hpp"

namespace tavik::engine {

class Auth;
class ProjectActionsStore;
class RepoConfigStore;
class Repos;
class TaskGroup;
class Terminals;
class Uploads;
class WorkspaceHost;

// How long a queued-message edit lease lasts after its grant or renewal.
inline constexpr std::int64_t kQueueEditLeaseMs = 60'000;

// What the document host is built with.
struct DocHostDeps {
  std::shared_ptr<ChatDocs> chat_docs;       // required; the host listens to its changes
  std::shared_ptr<SessionsEngine> sessions;  // required; the host listens to its runs
  std::shared_ptr<WorkspaceHost> workspace;
  std::shared_ptr<ProjectActionsStore> project_actions;
  std::shared_ptr<Terminals> terminals;  // where project actions run
  std::shared_ptr<Uploads> uploads;
  std::shared_ptr<Repos> repos;  // where runs asking for a new worktree get one
  // With both, a run carries its repository's verification policy, the
  // GitHub list being filled first when the chat's repository needs it.
  std::shared_ptr<RepoConfigStore> repo_configs;
  std::shared_ptr<Auth> auth;
  // How often a chat whose messages wait for uploaded bytes looks again, in
  // case no commit through this engine wakes it.
  std::chrono::milliseconds attachment_wait_period = std::chrono::seconds(30);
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

// The most text one queued message, steer or run prompt may hold: 1 MiB,
// far above what a person types or pastes and above what a model's context
// takes in one message. Every queue read and publish copies a chat's whole
// queue, so a larger text would slow every call on that chat; larger
// content belongs in an attachment.
inline constexpr std::size_t kQueuedTextLimit = 1024 * 1024;

// Refuses a text over `kQueuedTextLimit`, naming the bound.
EngineResult<void> check_queued_text(std::string_view text);

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes as stored: the
// base an edit lease records and what an editor sends back to commit.
std::string queue_text_hash(std::string_view text);

// The text a queued message is stored with: a blank text that comes with
// attachments says so, anything else is kept as given.
std::string queued_text(std::string text, const std::vector<std::string>& attachments);

// The prompt a queued message is delivered as: its text, followed by the
// list of its attachments (given once, however often it was sent).
std::string queued_message_prompt(std::string_view text, const std::vector<std::string>& attachments);

// The newest input part of the transcript that asks request `request_id`;
// none when it holds none.
std::optional<doc::MessagePart::Input> asked_input(const doc::SessionDoc& doc, std::string_view request_id);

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

class DocHost final : public RunListener,
                      public ChatDocsListener,
                      public std::enable_shared_from_this<DocHost> {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  // Builds the host and makes it the listener of the chat documents and of
  // the sessions engine's runs. Refusal: "the document host needs the chat
  // documents and the sessions engine".
  [[nodiscard]] static EngineResult<std::shared_ptr<DocHost>> create(DocHostDeps deps);
  ~DocHost() override;
  DocHost(const DocHost&) = delete;
  DocHost& operator=(const DocHost&) = delete;

  const std::shared_ptr<ChatDocs>& chat_docs() const { return deps_.chat_docs; }
  const std::shared_ptr<SessionsEngine>& sessions() const { return deps_.sessions; }
  const std::string& device_id() const { return deps_.chat_docs->device_id(); }
  std::int64_t now() const { return deps_.chat_docs->now(); }

  // A run ended: its chat's queue may drain again, messages left from
  // before a restart included (they waited behind the cut turn that the
  // start took up again). Only that chat's: a turn's end frees no other
  // chat's queue.
  void run_ended(std::string_view chat_id) override;
  // A document opened: leases running when it was last saved run out
  // again, and its control commands are followed.
  void opened(const std::shared_ptr<ChatDocHandle>& handle) override;
  // A document opened or changed: a drain pass.
  Task<void> changed(std::shared_ptr<ChatDocHandle> handle) override { return drain_pass(std::move(handle)); }

  // While quiesced (an engine under update trial) no drain runs; lifting it
  // starts one pass per open chat.
  void quiesce() { quiesced_.store(true); }
  void lift_quiesce();
  bool quiesced() const { return quiesced_.load(); }
  // One drain pass per open chat.
  void kick_drains();
  // After a start: opens, one at a time in the background, the stored
  // documents of this device's chats (one never stored holds no message),
  // and resumes and drains each queue that held messages when it was
  // opened (unless its cut turn is being resumed). A message queued just
  // before the engine ended then goes out whether or not recovery opened
  // its chat.
  void drain_waiting_queues();
  // Shutdown: every open queue stops delivering.
  void pause_all_queues();

  // Whether a chat's document may be watched: one the registry lists, or
  // one whose document is open or stored (a subagent's). A deleted chat and
  // an id nothing knows are refused, "no such chat: <id>", so that a watch
  // creates no document for them.
  [[nodiscard]] EngineResult<void> known_chat(std::string_view chat_id) const;

  // --- queueing ---------------------------------------------------------------

  // Appends a message to the chat's queue; its id.
  [[nodiscard]] EngineResult<std::string> queue_message(std::string_view chat_id, std::string text,
                                                        std::vector<std::string> attachments, bool hold_for_turn_end);
  // Appends a command to the chat's command list; its id.
  [[nodiscard]] EngineResult<std::string> queue_command(std::string_view chat_id, doc::SessionCommandPayload command);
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
  // Retries the save of a chat whose queue paused because its head
  // message's entry could not be saved, and drains it again once a save
  // succeeds; one wait per chat.
  void arm_save_wait(const std::shared_ptr<ChatDocHandle>& handle);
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
  // message itself is the caller's to put back. Refusals: "this message's
  // images are still uploading", "agent update pending; the message remains
  // queued", "no live run and no prior run config", or what steering,
  // stopping or dispatch report.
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
  // Caps a run that delivers a message another chat's agent queued at what
  // that chat may do now: it was no narrower than this chat when it queued
  // the message, but the person may since have widened this chat or
  // narrowed the sender, and a message from a chat gone runs narrowest.
  void within_sender(std::string_view chat_id, std::string_view text, proto::RunRequest& request) const;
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

  // Records, beside a run start, where in the file system and in git the
  // run works (the chat's conversation source); nothing without a
  // workspace host.
  void spawn_source_stamp(std::string chat_id, std::string cwd);
  // A drain pass: the command drain, then the queue drain.
  Task<void> drain_pass(std::shared_ptr<ChatDocHandle> handle);

  // --- shutdown ---------------------------------------------------------------

  // Ends every background task of the host, waiting a bounded time for
  // them. The chat documents are the assembly's to save.
  void shutdown_workers();

 private:
  explicit DocHost(DocHostDeps deps);

  // The common start of the operations on one queued message: the check
  // that this device hosts the chat, its open document, its drain lock
  // (held until the edit is dropped) and the queue as read under it.
  // Refusal: "device <id> does not host chat <id>", or the open's.
  struct QueuedEdit {
    std::shared_ptr<ChatDocHandle> handle;
    AsyncMutex::Guard guard;
    QueueList queue;
    std::optional<std::size_t> at;  // of the message in `queue`; none when not queued
    const doc::QueuedMessage* message() const { return at ? &queue[*at] : nullptr; }
  };
  [[nodiscard]] Task<EngineResult<QueuedEdit>> begin_queued_edit(std::string_view chat_id,
                                                                 std::string_view message_id);
  // Starts `body` as a tracked task that ends at shutdown; nothing outside
  // a runtime.
  void spawn_background(std::function<Task<void>()> body);
  void spawn_drain(std::shared_ptr<ChatDocHandle> handle);
  // Re-drains the queues that hold messages whenever this device's
  // sessions change.
  void start_sessions_follower();
  // The chat's drain pass, on its open document, or on the document opened
  // again when it was closed while its queue held messages.
  static Task<void> drain_chat(std::weak_ptr<DocHost> weak_host, std::string chat_id);
  // The chats whose queue still held messages when its drain last looked
  // (paused, or waiting for the chat's turn to end): a change of the
  // sessions drains these, and an empty queue has nothing to drain.
  void note_waiting_queue(const std::string& chat_id, bool waits);
  std::vector<std::string> waiting_queues() const;
  bool queue_waits(const std::string& chat_id) const;
  // The bodies of the tasks above; each holds the host and the handle
  // weakly and ends once either is gone.
  static Task<void> control_follower(std::weak_ptr<DocHost> weak_host, std::weak_ptr<ChatDocHandle> weak_handle,
                                     async::WatchReceiver<std::uint64_t> changes);
  static Task<void> open_waiting_queues(std::weak_ptr<DocHost> weak_host);
  static Task<void> sessions_follower(std::weak_ptr<DocHost> weak_host,
                                      async::WatchReceiver<std::vector<proto::Session>> sessions);
  static Task<void> source_stamp(std::weak_ptr<DocHost> weak_host, std::string chat_id, std::string cwd);
  // Writes the review gate over an expired lease; true when it changed.
  bool expire_lease(ChatDocHandle& handle, const doc::QueuedMessage& message,
                    const doc::QueueDeliveryGate::Editing& lease);
  // Whether the registry lists the chat (always without a registry, and
  // when it cannot be read).
  bool chat_listed(std::string_view chat_id) const;
  // Whether the chat was deleted: its row is a tombstone.
  bool chat_gone(std::string_view chat_id) const;
  // Saves a change the person made to one queued message before it is
  // answered. When the store refuses it the message stands again as
  // `before` held it: "the change could not be saved: <why>".
  [[nodiscard]] EngineResult<void> save_queue_change(ChatDocHandle& handle, const QueueList& before,
                                                     std::string_view message_id);
  // A message whose delivery failed goes back to the head of the queue:
  // moved there when it is still queued, put there again when the write of
  // its entry took it out before the failure.
  void put_back_at_head(ChatDocHandle& handle, const doc::QueuedMessage& message);
  // Delivers the queued message in `mode`, putting it back at the head when
  // that fails. It stays queued meanwhile: the write of its entry takes it
  // out of the queue in the same commit. With the drain lock held.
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
  // A queued message is claimed by whoever delivers it, and by its queueing
  // until it is saved: never by both, so a message refused is never
  // delivered. Released when the claim goes.
  class DeliveryClaim {
   public:
    DeliveryClaim(DocHost& host, std::string message_id);
    ~DeliveryClaim();
    DeliveryClaim(const DeliveryClaim&) = delete;
    DeliveryClaim& operator=(const DeliveryClaim&) = delete;
    // false: another holds the message.
    bool held() const { return held_; }

   private:
    DocHost& host_;
    std::string id_;
    bool held_;
  };
  // Takes a command that was queued but could not be saved back out of the
  // document; false when a drain has already taken it on.
  bool take_back_command(const doc::SessionDoc& doc, const std::string& command_id);
  bool executing(const std::string& command_id) const;

  const DocHostDeps deps_;
  const std::shared_ptr<TaskGroup> tasks_;
  std::atomic<bool> quiesced_{false};
  std::atomic<std::size_t> running_drains_{0};
  mutable std::mutex executing_mutex_;  // guards executing_; held only for set operations
  std::unordered_set<std::string> executing_;  // commands claimed by a drain of any chat
  mutable std::mutex delivering_mutex_;  // guards delivering_; held only for set operations
  std::unordered_set<std::string> delivering_;  // queued messages held by a DeliveryClaim
  mutable std::mutex waiting_queues_mutex_;  // guards waiting_queues_; held only for set operations
  std::unordered_set<std::string> waiting_queues_;  // chats whose queue held messages when drained

  // Attachment waits (attachment_refs.cpp).
  static Task<void> attachment_wait(std::weak_ptr<DocHost> weak_host, std::weak_ptr<ChatDocHandle> weak_handle,
                                    std::string chat_id);
  mutable std::mutex attachment_waits_mutex_;  // guards attachment_waits_; held only to insert, remove or look
  std::unordered_set<std::string> attachment_waits_;  // chats whose attachment wait runs

  // Save waits (queue_drain.cpp).
  static Task<void> save_wait(std::weak_ptr<DocHost> weak_host, std::weak_ptr<ChatDocHandle> weak_handle,
                              std::string chat_id);
  mutable std::mutex save_waits_mutex_;  // guards save_waits_; held only to insert or remove
  std::unordered_set<std::string> save_waits_;  // chats whose save wait runs
};

}  // namespace tavik::engine
