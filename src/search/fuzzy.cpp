#include "search/fuzzy.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavik::search {
namespace {

constexpr std::int64_t kMatch = 16;
constexpr std::int64_t kBoundary = 10;
constexpr std::int64_t kCamel = 8;
static_assert(kBoundary != kCamel, "a place's bonus tells which word start it is");
constexpr std::int64_t kConsecutive = 6;
constexpr std::int64_t kFirstOfName = 12;
constexpr std::int64_t kGapStart = 3;
constexpr std::int64_t kGapExtend = 1;
constexpr std::int64_t kInName = 40;
// Of the terms' total, per byte of the path (the shorter the likelier).
constexpr std::int64_t kTermsOverLength = 16;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_separator(char c) { return c == '/' || c == '_' || c == '-' || c == '.' || c == ' '; }

// The bonus of matching the character at `i` of `text`.
std::int64_t position_bonus(std::string_view text, std::size_t i) {
  if (i == 0) return kBoundary;
  const char before = text[i - 1];
  if (is_separator(before)) return kBoundary;
  if (is_upper(text[i]) && is_lower_or_digit(before)) return kCamel;
  return 0;
}

// The kind of one character, case aside (FuzzyQuery::kinds_of).
std::uint32_t kind_of(char c) {
  const char l = lower(c);
  if (l >= 'a' && l <= 'z') return 1u << (l - 'a');
  if (l >= '0' && l <= '9') return 1u << (26 + (l - '0') / 2);
  return 1u << 31;
}

// Whether `text[i]` is the term's character `k`: `fold` folds a letter of
// either case onto the term's lower case, leaving other bytes as they are.
bool same(char c, std::string_view term, std::string_view fold, std::size_t k) {
  return static_cast<char>(c | fold[k]) == term[k];
}

// Where `term` completes as a subsequence of `text` from `from`, each of
// its characters taken at its first place after the one before: the place
// of its last character, npos when it does not. Sixteen bytes a step where
// the processor compares them at once: most paths of a large tree are
// looked at this way and no further.
std::size_t first_end(std::string_view text, std::size_t from, std::string_view term, std::string_view fold) {
  std::size_t at = from;
  std::size_t k = 0;
#if defined(__SSE2__)
  __m128i want = _mm_set1_epi8(term[0]);
  __m128i folding = _mm_set1_epi8(fold[0]);
  while (at + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(bytes, folding), want));
    if (hits == 0) {
      at += 16;
      continue;
    }
    at += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    if (++k == term.size()) return at;
    ++at;
    want = _mm_set1_epi8(term[k]);
    folding = _mm_set1_epi8(fold[k]);
  }
#endif
  for (; at < text.size(); ++at)
    if (same(text[at], term, fold, k) && ++k == term.size()) return at;
  return std::string_view::npos;
}

// Whether `term` is a subsequence of `text`.
bool holds_in_order(std::string_view text, std::string_view term, std::string_view fold) {
  return first_end(text, 0, term, fold) != std::string_view::npos;
}

// The score of `term` as a subsequence of `text` from `from`: the first
// place it completes, tightened from the back, then scored. None when it is
// not a subsequence.
std::optional<std::int64_t> match_in(std::string_view text, std::size_t from, std::string_view term,
                                     std::string_view fold, std::size_t name_start) {
  const std::size_t end = first_end(text, from, term, fold);
  if (end == std::string_view::npos) return std::nullopt;
  // Back from the end, the latest start that still holds the term.
  std::size_t start = end;
  for (std::size_t i = end + 1, k = term.size(); i-- > from && k > 0;) {
    if (same(text[i], term, fold, k - 1)) {
      --k;
      start = i;
      if (k == 0) break;
    }
  }
  // Forward again over [start, end], scoring.
  std::int64_t score = 0;
  std::size_t k = 0;
  std::optional<std::size_t> last;
  for (std::size_t i = start; i <= end && k < term.size(); ++i) {
    if (!same(text[i], term, fold, k)) continue;
    score += kMatch + position_bonus(text, i);
    if (i == name_start) score += kFirstOfName;
    if (last) {
      const std::size_t gap = i - *last - 1;
      if (gap == 0) {
        score += kConsecutive;
      } else {
        score -= kGapStart + static_cast<std::int64_t>(gap - 1) * kGapExtend;
      }
    }
    last = i;
    ++k;
  }
  return score;
}

}  // namespace

