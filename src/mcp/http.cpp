#include "mcp/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/accept_failures.hpp"
#include "async/channel.hpp"
#include "async/run_on.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "mcp/jsonrpc.hpp"
#include "platform/spawn.hpp"
#include "proto/jsonrpc.hpp"
#include "proto/unicode.hpp"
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

}  // namespace

namespace detail {

// Slots of which at most `per_owner` go to one owner at once. A caller that
// finds none it may take waits in line; a freed slot goes straight to the
// first in line whose owner is under its share, so an owner at its share
// holds up only its own callers, never those behind them.
class Slots : public std::enable_shared_from_this<Slots> {
 public:
  // Whose slots are counted together. `held` is guarded by the lock of the
  // Slots it is counted in.
  struct Owner {
    std::size_t held = 0;
  };

  Slots(std::size_t total, std::size_t per_owner) : per_owner_(per_owner), free_(total) {}

  // A slot taken by `acquire`, given back when dropped; it keeps its Slots.
  class Held {
   public:
    Held(std::shared_ptr<Slots> slots, std::shared_ptr<Owner> owner)
        : slots_(std::move(slots)), owner_(std::move(owner)) {}
    Held(Held&& o) noexcept = default;
    Held& operator=(Held&& o) noexcept {
      if (this != &o) {
        give_back();
        slots_ = std::move(o.slots_);
        owner_ = std::move(o.owner_);
      }
      return *this;
    }
    ~Held() { give_back(); }

   private:
    void give_back() {
      if (slots_) std::exchange(slots_, nullptr)->release(owner_);
    }

    std::shared_ptr<Slots> slots_;
    std::shared_ptr<Owner> owner_;
  };

  // A slot for `owner` at once, when one is free for it, as `acquire` takes
  // one without waiting; none otherwise. Saves the wait's coroutine.
  std::optional<Held> try_acquire(const std::shared_ptr<Owner>& owner) {
    std::lock_guard lock(mutex_);
    if (free_ == 0 || !may_take(owner.get())) return std::nullopt;
    --free_;
    take(owner.get());
    return Held(shared_from_this(), owner);
  }

  // A slot for `owner` (none: counted in no share); nothing when the wait
  // is cancelled first. Awaited on a strand only: the wake-up `release`
  // posts runs there, and so never before the wait has begun.
  asio::awaitable<std::optional<Held>> acquire(std::shared_ptr<Owner> owner) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0 && may_take(owner.get())) {
        --free_;
        take(owner.get());
        co_return Held(shared_from_this(), std::move(owner));
      }
      waiter = std::make_shared<Waiter>(strand, owner);
      line_.push_back(waiter);
    }
    co_await waiter->turn.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mutex_);
      // Cancelled before any slot came its way: no slot may go to it later.
      if (!waiter->granted) {
        std::erase(line_, waiter);
        co_return std::nullopt;
      }
    }
    co_return Held(shared_from_this(), std::move(owner));
  }

 private:
  struct Waiter {
    Waiter(asio::any_io_executor ex, std::shared_ptr<Owner> o)
        : turn(std::move(ex), asio::steady_timer::time_point::max()), owner(std::move(o)) {}
    asio::steady_timer turn;
    const std::shared_ptr<Owner> owner;
    bool granted = false;  // guarded by the lock
  };

  bool may_take(const Owner* owner) const { return !owner || owner->held < per_owner_; }
  void take(Owner* owner) {
    if (owner) ++owner->held;
  }

  void release(const std::shared_ptr<Owner>& owner) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (owner) --owner->held;
      auto it = std::find_if(line_.begin(), line_.end(), [&](const auto& w) { return may_take(w->owner.get()); });
      if (it == line_.end()) {
        ++free_;
        return;
      }
      next = std::move(*it);
      line_.erase(it);
      next->granted = true;
      take(next->owner.get());
    }
    asio::post(next->turn.get_executor(), [next] { next->turn.cancel(); });
  }

  const std::size_t per_owner_;
  std::mutex mutex_;  // guards everything below and the owners' counts
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> line_;
};

struct GrantState {
  GrantState(std::string t, Origin o, std::size_t calls_at_once, std::size_t waits_at_once)
      : token(std::move(t)),
        origin(std::move(o)),
        calls(std::make_shared<Slots>(calls_at_once, calls_at_once)),
        waits(std::make_shared<Slots>(waits_at_once, waits_at_once)) {}
  const std::string token;
  const Origin origin;
  // Its share of the endpoint: the serving slots it holds, its requests
  // under way, the turns of its tool calls and the places of its waits.
  const std::shared_ptr<Slots::Owner> serving = std::make_shared<Slots::Owner>();
  std::atomic<std::size_t> under_way{0};
  // Set once the grant has left the server's list; its token is refused.
  std::atomic<bool> revoked{false};
  const std::shared_ptr<Slots> calls;
  const std::shared_ptr<Slots> waits;
  // Made on the grant's first request; concurrent first requests make one.
  std::once_flag tools_once;
  std::shared_ptr<Tools> tools;
  // Its tool calls by request key, and its subscription streams by number.
  const std::shared_ptr<jsonrpc::InFlight> in_flight = std::make_shared<jsonrpc::InFlight>();
  std::mutex listens_mutex;
  std::map<std::uint64_t, jsonrpc::Abort> listens;
  std::atomic<std::uint64_t> next_listen{0};
};

struct HttpInner {
  HttpInner(ToolsFactory f, std::uint16_t p, const HttpLimits& l, asio::any_io_executor b)
      : factory(std::move(f)),
        port(p),
        keep_alive(l.keep_alive),
        progress(l.progress),
        calls_per_grant(l.calls_per_grant),
        waits_per_grant(l.waits_per_grant),
        builders(std::move(b)) {}
  const ToolsFactory factory;
  const std::uint16_t port;
  const std::chrono::milliseconds keep_alive;
  const std::chrono::milliseconds progress;
  const std::size_t calls_per_grant;
  const std::size_t waits_per_grant;
  // Where heavy calls run.
  const asio::any_io_executor builders;
  // Guards `grants` alone; held only to append, remove or scan, never while
  // a tool set is made or a request runs.
  std::mutex mutex;
  std::vector<std::shared_ptr<GrantState>> grants;
  // An agent may greet the endpoint as often as it likes: a few greetings
  // per window are logged, the rest counted.
  base::RepeatedLog legacy_greetings{base::LogLevel::Info, kTarget, "agent MCP: legacy initialize",
                                     "agent MCP: left out repeated lines"};
  base::RepeatedLog modern_greetings{base::LogLevel::Info, kTarget, "agent MCP: modern discover",
                                     "agent MCP: left out repeated lines"};
};

// What the endpoint reads of a request: its method and target, the first
// value of each header it looks at (a header met again later is not
// looked at), and its body. A connection reads each of its requests into
// the one it keeps, so that a request no bigger than the ones before it
// is read without allocating.
struct Request {
  enum Header : std::size_t {
    kHost,
    kAuthorization,
    kOrigin,
    kAccept,
    kConnection,
    kProtocolVersion,  // MCP-Protocol-Version
    kMethod,           // Mcp-Method
    kName,             // Mcp-Name
    kExpect,
    kHeaders
  };

  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  unsigned version = 11;
  std::string target;
  std::array<bool, kHeaders> present{};
  std::array<std::string, kHeaders> values;
  std::string body;

