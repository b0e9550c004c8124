#include "async/watch.hpp"
#include "engine/run/keep_running.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <optional>

#include "engine/run/deferred.hpp"
#include "engine/sessions/sessions.hpp"
#include "json/json.hpp"
#include "base/file.hpp"
#include "platform/paths.hpp"

namespace tavik::engine {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_engine::keep_running";

// The file's content when it is at most `limit` bytes long.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

}  // namespace

namespace keep_running {

bool load(const std::filesystem::path& data_dir) {
  auto text = read_bounded(data_dir / kFileName, kMaxFileSize);
  if (!text) return false;
  auto settings = json::read_text<BackgroundSettings>(*text);
  return settings && settings->keep_running_after_quit;
}

base::IoResult<void> save(const std::filesystem::path& data_dir, bool keep_running) {
  TAVIK_TRY(platform::paths::create_data_dir(data_dir));
  const auto path = data_dir / kFileName;
  // What does not read (a damaged file, a folder) is kept as it was found
  // rather than replaced.
  if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    auto text = read_bounded(path, kMaxFileSize);
    if (!text || !json::read_text<BackgroundSettings>(*text))
      base::keep_unreadable_and_log(kTarget, path, "background settings unreadable; replacing them",
                                    text ? "not a background settings record" : "could not be read whole");
  }
  std::string text = json::to_text(BackgroundSettings{keep_running});
  // A unique temporary file, synced and renamed over the old one: two saves
  // at once never mix, and a crash leaves the old or the new setting.
  return base::write_file_atomic(path, text, 0600);
}

}  // namespace keep_running

struct QuitWhenIdle::Shared {
  std::atomic<bool> value{false};
  async::ChangeNotifier changes;
};

QuitWhenIdle::QuitWhenIdle() : shared_(std::make_shared<Shared>()) {}

bool QuitWhenIdle::get() const { return shared_->value.load(); }

bool QuitWhenIdle::set(bool value) {
  bool before = shared_->value.exchange(value);
  shared_->changes.notify();
  return before;
}

async::ChangeNotifier& QuitWhenIdle::changes() const { return shared_->changes; }

asio::awaitable<void> wait_quit_when_idle(std::shared_ptr<EngineCell> engine, QuitWhenIdle flag,
                                          IdleTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);

  std::shared_ptr<SessionsEngine> sessions;
  for (;;) {
    if (auto found = engine->sessions()) {
      sessions = std::move(found);
      break;
    }
    // Quit before the engine was assembled: nothing can be pending.
    if (flag.get()) break;
    timer.expires_after(timings.tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  std::optional<std::chrono::steady_clock::time_point> idle_since;
  auto next_tick = std::chrono::steady_clock::now() + timings.tick;
  for (;;) {
    auto seen = flag.changes().version();
    if (!flag.get()) {
      idle_since.reset();
      co_await flag.changes().wait_past(seen);
      next_tick = std::chrono::steady_clock::now() + timings.tick;
      continue;
    }
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    next_tick += timings.tick;
    if (!flag.get()) {
      idle_since.reset();
      continue;
    }
    if (sessions && !sessions->chats_with_work().empty()) {
      idle_since.reset();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (!idle_since) idle_since = now;
    // Whole seconds compared with whole seconds: the same as comparing the
    // durations themselves.
    if (now - *idle_since >= timings.idle) co_return;
  }
}

}  // namespace tavik::engine
