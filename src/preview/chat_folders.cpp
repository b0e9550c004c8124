#include "preview/chat_folders.hpp"

#include <iterator>

namespace tavik::preview {
namespace fs = std::filesystem;

namespace {

// What decides whether a folder holds another: its components, each ended
// by a NUL (which no component holds). A trailing separator, the one empty
// component a path can have, holds nothing more.
std::string components_key(const fs::path& folder) {
  std::string key;
  for (auto it = folder.begin(); it != folder.end(); ++it) {
    if (it->empty() && std::next(it) == folder.end()) break;
    key += it->native();
    key.push_back('\0');
  }
  return key;
}

std::size_t component_count(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

}  // namespace

ChatFolders::ChatFolders(const std::vector<std::pair<std::string, fs::path>>& chats) { assign(chats); }

void ChatFolders::set(std::string_view chat_id, const std::optional<fs::path>& folder) {
  std::lock_guard lock(mutex_);
  set_locked(chat_id, folder);
}

void ChatFolders::set_locked(std::string_view chat_id, const std::optional<fs::path>& folder) {
  auto held = by_chat_.find(chat_id);
  if (held != by_chat_.end()) {
    if (folder && held->second == *folder) return;
    remove_locked(held->second);
    by_chat_.erase(held);
  }
  if (!folder || folder->empty()) return;
  by_chat_.emplace(std::string(chat_id), *folder);
  add_locked(*folder);
}

void ChatFolders::assign(const std::vector<std::pair<std::string, fs::path>>& chats) {
  std::lock_guard lock(mutex_);
  by_chat_.clear();
  folders_.clear();
  for (const auto& [id, folder] : chats) set_locked(id, folder);
}

void ChatFolders::add_locked(const fs::path& folder) { ++folders_[components_key(folder)][folder.native()]; }

void ChatFolders::remove_locked(const fs::path& folder) {
  auto spellings = folders_.find(components_key(folder));
  if (spellings == folders_.end()) return;
  auto spelling = spellings->second.find(folder.native());
  if (spelling != spellings->second.end() && --spelling->second == 0) spellings->second.erase(spelling);
  if (spellings->second.empty()) folders_.erase(spellings);
}

bool ChatFolders::has(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  return by_chat_.contains(chat_id);
}

std::optional<fs::path> ChatFolders::folder_of(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  auto held = by_chat_.find(chat_id);
  if (held == by_chat_.end()) return std::nullopt;
  return held->second;
}

std::optional<fs::path> ChatFolders::deepest_holding(const fs::path& dir) const {
  // The folders that could hold `dir` are its own leading components: a
  // look-up for each, the longest first.
  std::vector<std::size_t> ends;
  std::string key = components_key(dir);
  for (std::size_t i = 0; i < key.size(); ++i)
    if (key[i] == '\0') ends.push_back(i + 1);
  std::lock_guard lock(mutex_);
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
    auto spellings = folders_.find(std::string_view(key).substr(0, *end));
    if (spellings == folders_.end()) continue;
    // Spelt with a trailing separator a folder counts one component more.
    const std::string* best = nullptr;
    for (const auto& [spelling, chats] : spellings->second)
      if (!best || component_count(spelling) > component_count(*best)) best = &spelling;
    return fs::path(*best);
  }
  return std::nullopt;
}

std::size_t ChatFolders::size() const {
  std::lock_guard lock(mutex_);
  return by_chat_.size();
}

}  // namespace tavik::preview