  // Its header's first value as it came, when there is one.
  std::optional<std::string_view> raw(Header h) const {
    if (!present[h]) return std::nullopt;
    return std::string_view(values[h]);
  }
  // The meaning Beast's message gives the Connection header: HTTP/1.1
  // keeps the connection unless its first Connection header says
  // "close"; HTTP/1.0 only when it says "keep-alive".
  bool keep_alive() const {
    const auto connection = raw(kConnection);
    if (version < 11)
      return connection && boost::beast::http::token_list{{connection->data(), connection->size()}}.exists("keep-alive");
    return !connection || !boost::beast::http::token_list{{connection->data(), connection->size()}}.exists("close");
  }
  // Ready for the next request; what it kept of a big one is given back.
  void clear() {
    constexpr std::size_t kKept = 64 * 1024;
    method = boost::beast::http::verb::unknown;
    version = 11;
    target.clear();
    present.fill(false);
    for (auto& v : values) v.clear();
    if (body.capacity() > kKept) std::string().swap(body);
    body.clear();
  }
};

// One open connection. The stream, the watchdog and what goes with them are
// used on the connection's strand only; `ticket` is guarded by the lobby's
// lock.
struct Connection : std::enable_shared_from_this<Connection> {
  using Clock = std::chrono::steady_clock;
  Connection(tcp::socket socket, asio::ip::address from)
      : stream(std::move(socket)),
        peer(std::move(from)),
        fd(stream.socket().native_handle()),
        watchdog(stream.get_executor()) {}
  beast::tcp_stream stream;
  const asio::ip::address peer;
  // The socket's descriptor, for the lobby to look at from another strand;
  // it stays open as long as the connection lives.
  const int fd;
  std::uint64_t ticket = 0;  // its place in the lobby, while it waits there

  // Whether the client has sent bytes the connection has not read yet.
  bool unread() const {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // What the connection waits for now must have come by `deadline` (max:
  // nothing is timed). The one timer is due at `due` (max: not waiting);
  // it looks at `deadline` only then, so moving the deadline later costs
  // nothing. `expired` says that the deadline passed and the socket's
  // operations were cancelled for it.
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point due = Clock::time_point::max();
  bool expired = false;
  // The grant its last admitted request presented.
  std::shared_ptr<GrantState> last_grant;
  // A small answer is put together here, whole, to leave in one write.
  std::string out;
  // The request being read or answered.
  Request request;
};

// The connections that have not sent a whole request head, oldest first.
// They are the ones a flood of stalled connections consists of, so they are
// what gets closed when too many wait; a connection that has sent its head
// leaves the lobby and can no longer be pushed out. Only a stalled one is
// pushed out: one that has waited `arriving` (a burst's connections all
// arrive at once, their heads right behind them) with nothing unread (a
// head that came while its connection's task had no turn yet is a request
// already sent, and is served).
class Lobby {
 public:
  using Clock = std::chrono::steady_clock;
  Lobby(std::size_t limit, std::chrono::milliseconds arriving) : limit_(limit), arriving_(arriving) {}

  // Puts `c` at the back; gives the connections pushed out to make room,
  // which the caller closes.
  std::vector<std::shared_ptr<Connection>> enter(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    c->ticket = ++last_ticket_;
    waiting_.emplace(c->ticket, Waiting{c, Clock::now()});
    return make_room();
  }

  // Pushes out stalled connections while more than the limit wait, as
  // `enter` does; for when no connection enters because accepting waits.
  std::vector<std::shared_ptr<Connection>> trim() {
    std::lock_guard lock(mutex_);
    return make_room();
  }

  // Takes `c` out; false when it was pushed out meanwhile.
  bool leave(Connection& c) {
    std::lock_guard lock(mutex_);
    return waiting_.erase(c.ticket) == 1;
  }

 private:
  struct Waiting {
    std::weak_ptr<Connection> conn;
    Clock::time_point since;
  };

  std::vector<std::shared_ptr<Connection>> make_room() {
    std::vector<std::shared_ptr<Connection>> out;
    const auto stalled_before = Clock::now() - arriving_;
    for (auto it = waiting_.begin(); waiting_.size() > limit_ && it != waiting_.end();) {
      // In order of entry: the rest came later still.
      if (it->second.since > stalled_before) break;
      auto c = it->second.conn.lock();
      if (c && c->unread()) {
        ++it;
        continue;
      }
      if (c) out.push_back(std::move(c));
      it = waiting_.erase(it);
    }
    return out;
  }

  const std::size_t limit_;
  const std::chrono::milliseconds arriving_;
  std::mutex mutex_;  // guards everything below and every connection's ticket
  std::uint64_t last_ticket_ = 0;
  std::map<std::uint64_t, Waiting> waiting_;  // by ticket: oldest first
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
        lobby(l.waiting, l.arriving),
        slots(std::make_shared<Slots>(l.serving, l.serving_per_grant)) {}
  tcp::acceptor acceptor;
  asio::steady_timer wake;
  asio::any_io_executor connection_ex;
  const HttpLimits limits;
  Lobby lobby;
  const std::shared_ptr<Slots> slots;
  std::atomic<std::size_t> open{0};
  bool stopped = false;
};

}  // namespace detail

namespace {

using detail::AcceptState;
using detail::GrantState;
using detail::HttpInner;
using detail::Request;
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

// A strand of its own for a new connection. Over the executor of a thread
// pool or an I/O context the strand holds that executor as it is, rather
// than behind another type-erased one, so that handing its handlers on does
// not make (and allocate) a new erased executor each time. And what the
// strand hands on from one of that context's threads is a continuation of
// the work there: it runs on that same thread once the handler at hand has
// returned, instead of waking another thread for it (a connection's work is
// one thing after another; the tail of a call's task, for one, comes after
// the connection's own handler).
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (const auto* pool = ex.target<asio::thread_pool::executor_type>())
    return asio::make_strand(asio::prefer(*pool, asio::execution::relationship.continuation));
  if (const auto* context = ex.target<asio::io_context::executor_type>())
    return asio::make_strand(asio::prefer(*context, asio::execution::relationship.continuation));
  return asio::make_strand(ex);
}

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
std::optional<std::string_view> header(const Request& req, Request::Header name) {
  auto raw = req.raw(name);
  if (!raw) return std::nullopt;
  std::string_view v = *raw;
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
  auto host = header(req, Request::kHost);
  if (!host) return false;
  const std::string_view h = trim(*host);
  std::array<char, 8> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
  const std::string_view number(digits.data(), static_cast<std::size_t>(end - digits.data()));
  const auto same_letters = [](std::string_view a, std::string_view b) {
    // Visible ASCII by now: only its capitals have small letters.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
  };
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (h.size() == name.size() + 1 + number.size() && same_letters(h.substr(0, name.size()), name) &&
        h[name.size()] == ':' && h.substr(name.size() + 1) == number)
      return true;
  }
  return false;
}

