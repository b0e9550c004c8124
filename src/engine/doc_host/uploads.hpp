#pragma once
// The store of attachments the person uploads into chats.

#include <filesystem>
#include <memory>
#include <optional>

namespace tavik::engine {

class Uploads {
 public:
  // Uploads live under `root`; `fallback` is an older folder still read from.
  static std::shared_ptr<Uploads> from_root_with_fallback(std::filesystem::path root,
                                                          std::optional<std::filesystem::path> fallback) {
    return std::shared_ptr<Uploads>(new Uploads(std::move(root), std::move(fallback)));
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  Uploads(std::filesystem::path root, std::optional<std::filesystem::path> fallback)
      : root_(std::move(root)), fallback_(std::move(fallback)) {}
  std::filesystem::path root_;
  std::optional<std::filesystem::path> fallback_;
};

}  // namespace tavik::engine
