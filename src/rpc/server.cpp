#include "rpc/server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "async/run_on.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "rpc/caller_executor.hpp"
#include "rpc/connection.hpp"
#include "platform/spawn.hpp"
#include "rpc/websocket.hpp"

namespace tavik::rpc {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "tavik_rpc::server";

// Warnings a peer can cause over and over (a malformed frame per line of a
// message, a failed handshake per connection, a refused call) are logged a
// few per window of time; the rest are counted, and the count is logged in
// their place.
class RepeatedWarning : public base::RepeatedLog {
 public:
  explicit RepeatedWarning(std::string_view message)
      : RepeatedLog(base::LogLevel::Warn, kTarget, message, "rpc: left out repeated warnings") {}
  void warn(std::initializer_list<base::LogField> fields) { log(fields); }
};

// One for all agents' connections: an agent may open many.
RepeatedWarning& refused_call_warning() {
  static RepeatedWarning* const kept = new RepeatedWarning("rpc: refused an agent's call outside its scope");
  return *kept;
}

}  // namespace

Task<std::optional<std::string>> ItemStream::next_text() {
  std::optional<json::Value> item = co_await next();
  if (!item) co_return std::nullopt;
  co_return json::to_text(**item);
}

Task<std::optional<StreamItem>> ItemStream::next_item() {
  std::optional<std::string> text = co_await next_text();
  if (!text) co_return std::nullopt;
  co_return StreamItem(std::move(*text));
}

// --- agent guard ------------------------------------------------------------

namespace {

MethodTraits traits_of(const MethodPolicy* policy, std::string_view method) {
  return policy ? policy->traits(method) : MethodTraits{};
}

// Reads its inner stream as the agent, so code that produces items sees the
// agent too. A reader that runs as the agent already (the agent's own
// connection delivers its streams so) reads it in place; any other reader's
// reads are moved onto an executor that carries the agent.
class GuardedStream : public ItemStream {
 public:
  GuardedStream(std::unique_ptr<ItemStream> inner, Caller who)
      : inner_(std::move(inner)), who_(std::make_shared<const Caller>(std::move(who))) {}

  Task<std::optional<json::Value>> next() override {
    auto ex = co_await asio::this_coro::executor;
    if (detail::runs_as(ex, *who_)) co_return co_await inner_->next();
    co_return co_await async::run_on(detail::CallerExecutor<asio::any_io_executor>(ex, who_), inner_->next());
  }
  Task<std::optional<std::string>> next_text() override {
    auto ex = co_await asio::this_coro::executor;
    if (detail::runs_as(ex, *who_)) co_return co_await inner_->next_text();
    co_return co_await async::run_on(detail::CallerExecutor<asio::any_io_executor>(ex, who_), inner_->next_text());
  }
  Task<std::optional<StreamItem>> next_item() override {
    auto ex = co_await asio::this_coro::executor;
    if (detail::runs_as(ex, *who_)) co_return co_await inner_->next_item();
    co_return co_await async::run_on(detail::CallerExecutor<asio::any_io_executor>(ex, who_), inner_->next_item());
  }
  bool follows_latest_value() const override { return inner_->follows_latest_value(); }

 private:
  std::unique_ptr<ItemStream> inner_;
  std::shared_ptr<const Caller> who_;
};

asio::awaitable<HandleResult> handle_as(std::shared_ptr<RpcService> inner, std::string method,
                                        json::Value params) {
  co_return co_await inner->handle(std::move(method), std::move(params));
}

}  // namespace

Task<HandleResult> AgentGuard::handle(std::string method, json::Value params) {
  std::string chat_field = chat_ ? *chat_ : std::string();
  const MethodTraits traits = traits_of(policy_.get(), method);
  if (!traits.open_to_agents) {
    refused_call_warning().warn({{"method", base::log_excerpt(method)}, {"chat", chat_field}});
    co_return std::unexpected(
        RpcError::failed(method + " isn't open to agents: only the person can do that, in Tavik"));
  }
  Caller who = Caller::agent(chat_);
  auto ex = co_await asio::this_coro::executor;
  // A request of the agent's own connection runs as the agent already, and
  // is handled in place: a hop onto another executor would cost more than
  // most handlers. One that comes another way (a connection inside the
  // process) is handled on an executor that carries the agent.
  HandleResult r = std::unexpected(RpcError::closed());
  if (detail::runs_as(ex, who)) {
    r = co_await inner_->handle(std::move(method), std::move(params));
  } else {
    auto agent_ex = detail::CallerExecutor<asio::any_io_executor>(ex, std::make_shared<const Caller>(who));
    r = co_await async::run_on(agent_ex, handle_as(inner_, std::move(method), std::move(params)));
  }
  if (r && r->is_stream())
    r->value = std::unique_ptr<ItemStream>(
        std::make_unique<GuardedStream>(std::move(std::get<std::unique_ptr<ItemStream>>(r->value)), who));
  co_return r;
}

