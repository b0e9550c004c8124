#pragma once
// Shared pieces of the transport tests: a small multi-threaded runtime whose
// every wait is bounded, a service with methods that show what the
// transport did, a log capture and a raw WebSocket peer.

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/watch.hpp"
#include "base/log.hpp"
#include "rpc/caller.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "rpc/service.hpp"
#include "support/json_text.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"

namespace tavik::rpc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Connections dropped at the end of a test wind down in tasks of their own;
// let them finish so nothing is left suspended when the runtime goes.
class Runtime : public tavik::testing::Runtime {
 public:
  explicit Runtime(int threads = 3) : tavik::testing::Runtime(threads, 100ms) {}
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

using tavik::testing::text;
using tavik::testing::value;

inline std::string describe(const Caller& c) {
  if (c.is_person()) return "person";
  return "agent:" + c.agent()->chat.value_or("-");
}
inline json::Value string_value(const std::string& s) {
  return json::to_value(s);
}

// Waits, at most ten seconds, for `done`.
inline asio::awaitable<bool> until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) co_await sleep_for(10ms);
  co_return done();
}

// Collects log events for the life of the object.
class LogCapture : public base::LogSink {
 public:
  struct Event {
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view name) const {
      for (auto& [k, v] : fields)
        if (k == name) return v;
      return "<missing>";
    }
  };
  base::LogLevel max_level() const override { return base::LogLevel::Trace; }
  bool enabled(base::LogLevel, std::string_view) const override { return true; }
  void write(const base::LogEvent& e) override {
    Event ev{std::string(e.message), {}};
    for (auto& f : e.fields) ev.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard l(m_);
    events_.push_back(std::move(ev));
  }
  std::vector<Event> with_message(std::string_view message) {
    std::lock_guard l(m_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.message == message) out.push_back(e);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
};

class CaptureGuard {
 public:
  CaptureGuard() : capture_(std::make_shared<LogCapture>()) { base::set_log_sink(capture_); }
  ~CaptureGuard() { base::set_log_sink(nullptr); }
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

// A stream of fixed values; tells who reads it when asked to.
class ListStream : public ItemStream {
 public:
  ListStream(std::vector<json::Value> items, bool who) : items_(std::move(items)), who_(who) {}
  Task<std::optional<json::Value>> next() override {
    if (who_ && sent_ < 2) {
      ++sent_;
      co_return string_value(describe(caller()));
    }
    if (who_ || at_ >= items_.size()) co_return std::nullopt;
    co_return items_[at_++];
  }

 private:
  std::vector<json::Value> items_;
  bool who_;
  std::size_t at_ = 0;
  int sent_ = 0;
};

// One item, then a wait that only cancellation ends; notes when dropped.
class EndlessStream : public ItemStream {
 public:
  explicit EndlessStream(std::shared_ptr<std::atomic<int>> dropped) : dropped_(std::move(dropped)) {}
  ~EndlessStream() override { dropped_->fetch_add(1); }
  Task<std::optional<json::Value>> next() override {
    if (!first_) {
      first_ = true;
      co_return string_value("first");
    }
    co_await sleep_for(60s);
    co_return string_value("late");
  }

 private:
  std::shared_ptr<std::atomic<int>> dropped_;
  bool first_ = false;
};

// What the streams of items in pages did.
struct PageCounts {
  std::atomic<int> items{0};          // items handed to the server
  std::atomic<int> pages{0};          // pages written
  std::atomic<int> items_dropped{0};  // items let go of, written or not
};

// One item of `pages` pages: a JSON string of kItemPage letters per page,
// 'a' on the first, 'b' on the next, and so on. Page `fail_at` fails.
class LetterPages : public ItemPages {
 public:
  LetterPages(int pages, int fail_at, std::shared_ptr<PageCounts> counts)
      : pages_(pages), fail_at_(fail_at), counts_(std::move(counts)) {}
  ~LetterPages() override { counts_->items_dropped.fetch_add(1); }

  // The item's whole text.
  static std::string text(int pages) {
    std::string out = "\"";
    for (int i = 0; i < pages; ++i) out.append(kItemPage, letter(i));
    out += "\"";
    return out;
  }

  std::expected<bool, std::string> next_page(std::string& out) override {
    if (at_ == fail_at_) return std::unexpected("page " + std::to_string(at_) + " failed");
    if (at_ == 0) out.push_back('"');
    out.append(kItemPage, letter(at_));
    counts_->pages.fetch_add(1);
    if (++at_ < pages_) return true;
    out.push_back('"');
    return false;
  }

