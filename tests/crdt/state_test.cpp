// The document's index of containers by key: every key stored stays found,
// with the index it was first given, through every growth. The operation
// log: sealed operations read back and are found as the plain ones were,
// and documents whose logs seal at any point export byte for byte what
// documents that never seal do, and what this library has always exported
// for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/codec.hpp"
#include "crdt/doc.hpp"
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

// Containers made in the order of their counters, with gaps, some counters
// made in several kinds, and a few out of that order: each is found by its
// creator, counter and kind, however far from the newest, and nothing else
// is, in documents of every length around the few newest that are looked
// for from the end.
TEST(CrdtContainers, EveryContainerIsFoundByItsNameAndNoOtherIs) {
  const ContainerKind kinds[] = {ContainerKind::Map, ContainerKind::List, ContainerKind::Text};
  // Where the i-th container is made: evenly through the history, in
  // bursts far apart (a few edits make many containers, then a long run of
  // typing makes none), and ever further apart.
  struct Spread {
    const char* what;
    Counter (*counter)(std::size_t i);
  };
  const Spread spreads[] = {
      {"evenly", [](std::size_t i) { return static_cast<Counter>(3 * i + 1); }},
      {"in bursts", [](std::size_t i) { return static_cast<Counter>(i % 50 + i / 50 * 1'000'000 + 1); }},
      {"further and further apart", [](std::size_t i) { return static_cast<Counter>(i * i * 7 + 1); }},
      {"all but the last close together",
       [](std::size_t i) { return static_cast<Counter>(i + 1 + (i == 2999 ? 1'000'000'000 : 0)); }},
  };
  for (const Spread& spread : spreads) {
    for (const std::size_t made : {1u, 2u, 63u, 64u, 65u, 127u, 128u, 129u, 3000u}) {
      SCOPED_TRACE(std::string(spread.what) + " " + std::to_string(made));
      DocState st;
      const std::uint32_t peer = st.intern_peer(42);
      std::vector<std::pair<Counter, ContainerKind>> named;
      std::vector<std::uint32_t> index;
      std::set<Counter> counters;
      for (std::size_t i = 0; i < made; ++i) {
        const Counter counter = spread.counter(i);
        counters.insert(counter);
        named.emplace_back(counter, kinds[i % 3]);
        if (i % 10 == 4) named.emplace_back(counter, kinds[(i + 1) % 3]);
      }
      // A few older than the newest when they are made.
      if (made > 2) named.emplace_back(Counter{0}, ContainerKind::Map);
      for (const auto& [counter, kind] : named) index.push_back(st.intern_normal(peer, counter, kind));
      for (std::size_t i = 0; i < named.size(); ++i) {
        const auto& [counter, kind] = named[i];
        ASSERT_EQ(st.find_normal(peer, counter, kind), index[i]) << counter;
        ASSERT_EQ(st.intern_normal(peer, counter, kind), index[i]) << counter;
      }
      for (std::size_t i = 0; i < made; ++i) {
        const Counter counter = spread.counter(i);
        if (!counters.contains(counter + 1)) {
          EXPECT_FALSE(st.find_normal(peer, counter + 1, kinds[i % 3])) << counter;
        }
        if (!counters.contains(counter - 1) && counter > 1) {
          EXPECT_FALSE(st.find_normal(peer, counter - 1, kinds[i % 3])) << counter;
        }
        if (i % 10 != 4) {
          EXPECT_FALSE(st.find_normal(peer, counter, kinds[(i + 1) % 3])) << counter;
        }
      }
      EXPECT_FALSE(st.find_normal(peer, *counters.rbegin() + 1, ContainerKind::Map));
      EXPECT_FALSE(st.find_normal(st.intern_peer(43), 1, ContainerKind::Map));
    }
  }
}

// Sets how many plain operations a log keeps, for the life of the fixture.
class CrdtOpLog : public ::testing::Test {
 protected:
  ~CrdtOpLog() override { set_plain_tail_limit(kept_); }
  const std::size_t kept_ = plain_tail_limit();
};

bool same(const Op& a, const Op& b) {
  return a.container == b.container && a.kind == b.kind && a.reverse == b.reverse && a.counter == b.counter &&
         a.len == b.len && a.ref == b.ref && a.a == b.a && a.b == b.b;
}

TEST_F(CrdtOpLog, SealedOperationsReadAndAreFoundAsPlainOnes) {
  std::mt19937 rng(11);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // Operations of every kind, with the runs a real log has (values and text
  // following each other, inserts after their own element) and fields that
  // predict nothing: far references, extreme numbers, lengths of zero.
  std::vector<LoggedOp> ops;
  Counter counter = 5;
  std::uint32_t value = 0, arena = 0;
  for (int i = 0; i < 3000; ++i) {
    Op op;
    op.container = pick(8) == 0 ? pick(LoggedOp::kContainers) : pick(12);
    op.kind = static_cast<OpKind>(pick(kOpKindCount));
    op.reverse = op.kind == OpKind::SeqDelete && pick(2);
    op.counter = counter;
    const std::uint32_t len = pick(10) == 0 ? pick(100000) : pick(4);
    switch (pick(5)) {
      case 0: break;  // no reference
      case 1: op.ref = ElemId{pick(3), counter - 1}; break;
      case 2: op.ref = ElemId{pick(3), static_cast<Counter>(pick(1u << 31))}; break;
      case 3: op.ref = ElemId{kNone, static_cast<Counter>(pick(7))}; break;
      default: op.ref = ElemId{pick(0xffffffffu), counter}; break;
    }
    op.a = pick(6) == 0 ? static_cast<std::uint32_t>(rng()) : op.kind == OpKind::TextInsert ? arena : value;
    op.b = pick(6) == 0 ? static_cast<std::uint32_t>(rng()) : op.kind == OpKind::TextInsert ? len : value;
    arena += op.b;
    value += 1 + pick(2);
    ops.push_back(LoggedOp::of(op));
    counter += static_cast<Counter>(len);
  }
  const Counter end = counter + 3;
  auto plain = [&](std::size_t i) { return ops[i].op(i + 1 < ops.size() ? ops[i + 1].counter : end); };

  for (std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{63}, std::size_t{64}, std::size_t{300}}) {
    SCOPED_TRACE(limit);
    set_plain_tail_limit(limit);
    OpLog log;
    for (const LoggedOp& op : ops) log.push_back(op);
    ASSERT_EQ(log.size(), ops.size());
    EXPECT_GE(log.sealed(), ops.size() - limit);
    EXPECT_LT(log.sealed(), ops.size());  // the last stays plain
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                           log.sealed() - 1, log.sealed(), ops.size() - 1}) {
      OpLog::Reader reader(log, at, end);
      for (std::size_t i = at; i < ops.size(); ++i) ASSERT_TRUE(same(reader.next(), plain(i))) << at << " " << i;
    }
    for (int k = 0; k < 3000; ++k) {
      std::size_t begin = pick(static_cast<std::uint32_t>(ops.size()));
      std::size_t stop = begin + 1 + pick(static_cast<std::uint32_t>(std::min<std::size_t>(ops.size() - begin, 200)));
      Counter c = ops[begin].counter + static_cast<Counter>(pick(static_cast<std::uint32_t>(end - ops[begin].counter)));
      if (k % 7 == 0) c = ops[begin + pick(static_cast<std::uint32_t>(stop - begin))].counter;
      auto it = std::upper_bound(ops.begin() + static_cast<std::ptrdiff_t>(begin),
                                 ops.begin() + static_cast<std::ptrdiff_t>(stop), c,
                                 [](Counter x, const LoggedOp& op) { return x < op.counter; });
      ASSERT_EQ(log.last_starting_by(begin, stop, c), static_cast<std::size_t>(it - ops.begin()) - 1)
          << begin << " " << stop << " " << c;
    }
    // The last operation is the plain one edits merge into.
    log.back().b += 3;
    OpLog::Reader reader(log, ops.size() - 1, end);
    EXPECT_EQ(reader.next().b, plain(ops.size() - 1).b + 3);
  }
}

// Two devices editing one document in turns, syncing now and then: texts
// typed and erased in runs both ways, maps, lists and movable lists with
// containers inside. What each export gives (snapshots, and updates since
// every version either device had and since cuts inside operations) is
// listed, and so are the values.
struct Exports {
  std::vector<std::string> blobs;
  std::vector<Value> values;
};

Exports two_devices(std::size_t limit) {
  set_plain_tail_limit(limit);
  std::mt19937 rng(3);
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : rng() % n; };
  Doc docs[2] = {Doc::create(), Doc::create()};
  docs[0].set_peer_id(101);
  docs[1].set_peer_id(202);
  std::vector<VersionVector> versions;
  auto ok = [](const auto& r) { EXPECT_TRUE(r.has_value()); };
  for (int step = 0; step < 900; ++step) {
    Doc& d = docs[pick(5) == 0 ? 1 : step / 150 % 2];
    auto text = d.get_text("notes");
    auto list = d.get_list("messages");
    auto queue = d.get_movable_list("queue");
    auto meta = d.get_map("meta");
    switch (pick(12)) {
      case 0: case 1: case 2: {  // typing, mostly at the end
        std::size_t at = pick(3) ? text.len_chars() : pick(text.len_chars() + 1);
        for (std::size_t k = 0, n = 1 + pick(6); k < n; ++k) {
          ok(text.insert(at, pick(9) ? std::string(1, static_cast<char>('a' + pick(26))) : std::string("é")));
          ++at;
          if (pick(3) == 0) d.commit();
        }
        break;
      }
      case 3:  // erasing, backwards or forwards
        if (std::size_t n = text.len_chars(); n > 0) {
          std::size_t at = pick(n);
          const bool back = pick(2);
          for (std::size_t k = 0; k < 1 + pick(4) && text.len_chars() > at; ++k) {
            ok(text.remove(at, 1));
            if (back && at == 0) break;
            if (back) --at;
            if (pick(4) == 0) d.commit();
          }
        }
        break;
      case 4: case 5: {
        auto entry = list.push_container(ContainerKind::Map);
        ok(entry);
        if (!entry) break;
        ok(entry->map().set("role", pick(2) ? "user" : "assistant"));
        auto body = entry->map().insert_container("text", ContainerKind::Text);
        ok(body);
        if (body) ok(body->text().insert(0, "hello " + std::to_string(step)));
        break;
      }
      case 6: ok(meta.set("k" + std::to_string(pick(5)), static_cast<std::int64_t>(step))); break;
      case 7: if (pick(3) == 0) ok(meta.remove("k" + std::to_string(pick(5)))); break;
      case 8: ok(list.insert(pick(list.size() + 1), static_cast<std::int64_t>(step))); break;
      case 9: if (list.size() > 2) ok(list.remove(pick(list.size() - 1), 1 + pick(2))); break;
      case 10: ok(queue.push(static_cast<std::int64_t>(step))); break;
      default:
        if (queue.size() > 1) {
          if (pick(3)) ok(queue.move(pick(queue.size()), pick(queue.size())));
          else ok(queue.remove(pick(queue.size())));
        }
        break;
    }
    if (pick(3) == 0) {
      d.commit();
      versions.push_back(d.version());
    }
    if (pick(40) == 0) {  // the devices sync
      Doc& from = docs[step % 2];
      Doc& to = docs[1 - step % 2];
      ok(to.import(from.export_updates(to.version()).value()));
    }
  }
  ok(docs[1].import(docs[0].export_snapshot().value()));
  ok(docs[0].import(docs[1].export_snapshot().value()));
  Exports ex;
  std::vector<std::string>& out = ex.blobs;
  for (Doc& d : docs) {
    out.push_back(d.export_snapshot().value());
    for (const VersionVector& v : versions) out.push_back(d.export_updates(v).value());
    // Cuts inside operations and changes, every few counters of each peer.
    const VersionVector all = d.version();
    for (const auto& [peer, end] : all.entries())
      for (Counter c = 0; c < end; c += 1 + static_cast<Counter>(pick(9))) {
        VersionVector v = all;
        v.set(peer, c);
        out.push_back(d.export_updates(v).value());
        v = VersionVector();
        v.set(peer, c);
        out.push_back(d.export_updates(v).value());
      }
    for (const char* root : {"notes", "messages", "queue", "meta"}) {
      const ContainerKind kinds[] = {ContainerKind::Text, ContainerKind::List, ContainerKind::MovableList,
                                     ContainerKind::Map};
      for (ContainerKind kind : kinds) ex.values.push_back(d.deep_value(ContainerID::root(root, kind)));
    }
  }
  // A third replica opened from the snapshot seals at the end of its import,
  // then types on.
  Doc third = Doc::create();
  third.set_peer_id(303);
  ok(third.import(out[0]));
  const VersionVector opened = third.version();
  auto text = third.get_text("notes");
  for (int k = 0; k < 40; ++k) {
    ok(text.insert(text.len_chars(), "z"));
    third.commit();
  }
  out.push_back(third.export_snapshot().value());
  out.push_back(third.export_updates(opened).value());
  ex.values.push_back(third.deep_value(ContainerID::root("notes", ContainerKind::Text)));
  return ex;
}

