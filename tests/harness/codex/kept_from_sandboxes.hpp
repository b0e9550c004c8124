#pragma once
// For tests that set the paths kept from sandboxed commands themselves:
// puts back the ones that were kept before.

#include <filesystem>
#include <vector>

#include "harness/codex/app_server.hpp"

namespace tavik::harness::codex {

class RestoreKeptFromSandboxes {
 public:
  RestoreKeptFromSandboxes() = default;
  RestoreKeptFromSandboxes(const RestoreKeptFromSandboxes&) = delete;
  RestoreKeptFromSandboxes& operator=(const RestoreKeptFromSandboxes&) = delete;
  ~RestoreKeptFromSandboxes() {
    keep_unreadable(std::vector<std::filesystem::path>(kept_.hidden.begin(), kept_.hidden.end()),
                    std::vector<std::filesystem::path>(kept_.reachable.begin(), kept_.reachable.end()));
  }

 private:
  KeptFromSandboxes kept_ = unreadable_files();
};

}  // namespace tavik::harness::codex
