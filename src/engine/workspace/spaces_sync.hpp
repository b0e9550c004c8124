#pragma once
// Keeps the workspace's spaces in step with the repositories on disk. This
// engine tracks no space, so it runs no task.

#include <memory>
#include <string>

namespace tavik::engine {

class Repos;
class WorkspaceHost;

class SpacesSync {
 public:
  static std::shared_ptr<SpacesSync> start(std::shared_ptr<Repos>, std::shared_ptr<WorkspaceHost>, std::string) {
    return std::shared_ptr<SpacesSync>(new SpacesSync());
  }
  void shutdown() {}

 private:
  SpacesSync() = default;
};

}  // namespace tavik::engine
