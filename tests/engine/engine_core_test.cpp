/*
 * Tests how an engine finds its device identity, describes itself, and is assembled and torn down.
 * The identity tests compare what device_id returns with the device-id file it leaves in the
 * directory. The core tests start from the assemble helper, which turns a directory into a local
 * profile and then into a core with the mock harness, and judge the outcome from outside: files on
 * disk, shared pointer counts and error text. Several end by taking the instance lock again, which
 * works only once the core that held it is gone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "engine/run/engine.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/assembly/services.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/update/updater.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "engine/harness/harness_registry.hpp"
#include "support/scoped_env.hpp"
#include "engine/run/shutdown.hpp"
#include "platform/executable.hpp"
#include "platform/instance_lock.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A profile that cannot be made comes back as the same kind of error as a failed assembly, so
// callers check one result for both steps.
EngineResult<std::unique_ptr<EngineCore>> assemble(const std::filesystem::path& dir) {
  auto profile = EngineProfile::local(dir);
  if (!profile) return std::unexpected(profile.error());
  return EngineCore::assemble(*profile, default_registry(), {.mock_harness = true});
}

TEST(DeviceId, CreatedOnceAndReadBackTrimmed) {
  TempDir tmp;
  auto id = device_id(tmp.path());
  ASSERT_TRUE(id) << id.error().display();
  // The length tells a generated id from adopted text: 36 characters here, against 9 for
  // "my-device" below.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(*base::read_file(tmp / "device-id"), *id);
  EXPECT_EQ(device_id(tmp.path()).value(), *id);

  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before device_id reads it.
  std::ofstream(tmp / "device-id") << "  my-device \n";
  EXPECT_EQ(device_id(tmp.path()).value(), "my-device");

  // White space alone trims to nothing, which counts as having no identity rather than a damaged
  // one, so a new id is generated and written over it.
  std::ofstream(tmp / "device-id") << " \n\t";
  auto replaced = device_id(tmp.path());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 36u);
  EXPECT_EQ(*base::read_file(tmp / "device-id"), *replaced);
}

// Text that cannot name a device is a damaged file: refused, never
// adopted, and left as it is.
TEST(DeviceId, ADamagedFileIsRefused) {
  // The explicit length 12 keeps the trailing NUL: ten characters, the newline and the NUL.
  // Without it the string would end at the newline and trim to plain text of the kind "my-device"
  // shows is accepted. The others have white space inside, where trimming does not reach, or are
  // too long, or hold bytes outside ASCII.
  const std::string damaged[] = {std::string("not-a-uuid\n\0", 12), "two words", "tab\tinside",
                                 std::string(200, 'a'), "caf\xc3\xa9"};
  for (const auto& text : damaged) {
    TempDir tmp;
    ASSERT_TRUE(base::write_file_atomic(tmp / "device-id", text));
    auto id = device_id(tmp.path());
    ASSERT_FALSE(id) << "adopted " << *id;
    EXPECT_TRUE(id.error().display().starts_with("invalid device identity ")) << id.error().display();
    EXPECT_EQ(*base::read_file(tmp / "device-id"), text);
  }
}

TEST(DeviceId, ConcurrentStartsAgree) {
  TempDir tmp;
  // Sized before the threads start, so each thread writes an element of its own and needs no lock;
  // the joins come before the first read.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] { ids[i] = device_id(tmp.path()).value_or("failed"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // A start that loses the race must not leave its temporary file behind either.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".device-id.tmp-")) << entry.path();
}

// The store keeps the id its chats were saved with: an identity file lost,
// emptied or naming another device gives way to it, read from the
// registry's record wherever the member stands in it; a record that names
// no device is refused.
TEST(DeviceId, TheIdTheStoreWasSavedWithComesBack) {
  struct Case {
    // No value means the file is never written, while an empty string writes an empty file.
    std::optional<std::string> file;
    std::string record;
    std::string want;  // empty: refused
  };
  // In the "dev-late" record the rows come first and carry an "id" of their own, so taking the
  // first id found would give "c1". A number or an empty string as deviceId names no device.
  const Case cases[] = {
      {std::nullopt, R"({"v":1,"deviceId":"dev-store","rows":[]})", "dev-store"},
      {"", R"({"v":1,"deviceId":"dev-store","rows":[]})", "dev-store"},
      {"dev-other", R"({"v":1,"deviceId":"dev-store","rows":[]})", "dev-store"},
      {std::nullopt, R"({"rows":[{"kind":"chats","id":"c1"}],"deviceId":"dev-late"})", "dev-late"},
      {std::nullopt, R"({"v":1,"deviceId":7})", ""},
      {std::nullopt, R"({"v":1,"deviceId":""})", ""},
      {std::nullopt, "not a record", ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const auto profile = tmp / "profiles" / "local";
    std::filesystem::create_directories(profile);
    {
      // The enclosing block drops this handle on the store before device_id looks for the record.
      auto store = store::DocsStore::open(profile, store::crdt_codec()).value();
      ASSERT_TRUE(store->save_snapshot_base("registry1", c.record));
    }
    if (c.file) {
      ASSERT_TRUE(base::write_file_atomic(tmp / "device-id", *c.file));
    }
    auto id = device_id(tmp.path());
    if (c.want.empty()) {
      // ASSERT_FALSE would return from the whole test; recording the failure and continuing lets
      // the remaining cases run, and error() is not reached on a result that holds a value.
      if (id) {
        ADD_FAILURE() << c.record << " adopted " << *id;
        continue;
      }
      EXPECT_NE(id.error().display().find("does not name its device"), std::string::npos) << id.error().display();
      continue;
    }
    ASSERT_TRUE(id) << c.record << ": " << id.error().display();
    EXPECT_EQ(*id, c.want) << c.record;
    // The file is brought into line too: one that said "dev-other" now says "dev-store".
    EXPECT_EQ(*base::read_file(tmp / "device-id"), c.want) << c.record;
  }
}

TEST(DeviceName, EnvironmentFirstThenHostName) {
  {
    ScopedEnv name("TAVIK_DEVICE_NAME", "  Studio box ");
    EXPECT_EQ(device_name("0123456789"), "Studio box");
  }
  {
    // A name made only of blanks counts as unset, so the host name is used.
    ScopedEnv name("TAVIK_DEVICE_NAME", "   ");
    ScopedEnv host("HOSTNAME", "build-host");
    EXPECT_EQ(device_name("0123456789"), "build-host");
  }
}

TEST(EngineInfo, DescribesThisEngine) {
  TempDir tmp;
  // The test has not created the data folder or an id in it, so the comparison below also shows
  // that the id reported here was kept.
  auto info = engine_info(tmp / "data", 7);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->device_id, device_id(tmp / "data").value());
  EXPECT_EQ(info->build, platform::build_id());
  EXPECT_EQ(info->number, 7u);
  // Count and positions are both pinned, so adding or reordering a capability means changing these
  // numbers.
  ASSERT_EQ(info->capabilities.size(), 13u);
  EXPECT_EQ(info->capabilities[10], "qvn-interface-v1");
  EXPECT_EQ(info->capabilities.back(), "attachment-store-v1");

  set_app_managed(true);
  auto managed = capabilities();
  // Put back before the assertions, because a failing ASSERT_EQ returns early and would leave the
  // flag set for later tests in this process.
  set_app_managed(false);
  ASSERT_EQ(managed.size(), 14u);
  EXPECT_EQ(managed.back(), "desktop-notifications-v1");
}

TEST(EngineCore, AssemblesItsStoresInTheProfileDirectory) {
  TempDir tmp;
  auto dir = tmp / "data";
  auto core = assemble(dir);
  ASSERT_TRUE(core) << core.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir / "profiles" / "local" / "docs.sqlite3"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "profiles" / "local" / "journals"));
  EXPECT_EQ((*core)->services().device_id, *base::read_file(dir / "device-id"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 040700 & 0777 is 0700, access
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Every service is built, the document host listening to the sessions
  // engine and the chat documents without either holding it.
  const Services& services = (*core)->services();
  EXPECT_TRUE(services.chat_docs && services.sessions && services.doc_host && services.workspace &&
              services.updater);
  // The reference above adds nothing to these counts. With the services as its one holder, the
  // document host is freed when they let go of it, and its own holds on the other two end then.
  EXPECT_EQ(services.chat_docs.use_count(), 3);  // the services, the sessions engine and the document host
  EXPECT_EQ(services.sessions.use_count(), 2);   // the services and the document host
  EXPECT_EQ(services.doc_host.use_count(), 1);

  EXPECT_TRUE((*core)->update_quiescence()());
}

TEST(EngineCore, OneCorePerDataDirectoryAndTheLockGoesWithIt) {
  TempDir tmp;
  auto first = assemble(tmp.path());
  ASSERT_TRUE(first) << first.error().display();
  auto second = assemble(tmp.path());
  ASSERT_FALSE(second);
  // The pid is the test's own, since both cores live in this process: the lock keeps out a second
  // core here as well as one in another process.
  EXPECT_EQ(second.error().display(), "another tavik engine is already running on " + tmp.path().string() + " (pid " +
                                          std::to_string(::getpid()) +
                                          "); stop it or use a different data dir (TAVIK_DATA_DIR)");
  first->reset();
  auto third = assemble(tmp.path());
  EXPECT_TRUE(third) << third.error().display();
}

TEST(EngineCore, AnUpdateInProgressKeepsANormalEngineOut) {
  TempDir tmp;
  for (std::string phase : {"trial", "restoring"}) {
    std::ofstream(tmp / "update-transaction.json") << R"({"phase":")" << phase << R"(","version":"0.0.9"})";
    auto core = assemble(tmp.path());
    ASSERT_FALSE(core) << phase;
    EXPECT_EQ(core.error().display(), "Vessik is finishing an update. Try again in a moment.");
    // The failed assembly let go of the lock.
    EXPECT_TRUE(platform::InstanceLock::acquire(tmp.path())) << phase;
  }
  // A record in a finished phase lets the engine start, so it is the phase that refuses and not
  // the file's presence.
  std::ofstream(tmp / "update-transaction.json") << R"({"phase":"updated"})";
  EXPECT_TRUE(assemble(tmp.path()));
}

TEST(EngineCore, AStoreThatCannotOpenFailsTheAssembly) {
  TempDir tmp;
  auto profile = EngineProfile::local(tmp.path());
  ASSERT_TRUE(profile);
  // A folder where the store's file should be.
  std::filesystem::create_directories(profile->profile_dir / "docs.sqlite3");
  // Assembled directly because the profile was needed first, to put the folder in the way.
  auto core = EngineCore::assemble(*profile, default_registry(), {});
  ASSERT_FALSE(core);
  EXPECT_TRUE(core.error().display().starts_with("store: ")) << core.error().display();
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp.path()));
}

TEST(EngineShutdown, LeavesTheStoreCheckpointed) {
  TempDir tmp;
  auto core = assemble(tmp.path());
  ASSERT_TRUE(core) << core.error().display();
  // Held by value, because the core is moved into the runtime and shut down before the path is
  // used.
  auto store_path = (*core)->services().docs_store->path();
  ASSERT_TRUE((*core)->services().docs_store->mark_processed("command-1"));
  {
    EngineRuntime runtime(std::move(*core));
    shutdown(runtime);
    std::error_code ec;
    // Checked while the runtime is still alive, since SQLite normally deletes the log when the
    // last connection closes. A missing file would fail here: file_size then returns the largest
    // value, not 0.
    EXPECT_EQ(std::filesystem::file_size(store_path.string() + "-wal", ec), 0u);
  }
  EXPECT_TRUE(platform::InstanceLock::acquire(tmp.path()));
}

// An engine torn down, with its shutdown or without, has ended its
// updater's check loop with it: nothing keeps the updater past the engine.
TEST(EngineTeardown, EndsTheUpdateCheckLoop) {
  for (const bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down ? "shut down" : "dropped");
    TempDir tmp;
    auto core = assemble(tmp.path());
    ASSERT_TRUE(core) << core.error().display();
    // A weak pointer watches the updater without keeping it alive, so it expires only when every
    // other holder has let go.
    std::weak_ptr<Updater> updater = (*core)->services().updater;
    if (shut_down) {
      EngineRuntime runtime(std::move(*core));
      shutdown(runtime);
    } else {
      core->reset();
    }
    EXPECT_TRUE(updater.expired());
  }
}

}  // namespace
}  // namespace tavik::engine
