#pragma once
// Follows the sessions' and terminals' activity into the workspace. Nothing
// is ever active in this engine, so it runs no task.

#include <memory>

namespace tavik::engine {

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
