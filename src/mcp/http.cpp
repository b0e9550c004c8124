#include "mcp/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "mcp/jsonrpc.hpp"
#include "proto/jsonrpc.hpp"
#include "rpc/ipc_auth.hpp"

namespace tavik::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "tavik_mcp::http";
constexpr auto kLingerLimit = std::chrono::seconds(5);
// Accepting that fails (out of descriptors, mostly) is tried again after a
// pause that doubles up to the last.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(10);
constexpr auto kLastAcceptPause = std::chrono::seconds(1);

}  // namespace

namespace detail {

struct GrantState {
  GrantState(std::string t, Origin o) : token(std::move(t)), origin(std::move(o)) {}
  const std::string token;
  const Origin origin;
  // Made on the grant's first request; concurrent first requests make one.
  std::once_flag tools_once;
  std::shared_ptr<Tools> tools;
};

struct HttpInner {
  HttpInner(ToolsFactory f, std::uint16_t p) : factory(std::move(f)), port(p) {}
  const ToolsFactory factory;
  const std::uint16_t port;
  // Guards `grants` alone; held only to append, remove or scan, never while
  // a tool set is made or a request runs.
  std::mutex mutex;
  std::vector<std::shared_ptr<GrantState>> grants;
};

// One open connection. The stream is used on the connection's strand only;
// `ticket` is guarded by the lobby's lock.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, asio::ip::address from) : stream(std::move(socket)), peer(std::move(from)) {}
  beast::tcp_stream stream;
  const asio::ip::address peer;
  std::uint64_t ticket = 0;  // its place in the lobby, while it waits there
};

// The connections that have not sent a whole request head, oldest first.
// They are the ones a flood of stalled connections consists of, so they are
// what gets closed when too many wait; a connection that has sent its head
// leaves the lobby and can no longer be pushed out.
class Lobby {
 public:
  Lobby(std::size_t per_peer, std::size_t total) : per_peer_limit_(per_peer), total_limit_(total) {}

  // Puts `c` at the back; gives the connections pushed out to make room,
  // which the caller closes.
  std::vector<std::shared_ptr<Connection>> enter(const std::shared_ptr<Connection>& c) {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mutex_);
    c->ticket = ++last_ticket_;
    waiting_.emplace(c->ticket, c);
    if (++per_peer_[c->peer] > per_peer_limit_) {
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->second.peer != c->peer) continue;
        push_out(it, out);
        break;
      }
    }
    while (waiting_.size() > total_limit_) push_out(waiting_.begin(), out);
    return out;
  }

  // Takes `c` out; false when it was pushed out meanwhile.
  bool leave(Connection& c) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(c.ticket);
    if (it == waiting_.end()) return false;
    forget(it);
    return true;
  }

 private:
  struct Waiting {
    Waiting(const std::shared_ptr<Connection>& c) : conn(c), peer(c->peer) {}
    std::weak_ptr<Connection> conn;
    asio::ip::address peer;
  };
  using Place = std::map<std::uint64_t, Waiting>::iterator;

  void push_out(Place it, std::vector<std::shared_ptr<Connection>>& out) {
    if (auto c = it->second.conn.lock()) out.push_back(std::move(c));
    forget(it);
  }
  void forget(Place it) {
    auto peer = per_peer_.find(it->second.peer);
    if (--peer->second == 0) per_peer_.erase(peer);
    waiting_.erase(it);
  }

  const std::size_t per_peer_limit_;
  const std::size_t total_limit_;
  std::mutex mutex_;  // guards everything below and every connection's ticket
  std::uint64_t last_ticket_ = 0;
  std::map<std::uint64_t, Waiting> waiting_;  // by ticket: oldest first
  std::map<asio::ip::address, std::size_t> per_peer_;
};

// Slots for admitted requests. A request that finds none waits in line; a
// freed slot goes straight to the first in line.
class Slots {
 public:
  explicit Slots(std::size_t n) : free_(n) {}

  // A slot taken by `acquire`, given back when dropped.
  class Held {
   public:
    explicit Held(Slots& slots) : slots_(slots) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { slots_.release(); }

   private:
    Slots& slots_;
  };

