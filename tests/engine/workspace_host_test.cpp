#include "engine/workspace/workspace_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/file.hpp"
#include "crdt/doc.hpp"
#include "doc/registry_doc.hpp"
#include "engine/core/runtime.hpp"
#include "engine/methods/streams.hpp"
#include "engine/sessions/session_activity.hpp"
#include "engine/workspace/merged_sessions.hpp"
#include "engine/workspace/registry_task.hpp"
#include "proto/projectless.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "store/sqlite.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view kDevice = "dev-1";

WorkspaceIdentity identity(std::string name = "Laptop") {
  return WorkspaceIdentity{std::string(kDevice), std::move(name), "linux", "org", "user"};
}

std::shared_ptr<store::DocsStore> open_store(const fs::path& dir) {
  auto store = store::DocsStore::open(dir, store::crdt_codec());
  EXPECT_TRUE(store) << store.error().display();
  return *store;
}

// A store folder and hosts opened on it. Without a runtime the host does not
// publish or save by itself, so each test drives publication and saves.
struct HostFixture {
  TempDir dir;
  std::shared_ptr<store::DocsStore> store = open_store(dir.path());

  std::shared_ptr<WorkspaceHost> open(WorkspaceIdentity id = identity(), WorkspaceHostOptions options = {}) {
    auto host = WorkspaceHost::open(store, std::move(id), options);
    EXPECT_TRUE(host) << host.error().display();
    return host ? *host : nullptr;
  }

  // Writes a registry with `fill`'s rows as the saved one, as another run of
  // the engine (or another device's rows synced in) would have left it.
  void seed(const std::function<void(doc::RegistryDoc&)>& fill) {
    auto reg = doc::RegistryDoc::create(std::string(kDevice));
    reg.set_local_only(true);
    fill(reg);
    ASSERT_TRUE(store->save_snapshot_base("registry1", reg.to_bytes().value()));
  }

  std::size_t saved_deltas() {
    auto saved = store->load_row_deltas("registry1").value();
    return saved ? saved->in_sequence.size() : 0;
  }

  // A host whose chat "c1" is saved as one delta on the start's snapshot.
  std::shared_ptr<WorkspaceHost> open_with_a_saved_chat() {
    auto host = open();
    EXPECT_TRUE(host->create_chat_hosted({.chat_id = "c1", .device_id = std::string(kDevice)}));
    host->save_snapshot();
    EXPECT_EQ(saved_deltas(), 1u);
    return host;
  }
};

proto::Device device_row(std::string id, std::string name, std::vector<std::string> capabilities = {}) {
  proto::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.platform = "linux";
  d.created_at = base::Timestamp::from_ms(1'000'000);
  d.capabilities = std::move(capabilities);
  return d;
}

proto::Session session_row(std::string chat, std::string device, proto::SessionStatus status) {
  proto::Session s;
  s.chat_id = std::move(chat);
  s.device_id = std::move(device);
  s.status = status;
  s.updated_at = base::Timestamp::from_ms(5'000);
  return s;
}

std::vector<std::string> chat_ids(const std::vector<proto::Chat>& chats) {
  std::vector<std::string> ids;
  for (const auto& c : chats) ids.push_back(c.id);
  return ids;
}

proto::Chat require_chat(WorkspaceHost& host, std::string_view id) {
  auto c = host.chat(id);
  EXPECT_TRUE(c && *c) << id;
  return c && *c ? **c : proto::Chat{};
}

// ---------------------------------------------------------------------------
// Start-up and persistence across restarts
// ---------------------------------------------------------------------------

TEST(WorkspaceHostStart, FirstRunSavesOnlyThisDeviceAndClearsTheOldestDocument) {
  HostFixture f;
  ASSERT_TRUE(f.store->save_snapshot("workspace", "left by a very old engine"));
  auto host = f.open();
  ASSERT_TRUE(host);

  const auto devices = *host->watch_devices().borrow();
  ASSERT_EQ(devices.size(), 1u);
  const proto::Device& me = devices[0];
  EXPECT_EQ(me.id, kDevice);
  EXPECT_EQ(me.name, "Laptop");
  EXPECT_EQ(me.platform, "linux");
  EXPECT_EQ(me.version, "0.0.8");
  EXPECT_TRUE(me.last_seen_at && me.created_at);
  EXPECT_EQ(me.capabilities, std::vector<std::string>(proto::kOwnDeviceCapabilities.begin(),
                                                      proto::kOwnDeviceCapabilities.end()));
  EXPECT_TRUE(host->watch_chats().borrow()->empty());
  EXPECT_FALSE(host->watch_sidebar_preferences().borrow()->initialized);

  // A whole snapshot, at once, with no deltas on it.
  auto saved = f.store->load_row_deltas("registry1").value();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->in_sequence.empty());
  EXPECT_TRUE(host->save_state().base);
  EXPECT_FALSE(host->row_deltas_outstanding());
  EXPECT_FALSE(f.store->load_snapshot("workspace").value());
}

TEST(WorkspaceHostStart, ReopenKeepsChatsSpacesAndDevicesFromSnapshotAndDeltas) {
  HostFixture f;
  {
    auto host = f.open();
    ASSERT_TRUE(host->create_space("s1", kDevice, "/src/app", "App", true));
    ASSERT_TRUE(host->create_chat_hosted({.chat_id = "c1", .space_id = "s1"}));
    ASSERT_TRUE(host->rename_device(std::string(kDevice), "Work laptop").value());
    host->save_snapshot();  // a delta on the snapshot of the start
    ASSERT_TRUE(host->rename_chat("c1", "First").value());
    host->save_snapshot();
    EXPECT_EQ(f.saved_deltas(), 2u);
    // Dropped without shutdown: what was saved as deltas must come back.
  }
  {
    auto host = f.open(identity("Other name"));
    EXPECT_EQ(require_chat(*host, "c1").title, "First");
    EXPECT_EQ(require_chat(*host, "c1").space_id, "s1");
    auto space = host->space("s1").value();
    ASSERT_TRUE(space);
    EXPECT_EQ(space->path, "/src/app");
    EXPECT_EQ(space->name, "App");
    const auto devices = host->read_devices().value();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Work laptop");  // a name given by the person stays
    host->shutdown();
  }
  EXPECT_EQ(f.saved_deltas(), 0u);  // shutdown leaves one whole snapshot
  auto host = f.open();
  EXPECT_EQ(chat_ids(host->read_chats().value()), std::vector<std::string>{"c1"});
}

