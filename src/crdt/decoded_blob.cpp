#include "crdt/decoded_blob.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <lz4.h>
#include <sys/mman.h>

#include "base/slices.hpp"
#include "crdt/encoding.hpp"

namespace tavik::crdt::detail {

namespace {

// A value read straight into a document's store: scalars into their slots,
// lists and maps built whole. Containers are named by `peer` (a document
// peer index) and the child's counter.
bool read_stored(Reader& r, ValueStore& store, const ChildName& child, std::uint32_t peer,
                 std::size_t& long_bytes) {
  std::uint8_t tag = 0;
  if (!r.u8(tag)) return false;
  switch (tag) {
    case kNull: store.add_null(); return true;
    case kFalse:
    case kTrue: store.add_bool(tag == kTrue); return true;
    case kInt: {
      std::uint64_t v;
      if (!r.varint(v)) return false;
      store.add_int(unzigzag(v));
      return true;
    }
    case kString: {
      std::string_view s;
      if (!r.str(s)) return false;
      store.add_string(s);
      return true;
    }
    case kChild: {
      std::uint8_t kind;
      if (!r.u8(kind) || kind > static_cast<std::uint8_t>(ContainerKind::Text)) return false;
      if (peer < ValueStore::kChildPeers) {
        store.add_child(peer, child.counter, static_cast<ContainerKind>(kind));
      } else {
        store.add_boxed(Value(ContainerID::normal(child.peer, child.counter, static_cast<ContainerKind>(kind))));
      }
      return true;
    }
    case kList:
    case kMap: {
      // Checked as strictly as a built one, then kept in the bytes the blob
      // holds it in: the store keeps lists and maps encoded anyway, and
      // builds them again when they are read.
      const char* from = r.pos() - 1;
      if (!read_tagged(r, tag, nullptr, 0, &child, long_bytes)) return false;
      store.add_whole(std::string_view(from, static_cast<std::size_t>(r.pos() - from)));
      return true;
    }
    default: {
      Value v;
      if (!read_tagged(r, tag, &v, 0, &child, long_bytes)) return false;
      store.add(std::move(v));
      return true;
    }
  }
}

// Of a value `read_value` took, the bytes a document's store copies for
// sure (`read_stored`): a plain list or map as it stands, a string too long
// to share an earlier one's bytes. Those that do not fit a slot's length
// are kept otherwise.
std::size_t surely_copied(std::string_view encoded) {
  Reader r(encoded);
  std::uint8_t tag = 0;
  std::uint64_t n = 0;
  if (!r.u8(tag)) return 0;
  if (tag == kList || tag == kMap) return encoded.size() <= ValueStore::kSlotMax ? encoded.size() : 0;
  if (tag == kString && r.varint(n) && n > ValueStore::kSharedMax && n <= ValueStore::kSlotMax) return n;
  return 0;
}

bool read_ref(Reader& r, ElemId& ref, Counter op_counter, std::uint32_t change_peer, std::size_t peers,
              bool start_ok) {
  std::uint64_t v;
  if (!r.varint(v)) return false;
  if (v == 0) {
    ref = ElemId{};
    return start_ok;
  }
  --v;
  std::uint32_t peer = change_peer;
  if (v & 1) {
    std::uint64_t p;
    if (!r.bounded(p, peers - 1)) return false;
    peer = static_cast<std::uint32_t>(p);
  }
  std::int64_t counter = static_cast<std::int64_t>(op_counter) - unzigzag(v >> 1);
  if (counter < 0 || counter > static_cast<std::int64_t>(kMaxCounter)) return false;
  ref = ElemId{peer, static_cast<Counter>(counter)};
  return true;
}

}  // namespace

UnpackedBytes::UnpackedBytes(std::size_t size) {
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<char*>(p);
  size_ = size;
}

UnpackedBytes::~UnpackedBytes() {
  if (data_) ::munmap(data_, size_);
}

bool DecodedBlob::unpack(const BlobPiece& piece, char* out) const {
  const int n = LZ4_decompress_safe(bytes.data() + piece.at, out, static_cast<int>(piece.size),
                                    static_cast<int>(piece.len));
  return n >= 0 && static_cast<std::uint32_t>(n) == piece.len;
}

bool DecodedBlob::unpack_whole() const {
  (void)wait_ahead();
  UnpackedBytes all(pieces.back().start + std::size_t{pieces.back().len});
  if (!all) return false;
  for (const BlobPiece& p : pieces)
    if (!unpack(p, all.data() + p.start)) return false;
  whole_ = std::move(all);
  for (Slot& s : slots_) s = Slot{};
  return true;
}

std::string_view DecodedBlob::piece_bytes(std::size_t i) const {
  const BlobPiece& p = pieces[i];
  if (!p.packed) return bytes.substr(p.at, p.size);
  if (whole_) return {whole_.data() + p.start, p.len};
  ++asked_;
  Slot* pick = &slots_[0];
  for (Slot& s : slots_) {
    if (s.len > 0 && s.piece == i) {
      s.used = asked_;
      return {s.bytes.data(), s.len};
    }
    if (s.used < pick->used) pick = &s;
  }
  // Read in the order they are applied, the pieces of a checked blob are
  // unpacked once more each. Asked for in another order, more often than
  // that, they are unpacked all at once, when the room can be had, rather
  // than once for every change.
  if (checked && !whole_refused_ && pieces.size() > kSlots &&
      (!ordered || unpacks_ >= 2 * pieces.size() + kSlots)) {
    if (unpack_whole()) return {whole_.data() + p.start, p.len};
    whole_refused_ = true;  // piece by piece then, slower but in bounded room
  }
  ++unpacks_;
  pick->len = 0;
  if (ahead_.on_its_way && ahead_.piece == i) {
    // Unpacked meanwhile: its room becomes the slot's, the slot's room
    // takes the next piece.
    const bool ok = wait_ahead();
    std::swap(pick->bytes, ahead_.bytes);
    if (!ok) return {};
  } else {
    if (pick->bytes.size() < p.len) {
      pick->bytes = UnpackedBytes();  // handed back before the larger one is had
      pick->bytes = UnpackedBytes(largest_piece());
      if (!pick->bytes) throw std::bad_alloc();
    }
    if (!unpack(p, pick->bytes.data())) return {};
  }
  pick->piece = i;
  pick->len = p.len;
  pick->used = asked_;
  if (checked && ordered && i + 1 < pieces.size() && pieces[i + 1].packed) read_ahead(i + 1);
  return {pick->bytes.data(), p.len};
}

std::uint32_t DecodedBlob::largest_piece() const {
  std::uint32_t largest = 0;
  for (const BlobPiece& q : pieces) largest = std::max(largest, q.len);
  return largest;
}

// The thread that unpacks a blob's pieces ahead of its reader, one at a
// time: given a piece's packed bytes and its room, it unpacks them and says
// whether they did. It holds no reference to the blob, which may move.
struct DecodedBlob::Unpacker {
  std::mutex mu;
  std::condition_variable cv;
  std::string_view packed;  // the piece to unpack, until it is
  char* out = nullptr;
  std::uint32_t len = 0;
  bool unpacking = false;
  bool unpacked = false;  // the last one
  bool stop = false;
  std::thread thread;

