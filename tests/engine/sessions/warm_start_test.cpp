// Warm starts over the engine's runtime and a real harness registry: the
// refusals, renewal and replacement, the table's limit, leases, taking and
// discarding a parked runtime, stopping one mid-preparation, and (when it is
// installed) the real Codex keeping an app server under the warm key.

#include "engine/sessions/warm_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "engine/core/runtime.hpp"
#include "engine/harness/registry.hpp"
#include "engine/harness/run_env.hpp"
#include "engine/sessions/agent_mcp.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/mock/mock_harness.hpp"
#include "proto/projectless.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::HarnessId;
using tavik::testing::CacheDir;
using tavik::testing::LogCapture;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

// A harness that can prepare warm runtimes, whose preparation the test
// paces: `prewarm` announces itself and, while held, waits to be let go.
class PacedHarness : public harness::Harness {
 public:
  // Registered under Codex's id, so a warm start for HarnessId::Codex, which is what `outcome`
  // asks for by default, ends up in this class.
  proto::HarnessId id() const override { return HarnessId::Codex; }
  std::string name() const override { return "Codex"; }
  bool supports_steering() const override { return true; }
  proto::SteeringMode steering_mode() const override { return proto::SteeringMode::StepBoundary; }
  std::vector<proto::ReasoningLevel> reasoning_levels() const override { return {}; }
  bool installed() const override { return true; }
  std::optional<fs::path> executable_path() const override { return executable; }
  bool skips_turn_quiesce() const override { return true; }
  // Built anew on each call from `waits_on_background`, so a test may flip that field after the
  // harness is registered and the next warm start sees it.
  harness::HarnessTraits traits() const override {
    return {.quiesce_self_turns_only = true,
            .supports_background_waits = waits_on_background,
            .supports_warm_start = true};
  }
  std::vector<std::string> expected_children() const override { return {}; }
  bool stops_turn_in_place() const override { return true; }
  bool steer_stops_tool() const override { return false; }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const override { return a == b; }
  std::vector<proto::AccessMode> access_modes() const override { return {}; }
  bool supports_plan() const override { return true; }
  bool supports_native_fork() const override { return false; }
  harness::Task<harness::HarnessResult<std::vector<proto::Model>>> models() override {
    co_return std::vector<proto::Model>{};
  }
  std::optional<std::string> model_discovery_context() const override { return std::nullopt; }
  std::vector<proto::Model> static_models() const override { return {}; }
  harness::Task<harness::HarnessResult<harness::RunEvents>> run_title(proto::RunRequest request,
                                                                      harness::RunContext context) override {
    return run(std::move(request), std::move(context));
  }
  // Running answers with an error, and `run_title` leads here too. A warm start is meant to stop
  // at preparing, so one that went on to launch something would show up as this error.
  harness::Task<harness::HarnessResult<harness::RunEvents>> run(proto::RunRequest, harness::RunContext) override {
    co_return std::unexpected(harness::HarnessError::other("no runs here"));
  }

  // Records the ask first, announces itself, waits if held, and adds the key to `warm_` at the
  // very end. A preparation that is still held or that fails is therefore seen in `prewarms()` but
  // not in `warm()`, which is how the tests tell "was asked" from "is parked".
  harness::Task<harness::HarnessResult<void>> prewarm(std::string key, proto::RunRequest request) override {
    std::shared_ptr<harness::OnceSignal> hold;
    {
      // The lock covers this block alone. Kept across the `co_await` below, it would block
      // `release`, which needs the same mutex to fire the signal, and the preparation would wait
      // for good. The local copy of the pointer also keeps the signal alive after `release` has
      // reset `hold_`.
      std::lock_guard lock(mutex_);
      prewarms_.emplace_back(key, request);
      hold = hold_;
    }
    // Fired after the ask is recorded, so once `wait_for_prewarm` returns true, `prewarms()`
    // already contains it.
    started_->fire();
    if (hold) co_await hold->wait();
    std::lock_guard lock(mutex_);
    if (failure) co_return std::unexpected(*failure);
    warm_.push_back(key);
    co_return harness::HarnessResult<void>{};
  }
  // Notes the key even when it was not in `warm_`, in which case the erase removes nothing. Tests
  // compare `discarded()` with a whole list, so a runtime discarded twice fails them just as one
  // not discarded does.
  harness::Task<void> discard_warm(std::string key) override {
    std::lock_guard lock(mutex_);
    discarded_.push_back(key);
    std::erase(warm_, key);
    co_return;
  }

  // The next `prewarm` waits until `release`.
  void hold() {
    // Has to come before the warm start it should pace: `prewarm` picks up the signal as it
    // begins, and one already past that point does not notice a new hold.
    std::lock_guard lock(mutex_);
    hold_ = std::make_shared<harness::OnceSignal>();
  }
  void release() {
    // Wakes the waiting preparation and clears the hold, so later ones run straight through.
    // Without a hold it does nothing.
    std::lock_guard lock(mutex_);
    if (hold_) hold_->fire();
    hold_.reset();
  }
  // Waits (boundedly) until a `prewarm` has begun.
  bool wait_for_prewarm() {
    // 1000 sleeps of 10 ms give up after about ten seconds. `started_` is made once and not
    // renewed, so this tells about the first preparation of the harness; after that it returns
    // true at once.
    for (int i = 0; i < 1000 && !started_->fired(); ++i) std::this_thread::sleep_for(10ms);
    return started_->fired();
  }

  std::vector<std::pair<std::string, proto::RunRequest>> prewarms() const {
    // Hands out a copy taken under the lock, because the runtime's threads may be adding to the
    // list while the test reads it. The two accessors below do the same.
    std::lock_guard lock(mutex_);
    return prewarms_;
  }
  std::vector<std::string> discarded() const {
    std::lock_guard lock(mutex_);
    return discarded_;
  }
  // The keys prepared and not discarded.
  std::vector<std::string> warm() const {
    std::lock_guard lock(mutex_);
    return warm_;
  }

