#pragma once
// Periodic diff and git-status synchronisation of this device's checkouts,
// and the diffs the RPC methods ask for: a checkout's diff against HEAD, a
// branch's base or one commit (diff_capture.hpp computes them), one file's
// two sides, and discarding a confirmed working tree. The work of one
// checkout runs one piece at a time on its own lane (checkout_lanes.hpp);
// checkouts do not wait for each other.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/watch.hpp"
#include "engine/checkout_diffs/checkout_lanes.hpp"
#include "engine/core/work_threads.hpp"

#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"
#include "proto/repository_params.hpp"

namespace boost::asio {
class io_context;
}

namespace tavik::engine {

class Repos;
class WorkspaceHost;
namespace repos {
class GitStop;
}
namespace diff {
struct DiffCapture;
}

// Follows the checkouts of the chats somebody watches (while a
// `ChatInterest` is held, and 30 seconds after): each is watched through the
// process's file-watch hub (its git folder only when the tree has more than
// 8,000 folders), captured once a burst of changes has settled for 500 ms,
// and its diff and git status published when they changed (a failed
// capture publishes an empty, partial status). The set of followed
// checkouts is looked at again whenever the chat list changes and every
// 120 seconds; on the tick checkouts without a live watch are captured, and
// checkouts nobody has needed for that long are dropped; once nobody
// follows any chat of a checkout it is dropped at once. At each agent turn's start a snapshot of the chat's working tree is
// kept in a private object store, for the diff of that turn; a snapshot
// (and the fresh one a turn's diff takes) that runs past
// `snapshot_limit` is given up and its git processes are ended.
// The folder below the data folder that holds this process's snapshot
// stores: "turn-snapshots/<process id>-<microseconds since the epoch at
// first use>"; the folders of other runs are left by earlier processes.
const std::string& turn_snapshot_run_id();
std::filesystem::path turn_snapshot_root(const std::filesystem::path& data_dir);

// The private object store of one snapshot, `<root>/<random id>`: git
// writes the snapshot's objects into its "objects" folder and finds every
// other object through `alternates` (the repository's own objects, and a
// base snapshot's store, which it holds). Dropping the last holder removes
// the folder: on the engine's blocking pool inside its runtime, at once
// elsewhere.
class SnapshotStore {
 public:
  SnapshotStore(std::filesystem::path dir, std::string alternates, std::shared_ptr<const SnapshotStore> parent)
      : dir_(std::move(dir)), alternates_(std::move(alternates)), parent_(std::move(parent)) {}
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path objects() const { return dir_ / "objects"; }
  const std::string& alternates() const { return alternates_; }

 private:
  std::filesystem::path dir_;
  std::string alternates_;
  std::shared_ptr<const SnapshotStore> parent_;
};

// One recorded working tree: its tree id, the store that holds it, and the
// untracked paths it left out (a snapshot on top of it leaves them out
// too). Cheap to copy.
struct TreeSnapshot {
  std::string tree;
  std::shared_ptr<const SnapshotStore> store;
  std::shared_ptr<const std::vector<std::string>> excluded;
};

class CheckoutDiffSync : public std::enable_shared_from_this<CheckoutDiffSync> {
 public:
  struct Timings {
    std::chrono::milliseconds resync_after{std::chrono::seconds(120)};
    std::chrono::milliseconds interest_linger{std::chrono::seconds(30)};
    std::chrono::milliseconds capture_delay{500};
    std::chrono::milliseconds tick{std::chrono::seconds(120)};
    std::chrono::milliseconds snapshot_limit{std::chrono::seconds(120)};
  };
  static std::shared_ptr<CheckoutDiffSync> start(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace,
                                                 std::string device_id, Timings timings);
  static std::shared_ptr<CheckoutDiffSync> start_with_timings(std::shared_ptr<Repos> repos,
                                                              std::shared_ptr<WorkspaceHost> workspace,
                                                              std::string device_id, std::chrono::seconds resync_after,
                                                              std::chrono::seconds interest_linger) {
    return start(std::move(repos), std::move(workspace), std::move(device_id),
                 Timings{.resync_after = resync_after, .interest_linger = interest_linger});
  }
  ~CheckoutDiffSync();
  const std::shared_ptr<Repos>& repos() const { return repos_; }
  const std::shared_ptr<WorkspaceHost>& workspace() const { return workspace_; }
  const std::string& device_id() const { return device_id_; }
  // Held while a capture or discard of the checkout at `root` runs.
  std::shared_ptr<std::timed_mutex> checkout_lock(const std::string& root);
  // Held for a whole discard: discards never overlap.
  std::mutex& discard_lock() { return discard_mutex_; }

