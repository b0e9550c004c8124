/*
 * Predicates that accept or refuse request parameters by length, character set and fixed
 * spellings; they answer with a plain bool, so a caller does not learn which rule failed.
 */
#include "proto/change_request_params.hpp"

#include <algorithm>

#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

// Spelled out as ranges so that the locale has no say and bytes of non-ASCII text fail.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Empty text passes, which is why the callers test for emptiness themselves.
bool made_of(std::string_view text, std::string_view extra) {
  return std::ranges::all_of(text, [extra](char c) { return ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool valid_pr_repository(std::string_view repository) {
  const auto slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = repository.substr(0, slash);
  const auto name = repository.substr(slash + 1);
  const auto part = [](std::string_view p) { return !p.empty() && p != "." && p != ".." && made_of(p, "-._"); };
  return part(owner) && part(name);  // a second "/" fails the name's characters
}

bool valid_page_cursor(std::string_view cursor) {
  return !cursor.empty() && cursor.size() <= 256 && made_of(cursor, "+-/:=_");
}

bool valid_node_id(std::string_view id) { return !id.empty() && id.size() <= 200 && made_of(id, "-=_"); }

// The size is taken before trimming, so surrounding blanks count towards the limit.
bool valid_comment_body(std::string_view body) { return body.size() <= 60000 && !unicode::trim(body).empty(); }

bool valid_review_line(const ReviewLine& line) {
  // The side is compared by case ("left" fails), the commit is not; an abbreviated commit fails on
  // its length.
  return !line.path.empty() && line.path.size() <= 4096 && !line.path.starts_with('/') &&
         line.path.find('\0') == std::string::npos && line.path.find('\n') == std::string::npos && line.line != 0 &&
         (line.side == "LEFT" || line.side == "RIGHT") && line.commit_id.size() == 40 &&
         std::ranges::all_of(line.commit_id, hex_digit);
}

}  // namespace tavik::proto
