#pragma once
// The real Codex agent (CODEX_EXECUTABLE) run as the engine runs it, against
// the loopback model provider, for tests whose turns call an MCP server:
// the provider, the agent's home and working folder, the run request and
// environment, and one whole turn read to its end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/run_on.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/run_session.hpp"
#include "support/log_capture.hpp"
#include "support/model_provider.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::testing {

class LiveCodex {
 public:
  // Empty when the agent can run; otherwise why the test is skipped.
  std::string prepare() {
    const char* exe = std::getenv("CODEX_EXECUTABLE");
    if (!exe || !std::filesystem::exists(exe)) return "CODEX_EXECUTABLE is not set or missing";
    codex_ = exe;
    provider_.start();
    harness::codex::use_provider(provider_.base_url(), "/bin/echo", {"test-token"});
    if (harness::codex::provider_overrides() !=
        harness::codex::provider_override_texts(provider_.base_url(), "/bin/echo", {"test-token"}))
      return "another provider was set in this process first (each test runs alone under ctest)";
    std::filesystem::create_directories(codex_home());
    std::filesystem::create_directories(work());
    return {};
  }

  std::filesystem::path work() const { return home_.path() / "work"; }
  std::filesystem::path home() const { return home_.path(); }
  Runtime& runtime() { return runtime_; }

  // A turn in the working folder, in full access, with the engine's proxy
  // mode as its MCP server, carrying calls to `endpoint_port` with `token`.
  proto::RunRequest request(std::string prompt, std::uint16_t endpoint_port, const std::string& token) const {
    proto::RunRequest req;
    req.prompt = std::move(prompt);
    req.cwd = work().string();
    req.model = harness::codex::catalog_models().front().id;
    req.reasoning = proto::ReasoningLevel::Low;
    req.access = proto::AccessMode::FullAccess;
    req.mcp = proto::McpServer{
        .name = "tavik",
        .command = engine_binary(),
        .args = {"mcp-proxy"},
        .env = {{"TAVIK_MCP_URL", "http://127.0.0.1:" + std::to_string(endpoint_port) + "/mcp"},
                {"TAVIK_MCP_TOKEN", token}},
        .http = std::nullopt};
    return req;
  }

  // Runs one turn to its Done; the text the agent wrote, and how it ended
  // (none when the stream ended first or nothing came for two minutes).
  struct Turn {
    std::string text;
    std::optional<proto::AgentEvent::Done> done;
    // The run's Error events during the turn (a failed steer, a notice).
    std::vector<std::string> errors;

    // The text with how the turn ended, for a failure message: a turn
    // without the text it should have says whether it errored.
    std::string told() const {
      std::string out = text;
      if (!done)
        out += " [no Done]";
      else if (done->status != proto::DoneStatus::Completed)
        out += std::string(done->status == proto::DoneStatus::Errored ? " [errored: " : " [interrupted: ") +
               done->error.value_or("") + "]";
      for (const std::string& e : errors) out += " [error event: " + e + "]";
      return out;
    }
  };
  // Runs one turn to its Done (see `turns`).
  Turn turn(proto::RunRequest req) { return turns(std::move(req), {}).front(); }

  // Turns of one run, so of one Codex thread: the first of `req`, then one
  // for each prompt `next` gives once the one before has ended (it is told
  // how many have), until it gives none or a turn does not end.
  //
  // A thread whose start Codex failed on its own race is started again, at
  // most three times in all: at a thread's start its sandbox helper walks
  // Codex's home to expand the deny-read globs of that home, and fails the
  // start when a folder under it vanishes meanwhile, which Codex's own
  // plugin sync does as it stages and removes a checkout there. Only a
  // first turn that ended so, with nothing written, is such a start: no
  // turn of that run had begun, so `next` is not asked for it.
  using NextPrompt = std::function<std::optional<std::string>(std::size_t ended)>;
  std::vector<Turn> turns(proto::RunRequest req, const NextPrompt& next_prompt) {
    constexpr int kTries = 3;
    for (int attempt = 1;; ++attempt)
      if (std::optional<std::vector<Turn>> out = run_turns(req, next_prompt, attempt < kTries)) return *out;
  }

  // The Codex home every run of this agent shares.
  std::filesystem::path codex_home() const { return home_.path() / "codex-home"; }

  // What the provider and the agent did so far, for a failure message: the
  // provider's requests and the harness's log of the agent (its stderr,
  // its retries), its last lines.
  std::string evidence() const {
    std::string out = "provider requests:\n" + provider_.log() + "agent log:\n";
    std::vector<std::string> lines;
    for (const CapturedEvent& e : log_.events())
      if (e.target.starts_with("tavik_harness")) lines.push_back(e.message.substr(0, 300));
    constexpr std::size_t kLastLines = 40;
    for (std::size_t i = lines.size() > kLastLines ? lines.size() - kLastLines : 0; i < lines.size(); ++i)
      out += lines[i] + "\n";
    return out;
  }