std::shared_ptr<RpcService> agent_service(std::shared_ptr<RpcService> inner,
                                          std::shared_ptr<const MethodPolicy> policy, std::string chat) {
  return std::make_shared<AgentGuard>(std::move(chat), std::move(inner), std::move(policy));
}

std::optional<std::string> chat_from_header(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string(header->substr(0, 128));
}

namespace detail {
namespace {

// Frames a connection takes in one go before its other tasks (its writer
// first) get a turn on its strand.
constexpr std::size_t kFramesPerTurn = 64;

struct LaneRequest {
  std::uint64_t id;
  std::string method;
  json::Value params;
};

asio::awaitable<bool> queue_text(Sender<OutMessage>& out, OutMessage text) {
  // Waiting for room is the rare case: queue at once when there is some.
  switch (out.try_send(text)) {
    case TrySend::Sent:
      co_return true;
    case TrySend::Closed:
      co_return false;
    case TrySend::Full:
      break;
  }
  co_return co_await out.send(std::move(text));
}

asio::awaitable<bool> respond(Sender<OutMessage>& out, const ServerFrame& frame) {
  co_return co_await queue_text(out, write_frame(frame));
}

// The frame of an outcome that is not a stream: its error or its value.
std::string single_reply_text(std::uint64_t id, HandleResult outcome) {
  ServerFrame f;
  f.id = id;
  if (!outcome)
    f.err = outcome.error().display();
  else
    f.ok = std::move(std::get<json::Value>(outcome->value));
  return write_frame(f);
}

// The next item of `stream`: in pages or as a shared text where it gives
// them and `pages` allows, else its whole text.
asio::awaitable<std::optional<StreamItem>> next_of(ItemStream& stream, bool pages) {
  if (pages) co_return co_await stream.next_item();
  std::optional<std::string> text = co_await stream.next_text();
  if (!text) co_return std::nullopt;
  co_return StreamItem(std::move(*text));
}

// `announce`: a stream reply opens with {"stream":true}. `pages`: items may
// go out in pages, or from a text shared with other streams.
asio::awaitable<void> deliver(Sender<OutMessage>& out, std::uint64_t id, bool announce, bool pages,
                              HandleResult outcome) {
  if (!outcome || !outcome->is_stream()) {
    co_await queue_text(out, single_reply_text(id, std::move(outcome)));
    co_return;
  }
  std::unique_ptr<ItemStream> stream = std::move(std::get<std::unique_ptr<ItemStream>>(outcome->value));
  if (announce) {
    ServerFrame opened;
    opened.id = id;
    opened.ok = json::parse_own(R"({"stream":true})");
    if (!co_await respond(out, opened)) co_return;
  }
  // A stream of the latest value has one item out at a time: the next is
  // asked for once the one before has left the queue, and takes in every
  // change made meanwhile. A slow reader is then sent the newest state at
  // its own pace, and no stale copies wait for it here.
  std::shared_ptr<async::WakeNotification> left;
  if (stream->follows_latest_value()) left = std::make_shared<async::WakeNotification>();
  // An item's text goes out inside its frame as it came, never copied
  // into it; an item in pages is written by the socket's writer page by
  // page.
  while (std::optional<StreamItem> item = co_await next_of(*stream, pages)) {
    OutMessage message = std::visit([id](auto& form) { return OutMessage::item(id, std::move(form)); }, *item);
    item.reset();
    if (left) message.tell_when_gone(left);
    if (!co_await queue_text(out, std::move(message))) co_return;
    if (left) co_await left->wait();
  }
  ServerFrame done;
  done.id = id;
  done.done = true;
  co_await respond(out, done);
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The requests of one connection. Everything here runs on the connection's
// strand: its frames are taken there, its requests start and finish there,
// and its lanes run there, so its tables need no lock. A finished request
// removes itself; nothing is ever scanned per frame.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<RpcService> service, std::shared_ptr<const MethodPolicy> policy,
             Sender<OutMessage> out, asio::any_io_executor strand, asio::any_io_executor pool,
             std::shared_ptr<const Caller> identity, std::size_t max_in_flight, bool pages)
      : service_(std::move(service)),
        policy_(std::move(policy)),
        out_(std::move(out)),
        strand_(strand),
        request_ex_(CallerExecutor<asio::any_io_executor>(strand, identity)),
        pool_(std::move(pool)),
        identity_(std::move(identity)),
        max_in_flight_(std::max<std::size_t>(max_in_flight, 1)),
        resume_at_(max_in_flight_ - (max_in_flight_ + 3) / 4),
        pages_(pages),
        room_(strand) {}

