#pragma once
// A checked blob as the codec hands it to the document that imports it:
// its tables and changes, with their operations left encoded in the blob's
// bytes and read again, one change at a time, as each is applied. The
// pieces of a packed snapshot are unpacked here, as the changes ask for
// them (the formats are told in codec.hpp). Internal to the library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/state.hpp"

namespace tavik::crdt::detail {

// The largest counter an operation may have.
inline constexpr std::uint64_t kMaxCounter = std::numeric_limits<Counter>::max();

// The kind of container an operation applies to.
inline bool fits(OpKind op, ContainerKind kind) {
  switch (op) {
    case OpKind::MapSet:
    case OpKind::MapDelete: return kind == ContainerKind::Map;
    case OpKind::TextInsert: return kind == ContainerKind::Text;
    case OpKind::ListInsert: return kind == ContainerKind::List;
    case OpKind::SeqDelete: return kind == ContainerKind::List || kind == ContainerKind::Text;
    default: return kind == ContainerKind::MovableList;
  }
}

// One operation as read from a blob; indices refer to the blob's tables.
struct DecodedOp {
  OpKind kind = OpKind::MapSet;
  bool reverse = false;
  std::uint32_t container = 0;
  Counter counter = 0;
  std::uint32_t len = 1;
  ElemId ref;
  ElemId origin2;
  std::uint32_t key = 0;
  std::string_view text;  // text inserts, inside the blob's bytes
  std::uint32_t value = 0;  // the first value it added to the document's store
};

// A container of a blob's table.
struct DecodedContainer {
  ContainerKind kind = ContainerKind::Map;
  bool is_root = false;
  std::uint32_t name = 0;  // roots: index in `DecodedBlob::root_names`; others: blob peer index
  Counter counter = 0;
};

struct DecodedChange {
  std::uint32_t peer = 0;
  Counter counter = 0;
  std::uint32_t len = 0;
  std::uint32_t lamport = 0;
  std::vector<ElemId> deps;
  std::uint32_t ops_at = 0;  // where its operations start in the body
  std::uint32_t ops = 0;     // how many
  std::uint32_t refs_at = 0, refs_end = 0;  // its entries of `DecodedBlob::refs`
};

// Unpacked bytes in pages of their own: they go back to the system whole
// once the import is done, never left behind as a hole in the heap.
class UnpackedBytes {
 public:
  UnpackedBytes() = default;
  explicit UnpackedBytes(std::size_t size);  // empty when no pages could be had
  UnpackedBytes(UnpackedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  UnpackedBytes& operator=(UnpackedBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  UnpackedBytes(const UnpackedBytes&) = delete;
  UnpackedBytes& operator=(const UnpackedBytes&) = delete;
  ~UnpackedBytes();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where a part of a blob's body lies: the whole body of formats 1 and 2,
// one piece of format 3.
struct BlobPiece {
  std::size_t at = 0;       // its bytes in the blob
  std::uint32_t size = 0;   // how many there are
  std::uint32_t start = 0;  // its first unpacked byte's offset in the body
  std::uint32_t len = 0;    // unpacked
  bool packed = false;      // one LZ4 block; else the body as it is
};

// A checked blob. Operations stay encoded in `bytes`, packed as they came,
// and are read again, one change at a time, when their change is applied:
// a large import then never holds a second copy of its history, and of a
// packed one only the piece being read.
struct DecodedBlob {
  BlobMeta meta;
  // Set by `decode_blob` once every operation has passed its checks: later
  // readers count the characters of its texts without checking them again.
  bool checked = false;
  // The changes are in lamport order, the order an import applies them in,
  // so that their pieces are read front to back.
  bool ordered = true;
  std::string_view bytes;  // the caller's, until `keep` copies them
  std::string owned;
  std::vector<BlobPiece> pieces;  // in body order
  std::size_t op_count = 0;
  std::size_t value_count = 0;
  std::size_t text_bytes = 0;
  std::size_t value_bytes = 0;  // of strings too long for a value's slot
  // What a document's store is sure to copy of the values: strings too
  // long to share an earlier one's bytes, plain lists and maps.
  std::size_t copied_bytes = 0;
  std::vector<PeerId> peers;
  std::vector<std::string> keys;
  std::vector<std::string> root_names;
  std::vector<DecodedContainer> containers;
  // Per container of the table, how many of the blob's operations write
  // one of its keys: room for its entries, made once.
  std::vector<std::uint32_t> map_writes;
  std::vector<DecodedChange> changes;
  // For each change, the latest operation of each peer that its operations
  // refer to: all a document must hold for the change's references to resolve.
  std::vector<ElemId> refs;

  // The unpacked bytes of piece `i`; empty when they do not unpack (damage,
  // which a checked blob does not have), std::bad_alloc when no room for
  // them can be had. They stay valid until another piece is asked for.
  std::string_view piece_bytes(std::size_t i) const;
  // The body from offset `at` to the end of the piece holding it.
  std::string_view body_from(std::uint32_t at) const;
  // Unpacks packed piece `piece` into `out`, which has room for its
  // length; false when it does not unpack. Safe from several threads at once.
  bool unpack(const BlobPiece& piece, char* out) const;
  // The length of the longest piece.
  std::uint32_t largest_piece() const;
  // Hands back every unpacked copy; the next reader unpacks again.
  void release() const;
  // Copies the packed bytes, for changes that must outlive the import call,
  // and hands back every unpacked copy.
  void keep() {
    release();
    if (owned.empty()) {
      owned.assign(bytes);
      bytes = owned;
    }
  }

 private:
  // Unpacked pieces, read under the lock of the document applying the
  // blob's changes. A few pieces at a time; the whole body at once only
  // when the pieces are asked for out of order again and again (a blob
  // whose changes are not in the order they are applied in).
  struct Slot {
    std::size_t piece = 0;
    std::uint64_t used = 0;  // when it was last asked for
    std::uint32_t len = 0;   // of its bytes, 0 when it holds none
    UnpackedBytes bytes;
  };
  static constexpr std::size_t kSlots = 2;
  mutable std::array<Slot, kSlots> slots_;
  mutable UnpackedBytes whole_;
  mutable bool whole_refused_ = false;  // no room for it
  mutable std::uint64_t asked_ = 0;
  mutable std::size_t unpacks_ = 0;
  // The piece after the one last unpacked, unpacked meanwhile on another
  // thread into room of its own: a checked blob read front to back finds
  // each piece unpacked when it gets there. One thread unpacks them all, in
  // turn, started with the first: a long chat's some sixty pieces would
  // otherwise start as many threads. Declared after the room, so that a
  // read still going is waited for before the room is let go.
  struct Unpacker;
  struct UnpackerEnd {
    void operator()(Unpacker* u) const;  // waits for its thread
  };
  struct Ahead {
    std::size_t piece = 0;
    bool on_its_way = false;
    UnpackedBytes bytes;
    std::unique_ptr<Unpacker, UnpackerEnd> unpacker;  // ends before the room is let go
  };
  mutable Ahead ahead_;

  bool unpack_whole() const;
  // Starts unpacking piece `i` into `ahead_`, when other threads can.
  void read_ahead(std::size_t i) const;
  // Waits for the piece on its way, if one is; whether it unpacked.
  bool wait_ahead() const;
};

// Reads the operations of one change of a checked blob, in order.
class OpReader {
 public:
  OpReader(const DecodedBlob& blob, const DecodedChange& change);
  // The same over `ops`: the change's operations up to the end of the
  // piece holding them, unpacked by the caller.
  OpReader(const DecodedBlob& blob, const DecodedChange& change, std::string_view ops);
  // The next operation, its values (none, one, or one per inserted
  // element) added to `store` from `op.value` on; containers they name were
  // created by `peer` (a document peer index). False at the end, or when
  // the bytes are malformed (only possible while checking).
  bool next(DecodedOp& op, ValueStore& store, std::uint32_t peer);
  // The same, checking the values as strictly but building none of them.
  bool next(DecodedOp& op);
  const char* pos() const { return p_; }  // where the next operation starts
  const char* end() const { return end_; }  // the end of the piece holding them
  const char* error() const { return error_; }
  // Bytes of the strings read so far that a value's slot cannot hold.
  std::size_t long_string_bytes() const { return long_bytes_; }
  // Of the values read without a store, what one would copy for sure.
  std::size_t copied_bytes() const { return copied_bytes_; }

 private:
  bool read(DecodedOp& op, ValueStore* store, std::uint32_t peer);

  const DecodedBlob& blob_;
  const DecodedChange& change_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::uint32_t left_;
  std::int64_t next_;
  bool trusted_;  // the blob has been checked whole
  const char* error_ = nullptr;
  std::size_t long_bytes_ = 0;
  std::size_t copied_bytes_ = 0;
};

}  // namespace tavik::crdt::detail
