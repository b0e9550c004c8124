#pragma once
// The skills a chat can use: SKILL.md files in the skills folders of the
// person's home and of every folder from the chat's working directory up to
// its repository root, one record per name.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavik::harness {

struct HarnessSkill {
  std::string name;  // unique within one listing
  std::string path;  // the skill file as found, invalid UTF-8 replaced
  std::string description;
  std::optional<std::string> command;
  bool user_invocable = true;

  friend bool operator==(const HarnessSkill&, const HarnessSkill&) = default;
};

namespace skills {

// The skill folder names searched under each folder, in order: a later one
// replaces a skill of the same name found in an earlier one.
inline constexpr const char* kFolderNames[] = {".agents/skills", ".codex/skills"};
inline constexpr int kMaxDepth = 12;
inline constexpr std::size_t kEntryBudget = 4096;
inline constexpr std::uintmax_t kMaxSkillFile = 256 * 1024;

// The skills folders searched, in order: the home folder's, then those of
// the working directory and its parents up to the repository root (the
// first folder holding ".git"), the home folder or the root, outermost
// first.
std::vector<std::filesystem::path> folders(const std::filesystem::path& cwd, const std::filesystem::path& home);

// Every skill found, sorted by name in byte order; nothing searched when
// `skip_folders`. Unreadable folders and files are left out (and logged);
// never fails. Blocking.
std::vector<HarnessSkill> discover_at(bool skip_folders, const std::filesystem::path& cwd,
                                      const std::filesystem::path& home);

// `discover_at` on `blocking` with the home folder of `home_or_current_dir`;
// a failure of that task gives its text.
boost::asio::awaitable<std::expected<std::vector<HarnessSkill>, std::string>> discover(
    boost::asio::any_io_executor blocking, std::filesystem::path cwd, bool skip_folders);

}  // namespace skills
}  // namespace tavik::harness
