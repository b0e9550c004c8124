/*
 * Implements the public handles of a document: containers that are read and edited, subscriptions,
 * export and import, all working on one shared `DocState` under its lock. A local edit checks its
 * arguments, takes a counter and lamport from `begin_op`, changes the container's state and then
 * records the matching operation with `push_op`, so state and log move together. Commits, exports
 * and imports turn finished work into events. They copy the subscriber list while locked and call
 * the subscribers only after the lock is released. An import decodes its blob before locking,
 * merges its changes with those still waiting from earlier imports, and applies them in lamport
 * order until no more can go in.
 */
#include "crdt/doc.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/fault_ahead.hpp"
#include "base/id.hpp"
#include "base/result.hpp"
#include "crdt/apply.hpp"
#include "crdt/blob_header.hpp"
#include "crdt/codec.hpp"
#include "crdt/encoding.hpp"
#include "crdt/state.hpp"
#include "crdt/text_diff.hpp"

namespace tavik::crdt {

using detail::ContainerState;
using detail::DocState;
using detail::ElemId;
using detail::IdSpan;
using detail::grow;
using detail::kNone;
using detail::Op;
using detail::OpKind;

namespace {

using Subscribers = std::vector<std::shared_ptr<detail::SubscriberSlot>>;

// Callers differ in what they pass as `pos`: an insert or a read passes the index itself,
// `seq_remove` the end of its range. Removing 4 from position 3 of a sequence of 5 therefore
// reports index 7, length 5.
CrdtError out_of_bounds(std::size_t pos, std::size_t len) {
  return CrdtError{CrdtError::Kind::OutOfBounds,
                   "index " + std::to_string(pos) + " is out of bounds (length " + std::to_string(len) + ")"};
}

CrdtError not_plain() {
  return CrdtError{CrdtError::Kind::WrongKind, "a container reference cannot be stored as a plain value"};
}

CrdtError wrong_kind(const ContainerID& id, ContainerKind want) {
  return CrdtError{CrdtError::Kind::WrongKind,
                   "container " + id.to_string() + " is not a " + std::string(kind_name(want))};
}

CrdtError invalid_text() { return CrdtError{CrdtError::Kind::InvalidText, "text is not valid UTF-8"}; }

// Runs subscribers outside the document's lock, on the calling thread.
void deliver(const Subscribers& subs, const std::optional<DocEvent>& ev) {
  // Each slot is held by shared pointer in the copied list, so it stays alive even if it is
  // unsubscribed during the round. The `active` flag is read just before each call, so a
  // subscriber that an earlier callback unsubscribed is skipped.
  if (!ev) return;
  for (const auto& s : subs)
    if (s->active.load()) s->callback(*ev);
}

// Fills only the fields that operations have in common. The caller sets `ref`, `a` and `b`, whose
// meaning depends on the kind: a map operation puts its key and value there, a text insert the
// offset and size of its bytes.
Op make_op(std::uint32_t container, OpKind kind, Counter counter, std::uint32_t len) {
  Op op;
  op.container = container;
  op.kind = kind;
  op.counter = counter;
  op.len = len;
  return op;
}

// Null when the container is of another kind, which callers turn into an error or an empty result.
// The pointer leads into `st.containers`, so it must be fetched again after anything that may add
// a container, as the inserts of child containers do.
ContainerState* state_of(DocState& st, std::uint32_t idx, ContainerKind kind) {
  ContainerState* c = &st.containers[idx];
  return c->kind == kind ? c : nullptr;
}

// A sequence's length; 0 for a map (whose record holds no sequence).
std::size_t list_len(const DocState& st, std::uint32_t idx) {
  const ContainerState& c = st.containers[idx];
  return c.kind != ContainerKind::Map ? c.seq->len() : 0;
}

[[nodiscard]] CrdtResult<void> seq_remove(DocState& st, std::uint32_t idx, std::size_t pos, std::size_t len) {
  ContainerState& c = st.containers[idx];
  // The second test subtracts rather than adds, so a huge `len` cannot wrap around and pass. The
  // first test must come before it, since it guarantees that `pos` is not larger than the length.
  if (pos > c.seq->len() || len > c.seq->len() - pos) return std::unexpected(out_of_bounds(pos + len, c.seq->len()));
  if (len == 0) return {};
  std::vector<IdSpan> spans;
  c.seq->local_delete(pos, len, spans);
  // One operation per span, because an operation names its target by a first id and a length, and
  // a range on screen may mix peers. Deleting three characters of one peer from counter 10 and two
  // of another from counter 4 records two operations, of lengths 3 and 2, each with a counter of
  // its own.
  for (const IdSpan& s : spans) {
    auto [counter, lamport] = st.begin_op(idx, s.len);
    (void)lamport;
    Op op = make_op(idx, OpKind::SeqDelete, counter, s.len);
    op.ref = ElemId{s.peer, s.counter};
    st.push_op(op);
  }
  return {};
}

// The caller has checked that `pos` is within the text, that `utf8` is valid, and that `chars` is
// its number of characters. Positions and counters go by characters, while the arena goes by
// bytes: "né" takes two counters but three bytes.
void text_insert(DocState& st, std::uint32_t idx, std::size_t pos, std::string_view utf8, std::size_t chars) {
  ContainerState& c = st.containers[idx];
  // Taken before the append, so that it is where the new bytes will start. Both the sequence and
  // the operation refer to the text by this offset and the byte count, and neither holds a copy.
  auto off = static_cast<std::uint32_t>(st.arena.size());
  auto bytes = static_cast<std::uint32_t>(utf8.size());
  st.arena.append(utf8);
  auto [counter, lamport] = st.begin_op(idx, static_cast<std::uint32_t>(chars));
  ElemId origin = c.seq->local_insert(pos, st.self, counter, lamport, static_cast<std::uint32_t>(chars), off, bytes);
  Op op = make_op(idx, OpKind::TextInsert, counter, static_cast<std::uint32_t>(chars));
  op.ref = origin;
  op.a = off;
  op.b = bytes;
  st.push_op(op);
}

// Works only on valid UTF-8: it takes each length from the lead byte and reads the following bytes
// without looking for the end. For "é", the bytes C3 A9, the lead gives 3 and the next byte 0x29,
// and (3 << 6) | 0x29 is 0xE9.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(c);
      p += 1;
    } else if ((c >> 5) == 0x6) {
      out.push_back(((c & 0x1fu) << 6) | (p[1] & 0x3fu));
      p += 2;
    } else if ((c >> 4) == 0xe) {
      out.push_back(((c & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu));
      p += 3;
    } else {
      out.push_back(((c & 0x07u) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) | (p[3] & 0x3fu));
      p += 4;
    }
  }
  return out;
}

