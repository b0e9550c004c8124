/*
 * Runs a blocking job on a pool while a coroutine waits, then resumes that coroutine on its own
 * executor. A shared GitStop links the two sides: cancelling the coroutine sets it, and a scope
 * around the job makes it the current stop of the pool thread.
 */
#include "engine/repos/git_job.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace tavik::engine::repos::detail {
namespace asio = boost::asio;

asio::awaitable<void> run_git_job(asio::any_io_executor pool, std::move_only_function<void()> job) {
  auto start = [pool](auto handler, std::move_only_function<void()> job) {
    auto stop = std::make_shared<GitStop>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->stop(); });
    // The guard counts as outstanding work on the coroutine's executor; without it, that
    // executor's context could run out of work and return while the job is still on the pool.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, pool));
    asio::post(pool, [stop, job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
      {
        GitStopScope scope(stop);
        job();
      }
      auto where = work.get_executor();
      asio::post(where, [handler = std::move(handler)]() mutable {
        // Finished: a later cancellation of the task is not this job's.
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) slot.clear();
        std::move(handler)();
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start), asio::use_awaitable,
                                                                       std::move(job));
}

}  // namespace tavik::engine::repos::detail
