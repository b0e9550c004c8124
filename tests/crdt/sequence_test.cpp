#include "crdt/sequence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>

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

// One edit of a small sequence; identities' counters double as lamport
// stamps, and an element's value is `value` plus its place in the run.
struct Edit {
  enum Kind { LocalInsert, LocalDelete, RemoteInsert, RemoteDelete, Show, Hide } kind;
  std::uint64_t pos = 0;  // local edits
  std::uint32_t peer = 0;
  Counter counter = 0;
  std::uint32_t len = 1;
  std::uint32_t value = 0;
  ElemId origin;          // remote inserts
  bool deleted = false;   // remote inserts
};

Edit local_insert(std::uint64_t pos, Counter counter, std::uint32_t len, std::uint32_t value) {
  return Edit{Edit::LocalInsert, pos, 0, counter, len, value};
}
Edit local_delete(std::uint64_t pos, std::uint32_t len) { return Edit{Edit::LocalDelete, pos, 0, 0, len}; }
Edit remote_insert(ElemId origin, std::uint32_t peer, Counter counter, std::uint32_t len, std::uint32_t value,
                   bool deleted = false) {
  return Edit{Edit::RemoteInsert, 0, peer, counter, len, value, origin, deleted};
}
Edit remote_delete(std::uint32_t peer, Counter counter, std::uint32_t len) {
  return Edit{Edit::RemoteDelete, 0, peer, counter, len};
}
Edit show(bool visible, Counter counter) { return Edit{visible ? Edit::Show : Edit::Hide, 0, 0, counter}; }