// A child container's value, created by the operation at `counter`.
std::pair<ContainerID, std::uint32_t> new_child(DocState& st, Counter counter, ContainerKind kind) {
  // Interning may add to `st.containers` and move it, so a `ContainerState*` taken before this
  // call must not be used after it. The table entry goes by the peer's index, the returned id by
  // the peer's full id.
  std::uint32_t idx = st.intern_normal(st.self, counter, kind);
  return {ContainerID::normal(st.peers[st.self], counter, kind), idx};
}

}  // namespace

// --- Container

Map Container::map() const { return Map(s_, idx_, id_); }
List Container::list() const { return List(s_, idx_, id_); }
MovableList Container::movable_list() const { return MovableList(s_, idx_, id_); }
Text Container::text() const { return Text(s_, idx_, id_); }

bool ContainerRef::is_attached() const {
  std::lock_guard lock(s_->mu);
  return s_->attached(idx_);
}

Value ContainerRef::deep_value() const {
  std::lock_guard lock(s_->mu);
  return s_->deep(idx_);
}

Value ContainerRef::shallow_value() const {
  std::lock_guard lock(s_->mu);
  return s_->shallow(idx_);
}

// --- Map

CrdtResult<void> Map::set(std::string_view key, Value value) {
  // Checked before the lock is taken and before any counter is used up, so a refused value leaves
  // the document as it was. Child containers go in through `insert_container`, which also records
  // their parent.
  if (!value.is_plain()) return std::unexpected(not_plain());
  std::lock_guard lock(s_->mu);
  DocState& st = *s_;
  ContainerState* c = state_of(st, idx_, ContainerKind::Map);
  if (!c) return std::unexpected(wrong_kind(id_, ContainerKind::Map));
  std::uint32_t k = st.intern_key(key);
  std::uint32_t v = st.add_value(std::move(value));
  auto [counter, lamport] = st.begin_op(idx_, 1);
  st.map_put(*c, k, v, lamport, st.self);
  Op op = make_op(idx_, OpKind::MapSet, counter, 1);
  op.a = k;
  op.b = v;
  st.push_op(op);
  return {};
}

CrdtResult<Container> Map::insert_container(std::string_view key, ContainerKind kind) {
  std::lock_guard lock(s_->mu);
  DocState& st = *s_;
  ContainerState* c = state_of(st, idx_, ContainerKind::Map);
  if (!c) return std::unexpected(wrong_kind(id_, ContainerKind::Map));
  std::uint32_t k = st.intern_key(key);
  // The operation has to begin before the child is made, because the child's id is this
  // operation's peer and counter. The key is interned first, as both the parent link and the map
  // entry need its index.
  auto [counter, lamport] = st.begin_op(idx_, 1);
  auto [child, child_idx] = new_child(st, counter, kind);
  // Making the child may have moved the container table, so the map's record is looked up again
  // before it is written.
  c = &st.containers[idx_];
  std::uint32_t v = st.values.add_container(child_idx);
  st.set_parent(child_idx, idx_, k);
  st.map_put(*c, k, v, lamport, st.self);
  Op op = make_op(idx_, OpKind::MapSet, counter, 1);
  op.a = k;
  op.b = v;
  st.push_op(op);
  return Container(s_, child_idx, std::move(child));
}

CrdtResult<void> Map::remove(std::string_view key) {
  std::lock_guard lock(s_->mu);
  DocState& st = *s_;
  ContainerState* c = state_of(st, idx_, ContainerKind::Map);
  if (!c) return std::unexpected(wrong_kind(id_, ContainerKind::Map));
  // Looks the key up without interning it, so removing a key the document has never seen does not
  // add it to the key table.
  auto it = st.key_index.find(std::string(key));
  if (it == st.key_index.end()) return {};
  const detail::MapEntry* e = st.map_find(*c, it->second);
  // Removing an absent or already deleted key succeeds and records nothing, so it uses no counter.
  if (!e || e->value == kNone) return {};
  auto [counter, lamport] = st.begin_op(idx_, 1);
  // The entry stays, with `kNone` as its value and the lamport and peer of the removal. This is
  // why `get`, `size` and `keys` all have to pass over entries holding `kNone`.
  st.map_put(*c, it->second, kNone, lamport, st.self);
  Op op = make_op(idx_, OpKind::MapDelete, counter, 1);
  op.a = it->second;
  st.push_op(op);
  return {};
}