// With many chats the registry's snapshot is large: a start whose saved
// deltas all loaded goes on appending to them, and only a compaction later
// rewrites it whole.
TEST(WorkspaceHostStart, AStartGoesOnFromTheSavedSnapshotAndItsDeltas) {
  HostFixture f;
  ASSERT_TRUE(f.open_with_a_saved_chat());
  const std::string snapshot = f.store->load_row_deltas("registry1").value()->snapshot;
  {
    // A store opened anew, as by the next engine process.
    auto store = open_store(f.dir.path());
    auto host = WorkspaceHost::open(store, identity()).value();
    auto saved = store->load_row_deltas("registry1").value();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->snapshot, snapshot) << "the start rewrote the whole registry";
    EXPECT_EQ(saved->in_sequence.size(), 2u) << "this device's row goes on as one more delta";
    EXPECT_TRUE(host->row_deltas_outstanding());
    ASSERT_TRUE(host->rename_chat("c1", "Renamed").value());
    host->save_snapshot();
  }
  auto host = WorkspaceHost::open(open_store(f.dir.path()), identity()).value();
  EXPECT_EQ(require_chat(*host, "c1").title, "Renamed");
  ASSERT_EQ(host->read_devices().value().size(), 1u);
}

TEST(WorkspaceHostStart, StoredDeviceNameIsKeptUnlessBlankOrPlaceholder) {
  struct Case {
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {"  ", "Laptop"},
      {"unknown-device", "Laptop"},
      {" unknown-device ", "Laptop"},
      {" Bob's desk ", " Bob's desk "},
  };
  for (const Case& c : cases) {
    HostFixture f;
    f.seed([&](doc::RegistryDoc& r) { r.upsert_device(device_row(std::string(kDevice), c.stored)); });
    auto host = f.open();
    const auto devices = host->read_devices().value();
    ASSERT_EQ(devices.size(), 1u) << c.stored;
    EXPECT_EQ(devices[0].name, c.want) << c.stored;
    EXPECT_EQ(devices[0].created_at, base::Timestamp::from_ms(1'000'000)) << "createdAt is kept";
  }
}

TEST(WorkspaceHostStart, LegacyWorkspaceIsCarriedOverOrSkippedWhenUnreadable) {
  {
    HostFixture f;
    auto legacy = crdt::Doc::create();
    auto chat = legacy.get_map("chats").insert_container("c-old", crdt::ContainerKind::Map)->map();
    (void)chat.set("id", "c-old");
    (void)chat.set("deviceId", std::string(kDevice));
    (void)chat.set("createdAt", std::int64_t{5000});
    legacy.commit();
    ASSERT_TRUE(f.store->save_snapshot("workspace2", legacy.export_snapshot().value()));
    LogCapture logs;
    auto host = f.open();
    EXPECT_EQ(chat_ids(host->read_chats().value()), std::vector<std::string>{"c-old"});
    EXPECT_EQ(logs.with_message("migrated legacy workspace doc into the registry").size(), 1u);
  }
  {
    HostFixture f;
    ASSERT_TRUE(f.store->save_snapshot("workspace2", "not a document"));
    LogCapture logs;
    auto host = f.open();
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->read_chats().value().empty());
    EXPECT_EQ(logs.with_message("legacy workspace import failed; starting empty").size(), 1u);
  }
}

// The record's bytes are kept whole beside the store, the start goes on
// without it (the chats come back from their documents) and the store's
// report says so.
TEST(WorkspaceHostStart, AnUnreadableRegistryIsKeptAsideAndTheStartGoesOn) {
  HostFixture f;
  ASSERT_TRUE(f.store->save_snapshot_base("registry1", "{not json"));
  auto host = WorkspaceHost::open(f.store, identity());
  ASSERT_TRUE(host) << host.error().display();
  EXPECT_TRUE((*host)->registry_lost());
  const auto& report = f.store->rebuilt();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->reason.starts_with("registry record does not load: ")) << report->reason;
  EXPECT_EQ(base::read_file(report->kept_at).value(), "{not json");
  // The next start reads the whole record saved by this one.
  (*host)->shutdown();
  host->reset();
  auto again = WorkspaceHost::open(f.store, identity());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE((*again)->registry_lost());
}

// ---------------------------------------------------------------------------
// Saving: deltas, whole snapshots and their limits
// ---------------------------------------------------------------------------