  asio::awaitable<void> acquire() {
    auto turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0) {
        --free_;
        co_return;
      }
      line_.push_back(turn);
    }
    // Woken by `release`, whose cancel runs on this strand and so never
    // before the wait has begun.
    co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void release() {
    std::shared_ptr<asio::steady_timer> next;
    {
      std::lock_guard lock(mutex_);
      if (line_.empty()) {
        ++free_;
        return;
      }
      next = std::move(line_.front());
      line_.pop_front();
    }
    asio::post(next->get_executor(), [next] { next->cancel(); });
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::size_t free_;
  std::deque<std::shared_ptr<asio::steady_timer>> line_;
};

// The listener, its limits, and the state its connections share. `acceptor`,
// `wake` and `stopped` are touched on the acceptor's strand only; `open` is
// also given back from the connections' own strands.
struct AcceptState {
  AcceptState(tcp::acceptor a, asio::any_io_executor connections, HttpLimits l)
      : acceptor(std::move(a)),
        wake(acceptor.get_executor()),
        connection_ex(std::move(connections)),
        limits(l),
        lobby(l.waiting_per_peer, l.waiting),
        slots(l.serving) {}
  tcp::acceptor acceptor;
  asio::steady_timer wake;
  asio::any_io_executor connection_ex;
  const HttpLimits limits;
  Lobby lobby;
  Slots slots;
  std::atomic<std::size_t> open{0};
  bool stopped = false;
};

}  // namespace detail

namespace {

using detail::AcceptState;
using detail::GrantState;
using detail::HttpInner;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// One open connection's share of the limit, given back when the connection
// ends. The accept loop waits only when all permits are out, so only the
// permit that frees the first one has to wake it.
class Permit {
 public:
  explicit Permit(std::shared_ptr<AcceptState> s) : state_(std::move(s)) { ++state_->open; }
  Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (!state_) return;
    if (state_->open.fetch_sub(1) == state_->limits.open)
      asio::post(state_->acceptor.get_executor(), [s = state_] { s->wake.cancel(); });
  }
  AcceptState& state() const { return *state_; }

 private:
  std::shared_ptr<AcceptState> state_;
};

// Closes connections pushed out of the lobby, each on its own strand.
void close_all(std::vector<std::shared_ptr<detail::Connection>> pushed_out) {
  for (auto& c : pushed_out) {
    auto ex = c->stream.get_executor();
    asio::post(ex, [c = std::move(c)] { c->stream.close(); });
  }
}

// --- responses --------------------------------------------------------------

Response json_response(bhttp::status status, std::string body) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response refusal(bhttp::status status, std::string message) {
  return json_response(status,
                       proto::jsonrpc::write_error(json::Node(), proto::jsonrpc::kInvalidRequest, std::move(message)));
}

Response empty(bhttp::status status) {
  Response res{status, 11};
  res.prepare_payload();
  return res;
}

// --- request checks ---------------------------------------------------------

// The first value of a header, when it is made of visible ASCII and tabs.
std::optional<std::string_view> header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A page in a browser could otherwise reach the endpoint through a name that
// resolves to the loopback; only the loopback names with our port pass.
bool host_allowed(const Request& req, std::uint16_t port) {
  auto host = header(req, "host");
  if (!host) return false;
  std::string h(trim(*host));
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
    if (h == std::string(name) + suffix) return true;
  return false;
}

// Every grant is visited and every same-length token compared over all its
// bytes, so the time taken tells nothing about which bytes matched.
std::shared_ptr<GrantState> find_grant(HttpInner& inner, const Request& req) {
  auto value = header(req, "authorization");
  if (!value || !value->starts_with("Bearer ")) return nullptr;
  std::string_view token = trim(value->substr(7));
  if (token.empty()) return nullptr;
  std::shared_ptr<GrantState> found;
  std::lock_guard lock(inner.mutex);
  for (const auto& g : inner.grants) {
    if (rpc::constant_time_equal(g->token, token) && !found) found = g;
  }
  return found;
}

std::shared_ptr<Tools> tools_for(HttpInner& inner, GrantState& grant) {
  std::call_once(grant.tools_once, [&] { grant.tools = inner.factory(grant.origin); });
  return grant.tools;
}

