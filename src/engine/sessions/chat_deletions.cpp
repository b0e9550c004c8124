/*
 * Holds the steps of the deletion follower that need no engine type, so the header's templates can
 * do without the journal's definition.
 */
#include "engine/sessions/chat_deletions.hpp"

#include "base/log.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine::chat_deletions {

namespace {
constexpr std::string_view kTarget = "tavik_engine::sessions";
}

ChatKeys<std::monostate> every_chat() {
  // The value is present for any chat, so none is filtered out.
  return ChatKeys<std::monostate>([](const proto::Chat&) { return std::optional<std::monostate>(std::in_place); });
}

void log_ending(std::string_view chat_id) {
  TAVIK_LOG_INFO(kTarget, "chat deleted; ending its run", {"chat", chat_id});
}

void forget_journal(store::RunJournal* journal, std::string_view chat_id) {
  if (journal != nullptr) journal->remove_chat(chat_id);
}

}  // namespace tavik::engine::chat_deletions