std::optional<Value> Map::get(std::string_view key) const {
  std::lock_guard lock(s_->mu);
  DocState& st = *s_;
  ContainerState* c = state_of(st, idx_, ContainerKind::Map);
  if (!c) return std::nullopt;
  auto it = st.key_index.find(std::string(key));
  if (it == st.key_index.end()) return std::nullopt;
  const detail::MapEntry* e = st.map_find(*c, it->second);
  if (!e || e->value == kNone) return std::nullopt;
  return st.value(e->value);
}

bool Map::contains(std::string_view key) const { return get(key).has_value(); }

std::size_t Map::size() const {
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::Map);
  if (!c) return 0;
  // Counts on every call, since the entries include deleted keys: a map with three entries, one of
  // them removed, has size 2.
  return static_cast<std::size_t>(
      std::count_if(c->map.begin(), c->map.end(), [](const detail::MapEntry& e) { return e.value != kNone; }));
}

std::vector<std::string> Map::keys() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  ContainerState* c = state_of(*s_, idx_, ContainerKind::Map);
  if (!c) return out;
  for (const auto& e : c->map)
    if (e.value != kNone) out.push_back(s_->keys[e.key]);
  // Entries carry key indices, so the names are fetched first and then sorted bytewise, giving an
  // order that does not depend on when the keys were first used.
  std::sort(out.begin(), out.end());
  return out;
}

// --- List

namespace {

// Shared by the plain and the container inserts. With `child` set, `value` is ignored and a new
// container of that kind is put in. Returns the child's index, or `kNone` for a plain value, and
// the operation's counter, from which the caller builds the child's id. Kind and position are
// checked before `begin_op`, so a refusal uses no counter.
[[nodiscard]] CrdtResult<std::pair<std::uint32_t, Counter>> list_insert(DocState& st, std::uint32_t idx,
                                                                        const ContainerID& id,
                                                                        std::size_t pos, Value value,
                                                                        std::optional<ContainerKind> child) {
  ContainerState* c = state_of(st, idx, ContainerKind::List);
  if (!c) return std::unexpected(wrong_kind(id, ContainerKind::List));
  if (pos > c->seq->len()) return std::unexpected(out_of_bounds(pos, c->seq->len()));
  auto [counter, lamport] = st.begin_op(idx, 1);
  std::uint32_t child_idx = kNone;
  if (child) {
    auto made = new_child(st, counter, *child);
    child_idx = made.second;
    st.set_parent(child_idx, idx, kNone);
    c = &st.containers[idx];
  }
  std::uint32_t v = child ? st.values.add_container(child_idx) : st.add_value(std::move(value));
  ElemId origin = c->seq->local_insert(pos, st.self, counter, lamport, 1, v, 0);
  Op op = make_op(idx, OpKind::ListInsert, counter, 1);
  op.ref = origin;
  op.a = v;
  st.push_op(op);
  return std::pair{child_idx, counter};
}

}  // namespace

CrdtResult<void> List::insert(std::size_t pos, Value value) {
  if (!value.is_plain()) return std::unexpected(not_plain());
  std::lock_guard lock(s_->mu);
  TAVIK_TRY(list_insert(*s_, idx_, id_, pos, std::move(value), std::nullopt));
  return {};
}

CrdtResult<void> List::push(Value value) {
  if (!value.is_plain()) return std::unexpected(not_plain());
  std::lock_guard lock(s_->mu);
  // For a handle whose container is a map this gives 0 rather than touching a sequence that is not
  // there, and `list_insert` then reports the wrong kind. Length and insert share one lock, so no
  // other edit can come between them.
  std::size_t len = list_len(*s_, idx_);
  TAVIK_TRY(list_insert(*s_, idx_, id_, len, std::move(value), std::nullopt));
  return {};
}

CrdtResult<Container> List::insert_container(std::size_t pos, ContainerKind kind) {
  std::lock_guard lock(s_->mu);
  auto [child_idx, counter] = TAVIK_TRY(list_insert(*s_, idx_, id_, pos, Value(), kind));
  return Container(s_, child_idx, ContainerID::normal(s_->peers[s_->self], counter, kind));
}

CrdtResult<Container> List::push_container(ContainerKind kind) {
  std::lock_guard lock(s_->mu);
  std::size_t len = list_len(*s_, idx_);
  auto [child_idx, counter] = TAVIK_TRY(list_insert(*s_, idx_, id_, len, Value(), kind));
  return Container(s_, child_idx, ContainerID::normal(s_->peers[s_->self], counter, kind));
}

CrdtResult<void> List::remove(std::size_t pos, std::size_t len) {
  std::lock_guard lock(s_->mu);
  if (!state_of(*s_, idx_, ContainerKind::List)) return std::unexpected(wrong_kind(id_, ContainerKind::List));
  return seq_remove(*s_, idx_, pos, len);
}

std::optional<Value> List::get(std::size_t pos) const {
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::List);
  if (!c || pos >= c->seq->len()) return std::nullopt;
  auto loc = c->seq->find_visible(pos);
  // A node can cover a run of elements whose values lie one after another in the store, so the
  // offset within the node is added to its first value's index. With `content` 40 and offset 2,
  // the element is value 42.
  return s_->value(c->seq->node(loc.node).content + loc.offset);
}

std::size_t List::size() const {
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::List);
  return c ? c->seq->len() : 0;
}

// --- MovableList