// The most each character of a term scores, by whether its kind stands in
// the path after a separator (s) and at a capital (c): the first one
// scores its place's bonus; one after a separator of the term, run on from
// it, the separator's bonus; one after any other character either runs on
// from it (a capital's bonus at most) or leaves a gap and scores its
// place's bonus.
void FuzzyQuery::add_gains(Term& term) {
  for (std::size_t k = 0; k < term.text.size(); ++k) {
    const auto at = [](bool s, bool c) { return s ? kBoundary : c ? kCamel : 0; };
    const auto most = [&](bool s, bool c) -> std::int64_t {
      if (k == 0) return kMatch + at(s, c);
      const std::int64_t gap = kMatch - kGapStart + at(s, c);
      if (is_separator(term.text[k - 1])) return std::max(kMatch + kConsecutive + (s ? kBoundary : 0), gap);
      return std::max(kMatch + kConsecutive + (c ? kCamel : 0), gap);
    };
    const std::int64_t none = most(false, false);
    const std::int64_t s = most(true, false) - none;
    const std::int64_t c = most(false, true) - none;
    const std::int64_t sc = most(true, true) - none - s - c;
    const std::uint32_t kind = kind_of(term.text[k]);
    const auto bit = static_cast<std::size_t>(__builtin_ctz(kind));
    term.most_unplaced += none;
    for (auto [gain, by] : {std::pair{&term.separated, s}, std::pair{&term.camel, c}, std::pair{&term.both, sc}}) {
      if (by == 0) continue;
      gain->kinds |= kind;
      gain->by[bit] += by;
    }
  }
}

FuzzyQuery FuzzyQuery::parse(std::string_view query) {
  FuzzyQuery out;
  while (!query.empty()) {
    const auto space = query.find(' ');
    std::string_view word = query.substr(0, space);
    query = space == std::string_view::npos ? std::string_view() : query.substr(space + 1);
    if (word.empty()) continue;
    Term term;
    for (char c : word) {
      if (is_upper(c)) term.exact_case = true;
    }
    term.text = std::string(word);
    term.fold.assign(term.text.size(), '\0');
    if (!term.exact_case) {
      for (std::size_t k = 0; k < term.text.size(); ++k) {
        term.text[k] = lower(term.text[k]);
        if (term.text[k] >= 'a' && term.text[k] <= 'z') term.fold[k] = 0x20;
      }
    }
    term.kinds = kinds_of(term.text);
    add_gains(term);
    term.most_anywhere = term.most({~0u, ~0u});
    out.kinds_ |= term.kinds;
    out.terms_.push_back(std::move(term));
  }
  return out;
}

std::uint32_t FuzzyQuery::kinds_of(std::string_view text) {
  std::uint32_t kinds = 0;
  for (const char c : text) kinds |= kind_of(c);
  return kinds;
}

FuzzyQuery::Kinds FuzzyQuery::kinds_of_path(std::string_view path, std::size_t name_start) {
  Kinds kinds;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::uint32_t kind = kind_of(path[i]);
    const std::int64_t bonus = position_bonus(path, i);
    const std::uint32_t separated = bonus == kBoundary ? kind : 0;
    kinds.path |= kind;
    kinds.path_separated |= separated;
    if (bonus == kCamel) kinds.camel |= kind;
    if (i >= name_start) {
      kinds.name |= kind;
      kinds.name_separated |= separated;
    }
  }
  return kinds;
}

std::int64_t FuzzyQuery::Term::Gain::over(std::uint32_t present) const {
  std::int64_t sum = 0;
  for (std::uint32_t bits = present & kinds; bits != 0; bits &= bits - 1)
    sum += by[static_cast<std::size_t>(__builtin_ctz(bits))];
  return sum;
}

std::int64_t FuzzyQuery::Term::most(const Starts& starts) const {
  std::int64_t total = most_unplaced + separated.over(starts.after_separator) + camel.over(starts.camel) +
                       both.over(starts.after_separator & starts.camel);
  // The file name's first character stands after a separator.
  if ((starts.after_separator & kinds) != 0) total += kFirstOfName;
  return total;
}

