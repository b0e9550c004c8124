#pragma once
// The bridge for agents that can only start an MCP server as a child
// process: JSON-RPC lines from standard input go to the engine's agent
// endpoint as HTTP POSTs with the run's bearer token, and whatever the
// endpoint answers comes back on standard output, one message per line.
//
//   TAVIK_MCP_URL=http://127.0.0.1:8787/mcp TAVIK_MCP_TOKEN=... tavik-engine mcp-proxy
//
// Plain threads and blocking sockets: the main thread reads the input, each
// forwarded message gets a thread of its own, and one listener thread holds
// the subscription that tells the agent when its tool list changes. Only a
// loopback endpoint is ever contacted, since the token is a secret.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace tavik::mcp::proxy {

inline constexpr std::size_t kBodyBufferSize = 8192;
inline constexpr std::string_view kListenId = "tavik-proxy-listen";
inline constexpr std::string_view kListenVersion = "2026-07-28";

// How long and how many: a POST waits `connect_timeout` for its connection
// and `read_timeout` for each next piece of the response (the endpoint
// sends a keep-alive every 15 seconds on a stream, so only a stuck endpoint
// falls silent that long). At most `max_requests` requests are relayed at
// once, a request beyond them is refused at once; notifications wait for one
// of their `max_notifications` places.
struct Limits {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds read_timeout{60'000};
  std::size_t max_requests = 64;
  std::size_t max_notifications = 16;
};

// Why the proxy could not start or one exchange with the endpoint failed.
struct ProxyError {
  std::string message;
  std::string display() const { return message; }
};

template <class T>
using ProxyResult = std::expected<T, ProxyError>;

// Where the POSTs go: a loopback host, a port and the path (query included).
struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  friend bool operator==(const Target&, const Target&) = default;
};

// An "http://" URL whose host is exactly "127.0.0.1" or "localhost" and
// whose authority ends in ":<port>"; every other URL is refused with the
// reason.
ProxyResult<Target> target_from_url(std::string_view url);

// Standard output, shared by every thread: each message goes out whole, as
// compact JSON and a line feed, under the lock. Owns its own duplicate of
// the descriptor, so threads still running after the caller has closed its
// own can write nowhere else.
class Output {
 public:
  explicit Output(int fd);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

 private:
  friend void write_line(Output& out, std::string message);
  std::mutex mutex_;  // one whole line at a time
  int fd_;
};

// Writes one message line, given as its compact JSON text or as a value; a
// failed write is ignored.
void write_line(Output& out, std::string message);
void write_line(Output& out, const json::Node& message);

namespace detail {
struct Connection;
}

// The body of one response, read in pieces as they arrive.
class BodyReader {
 public:
  enum class Framing { Chunked, Length, UntilClose };
  BodyReader(std::unique_ptr<detail::Connection> conn, Framing framing, std::uint64_t length);
  BodyReader(BodyReader&&) noexcept;
  BodyReader& operator=(BodyReader&&) noexcept;
  ~BodyReader();

  // Hands every piece of the body to `sink` until the body ends.
  ProxyResult<void> read(const std::function<void(std::string_view)>& sink);

 private:
  std::unique_ptr<detail::Connection> conn_;
  Framing framing_;
  std::uint64_t length_;
};

struct Response {
  std::uint16_t status = 0;
  bool event_stream = false;
  BodyReader body;
};

using Header = std::pair<std::string, std::string>;

// One POST of `body` on a connection of its own, within the time-outs of
// `limits`. Fails on connection and protocol errors ("bad status line:
// <line>") and when the endpoint falls silent.
ProxyResult<Response> post(const Target& target, std::string_view token, std::string_view body,
                           std::span<const Header> extra_headers = {}, const Limits& limits = {});

// Decodes a chunked body from `conn`, handing each chunk's bytes to `sink`.
// A size line it cannot read fails with "bad chunk size: <line>".
ProxyResult<void> read_chunked_body(detail::Connection& conn, const std::function<void(std::string_view)>& sink);

// Every message of a response: the one JSON value of a plain body, or the
// data of each event of an event stream. Values that are not JSON are
// dropped.
ProxyResult<void> read_messages(Response& response, const std::function<void(json::Value)>& on_message);

// The headers an HTTP client of the modern protocol generation mirrors from
// a message, which the endpoint checks against its body: for a message
// whose params' "_meta" names a protocol version, "MCP-Protocol-Version"
// and "Mcp-Method", and for a named call ("tools/call", "prompts/get":
// "name"; "resources/read": "uri") "Mcp-Name", as the text itself when it
// is printable ASCII, else "=?base64?<base64>?=". A version or method that
// cannot be a header value is left out (the endpoint then refuses the
// message). Nothing for a message of the older generation.
std::vector<Header> mirrored_headers(const json::Node& message);

// Writes `message` and notes in `reply_seen` whether it is the reply to the
// request `id`. A refusal addressed to no request (id null) is written only
// for a request whose own id is null: for any other it would answer nothing
// the agent asked.
void forward(const json::Node& id, bool& reply_seen, Output& out, const json::Node& message);

// What the reading loop and the thread of one request share. Each message
// travels on a connection of its own, so a cancellation could overtake the
// request it cancels and find nothing at the endpoint; it waits until the
// endpoint has taken the request (its answer began) or the request ended.
class RequestState {
 public:
  // The agent gave up on the request: no failure message is written for it
  // when its answer does not come.
  void cancel();
  bool cancelled() const;
  // The endpoint answered the POST (or it failed): the request is known
  // there, or never will be.
  void mark_taken();
  // True once taken; false when `limit` passed first.
  bool wait_taken(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  bool taken_ = false;
};

// The thread bodies: one request, one notification, and the listener that
// relays tool-list changes until the endpoint refuses it (401 or 403).
void relay_request(Target target, std::string token, std::string line, json::Value id,
                   std::shared_ptr<Output> out, std::vector<Header> headers = {}, Limits limits = {},
                   std::shared_ptr<RequestState> state = nullptr);
void relay_notification(Target target, std::string token, std::string line, std::vector<Header> headers = {},
                        Limits limits = {});
void listen_loop(Target target, std::string token, std::shared_ptr<Output> out, Limits limits = {});

// The whole mode over the process's standard streams (or the given ones):
// reads TAVIK_MCP_URL and TAVIK_MCP_TOKEN, then relays until the input
// ends, and returns once the requests and notifications still being relayed
// are done (the listener and the agent's own subscriptions, which have no
// end of their own, are left to the end of the process). A line longer
// than 16 MiB is refused with "request too large". Fails when the
// configuration is unusable or the input fails or is not UTF-8.
ProxyResult<void> run(int in_fd = 0, int out_fd = 1, Limits limits = {});

}  // namespace tavik::mcp::proxy