namespace {

// Like `list_insert`, but the sequence holds an index into `elems` instead of a value, so a move
// can give an element a new place while its identity and value stay the same. An empty `at` means
// the end, resolved here under the caller's lock.
[[nodiscard]] CrdtResult<std::pair<std::uint32_t, Counter>> mov_insert(DocState& st, std::uint32_t idx,
                                                                       const ContainerID& id,
                                                                       std::optional<std::size_t> at,
                                                                       Value value,
                                                                       std::optional<ContainerKind> child) {
  ContainerState* c = state_of(st, idx, ContainerKind::MovableList);
  if (!c) return std::unexpected(wrong_kind(id, ContainerKind::MovableList));
  std::size_t pos = at.value_or(c->seq->len());
  if (pos > c->seq->len()) return std::unexpected(out_of_bounds(pos, c->seq->len()));
  auto [counter, lamport] = st.begin_op(idx, 1);
  std::uint32_t child_idx = kNone;
  if (child) {
    auto made = new_child(st, counter, *child);
    child_idx = made.second;
    st.set_parent(child_idx, idx, kNone);
    c = &st.containers[idx];
  }
  std::uint32_t v = child ? st.values.add_container(child_idx) : st.add_value(std::move(value));
  ElemId elem{st.self, counter};
  detail::MovState& m = st.mov(idx);
  auto e = static_cast<std::uint32_t>(m.elems.size());
  // A new element starts in the slot made by its own insert, so its id and its slot are the same
  // operation. A later move replaces the slot and its lamport, while the id stays.
  m.elems.push_back(detail::MovElem{elem, v, elem, lamport, false});
  // The key packs the peer index into the high 32 bits and the counter into the low 32: peer 2
  // with counter 5 gives 0x0000000200000005. The cast of the counter keeps it from spilling into
  // the peer's half.
  m.by_id.emplace((static_cast<std::uint64_t>(elem.peer) << 32) | static_cast<std::uint32_t>(counter), e);
  ElemId origin = c->seq->local_insert(pos, st.self, counter, lamport, 1, e, 0);
  Op op = make_op(idx, OpKind::MovInsert, counter, 1);
  op.ref = origin;
  op.a = v;
  st.push_op(op);
  return std::pair{child_idx, counter};
}

}  // namespace

CrdtResult<void> MovableList::insert(std::size_t pos, Value value) {
  if (!value.is_plain()) return std::unexpected(not_plain());
  std::lock_guard lock(s_->mu);
  TAVIK_TRY(mov_insert(*s_, idx_, id_, pos, std::move(value), std::nullopt));
  return {};
}

CrdtResult<void> MovableList::push(Value value) {
  if (!value.is_plain()) return std::unexpected(not_plain());
  std::lock_guard lock(s_->mu);
  TAVIK_TRY(mov_insert(*s_, idx_, id_, std::nullopt, std::move(value), std::nullopt));
  return {};
}

CrdtResult<Container> MovableList::insert_container(std::size_t pos, ContainerKind kind) {
  std::lock_guard lock(s_->mu);
  auto [child_idx, counter] = TAVIK_TRY(mov_insert(*s_, idx_, id_, pos, Value(), kind));
  return Container(s_, child_idx, ContainerID::normal(s_->peers[s_->self], counter, kind));
}

CrdtResult<Container> MovableList::push_container(ContainerKind kind) {
  std::lock_guard lock(s_->mu);
  auto [child_idx, counter] = TAVIK_TRY(mov_insert(*s_, idx_, id_, std::nullopt, Value(), kind));
  return Container(s_, child_idx, ContainerID::normal(s_->peers[s_->self], counter, kind));
}

CrdtResult<void> MovableList::remove(std::size_t pos) {
  std::lock_guard lock(s_->mu);
  DocState& st = *s_;
  ContainerState* c = state_of(st, idx_, ContainerKind::MovableList);
  if (!c) return std::unexpected(wrong_kind(id_, ContainerKind::MovableList));
  if (pos >= c->seq->len()) return std::unexpected(out_of_bounds(pos, c->seq->len()));
  auto loc = c->seq->find_visible(pos);
  // Read before the delete, while `pos` still leads to the element. The spans that the delete
  // reports are not needed, because the operation names the element by its id, not by the slot it
  // happened to be in.
  std::uint32_t e = c->seq->node(loc.node).content;
  std::vector<IdSpan> ignored;
  c->seq->local_delete(pos, 1, ignored);
  detail::MovElem& elem = st.mov(idx_).elems[e];
  elem.deleted = true;
  auto [counter, lamport] = st.begin_op(idx_, 1);
  (void)lamport;
  Op op = make_op(idx_, OpKind::MovDelete, counter, 1);
  op.ref = elem.id;
  st.push_op(op);
  return {};
}

CrdtResult<void> MovableList::move(std::size_t from, std::size_t to) {
  std::lock_guard lock(s_->mu);
  DocState& st = *s_;
  ContainerState* c = state_of(st, idx_, ContainerKind::MovableList);
  if (!c) return std::unexpected(wrong_kind(id_, ContainerKind::MovableList));
  std::size_t len = c->seq->len();
  if (from >= len) return std::unexpected(out_of_bounds(from, len));
  if (to >= len) return std::unexpected(out_of_bounds(to, len));
  // Moving an element to its own place records nothing. The bounds are checked first, so an index
  // past the end is still an error even when both are equal.
  if (from == to) return {};
  auto loc = c->seq->find_visible(from);
  std::uint32_t e = c->seq->node(loc.node).content;
  std::vector<IdSpan> ignored;
  c->seq->local_delete(from, 1, ignored);  // hides the old place
  auto [counter, lamport] = st.begin_op(idx_, 1);
  // `to` counts positions with the element already taken out, so it is the element's final index.
  // In [a, b, c], moving 0 to 2 hides a, leaving [b, c], and inserts at 2, giving [b, c, a].
  ElemId origin = c->seq->local_insert(to, st.self, counter, lamport, 1, e, 0);
  detail::MovElem& elem = st.mov(idx_).elems[e];
  elem.slot = ElemId{st.self, counter};
  elem.slot_lamport = lamport;
  Op op = make_op(idx_, OpKind::MovMove, counter, 1);
  // The operation needs two references: the element that moves, in `ref`, and the neighbour its
  // new slot was inserted against, which is stored through `set_move_origin`.
  op.ref = elem.id;
  op.set_move_origin(origin);
  st.push_op(op);
  return {};
}

