/*
 * Brings the changes of decoded blobs into a document. `references_resolve` plays the queue
 * through on peer ends alone, leaving the document untouched, and must come first because
 * `try_apply` checks a change's dependencies but not the references of its operations. `try_apply`
 * then takes one change, cuts off what the document already holds, translates blob indices through
 * `BlobIndices`, and updates state, log, frontier and clock together. A change that lacks
 * something is turned down before any write, so it can be tried again later.
 */
#include "crdt/apply.hpp"

#include <algorithm>
#include <string_view>

namespace tavik::crdt::detail {

namespace {

// Bytes taken by the first `chars` characters, read off each lead byte, stopping at the end of
// `s`. For "aéb" and 2 characters that is 1 + 2 = 3. The text must be UTF-8 and start on a
// character boundary.
std::uint32_t utf8_prefix_bytes(std::string_view s, std::uint32_t chars) {
  std::uint32_t off = 0;
  for (std::uint32_t i = 0; i < chars && off < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[off]);
    off += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
  }
  return off;
}

}  // namespace

bool references_resolve(const DocState& doc, const std::vector<PendingChange>& queue, const DecodedBlob& blob) {
  std::unordered_map<PeerId, Counter> ends;  // as they would be after applying
  auto end = [&](PeerId p) {
    auto it = ends.find(p);
    return it != ends.end() ? it->second : doc.end_of(p);
  };
  std::vector<bool> done(queue.size(), false);
  std::vector<const PendingChange*> applying;
  // Repeats until a pass settles nothing, since a change may stand in the queue before one it
  // depends on.
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (done[i]) continue;
      const DecodedBlob& b = *queue[i].blob;
      const DecodedChange& ch = b.changes[queue[i].change];
      PeerId peer = b.peers[ch.peer];
      Counter have = end(peer);
      Counter ch_end = ch.counter + static_cast<Counter>(ch.len);
      if (ch.counter > have) continue;
      // Ends are exclusive: an operation with counter 4 is held once its peer's end is at least 5.
      bool ready = std::all_of(ch.deps.begin(), ch.deps.end(),
                               [&](const ElemId& d) { return end(b.peers[d.peer]) > d.counter; });
      if (!ready) continue;
      done[i] = true;
      progress = true;
      if (ch_end <= have) continue;
      ends[peer] = ch_end;
      // Changes of other blobs only move the ends; the references checked below are this blob's.
      if (&b == &blob) applying.push_back(&queue[i]);
    }
  }
  for (const PendingChange* p : applying) {
    const DecodedChange& ch = blob.changes[p->change];
    // Decoding keeps one reference per peer for each change, the highest counter named, so this
    // comparison covers the lower ones too.
    for (std::uint32_t i = ch.refs_at; i < ch.refs_end; ++i)
      if (end(blob.peers[blob.refs[i].peer]) <= blob.refs[i].counter) return false;
  }
  return true;
}

BlobIndices::Tables& BlobIndices::of(const DecodedBlob& blob) {
  // Consecutive changes mostly come from one blob, so the last lookup is kept. The pointer stays
  // good as blobs are added, because an `unordered_map` doesn't move its elements.
  if (last != &blob) {
    auto [it, fresh] = by_blob.try_emplace(&blob);
    if (fresh) {
      it->second.peers.assign(blob.peers.size(), kNone);
      it->second.keys.assign(blob.keys.size(), kNone);
      it->second.containers.assign(blob.containers.size(), kNone);
    }
    last = &blob;
    last_tables = &it->second;
  }
  return *last_tables;
}

