#include "base/id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace tavik::base {
namespace {

TEST(NewId, IsAVersion4UuidAndUnique) {
  auto is_uuid_v4 = [](const std::string& s) {
    if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos)
      return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_id();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

// The kernel hands out at most 32 MiB a call: a larger ask is filled to its
// last byte, by as many calls as it takes.
TEST(RandomBytes, FillsAnAskLargerThanOneKernelCall) {
  constexpr std::size_t kOneCall = 32u << 20;
  std::vector<std::uint8_t> buffer(kOneCall + 4096, 0);
  random_bytes(buffer.data(), buffer.size());
  auto tail = std::span(buffer).last(4096);
  EXPECT_GT(std::count_if(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }), 3500);
}

}  // namespace
}  // namespace tavik::base
