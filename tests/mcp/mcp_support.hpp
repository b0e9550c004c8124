#pragma once
// Shared pieces of the MCP tests: a small multi-threaded runtime whose every
// wait is bounded, tool sets over an in-process engine stand-in, and reading
// back what a transport wrote.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/http.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "rpc/caller.hpp"
#include "rpc/client.hpp"
#include "rpc/service.hpp"
#include "support/json_text.hpp"
#include "support/runtime.hpp"

namespace tavik::mcp::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using tavik::testing::Runtime;

// The engine as the tests need it: "Fail" fails, anything else answers with
// the method's name.
class StandInEngine : public rpc::RpcService {
 public:
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value) override {
    if (method == "Fail") co_return std::unexpected(rpc::RpcError::failed("it broke"));
    co_return rpc::RpcReply::single(json::to_value(method));
  }
};

// A tool set with no tools at all, for tests of what the transports do with
// requests of their own.
inline std::shared_ptr<Tools> tools_for(asio::any_io_executor ex, Origin origin) {
  auto client = rpc::memory_client(ex, std::make_shared<StandInEngine>());
  return std::make_shared<Tools>(Tools::with_catalogue(Tavik::with_client(std::move(client), std::move(origin)), {}));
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

using tavik::testing::text;
using tavik::testing::value;

// A tool's outcome as the tests compare it: its JSON text, or "error: " and
// the error's text.
inline std::string shown(const ToolOutcome& outcome) {
  return outcome ? json::to_text(*outcome) : "error: " + outcome.error();
}

// A loopback port nobody listens on, found by binding and letting go.
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// What a transport wrote to a real file, whole.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a transport's output, which must end with a line feed.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "output ends inside a line";
  return out;
}

}  // namespace tavik::mcp::testing
