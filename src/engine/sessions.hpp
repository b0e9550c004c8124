#pragma once
// The sessions engine: starting, steering, stopping and recovering agent
// runs. No run can be started yet, so every question about runs answers
// "none"; what assembly links into it is kept for the runs to come.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/tool_output.hpp"
#include "engine/watch.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {
class McpHttpServer;
}

namespace tavik::engine {

class DocHost;
class HarnessRegistry;
class TitleGenerator;
class Uploads;
class WorkspaceHost;

// Called with the chat id at the start of each turn.
using TurnListener = std::function<void(const std::string& chat_id)>;

class SessionsEngine {
 public:
  static std::shared_ptr<SessionsEngine> create(std::string device_id, std::shared_ptr<store::RunJournal> journal,
                                                std::shared_ptr<HarnessRegistry> harnesses);

  // Links made during assembly.
  void set_doc_host(std::shared_ptr<DocHost> host);
  void clear_doc_host();
  std::shared_ptr<DocHost> doc_host() const;
  void follow_chat_deletions(std::shared_ptr<WorkspaceHost> workspace);
  void set_scratch_repos_path(std::filesystem::path path);
  void set_generated_images(std::shared_ptr<Uploads> uploads, std::filesystem::path dir);
  void set_titles(std::shared_ptr<TitleGenerator> titles);
  void set_turn_listener(TurnListener listener);

  // Runs left by an earlier engine that were brought back; none yet.
  EngineResult<std::size_t> recover_stale() { return 0; }

  // Where agent runs find the agents' token, and the engine's IPC port,
  // published once the engine listens.
  void set_ipc_token_file(std::filesystem::path path);
  std::optional<std::filesystem::path> ipc_token_file() const;
  void publish_ipc_port(std::uint16_t port) { ipc_port_.store(port | 0x10000u, std::memory_order_release); }
  std::optional<std::uint16_t> ipc_port() const {
    auto v = ipc_port_.load(std::memory_order_acquire);
    if (!(v & 0x10000u)) return std::nullopt;
    return static_cast<std::uint16_t>(v & 0xffffu);
  }

  // The agents' MCP endpoint the runs hand their grants from; one given
  // later replaces the one held.
  void set_mcp_server(std::shared_ptr<mcp::McpHttpServer> server);
  std::shared_ptr<mcp::McpHttpServer> mcp_server() const;

  // A pre-warmed agent runtime waiting for its chat's first turn.
  struct WarmStart {
    std::string chat_id;
  };
  // Empties the table of warm starts and hands them over; none yet.
  std::vector<WarmStart> take_warm_starts() { return {}; }
  // Ends one warm start, logging "warm start stopped".
  void end_warm_start(WarmStart warm);

  bool any_active() const { return false; }
  std::size_t active_count() const { return 0; }
  bool turn_in_flight(std::string_view) const { return false; }
  bool is_live(std::string_view) const { return false; }
  // The chats that have a run, and those whose runs keep the engine busy.
  std::vector<std::string> chats_with_runs() const { return {}; }
  std::vector<std::string> chats_with_work() const { return {}; }

  // Shutdown: runs that end from now on were cut by the shutdown.
  void set_shutdown_cut() { shutdown_cut_.store(true); }
  bool shutdown_cut() const { return shutdown_cut_.load(); }
  // Set when the engine stops for an update: unfinished runs are marked cut.
  bool interrupt_marked() const { return false; }
  // Raises the cancellation signal of the chat's run.
  void cancel_run(std::string_view) {}
  // The sessions of the chats that had activity, marked stopped at `at_ms`.
  std::vector<proto::Session> stopped_sessions(std::int64_t at_ms) const;
  void publish_sessions(std::vector<proto::Session> sessions);
  // The published sessions, followed as they change; closed when the
  // sessions engine is dropped.
  WatchReceiver<std::vector<proto::Session>> watch_sessions() const { return sessions_.subscribe(); }

  // A page of a command's whole output; runs on the caller's thread, which
  // must be one that may block.
  std::expected<ToolOutputPage, ToolOutputError> read_tool_output(std::string_view chat_id,
                                                                  std::string_view tool_id,
                                                                  std::uint64_t offset) const;

 private:
  SessionsEngine(std::string device_id, std::shared_ptr<store::RunJournal> journal,
                 std::shared_ptr<HarnessRegistry> harnesses);

  const std::string device_id_;
  const std::shared_ptr<store::RunJournal> journal_;
  const std::shared_ptr<HarnessRegistry> harnesses_;
  std::atomic<bool> shutdown_cut_{false};
  std::atomic<std::uint32_t> ipc_port_{0};  // bit 16 set once published
  WatchSender<std::vector<proto::Session>> sessions_{std::vector<proto::Session>{}};  // locks on its own

  mutable std::mutex mutex_;  // guards everything below; taken after DocHost's, never before
  std::shared_ptr<DocHost> doc_host_;
  std::shared_ptr<WorkspaceHost> workspace_;
  std::shared_ptr<Uploads> uploads_;
  std::shared_ptr<TitleGenerator> titles_;
  std::optional<std::filesystem::path> scratch_repos_;
  std::optional<std::filesystem::path> generated_images_;
  std::optional<std::filesystem::path> ipc_token_file_;
  std::shared_ptr<mcp::McpHttpServer> mcp_server_;
  TurnListener turn_listener_;
};

}  // namespace tavik::engine
