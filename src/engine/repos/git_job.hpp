#pragma once
// Git work of a task: a blocking job run on the runtime's blocking pool whose
// git children are killed as soon as the waiting task is cancelled (the
// person closed the request, a time limit of the caller passed).
//
//   auto page = co_await repos::git_blocking(pool, [&] { return repos.list_refs(...); });

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/repos/git_runner.hpp"

namespace tavik::engine::repos {

namespace detail {
template <class F>
using GitJobResult = std::invoke_result_t<F&>;

// Runs `job` on `pool` under a stop of its own, which the waiting task's
// cancellation sets, and resumes the task on its own executor once `job`
// has ended. Compiled once for every job: git_blocking hands it its
// function, which leaves the value in the waiting task's frame.
boost::asio::awaitable<void> run_git_job(boost::asio::any_io_executor pool, std::move_only_function<void()> job);
}  // namespace detail

// Runs `f` on `pool` (the runtime's blocking pool) with every git call it
// makes stopped as soon as the waiting task is cancelled, and resumes the
// task with `f`'s value on its own executor. `f` itself is never dropped
// half-way: once started it runs to its end, each git call failing fast
// after the stop.
template <class F>
boost::asio::awaitable<detail::GitJobResult<F>> git_blocking(boost::asio::any_io_executor pool, F f) {
  using R = detail::GitJobResult<F>;
  static_assert(!std::is_void_v<R>, "a git job gives a value");
  // The job's completion holds this frame until the job has ended.
  std::optional<R> value;
  co_await detail::run_git_job(std::move(pool), [&value, &f] { value.emplace(f()); });
  co_return std::move(*value);
}

}  // namespace tavik::engine::repos
