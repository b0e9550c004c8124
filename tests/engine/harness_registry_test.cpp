// The harness registry: resolving harnesses (lazily built once), the gates
// and pending updates, the preferences file, the run environments, the
// default registry and the discovery of skills and commands in real folders.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "engine/model_catalogs/model_catalogs.hpp"
#include "engine/harness/child_env.hpp"
#include "engine/harness/harness_registry.hpp"
#include "harness/harness.hpp"
#include "harness/mock/mock_harness.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "harness_fixture.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::HarnessId;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

using testing::CodexInstalled;
using tavik::testing::write_file;

// Tasks run on one thread, step by step: `settle` runs everything that can
// run, so "not done yet" is decided without any wait.
class Steps {
 public:
  // The task runs as far as it can before start returns, so a task that never has to wait gives
  // back a future that is already ready. An exception thrown by the task is kept in the future and
  // comes out at get().
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    settle();
    return f;
  }
  void settle() {
    // An io_context that has run out of work counts as stopped, and poll() then returns at once
    // without running anything. restart() clears that state, so work posted since the last round
    // is run.
    io_.restart();
    io_.poll();
  }
  template <class T>
  static bool done(std::future<T>& f) {
    // A wait of zero seconds only asks for the state. Ask before get(), which takes the result out
    // and leaves the future without a state to ask about.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Runs `task` to its end (every wait in it bounded by the test's own steps).
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = start(std::move(task));
    // Up to 2000 rounds of at most 10 ms each, so a task that never ends is given up after about
    // 20 seconds. Unlike settle(), run_for also lets timers inside the task expire.
    for (int i = 0; i < 2000 && !done(f); ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    // Calling get() on an unfinished task would block for good, since this thread is the one that
    // runs the io_context. The throw makes it a failed test instead of a hang.
    if (!done(f)) throw std::runtime_error("task did not end");
    return f.get();
  }

 private:
  asio::io_context io_;
};

// The gate is taken by value, so the coroutine keeps it alive for as long as it waits. With
// `exclusive` the result is the write hold, otherwise one of the shared read holds.
asio::awaitable<HarnessGate::Hold> hold_of(std::shared_ptr<HarnessGate> gate, bool exclusive) {
  if (exclusive) co_return co_await gate->write();
  co_return co_await gate->read();
}

// ---- resolution and descriptions

TEST(HarnessRegistry, ResolvesReadyAndBuildsLazyHarnessesOnce) {
  HarnessRegistry registry;
  // Nothing is registered yet, so resolving fails, and the error carries the harness's display
  // name rather than its id.
  auto missing = registry.resolve(HarnessId::Codex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "harness binary not found: Codex");

  // A constructor that fails once: the slot stays lazy and the next resolve
  // builds the harness, which every later resolve shares.
  std::atomic<int> built{0};
  registry.register_lazy(
      codex_description(), [] { return true; },
      [&]() -> harness::HarnessResult<HarnessRegistry::HarnessPtr> {
        // The old value is compared: the first call sees 0 and fails, the second sees 1 and
        // builds. `built` therefore counts calls of the constructor, failed ones included.
        if (built++ == 0) return std::unexpected(harness::HarnessError::adapter_install("first try"));
        return harness::mock::make_mock_harness();
      });
  EXPECT_EQ(built, 0) << "registering builds nothing";
  (void)registry.descriptors();
  (void)registry.enabled_set();
  // Listing and the enabled set need only the description and the installed check, so neither may
  // run the constructor.
  EXPECT_EQ(built, 0) << "describing builds nothing";
  auto first = registry.resolve(HarnessId::Codex);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "adapter install failed: first try");
  auto second = registry.resolve(HarnessId::Codex);
  ASSERT_TRUE(second);
  auto third = registry.resolve(HarnessId::Codex);
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get(), third->get());
  // One failed call and one that built the harness. The third resolve got the stored pointer and
  // added no call.
  EXPECT_EQ(built, 2);
}

// Eight threads ask for the same unbuilt harness. The others must wait for the one that is
// building and then share its result, rather than each build their own.
TEST(HarnessRegistry, ConcurrentFirstResolvesBuildOnce) {
  HarnessRegistry registry;
  std::atomic<int> built{0};
  registry.register_lazy(
      codex_description(), [] { return true; },
      [&]() -> harness::HarnessResult<HarnessRegistry::HarnessPtr> {
        ++built;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window for a second build
        return harness::mock::make_mock_harness();
      });
  // Sized before the threads start: each thread writes its own element, and the vector never
  // grows, so the references to its elements stay valid.
  std::vector<HarnessRegistry::HarnessPtr> got(8);
  {
    // A jthread joins when it is destroyed, so the end of this block is the point where every slot
    // is filled and `built` is final. The checks below must stay outside it.
    std::vector<std::jthread> threads;
    // value() throws when resolving failed, and an exception leaving a thread ends the whole test
    // program, so a failure here shows as a crash and not as a failed check.
    for (auto& slot : got) threads.emplace_back([&] { slot = registry.resolve(HarnessId::Codex).value(); });
  }
  EXPECT_EQ(built, 1);
  for (const auto& h : got) EXPECT_EQ(h.get(), got[0].get());
}

