/*
 * Checks request parameters after decoding and clamps a search limit; failures come back as
 * message text, and both query checks share one character count.
 */
#include "proto/workspace_params.hpp"

#include <algorithm>

#include "proto/unicode.hpp"

namespace tavik::proto {

namespace {

// Whether `query` holds at most the searches' number of characters; a
// character is one code point, however many bytes it takes.
bool query_fits(std::string_view query) {
  // No code point takes less than one byte, so a short enough byte length settles it without
  // decoding.
  if (query.size() <= kMaxSearchQueryChars) return true;
  std::size_t chars = 0;
  // 200 two-byte letters (400 bytes) get here and pass; counting stops at the 257th character.
  for (std::size_t pos = 0; pos < query.size(); pos += unicode::decode(query, pos).size)
    if (++chars > kMaxSearchQueryChars) return false;
  return true;
}

std::expected<void, std::string> check_query(std::string_view method, std::string_view query) {
  if (query_fits(query)) return {};
  return std::unexpected(std::string(method) + " query must not exceed " +
                         std::to_string(kMaxSearchQueryChars) + " characters");
}

}  // namespace

std::expected<void, std::string> check_workspace_target(const WorkspaceTarget& target) {
  // Equal presence means both or neither; an id that is present but empty still counts.
  if (target.chat_id.has_value() == target.space_id.has_value())
    return std::unexpected(std::string("workspace target needs exactly one of chatId or spaceId"));
  // A chat id here implies no space id, given the test above.
  if (target.checkout_path && target.chat_id)
    return std::unexpected(std::string("checkoutPath applies only to a space target"));
  return {};
}

std::expected<void, std::string> SearchHomeFoldersRequest::check() const {
  return check_query("SearchHomeFolders", query);
}

std::uint16_t SearchHomeFoldersRequest::effective_limit() const {
  // An explicit 80 becomes 50.
  return limit ? std::min(*limit, kMaxLimit) : kDefaultLimit;
}

std::expected<void, std::string> FileSearchParams::check() const {
  // The wire method's name, not the struct's, begins the error text.
  return check_query("SearchFiles", query);
}

}  // namespace tavik::proto
