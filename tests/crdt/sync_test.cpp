// Replicas exchanging snapshots and updates: round trips, idempotence,
// pending updates, damaged blobs, and convergence under random edits.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

#include "crdt/blob_header.hpp"
#include "crdt/codec.hpp"
#include "crdt/doc.hpp"

#include "blob_pieces.hpp"

namespace tavik::crdt {
namespace {

const std::pair<const char*, ContainerKind> kRoots[] = {
    {"meta", ContainerKind::Map},
    {"messages", ContainerKind::List},
    {"queue", ContainerKind::MovableList},
    {"notes", ContainerKind::Text},
};

Value all_roots(const Doc& doc) {
  Value::Map out;
  for (auto [name, kind] : kRoots) out.emplace(name, doc.deep_value(ContainerID::root(name, kind)));
  return Value(std::move(out));
}

Doc session_doc(PeerId peer, int entries) {
  auto doc = Doc::create();
  doc.set_peer_id(peer);
  auto meta = doc.get_map("meta");
  EXPECT_TRUE(meta.set("chatId", "c1"));
  EXPECT_TRUE(meta.set("schemaVersion", 1));
  doc.commit();
  auto messages = doc.get_list("messages");
  for (int i = 0; i < entries; ++i) {
    auto e = messages.push_container(ContainerKind::Map)->map();
    EXPECT_TRUE(e.set("id", "m" + std::to_string(i)));
    EXPECT_TRUE(e.set("createdAt", std::int64_t{1700000000000} + i));
    EXPECT_TRUE(e.set("ratio", 0.5 * i));
    auto parts = e.insert_container("parts", ContainerKind::List)->list();
    auto p = parts.push_container(ContainerKind::Map)->map();
    EXPECT_TRUE(p.set("kind", "text"));
    auto t = p.insert_container("text", ContainerKind::Text)->text();
    doc.commit();
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(t.insert(t.len_chars(), "chunk " + std::to_string(k) + " ü "));
      doc.commit();
    }
  }
  auto q = doc.get_movable_list("queue");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push(Value::Map{{"id", "q" + std::to_string(i)}}));
  EXPECT_TRUE(q.move(0, 2));
  doc.commit();
  return doc;
}

TEST(CrdtSync, SnapshotRoundTrip) {
  auto a = session_doc(1, 20);
  auto snap = a.export_snapshot();
  ASSERT_TRUE(snap);
  auto b = Doc::create();
  auto st = b.import(*snap);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_TRUE(st->applied);
  EXPECT_FALSE(st->pending);
  EXPECT_EQ(all_roots(b), all_roots(a));
  EXPECT_EQ(b.frontiers(), a.frontiers());
  EXPECT_EQ(b.version(), a.version());
  // Container identities survive the trip.
  auto entry = a.get_list("messages").get(3)->as_container();
  EXPECT_EQ(b.get_list("messages").get(3)->as_container(), entry);
  EXPECT_TRUE(b.get_map(entry));
  // A snapshot of the copy holds the same history.
  auto c = Doc::create();
  ASSERT_TRUE(c.import(*b.export_snapshot()));
  EXPECT_EQ(all_roots(c), all_roots(a));
  // Importing again changes nothing.
  auto again = b.import(*snap);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(all_roots(b), all_roots(a));
}

