// Snapshots larger than one piece: written in pieces cut between changes,
// read back in any order the pieces come in, and refused whole when a piece
// is damaged behind a valid checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>
#include <random>

#include "crdt/codec.hpp"
#include "crdt/doc.hpp"

#include "blob_pieces.hpp"

namespace tavik::crdt {
namespace {

namespace bp = blob_pieces;

Value content(const Doc& doc) {
  return Value(Value::Map{{"messages", doc.deep_value(ContainerID::root("messages", ContainerKind::List))},
                          {"log", doc.deep_value(ContainerID::root("log", ContainerKind::Text))}});
}

// Two devices writing one chat in turns, each turn synced to the other: a
// few thousand changes whose lamport stamps interleave the two peers, some
// 5 MiB of text in all.
struct TwoDevices {
  Doc a = Doc::create();
  Doc b = Doc::create();
  std::string early;  // a snapshot of the first rounds

  explicit TwoDevices(int rounds = 320) {
    a.set_peer_id(11);
    b.set_peer_id(22);
    std::mt19937 rng(5);
    auto words = [&](std::size_t bytes) {
      static constexpr std::string_view kWords[] = {"agent ", "wrote ", "the ", "file ", "tést ", "ünïcode ", "→ ", "\n"};
      std::string s;
      while (s.size() < bytes) s += kWords[rng() % std::size(kWords)];
      return s;
    };
    auto turn = [&](Doc& from, Doc& to, const char* who) {
      auto entry = from.get_list("messages").push_container(ContainerKind::Map)->map();
      ASSERT_TRUE(entry.set("role", who));
      auto text = entry.insert_container("text", ContainerKind::Text)->text();
      ASSERT_TRUE(text.insert(0, words(8 * 1024)));
      auto log = from.get_text("log");
      ASSERT_TRUE(log.insert(rng() % (log.len_chars() + 1), who));
      from.commit();
      auto since = to.version();
      ASSERT_TRUE(to.import(*from.export_updates(since)));
    };
    for (int r = 0; r < rounds; ++r) {
      turn(a, b, "user");
      turn(b, a, "assistant");
      if (r == rounds / 4) early = *a.export_snapshot();
    }
  }
};

const TwoDevices& chat() {
  static const TwoDevices c;
  return c;
}

void expect_same(const Doc& got, const Doc& want) {
  EXPECT_EQ(got.version(), want.version());
  EXPECT_EQ(got.frontiers(), want.frontiers());
  EXPECT_EQ(content(got), content(want));
}

TEST(CrdtPieces, ASnapshotOfManyPiecesRoundTrips) {
  const TwoDevices& c = chat();
  const std::string snap = *c.a.export_snapshot();
  ASSERT_EQ(snap.at(4), '\x03');
  const auto pieces = bp::pieces_of(snap);
  ASSERT_GE(pieces.size(), 4u);
  // The tables, then about a piece each, cut between changes of a few KiB.
  EXPECT_LT(pieces[0].len, 64 * 1024);
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    EXPECT_GT(pieces[i].len, detail::kPiece - 64 * 1024) << i;
    EXPECT_LE(pieces[i].len, detail::kPiece + 16 * 1024) << i;  // an operation more at most
  }
  EXPECT_LE(pieces.back().len, detail::kPiece + 16 * 1024);
  EXPECT_EQ(decode_blob_meta(snap)->changes, 2 * 320u);  // none cut
  const auto decoded = detail::decode_blob(snap);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_TRUE(decoded->ordered);

  auto fresh = Doc::create();
  auto st = fresh.import(snap);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_FALSE(st->pending);
  expect_same(fresh, c.a);
  expect_same(fresh, c.b);
  EXPECT_EQ(*fresh.export_snapshot(), snap);

