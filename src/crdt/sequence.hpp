#pragma once
// The ordered state of a list, movable list or text: runs of elements with
// consecutive identities in one linked list, grouped into chunks that cache
// their visible length so positions are found without walking everything.
//
// Ordering of concurrent inserts follows the replicated growable array: an
// element goes after its origin (the element left of it when it was made),
// past every element there whose (lamport, peer) stamp is greater than its
// own. Deleted elements stay as tombstones so later inserts still find their
// origins. Internal to the library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crdt/value.hpp"

namespace tavik::crdt::detail {

inline constexpr std::uint32_t kNone = 0xffffffffu;

enum class SeqKind : std::uint8_t { Text, List, Movable };

// A run of `len` elements made by one peer with consecutive counters and
// lamport stamps; in text, `content` and `bytes` locate its UTF-8 in the
// document's arena, in lists `content` is the first value's index, in movable
// lists the element's index.
struct SeqNode {
  std::uint32_t prev = kNone;
  std::uint32_t next = kNone;
  std::uint32_t chunk : 31 = 0;  // always 0 until the sequence has chunks
  std::uint32_t deleted : 1 = 0;
  std::uint32_t peer = 0;  // document peer index
  Counter counter = 0;
  std::uint32_t lamport = 0;
  std::uint32_t len = 0;
  std::uint32_t content = 0;
  std::uint32_t bytes = 0;
  // The node holding the identities that follow this node's, when a run was
  // split; lookups by identity walk this chain from the run's first node.
  std::uint32_t split_next = kNone;
};

// An element's identity inside a document: peer index and counter.
struct ElemId {
  std::uint32_t peer = kNone;  // kNone: the start of the sequence
  Counter counter = 0;
  bool is_start() const { return peer == kNone; }
  friend bool operator==(const ElemId&, const ElemId&) = default;
};

// A span of identities removed together.
struct IdSpan {
  std::uint32_t peer;
  Counter counter;
  std::uint32_t len;
};

// What every sequence of a document reads: the text arena and the peer ids
// (concurrent inserts are ordered by them).
struct SeqContext {
  const std::string* arena;
  const std::vector<PeerId>* peers;
};

// Nearly every sequence of a document holds one run (a message's text, a
// list of one part), so a sequence starts small: it holds that run's fields
// and nothing else, the start sentinel and the links being implied. Its nodes
// move to an array of their own when a second run comes, with what a grown
// sequence keeps behind one pointer, and it builds chunks and an identity
// index once they no longer fit in one chunk, which is when walking them
// would start to cost.
class Sequence {
 public:
  Sequence(SeqKind kind, const SeqContext* ctx);
  ~Sequence();
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  SeqKind kind() const { return kind_; }
  std::uint64_t len() const {
    if (form_ != Form::Inline) return h_.g->vis_len;
    return used_ > 1 && !run_deleted_ ? run_.len : 0;
  }
  std::uint64_t bytes() const {
    if (form_ != Form::Inline) return h_.g->vis_bytes;
    return kind_ == SeqKind::Text && used_ > 1 && !run_deleted_ ? run_.bytes : 0;
  }

  struct Loc {
    std::uint32_t node = kNone;
    std::uint32_t offset = 0;
  };

  // The node and offset of the visible element at `pos` (< len()).
  Loc find_visible(std::uint64_t pos) {
    if (form_ == Form::Inline) return Loc{1, static_cast<std::uint32_t>(pos)};
    return find(pos).loc;
  }

  // Inserts a new run so that its first element lands at visible `pos`
  // (<= len()); returns the origin recorded for it. Extends the run on the
  // left in place when the new identities and content continue it.
  ElemId local_insert(std::uint64_t pos, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                      std::uint32_t len, std::uint32_t content, std::uint32_t bytes) {
    if (form_ == Form::Inline) return inline_local_insert(pos, peer, counter, lamport, len, content, bytes);
    return insert_local(pos, peer, counter, lamport, len, content, bytes);
  }

  // Integrates a run made elsewhere after `origin`. False when the origin is
  // unknown here (nothing changes then).
  bool remote_insert(ElemId origin, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                     std::uint32_t len, std::uint32_t content, std::uint32_t bytes, bool deleted) {
    if (form_ == Form::Inline)
      return inline_remote_insert(origin, peer, counter, lamport, len, content, bytes, deleted);
    return insert_remote(origin, peer, counter, lamport, len, content, bytes, deleted);
  }

  // Deletes the visible elements [pos, pos + len) (bounds checked by the
  // caller) and appends the identities removed, in document order.
  void local_delete(std::uint64_t pos, std::uint64_t len, std::vector<IdSpan>& removed) {
    if (form_ == Form::Inline) return inline_local_delete(pos, len, removed);
    delete_local(pos, len, removed);
  }

