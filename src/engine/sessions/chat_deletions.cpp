#include "engine/sessions/chat_deletions.hpp"

#include <algorithm>
#include <iterator>

#include "base/log.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine::chat_deletions {

namespace {
constexpr std::string_view kTarget = "tavik_engine::sessions";
}

ChatIds chat_ids(const std::vector<proto::Chat>& chats) {
  ChatIds ids;
  for (const auto& chat : chats) ids.insert(chat.id);
  return ids;
}

std::vector<std::string> left(const ChatIds& before, const ChatIds& now) {
  std::vector<std::string> gone;
  std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(gone));
  return gone;
}

void log_ending(std::string_view chat_id) {
  TAVIK_LOG_INFO(kTarget, "chat deleted; ending its run", {"chat", chat_id});
}

void forget_journal(store::RunJournal* journal, std::string_view chat_id) {
  if (journal != nullptr) journal->remove_chat(chat_id);
}

}  // namespace tavik::engine::chat_deletions