// A long chat's snapshot is stored packed (format 3, in pieces); the same
// snapshot in the unpacked format 1 of every snapshot stored before, and in
// the one-block format 2 of large ones stored before, still reads, and a
// packed one cut short or claiming more than it holds, behind a valid
// checksum, is refused.
TEST(CrdtSync, LargeSnapshotsArePackedAndEarlierFormatsStillRead) {
  namespace bp = blob_pieces;
  EXPECT_EQ(session_doc(3, 2).export_snapshot()->at(4), '\x01');
  auto a = session_doc(3, 400);
  const std::string packed = *a.export_snapshot();
  ASSERT_EQ(packed.at(4), '\x03');
  const std::string body = bp::body_of(packed);
  ASSERT_GE(body.size() + bp::header_end(packed), detail::kPackFrom);
  EXPECT_LT(packed.size(), body.size() * 3 / 4);
  const std::string old = bp::as_format1(packed);
  const std::string packed_whole = bp::as_format2(packed);
  ASSERT_EQ(old.at(4), '\x01');
  ASSERT_EQ(packed_whole.at(4), '\x02');

  for (const std::string* blob : {&packed, &old, &packed_whole}) {
    auto meta = decode_blob_meta(*blob);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->end, a.version());
    auto b = Doc::create();
    auto st = b.import(*blob);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(all_roots(b), all_roots(a));
    EXPECT_EQ(b.frontiers(), a.frontiers());
    // Its own snapshot is packed again, to the same bytes.
    EXPECT_EQ(*b.export_snapshot(), packed);
  }

  auto b = session_doc(4, 1);
  const Value before = all_roots(b);
  const std::size_t h = bp::header_end(packed_whole);
  std::size_t at = h;
  bp::read_varint(packed_whole, at);
  std::string claims_more = packed_whole.substr(0, h) + "\xff\xff\xff\xff\x0f" + packed_whole.substr(at);
  for (const std::string& bad : {claims_more, packed_whole.substr(0, packed_whole.size() - 9),
                                 packed.substr(0, packed.size() - 9)}) {
    auto st = b.import(bp::reseal(bad));
    EXPECT_FALSE(st);
    EXPECT_EQ(all_roots(b), before);
  }
}

TEST(CrdtSync, BlobMetaWithoutImport) {
  auto a = session_doc(5, 2);
  auto snap = *a.export_snapshot();
  auto meta = decode_blob_meta(snap);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mode, BlobMode::Snapshot);
  EXPECT_EQ(meta->end, a.version());
  EXPECT_TRUE(meta->start.empty());
  VersionVector half = a.version();
  ASSERT_TRUE(a.get_map("meta").set("x", 1));
  auto upd = *a.export_updates(half);
  auto um = decode_blob_meta(upd);
  ASSERT_TRUE(um);
  EXPECT_EQ(um->mode, BlobMode::Updates);
  EXPECT_EQ(um->start, half);
  EXPECT_EQ(um->end, a.version());
  EXPECT_EQ(um->changes, 1u);
  for (std::string_view junk : {std::string_view(""), std::string_view("{\"rows\":[]}"), std::string_view("TVKC")}) {
    EXPECT_FALSE(decode_blob_meta(junk)) << junk;
    EXPECT_FALSE(Doc::create().import(junk)) << junk;
  }
}

TEST(CrdtSync, PeekedBlobMetaSkipsOnlyTheChecksum) {
  auto a = session_doc(5, 2);
  auto snap = *a.export_snapshot();
  std::string damaged = snap;
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  EXPECT_EQ(decode_blob_meta(damaged).error().kind, CrdtError::Kind::Checksum);
  EXPECT_EQ(Doc::create().import(damaged).error().kind, CrdtError::Kind::Checksum);
  auto peeked = peek_blob_meta(damaged);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->mode, BlobMode::Snapshot);
  EXPECT_EQ(peeked->end, a.version());
  for (std::string_view junk :
       {std::string_view(""), std::string_view("{\"rows\":[]}"), std::string_view("TVKC")})
    EXPECT_FALSE(peek_blob_meta(junk)) << junk;
  std::string newer = snap;
  newer[4] = 9;
  EXPECT_EQ(peek_blob_meta(newer).error().kind, CrdtError::Kind::Version);
}

