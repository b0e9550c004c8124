#include "search/fuzzy.hpp"

namespace tavik::search {
namespace {

constexpr std::int64_t kMatch = 16;
constexpr std::int64_t kBoundary = 10;
constexpr std::int64_t kCamel = 8;
constexpr std::int64_t kConsecutive = 6;
constexpr std::int64_t kFirstOfName = 12;
constexpr std::int64_t kGapStart = 3;
constexpr std::int64_t kGapExtend = 1;
constexpr std::int64_t kInName = 40;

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

// Whether `term` is a subsequence of `text`: one plain pass, which is all
// most paths of a large tree ever need, since most do not match.
bool holds_in_order(std::string_view text, std::string_view term, bool exact) {
  std::size_t t = 0;
  if (exact) {
    for (char c : text)
      if (c == term[t] && ++t == term.size()) return true;
  } else {
    for (char c : text)
      if (lower(c) == term[t] && ++t == term.size()) return true;
  }
  return false;
}

// The score of `term` as a subsequence of `text` from `from`: the first
// place it completes, tightened from the back, then scored. None when it is
// not a subsequence.
std::optional<std::int64_t> match_in(std::string_view text, std::size_t from, std::string_view term, bool exact,
                                     std::size_t name_start) {
  auto eq = [exact](char a, char b) { return exact ? a == b : lower(a) == b; };
  std::size_t t = 0;
  std::size_t end = from;
  for (std::size_t i = from; i < text.size() && t < term.size(); ++i) {
    if (eq(text[i], term[t])) {
      ++t;
      end = i;
    }
  }
  if (t < term.size()) return std::nullopt;
  // Back from the end, the latest start that still holds the term.
  std::size_t start = end;
  for (std::size_t i = end + 1, k = term.size(); i-- > from && k > 0;) {
    if (eq(text[i], term[k - 1])) {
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
    if (!eq(text[i], term[k])) continue;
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
    if (!term.exact_case) {
      for (auto& c : term.text) c = lower(c);
    }
    out.kinds_ |= kinds_of(term.text);
    out.terms_.push_back(std::move(term));
  }
  return out;
}

std::uint32_t FuzzyQuery::kinds_of(std::string_view text) {
  std::uint32_t kinds = 0;
  for (const char c : text) {
    const char l = lower(c);
    if (l >= 'a' && l <= 'z')
      kinds |= 1u << (l - 'a');
    else if (l >= '0' && l <= '9')
      kinds |= 1u << (26 + (l - '0') / 2);
    else
      kinds |= 1u << 31;
  }
  return kinds;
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

std::optional<std::int64_t> FuzzyQuery::score(std::string_view path) const {
  // A term that is nowhere in the path ends it here, before the dearer
  // passes below look for the best place of each.
  for (const auto& term : terms_) {
    if (!holds_in_order(path, term.text, term.exact_case)) return std::nullopt;
  }
  const auto slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::int64_t total = 0;
  for (const auto& term : terms_) {
    // A term found in the file name beats one spread over the folders.
    auto in_name = match_in(path, name_start, term.text, term.exact_case, name_start);
    if (in_name) {
      total += *in_name + kInName;
      continue;
    }
    auto anywhere = match_in(path, 0, term.text, term.exact_case, name_start);
    if (!anywhere) return std::nullopt;
    total += *anywhere;
  }
  // Of equal matches, the shorter path is the likelier one.
  return total * 16 - static_cast<std::int64_t>(path.size());
}

}  // namespace tavik::search
