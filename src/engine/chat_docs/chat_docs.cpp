#include "engine/chat_docs/chat_docs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/time.hpp"
#include "doc/rebuild.hpp"
#include "engine/core/runtime.hpp"
#include "engine/core/task_group.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/chat_persistence.hpp"
#include "store/docs_store.hpp"
#include "store/run_journal.hpp"
#include "store/transcript_history.hpp"

namespace tavik::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine::chat_docs";
// The least an open document is reckoned to take in memory.
constexpr std::uint64_t kDocFloorBytes = 512 << 10;
// How long shutdown waits for the documents' tasks to end.
constexpr auto kShutdownWait = std::chrono::seconds(10);
// How long a document stays unsaved after its first change.
constexpr auto kSaveQuiet = std::chrono::seconds(1);
// The salvage pass waits until the engine has settled.
constexpr auto kSalvageDelay = std::chrono::seconds(5);
constexpr std::string_view kBackupSuffix = ".pre-chat2";

bool queued(const QueueList& queue, std::string_view id) {
  return std::any_of(queue.begin(), queue.end(), [&](const doc::QueuedMessage& m) { return m.id == id; });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return;
}

// What woke a document worker.
enum class Wake : std::uint8_t { Changed, Closed, SaveDue };

// The next change of the document, or the save deadline when it comes
// first. Changes that came while the worker was busy count as one.
asio::awaitable<Wake> next_wake(async::WatchReceiver<std::uint64_t>& changes,
                                std::optional<std::chrono::steady_clock::time_point> save_at) {
  if (save_at && !changes.ready()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= *save_at) co_return Wake::SaveDue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*save_at - now);
    // A change that comes as the save falls due is published, not taken as
    // seen and left unpublished until the next change.
    const std::optional<bool> changed = co_await changes.changed_within(left);
    if (!changed) co_return Wake::SaveDue;
    co_return *changed ? Wake::Changed : Wake::Closed;
  }
  const bool changed = co_await changes.changed();
  co_return changed ? Wake::Changed : Wake::Closed;
}

// Hands the memory of closed documents back to the system, from every
// thread of the runtime when there is one: nobody waits for it.
void release_memory_soon(const std::optional<asio::any_io_executor>& pool) {
  if (Runtime* rt = Runtime::current()) {
    rt->release_free_memory();
    return;
  }
  if (!pool) {
    base::release_free_memory();
    return;
  }
  asio::post(*pool, [] { base::release_free_memory(); });
}

// A job on the blocking pool that the starting task waits for later.
struct BlockingJob {
  async::WakeNotification done;
};

template <class F>
std::shared_ptr<BlockingJob> start_blocking(const std::optional<asio::any_io_executor>& pool, F job) {
  auto started = std::make_shared<BlockingJob>();
  if (!pool) {
    job();
    started->done.signal();
    return started;
  }
  asio::post(*pool, [started, job = std::move(job)]() mutable {
    job();
    started->done.signal();
  });
  return started;
}

}  // namespace

// --- the chat handle ----------------------------------------------------------

struct ChatDocHandle::Channels {
  explicit Channels(QueueList queue) : queue(std::move(queue)) {}
  async::WatchSender<TranscriptSnapshot> transcript{TranscriptSnapshot{}};
  async::WatchSender<QueueList> queue;
  // Held while the queue is read and sent, so that a publication that read
  // the queue before a newer one never sends its older list after it.
  std::mutex queue_publishing;
  async::WatchSender<std::uint64_t> changes{0};
  std::shared_ptr<store::TranscriptHistory> history = std::make_shared<store::TranscriptHistory>();
};

ChatDocHandle::ChatDocHandle(Private, std::string chat_id, std::string device_id,
                             std::shared_ptr<doc::SessionDoc> doc, std::function<std::int64_t()> clock)
    : chat_id_(std::move(chat_id)),
      device_id_(std::move(device_id)),
      doc_(std::move(doc)),
      clock_(std::move(clock)),
      channels_(std::make_shared<Channels>(doc_->read_queue())) {}

ChatDocHandle::~ChatDocHandle() {
  subscription_.unsubscribe();
  // Whoever follows this chat's channels learns that it was closed.
  channels_->changes.close();
  channels_->queue.close();
  channels_->transcript.close();
}

void ChatDocHandle::touch() { last_used_.store(clock_()); }

async::WatchReceiver<std::uint64_t> ChatDocHandle::watch_changes() const { return channels_->changes.subscribe(); }

async::WatchReceiver<QueueList> ChatDocHandle::watch_queue() {
  touch();
  auto receiver = channels_->queue.subscribe();
  publish_queue();
  return receiver;
}

void ChatDocHandle::publish_queue() {
  std::lock_guard lock(channels_->queue_publishing);
  QueueList queue = doc_->read_queue();
  if (*channels_->queue.borrow() == queue) return;
  channels_->queue.send(std::move(queue));
}

