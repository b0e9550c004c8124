#pragma once
// Channels between tasks: a bounded queue with any number of senders and one
// receiver, and a one-shot slot that carries one value from one sender to
// one waiter. They carry the RPC transport's every frame and reply, so their
// waits are tuned for that path (see Waiters and suspend).
//
//   auto [tx, rx] = make_channel<std::string>(256);   // 0: unbounded
//   co_await tx.send("a");                             // waits for room; false once rx is gone
//   while (auto item = co_await rx.recv()) use(*item); // none once every sender is gone
//
// The channel ends for its receiver once every Sender is gone and the items
// are taken; sending fails once the Receiver is gone. Waits honour
// per-operation cancellation, so aborting a task stops it wherever it waits
// on a channel, and a runtime that shuts down frees the tasks still waiting,
// as it frees those waiting on its sockets. A plain thread (one that runs no
// tasks) takes part through `blocking_send` and `blocking_recv`, which block
// the thread instead of suspending a task.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/run_on.hpp"
#include "async/task_identity.hpp"

namespace tavik::async {

namespace asio = boost::asio;

namespace detail {

using boost::system::error_code;

class Waiters;

// One suspended waiter: its completion, until it is woken, cancelled or
// abandoned by its runtime.
struct WaitOp {
  std::mutex m;  // guards complete and registry; taken after its channel's or slot's lock, never before
  std::move_only_function<void(error_code)> complete;
  Waiters* registry = nullptr;

  // The registry's hold on the op while it is listed there, and its place in
  // the list of one shard; guarded by that shard's lock.
  std::shared_ptr<WaitOp> listed;
  WaitOp* prev = nullptr;
  WaitOp* next = nullptr;

  // True when this call completed the waiter.
  bool finish(error_code ec);
  // Destroys the completion without running it, which destroys the
  // suspended coroutine.
  void abandon() {
    std::move_only_function<void(error_code)> c;
    {
      std::lock_guard l(m);
      c = std::move(complete);
      complete = nullptr;
      registry = nullptr;
    }
  }
};

// The waiters whose coroutines run on one execution context. A waiter's
// completion owns its coroutine, and the coroutine owns the channel that holds
// the waiter: left alone, a runtime that goes away while a task waits would
// leave that cycle behind. On shutdown the context drops every waiter still
// registered here, like the operations pending on its sockets and timers.
//
// Every wait of every connection on the context passes through here, so the
// waiters are spread over shards with a lock each, in intrusive lists: one
// lock for all of them was the most contended in the process once many
// connections were busy, and a map node per wait cost an allocation.
class Waiters : public asio::execution_context::service {
 public:
  using key_type = Waiters;
  static inline asio::execution_context::id id;

