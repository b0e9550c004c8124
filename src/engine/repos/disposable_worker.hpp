#pragma once
// File-system work that may hang on a removable or network volume runs on a
// thread of its own, never on a runtime thread or the blocking pool, and the
// caller waits for it only so long:
//
//   std::function<FolderListing()> job = [f] { return list(f); };
//   auto got = co_await on_disposable_worker("folder-list", 6s, std::move(job));
//   if (got.timed_out()) ...   // the thread runs on; its late answer is dropped
//
// The thread is detached at once and never joined: a hung volume may keep
// it blocked in the kernel for as long as it likes, and the engine goes on.
// Include only from .cpp files: it brings in the runtime's templates.

#include <pthread.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "async/channel.hpp"
#include "async/run_on.hpp"
#include "engine/core/runtime.hpp"

namespace tavik::engine {

// How a disposable worker's job ended for the waiting side.
template <class T>
struct WorkerOutcome {
  struct Exited {};                     // the thread ended without an answer
  struct TimedOut {};                   // the limit passed first
  struct NotStarted { std::string reason; };  // the system refused a thread
  std::variant<T, Exited, TimedOut, NotStarted> value;

  bool answered() const { return value.index() == 0; }
  T& answer() { return std::get<0>(value); }
  bool exited() const { return value.index() == 1; }
  bool timed_out() const { return value.index() == 2; }
  const NotStarted* not_started() const { return std::get_if<3>(&value); }
};

// Runs `job` on a new detached thread named `name` (cut to the system's 15
// characters) and waits at most `limit` for its answer. `name` is a literal;
// pass `job` as a named object (g++ 12 frees a temporary of a co_await
// expression twice).
template <class T>
Task<WorkerOutcome<T>> on_disposable_worker(std::string_view name_text, std::chrono::milliseconds limit,
                                            std::function<T()> job) {
  const std::string name(name_text.substr(0, 15));
  auto [tx, rx] = async::make_slot<T>();
  try {
    std::thread([tx = std::move(tx), name, job = std::move(job)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      // A job that ends abnormally drops the sender unanswered: the waiting
      // side hears "exited" at once instead of waiting out its limit.
      try {
        tx.send(job());
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    co_return WorkerOutcome<T>{typename WorkerOutcome<T>::NotStarted{e.code().message()}};
  }
  auto got = co_await async::within(rx.recv(), limit);
  if (!got) co_return WorkerOutcome<T>{typename WorkerOutcome<T>::TimedOut{}};
  if (!*got) co_return WorkerOutcome<T>{typename WorkerOutcome<T>::Exited{}};
  co_return WorkerOutcome<T>{std::move(**got)};
}

}  // namespace tavik::engine