  // Takes the snapshot of the chat's checkout in the background.
  void note_turn_start(const std::string& chat_id, const std::string& cwd = {});
  // The snapshot `note_turn_start` takes, on the calling thread: kept for
  // the chat when taken (the one it replaces released), the chat's previous
  // one dropped when not (a folder outside git, a failure, the time limit:
  // "turn snapshot timed out after <n>s"). Blocking.
  EngineResult<void> take_turn_snapshot(const std::string& chat_id, const std::string& cwd);
  // The working tree at `root` now, in a store of its own, within the
  // snapshot time limit (a wait for the checkout's lock included); on top
  // of `base` when given: what `base` left out stays out, with the content
  // `base` gave it. Blocking.
  EngineResult<TreeSnapshot> snapshot_within_limit(const std::string& root, const TreeSnapshot* base = nullptr);
  // The snapshot of the chat's latest turn and the checkout's folder it was
  // taken in; none before a turn.
  struct TurnSnapshot {
    std::string root;
    TreeSnapshot snapshot;
  };
  std::optional<TurnSnapshot> turn_snapshot(std::string_view chat_id) const;
  // Asks for a refresh of every followed checkout; does not wait for it.
  void sync_all();
  // Stops following, ends every running git of the sync and waits for its
  // threads.
  void shutdown();
  // The lanes the work of each checkout runs on; the diff requests queue
  // there too.
  repos::CheckoutLanes& lanes() { return lanes_; }

  // The diffs and git status of every checkout followed on this device, as
  // the synchronisation last found them (empty while it follows none).
  async::WatchReceiver<std::vector<proto::CheckoutDiff>> watch_diffs() const { return diffs_.subscribe(); }
  async::WatchReceiver<std::vector<proto::CheckoutGitStatus>> watch_git_status() const {
    return git_status_.subscribe();
  }
  void publish_diffs(std::vector<proto::CheckoutDiff> diffs) { diffs_.send(std::move(diffs)); }

  // The latest diff taken of a checkout in one comparison (`key` names
  // both), by the sync or for a request, without its raw status: what a
  // request for one file's texts of a diff by its checksum checks that
  // file against. A few are kept, the oldest dropped first.
  void note_diff(std::string key, const diff::DiffCapture& capture);
  std::shared_ptr<const diff::DiffCapture> noted_diff(std::string_view key) const;
  void publish_git_status(std::vector<proto::CheckoutGitStatus> status) { git_status_.send(std::move(status)); }

  // Keeps the chat's checkout diff current while the returned guard lives
  // (and `interest_linger` after the chat's last guard went); interests are
  // counted per chat. A guard never keeps the sync alive: one released
  // after the sync has gone does nothing.
  class ChatInterest {
   public:
    ChatInterest(std::weak_ptr<CheckoutDiffSync> sync, std::string chat_id)
        : sync_(std::move(sync)), chat_id_(std::move(chat_id)) {}
    ChatInterest(ChatInterest&&) noexcept = default;
    ChatInterest& operator=(ChatInterest&& other) noexcept {
      if (this != &other) {
        release();
        sync_ = std::move(other.sync_);
        chat_id_ = std::move(other.chat_id_);
        other.sync_.reset();
      }
      return *this;
    }
    ~ChatInterest() { release(); }

   private:
    void release() {
      if (auto sync = std::exchange(sync_, {}).lock()) sync->release_chat(chat_id_);
    }
    std::weak_ptr<CheckoutDiffSync> sync_;
    std::string chat_id_;
  };
  ChatInterest retain_chat(std::string chat_id);
  // An interest in every chat of this device, not archived, whose working
  // folder (links resolved) is `folder` or lies inside it; `folder` is
  // canonical and absolute. Blocking: resolves each chat's folder.
  std::vector<ChatInterest> retain_chats_under(const std::filesystem::path& folder,
                                               const std::vector<proto::Chat>& chats);
  // How many guards hold an interest in the chat.
  std::size_t chat_interest(std::string_view chat_id) const;
  // Whether the chat is followed: held, or released less than
  // `interest_linger` ago and not yet dropped by the sync's thread.
  bool follows_chat(std::string_view chat_id) const;

  struct Entry;

 private:
  CheckoutDiffSync(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace, std::string device_id,
                   Timings timings)
      : repos_(std::move(repos)),
        workspace_(std::move(workspace)),
        device_id_(std::move(device_id)),
        timings_(timings) {}
  void release_chat(const std::string& chat_id);
  void run();
  void kick(const std::string& checkout_id);
  void refresh_set(bool tick);
  void capture_entry(const std::shared_ptr<Entry>& entry);
  void watch_entry(const std::shared_ptr<Entry>& entry);
  void follow_chats();
  void publish_status(proto::CheckoutGitStatus status);

  async::WatchSender<std::vector<proto::CheckoutDiff>> diffs_{{}};
  async::WatchSender<std::vector<proto::CheckoutGitStatus>> git_status_{{}};

