#pragma once
// This device's open chat documents: a chat's session document is opened
// from the documents store (or started empty), kept open while it is used,
// published to its watchers as it changes, saved after a second of quiet,
// and closed again, least recently used first, past the budget.
//
//   auto docs = ChatDocs::create({.store = store, .device_id = "dev"});
//   auto handle = TAVIK_TRY(docs->open_local("c1"));
//   auto queue = handle->watch_queue();              // latest-value channel
//   docs->listen(drains);                            // told of every change
//
// The chat documents know nothing of runs or of the queue's delivery: the
// one listener (the document host's drains) hears of each open document and
// each change, through `ChatDocsListener`.
//
// Threads: every operation may be called from any thread. Background work
// (a document's worker, the transcript salvage, closing past the budget)
// runs as tasks on the runtime the documents were last reached from; they
// end together at shutdown. Outside a runtime nothing runs in the background.
//
// Locks, in this order: the open lock, then the open-document map's lock.
// A handle's drain lock (asynchronous) comes before its document lock.

#include <boost/asio/awaitable.hpp>

#include <atomic>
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
#include <utility>
#include <vector>

#include "async/notification.hpp"
#include "async/watch.hpp"
#include "doc/queue.hpp"
#include "doc/schema.hpp"
#include "doc/transcript_delta.hpp"
#include "doc/transcript_entries.hpp"
#include "engine/core/error.hpp"
#include "proto/agent.hpp"

namespace tavik::store {
class ChatPersistence;
class ChatPersistenceWorker;
class DocsStore;
}  // namespace tavik::store

namespace tavik::engine {

class TaskGroup;
class WorkspaceHost;

using QueueList = std::vector<doc::QueuedMessage>;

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

// What the chat documents are built with.
struct ChatDocsDeps {
  std::shared_ptr<store::DocsStore> store;  // required
  std::string device_id;
  // The chats' registry: which chats this device hosts (a command still to
  // execute keeps only a hosted chat's document open) and which chats the
  // transcript salvage looks at. Empty in tests: every chat is hosted.
  std::shared_ptr<WorkspaceHost> workspace;
  // Milliseconds since the Unix epoch; empty: the system clock.
  std::function<std::int64_t()> clock;
};

// A chat's transcript as published to its watchers: the entries (their
// heads, the content of the newest, continuations joined) and the replay
// baseline the streams start from. A new publication carries new heads only
// for what changed; an unchanged baseline is the same object as before.
struct TranscriptSnapshot {
  doc::PublishedEntries entries = std::make_shared<const doc::TranscriptEntries>();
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

// One open chat document. Only `ChatDocs::open_local` makes one; holders
// keep using it after the chat was closed (the next open reads a fresh one
// from the store). Beside the document it keeps what the chat's queue and
// command drains decide with while the document is open: their locks, the
// queue's pause, the steer marks and the held run requests.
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
  // there is left alone) and takes a queued message of that id out of the
  // queue in the same commit, so no save finds it in neither place. The
  // change signal publishes both.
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

  // The answers of a "respondInput" command this engine queued that answer
  // a question marked secret, by the command's id: the command in the
  // document carries them masked, so they live here only, in memory, until
  // the command is carried out (or the document closes). Taking removes.
  void hold_answers(std::string command_id, std::vector<proto::UserInputAnswer> answers);
  std::optional<std::vector<proto::UserInputAnswer>> take_held_answers(std::string_view command_id);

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
  friend class ChatDocs;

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
  std::mutex held_mutex_;  // guards held_requests_ and held_answers_; never held across a wait
  std::unordered_map<std::string, proto::RunRequest> held_requests_;
  std::unordered_map<std::string, std::vector<proto::UserInputAnswer>> held_answers_;

  std::atomic<std::int64_t> last_used_{0};
  std::atomic<std::uint64_t> focus_stamp_{0};
  std::atomic<QueuePause> queue_pause_{QueuePause::None};
  std::atomic<bool> transcript_stale_{true};
};

class ChatDocs;

// Who acts on the chats' documents: told of each document opened and of
// each change. Held weakly.
class ChatDocsListener {
 public:
  virtual ~ChatDocsListener() = default;
  // A chat's document was opened (it was not open before).
  virtual void opened(const std::shared_ptr<ChatDocHandle>& handle) = 0;
  // The document was just opened or changed: the work that follows. The
  // document's worker publishes the change meanwhile and waits for both
  // before it looks for the next change.
  virtual boost::asio::awaitable<void> changed(std::shared_ptr<ChatDocHandle> handle) = 0;
};

class ChatDocs : public std::enable_shared_from_this<ChatDocs> {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  // Refusal: "chat documents need a documents store".
  [[nodiscard]] static EngineResult<std::shared_ptr<ChatDocs>> create(ChatDocsDeps deps);
  ~ChatDocs();
  ChatDocs(const ChatDocs&) = delete;
  ChatDocs& operator=(const ChatDocs&) = delete;

