#pragma once
// Fuzzy matching of file paths as a person types a few letters of a name:
// every term of the query (terms are separated by spaces) must appear in
// the path as a subsequence; matches in the file name, at word starts
// (after "/", "_", "-", ".", a space or a lower-to-upper case step) and in
// runs score higher, gaps and long paths lower. A term without capitals
// matches either case; one with a capital matches exactly.
//
//   FuzzyQuery q = FuzzyQuery::parse("wsfil");
//   q.score("src/engine/workspace/workspace_files.cpp");   // some score
//   q.score("README.md");                                   // none

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::search {

class FuzzyQuery {
 public:
  static FuzzyQuery parse(std::string_view query);
  bool empty() const { return terms_.empty(); }
  // The score of `path` ("/"-separated), larger is better; none when a term
  // does not match.
  std::optional<std::int64_t> score(std::string_view path) const;

  // The kinds of character standing at word starts, the only places a
  // character earns a bonus: after a separator (or first), and capitals
  // after a small letter or digit.
  struct Starts {
    std::uint32_t after_separator = 0;
    std::uint32_t camel = 0;
  };
  // What a caller keeps of each path so that a query can tell it cannot
  // match, or bound its score, without reading it: the kinds of character
  // (case aside, one bit each, `kinds_of`) the path and its file name hold,
  // those standing after a separator there, and those at a capital in the
  // path (its name's taken as the same: rare, and a looser bound).
  struct Kinds {
    std::uint32_t path = 0;
    std::uint32_t name = 0;
    std::uint32_t path_separated = 0;
    std::uint32_t name_separated = 0;
    std::uint32_t camel = 0;
    Starts path_starts() const { return {path_separated, camel}; }
    Starts name_starts() const { return {name_separated, camel}; }
  };
  // Of `path`, whose file name starts at `name_start` (after its last "/").
  static Kinds kinds_of_path(std::string_view path, std::size_t name_start);

  // The most `score` can give a path of `length` bytes with these kinds,
  // told without reading it; none when a term cannot hold there.
  std::optional<std::int64_t> most(const Kinds& kinds, std::size_t length) const;
  // Whether that most falls below `reach` (the path holding every kind of
  // the query), told first by a bound that does not ask where the
  // characters stand: most paths a long list holds are told by it alone.
  bool out_of_reach(const Kinds& kinds, std::size_t length, std::int64_t reach) const;

  // Where the terms of a query hold in a path, told without scoring them
  // (a pass over the file name, and one over the path for a term not in
  // it), and the most `score` can give the path from there.
  struct Held {
    std::int64_t most = 0;
    std::size_t name_start = 0;
    std::uint64_t in_name = 0;  // bit t: term t holds in the file name (the first 64 terms)
  };
  // None exactly when `score` gives none. A caller holding enough paths
  // better than `most` skips this one; else `score(path, held)` is the
  // path's score.
  std::optional<Held> hold(std::string_view path) const;
  // The same, told where the path's file name starts and the path's kinds.
  std::optional<Held> hold(std::string_view path, std::size_t name_start, const Kinds& kinds) const;
  std::int64_t score(std::string_view path, const Held& held) const;

  // The kinds of character a text holds, case aside, one bit each: a
  // path lacking a kind the query holds cannot match it.
  static std::uint32_t kinds_of(std::string_view text);
  std::uint32_t kinds() const { return kinds_; }

  // Whether every path this query matches, `wider` matches too: each of
  // its terms begins one of ours, in the same place, asking no more of
  // case (as when a key is typed after `wider`, or a space and a term).
  bool narrows(const FuzzyQuery& wider) const;

 private:
  struct Term {
    std::string text;
    bool exact_case = false;
    // Per character of `text`: what to OR into a path's character before
    // comparing (0x20 for a letter matched in either case, which `text`
    // holds in lower case), so that either case compares in one step.
    std::string fold;
    std::uint32_t kinds = 0;  // of `text`
    // The most the term scores where characters of its kinds stand at
    // `starts`.
    std::int64_t most(const Starts& starts) const;
    // What `most` adds up: the most with no character at a word start, and
    // what the characters of each kind gain where that kind stands at a
    // start after a separator, at a capital, and (a correction, which may
    // be negative) at both.
    std::int64_t most_unplaced = 0;
    std::int64_t most_anywhere = 0;  // wherever its characters stand
    struct Gain {
      std::uint32_t kinds = 0;             // those with a gain
      std::array<std::int64_t, 32> by{};  // per kind (bit), for all its characters
      std::int64_t over(std::uint32_t present) const;
    };
    Gain separated, camel, both;
  };
  static void add_gains(Term& term);
  std::vector<Term> terms_;
  std::uint32_t kinds_ = 0;
};

}  // namespace tavik::search
