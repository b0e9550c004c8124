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
// importing it replays them. Internal to the library.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/error.hpp"
#include "crdt/state.hpp"

namespace tavik::crdt::detail {

// Operations of a decoded blob index the blob's own tables.
struct DecodedOp {
  OpKind kind = OpKind::MapSet;
  bool reverse = false;
  std::uint32_t container = 0;
  Counter counter = 0;
  std::uint32_t len = 1;
  ElemId ref;
  ElemId origin2;
  std::uint32_t key = 0;
  std::uint32_t value = 0;  // first value (list inserts hold `len` of them)
  std::uint32_t content = 0;
  std::uint32_t bytes = 0;
};

struct DecodedChange {
  std::uint32_t peer = 0;
  Counter counter = 0;
  std::uint32_t len = 0;
  std::uint32_t lamport = 0;
  std::vector<ElemId> deps;
  std::uint32_t op_begin = 0;
  std::uint32_t op_end = 0;
};

struct DecodedBlob {
  BlobMeta meta;
  std::vector<PeerId> peers;
  std::vector<std::string> keys;
  std::vector<ContainerID> containers;
  std::vector<Value> values;
  std::string content;
  std::vector<DecodedChange> changes;
  std::vector<DecodedOp> ops;
};

// Everything the document holds beyond `since` (all of it for a snapshot).
// The caller holds the document's lock and has committed the transaction.
std::string encode_blob(const DocState& doc, const VersionVector& since, BlobMode mode);

// Decodes and checks a whole blob; touches no document.
CrdtResult<DecodedBlob> decode_blob(std::string_view bytes);

CrdtResult<BlobMeta> decode_meta(std::string_view bytes);

std::uint32_t crc32(std::string_view bytes);

// Checks UTF-8 and counts its characters; none when it is not valid UTF-8.
std::optional<std::size_t> utf8_chars(std::string_view s);

}  // namespace tavik::crdt::detail
