#pragma once
// This device's chats that have a working folder, as a scan pass asks about
// them: a chat's folder by its id, and the deepest chat folder that holds a
// given folder (the project a server runs in). The engine keeps it current
// as chats come, go and move, so that a pass looks up the few chats its
// processes name instead of going over every chat.
//
//   ChatFolders folders({{"c1", "/src/shop"}, {"c2", "/src/shop/web"}});
//   folders.folder_of("c2");                      // "/src/shop/web"
//   folders.deepest_holding("/src/shop/web/app"); // "/src/shop/web"
//   folders.set("c2", std::nullopt);              // c2 left, or lost its folder
//
// Safe to use from any thread; each call answers from one state.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::preview {

class ChatFolders {
 public:
  ChatFolders() = default;
  // A later entry of the same chat replaces an earlier one.
  explicit ChatFolders(const std::vector<std::pair<std::string, std::filesystem::path>>& chats);
  ChatFolders(const ChatFolders&) = delete;
  ChatFolders& operator=(const ChatFolders&) = delete;

  // Gives the chat its folder; none, or an empty one, takes the chat out.
  void set(std::string_view chat_id, const std::optional<std::filesystem::path>& folder);
  // Holds `chats` alone, as the constructor takes them; in one step, so
  // that no look-up meanwhile finds none.
  void assign(const std::vector<std::pair<std::string, std::filesystem::path>>& chats);

  bool has(std::string_view chat_id) const;
  std::optional<std::filesystem::path> folder_of(std::string_view chat_id) const;
  // The chat folder with the most components that `dir` is or lies below,
  // component by component; none when no chat's folder holds it.
  std::optional<std::filesystem::path> deepest_holding(const std::filesystem::path& dir) const;
  std::size_t size() const;

 private:
  void set_locked(std::string_view chat_id, const std::optional<std::filesystem::path>& folder);
  void add_locked(const std::filesystem::path& folder);
  void remove_locked(const std::filesystem::path& folder);

  mutable std::mutex mutex_;  // guards the maps
  std::map<std::string, std::filesystem::path, std::less<>> by_chat_;
  // By the folder's components (a trailing separator dropped): each way of
  // writing those components that some chat's folder has, with how many
  // chats have it.
  std::map<std::string, std::map<std::string, std::size_t>, std::less<>> folders_;
};

}  // namespace tavik::preview
