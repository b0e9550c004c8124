/*
 * Turns SIGTERM and SIGINT into an awaitable wait and assembles the picture of this device's
 * chats, terminals and agents as it stands at the call.
 */
#include "engine/companions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace tavik::engine {
namespace asio = boost::asio;

struct TerminationSignals::Impl {
  explicit Impl(asio::any_io_executor ex) : signals(std::move(ex)) {}
  asio::signal_set signals;
};

TerminationSignals::TerminationSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr's deleter needs the complete Impl, which the header only
// declares.
TerminationSignals::~TerminationSignals() = default;

EngineResult<std::unique_ptr<TerminationSignals>> TerminationSignals::listen(asio::any_io_executor ex) {
  auto impl = std::make_unique<Impl>(std::move(ex));
  boost::system::error_code ec;
  impl->signals.add(SIGTERM, ec);
  // SIGINT is added only once SIGTERM succeeded, so ec still holds the first failure; on an error
  // return impl is destroyed, which also undoes a SIGTERM registration.
  if (!ec) impl->signals.add(SIGINT, ec);
  if (ec) return std::unexpected(EngineError(base::io_error_from_errno("listen for", "termination signals", ec.value())));
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(impl)));
}

asio::awaitable<void> TerminationSignals::wait() {
  // as_tuple delivers the error code as a value, so a cancelled wait returns normally instead of
  // throwing; the signal number is dropped.
  co_await impl_->signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

DeviceChats device_chats(std::span<const proto::Chat> chats, std::string_view device_id) {
  DeviceChats out;
  for (const auto& chat : chats)
    if (chat.device_id == device_id) out.emplace_back(chat.id, chat.cwd);
  return out;
}

PreviewOwnership preview_ownership(DeviceChats chats, std::set<std::string> terminal_chats,
                                   std::set<std::uint16_t> agent_ports, std::size_t active_runs,
                                   const std::function<bool()>& any_terminal_open) {
  bool busy = active_runs != 0 || any_terminal_open();
  return PreviewOwnership{std::move(chats), std::move(terminal_chats), std::move(agent_ports), busy};
}

}  // namespace tavik::engine
