#pragma once
// Which listening sockets of this machine answer HTTP. A probe sends one
// HEAD request and reads no more than the status line's first 12 bytes;
// the scan runs many at once through a probe stream and takes each answer as
// soon as it is known.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace tavik::preview {

inline constexpr auto kProbeDeadline = std::chrono::milliseconds(800);

// A listening socket found by discovery.
struct Listener {
  boost::asio::ip::tcp::endpoint address;
};

// "HEAD / HTTP/1.1\r\nHost: localhost:<port>\r\nConnection: close\r\n\r\n"
std::string probe_request(std::uint16_t port);

// Whether the first 12 bytes of a reply are an HTTP/1.0 or HTTP/1.1 status
// line with a code from 100 through 599.
bool is_http_status_prefix(std::string_view reply);

// True when `address` answers the probe request with an HTTP status line
// within the probe deadline; every failure is false.
boost::asio::awaitable<bool> probe_http(boost::asio::ip::tcp::endpoint address);

// Probes run concurrently; their answers come out in the order they finish.
class ProbeStream {
 public:
  explicit ProbeStream(boost::asio::any_io_executor ex);
  ~ProbeStream();
  ProbeStream(const ProbeStream&) = delete;
  ProbeStream& operator=(const ProbeStream&) = delete;

  // Starts probing `candidate` at once.
  void push(Listener candidate);
  // Probes started and not yet handed out.
  std::size_t in_flight() const;
  // The next finished (candidate, answered HTTP) pair; none when no probe
  // is left.
  boost::asio::awaitable<std::optional<std::pair<Listener, bool>>> next();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavik::preview
