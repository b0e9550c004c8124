#pragma once
// Keeps every open chat document durable in the documents store as one base
// snapshot plus a chain of small update deltas. A burst of edits becomes one
// delta about a second after its first change; when the chain grows past its
// limits it is folded back into a new base snapshot.
//
// The document host opens a chat, then:
//
//   auto chat = ChatPersistence::create(id, session_doc, store,
//                                       ChatPersistenceStart::from_loaded(loaded_base, cursor),
//                                       worker);   // null: every change writes inline
//   auto sub = session_doc->doc().subscribe(change_hook(chat, {tracker, is_watched, notify_changed}));
//   ...
//   persist_task(*chat, /*force=*/true, /*wait=*/true);   // flush before eviction or at shutdown
//
// One `ChatPersistenceWorker` (a thread of its own) runs the background
// writes of every chat that was created with it: per chat it waits out the
// batching window after the first wake-up, writes, and schedules compaction
// when the chain passed its soft limits. Its writes take the store's
// `compaction_lock`, so at most one background write runs at a time.
//
// Everything here blocks on SQLite: call `persist_task` where blocking is
// allowed (a thread of its own or the async runtime's blocking pool). Failed
// writes are logged, noted in the store and stay pending.

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crdt/doc.hpp"
#include "store/docs_store.hpp"
#include "store/transcript_history.hpp"

namespace tavik::doc {
class SessionDoc;
}

namespace tavik::store {

class ChatPersistenceWorker;
class ChatPersistence;
namespace detail {
struct PersistenceWorkerCore;
struct PersistenceSlot;
std::expected<void, std::string> write_changes(ChatPersistence& chat, bool force, bool wait);
}  // namespace detail

// What the document host knows of a chat's stored state when it opens it.
struct ChatPersistenceStart {
  std::int64_t cursor = 0;
  std::uint64_t base_bytes = 0;
  // The version the stored state covers; none: nothing stored is known to
  // match the document, so the first write is a base snapshot.
  std::optional<crdt::VersionVector> persisted_version;
  std::uint64_t base_generation = 0;
  std::uint64_t delta_count = 0;
  std::uint64_t delta_bytes = 0;
  bool needs_base = false;
  bool saved = false;

  // From the base a load recorded and the host adopted.
  static ChatPersistenceStart from_loaded(const LoadedBase& base, std::int64_t cursor);
};

// The progress of a chat's writes, as of the last successful one.
struct ChatPersistenceProgress {
  std::optional<crdt::VersionVector> persisted_version;
  std::uint64_t base_generation = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t delta_count = 0;
};

// Limits of a chat's delta chain, from the size of its base.
struct DeltaLimits {
  std::uint64_t byte_budget;  // max(base / 4, 1 MiB)
  std::uint64_t count;
  std::uint64_t bytes;

  // Past these a delta asks for compaction.
  static DeltaLimits soft(std::uint64_t base_bytes);
  // Past these a write is a base snapshot instead of a delta. A worker folds
  // chains by compaction, so with one they stand four times further out.
  static DeltaLimits hard(std::uint64_t base_bytes, bool with_worker);
  bool reached(std::uint64_t delta_count, std::uint64_t delta_bytes) const {
    return delta_count >= count || delta_bytes >= bytes;
  }
};

inline constexpr std::uint32_t kChatBaseEpoch = 2;

class ChatPersistence {
  struct Private {};

 public:
  // `worker` null: the document is open where no background writer runs, and
  // every change writes inline.
  static std::shared_ptr<ChatPersistence> create(std::string doc_id, std::weak_ptr<const doc::SessionDoc> doc,
                                                 std::shared_ptr<DocsStore> store, ChatPersistenceStart start,
                                                 const std::shared_ptr<ChatPersistenceWorker>& worker);
  ChatPersistence(std::string doc_id, std::weak_ptr<const doc::SessionDoc> doc,
                  std::shared_ptr<DocsStore> store, ChatPersistenceStart start, bool with_worker, Private);
  ChatPersistence(const ChatPersistence&) = delete;
  ChatPersistence& operator=(const ChatPersistence&) = delete;
  ~ChatPersistence();

  const std::string& doc_id() const { return doc_id_; }
  // None once the host dropped the document.
  std::shared_ptr<const doc::SessionDoc> doc() const { return doc_.lock(); }

  // Counts one change of the document and gets it written: wakes the worker,
  // or without one writes inline (skipped when a write of this chat runs).
  void on_change();

  std::int64_t cursor() const { return cursor_.load(std::memory_order_acquire); }
  void set_cursor(std::int64_t cursor) { cursor_.store(cursor, std::memory_order_release); }

