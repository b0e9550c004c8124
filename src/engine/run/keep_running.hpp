#pragma once
// Whether the background engine keeps running after the desktop application
// quits. The person's choice lives in "background.json" of the data
// directory ({"keepRunningAfterQuit":true}); the app-quit flag says the
// application has quit and the engine should stop once nothing is pending.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/file.hpp"
#include "async/watch.hpp"
#include "json/json.hpp"
#include "proto/account_params.hpp"

namespace tavik::engine {

class EngineCell;

// The file's record, and the body of the background-settings calls.
using proto::BackgroundSettings;

namespace keep_running {

inline constexpr std::string_view kFileName = "background.json";
inline constexpr std::size_t kMaxFileSize = 65536;

// The stored setting; false when the file is missing, unreadable, too large
// or not of the expected form. Never fails.
bool load(const std::filesystem::path& data_dir);

// Replaces the file whole, owner-only, through a temporary file of its own.
[[nodiscard]] base::IoResult<void> save(const std::filesystem::path& data_dir, bool keep_running);

}  // namespace keep_running

// The app-quit flag. Copies share one value; every write wakes the watchers,
// even a write of the same value.
class QuitWhenIdle {
 public:
  QuitWhenIdle();
  bool get() const;
  // Sets the value and returns the one before.
  bool set(bool value);
  // The change counter, for waiting on a change.
  async::ChangeNotifier& changes() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct IdleTimings {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds idle{5000};
};

// Completes once the application has quit and no chat has had work for
// `idle` (counted in whole seconds on `tick`). Looks for the sessions engine
// in `engine` until it is assembled or the application has already quit.
boost::asio::awaitable<void> wait_quit_when_idle(std::shared_ptr<EngineCell> engine, QuitWhenIdle flag,
                                                 IdleTimings timings = {});

}  // namespace tavik::engine
