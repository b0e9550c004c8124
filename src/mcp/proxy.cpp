/*
 * Carries JSON-RPC messages between an agent's line-based input and output and an HTTP endpoint on
 * the loopback, one POST for each message. `run` reads and sorts the lines on one thread and
 * starts a detached thread for each message it relays. `post` returns once the response header is
 * in, and `read_messages` then hands on the body's messages as they arrive. The threads share one
 * `Output`, whose mutex keeps lines whole, and one `Relays`, which holds the caps and lets a
 * cancellation find its request. A separate thread listens for tool list changes.
 */
#include "mcp/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "mcp/line_text.hpp"
#include "platform/env.hpp"
#include "proto/jsonrpc.hpp"

namespace tavik::mcp::proxy {

namespace {

// These texts become the message of the error that `relay_request` writes when a request got no
// reply. The first and the third are completed with a detail, as in "the Tavik engine answered
// HTTP 500".
constexpr std::string_view kUnreachable = "the Tavik engine can't be reached: ";
constexpr std::string_view kForgotten = "the Tavik engine no longer knows this agent's run (it restarted?)";
constexpr std::string_view kAnswered = "the Tavik engine answered HTTP ";

// Posted unchanged at each attempt of `listen_loop`. It asks for tool list changes alone, the one
// notification that loop passes on.
const std::string kListenRequest =
    R"({"jsonrpc":"2.0","id":"tavik-proxy-listen","method":"subscriptions/listen","params":{"_meta":{)"
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"tavik-mcp-proxy","version":")" +
    std::string(base::kVersion) +
    R"("},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}},"notifications":{"toolsListChanged":true}}})";
constexpr std::string_view kToolsChanged = "notifications/tools/list_changed";

ProxyError failure(std::string message) { return ProxyError{std::move(message)}; }

ProxyError system_failure(std::string_view doing, int err) {
  return failure(std::string(doing) + ": " + std::strerror(err));
}

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes outside A
// to Z stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Nineteen digits are the most that surely fit: 9999999999999999999 is below 2^64, while some
// twenty-digit numbers are not. Empty text, a lone plus or any other character gives nothing
// rather than a partial number.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// `send` may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// closed peer into a plain error where the process would otherwise get SIGPIPE. After a failure
// `errno` is still that of `send`, which `post` reports.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The host is checked to be a loopback name before anything is sent, and
// "localhost" is taken to mean the loopback itself rather than whatever a
// resolver says, so the token never leaves this machine.
std::vector<sockaddr_storage> loopback_addresses(const Target& target) {
  std::vector<sockaddr_storage> out;
  sockaddr_storage v4{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&v4);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(target.port);
  a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out.push_back(v4);
  if (target.host == "localhost") {
    sockaddr_storage v6{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&v6);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(target.port);
    a6->sin6_addr = in6addr_loopback;
    out.push_back(v6);
  }
  return out;
}

// Whole seconds are shown as such, so 30000 ms reads "30 s"; anything else keeps its milliseconds,
// so 1500 ms reads "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Connects within the connect time-out: the connect runs without blocking
// and is waited for; the socket then blocks again, each read waiting at most
// the read time-out.
std::expected<int, int> connect_one(const sockaddr_storage& addr, const Limits& limits) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    err = errno;
    // The usual result of a connect that doesn't block: the attempt goes on, and the socket
    // becomes writable when it has succeeded or failed.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do ready = ::poll(&p, 1, static_cast<int>(limits.connect_timeout.count()));
      while (ready < 0 && errno == EINTR);
      // Being writable does not tell success from failure, so SO_ERROR is read into `err`. It
      // overwrites EINPROGRESS with 0 when the connection stands, which is what lets the check
      // below pass.
      socklen_t err_len = sizeof err;
      if (ready == 0) err = ETIMEDOUT;
      else if (ready < 0) err = errno;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    }
  }
  if (err != 0) {
    ::close(fd);
    return std::unexpected(err);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Splits the time-out into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A
  // time-out of 0 would make each read wait without limit. When the time runs out, `recv` fails
  // with EAGAIN, which `Connection::fill` turns into its own message.
  auto ms = limits.read_timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The caller owns the open socket from here on; `post` puts it straight into a `Connection`,
  // which closes it.
  return fd;
}