TEST(HarnessRegistry, DescriptionsFollowRegistrationOrderAndInstalledState) {
  HarnessRegistry registry;
  std::atomic<bool> codex_installed{true};
  auto codex = codex_description();
  // The installed check reads the flag each time it is called. That lets the test change the
  // answer later without registering again.
  registry.register_lazy(codex, [&] { return codex_installed.load(); },
                         []() -> harness::HarnessResult<HarnessRegistry::HarnessPtr> {
                           return harness::mock::make_mock_harness();
                         });
  registry.register_harness(harness::mock::make_mock_harness());
  // Registered again: replaced where it stands.
  codex.harness.name = "Codex again";
  // The same id a second time takes over the first one's place instead of being added at the end:
  // the list still has two entries, with Codex before the mock and under its new name.
  registry.register_lazy(codex, [&] { return codex_installed.load(); },
                         []() -> harness::HarnessResult<HarnessRegistry::HarnessPtr> {
                           return harness::mock::make_mock_harness();
                         });

  auto listed = registry.descriptors();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].harness.id, HarnessId::Codex);
  EXPECT_EQ(listed[0].harness.name, "Codex again");
  EXPECT_EQ(listed[0].harness.enabled, true);
  EXPECT_EQ(listed[1].harness.id, HarnessId::Mock);
  EXPECT_EQ(listed[1].harness.name, "Mock");
  EXPECT_EQ(listed[1].harness.enabled, false) << "the mock is never offered";
  EXPECT_TRUE(listed[1].harness.installed);
  // The mock is installed and yet missing here: being installed is not enough to be in the enabled
  // set.
  EXPECT_EQ(registry.enabled_set(), std::vector{HarnessId::Codex});

  // Only the flag changes. The next listing must ask the check again, so an answer remembered from
  // the first listing would fail the lines below.
  codex_installed = false;
  listed = registry.descriptors();
  EXPECT_FALSE(listed[0].harness.installed);
  // Nobody disabled Codex. A harness that is not installed is reported as not enabled, whatever
  // the preferences say.
  EXPECT_EQ(listed[0].harness.enabled, false);
  EXPECT_TRUE(registry.enabled_set().empty());
  EXPECT_FALSE(registry.is_installed(HarnessId::Codex));
  EXPECT_TRUE(registry.resolve(HarnessId::Codex)) << "a harness not installed is still built when asked";
}

TEST(DefaultRegistry, ListsTheMockThenCodex) {
  for (bool installed : {true, false}) {
    // Lives for the whole round, so the registry, its descriptions and the harness built from it
    // all see the same setting.
    CodexInstalled codex(installed);
    auto registry = default_registry();
    const std::string listed = json::to_text(json::to_value(registry->descriptors()));
    // The whole text is compared, so the order of the harnesses, the order of the keys and every
    // value are fixed. Between the two rounds only Codex's "installed" and "enabled" differ; a
    // field added to the description has to be added here too.
    EXPECT_EQ(listed,
              std::string(R"([{"id":"mock","name":"Mock","supportsSteering":true,"steeringMode":"step-boundary",)"
                          R"("reasoningLevels":["medium"],"installed":true,"canInstall":false,"enabled":false,)"
                          R"("accessModes":["supervised","auto-accept-edits","full-access"],"supportsPlan":true},)"
                          R"({"id":"codex","name":"Codex","supportsSteering":true,"steeringMode":"step-boundary",)"
                          R"("reasoningLevels":["minimal","low","medium","high","xhigh","max","ultra"],"installed":)") +
                  (installed ? "true" : "false") + R"(,"canInstall":false,"enabled":)" +
                  (installed ? "true" : "false") +
                  R"(,"accessModes":["supervised","auto-accept-edits","auto","full-access"],"supportsPlan":true}])");
    // Resolving works in both rounds. Whether the program is there is something the built harness
    // reports, not a condition for building it.
    auto codex_harness = registry->resolve(HarnessId::Codex);
    ASSERT_TRUE(codex_harness);
    EXPECT_EQ((*codex_harness)->name(), "Codex");
    EXPECT_EQ((*codex_harness)->installed(), installed);
    auto mock = registry->resolve(HarnessId::Mock);
    ASSERT_TRUE(mock);
    EXPECT_EQ((*mock)->id(), HarnessId::Mock);
  }
}