 private:
  static char letter(int page) { return static_cast<char>('a' + page % 26); }
  int pages_;
  int fail_at_;
  std::shared_ptr<PageCounts> counts_;
  int at_ = 0;
};

// `items` items in pages, then the end, or (`wait`) a wait that only
// cancellation ends. As values or texts they come whole.
class PagedStream : public ItemStream {
 public:
  PagedStream(int items, int pages, int fail_at, bool wait, std::shared_ptr<PageCounts> counts,
              std::shared_ptr<std::atomic<int>> dropped)
      : items_(items), pages_(pages), fail_at_(fail_at), wait_(wait), counts_(std::move(counts)),
        dropped_(std::move(dropped)) {}
  ~PagedStream() override { dropped_->fetch_add(1); }

  Task<std::optional<json::Value>> next() override {
    std::optional<std::string> text = co_await next_text();
    if (!text) co_return std::nullopt;
    co_return value(*text);
  }
  Task<std::optional<std::string>> next_text() override {
    std::optional<std::string> text;
    const bool more_items = co_await more();
    if (more_items) text = LetterPages::text(pages_);
    co_return text;
  }
  Task<std::optional<StreamItem>> next_item() override {
    std::optional<StreamItem> item;
    const bool more_items = co_await more();
    if (more_items) {
      counts_->items.fetch_add(1);
      std::unique_ptr<ItemPages> pages = std::make_unique<LetterPages>(pages_, fail_at_, counts_);
      item.emplace(std::move(pages));
    }
    co_return item;
  }

 private:
  Task<bool> more() {
    if (given_ < items_) {
      ++given_;
      co_return true;
    }
    if (wait_) co_await sleep_for(60s);
    co_return false;
  }

  int items_;
  int pages_;
  int fail_at_;
  bool wait_;
  std::shared_ptr<PageCounts> counts_;
  std::shared_ptr<std::atomic<int>> dropped_;
  int given_ = 0;
};

// `items` items, each the one text every such stream shares, then the end.
class SharedTextStream : public ItemStream {
 public:
  SharedTextStream(SharedText text, int items) : text_(std::move(text)), items_(items) {}

  Task<std::optional<json::Value>> next() override {
    std::optional<json::Value> item;
    if (take()) item = value(*text_);
    co_return item;
  }
  Task<std::optional<std::string>> next_text() override {
    std::optional<std::string> text;
    if (take()) text = *text_;
    co_return text;
  }
  Task<std::optional<StreamItem>> next_item() override {
    std::optional<StreamItem> item;
    if (take()) item.emplace(text_);
    co_return item;
  }

 private:
  // Whether an item is left, counting it given.
  bool take() { return given_ < items_ && ++given_ > 0; }

  SharedText text_;
  int items_;
  int given_ = 0;
};

// A followed value, as a chat list is, and what the streams that follow it
// handed to the server.
struct Followed {
  async::WatchSender<int> source{0};
  std::atomic<int> items{0};
  // While set, each read moves the value on, so that every read finds a
  // value not yet sent: a value that changes faster than any reader.
  std::atomic<bool> racing{false};
};

// Follows `followed->source`: the value at once, then the newest after each
// change, as {"v":N,"pad":"xx…"} of about `bytes` bytes. `latest`: it says
// that it follows a latest value.
class FollowingStream : public ItemStream {
 public:
  FollowingStream(std::shared_ptr<Followed> followed, std::size_t bytes, bool latest)
      : followed_(std::move(followed)), receiver_(followed_->source.subscribe()), bytes_(bytes), latest_(latest) {}

  Task<std::optional<json::Value>> next() override {
    std::optional<std::string> text = co_await next_text();
    if (!text) co_return std::nullopt;
    co_return value(*text);
  }
  Task<std::optional<std::string>> next_text() override {
    if (sent_ && !co_await receiver_.changed()) co_return std::nullopt;
    sent_ = true;
    const int v = *receiver_.borrow_and_update();
    if (followed_->racing) followed_->source.send(v + 1);
    followed_->items.fetch_add(1);
    co_return R"({"v":)" + std::to_string(v) + R"(,"pad":")" + std::string(bytes_, 'x') + "\"}";
  }
  bool follows_latest_value() const override { return latest_; }

