#pragma once
// Internal: the WebSocket side shared by the client and the server: the
// stream type, the frame writer with its 1 MiB fragments, and the pump that
// moves text between a socket and a connection.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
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

// A strand of its own for one connection, over `ex`. Over a thread pool's
// own executor when `ex` is one: every operation of the connection queries
// and copies its strand's executor, and a strand over the polymorphic
// executor boxes a second executor on the heap for each of those.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex);

// Whether this thread runs inside `strand`, one connection_strand gave.
bool running_here(const asio::any_io_executor& strand);

// Sets the limits both sides use on an opened stream.
void configure(WsStream& ws);

// One text message: a single frame up to 1 MiB, else a fragmented message of
// 1 MiB pieces with only the last frame final.
asio::awaitable<boost::system::error_code> send_text(WsStream& ws, std::string_view text);

// The bytes of incoming messages held while they arrive, across every
// connection that shares it. A connection that would take it past its limit
// is closed: waiting for room could leave every connection waiting on the
// others' unfinished messages.
class AssemblyBudget {
 public:
  explicit AssemblyBudget(std::size_t limit) : limit_(limit) {}
  // Moves a connection's holding from `held` to `want` bytes; false, and
  // nothing changed, when growing would pass the limit.
  bool resize(std::size_t& held, std::size_t want);
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Takes incoming text on the socket's strand; the socket is not read again
// until it is done. False ends the connection quietly (nobody is left to take
// texts).
using TextSink = std::function<asio::awaitable<bool>(std::string_view)>;

// Sends a text on the socket at once, from the socket's strand, when
// nothing is queued or being sent; else takes nothing and says no, and the
// text goes through the outgoing queue.
class DirectWriter {
 public:
  virtual bool try_send(std::string& text) = 0;

 protected:
  ~DirectWriter() = default;
};

struct PumpOptions {
  // Hand over the complete lines of a message as they arrive, instead of
  // whole messages: a message of many frames is then served while it is
  // still coming, and never held whole.
  bool by_lines = false;
  // Counts what is held of unfinished messages (and lines); none: no
  // shared limit beyond kMaxMessage.
  AssemblyBudget* budget = nullptr;
  // A write that makes no progress for this long ends the connection: its
  // peer no longer reads. Zero: no limit.
  std::chrono::milliseconds unread_limit{0};
  // Called after a message of at least kLargeMessage bytes, read or sent,
  // once its buffer is let go.
  std::function<void()> after_large_message;
  // Given the pump's direct writer once the pump runs, and null once it has
  // ended, both on the socket's strand: a text that is ready there and
  // would be the next in the queue may skip the queue and its writer's
  // wake-up.
  std::function<void(DirectWriter*)> on_direct_writer;
};

// A message this long leaves its buffer behind when done, not kept for the next.
inline constexpr std::size_t kLargeMessage = 1'048'576;

// Runs until the socket or the outgoing queue ends. Text goes to `incoming`;
// texts from `outgoing` go to the socket; when the outgoing queue has no
// sender left a close message is sent. Returns the reason when a read or a
// write failed or a limit ended it, none when the connection ended normally.
// The caller tells the other side the connection ended afterwards.
asio::awaitable<std::optional<std::string>> pump(WsStream& ws, const TextSink& incoming,
                                                 Receiver<OutMessage>& outgoing, const PumpOptions& options);

}  // namespace tavik::rpc::detail