  // Takes every frame line of `text` in order. A request waits while the
  // connection has its most requests in flight; a cancellation never does,
  // so a peer at the bound can still let go of what it no longer needs.
  asio::awaitable<void> take(std::string_view text) {
    std::size_t in_turn = 0;
    for (std::string_view line : FrameLines(text)) {
      if (++in_turn == kFramesPerTurn) {
        in_turn = 0;
        co_await asio::post(strand_, asio::use_awaitable);
      }
      auto frame = read_client_frame(line);
      if (!frame) {
        malformed_.warn({{"error", frame.error()}});
        // A caller whose request can still be told apart hears why it was
        // refused instead of waiting for a reply that never comes.
        if (std::optional<std::uint64_t> id = readable_frame_id(line))
          co_await queue_text(out_, single_reply_text(*id, std::unexpected(RpcError::failed(
                                                                "malformed request: " + frame.error()))));
        continue;
      }
      if (frame->cancel) {
        cancel(frame->id);
        continue;
      }
      if (!frame->method) {
        no_method_.warn({{"id", frame->id}});
        continue;
      }
      if (running_ >= max_in_flight_) {
        co_await wait_for_room();
        in_turn = 0;
      }
      begin(std::move(*frame));
    }
  }

  // The socket's direct writer while its pump runs; null before and after.
  // Set on the strand.
  void use_writer(DirectWriter* writer) { writer_ = writer; }

  // Word of cancelled requests' ends, for a client inside the process.
  void tell_cancelled_ends(std::shared_ptr<CancelledEnds> ends) { ends_ = std::move(ends); }

  // Aborts every request still running and drops the lanes' waiting ones.
  void end() {
    for (auto& [id, entry] : cancellable_) abort(entry.signal);
    cancellable_.clear();
    for (auto& [key, waiting] : lanes_) {
      running_ -= waiting.size();
      waiting.clear();
    }
    malformed_.flush();
    no_method_.flush();
  }

 private:
  struct Cancellable {
    std::shared_ptr<asio::cancellation_signal> signal;
    std::uint64_t serial;  // tells a repeated id's entries apart
  };

  void abort(const std::shared_ptr<asio::cancellation_signal>& signal) {
    // Emitted from the strand's queue, never from inside the frame loop.
    asio::post(strand_, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }

  void cancel(std::uint64_t id) {
    if (auto it = cancellable_.find(id); it != cancellable_.end()) {
      abort(it->second.signal);
      if (ends_) stopping_.emplace(it->second.serial, id);
      cancellable_.erase(it);
    } else if (ends_) {
      ends_->ended(id);  // nothing runs under it that could still be stopped
    }
  }

  void begin(ClientFrame frame) {
    json::Value params = frame.params ? std::move(*frame.params) : json::Value();
    if (policy_) {
      if (std::optional<std::string> key = policy_->lane(*frame.method, *params)) {
        enqueue(std::move(*key), LaneRequest{frame.id, std::move(*frame.method), std::move(params)});
        return;
      }
    }
    start(frame.id, std::move(*frame.method), std::move(params));
  }

  // The request starts here, on the connection's strand, rather than being
  // handed to a strand of its own: most handlers answer without waiting, and
  // a hand-off to another thread cost more than the handler itself. Its reply
  // then reaches the socket's writer on this same strand, with no further hop.
  void start(std::uint64_t id, std::string method, json::Value params) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    const std::uint64_t serial = ++serials_;
    // A repeated id replaces the earlier entry: that request still answers
    // but can no longer be cancelled.
    cancellable_.insert_or_assign(id, Cancellable{signal, serial});
    ++running_;
    // May run to its end before returning: nothing of this call is used after.
    asio::cancellation_slot slot = signal->slot();
    launch_here(run(shared_from_this(), id, serial, std::move(method), std::move(params), std::move(signal)),
                slot);
  }

