#include "harness/codex/codex_harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "harness/codex/catalog.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::codex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

using tavik::testing::CacheDir;

std::optional<std::filesystem::path> real_codex() {
  const char* codex = std::getenv("CODEX_EXECUTABLE");
  if (!codex || !*codex || !std::filesystem::is_regular_file(codex)) return std::nullopt;
  return std::filesystem::path(codex);
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

proto::RunRequest plain_request(std::string prompt = "hello") {
  proto::RunRequest r;
  r.prompt = std::move(prompt);
  return r;
}

RunContext quiet_context() {
  auto [tx, rx] = async::make_channel<SteerMessage>(8);
  (void)tx;
  return RunContext{std::move(rx), std::make_shared<OnceSignal>(), TurnControl(), {}};
}

std::string failure_of(const HarnessResult<RunEvents>& r) { return r ? "started" : r.error().display(); }

TEST(CodexHarness, DescribesItself) {
  testing::Runtime rt;
  CodexHarness h(rt.executor());
  using enum proto::ReasoningLevel;
  using enum proto::AccessMode;
  EXPECT_EQ(h.id(), proto::HarnessId::Codex);
  EXPECT_EQ(h.name(), "Codex");
  EXPECT_TRUE(h.supports_steering());
  EXPECT_EQ(h.steering_mode(), proto::SteeringMode::StepBoundary);
  EXPECT_EQ(h.reasoning_levels(), (std::vector{Minimal, Low, Medium, High, Xhigh, Max, Ultra}));
  EXPECT_EQ(h.access_modes(), (std::vector{Supervised, AutoAcceptEdits, Auto, FullAccess}));
  EXPECT_TRUE(h.skips_turn_quiesce());
  EXPECT_EQ(h.traits(), (HarnessTraits{.quiesce_self_turns_only = true, .supports_warm_start = true}));
  EXPECT_TRUE(h.expected_children().empty());
  EXPECT_TRUE(h.stops_turn_in_place());
  EXPECT_FALSE(h.steer_stops_tool());
  EXPECT_TRUE(h.supports_plan());
  EXPECT_TRUE(h.supports_native_fork());
  EXPECT_EQ(h.model_discovery_context(), std::nullopt);
  EXPECT_TRUE(h.static_models().empty());

  auto models = rt.run(h.models());
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, catalog_models());
  auto listing = rt.run(h.model_listing(ListingRefresh::Cached));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->source, "live");
  EXPECT_EQ(listing->models.size(), 20u);

  auto commands = rt.run(h.command_listing());
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 2u);
  EXPECT_EQ(json::to_text((*commands)[0]), R"({"name":"compact","description":"Compact this conversation's context"})");
  EXPECT_EQ((*commands)[1].name, "review");
  EXPECT_EQ((*commands)[1].description, "Review uncommitted changes, or supply review instructions");
  EXPECT_EQ((*commands)[1].input_hint, "optional instructions");
}

// Each runtime starts once the variable is set: the harness reads its
// environment whenever it starts a child.
TEST(CodexHarness, InstalledFollowsTheExecutableLookup) {
  TempDir temp;
  {
    ScopedEnv env("CODEX_EXECUTABLE", (temp / "missing").string());
    testing::Runtime rt;
    CodexHarness h(rt.executor());
    EXPECT_FALSE(h.installed());
    EXPECT_EQ(h.executable_path(), std::nullopt);
  }
  std::ofstream(temp / "codex") << "x";
  ScopedEnv env("CODEX_EXECUTABLE", (temp / "codex").string());
  testing::Runtime rt;
  CodexHarness h(rt.executor());
  EXPECT_TRUE(h.installed());
  EXPECT_EQ(h.executable_path(), temp / "codex");
  CodexHarness configured(rt.executor(), temp / "other");
  EXPECT_FALSE(configured.installed());
}