Applied try_apply(DocState& doc, const PendingChange& p, BlobIndices& indices) {
  const DecodedBlob& blob = *p.blob;
  const DecodedChange& ch = blob.changes[p.change];
  PeerId peer_id = blob.peers[ch.peer];
  Counter have = doc.end_of(peer_id);
  Counter ch_end = ch.counter + static_cast<Counter>(ch.len);
  if (ch_end <= have) return Applied::Covered;
  if (ch.counter > have) return Applied::Missing;  // an earlier change of its peer is missing
  for (const ElemId& d : ch.deps)
    if (doc.end_of(blob.peers[d.peer]) <= d.counter) return Applied::Missing;

  BlobIndices::Tables& ix = indices.of(blob);
  auto peer_of = [&](std::uint32_t i) {
    if (ix.peers[i] == kNone) ix.peers[i] = doc.intern_peer(blob.peers[i]);
    return ix.peers[i];
  };
  std::uint32_t peer = peer_of(ch.peer);
  // The change starts at or before `have` and ends after it, so only its tail is new. With counter
  // 10, length 5, lamport 100 and `have` 12, the tail has counter 12, length 3 and lamport 102.
  Counter from = have;
  // `logs` grows when a reference names a new peer: index it afresh each time.
  Change out;
  out.counter = from;
  out.len = static_cast<std::uint32_t>(ch_end - from);
  out.lamport = ch.lamport + static_cast<std::uint32_t>(from - ch.counter);
  if (from > ch.counter) {
    // A tail builds on the operation just before it, here {peer, 11}, which already follows the
    // change's own dependencies.
    out.deps.push_back(ElemId{peer, from - 1});
  } else {
    for (const ElemId& d : ch.deps) out.deps.push_back(ElemId{peer_of(d.peer), d.counter});
  }
  out.op_begin = static_cast<std::uint32_t>(doc.logs[peer].ops.size());

  auto map_ref = [&](ElemId r) {
    // A start reference names no operation, so it has no peer to translate.
    return r.is_start() ? r : ElemId{peer_of(r.peer), r.counter};
  };
  auto key_of = [&](std::uint32_t i) {
    if (ix.keys[i] == kNone) ix.keys[i] = doc.intern_key(blob.keys[i]);
    return ix.keys[i];
  };
  // The document's container for one of the blob's, its map given room for
  // the blob's writes to it at once.
  auto intern_blob_container = [&](std::uint32_t i) {
    const DecodedContainer& dc = blob.containers[i];
    // For a container that is no root, `name` is an index into the blob's peer table, not into its
    // root names.
    std::uint32_t idx = dc.is_root ? doc.intern_root(blob.root_names[dc.name], dc.kind)
                                   : doc.intern_normal(peer_of(dc.name), dc.counter, dc.kind);
    if (dc.kind == ContainerKind::Map) grow(doc.containers[idx].map, blob.map_writes[i]);
    return idx;
  };
  OpReader reader(blob, ch);
  DecodedOp d;
  // Reading an operation puts its values into the document's store, so the mark is taken before
  // each read to let them be dropped again.
  for (ValueStore::Mark mark = doc.values.mark(); reader.next(d, doc.values, peer); mark = doc.values.mark()) {
    Counter d_end = d.counter + static_cast<Counter>(d.len);
    if (d_end <= from) {  // the document has it: its values go again
      doc.values.rollback(mark);
      continue;
    }
    // Only the operation straddling `from` is cut: counter 10, length 4 and `from` 12 leave
    // counter 12 and length 2.
    std::uint32_t skip = d.counter < from ? static_cast<std::uint32_t>(from - d.counter) : 0;
    Op op;
    std::uint32_t& container = ix.containers[d.container];
    if (container == kNone) container = intern_blob_container(d.container);
    op.container = container;
    op.kind = d.kind;
    op.reverse = d.reverse;
    op.counter = d.counter + static_cast<Counter>(skip);
    op.len = d.len - skip;
    op.ref = map_ref(d.ref);
    switch (d.kind) {
      case OpKind::MapSet:
        op.a = key_of(d.key);
        op.b = d.value;
        break;
      case OpKind::MapDelete: op.a = key_of(d.key); break;
      case OpKind::TextInsert: {
        std::string_view text = d.text;
        if (skip > 0) {
          text.remove_prefix(utf8_prefix_bytes(text, skip));
          // What is left of a cut insertion follows its own last held character, not the original
          // neighbour.
          op.ref = ElemId{peer, op.counter - 1};
        }
        op.a = static_cast<std::uint32_t>(doc.arena.size());
        // `b` counts bytes, while `len` counts characters.
        op.b = static_cast<std::uint32_t>(text.size());
        doc.arena.append(text);
        break;
      }
      case OpKind::ListInsert:
        // The values of the elements the document has stay unused.
        if (skip > 0) op.ref = ElemId{peer, op.counter - 1};
        op.a = d.value + skip;
        break;
      case OpKind::SeqDelete:
        // `ref` is the lowest counter deleted. Of 20 to 23 with two skipped, a forward deletion
        // has 22 and 23 left, so its start moves; a reverse one has 20 and 21 left, so it stays.
        if (skip > 0 && !d.reverse) op.ref.counter += static_cast<Counter>(skip);
        break;
      case OpKind::MovInsert: op.a = d.value; break;
      case OpKind::MovMove: op.set_move_origin(map_ref(d.origin2)); break;
      default: break;
    }
    std::uint32_t lamport = ch.lamport + static_cast<std::uint32_t>(op.counter - ch.counter);
    // Decoding checked kinds against the blob's containers, whose identities
    // carry their kind; the test only guards the state's own invariants.
    if (fits(op.kind, doc.containers[op.container].kind)) doc.apply_remote(op, peer, lamport);
    // Logged even if the guard above kept it from the state, so the log has no gap in its
    // counters.
    doc.logs[peer].ops.push_back(LoggedOp::of(op));
  }
  out.op_end = static_cast<std::uint32_t>(doc.logs[peer].ops.size());

  // The frontier loses what this change builds on and gains its last operation.
  std::erase_if(doc.frontier, [&](const ElemId& f) {
    // Operations of one peer follow each other, so its earlier entry goes even when no dependency
    // names it.
    if (f.peer == peer && f.counter < from) return true;
    return std::find(out.deps.begin(), out.deps.end(), f) != out.deps.end();
  });
  doc.frontier.push_back(ElemId{peer, ch_end - 1});
  std::sort(doc.frontier.begin(), doc.frontier.end(), [](const ElemId& a, const ElemId& b) {
    return a.peer != b.peer ? a.peer < b.peer : a.counter < b.counter;
  });
  doc.logs[peer].end = ch_end;
  // Moved from last, because the frontier step above still reads `out.deps`.
  doc.logs[peer].changes.push_back(std::move(out));
  // One past the change's last lamport, 105 for lamport 100 and length 5, and never lower than
  // before.
  doc.next_lamport = std::max(doc.next_lamport, ch.lamport + ch.len);
  return Applied::Applied;
}

}  // namespace tavik::crdt::detail