  // The test sets these three directly, without the mutex, and `executable_path` and `traits` read
  // theirs without it as well. Change them while no warm start is under way.
  std::optional<harness::HarnessError> failure;
  std::optional<fs::path> executable;
  bool waits_on_background = false;

 private:
  mutable std::mutex mutex_;
  // Null means that preparations are not held.
  std::shared_ptr<harness::OnceSignal> hold_;
  std::shared_ptr<harness::OnceSignal> started_ = std::make_shared<harness::OnceSignal>();
  std::vector<std::pair<std::string, proto::RunRequest>> prewarms_;
  std::vector<std::string> discarded_;
  std::vector<std::string> warm_;
};

// A run environment that names a credential, or refuses every run.
class Environment : public RunEnvironment {
 public:
  // Empty lets the run through; a text refuses it and ends up in the logged reason, as in "not
  // prepared: sign in first".
  std::optional<std::string> refusal;
  std::optional<std::string> credential_answer;

  asio::awaitable<std::optional<std::string>> prepare(proto::HarnessId, std::string,
                                                      proto::RunRequest& request) override {
    // Leaves a mark in the request so a test can see that the request handed to the harness is the
    // one this environment worked on.
    request.env["FROM_ENVIRONMENT"] = "1";
    co_return refusal;
  }
  asio::awaitable<std::optional<std::string>> credential(proto::HarnessId, std::string) override {
    co_return credential_answer;
  }
  asio::awaitable<void> plan_usage(proto::HarnessId, std::string, std::vector<proto::AgentUsageWindow>,
                                   std::optional<std::string>) override {
    co_return;
  }
};

// An ask that carries things of a turn on purpose: prompt, attachments, resume, extra MCP server
// and a leftover variable. Tests check that a warm start drops them and keeps the model. The "~"
// folder makes the warm start give the chat a scratch folder of its own.
proto::RunRequest ask(std::string model = "gpt-a") {
  proto::RunRequest r;
  r.prompt = "write the tests";
  r.harness = HarnessId::Mock;  // replaced by the harness the warm start names
  r.model = std::move(model);
  r.cwd = "~";
  r.attachments = {"upload-1"};
  r.resume = "thread-0";
  r.extra_mcp = {proto::McpServer{}};
  r.env = {{"LEFT_OVER", "1"}};
  return r;
}

// Wires `WarmStarts` to a real runtime and registry, with the paced harness standing as Codex and
// the engine's answers (is the chat known, has it a run, is the engine shutting down) taken from
// plain members. The test body stays on its own thread and hands coroutines to the runtime through
// `run` and `start`.
class WarmStartTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once, so `build` is reached only with a runtime in place. The
  // mock harness is there as the one that cannot be warmed.
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    registry_->register_harness(harness::mock::make_mock_harness());
    registry_->register_harness(paced_);
    build();
  }

  // Separate from SetUp because `deps` takes the registry pointer as it is now: a test that swaps
  // `registry_` has to build again, and the Codex fixture calls it after registering its own
  // harness.
  void build() {
    WarmStartsDeps deps;
    deps.registry = registry_;
    // The path is copied into the closure. The callbacks below capture `this` instead, so `warm_`
    // must not be used after the fixture's members are gone.
    deps.scratch_root = [root = dir_.path() / "scratch"] { return root; };
    deps.tavik_mcp = [this](std::string_view chat, bool side_chats_only, bool waits) {
      AgentMcpSource source;
      source.command = fs::path("/usr/local/bin/tavik-engine");
      source.device_id = "device-1";
      source.ipc_port = 4242;
      // Writes the call down as one short text: a chat "c" with both flags set gives "c side
      // waits", with neither just "c". The server itself still comes from the engine's own
      // `agent_mcp`.
      mcp_calls_.push_back(std::string(chat) + (side_chats_only ? " side" : "") + (waits ? " waits" : ""));
      return agent_mcp(source, chat, side_chats_only, waits);
    };
    // This and the next two look at the fixture when called, not when built, so a test can change
    // `known_`, `with_run_` or `shutting_down_` and have the next warm start follow. Nothing locks
    // them; change them between calls.
    deps.chat_known = [this](std::string_view chat) { return known_.contains(std::string(chat)); };
    deps.has_run = [this](std::string_view chat) { return with_run_.contains(std::string(chat)); };
    deps.shutting_down = [this] { return shutting_down_; };
    warm_ = WarmStarts::create(std::move(deps));
  }

  // Runs a task on the runtime and blocks the test's thread for its result. Past the limit it
  // throws, which fails the test instead of hanging in `get`; the task itself is not cancelled by
  // that.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
    auto f = asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  // Returns right away, for tests that must act while the task is still going. Wait on the future
  // with a limit before calling `get`, which has none.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future);
  }

  // Folds the three outcomes and errors into one text to compare, such as "started" or "error:
  // ...". It waits for the warm start to finish, so with the harness on hold it would run into the
  // limit of `run`; such tests use `start`. The `harness` argument wins over the one in the
  // request.
  std::string outcome(std::string chat, proto::RunRequest request = ask(), HarnessId harness = HarnessId::Codex,
                      bool typed = false) {
    auto r = run(warm_->warm_start(std::move(chat), std::move(request), harness, typed));
    return r ? std::string(warm_start_outcome_text(*r)) : "error: " + r.error().display();
  }

  // Waits (boundedly) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    // Polls for about ten seconds. The check after the loop catches a condition that came true
    // during the last sleep.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Counts the holds on Codex's gate. A warm start takes one while it prepares or is parked, so a
  // count that does not fall back to zero shows a hold that was not let go.
  std::size_t gate_readers() { return registry_->gate(HarnessId::Codex)->readers(); }

  // The runtime goes before the variables of a derived fixture are
  // restored, in the order the members would go.
  void TearDown() override {
    warm_.reset();
    paced_.reset();
    registry_.reset();
    runtime_.reset();
  }

  TempDir dir_;
  // Null unsets the variable, so a value in the developer's own shell cannot change the leases or
  // switch warm starts off. A derived fixture's `ScopedEnv` for the same name is constructed later
  // and so overrides this one.
  ScopedEnv open_{"TAVIK_WARM_OPEN_MS", nullptr};
  ScopedEnv typed_{"TAVIK_WARM_TYPED_MS", nullptr};
  ScopedEnv enabled_{"TAVIK_WARM_START", nullptr};
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<HarnessRegistry> registry_ = std::make_shared<HarnessRegistry>();
  std::shared_ptr<PacedHarness> paced_ = std::make_shared<PacedHarness>();
  std::set<std::string> known_;
  std::set<std::string> with_run_;
  bool shutting_down_ = false;
  std::vector<std::string> mcp_calls_;
  std::shared_ptr<WarmStarts> warm_;
};