// ---- gates and pending updates

TEST(HarnessGate, ReadersShareAndAWriterWaitsForThemAndKeepsNewOnesOut) {
  Steps steps;
  auto gate = HarnessGate::create();
  auto r1 = steps.start(hold_of(gate, false));
  auto r2 = steps.start(hold_of(gate, false));
  ASSERT_TRUE(Steps::done(r1) && Steps::done(r2));
  // get() moves the hold out of the future into a local variable, and from here on the test
  // decides when each reader leaves.
  auto h1 = r1.get();
  auto h2 = r2.get();
  EXPECT_EQ(gate->readers(), 2u);

  // The order of these two starts matters: the writer queues first, then the third reader arrives.
  // Only two readers hold the gate, so nothing but the waiting writer can keep the third one out.
  auto w = steps.start(hold_of(gate, true));
  auto r3 = steps.start(hold_of(gate, false));
  EXPECT_FALSE(Steps::done(w));
  EXPECT_FALSE(Steps::done(r3)) << "a waiting writer keeps new readers out";
  h1.release();
  steps.settle();
  // One of two readers has left. The writer needs the count to reach zero.
  EXPECT_FALSE(Steps::done(w));
  // Assigning an empty hold gives up the one that was there, with the same effect as release().
  h2 = HarnessGate::Hold();
  steps.settle();
  ASSERT_TRUE(Steps::done(w));
  auto hw = w.get();
  EXPECT_TRUE(hw.exclusive());
  // The writer has the gate to itself now, so the reader that came after it goes on waiting.
  EXPECT_FALSE(Steps::done(r3));
  hw.release();
  // The waiting reader is a coroutine on the io_context, so it can finish only when the context is
  // run again after the release.
  steps.settle();
  ASSERT_TRUE(Steps::done(r3));
  // The third reader's hold still sits inside its future and counts as a reader from there, before
  // anyone has called get().
  EXPECT_EQ(gate->readers(), 1u);
  r3.get().release();
  EXPECT_EQ(gate->readers(), 0u);
}

TEST(HarnessRegistry, WaitForGateWaitsWhileAnUpdateIsPending) {
  Steps steps;
  HarnessRegistry registry;
  // A harness nobody has marked has no update pending, even though nothing was registered for it.
  EXPECT_FALSE(registry.update_pending(HarnessId::Codex));
  EXPECT_FALSE(registry.update_pending(HarnessId::Mock));
  {
    auto fresh = steps.start(registry.wait_for_gate(HarnessId::Codex));
    ASSERT_TRUE(Steps::done(fresh));
    // The hold belongs to this block. Its destructor gives the gate back, which the count of 0
    // after the block shows.
    auto hold = fresh.get();
    EXPECT_EQ(registry.gate(HarnessId::Codex)->readers(), 1u);
  }
  EXPECT_EQ(registry.gate(HarnessId::Codex)->readers(), 0u);
  // Each call must return the same gate. With a new one per call, a reader and a writer of the
  // same harness would never meet.
  EXPECT_EQ(registry.gate(HarnessId::Codex), registry.gate(HarnessId::Codex));

  // The pending mark is separate from the gate: nobody holds the gate here, and still the waiter
  // for Codex has to stop.
  registry.set_update_pending(HarnessId::Codex, true);
  auto waiting = steps.start(registry.wait_for_gate(HarnessId::Codex));
  auto other = steps.start(registry.wait_for_gate(HarnessId::Mock));
  EXPECT_FALSE(Steps::done(waiting));
  EXPECT_TRUE(Steps::done(other)) << "another harness's update holds nothing up";
  // Clearing the mark wakes the waiter, which then takes its read hold like any other reader.
  registry.set_update_pending(HarnessId::Codex, false);
  steps.settle();
  ASSERT_TRUE(Steps::done(waiting));
  EXPECT_EQ(registry.gate(HarnessId::Codex)->readers(), 1u);
}

