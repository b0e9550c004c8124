#include "preview/proxy.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "async/accept_failures.hpp"
#include "base/slices.hpp"
#include "base/text.hpp"
#include "preview/catalog.hpp"
#include "platform/spawn.hpp"
#include "proto/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace tavik::preview {
namespace asio = boost::asio;
using asio::ip::tcp;

void CancellationToken::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& c : callbacks) c();
}

bool CancellationToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancellationToken::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

namespace {

constexpr std::string_view kTarget = "tavik_preview::proxy";

// The permits of one proxy, shared by its accept tasks.
struct ConnectionLimit {
  std::atomic<std::size_t> in_use{0};
  bool try_acquire() {
    auto n = in_use.load();
    while (n < kProxyConnectionLimit)
      if (in_use.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void release() { --in_use; }
};

struct AcceptState {
  explicit AcceptState(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

// A plain coroutine rather than a lambda with captures: g++ 12 may destroy
// a coroutine lambda's captures twice.
asio::awaitable<void> serve_admitted(ServeConnection serve, tcp::socket socket, std::shared_ptr<const Catalog> catalog,
                                     std::shared_ptr<Connector> connector, std::shared_ptr<ConnectionLimit> limit) {
  struct Release {
    std::shared_ptr<ConnectionLimit> limit;
    ~Release() { limit->release(); }
  } release{limit};
  co_await serve(std::move(socket), std::move(catalog), std::move(connector));
}

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptState> state, asio::any_io_executor work,
                                  std::shared_ptr<const Catalog> catalog,
                                  std::shared_ptr<Connector> connector, std::shared_ptr<CancellationToken> shutdown,
                                  std::shared_ptr<CancellationToken> stop, std::shared_ptr<ConnectionLimit> limit,
                                  ServeConnection serve) {
  auto ex = state->acceptor.get_executor();
  // Either token closes the listener on its own strand, which ends the
  // pending accept.
  auto close = [state, ex] {
    asio::post(ex, [state] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
    });
  };
  shutdown->on_cancel(close);
  stop->on_cancel(close);
  async::AcceptFailures failures(kTarget, "preview proxy: accept failed");
  asio::steady_timer pause(ex);
  for (;;) {
    // Each connection gets a strand of its own, so connections run in
    // parallel while each one's operations stay in order.
    auto strand = asio::make_strand(work);
    auto [ec, socket] = co_await state->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (shutdown->cancelled() || stop->cancelled() || !state->acceptor.is_open()) break;
    if (ec) {
      // A stop meanwhile is seen once the pause is over (a second at most).
      pause.expires_after(failures.failed(ec));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failures.ended();
    platform::close_on_exec(socket.native_handle());
    if (!limit->try_acquire()) continue;  // the socket closes as it goes out of scope
    asio::co_spawn(strand, serve_admitted(serve, std::move(socket), catalog, connector, limit), asio::detached);
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
}

[[nodiscard]] std::expected<tcp::acceptor, boost::system::error_code> listen_on(asio::any_io_executor ex,
                                                                                tcp::endpoint at) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(at.protocol(), ec);
  if (!ec) platform::close_on_exec(a.native_handle());  // Asio sets no close-on-exec
  if (!ec && at.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

}  // namespace

std::expected<BoundProxy, boost::system::error_code> bind_listeners(
    asio::any_io_executor ex, std::shared_ptr<const Catalog> catalog, std::shared_ptr<Connector> connector,
    std::shared_ptr<CancellationToken> shutdown, std::shared_ptr<CancellationToken> stop, std::uint16_t port,
    ServeConnection serve) {
  auto v4 = listen_on(asio::make_strand(ex), tcp::endpoint(asio::ip::address_v4::loopback(), port));
  if (!v4) return std::unexpected(v4.error());
  boost::system::error_code ec;
  auto local = v4->local_endpoint(ec);
  if (ec) return std::unexpected(ec);  // the IPv4 listener closes with `v4`
  const std::uint16_t bound = local.port();

  std::vector<tcp::acceptor> listeners;
  listeners.push_back(std::move(*v4));
  auto v6 = listen_on(asio::make_strand(ex), tcp::endpoint(asio::ip::address_v6::loopback(), bound));
  if (v6) {
    listeners.push_back(std::move(*v6));
  } else {
    int code = v6.error().value();
    bool no_ipv6 = v6.error().category() == boost::system::system_category() &&
                   (code == EAFNOSUPPORT || code == EPROTONOSUPPORT || code == EADDRNOTAVAIL);
    // Anything else (::1 at this port held by another program) is fatal;
    // the IPv4 listener closes as `listeners` goes.
    if (!no_ipv6) return std::unexpected(v6.error());
  }

  auto limit = std::make_shared<ConnectionLimit>();
  BoundProxy out;
  out.port = bound;
  for (auto& listener : listeners) {
    auto state = std::make_shared<AcceptState>(std::move(listener));
    auto strand = state->acceptor.get_executor();
    out.tasks.push_back(asio::co_spawn(strand, accept_loop(state, ex, catalog, connector, shutdown, stop, limit, serve),
                                       asio::use_future));
  }
  return out;
}


// --- serving a connection ---------------------------------------------------------

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kRelayChunk = 64 * 1024;

// Header bytes a value may hold to be looked at: visible ASCII, space, tab.
bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}


std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The first field of a known name, in the fields' own order. A look at
// each field's name code: cheaper for a message's few fields than the
// library's search by name text.
http::fields::const_iterator first_of(const http::fields& headers, http::field name) {
  return std::find_if(headers.begin(), headers.end(), [name](const auto& f) { return f.name() == name; });
}

// Calls `each` with the elements of one Connection value in order, each
// trimmed, none empty, until it returns false; false then.
template <class F>
bool for_each_token(std::string_view value, F&& each) {
  for (;;) {
    const auto comma = value.find(',');
    const auto token = trim(value.substr(0, comma));
    if (!token.empty() && !each(token)) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// The elements of the Connection values (each trimmed, none empty) as they
// stand in the fields, those of values with bytes other than visible ASCII,
// space and tab left out. The library keeps fields of one name together.
boost::container::small_vector<std::string_view, 8> connection_tokens(const http::fields& headers) {
  boost::container::small_vector<std::string_view, 8> out;
  for (auto it = first_of(headers, http::field::connection);
       it != headers.end() && it->name() == http::field::connection; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    if (!visible(v)) continue;
    for_each_token(v, [&](std::string_view token) {
      out.push_back(token);
      return true;
    });
  }
  return out;
}

// The headers that are always the hop's own, whatever Connection names;
// Upgrade apart, which a WebSocket's hop keeps.
bool hop_field(http::field name) {
  switch (name) {
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
      return true;
    default:
      return false;
  }
}

// The bytes a token may hold: ASCII letters and digits, and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> bytes{};
  for (int c = '0'; c <= '9'; ++c) bytes[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) bytes[c] = bytes[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) bytes[static_cast<unsigned char>(c)] = true;
  return bytes;
}();

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!kTokenBytes[c]) return false;
  return true;
}

// Methods a proxy may send again when a kept connection failed before
// any answer.
bool repeatable(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

// CONNECT tunnels and WebSocket bridges in the whole process.
struct TunnelSlots {
  std::atomic<std::size_t> in_use{0};
};
TunnelSlots& tunnel_slots() {
  static TunnelSlots slots;
  return slots;
}

class TunnelSlot {
 public:
  static std::optional<TunnelSlot> take() {
    auto& slots = tunnel_slots();
    auto n = slots.in_use.load();
    while (n < kTunnelLimit)
      if (slots.in_use.compare_exchange_weak(n, n + 1)) return TunnelSlot();
    return std::nullopt;
  }
  TunnelSlot(TunnelSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  TunnelSlot& operator=(TunnelSlot&& other) noexcept {
    if (this != &other) {
      if (held_) --tunnel_slots().in_use;
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ~TunnelSlot() {
    if (held_) --tunnel_slots().in_use;
  }

 private:
  TunnelSlot() = default;
  bool held_ = true;
};

// Whether a kept upstream connection is still clean: open, and with
// nothing unasked waiting in it (a server closing an idle connection may
// first write a 408).
bool idle_and_open(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether the other side of a connection has closed it or it failed;
// bytes it sent meanwhile stay unread.
bool hung_up(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The first read of a kept upstream connection's next answer, started as
// soon as the connection is kept. While it waits, the server has neither
// closed the connection nor sent anything unasked: the kernel says so when
// it happens, and no look at the socket is needed before each reuse. The
// request that reuses the connection takes what it brings as the start of
// its answer. Touched only on the connection's own thread; the read holds
// it until it ends.
struct Probe {
  Probe() {}  // the bytes are left as they are: only what a read brings is looked at
  std::array<char, 4096> bytes;
  boost::system::error_code ec;
  std::size_t n = 0;
  bool ended = false;
  std::move_only_function<void()> waiter;  // the request waiting for it
};

// An upstream connection kept after a whole exchange, with its target.
struct Kept {
  std::string target;
  tcp::socket socket;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::shared_ptr<Probe> probe;  // none once it has gone through the pool
  bool fresh() const { return std::chrono::steady_clock::now() - since < kUpstreamIdle; }
};

// Keeps `socket` for the next exchange to `target`, its first read started;
// `spare` is the connection's last probe, taken again once no read holds it.
Kept keep(std::string target, tcp::socket socket, std::shared_ptr<Probe>& spare) {
  Kept kept{std::move(target), std::move(socket)};
  std::shared_ptr<Probe> probe;
  if (spare && spare.use_count() == 1) {
    probe = std::move(spare);
    probe->ec = {};
    probe->n = 0;
    probe->ended = false;
  } else {
    probe = std::make_shared<Probe>();
  }
  kept.probe = probe;
  kept.socket.async_read_some(asio::buffer(probe->bytes), [probe](boost::system::error_code ec, std::size_t n) mutable {
    probe->ec = ec;
    probe->n = n;
    probe->ended = true;
    auto waiter = std::exchange(probe->waiter, nullptr);
    // Let go first: the request it resumes may keep the connection again
    // and take this probe for it.
    probe.reset();
    if (waiter) waiter();
  });
  return kept;
}

// Completes once the probe's read has ended.
template <class Token>
auto probe_ended(Probe& probe, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&probe](auto handler) {
        if (probe.ended) {
          asio::post(asio::get_associated_executor(handler), std::move(handler));
          return;
        }
        probe.waiter = std::move(handler);
      },
      token);
}

// A socket let go of its event loop as a bare descriptor, to be taken up
// by another thread's.
struct BareSocket {
  int fd = -1;
  tcp protocol = tcp::v4();
};

std::optional<BareSocket> let_go(tcp::socket& socket) {
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const int fd = socket.release(ec);
  if (ec) return std::nullopt;
  return BareSocket{fd, protocol};
}

// On `ex`'s event loop; the descriptor is closed when that fails.
std::optional<tcp::socket> take_up(BareSocket bare, const asio::any_io_executor& ex) {
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(bare.protocol, bare.fd, ec);
  if (!ec) return socket;
  ::close(bare.fd);
  return std::nullopt;
}

// Idle upstream connections of one proxy by target, handed from a client
// connection that ended to the next one that asks. Held as bare
// descriptors, so each is taken up by the thread of the connection that
// takes it; the most recently parked goes first.
class UpstreamPool {
 public:
  UpstreamPool() = default;
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;
  ~UpstreamPool() { stop(); }

  void park(Kept kept) {
    // One whose probe has ended was closed or written to by its server.
    if (kept.target.empty() || (kept.probe && kept.probe->ended)) return;
    const auto bare = let_go(kept.socket);
    if (!bare) return;
    std::vector<int> drop;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        drop.push_back(bare->fd);
      } else {
        expire(Clock::now(), drop);
        auto& list = idle_[kept.target];
        list.push_back({*bare, kept.since});
        if (list.size() > kIdlePerTarget) {
          drop.push_back(list.front().bare.fd);
          list.erase(list.begin());
        }
      }
    }
    for (int d : drop) ::close(d);
  }

  std::optional<tcp::socket> take(const std::string& target, asio::any_io_executor ex) {
    if (target.empty()) return std::nullopt;
    for (;;) {
      Idle one;
      std::vector<int> drop;
      {
        std::lock_guard lock(mutex_);
        expire(Clock::now(), drop);
        auto it = idle_.find(target);
        if (it == idle_.end()) {
          close_all(drop);
          return std::nullopt;
        }
        one = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) idle_.erase(it);
      }
      close_all(drop);
      if (!idle_and_open(one.bare.fd)) {
        ::close(one.bare.fd);
        continue;
      }
      if (auto socket = take_up(one.bare, ex)) return socket;
    }
  }

  void stop() {
    std::vector<int> drop;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      for (auto& [target, list] : idle_)
        for (auto& one : list) drop.push_back(one.bare.fd);
      idle_.clear();
    }
    close_all(drop);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    BareSocket bare;
    Clock::time_point since;
  };
  static void close_all(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
  }
  // Called with the lock held.
  void expire(Clock::time_point now, std::vector<int>& drop) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::erase_if(it->second, [&](const Idle& one) {
        if (now - one.since < kUpstreamIdle) return false;
        drop.push_back(one.bare.fd);
        return true;
      });
      it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  std::mutex mutex_;  // guards the fields below
  bool stopped_ = false;
  std::map<std::string, std::vector<Idle>, std::less<>> idle_;
};

// How long the connection's current wait may last. One coarse watchdog a
// connection checks it, where a timer per read and write would cost a
// timer operation and a cancelled handler each.
// Each wait it sets counts as the connection's last traffic, which the
// accept side reads when it needs room.
struct Deadline {
  using Clock = std::chrono::steady_clock;
  Clock::time_point at = Clock::time_point::max();
  std::atomic<Clock::rep> touched{0};
  void after(Clock::duration d) {
    const auto now = Clock::now();
    at = now + d;
    touched.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void never() { at = Clock::time_point::max(); }
  bool passed() const { return Clock::now() >= at; }
};
constexpr auto kWatchTick = std::chrono::seconds(1);

// What a connection is doing, as the choice of whom to close for room
// sees it.
enum class Phase : std::uint8_t {
  busy,    // reading or writing an exchange
  head,    // waiting for a request head
  bridge,  // a WebSocket or tunnel; `since` is its last traffic
  answer,  // waiting for the server's answer to a request
};

// One client connection, the upstream connection of the request being
// forwarded, and the one kept from its last exchange; touched only on the
// connection's own thread, except `phase` and `since`, which the accept
// side reads when it needs room.
struct Conn {
  // A new connection waits for its first request head from the start.
  Conn(tcp::socket socket, const ProxyLimits& l)
      : client(std::move(socket)), limits(l), watchdog(client.get_executor()) {
    enter(Phase::head);
  }
  tcp::socket client;
  Deadline deadline;
  std::atomic<Phase> phase{Phase::head};
  std::atomic<std::chrono::steady_clock::rep> since{0};
  void enter(Phase p) {
    since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    phase.store(p, std::memory_order_relaxed);
  }
  void moved() { since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  const ProxyLimits limits;
  asio::steady_timer watchdog;
  tcp::socket* upstream = nullptr;
  std::optional<Kept> kept;
  bool closed = false;
  void close() {
    closed = true;
    boost::system::error_code ignored;
    client.close(ignored);
    if (upstream) upstream->close(ignored);
    if (kept) kept->socket.close(ignored);
    watchdog.cancel();
  }
};

// The set of SIGPIPE alone.
sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Threads of the proxy's own, each running alone the connections handed to
// it. A proxied exchange is a chain of short waits on two sockets; on the
// shared pool each completion could wake another thread and pass through
// the pool's lock, which costs more than the exchange's own work. Here a
// connection's completions run on the thread that saw its socket ready.
// Nothing on a lane waits on the shared pool, so either may end first.
// Each thread starts with its first connection.
class Lanes {
 public:
  explicit Lanes(std::size_t n) {
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) lanes_.push_back(std::make_shared<Lane>());
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  // Runs once the proxy's last connection is over, possibly on a lane as
  // that connection's task ends: that thread is let go and ends as soon
  // as the task returns, taking its lane along. What still waits on a
  // lane (a watchdog's tick) is dropped.
  ~Lanes() {
    for (auto& lane : lanes_) lane->io.stop();
    for (auto& lane : lanes_) {
      if (!lane->thread.joinable()) continue;
      if (lane->thread.get_id() == std::this_thread::get_id())
        lane->thread.detach();
      else
        lane->thread.join();
    }
  }

  asio::any_io_executor pick() {
    const auto& lane = lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
    std::call_once(lane->started, [&lane] {
      lane->thread = std::thread([lane] {
        ::pthread_setname_np(::pthread_self(), "preview-proxy");
        // A splice into a socket whose peer has gone raises SIGPIPE, which
        // would end the process; blocked here, it is taken where it comes.
        const sigset_t pipe_only = sigpipe_only();
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        lane->io.run();
      });
    });
    return lane->io.get_executor();
  }

 private:
  struct Lane {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::once_flag started;
    std::thread thread;
  };
  std::vector<std::shared_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

// One for every two cores this process may run on (rounded up), four at
// most. A thread moves some tens of thousands of exchanges a second, more
// than a person's browser asks. Each exchange wakes the browser and the
// server on this same machine as often as it wakes the proxy, so they need
// the other cores; and a thread that serves more connections finds more of
// them ready each time it wakes, where one per core would sleep and be woken
// for each (on four cores, two threads move some 8% more exchanges a second
// on eight busy connections than three, at a tenth less processor time
// each). A thread starts with the first connection it is given.
std::size_t proxy_threads() {
  const std::size_t cores = base::usable_cores();
  return std::min<std::size_t>((cores + 1) / 2, 4);
}

namespace {

// How long a connection waiting for a request head counts as a newcomer,
// not closed for room while another connection can be: a browser sends its
// request at once, and one that waits longer is idle.
constexpr auto kFreshHead = std::chrono::seconds(1);
// How many connections a browser opens at once to one host for a page.
constexpr std::size_t kPageLoadConnections = 6;

// The connections of one proxy, closed together when it stops, their idle
// upstream connections, and the threads they run on (declared last, so
// they end first, while the pool is still there).
struct LiveConnections {
  LiveConnections(std::size_t threads, ProxyLimits l) : limits(l), lanes(threads) {}
  const ProxyLimits limits;
  UpstreamPool pool;
  std::mutex mutex;  // guards the fields below
  bool stopped = false;
  std::set<std::weak_ptr<Conn>, std::owner_less<>> conns;

  // The bound on connections: the accept tasks count a connection only
  // until it is handed to its lane. When all slots are taken, the one
  // that uses its slot least is closed to make room (see ProxyLimits).
  bool add(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> evicted;
    {
      std::lock_guard lock(mutex);
      if (stopped) return false;
      if (conns.size() >= limits.connections) {
        auto victim = make_room();
        if (victim == conns.end()) return false;
        evicted = victim->lock();
        conns.erase(victim);
      }
      conns.insert(c);
    }
    if (evicted) asio::post(evicted->client.get_executor(), [evicted] { evicted->close(); });
    return true;
  }
  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mutex);
    conns.erase(c);
  }
  // With the lock held: the connection to close for room, or end() when
  // there is none at all (see ProxyLimits).
  std::set<std::weak_ptr<Conn>, std::owner_less<>>::iterator make_room() {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now().time_since_epoch().count();
    const auto quiet = std::chrono::duration_cast<Clock::duration>(limits.quiet).count();
    const auto fresh = std::chrono::duration_cast<Clock::duration>(kFreshHead).count();
    auto best = conns.end();
    int best_rank = 3;
    Clock::rep best_since = 0;
    // Past those, by phase: how many hold a slot, and the one quiet longest.
    struct Kind {
      std::size_t count = 0;
      std::set<std::weak_ptr<Conn>, std::owner_less<>>::iterator quietest;
      Clock::rep last = 0;
    };
    std::array<Kind, 4> kinds;
    // Newcomers still to send their first request head, and the oldest.
    std::size_t newcomers = 0;
    auto oldest_newcomer = conns.end();
    Clock::rep oldest_since = 0;
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      auto c = it->lock();
      if (!c) return it;  // already ending
      const auto since = c->since.load(std::memory_order_relaxed);
      const auto phase = c->phase.load(std::memory_order_relaxed);
      if (phase == Phase::head && now - since < fresh) {
        // A newcomer, like the one room is made for: a page load opens
        // several at once, and each would close the one before it.
        if (newcomers++ == 0 || since < oldest_since) {
          oldest_newcomer = it;
          oldest_since = since;
        }
        continue;
      }
      const auto last = std::max(since, c->deadline.touched.load(std::memory_order_relaxed));
      auto& kind = kinds[static_cast<std::size_t>(phase)];
      if (kind.count++ == 0 || last < kind.last) {
        kind.quietest = it;
        kind.last = last;
      }
      int rank;
      switch (phase) {
        case Phase::head:
          rank = 0;
          break;
        case Phase::bridge:
          rank = 1;
          break;
        case Phase::answer:
          rank = 2;
          break;
        default:
          continue;
      }
      if (rank > 0 && now - since < quiet) continue;
      if (rank < best_rank || (rank == best_rank && since < best_since)) {
        best = it;
        best_rank = rank;
        best_since = since;
      }
    }
    if (best != conns.end()) return best;
    // More newcomers than one page load opens: a flood of connections that
    // send nothing, whose oldest gives way rather than an active one.
    if (newcomers >= kPageLoadConnections) return oldest_newcomer;
    // Every slot is in use. A newcomer is still served, and no one kind of
    // connection keeps every other out: the kind holding the most slots
    // gives up the one of its connections quiet longest.
    const auto most = std::max_element(kinds.begin(), kinds.end(),
                                       [](const Kind& a, const Kind& b) { return a.count < b.count; });
    return most->count != 0 ? most->quietest : oldest_newcomer;
  }
  void stop() {
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      for (auto& w : conns)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    pool.stop();
    for (auto& c : live) asio::post(c->client.get_executor(), [c] { c->close(); });
  }
  Lanes lanes;
};

// Reads and writes are tried at once first where they usually succeed: a
// socket nearly always takes a whole small message, and a body mostly
// arrives with its header. Only what cannot go on at once waits. Started
// as an asynchronous operation, even one that ends at once costs a round
// through the event loop, and an exchange has several.
bool must_wait(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The tries at once must fail rather than block; the asynchronous
// operations work either way.
void never_block(tcp::socket& s) {
  if (s.non_blocking()) return;
  boost::system::error_code ignored;
  s.non_blocking(true, ignored);
}

template <bool isRequest, class Body>
asio::awaitable<boost::system::error_code> write_now(tcp::socket& out, http::serializer<isRequest, Body>& sr) {
  never_block(out);
  boost::system::error_code ec;
  http::write(out, sr, ec);
  if (!must_wait(ec)) co_return ec;
  auto [wec, n] = co_await http::async_write(out, sr, asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

template <bool isRequest, class Body>
asio::awaitable<boost::system::error_code> write_now(tcp::socket& out, http::message<isRequest, Body>& m) {
  http::serializer<isRequest, Body> sr{m};
  co_return co_await write_now(out, sr);
}

// What is already read goes through the parser at once; the socket is
// asked only when that is not enough, and waited on only when it has
// nothing.
template <bool isRequest, class Body>
asio::awaitable<boost::system::error_code> read_now(tcp::socket& in, beast::flat_buffer& buffer,
                                                    http::parser<isRequest, Body>& p, bool header_only) {
  if (buffer.size() != 0) {
    never_block(in);
    boost::system::error_code ec;
    if (header_only)
      http::read_header(in, buffer, p, ec);
    else
      http::read(in, buffer, p, ec);
    if (!must_wait(ec)) co_return ec;
  }
  boost::system::error_code ec;
  if (header_only)
    std::tie(ec, std::ignore) = co_await http::async_read_header(in, buffer, p, asio::as_tuple(asio::use_awaitable));
  else
    std::tie(ec, std::ignore) = co_await http::async_read(in, buffer, p, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<bool> send_error(Conn& conn, unsigned version, bool keep_alive, std::string text) {
  http::response<http::string_body> res{http::status::bad_gateway, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(text);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  conn.deadline.after(kBodyIdle);
  auto ec = co_await write_now(conn.client, res);
  co_return !ec && keep_alive;
}

// Writes `buffers` whole: at once as far as the socket takes them, the rest
// once it has room.
template <std::size_t N>
asio::awaitable<boost::system::error_code> send_now(tcp::socket& out, std::array<asio::const_buffer, N> buffers) {
  never_block(out);
  boost::system::error_code ec;
  const std::size_t sent = asio::write(out, buffers, ec);
  if (!must_wait(ec)) co_return ec;
  beast::buffers_suffix<std::array<asio::const_buffer, N>> rest(buffers);
  rest.consume(sent);
  auto [wec, n] = co_await asio::async_write(out, rest, asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

// Whether a piece of a message's body could be read at once; `whole` when
// what failed was a field after the last chunk (see ends_in_trailer).
enum class Piece { got, wait, failed, whole };

// Once a chunked message's head is read, a framing field can come only in
// the fields after its last chunk, where a sender must not put it: the body
// is whole, and the field is dropped like the others there.
bool ends_in_trailer(const boost::system::error_code& ec) {
  return ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
         ec == http::error::bad_transfer_encoding;
}

// Points the parser's body at `chunk` (kRelayChunk bytes).
template <bool isRequest>
void body_into(http::parser<isRequest, http::buffer_body>& p, char* chunk) {
  auto& body = p.get().body();
  body.data = chunk;
  body.size = kRelayChunk;
}

// The body bytes the parser has put into the chunk since body_into.
template <bool isRequest>
std::size_t body_read(http::parser<isRequest, http::buffer_body>& p) {
  return kRelayChunk - p.get().body().size;
}

// Reads into `chunk` what has come of a message's body, without waiting:
// `n` is how much. A piece is what the socket had, however little; `wait`
// when it had nothing (the parser may have taken a chunk's size meanwhile).
template <bool isRequest>
Piece body_piece_now(tcp::socket& in, beast::flat_buffer& in_buffer, http::parser<isRequest, http::buffer_body>& p,
                     char* chunk, std::size_t& n) {
  never_block(in);
  body_into(p, chunk);
  for (;;) {
    boost::system::error_code ec;
    http::read_some(in, in_buffer, p, ec);
    n = body_read(p);
    if (ec == http::error::need_buffer) return Piece::got;  // the chunk is full
    if (must_wait(ec)) return n != 0 ? Piece::got : Piece::wait;
    // A failure after some bytes is met again by the next read.
    if (ec && n != 0) return Piece::got;
    if (ec) return ends_in_trailer(ec) ? Piece::whole : Piece::failed;
    if (n != 0 || p.is_done()) return Piece::got;
  }
}

// Copies one message's header and body from `in` to `out` as they arrive:
// each piece goes on as soon as it has been read, the header before the
// first piece, or alone when no body has come with it. `chunk` is where the
// body passes, kRelayChunk bytes; `head` holds the header on its way. A
// chunked body goes out in chunks of the pieces as they came; the fields
// after its last chunk are dropped, since the head is made before they
// can be read (the parser files them with the header's fields). An answer
// whose trailer a framing field cut short ends whole, but the server's
// connection cannot be read on (`p` is not done), so it is not kept.
template <bool isRequest>
asio::awaitable<bool> relay(Deadline& deadline, tcp::socket& in, beast::flat_buffer& in_buffer,
                            http::parser<isRequest, http::buffer_body>& p, tcp::socket& out, char* chunk,
                            std::string& head) {
  // A read takes what the buffer has room for (at least 512 bytes), and the
  // parser empties it into the chunk each time: without room of its own a
  // large body would come in 512 bytes per call.
  in_buffer.reserve(kRelayChunk);
  const bool chunked = first_of(p.get(), http::field::transfer_encoding) != p.get().end();
  message_head(p.get().base(), head);
  bool head_sent = false;
  static constexpr std::string_view kCrlf = "\r\n", kLastChunk = "0\r\n\r\n";
  std::array<char, 20> size_line;
  // Only an answer: the client's connection, read on for its next request,
  // would start in the rest of a request's trailer.
  const bool ends_whole = chunked && !isRequest;
  bool whole = false;
  for (;;) {
    std::size_t n = 0;
    if (!p.is_done()) {
      deadline.after(kBodyIdle);
      const Piece now = body_piece_now(in, in_buffer, p, chunk, n);
      if (now == Piece::failed || (now == Piece::whole && !ends_whole)) co_return false;
      whole = now == Piece::whole;
      if (now == Piece::wait) {
        if (!head_sent) {
          deadline.after(kBodyIdle);
          if (co_await send_now(out, std::array<asio::const_buffer, 1>{asio::buffer(head)})) co_return false;
          head_sent = true;
        }
        body_into(p, chunk);
        auto [ec, ignored] = co_await http::async_read_some(in, in_buffer, p, asio::as_tuple(asio::use_awaitable));
        n = body_read(p);
        if (ec && ec != http::error::need_buffer && n == 0) {
          if (!ends_whole || !ends_in_trailer(ec)) co_return false;
          whole = true;
        }
      }
    }
    const bool last = p.is_done() || whole;
    std::size_t size_length = 0;
    if (chunked && n != 0) {
      char* const end = std::to_chars(size_line.data(), size_line.data() + size_line.size() - 2, n, 16).ptr;
      end[0] = '\r';
      end[1] = '\n';
      size_length = static_cast<std::size_t>(end + 2 - size_line.data());
    }
    const bool framed = chunked && n != 0;
    if (head_sent && n == 0 && !(chunked && last)) {
      if (last) co_return true;
      continue;
    }
    deadline.after(kBodyIdle);
    if (co_await send_now(out, std::array<asio::const_buffer, 5>{
                                   asio::buffer(head.data(), head_sent ? 0 : head.size()),
                                   asio::buffer(size_line.data(), size_length), asio::buffer(chunk, n),
                                   asio::buffer(kCrlf.data(), framed ? kCrlf.size() : 0),
                                   asio::buffer(kLastChunk.data(), chunked && last ? kLastChunk.size() : 0)}))
      co_return false;
    head_sent = true;
    if (last) co_return true;
  }
}

// Traffic either way counts as the bridge's last; a bridge stalled in a
// write is as quiet as an idle one.
asio::awaitable<void> pump(Conn& conn, tcp::socket& from, tcp::socket& to) {
  std::array<char, kRelayChunk> chunk;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    conn.moved();
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Writes what `read` holds to `to`; false when that fails.
asio::awaitable<bool> hand_on(beast::flat_buffer& read, tcp::socket& to) {
  if (read.size() == 0) co_return true;
  auto [ec, n] = co_await asio::async_write(to, read.data(), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  read.consume(read.size());
  co_return true;
}

// Bytes both ways until either side closes or fails; bytes already read
// past the last header go first.
asio::awaitable<void> bridge(Conn& conn, tcp::socket& a, beast::flat_buffer& a_read, tcp::socket& b,
                             beast::flat_buffer& b_read) {
  // Its idle limit and the room it may have to make are the watchdog's.
  conn.deadline.never();
  conn.enter(Phase::bridge);
  // Apart, not `||`: g++ 12 evaluates a co_await on the right even when the
  // left decides.
  if (!co_await hand_on(a_read, b)) co_return;
  if (!co_await hand_on(b_read, a)) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(ex, 2);
  auto signal = [done](std::exception_ptr) { done->try_send(boost::system::error_code()); };
  // Both directions on this thread; the frame outlives them, since it waits
  // for both below.
  asio::co_spawn(ex, pump(conn, a, b), signal);
  asio::co_spawn(ex, pump(conn, b, a), signal);
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

// The server's next answer when it is a plain one (see plain_answer), or
// why not: its head and what came with it.
struct PlainRead {
  std::optional<PlainAnswer> answer;
  // The read failed before the first byte, as the library would tell it.
  boost::system::error_code failed;
};

// Reads the start of the server's next answer; `head` is set to a plain
// answer's head. What is read of any other stays in `buffer` for the library to
// read on from.
asio::awaitable<PlainRead> read_plain(tcp::socket& in, beast::flat_buffer& buffer,
                                      bool client_keeps, std::string& head) {
  PlainRead out;
  if (buffer.size() == 0) {
    auto [ec, n] = co_await in.async_read_some(buffer.prepare(kRelayChunk), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec && n == 0) {
      out.failed = ec == asio::error::eof ? boost::system::error_code(http::error::end_of_stream) : ec;
      co_return out;
    }
  }
  auto plain = plain_answer(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
                            client_keeps, head);
  if (!plain) co_return out;
  // What has come of the body goes on with the head, the rest as it comes
  // (pass_body): an answer is not held back for bytes the server has not
  // sent yet. A server that writes its head and a short body apart (a
  // file sent after its head) often has the body there by now, and one
  // more read at once spares the client a second write.
  out.answer = plain;
  const std::size_t whole = plain->head_size + plain->body_size;
  if (buffer.size() < whole && whole <= kRelayChunk) {
    never_block(in);
    boost::system::error_code ec;
    const std::size_t n = in.read_some(buffer.prepare(whole - buffer.size()), ec);
    buffer.commit(ec ? 0 : n);
  }
  co_return out;
}

// Passes the next `left` bytes of `in` on to `out` through `chunk`
// (kRelayChunk bytes), each piece read straight into it: the rest of a
// plain answer's body. False when either side fails or `in` ends first.
asio::awaitable<bool> pass_body(Deadline& deadline, tcp::socket& in, tcp::socket& out, std::size_t left,
                                char* chunk) {
  never_block(in);
  while (left != 0) {
    const auto room = asio::buffer(chunk, std::min(left, kRelayChunk));
    deadline.after(kBodyIdle);
    boost::system::error_code ec;
    std::size_t n = in.read_some(room, ec);
    if (must_wait(ec))
      std::tie(ec, n) = co_await in.async_read_some(room, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    left -= n;
    deadline.after(kBodyIdle);
    if (co_await send_now(out, std::array<asio::const_buffer, 1>{asio::buffer(chunk, n)})) co_return false;
  }
  co_return true;
}

// A pipe of the kernel's through which a body passes from one socket to
// the other without being copied into the proxy: the pages the server's
// socket received go on to the client's as they are. Made with the first
// body that needs it and kept for the connection's life; it is empty
// between exchanges, since a body that breaks off ends the connection.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  // False when the system has no pipe to give.
  bool open() {
    if (in_ >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    out_ = fds[0];
    in_ = fds[1];
    return true;
  }
  int in() const { return in_; }    // the end bytes go into
  int out() const { return out_; }  // the end they come out of

 private:
  int in_ = -1, out_ = -1;
};

// A splice into a socket whose peer is gone raises SIGPIPE for the thread,
// which blocks it (see Lanes); taken here so that none stays pending.
void drop_sigpipe() {
  const sigset_t pipe_only = sigpipe_only();
  const timespec none{0, 0};
  while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
  }
}

// pass_body through `pipe`: each piece moves from `in` into the pipe and
// from there to `out`, all of it before the next piece is taken.
asio::awaitable<bool> splice_body(Deadline& deadline, tcp::socket& in, tcp::socket& out, std::size_t left,
                                  Pipe& pipe) {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  never_block(in);
  never_block(out);
  while (left != 0) {
    deadline.after(kBodyIdle);
    // The pipe is empty here, so a piece that cannot move is one the
    // socket does not have yet.
    const ssize_t got =
        ::splice(in.native_handle(), nullptr, pipe.in(), nullptr, std::min(left, kRelayChunk), kFlags);
    if (got == 0) co_return false;  // the server ended first
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return false;
      auto [ec] = co_await in.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      continue;
    }
    left -= static_cast<std::size_t>(got);
    for (auto held = static_cast<std::size_t>(got); held != 0;) {
      deadline.after(kBodyIdle);
      const ssize_t sent = ::splice(pipe.out(), nullptr, out.native_handle(), nullptr, held, kFlags);
      if (sent > 0) {
        held -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) {
        auto [ec] = co_await out.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        continue;
      }
      if (sent < 0 && errno == EPIPE) drop_sigpipe();
      co_return false;
    }
  }
  co_return true;
}

struct Shared {
  std::shared_ptr<const Catalog> catalog;
  std::shared_ptr<Connector> connector;
};

// Closes the connection once its current wait has lasted too long; ends
// with the connection.
// A client that hangs up while its request waits for the server's answer
// ends it at once, and a bridge quiet for its idle limit ends too.
asio::awaitable<void> watch(std::shared_ptr<Conn> conn) {
  using Clock = std::chrono::steady_clock;
  const auto tick = std::min<Clock::duration>(kWatchTick, conn->limits.bridge_idle);
  while (!conn->closed) {
    conn->watchdog.expires_after(tick);
    auto [ec] = co_await conn->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || conn->closed) break;
    if (conn->deadline.passed()) {
      conn->close();
    } else if (const auto phase = conn->phase.load(std::memory_order_relaxed); phase == Phase::answer) {
      if (hung_up(conn->client.native_handle())) conn->close();
    } else if (phase == Phase::bridge) {
      const Clock::time_point last(Clock::duration(conn->since.load(std::memory_order_relaxed)));
      if (Clock::now() - last >= conn->limits.bridge_idle) conn->close();
    }
  }
}

// What the catalogue answered for a connection's last request, kept while
// the catalogue stays as it was: the requests of one browser connection
// go to one host, and asking again takes the catalogue's lock and copies
// its records each time.
class RouteMemo {
 public:
  explicit RouteMemo(const Shared& shared) : shared_(shared) {}
  std::uint16_t proxy_port() {
    refresh();
    return proxy_port_;
  }
  // The service behind a host name (byte-exact), and its upstream target.
  const std::optional<proto::PreviewService>& service(std::string_view host) {
    refresh();
    if (!host_known_ || host_ != host) {
      host_.assign(host);
      service_ = shared_.catalog->by_hostname(host);
      target_ = service_ ? shared_.connector->target(service_->id) : std::string();
      host_known_ = true;
    }
    return service_;
  }
  const std::string& target() const { return target_; }

 private:
  void refresh() {
    // Read before the catalogue itself, so a change made meanwhile is
    // seen at the next request at the latest.
    const auto now = shared_.catalog->generation();
    if (valid_ && now == generation_) return;
    valid_ = true;
    generation_ = now;
    proxy_port_ = shared_.catalog->proxy_port();
    host_known_ = false;
  }

  const Shared& shared_;
  bool valid_ = false;
  std::uint64_t generation_ = 0;
  std::uint16_t proxy_port_ = 0;
  bool host_known_ = false;
  std::string host_;
  std::optional<proto::PreviewService> service_;
  std::string target_;
};

// Serves requests on one client connection, one at a time.
asio::awaitable<void> serve_client(std::shared_ptr<Conn> conn, Shared shared, UpstreamPool& pool) {
  tcp::socket& client = conn->client;
  beast::flat_buffer buffer;
  // What the server answers, and where bodies pass on their way: kept for
  // the connection's life, so an exchange allocates neither.
  beast::flat_buffer up_buffer;
  const std::unique_ptr<char[]> chunk(new char[kRelayChunk]);
  Pipe pipe;  // for large bodies, made with the first
  std::string head;
  // The probe of this connection's last kept upstream connection, kept to
  // spare its room.
  std::shared_ptr<Probe> spare_probe;
  RouteMemo routes(shared);
  // The request's host header in lower case, kept to spare its room.
  std::string public_host;
  // The last host header that parsed as an authority, and its host part.
  std::optional<std::string> parsed_host;
  std::string parsed_host_name;
  for (;;) {
    http::request_parser<http::buffer_body> req_p;
    req_p.header_limit(kHeaderLimit);
    req_p.body_limit(boost::none);  // streamed through, never held whole
    conn->deadline.after(kHeaderTimeout);
    conn->enter(Phase::head);
    auto read_ec = co_await read_now(client, buffer, req_p, true);
    conn->enter(Phase::busy);
    if (read_ec || conn->closed) co_return;
    auto& req = req_p.get();
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    // An answer given before the request's body was read ends the
    // connection: the body is dropped unread.
    auto fail = [&](std::string text) -> asio::awaitable<bool> {
      co_return co_await send_error(*conn, version, keep_alive && req_p.is_done(), std::move(text));
    };
    const std::uint16_t proxy_port = routes.proxy_port();

    if (req.method() == http::verb::connect) {
      std::string_view target(req.target().data(), req.target().size());
      if (target.empty()) {
        if (!co_await fail("invalid preview CONNECT")) co_return;
        continue;
      }
      auto colon = target.rfind(':');
      std::optional<std::uint16_t> port;
      if (colon != std::string_view::npos) port = parse_port(target.substr(colon + 1));
      if (!port || *port != proxy_port || !routes.service(proto::unicode::ascii_lower(target.substr(0, colon)))) {
        if (!co_await fail("unknown preview CONNECT target")) co_return;
        continue;
      }
      auto slot = TunnelSlot::take();
      if (!slot) {
        if (!co_await fail("no permits available")) co_return;
        continue;
      }
      // The tunnel leads back into this proxy, where its requests are
      // routed by their Host header like any other.
      tcp::socket inner(client.get_executor());
      const tcp::endpoint back(asio::ip::address_v4::loopback(), proxy_port);
      boost::system::error_code opened;  // a failure here is the connect's own
      platform::open_closed_on_exec(inner, back.protocol(), opened);
      auto [cec] = co_await inner.async_connect(back, asio::as_tuple(asio::use_awaitable));
      if (cec) {
        if (!co_await fail(cec.message())) co_return;
        continue;
      }
      http::response<http::empty_body> ok{http::status::ok, version};
      conn->deadline.after(kBodyIdle);
      if (co_await write_now(client, ok)) co_return;
      conn->upstream = &inner;
      beast::flat_buffer none;
      co_await bridge(*conn, client, buffer, inner, none);
      conn->upstream = nullptr;
      co_return;
    }

    std::string_view target(req.target().data(), req.target().size());
    if (!target.starts_with('/') && target != "*") {
      if (!co_await fail("only origin-form HTTP requests are supported")) co_return;
      continue;
    }
    auto host_it = first_of(req, http::field::host);
    if (host_it == req.end() || !visible(std::string_view(host_it->value().data(), host_it->value().size()))) {
      if (!co_await fail("missing preview hostname")) co_return;
      continue;
    }
    public_host.assign(host_it->value().data(), host_it->value().size());
    for (char& c : public_host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A connection's requests mostly name the host its last one named.
    if (!parsed_host || *parsed_host != public_host) {
      auto authority = boost::urls::parse_authority(public_host);
      if (!authority) {
        parsed_host.reset();
        if (!co_await fail(authority.error().message())) co_return;
        continue;
      }
      parsed_host = public_host;
      parsed_host_name.assign(authority->encoded_host().data(), authority->encoded_host().size());
    }
    std::uint16_t port = 80;
    if (auto colon = public_host.rfind(':'); colon != std::string::npos)
      port = parse_port(std::string_view(public_host).substr(colon + 1)).value_or(80);
    if (port != proxy_port) {
      if (!co_await fail("incorrect preview proxy port")) co_return;
      continue;
    }
    const auto& service = routes.service(parsed_host_name);
    if (!service) {
      if (!co_await fail("This preview is not running. Start the project's dev server and try again.")) co_return;
      continue;
    }
    const auto upgrade = first_of(req, http::field::upgrade);
    const bool websocket = upgrade != req.end() &&
                           iequals(std::string_view(upgrade->value().data(), upgrade->value().size()), "websocket") &&
                           connection_has(req, "upgrade");
    std::optional<TunnelSlot> slot;
    if (websocket) {
      slot = TunnelSlot::take();
      if (!slot) {
        if (!co_await fail("no permits available")) co_return;
        continue;
      }
    }
    strip_hop_headers(req, websocket);
    req.set(http::field::host, public_host);
    req.set("x-forwarded-host", public_host);
    req.set("x-forwarded-proto", "http");  // Proxy-Authorization went with the hop's headers
    if (!req_p.is_done() && !req_p.content_length()) req.chunked(true);

    // A reused connection the server closed while it sat idle fails before
    // any answer; a request without a body whose method may be repeated
    // then goes again on a fresh connection.
    const bool replayable = req_p.is_done() && repeatable(req.method());
    std::string upstream_target = routes.target();
    std::optional<tcp::socket> reused;
    // The read already waiting on the reused connection, if any.
    std::shared_ptr<Probe> first_read;
    if (conn->kept) {
      if (conn->kept->target != upstream_target)
        pool.park(std::move(*conn->kept));  // another client connection may want it
      else if (conn->kept->fresh() && conn->kept->probe && !conn->kept->probe->ended) {
        reused = std::move(conn->kept->socket);
        first_read = std::move(conn->kept->probe);
      }
      conn->kept.reset();
    }
    if (!reused) reused = pool.take(upstream_target, client.get_executor());

    std::optional<tcp::socket> upstream;
    struct Forget {
      Conn& c;
      ~Forget() { c.upstream = nullptr; }
    } forget{*conn};
    std::optional<http::response_parser<http::buffer_body>> res_p;
    std::optional<PlainAnswer> plain;  // read whole, without the library
    bool answered = false;
    // Once an answer has gone out whole: the server's connection is kept
    // when it stays open after it (`upstream_stays`), and only after a whole
    // exchange with nothing left over, so the next request on it can only
    // ever read its own answer. False when the client's connection ends.
    auto answer_sent = [&](bool upstream_stays, bool client_stays) {
      if (upstream_stays && req.version() >= 11 && up_buffer.size() == 0) {
        conn->upstream = nullptr;
        conn->kept = keep(std::move(upstream_target), std::move(*upstream), spare_probe);
      }
      if (client_stays) return true;
      // Handed on before the client learns that its connection ends, so a
      // client that comes straight back finds it.
      if (conn->kept) pool.park(std::move(*conn->kept));
      conn->kept.reset();
      boost::system::error_code ignored;
      client.shutdown(tcp::socket::shutdown_send, ignored);
      return false;
    };
    for (;;) {
      const bool reusing = reused.has_value();
      conn->upstream = nullptr;
      upstream.reset();
      up_buffer.clear();
      if (reusing) {
        upstream.emplace(std::move(*reused));
        reused.reset();
      } else {
        first_read.reset();
        auto opened = co_await shared.connector->connect(service->id, client.get_executor());
        if (!opened) {
          if (!co_await fail(opened.error())) co_return;
          break;
        }
        boost::system::error_code nodelay;
        opened->socket.set_option(tcp::no_delay(true), nodelay);
        upstream_target = std::move(opened->target);
        upstream.emplace(std::move(opened->socket));
      }
      conn->upstream = &*upstream;
      if (conn->closed) co_return;
      if (!co_await relay(conn->deadline, client, buffer, req_p, *upstream, chunk.get(), head)) {
        if (reusing && replayable) continue;
        co_return;
      }
      boost::system::error_code hec;
      for (;;) {
        res_p.emplace();
        res_p->header_limit(kHeaderLimit);
        res_p->body_limit(boost::none);
        if (req.method() == http::verb::head) res_p->skip(true);
        conn->deadline.after(kUpstreamAnswer);
        conn->enter(Phase::answer);
        if (first_read) {
          spare_probe = std::move(first_read);
          Probe* const probe = spare_probe.get();
          if (!probe->ended) co_await probe_ended(*probe, asio::use_awaitable);
          if (probe->n == 0) {
            // As the library tells a read that fails before the first byte.
            hec = probe->ec == asio::error::eof ? boost::system::error_code(http::error::end_of_stream)
                                                : probe->ec ? probe->ec : boost::system::error_code(asio::error::eof);
            conn->enter(Phase::busy);
            break;
          }
          up_buffer.commit(asio::buffer_copy(up_buffer.prepare(probe->n), asio::buffer(probe->bytes.data(), probe->n)));
        }
        if (req.method() != http::verb::head) {
          auto read = co_await read_plain(*upstream, up_buffer, keep_alive, head);
          hec = read.failed;
          plain = read.answer;
          if (plain || hec) {
            conn->enter(Phase::busy);
            break;
          }
        }
        hec = co_await read_now(*upstream, up_buffer, *res_p, true);
        conn->enter(Phase::busy);
        // Interim answers (100 Continue, 103 Early Hints) go on to the
        // client, which may not be sent them over HTTP/1.0; the answer
        // itself follows. 101 ends the exchange.
        if (hec) break;
        const unsigned status = res_p->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
        if (version < 11) continue;
        http::response<http::empty_body> interim{res_p->get().result(), version};
        interim.base() = res_p->get().base();
        interim.version(version);
        strip_hop_headers(interim, false);
        conn->deadline.after(kBodyIdle);
        if (co_await write_now(client, interim)) co_return;
      }
      if (hec && reusing && replayable && !res_p->got_some()) continue;
      if (hec) {
        if (!co_await send_error(*conn, version, keep_alive, hec.message())) co_return;
        break;
      }
      answered = true;
      break;
    }
    if (!answered) continue;
    if (plain) {
      // The head with as much of the body as has come, in one write; the
      // rest of a larger body after it.
      const auto* read = static_cast<const char*>(up_buffer.data().data());
      const std::size_t with_head = std::min(up_buffer.size() - plain->head_size, plain->body_size);
      conn->deadline.after(kBodyIdle);
      if (co_await send_now(client, std::array<asio::const_buffer, 2>{asio::buffer(head),
                                                              asio::buffer(read + plain->head_size, with_head)}))
        co_return;
      up_buffer.consume(plain->head_size + with_head);
      if (with_head < plain->body_size) {
        // Apart, not `&&`: g++ 12 evaluates a co_await on the right even
        // when the left decides.
        const std::size_t rest = plain->body_size - with_head;
        // A pipe's two splices cost more than a copy of a short rest.
        if (rest >= kRelayChunk && pipe.open()) {
          if (!co_await splice_body(conn->deadline, *upstream, client, rest, pipe)) co_return;
        } else if (!co_await pass_body(conn->deadline, *upstream, client, rest, chunk.get())) {
          co_return;
        }
      }
      if (!answer_sent(plain->server_keeps, keep_alive)) co_return;
      continue;
    }
    auto& res = res_p->get();
    if (res.result() == http::status::switching_protocols) {
      if (!websocket) {
        if (!co_await send_error(*conn, version, false, "unsolicited server upgrade")) co_return;
        co_return;
      }
      strip_hop_headers(res, true);
      if (!co_await relay(conn->deadline, *upstream, up_buffer, *res_p, client, chunk.get(), head)) co_return;
      co_await bridge(*conn, client, buffer, *upstream, up_buffer);
      co_return;
    }
    // Whether the server keeps the connection open after this answer.
    const bool upstream_stays = res_p->keep_alive();
    strip_hop_headers(res, false);
    if (first_of(res, http::field::location) != res.end())
      rewrite_location(res, "localhost:" + std::to_string(service->port), "http://" + public_host);
    const bool delimited = res_p->is_done() || res_p->content_length().has_value();
    if (!delimited) res.chunked(version >= 11);
    res.keep_alive(keep_alive && (delimited || version >= 11));
    if (!co_await relay(conn->deadline, *upstream, up_buffer, *res_p, client, chunk.get(), head)) co_return;
    if (!answer_sent(upstream_stays && res_p->is_done(), res.keep_alive())) co_return;
  }
}

// Everything of one connection, on its lane.
asio::awaitable<void> serve_on_lane(std::shared_ptr<LiveConnections> live, std::shared_ptr<Conn> conn,
                                    Shared shared) {
  struct Remove {
    std::shared_ptr<LiveConnections> live;
    std::shared_ptr<Conn> conn;
    ~Remove() { live->remove(conn); }
  } remove{live, conn};
  asio::co_spawn(conn->client.get_executor(), watch(conn), asio::detached);
  co_await serve_client(conn, std::move(shared), live->pool);
  // What this connection kept serves the next one to the same target.
  if (conn->kept && !conn->closed) live->pool.park(std::move(*conn->kept));
  conn->kept.reset();
  conn->closed = true;  // ends the watchdog
  conn->watchdog.cancel();
}

asio::awaitable<void> serve_live(std::shared_ptr<LiveConnections> live, tcp::socket socket, Shared shared) {
  // The socket moves to the lane's own reactor.
  auto lane = live->lanes.pick();
  const auto bare = let_go(socket);
  if (!bare) co_return;
  auto moved = take_up(*bare, lane);
  if (!moved) co_return;
  // Small answers go out at once: a response's header and body are written
  // apart, and the client waits for both.
  boost::system::error_code ignored;
  moved->set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Conn>(std::move(*moved), live->limits);
  if (!live->add(conn)) co_return;  // past the bound, or stopped: closed at once
  asio::co_spawn(lane, serve_on_lane(std::move(live), std::move(conn), std::move(shared)), asio::detached);
}

}  // namespace

bool connection_has(const http::fields& headers, std::string_view token) {
  for (const auto& t : connection_tokens(headers))
    if (iequals(t, token)) return true;
  return false;
}

void strip_hop_headers(http::fields& headers, bool keep_upgrade) {
  // The headers Connection names (a name that is no token names none),
  // and those that are always the hop's own; one pass removes them all but
  // Connection itself, whose values the names point into.
  auto named = connection_tokens(headers);
  named.erase(std::remove_if(named.begin(), named.end(),
                             [&](std::string_view token) {
                               return (keep_upgrade && iequals(token, "upgrade")) || !is_token(token);
                             }),
              named.end());
  for (auto it = headers.begin(); it != headers.end();) {
    // Connection itself goes below.
    bool hop = it->name() == http::field::upgrade ? !keep_upgrade : hop_field(it->name());
    if (!hop && !named.empty() && it->name() != http::field::connection) {
      const std::string_view name(it->name_string().data(), it->name_string().size());
      hop = std::any_of(named.begin(), named.end(), [&](std::string_view n) { return iequals(n, name); });
    }
    it = hop ? headers.erase(it) : std::next(it);
  }
  if (keep_upgrade) {
    headers.set(http::field::connection, "upgrade");
  } else {
    for (auto it = first_of(headers, http::field::connection);
         it != headers.end() && it->name() == http::field::connection;)
      it = headers.erase(it);
  }
}

template <class Header>
void head_fields(const Header& h, std::string& out) {
  for (const auto& f : h) {
    out.append(f.name_string().data(), f.name_string().size());
    out.append(": ");
    out.append(f.value().data(), f.value().size());
    out.append("\r\n");
  }
  out.append("\r\n");
}

void message_head(const http::request_header<>& h, std::string& out) {
  out.clear();
  const auto method = h.method_string();
  out.append(method.data(), method.size());
  if (const auto target = h.target(); !target.empty()) {
    out.push_back(' ');
    out.append(target.data(), target.size());
  }
  const unsigned v = h.version();
  const char line[] = {' ', 'H', 'T', 'T', 'P', '/', static_cast<char>('0' + v / 10), '.',
                       static_cast<char>('0' + v % 10), '\r', '\n'};
  out.append(line, sizeof line);
  head_fields(h, out);
}

void message_head(const http::response_header<>& h, std::string& out) {
  out.clear();
  const unsigned v = h.version();
  const unsigned code = h.result_int();
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + v / 10), '.', static_cast<char>('0' + v % 10), ' ',
                       static_cast<char>('0' + code / 100), static_cast<char>('0' + (code / 10) % 10),
                       static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  const auto reason = h.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  head_fields(h, out);
}

void rewrite_location(http::fields& headers, std::string_view upstream_authority, std::string_view public_origin) {
  auto it = headers.find(http::field::location);
  if (it == headers.end()) return;
  std::string_view value(it->value().data(), it->value().size());
  if (!visible(value)) return;
  const std::string prefix = "http://" + std::string(upstream_authority);
  if (!value.starts_with(prefix)) return;
  std::string_view rest = value.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return;
  std::string rewritten = std::string(public_origin) + std::string(rest);
  if (!visible(rewritten)) return;
  headers.set(http::field::location, rewritten);
}

namespace {

// The name as the library knows it (ASCII case ignored), as its parser
// tells the fields it acts on, when it is one that plain_answer looks at;
// unknown for any other. The lengths go first, so an answer's other fields
// (its date, type, tags) cost a few comparisons each, where the library's
// own lookup hashes every name.
http::field field_acted_on(std::string_view name) {
  static constexpr std::pair<std::string_view, http::field> kActedOn[] = {
      {"content-length", http::field::content_length},
      {"connection", http::field::connection},
      {"transfer-encoding", http::field::transfer_encoding},
      {"upgrade", http::field::upgrade},
      {"location", http::field::location},
      {"close", http::field::close},
      {"keep-alive", http::field::keep_alive},
      {"proxy-connection", http::field::proxy_connection},
      {"proxy-authenticate", http::field::proxy_authenticate},
      {"proxy-authorization", http::field::proxy_authorization},
      {"te", http::field::te},
      {"trailer", http::field::trailer},
  };
  for (const auto& [known, field] : kActedOn)
    if (known.size() == name.size() && iequals(known, name)) return field;
  return http::field::unknown;
}

}  // namespace

std::optional<PlainAnswer> plain_answer(std::string_view read, bool client_keeps, std::string& head) {
  // A head longer than any a development server sends is the library's,
  // which also holds it to the proxy's header limit.
  constexpr std::size_t kPlainHead = 16 * 1024;
  const auto end = read.substr(0, kPlainHead).find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view lines = read.substr(0, end + 2);  // each line with its CRLF
  const auto line_end = lines.find("\r\n");
  const std::string_view status_line = lines.substr(0, line_end);
  // "HTTP/1.1 ddd reason"
  if (status_line.size() < 13 || !status_line.starts_with("HTTP/1.1 ") || status_line[12] != ' ') return std::nullopt;
  const auto parsed = base::parse_integer<unsigned>(status_line.substr(9, 3));
  if (!parsed) return std::nullopt;
  const unsigned status = *parsed;
  // Interim answers, upgrades, and those that never carry a body have
  // rules of their own.
  if (status < 200 || status > 599 || status == 204 || status == 304) return std::nullopt;
  // Without a reason of its own the library's writer gives the status's
  // standard one.
  if (status_line.size() == 13 || !visible(status_line.substr(13))) return std::nullopt;
  head.clear();
  head.append(status_line);
  head.append("\r\n");
  lines.remove_prefix(line_end + 2);

  std::optional<std::uint64_t> length;
  bool close = false;
  while (!lines.empty()) {
    const auto eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    const std::string_view raw = line.substr(colon + 1);
    // A folded line starts with a space, which no name holds.
    if (!is_token(name) || !visible(raw)) return std::nullopt;
    const std::string_view value = trim(raw);
    const http::field field = field_acted_on(name);
    if (field == http::field::content_length) {
      if (length || value.size() > 18) return std::nullopt;
      length = base::parse_integer<std::uint64_t>(value);
      if (!length) return std::nullopt;
    } else if (field == http::field::connection) {
      // An element other than close and keep-alive names a header to drop.
      const bool known = for_each_token(value, [&](std::string_view token) {
        if (!iequals(token, "close")) return iequals(token, "keep-alive");
        close = true;
        return true;
      });
      if (!known) return std::nullopt;
      continue;
    } else if (field == http::field::transfer_encoding || field == http::field::upgrade ||
               field == http::field::location || field == http::field::close) {
      return std::nullopt;
    } else if (hop_field(field)) {
      continue;
    }
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
  }
  if (!length) return std::nullopt;
  if (!client_keeps) head.append("Connection: close\r\n");
  head.append("\r\n");
  return PlainAnswer{.head_size = end + 4, .body_size = static_cast<std::size_t>(*length), .server_keeps = !close};
}

ServeConnection proxy_connections(std::shared_ptr<CancellationToken> stop, std::size_t threads, ProxyLimits limits) {
  auto live = std::make_shared<LiveConnections>(threads ? threads : proxy_threads(), limits);
  stop->on_cancel([live] { live->stop(); });
  return [live](tcp::socket socket, std::shared_ptr<const Catalog> catalog, std::shared_ptr<Connector> connector) {
    return serve_live(live, std::move(socket), Shared{std::move(catalog), std::move(connector)});
  };
}

}  // namespace tavik::preview
