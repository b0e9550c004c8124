#include "rpc/server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rpc/caller_executor.hpp"
#include "rpc/connection.hpp"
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
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

}  // namespace

// --- agent guard ------------------------------------------------------------

namespace {

MethodTraits traits_of(const MethodPolicy* policy, std::string_view method) {
  return policy ? policy->traits(method) : MethodTraits{};
}

// Reads its inner stream as the agent, so code that produces items sees the
// agent too.
class GuardedStream : public ItemStream {
 public:
  GuardedStream(std::unique_ptr<ItemStream> inner, Caller who)
      : inner_(std::move(inner)), who_(std::make_shared<const Caller>(std::move(who))) {}

  Task<std::optional<json::Value>> next() override {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(detail::CallerExecutor<asio::any_io_executor>(ex, who_), inner_->next(),
                                      asio::use_awaitable);
  }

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
    TAVIK_LOG_WARN(kTarget, "rpc: refused an agent's call outside its scope", {"method", method},
                   {"chat", chat_field});
    co_return std::unexpected(
        RpcError::failed(method + " isn't open to agents: only the person can do that, in Tavik"));
  }
  if (chat_bound_ && traits.on_calling_chat) {
    std::optional<std::string_view> requested;
    if (const json::Node* c = params->find("chatId"); c && c->is_string()) requested = c->as_string();
    bool same = requested.has_value() == chat_.has_value() && (!requested || *requested == *chat_);
    if (!same) {
      TAVIK_LOG_WARN(kTarget, "rpc: refused an agent's call on another chat", {"method", method},
                     {"chat", chat_field});
      co_return std::unexpected(RpcError::failed(method + " acts on the calling chat only"));
    }
  }
  Caller who = Caller::agent(chat_);
  auto ex = co_await asio::this_coro::executor;
  auto agent_ex = detail::CallerExecutor<asio::any_io_executor>(ex, std::make_shared<const Caller>(who));
  HandleResult r = co_await asio::co_spawn(agent_ex, handle_as(inner_, std::move(method), std::move(params)),
                                           asio::use_awaitable);
  if (r && r->is_stream())
    r->value = std::unique_ptr<ItemStream>(
        std::make_unique<GuardedStream>(std::move(std::get<std::unique_ptr<ItemStream>>(r->value)), who));
  co_return r;
}

std::shared_ptr<RpcService> agent_service(std::shared_ptr<RpcService> inner,
                                          std::shared_ptr<const MethodPolicy> policy, std::string chat) {
  return std::make_shared<AgentGuard>(std::move(chat), std::move(inner), std::move(policy), true);
}

std::optional<std::string> chat_from_header(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string(header->substr(0, 128));
}