  explicit Waiters(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        scheduler_(asio::has_service<asio::detail::scheduler>(ctx)
                       ? &asio::use_service<asio::detail::scheduler>(ctx)
                       : nullptr) {}

  // The context's scheduler, which counts its outstanding work; none for a
  // context of another kind.
  asio::detail::scheduler* scheduler() const { return scheduler_; }

  void add(const std::shared_ptr<WaitOp>& op) {
    Shard& s = shard_of(op.get());
    std::lock_guard l(s.m);
    op->listed = op;
    op->prev = nullptr;
    op->next = s.head;
    if (s.head) s.head->prev = op.get();
    s.head = op.get();
  }
  void remove(WaitOp* op) {
    std::shared_ptr<WaitOp> keep;  // released outside the lock
    Shard& s = shard_of(op);
    std::lock_guard l(s.m);
    if (!op->listed) return;
    unlink(s, op);
    keep = std::move(op->listed);
  }

  // A waiter woken from a thread that does not run this context (a plain
  // thread handing over a value) wakes it through the context's queue, its
  // work count and its strands; the context's shutdown waits for every such
  // wake-up to be done with them before it goes on to free them. Called
  // under the op's lock while the op still names this registry, which
  // shutdown's sweep takes before it waits.
  bool enter_from_outside() {
    if (scheduler_ && scheduler_->can_dispatch()) return false;
    std::lock_guard l(outside_m_);
    ++outside_;
    return true;
  }
  void leave_from_outside() {
    // Notified under the lock: shutdown cannot see the count fall, return
    // and free this registry before the waker is out of it.
    std::lock_guard l(outside_m_);
    if (--outside_ == 0) outside_done_.notify_all();
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex m;  // guards head and the links of the ops listed here; never held while a waiter completes
    WaitOp* head = nullptr;
  };

  Shard& shard_of(const WaitOp* op) {
    // Ops come from one allocator size class: mix the address so
    // neighbours land on different shards.
    auto bits = reinterpret_cast<std::uintptr_t>(op) * std::uint64_t{0x9E3779B97F4A7C15};
    return shards_[(bits >> 32) % kShards];
  }
  static void unlink(Shard& s, WaitOp* op) {
    if (op->prev)
      op->prev->next = op->next;
    else
      s.head = op->next;
    if (op->next) op->next->prev = op->prev;
    op->prev = op->next = nullptr;
  }

  void shutdown() override {
    // Dropping one coroutine can wake waiters taken in the same sweep: they
    // have no completion left by then and are skipped.
    for (;;) {
      std::vector<std::shared_ptr<WaitOp>> ops;
      for (Shard& s : shards_) {
        std::lock_guard l(s.m);
        while (WaitOp* op = s.head) {
          unlink(s, op);
          ops.push_back(std::move(op->listed));
        }
      }
      if (ops.empty()) break;
      for (auto& op : ops) op->abandon();
    }
    std::unique_lock l(outside_m_);
    outside_done_.wait(l, [this] { return outside_ == 0; });
  }

  asio::detail::scheduler* scheduler_;
  std::array<Shard, kShards> shards_;
  std::mutex outside_m_;  // guards outside_
  std::condition_variable outside_done_;
  std::size_t outside_ = 0;  // wake-ups from outside the context still running
};

inline bool WaitOp::finish(error_code ec) {
  std::move_only_function<void(error_code)> c;
  Waiters* from = nullptr;
  bool outside = false;
  {
    std::lock_guard l(m);
    c = std::move(complete);
    complete = nullptr;
    from = registry;
    registry = nullptr;
    if (c && from) outside = from->enter_from_outside();
  }
  if (!c) return false;
  if (from) from->remove(this);
  c(ec);
  // The completion holds the waiter's executor and the count of its
  // context's work: both go before the context may.
  c = nullptr;
  if (outside) from->leave_from_outside();
  return true;
}

// Keeps the context a waiter runs on from running out of work while it waits.
// Counted on the context's scheduler itself where it has one (a thread pool,
// an io_context): counted through the waiter's executor (a strand, often
// over another strand) it built a new executor on the heap for every wait.
class ContextWork {
 public:
  ContextWork(asio::detail::scheduler* scheduler, const asio::any_io_executor& ex) : scheduler_(scheduler) {
    if (scheduler_)
      scheduler_->work_started();
    else
      other_.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
  }
  ContextWork(ContextWork&& o) noexcept
      : scheduler_(std::exchange(o.scheduler_, nullptr)), other_(std::move(o.other_)) {
    o.other_.reset();
  }
  ContextWork(const ContextWork&) = delete;
  ContextWork& operator=(const ContextWork&) = delete;
  ~ContextWork() { reset(); }

  void reset() {
    if (auto* s = std::exchange(scheduler_, nullptr)) s->work_finished();
    other_.reset();
  }

