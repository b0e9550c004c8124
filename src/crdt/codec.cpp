#include "crdt/codec.hpp"

#include "base/result.hpp"
#include "base/slices.hpp"
#include "crdt/encoding.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <lz4.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavik::crdt::detail {

namespace {

constexpr char kMagic[4] = {'T', 'V', 'K', 'C'};
constexpr std::uint8_t kFormat = 1;
constexpr std::uint8_t kPackedFormat = 2;  // read only
constexpr std::uint8_t kPiecesFormat = 3;
constexpr std::size_t kHeader = 10;  // magic, format, mode, checksum

// The reflected CRC-32 (polynomial 0xedb88320) eight bytes a step: table k
// maps a byte to its remainder after k further zero bytes, so the eight
// bytes of a step are looked up independently and combined.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}
constexpr CrcTables kCrcTables = make_crc_tables();

CrdtError malformed(std::string what) {
  return CrdtError{CrdtError::Kind::Decode, "malformed document blob: " + std::move(what)};
}

void write_vv(Writer& w, const VersionVector& vv) {
  w.varint(vv.entries().size());
  for (const auto& [peer, end] : vv.entries()) {
    w.fixed64(peer);
    w.varint(static_cast<std::uint64_t>(end));
  }
}

bool read_vv(Reader& r, VersionVector& vv) {
  std::uint64_t n;
  if (!r.count(n)) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t peer, end;
    if (!r.fixed64(peer) || !r.bounded(end, kMaxCounter)) return false;
    vv.set(peer, static_cast<Counter>(end));
  }
  return true;
}

// A value of the document's store, as `write_value` writes it.
void write_stored(Writer& w, const DocState& doc, std::uint32_t i) {
  using Tag = ValueStore::Tag;
  const ValueStore& vs = doc.values;
  switch (vs.tag(i)) {
    case Tag::Null: w.u8(kNull); break;
    case Tag::False: w.u8(kFalse); break;
    case Tag::True: w.u8(kTrue); break;
    case Tag::Int:
      w.u8(kInt);
      w.svarint(vs.int_at(i));
      break;
    case Tag::Short:
    case Tag::String:
      w.u8(kString);
      w.str(vs.string_at(i));
      break;
    case Tag::Container:
      w.u8(kChild);
      w.u8(static_cast<std::uint8_t>(doc.containers[vs.container_at(i)].kind));
      break;
    case Tag::Child:
      w.u8(kChild);
      w.u8(static_cast<std::uint8_t>(vs.child_kind(i)));
      break;
    case Tag::Boxed: write_value(w, vs.boxed_at(i)); break;
    case Tag::Whole: w.out.append(vs.whole_bytes(i)); break;
  }
}

// Local helper tables: document indices to blob indices, assigned on first use.
struct Tables {
  std::vector<std::uint32_t> peer_map, key_map, container_map;
  std::vector<std::uint32_t> peers, keys, containers;  // document indices in blob order

  static std::uint32_t get(std::vector<std::uint32_t>& map, std::vector<std::uint32_t>& list, std::uint32_t i) {
    if (map.size() <= i) map.resize(i + 1, kNone);
    if (map[i] == kNone) {
      map[i] = static_cast<std::uint32_t>(list.size());
      list.push_back(i);
    }
    return map[i];
  }
  std::uint32_t peer(std::uint32_t i) { return get(peer_map, peers, i); }
  std::uint32_t key(std::uint32_t i) { return get(key_map, keys, i); }
  std::uint32_t container(std::uint32_t i) { return get(container_map, containers, i); }
};

void write_ref(Writer& w, Tables& t, ElemId ref, Counter op_counter, std::uint32_t change_peer) {
  if (ref.is_start()) {
    w.varint(0);
    return;
  }
  bool other = ref.peer != change_peer;
  w.varint(((zigzag(static_cast<std::int64_t>(op_counter) - ref.counter) << 1) | (other ? 1 : 0)) + 1);
  if (other) w.varint(t.peer(ref.peer));
}

