#include "async/notification.hpp"
#include "async/watch.hpp"
#include "engine/run/companions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <csignal>
#include <random>
#include <vector>

#include "harness/agent_ports.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/terminals/terminals.hpp"

namespace tavik::engine {
namespace asio = boost::asio;

struct TerminationSignals::Impl {
  explicit Impl(asio::any_io_executor ex) : signals(std::move(ex)) {}
  asio::signal_set signals;
};

TerminationSignals::TerminationSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TerminationSignals::~TerminationSignals() = default;

EngineResult<std::unique_ptr<TerminationSignals>> TerminationSignals::listen(asio::any_io_executor ex) {
  auto impl = std::make_unique<Impl>(std::move(ex));
  boost::system::error_code ec;
  impl->signals.add(SIGTERM, ec);
  if (!ec) impl->signals.add(SIGINT, ec);
  if (ec) return std::unexpected(EngineError(base::io_error_from_errno("listen for", "termination signals", ec.value())));
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(impl)));
}

asio::awaitable<void> TerminationSignals::wait() {
  co_await impl_->signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

DeviceFolders device_folders(std::string device_id) {
  return DeviceFolders([device_id = std::move(device_id)](const proto::Chat& chat) {
    // A chat of this device without a folder is held all the same.
    std::optional<std::optional<std::string>> folder;
    if (chat.device_id == device_id) folder.emplace(chat.cwd);
    return folder;
  });
}

DeviceChatFolders::DeviceChatFolders(std::string device_id) : held_(device_folders(std::move(device_id))) {}

bool DeviceChatFolders::update(const ChatList& list, const ChangedRows* changed) {
  if (!held_.update(list, changed).changed) return false;
  auto folder_of = [&](const std::string& id) -> std::optional<std::filesystem::path> {
    auto held = held_.held().find(id);
    if (held == held_.held().end() || !held->second) return std::nullopt;
    return std::filesystem::path(*held->second);
  };
  if (changed) {
    for (const std::string& id : *changed) folders_->set(id, folder_of(id));
    return true;
  }
  std::vector<std::pair<std::string, std::filesystem::path>> all;
  for (const auto& [id, folder] : held_.held())
    if (folder) all.emplace_back(id, *folder);
  folders_->assign(all);
  return true;
}

PreviewOwnership preview_ownership(std::shared_ptr<const preview::ChatFolders> chats,
                                   std::set<std::string> terminal_chats, std::set<std::uint16_t> agent_ports,
                                   std::size_t active_runs, const std::function<bool()>& any_terminal_open) {
  bool busy = active_runs != 0 || any_terminal_open();
  return PreviewOwnership{std::move(chats), std::move(terminal_chats), std::move(agent_ports), busy};
}

PreviewOwnershipProvider preview_ownership_provider(std::shared_ptr<const preview::ChatFolders> chats,
                                                    std::shared_ptr<Terminals> terminals,
                                                    std::shared_ptr<SessionsEngine> sessions) {
  return [chats = std::move(chats), terminals = std::move(terminals), sessions = std::move(sessions)] {
    auto terminal_chats = terminals->chats();
    auto ports = harness::agent_ports::reserved();
    return preview_ownership(chats, std::move(terminal_chats), std::move(ports), sessions->active_count(),
                             [&] { return terminals->any_open(); });
  };
}

namespace {

// Counts the receiver's pending change as seen; false when it had none,
// which for a receiver found ready means its channel is closed.
template <class T>
bool take_change(async::WatchReceiver<T>& rx) {
  if (!rx.has_changed()) return false;
  rx.borrow_and_update();
  return true;
}

}  // namespace

namespace {

enum class Wake { None, Chats, Sessions, Terminals };

// One of the sources with a change waiting, picked at random so that none
// starves the others; None when no source is ready.
Wake pick_ready(PreviewWakeSources& sources, std::minstd_rand& pick) {
  std::array<Wake, 3> ready{};
  std::size_t count = 0;
  if (sources.chats.ready()) ready[count++] = Wake::Chats;
  if (sources.sessions.ready()) ready[count++] = Wake::Sessions;
  if (sources.terminals.ready()) ready[count++] = Wake::Terminals;
  if (count == 0) return Wake::None;
  return ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(pick)];
}

}  // namespace

// Kept to plain statements: g++ 12 fails to compile richer bodies of this
// coroutine (structured bindings, local arrays across a wait).
asio::awaitable<void> watch_preview_wakeups(PreviewWakeSources sources, DeviceChatFolders current,
                                            std::shared_ptr<async::WakeNotification> wakeups) {
  std::minstd_rand pick(std::random_device{}());
  for (;;) {
    // Versions first: a change after they are read ends the wait below.
    std::vector<async::ChangeNotifier::Watched> watched{
        {&sources.chats.changes(), sources.chats.changes().version()},
        {&sources.sessions.changes(), sources.sessions.changes().version()},
        {&sources.terminals.changes(), sources.terminals.changes().version()}};
    const Wake wake = pick_ready(sources, pick);
    if (wake == Wake::None) {
      // Waiting marks nothing as seen: the sources not picked keep their
      // changes for the next rounds.
      co_await async::ChangeNotifier::wait_any(watched);
      continue;
    }
    if (wake == Wake::Chats) {
      if (!sources.chats.has_changed()) co_return;
      // Titles, messages and other devices' chats change this list all the
      // time; only this device's chats and folders matter to previews.
      bool moved = false;
      sources.read_chats(sources.chats, [&](const ChatList& list, const ChangedRows* changed) {
        moved = current.update(list, changed);
      });
      if (!moved) continue;
    } else if (wake == Wake::Sessions) {
      if (!take_change(sources.sessions)) co_return;
    } else if (!take_change(sources.terminals)) {
      co_return;
    }
    wakeups->signal();
  }
}

}  // namespace tavik::engine