TEST(WarmStartRules, LeasesFromTheEnvironment) {
  struct Case {
    const char* value;
    bool typed;
    std::chrono::milliseconds want;
  };
  // An unset or unreadable value falls back to the default, 60 s for open and 120 s for typed.
  // Unreadable covers empty, negative, words, a leading blank and a number too large to hold. "0"
  // is a proper value and gives a lease of no length, not the default.
  const Case kCases[] = {
      {nullptr, false, 60s},
      {nullptr, true, 120s},
      {"0", false, 0ms},
      {"+250", true, 250ms},
      {"1500", false, 1500ms},
      {"", true, 120s},
      {"-5", true, 120s},
      {"soon", true, 120s},
      {"99999999999999999999999", true, 120s},
      {" 10", false, 60s},
  };
  for (const auto& c : kCases) {
    // Lives for one pass of the loop, so the variable is put back before the next case sets its
    // own.
    ScopedEnv env(c.typed ? "TAVIK_WARM_TYPED_MS" : "TAVIK_WARM_OPEN_MS", c.value);
    // Streaming a null `const char*` is undefined behaviour, hence the "unset" text.
    EXPECT_EQ(warm_start::lease(c.typed), c.want) << (c.value ? c.value : "unset") << " typed " << c.typed;
  }
}

TEST(WarmStartRules, SameAskComparesOnlyWhatShapesTheRuntime) {
  const proto::RunRequest base = ask();
  using Change = std::function<void(proto::RunRequest&)>;
  struct Case {
    const char* what;
    Change change;
    bool same;
  };
  // Each case changes a single field of `base`, so a failure names the field at fault. `ask` fills
  // prompt, resume, attachments, extra MCP and env, which makes clearing them a real difference. A
  // worktree counts as the same here because the comparison ignores it; refusing worktrees is a
  // separate check in `warm_start`.
  const Case kCases[] = {
      {"prompt", [](auto& r) { r.prompt = "other"; }, true},
      {"resume", [](auto& r) { r.resume.reset(); }, true},
      {"attachments", [](auto& r) { r.attachments.clear(); }, true},
      {"worktree", [](auto& r) { r.worktree = proto::WorktreeSpec{}; }, true},
      {"mcp", [](auto& r) { r.mcp = proto::McpServer{}; }, true},
      {"extra mcp", [](auto& r) { r.extra_mcp.clear(); }, true},
      {"developer instructions", [](auto& r) { r.developer_instructions = "be brief"; }, true},
      {"env", [](auto& r) { r.env.clear(); }, true},
      {"harness", [](auto& r) { r.harness = HarnessId::Codex; }, false},
      {"no harness", [](auto& r) { r.harness.reset(); }, false},
      {"model", [](auto& r) { r.model = "gpt-b"; }, false},
      {"no model", [](auto& r) { r.model.reset(); }, false},
      {"reasoning", [](auto& r) { r.reasoning = proto::ReasoningLevel::High; }, false},
      {"model options", [](auto& r) { r.model_options = *json::parse(R"({"fast":true})"); }, false},
      {"cwd", [](auto& r) { r.cwd = "/work"; }, false},
      {"sandbox", [](auto& r) { r.sandbox = proto::SandboxLevel::WorkspaceWrite; }, false},
      {"auto approve", [](auto& r) { r.auto_approve = true; }, false},
      {"access", [](auto& r) { r.access = proto::AccessMode::Supervised; }, false},
      {"plan", [](auto& r) { r.plan = true; }, false},
  };
  for (const auto& c : kCases) {
    auto other = base;
    c.change(other);
    // Checked both ways round: whether an ask renews must not depend on which of the two came
    // first.
    EXPECT_EQ(warm_start::same_ask(base, other), c.same) << c.what;
    EXPECT_EQ(warm_start::same_ask(other, base), c.same) << c.what;
  }
}

TEST(WarmStartRules, RemovesOnlyAnEmptyFolder) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "full");
  std::ofstream(dir / "full" / "note.txt") << "kept";
  std::ofstream(dir / "file.txt") << "kept";
  // One folder that may go, then four inputs that must be left alone without an error: a folder
  // with content, a plain file, a path that does not exist and no path. This is what keeps a
  // scratch folder that already has work in it.
  warm_start::remove_if_empty(dir / "empty");
  warm_start::remove_if_empty(dir / "full");
  warm_start::remove_if_empty(dir / "file.txt");
  warm_start::remove_if_empty(dir / "missing");
  warm_start::remove_if_empty(std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(fs::exists(dir / "full" / "note.txt"));
  EXPECT_TRUE(fs::exists(dir / "file.txt"));
}

