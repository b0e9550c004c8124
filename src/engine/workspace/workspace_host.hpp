#pragma once
// This device's copy of the replicated workspace registry: the chats,
// sessions, spaces and devices every engine service reads and writes, and the
// sidebar's pins and sections. The host publishes each kind on a
// latest-value channel and keeps the registry in the documents store as one
// whole snapshot followed by small row deltas.
//
//   auto host = TAVIK_TRY(WorkspaceHost::open(store, identity));
//   TAVIK_TRY(host->create_space("s1", host->device_id(), "/src/app", std::nullopt, true));
//   auto spaces = host->watch_spaces();           // wakes once the writer task publishes
//   ...
//   host->shutdown();                              // stamps this device, saves a whole snapshot
//
// Every write ends by marking the host changed; the registry writer task
// (registry_task.hpp) then publishes at once and saves within a second. A
// change a person waits on is kept before they hear of it:
//
//   TAVIK_TRY(host->rename_chat(id, title));
//   TAVIK_TRY(host->save_changes());             // shared with the changes made meanwhile

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/watch.hpp"
#include "base/time.hpp"
#include "doc/registry_doc.hpp"
#include "engine/core/error.hpp"
#include "engine/workspace/list_follow.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"
#include "proto/entities.hpp"
#include "proto/sidebar_pins.hpp"

namespace tavik::store {
class DocsStore;
}

namespace tavik::engine {

class Runtime;

// Who this engine is, as the host records it in its own device row.
struct WorkspaceIdentity {
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string org_id;   // carried for the profile; no registry operation reads it
  std::string user_id;  // likewise
};

// The sidebar as the host publishes it. `revision` counts the published
// changes of this run; `initialized` is false while the registry holds no
// sidebar preferences yet (then both lists are empty).
struct SidebarPreferencesState {
  std::uint64_t revision = 0;
  bool synced = false;
  bool initialized = false;
  std::vector<std::string> pinned_session_ids;
  std::vector<proto::SidebarSection> sections;

  friend bool operator==(const SidebarPreferencesState&, const SidebarPreferencesState&) = default;

  static constexpr auto json = json::record<SidebarPreferencesState>(
      "SidebarPreferencesState", json::field<&SidebarPreferencesState::revision>("revision"),
      json::field<&SidebarPreferencesState::synced>("synced"),
      json::field<&SidebarPreferencesState::initialized>("initialized"),
      json::field<&SidebarPreferencesState::pinned_session_ids>("pinnedSessionIds"),
      json::field<&SidebarPreferencesState::sections>("sections"));
};

// The agent harness session a chat continues.
struct HarnessSessionRef {
  std::string id;
  std::optional<std::string> cwd;
  std::optional<proto::HarnessId> harness;

