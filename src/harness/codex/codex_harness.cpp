/*
 * Starts Codex app-server child processes and turns each run request into a session that feeds a
 * channel of events. Plain, idle, title and warm runs all meet in `start_run`, which checks the
 * request, finds the executable, takes over or spawns a server, and hands everything to the run
 * session. Servers started ahead of time wait in `warm_`, under a key from the caller and guarded
 * by `warm_mutex_`; taking one removes it, so it has a single owner who must run it or stop it.
 * Skills discovery uses a short-lived server of its own.
 */
#include "harness/codex/codex_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <set>
#include <utility>

#include "async/channel.hpp"
#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "base/log.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/executable.hpp"
#include "harness/codex/run_session.hpp"
#include "harness/codex/turn_input.hpp"
#include "harness/executable.hpp"
#include "harness/process/process.hpp"
#include "harness/process/registry.hpp"
#include "harness/shell_env.hpp"
#include "json/writer.hpp"
#include "proto/invocation.hpp"

namespace tavik::harness::codex {
namespace {

constexpr std::string_view kTarget = "tavik_harness::codex";

// The effort names of two reasoning levels, both absent counting as equal.
bool same_effort(const std::optional<proto::ReasoningLevel>& a, const std::optional<proto::ReasoningLevel>& b) {
  // With at least one side absent, the result is true only if both are. Otherwise names are
  // compared, so two levels that `effort_name` maps to one name count as the same.
  if (!a || !b) return !a && !b;
  return effort_name(*a) == effort_name(*b);
}

// `auto_approve` outranks the access field: with it set, a request for Supervised still yields
// FullAccess. Comparing requests through this makes differently written but equivalent ones match.
proto::AccessMode effective_access(const proto::RunRequest& r) {
  return r.auto_approve ? proto::AccessMode::FullAccess : r.access_or_default();
}

// Stops a warm server that no run will take, after its owner let go of it.
Task<void> shut_down(WarmServer server, std::chrono::milliseconds grace) {
  // The child is ended before `stop` fires, the order kept by the other coroutines here that
  // retire a server. `server` is taken by value, so the coroutine frame owns it across the wait.
  co_await process::terminate_child(server.app_server.child, grace);
  server.app_server.stop.fire();
}

void shut_down_in_background(const boost::asio::any_io_executor& ex, WarmServer server) {
  boost::asio::co_spawn(ex, shut_down(std::move(server), CodexHarness::kStopGrace), boost::asio::detached);
}

bool alive(WarmServer& server) {
  auto& child = server.app_server.child;
  if (!child.id()) return false;
  auto running = child.try_wait();
  if (!running || *running) return false;
  return !server.app_server.client.closed();
}

// The skills exchange with a short-lived app server.
Task<HarnessResult<json::Value>> list_skills(RpcClient client, std::optional<std::filesystem::path> cwd) {
  TAVIK_CO_TRY_VOID(co_await client.request("initialize", initialize_params(false)));
  client.notify("initialized");
  std::string params = "{}";
  if (cwd) {
    // The placeholder is cleared first because the writer builds its text in this same string;
    // left in, the {} would spoil the JSON. A `cwd` of /a gives
    // {"cwds":["/a"],"forceReload":true}.
    params.clear();
    json::Writer w(params);
    w.begin_object();
    w.key("cwds");
    w.begin_array();
    w.string(cwd->string());
    w.end_array();
    w.key("forceReload");
    w.boolean(true);
    w.end_object();
  }
  co_return co_await client.request("skills/list", json::parse_own(params));
}

}  // namespace

CodexHarness::CodexHarness(boost::asio::any_io_executor blocking, std::optional<std::filesystem::path> executable)
    : blocking_(std::move(blocking)), executable_(std::move(executable)) {}

CodexHarness::~CodexHarness() {
  // Warm servers nobody took: with no task left to stop them gently, they
  // are ended here rather than left running.
  std::lock_guard lock(warm_mutex_);
  for (auto& [key, server] : warm_) {
    auto& child = server.app_server.child;
    // The group is tried first so that processes the server started go too; the child alone is the
    // fallback when that fails. SIGKILL cannot be caught, so no grace period is needed.
    if (!child.signal_group(SIGKILL)) child.signal(SIGKILL);
    if (auto pid = child.id()) process::registry::forget(*pid);
    server.app_server.stop.fire();
  }
}

std::vector<proto::ReasoningLevel> CodexHarness::reasoning_levels() const {
  using enum proto::ReasoningLevel;
  return {Minimal, Low, Medium, High, Xhigh, Max, Ultra};
}

std::vector<proto::AccessMode> CodexHarness::access_modes() const {
  using enum proto::AccessMode;
  return {Supervised, AutoAcceptEdits, Auto, FullAccess};
}

// Only resolves the executable; the check behind `usable` is not run, so true does not promise
// that a run can start.
bool CodexHarness::installed() const { return resolve_executable(executable_).has_value(); }

std::optional<std::filesystem::path> CodexHarness::executable_path() const {
  auto resolved = resolve_executable(executable_);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

bool CodexHarness::same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const {
  return a.cwd == b.cwd && a.model == b.model && same_effort(a.reasoning, b.reasoning) &&
         service_tier(a) == service_tier(b) && effective_access(a) == effective_access(b) && a.plan == b.plan &&
         a.developer_instructions == b.developer_instructions;
}

// Going from set to unset is refused for model, effort and tier, while a new or changed value
// passes: model X to none gives false, none to X or X to Y does not. Access and plan play no part,
// unlike in `same_runtime`.
bool CodexHarness::reconfigures_in_place(const proto::RunRequest& current, const proto::RunRequest& next) const {
  if (current.cwd != next.cwd || current.developer_instructions != next.developer_instructions) return false;
  if (current.model && !next.model) return false;
  if (current.reasoning && !next.reasoning) return false;
  if (service_tier(current) && !service_tier(next)) return false;
  return true;
}

Task<HarnessResult<std::vector<proto::Model>>> CodexHarness::models() { co_return catalog_models(); }

Task<HarnessResult<std::vector<proto::SlashCommand>>> CodexHarness::commands() {
  std::vector<proto::SlashCommand> commands(2);
  commands[0].name = "compact";
  commands[0].description = "Compact this conversation's context";
  commands[1].name = "review";
  commands[1].description = "Review uncommitted changes, or supply review instructions";
  commands[1].input_hint = "optional instructions";
  co_return commands;
}

Task<HarnessResult<std::filesystem::path>> CodexHarness::usable() {
  const auto configured = executable_;
  try {
    // The lookup runs on the blocking pool, off the caller's executor. The path is passed as an
    // argument, not captured, because a coroutine copies its parameters into its frame, while
    // captures stay in the lambda object, which may be gone by the time the coroutine resumes.
    co_return co_await async::run_on(blocking_, [](std::optional<std::filesystem::path> c)
                                                    -> Task<HarnessResult<std::filesystem::path>> {
      co_return usable_executable(c);
    }(configured));
  } catch (...) {
  }
  // The blocking task itself failed: go on as if no version were known.
  TAVIK_CO_TRY(resolved, resolve_executable(configured));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(resolved, ec);
  if (ec) co_return std::unexpected(HarnessError::io_error(ec));
  co_return canonical;
}

// The common end of every run. `warm`, when given, must already be out of `warm_`: this function
// becomes its owner and either passes its server to the session or stops it.
Task<HarnessResult<RunEvents>> CodexHarness::start_run(proto::RunRequest request, RunContext context,
                                                       std::optional<WarmServer> warm, Flags flags) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A warm server handed to a run that cannot start is stopped, not leaked.
  auto refuse = [&](HarnessError error) -> HarnessResult<RunEvents> {
    if (warm) shut_down_in_background(ex, std::move(*warm));
    return std::unexpected(std::move(error));
  };
  if (auto checked = check_run_command(request); !checked) co_return refuse(std::move(checked.error()));
  auto executable = co_await usable();
  if (!executable) co_return refuse(std::move(executable.error()));

  // The sandbox follows from the run's access, never from what the request
  // says of it.
  request.sandbox = approval_settings(request, flags.title_run).sandbox;

  // Tells the session whether the handshake is already behind the server: `prewarm` did it for a
  // warm one, while one spawned below has not been through it.
  const bool initialized = warm.has_value();
  std::optional<AppServer> server;
  if (warm) {
    server.emplace(std::move(warm->app_server));
  } else {
    TAVIK_CO_TRY(launched, spawn_app_server(ex, *executable, request, request.env));
    server.emplace(std::move(launched));
  }

  auto [events, receiver] = async::make_channel<RunItem>(kRunEventsCapacity);
  // The session reads the process table on its own executor: this
  // harness's pool lives as long as the process, and a read ending there
  // after the run's runtime went would hand its result to that runtime.
  RunSessionInputs inputs;
  inputs.executable = *executable;
  inputs.run_env = request.env;
  inputs.request = std::move(request);
  inputs.flags = RunFlags{flags.title_run, flags.idle_start, initialized};
  inputs.kill_grace = kKillGrace;
  inputs.stop_grace = kStopGrace;
  start_run_session(ex, std::move(inputs), std::move(*server), std::move(events), std::move(context));
  co_return std::move(receiver);
}

Task<HarnessResult<RunEvents>> CodexHarness::run(proto::RunRequest request, RunContext context) {
  co_return co_await start_run(std::move(request), std::move(context), std::nullopt, {});
}

Task<HarnessResult<RunEvents>> CodexHarness::start_idle(proto::RunRequest request, RunContext context) {
  co_return co_await start_run(std::move(request), std::move(context), std::nullopt, {.idle_start = true});
}

// Cuts a request down to what a title needs: no resumed conversation, worktree, attachments or MCP
// servers. `auto_approve` is cleared along with setting Supervised, because `effective_access`
// would otherwise still answer FullAccess.
proto::RunRequest title_request(proto::RunRequest request) {
  request.resume.reset();
  request.worktree.reset();
  request.attachments.clear();
  request.mcp.reset();
  request.extra_mcp.clear();
  request.model_options = proto::empty_json_object();
  request.auto_approve = false;
  request.plan = false;
  request.access = proto::AccessMode::Supervised;
  return request;
}

Task<HarnessResult<RunEvents>> CodexHarness::run_title(proto::RunRequest request, RunContext context) {
  co_return co_await start_run(title_request(std::move(request)), std::move(context), std::nullopt,
                               {.title_run = true});
}

// Finding, moving out and erasing happen under one lock, so two callers with the same key cannot
// both get the server; the second sees nothing.
std::optional<WarmServer> CodexHarness::take_warm(std::string_view key) {
  std::lock_guard lock(warm_mutex_);
  auto it = warm_.find(key);
  if (it == warm_.end()) return std::nullopt;
  WarmServer server = std::move(it->second);
  warm_.erase(it);
  return server;
}

std::optional<pid_t> CodexHarness::warm_pid(std::string_view key) const {
  std::lock_guard lock(warm_mutex_);
  auto it = warm_.find(key);
  if (it == warm_.end()) return std::nullopt;
  return it->second.app_server.child.id();
}

// The server leaves the map before the wait, so the mutex is not held across a suspension and no
// run can take a server that is being stopped.
Task<void> CodexHarness::discard_warm(std::string key) {
  auto server = take_warm(key);
  if (!server) co_return;
  co_await process::terminate_child(server->app_server.child, kStopGrace);
  server->app_server.stop.fire();
}

// Any older server of this key goes first, so a new one that fails to start does not leave the old
// one in place. The new server enters the map only after its handshake.
Task<HarnessResult<void>> CodexHarness::prewarm(std::string key, proto::RunRequest request) {
  co_await discard_warm(key);
  TAVIK_CO_TRY(executable, co_await usable());
  auto ex = co_await boost::asio::this_coro::executor;
  TAVIK_CO_TRY(launched, spawn_app_server(ex, executable, request, request.env));
  // A failed handshake has stopped the child already.
  TAVIK_CO_TRY_VOID(co_await initialize_app_server(launched, kStopGrace));

  WarmServer server{std::move(launched), std::move(executable), request.cwd, request.env};
  std::optional<WarmServer> displaced;
  {
    std::lock_guard lock(warm_mutex_);
    // `try_emplace` leaves its argument untouched when the key exists, so `server` is still whole
    // for the assignment below; `emplace` gives no such promise.
    auto [it, inserted] = warm_.try_emplace(key, std::move(server));
    if (!inserted) {
      // Another prewarm of this key finished meanwhile; the later one stays.
      displaced.emplace(std::move(it->second));
      it->second = std::move(server);
    }
  }
  if (displaced) shut_down_in_background(ex, std::move(*displaced));
  co_return HarnessResult<void>{};
}

Task<HarnessResult<RunEvents>> CodexHarness::run_warm(std::string key, proto::RunRequest request,
                                                      RunContext context) {
  auto warm = take_warm(key);
  const bool was_alive = warm && alive(*warm);
  auto executable = co_await usable();
  const bool fits = was_alive && executable &&
                    (warm->executable == *executable ||
                     executable::same_path(warm->executable.native(), executable->native())) &&
                    warm->cwd == request.cwd && warm->env == request.env;
  if (fits) co_return co_await start_run(std::move(request), std::move(context), std::move(warm), {});
  // The server has already left the map, so a misfit must be stopped here. When `usable` was what
  // failed, `start_run` calls it again and returns the error if it persists.
  if (warm) {
    TAVIK_LOG_INFO(kTarget, "warm start not used; starting afresh", {"key", key});
    shut_down_in_background(co_await boost::asio::this_coro::executor, std::move(*warm));
  }
  co_return co_await start_run(std::move(request), std::move(context), std::nullopt, {});
}

// Reads tolerantly: an answer of another shape gives fewer skills or none, never an error. Order
// follows the answer, and a skill is known by name and path together, so one listed under two
// entries appears once, while one name at two paths appears twice.
std::vector<HarnessSkill> skills_in(const json::Node& answer) {
  std::vector<HarnessSkill> skills;
  const json::Node* data = answer.find("data");
  if (!data || !data->is_array()) return skills;
  std::set<std::pair<std::string, std::string>> seen;
  for (const json::Node& entry : data->items()) {
    const json::Node* list = entry.find("skills");
    if (!list || !list->is_array()) continue;
    for (const json::Node& skill : list->items()) {
      const json::Node* name = skill.find("name");
      const json::Node* path = skill.find("path");
      if (!name || !name->is_string() || !path || !path->is_string()) continue;
      if (!proto::valid_invocation_name(name->as_string()) || !proto::valid_skill_path(path->as_string())) continue;
      if (!seen.emplace(name->as_string(), path->as_string()).second) continue;
      HarnessSkill out;
      out.name = std::string(name->as_string());
      out.path = std::string(path->as_string());
      const json::Node* iface = skill.find("interface");
      const json::Node* short_description = iface ? iface->find("shortDescription") : nullptr;
      const json::Node* description = skill.find("description");
      if (short_description && short_description->is_string())
        out.description = std::string(short_description->as_string());
      else if (description && description->is_string())
        out.description = std::string(description->as_string());
      const json::Node* enabled = skill.find("enabled");
      // Only an explicit false turns this off; a missing or non-boolean `enabled` counts as on.
      out.user_invocable = !enabled || !enabled->is_bool() || enabled->as_bool();
      skills.push_back(std::move(out));
    }
  }
  return skills;
}

Task<HarnessResult<std::optional<std::vector<HarnessSkill>>>> CodexHarness::skills(
    std::optional<std::filesystem::path> cwd) {
  TAVIK_CO_TRY(executable, resolve_executable(executable_));

  process::Command cmd(executable);
  cmd.arg("app-server");
  compose_child_path(cmd, executable);
  if (cwd) cmd.cwd = *cwd;
  cmd.stdin_mode = cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Null;
  cmd.process_group = 0;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = process::registry::spawn(ex, cmd);
  if (!child) co_return std::unexpected(launch_failure(executable, cwd ? cwd->string() : std::string(), child.error()));

  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!in || !out) {
    co_await process::terminate_child(*child, kStopGrace);
    co_return std::unexpected(HarnessError::protocol("codex child has no stdio"));
  }
  auto rpc = RpcClient::create(std::move(*in), std::move(*out));
  auto answer = co_await async::taken_within(list_skills(rpc.client, cwd), kSkillsLimit);
  // Comes before the answer is looked at, so the child is stopped after success, an error and a
  // timeout alike.
  co_await process::terminate_child(*child, kStopGrace);
  rpc.stop.fire();
  if (!answer) co_return std::unexpected(HarnessError::protocol("command discovery timed out"));
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  co_return skills_in(***answer);
}

}  // namespace tavik::harness::codex