 private:
  std::shared_ptr<Followed> followed_;
  async::WatchReceiver<int> receiver_;
  std::size_t bytes_;
  bool latest_;
  bool sent_ = false;
};

class TestService : public RpcService {
 public:
  std::shared_ptr<Followed> followed = std::make_shared<Followed>();
  std::shared_ptr<std::atomic<int>> streams_dropped = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<PageCounts> page_counts = std::make_shared<PageCounts>();
  // The text of every "Shared" stream's items.
  SharedText shared_text = std::make_shared<const std::string>("[]");
  std::atomic<int> slow_finished{0};
  std::atomic<int> parked_cancelled{0};  // "Parked" requests whose wait was cancelled
  std::atomic<int> handled{0};
  std::atomic<int> most_at_once{0};  // handlers running at the same time, at most

  std::vector<std::string> terminal_events() {
    std::lock_guard l(m_);
    return terminal_events_;
  }

  Task<HandleResult> handle(std::string method, json::Value params) override {
    const int now = at_once_.fetch_add(1) + 1;
    for (int seen = most_at_once.load(); now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    struct Leave {
      std::atomic<int>& at_once;
      ~Leave() { at_once.fetch_sub(1); }
    } leave{at_once_};
    co_return co_await answer(std::move(method), std::move(params));
  }

 private:
  Task<HandleResult> answer(std::string method, json::Value params) {
    handled.fetch_add(1);
    if (method == "Echo") co_return RpcReply::single(params);
    if (method == "Null") co_return RpcReply::single(json::Value());
    if (method == "BadParams") co_return std::unexpected(RpcError::bad_params("missing field `x`"));
    if (method == "Who" || method == "EngineInfo")
      co_return RpcReply::single(string_value(describe(caller())));
    if (method == "WhoLater" || method == "LocalDevice") {
      // A task the handler starts on its own executor runs as the same caller.
      auto ex = co_await asio::this_coro::executor;
      std::string seen = co_await asio::co_spawn(
          ex,
          []() -> asio::awaitable<std::string> {
            co_await sleep_for(1ms);
            co_return describe(caller());
          }(),
          asio::use_awaitable);
      co_return RpcReply::single(string_value(seen));
    }
    if (method == "WhoStream" || method == "WatchSessions")
      co_return RpcReply::stream(std::make_unique<ListStream>(std::vector<json::Value>{}, true));
    if (method == "Count" || method == "WatchCheckoutChangeRequest" || method == "WatchChats") {
      std::vector<json::Value> items;
      std::uint64_t n = 3;
      if (const json::Node* c = params->find("n")) n = c->as_unsigned();
      for (std::uint64_t i = 0; i < n; ++i) items.push_back(value(std::to_string(i)));
      co_return RpcReply::stream(std::make_unique<ListStream>(std::move(items), false));
    }
    if (method == "Follow") {
      const json::Node* latest = params->find("latest");
      co_return RpcReply::stream(std::make_unique<FollowingStream>(
          followed, params->find("bytes")->as_unsigned(), latest && latest->as_bool()));
    }
    if (method == "Shared") {
      const json::Node* items = params->find("items");
      co_return RpcReply::stream(
          std::make_unique<SharedTextStream>(shared_text, items ? static_cast<int>(items->as_unsigned()) : 1));
    }
    if (method == "Forever") co_return RpcReply::stream(std::make_unique<EndlessStream>(streams_dropped));
    if (method == "Pages") {
      auto number = [&](std::string_view key, int otherwise) {
        const json::Node* n = params->find(key);
        return n ? static_cast<int>(n->as_unsigned()) : otherwise;
      };
      const json::Node* then = params->find("wait");
      co_return RpcReply::stream(std::make_unique<PagedStream>(number("items", 1), number("pages", 3),
                                                               number("failAt", -1), then && then->as_bool(),
                                                               page_counts, streams_dropped));
    }
    if (method == "WaitForRelease") {
      // Holds its thread, as a handler doing work does, until a Release.
      bool released = release_.get_future().wait_for(5s) == std::future_status::ready;
      co_return RpcReply::single(string_value(released ? "released" : "alone"));
    }
    if (method == "Release") {
      release_.set_value();
      co_return RpcReply::single(json::Value());
    }
    if (method == "Hold") {
      co_await sleep_for(std::chrono::milliseconds(params->find("ms")->as_unsigned()));
      co_return RpcReply::single(json::Value());
    }
    if (method == "Parked") {
      // Waits until it is cancelled, and counts that it was.
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) parked_cancelled.fetch_add(1);
      co_return RpcReply::single(string_value("parked"));
    }
    if (method == "Slow") {
      co_await sleep_for(std::chrono::milliseconds(params->find("ms")->as_unsigned()));
      slow_finished.fetch_add(1);
      co_return RpcReply::single(string_value("slow"));
    }
    if (method == "WriteTerminal") {
      std::string seq = std::to_string(params->find("seq")->as_unsigned());
      note("start:" + seq);
      if (const json::Node* d = params->find("delayMs"))
        co_await sleep_for(std::chrono::milliseconds(d->as_unsigned()));
      note("end:" + seq);
      co_return RpcReply::single(string_value(seq));
    }
    if (method == "Big") {
      std::string s(params->find("n")->as_unsigned(), 'x');
      co_return RpcReply::single(string_value(s));
    }
    if (method == "Throw") throw std::runtime_error("boom");
    if (method == "PublishImage" || method == "Mutate" || method == "AccessToken")
      co_return RpcReply::single(string_value(method + " by " + describe(caller())));
    co_return std::unexpected(RpcError::unknown_method(method));
  }

