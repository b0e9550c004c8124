#pragma once
// A change counter that tasks can wait on: writers bump it (or close it for
// good), and every task waiting past the version it last saw wakes up.
// Latest-value channels (a service's boot state, an app-quit flag) keep
// their value beside one of these.
//
//   auto seen = changes.version();
//   ... read the value ...
//   co_await changes.wait_past(seen);   // returns at once if it changed since
//
// `WatchSender`/`WatchReceiver` package that pattern as a latest-value
// channel for services that publish a value many tasks follow:
//
//   WatchSender<std::vector<std::string>> names{{}};
//   auto rx = names.subscribe();
//   names.send(list);                                // every receiver sees a change
//   while (co_await rx.changed()) use(*rx.borrow());  // false once the sender closed

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace tavik::async {

class ChangeNotifier {
 public:
  ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  std::uint64_t version() const;
  bool closed() const;
  // A new version; every waiter wakes, even when the value did not change.
  void notify();
  // No further versions; every waiter wakes, now and from now on.
  void close();
  // Completes once the version is past `seen` or the notifier is closed.
  boost::asio::awaitable<void> wait_past(std::uint64_t seen);
  // As wait_past, for `limit` at most: false when the limit passed first.
  boost::asio::awaitable<bool> wait_past_within(std::uint64_t seen, std::chrono::milliseconds limit);

  struct Watched {
    ChangeNotifier* notifier;
    std::uint64_t seen;
  };
  // Completes once any of `watched` is past its seen version or closed. One
  // wait registered with all of them, rather than a race of several waits:
  // when they all change at once (an engine dropping its channels), a race
  // would cancel waits that are finishing at the same moment.
  static boost::asio::awaitable<void> wait_any(std::span<const Watched> watched);

 private:
  struct Waiter;
  void wake_all();

  mutable std::mutex mutex_;  // guards the fields below; never held across a wait
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

namespace detail {
template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  mutable std::shared_mutex lock;  // guards value and version; readers share it
  T value;
  std::uint64_t version = 0;  // bumped with every value sent
  std::atomic<std::size_t> receivers{0};
  // Bumped after `version`, so a receiver that read `changes` before
  // looking at `version` never sleeps through a send.
  ChangeNotifier changes;
};
}  // namespace detail

// The current value of a channel, read under the channel's read lock: the
// sender waits for it to be dropped, so keep it for a copy or a short walk.
template <class T>
class WatchRef {
 public:
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value)
      : lock_(std::move(lock)), value_(&value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <class T>
class WatchSender;

// One follower of a channel. It remembers the last version it saw; copies
// remember their own. Cheap to copy, not to be shared between tasks.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : shared_(other.shared_), seen_(other.seen_) {
    ++shared_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (shared_) --shared_->receivers;
  }

  WatchRef<T> borrow() const {
    std::shared_lock lock(shared_->lock);
    return WatchRef<T>(std::move(lock), shared_->value);
  }
  // Reads the value and counts it as seen.
  WatchRef<T> borrow_and_update() {
    std::shared_lock lock(shared_->lock);
    seen_ = shared_->version;
    return WatchRef<T>(std::move(lock), shared_->value);
  }
  // A value was sent since this receiver last saw one.
  bool has_changed() const {
    std::shared_lock lock(shared_->lock);
    return shared_->version != seen_;
  }
  // The sender closed the channel: no value will follow the current one.
  bool is_closed() const { return shared_->changes.closed(); }

  // A value not yet seen is there, or the channel is closed.
  bool ready() const { return is_closed() || has_changed(); }
  // The notifier behind the channel, for a wait on several channels at once
  // (`ChangeNotifier::wait_any`) that must not count anything as seen: read
  // its version, check `ready`, then wait past that version.
  ChangeNotifier& changes() const { return shared_->changes; }
  // Whether `other` follows the same channel.
  bool same_channel(const WatchReceiver& other) const { return shared_ == other.shared_; }
  // As `changed`, for `limit` at most: none when the limit passes first, and
  // then nothing is counted as seen. (A change wait raced against a timer
  // can take a value as seen just as the timer wins, and the value is then
  // reported to nobody.)
  boost::asio::awaitable<std::optional<bool>> changed_within(std::chrono::milliseconds limit) {
    const auto observed = shared_->changes.version();
    if (!ready()) {
      // A change as the limit passes still counts.
      const bool came = co_await shared_->changes.wait_past_within(observed, limit);
      if (!came && !ready()) co_return std::nullopt;
    }
    const bool changed_now = co_await changed();
    co_return changed_now;
  }
  // Waits for a value not yet seen and counts it as seen: true. False once
  // the channel is closed and every value sent before was seen.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      const auto observed = shared_->changes.version();
      // Closed is read before the version: a last send just before the
      // close is still reported as a change.
      const bool closed = is_closed();
      {
        std::shared_lock lock(shared_->lock);
        if (shared_->version != seen_) {
          seen_ = shared_->version;
          co_return true;
        }
      }
      if (closed) co_return false;
      co_await shared_->changes.wait_past(observed);
    }
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {
    ++shared_->receivers;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_;
};

// The one writing side of a latest-value channel. Dropping it closes the
// channel.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : shared_(std::make_shared<detail::Shared<T>>(std::move(initial))) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // A receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::shared_lock lock(shared_->lock);
    return WatchReceiver<T>(shared_, shared_->version);
  }
  // Replaces the value and wakes every receiver, even for an equal value.
  // Nothing is sent once the channel is closed.
  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }
  template <class F>
  void modify(F&& change) {
    if (shared_->changes.closed()) return;
    {
      std::unique_lock lock(shared_->lock);
      change(shared_->value);
      ++shared_->version;
    }
    shared_->changes.notify();
  }
  WatchRef<T> borrow() const {
    std::shared_lock lock(shared_->lock);
    return WatchRef<T>(std::move(lock), shared_->value);
  }
  // Ends the channel for every receiver; they keep reading the last value.
  void close() { shared_->changes.close(); }
  std::size_t receiver_count() const { return shared_->receivers.load(); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

}  // namespace tavik::async
