// The document's index of containers by key: every key stored stays found,
// with the index it was first given, through every growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "crdt/state.hpp"

namespace tavik::crdt::detail {
namespace {

TEST(CrdtIndexMap, KeepsTheFirstIndexOfEveryKeyThroughGrowth) {
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> keys;
  // Keys shaped as containers' (peer, kind, counter), runs of counters and
  // scattered ones, with repeats.
  for (std::uint64_t peer = 0; peer < 4; ++peer)
    for (std::uint64_t kind = 0; kind < 4; ++kind)
      for (std::uint64_t counter = 0; counter < 3000; counter += 1 + kind)
        keys.push_back((peer << 33) | (kind << 31) | counter);
  for (int i = 0; i < 20000; ++i) keys.push_back(rng());
  for (int i = 0; i < 5000; ++i) keys.push_back(keys[rng() % keys.size()]);
  std::shuffle(keys.begin(), keys.end(), rng);

  IndexMap map;
  std::unordered_map<std::uint64_t, std::uint32_t> want;
  EXPECT_FALSE(map.find(keys[0]));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto [index, stored] = map.try_emplace(keys[i], static_cast<std::uint32_t>(i));
    auto [it, fresh] = want.try_emplace(keys[i], static_cast<std::uint32_t>(i));
    ASSERT_EQ(stored, fresh) << i;
    ASSERT_EQ(index, it->second) << i;
    if (i % 997 == 0) map.reserve(map.size() + i % 5000);  // reserving keeps what is there
  }
  EXPECT_EQ(map.size(), want.size());
  for (const auto& [key, index] : want) ASSERT_EQ(map.find(key), index) << key;
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t other = rng();
    EXPECT_EQ(map.find(other).has_value(), want.contains(other));
  }
}

}  // namespace
}  // namespace tavik::crdt::detail
