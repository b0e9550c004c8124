#include "store/chat_persistence.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "doc/schema.hpp"

namespace tavik::store {
namespace {

constexpr std::string_view kTarget = "tavik_engine::chat_persistence";
constexpr std::uint64_t kBudgetFloor = 1024 * 1024;
constexpr std::uint64_t kSoftCount = 512;
constexpr std::uint64_t kHardCountWithWorker = 2048;

crdt::VersionVector to_crdt(const VersionVector& v) {
  crdt::VersionVector out;
  for (const auto& [peer, counter] : v) out.set(peer, static_cast<crdt::Counter>(counter));
  return out;
}

}  // namespace

namespace detail {

// A chat's place in a worker: the wake-up channel of capacity one and where
// the chat stands in its loop. Guarded by the worker's mutex.
struct PersistenceSlot {
  enum class Phase {
    Idle,            // waiting for a wake-up
    Batching,        // a wake-up came; write at the deadline
    CompactionWait,  // the chain passed its soft limits; fold it at the deadline
    Writing,
  };
  std::weak_ptr<ChatPersistence> chat;
  Phase phase = Phase::Idle;
  std::chrono::steady_clock::time_point deadline;
  bool wake_queued = false;  // a wake-up waits in the channel
  bool closed = false;       // the chat is gone
};

struct PersistenceWorkerCore {
  using Clock = std::chrono::steady_clock;
  using Phase = PersistenceSlot::Phase;

  explicit PersistenceWorkerCore(ChatPersistenceWorker::Timing t) : timing(t) {}

  void attach(ChatPersistence& chat, const std::shared_ptr<ChatPersistence>& self) {
    auto slot = std::make_shared<PersistenceSlot>();
    slot->chat = self;
    std::lock_guard lock(mutex);
    slots.push_back(slot);
    chat.slot_ = std::move(slot);
  }

  void detach(const std::shared_ptr<PersistenceSlot>& slot) {
    std::lock_guard lock(mutex);
    slot->closed = true;
    std::erase(slots, slot);
  }

  // A send that never waits: a wake-up already queued or a stopped worker
  // swallows it.
  void wake(PersistenceSlot& slot) {
    std::lock_guard lock(mutex);
    if (stopping || slot.closed) return;
    switch (slot.phase) {
      case Phase::Idle:
        slot.phase = Phase::Batching;
        slot.deadline = Clock::now() + timing.batch_window;
        cv.notify_one();
        break;
      case Phase::Batching:  // consumed: the window does not move
        break;
      case Phase::CompactionWait:
      case Phase::Writing:
        slot.wake_queued = true;
        break;
    }
  }

  // The next step of a slot that finished one, as the chat's own loop
  // would take it: compaction first, then a queued wake-up's batch.
  void schedule(PersistenceSlot& slot, bool compaction_wanted) {
    if (compaction_wanted) {
      slot.phase = Phase::CompactionWait;
      slot.deadline = Clock::now() + timing.compaction_delay;
    } else if (slot.wake_queued) {
      slot.wake_queued = false;
      slot.phase = Phase::Batching;
      slot.deadline = Clock::now() + timing.batch_window;
    } else {
      slot.phase = Phase::Idle;
    }
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    cv.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      std::shared_ptr<PersistenceSlot> next;
      for (const auto& slot : slots) {
        if (slot->phase != Phase::Batching && slot->phase != Phase::CompactionWait) continue;
        if (!next || slot->deadline < next->deadline) next = slot;
      }
      if (!next) {
        cv.wait(lock);
        continue;
      }
      if (Clock::now() < next->deadline) {
        cv.wait_until(lock, next->deadline);
        continue;
      }
      const bool compaction = next->phase == Phase::CompactionWait;
      next->phase = Phase::Writing;
      lock.unlock();

      bool unsaved = false;
      bool compaction_wanted = false;
      if (auto chat = next->chat.lock()) {
        {
          std::lock_guard background(chat->store_->compaction_lock());
          (void)persist_task(*chat, compaction, true);
        }
        // Changes that arrived during the write, or a failed write, go
        // round again after another window.
        unsaved = !compaction && !chat->doc_.expired() && chat->has_unsaved_changes();
        compaction_wanted = chat->compaction_wanted();
        // The last reference may go here; its destructor takes `mutex`.
      }

      lock.lock();
      if (next->closed) continue;
      if (unsaved) next->wake_queued = true;
      schedule(*next, compaction_wanted);
    }
  }

  const ChatPersistenceWorker::Timing timing;
  std::mutex mutex;  // never held while a chat is written
  std::condition_variable cv;
  std::vector<std::shared_ptr<PersistenceSlot>> slots;
  bool stopping = false;
};

}  // namespace detail

