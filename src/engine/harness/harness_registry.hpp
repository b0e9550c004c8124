#pragma once
// The harness registry: the agent kinds this engine can run (Codex and the
// mock harness) and the person's preferences among them.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavik::engine {

class HarnessRegistry {
 public:
  explicit HarnessRegistry(std::vector<std::string> kinds) : kinds_(std::move(kinds)) {}
  const std::vector<std::string>& kinds() const { return kinds_; }
  // Reads the person's harness preferences of `data_dir`; this engine keeps
  // none.
  void load_prefs(const std::filesystem::path&) {}

 private:
  std::vector<std::string> kinds_;
};

inline std::shared_ptr<HarnessRegistry> default_registry() {
  return std::make_shared<HarnessRegistry>(std::vector<std::string>{"codex", "mock"});
}

}  // namespace tavik::engine