async::WatchReceiver<TranscriptSnapshot> ChatDocHandle::watch_messages() {
  touch();
  std::lock_guard lock(doc_lock_);
  // The first watcher starts from a fresh baseline.
  if (channels_->transcript.receiver_count() == 0) channels_->history->reset();
  auto receiver = channels_->transcript.subscribe();
  doc_->set_cache_entries(true);
  if (transcript_stale_.load()) publish_transcript();
  return receiver;
}

doc::DocResult<void> ChatDocHandle::write_user_message(std::string_view message_id, std::string_view text,
                                                      std::int64_t created_ms) {
  doc::SessionMessageEntry entry;
  entry.id = std::string(message_id);
  entry.role = doc::MessageRole::User;
  entry.parts.push_back(doc::MessagePart{doc::MessagePart::Text{.id = "t0", .text = std::string(text)}});
  entry.created_at = created_ms;
  entry.device_id = device_id_;
  entry.status = doc::MessageStatus::Complete;
  return doc_->push_message_from_queue(entry);
}

doc::DocResult<void> ChatDocHandle::note_turn_failure(std::string_view turn_id, std::string_view text) {
  const std::string note_id = std::string(turn_id) + "-interrupted";
  if (doc_->has_entry(note_id)) return {};
  doc::SessionMessageEntry entry;
  entry.id = note_id;
  entry.role = doc::MessageRole::Assistant;
  entry.created_at = clock_();
  entry.device_id = device_id_;
  entry.status = doc::MessageStatus::Aborted;
  if (auto pushed = doc_->push_message(entry); !pushed) return pushed;
  if (auto noted = doc_->append_error_part(note_id, note_id + "-note", text); !noted)
    return std::unexpected(std::move(noted.error()));
  std::lock_guard lock(doc_lock_);
  publish_transcript();
  return {};
}

doc::DocResult<std::vector<ChatDocHandle::Abandoned>> ChatDocHandle::mark_abandoned_streams(std::string_view note) {
  // What this device left running, gathered one entry at a time (a long
  // chat is not decoded whole), then marked oldest first.
  struct Left {
    Abandoned entry;
    bool streaming = false;
    std::vector<std::string> running_tools;
  };
  std::vector<Left> left;
  auto gather = [&](const doc::SessionMessageEntry& e) {
    if (e.role != doc::MessageRole::Assistant || e.device_id != device_id_) return true;
    Left found{.entry = Abandoned{.id = e.id, .created_at = e.created_at},
               .streaming = e.status == doc::MessageStatus::Streaming};
    for (const auto& part : e.parts)
      if (const auto* tool = part.get_if<doc::MessagePart::Tool>();
          tool && tool->subagent_status == doc::SubagentStatus::Running)
        found.running_tools.push_back(tool->id);
    if (found.streaming || !found.running_tools.empty()) left.push_back(std::move(found));
    return true;
  };
  doc_->walk_entries_newest_first(doc::SessionDoc::EntriesSought::All, gather);
  std::vector<Abandoned> marked;
  bool changed = false;
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    for (const std::string& tool : it->running_tools) {
      auto updated = doc_->update_subagent_chip(tool, std::nullopt, std::string("failed"), std::nullopt);
      if (!updated) return std::unexpected(std::move(updated.error()));
      changed = changed || *updated;
    }
    if (!it->streaming) continue;
    const std::string& id = it->entry.id;
    auto set = doc_->set_message_status(id, doc::MessageStatus::Aborted);
    if (!set) return std::unexpected(std::move(set.error()));
    if (*set) {
      changed = true;
      if (auto noted = doc_->append_error_part(id, id + "-recovery", note); !noted)
        TAVIK_LOG_WARN(kTarget, "recovery note append failed", {"chat", chat_id_}, {"error", noted.error()});
    }
    marked.push_back(std::move(it->entry));
  }
  if (changed) {
    std::lock_guard lock(doc_lock_);
    publish_transcript();
  }
  return marked;
}

void ChatDocHandle::publish_messages() {
  std::lock_guard lock(doc_lock_);
  publish_transcript();
}

void ChatDocHandle::publish_messages_if_watched() {
  std::lock_guard lock(doc_lock_);
  if (channels_->transcript.receiver_count() > 0) {
    publish_transcript();
    return;
  }
  transcript_stale_.store(true);
  channels_->transcript.send(TranscriptSnapshot{});
  doc_->set_cache_entries(false);
  doc_->forget_cached_entries();
  channels_->history->reset();
}

