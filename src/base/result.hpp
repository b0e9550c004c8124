#pragma once
// Failures are values: every module returns std::expected<T, ModuleError>.
// TAVIK_TRY(expr) unwraps a successful result or returns its error to the
// caller, converting it when the caller's error type is constructible from it.

#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace tavik::detail {

template <class T, class E>
T unwrap_value(std::expected<T, E>&& r) {
  return std::move(r).value();
}

template <class E>
void unwrap_value(std::expected<void, E>&&) {}

}  // namespace tavik::detail

#define TAVIK_TRY(expr)                                          \
  ({                                                             \
    auto tavik_try_result_ = (expr);                             \
    if (!tavik_try_result_.has_value())                          \
      return std::unexpected(std::move(tavik_try_result_).error()); \
    ::tavik::detail::unwrap_value(std::move(tavik_try_result_)); \
  })

namespace tavik::base {

// The text of a caught exception, for the places that turn a task's
// exception back into a value.
inline std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace tavik::base
