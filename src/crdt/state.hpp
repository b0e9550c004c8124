#pragma once
// The inside of a document: the operation log, the current state of every
// container and the open transaction, all guarded by one lock. Internal to
// the library; `Doc` and the container handles are its public face.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fault_ahead.hpp"
#include "crdt/doc.hpp"
#include "crdt/encoding.hpp"
#include "crdt/sequence.hpp"

namespace tavik::crdt::detail {

// Each operation takes `len` consecutive counters of its peer: one per map
// write, inserted element or character, deleted element, move.
enum class OpKind : std::uint8_t {
  MapSet = 0,
  MapDelete = 1,
  TextInsert = 2,
  ListInsert = 3,
  SeqDelete = 4,
  MovInsert = 5,
  MovMove = 6,
  MovDelete = 7,
};

inline constexpr std::uint8_t kOpKindCount = 8;

struct Op {
  std::uint32_t container = 0;
  OpKind kind = OpKind::MapSet;
  // Deletes: the operation's counters run over its targets from the last one
  // backwards (a run of backspaces). Only matters when it is cut in two.
  bool reverse = false;
  Counter counter = 0;
  std::uint32_t len = 1;
  ElemId ref;  // insert: origin; delete: first target; movable: the element
  std::uint32_t a = 0;  // map: key; text: arena offset; list and movable insert: value index
  std::uint32_t b = 0;  // map set: value index; text: UTF-8 bytes

  // A move keeps the origin of the element's new place in `a` and `b`.
  ElemId move_origin() const { return ElemId{a, static_cast<Counter>(b)}; }
  void set_move_origin(ElemId o) {
    a = o.peer;
    b = static_cast<std::uint32_t>(o.counter);
  }
};

// An operation as a peer's log keeps it. A peer's operations take
// consecutive counters, so an operation's length is where the next one (or
// the log) starts: it is not stored, and the container, kind and direction
// share one word. 24 bytes: a long chat holds more than a million.
struct LoggedOp {
  std::uint32_t tag = 0;  // container << 4 | kind << 1 | reverse
  Counter counter = 0;
  ElemId ref;
  std::uint32_t a = 0;
  std::uint32_t b = 0;

  // Containers a log can name: their records alone would take 12 GiB, and
  // a blob naming more is refused.
  static constexpr std::uint32_t kContainers = 1u << 28;

  static LoggedOp of(const Op& op) {
    return LoggedOp{(op.container << 4) | (static_cast<std::uint32_t>(op.kind) << 1) | (op.reverse ? 1u : 0u),
                    op.counter, op.ref, op.a, op.b};
  }
  std::uint32_t container() const { return tag >> 4; }
  OpKind kind() const { return static_cast<OpKind>((tag >> 1) & 7); }
  bool reverse() const { return tag & 1; }
  void set_reverse(bool r) { tag = (tag & ~1u) | (r ? 1u : 0u); }
  // The operation, given where the next one starts.
  Op op(Counter end) const {
    Op o;
    o.container = container();
    o.kind = kind();
    o.reverse = reverse();
    o.counter = counter;
    o.len = static_cast<std::uint32_t>(end - counter);
    o.ref = ref;
    o.a = a;
    o.b = b;
    return o;
  }
};
static_assert(sizeof(LoggedOp) == 24);

struct Change {
  Counter counter = 0;
  std::uint32_t len = 0;
  std::uint32_t lamport = 0;
  std::vector<ElemId> deps;
  std::uint32_t op_begin = 0;
  std::uint32_t op_end = 0;
};

// The number of plain operations at which a log seals all but its last
// one; a long chat would otherwise keep millions of them at 24 bytes each.
// Tests lower it, to seal at every boundary, or raise it, to never seal.
inline constexpr std::size_t kNeverSeal = SIZE_MAX;
std::size_t plain_tail_limit();
void set_plain_tail_limit(std::size_t n);

// A peer's operations, in the order of their counters. All but the last few
// are sealed into a compact form, some four bytes each: varints of what an
// operation holds against what the one before it predicts, in blocks of
// `kBlock` that each start afresh, so that a reader can begin at any
// operation with a bisection over the blocks and a short forward decode.
// The bytes go in chunks that never move, so a long log grows without
// copying itself (and without holding twice its room for a while). The
// last operation stays plain: a local edit merges into it in place. Only
// blobs read the log, from first to last; the state never does.
class OpLog {
 public:
  static constexpr std::size_t kBlock = 64;

