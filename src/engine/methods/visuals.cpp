// Images and visuals that agents show in their running turn.
//
// Every check of a request comes before anything is written, in a fixed
// order, so a request with several faults always gets the same answer. What
// is stored is removed again when no run takes it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "base/log.hpp"
#include "base/co_try.hpp"
#include "base/id.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/sessions/sessions.hpp"
#include "proto/upload_params.hpp"
#include "visual/assets.hpp"
#include "visual/check.hpp"
#include "visual/checker_process.hpp"

namespace tavik::engine {
namespace {

std::unexpected<rpc::RpcError> bad_params(std::string text) {
  return std::unexpected(rpc::RpcError::bad_params(std::move(text)));
}

std::string no_running_turn(std::string_view tool) {
  return "This chat has no running turn on this device; " + std::string(tool) + " only works from inside a turn.";
}

// Whether the chat's run on this device is inside a turn, which can show
// what an agent publishes. Asked before the work; a turn that ends before
// what was stored reaches it takes nothing (see `show`), and what was stored
// goes again.
bool in_turn(const Services& services, std::string_view chat_id) {
  return services.sessions && services.sessions->has_live_turn(chat_id);
}

// Hands the event to the chat's live run; false when no run took it.
bool show(const Services& services, std::string_view chat_id, proto::AgentEvent event) {
  return services.sessions && services.sessions->inject_event(chat_id, std::move(event));
}

// The 64-bit FNV-1a hash: a visual's checks are seeded by its id, so the
// same visual is checked the same way every time.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// What the visual checker found: how many interactions it tried and what the
// script printed.
struct VisualReport {
  std::uint64_t checked_interactions = 0;
  std::vector<std::string> printed;
};

// Who checks a visual next. At most kConcurrentChecks checks run at once,
// and at most one per chat: a chat's next check waits behind its own
// running one, never in front of another chat's, so that one chat's slow
// visuals never hold the checker for all. A check waiting for its turn holds
// no thread, and the wait list is short, so that waiting checks and their
// assets cannot pile up: past it a check is refused at once.
class CheckQueue {
 public:
  static constexpr std::size_t kWaitingPerChat = 2;
  static constexpr std::size_t kWaiting = 4;  // of all chats together

  static CheckQueue& shared() {
    static auto* queue = new CheckQueue;  // never destroyed: turns may be given back at exit
    return *queue;
  }

  // A turn to check; given back when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(CheckQueue* queue, std::string chat) : queue_(queue), chat_(std::move(chat)) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), chat_(std::move(other.chat_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (queue_) queue_->give_back(chat_);
    }

   private:
    CheckQueue* queue_ = nullptr;
    std::string chat_;
  };

