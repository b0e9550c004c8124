/*
 * Tests the proxy's listeners and its treatment of HTTP heads without a development server behind
 * it. The listener tests call bind_listeners with no catalog or connector and a handler that
 * counts and holds connections on a one-thread runtime, while blocking client sockets connect from
 * the test thread. They poll that shared counter before checking it, then cancel a token and wait
 * for the listeners' tasks to end. The header tests call the proxy's functions directly and, where
 * bytes matter, compare the output with what Boost.Beast makes of the same message.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>


#include <chrono>
#include <sstream>
#include <thread>

#include "preview/proxy.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/open_file_limit.hpp"
#include "support/runtime.hpp"

namespace tavik::preview {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Tries a real bind to ::1 on a port the system picks, as a machine may support IPv6 sockets yet
// have no IPv6 loopback address. The error_code overloads turn either failure into false instead
// of an exception, and the acceptor closes on return.
bool has_ipv6_loopback() {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// Holds every admitted connection open until the test lets go.
ServeConnection holding(std::shared_ptr<std::atomic<int>> served) {
  // The socket is a by-value parameter, so it lives in the coroutine's frame and closes when the
  // coroutine ends. The counter belongs to the closure, not the frame, so the closure has to live
  // until the increment has run.
  return [served](tcp::socket socket, std::shared_ptr<const Catalog>,
                  std::shared_ptr<Connector>) -> asio::awaitable<void> {
    // Counted before the wait and never counted down, so the number means connections admitted so
    // far, not connections open now. It is atomic because the runtime's thread writes it while the
    // test thread reads it.
    ++*served;
    char byte;
    // Ends when the client sends a byte or its socket closes. as_tuple hands the error back as a
    // value, so a client hanging up finishes the coroutine normally instead of throwing out of it.
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  };
}

TEST(BindListeners, BothLoopbacksOnOnePortUntilCancelled) {
  testing::Runtime pool(1);
  auto shutdown = std::make_shared<CancellationToken>();
  auto stop = std::make_shared<CancellationToken>();
  auto served = std::make_shared<std::atomic<int>>(0);
  // Port 0 lets the system choose, so tests running side by side do not collide; the chosen number
  // comes back in bound->port.
  auto bound = bind_listeners(pool.executor(), nullptr, nullptr, shutdown, stop, 0, holding(served));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_NE(bound->port, 0);
  // One task is expected for each address listened on.
  const std::size_t want = has_ipv6_loopback() ? 2 : 1;
  ASSERT_EQ(bound->tasks.size(), want);

  // The client side uses blocking calls throughout, so this io_context is never run.
  asio::io_context client_io;
  tcp::socket v4(client_io);
  v4.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bound->port));
  // The IPv6 client closes at the end of this block, perhaps before the proxy has accepted it. The
  // connection still counts, because it is already in the listener's queue.
  if (want == 2) {
    tcp::socket v6(client_io);
    v6.connect(tcp::endpoint(asio::ip::address_v6::loopback(), bound->port));
  }
  // connect() returns once the kernel has completed the handshake, which can be before the proxy
  // accepts, so the count has to be polled. The result is not used here because the next check
  // reports the actual count.
  tavik::testing::eventually([&] { return *served >= static_cast<int>(want); });
  EXPECT_EQ(*served, static_cast<int>(want));

  // The IPv4 client is still connected at this point, so the tasks have to end without waiting for
  // the connections they admitted.
  stop->cancel();
  for (auto& t : bound->tasks) EXPECT_EQ(t.wait_for(5s), std::future_status::ready);
  tcp::socket late(client_io);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bound->port), ec);
  EXPECT_TRUE(ec);  // the listener is closed
}

// The limit is reached with connections that never finish by themselves, so no slot can come free
// while the extra one arrives.
TEST(BindListeners, ConnectionsPastTheLimitAreClosedAtOnce) {
  testing::Runtime pool(1);
  auto shutdown = std::make_shared<CancellationToken>();
  auto stop = std::make_shared<CancellationToken>();
  auto served = std::make_shared<std::atomic<int>>(0);
  auto bound = bind_listeners(pool.executor(), nullptr, nullptr, shutdown, stop, 0, holding(served));
  ASSERT_TRUE(bound);
  asio::io_context client_io;
  std::vector<tcp::socket> admitted;
  for (std::size_t i = 0; i < kProxyConnectionLimit; ++i) {
    admitted.emplace_back(client_io);
    admitted.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), bound->port));
  }
  tavik::testing::eventually([&] { return *served >= static_cast<int>(kProxyConnectionLimit); });
  // Stops the test unless every slot is taken, since the next connection would otherwise be
  // admitted and its blocking read below would never return.
  ASSERT_EQ(*served, static_cast<int>(kProxyConnectionLimit));

  tcp::socket refused(client_io);
  // Connecting succeeds even past the limit, because the kernel completes the handshake before the
  // proxy sees the connection. The refusal shows in the read that follows.
  refused.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bound->port));
  refused.set_option(asio::socket_base::receive_buffer_size(1024));
  // Closed by the proxy: the read ends at once instead of waiting.
  char byte;
  boost::system::error_code ec;
  // Either an end of stream or a reset is accepted, so the check is for no bytes and some error,
  // not for one particular code.
  auto n = asio::read(refused, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec);
  // An unchanged count shows that the extra connection was closed without being handed to the
  // handler.
  EXPECT_EQ(*served, static_cast<int>(kProxyConnectionLimit));
  // This test ends the listeners through the shutdown token, where the others use stop; either one
  // has to finish the tasks.
  shutdown->cancel();
  // Closing the clients ends the reads the handler is waiting in, so the held coroutines can
  // finish before the runtime goes away.
  admitted.clear();
  for (auto& t : bound->tasks) EXPECT_EQ(t.wait_for(5s), std::future_status::ready);
}

// Accepts that fail (out of descriptors) are tried again after a pause
// that grows, not at once in a loop that holds a core; the burst is
// reported once, with its count, when accepting works again.
TEST(BindListeners, FailedAcceptsPauseAndAreReportedOnceAcceptingWorksAgain) {
  // Declared before the runtime and so destroyed after it, which keeps the capture in place while
  // the runtime's thread may still log.
  tavik::testing::LogCapture logs;
  testing::Runtime pool(1);
  auto stop = std::make_shared<CancellationToken>();
  auto served = std::make_shared<std::atomic<int>>(0);
  auto bound = bind_listeners(pool.executor(), nullptr, nullptr, std::make_shared<CancellationToken>(), stop, 0,
                              holding(served));
  ASSERT_TRUE(bound);
  asio::io_context client_io;
  tcp::socket queued(client_io);
  queued.open(tcp::v4());  // its descriptor is taken before the limit drops
  {
    // No descriptor is left below the lowered limit: the proxy's accepts
    // fail while the client's connection waits in the system's queue.
    tavik::testing::ScopedOpenFileLimit none(tavik::testing::no_descriptor_left());
    ASSERT_TRUE(none.lowered());
    // Works under the lowered limit because the socket already has its descriptor and the kernel
    // completes the handshake by itself. The proxy needs a new descriptor to accept, and that is
    // what fails.
    queued.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bound->port));
    // Long enough for several growing pauses: starting at 10 ms and doubling, tries fall at about
    // 0, 10, 30, 70, 150 and 310 ms.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(none.lift());
  }
  // The client does not connect again, so reaching 1 proves that the queued connection survived
  // the failures and that the proxy was still trying.
  EXPECT_TRUE(tavik::testing::eventually([&] { return *served == 1; })) << "admitted once descriptors are back";
  // The report is waited for separately, as the handler's count and the log record need not appear
  // in a fixed order.
  EXPECT_TRUE(tavik::testing::eventually([&] { return !logs.with_message("preview proxy: accept failed").empty(); }));
  auto failed = logs.with_message("preview proxy: accept failed");
  // One record for the whole burst. The assertion also guards the failed[0] accesses below.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::LogLevel::Warn);
  // The system's text for EMFILE, which shows that the failures came from the lowered limit and
  // not from another cause.
  EXPECT_EQ(failed[0].field("error"), "Too many open files");
  // A pause that doubles from 10 ms up to 1 s allows about seven tries in
  // half a second, however slow the machine; without pauses there would be
  // many thousands.
  const auto count = std::stoul(failed[0].field("failures"));
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 50u);
  stop->cancel();
  queued.close();
  for (auto& t : bound->tasks) EXPECT_EQ(t.wait_for(5s), std::future_status::ready);
}

// A port held on one loopback must not leave the proxy half bound: the call has to fail as a whole
// and release the IPv4 side it had already taken.
TEST(BindListeners, IPv6LoopbackHeldByAnotherProgramFailsTheWholeBind) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  asio::io_context io;
  // Another program listens on ::1 at a port whose 127.0.0.1 side is free:
  // on a busy machine the IPv4 side of a port the system handed out for
  // IPv6 may be taken, and then the IPv4 bind would fail first.
  tcp::acceptor other(io);
  // 0 stands for no port found yet, a value a bound socket never reports, so it also ends the
  // search loop.
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    tcp::acceptor candidate(io);
    candidate.open(tcp::v6());
    // Keeps this listener off IPv4 whatever the system's default is, so that the probe below tests
    // a side this socket does not occupy.
    candidate.set_option(asio::ip::v6_only(true));
    candidate.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    candidate.listen();
    const std::uint16_t p = candidate.local_endpoint().port();
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v4(), ec);
    // Binding is enough to learn whether the IPv4 side is free. The probe closes at the end of
    // each round, which frees the port again for bind_listeners.
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), p), ec);
    // Drops this candidate, and with it its port; the next round gets another one from the system.
    if (ec) continue;
    // Moving the acceptor out of the loop keeps ::1 occupied for the rest of the test; left in
    // candidate, it would close at the end of the round.
    other = std::move(candidate);
    port = p;
  }
  ASSERT_NE(port, 0) << "no port free on both loopbacks";

  testing::Runtime pool(1);
  auto served = std::make_shared<std::atomic<int>>(0);
  // Asks for the exact port found above. With 0 the system would pick another and nothing would
  // conflict.
  auto bound = bind_listeners(pool.executor(), nullptr, nullptr, std::make_shared<CancellationToken>(),
                              std::make_shared<CancellationToken>(), port, holding(served));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), asio::error::address_in_use);
  // The IPv4 listener was not left open.
  tcp::acceptor again(io);
  boost::system::error_code ec;
  again.open(tcp::v4(), ec);
  // Binding the IPv4 side again succeeds only if the failed call closed its own listener on it.
  again.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace tavik::preview

namespace tavik::preview {
namespace {

namespace http = boost::beast::http;

// Uses insert, not set, so a name given twice stays as two fields. The tests with repeated
// Connection or X-Trace fields depend on this.
http::fields headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  http::fields f;
  for (auto& [name, value] : list) f.insert(name, value);
  return f;
}

// Writes one line per field in stored order with the name as spelled, so a single comparison
// covers names, values, order and the absence of anything else.
std::string dump(const http::fields& f) {
  std::string out;
  for (const auto& h : f) out += std::string(h.name_string()) + ": " + std::string(h.value()) + "\n";
  return out;
}

TEST(ProxyHeaders, HopByHopHeadersAndTheConnectionTokens) {
  // The value is a comma-separated list whose elements are matched without regard to case, so
  // Upgrade after keep-alive counts.
  EXPECT_TRUE(connection_has(headers({{"Connection", "keep-alive, Upgrade"}}), "upgrade"));
  // The token stands in a second Connection field, with spaces around it that have to be trimmed.
  EXPECT_TRUE(connection_has(headers({{"Connection", "close"}, {"Connection", " UPGRADE "}}), "upgrade"));
  // Elements are compared whole: upgraded merely begins with upgrade.
  EXPECT_FALSE(connection_has(headers({{"Connection", "upgraded"}}), "upgrade"));
  EXPECT_FALSE(connection_has(headers({{"Connection", "upgrade\x01"}}), "upgrade")) << "a value with control bytes is skipped";
  EXPECT_TRUE(connection_has(headers({{"Connection", "close"}, {"Accept", "*/*"}, {"Connection", "Upgrade"}}), "upgrade"))
      << "every Connection value counts, wherever it stands";
  // X-Trace is named by the second Connection value alone, so a reading that stopped at the first
  // would let it through.
  auto apart = headers({{"Connection", "keep-alive"}, {"X-Trace", "1"}, {"Accept", "*/*"}, {"Connection", "X-Trace"}});
  strip_hop_headers(apart, false);
  EXPECT_EQ(dump(apart), "Accept: */*\n");

  // Connection names X-Trace once, and both X-Trace and x-trace have to go. Upgrade goes as well,
  // because the false passed below says that this message is not an upgrade.
  auto req = headers({{"Connection", "keep-alive, X-Trace"}, {"X-Trace", "1"}, {"Keep-Alive", "timeout=5"},
                      {"TE", "trailers"}, {"Proxy-Authorization", "Basic x"}, {"Upgrade", "h2c"}, {"Accept", "*/*"},
                      {"x-trace", "2"}, {"Proxy-Connection", "keep-alive"}, {"Trailer", "X-Sum"},
                      {"Transfer-Encoding", "chunked"}, {"Proxy-Authenticate", "Basic"}, {"Accept-Language", "en"}});
  strip_hop_headers(req, false);
  EXPECT_EQ(dump(req), "Accept: */*\nAccept-Language: en\n") << "every hop header goes, the others keep their order";

  auto ws = headers({{"Connection", "Upgrade, X-Other"}, {"X-Other", "1"}, {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Key", "k"}});
  // With true the handshake has to survive: Upgrade stays and Connection is reduced to the single
  // token upgrade. X-Other is still dropped, as the original Connection value named it.
  strip_hop_headers(ws, true);
  EXPECT_EQ(ws[http::field::connection], "upgrade");
  EXPECT_EQ(ws[http::field::upgrade], "websocket");
  EXPECT_EQ(ws.count("X-Other"), 0u);
  EXPECT_EQ(ws[http::field::sec_websocket_key], "k");
}

// What the proxy writes of a message's head is what the HTTP library's own
// writer makes of it, byte for byte.
TEST(ProxyHeaders, MessageHeadsGoOutAsTheLibraryWritesThem) {
  // Covers a method the library has no constant for, a target with query and fragment, the *
  // target, both HTTP versions, lower-case names, an empty value and a repeated field.
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: studio.shop-web.localhost:7331\r\nAccept: */*\r\n\r\n",
      "PURGE /a?b=1#c HTTP/1.0\r\nx-lower: 1\r\nX-Empty:\r\nX-Dup: one\r\nAccept: */*\r\nX-Dup: two\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const char* text : requests) {
    http::request_parser<http::empty_body> p;
    boost::system::error_code ec;
    p.put(asio::buffer(std::string_view(text)), ec);
    ASSERT_FALSE(ec) << text;
    auto& head = p.get().base();
    // Adds a field after parsing, so the comparison also covers a head changed between reading and
    // writing.
    head.set("x-forwarded-proto", "http");
    std::ostringstream library;
    library << head;
    std::string ours;
    message_head(head, ours);
    EXPECT_EQ(ours, library.str());
  }
  // Covers a reason phrase that differs from the standard one, empty phrases for a known status
  // (204) and an unknown one (299), and an interim 103 answer.
  const char* responses[] = {
      "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Length: 33\r\n\r\n",
      "HTTP/1.1 404 Not Here At All\r\nContent-Type: text/plain\r\nX-Empty:\r\n\r\n",
      "HTTP/1.0 204 \r\nDate: today\r\n\r\n",
      "HTTP/1.1 299 \r\n\r\n",
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
  };
  for (const char* text : responses) {
    http::response_parser<http::empty_body> p;
    // Tells the parser to expect no body, so the head announcing 33 bytes is complete without
    // them. It has to be set before any input is given.
    p.skip(true);
    boost::system::error_code ec;
    p.put(asio::buffer(std::string_view(text)), ec);
    ASSERT_FALSE(ec) << text;
    auto& head = p.get().base();
    std::ostringstream library;
    library << head;
    std::string ours;
    message_head(head, ours);
    EXPECT_EQ(ours, library.str());
  }
  // Built here rather than parsed: a status without a reason of its own.
  http::response_header<> made;
  made.result(http::status::bad_gateway);
  // Beast writes a version as major times ten plus minor, so 10 is HTTP/1.0.
  made.version(10);
  made.set(http::field::cache_control, "no-store");
  std::ostringstream library;
  library << made;
  std::string ours;
  message_head(made, ours);
  EXPECT_EQ(ours, library.str());
  // The literal pins the result itself, including the phrase Bad Gateway, which is derived from
  // the status since none was set.
  EXPECT_EQ(ours, "HTTP/1.0 502 Bad Gateway\r\nCache-Control: no-store\r\n\r\n");
}

// Answers the proxy passes on by its own reading of the head: each is one
// the library reads the same way, and goes out as the library's path
// would send it. Everything else, malformed heads among them, is left to
// the library.
TEST(ProxyHeaders, PlainAnswersReadAsTheLibraryReadsThem) {
  // For a row with plain set to false the test asks just that plain_answer declines; the
  // comparison with the library applies to the other rows.
  struct Case {
    std::string text;  // head and body as the server sends them
    bool plain;        // passed on without the library
  };
  // This text is 33 bytes long. The rows repeat that number as Content-Length: 33, as 00033 and as
  // the chunk size 21 in hexadecimal, so changing the text means changing them too.
  const std::string body = "hello from the development server";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      // What development servers send.
      {ok + "Server: nginx/1.22.1\r\nDate: Tue, 29 Dec 2026 11:00:00 GMT\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 33\r\nLast-Modified: Tue, 29 Dec 2026 10:00:00 GMT\r\nConnection: keep-alive\r\n"
            "ETag: \"6761b0c4-21\"\r\nAccept-Ranges: bytes\r\n\r\n" + body, true},
      {ok + "X-Powered-By: Express\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 33\r\n"
            "Date: Tue, 29 Dec 2026 11:00:00 GMT\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n" + body, true},
      {ok + "Vary: Origin\r\nContent-Type: text/javascript\r\nCache-Control: no-cache\r\nEtag: W/\"21-x\"\r\n"
            "content-length: 33\r\n\r\n" + body, true},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.1 500 Oops\r\ncontent-length:33\r\nX-Empty:\r\nX-Spaced: \t a  b \t\r\n\r\n" + body, true},
      {"HTTP/1.1 500 \r\nContent-Length: 33\r\n\r\n" + body, false},  // the library names the status itself
      {ok + "Connection: Keep-Alive, ,close\r\nContent-Length: 33\r\nTE: trailers\r\nTrailer: X-Sum\r\n"
            "Proxy-Connection: keep-alive\r\nProxy-Authenticate: Basic\r\nProxy-Authorization: Basic x\r\n"
            "X-Dup: one\r\nX-Dup: two\r\n\r\n" + body, true},
      {ok + "Content-Length: 33\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + body, true},
      {ok + "Content-Length: 40\r\n\r\n" + body, true},  // the body's rest is still to come
      {ok + "Content-Length: 00033\r\n\r\n" + body, true},
      {ok + "X.Req_Id~!#$%&'*+^`|-9: 1\r\nContent-Length: 33\r\n\r\n" + body, true},
      {ok + "KEEP-alive: timeout=5\r\nte: trailers\r\nCONTENT-LENGTH: 33\r\nconnection: KEEP-ALIVE, Close\r\n"
            "PROXY-CONNECTION: close\r\n\r\n" + body, true},  // names and elements in any case
      {ok + "Keep-Alivx: 1\r\nConnectiom: close\r\nContent-Lengtx: 5\r\nTf: x\r\nContent-Length: 33\r\n\r\n" + body,
       true},  // near misses of the names it acts on are fields like any other
      // Left to the library: more to do than drop hop-by-hop headers.
      {ok + "Transfer-Encoding: chunked\r\n\r\n21\r\n" + body + "\r\n0\r\n\r\n", false},
      {ok + "Connection: close\r\n\r\n" + body, false},  // delimited by the end of the connection
      {"HTTP/1.1 302 Found\r\nLocation: http://localhost:5173/login\r\nContent-Length: 0\r\n\r\n", false},
      {ok + "Connection: X-Trace\r\nX-Trace: 1\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "Connection: close\r\nClose: 1\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 33\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "Content-Type: text/plain; name=\"caf\xc3\xa9\"\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "Content-Length: 33\r\nUpgrade: h2c\r\n\r\n" + body, false},
      // Malformed, or not yet whole.
      {ok + "Content-Length: 33\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "Content-Length: 33\r\nContent-Length: 34\r\n\r\n" + body, false},
      {ok + "Content-Length: +33\r\n\r\n" + body, false},
      {ok + "Content-Length: 3 3\r\n\r\n" + body, false},
      {ok + "Content-Length: \r\n\r\n" + body, false},
      {ok + "Content-Length: 99999999999999999999999\r\n\r\n" + body, false},
      {ok + "X-Folded: one\r\n two\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "Bad Name: 1\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "X@Bad: 1\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "X\xe9: 1\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + ": no name\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "No-Colon\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "X-Ctl: a\x01z\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "X-Del: a\x7fz\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "X-Bare: a\rz\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "Content-Length: 33\n\n" + body, false},
      {"HTTP/1.1 200 OK\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1 20 OK\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1 200\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1 099 Low\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1 600 High\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"http/1.1 200 OK\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1  200 OK\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"HTTP/1.1 200 O\x01K\r\nContent-Length: 33\r\n\r\n" + body, false},
      {"\r\nHTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "Connection: close;x\r\nContent-Length: 33\r\n\r\n" + body, false},
      {ok + "Content-Length: 33\r\n", false},
      {ok, false},
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // Each row runs for both kinds of client, because whether the client's connection is kept
    // changes the Connection field sent out, but not whether the answer counts as plain.
    for (const bool client_keeps : {true, false}) {
      // Cuts the text to 160 characters, so a failure in the row with the 70 KiB field does not
      // flood the output.
      SCOPED_TRACE(::testing::Message() << (client_keeps ? "kept: " : "ending: ") << c.text.substr(0, 160));
      std::string ours;
      const auto answer = plain_answer(c.text, client_keeps, ours);
      EXPECT_EQ(answer.has_value(), c.plain);
      if (!answer) continue;
      // The library's reading of the same bytes, and what the proxy's path
      // through it would send.
      http::response_parser<http::string_body> p;
      p.header_limit(kHeaderLimit);
      // Lets a single put go on into the body; otherwise the parser would stop after the head and
      // the byte count and body below could not be compared.
      p.eager(true);
      boost::system::error_code ec;
      const std::size_t used = p.put(asio::buffer(c.text), ec);
      ASSERT_TRUE(p.is_header_done()) << ec.message();
      // need_more is allowed because a body may still be incomplete, as in the row that announces
      // 40 bytes and carries 33.
      ASSERT_FALSE(ec && ec != http::error::need_more) << ec.message();
      ASSERT_TRUE(p.content_length().has_value());
      EXPECT_EQ(answer->body_size, *p.content_length());
      // Concerns the server's side of the exchange: it follows the Connection field received,
      // whatever client_keeps says.
      EXPECT_EQ(answer->server_keeps, p.keep_alive());
      // The library consumes the head and as much of the body as is present. For the row
      // announcing 40 bytes with 33 there, min(40, 33) gives the head plus 33.
      EXPECT_EQ(answer->head_size + std::min<std::size_t>(answer->body_size, c.text.size() - answer->head_size), used);
      // An exact match shows that head_size ends right after the blank line; one byte off would
      // shift the body.
      EXPECT_EQ(c.text.substr(answer->head_size), p.get().body());
      // Moves the message out of the parser, so the checks that read from p have to come before
      // this.
      auto res = p.release();
      strip_hop_headers(res, false);
      // Has to follow the stripping, which would remove the Connection field set here. In HTTP/1.1
      // keeping is the default and needs no field, while ending adds Connection: close.
      res.keep_alive(client_keeps);
      std::string library;
      message_head(res.base(), library);
      EXPECT_EQ(ours, library);
    }
  }
}

TEST(ProxyHeaders, RedirectsToTheUpstreamBecomeRedirectsToThePreview) {
  struct Case {
    std::string location;
    std::string want;
  };
  const Case cases[] = {
      {"http://localhost:5173/login?x=1", "http://studio.shop-web.localhost:7331/login?x=1"},
      {"http://localhost:5173", "http://studio.shop-web.localhost:7331"},
      {"http://localhost:5173#top", "http://studio.shop-web.localhost:7331#top"},
      {"http://localhost:51730/", "http://localhost:51730/"},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/"},
      {"/login", "/login"},
      {"HTTP://LOCALHOST:5173/", "HTTP://LOCALHOST:5173/"},
  };
  for (const auto& c : cases) {
    auto h = headers({{"Location", c.location}});
    // The upstream is given as host and port without a scheme, while the replacement carries its
    // own; path, query and fragment are kept behind it.
    rewrite_location(h, "localhost:5173", "http://studio.shop-web.localhost:7331");
    EXPECT_EQ(h[http::field::location], c.want) << c.location;
  }
}

}  // namespace
}  // namespace tavik::preview