  std::uint64_t edits() const { return edits_.load(std::memory_order_acquire); }
  std::uint64_t persisted_edits() const { return persisted_edits_.load(std::memory_order_acquire); }
  bool has_unsaved_changes() const { return edits() != persisted_edits(); }
  bool saved() const { return saved_.load(std::memory_order_acquire); }
  bool compaction_wanted() const { return compaction_wanted_.load(std::memory_order_acquire); }
  bool needs_base() const { return needs_base_.load(std::memory_order_acquire); }
  std::uint64_t base_bytes() const { return base_bytes_.load(std::memory_order_acquire); }
  // A background writer saves the chat's changes; without one they are
  // written inline.
  bool has_worker() const { return with_worker_; }
  ChatPersistenceProgress progress() const;

 private:
  friend std::expected<void, std::string> persist_task(ChatPersistence& chat, bool force, bool wait);
  friend std::expected<void, std::string> detail::write_changes(ChatPersistence& chat, bool force, bool wait);
  friend struct detail::PersistenceWorkerCore;

  const std::string doc_id_;
  const std::weak_ptr<const doc::SessionDoc> doc_;
  const std::shared_ptr<DocsStore> store_;
  const bool with_worker_;

  std::atomic<std::int64_t> cursor_;
  std::atomic<std::uint64_t> edits_{0};
  std::atomic<std::uint64_t> persisted_edits_{0};
  std::atomic<std::uint64_t> base_bytes_;
  std::atomic<bool> compaction_wanted_{false};
  std::atomic<bool> needs_base_;
  std::atomic<bool> saved_;

  // Lock order: write_lock_, then progress_mutex_, then the document's own
  // change lock. The worker takes the store's compaction lock before
  // write_lock_.
  std::mutex write_lock_;  // held for the whole of one write
  // The thread holding write_lock_: a write that commits the document's open
  // transaction re-enters the change hook on that thread.
  std::atomic<std::thread::id> writer_{};
  mutable std::mutex progress_mutex_;
  ChatPersistenceProgress progress_;

  // The chat's place in its worker; none without a worker.
  std::shared_ptr<detail::PersistenceWorkerCore> worker_;
  std::shared_ptr<detail::PersistenceSlot> slot_;
};

// Writes the chat's unsaved changes now: a delta, or a base snapshot when
// `force` asks for one (also folding a chain when nothing is unsaved), when
// no saved version is known, when the chain reached its hard limits, or when
// the store refuses the delta. Without `wait` it returns at once if a write
// of this chat is running. Never call it holding the document's change lock:
// a running write of the chat may be waiting for that lock. The failure's
// text when the changes could not be written (they stay unsaved); a write
// skipped because another runs, or nothing to write, is no failure.
std::expected<void, std::string> persist_task(ChatPersistence& chat, bool force, bool wait);

// What the change hook reaches beyond persistence; each may be empty.
struct ChangeHookLinks {
  std::shared_ptr<TranscriptHistory> transcript;
  std::function<bool()> transcript_watched;  // observe while true, reset otherwise
  std::function<void()> doc_changed;         // the chat's document-changed watch
};

// The callback the document host subscribes to the chat document's changes:
// feeds the transcript tracker, counts the change, gets it written, and
// signals the document-changed watch. Holds the chat weakly.
crdt::EventCallback change_hook(std::weak_ptr<ChatPersistence> chat, ChangeHookLinks links);

// Runs the background writes of chats on one thread of its own.
class ChatPersistenceWorker {
 public:
  struct Timing {
    std::chrono::milliseconds batch_window{1000};      // from a chat's first wake-up to its write
    std::chrono::milliseconds compaction_delay{2000};  // from a delta past the soft limits to compaction
  };

  static std::shared_ptr<ChatPersistenceWorker> start(Timing timing);
  static std::shared_ptr<ChatPersistenceWorker> start() { return start(Timing{}); }
  ChatPersistenceWorker(const ChatPersistenceWorker&) = delete;
  ChatPersistenceWorker& operator=(const ChatPersistenceWorker&) = delete;
  ~ChatPersistenceWorker();  // stops

  // Ends the thread once the write in progress returns. Later wake-ups are
  // dropped: what is still unsaved waits for the host's forced flush.
  void stop();

 private:
  friend class ChatPersistence;
  explicit ChatPersistenceWorker(std::shared_ptr<detail::PersistenceWorkerCore> core);

  std::shared_ptr<detail::PersistenceWorkerCore> core_;  // shared with the thread
  std::thread thread_;
};

}  // namespace tavik::store