  std::size_t size() const { return sealed_ + plain_.size(); }
  bool empty() const { return size() == 0; }
  // The last operation (only plain ones can be changed).
  LoggedOp& back() { return plain_.back(); }
  void push_back(const LoggedOp& op) {
    plain_.push_back(op);
    if (plain_.size() >= plain_tail_limit()) seal();
  }
  // Seals every operation but the last.
  void seal();
  // Room for `ops` more sealed operations in the index of blocks.
  void reserve(std::size_t ops);
  // The last operation of [begin, end) that starts at or before `c`
  // (`begin - 1` when none does), as a bisection over their counters finds it.
  std::size_t last_starting_by(std::size_t begin, std::size_t end, Counter c) const;
  std::size_t sealed() const { return sealed_; }
  std::size_t sealed_bytes() const { return bytes_; }

 private:
  // What the operation before predicts of the next: its container and the
  // peer of its reference, where the document's values and text go next.
  struct Coder {
    std::uint32_t container = 0;
    std::uint32_t ref_peer = kNone;
    std::uint32_t value = 0;
    std::uint32_t arena = 0;
    // What an operation's `a` and `b` are expected to be (given the rest
    // of it): text goes where the text before ended, values follow each
    // other, a text's bytes are mostly its characters, a move's origin is
    // near its own element.
    std::pair<std::uint32_t, std::uint32_t> predict(const Op& op) const;
    void follow(const Op& op);  // after the operation
  };
  struct Block {
    const std::uint8_t* at;
    Counter counter;  // of its first operation
  };

 public:
  // Reads operations one after another from one of them; the last one ends
  // where the log's committed counters do.
  class Reader {
   public:
    Reader(const OpLog& log, std::size_t at, Counter end);
    Op next();

   private:
    const OpLog& log_;
    std::size_t at_;
    Counter end_;
    const std::uint8_t* p_ = nullptr;
    Coder c_;
    Counter counter_ = 0;
  };

 private:
  // The most an operation takes sealed: six bytes of head, five of each
  // number after it.
  static constexpr std::size_t kMostBytes = 6 + 5 * 5;
  static std::uint8_t* encode(std::uint8_t* p, Coder& c, const Op& op);
  static Op decode(const std::uint8_t*& p, Coder& c, Counter counter);

  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::uint8_t* free_ = nullptr;      // the room left in the last chunk
  std::uint8_t* free_end_ = nullptr;  // (a block starts only where it all fits)
  std::size_t bytes_ = 0;             // written, in all chunks
  std::size_t chunk_bytes_ = 0;       // of all chunks
  std::vector<Block> blocks_;
  std::vector<LoggedOp> plain_;  // after the sealed ones
  std::size_t sealed_ = 0;
  Coder coder_;  // after the last sealed operation
};

struct PeerLog {
  std::vector<Change> changes;
  OpLog ops;       // consecutive counters; after the last change: the open transaction
  Counter end = 0;  // committed counters
};

struct MapEntry {
  std::uint32_t key;
  std::uint32_t value;  // kNone: deleted
  std::uint32_t lamport;
  std::uint32_t peer;
};

struct MovElem {
  ElemId id;
  std::uint32_t value = 0;
  ElemId slot;  // the element's current place (a one-element run)
  std::uint32_t slot_lamport = 0;
  bool deleted = false;
};

struct MovState {
  std::vector<MovElem> elems;
  std::unordered_map<std::uint64_t, std::uint32_t> by_id;
};

// Reserves room for `extra` more, keeping growth geometric for small
// additions (and exact for the first).
template <class C>
void grow(C& c, std::size_t extra) {
  if (c.size() + extra > c.capacity()) c.reserve(std::max(c.size() + extra, c.capacity() * 2));
}

// Memory not yet written: `bytes` from address `at`.
using Unwritten = base::Unwritten;

// The room for the `n` elements that come after the last of `c`, which
// holds room for them.
template <class C>
Unwritten unwritten_after(const C& c, std::size_t n) {
  using T = typename C::value_type;
  return Unwritten{reinterpret_cast<std::uintptr_t>(c.data()) + c.size() * sizeof(T), n * sizeof(T)};
}

// A map's entries, sorted by key index: a vector in 16 bytes.
class MapEntries {
 public:
  MapEntries() = default;
  MapEntries(MapEntries&& o) noexcept
      : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  MapEntries& operator=(MapEntries&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    return *this;
  }