ProxyResult<int> connect_to(const Target& target, const Limits& limits) {
  // The first address that accepts wins. When none does, only the error of the last one tried is
  // reported.
  int last = ECONNREFUSED;
  for (const sockaddr_storage& addr : loopback_addresses(target)) {
    auto fd = connect_one(addr, limits);
    if (fd) return *fd;
    last = fd.error();
  }
  return std::unexpected(
      system_failure("connecting to " + target.host + ":" + std::to_string(target.port), last));
}

// Gathers the data lines of an event stream and hands on each complete
// event's data as JSON.
class EventParser {
 public:
  // Only a reference to the callback is kept, so the callback must outlive the parser. In
  // `read_messages` it does, being that function's own parameter.
  explicit EventParser(const std::function<void(json::Value)>& on_message) : on_message_(on_message) {}

  // A piece may end anywhere, even inside a line: what follows its last line feed waits in
  // `pending_` for the next piece. The finished lines are erased together after the loop, because
  // `start` and the views given to `line` refer to the unshifted text.
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
      line(std::string_view(pending_).substr(start, end - start));
    pending_.erase(0, start);
  }

 private:
  void line(std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) {
      // An empty line ends the event. Data that isn't valid JSON is dropped without a word, and
      // the state is cleared either way so that the next event starts afresh.
      if (!data_.empty())
        if (auto v = json::parse(data_)) on_message_(std::move(*v));
      data_.clear();
      started_ = false;
      return;
    }
    if (!l.starts_with("data:")) return;  // comments, "event:" and "id:" lines
    l.remove_prefix(5);
    // Only one space after the colon belongs to the format; further ones are data.
    if (l.starts_with(' ')) l.remove_prefix(1);
    // `started_` is needed beside `data_` because a first data line may be empty: "data:" followed
    // by "data: x" must give a line feed and then "x", though `data_` was still empty when the
    // second line came.
    if (started_) data_.push_back('\n');
    data_.append(l);
    started_ = true;
  }

  const std::function<void(json::Value)>& on_message_;
  std::string pending_;
  std::string data_;
  bool started_ = false;
};

}  // namespace

namespace detail {

// One response's socket and the bytes read from it but not yet used.
struct Connection {
  // Takes over the socket. Copying is ruled out because two copies would close the same descriptor
  // twice.
  Connection(int fd, std::chrono::milliseconds read_timeout) : fd(fd), read_timeout(read_timeout) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads more bytes; false at the end of the connection.
  ProxyResult<bool> fill() {
    // Used bytes are dropped only when nothing unread is left, which saves shifting the rest down.
    // Both this and the append below can invalidate views from `available`, so callers ask for a
    // new one after each fill.
    if (pos == buffer.size()) {
      buffer.clear();
      pos = 0;
    }
    char chunk[kBodyBufferSize];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // The read time-out set in `connect_one` shows up as one of these errors. It limits a single
      // silence, not the whole response, so a stream that keeps sending may last as long as it
      // likes.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return std::unexpected(failure("the endpoint sent nothing for " + seconds_text(read_timeout)));
      if (n < 0) return std::unexpected(system_failure("reading the response", errno));
      buffer.append(chunk, static_cast<std::size_t>(n));
      // A `recv` of 0 bytes means that the peer has closed its side; nothing was appended then.
      return n > 0;
    }
  }

  // The next line without its line feed; none when the connection ends
  // first.
  ProxyResult<std::optional<std::string>> line() {
    for (;;) {
      std::size_t end = buffer.find('\n', pos);
      if (end != std::string::npos) {
        std::string out = buffer.substr(pos, end - pos);
        pos = end + 1;
        // Header and chunk lines end in CR LF, so the carriage return goes too; a bare line feed
        // is accepted as well.
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::nullopt;
    }
  }

  std::string_view available() const { return std::string_view(buffer).substr(pos); }

  int fd;
  std::chrono::milliseconds read_timeout;
  std::string buffer;
  std::size_t pos = 0;
};

}  // namespace detail

