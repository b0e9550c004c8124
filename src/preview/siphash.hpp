#pragma once
// SipHash-1-3 with both keys zero, fed piecewise: the fingerprints of one
// discovery scan, compared only with those of other scans of this run.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::preview {

class SipHasher13 {
 public:
  void write(std::string_view bytes) { buffer_.append(bytes); }
  void write_u32(std::uint32_t v) { write_le(v, 4); }
  void write_u64(std::uint64_t v) { write_le(v, 8); }
  std::uint64_t finish() const;

 private:
  void write_le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buffer_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string buffer_;  // hashed whole at the end; scans feed a few KiB at most
};

}  // namespace tavik::preview
