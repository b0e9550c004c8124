/*
 * Keeps a replicated list or text as a linked list of nodes, each a run of consecutive identities
 * from one peer; deleted runs stay linked as tombstones, and node 0 is an empty start sentinel.
 * Storage grows from Inline (one run in the object) to Flat (a heap array) to Chunked (the same
 * array plus chunk totals and an identity index). `find` turns a visible position into a node and
 * offset, `locate` does so for an identity, and edits then split, link, hide or merge nodes. Every
 * change of visibility must reach the totals through `add_vis`, which also drops the cursor that
 * `find` starts from.
 */
#include "crdt/sequence.hpp"

#include <algorithm>
#include <bit>
#include <memory>

namespace tavik::crdt::detail {

namespace {

// Needs the first byte of a character in valid UTF-8; whatever matches no shorter pattern counts
// as four bytes. For example 0xE2 >> 4 is 0xe, so that character takes three.
std::uint32_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  return 4;
}

}  // namespace

// A sequence of one run takes nothing but its room in the document's pool
// of sequences, one per list and text: keep that room small.
static_assert(sizeof(Sequence) <= 40);
static_assert(sizeof(SeqNode) == 40);

Sequence::Sequence(SeqKind kind, const SeqContext* ctx) : run_{}, ctx_(ctx), kind_(kind) {}

Sequence::~Sequence() {
  // An inline sequence owns no heap memory. The others must hand back the node array with exactly
  // the room it was allocated with, so `node_room` is read before `h_.g` is deleted.
  if (form_ == Form::Inline) return;
  std::allocator<SeqNode>().deallocate(h_.nodes, h_.g->node_room);
  delete h_.g->large;
  delete h_.g;
}

// Rebuilds the node that a heap sequence would hold in slot `i`. With only the sentinel in use,
// slot 1 is still filled from the run, but the sentinel does not link to it, so no walk reaches
// it.
SeqNode Sequence::inline_node(std::uint32_t i) const {
  SeqNode n;
  if (i == 0) {
    // The start sentinel: empty, never deleted or moved.
    if (used_ > 1) n.next = 1;
    return n;
  }
  n.prev = 0;
  n.peer = run_.peer;
  n.counter = run_.counter;
  n.lamport = run_.lamport;
  n.len = run_.len;
  n.content = run_.content;
  n.bytes = run_.bytes;
  n.deleted = run_deleted_;
  return n;
}

// An inline sequence never frees, splits or merges a node (any of that
// grows it first), so its second node, when it has one, is linked right
// after the sentinel and ends the list: its fields are all there is to keep.
template <class F>
decltype(auto) Sequence::on_nodes(F&& f) {
  // Lets the general edit code run on an inline sequence by standing its nodes up on the stack for
  // the length of the call. `h_.nodes` points into this frame, so an inline sequence's nodes may
  // be read only inside `f`.
  if (form_ != Form::Inline) return f();
  SeqNode nodes[kInline] = {inline_node(0), inline_node(1)};
  h_.nodes = nodes;
  // Writes the run back when `f` returns or throws. If `f` outgrew the stack, `move_to_heap` has
  // already copied the nodes and changed the form, and there is nothing to write back.
  struct Back {
    Sequence& s;
    ~Back() {
      if (s.form_ != Form::Inline) return;
      const SeqNode& n = s.h_.nodes[1];
      s.run_ = Run{n.peer, n.counter, n.lamport, n.len, n.content, n.bytes};
      s.run_deleted_ = s.used_ > 1 && n.deleted;
    }
  } back{*this};
  return f();
}

// The slots handed out so far, with the sentinel and any freed ones. Every node index is below it,
// which makes it the bound for linear scans.
std::uint32_t Sequence::slots() const {
  return form_ == Form::Inline ? used_ : h_.g->node_count;
}

// Callers take references to nodes only after allocating: the array may move.
std::uint32_t Sequence::alloc_node() {
  if (form_ == Form::Inline) {
    if (used_ < kInline) {
      h_.nodes[used_] = SeqNode{};
      return used_++;
    }
    // Falls through to the heap path below, where the new array has room for twice the inline
    // count and so a slot to spare.
    move_to_heap();
  }
  Grown& g = *h_.g;
  // Freed slots form a stack threaded through `next`; the last one freed is reused first, and
  // resetting it clears that link.
  if (g.free != kNone) {
    std::uint32_t i = g.free;
    g.free = h_.nodes[i].next;
    h_.nodes[i] = SeqNode{};
    return i;
  }
  if (g.node_count == g.node_room) {
    // No node is free, so all of them are linked: one more would overfill
    // the one chunk. (The room doubles from the inline count, so it is full
    // exactly there.)
    static_assert(std::has_single_bit(kChunkMax / (2 * kInline)) && kChunkMax % (2 * kInline) == 0);
    if (form_ == Form::Flat && g.node_count == kChunkMax) build_chunks();
    // Room for twice as many, the new part left unmade until it is used.
    std::uint32_t room = 2 * g.node_room;
    // Links between nodes are indexes, so they stay right when the array moves; pointers and
    // references into the old array do not.
    SeqNode* moved = std::allocator<SeqNode>().allocate(room);
    std::uninitialized_copy_n(h_.nodes, g.node_count, moved);
    std::allocator<SeqNode>().deallocate(h_.nodes, g.node_room);
    h_.nodes = moved;
    g.node_room = room;
  }
  std::construct_at(h_.nodes + g.node_count);
  return g.node_count++;
}