// --- configuration ------------------------------------------------------------

ProxyResult<Target> target_from_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::unexpected(failure("not an http:// URL: " + std::string(url)));
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Target target;
  target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Everything before the last colon must equal one of the two loopback names, so
  // "user@localhost:80" is refused: its host part is "user@localhost".
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(failure("no port in " + std::string(url)));
  target.host = std::string(authority.substr(0, colon));
  if (target.host != "127.0.0.1" && target.host != "localhost")
    return std::unexpected(failure("refusing a non-loopback MCP endpoint: " + std::string(url)));
  std::string_view port = authority.substr(colon + 1);
  auto number = platform::env::parse_port(port);
  if (!number) return std::unexpected(failure("invalid port number: " + std::string(port)));
  target.port = *number;
  return target;
}

// --- output -------------------------------------------------------------------

Output::Output(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}

// `fd_` is this object's own duplicate, so closing it leaves the caller's descriptor open. If
// duplicating failed it is -1, and `write_line` then drops its messages.
Output::~Output() {
  if (fd_ >= 0) ::close(fd_);
}

// The line feed is joined to the message before the lock is taken, and the whole line is written
// under it. Relay threads can therefore write at the same time without mixing their lines.
void write_line(Output& out, std::string message) {
  message.push_back('\n');
  std::lock_guard lock(out.mutex_);
  // A failure means the agent stopped reading: nothing to be done.
  if (out.fd_ >= 0) write_all(out.fd_, message);
}

void write_line(Output& out, const json::Node& message) {
  write_line(out, json::to_text(message));
}

// --- HTTP ---------------------------------------------------------------------

BodyReader::BodyReader(std::unique_ptr<detail::Connection> conn, Framing framing, std::uint64_t length)
    : conn_(std::move(conn)), framing_(framing), length_(length) {}
// These are defined here because moving or destroying the `unique_ptr` needs the complete
// `Connection`, which this source defines.
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

ProxyResult<void> BodyReader::read(const std::function<void(std::string_view)>& sink) {
  detail::Connection& conn = *conn_;
  if (framing_ == Framing::Chunked) return read_chunked_body(conn, sink);
  // Counts down only for `Framing::Length`. For a body that runs until the close, it starts at 0
  // and wraps around, which does no harm because it is never looked at then.
  std::uint64_t left = length_;
  for (;;) {
    // Body bytes often arrive together with the header and already lie in the buffer, so they are
    // used up before the socket is read again. The piece given to `sink` is a view into that
    // buffer, good only during the call.
    std::string_view ready = conn.available();
    if (framing_ == Framing::Length) ready = ready.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, ready.size())));
    if (!ready.empty()) {
      sink(ready);
      conn.pos += ready.size();
      left -= ready.size();
    }
    if (framing_ == Framing::Length && left == 0) return {};
    auto more = conn.fill();
    if (!more) return std::unexpected(more.error());
    // Only a body without a stated length may end with the connection. With a length, an early end
    // is an error, though `sink` has already had the pieces that came.
    if (!*more) {
      if (framing_ == Framing::UntilClose) return {};
      return std::unexpected(failure("the connection closed inside the body"));
    }
  }
}