  Unpacker() {
    thread = std::thread([this] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return stop || unpacking; });
        if (stop) return;
        lock.unlock();
        const int n =
            LZ4_decompress_safe(packed.data(), out, static_cast<int>(packed.size()), static_cast<int>(len));
        lock.lock();
        unpacked = n >= 0 && static_cast<std::uint32_t>(n) == len;
        unpacking = false;
        cv.notify_all();
      }
    });
  }
};

void DecodedBlob::UnpackerEnd::operator()(Unpacker* u) const {
  {
    std::lock_guard lock(u->mu);
    u->stop = true;
  }
  u->cv.notify_all();
  u->thread.join();
  delete u;
}

void DecodedBlob::read_ahead(std::size_t i) const {
  static const bool others = base::usable_cores() > 1;
  if (!others) return;
  (void)wait_ahead();
  if (!ahead_.bytes) ahead_.bytes = UnpackedBytes(largest_piece());
  if (!ahead_.bytes) return;  // no room: the piece is unpacked when it is asked for
  if (!ahead_.unpacker) {
    try {
      ahead_.unpacker.reset(new Unpacker());
    } catch (const std::system_error&) {
      return;  // no thread to be had: unpacked when asked for
    }
  }
  {
    const BlobPiece& p = pieces[i];
    std::lock_guard lock(ahead_.unpacker->mu);
    ahead_.unpacker->packed = bytes.substr(p.at, p.size);
    ahead_.unpacker->out = ahead_.bytes.data();
    ahead_.unpacker->len = p.len;
    ahead_.unpacker->unpacking = true;
  }
  ahead_.unpacker->cv.notify_all();
  ahead_.piece = i;
  ahead_.on_its_way = true;
}

bool DecodedBlob::wait_ahead() const {
  if (!ahead_.on_its_way) return false;
  ahead_.on_its_way = false;
  Unpacker& u = *ahead_.unpacker;
  std::unique_lock lock(u.mu);
  u.cv.wait(lock, [&] { return !u.unpacking; });
  return u.unpacked;
}

std::string_view DecodedBlob::body_from(std::uint32_t at) const {
  auto it = std::upper_bound(pieces.begin(), pieces.end(), at,
                             [](std::uint32_t a, const BlobPiece& p) { return a < p.start; });
  if (it == pieces.begin()) return {};
  const auto i = static_cast<std::size_t>(it - pieces.begin()) - 1;
  std::string_view piece = piece_bytes(i);
  const std::size_t off = at - pieces[i].start;
  return off <= piece.size() ? piece.substr(off) : std::string_view();
}

void DecodedBlob::release() const {
  (void)wait_ahead();
  ahead_.unpacker.reset();
  ahead_.bytes = UnpackedBytes();
  for (Slot& s : slots_) s = Slot{};
  whole_ = UnpackedBytes();
  whole_refused_ = false;
  unpacks_ = 0;
}