TEST(CodexHarness, SameRuntimeCompares) {
  testing::Runtime rt;
  CodexHarness h(rt.executor());
  using enum proto::ReasoningLevel;
  auto base = plain_request();
  base.cwd = "/w";
  base.access = proto::AccessMode::Supervised;

  struct Case {
    std::string_view what;
    std::function<void(proto::RunRequest&, proto::RunRequest&)> change;
    bool same;
  };
  const Case cases[] = {
      {"identical", [](auto&, auto&) {}, true},
      {"low vs minimal", [](auto& a, auto& b) { a.reasoning = Low, b.reasoning = Minimal; }, true},
      {"xhigh vs ultrathink", [](auto& a, auto& b) { a.reasoning = Xhigh, b.reasoning = Ultrathink; }, true},
      {"ultracode vs ultrathink", [](auto& a, auto& b) { a.reasoning = Ultracode, b.reasoning = Ultrathink; }, true},
      {"high vs none", [](auto& a, auto&) { a.reasoning = High; }, false},
      {"auto-approve vs full access",
       [](auto& a, auto& b) { a.auto_approve = true, b.access = proto::AccessMode::FullAccess; }, true},
      {"supervised vs auto", [](auto&, auto& b) { b.access = proto::AccessMode::Auto; }, false},
      {"cwd", [](auto&, auto& b) { b.cwd = "/w/"; }, false},
      {"model", [](auto& a, auto&) { a.model = "m"; }, false},
      {"service tier default vs none",
       [](auto& a, auto&) { a.model_options = testing::value(R"({"serviceTier":"default"})"); }, true},
      {"service tier flex vs none",
       [](auto& a, auto&) { a.model_options = testing::value(R"({"serviceTier":"flex"})"); }, false},
      {"plan", [](auto& a, auto&) { a.plan = true; }, false},
      {"instructions", [](auto& a, auto&) { a.developer_instructions = "x"; }, false},
      {"sandbox is not compared", [](auto& a, auto&) { a.sandbox = proto::SandboxLevel::DangerFullAccess; }, true},
      {"prompt is not compared", [](auto& a, auto&) { a.prompt = "other"; }, true},
  };
  for (const Case& c : cases) {
    auto a = base, b = base;
    c.change(a, b);
    EXPECT_EQ(h.same_runtime(a, b), c.same) << c.what;
  }
}

TEST(CodexHarness, ReconfiguresInPlaceUnlessSomethingSetIsDropped) {
  testing::Runtime rt;
  CodexHarness h(rt.executor());
  auto with_model = plain_request();
  with_model.model = "m";
  auto without = plain_request();
  EXPECT_FALSE(h.reconfigures_in_place(with_model, without));
  EXPECT_TRUE(h.reconfigures_in_place(without, with_model));

  auto reasoning = plain_request();
  reasoning.reasoning = proto::ReasoningLevel::High;
  EXPECT_FALSE(h.reconfigures_in_place(reasoning, without));
  auto tier = plain_request();
  tier.model_options = testing::value(R"({"serviceTier":"flex"})");
  EXPECT_FALSE(h.reconfigures_in_place(tier, without));
  EXPECT_TRUE(h.reconfigures_in_place(without, tier));

  auto other = plain_request();
  other.access = proto::AccessMode::Supervised;
  other.plan = true;
  other.model = "n";
  EXPECT_TRUE(h.reconfigures_in_place(with_model, other));
  other.cwd = "/elsewhere";
  EXPECT_FALSE(h.reconfigures_in_place(with_model, other));
  auto instructed = with_model;
  instructed.developer_instructions = "x";
  EXPECT_FALSE(h.reconfigures_in_place(with_model, instructed));
}

TEST(CodexHarness, TitleRequestIsAPlainConversation) {
  auto r = plain_request("name this");
  r.resume = "thread";
  r.worktree = proto::WorktreeSpec{};
  r.attachments = {"a"};
  r.mcp = proto::McpServer{};
  r.extra_mcp = {proto::McpServer{}};
  r.model_options = testing::value(R"({"serviceTier":"flex"})");
  r.auto_approve = true;
  r.plan = true;
  r.access = proto::AccessMode::FullAccess;
  r.model = "m";
  r.cwd = "/w";
  r.developer_instructions = "d";
  r.env = {{"A", "1"}};
  auto t = title_request(r);
  EXPECT_FALSE(t.resume);
  EXPECT_FALSE(t.worktree);
  EXPECT_TRUE(t.attachments.empty());
  EXPECT_FALSE(t.mcp);
  EXPECT_TRUE(t.extra_mcp.empty());
  EXPECT_EQ(testing::text(t.model_options), "{}");
  EXPECT_FALSE(t.auto_approve);
  EXPECT_FALSE(t.plan);
  EXPECT_EQ(t.access, proto::AccessMode::Supervised);
  EXPECT_EQ(t.prompt, "name this");
  EXPECT_EQ(t.model, "m");
  EXPECT_EQ(t.cwd, "/w");
  EXPECT_EQ(t.developer_instructions, "d");
  EXPECT_EQ(t.env, r.env);
}