TEST_F(CrdtOpLog, SealedDocumentsExportWhatUnsealedOnesDo) {
  const Exports want = two_devices(kNeverSeal);
  ASSERT_GT(want.blobs.size(), 200u);
  for (std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{17}, std::size_t{256}}) {
    const Exports got = two_devices(limit);
    ASSERT_EQ(got.blobs.size(), want.blobs.size()) << limit;
    for (std::size_t i = 0; i < want.blobs.size(); ++i)
      ASSERT_EQ(got.blobs[i], want.blobs[i]) << "limit " << limit << ", export " << i;
    EXPECT_EQ(got.values, want.values) << limit;
  }
}

// Typing into a document whose log sealed all but its last operation, in
// single characters each committed: each one merges into that operation and
// its change, as it would without sealing, so the blobs come out the same.
TEST_F(CrdtOpLog, TypingMergesIntoTheLastOperationAfterASeal) {
  auto typed = [](std::size_t limit) {
    set_plain_tail_limit(limit);
    Doc doc = Doc::create();
    doc.set_peer_id(9);
    auto text = doc.get_text("notes");
    auto list = doc.get_list("messages");
    std::vector<std::string> out;
    for (int round = 0; round < 6; ++round) {
      EXPECT_TRUE(list.push(static_cast<std::int64_t>(round)).has_value());
      doc.commit();
      const VersionVector before = doc.version();
      for (int k = 0; k < 150; ++k) {
        EXPECT_TRUE(text.insert(text.len_chars(), std::string(1, static_cast<char>('a' + k % 26))).has_value());
        doc.commit();
      }
      for (int k = 0; k < 20; ++k) {  // a run of backspaces
        EXPECT_TRUE(text.remove(text.len_chars() - 1, 1).has_value());
        doc.commit();
      }
      out.push_back(doc.export_updates(before).value());
    }
    out.push_back(doc.export_snapshot().value());
    // Opened elsewhere under the same peer, and typed on.
    Doc again = Doc::create();
    again.set_peer_id(9);
    EXPECT_TRUE(again.import(out.back()).has_value());
    auto more = again.get_text("notes");
    for (int k = 0; k < 30; ++k) {
      EXPECT_TRUE(more.insert(more.len_chars(), "q").has_value());
      again.commit();
    }
    out.push_back(again.export_snapshot().value());
    return out;
  };
  const auto want = typed(kNeverSeal);
  for (std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) EXPECT_EQ(typed(limit), want) << limit;
}

