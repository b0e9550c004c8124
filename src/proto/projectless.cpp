#include "proto/projectless.hpp"

#include <chrono>
#include <cstdio>

#include "base/hash.hpp"
#include "proto/unicode.hpp"

namespace tavik::proto {
namespace {

constexpr std::size_t kSuffixLength = 8;
constexpr std::size_t kDigestLength = 8;

std::string utc_date(base::Timestamp now) {
  using namespace std::chrono;
  // Floor to whole days so that instants before 1970 land on the right date.
  const auto days = floor<std::chrono::days>(sys_seconds{seconds{now.seconds}});
  const year_month_day date{days};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

}  // namespace

bool is_home_cwd(std::string_view cwd) {
  const std::string_view trimmed = unicode::trim(cwd);
  return trimmed.empty() || trimmed == "~" || trimmed == "~/";
}

std::string scratch_cwd(std::string_view chat_id, base::Timestamp now) {
  std::string suffix;
  for (char c : chat_id)
    if (unicode::is_ascii_alnum(c)) suffix += c;
  if (suffix.size() > kSuffixLength) suffix.erase(0, suffix.size() - kSuffixLength);
  suffix = unicode::ascii_lower(suffix);

  std::string folder(kScratchRoot);
  folder += '/';
  folder += utc_date(now);
  if (!suffix.empty()) {
    folder += '-';
    folder += suffix;
  }
  // The suffix leaves out and folds what makes "a/b" and "a:b", or "Chat-1"
  // and "chat1", two chats: unless it is the whole id, part of the id's
  // digest follows, so that two chats never work in one folder.
  if (suffix != chat_id) {
    folder += '-';
    folder += base::sha256_hex(chat_id).substr(0, kDigestLength);
  }
  return folder;
}

bool is_scratch_cwd(std::string_view cwd) {
  const std::string_view trimmed = unicode::trim(cwd);
  const std::size_t prefix = kScratchRoot.size() + 1;
  if (trimmed.size() < prefix + 1 || !trimmed.starts_with(kScratchRoot) || trimmed[kScratchRoot.size()] != '/')
    return false;
  return trimmed.substr(prefix).find_first_of("/\\") == std::string_view::npos;
}

}  // namespace tavik::proto
