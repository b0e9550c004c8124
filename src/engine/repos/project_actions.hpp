#pragma once
// The project actions the person defined per repository. This engine keeps
// none.

#include <filesystem>
#include <memory>

#include "engine/core/error.hpp"

namespace tavik::engine {

class ProjectActionsStore {
 public:
  [[nodiscard]] static EngineResult<std::shared_ptr<ProjectActionsStore>> open(const std::filesystem::path& profile_dir) {
    return std::shared_ptr<ProjectActionsStore>(new ProjectActionsStore(profile_dir));
  }

 private:
  explicit ProjectActionsStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace tavik::engine