void ChatDocHandle::publish_transcript() {
  transcript_stale_.store(false);
  std::vector<doc::ListedEntry> listing = doc_->read_listing();
  auto baseline = channels_->history->baseline(doc_->doc(), listing);
  channels_->transcript.send(
      TranscriptSnapshot{doc::TranscriptEntries::publish(doc_, std::move(listing)), std::move(baseline)});
}

doc::DocResult<std::size_t> ChatDocHandle::steer_slot(std::string_view message_id) {
  std::lock_guard lock(steer_mutex_);
  const QueueList queue = doc_->read_queue();
  std::erase_if(steer_marks_, [&](const std::string& id) { return !queued(queue, id); });
  std::size_t slot = 0;
  for (const auto& m : queue) {
    if (std::find(steer_marks_.begin(), steer_marks_.end(), m.id) == steer_marks_.end()) break;
    ++slot;
  }
  steer_marks_.emplace_back(message_id);
  return slot;
}

void ChatDocHandle::forget_steer_mark(std::string_view message_id) {
  std::lock_guard lock(steer_mutex_);
  std::erase(steer_marks_, message_id);
}

bool ChatDocHandle::resume_for_new_message() {
  for (QueuePause waiting : {QueuePause::Stopped, QueuePause::Opened}) {
    QueuePause expected = waiting;
    if (queue_pause_.compare_exchange_strong(expected, QueuePause::None)) return true;
  }
  return false;
}

std::uint64_t ChatDocHandle::estimated_bytes() const {
  const std::uint64_t snapshot = persistence_ ? persistence_->base_bytes() : 0;
  return doc_->entry_cache_bytes() + doc_->command_cache_bytes() + std::max(kDocFloorBytes, 6 * snapshot);
}

void ChatDocHandle::hold_request(std::string message_id, proto::RunRequest request) {
  std::lock_guard lock(held_mutex_);
  held_requests_.insert_or_assign(std::move(message_id), std::move(request));
}

std::optional<proto::RunRequest> ChatDocHandle::take_held_request(std::string_view message_id) {
  std::lock_guard lock(held_mutex_);
  auto it = held_requests_.find(std::string(message_id));
  if (it == held_requests_.end()) return std::nullopt;
  std::optional<proto::RunRequest> taken(std::move(it->second));
  held_requests_.erase(it);
  return taken;
}

void ChatDocHandle::hold_answers(std::string command_id, std::vector<proto::UserInputAnswer> answers) {
  std::lock_guard lock(held_mutex_);
  held_answers_.insert_or_assign(std::move(command_id), std::move(answers));
}

std::optional<std::vector<proto::UserInputAnswer>> ChatDocHandle::take_held_answers(
    std::string_view command_id) {
  std::lock_guard lock(held_mutex_);
  auto it = held_answers_.find(std::string(command_id));
  if (it == held_answers_.end()) return std::nullopt;
  std::optional<std::vector<proto::UserInputAnswer>> taken(std::move(it->second));
  held_answers_.erase(it);
  return taken;
}

// --- the documents ------------------------------------------------------------

ChatDocs::ChatDocs(ChatDocsDeps deps) : deps_(std::move(deps)), tasks_(std::make_shared<TaskGroup>()) {}

EngineResult<std::shared_ptr<ChatDocs>> ChatDocs::create(ChatDocsDeps deps) {
  if (!deps.store) return std::unexpected(EngineError::other("chat documents need a documents store"));
  return std::shared_ptr<ChatDocs>(new ChatDocs(std::move(deps)));
}

ChatDocs::~ChatDocs() {
  tasks_->close();
  std::unordered_map<std::string, std::shared_ptr<ChatDocHandle>> open;
  {
    std::lock_guard lock(map_mutex_);
    open.swap(open_);
  }
  open.clear();
}

void ChatDocs::listen(std::weak_ptr<ChatDocsListener> listener) {
  std::lock_guard lock(listener_mutex_);
  if (listener_.expired()) listener_ = std::move(listener);
}

std::shared_ptr<ChatDocsListener> ChatDocs::listener() const {
  std::lock_guard lock(listener_mutex_);
  return listener_.lock();
}

std::int64_t ChatDocs::now() const { return deps_.clock ? deps_.clock() : base::now_ms(); }

void ChatDocs::start_document_worker(const std::shared_ptr<ChatDocHandle>& handle) {
  tasks_->spawn([weak_docs = weak_from_this(), weak_handle = std::weak_ptr<ChatDocHandle>(handle),
                 changes = handle->watch_changes()] { return document_worker(weak_docs, weak_handle, changes); });
}

