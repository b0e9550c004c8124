#pragma once
// Small pieces every engine run shares: the wait for a termination signal
// that the runs' main waits select on, and what the preview service is told
// about the chats, terminals and agents of this device.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

// Listens for SIGTERM and SIGINT from the moment it is created, so a signal
// that arrives while the engine is still starting is kept until the run
// waits for it. Dropping it restores the default handling.
class TerminationSignals {
 public:
  // Fails with the system error when a listener cannot be installed.
  static EngineResult<std::unique_ptr<TerminationSignals>> listen(boost::asio::any_io_executor ex);
  ~TerminationSignals();
  // Completes when either signal has arrived (at once for one already kept).
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  explicit TerminationSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// This device's chats as (id, working folder), in list order.
using DeviceChats = std::vector<std::pair<std::string, std::optional<std::string>>>;
// The chats whose device id equals `device_id` byte for byte. The preview
// wake-up watcher compares two of these to tell a change that matters to
// previews (a chat of this device added, removed, or moved to another
// folder) from one that does not (a title, another device's chat).
DeviceChats device_chats(std::span<const proto::Chat> chats, std::string_view device_id);

// What the preview service's discovery reads about this device.
struct PreviewOwnership {
  DeviceChats chats;
  std::set<std::string> terminal_chats;
  std::set<std::uint16_t> agent_ports;
  bool busy = false;  // a run is active, or else a terminal is open
};

// `any_terminal_open` is asked only when no run is active.
PreviewOwnership preview_ownership(DeviceChats chats, std::set<std::string> terminal_chats,
                                   std::set<std::uint16_t> agent_ports, std::size_t active_runs,
                                   const std::function<bool()>& any_terminal_open);

}  // namespace tavik::engine