std::optional<Value> MovableList::get(std::size_t pos) const {
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::MovableList);
  if (!c || pos >= c->seq->len()) return std::nullopt;
  auto loc = c->seq->find_visible(pos);
  // Two steps, unlike `List::get`: the node gives the element's index, and the element gives its
  // value.
  return s_->value(s_->mov(idx_).elems[c->seq->node(loc.node).content].value);
}

std::size_t MovableList::size() const {
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::MovableList);
  return c ? c->seq->len() : 0;
}

// --- Text

CrdtResult<void> Text::insert(std::size_t pos, std::string_view utf8) {
  // Validates and counts before locking, as this needs nothing from the document. Empty text is
  // dropped only after the kind and position checks, so a bad position is reported even when there
  // is nothing to insert.
  auto chars = detail::utf8_chars(utf8);
  if (!chars) return std::unexpected(invalid_text());
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::Text);
  if (!c) return std::unexpected(wrong_kind(id_, ContainerKind::Text));
  if (pos > c->seq->len()) return std::unexpected(out_of_bounds(pos, c->seq->len()));
  if (*chars == 0) return {};
  text_insert(*s_, idx_, pos, utf8, *chars);
  return {};
}

CrdtResult<void> Text::remove(std::size_t pos, std::size_t len) {
  std::lock_guard lock(s_->mu);
  if (!state_of(*s_, idx_, ContainerKind::Text)) return std::unexpected(wrong_kind(id_, ContainerKind::Text));
  return seq_remove(*s_, idx_, pos, len);
}

CrdtResult<void> Text::update(std::string_view utf8) {
  // `code_points` and the byte offsets below rely on this check.
  if (!detail::utf8_chars(utf8)) return std::unexpected(invalid_text());
  std::vector<char32_t> b = code_points(utf8);
  // Byte offsets of the new text's characters, to slice inserted runs.
  std::vector<std::uint32_t> b_off(b.size() + 1, 0);
  {
    std::uint32_t off = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // For "aé" the offsets come out as 0, 1 and 3. The extra last entry is the total size, so a
      // run that reaches the end is sliced like the others: the character at 1 is bytes 1 to 3.
      b_off[i] = off;
      char32_t cp = b[i];
      off += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    b_off[b.size()] = off;
  }
  // The difference is computed without the lock (it can take long on large
  // rewrites); it is applied only if the text is still what it was compared
  // with, else computed again. The last attempt keeps the lock throughout.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    std::unique_lock lock(s_->mu);
    DocState& st = *s_;
    ContainerState* c = state_of(st, idx_, ContainerKind::Text);
    if (!c) return std::unexpected(wrong_kind(id_, ContainerKind::Text));
    std::string old = st.text_of(*c);
    // Equal text records nothing, so repeating an update adds no history.
    if (old == utf8) return {};
    if (attempt < kAttempts) lock.unlock();
    std::vector<detail::TextEdit> edits = detail::diff_chars(code_points(old), b);
    if (!lock.owns_lock()) {
      lock.lock();
      // Other threads may have added containers while the lock was free, so the old pointer may no
      // longer be good. If the text has changed, `continue` destroys `lock`, which frees it before
      // the next attempt takes it again.
      c = state_of(st, idx_, ContainerKind::Text);
      if (st.text_of(*c) != old) continue;
    }
    // Edits give positions in the old text, so each is moved by what the earlier ones added or
    // removed. After an insert of three characters, a delete at old position 5 is carried out at
    // 8. This holds only if the edits are applied in order, under one lock.
    std::int64_t shift = 0;
    for (const detail::TextEdit& e : edits) {
      auto pos = static_cast<std::size_t>(static_cast<std::int64_t>(e.old_pos) + shift);
      if (e.insert) {
        text_insert(st, idx_, pos, utf8.substr(b_off[e.new_pos], b_off[e.new_pos + e.len] - b_off[e.new_pos]),
                    e.len);
        shift += static_cast<std::int64_t>(e.len);
      } else {
        TAVIK_TRY(seq_remove(st, idx_, pos, e.len));
        shift -= static_cast<std::int64_t>(e.len);
      }
    }
    return {};
  }
}

std::string Text::to_string() const {
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::Text);
  return c ? s_->text_of(*c) : std::string();
}

std::size_t Text::len_chars() const {
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::Text);
  return c ? c->seq->len() : 0;
}

std::size_t Text::len_utf8() const {
  std::lock_guard lock(s_->mu);
  ContainerState* c = state_of(*s_, idx_, ContainerKind::Text);
  return c ? c->seq->bytes() : 0;
}

// --- Subscription

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The slot held so far must be ended first: dropping the pointer alone would leave it active
    // in the document's list with no handle to stop it. The move leaves `other` empty, so its
    // destructor then does nothing.
    unsubscribe();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Subscription::~Subscription() { unsubscribe(); }

