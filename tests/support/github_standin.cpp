/*
 * Runs an HTTPS server on its own thread, answers requests from routes the test registers and
 * keeps a copy of what was asked. start finds a loopback address, makes a certificate for it with
 * openssl and launches the thread; use_with_gh reads the address and certificate path that start
 * leaves behind, so it comes after. One coroutine accepts connections and starts another for each,
 * which reads, records, routes and replies until the connection ends. The routes and the recorded
 * requests are shared with the test's threads under one mutex.
 */
#include "support/github_standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
// Nothing else of the build speaks TLS through Asio: its compiled part lives here.
#include <boost/asio/ssl/impl/src.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "json/json.hpp"
#include "platform/subprocess.hpp"

namespace tavik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

struct GitHubStandIn::Inner : std::enable_shared_from_this<Inner> {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::string host;
  fs::path cert;
  // Guards routes and seen, which the server thread and the test's threads both use; host, cert
  // and tls are set by start before the server thread exists.
  mutable std::mutex mutex;
  std::vector<Route> routes;
  std::vector<GhRequest> seen;

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    // Lives across requests because one read may take in the start of the next; the parser, by
    // contrast, must be new for each message.
    beast::flat_buffer buffer;
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 << 20);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto& req = parser.get();
      GhRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      request.accept = std::string(req[bhttp::field::accept]);
      request.authorization = std::string(req[bhttp::field::authorization]);
      request.body = req.body();
      if (request.target.ends_with("/graphql")) {
        if (auto parsed = json::parse(request.body); parsed && (*parsed)->is_object()) {
          if (const json::Node* q = (*parsed)->find("query"); q && q->is_string()) request.query = q->as_string();
          if (const json::Node* v = (*parsed)->find("variables"))
            request.variables = json::to_text(json::Value::copy_of(*v));
        }
      }
      GhReply reply{404, R"({"message":"Not Found"})"};
      // Routes run on a copy, outside the lock, so a route may itself call requests() or on()
      // without deadlock. The copy also means that state a route holds by value starts afresh for
      // each request; keep counters behind a reference or pointer.
      std::vector<Route> routes;
      {
        std::lock_guard lock(mutex);
        // Recorded before any route runs, so a route that counts requests also counts the one it
        // is answering.
        seen.push_back(request);
        routes = this->routes;
      }
      for (auto it = routes.rbegin(); it != routes.rend(); ++it)
        if (auto answer = (*it)(request)) {
          reply = std::move(*answer);
          break;
        }
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), req.version()};
      response.set(bhttp::field::content_type, reply.content_type);
      response.keep_alive(req.keep_alive());
      response.body() = std::move(reply.body);
      response.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
    }
    auto [sd] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)sd;
  }
};

GitHubStandIn::GitHubStandIn() : inner_(std::make_shared<Inner>()) {}

GitHubStandIn::~GitHubStandIn() {
  if (inner_->thread.joinable()) {
    // The acceptor is in use on the server thread by now, so it is closed there and not from this
    // one; join then waits until run() has returned.
    asio::post(inner_->io, [inner = inner_] {
      if (inner->acceptor) inner->acceptor->close();
      inner->io.stop();
    });
    inner_->thread.join();
  }
}

void GitHubStandIn::start(const fs::path& dir) {
  fs::create_directories(dir);
  std::random_device random;
  for (int attempt = 0; attempt < 40 && !inner_->acceptor; ++attempt) {
    const unsigned a = 1 + random() % 250, b = 1 + random() % 250, c = 2 + random() % 250;
    const std::string host = "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    tcp::acceptor acceptor(inner_->io);
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address(host), 443);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    inner_->acceptor.emplace(std::move(acceptor));
    inner_->host = host;
  }
  if (!inner_->acceptor) throw std::runtime_error("github stand-in: no loopback address on port 443");
  inner_->cert = dir / "cert.pem";
  const fs::path key = dir / "key.pem";
  auto made = platform::run_program(
      "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", inner_->cert.string(),
                  "-days", "2", "-subj", "/CN=" + inner_->host, "-addext", "subjectAltName=IP:" + inner_->host});
  if (!made || !made->status.success()) throw std::runtime_error("github stand-in: openssl failed");
  // The socket listens already, but nothing is accepted until accept_loop is spawned below; a
  // client that connects early waits in the backlog and does not meet a missing TLS context.
  inner_->tls.emplace(asio::ssl::context::tls_server);
  inner_->tls->use_certificate_chain_file(inner_->cert.string());
  inner_->tls->use_private_key_file(key.string(), asio::ssl::context::pem);
  asio::co_spawn(inner_->io, inner_->accept_loop(), asio::detached);
  inner_->thread = std::thread([inner = inner_] { inner->io.run(); });
}

const std::string& GitHubStandIn::host() const { return inner_->host; }

void GitHubStandIn::use_with_gh(const fs::path& dir, const std::string& user) const {
  fs::create_directories(dir);
  std::ofstream(dir / "hosts.yml") << inner_->host << ":\n    oauth_token: stand-in-token\n    user: " << user
                                   << "\n    git_protocol: https\n";
  std::ofstream(dir / "config.yml") << "git_protocol: https\nprompt: disabled\n";
  ::setenv("GH_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("SSL_CERT_FILE", inner_->cert.c_str(), 1);
  ::setenv("TAVIK_GITHUB_HOST", inner_->host.c_str(), 1);
  ::setenv("GH_NO_UPDATE_NOTIFIER", "1", 1);
  // gh prefers a token from the environment to the one in hosts.yml, so an inherited one would
  // hide the account written above.
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GH_HOST"})
    ::unsetenv(name);
}

void GitHubStandIn::on(Route route) {
  std::lock_guard lock(inner_->mutex);
  inner_->routes.push_back(std::move(route));
}

std::vector<GhRequest> GitHubStandIn::requests() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->seen;
}

std::size_t GitHubStandIn::count(const std::function<bool(const GhRequest&)>& which) const {
  // The predicate runs with the lock held, so it must not call on, requests or count on this
  // object: the mutex is not recursive.
  std::lock_guard lock(inner_->mutex);
  std::size_t n = 0;
  for (const auto& r : inner_->seen) n += which(r) ? 1 : 0;
  return n;
}

}  // namespace tavik::testing
