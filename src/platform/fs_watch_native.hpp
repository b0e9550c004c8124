#pragma once
// One system-level file watcher: it watches folders (each alone or with
// everything below it) and hands what it sees to one handler, on its own
// delivery thread. Engine services do not use it directly: they register
// with the watch hub (fs_watch.hpp), which shares one watcher among them.
//
//   auto w = NativeFsWatcher::create([](const FsWatchResult& r) { ... });
//   (*w)->watch("/src/app", true);   // an error text when it cannot
//   (*w)->unwatch("/src/app");
//
// Destroying the watcher stops it: no handler call starts after the
// destructor returns (unless it runs on the delivery thread itself, from a
// handler, in which case the current call is the last).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavik::platform {

// What the system reported, or a rescan that the watcher itself asks for.
struct FsEvent {
  enum class Kind { Any, Access, Create, Modify, Remove, Other };
  // The kind of a modification.
  enum class Change { Any, Data, Metadata, Name, Other };
  // Which side of a rename an event names: the old path, the new one, or
  // both (old first).
  enum class Rename { Any, To, From, Both, Other };

  Kind kind = Kind::Other;
  Change change = Change::Any;  // for Modify
  Rename rename = Rename::Any;  // for Modify with Change::Name
  std::vector<std::filesystem::path> paths;
  // Events may have been missed (the system's queue overflowed, a watched
  // folder came back): whoever keeps a picture of the paths reads afresh.
  bool rescan = false;

  friend bool operator==(const FsEvent&, const FsEvent&) = default;
};

// An event, or an error the system reported instead of one.
using FsWatchResult = std::expected<FsEvent, std::string>;

// How many levels below its root a recursive watch reaches.
inline constexpr std::size_t kRecursiveWatchDepth = 256;

class NativeFsWatcher {
 public:
  using Handler = std::function<void(const FsWatchResult&)>;

  // Fails with the system's error text when no watcher can be made.
  static std::expected<std::unique_ptr<NativeFsWatcher>, std::string> create(Handler handler);
  ~NativeFsWatcher();
  NativeFsWatcher(const NativeFsWatcher&) = delete;
  NativeFsWatcher& operator=(const NativeFsWatcher&) = delete;

  // Watches `root` (which must be a folder or file that exists), and every
  // folder below it when recursive, including folders made later; symbolic
  // links are not followed. Watching a root again replaces its mode.
  //
  // A recursive watch reaches 256 levels below its root, and no folder
  // whose path is longer than the system can name: what lies deeper is not
  // watched (nor walked). What one watcher holds for its folders is bounded
  // too (64 MiB): a root that would pass it is refused, and folders made
  // later past it stay unwatched. `wanted`, when given, is asked now and
  // then while a large tree is being armed; once it answers false the watch
  // gives up ("no longer wanted").
  std::expected<void, std::string> watch(const std::filesystem::path& root, bool recursive,
                                         const std::function<bool()>& wanted = {});
  std::expected<void, std::string> unwatch(const std::filesystem::path& root);

  // Whether watching or unwatching one root leaves the watches of the
  // others as they are, so that none of their events is lost meanwhile (a
  // watcher that has to restart its whole stream to change it does not).
  static bool changes_leave_other_roots_alone();

  struct Impl;

 private:
  explicit NativeFsWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::platform