// A whole snapshot is written once the deltas since the last one add up to
// half its size (or to a floor, for a small registry), never after a count
// of them: a change then costs the same whatever the registry's size.
TEST(RegistrySave, DeltaOrWholeAtTheLimits) {
  constexpr std::uint64_t KiB = 1 << 10;
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    RegistrySaveState state;
    bool compact;
    bool delta;
  };
  const Case cases[] = {
      {"no snapshot yet", {std::nullopt, 0, 0, 0}, false, false},
      {"compaction asked for", {7, 100, 0, 0}, true, false},
      {"first delta", {7, 100, 0, 0}, false, true},
      {"thousands of small deltas on a big snapshot", {7, 6 * MiB, 900 * KiB, 5000}, false, true},
      {"small snapshot, bytes below the floor", {7, 100 * KiB, 256 * KiB - 1, 3}, false, true},
      {"small snapshot, bytes at the floor", {7, 100 * KiB, 256 * KiB, 3}, false, false},
      {"big snapshot, bytes below half its size", {7, 3 * MiB, 3 * MiB / 2 - 1, 3}, false, true},
      {"big snapshot, bytes at half its size", {7, 3 * MiB, 3 * MiB / 2, 3}, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(delta_save_allowed(c.state, c.compact), c.delta) << c.what;
}

TEST(RegistrySave, DeltasUntilTheStoreRefusesThenWhole) {
  HostFixture f;
  auto host = f.open();
  const auto first_base = host->save_state().base;

  ASSERT_TRUE(host->create_space("s1", kDevice, "/a", std::nullopt, false));
  EXPECT_TRUE(host->dirty());
  host->save_snapshot();
  EXPECT_FALSE(host->dirty());
  auto state = host->save_state();
  EXPECT_EQ(state.base, first_base);
  EXPECT_EQ(state.appended_count, 1u);
  EXPECT_GT(state.appended_bytes, 0u);
  EXPECT_TRUE(host->row_deltas_outstanding());

  // Another writer replaces the snapshot: the store refuses deltas on the
  // old one, and the same save writes the whole registry instead.
  auto saved = f.store->load_row_deltas("registry1").value();
  ASSERT_TRUE(f.store->save_snapshot_base("registry1", saved->snapshot));
  ASSERT_TRUE(host->create_space("s2", kDevice, "/b", std::nullopt, false));
  host->save_snapshot();
  state = host->save_state();
  EXPECT_NE(state.base, first_base);
  EXPECT_EQ(state.appended_count, 0u);
  EXPECT_EQ(f.saved_deltas(), 0u);

  ASSERT_TRUE(host->create_space("s3", kDevice, "/c", std::nullopt, false));
  host->save_compacted();
  EXPECT_FALSE(host->row_deltas_outstanding());
  host.reset();
  auto reopened = f.open();
  EXPECT_EQ(reopened->read_spaces().value().size(), 3u);
}

// ---------------------------------------------------------------------------
// Publication
// ---------------------------------------------------------------------------

TEST(WorkspaceHostPublish, SendsOnlyRealChangesPerKind) {
  HostFixture f;
  auto host = f.open();
  auto chats = host->watch_chats();
  auto spaces = host->watch_spaces();
  auto devices = host->watch_devices();
  auto sidebar = host->watch_sidebar_preferences();

  // The first publication reads everything, finds the lists as opened and
  // only creates the sidebar's preferences.
  host->publish();
  EXPECT_FALSE(chats.has_changed());
  EXPECT_FALSE(spaces.has_changed());
  EXPECT_FALSE(devices.has_changed());
  ASSERT_TRUE(sidebar.has_changed());
  EXPECT_TRUE(sidebar.borrow_and_update()->initialized);
  EXPECT_EQ(sidebar.borrow()->revision, 1u);

  ASSERT_TRUE(host->create_space("s1", kDevice, "/a", std::nullopt, false));
  host->publish();
  EXPECT_TRUE(spaces.has_changed());
  EXPECT_EQ(spaces.borrow_and_update()->size(), 1u);
  EXPECT_FALSE(chats.has_changed());
  EXPECT_FALSE(devices.has_changed());

  // Nothing changed in between: nothing is sent.
  host->publish();
  EXPECT_FALSE(spaces.has_changed());
  EXPECT_FALSE(sidebar.has_changed());

  // A write that changes nothing visible is not sent either.
  ASSERT_FALSE(host->rename_chat("missing", "x").value());
  host->publish();
  EXPECT_FALSE(chats.has_changed());
}

TEST(WorkspaceHostPublish, PinsOfDeletedChatsAreRemovedAndSaved) {
  HostFixture f;
  auto host = f.open();
  ASSERT_TRUE(host->create_chat_hosted({.chat_id = "c1", .device_id = std::string(kDevice)}));
  ASSERT_TRUE(host->create_chat_hosted({.chat_id = "c2", .device_id = std::string(kDevice)}));
  for (const char* id : {"c1", "c2"})
    ASSERT_TRUE(host->change_sidebar_pin({proto::SidebarPinChange::Pin{id, std::nullopt, std::nullopt}}));
  host->publish();
  EXPECT_EQ(host->watch_sidebar_preferences().borrow()->pinned_session_ids,
            (std::vector<std::string>{"c1", "c2"}));
  host->save_snapshot();

  ASSERT_TRUE(host->delete_chat("c1").value());
  host->save_snapshot();  // the deletion is saved; the pin is still there
  ASSERT_FALSE(host->dirty());
  auto changes = host->watch_changes();
  host->publish();
  EXPECT_EQ(host->watch_sidebar_preferences().borrow()->pinned_session_ids, std::vector<std::string>{"c2"});
  EXPECT_TRUE(host->dirty());
  EXPECT_TRUE(changes.has_changed()) << "the writer task is woken to save the cleanup";
  EXPECT_EQ(host->sidebar_preferences_snapshot().pinned_session_ids, std::vector<std::string>{"c2"});
}

// ---------------------------------------------------------------------------
// The writer task
// ---------------------------------------------------------------------------

TEST(RegistrySchedule, SavesAfterTheFirstChangeAndCompactsInTheQuiet) {
  using T = RegistrySchedule::Instant;
  const T t0{};
  RegistrySchedule s(RegistryTaskTimings{}, t0);
  EXPECT_FALSE(s.save_due());
  EXPECT_FALSE(s.compaction_due());

  s.changed(t0);
  s.changed(t0 + 600ms);  // does not postpone the save
  EXPECT_EQ(s.save_due(), t0 + 1s);
  EXPECT_FALSE(s.compaction_due()) << "no deltas outstanding yet";

  s.saved(true, t0 + 1s);
  EXPECT_FALSE(s.save_due());
  EXPECT_EQ(s.compaction_due(), t0 + 600ms + 30s);

  // A change puts the compaction off until the save after it.
  s.changed(t0 + 10s);
  EXPECT_FALSE(s.compaction_due());
  s.saved(true, t0 + 11s);
  EXPECT_EQ(s.outstanding_since(), t0 + 1s) << "kept from the first save that left deltas";
  EXPECT_EQ(s.compaction_due(), t0 + 40s);

  s.compacted(false, t0 + 40s);
  EXPECT_FALSE(s.compaction_due());
  EXPECT_FALSE(s.outstanding_since());
}

TEST(RegistrySchedule, ChangesThatNeverPauseStillCompactAfterFiveMinutes) {
  using T = RegistrySchedule::Instant;
  const T t0{};
  RegistrySchedule s(RegistryTaskTimings{}, t0);
  std::optional<T> compacted_at;
  // A change every 10 s, each saved a second later, for ten minutes.
  for (auto t = t0; t < t0 + 600s && !compacted_at; t += 10s) {
    s.changed(t);
    s.saved(true, t + 1s);
    if (auto due = s.compaction_due(); due && *due <= t + 10s) compacted_at = std::max(*due, t + 1s);
  }
  ASSERT_TRUE(compacted_at);
  EXPECT_EQ(*compacted_at, t0 + 301s);

  // A compaction that left deltas behind is retried only after a pause,
  // which doubles with each failure in a row up to five minutes.
  T at = *compacted_at;
  for (auto pause : {30s, 60s, 120s, 240s, 300s, 300s}) {
    s.compacted(true, at);
    EXPECT_EQ(s.compaction_due(), at + pause);
    at += pause;
  }
  // One that saves starts the count again.
  s.compacted(false, at);
  s.changed(at);
  s.saved(true, at + 1s);
  s.compacted(true, at + 40s);
  EXPECT_EQ(s.compaction_due(), at + 70s);
}

TEST(RegistryWriterTask, PublishesSavesAndCompactsByItself) {
  auto runtime = Runtime::create(2).value();
  HostFixture f;
  {
    // Compaction far off: the change is published, then saved as a delta.
    auto host = f.open(identity(),
                       {.runtime = runtime.get(),
                        .timings = {.save_delay = 20ms, .compact_after_quiet = 1h, .compact_at_most = 1h}});
    auto chats = host->watch_chats();
    ASSERT_TRUE(host->create_chat_hosted({.chat_id = "c1", .device_id = std::string(kDevice)}));
    ASSERT_TRUE(eventually([&] { return chats.has_changed(); }));
    EXPECT_EQ(chat_ids(*chats.borrow_and_update()), std::vector<std::string>{"c1"});
    ASSERT_TRUE(eventually([&] { return f.saved_deltas() > 0; }));
    EXPECT_TRUE(host->row_deltas_outstanding());
  }
  {
    // Compaction soon after the last change: the deltas fold into a new
    // whole snapshot.
    auto host = f.open(identity(),
                       {.runtime = runtime.get(),
                        .timings = {.save_delay = 20ms, .compact_after_quiet = 50ms, .compact_at_most = 1h}});
    EXPECT_EQ(chat_ids(host->read_chats().value()), std::vector<std::string>{"c1"});
    const auto opened_base = host->save_state().base;
    ASSERT_TRUE(host->rename_chat("c1", "Renamed").value());
    ASSERT_TRUE(eventually([&] { return host->save_state().base != opened_base && f.saved_deltas() == 0; }));
    EXPECT_FALSE(host->row_deltas_outstanding());
  }
  auto reopened = f.open();
  EXPECT_EQ(require_chat(*reopened, "c1").title, "Renamed");
}

// ---------------------------------------------------------------------------
// Chats
// ---------------------------------------------------------------------------

struct ChatsFixture : HostFixture {
  std::shared_ptr<WorkspaceHost> host;
  ChatsFixture() {
    seed([](doc::RegistryDoc& r) {
      r.upsert_device(device_row("old", "Old engine"));
      r.upsert_device(device_row("new", "New engine", {"projectless-scratch-v1"}));
      proto::Space space;
      space.id = "s-other";
      space.device_id = "other";
      space.path = "/other/app";
      r.upsert_space(space);
    });
    host = open();
  }
};

TEST(WorkspaceHostChats, CreateChatDecidesDeviceAndFolder) {
  ChatsFixture f;
  struct Case {
    const char* what;
    CreateChatHosted request;
    std::string device;
    std::string cwd;  // "scratch" for a scratch folder of the chat
    std::optional<std::string> space;
  };
  const std::string me(kDevice);
  const Case cases[] = {
      {"a space's device wins over the given one",
       {.chat_id = "a", .space_id = "s-other", .device_id = me},
       "other",
       "/other/app",
       "s-other"},
      {"a space with a folder of its own",
       {.chat_id = "b", .space_id = "s-other", .cwd = "/other/app/sub"},
       "other",
       "/other/app/sub",
       "s-other"},
      {"this device without a folder", {.chat_id = "c", .device_id = me}, me, "scratch", std::nullopt},
      {"this device in the home folder",
       {.chat_id = "d", .device_id = me, .cwd = " ~ "},
       me,
       "scratch",
       std::nullopt},
      {"a device that makes scratch folders",
       {.chat_id = "e", .device_id = "new", .cwd = "~/"},
       "new",
       "scratch",
       std::nullopt},
      {"an older device works at home", {.chat_id = "f", .device_id = "old"}, "old", "~", std::nullopt},
      {"an unknown device works at home",
       {.chat_id = "g", .device_id = "nobody"},
       "nobody",
       "~",
       std::nullopt},
      {"a project folder without a space",
       {.chat_id = "h", .device_id = "old", .cwd = "/p"},
       "old",
       "/p",
       std::nullopt},
      {"the host device decides first",
       {.chat_id = "i", .device_id = "old", .host_device = "new"},
       "new",
       "scratch",
       std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(f.host->create_chat_hosted(c.request)) << c.what;
    const proto::Chat chat = require_chat(*f.host, c.request.chat_id);
    EXPECT_EQ(chat.device_id, c.device) << c.what;
    if (c.cwd == "scratch")
      EXPECT_TRUE(chat.cwd && proto::is_scratch_cwd(*chat.cwd))
          << c.what << ": " << chat.cwd.value_or("none");
    else
      EXPECT_EQ(chat.cwd, c.cwd) << c.what;
    EXPECT_EQ(chat.space_id, c.space) << c.what;
    EXPECT_EQ(chat.room_gen, 2u) << c.what;
    EXPECT_FALSE(chat.archived || chat.title || chat.last_message_at) << c.what;
  }
}

TEST(WorkspaceHostChats, CreateChatFailuresParentsAndRepeats) {
  ChatsFixture f;
  struct Failure {
    CreateChatHosted request;
    std::string message;
  };
  const Failure failures[] = {
      {{.chat_id = "x"}, "createChat needs a spaceId or a deviceId"},
      {{.chat_id = "x", .space_id = "nope", .device_id = std::string(kDevice)}, "no such space: nope"},
  };
  for (const Failure& c : failures) {
    auto created = f.host->create_chat_hosted(c.request);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), EngineError::Kind::Other);
    EXPECT_EQ(created.error().display(), c.message);
  }
  EXPECT_FALSE(f.host->chat("x").value());

  const std::string me(kDevice);
  ASSERT_TRUE(f.host->create_chat_hosted(
      {.chat_id = "side", .device_id = me, .parent_chat_id = "p1", .child_kind = proto::ChildKind::Side}));
  ASSERT_TRUE(f.host->create_chat_hosted(
      {.chat_id = "blank", .device_id = me, .parent_chat_id = " \t", .child_kind = proto::ChildKind::Side}));
  EXPECT_EQ(require_chat(*f.host, "side").parent_chat_id, "p1");
  EXPECT_EQ(require_chat(*f.host, "side").child_kind, proto::ChildKind::Side);
  EXPECT_FALSE(require_chat(*f.host, "blank").parent_chat_id);
  EXPECT_FALSE(require_chat(*f.host, "blank").child_kind);

  // Creating again changes nothing, even with other arguments.
  const proto::Chat before = require_chat(*f.host, "side");
  ASSERT_TRUE(f.host->create_chat_hosted({.chat_id = "side", .space_id = "s-other"}));
  EXPECT_EQ(require_chat(*f.host, "side"), before);
}