std::uint32_t utf8_prefix(const std::string& s, std::uint32_t off, std::uint32_t chars) {
  std::uint32_t start = off;
  for (std::uint32_t i = 0; i < chars; ++i) {
    auto c = static_cast<unsigned char>(s[off]);
    off += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
  }
  return off - start;
}

}  // namespace

namespace {

// `c` is the running remainder, before the final inversion.
std::uint32_t crc32_tables(std::uint32_t c, const unsigned char* p, std::size_t n) {
  const auto& t = kCrcTables;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint32_t lo = c ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVIK_CRC32_FOLD 1

// Carry-less multiplication folds the data 64 bytes a step: the four 16-byte
// lanes are each multiplied by x^(512±32) mod P and added to the next 64
// bytes, then folded into one lane, to 64 bits, and reduced to 32 bits by
// Barrett reduction. The constants are for the reflected polynomial. Takes
// a multiple of 16 bytes, at least 64.
#define TAVIK_CRC32_TARGET __attribute__((target("pclmul,sse4.1")))

TAVIK_CRC32_TARGET inline __m128i load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the folding constants in `k`, added to `next`.
TAVIK_CRC32_TARGET inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), lo);
}

TAVIK_CRC32_TARGET std::uint32_t crc32_fold(std::uint32_t c, const unsigned char* p,
                                                                   std::size_t n) {
  alignas(16) static constexpr std::uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static constexpr std::uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static constexpr std::uint64_t k5k0[2] = {0x0163cd6124, 0};
  alignas(16) static constexpr std::uint64_t poly[2] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x1 = fold16(x1, k, load16(p));
    x2 = fold16(x2, k, load16(p + 16));
    x3 = fold16(x3, k, load16(p + 32));
    x4 = fold16(x4, k, load16(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold16(x1, k, x2);
  x1 = fold16(x1, k, x3);
  x1 = fold16(x1, k, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = fold16(x1, k, load16(p));

  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool fold_supported() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xffffffffu;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
#ifdef TAVIK_CRC32_FOLD
  if (n >= 64 && fold_supported()) {
    std::size_t folded = n & ~std::size_t{15};
    c = crc32_fold(c, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return crc32_tables(c, p, n) ^ 0xffffffffu;
}

namespace {

// Turns a format 1 blob into format 3: the body, after the header's first
// `header_end` bytes, becomes pieces cut at `cuts` (offsets in the body,
// ascending, the last its end). Left as it is when LZ4 cannot take a piece
// whole or packing saves nothing.
void pack(std::string& blob, std::size_t header_end, const std::vector<std::size_t>& cuts) {
  const std::size_t rest = blob.size() - header_end;
  if (rest > std::numeric_limits<std::uint32_t>::max()) return;
  Writer w;
  w.out.reserve(header_end + rest / 2);
  w.out.assign(blob, 0, header_end);
  w.out[4] = static_cast<char>(kPiecesFormat);
  std::string packed;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    const std::size_t len = to - from;
    if (len > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return;
    const int most = LZ4_compressBound(static_cast<int>(len));
    if (packed.size() < static_cast<std::size_t>(most)) packed.resize(static_cast<std::size_t>(most));
    const int n = LZ4_compress_default(blob.data() + header_end + from, packed.data(), static_cast<int>(len), most);
    if (n <= 0) return;
    w.varint(len);
    w.varint(static_cast<std::uint64_t>(n));
    w.out.append(packed, 0, static_cast<std::size_t>(n));
    if (w.out.size() >= blob.size()) return;
    from = to;
  }
  blob = std::move(w.out);
}

}  // namespace

std::string encode_blob(const DocState& doc, const VersionVector& since, BlobMode mode) {
  struct Part {
    std::uint32_t peer;
    const Change* change;
    Counter from;
    std::uint32_t lamport;
  };
  std::vector<Part> parts;
  VersionVector start;
  for (std::uint32_t p = 0; p < doc.peers.size(); ++p) {
    const PeerLog& log = doc.logs[p];
    Counter from = since.get(doc.peers[p]);
    if (log.end <= from) continue;
    start.set(doc.peers[p], from);
    auto it = std::upper_bound(log.changes.begin(), log.changes.end(), from, [](Counter c, const Change& ch) {
      return c < ch.counter + static_cast<Counter>(ch.len);
    });
    for (; it != log.changes.end(); ++it) {
      Counter f = std::max(from, it->counter);
      parts.push_back(Part{p, &*it, f, it->lamport + static_cast<std::uint32_t>(f - it->counter)});
    }
  }
  // Causal order is lamport order, so an importer applies them in one pass.
  std::sort(parts.begin(), parts.end(), [&](const Part& a, const Part& b) {
    return a.lamport != b.lamport ? a.lamport < b.lamport : doc.peers[a.peer] < doc.peers[b.peer];
  });

  Tables t;
  Writer body;
  // A snapshot's body is cut into pieces as it is written (`cuts`, offsets
  // in `body`): before a change that does not fit in what is left of a
  // piece, and inside a change too long for a piece of its own, which is
  // then written as several changes, each the continuation of the one
  // before (one device's chat is one change).
  const bool snapshot = mode == BlobMode::Snapshot;
  std::vector<std::size_t> cuts;
  std::size_t piece_from = 0;
  auto may_cut = [&] {
    if (!snapshot || body.out.size() - piece_from < kPiece) return;
    cuts.push_back(body.out.size());
    piece_from = body.out.size();
  };
  Writer ops, deps;
  std::size_t changes = 0;
  for (const Part& part : parts) {
    const Change& ch = *part.change;
    const PeerLog& log = doc.logs[part.peer];
    const Counter ch_end = ch.counter + static_cast<Counter>(ch.len);
    const std::uint32_t peer = t.peer(part.peer);
    auto continuing = [&](Counter from) {
      deps.out.clear();
      deps.varint(1);
      deps.varint(peer);
      deps.varint(static_cast<std::uint64_t>(from - 1));
    };
    if (part.from > ch.counter) {
      continuing(part.from);
    } else {
      deps.out.clear();
      deps.varint(ch.deps.size());
      for (const ElemId& d : ch.deps) {
        deps.varint(t.peer(d.peer));
        deps.varint(static_cast<std::uint64_t>(d.counter));
      }
    }
    Counter from = part.from;
    std::size_t count = 0;  // operations in `ops`
    auto write_change = [&](Counter to) {
      body.varint(peer);
      body.varint(static_cast<std::uint64_t>(from));
      body.varint(part.lamport + static_cast<std::uint32_t>(from - part.from));
      body.varint(static_cast<std::uint64_t>(to - from));
      body.out += deps.out;
      body.varint(count);
      body.out += ops.out;
      ops.out.clear();
      count = 0;
      ++changes;
    };
    std::size_t first = ch.op_begin;
    const std::size_t last = ch.op_end;
    if (part.from > ch.counter)  // from the operation holding `from`: the last one starting at or before it
      first = log.ops.last_starting_by(ch.op_begin, ch.op_end, part.from);
    OpLog::Reader reader(log.ops, first, log.end);
    for (std::size_t i = first; i != last; ++i) {
      Op op = reader.next();
      if (snapshot && count > 0 && body.out.size() - piece_from + ops.out.size() >= kPiece) {
        if (body.out.size() > piece_from) {  // the piece ends before this change
          cuts.push_back(body.out.size());
          piece_from = body.out.size();
        } else {  // this change alone fills the piece
          write_change(op.counter);
          may_cut();
          from = op.counter;
          continuing(from);
        }
      }
      ++count;
      if (op.counter < part.from) {  // cut the operation at the version
        auto k = static_cast<std::uint32_t>(part.from - op.counter);
        switch (op.kind) {
          case OpKind::TextInsert: {
            std::uint32_t off = utf8_prefix(doc.arena, op.a, k);
            op.a += off;
            op.b -= off;
            op.ref = ElemId{part.peer, part.from - 1};
            break;
          }
          case OpKind::ListInsert:
            op.a += k;
            op.ref = ElemId{part.peer, part.from - 1};
            break;
          case OpKind::SeqDelete:
            if (!op.reverse) op.ref.counter += static_cast<Counter>(k);
            break;
          default: break;
        }
        op.counter = part.from;
        op.len -= k;
      }
      ops.varint((static_cast<std::uint64_t>(t.container(op.container)) << 4) |
                 (static_cast<std::uint64_t>(op.kind) << 1) | (op.reverse ? 1 : 0));
      switch (op.kind) {
        case OpKind::MapSet:
          ops.varint(t.key(op.a));
          write_stored(ops, doc, op.b);
          break;
        case OpKind::MapDelete: ops.varint(t.key(op.a)); break;
        case OpKind::TextInsert:
          write_ref(ops, t, op.ref, op.counter, part.peer);
          ops.str(std::string_view(doc.arena).substr(op.a, op.b));
          break;
        case OpKind::ListInsert:
          write_ref(ops, t, op.ref, op.counter, part.peer);
          ops.varint(op.len);
          for (std::uint32_t k = 0; k < op.len; ++k) write_stored(ops, doc, op.a + k);
          break;
        case OpKind::SeqDelete:
          write_ref(ops, t, op.ref, op.counter, part.peer);
          ops.varint(op.len);
          break;
        case OpKind::MovInsert:
          write_ref(ops, t, op.ref, op.counter, part.peer);
          write_stored(ops, doc, op.a);
          break;
        case OpKind::MovMove:
          write_ref(ops, t, op.ref, op.counter, part.peer);
          write_ref(ops, t, op.move_origin(), op.counter, part.peer);
          break;
        case OpKind::MovDelete: write_ref(ops, t, op.ref, op.counter, part.peer); break;
      }
    }
    write_change(ch_end);
    may_cut();
  }

  // Containers can name peers that no change did: list them first, so the
  // peer table is complete when it is written.
  Writer cont;
  for (std::uint32_t c : t.containers) {
    const ContainerState& id = doc.containers[c];
    cont.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(id.kind) | (id.is_root ? 4 : 0)));
    if (id.is_root) {
      cont.str(doc.root_names[id.name]);
    } else {
      cont.varint(t.peer(id.name));
      cont.varint(static_cast<std::uint64_t>(id.counter));
    }
  }
  Writer w;
  w.out.reserve(body.out.size() + cont.out.size() + 64 + t.peers.size() * 8);
  w.out.append(kMagic, 4);
  w.u8(kFormat);
  w.u8(static_cast<std::uint8_t>(mode));
  w.out.append(4, '\0');  // checksum, below
  write_vv(w, start);
  write_vv(w, doc.version());
  w.varint(changes);
  const std::size_t header_end = w.out.size();
  // The tables are cut from the body, and from each other, when it takes
  // more than a piece.
  std::vector<std::size_t> table_cuts;
  const bool many_pieces = snapshot && body.out.size() >= kPiece;
  std::size_t tables_from = 0;
  auto table_cut = [&](bool last) {
    const std::size_t at = w.out.size() - header_end;
    if (!many_pieces || at == tables_from || (!last && at - tables_from < kPiece)) return;
    table_cuts.push_back(at);
    tables_from = at;
  };
  w.varint(t.peers.size());
  for (std::uint32_t p : t.peers) w.fixed64(doc.peers[p]);
  table_cut(false);
  w.varint(t.keys.size());
  for (std::uint32_t k : t.keys) w.str(doc.keys[k]);
  table_cut(false);
  w.varint(t.containers.size());
  w.out += cont.out;
  table_cut(true);
  const std::size_t body_at = w.out.size() - header_end;
  w.out += body.out;
  if (snapshot && w.out.size() >= kPackFrom) {
    for (std::size_t& c : cuts) c += body_at;
    cuts.insert(cuts.begin(), table_cuts.begin(), table_cuts.end());
    if (cuts.empty() || cuts.back() < w.out.size() - header_end) cuts.push_back(w.out.size() - header_end);
    pack(w.out, header_end, cuts);
  }
  std::uint32_t crc = crc32(std::string_view(w.out).substr(kHeader));
  for (int i = 0; i < 4; ++i) w.out[6 + i] = static_cast<char>(crc >> (8 * i));
  return std::move(w.out);
}

namespace {

// Checks magic, format and mode, and the checksum unless `checked` is false,
// then reads the header.
[[nodiscard]] CrdtResult<Reader> open_blob(std::string_view bytes, BlobMeta& meta, bool checked = true) {
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, 4) != 0)
    return std::unexpected(CrdtError{CrdtError::Kind::Decode, "not a document blob"});
  auto format = static_cast<std::uint8_t>(bytes[4]);
  if (format != kFormat && format != kPackedFormat && format != kPiecesFormat)
    return std::unexpected(CrdtError{CrdtError::Kind::Version,
                                     "document blob format " + std::to_string(format) + " is not supported"});
  auto mode = static_cast<std::uint8_t>(bytes[5]);
  if (mode != static_cast<std::uint8_t>(BlobMode::Snapshot) && mode != static_cast<std::uint8_t>(BlobMode::Updates))
    return std::unexpected(malformed("unknown mode"));
  std::uint32_t want = 0;
  for (int i = 0; i < 4; ++i) want |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[6 + i])) << (8 * i);
  if (checked && crc32(bytes.substr(kHeader)) != want)
    return std::unexpected(CrdtError{CrdtError::Kind::Checksum, "document blob checksum mismatch"});
  meta.mode = static_cast<BlobMode>(mode);
  Reader r(bytes.substr(kHeader));
  std::uint64_t changes;
  if (!read_vv(r, meta.start) || !read_vv(r, meta.end) || !r.count(changes))
    return std::unexpected(malformed("header"));
  meta.changes = changes;
  return r;
}

}  // namespace

