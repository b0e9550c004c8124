// The RPC transport of a real `tavik-engine headless` under load and bad
// input: a peer can neither make the engine hold without bound nor keep the
// person waiting. Sizes are kept small: what is checked is that each bound
// holds while another connection is answered, not how fast.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/engine_process.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/rpc_test_support.hpp"
#include "support/scoped_env.hpp"

namespace tavik::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rpc::testing::frames;
using rpc::testing::RawWs;

// Resident memory of a process, in MiB.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::string request(int id, std::string_view method, std::string_view params = "null") {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" +
         std::string(params) + "}";
}

class TransportLimits : public testing::EngineProcessTest {
 protected:
  void SetUp() override {
    // Memory the engine frees is used again at once, so its resident size
    // tells what it still holds rather than what a sanitizer keeps aside.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan_ = std::make_unique<tavik::testing::ScopedEnv>(
        "ASAN_OPTIONS",
        asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64");
    start({"headless"});
    token_ = rpc::read_token(tmp_.path() / rpc::kClientTokenFile).value().value();
  }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
    return rt_.run(std::move(task), limit);
  }

  asio::awaitable<std::unique_ptr<RawWs>> open() { co_return co_await RawWs::open(port_, token_); }

  // The person's EngineInfo over a connection of its own.
  asio::awaitable<bool> person_answered() {
    auto ws = co_await open();
    co_await ws->send(request(1, "EngineInfo"));
    auto reply = co_await ws->recv(10s);
    co_return reply && reply->starts_with(R"({"id":1,"ok":)");
  }

  std::unique_ptr<tavik::testing::ScopedEnv> asan_;
  std::string token_;
  rpc::testing::Runtime rt_{2};
};

TEST_F(TransportLimits, AMessageOfManyFramesIsServedWhileAnotherConnectionIsAnswered) {
  constexpr int kFrames = 20'000;
  run([&]() -> asio::awaitable<void> {
    auto burst = co_await open();
    co_await burst->send(frames(kFrames, [](int i) { return request(i, "EngineInfo"); }));
    EXPECT_TRUE(co_await person_answered());
    const std::vector<std::string> replies = co_await burst->recv_up_to(kFrames, 50s);
    const auto answered =
        std::ranges::count_if(replies, [](const std::string& r) { return r.starts_with(R"({"id":)"); });
    EXPECT_EQ(answered, kFrames);
  }());
}

TEST_F(TransportLimits, APeerThatDoesNotReadStopsBeingReadAndHoldsLittle) {
  const double before = rss_mib(engine_->pid());
  // Each reply repeats the method's long name: the replies fill the bound on
  // queued replies after a few thousand requests.
  const std::string name(8'000, 'm');
  const std::string message = frames(100, [&](int i) { return request(i, name); });
  constexpr int kMostMessages = 300;  // 240 MB of replies: far past every bound
  int sent = 0;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto silent = co_await open();
    for (; sent < kMostMessages; ++sent) {
      asio::steady_timer stalled(co_await asio::this_coro::executor, 2s);
      auto r = co_await (silent->send(message) || stalled.async_wait(asio::use_awaitable));
      if (r.index() == 1) break;  // the engine no longer reads this connection
    }
    EXPECT_TRUE(co_await person_answered());
  }());
  EXPECT_LT(sent, kMostMessages);
  EXPECT_LT(rss_mib(engine_->pid()) - before, 200.0);
}

TEST_F(TransportLimits, IdleTerminalLanesAreLetGo) {
  constexpr int kTerminals = 20'000;
  const double before = rss_mib(engine_->pid());
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await open();
    co_await ws->send(frames(kTerminals, [](int i) {
      return request(i, "WriteTerminal", R"({"terminalId":"t)" + std::to_string(i) + R"(","data":"x"})");
    }));
    EXPECT_EQ((co_await ws->recv_up_to(kTerminals, 50s)).size(), static_cast<std::size_t>(kTerminals));
    EXPECT_TRUE(co_await person_answered());
  }());
  EXPECT_LT(rss_mib(engine_->pid()) - before, 100.0);
}

