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
//   proxy/loop_relay/N  the same bytes moved by as many event-loop threads as
//                       the proxy runs, as the proxy moves them, still
//                       without HTTP
//   proxy/through/N/B   the same through the preview proxy, routed by the
//                       preview's host name
//   proxy/nginx_up/direct/N/B, proxy/nginx_up/ours/N/B, proxy/nginx_up/nginx/N/B
//                       against an nginx serving the bodies as static files
//                       (3 workers, sendfile): straight to it, through the
//                       preview proxy, and through a second nginx as a
//                       kept-alive reverse proxy (3 workers, keepalive 64,
//                       HTTP/1.1, proxy_buffering off, passing bodies on in
//                       64 KiB pieces as the preview proxy does). Both nginx
//                       run as the bench's own children from a temporary
//                       folder on loopback ports; without an nginx these
//                       rows are skipped with a message
//   discovery/owned_500 one ownership pass over a table of 500 processes
//                       whose environments are already known
//   discovery/proc      one ownership pass over this machine's /proc
//   discovery/listens_at/netlink, discovery/listens_at/proc
//                       the owner check of each new upstream connection,
//                       through the kernel's socket diagnostics and through
//                       /proc/net/tcp and tcp6 (counter machine_tcp_sockets:
//                       the rows of those tables, heading lines included)
//
// Counters: rps (requests a second), cpu_us (processor time of the whole
// process per request, every thread counted: what the hop costs, whatever
// else the machine runs), for the rows beside nginx hop_cpu_us (the
// processor time of the proxy alone per request: the preview proxy's
// threads, or the proxying nginx's workers) and, for one connection, p50_us
// (a request's round trip). Goals beside nginx: at least 0.8x its
// throughput for 1 MiB bodies, and at least its throughput for short ones.
// Beside the direct rows: at least 0.8x the direct throughput through the
// proxy, and under 200 µs added to the p50, for short bodies; for 1 MiB
// bodies at least 0.8x a bare relay's throughput. The relays move 16 KiB
// pieces, the proxy 64 KiB ones, so with 1 MiB bodies they may run below
// the proxy: they show what the extra hop costs, not what a proxy reaches.
// Read the proxy's figures against the relays' from the same run: on
// loopback every hop costs two more wake-ups of a sleeping thread per
// request, which the relays pay too.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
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

