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

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <csignal>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "harness/codex/normalize.hpp"
#include "harness/codex/subagents.hpp"
#include "harness/jsonrpc.hpp"
#include "json/json.hpp"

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

std::string quoted(std::string_view s) {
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
      const std::string turn_id = quoted("019a3c53-" + std::to_string(turn++));
      const auto common = [&](std::string_view thread_id) {
        return R"("threadId":)" + quoted(thread_id) + R"(,"turnId":)" + turn_id;
      };
      const auto push = [&](std::string_view method, const std::string& params) {
        if (out.size() < kNotifications) out.push_back(line(method, params, at += 3));
      };
      push("turn/started", "{" + common(kThread) + R"(,"turn":{"id":)" + turn_id + R"(,"items":[],"status":"inProgress"}})");
      // Reasoning summary.
      const std::string reasoning = quoted("rs_" + std::to_string(item++));
      push("item/started", "{" + common(kThread) + R"(,"item":{"type":"reasoning","id":)" + reasoning +
                               R"(,"summary":[],"content":[]}})");
      push("item/reasoning/summaryPartAdded", "{" + common(kThread) + R"(,"itemId":)" + reasoning + R"(,"summaryIndex":0})");
      for (int i = 0; i < 20; ++i)
        push("item/reasoning/summaryTextDelta", "{" + common(kThread) + R"(,"itemId":)" + reasoning +
                                                    R"(,"delta":)" + quoted(words(rng, 3)) + R"(,"summaryIndex":0})");
      // A command with its output.
      const std::string call = quoted("call_" + std::to_string(item++));
      const std::string command = quoted("/bin/bash -lc 'rg -n \"TODO\" src'");
      push("item/started", "{" + common(kThread) + R"(,"item":{"type":"commandExecution","id":)" + call +
                               R"(,"command":)" + command + R"(,"cwd":"/work","processId":null,"source":"agent","status":"inProgress","commandActions":[]}})");
      for (int i = 0; i < 4; ++i)
        push("item/commandExecution/outputDelta", "{" + common(kThread) + R"(,"itemId":)" + call + R"(,"delta":)" +
                                                      quoted(words(rng, 12)) + "}");
      push("item/completed", "{" + common(kThread) + R"(,"item":{"type":"commandExecution","id":)" + call +
                                 R"(,"command":)" + command + R"(,"cwd":"/work","processId":"20093","source":"agent","status":"completed","aggregatedOutput":)" +
                                 quoted(words(rng, 60)) + R"(,"exitCode":0,"durationMs":41}})");
      // A subagent's message, on its own thread.
      const std::string child_msg = quoted("msg_c" + std::to_string(item++));
      for (int i = 0; i < 10; ++i)
        push("item/agentMessage/delta", "{" + common(kChild) + R"(,"itemId":)" + child_msg + R"(,"delta":)" +
                                            quoted(words(rng, 2)) + "}");
      // A file change.
      const std::string patch = quoted("call_" + std::to_string(item++));
      const std::string changes = R"([{"path":"/work/src/main.cpp","kind":{"type":"update","move_path":null},"diff":)" +
                                  quoted(words(rng, 30)) + "}]";
      push("item/started", "{" + common(kThread) + R"(,"item":{"type":"fileChange","id":)" + patch +
                               R"(,"changes":)" + changes + R"(,"status":"inProgress"}})");
      push("item/completed", "{" + common(kThread) + R"(,"item":{"type":"fileChange","id":)" + patch +
                                 R"(,"changes":)" + changes + R"(,"status":"completed"}})");
      // The answer, streamed.
      const std::string message = quoted("msg_" + std::to_string(item++));
      push("item/started", "{" + common(kThread) + R"(,"item":{"type":"agentMessage","id":)" + message + R"(,"text":""}})");
      std::string whole;
      for (int i = 0; i < 120; ++i) {
        const std::string delta = words(rng, 2) + " ";
        whole += delta;
        push("item/agentMessage/delta", "{" + common(kThread) + R"(,"itemId":)" + message + R"(,"delta":)" +
                                            quoted(delta) + "}");
      }
      push("item/completed", "{" + common(kThread) + R"(,"item":{"type":"agentMessage","id":)" + message +
                                 R"(,"text":)" + quoted(whole) + "}}");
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

}  // namespace

BENCHMARK_MAIN();
