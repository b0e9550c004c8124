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

}  // namespace tavik::engine
