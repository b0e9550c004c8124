#pragma once
// Internal: bounded queues between the tasks of one RPC connection, with the
// ownership rules the transport relies on. The queue ends for its receiver
// once every Sender is gone and the items are taken; sending fails once the
// Receiver is gone. Waits honour per-operation cancellation, so aborting a
// task stops it wherever it waits on a queue.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavik::rpc::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Wakes one suspended coroutine. `fire` posts its completion to the waiter's
// own executor.
class WaitList {
 public:
  struct Entry {
    std::uint64_t id;
    std::move_only_function<void(error_code)> fire;
  };

  // Suspends until woken (success) or cancelled (operation_aborted). `m` is
  // the owner's lock, held by the caller; it is released while suspended.
  // The caller must check its condition again after waking.
  template <class Lock>
  asio::awaitable<error_code> wait(Lock& lock, std::mutex& m) {
    error_code ec;
    std::uint64_t id = next_++;
    // The registration happens inside the initiation, under the lock the
    // caller already holds, so a wake-up can never fall between the check and
    // the wait.
    auto init = [this, id, &lock, &m](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto work = asio::make_work_guard(ex);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      entries_.push_back(Entry{id, [ex, work = std::move(work), shared, slot](error_code e) mutable {
                                 asio::post(ex, [shared, slot, e]() mutable {
                                   if (slot.is_connected()) slot.clear();
                                   std::move (*shared)(e);
                                 });
                                 work.reset();
                               }});
      if (slot.is_connected()) {
        slot.assign([this, id, &m](asio::cancellation_type) {
          std::unique_lock l(m);
          std::optional<Entry> e = take(id);
          l.unlock();
          if (e) e->fire(asio::error::operation_aborted);
        });
      }
      lock.unlock();
    };
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
    lock.lock();
    co_return ec;
  }

  // Under the owner's lock: takes the waiters to wake into `woken`, which the
  // caller fires once the lock is released (a completion must never run
  // while the lock is held).
  void wake_one(std::vector<Entry>& woken) {
    if (entries_.empty()) return;
    woken.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  void wake_all(std::vector<Entry>& woken) {
    while (!entries_.empty()) wake_one(woken);
  }
  static void fire(std::vector<Entry>& woken) {
    for (Entry& e : woken) e.fire(error_code{});
    woken.clear();
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::optional<Entry> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }

  std::deque<Entry> entries_;
  std::uint64_t next_ = 0;
};

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex m;  // guards everything below
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList receivers;
  WaitList senders_waiting;

  bool full() const { return capacity != 0 && items.size() >= capacity; }
};

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_ ? Sender(o.s_) : Sender()) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!s_) return;
    std::vector<WaitList::Entry> woken;
    {
      std::lock_guard l(s_->m);
      if (--s_->senders == 0) s_->receivers.wake_all(woken);
    }
    WaitList::fire(woken);
    s_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

  // Waits for room; false when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    auto s = s_;
    std::unique_lock l(s->m);
    for (;;) {
      if (!s->receiver_alive) co_return false;
      if (!s->full()) {
        s->items.push_back(std::move(value));
        std::vector<WaitList::Entry> woken;
        s->receivers.wake_one(woken);
        l.unlock();
        WaitList::fire(woken);
        co_return true;
      }
      error_code ec = co_await s->senders_waiting.wait(l, s->m);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  TrySend try_send(T& value) {
    std::vector<WaitList::Entry> woken;
    {
      std::lock_guard l(s_->m);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->full()) return TrySend::Full;
      s_->items.push_back(std::move(value));
      s_->receivers.wake_one(woken);
    }
    WaitList::fire(woken);
    return TrySend::Sent;
  }

  bool closed() const {
    std::lock_guard l(s_->m);
    return !s_->receiver_alive;
  }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Drops what is queued and fails every sender from now on.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::vector<WaitList::Entry> woken;
    {
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->senders_waiting.wake_all(woken);
    }
    WaitList::fire(woken);
    s_.reset();
  }

  // The next item; none once every sender is gone and nothing is left.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    std::unique_lock l(s->m);
    for (;;) {
      if (!s->items.empty()) {
        T v = std::move(s->items.front());
        s->items.pop_front();
        std::vector<WaitList::Entry> woken;
        s->senders_waiting.wake_one(woken);
        l.unlock();
        WaitList::fire(woken);
        co_return std::optional<T>(std::move(v));
      }
      if (s->senders == 0) co_return std::nullopt;
      error_code ec = co_await s->receivers.wait(l, s->m);
      if (ec) throw boost::system::system_error(ec);
    }
  }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto s = std::make_shared<QueueState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

inline constexpr std::size_t kQueueCapacity = 256;

}  // namespace tavik::rpc::detail
