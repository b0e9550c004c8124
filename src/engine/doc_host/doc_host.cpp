#include "engine/doc_host/doc_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <unordered_set>

#include "base/hash.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "doc/rebuild.hpp"
#include "engine/core/runtime.hpp"
#include "engine/repos/project_actions.hpp"
#include "engine/repos/repos.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/chat_persistence.hpp"
#include "store/docs_store.hpp"
#include "store/transcript_history.hpp"

namespace tavik::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine::doc_host";
constexpr std::string_view kAttachedFallback = "See the attached image(s).";
// The least an open document is reckoned to take in memory.
constexpr std::uint64_t kDocFloorBytes = 512 << 10;
// How long shutdown waits for the host's tasks to end.
constexpr auto kShutdownWait = std::chrono::seconds(10);

bool blank(std::string_view text) { return base::trim_ascii_space(text).empty(); }

EngineError not_hosted(std::string_view device, std::string_view chat) {
  return EngineError::other("device " + std::string(device) + " does not host chat " + std::string(chat));
}

const doc::QueuedMessage* find_message(const QueueList& queue, std::string_view id) {
  for (const auto& m : queue)
    if (m.id == id) return &m;
  return nullptr;
}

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
  auto slash = attachment.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? attachment : attachment.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kImages[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "tif", "tiff"};
  return std::find(std::begin(kImages), std::end(kImages), ext) != std::end(kImages);
}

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

std::string queued_text(std::string text, const std::vector<std::string>& attachments) {
  if (!attachments.empty() && blank(text)) return std::string(kAttachedFallback);
  return text;
}

std::string queued_message_prompt(std::string_view text, const std::vector<std::string>& attachments) {
  if (attachments.empty()) return std::string(text);
  const bool images = std::all_of(attachments.begin(), attachments.end(), [](const auto& a) { return image_name(a); });
  static constexpr std::string_view kImagesHeading = "Attached images (local files — open them to view):";
  static constexpr std::string_view kFilesHeading = "Attached files (local files):";
  const std::string block = attachment_block(images ? kImagesHeading : kFilesHeading, attachments);
  const std::string images_block = attachment_block(kImagesHeading, attachments);
  std::string body(text);
  if (body.ends_with(block)) {
    body.resize(body.size() - block.size());
  } else if (body.ends_with(images_block)) {
    body.resize(body.size() - images_block.size());
  }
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

// --- the chat handle ----------------------------------------------------------

struct ChatDocHandle::Channels {
  explicit Channels(QueueList queue) : queue(std::move(queue)) {}
  async::WatchSender<TranscriptSnapshot> transcript{TranscriptSnapshot{}};
  async::WatchSender<QueueList> queue;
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
  const auto entries = doc_->read_entries_shared();
  for (const auto& e : entries)
    if (e->id == message_id) return {};
  doc::SessionMessageEntry entry;
  entry.id = std::string(message_id);
  entry.role = doc::MessageRole::User;
  entry.parts.push_back(doc::MessagePart{doc::MessagePart::Text{.id = "t0", .text = std::string(text)}});
  entry.created_at = created_ms;
  entry.device_id = device_id_;
  entry.status = doc::MessageStatus::Complete;
  return doc_->push_message(entry);
}

doc::DocResult<void> ChatDocHandle::note_turn_failure(std::string_view turn_id, std::string_view text) {
  const std::string note_id = std::string(turn_id) + "-interrupted";
  bool present = false;
  for (const auto& e : doc_->read_entries_shared())
    if (e->id == note_id) present = true;
  if (present) return {};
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
  std::vector<Abandoned> marked;
  bool changed = false;
  for (const auto& e : doc_->read_entries_shared()) {
    if (e->role != doc::MessageRole::Assistant || e->device_id != device_id_) continue;
    for (const auto& part : e->parts) {
      const auto* tool = std::get_if<doc::MessagePart::Tool>(&part.value);
      if (!tool || tool->subagent_status != doc::SubagentStatus::Running) continue;
      auto updated = doc_->update_subagent_chip(tool->id, std::nullopt, std::string("failed"), std::nullopt);
      if (!updated) return std::unexpected(std::move(updated.error()));
      changed = changed || *updated;
    }
    if (e->status != doc::MessageStatus::Streaming) continue;
    auto set = doc_->set_message_status(e->id, doc::MessageStatus::Aborted);
    if (!set) return std::unexpected(std::move(set.error()));
    if (*set) {
      changed = true;
      if (auto noted = doc_->append_error_part(e->id, e->id + "-recovery", note); !noted)
        TAVIK_LOG_WARN(kTarget, "recovery note append failed", {"chat", chat_id_}, {"error", noted.error()});
    }
    marked.push_back(Abandoned{.id = e->id, .created_at = e->created_at});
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
  std::vector<doc::SharedEntry> entries = doc_->read_entries_shared();
  auto baseline = channels_->history->baseline(doc_->doc(), entries);
  auto joined = std::make_shared<const std::vector<doc::SharedEntry>>(doc::join_continuation_shared(std::move(entries)));
  channels_->transcript.send(TranscriptSnapshot{std::move(joined), std::move(baseline)});
}

doc::DocResult<std::size_t> ChatDocHandle::steer_slot(std::string_view message_id) {
  std::lock_guard lock(steer_mutex_);
  const QueueList queue = doc_->read_queue();
  std::erase_if(steer_marks_, [&](const std::string& id) { return !find_message(queue, id); });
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

// --- the host's tasks -----------------------------------------------------------

struct DocHost::TaskTracker {
  std::mutex mutex;  // guards the fields below
  std::condition_variable ended;
  std::size_t live = 0;
  bool closed = false;
  std::optional<asio::any_io_executor> executor;  // of the runtime the host was last reached from
  std::optional<asio::any_io_executor> blocking;  // that runtime's blocking pool
  async::WatchSender<bool> shutdown{false};       // true once the host stops its tasks

  // The executor to run a task on: the caller's runtime, else the last one.
  std::optional<asio::any_io_executor> pick() {
    Runtime* rt = Runtime::current();
    std::lock_guard lock(mutex);
    if (rt) {
      executor = rt->executor();
      blocking = rt->blocking_executor();
    }
    return executor;
  }
  std::optional<asio::any_io_executor> blocking_pool() {
    std::lock_guard lock(mutex);
    return blocking;
  }
};

namespace {

// How long a document stays unsaved after its first change.
constexpr auto kSaveQuiet = std::chrono::seconds(1);
// The salvage pass waits until the engine has settled.
constexpr auto kSalvageDelay = std::chrono::seconds(5);
constexpr std::string_view kBackupSuffix = ".pre-chat2";

// Ends once the host stops its tasks, or is gone.
asio::awaitable<void> until_shutdown(async::WatchReceiver<bool> stop) {
  while (!*stop.borrow()) {
    const bool more = co_await stop.changed();
    if (!more) co_return;
  }
  co_return;
}

// The body raced against the host's shutdown: once that comes, the body
// ends at its next suspension point, its guards releasing what it holds.
asio::awaitable<void> run_tracked(std::function<asio::awaitable<void>()> body, async::WatchReceiver<bool> stop) {
  if (*stop.borrow()) co_return;
  asio::awaitable<void> task = body();
  asio::awaitable<void> stopped = until_shutdown(std::move(stop));
  co_await async::first_of(std::move(task), std::move(stopped));
  co_return;
}

// Sleeps `delay`, in short steps so that a stopping host is not kept
// waiting; false when the host stopped meanwhile.
asio::awaitable<bool> sleep_unless_stopped(std::chrono::milliseconds delay, async::WatchReceiver<bool>& stop) {
  constexpr auto kStep = std::chrono::milliseconds(200);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (*stop.borrow() || stop.is_closed()) co_return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return true;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, kStep));
    co_await timer.async_wait(asio::use_awaitable);
  }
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
    const auto left = *save_at - now;
    asio::awaitable<bool> change = changes.changed();
    const std::optional<bool> changed = co_await async::within(std::move(change), left);
    if (!changed) co_return Wake::SaveDue;
    co_return *changed ? Wake::Changed : Wake::Closed;
  }
  const bool changed = co_await changes.changed();
  co_return changed ? Wake::Changed : Wake::Closed;
}