TEST(CodexHarness, SlashCommandsAreRefusedBeforeAnyProcessStarts) {
  TempDir temp;
  // Nothing could be started anyway: the refusals come first.
  ScopedEnv env("CODEX_EXECUTABLE", (temp / "missing").string());
  testing::Runtime rt;
  CodexHarness h(rt.executor());

  auto compact = plain_request("/compact");
  EXPECT_EQ(failure_of(rt.run(h.run(compact, quiet_context()))),
            "harness protocol error: /compact needs an existing Codex conversation");
  compact.resume = "thread-1";
  compact.attachments = {"upload"};
  EXPECT_EQ(failure_of(rt.run(h.start_idle(compact, quiet_context()))),
            "harness protocol error: Codex commands cannot include attachments; send them in a separate prompt");
  EXPECT_EQ(failure_of(rt.run(h.run(plain_request("/model x"), quiet_context()))),
            "harness protocol error: /model is not mapped in Tavik's Codex integration. Available commands: /compact "
            "and /review.");
  // An ordinary message gets as far as the executable.
  EXPECT_EQ(failure_of(rt.run(h.run(plain_request("/Model"), quiet_context()))),
            "harness binary not found: " + (temp / "missing").string() + " does not exist");
  // A title run drops the attachments and the conversation before checking.
  EXPECT_EQ(failure_of(rt.run(h.run_title(compact, quiet_context()))),
            "harness protocol error: /compact needs an existing Codex conversation");
}

TEST(CodexHarness, WarmOperationsWithoutAWarmServer) {
  TempDir temp;
  ScopedEnv env("CODEX_EXECUTABLE", (temp / "missing").string());
  testing::Runtime rt;
  testing::LogCapture logs;
  CodexHarness h(rt.executor());
  rt.run(h.discard_warm("nothing"));
  EXPECT_EQ(failure_of(rt.run(h.run_warm("never", plain_request(), quiet_context()))),
            "harness binary not found: " + (temp / "missing").string() + " does not exist");
  EXPECT_TRUE(logs.with_message("warm start not used; starting afresh").empty());
  auto warmed = rt.run(h.prewarm("k", plain_request()));
  ASSERT_FALSE(warmed);
  EXPECT_EQ(warmed.error().kind, HarnessError::Kind::BinaryNotFound);
  EXPECT_EQ(h.warm_pid("k"), std::nullopt);
}

TEST(CodexHarness, SkillsOfAListing) {
  auto answer = testing::value(R"({"data":[
      {"cwd":"/w","skills":[
        {"name":"docs","path":"/s/docs/SKILL.md","description":"long","interface":{"shortDescription":"short"}},
        {"name":"two words","path":"/s/x/SKILL.md"},
        {"name":"plain","path":"/s/plain/SKILL.md","description":"only long","enabled":false},
        {"name":"docs","path":"/s/docs/SKILL.md","description":"again"},
        {"name":"bare","path":"/s/bare/SKILL.md","enabled":"yes"},
        {"name":"nopath"},
        {"name":"ctl","path":"/s/\u0007/SKILL.md"}]},
      {"cwd":"/v","skills":[{"name":"docs","path":"/v/docs/SKILL.md"}]},
      {"cwd":"/u"}]})");
  auto skills = skills_in(*answer);
  ASSERT_EQ(skills.size(), 4u);
  EXPECT_EQ(skills[0], (HarnessSkill{"docs", "/s/docs/SKILL.md", "short", std::nullopt, true}));
  EXPECT_EQ(skills[1], (HarnessSkill{"plain", "/s/plain/SKILL.md", "only long", std::nullopt, false}));
  EXPECT_EQ(skills[2], (HarnessSkill{"bare", "/s/bare/SKILL.md", "", std::nullopt, true}));
  EXPECT_EQ(skills[3], (HarnessSkill{"docs", "/v/docs/SKILL.md", "", std::nullopt, true}));
  EXPECT_TRUE(skills_in(*testing::value(R"({"data":{}})")).empty());
  EXPECT_TRUE(skills_in(*testing::value(R"({})")).empty());
}