TEST(WarmStartRules, GenerationsAndOutcomeTexts) {
  const auto first = warm_start::next_generation();
  const auto second = warm_start::next_generation();
  EXPECT_GE(first, 1u);
  // The generation is the part of a key after "#", so two warm starts of one chat get different
  // keys, and a late discard of the first cannot hit the second.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(warm_start_outcome_text(WarmStartOutcome::Started), "started");
  EXPECT_EQ(warm_start_outcome_text(WarmStartOutcome::Renewed), "renewed");
  EXPECT_EQ(warm_start_outcome_text(WarmStartOutcome::Unsupported), "unsupported");
}

TEST_F(WarmStartTest, StartsAParkedRuntimeForANewChat) {
  LogCapture logs;
  Environment environment;
  environment.credential_answer = "account-7";
  // The empty deleter leaves the object on this test's stack while giving the registry the pointer
  // type it wants.
  auto shared_env = std::shared_ptr<Environment>(&environment, [](Environment*) {});
  registry_->set_run_environment(0, shared_env);
  paced_->waits_on_background = true;
  paced_->executable = dir_.path() / "codex-bin";
  // Written before the warm start so there is a CLI file to identify; further down, `cli_identity`
  // must contain its name.
  std::ofstream(*paced_->executable) << "#!/bin/sh\n";

  ASSERT_EQ(outcome("chat-Alpha01"), "started");
  auto entry = warm_->entry("chat-Alpha01");
  ASSERT_TRUE(entry);
  // With generation 7, for example, the key is "chat-Alpha01#7".
  EXPECT_EQ(entry->key, "chat-Alpha01#" + std::to_string(entry->generation));
  EXPECT_EQ(entry->launch, Launch::Parked);
  EXPECT_TRUE(entry->parked);
  EXPECT_EQ(entry->lease, 60s);

  // The ask is the chat's first run: nothing of a turn, the home folder
  // replaced by the chat's scratch folder.
  EXPECT_EQ(entry->ask.harness, HarnessId::Codex);
  EXPECT_EQ(entry->ask.prompt, "");
  EXPECT_TRUE(entry->ask.attachments.empty());
  EXPECT_EQ(entry->ask.resume, std::nullopt);
  EXPECT_EQ(entry->ask.mcp, std::nullopt);
  EXPECT_TRUE(entry->ask.extra_mcp.empty());
  EXPECT_TRUE(entry->ask.env.empty());
  EXPECT_EQ(entry->ask.model, "gpt-a");
  ASSERT_TRUE(proto::is_scratch_cwd(entry->ask.cwd)) << entry->ask.cwd;
  // For this id the readable part is "talpha01": its last eight letters and digits in lower case,
  // with the dash left out. The eight hash digits after it are taken from the whole id, so chats
  // whose ids end alike still get different folders.
  EXPECT_TRUE(entry->ask.cwd.ends_with("-talpha01-" + base::sha256_hex("chat-Alpha01").substr(0, 8)));

  // The harness prepared the runtime in the chat's real folder, with the
  // engine's MCP server and the chat as the agent's origin.
  auto prewarms = paced_->prewarms();
  ASSERT_EQ(prewarms.size(), 1u);
  EXPECT_EQ(prewarms[0].first, entry->key);
  const auto& prepared = prewarms[0].second;
  // The entry keeps the scratch form of the folder, while the harness must be given the real path
  // under the scratch root; the last part of the name is common to both.
  const fs::path folder = dir_.path() / "scratch" / fs::path(entry->ask.cwd).filename();
  EXPECT_EQ(prepared.cwd, folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(prepared.env.at("TAVIK_ORIGIN"), "chat:chat-Alpha01");
  EXPECT_EQ(prepared.env.at("FROM_ENVIRONMENT"), "1");
  // The caller's variables are gone but the one set by the environment is still there, so the
  // clearing has to come before the environment prepares the request. The other way round would
  // lose what it added.
  EXPECT_FALSE(prepared.env.contains("LEFT_OVER"));
  ASSERT_TRUE(prepared.mcp);
  EXPECT_EQ(prepared.mcp->env.at("TAVIK_CHAT_ID"), "chat-Alpha01");
  EXPECT_EQ(prepared.mcp->env.at("TAVIK_WAITS_ON_BACKGROUND"), "1");
  EXPECT_TRUE(prepared.extra_mcp.empty());
  // One call for one start. The " waits" comes from the harness's `supports_background_waits`
  // trait, and no " side" means that the server is not limited to side chats.
  EXPECT_EQ(mcp_calls_, std::vector<std::string>{"chat-Alpha01 waits"});
  EXPECT_EQ(gate_readers(), 1u);  // the parked runtime holds the gate

  auto started = logs.with_message("warm start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "tavik_engine::sessions::warm_start");
  EXPECT_EQ(started[0].level, base::LogLevel::Info);
  EXPECT_EQ(started[0].field("chat"), "chat-Alpha01");
  EXPECT_EQ(started[0].field("harness"), "Codex");

  // The run driver takes it: what the preparation found travels along.
  auto taken = run(warm_->take_warm("chat-Alpha01", HarnessId::Codex));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->key, entry->key);
  EXPECT_EQ(taken->parked.credential, "account-7");
  ASSERT_TRUE(taken->parked.cli_identity);
  EXPECT_NE(taken->parked.cli_identity->find("codex-bin"), std::string::npos);
  EXPECT_EQ(taken->parked.mcp, prepared.mcp);
  EXPECT_FALSE(taken->parked.native_subagents_off);
  // Empty although the warm start did create the folder: once taken, the folder is the run's, and
  // a name left here would have a later discard remove it.
  EXPECT_EQ(taken->parked.created_scratch, std::nullopt);
  // Taking moves the runtime out of the table without ending it. The harness is told nothing and
  // the hold on the gate travels inside `taken`, which is why the count below is still one.
  EXPECT_EQ(warm_->size(), 0u);
  EXPECT_TRUE(fs::is_directory(folder));  // the run's folder now
  EXPECT_TRUE(paced_->discarded().empty());
  EXPECT_EQ(gate_readers(), 1u);

  // The driver decides not to run on it: the harness lets the runtime go.
  auto key = taken->key;
  // `taken` is moved from here, so its key was copied beforehand for the check that follows.
  run(warm_->discard_taken(paced_, "chat-Alpha01", std::move(*taken), "its CLI changed"));
  EXPECT_EQ(paced_->discarded(), std::vector<std::string>{key});
  EXPECT_EQ(gate_readers(), 0u);
  auto not_used = logs.with_message("warm start not used");
  ASSERT_EQ(not_used.size(), 1u);
  EXPECT_EQ(not_used[0].field("why"), "its CLI changed");
  EXPECT_EQ(not_used[0].field("chat"), "chat-Alpha01");
  EXPECT_EQ(run(warm_->take_warm("chat-Alpha01", HarnessId::Codex)), std::nullopt);
}

TEST_F(WarmStartTest, RefusesWhatCannotBeWarmed) {
  LogCapture logs;
  const fs::path folder = dir_.path() / "work";
  fs::create_directories(folder);
  auto in_folder = [&] {
    auto r = ask();
    r.cwd = folder.string();
    return r;
  };
  // Differs from the accepted request by the worktree alone, so its refusal can have no other
  // cause. The folder exists for the same reason.
  auto with_worktree = in_folder();
  with_worktree.worktree = proto::WorktreeSpec{};
  known_.insert("known-chat");

  struct Case {
    const char* what;
    std::string chat;
    proto::RunRequest request;
    HarnessId harness;
    std::string want;
  };
  const Case kCases[] = {
      {"blank chat id", " \t ", in_folder(), HarnessId::Codex, "error: a warm start needs the chat's id"},
      {"chat the engine knows", "known-chat", in_folder(), HarnessId::Codex, "unsupported"},
      {"request with a worktree", "new-chat", with_worktree, HarnessId::Codex, "unsupported"},
      {"harness without warm starts", "new-chat", in_folder(), HarnessId::Mock, "unsupported"},
  };
  for (const auto& c : kCases) EXPECT_EQ(outcome(c.chat, c.request, c.harness), c.want) << c.what;
  // These refusals come before anything is set up: no entry in the table and no call to the
  // harness.
  EXPECT_EQ(warm_->size(), 0u);
  EXPECT_TRUE(paced_->prewarms().empty());

  // A harness the registry does not have is an error of its own.
  auto bare = std::make_shared<HarnessRegistry>();
  bare->register_harness(harness::mock::make_mock_harness());
  registry_ = bare;
  // The existing `warm_` still holds the old registry, so it has to be replaced as well.
  build();
  EXPECT_EQ(outcome("new-chat", in_folder()), "error: harness: harness binary not found: Codex");
}

TEST_F(WarmStartTest, RefusalsEndTheChatsEarlierWarmStart) {
  LogCapture logs;
  auto refuse = std::vector<std::pair<const char*, std::function<void()>>>{
      {"known", [&] { known_.insert("chat-r"); }},
      {"update pending", [&] { registry_->set_update_pending(HarnessId::Codex, true); }},
  };
  for (auto& [what, make_refused] : refuse) {
    // Undoes the previous pass first. The warm start below has to succeed, or there would be
    // nothing for the refusal to end.
    known_.clear();
    registry_->set_update_pending(HarnessId::Codex, false);
    ASSERT_EQ(outcome("chat-r"), "started") << what;
    const auto key = warm_->entry("chat-r")->key;
    make_refused();
    // The refused call ends the earlier warm start before it answers, so the checks below need no
    // waiting. A replacement is different: there the old one is ended on the side.
    EXPECT_EQ(outcome("chat-r"), "unsupported") << what;
    EXPECT_EQ(warm_->entry("chat-r"), std::nullopt) << what;
    const auto discarded = paced_->discarded();
    // Searches instead of comparing the whole list, since the second pass also finds the first
    // pass's key in it.
    EXPECT_NE(std::ranges::find(discarded, key), discarded.end()) << what;
  }
  EXPECT_EQ(logs.with_message("warm start stopped").size(), 2u);
  registry_->set_update_pending(HarnessId::Codex, false);
}

TEST_F(WarmStartTest, SwitchesAndShutdownTurnWarmStartsOff) {
  struct Case {
    const char* value;
    std::string want;
  };
  const Case kCases[] = {{"0", "unsupported"}, {"00", "started"}, {"no", "started"}, {"", "started"}};
  // Exactly "0" switches warm starts off; "00", "no" and an empty value leave them on. The
  // variable is read when a warm start is asked for, as `warm_` was built before these were set.
  for (const auto& c : kCases) {
    ScopedEnv env("TAVIK_WARM_START", c.value);
    EXPECT_EQ(outcome(std::string("chat-switch-") + c.value), c.want) << c.value;
  }
  EXPECT_EQ(warm_->entry("chat-switch-0"), std::nullopt);

  // The loop leaves three warm starts parked, one below the limit of four, so this refusal is due
  // to the shutdown and not to a full table.
  shutting_down_ = true;
  EXPECT_EQ(outcome("chat-late"), "unsupported");
  EXPECT_EQ(warm_->entry("chat-late"), std::nullopt);
}

TEST_F(WarmStartTest, TheSameAskRenewsAndAnotherReplaces) {
  LogCapture logs;
  ASSERT_EQ(outcome("chat-1", ask(), HarnessId::Codex, true), "started");
  const auto first = *warm_->entry("chat-1");
  EXPECT_EQ(first.lease, 120s);

  // Renewed: same key and generation, and the longer lease is kept.
  auto again = ask();
  // Prompt and attachments are not part of the comparison, so this still counts as the same ask.
  again.prompt = "another draft";
  again.attachments.clear();
  EXPECT_EQ(outcome("chat-1", again, HarnessId::Codex, false), "renewed");
  const auto renewed = *warm_->entry("chat-1");
  EXPECT_EQ(renewed.key, first.key);
  EXPECT_EQ(renewed.generation, first.generation);
  // The renewal asked for the open lease of 60 s, but a renewal can only lengthen: the larger of
  // 120 and 60 stays.
  EXPECT_EQ(renewed.lease, 120s);
  EXPECT_EQ(paced_->prewarms().size(), 1u);

  // Another model: the first is ended and a new generation prepared.
  EXPECT_EQ(outcome("chat-1", ask("gpt-b")), "started");
  const auto replaced = *warm_->entry("chat-1");
  EXPECT_GT(replaced.generation, first.generation);
  EXPECT_EQ(replaced.key, "chat-1#" + std::to_string(replaced.generation));
  // A replacement starts over with its own lease; the 120 s of the first are not carried along.
  EXPECT_EQ(replaced.lease, 60s);
  // Polled because the replaced warm start is ended on a task of its own, while `warm_start`
  // already answers for the new one.
  EXPECT_TRUE(eventually([&] { return paced_->discarded() == std::vector<std::string>{first.key}; }));
  EXPECT_EQ(paced_->warm(), std::vector<std::string>{replaced.key});
  EXPECT_TRUE(eventually([&] { return logs.with_message("warm start stopped").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return gate_readers() == 1; }));
}

TEST_F(WarmStartTest, HoldsAtMostFourWarmStarts) {
  for (const char* chat : {"a", "b", "c", "d"}) ASSERT_EQ(outcome(chat), "started") << chat;
  // A full table refuses the newcomer instead of pushing out an older warm start; the size stays
  // at four.
  EXPECT_EQ(outcome("e"), "unsupported");
  EXPECT_EQ(warm_->entry("e"), std::nullopt);
  EXPECT_EQ(warm_->size(), 4u);

  // A chat's own earlier warm start leaves the table before it is counted.
  EXPECT_EQ(outcome("a", ask("gpt-b")), "started");
  EXPECT_EQ(warm_->entry("a")->ask.model, "gpt-b");
  // The replaced one is ended on a task of its own; once it has let go of
  // the gate, the four in the table are the only holders left.
  EXPECT_TRUE(eventually([&] { return gate_readers() == 4; }));

  // Ending them all has released every hold by the time it completes.
  run(warm_->end_all_warm());
  EXPECT_EQ(warm_->size(), 0u);
  EXPECT_TRUE(paced_->warm().empty());
  EXPECT_EQ(gate_readers(), 0u);
  // Shows that the earlier refusal was about room alone: the same chat is accepted once the table
  // is empty.
  EXPECT_EQ(outcome("e"), "started");
}

TEST_F(WarmStartTest, AFirstMessageThatCameMeanwhileWins) {
  // The chat is not in `known_`, so this goes through `has_run` alone: a run may exist for a chat
  // the other check does not report yet.
  with_run_.insert("chat-raced");
  EXPECT_EQ(outcome("chat-raced"), "unsupported");
  EXPECT_EQ(warm_->entry("chat-raced"), std::nullopt);
  EXPECT_TRUE(paced_->prewarms().empty());
}

// Leases set before the runtime starts (in SetUp) and restored once it has
// gone (in TearDown): the warm starts read them on the runtime.
class ZeroLease : public WarmStartTest {
 protected:
  // Constructed after the base's `open_`, which unset the same variable, so the "0" is what the
  // warm starts read.
  ScopedEnv lease_{"TAVIK_WARM_OPEN_MS", "0"};
};

TEST_F(ZeroLease, AZeroLeaseEndsTheWarmStartAtOnce) {
  LogCapture logs;
  paced_->hold();  // the lease runs out before the runtime could park
  auto pending = start(warm_->warm_start("chat-brief", ask(), HarnessId::Codex, false));
  // Waits for the lease to end the warm start before letting the harness go on. Released earlier,
  // the preparation could park first and the answer would depend on timing.
  EXPECT_TRUE(eventually([&] { return !logs.with_message("warm start stopped: its lease ran out").empty(); }));
  paced_->release();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), WarmStartOutcome::Unsupported);
  EXPECT_EQ(warm_->size(), 0u);
  auto ran_out = logs.with_message("warm start stopped: its lease ran out");
  ASSERT_EQ(ran_out.size(), 1u);
  EXPECT_EQ(ran_out[0].field("chat"), "chat-brief");
  // Whatever the preparation got to, nothing stays with the harness, and
  // the scratch folder it created is gone again.
  EXPECT_TRUE(paced_->warm().empty());
  EXPECT_EQ(gate_readers(), 0u);
  // Either form is right: the lease may catch the preparation before the scratch root was made or
  // after it.
  EXPECT_TRUE(!fs::exists(dir_.path() / "scratch") || fs::is_empty(dir_.path() / "scratch"));
}