  void note(std::string e) {
    std::lock_guard l(m_);
    terminal_events_.push_back(std::move(e));
  }
  std::mutex m_;
  std::vector<std::string> terminal_events_;
  std::atomic<int> at_once_{0};
  std::promise<void> release_;
};

// What these tests need the transport to know of the methods: the few agents
// call, the terminal lanes and the stream that announces itself.
class TestPolicy : public MethodPolicy {
 public:
  MethodTraits traits(std::string_view method) const override {
    MethodTraits t;
    for (std::string_view m :
         {"EngineInfo", "LocalDevice", "WatchSessions", "Mutate", "PublishImage", "Forever", "Parked"})
      t.open_to_agents |= method == m;
    t.announces_stream = method == "WatchCheckoutChangeRequest";
    return t;
  }
  std::optional<std::string> lane(std::string_view method, const json::Node& params) const override {
    if (method != "WriteTerminal" && method != "ResizeTerminal") return std::nullopt;
    if (const json::Node* t = params.find("terminalId"); t && t->is_string())
      return std::string(t->as_string());
    return std::string();
  }
};

inline std::shared_ptr<const MethodPolicy> test_policy() {
  static const auto policy = std::make_shared<const TestPolicy>();
  return policy;
}

inline IpcTokens test_tokens() {
  return IpcTokens{std::string(64, 'c'), std::string(64, 'a')};
}

// Serves `service` on a free loopback port from `ex`, spawned with `token`;
// the port.
template <class CompletionToken>
std::uint16_t serve(asio::any_io_executor ex, std::shared_ptr<RpcService> service, CompletionToken token,
                    ServeLimits limits = {}) {
  auto listener = Listener::bind_loopback(ex, 0);
  if (!listener) throw std::runtime_error(listener.error().display());
  const std::uint16_t port = listener->port();
  asio::co_spawn(ex,
                 serve_ws_listener_scoped(std::move(*listener), std::move(service), test_policy(),
                                          test_tokens(), limits),
                 std::move(token));
  return port;
}

// A running engine-side server on a free loopback port.
struct ServerFixture {
  Runtime rt;
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  IpcTokens tokens = test_tokens();
  std::uint16_t port = 0;

  explicit ServerFixture(ServeLimits limits = {})
      : port(serve(rt.executor(), service, asio::detached, limits)) {}
  std::string url() const { return engine_url(port); }
};

using EnvGuard = tavik::testing::ScopedEnv;