  // Deletes the elements with these identities; unknown ones are skipped.
  // Returns how many were visible before.
  std::uint64_t remote_delete(std::uint32_t peer, Counter counter, std::uint32_t len) {
    if (form_ == Form::Inline) return inline_remote_delete(peer, counter, len);
    return delete_remote(peer, counter, len);
  }

  // Movable lists: shows or hides the one-element run of this identity.
  void set_visible(ElemId id, bool visible) {
    if (form_ != Form::Inline) return show(id, visible);
    if (lookup(id)) run_deleted_ = !visible;
  }

  // The node and offset holding the element with this identity.
  std::optional<Loc> lookup(ElemId id) const {
    if (form_ != Form::Inline) return locate(id);
    std::int64_t k = static_cast<std::int64_t>(id.counter) - run_.counter;
    if (used_ > 1 && run_.peer == id.peer && k >= 0 && k < run_.len) return Loc{1, static_cast<std::uint32_t>(k)};
    return std::nullopt;
  }
  // The visible index of an element, or none when it is deleted or unknown.
  std::optional<std::uint64_t> visible_index(ElemId id) {
    if (form_ != Form::Inline) return index_of(id);
    auto l = lookup(id);
    if (!l || run_deleted_) return std::nullopt;
    return l->offset;
  }

  // A copy: an inline sequence has no node to refer to.
  SeqNode node(std::uint32_t i) const { return form_ == Form::Inline ? inline_node(i) : h_.nodes[i]; }
  // First node after the start sentinel, then follow `next`.
  std::uint32_t first() const {
    if (form_ != Form::Inline) return h_.nodes[0].next;
    return used_ > 1 ? 1 : kNone;
  }

  // Byte offset of the `k`-th character of a text node's content.
  std::uint32_t byte_offset(const SeqNode& n, std::uint32_t k) const;

  // Recomputes every cached count; empty when all agree (for tests).
  std::string check() const;

 private:
  static constexpr std::uint32_t kChunkMax = 64;
  // Nodes an inline sequence stands for: the start sentinel and one run.
  static constexpr std::uint32_t kInline = 2;
  // An inline sequence's run: a node's fields without its links.
  struct Run {
    std::uint32_t peer;
    Counter counter;
    std::uint32_t lamport;
    std::uint32_t len;
    std::uint32_t content;
    std::uint32_t bytes;
  };

  struct Chunk {
    std::uint32_t first = kNone;
    std::uint32_t count = 0;
    std::uint32_t pos = 0;  // place in order
    std::uint32_t vis = 0;
    std::uint64_t vis_bytes = 0;
  };

  struct IndexEntry {
    std::uint32_t peer;
    Counter counter;
    std::uint32_t node;
  };
  static bool index_less(const IndexEntry& e, std::uint32_t peer, Counter counter) {
    return e.peer != peer ? e.peer < peer : e.counter < counter;
  }

  // What a sequence needs once its nodes no longer fit in one chunk.
  struct Large {
    std::vector<Chunk> chunks;
    std::vector<std::uint32_t> order;  // chunk ids in document order
    // Every run as first created, by (peer, counter). A peer's runs arrive in
    // counter order, so entries are nearly always appended.
    std::vector<IndexEntry> index;
  };

  // What a grown sequence keeps beside its nodes: what every edit reads or
  // writes. (An inline sequence has its totals in its one run, keeps no
  // cursor and frees no node.)
  struct Grown {
    Large* large;  // owned; null until the sequence has chunks
    Chunk* chunks;  // large->chunks.data()
    std::uint32_t* order;  // large->order.data()
    std::uint64_t vis_len;
    std::uint64_t vis_bytes;
    // Cursor: a node and its visible start, valid until the next change.
    std::uint64_t cur_start;
    // A chunk position and the visible length before it, kept up to date.
    std::uint64_t ccur_prefix;
    std::uint32_t cur_node;
    std::uint32_t ccur;
    std::uint32_t chunk_count;
    std::uint32_t free;  // freed nodes, chained through `next`
    std::uint32_t node_count;  // nodes in the array, freed ones included
    std::uint32_t node_room;
  };

  // Inline: nodes in the object; Flat: nodes on the heap, all in chunk 0;
  // Chunked: chunks, order and index in use.
  enum class Form : std::uint8_t { Inline, Flat, Chunked };