// Only while an edit runs on an inline sequence's nodes, on the stack.
void Sequence::move_to_heap() {
  // An inline sequence keeps no totals, so they are worked out here from its single run: a visible
  // run of 5 gives 5, a deleted one 0. Bytes are counted for text only.
  const SeqNode& run = h_.nodes[1];
  std::uint64_t vis = used_ > 1 && !run.deleted ? run.len : 0;
  std::uint64_t vis_bytes = kind_ == SeqKind::Text && used_ > 1 && !run.deleted ? run.bytes : 0;
  SeqNode* nodes = std::allocator<SeqNode>().allocate(2 * kInline);
  std::uninitialized_copy_n(h_.nodes, used_, nodes);
  h_.g = new Grown{.vis_len = vis, .vis_bytes = vis_bytes, .cur_node = kNone, .free = kNone, .node_count = used_,
                   .node_room = 2 * kInline};
  h_.nodes = nodes;
  // The change of form also tells the guard in `on_nodes` not to write the stack nodes back.
  form_ = Form::Flat;
}

// Puts every linked node in chunk 0 and indexes the runs: a run's first node
// is the one no split points at.
void Sequence::build_chunks() {
  h_.g->large = new Large;
  Large& l = *h_.g->large;
  std::uint32_t count = 0;
  // Marks the nodes that continue an earlier one. If a run from counter 10 was split into nodes at
  // 10 and 13, only the node at 10 gets an index entry; the one at 13 is reached through
  // `split_next`.
  std::vector<bool> split_from(h_.g->node_count);
  for (std::uint32_t x = 0; x != kNone; x = h_.nodes[x].next) {
    ++count;
    if (h_.nodes[x].split_next != kNone) split_from[h_.nodes[x].split_next] = true;
  }
  for (std::uint32_t x = h_.nodes[0].next; x != kNone; x = h_.nodes[x].next)
    if (!split_from[x]) l.index.push_back(IndexEntry{h_.nodes[x].peer, h_.nodes[x].counter, x});
  // The walk collected entries in list order, while the binary searches need them ordered by peer
  // and then counter.
  std::sort(l.index.begin(), l.index.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return index_less(a, b.peer, b.counter); });
  l.chunks.push_back(Chunk{0, count, 0, static_cast<std::uint32_t>(h_.g->vis_len), h_.g->vis_bytes});
  l.order.push_back(0);
  // `Grown` holds its own copies of the chunk arrays' addresses and their count, which
  // `check_chunks` compares with the vectors; they must be renewed whenever the vectors change
  // size.
  chunks_moved();
  h_.g->ccur = 0;
  h_.g->ccur_prefix = 0;
  form_ = Form::Chunked;
}

// Only merges free nodes, and an inline sequence has none to merge.
void Sequence::free_node(std::uint32_t i) {
  // The node must already be unlinked. Resetting it leaves its length at 0, so scans over all
  // slots pass it by.
  h_.nodes[i] = SeqNode{};
  h_.nodes[i].next = h_.g->free;
  h_.g->free = i;
}

// Turns an offset of `k` elements into an offset within the node's content. Lists count in
// elements, so it is `k` itself; text with wider characters is walked from the node's start. For
// "aé€" and k = 2 that gives 1 + 2 = 3 bytes.
std::uint32_t Sequence::byte_offset(const SeqNode& n, std::uint32_t k) const {
  if (kind_ != SeqKind::Text) return k;
  if (n.bytes == n.len) return k;  // ASCII
  const auto* p = reinterpret_cast<const unsigned char*>(ctx_->arena->data()) + n.content;
  std::uint32_t off = 0;
  for (std::uint32_t i = 0; i < k; ++i) off += utf8_len(p[off]);
  return off;
}

bool Sequence::stamp_greater(const SeqNode& n, std::uint32_t lamport, std::uint32_t peer) const {
  // The higher lamport wins, and ties go by the entries of the peers table, not by the indexes
  // into it, so the order does not depend on how this document numbered its peers.
  if (n.lamport != lamport) return n.lamport > lamport;
  return (*ctx_->peers)[n.peer] > (*ctx_->peers)[peer];
}