TEST_F(TransportLimits, SilentConnectionsDoNotKeepThePersonOut) {
  constexpr int kSilent = 120;
  run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
    for (int i = 0; i < kSilent; ++i) {
      auto s = std::make_unique<asio::ip::tcp::socket>(co_await asio::this_coro::executor);
      co_await s->async_connect({asio::ip::address_v4::loopback(), port_}, asio::use_awaitable);
      silent.push_back(std::move(s));
    }
    EXPECT_TRUE(co_await person_answered());
    // The oldest silent ones were closed to make room, long before their
    // time to send an upgrade ran out.
    int closed = 0;
    for (auto& s : silent) {
      using namespace asio::experimental::awaitable_operators;
      char byte = 0;
      boost::system::error_code ec;
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      auto r = co_await (
          s->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec)) ||
          timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) ++closed;
    }
    EXPECT_GE(closed, kSilent - 64);
  }());
}

// An agent whose calls are refused cannot write their names into the
// engine's log without bound: each name is cut short and refusals past a
// few per window are counted, so the engine's own lines stay in the file.
// On a slow machine the calls outlast a window: each window they reach logs
// a few and the count of the rest.
TEST_F(TransportLimits, RefusedAgentCallsWithHugeNamesLeaveTheLogSmall) {
  const auto log_file = tmp_.path() / "logs" / "tavik-headless.log";
  ASSERT_TRUE(engine_->wait_for("IPC server listening", 10s));
  const auto before = std::filesystem::file_size(log_file);
  const auto secret = rpc::read_token(tmp_.path() / "ipc-token-agent").value().value();
  constexpr int kCalls = 40;
  const std::string name(1 << 20, 'M');
  const auto began = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    auto agent = co_await RawWs::open(port_, secret);
    for (int i = 1; i <= kCalls; ++i) {
      co_await agent->send(request(i, name, "{}"));
      auto reply = co_await agent->recv(30s);
      EXPECT_TRUE(reply && reply->starts_with(R"({"id":)" + std::to_string(i) + R"(,"err)")) << i;
    }
    // The person's own call, so that every refusal has been logged.
    EXPECT_TRUE(co_await person_answered());
  }());
  const auto windows =
      static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / base::RepeatedLog::kWindow) + 1;
  const auto grown = std::filesystem::file_size(log_file) - before;
  EXPECT_LT(grown, windows * 64u * 1024) << "of " << kCalls << " refused names of 1 MiB in " << windows << " windows";
  std::ifstream in(log_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("IPC server listening"), std::string::npos);
  // A few a window, and the count of the rest as each window passes, which
  // names the message too.
  EXPECT_LE(tavik::testing::occurrences(text, "rpc: refused an agent's call outside its scope"),
            windows * base::RepeatedLog::kPerWindow + (windows - 1))
      << windows << " windows";
}

TEST_F(TransportLimits, RepeatedWarningsOfAConnectionAreLoggedWithTheirCount) {
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await open();
    co_await ws->send(frames(50, [](int i) { return "not json " + std::to_string(i); }) +
                      request(1, "EngineInfo"));
    auto reply = co_await ws->recv(10s);
    EXPECT_TRUE(reply && reply->starts_with(R"({"id":1,"ok":)"));
  }());
  auto count = engine_->wait_for("rpc: left out repeated warnings", 10s);
  ASSERT_TRUE(count) << engine_->output();
  std::string out = engine_->output();
  std::size_t logged = 0;
  for (auto at = out.find("rpc: dropping malformed client frame"); at != std::string::npos;
       at = out.find("rpc: dropping malformed client frame", at + 1))
    ++logged;
  EXPECT_EQ(logged, 5u + 1u) << out;  // five let through, and the one that names what the count is of
  auto line_at = out.find("rpc: left out repeated warnings");
  std::string line = out.substr(line_at, out.find('\n', line_at) - line_at);
  EXPECT_NE(line.find("count=45"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavik::engine
