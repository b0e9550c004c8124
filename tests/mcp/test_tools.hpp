#pragma once
// Tools for the MCP transport tests, in a catalogue of their own: what the
// transports do with a quick answer, a failure, a slow call that can be
// cancelled, and a tool only some origins are offered.
//
//   "echo"       answers its arguments unchanged
//   "fail"       fails with "it broke"
//   "sleep"      {"ms": N}: answers "slept N ms" after N ms
//   "chat_only"  offered only to an origin that names a chat; answers its chat id
//
// and, for the tests of how calls are paced, in a catalogue that adds them:
//
//   "wait"       "sleep", paced as a tool that mostly waits
//   "hold"       a heavy tool: holds its thread, as a long build of a reply
//                would, until the log's `release` is set; answers "held"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "mcp_support.hpp"

namespace tavik::mcp::testing {

// What the slow tool saw: calls begun, finished, and abandoned midway.
struct SleepLog {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> abandoned{0};
  // What "hold" waits for; calls of it held so far.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
};

inline json::Value object_schema() {
  return value(R"({"type":"object"})");
}

inline rpc::Task<ToolOutcome> echo_tool(Tools&, json::Value arguments) {
  co_return arguments;
}

inline rpc::Task<ToolOutcome> fail_tool(Tools&, json::Value) {
  co_return std::unexpected(std::string("it broke"));
}

inline rpc::Task<ToolOutcome> chat_tool(Tools& tools, json::Value) {
  co_return json::to_value(tools.origin().chat_id.value_or("-"));
}

inline rpc::Task<ToolOutcome> sleep_tool(std::shared_ptr<SleepLog> log, json::Value arguments) {
  struct Mark {
    SleepLog& log;
    bool done = false;
    ~Mark() { (done ? log.finished : log.abandoned)++; }
  } mark{*log};
  log->started++;
  const json::Node* ms = arguments->find("ms");
  const auto wait = std::chrono::milliseconds(ms && ms->is_integer() ? ms->as_unsigned() : 0);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
  mark.done = true;
  co_return json::to_value("slept " + std::to_string(wait.count()) + " ms");
}

inline rpc::Task<ToolOutcome> hold_tool(std::shared_ptr<SleepLog> log) {
  log->holding++;
  log->released.wait();
  co_return json::to_value(std::string("held"));
}

inline std::vector<ToolHandler> test_catalogue(std::shared_ptr<SleepLog> log) {
  std::vector<ToolHandler> out;
  out.push_back({{"echo", "Answers its arguments.", object_schema()}, {}, echo_tool});
  out.push_back({{"fail", "Always fails.", object_schema()}, {}, fail_tool});
  out.push_back({{"sleep", "Answers after `ms` milliseconds.", object_schema()},
                 {},
                 [log](Tools&, json::Value arguments) { return sleep_tool(log, std::move(arguments)); }});
  out.push_back({{"chat_only", "Answers the caller's chat.", object_schema()},
                 [](bool in_chat, bool) { return in_chat; },
                 chat_tool});
  return out;
}

inline std::shared_ptr<Tools> test_tools(asio::any_io_executor ex, Origin origin, std::shared_ptr<SleepLog> log) {
  auto client = rpc::memory_client(ex, std::make_shared<StandInEngine>());
  return std::make_shared<Tools>(
      Tools::with_catalogue(Tavik::with_client(std::move(client), std::move(origin)), test_catalogue(std::move(log))));
}

inline ToolsFactory test_tools_factory(asio::any_io_executor ex, std::shared_ptr<SleepLog> log) {
  return [ex, log](const Origin& origin) { return test_tools(ex, origin, log); };
}

inline std::vector<ToolHandler> paced_catalogue(std::shared_ptr<SleepLog> log) {
  std::vector<ToolHandler> out = test_catalogue(log);
  out.push_back({{"wait", "Answers after `ms` milliseconds, waiting.", object_schema()},
                 {},
                 [log](Tools&, json::Value arguments) { return sleep_tool(log, std::move(arguments)); },
                 CallTraits{.pace = CallTraits::Pace::Waits}});
  out.push_back({{"hold", "Holds its thread until released.", object_schema()},
                 {},
                 [log](Tools&, json::Value) { return hold_tool(log); },
                 CallTraits{.load = CallTraits::Load::Heavy}});
  return out;
}

inline ToolsFactory paced_tools_factory(asio::any_io_executor ex, std::shared_ptr<SleepLog> log) {
  return [ex, log](const Origin& origin) {
    auto client = rpc::memory_client(ex, std::make_shared<StandInEngine>());
    return std::make_shared<Tools>(
        Tools::with_catalogue(Tavik::with_client(std::move(client), origin), paced_catalogue(log)));
  };
}

}  // namespace tavik::mcp::testing
