#include "crdt/sequence.hpp"

#include <algorithm>

namespace tavik::crdt::detail {

namespace {

std::uint32_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  return 4;
}

}  // namespace

Sequence::Sequence(SeqKind kind, const SeqContext* ctx) : kind_(kind), ctx_(ctx) {
  // Most sequences of a document are a text of one run or a short list:
  // room for the sentinel and one run spares them a copy.
  nodes_.reserve(2);
  nodes_.push_back(SeqNode{});  // start sentinel: empty, never deleted or moved
  chunks_.push_back(Chunk{0, 1, 0, 0, 0});
  order_.push_back(0);
}

std::uint32_t Sequence::alloc_node() {
  if (free_ != kNone) {
    std::uint32_t i = free_;
    free_ = nodes_[i].next;
    nodes_[i] = SeqNode{};
    return i;
  }
  nodes_.emplace_back();
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void Sequence::free_node(std::uint32_t i) {
  nodes_[i] = SeqNode{};
  nodes_[i].next = free_;
  free_ = i;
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
  Chunk& c = chunks_[nodes_[node].chunk];
  c.vis = static_cast<std::uint32_t>(c.vis + dlen);
  c.vis_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.vis_bytes) + dbytes);
  vis_len_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(vis_len_) + dlen);
  vis_bytes_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(vis_bytes_) + dbytes);
  if (c.pos < ccur_) ccur_prefix_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(ccur_prefix_) + dlen);
  cur_node_ = kNone;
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
  if (++chunks_[c].count > kChunkMax) grow_chunk(c);
}

void Sequence::grow_chunk(std::uint32_t c) {
  std::uint32_t half = chunks_[c].count / 2;
  std::uint32_t x = chunks_[c].first;
  for (std::uint32_t i = 0; i < half; ++i) x = nodes_[x].next;
  auto nc = static_cast<std::uint32_t>(chunks_.size());
  chunks_.push_back(Chunk{});
  Chunk& old = chunks_[c];
  Chunk& fresh = chunks_[nc];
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
  order_.insert(order_.begin() + at, nc);
  for (std::uint32_t p = at; p < order_.size(); ++p) chunks_[order_[p]].pos = p;
  if (ccur_ >= at) ++ccur_;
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
  return std::upper_bound(index_.begin(), index_.end(), std::pair{peer, counter},
                          [](const std::pair<std::uint32_t, Counter>& k, const IndexEntry& e) {
                            return k.first != e.peer ? k.first < e.peer : k.second < e.counter;
                          });
}

void Sequence::index_add(std::uint32_t node) {
  const SeqNode& n = nodes_[node];
  if (index_.empty() || index_less(index_.back(), n.peer, n.counter)) {
    index_.push_back(IndexEntry{n.peer, n.counter, node});
    return;
  }
  index_.insert(index_upper(n.peer, n.counter), IndexEntry{n.peer, n.counter, node});
}