  // Runs `task` as a task of its own on the request executor, starting on
  // this thread at once: the frame loop is on the connection's strand, where
  // the request belongs. This is co_spawn's own start without its work
  // guards, its dispatch, and the post it makes before completing a task that
  // never waited: together they cost more than a small handler. A task that
  // waits is resumed through the request executor, as a spawned one would be.
  // `slot` cancels it, from the strand.
  void launch_here(asio::awaitable<void> task, asio::cancellation_slot slot) {
    CallerScope scope(identity_);
    try {
      asio::detail::awaitable_thread<asio::any_io_executor>(entry_point(std::move(task)), request_ex_, slot,
                                                            asio::cancellation_state(slot))
          .launch();
    } catch (...) {
      // `run` answers every failure of its handler itself.
    }
  }

  static asio::awaitable<asio::detail::awaitable_thread_entry_point> entry_point(asio::awaitable<void> task) {
    co_await std::move(task);
  }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self, std::uint64_t id, std::uint64_t serial,
                                   std::string method, json::Value params,
                                   std::shared_ptr<asio::cancellation_signal> /*keeps the slot alive*/) {
    std::optional<std::string> failure;
    try {
      HandleResult outcome = co_await self->service_->handle(method, std::move(params));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) {
        // A single reply is queued from here, with no task of its own: most
        // requests end this way.
        if (!outcome || !outcome->is_stream()) {
          std::string text = single_reply_text(id, std::move(outcome));
          // Straight to the socket when it is idle and nothing waits before
          // it: the reply then skips the queue and the writer's wake-up.
          if (!self->writer_ || !self->writer_->try_send(text)) {
            OutMessage message(std::move(text));
            if (self->out_.try_send(message) == TrySend::Full) co_await self->out_.send(std::move(message));
          }
        } else {
          co_await self->deliver_outcome(id, method, std::move(outcome));
        }
      }
    } catch (const boost::system::system_error&) {
      // Aborted by a cancel frame or the end of the connection: no reply.
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) co_await self->answer_failure(id, *failure);
    if (auto it = self->cancellable_.find(id); it != self->cancellable_.end() && it->second.serial == serial)
      self->cancellable_.erase(it);
    if (auto it = self->stopping_.find(serial); it != self->stopping_.end()) {
      self->stopping_.erase(it);
      self->ends_->ended(id);
    }
    self->finished();
  }

  // Requests of one lane are handled one after another, in arrival order.
  void enqueue(std::string key, LaneRequest req) {
    ++running_;
    auto [it, fresh] = lanes_.try_emplace(std::move(key));
    it->second.push_back(std::move(req));
    // The lane's task may run to its end, and drop the lane, before returning.
    if (fresh) asio::co_spawn(request_ex_, run_lane(shared_from_this(), it->first), asio::detached);
  }

  // Runs while its lane has requests, then drops the lane: an idle lane
  // holds nothing.
  static asio::awaitable<void> run_lane(std::shared_ptr<Connection> self, std::string key) {
    for (;;) {
      auto it = self->lanes_.find(key);
      if (it == self->lanes_.end()) co_return;
      if (it->second.empty()) {
        self->lanes_.erase(it);
        co_return;
      }
      LaneRequest req = std::move(it->second.front());
      it->second.pop_front();
      HandleResult outcome = std::unexpected(RpcError::closed());
      std::optional<std::string> failure;
      try {
        outcome = co_await self->service_->handle(req.method, std::move(req.params));
      } catch (const boost::system::system_error&) {
        self->finished();
        continue;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) outcome = std::unexpected(internal_error(*failure));
      // The next request of this lane starts once this one has its outcome;
      // a long stream is delivered beside it.
      asio::co_spawn(self->request_ex_, deliver_lane(self, req.id, std::move(req.method), std::move(outcome)),
                     asio::detached);
    }
  }

  static asio::awaitable<void> deliver_lane(std::shared_ptr<Connection> self, std::uint64_t id,
                                            std::string method, HandleResult outcome) {
    try {
      co_await self->deliver_outcome(id, method, std::move(outcome));
    } catch (const std::exception&) {
    }
    self->finished();
  }

  asio::awaitable<void> deliver_outcome(std::uint64_t id, std::string_view method, HandleResult outcome) {
    if (!outcome || !outcome->is_stream()) {
      co_await deliver(out_, id, false, pages_, std::move(outcome));
      co_return;
    }
    // A stream's items are produced beside the connection's reading and
    // writing, not in turn with them; cancelling the request stops it there.
    const bool announce = policy_ && policy_->traits(method).announces_stream;
    auto stream_ex = CallerExecutor<asio::any_io_executor>(connection_strand(pool_), identity_);
    co_await async::run_on(stream_ex, deliver(out_, id, announce, pages_, std::move(outcome)));
  }

  static RpcError internal_error(std::string_view what) {
    return RpcError::failed("internal error: " + std::string(what));
  }

  // A handler that throws still answers, so its caller does not wait forever.
  asio::awaitable<void> answer_failure(std::uint64_t id, std::string_view what) {
    ServerFrame f;
    f.id = id;
    f.err = internal_error(what).display();
    try {
      co_await respond(out_, f);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> wait_for_room() {
    while (running_ >= max_in_flight_) {
      room_.expires_at(asio::steady_timer::time_point::max());
      waiting_ = true;
      error_code ec;
      co_await room_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waiting_ = false;
      if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  // Wakes the frame loop once a good part of the bound is free again, so it
  // takes frames in runs rather than one per finished request.
  void finished() {
    --running_;
    if (waiting_ && running_ <= resume_at_) room_.cancel();
  }

  std::shared_ptr<RpcService> service_;
  std::shared_ptr<const MethodPolicy> policy_;
  Sender<OutMessage> out_;
  asio::any_io_executor strand_;
  // The strand, as the connection's caller; made into the coroutines'
  // executor type once, as every request is spawned on it.
  asio::any_io_executor request_ex_;
  asio::any_io_executor pool_;
  std::shared_ptr<const Caller> identity_;
  const std::size_t max_in_flight_;
  const std::size_t resume_at_;
  // Stream items may go out in pages, or from texts shared with other
  // streams: a socket's writer writes them. A connection inside the process
  // hands texts over whole, so its items come whole, written at once as
  // they always were.
  const bool pages_;

  std::unordered_map<std::uint64_t, Cancellable> cancellable_;
  // Requests cancelled while they ran, by serial, with their ids: their
  // ends are told to `ends_`.
  std::shared_ptr<CancelledEnds> ends_;
  std::unordered_map<std::uint64_t, std::uint64_t> stopping_;
  std::unordered_map<std::string, std::deque<LaneRequest>> lanes_;  // requests waiting their turn
  std::uint64_t serials_ = 0;
  std::size_t running_ = 0;  // requests started or waiting in a lane, not yet answered
  asio::steady_timer room_;  // the frame loop waits on it while `running_` is at the bound
  bool waiting_ = false;
  DirectWriter* writer_ = nullptr;
  RepeatedWarning malformed_{"rpc: dropping malformed client frame"};
  RepeatedWarning no_method_{"rpc: frame has neither method nor cancel"};
};

asio::awaitable<bool> take_text(std::shared_ptr<Connection> connection, std::string_view text) {
  co_await connection->take(text);
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<RpcService> service,
                                       std::shared_ptr<const MethodPolicy> policy,
                                       Receiver<OutMessage> incoming, Sender<OutMessage> outgoing,
                                       asio::any_io_executor pool, Caller who) {
  co_await serve_connection(std::move(service), std::move(policy), std::move(incoming), std::move(outgoing),
                            std::move(pool), std::move(who), nullptr);
}

asio::awaitable<void> serve_connection(std::shared_ptr<RpcService> service,
                                       std::shared_ptr<const MethodPolicy> policy,
                                       Receiver<OutMessage> incoming, Sender<OutMessage> outgoing,
                                       asio::any_io_executor pool, Caller who,
                                       std::shared_ptr<CancelledEnds> ends) {
  auto connection = std::make_shared<Connection>(
      std::move(service), std::move(policy), std::move(outgoing), co_await asio::this_coro::executor,
      std::move(pool), std::make_shared<const Caller>(std::move(who)), ServeLimits{}.in_flight, false);
  if (ends) connection->tell_cancelled_ends(ends);
  try {
    while (std::optional<OutMessage> text = co_await incoming.recv()) co_await connection->take(text->text());
  } catch (const std::exception&) {
    // The connection's task was aborted.
  }
  connection->end();
  incoming.close();
  if (ends) ends->close();
}

std::shared_ptr<async::WakeNotification> CancelledEnds::expect(std::uint64_t id) {
  auto woken = std::make_shared<async::WakeNotification>();
  std::lock_guard lock(mutex_);
  if (closed_)
    woken->signal();
  else
    waiting_.insert_or_assign(id, woken);
  return woken;
}

void CancelledEnds::ended(std::uint64_t id) {
  std::shared_ptr<async::WakeNotification> woken;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    woken = std::move(it->second);
    waiting_.erase(it);
  }
  woken->signal();
}

void CancelledEnds::close() {
  std::unordered_map<std::uint64_t, std::shared_ptr<async::WakeNotification>> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all.swap(waiting_);
  }
  for (auto& [id, woken] : all) woken->signal();
}

}  // namespace detail