  MapEntry* begin() { return data_.get(); }
  MapEntry* end() { return data_.get() + size_; }
  const MapEntry* begin() const { return data_.get(); }
  const MapEntry* end() const { return data_.get() + size_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  void reserve(std::size_t n);
  // Inserts `e` before `at` (one of its places), returning where it went.
  MapEntry* insert(MapEntry* at, const MapEntry& e);

 private:
  std::unique_ptr<MapEntry[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

// The sequences of a document's lists and texts, made in chunks instead of
// one allocation each; they stay where they are made, for the life of the
// document.
class SequencePool {
 public:
  SequencePool() = default;
  SequencePool(const SequencePool&) = delete;
  SequencePool& operator=(const SequencePool&) = delete;
  ~SequencePool();

  Sequence* make(SeqKind kind, const SeqContext* ctx);
  // Room for `n` more in one chunk (the rest of the last one is left
  // unused when it has less).
  void reserve(std::size_t n);
  // Where the next `n` sequences go, when the last chunk has room for them.
  void room_ahead(std::size_t n, std::vector<Unwritten>& out) const {
    if (chunks_.empty() || chunks_.back().cap - chunks_.back().size < n) return;
    const Chunk& c = chunks_.back();
    out.push_back(Unwritten{reinterpret_cast<std::uintptr_t>(c.rooms.get()) + c.size * sizeof(Room), n * sizeof(Room)});
  }

 private:
  struct alignas(Sequence) Room {
    std::byte bytes[sizeof(Sequence)];
  };
  struct Chunk {
    std::unique_ptr<Room[]> rooms;
    std::size_t size = 0, cap = 0;
  };
  std::vector<Chunk> chunks_;
};

// A container's record, in one plain array of them: its identity in a
// few numbers (a root's name lives in `DocState::root_names`), where it
// hangs and what it holds. 40 bytes: a long chat holds hundreds of
// thousands.
struct ContainerState {
  // A map's record holds entries; any other kind's its sequence.
  ContainerState(ContainerKind k, Sequence* s) : kind(k) {
    if (k == ContainerKind::Map) std::construct_at(&map);
    else seq = s;
  }
  ContainerState(ContainerState&& o) noexcept
      : name(o.name), counter(o.counter), parent(o.parent), parent_key(o.parent_key), touched(o.touched),
        kind(o.kind), is_root(o.is_root) {
    if (kind == ContainerKind::Map) std::construct_at(&map, std::move(o.map));
    else seq = o.seq;
  }
  ContainerState& operator=(ContainerState&&) = delete;
  ~ContainerState() {
    if (kind == ContainerKind::Map) std::destroy_at(&map);
  }

  std::uint32_t name = 0;  // roots: index in `root_names`; others: document peer index of the creator
  Counter counter = 0;     // others only: the creating operation's counter
  std::uint32_t parent = kNone;
  std::uint32_t parent_key = kNone;  // the key, when the parent is a map
  std::uint32_t touched = 0;         // epoch of the last event that listed it
  const ContainerKind kind;
  bool is_root = false;
  // A container uses one of the two: they share their room.
  union {
    MapEntries map;  // maps
    Sequence* seq;   // lists, movable lists, texts: in `DocState::sequences`
  };
};

// The values of a document, eight bytes each: a tag, and the value itself
// when it fits (null, booleans, integers of up to 56 bits, strings of up to
// seven bytes, the container a value names), else where it lies: a longer
// string in `bytes`, a list or map stored whole there too, encoded as blobs
// write it (a few bytes where a built one would take hundreds; it is built
// again when read), anything else (floating-point numbers) as a `Value` of
// its own. One per map write and inserted element: a long chat holds more
// than a million.
class ValueStore {
 public:
  enum class Tag : std::uint8_t {
    Null, False, True, Int, Short, String,
    Container,  // a container of the document, by index
    Child,      // a container named by its creator (peer index, counter) and kind, not yet interned
    Boxed,
    Whole,  // a plain list or map, encoded in `bytes`
  };

  static constexpr std::size_t kShortMax = kSlotString;  // bytes of a string held in its slot
  static constexpr std::uint32_t kChildPeers = 1u << 24;  // peer indices a child's slot can name

  std::uint32_t size() const { return static_cast<std::uint32_t>(slots_.size()); }
  // Room for `slots` more values and `bytes` more of long strings.
  void make_room(std::size_t slots, std::size_t bytes);
  // Where the next `slots` values go, and the next `bytes` of what they
  // copy, inside the room made for them. Only what is sure to be copied:
  // a short word stored again shares the bytes of the last one, so how
  // many of those are written is known only once they are.
  void room_ahead(std::size_t slots, std::size_t bytes, std::vector<Unwritten>& out) const {
    if (slots <= slots_.capacity() - slots_.size()) out.push_back(unwritten_after(slots_, slots));
    if (bytes <= bytes_.capacity() - bytes_.size()) out.push_back(unwritten_after(bytes_, bytes));
  }
  // Strings no longer than this may share the bytes of an earlier one.
  static constexpr std::size_t kSharedMax = 32;
  // The longest value a slot holds in the shared bytes; longer ones are
  // kept boxed.
  static constexpr std::size_t kSlotMax = 0xffffff;

  std::uint32_t add(Value v);  // any value (a container reference is kept boxed)
  std::uint32_t add_null() { return push(Tag::Null, 0, 0, 0); }
  std::uint32_t add_bool(bool b) { return push(b ? Tag::True : Tag::False, 0, 0, 0); }
  std::uint32_t add_int(std::int64_t i);
  std::uint32_t add_string(std::string_view s);
  std::uint32_t add_container(std::uint32_t container) { return push(Tag::Container, 0, 0, container); }
  std::uint32_t add_child(std::uint32_t peer, Counter counter, ContainerKind kind);
  std::uint32_t add_boxed(Value v);
  // A plain list or map, encoded as blobs write values (read back with
  // `read_whole`).
  std::uint32_t add_whole(std::string_view encoded);
  // Turns a `Child` into the container it names.
  void resolve(std::uint32_t i, std::uint32_t container) { slots_[i] = Slot::of(Tag::Container, 0, 0, container); }

  Tag tag(std::uint32_t i) const { return static_cast<Tag>(slots_[i].tag & 0xf); }
  std::int64_t int_at(std::uint32_t i) const;
  std::string_view string_at(std::uint32_t i) const;  // Short and String
  std::uint32_t container_at(std::uint32_t i) const { return slots_[i].word; }  // Container
  // Child: the creator's peer index, its counter and the kind.
  std::uint32_t child_peer(std::uint32_t i) const { return slots_[i].low(); }
  Counter child_counter(std::uint32_t i) const { return static_cast<Counter>(slots_[i].word); }
  ContainerKind child_kind(std::uint32_t i) const { return static_cast<ContainerKind>(slots_[i].tag >> 4); }
  const Value& boxed_at(std::uint32_t i) const { return boxed_[slots_[i].word]; }
  // Whole: its encoded bytes, and the value they hold.
  std::string_view whole_bytes(std::uint32_t i) const {
    return std::string_view(bytes_).substr(slots_[i].word, slots_[i].low());
  }
  Value whole_at(std::uint32_t i) const;

  // What has been added so far; `rollback` drops everything added since.
  struct Mark {
    std::size_t slots, bytes, boxed;
  };
  Mark mark() const { return Mark{slots_.size(), bytes_.size(), boxed_.size()}; }
  void rollback(const Mark& m) {
    slots_.resize(m.slots);
    bytes_.resize(m.bytes);
    boxed_.resize(m.boxed);
  }

 private:
  // The tag (its high four bits: a short string's length or a child's
  // kind), 24 bits and 32 bits; a short string's bytes take the seven
  // bytes after the tag.
  struct Slot {
    std::uint8_t tag;
    std::uint8_t low3[3];
    std::uint32_t word;
    std::uint32_t low() const { return low3[0] | (std::uint32_t{low3[1]} << 8) | (std::uint32_t{low3[2]} << 16); }
    static Slot of(Tag tag, std::uint8_t high, std::uint32_t low, std::uint32_t word) {
      return Slot{static_cast<std::uint8_t>(static_cast<std::uint8_t>(tag) | (high << 4)),
                  {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low >> 16)},
                  word};
    }
  };
  static_assert(sizeof(Slot) == 8);
  static_assert(kShortMax < sizeof(Slot));  // a short string's bytes follow the tag
  std::uint32_t push(Tag tag, std::uint8_t high, std::uint32_t low, std::uint32_t word) {
    slots_.push_back(Slot::of(tag, high, low, word));
    return static_cast<std::uint32_t>(slots_.size() - 1);
  }

  std::vector<Slot> slots_;
  std::string bytes_;         // strings longer than seven bytes, lists and maps
  std::vector<Value> boxed_;  // what fits no slot
  // A few words stored again and again (a role, a status) share their
  // bytes: the last string of each hash, by value index plus one (0: none),
  // is looked at before a string is stored. Checked on use, so what a
  // rollback dropped is never taken.
  static constexpr std::size_t kRecent = 64;
  static constexpr std::size_t kRecentMax = kSharedMax;  // the longest string looked for
  std::array<std::uint32_t, kRecent> recent_{};
};

struct SubscriberSlot {
  EventCallback callback;
  std::atomic<bool> active{true};
  std::weak_ptr<DocState> doc;
};

struct DecodedBlob;

// A change of a blob that waits for its predecessors.
struct PendingChange {
  std::shared_ptr<const DecodedBlob> blob;
  std::uint32_t change;
  std::uint32_t lamport;
};

// Indices by 64-bit key, in one array probed linearly from the key's hash.
// A document keeps here only the containers named out of their creator's
// order (see `DocState::scattered`).
class IndexMap {
 public:
  std::optional<std::uint32_t> find(std::uint64_t key) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      if (slots_[i].value == kNone) return std::nullopt;
      if (slots_[i].key() == key) return slots_[i].value;
    }
  }
  // The index held for `key`, after storing `value` there when there was
  // none; and whether it was stored.
  std::pair<std::uint32_t, bool> try_emplace(std::uint64_t key, std::uint32_t value) {
    reserve(size_ + 1);
    std::size_t i = home(key);
    for (; slots_[i].value != kNone; i = (i + 1) & mask())
      if (slots_[i].key() == key) return {slots_[i].value, false};
    slots_[i] = Slot::of(key, value);
    ++size_;
    return {value, true};
  }
  // Room for `n` keys: the least power of two of slots that keeps them at
  // most three quarters used. One key more than that doubles the slots, so
  // adding keys one by one rehashes as seldom as doubling would, while a
  // caller that reserves for thousands of keys at once does not pay for
  // twice the slots it needs.
  void reserve(std::size_t n) {
    if (n * 4 <= slots_.size() * 3) return;
    std::size_t cap = 16;
    while (cap * 3 < n * 4) cap *= 2;
    std::vector<Slot> old(cap, Slot{});
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.value == kNone) continue;
      std::size_t i = home(s.key());
      while (slots_[i].value != kNone) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }
  std::size_t size() const { return size_; }

