#pragma once
// A release feed on a loopback port for the update tests: plain HTTP/1.1,
// one request per connection, serving what each test puts at a path
// (documents, archives, redirects, statuses), a stall that accepts a
// request and never answers, and a body that trickles.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavik::testing {

class ReleaseServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string location;  // a redirect's target
    bool stall = false;    // read the request, never answer
    bool chunked = false;  // no length: the body in chunks
    // When set: half the body is sent, the rest once it turns true.
    std::shared_ptr<std::atomic<bool>> hold;
    // When set: the length the head declares, whatever the body is.
    std::optional<std::size_t> declared;
    // The body a byte at a time, one every 50 ms, for as long as the client
    // keeps reading: a download that never stalls and never ends.
    bool trickle = false;
  };

  ReleaseServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer() {
    stop_.store(true);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::make_shared<const Route>(std::move(route));
  }
  void put(const std::string& path, std::string body) { put(path, Route{200, std::move(body)}); }
  // The paths asked for, in order, with their methods ("GET /x").
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool send_all(int c, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_.load()) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      ::close(c);
      return;
    }
    const std::string method = head.substr(0, sp1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Shared, not copied: a benchmark serves a release of 50 MB.
    static const auto missing = std::make_shared<const Route>(Route{404, "not here"});
    std::shared_ptr<const Route> found = missing;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(method + " " + path);
      if (auto it = routes_.find(path); it != routes_.end()) found = it->second;
    }
    const Route& route = *found;
    if (route.stall) {
      while (!stop_.load()) ::usleep(20000);
      ::close(c);
      return;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) + "\r\n";
    reply += "Connection: close\r\n";
    if (!route.location.empty()) reply += "Location: " + route.location + "\r\n";
    if (route.chunked)
      reply += "Transfer-Encoding: chunked\r\n\r\n";
    else
      reply += "Content-Length: " + std::to_string(route.declared.value_or(route.body.size())) + "\r\n\r\n";
    if (method != "HEAD") {
      if (route.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", route.body.size());
        if (!route.body.empty()) reply += size + route.body + "\r\n";
        reply += "0\r\n\r\n";
      } else {
        if (route.trickle && send_all(c, reply)) {
          for (std::size_t i = 0; i < route.body.size() && !stop_.load(); ++i) {
            if (!send_all(c, route.body.substr(i, 1))) break;
            ::usleep(50000);
          }
        } else if (route.hold && send_all(c, reply)) {
          const std::size_t half = route.body.size() / 2;
          send_all(c, route.body.substr(0, half));
          while (!route.hold->load() && !stop_.load()) ::usleep(20000);
          send_all(c, route.body.substr(half));
        } else if (send_all(c, reply)) {
          send_all(c, route.body);
        }
        reply.clear();
      }
    }
    send_all(c, reply);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 302: return "Found";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only, then joined
  mutable std::mutex mutex_;          // guards routes_, requests_
  std::map<std::string, std::shared_ptr<const Route>> routes_;
  std::vector<std::string> requests_;
};

}  // namespace tavik::testing