ChatDocs::Task<void> ChatDocs::document_worker(std::weak_ptr<ChatDocs> weak_docs,
                                               std::weak_ptr<ChatDocHandle> weak_handle,
                                               async::WatchReceiver<std::uint64_t> changes) {
  {
    auto docs = weak_docs.lock();
    auto handle = weak_handle.lock();
    if (!docs || !handle) co_return;
    if (auto told = docs->listener()) co_await told->changed(std::move(handle));
  }
  // Saving waits for a second of quiet after the first change, so a
  // stream of changes is written about once a second.
  std::optional<std::chrono::steady_clock::time_point> save_at;
  for (;;) {
    const Wake woke = co_await next_wake(changes, save_at);
    if (woke == Wake::Closed) co_return;
    auto docs = weak_docs.lock();
    auto handle = weak_handle.lock();
    if (!docs || !handle) co_return;
    if (woke == Wake::Changed) {
      co_await docs->publish_and_tell(std::move(handle));
      if (!save_at) save_at = std::chrono::steady_clock::now() + kSaveQuiet;
      continue;
    }
    save_at.reset();
    // With a persistence worker the chat is saved by it.
    if (handle->persistence_ && !handle->persistence_->has_worker()) (void)docs->persist_doc(*handle, false);
    // Let go of the document first: eviction leaves alone what others hold.
    handle.reset();
    (void)docs->evict_over_budget();
  }
}

ChatDocs::Task<void> ChatDocs::publish_and_tell(std::shared_ptr<ChatDocHandle> handle) {
  const auto published = start_blocking(tasks_->blocking_pool(), [handle] {
    handle->publish_messages_if_watched();
    handle->publish_queue();
  });
  if (auto told = listener()) co_await told->changed(handle);
  co_await published->done.wait();
  co_return;
}

std::vector<std::shared_ptr<ChatDocHandle>> ChatDocs::open_handles() const {
  std::lock_guard lock(map_mutex_);
  std::vector<std::shared_ptr<ChatDocHandle>> handles;
  handles.reserve(open_.size());
  for (const auto& [id, handle] : open_) handles.push_back(handle);
  return handles;
}

std::shared_ptr<ChatDocHandle> ChatDocs::find_open(std::string_view chat_id) const {
  std::lock_guard lock(map_mutex_);
  auto it = open_.find(std::string(chat_id));
  return it == open_.end() ? nullptr : it->second;
}

std::size_t ChatDocs::open_count() const {
  std::lock_guard lock(map_mutex_);
  return open_.size();
}

bool ChatDocs::evict_over_budget() {
  std::lock_guard open_lock(open_lock_);
  auto over = [](std::size_t count, std::uint64_t bytes) {
    return count > kOpenDocsBudget || bytes > kOpenDocsBytesBudget;
  };
  // The estimate is summed once: the open lock keeps every other open out
  // until the pass ends, so the pass keeps the total itself as it closes
  // documents, rather than summing every open document's estimate again
  // for each candidate. (The count is the map's own.)
  std::uint64_t bytes = 0;
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  {
    std::lock_guard lock(map_mutex_);
    for (const auto& [id, handle] : open_) bytes += handle->estimated_bytes();
    if (!over(open_.size(), bytes)) return false;
    candidates.reserve(open_.size());
    for (const auto& [id, handle] : open_) candidates.emplace_back(handle->last_used(), id);
  }
  std::sort(candidates.begin(), candidates.end());

  bool closed_any = false;
  // Frees what the closed documents held, however the check ends.
  struct ReleaseAfter {
    std::optional<asio::any_io_executor> pool;
    bool& closed;
    ~ReleaseAfter() {
      if (closed) release_memory_soon(pool);
    }
  } release_after{tasks_->blocking_pool(), closed_any};
  for (const auto& candidate : candidates) {
    const std::string& chat = candidate.second;
    std::shared_ptr<ChatDocHandle> evicted;
    std::uint64_t evicted_bytes = 0;
    {
      std::lock_guard lock(map_mutex_);
      if (!over(open_.size(), bytes)) return false;
      auto it = open_.find(chat);
      if (it == open_.end()) continue;
      // Held elsewhere: asked first, since a holder may still subscribe to
      // the document's channels while the checks below run. Nobody can take
      // the handle from the map while its lock is held, so a handle held
      // by the map alone gains no watcher before it is gone from it.
      if (it->second.use_count() > 1) continue;
      ChatDocHandle& handle = *it->second;
      // In use: watched, or its document shared with a run or a stream.
      if (handle.channels_->transcript.receiver_count() > 0 || handle.channels_->queue.receiver_count() > 0 ||
          handle.doc_.use_count() > 1)
        continue;
      // Messages waiting in a queue that drains are still to be delivered,
      // and only an open document's queue is drained: closed, they would
      // wait until somebody opened the chat again.
      if (!handle.queue_paused() && !handle.doc_->read_queue().empty()) continue;
      // A command still to execute here keeps its document open; on a device
      // that does not host the chat nothing executes it.
      if (!deps_.workspace || deps_.workspace->is_host(chat)) {
        bool pending = false;
        for (const auto& command : handle.doc_->read_commands()) {
          if (command.status != doc::SessionCommandStatus::Pending) continue;
          auto processed = deps_.store->is_processed(command.id);
          if (!processed || !*processed) {
            pending = true;
            break;
          }
        }
        if (pending) continue;
      }
      if (it->second.use_count() > 1) continue;
      evicted = std::move(it->second);
      open_.erase(it);
      evicted_bytes = evicted->estimated_bytes();
      bytes -= std::min(bytes, evicted_bytes);
    }
    // Closed only once saved: what failed to save stays open, to be saved
    // when the store takes writes again. The open lock kept anybody from
    // loading the chat meanwhile.
    if (auto saved = persist_doc(*evicted, true); !saved || evicted->persistence_->has_unsaved_changes()) {
      TAVIK_LOG_WARN(kTarget, "unsaved document kept open", {"chat", chat},
                     {"error", saved ? std::string("changes arrived while saving") : saved.error().display()});
      std::lock_guard lock(map_mutex_);
      open_.emplace(chat, std::move(evicted));
      bytes += evicted_bytes;
      // The store refuses writes: the next documents would fail alike.
      if (!saved) break;
      continue;
    }
    TAVIK_LOG_DEBUG(kTarget, "doc evicted (LRU)", {"chat", chat});
    closed_any = true;
  }
  std::lock_guard lock(map_mutex_);
  return over(open_.size(), bytes);
}