// A main checkout at `main` and a linked worktree of it at `worktree`, as git
// lays them out, with a relative "gitdir:" line.
void make_linked_worktree(const fs::path& main, const fs::path& worktree) {
  fs::create_directories(main / ".git" / "worktrees" / "wt");
  fs::create_directories(worktree);
  std::ofstream(worktree / ".git") << "gitdir: "
                                   << fs::relative(main / ".git" / "worktrees" / "wt", worktree).string()
                                   << "\n";
}

TEST(WorkspaceHostChats, LinkedWorktreeRoot) {
  TempDir tmp;
  const fs::path main = fs::canonical(tmp.path()) / "main";
  make_linked_worktree(main, tmp / "wt");
  EXPECT_EQ(linked_worktree_root(tmp / "wt"), main.string());

  fs::create_directories(tmp / "abs");
  std::ofstream(tmp / "abs" / ".git")
      << "# linked\ngitdir:  " << (main / ".git" / "worktrees" / "wt").string() << "  \n";
  EXPECT_EQ(linked_worktree_root(tmp / "abs"), main.string());

  struct Case {
    const char* what;
    std::string dot_git;  // empty: ".git" is a folder
  };
  const Case absent[] = {
      {"an ordinary checkout", ""},
      {"no gitdir line", "something else\n"},
      {"not under worktrees", "gitdir: " + (main / ".git" / "modules" / "wt").string() + "\n"},
      {"not inside a .git folder", "gitdir: " + (main / "git" / "worktrees" / "wt").string() + "\n"},
  };
  for (const Case& c : absent) {
    const fs::path dir = tmp / "case";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.dot_git.empty())
      fs::create_directories(dir / ".git");
    else
      std::ofstream(dir / ".git") << c.dot_git;
    EXPECT_FALSE(linked_worktree_root(dir)) << c.what;
  }
  EXPECT_FALSE(linked_worktree_root(tmp / "missing"));
}