 private:
  // Twelve bytes: the key in two halves, so that no padding follows the
  // value (a long document holds a million slots).
  struct Slot {
    std::uint32_t key_low = 0;
    std::uint32_t key_high = 0;
    std::uint32_t value = kNone;  // kNone: empty
    std::uint64_t key() const { return (std::uint64_t{key_high} << 32) | key_low; }
    static Slot of(std::uint64_t key, std::uint32_t value) {
      return Slot{static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32), value};
    }
  };
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) & mask();
  }
  std::vector<Slot> slots_;  // a power of two of them, at most three quarters used
  std::size_t size_ = 0;
};

struct DocState {
  DocState();

  mutable std::mutex mu;  // guards everything below; never held while subscribers run

  std::vector<PeerId> peers;
  std::unordered_map<PeerId, std::uint32_t> peer_index;
  std::uint32_t last_peer = 0;  // the peer `intern_peer` gave last: most often asked for again
  std::vector<PeerLog> logs;  // by peer index
  std::uint32_t self = 0;

  std::string arena;  // every text ever inserted
  SeqContext seq_context{&arena, &peers};
  ValueStore values;
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::uint32_t> key_index;
  // Each key's place among all keys in byte order, so that a deep read
  // orders a map's keys by numbers rather than by their text. Worked out
  // afresh (`rank_keys`, with `mu` held) once keys were added; a deep read
  // that finds it short of the keys compares their text.
  mutable std::vector<std::uint32_t> key_rank;
  SequencePool sequences;
  std::vector<ContainerState> containers;
  std::unordered_map<std::uint32_t, MovState> movables;  // by container index
  std::vector<std::string> root_names;
  // Containers other than roots, by their creator's peer index: in the
  // order of their counters, as a peer's operations arrive in that order,
  // so that they are appended and found by bisection. A container named out
  // of that order (only a forged blob does) goes to `scattered` instead,
  // by peer index, counter and kind.
  struct Made {
    Counter counter;
    std::uint32_t container;
  };
  std::vector<std::vector<Made>> made_by;
  IndexMap scattered;
  // Roots by name and kind.
  std::unordered_map<std::string, std::uint32_t> root_index;