// --- listener and WebSocket connections ---------------------------------------

struct Listener::Impl {
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

RpcResult<Listener> Listener::bind_loopback(asio::any_io_executor ex, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(Impl{tcp::acceptor(ex)});
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  error_code ec;
  auto fail = [&](std::string_view what) {
    return RpcResult<Listener>(
        std::unexpect, RpcError::transport("could not " + std::string(what) +
                                           " 127.0.0.1:" + std::to_string(port) + ": " + ec.message()));
  };
  if (impl->acceptor.open(ep.protocol(), ec)) return fail("open a socket for");
  platform::close_on_exec(impl->acceptor.native_handle());  // Asio sets no close-on-exec
  if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("configure");
  if (impl->acceptor.bind(ep, ec)) return fail("bind");
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen on");
  return Listener(std::move(impl));
}

namespace {

// A failed accept (most often: no file descriptor left) is tried again after
// a pause that grows while the failures go on, so a listener out of
// descriptors does not spin.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::seconds(2);

// Memory a burst freed goes back to the system once the burst has settled:
// its replies and buffers are freed over the moments after its last frame.
constexpr auto kBurstSettle = std::chrono::seconds(1);

struct Refusal {
  http::status status;
  std::string body;
};

std::optional<std::string_view> header(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Decides who may open the connection. The person's token wins when a value
// matches both. An agent's chat is proven by its grant, never taken from the
// header alone; an agent without a chat presents the agents' secret itself.
struct HandshakeWarnings {
  RepeatedWarning cross_origin{"rpc: rejecting handshake carrying an Origin header (cross-origin browser dial)"};
  RepeatedWarning unauthorized{"rpc: rejecting IPC handshake without the engine's bearer token"};
};

std::variant<Refusal, Caller> check_handshake(const http::request<http::string_body>& req, const IpcTokens& tokens,
                                              HandshakeWarnings& warnings) {
  if (auto origin = header(req, "Origin")) {
    warnings.cross_origin.warn({{"origin", base::log_excerpt(base::decode_utf8_lossy(*origin))}});
    return Refusal{http::status::forbidden, "origin not allowed on local IPC"};
  }
  auto authorization = header(req, "Authorization");
  if (bearer_matches(tokens.client, authorization)) return Caller::person();
  std::optional<std::string_view> chat_header = header(req, "x-tavik-chat");
  std::optional<std::string> chat = chat_from_header(chat_header);
  bool agent = false;
  if (chat)
    agent = bearer_matches(agent_grant(tokens.agent, *chat), authorization);
  else
    agent = bearer_matches(tokens.agent, authorization);
  if (agent) return Caller::agent(std::move(chat));
  warnings.unauthorized.warn({{"presented", authorization.has_value()}});
  return Refusal{http::status::unauthorized, "missing or wrong IPC token (see {data_dir}/ipc-token)"};
}

// Closers of connections, by the order they were added.
class Closers {
 public:
  using Closer = std::function<void()>;

  // Returns 0, having run `close` at once, when the set is closed.
  std::uint64_t add(Closer close) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        closers_.emplace(next_, std::move(close));
        return next_++;
      }
    }
    close();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    closers_.erase(id);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return closers_.size();
  }