EngineResult<std::shared_ptr<ChatDocHandle>> ChatDocs::open_local(std::string_view chat_id) {
  if (chat_id.empty()) return std::unexpected(EngineError::other("a chat needs an id"));
  const std::string id(chat_id);
  {
    std::lock_guard lock(map_mutex_);
    if (auto it = open_.find(id); it != open_.end()) {
      it->second->touch();
      return it->second;
    }
  }
  std::shared_ptr<ChatDocHandle> handle;
  {
    std::lock_guard open_lock(open_lock_);
    {
      std::lock_guard lock(map_mutex_);
      if (auto it = open_.find(id); it != open_.end()) {
        it->second->touch();
        return it->second;
      }
    }
    auto loaded = load(id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    handle = std::move(*loaded);
    std::lock_guard lock(map_mutex_);
    open_.emplace(id, handle);
  }
  if (auto told = listener()) told->opened(handle);
  start_document_worker(handle);
  // Closing idle documents past the budget is no part of this open: on a
  // runtime it runs on the blocking pool while the caller reads its chat.
  if (auto pool = Runtime::current() ? tasks_->blocking_pool() : std::nullopt) {
    asio::post(*pool, [weak = weak_from_this()] {
      if (auto docs = weak.lock()) (void)docs->evict_over_budget();
    });
  } else {
    (void)evict_over_budget();
  }
  return handle;
}

EngineResult<std::shared_ptr<ChatDocHandle>> ChatDocs::load(std::string_view chat_id) {
  const std::string id(chat_id);
  auto& store = deps_.store;
  auto stored = store->load_snapshot_with_cursor(id);
  if (!stored) return std::unexpected(EngineError(std::move(stored.error())));

  std::shared_ptr<doc::SessionDoc> doc;
  // The stored document, or, when its bytes do not import, what can still
  // be had, which is then saved as a new base.
  bool fresh = !*stored;
  if (*stored) {
    auto crdt_doc = crdt::Doc::create();
    if (auto imported = crdt_doc.import((*stored)->bytes); imported) {
      doc = doc::SessionDoc::from_doc(std::move(crdt_doc));
    } else {
      auto reopened = reopen_unreadable(id, (*stored)->bytes, imported.error().display());
      if (!reopened) return std::unexpected(std::move(reopened.error()));
      doc = std::move(*reopened);
      fresh = true;
    }
  }
  store::ChatPersistenceStart start;
  if (fresh) {
    if (!doc) {
      auto created = doc::SessionDoc::init(id);
      if (!created) return std::unexpected(EngineError(std::move(created.error())));
      doc = std::move(*created);
    }
    start.needs_base = true;
    // The empty document is stored at once as the chat's base; a failure
    // leaves the first write to do it.
    if (auto bytes = doc->export_snapshot()) {
      if (auto generation = store->save_base_snapshot(id, *bytes, 0, store::kChatBaseEpoch)) {
        start.needs_base = false;
        start.saved = true;
        start.base_generation = *generation;
        start.base_bytes = bytes->size();
        start.persisted_version = doc->doc().version();
      }
    }
  } else {
    const bool verified = (*stored)->cursor_verified;
    const std::int64_t cursor = verified ? (*stored)->cursor : 0;
    std::optional<store::ChatPersistenceStart> from_base;
    if (auto base = store->adopt_loaded_base(id)) {
      auto candidate = store::ChatPersistenceStart::from_loaded(*base, cursor);
      // A base that covers more than the document holds is of no use.
      if (!candidate.persisted_version ||
          doc->doc().version().compare(*candidate.persisted_version) != std::partial_ordering::less)
        from_base = std::move(candidate);
    }
    if (from_base) {
      start = std::move(*from_base);
    } else {
      start.cursor = cursor;
      if (auto stats = store->snapshot_delta_stats(id); stats && stats->count != 0) {
        start.delta_count = static_cast<std::uint64_t>(stats->count);
        start.delta_bytes = static_cast<std::uint64_t>(stats->bytes);
      }
    }
  }

  std::shared_ptr<store::ChatPersistenceWorker> worker;
  if (Runtime::current()) {
    std::lock_guard lock(map_mutex_);
    if (!persistence_worker_) persistence_worker_ = store::ChatPersistenceWorker::start();
    worker = persistence_worker_;
  }
  auto persistence = store::ChatPersistence::create(id, doc, store, std::move(start), worker);

  auto clock = deps_.clock ? deps_.clock : std::function<std::int64_t()>(&base::now_ms);
  auto handle = std::make_shared<ChatDocHandle>(ChatDocHandle::Private{}, id, deps_.device_id, doc, std::move(clock));
  handle->persistence_ = persistence;
  auto channels = handle->channels_;
  handle->subscription_ = doc->doc().subscribe(store::change_hook(
      persistence, {.transcript = channels->history,
                    .transcript_watched = [channels] { return channels->transcript.receiver_count() > 0; },
                    .doc_changed = [channels] { channels->changes.modify([](std::uint64_t& n) { ++n; }); }}));
  doc->set_cache_entries(false);
  doc->forget_cached_entries();
  handle->touch();
  // Messages left from before a restart wait until something resumes the queue.
  if (!channels->queue.borrow()->empty()) handle->queue_pause_.store(QueuePause::Opened);
  return handle;
}

EngineResult<std::shared_ptr<doc::SessionDoc>> ChatDocs::reopen_unreadable(const std::string& id,
                                                                           std::string_view bytes,
                                                                           const std::string& error) {
  auto& store = *deps_.store;
  // Kept whole beside the store before anything replaces them; a copy that
  // cannot be written leaves the chat failing rather than lost.
  const auto kept = store.path().parent_path() /
                    ("chat-unreadable-" + store::journal_key(id) + "-" + std::to_string(base::now_ms()) + ".bin");
  if (auto written = base::write_file_atomic(kept, bytes); !written)
    return std::unexpected(EngineError::other("snapshot import failed: " + error + "; it could not be kept aside: " +
                                              written.error().display()));
  TAVIK_LOG_ERROR(kTarget, "chat document does not load; kept aside, opening what is left", {"chat", id},
                  {"error", error}, {"kept_at", kept.string()});
  // The copy saved before the chat's last format change, when it reads,
  // holds the transcript as far as it went.
  std::shared_ptr<doc::SessionDoc> doc;
  if (auto backup = store.load_snapshot(id + std::string(kBackupSuffix)); backup && *backup) {
    auto backup_doc = crdt::Doc::create();
    if (backup_doc.import(**backup)) {
      auto source = doc::SessionDoc::from_doc(std::move(backup_doc));
      if (source->chat_id() == id)
        if (auto thin = doc::rebuild_thin_doc(*source)) doc = std::move(thin->doc);
    }
  }
  if (!doc) {
    auto created = doc::SessionDoc::init(id);
    if (!created) return std::unexpected(EngineError(std::move(created.error())));
    doc = std::move(*created);
  }
  doc::SessionMessageEntry notice;
  notice.id = "unreadable-" + std::to_string(base::now_ms());
  notice.role = doc::MessageRole::System;
  notice.created_at = base::now_ms();
  notice.status = doc::MessageStatus::Complete;
  notice.parts.push_back(doc::MessagePart{doc::MessagePart::Text{
      notice.id + "-text", "This chat's saved history could not be read, so it goes on from here. The unreadable copy "
                           "is kept at " + kept.string() + "."}});
  if (auto pushed = doc->push_message(notice); !pushed)
    TAVIK_LOG_WARN(kTarget, "the notice of an unreadable document could not be written", {"chat", id},
                   {"error", pushed.error()});
  return doc;
}

EngineResult<void> ChatDocs::focus_chat(std::string_view chat_id) {
  auto handle = open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const std::uint64_t stamp = focus_counter_.fetch_add(1) + 1;
  auto& held = (*handle)->focus_stamp_;
  std::uint64_t current = held.load();
  while (current < stamp && !held.compare_exchange_weak(current, stamp)) {
  }
  return {};
}

void ChatDocs::purge_chat(std::string_view chat_id) {
  std::shared_ptr<ChatDocHandle> dropped;
  {
    std::lock_guard lock(map_mutex_);
    if (auto it = open_.find(std::string(chat_id)); it != open_.end()) {
      dropped = std::move(it->second);
      open_.erase(it);
    }
  }
  if (dropped) {
    dropped.reset();
    release_memory_soon(tasks_->blocking_pool());
  }
  if (auto deleted = deps_.store->delete_snapshot(chat_id); !deleted)
    TAVIK_LOG_WARN(kTarget, "snapshot delete failed", {"chat", chat_id}, {"error", deleted.error()});
}

EngineResult<void> ChatDocs::persist_doc(ChatDocHandle& handle, bool urgent) {
  if (!handle.persistence_) return {};
  if (auto written = store::persist_task(*handle.persistence_, urgent, true); !written)
    return std::unexpected(EngineError::other(written.error()));
  return {};
}

EngineResult<void> ChatDocs::flush_all() {
  EngineResult<void> all;
  for (const auto& handle : open_handles())
    if (auto saved = persist_doc(*handle, true); !saved && all) all = std::move(saved);
  return all;
}

EngineResult<void> ChatDocs::shutdown_workers() {
  if (const std::size_t left = tasks_->shutdown(kShutdownWait); left != 0)
    TAVIK_LOG_WARN(kTarget, "document tasks were still running at shutdown", {"tasks", left});
  return flush_all();
}

std::size_t ChatDocs::restore_lost_chats(const std::function<std::string(std::string_view)>& title_of) {
  if (!deps_.workspace) return 0;
  auto& store = *deps_.store;
  auto ids = store.document_ids();
  if (!ids) {
    TAVIK_LOG_WARN(kTarget, "chat documents could not be listed", {"error", ids.error().display()});
    return 0;
  }
  std::size_t restored = 0;
  for (const std::string& id : *ids) {
    if (deps_.workspace->chat_deleted(id)) continue;
    if (auto known = deps_.workspace->chat(id); !known || *known) continue;
    auto stored = store.load_snapshot_with_cursor(id);
    if (!stored || !*stored) continue;
    // The registry's and other records are no chat documents, and a backup
    // copy names the chat it backs up rather than its own key.
    auto crdt_doc = crdt::Doc::create();
    if (!crdt_doc.import((*stored)->bytes)) continue;
    auto doc = doc::SessionDoc::from_doc(std::move(crdt_doc));
    if (doc->chat_id() != id) continue;
    const std::vector<doc::SessionMessageEntry> entries = doc->read_entries();
    const std::vector<doc::QueuedMessage> queued = doc->read_queue();

    proto::Chat chat;
    chat.id = id;
    chat.device_id = deps_.device_id;
    // Its first entry, or the first message still waiting in its queue
    // (nothing ran yet), or, for a chat that holds nothing, now.
    std::int64_t created = entries.empty() ? base::now_ms() : entries.front().created_at;
    if (!queued.empty() && (entries.empty() || queued.front().issued_at < created)) created = queued.front().issued_at;
    chat.created_at = base::Timestamp::from_ms(created);
    if (!entries.empty()) chat.last_message_at = base::Timestamp::from_ms(entries.back().created_at);
    std::string request;
    for (const auto& entry : entries) {
      if (entry.role != doc::MessageRole::User) continue;
      for (const auto& part : entry.parts)
        if (const auto* text = std::get_if<doc::MessagePart::Text>(&part.value)) request += text->text;
      break;
    }
    if (request.empty() && !queued.empty()) request = queued.front().text;
    if (std::string title = title_of(request); !title.empty()) chat.title = std::move(title);
    if (auto written = deps_.workspace->import_chat_row(chat); !written) {
      TAVIK_LOG_WARN(kTarget, "lost chat could not be listed again", {"chat", id}, {"error", written.error()});
      continue;
    }
    ++restored;
  }
  if (restored > 0) TAVIK_LOG_WARN(kTarget, "chats listed again from their documents", {"chats", restored});
  return restored;
}

std::vector<std::string> ChatDocs::journaled_unlisted_chats(const std::filesystem::path& journals) const {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
  if (!deps_.workspace) return {};
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(journals, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".jsonl") continue;
    std::error_code size_ec;
    if (it->file_size(size_ec) == 0 || size_ec) continue;
    auto id = store::chat_id_of_key(path.stem().string());
    if (!id || deps_.workspace->chat_deleted(*id)) continue;
    if (auto known = deps_.workspace->chat(*id); !known || *known) continue;
    std::error_code time_ec;
    found.emplace_back(it->last_write_time(time_ec), std::move(*id));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> ids;
  for (auto& [at, id] : found) ids.push_back(std::move(id));
  return ids;
}

std::size_t ChatDocs::restore_journaled_chats(const std::filesystem::path& journals,
                                              const std::vector<std::string>& chats) {
  if (!deps_.workspace) return 0;
  std::size_t restored = 0;
  for (const std::string& id : chats) {
    if (auto known = deps_.workspace->chat(id); !known || *known) continue;
    proto::Chat chat;
    chat.id = id;
    chat.device_id = deps_.device_id;
    std::error_code ec;
    const auto written_at = std::filesystem::last_write_time(store::chat_path(journals, id), ec);
    chat.created_at = ec ? base::Timestamp::from_ms(base::now_ms())
                         : base::Timestamp::from_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::file_clock::to_sys(written_at)
                                                            .time_since_epoch())
                                                        .count());
    if (auto imported = deps_.workspace->import_chat_row(chat); !imported) {
      TAVIK_LOG_WARN(kTarget, "lost chat could not be listed again", {"chat", id}, {"error", imported.error()});
      continue;
    }
    ++restored;
  }
  if (restored > 0) TAVIK_LOG_WARN(kTarget, "chats listed again from their run journals", {"chats", restored});
  return restored;
}

