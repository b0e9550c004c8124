#pragma once
// Per-repository settings of the profile. This engine keeps none.

#include <filesystem>
#include <memory>
#include <mutex>

#include "engine/core/error.hpp"

namespace tavik::engine {

class Auth;

class RepoConfigStore {
 public:
  // The store of `profile_dir`, which follows the sign-in state of `auth`.
  [[nodiscard]] static EngineResult<std::shared_ptr<RepoConfigStore>> open(const std::filesystem::path& profile_dir,
                                                             std::shared_ptr<Auth> auth) {
    return std::shared_ptr<RepoConfigStore>(new RepoConfigStore(profile_dir, std::move(auth)));
  }

 private:
  RepoConfigStore(std::filesystem::path dir, std::shared_ptr<Auth> auth) : dir_(std::move(dir)), auth_(std::move(auth)) {}
  const std::filesystem::path dir_;
  const std::shared_ptr<Auth> auth_;
};

}  // namespace tavik::engine