// Applies a change in visible length to the totals, negative when elements are hidden. The node
// must already be in its final chunk, since that chunk's totals are the ones adjusted.
void Sequence::add_vis(std::uint32_t node, std::int64_t dlen, std::int64_t dbytes) {
  if (form_ == Form::Chunked) {
    Chunk& c = h_.g->chunks[h_.nodes[node].chunk];
    c.vis = static_cast<std::uint32_t>(c.vis + dlen);
    c.vis_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.vis_bytes) + dbytes);
    // `ccur_prefix` is the visible length before the chunk at `ccur`, so only a change in an
    // earlier chunk moves it.
    if (c.pos < h_.g->ccur)
      h_.g->ccur_prefix = static_cast<std::uint64_t>(static_cast<std::int64_t>(h_.g->ccur_prefix) + dlen);
  } else if (form_ == Form::Inline) {
    return;  // the totals are the node's own
  }
  h_.g->vis_len = static_cast<std::uint64_t>(static_cast<std::int64_t>(h_.g->vis_len) + dlen);
  h_.g->vis_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(h_.g->vis_bytes) + dbytes);
  // The change may have shifted the start of the cursor's node. Callers that know a good position
  // set the cursor again afterwards, never before.
  h_.g->cur_node = kNone;
}

void Sequence::set_deleted(std::uint32_t node, bool deleted) {
  SeqNode& n = h_.nodes[node];
  // Without this, hiding a node twice would subtract its length twice.
  if (n.deleted == deleted) return;
  n.deleted = deleted;
  std::int64_t len = n.len;
  std::int64_t bytes = kind_ == SeqKind::Text ? n.bytes : 0;
  if (deleted) add_vis(node, -len, -bytes);
  else add_vis(node, len, bytes);
}

// Adds no visible length to any total. So `n` must be hidden when linked, or, as in `split`, be
// part of a node already counted. It joins the chunk of the node before it.
void Sequence::link_after(std::uint32_t after, std::uint32_t n) {
  std::uint32_t next = h_.nodes[after].next;
  h_.nodes[n].prev = after;
  h_.nodes[n].next = next;
  if (next != kNone) h_.nodes[next].prev = n;
  h_.nodes[after].next = n;
  std::uint32_t c = h_.nodes[after].chunk;
  h_.nodes[n].chunk = c;
  if (form_ == Form::Chunked && ++h_.g->chunks[c].count > kChunkMax) grow_chunk(c);
}

// Moves the second half of an overfull chunk into a new one: of 9 nodes, 4 stay and 5 move. Chunk
// numbers never change, as nodes store them; the place in the list is `pos`, an index into
// `order`.
void Sequence::grow_chunk(std::uint32_t c) {
  Large& l = *h_.g->large;
  std::uint32_t half = l.chunks[c].count / 2;
  std::uint32_t x = l.chunks[c].first;
  for (std::uint32_t i = 0; i < half; ++i) x = h_.nodes[x].next;
  auto nc = static_cast<std::uint32_t>(l.chunks.size());
  l.chunks.push_back(Chunk{});
  // Taken only after the push above, which may move the vector.
  Chunk& old = l.chunks[c];
  Chunk& fresh = l.chunks[nc];
  fresh.first = x;
  fresh.count = old.count - half;
  old.count = half;
  std::uint32_t vis = 0;
  std::uint64_t vbytes = 0;
  for (std::uint32_t i = 0, y = x; i < fresh.count; ++i, y = h_.nodes[y].next) {
    SeqNode& n = h_.nodes[y];
    n.chunk = nc;
    if (!n.deleted) {
      vis += n.len;
      vbytes += kind_ == SeqKind::Text ? n.bytes : 0;
    }
  }
  fresh.vis = vis;
  fresh.vis_bytes = vbytes;
  old.vis -= vis;
  old.vis_bytes -= vbytes;
  std::uint32_t at = old.pos + 1;
  l.order.insert(l.order.begin() + at, nc);
  for (std::uint32_t p = at; p < l.order.size(); ++p) l.chunks[l.order[p]].pos = p;
  chunks_moved();
  // A chunk at or past the insertion point moved up one place, and its prefix is unchanged. If the
  // cursor was on the chunk just halved, that chunk still starts where it did, so both values
  // hold.
  if (h_.g->ccur >= at) ++h_.g->ccur;
}

