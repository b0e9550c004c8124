#pragma once
// The Codex harness: how Codex describes itself to the engine, its models and
// commands, the skills it lists, and its runs, each of which ends up in a run
// session that owns one `codex app-server`. App servers may be started ahead
// of time (`prewarm`) and taken by a later run whose executable, working
// directory and environment match (`run_warm`).

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/codex/app_server.hpp"
#include "harness/harness.hpp"

namespace tavik::harness::codex {

// An app server started ahead of time and already initialised.
struct WarmServer {
  AppServer app_server;
  std::filesystem::path executable;  // canonical
  std::string cwd;                   // of the request it was started for
  RunEnv env;                        // that request's environment
};

class CodexHarness final : public Harness {
 public:
  static constexpr std::chrono::milliseconds kKillGrace{2000};
  static constexpr std::chrono::milliseconds kStopGrace{3000};
  static constexpr std::chrono::seconds kSkillsLimit{10};

  // `blocking` runs the version probe. `executable`, when given, replaces
  // the executable lookup and the version check (the engine gives none).
  explicit CodexHarness(boost::asio::any_io_executor blocking,
                        std::optional<std::filesystem::path> executable = std::nullopt);
  ~CodexHarness() override;

  proto::HarnessId id() const override { return proto::HarnessId::Codex; }
  std::string name() const override { return "Codex"; }
  bool supports_steering() const override { return true; }
  proto::SteeringMode steering_mode() const override { return proto::SteeringMode::StepBoundary; }
  std::vector<proto::ReasoningLevel> reasoning_levels() const override;
  bool installed() const override;
  std::optional<std::filesystem::path> executable_path() const override;

  bool skips_turn_quiesce() const override { return true; }
  HarnessTraits traits() const override {
    return {.quiesce_self_turns_only = true, .supports_warm_start = true};
  }
  std::vector<std::string> expected_children() const override { return {}; }
  bool stops_turn_in_place() const override { return true; }
  bool steer_stops_tool() const override { return false; }
  bool reconfigures_in_place(const proto::RunRequest& current, const proto::RunRequest& next) const override;
  bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const override;
  std::vector<proto::AccessMode> access_modes() const override;
  bool supports_plan() const override { return true; }
  bool supports_native_fork() const override { return true; }

  Task<HarnessResult<std::vector<proto::Model>>> models() override;
  std::optional<std::string> model_discovery_context() const override { return std::nullopt; }
  std::vector<proto::Model> static_models() const override { return {}; }
  Task<HarnessResult<std::vector<proto::SlashCommand>>> commands() override;
  // Asks a short-lived app server ("skills/list"), within 10 s.
  Task<HarnessResult<std::optional<std::vector<HarnessSkill>>>> skills(std::optional<std::filesystem::path> cwd) override;

  Task<HarnessResult<RunEvents>> run_title(proto::RunRequest request, RunContext context) override;
  Task<HarnessResult<void>> prewarm(std::string key, proto::RunRequest request) override;
  Task<HarnessResult<RunEvents>> run_warm(std::string key, proto::RunRequest request, RunContext context) override;
  Task<void> discard_warm(std::string key) override;
  Task<HarnessResult<RunEvents>> start_idle(proto::RunRequest request, RunContext context) override;
  Task<HarnessResult<RunEvents>> run(proto::RunRequest request, RunContext context) override;

  // The pid of the warm server kept under `key`, if any.
  std::optional<pid_t> warm_pid(std::string_view key) const;

 private:
  struct Flags {
    bool title_run = false;
    bool idle_start = false;
  };
  Task<HarnessResult<RunEvents>> start_run(proto::RunRequest request, RunContext context,
                                           std::optional<WarmServer> warm, Flags flags);
  // `usable_executable` with the version probe on the blocking pool.
  Task<HarnessResult<std::filesystem::path>> usable();
  std::optional<WarmServer> take_warm(std::string_view key);

  boost::asio::any_io_executor blocking_;
  std::optional<std::filesystem::path> executable_;
  mutable std::mutex warm_mutex_;  // guards warm_; held for one map operation, never across a wait
  std::map<std::string, WarmServer, std::less<>> warm_;
};

// The run request of a title run: a plain conversation with nothing to resume,
// no attachments, no MCP servers, no model options, supervised, not planning.
proto::RunRequest title_request(proto::RunRequest request);

// The skills in a "skills/list" answer, in its order: valid names and paths
// only, each (name, path) once.
std::vector<HarnessSkill> skills_in(const json::Node& answer);

}  // namespace tavik::harness::codex