class ShortLease : public WarmStartTest {
 protected:
  // Two seconds leave time to read the entry's key while it is still parked, and fit well inside
  // the ten seconds `eventually` waits.
  ScopedEnv lease_{"TAVIK_WARM_OPEN_MS", "2000"};
};

TEST_F(ShortLease, ALeaseThatRunsOutEndsAParkedRuntime) {
  LogCapture logs;
  ASSERT_EQ(outcome("chat-short"), "started");
  const auto key = warm_->entry("chat-short")->key;
  EXPECT_TRUE(eventually([&] { return warm_->size() == 0; }));
  EXPECT_TRUE(eventually([&] { return paced_->discarded() == std::vector<std::string>{key}; }));
  EXPECT_TRUE(eventually([&] { return logs.with_message("warm start stopped").size() == 1; }));
  EXPECT_EQ(logs.with_message("warm start stopped: its lease ran out").size(), 1u);
  // The stop is logged just before the warm start lets go of the gate.
  EXPECT_TRUE(eventually([&] { return gate_readers() == 0; }));
}

// The open lease is short; a typed renewal lengthens it to the typed one.
class ShortOpenLease : public WarmStartTest {
 protected:
  ScopedEnv open_lease_{"TAVIK_WARM_OPEN_MS", "2000"};
  ScopedEnv typed_lease_{"TAVIK_WARM_TYPED_MS", "600000"};
};

