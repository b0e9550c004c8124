#pragma once
// The person's terminal sessions. This engine opens none.

#include <memory>
#include <set>
#include <string>

#include "async/watch.hpp"

namespace tavik::engine {

class Terminals {
 public:
  static std::shared_ptr<Terminals> create() { return std::shared_ptr<Terminals>(new Terminals()); }
  // The chats that own terminal sessions.
  std::set<std::string> chats() const { return {}; }
  bool any_open() const { return false; }
  // Whether any terminal is open, followed as it changes; closed when the
  // terminals service is dropped.
  async::WatchReceiver<bool> watch_state() const { return state_.subscribe(); }
  // Ends every terminal session.
  void shutdown() {}

 private:
  Terminals() = default;
  async::WatchSender<bool> state_{false};
};

}  // namespace tavik::engine
