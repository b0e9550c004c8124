/*
 * Builds glTF test input in memory: Bytes packs numbers into a buffer, which data_uri embeds as
 * base64 text or glb wraps, with its JSON, in a binary container. Values are copied as they lie in
 * memory, so the little-endian layout relies on a little-endian host.
 */
#pragma once
// Building small glTF documents in tests: packed buffers, base64 data URIs
// and the binary container.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavik::visual::testing {

// Little-endian packed values, as a glTF buffer holds them.
struct Bytes {
  std::string data;

  Bytes& floats(std::initializer_list<float> values) {
    for (float v : values) data.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  // The element type sets the width: three std::uint16_t values add 6 bytes. No alignment padding
  // is inserted, so callers add their own.
  template <class T>
  Bytes& ints(std::initializer_list<T> values) {
    for (T v : values) data.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Bytes& raw(std::string_view bytes) {
    data.append(bytes);
    return *this;
  }
};

inline std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned n = byte(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
    out += '=';
  }
  return out;
}

inline std::string data_uri(std::string_view bytes) {
  return "data:application/octet-stream;base64," + base64(bytes);
}

// A binary container: the JSON chunk, then the binary chunk when given.
inline std::string glb(std::string json, std::string bin) {
  const auto put_u32 = [](std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  while (json.size() % 4 != 0) json += ' ';
  while (bin.size() % 4 != 0) bin += '\0';
  std::string out = "glTF";
  put_u32(out, 2);
  // The total covers the header and both chunks after padding: 5 bytes of JSON pad to 8 and 3
  // binary bytes to 4, giving 12 + 8 + 8 + 8 + 4 = 40.
  const std::size_t total = 12 + 8 + json.size() + (bin.empty() ? 0 : 8 + bin.size());
  put_u32(out, static_cast<std::uint32_t>(total));
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  put_u32(out, 0x4E4F534A);  // "JSON"
  out += json;
  if (!bin.empty()) {
    put_u32(out, static_cast<std::uint32_t>(bin.size()));
    put_u32(out, 0x004E4942);  // "BIN\0"
    out += bin;
  }
  return out;
}

}  // namespace tavik::visual::testing