std::string_view path_of(std::string_view target) {
  target = target.substr(0, target.find('?'));
  return target.empty() ? std::string_view("/") : target;
}

// The checks that need only the request's header, in the order they run.
// A browser's "Origin" is refused before anything else is looked at.
std::variant<Response, std::shared_ptr<GrantState>> admit(HttpInner& inner, const Request& req) {
  if (req.find(bhttp::field::origin) != req.end()) return refusal(bhttp::status::forbidden, "origin not allowed");
  if (!host_allowed(req, inner.port)) return refusal(bhttp::status::forbidden, "host not allowed");
  if (path_of(req.target()) != "/mcp") return empty(bhttp::status::not_found);
  if (req.method() != bhttp::verb::post) {
    auto res = empty(bhttp::status::method_not_allowed);
    res.set(bhttp::field::allow, "POST");
    return res;
  }
  auto grant = find_grant(inner, req);
  if (!grant) {
    auto res = refusal(bhttp::status::unauthorized, "missing or wrong token");
    res.set(bhttp::field::www_authenticate, "Bearer");
    return res;
  }
  return grant;
}

std::string shown(const json::Node* v) {
  return v ? json::to_text(*v) : std::string("-");
}

asio::awaitable<Response> answer(HttpInner& inner, std::shared_ptr<GrantState> grant, const Request& req) {
  namespace rpc_message = proto::jsonrpc;
  auto message = rpc_message::classify_text(req.body());
  if (auto* bad = std::get_if<rpc_message::Invalid>(&message))
    co_return json_response(bhttp::status::bad_request, rpc_message::write_error(json::Node(), bad->code, bad->reason));
  // This endpoint asks nothing, so an answer is to nothing: taken and
  // dropped, as the standard-stream transports do.
  if (std::holds_alternative<rpc_message::Response>(message)) co_return empty(bhttp::status::accepted);

  auto* request = std::get_if<rpc_message::Request>(&message);
  auto* notification = std::get_if<rpc_message::Notification>(&message);
  const std::string& method = request ? request->method : notification->method;
  const json::Node& params = request ? *request->params : *notification->params;
  const std::string chat = grant->origin.chat_id.value_or("-");
  if (method == "initialize") {
    TAVIK_LOG_INFO(kTarget, "agent MCP: legacy initialize", {"chat", chat},
                   {"version", shown(params.find("protocolVersion"))}, {"client", shown(params.find("clientInfo"))},
                   {"header", std::string(header(req, "mcp-protocol-version").value_or("-"))});
  } else {
    TAVIK_LOG_DEBUG(kTarget, "agent MCP request", {"chat", chat}, {"method", method}, {"era", "-"});
  }

  // Nothing runs for a notification that could still be cancelled, so each
  // is only acknowledged.
  if (!request) co_return empty(bhttp::status::accepted);

  auto tools = tools_for(inner, *grant);
  auto reply = co_await jsonrpc::handle_method(std::move(tools), std::move(*request));
  co_return json_response(bhttp::status::ok, std::move(reply));
}

bool loopback_peer(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

void connection_ended(const error_code& ec) {
  TAVIK_LOG_DEBUG(kTarget, "mcp http: connection ended", {"error", ec.message()});
}

// Reads and drops what a client still sends after a refusal, so that closing
// the socket with unread data does not reset the connection before the
// client has read the response.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  std::vector<char> scratch(64 * 1024);
  std::size_t dropped = 0;
  stream.expires_after(kLingerLimit);
  while (dropped <= kHttpBodyLimit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    dropped += n;
  }
}

