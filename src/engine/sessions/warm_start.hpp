#pragma once
// Warm starts: an agent runtime prepared for a chat before its first message
// exists, so that the first turn does not wait for the agent to come up.
//
//   auto outcome = co_await warm->warm_start(chat, request, harness, typed);  // started, renewed, unsupported
//   auto taken = co_await warm->take_warm(chat, harness);      // the run driver, as the chat's run starts
//   if (taken && !usable) co_await warm->discard_taken(harness_ptr, chat, std::move(*taken), "its CLI changed");
//   co_await warm->stop_warm(chat);                            // WarmStop
//   co_await warm->end_all_warm();                             // the app stops the work, shutdown
//
// The table keeps at most four warm starts, one per chat. Each is prepared
// by a task of its own under the key "<chat id>#<generation>", which the
// harness keeps its runtime under (`prewarm`, `run_warm`, `discard_warm`),
// and lives until it is taken, stopped, replaced or its lease runs out.
// Every removal that must leave a newer warm start of the same chat alone
// compares the generation under the table's lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "engine/core/error.hpp"
#include "engine/core/runtime.hpp"
#include "engine/harness/gate.hpp"
#include "engine/sessions/agent_mcp.hpp"
#include "harness/harness.hpp"
#include "proto/agent.hpp"

namespace tavik::engine {

class HarnessRegistry;

enum class WarmStartOutcome : std::uint8_t { Started, Renewed, Unsupported };
// "started", "renewed", "unsupported".
std::string_view warm_start_outcome_text(WarmStartOutcome outcome);

// Where one preparation stands. Parked and Gone are final.
enum class Launch : std::uint8_t {
  Preparing,
  Parked,  // prepared and stored in its warm start
  Gone,    // ended without a parked runtime: failed, superseded or refused
};

// What a finished preparation leaves in its warm start. Move-only: dropping
// it revokes the MCP grant and releases the hold on the harness's gate.
struct ParkedRuntime {
  std::optional<proto::McpServer> mcp;  // the engine's own server entry, as given to `prewarm`
  std::optional<mcp::Grant> grant;      // behind that entry's token
  HarnessGate::Hold gate;
  std::optional<std::string> credential;    // the run environments' first answer at preparation time
  std::optional<std::string> cli_identity;  // of the harness's program at preparation time
  // The chat's scratch folder when the preparation found it missing: removed
  // again, if still empty, when the warm start ends untaken.
  std::optional<std::filesystem::path> created_scratch;
  bool native_subagents_off = false;  // the native-subagents-off setting it was prepared with: always off
};

// What the run driver receives: the key the harness keeps the runtime under
// and the parked runtime, whose scratch folder now belongs to the run (its
// `created_scratch` is always empty).
struct TakenWarm {
  std::string key;
  ParkedRuntime parked;
};

using WarmClock = std::chrono::steady_clock;

// One chat's warm start as the table holds it.
struct WarmStart {
  proto::RunRequest ask;  // the request as rewritten for a first run
  std::string key;        // "<chat id>#<generation>"
  std::optional<ParkedRuntime> parked;  // empty while preparing
  WarmClock::time_point touched;        // start or last renewal
  std::chrono::milliseconds lease;      // counted from `touched`
  async::WatchReceiver<Launch> launch;
  std::uint64_t generation = 0;
  proto::HarnessId harness = proto::HarnessId::Codex;
};

// What the warm starts are built from. The hooks answer what only the
// sessions engine knows; an empty hook answers false (or nothing).
struct WarmStartsDeps {
  std::shared_ptr<HarnessRegistry> registry;
  // Where the scratch folders of chats without a project live.
  std::function<std::filesystem::path()> scratch_root;
  // The engine's own MCP server entry for a run of the chat, with its grant.
  std::function<std::optional<AgentMcp>(std::string_view chat_id, bool side_chats_only, bool waits_on_background)>
      tavik_mcp;
  // The engine knows the chat already: it has a run, or the workspace
  // registry has (or had, or cannot tell about) its row.
  std::function<bool(std::string_view chat_id)> chat_known;
  // The chat has a run now.
  std::function<bool(std::string_view chat_id)> has_run;
  // The sessions engine has begun shutting down.
  std::function<bool()> shutting_down;
};

class WarmStarts : public std::enable_shared_from_this<WarmStarts> {
 public:
  static constexpr std::size_t kMaxWarmStarts = 4;
  static constexpr std::chrono::seconds kGateLimit{2};
  static constexpr std::chrono::seconds kTakeLimit{20};
  static constexpr std::chrono::seconds kOpenLease{60};
  static constexpr std::chrono::seconds kTypedLease{120};

  static std::shared_ptr<WarmStarts> create(WarmStartsDeps deps);
  WarmStarts(const WarmStarts&) = delete;
  WarmStarts& operator=(const WarmStarts&) = delete;