// Every grant is visited and every same-length token compared over all its
// bytes, so the time taken tells nothing about which bytes matched. A
// connection's requests present one token as a rule: the grant of its last
// request (`last`) is compared first, alone, and so answers only whether the
// token is the one this connection presented before.
std::shared_ptr<GrantState> find_grant(HttpInner& inner, const Request& req, std::shared_ptr<GrantState>& last) {
  auto value = header(req, Request::kAuthorization);
  if (!value || !value->starts_with("Bearer ")) return nullptr;
  std::string_view token = trim(value->substr(7));
  if (token.empty()) return nullptr;
  if (last && last->revoked.load()) last.reset();
  if (last && rpc::constant_time_equal(last->token, token)) return last;
  std::shared_ptr<GrantState> found;
  {
    std::lock_guard lock(inner.mutex);
    for (const auto& g : inner.grants) {
      if (rpc::constant_time_equal(g->token, token) && !found) found = g;
    }
  }
  if (found) last = found;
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
std::variant<Response, std::shared_ptr<GrantState>> admit(HttpInner& inner, const Request& req,
                                                         std::shared_ptr<GrantState>& last_grant) {
  if (req.present[Request::kOrigin]) return refusal(bhttp::status::forbidden, "origin not allowed");
  if (!host_allowed(req, inner.port)) return refusal(bhttp::status::forbidden, "host not allowed");
  if (path_of(req.target) != "/mcp") return empty(bhttp::status::not_found);
  if (req.method != bhttp::verb::post) {
    auto res = empty(bhttp::status::method_not_allowed);
    res.set(bhttp::field::allow, "POST");
    return res;
  }
  auto grant = find_grant(inner, req, last_grant);
  if (!grant) {
    auto res = refusal(bhttp::status::unauthorized, "missing or wrong token");
    res.set(bhttp::field::www_authenticate, "Bearer");
    return res;
  }
  return grant;
}

// --- the JSON-RPC exchange --------------------------------------------------

constexpr std::array<std::string_view, 1> kModernVersions = {"2026-07-28"};
constexpr std::array<std::string_view, 4> kLegacyVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::int64_t kUnsupportedVersion = -32022;
constexpr std::int64_t kHeaderMismatch = -32020;
constexpr std::size_t kStreamQueue = 16;
constexpr std::uint64_t kTtlMs = 30000;
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
using Clock = std::chrono::steady_clock;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void write_server_info(json::Writer& w) {
  w.begin_object();
  w.key("name");
  w.string("tavik");
  w.key("version");
  w.string(base::kVersion);
  w.end_object();
}

void write_supported(json::Writer& w) {
  w.begin_array();
  for (auto v : kModernVersions) w.string(v);
  for (auto v : kLegacyVersions) w.string(v);
  w.end_array();
}

// A value the agent sent, as the log shows it: an excerpt of its JSON text.
std::string shown(const json::Node* v) {
  return v ? base::log_excerpt(json::to_text(*v)) : std::string("-");
}

const json::Node* member(const json::Node* v, std::string_view key) {
  return v ? v->find(key) : nullptr;
}

// The modern protocol version a request announces in
// params["_meta"]["io.modelcontextprotocol/protocolVersion"], if any.
std::optional<std::string_view> era(const json::Node& params) {
  const json::Node* meta = params.find("_meta");
  const json::Node* v = member(meta, "io.modelcontextprotocol/protocolVersion");
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The object `node`, with `key` given `value` in place, or last when new.
void write_with(json::Writer& w, const json::Node& node, std::string_view key, const std::function<void()>& value) {
  w.begin_object();
  bool seen = false;
  for (const json::Member& m : node.members()) {
    w.key(m.name());
    if (m.name() == key) {
      value();
      seen = true;
    } else {
      w.value(m.value);
    }
  }
  if (!seen) {
    w.key(key);
    value();
  }
  w.end_object();
}

// A reply decorated for modern clients: its result gets "resultType" and the
// server information in "_meta", a tool list the cache hints too.
std::string modernize(std::string reply, std::string_view method) {
  auto parsed = json::parse(reply, json::ParseOptions{.max_depth = 1u << 20});
  if (!parsed) return reply;
  const json::Node& whole = **parsed;
  const json::Node* result = whole.find("result");
  if (!whole.is_object() || !result || !result->is_object()) return reply;
  const bool tool_list = method == "tools/list";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const json::Member& top : whole.members()) {
    w.key(top.name());
    if (top.name() != "result") {
      w.value(top.value);
      continue;
    }
    std::array<bool, 4> seen{};  // resultType, _meta, ttlMs, cacheScope
    auto write_meta = [&](const json::Node* meta) {
      if (!meta) {
        w.begin_object();
        w.key(kServerInfoKey);
        write_server_info(w);
        w.end_object();
      } else if (meta->is_object()) {
        write_with(w, *meta, kServerInfoKey, [&] { write_server_info(w); });
      } else {
        w.value(*meta);
      }
    };
    w.begin_object();
    for (const json::Member& m : top.value.members()) {
      w.key(m.name());
      if (m.name() == "resultType") {
        w.string("complete");
        seen[0] = true;
      } else if (m.name() == "_meta") {
        write_meta(&m.value);
        seen[1] = true;
      } else if (tool_list && m.name() == "ttlMs") {
        w.unsigned_integer(kTtlMs);
        seen[2] = true;
      } else if (tool_list && m.name() == "cacheScope") {
        w.string("private");
        seen[3] = true;
      } else {
        w.value(m.value);
      }
    }
    if (!seen[0]) {
      w.key("resultType");
      w.string("complete");
    }
    if (!seen[1]) {
      w.key("_meta");
      write_meta(nullptr);
    }
    if (tool_list && !seen[2]) {
      w.key("ttlMs");
      w.unsigned_integer(kTtlMs);
    }
    if (tool_list && !seen[3]) {
      w.key("cacheScope");
      w.string("private");
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

std::string discovery_reply(const json::Node& id, const Tools& tools) {
  const Origin& origin = tools.origin();
  std::string out;
  json::Writer w(out);
  jsonrpc::open_result(w, id);
  w.key("resultType");
  w.string("complete");
  w.key("supportedVersions");
  write_supported(w);
  w.key("capabilities");
  w.begin_object();
  w.key("tools");
  w.begin_object();
  w.key("listChanged");
  w.boolean(false);  // as `initialize` says: the list of a grant never changes
  w.end_object();
  w.end_object();
  w.key("_meta");
  w.begin_object();
  w.key(kServerInfoKey);
  write_server_info(w);
  w.end_object();
  w.key("instructions");
  w.string(jsonrpc::instructions(origin.chat_id.has_value() && origin.waits_on_background, origin.side_chats_only));
  w.key("ttlMs");
  w.unsigned_integer(kTtlMs);
  w.key("cacheScope");
  w.string("private");
  w.end_object();
  w.end_object();
  return out;
}

// Whether the core's reply is its unknown-method error.
bool unknown_method(const std::string& reply) {
  auto parsed = json::parse(reply, json::ParseOptions{.max_depth = 1u << 20});
  if (!parsed) return false;
  const json::Node* code = member((*parsed)->find("error"), "code");
  return code && code->kind() == json::Kind::Negative && code->as_negative() == proto::jsonrpc::kMethodNotFound;
}

Response unsupported_version(const json::Node& id, std::string_view version) {
  std::string data;
  json::Writer w(data);
  w.begin_object();
  w.key("supported");
  write_supported(w);
  w.key("requested");
  w.string(version);
  w.end_object();
  auto value = json::parse(data);
  return json_response(bhttp::status::bad_request,
                       proto::jsonrpc::write_error(id, proto::jsonrpc::Error{kUnsupportedVersion,
                                                                              "Unsupported protocol version", *value}));
}

// An Mcp-Name value: "=?base64?<standard base64 of UTF-8 text>?=", or the
// name itself. None when the encoded form does not decode.
std::optional<std::string> decode_name(std::string_view v) {
  constexpr std::string_view kOpen = "=?base64?";
  constexpr std::string_view kClose = "?=";
  if (v.size() < 11 || !v.starts_with(kOpen) || !v.ends_with(kClose)) return std::string(v);
  auto decoded = base::base64_decode(v.substr(kOpen.size(), v.size() - kOpen.size() - kClose.size()));
  if (!decoded || !base::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

// A modern request must mirror its version, its method and the name it acts
// on into headers; the 400 to send when it does not.
std::optional<Response> check_modern_headers(const Request& req, const json::Node& id, std::string_view version,
                                             std::string_view method, const json::Node& params) {
  auto refuse = [&](std::string message) {
    return json_response(bhttp::status::bad_request,
                         jsonrpc::error_response(id, kHeaderMismatch, std::move(message)));
  };
  auto v = header(req, Request::kProtocolVersion);
  if (!v) return refuse("Missing MCP-Protocol-Version header");
  if (*v != version)
    return refuse("Header mismatch: MCP-Protocol-Version '" + proto::unicode::echoed_text(*v) +
                  "' does not match body '" + proto::unicode::echoed_text(version) + "'");
  auto m = header(req, Request::kMethod);
  if (!m) return refuse("Missing Mcp-Method header");
  if (*m != method)
    return refuse("Header mismatch: Mcp-Method '" + proto::unicode::echoed_text(*m) +
                  "' does not match body '" + proto::unicode::echoed_text(method) + "'");
  std::string_view named;
  if (method == "tools/call" || method == "prompts/get")
    named = "name";
  else if (method == "resources/read")
    named = "uri";
  const json::Node* body_name = named.empty() ? nullptr : params.find(named);
  if (!body_name || !body_name->is_string()) return std::nullopt;
  auto n = header(req, Request::kName);
  if (!n) return refuse("Missing Mcp-Name header");
  auto decoded = decode_name(*n);
  if (!decoded) return refuse("Malformed Mcp-Name header");
  if (*decoded != body_name->as_string())
    return refuse("Header mismatch: Mcp-Name header value '" + proto::unicode::echoed_text(*decoded) +
                  "' does not match body value '" + proto::unicode::echoed_text(body_name->as_string()) +
                  "'");
  return std::nullopt;
}

// --- streamed replies -------------------------------------------------------

// Owned by a streamed body: when the body goes, finished or dropped because
// the client hung up, its task stops and leaves the grant's table.
struct StreamGuard {
  jsonrpc::Abort abort;
  std::weak_ptr<GrantState> grant;
  std::optional<std::string> call_key;
  std::optional<std::uint64_t> listen_number;

  StreamGuard(jsonrpc::Abort a, std::weak_ptr<GrantState> g, std::optional<std::string> key,
              std::optional<std::uint64_t> number)
      : abort(std::move(a)), grant(std::move(g)), call_key(std::move(key)), listen_number(number) {}
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
  ~StreamGuard() {
    abort();
    auto g = grant.lock();
    if (!g) return;
    if (call_key) g->in_flight->remove(*call_key, abort);
    if (listen_number) {
      std::lock_guard lock(g->listens_mutex);
      auto it = g->listens.find(*listen_number);
      if (it != g->listens.end() && it->second == abort) g->listens.erase(it);
    }
  }
};

// One piece of a streamed body; the last one ends it. A call's reply carries
// the call's turn, so the turn is given back only once the reply has been
// written out or dropped with its body.
struct Piece {
  std::string bytes;
  bool last = false;
  std::optional<detail::Slots::Held> turn = std::nullopt;
  // `bytes` is one message, to go out framed as an event (so that a reply
  // is not copied into its frame first).
  bool event = false;
};

// A streamed answer: an event stream (`events`) or a bare JSON reply, its
// chunks, and what stops its task when the body goes.
struct Streamed {
  bool events = false;
  async::Receiver<Piece> chunks;
  std::unique_ptr<StreamGuard> guard;
};

using Answer = std::variant<Response, Streamed>;

void event_stream_headers(bhttp::response<bhttp::empty_body>& head) {
  head.set(bhttp::field::content_type, "text/event-stream");
  head.set(bhttp::field::cache_control, "no-cache");
  head.set("x-accel-buffering", "no");
}

// The head of a streamed answer: status 200, the headers of an event
// stream or of JSON, and a chunked body.
bhttp::response<bhttp::empty_body> stream_head(bool events, bool keep) {
  bhttp::response<bhttp::empty_body> head{bhttp::status::ok, 11};
  if (events)
    event_stream_headers(head);
  else
    head.set(bhttp::field::content_type, "application/json");
  head.keep_alive(keep);
  head.chunked(true);
  return head;
}

// The same head as it goes on the wire; there are only four.
std::string_view stream_head_bytes(bool events, bool keep) {
  static const std::array<std::string, 4> heads = [] {
    std::array<std::string, 4> out;
    for (int i = 0; i < 4; ++i) {
      const auto head = stream_head(i & 1, i & 2);
      bhttp::fields::writer fields(head, head.version(), head.result_int());
      for (asio::const_buffer b : beast::buffers_range(fields.get()))
        out[static_cast<std::size_t>(i)].append(static_cast<const char*>(b.data()), b.size());
    }
    return out;
  }();
  return heads[(events ? 1u : 0u) | (keep ? 2u : 0u)];
}

constexpr std::string_view kEventOpen = "event: message\ndata: ";
constexpr std::string_view kEventClose = "\n\n";

std::string event_frame(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 24);
  out += kEventOpen;
  out += json;
  out += kEventClose;
  return out;
}

using Chunks = async::Sender<Piece>;

// Sends keep-alives, and progress notifications when there is a token, into
// an event stream on the schedule of a call that started at `start`, until
// aborted, the body goes, or `done` is set.
rpc::Task<void> call_ticks(Clock::time_point start, std::optional<json::Value> token, Chunks chunks,
                           std::chrono::milliseconds keep_alive, std::chrono::milliseconds progress,
                           std::shared_ptr<std::atomic<bool>> done) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next_keep_alive = start + keep_alive;
  auto next_progress = start + progress;
  std::uint64_t count = 0;
  for (;;) {
    auto at = token ? std::min(next_keep_alive, next_progress) : next_keep_alive;
    timer.expires_at(at);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto now = Clock::now();
    if (now >= next_keep_alive) {
      next_keep_alive += keep_alive;
      if (done->load()) co_return;
      Piece beat{std::string(kKeepAlive)};
      const bool sent = co_await chunks.send(std::move(beat));
      if (!sent) co_return;
    }
    if (token && now >= next_progress) {
      next_progress += progress;
      if (done->load()) co_return;
      Piece note{event_frame(jsonrpc::progress_notification(**token, ++count))};
      const bool sent = co_await chunks.send(std::move(note));
      if (!sent) co_return;
    }
  }
}

struct CallRequest {
  std::shared_ptr<Tools> tools;
  proto::jsonrpc::Request request;
  std::optional<json::Value> token;
  bool events = false;
  bool modern = false;
  std::string key;
  std::chrono::milliseconds keep_alive;
  std::chrono::milliseconds progress;
  CallTraits traits;
  asio::any_io_executor builders;
  std::shared_ptr<detail::Slots> turns;  // the grant's
  std::shared_ptr<detail::Slots> waits;  // likewise
};

// The call's reply as it leaves: answered, cut to the reply cap and, for a
// modern client, decorated. All of it is work in proportion to the reply.
rpc::Task<std::string> build_reply(std::shared_ptr<Tools> tools, proto::jsonrpc::Request request, bool modern) {
  auto task = jsonrpc::handle_method(std::move(tools), std::move(request));
  std::string reply = co_await std::move(task);
  reply = jsonrpc::cap_reply(std::move(reply));
  if (modern) reply = modernize(std::move(reply), "tools/call");
  co_return reply;
}

// The keep-alives and progress of one call's event stream. Most tools answer
// long before the first tick is due, most of them before their task first
// waits: the timer for the first tick is set only when the task is still
// at work once it first waits (`arm`), and the task that sends the ticks
// starts only when that tick is due.
// Used on the call's strand only, but for `done`, which the ticks task reads.
struct CallTicks {
  CallTicks(const asio::any_io_executor& ex, std::optional<json::Value> t, std::chrono::milliseconds k,
            std::chrono::milliseconds p)
      : start(Clock::now()), token(std::move(t)), keep_alive(k), progress(p), first(ex) {}
  const Clock::time_point start;
  const std::optional<json::Value> token;
  const std::chrono::milliseconds keep_alive;
  const std::chrono::milliseconds progress;
  asio::steady_timer first;
  bool armed = false;
  jsonrpc::Abort ticks;
  const std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

  void arm(const std::shared_ptr<CallTicks>& self, Chunks chunks) {
    if (done->load() || armed) return;
    armed = true;
    first.expires_at(start + (token ? std::min(keep_alive, progress) : keep_alive));
    first.async_wait([self, chunks = std::move(chunks)](error_code ec) {
      if (ec || self->done->load()) return;
      self->ticks = jsonrpc::spawn_abortable(
          self->first.get_executor(),
          call_ticks(self->start, self->token, chunks, self->keep_alive, self->progress, self->done));
    });
  }
  void stop() {
    done->store(true);
    if (armed) first.cancel();
    ticks();
  }
};

rpc::Task<void> call_task(CallRequest call, Chunks chunks, std::weak_ptr<GrantState> grant, jsonrpc::Abort self,
                          std::shared_ptr<CallTicks> ticks) {
  struct StopTicks {
    CallTicks* ticks;
    ~StopTicks() {
      if (ticks) ticks->stop();
    }
  } stop{ticks.get()};
  // The call waits for a turn among its grant's before it does any work
  // (a wait for a place among its waits); one is there at once unless the
  // grant is at its share.
  const bool waits = call.traits.pace == CallTraits::Pace::Waits;
  std::optional<detail::Slots::Held> turn;
  std::optional<detail::Slots::Held> place;
  if (waits)
    place = call.waits->try_acquire(nullptr);
  else
    turn = call.turns->try_acquire(nullptr);
  if (!turn && !place) {
    if (waits)
      place = co_await call.waits->acquire(nullptr);
    else
      turn = co_await call.turns->acquire(nullptr);
  }
  if (!turn && !place) co_return;  // aborted while waiting
  auto building = build_reply(std::move(call.tools), std::move(call.request), call.modern);
  std::string reply;
  if (call.traits.load == CallTraits::Load::Heavy)
    reply = co_await async::run_on(call.builders, std::move(building));
  else
    reply = co_await std::move(building);
  if (waits) {
    // Done waiting: the reply is written out under a turn, like any other,
    // so the replies a grant leaves unread stay bounded.
    turn = call.turns->try_acquire(nullptr);
    if (!turn) turn = co_await call.turns->acquire(nullptr);
    if (!turn) co_return;
    place.reset();
  }
  if (ticks) ticks->stop();
  // Aborted meanwhile: it must not act on the reply (read here rather than
  // through jsonrpc::aborted, which would cost a coroutine of its own).
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  // The reply ends the body, whatever keep-alive may still be on its way.
  Piece chunk{std::move(reply), true, std::move(turn), call.events};
  co_await chunks.send(std::move(chunk));  // a body that is gone loses it
  if (auto g = grant.lock()) g->in_flight->remove(call.key, self);
  co_return;
}

rpc::Task<void> listen_task(std::string ack, Chunks chunks, std::chrono::milliseconds keep_alive) {
  Piece first{std::move(ack)};
  const bool acknowledged = co_await chunks.send(std::move(first));
  if (!acknowledged) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(keep_alive);
    co_await timer.async_wait(asio::use_awaitable);
    Piece beat{std::string(kKeepAlive)};
    const bool sent = co_await chunks.send(std::move(beat));
    if (!sent) co_return;
  }
}

bool accepts_events(const Request& req) {
  auto accept = header(req, Request::kAccept);
  return accept && accept->find("text/event-stream") != std::string_view::npos;
}

// `strand` is the connection's: a tool that answers at once has done so
// when this returns, and its reply leaves with the head of the response.
Streamed call(HttpInner& inner, const asio::any_io_executor& strand, const std::shared_ptr<GrantState>& grant,
              const Request& req,
              proto::jsonrpc::Request request, bool modern) {
  const bool events = accepts_events(req);
  std::optional<json::Value> token = jsonrpc::progress_token(*request.params);
  std::string key = jsonrpc::request_key(*request.id);
  auto [tx, rx] = async::make_channel<Piece>(kStreamQueue);
  std::shared_ptr<Tools> tools = tools_for(inner, *grant);
  const json::Node* name = request.params->find("name");
  const CallTraits traits = name && name->is_string() ? tools->traits(name->as_string()) : CallTraits{};
  CallRequest c{std::move(tools), std::move(request), std::move(token), events, modern, key, inner.keep_alive,
                inner.progress, traits, inner.builders, grant->calls, grant->waits};
  // In the table before it starts, so a cancellation always finds it.
  jsonrpc::Abort abort = jsonrpc::Abort::on_strand(strand);
  {
    std::lock_guard lock(grant->in_flight->mutex);
    grant->in_flight->tasks.insert_or_assign(key, abort);
  }
  std::shared_ptr<CallTicks> ticks;
  if (events) ticks = std::make_shared<CallTicks>(strand, c.token, inner.keep_alive, inner.progress);
  std::optional<Chunks> for_ticks;
  if (ticks) for_ticks.emplace(tx);
  // The task runs here, on this strand, up to its first wait: a tool that
  // answers at once has answered now and needs no ticks.
  abort.start(call_task(std::move(c), std::move(tx), grant, abort, ticks));
  if (ticks) ticks->arm(ticks, std::move(*for_ticks));
  for_ticks.reset();
  return Streamed{events, std::move(rx), std::make_unique<StreamGuard>(abort, grant, std::move(key), std::nullopt)};
}

std::string subscription_ack(const json::Node& id, bool tools_changes) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("method");
  w.string("notifications/subscriptions/acknowledged");
  w.key("params");
  w.begin_object();
  w.key("_meta");
  w.begin_object();
  w.key("io.modelcontextprotocol/subscriptionId");
  w.value(id);
  w.end_object();
  w.key("notifications");
  w.begin_object();
  if (tools_changes) {
    w.key("toolsListChanged");
    w.boolean(true);
  }
  w.end_object();
  w.end_object();
  w.end_object();
  return out;
}

Streamed listen(HttpInner& inner, const asio::any_io_executor& strand, const std::shared_ptr<GrantState>& grant,
                const json::Node& id,
                const json::Node& params) {
  const json::Node* asked = member(params.find("notifications"), "toolsListChanged");
  const bool tools_changes = asked && asked->is_bool() && asked->as_bool();
  auto [tx, rx] = async::make_channel<Piece>(kStreamQueue);
  std::string ack = event_frame(subscription_ack(id, tools_changes));
  jsonrpc::Abort abort = jsonrpc::Abort::on_strand(strand);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(grant->listens_mutex);
    number = grant->next_listen.fetch_add(1);
    grant->listens.emplace(number, abort);
  }
  abort.start(listen_task(std::move(ack), std::move(tx), inner.keep_alive));
  return Streamed{true, std::move(rx), std::make_unique<StreamGuard>(abort, grant, std::nullopt, number)};
}

// --- one request ------------------------------------------------------------

// Answers an admitted request whose body has been read.
asio::awaitable<Answer> handle(HttpInner& inner, std::shared_ptr<GrantState> grant, const Request& req) {
  using proto::jsonrpc::kInvalidRequest;
  auto parsed = json::parse(req.body);
  if (!parsed)
    co_return json_response(bhttp::status::bad_request,
                            jsonrpc::error_response(json::Node(), proto::jsonrpc::kParseError,
                                                    "parse error: " + parsed.error().display()));
  const json::Node& body = **parsed;
  if (!body.is_object()) co_return refusal(bhttp::status::bad_request, "expected one JSON-RPC object");
  const json::Node* id = body.find("id");
  const json::Node* method_node = body.find("method");
  if (!method_node || !method_node->is_string())
    co_return refusal(bhttp::status::bad_request, "expected a request or notification");
  const std::string method(method_node->as_string());
  const std::string_view m = method;  // compared by length first
  const json::Node* params_node = body.find("params");
  const json::Node params = params_node ? *params_node : json::Node();
  const std::optional<std::string_view> version = era(params);
  const asio::any_io_executor strand = co_await asio::this_coro::executor;

  const std::string chat = grant->origin.chat_id.value_or("-");
  if (!version && m == "initialize") {
    if (base::log_enabled(base::LogLevel::Info, kTarget))
      inner.legacy_greetings.log(
          {{"chat", chat},
           {"version", shown(params.find("protocolVersion"))},
           {"client", shown(params.find("clientInfo"))},
           {"header", base::log_excerpt(header(req, Request::kProtocolVersion).value_or("-"))}});
  } else if (version && m == "server/discover") {
    if (base::log_enabled(base::LogLevel::Info, kTarget))
      inner.modern_greetings.log({{"chat", chat},
                                  {"version", base::log_excerpt(*version)},
                                  {"client", shown(member(params.find("_meta"), "io.modelcontextprotocol/clientInfo"))}});
  } else {
    TAVIK_LOG_DEBUG(kTarget, "agent MCP request", {"chat", chat}, {"method", base::log_excerpt(method)},
                    {"era", base::log_excerpt(version.value_or("-"))});
  }

  if (!id) {
    if (m == "notifications/cancelled") {
      if (const json::Node* request_id = params.find("requestId"))
        grant->in_flight->cancel(jsonrpc::request_key(*request_id));
    }
    co_return empty(bhttp::status::accepted);
  }

  proto::jsonrpc::Request request{json::Value::copy_of(*id), method,
                                  params_node ? json::Value::copy_of(*params_node) : json::Value()};
  if (!version) {
    if (m != "initialize") {
      if (auto v = header(req, Request::kProtocolVersion); v && !listed(kLegacyVersions, *v))
        co_return refusal(bhttp::status::bad_request,
                          "unsupported MCP-Protocol-Version: " + proto::unicode::echoed_text(*v));
    }
    if (m == "tools/call") co_return call(inner, strand, grant, req, std::move(request), false);
    auto task = jsonrpc::handle_method(tools_for(inner, *grant), std::move(request));
    std::string reply = co_await std::move(task);
    co_return json_response(bhttp::status::ok, std::move(reply));
  }

  if (!listed(kModernVersions, *version)) co_return unsupported_version(*id, *version);
  if (auto refused = check_modern_headers(req, *id, *version, method, params)) co_return std::move(*refused);
  if (m == "ping" || m == "initialize" || m == "logging/setLevel")
    co_return json_response(
        bhttp::status::not_found,
        jsonrpc::error_response(*id, proto::jsonrpc::kMethodNotFound,
                                "unknown method: " + proto::unicode::echoed_text(method)));
  if (m == "tools/call") co_return call(inner, strand, grant, req, std::move(request), true);
  if (m == "server/discover") co_return json_response(bhttp::status::ok, discovery_reply(*id, *tools_for(inner, *grant)));
  if (m == "subscriptions/listen") co_return listen(inner, strand, grant, *id, params);
  auto task = jsonrpc::handle_method(tools_for(inner, *grant), std::move(request));
  std::string reply = co_await std::move(task);
  const bool unknown = unknown_method(reply);
  co_return json_response(unknown ? bhttp::status::not_found : bhttp::status::ok, modernize(std::move(reply), method));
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

// --- reading requests -------------------------------------------------------

// Beast's parser of a request, all its rules and limits, into the
// connection's `Request` in place of a message with every header.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& into) : req_(into) { req_.clear(); }
  Request& get() { return req_; }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view, beast::string_view target, int version,
                       error_code& ec) override {
    req_.method = method;
    req_.version = static_cast<unsigned>(version);
    req_.target.assign(target.data(), target.size());
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    ec = {};
    const auto slot = header_of(name, name_string);
    if (slot == Request::kHeaders || req_.present[slot]) return;
    req_.present[slot] = true;
    req_.values[slot].assign(value.data(), value.size());
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    // Within the body limit, which the parser has checked.
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    req_.body.append(body.data(), body.size());
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  static Request::Header header_of(bhttp::field name, beast::string_view name_string) {
    switch (name) {
      case bhttp::field::host:
        return Request::kHost;
      case bhttp::field::authorization:
        return Request::kAuthorization;
      case bhttp::field::origin:
        return Request::kOrigin;
      case bhttp::field::accept:
        return Request::kAccept;
      case bhttp::field::connection:
        return Request::kConnection;
      case bhttp::field::expect:
        return Request::kExpect;
      default:
        break;
    }
    if (beast::iequals(name_string, "mcp-protocol-version")) return Request::kProtocolVersion;
    if (beast::iequals(name_string, "mcp-method")) return Request::kMethod;
    if (beast::iequals(name_string, "mcp-name")) return Request::kName;
    return Request::kHeaders;
  }

  Request& req_;
};

void watch_deadline(const std::shared_ptr<detail::Connection>& c);

// What the connection waits for from now on must come by `at` (max: no
// deadline). Only a deadline earlier than the one the watchdog is due for
// sets the timer again; a later one is looked at when the watchdog is due.
void set_deadline(detail::Connection& c, Clock::time_point at) {
  c.deadline = at;
  c.expired = false;
  if (at >= c.due) return;
  c.due = at;
  c.watchdog.expires_at(at);  // a wait still pending ends with operation_aborted
  watch_deadline(c.shared_from_this());
}

void watch_deadline(const std::shared_ptr<detail::Connection>& c) {
  const Clock::time_point due = c->due;
  c->watchdog.async_wait([weak = std::weak_ptr<detail::Connection>(c), due](error_code ec) {
    auto c = weak.lock();
    // Set again meanwhile (for an earlier deadline), or the connection ended.
    if (ec || !c || c->due != due) return;
    c->due = Clock::time_point::max();
    if (c->deadline == Clock::time_point::max()) return;
    if (Clock::now() < c->deadline) {
      c->due = c->deadline;
      c->watchdog.expires_at(c->due);
      watch_deadline(c);
      return;
    }
    c->deadline = Clock::time_point::max();
    c->expired = true;
    error_code ignored;
    c->stream.socket().cancel(ignored);
  });
}

// Gives the parser what the buffer holds, up to the end of the head
// (`head_only`) or of the whole request. need_more is no failure: whether
// the part wanted is whole says that.
error_code parse_buffered(beast::flat_buffer& buffer, RequestParser& parser, bool head_only) {
  parser.eager(!head_only);
  while (buffer.size() > 0 && !(head_only ? parser.is_header_done() : parser.is_done())) {
    error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) return {};
  }
  return {};
}