// Reads the next request head. A new connection (`fresh`) has the head
// deadline from now; a kept-alive one first has the idle deadline for the
// request to begin. Either waits in the lobby meanwhile, from which it may
// be pushed out: then, or on any failure, it gives an error.
asio::awaitable<error_code> read_head(detail::Connection& c, AcceptState& s, beast::flat_buffer& buffer,
                                      bhttp::request_parser<bhttp::string_body>& parser, bool fresh) {
  if (!fresh) close_all(s.lobby.enter(c.shared_from_this()));
  error_code ec;
  if (!fresh && buffer.size() == 0) {
    c.stream.expires_after(s.limits.idle);
    auto [idle_ec, n] = co_await c.stream.async_read_some(buffer.prepare(1024), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    ec = idle_ec;
  }
  if (!ec) {
    c.stream.expires_after(s.limits.head);
    auto [head_ec, n] = co_await bhttp::async_read_header(c.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    ec = head_ec;
  }
  c.stream.expires_never();
  if (!s.lobby.leave(c) && !ec) ec = asio::error::operation_aborted;
  co_return ec;
}

// The permit is held for the life of the connection; a serving slot only
// from the admission of a request to the end of its response.
asio::awaitable<void> serve_socket(std::shared_ptr<detail::Connection> conn, std::shared_ptr<HttpInner> inner,
                                   Permit permit) {
  AcceptState& s = permit.state();
  beast::tcp_stream& stream = conn->stream;
  error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  for (bool fresh = true;; fresh = false) {
    bhttp::request_parser<bhttp::string_body> parser;
    // The size of the body is judged after the request is admitted, so an
    // unauthorised sender learns nothing from it.
    parser.body_limit(boost::none);
    if (auto read_ec = co_await read_head(*conn, s, buffer, parser, fresh)) {
      if (read_ec != bhttp::error::end_of_stream && read_ec != asio::error::eof) connection_ended(read_ec);
      co_return;
    }

    Response res;
    bool keep = parser.get().keep_alive();
    auto admitted = admit(*inner, parser.get());
    std::optional<detail::Slots::Held> slot;
    if (auto* refused = std::get_if<Response>(&admitted)) {
      res = std::move(*refused);
    } else if (auto length = parser.content_length(); length && *length > kHttpBodyLimit) {
      res = refusal(bhttp::status::payload_too_large, "request too large");
    } else {
      co_await s.slots.acquire();
      slot.emplace(s.slots);
      parser.body_limit(kHttpBodyLimit);  // chunked bodies are counted as they come
      auto [body_ec, m] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (body_ec)
        res = refusal(bhttp::status::payload_too_large, "request too large");
      else
        res = co_await answer(*inner, std::get<std::shared_ptr<GrantState>>(std::move(admitted)), parser.get());
    }
    // A body left unread would be taken for the next request.
    const bool body_read = parser.is_done();
    keep = keep && body_read;
    res.keep_alive(keep);
    auto [write_ec, w] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    slot.reset();
    if (write_ec) {
      connection_ended(write_ec);
      co_return;
    }
    if (!keep) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!body_read) {
        // Draining is waiting too: it may be pushed out like any other.
        close_all(s.lobby.enter(conn));
        co_await drain(stream);
        s.lobby.leave(*conn);
      }
      co_return;
    }
  }
}

// Pauses after failed accepts, doubling the pause each time, and reports
// each burst of failures once, with their number, when it ends.
class AcceptFailures {
 public:
  std::chrono::milliseconds failed(const error_code& ec) {
    if (count_++ == 0) first_ = ec.message();
    auto pause = pause_;
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLastAcceptPause);
    return pause;
  }
  void ended() {
    if (count_ == 0) return;
    TAVIK_LOG_WARN(kTarget, "mcp http: accept failed", {"error", first_}, {"failures", count_});
    count_ = 0;
    pause_ = kFirstAcceptPause;
  }

 private:
  std::size_t count_ = 0;
  std::string first_;
  std::chrono::milliseconds pause_ = kFirstAcceptPause;
};

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptState> s, std::weak_ptr<HttpInner> weak) {
  AcceptFailures failures;
  for (;;) {
    while (s->open.load() >= s->limits.open && !s->stopped) {
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (s->stopped) break;
    Permit permit(s);
    auto [ec, socket] = co_await s->acceptor.async_accept(asio::make_strand(s->connection_ex),
                                                          asio::as_tuple(asio::use_awaitable));
    if (s->stopped) break;
    if (ec) {
      s->wake.expires_after(failures.failed(ec));
      co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failures.ended();
    auto peer = socket.remote_endpoint(ec);
    if (ec || !loopback_peer(peer.address())) continue;  // closed without a byte sent
    auto inner = weak.lock();
    if (!inner) break;
    auto conn = std::make_shared<detail::Connection>(std::move(socket), peer.address());
    // Entered here rather than in the connection's own task, so the lobby's
    // order is the order of arrival.
    close_all(s->lobby.enter(conn));
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, serve_socket(std::move(conn), std::move(inner), std::move(permit)), asio::detached);
  }
  failures.ended();
  error_code ignored;
  s->acceptor.close(ignored);
}

std::expected<tcp::acceptor, error_code> listen_on(asio::any_io_executor ex, const tcp::endpoint& at) {
  tcp::acceptor a(ex);
  error_code ec;
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

}  // namespace

// --- grants -----------------------------------------------------------------

Grant::Grant(std::weak_ptr<detail::HttpInner> server, std::shared_ptr<detail::GrantState> state)
    : server_(std::move(server)), state_(std::move(state)) {}

Grant::Grant(Grant&& o) noexcept : server_(std::move(o.server_)), state_(std::move(o.state_)) {}

Grant& Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    revoke();
    server_ = std::move(o.server_);
    state_ = std::move(o.state_);
  }
  return *this;
}

