/*
 * Checks diff_chars on seeded random texts from two sides. Replaying the script on the old text
 * must yield the new one, and the script's summed length must equal the distance from a quadratic
 * LCS table, so a correct but wasteful script fails too.
 */
#include "crdt/text_diff.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tavik::crdt::detail {
namespace {

// With insertions and deletions as the two edits, each character outside the longest common
// subsequence costs one: "abc" to "abd" shares 2, giving 3 + 3 - 4 = 2.
std::size_t distance_by_table(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j)
      lcs[i + 1][j + 1] = a[i] == b[j] ? lcs[i][j] + 1 : std::max(lcs[i][j + 1], lcs[i + 1][j]);
  return a.size() + b.size() - 2 * lcs[a.size()][b.size()];
}

std::vector<char32_t> apply(const std::vector<char32_t>& a, const std::vector<char32_t>& b,
                            const std::vector<TextEdit>& edits) {
  std::vector<char32_t> out = a;
  // Edits name positions in the untouched old text, so shift maps them into out: after deleting 2
  // at 0, old position 5 is index 3.
  std::ptrdiff_t shift = 0;
  std::size_t last = 0;
  for (const TextEdit& e : edits) {
    EXPECT_GE(e.old_pos, last);  // ordered by position in the old text
    last = e.old_pos;
    auto at = out.begin() + static_cast<std::ptrdiff_t>(e.old_pos) + shift;
    if (e.insert) {
      out.insert(at, b.begin() + static_cast<std::ptrdiff_t>(e.new_pos),
                 b.begin() + static_cast<std::ptrdiff_t>(e.new_pos + e.len));
      shift += static_cast<std::ptrdiff_t>(e.len);
    } else {
      out.erase(at, at + static_cast<std::ptrdiff_t>(e.len));
      shift -= static_cast<std::ptrdiff_t>(e.len);
    }
  }
  return out;
}

TEST(CrdtTextDiff, RandomTextsGetAMinimalScript) {
  std::mt19937 rng(17);
  for (int round = 0; round < 400; ++round) {
    auto text = [&](std::size_t max, char32_t alphabet) {
      std::vector<char32_t> s(rng() % (max + 1));
      for (auto& c : s) c = U'a' + static_cast<char32_t>(rng() % alphabet);
      return s;
    };
    std::vector<char32_t> a = text(40, 1 + round % 6);
    std::vector<char32_t> b = round % 3 == 0 ? a : text(40, 1 + round % 6);
    // U'🙂' lies outside the generated alphabet, so this single replacement costs exactly 2.
    if (round % 3 == 0 && !b.empty()) b[rng() % b.size()] = U'🙂';
    auto edits = diff_chars(a, b);
    EXPECT_EQ(apply(a, b, edits), b) << "round " << round;
    std::size_t total = 0;
    for (const auto& e : edits) total += e.len;
    EXPECT_EQ(total, distance_by_table(a, b)) << "round " << round;
  }
}

}  // namespace
}  // namespace tavik::crdt::detail
