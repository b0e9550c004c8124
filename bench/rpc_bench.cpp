// The engine's RPC over real loopback WebSockets against the physical limit
// of its transport: a plain Beast WebSocket server on the same machine, in
// the same run, with messages of the same sizes.
//
//   rpc/round_trip          sequential calls of a small method over one connection
//   rpc/round_trip_32       the same over 32 connections at once
//   rpc/stream              100,000 items of one stream to one subscriber
//   beast/echo, beast/echo_32, beast/push
//                           the same three shapes on the plain server: a
//                           message echoed back, a burst of pushed messages
//   engine/idle_rss         resident memory of an idle `tavik-engine headless`
//
// The RPC side is the engine's own stack: a loopback Listener served by
// serve_ws_listener_scoped, tokens issued into a temporary data directory,
// clients from connect_engine. Each side has a pool of two threads, server
// and clients alike. Counters: rps (calls or items a second), p50_us and
// p99_us (a call's round trip; a stream item's way from the producer to the
// subscriber), rss_MiB.
//
// Goals: a round trip's p50 under 100 µs, at least half the plain server's
// throughput, and an idle engine under 30 MiB.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.hpp"
#include "rpc/frames.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"
#include "rpc/service.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tavik::rpc::RpcClient;
using tavik::rpc::Task;
namespace json = tavik::json;

constexpr int kCallsPerBatch = 2'000;
constexpr int kConnections = 32;
constexpr int kCallsPerConnection = 200;
constexpr int kStreamItems = 100'000;
constexpr int kThreads = 2;
constexpr std::string_view kParams = R"({"n":1})";

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Latencies of one benchmark, in microseconds.
class Latencies {
 public:
  void add(double us) { samples_.push_back(us); }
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

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// --- the engine's RPC ---------------------------------------------------------

// A stream of numbered items, each carrying the moment it was produced.
class Items : public tavik::rpc::ItemStream {
 public:
  explicit Items(std::uint64_t n) : n_(n) {}
  Task<std::optional<json::Value>> next() override {
    if (at_ == n_) co_return std::nullopt;
    ++at_;
    co_return *json::parse(R"({"seq":)" + std::to_string(at_) + R"(,"t":)" + std::to_string(now_ns()) + "}");
  }

 private:
  std::uint64_t n_;
  std::uint64_t at_ = 0;
};

class BenchService : public tavik::rpc::RpcService {
 public:
  Task<tavik::rpc::HandleResult> handle(std::string method, json::Value params) override {
    if (method == "Ping") co_return tavik::rpc::RpcReply::single(std::move(params));
    if (method == "Items")
      co_return tavik::rpc::RpcReply::stream(std::make_unique<Items>(params->find("n")->as_unsigned()));
    co_return std::unexpected(tavik::rpc::RpcError::unknown_method(method));
  }
};

// What both sides share for the whole run: the pools, the engine's server
// with its data directory, and the plain server.
struct Bench {
  asio::thread_pool servers{kThreads};
  asio::thread_pool clients{kThreads};
  fs::path data_dir;
  std::uint16_t rpc_port = 0;
  std::uint16_t plain_port = 0;
};
Bench* g_bench = nullptr;

template <class T>
T block_on(Task<T> task) {
  return asio::co_spawn(g_bench->clients, std::move(task), asio::use_future).get();
}

Task<std::unique_ptr<RpcClient>> connect() {
  auto client = co_await tavik::rpc::connect_engine(g_bench->rpc_port, g_bench->data_dir);
  if (!client) throw std::runtime_error(client.error().display());
  co_return std::make_unique<RpcClient>(std::move(*client));
}

Task<std::vector<double>> calls(RpcClient& client, int n) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  const json::Value params = *json::parse(kParams);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto r = co_await client.call("Ping", params);
    out.push_back(micros(Clock::now() - start));
    if (!r) throw std::runtime_error(r.error().display());
  }
  co_return out;
}

void BM_RpcRoundTrip(benchmark::State& state) {
  auto client = block_on(connect());
  block_on(calls(*client, 100));  // warm the connection
  Latencies lat;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    lat.merge(block_on(calls(*client, kCallsPerBatch)));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  lat.report(state, static_cast<double>(state.iterations()) * kCallsPerBatch, seconds);
}
BENCHMARK(BM_RpcRoundTrip)
    ->Name("rpc/round_trip")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

