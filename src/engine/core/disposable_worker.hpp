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
// A caller on a thread of its own (not a runtime thread) waits the same way
// with `disposable_worker`, which blocks it for at most the limit.
// Include only from .cpp files: it brings in the runtime's templates.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// Names the calling thread (the first 15 characters, as the kernel keeps).
void name_this_thread(std::string_view name);

// `job`'s value, computed on a thread of its own named `name`, or none when
// it takes longer than `limit`: the thread is then left to finish and its
// value dropped, so a hung volume costs one parked thread, never the caller.
// None too when no thread can be started.
template <class T, class F>
std::optional<T> disposable_worker(std::string name, F job, std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
    bool ended = false;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, name = std::move(name), job = std::move(job)]() mutable {
      name_this_thread(name);
      std::optional<T> value;
      value.emplace(job());
      std::lock_guard lock(slot->mutex);
      slot->value = std::move(value);
      slot->ended = true;
      slot->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(slot->mutex);
  slot->done.wait_for(lock, limit, [&] { return slot->ended; });
  return std::move(slot->value);
}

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

namespace detail {

// Starts `job` on a new detached thread named `name`; the receiver of its
// answer, or why no thread could be started.
template <class T>
std::variant<async::SlotReceiver<T>, std::string> start_detached(std::string_view name_text, std::function<T()> job) {
  const std::string name(name_text.substr(0, 15));
  auto [tx, rx] = async::make_slot<T>();
  try {
    std::thread([tx = std::move(tx), name, job = std::move(job)]() mutable {
      name_this_thread(name);
      // A job that ends abnormally drops the sender unanswered: the waiting
      // side hears "exited" at once instead of waiting out its limit.
      try {
        tx.send(job());
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  return std::move(rx);
}

}  // namespace detail

// Runs `job` on a new detached thread named `name` (cut to the system's 15
// characters) and waits at most `limit` for its answer. `name` is a literal;
// pass `job` as a named object (g++ 12 frees a temporary of a co_await
// expression twice).
template <class T>
Task<WorkerOutcome<T>> on_disposable_worker(std::string_view name_text, std::chrono::milliseconds limit,
                                            std::function<T()> job) {
  auto started = detail::start_detached<T>(name_text, std::move(job));
  if (auto* reason = std::get_if<std::string>(&started))
    co_return WorkerOutcome<T>{typename WorkerOutcome<T>::NotStarted{std::move(*reason)}};
  auto got = co_await std::get<0>(started).recv_within(limit);
  if (!got) co_return WorkerOutcome<T>{typename WorkerOutcome<T>::TimedOut{}};
  if (!*got) co_return WorkerOutcome<T>{typename WorkerOutcome<T>::Exited{}};
  co_return WorkerOutcome<T>{std::move(**got)};
}

// Work that waits on an outside program (`gh` and the lookups built on it)
// runs on a thread of its own, so that however long the program takes, no
// thread of the runtime (where the person's saves run) waits with it. The
// program's own time limit bounds the wait; the job owns everything it uses
// (its caller may be gone when it ends). None when the job ended abnormally
// or no thread could be started.
template <class T>
Task<std::optional<T>> on_own_thread(std::string_view name_text, std::function<T()> job) {
  auto started = detail::start_detached<T>(name_text, std::move(job));
  if (std::holds_alternative<std::string>(started)) co_return std::nullopt;
  co_return co_await std::get<0>(started).recv();
}

}  // namespace tavik::engine
