// The preview proxy against direct requests to the same development server
// in the same run, and the cost of one discovery scan.
//
//   proxy/direct/N/B    GETs on N kept-alive connections at once (each one
//                       request after another) straight to a small Beast
//                       HTTP server answering B bytes (33, or 1 MiB: a
//                       page's script bundle or picture)
//   proxy/relay/N       the same through a bare byte relay (a blocking
//                       thread per direction, one read and one write per
//                       chunk): the least any proxy adds on this extra hop
//   proxy/loop_relay/N  the same bytes moved by three event-loop threads, as
//                       the proxy moves them, still without HTTP
//   proxy/through/N/B   the same through the preview proxy, routed by the
//                       preview's host name
//   discovery/owned_500 one ownership pass over a table of 500 processes
//                       whose environments are already known
//   discovery/proc      one ownership pass over this machine's /proc
//
// Counters: rps (requests a second), cpu_us (processor time of the whole
// process per request, every thread counted: what the hop costs, whatever
// else the machine runs) and, for one connection, p50_us (a request's round
// trip). Goals: at least 0.8x the direct throughput through the proxy, and
// under 200 µs added to the p50, for short bodies; for 1 MiB bodies at
// least 0.8x the throughput of a bare relay's (what a kept-alive nginx
// in front of the server reaches on loopback). Read the proxy's figures against the
// relays' from the same run: on loopback every hop costs two more wake-ups
// of a sleeping thread per request, which the relays pay too.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "preview/catalog.hpp"
#include "preview/discovery.hpp"
#include "preview/proxy.hpp"
#include "preview/service.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace tavik::preview;

