// The preview proxy against direct requests to the same development server
// in the same run, and the cost of one discovery scan.
//
//   proxy/direct        sequential GETs on one kept-alive connection straight
//                       to a small Beast HTTP server
//   proxy/through       the same through the preview proxy, routed by the
//                       preview's host name
//   discovery/owned_500 one ownership pass over a table of 500 processes
//                       whose environments are already known
//   discovery/proc      one ownership pass over this machine's /proc
//
// Counters: rps (requests a second) and p50_us (a request's round trip).
// Goals: at least 0.8x the direct throughput through the proxy, and under
// 200 µs added to the p50.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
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
// thread per connection.
class Upstream {
 public:
  Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([s = std::move(s)]() mutable {
          beast::flat_buffer buffer;
          for (;;) {
            http::request<http::empty_body> req;
            boost::system::error_code ec;
            http::read(s, buffer, req, ec);
            if (ec) return;
            http::response<http::string_body> res{http::status::ok, 11};
            res.body() = "hello from the development server";
            res.prepare_payload();
            http::write(s, res, ec);
            if (ec) return;
          }
        }).detach();
      }
    });
  }
  ~Upstream() {
    // Wakes the blocked accept; closing alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void run_requests(benchmark::State& state, std::uint16_t port, const std::string& host) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  beast::flat_buffer buffer;
  std::vector<double> took;
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, host);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  state.counters["rps"] = benchmark::Counter(static_cast<double>(took.size()), benchmark::Counter::kIsRate);
  if (!took.empty()) state.counters["p50_us"] = took[took.size() / 2];
}

void proxy_direct(benchmark::State& state) {
  Upstream upstream;
  run_requests(state, upstream.port(), "localhost:" + std::to_string(upstream.port()));
}
BENCHMARK(proxy_direct)->Name("proxy/direct")->UseRealTime();

void proxy_through(benchmark::State& state) {
  Upstream upstream;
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
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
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
BENCHMARK(proxy_through)->Name("proxy/through")->UseRealTime();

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
