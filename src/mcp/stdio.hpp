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
// no other line; their replies are written in the order they finish.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

#include "mcp/config.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {

// Finished reply lines waiting for the writer. When the agent stops reading,
// the queue fills and everything that answers waits, reading included.
inline constexpr std::size_t kReplyQueueCapacity = 64;
inline constexpr std::size_t kStdinBufferSize = 8192;

// The file descriptors a server reads and writes; the process's own unless a
// caller says otherwise.
struct StdStreams {
  int in = 0;
  int out = 1;
};

// The agent's connection to the engine on 127.0.0.1:`ipc_port`, with the
// agent token found through `data_dir`. When the engine cannot be reached
// the client is still made and every call through it fails with "no Tavik
// engine reachable at ws://127.0.0.1:<port> (<why>) — is Tavik running?", so
// the agent reads the reason in the result of the tool it ran.
rpc::Task<Tavik> connect_tavik(McpConfig config);

// Connects, makes the tool set and serves `streams` until the input ends.
// Blocks the calling thread, which must not be one of `ex`'s: `ex` runs the
// requests and the engine connection.
void run_stdio(McpConfig config, boost::asio::any_io_executor ex, StdStreams streams = {});

namespace jsonrpc {

// The line loop over `tools`. Returns once the input has ended and every
// request still running has had its reply written, or writing has failed.
// A failed write silences the server but reading goes on to the end.
void serve_stdio(std::shared_ptr<Tools> tools, boost::asio::any_io_executor ex, StdStreams streams = {});

}  // namespace jsonrpc
}  // namespace tavik::mcp