Grant::~Grant() {
  revoke();
}

void Grant::revoke() {
  if (!state_) return;
  auto state = std::move(state_);
  auto inner = server_.lock();
  if (!inner) return;
  std::lock_guard lock(inner->mutex);
  std::erase(inner->grants, state);
}

const std::string& Grant::token() const {
  return state_->token;
}

const Origin& Grant::origin() const {
  return state_->origin;
}

// --- server -----------------------------------------------------------------

McpHttpServer::McpHttpServer(std::shared_ptr<detail::HttpInner> inner, std::shared_ptr<detail::AcceptState> accept)
    : inner_(std::move(inner)), accept_(std::move(accept)) {}

McpHttpServer::~McpHttpServer() {
  asio::post(accept_->acceptor.get_executor(), [s = accept_] {
    s->stopped = true;
    error_code ignored;
    s->acceptor.close(ignored);
    s->wake.cancel();
  });
}

std::uint16_t McpHttpServer::port() const {
  return inner_->port;
}

base::IoResult<Grant> McpHttpServer::grant(Origin origin) {
  auto token = rpc::generate_token();
  if (!token) return std::unexpected(token.error());
  TAVIK_LOG_DEBUG(kTarget, "agent MCP grant issued", {"chat", origin.chat_id.value_or("-")});
  auto state = std::make_shared<detail::GrantState>(std::move(*token), std::move(origin));
  {
    std::lock_guard lock(inner_->mutex);
    inner_->grants.push_back(state);
  }
  return Grant(inner_, std::move(state));
}

asio::awaitable<std::expected<std::shared_ptr<McpHttpServer>, BindError>> McpHttpServer::bind_with(
    asio::any_io_executor ex, std::string host, std::uint16_t port, ToolsFactory factory, HttpLimits limits) {
  tcp::resolver resolver(ex);
  // Named, not a temporary of the co_await expression: g++ 12 mishandles
  // temporaries that live across a suspension.
  const std::string service = std::to_string(port);
  auto [resolve_ec, found] =
      co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return std::unexpected(BindError{resolve_ec.message()});

  std::optional<tcp::acceptor> bound;
  std::optional<BindError> last;
  for (const auto& entry : found) {
    auto a = listen_on(asio::make_strand(ex), entry.endpoint());
    if (a) {
      bound.emplace(std::move(*a));
      break;
    }
    last = BindError{a.error().message()};
  }
  if (!bound) co_return std::unexpected(last.value_or(BindError{"could not resolve to any address"}));
  error_code ec;
  auto local = bound->local_endpoint(ec);
  if (ec) co_return std::unexpected(BindError{ec.message()});

  auto inner = std::make_shared<HttpInner>(std::move(factory), local.port());
  auto accept = std::make_shared<AcceptState>(std::move(*bound), ex, limits);
  asio::co_spawn(accept->acceptor.get_executor(), accept_loop(accept, inner), asio::detached);
  TAVIK_LOG_INFO(kTarget, "agent MCP endpoint listening", {"port", local.port()});
  co_return std::make_shared<McpHttpServer>(std::move(inner), std::move(accept));
}

}  // namespace tavik::mcp