// Stored blobs carry this checksum: the reflected CRC-32 of polynomial
// 0xedb88320, as a bit-at-a-time reference computes it, for every length
// and alignment of the fast paths' eight-, sixteen- and sixty-four-byte steps.
TEST(CrdtSync, BlobChecksumIsTheStandardCrc32) {
  auto reference = [](std::string_view bytes) {
    std::uint32_t c = 0xffffffffu;
    for (char ch : bytes) {
      c ^= static_cast<std::uint8_t>(ch);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
  };
  EXPECT_EQ(detail::crc32(""), 0u);
  EXPECT_EQ(detail::crc32("123456789"), 0xcbf43926u);
  EXPECT_EQ(detail::crc32("The quick brown fox jumps over the lazy dog"), 0x414fa339u);
  std::mt19937 rng(11);
  std::string random(70'000, '\0');
  for (char& ch : random) ch = static_cast<char>(rng());
  for (std::size_t offset = 0; offset < 9; ++offset)
    for (std::size_t len = 0; len <= 300; ++len) {
      std::string_view part = std::string_view(random).substr(offset, len);
      ASSERT_EQ(detail::crc32(part), reference(part)) << offset << " " << len;
    }
  EXPECT_EQ(detail::crc32(random), reference(random));
  auto snap = *session_doc(5, 40).export_snapshot();
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i)
    stored |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(snap[6 + i])) << (8 * i);
  EXPECT_EQ(stored, reference(std::string_view(snap).substr(10)));
}

TEST(CrdtSync, UpdatesSinceVersionsAtRandomPointsRoundTrip) {
  // A base copy taken at a recorded version plus the updates since then
  // equals the document, whichever version it was.
  auto a = Doc::create();
  a.set_peer_id(11);
  std::vector<std::string> bases;
  std::vector<VersionVector> versions;
  std::mt19937 rng(7);
  auto text = a.get_text("notes");
  auto messages = a.get_list("messages");
  for (int step = 0; step < 60; ++step) {
    bases.push_back(*a.export_snapshot());
    versions.push_back(a.version());
    int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      std::size_t len = text.len_chars();
      if (len > 0 && rng() % 3 == 0) {
        std::size_t pos = rng() % len;
        ASSERT_TRUE(text.remove(pos, std::min<std::size_t>(len - pos, 1 + rng() % 3)));
      } else {
        ASSERT_TRUE(text.insert(len ? rng() % (len + 1) : 0, std::string(1 + rng() % 4, static_cast<char>('a' + rng() % 26))));
      }
      if (rng() % 4 == 0) {
        ASSERT_TRUE(messages.push(step));
      }
    }
    a.commit();
  }
  for (std::size_t i = 0; i < bases.size(); i += 7) {
    auto b = Doc::create();
    ASSERT_TRUE(b.import(bases[i]));
    EXPECT_EQ(b.version(), versions[i]);
    auto delta = a.export_updates(versions[i]);
    ASSERT_TRUE(delta);
    auto st = b.import(*delta);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_FALSE(st->pending);
    EXPECT_EQ(all_roots(b), all_roots(a)) << "base " << i;
    EXPECT_EQ(b.frontiers(), a.frontiers());
    // Older deltas replayed onto the newer state are harmless.
    ASSERT_TRUE(b.import(*a.export_updates(versions[i / 2])));
    EXPECT_EQ(all_roots(b), all_roots(a));
  }
}

TEST(CrdtSync, UpdatesWithMissingPredecessorsWaitUntilTheyArrive) {
  auto a = Doc::create();
  a.set_peer_id(3);
  auto m = a.get_map("meta");
  ASSERT_TRUE(m.set("k", 1));
  a.commit();
  auto v1 = a.version();
  ASSERT_TRUE(m.set("k", 2));
  ASSERT_TRUE(a.get_text("notes").insert(0, "abc"));
  a.commit();
  auto v2 = a.version();
  ASSERT_TRUE(a.get_text("notes").insert(1, "X"));
  a.commit();
  auto d1 = *a.export_updates(VersionVector());
  auto d1_only = *a.export_updates(VersionVector());
  (void)d1_only;
  auto first = *a.export_updates(VersionVector());  // everything
  auto d2 = *a.export_updates(v1);
  auto d3 = *a.export_updates(v2);

  auto b = Doc::create();
  auto st = b.import(d3);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->pending);
  EXPECT_FALSE(st->applied);
  EXPECT_TRUE(b.version().empty());
  EXPECT_EQ(b.get_text("notes").to_string(), "");
  st = b.import(d2);  // still missing the first change
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->pending);
  st = b.import(first);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->applied);
  EXPECT_FALSE(st->pending);
  EXPECT_EQ(all_roots(b), all_roots(a));
  EXPECT_EQ(b.get_text("notes").to_string(), "aXbc");
}

