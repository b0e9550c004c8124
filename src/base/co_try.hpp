#pragma once
// TAVIK_TRY for coroutines. TAVIK_TRY is a statement expression, which g++ 12
// miscompiles inside a coroutine, so these are plain statements instead:
//
//   TAVIK_CO_TRY(chat, co_await load_chat(id));   // declares `chat`, the value
//   TAVIK_CO_TRY_VOID(co_await save(chat));       // a void result, or one whose value is not needed
//
// A failure is returned to the coroutine's caller with `co_return`; the
// caller's result converts the error through its own converting
// constructors, as TAVIK_TRY's does. A failure that needs more than that
// (another text, a log line, a clean-up) is written out by hand.

#include <expected>
#include <utility>

// Declares `var` in the enclosing scope, so it cannot be wrapped in a block;
// the result it was taken from stays beside it, named after it.
#define TAVIK_CO_TRY(var, expr)                                           \
  auto tavik_co_try_##var##_ = (expr);                                    \
  if (!tavik_co_try_##var##_.has_value())                                 \
    co_return std::unexpected(std::move(tavik_co_try_##var##_).error()); \
  auto var = std::move(*tavik_co_try_##var##_)

#define TAVIK_CO_TRY_VOID(expr)                                          \
  do {                                                                   \
    auto tavik_co_try_result_ = (expr);                                  \
    if (!tavik_co_try_result_.has_value())                               \
      co_return std::unexpected(std::move(tavik_co_try_result_).error()); \
  } while (false)
