#pragma once
// The terminals' activity as the rest of the engine reads it: what each
// terminal reports for the chat it serves, and the table of terminals that
// the session-activity tracker copies each chat's activity state onto.
// Owned by the terminals service; the tracker above it only fills it in.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "proto/program_status.hpp"

namespace tavik::engine {

// One terminal's report, with the chat the terminal serves.
using ChatTerminalActivity = std::pair<std::string, proto::TerminalActivity>;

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

}  // namespace tavik::engine