 private:
  asio::detail::scheduler* scheduler_;
  std::optional<asio::any_io_executor> other_;  // tracks the work itself
};

// Suspends the calling coroutine until its op is woken (success) or
// cancelled (operation_aborted). `lock` holds the owner's lock; it is released
// while suspended and held again on return. `keep` receives the op, under that
// lock, for whoever wakes it. The caller checks its condition again after
// waking. A wake-up resumes the waiter through its executor at once where that
// executor allows; a cancellation is always deferred.
template <class Lock, class Keep>
asio::awaitable<error_code> suspend(Lock& lock, Keep keep) {
  error_code ec;
  auto op = std::make_shared<WaitOp>();
  auto* mutex = lock.mutex();
  // Registered inside the initiation, under the lock the caller holds, so a
  // wake-up can never fall between the caller's check and the wait.
  auto init = [op, &keep, &lock, mutex](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    op->registry = &asio::use_service<Waiters>(asio::query(ex, asio::execution::context));
    ContextWork work(op->registry->scheduler(), ex);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The completion runs once, so it hands its handler on by moving it.
    op->complete = [ex, work = std::move(work), h = std::move(handler)](error_code e) mutable {
      auto resume = [h = std::move(h), e]() mutable { std::move(h)(e); };
      if (e) {
        // A cancellation is emitted from inside the slot handler that the
        // resumed waiter would replace: never run it inline.
        asio::defer(ex, std::move(resume));
      } else {
        // A wake-up resumes the waiter at once, on the waker's thread,
        // when its executor allows (the waker's own strand, or a strand
        // nobody holds): every item that crosses a channel would otherwise
        // cost a trip through the runtime's queue, and often a sleeping
        // thread woken for it. The waiter runs as nobody unless its
        // executor sets an identity: it must not inherit the waker's.
        TaskIdentityScope nobody(nullptr);
        asio::dispatch(ex, std::move(resume));
      }
      work.reset();
    };
    op->registry->add(op);
    keep(op);
    // The slot handler may outlive this wait (it stays installed until the
    // coroutine's next operation replaces it), so it holds only the op.
    if (slot.is_connected())
      slot.assign([op](asio::cancellation_type) { op->finish(asio::error::operation_aborted); });
    // The lock object is done with before the mutex opens: once it is open,
    // a wake-up may resume the caller on another thread, which takes the
    // lock again while this initiation is still returning.
    lock.release();
    mutex->unlock();
  };
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
  lock = Lock(*mutex);
  co_return ec;
}

// Blocks the calling thread, one that runs no tasks, until its op is woken.
// Same contract as suspend, with nothing to cancel it and no runtime to
// outlive: the thread itself holds the wait.
template <class Lock, class Keep>
void park(Lock& lock, Keep keep) {
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto op = std::make_shared<WaitOp>();
  op->complete = [woken](error_code) {
    woken->store(true);
    woken->notify_one();
  };
  keep(op);
  lock.unlock();
  woken->wait(false);
  lock.lock();
}

// A first-in first-out queue that holds its first item in place and
// allocates only for those behind it (an empty deque already has its map
// and a block): most wait lists stay empty, and many channels carry one
// item at a time. Swapping two swaps their contents.
template <class T>
class Fifo {
 public:
  bool empty() const { return !head_; }
  std::size_t size() const { return head_ ? 1 + (rest_ ? rest_->size() : 0) : 0; }
  T& front() { return *head_; }
  void push_back(T v) {
    if (!head_) {
      head_.emplace(std::move(v));
      return;
    }
    if (!rest_) rest_ = std::make_unique<std::deque<T>>();
    rest_->push_back(std::move(v));
  }
  void pop_front() {
    head_.reset();
    if (!rest_ || rest_->empty()) return;
    head_.emplace(std::move(rest_->front()));
    rest_->pop_front();
  }
  void swap(Fifo& o) noexcept {
    std::swap(head_, o.head_);
    rest_.swap(o.rest_);
  }

 private:
  std::optional<T> head_;  // none: the queue is empty
  std::unique_ptr<std::deque<T>> rest_;
};

// The waiters on one side of a channel. A waiter is completed once, either
// by a wake-up or by its own cancellation, whichever comes first.
class WaitList {
 public:
  using Op = WaitOp;
  using Entry = std::shared_ptr<Op>;

  // See suspend.
  template <class Lock>
  asio::awaitable<error_code> wait(Lock& lock) {
    return suspend(lock, [this](const Entry& op) { entries_.push_back(op); });
  }
  // See park.
  template <class Lock>
  void block(Lock& lock) {
    park(lock, [this](const Entry& op) { entries_.push_back(op); });
  }

  // Under the owner's lock: takes the next waiter to wake into `woken`, which
  // the caller completes once the lock is released (a completion never runs
  // while the lock is held).
  void wake_one(std::vector<Entry>& woken) {
    if (entries_.empty()) return;
    woken.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  void wake_all(std::vector<Entry>& woken) {
    while (!entries_.empty()) wake_one(woken);
  }
  // Completes the woken waiters. A waiter that was cancelled meanwhile does
  // not count: when `owner` is given, the next waiter is woken in its place,
  // so no wake-up is lost.
  template <class Mutex>
  void fire(std::vector<Entry>& woken, Mutex* owner) {
    while (!woken.empty()) {
      std::vector<Entry> batch;
      batch.swap(woken);
      for (Entry& e : batch) {
        if (e->finish(error_code{}) || !owner) continue;
        std::lock_guard l(*owner);
        wake_one(woken);
      }
    }
  }

 private:
  Fifo<Entry> entries_;
};

}  // namespace detail

// A channel's capacity that never fills.
inline constexpr std::size_t kUnbounded = 0;

// What an item counts for in a channel bounded by bytes: a text's length.
template <class T>
std::size_t channel_bytes(const T& item) {
  if constexpr (std::is_same_v<T, std::string>)
    return item.size();
  else
    return 0;
}

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap, std::size_t byte_cap = kUnbounded)
      : capacity(cap), byte_capacity(byte_cap) {}
  std::mutex m;  // guards everything below
  detail::Fifo<T> items;
  std::size_t capacity;       // kUnbounded: never full
  std::size_t byte_capacity;  // kUnbounded: never full; else full from this many bytes queued
  std::size_t bytes = 0;      // channel_bytes of the items
  std::size_t senders = 0;
  bool receiver_alive = true;
  detail::WaitList receivers;
  detail::WaitList senders_waiting;