TEST(HarnessRegistry, AWaiterGrantedWhileAnUpdateBecamePendingWaitsAgain) {
  Steps steps;
  HarnessRegistry registry;
  auto gate = registry.gate(HarnessId::Codex);
  // The writer takes the gate before the waiter starts, so the waiter gets past the pending check
  // and stops at the gate itself.
  auto writing = steps.start(hold_of(gate, true));
  ASSERT_TRUE(Steps::done(writing));
  auto writer = writing.get();

  auto waiting = steps.start(registry.wait_for_gate(HarnessId::Codex));
  EXPECT_FALSE(Steps::done(waiting));
  // Set only now, while the waiter is already queued for its read hold. Set any earlier, the
  // waiter would stop at the mark and the case under test would not arise.
  registry.set_update_pending(HarnessId::Codex, true);
  writer.release();
  // In this one step the waiter gets its read hold, sees the new mark, gives the hold back and
  // waits again. Keeping the hold would shut out the update's writer.
  steps.settle();
  EXPECT_FALSE(Steps::done(waiting));
  EXPECT_EQ(gate->readers(), 0u) << "the read hold taken while pending is given back";
  registry.set_update_pending(HarnessId::Codex, false);
  steps.settle();
  ASSERT_TRUE(Steps::done(waiting));
  EXPECT_EQ(gate->readers(), 1u);
}

// ---- preferences

constexpr std::string_view kEmptyPrefsFile =
    "{\n  \"disabled\": [],\n  \"titles\": {\n    \"harness\": null,\n    \"model\": null\n  },\n"
    "  \"nativeSubagentsOff\": []\n}";

TEST(HarnessPrefs, FileRoundTrip) {
  // The title harness has to be an enabled one, and Codex is enabled only when installed.
  CodexInstalled codex(true);
  TempDir dir;
  {
    auto registry = default_registry();
    registry->load_prefs(dir.path());
    EXPECT_FALSE(fs::exists(dir.path() / "harness-prefs.json")) << "loading alone writes nothing";
    // Clearing the title choice saves the empty record: all three keys.
    ASSERT_TRUE(registry->set_title_settings({}));
    // Compared byte for byte, so the indentation, the order of the keys and the missing newline at
    // the end are all part of what is checked.
    EXPECT_EQ(base::read_file(dir.path() / "harness-prefs.json").value_or(""), kEmptyPrefsFile);
    // A model name with text in it is kept exactly as given, with the spaces around it.
    ASSERT_TRUE(registry->set_title_settings({HarnessId::Codex, " gpt "}));
    EXPECT_EQ(registry->title_settings(), (proto::TitleSettings{HarnessId::Codex, " gpt "}));
    // A model of nothing but white space counts as no model. The last character is the ideographic
    // space U+3000, so checking for ASCII spaces alone would not be enough.
    ASSERT_TRUE(registry->set_title_settings({HarnessId::Codex, " \t\u3000"}));
    EXPECT_EQ(registry->title_settings(), (proto::TitleSettings{HarnessId::Codex, std::nullopt}));
    ASSERT_TRUE(registry->set_title_settings({HarnessId::Codex, "m"}));
  }
  // Written by hand to hold two things the calls above did not save: a subagent entry and a key
  // the registry does not know. The unknown key must not spoil the file.
  write_file(dir.path() / "harness-prefs.json",
             R"({"disabled":[],"titles":{"harness":"codex","model":"m"},"nativeSubagentsOff":["codex"],"other":1})");
  // A new registry, so the values below can only come from the file and not from what the first
  // one had in memory.
  auto registry = default_registry();
  registry->load_prefs(dir.path());
  EXPECT_EQ(registry->title_settings(), (proto::TitleSettings{HarnessId::Codex, "m"}));
  EXPECT_EQ(registry->native_subagent_settings(), (NativeSubagentSettings{{}, {HarnessId::Codex}}));
}

TEST(HarnessPrefs, OlderAndSpoiledFiles) {
  CodexInstalled codex(true);
  struct Case {
    std::string_view file;
    std::optional<std::string_view> rewritten;  // none: left as it was
    // Whether Codex is in the enabled set after loading.
    bool codex_enabled;
  };
  // An "enabled" list is the older form and is rewritten as its opposite: ["mock"] leaves Codex
  // out, so Codex ends up in "disabled". When both lists are there, "enabled" wins and "disabled"
  // is dropped. A null "enabled" counts as absent, so that file is read as it is. A repeated key,
  // a value of the wrong type or text that is not JSON gives the defaults, with Codex enabled, and
  // the file keeps its content.
  const Case kCases[] = {
      {R"({"enabled":["mock"]})",
       "{\n  \"disabled\": [\n    \"codex\"\n  ],\n  \"titles\": {\n    \"harness\": null,\n    \"model\": null\n  },\n"
       "  \"nativeSubagentsOff\": []\n}",
       false},
      {R"({"enabled":["codex"],"disabled":["codex"]})", kEmptyPrefsFile, true},
      {R"({"enabled":null,"disabled":["codex"]})", std::nullopt, false},
      {R"({"disabled":["codex","codex"]})", std::nullopt, false},
      // A harness it does not know, anywhere, spoils the whole file.
      {R"({"disabled":["codex"],"nativeSubagentsOff":["claude"]})", std::nullopt, true},
      {R"({"disabled":["codex"],"disabled":[]})", std::nullopt, true},
      {R"({"disabled":"codex"})", std::nullopt, true},
      {"not json", std::nullopt, true},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    write_file(dir.path() / "harness-prefs.json", c.file);
    auto registry = default_registry();
    registry->load_prefs(dir.path());
    // The set is compared as a whole, so the mock must not appear in it, not even in the case
    // whose file enables it.
    EXPECT_EQ(registry->enabled_set() == std::vector{HarnessId::Codex}, c.codex_enabled) << c.file;
    // With no rewritten text given, the file must still hold exactly what the test wrote.
    EXPECT_EQ(base::read_file(dir.path() / "harness-prefs.json").value_or(""), c.rewritten.value_or(c.file))
        << c.file;
  }
}