// Cuts node `i` before its element `k`, with 0 < k < len; `i` keeps the front and the new node
// gets the rest. A node with counter 10, lamport 20 and length 5 cut at 2 leaves 10 to 11 in `i`
// and 12 to 14, from lamport 22, in the new one.
std::uint32_t Sequence::split(std::uint32_t i, std::uint32_t k) {
  std::uint32_t m = alloc_node();
  SeqNode& a = h_.nodes[i];
  SeqNode& b = h_.nodes[m];
  b = a;
  b.counter = a.counter + static_cast<Counter>(k);
  b.lamport = a.lamport + k;
  b.len = a.len - k;
  if (kind_ == SeqKind::Text) {
    // Must come before `a.bytes` and `a.len` change, because `byte_offset` compares the two to
    // recognise ASCII.
    std::uint32_t off = byte_offset(a, k);
    b.content = a.content + off;
    b.bytes = a.bytes - off;
    a.bytes = off;
  } else {
    b.content = a.content + k;
  }
  a.len = k;
  // The new node goes into the chain right after `i`, keeping it in counter order. That is how
  // `locate` reaches it without an index entry of its own.
  b.split_next = a.split_next;
  a.split_next = m;
  // A split moves nothing visible: chunk totals stay as they are.
  link_after(i, m);
  return m;
}

std::vector<Sequence::IndexEntry>::const_iterator Sequence::index_upper(std::uint32_t peer, Counter counter) const {
  // Finds the first entry strictly after the given identity. The entry before it, if it has the
  // same peer, is the last one that starts at or before that identity.
  const auto& index = h_.g->large->index;
  return std::upper_bound(index.begin(), index.end(), std::pair{peer, counter},
                          [](const std::pair<std::uint32_t, Counter>& k, const IndexEntry& e) {
                            return k.first != e.peer ? k.first < e.peer : k.second < e.counter;
                          });
}

void Sequence::index_add(std::uint32_t node) {
  if (form_ != Form::Chunked) return;  // small sequences are searched node by node
  const SeqNode& n = h_.nodes[node];
  auto& index = h_.g->large->index;
  // An identity beyond all others is appended without a search; any other is inserted in its
  // sorted place, moving the entries after it.
  if (index.empty() || index_less(index.back(), n.peer, n.counter)) {
    index.push_back(IndexEntry{n.peer, n.counter, node});
    return;
  }
  index.insert(index_upper(n.peer, n.counter), IndexEntry{n.peer, n.counter, node});
}

// The smallest start of a run of `peer` above `counter`, so that `delete_remote` can step over
// identities that are not here.
std::optional<Counter> Sequence::next_present(std::uint32_t peer, Counter counter) const {
  if (form_ == Form::Chunked) {
    auto it = index_upper(peer, counter);
    if (it == h_.g->large->index.end() || it->peer != peer) return std::nullopt;
    return it->counter;
  }
  std::optional<Counter> best;
  for (std::uint32_t x = 1, end = slots(); x < end; ++x) {
    const SeqNode& n = h_.nodes[x];
    if (n.len > 0 && n.peer == peer && n.counter > counter && (!best || n.counter < *best)) best = n.counter;
  }
  return best;
}

// Finds the node and offset holding an identity, deleted or not; callers that care must look at
// `deleted` themselves.
std::optional<Sequence::Loc> Sequence::locate(ElemId id) const {
  if (form_ != Form::Chunked) {
    // Freed nodes are empty, so they never match.
    for (std::uint32_t x = 1, end = slots(); x < end; ++x) {
      const SeqNode& n = h_.nodes[x];
      // Widened to 64 bits so that an identity below the node's start gives a negative number and
      // not a wrapped one.
      std::int64_t k = static_cast<std::int64_t>(id.counter) - n.counter;
      if (n.peer == id.peer && k >= 0 && k < n.len) return Loc{x, static_cast<std::uint32_t>(k)};
    }
    return std::nullopt;
  }
  auto it = index_upper(id.peer, id.counter);
  if (it == h_.g->large->index.begin()) return std::nullopt;
  --it;
  if (it->peer != id.peer) return std::nullopt;
  // Follows the run through its splits. With a run from 10 split into 10 to 11 and 12 to 14,
  // identity 13 starts from the entry at 10, misses the first node and is found in the second at
  // offset 1.
  std::uint32_t x = it->node;
  while (x != kNone) {
    const SeqNode& n = h_.nodes[x];
    // The chain has passed the identity, so it falls in a gap.
    if (id.counter < n.counter) return std::nullopt;
    if (id.counter - n.counter < static_cast<Counter>(n.len))
      return Loc{x, static_cast<std::uint32_t>(id.counter - n.counter)};
    x = n.split_next;
  }
  return std::nullopt;
}