// A sequence of one run keeps it without nodes: every edit such a sequence
// takes, those that keep it one run and those that make it grow, leaves the
// counts, the order and every identity where a plain model has them.
TEST(CrdtSequence, OneRunSequencesThroughTheEditsTheyTake) {
  std::string arena;
  std::vector<PeerId> peers{42, 43};
  SeqContext ctx{&arena, &peers};
  const ElemId start;
  struct Case {
    const char* name;
    SeqKind kind;
    std::vector<Edit> edits;
    std::vector<std::uint32_t> visible;
  };
  const Case cases[] = {
      {"typed on", SeqKind::List, {local_insert(0, 0, 3, 0), local_insert(3, 3, 2, 3)}, {0, 1, 2, 3, 4}},
      {"typed before", SeqKind::List, {local_insert(0, 0, 3, 0), local_insert(0, 3, 1, 3)}, {3, 0, 1, 2}},
      {"typed inside", SeqKind::List, {local_insert(0, 0, 4, 0), local_insert(2, 4, 1, 4)}, {0, 1, 4, 2, 3}},
      {"cut whole", SeqKind::List, {local_insert(0, 0, 3, 0), local_delete(0, 3)}, {}},
      {"cut whole, typed again", SeqKind::List,
       {local_insert(0, 0, 3, 0), local_delete(0, 3), local_insert(0, 3, 2, 3)}, {3, 4}},
      {"cut in the middle", SeqKind::List, {local_insert(0, 0, 5, 0), local_delete(1, 2)}, {0, 3, 4}},
      {"cut at the end", SeqKind::List, {local_insert(0, 0, 5, 0), local_delete(3, 2)}, {0, 1, 2}},
      {"remote run continued", SeqKind::List,
       {remote_insert(start, 1, 0, 2, 0), remote_insert(ElemId{1, 1}, 1, 2, 2, 2)}, {0, 1, 2, 3}},
      {"remote run deleted whole, then continued", SeqKind::List,
       {remote_insert(start, 0, 0, 3, 0), remote_delete(0, 0, 3), remote_insert(ElemId{0, 2}, 0, 3, 2, 3)}, {3, 4}},
      {"remote delete inside", SeqKind::List, {remote_insert(start, 0, 0, 4, 0), remote_delete(0, 1, 2)}, {0, 3}},
      {"remote delete of what is not here", SeqKind::List,
       {remote_insert(start, 0, 0, 2, 0), remote_delete(0, 5, 3), remote_delete(1, 0, 1)}, {0, 1}},
      // At one origin the greater stamp goes first: peer 1's counters are greater.
      {"concurrent runs at the start", SeqKind::List,
       {remote_insert(start, 1, 5, 2, 0), remote_insert(start, 0, 1, 1, 2)}, {0, 1, 2}},
      {"remote run inside", SeqKind::List,
       {remote_insert(start, 0, 0, 3, 0), remote_insert(ElemId{0, 0}, 1, 9, 1, 3)}, {0, 3, 1, 2}},
      {"hidden, then shown", SeqKind::Movable, {remote_insert(start, 0, 0, 1, 0, true), show(true, 0)}, {0}},
      {"shown, then hidden", SeqKind::Movable, {local_insert(0, 0, 1, 0), show(false, 0)}, {}},
      {"a second element", SeqKind::Movable, {local_insert(0, 0, 1, 0), local_insert(0, 1, 1, 1)}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sequence seq(c.kind, &ctx);
    // Every element made, by identity, and whether it is deleted.
    std::vector<std::pair<ElemId, std::uint32_t>> made;
    for (const Edit& e : c.edits) {
      switch (e.kind) {
        case Edit::LocalInsert:
          seq.local_insert(e.pos, e.peer, e.counter, static_cast<std::uint32_t>(e.counter), e.len, e.value, 0);
          break;
        case Edit::LocalDelete: {
          std::vector<IdSpan> removed;
          seq.local_delete(e.pos, e.len, removed);
          break;
        }
        case Edit::RemoteInsert:
          ASSERT_TRUE(seq.remote_insert(e.origin, e.peer, e.counter, static_cast<std::uint32_t>(e.counter), e.len,
                                        e.value, 0, e.deleted));
          break;
        case Edit::RemoteDelete: seq.remote_delete(e.peer, e.counter, e.len); break;
        case Edit::Show:
        case Edit::Hide: seq.set_visible(ElemId{e.peer, e.counter}, e.kind == Edit::Show); break;
      }
      if (e.kind == Edit::LocalInsert || e.kind == Edit::RemoteInsert)
        for (std::uint32_t k = 0; k < e.len; ++k)
          made.emplace_back(ElemId{e.peer, e.counter + static_cast<Counter>(k)}, e.value + k);
      ASSERT_EQ(seq.check(), "");
    }
    EXPECT_EQ(contents(seq), c.visible);
    EXPECT_EQ(seq.len(), c.visible.size());
    for (const auto& [id, value] : made) {
      auto loc = seq.lookup(id);
      ASSERT_TRUE(loc) << value;
      EXPECT_EQ(seq.node(loc->node).content + loc->offset, value);
      auto at = std::find(c.visible.begin(), c.visible.end(), value);
      auto index = seq.visible_index(id);
      ASSERT_EQ(index.has_value(), at != c.visible.end()) << value;
      if (index) {
        EXPECT_EQ(*index, static_cast<std::uint64_t>(at - c.visible.begin()));
        EXPECT_EQ(seq.node(seq.find_visible(*index).node).deleted, 0u);
      }
    }
    EXPECT_FALSE(seq.lookup(ElemId{0, 100}));
  }
}

// An element made by a remote peer, as every replica must end up holding it.
struct Made {
  ElemId id;
  std::uint32_t lamport;
  std::uint32_t value;
  bool deleted = false;
};

struct RemoteOp {
  bool insert;
  ElemId origin;  // inserts
  std::uint32_t peer;
  Counter counter;
  std::uint32_t lamport;
  std::uint32_t len;
  std::uint32_t value;
};

// Random runs from three peers, many of them at one origin (the start or the
// first element) so that concurrent inserts are ordered by their stamps, and
// deletes of spans that may cross runs and identities held elsewhere.
std::vector<RemoteOp> remote_ops(std::mt19937& rng, int count, std::vector<Made>& made) {
  std::vector<RemoteOp> ops;
  std::vector<Counter> next_counter(3, 0);
  std::vector<std::uint32_t> last_lamport(3, 0);
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    if (!made.empty() && rng() % 4 == 0) {
      const Made& m = made[rng() % made.size()];
      // Only identities made by now: later ones of the peer stay.
      auto len = std::min<Counter>(1 + static_cast<Counter>(rng() % 4), next_counter[m.id.peer] - m.id.counter);
      ops.push_back(RemoteOp{false, {}, m.id.peer, m.id.counter, 0, static_cast<std::uint32_t>(len), 0});
      continue;
    }
    auto peer = static_cast<std::uint32_t>(rng() % 3);
    ElemId origin;
    std::uint32_t origin_lamport = 0;
    unsigned pick = rng() % 5;
    if (!made.empty() && pick >= 1) {
      const Made& m = made[pick == 1 ? 0 : rng() % made.size()];
      origin = m.id;
      origin_lamport = m.lamport;
    }
    std::uint32_t lamport = std::max(origin_lamport, last_lamport[peer]) + 1 + static_cast<std::uint32_t>(rng() % 2);
    auto len = 1 + static_cast<std::uint32_t>(rng() % 3);
    RemoteOp op{true, origin, peer, next_counter[peer], lamport, len, value};
    for (std::uint32_t k = 0; k < len; ++k)
      made.push_back(Made{ElemId{peer, op.counter + static_cast<Counter>(k)}, lamport + k, value + k});
    // Now and then the peer's next counters go to other containers.
    next_counter[peer] += static_cast<Counter>(len + rng() % 2);
    last_lamport[peer] = lamport + len - 1;
    value += len;
    ops.push_back(op);
  }
  return ops;
}

