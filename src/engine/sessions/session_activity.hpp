#pragma once
// Follows the sessions' and terminals' activity into the workspace. Nothing
// is ever active in this engine, so it runs no task.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "proto/entities.hpp"
#include "proto/program_status.hpp"

namespace tavik::engine {

namespace session_activity {

// One terminal's report, with the chat the terminal serves.
using ChatTerminalActivity = std::pair<std::string, proto::TerminalActivity>;

// This device's per-chat activity: the sessions keyed by chat id (the later
// of two with one chat id wins), each chat's terminal report merged in
// (a chat with a report but no session gets an idle entry), in chat-id
// order. A working or blocked report counts as active now; any other as of
// its own time. The entry's update time is the latest of these.
std::vector<proto::Session> compute(std::string_view device_id, const std::vector<proto::Session>& sessions,
                                    const std::vector<ChatTerminalActivity>& activities, base::Timestamp now);

// A terminal as the activity copy sees it: the chat it is bound to and its
// copy of that chat's activity state (the chat row's last-message time).
struct BoundTerminal {
  std::mutex mutex;  // guards the two below; taken after TerminalTable::mutex
  std::optional<std::string> chat_id;
  std::optional<base::Timestamp> chat_activity;
};

// The device's terminals and how their activity is published.
struct TerminalTable {
  std::mutex mutex;  // guards terminals; taken before any terminal's
  std::vector<std::shared_ptr<BoundTerminal>> terminals;
  std::function<void()> publish_activity;  // called with no lock held
};

// Copies each chat's activity state onto the terminals bound to it and
// clears the copies of terminals whose chat is not in `chats` (all of them
// when `chats` is empty); publishes the terminals' activity once when
// anything changed. True when it published.
bool sync_terminals(TerminalTable& terminals, const std::vector<proto::Chat>& chats);

}  // namespace session_activity

class SessionsEngine;
class Terminals;
class WorkspaceHost;

class SessionActivity {
 public:
  static std::shared_ptr<SessionActivity> spawn(std::shared_ptr<SessionsEngine>, std::shared_ptr<Terminals>,
                                                std::shared_ptr<WorkspaceHost>) {
    return std::shared_ptr<SessionActivity>(new SessionActivity());
  }
  // Cancels the task and waits for it.
  void shutdown() {}

 private:
  SessionActivity() = default;
};

}  // namespace tavik::engine
