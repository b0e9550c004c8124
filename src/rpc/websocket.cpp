#include "rpc/websocket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "rpc/frames.hpp"

namespace tavik::rpc::detail {
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

bool quiet_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == asio::error::operation_aborted;
}

asio::awaitable<std::optional<std::string>> read_side(WsStream& ws, const TextSink& incoming) {
  try {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (quiet_end(ec)) co_return std::nullopt;
        co_return "reading the socket failed: " + ec.message();
      }
      if (!ws.got_text()) {
        buffer.consume(buffer.size());
        continue;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!co_await incoming(std::move(text))) co_return std::nullopt;
    }
  } catch (const std::exception&) {
    // Cancelled because the other direction ended.
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> write_side(WsStream& ws, Receiver<std::string>& outgoing) {
  try {
    for (;;) {
      std::optional<std::string> text = co_await outgoing.recv();
      if (!text) {
        error_code ignored;
        co_await ws.async_close(websocket::close_code::none,
                                asio::redirect_error(asio::use_awaitable, ignored));
        co_return std::nullopt;
      }
      if (error_code ec = co_await send_text(ws, *text)) {
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
        co_return "sending to the socket failed: " + ec.message();
      }
    }
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace

void configure(WsStream& ws) {
  ws.read_message_max(kMaxMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  // Fragments are chosen by send_text, not by the stream.
  ws.auto_fragment(false);
}

asio::awaitable<error_code> send_text(WsStream& ws, std::string_view text) {
  error_code ec;
  ws.text(true);
  if (text.size() <= kMaxFramePiece) {
    co_await ws.async_write(asio::buffer(text.data(), text.size()),
                            asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = std::min(kMaxFramePiece, text.size() - at);
    bool last = at + n == text.size();
    co_await ws.async_write_some(last, asio::buffer(text.data() + at, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    at += n;
  }
  co_return ec;
}

asio::awaitable<std::optional<std::string>> pump(WsStream& ws, const TextSink& incoming,
                                                 Receiver<std::string>& outgoing) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (read_side(ws, incoming) || write_side(ws, outgoing));
  // Whichever side ended first decides; the other was cancelled.
  co_return std::visit([](auto& reason) { return std::move(reason); }, ended);
}

}  // namespace tavik::rpc::detail
