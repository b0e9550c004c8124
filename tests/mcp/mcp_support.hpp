#pragma once
// Shared pieces of the MCP tests: a small multi-threaded runtime whose every
// wait is bounded, and tool sets over an in-process engine stand-in.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "mcp/http.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "rpc/caller.hpp"
#include "rpc/client.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The engine as the tests need it: "Fail" fails, anything else answers with
// the method's name.
class StandInEngine : public rpc::RpcService {
 public:
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value) override {
    if (method == "Fail") co_return std::unexpected(rpc::RpcError::failed("it broke"));
    co_return rpc::RpcReply::single(json::to_value(method));
  }
};

inline std::shared_ptr<Tools> tools_for(asio::any_io_executor ex, Origin origin) {
  auto client = rpc::memory_client(ex, std::make_shared<StandInEngine>());
  return std::make_shared<Tools>(Tools::create(Tavik::with_client(std::move(client), std::move(origin))));
}

// A tools factory that notes every origin it is called with.
struct RecordingFactory {
  std::mutex mutex;
  std::vector<Origin> calls;

  static ToolsFactory over(std::shared_ptr<RecordingFactory> self, asio::any_io_executor ex) {
    return [self, ex](const Origin& origin) {
      {
        std::lock_guard lock(self->mutex);
        self->calls.push_back(origin);
      }
      return tools_for(ex, origin);
    };
  }
  std::vector<Origin> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

inline json::Value value(std::string_view text) {
  return *json::parse(text);
}
inline std::string text(const json::Value& v) {
  return json::to_text(*v);
}

}  // namespace tavik::mcp::testing