// Reads chunks until one of size 0, passing their data on piece by piece as it arrives rather than
// chunk by chunk.
ProxyResult<void> read_chunked_body(detail::Connection& conn, const std::function<void(std::string_view)>& sink) {
  for (;;) {
    auto size_line = conn.line();
    if (!size_line) return std::unexpected(size_line.error());
    if (!*size_line) return std::unexpected(failure("the connection closed inside the body"));
    // Anything after a semicolon is a chunk extension and is ignored: "1a;x=y" leaves "1a", which
    // is 1 * 16 + 10 = 26 bytes.
    std::string_view digits = trim_ascii(std::string_view(**size_line).substr(0, (*size_line)->find(';')));
    std::uint64_t size = 0;
    // Fifteen hex digits make 60 bits, so the 64-bit size can't overflow in the loop below.
    bool ok = !digits.empty() && digits.size() <= 15;
    for (char c : digits) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) ok = false;
      else size = size * 16 + static_cast<std::uint64_t>(d);
    }
    if (!ok) return std::unexpected(failure("bad chunk size: " + **size_line));
    if (size == 0) {
      // Trailers, up to the empty line that ends the message.
      for (;;) {
        auto trailer = conn.line();
        if (!trailer) return std::unexpected(trailer.error());
        // With the last chunk seen the body is complete, so a connection that closes before the
        // final empty line still counts as a good end.
        if (!*trailer || (*trailer)->empty()) return {};
      }
    }
    while (size > 0) {
      std::string_view ready = conn.available();
      if (ready.empty()) {
        auto more = conn.fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(failure("the connection closed inside the body"));
        continue;
      }
      ready = ready.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, ready.size())));
      sink(ready);
      conn.pos += ready.size();
      size -= ready.size();
    }
    // The line break that closes the chunk's data.
    auto end = conn.line();
    if (!end) return std::unexpected(end.error());
    if (!*end) return std::unexpected(failure("the connection closed inside the body"));
  }
}

// Opens a new connection for each request and returns as soon as the header is read. The body
// stays unread in the returned `Response`, which owns the socket; this lets a caller act on the
// status, or mark a request as taken, while an event stream is still open.
ProxyResult<Response> post(const Target& target, std::string_view token, std::string_view body,
                           std::span<const Header> extra_headers, const Limits& limits) {
  auto fd = connect_to(target, limits);
  if (!fd) return std::unexpected(fd.error());
  // From here the socket belongs to `conn`, so every early return below closes it.
  auto conn = std::make_unique<detail::Connection>(*fd, limits.read_timeout);

  std::string request;
  request.reserve(body.size() + 512);
  request.append("POST ").append(target.path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(target.host).append(":").append(std::to_string(target.port)).append("\r\n");
  request.append("Authorization: Bearer ").append(token).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Accept: application/json, text/event-stream\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // The connection serves this one exchange, which also makes "until the close" a usable end for a
  // body without a length.
  request.append("Connection: close\r\n");
  // Names and values go out exactly as given, so they must hold no line breaks. `mirrored_headers`
  // sees to that by leaving out or encoding any text that isn't plain.
  for (const auto& [name, value] : extra_headers) request.append(name).append(": ").append(value).append("\r\n");
  request.append("\r\n").append(body);
  if (!send_all(conn->fd, request)) return std::unexpected(system_failure("sending the request", errno));

  auto status_line = conn->line();
  if (!status_line) return std::unexpected(status_line.error());
  if (!*status_line) return std::unexpected(failure("the connection closed before the response"));
  std::string_view sl = **status_line;
  // In "HTTP/1.1 200 OK" the word after the first space is "200". The port parser serves to read
  // it as a small number, and a leading plus is turned down separately.
  std::size_t first = sl.find(' ');
  std::string_view word = first == std::string_view::npos ? std::string_view() : sl.substr(first + 1);
  word = word.substr(0, word.find(' '));
  auto status = platform::env::parse_port(word);
  if (!status || word.starts_with('+')) return std::unexpected(failure("bad status line: " + **status_line));

  bool event_stream = false, chunked = false;
  std::optional<std::uint64_t> length;
  for (;;) {
    auto header = conn->line();
    if (!header) return std::unexpected(header.error());
    if (!*header) return std::unexpected(failure("the connection closed inside the response header"));
    if ((*header)->empty()) break;
    std::string_view h = **header;
    std::size_t colon = h.find(':');
    // A line without a colon is passed over rather than failing the response. Of a header given
    // twice, the last one counts.
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim_ascii(h.substr(0, colon)));
    std::string_view value = trim_ascii(h.substr(colon + 1));
    if (name == "content-type") event_stream = value.starts_with("text/event-stream");
    else if (name == "transfer-encoding") chunked = lower(value) == "chunked";
    else if (name == "content-length") length = parse_decimal(value);
  }
  using Framing = BodyReader::Framing;
  // Chunked coding outranks a length when both are given. With neither, the body lasts until the
  // endpoint closes the connection.
  Framing framing = chunked ? Framing::Chunked : length ? Framing::Length : Framing::UntilClose;
  return Response{*status, event_stream, BodyReader(std::move(conn), framing, length.value_or(0))};
}

