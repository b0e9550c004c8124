#include "crdt/sequence.hpp"

#include <algorithm>
#include <bit>
#include <memory>

namespace tavik::crdt::detail {

namespace {

std::uint32_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  return 4;
}

}  // namespace

// A sequence of one run takes nothing but its room in the document's pool
// of sequences, one per list and text: keep that room small.
static_assert(sizeof(Sequence) <= 112);

// inline_[0] is the start sentinel: empty, never deleted or moved.
Sequence::Sequence(SeqKind kind, const SeqContext* ctx) : nodes_(inline_), ctx_(ctx), kind_(kind), inline_{} {}

Sequence::~Sequence() {
  if (form_ == Form::Inline) return;
  std::allocator<SeqNode>().deallocate(nodes_, g_.node_room);
  delete g_.large;
}

std::uint32_t Sequence::slots() const {
  return form_ == Form::Inline ? used_ : g_.node_count;
}

// Callers take references to nodes only after allocating: the array may move.
std::uint32_t Sequence::alloc_node() {
  if (form_ == Form::Inline) {
    if (used_ < kInline) {
      nodes_[used_] = SeqNode{};
      return used_++;
    }
    move_to_heap();
  }
  if (g_.free != kNone) {
    std::uint32_t i = g_.free;
    g_.free = nodes_[i].next;
    nodes_[i] = SeqNode{};
    return i;
  }
  if (g_.node_count == g_.node_room) {
    // No node is free, so all of them are linked: one more would overfill
    // the one chunk. (The room doubles from the inline count, so it is full
    // exactly there.)
    static_assert(std::has_single_bit(kChunkMax / (2 * kInline)) && kChunkMax % (2 * kInline) == 0);
    if (form_ == Form::Flat && g_.node_count == kChunkMax) build_chunks();
    // Room for twice as many, the new part left unmade until it is used.
    std::uint32_t room = 2 * g_.node_room;
    SeqNode* moved = std::allocator<SeqNode>().allocate(room);
    std::uninitialized_copy_n(nodes_, g_.node_count, moved);
    std::allocator<SeqNode>().deallocate(nodes_, g_.node_room);
    nodes_ = moved;
    g_.node_room = room;
  }
  std::construct_at(nodes_ + g_.node_count);
  return g_.node_count++;
}

void Sequence::move_to_heap() {
  SeqNode* nodes = std::allocator<SeqNode>().allocate(2 * kInline);
  std::uninitialized_copy_n(inline_, used_, nodes);
  Grown g{.vis_len = len(), .vis_bytes = bytes(), .cur_node = kNone, .free = kNone, .node_count = used_,
          .node_room = 2 * kInline};
  g_ = g;  // the inline nodes end here
  nodes_ = nodes;
  form_ = Form::Flat;
}

// Puts every linked node in chunk 0 and indexes the runs: a run's first node
// is the one no split points at.
void Sequence::build_chunks() {
  g_.large = new Large;
  Large& l = *g_.large;
  std::uint32_t count = 0;
  std::vector<bool> split_from(g_.node_count);
  for (std::uint32_t x = 0; x != kNone; x = nodes_[x].next) {
    ++count;
    if (nodes_[x].split_next != kNone) split_from[nodes_[x].split_next] = true;
  }
  for (std::uint32_t x = nodes_[0].next; x != kNone; x = nodes_[x].next)
    if (!split_from[x]) l.index.push_back(IndexEntry{nodes_[x].peer, nodes_[x].counter, x});
  std::sort(l.index.begin(), l.index.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return index_less(a, b.peer, b.counter); });
  l.chunks.push_back(Chunk{0, count, 0, static_cast<std::uint32_t>(g_.vis_len), g_.vis_bytes});
  l.order.push_back(0);
  chunks_moved();
  g_.ccur = 0;
  g_.ccur_prefix = 0;
  form_ = Form::Chunked;
}

