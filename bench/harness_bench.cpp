// How fast a Codex run turns the app server's output into agent events:
// 100,000 notifications shaped as the real app server writes them (agent
// message and reasoning deltas, command, file-change and message items, token
// usage, rate limits, output deltas that are dropped, a subagent's thread)
// are parsed as JSON-RPC lines and normalised into agent events.
//
//   BM_LinesToEvents       one core: parse each line, sort it as the JSON-RPC
//                          reader does, normalise it
//   BM_RpcClientToEvents   the same lines written into a pipe and read by a
//                          real RpcClient on a one-thread runtime
//
// The counter "notifications/s" is the figure to watch (goal: 200,000 on
// one core).
//
//   BM_CodexFirstEvent     the real Codex (CODEX_EXECUTABLE) driven by the
//                          Codex harness against the loopback model
//                          provider, with a plain prompt: the time from the
//                          start of a turn to its first text or reasoning
//                          delta (the iteration time), and the p50 of that
//                          and of the times to the run's SessionStarted (or
//                          the next turn's Steered), to the model request
//                          reaching the provider, and to the turn's Done.
//                          Arguments: 0 a run on a fresh app server, 1 a run
//                          on a warm one, 2 the next turn of a live run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/codex/normalize.hpp"
#include "harness/codex/subagents.hpp"
#include "harness/jsonrpc.hpp"
#include "json/json.hpp"
#include "support/model_provider.hpp"
#include "support/runtime.hpp"