// A long document (two devices, tens of thousands of operations in each
// log) opened from its snapshot, alone or after an earlier part of it that
// leaves its log sealed into the middle of a block: what the opened
// document exports, and what it exports once typed on, is what it exports
// when nothing is sealed.
TEST_F(CrdtOpLog, ALongImportExportsWhatItImported) {
  set_plain_tail_limit(kNeverSeal);
  std::mt19937 rng(5);
  auto pick = [&](std::size_t n) { return rng() % n; };
  Doc docs[2] = {Doc::create(), Doc::create()};
  docs[0].set_peer_id(101);
  docs[1].set_peer_id(202);
  auto ok = [](const auto& r) { ASSERT_TRUE(r.has_value()); };
  std::string early;  // an updates blob of the first operations of both
  std::vector<VersionVector> versions;
  for (int step = 0; step < 90'000; ++step) {
    Doc& d = docs[step % 4 == 0 ? 1 : 0];
    // Map writes between the others keep them from merging into one.
    switch (pick(8)) {
      case 0: ok(d.get_text("notes").insert(d.get_text("notes").len_chars(), pick(2) ? "ab" : "é")); break;
      case 1: case 3: case 5:
        ok(d.get_map("meta").set("k" + std::to_string(pick(7)), static_cast<std::int64_t>(step)));
        break;
      case 2:
        if (auto l = d.get_list("items"); l.size() > 3) ok(l.remove(pick(l.size() - 1), 1));
        break;
      default: ok(d.get_list("items").push(pick(3) ? Value(static_cast<std::int64_t>(step)) : Value("entry " + std::to_string(step)))); break;
    }
    if (pick(40) == 0) d.commit();
    if (step % 20'000 == 0) {
      for (Doc& x : docs) x.commit();
      ok(docs[1].import(docs[0].export_updates(docs[1].version()).value()));
      ok(docs[0].import(docs[1].export_updates(docs[0].version()).value()));
    }
    if (step == 1'001) {
      docs[0].commit();
      early = docs[0].export_updates(VersionVector()).value();
    }
    if (step % 9'973 == 0) {
      docs[0].commit();
      versions.push_back(docs[0].version());
    }
  }
  for (Doc& x : docs) x.commit();
  ok(docs[0].import(docs[1].export_updates(docs[0].version()).value()));
  const std::string snapshot = docs[0].export_snapshot().value();
  const VersionVector all = docs[0].version();
  for (Counter c = 3; c < all.get(101); c += 6'007) {
    VersionVector v = all;
    v.set(101, c);
    versions.push_back(v);
  }

  const auto opened = [&](std::size_t limit, bool after_early) {
    set_plain_tail_limit(limit);
    Doc doc = Doc::create();
    doc.set_peer_id(101);
    std::vector<std::string> out;
    if (after_early) {
      EXPECT_TRUE(doc.import(early).has_value());
      out.push_back(doc.export_snapshot().value());
    }
    EXPECT_TRUE(doc.import(snapshot).has_value());
    out.push_back(doc.export_snapshot().value());
    for (const VersionVector& v : versions) out.push_back(doc.export_updates(v).value());
    auto list = doc.get_list("items");
    for (int k = 0; k < 100; ++k) {
      EXPECT_TRUE(list.push(static_cast<std::int64_t>(k)).has_value());
      if (k % 3 == 0) doc.commit();
    }
    doc.commit();
    out.push_back(doc.export_snapshot().value());
    out.push_back(doc.export_updates(all).value());
    return out;
  };
  for (bool after_early : {false, true}) {
    SCOPED_TRACE(after_early);
    const auto want = opened(kNeverSeal, after_early);
    if (!after_early) {
      EXPECT_TRUE(want[0] == snapshot);
    }
    for (std::size_t limit : {std::size_t{1}, std::size_t{256}}) {
      const auto got = opened(limit, after_early);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(got[i] == want[i]) << "limit " << limit << ", export " << i;
    }
  }
}

