/*
 * Blocks the calling thread until a coroutine spawned on the io_context ends or the limit passes.
 */
#include "support/runtime.hpp"

namespace tavik::testing {

void Runtime::run_void(boost::asio::awaitable<void> task, std::chrono::milliseconds limit) {
  auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  // Rethrows here whatever the task threw.
  future.get();
}

}  // namespace tavik::testing
