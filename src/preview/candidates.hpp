#pragma once
// One scan pass: which loopback listeners of in-scope chats and terminals
// are previews. Listeners are found through discovery, filtered, attached
// to their chat and project directory, probed with one HEAD request
// (remembering refusals with a growing back-off) and handed to the
// catalogue.
//
//   DiscoveryMemory discovery;  ProbeMemory probes;     // the scan task's
//   auto [fingerprint, active] = co_await scan_once(*catalog, provider, discovery, probes, pool);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "preview/chat_folders.hpp"
#include "preview/discovery.hpp"

namespace tavik::preview {

class Catalog;

inline constexpr auto kProbeDeadline = std::chrono::milliseconds(800);
inline constexpr std::size_t kProbesInFlight = 12;

// What the engine says is in scope for previews.
struct Scope {
  std::shared_ptr<const ChatFolders> chats;      // this device's chats with a folder; none: no chat
  std::map<std::string, std::string> terminals;  // open terminal id -> chat id
  std::set<std::uint16_t> reserved_ports;                            // ports reserved for agents
  bool active = false;  // a run is in progress or a terminal is open
};
using ScopeProvider = std::function<Scope()>;

struct Candidates {
  std::vector<std::pair<std::filesystem::path, Listener>> listeners;
  std::optional<std::uint64_t> fingerprint;  // absent: no owned process
  bool active = false;
};
struct TableUnreadable {};
struct SocketsUnreadable {};
using CandidatesResult = std::variant<Candidates, TableUnreadable, SocketsUnreadable>;

CandidatesResult candidates(const Scope& scope, DiscoveryMemory& memory, std::uint16_t proxy_port = 7331,
                            const ProcessSource& source = system_processes());

// Probe outcomes by (pid, start time, address).
class ProbeMemory {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::tuple<std::uint32_t, std::uint64_t, SocketAddress>;
  struct Verdict {
    bool answered = false;
    Clock::time_point retry_at{};
    Clock::duration backoff{};
  };
  void record(const Listener& listener, bool answered, Clock::time_point now);
  const Verdict* find(const Listener& listener) const;
  // Forgets every listener not in `keep`.
  void retain(const std::vector<std::pair<std::filesystem::path, Listener>>& keep);
  std::size_t size() const { return verdicts_.size(); }

 private:
  std::map<Key, Verdict> verdicts_;
};

// "HEAD / HTTP/1.1\r\nHost: localhost:<port>\r\nConnection: close\r\n\r\n"
std::string probe_request(std::uint16_t port);
// Whether the first 12 bytes of a reply are an HTTP/1.0 or HTTP/1.1 status
// line with a code from 100 through 599.
bool is_http_status_prefix(std::string_view reply);
// True when `address` answers the probe with an HTTP status line within the
// probe deadline; every failure is false.
boost::asio::awaitable<bool> probe_http(boost::asio::ip::tcp::endpoint address);
boost::asio::ip::tcp::endpoint endpoint_of(const SocketAddress& address);

// Probes run concurrently; their answers come out in the order they finish,
// each with the tag it was pushed with.
class ProbeStream {
 public:
  explicit ProbeStream(boost::asio::any_io_executor ex);
  ~ProbeStream();
  ProbeStream(const ProbeStream&) = delete;
  ProbeStream& operator=(const ProbeStream&) = delete;

  void push(std::size_t tag, boost::asio::ip::tcp::endpoint address);
  std::size_t in_flight() const;
  // The next finished (tag, answered) pair; none when no probe is left.
  boost::asio::awaitable<std::optional<std::pair<std::size_t, bool>>> next();

 private:
  struct Shared;
  static boost::asio::awaitable<void> probe_into(std::shared_ptr<Shared> shared, std::size_t tag,
                                                 boost::asio::ip::tcp::endpoint address);
  std::shared_ptr<Shared> shared_;
};

// One pass; yields (scan fingerprint, active). A failed pass yields
// (absent, true) and leaves the catalogue as it was.
boost::asio::awaitable<std::pair<std::optional<std::uint64_t>, bool>> scan_once(
    Catalog& catalog, const ScopeProvider& provider, DiscoveryMemory& discovery, ProbeMemory& probes,
    boost::asio::any_io_executor blocking);

}  // namespace tavik::preview