// Reads until the parser has the part wanted, within the connection's
// deadline; a read cut short by the deadline fails with error::timed_out.
asio::awaitable<error_code> read_part(detail::Connection& c, beast::flat_buffer& buffer, RequestParser& parser,
                                      bool head_only) {
  for (;;) {
    if (auto ec = parse_buffered(buffer, parser, head_only)) co_return ec;
    if (head_only ? parser.is_header_done() : parser.is_done()) co_return error_code{};
    if (c.expired) co_return asio::error::timed_out;
    const std::size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [ec, n] = co_await c.stream.socket().async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec ? eof_ec : error_code(bhttp::error::partial_message);
    }
    if (ec) co_return c.expired ? error_code(asio::error::timed_out) : ec;
  }
}

// Reads the next request head. A new connection (`fresh`) has the head
// deadline from now; a kept-alive one first has the idle deadline for the
// request to begin. Either waits in the lobby meanwhile, from which it may
// be pushed out: then, or on any failure, it gives an error.
asio::awaitable<error_code> read_head(detail::Connection& c, AcceptState& s, beast::flat_buffer& buffer,
                                      RequestParser& parser, bool fresh) {
  if (!fresh) close_all(s.lobby.enter(c.shared_from_this()));
  error_code ec;
  if (fresh) {
    set_deadline(c, Clock::now() + s.limits.head);
  } else if (buffer.size() == 0) {
    set_deadline(c, Clock::now() + s.limits.idle);
    auto [idle_ec, n] =
        co_await c.stream.socket().async_read_some(buffer.prepare(1024), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    ec = idle_ec == asio::error::eof ? error_code(bhttp::error::end_of_stream) : idle_ec;
    if (ec && c.expired) ec = asio::error::timed_out;
  }
  // A head that came whole with its first bytes needs no deadline of its own.
  if (!ec) ec = parse_buffered(buffer, parser, true);
  if (!ec && !parser.is_header_done()) {
    if (!fresh) set_deadline(c, Clock::now() + s.limits.head);
    ec = co_await read_part(c, buffer, parser, true);
  }
  set_deadline(c, Clock::time_point::max());
  if (!s.lobby.leave(c) && !ec) ec = asio::error::operation_aborted;
  co_return ec;
}

// Reads the rest of an admitted request, which must be whole within
// `limit`; one that is not fails with error::timed_out.
asio::awaitable<error_code> read_body(detail::Connection& c, beast::flat_buffer& buffer, RequestParser& parser,
                                      std::chrono::milliseconds limit) {
  if (auto ec = parse_buffered(buffer, parser, false)) co_return ec;
  if (parser.is_done()) co_return error_code{};
  set_deadline(c, Clock::now() + limit);
  auto ec = co_await read_part(c, buffer, parser, false);
  set_deadline(c, Clock::time_point::max());
  co_return ec;
}

// One grant's request under way, from its admission to the end of its
// response: counted against the grant's share of the connections.
class UnderWay {
 public:
  // None when the grant already has `share` requests under way.
  static std::optional<UnderWay> of(const std::shared_ptr<GrantState>& grant, std::size_t share) {
    if (grant->under_way.fetch_add(1) >= share) {
      --grant->under_way;
      return std::nullopt;
    }
    return UnderWay(grant);
  }
  UnderWay(UnderWay&& o) noexcept : grant_(std::move(o.grant_)) {}
  UnderWay& operator=(UnderWay&& o) noexcept {
    if (this != &o) {
      end();
      grant_ = std::move(o.grant_);
    }
    return *this;
  }
  ~UnderWay() { end(); }

 private:
  explicit UnderWay(std::shared_ptr<GrantState> grant) : grant_(std::move(grant)) {}
  void end() {
    if (grant_) --std::exchange(grant_, nullptr)->under_way;
  }
  std::shared_ptr<GrantState> grant_;
};

// Watches a connection while it streams a body: a client that hangs up
// stops the stream's task at once, not only at the next write.
struct HangUpWatch {
  jsonrpc::Abort abort;
  bool active = true;  // on the connection's strand only
};

asio::awaitable<void> watch_hang_up(std::shared_ptr<detail::Connection> c, std::shared_ptr<HangUpWatch> watch) {
  for (;;) {
    auto [ec] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (!watch->active) co_return;
    if (!ec) {
      char byte = 0;
      const ssize_t n = ::recv(c->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) co_return;  // the next request, already on its way
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    }
    watch->abort();
    co_return;
  }
}

// --- writing responses ------------------------------------------------------

// Writes `buffers` whole: at once as far as the socket takes them (one
// gathering write as a rule), the rest when it has room again. What is
// written at once completes without a trip through the executor.
template <class Buffers>
asio::awaitable<error_code> send_all(detail::Connection& c, const Buffers& buffers) {
  error_code ec;
  const std::size_t sent = asio::write(c.stream.socket(), buffers, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  auto [write_ec, n] = co_await asio::async_write(c.stream.socket(), rest, asio::as_tuple(asio::use_awaitable));
  co_return write_ec;
}

asio::awaitable<error_code> send_response(detail::Connection& c, Response& res) {
  bhttp::response_serializer<bhttp::string_body> sr(res);
  error_code ec;
  bhttp::write(c.stream.socket(), sr, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  auto [write_ec, n] = co_await bhttp::async_write(c.stream.socket(), sr, asio::as_tuple(asio::use_awaitable));
  co_return write_ec;
}

// Answers up to this size are copied into the connection's own buffer with
// their head and framing; bigger ones leave from where they are.
constexpr std::size_t kCopiedAnswer = 16 * 1024;

// A piece's bytes as they go out: in an event's frame when it is one.
std::array<asio::const_buffer, 3> piece_bytes(const Piece& piece) {
  const std::string_view open = piece.event ? kEventOpen : std::string_view();
  const std::string_view close = piece.event ? kEventClose : std::string_view();
  return {asio::buffer(open), asio::buffer(piece.bytes), asio::buffer(close)};
}

// The head, `piece` as the body's one chunk, and the body's end, put
// together in `out`.
asio::const_buffer whole_answer(std::string& out, std::string_view head, const Piece& piece) {
  const auto bytes = piece_bytes(piece);
  out.assign(head);
  std::array<char, 2 * sizeof(std::size_t)> size{};
  const auto end = std::to_chars(size.data(), size.data() + size.size(), asio::buffer_size(bytes), 16).ptr;
  out.append(size.data(), end);
  out += "\r\n";
  for (const auto& b : bytes) out.append(static_cast<const char*>(b.data()), b.size());
  out += "\r\n0\r\n\r\n";
  return asio::buffer(out);
}

// Sends a streamed answer with chunked transfer coding: the head at once,
// then each chunk as its task queues it, until every sender is gone.
asio::awaitable<error_code> stream_body(detail::Connection& c, Streamed& streamed, bool keep) {
  std::optional<Piece> early;
  // A reply already there leaves with the head, in one write.
  if (streamed.chunks.ready()) {
    std::optional<Piece> first = co_await streamed.chunks.recv();
    if (first && first->last) {
      error_code write_ec;
      if (first->bytes.size() <= kCopiedAnswer) {
        write_ec = co_await send_all(c, whole_answer(c.out, stream_head_bytes(streamed.events, keep), *first));
      } else {
        write_ec = co_await send_all(c, beast::buffers_cat(asio::buffer(stream_head_bytes(streamed.events, keep)),
                                                           bhttp::make_chunk(piece_bytes(*first)),
                                                           bhttp::make_chunk_last()));
      }
      streamed.chunks.close();
      streamed.guard.reset();
      co_return write_ec;
    }
    early = std::move(first);
  }
  if (auto head_ec = co_await send_all(c, asio::buffer(stream_head_bytes(streamed.events, keep)))) co_return head_ec;
  auto watch = std::make_shared<HangUpWatch>(HangUpWatch{streamed.guard->abort});
  asio::co_spawn(c.stream.get_executor(), watch_hang_up(c.shared_from_this(), watch), asio::detached);
  error_code failed;
  bool ended = false;
  for (;;) {
    std::optional<Piece> piece;
    if (early)
      piece = std::exchange(early, std::nullopt);
    else
      piece = co_await streamed.chunks.recv();
    if (!piece) break;
    if (piece->last) {
      // The last piece and the end of the body leave together.
      failed = co_await send_all(
          c, beast::buffers_cat(bhttp::make_chunk(piece_bytes(*piece)), bhttp::make_chunk_last()));
      ended = true;
      break;
    }
    const error_code write_ec = co_await send_all(c, bhttp::make_chunk(piece_bytes(*piece)));
    if (write_ec) {
      failed = write_ec;
      break;
    }
  }
  watch->active = false;
  error_code ignored;
  c.stream.socket().cancel(ignored);
  // The guard goes with the body: its task stops and leaves the tables.
  streamed.chunks.close();
  streamed.guard.reset();
  if (failed || ended) co_return failed;
  co_return co_await send_all(c, bhttp::make_chunk_last());
}

// Whether the client sent "Expect: 100-continue" (the one expectation HTTP
// defines) and so waits before it sends its body; an HTTP/1.0 client is
// never sent an interim answer.
bool expects_continue(const Request& req) {
  const auto expect = header(req, Request::kExpect);
  return req.version >= 11 && expect && beast::iequals(trim(*expect), "100-continue");
}

// The answer to a head the parser refused: too large, or not a request
// HTTP can read (Content-Length beside chunked coding among them). Other
// failures (the client went, the head never came whole) get none.
std::optional<Response> head_refusal(const error_code& ec) {
  if (ec == bhttp::error::header_limit)
    return refusal(bhttp::status::request_header_fields_too_large, "request head too large");
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more)
    return std::nullopt;
  return refusal(bhttp::status::bad_request, "malformed request");
}

// The permit is held for the life of the connection; a serving slot and a
// place among its grant's requests under way only from the admission of a
// request to the end of its response.
asio::awaitable<void> serve_socket(std::shared_ptr<detail::Connection> conn, std::shared_ptr<HttpInner> inner,
                                   Permit permit) {
  AcceptState& s = permit.state();
  beast::tcp_stream& stream = conn->stream;
  error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
  // Writes go out at once as far as the socket takes them (send_all).
  stream.socket().non_blocking(true, ec);
  beast::flat_buffer buffer;
  for (bool fresh = true;; fresh = false) {
    RequestParser parser(conn->request);
    // The size of the body is judged after the request is admitted, so an
    // unauthorised sender learns nothing from it.
    parser.body_limit(boost::none);
    if (auto read_ec = co_await read_head(*conn, s, buffer, parser, fresh)) {
      if (read_ec != bhttp::error::end_of_stream && read_ec != asio::error::eof) connection_ended(read_ec);
      // A head that came whole enough to be judged wrong is answered; one
      // that never came, or was cut short, has nobody to answer.
      if (auto refused = head_refusal(read_ec)) {
        refused->keep_alive(false);
        if (!co_await send_response(*conn, *refused)) {
          stream.socket().shutdown(tcp::socket::shutdown_send, ec);
          close_all(s.lobby.enter(conn));
          co_await drain(stream);
          s.lobby.leave(*conn);
        }
      }
      co_return;
    }

    Answer answer;
    Response& res = std::get<Response>(answer);
    bool keep = parser.get().keep_alive();
    auto admitted = admit(*inner, parser.get(), conn->last_grant);
    std::optional<UnderWay> under_way;
    std::optional<detail::Slots::Held> slot;
    if (auto* refused = std::get_if<Response>(&admitted)) {
      res = std::move(*refused);
    } else if (auto length = parser.content_length(); length && *length > kHttpBodyLimit) {
      res = refusal(bhttp::status::payload_too_large, "request too large");
    } else if (under_way = UnderWay::of(std::get<std::shared_ptr<GrantState>>(admitted), s.limits.open_per_grant);
               !under_way) {
      res = refusal(bhttp::status::too_many_requests, "too many requests at once");
      res.set(bhttp::field::retry_after, std::to_string(s.limits.retry_after.count()));
    } else {
      auto& grant = std::get<std::shared_ptr<GrantState>>(admitted);
      // Never cancelled: the connection's task is not aborted.
      slot = s.slots->try_acquire(grant->serving);
      if (!slot) slot = co_await s.slots->acquire(grant->serving);
      parser.body_limit(kHttpBodyLimit);  // chunked bodies are counted as they come
      // A client that waits to be told to send its body is told so now,
      // once the request is admitted; a refusal above answers it instead.
      error_code body_ec;
      if (expects_continue(parser.get()) && !parser.is_done())
        body_ec = co_await send_all(*conn, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
      if (!body_ec) body_ec = co_await read_body(*conn, buffer, parser, s.limits.body);
      if (body_ec == asio::error::timed_out)
        res = refusal(bhttp::status::request_timeout, "request body too slow");
      else if (body_ec)
        res = refusal(bhttp::status::payload_too_large, "request too large");
      else {
        auto task = handle(*inner, std::move(grant), parser.get());
        answer = co_await std::move(task);
      }
    }
    // A body left unread would be taken for the next request.
    const bool body_read = parser.is_done();
    keep = keep && body_read;
    error_code write_ec;
    if (auto* streamed = std::get_if<Streamed>(&answer)) {
      // A stream may stay open for as long as its client listens: it holds
      // the connection's permit, not a serving slot.
      slot.reset();
      auto task = stream_body(*conn, *streamed, keep);
      write_ec = co_await std::move(task);
    } else {
      Response& out = std::get<Response>(answer);
      out.keep_alive(keep);
      write_ec = co_await send_response(*conn, out);
    }
    slot.reset();
    under_way.reset();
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

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptState> s, std::weak_ptr<HttpInner> weak) {
  async::AcceptFailures failures(kTarget, "mcp http: accept failed");
  for (;;) {
    while (s->open.load() >= s->limits.open && !s->stopped) {
      // No connection enters meanwhile to push stalled ones out: the wait
      // does so itself, once those that were arriving have had their time.
      s->wake.expires_after(s->limits.arriving);
      co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      close_all(s->lobby.trim());
    }
    if (s->stopped) break;
    Permit permit(s);
    auto [ec, socket] = co_await s->acceptor.async_accept(connection_strand(s->connection_ex),
                                                          asio::as_tuple(asio::use_awaitable));
    if (s->stopped) break;
    if (ec) {
      s->wake.expires_after(failures.failed(ec));
      co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failures.ended();
    platform::close_on_exec(socket.native_handle());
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
  if (!ec) platform::close_on_exec(a.native_handle());  // Asio sets no close-on-exec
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
  {
    std::lock_guard lock(inner->mutex);
    std::erase(inner->grants, state);
    state->revoked = true;
  }
  // What the run still has going on the endpoint stops; its streams end.
  state->in_flight->cancel_all();
  std::map<std::uint64_t, jsonrpc::Abort> listens;
  {
    std::lock_guard lock(state->listens_mutex);
    listens.swap(state->listens);
  }
  for (auto& [number, abort] : listens) abort();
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
  auto state = std::make_shared<detail::GrantState>(std::move(*token), std::move(origin), inner_->calls_per_grant,
                                                    inner_->waits_per_grant);
  {
    std::lock_guard lock(inner_->mutex);
    inner_->grants.push_back(state);
  }
  return Grant(inner_, std::move(state));
}

asio::awaitable<std::expected<std::shared_ptr<McpHttpServer>, BindError>> McpHttpServer::bind_with(
    asio::any_io_executor ex, std::string host, std::uint16_t port, ToolsFactory factory, HttpLimits limits) {
  return bind_with(ex, ex, std::move(host), port, std::move(factory), limits);
}

asio::awaitable<std::expected<std::shared_ptr<McpHttpServer>, BindError>> McpHttpServer::bind_with(
    asio::any_io_executor ex, asio::any_io_executor builders, std::string host, std::uint16_t port,
    ToolsFactory factory, HttpLimits limits) {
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

  auto inner = std::make_shared<HttpInner>(std::move(factory), local.port(), limits, std::move(builders));
  auto accept = std::make_shared<AcceptState>(std::move(*bound), ex, limits);
  asio::co_spawn(accept->acceptor.get_executor(), accept_loop(accept, inner), asio::detached);
  TAVIK_LOG_INFO(kTarget, "agent MCP endpoint listening", {"port", local.port()});
  co_return std::make_shared<McpHttpServer>(std::move(inner), std::move(accept));
}

}  // namespace tavik::mcp