TEST(HarnessPrefs, EnablingAndDisablingRefusals) {
  struct Case {
    bool codex_installed;
    std::string_view file;  // empty: none
    HarnessId id;
    bool enable;
    std::string_view refusal;  // empty: succeeds
    // Whether the call writes the file. A call that succeeds without changing anything must not
    // write it.
    bool saved;
  };
  // Disabling is refused only when it would take away the last enabled harness. Codex when it is
  // not installed, and the mock, are not enabled to begin with, so disabling them succeeds and
  // saves nothing. In the last case the file names Codex twice, and enabling it must remove both
  // entries: one left over would keep it disabled.
  const Case kCases[] = {
      {true, "", HarnessId::Codex, false, "cannot disable the last enabled harness", false},
      {true, "", HarnessId::Codex, true, "", false},
      {true, "", HarnessId::Mock, true, "Mock cannot be enabled from Settings", false},
      {true, "", HarnessId::Mock, false, "", false},
      {false, "", HarnessId::Codex, true, "Codex CLI is not installed on this device", false},
      {false, "", HarnessId::Codex, false, "", false},
      {true, R"({"disabled":["codex","codex"]})", HarnessId::Codex, true, "", true},
  };
  for (const auto& c : kCases) {
    CodexInstalled codex(c.codex_installed);
    TempDir dir;
    // An empty text stands for no file at all, which is different from a file without content.
    if (!c.file.empty()) write_file(dir.path() / "harness-prefs.json", c.file);
    auto registry = default_registry();
    registry->load_prefs(dir.path());
    auto done = registry->set_enabled(c.id, c.enable);
    EXPECT_EQ(done ? std::string() : done.error(), c.refusal) << c.file << " " << c.enable;
    const auto file = base::read_file(dir.path() / "harness-prefs.json");
    // A missing file reads as "", which is also what `c.file` holds in the cases without one. The
    // other branch therefore covers both "still no file" and "file unchanged".
    if (c.saved)
      EXPECT_EQ(file.value_or(""), kEmptyPrefsFile);
    else
      EXPECT_EQ(file.value_or(""), c.file);
  }
  // A registry without Codex knows no such harness.
  HarnessRegistry bare;
  bare.register_harness(harness::mock::make_mock_harness());
  EXPECT_EQ(bare.set_enabled(HarnessId::Codex, true).error(), "unknown harness Codex");
  // The mock is registered here but never enabled, so it cannot be chosen to write titles.
  EXPECT_EQ(bare.set_title_settings({HarnessId::Mock, std::nullopt}).error(),
            "Choose an enabled harness that supports title generation");
  // A model means nothing without its harness, so it is refused alone instead of being saved half
  // set.
  EXPECT_EQ(bare.set_title_settings({std::nullopt, "m"}).error(), "Choose a title harness before choosing a model");
}

