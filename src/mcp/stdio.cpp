#include "mcp/stdio.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "async/channel.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "mcp/line_text.hpp"
#include "mcp/tavik.hpp"
#include "proto/jsonrpc.hpp"

namespace tavik::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_mcp::jsonrpc";

// The only writer of the output. Each line goes out whole with its line
// feed, straight to the descriptor, so the agent sees it at once. The
// channel ends when the last sender lets go (the loop and every request
// task); a writer that fails drops its receiver, which makes every later
// send fail at once, so nobody waits for room that will never come.
void write_replies(async::Receiver<std::string> replies, int fd) {
  while (auto line = replies.blocking_recv()) {
    line->push_back('\n');
    if (!write_all(fd, *line)) return;
  }
}

}  // namespace

void run_stdio(McpConfig config, asio::any_io_executor ex, StdStreams streams) {
  Tavik tavik = Tavik::connecting(config.ipc_port, std::move(config.data_dir), std::move(config.origin));
  auto tools = std::make_shared<Tools>(Tools::create(std::move(tavik)));
  jsonrpc::serve_stdio(std::move(tools), std::move(ex), streams);
}

namespace jsonrpc {

void serve_stdio(std::shared_ptr<Tools> tools, asio::any_io_executor ex, StdStreams streams,
                 std::chrono::milliseconds progress_every) {
  auto [replies, lines_out] = async::make_channel<std::string>(kReplyQueueCapacity);
  std::optional<Replies> own(std::move(replies));
  std::thread writer(write_replies, std::move(lines_out), streams.out);
  auto in_flight = std::make_shared<InFlight>();
  in_flight->progress_every = progress_every;

  // The result of a send is of no interest: once the writer has gone,
  // replies are lost but reading goes on.
  auto send_now = [&](std::string reply) { (void)own->blocking_send(std::move(reply)); };
  auto handle_line = [&](Line line) {
    if (line.too_long) {
      send_now(error_response(json::Node(), proto::jsonrpc::kInvalidRequest, "request too large"));
      return;
    }
    std::string text = base::decode_utf8_lossy(line.text);
    std::string_view trimmed = trim_space(text);
    if (trimmed.empty()) return;
    auto message = json::parse(trimmed);  // nested at most 128 deep
    if (!message) {
      send_now(error_response(json::Node(), proto::jsonrpc::kParseError,
                              "parse error: " + message.error().display()));
      return;
    }
    if (auto reply = route(tools, **message, *own, in_flight, ex)) send_now(std::move(*reply));
  };

  LineReader lines(streams.in, kStdinBufferSize);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      TAVIK_LOG_WARN(kTarget, "mcp: stdin failed", {"error", std::string(std::strerror(line.error()))});
      // What came before the failure still counts, even without its line feed.
      if (!lines.pending().empty()) handle_line(Line{lines.pending()});
      break;
    }
    if (!*line) break;
    handle_line(**line);
    in_flight->wait_below(kRequestsAtOnce);
  }

  // The channel ends once the requests still running have sent their
  // replies; the writer then ends.
  own.reset();
  writer.join();
}

}  // namespace jsonrpc
}  // namespace tavik::mcp