TEST(WorkspaceHostChats, ClaimGivesNewChatsARowAndASpace) {
  TempDir tmp;
  const fs::path main = fs::canonical(tmp.path()) / "main";
  const fs::path worktree = fs::canonical(tmp.path()) / "wt";
  make_linked_worktree(main, worktree);

  HostFixture f;
  auto host = f.open();

  // Projectless: a scratch folder and no space.
  ASSERT_TRUE(host->claim_chat("home", std::string_view("  ~  ")));
  auto home = require_chat(*host, "home");
  EXPECT_TRUE(home.cwd && proto::is_scratch_cwd(*home.cwd)) << home.cwd.value_or("none");
  EXPECT_FALSE(home.space_id);
  EXPECT_EQ(home.device_id, kDevice);

  // A folder no space covers gets one; a second chat there shares it.
  ASSERT_TRUE(host->claim_chat("p1", std::string_view("/work/p")));
  ASSERT_TRUE(host->claim_chat("p2", std::string_view("/work/p")));
  auto spaces = host->read_spaces().value();
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].path, "/work/p");
  EXPECT_EQ(require_chat(*host, "p1").space_id, spaces[0].id);
  EXPECT_EQ(require_chat(*host, "p2").space_id, spaces[0].id);
  EXPECT_EQ(require_chat(*host, "p1").cwd, "/work/p");

  // A linked worktree joins its main checkout's space and keeps its folder.
  ASSERT_TRUE(host->create_space("s-main", kDevice, main.string(), std::nullopt, true));
  ASSERT_TRUE(host->claim_chat("w", worktree.string()));
  EXPECT_EQ(require_chat(*host, "w").space_id, "s-main");
  EXPECT_EQ(require_chat(*host, "w").cwd, worktree.string());
  EXPECT_EQ(host->read_spaces().value().size(), 2u);

  // An existing row is left alone; a deleted chat is not brought back, not
  // even by a message noted for it.
  ASSERT_TRUE(host->claim_chat("p1", std::string_view("/elsewhere")));
  EXPECT_EQ(require_chat(*host, "p1").cwd, "/work/p");
  ASSERT_TRUE(host->delete_chat("p2").value());
  EXPECT_TRUE(host->chat_deleted("p2"));
  ASSERT_TRUE(host->claim_chat("p2", std::string_view("/work/p")));
  host->note_message("p2", "still talking");
  EXPECT_FALSE(host->chat("p2").value());
}

TEST(WorkspaceHostChats, NoteMessageKeepsA120CharacterPreview) {
  HostFixture f;
  auto host = f.open();
  std::string text;
  for (int i = 0; i < 200; ++i) text += "é";
  host->note_message("new", text);  // claims a chat that has no row yet
  const proto::Chat chat = require_chat(*host, "new");
  EXPECT_EQ(chat.device_id, kDevice);
  std::string want;
  for (int i = 0; i < 120; ++i) want += "é";
  EXPECT_EQ(chat.last_message_preview, want);
  EXPECT_TRUE(chat.last_message_at);
}

TEST(WorkspaceHostChats, SingleWritesAndReaders) {
  ChatsFixture f;
  auto& host = *f.host;
  ASSERT_TRUE(host.create_chat_hosted({.chat_id = "c1", .device_id = std::string(kDevice)}));
  ASSERT_TRUE(host.create_chat_hosted({.chat_id = "c-old", .device_id = "old"}));

  // Unknown chats are answered false and not created.
  EXPECT_FALSE(host.rename_chat("nope", "t").value());
  EXPECT_FALSE(host.set_chat_archived("nope", true).value());
  EXPECT_FALSE(host.chat("nope").value());

  EXPECT_TRUE(host.rename_chat("c1", "Title").value());
  EXPECT_TRUE(host.set_chat_archived("c1", true).value());
  EXPECT_TRUE(host.set_chat_branch("c1", "main").value());
  EXPECT_TRUE(host.set_chat_activity("c1", 7'000, std::nullopt).value());
  proto::ChatConfig config;
  config.model = "m1";
  EXPECT_TRUE(host.set_chat_config("c1", config).value());
  const base::Timestamp later = base::Timestamp::from_ms(base::now_ms() + 3'600'000);
  EXPECT_TRUE(host.set_chat_sleep("c1", later).value());
  EXPECT_TRUE(host.wake_chat("c1", base::Timestamp::from_ms(base::now_ms())).value());
  EXPECT_FALSE(host.wake_chat("c1", base::Timestamp::from_ms(base::now_ms())).value()) << "already woken";
  const proto::Chat c1 = require_chat(host, "c1");
  EXPECT_EQ(c1.title, "Title");
  EXPECT_TRUE(c1.archived);
  EXPECT_EQ(c1.branch, "main");
  EXPECT_EQ(c1.last_message_at, base::Timestamp::from_ms(7'000));
  ASSERT_TRUE(c1.sleep);
  EXPECT_TRUE(c1.sleep->woke_at);
  EXPECT_EQ(host.chat_config("c1"), config);

  host.set_chat_harness_session("c1", "h-1", std::nullopt, proto::HarnessId::Mock);
  EXPECT_EQ(host.chat_harness_session("c1"),
            (HarnessSessionRef{"h-1", std::nullopt, proto::HarnessId::Mock}));
  host.set_chat_harness_session("c1", "h-2", "/w", std::nullopt);
  EXPECT_EQ(host.chat_harness_session("c1"), (HarnessSessionRef{"h-2", "/w", std::nullopt}));
  EXPECT_FALSE(host.chat_harness_session("c-old"));

  EXPECT_TRUE(host.is_host("c1"));
  EXPECT_FALSE(host.is_host("c-old"));
  EXPECT_TRUE(host.is_host("unknown"));
  EXPECT_TRUE(host.set_chat_host("c-old", std::string(kDevice)).value());
  EXPECT_TRUE(host.is_host("c-old"));

  proto::Chat imported = require_chat(host, "c1");
  imported.id = "side-1";
  imported.title = "Side";
  ASSERT_TRUE(host.import_chat_row(imported));
  EXPECT_EQ(require_chat(host, "side-1").title, "Side");
}

// ---------------------------------------------------------------------------
// Spaces, devices, sessions and the sidebar
// ---------------------------------------------------------------------------

TEST(WorkspaceHostSpaces, CreateStampRenameAndDelete) {
  ChatsFixture f;
  auto& host = *f.host;
  const std::string me(kDevice);
  ASSERT_TRUE(host.create_space("s1", me, "/src/app", "App", false));
  // An id that exists (even on another device), or this device's folder
  // under a new id: nothing is written.
  ASSERT_TRUE(host.create_space("s-other", me, "/new", std::nullopt, false));
  ASSERT_TRUE(host.create_space("s2", me, "/src/app", std::nullopt, false));
  EXPECT_EQ(host.space("s-other").value()->device_id, "other");
  EXPECT_FALSE(host.space("s2").value());

  {
    LogCapture logs;
    EXPECT_FALSE(host.set_space_git("s-other", true, "co", "repo", "o/r").value());
    EXPECT_FALSE(host.set_space_git("unknown", true, "co", "repo", "o/r").value());
    auto refused = logs.with_message("refusing git stamp on space owned by another device");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("owner"), "other");
    EXPECT_EQ(refused[0].field("space"), "s-other");
  }
  EXPECT_TRUE(host.set_space_git("s1", true, "co-1", "local:abc", std::nullopt).value());
  auto s1 = host.space("s1").value();
  EXPECT_TRUE(s1->git_detected);
  EXPECT_TRUE(s1->git_checked_at);
  EXPECT_EQ(s1->checkout_id, "co-1");
  EXPECT_FALSE(host.space("s-other").value()->git_checked_at);

  EXPECT_TRUE(host.rename_space("s1", "Renamed").value());
  EXPECT_FALSE(host.rename_space("nope", "x").value());
  proto::SpaceIcon icon;
  icon.emoji = "🚀";
  EXPECT_TRUE(host.set_space_icon("s1", icon).value());
  EXPECT_EQ(host.space("s1").value()->name, "Renamed");
  EXPECT_EQ(host.space("s1").value()->icon, icon);

  ASSERT_TRUE(host.create_chat_hosted({.chat_id = "in-s1", .space_id = "s1"}));
  ASSERT_TRUE(host.create_chat_hosted({.chat_id = "elsewhere", .device_id = me}));
  host.record_session(session_row("in-s1", me, proto::SessionStatus::Working));
  auto deleted = host.delete_space("s1").value();
  EXPECT_TRUE(deleted.existed);
  EXPECT_EQ(deleted.chat_ids, std::vector<std::string>{"in-s1"});
  EXPECT_EQ(chat_ids(host.read_chats().value()), std::vector<std::string>{"elsewhere"});
  EXPECT_FALSE(host.space("s1").value());
  EXPECT_FALSE(host.delete_space("s1").value().existed);
}

TEST(WorkspaceHostDevices, RenameAndDelete) {
  ChatsFixture f;
  EXPECT_TRUE(f.host->rename_device("old", "Renamed").value());
  EXPECT_FALSE(f.host->rename_device("nobody", "x").value());
  EXPECT_TRUE(f.host->delete_device("old").value());
  EXPECT_FALSE(f.host->delete_device("old").value());
  std::vector<std::string> ids;
  const auto devices = f.host->read_devices().value();
  for (const auto& d : devices) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(kDevice), "new"}));
}