TEST(HarnessPrefs, AFailedSaveIsLoggedAndTheChangeStands) {
  CodexInstalled codex(true);
  TempDir dir;
  // In place before the registry does anything, so that the message of the failed save is caught.
  tavik::testing::LogCapture logs;
  auto registry = default_registry();
  // Loading from a folder that does not exist is accepted. It matters only at the next save, which
  // has nowhere to write.
  registry->load_prefs(dir.path() / "no" / "such" / "folder");
  // The call reports success although the file could not be written: the choice holds in memory,
  // and the log is the only sign of the failure.
  ASSERT_TRUE(registry->set_title_settings({HarnessId::Codex, "m"}));
  EXPECT_EQ(registry->title_settings(), (proto::TitleSettings{HarnessId::Codex, "m"}));
  auto failed = logs.with_message("harness-prefs save failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "tavik_engine::registry");
  EXPECT_NE(failed[0].field("error"), "<missing>");
}

// ---- run environments

class Recorded : public RunEnvironment {
 public:
  // A run environment with fixed answers that notes who asked. An empty `refusal` lets the run go
  // on, an empty `credential` passes the question to the next place, and `tag` marks the requests
  // it has seen.
  Recorded(std::optional<std::string> refusal, std::optional<std::string> credential, std::string tag)
      : refusal_(std::move(refusal)), credential_(std::move(credential)), tag_(std::move(tag)) {}

  asio::awaitable<std::optional<std::string>> prepare(HarnessId, std::string chat_id,
                                                      proto::RunRequest& request) override {
    calls.push_back("prepare " + chat_id);
    // The tag is appended, and the entry is created on first use, so the final text shows which
    // environments were asked and in what order: "ab" means a, then b.
    request.env["SEEN_BY"] += tag_;
    co_return refusal_;
  }
  asio::awaitable<std::optional<std::string>> credential(HarnessId, std::string chat_id) override {
    calls.push_back("credential " + chat_id);
    co_return credential_;
  }
  // Part of the interface but of no interest here, so it does not appear in `calls`.
  asio::awaitable<void> plan_usage(HarnessId, std::string, std::vector<proto::AgentUsageWindow>,
                                   std::optional<std::string>) override {
    co_return;
  }

  // Every prepare and credential call in the order they came, open to the tests, which also clear
  // it between steps.
  std::vector<std::string> calls;

 private:
  std::optional<std::string> refusal_, credential_;
  std::string tag_;
};

// Preparing changes the request in place, so the coroutine owns one and returns it beside the
// answer. The registry is only referred to and has to outlive the task.
asio::awaitable<std::pair<std::optional<std::string>, proto::RunRequest>> prepared(
    HarnessRegistry& registry, std::chrono::milliseconds limit = HarnessRegistry::kLoginsReadyLimit) {
  proto::RunRequest request;
  auto answer = co_await registry.prepare_environment(HarnessId::Codex, "chat-1", request, limit);
  co_return std::pair{std::move(answer), std::move(request)};
}

TEST(RunEnvironments, EmptyPlacesAnswerNothingAtOnce) {
  Steps steps;
  HarnessRegistry registry;
  auto [answer, request] = steps.run(prepared(registry));
  EXPECT_EQ(answer, std::nullopt);
  // With no environment set, the request comes back exactly as it was built.
  EXPECT_EQ(request, proto::RunRequest{});
  EXPECT_EQ(steps.run(registry.first_environment_answer(HarnessId::Codex, "chat-1")), std::nullopt);
}

TEST(RunEnvironments, AreAskedInOrderUntilOneAnswers) {
  Steps steps;
  HarnessRegistry registry;
  auto first = std::make_shared<Recorded>(std::nullopt, std::nullopt, "a");
  auto second = std::make_shared<Recorded>(std::nullopt, "token-2", "b");
  // The number is the place in the order of asking, and not the order of these calls.
  registry.set_run_environment(0, first);
  registry.set_run_environment(1, second);
  auto [answer, request] = steps.run(prepared(registry));
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(request.env.at("SEEN_BY"), "ab");
  // The first environment has no credential, so the question goes on to the second.
  EXPECT_EQ(steps.run(registry.first_environment_answer(HarnessId::Codex, "chat-1")), "token-2");

  // A refusal stops the walk: the second is not asked.
  auto refusing = std::make_shared<Recorded>("No seat for this chat", "token-1", "r");
  // Setting a place that is taken replaces what was there, so `first` is no longer asked.
  registry.set_run_environment(0, refusing);
  second->calls.clear();
  auto [refused, refused_request] = steps.run(prepared(registry));
  EXPECT_EQ(refused, "No seat for this chat");
  // What the refusing environment had already written stays in the request. Only the walk ends, so
  // the caller must go by the answer and not by the request.
  EXPECT_EQ(refused_request.env.at("SEEN_BY"), "r");
  EXPECT_EQ(steps.run(registry.first_environment_answer(HarnessId::Codex, "chat-1")), "token-1");
  // The list was cleared before both questions, so this covers the two walks: the refusal ended
  // one and "token-1" ended the other.
  EXPECT_TRUE(second->calls.empty());
}

TEST(RunEnvironments, PreparationWaitsForTheLogins) {
  Steps steps;
  HarnessRegistry registry;
  auto env = std::make_shared<Recorded>(std::nullopt, std::nullopt, "a");
  // Place 0 stays empty on purpose: the walk has to step over it and still reach place 1.
  registry.set_run_environment(1, env);
  registry.set_logins_ready(false);
  // Not ready in time: the message, and no environment is asked.
  auto [late, late_request] = steps.run(prepared(registry, std::chrono::milliseconds(50)));
  EXPECT_EQ(late, "This machine's agent logins aren't ready yet. Send again in a moment.");
  // The wait for the logins comes before the walk, so a run that is turned away leaves no trace in
  // an environment.
  EXPECT_TRUE(env->calls.empty());

  // Ready while it waits: it goes on.
  auto waiting = steps.start(prepared(registry));
  EXPECT_FALSE(Steps::done(waiting));
  registry.set_logins_ready(false);  // a change that is still no
  steps.settle();
  EXPECT_FALSE(Steps::done(waiting));
  // Only this change ends the wait. The task has no need to run into its limit first.
  registry.set_logins_ready(true);
  steps.settle();
  ASSERT_TRUE(Steps::done(waiting));
  EXPECT_EQ(waiting.get().first, std::nullopt);
  // A single entry for both runs: the late one never asked, and the one that waited asked once.
  EXPECT_EQ(env->calls, std::vector<std::string>{"prepare chat-1"});
}

// ---- discovery

// A home with one skill, and a repository with a skill at its root and one
// in a sub-folder.
struct SkillFolders {
  // The order of the members matters. `home` and `repo` are built from `root`, and `env` from
  // `home`. On the way out `env` goes first, while the folder it names still exists.
  TempDir root;
  fs::path home = root.path() / "home";
  fs::path repo = root.path() / "repo";
  ScopedEnv env{"HOME", home.string()};

  SkillFolders() {
    // No name in the front matter, so the name of the folder, "notes", has to stand in.
    write_file(home / ".agents/skills/notes/SKILL.md", "---\ndescription: Keep notes\n---\nbody\n");
    fs::create_directories(repo / ".git");
    // The extra spaces around the description are there to be trimmed: the tests expect "Ship it".
    write_file(repo / ".agents/skills/deploy/SKILL.md", "---\nname: deploy\ndescription:  Ship it \n---\n");
    // This one differs in three ways: it lies under .codex instead of .agents, it has no name, and
    // it is marked as not for the user to call.
    write_file(repo / "sub/.codex/skills/lint/SKILL.md", "---\nuser-invocable: false\n---\n");
  }
};

// Keeps the order of the list, so comparing the names also checks how the result is sorted.
std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

TEST(Discovery, SkillsOfAChatFolderFromItsFolderUpAndTheHome) {
  SkillFolders folders;
  Steps steps;
  auto registry = default_registry();
  auto at_sub = steps.run(discover_skills(registry, HarnessId::Mock, (folders.repo / "sub").string()));
  ASSERT_TRUE(at_sub) << at_sub.error().display();
  // All three levels are there: the folder itself, the repository above it and the home. They come
  // in order of name and not of distance, since "lint" is the nearest.
  EXPECT_EQ(names(*at_sub), (std::vector<std::string>{"deploy", "lint", "notes"}));
  EXPECT_EQ((*at_sub)[0], (Skill{"deploy", (folders.repo / ".agents/skills/deploy/SKILL.md").string(), "Ship it",
                                 true, std::nullopt}));
  // A skill the user may not call is still listed, but not enabled.
  EXPECT_FALSE((*at_sub)[1].enabled);
  // Checks the form sent to clients. A skill without a command has the key with null, so the key
  // is never left out.
  EXPECT_EQ(json::to_text(json::to_value((*at_sub)[2])),
            R"({"name":"notes","path":")" + (folders.home / ".agents/skills/notes/SKILL.md").string() +
                R"(","description":"Keep notes","enabled":true,"command":null})");

  auto at_root = steps.run(discover_skills(registry, HarnessId::Mock, folders.repo.string()));
  ASSERT_TRUE(at_root);
  // The search goes up from the chat's folder and not down into it, so "lint" in the sub-folder is
  // missing here.
  EXPECT_EQ(names(*at_root), (std::vector<std::string>{"deploy", "notes"}));
}

