#include "engine/sessions/session_activity.hpp"

#include <algorithm>
#include <map>

namespace tavik::engine::session_activity {

namespace {

bool is_active(proto::ProgramState state) {
  return state == proto::ProgramState::Working || state == proto::ProgramState::Blocked;
}

}  // namespace

std::vector<proto::Session> compute(std::string_view device_id, const std::vector<proto::Session>& sessions,
                                    const std::vector<ChatTerminalActivity>& activities, base::Timestamp now) {
  std::map<std::string, proto::Session, std::less<>> entries;
  for (const auto& session : sessions) entries.insert_or_assign(session.chat_id, session);

  for (const auto& [chat_id, activity] : activities) {
    auto it = entries.find(chat_id);
    if (it == entries.end()) {
      proto::Session fresh;
      fresh.chat_id = chat_id;
      fresh.device_id = std::string(device_id);
      fresh.status = proto::SessionStatus::Idle;
      fresh.updated_at = activity.updated_at;
      it = entries.emplace(chat_id, std::move(fresh)).first;
    }
    proto::Session& entry = it->second;
    entry.terminal_activity = activity;
    const base::Timestamp at = is_active(activity.report.state) ? now : activity.updated_at;
    entry.updated_at = std::max(entry.updated_at, at);
  }

  std::vector<proto::Session> out;
  out.reserve(entries.size());
  for (auto& [_, entry] : entries) out.push_back(std::move(entry));
  return out;
}

bool sync_terminals(TerminalTable& terminals, const std::vector<proto::Chat>& chats) {
  std::map<std::string_view, const std::optional<base::Timestamp>*> by_id;
  for (const auto& chat : chats) by_id.emplace(chat.id, &chat.last_message_at);

  bool changed = false;
  std::function<void()> publish;
  {
    std::lock_guard table(terminals.mutex);
    for (const auto& terminal : terminals.terminals) {
      std::lock_guard lock(terminal->mutex);
      std::optional<base::Timestamp> want;
      if (!chats.empty() && terminal->chat_id) {
        if (auto it = by_id.find(*terminal->chat_id); it != by_id.end()) want = *it->second;
      }
      if (terminal->chat_activity != want) {
        terminal->chat_activity = want;
        changed = true;
      }
    }
    if (changed) publish = terminals.publish_activity;
  }
  if (changed && publish) publish();
  return changed;
}

}  // namespace tavik::engine::session_activity