ChatPersistenceStart ChatPersistenceStart::from_loaded(const LoadedBase& base, std::int64_t cursor) {
  ChatPersistenceStart start;
  start.cursor = cursor;
  start.base_bytes = base.base_len;
  start.persisted_version = to_crdt(base.version);
  start.base_generation = base.generation;
  start.delta_count = base.delta_count;
  start.delta_bytes = base.delta_bytes;
  return start;
}

DeltaLimits DeltaLimits::soft(std::uint64_t base_bytes) {
  const std::uint64_t budget = std::max(base_bytes / 4, kBudgetFloor);
  return {budget, kSoftCount, budget};
}

DeltaLimits DeltaLimits::hard(std::uint64_t base_bytes, bool with_worker) {
  DeltaLimits limits = soft(base_bytes);
  if (with_worker) {
    limits.count = kHardCountWithWorker;
    limits.bytes = 4 * limits.byte_budget;
  }
  return limits;
}

std::shared_ptr<ChatPersistence> ChatPersistence::create(
    std::string doc_id, std::weak_ptr<const doc::SessionDoc> doc, std::shared_ptr<DocsStore> store,
    ChatPersistenceStart start, const std::shared_ptr<ChatPersistenceWorker>& worker) {
  auto chat = std::make_shared<ChatPersistence>(std::move(doc_id), std::move(doc), std::move(store),
                                                std::move(start), worker != nullptr, Private{});
  if (worker) {
    chat->worker_ = worker->core_;
    chat->worker_->attach(*chat, chat);
  }
  return chat;
}

ChatPersistence::ChatPersistence(std::string doc_id, std::weak_ptr<const doc::SessionDoc> doc,
                                 std::shared_ptr<DocsStore> store, ChatPersistenceStart start,
                                 bool with_worker, Private)
    : doc_id_(std::move(doc_id)),
      doc_(std::move(doc)),
      store_(std::move(store)),
      with_worker_(with_worker),
      cursor_(start.cursor),
      base_bytes_(start.base_bytes),
      needs_base_(start.needs_base),
      saved_(start.saved),
      progress_{std::move(start.persisted_version), start.base_generation, start.delta_bytes,
                start.delta_count} {}

ChatPersistence::~ChatPersistence() {
  if (worker_ && slot_) worker_->detach(slot_);
}

ChatPersistenceProgress ChatPersistence::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void ChatPersistence::on_change() {
  edits_.fetch_add(1, std::memory_order_acq_rel);
  if (with_worker_) {
    worker_->wake(*slot_);
  } else {
    (void)persist_task(*this, false, false);
  }
}

std::expected<void, std::string> persist_task(ChatPersistence& chat, bool force, bool wait) {
  auto written = detail::write_changes(chat, force, wait);
  // A skipped write (another one runs, or nothing to write) says nothing of
  // the disk.
  if (!written) {
    chat.store_->note_save(chat.doc_id_, written.error());
  } else if (!chat.has_unsaved_changes()) {
    chat.store_->note_save(chat.doc_id_, std::nullopt);
  }
  return written;
}