  // Prepares (or renews) a warm runtime of `harness` for the chat, which
  // must be new; completes once the preparation has parked or failed. Fails
  // only for a blank chat id ("a warm start needs the chat's id") and a
  // harness the registry cannot resolve ("harness: …"); every other
  // obstacle answers Unsupported.
  Task<EngineResult<WarmStartOutcome>> warm_start(std::string chat_id, proto::RunRequest request,
                                                  proto::HarnessId harness, bool typed);
  // Removes the chat's warm start, if any, and waits until it has ended.
  Task<void> stop_warm(std::string chat_id);
  // Empties the table and ends every warm start, all at once.
  Task<void> end_all_warm();
  // Empties the table and hands its warm starts over, for a caller that
  // ends them itself (`end_warm`) or drops them.
  std::vector<std::pair<std::string, WarmStart>> take_all();
  // Ends a warm start already removed from the table: its parked runtime is
  // discarded by the harness and a scratch folder it created is removed
  // when empty; logs "warm start stopped".
  Task<void> end_warm(std::string chat_id, WarmStart warm);

  // For the run driver as the chat's run starts: waits (at most 20 s) for a
  // preparation still running, then takes the chat's parked runtime when it
  // was prepared for `harness`; otherwise ends the warm start. None when
  // there is nothing to take.
  Task<std::optional<TakenWarm>> take_warm(std::string chat_id, proto::HarnessId harness);
  // For the run driver when it will not run on a taken runtime: logs "warm
  // start not used" with `reason` and has the harness discard the runtime.
  Task<void> discard_taken(std::shared_ptr<harness::Harness> harness, std::string chat_id, TakenWarm taken,
                           std::string reason);

  // The chat's warm start has `generation`.
  bool is_current(std::string_view chat_id, std::uint64_t generation) const;
  // A look at the chat's warm start.
  struct Entry {
    std::string key;
    std::uint64_t generation = 0;
    std::chrono::milliseconds lease{0};
    proto::HarnessId harness = proto::HarnessId::Codex;
    proto::RunRequest ask;
    Launch launch = Launch::Preparing;
    bool parked = false;
  };
  std::optional<Entry> entry(std::string_view chat_id) const;
  std::size_t size() const;

 private:
  explicit WarmStarts(WarmStartsDeps deps) : deps_(std::move(deps)) {}

  // Removes and returns the chat's warm start when it has `generation`.
  std::optional<WarmStart> take_generation(std::string_view chat_id, std::uint64_t generation);
  // Starts the lease watcher of that warm start on `ex`; it holds the table
  // only weakly.
  void watch_lease(boost::asio::any_io_executor ex, std::string chat_id, std::uint64_t generation);
  static Task<void> lease_watcher(std::weak_ptr<WarmStarts> weak, std::string chat_id, std::uint64_t generation);
  // The preparation task: runs to its end even when the warm start's caller
  // goes away, and publishes its final state on `launch`.
  static Task<Launch> prepare(std::shared_ptr<WarmStarts> self, std::string chat_id, proto::HarnessId harness_id,
                              std::string key, std::uint64_t generation, proto::RunRequest request,
                              std::shared_ptr<async::WatchSender<Launch>> launch);
  Task<void> fail_preparation(std::string chat_id, std::uint64_t generation, std::string message,
                              std::optional<std::filesystem::path> created_scratch);

  bool chat_known(std::string_view chat_id) const { return deps_.chat_known && deps_.chat_known(chat_id); }
  bool has_run(std::string_view chat_id) const { return deps_.has_run && deps_.has_run(chat_id); }
  bool shutting_down() const { return deps_.shutting_down && deps_.shutting_down(); }

  const WarmStartsDeps deps_;
  mutable std::mutex mutex_;  // guards table_; held for map operations only, never with another lock or across a wait
  std::map<std::string, WarmStart, std::less<>> table_;
};

namespace warm_start {

// The next generation of the process: 1, 2, 3, …
std::uint64_t next_generation();

// `TAVIK_WARM_TYPED_MS` when typed, else `TAVIK_WARM_OPEN_MS`, read at every
// call; 120 s (typed) or 60 s when unset or not a count of milliseconds.
std::chrono::milliseconds lease(bool typed);

// Whether two requests ask for the same warm runtime: harness, model,
// reasoning, model options, cwd, sandbox, auto-approve, access and plan.
bool same_ask(const proto::RunRequest& a, const proto::RunRequest& b);

// Removes the folder when it is empty; any failure is ignored. Blocking.
void remove_if_empty(const std::optional<std::filesystem::path>& folder);

// Whether the harness can prepare runtimes ahead of time, and whether its
// agent may wait on background work.
bool supports_warm_start(const harness::Harness& harness);
bool supports_background_waits(const harness::Harness& harness);

}  // namespace warm_start

}  // namespace tavik::engine
