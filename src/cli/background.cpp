/*
 * Keeps the main thread in the platform's main loop while the engine runs on a thread of its own,
 * and carries banner clicks to the command that opens the app. `run` prepares logging, the
 * configuration and the click route, then starts the thread; `run_engine` ends the loop, and the
 * join that follows makes the result readable. Clicks go from the notification module through
 * `click` to the handler in one process-wide slot, which `on_click` fills under its mutex.
 */
#include "cli/background.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "cli/engine_commands.hpp"
#include "cli/logging.hpp"
#include "engine/run/managed.hpp"
#include "engine/core/runtime.hpp"
#include "platform/env.hpp"
#include "platform/main_loop.hpp"
#include "notify/notify.hpp"
#include "platform/subprocess.hpp"

namespace tavik::cli::background {
namespace {

constexpr std::string_view kTarget = "tavik_app::background";

struct ClickSlot {
  std::mutex mutex;  // guards handler and hooked
  std::function<void(const std::string&)> handler;
  bool hooked = false;
};

ClickSlot& click_slot() {
  static ClickSlot slot;
  return slot;
}

// This platform's notifications report clicks through the handler slot
// alone; the hook only has to be marked once, on the main thread.
void install_click_hook() {
  auto& slot = click_slot();
  std::lock_guard lock(slot.mutex);
  slot.hooked = true;
}

// Unset, empty and ill-formed values all come out as nothing, which makes `banner_command` fall
// back to xdg-open.
std::optional<std::string> app_from_env() {
  const char* raw = std::getenv("TAVIK_APP");
  if (!raw || !*raw || !platform::env::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

std::vector<std::string> banner_command(const std::optional<std::string>& app, const std::string& chat_id) {
  std::string link = "vessik://notification/" + chat_id;
  if (app) return {*app, link};
  return {"xdg-open", link};
}

void open_app_for_banner(const std::optional<std::string>& app, const std::string& chat_id) {
  auto command = banner_command(app, chat_id);
  std::vector<std::string> args(command.begin() + 1, command.end());
  auto ran = platform::run_program(command.front(), args);
  if (!ran)
    TAVIK_LOG_WARN(kTarget, "couldn't open the app for a clicked banner", {"error", std::strerror(ran.error())});
}

void on_click(std::function<void(const std::string&)> handler) {
  // Declared outside the locked block so that the replaced handler is destroyed after the mutex is
  // released; its captures may have destructors that come back to this slot.
  std::function<void(const std::string&)> before;
  {
    auto& slot = click_slot();
    std::lock_guard lock(slot.mutex);
    before = std::exchange(slot.handler, std::move(handler));
  }
  if (platform::main_loop::on_main_thread()) {
    install_click_hook();
  } else {
    platform::main_loop::post(install_click_hook);
  }
}

bool click(const std::string& chat_id) {
  std::function<void(const std::string&)> handler;
  {
    auto& slot = click_slot();
    std::lock_guard lock(slot.mutex);
    // Copied and then called without the lock, so a handler may itself call `on_click`, which
    // takes the same non-recursive mutex.
    handler = slot.handler;
  }
  if (!handler) return false;
  handler(chat_id);
  return true;
}

engine::EngineResult<void> run_engine(engine::EngineConfig config) {
  engine::EngineResult<void> result;
  {
    auto runtime = engine::Runtime::create();
    if (!runtime) {
      result = std::unexpected(runtime.error());
    } else {
      // If this throws, the quit below is skipped; the catch in `run`'s thread then ends the loop
      // instead.
      result = engine::run_managed(**runtime, std::move(config));
    }
    // The runtime is dropped here, before the main thread is told.
  }
  platform::main_loop::quit();
  return result;
}

CliResult<void> run() {
  logging::init_logging(true, "engine", false);
  logging::long_running_setup();
  platform::main_loop::set_main_thread();
  auto config = TAVIK_TRY(engine_commands::engine_config_from_env());
  engine::set_app_managed(true);

  // This platform has no application bundles, so no notification identity
  // is registered; a clicked banner opens the application at its chat.
  auto app = app_from_env();
  on_click([app](const std::string& chat_id) { open_app_for_banner(app, chat_id); });
  // Looks the handler up at each click, so a later `on_click` takes effect without registering
  // here again.
  notify::on_click([](const std::string& chat_id) { click(chat_id); });
  notify::mark_available();

  // This and the flag below are written by the engine thread through references and read here only
  // after `join`, which orders the two without a lock.
  std::optional<engine::EngineResult<void>> outcome;
  bool panicked = false;
  std::thread engine_thread;
  try {
    engine_thread = std::thread([&outcome, &panicked, config = std::move(config)]() mutable {
      pthread_setname_np(pthread_self(), "engine");
      try {
        outcome = run_engine(std::move(config));
      } catch (...) {
        panicked = true;
        platform::main_loop::quit();
      }
    });
  } catch (const std::system_error& e) {
    // No thread was started, so `engine_thread` is not joinable and may be destroyed on this
    // return.
    return std::unexpected(Failure{"failed to spawn thread", {e.code().message()}});
  }

  platform::main_loop::run_until_quit();
  engine_thread.join();
  if (panicked) return std::unexpected(Failure{"the engine thread panicked", {}});
  if (!outcome || !*outcome) return std::unexpected(Failure{outcome ? outcome->error().display() : "", {}});
  return {};
}

}  // namespace tavik::cli::background
