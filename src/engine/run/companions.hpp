#pragma once
// Small pieces every engine run shares: the wait for a termination signal
// that the runs' main waits select on, what the preview service is told
// about the chats, terminals and agents of this device, and the watcher
// that tells it when to look again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/previews/previews.hpp"
#include "engine/workspace/chat_changes.hpp"
#include "async/notification.hpp"
#include "async/watch.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

class SessionsEngine;
class Terminals;

// Listens for SIGTERM and SIGINT from the moment it is created, so a signal
// that arrives while the engine is still starting is kept until the run
// waits for it. Dropping it restores the default handling.
class TerminationSignals {
 public:
  // Fails with the system error when a listener cannot be installed.
  [[nodiscard]] static EngineResult<std::unique_ptr<TerminationSignals>> listen(boost::asio::any_io_executor ex);
  ~TerminationSignals();
  // Completes when either signal has arrived (at once for one already kept).
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  explicit TerminationSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `any_terminal_open` is asked only when no run is active.
PreviewOwnership preview_ownership(std::shared_ptr<const preview::ChatFolders> chats,
                                   std::set<std::string> terminal_chats, std::set<std::uint16_t> agent_ports,
                                   std::size_t active_runs, const std::function<bool()>& any_terminal_open);

// What the preview service asks whenever it needs to know who owns what on
// this device: `chats` as the wake-up watcher keeps them, and the services'
// own state under their own locks only, so it answers at once from any
// thread, and the same whatever the number of chats.
PreviewOwnershipProvider preview_ownership_provider(std::shared_ptr<const preview::ChatFolders> chats,
                                                    std::shared_ptr<Terminals> terminals,
                                                    std::shared_ptr<SessionsEngine> sessions);

// What the preview wake-up watcher follows. `read_chats` reads `chats`;
// the host's reader (`chats_read_since`) lets a change of one chat cost the
// look at that chat alone.
struct PreviewWakeSources {
  async::WatchReceiver<std::vector<proto::Chat>> chats;
  async::WatchReceiver<std::vector<proto::Session>> sessions;
  async::WatchReceiver<bool> terminals;  // whether any terminal is open
  ChatListRead read_chats = plain_chats_read();
};

// This device's chats (device id equal byte for byte) with their working
// folders, as the wake-up watcher keeps them: previews care when one is
// added, removed or moved to another folder, not about a title or another
// device's chat.
using DeviceFolders = ChatKeys<std::optional<std::string>>;
DeviceFolders device_folders(std::string device_id);

// The same, with the folders the scans look up (`folders`), which each
// update brings along for the chats it looked at.
class DeviceChatFolders {
 public:
  explicit DeviceChatFolders(std::string device_id);
  // True when a chat of this device came, went or moved; `changed` as
  // `ChatKeys::update` takes it.
  bool update(const ChatList& list, const ChangedRows* changed);
  const std::shared_ptr<preview::ChatFolders>& folders() const { return folders_; }

 private:
  DeviceFolders held_;
  std::shared_ptr<preview::ChatFolders> folders_ = std::make_shared<preview::ChatFolders>();
};

// Signals `wakeups` after every change of the sessions or of the
// terminals, and after a change of the chats list that changes this
// device's folders, which `current` then holds; it holds them as they were
// when the receivers were taken (read through `sources.read_chats`). Among
// channels with changes waiting, each round picks one at random, so a busy
// channel cannot starve the others. Ends, letting go of everything it
// holds, once a channel is closed and its last change was handled.
boost::asio::awaitable<void> watch_preview_wakeups(PreviewWakeSources sources, DeviceChatFolders current,
                                                   std::shared_ptr<async::WakeNotification> wakeups);

}  // namespace tavik::engine