// The identities of a delete that exist anywhere.
bool delete_ready(const Sequence& seq, const RemoteOp& op, const std::vector<Made>& made) {
  for (const Made& m : made)
    if (m.id.peer == op.peer && m.id.counter >= op.counter &&
        m.id.counter < op.counter + static_cast<Counter>(op.len) && !seq.lookup(m.id))
      return false;
  return true;
}

// Sequences of every size, from one run past several chunks, built by
// replicas that receive the same runs in different orders: both agree, every
// cached count holds after each step, and every identity is found where its
// element is, whichever form the sequence has reached.
TEST(CrdtSequence, ReplicasAgreeAndFindEveryIdentityAsTheyGrow) {
  std::string arena;
  std::vector<PeerId> peers{7, 3, 11};
  SeqContext ctx{&arena, &peers};
  for (int count : {1, 2, 3, 5, 40, 63, 64, 65, 66, 130, 400}) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE("ops " + std::to_string(count) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed * 1000 + static_cast<unsigned>(count));
      std::vector<Made> made;
      std::vector<RemoteOp> ops = remote_ops(rng, count, made);

      // In the order made, which is causal.
      Sequence a(SeqKind::List, &ctx);
      std::uint64_t removed = 0;
      for (const RemoteOp& op : ops) {
        if (op.insert) {
          ASSERT_TRUE(a.remote_insert(op.origin, op.peer, op.counter, op.lamport, op.len, op.value, 0, false));
        } else {
          removed += a.remote_delete(op.peer, op.counter, op.len);
          for (Made& m : made)
            if (m.id.peer == op.peer && m.id.counter >= op.counter &&
                m.id.counter < op.counter + static_cast<Counter>(op.len))
              m.deleted = true;
        }
        ASSERT_EQ(a.check(), "");
      }
      auto deleted = static_cast<std::uint64_t>(std::count_if(made.begin(), made.end(), [](const Made& m) { return m.deleted; }));
      EXPECT_EQ(removed, deleted);
      EXPECT_EQ(a.len(), made.size() - deleted);

      // Shuffled: a run waits for its origin, a delete for what it removes.
      Sequence b(SeqKind::List, &ctx);
      std::vector<RemoteOp> pending = ops;
      std::shuffle(pending.begin(), pending.end(), rng);
      while (!pending.empty()) {
        std::size_t before = pending.size();
        std::erase_if(pending, [&](const RemoteOp& op) {
          if (op.insert) return b.remote_insert(op.origin, op.peer, op.counter, op.lamport, op.len, op.value, 0, false);
          if (!delete_ready(b, op, made)) return false;
          b.remote_delete(op.peer, op.counter, op.len);
          return true;
        });
        ASSERT_LT(pending.size(), before) << "no run could be placed";
        ASSERT_EQ(b.check(), "");
      }

      std::vector<std::uint32_t> order = contents(a);
      ASSERT_EQ(contents(b), order);
      for (Sequence* seq : {&a, &b}) {
        for (const Made& m : made) {
          auto loc = seq->lookup(m.id);
          ASSERT_TRUE(loc);
          EXPECT_EQ(seq->node(loc->node).content + loc->offset, m.value);
          EXPECT_EQ(seq->node(loc->node).deleted, m.deleted);
          auto index = seq->visible_index(m.id);
          ASSERT_EQ(index.has_value(), !m.deleted);
          if (index) {
            EXPECT_EQ(order[*index], m.value);
          }
        }
        EXPECT_FALSE(seq->lookup(ElemId{0, 1 << 20}));
        EXPECT_FALSE(seq->lookup(ElemId{5, 0}));
      }
    }
  }
}