  std::uint32_t vis_of(const SeqNode& n) const { return n.deleted ? 0 : n.len; }
  std::uint32_t slots() const;  // nodes in the array, freed ones included
  // The node and offset at `pos`, and the node's visible start.
  struct Found {
    Loc loc;
    std::uint64_t start;
  };
  Found find(std::uint64_t pos);
  // Small sequences keep no cursor: walking their node or two costs less.
  void set_cursor(std::uint32_t node, std::uint64_t start) {
    if (form_ == Form::Inline) return;
    h_.g->cur_node = node;
    h_.g->cur_start = start;
  }
  void drop_cursor() {
    if (form_ != Form::Inline) h_.g->cur_node = kNone;
  }
  // After the chunk arrays grew.
  void chunks_moved() {
    Grown& g = *h_.g;
    g.chunks = g.large->chunks.data();
    g.order = g.large->order.data();
    g.chunk_count = static_cast<std::uint32_t>(g.large->order.size());
  }
  // The inline run as a node, linked after the sentinel (node 0).
  SeqNode inline_node(std::uint32_t i) const;
  // Runs an edit of an inline sequence on the nodes it stands for, laid out
  // on the stack as a grown sequence holds them; the run goes back into the
  // object afterwards unless the edit grew it.
  template <class F>
  decltype(auto) on_nodes(F&& f);
  // The edits of an inline sequence: those that only change its run, or
  // else on its nodes.
  ElemId inline_local_insert(std::uint64_t pos, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                             std::uint32_t len, std::uint32_t content, std::uint32_t bytes);
  bool inline_remote_insert(ElemId origin, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                            std::uint32_t len, std::uint32_t content, std::uint32_t bytes, bool deleted);
  void inline_local_delete(std::uint64_t pos, std::uint64_t len, std::vector<IdSpan>& removed);
  std::uint64_t inline_remote_delete(std::uint32_t peer, Counter counter, std::uint32_t len);
  // Whether a run made by `peer` at these counters and content continues the
  // run `r` (a node or an inline run) on its right.
  template <class R>
  bool continues(const R& r, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                 std::uint32_t content) const {
    return kind_ != SeqKind::Movable && r.peer == peer && r.counter + static_cast<Counter>(r.len) == counter &&
           r.lamport + r.len == lamport && (kind_ == SeqKind::Text ? r.bytes : r.len) + r.content == content;
  }
  std::optional<Loc> locate(ElemId id) const;  // over the nodes
  // The public edits and reads, over the nodes.
  std::optional<std::uint64_t> index_of(ElemId id);
  ElemId insert_local(std::uint64_t pos, std::uint32_t peer, Counter counter, std::uint32_t lamport,
                      std::uint32_t len, std::uint32_t content, std::uint32_t bytes);
  bool insert_remote(ElemId origin, std::uint32_t peer, Counter counter, std::uint32_t lamport, std::uint32_t len,
                     std::uint32_t content, std::uint32_t bytes, bool deleted);
  void delete_local(std::uint64_t pos, std::uint64_t len, std::vector<IdSpan>& removed);
  std::uint64_t delete_remote(std::uint32_t peer, Counter counter, std::uint32_t len);
  void show(ElemId id, bool visible);
  std::uint32_t alloc_node();
  void free_node(std::uint32_t i);
  void move_to_heap();
  void build_chunks();
  // Splits node `i` so that its first `k` elements stay; returns the new node.
  std::uint32_t split(std::uint32_t i, std::uint32_t k);
  // Links a new node after `after` in the same chunk.
  void link_after(std::uint32_t after, std::uint32_t n);
  void grow_chunk(std::uint32_t chunk);
  void add_vis(std::uint32_t node, std::int64_t dlen, std::int64_t dbytes);
  void set_deleted(std::uint32_t node, bool deleted);
  void try_merge_next(std::uint32_t i);
  void index_add(std::uint32_t node);
  // The first identity of `peer` after `counter` held here, if any.
  std::optional<Counter> next_present(std::uint32_t peer, Counter counter) const;
  bool stamp_greater(const SeqNode& n, std::uint32_t lamport, std::uint32_t peer) const;
  std::uint64_t start_of(std::uint32_t node);  // visible index of the node's first element
  std::vector<IndexEntry>::const_iterator index_upper(std::uint32_t peer, Counter counter) const;
  std::string check_chunks() const;

  // Where a grown sequence's nodes are (nodes[0] is the start sentinel), and
  // the rest of it; both owned. An inline edit points `nodes` at the stack.
  struct Heap {
    SeqNode* nodes;
    Grown* g;
  };

  union {
    Run run_;  // while the form is Inline and no edit runs
    Heap h_;
  };
  const SeqContext* ctx_;
  SeqKind kind_;
  Form form_ = Form::Inline;
  std::uint8_t used_ = 1;  // inline: nodes in use, the sentinel included
  bool run_deleted_ = false;
};

}  // namespace tavik::crdt::detail
