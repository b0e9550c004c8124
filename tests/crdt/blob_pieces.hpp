#pragma once
// Document blobs taken apart and put together again in any of their formats,
// their body cut into pieces where the caller chooses: blobs no encoder of
// ours writes, or no longer writes, that a reader must still take or refuse.
// For the tests and the import fuzzer.

#include <lz4.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/codec.hpp"
#include "crdt/decoded_blob.hpp"

namespace tavik::crdt::blob_pieces {

inline constexpr std::size_t kHeader = 10;  // magic, format, mode, checksum

inline std::uint64_t read_varint(std::string_view b, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto c = static_cast<std::uint8_t>(b.at(at++));
    v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) return v;
  }
}

inline void write_varint(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
}

// Where the header ends: after the two version vectors and the change count.
inline std::size_t header_end(std::string_view b) {
  std::size_t at = kHeader;
  for (int vv = 0; vv < 2; ++vv)
    for (std::uint64_t n = read_varint(b, at); n > 0; --n) {
      at += 8;
      read_varint(b, at);
    }
  read_varint(b, at);
  return at;
}

// Sets the checksum to match, so that what follows reaches the decoder.
inline std::string reseal(std::string bytes) {
  std::uint32_t crc = detail::crc32(std::string_view(bytes).substr(kHeader));
  for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<char>(crc >> (8 * i));
  return bytes;
}

// A piece of a format 3 blob: where its lengths start, where its packed
// bytes start, and the two lengths.
struct Piece {
  std::size_t at = 0;
  std::size_t data = 0;
  std::uint64_t len = 0;
  std::uint64_t size = 0;
};

inline std::vector<Piece> pieces_of(std::string_view blob) {
  std::vector<Piece> out;
  for (std::size_t at = header_end(blob); at < blob.size();) {
    Piece p;
    p.at = at;
    p.len = read_varint(blob, at);
    p.size = read_varint(blob, at);
    p.data = at;
    at += p.size;
    out.push_back(p);
  }
  return out;
}

inline std::string unpack(std::string_view packed, std::uint64_t len) {
  std::string out(len, '\0');
  int n = LZ4_decompress_safe(packed.data(), out.data(), static_cast<int>(packed.size()), static_cast<int>(len));
  if (n < 0 || static_cast<std::uint64_t>(n) != len) return {};
  return out;
}

// Everything after the header's change count, unpacked.
inline std::string body_of(std::string_view blob) {
  const std::size_t h = header_end(blob);
  switch (blob.at(4)) {
    case 1: return std::string(blob.substr(h));
    case 2: {
      std::size_t at = h;
      std::uint64_t len = read_varint(blob, at);
      return unpack(blob.substr(at), len);
    }
    default: {
      std::string body;
      for (const Piece& p : pieces_of(blob)) body += unpack(blob.substr(p.data, p.size), p.len);
      return body;
    }
  }
}

inline std::string with_format(std::string_view blob, char format) {
  std::string out(blob.substr(0, header_end(blob)));
  out[4] = format;
  return out;
}

inline std::string packed_block(std::string_view bytes) {
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))), '\0');
  int n = LZ4_compress_default(bytes.data(), out.data(), static_cast<int>(bytes.size()), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The blob as every snapshot was stored before packing: its body as it is.
inline std::string as_format1(std::string_view blob) { return reseal(with_format(blob, 1) + body_of(blob)); }

// The blob as large snapshots were stored before pieces: its body's length
// and the body as one LZ4 block.
inline std::string as_format2(std::string_view blob) {
  std::string body = body_of(blob);
  std::string out = with_format(blob, 2);
  write_varint(out, body.size());
  return reseal(out + packed_block(body));
}

// The blob in pieces cut at `cuts` (offsets in the body, ascending; the
// body's end is added when missing).
inline std::string as_pieces(std::string_view blob, std::vector<std::size_t> cuts) {
  std::string body = body_of(blob);
  if (cuts.empty() || cuts.back() != body.size()) cuts.push_back(body.size());
  std::string out = with_format(blob, 3);
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    std::string packed = packed_block(std::string_view(body).substr(from, to - from));
    write_varint(out, to - from);
    write_varint(out, packed.size());
    out += packed;
    from = to;
  }
  return reseal(std::move(out));
}

// The pieces of a format 3 blob put together in the order of `order`
// (indices of `pieces_of`).
inline std::string reordered(std::string_view blob, const std::vector<std::size_t>& order) {
  std::vector<Piece> pieces = pieces_of(blob);
  std::string out(blob.substr(0, header_end(blob)));
  for (std::size_t i : order) {
    const std::size_t end = pieces[i].data + pieces[i].size;
    out += blob.substr(pieces[i].at, end - pieces[i].at);
  }
  return reseal(std::move(out));
}

// Where each change ends in the body: the places a piece may end.
inline std::vector<std::size_t> change_ends(std::string_view blob) {
  std::vector<std::size_t> ends;
  std::string plain = as_format1(blob);
  auto decoded = detail::decode_blob(plain);
  if (!decoded) return ends;
  const char* body = plain.data() + header_end(plain);
  for (const auto& ch : decoded->changes) {
    detail::OpReader reader(*decoded, ch);
    detail::DecodedOp op;
    while (reader.next(op)) {
    }
    ends.push_back(static_cast<std::size_t>(reader.pos() - body));
  }
  return ends;
}

}  // namespace tavik::crdt::blob_pieces
