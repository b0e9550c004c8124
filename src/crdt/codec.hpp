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
// Format 1 holds everything after the header's change count as it is: the
// body. Format 2, once written for snapshots of at least kPackFrom bytes,
// holds instead the body's length (varint) and the body as one LZ4 block.
// Format 3, written for those snapshots now, holds the body as pieces, one
// after the other up to the blob's end, each
//
//   unpacked length (varint) | packed length (varint) | that many bytes, one LZ4 block
//
// A piece unpacks to about kPiece bytes and is cut only between the tables
// or between whole changes, so that every change's operations lie inside
// one piece; a change too long for a piece (one device's chat is one
// change) is written as several, each the continuation of the one before.
// A piece is larger only when one table or one operation alone is. An
// importer then holds one piece unpacked at a time, not the whole body: a
// long chat's text and its runs of operations take about half the room
// packed, and its body unpacked would be half of what the opened document
// itself takes. A snapshot's changes are written in the order an importer
// applies them (lamport stamps, then peers), so it reads the pieces front to
// back. All three formats are read; the header and its checksum (over what
// follows the header, packed) are the same in all. Internal to the library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crdt/decoded_blob.hpp"
#include "crdt/error.hpp"
#include "crdt/state.hpp"

namespace tavik::crdt::detail {

// Snapshots at least this long are written packed (format 3), in pieces of
// about this many bytes unpacked.
inline constexpr std::size_t kPackFrom = 32 * 1024;
inline constexpr std::size_t kPiece = 1024 * 1024;
// A blob with at least this many pieces after its tables is checked on a
// few threads at once.
inline constexpr std::size_t kParallelPieces = 4;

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

}  // namespace tavik::crdt::detail