  // Takes the oldest out, to close it; none when empty.
  std::optional<Closer> take_oldest() {
    std::lock_guard lock(mutex_);
    if (closers_.empty()) return std::nullopt;
    auto node = closers_.extract(closers_.begin());
    return std::move(node.mapped());
  }

  void close_all() {
    std::map<std::uint64_t, Closer> closers;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      closers.swap(closers_);
    }
    for (auto& [id, close] : closers) close();
  }

 private:
  std::mutex mutex_;  // guards the fields below; closers run outside it
  bool stopped_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Closer> closers_;
};

// What every connection of one listener shares.
struct ListenerShared {
  ListenerShared(asio::any_io_executor ex, std::shared_ptr<RpcService> s,
                 std::shared_ptr<const MethodPolicy> p, IpcTokens t, ServeLimits l)
      : service(std::move(s)),
        policy(std::move(p)),
        tokens(std::move(t)),
        limits(l),
        pool(ex),
        assembly(l.assembly_bytes),
        settle(asio::make_strand(ex)) {}

  std::shared_ptr<RpcService> service;
  std::shared_ptr<const MethodPolicy> policy;
  const IpcTokens tokens;
  const ServeLimits limits;
  asio::any_io_executor pool;
  detail::AssemblyBudget assembly;
  // When the listener stops, every connection still open is closed: its pump
  // then ends and its tasks finish, instead of waiting on a peer that may
  // never leave while the runtime that runs them goes away.
  Closers open;
  // Connections whose upgrade is not done. Past the bound the oldest is
  // closed, so silent connections cannot hold every place while the person's
  // app waits behind them.
  Closers upgrading;
  RepeatedWarning handshake_failed{"rpc: websocket handshake failed"};
  RepeatedWarning made_room{"rpc: closed a connection still waiting for its upgrade, to make room"};
  HandshakeWarnings refused;
  asio::steady_timer settle;  // on its own strand
  std::atomic<bool> settling{false};