 private:
  // Whether a turn is a thread start that Codex's own race failed (see
  // `turns`).
  static bool start_raced(const Turn& t) {
    return t.text.empty() && t.done && t.done->status == proto::DoneStatus::Errored &&
           t.done->error.value_or("").find("failed to enumerate unreadable glob paths") != std::string::npos;
  }

  // One run of `turns`; none when its thread's start raced and `may_retry`.
  std::optional<std::vector<Turn>> run_turns(proto::RunRequest req, const NextPrompt& next_prompt, bool may_retry) {
    using namespace std::chrono_literals;
    std::vector<Turn> out(1);
    // A home of its own: the login shells of the agent's commands read no
    // start-up files of the machine's user. A temporary folder of its own:
    // what the agent's sandbox keeps there goes with the test.
    const harness::codex::RunEnv env = {{"HOME", home_.path().string()},
                                        {"CODEX_HOME", codex_home().string()},
                                        {"TMPDIR", tmp_.path().string()},
                                        {"RUST_BACKTRACE", "0"},
                                        {"NO_COLOR", "1"},
                                        {"RUST_LOG", "warn"}};
    auto server = harness::codex::spawn_app_server(runtime_.executor(), codex_, req, env);
    if (!server) {
      ADD_FAILURE() << server.error().display();
      return out;
    }
    auto [tx, rx] = async::make_channel<harness::RunItem>(harness::kRunEventsCapacity);
    auto [steer_tx, steer_rx] = async::make_channel<harness::SteerMessage>(16);
    auto stop = std::make_shared<harness::OnceSignal>();
    harness::TurnControl control;
    // Whatever the run asks (an approval in the modes that ask) the person
    // answers yes, so the commands of every mode run.
    harness::RunContext context{std::move(steer_rx), stop, control, [](std::vector<proto::UserInputQuestion> asked) {
                                  auto [slot_tx, slot_rx] = async::make_slot<std::vector<proto::UserInputAnswer>>();
                                  std::vector<proto::UserInputAnswer> answers;
                                  for (const proto::UserInputQuestion& q : asked) answers.push_back({q.id, {"Yes"}});
                                  slot_tx.send(std::move(answers));
                                  return std::move(slot_rx);
                                }};
    harness::codex::RunSessionInputs inputs;
    inputs.executable = codex_;
    inputs.request = std::move(req);
    inputs.run_env = env;
    harness::codex::start_run_session(runtime_.executor(), std::move(inputs), std::move(*server), std::move(tx),
                                      std::move(context));
    auto next = [](async::Receiver<harness::RunItem>& r) -> boost::asio::awaitable<std::optional<harness::RunItem>> {
      co_return co_await r.recv();
    };
    // A message sent once a turn has ended starts the thread's next turn.
    auto send = [](async::Sender<harness::SteerMessage>& s, std::string prompt) -> boost::asio::awaitable<bool> {
      // Named: a temporary inside a co_await expression is destroyed twice by g++ 12.
      harness::SteerMessage message{std::move(prompt), std::nullopt};
      co_return co_await s.send(std::move(message));
    };
    for (;;) {
      auto item = runtime_.run(async::within(next(rx), 120s), 125s);
      if (!item || !*item || !**item) {
        const std::string why = !item    ? "no event came for two minutes"
                                : !*item ? "the run's events ended"
                                         : "the run failed: " + (**item).error().display();
        ADD_FAILURE() << "the turn did not end with a Done (" << why << "): " << out.back().told() << "\n"
                      << evidence();
        break;
      }
      const proto::AgentEvent& e = ***item;
      if (auto* d = std::get_if<proto::AgentEvent::TextDelta>(&e.value)) out.back().text += d->text;
      if (auto* d = std::get_if<proto::AgentEvent::Error>(&e.value)) out.back().errors.push_back(d->message);
      if (auto* d = std::get_if<proto::AgentEvent::Done>(&e.value)) {
        out.back().done = *d;
        if (may_retry && out.size() == 1 && start_raced(out.back())) return std::nullopt;
        std::optional<std::string> prompt = next_prompt ? next_prompt(out.size()) : std::nullopt;
        if (!prompt || !runtime_.run(send(steer_tx, std::move(*prompt)))) break;
        out.emplace_back();
      }
    }
    steer_tx = {};
    return out;
  }

  LogCapture log_;
  TempDir tmp_;  // outlives the agent's processes
  Runtime runtime_{3};
  ModelProvider provider_;
  CacheDir home_;
  std::filesystem::path codex_;
};

}  // namespace tavik::testing