TEST(CrdtSync, DamagedBlobsAreRefusedWholeAndChangeNothing) {
  auto a = session_doc(9, 3);
  auto snap = *a.export_snapshot();
  auto b = session_doc(10, 1);
  const Value before = all_roots(b);
  const VersionVector vb = b.version();
  auto refused = [&](const std::string& bytes) {
    auto st = b.import(bytes);
    EXPECT_EQ(all_roots(b), before);
    EXPECT_EQ(b.version(), vb);
    if (st) return false;
    EXPECT_FALSE(st.error().display().empty());
    return true;
  };
  for (std::size_t len = 0; len < snap.size(); ++len) EXPECT_TRUE(refused(snap.substr(0, len))) << "cut at " << len;
  EXPECT_TRUE(refused(snap + "x"));
  for (std::size_t i = 0; i < snap.size(); ++i) {
    std::string bad = snap;
    bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
    EXPECT_TRUE(refused(bad)) << "flip at " << i;
  }
  auto err = b.import(snap.substr(0, 20)).error();
  EXPECT_EQ(err.kind, CrdtError::Kind::Checksum);
  std::string newer = snap;
  newer[4] = 9;
  EXPECT_EQ(b.import(newer).error().kind, CrdtError::Kind::Version);
}

TEST(CrdtSync, ConcurrentEditsFollowTheirContracts) {
  auto a = Doc::create();
  a.set_peer_id(1);
  auto b = Doc::create();
  b.set_peer_id(2);
  auto q = a.get_movable_list("queue");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.push(i));
  ASSERT_TRUE(a.get_map("meta").set("k", "base"));
  ASSERT_TRUE(b.import(*a.export_snapshot()));

  // Both move element 0, both append a command, both set one key.
  ASSERT_TRUE(q.move(0, 3));
  ASSERT_TRUE(b.get_movable_list("queue").move(0, 1));
  ASSERT_TRUE(b.get_movable_list("queue").move(1, 2));  // b's latest move is later in lamport order
  ASSERT_TRUE(a.get_list("commands").push("from a"));
  ASSERT_TRUE(b.get_list("commands").push("from b"));
  ASSERT_TRUE(a.get_map("meta").set("k", Value::Map{{"who", "a"}, {"n", 1}}));
  ASSERT_TRUE(b.get_map("meta").set("k", Value::Map{{"who", "b"}}));
  a.commit();
  b.commit();
  auto va = a.version(), vb = b.version();
  EXPECT_EQ(va.compare(vb), std::partial_ordering::unordered);
  ASSERT_TRUE(a.import(*b.export_updates(va)));
  ASSERT_TRUE(b.import(*a.export_updates(vb)));
  EXPECT_EQ(a.version(), b.version());
  EXPECT_EQ(a.frontiers(), b.frontiers());
  EXPECT_EQ(all_roots(a), all_roots(b));
  EXPECT_EQ(a.get_list("commands").size(), 2u);
  // The element moved by both ends in one place, where the later move put it.
  EXPECT_EQ(a.get_movable_list("queue").deep_value(), Value(Value::List{1, 2, 0, 3}));
  Value k = *a.get_map("meta").get("k");
  EXPECT_TRUE(k == Value(Value::Map{{"who", "b"}}) || k == Value(Value::Map{{"who", "a"}, {"n", 1}}));
}

// Random edits on three replicas, synced pairwise in random orders.
class Replicas {
 public:
  explicit Replicas(unsigned seed) : rng_(seed) {
    for (PeerId p = 1; p <= 3; ++p) {
      docs_.push_back(Doc::create());
      docs_.back().set_peer_id(p * 1000 + seed);
    }
  }