std::optional<std::int64_t> FuzzyQuery::most(const Kinds& kinds, std::size_t length) const {
  if ((kinds.path & kinds_) != kinds_) return std::nullopt;
  std::int64_t total = 0;
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    const Term& term = terms_[t];
    // Past the first 64 terms, `score` looks in the file name first
    // whatever `hold` found, and adds the name's bonus where it holds.
    if (t >= 64) {
      total += term.most(kinds.path_starts()) + kInName;
      continue;
    }
    const std::int64_t in_path = term.most(kinds.path_starts());
    total += (kinds.name & term.kinds) == term.kinds ? std::max(term.most(kinds.name_starts()) + kInName, in_path)
                                                      : in_path;
  }
  return total * kTermsOverLength - static_cast<std::int64_t>(length);
}

bool FuzzyQuery::out_of_reach(const Kinds& kinds, std::size_t length, std::int64_t reach) const {
  std::int64_t loose = 0;
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    const Term& term = terms_[t];
    const bool may_be_in_name = t >= 64 || (kinds.name & term.kinds) == term.kinds;
    loose += term.most_anywhere + (may_be_in_name ? kInName : 0);
  }
  if (loose * kTermsOverLength - static_cast<std::int64_t>(length) < reach) return true;
  return *most(kinds, length) < reach;
}

bool FuzzyQuery::narrows(const FuzzyQuery& wider) const {
  if (wider.terms_.size() > terms_.size()) return false;
  for (std::size_t i = 0; i < wider.terms_.size(); ++i) {
    const Term& ours = terms_[i];
    const Term& theirs = wider.terms_[i];
    // The text of a term without capitals is lower-cased, so a term of
    // ours that begins with it holds those letters lower-cased too, which
    // either case of matching finds wherever ours matches.
    if (theirs.exact_case && !ours.exact_case) return false;
    if (!std::string_view(ours.text).starts_with(theirs.text)) return false;
  }
  return true;
}

std::optional<FuzzyQuery::Held> FuzzyQuery::hold(std::string_view path) const {
  const auto slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  return hold(path, name_start, kinds_of_path(path, name_start));
}

std::optional<FuzzyQuery::Held> FuzzyQuery::hold(std::string_view path, std::size_t name_start,
                                                 const Kinds& kinds) const {
  Held held;
  held.name_start = name_start;
  const std::string_view name = path.substr(held.name_start);
  std::int64_t total = 0;
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    const Term& term = terms_[t];
    // A term found in the file name is scored there, with its bonus; else
    // over the whole path.
    if (t < 64 && (kinds.name & term.kinds) == term.kinds && holds_in_order(name, term.text, term.fold)) {
      total += term.most(kinds.name_starts()) + kInName;
      held.in_name |= std::uint64_t{1} << t;
    } else if (holds_in_order(path, term.text, term.fold)) {
      total += term.most(kinds.path_starts()) + (t < 64 ? 0 : kInName);
    } else {
      return std::nullopt;
    }
  }
  held.most = total * kTermsOverLength - static_cast<std::int64_t>(path.size());
  return held;
}

std::int64_t FuzzyQuery::score(std::string_view path, const Held& held) const {
  std::int64_t total = 0;
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    const Term& term = terms_[t];
    const bool in_name = t < 64 ? (held.in_name >> t & 1) != 0 : true;
    // A term found in the file name beats one spread over the folders.
    if (in_name) {
      if (auto s = match_in(path, held.name_start, term.text, term.fold, held.name_start)) {
        total += *s + kInName;
        continue;
      }
    }
    total += match_in(path, 0, term.text, term.fold, held.name_start).value_or(0);
  }
  // Of equal matches, the shorter path is the likelier one.
  return total * kTermsOverLength - static_cast<std::int64_t>(path.size());
}

std::optional<std::int64_t> FuzzyQuery::score(std::string_view path) const {
  const auto held = hold(path);
  if (!held) return std::nullopt;
  return score(path, *held);
}

}  // namespace tavik::search