template <class Conn, class Calls>
void many_connections(benchmark::State& state, std::vector<Conn>& conns, Calls run) {
  Latencies lat;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<std::future<std::vector<double>>> done;
    for (auto& c : conns)
      done.push_back(asio::co_spawn(g_bench->clients, run(c, kCallsPerConnection), asio::use_future));
    for (auto& d : done) lat.merge(d.get());
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  lat.report(state, static_cast<double>(state.iterations()) * kConnections * kCallsPerConnection, seconds);
}

void BM_RpcRoundTrip32(benchmark::State& state) {
  std::vector<std::unique_ptr<RpcClient>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(block_on(connect()));
    block_on(calls(*conns.back(), 10));
  }
  many_connections(state, conns, [](std::unique_ptr<RpcClient>& c, int n) { return calls(*c, n); });
}
BENCHMARK(BM_RpcRoundTrip32)
    ->Name("rpc/round_trip_32")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

Task<std::vector<double>> read_stream(RpcClient& client) {
  std::vector<double> out;
  out.reserve(kStreamItems);
  auto sub =
      co_await client.subscribe("Items", *json::parse(R"({"n":)" + std::to_string(kStreamItems) + "}"));
  if (!sub) throw std::runtime_error(sub.error().display());
  while (auto item = co_await sub->next())
    out.push_back(static_cast<double>(now_ns() - (*item)->find("t")->as_unsigned()) / 1000.0);
  if (out.size() != kStreamItems) throw std::runtime_error("the stream ended early");
  co_return out;
}

void BM_RpcStream(benchmark::State& state) {
  auto client = block_on(connect());
  Latencies lat;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    lat.merge(block_on(read_stream(*client)));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  lat.report(state, static_cast<double>(state.iterations()) * kStreamItems, seconds);
}
BENCHMARK(BM_RpcStream)->Name("rpc/stream")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- the plain WebSocket server ---------------------------------------------

using PlainWs = websocket::stream<beast::tcp_stream>;

// Echoes every message; "#<count>:<size>" instead asks for <count> messages
// of <size> bytes, each starting with the moment it was sent.
Task<void> plain_session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  PlainWs ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    ws.text(true);
    if (!text.starts_with('#')) {
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
      continue;
    }
    std::size_t colon = text.find(':');
    long count = std::stol(text.substr(1, colon - 1));
    std::size_t size = std::stoul(text.substr(colon + 1));
    for (long i = 0; i < count; ++i) {
      std::string msg = std::to_string(now_ns());
      msg.resize(std::max(size, msg.size() + 1), ' ');
      co_await ws.async_write(asio::buffer(msg), asio::use_awaitable);
    }
  }
}

Task<void> plain_accept(tcp::acceptor acceptor) {
  for (;;) {
    auto strand = asio::make_strand(g_bench->servers);
    tcp::socket socket = co_await acceptor.async_accept(strand, asio::use_awaitable);
    asio::co_spawn(strand, plain_session(std::move(socket)), asio::detached);
  }
}

std::uint16_t start_plain_server() {
  tcp::acceptor acceptor(g_bench->servers, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(g_bench->servers, plain_accept(std::move(acceptor)), asio::detached);
  return port;
}

Task<std::unique_ptr<PlainWs>> plain_connect() {
  auto ws = std::make_unique<PlainWs>(asio::make_strand(g_bench->clients));
  co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), g_bench->plain_port), asio::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
  ws->text(true);
  co_return ws;
}

// A request frame of the small method, for the size of the plain messages.
std::string request_text() {
  tavik::rpc::ClientFrame f;
  f.id = 1000;
  f.method = "Ping";
  f.params = *json::parse(kParams);
  return tavik::rpc::write_frame(f);
}

std::size_t item_size() {
  tavik::rpc::ServerFrame f;
  f.id = 1000;
  f.item = *json::parse(R"({"seq":50000,"t":)" + std::to_string(now_ns()) + "}");
  return tavik::rpc::write_frame(f).size();
}

Task<std::vector<double>> echoes(PlainWs& ws, int n) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  const std::string text = request_text();
  beast::flat_buffer buffer;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
    out.push_back(micros(Clock::now() - start));
  }
  co_return out;
}

