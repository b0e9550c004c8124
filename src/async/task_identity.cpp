/*
 * Keeps one pointer per thread, null until first set there; it is only stored and handed back,
 * never dereferenced.
 */
#include "async/task_identity.hpp"

#include <utility>

namespace tavik::async {
namespace {
thread_local const void* t_identity = nullptr;
}  // namespace

const void* task_identity() noexcept {
  return t_identity;
}

const void* exchange_task_identity(const void* identity) noexcept {
  return std::exchange(t_identity, identity);
}

}  // namespace tavik::async
