// Tool calls through the agents' MCP endpoint over real loopback HTTP: a
// small tool's round trip as an SDK client makes it (a keep-alive
// connection, "accept" with event streams, the bearer token of a grant).
//
//   mcp/http/round_trip       sequential `tools/call` of "echo" over one connection
//   mcp/http/round_trip_32    the same over 32 connections at once
//   mcp/stdio/round_trip      sequential `tools/call` of "echo" over the
//                             standard-stream server's pipes
//   beast/http/round_trip, beast/http/round_trip_32
//                             the two HTTP shapes against a plain Beast
//                             server on a pool of the same size, which reads
//                             each request with Beast's parser and answers
//                             the very bytes the endpoint answers this call
//                             with: what the transport itself costs
//
// As in the engine, the server runs on one thread per core and every client
// is an agent with a grant of its own (a grant's calls are limited to a few
// at once, so agents sharing one would wait on each other); each client is
// a plain thread with a blocking Beast connection, or writing and reading
// the pipes of the standard-stream server (whose line loop has a thread of
// its own).
// Counters: rps (calls a second), p50_us and p99_us (a call's round trip,
// request written to reply read).
//
// On a shared machine, compare a figure with its plain peer's from the same
// run, their repetitions interleaved so that a change of load meets both
// (--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true).
//
// Goal: a round trip's p50 under 300 µs; at least 30,000 calls a second
// over 32 connections.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/slices.hpp"
#include "json/json.hpp"
#include "mcp/http.hpp"
#include "mcp/stdio.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "rpc/client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tavik;

constexpr int kCallsPerConnection = 500;
constexpr int kMostClients = 32;
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";

class Latencies {
 public:
  void merge(const std::vector<double>& more) { samples_.insert(samples_.end(), more.begin(), more.end()); }
  double at(double q) {
    if (samples_.empty()) return 0;
    auto k = static_cast<std::size_t>(q * static_cast<double>(samples_.size() - 1));
    std::nth_element(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(k), samples_.end());
    return samples_[k];
  }
  void report(benchmark::State& state, double count, double seconds) {
    state.counters["rps"] = count / seconds;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// The engine side: no engine is reached, so its client answers nothing.
class NoEngine : public rpc::RpcService {
 public:
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value) override {
    co_return std::unexpected(rpc::RpcError::unknown_method(method));
  }
};

rpc::Task<mcp::ToolOutcome> echo(mcp::Tools&, json::Value arguments) {
  co_return arguments;
}

std::shared_ptr<mcp::Tools> echo_tools(asio::any_io_executor ex, const mcp::Origin& origin) {
  std::vector<mcp::ToolHandler> catalogue;
  catalogue.push_back({{"echo", "Answers its arguments.", *json::parse(R"({"type":"object"})")}, {}, echo});
  auto client = rpc::memory_client(ex, std::make_shared<NoEngine>());
  return std::make_shared<mcp::Tools>(
      mcp::Tools::with_catalogue(mcp::Tavik::with_client(std::move(client), origin), std::move(catalogue)));
}

struct Bench {
  // The engine's runtime: one worker per core the process may use.
  asio::thread_pool server_pool{base::usable_cores()};
  std::shared_ptr<mcp::McpHttpServer> server;
  std::vector<mcp::Grant> grants;  // one for each client of the widest row

