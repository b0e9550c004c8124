#pragma once
// A temporary folder that removes itself with everything in it.
#include <filesystem>

namespace tavik::testing {

// The checkout's own folder, and the shared material beside it.
std::filesystem::path source_dir();
std::filesystem::path shared_dir();

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// A folder under the user's cache ("~/.cache/tavik-tests"), for what must
// not lie in the system's temporary folder (Codex warns about a home there);
// removed with everything in it.
class CacheDir {
 public:
  CacheDir();
  CacheDir(const CacheDir&) = delete;
  CacheDir& operator=(const CacheDir&) = delete;
  ~CacheDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavik::testing