// The same byte relay driven by event loops as the proxy is: as many
// threads as the proxy runs on these cores, each running its connections alone, both directions of a connection as
// coroutines reading what is there and writing it on. Against the bare
// relay it shows what waiting on many sockets from one thread costs; against
// the proxy, what the proxy adds to that.
class LoopRelay {
 public:
  explicit LoopRelay(std::uint16_t upstream)
      : upstream_(upstream), acceptor_(accept_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    for (std::size_t i = 0; i < proxy_threads(); ++i) {
      auto& lane = *lanes_.emplace_back(std::make_unique<Lane>());
      lane.work.emplace(asio::make_work_guard(lane.io));
      lane.thread = std::thread([&lane] {
        ::pthread_setname_np(::pthread_self(), "loop-relay");
        lane.io.run();
      });
    }
    thread_ = std::thread([this] {
      for (std::size_t next = 0;; ++next) {
        auto& lane = *lanes_[next % lanes_.size()];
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
      lane->io.stop();
      lane->thread.join();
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
  std::vector<std::unique_ptr<Lane>> lanes_;
  asio::io_context accept_io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

constexpr int kBatch = 200;  // requests per connection and iteration when several connections run
constexpr std::int64_t kLargeBody = 1 << 20;

// One kept-alive client connection sending GETs one after another. It
// reads an answer as a load generator does: the head through the HTTP
// parser, the body (every answer here has a Content-Length) straight off
// the socket into a scratch buffer it drops, so that no copy of the
// client's own is what a row measures.
class Client {
 public:
  Client(std::uint16_t port, const std::string& host, const std::string& target = "/")
      : socket_(io_), req_{http::verb::get, target, 11}, scratch_(64 * 1024) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
    req_.set(http::field::host, host);
    // Room for a whole short answer in one read.
    buffer_.reserve(16 * 1024);
  }
  void request() {
    http::write(socket_, req_);
    http::response_parser<http::empty_body> p;
    http::read_header(socket_, buffer_, p);
    if (p.get().result() != http::status::ok || !p.content_length())
      throw std::runtime_error("the answer is not a 200 with a Content-Length");
    auto left = *p.content_length();
    // What came with the head.
    const auto with_head = std::min<std::uint64_t>(left, buffer_.size());
    buffer_.consume(with_head);
    left -= with_head;
    while (left != 0) {
      const auto want = std::min<std::uint64_t>(left, scratch_.size());
      left -= socket_.read_some(asio::buffer(scratch_.data(), want));
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> req_;
  std::vector<char> scratch_;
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
// for the p50. More: each iteration the connections send kBatch requests
// each between them, every connection from a thread of its own.
// `hop_cpu_us`, when given, tells the processor time the hop alone has
// used so far.
void run_requests(benchmark::State& state, std::uint16_t port, const std::string& host,
                  const std::string& target = "/", const std::function<double()>& hop_cpu_us = {}) {
  const auto connections = static_cast<int>(state.range(0));
  const int batch = state.range(1) >= kLargeBody ? kBatch / 10 : kBatch;
  // The connections open at once, each with its first exchange right
  // away, as a load generator's do. That exchange opens what the hop keeps
  // for the next ones; the figures are those of connections already in
  // use. Opened one after another while the hop is idle, they could all go
  // to one process of a server whose processes take turns accepting.
  std::vector<std::unique_ptr<Client>> clients(static_cast<std::size_t>(connections));
  {
    std::vector<std::thread> openers;
    for (auto& c : clients)
      openers.emplace_back([&c, port, &host, &target] {
        c = std::make_unique<Client>(port, host, target);
        c->request();
      });
    for (auto& t : openers) t.join();
  }
  std::vector<double> took;
  std::int64_t requests = 0;
  const double cpu_before = process_cpu_us();
  const double hop_before = hop_cpu_us ? hop_cpu_us() : 0;
  for (auto _ : state) {
    if (connections == 1) {
      auto start = std::chrono::steady_clock::now();
      clients[0]->request();
      took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      ++requests;
      continue;
    }
    // The connections draw their requests from one count, each sending
    // its next as soon as its last is answered, as a load generator's run
    // free: a connection the hop serves slower does not hold the others
    // back until the end of the iteration.
    std::atomic<int> left{connections * batch};
    std::vector<std::thread> threads;
    for (auto& c : clients)
      threads.emplace_back([&c, &left] {
        while (left.fetch_sub(1, std::memory_order_relaxed) > 0) c->request();
      });
    for (auto& t : threads) t.join();
    requests += static_cast<std::int64_t>(connections) * batch;
  }
  state.counters["rps"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  if (requests) state.counters["cpu_us"] = (process_cpu_us() - cpu_before) / static_cast<double>(requests);
  if (requests && hop_cpu_us) state.counters["hop_cpu_us"] = (hop_cpu_us() - hop_before) / static_cast<double>(requests);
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

// The preview proxy in this process with one preview whose server is the
// listener `l` (its process must listen there: the connector checks).
class OurProxy {
 public:
  OurProxy(const fs::path& dir, Listener l) {
    catalog_ = *Catalog::load(dir / "previews.json", "bench", "Bench");
    l.cwd = dir;
    l.command = {"bench-server"};
    l.has_origin = true;
    (void)catalog_->replace_local({{dir, l}});
    // The engine runs the proxy on its shared pool; four threads stand in.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    auto connector = std::make_shared<LocalConnector>(catalog_, std::make_shared<tavik::async::WakeNotification>());
    auto bound = bind_listeners(io_.get_executor(), catalog_, connector, stop_, stop_, 0, proxy_connections(stop_));
    if (bound) {
      bound_ = std::move(*bound);
      catalog_->set_proxy_status(bound_->port, std::nullopt);
    }
  }
  ~OurProxy() {
    stop_->cancel();
    if (bound_)
      for (auto& t : bound_->tasks) t.wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  bool bound() const { return bound_.has_value(); }
  std::uint16_t port() const { return bound_->port; }
  std::string host() const { return catalog_->snapshot().services.at(0).hostname + ":" + std::to_string(port()); }

 private:
  std::shared_ptr<Catalog> catalog_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<CancellationToken> stop_ = std::make_shared<CancellationToken>();
  std::optional<BoundProxy> bound_;
};

void proxy_through(benchmark::State& state) {
  Upstream upstream(static_cast<std::size_t>(state.range(1)));
  const fs::path dir = fs::temp_directory_path() / ("preview-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    // The route stands for this very process, so the connector's check that
    // the process is still the one discovered passes.
    Listener l;
    l.pid = static_cast<std::uint32_t>(getpid());
    l.started_at = process_started_at(l.pid).value_or(0);
    l.addr = SocketAddress::ipv4({127, 0, 0, 1}, upstream.port());
    OurProxy proxy(dir, l);
    if (!proxy.bound())
      state.SkipWithError("the proxy could not bind");
    else
      run_requests(state, proxy.port(), proxy.host());
  }
  fs::remove_all(dir);
}
BENCHMARK(proxy_through)->Name("proxy/through")->ArgsProduct({{1, 8}, {33, kLargeBody}})->UseRealTime();

// --- beside nginx -------------------------------------------------------------

// Where an nginx binary is, when there is one: on the PATH or where Debian
// puts it (often off a user's PATH).
std::optional<fs::path> find_nginx() {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty()) dirs.emplace_back(d);
  }
  dirs.emplace_back("/usr/sbin");
  dirs.emplace_back("/usr/local/sbin");
  for (const auto& d : dirs) {
    std::error_code ec;
    const auto candidate = d / "nginx";
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A loopback port nothing listens on just now.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processor time a process or thread has used so far, from its stat
// file, in microseconds; 0 once it is gone.
double stat_cpu_us(const fs::path& stat_file) {
  const auto stat = read_file(stat_file);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// The processor time of this process's threads named `name` so far, in
// microseconds.
double threads_cpu_us(std::string_view name) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    auto comm = read_file(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) total += stat_cpu_us(task.path() / "stat");
  }
  return total;
}

// An nginx of the bench's own: in the foreground as its child, with its
// configuration, logs, pid file and temporary folders in `dir`, never the
// system's; ended with the bench (also when the bench is killed).
class Nginx {
 public:
  // `http` is the configuration's http block; nullopt and `why` when it
  // does not come up.
  static std::unique_ptr<Nginx> start(const fs::path& binary, const fs::path& dir, const std::string& http,
                                      std::uint16_t port, std::string& why) {
    fs::create_directories(dir);
    const auto conf = dir / "nginx.conf";
    {
      std::ofstream out(conf);
      out << "worker_processes 3;\n"
          << "error_log " << (dir / "error.log").string() << " error;\n"
          << "events { worker_connections 1024; }\n"
          << "http {\n"
          << "  access_log off;\n"
          << "  client_body_temp_path " << (dir / "client_body").string() << ";\n"
          << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
          << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
          << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
          << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
          << "  keepalive_requests 100000000;\n"
          << "  keepalive_timeout 300s;\n"
          << http << "}\n";
    }
    const std::string globals = "daemon off; master_process on; pid " + (dir / "nginx.pid").string() + ";";
    const std::string prefix = dir.string() + "/";
    const std::string error_log = (dir / "error.log").string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      why = "fork failed";
      return nullptr;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      const char* argv[] = {binary.c_str(), "-e", error_log.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(),
                            "-g", globals.c_str(), nullptr};
      ::execv(binary.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    auto nginx = std::unique_ptr<Nginx>(new Nginx(pid));
    // Up once it accepts; a start that fails ends the process.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) nginx->pid_ = -1;
        why = "nginx did not start: " + read_file(dir / "error.log");
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Its workers, forked once it is up.
    while (nginx->workers_.size() < 3 && std::chrono::steady_clock::now() < until) {
      nginx->workers_ = children_of(pid);
      if (nginx->workers_.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nginx;
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  // The processor time of its workers so far, in microseconds.
  double workers_cpu_us() const {
    double total = 0;
    for (pid_t w : workers_) total += stat_cpu_us(fs::path("/proc") / std::to_string(w) / "stat");
    return total;
  }

 private:
  explicit Nginx(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::vector<pid_t> workers_;
};

// The upstream nginx serving /small (33 bytes) and /large (1 MiB) from
// files, and the nginx proxying to it; started with the first row that
// needs them, ended at exit.
struct NginxPair {
  fs::path dir;
  std::unique_ptr<Nginx> upstream, proxy;
  std::uint16_t upstream_port = 0, proxy_port = 0;
  std::string why;  // why there are none

  NginxPair() {
    const auto binary = find_nginx();
    if (!binary) {
      why = "nginx is not installed (scripts/setup installs it): the rows beside nginx are skipped";
      return;
    }
    dir = fs::temp_directory_path() / ("preview-bench-nginx-" + std::to_string(getpid()));
    fs::create_directories(dir / "www");
    {
      std::ofstream(dir / "www" / "small") << "hello from the development server";
      std::ofstream(dir / "www" / "large") << std::string(kLargeBody, 'x');
    }
    // The workers may run as another user than the bench.
    for (const auto& p : {dir, dir / "www"}) ::chmod(p.c_str(), 0755);
    for (const auto& p : {dir / "www" / "small", dir / "www" / "large"}) ::chmod(p.c_str(), 0644);
    upstream_port = free_port();
    // The configurations as nginx reads them, a line each.
    // clang-format off
    upstream = Nginx::start(*binary, dir / "upstream",
                            "  sendfile on;\n"
                            "  default_type application/octet-stream;\n"
                            "  server {\n"
                            "    listen 127.0.0.1:" + std::to_string(upstream_port) + ";\n"
                            "    root " + (dir / "www").string() + ";\n"
                            "  }\n",
                            upstream_port, why);
    if (!upstream) return;
    proxy_port = free_port();
    proxy = Nginx::start(*binary, dir / "proxy",
                         "  upstream dev {\n"
                         "    server 127.0.0.1:" + std::to_string(upstream_port) + ";\n"
                         "    keepalive 64;\n"
                         "    keepalive_requests 100000000;\n"
                         "  }\n"
                         "  server {\n"
                         "    listen 127.0.0.1:" + std::to_string(proxy_port) + ";\n"
                         "    location / {\n"
                         "      proxy_pass http://dev;\n"
                         "      proxy_http_version 1.1;\n"
                         "      proxy_set_header Connection \"\";\n"
                         "      proxy_set_header Host $http_host;\n"
                         // Unbuffered, nginx passes a body on in pieces of
                         // proxy_buffer_size, one memory page by default: 256
                         // reads and writes, each waking the reader, for 1 MiB,
                         // which the preview proxy moves in 16. The buffers
                         // after it are only there for the check that the
                         // busy ones fit in them.
                         "      proxy_buffering off;\n"
                         "      proxy_buffer_size 64k;\n"
                         "      proxy_buffers 4 64k;\n"
                         "      proxy_busy_buffers_size 128k;\n"
                         "    }\n"
                         "  }\n",
                         proxy_port, why);
    // clang-format on
  }
  ~NginxPair() {
    proxy.reset();
    upstream.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  bool ready() const { return upstream && proxy; }
};

NginxPair& nginx_pair() {
  static NginxPair pair;
  return pair;
}

std::string body_target(benchmark::State& state) { return state.range(1) >= kLargeBody ? "/large" : "/small"; }

void nginx_up_direct(benchmark::State& state) {
  auto& nginx = nginx_pair();
  if (!nginx.ready()) return state.SkipWithError(nginx.why.c_str());
  run_requests(state, nginx.upstream_port, "localhost:" + std::to_string(nginx.upstream_port), body_target(state));
}

void nginx_up_ours(benchmark::State& state) {
  auto& nginx = nginx_pair();
  if (!nginx.ready()) return state.SkipWithError(nginx.why.c_str());
  const fs::path dir = nginx.dir / "ours";
  fs::create_directories(dir);
  {
    // The route stands for the upstream nginx's master, which holds the
    // listening socket.
    Listener l;
    l.pid = static_cast<std::uint32_t>(nginx.upstream->pid());
    l.started_at = process_started_at(l.pid).value_or(0);
    l.addr = SocketAddress::ipv4({127, 0, 0, 1}, nginx.upstream_port);
    OurProxy proxy(dir, l);
    if (!proxy.bound())
      state.SkipWithError("the proxy could not bind");
    else
      run_requests(state, proxy.port(), proxy.host(), body_target(state), [] { return threads_cpu_us("preview-proxy"); });
  }
  fs::remove_all(dir);
}

void nginx_up_nginx(benchmark::State& state) {
  auto& nginx = nginx_pair();
  if (!nginx.ready()) return state.SkipWithError(nginx.why.c_str());
  run_requests(state, nginx.proxy_port, "studio.shop-web.localhost:" + std::to_string(nginx.proxy_port),
               body_target(state), [&] { return nginx.proxy->workers_cpu_us(); });
}

// The three rows of one load run one after another, so that what else the
// machine runs meanwhile weighs on a row and its peers alike: with all the
// rows of one hop first, the peers of a row ran some seconds after it.
const bool kNginxRows = [] {
  for (const std::int64_t connections : {1, 8})
    for (const std::int64_t body : {std::int64_t{33}, kLargeBody}) {
      benchmark::RegisterBenchmark("proxy/nginx_up/direct", nginx_up_direct)
          ->Args({connections, body})
          ->UseRealTime();
      benchmark::RegisterBenchmark("proxy/nginx_up/ours", nginx_up_ours)
          ->Args({connections, body})
          ->UseRealTime();
      benchmark::RegisterBenchmark("proxy/nginx_up/nginx", nginx_up_nginx)
          ->Args({connections, body})
          ->UseRealTime();
    }
  return true;
}();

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

// The check each new upstream connection makes: that the listener its
// address reaches is still the discovered process's own. Here the bench's
// own listener, asked through the kernel's socket diagnostics for its one
// port, and through the text tables of every TCP socket of the machine.
void discovery_listens_at(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto at = SocketAddress::ipv4({127, 0, 0, 1}, listener.local_endpoint().port());
  const auto from = state.range(0) == 0 ? TcpTable::netlink : TcpTable::proc;
  const auto self = static_cast<std::uint32_t>(getpid());
  for (auto _ : state)
    if (!listens_at(self, at, from)) return state.SkipWithError("the bench's own listener was not found");
  std::size_t sockets = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table));
    for (std::string line; std::getline(in, line);) ++sockets;
  }
  state.counters["machine_tcp_sockets"] = static_cast<double>(sockets);
}
BENCHMARK(discovery_listens_at)->Name("discovery/listens_at/netlink")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(discovery_listens_at)->Name("discovery/listens_at/proc")->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
