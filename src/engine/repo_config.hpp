/*
 * Holds the profile folder and a shared handle to the auth object; opening touches no file, and a
 * later follow_auth replaces the earlier handle under the lock.
 */
#pragma once
// Per-repository settings of the profile. None are kept yet.

#include <filesystem>
#include <memory>
#include <mutex>

#include "engine/error.hpp"

namespace tavik::engine {

class Auth;

class RepoConfigStore {
 public:
  static EngineResult<std::shared_ptr<RepoConfigStore>> open(const std::filesystem::path& profile_dir) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<RepoConfigStore>(new RepoConfigStore(profile_dir));
  }
  void follow_auth(std::shared_ptr<Auth> auth) {
    std::lock_guard l(mutex_);
    auth_ = std::move(auth);
  }

 private:
  explicit RepoConfigStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::mutex mutex_;  // guards auth_
  std::shared_ptr<Auth> auth_;
};

}  // namespace tavik::engine