// Only merges free nodes, and an inline sequence has none to merge.
void Sequence::free_node(std::uint32_t i) {
  nodes_[i] = SeqNode{};
  nodes_[i].next = g_.free;
  g_.free = i;
}

std::uint32_t Sequence::byte_offset(const SeqNode& n, std::uint32_t k) const {
  if (kind_ != SeqKind::Text) return k;
  if (n.bytes == n.len) return k;  // ASCII
  const auto* p = reinterpret_cast<const unsigned char*>(ctx_->arena->data()) + n.content;
  std::uint32_t off = 0;
  for (std::uint32_t i = 0; i < k; ++i) off += utf8_len(p[off]);
  return off;
}

bool Sequence::stamp_greater(const SeqNode& n, std::uint32_t lamport, std::uint32_t peer) const {
  if (n.lamport != lamport) return n.lamport > lamport;
  return (*ctx_->peers)[n.peer] > (*ctx_->peers)[peer];
}

void Sequence::add_vis(std::uint32_t node, std::int64_t dlen, std::int64_t dbytes) {
  if (form_ == Form::Chunked) {
    Chunk& c = g_.chunks[nodes_[node].chunk];
    c.vis = static_cast<std::uint32_t>(c.vis + dlen);
    c.vis_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.vis_bytes) + dbytes);
    if (c.pos < g_.ccur) g_.ccur_prefix = static_cast<std::uint64_t>(static_cast<std::int64_t>(g_.ccur_prefix) + dlen);
  } else if (form_ == Form::Inline) {
    return;  // the totals are the node's own
  }
  g_.vis_len = static_cast<std::uint64_t>(static_cast<std::int64_t>(g_.vis_len) + dlen);
  g_.vis_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(g_.vis_bytes) + dbytes);
  g_.cur_node = kNone;
}

void Sequence::set_deleted(std::uint32_t node, bool deleted) {
  SeqNode& n = nodes_[node];
  if (n.deleted == deleted) return;
  n.deleted = deleted;
  std::int64_t len = n.len;
  std::int64_t bytes = kind_ == SeqKind::Text ? n.bytes : 0;
  if (deleted) add_vis(node, -len, -bytes);
  else add_vis(node, len, bytes);
}

void Sequence::link_after(std::uint32_t after, std::uint32_t n) {
  std::uint32_t next = nodes_[after].next;
  nodes_[n].prev = after;
  nodes_[n].next = next;
  if (next != kNone) nodes_[next].prev = n;
  nodes_[after].next = n;
  std::uint32_t c = nodes_[after].chunk;
  nodes_[n].chunk = c;
  if (form_ == Form::Chunked && ++g_.chunks[c].count > kChunkMax) grow_chunk(c);
}