// Movable lists keep one node per element and show or hide it in place: the
// visible indexes follow a plain model while the list grows from its inline
// node through one chunk to many.
TEST(CrdtSequence, MovableElementsShownAndHiddenAcrossEveryForm) {
  std::string arena;
  std::vector<PeerId> peers{42};
  SeqContext ctx{&arena, &peers};
  Sequence seq(SeqKind::Movable, &ctx);
  struct Elem {
    ElemId id;
    bool visible;
  };
  std::vector<Elem> model;  // document order
  std::mt19937 rng(9);
  Counter counter = 0;
  auto visible_count = [&] {
    return static_cast<std::uint64_t>(std::count_if(model.begin(), model.end(), [](const Elem& e) { return e.visible; }));
  };
  for (int step = 0; step < 600; ++step) {
    if (!model.empty() && rng() % 3 == 0) {
      Elem& e = model[rng() % model.size()];
      e.visible = !e.visible;
      seq.set_visible(e.id, e.visible);
    } else {
      std::uint64_t pos = rng() % (visible_count() + 1);
      // A new element goes right after the visible one before it.
      std::size_t at = 0;
      for (std::uint64_t seen = 0; seen < pos; ++at)
        if (model[at].visible) ++seen;
      seq.local_insert(pos, 0, counter, static_cast<std::uint32_t>(counter), 1, static_cast<std::uint32_t>(counter), 0);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), Elem{ElemId{0, counter}, true});
      ++counter;
    }
    ASSERT_EQ(seq.check(), "") << "step " << step;
    ASSERT_EQ(seq.len(), visible_count()) << "step " << step;
    if (step < 80 || step % 37 == 0) {
      std::uint64_t index = 0;
      for (const Elem& e : model) {
        auto got = seq.visible_index(e.id);
        ASSERT_EQ(got.has_value(), e.visible) << "step " << step;
        if (e.visible) {
          EXPECT_EQ(*got, index) << "step " << step;
          auto loc = seq.find_visible(index);
          EXPECT_EQ(seq.node(loc.node).counter, e.id.counter);
          ++index;
        }
      }
    }
  }
}

// A text typed, edited in the middle (splitting runs) and cut, in characters
// of one to four bytes: the visible characters and bytes match a plain model
// through every form the sequence takes.
TEST(CrdtSequence, TextEditsInEveryFormMatchAPlainString) {
  std::string arena;
  std::vector<PeerId> peers{42};
  SeqContext ctx{&arena, &peers};
  constexpr std::string_view kChars[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  Sequence seq(SeqKind::Text, &ctx);
  std::vector<std::string_view> model;  // one character each
  std::mt19937 rng(5);
  Counter counter = 0;
  std::uint64_t cursor = 0;
  for (int step = 0; step < 1500; ++step) {
    if (!model.empty() && rng() % 4 == 0) {
      std::size_t pos = rng() % model.size();
      std::size_t len = 1 + rng() % std::min<std::size_t>(4, model.size() - pos);
      std::vector<IdSpan> removed;
      seq.local_delete(pos, len, removed);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos), model.begin() + static_cast<std::ptrdiff_t>(pos + len));
      cursor = pos;
    } else {
      // Typing on where the last edit was, now and then somewhere else.
      if (rng() % 5 == 0 || cursor > model.size()) cursor = rng() % (model.size() + 1);
      auto chars = 1 + static_cast<std::uint32_t>(rng() % 3);
      auto content = static_cast<std::uint32_t>(arena.size());
      for (std::uint32_t k = 0; k < chars; ++k) {
        std::string_view c = kChars[rng() % 4];
        arena += c;
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(cursor + k), c);
      }
      seq.local_insert(cursor, 0, counter, static_cast<std::uint32_t>(counter), chars, content,
                       static_cast<std::uint32_t>(arena.size() - content));
      counter += static_cast<Counter>(chars);
      cursor += chars;
    }
    ASSERT_EQ(seq.check(), "") << "step " << step;
    ASSERT_EQ(seq.len(), model.size()) << "step " << step;
    std::string want;
    for (std::string_view c : model) want += c;
    ASSERT_EQ(seq.bytes(), want.size()) << "step " << step;
    if (step < 100 || step % 29 == 0) {
      std::string got;
      for (std::uint32_t x = seq.first(); x != kNone; x = seq.node(x).next)
        if (!seq.node(x).deleted) got.append(arena, seq.node(x).content, seq.node(x).bytes);
      ASSERT_EQ(got, want) << "step " << step;
      if (!model.empty()) {
        std::size_t pos = rng() % model.size();
        auto loc = seq.find_visible(pos);
        const SeqNode& n = seq.node(loc.node);
        EXPECT_EQ(std::string_view(arena).substr(n.content + seq.byte_offset(n, loc.offset), model[pos].size()),
                  model[pos]);
      }
    }
  }
}

}  // namespace
}  // namespace tavik::crdt::detail
