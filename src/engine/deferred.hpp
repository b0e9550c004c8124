#pragma once
// The deferred boot of the app-managed engine. The application connects as
// soon as the engine listens, long before the core is assembled, so the run
// serves IPC first and assembles in a boot task; requests wait in
// `DeferredEngineRpc` until the boot state says ready (and then go to the
// assembled engine service) or failed (and then fail with its message).
//
//   DeferredEngine deferred(profile);
//   auto rpc = std::make_shared<DeferredEngineRpc>(deferred.state(), deferred.service(), info);
//   ... serve_ipc(..., rpc) ...
//   deferred.spawn_boot(runtime, config, std::move(lock), stop);

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "engine/engine.hpp"
#include "engine/watch.hpp"
#include "platform/instance_lock.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

class Runtime;
class SessionsEngine;
class DocHost;
class ShutdownRequests;

// The slot the boot task puts the assembled runtime in and the run takes it
// out of for the shutdown. Its lock is only held to copy or move a pointer.
class EngineCell {
 public:
  // Stores the runtime; one stored before is dropped.
  void put(std::unique_ptr<EngineRuntime> runtime);
  std::unique_ptr<EngineRuntime> take();
  bool filled() const;
  // The assembled engine's services, none while it is being assembled.
  std::shared_ptr<SessionsEngine> sessions() const;
  std::shared_ptr<DocHost> doc_host() const;

 private:
  mutable std::mutex mutex_;  // guards runtime_
  std::unique_ptr<EngineRuntime> runtime_;
};

struct DeferredState {
  struct Booting {};
  struct Ready {};
  struct Failed {
    std::string message;
  };
  std::variant<Booting, Ready, Failed> value;
};

// The boot state as a latest-value channel: one writer (the boot task), any
// number of readers. The writer closes it when it ends; a reader that finds
// it closed while still booting knows no result will come.
class BootState {
 public:
  DeferredState get() const;
  void set(DeferredState state);
  void close();
  ChangeNotifier& changes() { return changes_; }

  // Waits until the state leaves Booting, or the channel closes while it
  // still reads Booting (then: none).
  boost::asio::awaitable<std::optional<DeferredState>> settled();

 private:
  mutable std::mutex mutex_;  // guards state_
  DeferredState state_{DeferredState::Booting{}};
  ChangeNotifier changes_;
};

// Filled once with the assembled engine service.
class ServiceCell {
 public:
  // False when it already held one; the given service is then dropped.
  bool set(std::shared_ptr<rpc::RpcService> service);
  std::shared_ptr<rpc::RpcService> get() const;

 private:
  mutable std::mutex mutex_;  // guards service_
  std::shared_ptr<rpc::RpcService> service_;
};

// The boot hand-off: what the boot task reports through.
class DeferredEngine {
 public:
  explicit DeferredEngine(EngineProfile profile);

  const std::shared_ptr<BootState>& state() const { return state_; }
  const std::shared_ptr<ServiceCell>& service() const { return service_; }
  const std::shared_ptr<EngineCell>& engine() const { return engine_; }

  struct Boot;
  // Starts the boot task on `runtime`, which assembles the core with the held
  // `lock`, starts its runtime, opens the agents' access on `config`'s port
  // and publishes the outcome. Calling it twice is a programming error and
  // stops the process with "spawn_boot called twice". The returned handle
  // completes when the task has ended.
  std::shared_ptr<ChangeNotifier> spawn_boot(Runtime& runtime, EngineConfig config, platform::InstanceLock lock,
                                             std::shared_ptr<ShutdownRequests> stop);

 private:
  std::optional<EngineProfile> profile_;  // taken by spawn_boot
  std::shared_ptr<BootState> state_;
  std::shared_ptr<ServiceCell> service_;
  std::shared_ptr<EngineCell> engine_;
};

// The service in front of the engine service for the app-managed engine's
// whole life: "EngineInfo" at once, "EngineReady" and every other method
// once the boot state has settled.
class DeferredEngineRpc : public rpc::RpcService {
 public:
  DeferredEngineRpc(std::shared_ptr<BootState> state, std::shared_ptr<ServiceCell> service, EngineInfo info)
      : state_(std::move(state)), service_(std::move(service)), info_(std::move(info)) {}
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override;

 private:
  std::shared_ptr<BootState> state_;
  std::shared_ptr<ServiceCell> service_;
  EngineInfo info_;
};

}  // namespace tavik::engine
