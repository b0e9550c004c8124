#include "rpc/caller.hpp"

#include "rpc/caller_executor.hpp"

namespace tavik::rpc {
namespace {
thread_local const Caller* t_current = nullptr;
}  // namespace

Caller caller() {
  return t_current ? *t_current : Caller::person();
}

namespace detail {
CallerScope::CallerScope(const std::shared_ptr<const Caller>& caller) noexcept : previous_(t_current) {
  t_current = caller.get();
}
CallerScope::~CallerScope() {
  t_current = previous_;
}
}  // namespace detail

}  // namespace tavik::rpc