  // The one listener; a later one is ignored while the first lives.
  void listen(std::weak_ptr<ChatDocsListener> listener);

  const std::shared_ptr<store::DocsStore>& store() const { return deps_.store; }
  const std::string& device_id() const { return deps_.device_id; }
  const std::shared_ptr<WorkspaceHost>& workspace() const { return deps_.workspace; }
  std::int64_t now() const;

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
  // otherwise as the chat's persistence sees fit. Refusal: the store's
  // failure ("sqlite: database or disk is full"); the changes stay unsaved
  // and the document stays open.
  [[nodiscard]] EngineResult<void> persist_doc(ChatDocHandle& handle, bool urgent);
  std::size_t open_count() const;
  std::vector<std::shared_ptr<ChatDocHandle>> open_handles() const;
  // The chat's document when it is open; none when it is closed (nothing
  // is loaded).
  std::shared_ptr<ChatDocHandle> find_open(std::string_view chat_id) const;
  // Closes idle documents (unwatched, held by nobody else, without a
  // command still to execute here or a message waiting in a queue that
  // drains), least recently used first and each
  // saved at once, while the open ones pass the budget; true when they
  // still do. A document whose save fails stays open with its changes.
  bool evict_over_budget();

  // One pass over the chats of this device whose run journal (in
  // `journals`) is not empty, 5 seconds after the call: a stored transcript
  // that is empty gets the entries of the chat's older backup snapshot.
  void spawn_transcript_salvage(const std::filesystem::path& journals);
  // Gives every stored chat document of this store that the registry has
  // no row for (live or deleted) a chat row of this device, built from its
  // transcript and queue: created when its first entry or queued message
  // was, last active when its last entry was, titled by `title_of` from its
  // first request. For a start whose
  // registry record was lost with a damaged store; the number of chats
  // listed again.
  std::size_t restore_lost_chats(const std::function<std::string(std::string_view)>& title_of);
  // The chats that have a run journal in `journals` but neither a row nor
  // a deleted one: traces of a store that lost its writes (a missing store
  // file or write-ahead log), oldest journal first.
  std::vector<std::string> journaled_unlisted_chats(const std::filesystem::path& journals) const;
  // Lists again, as this device's and created when their journal was last
  // written, those of `chats` that still have no row; the number listed.
  std::size_t restore_journaled_chats(const std::filesystem::path& journals, const std::vector<std::string>& chats);
  // Fills the chat's empty transcript from its backup snapshot; the error
  // text when that fails. Nothing happens to a transcript with entries.
  Task<std::expected<void, std::string>> salvage_chat_transcript(std::string chat_id);

  // Ends every document's worker (waiting a bounded time for them) and
  // then saves every open chat document.
  [[nodiscard]] EngineResult<void> shutdown_workers();
  // Saves every open chat document to the store.
  [[nodiscard]] EngineResult<void> flush_all();

 private:
  explicit ChatDocs(ChatDocsDeps deps);

  [[nodiscard]] EngineResult<std::shared_ptr<ChatDocHandle>> load(std::string_view chat_id);
  // The document of a chat whose stored bytes (`bytes`, which failed to
  // import with `error`) are kept aside: its backup copy when that reads,
  // else an empty one, with a notice to the person in its transcript.
  [[nodiscard]] EngineResult<std::shared_ptr<doc::SessionDoc>> reopen_unreadable(const std::string& id,
                                                                                 std::string_view bytes,
                                                                                 const std::string& error);
  std::shared_ptr<ChatDocsListener> listener() const;
  // Starts the document's worker: the listener's work and publishing on
  // each change, saving after a second of quiet, closing past the budget.
  void start_document_worker(const std::shared_ptr<ChatDocHandle>& handle);
  // The bodies of the tasks; each holds the documents and the handle
  // weakly and ends once either is gone.
  static Task<void> document_worker(std::weak_ptr<ChatDocs> weak_docs, std::weak_ptr<ChatDocHandle> weak_handle,
                                    async::WatchReceiver<std::uint64_t> changes);
  static Task<void> transcript_salvage(std::weak_ptr<ChatDocs> weak_docs, std::filesystem::path journals);
  // Publishes the transcript and the queue on the blocking pool while the
  // listener works on the change.
  Task<void> publish_and_tell(std::shared_ptr<ChatDocHandle> handle);

  const ChatDocsDeps deps_;
  const std::shared_ptr<TaskGroup> tasks_;
  std::atomic<std::uint64_t> focus_counter_{0};

  mutable std::mutex listener_mutex_;  // guards listener_; never held while the listener is called
  std::weak_ptr<ChatDocsListener> listener_;

  std::mutex open_lock_;          // the slow path of open_local; before map_mutex_
  mutable std::mutex map_mutex_;  // guards open_ and persistence_worker_
  std::unordered_map<std::string, std::shared_ptr<ChatDocHandle>> open_;
  std::shared_ptr<store::ChatPersistenceWorker> persistence_worker_;
};

}  // namespace tavik::engine
