/*
 * Computes the insertions and deletions that turn one character sequence into another. diff_chars
 * starts Differ::run on the full ranges; run trims what matches at both ends, asks middle for a
 * stretch on an optimal path, and recurses on either side of it until one range is empty. The
 * edits collect in one output vector shared by the whole recursion.
 */
#include "crdt/text_diff.hpp"

namespace tavik::crdt::detail {

namespace {

struct Snake {
  long x, y, u, v;
};

class Differ {
 public:
  Differ(const char32_t* a, const char32_t* b, std::vector<TextEdit>& out) : a_(a), b_(b), out_(out) {}

  // Diffs a[a0, a1) against b[b0, b1).
  void run(long a0, long a1, long b0, long b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1) {
      if (b0 < b1) emit(true, a0, b0, b1 - b0);
      return;
    }
    if (b0 == b1) {
      emit(false, a0, b0, a1 - a0);
      return;
    }
    Snake s = middle(a0, a1, b0, b1);
    if (s.x < 0) {  // cannot happen for valid input; stay correct regardless
      emit(false, a0, b0, a1 - a0);
      emit(true, a1, b0, b1 - b0);
      return;
    }
    // Going left before right keeps the edits ordered by old position. For "abc" and "axc",
    // trimming leaves "b" against "x" and middle returns (2,1) for both ends: the left call
    // deletes one character at 1, the right call inserts one at old position 2.
    run(a0, s.x, b0, s.y);
    run(s.u, a1, s.v, b1);
  }

 private:
  void emit(bool insert, long old_pos, long new_pos, long len) {
    out_.push_back(TextEdit{insert, static_cast<std::size_t>(old_pos), static_cast<std::size_t>(new_pos),
                            static_cast<std::size_t>(len)});
  }

  // The middle snake of an optimal path, for texts with no common prefix or
  // suffix and neither empty (so the distance is at least 2 and both halves
  // around the snake are smaller problems).
  Snake middle(long a0, long a1, long b0, long b1) {
    const long n = a1 - a0, m = b1 - b0;
    const long delta = n - m;
    const bool odd = (delta & 1) != 0;
    const long max = (n + m + 1) / 2 + 1;
    vf_.assign(2 * max + 3, 0);
    vb_.assign(2 * max + 3, 0);
    // Shifts diagonals, which can be negative, to valid indices, with one spare slot at each end
    // for the neighbour reads. For n = 3 and m = 2, max is 4, off is 5 and slots 0 to 10 stand for
    // diagonals -5 to 5.
    const long off = max + 1;
    for (long d = 0; d <= max; ++d) {
      for (long k = -d; k <= d; k += 2) {
        // Continues from the neighbour that got further: from k + 1 by inserting (x stays), from k
        // - 1 by deleting (x grows by one).
        long x = (k == -d || (k != d && vf_[off + k - 1] < vf_[off + k + 1])) ? vf_[off + k + 1]
                                                                            : vf_[off + k - 1] + 1;
        long y = x - k;
        const long x0 = x, y0 = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf_[off + k] = x;
        const long kr = delta - k;
        // When delta is odd the searches first meet in the forward pass, where vb_ still holds
        // round d - 1, hence the narrower bounds.
        if (odd && kr >= -(d - 1) && kr <= d - 1 && vf_[off + k] + vb_[off + kr] >= n)
          return Snake{a0 + x0, b0 + y0, a0 + x, b0 + y};
      }
      for (long kr = -d; kr <= d; kr += 2) {
        long x = (kr == -d || (kr != d && vb_[off + kr - 1] < vb_[off + kr + 1])) ? vb_[off + kr + 1]
                                                                                : vb_[off + kr - 1] + 1;
        long y = x - kr;
        const long x0 = x, y0 = y;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        vb_[off + kr] = x;
        const long k = delta - kr;
        // Backward reaches count from the ends, so the searches meet once both together cover n.
        if (!odd && k >= -d && k <= d && vf_[off + k] + vb_[off + kr] >= n)
          return Snake{a1 - x, b1 - y, a1 - x0, b1 - y0};
      }
    }
    return Snake{-1, -1, -1, -1};
  }

  const char32_t* a_;
  const char32_t* b_;
  std::vector<TextEdit>& out_;
  // Overwritten by each call of middle; run can recurse because the snake was returned by value.
  std::vector<long> vf_, vb_;
};

}  // namespace

std::vector<TextEdit> diff_chars(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<TextEdit> out;
  Differ d(a.data(), b.data(), out);
  d.run(0, static_cast<long>(a.size()), 0, static_cast<long>(b.size()));
  return out;
}

}  // namespace tavik::crdt::detail