  struct Interest {
    std::size_t holders = 0;
    std::optional<std::chrono::steady_clock::time_point> released_at;
  };
  // Held while a list of the channels is copied, changed and sent: the
  // lanes publish at the same time.
  std::mutex publish_mutex_;
  mutable std::mutex interest_mutex_;  // guards interest_; no other lock is taken under it
  std::map<std::string, Interest, std::less<>> interest_;

  const std::shared_ptr<Repos> repos_;
  const std::shared_ptr<WorkspaceHost> workspace_;
  const std::string device_id_;
  const Timings timings_;
  std::mutex locks_mutex_;  // guards checkout_locks_ alone
  std::map<std::string, std::weak_ptr<std::timed_mutex>, std::less<>> checkout_locks_;
  std::mutex discard_mutex_;

  // The sync's own thread and what it follows.
  std::mutex loop_mutex_;  // guards the fields below; never held across git
  std::condition_variable loop_cv_;
  bool stopping_ = false;
  bool wake_ = false;
  bool kicked_ = false;  // an entry's capture fell due earlier than the loop waits
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::thread thread_;
  // Follows the chat list; woken to end by `chats_stop_`.
  std::thread chats_thread_;
  async::ChangeNotifier chats_stop_;
  // Runs the follower's wait; lives as long as the sync, so that a waker
  // still holding the wait after it ended finds its context.
  std::unique_ptr<boost::asio::io_context> chats_io_;
  repos::CheckoutLanes lanes_;

  mutable std::mutex noted_mutex_;  // guards noted_ alone
  std::vector<std::pair<std::string, std::shared_ptr<const diff::DiffCapture>>> noted_;  // oldest first

  mutable std::mutex snapshots_mutex_;  // guards snapshots_ and running_ alone
  std::map<std::string, TurnSnapshot, std::less<>> snapshots_;
  // The stops of the snapshots running now: shutting down ends their git.
  std::vector<std::weak_ptr<repos::GitStop>> running_;
  bool stopping_snapshots_ = false;
  // The threads of `note_turn_start`: shutting down stops and joins them,
  // since each holds the sync while it works.
  WorkThreads snapshot_threads_;
};

// The value of git's GIT_ALTERNATE_OBJECT_DIRECTORIES for `dirs`: joined
// with colons, an entry that holds a colon or begins with a double quote
// quoted (when it is UTF-8).
std::string alternates_value(const std::vector<std::string>& dirs);

// The old and new text of one file of a checkout's diff.
struct CheckoutFileDiffText {
  std::string diff_checksum;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::optional<std::string> old_content_hash;
  std::optional<std::string> new_content_hash;
  bool binary = false;
  bool truncated = false;
  bool stale = false;  // the diff moved on since `diffChecksum`

  using T = CheckoutFileDiffText;
  static constexpr auto json = json::record<T>(
      "CheckoutFileDiffText", json::field<&T::diff_checksum>("diffChecksum"),
      json::field<&T::old_text>("oldText", json::optional, json::null_when_absent),
      json::field<&T::new_text>("newText", json::optional, json::null_when_absent),
      json::field<&T::old_content_hash>("oldContentHash", json::optional, json::null_when_absent),
      json::field<&T::new_content_hash>("newContentHash", json::optional, json::null_when_absent),
      json::field<&T::binary>("binary"), json::field<&T::truncated>("truncated"), json::field<&T::stale>("stale"));
};

// The checkout a request's folder lies in, after the known-checkout check;
// its `root` names the lane its work runs on.
[[nodiscard]] EngineResult<repos::CheckoutIdentity> request_checkout(CheckoutDiffSync& sync, std::string_view cwd);
// The checkout of the chat a discard names, as `request_checkout`.
[[nodiscard]] EngineResult<repos::CheckoutIdentity> discard_checkout(CheckoutDiffSync& sync,
                                                                     const proto::DiscardWorkingTreeParams& request);

// The diff of the checkout of `cwd` that `mode` chooses.
[[nodiscard]] EngineResult<proto::CheckoutDiff> checkout_diff(CheckoutDiffSync& sync,
                                                              const proto::GetCheckoutDiffParams& request);
[[nodiscard]] EngineResult<CheckoutFileDiffText> checkout_file_diff_text(
    CheckoutDiffSync& sync, const proto::GetCheckoutFileDiffTextRequest& request);
// Discards the confirmed checkout's uncommitted changes; the checksum of its
// changes afterwards. `agent_active` tells whether a chat's agent is working
// or waiting for an answer (no discard under it).
[[nodiscard]] EngineResult<std::string> discard_working_tree(
    CheckoutDiffSync& sync, const proto::DiscardWorkingTreeParams& request,
    const std::function<bool(const std::string& chat_id)>& agent_active);

}  // namespace tavik::engine