namespace detail {

std::expected<void, std::string> write_changes(ChatPersistence& chat, bool force, bool wait) {
  using Failed = std::unexpected<std::string>;
  // A write re-entered from its own export (which commits the document's
  // open transaction) would wait on itself; the outer write or the next
  // change covers what it would write.
  if (chat.writer_.load(std::memory_order_acquire) == std::this_thread::get_id()) return {};
  std::unique_lock write(chat.write_lock_, std::defer_lock);
  if (wait) {
    write.lock();
  } else if (!write.try_lock()) {
    return {};
  }
  chat.writer_.store(std::this_thread::get_id(), std::memory_order_release);
  struct ClearWriter {
    ChatPersistence& chat;
    ~ClearWriter() { chat.writer_.store(std::thread::id{}, std::memory_order_release); }
  } clear_writer{chat};

  std::lock_guard progress_lock(chat.progress_mutex_);
  ChatPersistenceProgress& progress = chat.progress_;
  const std::uint64_t edits = chat.edits_.load(std::memory_order_acquire);
  const bool unsaved = edits != chat.persisted_edits_.load(std::memory_order_acquire);
  if (!unsaved) {
    if (!force) return {};
    const bool chain_to_fold = progress.persisted_version ? progress.delta_count > 0
                                                          : chat.needs_base_.load(std::memory_order_acquire);
    if (!chain_to_fold) return {};
  }

  auto doc = chat.doc_.lock();
  if (!doc) return {};
  const std::int64_t cursor = chat.cursor_.load(std::memory_order_acquire);
  const std::uint64_t base_bytes = chat.base_bytes_.load(std::memory_order_acquire);
  const bool base =
      force || !progress.persisted_version ||
      DeltaLimits::hard(base_bytes, chat.with_worker_).reached(progress.delta_count, progress.delta_bytes);

  if (!base) {
    crdt::VersionVector version;
    crdt::CrdtResult<std::string> bytes;
    {
      // One hold of the change lock, so the delta covers exactly `version`.
      auto guard = doc->lock_changes();
      version = doc->doc().version();
      bytes = doc->export_bytes(doc::ExportMode::updates_since(*progress.persisted_version));
    }
    if (!bytes) {
      TAVIK_LOG_WARN(kTarget, "chat snapshot delta failed; retrying", {"chat", chat.doc_id_},
                     {"error", bytes.error().display()});
      return Failed(bytes.error().display());
    }
    auto appended =
        chat.store_->append_snapshot_delta(chat.doc_id_, progress.base_generation, *bytes, cursor);
    if (!appended) {
      TAVIK_LOG_WARN(kTarget, "chat snapshot delta failed; retrying", {"chat", chat.doc_id_},
                     {"error", appended.error().display()});
      return Failed(appended.error().display());
    }
    if (*appended) {
      progress.persisted_version = std::move(version);
      progress.delta_bytes += bytes->size();
      progress.delta_count += 1;
      if (DeltaLimits::soft(base_bytes).reached(progress.delta_count, progress.delta_bytes))
        chat.compaction_wanted_.store(true, std::memory_order_release);
      chat.saved_.store(true, std::memory_order_release);
      chat.persisted_edits_.store(edits, std::memory_order_release);
      return {};
    }
    // Refused: the base is gone, another base replaced ours, or deltas are
    // closed. Only a full snapshot can carry the changes now.
  }

  crdt::VersionVector version;
  doc::DocResult<std::string> snapshot;
  {
    auto guard = doc->lock_changes();
    version = doc->doc().version();
    snapshot = doc->export_snapshot();
  }
  if (!snapshot) {
    TAVIK_LOG_WARN(kTarget, "chat snapshot failed; retrying", {"chat", chat.doc_id_},
                   {"error", snapshot.error().display()});
    return Failed(snapshot.error().display());
  }
  chat.base_bytes_.store(snapshot->size(), std::memory_order_release);
  auto generation = chat.store_->save_base_snapshot(chat.doc_id_, *snapshot, cursor, kChatBaseEpoch);
  if (!generation) {
    TAVIK_LOG_WARN(kTarget, "chat snapshot failed; retrying", {"chat", chat.doc_id_},
                   {"error", generation.error().display()});
    return Failed(generation.error().display());
  }
  chat.needs_base_.store(false, std::memory_order_release);
  chat.compaction_wanted_.store(false, std::memory_order_release);
  progress.persisted_version = std::move(version);
  progress.delta_bytes = 0;
  progress.delta_count = 0;
  progress.base_generation = *generation;
  chat.saved_.store(true, std::memory_order_release);
  chat.persisted_edits_.store(edits, std::memory_order_release);
  return {};
}

}  // namespace detail

crdt::EventCallback change_hook(std::weak_ptr<ChatPersistence> chat, ChangeHookLinks links) {
  return [chat = std::move(chat), links = std::move(links)](const crdt::DocEvent& event) {
    auto persistence = chat.lock();
    if (persistence && links.transcript) {
      if (links.transcript_watched && links.transcript_watched()) {
        if (auto doc = persistence->doc()) links.transcript->observe(doc->doc(), event);
      } else {
        links.transcript->reset();
      }
    }
    if (persistence) persistence->on_change();
    if (links.doc_changed) links.doc_changed();
  };
}

ChatPersistenceWorker::ChatPersistenceWorker(std::shared_ptr<detail::PersistenceWorkerCore> core)
    : core_(std::move(core)) {}

std::shared_ptr<ChatPersistenceWorker> ChatPersistenceWorker::start(Timing timing) {
  auto core = std::make_shared<detail::PersistenceWorkerCore>(timing);
  std::shared_ptr<ChatPersistenceWorker> worker(new ChatPersistenceWorker(core));
  // The thread shares the core, so it may outlive this handle safely.
  worker->thread_ = std::thread([core] {
    pthread_setname_np(pthread_self(), "chat-persist");
    core->run();
  });
  return worker;
}

ChatPersistenceWorker::~ChatPersistenceWorker() {
  stop();
}

void ChatPersistenceWorker::stop() {
  core_->stop();
  if (!thread_.joinable()) return;
  // Dropped by a change hook that the worker's own write set off: the
  // thread ends by itself once that write returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace tavik::store