void Subscription::unsubscribe() {
  if (!slot_) return;
  // Cleared before the lock is asked for, so a delivery under way on another thread skips this
  // slot from its next check on. A callback already running is not waited for. If the document is
  // gone, there is no list left to clean.
  slot_->active.store(false);
  if (auto doc = slot_->doc.lock()) {
    std::lock_guard lock(doc->mu);
    std::erase(doc->subscribers, slot_);
  }
  slot_.reset();
}

// --- Doc

CrdtResult<BlobMeta> decode_blob_meta(std::string_view bytes) { return detail::decode_meta(bytes); }
CrdtResult<BlobMeta> peek_blob_meta(std::string_view bytes) { return detail::peek_meta(bytes); }

Doc Doc::create() {
  auto s = std::make_shared<DocState>();
  PeerId peer = 0;
  base::random_bytes(&peer, sizeof peer);
  s->set_self(peer);
  return Doc(std::move(s));
}

PeerId Doc::peer_id() const {
  std::lock_guard lock(s_->mu);
  return s_->peers[s_->self];
}

void Doc::set_peer_id(PeerId peer) {
  std::lock_guard lock(s_->mu);
  // While the open transaction holds operations the call does nothing, and it does not say so.
  // Those operations already carry counters of the current peer.
  if (s_->txn_atoms == 0) s_->set_self(peer);
}

Map Doc::get_map(std::string_view name) const {
  ContainerID id = ContainerID::root(std::string(name), ContainerKind::Map);
  std::lock_guard lock(s_->mu);
  // Looking up a root creates it if needed, so this and the other lookups by name never fail and
  // may add to the state even though they are const.
  std::uint32_t idx = s_->intern_container(id);
  return Map(s_, idx, std::move(id));
}

List Doc::get_list(std::string_view name) const {
  ContainerID id = ContainerID::root(std::string(name), ContainerKind::List);
  std::lock_guard lock(s_->mu);
  std::uint32_t idx = s_->intern_container(id);
  return List(s_, idx, std::move(id));
}

MovableList Doc::get_movable_list(std::string_view name) const {
  ContainerID id = ContainerID::root(std::string(name), ContainerKind::MovableList);
  std::lock_guard lock(s_->mu);
  std::uint32_t idx = s_->intern_container(id);
  return MovableList(s_, idx, std::move(id));
}

Text Doc::get_text(std::string_view name) const {
  ContainerID id = ContainerID::root(std::string(name), ContainerKind::Text);
  std::lock_guard lock(s_->mu);
  std::uint32_t idx = s_->intern_container(id);
  return Text(s_, idx, std::move(id));
}

// Roots are created on demand, but any other container exists only if an operation made it, so an
// unknown one is an error, reported with the kind `WrongKind`. The typed getters below check the
// id's kind first and leave the locking to this method.
CrdtResult<Container> Doc::container(const ContainerID& id) const {
  std::lock_guard lock(s_->mu);
  if (id.is_root) return Container(s_, s_->intern_container(id), id);
  auto idx = s_->find_container(id);
  if (!idx) return std::unexpected(CrdtError{CrdtError::Kind::WrongKind, "no container " + id.to_string()});
  return Container(s_, *idx, id);
}

CrdtResult<Map> Doc::get_map(const ContainerID& id) const {
  if (id.kind != ContainerKind::Map) return std::unexpected(wrong_kind(id, ContainerKind::Map));
  return TAVIK_TRY(container(id)).map();
}

CrdtResult<List> Doc::get_list(const ContainerID& id) const {
  if (id.kind != ContainerKind::List) return std::unexpected(wrong_kind(id, ContainerKind::List));
  return TAVIK_TRY(container(id)).list();
}

CrdtResult<MovableList> Doc::get_movable_list(const ContainerID& id) const {
  if (id.kind != ContainerKind::MovableList) return std::unexpected(wrong_kind(id, ContainerKind::MovableList));
  return TAVIK_TRY(container(id)).movable_list();
}

CrdtResult<Text> Doc::get_text(const ContainerID& id) const {
  if (id.kind != ContainerKind::Text) return std::unexpected(wrong_kind(id, ContainerKind::Text));
  return TAVIK_TRY(container(id)).text();
}

Value Doc::deep_value(const ContainerID& id) const {
  std::lock_guard lock(s_->mu);
  auto idx = s_->find_container(id);
  // An unknown root is created here and read as empty, while an unknown child reads as a default
  // `Value`.
  if (!idx) return id.is_root ? s_->deep(s_->intern_container(id)) : Value();
  return s_->deep(*idx);
}

void Doc::visit_deep(const ContainerID& id, DeepVisitor& visitor) const {
  std::lock_guard lock(s_->mu);
  s_->rank_keys();
  DeepReader(*s_).visit_deep(id, visitor);
}

// The lock is held for the whole of `reads`, so everything read through the reader comes from one
// state of the document, and other threads wait meanwhile. The reader takes no lock and refers to
// the state directly, so it must not be kept after the callback returns. Keys are ranked once,
// before any visit.
void Doc::read_deep(const std::function<void(const DeepReader&)>& reads) const {
  std::lock_guard lock(s_->mu);
  s_->rank_keys();
  reads(DeepReader(*s_));
}