// Taking a change back puts back what it wrote and nothing another write
// wrote since: a field written since stays, and of two changes of one field
// taken back in either order neither is left.
TEST(WorkspaceHostTakeBack, PutsBackWhatTheChangeWroteAndNothingWrittenSince) {
  ChatsFixture f;
  WorkspaceHost& host = *f.host;
  ASSERT_TRUE(host.create_chat_hosted({.chat_id = "c1", .device_id = std::string(kDevice)}));
  ASSERT_TRUE(host.rename_chat("c1", "Before"));

  WorkspaceHost::ChangeRecord renamed;
  ASSERT_TRUE(host.recording(renamed, [&] { return host.rename_chat("c1", "Refused"); }).value());
  host.note_message("c1", "written since");
  host.take_back(renamed);
  EXPECT_EQ(require_chat(host, "c1").title, "Before");
  EXPECT_EQ(require_chat(host, "c1").last_message_preview, "written since");

  for (bool older_first : {true, false}) {
    ASSERT_TRUE(host.rename_chat("c1", "Before"));
    WorkspaceHost::ChangeRecord first;
    WorkspaceHost::ChangeRecord second;
    ASSERT_TRUE(host.recording(first, [&] { return host.rename_chat("c1", "First"); }).value());
    ASSERT_TRUE(host.recording(second, [&] { return host.rename_chat("c1", "Second"); }).value());
    host.take_back(older_first ? first : second);
    host.take_back(older_first ? second : first);
    EXPECT_EQ(require_chat(host, "c1").title, "Before") << "older first: " << older_first;
  }

  // A row the change made goes, leaving no deleted row behind.
  WorkspaceHost::ChangeRecord created;
  ASSERT_TRUE(host.recording(created, [&] { return host.create_space("s-new", kDevice, "/src/new", "New", false); }));
  ASSERT_TRUE(host.space("s-new").value());
  host.take_back(created);
  EXPECT_EQ(host.space("s-new").value(), std::nullopt);
  ASSERT_TRUE(host.create_space("s-new", kDevice, "/src/new", "Again", false));
  EXPECT_EQ(host.space("s-new").value()->name, "Again");
}

// A change whose save fails is taken back before that save answers, so no
// later save stores it; a change made while the failing save runs waits for
// the next save, and is kept. The store's write lock, held by another
// connection, makes the first save fail.
TEST(WorkspaceHostTakeBack, ARefusedChangeIsGoneBeforeAnyLaterSave) {
  HostFixture f;
  auto host = f.open();
  const std::string me(kDevice);
  ASSERT_TRUE(host->create_chat_hosted({.chat_id = "refused", .device_id = me}));
  ASSERT_TRUE(host->create_chat_hosted({.chat_id = "later", .device_id = me}));
  ASSERT_TRUE(host->save_changes());

  auto other = store::sqlite::Connection::open(f.store->path());
  ASSERT_TRUE(other) << other.error().display();
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  WorkspaceHost::ChangeRecord refused;
  ASSERT_TRUE(host->recording(refused, [&] { return host->rename_chat("refused", "Refused"); }).value());
  auto refused_save = std::async(std::launch::async, [&] { return host->save_changes(refused); });
  // The save has taken the changes made so far.
  ASSERT_TRUE(tavik::testing::eventually([&] { return !host->dirty(); }));
  WorkspaceHost::ChangeRecord kept;
  ASSERT_TRUE(host->recording(kept, [&] { return host->rename_chat("later", "Kept"); }).value());
  auto kept_save = std::async(std::launch::async, [&] { return host->save_changes(kept); });

  const auto failed = refused_save.get();
  EXPECT_FALSE(failed) << "saved while the store was locked";
  // The next save starts as soon as this one answers and holds the registry
  // while it waits for the store: the store is let go before the registry is
  // read, or this thread and that save wait on each other until the save
  // gives up.
  ASSERT_TRUE(other->exec("ROLLBACK"));
  EXPECT_EQ(require_chat(*host, "refused").title, std::nullopt) << "refused and still shown";
  const auto saved = kept_save.get();
  EXPECT_TRUE(saved) << saved.error().display();
  ASSERT_TRUE(host->save_registry(false));

  auto again = f.open();
  EXPECT_EQ(require_chat(*again, "refused").title, std::nullopt) << "a later save stored the refused change";
  EXPECT_EQ(require_chat(*again, "later").title, "Kept");
}