  // After a large message: hands freed memory back once the burst settles;
  // one release however many messages end meanwhile.
  void after_large_message(const std::shared_ptr<ListenerShared>& self) {
    if (settling.exchange(true)) return;
    asio::post(settle.get_executor(), [self] {
      self->settle.expires_after(kBurstSettle);
      self->settle.async_wait([self](error_code ec) {
        self->settling = false;
        if (!ec) base::release_free_memory();
      });
    });
  }
};

// The executor a strand runs on, or `ex` itself. Connections get strands of
// their own over the pool beneath the listener's: strands made over the strand
// the listener runs on would run every connection on that one strand, one
// handler at a time.
asio::any_io_executor beneath_strand(asio::any_io_executor ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return strand->get_inner_executor();
  return ex;
}

// Closes the socket of a connection from its strand, unless its upgrade is
// done by then.
std::function<void()> upgrade_closer(asio::any_io_executor strand, std::weak_ptr<detail::WsStream> weak,
                                     std::shared_ptr<bool> upgraded) {
  return [strand, weak, upgraded] {
    asio::post(strand, [weak, upgraded] {
      if (*upgraded) return;
      if (auto ws = weak.lock()) {
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      }
    });
  };
}

asio::awaitable<std::optional<std::string>> pump_task(std::shared_ptr<detail::WsStream> ws,
                                                      detail::TextSink sink,
                                                      detail::Receiver<detail::OutMessage> outgoing,
                                                      detail::PumpOptions options) {
  co_return co_await detail::pump(*ws, sink, outgoing, options);
}