// An HTTP upgrade request with the given headers; the status and body of the
// answer.
inline asio::awaitable<std::pair<unsigned, std::string>> raw_upgrade(
    std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  for (auto& [k, v] : headers) req.set(k, v);
  co_await http::async_write(socket, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::response_parser<http::string_body> parser;
  parser.skip(false);
  co_await http::async_read_header(socket, buffer, parser, asio::use_awaitable);
  unsigned status = parser.get().result_int();
  if (status == 101) co_return std::pair{status, std::string()};
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return std::pair{status, parser.get().body()};
}

// One text message of `count` frames, each line made by `frame` from its
// number, 1 first.
inline std::string frames(int count, const std::function<std::string(int)>& frame) {
  std::string message;
  for (int i = 1; i <= count; ++i) message += frame(i) + "\n";
  return message;
}

// A WebSocket client that sends and reads raw text messages.
class RawWs {
 public:
  static asio::awaitable<std::unique_ptr<RawWs>> open(std::uint16_t port, std::string bearer) {
    auto ws = std::make_unique<RawWs>(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(ws->ws_).async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    ws->ws_.set_option(websocket::stream_base::decorator(
        [bearer](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + bearer); }));
    co_await ws->ws_.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    co_return ws;
  }
  explicit RawWs(asio::any_io_executor ex) : ws_(ex) { ws_.read_message_max(600u << 20); }

  asio::awaitable<void> send(std::string text) {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
  }
  // The next text message, or none when nothing arrives within `limit`.
  asio::awaitable<std::optional<std::string>> recv(std::chrono::milliseconds limit = 3s) {
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (ws_.async_read(buffer, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
  }
  // The next text messages, up to `most`, that arrive within `limit` all
  // told: one wait for a long burst of replies instead of one per reply.
  asio::awaitable<std::vector<std::string>> recv_up_to(std::size_t most, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> got;
    auto read = [&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      while (got.size() < most) {
        buffer.clear();
        co_await ws_.async_read(buffer, asio::use_awaitable);
        got.push_back(beast::buffers_to_string(buffer.data()));
      }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (read() || timer.async_wait(asio::use_awaitable));
    co_return got;
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
};

// One frame as it travels on the wire.
struct Frame {
  unsigned opcode = 0;
  bool fin = false;
  std::string payload;
};

// A WebSocket peer that reads the server's frames one at a time, as they
// are on the wire. Its receive buffer is small, so that the server's writes
// wait for it soon.
class RawPeer {
 public:
  static asio::awaitable<std::unique_ptr<RawPeer>> open(std::uint16_t port, std::string bearer) {
    auto peer = std::make_unique<RawPeer>(co_await asio::this_coro::executor);
    tcp::socket& s = peer->socket_;
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(128 * 1024));
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    std::string upgrade =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
        bearer + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(upgrade), asio::use_awaitable);
    std::string head;
    co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    peer->buf_ = head.substr(head.find("\r\n\r\n") + 4);
    co_return peer;
  }
  explicit RawPeer(asio::any_io_executor ex) : socket_(ex) {}

  // One masked text frame (a mask of zeros keeps the payload as it is).
  asio::awaitable<void> send(std::string_view text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(text.size() >> 8));
      frame.push_back(static_cast<char>(text.size() & 0xff));
    }
    frame.append(4, '\0');
    frame += text;
    co_await asio::async_write(socket_, asio::buffer(frame), asio::use_awaitable);
  }

  // The next frame; none once the connection ends.
  asio::awaitable<std::optional<Frame>> frame() {
    if (!co_await need(2)) co_return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buf_[at_]);
    const auto b1 = static_cast<unsigned char>(buf_[at_ + 1]);
    std::size_t len = b1 & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (!co_await need(4)) co_return std::nullopt;
      len = (static_cast<std::size_t>(static_cast<unsigned char>(buf_[at_ + 2])) << 8) |
            static_cast<unsigned char>(buf_[at_ + 3]);
      head = 4;
    } else if (len == 127) {
      if (!co_await need(10)) co_return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[at_ + 2 + i]);
      head = 10;
    }
    if (!co_await need(head + len)) co_return std::nullopt;
    Frame out{b0 & 0x0fu, (b0 & 0x80) != 0, buf_.substr(at_ + head, len)};
    at_ += head + len;
    co_return out;
  }

  // The next whole message: its text; none once the connection ends.
  asio::awaitable<std::optional<std::string>> message() {
    std::string text;
    for (;;) {
      auto f = co_await frame();
      if (!f) co_return std::nullopt;
      text += f->payload;
      if (f->fin) co_return text;
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Whether `n` bytes past the read position are there, reading for them.
  asio::awaitable<bool> need(std::size_t n) {
    if (at_ > 0 && at_ >= buf_.size() / 2) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    while (buf_.size() - at_ < n) {
      char tmp[65536];
      boost::system::error_code ec;
      std::size_t got =
          co_await socket_.async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      buf_.append(tmp, got);
    }
    co_return true;
  }

  tcp::socket socket_;
  std::string buf_;
  std::size_t at_ = 0;
};

}  // namespace tavik::rpc::testing
