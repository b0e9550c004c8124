#include "mcp/stdio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "async/channel.hpp"
#include "base/log.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "base/utf8.hpp"
#include "mcp/line_text.hpp"
#include "proto/jsonrpc.hpp"
#include "rpc/client.hpp"

namespace tavik::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_mcp::jsonrpc";

// The engine as seen by an agent whose engine could not be dialed: every
// call fails with the reason, so tools report it instead of hanging.
class UnreachableEngine : public rpc::RpcService {
 public:
  explicit UnreachableEngine(std::string message) : message_(std::move(message)) {}
  rpc::Task<rpc::HandleResult> handle(std::string, json::Value) override {
    co_return std::unexpected(rpc::RpcError::failed(message_));
  }

 private:
  std::string message_;
};

// Finished lines between the tasks that answer (and the reading thread) and
// the one thread that writes. The channel ends when the last sender lets go;
// from then on, once it is empty, the writer ends. A writer that fails
// closes it, which makes every later send fail at once, so nobody waits for
// room that will never come.
using Replies = async::Sender<std::string>;

// The only writer of the output. Each line goes out whole with its line
// feed, straight to the descriptor, so the agent sees it at once.
void write_replies(async::Receiver<std::string> replies, int fd) {
  while (auto line = replies.blocking_recv()) {
    line->push_back('\n');
    if (!write_all(fd, *line)) return;  // dropping the receiver fails every sender
  }
}

rpc::Task<void> answer_request(std::shared_ptr<Tools> tools, Replies replies, proto::jsonrpc::Request request) {
  std::string reply = co_await jsonrpc::handle_method(std::move(tools), std::move(request));
  // Waits while the channel is full: when the agent stops reading, answering
  // stops too. A lost writer means the agent is gone and the reply goes
  // nowhere.
  co_await replies.send(std::move(reply));
}

// Answers what can be answered at once and starts a task for each request.
// Returns the reply the loop sends itself, if any.
std::optional<std::string> route(const std::shared_ptr<Tools>& tools, proto::jsonrpc::Message message,
                                 const Replies& replies, const asio::any_io_executor& ex) {
  namespace rpc_message = proto::jsonrpc;
  if (auto* bad = std::get_if<rpc_message::Invalid>(&message))
    return rpc_message::write_error(json::Node(), bad->code, bad->reason);
  if (auto* notification = std::get_if<rpc_message::Notification>(&message)) {
    TAVIK_LOG_DEBUG(kTarget, "mcp: notification", {"method", notification->method});
    return std::nullopt;
  }
  // A response answers a request of ours: this server asks nothing.
  if (auto* request = std::get_if<rpc_message::Request>(&message))
    asio::co_spawn(ex, answer_request(tools, replies, std::move(*request)), asio::detached);
  return std::nullopt;
}

}  // namespace

rpc::Task<Tavik> connect_tavik(McpConfig config) {
  auto client = co_await rpc::connect_engine_as_agent(config.ipc_port, config.data_dir);
  if (client) co_return Tavik::with_client(std::move(*client), std::move(config.origin));
  std::string why = "no Tavik engine reachable at " + rpc::engine_url(config.ipc_port) + " (" +
                    client.error().display() + ") — is Tavik running?";
  auto ex = co_await asio::this_coro::executor;
  auto standin = std::make_shared<UnreachableEngine>(std::move(why));
  co_return Tavik::with_client(rpc::memory_client(ex, std::move(standin)), std::move(config.origin));
}

void run_stdio(McpConfig config, asio::any_io_executor ex, StdStreams streams) {
  // A future needs a value it can make empty, which a client is not.
  auto connect = [](McpConfig c) -> rpc::Task<std::optional<Tavik>> { co_return co_await connect_tavik(std::move(c)); };
  std::optional<Tavik> tavik = asio::co_spawn(ex, connect(std::move(config)), asio::use_future).get();
  auto tools = std::make_shared<Tools>(Tools::create(std::move(*tavik)));
  jsonrpc::serve_stdio(std::move(tools), ex, streams);
}

namespace jsonrpc {

void serve_stdio(std::shared_ptr<Tools> tools, asio::any_io_executor ex, StdStreams streams) {
  auto [replies, lines_out] = async::make_channel<std::string>(kReplyQueueCapacity);
  std::optional<Replies> own(std::move(replies));
  std::thread writer(write_replies, std::move(lines_out), streams.out);

  auto send_now = [&](std::string reply) { own->blocking_send(std::move(reply)); };
  auto handle_line = [&](std::string_view bytes) {
    std::string text = base::decode_utf8_lossy(bytes);
    std::string_view line = trim_space(text);
    if (line.empty()) return;
    if (auto reply = route(tools, proto::jsonrpc::classify_text(line), *own, ex)) send_now(std::move(*reply));
  };

  LineReader lines(streams.in, kStdinBufferSize);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      TAVIK_LOG_WARN(kTarget, "mcp: stdin failed", {"error", std::string(std::strerror(line.error()))});
      // What came before the failure still counts, even without its line feed.
      if (!lines.pending().empty()) handle_line(lines.pending());
      break;
    }
    if (!*line) break;
    handle_line(**line);
  }

  // The channel ends once the requests still running have sent their
  // replies; the writer then ends.
  own.reset();
  writer.join();
}

}  // namespace jsonrpc
}  // namespace tavik::mcp