// Relies on its caller for the lock and the ranking of keys. An unknown root is reported as empty
// without being created, unlike in `Doc::deep_value`, so visiting leaves the container table
// unchanged.
void DeepReader::visit_deep(const ContainerID& id, DeepVisitor& visitor) const {
  if (auto idx = s_.find_container(id)) return s_.visit_deep(*idx, visitor);
  if (!id.is_root) return visitor.plain(Value());
  // A root nothing wrote to yet: empty.
  switch (id.kind) {
    case ContainerKind::Map:
      visitor.begin_map(0);
      visitor.end_map();
      return;
    case ContainerKind::List:
    case ContainerKind::MovableList:
      visitor.begin_list(0);
      visitor.end_list();
      return;
    case ContainerKind::Text: visitor.text({}); return;
  }
}

void Doc::commit() { commit(std::string_view{}); }

void Doc::commit(std::string_view origin) {
  std::optional<DocEvent> ev;
  Subscribers subs;
  {
    std::lock_guard lock(s_->mu);
    ev = s_->commit(origin);
    // Copied under the same lock as the commit, so the event goes to those subscribed at that
    // moment. With no event there is nothing to deliver and the copy is spared.
    if (ev) subs = s_->subscribers;
  }
  deliver(subs, ev);
}

std::size_t Doc::pending_len() const {
  std::lock_guard lock(s_->mu);
  return s_->txn_edits;
}

Frontiers Doc::frontiers() const {
  std::lock_guard lock(s_->mu);
  std::vector<OpId> ids;
  for (const ElemId& e : s_->frontier) ids.push_back(OpId{s_->peers[e.peer], e.counter});
  return Frontiers(std::move(ids));
}

VersionVector Doc::version() const {
  std::lock_guard lock(s_->mu);
  return s_->version();
}

CrdtResult<std::string> Doc::export_snapshot() const {
  std::optional<DocEvent> ev;
  Subscribers subs;
  std::string out;
  {
    std::lock_guard lock(s_->mu);
    // Exporting commits the open edits, though the method is const, and so can call subscribers.
    // Commit and encoding share one lock, so the blob holds those edits and no later one. The
    // empty version vector below asks for the whole history.
    ev = s_->commit({});
    if (ev) subs = s_->subscribers;
    out = detail::encode_blob(*s_, VersionVector(), BlobMode::Snapshot);
  }
  deliver(subs, ev);
  return out;
}

CrdtResult<std::string> Doc::export_updates(const VersionVector& since) const {
  std::optional<DocEvent> ev;
  Subscribers subs;
  std::string out;
  {
    std::lock_guard lock(s_->mu);
    ev = s_->commit({});
    if (ev) subs = s_->subscribers;
    out = detail::encode_blob(*s_, since, BlobMode::Updates);
  }
  deliver(subs, ev);
  return out;
}

namespace {

// Imports that are about to write at least this much room have its pages
// faulted in ahead of them on another thread (base::FaultAhead), a slice
// of each room at a time, as an import fills them side by side.
constexpr std::size_t kFaultAheadBytes = std::size_t{1} << 20;
constexpr std::size_t kFaultAheadSlices = 32;

std::optional<base::FaultAhead> fault_ahead(std::vector<base::Unwritten> rooms) {
  std::size_t bytes = 0;
  for (const base::Unwritten& room : rooms) bytes += room.bytes;
  // The rooms are judged by their sum: two of 600,000 bytes make 1,200,000, which passes the limit
  // of 1,048,576, although neither does alone. Below it no helper is started.
  if (bytes < kFaultAheadBytes) return std::nullopt;
  return std::optional<base::FaultAhead>(std::in_place, std::move(rooms), kFaultAheadSlices);
}

}  // namespace

