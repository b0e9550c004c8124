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
//   engine/idle_rss         resident memory of an idle `tavik-engine headless`,
//                           settled after start and half a minute later
//   engine/burst/N          one message of N EngineInfo frames to a headless
//                           engine: the time per frame, an EngineInfo's round
//                           trip on a second connection meanwhile, the
//                           engine's resident memory at its height and in the
//                           ten seconds after
//   engine/unread_rss       a client that sends and never reads: how much it
//                           sends before the engine stops reading it, and the
//                           engine's resident memory meanwhile
//   engine/create_chat/N    the person's `Mutate createChat` round trip while
//                           N GitHub lookups (GetChangeRequest) wait on a `gh`
//                           that never answers (0: at rest, 4: the engine's
//                           blocking threads' number)
//
// The RPC side is the engine's own stack: a loopback Listener served by
// serve_ws_listener_scoped, tokens issued into a temporary data directory,
// clients from connect_engine. Each side has a pool of two threads, server
// and clients alike. Counters: rps (calls or items a second), p50_us and
// p99_us (a call's round trip; a stream item's way from the producer to the
// subscriber), rss_MiB.
//
// On a shared machine, compare a figure with its plain peer's from the same
// run, their repetitions interleaved so that a change of load meets both
// (--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true).
//
// Goals: a round trip's p50 under 100 µs, at least half the plain server's
// throughput, and an idle engine under 30 MiB. Under a burst: the time per
// frame of 1,000,000 frames within twice that of 1,000, the second
// connection's p99 under 50 ms, the engine under 100 MiB throughout and back
// under 30 MiB within 10 s; under a client that never reads, under 100 MiB.
// A createChat's p99 with four hanging lookups within twice that at rest.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_under_test.hpp"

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

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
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
  std::uint16_t engine_port = 0;  // of the engine the current benchmark started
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

// --- a headless engine ---------------------------------------------------------

using tavik::bench::EngineUnderTest;
using tavik::bench::RssPeak;

// An engine started for one benchmark, listening, with its start-up settled.
std::unique_ptr<EngineUnderTest> start_engine(benchmark::State& state, std::string_view name) {
  fs::path dir = g_bench->data_dir / name;
  fs::create_directories(dir);
  auto engine = std::make_unique<EngineUnderTest>(dir);
  auto port = engine->wait_listening();
  if (!port) {
    state.SkipWithError("the engine did not start listening");
    return nullptr;
  }
  g_bench->engine_port = *port;
  // Let its start-up work (store checks, first writes) settle first.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return engine;
}

// Read once start-up has settled, and again half a minute later, past the
// first update check (20 s after start), which brings in the TLS stack.
// Both under 20 MiB.
void BM_IdleEngineRss(benchmark::State& state) {
  double rss = 0;
  double later = 0;
  for (auto _ : state) {
    auto engine = start_engine(state, "idle-engine");
    if (!engine) return;
    rss = engine->rss_mib();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    later = engine->rss_mib();
  }
  state.counters["rss_MiB"] = rss;
  state.counters["rss_30s_MiB"] = later;
}
BENCHMARK(BM_IdleEngineRss)
    ->Name("engine/idle_rss")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

Task<std::unique_ptr<PlainWs>> engine_connect(std::string token) {
  auto ws = std::make_unique<PlainWs>(asio::make_strand(g_bench->clients));
  ws->read_message_max(0);
  co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), g_bench->engine_port), asio::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
  }));
  co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
  ws->text(true);
  co_return ws;
}

std::string engine_info_frames(int count) {
  std::string message;
  message.reserve(static_cast<std::size_t>(count) * 40);
  for (int i = 1; i <= count; ++i)
    message += R"({"id":)" + std::to_string(i) +
               R"(,"method":"EngineInfo"})"
               "\n";
  return message;
}

Task<void> read_replies(PlainWs& ws, int count) {
  beast::flat_buffer buffer;
  for (int i = 0; i < count; ++i) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
  }
}