// Documents opened from blobs, and what they export afterwards, byte for
// byte: the exports are fingerprinted, and the fingerprints are those of the
// bytes this library has always written for them, however its logs keep
// what an import brings.
std::uint64_t fingerprint(const std::vector<std::string>& blobs) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
  for (const std::string& b : blobs) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(b.size() >> (8 * i)));
    for (char c : b) mix(static_cast<unsigned char>(c));
  }
  return h;
}

// A chat typed on one device: entries with their texts, answers streamed
// in runs, a few words taken back, and map writes between them.
void chat_edits(Doc& d, std::uint32_t seed, int entries) {
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return rng() % n; };
  auto ok = [](const auto& r) { ASSERT_TRUE(r.has_value()); };
  auto list = d.get_list("messages");
  for (int e = 0; e < entries; ++e) {
    auto entry = list.push_container(ContainerKind::Map);
    ok(entry);
    ok(entry->map().set("role", pick(2) ? "user" : "assistant"));
    ok(entry->map().set("seq", static_cast<std::int64_t>(e)));
    auto text = entry->map().insert_container("text", ContainerKind::Text);
    ok(text);
    for (std::size_t k = 0, n = 2 + pick(20); k < n; ++k) {
      ok(text->text().insert(text->text().len_chars(), pick(7) ? "word " : "é "));
      if (pick(4) == 0) d.commit();
    }
    if (pick(3) == 0) ok(text->text().remove(pick(text->text().len_chars()), 1));
    if (pick(5) == 0) ok(entry->map().set("status", "complete"));
    if (pick(9) == 0) ok(d.get_movable_list("queue").push(static_cast<std::int64_t>(e)));
    d.commit();
  }
}

