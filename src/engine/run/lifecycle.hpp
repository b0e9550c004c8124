#pragma once
// The rows of an engine run's own lifecycle, which each run adds to the
// engine's table: the headless run's "StopEngine"; the background mode's
// answers to the application ("QuitCheck", "StopEngine", "AppQuitting", the
// background settings); "EngineReady", which the deferred boot answers once
// assembled and the headless run (assembled before it listens) at once. All
// of them are answered while the engine is still being assembled.

#include <filesystem>
#include <memory>

#include "engine/run/keep_running.hpp"
#include "engine/methods/dispatcher.hpp"
#include "engine/methods/method_table.hpp"

namespace tavik::engine {

class ShutdownRequests;

// "StopEngine": answers at once and asks `stop` for a shutdown half a
// second later, so the reply leaves before the connection goes away.
void add_headless_methods(MethodTable& table, std::shared_ptr<ShutdownRequests> stop);

struct ManagedLifecycle {
  std::filesystem::path data_dir;  // where the background settings are kept
  std::shared_ptr<ShutdownRequests> stop;
  QuitWhenIdle quit;
};
void add_managed_methods(MethodTable& table, ManagedLifecycle lifecycle);

// Any request of the person other than "QuitCheck" and "AppQuitting" means
// the application is back, which clears the app-quit flag.
MethodDispatcher::Observer application_back(QuitWhenIdle quit);

// "EngineReady": answers once the assembly has settled, with its failure
// when it failed.
void add_boot_methods(MethodTable& table, std::shared_ptr<ServicesSource> services);

}  // namespace tavik::engine