namespace {

namespace json = tavik::json;
namespace codex = tavik::harness::codex;
using tavik::proto::AgentEvent;

constexpr std::size_t kNotifications = 100'000;
constexpr std::string_view kThread = "019a3c52-7b1e-7c53-9f0a-5be1d2c4e801";
constexpr std::string_view kChild = "019a3c52-9e44-7d10-8c2b-0f6a1e7b3d22";

std::string words(std::mt19937& rng, std::size_t count) {
  static constexpr std::string_view kWords[] = {"the", "engine", "reads", "src/main.cpp", "then", "a", "test",
                                                "\"quoted\"", "über", "patch", "passes", "line\n", "42", "and"};
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

std::string json_quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// One notification line as the app server writes it: no "jsonrpc" member,
// the method, its params, and the time it was emitted.
std::string line(std::string_view method, const std::string& params, std::uint64_t at) {
  return R"({"method":")" + std::string(method) + R"(","params":)" + params + R"(,"emittedAtMs":)" +
         std::to_string(at) + "}";
}

// A recorded stream: turns of deltas, reasoning and tool items in the
// proportions of a working session, with a subagent beside the parent.
const std::vector<std::string>& recorded() {
  static const std::vector<std::string> lines = [] {
    std::mt19937 rng(17);
    std::vector<std::string> out;
    out.reserve(kNotifications);
    std::uint64_t at = 1'761'000'000'000;
    int turn = 0, item = 0;
    while (out.size() < kNotifications) {
      const std::string turn_id = json_quoted("019a3c53-" + std::to_string(turn++));
      const auto common = [&](std::string_view thread_id) {
        return R"("threadId":)" + json_quoted(thread_id) + R"(,"turnId":)" + turn_id;
      };
      const auto push = [&](std::string_view method, const std::string& params) {
        if (out.size() < kNotifications) out.push_back(line(method, params, at += 3));
      };
      push("turn/started", "{" + common(kThread) + R"(,"turn":{"id":)" + turn_id + R"(,"items":[],"status":"inProgress"}})");
      // Reasoning summary.
      const std::string reasoning = json_quoted("rs_" + std::to_string(item++));
      push("item/started", "{" + common(kThread) + R"(,"item":{"type":"reasoning","id":)" + reasoning +
                               R"(,"summary":[],"content":[]}})");
      push("item/reasoning/summaryPartAdded", "{" + common(kThread) + R"(,"itemId":)" + reasoning + R"(,"summaryIndex":0})");
      for (int i = 0; i < 20; ++i)
        push("item/reasoning/summaryTextDelta", "{" + common(kThread) + R"(,"itemId":)" + reasoning +
                                                    R"(,"delta":)" + json_quoted(words(rng, 3)) + R"(,"summaryIndex":0})");
      // A command with its output.
      const std::string call = json_quoted("call_" + std::to_string(item++));
      const std::string command = json_quoted("/bin/bash -lc 'rg -n \"TODO\" src'");
      push("item/started", "{" + common(kThread) + R"(,"item":{"type":"commandExecution","id":)" + call +
                               R"(,"command":)" + command + R"(,"cwd":"/work","processId":null,"source":"agent","status":"inProgress","commandActions":[]}})");
      for (int i = 0; i < 4; ++i)
        push("item/commandExecution/outputDelta", "{" + common(kThread) + R"(,"itemId":)" + call + R"(,"delta":)" +
                                                      json_quoted(words(rng, 12)) + "}");
      push("item/completed", "{" + common(kThread) + R"(,"item":{"type":"commandExecution","id":)" + call +
                                 R"(,"command":)" + command + R"(,"cwd":"/work","processId":"20093","source":"agent","status":"completed","aggregatedOutput":)" +
                                 json_quoted(words(rng, 60)) + R"(,"exitCode":0,"durationMs":41}})");
      // A subagent's message, on its own thread.
      const std::string child_msg = json_quoted("msg_c" + std::to_string(item++));
      for (int i = 0; i < 10; ++i)
        push("item/agentMessage/delta", "{" + common(kChild) + R"(,"itemId":)" + child_msg + R"(,"delta":)" +
                                            json_quoted(words(rng, 2)) + "}");
      // A file change.
      const std::string patch = json_quoted("call_" + std::to_string(item++));
      const std::string changes = R"([{"path":"/work/src/main.cpp","kind":{"type":"update","move_path":null},"diff":)" +
                                  json_quoted(words(rng, 30)) + "}]";
      push("item/started", "{" + common(kThread) + R"(,"item":{"type":"fileChange","id":)" + patch +
                               R"(,"changes":)" + changes + R"(,"status":"inProgress"}})");
      push("item/completed", "{" + common(kThread) + R"(,"item":{"type":"fileChange","id":)" + patch +
                                 R"(,"changes":)" + changes + R"(,"status":"completed"}})");
      // The answer, streamed.
      const std::string message = json_quoted("msg_" + std::to_string(item++));
      push("item/started", "{" + common(kThread) + R"(,"item":{"type":"agentMessage","id":)" + message + R"(,"text":""}})");
      std::string whole;
      for (int i = 0; i < 120; ++i) {
        const std::string delta = words(rng, 2) + " ";
        whole += delta;
        push("item/agentMessage/delta", "{" + common(kThread) + R"(,"itemId":)" + message + R"(,"delta":)" +
                                            json_quoted(delta) + "}");
      }
      push("item/completed", "{" + common(kThread) + R"(,"item":{"type":"agentMessage","id":)" + message +
                                 R"(,"text":)" + json_quoted(whole) + "}}");
      push("thread/tokenUsage/updated",
           "{" + common(kThread) +
               R"(,"tokenUsage":{"total":{"totalTokens":91234,"inputTokens":88000,"cachedInputTokens":64000,"outputTokens":3234,"reasoningOutputTokens":900},)"
               R"("last":{"totalTokens":12034,"inputTokens":11000,"cachedInputTokens":9000,"outputTokens":1034,"reasoningOutputTokens":200},"modelContextWindow":258400}})");
      push("account/rateLimits/updated",
           R"({"rateLimits":{"limitId":"codex","primary":{"usedPercent":42.5,"windowDurationMins":300,"resetsAt":1761003600},"secondary":null}})");
      push("turn/completed", "{" + common(kThread) + R"(,"turn":{"id":)" + turn_id + R"(,"status":"completed","error":null,"items":[]}})");
    }
    return out;
  }();
  return lines;
}

// The normalisation a run applies to the notifications of its own thread and
// of its subagents, counting the events it would emit.
class Normaliser {
 public:
  Normaliser() : subagents_(std::string(kThread)) {}

  std::size_t notification(std::string_view method, const json::Node& params) {
    const auto thread = codex::notification_thread_id(method, params);
    if (thread && !thread->empty() && *thread != kThread) {
      if (codex::route_child_notification(method) != codex::ChildRoute::Child) return 0;
      return subagents_.notification(*thread, method, params).size();
    }
    if (method == "item/agentMessage/delta") {
      if (auto text = codex::delta_text(params)) {
        streamed_.insert(std::string(codex::item_id(params)));
        events_.push_back({AgentEvent::TextDelta{std::string(*text)}});
      }
    } else if (method.starts_with("item/reasoning/")) {
      auto produced = reasoning_[std::string(thread.value_or(""))].map(method, params);
      for (auto& e : produced) events_.push_back(std::move(e));
    } else if (method == "thread/tokenUsage/updated") {
      if (auto e = codex::context_usage_event(params)) events_.push_back(std::move(*e));
      if (auto e = codex::usage_event(params)) events_.push_back(std::move(*e));
    } else if (method == "account/rateLimits/updated") {
      codex::merge_rate_limits(rate_limits_, params);
    } else if (method == "item/started" || method == "item/completed") {
      const bool completed = method == "item/completed";
      const json::Node* item = params.find("item");
      if (item == nullptr) return 0;
      if (codex::is_agent_message(codex::item_type(*item))) {
        if (completed) {
          const std::string id(codex::item_id(*item));
          for (auto& e : codex::completed_agent_message_events(*item, streamed_.contains(id)))
            events_.push_back(std::move(e));
        }
      } else {
        for (auto& e : subagents_.parent_item(completed, *item)) events_.push_back(std::move(e));
      }
    } else if (method == "turn/completed") {
      auto settled = codex::settle_turn_error(params, std::nullopt, rate_limits_);
      streamed_.clear();
      events_.push_back({AgentEvent::Done{settled.error ? tavik::proto::DoneStatus::Errored
                                                        : tavik::proto::DoneStatus::Completed,
                                          std::nullopt, std::move(settled.error), std::string(kThread)}});
    }
    const std::size_t n = events_.size();
    events_.clear();  // handed on to the run's channel
    return n;
  }

 private:
  codex::Subagents subagents_;
  std::map<std::string, codex::ReasoningStream, std::less<>> reasoning_;
  std::unordered_set<std::string> streamed_;
  codex::RateLimitSnapshot rate_limits_;
  std::vector<AgentEvent> events_;
};

// What the JSON-RPC reader does with one line: parse it, keep objects only,
// take the method and a copy of the params.
std::size_t read_line(Normaliser& n, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !(*parsed)->is_object()) return 0;
  const json::Node* method = (*parsed)->find("method");
  if (method == nullptr || !method->is_string()) return 0;
  const json::Node* params = (*parsed)->find("params");
  const json::Value copy = params ? json::Value::copy_of(*params) : json::Value();
  return n.notification(method->as_string(), *copy);
}

void BM_LinesToEvents(benchmark::State& state) {
  const auto& lines = recorded();
  std::size_t events = 0;
  for (auto _ : state) {
    Normaliser normaliser;
    for (const std::string& l : lines) events += read_line(normaliser, l);
  }
  benchmark::DoNotOptimize(events);
  const double n = static_cast<double>(state.iterations() * lines.size());
  state.counters["notifications/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["events/notification"] = static_cast<double>(events) / n;
}
BENCHMARK(BM_LinesToEvents)->Unit(benchmark::kMillisecond);

void BM_RpcClientToEvents(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto& lines = recorded();
  std::string all;
  for (const std::string& l : lines) (all += l) += '\n';
  for (auto _ : state) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    boost::asio::io_context io(1);
    auto conn = tavik::harness::RpcClient::create(boost::asio::posix::stream_descriptor(io, in[1]),
                                                  boost::asio::posix::stream_descriptor(io, out[0]));
    // The agent's side: writes the recorded output and ends it.
    std::thread agent([&] {
      for (std::size_t done = 0; done < all.size();) {
        const ssize_t n = ::write(out[1], all.data() + done, all.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(out[1]);
    });
    std::size_t notifications = 0, events = 0;
    auto consume = [&]() -> boost::asio::awaitable<void> {
      Normaliser normaliser;
      while (auto in = co_await conn.incoming.recv()) {
        if (auto* n = std::get_if<tavik::harness::Incoming::Notification>(&in->value)) {
          ++notifications;
          events += normaliser.notification(n->method, *n->params);
        }
      }
      conn.stop.fire();  // lets the writer end, and with it the runtime
    };
    boost::asio::co_spawn(io, consume(), boost::asio::detached);
    io.run();
    agent.join();
    ::close(in[0]);
    if (notifications != lines.size()) state.SkipWithError("lost notifications");
    benchmark::DoNotOptimize(events);
  }
  state.counters["notifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RpcClientToEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- The real Codex -------------------------------------------------------

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace harness = tavik::harness;

// What the Codex runs share for the whole program: the model provider
// (Codex is pointed at it once per process) and a folder under the user's
// cache for Codex's home, the engine's data and the working directory (Codex
// warns about homes in the system's temporary folder).
struct CodexSetup {
  tavik::testing::ModelProvider provider;
  std::filesystem::path dir;
  std::string model;

  CodexSetup() {
    provider.start();
    const char* home = std::getenv("HOME");
    const auto base = std::filesystem::path(home && *home ? home : "/root") / ".cache" / "tavik-bench";
    std::filesystem::create_directories(base);
    std::string tmpl = (base / "codex-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    std::filesystem::create_directories(dir / "codex-home");
    std::filesystem::create_directories(dir / "work");
    ::setenv("CODEX_HOME", (dir / "codex-home").c_str(), 1);
    ::setenv("TAVIK_DATA_DIR", (dir / "data").c_str(), 1);
    codex::use_provider(provider.base_url(), "/bin/echo", {"bench-token"});
    model = codex::catalog_models().front().id;
  }
  ~CodexSetup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  tavik::proto::RunRequest request(std::string prompt) const {
    tavik::proto::RunRequest r;
    r.prompt = std::move(prompt);
    r.cwd = (dir / "work").string();
    r.model = model;
    r.reasoning = tavik::proto::ReasoningLevel::Low;
    r.access = tavik::proto::AccessMode::FullAccess;
    r.env = {{"CODEX_HOME", (dir / "codex-home").string()}, {"RUST_BACKTRACE", "0"}, {"NO_COLOR", "1"},
             {"RUST_LOG", "warn"}};
    return r;
  }
};

// The engine's side of one run: its steering sender and stop signal.
struct LiveCodexRun {
  tavik::async::Sender<harness::SteerMessage> steering;
  std::shared_ptr<harness::OnceSignal> stop = std::make_shared<harness::OnceSignal>();
  harness::RunEvents events;
  bool started = false;  // the events above are the run's
};

harness::RunContext context_for(LiveCodexRun& run) {
  auto [tx, rx] = tavik::async::make_channel<harness::SteerMessage>(8);
  run.steering = std::move(tx);
  return harness::RunContext{std::move(rx), run.stop, harness::TurnControl(), {}};
}

// When a turn's first events arrived, counted from `start`.
struct TurnMarks {
  Clock::time_point start;
  std::optional<Clock::time_point> opened;     // SessionStarted, or Steered for a later turn
  std::optional<Clock::time_point> requested;  // the model request reached the provider
  std::optional<Clock::time_point> first_delta;
  std::optional<Clock::time_point> done;
  std::string failure;
};

// Reads the run's events up to the turn's Done, noting the times.
harness::Task<void> read_turn(harness::RunEvents& events, TurnMarks& marks) {
  while (auto item = co_await events.recv()) {
    const auto at = Clock::now();
    if (!*item) {
      marks.failure = item->error().display();
      co_return;
    }
    const auto& value = (**item).value;
    if (std::holds_alternative<AgentEvent::SessionStarted>(value) ||
        std::holds_alternative<AgentEvent::Steered>(value)) {
      if (!marks.opened) marks.opened = at;
    } else if (std::holds_alternative<AgentEvent::TextDelta>(value) ||
               std::holds_alternative<AgentEvent::ReasoningDelta>(value)) {
      if (!marks.first_delta) marks.first_delta = at;
    } else if (auto* done = std::get_if<AgentEvent::Done>(&value)) {
      marks.done = at;
      if (done->status != tavik::proto::DoneStatus::Completed) marks.failure = done->error.value_or("turn not completed");
      co_return;
    }
  }
  marks.failure = "the run ended before its Done";
}

enum class CodexStart { Fresh = 0, Warm = 1, NextTurn = 2 };

// Starts a run (on the warm server under `warm_key` when given) and reads its
// first turn, timed from the call that starts it.
harness::Task<TurnMarks> first_turn(codex::CodexHarness& h, LiveCodexRun& run, tavik::proto::RunRequest request,
                                    std::optional<std::string> warm_key) {
  TurnMarks marks;
  marks.start = Clock::now();
  auto context = context_for(run);
  // Each await a statement of its own: g++ 12 mishandles co_await inside a
  // conditional expression.
  harness::HarnessResult<harness::RunEvents> events = std::unexpected(harness::HarnessError::other("not started"));
  if (warm_key)
    events = co_await h.run_warm(*warm_key, std::move(request), std::move(context));
  else
    events = co_await h.run(std::move(request), std::move(context));
  if (!events) {
    marks.failure = events.error().display();
    co_return marks;
  }
  run.events = std::move(*events);
  run.started = true;
  co_await read_turn(run.events, marks);
  co_return marks;
}

// Steers a live run between turns, which starts its next turn, and reads it.
harness::Task<TurnMarks> next_turn(LiveCodexRun& run, std::string prompt) {
  TurnMarks marks;
  marks.start = Clock::now();
  harness::SteerMessage message{std::move(prompt), std::nullopt};
  if (!co_await run.steering.send(std::move(message))) {
    marks.failure = "the run took no steering";
    co_return marks;
  }
  co_await read_turn(run.events, marks);
  co_return marks;
}

// Closing the steering between turns ends the run and its app server; waits
// for its stream to end.
harness::Task<void> end_run(LiveCodexRun& run) {
  run.steering = {};
  for (;;) {
    // Named: a temporary inside a co_await expression is destroyed twice by g++ 12.
    auto item = co_await run.events.recv();
    if (!item) co_return;
  }
}

double p50_ms(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_CodexFirstEvent(benchmark::State& state) {
  const char* exe = std::getenv("CODEX_EXECUTABLE");
  if (!exe || !*exe || !std::filesystem::exists(exe)) {
    state.SkipWithError("CODEX_EXECUTABLE is not set or missing");
    return;
  }
  std::signal(SIGPIPE, SIG_IGN);
  static CodexSetup setup;
  const auto mode = static_cast<CodexStart>(state.range(0));
  tavik::testing::Runtime blocking(1);
  tavik::testing::Runtime rt(2);
  codex::CodexHarness h(blocking.executor());
  constexpr auto kLimit = std::chrono::milliseconds(60s);

  // Runs `timed` while a thread notes when the next model request reaches
  // the provider.
  auto watched = [&](auto timed) -> TurnMarks {
    const std::size_t seen = setup.provider.requests_to("/responses").size();
    std::optional<Clock::time_point> requested;
    std::thread watcher([&] {
      if (setup.provider.wait_for_requests("/responses", seen + 1, kLimit)) requested = Clock::now();
    });
    TurnMarks marks;
    try {
      marks = timed();
    } catch (...) {
      watcher.join();
      throw;
    }
    watcher.join();
    marks.requested = requested;
    return marks;
  };

  // One turn of the given kind, with whatever it needs done untimed before.
  auto turn = [&](std::string prompt) -> TurnMarks {
    LiveCodexRun run;
    TurnMarks marks;
    if (mode == CodexStart::Warm) {
      auto warmed = rt.run(h.prewarm("bench", setup.request(prompt)), kLimit);
      if (!warmed) {
        marks.failure = warmed.error().display();
        return marks;
      }
      marks = watched([&] { return rt.run(first_turn(h, run, setup.request(prompt), "bench"), kLimit); });
    } else if (mode == CodexStart::Fresh) {
      marks = watched([&] { return rt.run(first_turn(h, run, setup.request(prompt), std::nullopt), kLimit); });
    } else {
      marks = rt.run(first_turn(h, run, setup.request(prompt), std::nullopt), kLimit);
      if (marks.failure.empty())
        marks = watched([&] { return rt.run(next_turn(run, prompt + " again"), kLimit); });
    }
    if (run.started) rt.run(end_run(run), kLimit);
    return marks;
  };

  try {
    // A first run outside the figures: the executable, the catalogue file
    // and Codex's home are ready from then on, as in an engine that ran one.
    if (auto warmup = turn("say hello"); !warmup.failure.empty()) {
      state.SkipWithError(("warm-up run failed: " + warmup.failure).c_str());
      return;
    }
    std::vector<double> opened, requested, first_delta, done;
    for (auto _ : state) {
      const auto marks = turn("say hello");
      if (!marks.failure.empty() || !marks.opened || !marks.requested || !marks.first_delta || !marks.done) {
        state.SkipWithError(("run failed: " + (marks.failure.empty() ? "events missing" : marks.failure)).c_str());
        return;
      }
      opened.push_back(ms_between(marks.start, *marks.opened));
      requested.push_back(ms_between(marks.start, *marks.requested));
      first_delta.push_back(ms_between(marks.start, *marks.first_delta));
      done.push_back(ms_between(marks.start, *marks.done));
      state.SetIterationTime(first_delta.back() / 1000.0);
    }
    state.counters["opened_p50_ms"] = p50_ms(opened);
    state.counters["request_p50_ms"] = p50_ms(requested);
    state.counters["first_delta_p50_ms"] = p50_ms(first_delta);
    state.counters["done_p50_ms"] = p50_ms(done);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_CodexFirstEvent)
    ->ArgName("start")
    ->Arg(static_cast<int>(CodexStart::Fresh))
    ->Arg(static_cast<int>(CodexStart::Warm))
    ->Arg(static_cast<int>(CodexStart::NextTurn))
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