TEST_F(ShortOpenLease, ARenewalKeepsTheWarmStartPastItsFirstLease) {
  ASSERT_EQ(outcome("chat-typing", ask(), HarnessId::Codex, false), "started");
  ASSERT_EQ(outcome("chat-typing", ask(), HarnessId::Codex, true), "renewed");
  EXPECT_EQ(warm_->entry("chat-typing")->lease, 600000ms);
  // Another chat's short lease runs out meanwhile; this one stays.
  ASSERT_EQ(outcome("chat-idle"), "started");
  // "chat-idle" started after "chat-typing" with the same two-second open lease, so once it is
  // gone the first lease of "chat-typing" has run out as well. That one can still be there only
  // because of its renewal.
  EXPECT_TRUE(eventually([&] { return !warm_->entry("chat-idle"); }));
  EXPECT_TRUE(warm_->entry("chat-typing"));
}

TEST_F(WarmStartTest, StoppedWhilePreparingTheRuntimeIsDiscarded) {
  LogCapture logs;
  paced_->hold();
  auto pending = start(warm_->warm_start("chat-stop", ask(), HarnessId::Codex, false));
  // Makes sure the stop falls into the preparation. Without it the stop could come before the
  // harness was called, and there would be nothing to discard.
  ASSERT_TRUE(paced_->wait_for_prewarm());
  const auto entry = warm_->entry("chat-stop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->launch, Launch::Preparing);
  const fs::path folder = dir_.path() / "scratch" / fs::path(entry->ask.cwd).filename();
  EXPECT_TRUE(fs::is_directory(folder));

  // Returns while the harness is still held, so a stop does not wait for the preparation; the
  // entry leaves the table at once and the cleaning up is left to the pending warm start.
  run(warm_->stop_warm("chat-stop"));
  EXPECT_EQ(warm_->size(), 0u);
  EXPECT_EQ(logs.with_message("warm start stopped").size(), 1u);
  paced_->release();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WarmStartOutcome::Unsupported);
  // One discard, and it has to follow the end of `prewarm`, which adds the key as its last step.
  // Discarded earlier, the key would still be listed in `warm()` and the next check would fail.
  EXPECT_EQ(paced_->discarded(), std::vector<std::string>{entry->key});
  EXPECT_TRUE(paced_->warm().empty());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(gate_readers(), 0u);
}