  std::uint32_t next_lamport = 0;
  std::vector<ElemId> frontier;  // sorted

  // The open transaction.
  std::size_t txn_edits = 0;
  std::uint32_t txn_atoms = 0;
  Counter txn_counter = 0;
  std::uint32_t txn_lamport = 0;
  bool txn_merge = false;  // its operations continue our last change
  std::uint32_t txn_first_op = 0;

  std::vector<std::uint32_t> touched;
  std::uint32_t epoch = 1;

  std::vector<PendingChange> pending;
  std::vector<std::shared_ptr<SubscriberSlot>> subscribers;

  // --- tables
  std::uint32_t intern_peer(PeerId peer);
  std::uint32_t intern_key(std::string_view key);
  std::uint32_t intern_container(const ContainerID& id);
  std::uint32_t intern_root(std::string_view name, ContainerKind kind);
  std::uint32_t intern_normal(std::uint32_t peer, Counter counter, ContainerKind kind);  // document peer index
  std::optional<std::uint32_t> find_container(const ContainerID& id) const;
  std::optional<std::uint32_t> find_normal(std::uint32_t peer, Counter counter, ContainerKind kind) const;
  ContainerID id_of(std::uint32_t container) const;
  MovState& mov(std::uint32_t container) { return movables.at(container); }
  const MovState& mov(std::uint32_t container) const { return movables.at(container); }
  // The value at `i` as the public API gives it; and whether it names this container.
  Value value(std::uint32_t i) const;
  bool names(std::uint32_t value, std::uint32_t container) const;
  // The identity a Container or Child value names.
  ContainerID named_id(std::uint32_t value) const;
  // The container a value names, when the document holds it.
  std::optional<std::uint32_t> named(std::uint32_t value) const;
  void set_parent(std::uint32_t child, std::uint32_t parent, std::uint32_t key);
  void set_self(PeerId peer);