TEST(WorkspaceHostSessions, RecordedUnlessTheChatWasDeleted) {
  HostFixture f;
  auto host = f.open();
  const std::string me(kDevice);
  ASSERT_TRUE(host->create_chat_hosted({.chat_id = "c1", .device_id = me}));
  host->record_session(session_row("c1", me, proto::SessionStatus::Working));
  host->publish();
  ASSERT_EQ(host->watch_sessions().borrow()->size(), 1u);

  ASSERT_TRUE(host->delete_chat("c1").value());
  host->record_session(session_row("c1", me, proto::SessionStatus::Idle));
  host->publish();
  EXPECT_TRUE(host->watch_sessions().borrow()->empty());
}

TEST(WorkspaceHostSessions, MergeKeepsOtherDevicesRowsAndTheLiveList) {
  using S = proto::SessionStatus;
  const std::vector<proto::Session> registry = {
      session_row("b", "dev-2", S::Idle),
      session_row("mine-stale", std::string(kDevice), S::Working),  // this device's row, no live session
      session_row("shared", "dev-2", S::Idle),
  };
  const std::vector<proto::Session> live = {
      session_row("shared", std::string(kDevice), S::Working),
      session_row("a", std::string(kDevice), S::AwaitingInput),
  };
  const auto merged = merge_sessions(kDevice, registry, live);
  std::vector<std::string> chats;
  for (const auto& s : merged) chats.push_back(s.chat_id);
  EXPECT_EQ(chats, (std::vector<std::string>{"a", "b", "shared"}));
  EXPECT_EQ(merged[2].device_id, kDevice) << "the live session replaces another device's row";
}

TEST(WorkspaceHostSessions, MergedWatchFollowsBothSources) {
  auto runtime = Runtime::create(2).value();
  HostFixture f;
  auto host = f.open(identity(), {.runtime = runtime.get(), .timings = {.save_delay = 10ms}});
  async::WatchSender<std::vector<proto::Session>> live{
      {session_row("a", std::string(kDevice), proto::SessionStatus::Working)}};
  auto merged = host->merged_sessions_watch(live.subscribe());
  EXPECT_EQ(merged.borrow_and_update()->size(), 1u);

  live.send({});
  ASSERT_TRUE(eventually([&] { return merged.has_changed(); }));
  EXPECT_TRUE(merged.borrow_and_update()->empty());

  // Another device's session, arriving through the registry.
  ASSERT_TRUE(host->create_chat_hosted({.chat_id = "b", .device_id = "dev-2"}));
  host->record_session(session_row("b", "dev-2", proto::SessionStatus::Idle));
  ASSERT_TRUE(eventually([&] { return merged.has_changed(); }));
  ASSERT_EQ(merged.borrow_and_update()->size(), 1u);

  // Once nobody watches, the list ends at its next change; whether or not
  // it has yet, a watcher that comes later gets a list that follows.
  { auto gone = std::move(merged); }
  live.send({session_row("c", std::string(kDevice), proto::SessionStatus::Working)});
  auto again = host->merged_sessions_watch(live.subscribe());
  EXPECT_EQ(again.borrow_and_update()->size(), 2u);
  live.send({});
  ASSERT_TRUE(eventually([&] { return again.has_changed(); }));
  EXPECT_EQ(again.borrow_and_update()->size(), 1u);
}

// A live list that tells nothing of its changes, and one that logs the
// chats each send changed, as the activity tracker's list does.
void change_live(async::WatchSender<std::vector<proto::Session>>& live, std::string,
                 const std::function<void(std::vector<proto::Session>&)>& change) {
  live.modify(change);
}
void change_live(session_activity::Output& live, std::string chat,
                 const std::function<void(std::vector<proto::Session>&)>& change) {
  live.modify_rows({std::move(chat)}, change);
}

// Every watcher shares one merged list, patched by the chats that changed
// rather than merged whole: at every step it must be the whole merge of both
// sources as they stand, its text their text, and what it says changed since
// a watcher's last read must bring that watcher's copy up to it.
template <class Live>
void merged_list_ends_where_a_whole_merge_ends(Live& live, WorkspaceHost::LiveSince live_since) {
  using S = proto::SessionStatus;
  HostFixture f;
  auto host = f.open();
  const std::string me(kDevice);
  const std::string other = "dev-2";
  const auto live_row = [&](std::string chat, S status) {
    change_live(live, chat, [&](std::vector<proto::Session>& rows) {
      auto it = std::ranges::lower_bound(rows, chat, {}, &proto::Session::chat_id);
      if (it != rows.end() && it->chat_id == chat)
        it->status = status;
      else
        rows.insert(it, session_row(chat, me, status));
    });
  };
  const auto live_drop = [&](std::string chat) {
    change_live(live, chat, [&](std::vector<proto::Session>& rows) {
      std::erase_if(rows, [&](auto& r) { return r.chat_id == chat; });
    });
  };
  const auto remote = [&](std::string chat, S status) {
    if (!host->chat(chat).value()) {
      ASSERT_TRUE(host->create_chat_hosted({.chat_id = chat, .device_id = other}));
    }
    host->record_session(session_row(chat, other, status));
  };

  auto watcher = host->merged_sessions(live.subscribe(), live_since);
  std::vector<proto::Session> held = *watcher.receiver.borrow();
  std::uint64_t since = 0;
  // A change stream's pass over the chats said to have changed, and one over
  // every row: each item must be the same.
  KeyedListDiff<proto::Session> told;
  KeyedListDiff<proto::Session> untold;
  watcher.list->read_since(watcher.receiver, since, [&](const auto& list, const auto*) {
    EXPECT_EQ(told.pass(list), untold.pass(list));
  });

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"another device's row", [&] { remote("o1", S::Idle); }},
      {"a live session", [&] { live_row("a", S::Working); }},
      {"the live session changes", [&] { live_row("a", S::Idle); }},
      {"another device's row under a live chat", [&] { remote("a", S::Working); }},
      {"the live session goes, the other device's row shows", [&] { live_drop("a"); }},
      {"this device's registry row, left out", [&] {
         ASSERT_TRUE(host->create_chat_hosted({.chat_id = "mine", .device_id = me}));
         host->record_session(session_row("mine", me, S::Working));
       }},
      {"rows of both sources at once", [&] {
         remote("o2", S::Working);
         remote("o1", S::Working);
         live_row("b", S::AwaitingInput);
         live_row("0", S::Working);
       }},
      {"a live list out of chat order", [&] {
         live.send({session_row("z", me, S::Working), session_row("b", me, S::Idle)});
       }},
      {"the live list in order again", [&] { live.send({session_row("b", me, S::Idle), session_row("z", me, S::Idle)}); }},
      {"a live row after a whole list", [&] { live_row("b", S::Working); }},
      {"a live session at the end", [&] { live_row("zz", S::Working); }},
      {"a live session gone while another comes", [&] {
         live_drop("zz");
         live_row("c", S::Idle);
       }},
      {"another device's chat deleted", [&] { ASSERT_TRUE(host->delete_chat("o2").value()); }},
      {"a row after the deletion", [&] { remote("o1", S::Idle); }},
      {"a live list replaced whole", [&] { live.send({session_row("o1", me, S::Working)}); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    host->publish();
    auto fresh = host->merged_sessions(live.subscribe(), live_since);
    EXPECT_EQ(fresh.list, watcher.list) << what << ": one list for every watcher";
    const std::vector<proto::Session> whole = merge_sessions(me, *host->watch_sessions().borrow(), *live.borrow());
    EXPECT_EQ(json::to_text(*fresh.receiver.borrow()), json::to_text(whole)) << what;
    EXPECT_EQ(fresh.list->text(fresh.receiver)->text, json::to_text(whole)) << what << ": the shared text";

    // The watcher's copy, brought up by the rows said to have changed.
    watcher.list->read_since(watcher.receiver, since, [&](const auto& list, const ChangedRows* changed) {
      EXPECT_EQ(told.pass(list, changed), untold.pass(list)) << what << ": the change stream's item";
      if (!changed) {
        held = list;
        return;
      }
      std::erase_if(held, [&](const proto::Session& r) { return changed->contains(r.chat_id); });
      for (const proto::Session& r : list)
        if (changed->contains(r.chat_id)) held.push_back(r);
      std::ranges::sort(held, {}, &proto::Session::chat_id);
    });
    EXPECT_EQ(json::to_text(held), json::to_text(whole)) << what << ": the rows said to have changed";
  }
}