  void random_edit(Doc& d) {
    switch (rng_() % 8) {
      case 0: {
        auto m = d.get_map("meta");
        std::string key = "k" + std::to_string(rng_() % 5);
        if (rng_() % 4 == 0) {
          ASSERT_TRUE(m.remove(key));
        } else if (rng_() % 3 == 0) {
          auto c = m.insert_container(key, ContainerKind::Text);
          ASSERT_TRUE(c);
          ASSERT_TRUE(c->text().insert(0, "t" + std::to_string(rng_() % 100)));
        } else {
          ASSERT_TRUE(m.set(key, static_cast<std::int64_t>(rng_() % 100)));
        }
        break;
      }
      case 1:
      case 2: {
        auto l = d.get_list("messages");
        std::size_t n = l.size();
        if (n > 0 && rng_() % 3 == 0) {
          std::size_t pos = rng_() % n;
          ASSERT_TRUE(l.remove(pos, 1 + rng_() % std::min<std::size_t>(2, n - pos)));
        } else if (rng_() % 2 == 0) {
          auto e = l.insert_container(rng_() % (n + 1), ContainerKind::Map);
          ASSERT_TRUE(e);
          ASSERT_TRUE(e->map().set("v", static_cast<std::int64_t>(rng_() % 10)));
        } else {
          ASSERT_TRUE(l.insert(rng_() % (n + 1), static_cast<double>(rng_() % 10) / 4));
        }
        // Edit inside some existing entry map.
        if (n > 0) {
          auto v = l.get(rng_() % n);
          if (v && v->is_container()) {
            ASSERT_TRUE(d.get_map(v->as_container())->set("w", 1));
          }
        }
        break;
      }
      case 3:
      case 4: {
        auto t = d.get_text("notes");
        std::size_t n = t.len_chars();
        if (n > 0 && rng_() % 3 == 0) {
          std::size_t pos = rng_() % n;
          ASSERT_TRUE(t.remove(pos, 1 + rng_() % std::min<std::size_t>(4, n - pos)));
        } else if (rng_() % 5 == 0) {
          std::string s = t.to_string();
          auto boundary = [&](std::size_t i) {  // the next character boundary at or after i
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
            return i;
          };
          if (!s.empty()) {
            std::size_t i = rng_() % s.size();
            if (static_cast<unsigned char>(s[i]) < 0x80) s.erase(i, 1);
          }
          s.insert(boundary(s.size() / 2), "Zz");
          ASSERT_TRUE(t.update(s));
        } else {
          static const char* kBits[] = {"a", "bc", "é", "日本", "🙂", "xyz "};
          ASSERT_TRUE(t.insert(n ? rng_() % (n + 1) : 0, kBits[rng_() % 6]));
        }
        break;
      }
      default: {
        auto q = d.get_movable_list("queue");
        std::size_t n = q.size();
        if (n >= 2 && rng_() % 2 == 0) {
          ASSERT_TRUE(q.move(rng_() % n, rng_() % n));
        } else if (n > 0 && rng_() % 4 == 0) {
          ASSERT_TRUE(q.remove(rng_() % n));
        } else {
          ASSERT_TRUE(q.insert(rng_() % (n + 1), next_element_++));  // unique, to spot duplicates
        }
        break;
      }
    }
  }

  void sync(Doc& from, Doc& to) {
    auto bytes = rng_() % 4 == 0 ? from.export_snapshot() : from.export_updates(to.version());
    ASSERT_TRUE(bytes);
    auto st = to.import(*bytes);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_FALSE(st->pending);
  }

  void run(int rounds) {
    for (int r = 0; r < rounds; ++r) {
      Doc& d = docs_[rng_() % 3];
      int edits = 1 + static_cast<int>(rng_() % 4);
      for (int i = 0; i < edits; ++i) random_edit(d);
      if (rng_() % 2) {
        d.commit();
      }
      if (rng_() % 3 == 0) {
        std::size_t x = rng_() % 3, y = rng_() % 3;
        if (x != y) sync(docs_[x], docs_[y]);
      }
    }
    for (auto& d : docs_) d.commit();
    // Full exchange in a random order.
    std::vector<int> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), rng_);
    for (int x : order)
      for (int y : order)
        if (x != y) sync(docs_[x], docs_[y]);
    for (int x : order)
      for (int y : order)
        if (x != y) sync(docs_[x], docs_[y]);
  }

  std::vector<Doc> docs_;

 private:
  std::mt19937 rng_;
  std::int64_t next_element_ = 0;
};

