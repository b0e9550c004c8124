// The host's state, start-up, publication and persistence, and its space,
// device, session and sidebar operations. The chat operations are in
// workspace_host_chats.cpp.
#include "engine/workspace/workspace_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <map>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "crdt/doc.hpp"
#include "doc/workspace.hpp"
#include "engine/core/runtime.hpp"
#include "engine/workspace/merged_sessions.hpp"
#include "engine/workspace/registry_task.hpp"
#include "store/docs_store.hpp"
#include "store/sqlite.hpp"

namespace tavik::engine {

namespace {

constexpr std::string_view kTarget = "tavik_engine::workspace_host";
// The registry: a whole snapshot plus the row deltas appended on it.
constexpr std::string_view kRegistryKey = "registry1";
// A document key of engines older than the workspace document; nothing
// reads it any more, so every start clears it away.
constexpr std::string_view kOldestWorkspaceKey = "workspace";

base::Timestamp now() {
  return base::Timestamp::from_ms(base::now_ms());
}

// Carries an older engine's workspace document over into an empty registry.
// Nothing here fails the start: whatever could not be carried over is
// logged and the registry keeps what it has.
void migrate_legacy_workspace(store::DocsStore& store, doc::RegistryDoc& registry) {
  auto snapshot = store.load_snapshot(doc::WorkspaceDoc::kSnapshotName);
  if (!snapshot) {
    TAVIK_LOG_WARN(kTarget, "legacy workspace snapshot load failed; starting empty",
                   {"error", snapshot.error()});
    return;
  }
  if (!*snapshot) return;
  auto legacy = crdt::Doc::create();
  if (auto imported = legacy.import(**snapshot); !imported) {
    TAVIK_LOG_WARN(kTarget, "legacy workspace import failed; starting empty", {"error", imported.error()});
    return;
  }
  auto rows = doc::WorkspaceDoc(std::move(legacy)).read_all();
  if (!rows) {
    TAVIK_LOG_WARN(kTarget, "legacy workspace read failed; starting empty", {"error", rows.error()});
    return;
  }
  if (auto seeded = registry.seed_from_workspace(*rows); seeded)
    TAVIK_LOG_INFO(kTarget, "migrated legacy workspace doc into the registry", {"rows", *seeded});
  else
    TAVIK_LOG_WARN(kTarget, "workspace migration seed failed", {"error", seeded.error()});
}

// This device's row as the host keeps it: a name the person gave it
// elsewhere survives, a blank or placeholder one is replaced.
proto::Device own_device_row(const WorkspaceIdentity& identity, const std::optional<proto::Device>& existing,
                             base::Timestamp at) {
  proto::Device row;
  row.id = identity.device_id;
  row.name = identity.device_name;
  if (existing) {
    const std::string_view trimmed = base::trim_ascii_space(existing->name);
    if (!trimmed.empty() && trimmed != "unknown-device") row.name = existing->name;
  }
  row.platform = identity.platform;
  row.last_seen_at = at;
  row.created_at =
      existing && existing->created_at ? existing->created_at : std::optional<base::Timestamp>(at);
  row.version = std::string(base::kVersion);
  row.capabilities.assign(proto::kOwnDeviceCapabilities.begin(), proto::kOwnDeviceCapabilities.end());
  return row;
}

// The sidebar state for `prefs` (none: the registry has no preferences yet).
SidebarPreferencesState sidebar_state(std::optional<doc::SidebarPreferences> prefs) {
  SidebarPreferencesState state;
  state.synced = true;
  state.initialized = prefs.has_value();
  if (prefs) {
    state.pinned_session_ids = std::move(prefs->pinned_session_ids);
    state.sections = std::move(prefs->sections);
  }
  return state;
}

// Replaces the channel's value only when it differs, so followers wake only
// on a real change. The host is the one writer of its channels (publication
// runs under the publish lock, sidebar writes under the registry lock), so
// the value cannot change between the comparison and the send.
template <class T>
void send_if_changed(async::WatchSender<T>& channel, T value) {
  if (*channel.borrow() == value) return;
  channel.send(std::move(value));
}

// Rows read again, by key; none: the row is gone.
template <class T>
using TrackedRead = std::vector<std::pair<std::string, std::optional<T>>>;
using ChatRows = TrackedRead<proto::Chat>;
using SessionRows = TrackedRead<proto::Session>;

// The rows `read(id)` gives for `ids`; none when one of them cannot be read.
template <class T, class Read>
std::optional<TrackedRead<T>> read_rows(const std::set<std::string, std::less<>>& ids, Read read) {
  TrackedRead<T> rows;
  rows.reserve(ids.size());
  for (const std::string& id : ids) {
    auto row = read(id);
    if (!row) return std::nullopt;
    rows.emplace_back(id, std::move(*row));
  }
  return rows;
}

// The key a published list is ordered by: a chat's id, a session's chat.
std::string_view row_key(const proto::Chat& chat) { return chat.id; }
std::string_view row_key(const proto::Session& session) { return session.chat_id; }

// Puts `rows` into the published list (ordered by key, as the registry's
// reads order it), and sends only when one of them differs from what was
// published. True when it sent.
template <class T>
bool patch_rows(async::WatchSender<std::vector<T>>& channel, TrackedRead<T> rows) {
  const auto place = [](const std::vector<T>& list, std::string_view id) {
    return std::ranges::lower_bound(list, id, std::less<>{}, [](const T& r) { return row_key(r); });
  };
  bool differs = false;
  {
    auto current = channel.borrow();
    for (const auto& [id, row] : rows) {
      auto it = place(*current, id);
      const bool present = it != current->end() && row_key(*it) == id;
      if (present != row.has_value() || (present && !(*it == *row))) {
        differs = true;
        break;
      }
    }
  }
  if (!differs) return false;
  channel.modify([&](std::vector<T>& list) {
    for (auto& [id, row] : rows) {
      auto it = list.begin() + (place(list, id) - list.cbegin());
      const bool present = it != list.end() && row_key(*it) == id;
      if (row && present)
        *it = std::move(*row);
      else if (row)
        list.insert(it, std::move(*row));
      else if (present)
        list.erase(it);
    }
  });
  return true;
}

// True when it sent.
template <class T>
bool send_read(async::WatchSender<std::vector<T>>& channel,
               std::optional<doc::DocResult<std::vector<T>>> read) {
  if (!read) return false;
  if (!*read) {
    TAVIK_LOG_WARN(kTarget, "registry read failed", {"error", read->error()});
    return false;
  }
  if (*channel.borrow() == **read) return false;
  channel.send(std::move(**read));
  return true;
}

// The bytes of the deltas saved on a snapshot.
std::uint64_t appended_bytes(const std::vector<std::string>& deltas) {
  std::uint64_t bytes = 0;
  for (const std::string& delta : deltas) bytes += delta.size();
  return bytes;
}

// Writes the registry's saved record (its snapshot, then each delta, one
// per line) to a file of its own beside the store, named by the time.
base::IoResult<std::filesystem::path> keep_unreadable_registry(const store::DocsStore& store,
                                                               const store::RowDeltas& saved) {
  std::string bytes = saved.snapshot;
  for (const auto* deltas : {&saved.in_sequence, &saved.set_aside})
    for (const std::string& delta : *deltas) bytes += "\n" + delta;
  const auto path = store.path().parent_path() / ("registry-unreadable-" + std::to_string(base::now_ms()) + ".json");
  if (auto written = base::write_file_atomic(path, bytes); !written) return std::unexpected(written.error());
  return path;
}

}  // namespace

bool delta_save_allowed(const RegistrySaveState& state, bool compact) {
  return !compact && state.base && state.appended_bytes < std::max(state.snapshot_len / 2, kRowDeltaBytesFloor);
}

std::vector<proto::Session> merge_sessions(std::string_view device_id,
                                           const std::vector<proto::Session>& registry,
                                           const std::vector<proto::Session>& live) {
  std::map<std::string, proto::Session, std::less<>> by_chat;
  for (const proto::Session& s : registry)
    if (s.device_id != device_id) by_chat.insert_or_assign(s.chat_id, s);
  for (const proto::Session& s : live) by_chat.insert_or_assign(s.chat_id, s);
  std::vector<proto::Session> out;
  out.reserve(by_chat.size());
  for (auto& [id, s] : by_chat) out.push_back(std::move(s));
  return out;
}

doc::DocResult<bool> reconcile_sidebar_pins_with(doc::RegistryDoc& registry, const std::vector<proto::Chat>& chats,
                                                 std::set<std::string, std::less<>>& unremovable) {
  bool changed = false;
  if (!registry.cached_row("preferences", "sidebarPins")) {
    registry.set_row_field("preferences", "sidebarPins", doc::OpKind::Upsert,
                           doc::fields({{"initialized", doc::json_bool(true)}}));
    changed = true;
  }
  // Looked up pin by pin: there are few pins and possibly very many chats.
  const std::vector<doc::OrderedItem> pins = registry.ordered_sidebar_pins();
  if (pins.empty()) return changed;
  const bool sorted = std::ranges::is_sorted(chats, {}, &proto::Chat::id);
  std::set<std::string, std::less<>> all;
  if (!sorted)
    for (const proto::Chat& c : chats) all.insert(c.id);
  std::set<std::string, std::less<>> known;
  for (const doc::OrderedItem& pin : pins)
    if (sorted ? std::ranges::binary_search(chats, pin.id, {}, &proto::Chat::id) : all.contains(pin.id))
      known.insert(pin.id);
  // Forget refusals of pins that are gone by now.
  std::erase_if(unremovable, [&](const std::string& id) {
    return std::ranges::none_of(pins, [&](const doc::OrderedItem& pin) { return pin.id == id; });
  });
  for (const doc::OrderedItem& pin : doc::sidebar_pins_to_drop(pins, known)) {
    if (unremovable.contains(pin.id)) continue;
    auto unpinned = registry.change_sidebar_pin(proto::SidebarPinChange{proto::SidebarPinChange::Unpin{pin.id}});
    if (!unpinned) {
      TAVIK_LOG_WARN(kTarget, "sidebar pin cleanup failed", {"error", unpinned.error()}, {"pin", pin.id});
      unremovable.insert(pin.id);
      continue;
    }
    changed = true;
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------

WorkspaceHost::WorkspaceHost(std::shared_ptr<store::DocsStore> store, WorkspaceIdentity identity,
                             doc::RegistryDoc registry, doc::WorkspaceRows rows,
                             SidebarPreferencesState sidebar, Runtime* runtime)
    : identity_(std::move(identity)),
      store_(std::move(store)),
      runtime_(runtime),
      registry_(std::move(registry)),
      chats_(std::move(rows.chats)),
      devices_(std::move(rows.devices)),
      sessions_(std::move(rows.sessions)),
      spaces_(std::move(rows.spaces)),
      sidebar_(std::move(sidebar)) {}

WorkspaceHost::~WorkspaceHost() = default;

EngineResult<std::shared_ptr<WorkspaceHost>> WorkspaceHost::open(std::shared_ptr<store::DocsStore> store,
                                                                 WorkspaceIdentity identity,
                                                                 WorkspaceHostOptions options) {
  auto saved = store->load_row_deltas(kRegistryKey);
  if (!saved) return std::unexpected(EngineError(saved.error()));
  std::optional<doc::RegistryDoc> registry;
  // What was saved before, when this run may go on appending deltas to it.
  std::optional<RegistrySaveState> continued;
  bool lost = !*saved;
  if (*saved) {
    auto loaded = doc::RegistryDoc::from_saved((*saved)->snapshot, (*saved)->in_sequence, (*saved)->set_aside,
                                               identity.device_id);
    if (loaded) {
      // The whole snapshot saved below makes the next start independent of
      // the deltas that did not load.
      if (!loaded->all_deltas_applied)
        TAVIK_LOG_WARN(kTarget, "registry deltas stop early; the next save is whole");
      else if ((*saved)->generation)
        continued = RegistrySaveState{*(*saved)->generation, (*saved)->snapshot.size(),
                                      appended_bytes((*saved)->in_sequence), (*saved)->in_sequence.size()};
      registry.emplace(std::move(loaded->registry));
    } else if (store->rebuilt()) {
      // Copied out of a damaged file whose pages held garbage: the record
      // as it was found stays in the copy kept aside, and the chats come
      // back from their documents.
      TAVIK_LOG_WARN(kTarget, "registry record of the rebuilt store does not load; starting without it",
                     {"error", loaded.error().display()});
      lost = true;
    } else {
      // Every chat's document is still readable: the record's bytes go
      // beside the store, whole, and the chats are listed again from the
      // documents. Only a record that cannot be kept stops the start.
      auto kept = keep_unreadable_registry(*store, **saved);
      if (!kept)
        return std::unexpected(EngineError::other("registry snapshot load failed: " + loaded.error().display() +
                                                  "; it could not be kept aside: " + kept.error().display()));
      TAVIK_LOG_ERROR(kTarget, "registry record does not load; kept aside, starting without it",
                      {"error", loaded.error().display()}, {"kept_at", kept->string()});
      store->report_loss("registry record does not load: " + loaded.error().display(), *kept);
      lost = true;
    }
  }
  if (!registry) {
    registry.emplace(doc::RegistryDoc::create(identity.device_id));
    if (!*saved) migrate_legacy_workspace(*store, *registry);
  }
  registry->set_local_only(true);
  (void)store->delete_snapshot(kOldestWorkspaceKey);

  const base::Timestamp at = now();
  auto devices = registry->read_devices();
  if (!devices) return std::unexpected(EngineError(devices.error()));
  std::optional<proto::Device> existing;
  for (proto::Device& d : *devices)
    if (d.id == identity.device_id) existing = std::move(d);
  registry->upsert_device(own_device_row(identity, existing, at));

  auto rows = registry->read_all();
  if (!rows) return std::unexpected(EngineError(rows.error()));
  SidebarPreferencesState sidebar = sidebar_state(registry->sidebar_preferences());

  Runtime* runtime = options.runtime ? options.runtime : Runtime::current();
  std::shared_ptr<WorkspaceHost> host(new WorkspaceHost(std::move(store), std::move(identity),
                                                        std::move(*registry), std::move(*rows),
                                                        std::move(sidebar), runtime));
  host->registry_lost_ = lost;

  // A registry that loaded whole goes on from its snapshot: with many chats,
  // writing that again takes longer than everything else the start does, so
  // this device's row goes out as a delta with the writer's first save and
  // the snapshot is rewritten by a compaction later. Any other is saved
  // whole at once, so that the next start does not depend on what did not
  // load.
  if (continued) {
    std::lock_guard lock(host->save_mutex_);
    host->save_ = *continued;
  }
  if (!continued || !runtime)
    if (auto first = host->save_registry(!continued); !first)
      TAVIK_LOG_WARN(kTarget, "registry snapshot save failed", {"error", first.error()});

  if (runtime) {
    boost::asio::post(runtime->blocking_executor(), [store = host->store_] { store->reclaim_free_space(); });
    boost::asio::co_spawn(runtime->executor(),
                          registry_writer_task(host, host->changed_.subscribe(), *runtime, options.timings),
                          boost::asio::detached);
    // Heard by the writer, which saves what the start changed.
    if (continued) host->mark_changed();
  }
  return host;
}

EngineResult<std::optional<std::string>> WorkspaceHost::recorded_device_id(const std::filesystem::path& store_file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(store_file, ec)) return std::nullopt;
  namespace sqlite = store::sqlite;
  auto conn = sqlite::Connection::open(store_file, sqlite::kReadWrite | sqlite::kNoMutex);
  if (!conn) return std::unexpected(EngineError(store::StoreError(conn.error())));
  // The record of a registry with many chats runs to megabytes, of which
  // only this member is wanted: SQLite's JSON functions find it without
  // building the whole document. A record they cannot read, or whose member
  // is no name, is read whole below for its own failure.
  if (auto quick = conn->prepare("SELECT json_extract(CAST(bytes AS TEXT), '$.deviceId'), "
                                 "json_type(CAST(bytes AS TEXT), '$.deviceId') FROM snapshots WHERE doc_id = ?1");
      quick && quick->bind_text(1, kRegistryKey)) {
    if (auto row = quick->step(); row && *row && quick->column_optional_text(1) == "text") {
      std::string id = quick->column_text(0);
      if (!id.empty()) return id;
    }
  }
  auto found = conn->prepare("SELECT bytes FROM snapshots WHERE doc_id = ?1");
  // A store without the table holds no registry yet.
  if (!found) return std::nullopt;
  if (auto bound = found->bind_text(1, kRegistryKey); !bound)
    return std::unexpected(EngineError(store::StoreError(bound.error())));
  auto row = found->step();
  if (!row) return std::unexpected(EngineError(store::StoreError(row.error())));
  if (!*row) return std::nullopt;
  const std::string bytes = found->column_blob(0);
  auto saved = json::parse(bytes);
  const json::Node* id = saved ? (*saved)->find("deviceId") : nullptr;
  if (!id || !id->is_string() || id->as_string().empty())
    return std::unexpected(EngineError::other("the registry record does not name its device"));
  return std::string(id->as_string());
}

void WorkspaceHost::shutdown() {
  const base::Timestamp at = now();
  bool stamped = false;
  {
    std::lock_guard lock(registry_mutex_);
    stamped = registry_.set_device_last_seen(identity_.device_id, at);
  }
  mark_changed();
  if (!stamped)
    TAVIK_LOG_WARN(kTarget, "device lastSeenAt stamp failed", {"error", "this device has no registry row"});
  save_compacted();
}

// ---------------------------------------------------------------------------
// Changes, publication and saving
// ---------------------------------------------------------------------------

void WorkspaceHost::mark_changed() {
  marks_.fetch_add(1);
  dirty_.store(true);
  changed_.send(std::monostate{});
}

void WorkspaceHost::publish() {
  std::lock_guard publish_lock(publish_mutex_);
  publish_locked();
}

void WorkspaceHost::publish_pending() {
  std::lock_guard publish_lock(publish_mutex_);
  if (published_ok_ && published_marks_ == marks_.load()) return;
  publish_locked();
}

void WorkspaceHost::publish_locked() {
  // Read before the rows: a write marked by now is in what is read below.
  const std::uint64_t marks = marks_.load();
  std::optional<doc::DocResult<std::vector<proto::Chat>>> chats;
  std::optional<ChatRows> chat_rows;
  std::optional<doc::DocResult<std::vector<proto::Session>>> sessions;
  std::optional<SessionRows> session_rows;
  std::optional<doc::DocResult<std::vector<proto::Device>>> devices;
  std::optional<doc::DocResult<std::vector<proto::Space>>> spaces;
  PublishedVersions versions;
  {
    std::lock_guard registry_lock(registry_mutex_);
    versions =
        PublishedVersions{registry_.kind_version("chats"), registry_.kind_version("sessions"),
                          registry_.kind_version("devices"),
                          registry_.kind_version("spaces") + registry_.kind_version("repositoryLooks")};
    const bool all = !published_ok_;
    if (all || versions.chats != published_.chats) {
      // Only tracked chat writes since the last publication: read just those
      // chats again rather than the whole list.
      if (!all && tracked_chats_.version == versions.chats) chat_rows = read_tracked_chats_locked();
      if (!chat_rows) chats = registry_.read_chats();
    }
    tracked_chats_ = TrackedRows{versions.chats, {}};
    if (all || versions.sessions != published_.sessions) {
      if (!all && tracked_sessions_.version == versions.sessions) session_rows = read_tracked_sessions_locked();
      if (!session_rows) sessions = registry_.read_sessions();
    }
    tracked_sessions_ = TrackedRows{versions.sessions, {}};
    if (all || versions.devices != published_.devices) devices = registry_.read_devices();
    if (all || versions.spaces != published_.spaces) spaces = registry_.spaces_with_looks();

    // Pins of chats that are gone: checked against the chats just read, or
    // the ones already published when the chats did not change.
    doc::DocResult<bool> cleaned = false;
    if (chat_rows) {
      std::vector<std::string> ids;
      ids.reserve(chat_rows->size());
      for (const auto& [id, row] : *chat_rows) ids.push_back(id);
      {
        std::lock_guard log_lock(chat_log_mutex_);
        if (patch_rows(chats_, std::move(*chat_rows))) chat_log_.sent(std::move(ids));
      }
      cleaned = reconcile_sidebar_pins_with(registry_, *chats_.borrow(), unremovable_pins_);
    } else if (!chats)
      cleaned = reconcile_sidebar_pins_with(registry_, *chats_.borrow(), unremovable_pins_);
    else if (*chats)
      cleaned = reconcile_sidebar_pins_with(registry_, **chats, unremovable_pins_);
    else
      cleaned = registry_.reconcile_sidebar_pins(true);
    if (!cleaned)
      TAVIK_LOG_WARN(kTarget, "sidebar pin cleanup failed", {"error", cleaned.error()});
    else if (*cleaned)
      mark_changed();  // saved, and published once more, by the writer task

    publish_sidebar_preferences_locked();
  }
  const bool all_read =
      !(chats && !*chats) && !(sessions && !*sessions) && !(devices && !*devices) && !(spaces && !*spaces);
  {
    std::lock_guard log_lock(chat_log_mutex_);
    if (send_read(chats_, std::move(chats))) chat_log_.sent(std::nullopt);
  }
  send_read(devices_, std::move(devices));
  {
    std::lock_guard log_lock(session_log_mutex_);
    if (session_rows) {
      std::vector<std::string> ids;
      ids.reserve(session_rows->size());
      for (const auto& [id, row] : *session_rows) ids.push_back(id);
      if (patch_rows(sessions_, std::move(*session_rows))) session_log_.sent(std::move(ids));
    } else if (send_read(sessions_, std::move(sessions))) {
      session_log_.sent(std::nullopt);
    }
  }
  send_read(spaces_, std::move(spaces));
  published_ = versions;
  published_ok_ = all_read;
  published_marks_ = marks;
}

void WorkspaceHost::track_write_locked(TrackedRows& tracked, std::string_view id, std::uint64_t before,
                                       std::uint64_t after) {
  if (after == before) return;  // nothing written
  // A write that went by untracked since the last publication leaves the
  // version behind for good: that publication reads the whole kind.
  if (tracked.version != before) return;
  tracked.ids.emplace(id);
  tracked.version = after;
}

void WorkspaceHost::read_sessions_since(
    async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
    const std::function<void(const std::vector<proto::Session>&, const ChangedRows*)>& f) {
  std::lock_guard log_lock(session_log_mutex_);
  session_log_.read(receiver, since, f);
}

std::shared_ptr<const SharedListText> WorkspaceHost::chats_text(
    async::WatchReceiver<std::vector<proto::Chat>>& receiver) {
  return chats_text_.current([&](std::uint64_t& since, const auto& f) { read_chats_since(receiver, since, f); });
}

std::optional<std::vector<std::pair<std::string, std::optional<proto::Chat>>>>
WorkspaceHost::read_tracked_chats_locked() const {
  return read_rows<proto::Chat>(tracked_chats_.ids, [&](const std::string& id) { return registry_.chat(id); });
}

std::optional<std::vector<std::pair<std::string, std::optional<proto::Session>>>>
WorkspaceHost::read_tracked_sessions_locked() const {
  return read_rows<proto::Session>(tracked_sessions_.ids,
                                   [&](const std::string& id) { return registry_.session(id); });
}

void WorkspaceHost::publish_sidebar_preferences_locked() {
  SidebarPreferencesState next = sidebar_state(registry_.sidebar_preferences());
  const SidebarPreferencesState current = *sidebar_.borrow();
  if (current.synced && current.initialized == next.initialized &&
      current.pinned_session_ids == next.pinned_session_ids && current.sections == next.sections)
    return;
  next.revision = current.revision + 1;
  sidebar_.send(std::move(next));
}

EngineResult<void> WorkspaceHost::save_registry(bool compact) { return save_registry_or_take_back(compact, {}); }

EngineResult<void> WorkspaceHost::save_registry_or_take_back(bool compact,
                                                             std::span<const ChangeRecord* const> refused) {
  std::unique_lock registry_lock(registry_mutex_);
  // Every write marked by now is in the registry (a write is marked after
  // it is made), so a save that succeeds keeps them all.
  const std::uint64_t marks = marks_.load();
  // Taken before the save: a change made while it runs sets it again.
  const bool was_dirty = dirty_.exchange(false);
  std::lock_guard save_lock(save_mutex_);
  auto saved = save_locked(compact);
  if (!saved && was_dirty) dirty_.store(true);
  if (saved && marks > saved_marks_.load()) saved_marks_.store(marks);
  store_->note_save(kRegistryKey, saved ? std::nullopt : std::optional<std::string>(saved.error().display()));
  if (saved || refused.empty()) return saved;
  // Taken back before the registry lock goes: the next save, whoever
  // starts it, finds the registry without the refused changes.
  for (const ChangeRecord* change : refused) take_back_locked(registry_, *change);
  registry_lock.unlock();
  mark_changed();
  return saved;
}

EngineResult<void> WorkspaceHost::save_locked(bool compact) {
  auto store_failure = [](const store::StoreError& e) {
    return std::unexpected(EngineError::other("registry snapshot save failed: " + e.display()));
  };
  if (delta_save_allowed(save_, compact)) {
    auto delta = registry_.delta_bytes();
    if (!delta) return std::unexpected(EngineError(delta.error()));
    if (*delta) {
      auto appended = store_->append_row_delta(kRegistryKey, *save_.base, **delta);
      if (!appended) return store_failure(appended.error());
      if (*appended) {
        save_.appended_bytes += (*delta)->size();
        save_.appended_count += 1;
        registry_.mark_saved();
        return {};
      }
      // The stored snapshot is no longer the one the deltas build on (the
      // store closed deltas, or another writer replaced it): save whole.
    }
  }
  auto bytes = registry_.to_bytes();
  if (!bytes) return std::unexpected(EngineError(bytes.error()));
  auto base = store_->save_snapshot_base(kRegistryKey, *bytes);
  if (!base) return store_failure(base.error());
  save_ = RegistrySaveState{*base, bytes->size(), 0, 0};
  registry_.mark_saved();
  return {};
}

EngineResult<void> WorkspaceHost::save_changes() { return save_changes_for(nullptr); }

EngineResult<void> WorkspaceHost::save_changes(const ChangeRecord& change) { return save_changes_for(&change); }

EngineResult<void> WorkspaceHost::save_changes_for(const ChangeRecord* change) {
  const std::uint64_t wanted = marks_.load();
  std::unique_lock lock(commit_mutex_);
  const std::uint64_t arrived = commit_rounds_started_;
  if (saved_marks_.load() >= wanted) return {};
  // Listed until this call returns: a round that fails takes the change
  // back, so the round that holds it must be over first.
  if (change) awaiting_.push_back(change);
  struct Unlist {
    std::vector<const ChangeRecord*>& awaiting;
    const ChangeRecord* change;
    ~Unlist() {
      if (change) std::erase(awaiting, change);
    }
  } unlist{awaiting_, change};
  for (;;) {
    const bool round_holds_it = committing_ && commit_rounds_started_ > arrived;
    if (!round_holds_it && saved_marks_.load() >= wanted) return {};
    // A round that started after this call came has tried to save it.
    if (commit_rounds_done_ > arrived && commit_failure_) return std::unexpected(*commit_failure_);
    if (!committing_) break;
    commit_done_.wait(lock);
  }
  committing_ = true;
  ++commit_rounds_started_;
  // Every caller listed now came before this round: its failure is theirs.
  const std::vector<const ChangeRecord*> refused = awaiting_;
  lock.unlock();
  auto saved = save_registry_or_take_back(false, refused);
  lock.lock();
  committing_ = false;
  ++commit_rounds_done_;
  commit_failure_ = saved ? std::nullopt : std::optional<EngineError>(saved.error());
  commit_done_.notify_all();
  return saved;
}

thread_local WorkspaceHost::ChangeRecord* WorkspaceHost::recording_ = nullptr;

void WorkspaceHost::note_recorded_locked(const doc::RegistryDoc::RowsBefore& before) {
  for (const auto& [key, row] : before) {
    auto [at, fresh] = recording_->rows.try_emplace(key, ChangeRecord::Versions{row, std::nullopt});
    const doc::RegistryRow* now = registry_.stored_row(key.first, key.second);
    at->second.after = now ? std::optional<doc::RegistryRow>(*now) : std::nullopt;
  }
}

WorkspaceHost::ChangeRecord::~ChangeRecord() {
  if (!host_) return;
  std::lock_guard lock(host_->registry_mutex_);
  std::erase(host_->open_changes_, this);
}

namespace {

// Puts field `name` of `row` back as `before` held it.
void put_back_field(doc::RegistryRow& row, const doc::RegistryRow& before, const std::string& name) {
  const auto was = before.clocks.find(name);
  if (was == before.clocks.end()) {
    row.clocks.erase(name);
    row.fields.erase(name);
    return;
  }
  row.clocks.insert_or_assign(name, was->second);
  if (const auto value = before.fields.find(name); value != before.fields.end())
    row.fields.insert_or_assign(name, value->second);
  else
    row.fields.erase(name);
}

bool same_deletion(const doc::RegistryRow& a, const doc::RegistryRow& b) {
  return a.deleted == b.deleted && a.del_hlc == b.del_hlc;
}

}  // namespace

void WorkspaceHost::take_back(const ChangeRecord& record) {
  if (record.rows.empty()) return;
  write([&](doc::RegistryDoc& r) { take_back_locked(r, record); });
}

void WorkspaceHost::take_back_locked(doc::RegistryDoc& r, const ChangeRecord& record) {
  {
    for (const auto& [key, versions] : record.rows) {
      const auto& [kind, id] = key;
      const doc::RegistryRow* stored = r.stored_row(kind, id);
      const std::optional<doc::RegistryRow> current = stored ? std::optional(*stored) : std::nullopt;
      if (current == versions.after) {
        if (versions.before)
          r.store_row(*versions.before);
        else
          r.drop_row(kind, id);
        continue;
      }
      if (!current || !versions.after) continue;
      // Written since. A later change that is still open started from what
      // this one wrote: it is given this one's before instead, so that when
      // it is taken back too, nothing of this one comes back with it.
      std::vector<doc::RegistryRow*> later;
      for (ChangeRecord* open : open_changes_) {
        if (open == &record) continue;
        auto at = open->rows.find(key);
        if (at != open->rows.end() && at->second.before) later.push_back(&*at->second.before);
      }
      if (!versions.before) {
        for (ChangeRecord* open : open_changes_)
          if (auto at = open->rows.find(key); open != &record && at != open->rows.end() && at->second.before == versions.after)
            at->second.before.reset();
        continue;
      }
      const doc::RegistryRow& before = *versions.before;
      const doc::RegistryRow& after = *versions.after;
      doc::RegistryRow restored = *current;
      bool changed = false;
      for (const auto& [name, stamp] : after.clocks) {
        if (const auto was = before.clocks.find(name); was != before.clocks.end() && was->second == stamp)
          continue;  // not this change's
        if (const auto now = restored.clocks.find(name); now != restored.clocks.end() && now->second == stamp) {
          put_back_field(restored, before, name);
          changed = true;
          continue;
        }
        for (doc::RegistryRow* from : later)
          if (const auto seen = from->clocks.find(name); seen != from->clocks.end() && seen->second == stamp)
            put_back_field(*from, before, name);
      }
      if (!same_deletion(after, before)) {
        if (same_deletion(restored, after)) {
          restored.deleted = before.deleted;
          restored.del_hlc = before.del_hlc;
          changed = true;
        } else {
          for (doc::RegistryRow* from : later)
            if (same_deletion(*from, after)) {
              from->deleted = before.deleted;
              from->del_hlc = before.del_hlc;
            }
        }
      }
      if (changed) r.store_row(std::move(restored));
    }
  }
}

void WorkspaceHost::save_snapshot() {
  if (auto saved = save_registry(false); !saved)
    TAVIK_LOG_WARN(kTarget, "registry snapshot save failed", {"error", saved.error()});
}

void WorkspaceHost::save_compacted() {
  if (auto saved = save_registry(true); !saved)
    TAVIK_LOG_WARN(kTarget, "registry snapshot save failed", {"error", saved.error()});
}

bool WorkspaceHost::row_deltas_outstanding() const {
  std::lock_guard lock(save_mutex_);
  return save_.base && save_.appended_count != 0;
}

RegistrySaveState WorkspaceHost::save_state() const {
  std::lock_guard lock(save_mutex_);
  return save_;
}

// ---------------------------------------------------------------------------
// Spaces
// ---------------------------------------------------------------------------

EngineResult<std::vector<proto::Space>> WorkspaceHost::read_spaces() const {
  std::lock_guard lock(registry_mutex_);
  return registry_.spaces_with_looks();
}

EngineResult<std::optional<proto::Space>> WorkspaceHost::space(std::string_view space_id) const {
  std::lock_guard lock(registry_mutex_);
  return registry_.space(space_id);
}

EngineResult<void> WorkspaceHost::create_space(std::string_view space_id, std::string_view device_id,
                                               std::string_view path, std::optional<std::string_view> name,
                                               bool git_detected) {
  const auto spaces = TAVIK_TRY(read_spaces());
  for (const proto::Space& s : spaces)
    if (s.id == space_id || (s.device_id == device_id && s.path == path)) return {};
  proto::Space space;
  space.id = std::string(space_id);
  space.device_id = std::string(device_id);
  space.path = std::string(path);
  if (name) space.name = std::string(*name);
  space.created_at = now();
  space.git_detected = git_detected;
  write([&](doc::RegistryDoc& r) { r.upsert_space(space); });
  return {};
}

EngineResult<DeletedSpace> WorkspaceHost::delete_space(std::string_view space_id) {
  auto deleted = TAVIK_TRY(write([&](doc::RegistryDoc& r) { return r.delete_space(space_id); }));
  return DeletedSpace{std::move(deleted.deleted_chat_ids), deleted.existed};
}

EngineResult<bool> WorkspaceHost::rename_space(std::string_view space_id,
                                               std::optional<std::string_view> name) {
  return write([&](doc::RegistryDoc& r) { return r.rename_space(space_id, name); });
}

EngineResult<bool> WorkspaceHost::set_space_icon(std::string_view space_id,
                                                 const std::optional<proto::SpaceIcon>& icon) {
  return write([&](doc::RegistryDoc& r) { return r.set_space_icon(space_id, icon); });
}

EngineResult<bool> WorkspaceHost::set_space_git(std::string_view space_id, bool git_detected,
                                                std::optional<std::string_view> checkout_id,
                                                std::optional<std::string_view> repository_id,
                                                std::optional<std::string_view> github_repo) {
  const auto space = TAVIK_TRY(this->space(space_id));
  if (!space) return false;
  // Only the device that holds the folder can tell what is in it.
  if (space->device_id != identity_.device_id) {
    TAVIK_LOG_WARN(kTarget, "refusing git stamp on space owned by another device", {"space", space_id},
                   {"owner", space->device_id});
    return false;
  }
  const base::Timestamp at = now();
  return write([&](doc::RegistryDoc& r) {
    return r.set_space_git(space_id, git_detected, checkout_id, repository_id, github_repo, at);
  });
}

// ---------------------------------------------------------------------------
// Devices and sessions
// ---------------------------------------------------------------------------

EngineResult<std::vector<proto::Device>> WorkspaceHost::read_devices() const {
  std::lock_guard lock(registry_mutex_);
  return registry_.read_devices();
}

EngineResult<bool> WorkspaceHost::rename_device(std::string_view device_id, std::string_view name) {
  return write([&](doc::RegistryDoc& r) { return r.rename_device(device_id, name); });
}

EngineResult<bool> WorkspaceHost::delete_device(std::string_view device_id) {
  return write([&](doc::RegistryDoc& r) { return r.delete_device(device_id); });
}

void WorkspaceHost::record_session(const proto::Session& session) {
  // A deleted chat's session row went with it and must not come back.
  if (chat_deleted(session.chat_id)) return;
  auto written = write_session(session.chat_id, [&](doc::RegistryDoc& r) { return r.upsert_session(session); });
  if (!written)
    TAVIK_LOG_WARN(kTarget, "registry session write failed", {"chat", session.chat_id},
                   {"error", written.error()});
}

WorkspaceHost::MergedSessionsWatch WorkspaceHost::merged_sessions(
    async::WatchReceiver<std::vector<proto::Session>> live, LiveSince live_since) {
  std::lock_guard lock(merged_mutex_);
  if (auto shared = merged_.lock(); shared && shared->follows(live)) {
    // Brought up to what was written before this call, as a list of its own
    // would start; one that retired meanwhile is made again below.
    shared->update();
    if (auto receiver = shared->subscribe()) return {std::move(shared), std::move(*receiver)};
  }
  std::weak_ptr<WorkspaceHost> weak = weak_from_this();
  MergedSessions::RowsSince registry_since = [weak](auto& receiver, std::uint64_t& since, const auto& f) {
    if (auto host = weak.lock())
      host->read_sessions_since(receiver, since, f);
    else
      read_every_row(receiver, since, f);
  };
  auto made = std::make_shared<MergedSessions>(identity_.device_id, sessions_.subscribe(), std::move(registry_since),
                                               std::move(live), std::move(live_since));
  auto receiver = *made->subscribe();
  merged_ = made;
  if (Runtime* rt = runtime_ ? runtime_ : Runtime::current())
    boost::asio::co_spawn(rt->executor(), MergedSessions::follow(made), boost::asio::detached);
  return {std::move(made), std::move(receiver)};
}

// ---------------------------------------------------------------------------
// Sidebar
// ---------------------------------------------------------------------------

EngineResult<void> WorkspaceHost::change_sidebar_pin(const proto::SidebarPinChange& change) {
  ChangeRecord made;
  TAVIK_TRY(recording(made, [&] { return write([&](doc::RegistryDoc& r) { return r.change_sidebar_pin(change); }); }));
  // An import rearranges the whole sidebar at once; it is saved before the
  // caller hears of success so that it survives a crash right after, and
  // taken back when it cannot be.
  if (const auto* section = std::get_if<proto::SidebarPinChange::Section>(&change.change))
    if (std::holds_alternative<proto::SidebarSectionChange::Import>(section->change.change))
      if (auto saved = save_registry_or_take_back(true, std::array{static_cast<const ChangeRecord*>(&made)}); !saved)
        return saved;
  return {};
}

SidebarPreferencesState WorkspaceHost::sidebar_preferences_snapshot() {
  std::lock_guard lock(registry_mutex_);
  publish_sidebar_preferences_locked();
  return *sidebar_.borrow();
}

}  // namespace tavik::engine
