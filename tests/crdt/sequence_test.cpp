#include "crdt/sequence.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tavik::crdt::detail {
namespace {

// The visible elements, as the list values they index.
std::vector<std::uint32_t> contents(const Sequence& s) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t x = s.first(); x != kNone; x = s.node(x).next) {
    const SeqNode& n = s.node(x);
    if (!n.deleted)
      for (std::uint32_t k = 0; k < n.len; ++k) out.push_back(n.content + k);
  }
  return out;
}

// Thousands of edits against a plain vector, checking every cached count
// (chunks, cursors, runs) after each one.
TEST(CrdtSequence, LocalEditsMatchAPlainVector) {
  std::string arena;
  std::vector<PeerId> peers{42};
  SeqContext ctx{&arena, &peers};
  for (unsigned seed : {1u, 2u, 3u}) {
    Sequence seq(SeqKind::List, &ctx);
    std::vector<std::uint32_t> model;
    std::mt19937 rng(seed);
    Counter counter = 0;
    std::uint32_t value = 0;
    for (int step = 0; step < 3000; ++step) {
      if (!model.empty() && rng() % 3 == 0) {
        std::size_t pos = rng() % model.size();
        std::size_t len = 1 + rng() % std::min<std::size_t>(5, model.size() - pos);
        std::vector<IdSpan> removed;
        seq.local_delete(pos, len, removed);
        std::uint32_t total = 0;
        for (const auto& r : removed) total += r.len;
        ASSERT_EQ(total, len);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos),
                    model.begin() + static_cast<std::ptrdiff_t>(pos + len));
      } else {
        // Mostly typing on from the last place, sometimes jumping elsewhere.
        std::size_t pos = rng() % 4 ? std::min(model.size(), static_cast<std::size_t>(rng() % (model.size() + 1)))
                                    : model.size();
        std::uint32_t len = 1 + rng() % 3;
        seq.local_insert(pos, 0, counter, static_cast<std::uint32_t>(counter), len, value, 0);
        for (std::uint32_t k = 0; k < len; ++k)
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos + k), value + k);
        counter += static_cast<Counter>(len);
        value += len;
      }
      ASSERT_EQ(seq.check(), "") << "seed " << seed << " step " << step;
      ASSERT_EQ(seq.len(), model.size());
      if (step % 97 == 0) {
        ASSERT_EQ(contents(seq), model) << "seed " << seed << " step " << step;
      }
      if (!model.empty() && step % 13 == 0) {
        std::size_t pos = rng() % model.size();
        auto loc = seq.find_visible(pos);
        EXPECT_EQ(seq.node(loc.node).content + loc.offset, model[pos]);
      }
    }
    EXPECT_EQ(contents(seq), model);
  }
}

}  // namespace
}  // namespace tavik::crdt::detail