// Needs `pos` below the visible length, as the walks have no check for the end. It tries the
// cursor's node, then moves to the right chunk, then walks that chunk's nodes, and leaves the
// cursor on the result.
Sequence::Found Sequence::find(std::uint64_t pos) {
  std::uint64_t acc = 0;
  std::uint32_t x = 0;
  if (form_ != Form::Inline) {
    if (h_.g->cur_node != kNone) {
      std::uint32_t cur = h_.g->cur_node;
      std::uint64_t start = h_.g->cur_start;
      const SeqNode& n = h_.nodes[cur];
      if (!n.deleted && pos >= start && pos < start + n.len)
        return Found{Loc{cur, static_cast<std::uint32_t>(pos - start)}, start};
    }
    if (form_ == Form::Chunked) {
      const Chunk* chunks = h_.g->chunks;
      const std::uint32_t* order = h_.g->order;
      // Starts from the chunk used last, so nearby lookups take few steps. With visible lengths
      // 100, 80 and 120, the cursor on the second (prefix 100) and pos 200, one step forward gives
      // prefix 180, and the node walk has 20 elements to cover.
      std::uint32_t c = h_.g->ccur;
      std::uint64_t prefix = h_.g->ccur_prefix;
      // The saved chunk may lie past the end; the search then starts over from the first.
      if (c >= h_.g->chunk_count) {
        c = 0;
        prefix = 0;
      }
      while (pos < prefix) prefix -= chunks[order[--c]].vis;
      while (pos >= prefix + chunks[order[c]].vis) prefix += chunks[order[c++]].vis;
      h_.g->ccur = c;
      h_.g->ccur_prefix = prefix;
      acc = prefix;
      x = chunks[order[c]].first;
    }
  }
  for (;;) {
    // A node with nothing visible can never satisfy the test below, so the sentinel and tombstones
    // are passed over and the result is a visible node.
    std::uint32_t v = vis_of(h_.nodes[x]);
    if (pos < acc + v) break;
    acc += v;
    x = h_.nodes[x].next;
  }
  set_cursor(x, acc);
  return Found{Loc{x, static_cast<std::uint32_t>(pos - acc)}, acc};
}

// Counts the visible elements before a linked node. In Chunked form it moves the chunk cursor to
// the node's chunk but leaves the node cursor alone.
std::uint64_t Sequence::start_of(std::uint32_t node) {
  std::uint64_t acc = 0;
  std::uint32_t x = 0;
  if (form_ == Form::Chunked) {
    const Chunk* chunks = h_.g->chunks;
    const std::uint32_t* order = h_.g->order;
    const Chunk& ch = chunks[h_.nodes[node].chunk];
    std::uint32_t c = h_.g->ccur;
    std::uint64_t prefix = h_.g->ccur_prefix;
    while (c > ch.pos) prefix -= chunks[order[--c]].vis;
    while (c < ch.pos) prefix += chunks[order[c++]].vis;
    h_.g->ccur = c;
    h_.g->ccur_prefix = prefix;
    acc = prefix;
    x = ch.first;
  }
  for (; x != node; x = h_.nodes[x].next) acc += vis_of(h_.nodes[x]);
  return acc;
}

std::optional<std::uint64_t> Sequence::index_of(ElemId id) {
  auto l = locate(id);
  // Deletion marks whole nodes, so a visible node means the element itself is visible and its
  // offset can be added as it is.
  if (!l || h_.nodes[l->node].deleted) return std::nullopt;
  return start_of(l->node) + l->offset;
}

// Inserts before visible position `pos`, at most the visible length, and returns the identity of
// the element to its left, or the start when `pos` is 0. The new run goes directly after that
// element with no stamps compared, so its lamport must exceed those already here: `insert_remote`
// would then choose the same place on another replica.
ElemId Sequence::insert_local(std::uint64_t pos, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                              std::uint32_t len, std::uint32_t content, std::uint32_t bytes) {
  ElemId origin;
  std::uint32_t after = 0;
  if (pos > 0) {
    auto [l, start] = find(pos - 1);
    SeqNode& n = h_.nodes[l.node];
    origin = ElemId{n.peer, n.counter + static_cast<Counter>(l.offset)};
    if (l.offset + 1 == n.len) {
      // Typing on at the end of a run lengthens the node in place, with no new node or index
      // entry.
      if (continues(n, peer, counter, lamport, content)) {
        n.len += len;
        n.bytes += bytes;
        add_vis(l.node, len, kind_ == SeqKind::Text ? bytes : 0);
        // Comes after `add_vis`, which has just dropped the cursor. The node's start has not
        // moved, so the next keystroke finds it at once.
        set_cursor(l.node, start);
        return origin;
      }
    } else {
      split(l.node, l.offset + 1);
    }
    after = l.node;
  }
  std::uint32_t m = alloc_node();
  SeqNode& n = h_.nodes[m];
  n.peer = peer;
  n.counter = counter;
  n.lamport = lamport;
  n.len = len;
  n.content = content;
  n.bytes = bytes;
  n.deleted = true;  // counted once linked: a chunk split on the way counts what it moves
  link_after(after, m);
  index_add(m);
  set_deleted(m, false);
  set_cursor(m, pos);
  return origin;
}