std::vector<std::string> exports_of(Doc& d, const std::vector<VersionVector>& since) {
  std::vector<std::string> out{d.export_snapshot().value()};
  for (const VersionVector& v : since) out.push_back(d.export_updates(v).value());
  return out;
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& b : more) to.push_back(std::move(b));
}

// Opened from a snapshot, then typed on: what it exports before and after.
std::vector<std::string> opened_and_edited(const std::string& snapshot, PeerId peer) {
  std::vector<std::string> out;
  Doc doc = Doc::create();
  doc.set_peer_id(peer);
  EXPECT_TRUE(doc.import(snapshot).has_value());
  const VersionVector opened = doc.version();
  std::vector<VersionVector> cuts{VersionVector()};
  for (const auto& [p, end] : opened.entries()) {
    VersionVector v = opened;
    v.set(p, end / 3);
    cuts.push_back(v);
    v.set(p, end - 1);
    cuts.push_back(v);
  }
  append(out, exports_of(doc, cuts));
  chat_edits(doc, 77, 12);
  cuts.push_back(opened);
  append(out, exports_of(doc, cuts));
  return out;
}

struct OpenedCase {
  const char* name;
  std::vector<std::string> (*exports)();
  std::uint64_t want;
};

const OpenedCase kOpenedCases[] = {
    {"one device's chat",
     [] {
       Doc a = Doc::create();
       a.set_peer_id(101);
       chat_edits(a, 1, 300);
       return opened_and_edited(a.export_snapshot().value(), 303);
     },
     7075685416857307519ull},
    {"a chat of two devices",
     [] {
       Doc a = Doc::create(), b = Doc::create();
       a.set_peer_id(101);
       b.set_peer_id(202);
       for (int round = 0; round < 4; ++round) {
         chat_edits(a, 10 + round, 60);
         chat_edits(b, 20 + round, 40);
         EXPECT_TRUE(b.import(a.export_updates(b.version()).value()).has_value());
         EXPECT_TRUE(a.import(b.export_updates(a.version()).value()).has_value());
       }
       chat_edits(b, 30, 25);  // not yet seen by the first
       EXPECT_TRUE(a.import(b.export_snapshot().value()).has_value());
       return opened_and_edited(a.export_snapshot().value(), 303);
     },
     16869975781981664881ull},
    {"changes that wait for their predecessors",
     [] {
       Doc a = Doc::create();
       a.set_peer_id(101);
       chat_edits(a, 2, 150);
       const VersionVector first = a.version();
       const std::string early = a.export_snapshot().value();
       chat_edits(a, 3, 150);
       const std::string late = a.export_updates(first).value();
       Doc doc = Doc::create();
       doc.set_peer_id(303);
       std::vector<std::string> out;
       const auto waited = doc.import(late);
       EXPECT_TRUE(waited.has_value() && waited->pending && !waited->applied);
       append(out, exports_of(doc, {}));
       const auto resolved = doc.import(early);
       EXPECT_TRUE(resolved.has_value() && resolved->applied && !resolved->pending);
       append(out, exports_of(doc, {VersionVector(), first}));
       append(out, opened_and_edited(out.back(), 404));
       return out;
     },
     789889889541951906ull},
    {"a document opened from one that was opened",
     [] {
       Doc a = Doc::create();
       a.set_peer_id(101);
       chat_edits(a, 4, 250);
       Doc first = Doc::create();
       first.set_peer_id(303);
       EXPECT_TRUE(first.import(a.export_snapshot().value()).has_value());
       chat_edits(first, 5, 30);
       std::vector<std::string> out = opened_and_edited(first.export_snapshot().value(), 404);
       // And the opened one's own updates into a document that has the rest.
       Doc second = Doc::create();
       second.set_peer_id(505);
       EXPECT_TRUE(second.import(a.export_snapshot().value()).has_value());
       EXPECT_TRUE(second.import(first.export_updates(a.version()).value()).has_value());
       append(out, exports_of(second, {a.version()}));
       return out;
     },
     879614636521895001ull},
};