OpReader::OpReader(const DecodedBlob& blob, const DecodedChange& change)
    : OpReader(blob, change, blob.body_from(change.ops_at)) {}

OpReader::OpReader(const DecodedBlob& blob, const DecodedChange& change, std::string_view ops)
    : blob_(blob),
      change_(change),
      p_(ops.data()),
      end_(ops.data() + ops.size()),
      left_(change.ops),
      next_(change.counter),
      trusted_(blob.checked) {}

bool OpReader::next(DecodedOp& op, ValueStore& store, std::uint32_t peer) { return read(op, &store, peer); }

bool OpReader::next(DecodedOp& op) { return read(op, nullptr, 0); }

bool OpReader::read(DecodedOp& op, ValueStore* store, std::uint32_t doc_peer) {
  if (left_ == 0 || error_) return false;
  const std::int64_t end = change_.counter + static_cast<std::int64_t>(change_.len);
  if (next_ >= end) {
    error_ = "operations overrun their change";
    return false;
  }
  --left_;
  Reader r(p_, end_);
  const std::size_t peers = blob_.peers.size();
  const std::uint32_t peer = change_.peer;
  op = DecodedOp{};
  op.counter = static_cast<Counter>(next_);
  std::uint64_t tag;
  if (!r.varint(tag) || (tag >> 4) >= blob_.containers.size() || ((tag >> 1) & 7) >= kOpKindCount) {
    error_ = "operation";
    return false;
  }
  op.container = static_cast<std::uint32_t>(tag >> 4);
  op.kind = static_cast<OpKind>((tag >> 1) & 7);
  op.reverse = tag & 1;
  // Checked once, while the whole blob was: read again, an operation costs
  // no look into the container table, which a long chat's hundreds of
  // thousands of containers keep out of the cache.
  if (!trusted_ && !fits(op.kind, blob_.containers[op.container].kind)) {
    error_ = "operation on a container of another kind";
    return false;
  }
  // Containers created here are named by the operation that makes them.
  ChildName child{blob_.peers[peer], op.counter};
  if (store) op.value = store->size();
  auto value = [&]() {
    if (store) return read_stored(r, *store, child, doc_peer, long_bytes_);
    const char* at = r.pos();
    if (!read_value(r, nullptr, 0, &child, long_bytes_)) return false;
    copied_bytes_ += surely_copied(std::string_view(at, static_cast<std::size_t>(r.pos() - at)));
    return true;
  };
  bool ok = true;
  switch (op.kind) {
    case OpKind::MapSet: {
      std::uint64_t key = 0;
      ok = !blob_.keys.empty() && r.bounded(key, blob_.keys.size() - 1) && value();
      op.key = static_cast<std::uint32_t>(key);
      break;
    }
    case OpKind::MapDelete: {
      std::uint64_t key = 0;
      ok = !blob_.keys.empty() && r.bounded(key, blob_.keys.size() - 1);
      op.key = static_cast<std::uint32_t>(key);
      break;
    }
    case OpKind::TextInsert: {
      ok = read_ref(r, op.ref, op.counter, peer, peers, true) && r.str(op.text) && !op.text.empty();
      if (!ok) break;
      if (trusted_) {
        op.len = static_cast<std::uint32_t>(utf8_count(op.text));
        break;
      }
      auto chars = utf8_chars(op.text);
      if (!chars) {
        error_ = "text is not UTF-8";
        return false;
      }
      op.len = static_cast<std::uint32_t>(*chars);
      break;
    }
    case OpKind::ListInsert: {
      std::uint64_t count = 0;
      ok = read_ref(r, op.ref, op.counter, peer, peers, true) && r.count(count) && count > 0 &&
           next_ + static_cast<std::int64_t>(count) <= end;
      if (!ok) break;
      op.len = static_cast<std::uint32_t>(count);
      for (std::uint64_t k = 0; k < count && ok; ++k) {
        child.counter = op.counter + static_cast<Counter>(k);
        ok = value();
      }
      break;
    }
    case OpKind::SeqDelete: {
      std::uint64_t len = 0;
      ok = read_ref(r, op.ref, op.counter, peer, peers, false) && r.bounded(len, kMaxCounter) && len > 0 &&
           static_cast<std::uint64_t>(op.ref.counter) + len <= kMaxCounter;
      op.len = static_cast<std::uint32_t>(len);
      break;
    }
    case OpKind::MovInsert:
      ok = read_ref(r, op.ref, op.counter, peer, peers, true) && value();
      break;
    case OpKind::MovMove:
      ok = read_ref(r, op.ref, op.counter, peer, peers, false) &&
           read_ref(r, op.origin2, op.counter, peer, peers, true);
      break;
    case OpKind::MovDelete: ok = read_ref(r, op.ref, op.counter, peer, peers, false); break;
  }
  if (!ok) {
    error_ = "operation";
    return false;
  }
  if (next_ + op.len > end) {
    error_ = "operations overrun their change";
    return false;
  }
  next_ += op.len;
  p_ = r.pos();
  return true;
}

}  // namespace tavik::crdt::detail
