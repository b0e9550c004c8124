#pragma once
// The main thread's loop in background mode. The main thread runs work
// handed to it from other threads (the notification click-through's
// registration among it) until the engine thread says the engine has ended.
//
//   // main thread                          // engine thread, when done
//   main_loop::run_until_quit();            main_loop::quit();
//
// The hand-off cannot lose a wake-up: `quit` raises the flag before it wakes
// the loop, and the loop reads the flag under the same lock it sleeps on.

#include <functional>

namespace tavik::platform::main_loop {

// Marks the calling thread as the process's main thread; the loop's first
// run does it too.
void set_main_thread();
bool on_main_thread();

// Queues `job` to run on the main thread; safe from any thread.
void post(std::function<void()> job);

// Runs queued jobs on the calling thread until `quit` has been called
// (at once when it already was). Jobs still queued then are dropped.
void run_until_quit();

// Raises the quit flag (once for the whole process) and wakes the loop.
void quit();
bool quit_requested();

}  // namespace tavik::platform::main_loop
