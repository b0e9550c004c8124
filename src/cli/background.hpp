#pragma once
// Background mode: the process mode in which the desktop application runs
// the engine (no arguments, or the `engine` subcommand). The engine runs on
// a thread named "engine" that owns the asynchronous runtime; the main
// thread stays in the main loop, where work handed to it (the notification
// click-through's registration) runs, until the engine has ended.

#include <functional>
#include <optional>
#include <string>

#include "cli/failure.hpp"
#include "engine/run/engine.hpp"

namespace tavik::cli::background {

// Hosts the mode on the calling thread, which must be the main thread;
// returns once the engine has ended, with its result.
CliResult<void> run();

// The engine thread's body: builds the runtime, runs the managed engine to
// its end, drops the runtime, then tells the main loop to quit (also when
// the runtime could not be built).
engine::EngineResult<void> run_engine(engine::EngineConfig config);

// Opens the application at a clicked banner's chat:
// "vessik://notification/<chat id>", with the application at `app` when
// known, else with the desktop's handler of the link.
void open_app_for_banner(const std::optional<std::string>& app, const std::string& chat_id);

// The program and arguments `open_app_for_banner` runs.
std::vector<std::string> banner_command(const std::optional<std::string>& app, const std::string& chat_id);

// Installs the handler of clicked banners (given the chat id), replacing an
// earlier one. The notification hook is installed on the main thread: off
// it, that step is queued to the main loop and this returns at once.
void on_click(std::function<void(const std::string&)> handler);
// Calls the installed handler, if any, as a clicked banner does.
bool click(const std::string& chat_id);

}  // namespace tavik::cli::background