  Bench() {
    auto ex = server_pool.get_executor();
    mcp::ToolsFactory factory = [ex](const mcp::Origin& origin) { return echo_tools(ex, origin); };
    auto bound =
        asio::co_spawn(ex, mcp::McpHttpServer::bind_with(ex, "127.0.0.1", 0, std::move(factory)), asio::use_future)
            .get();
    server = std::move(*bound);
    for (int i = 0; i < kMostClients; ++i)
      grants.push_back(std::move(*server->grant(mcp::Origin{"bench-" + std::to_string(i), std::nullopt, false, false})));
  }
  ~Bench() {
    grants.clear();
    server.reset();
    server_pool.join();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The endpoint's whole answer to one echo call, as it leaves the socket.
std::string endpoint_answer(std::uint16_t port, const std::string& token) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, "
                              "text/event-stream\r\nContent-Length: " +
                              std::to_string(kCall.size()) + "\r\n\r\n" + std::string(kCall);
  asio::write(socket, asio::buffer(request));
  std::string answer;
  char buffer[4096];
  while (!answer.ends_with("\r\n0\r\n\r\n")) {
    const std::size_t n = socket.read_some(asio::buffer(buffer));
    answer.append(buffer, n);
  }
  return answer;
}

// The peer: a plain Beast server that reads each request with Beast's
// parser and writes the endpoint's answer back, on a pool of the same size.
struct PlainServer {
  asio::thread_pool pool{base::usable_cores()};
  tcp::acceptor acceptor{pool.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string answer;

  explicit PlainServer(std::string a) : answer(std::move(a)) {
    asio::co_spawn(asio::make_strand(pool.get_executor()), accept_loop(), asio::detached);
  }
  ~PlainServer() {
    asio::post(acceptor.get_executor(), [this] { acceptor.close(); });
    pool.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::make_strand(pool.get_executor()), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec || req.target() != "/mcp") co_return;
      auto [write_ec, m] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
  }
};

PlainServer& plain() {
  static PlainServer p(endpoint_answer(bench().server->port(), bench().grants.front().token()));
  return p;
}

// `calls` round trips over one connection; each one's time in µs.
std::vector<double> client(std::uint16_t port, const std::string& token, int calls) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  http::request<http::string_body> req{http::verb::post, "/mcp", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  req.body() = std::string(kCall);
  req.prepare_payload();
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (res.result_int() != 200 || res.body().find("\"isError\":false") == std::string::npos) return {};
  }
  return out;
}

// `connections` clients at once against the server at `port`, each with the
// token of a grant of its own.
void round_trips(benchmark::State& state, int connections, std::uint16_t port) {
  Bench& b = bench();
  Latencies lat;
  double count = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> each(static_cast<std::size_t>(connections));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
      threads.emplace_back([&, c] {
        const std::string token = b.grants[static_cast<std::size_t>(c) % b.grants.size()].token();
        each[static_cast<std::size_t>(c)] = client(port, token, kCallsPerConnection);
      });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& e : each) {
      if (e.size() != kCallsPerConnection) {
        state.SkipWithError("a call failed");
        return;
      }
      lat.merge(e);
      count += static_cast<double>(e.size());
    }
  }
  lat.report(state, count, seconds);
}

void BM_HttpRoundTrip(benchmark::State& state) {
  round_trips(state, 1, bench().server->port());
}
BENCHMARK(BM_HttpRoundTrip)->Name("mcp/http/round_trip")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_HttpRoundTrip32(benchmark::State& state) {
  round_trips(state, kMostClients, bench().server->port());
}
BENCHMARK(BM_HttpRoundTrip32)
    ->Name("mcp/http/round_trip_32")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_PlainRoundTrip(benchmark::State& state) {
  round_trips(state, 1, plain().port());
}
BENCHMARK(BM_PlainRoundTrip)->Name("beast/http/round_trip")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PlainRoundTrip32(benchmark::State& state) {
  round_trips(state, kMostClients, plain().port());
}
BENCHMARK(BM_PlainRoundTrip32)
    ->Name("beast/http/round_trip_32")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The standard-stream server over two pipes, its line loop on a thread of
// its own; ends when its input is closed.
class StdioServer {
 public:
  explicit StdioServer(asio::any_io_executor ex) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    to_server_ = in[1];
    from_server_ = out[0];
    loop_ = std::thread([ex, fd_in = in[0], fd_out = out[1]] {
      mcp::jsonrpc::serve_stdio(echo_tools(ex, mcp::Origin{}), ex, mcp::StdStreams{fd_in, fd_out});
      ::close(fd_in);
      ::close(fd_out);
    });
  }
  ~StdioServer() {
    ::close(to_server_);
    loop_.join();
    ::close(from_server_);
  }

  // One line out, one line back.
  bool call(const std::string& line) {
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(to_server_, line.data() + written, line.size() - written);
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        const bool ok = pending_.find("\"isError\":false") < end;
        pending_.erase(0, end + 1);
        return ok;
      }
      char buffer[4096];
      const ssize_t n = ::read(from_server_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  std::string pending_;
  std::thread loop_;
};

void BM_StdioRoundTrip(benchmark::State& state) {
  Bench& b = bench();
  StdioServer server(b.server_pool.get_executor());
  const std::string line = std::string(kCall) + "\n";
  Latencies lat;
  double count = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<double> each;
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerConnection; ++i) {
      const auto t = Clock::now();
      if (!server.call(line)) {
        state.SkipWithError("a call failed");
        return;
      }
      each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    count += static_cast<double>(each.size());
    lat.merge(each);
  }
  lat.report(state, count, seconds);
}
BENCHMARK(BM_StdioRoundTrip)->Name("mcp/stdio/round_trip")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