ProxyResult<void> read_messages(Response& response, const std::function<void(json::Value)>& on_message) {
  if (response.event_stream) {
    EventParser events(on_message);
    // Data left without its closing empty line is dropped with the parser.
    return response.body.read([&](std::string_view piece) { events.feed(piece); });
  }
  // A plain body is collected whole and parsed once. If it is empty or not JSON, `on_message`
  // isn't called and the read still succeeds; `relay_request` then finds no reply and reports the
  // HTTP status.
  std::string body;
  auto read = response.body.read([&](std::string_view piece) { body.append(piece); });
  if (!read) return read;
  if (auto v = json::parse(trim_ascii(body))) on_message(std::move(*v));
  return {};
}

// --- relaying -----------------------------------------------------------------

void RequestState::cancel() {
  // Only sets a flag: the POST under way isn't interrupted. `relay_request` looks at the flag when
  // it is done, so that a cancelled request gets no error made up for it.
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool RequestState::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// May be called more than once for the same request, and the thread started in `run` does so; the
// flag is never taken back.
void RequestState::mark_taken() {
  std::lock_guard lock(mutex_);
  taken_ = true;
  changed_.notify_all();
}

// Returns at once when the request was taken before the call, since the condition is checked
// before waiting. False means that the limit ran out first.
bool RequestState::wait_taken(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return taken_; });
}

