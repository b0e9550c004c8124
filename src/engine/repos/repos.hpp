#pragma once
// Repositories and worktrees of this device. This engine tracks none.

#include <filesystem>
#include <memory>
#include <string>

namespace tavik::engine {

inline constexpr std::string_view kScratchReposFile = "scratchrepos.json";

class Repos {
 public:
  static std::shared_ptr<Repos> create(std::filesystem::path data_dir, std::string device_id) {
    return std::shared_ptr<Repos>(new Repos(std::move(data_dir), std::move(device_id)));
  }
  // The list of scratch repositories of chats without a project.
  std::filesystem::path scratch_repos_path() const { return data_dir_ / kScratchReposFile; }
  const std::string& device_id() const { return device_id_; }

 private:
  Repos(std::filesystem::path data_dir, std::string device_id)
      : data_dir_(std::move(data_dir)), device_id_(std::move(device_id)) {}
  std::filesystem::path data_dir_;
  std::string device_id_;
};

}  // namespace tavik::engine