TEST(CrdtSync, RandomReplicasConverge) {
  for (unsigned seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
    Replicas r(seed);
    r.run(150);
    const Value want = all_roots(r.docs_[0]);
    for (std::size_t i = 1; i < r.docs_.size(); ++i) {
      EXPECT_EQ(all_roots(r.docs_[i]), want) << "seed " << seed << " replica " << i << "\n"
                                             << all_roots(r.docs_[i]).to_debug_string() << "\n"
                                             << want.to_debug_string();
      EXPECT_EQ(r.docs_[i].frontiers(), r.docs_[0].frontiers()) << "seed " << seed;
    }
    // Each queue element stands in exactly one place, however it was moved.
    auto queue = r.docs_[0].get_movable_list("queue").deep_value().as_list();
    std::set<std::int64_t> seen;
    for (const Value& v : queue) EXPECT_TRUE(seen.insert(v.as_int()).second) << "seed " << seed;
    // A fresh replica built from any one snapshot agrees too.
    auto fresh = Doc::create();
    ASSERT_TRUE(fresh.import(*r.docs_[2].export_snapshot()));
    EXPECT_EQ(all_roots(fresh), want) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tavik::crdt

namespace tavik::crdt {
namespace {

// Rewrites the checksum, so that corrupted contents reach the decoder and
// the document itself.
using blob_pieces::reseal;

TEST(CrdtSync, CorruptedContentsWithAValidChecksumNeverBreakTheDocument) {
  Replicas r(99);
  r.run(60);
  auto snap = *r.docs_[0].export_snapshot();
  std::mt19937 rng(4);
  int refused = 0, dangling = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bad = snap;
    int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      std::size_t i = 10 + rng() % (bad.size() - 10);
      bad[i] = static_cast<char>(rng() % 4 == 0 ? rng() : bad[i] ^ (1 << (rng() % 8)));
    }
    auto doc = Doc::create();
    auto st = doc.import(reseal(bad));
    if (!st) {
      ++refused;
      if (st.error().kind == CrdtError::Kind::Reference) ++dangling;
      EXPECT_TRUE(doc.version().empty());
      continue;
    }
    // Whatever was accepted reads, exports and re-imports consistently.
    Value v = all_roots(doc);
    auto again = doc.export_snapshot();
    ASSERT_TRUE(again);
    auto copy = Doc::create();
    auto reimport = copy.import(*again);
    ASSERT_TRUE(reimport) << reimport.error().display() << " round " << round;
    EXPECT_EQ(all_roots(copy), v) << "round " << round;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(dangling, 0);  // well-formed, but naming operations nobody made
}

}  // namespace
}  // namespace tavik::crdt

namespace tavik::crdt {
namespace {

// A blob of one change with one operation on the root container `c` of
// `kind`, written byte by byte so that it can hold what no document writes.
std::string one_op_blob(ContainerKind kind, std::uint32_t len, std::string_view op) {
  std::string b = "TVKC";
  b += '\x01';  // format
  b += static_cast<char>(BlobMode::Snapshot);
  b.append(4, '\0');                     // checksum, below
  b += '\x00';                           // start version: no peers
  b += '\x01';                           // end version: one peer
  b.append("\x07\0\0\0\0\0\0\0", 8);     //   peer 7
  b += static_cast<char>(len);           //   its end
  b += '\x01';                           // one change
  b += '\x01';                           // peers: 7
  b.append("\x07\0\0\0\0\0\0\0", 8);
  b += "\x01\x01k";                      // keys: "k"
  b += '\x01';                           // containers: root "c"
  b += static_cast<char>(static_cast<int>(kind) | 4);
  b += "\x01" "c";
  b += '\x00';                           // change: peer 0, counter 0, lamport 0,
  b += '\x00';
  b += '\x00';
  b += static_cast<char>(len);           //   its length,
  b += '\x00';                           //   no dependencies,
  b += '\x01';                           //   one operation
  b += op;
  return reseal(std::move(b));
}

// Values stand where a map entry is set: what the reader accepts and what it
// refuses, with the refusal's text.
TEST(CrdtSync, HandWrittenValuesAreReadOrRefusedWhole) {
  const std::string nested64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\x06\x01";
    return s + '\x00';
  }();
  const std::string nested65 = "\x06\x01" + nested64;
  struct Case {
    const char* what;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"null", std::string("\x00", 1), true},
      {"string", "\x05\x02hi", true},
      {"int", "\x03\x05", true},
      {"double", std::string("\x04\0\0\0\0\0\0\xf0\x3f", 9), true},
      {"list", "\x06\x02\x01\x02", true},
      {"map", "\x07\x01\x01" "a\x05\x01z", true},
      {"child", "\x08\x03", true},
      {"64 deep", nested64, true},
      {"65 deep", nested65, false},
      {"unknown tag", "\x09", false},
      {"child of no kind", "\x08\x04", false},
      {"child inside a list", std::string("\x06\x01\x08\x00", 4), false},
      {"child inside a map", std::string("\x07\x01\x01" "a\x08\x00", 6), false},
      {"string past the end", "\x05\x05hi", false},
      {"int cut off", "\x03\x80", false},
      {"double cut off", std::string("\x04\0\0", 3), false},
      {"list longer than the blob", std::string("\x06\x09\x00", 3), false},
      {"map key cut off", "\x07\x01\x05" "a", false},
  };
  for (const Case& c : cases) {
    // A map set of key 0 on container 0.
    std::string blob = one_op_blob(ContainerKind::Map, 1, std::string("\x00\x00", 2) + c.value);
    auto doc = Doc::create();
    auto st = doc.import(blob);
    if (c.ok) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().display();
      EXPECT_EQ(doc.get_map("c").keys().size(), 1u) << c.what;
      // What it read writes back byte for byte.
      auto again = doc.export_snapshot();
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(*again, blob) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().display(), "malformed document blob: operation") << c.what;
      EXPECT_TRUE(doc.version().empty()) << c.what;
    }
  }
}