CrdtResult<BlobMeta> decode_meta(std::string_view bytes) {
  BlobMeta meta;
  TAVIK_TRY(open_blob(bytes, meta));
  return meta;
}

CrdtResult<BlobMeta> peek_meta(std::string_view bytes) {
  BlobMeta meta;
  TAVIK_TRY(open_blob(bytes, meta, false));
  return meta;
}

namespace {

// The pieces of the body that `r` starts (just after the header's change
// count), their lengths checked against the bytes that hold them. LZ4 packs
// at most 255 bytes into one: a claim beyond that is damage, never a reason
// to allocate.
[[nodiscard]] CrdtResult<void> find_pieces(std::string_view bytes, Reader r, std::vector<BlobPiece>& pieces) {
  const auto format = static_cast<std::uint8_t>(bytes[4]);
  const auto at = [&] { return static_cast<std::size_t>(r.pos() - bytes.data()); };
  constexpr std::uint64_t kMaxBody = std::numeric_limits<std::uint32_t>::max();
  const auto packable = [](std::uint64_t len, std::uint64_t size) {
    return len > 0 && len <= static_cast<std::uint64_t>(LZ4_MAX_INPUT_SIZE) && len <= size * 255 + 16 &&
           size <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  };
  if (format == kFormat) {
    if (r.left() > kMaxBody) return std::unexpected(malformed("too long"));
    const auto len = static_cast<std::uint32_t>(r.left());
    pieces.push_back(BlobPiece{at(), len, 0, len, false});
    return {};
  }
  if (format == kPackedFormat) {
    std::uint64_t len;
    if (!r.varint(len) || !packable(len, r.left())) return std::unexpected(malformed("packed length"));
    pieces.push_back(BlobPiece{at(), static_cast<std::uint32_t>(r.left()), 0, static_cast<std::uint32_t>(len), true});
    return {};
  }
  std::uint64_t body = 0;
  while (!r.done()) {
    std::uint64_t len, size;
    std::string_view packed;
    if (!r.varint(len) || !r.varint(size) || size == 0 || !packable(len, size) || len > kMaxBody - body ||
        !r.bytes(size, packed))
      return std::unexpected(malformed("piece length"));
    pieces.push_back(BlobPiece{static_cast<std::size_t>(packed.data() - bytes.data()), static_cast<std::uint32_t>(size),
                               static_cast<std::uint32_t>(body), static_cast<std::uint32_t>(len), true});
    body += len;
  }
  return {};
}

}  // namespace

