#pragma once
// The harness registry: the agent kinds this engine can run (the mock
// harness and Codex, in that order), how each describes itself, which ones
// the person has enabled, and the person's preferences among them, kept in
// "harness-prefs.json" in the data directory.
//
// The registry holds descriptions rather than running harnesses: Codex's
// model and command discovery and every harness's skill discovery are not
// available in this engine yet; the mock answers its fixed models and no
// commands.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/account_params.hpp"
#include "proto/agent.hpp"
#include "proto/invocation.hpp"

namespace tavik::engine {

// The person's harness preferences as "harness-prefs.json" holds them.
// `enabled` is an older form of the file (the enabled harnesses instead of
// the disabled ones): read, turned into `disabled` on loading, never written.
struct HarnessPrefs {
  std::vector<proto::HarnessId> disabled;
  proto::TitleSettings titles;
  std::vector<proto::HarnessId> native_subagents_off;
  std::optional<std::vector<proto::HarnessId>> enabled;

  friend bool operator==(const HarnessPrefs&, const HarnessPrefs&) = default;

  static constexpr auto json = json::record<HarnessPrefs>(
      "HarnessPrefs", json::field<&HarnessPrefs::disabled>("disabled", json::defaulted),
      json::field<&HarnessPrefs::titles>("titles", json::defaulted),
      json::field<&HarnessPrefs::native_subagents_off>("nativeSubagentsOff", json::defaulted),
      json::field<&HarnessPrefs::enabled>("enabled", json::optional_default_none, json::never_written));
};

// Which harnesses can have their own subagents switched off, and which have.
struct NativeSubagentSettings {
  std::vector<proto::HarnessId> switchable;
  std::vector<proto::HarnessId> off;

  friend bool operator==(const NativeSubagentSettings&, const NativeSubagentSettings&) = default;

  static constexpr auto json = json::record<NativeSubagentSettings>(
      "NativeSubagentSettings", json::field<&NativeSubagentSettings::switchable>("switchable"),
      json::field<&NativeSubagentSettings::off>("off"));
};

// A skill a harness offers, as skill listings show it.
struct Skill {
  std::string name;
  std::string path;
  std::string description;
  bool enabled = true;
  std::optional<proto::SkillCommand> command;

  friend bool operator==(const Skill&, const Skill&) = default;

  static constexpr auto json = json::record<Skill>(
      "Skill", json::field<&Skill::name>("name"), json::field<&Skill::path>("path"),
      json::field<&Skill::description>("description"), json::field<&Skill::enabled>("enabled"),
      json::field<&Skill::command>("command", json::optional, json::null_when_absent));
};

class HarnessRegistry {
 public:
  // One registered harness: its description (without `enabled`, which the
  // preferences decide), whether it is installed on this device (asked each
  // time), and the models it offers when it answers them itself.
  struct Registration {
    proto::HarnessDescription description;
    std::function<bool()> installed;
    std::optional<std::vector<proto::Model>> models;
  };

  // A registration under an id already registered replaces it in place.
  void add(Registration registration);

  // Reads "harness-prefs.json" of `data_dir` (defaults when it is missing or
  // does not read) and saves there from now on. An older file's enabled list
  // becomes the disabled list and the file is rewritten.
  void load_prefs(const std::filesystem::path& data_dir);

  bool is_installed(proto::HarnessId id) const;
  // The harnesses that may be used, in registration order: installed, not
  // disabled, and never the mock (which runs only when named).
  std::vector<proto::HarnessId> enabled_set() const;
  // Every harness's description with its enabled state, in registration order.
  std::vector<proto::HarnessDescription> descriptors() const;

  // Refusals: "unknown harness Codex", "Mock cannot be enabled from
  // Settings", "Codex CLI is not installed on this device", "cannot disable
  // the last enabled harness".
  [[nodiscard]] std::expected<void, std::string> set_enabled(proto::HarnessId id, bool enabled);

  proto::TitleSettings title_settings() const;
  // Refusals as TitleSettings::normalised gives them.
  [[nodiscard]] std::expected<void, std::string> set_title_settings(const proto::TitleSettings& settings);

  NativeSubagentSettings native_subagent_settings() const;

  // What a harness offers; "harness binary not found: <Name>" for one that
  // is not registered. `force` asks for the models anew.
  [[nodiscard]] EngineResult<std::vector<proto::Model>> discover_models(proto::HarnessId id, bool force) const;
  [[nodiscard]] EngineResult<std::vector<Skill>> discover_skills(proto::HarnessId id,
                                                                 const std::filesystem::path& folder) const;
  [[nodiscard]] EngineResult<std::vector<proto::SlashCommand>> discover_commands(
      proto::HarnessId id, const std::filesystem::path& folder) const;

 private:
  const Registration* find(proto::HarnessId id) const;  // under mutex_
  std::vector<proto::HarnessId> enabled_set_locked() const;
  // Writes the preferences to the remembered file (none before load_prefs);
  // a failure is logged, the preferences in memory stand.
  void save_prefs() const;

  mutable std::mutex mutex_;  // guards everything below; nothing is called out under it
  std::vector<Registration> harnesses_;  // registration order
  HarnessPrefs prefs_;
  std::optional<std::filesystem::path> prefs_path_;
};

// Whether Codex's executable is present: the file CODEX_EXECUTABLE names when
// that is set, else the agent binary beside the running executable.
bool codex_installed();

// The registry the engine runs with: the mock harness, then Codex.
std::shared_ptr<HarnessRegistry> default_registry();

}  // namespace tavik::engine
