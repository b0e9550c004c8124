#pragma once
// The interface every agent kind implements, and what the engine hands to a
// run: its steering messages, its stop signal, its TurnControl and the
// callback through which the run asks the person questions.
//
// A run answers with a stream of items, each an agent event or a failure,
// over a bounded channel; the run ends when the stream does.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel.hpp"
#include "async/watch.hpp"
#include "harness/harness_error.hpp"
#include "harness/skills.hpp"
#include "harness/turn_control.hpp"
#include "proto/agent.hpp"

namespace tavik::harness {

template <class T>
using Task = boost::asio::awaitable<T>;

// A signal that fires once and is seen by every wait from then on, however
// late it comes (a run's stop, the end of a reader task).
class OnceSignal {
 public:
  void fire() { changes_.close(); }
  bool fired() const { return changes_.closed(); }
  // Completes once the signal has fired; cancellable.
  Task<void> wait() { return changes_.wait_past(changes_.version()); }

 private:
  async::ChangeNotifier changes_;
};

// Whether `signal` fires within `limit` (at once when it has fired already).
Task<bool> notified_within(std::shared_ptr<OnceSignal> signal,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(200));

// A steering message for a live run: the prompt, and the settings that
// replace the run's own for later turns when given.
struct SteerMessage {
  std::string prompt;
  // Set only when the steer also reconfigures the runtime in place.
  std::optional<proto::RunRequest> request;
  std::vector<std::string> attachments;
  std::string message_id;
};

// Puts questions to the person and returns at once; the receiver yields the
// answers, or none when the engine drops the questions (the run ended).
using Ask = std::function<async::SlotReceiver<std::vector<proto::UserInputAnswer>>(
    std::vector<proto::UserInputQuestion>)>;

// What the engine hands to every run operation.
struct RunContext {
  async::Receiver<SteerMessage> steering;
  std::shared_ptr<OnceSignal> stop;
  TurnControl turn;
  Ask ask;
};

// One item of a run's stream: an agent event or a failure.
using RunItem = std::expected<proto::AgentEvent, HarnessError>;
using RunEvents = async::Receiver<RunItem>;
inline constexpr std::size_t kRunEventsCapacity = 256;

// A model list and where it came from ("live" for a harness's own `models`).
struct ModelListing {
  std::vector<proto::Model> models;
  std::string source;
  friend bool operator==(const ModelListing&, const ModelListing&) = default;
};

inline constexpr std::string_view kLiveSource = "live";

// Whether a model listing may answer from what the harness already knows,
// or must ask its agent anew (the person asked for a refresh).
enum class ListingRefresh { Cached, Forced };

// How the engine treats a harness's runs; fixed for each agent kind.
struct HarnessTraits {
  // The quiesce timer runs only in turns the engine continued by itself.
  bool quiesce_self_turns_only = false;
  // The agent may wait on background work through the engine's own MCP
  // server, whose entry for the run offers it those waits.
  bool supports_background_waits = false;
  // Parked sessions use the short idle timeouts.
  bool short_idle = false;
  // The harness can prepare a runtime before the first message comes.
  bool supports_warm_start = false;

  friend bool operator==(const HarnessTraits&, const HarnessTraits&) = default;
};

// What a harness keeps its saved model catalogue under, for its program as
// it is now: the key names the catalogue (a listing during which it changes
// is void), the program's path is for logs, and a saved catalogue serves
// only the same program version.
struct CatalogContext {
  std::string key;
  std::string binary_path;
  std::optional<std::string> binary_version;

  friend bool operator==(const CatalogContext&, const CatalogContext&) = default;
};

class Harness {
 public:
  virtual ~Harness() = default;

  // How the engine describes the harness.
  virtual proto::HarnessId id() const = 0;
  virtual std::string name() const = 0;
  virtual bool supports_steering() const = 0;
  virtual proto::SteeringMode steering_mode() const = 0;
  virtual std::vector<proto::ReasoningLevel> reasoning_levels() const = 0;
  virtual bool installed() const = 0;
  virtual std::optional<std::filesystem::path> executable_path() const = 0;

  // How the run driver treats the harness's turns.
  virtual bool skips_turn_quiesce() const = 0;
  virtual HarnessTraits traits() const = 0;
  // The child processes the agent may leave running without holding back
  // the idle reaper. Asked on the blocking pool.
  virtual std::vector<std::string> expected_children() const = 0;
  virtual bool stops_turn_in_place() const = 0;
  virtual bool steer_stops_tool() const = 0;
  // Whether a live run can take `next` without a new runtime.
  virtual bool reconfigures_in_place(const proto::RunRequest& current, const proto::RunRequest& next) const = 0;
  // Whether two requests can share one agent runtime.
  virtual bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const = 0;
  virtual std::vector<proto::AccessMode> access_modes() const = 0;
  virtual bool supports_plan() const = 0;
  virtual bool supports_native_fork() const = 0;

  // Models and commands.
  virtual Task<HarnessResult<std::vector<proto::Model>>> models() = 0;
  virtual std::optional<std::string> model_discovery_context() const = 0;
  virtual std::vector<proto::Model> static_models() const = 0;
  // None: the harness keeps no saved catalogue and every listing asks it
  // live. Default: the key `model_discovery_context` reports, with the
  // executable's path and no version.
  virtual HarnessResult<std::optional<CatalogContext>> catalog_context() const;
  // Default: `models`, labelled "live", whatever `refresh` says.
  virtual Task<HarnessResult<ModelListing>> model_listing(ListingRefresh refresh);
  // Default: no commands.
  virtual Task<HarnessResult<std::vector<proto::SlashCommand>>> commands();
  // Default: what `commands` answers, failure included.
  virtual Task<HarnessResult<std::vector<proto::SlashCommand>>> command_listing();
  // Default: no list of skills (which is not an empty list), at once.
  virtual Task<HarnessResult<std::optional<std::vector<HarnessSkill>>>> skills(
      std::optional<std::filesystem::path> cwd);

  // Runs. Each answers the run's event stream, or why it could not start.
  virtual Task<HarnessResult<RunEvents>> run_title(proto::RunRequest request, RunContext context) = 0;
  // Default: fails with "warm start unsupported".
  virtual Task<HarnessResult<void>> prewarm(std::string key, proto::RunRequest request);
  // Default: `discard_warm`, then a plain `run`.
  virtual Task<HarnessResult<RunEvents>> run_warm(std::string key, proto::RunRequest request, RunContext context);
  // Default: nothing.
  virtual Task<void> discard_warm(std::string key);
  // Default: fails with "idle runtime unsupported".
  virtual Task<HarnessResult<RunEvents>> start_idle(proto::RunRequest request, RunContext context);
  virtual Task<HarnessResult<RunEvents>> run(proto::RunRequest request, RunContext context) = 0;
};

}  // namespace tavik::harness