TEST_F(CrdtOpLog, OpenedDocumentsExportWhatTheyAlwaysHave) {
  for (const OpenedCase& c : kOpenedCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t limit : {std::size_t{256}, std::size_t{1}, kNeverSeal}) {
      set_plain_tail_limit(limit);
      const std::vector<std::string> got = c.exports();
      EXPECT_EQ(fingerprint(got), c.want) << "limit " << limit << ", " << got.size() << " blobs";
    }
  }
}

}  // namespace
}  // namespace tavik::crdt::detail

namespace tavik::crdt::detail {
namespace {

// The room an import is about to fill, as it is handed to be faulted in
// ahead of the writes: exactly where the next elements go, inside the room
// made for them, and none when the room is too small for them.
TEST(CrdtRoomAhead, IsWhereTheNextElementsGo) {
  const auto inside = [](const Unwritten& room, const void* p, std::size_t n) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= room.at && at + n <= room.at + room.bytes;
  };

  std::string arena = "written before";
  arena.reserve(arena.size() + 1000);
  const Unwritten text = unwritten_after(arena, 1000);
  EXPECT_EQ(text.at, reinterpret_cast<std::uintptr_t>(arena.data() + arena.size()));
  EXPECT_EQ(text.bytes, 1000u);
  const std::size_t before = arena.size();
  arena.append(std::string(1000, 'x'));
  EXPECT_TRUE(inside(text, arena.data() + before, 1000));