// A keep-alive HTTP server answering every GET with a short body, one
// thread per connection; every thread is joined before the server goes.
class Upstream {
 public:
  explicit Upstream(std::size_t body_bytes)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        body_(body_bytes <= 33 ? std::string("hello from the development server").substr(0, body_bytes)
                               : std::string(body_bytes, 'x')) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        sockets_.push_back(s);
        connections_.emplace_back([this, s] { answer(*s); });
      }
    });
  }
  ~Upstream() {
    // Wakes the blocked accept and reads; closing alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void answer(tcp::socket& s) const {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::empty_body> req;
      boost::system::error_code ec;
      http::read(s, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = body_;
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  const std::string body_;
  std::thread thread_;
  std::mutex mutex_;  // guards the lists below
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> connections_;
};

// A relay's next client and its own connection to the server, both without
// Nagle's delay; nothing once the relay's listener is shut.
using SocketPair = std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket>>;
std::optional<SocketPair> next_pair(tcp::acceptor& acceptor, asio::io_context& io, std::uint16_t upstream) {
  boost::system::error_code ec;
  auto client = std::make_shared<tcp::socket>(io);
  acceptor.accept(*client, ec);
  if (ec) return std::nullopt;
  auto server = std::make_shared<tcp::socket>(io);
  server->connect(tcp::endpoint(asio::ip::address_v4::loopback(), upstream), ec);
  if (ec) return std::nullopt;
  client->set_option(tcp::no_delay(true));
  server->set_option(tcp::no_delay(true));
  return SocketPair{client, server};
}

// The least any proxy can add: a bare byte relay with a blocking thread per
// direction, each moving what one read returns with one write. It knows
// no HTTP and does no routing; what it costs is the extra hop alone.
class BareRelay {
 public:
  explicit BareRelay(std::uint16_t upstream)
      : upstream_(upstream), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      while (auto pair = next_pair(acceptor_, io_, upstream_)) {
        auto [client, server] = *pair;
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        sockets_.push_back(server);
        pumps_.emplace_back([client, server] { pump(client->native_handle(), server->native_handle()); });
        pumps_.emplace_back([client, server] { pump(server->native_handle(), client->native_handle()); });
      }
    });
  }
  ~BareRelay() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void pump(int from, int to) {
    ::pthread_setname_np(::pthread_self(), "bare-relay");
    std::array<char, 16 * 1024> chunk;
    for (;;) {
      auto n = ::read(from, chunk.data(), chunk.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto w = ::write(to, chunk.data() + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t upstream_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;  // guards the lists below
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> pumps_;
};

// The same byte relay driven by event loops as the proxy is: three threads,
// each running its connections alone, both directions of a connection as
// coroutines reading what is there and writing it on. Against the bare
// relay it shows what waiting on many sockets from one thread costs; against
// the proxy, what the proxy adds to that.
class LoopRelay {
 public:
  explicit LoopRelay(std::uint16_t upstream)
      : upstream_(upstream), acceptor_(accept_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    for (auto& lane : lanes_) {
      lane.work.emplace(asio::make_work_guard(lane.io));
      lane.thread = std::thread([&lane] {
        ::pthread_setname_np(::pthread_self(), "loop-relay");
        lane.io.run();
      });
    }
    thread_ = std::thread([this] {
      for (std::size_t next = 0;; ++next) {
        auto& lane = lanes_[next % lanes_.size()];
        auto pair = next_pair(acceptor_, lane.io, upstream_);
        if (!pair) return;
        auto [client, server] = *pair;
        asio::co_spawn(lane.io, pump(client, server), asio::detached);
        asio::co_spawn(lane.io, pump(server, client), asio::detached);
      }
    });
  }
  ~LoopRelay() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& lane : lanes_) {
      lane.io.stop();
      lane.thread.join();
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  struct Lane {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::uint16_t upstream_;
  std::array<Lane, 3> lanes_;
  asio::io_context accept_io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

constexpr int kBatch = 200;  // requests per connection and iteration when several connections run
constexpr std::int64_t kLargeBody = 1 << 20;

// One kept-alive client connection sending GETs one after another.
class Client {
 public:
  Client(std::uint16_t port, const std::string& host) : socket_(io_), req_{http::verb::get, "/", 11} {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
    req_.set(http::field::host, host);
    // Room for large reads: a 1 MiB answer must not come in 512 bytes at a
    // time and make the client, not the hop, what is measured.
    buffer_.reserve(64 * 1024);
  }
  void request() {
    http::write(socket_, req_);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> req_;
};

// The processor time of the whole process (clients, server and proxy
// together) so far, in microseconds.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// connections == 1: one request an iteration, with its round trip kept
// for the p50. More: each iteration every connection sends kBatch requests
// from a thread of its own.
void run_requests(benchmark::State& state, std::uint16_t port, const std::string& host) {
  const auto connections = static_cast<int>(state.range(0));
  const int batch = state.range(1) >= kLargeBody ? kBatch / 10 : kBatch;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(port, host));
  std::vector<double> took;
  std::int64_t requests = 0;
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    if (connections == 1) {
      auto start = std::chrono::steady_clock::now();
      clients[0]->request();
      took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      ++requests;
      continue;
    }
    std::vector<std::thread> threads;
    for (auto& c : clients)
      threads.emplace_back([&c, batch] {
        for (int i = 0; i < batch; ++i) c->request();
      });
    for (auto& t : threads) t.join();
    requests += static_cast<std::int64_t>(connections) * batch;
  }
  state.counters["rps"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  if (requests) state.counters["cpu_us"] = (process_cpu_us() - cpu_before) / static_cast<double>(requests);
  std::sort(took.begin(), took.end());
  if (!took.empty()) state.counters["p50_us"] = took[took.size() / 2];
}

void proxy_direct(benchmark::State& state) {
  Upstream upstream(static_cast<std::size_t>(state.range(1)));
  run_requests(state, upstream.port(), "localhost:" + std::to_string(upstream.port()));
}
BENCHMARK(proxy_direct)->Name("proxy/direct")->ArgsProduct({{1, 8}, {33, kLargeBody}})->UseRealTime();

void proxy_relay(benchmark::State& state) {
  Upstream upstream(static_cast<std::size_t>(state.range(1)));
  BareRelay relay(upstream.port());
  run_requests(state, relay.port(), "localhost:" + std::to_string(upstream.port()));
}
BENCHMARK(proxy_relay)->Name("proxy/relay")->ArgsProduct({{1, 8}, {33, kLargeBody}})->UseRealTime();

void proxy_loop_relay(benchmark::State& state) {
  Upstream upstream(static_cast<std::size_t>(state.range(1)));
  LoopRelay relay(upstream.port());
  run_requests(state, relay.port(), "localhost:" + std::to_string(upstream.port()));
}
BENCHMARK(proxy_loop_relay)->Name("proxy/loop_relay")->ArgsProduct({{1, 8}, {33, kLargeBody}})->UseRealTime();

void proxy_through(benchmark::State& state) {
  Upstream upstream(static_cast<std::size_t>(state.range(1)));
  const fs::path dir = fs::temp_directory_path() / ("preview-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto catalog = *Catalog::load(dir / "previews.json", "bench", "Bench");
  // The route stands for this very process, so the connector's check that
  // the process is still the one discovered passes.
  Listener l;
  l.pid = static_cast<std::uint32_t>(getpid());
  l.started_at = process_started_at(l.pid).value_or(0);
  l.addr = SocketAddress::ipv4({127, 0, 0, 1}, upstream.port());
  l.cwd = dir;
  l.command = {"bench-server"};
  l.has_origin = true;
  (void)catalog->replace_local({{dir, l}});
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The engine runs the proxy on its shared pool; four threads stand in.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto stop = std::make_shared<CancellationToken>();
  auto connector = std::make_shared<LocalConnector>(catalog, std::make_shared<tavik::async::WakeNotification>());
  auto bound = bind_listeners(io.get_executor(), catalog, connector, stop, stop, 0, proxy_connections(stop));
  if (!bound) {
    state.SkipWithError("the proxy could not bind");
  } else {
    catalog->set_proxy_status(bound->port, std::nullopt);
    const std::string host = catalog->snapshot().services.at(0).hostname + ":" + std::to_string(bound->port);
    run_requests(state, bound->port, host);
  }
  stop->cancel();
  if (bound)
    for (auto& t : bound->tasks) t.wait();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
}
BENCHMARK(proxy_through)->Name("proxy/through")->ArgsProduct({{1, 8}, {33, kLargeBody}})->UseRealTime();

void discovery_owned_500(benchmark::State& state) {
  ProcessTable table;
  std::map<std::uint32_t, std::string> env;
  table[1] = {1000, 0};
  for (std::uint32_t pid = 100; pid < 600; ++pid) {
    table[pid] = {1000 + pid, pid % 10 == 0 ? 1 : pid - 1};
    env[pid] = pid % 50 == 0 ? std::string("TAVIK_ORIGIN=chat:c1\0", 21) : std::string("HOME=/\0", 7);
  }
  std::vector<std::uint32_t> mine;
  for (auto& [pid, p] : table) mine.push_back(pid);
  ProcessSource source{
      .table = [&] { return std::optional(table); },
      .user_pids = [&] { return mine; },
      .environment = [&](std::uint32_t pid) -> std::optional<std::string> { return env[pid]; },
      .self = 2,
  };
  DiscoveryMemory memory;
  auto accept = [](std::string_view o) { return o == "chat:c1"; };
  (void)owned(memory, accept, source);  // the environments are read once
  for (auto _ : state) benchmark::DoNotOptimize(owned(memory, accept, source));
}
BENCHMARK(discovery_owned_500)->Name("discovery/owned_500");

void discovery_proc(benchmark::State& state) {
  DiscoveryMemory memory;
  auto accept = [](std::string_view o) { return o == "chat:bench"; };
  for (auto _ : state) benchmark::DoNotOptimize(owned(memory, accept));
}
BENCHMARK(discovery_proc)->Name("discovery/proc")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
