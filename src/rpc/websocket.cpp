#include "rpc/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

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
      // A long message's buffer grows fourfold, not twofold: each growth
      // copies what came so far into memory new to the process, whose pages
      // cost more to take in than the copy, and a reader that shares its
      // cores with the sender slows the sender down with them.
      if (buffer.size() >= kLargeMessage && buffer.capacity() - buffer.size() < kReadPiece)
        buffer.reserve(buffer.size() * 4);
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

namespace {

namespace execution = asio::execution;

// A thread pool's executor in one word: the pool, with its blocking and
// relationship properties in the pointer's low bits. A strand over it fits
// inside the polymorphic executor, so the copies the socket's operations
// make (one or two for each read and each write, at every layer of the
// stream) need no heap. It never tracks work: a pending operation, or a
// handler queued on the pool, keeps the pool going by itself.
class PoolRef {
 public:
  explicit PoolRef(asio::thread_pool& pool) noexcept : bits_(reinterpret_cast<std::uintptr_t>(&pool)) {}

  asio::thread_pool& query(execution::context_t) const noexcept { return pool(); }
  execution::blocking_t query(execution::blocking_t) const noexcept {
    return (bits_ & kNever) ? execution::blocking_t(execution::blocking.never)
                            : execution::blocking_t(execution::blocking.possibly);
  }
  execution::relationship_t query(execution::relationship_t) const noexcept {
    return (bits_ & kContinuation) ? execution::relationship_t(execution::relationship.continuation)
                                   : execution::relationship_t(execution::relationship.fork);
  }
  static constexpr execution::outstanding_work_t query(execution::outstanding_work_t) noexcept {
    return execution::outstanding_work.untracked;
  }
  template <class OtherAllocator>
  std::allocator<void> query(execution::allocator_t<OtherAllocator>) const noexcept {
    return {};
  }

  PoolRef require(execution::blocking_t::never_t) const noexcept { return with(kNever, true); }
  PoolRef require(execution::blocking_t::possibly_t) const noexcept { return with(kNever, false); }
  PoolRef require(execution::relationship_t::continuation_t) const noexcept { return with(kContinuation, true); }
  PoolRef require(execution::relationship_t::fork_t) const noexcept { return with(kContinuation, false); }

  template <class F>
  void execute(F&& f) const {
    auto ex = pool().get_executor();
    if (bits_ & kNever) {
      if (bits_ & kContinuation)
        asio::require(ex, execution::blocking.never, execution::relationship.continuation).execute(std::forward<F>(f));
      else
        asio::require(ex, execution::blocking.never).execute(std::forward<F>(f));
    } else if (bits_ & kContinuation) {
      asio::require(ex, execution::relationship.continuation).execute(std::forward<F>(f));
    } else {
      ex.execute(std::forward<F>(f));
    }
  }

  friend bool operator==(const PoolRef& a, const PoolRef& b) noexcept { return a.bits_ == b.bits_; }
  friend bool operator!=(const PoolRef& a, const PoolRef& b) noexcept { return a.bits_ != b.bits_; }

 private:
  static constexpr std::uintptr_t kNever = 1;
  static constexpr std::uintptr_t kContinuation = 2;
  static constexpr std::uintptr_t kBits = kNever | kContinuation;
  static_assert(alignof(asio::thread_pool) > kBits);

  asio::thread_pool& pool() const noexcept { return *reinterpret_cast<asio::thread_pool*>(bits_ & ~kBits); }
  PoolRef with(std::uintptr_t bit, bool on) const noexcept {
    PoolRef out = *this;
    out.bits_ = on ? (bits_ | bit) : (bits_ & ~bit);
    return out;
  }

  std::uintptr_t bits_;
};

static_assert(execution::is_executor<PoolRef>::value);

template <unsigned... Bits>
asio::thread_pool* pool_of(const asio::any_io_executor& ex, std::integer_sequence<unsigned, Bits...>) {
  asio::thread_pool* pool = nullptr;
  auto try_one = [&]<unsigned B>() {
    if (pool) return;
    if (const auto* pool_ex = ex.target<asio::thread_pool::basic_executor_type<std::allocator<void>, B>>())
      pool = &pool_ex->context();
  };
  (try_one.template operator()<Bits>(), ...);
  return pool;
}

}  // namespace

asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (asio::thread_pool* pool = pool_of(ex, std::make_integer_sequence<unsigned, 16>{}))
    return asio::strand<PoolRef>(PoolRef(*pool));
  return asio::make_strand(ex);
}

bool running_here(const asio::any_io_executor& strand) {
  if (const auto* s = strand.target<asio::strand<PoolRef>>()) return s->running_in_this_thread();
  if (const auto* s = strand.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

void configure(WsStream& ws) {
  ws.read_message_max(kMaxMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  // Fragments are chosen by send_text, not by the stream.
  ws.auto_fragment(false);
}

namespace {

// `buffers` as the frames of one message (or, not `final`, as the next
// frames of one, none of them final): one frame up to 1 MiB, else pieces of
// 1 MiB.
template <class Buffers>
asio::awaitable<error_code> send_frames(WsStream& ws, const Buffers& buffers, bool final) {
  error_code ec;
  std::size_t left = beast::buffer_bytes(buffers);
  if (final && left <= kMaxFramePiece) {
    co_await ws.async_write(buffers, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  beast::buffers_suffix<Buffers> rest(buffers);
  while (left > 0) {
    const std::size_t n = std::min(kMaxFramePiece, left);
    left -= n;
    co_await ws.async_write_some(final && left == 0, beast::buffers_prefix(n, rest),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    rest.consume(n);
  }
  co_return ec;
}

}  // namespace

asio::awaitable<error_code> send_text(WsStream& ws, std::string_view text) {
  ws.text(true);
  co_return co_await send_frames(ws, asio::const_buffer(text.data(), text.size()), true);
}

namespace {

using Reason = std::optional<std::string>;

// The sides of one pump (its reader, its writer, the unread watch) run on
// the connection's own strand, beside one another. The first to end gives
// the reason and stops the others; the pump returns once all have ended,
// and once the direct writer's write in flight, if any, is done. Every
// cancellation is emitted on that strand, and only to a side still
// running. A race of separate strands (one per side, over the
// connection's) cost each frame two strand hand-offs and a boxed executor
// for every wait of the reader and the writer.
class SideRace : public std::enable_shared_from_this<SideRace> {
 public:
  // `sides`: how many will be spawned.
  SideRace(asio::any_io_executor strand, std::size_t sides, std::move_only_function<void(Reason)> waiter)
      : strand_(std::move(strand)), waiter_(std::move(waiter)), left_(sides) {}

  void spawn(asio::awaitable<Reason> side) {
    const std::size_t at = sides_++;
    running_[at] = true;
    asio::co_spawn(strand_, run_side(std::move(side)),
                   asio::bind_cancellation_slot(stops_[at].slot(),
                                                [self = shared_from_this(), at](std::exception_ptr, Reason r) {
                                                  self->ended(at, std::move(r));
                                                }));
  }

  // From any thread.
  void stop_all(asio::cancellation_type type) { stop_except(kNone, type); }

  // The rest on the strand.
  bool decided() const { return decided_; }

  // Ends the race with `reason` unless it is decided already.
  void fail(std::string reason) {
    if (decided_) return;
    decided_ = true;
    reason_ = std::move(reason);
    stop_except(kNone, asio::cancellation_type::all);
  }

  // A write of the direct writer counts as a side while it runs: the slot
  // that stops it.
  asio::cancellation_slot begin_direct() {
    running_[kDirect] = true;
    ++left_;
    return stops_[kDirect].slot();
  }
  void end_direct() {
    running_[kDirect] = false;
    one_ended();
  }

 private:
  static constexpr std::size_t kDirect = 3;
  static constexpr std::size_t kNone = 4;

  static asio::awaitable<Reason> run_side(asio::awaitable<Reason> side) {
    Reason reason;
    try {
      reason = co_await std::move(side);
    } catch (const std::exception&) {
    }
    // The spawn's own last step must not fail for a stop that came late.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return reason;
  }

  // Emitted from the strand's queue, never from inside a side that is
  // running: one side's end may come while another is deeper on the stack.
  void stop_except(std::size_t except, asio::cancellation_type type) {
    asio::post(strand_, [self = shared_from_this(), except, type] {
      for (std::size_t i = 0; i < self->stops_.size(); ++i)
        if (i != except && self->running_[i]) self->stops_[i].emit(type);
    });
  }

  void ended(std::size_t at, Reason reason) {
    running_[at] = false;
    if (!decided_) {
      decided_ = true;
      reason_ = std::move(reason);
      stop_except(at, asio::cancellation_type::all);
    }
    one_ended();
  }

  void one_ended() {
    if (--left_ != 0) return;
    asio::post(strand_, [waiter = std::move(waiter_), reason = std::move(reason_)]() mutable {
      waiter(std::move(reason));
    });
  }

  asio::any_io_executor strand_;
  std::move_only_function<void(Reason)> waiter_;
  std::array<asio::cancellation_signal, 4> stops_;  // the three sides', then the direct writer's
  std::array<bool, 4> running_{};
  std::size_t sides_ = 0;
  std::size_t left_;  // sides (and direct writes) not yet ended
  bool decided_ = false;
  Reason reason_;
};

// The socket's writing: the writer side, which sends what the outgoing
// queue holds, and the direct writer beside it, which sends a text handed
// to it on the strand at once when the queue is empty and nothing is being
// sent. One of them writes at a time; the writer side waits for a direct
// write to finish before its next text.
class Writer final : public DirectWriter {
 public:
  Writer(WsStream& ws, Receiver<OutMessage>& outgoing, WriteStart& writing, const PumpOptions& options,
         const asio::any_io_executor& strand)
      : ws_(ws), outgoing_(outgoing), writing_(writing), options_(options), idle_(strand) {}

  // Held weakly: the race holds the pump's waiter, whose frame holds this.
  void attach(const std::shared_ptr<SideRace>& race) { race_ = race; }

  bool try_send(std::string& text) override {
    if (busy_ || closing_ || text.size() >= kLargeMessage || outgoing_.ready()) return false;
    std::shared_ptr<SideRace> race = race_.lock();
    if (!race || race->decided()) return false;
    busy_ = true;
    direct_ = std::move(text);
    writing_ = Clock::now();
    ws_.text(true);
    // The write holds the race, and with it this: the pump waits for it.
    ws_.async_write(asio::buffer(direct_),
                    asio::bind_cancellation_slot(race->begin_direct(), [this, race](error_code ec, std::size_t) {
                      direct_done(ec, *race);
                    }));
    return true;
  }

  asio::awaitable<Reason> side() {
    bool corked = false;
    std::size_t corked_bytes = 0;
    try {
      for (;;) {
        std::optional<OutMessage> message = co_await outgoing_.recv();
        if (!message) {
          closing_ = true;
          co_await wait_idle();
          error_code ignored;
          co_await ws_.async_close(websocket::close_code::none,
                                   asio::redirect_error(asio::use_awaitable, ignored));
          co_return std::nullopt;
        }
        co_await wait_idle();
        // While replies queue up behind this one, the kernel gathers them
        // into larger segments instead of sending (and waking the peer
        // for) each one.
        if (!corked && outgoing_.ready()) {
          corked = cork(ws_, true);
          corked_bytes = 0;
        }
        // Busy until the message's last frame is out: a message in pages
        // lets nothing else onto the socket between them.
        busy_ = true;
        Sent sent;
        if (message->whole()) {
          writing_ = Clock::now();
          sent.bytes = message->text().size();
          sent.ec = co_await send_text(ws_, message->text());
        } else {
          sent = co_await send_item(*message);
        }
        writing_.reset();
        busy_ = false;
        corked_bytes += sent.bytes;
        if (corked && (corked_bytes >= kCorkedBytes || !outgoing_.ready())) corked = cork(ws_, false);
        if (sent.failure) co_return sent.failure;
        if (sent.ec) {
          if (sent.ec == asio::error::operation_aborted) co_return std::nullopt;
          co_return "sending to the socket failed: " + sent.ec.message();
        }
        if (sent.bytes >= kLargeMessage) {
          message.reset();
          if (options_.after_large_message) options_.after_large_message();
        }
      }
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
  }

 private:
  struct Sent {
    std::size_t bytes = 0;
    error_code ec;
    Reason failure;  // the pages of an item failed
  };

  // A stream item's message: its frame around its text, or around its
  // pages. The time of each write is kept for the unread watch.
  asio::awaitable<Sent> send_item(OutMessage& message) {
    Sent sent;
    ws_.text(true);
    if (!message.paged()) {
      const std::array<asio::const_buffer, 3> parts{asio::buffer(message.head()), asio::buffer(message.item_text()),
                                                    asio::buffer(OutMessage::tail())};
      writing_ = Clock::now();
      sent.bytes = beast::buffer_bytes(parts);
      sent.ec = co_await send_frames(ws_, parts, true);
      co_return sent;
    }
    // A page is asked for once the one before it is written; the peer
    // keeps its pace, and the writer holds about one page at a time. Pages
    // are cut anywhere: the frames are whole pieces of 1 MiB, what is left
    // of a page going out with the next.
    std::string page;
    page.reserve(kItemPage + kItemPage / 4);
    page.append(message.head());
    for (;;) {
      auto more = message.pages().next_page(page);
      if (!more) {
        sent.failure = "a stream item could not be written whole: " + more.error();
        co_return sent;
      }
      if (!*more) page.append(OutMessage::tail());
      const std::size_t now = *more ? page.size() - page.size() % kMaxFramePiece : page.size();
      writing_ = Clock::now();
      sent.ec = co_await send_frames(ws_, asio::buffer(page.data(), now), !*more);
      writing_.reset();
      sent.bytes += now;
      if (sent.ec || !*more) co_return sent;
      page.erase(0, now);
    }
  }

  // Until the direct write in flight is done; a stop of the side ends it.
  asio::awaitable<void> wait_idle() {
    while (busy_) {
      idle_.expires_at(asio::steady_timer::time_point::max());
      waiting_ = true;
      error_code ec;
      co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waiting_ = false;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  void direct_done(error_code ec, SideRace& race) {
    writing_.reset();
    busy_ = false;
    direct_ = std::string();  // a long reply's buffer is not kept for the next
    if (waiting_) idle_.cancel();
    if (ec && ec != asio::error::operation_aborted) race.fail("sending to the socket failed: " + ec.message());
    race.end_direct();
  }

  WsStream& ws_;
  Receiver<OutMessage>& outgoing_;
  WriteStart& writing_;
  const PumpOptions& options_;
  asio::steady_timer idle_;  // the writer side waits on it for a direct write
  std::weak_ptr<SideRace> race_;
  std::string direct_;  // the text of the direct write in flight
  bool busy_ = false;     // a text is being sent, by either
  bool waiting_ = false;  // the writer side waits on `idle_`
  bool closing_ = false;  // the writer side sends the close message
};

}  // namespace

asio::awaitable<std::optional<std::string>> pump(WsStream& ws, const TextSink& incoming,
                                                 Receiver<OutMessage>& outgoing,
                                                 const PumpOptions& options) {
  WriteStart writing;
  auto strand = co_await asio::this_coro::executor;
  Writer writer(ws, outgoing, writing, options, strand);
  auto start = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto where = asio::get_associated_executor(handler, strand);
    const std::size_t sides = options.unread_limit.count() > 0 ? 3 : 2;
    auto race = std::make_shared<SideRace>(
        strand, sides, [handler = std::move(handler), where](Reason reason) mutable {
          asio::dispatch(where, [handler = std::move(handler), reason = std::move(reason)]() mutable {
            std::move(handler)(std::move(reason));
          });
        });
    if (slot.is_connected())
      slot.assign([weak = std::weak_ptr<SideRace>(race)](asio::cancellation_type type) {
        if (auto race = weak.lock()) race->stop_all(type);
      });
    writer.attach(race);
    race->spawn(read_side(ws, incoming, options));
    race->spawn(writer.side());
    if (sides == 3) race->spawn(unread_watch(writing, options.unread_limit));
    if (options.on_direct_writer) options.on_direct_writer(&writer);
  };
  Reason reason =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reason)>(start, asio::use_awaitable);
  if (options.on_direct_writer) options.on_direct_writer(nullptr);
  co_return reason;
}

}  // namespace tavik::rpc::detail