// Places a run from another replica after `origin`, past the nodes there with greater stamps, so
// that concurrent insertions at one place end up in the same order everywhere. Returns false, with
// nothing changed, when `origin` is not here.
bool Sequence::insert_remote(ElemId origin, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                             std::uint32_t len, std::uint32_t content, std::uint32_t bytes, bool deleted) {
  std::uint32_t prev = 0;
  bool placed = false;
  if (!origin.is_start()) {
    auto l = locate(origin);
    if (!l) return false;
    prev = l->node;
    const SeqNode& o = h_.nodes[prev];
    if (l->offset + 1 < o.len) {
      // The origin lies inside a node, so the element after it belongs to the same run, one
      // lamport higher. With lamports 20 to 24 and the origin at offset 1, an incoming 30 beats
      // the next element's 22 and splits the node. An incoming 21 does not, and goes past the
      // whole node, since the later lamports are higher still.
      std::uint32_t next_lamport = o.lamport + l->offset + 1;
      bool next_greater = next_lamport != lamport ? next_lamport > lamport : (*ctx_->peers)[o.peer] > (*ctx_->peers)[peer];
      if (!next_greater) {
        split(prev, l->offset + 1);
        placed = true;
      }
    }
  }
  if (!placed) {
    for (std::uint32_t cur = h_.nodes[prev].next; cur != kNone; cur = h_.nodes[cur].next) {
      // Testing a node's first stamp is enough: the lamports of its other elements only rise, so a
      // node that starts greater is skipped whole.
      if (!stamp_greater(h_.nodes[cur], lamport, peer)) break;
      prev = cur;
    }
  }
  SeqNode& p = h_.nodes[prev];
  // Extends the node in front only when the origin is that node's own peer at the counter just
  // before, and both are deleted or both visible, since the flag covers a whole node.
  if (prev != 0 && p.deleted == deleted && origin == ElemId{p.peer, counter - 1} &&
      continues(p, peer, counter, lamport, content)) {
    p.len += len;
    p.bytes += bytes;
    if (!deleted) add_vis(prev, len, kind_ == SeqKind::Text ? bytes : 0);
    return true;
  }
  std::uint32_t m = alloc_node();
  SeqNode& n = h_.nodes[m];
  n.peer = peer;
  n.counter = counter;
  n.lamport = lamport;
  n.len = len;
  n.content = content;
  n.bytes = bytes;
  // Linked as hidden, as in `insert_local`, so that its length is added once and to the chunk it
  // ends up in.
  n.deleted = true;
  link_after(prev, m);
  index_add(m);
  if (!deleted) set_deleted(m, false);
  drop_cursor();
  return true;
}

void Sequence::try_merge_next(std::uint32_t i) {
  // Nodes of a movable list stay apart because `show` changes a whole node for one identity. The
  // sentinel must stay empty, and an inline sequence has only one run.
  if (kind_ == SeqKind::Movable || i == 0 || form_ == Form::Inline) return;
  for (;;) {
    std::uint32_t j = h_.nodes[i].next;
    if (j == kNone) return;
    SeqNode& a = h_.nodes[i];
    SeqNode& b = h_.nodes[j];
    // Both nodes must share a chunk, so that only its node count changes, and share the deleted
    // flag, so that no visible total does.
    if (a.chunk != b.chunk || a.deleted != b.deleted || !continues(a, b.peer, b.counter, b.lamport, b.content)) return;
    if (form_ == Form::Chunked && a.split_next != j) {
      // `b` began its own run: its index entry now points at `a`.
      auto& index = h_.g->large->index;
      auto it = std::lower_bound(index.begin(), index.end(), std::pair{b.peer, b.counter},
                                 [](const IndexEntry& e, const std::pair<std::uint32_t, Counter>& k) {
                                   return index_less(e, k.first, k.second);
                                 });
      if (it != index.end() && it->peer == b.peer && it->counter == b.counter) it->node = i;
    }
    a.split_next = b.split_next;
    a.len += b.len;
    a.bytes += b.bytes;
    a.next = b.next;
    if (b.next != kNone) h_.nodes[b.next].prev = i;
    if (form_ == Form::Chunked) --h_.g->chunks[a.chunk].count;
    // The slot of `j` is about to be freed, so the cursor may not stay on it. A cursor on `i`
    // remains right, as its start does not move.
    if (form_ != Form::Inline && h_.g->cur_node == j) h_.g->cur_node = kNone;
    free_node(j);
  }
}