// A harness over the real Codex with its home and data outside the system's
// temporary directory; skipped without CODEX_EXECUTABLE.
class RealCodexHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_codex()) GTEST_SKIP() << "CODEX_EXECUTABLE is not set or missing";
    std::filesystem::create_directories(dir_ / "codex-home");
    std::filesystem::create_directories(dir_ / "work");
  }
  proto::RunRequest request() const {
    proto::RunRequest r;
    r.prompt = "hello";
    r.cwd = (dir_ / "work").string();
    r.env = {{"CODEX_HOME", (dir_ / "codex-home").string()}, {"NO_COLOR", "1"}, {"RUST_BACKTRACE", "0"}};
    return r;
  }

  CacheDir dir_;
  ScopedEnv no_login_shell_{"TAVIK_NO_LOGIN_SHELL", "1"};
  ScopedEnv data_dir_{"TAVIK_DATA_DIR", (dir_ / "data").string()};
  ScopedEnv codex_home_{"CODEX_HOME", (dir_ / "codex-home").string()};
  testing::Runtime blocking_{1};
  testing::Runtime rt_;
  CodexHarness harness_{blocking_.executor()};
};

TEST_F(RealCodexHarness, PrewarmKeepsOneServerPerKeyAndDiscardStopsIt) {
  auto first = rt_.run(harness_.prewarm("chat-1", request()), std::chrono::seconds(40));
  ASSERT_TRUE(first) << first.error().display();
  const auto first_pid = harness_.warm_pid("chat-1");
  ASSERT_TRUE(first_pid);
  EXPECT_TRUE(process_exists(*first_pid));

  auto second = rt_.run(harness_.prewarm("chat-1", request()), std::chrono::seconds(40));
  ASSERT_TRUE(second) << second.error().display();
  const auto second_pid = harness_.warm_pid("chat-1");
  ASSERT_TRUE(second_pid);
  EXPECT_NE(*second_pid, *first_pid);
  EXPECT_FALSE(process_exists(*first_pid));  // stopped before the second started

  rt_.run(harness_.discard_warm("chat-1"), std::chrono::seconds(10));
  EXPECT_EQ(harness_.warm_pid("chat-1"), std::nullopt);
  EXPECT_FALSE(process_exists(*second_pid));
}

// Reads the run's stream up to its session announcement, then stops the run
// and reads the rest; the events in order.
std::vector<proto::AgentEvent> announce_then_stop(testing::Runtime& rt, RunEvents& events,
                                                  const std::shared_ptr<OnceSignal>& stop) {
  std::vector<proto::AgentEvent> seen;
  bool stopped = false;
  for (;;) {
    auto item = rt.run(events.recv(), std::chrono::seconds(40));
    if (!item) break;
    if (!*item) {
      ADD_FAILURE() << item->error().display();
      break;
    }
    seen.push_back(**item);
    if (!stopped && std::holds_alternative<proto::AgentEvent::SessionStarted>(seen.back().value)) {
      stop->fire();
      stopped = true;
    }
  }
  return seen;
}

TEST_F(RealCodexHarness, WarmRunTakesTheMatchingServer) {
  testing::LogCapture logs;
  auto warmed = rt_.run(harness_.prewarm("chat-3", request()), std::chrono::seconds(40));
  ASSERT_TRUE(warmed) << warmed.error().display();
  const auto pid = harness_.warm_pid("chat-3");
  ASSERT_TRUE(pid);

  auto context = quiet_context();
  auto stop = context.stop;
  auto events = rt_.run(harness_.run_warm("chat-3", request(), std::move(context)), std::chrono::seconds(40));
  ASSERT_TRUE(events) << events.error().display();
  EXPECT_EQ(harness_.warm_pid("chat-3"), std::nullopt);
  auto first = rt_.run(events->recv(), std::chrono::seconds(40));
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(std::holds_alternative<proto::AgentEvent::SessionStarted>((**first).value));
  EXPECT_TRUE(process_exists(*pid));  // the run speaks to the warm server
  stop->fire();
  while (auto item = rt_.run(events->recv(), std::chrono::seconds(40))) (void)item;
  EXPECT_FALSE(process_exists(*pid));  // and stops it when it ends
  EXPECT_TRUE(logs.with_message("warm start not used; starting afresh").empty());
}