TEST(WorkspaceHostSessions, OneMergedListForEveryWatcherEndsWhereAWholeMergeEnds) {
  {
    SCOPED_TRACE("a live list compared row by row");
    async::WatchSender<std::vector<proto::Session>> live{{}};
    merged_list_ends_where_a_whole_merge_ends(live, {});
  }
  {
    SCOPED_TRACE("a live list that logs the chats it changed");
    session_activity::Output live{{}};
    merged_list_ends_where_a_whole_merge_ends(
        live, [&live](auto& receiver, std::uint64_t& since, const auto& f) { live.read_since(receiver, since, f); });
  }
}

TEST(WorkspaceHostSidebar, SectionImportSavesAtOncePinsWaitForTheWriter) {
  HostFixture f;
  auto host = f.open();
  ASSERT_TRUE(host->create_chat_hosted({.chat_id = "c1", .device_id = std::string(kDevice)}));
  host->save_snapshot();
  const RegistrySaveState before = host->save_state();

  ASSERT_TRUE(host->change_sidebar_pin({proto::SidebarPinChange::Pin{"c1", std::nullopt, std::nullopt}}));
  EXPECT_EQ(host->save_state().appended_count, before.appended_count) << "a pin is left to the writer task";
  EXPECT_EQ(host->sidebar_preferences_snapshot().pinned_session_ids, std::vector<std::string>{"c1"});

  proto::SidebarSectionChange::Import import;
  import.sections.push_back(proto::SidebarSection{"work", "Work", {"c1"}, false});
  ASSERT_TRUE(host->change_sidebar_pin({proto::SidebarPinChange::Section{{import}}}));
  EXPECT_NE(host->save_state().base, before.base) << "an import is saved whole at once";
  EXPECT_EQ(f.saved_deltas(), 0u);
  const SidebarPreferencesState state = host->sidebar_preferences_snapshot();
  ASSERT_EQ(state.sections.size(), 1u);
  EXPECT_EQ(state.sections[0].name, "Work");

  // The registry's own refusals come back as they are.
  auto refused = host->change_sidebar_pin({proto::SidebarPinChange::Pin{"gone", std::nullopt, std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Doc);
}

TEST(WorkspaceHostShutdown, StampsThisDeviceAndSavesWhole) {
  HostFixture f;
  auto host = f.open_with_a_saved_chat();
  ASSERT_TRUE(host);
  const auto seen_before = host->read_devices().value()[0].last_seen_at;
  std::this_thread::sleep_for(5ms);  // so the stamp can differ by a millisecond
  host->shutdown();
  EXPECT_EQ(f.saved_deltas(), 0u);
  EXPECT_FALSE(host->dirty());
  EXPECT_GT(host->read_devices().value()[0].last_seen_at, seen_before);
}

}  // namespace
}  // namespace tavik::engine

namespace tavik::engine {
namespace {

// A pin the registry will not unpin (an id it does not accept, come from
// elsewhere) neither stops the cleanup of the others nor is tried again on
// the next publish.
TEST(SidebarPinCleanup, AnUnremovablePinIsSkippedOnceAndForAll) {
  auto reg = doc::RegistryDoc::create("dev");
  reg.set_local_only(true);
  std::vector<proto::Chat> chats;
  for (const char* id : {"c1", "c2", "c3"}) {
    proto::Chat c;
    c.id = id;
    c.device_id = "dev";
    ASSERT_TRUE(reg.upsert_chat(c));
    chats.push_back(c);
    ASSERT_TRUE(reg.change_sidebar_pin({proto::SidebarPinChange::Pin{id, std::nullopt, std::nullopt}}));
  }
  // "bad id" sorts first among the pins: its key is c1's with more after it.
  auto first = reg.cached_row("sidebarPins", "c1");
  ASSERT_TRUE(first);
  doc::FieldMap bad = first->fields;
  reg.set_row_field("sidebarPins", "bad id", doc::OpKind::Upsert, std::move(bad));
  reg.set_row_field("sidebarLocations", "bad id", doc::OpKind::Upsert,
                    doc::fields({{"location", doc::json_string("pinned")}}));
  ASSERT_EQ(reg.ordered_sidebar_pins().size(), 4u);

  std::set<std::string, std::less<>> unremovable;
  LogCapture logs;
  chats.erase(chats.begin() + 1);  // c2 is gone
  auto cleaned = reconcile_sidebar_pins_with(reg, chats, unremovable);
  ASSERT_TRUE(cleaned);
  EXPECT_TRUE(*cleaned);
  EXPECT_EQ(reg.sidebar_preferences()->pinned_session_ids, (std::vector<std::string>{"bad id", "c1", "c3"}));
  EXPECT_EQ(unremovable, (std::set<std::string, std::less<>>{"bad id"}));
  EXPECT_EQ(logs.with_message("sidebar pin cleanup failed").size(), 1u);
  // The next publish changes nothing and logs nothing.
  cleaned = reconcile_sidebar_pins_with(reg, chats, unremovable);
  ASSERT_TRUE(cleaned);
  EXPECT_FALSE(*cleaned);
  EXPECT_EQ(logs.with_message("sidebar pin cleanup failed").size(), 1u);
}

}  // namespace
}  // namespace tavik::engine