  // Into a document that holds its first rounds already: what it has is
  // skipped, the rest applied, from pieces read front to back.
  auto partial = Doc::create();
  ASSERT_TRUE(partial.import(c.early));
  auto rest = partial.import(snap);
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_TRUE(rest->applied);
  expect_same(partial, c.a);
}

// One device's chat is one change, its commits merged: written as several
// changes, one piece each, that import to the same document, which goes on
// taking edits from both sides.
TEST(CrdtPieces, OneLongChangeIsWrittenAcrossPieces) {
  auto a = Doc::create();
  a.set_peer_id(7);
  auto messages = a.get_list("messages");
  const std::string words = [] {
    std::string s;
    for (int i = 0; s.size() < 8 * 1024; ++i) s += "line " + std::to_string(i) + " of what the agent wrote ✓\n";
    return s;
  }();
  for (int i = 0; i < 500; ++i) {
    auto entry = messages.push_container(ContainerKind::Map)->map();
    ASSERT_TRUE(entry.set("id", "m" + std::to_string(i)));
    ASSERT_TRUE(entry.insert_container("text", ContainerKind::Text)->text().insert(0, words));
    a.commit();
  }
  ASSERT_EQ(bp::change_ends(*a.export_updates(VersionVector())).size(), 1u);
  const std::string snap = *a.export_snapshot();
  const auto pieces = bp::pieces_of(snap);
  ASSERT_GE(pieces.size(), 4u);
  for (const bp::Piece& p : pieces) EXPECT_LE(p.len, detail::kPiece + 16 * 1024);
  EXPECT_EQ(decode_blob_meta(snap)->changes, pieces.size() - 1);

  auto b = Doc::create();
  b.set_peer_id(8);
  auto st = b.import(snap);
  ASSERT_TRUE(st) << st.error().display();
  expect_same(b, a);
  auto copy = Doc::create();
  ASSERT_TRUE(copy.import(*b.export_snapshot()));
  expect_same(copy, a);
  const VersionVector before = a.version();
  ASSERT_TRUE(b.get_list("messages").get(3)->is_container());
  ASSERT_TRUE(b.get_list("messages").push("from b"));
  ASSERT_TRUE(messages.push("from a"));
  a.commit();
  b.commit();
  ASSERT_TRUE(a.import(*b.export_updates(before)));
  ASSERT_TRUE(b.import(*a.export_updates(before)));
  expect_same(a, b);
  EXPECT_EQ(a.get_list("messages").size(), 502u);
}

// Pieces in another order than written, and a piece for every change: read
// all the same.
TEST(CrdtPieces, ChangesOutOfApplyOrderStillImport) {
  const TwoDevices& c = chat();
  const std::string snap = *c.a.export_snapshot();
  const std::size_t n = bp::pieces_of(snap).size();
  ASSERT_GE(n, 4u);
  std::vector<std::size_t> reversed(n);
  std::iota(reversed.begin(), reversed.end(), 0);
  std::reverse(reversed.begin() + 1, reversed.end());  // the tables stay first
  std::vector<std::size_t> swapped(n);
  std::iota(swapped.begin(), swapped.end(), 0);
  std::swap(swapped[1], swapped[2]);
  const std::vector<std::size_t> ends = bp::change_ends(snap);
  ASSERT_GT(ends.size(), 600u);
  const std::string every_change = bp::as_pieces(snap, ends);
  ASSERT_EQ(bp::pieces_of(every_change).size(), ends.size());

  const std::pair<std::string, bool> blobs[] = {
      {bp::reordered(snap, reversed), false}, {bp::reordered(snap, swapped), false}, {every_change, true}};
  for (const auto& [blob, ordered] : blobs) {
    const auto decoded = detail::decode_blob(blob);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->ordered, ordered);
    auto doc = Doc::create();
    auto st = doc.import(blob);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_FALSE(st->pending);
    expect_same(doc, c.a);
  }
}