TEST_F(RealCodexHarness, WarmServerForAnotherEnvironmentIsReplacedByAFreshOne) {
  testing::LogCapture logs;
  auto warmed = rt_.run(harness_.prewarm("chat-4", request()), std::chrono::seconds(40));
  ASSERT_TRUE(warmed) << warmed.error().display();
  const auto pid = harness_.warm_pid("chat-4");
  ASSERT_TRUE(pid);

  auto other = request();
  other.env.emplace("EXTRA", "1");
  auto context = quiet_context();
  auto stop = context.stop;
  auto events = rt_.run(harness_.run_warm("chat-4", other, std::move(context)), std::chrono::seconds(40));
  ASSERT_TRUE(events) << events.error().display();
  auto not_used = logs.with_message("warm start not used; starting afresh");
  ASSERT_EQ(not_used.size(), 1u);
  EXPECT_EQ(not_used[0].field("key"), "chat-4");
  EXPECT_EQ(not_used[0].level, base::LogLevel::Info);

  auto seen = announce_then_stop(rt_, *events, stop);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<proto::AgentEvent::SessionStarted>(seen.front().value));
  EXPECT_TRUE(std::holds_alternative<proto::AgentEvent::Done>(seen.back().value));
  for (int i = 0; i < 500 && process_exists(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_exists(*pid));
}

TEST_F(RealCodexHarness, AWarmServerTakenByARefusedRunIsStopped) {
  auto warmed = rt_.run(harness_.prewarm("chat-2", request()), std::chrono::seconds(40));
  ASSERT_TRUE(warmed) << warmed.error().display();
  const auto pid = harness_.warm_pid("chat-2");
  ASSERT_TRUE(pid);

  auto compact = request();
  compact.prompt = "/compact";
  EXPECT_EQ(failure_of(rt_.run(harness_.run_warm("chat-2", compact, quiet_context()))),
            "harness protocol error: /compact needs an existing Codex conversation");
  EXPECT_EQ(harness_.warm_pid("chat-2"), std::nullopt);
  // Stopped in the background: wait for it, boundedly.
  for (int i = 0; i < 500 && process_exists(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_exists(*pid));
}

TEST_F(RealCodexHarness, PrewarmInAMissingFolderFailsAndKeepsNothing) {
  auto r = request();
  r.cwd = (dir_ / "gone").string();
  auto warmed = rt_.run(harness_.prewarm("k", r), std::chrono::seconds(40));
  ASSERT_FALSE(warmed);
  EXPECT_EQ(warmed.error().display(), "io: working directory " + r.cwd + " does not exist");
  EXPECT_EQ(harness_.warm_pid("k"), std::nullopt);
}

TEST_F(RealCodexHarness, SkillsAreListedByAShortLivedAppServer) {
  const auto skill = dir_ / "work" / ".codex" / "skills" / "docs" / "SKILL.md";
  std::filesystem::create_directories(skill.parent_path());
  std::ofstream(skill) << "---\nname: docs\ndescription: Write the docs\n---\nBody\n";
  std::filesystem::create_directories(dir_ / "work" / ".git");

  auto skills = rt_.run(harness_.skills(dir_ / "work"), std::chrono::seconds(20));
  ASSERT_TRUE(skills) << skills.error().display();
  ASSERT_TRUE(*skills);
  auto found = std::ranges::find_if(**skills, [](const HarnessSkill& s) { return s.name == "docs"; });
  ASSERT_NE(found, (*skills)->end());
  EXPECT_EQ(found->path, skill.string());
  EXPECT_EQ(found->description, "Write the docs");
  EXPECT_TRUE(found->user_invocable);

  auto missing = rt_.run(harness_.skills(dir_ / "gone"), std::chrono::seconds(20));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "io: working directory " + (dir_ / "gone").string() + " does not exist");
}

}  // namespace
}  // namespace tavik::harness::codex