asio::awaitable<void> serve_ws_socket(std::shared_ptr<detail::WsStream> ws, std::uint64_t upgrading,
                                      std::shared_ptr<bool> upgraded,
                                      std::shared_ptr<ListenerShared> shared) {
  error_code ec;
  auto& stream = beast::get_lowest_layer(*ws);
  stream.socket().set_option(tcp::no_delay(true), ec);  // a failure only costs latency
  struct Done {
    std::shared_ptr<ListenerShared> shared;
    std::uint64_t id;
    ~Done() { shared->upgrading.remove(id); }
  } leave_upgrading{shared, upgrading};
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // A peer that never finishes its upgrade request must not hold its place long.
  stream.expires_after(shared->limits.handshake);
  co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // Closed to make room: already told.
    if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
      shared->handshake_failed.warn({{"error", ec.message()}});
    co_return;
  }
  auto decision = check_handshake(req, shared->tokens, shared->refused);
  if (auto* refusal = std::get_if<Refusal>(&decision)) {
    http::response<http::string_body> res{refusal->status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = refusal->body;
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    shared->handshake_failed.warn(
        {{"error", std::to_string(static_cast<unsigned>(refusal->status)) + " " + refusal->body}});
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  Caller who = std::get<Caller>(std::move(decision));

  detail::configure(*ws);
  ws->set_option(
      websocket::stream_base::timeout{shared->limits.handshake, websocket::stream_base::none(), false});
  co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  *upgraded = true;
  if (ec) {
    shared->handshake_failed.warn({{"error", ec.message()}});
    co_return;
  }
  shared->upgrading.remove(upgrading);

  auto ex = co_await asio::this_coro::executor;
  auto [out_tx, out_rx] =
      detail::make_queue<detail::OutMessage>(detail::kQueueCapacity, shared->limits.reply_bytes);
  std::shared_ptr<RpcService> service = shared->service;
  if (const Agent* agent = who.agent())
    service = std::make_shared<AgentGuard>(agent->chat, service, shared->policy);
  auto connection = std::make_shared<detail::Connection>(
      std::move(service), shared->policy, std::move(out_tx), ex, shared->pool,
      std::make_shared<const Caller>(who), shared->limits.in_flight, true);

  // The pump is stopped by a signal, not only by closing the socket: its
  // reader may be waiting for room rather than on the socket.
  auto stop = std::make_shared<asio::cancellation_signal>();
  const std::uint64_t registration = shared->open.add([ex, weak = std::weak_ptr<detail::WsStream>(ws), stop] {
    asio::post(ex, [weak, stop] {
      stop->emit(asio::cancellation_type::terminal);
      if (auto ws = weak.lock()) {
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      }
    });
  });
  detail::PumpOptions options;
  options.by_lines = true;
  options.budget = &shared->assembly;
  options.unread_limit = shared->limits.unread;
  options.after_large_message = [weak = std::weak_ptr<ListenerShared>(shared)] {
    if (auto s = weak.lock()) s->after_large_message(s);
  };
  options.on_direct_writer = [connection](detail::DirectWriter* writer) { connection->use_writer(writer); };
  detail::TextSink sink = [connection](std::string_view text) { return detail::take_text(connection, text); };
  std::optional<std::string> reason;
  try {
    reason =
        co_await asio::co_spawn(ex, pump_task(ws, std::move(sink), std::move(out_rx), std::move(options)),
                                asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
  } catch (const std::exception&) {
  }
  shared->open.remove(registration);
  connection->end();
  if (reason) TAVIK_LOG_WARN(kTarget, "rpc: lost a viewport connection", {"reason", *reason});
  // Closing here, not only when the last reference goes, ends the TCP
  // connection as soon as the pump is done.
  error_code ignored;
  stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ListenerShared> shared) {
  auto ex = shared->pool;
  struct CloseOnExit {
    std::shared_ptr<ListenerShared> shared;
    ~CloseOnExit() {
      shared->upgrading.close_all();
      shared->open.close_all();
    }
  } close_on_exit{shared};
  std::size_t failures = 0;
  auto pause = kFirstAcceptPause;
  for (;;) {
    error_code ec;
    auto strand = detail::connection_strand(ex);
    tcp::socket socket =
        co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Once per burst of failures, however long it lasts; its count when it ends.
      if (failures++ == 0) TAVIK_LOG_WARN(kTarget, "rpc: accept failed", {"error", ec.message()});
      asio::steady_timer timer(ex, pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    platform::close_on_exec(socket.native_handle());
    if (failures > 0) {
      TAVIK_LOG_WARN(kTarget, "rpc: accepting again after failed accepts", {"failures", failures});
      failures = 0;
      pause = kFirstAcceptPause;
    }
    error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    TAVIK_LOG_DEBUG(kTarget, "rpc: connection accepted",
                    {"peer", peer_ec ? std::string("?")
                                     : peer.address().to_string() + ":" + std::to_string(peer.port())});
    auto ws = std::make_shared<detail::WsStream>(std::move(socket));
    auto upgraded = std::make_shared<bool>(false);
    while (shared->upgrading.size() >= shared->limits.pending_handshakes) {
      auto oldest = shared->upgrading.take_oldest();
      if (!oldest) break;
      shared->made_room.warn({{"waiting", shared->limits.pending_handshakes}});
      (*oldest)();
    }
    const std::uint64_t id = shared->upgrading.add(upgrade_closer(strand, ws, upgraded));
    asio::co_spawn(strand, serve_ws_socket(std::move(ws), id, std::move(upgraded), shared), asio::detached);
  }
}

}  // namespace

Task<void> serve_ws_listener_scoped(Listener listener, std::shared_ptr<RpcService> service,
                                    std::shared_ptr<const MethodPolicy> policy, IpcTokens tokens) {
  co_await serve_ws_listener_scoped(std::move(listener), std::move(service), std::move(policy),
                                    std::move(tokens), ServeLimits{});
}

Task<void> serve_ws_listener_scoped(Listener listener, std::shared_ptr<RpcService> service,
                                    std::shared_ptr<const MethodPolicy> policy, IpcTokens tokens,
                                    ServeLimits limits) {
  auto shared =
      std::make_shared<ListenerShared>(beneath_strand(co_await asio::this_coro::executor), std::move(service),
                                       std::move(policy), std::move(tokens), limits);
  co_await accept_loop(listener.impl().acceptor, std::move(shared));
}

}  // namespace tavik::rpc