void BM_PlainEcho(benchmark::State& state) {
  auto ws = block_on(plain_connect());
  block_on(echoes(*ws, 100));
  Latencies lat;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    lat.merge(block_on(echoes(*ws, kCallsPerBatch)));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  lat.report(state, static_cast<double>(state.iterations()) * kCallsPerBatch, seconds);
}
BENCHMARK(BM_PlainEcho)->Name("beast/echo")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PlainEcho32(benchmark::State& state) {
  std::vector<std::unique_ptr<PlainWs>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(block_on(plain_connect()));
    block_on(echoes(*conns.back(), 10));
  }
  many_connections(state, conns, [](std::unique_ptr<PlainWs>& c, int n) { return echoes(*c, n); });
}
BENCHMARK(BM_PlainEcho32)->Name("beast/echo_32")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

Task<std::vector<double>> pushed(PlainWs& ws) {
  std::vector<double> out;
  out.reserve(kStreamItems);
  std::string ask = "#" + std::to_string(kStreamItems) + ":" + std::to_string(item_size());
  co_await ws.async_write(asio::buffer(ask), asio::use_awaitable);
  beast::flat_buffer buffer;
  for (int i = 0; i < kStreamItems; ++i) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    out.push_back(static_cast<double>(now_ns() - std::stoull(text)) / 1000.0);
  }
  co_return out;
}

void BM_PlainPush(benchmark::State& state) {
  auto ws = block_on(plain_connect());
  Latencies lat;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    lat.merge(block_on(pushed(*ws)));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  lat.report(state, static_cast<double>(state.iterations()) * kStreamItems, seconds);
}
BENCHMARK(BM_PlainPush)->Name("beast/push")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- an idle engine -----------------------------------------------------------

// A headless engine on a free port of a temporary data directory, killed
// when the object goes.
class IdleEngine {
 public:
  explicit IdleEngine(const fs::path& data_dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry = *e;
      if (!entry.starts_with("TAVIK_") && !entry.starts_with("NO_COLOR=")) env.emplace_back(entry);
    }
    env.push_back("TAVIK_DATA_DIR=" + data_dir.string());
    env.push_back("TAVIK_IPC_PORT=0");
    env.push_back("NO_COLOR=1");
    std::string bin = engine_binary();
    std::string mode = "headless";
    std::vector<char*> argv{bin.data(), mode.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start " + bin);
    }
    fd_ = out[0];
  }
  ~IdleEngine() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(fd_);
  }

  // Reads the engine's output until it says it listens; false when it ends
  // or 30 seconds pass first.
  bool wait_listening() {
    std::string seen;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find("IPC server listening port=") != std::string::npos) return true;
    }
    return false;
  }

  double rss_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  static std::string engine_binary() {
    if (const char* b = std::getenv("TAVIK_ENGINE_BIN"); b && *b) return b;
    return TAVIK_ENGINE_BIN;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
};

void BM_IdleEngineRss(benchmark::State& state) {
  fs::path dir = g_bench->data_dir / "idle-engine";
  fs::create_directories(dir);
  double rss = 0;
  for (auto _ : state) {
    IdleEngine engine(dir);
    if (!engine.wait_listening()) {
      state.SkipWithError("the engine did not start listening");
      return;
    }
    // Let its start-up work (store checks, first writes) settle first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss = engine.rss_mib();
  }
  state.counters["rss_MiB"] = rss;
}
BENCHMARK(BM_IdleEngineRss)
    ->Name("engine/idle_rss")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavik-rpc-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The clients read the person's token from the data directory alone.
  ::unsetenv("TAVIK_IPC_TOKEN_FILE");
  ::unsetenv("TAVIK_IPC_TOKEN");
  ::unsetenv("TAVIK_CHAT_ID");
  {
    Bench bench;
    g_bench = &bench;
    bench.data_dir = make_temp_dir();
    auto tokens = tavik::rpc::issue_tokens(bench.data_dir);
    if (!tokens) throw std::runtime_error(tokens.error().display());
    auto listener = tavik::rpc::Listener::bind_loopback(bench.servers.get_executor(), 0);
    if (!listener) throw std::runtime_error(listener.error().display());
    bench.rpc_port = listener->port();
    asio::co_spawn(bench.servers,
                   tavik::rpc::serve_ws_listener_scoped(std::move(*listener), std::make_shared<BenchService>(),
                                                        nullptr, std::move(*tokens)),
                   asio::detached);
    bench.plain_port = start_plain_server();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench.servers.stop();
    bench.clients.stop();
    bench.servers.join();
    bench.clients.join();
    std::error_code ignored;
    fs::remove_all(bench.data_dir, ignored);
    g_bench = nullptr;
  }
  return 0;
}
