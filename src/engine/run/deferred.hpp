#pragma once
// The deferred boot of the app-managed engine. The application connects as
// soon as the engine listens, long before the core is assembled, so the run
// serves IPC first and assembles in a boot task. The boot state is the
// dispatcher's source of services: a method not answered before boot waits
// until the state says ready (and then reaches the assembled services) or
// failed (and then fails with its message).
//
//   DeferredEngine deferred(profile);
//   auto rpc = std::make_shared<MethodDispatcher>(methods, deferred.state(), info);
//   ... serve_ipc(..., rpc) ...
//   deferred.spawn_boot(runtime, config, std::move(lock), stop, methods, info);

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "engine/run/engine.hpp"
#include "engine/methods/dispatcher.hpp"
#include "async/watch.hpp"
#include "platform/instance_lock.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

class Runtime;
class SessionsEngine;
class ShutdownRequests;

// The slot the boot task puts the assembled runtime in and the run takes it
// out of for the shutdown. Its lock is only held to copy or move a pointer.
class EngineCell {
 public:
  // Stores the runtime; one stored before is dropped.
  void put(std::unique_ptr<EngineRuntime> runtime);
  std::unique_ptr<EngineRuntime> take();
  bool filled() const;
  // The assembled engine's sessions engine, none while it is being assembled.
  std::shared_ptr<SessionsEngine> sessions() const;

 private:
  mutable std::mutex mutex_;  // guards runtime_
  std::unique_ptr<EngineRuntime> runtime_;
};

struct DeferredState {
  struct Booting {};
  struct Ready {
    std::weak_ptr<const Services> services;  // the core owns them
  };
  struct Failed {
    std::string message;
  };
  std::variant<Booting, Ready, Failed> value;
};

// The boot state as a latest-value channel: one writer (the boot task), any
// number of readers. The writer closes it when it ends; a reader that finds
// it closed while still booting knows no result will come.
class BootState final : public ServicesSource {
 public:
  DeferredState get() const;
  void set(DeferredState state);
  void close();
  async::ChangeNotifier& changes() { return changes_; }

  // Waits until the state leaves Booting, or the channel closes while it
  // still reads Booting (then: none).
  boost::asio::awaitable<std::optional<DeferredState>> settled();

  // The services once ready; the failure's message once failed; a closed
  // connection when the boot ended without a result.
  rpc::Task<rpc::RpcResult<std::shared_ptr<const Services>>> assembled() override;
  std::shared_ptr<const Services> current() const override;

 private:
  mutable std::mutex mutex_;  // guards state_
  DeferredState state_{DeferredState::Booting{}};
  async::ChangeNotifier changes_;
};

// The boot hand-off: what the boot task reports through.
class DeferredEngine {
 public:
  explicit DeferredEngine(EngineProfile profile);

  const std::shared_ptr<BootState>& state() const { return state_; }
  const std::shared_ptr<EngineCell>& engine() const { return engine_; }

  // Starts the boot task on `runtime`, which assembles the core with the held
  // `lock`, starts its runtime, opens the agents' access to `methods` on
  // `config`'s port and publishes the outcome. Calling it twice is a
  // programming error and stops the process with "spawn_boot called twice".
  // The returned handle completes when the task has ended.
  std::shared_ptr<async::ChangeNotifier> spawn_boot(Runtime& runtime, EngineConfig config, platform::InstanceLock lock,
                                             std::shared_ptr<ShutdownRequests> stop,
                                             std::shared_ptr<const MethodTable> methods,
                                             std::shared_ptr<const EngineInfo> info);

 private:
  std::optional<EngineProfile> profile_;  // taken by spawn_boot
  std::shared_ptr<BootState> state_;
  std::shared_ptr<EngineCell> engine_;
};

}  // namespace tavik::engine
