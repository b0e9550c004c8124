#pragma once
// The harness registry: the agent kinds this engine can run, by HarnessId.
// Harnesses are registered ready, or lazily (a description, an installed
// probe and a constructor) and then built on their first `resolve`. The
// registry also answers which harnesses are installed and enabled, how each
// describes itself, each harness's gate with the set of harnesses whose
// update is pending, the person's preferences (prefs.hpp) and the run
// environments consulted before runs (run_env.hpp).
//
// Every field has its own lock. Only `descriptors` holds two at once, the
// slots lock first and the order lock second; harness operations, installed
// probes and lazy constructors run under the slots lock.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "async/watch.hpp"
#include "engine/harness/gate.hpp"
#include "engine/harness/prefs.hpp"
#include "harness/harness_error.hpp"
#include "proto/agent.hpp"

namespace tavik::harness {
class Harness;
}

namespace tavik::engine {

class RunEnvironment;

class HarnessRegistry {
 public:
  using HarnessPtr = std::shared_ptr<harness::Harness>;
  using InstalledProbe = std::function<bool()>;
  using Constructor = std::function<harness::HarnessResult<HarnessPtr>()>;

  // A harness described but not built yet. Its description carries no
  // enabled state; `installed` there is a placeholder (the probe answers).
  struct Lazy {
    proto::HarnessDescription info;
    InstalledProbe installed;
    Constructor construct;
  };
  using Slot = std::variant<HarnessPtr, Lazy>;

  // How long a preparation waits for the agent logins to be ready.
  static constexpr std::chrono::seconds kLoginsReadyLimit{60};
  static constexpr std::size_t kRunEnvironmentPlaces = 2;

  HarnessRegistry();
  ~HarnessRegistry();
  HarnessRegistry(const HarnessRegistry&) = delete;
  HarnessRegistry& operator=(const HarnessRegistry&) = delete;

  // Stores the harness under its own id. A new id joins the end of the
  // order; a known one is replaced in place.
  void register_harness(HarnessPtr harness);
  void register_lazy(proto::HarnessDescription info, InstalledProbe installed, Constructor construct);

  // The shared harness for `id`, constructing a lazy one (once, however
  // many ask at the same time); "harness binary not found: Codex" for an id
  // nothing registered. A failed construction is returned as it is and the
  // next call tries again.
  harness::HarnessResult<HarnessPtr> resolve(proto::HarnessId id);

  bool is_installed(proto::HarnessId id) const;
  // The harnesses that may be offered, in registration order: installed,
  // not disabled, and never the mock (which runs only when named).
  std::vector<proto::HarnessId> enabled_set() const;
  // Every registered harness's description with its enabled state, in
  // registration order.
  std::vector<proto::HarnessDescription> descriptors() const;

  // The harness's gate, created on first request (for any id).
  std::shared_ptr<HarnessGate> gate(proto::HarnessId id);
  bool update_pending(proto::HarnessId id) const;
  // Runs `route` under the update-pending lock unless an update of `id` is
  // pending; whether it ran. A steer routed here cannot cross an update
  // marked meanwhile.
  bool unless_update_pending(proto::HarnessId id, const std::function<void()>& route) const;
  // Marks or clears a pending update of `id` and tells the waiters. An
  // updater marks the harness, then takes its gate for writing.
  void set_update_pending(proto::HarnessId id, bool pending);
  // A read hold of the harness's gate, taken once no update of it is
  // pending. No time limit of its own.
  boost::asio::awaitable<HarnessGate::Hold> wait_for_gate(proto::HarnessId id);

  // Preferences (prefs.cpp). `load_prefs` reads "harness-prefs.json" of the
  // data directory, after the harnesses are registered, and saves there
  // from then on; before it, changes stay in memory.
  void load_prefs(const std::filesystem::path& data_dir);
  // Refusals: "unknown harness Codex", "Mock cannot be enabled from
  // Settings", "Codex CLI is not installed on this device", "cannot disable
  // the last enabled harness".
  [[nodiscard]] std::expected<void, std::string> set_enabled(proto::HarnessId id, bool enabled);
  proto::TitleSettings title_settings() const;
  // Refusals: "Choose a title harness before choosing a model", "Choose an
  // enabled harness that supports title generation".
  [[nodiscard]] std::expected<void, std::string> set_title_settings(const proto::TitleSettings& settings);
  NativeSubagentSettings native_subagent_settings() const;

  // Run environments (run_env.cpp). Nothing in the engine installs one
  // yet; `place` is 0 or 1, consulted in that order.
  void set_run_environment(std::size_t place, std::shared_ptr<RunEnvironment> environment);
  // While false, preparations wait (up to `kLoginsReadyLimit`). Starts true.
  void set_logins_ready(bool ready);
  // Lets each environment adjust the run request in turn, after waiting for
  // the logins; the first refusal stops the walk and is the answer.
  boost::asio::awaitable<std::optional<std::string>> prepare_environment(
      proto::HarnessId id, std::string chat_id, proto::RunRequest& request,
      std::chrono::milliseconds logins_limit = kLoginsReadyLimit);
  // The first credential an environment names for the chat's runs of `id`.
  boost::asio::awaitable<std::optional<std::string>> first_environment_answer(proto::HarnessId id,
                                                                              std::string chat_id);
  // The environments present, in place order.
  std::vector<std::shared_ptr<RunEnvironment>> run_environments() const;

 private:
  void store(proto::HarnessId id, Slot slot);
  // Writes the preferences to the remembered file; failures are logged.
  void save_prefs() const;

  async::ChangeNotifier pending_changes_;  // the pending signal
  async::WatchSender<bool> logins_ready_{true};

  mutable std::mutex slots_mutex_;
  std::map<proto::HarnessId, Slot> slots_;
  mutable std::mutex order_mutex_;
  std::vector<proto::HarnessId> order_;
  mutable std::mutex prefs_mutex_;
  HarnessPrefs prefs_;
  mutable std::mutex path_mutex_;
  std::optional<std::filesystem::path> prefs_path_;
  mutable std::mutex gates_mutex_;
  std::map<proto::HarnessId, std::shared_ptr<HarnessGate>> gates_;
  mutable std::mutex pending_mutex_;
  std::set<proto::HarnessId> pending_;

  struct Place {
    mutable std::mutex mutex;
    std::shared_ptr<RunEnvironment> environment;
  };
  std::array<Place, kRunEnvironmentPlaces> places_;
};

}  // namespace tavik::engine