// Lists and maps a blob holds in another order than this system writes them
// (keys out of order or set twice, numbers in more bytes than they need)
// read as the values they hold, in this document and in one that imports
// what it exports.
TEST(CrdtSync, HandWrittenListsAndMapsReadAsTheValuesTheyHold) {
  struct Case {
    const char* what;
    std::string value;
    Value want;
  };
  const Case cases[] = {
      {"keys out of order", "\x07\x02\x01" "b\x03\x02\x01" "a\x03\x04", Value(Value::Map{{"a", 2}, {"b", 1}})},
      {"a key set twice", "\x07\x02\x01" "a\x03\x02\x01" "a\x03\x04", Value(Value::Map{{"a", 2}})},
      {"a number in two bytes", std::string("\x06\x01\x03\x82\x00", 5), Value(Value::List{1})},
      {"a map in a list", std::string("\x06\x02\x07\x01\x01k\x05\x0a" "0123456789\x00", 19),
       Value(Value::List{Value::Map{{"k", "0123456789"}}, Value()})},
      {"empty ones", std::string("\x06\x02\x06\x00\x07\x00", 6), Value(Value::List{Value::List{}, Value::Map{}})},
  };
  for (const Case& c : cases) {
    const std::string blob = one_op_blob(ContainerKind::Map, 1, std::string("\x00\x00", 2) + c.value);
    auto doc = Doc::create();
    auto st = doc.import(blob);
    ASSERT_TRUE(st) << c.what << ": " << st.error().display();
    EXPECT_EQ(doc.get_map("c").get("k"), c.want) << c.what;
    EXPECT_EQ(doc.get_map("c").deep_value(), Value(Value::Map{{"k", c.want}})) << c.what;
    auto again = doc.export_snapshot();
    ASSERT_TRUE(again) << c.what;
    auto copy = Doc::create();
    ASSERT_TRUE(copy.import(*again)) << c.what;
    EXPECT_EQ(copy.get_map("c").get("k"), c.want) << c.what;
  }
}