  // A turn for a check of `chat`, waited for at most kCheckLimit; else the
  // refusal's text.
  Task<std::expected<Turn, std::string>> take(std::string chat) {
    auto waiter = std::make_shared<Waiter>();
    waiter->chat = chat;
    {
      std::lock_guard lock(mutex_);
      // Every waiter that could run has been given its turn already.
      if (running_.size() < static_cast<std::size_t>(visual::kConcurrentChecks) && !running_.contains(chat)) {
        running_.insert(chat);
        co_return Turn(this, std::move(chat));
      }
      const auto of_chat = std::ranges::count_if(waiting_, [&](const auto& w) { return w->chat == chat; });
      if (static_cast<std::size_t>(of_chat) >= kWaitingPerChat)
        co_return std::unexpected(std::string(kChatChecksWaitingText));
      if (waiting_.size() >= kWaiting) co_return std::unexpected(std::string(kCheckerFullText));
      waiting_.push_back(waiter);
    }
    TAVIK_LOG_DEBUG(kVisualsLog, "visual check waits for its turn", {"chat", chat});
    // However this task ends, the place in the list, or the turn given
    // while it was not looking, goes back.
    Leaving leaving{this, waiter};
    const auto until = std::chrono::steady_clock::now() + visual::kCheckLimit;
    while (true) {
      const std::uint64_t seen = waiter->granted.version();
      {
        std::lock_guard lock(mutex_);
        if (waiter->has_turn) {
          leaving.waiter.reset();
          co_return Turn(this, std::move(chat));
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !co_await waiter->granted.wait_past_within(seen, left)) {
        std::lock_guard lock(mutex_);
        if (!waiter->has_turn) co_return std::unexpected(std::string(visual::kCheckerBusyText));
      }
    }
  }

 private:
  static constexpr std::string_view kVisualsLog = "tavik_engine::visuals";
  static constexpr std::string_view kChatChecksWaitingText =
      "this chat already has 2 visual checks waiting for the checker; show another once they are done";
  static constexpr std::string_view kCheckerFullText =
      "the visual checker is busy with other chats' checks; try again in a moment";

  struct Waiter {
    std::string chat;
    bool has_turn = false;  // guarded by the queue's mutex_
    async::ChangeNotifier granted;
  };
  // Leaves the list with its waiter, or gives back the turn it was given.
  struct Leaving {
    CheckQueue* queue;
    std::shared_ptr<Waiter> waiter;
    ~Leaving() {
      if (!waiter) return;
      bool had_turn = false;
      {
        std::lock_guard lock(queue->mutex_);
        had_turn = waiter->has_turn;
        std::erase(queue->waiting_, waiter);
      }
      if (had_turn) queue->give_back(waiter->chat);
    }
  };

  CheckQueue() = default;

  void give_back(const std::string& chat) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex_);
      running_.erase(chat);
      // In the order they came, the first whose chat has no check running.
      for (auto it = waiting_.begin();
           it != waiting_.end() && running_.size() < static_cast<std::size_t>(visual::kConcurrentChecks);) {
        if (running_.contains((*it)->chat)) {
          ++it;
          continue;
        }
        running_.insert((*it)->chat);
        (*it)->has_turn = true;
        woken.push_back(*it);
        it = waiting_.erase(it);
      }
    }
    for (const auto& w : woken) w->granted.notify();
  }

  std::mutex mutex_;  // guards the fields below and the waiters' turns; never held across a wait
  std::set<std::string, std::less<>> running_;  // the chats whose check runs
  std::deque<std::shared_ptr<Waiter>> waiting_;  // in the order they came
};

// Checks the script with its files on a thread of its own, and waits for it
// without holding a thread: a check runs up to its time limit, and checks
// running must never fill the engine's blocking pool, which every file read
// needs. The check runs in a child process that is killed at its deadline,
// so the thread always ends, and nothing in the visual reaches the engine
// itself.
rpc::Task<std::expected<VisualReport, std::string>> check_visual(std::string script, std::uint64_t seed,
                                                            std::vector<proto::VisualAsset> assets) {
  using Outcome = std::expected<VisualReport, std::string>;
  std::function<Outcome()> job = [script = std::move(script), seed, assets = std::move(assets)]() -> Outcome {
    visual::AssetFiles files;
    for (const auto& asset : assets) files.emplace(asset.name, std::make_shared<const std::string>(asset.bytes));
    auto checked = visual::check_contained(script, seed, visual::Assets::from(std::move(files)));
    if (!checked) return std::unexpected(std::move(checked.error().message));
    return VisualReport{checked->interactions, std::move(checked->prints)};
  };
  auto got = co_await on_own_thread("visual-check", std::move(job));
  if (!got) co_return std::unexpected(std::string("the visual check ended without an answer"));
  co_return std::move(*got);
}

struct PublishedImage {
  std::string id, name, mime_type;
  std::uint64_t bytes = 0;
  static constexpr auto json = json::record<PublishedImage>(
      "PublishedImage", json::field<&PublishedImage::id>("id"), json::field<&PublishedImage::name>("name"),
      json::field<&PublishedImage::mime_type>("mimeType"), json::field<&PublishedImage::bytes>("bytes"));
};

struct PublishedVisual {
  std::string id, title;
  std::uint64_t checked_interactions = 0;
  std::vector<std::string> printed;
  static constexpr auto json = json::record<PublishedVisual>(
      "PublishedVisual", json::field<&PublishedVisual::id>("id"), json::field<&PublishedVisual::title>("title"),
      json::field<&PublishedVisual::checked_interactions>("checkedInteractions"),
      json::field<&PublishedVisual::printed>("printed"));
};

