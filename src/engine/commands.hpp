#pragma once
// Background commands that agents and the person start. None can be started
// yet.

#include <memory>

namespace tavik::engine {

class WorkspaceHost;

class Commands {
 public:
  static std::shared_ptr<Commands> create() { return std::shared_ptr<Commands>(new Commands()); }
  void follow_chats(std::shared_ptr<WorkspaceHost>) {}
  bool running() const { return false; }
  // Stops every running command at once and waits for all of them.
  void shutdown() {}

 private:
  Commands() = default;
};

}  // namespace tavik::engine