namespace {

// Visible ASCII and inner spaces: what a header value may carry as it is.
bool plain_header_text(std::string_view v) {
  // An outer space is refused because a receiver trims header values and would see a different
  // text. Bytes of multi-byte UTF-8 characters fail the range test, as do tabs and line breaks.
  if (v.empty() || v.front() == ' ' || v.back() == ' ') return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

// Repeats parts of the message as HTTP headers, but only when its params carry a protocol version
// under "_meta"; any other message gets none. A "tools/call" for "search" gives its version,
// "Mcp-Method: tools/call" and "Mcp-Name: search".
std::vector<Header> mirrored_headers(const json::Node& message) {
  std::vector<Header> out;
  if (!message.is_object()) return out;
  const json::Node* method = message.find("method");
  const json::Node* params = message.find("params");
  if (!method || !method->is_string() || !params || !params->is_object()) return out;
  const json::Node* meta = params->find("_meta");
  const json::Node* version = meta && meta->is_object() ? meta->find("io.modelcontextprotocol/protocolVersion") : nullptr;
  if (!version || !version->is_string()) return out;
  // A version or method that isn't plain text is left out, whereas a name is encoded further down.
  if (plain_header_text(version->as_string()))
    out.emplace_back("MCP-Protocol-Version", std::string(version->as_string()));
  if (plain_header_text(method->as_string())) out.emplace_back("Mcp-Method", std::string(method->as_string()));
  std::string_view named;
  if (method->as_string() == "tools/call" || method->as_string() == "prompts/get") named = "name";
  else if (method->as_string() == "resources/read") named = "uri";
  const json::Node* name = named.empty() ? nullptr : params->find(named);
  if (name && name->is_string()) {
    std::string_view n = name->as_string();
    // For the name "é", the UTF-8 bytes C3 A9 become "=?base64?w6k=?=".
    out.emplace_back("Mcp-Name", plain_header_text(n) ? std::string(n) : "=?base64?" + base::base64_encode(n) + "?=");
  }
  return out;
}

void forward(const json::Node& id, bool& reply_seen, Output& out, const json::Node& message) {
  const json::Node* message_id = message.is_object() ? message.find("id") : nullptr;
  const json::Node* method = message.is_object() ? message.find("method") : nullptr;
  // A message with an id and no method is an answer; with a string method it is a notification or
  // a request from the endpoint, and is passed on without counting as the reply.
  const bool answer = message_id && !(method && method->is_string());
  // The endpoint's refusal of the connection itself names no request.
  if (answer && message_id->is_null() && !id.is_null()) return;
  write_line(out, message);
  // Only an answer to this very id settles the request. The flag is set here and never cleared, so
  // messages that follow can't undo it.
  if (answer && *message_id == id) reply_seen = true;
}

// Sends one request and passes on each message of the response. If no answer to `id` was among
// them and the request wasn't cancelled, it writes an error under that id, so the agent isn't left
// waiting.
void relay_request(Target target, std::string token, std::string line, json::Value id,
                   std::shared_ptr<Output> out, std::vector<Header> headers, Limits limits,
                   std::shared_ptr<RequestState> state) {
  bool seen = false;
  std::string why;
  auto response = post(target, token, line, headers, limits);
  // Marked as soon as the header is in, or the POST has failed, and before the body is read. A
  // cancellation waiting in `wait_taken` can thus go out while the answer is still streaming.
  if (state) state->mark_taken();
  if (!response) {
    why = std::string(kUnreachable) + response.error().display();
  } else {
    // `why` is filled in even after a good read, because the body may hold no reply to `id`: with
    // status 200 the agent then gets "the Tavik engine answered HTTP 200".
    auto read = read_messages(*response, [&](json::Value m) { forward(*id, seen, *out, *m); });
    if (!read) why = std::string(kUnreachable) + read.error().display();
    else if (response->status == 401) why = kForgotten;
    else why = std::string(kAnswered) + std::to_string(response->status);
  }
  // A reply in the body wins over whatever went wrong around it.
  if (seen || (state && state->cancelled())) return;
  write_line(*out, proto::jsonrpc::write_error(*id, proto::jsonrpc::kInternalError, why));
}

void relay_notification(Target target, std::string token, std::string line, std::vector<Header> headers,
                        Limits limits) {
  // A notification has no id to answer under, so failures are not reported. The body is read to
  // its end and its messages are dropped.
  auto response = post(target, token, line, headers, limits);
  if (!response) return;
  (void)read_messages(*response, [](json::Value) {});
}

// Holds a subscription open and renews it whenever it ends, until the endpoint answers 401 or 403.
// It runs on a detached thread and is not among the relays that `run` waits for.
void listen_loop(Target target, std::string token, std::shared_ptr<Output> out, Limits limits) {
  using namespace std::chrono_literals;
  const Header headers[] = {{"MCP-Protocol-Version", std::string(kListenVersion)},
                            {"Mcp-Method", "subscriptions/listen"}};
  const std::string changed = proto::jsonrpc::write_notification(std::string(kToolsChanged));
  std::chrono::seconds delay = 1s;
  // Sleeps first and doubles afterwards, so repeated failures wait 1, 2, 4, 8, 16 and then 30
  // seconds: after 16 the doubled 32 is cut to 30.
  auto back_off = [&] {
    std::this_thread::sleep_for(delay);
    delay = std::min<std::chrono::seconds>(delay * 2, 30s);
  };
  for (;;) {
    auto response = post(target, token, kListenRequest, headers, limits);
    if (!response) {
      back_off();
      continue;
    }
    // The endpoint no longer knows this run: listening again cannot help.
    if (response->status == 401 || response->status == 403) return;
    if (response->status != 200) {
      response = std::unexpected(ProxyError{});  // closes the connection before the wait
      back_off();
      continue;
    }
    (void)read_messages(*response, [&](json::Value m) {
      const json::Node* method = m->find("method");
      // The agent gets the fixed text in `changed`, not the message as received; whatever else the
      // stream carries is ignored.
      if (method && method->is_string() && method->as_string() == kToolsChanged) write_line(*out, changed);
    });
    // The stream had been accepted and has now ended. The old connection is closed before the
    // pause, a new attempt follows after one second, and if that fails the back-off goes on from
    // two seconds.
    response = std::unexpected(ProxyError{});
    std::this_thread::sleep_for(1s);
    delay = 2s;
  }
}

// --- the mode -----------------------------------------------------------------

namespace {

// The relay threads still running, so that the end of the input waits for
// them, and their caps.
class Relays {
 public:
  using State = std::shared_ptr<RequestState>;

  // The state of a new request under `key`; none when `cap` requests are
  // already being relayed. A later request with the same key takes the key
  // over. An endless request (a subscription, which the endpoint holds open
  // for as long as the client stays) is not waited for at the end.
  std::optional<State> enter_request(std::size_t cap, const std::string& key, bool endless) {
    std::lock_guard lock(mutex_);
    // Endless requests count toward the cap like the others, though they are counted apart so that
    // `wait_idle` can leave them out.
    if (requests_ + endless_ >= cap) return std::nullopt;
    ++(endless ? endless_ : requests_);
    State state = std::make_shared<RequestState>();
    in_flight_[key] = state;
    return state;
  }
  void leave_request(const std::string& key, const State& state, bool endless) {
    std::lock_guard lock(mutex_);
    --(endless ? endless_ : requests_);
    // The key may meanwhile belong to a later request with the same id. Comparing the states keeps
    // the earlier one from removing the later one's entry.
    if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == state) in_flight_.erase(it);
    changed_.notify_all();
  }
  // The request under `key` still being relayed, if any.
  State find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = in_flight_.find(key);
    return it == in_flight_.end() ? nullptr : it->second;
  }
  // Waits for a place; false only for a cap of none.
  bool enter_notification(std::size_t cap) {
    // With a cap of 0 the wait below could never end. Otherwise the wait holds up the caller,
    // which is the thread reading the input, so no further lines are read until a notification
    // finishes.
    if (cap == 0) return false;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return notifications_ < cap; });
    ++notifications_;
    return true;
  }
  void leave_notification() {
    std::lock_guard lock(mutex_);
    --notifications_;
    changed_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    // Endless requests are left out on purpose: the endpoint keeps them open while the client
    // stays, so waiting for them would keep the process from ending.
    changed_.wait(lock, [&] { return requests_ == 0 && notifications_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t requests_ = 0;
  std::size_t endless_ = 0;
  std::size_t notifications_ = 0;
  std::map<std::string, State> in_flight_;  // by the compact JSON text of the id
};

// Text that isn't valid UTF-8 counts as unset. The value is copied because a later change to the
// environment may invalidate what `getenv` points to.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Reads the endpoint and token from the environment, then relays lines until the input ends. Bad
// settings, input that isn't UTF-8 and a failed read end it with an error; a malformed message
// only gets an error reply.
ProxyResult<void> run(int in_fd, int out_fd, Limits limits) {
  auto url = env_text("TAVIK_MCP_URL");
  if (!url) return std::unexpected(failure("TAVIK_MCP_URL is not set"));
  auto token = env_text("TAVIK_MCP_TOKEN");
  if (!token) return std::unexpected(failure("TAVIK_MCP_TOKEN is not set"));
  auto target = target_from_url(*url);
  if (!target) return std::unexpected(target.error());

  // Shared ownership, because detached threads can outlive this function: the listener and endless
  // requests may still be running when it returns.
  auto out = std::make_shared<Output>(out_fd);
  auto relays = std::make_shared<Relays>();
  // Used by the reading thread alone, so it needs no lock.
  bool listening = false;

  auto handle = [&](Line read) -> ProxyResult<void> {
    if (read.too_long) {
      // The id was dropped with the line, so the error carries a null id.
      write_line(*out, proto::jsonrpc::write_error(json::Node(), proto::jsonrpc::kInvalidRequest, "request too large"));
      return {};
    }
    // Checked before trimming, because `trim_space` requires valid UTF-8.
    if (!base::is_valid_utf8(read.text)) return std::unexpected(failure("standard input is not UTF-8"));
    std::string_view line = trim_space(read.text);
    if (line.empty()) return {};
    auto message = json::parse(line);  // nested at most 128 deep
    if (!message) {
      write_line(*out, proto::jsonrpc::write_error(json::Node(), proto::jsonrpc::kParseError, "parse error"));
      return {};
    }
    const json::Node& m = **message;
    const json::Node* method = m.is_object() ? m.find("method") : nullptr;
    // A method that isn't a string is treated as missing, so the message counts as an answer or as
    // nothing to relay.
    if (method && !method->is_string()) method = nullptr;
    const json::Node* id = m.is_object() ? m.find("id") : nullptr;
    if (!id) {
      // Neither id nor method: nothing to relay.
      if (!method) return {};
      // Only the first such notification starts the listener, so one runs at most. The
      // notification itself is still relayed below like any other.
      if (method->as_string() == "notifications/initialized" && !listening) {
        listening = true;
        std::thread(listen_loop, *target, *token, out, limits).detach();
      }
      // A cancellation goes out once the endpoint has taken the request.
      Relays::State cancels;
      if (method->as_string() == "notifications/cancelled") {
        const json::Node* params = m.find("params");
        const json::Node* request_id = params && params->is_object() ? params->find("requestId") : nullptr;
        // Looked up by the same JSON text the request was entered under, so the number 7 and the
        // string "7" stay apart. A request already finished isn't found, and its cancellation goes
        // out without waiting.
        if (request_id) cancels = relays->find(json::to_text(*request_id));
        // Set here on the reading thread, before the cancellation is sent, so that a request
        // ending in the meantime already knows not to write an error.
        if (cancels) cancels->cancel();
      }
      if (!relays->enter_notification(limits.max_notifications)) return {};
      // The thread needs its own copies: `line` points into the reader's buffer, which the next
      // read changes, and `m` belongs to `message`, which is gone when this function returns. The
      // headers are worked out here for the same reason.
      std::thread([=, line = std::string(line), headers = mirrored_headers(m)] {
        // The wait covers one connect and one read time-out. Its result isn't used: the
        // cancellation is sent even if the request hasn't been taken by then.
        if (cancels) cancels->wait_taken(limits.connect_timeout + limits.read_timeout);
        relay_notification(*target, *token, line, headers, limits);
        relays->leave_notification();
      }).detach();
      return {};
    }
    // An id without a method is the agent answering a request: nothing
    // here asks any.
    if (!method) return {};
    std::string key = json::to_text(*id);
    const bool endless = method->as_string() == "subscriptions/listen";
    // Entered before its thread starts, so a cancellation on the very next line already finds it.
    // Unlike a notification, a request over the cap is refused at once, which keeps the input
    // flowing and cancellations getting through.
    auto state = relays->enter_request(limits.max_requests, key, endless);
    if (!state) {
      write_line(*out, proto::jsonrpc::write_error(*id, proto::jsonrpc::kInternalError,
                                                   "too many requests in flight: at most " +
                                                       std::to_string(limits.max_requests) + " at once"));
      return {};
    }
    std::thread([=, line = std::string(line), id = json::Value::copy_of(*id), headers = mirrored_headers(m),
                 key = std::move(key), state = std::move(*state)]() mutable {
      // The reply is written before the request leaves the table; once `wait_idle` returns, the
      // replies it waited for have been written. Leaving earlier could let the process end with a
      // reply still unsent.
      relay_request(*target, *token, std::move(line), std::move(id), out, std::move(headers), limits, state);
      state->mark_taken();  // also when it ended before its answer began
      relays->leave_request(key, state, endless);
    }).detach();
    return {};
  };

  LineReader lines(in_fd, kBodyBufferSize);
  for (;;) {
    auto line = lines.next();
    if (!line) return std::unexpected(system_failure("reading standard input", line.error()));
    if (!*line) break;
    // The line is a view that lives until the next `next()`, so `handle` copies what its threads
    // need before it returns.
    auto handled = handle(**line);
    if (!handled) return handled;
  }
  // The calls the agent is still waiting for are answered before the end.
  relays->wait_idle();
  return {};
}

}  // namespace tavik::mcp::proxy
