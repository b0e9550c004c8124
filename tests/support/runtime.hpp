#pragma once
// A small multi-threaded Asio runtime for tests, whose every wait is bounded.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavik::testing {

class Runtime {
 public:
  // `settle` is how long the runtime still runs once a test is done with it,
  // for work that winds down in tasks of its own.
  explicit Runtime(int threads = 2, std::chrono::milliseconds settle = std::chrono::milliseconds(0))
      : settle_(settle), work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    if (settle_.count() > 0) std::this_thread::sleep_for(settle_);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the runtime and waits for it, at most `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if constexpr (std::is_void_v<T>) {
      run_void(std::move(task), limit);
    } else {
      // Shared with the task, which may still end after a wait that timed out.
      auto value = std::make_shared<std::optional<T>>();
      run_void(kept(std::move(task), value), limit);
      return std::move(**value);
    }
  }

 private:
  // run for every value type, compiled once: the task puts its value in `out`.
  void run_void(boost::asio::awaitable<void> task, std::chrono::milliseconds limit);

  template <class T>
  static boost::asio::awaitable<void> kept(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
  }

  std::chrono::milliseconds settle_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs every handler of `io` that is ready, and those they make ready, on
// this thread; returns once every task is waiting for something outside.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace tavik::testing
