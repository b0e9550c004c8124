#pragma once
// Git work of a task: a blocking job run on the runtime's blocking pool whose
// git children are killed as soon as the waiting task is cancelled (the
// person closed the request, a time limit of the caller passed).
//
//   auto page = co_await repos::git_blocking(pool, [&] { return repos.list_refs(...); });

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/repos/git_runner.hpp"

namespace tavik::engine::repos {

namespace detail {
template <class F>
using GitJobResult = std::invoke_result_t<F&>;
}

// Runs `f` on `pool` (the runtime's blocking pool) with every git call it
// makes stopped as soon as the waiting task is cancelled, and resumes the
// task with `f`'s value on its own executor. `f` itself is never dropped
// half-way: once started it runs to its end, each git call failing fast
// after the stop.
template <class F>
boost::asio::awaitable<detail::GitJobResult<F>> git_blocking(boost::asio::any_io_executor pool, F f) {
  using R = detail::GitJobResult<F>;
  static_assert(!std::is_void_v<R>, "a git job gives a value");
  auto start = [pool](auto handler, F f) {
    auto stop = std::make_shared<GitStop>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([stop](boost::asio::cancellation_type) { stop->stop(); });
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, pool));
    boost::asio::post(pool, [stop, f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
      std::optional<R> value;
      {
        GitStopScope scope(stop);
        value.emplace(f());
      }
      auto where = work.get_executor();
      boost::asio::post(where, [handler = std::move(handler), value = std::move(*value)]() mutable {
        // Finished: a later cancellation of the task is not this job's.
        if (auto slot = boost::asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
        std::move(handler)(std::move(value));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(start), boost::asio::use_awaitable, std::move(f));
}

}  // namespace tavik::engine::repos