// An operation names its container by the blob's table, whose entries
// carry their kind: one of a kind that does not fit its container is
// refused with the whole blob, and the same bytes on a container that fits
// are taken.
TEST(CrdtSync, HandWrittenOperationsOnContainersOfAnotherKindAreRefusedWhole) {
  struct Case {
    const char* what;
    std::string op;  // on container 0
    std::uint32_t len;
    // A deletion or a move names an element that must be there first, so
    // a blob of that operation alone is not tried where it fits.
    std::optional<ContainerKind> fits;
    ContainerKind other;
  };
  const Case cases[] = {
      {"a map set on a text", std::string("\x00\x00\x00", 3), 1, ContainerKind::Map, ContainerKind::Text},
      {"a map deletion on a list", std::string("\x02\x00", 2), 1, ContainerKind::Map, ContainerKind::List},
      {"a text insert on a map", std::string("\x04\x00\x02hi", 5), 2, ContainerKind::Text,
       ContainerKind::Map},
      {"a list insert on a text", std::string("\x06\x00\x01\x00", 4), 1, ContainerKind::List,
       ContainerKind::Text},
      {"a list insert on a movable list", std::string("\x06\x00\x01\x00", 4), 1, ContainerKind::List,
       ContainerKind::MovableList},
      {"a movable insert on a list", std::string("\x0a\x00\x00", 3), 1, ContainerKind::MovableList,
       ContainerKind::List},
      {"a sequence deletion on a map", std::string("\x08\x01\x01", 3), 1, std::nullopt, ContainerKind::Map},
      {"a sequence deletion on a movable list", std::string("\x08\x01\x01", 3), 1, std::nullopt,
       ContainerKind::MovableList},
      {"a move on a list", std::string("\x0c\x01\x00", 3), 1, std::nullopt, ContainerKind::List},
      {"a movable deletion on a text", std::string("\x0e\x01", 2), 1, std::nullopt, ContainerKind::Text},
      {"a movable deletion on a map", std::string("\x0e\x01", 2), 1, std::nullopt, ContainerKind::Map},
  };
  for (const Case& c : cases) {
    if (c.fits) {
      auto fitting = Doc::create();
      auto taken = fitting.import(one_op_blob(*c.fits, c.len, c.op));
      ASSERT_TRUE(taken) << c.what << ": " << taken.error().display();
      EXPECT_EQ(fitting.version().get(7), static_cast<Counter>(c.len)) << c.what;
    }

    auto doc = Doc::create();
    auto st = doc.import(one_op_blob(c.other, c.len, c.op));
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().display(), "malformed document blob: operation on a container of another kind")
        << c.what;
    EXPECT_TRUE(doc.version().empty()) << c.what;
  }
}

// Text inserts must be UTF-8; what is accepted counts one position per
// character.
TEST(CrdtSync, HandWrittenTextsAreReadOrRefusedWhole) {
  struct Case {
    std::string text;
    std::uint32_t chars;  // 0: refused
  };
  const Case cases[] = {
      {"hello", 5},
      {"h\xc3\xa9llo w\xc3\xb6rld", 11},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88", 8},
      {"long ascii run, then \xf0\x9f\x99\x82 and more ascii after it", 46},
      {"h\xc3\x28llo", 0},          // no continuation byte
      {"ab\xc3", 0},                // cut off
      {"\xe0\x80\x80", 0},          // overlong
      {"\xc0\xaf", 0},              // overlong
      {"\xed\xa0\x80", 0},          // surrogate
      {"\xf4\x90\x80\x80", 0},      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\x80" "abc", 0},            // starts inside a character
  };
  for (const Case& c : cases) {
    // A text insert on container 0 at the start, then the text.
    std::string op = std::string("\x04\x00", 2) + static_cast<char>(c.text.size()) + c.text;
    std::string blob = one_op_blob(ContainerKind::Text, c.chars ? c.chars : 1, op);
    auto doc = Doc::create();
    auto st = doc.import(blob);
    if (c.chars) {
      ASSERT_TRUE(st) << c.text << ": " << st.error().display();
      EXPECT_EQ(doc.get_text("c").to_string(), c.text);
      EXPECT_EQ(doc.get_text("c").len_chars(), c.chars) << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().display(), "malformed document blob: text is not UTF-8") << c.text;
      EXPECT_TRUE(doc.version().empty());
    }
  }
}

}  // namespace
}  // namespace tavik::crdt
