#pragma once
// Background commands that agents and the person start. This engine starts
// none, so none is ever running.

#include <memory>

namespace tavik::engine {

class WorkspaceHost;

class Commands {
 public:
  // The background commands of the chats of `workspace`, which end with
  // their chat.
  static std::shared_ptr<Commands> create(std::shared_ptr<WorkspaceHost> workspace) {
    return std::shared_ptr<Commands>(new Commands(std::move(workspace)));
  }
  bool running() const { return false; }
  // Stops every running command at once and waits for all of them.
  void shutdown() {}

 private:
  explicit Commands(std::shared_ptr<WorkspaceHost> workspace) : workspace_(std::move(workspace)) {}
  const std::shared_ptr<WorkspaceHost> workspace_;
};

}  // namespace tavik::engine