std::optional<Sequence::Loc> Sequence::lookup(ElemId id) const {
  auto it = index_upper(id.peer, id.counter);
  if (it == index_.begin()) return std::nullopt;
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

Sequence::Loc Sequence::find_visible(std::uint64_t pos) {
  if (cur_node_ != kNone) {
    const SeqNode& n = nodes_[cur_node_];
    if (!n.deleted && pos >= cur_start_ && pos < cur_start_ + n.len)
      return Loc{cur_node_, static_cast<std::uint32_t>(pos - cur_start_)};
  }
  if (ccur_ >= order_.size()) {
    ccur_ = 0;
    ccur_prefix_ = 0;
  }
  while (pos < ccur_prefix_) {
    --ccur_;
    ccur_prefix_ -= chunks_[order_[ccur_]].vis;
  }
  while (pos >= ccur_prefix_ + chunks_[order_[ccur_]].vis) {
    ccur_prefix_ += chunks_[order_[ccur_]].vis;
    ++ccur_;
  }
  const Chunk& ch = chunks_[order_[ccur_]];
  std::uint64_t acc = ccur_prefix_;
  std::uint32_t x = ch.first;
  for (;;) {
    std::uint32_t v = vis_of(nodes_[x]);
    if (pos < acc + v) break;
    acc += v;
    x = nodes_[x].next;
  }
  cur_node_ = x;
  cur_start_ = acc;
  return Loc{x, static_cast<std::uint32_t>(pos - acc)};
}

std::uint64_t Sequence::start_of(std::uint32_t node) {
  const Chunk& ch = chunks_[nodes_[node].chunk];
  while (ccur_ > ch.pos) {
    --ccur_;
    ccur_prefix_ -= chunks_[order_[ccur_]].vis;
  }
  while (ccur_ < ch.pos) {
    ccur_prefix_ += chunks_[order_[ccur_]].vis;
    ++ccur_;
  }
  std::uint64_t acc = ccur_prefix_;
  for (std::uint32_t x = ch.first; x != node; x = nodes_[x].next) acc += vis_of(nodes_[x]);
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
    Loc l = find_visible(pos - 1);
    std::uint64_t start = cur_start_;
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
        cur_node_ = l.node;
        cur_start_ = start;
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
  cur_node_ = m;
  cur_start_ = pos;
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
  cur_node_ = kNone;
  return true;
}

void Sequence::try_merge_next(std::uint32_t i) {
  if (kind_ == SeqKind::Movable || i == 0) return;
  for (;;) {
    std::uint32_t j = nodes_[i].next;
    if (j == kNone) return;
    SeqNode& a = nodes_[i];
    SeqNode& b = nodes_[j];
    bool ok = a.chunk == b.chunk && a.peer == b.peer && a.counter + static_cast<Counter>(a.len) == b.counter &&
              a.lamport + a.len == b.lamport && a.deleted == b.deleted &&
              (kind_ == SeqKind::Text ? a.content + a.bytes == b.content : a.content + a.len == b.content);
    if (!ok) return;
    if (a.split_next != j) {
      // `b` began its own run: its index entry now points at `a`.
      auto it = std::lower_bound(index_.begin(), index_.end(), std::pair{b.peer, b.counter},
                                 [](const IndexEntry& e, const std::pair<std::uint32_t, Counter>& k) {
                                   return index_less(e, k.first, k.second);
                                 });
      if (it != index_.end() && it->peer == b.peer && it->counter == b.counter) it->node = i;
    }
    a.split_next = b.split_next;
    a.len += b.len;
    a.bytes += b.bytes;
    a.next = b.next;
    if (b.next != kNone) nodes_[b.next].prev = i;
    --chunks_[a.chunk].count;
    if (cur_node_ == j) cur_node_ = kNone;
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
    cur_node_ = before;
    cur_start_ = pos - b.len;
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
      auto it = index_upper(peer, static_cast<Counter>(c));
      if (it == index_.end() || it->peer != peer) break;
      c = it->counter;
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
  std::uint64_t total = 0, total_bytes = 0, prefix_at_ccur = 0;
  std::uint32_t x = 0;
  for (std::uint32_t p = 0; p < order_.size(); ++p) {
    const Chunk& ch = chunks_[order_[p]];
    if (ch.pos != p) return "chunk pos";
    if (ch.first != x) return "chunk first at " + std::to_string(p);
    if (p == ccur_) prefix_at_ccur = total;
    std::uint64_t vis = 0, vb = 0;
    for (std::uint32_t i = 0; i < ch.count; ++i) {
      if (x == kNone) return "list ends early";
      const SeqNode& n = nodes_[x];
      if (n.chunk != order_[p]) return "node chunk";
      if (n.next != kNone && nodes_[n.next].prev != x) return "links";
      if (!n.deleted) {
        vis += n.len;
        vb += n.bytes;
      }
      x = n.next;
    }
    if (vis != ch.vis) return "chunk vis at " + std::to_string(p);
    if (kind_ == SeqKind::Text && vb != ch.vis_bytes) return "chunk bytes";
    total += vis;
    total_bytes += vb;
  }
  if (x != kNone) return "nodes past the last chunk";
  if (total != vis_len_) return "total";
  if (ccur_ < order_.size() && prefix_at_ccur != ccur_prefix_) return "chunk cursor prefix";
  return {};
}

}  // namespace tavik::crdt::detail
