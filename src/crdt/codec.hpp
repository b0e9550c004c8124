#pragma once
// Our binary format for snapshots and updates.
//
//   "TVKC" | format u8 | mode u8 | CRC-32 (u32, little endian) of all that follows
//   start version vector | end version vector | change count
//   peers (u64 each) | keys | containers | changes, each with its operations
//
// Numbers are LEB128 varints (signed ones zigzag-encoded) unless said
// otherwise. An operation's counter and lamport stamp follow from its place in
// its change; references to other operations are stored relative to it, so a
// run of typing costs a few bytes plus its text. A snapshot is every change;
// importing it replays them.
//
// Format 1 holds everything after the header's change count as it is.
// Format 2, written for snapshots of at least kPackFrom bytes, holds instead
// the length of that rest (varint) and the rest as one LZ4 block: a long
// chat's text and its runs of operations take about half the room. Both are
// read; the header and its checksum (over the packed bytes) are the same in
// both. Internal to the library.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/error.hpp"
#include "crdt/state.hpp"

namespace tavik::crdt::detail {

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
  std::uint32_t ops_at = 0;  // byte offset of its operations
  std::uint32_t ops = 0;     // how many
  std::uint32_t refs_at = 0, refs_end = 0;  // its entries of `DecodedBlob::refs`
};

// The unpacked bytes of a format 2 blob, in pages of their own: they go
// back to the system whole once the import is done, never left behind as a
// hole in the heap the size of the chat.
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

// A checked blob. Operations stay encoded in `bytes` and are read again,
// one at a time, when their change is applied: a large import then never
// holds a second copy of its history.
struct DecodedBlob {
  BlobMeta meta;
  // Set by `decode_blob` once every operation has passed its checks: later
  // readers count the characters of its texts without checking them again.
  bool checked = false;
  std::string_view bytes;  // the caller's, until `keep` copies them, or `unpacked`
  std::string owned;
  UnpackedBytes unpacked;
  std::size_t op_count = 0;
  std::size_t value_count = 0;
  std::size_t text_bytes = 0;
  std::size_t value_bytes = 0;  // of strings too long for a value's slot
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

  // Copies the bytes, for changes that must outlive the import call.
  void keep() {
    if (owned.empty() && !unpacked) {
      owned.assign(bytes);
      bytes = owned;
    }
  }
};

// Reads the operations of one change of a checked blob, in order.
class OpReader {
 public:
  OpReader(const DecodedBlob& blob, const DecodedChange& change);
  // The next operation, its values (none, one, or one per inserted
  // element) added to `store` from `op.value` on; containers they name were
  // created by `peer` (a document peer index). False at the end, or when
  // the bytes are malformed (only possible while checking).
  bool next(DecodedOp& op, ValueStore& store, std::uint32_t peer);
  // The same, checking the values as strictly but building none of them.
  bool next(DecodedOp& op);
  std::size_t offset() const;  // bytes read so far, from the start of `bytes`
  const char* error() const { return error_; }
  // Bytes of the strings read so far that a value's slot cannot hold.
  std::size_t long_string_bytes() const { return long_bytes_; }

 private:
  bool read(DecodedOp& op, ValueStore* store, std::uint32_t peer);

  const DecodedBlob& blob_;
  const DecodedChange& change_;
  const char* p_;
  const char* end_;
  std::uint32_t left_;
  std::int64_t next_;
  bool trusted_;  // the blob has been checked whole
  const char* error_ = nullptr;
  std::size_t long_bytes_ = 0;
};

// Snapshots at least this long are written packed (format 2).
inline constexpr std::size_t kPackFrom = 32 * 1024;

// Everything the document holds beyond `since` (all of it for a snapshot).
// The caller holds the document's lock and has committed the transaction.
std::string encode_blob(const DocState& doc, const VersionVector& since, BlobMode mode);

// Decodes and checks a whole blob; touches no document. The result refers
// to `bytes` until its `keep` is called.
[[nodiscard]] CrdtResult<DecodedBlob> decode_blob(std::string_view bytes);

[[nodiscard]] CrdtResult<BlobMeta> decode_meta(std::string_view bytes);
// The header alone, its checksum unchecked.
[[nodiscard]] CrdtResult<BlobMeta> peek_meta(std::string_view bytes);

std::uint32_t crc32(std::string_view bytes);

// Checks UTF-8 and counts its characters; none when it is not valid UTF-8.
std::optional<std::size_t> utf8_chars(std::string_view s);

}  // namespace tavik::crdt::detail