// Changes that wait for their predecessors outlive the import call and the
// caller's bytes: their blob keeps its packed bytes and reads them later.
TEST(CrdtPieces, WaitingChangesReadTheirPiecesLater) {
  const TwoDevices& c = chat();
  auto early = Doc::create();
  ASSERT_TRUE(early.import(c.early));
  std::string later = *c.a.export_updates(early.version());
  ASSERT_EQ(later.at(4), '\x01');  // updates are never packed: forge them in pieces
  std::vector<std::size_t> cuts = bp::change_ends(later);
  std::vector<std::size_t> every_tenth;
  for (std::size_t i = 9; i < cuts.size(); i += 10) every_tenth.push_back(cuts[i]);
  std::string blob = bp::as_pieces(later, every_tenth);
  ASSERT_GE(bp::pieces_of(blob).size(), 4u);

  auto doc = Doc::create();
  auto waiting = doc.import(blob);
  ASSERT_TRUE(waiting) << waiting.error().display();
  EXPECT_TRUE(waiting->pending);
  EXPECT_FALSE(waiting->applied);
  std::fill(blob.begin(), blob.end(), '\0');
  blob.clear();
  blob.shrink_to_fit();
  auto st = doc.import(c.early);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_FALSE(st->pending);
  expect_same(doc, c.a);
}

// A damaged piece behind a valid checksum: refused whole, with what was
// wrong, leaving the document as it was.
TEST(CrdtPieces, DamagedPiecesAreRefused) {
  const TwoDevices& c = chat();
  const std::string snap = *c.a.export_snapshot();
  const auto pieces = bp::pieces_of(snap);
  ASSERT_GE(pieces.size(), 4u);
  // The blob with piece `i`'s lengths and bytes replaced.
  auto with_piece = [&](std::size_t i, std::uint64_t len, std::uint64_t size, std::string_view data) {
    std::string out = snap.substr(0, pieces[i].at);
    bp::write_varint(out, len);
    bp::write_varint(out, size);
    out += data;
    out += snap.substr(pieces[i].data + pieces[i].size);
    return bp::reseal(std::move(out));
  };
  const bp::Piece& p = pieces[2];
  const std::string data = snap.substr(p.data, p.size);
  const bp::Piece& last = pieces.back();
  const std::string last_data = snap.substr(last.data, last.size);
  const std::vector<std::size_t> ends = bp::change_ends(snap);

  struct Case {
    const char* what;
    std::string blob;
    const char* error;  // after "malformed document blob: "; none: any malformation
  };
  const Case cases[] = {
      {"unpacks to less than it claims", with_piece(2, p.len + 1, p.size, data), "packed contents"},
      {"unpacks to more than it claims", with_piece(2, p.len - 1, p.size, data), "packed contents"},
      {"claims nothing unpacked", with_piece(2, 0, p.size, data), "piece length"},
      {"claims more than LZ4 packs", with_piece(2, p.size * 255 + 17, p.size, data), "piece length"},
      {"holds no packed bytes", with_piece(2, p.len, 0, ""), "piece length"},
      {"packed bytes beyond the blob", with_piece(pieces.size() - 1, last.len, last.size + 1, last_data),
       "piece length"},
      {"packed bytes cut short", with_piece(2, p.len, p.size - 5, data.substr(0, data.size() - 5)),
       "packed contents"},
      {"packed bytes that are no LZ4 block", with_piece(2, p.len, p.size, std::string(p.size, '\xff')),
       "packed contents"},
      {"half a piece's lengths at the end", bp::reseal(snap + "\x80"), "piece length"},
      {"a piece ending inside a change", bp::as_pieces(snap, {ends[ends.size() / 2] - 3}), nullptr},
  };
  auto doc = Doc::create();
  ASSERT_TRUE(doc.import(c.early));
  const VersionVector before = doc.version();
  for (const Case& k : cases) {
    auto st = doc.import(k.blob);
    ASSERT_FALSE(st) << k.what;
    EXPECT_EQ(st.error().kind, CrdtError::Kind::Decode) << k.what;
    const std::string prefix = "malformed document blob: ";
    EXPECT_TRUE(st.error().display().starts_with(prefix)) << k.what << ": " << st.error().display();
    if (k.error) {
      EXPECT_EQ(st.error().display(), prefix + k.error) << k.what;
    }
    EXPECT_EQ(doc.version(), before) << k.what;
  }
}

}  // namespace
}  // namespace tavik::crdt

