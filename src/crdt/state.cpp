/*
 * Holds a document's state in memory and changes it operation by operation. A local edit takes its
 * counters and lamport stamps from begin_op, is logged by push_op, and becomes part of a change in
 * commit; apply_remote instead merges an operation made elsewhere into the container it names.
 * Peers, keys, containers and values are interned as 32-bit indices, which the records and the
 * packed operation log use to refer to one another. Both kinds of edit list the containers they
 * touch, and take_event turns that list into an event with paths. Reads walk the same records,
 * giving either nested containers as identities (shallow) or their contents (deep).
 */
#include "crdt/state.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crdt/encoding.hpp"

namespace tavik::crdt::detail {

namespace {

// Deeper nesting than any real document has; it bounds the walks up and down
// the container tree, whatever a blob says.
constexpr int kMaxDepth = 256;

// The counter goes through uint32_t first, because a negative one would otherwise be sign-extended
// over the peer bits. Peer 2 with counter 5 gives 0x0000000200000005.
std::uint64_t elem_key(ElemId id) {
  return (static_cast<std::uint64_t>(id.peer) << 32) | static_cast<std::uint32_t>(id.counter);
}

}  // namespace

// --- the operation log

namespace {

// Shared by the whole process. It is read and written with relaxed order, so a thread must not
// take seeing a new limit as a sign that other writes are visible.
std::atomic<std::size_t> plain_tail{256};

// Makes a small difference in either direction a small number, so that put writes it in few bytes:
// 0 becomes 0, -1 becomes 1, 1 becomes 2, -2 becomes 3. Differences are taken modulo 2^32, so any
// two 32-bit values survive the round trip, even when the subtraction wraps.
std::uint32_t zigzag(std::uint32_t d) {
  return (d << 1) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(d) >> 31);
}
// The low bit picks the mask, zero or all ones. For 3 it is all ones, and 1 ^ 0xffffffff is -2
// again.
std::uint32_t unzigzag(std::uint32_t z) { return (z >> 1) ^ (0u - (z & 1)); }

// Writes seven bits to a byte, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xAC 0x02. It does not look at the room left; seal sees to that before a block starts.
std::uint8_t* put(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// Reverses put and leaves `p` just past the number. It knows no end, so `p` must stand at the
// first byte of a number that put wrote.
std::uint64_t get(const std::uint8_t*& p) {
  std::uint64_t v = *p++;
  // Numbers below 128 take one byte and return here without entering the loop.
  if (v < 0x80) return v;
  v &= 0x7f;
  for (int shift = 7;; shift += 7) {
    std::uint64_t b = *p++;
    v |= (b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

std::uint32_t get32(const std::uint8_t*& p) { return static_cast<std::uint32_t>(get(p)); }

// An operation starts with a head: the change of container from the one
// before, whether its length is one (most are), how its reference is
// written, and its kind and direction. A reference is written as none (a
// map's), of the peer the reference before named (an insert after its own
// previous element), or of a peer written out; then its counter, against
// the operation's own. Its `a` and `b` follow, against what the coder
// predicts of them.
enum RefMode : std::uint32_t { kNoRef = 0, kSamePeer = 1, kOtherPeer = 2 };

}  // namespace

std::size_t plain_tail_limit() { return plain_tail.load(std::memory_order_relaxed); }
// A limit of zero is raised to one.
void set_plain_tail_limit(std::size_t n) { plain_tail.store(std::max<std::size_t>(n, 1), std::memory_order_relaxed); }

// Called by encode and decode alike, so it may read only what decode has filled in by then: kind,
// counter, length and reference, but not `a` or `b`. With `arena` at 100, a text insert of 5
// characters in 5 bytes at 100 is predicted exactly, and `a` and `b` cost one zero byte each.
std::pair<std::uint32_t, std::uint32_t> OpLog::Coder::predict(const Op& op) const {
  switch (op.kind) {
    case OpKind::MapSet: return {0, value};
    case OpKind::TextInsert: return {arena, op.len};
    case OpKind::ListInsert:
    case OpKind::MovInsert: return {value, 0};
    case OpKind::MovMove: return {op.ref.peer, static_cast<std::uint32_t>(op.counter)};
    default: return {0, 0};
  }
}

// Moves the predictions past this operation. Both directions must call it once for each operation,
// after predict; a skipped or doubled call would make the rest of the block decode to other
// values.
void OpLog::Coder::follow(const Op& op) {
  container = op.container;
  switch (op.kind) {
    case OpKind::MapSet: value = op.b + 1; break;
    case OpKind::TextInsert: arena = op.a + op.b; break;
    case OpKind::ListInsert:
    case OpKind::MovInsert: value = op.a + op.len; break;
    default: break;
  }
}

// The head holds the direction in bit 0, the kind in bits 1 to 3, the reference mode in bits 4 and
// 5, the length-one flag in bit 6 and the container difference above. An operation on the same
// container as the one before thus has a head below 128, which is one byte.
std::uint8_t* OpLog::encode(std::uint8_t* p, Coder& c, const Op& op) {
  const auto counter = static_cast<std::uint32_t>(op.counter);
  RefMode mode = op.ref == ElemId{} ? kNoRef : op.ref.peer == c.ref_peer ? kSamePeer : kOtherPeer;
  const bool one = op.len == 1;
  // The zigzagged difference can fill 32 bits and moves up by 7, so the head is built in 64 bits.
  p = put(p, (std::uint64_t{zigzag(op.container - c.container)} << 7) | (one ? 1u << 6 : 0u) | (mode << 4) |
                 (static_cast<std::uint32_t>(op.kind) << 1) | (op.reverse ? 1u : 0u));
  if (!one) p = put(p, op.len);
  if (mode == kOtherPeer) p = put(p, op.ref.peer);
  if (mode != kNoRef) {
    // An insert after the peer's own previous element has a difference of 1, written as the single
    // byte 2. Unsigned arithmetic lets the difference wrap without signed overflow.
    p = put(p, zigzag(counter - static_cast<std::uint32_t>(op.ref.counter)));
    c.ref_peer = op.ref.peer;
  }
  const auto [a, b] = c.predict(op);
  p = put(p, zigzag(op.a - a));
  p = put(p, zigzag(op.b - b));
  c.follow(op);
  return p;
}

// Reads the fields in the order encode wrote them. The counter is not in the bytes: the caller
// carries it along, starting from the block's counter and adding each decoded length. The coder
// must have followed every earlier operation of the same block.
Op OpLog::decode(const std::uint8_t*& p, Coder& c, Counter counter) {
  Op op;
  const std::uint64_t head = get(p);
  const auto mode = static_cast<RefMode>((head >> 4) & 3);
  op.container = c.container + unzigzag(static_cast<std::uint32_t>(head >> 7));
  op.kind = static_cast<OpKind>((head >> 1) & 7);
  op.reverse = head & 1;
  op.counter = counter;
  op.len = head & (1u << 6) ? 1 : get32(p);
  if (mode != kNoRef) {
    if (mode == kOtherPeer) c.ref_peer = get32(p);
    op.ref = ElemId{c.ref_peer, static_cast<Counter>(static_cast<std::uint32_t>(counter) - unzigzag(get32(p)))};
  }
  // Must come after the length and the reference are set, since the predictions for text inserts
  // and moves depend on them.
  const auto [a, b] = c.predict(op);
  op.a = a + unzigzag(get32(p));
  op.b = b + unzigzag(get32(p));
  c.follow(op);
  return op;
}

// Packs all plain operations but the last. A logged operation has no length of its own, as it ends
// where the next begins, and push_op may still extend the newest one, so that one has to stay
// plain.
void OpLog::seal() {
  if (plain_.size() < 2) return;
  const std::size_t n = plain_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // A block begins with a fresh coder, so its operations can be decoded without reading any
    // block before it.
    if (sealed_ % kBlock == 0) {
      constexpr std::size_t kBlockBytes = kBlock * kMostBytes;
      // Room for a whole block at kMostBytes an operation is secured before its first one. A block
      // therefore lies in a single chunk, and encode can write without checking for the end.
      if (static_cast<std::size_t>(free_end_ - free_) < kBlockBytes) {
        // Chunks double up to a mebibyte: a small log stays small, a long
        // one leaves less than a chunk unused.
        const std::size_t size = std::clamp<std::size_t>(chunk_bytes_, 16 * 1024, 1024 * 1024);
        // The size follows the total taken so far: with 64 KiB in chunks the next one is 64 KiB.
        // Growing `chunks_` moves only the owning pointers, so the addresses kept in `blocks_`
        // stay valid.
        chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
        free_ = chunks_.back().get();
        free_end_ = free_ + size;
        chunk_bytes_ += size;
      }
      blocks_.push_back(Block{free_, plain_[i].counter});
      coder_ = Coder{};
    }
    // The next plain operation's counter gives this one its length, which is why the loop stops
    // one short of the end.
    std::uint8_t* end = encode(free_, coder_, plain_[i].op(plain_[i + 1].counter));
    bytes_ += static_cast<std::size_t>(end - free_);
    free_ = end;
    ++sealed_;
  }
  plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
}

// One block more than the division gives covers a last block that is only partly filled.
void OpLog::reserve(std::size_t ops) { grow(blocks_, ops / kBlock + 1); }

// Finds the last operation in [begin, end) whose counter is at most `c`, or begin - 1 when there
// is none; for begin 0 that wraps to the largest size_t, and adding one gives 0 again. Relies on
// counters rising through the log. The plain tail is searched first, then the packed part.
std::size_t OpLog::last_starting_by(std::size_t begin, std::size_t end, Counter c) const {
  std::size_t hi = end;
  if (end > sealed_) {
    // Plain operations are numbered on from the sealed ones, so operation i stands at plain_[i -
    // sealed_].
    auto first = plain_.begin() + static_cast<std::ptrdiff_t>(std::max(begin, sealed_) - sealed_);
    auto it = std::upper_bound(first, plain_.begin() + static_cast<std::ptrdiff_t>(end - sealed_), c,
                               [](Counter k, const LoggedOp& op) { return k < op.counter; });
    // When even the first plain operation starts after `c`, the answer lies among the sealed ones,
    // provided the range reaches back that far.
    if (it != first || begin >= sealed_) return static_cast<std::size_t>(it - plain_.begin()) + sealed_ - 1;
    hi = sealed_;
  }
  if (begin >= hi) return begin - 1;
  // The last block that starts by `c` (the first one of the range may
  // start before `begin`), then its operations up to the first after `c`.
  auto blocks_from = blocks_.begin() + static_cast<std::ptrdiff_t>(begin / kBlock);
  // The search starts at the second block, so the step back by one below cannot leave the range.
  // Its end is one past the block that holds operation hi - 1.
  auto bit = std::upper_bound(blocks_from + 1, blocks_.begin() + static_cast<std::ptrdiff_t>((hi - 1) / kBlock + 1), c,
                              [](Counter k, const Block& b) { return k < b.counter; });
  const auto block = static_cast<std::size_t>(bit - blocks_.begin()) - 1;
  const std::uint8_t* p = blocks_[block].at;
  Counter counter = blocks_[block].counter;
  Coder coder;
  std::size_t found = begin - 1;
  // Decoding has to begin at the block's start, where the coder's state is known, so operations
  // before `begin` are read but not counted. At most one block is decoded.
  for (std::size_t i = block * kBlock; i < hi && i < (block + 1) * kBlock && counter <= c; ++i) {
    if (i >= begin) found = i;
    counter = static_cast<Counter>(static_cast<std::uint32_t>(counter) + decode(p, coder, counter).len);
  }
  return found;
}

// Positions the reader at operation `at`. In the sealed part it decodes and drops the block's
// earlier operations, to bring the coder and the counter to the right state; in the plain part
// nothing has to be prepared. `end` is the counter at which the log's last operation ends.
OpLog::Reader::Reader(const OpLog& log, std::size_t at, Counter end) : log_(log), at_(at), end_(end) {
  if (at >= log.sealed_) return;
  const std::size_t block = at / kBlock;
  p_ = log.blocks_[block].at;
  counter_ = log.blocks_[block].counter;
  for (std::size_t i = block * kBlock; i < at; ++i)
    counter_ = static_cast<Counter>(static_cast<std::uint32_t>(counter_) + decode(p_, c_, counter_).len);
}

// Returns one operation and moves on, passing from the packed part to the plain tail by itself. It
// does not test for the end of the log, so the caller must count.
Op OpLog::Reader::next() {
  const std::size_t i = at_++;
  if (i < log_.sealed_) {
    // The next block may lie in another chunk and was written with a fresh coder, so both are set
    // anew. The counter simply runs on, because a block starts where the one before it ended.
    if (i % kBlock == 0) {
      p_ = log_.blocks_[i / kBlock].at;
      c_ = Coder{};
    }
    Op op = decode(p_, c_, counter_);
    counter_ = static_cast<Counter>(static_cast<std::uint32_t>(counter_) + op.len);
    return op;
  }
  const std::size_t j = i - log_.sealed_;
  const LoggedOp& op = log_.plain_[j];
  // The last plain operation has no successor to end it, so the end given to the constructor does.
  return op.op(j + 1 < log_.plain_.size() ? log_.plain_[j + 1].counter : end_);
}

DocState::DocState() = default;

// Gives a peer its index, adding it on first sight. `peers`, `logs` and `made_by` are indexed by
// the same number and must grow together.
std::uint32_t DocState::intern_peer(PeerId peer) {
  // Runs of calls for one peer skip the hash lookup. The size test covers a document without
  // peers.
  if (last_peer < peers.size() && peers[last_peer] == peer) return last_peer;
  auto [it, fresh] = peer_index.try_emplace(peer, static_cast<std::uint32_t>(peers.size()));
  if (fresh) {
    peers.push_back(peer);
    logs.emplace_back();
    made_by.emplace_back();
  }
  last_peer = it->second;
  return it->second;
}

// Indices follow the order of first use, not the order of the keys. A new key leaves `key_rank`
// shorter than `keys`, which is how rank_keys and visit_deep notice that the ranks are out of
// date.
std::uint32_t DocState::intern_key(std::string_view key) {
  auto it = key_index.find(std::string(key));
  if (it != key_index.end()) return it->second;
  auto idx = static_cast<std::uint32_t>(keys.size());
  keys.emplace_back(key);
  key_index.emplace(std::string(key), idx);
  return idx;
}

// --- values

void ValueStore::make_room(std::size_t slots, std::size_t bytes) {
  grow(slots_, slots);
  grow(bytes_, bytes);
}

// Returns the index of the new slot. Scalars that fit lie in the slot itself, strings and nested
// values mostly in `bytes_`, and what fits neither way is kept as a Value in `boxed_`.
std::uint32_t ValueStore::add(Value v) {
  switch (v.kind()) {
    case Value::Kind::Null: return add_null();
    case Value::Kind::Bool: return add_bool(v.as_bool());
    case Value::Kind::Int: return add_int(v.as_int());
    case Value::Kind::String: return add_string(v.as_string());
    case Value::Kind::List:
    case Value::Kind::Map: {
      const std::size_t at = bytes_.size();
      // A slot holds 24 bits of length and 32 of offset.
      if (append_whole(bytes_, v) && bytes_.size() - at <= kSlotMax && bytes_.size() <= 0xffffffffu)
        return push(Tag::Whole, 0, static_cast<std::uint32_t>(bytes_.size() - at), static_cast<std::uint32_t>(at));
      // A failed or oversized attempt may have appended bytes already; they are cut off before the
      // value is boxed.
      bytes_.resize(at);
      return add_boxed(std::move(v));
    }
    default: return add_boxed(std::move(v));
  }
}

// Takes bytes that are already in the whole-value encoding and copies them without decoding. Only
// when the length or the offset would not fit a slot are they decoded and passed through add.
std::uint32_t ValueStore::add_whole(std::string_view encoded) {
  if (encoded.size() > kSlotMax || bytes_.size() + encoded.size() > 0xffffffffu) return add(read_whole(encoded));
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(encoded);
  return push(Tag::Whole, 0, static_cast<std::uint32_t>(encoded.size()), at);
}

Value ValueStore::whole_at(std::uint32_t i) const { return read_whole(whole_bytes(i)); }

std::uint32_t ValueStore::add_int(std::int64_t i) {
  // 56 bits: the low 24 beside the tag, the high 32 in the word.
  constexpr std::int64_t kLimit = std::int64_t{1} << 55;
  if (i < -kLimit || i >= kLimit) return add_boxed(Value(i));
  auto u = static_cast<std::uint64_t>(i);
  // The cast drops the top 8 bits of the number, which within the limit merely repeat the sign.
  // For -1 the low part is 0xffffff and the word 0xffffffff.
  return push(Tag::Int, 0, static_cast<std::uint32_t>(u & 0xffffff), static_cast<std::uint32_t>(u >> 24));
}

std::int64_t ValueStore::int_at(std::uint32_t i) const {
  const Slot& s = slots_[i];
  if (tag(i) == Tag::Boxed) return boxed_[s.word].as_int();
  // Sign-extended from 56 bits.
  std::uint64_t u = (std::uint64_t{s.word} << 32) | (std::uint64_t{s.low()} << 8);
  // The 56 bits were placed at the top of the word, so the arithmetic shift brings them down and
  // fills the top with the sign: all ones above a zero byte becomes -1 again.
  return static_cast<std::int64_t>(u) >> 8;
}

// Chooses among three forms by length: inside the slot, in `bytes_` with offset and length in the
// slot, or boxed.
std::uint32_t ValueStore::add_string(std::string_view s) {
  if (s.size() <= kShortMax) {
    Slot slot = Slot::of(Tag::Short, static_cast<std::uint8_t>(s.size()), 0, 0);
    // The length sits in the upper half of the tag byte, and the characters fill the bytes after
    // it. string_at reads the same layout.
    std::memcpy(reinterpret_cast<char*>(&slot) + 1, s.data(), s.size());
    slots_.push_back(slot);
    return size() - 1;
  }
  std::uint32_t* recent = nullptr;
  if (s.size() <= kRecentMax) {
    // A table of recently stored strings, chosen by hash. An entry is the slot index plus one, so
    // zero means empty: a string in slot 4 is remembered as 5.
    recent = &recent_[std::hash<std::string_view>{}(s) % kRecent];
    const std::uint32_t r = *recent - 1;
    // Different strings can share an entry, so the text itself is compared. On a match the new
    // slot points at the bytes already stored, and the text is not appended again.
    if (*recent != 0 && r < slots_.size() && tag(r) == Tag::String && string_at(r) == s)
      return push(Tag::String, 0, static_cast<std::uint32_t>(s.size()), slots_[r].word);
  }
  if (s.size() > kSlotMax || bytes_.size() + s.size() > 0xffffffffu) return add_boxed(Value(s));
  auto at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(s);
  // Set before push, while size() is still the index the new slot will get.
  if (recent) *recent = size() + 1;
  return push(Tag::String, 0, static_cast<std::uint32_t>(s.size()), at);
}

// The view points into `slots_` or `bytes_`, so it must be used before the next value is added.
std::string_view ValueStore::string_at(std::uint32_t i) const {
  const Slot& s = slots_[i];
  if (tag(i) == Tag::Short) return std::string_view(reinterpret_cast<const char*>(&s) + 1, s.tag >> 4);
  return std::string_view(bytes_).substr(s.word, s.low());
}

// Names a container by the operation that makes it, before any record for it need exist.
// apply_remote later interns the container and resolves the slot to its index.
std::uint32_t ValueStore::add_child(std::uint32_t peer, Counter counter, ContainerKind kind) {
  return push(Tag::Child, static_cast<std::uint8_t>(kind), peer, static_cast<std::uint32_t>(counter));
}

std::uint32_t ValueStore::add_boxed(Value v) {
  boxed_.push_back(std::move(v));
  return push(Tag::Boxed, 0, 0, static_cast<std::uint32_t>(boxed_.size() - 1));
}

// A container becomes its identity here, not its contents; visit_deep is what goes inside.
Value DocState::value(std::uint32_t i) const {
  using Tag = ValueStore::Tag;
  switch (values.tag(i)) {
    case Tag::Null: return Value();
    case Tag::False: return Value(false);
    case Tag::True: return Value(true);
    case Tag::Int: return Value(values.int_at(i));
    case Tag::Short:
    case Tag::String: return Value(values.string_at(i));
    case Tag::Container:
    case Tag::Child: return Value(named_id(i));
    case Tag::Boxed: return values.boxed_at(i);
    case Tag::Whole: return values.whole_at(i);
  }
  return Value();
}

// Only for slots tagged Container or Child. A child's identity is put together from the slot
// alone, so it can be given even when no such container has been interned.
ContainerID DocState::named_id(std::uint32_t i) const {
  if (values.tag(i) == ValueStore::Tag::Container) return id_of(values.container_at(i));
  return ContainerID::normal(peers[values.child_peer(i)], values.child_counter(i), values.child_kind(i));
}

// The index of the container that a value names, or none when it names no container or one not
// known here. It only looks up and does not intern.
std::optional<std::uint32_t> DocState::named(std::uint32_t i) const {
  using Tag = ValueStore::Tag;
  switch (values.tag(i)) {
    case Tag::Container: return values.container_at(i);
    case Tag::Child: return find_normal(values.child_peer(i), values.child_counter(i), values.child_kind(i));
    case Tag::Boxed:
      if (values.boxed_at(i).is_container()) return find_container(values.boxed_at(i).as_container());
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool DocState::names(std::uint32_t value, std::uint32_t container) const {
  auto c = named(value);
  return c && *c == container;
}

// --- containers

namespace {

// One operation makes one container, but a forged blob can give one
// identity several kinds: each kind is a container of its own then.
std::uint64_t normal_key(std::uint32_t peer, Counter counter, ContainerKind kind) {
  // The counter takes the low 31 bits, the kind the two above and the peer the rest, which relies
  // on counters not being negative. Peer 1, kind 2 and counter 5 give 0x300000005.
  return (static_cast<std::uint64_t>(peer) << 33) | (static_cast<std::uint64_t>(kind) << 31) |
         static_cast<std::uint32_t>(counter);
}

// The kind makes a list and a text of the same name two roots. Since the ending is always two
// bytes long, a name that itself contains a zero byte still cannot yield another root's key.
std::string root_key(std::string_view name, ContainerKind kind) {
  std::string key;
  key.reserve(name.size() + 2);
  key.append(name);
  key.push_back('\0');
  key.push_back(static_cast<char>('0' + static_cast<int>(kind)));
  return key;
}

}  // namespace

// `name` has two meanings: an index into `root_names` for a root, and a peer index for any other
// container.
ContainerID DocState::id_of(std::uint32_t container) const {
  const ContainerState& c = containers[container];
  if (c.is_root) return ContainerID::root(root_names[c.name], c.kind);
  return ContainerID::normal(peers[c.name], c.counter, c.kind);
}

std::optional<std::uint32_t> DocState::find_container(const ContainerID& id) const {
  if (id.is_root) {
    auto it = root_index.find(root_key(id.name, id.kind));
    if (it == root_index.end()) return std::nullopt;
    return it->second;
  }
  auto peer = peer_index.find(id.peer);
  if (peer == peer_index.end()) return std::nullopt;
  return find_normal(peer->second, id.counter, id.kind);
}

namespace {

// The first of the containers in [from, to) made at or after `counter`
// (`to` when none is). A long document's containers are made about evenly
// through its history, so the search looks first where the counter would
// lie were they spread evenly, and from there widens in doubling steps
// until the counter is bracketed, then halves the bracket: a reading of
// many older containers, one after another, takes a few looks for each
// instead of one per halving of the whole range. Unevenly spread ones
// cost at most about twice the halvings.
using MadeIt = std::vector<DocState::Made>::const_iterator;

MadeIt first_made_from(MadeIt from, MadeIt to, Counter counter) {
  constexpr std::ptrdiff_t kGuessFrom = 32;  // fewer are halved at once
  const auto before = [](const DocState::Made& m, Counter c) { return m.counter < c; };
  if (to - from > kGuessFrom) {
    const Counter first = from->counter, last = (to - 1)->counter;
    // These two exits leave first < counter <= last, so the division below has a divisor above
    // zero and the guess falls inside the range.
    if (counter <= first) return from;
    if (counter > last) return to;
    const auto span = static_cast<std::uint64_t>(to - from - 1);
    // With 100 containers at counters 0, 10, up to 990 and 500 wanted, the guess is 99 * 500 / 990
    // = 50, which is the entry itself. One look at entry 49 then closes the bracket.
    const auto guess = from + static_cast<std::ptrdiff_t>(span * static_cast<std::uint64_t>(counter - first) /
                                                          static_cast<std::uint64_t>(last - first));
    std::ptrdiff_t step = 1;
    if (guess->counter < counter) {
      // It lies after the guess: [below + 1, below + step] once bracketed.
      MadeIt below = guess;
      // `below` stays on an entry made before `counter`. If the loop ends with room to spare, the
      // entry at below + step is not before it, so the result is that one or an earlier one.
      while (to - below > step && (below + step)->counter < counter) {
        below += step;
        step *= 2;
      }
      return std::lower_bound(below + 1, to - below > step ? below + step + 1 : to, counter, before);
    }
    // It lies at or before the guess: [above - step + 1, above] once bracketed.
    MadeIt above = guess;
    // `above` stays on an entry at or after `counter`. Equal counters keep the loop going, so the
    // first of several containers made at one counter is found.
    while (above - from > step && (above - step)->counter >= counter) {
      above -= step;
      step *= 2;
    }
    return std::lower_bound(above - from > step ? above - step + 1 : from, above + 1, counter, before);
  }
  return std::lower_bound(from, to, counter, before);
}

}  // namespace

// Looks among the peer's containers in counter order, then among those interned out of order.
// Returns none for an unknown peer or for a counter known only with other kinds.
std::optional<std::uint32_t> DocState::find_normal(std::uint32_t peer, Counter counter, ContainerKind kind) const {
  if (peer < made_by.size()) {
    const std::vector<Made>& made = made_by[peer];
    // Most often asked for while editing: one newer than all, or one of the
    // newest (an operation on a container made a moment before): searched
    // from the end in growing steps, a few of them. Any other (a reading
    // of a long document's older containers) is searched for among all
    // those before, halving the range each time, as the steps would then
    // take twice as many looks.
    if (!made.empty() && made.back().counter >= counter) {
      constexpr std::size_t kNewest = 64;
      const std::size_t n = made.size();
      // Steps back 1, 2, 4 and so on from the end. For the fifth newest the probe at step 8 is the
      // first one made earlier, so only the last eight entries are searched.
      std::size_t step = 1;
      while (step < n && step < kNewest && made[n - step].counter >= counter) step *= 2;
      // Past the steps, it lies at or before where they stopped.
      const bool older = step < n && made[n - step].counter >= counter;
      const auto from = made.begin() + static_cast<std::ptrdiff_t>(older || step >= n ? 0 : n - step);
      const auto to = older ? made.begin() + static_cast<std::ptrdiff_t>(n - step) : made.end();
      auto it = first_made_from(from, to, counter);
      // Several kinds may stand at one counter, so all entries with it are tried. The test is
      // against made.end(), not `to`: in the older case the entry at `to` is itself at or after
      // `counter` and can be the match.
      for (; it != made.end() && it->counter == counter; ++it)
        if (containers[it->container].kind == kind) return it->container;
    }
  }
  // Holds the containers that came with a lower counter than one already in their peer's list.
  if (scattered.size() == 0) return std::nullopt;
  return scattered.find(normal_key(peer, counter, kind));
}

std::uint32_t DocState::intern_container(const ContainerID& id) {
  if (id.is_root) return intern_root(id.name, id.kind);
  return intern_normal(intern_peer(id.peer), id.counter, id.kind);
}

// --- maps and sequences

static_assert(sizeof(ContainerState) == 40);

// Grows to exactly `n`, leaving it to insert to double, and moves the entries, so pointers to them
// are void afterwards.
void MapEntries::reserve(std::size_t n) {
  if (n <= cap_) return;
  auto grown = std::make_unique_for_overwrite<MapEntry[]>(n);
  std::copy(begin(), end(), grown.get());
  data_ = std::move(grown);
  cap_ = static_cast<std::uint32_t>(n);
}

// Puts `e` before `at` and returns its new place. `e` must not lie in this array, as growing frees
// the old entries and the shift overwrites them.
MapEntry* MapEntries::insert(MapEntry* at, const MapEntry& e) {
  // Kept as an index because reserve may move the array and leave `at` dangling. The capacity goes
  // 0, 4, 8, 16.
  const std::size_t i = static_cast<std::size_t>(at - begin());
  if (size_ == cap_) reserve(std::max<std::size_t>(4, std::size_t{cap_} * 2));
  MapEntry* p = begin() + i;
  // Copied from the back, since source and target overlap by all but one entry.
  std::copy_backward(p, end(), end() + 1);
  *p = e;
  ++size_;
  return p;
}

SequencePool::~SequencePool() {
  // Rooms are raw storage, so destructors are called by hand, and only for the first `size` rooms,
  // where make has built a sequence.
  for (Chunk& c : chunks_)
    for (std::size_t i = 0; i < c.size; ++i) std::destroy_at(std::launder(reinterpret_cast<Sequence*>(&c.rooms[i])));
}

// Ensures `n` rooms in a row in the last chunk. Existing chunks are not reallocated, which keeps
// the Sequence pointers held by container records valid. make fills only the last chunk.
void SequencePool::reserve(std::size_t n) {
  if (n == 0 || (!chunks_.empty() && chunks_.back().cap - chunks_.back().size >= n)) return;
  chunks_.push_back(Chunk{std::make_unique_for_overwrite<Room[]>(n), 0, n});
}

Sequence* SequencePool::make(SeqKind kind, const SeqContext* ctx) {
  // Chunks grow with the document: a small one holds a few sequences.
  if (chunks_.empty() || chunks_.back().size == chunks_.back().cap)
    reserve(chunks_.empty() ? 4 : std::clamp<std::size_t>(chunks_.back().cap * 2, 4, 1024));
  Chunk& c = chunks_.back();
  // Built in place. The pool keeps ownership, so the pointer must not be deleted by whoever
  // receives it.
  return new (&c.rooms[c.size++]) Sequence(kind, ctx);
}

namespace {

// Maps keep entries instead of a sequence, so their `seq` is null and must not be followed.
Sequence* sequence_of(SequencePool& pool, ContainerKind kind, const SeqContext* ctx) {
  switch (kind) {
    case ContainerKind::Map: return nullptr;
    case ContainerKind::List: return pool.make(SeqKind::List, ctx);
    case ContainerKind::Text: return pool.make(SeqKind::Text, ctx);
    case ContainerKind::MovableList: return pool.make(SeqKind::Movable, ctx);
  }
  return nullptr;
}

}  // namespace

// One lookup either finds the root or claims the next container index for it, so the record must
// be appended right after to land at that index.
std::uint32_t DocState::intern_root(std::string_view name, ContainerKind kind) {
  auto idx = static_cast<std::uint32_t>(containers.size());
  auto [it, fresh] = root_index.try_emplace(root_key(name, kind), idx);
  if (!fresh) return it->second;
  // Each sequence is handed the address of `seq_context`, which therefore has to stay in place as
  // long as the sequences are used.
  ContainerState& c = containers.emplace_back(kind, sequence_of(sequences, kind, &seq_context));
  c.is_root = true;
  c.name = static_cast<std::uint32_t>(root_names.size());
  root_names.emplace_back(name);
  // Movable lists need element records beside the sequence; they are found under the container's
  // own index.
  if (kind == ContainerKind::MovableList) movables.try_emplace(idx);
  return idx;
}

std::uint32_t DocState::intern_normal(std::uint32_t peer, Counter counter, ContainerKind kind) {
  if (auto found = find_normal(peer, counter, kind)) return *found;
  auto idx = static_cast<std::uint32_t>(containers.size());
  std::vector<Made>& made = made_by[peer];
  // The list is appended to only while counters do not fall, which keeps it sorted for the
  // searches in find_normal. Equal counters are allowed, for containers that differ in kind.
  if (made.empty() || made.back().counter <= counter) {
    made.push_back(Made{counter, idx});
  } else {
    scattered.try_emplace(normal_key(peer, counter, kind), idx);
  }
  ContainerState& c = containers.emplace_back(kind, sequence_of(sequences, kind, &seq_context));
  c.name = peer;
  c.counter = counter;
  if (kind == ContainerKind::MovableList) movables.try_emplace(idx);
  return idx;
}

// The first link stands: a root takes no parent, and a container that has one keeps it.
void DocState::set_parent(std::uint32_t child, std::uint32_t parent, std::uint32_t key) {
  ContainerState& c = containers[child];
  if (c.is_root || c.parent != kNone) return;
  // A blob could name a container as its own ancestor; such a link is ignored.
  std::uint32_t up = parent;
  for (int depth = 0; up != kNone && depth < kMaxDepth; ++depth) {
    // The walk starts at the parent itself, so a container named as its own parent is refused too.
    // kMaxDepth ends the walk.
    if (up == child) return;
    up = containers[up].parent;
  }
  c.parent = parent;
  c.parent_key = key;
}

void DocState::set_self(PeerId peer) {
  self = intern_peer(peer);
}

// The counter after the peer's last committed operation. Those of an open transaction are not
// counted, since `end` moves only in commit.
Counter DocState::end_of(PeerId peer) const {
  auto it = peer_index.find(peer);
  return it == peer_index.end() ? 0 : logs[it->second].end;
}

// A peer can be interned without having logged anything, for instance by naming a container it
// made; such peers are left out.
VersionVector DocState::version() const {
  VersionVector vv;
  for (std::size_t i = 0; i < peers.size(); ++i)
    if (logs[i].end > 0) vv.set(peers[i], logs[i].end);
  return vv;
}

// --- local edits

std::pair<Counter, std::uint32_t> DocState::begin_op(std::uint32_t container, std::uint32_t len) {
  // Reserves `len` counters and lamport stamps. With a transaction starting at counter 10, edits
  // of length 3 and 2 get counters 10 and 13. The first edit fixes the transaction's start, which
  // push_op and commit rely on.
  PeerLog& log = logs[self];
  if (txn_atoms == 0) {
    txn_counter = log.end;
    txn_lamport = next_lamport;
    txn_first_op = static_cast<std::uint32_t>(log.ops.size());
    // The transaction may extend the last change only if nothing came between them: the frontier
    // is just this peer's last operation, the lamport stamps follow on, and the change covers the
    // log to its end.
    txn_merge = !log.changes.empty() && frontier.size() == 1 && frontier[0] == ElemId{self, log.end - 1} &&
                log.changes.back().lamport + log.changes.back().len == next_lamport &&
                log.changes.back().op_end == log.ops.size();
  }
  Counter counter = txn_counter + static_cast<Counter>(txn_atoms);
  std::uint32_t lamport = txn_lamport + txn_atoms;
  txn_atoms += len;
  next_lamport = lamport + len;
  ++txn_edits;
  ContainerState& c = containers[container];
  // Comparing with the epoch lists a container once per event without resetting any marks;
  // take_event starts a new epoch.
  if (c.touched != epoch) {
    c.touched = epoch;
    touched.push_back(container);
  }
  return {counter, lamport};
}

// Logs an operation, or folds it into the last one so that typing and repeated deleting stay one
// entry. Since a logged length is implied by the next counter, folding mostly means not adding an
// entry.
void DocState::push_op(const Op& op) {
  PeerLog& log = logs[self];
  // An operation from before this transaction belongs to an earlier change, so it may grow only
  // when commit will extend that same change.
  bool may_merge = !log.ops.empty() && (log.ops.size() > txn_first_op || txn_merge);
  if (may_merge) {
    LoggedOp& last = log.ops.back();
    // The last operation ends where this one starts: its length.
    auto last_len = static_cast<std::uint32_t>(op.counter - last.counter);
    if (last.container() == op.container && last.kind() == op.kind) {
      switch (op.kind) {
        case OpKind::TextInsert:
          // The text continues when it goes right after this peer's previous element and its bytes
          // follow on in the arena. Only the byte count needs updating.
          if (op.ref == ElemId{self, op.counter - 1} && last.a + last.b == op.a) {
            last.b += op.b;
            return;
          }
          break;
        case OpKind::ListInsert:
          if (op.ref == ElemId{self, op.counter - 1} && last.a + last_len == op.a) return;
          break;
        case OpKind::SeqDelete:
          if (op.ref.peer == last.ref.peer) {
            // Deleting forwards: after identity 5 comes 6 = 5 + 1, and the entry now covers 5 and
            // 6. An entry of length one has no direction yet and may take either.
            if ((!last.reverse() || last_len == 1) && op.ref.counter == last.ref.counter + static_cast<Counter>(last_len)) {
              last.set_reverse(false);
              return;
            }
            // Deleting backwards: after identity 9 comes 8, and 8 + 1 = 9. The reference moves
            // down to 8, so it stays the lowest identity of the span.
            if ((last.reverse() || last_len == 1) && op.ref.counter + static_cast<Counter>(op.len) == last.ref.counter) {
              last.set_reverse(true);
              last.ref.counter = op.ref.counter;
              return;
            }
          }
          break;
        default: break;
      }
    }
  }
  log.ops.push_back(LoggedOp::of(op));
}

// Entries are sorted by key index. A deleted key is still found, with the value kNone, so callers
// have to test for that. The pointer is void once an entry is inserted.
const MapEntry* DocState::map_find(const ContainerState& c, std::uint32_t key) const {
  auto it = std::lower_bound(c.map.begin(), c.map.end(), key,
                             [](const MapEntry& e, std::uint32_t k) { return e.key < k; });
  return it != c.map.end() && it->key == key ? &*it : nullptr;
}

void DocState::map_put(ContainerState& c, std::uint32_t key, std::uint32_t value, std::uint32_t lamport,
                       std::uint32_t peer) {
  auto it = std::lower_bound(c.map.begin(), c.map.end(), key,
                             [](const MapEntry& e, std::uint32_t k) { return e.key < k; });
  if (it == c.map.end() || it->key != key) {
    // Written even when the value is kNone: the entry of a deleted key keeps its stamp, so an
    // older set that arrives late loses to it.
    c.map.insert(it, MapEntry{key, value, lamport, peer});
    return;
  }
  // The later lamport stamp wins, and ties go to the greater peer id. The ids are compared rather
  // than the indices, because indices depend on the order in which a replica met its peers.
  bool newer = lamport != it->lamport ? lamport > it->lamport : peers[peer] > peers[it->peer];
  if (newer) *it = MapEntry{key, value, lamport, peer};
}

// --- commit

std::optional<DocEvent> DocState::commit(std::string_view origin) {
  // Nothing was logged, so there is no change, and the epoch is left as it is.
  if (txn_atoms == 0) {
    txn_edits = 0;
    return std::nullopt;
  }
  PeerLog& log = logs[self];
  if (txn_merge) {
    Change& last = log.changes.back();
    last.len += txn_atoms;
    last.op_end = static_cast<std::uint32_t>(log.ops.size());
  } else {
    Change ch;
    ch.counter = txn_counter;
    ch.len = txn_atoms;
    ch.lamport = txn_lamport;
    // Taken before the frontier is replaced below; the change depends on every head known when it
    // is committed.
    ch.deps = frontier;
    ch.op_begin = txn_first_op;
    ch.op_end = static_cast<std::uint32_t>(log.ops.size());
    log.changes.push_back(std::move(ch));
  }
  log.end = txn_counter + static_cast<Counter>(txn_atoms);
  // The new change has all former heads as dependencies, directly or through the change it
  // extends, so its last operation is the only head left.
  frontier.assign(1, ElemId{self, log.end - 1});
  txn_atoms = 0;
  txn_edits = 0;
  return take_event(EventTrigger::Local, origin);
}

// --- remote operations

void DocState::apply_remote(const Op& op, std::uint32_t peer, std::uint32_t lamport) {
  // Merges one operation into its container; it does not write to the log. `op.container` and
  // `peer` must already be interned, and `lamport` is the stamp of the operation's first element.
  ContainerState& c = containers[op.container];
  if (c.touched != epoch) {
    c.touched = epoch;
    touched.push_back(op.container);
  }
  // Interns a child container made by this operation; its value then names
  // it by index. Interning can move the records: `c` is not used after.
  auto adopt = [&](std::uint32_t value, std::uint32_t key) {
    std::uint32_t child;
    switch (values.tag(value)) {
      case ValueStore::Tag::Child:
        child = intern_normal(values.child_peer(value), values.child_counter(value), values.child_kind(value));
        break;
      case ValueStore::Tag::Boxed: {
        if (!values.boxed_at(value).is_container()) return;
        const ContainerID id = values.boxed_at(value).as_container();
        child = intern_container(id);
        break;
      }
      default: return;
    }
    // Linked even if the write that named the child loses to a newer one. attached later checks
    // that the parent still holds it.
    set_parent(child, op.container, key);
    values.resolve(value, child);
  };
  switch (op.kind) {
    case OpKind::MapSet:
      // Runs before the write and may move the container records, hence the fresh lookup on the
      // next line.
      adopt(op.b, op.a);
      map_put(containers[op.container], op.a, op.b, lamport, peer);
      break;
    // A deletion is a write of kNone and competes by stamp like any other.
    case OpKind::MapDelete: map_put(c, op.a, kNone, lamport, peer); break;
    case OpKind::TextInsert:
      c.seq->remote_insert(op.ref, peer, op.counter, lamport, op.len, op.a, op.b, false);
      break;
    case OpKind::ListInsert:
      // The values are adopted only if the run was placed; with an unknown origin the list is
      // unchanged and no child is made.
      if (c.seq->remote_insert(op.ref, peer, op.counter, lamport, op.len, op.a, 0, false)) {
        for (std::uint32_t i = 0; i < op.len; ++i) adopt(op.a + i, kNone);
      }
      break;
    // The reference is the lowest identity of the span whichever way it was deleted, so the
    // direction does not matter here.
    case OpKind::SeqDelete: c.seq->remote_delete(op.ref.peer, op.ref.counter, op.len); break;
    case OpKind::MovInsert: {
      MovState& m = mov(op.container);
      auto idx = static_cast<std::uint32_t>(m.elems.size());
      ElemId id{peer, op.counter};
      // An element identity that was seen before is ignored, so a repeated insert adds nothing.
      if (!m.by_id.try_emplace(elem_key(id), idx).second) break;
      m.elems.push_back(MovElem{id, op.a, id, lamport, false});
      if (c.seq->remote_insert(op.ref, peer, op.counter, lamport, 1, idx, 0, false)) {
        adopt(op.a, kNone);
      } else {
        // The element was already recorded under its identity, and later indices count on it, so
        // it stays and is marked deleted instead of being removed.
        m.elems.back().deleted = true;
      }
      break;
    }
    case OpKind::MovMove: {
      // A move adds a slot at the new place, hidden at first, and the slot with the greatest stamp
      // is the one that shows the element. If the current slot has stamp 5, a move at 9 takes
      // over, and one at 7 that arrives afterwards leaves its slot hidden.
      MovState& m = mov(op.container);
      auto it = m.by_id.find(elem_key(op.ref));
      std::uint32_t idx = it == m.by_id.end() ? kNone : it->second;
      ElemId slot{peer, op.counter};
      // The slot goes in before the element is checked and whether or not the move wins, because
      // later inserts may name it as their origin.
      if (!c.seq->remote_insert(op.move_origin(), peer, op.counter, lamport, 1, idx, 0, true)) break;
      if (idx == kNone) break;
      MovElem& e = m.elems[idx];
      bool newer = lamport != e.slot_lamport ? lamport > e.slot_lamport : peers[peer] > peers[e.slot.peer];
      if (!newer) break;
      // A deleted element still records its newest slot but is not shown again.
      if (!e.deleted) {
        c.seq->set_visible(e.slot, false);
        c.seq->set_visible(slot, true);
      }
      e.slot = slot;
      e.slot_lamport = lamport;
      break;
    }
    case OpKind::MovDelete: {
      MovState& m = mov(op.container);
      auto it = m.by_id.find(elem_key(op.ref));
      if (it == m.by_id.end()) break;
      MovElem& e = m.elems[it->second];
      if (e.deleted) break;
      // No operation here clears this mark, so a delete holds against moves that arrive before or
      // after it.
      e.deleted = true;
      c.seq->set_visible(e.slot, false);
      break;
    }
  }
}

// --- events

bool DocState::attached(std::uint32_t container) const {
  // Whether the container can still be reached from a root. Parent links are not removed when an
  // entry is overwritten or deleted, so each step up checks that the parent still holds the child.
  std::uint32_t idx = container;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const ContainerState& c = containers[idx];
    if (c.is_root) return true;
    if (c.parent == kNone) return false;
    const ContainerState& p = containers[c.parent];
    // In lists the operation that made a container also inserted it, so the two share an identity.
    ElemId elem{c.name, c.counter};
    switch (p.kind) {
      case ContainerKind::Map: {
        const MapEntry* e = map_find(p, c.parent_key);
        if (!e || e->value == kNone || !names(e->value, idx)) return false;
        break;
      }
      case ContainerKind::List: {
        auto l = p.seq->lookup(elem);
        if (!l || p.seq->node(l->node).deleted) return false;
        break;
      }
      case ContainerKind::MovableList: {
        const MovState& m = mov(c.parent);
        auto it = m.by_id.find(elem_key(elem));
        if (it == m.by_id.end() || m.elems[it->second].deleted) return false;
        break;
      }
      case ContainerKind::Text: return false;
    }
    idx = c.parent;
  }
  // Nesting deeper than kMaxDepth counts as detached.
  return false;
}

std::optional<std::vector<PathStep>> DocState::path_of(std::uint32_t container) {
  // Settles the checks for the walk below: the links up to the root exist, and the by_id lookup
  // with at finds its element.
  if (!attached(container)) return std::nullopt;
  std::vector<PathStep> path;
  std::uint32_t idx = container;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    ContainerState& c = containers[idx];
    if (c.is_root) {
      path.push_back(PathStep{id_of(idx), root_names[c.name]});
      break;
    }
    ContainerState& p = containers[c.parent];
    ElemId elem{c.name, c.counter};
    switch (p.kind) {
      case ContainerKind::Map: path.push_back(PathStep{id_of(idx), keys[c.parent_key]}); break;
      case ContainerKind::List: {
        auto i = p.seq->visible_index(elem);
        path.push_back(PathStep{id_of(idx), static_cast<std::size_t>(i.value_or(0))});
        break;
      }
      case ContainerKind::MovableList: {
        const MovState& m = mov(c.parent);
        const MovElem& e = m.elems[m.by_id.at(elem_key(elem))];
        // The element's own identity names its first slot only; after a move its position is that
        // of the current slot.
        auto i = p.seq->visible_index(e.slot);
        path.push_back(PathStep{id_of(idx), static_cast<std::size_t>(i.value_or(0))});
        break;
      }
      case ContainerKind::Text: return std::nullopt;
    }
    idx = c.parent;
  }
  // The steps were collected from the container upwards, and a path reads from the root down.
  std::reverse(path.begin(), path.end());
  return path;
}

std::optional<DocEvent> DocState::take_event(EventTrigger trigger, std::string_view origin) {
  // Done before any return, so the next edit of a container lists it again even when no event came
  // of this one.
  ++epoch;
  // Cleared, never swapped away: a document edited one commit at a time
  // keeps the list's room instead of allocating it again each time.
  struct Clear {
    std::vector<std::uint32_t>& list;
    ~Clear() { list.clear(); }
  } clear{touched};
  if (subscribers.empty() || touched.empty()) return std::nullopt;
  DocEvent ev;
  ev.trigger = trigger;
  ev.origin = std::string(origin);
  for (std::uint32_t idx : touched) {
    auto path = path_of(idx);
    // Containers no longer reachable from a root have no path and are left out.
    if (!path) continue;
    ev.diffs.push_back(ContainerDiff{id_of(idx), std::move(*path)});
  }
  // Outer containers come before those nested deeper; at equal depth the order of first touch is
  // kept.
  std::stable_sort(ev.diffs.begin(), ev.diffs.end(),
                   [](const ContainerDiff& a, const ContainerDiff& b) { return a.path.size() < b.path.size(); });
  if (ev.diffs.empty()) return std::nullopt;
  return ev;
}

// --- reads

std::string DocState::text_of(const ContainerState& c) const {
  std::string out;
  out.reserve(c.seq->bytes());
  for (std::uint32_t x = c.seq->first(); x != kNone; x = c.seq->node(x).next) {
    // node returns a copy, which this reference keeps alive to the end of the loop body.
    const SeqNode& n = c.seq->node(x);
    if (!n.deleted) out.append(arena, n.content, n.bytes);
  }
  return out;
}

std::vector<Value> DocState::values_at(const std::vector<std::uint32_t>& items) const {
  // The identities of the containers named share one allocation, which the
  // values hold in common: a list of a long chat's entries names 100,000.
  std::size_t named = 0;
  for (std::uint32_t i : items) {
    auto tag = values.tag(i);
    named += tag == ValueStore::Tag::Container || tag == ValueStore::Tag::Child;
  }
  std::shared_ptr<ContainerID[]> ids;
  // A single container is not worth a shared array and goes through value below.
  if (named > 1) ids = std::make_shared<ContainerID[]>(named);
  std::vector<Value> out;
  out.reserve(items.size());
  std::size_t k = 0;
  for (std::uint32_t i : items) {
    auto tag = values.tag(i);
    if (ids && (tag == ValueStore::Tag::Container || tag == ValueStore::Tag::Child)) {
      ids[k] = named_id(i);
      // Points at one identity but shares ownership of the whole array, so the array lives until
      // the last of these values is gone.
      out.emplace_back(std::shared_ptr<const ContainerID>(ids, &ids[k]));
      ++k;
    } else {
      out.push_back(value(i));
    }
  }
  return out;
}

Value DocState::shallow(std::uint32_t container) const {
  const ContainerState& c = containers[container];
  std::vector<std::uint32_t> items;
  switch (c.kind) {
    case ContainerKind::Map: {
      // Runs parallel to `items`, so that each value can be matched with its key again afterwards.
      std::vector<const MapEntry*> live;
      for (const MapEntry& e : c.map)
        if (e.value != kNone) {
          live.push_back(&e);
          items.push_back(e.value);
        }
      std::vector<Value> vs = values_at(items);
      Value::Map m;
      for (std::size_t i = 0; i < live.size(); ++i) m.emplace(keys[live[i]->key], std::move(vs[i]));
      return Value(std::move(m));
    }
    case ContainerKind::List:
      items.reserve(c.seq->len());
      for (std::uint32_t x = c.seq->first(); x != kNone; x = c.seq->node(x).next) {
        const SeqNode& n = c.seq->node(x);
        if (n.deleted) continue;
        // A run's values have consecutive indices from `content`: content 7 and length 3 stand for
        // values 7, 8 and 9.
        for (std::uint32_t k = 0; k < n.len; ++k) items.push_back(n.content + k);
      }
      return Value(values_at(items));
    case ContainerKind::MovableList: {
      const MovState& m = mov(container);
      items.reserve(c.seq->len());
      for (std::uint32_t x = c.seq->first(); x != kNone; x = c.seq->node(x).next) {
        const SeqNode& n = c.seq->node(x);
        // Here `content` is an element index, so the value is found through the element record.
        if (!n.deleted) items.push_back(m.elems[n.content].value);
      }
      return Value(values_at(items));
    }
    case ContainerKind::Text: return Value(text_of(c));
  }
  return Value();
}

namespace {

// A deep value built from what visit_deep gives.
class ValueBuilding final : public DeepVisitor {
 public:
  Value take() { return std::move(done_); }

  void plain(const Value& value) override { place(value); }
  void text(std::string_view text) override { place(Value(std::string(text))); }
  // Opening a level puts the pending key aside, since keys of maps inside would overwrite it
  // before this value is placed.
  void begin_list(std::size_t size) override {
    open_.push_back(Open{false, {}, {}, std::move(key_)});
    open_.back().list.reserve(size);
  }
  void begin_map(std::size_t) override { open_.push_back(Open{true, {}, {}, std::move(key_)}); }
  void key(std::string_view key) override { key_ = std::string(key); }
  void end_list() override { close(Value(std::move(open_.back().list))); }
  void end_map() override { close(Value(std::move(open_.back().map))); }

 private:
  struct Open {
    bool is_map;
    Value::List list;
    Value::Map map;
    std::string key;  // the key it stands under in the map around it
  };
  // Restores the key before the level is dropped, then places the finished value in the level
  // around it. For {"a": {"b": 1}}, "a" is kept while "b" is filled and is back in time for the
  // inner map.
  void close(Value value) {
    key_ = std::move(open_.back().key);
    open_.pop_back();
    place(std::move(value));
  }
  void place(Value value) {
    if (open_.empty())
      done_ = std::move(value);
    else if (open_.back().is_map)  // keys come in order, each once
      open_.back().map.emplace_hint(open_.back().map.end(), std::move(key_), std::move(value));
    else
      open_.back().list.push_back(std::move(value));
  }

  std::vector<Open> open_;
  std::string key_;
  Value done_;
};

}  // namespace

// Past this many keys a document's keys are not ranked: working the ranks
// out again after each new key would cost more than it saves.
constexpr std::size_t kMostRankedKeys = 4096;

// Gives each key index its place in sorted order, so maps can be sorted by comparing numbers. Keys
// "c", "a", "b" get the ranks 2, 0, 1. Equal sizes mean the ranks are current.
void DocState::rank_keys() const {
  if (key_rank.size() == keys.size() || keys.size() > kMostRankedKeys) return;
  std::vector<std::uint32_t> order(keys.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  key_rank.resize(keys.size());
  for (std::uint32_t r = 0; r < order.size(); ++r) key_rank[order[r]] = r;
}

Value DocState::deep(std::uint32_t container) const {
  // Brings the ranks up to date before the walk, as visit_deep only reads them.
  rank_keys();
  ValueBuilding building;
  visit_deep(container, building);
  return building.take();
}

// Hands the container's contents to the visitor in document order, going into nested containers as
// it meets them. Beyond kMaxDepth a null stands in for the container, which also bounds the
// recursion.
void DocState::visit_deep(std::uint32_t container, DeepVisitor& visitor, int depth) const {
  if (depth > kMaxDepth) return visitor.plain(Value());
  const ContainerState& c = containers[container];
  auto expand = [&](std::uint32_t i) {
    switch (values.tag(i)) {
      case ValueStore::Tag::Container: return visit_deep(values.container_at(i), visitor, depth + 1);
      case ValueStore::Tag::Boxed:
        if (!values.boxed_at(i).is_container()) return visitor.plain(values.boxed_at(i));
        [[fallthrough]];
      case ValueStore::Tag::Child: {
        auto idx = named(i);
        // A value can name a container that has not been interned here; it reads as null.
        if (!idx) return visitor.plain(Value());
        return visit_deep(*idx, visitor, depth + 1);
      }
      case ValueStore::Tag::Short:
      // Strings are handed over as a view, without building a Value first.
      case ValueStore::Tag::String: return visitor.string(values.string_at(i));
      default: return visitor.plain(value(i));
    }
  };
  switch (c.kind) {
    case ContainerKind::Map: {
      // In key order; of entries under one key, the first standing one.
      // Keys are interned, so one key is one index. A map of a few keys (an
      // entry's, a part's) is sorted in place on the stack.
      constexpr std::size_t kFew = 24;
      const MapEntry* few[kFew];
      std::vector<const MapEntry*> many;
      const MapEntry** live = few;
      std::size_t n = 0;
      if (c.map.size() > kFew) {
        many.reserve(c.map.size());
        live = many.data();
      }
      for (const MapEntry& e : c.map)
        if (e.value != kNone) live[n++] = &e;
      // False when keys were added since the last ranking or there are too many to rank; the
      // strings are then compared, with the same resulting order.
      const bool ranked = key_rank.size() == keys.size();
      const auto before = [&](const MapEntry* a, const MapEntry* b) {
        return ranked ? key_rank[a->key] < key_rank[b->key] : keys[a->key] < keys[b->key];
      };
      if (n <= kFew) {
        // An insertion sort, which moves an entry only past strictly greater ones, so equal keys
        // keep their order as the stable sort does.
        for (std::size_t i = 1; i < n; ++i) {
          const MapEntry* e = live[i];
          std::size_t j = i;
          for (; j > 0 && before(e, live[j - 1]); --j) live[j] = live[j - 1];
          live[j] = e;
        }
      } else {
        std::stable_sort(live, live + n, before);
      }
      n = static_cast<std::size_t>(
          std::unique(live, live + n, [](const MapEntry* a, const MapEntry* b) { return a->key == b->key; }) - live);
      visitor.begin_map(n);
      const bool picks = visitor.picks_values();
      for (std::size_t i = 0; i < n; ++i) {
        visitor.key(keys[live[i]->key]);
        // The cast relies on picks_values returning true only for a ValuePicker. It is asked after
        // the key is given, so it can decide by key, and a value it declines is not walked.
        if (!picks || static_cast<ValuePicker&>(visitor).wants_value()) expand(live[i]->value);
      }
      return visitor.end_map();
    }
    case ContainerKind::List: {
      // len() counts the visible elements, which is exactly how many values the loop hands over.
      visitor.begin_list(c.seq->len());
      for (std::uint32_t x = c.seq->first(); x != kNone; x = c.seq->node(x).next) {
        const SeqNode& n = c.seq->node(x);
        if (n.deleted) continue;
        for (std::uint32_t k = 0; k < n.len; ++k) expand(n.content + k);
      }
      return visitor.end_list();
    }
    case ContainerKind::MovableList: {
      const MovState& m = mov(container);
      visitor.begin_list(c.seq->len());
      for (std::uint32_t x = c.seq->first(); x != kNone; x = c.seq->node(x).next) {
        const SeqNode& n = c.seq->node(x);
        if (!n.deleted) expand(m.elems[n.content].value);
      }
      return visitor.end_list();
    }
    case ContainerKind::Text: {
      if (c.seq->bytes() == 0) return visitor.text({});
      // One run is read where it lies; several are joined first.
      std::uint32_t runs = 0;
      std::string_view only;
      // Stops at the second visible run, since by then the text has to be joined anyway.
      for (std::uint32_t x = c.seq->first(); x != kNone && runs < 2; x = c.seq->node(x).next) {
        const SeqNode& n = c.seq->node(x);
        if (n.deleted) continue;
        only = std::string_view(arena).substr(n.content, n.bytes);
        ++runs;
      }
      // This view points into the arena, so a visitor that keeps the text must copy it before the
      // document changes.
      if (runs == 1) return visitor.text(only);
      return visitor.text(text_of(c));
    }
  }
}

}  // namespace tavik::crdt::detail
