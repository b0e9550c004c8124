/*
 * Drives a coroutine through two awaited steps and checks that a success is unwrapped and a
 * failure ends the coroutine, its error converted to the coroutine's own error type. Each table
 * row goes through `run`, which gives `use_steps` a fresh io_context and brings back both the
 * result and the count of statements reached.
 */
#include "base/co_try.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <expected>
#include <memory>
#include <string>

namespace tavik {
namespace {

namespace asio = boost::asio;

struct StepError {
  std::string text;
};
// The implicit conversion from StepError leaves its mark in the text: "negative" arrives as "high:
// negative".
struct CallError {
  CallError(StepError e) : text("high: " + e.text) {}
  std::string text;
};

// Each step suspends its caller, as the engine's awaited calls do.
asio::awaitable<std::expected<std::unique_ptr<int>, StepError>> make(int v) {
  if (v < 0) co_return std::unexpected(StepError{"negative"});
  co_return std::make_unique<int>(v * 2);
}
asio::awaitable<std::expected<void, StepError>> check_step(bool ok) {
  if (!ok) co_return std::unexpected(StepError{"not ok"});
  co_return std::expected<void, StepError>();
}

// `steps` counts the statements reached, so a failure is seen to stop the
// coroutine where it happened.
asio::awaitable<std::expected<int, CallError>> use_steps(int v, bool ok, int& steps) {
  TAVIK_CO_TRY(made, co_await make(v));
  ++steps;
  TAVIK_CO_TRY_VOID(co_await check_step(ok));
  ++steps;
  // `made` is the move-only pointer, already out of its expected: for v = 3 it holds 6, so the
  // result is 7.
  co_return *made + 1;
}

std::expected<int, CallError> run(int v, bool ok, int& steps) {
  asio::io_context io;
  // `steps` is held by reference, which is sound because `io.run()` returns only after the
  // coroutine has finished.
  auto result = asio::co_spawn(io, use_steps(v, ok, steps), asio::use_future);
  io.run();
  return result.get();
}

TEST(CoTry, UnwrapsValuesAndReturnsConvertedErrors) {
  struct Case {
    int v;
    bool ok;
    std::expected<int, std::string> want;
    int steps;
  };
  const Case cases[] = {
      {3, true, 7, 2},
      {-1, true, std::unexpected("high: negative"), 0},
      {3, false, std::unexpected("high: not ok"), 1},
  };
  for (const Case& c : cases) {
    int steps = 0;
    auto got = run(c.v, c.ok, steps);
    // CallError has no equality operator, so the error is reduced to its text before comparing.
    const std::expected<int, std::string> seen =
        got ? std::expected<int, std::string>(*got) : std::unexpected(got.error().text);
    EXPECT_EQ(seen, c.want) << c.v << " " << c.ok;
    EXPECT_EQ(steps, c.steps) << c.v << " " << c.ok;
  }
}

}  // namespace
}  // namespace tavik