// Hides `len` visible elements from `pos` on and appends their identities to `removed`. Deleting 3
// from position 1 of a run with counters 10 to 14 splits it into 10, 11 to 13 and 14, and adds one
// span from 11 of length 3.
void Sequence::delete_local(std::uint64_t pos, std::uint64_t len, std::vector<IdSpan>& removed) {
  if (len == 0) return;
  Loc l = find(pos).loc;
  std::uint32_t x = l.node;
  if (l.offset > 0) x = split(x, l.offset);
  // Kept because merging may free `x`. There is always such a node, since the sentinel comes
  // before every run.
  std::uint32_t before = h_.nodes[x].prev;
  std::uint64_t left = len;
  std::uint32_t walked = 0;
  while (left > 0 && x != kNone) {
    ++walked;
    // Tombstones inside the range are stepped over and use up none of `len`.
    if (h_.nodes[x].deleted || h_.nodes[x].len == 0) {
      x = h_.nodes[x].next;
      continue;
    }
    if (h_.nodes[x].len > left) split(x, static_cast<std::uint32_t>(left));
    const SeqNode& n = h_.nodes[x];
    // Neighbouring nodes whose identities follow on are reported as one span, even where the list
    // holds them as separate nodes.
    if (!removed.empty() && removed.back().peer == n.peer &&
        removed.back().counter + static_cast<Counter>(removed.back().len) == n.counter)
      removed.back().len += n.len;
    else
      removed.push_back(IdSpan{n.peer, n.counter, n.len});
    left -= n.len;
    set_deleted(x, true);
    x = h_.nodes[x].next;
  }
  // Fold the tombstones back into runs, from the node before the range.
  std::uint32_t y = before;
  for (std::uint32_t i = 0; i <= walked && y != kNone; ++i) {
    try_merge_next(y);
    y = h_.nodes[y].next;
  }
  const SeqNode& b = h_.nodes[before];
  // The node before the range ends at `pos`, so it starts at `pos - b.len`. Setting the cursor
  // there lets a repeated backspace find its next element without a walk.
  if (before != 0 && !b.deleted && pos >= b.len) {
    set_cursor(before, pos - b.len);
  }
}

// Hides the identities from `counter` up to `counter + len` and returns how many were visible
// until now; those already deleted or not here are not counted.
std::uint64_t Sequence::delete_remote(std::uint32_t peer, Counter counter, std::uint32_t len) {
  std::uint64_t removed = 0;
  std::int64_t c = counter;
  // Kept in 64 bits so that a range near the top of the counter type does not overflow.
  const std::int64_t end = static_cast<std::int64_t>(counter) + len;
  while (c < end) {
    auto l = locate(ElemId{peer, static_cast<Counter>(c)});
    if (!l) {
      // Jump to the next run of this peer; identities in between are not here.
      auto next = next_present(peer, static_cast<Counter>(c));
      if (!next) break;
      c = *next;
      continue;
    }
    std::uint32_t x = l->node;
    if (l->offset > 0) x = split(x, l->offset);
    // A node may reach beyond the range, so only the part inside is taken and the rest split off
    // to keep its state.
    std::uint32_t take = static_cast<std::uint32_t>(std::min<std::int64_t>(h_.nodes[x].len, end - c));
    if (take < h_.nodes[x].len) split(x, take);
    if (!h_.nodes[x].deleted) {
      removed += take;
      set_deleted(x, true);
    }
    c += take;
    std::uint32_t p = h_.nodes[x].prev;
    try_merge_next(p);
    // If the node before absorbed `x`, its slot is free and must not be touched. `x` is still
    // linked only when `p` still points to it, and then it may merge with what follows.
    if (h_.nodes[p].next == x || p == 0) try_merge_next(x);
  }
  return removed;
}

void Sequence::show(ElemId id, bool visible) {
  auto l = locate(id);
  // Changes the whole node holding `id`, so an element that is to be shown or hidden alone needs a
  // node of its own. An unknown identity changes nothing.
  if (l) set_deleted(l->node, !visible);
}

// --- inline sequences

// The first run, or typing on at the end of the run, changes nothing but the run.
ElemId Sequence::inline_local_insert(std::uint64_t pos, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                                     std::uint32_t len, std::uint32_t content, std::uint32_t bytes) {
  // Only the sentinel is there, so the run can stand in just one place, and its origin is the
  // start.
  if (used_ == 1) {
    run_ = Run{peer, counter, lamport, len, content, bytes};
    run_deleted_ = false;
    used_ = 2;
    return ElemId{};
  }
  if (!run_deleted_ && pos == run_.len && continues(run_, peer, counter, lamport, content)) {
    ElemId origin{run_.peer, run_.counter + static_cast<Counter>(run_.len - 1)};
    run_.len += len;
    run_.bytes += bytes;
    return origin;
  }
  return on_nodes([&] { return insert_local(pos, peer, counter, lamport, len, content, bytes); });
}

// So do the first run from the start and one continuing the run from its end.
bool Sequence::inline_remote_insert(ElemId origin, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                                    std::uint32_t len, std::uint32_t content, std::uint32_t bytes, bool deleted) {
  if (used_ == 1) {
    // An empty sequence holds no element to follow, so this is refused just as `insert_remote`
    // refuses an unknown origin.
    if (!origin.is_start()) return false;
    run_ = Run{peer, counter, lamport, len, content, bytes};
    run_deleted_ = deleted;
    used_ = 2;
    return true;
  }
  // Nothing follows the only run, so there are no stamps to compare when the new elements continue
  // it from its last one.
  if (run_deleted_ == deleted && origin == ElemId{run_.peer, counter - 1} &&
      continues(run_, peer, counter, lamport, content)) {
    run_.len += len;
    run_.bytes += bytes;
    return true;
  }
  return on_nodes([&] { return insert_remote(origin, peer, counter, lamport, len, content, bytes, deleted); });
}