  friend bool operator==(const HarnessSessionRef&, const HarnessSessionRef&) = default;
};

// What a new chat is created with. Without a space the chat lives on
// `device_id`; `host_device`, when given, decides the device before any
// other rule.
struct CreateChatHosted {
  std::string chat_id;
  std::optional<std::string> space_id = {};
  std::optional<std::string> device_id = {};
  std::optional<std::string> host_device = {};
  std::optional<proto::ChatConfig> config = {};
  std::optional<std::string> cwd = {};
  std::optional<std::string> parent_chat_id = {};
  std::optional<proto::ChildKind> child_kind = {};
};

struct DeletedSpace {
  std::vector<std::string> chat_ids;  // the chats removed with it
  bool existed = false;
};

// How much has been saved since the current whole snapshot.
struct RegistrySaveState {
  std::optional<std::uint64_t> base;  // the store's stamp of that snapshot; none before the first
  std::uint64_t snapshot_len = 0;
  std::uint64_t appended_bytes = 0;
  std::uint64_t appended_count = 0;
};

// Deltas are appended until their bytes reach half the snapshot's size, or
// 256 KiB for a small registry; then the next save is whole. Rewriting the
// snapshot once per so many bytes of changes keeps what a change costs,
// rewrites included, the same whatever the registry's size (after a count
// of deltas instead, a change of a large registry paid a large share of
// its rewrite), and a load replays at most half a snapshot's worth.
inline constexpr std::uint64_t kRowDeltaBytesFloor = 256 << 10;

// Whether a save may append a row delta rather than write a whole snapshot.
bool delta_save_allowed(const RegistrySaveState& state, bool compact);

// The delays of the registry writer task.
struct RegistryTaskTimings {
  std::chrono::milliseconds save_delay{1000};             // after the first unsaved change
  std::chrono::milliseconds compact_after_quiet{30'000};  // after the last change
  std::chrono::milliseconds compact_at_most{300'000};     // after deltas became outstanding
};

struct WorkspaceHostOptions {
  // Runs the writer task and, on its blocking pool, the saves. None: the
  // runtime of the calling thread; with no runtime at all the host neither
  // publishes nor saves by itself (only `open`, `shutdown` and explicit
  // saves write to the store).
  Runtime* runtime = nullptr;
  RegistryTaskTimings timings;
};

// The session rows of other devices from the registry together with this
// device's live sessions (which replace a registry row of the same chat),
// sorted by chat id. This device's own registry rows are left out: the live
// list is the truth for them.
std::vector<proto::Session> merge_sessions(std::string_view device_id,
                                           const std::vector<proto::Session>& registry,
                                           const std::vector<proto::Session>& live);

// The main checkout of the linked git worktree at `path` (whose ".git" is a
// file naming ".../.git/worktrees/<name>"), or none for anything else.
std::optional<std::string> linked_worktree_root(const std::filesystem::path& path);

// Removes the pins of sessions whose chat is not in `chats`, creating the
// sidebar preferences when the registry has none yet. True when something
// changed. A pin the registry refuses to unpin (an id it does not take) is
// logged once, kept in `unremovable` and skipped from then on, so that one
// bad pin neither stops the others' cleanup nor is retried on every publish.
[[nodiscard]] doc::DocResult<bool> reconcile_sidebar_pins_with(doc::RegistryDoc& registry,
                                                               const std::vector<proto::Chat>& chats,
                                                               std::set<std::string, std::less<>>& unremovable);

class MergedSessions;

class WorkspaceHost : public std::enable_shared_from_this<WorkspaceHost> {
 public:
  // Loads the registry (or starts one, carrying an older workspace document
  // over), stamps this device's row, saves a whole snapshot and starts the
  // writer task.
  [[nodiscard]] static EngineResult<std::shared_ptr<WorkspaceHost>> open(
      std::shared_ptr<store::DocsStore> store, WorkspaceIdentity identity, WorkspaceHostOptions options = {});
  // The device id the registry saved in `store_file` was written by: none
  // when there is no such regular file or no registry in it; an error when its record does
  // not read. Opens the file on its own, without checking or migrating it.
  [[nodiscard]] static EngineResult<std::optional<std::string>> recorded_device_id(
      const std::filesystem::path& store_file);
  WorkspaceHost(const WorkspaceHost&) = delete;
  WorkspaceHost& operator=(const WorkspaceHost&) = delete;
  ~WorkspaceHost();

  const WorkspaceIdentity& identity() const { return identity_; }
  const std::string& device_id() const { return identity_.device_id; }

  // Stamps this device's last-seen time and saves a whole snapshot on the
  // calling thread.
  void shutdown();

  // Whether this start found no registry record it could load (none saved,
  // or one copied out of a damaged store that did not load): its chats are
  // known only from their documents.
  bool registry_lost() const { return registry_lost_; }

  // --- channels ---------------------------------------------------------------
  // Each holds the last published list; receivers wake only on a real change.

  async::WatchReceiver<std::vector<proto::Chat>> watch_chats() const { return chats_.subscribe(); }
  // Reads and marks the chat list of `receiver` (a receiver of watch_chats)
  // and calls `f(list, changed)` while no publication can happen; `changed`
  // holds the ids of the chats that can differ from the list as it was at
  // `*since`, or is null when that is not known (any chat can differ).
  // `*since` becomes the list's own mark; 0 is a mark never known.
  template <class F>
  void read_chats_since(async::WatchReceiver<std::vector<proto::Chat>>& receiver, std::uint64_t& since, F&& f);
  // The whole chat list's JSON text as it stands, reading (and marking)
  // `receiver`: one text for every follower, written once a change, and
  // only the changed chats' parts of it again.
  std::shared_ptr<const SharedListText> chats_text(async::WatchReceiver<std::vector<proto::Chat>>& receiver);
  // A text of the chat list at one mark of read_chats_since (its chats'
  // ids in order), made once for every follower; asked for inside the read.
  SendText& chat_keys_text() { return chat_keys_text_; }
  // The change followers' steps at one mark of read_chats_since, made once
  // for all of them; asked for inside the read.
  ListSteps<proto::Chat>& chat_steps() { return chat_steps_; }
  async::WatchReceiver<std::vector<proto::Device>> watch_devices() const { return devices_.subscribe(); }
  async::WatchReceiver<std::vector<proto::Session>> watch_sessions() const { return sessions_.subscribe(); }
  // As read_chats_since, for the session rows of `receiver` (a receiver of
  // watch_sessions), keyed by chat.
  void read_sessions_since(async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
                           const std::function<void(const std::vector<proto::Session>&, const ChangedRows*)>& f);
  async::WatchReceiver<std::vector<proto::Space>> watch_spaces() const { return spaces_.subscribe(); }
  async::WatchReceiver<SidebarPreferencesState> watch_sidebar_preferences() const {
    return sidebar_.subscribe();
  }
  // The change signal; the writer task is its one receiver.
  async::WatchReceiver<std::monostate> watch_changes() const { return changed_.subscribe(); }

  // --- publication and persistence --------------------------------------------

  // Sends every kind whose rows changed since the last publication, after
  // removing pins of chats that are gone.
  void publish();
  // `publish`, when something was written since the last publication began
  // (or that one could not read everything); else nothing. For a reader
  // about to start from the channels: it then sees every write made before
  // it, however late the writer task gets to run.
  void publish_pending();
  // One save: a row delta when the limits allow it, else (or with `compact`)
  // a whole snapshot.
  [[nodiscard]] EngineResult<void> save_registry(bool compact);
  // `save_registry` with compaction off or on; a failure is logged.
  void save_snapshot();
  void save_compacted();
  // Saves every change made before the call, and answers once it is in the
  // store, or with the save's failure. Calls made while a save runs wait
  // for it and share the next one, so a burst of changes costs a few saves
  // rather than one each, and no more than one such save runs at a time.
  // Blocks on the store: call it off the task workers.
  [[nodiscard]] EngineResult<void> save_changes();
  // A whole snapshot exists and deltas were appended to it since.
  bool row_deltas_outstanding() const;
  RegistrySaveState save_state() const;
  // Changes exist that no save has taken.
  bool dirty() const { return dirty_.load(); }

  // What a change a person waits on wrote: every row, as it stood before the
  // change and as the change left it, so that a change that cannot be saved
  // is taken back and its refusal leaves nothing behind:
  //
  //   WorkspaceHost::ChangeRecord change;
  //   auto renamed = host->recording(change, [&] { return host->rename_chat(id, title); });
  //   auto saved = host->save_changes(change);     // taken back when it fails
  class ChangeRecord {
   public:
    ChangeRecord() = default;
    ChangeRecord(const ChangeRecord&) = delete;
    ChangeRecord& operator=(const ChangeRecord&) = delete;
    ~ChangeRecord();

    struct Versions {
      std::optional<doc::RegistryRow> before;  // none: the change made the row
      std::optional<doc::RegistryRow> after;
    };
    std::map<std::pair<std::string, std::string>, Versions> rows;  // by (kind, id)

   private:
    friend class WorkspaceHost;
    // The host whose open changes list this one, from its first recording
    // until it goes; the host outlives it.
    WorkspaceHost* host_ = nullptr;
  };
  // Runs `f`, noting in `record` every row the host's writes on this thread
  // write meanwhile (writes of other threads are not the change's). A
  // recording inside another adds its rows to the outer one as well.
  template <class F>
  auto recording(ChangeRecord& record, F&& f);
  // Puts back what the change wrote: a row as the change left it goes back
  // to how it stood before (one the change made goes); of a row written
  // since, only the fields nothing wrote since, and a later change still
  // open that wrote over this one's fields gets this one's before for them,
  // so that taking both back, in either order, leaves neither.
  void take_back(const ChangeRecord& record);
  // `save_changes` for a change a person waits on: when the save fails,
  // the change is taken back before any other save can run, so that no
  // later save stores what was refused. The caller does not take it back
  // again.
  [[nodiscard]] EngineResult<void> save_changes(const ChangeRecord& change);

  // --- chats ------------------------------------------------------------------

  [[nodiscard]] EngineResult<std::optional<proto::Chat>> chat(std::string_view chat_id) const;
  [[nodiscard]] EngineResult<std::vector<proto::Chat>> read_chats() const;
  // Whether a chat of `device_id` works in `folder` (its folder or its
  // source's repository root, as folder text); every write made before the
  // call counts, published or not.
  bool has_chat_in_folder(std::string_view device_id, std::string_view folder) const;
  // The registry holds the chat as deleted.
  bool chat_deleted(std::string_view chat_id) const;
  // These log a failed read and answer none (or, for is_host, true).
  std::optional<proto::ChatConfig> chat_config(std::string_view chat_id) const;
  std::optional<HarnessSessionRef> chat_harness_session(std::string_view chat_id) const;
  // Whether this device hosts the chat: false only when its row names
  // another device.
  bool is_host(std::string_view chat_id) const;

  // Gives a chat this device starts working in a row (and its folder a
  // space) when it has none; never touches an existing or deleted row.
  [[nodiscard]] EngineResult<void> claim_chat(std::string_view chat_id, std::optional<std::string_view> cwd);
  // Creates the chat's row unless it exists. Fails with "no such space: <id>"
  // or "createChat needs a spaceId or a deviceId".
  [[nodiscard]] EngineResult<void> create_chat_hosted(const CreateChatHosted& request);
  // Records the chat's last message (a preview of 120 characters).
  void note_message(std::string_view chat_id, std::string_view text);
  void set_chat_harness_session(std::string_view chat_id, std::string_view session_id,
                                std::optional<std::string_view> cwd, std::optional<proto::HarnessId> harness);

  // Single writes: true when the chat exists and was written, false when the
  // registry has no such chat.
  [[nodiscard]] EngineResult<bool> rename_chat(std::string_view chat_id, std::string_view title);
  [[nodiscard]] EngineResult<bool> set_chat_cwd(std::string_view chat_id, std::string_view cwd);
  [[nodiscard]] EngineResult<bool> set_chat_host(std::string_view chat_id, std::string_view device_id);
  [[nodiscard]] EngineResult<bool> set_chat_branch(std::string_view chat_id, std::string_view branch);
  [[nodiscard]] EngineResult<bool> set_chat_checkout(std::string_view chat_id, std::string_view checkout_id);
  [[nodiscard]] EngineResult<bool> set_chat_config(std::string_view chat_id, const proto::ChatConfig& config);
  [[nodiscard]] EngineResult<bool> set_chat_source_context(std::string_view chat_id,
                                                           const proto::ConversationSourceContext& context);
  [[nodiscard]] EngineResult<bool> set_chat_activity(std::string_view chat_id,
                                                     std::optional<std::int64_t> last_message_at_ms,
                                                     std::optional<std::int64_t> created_at_ms);
  [[nodiscard]] EngineResult<bool> set_chat_archived(std::string_view chat_id, bool archived);
  [[nodiscard]] EngineResult<bool> mark_chat_seen(std::string_view chat_id, base::Timestamp at);
  [[nodiscard]] EngineResult<bool> set_chat_sleep(std::string_view chat_id,
                                                  std::optional<base::Timestamp> until);
  // True when the chat was asleep and is now marked woken at `at`.
  [[nodiscard]] EngineResult<bool> wake_chat(std::string_view chat_id, base::Timestamp at);
  // Removes the chat and its session row; true when the chat existed.
  [[nodiscard]] EngineResult<bool> delete_chat(std::string_view chat_id);
  // Writes a whole chat row as given.
  [[nodiscard]] EngineResult<void> import_chat_row(const proto::Chat& chat);

  // --- spaces -----------------------------------------------------------------

  [[nodiscard]] EngineResult<std::vector<proto::Space>> read_spaces() const;
  [[nodiscard]] EngineResult<std::optional<proto::Space>> space(std::string_view space_id) const;
  // Writes nothing when the id exists, or when the device already has a
  // space at exactly that path.
  [[nodiscard]] EngineResult<void> create_space(std::string_view space_id, std::string_view device_id,
                                                std::string_view path, std::optional<std::string_view> name,
                                                bool git_detected);
  [[nodiscard]] EngineResult<DeletedSpace> delete_space(std::string_view space_id);
  [[nodiscard]] EngineResult<bool> rename_space(std::string_view space_id,
                                                std::optional<std::string_view> name);
  [[nodiscard]] EngineResult<bool> set_space_icon(std::string_view space_id,
                                                  const std::optional<proto::SpaceIcon>& icon);
  // Stamps what a probe of the space's folder found; refuses (false) a
  // space of another device.
  [[nodiscard]] EngineResult<bool> set_space_git(std::string_view space_id, bool git_detected,
                                                 std::optional<std::string_view> checkout_id,
                                                 std::optional<std::string_view> repository_id,
                                                 std::optional<std::string_view> github_repo);

  // --- devices and sessions ---------------------------------------------------

  [[nodiscard]] EngineResult<std::vector<proto::Device>> read_devices() const;
  [[nodiscard]] EngineResult<bool> rename_device(std::string_view device_id, std::string_view name);
  [[nodiscard]] EngineResult<bool> delete_device(std::string_view device_id);
  // Writes the session's row unless its chat was deleted; failures are logged.
  void record_session(const proto::Session& session);
  // `merge_sessions` over the registry's sessions and `live`, one list for
  // every watcher of the same live channel, kept current by a task on the
  // host's runtime while it has receivers; brought up to both sources
  // before it is handed out. Not to be called with a lock of the host held.
  struct MergedSessionsWatch {
    std::shared_ptr<MergedSessions> list;
    async::WatchReceiver<std::vector<proto::Session>> receiver;
  };
  // `live_since`, when given, reads `live` with the chats whose rows changed
  // (see MergedSessions); the first watcher's choice holds for the list.
  using LiveSince = std::function<void(
      async::WatchReceiver<std::vector<proto::Session>>&, std::uint64_t&,
      const std::function<void(const std::vector<proto::Session>&, const ChangedRows*)>&)>;
  MergedSessionsWatch merged_sessions(async::WatchReceiver<std::vector<proto::Session>> live,
                                      LiveSince live_since = {});
  // The receiver alone.
  async::WatchReceiver<std::vector<proto::Session>> merged_sessions_watch(
      async::WatchReceiver<std::vector<proto::Session>> live, LiveSince live_since = {}) {
    return merged_sessions(std::move(live), std::move(live_since)).receiver;
  }

  // --- sidebar ----------------------------------------------------------------

  // A section import is saved at once (its save failure is returned); other
  // changes are saved by the writer task.
  [[nodiscard]] EngineResult<void> change_sidebar_pin(const proto::SidebarPinChange& change);
  SidebarPreferencesState sidebar_preferences_snapshot();

 private:
  WorkspaceHost(std::shared_ptr<store::DocsStore> store, WorkspaceIdentity identity,
                doc::RegistryDoc registry, doc::WorkspaceRows rows, SidebarPreferencesState sidebar,
                Runtime* runtime);

  // The recording of this thread, if any (see `recording`).
  static thread_local ChangeRecord* recording_;
  // Every change record of this host that still lives, oldest first.
  // Guarded by registry_mutex_.
  std::vector<ChangeRecord*> open_changes_;
  // Adds the rows a write noted in `before` to the recording. Registry lock
  // held.
  void note_recorded_locked(const doc::RegistryDoc::RowsBefore& before);

  // Sets `dirty` and wakes the writer task. Called after every registry
  // write, with no registry lock held, whether or not the write did anything.
  void mark_changed();
  // Runs one registry call under the registry lock, then marks the host
  // changed.
  template <class F>
  auto write(F&& f);
  // `write` for a call that changes no chat row but `chat_id`'s: the next
  // publication then reads that one chat again rather than the whole list.
  template <class F>
  auto write_chat(std::string_view chat_id, F&& f);
  // The same for a call that changes no session row but the one kept under
  // `chat_id`.
  template <class F>
  auto write_session(std::string_view chat_id, F&& f);
  // The rows of one kind that tracked writes changed since the last
  // publication, and the kind's version after the last of them. When the
  // registry's version of the kind is still that one, no other write changed
  // a row of it, and a publication reads just these. Guarded by
  // registry_mutex_.
  struct TrackedRows {
    std::uint64_t version = 0;
    std::set<std::string, std::less<>> ids;
  };
  // `f` run as a tracked write of row `id` of `kind`.
  template <class F>
  auto write_tracked(std::string_view kind, TrackedRows& tracked, std::string_view id, F&& f);
  // After a tracked write of row `id` that left its kind at `after` and
  // found it at `before`. Registry lock held.
  static void track_write_locked(TrackedRows& tracked, std::string_view id, std::uint64_t before,
                                 std::uint64_t after);
  // The tracked chats (sessions) as the registry holds them now (none for
  // one that is gone); none when one cannot be read. Registry lock held.
  std::optional<std::vector<std::pair<std::string, std::optional<proto::Chat>>>> read_tracked_chats_locked() const;
  std::optional<std::vector<std::pair<std::string, std::optional<proto::Session>>>> read_tracked_sessions_locked()
      const;
  EngineResult<void> save_locked(bool compact);
  // Registry lock held.
  void publish_sidebar_preferences_locked();

  struct PublishedVersions {
    std::uint64_t chats = 0;
    std::uint64_t sessions = 0;
    std::uint64_t devices = 0;
    std::uint64_t spaces = 0;  // spaces plus repository looks
  };

  const WorkspaceIdentity identity_;
  const std::shared_ptr<store::DocsStore> store_;
  Runtime* const runtime_;
  bool registry_lost_ = false;  // set once by open

  // Lock order: publish_mutex_, then registry_mutex_, then save_mutex_. The
  // claimed-chats lock is taken with no other lock held. Channel writes take
  // only the channel's own lock; the sidebar's happen under registry_mutex_.
  mutable std::mutex registry_mutex_;  // guards registry_; held for one registry call at a time
  doc::RegistryDoc registry_;

  async::WatchSender<std::vector<proto::Chat>> chats_;
  async::WatchSender<std::vector<proto::Device>> devices_;
  async::WatchSender<std::vector<proto::Session>> sessions_;
  async::WatchSender<std::vector<proto::Space>> spaces_;
  async::WatchSender<SidebarPreferencesState> sidebar_;
  async::WatchSender<std::monostate> changed_{std::monostate{}};

  std::mutex claimed_mutex_;  // guards claimed_
  std::set<std::string, std::less<>> claimed_;
  std::set<std::string, std::less<>> unremovable_pins_;  // guarded by the registry lock

  mutable std::mutex save_mutex_;  // guards save_
  RegistrySaveState save_;

  // What calls of `write_chat` and `write_session` changed since the last
  // publication. Guarded by registry_mutex_.
  TrackedRows tracked_chats_;
  TrackedRows tracked_sessions_;

  // The recent sends of the chats and sessions channels, each with the rows
  // it changed (none: it sent a whole list), so that a follower can compare
  // only those. Every send of the chats channel happens under
  // chat_log_mutex_, every send of the sessions channel under
  // session_log_mutex_ (each taken after registry_mutex_, before the
  // channel's lock).
  static constexpr std::size_t kChatLogLength = 64;
  mutable std::mutex chat_log_mutex_;  // guards chat_log_
  RowSendLog chat_log_{kChatLogLength};
  mutable std::mutex session_log_mutex_;  // guards session_log_
  RowSendLog session_log_{kChatLogLength};
  // The whole chat list's text, shared by every whole-list follower.
  ListTextCache<proto::Chat> chats_text_;
  SendText chat_keys_text_;
  ListSteps<proto::Chat> chat_steps_;

  // The merged sessions list every watcher of it shares while one watches.
  std::mutex merged_mutex_;  // guards merged_; taken with no other lock of the host held
  std::weak_ptr<MergedSessions> merged_;

  void publish_locked();
  std::mutex publish_mutex_;  // guards published_ok_, published_ and published_marks_; serialises publications
  bool published_ok_ = false;
  PublishedVersions published_;
  // Writes marked so far, and how many of them the last publication had
  // seen when it began reading.
  std::atomic<std::uint64_t> marks_{0};
  std::uint64_t published_marks_ = 0;

  std::atomic<bool> dirty_{false};
  // How many marks the last successful save had seen: every write marked
  // by then is in the store. Written under registry_mutex_.
  std::atomic<std::uint64_t> saved_marks_{0};

  // The saves of save_changes, one at a time; each caller knows the rounds
  // started before it came, and a round started after that covers it.
  std::mutex commit_mutex_;  // guards the four below; taken before registry_mutex_, never after
  std::condition_variable commit_done_;
  bool committing_ = false;
  std::uint64_t commit_rounds_started_ = 0;
  std::uint64_t commit_rounds_done_ = 0;
  std::optional<EngineError> commit_failure_;  // of the last round done
  // The changes whose callers wait in save_changes: the next round to
  // start decides them, and takes them back when it fails.
  std::vector<const ChangeRecord*> awaiting_;
  EngineResult<void> save_changes_for(const ChangeRecord* change);
  // `take_back`'s work; the registry lock is held.
  void take_back_locked(doc::RegistryDoc& r, const ChangeRecord& record);
  // One save of `save_registry`; when it fails, `refused` is taken back
  // under the same hold of the registry lock.
  [[nodiscard]] EngineResult<void> save_registry_or_take_back(bool compact,
                                                              std::span<const ChangeRecord* const> refused);
};

template <class F>
auto WorkspaceHost::write(F&& f) {
  using R = std::invoke_result_t<F&, doc::RegistryDoc&>;
  // Notes the rows the call writes for this thread's recording, if any.
  struct Noted {
    WorkspaceHost& host;
    doc::RegistryDoc::RowsBefore before;
    explicit Noted(WorkspaceHost& h) : host(h) {
      if (recording_) host.registry_.note_rows_before(&before);
    }
    ~Noted() {
      if (!recording_) return;
      host.registry_.note_rows_before(nullptr);
      host.note_recorded_locked(before);
    }
  };
  if constexpr (std::is_void_v<R>) {
    {
      std::lock_guard lock(registry_mutex_);
      Noted noted(*this);
      f(registry_);
    }
    mark_changed();
  } else {
    std::optional<R> result;
    {
      std::lock_guard lock(registry_mutex_);
      Noted noted(*this);
      result.emplace(f(registry_));
    }
    mark_changed();
    return std::move(*result);
  }
}

template <class F>
auto WorkspaceHost::recording(ChangeRecord& record, F&& f) {
  ChangeRecord* const outer = recording_;
  struct Scope {
    WorkspaceHost& host;
    ChangeRecord& record;
    ChangeRecord* outer;
    ~Scope() {
      recording_ = outer;
      if (!outer) return;
      // Open records are read by every take_back, under the registry lock.
      std::lock_guard lock(host.registry_mutex_);
      for (const auto& [key, versions] : record.rows) {
        auto [at, fresh] = outer->rows.try_emplace(key, versions);
        if (!fresh) at->second.after = versions.after;
      }
    }
  } scope{*this, record, outer};
  if (!record.host_) {
    std::lock_guard lock(registry_mutex_);
    open_changes_.push_back(&record);
    record.host_ = this;
  }
  recording_ = &record;
  return f();
}

template <class F>
void WorkspaceHost::read_chats_since(async::WatchReceiver<std::vector<proto::Chat>>& receiver, std::uint64_t& since,
                                     F&& f) {
  std::lock_guard log_lock(chat_log_mutex_);
  chat_log_.read(receiver, since, std::forward<F>(f));
}

template <class F>
auto WorkspaceHost::write_tracked(std::string_view kind, TrackedRows& tracked, std::string_view id, F&& f) {
  return write([&](doc::RegistryDoc& r) {
    // Noted once the call returns, whatever it returns.
    struct Note {
      doc::RegistryDoc& registry;
      std::string_view kind;
      TrackedRows& tracked;
      std::string_view id;
      std::uint64_t before;
      ~Note() { track_write_locked(tracked, id, before, registry.kind_version(kind)); }
    } note{r, kind, tracked, id, r.kind_version(kind)};
    return f(r);
  });
}

template <class F>
auto WorkspaceHost::write_chat(std::string_view chat_id, F&& f) {
  return write_tracked("chats", tracked_chats_, chat_id, std::forward<F>(f));
}

template <class F>
auto WorkspaceHost::write_session(std::string_view chat_id, F&& f) {
  return write_tracked("sessions", tracked_sessions_, chat_id, std::forward<F>(f));
}

}  // namespace tavik::engine