// Hands the memory of closed documents back to the system, on the blocking
// pool when there is one: nobody waits for it.
void release_memory_soon(const std::optional<asio::any_io_executor>& pool) {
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

// The checkout facts of a run's folder, as the source stamp records them.
struct CheckoutFacts {
  std::string id;
  std::string top;
};

std::optional<CheckoutFacts> checkout_facts(const std::string& cwd) {
  auto id = repos::checkout_id(cwd);
  if (!id) return std::nullopt;
  auto top = repos::run_git(std::filesystem::path(cwd), {"rev-parse", "--path-format=absolute", "--show-toplevel"});
  if (!top) return std::nullopt;
  std::error_code ec;
  auto real = std::filesystem::canonical(*top, ec);
  return CheckoutFacts{std::move(*id), base::decode_utf8_lossy(ec ? *top : real.string())};
}

// The commit HEAD names; none in a repository without commits; the first
// query's failure anywhere else.
EngineResult<std::optional<std::string>> head_commit(const std::string& cwd) {
  const std::filesystem::path folder(cwd);
  auto head = repos::run_git(folder, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (head) return std::optional<std::string>(std::move(*head));
  auto inside = repos::run_git(folder, {"rev-parse", "--is-inside-work-tree"});
  if (inside && *inside == "true") return std::optional<std::string>();
  return std::unexpected(std::move(head.error()));
}

}  // namespace

void DocHost::spawn_background(std::function<Task<void>()> body) {
  auto tracker = tasks_;
  auto ex = tracker->pick();
  if (!ex) return;
  {
    std::lock_guard lock(tracker->mutex);
    if (tracker->closed) return;
    ++tracker->live;
  }
  asio::co_spawn(*ex, run_tracked(std::move(body), tracker->shutdown.subscribe()), [tracker](std::exception_ptr) {
    std::lock_guard lock(tracker->mutex);
    --tracker->live;
    tracker->ended.notify_all();
  });
}

DocHost::Task<void> DocHost::drain_pass(std::shared_ptr<ChatDocHandle> handle) {
  co_await drain_command_kind(handle, false);
  co_await drain_queue(std::move(handle));
  co_return;
}

namespace {

DocHost::Task<void> drain_pass_of(std::weak_ptr<DocHost> weak_host, std::shared_ptr<ChatDocHandle> handle) {
  auto host = weak_host.lock();
  if (host) co_await host->drain_pass(std::move(handle));
  co_return;
}

}  // namespace

void DocHost::spawn_drain(std::shared_ptr<ChatDocHandle> handle) {
  spawn_background([weak = weak_from_this(), handle = std::move(handle)] { return drain_pass_of(weak, handle); });
}

void DocHost::start_document_worker(const std::shared_ptr<ChatDocHandle>& handle) {
  spawn_background([weak_host = weak_from_this(), weak_handle = std::weak_ptr<ChatDocHandle>(handle),
                    changes = handle->watch_changes(), follower = handle->watch_changes()] {
    return document_worker(weak_host, weak_handle, changes, follower);
  });
}

void DocHost::start_sessions_follower() {
  const auto& sessions = deps_.sessions;
  if (!sessions) return;
  // The session-activity list once its tracker runs, else the sessions
  // engine's own rows: either changes whenever a session does.
  spawn_background([weak = weak_from_this(), rows = sessions->watch_activity()] {
    return sessions_follower(weak, rows);
  });
}

DocHost::Task<void> DocHost::document_worker(std::weak_ptr<DocHost> weak_host,
                                             std::weak_ptr<ChatDocHandle> weak_handle,
                                             async::WatchReceiver<std::uint64_t> changes,
                                             async::WatchReceiver<std::uint64_t> follower_changes) {
  {
    auto host = weak_host.lock();
    if (!host) co_return;
    host->spawn_background([weak_host, weak_handle, follower_changes] {
      return control_follower(weak_host, weak_handle, follower_changes);
    });
    auto handle = weak_handle.lock();
    if (!handle) co_return;
    co_await host->drain_pass(std::move(handle));
  }
  // Saving waits for a second of quiet after the first change, so a
  // stream of changes is written about once a second.
  std::optional<std::chrono::steady_clock::time_point> save_at;
  for (;;) {
    const Wake woke = co_await next_wake(changes, save_at);
    if (woke == Wake::Closed) co_return;
    auto host = weak_host.lock();
    auto handle = weak_handle.lock();
    if (!host || !handle) co_return;
    if (woke == Wake::Changed) {
      co_await host->publish_and_drain(std::move(handle));
      if (!save_at) save_at = std::chrono::steady_clock::now() + kSaveQuiet;
      continue;
    }
    save_at.reset();
    // With a persistence worker the chat is saved by it.
    if (handle->persistence_ && !handle->persistence_->has_worker()) host->persist_doc(*handle, false);
    // Let go of the document first: eviction leaves alone what others hold.
    handle.reset();
    (void)host->evict_over_budget();
  }
}

DocHost::Task<void> DocHost::publish_and_drain(std::shared_ptr<ChatDocHandle> handle) {
  const auto published = start_blocking(tasks_->blocking_pool(), [handle] {
    handle->publish_messages_if_watched();
    handle->publish_queue();
  });
  co_await drain_pass(handle);
  co_await published->done.wait();
  co_return;
}

DocHost::Task<void> DocHost::control_follower(std::weak_ptr<DocHost> weak_host,
                                              std::weak_ptr<ChatDocHandle> weak_handle,
                                              async::WatchReceiver<std::uint64_t> changes) {
  for (;;) {
    {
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

DocHost::Task<void> DocHost::sessions_follower(std::weak_ptr<DocHost> weak_host,
                                               async::WatchReceiver<std::vector<proto::Session>> sessions) {
  for (;;) {
    const bool more = co_await sessions.changed();
    if (!more) co_return;
    auto host = weak_host.lock();
    if (!host) co_return;
    // A run that ended or a session that went idle may free any queue.
    const std::vector<std::shared_ptr<ChatDocHandle>> handles = host->open_handles();
    for (const auto& handle : handles) co_await host->drain_queue(handle);
  }
}

void DocHost::spawn_transcript_salvage(const std::filesystem::path& journals) {
  spawn_background([weak = weak_from_this(), journals] { return transcript_salvage(weak, journals); });
}

DocHost::Task<void> DocHost::transcript_salvage(std::weak_ptr<DocHost> weak_host, std::filesystem::path journals) {
  co_await sleep_for(kSalvageDelay);
  auto host = weak_host.lock();
  if (!host || !host->deps_.workspace) co_return;
  // The chats as they are now, read from the registry: its chats channel
  // holds nothing until the first write after the start. Later changes are
  // not followed; an unreadable registry leaves nothing to salvage.
  const std::vector<proto::Chat> chats = host->deps_.workspace->read_chats().value_or(std::vector<proto::Chat>{});
  for (const auto& chat : chats) {
    if (chat.device_id != host->deps_.device_id) continue;
    // Only a chat that has run here can have lost a transcript.
    std::error_code ec;
    const auto size = std::filesystem::file_size(journals / (chat.id + ".jsonl"), ec);
    if (ec || size == 0) continue;
    const std::expected<void, std::string> salvaged = co_await host->salvage_chat_transcript(chat.id);
    if (!salvaged)
      TAVIK_LOG_WARN(kTarget, "transcript salvage failed", {"chat", chat.id}, {"error", salvaged.error()});
  }
  co_return;
}

DocHost::Task<std::expected<void, std::string>> DocHost::salvage_chat_transcript(std::string chat_id) {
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

void DocHost::spawn_source_stamp(std::string chat_id, std::string cwd) {
  if (!deps_.workspace) return;
  spawn_background([weak = weak_from_this(), chat_id = std::move(chat_id), cwd = std::move(cwd)] {
    return source_stamp(weak, chat_id, cwd);
  });
}

DocHost::Task<std::optional<proto::ConversationSourceContext>> DocHost::source_context_of(std::string cwd) {
  // The three questions to git run at once on the blocking pool.
  const auto pool = tasks_->blocking_pool();
  auto checkout = std::make_shared<std::optional<CheckoutFacts>>();
  auto branch = std::make_shared<std::optional<EngineResult<std::string>>>();
  auto head = std::make_shared<std::optional<EngineResult<std::optional<std::string>>>>();
  const auto asked_checkout = start_blocking(pool, [checkout, cwd] { *checkout = checkout_facts(cwd); });
  const auto asked_branch = start_blocking(pool, [branch, cwd] { branch->emplace(repos::current_branch(cwd)); });
  const auto asked_head = start_blocking(pool, [head, cwd] { head->emplace(head_commit(cwd)); });
  co_await asked_checkout->done.wait();
  co_await asked_branch->done.wait();
  co_await asked_head->done.wait();

  if (!*checkout || !**branch || (**branch)->empty()) co_return std::nullopt;
  proto::ConversationSourceContext context;
  context.cwd = std::move(cwd);
  context.checkout_id = (*checkout)->id;
  context.repo_root = (*checkout)->top;
  context.branch = ***branch;
  // A head that cannot be read leaves the commit out, not the record.
  if (**head) context.head_sha = ***head;
  context.observed_at = base::Timestamp::from_ms(base::now_ms());
  co_return context;
}

DocHost::Task<void> DocHost::source_stamp(std::weak_ptr<DocHost> weak_host, std::string chat_id, std::string cwd) {
  auto host = weak_host.lock();
  if (!host || !host->deps_.workspace) co_return;
  // Outside a checkout, or without a branch, there is nothing to record.
  const std::optional<proto::ConversationSourceContext> context = co_await host->source_context_of(cwd);
  if (!context) co_return;
  if (auto stored = host->deps_.workspace->set_chat_source_context(chat_id, *context); !stored) {
    TAVIK_LOG_WARN(kTarget, "conversation source stamp failed", {"chat", chat_id}, {"error", stored.error()});
    co_return;
  }
  TAVIK_LOG_DEBUG("first_word", "source context: stamped", {"chat", chat_id});
  co_return;
}

// --- the host -------------------------------------------------------------------

DocHost::DocHost(DocHostDeps deps) : deps_(std::move(deps)), tasks_(std::make_shared<TaskTracker>()) {}

std::shared_ptr<DocHost> DocHost::create(DocHostDeps deps) {
  std::shared_ptr<SessionsEngine> sessions = deps.sessions;
  std::shared_ptr<DocHost> host(new DocHost(std::move(deps)));
  if (sessions) sessions->listen(host);
  host->start_sessions_follower();
  return host;
}

DocHost::~DocHost() {
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->closed = true;
  }
  tasks_->shutdown.send(true);
  std::unordered_map<std::string, std::shared_ptr<ChatDocHandle>> open;
  {
    std::lock_guard lock(map_mutex_);
    open.swap(open_);
  }
  open.clear();
}

proto::HarnessId DocHost::default_harness() const {
  return deps_.mock_harness ? proto::HarnessId::Mock : proto::HarnessId::Codex;
}

std::int64_t DocHost::now() const { return deps_.clock ? deps_.clock() : base::now_ms(); }

void DocHost::lift_quiesce() {
  if (quiesced_.exchange(false)) kick_drains();
}

void DocHost::kick_drains() {
  for (auto& handle : open_handles()) spawn_drain(std::move(handle));
}

void DocHost::pause_all_queues() {
  for (const auto& handle : open_handles()) handle->set_queue_pause(QueuePause::Shutdown);
}

std::vector<std::shared_ptr<ChatDocHandle>> DocHost::open_handles() const {
  std::lock_guard lock(map_mutex_);
  std::vector<std::shared_ptr<ChatDocHandle>> handles;
  handles.reserve(open_.size());
  for (const auto& [id, handle] : open_) handles.push_back(handle);
  return handles;
}

std::size_t DocHost::open_count() const {
  std::lock_guard lock(map_mutex_);
  return open_.size();
}

bool DocHost::evict_over_budget() {
  std::lock_guard open_lock(open_lock_);
  auto over = [](std::size_t count, std::uint64_t bytes) {
    return count > kOpenDocsBudget || bytes > kOpenDocsBytesBudget;
  };
  auto usage = [this] {  // with the map's lock held
    std::uint64_t bytes = 0;
    for (const auto& [id, handle] : open_) bytes += handle->estimated_bytes();
    return std::pair{open_.size(), bytes};
  };

  std::vector<std::pair<std::int64_t, std::string>> candidates;
  {
    std::lock_guard lock(map_mutex_);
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
    {
      std::lock_guard lock(map_mutex_);
      const auto [count, bytes] = usage();
      if (!over(count, bytes)) return false;
      auto it = open_.find(chat);
      if (it == open_.end()) continue;
      ChatDocHandle& handle = *it->second;
      // In use: watched, or its document shared with a run or a stream.
      if (handle.channels_->transcript.receiver_count() > 0 || handle.channels_->queue.receiver_count() > 0 ||
          handle.doc_.use_count() > 1)
        continue;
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
    }
    persist_doc(*evicted, true);
    TAVIK_LOG_DEBUG(kTarget, "doc evicted (LRU)", {"chat", chat});
    closed_any = true;
  }
  std::lock_guard lock(map_mutex_);
  const auto [count, bytes] = usage();
  return over(count, bytes);
}

EngineResult<std::shared_ptr<ChatDocHandle>> DocHost::open_local(std::string_view chat_id) {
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
  // Leases that were running when the document was last saved run out again.
  for (const auto& message : *handle->channels_->queue.borrow())
    if (const auto* lease = editing_gate(message))
      arm_queue_edit_expiry(handle, message.id, lease->lease_id, lease->expires_at_ms);
  start_document_worker(handle);
  // Closing idle documents past the budget is no part of this open: on a
  // runtime it runs on the blocking pool while the caller reads its chat.
  if (auto pool = Runtime::current() ? tasks_->blocking_pool() : std::nullopt) {
    asio::post(*pool, [weak = weak_from_this()] {
      if (auto host = weak.lock()) (void)host->evict_over_budget();
    });
  } else {
    (void)evict_over_budget();
  }
  return handle;
}

EngineResult<std::shared_ptr<ChatDocHandle>> DocHost::load(std::string_view chat_id) {
  const std::string id(chat_id);
  auto& store = deps_.store;
  auto stored = store->load_snapshot_with_cursor(id);
  if (!stored) return std::unexpected(EngineError(std::move(stored.error())));

  std::shared_ptr<doc::SessionDoc> doc;
  store::ChatPersistenceStart start;
  if (!*stored) {
    auto created = doc::SessionDoc::init(id);
    if (!created) return std::unexpected(EngineError(std::move(created.error())));
    doc = std::move(*created);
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
    auto crdt_doc = crdt::Doc::create();
    if (auto imported = crdt_doc.import((*stored)->bytes); !imported)
      return std::unexpected(EngineError::other("snapshot import failed: " + imported.error().display()));
    doc = doc::SessionDoc::from_doc(std::move(crdt_doc));
    const bool verified = store->snapshot_cursor_verified(id).value_or(false);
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

EngineResult<void> DocHost::focus_chat(std::string_view chat_id) {
  auto handle = open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const std::uint64_t stamp = focus_counter_.fetch_add(1) + 1;
  auto& held = (*handle)->focus_stamp_;
  std::uint64_t current = held.load();
  while (current < stamp && !held.compare_exchange_weak(current, stamp)) {
  }
  return {};
}

void DocHost::purge_chat(std::string_view chat_id) {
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

void DocHost::persist_doc(ChatDocHandle& handle, bool urgent) {
  if (handle.persistence_) store::persist_task(*handle.persistence_, urgent, true);
}

EngineResult<void> DocHost::flush_all() {
  for (const auto& handle : open_handles()) persist_doc(*handle, true);
  return {};
}

EngineResult<void> DocHost::shutdown_workers() {
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->closed = true;
  }
  tasks_->shutdown.send(true);
  {
    std::unique_lock lock(tasks_->mutex);
    if (!tasks_->ended.wait_for(lock, kShutdownWait, [&] { return tasks_->live == 0; }))
      TAVIK_LOG_WARN(kTarget, "document tasks were still running at shutdown", {"tasks", tasks_->live});
  }
  return flush_all();
}

// --- queueing -------------------------------------------------------------------

EngineResult<std::string> DocHost::queue_message_with_transfers(std::string_view chat_id, std::string text,
                                                                std::vector<std::string> attachments,
                                                                bool hold_for_turn_end,
                                                                std::vector<AttachmentTransfer> /*transfers*/) {
  auto handle = open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  doc::QueuedMessage message;
  message.id = base::new_id();
  message.text = doc_host::queued_text(std::move(text), attachments);
  message.attachments = std::move(attachments);
  message.hold_for_turn_end = hold_for_turn_end;
  message.issued_by = deps_.device_id;
  message.issued_at = now();
  if (auto pushed = (*handle)->doc()->push_queued(message); !pushed)
    return std::unexpected(EngineError(std::move(pushed.error())));
  // The reply tells the person the message is queued: it is saved first.
  persist_doc(**handle, false);
  (*handle)->publish_queue();
  // The change alone may reach a drain before the pause is lifted: the
  // resumed queue gets a pass of its own.
  if ((*handle)->resume_for_new_message()) spawn_drain(*handle);
  unarchive_on_send(chat_id);
  return message.id;
}

EngineResult<std::string> DocHost::queue_command_with_transfers(std::string_view chat_id,
                                                                doc::SessionCommandPayload command,
                                                                std::vector<AttachmentTransfer> /*transfers*/) {
  TAVIK_LOG_DEBUG("first_word", "queue command", {"chat", chat_id});
  auto handle = open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const auto& doc = (*handle)->doc();
  doc::SessionCommandEntry entry;
  entry.id = base::new_id();
  entry.issued_at = now();
  entry.issued_by = deps_.device_id;
  if (auto entries = doc->read_entries_shared(); !entries.empty())
    entry.based_on = doc::CommandBasedOn{entries.back()->id, std::nullopt};
  entry.expires_at = entry.issued_at + doc::kCommandLifetimeMs;
  const bool sends = std::holds_alternative<doc::SessionCommandPayload::Run>(command.value) ||
                     std::holds_alternative<doc::SessionCommandPayload::Steer>(command.value);
  entry.payload = std::move(command);
  if (auto queued = doc->queue_command(entry); !queued) return std::unexpected(EngineError(std::move(queued.error())));
  persist_doc(**handle, false);
  if (sends) unarchive_on_send(chat_id);
  return entry.id;
}

EngineResult<bool> DocHost::move_queued_message(std::string_view chat_id, std::string_view message_id,
                                                std::uint64_t to_index) {
  auto handle = open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const auto& doc = (*handle)->doc();
  // The target is clamped to the last place here, so that a far index and
  // the last one are the same move.
  const std::size_t length = doc->read_queue().size();
  const std::size_t target = length == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(to_index, length - 1));
  auto moved = doc->move_queued(message_id, target);
  if (!moved) return std::unexpected(EngineError(std::move(moved.error())));
  if (*moved) (*handle)->publish_queue();
  return *moved;
}

EngineResult<bool> DocHost::update_queued_message(std::string_view chat_id, std::string_view message_id,
                                                  std::string_view text) {
  auto handle = open_local(chat_id);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto changed = (*handle)->doc()->set_queued_text(message_id, text, now());
  if (!changed) return std::unexpected(EngineError(std::move(changed.error())));
  if (*changed) (*handle)->publish_queue();
  return *changed;
}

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
    if ((*space)->device_id != deps_.device_id)
      return std::unexpected(EngineError::other("Project belongs to another device"));
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical((*space)->path, ec);
    if (ec) return std::unexpected(EngineError::other(ec.message()));
    const std::filesystem::path repo = std::filesystem::canonical(spec.repo_path, ec);
    if (ec) return std::unexpected(EngineError::other(ec.message()));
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
  if (!outcome) {
    SetupOutcome failed;
    failed.setup_error = outcome.error().display();
    outcome = std::move(failed);
  }
  deps_.project_actions->record_setup_handoff(chat_id, command_id, std::move(*outcome));
}

void DocHost::unarchive_on_send(std::string_view chat_id) {
  if (!deps_.workspace) return;
  auto chat = deps_.workspace->chat(chat_id);
  if (!chat || !*chat || !(*chat)->archived) return;
  if (auto done = deps_.workspace->set_chat_archived(chat_id, false); !done)
    TAVIK_LOG_WARN(kTarget, "unarchive on send failed", {"chat", chat_id}, {"error", done.error()});
}

bool DocHost::expire_lease(ChatDocHandle& handle, const doc::QueuedMessage& message,
                           const doc::QueueDeliveryGate::Editing& lease) {
  doc::QueueDeliveryGate gate{doc::QueueDeliveryGate::ReviewRequired{lease.lease_id, lease.owner_device_id, now(),
                                                                     lease.base_text_hash}};
  auto changed = handle.doc()->set_queued_delivery_gate(message.id, std::move(gate));
  if (!changed || !*changed) return false;
  handle.publish_queue();
  persist_doc(handle, false);
  return true;
}

void DocHost::arm_queue_edit_expiry(const std::shared_ptr<ChatDocHandle>& handle, std::string message_id,
                                    std::string lease_id, std::int64_t expires_at_ms) {
  const std::int64_t delay = std::max<std::int64_t>(0, expires_at_ms - now());
  spawn_background([weak = weak_from_this(), handle, message_id = std::move(message_id),
                    lease_id = std::move(lease_id), expires_at_ms, delay,
                    stop = tasks_->shutdown.subscribe()]() mutable -> Task<void> {
    if (!co_await sleep_unless_stopped(std::chrono::milliseconds(delay), stop)) co_return;
    auto host = weak.lock();
    if (!host) co_return;
    bool expired = false;
    {
      auto guard = co_await handle->drain_lock().lock();
      const QueueList queue = handle->doc()->read_queue();
      const auto* message = find_message(queue, message_id);
      const auto* lease = message ? editing_gate(*message) : nullptr;
      // A renewal, a finish or a new lease superseded this one.
      if (!lease || lease->lease_id != lease_id || lease->expires_at_ms != expires_at_ms) co_return;
      if (host->now() < expires_at_ms) co_return;
      expired = host->expire_lease(*handle, *message, *lease);
    }
    if (expired) co_await host->drain_queue(handle);
  });
}

// --- queued-message edits -------------------------------------------------------

EngineResult<void> DocHost::check_hosted(std::string_view chat_id) const {
  if (deps_.workspace && !deps_.workspace->is_host(chat_id)) return std::unexpected(not_hosted(deps_.device_id, chat_id));
  return {};
}

DocHost::Task<EngineResult<bool>> DocHost::remove_queued_message(std::string chat_id, std::string message_id) {
  if (auto hosted = check_hosted(chat_id); !hosted) co_return std::unexpected(std::move(hosted.error()));
  auto handle = open_local(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto h = std::move(*handle);
  auto guard = co_await h->drain_lock().lock();
  auto removed = h->doc()->remove_queued(message_id);
  if (!removed) co_return std::unexpected(EngineError(std::move(removed.error())));
  if (*removed) h->publish_queue();
  co_return *removed;
}

DocHost::Task<EngineResult<BeginQueuedMessageEditOutcome>> DocHost::lease_queued_edit(std::string chat_id,
                                                                                      std::string message_id,
                                                                                      std::string editor_device,
                                                                                      std::string editor_instance) {
  using Outcome = BeginQueuedMessageEditOutcome;
  if (auto hosted = check_hosted(chat_id); !hosted) co_return std::unexpected(std::move(hosted.error()));
  auto handle = open_local(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto h = std::move(*handle);
  auto guard = co_await h->drain_lock().lock();
  const QueueList queue = h->doc()->read_queue();
  const auto* message = find_message(queue, message_id);
  if (!message) co_return Outcome{queue_edit::Missing{}};
  const std::int64_t at = now();
  if (const auto* lease = editing_gate(*message)) {
    const bool expired = at >= lease->expires_at_ms;
    const bool same_editor = lease->owner_device_id == editor_device && lease->owner_instance_id == editor_instance;
    if (!expired && !same_editor) co_return Outcome{queue_edit::Locked{lease->owner_device_id, lease->expires_at_ms}};
  }
  doc::QueueDeliveryGate::Editing lease{base::new_id(), editor_device, editor_instance, at, at + kQueueEditLeaseMs,
                                        doc_host::queue_text_hash(message->text)};
  auto written = h->doc()->set_queued_delivery_gate(message_id, doc::QueueDeliveryGate{lease});
  if (!written) co_return std::unexpected(EngineError(std::move(written.error())));
  if (!*written) co_return Outcome{queue_edit::Missing{}};
  h->publish_queue();
  persist_doc(*h, false);
  arm_queue_edit_expiry(h, message_id, lease.lease_id, lease.expires_at_ms);
  co_return Outcome{queue_edit::Acquired{lease.lease_id, message->text, message->attachments, lease.base_text_hash,
                                         lease.expires_at_ms}};
}

DocHost::Task<EngineResult<RenewQueuedMessageEditOutcome>> DocHost::renew_queued_edit(std::string chat_id,
                                                                                      std::string message_id,
                                                                                      std::string lease_id) {
  using Outcome = RenewQueuedMessageEditOutcome;
  if (auto hosted = check_hosted(chat_id); !hosted) co_return std::unexpected(std::move(hosted.error()));
  auto handle = open_local(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto h = std::move(*handle);
  auto guard = co_await h->drain_lock().lock();
  const QueueList queue = h->doc()->read_queue();
  const auto* message = find_message(queue, message_id);
  if (!message) co_return Outcome{queue_edit::Missing{}};
  const auto* lease = editing_gate(*message);
  if (!lease || lease->lease_id != lease_id) co_return Outcome{queue_edit::Lost{}};
  const std::int64_t at = now();
  if (at >= lease->expires_at_ms) {
    expire_lease(*h, *message, *lease);
    co_return Outcome{queue_edit::Lost{}};
  }
  doc::QueueDeliveryGate::Editing renewed = *lease;
  renewed.expires_at_ms = at + kQueueEditLeaseMs;
  auto written = h->doc()->set_queued_delivery_gate(message_id, doc::QueueDeliveryGate{renewed});
  if (!written) co_return std::unexpected(EngineError(std::move(written.error())));
  if (!*written) co_return Outcome{queue_edit::Missing{}};
  h->publish_queue();
  arm_queue_edit_expiry(h, message_id, renewed.lease_id, renewed.expires_at_ms);
  co_return Outcome{queue_edit::Renewed{renewed.expires_at_ms}};
}

DocHost::Task<EngineResult<FinishQueuedMessageEditOutcome>> DocHost::commit_queued_edit(
    std::string chat_id, std::string message_id, std::string lease_id, proto::FinishQueuedMessageEditAction action,
    std::optional<std::string> text, std::optional<std::vector<std::string>> attachments,
    std::optional<std::string> expected_text_hash) {
  using Outcome = FinishQueuedMessageEditOutcome;
  using Action = proto::FinishQueuedMessageEditAction;
  if (auto hosted = check_hosted(chat_id); !hosted) co_return std::unexpected(std::move(hosted.error()));
  if (action == Action::Commit && (!text || !expected_text_hash))
    co_return std::unexpected(EngineError::other("commit requires text and expectedTextHash"));
  auto handle = open_local(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto h = std::move(*handle);
  {
    auto guard = co_await h->drain_lock().lock();
    const QueueList queue = h->doc()->read_queue();
    const auto* message = find_message(queue, message_id);
    if (!message) co_return Outcome{queue_edit::Missing{}};
    const std::string* base_hash = nullptr;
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
        if (*expected_text_hash != *base_hash || doc_host::queue_text_hash(message->text) != *base_hash)
          co_return Outcome{queue_edit::Conflict{message->text}};
        const auto& carried = attachments ? *attachments : message->attachments;
        new_text = doc_host::queued_text(*text, carried);
        new_attachments = std::move(attachments);
        break;
      }
      case Action::Discard:
        new_text = std::string();
        break;
      case Action::Cancel:
      case Action::ReleaseUnchanged:
        break;
    }
    auto found = h->doc()->finish_queued_edit_with_attachments(message_id, std::move(new_text),
                                                               std::move(new_attachments), now());
    if (!found) co_return std::unexpected(EngineError(std::move(found.error())));
    if (!*found) co_return Outcome{queue_edit::Missing{}};
    h->publish_queue();
    persist_doc(*h, false);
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

DocHost::Task<EngineResult<bool>> DocHost::take_and_deliver(std::shared_ptr<ChatDocHandle> handle,
                                                            std::string message_id, DeliveryMode mode) {
  auto taken = handle->doc()->take_queued(message_id);
  if (!taken) co_return std::unexpected(EngineError(std::move(taken.error())));
  if (!*taken) co_return false;
  doc::QueuedMessage message = std::move(**taken);
  handle->forget_steer_mark(message.id);
  const QueuePause was_paused = handle->set_queue_pause(QueuePause::None);
  handle->publish_queue();
  auto delivered = co_await deliver_now(handle, message, mode);
  if (!delivered) {
    handle->set_queue_pause(was_paused);
    (void)handle->doc()->insert_queued(0, message);
    handle->publish_queue();
    co_return std::unexpected(std::move(delivered.error()));
  }
  co_return true;
}

DocHost::Task<EngineResult<bool>> DocHost::send_queued_message_now(std::string chat_id, std::string message_id) {
  if (auto hosted = check_hosted(chat_id); !hosted) co_return std::unexpected(std::move(hosted.error()));
  auto handle = open_local(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto h = std::move(*handle);
  auto guard = co_await h->drain_lock().lock();
  const QueueList queue = h->doc()->read_queue();
  const auto* message = find_message(queue, message_id);
  if (!message) co_return false;
  if (message->delivery_gate)
    co_return std::unexpected(EngineError::other("queued message is blocked for editing or review"));
  co_return co_await take_and_deliver(h, message_id, DeliveryMode::StopThenSend);
}

DocHost::Task<EngineResult<bool>> DocHost::steer_queued_message(std::string chat_id, std::string message_id) {
  if (auto hosted = check_hosted(chat_id); !hosted) co_return std::unexpected(std::move(hosted.error()));
  auto handle = open_local(chat_id);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto h = std::move(*handle);
  auto guard = co_await h->drain_lock().lock();
  const QueueList queue = h->doc()->read_queue();
  const auto* message = find_message(queue, message_id);
  if (!message) co_return false;
  if (!missing_row_attachments(*message).empty())
    co_return std::unexpected(EngineError::other("this message's images are still uploading"));
  if (message->delivery_gate)
    co_return std::unexpected(EngineError::other("queued message is blocked for editing or review"));
  const auto& sessions = deps_.sessions;
  if (!sessions || !sessions->defers_to_turn_end(chat_id, std::nullopt, proto::RunRequest{}))
    co_return co_await take_and_deliver(h, message_id, DeliveryMode::Steer);

  // The running turn must end first: the message waits at the steer slot.
  auto taken = h->doc()->take_queued(message_id);
  if (!taken) co_return std::unexpected(EngineError(std::move(taken.error())));
  if (!*taken) co_return false;
  const doc::QueuedMessage held = std::move(**taken);
  auto put_back = [&](doc::DocError error) -> EngineResult<bool> {
    h->forget_steer_mark(held.id);
    (void)h->doc()->insert_queued(0, held);
    h->publish_queue();
    return std::unexpected(EngineError(std::move(error)));
  };
  auto slot = h->steer_slot(held.id);
  if (!slot) co_return put_back(std::move(slot.error()));
  if (auto inserted = h->doc()->insert_queued(*slot, held); !inserted) co_return put_back(std::move(inserted.error()));
  h->set_queue_paused(false);
  h->publish_queue();
  co_return true;
}

}  // namespace tavik::engine