void ChatDocs::spawn_transcript_salvage(const std::filesystem::path& journals) {
  tasks_->spawn([weak = weak_from_this(), journals] { return transcript_salvage(weak, journals); });
}

ChatDocs::Task<void> ChatDocs::transcript_salvage(std::weak_ptr<ChatDocs> weak_docs, std::filesystem::path journals) {
  co_await sleep_for(kSalvageDelay);
  auto docs = weak_docs.lock();
  if (!docs || !docs->deps_.workspace) co_return;
  // The chats as they are now, read from the registry: its chats channel
  // holds nothing until the first write after the start. Later changes are
  // not followed; an unreadable registry leaves nothing to salvage.
  const std::vector<proto::Chat> chats = docs->deps_.workspace->read_chats().value_or(std::vector<proto::Chat>{});
  for (const auto& chat : chats) {
    if (chat.device_id != docs->deps_.device_id) continue;
    // Only a chat that has run here can have lost a transcript.
    std::error_code ec;
    const auto size = std::filesystem::file_size(journals / (chat.id + ".jsonl"), ec);
    if (ec || size == 0) continue;
    const std::expected<void, std::string> salvaged = co_await docs->salvage_chat_transcript(chat.id);
    if (!salvaged)
      TAVIK_LOG_WARN(kTarget, "transcript salvage failed", {"chat", chat.id}, {"error", salvaged.error()});
  }
  co_return;
}