// One message of `count` frames, sent while its replies are read.
Task<double> burst(PlainWs& ws, const std::string& message, int count) {
  using namespace asio::experimental::awaitable_operators;
  auto start = Clock::now();
  co_await (ws.async_write(asio::buffer(message), asio::use_awaitable) && read_replies(ws, count));
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// EngineInfo round trips on `ws` until `done`.
Task<std::vector<double>> round_trips_until(PlainWs& ws, const std::atomic<bool>& done) {
  std::vector<double> out;
  const std::string text = R"({"id":1,"method":"EngineInfo"})";
  beast::flat_buffer buffer;
  while (!done.load()) {
    auto start = Clock::now();
    co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
    out.push_back(micros(Clock::now() - start));
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return out;
}

void BM_EngineBurst(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  auto engine = start_engine(state, "burst-" + std::to_string(frames));
  if (!engine) return;
  const std::string message = engine_info_frames(frames);
  auto busy = block_on(engine_connect(engine->token()));
  auto other = block_on(engine_connect(engine->token()));
  block_on(burst(*busy, engine_info_frames(100), 100));  // warm both
  Latencies lat;
  double seconds = 0;
  double peak = 0;
  for (auto _ : state) {
    RssPeak rss(*engine);
    std::atomic<bool> done{false};
    auto meanwhile = asio::co_spawn(g_bench->clients, round_trips_until(*other, done), asio::use_future);
    seconds += block_on(burst(*busy, message, frames));
    done.store(true);
    lat.merge(meanwhile.get());
    peak = std::max(peak, rss.stop());
  }
  // Memory handed back once the burst is over.
  double after = engine->rss_mib();
  double settled_s = -1;
  for (int tenth = 1; tenth <= 100; ++tenth) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = engine->rss_mib();
    if (settled_s < 0 && after < 30.0) settled_s = tenth / 10.0;
  }
  const double total = static_cast<double>(state.iterations()) * frames;
  state.counters["ns_per_frame"] = seconds * 1e9 / total;
  state.counters["other_p50_us"] = lat.at(0.50);
  state.counters["other_p99_us"] = lat.at(0.99);
  state.counters["rss_peak_MiB"] = peak;
  state.counters["rss_after_10s_MiB"] = after;
  state.counters["under_30MiB_after_s"] = settled_s;
}
BENCHMARK(BM_EngineBurst)
    ->Name("engine/burst")
    ->Arg(1'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Sends messages of 1,000 EngineInfo frames without reading until a send
// waits a second (the engine stopped reading) or `most` were sent; the
// number of frames sent.
Task<int> send_unread(PlainWs& ws, int most) {
  using namespace asio::experimental::awaitable_operators;
  const std::string message = engine_info_frames(1'000);
  int sent = 0;
  for (; sent < most; ++sent) {
    asio::steady_timer stalled(co_await asio::this_coro::executor, std::chrono::seconds(1));
    auto r = co_await (ws.async_write(asio::buffer(message), asio::use_awaitable) ||
                       stalled.async_wait(asio::use_awaitable));
    if (r.index() == 1) break;
  }
  co_return sent * 1'000;
}

void BM_EngineUnreadRss(benchmark::State& state) {
  auto engine = start_engine(state, "unread");
  if (!engine) return;
  double peak = 0;
  int sent = 0;
  double other_us = 0;
  for (auto _ : state) {
    RssPeak rss(*engine);
    auto silent = block_on(engine_connect(engine->token()));
    sent = block_on(send_unread(*silent, 10'000));
    // Another connection is answered meanwhile.
    auto other = block_on(engine_connect(engine->token()));
    auto start = Clock::now();
    block_on(burst(*other, engine_info_frames(1), 1));
    other_us = micros(Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = rss.stop();
  }
  state.counters["frames_sent_before_stall"] = sent;
  state.counters["rss_peak_MiB"] = peak;
  state.counters["other_round_trip_us"] = other_us;
}
BENCHMARK(BM_EngineUnreadRss)
    ->Name("engine/unread_rss")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

fs::path make_temp_dir() { return tavik::bench::make_bench_dir("tavik-rpc-bench"); }


// One call on `ws` and its reply's text.
Task<std::string> call_text(PlainWs& ws, const std::string& frame) {
  co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

void BM_CreateChatWhileLookupsHang(benchmark::State& state) {
  const int hanging = static_cast<int>(state.range(0));
  fs::path dir = g_bench->data_dir / ("create-chat-" + std::to_string(hanging));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "work");
  // A `gh` that never answers (GitHub behind a dead proxy); the engine kills
  // it at its own limit.
  const fs::path runs = dir / "gh-runs";
  {
    std::ofstream gh(dir / "bin" / "gh");
    gh << "#!/bin/sh\necho run >> '" << runs.string() << "'\nexec sleep 30\n";
  }
  fs::permissions(dir / "bin" / "gh", fs::perms::owner_all);
  // The engine takes this process's PATH (with the stand-in first) and no
  // login shell's.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
  EngineUnderTest engine(dir, {{"TAVIK_HARNESS", "mock"}, {"TAVIK_NO_LOGIN_SHELL", "1"}});
  ::setenv("PATH", path.c_str(), 1);
  auto port = engine.wait_listening();
  if (!port) return state.SkipWithError("the engine did not start listening");
  g_bench->engine_port = *port;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto person = block_on(engine_connect(engine.token()));
  auto lookups = block_on(engine_connect(engine.token()));
  const std::string info = block_on(call_text(*person, R"({"id":1,"method":"EngineInfo"})"));
  const auto at = info.find(R"("deviceId":")");
  if (at == std::string::npos) return state.SkipWithError("no device id");
  const std::string device = info.substr(at + 12, info.find('"', at + 12) - at - 12);
  // The lookups' replies are never read: they come once gh is killed.
  std::string frames;
  for (int i = 1; i <= hanging; ++i)
    frames += R"({"id":)" + std::to_string(i) +
              R"(,"method":"GetChangeRequest","params":{"url":"https://github.com/acme/widgets/pull/)" +
              std::to_string(10 + i) + R"("}})" + "\n";
  if (hanging > 0) {
    block_on([](PlainWs& ws, std::string text) -> Task<void> {
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    }(*lookups, frames));
    const auto until = Clock::now() + std::chrono::seconds(10);
    auto started = [&] {
      std::ifstream in(runs);
      std::string line;
      int n = 0;
      while (std::getline(in, line)) ++n;
      return n;
    };
    while (started() < hanging && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (started() < hanging) return state.SkipWithError("the lookups did not start gh");
  }
  Latencies lat;
  int n = 0;
  for (auto _ : state) {
    const std::string frame = R"({"id":)" + std::to_string(100 + n) +
                              R"(,"method":"Mutate","params":{"op":"createChat","chatId":"c)" + std::to_string(n) +
                              R"(","deviceId":")" + device + R"(","cwd":")" + (dir / "work").string() +
                              R"(","config":{"harness":"mock","sandbox":"workspace-write"}}})";
    ++n;
    const auto start = Clock::now();
    const std::string reply = block_on(call_text(*person, frame));
    lat.add(micros(Clock::now() - start));
    if (reply.find(R"("ok":true)") == std::string::npos) return state.SkipWithError(reply.c_str());
  }
  state.counters["p50_us"] = lat.at(0.50);
  state.counters["p99_us"] = lat.at(0.99);
  state.counters["max_us"] = lat.at(1.0);
}
BENCHMARK(BM_CreateChatWhileLookupsHang)
    ->Name("engine/create_chat")
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tavik::bench::forget_callers_tokens();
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
                   tavik::rpc::serve_ws_listener_scoped(
                       std::move(*listener), std::make_shared<BenchService>(), nullptr, std::move(*tokens)),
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