namespace tavik::crdt {
namespace {

// A snapshot of many pieces is checked piece by piece, side by side: an
// operation damaged in any one of them, the last included, refuses the
// blob with what a reader going front to back finds first, and so does a
// change count that the pieces do not hold; the document keeps what it had.
TEST(CrdtPieces, DamageInAnyPieceRefusesTheWholeBlob) {
  const TwoDevices& c = chat();
  const std::string snap = *c.a.export_snapshot();
  const auto pieces = bp::pieces_of(snap);
  ASSERT_GE(pieces.size(), 1 + detail::kParallelPieces);
  // The blob with the first text "agent " of piece `i` made no UTF-8, in
  // the piece `also` too when given.
  auto damaged = [&](std::size_t i, std::optional<std::size_t> also = std::nullopt) {
    std::string out = snap.substr(0, pieces.front().at);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const bp::Piece& p = pieces[k];
      if (k != i && k != also) {
        out += snap.substr(p.at, p.data + p.size - p.at);
        continue;
      }
      std::string body = bp::unpack(std::string_view(snap).substr(p.data, p.size), p.len);
      const std::size_t at = body.find("agent ");
      EXPECT_NE(at, std::string::npos) << k;
      if (at != std::string::npos) body[at] = '\xff';
      const std::string packed = bp::packed_block(body);
      bp::write_varint(out, body.size());
      bp::write_varint(out, packed.size());
      out += packed;
    }
    return bp::reseal(std::move(out));
  };
  // The blob whose header counts `delta` more changes than it holds.
  auto counting = [&](int delta) {
    std::size_t at = bp::kHeader;
    for (int vv = 0; vv < 2; ++vv)
      for (std::uint64_t n = bp::read_varint(snap, at); n > 0; --n) {
        at += 8;
        bp::read_varint(snap, at);
      }
    std::string out = snap.substr(0, at);
    const std::uint64_t changes = bp::read_varint(snap, at);
    bp::write_varint(out, changes + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta)));
    return bp::reseal(out + snap.substr(at));
  };

  struct Case {
    std::string what;
    std::string blob;
    std::string error;  // after "malformed document blob: "
  };
  std::vector<Case> cases;
  for (std::size_t i = 1; i < pieces.size(); ++i)
    cases.push_back({"piece " + std::to_string(i), damaged(i), "text is not UTF-8"});
  cases.push_back({"the last two pieces", damaged(pieces.size() - 2, pieces.size() - 1), "text is not UTF-8"});
  cases.push_back({"one change fewer counted", counting(-1), "trailing bytes"});
  cases.push_back({"one change more counted", counting(+1), "change header"});

  auto doc = Doc::create();
  ASSERT_TRUE(doc.import(c.early));
  const VersionVector before = doc.version();
  const Value held = content(doc);
  auto empty = Doc::create();
  for (const Case& k : cases) {
    for (Doc* into : {&doc, &empty}) {
      auto st = into->import(k.blob);
      ASSERT_FALSE(st) << k.what;
      EXPECT_EQ(st.error().kind, CrdtError::Kind::Decode) << k.what;
      EXPECT_EQ(st.error().display(), "malformed document blob: " + k.error) << k.what;
    }
    EXPECT_EQ(doc.version(), before) << k.what;
    EXPECT_EQ(content(doc), held) << k.what;
    EXPECT_TRUE(empty.version().entries().empty()) << k.what;
  }
  // What was refused left nothing behind: the whole blob still imports.
  ASSERT_TRUE(empty.import(snap));
  expect_same(empty, c.a);
}

}  // namespace
}  // namespace tavik::crdt