  bool full() const {
    return (capacity != kUnbounded && items.size() >= capacity) ||
           (byte_capacity != kUnbounded && bytes >= byte_capacity);
  }
  void put(T& value) {
    bytes += channel_bytes(value);
    items.push_back(std::move(value));
  }
  T take_front() {
    T v = std::move(items.front());
    items.pop_front();
    bytes -= channel_bytes(v);
    return v;
  }
};

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {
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
    std::vector<detail::WaitList::Entry> woken;
    {
      std::lock_guard l(s_->m);
      if (--s_->senders == 0) s_->receivers.wake_all(woken);
    }
    s_->receivers.fire(woken, static_cast<std::mutex*>(nullptr));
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
        push(*s, l, value);
        co_return true;
      }
      detail::error_code ec = co_await s->senders_waiting.wait(l);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // As send, from a plain thread: blocks the thread while the channel is full.
  bool blocking_send(T value) {
    std::unique_lock l(s_->m);
    for (;;) {
      if (!s_->receiver_alive) return false;
      if (!s_->full()) {
        push(*s_, l, value);
        return true;
      }
      s_->senders_waiting.block(l);
    }
  }

  TrySend try_send(T& value) {
    std::vector<detail::WaitList::Entry> woken;
    {
      std::lock_guard l(s_->m);
      if (!s_->receiver_alive) return TrySend::Closed;
      if (s_->full()) return TrySend::Full;
      s_->put(value);
      s_->receivers.wake_one(woken);
    }
    s_->receivers.fire(woken, &s_->m);
    return TrySend::Sent;
  }

  bool closed() const {
    std::lock_guard l(s_->m);
    return !s_->receiver_alive;
  }

 private:
  // Queues `value` under `l`, there being room, and wakes the receiver once
  // `l` is released.
  static void push(ChannelState<T>& s, std::unique_lock<std::mutex>& l, T& value) {
    s.put(value);
    std::vector<detail::WaitList::Entry> woken;
    s.receivers.wake_one(woken);
    l.unlock();
    s.receivers.fire(woken, &s.m);
  }

  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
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
    detail::Fifo<T> dropped;
    std::vector<detail::WaitList::Entry> woken;
    {
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->bytes = 0;
      s_->senders_waiting.wake_all(woken);
    }
    s_->senders_waiting.fire(woken, static_cast<std::mutex*>(nullptr));
    s_.reset();
  }

  // Whether an item is waiting to be taken.
  bool ready() const {
    std::lock_guard l(s_->m);
    return !s_->items.empty();
  }
  // How many items wait to be taken.
  std::size_t queued() const {
    std::lock_guard l(s_->m);
    return s_->items.size();
  }

  // The next item; none once every sender is gone and nothing is left.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    std::unique_lock l(s->m);
    for (;;) {
      if (!s->items.empty()) co_return take(*s, l);
      if (s->senders == 0) co_return std::nullopt;
      detail::error_code ec = co_await s->receivers.wait(l);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // As recv, for `limit` at most: none when the limit passes first, and the
  // item then stays queued for the next receive.
  template <class Rep, class Period>
  asio::awaitable<std::optional<std::optional<T>>> recv_within(std::chrono::duration<Rep, Period> limit) {
    co_return co_await taken_within(recv(), limit);
  }

  // As recv, from a plain thread: blocks the thread while the channel is
  // empty.
  std::optional<T> blocking_recv() {
    std::unique_lock l(s_->m);
    for (;;) {
      if (!s_->items.empty()) return take(*s_, l);
      if (s_->senders == 0) return std::nullopt;
      s_->receivers.block(l);
    }
  }

 private:
  // Takes the first item under `l` and wakes a sender waiting for room once
  // `l` is released.
  static std::optional<T> take(ChannelState<T>& s, std::unique_lock<std::mutex>& l) {
    std::optional<T> v(s.take_front());
    std::vector<detail::WaitList::Entry> woken;
    s.senders_waiting.wake_one(woken);
    l.unlock();
    s.senders_waiting.fire(woken, &s.m);
    return v;
  }

  std::shared_ptr<ChannelState<T>> s_;
};

