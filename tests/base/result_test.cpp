/*
 * Checks that TAVIK_TRY gives the value of a std::expected, or else returns from the enclosing
 * function with the error converted to that function's error type.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavik {
namespace {

struct LowError { std::string text; };
struct HighError {
  // Left implicit, so that a LowError can turn into a HighError; the prefix shows that it did.
  HighError(LowError e) : text("high: " + e.text) {}
  std::string text;
};

std::expected<int, LowError> parse(int v) {
  if (v < 0) return std::unexpected(LowError{"negative"});
  return v * 2;
}
std::expected<void, LowError> check(bool ok) {
  if (!ok) return std::unexpected(LowError{"not ok"});
  return {};
}

std::expected<int, HighError> use(int v, bool ok) {
  int doubled = TAVIK_TRY(parse(v));
  TAVIK_TRY(check(ok));
  return doubled + 1;
}

TEST(Try, UnwrapsValuesAndConvertsErrors) {
  EXPECT_EQ(use(3, true).value(), 7);
  EXPECT_EQ(use(-1, true).error().text, "high: negative");
  EXPECT_EQ(use(3, false).error().text, "high: not ok");
}

}  // namespace
}  // namespace tavik
