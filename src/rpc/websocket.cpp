#include "rpc/websocket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "async/run_on.hpp"
#include "rpc/frames.hpp"

namespace tavik::rpc::detail {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// The most replies held back while corked before they go out: enough to
// spare the peer most of its wake-ups in a burst, too little to make an item
// of a stream wait for the ones behind it.
constexpr std::size_t kCorkedBytes = 4'096;

// The most a single read takes from the socket before its bytes are
// counted and its lines handed over.
constexpr std::size_t kReadPiece = 262'144;

bool quiet_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == asio::error::operation_aborted;
}

// What a connection holds of the shared budget, given back when it goes.
class Holding {
 public:
  explicit Holding(AssemblyBudget* budget) : budget_(budget) {}
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  ~Holding() { resize(0); }
  bool resize(std::size_t want) { return !budget_ || budget_->resize(held_, want); }

 private:
  AssemblyBudget* budget_;
  std::size_t held_ = 0;
};

// The end of the last line feed in `data` at or after `from`, or 0.
std::size_t after_last_line_feed(std::string_view data, std::size_t from) {
  if (from >= data.size()) return 0;
  const void* at = ::memrchr(data.data() + from, '\n', data.size() - from);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data.data()) + 1 : 0;
}

asio::awaitable<std::optional<std::string>> read_side(WsStream& ws, const TextSink& incoming,
                                                      const PumpOptions& options) {
  try {
    beast::flat_buffer buffer;
    Holding holding(options.budget);
    std::size_t scanned = 0;        // bytes at the start of `buffer` known to hold no line feed
    std::size_t message_bytes = 0;  // read so far of the current message
    for (;;) {
      error_code ec;
      std::size_t n =
          co_await ws.async_read_some(buffer, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (quiet_end(ec)) co_return std::nullopt;
        co_return "reading the socket failed: " + ec.message();
      }
      const bool done = ws.is_message_done();
      if (!ws.got_text()) {
        // Binary messages carry nothing of ours: dropped as they come.
        buffer.consume(buffer.size());
        continue;
      }
      message_bytes += n;
      if (!holding.resize(buffer.size()))
        co_return "incoming messages passed the bytes all connections may hold while they arrive";
      std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      const std::size_t ready = done               ? data.size()
                                : options.by_lines ? after_last_line_feed(data, scanned)
                                                   : 0;
      if (ready > 0) {
        if (!co_await incoming(data.substr(0, ready))) co_return std::nullopt;
        buffer.consume(ready);
      }
      scanned = buffer.size();
      if (done) {
        if (message_bytes >= kLargeMessage || buffer.capacity() > kLargeMessage) {
          // Not kept the size of the largest message this connection ever sent.
          buffer = beast::flat_buffer();
          if (message_bytes >= kLargeMessage && options.after_large_message) options.after_large_message();
        }
        message_bytes = 0;
      }
      holding.resize(buffer.size());
    }
  } catch (const std::exception&) {
    // Cancelled because the other direction ended.
  }
  co_return std::nullopt;
}

// When the write in progress began; none while nothing is being written.
using WriteStart = std::optional<Clock::time_point>;

// Sets or clears TCP_CORK; whether it is set.
bool cork(WsStream& ws, bool on) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  int value = on ? 1 : 0;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0 && on;
}

asio::awaitable<std::optional<std::string>> write_side(WsStream& ws, Receiver<std::string>& outgoing,
                                                       WriteStart& writing, const PumpOptions& options) {
  bool corked = false;
  std::size_t corked_bytes = 0;
  try {
    for (;;) {
      std::optional<std::string> text = co_await outgoing.recv();
      if (!text) {
        error_code ignored;
        co_await ws.async_close(websocket::close_code::none,
                                asio::redirect_error(asio::use_awaitable, ignored));
        co_return std::nullopt;
      }
      // While replies queue up behind this one, the kernel gathers them into
      // larger segments instead of sending (and waking the peer for) each
      // one.
      if (!corked && outgoing.ready()) {
        corked = cork(ws, true);
        corked_bytes = 0;
      }
      writing = Clock::now();
      error_code ec = co_await send_text(ws, *text);
      writing.reset();
      corked_bytes += text->size();
      if (corked && (corked_bytes >= kCorkedBytes || !outgoing.ready())) corked = cork(ws, false);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
        co_return "sending to the socket failed: " + ec.message();
      }
      if (text->size() >= kLargeMessage) {
        text.reset();
        if (options.after_large_message) options.after_large_message();
      }
    }
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// Ends the connection once a write has waited `limit` for its peer to read.
asio::awaitable<std::optional<std::string>> unread_watch(const WriteStart& writing,
                                                         std::chrono::milliseconds limit) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(std::max<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(1)));
      co_await timer.async_wait(asio::use_awaitable);
      if (writing && Clock::now() - *writing >= limit)
        co_return "the peer read nothing for " + std::to_string(limit.count()) + " ms";
    }
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace

bool AssemblyBudget::resize(std::size_t& held, std::size_t want) {
  if (want <= held) {
    used_.fetch_sub(held - want, std::memory_order_relaxed);
    held = want;
    return true;
  }
  const std::size_t more = want - held;
  if (used_.fetch_add(more, std::memory_order_relaxed) + more > limit_) {
    used_.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  held = want;
  return true;
}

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
                                                 Receiver<std::string>& outgoing,
                                                 const PumpOptions& options) {
  WriteStart writing;
  // Whichever side ended first decides; the others were cancelled.
  auto reason = [](auto& r) { return std::move(r); };
  if (options.unread_limit.count() <= 0) {
    auto ended = co_await async::first_of(read_side(ws, incoming, options),
                                          write_side(ws, outgoing, writing, options));
    co_return std::visit(reason, ended);
  }
  auto ended =
      co_await async::first_of(read_side(ws, incoming, options), write_side(ws, outgoing, writing, options),
                               unread_watch(writing, options.unread_limit));
  co_return std::visit(reason, ended);
}

}  // namespace tavik::rpc::detail