TEST_F(WarmStartTest, TakingWaitsForAPreparationStillRunning) {
  paced_->hold();
  auto pending = start(warm_->warm_start("chat-quick", ask(), HarnessId::Codex, false));
  ASSERT_TRUE(paced_->wait_for_prewarm());
  auto taking = start(warm_->take_warm("chat-quick", HarnessId::Codex));
  // A short wait to see that taking does not give up on a runtime that is still being prepared. It
  // completes only after the release.
  EXPECT_EQ(taking.wait_for(50ms), std::future_status::timeout);
  paced_->release();
  ASSERT_EQ(taking.wait_for(20s), std::future_status::ready);
  auto taken = taking.get();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->key.starts_with("chat-quick#"));
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  // The warm start did its work, so it answers Started even though the runtime was taken from it
  // right away.
  EXPECT_EQ(pending.get(), WarmStartOutcome::Started);
  EXPECT_TRUE(paced_->discarded().empty());
}

TEST_F(WarmStartTest, ARunOfAnotherHarnessEndsTheWarmStart) {
  LogCapture logs;
  ASSERT_EQ(outcome("chat-other"), "started");
  const auto entry = *warm_->entry("chat-other");
  const fs::path folder = dir_.path() / "scratch" / fs::path(entry.ask.cwd).filename();
  ASSERT_TRUE(fs::is_directory(folder));

  // The runtime belongs to Codex and is of no use to a Mock run. The take ends it completely,
  // discard and scratch folder included, instead of leaving it for a later run.
  EXPECT_EQ(run(warm_->take_warm("chat-other", HarnessId::Mock)), std::nullopt);
  auto not_used = logs.with_message("warm start not used: not parked, or another agent");
  ASSERT_EQ(not_used.size(), 1u);
  EXPECT_EQ(not_used[0].field("chat"), "chat-other");
  EXPECT_EQ(paced_->discarded(), std::vector<std::string>{entry.key});
  EXPECT_FALSE(fs::exists(folder));  // created for the warm start, still empty
  EXPECT_EQ(warm_->size(), 0u);
  // A chat without a warm start gets the same empty answer.
  EXPECT_EQ(run(warm_->take_warm("chat-none", HarnessId::Codex)), std::nullopt);
}