  // Values: their slots, eight bytes each, and the bytes they are sure to
  // copy, after those written; the long strings they may share are no part
  // of it.
  ValueStore values;
  (void)values.add_string("a string longer than a slot");
  values.make_room(10, 400);
  std::vector<Unwritten> rooms;
  values.room_ahead(10, 300, rooms);
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].bytes, 10 * 8u);
  EXPECT_EQ(rooms[1].bytes, 300u);
  const std::uint32_t copied = values.add_string(std::string(300, 'c'));
  EXPECT_TRUE(inside(rooms[1], values.string_at(copied).data(), 300));
  rooms.clear();
  values.room_ahead(1u << 20, 1u << 20, rooms);  // more than the room holds
  EXPECT_TRUE(rooms.empty());

  // What a blob's values are sure to have copied: strings too long to share
  // an earlier one's bytes, and plain lists and maps, as they are encoded.
  {
    auto doc = Doc::create();
    auto m = doc.get_map("m");
    ASSERT_TRUE(m.set("in its slot", "seven b"));
    ASSERT_TRUE(m.set("may share", std::string(20, 's')));
    ASSERT_TRUE(m.set("copied", std::string(40, 'l')));
    ASSERT_TRUE(m.set("list", Value(Value::List{1, std::string(50, 'x')})));  // 2 + 2 + 52 bytes
    auto list = doc.get_list("l");
    ASSERT_TRUE(list.push(std::string(33, 'y')));
    ASSERT_TRUE(list.push(Value(Value::Map{})));  // 2 bytes
    const auto decoded = decode_blob(doc.export_snapshot().value());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->copied_bytes, 40u + 56u + 33u + 2u);
  }

  std::string names;
  const SeqContext context{&names, nullptr};
  SequencePool pool;
  pool.reserve(8);
  rooms.clear();
  pool.room_ahead(8, rooms);
  ASSERT_EQ(rooms.size(), 1u);
  for (int i = 0; i < 8; ++i) {
    const Sequence* made = pool.make(SeqKind::List, &context);
    EXPECT_TRUE(inside(rooms[0], made, sizeof(Sequence))) << i;
  }
  rooms.clear();
  pool.room_ahead(1, rooms);  // the chunk is full
  EXPECT_TRUE(rooms.empty());
}

}  // namespace
}  // namespace tavik::crdt::detail
