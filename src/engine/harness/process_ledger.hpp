#pragma once
// The ledger of agent processes ("agent-processes" in the data directory):
// which agent processes this engine started, so a later engine can find and
// end those left behind. This engine starts no agent process, so attaching
// records nothing and the sweep finds nothing.

#include <filesystem>
#include <memory>

namespace tavik::engine {

class ProcessAttachment {
 public:
  // Attaches this engine to the ledger of `data_dir`; dropping it detaches.
  static std::unique_ptr<ProcessAttachment> attach(const std::filesystem::path& data_dir) {
    return std::unique_ptr<ProcessAttachment>(new ProcessAttachment(data_dir));
  }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  explicit ProcessAttachment(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::filesystem::path data_dir_;
};

// Starts ending the agent processes an earlier engine left, without waiting.
inline void sweep_in_background(const std::filesystem::path&) {}

}  // namespace tavik::engine
