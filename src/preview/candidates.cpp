/*
 * Runs one scan for preview servers, from process discovery to the catalogue. scan_once has
 * candidates() run on a blocking executor, where it finds the listeners of in-scope chats and
 * terminals and pairs them with a project folder. ProbeMemory then says which of them are known to
 * answer, which are due for a probe and which are still backing off. Due ones go through a
 * ProbeStream, which limits nothing itself: scan_once keeps the number in flight down. The
 * listeners that answered, now or in an earlier pass, replace the catalogue's local routes.
 * DiscoveryMemory and ProbeMemory carry state from pass to pass and are changed here without a
 * lock.
 */
#include "preview/candidates.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>

#include "async/run_on.hpp"
#include "base/log.hpp"
#include "platform/spawn.hpp"
#include "preview/catalog.hpp"
#include "preview/server_kind.hpp"
#include "preview/siphash.hpp"

namespace tavik::preview {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tavik_preview::service";
// Eight bytes of version, one space and three digits: "HTTP/1.1 200" is exactly 12.
constexpr std::size_t kReplyPrefix = 12;
constexpr auto kFirstBackoff = std::chrono::seconds(4);
constexpr auto kMaxBackoff = std::chrono::seconds(60);

// Splits at the first colon, so "chat:a:b" gives "chat" and "a:b". Without a colon both parts are
// empty, which matches neither kind the callers test for. The views point into `origin` and must
// not outlive it.
std::pair<std::string_view, std::string_view> split_origin(std::string_view origin) {
  auto colon = origin.find(':');
  if (colon == std::string_view::npos) return {};
  return {origin.substr(0, colon), origin.substr(colon + 1)};
}

// The family tag keeps an IPv4 and an IPv6 address with the same leading bytes from hashing alike.
void write_address(SipHasher13& h, const SocketAddress& a) {
  h.write(a.v6 ? "6" : "4");
  h.write(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
  h.write_u32(a.port);
}

asio::awaitable<bool> probe_unbounded(tcp::socket& socket, tcp::endpoint address) {
  boost::system::error_code opened;  // a failure here is the connect's own
  platform::open_closed_on_exec(socket, address.protocol(), opened);
  auto [connect_ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return false;
  std::string request = probe_request(address.port());
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return false;
  // async_read completes only when the buffer is full or an error comes, so a reply in several
  // pieces still counts, while one that ends before 12 bytes comes back as an error and fails the
  // probe.
  std::array<char, kReplyPrefix> reply{};
  auto [read_ec, got] = co_await asio::async_read(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (read_ec || got != kReplyPrefix) co_return false;
  co_return is_http_status_prefix(std::string_view(reply.data(), reply.size()));
}

// The start time is part of the key because the system reuses pids: a new process with an old pid
// must not inherit its verdict.
ProbeMemory::Key key_of(const Listener& l) { return {l.pid, l.started_at, l.addr}; }

}  // namespace

CandidatesResult candidates(const Scope& scope, DiscoveryMemory& memory, std::uint16_t proxy_port,
                            const ProcessSource& source) {
  // The chats are looked up by the few ids the processes name, never gone
  // over whole: a pass costs the same whatever the number of chats.
  static const ChatFolders no_chats;
  // Without a chat table an empty one stands in, so no chat, and no terminal of a chat, is in
  // scope.
  const ChatFolders& chats = scope.chats ? *scope.chats : no_chats;
  auto terminal_chat = [&](std::string_view id) -> const std::string* {
    auto it = scope.terminals.find(std::string(id));
    return it == scope.terminals.end() ? nullptr : &it->second;
  };
  // A terminal is in scope only through its chat: its id must be open in the scope and the chat it
  // maps to must have a folder.
  auto in_scope = [&](std::string_view origin) {
    auto [kind, id] = split_origin(origin);
    if (kind == "chat") return chats.has(id);
    if (kind == "terminal") {
      const std::string* chat = terminal_chat(id);
      return chat && chats.has(*chat);
    }
    return false;
  };

  // An unreadable process or socket table is reported apart from an empty result. The caller keeps
  // its routes on the former but drops them on the latter. With no owned process the sockets
  // aren't listed at all, and the result is a valid one without listeners.
  auto own = owned(memory, in_scope, source);
  if (!own) return TableUnreadable{};
  std::vector<Listener> found;
  if (!own->pids.empty()) {
    auto listed = owned_listeners(memory, *own, source);
    if (!listed) return SocketsUnreadable{};
    found = std::move(*listed);
  }

  Candidates out;
  out.active = scope.active;
  if (!own->pids.empty()) {
    // The hash covers what was found before any filtering, so it also moves when a listener that
    // is skipped below comes or goes. Sorting by pid and address makes it independent of the order
    // in which the sockets were listed. The pointers into `found` are gone before the loop below
    // moves its elements out.
    SipHasher13 h;
    h.write_u64(own->signature());
    h.write_u64(found.size());
    std::vector<const Listener*> ordered;
    for (const auto& l : found) ordered.push_back(&l);
    std::sort(ordered.begin(), ordered.end(),
              [](const Listener* a, const Listener* b) { return std::tie(a->pid, a->addr) < std::tie(b->pid, b->addr); });
    for (const Listener* l : ordered) {
      h.write_u32(l->pid);
      write_address(h, l->addr);
    }
    out.fingerprint = h.finish();
  }

  for (auto& l : found) {
    const std::uint16_t port = l.addr.port;
    if (!l.has_origin || port == proxy_port || port == kPreferredProxyPort || scope.reserved_ports.contains(port) ||
        l.pid == source.self || is_sign_in_command(l) || l.sign_in)
      continue;
    if (!l.origin) continue;
    // `kind` and `id` view the listener's own origin string, so the chat id is copied out before
    // the listener is moved into the result.
    auto [kind, id] = split_origin(*l.origin);
    std::string chat;
    if (kind == "terminal") {
      const std::string* c = terminal_chat(id);
      if (!c) continue;
      chat = *c;
    } else if (kind == "chat") {
      chat = std::string(id);
    } else {
      continue;
    }
    // The chat table can change during the pass, as its calls lock separately. A chat that was in
    // scope above may have no folder by now, and its listener is then left out.
    auto dir = chats.folder_of(chat);
    if (!dir) continue;
    l.chat_id = chat;
    // The deepest of the chats' folders that holds the server's, else its
    // own chat's.
    fs::path project = chats.deepest_holding(l.cwd).value_or(std::move(*dir));
    out.listeners.emplace_back(std::move(project), std::move(l));
  }
  return out;
}

// The first refusal waits 4 s and each further one doubles the wait: 4, 8, 16, 32, then 60, since
// 64 is cut to the maximum. An answer clears the back-off, and scan_once doesn't probe that
// listener again while its verdict is retained.
void ProbeMemory::record(const Listener& listener, bool answered, Clock::time_point now) {
  auto key = key_of(listener);
  if (answered) {
    verdicts_[key] = Verdict{true, {}, {}};
    return;
  }
  Clock::duration backoff = kFirstBackoff;
  if (auto it = verdicts_.find(key); it != verdicts_.end() && !it->second.answered)
    backoff = std::min<Clock::duration>(it->second.backoff * 2, kMaxBackoff);
  verdicts_[key] = Verdict{false, now + backoff, backoff};
}

// The pointer leads into the map and dies when retain() drops the entry; a later record() for the
// same listener changes the verdict it points to.
const ProbeMemory::Verdict* ProbeMemory::find(const Listener& listener) const {
  auto it = verdicts_.find(key_of(listener));
  return it == verdicts_.end() ? nullptr : &it->second;
}

// Keeps the map from growing with servers that have gone. It also means that a listener which
// leaves and comes back is probed at once, without its old back-off.
void ProbeMemory::retain(const std::vector<std::pair<fs::path, Listener>>& keep) {
  std::set<Key> keys;
  for (const auto& [dir, l] : keep) keys.insert(key_of(l));
  std::erase_if(verdicts_, [&](const auto& entry) { return !keys.contains(entry.first); });
}

std::string probe_request(std::uint16_t port) {
  return "HEAD / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

bool is_http_status_prefix(std::string_view reply) {
  if (reply.size() < kReplyPrefix) return false;
  if (reply.substr(0, 8) != "HTTP/1.0" && reply.substr(0, 8) != "HTTP/1.1") return false;
  if (reply[8] != ' ') return false;
  // Builds the number digit by digit: "404" goes 4, 40, 404 and passes, as any status from 100 to
  // 599 shows an HTTP server. "099" gives 99 and fails.
  int code = 0;
  for (char c : reply.substr(9, 3)) {
    if (c < '0' || c > '9') return false;
    code = code * 10 + (c - '0');
  }
  return code >= 100 && code <= 599;
}

// One deadline covers connect, write and read together, as the timer starts before the race does.
// The socket lives in this frame because probe_unbounded only borrows it.
asio::awaitable<bool> probe_http(tcp::endpoint address) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer deadline(ex, kProbeDeadline);
  auto outcome = co_await async::first_of(probe_unbounded(socket, address),
                                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The rest of the reply is never read: the socket closes with this frame.
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return false;
}

// An IPv4 address takes the first four bytes of the array, most significant first; the rest is
// ignored.
tcp::endpoint endpoint_of(const SocketAddress& a) {
  if (!a.v6) return {asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}), a.port};
  return {asio::ip::address_v6(a.bytes), a.port};
}

// Owned jointly by the stream and its running probes, so a probe that outlasts the stream still
// has a channel to send to. With room for 4096 results, a finished probe needn't wait for next()
// at the numbers scan_once uses.
struct ProbeStream::Shared {
  explicit Shared(asio::any_io_executor ex) : executor(ex), done(ex, 4096) {}
  asio::any_io_executor executor;
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::pair<std::size_t, bool>)> done;
  std::atomic<std::size_t> in_flight{0};
};

// A plain coroutine: g++ 12 may destroy a coroutine lambda's captures twice.
asio::awaitable<void> ProbeStream::probe_into(std::shared_ptr<Shared> shared, std::size_t tag, tcp::endpoint address) {
  bool answered = co_await probe_http(address);
  // If the stream has closed the channel, the send's error arrives as a value and is dropped, and
  // the probe just ends.
  co_await shared->done.async_send(boost::system::error_code(), std::pair(tag, answered),
                                   asio::as_tuple(asio::use_awaitable));
}

ProbeStream::ProbeStream(asio::any_io_executor ex) : shared_(std::make_shared<Shared>(std::move(ex))) {}

ProbeStream::~ProbeStream() { shared_->done.close(); }

void ProbeStream::push(std::size_t tag, tcp::endpoint address) {
  // Counted before the probe starts, so next() can't take the stream for empty while one is on its
  // way.
  ++shared_->in_flight;
  asio::co_spawn(shared_->executor, probe_into(shared_, tag, address), asio::detached);
}

// Counts probes whose answer next() hasn't handed out yet, finished ones included.
std::size_t ProbeStream::in_flight() const { return shared_->in_flight.load(); }

asio::awaitable<std::optional<std::pair<std::size_t, bool>>> ProbeStream::next() {
  // With nothing in flight no one would ever send, and the receive below would wait for good.
  if (shared_->in_flight.load() == 0) co_return std::nullopt;
  auto [ec, item] = co_await shared_->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  --shared_->in_flight;
  co_return item;
}

asio::awaitable<std::pair<std::optional<std::uint64_t>, bool>> scan_once(Catalog& catalog, const ScopeProvider& provider,
                                                                         DiscoveryMemory& discovery, ProbeMemory& probes,
                                                                         asio::any_io_executor blocking) {
  const std::uint16_t proxy_port = catalog.snapshot().proxy_port;
  // Reading the process and socket tables can block, so it runs on `blocking` while this coroutine
  // waits. The lambda's references stay valid because this frame is suspended until the call is
  // done.
  auto found = co_await async::run_on(
      blocking, [&]() -> asio::awaitable<CandidatesResult> { co_return candidates(provider(), discovery, proxy_port); }());
  // Both failures return before retain() and replace_local(), so verdicts and routes survive a
  // pass that saw nothing.
  if (std::holds_alternative<TableUnreadable>(found)) {
    TAVIK_LOG_DEBUG(kTarget, "preview scan could not read processes; keeping the last result");
    co_return std::pair(std::optional<std::uint64_t>{}, true);
  }
  if (std::holds_alternative<SocketsUnreadable>(found)) {
    TAVIK_LOG_WARN(kTarget, "preview scan failed; keeping the last result",
                   {"error", "neither /proc nor lsof lists the listening sockets"});
    co_return std::pair(std::optional<std::uint64_t>{}, true);
  }
  auto& result = std::get<Candidates>(found);
  probes.retain(result.listeners);
  const auto t1 = ProbeMemory::Clock::now();
  std::vector<std::pair<fs::path, Listener>> accepted;
  std::vector<std::size_t> to_probe;
  for (std::size_t i = 0; i < result.listeners.size(); ++i) {
    // A refusal whose retry time hasn't come falls through both branches: it is neither probed nor
    // accepted in this pass.
    const auto* verdict = probes.find(result.listeners[i].second);
    if (verdict && verdict->answered) {
      accepted.push_back(result.listeners[i]);
    } else if (!verdict || verdict->retry_at <= t1) {
      to_probe.push_back(i);
    }
  }
  std::vector<std::pair<std::size_t, bool>> outcomes;
  {
    ProbeStream stream(co_await asio::this_coro::executor);
    std::size_t next = 0;
    // Starts up to 12 probes, then one more for each answer. With 30 due, 12 start at once and the
    // other 18 follow one by one. The tag is the index into result.listeners, which must not be
    // reordered before the outcomes are read.
    while (next < to_probe.size() && stream.in_flight() < kProbesInFlight) {
      stream.push(to_probe[next], endpoint_of(result.listeners[to_probe[next]].second.addr));
      ++next;
    }
    while (auto item = co_await stream.next()) {
      outcomes.push_back(*item);
      if (next < to_probe.size()) {
        stream.push(to_probe[next], endpoint_of(result.listeners[to_probe[next]].second.addr));
        ++next;
      }
    }
  }
  // Taken after the last probe, so a back-off runs from the end of probing, not from the start of
  // the pass.
  const auto t2 = ProbeMemory::Clock::now();
  for (auto [index, answered] : outcomes) {
    probes.record(result.listeners[index].second, answered, t2);
    if (answered) accepted.push_back(result.listeners[index]);
  }
  if (auto updated = catalog.replace_local(std::move(accepted)); !updated)
    TAVIK_LOG_WARN(kTarget, "could not update preview services", {"error", updated.error().display()});
  co_return std::pair(result.fingerprint, result.active);
}

}  // namespace tavik::preview