void Sequence::inline_local_delete(std::uint64_t pos, std::uint64_t len, std::vector<IdSpan>& removed) {
  // Deleting the whole run only sets its flag, and the sequence stays inline; deleting part of it
  // needs a split, which moves the nodes to the heap.
  on_nodes([&] { delete_local(pos, len, removed); });
}

std::uint64_t Sequence::inline_remote_delete(std::uint32_t peer, Counter counter, std::uint32_t len) {
  return on_nodes([&] { return delete_remote(peer, counter, len); });
}

// Tests the structure's invariants and names the first one broken; an empty string means all of
// them hold.
std::string Sequence::check() const {
  // An inline sequence's run is all it holds: its counts are the run's own.
  if (form_ == Form::Inline) return used_ <= kInline ? std::string() : "inline count";
  std::uint32_t linked = 0;
  std::uint64_t total = 0, total_bytes = 0;
  std::optional<std::uint64_t> cur_start;
  for (std::uint32_t x = 0; x != kNone; x = h_.nodes[x].next) {
    if (++linked > slots()) return "links loop";
    const SeqNode& n = h_.nodes[x];
    if (n.next != kNone && (n.next >= slots() || h_.nodes[n.next].prev != x)) return "links";
    if (form_ != Form::Chunked && n.chunk != 0) return "node chunk";
    if (x == h_.g->cur_node) cur_start = total;
    if (!n.deleted) {
      total += n.len;
      total_bytes += n.bytes;
    }
  }
  if (total != len()) return "total";
  if (kind_ == SeqKind::Text && total_bytes != bytes()) return "total bytes";
  if (h_.g->cur_node != kNone) {
    if (!cur_start) return "cursor node not linked";
    // A cursor left on a deleted node may hold an old start, because `find` ignores such a cursor.
    if (!h_.nodes[h_.g->cur_node].deleted && *cur_start != h_.g->cur_start) return "cursor start";
  }
  std::uint32_t freed = 0;
  for (std::uint32_t x = h_.g->free; x != kNone; x = h_.nodes[x].next)
    if (++freed > slots()) return "free list loop";
  // Each slot must be either in the list or on the free list, so a slot lost by an edit shows up
  // here.
  if (linked + freed != slots()) return "nodes neither linked nor free";
  switch (form_) {
    case Form::Inline: break;
    case Form::Flat: return slots() <= kChunkMax ? std::string() : "too many nodes for one chunk";
    case Form::Chunked: return check_chunks();
  }
  return {};
}

// Walks the chunks in order and checks that together they cover the list exactly, each starting
// where the last one ended, with totals that match their nodes.
std::string Sequence::check_chunks() const {
  const Large& l = *h_.g->large;
  if (h_.g->chunks != l.chunks.data() || h_.g->order != l.order.data() || h_.g->chunk_count != l.order.size() ||
      l.chunks.size() != l.order.size())
    return "chunk arrays";
  std::uint64_t total = 0, prefix_at_ccur = 0;
  std::uint32_t x = 0;
  for (std::uint32_t p = 0; p < l.order.size(); ++p) {
    const Chunk& ch = l.chunks[l.order[p]];
    if (ch.pos != p) return "chunk pos";
    if (ch.first != x) return "chunk first at " + std::to_string(p);
    if (p == h_.g->ccur) prefix_at_ccur = total;
    std::uint64_t vis = 0, vb = 0;
    for (std::uint32_t i = 0; i < ch.count; ++i) {
      if (x == kNone) return "list ends early";
      const SeqNode& n = h_.nodes[x];
      if (n.chunk != l.order[p]) return "node chunk";
      if (!n.deleted) {
        vis += n.len;
        vb += n.bytes;
      }
      x = n.next;
    }
    if (vis != ch.vis) return "chunk vis at " + std::to_string(p);
    if (kind_ == SeqKind::Text && vb != ch.vis_bytes) return "chunk bytes";
    total += vis;
  }
  if (x != kNone) return "nodes past the last chunk";
  // A chunk cursor past the end is not tested, as `find` starts again from the first chunk then.
  if (h_.g->ccur < l.order.size() && prefix_at_ccur != h_.g->ccur_prefix) return "chunk cursor prefix";
  // Every run's first identity is found where it is.
  for (std::uint32_t y = h_.nodes[0].next; y != kNone; y = h_.nodes[y].next) {
    const SeqNode& n = h_.nodes[y];
    if (n.len == 0) continue;
    auto loc = locate(ElemId{n.peer, n.counter});
    if (!loc || loc->node != y || loc->offset != 0) return "index misses a run";
  }
  return {};
}

}  // namespace tavik::crdt::detail
