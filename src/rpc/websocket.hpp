#pragma once
// Internal: the WebSocket side shared by the client and the server: the
// stream type, the frame writer with its 1 MiB fragments, and the pump that
// moves text messages between a socket and a connection's two queues.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/queue.hpp"

namespace tavik::rpc::detail {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Largest message and frame either side accepts.
inline constexpr std::size_t kMaxMessage = 536'870'912;
inline constexpr std::size_t kWriteBuffer = 131'072;

// Sets the limits both sides use on an opened stream.
void configure(WsStream& ws);

// One text message: a single frame up to 1 MiB, else a fragmented message of
// 1 MiB pieces with only the last frame final.
asio::awaitable<boost::system::error_code> send_text(WsStream& ws, std::string_view text);

// Takes each text message read from the socket, on the socket's strand; the
// socket is not read again until it is done. False ends the connection
// quietly (nobody is left to take texts).
using TextSink = std::function<asio::awaitable<bool>(std::string)>;

// Runs until the socket or the outgoing queue ends. Text messages go to
// `incoming`; texts from `outgoing` go to the socket; when the outgoing queue
// has no sender left a close message is sent. Returns the reason when a read
// or a write failed, none when the connection ended normally. The caller
// tells the other side the connection ended afterwards.
asio::awaitable<std::optional<std::string>> pump(WsStream& ws, const TextSink& incoming,
                                                 Receiver<std::string>& outgoing);

}  // namespace tavik::rpc::detail
