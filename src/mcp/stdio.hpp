#pragma once
// The MCP server an agent starts as a child process: one JSON-RPC message
// per line on standard input, one reply per line on standard output, until
// the input ends. Standard output carries nothing but these lines; log
// events go wherever the process's logging sends them.
//
//   auto config = McpConfig::from_env();
//   run_stdio(std::move(config), runtime.executor());   // blocks until input ends
//
// Requests run as tasks of their own on the executor, so a slow one holds up
// no other line, up to kRequestsAtOnce of them; their replies are written
// in the order they finish. A
// "notifications/cancelled" stops the request it names, which then gets no
// reply; at the end of the input the requests still running are answered
// before the server returns.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "mcp/config.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/tools.hpp"

namespace tavik::mcp {

// Finished reply lines waiting for the writer. When the agent stops reading,
// the queue fills and everything that answers waits, reading included.
inline constexpr std::size_t kReplyQueueCapacity = 64;
// Requests answered at once. With this many running, the server reads no
// further line until one of them ends, so an agent that writes faster than
// its calls are answered is held back by its own pipe, and what the server
// holds for it stays bounded however much it writes.
inline constexpr std::size_t kRequestsAtOnce = 64;
inline constexpr std::size_t kStdinBufferSize = 8192;

// The file descriptors a server reads and writes; the process's own unless a
// caller says otherwise.
struct StdStreams {
  int in = 0;
  int out = 1;
};

// Makes the engine client for the configuration (it reaches the engine on
// 127.0.0.1:`ipc_port` when a tool first needs it, so an engine out of reach
// shows as the failure of that tool) and its tool set, and serves `streams`
// until the input ends. Blocks the calling thread, which must not be one of
// `ex`'s: `ex` runs the requests and the engine connection.
void run_stdio(McpConfig config, boost::asio::any_io_executor ex, StdStreams streams = {});

namespace jsonrpc {

// The line loop over `tools`. Returns once the input has ended and every
// request still running has had its reply written, or writing has failed.
// A failed write silences the server but reading goes on to the end. A line
// longer than kMaxMessageBytes is answered "request too large" and skipped;
// JSON nested deeper than 128 levels is a parse error. Requests that asked
// for progress hear every `progress_every` that they still run.
void serve_stdio(std::shared_ptr<Tools> tools, boost::asio::any_io_executor ex, StdStreams streams = {},
                 std::chrono::milliseconds progress_every = kProgressEvery);

}  // namespace jsonrpc
}  // namespace tavik::mcp