CrdtResult<ImportStatus> Doc::import(std::string_view bytes, std::string_view origin) {
  // Decoded before the lock is taken, so malformed bytes are refused without holding up other
  // threads or committing anything. The blob is shared because changes that have to wait keep it
  // alive after this call.
  auto blob = std::make_shared<detail::DecodedBlob>(TAVIK_TRY(detail::decode_blob(bytes)));
  std::optional<DocEvent> local, imported;
  std::optional<CrdtError> refused;
  Subscribers subs;
  ImportStatus status;
  {
    std::lock_guard lock(s_->mu);
    DocState& st = *s_;
    // Closes the open local edits first, so they get an event of their own and are not mixed into
    // the one for the import.
    local = st.commit({});
    std::vector<detail::PendingChange> queue;
    queue.reserve(st.pending.size() + blob->changes.size());
    for (auto& p : st.pending) queue.push_back(std::move(p));
    st.pending.clear();
    for (std::uint32_t i = 0; i < blob->changes.size(); ++i)
      queue.push_back(detail::PendingChange{blob, i, blob->changes[i].lamport});
    // A change has a higher lamport than those it depends on, so this order mostly brings
    // dependencies first. The sort is stable, and older waiting changes were queued first, so they
    // win ties: waiting 5 and 9 with new 5 and 7 gives old 5, new 5, 7, 9.
    std::stable_sort(queue.begin(), queue.end(),
                     [](const auto& a, const auto& b) { return a.lamport < b.lamport; });
    // Decided before anything is applied, so a refused blob leaves no part of itself behind.
    // Changes waiting from earlier imports go back to `pending`, and only this blob's are dropped.
    // The local commit above stands.
    if (!detail::references_resolve(st, queue, *blob)) {
      for (auto& p : queue)
        if (p.blob != blob) st.pending.push_back(std::move(p));
      refused = CrdtError{CrdtError::Kind::Reference, "document blob refers to operations that exist nowhere"};
      if (local) subs = st.subscribers;
    } else {
    // Room for what the blob adds, so a large import grows nothing twice,
    // and an eighth more: the edits that follow the opening of a long chat
    // then do not copy its largest arrays into twice the room at once (room
    // never written takes no memory).
    const auto with_room = [](std::size_t n) { return n + n / 8; };
    st.values.make_room(with_room(blob->value_count), with_room(blob->value_bytes));
    grow(st.arena, with_room(blob->text_bytes));
    // Each peer's log gets room for that peer's operations and changes: a
    // chat written on two devices would otherwise grow its main log by
    // doubling, holding the old and the new copy of the largest array of
    // the import at once.
    if (!blob->changes.empty()) {
      std::vector<std::size_t> ops_of(blob->peers.size(), 0), changes_of(blob->peers.size(), 0);
      for (const auto& ch : blob->changes) {
        ops_of[ch.peer] += ch.ops;
        ++changes_of[ch.peer];
      }
      for (std::size_t i = 0; i < ops_of.size(); ++i) {
        // A peer that the blob lists without any operations of its own gets no log room here.
        if (ops_of[i] == 0) continue;
        detail::PeerLog& log = st.logs[st.intern_peer(blob->peers[i])];
        log.ops.reserve(with_room(ops_of[i]));
        grow(log.changes, with_room(changes_of[i]));
      }
    }
    // Each creator's list of containers, and the pool of sequences, get
    // room for the blob's containers, counted in one pass.
    std::vector<std::size_t> made(blob->peers.size(), 0);
    std::size_t sequences = 0;
    for (const auto& c : blob->containers) {
      if (!c.is_root) ++made[c.name];
      // Adds 1 for each container that is not a map, since maps hold no sequence: two maps, a text
      // and a list count as 2.
      sequences += c.kind != ContainerKind::Map;
    }
    for (std::size_t i = 0; i < made.size(); ++i)
      if (made[i] > 0) grow(st.made_by[st.intern_peer(blob->peers[i])], made[i]);
    // A few more for the roots a reader asks for later (a root the blob
    // never names exists once looked up), so that no lookup doubles the
    // table of a long document.
    grow(st.containers, blob->containers.size() + 16);
    // The sequences of a large blob's lists and texts in one chunk. Some
    // may exist already: for a small blob the pool grows as it would.
    if (sequences >= 1024) st.sequences.reserve(sequences);
    // The pages the changes are about to write first, faulted in on
    // another thread meanwhile: only those they are sure to write.
    std::vector<detail::Unwritten> ahead;
    // Only room inside the present allocation can be named here. If the text does not fit, the
    // arena would move as it grows, so nothing is faulted in for it.
    if (blob->text_bytes <= st.arena.capacity() - st.arena.size())
      ahead.push_back(detail::unwritten_after(st.arena, blob->text_bytes));
    st.values.room_ahead(blob->value_count, blob->copied_bytes, ahead);
    if (blob->containers.size() <= st.containers.capacity() - st.containers.size())
      ahead.push_back(detail::unwritten_after(st.containers, blob->containers.size()));
    if (sequences >= 1024) st.sequences.room_ahead(sequences, ahead);
    // Kept in a variable so that it lives on while the changes are applied; a temporary would be
    // destroyed at the end of this statement.
    const auto faulting = fault_ahead(std::move(ahead));
    detail::BlobIndices indices;
    // Goes over the queue until a pass applies nothing. If A needs B but comes before it, the
    // first pass leaves A waiting and applies B, and the second applies A. Covered changes are
    // dropped without counting as progress. Another pass needs at least one change applied, so the
    // queue shrinks each time and the loop ends.
    for (bool progress = true; progress && !queue.empty();) {
      progress = false;
      std::vector<detail::PendingChange> waiting;
      for (auto& p : queue) {
        switch (detail::try_apply(st, p, indices)) {
          case detail::Applied::Applied:
            status.applied = true;
            progress = true;
            break;
          case detail::Applied::Covered: break;
          case detail::Applied::Missing: waiting.push_back(std::move(p)); break;
        }
      }
      queue.swap(waiting);
    }
    // What waits keeps its blob packed: a copy of this one's bytes, and
    // nothing unpacked of any.
    const detail::DecodedBlob* released = nullptr;
    // Neighbours in the queue often share a blob, so only the last one handled is remembered. A
    // blob met again after another is handled again, but `keep` copies the bytes only while
    // `owned` is empty.
    for (auto& p : queue) {
      if (p.blob.get() == released) continue;
      released = p.blob.get();
      if (p.blob == blob)
        blob->keep();
      else
        p.blob->release();
    }
    // The plain operations each log kept go sealed too, but for the last.
    if (status.applied && detail::plain_tail_limit() != detail::kNeverSeal)
      for (detail::PeerLog& log : st.logs) log.ops.seal();
    st.pending = std::move(queue);
    // Also true when only changes from earlier imports are still waiting.
    status.pending = !st.pending.empty();
    imported = st.take_event(EventTrigger::Import, origin);
    if (local || imported) subs = st.subscribers;
    }
  }
  // The local event goes first, in the order in which the changes were made. Both deliveries come
  // before the refusal is returned, so subscribers hear of the local commit even when the blob is
  // turned away.
  deliver(subs, local);
  deliver(subs, imported);
  if (refused) return std::unexpected(std::move(*refused));
  return status;
}

Subscription Doc::subscribe(EventCallback callback) const {
  auto slot = std::make_shared<detail::SubscriberSlot>();
  slot->callback = std::move(callback);
  // The slot refers back to the document without owning it, as the `lock()` in `unsubscribe`
  // shows. The document owns its slots, so an owning pointer here would keep both alive forever.
  slot->doc = s_;
  std::lock_guard lock(s_->mu);
  s_->subscribers.push_back(slot);
  return Subscription(std::move(slot));
}

}  // namespace tavik::crdt
