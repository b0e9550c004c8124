#pragma once
// A live index of the files and folders below one root: scanned in the
// background with the ignore-aware walker, searched by fuzzy name and by
// literal content while the scan still runs, and kept current by batches
// of changed paths from whoever watches the folder.
//
//   auto index = FolderIndex::create(root, {});
//   index.value()->wait_scanned(2s);
//   auto hits = index.value()->search_names("wsfil", 20, NameKind::Mixed);
//   index.value()->apply_changes({"src/new.cpp"});   // from a watcher
//
// Paths are held in one text arena (with 32 bytes per entry: where its
// path stands and the kinds of character it holds, which let a query pass
// most entries by unread), relative to the root and "/"-separated; the
// arena and the entries never pass the index's budget (160 MiB: a system's
// /usr of 175,000 entries takes 21 MiB, so about 1.3 million entries of
// such paths fit), and paths deeper than 256 components or longer than
// 4096 bytes are not held: the index then says it left entries out. All
// operations are safe from any thread; queries share a read lock, the
// scan and change batches take it for writing in short steps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::search {

enum class NameKind : std::uint8_t { Files, Folders, Mixed };

struct NameHit {
  std::string path;
  std::int64_t score = 0;
  bool is_dir = false;
};

struct ContentHit {
  std::string path;
  std::uint64_t line = 0;    // from 1
  std::uint64_t column = 0;  // from 1, in bytes of the untrimmed line
  std::string line_text;     // the whole line, without its line break
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // byte spans within `line_text`
};

struct ContentResult {
  std::vector<ContentHit> hits;
  bool more = false;  // further matches exist than were returned, or may (the time budget ran out)
};

struct ContentOptions {
  std::size_t limit = 100;
  std::size_t per_file = 3;
  std::uint64_t largest_file = 10 * 1024 * 1024;
  std::chrono::milliseconds budget{2000};
  const std::atomic<bool>* cancel = nullptr;  // set: stop at the next file
};

struct IndexOptions {
  bool respect_ignore = true;
  bool hidden = true;
  // Asked before a folder is entered; false leaves it out.
  std::function<bool(const std::filesystem::path& folder, std::string_view relative)> enter_folder;
  // The most the index holds, its paths and their entries together: what
  // the scan or a change batch finds past it is left out.
  std::size_t budget_bytes = std::size_t{160} << 20;
  // Told once when the first scan ends (not when it was cancelled), on the
  // scan's thread, with the files found and the scan's time.
  std::function<void(std::size_t files, std::size_t arena_bytes, std::chrono::milliseconds took)> on_scanned;
};

class FolderIndex {
 public:
  // Starts the scan on a thread of its own. Fails when the root is no
  // folder, or is the file-system root or the home folder (too large to
  // index whole).
  static std::expected<std::shared_ptr<FolderIndex>, std::string> create(std::filesystem::path root,
                                                                         IndexOptions options);
  ~FolderIndex();
  FolderIndex(const FolderIndex&) = delete;
  FolderIndex& operator=(const FolderIndex&) = delete;

  const std::filesystem::path& root() const;
  // Waits up to `limit` for the first scan; whether it has completed.
  bool wait_scanned(std::chrono::milliseconds limit) const;
  // Stops the scan; what it found so far stays searchable.
  void cancel();

  std::vector<NameHit> search_names(std::string_view query, std::size_t limit, NameKind kind) const;
  // Lines holding `literal` (either case when it has no capital letter).
  ContentResult search_content(std::string_view literal, const ContentOptions& options) const;

  // Brings the given paths (relative to the root) up to date: each is
  // looked at again and added, refreshed or removed with what lies below it.
  void apply_changes(const std::vector<std::string>& relative_paths);
  // Reads the whole tree again (events may have been missed) and then
  // takes the new picture at once: queries meanwhile answer from the old
  // one. Blocking; call it from the same thread as `apply_changes`.
  void rescan();

  std::size_t file_count() const;
  std::size_t arena_bytes() const;
  // Whether entries below the root were left out: past the budget, or
  // deeper than a workspace path reaches (256 components, 4096 bytes).
  // Until a rescan finds the tree within bounds again.
  bool left_out() const;

 private:
  struct State;
  explicit FolderIndex(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavik::search
