#pragma once
// The engine's run in background mode, when the desktop application starts
// and owns it. Unlike the headless run it waits up to a minute for the
// instance lock (a previous engine may still be stopping), serves IPC before
// the core exists (requests wait in the deferred service), follows the
// application's quit and return, and stops on a signal, a stop request, the
// application having quit with nothing pending, or a failed assembly.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "engine/keep_running.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

class EngineCell;
class Runtime;
class ShutdownRequests;

struct ManagedTimings {
  std::chrono::milliseconds lock_wait{60000};   // for the instance lock
  std::chrono::milliseconds serve_wait{60000};  // for the IPC port
  std::chrono::milliseconds retry{250};
  IdleTimings idle;
};

// The hook the update component calls when it restarts the engine into an
// installed update: it asks the managed run to stop, or fails with a message
// for the person when this engine cannot start the new version itself.
using RestartHook = std::function<EngineResult<void>()>;
// The hook the running managed engine registered (once per process), if any.
std::optional<RestartHook> managed_restart();

// The restart hook's decision for `data_dir`, sending on `stop` when the
// engine is to stop.
EngineResult<void> restart_into_update(const std::filesystem::path& data_dir, ShutdownRequests& stop);

// The managed run on `runtime`, blocking the calling thread until the engine
// has stopped.
EngineResult<void> run_managed(Runtime& runtime, EngineConfig config, ManagedTimings timings = {});

// The service the managed run's IPC server serves: the application's
// lifecycle methods ("QuitCheck", "StopEngine", "AppQuitting",
// "GetBackgroundSettings", "SetBackgroundSettings") are answered here; every
// other method goes on to `inner` unchanged. Any other request of the person
// means the application is back, which clears the app-quit flag.
class ManagedRpc : public rpc::RpcService {
 public:
  ManagedRpc(std::filesystem::path data_dir, std::shared_ptr<rpc::RpcService> inner,
             std::shared_ptr<ShutdownRequests> stop, std::shared_ptr<EngineCell> engine, QuitWhenIdle quit)
      : data_dir_(std::move(data_dir)),
        inner_(std::move(inner)),
        stop_(std::move(stop)),
        engine_(std::move(engine)),
        quit_(std::move(quit)) {}
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override;

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<rpc::RpcService> inner_;
  std::shared_ptr<ShutdownRequests> stop_;
  std::shared_ptr<EngineCell> engine_;
  QuitWhenIdle quit_;
};

}  // namespace tavik::engine