TEST(Discovery, CommandsAndFailures) {
  SkillFolders folders;
  Steps steps;
  {
    CodexInstalled codex(true);
    auto registry = default_registry();
    auto mock = steps.run(discover_commands(registry, HarnessId::Mock, folders.repo.string()));
    ASSERT_TRUE(mock);
    // Having no commands is a success with an empty list, not an error.
    EXPECT_TRUE(mock->empty());
    auto codex_commands = steps.run(discover_commands(registry, HarnessId::Codex, folders.repo.string()));
    ASSERT_TRUE(codex_commands);
    // The installed file is a shell script without any commands in it, so these two names cannot
    // come from its output.
    ASSERT_EQ(codex_commands->size(), 2u);
    EXPECT_EQ((*codex_commands)[0].name, "compact");
    EXPECT_EQ((*codex_commands)[1].name, "review");
  }
  {
    // Codex missing: the harness is still built and answers its own failure.
    CodexInstalled codex(false);
    auto registry = default_registry();
    auto skills = steps.run(discover_skills(registry, HarnessId::Codex, folders.repo.string()));
    ASSERT_FALSE(skills);
    // Only the start is compared, because this error comes from the harness itself and what
    // follows the colon is not fixed here.
    EXPECT_TRUE(skills.error().display().starts_with("harness binary not found: ")) << skills.error().display();
  }
  auto bare = std::make_shared<HarnessRegistry>();
  bare->register_harness(harness::mock::make_mock_harness());
  // Unlike the case above, no Codex is registered at all, so the failure comes from resolving,
  // with the same exact text as a direct resolve.
  auto unknown = steps.run(discover_skills(bare, HarnessId::Codex, folders.repo.string()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "harness binary not found: Codex");
}

TEST(Discovery, WaitsForAPendingUpdateAndHoldsTheGateWhileAsking) {
  SkillFolders folders;
  Steps steps;
  auto registry = default_registry();
  // Marked before the listing starts, so the listing must stop at the gate before it asks the
  // harness anything.
  registry->set_update_pending(HarnessId::Mock, true);
  auto listing = steps.start(discover_commands(registry, HarnessId::Mock, folders.repo.string()));
  EXPECT_FALSE(Steps::done(listing));
  registry->set_update_pending(HarnessId::Mock, false);
  steps.settle();
  ASSERT_TRUE(Steps::done(listing));
  EXPECT_TRUE(listing.get().has_value());
  // The hold lasts only as long as the question. One left behind would keep the next update's
  // writer waiting.
  EXPECT_EQ(registry->gate(HarnessId::Mock)->readers(), 0u) << "released at the end";
}

TEST(Discovery, RealCodexListsModelsAndSkills) {
  const char* exe = std::getenv("CODEX_EXECUTABLE");
  // This test needs a real program. A variable that is unset, empty or names no existing file
  // skips it instead of failing it.
  if (!exe || !*exe || !fs::exists(exe)) GTEST_SKIP() << "CODEX_EXECUTABLE is not set";
  SkillFolders folders;
  // A Codex home of the test's own, so the settings of whoever runs the test play no part. HOME is
  // already replaced by `folders`.
  tavik::testing::CacheDir codex_home;
  ScopedEnv home_env("CODEX_HOME", codex_home.path().string());
  ScopedEnv backtrace("RUST_BACKTRACE", "0");
  ScopedEnv color("NO_COLOR", "1");
  Steps steps;
  auto registry = default_registry();
  auto models = steps.run(model_catalogs::discover_models(codex_home.path(), registry, HarnessId::Codex, true));
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_FALSE(models->empty());
  auto skills = steps.run(discover_skills(registry, HarnessId::Codex, folders.repo.string()));
  ASSERT_TRUE(skills) << skills.error().display();
  const auto found = names(*skills);
  // Only "deploy" is looked for, since a real Codex may list further skills of its own.
  EXPECT_NE(std::ranges::find(found, "deploy"), found.end()) << ::testing::PrintToString(found);
}

// ---- child process environment

TEST(ChildEnvironment, LocaleDefaultsOnlyWhereTheEngineHasNone) {
  struct Case {
    // No value means that the variable is removed, which is not the same as setting it to an empty
    // text.
    std::optional<std::string> lang, lc_all;
    EnvDefaults want;
  };
  // An empty LANG counts as missing and gets the default, just like an unset one. Any other value
  // stays, even plain "C", so with both set nothing is added.
  const Case kCases[] = {
      {"de_DE.UTF-8", std::nullopt, {{"LC_ALL", "en_US.UTF-8"}}},
      {"", std::nullopt, {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}},
      {"C", "C", {}},
  };
  for (const auto& c : kCases) {
    ScopedEnv lang("LANG", c.lang);
    ScopedEnv lc_all("LC_ALL", c.lc_all);
    EXPECT_EQ(missing_env_defaults(agent_locale_defaults()), c.want) << c.lang.value_or("(unset)");
  }
  ScopedEnv unset("TAVIK_TEST_UNSET_VARIABLE", std::nullopt);
  EXPECT_TRUE(missing_env_defaults({{"TAVIK_TEST_UNSET_VARIABLE", ""}}).empty()) << "an empty default is never given";
}

}  // namespace
}  // namespace tavik::engine
