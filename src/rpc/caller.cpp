#include "rpc/caller.hpp"

#include "async/task_identity.hpp"
#include "rpc/caller_executor.hpp"

// The caller is the task identity the async toolkit keeps per thread: a
// channel that resumes a waiter inline on its waker's thread clears it, so
// the waiter never runs as the caller that woke it.
namespace tavik::rpc {

Caller caller() {
  const auto* current = static_cast<const Caller*>(async::task_identity());
  return current ? *current : Caller::person();
}

namespace detail {
CallerScope::CallerScope(const std::shared_ptr<const Caller>& caller) noexcept
    : previous_(static_cast<const Caller*>(async::exchange_task_identity(caller.get()))) {}
CallerScope::~CallerScope() {
  async::exchange_task_identity(previous_);
}
}  // namespace detail

}  // namespace tavik::rpc