void Sequence::grow_chunk(std::uint32_t c) {
  Large& l = *g_.large;
  std::uint32_t half = l.chunks[c].count / 2;
  std::uint32_t x = l.chunks[c].first;
  for (std::uint32_t i = 0; i < half; ++i) x = nodes_[x].next;
  auto nc = static_cast<std::uint32_t>(l.chunks.size());
  l.chunks.push_back(Chunk{});
  Chunk& old = l.chunks[c];
  Chunk& fresh = l.chunks[nc];
  fresh.first = x;
  fresh.count = old.count - half;
  old.count = half;
  std::uint32_t vis = 0;
  std::uint64_t vbytes = 0;
  for (std::uint32_t i = 0, y = x; i < fresh.count; ++i, y = nodes_[y].next) {
    SeqNode& n = nodes_[y];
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
  if (g_.ccur >= at) ++g_.ccur;
}

std::uint32_t Sequence::split(std::uint32_t i, std::uint32_t k) {
  std::uint32_t m = alloc_node();
  SeqNode& a = nodes_[i];
  SeqNode& b = nodes_[m];
  b = a;
  b.counter = a.counter + static_cast<Counter>(k);
  b.lamport = a.lamport + k;
  b.len = a.len - k;
  if (kind_ == SeqKind::Text) {
    std::uint32_t off = byte_offset(a, k);
    b.content = a.content + off;
    b.bytes = a.bytes - off;
    a.bytes = off;
  } else {
    b.content = a.content + k;
  }
  a.len = k;
  b.split_next = a.split_next;
  a.split_next = m;
  // A split moves nothing visible: chunk totals stay as they are.
  link_after(i, m);
  return m;
}

std::vector<Sequence::IndexEntry>::const_iterator Sequence::index_upper(std::uint32_t peer, Counter counter) const {
  const auto& index = g_.large->index;
  return std::upper_bound(index.begin(), index.end(), std::pair{peer, counter},
                          [](const std::pair<std::uint32_t, Counter>& k, const IndexEntry& e) {
                            return k.first != e.peer ? k.first < e.peer : k.second < e.counter;
                          });
}

void Sequence::index_add(std::uint32_t node) {
  if (form_ != Form::Chunked) return;  // small sequences are searched node by node
  const SeqNode& n = nodes_[node];
  auto& index = g_.large->index;
  if (index.empty() || index_less(index.back(), n.peer, n.counter)) {
    index.push_back(IndexEntry{n.peer, n.counter, node});
    return;
  }
  index.insert(index_upper(n.peer, n.counter), IndexEntry{n.peer, n.counter, node});
}

std::optional<Counter> Sequence::next_present(std::uint32_t peer, Counter counter) const {
  if (form_ == Form::Chunked) {
    auto it = index_upper(peer, counter);
    if (it == g_.large->index.end() || it->peer != peer) return std::nullopt;
    return it->counter;
  }
  std::optional<Counter> best;
  for (std::uint32_t x = 1, end = slots(); x < end; ++x) {
    const SeqNode& n = nodes_[x];
    if (n.len > 0 && n.peer == peer && n.counter > counter && (!best || n.counter < *best)) best = n.counter;
  }
  return best;
}

std::optional<Sequence::Loc> Sequence::lookup(ElemId id) const {
  if (form_ != Form::Chunked) {
    // Freed nodes are empty, so they never match.
    for (std::uint32_t x = 1, end = slots(); x < end; ++x) {
      const SeqNode& n = nodes_[x];
      std::int64_t k = static_cast<std::int64_t>(id.counter) - n.counter;
      if (n.peer == id.peer && k >= 0 && k < n.len) return Loc{x, static_cast<std::uint32_t>(k)};
    }
    return std::nullopt;
  }
  auto it = index_upper(id.peer, id.counter);
  if (it == g_.large->index.begin()) return std::nullopt;
  --it;
  if (it->peer != id.peer) return std::nullopt;
  std::uint32_t x = it->node;
  while (x != kNone) {
    const SeqNode& n = nodes_[x];
    if (id.counter < n.counter) return std::nullopt;
    if (id.counter - n.counter < static_cast<Counter>(n.len))
      return Loc{x, static_cast<std::uint32_t>(id.counter - n.counter)};
    x = n.split_next;
  }
  return std::nullopt;
}

Sequence::Loc Sequence::find_visible(std::uint64_t pos) { return find(pos).loc; }

Sequence::Found Sequence::find(std::uint64_t pos) {
  std::uint64_t acc = 0;
  std::uint32_t x = 0;
  if (form_ != Form::Inline) {
    if (g_.cur_node != kNone) {
      std::uint32_t cur = g_.cur_node;
      std::uint64_t start = g_.cur_start;
      const SeqNode& n = nodes_[cur];
      if (!n.deleted && pos >= start && pos < start + n.len)
        return Found{Loc{cur, static_cast<std::uint32_t>(pos - start)}, start};
    }
    if (form_ == Form::Chunked) {
      const Chunk* chunks = g_.chunks;
      const std::uint32_t* order = g_.order;
      std::uint32_t c = g_.ccur;
      std::uint64_t prefix = g_.ccur_prefix;
      if (c >= g_.chunk_count) {
        c = 0;
        prefix = 0;
      }
      while (pos < prefix) prefix -= chunks[order[--c]].vis;
      while (pos >= prefix + chunks[order[c]].vis) prefix += chunks[order[c++]].vis;
      g_.ccur = c;
      g_.ccur_prefix = prefix;
      acc = prefix;
      x = chunks[order[c]].first;
    }
  }
  for (;;) {
    std::uint32_t v = vis_of(nodes_[x]);
    if (pos < acc + v) break;
    acc += v;
    x = nodes_[x].next;
  }
  set_cursor(x, acc);
  return Found{Loc{x, static_cast<std::uint32_t>(pos - acc)}, acc};
}

std::uint64_t Sequence::start_of(std::uint32_t node) {
  std::uint64_t acc = 0;
  std::uint32_t x = 0;
  if (form_ == Form::Chunked) {
    const Chunk* chunks = g_.chunks;
    const std::uint32_t* order = g_.order;
    const Chunk& ch = chunks[nodes_[node].chunk];
    std::uint32_t c = g_.ccur;
    std::uint64_t prefix = g_.ccur_prefix;
    while (c > ch.pos) prefix -= chunks[order[--c]].vis;
    while (c < ch.pos) prefix += chunks[order[c++]].vis;
    g_.ccur = c;
    g_.ccur_prefix = prefix;
    acc = prefix;
    x = ch.first;
  }
  for (; x != node; x = nodes_[x].next) acc += vis_of(nodes_[x]);
  return acc;
}

std::optional<std::uint64_t> Sequence::visible_index(ElemId id) {
  auto l = lookup(id);
  if (!l || nodes_[l->node].deleted) return std::nullopt;
  return start_of(l->node) + l->offset;
}

ElemId Sequence::local_insert(std::uint64_t pos, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                              std::uint32_t len, std::uint32_t content, std::uint32_t bytes) {
  ElemId origin;
  std::uint32_t after = 0;
  if (pos > 0) {
    auto [l, start] = find(pos - 1);
    SeqNode& n = nodes_[l.node];
    origin = ElemId{n.peer, n.counter + static_cast<Counter>(l.offset)};
    if (l.offset + 1 == n.len) {
      bool continues = kind_ != SeqKind::Movable && n.peer == peer &&
                       n.counter + static_cast<Counter>(n.len) == counter && n.lamport + n.len == lamport &&
                       (kind_ == SeqKind::Text ? n.content + n.bytes == content : n.content + n.len == content);
      if (continues) {
        n.len += len;
        n.bytes += bytes;
        add_vis(l.node, len, kind_ == SeqKind::Text ? bytes : 0);
        set_cursor(l.node, start);
        return origin;
      }
    } else {
      split(l.node, l.offset + 1);
    }
    after = l.node;
  }
  std::uint32_t m = alloc_node();
  SeqNode& n = nodes_[m];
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

bool Sequence::remote_insert(ElemId origin, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                             std::uint32_t len, std::uint32_t content, std::uint32_t bytes, bool deleted) {
  std::uint32_t prev = 0;
  bool placed = false;
  if (!origin.is_start()) {
    auto l = lookup(origin);
    if (!l) return false;
    prev = l->node;
    const SeqNode& o = nodes_[prev];
    if (l->offset + 1 < o.len) {
      std::uint32_t next_lamport = o.lamport + l->offset + 1;
      bool next_greater = next_lamport != lamport ? next_lamport > lamport : (*ctx_->peers)[o.peer] > (*ctx_->peers)[peer];
      if (!next_greater) {
        split(prev, l->offset + 1);
        placed = true;
      }
    }
  }
  if (!placed) {
    for (std::uint32_t cur = nodes_[prev].next; cur != kNone; cur = nodes_[cur].next) {
      if (!stamp_greater(nodes_[cur], lamport, peer)) break;
      prev = cur;
    }
  }
  SeqNode& p = nodes_[prev];
  if (prev != 0 && kind_ != SeqKind::Movable && p.deleted == deleted && p.peer == peer &&
      p.counter + static_cast<Counter>(p.len) == counter && p.lamport + p.len == lamport &&
      origin == ElemId{p.peer, counter - 1} &&
      (kind_ == SeqKind::Text ? p.content + p.bytes == content : p.content + p.len == content)) {
    p.len += len;
    p.bytes += bytes;
    if (!deleted) add_vis(prev, len, kind_ == SeqKind::Text ? bytes : 0);
    return true;
  }
  std::uint32_t m = alloc_node();
  SeqNode& n = nodes_[m];
  n.peer = peer;
  n.counter = counter;
  n.lamport = lamport;
  n.len = len;
  n.content = content;
  n.bytes = bytes;
  n.deleted = true;
  link_after(prev, m);
  index_add(m);
  if (!deleted) set_deleted(m, false);
  drop_cursor();
  return true;
}

void Sequence::try_merge_next(std::uint32_t i) {
  if (kind_ == SeqKind::Movable || i == 0 || form_ == Form::Inline) return;
  for (;;) {
    std::uint32_t j = nodes_[i].next;
    if (j == kNone) return;
    SeqNode& a = nodes_[i];
    SeqNode& b = nodes_[j];
    bool ok = a.chunk == b.chunk && a.peer == b.peer && a.counter + static_cast<Counter>(a.len) == b.counter &&
              a.lamport + a.len == b.lamport && a.deleted == b.deleted &&
              (kind_ == SeqKind::Text ? a.content + a.bytes == b.content : a.content + a.len == b.content);
    if (!ok) return;
    if (form_ == Form::Chunked && a.split_next != j) {
      // `b` began its own run: its index entry now points at `a`.
      auto& index = g_.large->index;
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
    if (b.next != kNone) nodes_[b.next].prev = i;
    if (form_ == Form::Chunked) --g_.chunks[a.chunk].count;
    if (form_ != Form::Inline && g_.cur_node == j) g_.cur_node = kNone;
    free_node(j);
  }
}

void Sequence::local_delete(std::uint64_t pos, std::uint64_t len, std::vector<IdSpan>& removed) {
  if (len == 0) return;
  Loc l = find_visible(pos);
  std::uint32_t x = l.node;
  if (l.offset > 0) x = split(x, l.offset);
  std::uint32_t before = nodes_[x].prev;
  std::uint64_t left = len;
  std::uint32_t walked = 0;
  while (left > 0 && x != kNone) {
    ++walked;
    if (nodes_[x].deleted || nodes_[x].len == 0) {
      x = nodes_[x].next;
      continue;
    }
    if (nodes_[x].len > left) split(x, static_cast<std::uint32_t>(left));
    const SeqNode& n = nodes_[x];
    if (!removed.empty() && removed.back().peer == n.peer &&
        removed.back().counter + static_cast<Counter>(removed.back().len) == n.counter)
      removed.back().len += n.len;
    else
      removed.push_back(IdSpan{n.peer, n.counter, n.len});
    left -= n.len;
    set_deleted(x, true);
    x = nodes_[x].next;
  }
  // Fold the tombstones back into runs, from the node before the range.
  std::uint32_t y = before;
  for (std::uint32_t i = 0; i <= walked && y != kNone; ++i) {
    try_merge_next(y);
    y = nodes_[y].next;
  }
  const SeqNode& b = nodes_[before];
  if (before != 0 && !b.deleted && pos >= b.len) {
    set_cursor(before, pos - b.len);
  }
}

std::uint64_t Sequence::remote_delete(std::uint32_t peer, Counter counter, std::uint32_t len) {
  std::uint64_t removed = 0;
  std::int64_t c = counter;
  const std::int64_t end = static_cast<std::int64_t>(counter) + len;
  while (c < end) {
    auto l = lookup(ElemId{peer, static_cast<Counter>(c)});
    if (!l) {
      // Jump to the next run of this peer; identities in between are not here.
      auto next = next_present(peer, static_cast<Counter>(c));
      if (!next) break;
      c = *next;
      continue;
    }
    std::uint32_t x = l->node;
    if (l->offset > 0) x = split(x, l->offset);
    std::uint32_t take = static_cast<std::uint32_t>(std::min<std::int64_t>(nodes_[x].len, end - c));
    if (take < nodes_[x].len) split(x, take);
    if (!nodes_[x].deleted) {
      removed += take;
      set_deleted(x, true);
    }
    c += take;
    std::uint32_t p = nodes_[x].prev;
    try_merge_next(p);
    if (nodes_[p].next == x || p == 0) try_merge_next(x);
  }
  return removed;
}

void Sequence::set_visible(ElemId id, bool visible) {
  auto l = lookup(id);
  if (l) set_deleted(l->node, !visible);
}

std::string Sequence::check() const {
  std::uint32_t linked = 0;
  std::uint64_t total = 0, total_bytes = 0;
  std::optional<std::uint64_t> cur_start;
  for (std::uint32_t x = 0; x != kNone; x = nodes_[x].next) {
    if (++linked > slots()) return "links loop";
    const SeqNode& n = nodes_[x];
    if (n.next != kNone && (n.next >= slots() || nodes_[n.next].prev != x)) return "links";
    if (form_ != Form::Chunked && n.chunk != 0) return "node chunk";
    if (form_ != Form::Inline && x == g_.cur_node) cur_start = total;
    if (!n.deleted) {
      total += n.len;
      total_bytes += n.bytes;
    }
  }
  if (total != len()) return "total";
  if (kind_ == SeqKind::Text && total_bytes != bytes()) return "total bytes";
  if (form_ != Form::Inline && g_.cur_node != kNone) {
    if (!cur_start) return "cursor node not linked";
    if (!nodes_[g_.cur_node].deleted && *cur_start != g_.cur_start) return "cursor start";
  }
  std::uint32_t freed = 0;
  for (std::uint32_t x = form_ == Form::Inline ? kNone : g_.free; x != kNone; x = nodes_[x].next)
    if (++freed > slots()) return "free list loop";
  if (linked + freed != slots()) return "nodes neither linked nor free";
  switch (form_) {
    case Form::Inline: return used_ <= kInline ? std::string() : "inline count";
    case Form::Flat: return slots() <= kChunkMax ? std::string() : "too many nodes for one chunk";
    case Form::Chunked: return check_chunks();
  }
  return {};
}

std::string Sequence::check_chunks() const {
  const Large& l = *g_.large;
  if (g_.chunks != l.chunks.data() || g_.order != l.order.data() || g_.chunk_count != l.order.size() ||
      l.chunks.size() != l.order.size())
    return "chunk arrays";
  std::uint64_t total = 0, prefix_at_ccur = 0;
  std::uint32_t x = 0;
  for (std::uint32_t p = 0; p < l.order.size(); ++p) {
    const Chunk& ch = l.chunks[l.order[p]];
    if (ch.pos != p) return "chunk pos";
    if (ch.first != x) return "chunk first at " + std::to_string(p);
    if (p == g_.ccur) prefix_at_ccur = total;
    std::uint64_t vis = 0, vb = 0;
    for (std::uint32_t i = 0; i < ch.count; ++i) {
      if (x == kNone) return "list ends early";
      const SeqNode& n = nodes_[x];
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
  if (g_.ccur < l.order.size() && prefix_at_ccur != g_.ccur_prefix) return "chunk cursor prefix";
  // Every run's first identity is found where it is.
  for (std::uint32_t y = nodes_[0].next; y != kNone; y = nodes_[y].next) {
    const SeqNode& n = nodes_[y];
    if (n.len == 0) continue;
    auto loc = lookup(ElemId{n.peer, n.counter});
    if (!loc || loc->node != y || loc->offset != 0) return "index misses a run";
  }
  return {};
}

}  // namespace tavik::crdt::detail