namespace {

// The changes of one piece (or of the rest of one), checked.
struct PieceChanges {
  std::vector<DecodedChange> changes;  // their `refs_at` and `refs_end` index `refs`
  std::vector<ElemId> refs;
  std::size_t op_count = 0;
  std::size_t value_count = 0;
  std::size_t text_bytes = 0;
  std::size_t value_bytes = 0;
  std::size_t copied_bytes = 0;
  // What was wrong (the whole message), after the changes above: they are
  // the ones before it.
  std::optional<std::string> damage;
};

// Reads changes from `r`, which starts at body offset `base_at + (r.pos() -
// base)`, until it is done or one is damaged. Writes of a map are counted in
// `map_writes` (one count per container of the table), which the readers
// of other pieces count into as well.
void read_changes(const DecodedBlob& blob, std::span<std::uint32_t> map_writes, Reader& r, const char* base,
                  std::uint32_t base_at, PieceChanges& out) {
  const std::size_t peers = blob.peers.size();
  const auto damaged = [&](std::string what) { out.damage = malformed(std::move(what)).message; };
  while (!r.done()) {
    DecodedChange ch;
    std::uint64_t peer, counter, lamport, len, deps, ops;
    if (peers == 0 || !r.bounded(peer, peers - 1) || !r.bounded(counter, kMaxCounter) ||
        !r.bounded(lamport, 0xffffffffu) || !r.bounded(len, kMaxCounter - counter) || len == 0 ||
        lamport + len > 0xffffffffu || !r.count(deps))
      return damaged("change header");
    ch.peer = static_cast<std::uint32_t>(peer);
    ch.counter = static_cast<Counter>(counter);
    ch.lamport = static_cast<std::uint32_t>(lamport);
    ch.len = static_cast<std::uint32_t>(len);
    for (std::uint64_t d = 0; d < deps; ++d) {
      std::uint64_t dp, dc;
      if (!r.bounded(dp, peers - 1) || !r.bounded(dc, kMaxCounter)) return damaged("dependencies");
      ch.deps.push_back(ElemId{static_cast<std::uint32_t>(dp), static_cast<Counter>(dc)});
    }
    if (!r.count(ops) || ops == 0) return damaged("change header");
    ch.ops = static_cast<std::uint32_t>(ops);
    ch.ops_at = base_at + static_cast<std::uint32_t>(r.pos() - base);
    OpReader reader(blob, ch, std::string_view(r.pos(), r.left()));
    DecodedOp op;
    std::int64_t next = ch.counter;
    ch.refs_at = static_cast<std::uint32_t>(out.refs.size());
    auto refer = [&](ElemId ref) {
      if (ref.is_start()) return;
      for (std::size_t i = ch.refs_at; i < out.refs.size(); ++i) {
        if (out.refs[i].peer == ref.peer) {
          out.refs[i].counter = std::max(out.refs[i].counter, ref.counter);
          return;
        }
      }
      out.refs.push_back(ref);
    };
    while (reader.next(op)) {
      refer(op.ref);
      refer(op.origin2);
      if (op.kind == OpKind::SeqDelete) refer(ElemId{op.ref.peer, op.ref.counter + static_cast<Counter>(op.len) - 1});
      next = op.counter + static_cast<std::int64_t>(op.len);
      ++out.op_count;
      switch (op.kind) {
        case OpKind::MapSet:
          ++out.value_count;
          [[fallthrough]];
        case OpKind::MapDelete:
          std::atomic_ref<std::uint32_t>(map_writes[op.container]).fetch_add(1, std::memory_order_relaxed);
          break;
        case OpKind::MovInsert: ++out.value_count; break;
        case OpKind::ListInsert: out.value_count += op.len; break;
        default: break;
      }
      out.text_bytes += op.text.size();
    }
    if (reader.error()) return damaged(reader.error());
    out.value_bytes += reader.long_string_bytes();
    out.copied_bytes += reader.copied_bytes();
    if (next != ch.counter + static_cast<std::int64_t>(ch.len)) return damaged("change length");
    ch.refs_end = static_cast<std::uint32_t>(out.refs.size());
    r = Reader(reader.pos(), reader.end());
    out.changes.push_back(std::move(ch));
  }
}

// How many threads check a blob's pieces: this process's processors, a few
// at most.
std::size_t checking_threads() {
  constexpr std::size_t kMost = 4;
  return std::min(base::usable_cores(), kMost);
}

// Checks the changes of the pieces from `first` on, piece `first + i` into
// `out[i]`, on this thread and, for a blob of several pieces, on a few more:
// each takes the next piece not yet taken, unpacked into room of its own.
void check_pieces(const DecodedBlob& blob, std::span<std::uint32_t> map_writes, std::size_t first,
                  std::span<PieceChanges> out) {
  if (out.empty()) return;
  const std::uint32_t largest = blob.largest_piece();
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    UnpackedBytes room;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < out.size();) {
      const BlobPiece& piece = blob.pieces[first + i];
      PieceChanges& part = out[i];
      std::string_view bytes;
      if (!piece.packed) {
        bytes = blob.bytes.substr(piece.at, piece.size);
      } else {
        if (!room) room = UnpackedBytes(largest);
        if (!room) {
          part.damage = "no memory to unpack a document blob";
          continue;
        }
        if (!blob.unpack(piece, room.data())) {
          part.damage = "malformed document blob: packed contents";
          continue;
        }
        bytes = std::string_view(room.data(), piece.len);
      }
      Reader r(bytes);
      read_changes(blob, map_writes, r, bytes.data(), piece.start, part);
    }
  };
  const std::size_t threads = out.size() >= kParallelPieces ? std::min(checking_threads(), out.size()) : 1;
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // this thread checks what nobody else can
    }
  }
  work();
  for (std::thread& h : helpers) h.join();
}

}  // namespace

