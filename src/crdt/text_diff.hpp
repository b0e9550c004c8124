#pragma once
// A minimal character-level difference between two texts (Myers' O(ND)
// algorithm in linear space, run to the end without a time limit). Internal
// to the library.

#include <cstddef>
#include <vector>

namespace tavik::crdt::detail {

struct TextEdit {
  bool insert;            // else a deletion
  std::size_t old_pos;    // where, in the old text
  std::size_t new_pos;    // inserts: where the characters come from in the new text
  std::size_t len;
};

// Edits that turn `a` into `b`, ordered by position in `a`; their total
// length is the edit distance.
std::vector<TextEdit> diff_chars(const std::vector<char32_t>& a, const std::vector<char32_t>& b);

}  // namespace tavik::crdt::detail