TEST_F(WarmStartTest, FailedPreparationsAnswerUnsupported) {
  LogCapture logs;
  Environment refusing;
  refusing.refusal = "sign in first";

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  // The environment case stands last because it is undone only after the loop; placed first, it
  // would be in force for the prewarm case too.
  const Case kCases[] = {
      {"prewarm fails", [&] { paced_->failure = harness::HarnessError::protocol("no app server"); },
       "harness protocol error: no app server"},
      {"environment refuses",
       [&] { registry_->set_run_environment(0, std::shared_ptr<Environment>(&refusing, [](Environment*) {})); },
       "not prepared: sign in first"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    c.arrange();
    const std::string chat = "chat-fail-" + std::to_string(n++);
    EXPECT_EQ(outcome(chat), "unsupported") << c.what;
    EXPECT_EQ(warm_->entry(chat), std::nullopt) << c.what;
    auto failed = logs.with_message("warm start failed");
    // `n` has already been raised for this pass, so it equals the number of failures logged so
    // far: one in the first pass, two in the second. The last record is this pass's.
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(n)) << c.what;
    EXPECT_EQ(failed.back().field("chat"), chat);
    EXPECT_EQ(failed.back().field("message"), c.message);
    paced_->failure.reset();
  }
  // The registry's pointer does not own `refusing`, a local of this test, so it is taken out again
  // here.
  registry_->set_run_environment(0, nullptr);
  EXPECT_TRUE(paced_->warm().empty());
  // A failed preparation has to give back its hold on the gate, or an update would wait for a
  // runtime that does not exist.
  EXPECT_EQ(gate_readers(), 0u);
  // The scratch folders made for them are gone again.
  EXPECT_TRUE(!fs::exists(dir_.path() / "scratch") || fs::is_empty(dir_.path() / "scratch"));
}

TEST_F(WarmStartTest, AnUpdateHoldingTheGateFailsThePreparation) {
  LogCapture logs;
  auto gate = registry_->gate(HarnessId::Codex);
  // Holds the writing side, as an update does. The preparation then fails with a reason instead of
  // waiting for the gate.
  auto writer = run(gate->write());
  EXPECT_EQ(outcome("chat-updating"), "unsupported");
  auto failed = logs.with_message("warm start failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("message"), "its CLI is being updated");
  writer.release();
  // The failure is not remembered: the same chat can be warmed as soon as the gate is free.
  EXPECT_EQ(outcome("chat-updating"), "started");
}

// The real Codex keeps an initialised app server under the warm key.
class RealCodexWarmStart : public WarmStartTest {
 protected:
  // Takes the place of the base's SetUp, so the paced harness is not registered and Codex's id
  // leads to the real one. The skip leaves before a runtime exists, and `runtime_` and `warm_`
  // stay null.
  void SetUp() override {
    const char* exe = std::getenv("CODEX_EXECUTABLE");
    if (!exe || !*exe || !fs::is_regular_file(exe)) GTEST_SKIP() << "CODEX_EXECUTABLE is not set or missing";
    // CODEX_HOME points at this folder, so it is made before a Codex process can start.
    fs::create_directories(cache_ / "codex-home");
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    codex_ = std::make_shared<harness::codex::CodexHarness>(runtime_->blocking_executor());
    registry_->register_harness(harness::mock::make_mock_harness());
    registry_->register_harness(codex_);
    build();
  }
  // The engine's side goes before the variables below are restored: the
  // harness reads its environment whenever it starts a child.
  void TearDown() override {
    // googletest calls TearDown after a skipped SetUp too, hence the check for null. Ending the
    // warm starts needs both the runtime and the harness alive, so it comes before the resets.
    if (warm_) run(warm_->end_all_warm(), 30s);
    warm_.reset();
    codex_.reset();
    registry_.reset();
    runtime_.reset();
  }

  // Signal 0 delivers nothing and just asks whether the process is there. A child that has exited
  // but has not been reaped still counts, so the tests poll until this turns false.
  static bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

  // Declared ahead of the variables below because their values are built from its path.
  CacheDir cache_;
  ScopedEnv no_login_shell_{"TAVIK_NO_LOGIN_SHELL", "1"};
  ScopedEnv data_dir_{"TAVIK_DATA_DIR", (cache_ / "data").string()};
  ScopedEnv codex_home_{"CODEX_HOME", (cache_ / "codex-home").string()};
  std::shared_ptr<harness::codex::CodexHarness> codex_;
};

TEST_F(RealCodexWarmStart, AWarmStartKeepsAnAppServerUntilStopped) {
  ASSERT_EQ(outcome("chat-codex"), "started");
  const auto key = warm_->entry("chat-codex")->key;
  const auto pid = codex_->warm_pid(key);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_exists(*pid));

  run(warm_->stop_warm("chat-codex"), 30s);
  // The harness forgets the key by the time the stop returns, while the process may need a moment
  // longer to go, so only the process is polled.
  EXPECT_EQ(codex_->warm_pid(key), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
}

TEST_F(RealCodexWarmStart, AStopDuringPreparationLeavesNoAppServer) {
  // Nothing paces the real Codex, so the stop may land before or after its server is up. The
  // checks are limited to what must be true either way: no process under the key and no folder
  // left.
  auto pending = start(warm_->warm_start("chat-hasty", ask(), HarnessId::Codex, false));
  ASSERT_TRUE(eventually([&] { return warm_->entry("chat-hasty").has_value(); }));
  const auto entry = *warm_->entry("chat-hasty");
  run(warm_->stop_warm("chat-hasty"), 30s);
  ASSERT_EQ(pending.wait_for(40s), std::future_status::ready);
  // Unsupported unless the server was up before the stop came.
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(codex_->warm_pid(entry.key), std::nullopt);
  const fs::path folder = dir_.path() / "scratch" / fs::path(entry.ask.cwd).filename();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RealCodexWarmStart, ATakenServerStaysWithTheHarnessUntilDiscarded) {
  ASSERT_EQ(outcome("chat-run"), "started");
  const auto key = warm_->entry("chat-run")->key;
  const auto pid = codex_->warm_pid(key);
  ASSERT_TRUE(pid);
  auto taken = run(warm_->take_warm("chat-run", HarnessId::Codex));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->key, key);
  // Taking changes the table of warm starts and not the harness: the same process is still there
  // under the same key.
  EXPECT_EQ(codex_->warm_pid(key), pid);  // still parked with the harness, for `run_warm`
  run(warm_->discard_taken(codex_, "chat-run", std::move(*taken), "the run never launched"), 30s);
  EXPECT_EQ(codex_->warm_pid(key), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
}

}  // namespace
}  // namespace tavik::engine