ChatDocs::Task<std::expected<void, std::string>> ChatDocs::salvage_chat_transcript(std::string chat_id) {
  using Failed = std::unexpected<std::string>;
  auto& store = *deps_.store;
  auto current = store.load_snapshot_with_cursor(chat_id);
  if (!current) co_return Failed(current.error().display());
  if (*current) {
    auto crdt_doc = crdt::Doc::create();
    if (auto imported = crdt_doc.import((*current)->bytes); !imported) co_return Failed(imported.error().display());
    auto stored = doc::SessionDoc::from_doc(std::move(crdt_doc));
    if (!stored->read_entries().empty()) co_return std::expected<void, std::string>();  // intact
  }

  auto backup = store.load_snapshot(chat_id + std::string(kBackupSuffix));
  if (!backup) co_return Failed(backup.error().display());
  if (!*backup) co_return std::expected<void, std::string>();
  auto backup_doc = crdt::Doc::create();
  if (auto imported = backup_doc.import(**backup); !imported) co_return Failed(imported.error().display());
  auto source = doc::SessionDoc::from_doc(std::move(backup_doc));
  auto thin = doc::rebuild_thin_doc(*source);
  if (!thin) co_return Failed(thin.error().display());
  const std::vector<doc::SessionMessageEntry> entries = thin->doc->read_entries();
  if (entries.empty()) co_return std::expected<void, std::string>();

  auto opened = open_local(chat_id);
  if (!opened) co_return Failed(opened.error().display());
  const std::shared_ptr<ChatDocHandle> handle = std::move(*opened);
  auto drain_guard = co_await handle->drain_lock().lock();
  std::lock_guard doc_guard(handle->doc_lock_);
  // Only an empty transcript is filled; nothing is ever merged.
  if (handle->doc_.use_count() > 1 || !handle->doc_->read_entries().empty())
    co_return Failed("doc gained entries mid-salvage; aborted");
  for (const auto& entry : entries)
    if (auto pushed = handle->doc_->push_message(entry); !pushed) co_return Failed(pushed.error().display());
  TAVIK_LOG_INFO(kTarget, "transcript salvaged", {"chat", chat_id}, {"entries", entries.size()});
  co_return std::expected<void, std::string>();
}

}  // namespace tavik::engine