// A visual that passed its check and is stored: its script's path.
struct Stored {
  std::string path;
  VisualReport report;
};

// Shown in the calling chat's own turn; a request naming another chat is refused.
template <class Params>
rpc::Task<rpc::RpcResult<void>> in_calling_chat(std::string_view method, AgentGate& gate, Params& p) {
  co_return gate.bind_calling_chat(method, p.chat_id);
}

}  // namespace

void add_visual_methods(MethodTable& table) {
  table.add({"PublishImage", {.agents = true, .calling_chat = true},
             handler<proto::PublishImageParams>([](MethodCall call, proto::PublishImageParams p) -> Reply<PublishedImage> {
               constexpr std::string_view kTool = "show_image";
               if (!in_turn(*call.services, p.chat_id)) co_return failure_reply(no_running_turn(kTool));
               auto bytes = p.decode_data();
               if (!bytes) co_return bad_params(std::move(bytes.error()));
               const std::string id = "img:" + base::new_id();
               auto uploads = call.services->uploads;
               auto stored = co_await blocking([&] {
                 return uploads->store_shown_image(id, p.name, *bytes);
               });
               if (!stored) co_return bad_params(stored.error().display());
               proto::AgentEvent::GeneratedImage shown{id, stored->path.string(), p.name, stored->mime_type};
               if (!show(*call.services, p.chat_id, proto::AgentEvent{std::move(shown)})) {
                 std::error_code ec;
                 std::filesystem::remove(stored->path, ec);
                 co_return failure_reply(no_running_turn(kTool));
               }
               co_return PublishedImage{id, std::move(p.name), std::move(stored->mime_type), stored->bytes};
             }),
             screen<proto::PublishImageParams>([](AgentGate& gate, proto::PublishImageParams& p) {
               return in_calling_chat("PublishImage", gate, p);
             })});
  table.add({"PublishVisual", {.agents = true, .calling_chat = true},
             handler<proto::PublishVisualParams>([](MethodCall call, proto::PublishVisualParams p) -> Reply<PublishedVisual> {
               constexpr std::string_view kTool = "show_visual";
               auto title = p.shown_title();
               if (!title) co_return bad_params(std::move(title.error()));
               if (auto script = p.check_script(); !script) co_return bad_params(std::move(script.error()));
               if (!in_turn(*call.services, p.chat_id)) co_return failure_reply(no_running_turn(kTool));
               // The assets are decoded only once the check has its turn.
               auto turn = co_await CheckQueue::shared().take(p.chat_id);
               if (!turn) co_return failure_reply(std::move(turn.error()));
               const std::string id = "v:" + base::new_id();
               auto assets = p.decode_assets();
               if (!assets) co_return bad_params(std::move(assets.error()));
               auto uploads = call.services->uploads;
               auto checking = check_visual(p.script, fnv1a(id), *assets);
               auto checked = co_await std::move(checking);
               if (!checked) co_return bad_params("visual script failed: " + checked.error());
               auto store = [&]() -> rpc::RpcResult<Stored> {
                 if (auto saved = uploads->store_visual_assets(id, *assets); !saved)
                   return std::unexpected(rpc::RpcError::failed(saved.error().display()));
                 auto path = uploads->store_visual(id, p.script);
                 if (!path) {
                   uploads->remove_visual(id);
                   return std::unexpected(rpc::RpcError::failed(path.error().display()));
                 }
                 return Stored{std::move(*path), std::move(*checked)};
               };
               auto working = blocking(std::move(store));
               TAVIK_CO_TRY(outcome, co_await std::move(working));
               proto::AgentEvent::Visual shown{id, outcome.path, *title};
               if (!show(*call.services, p.chat_id, proto::AgentEvent{std::move(shown)})) {
                 uploads->remove_visual(id);
                 co_return failure_reply(no_running_turn(kTool));
               }
               co_return PublishedVisual{id, std::move(*title), outcome.report.checked_interactions,
                                         std::move(outcome.report.printed)};
             }),
             screen<proto::PublishVisualParams>([](AgentGate& gate, proto::PublishVisualParams& p) {
               return in_calling_chat("PublishVisual", gate, p);
             })});
}

}  // namespace tavik::engine
