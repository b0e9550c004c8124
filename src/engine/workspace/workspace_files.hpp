#pragma once
// Reading, editing and watching the files of the workspace's checkouts.
// This engine watches no file.

#include <memory>
#include <string>

namespace tavik::engine {

class Repos;
class WorkspaceHost;

class WorkspaceFiles {
 public:
  static std::shared_ptr<WorkspaceFiles> create(std::shared_ptr<Repos>, std::shared_ptr<WorkspaceHost>,
                                                std::string) {
    return std::shared_ptr<WorkspaceFiles>(new WorkspaceFiles());
  }
  // Stops every watch and waits for its tasks.
  void shutdown() {}

 private:
  WorkspaceFiles() = default;
};

}  // namespace tavik::engine