CrdtResult<DecodedBlob> decode_blob(std::string_view bytes) {
  DecodedBlob blob;
  blob.bytes = bytes;
  Reader header = TAVIK_TRY(open_blob(blob.bytes, blob.meta));
  TAVIK_TRY(find_pieces(bytes, header, blob.pieces));
  // The pieces are read in turn: a table or a change starts where the one
  // before it ends, in the next piece once that one is read whole.
  Reader r(bytes.data(), bytes.data());
  std::size_t next_piece = 0;
  const char* base = nullptr;  // where the piece being read starts, at `base_at` in the body
  std::uint32_t base_at = 0;
  const char* damage = nullptr;
  const auto turn = [&] {
    if (!r.done() || next_piece == blob.pieces.size()) return true;
    std::string_view piece;
    try {
      piece = blob.piece_bytes(next_piece++);
    } catch (const std::bad_alloc&) {
      damage = "no memory to unpack a document blob";
      return false;
    }
    if (piece.empty() && blob.pieces[next_piece - 1].packed) {
      damage = "malformed document blob: packed contents";
      return false;
    }
    r = Reader(piece);
    base = piece.data();
    base_at = blob.pieces[next_piece - 1].start;
    return true;
  };
  const auto refused = [&] { return std::unexpected(CrdtError{CrdtError::Kind::Decode, damage}); };
  if (!turn()) return refused();
  std::uint64_t n;
  if (!r.varint(n) || n > r.left() / 8) return std::unexpected(malformed("peer table"));
  blob.peers.resize(n);
  for (auto& p : blob.peers) r.fixed64(p);
  if (!r.count(n)) return std::unexpected(malformed("key table"));
  blob.keys.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string_view k;
    if (!r.str(k)) return std::unexpected(malformed("key table"));
    blob.keys.emplace_back(k);
  }
  if (!turn()) return refused();
  if (!r.count(n) || n >= LoggedOp::kContainers) return std::unexpected(malformed("container table"));
  blob.containers.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t flags;
    if (!r.u8(flags) || (flags & ~7u) != 0) return std::unexpected(malformed("container table"));
    DecodedContainer c;
    c.kind = static_cast<ContainerKind>(flags & 3);
    if (flags & 4) {
      std::string_view name;
      if (!r.str(name)) return std::unexpected(malformed("container table"));
      c.is_root = true;
      c.name = static_cast<std::uint32_t>(blob.root_names.size());
      blob.root_names.emplace_back(name);
    } else {
      std::uint64_t peer, counter;
      if (blob.peers.empty() || !r.bounded(peer, blob.peers.size() - 1) || !r.bounded(counter, kMaxCounter))
        return std::unexpected(malformed("container table"));
      c.name = static_cast<std::uint32_t>(peer);
      c.counter = static_cast<Counter>(counter);
    }
    blob.containers.push_back(c);
  }
  blob.map_writes.assign(blob.containers.size(), 0);
  blob.changes.reserve(blob.meta.changes);
  // The changes of what is left of this piece, then those of every piece
  // after it, each piece by itself: a piece holds whole changes, so the
  // pieces are checked side by side, and taken in order afterwards.
  std::vector<PieceChanges> parts(1 + blob.pieces.size() - next_piece);
  read_changes(blob, blob.map_writes, r, base, base_at, parts[0]);
  check_pieces(blob, blob.map_writes, next_piece, std::span(parts).subspan(1));
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    PieceChanges& part = parts[i];
    // Changes past the header's count, or bytes after its last: what a
    // reader that stops at the count finds left over.
    const std::size_t upto = total + part.changes.size();
    if (upto > blob.meta.changes || (upto == blob.meta.changes && (part.damage || i + 1 < parts.size())))
      return std::unexpected(malformed("trailing bytes"));
    if (part.damage) return std::unexpected(CrdtError{CrdtError::Kind::Decode, std::move(*part.damage)});
    const auto refs_at = static_cast<std::uint32_t>(blob.refs.size());
    blob.refs.insert(blob.refs.end(), part.refs.begin(), part.refs.end());
    for (DecodedChange& ch : part.changes) {
      ch.refs_at += refs_at;
      ch.refs_end += refs_at;
      blob.ordered = blob.ordered && (blob.changes.empty() || ch.lamport >= blob.changes.back().lamport);
      blob.changes.push_back(std::move(ch));
    }
    blob.op_count += part.op_count;
    blob.value_count += part.value_count;
    blob.text_bytes += part.text_bytes;
    blob.value_bytes += part.value_bytes;
    blob.copied_bytes += part.copied_bytes;
    total = upto;
  }
  if (total < blob.meta.changes) return std::unexpected(malformed("change header"));
  blob.checked = true;
  return blob;
}

}  // namespace tavik::crdt::detail