namespace detail {
namespace {

struct LaneRequest {
  std::uint64_t id;
  std::string method;
  json::Value params;
};

asio::awaitable<bool> respond(Sender<std::string>& out, const ServerFrame& frame) {
  std::string text = write_frame(frame);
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

// `announce`: a stream reply opens with {"stream":true}.
asio::awaitable<void> deliver(Sender<std::string> out, std::uint64_t id, bool announce, HandleResult outcome) {
  ServerFrame f;
  f.id = id;
  if (!outcome) {
    f.err = outcome.error().display();
    co_await respond(out, f);
    co_return;
  }
  if (auto* v = std::get_if<json::Value>(&outcome->value)) {
    f.ok = std::move(*v);
    co_await respond(out, f);
    co_return;
  }
  std::unique_ptr<ItemStream> stream = std::move(std::get<std::unique_ptr<ItemStream>>(outcome->value));
  if (announce) {
    ServerFrame opened;
    opened.id = id;
    opened.ok = *json::parse(R"({"stream":true})");
    if (!co_await respond(out, opened)) co_return;
  }
  while (std::optional<json::Value> item = co_await stream->next()) {
    ServerFrame it;
    it.id = id;
    it.item = std::move(*item);
    if (!co_await respond(out, it)) co_return;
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

bool announces(const std::shared_ptr<const MethodPolicy>& policy, std::string_view method,
               const HandleResult& outcome) {
  return outcome && outcome->is_stream() && traits_of(policy.get(), method).announces_stream;
}

asio::awaitable<void> request_task(std::shared_ptr<RpcService> service, std::shared_ptr<const MethodPolicy> policy,
                                   Sender<std::string> out, std::uint64_t id, std::string method, json::Value params,
                                   std::shared_ptr<std::atomic<bool>> finished,
                                   std::shared_ptr<asio::cancellation_signal> /*keeps the slot alive*/,
                                   asio::any_io_executor pool, std::shared_ptr<const Caller> identity) {
  std::optional<std::string> failure;
  try {
    HandleResult outcome = co_await service->handle(method, std::move(params));
    if (co_await cancelled()) {
    } else if (outcome && outcome->is_stream()) {
      // A stream's items are produced beside the connection's reading and
      // writing, not in turn with them; cancelling this task stops it there.
      auto stream_ex = CallerExecutor<asio::any_io_executor>(asio::make_strand(pool), std::move(identity));
      const bool announce = announces(policy, method, outcome);
      co_await asio::co_spawn(stream_ex, deliver(out, id, announce, std::move(outcome)), asio::use_awaitable);
    } else {
      co_await deliver(out, id, false, std::move(outcome));
    }
  } catch (const boost::system::system_error&) {
    // Aborted by a cancel frame or the end of the connection: no reply.
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // A handler that throws still answers, so its caller does not wait forever.
    ServerFrame f;
    f.id = id;
    f.err = RpcError::failed("internal error: " + *failure).display();
    try {
      co_await respond(out, f);
    } catch (const std::exception&) {
    }
  }
  finished->store(true);
}

asio::awaitable<void> deliver_detached(Sender<std::string> out, std::uint64_t id, bool announce,
                                       HandleResult outcome) {
  try {
    co_await deliver(std::move(out), id, announce, std::move(outcome));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> lane_task(std::shared_ptr<RpcService> service, std::shared_ptr<const MethodPolicy> policy,
                                Receiver<LaneRequest> requests, Sender<std::string> out) {
  try {
    while (std::optional<LaneRequest> req = co_await requests.recv()) {
      HandleResult outcome = co_await service->handle(req->method, std::move(req->params));
      // The next request of this lane starts once this one has its outcome;
      // a long stream is delivered beside it.
      const bool announce = announces(policy, req->method, outcome);
      asio::co_spawn(co_await asio::this_coro::executor,
                     deliver_detached(out, req->id, announce, std::move(outcome)), asio::detached);
    }
  } catch (const std::exception&) {
  }
}

Sender<LaneRequest> lane(std::shared_ptr<RpcService> service, std::shared_ptr<const MethodPolicy> policy,
                         Sender<std::string> out, asio::any_io_executor ex) {
  auto [tx, rx] = make_queue<LaneRequest>(0);
  asio::co_spawn(ex, lane_task(std::move(service), std::move(policy), std::move(rx), std::move(out)),
                 asio::detached);
  return std::move(tx);
}

struct InFlight {
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor strand;  // the request's; its signal is emitted there
  std::shared_ptr<std::atomic<bool>> finished;

  void abort() const {
    asio::post(strand, [s = signal] { s->emit(asio::cancellation_type::terminal); });
  }
};

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<RpcService> service,
                                       std::shared_ptr<const MethodPolicy> policy, Receiver<std::string> incoming,
                                       Sender<std::string> outgoing, asio::any_io_executor base, Caller who) {
  auto identity = std::make_shared<const Caller>(std::move(who));
  const asio::any_io_executor connection = co_await asio::this_coro::executor;
  std::unordered_map<std::uint64_t, InFlight> in_flight;
  std::unordered_map<std::string, Sender<LaneRequest>> lanes;
  try {
    while (std::optional<std::string> text = co_await incoming.recv()) {
      for (std::string_view line : frame_lines(*text)) {
        auto frame = read_client_frame(line);
        if (!frame) {
          TAVIK_LOG_WARN(kTarget, "rpc: dropping malformed client frame", {"error", frame.error()});
          continue;
        }
        std::erase_if(in_flight, [](const auto& e) { return e.second.finished->load(); });
        if (frame->cancel) {
          if (auto it = in_flight.find(frame->id); it != in_flight.end()) {
            it->second.abort();
            in_flight.erase(it);
          }
          continue;
        }
        if (!frame->method) {
          TAVIK_LOG_WARN(kTarget, "rpc: frame has neither method nor cancel", {"id", frame->id});
          continue;
        }
        json::Value params = frame->params ? std::move(*frame->params) : json::Value();
        std::optional<std::string> key = policy ? policy->lane(*frame->method, *params) : std::nullopt;
        if (key) {
          auto it = lanes.find(*key);
          if (it == lanes.end()) {
            auto ex = CallerExecutor<asio::any_io_executor>(asio::make_strand(base), identity);
            it = lanes.emplace(*key, lane(service, policy, outgoing, ex)).first;
          }
          LaneRequest req{frame->id, std::move(*frame->method), std::move(params)};
          it->second.try_send(req);  // unbounded: only a closed lane refuses, and then the request is dropped
          continue;
        }
        // The request starts here, on the connection's strand, rather than
        // being handed to a strand of its own: most handlers answer without
        // waiting, and a hand-off to another thread cost more than the
        // handler itself. Its reply then reaches the socket's writer on this
        // same strand, with no further hop.
        InFlight entry{std::make_shared<asio::cancellation_signal>(), connection,
                       std::make_shared<std::atomic<bool>>(false)};
        auto ex = CallerExecutor<asio::any_io_executor>(entry.strand, identity);
        asio::co_spawn(
            ex,
            request_task(service, policy, outgoing, frame->id, std::move(*frame->method), std::move(params),
                         entry.finished, entry.signal, base, identity),
            asio::bind_cancellation_slot(entry.signal->slot(), [sig = entry.signal](std::exception_ptr) {}));
        // A repeated id replaces the earlier entry: that request still
        // answers but can no longer be cancelled.
        in_flight.insert_or_assign(frame->id, std::move(entry));
      }
    }
  } catch (const std::exception&) {
    // The connection's task was aborted.
  }
  for (auto& [id, entry] : in_flight) entry.abort();
  in_flight.clear();
  lanes.clear();
  incoming.close();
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
  if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("configure");
  if (impl->acceptor.bind(ep, ec)) return fail("bind");
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen on");
  return Listener(std::move(impl));
}

namespace {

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
std::variant<Refusal, Caller> check_handshake(const http::request<http::string_body>& req,
                                              const IpcTokens& tokens) {
  if (auto origin = header(req, "Origin")) {
    TAVIK_LOG_WARN(kTarget, "rpc: rejecting handshake carrying an Origin header (cross-origin browser dial)",
                   {"origin", base::decode_utf8_lossy(*origin)});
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
  TAVIK_LOG_WARN(kTarget, "rpc: rejecting IPC handshake without the engine's bearer token",
                 {"presented", authorization.has_value()});
  return Refusal{http::status::unauthorized, "missing or wrong IPC token (see {data_dir}/ipc-token)"};
}

// The connections a listener has accepted. When the listener stops, every
// connection still open is closed: its pump then ends, its queues close and
// its tasks finish, instead of waiting on a peer that may never leave while
// the runtime that runs them goes away.
class OpenConnections {
 public:
  using Closer = std::function<void()>;

  // Runs `close` at once when the listener has already stopped.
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

  void close_all() {
    std::unordered_map<std::uint64_t, Closer> closers;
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
  std::unordered_map<std::uint64_t, Closer> closers_;
};

asio::awaitable<void> pump_task(std::shared_ptr<detail::WsStream> ws, detail::Sender<std::string> incoming,
                                detail::Receiver<std::string> outgoing) {
  detail::TextSink sink = [&incoming](std::string text) { return incoming.send(std::move(text)); };
  std::optional<std::string> reason = co_await detail::pump(*ws, sink, outgoing);
  if (reason) TAVIK_LOG_WARN(kTarget, "rpc: lost a viewport connection", {"reason", *reason});
  incoming.reset();
  outgoing.close();
  // Closing here, not only when the last reference goes, ends the TCP
  // connection as soon as the pump is done.
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

asio::awaitable<void> serve_ws_socket(tcp::socket socket, std::shared_ptr<RpcService> service,
                                      std::shared_ptr<const MethodPolicy> policy,
                                      std::shared_ptr<const IpcTokens> tokens, asio::any_io_executor pool,
                                      std::shared_ptr<OpenConnections> open) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // A peer that never finishes its upgrade request must not hold a task forever.
  stream.expires_after(kHandshakeLimit);
  co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    TAVIK_LOG_WARN(kTarget, "rpc: websocket handshake failed", {"error", ec.message()});
    co_return;
  }
  auto decision = check_handshake(req, *tokens);
  if (auto* refusal = std::get_if<Refusal>(&decision)) {
    http::response<http::string_body> res{refusal->status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = refusal->body;
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    TAVIK_LOG_WARN(kTarget, "rpc: websocket handshake failed",
                   {"error", std::to_string(static_cast<unsigned>(refusal->status)) + " " + refusal->body});
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  Caller who = std::get<Caller>(std::move(decision));

  auto ws = std::make_shared<detail::WsStream>(std::move(stream));
  detail::configure(*ws);
  ws->set_option(
      websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(*ws).expires_never();
  if (ec) {
    TAVIK_LOG_WARN(kTarget, "rpc: websocket handshake failed", {"error", ec.message()});
    co_return;
  }

  auto [in_tx, in_rx] = detail::make_queue<std::string>(detail::kQueueCapacity);
  auto [out_tx, out_rx] = detail::make_queue<std::string>(detail::kQueueCapacity);
  auto pump_signal = std::make_shared<asio::cancellation_signal>();
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t registration =
      open->add([ex, weak = std::weak_ptr<detail::WsStream>(ws)] {
        asio::post(ex, [weak] {
          if (auto ws = weak.lock()) {
            error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
          }
        });
      });
  asio::co_spawn(ex, pump_task(ws, std::move(in_tx), std::move(out_rx)),
                 asio::bind_cancellation_slot(pump_signal->slot(), [pump_signal](std::exception_ptr) {}));

  std::shared_ptr<RpcService> connection_service = service;
  if (const Agent* agent = who.agent())
    connection_service = std::make_shared<AgentGuard>(agent->chat, service, policy, /*chat_bound=*/true);
  co_await detail::serve_connection(std::move(connection_service), std::move(policy), std::move(in_rx),
                                    std::move(out_tx), pool, who);
  open->remove(registration);
  // Same strand as the pump, so the signal never races its slot.
  pump_signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<RpcService> service,
                                  std::shared_ptr<const MethodPolicy> policy, std::shared_ptr<const IpcTokens> tokens) {
  auto ex = co_await asio::this_coro::executor;
  auto open = std::make_shared<OpenConnections>();
  struct CloseOnExit {
    std::shared_ptr<OpenConnections> open;
    ~CloseOnExit() { open->close_all(); }
  } close_on_exit{open};
  for (;;) {
    error_code ec;
    auto strand = asio::make_strand(ex);
    tcp::socket socket =
        co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      TAVIK_LOG_WARN(kTarget, "rpc: accept failed", {"error", ec.message()});
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    TAVIK_LOG_DEBUG(kTarget, "rpc: connection accepted",
                    {"peer", peer_ec ? std::string("?")
                                     : peer.address().to_string() + ":" + std::to_string(peer.port())});
    asio::co_spawn(strand, serve_ws_socket(std::move(socket), service, policy, tokens, ex, open), asio::detached);
  }
}

}  // namespace

Task<void> serve_ws_listener_scoped(Listener listener, std::shared_ptr<RpcService> service,
                                    std::shared_ptr<const MethodPolicy> policy, IpcTokens tokens) {
  auto shared_tokens = std::make_shared<const IpcTokens>(std::move(tokens));
  co_await accept_loop(listener.impl().acceptor, std::move(service), std::move(policy), std::move(shared_tokens));
}

}  // namespace tavik::rpc
