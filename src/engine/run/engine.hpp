#pragma once
// The engine's runs. `Engine::run` is the whole life of an engine started
// without the desktop application: it assembles the core, serves the RPC on
// the loopback interface, waits for a termination signal or a "StopEngine"
// request, and then shuts down in order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/assembly/engine_core.hpp"
#include "engine/core/error.hpp"

namespace tavik::rpc {
class MethodPolicy;
class RpcService;
}

namespace tavik::engine {

class Repos;
class Runtime;

inline constexpr std::uint16_t kDefaultIpcPort = 27754;

struct EngineConfig {
  std::filesystem::path data_dir;
  std::string edge_url;  // empty when not configured
  std::uint16_t ipc_port = kDefaultIpcPort;  // 0: any free port
  bool mock_harness = false;
};

// Keeps the whole data folder from the commands of sandboxed agent runs:
// tokens, the sign-in, stores, uploads, journals, logs and whatever else the
// engine keeps there, but for the folders agents work in (chats' scratch
// folders, repositories made there, the worktree root when it lies there).
void keep_data_folder_from_sandboxes(const std::filesystem::path& data_dir, const Repos& repos);

// A started background task that can be aborted; aborting twice does nothing.
class TaskHandle {
 public:
  explicit TaskHandle(std::function<void()> abort) : abort_(std::move(abort)) {}
  void abort() {
    if (auto a = std::exchange(abort_, nullptr)) a();
  }

 private:
  std::function<void()> abort_;
};

// The assembled engine as the runs hold it. Dropping it stops the notifier
// and sign-in tasks, then drops the core (which releases the instance lock).
class EngineRuntime {
 public:
  explicit EngineRuntime(std::unique_ptr<EngineCore> core) : core_(std::move(core)) {}
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;
  ~EngineRuntime();

  EngineCore& core() const { return *core_; }
  void set_notifier(TaskHandle task);
  void set_sign_in(TaskHandle task);
  // Takes each task out under its lock and aborts it; a second call finds
  // nothing to do.
  void stop_notifier();

 private:
  std::unique_ptr<EngineCore> core_;
  std::mutex notifier_mutex_;  // guards notifier_
  std::optional<TaskHandle> notifier_;
  std::mutex sign_in_mutex_;  // guards sign_in_
  std::optional<TaskHandle> sign_in_;
};

// The RPC server's accept loop on 127.0.0.1.
class IpcServer {
 public:
  virtual ~IpcServer() = default;
  // The port it listens on (the one the system chose when 0 was asked for).
  virtual std::uint16_t port() const = 0;
  // Stops accepting; connections already open are left to end.
  virtual void abort() = 0;
};

// Issues the IPC tokens into `data_dir`, binds 127.0.0.1:`port`, logs
// "IPC server listening" with the bound port and starts the accept loop,
// which serves `service` under the rules of `policy`.
[[nodiscard]] EngineResult<std::unique_ptr<IpcServer>> serve_ipc(Runtime& runtime, const std::filesystem::path& data_dir,
                                                   std::uint16_t port, std::shared_ptr<rpc::RpcService> service,
                                                   std::shared_ptr<const rpc::MethodPolicy> policy);

class Engine {
 public:
  // The headless run, on `runtime`, blocking the calling thread until the
  // engine has stopped.
  [[nodiscard]] static EngineResult<void> run(Runtime& runtime, EngineConfig config);
  // Starts the engine's background work on an assembled core.
  static std::unique_ptr<EngineRuntime> assemble_runtime_inner(std::unique_ptr<EngineCore> core,
                                                               const EngineConfig& config);
  [[nodiscard]] static EngineResult<EngineInfo> engine_info(const std::filesystem::path& data_dir, std::uint32_t number) {
    return tavik::engine::engine_info(data_dir, number);
  }
};

}  // namespace tavik::engine
