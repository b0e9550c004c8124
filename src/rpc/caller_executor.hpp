#pragma once
// Internal: an executor that runs every piece of work it is given with one
// caller identity in place. A request's coroutine is spawned on it, so every
// resumption of the handler (and of any task the handler spawns on its own
// executor) sees the request's caller, on whichever thread it runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <utility>

#include "rpc/caller.hpp"

namespace tavik::rpc::detail {

// Sets the thread's current caller for its lifetime, restoring the previous
// one after.
class CallerScope {
 public:
  explicit CallerScope(const std::shared_ptr<const Caller>& caller) noexcept;
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const Caller* previous_;
};

template <class Inner>
class CallerExecutor {
 public:
  CallerExecutor(Inner inner, std::shared_ptr<const Caller> caller)
      : inner_(std::move(inner)), caller_(std::move(caller)) {}

  template <class Property>
  auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> CallerExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), caller_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> CallerExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), caller_};
  }

  template <class F>
  void execute(F&& f) const {
    boost::asio::execution::execute(inner_, [caller = caller_, f = std::forward<F>(f)]() mutable {
      CallerScope scope(caller);
      std::move(f)();
    });
  }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.caller_ == b.caller_;
  }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const Caller>& caller() const noexcept { return caller_; }

 private:
  template <class>
  friend class CallerExecutor;
  Inner inner_;
  std::shared_ptr<const Caller> caller_;
};

// Whether work run on `ex` runs as `who`: `ex` is an executor with a caller
// attached, or a strand of one, and that caller is `who`.
inline bool runs_as(const boost::asio::any_io_executor& ex, const Caller& who) {
  using Attached = CallerExecutor<boost::asio::any_io_executor>;
  if (const auto* attached = ex.target<Attached>()) return *attached->caller() == who;
  if (const auto* strand = ex.target<boost::asio::strand<Attached>>())
    return *strand->get_inner_executor().caller() == who;
  return false;
}

// The executor `ex` with `caller` attached, as the executor type coroutines use.
inline boost::asio::any_io_executor with_caller(boost::asio::any_io_executor ex, Caller caller) {
  return CallerExecutor<boost::asio::any_io_executor>(std::move(ex),
                                                      std::make_shared<const Caller>(std::move(caller)));
}

}  // namespace tavik::rpc::detail