  // --- local edits (the caller checks bounds and kinds)
  std::pair<Counter, std::uint32_t> begin_op(std::uint32_t container, std::uint32_t len);
  void push_op(const Op& op);
  void map_put(ContainerState& c, std::uint32_t key, std::uint32_t value, std::uint32_t lamport,
               std::uint32_t peer);
  const MapEntry* map_find(const ContainerState& c, std::uint32_t key) const;
  std::uint32_t add_value(Value v) { return values.add(std::move(v)); }

  // --- commit, import, events
  std::optional<DocEvent> commit(std::string_view origin);
  void apply_remote(const Op& op, std::uint32_t peer, std::uint32_t lamport);
  std::optional<DocEvent> take_event(EventTrigger trigger, std::string_view origin);
  std::optional<std::vector<PathStep>> path_of(std::uint32_t container);
  bool attached(std::uint32_t container) const;

  // --- reads
  Value shallow(std::uint32_t container) const;
  std::vector<Value> values_at(const std::vector<std::uint32_t>& items) const;
  Value deep(std::uint32_t container) const;  // through visit_deep
  // Brings `key_rank` up to the keys, for the deep reads that follow while
  // `mu` is held.
  void rank_keys() const;
  void visit_deep(std::uint32_t container, DeepVisitor& visitor, int depth = 0) const;
  std::string text_of(const ContainerState& c) const;
  Counter end_of(PeerId peer) const;
  VersionVector version() const;
};

}  // namespace tavik::crdt::detail
