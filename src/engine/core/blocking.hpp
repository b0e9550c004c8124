#pragma once
// Blocking work (a store call, a file walk, a git command) from an engine
// task, without holding up the task's worker thread:
//
//   auto folder = co_await blocking([&] { return resolve_known_checkout(services, cwd); });
//
// On the runtime's blocking pool when the caller runs on an engine runtime;
// in place anywhere else (a plain thread, a test's own io_context), so code
// that uses it also runs outside the engine.

#include <type_traits>
#include <utility>

#include "engine/core/runtime.hpp"

namespace tavik::engine {

template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F&>> {
  Runtime* runtime = Runtime::current();
  if (!runtime) co_return f();
  auto job = runtime->on_blocking(std::move(f));
  co_return co_await std::move(job);
}

}  // namespace tavik::engine