// A channel of `capacity` items (kUnbounded: no limit). A channel of texts
// may also be full once `byte_capacity` bytes are queued (kUnbounded: never);
// a text is taken whenever the channel is not full, however long.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t byte_capacity = kUnbounded) {
  auto s = std::make_shared<ChannelState<T>>(capacity, byte_capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A one-shot slot: one value from one sender to one waiter. A call's reply
// travels in one of these rather than in a channel of capacity one, which
// carried buffers and a second wait list for a single hand-over.
template <class T>
struct SlotState {
  std::mutex m;  // guards everything below
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  detail::WaitList::Entry waiter;  // the receiver while it waits
  detail::WaitList::Entry closer;  // the sender while it waits for the receiver to go
};

template <class T>
class SlotSender {
 public:
  SlotSender() = default;
  explicit SlotSender(std::shared_ptr<SlotState<T>> s) : s_(std::move(s)) {}
  SlotSender(SlotSender&&) noexcept = default;
  SlotSender& operator=(SlotSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~SlotSender() { reset(); }

  // Fills the slot; dropped when the receiver is gone.
  void send(T value) { finish(&value); }
  // Leaves the slot empty: the receiver gets none.
  void reset() { finish(nullptr); }

  // Whether the receiver is gone, so that a value sent now is dropped.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return !s_->receiver_alive;
  }
  // Completes once the receiver is gone (at once when it is): whoever was
  // to get the value no longer waits for it. A cancelled wait throws, and
  // leaves nothing of the waiter behind in the slot.
  asio::awaitable<void> wait_closed() {
    auto s = s_;
    if (!s) co_return;
    std::unique_lock l(s->m);
    while (s->receiver_alive) {
      detail::error_code ec =
          co_await detail::suspend(l, [&s](const detail::WaitList::Entry& op) { s->closer = op; });
      if (ec) {
        s->closer.reset();
        throw boost::system::system_error(ec);
      }
    }
  }

 private:
  void finish(T* value) {
    if (!s_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    detail::WaitList::Entry woken;
    {
      std::lock_guard l(s_->m);
      if (value) (s_->receiver_alive ? s_->value : dropped) = std::move(*value);
      s_->sender_alive = false;
      woken = std::move(s_->waiter);
    }
    if (woken) woken->finish(detail::error_code{});
    s_.reset();
  }

  std::shared_ptr<SlotState<T>> s_;
};

template <class T>
class SlotReceiver {
 public:
  SlotReceiver() = default;
  explicit SlotReceiver(std::shared_ptr<SlotState<T>> s) : s_(std::move(s)) {}
  SlotReceiver(SlotReceiver&&) noexcept = default;
  SlotReceiver& operator=(SlotReceiver&&) = delete;
  ~SlotReceiver() {
    if (!s_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    detail::WaitList::Entry woken;
    {
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->value);
      woken = std::move(s_->closer);
    }
    if (woken) woken->finish(detail::error_code{});
  }

  // The value; none once the sender is gone without one. A cancelled wait
  // throws, and leaves nothing of the waiter behind in the slot.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    std::unique_lock l(s->m);
    for (;;) {
      if (s->value) {
        std::optional<T> v = std::move(s->value);
        s->value.reset();
        co_return v;
      }
      if (!s->sender_alive) co_return std::nullopt;
      detail::error_code ec =
          co_await detail::suspend(l, [&s](const detail::WaitList::Entry& op) { s->waiter = op; });
      if (ec) {
        s->waiter.reset();
        throw boost::system::system_error(ec);
      }
    }
  }
  // As recv, for `limit` at most: none when the limit passes first, and a
  // value sent meanwhile then stays for the next receive.
  template <class Rep, class Period>
  asio::awaitable<std::optional<std::optional<T>>> recv_within(std::chrono::duration<Rep, Period> limit) {
    co_return co_await taken_within(recv(), limit);
  }

 private:
  std::shared_ptr<SlotState<T>> s_;
};

template <class T>
std::pair<SlotSender<T>, SlotReceiver<T>> make_slot() {
  auto s = std::make_shared<SlotState<T>>();
  return {SlotSender<T>(s), SlotReceiver<T>(s)};
}

}  // namespace tavik::async
