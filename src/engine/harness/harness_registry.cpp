/*
 * Keeps the known harnesses and the person's preferences about them, and answers from both which
 * harnesses are installed and enabled and what they offer. Both are shared state under mutex_;
 * find and enabled_set_locked take no lock and count on the caller's. Setters check and change
 * prefs_ under the lock, release it, then call save_prefs, which locks for itself. Harnesses
 * should be added before load_prefs, because converting an old preference list goes through those
 * registered by then.
 */
#include "engine/harness/harness_registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "harness/codex/executable.hpp"
#include "harness/shell_env.hpp"

namespace tavik::engine {
namespace {

using proto::HarnessId;

constexpr std::string_view kPrefsFile = "harness-prefs.json";

bool contains(const std::vector<HarnessId>& ids, HarnessId id) { return std::ranges::find(ids, id) != ids.end(); }

std::string display_name(HarnessId id) { return std::string(proto::harness_display_name(id)); }

proto::Model mock_model(std::string id, std::string label, std::vector<proto::ReasoningLevel> levels) {
  proto::Model model;
  model.id = std::move(id);
  model.label = std::move(label);
  model.reasoning_levels = std::move(levels);
  return model;
}

// The mock counts as installed without a probe and carries a fixed model list, which
// discover_models returns as it stands.
HarnessRegistry::Registration mock_registration() {
  using enum proto::ReasoningLevel;
  using enum proto::AccessMode;
  proto::HarnessDescription d;
  d.harness.id = HarnessId::Mock;
  d.harness.name = "Mock";
  d.harness.supports_steering = true;
  d.harness.steering_mode = proto::SteeringMode::StepBoundary;
  d.harness.reasoning_levels = {Medium};
  d.harness.access_modes = {Supervised, AutoAcceptEdits, FullAccess};
  d.harness.supports_plan = true;
  return {std::move(d), [] { return true; },
          std::vector<proto::Model>{mock_model("mock-1", "Mock 1", {Medium}),
                                    mock_model("mock-fable-5", "Fable 5", {Low, Medium, High, Xhigh})}};
}

// With no model list here, discover_models answers "not available" for Codex.
HarnessRegistry::Registration codex_registration() {
  using enum proto::ReasoningLevel;
  using enum proto::AccessMode;
  proto::HarnessDescription d;
  d.harness.id = HarnessId::Codex;
  d.harness.name = "Codex";
  d.harness.supports_steering = true;
  d.harness.steering_mode = proto::SteeringMode::StepBoundary;
  d.harness.reasoning_levels = {Minimal, Low, Medium, High, Xhigh, Max, Ultra};
  d.harness.access_modes = {Supervised, AutoAcceptEdits, Auto, FullAccess};
  d.harness.supports_plan = true;
  return {std::move(d), codex_installed, std::nullopt};
}

}  // namespace

// The executable is looked up again on each call, so an install or removal can show without a
// restart.
bool codex_installed() { return harness::codex::resolve_executable(std::nullopt).has_value(); }

void HarnessRegistry::add(Registration registration) {
  std::lock_guard lock(mutex_);
  const HarnessId id = registration.description.harness.id;
  auto it = std::ranges::find_if(harnesses_, [&](const Registration& r) { return r.description.harness.id == id; });
  // Replacing in place keeps one entry per id and its position, which sets the order of
  // enabled_set and descriptors.
  if (it != harnesses_.end())
    *it = std::move(registration);
  else
    harnesses_.push_back(std::move(registration));
}

// The pointer leads into harnesses_, so it is good only while the caller holds mutex_: a later add
// may move or overwrite the entry.
const HarnessRegistry::Registration* HarnessRegistry::find(HarnessId id) const {
  auto it = std::ranges::find_if(harnesses_, [&](const Registration& r) { return r.description.harness.id == id; });
  return it == harnesses_.end() ? nullptr : &*it;
}

void HarnessRegistry::load_prefs(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kPrefsFile;
  HarnessPrefs prefs;
  // A missing or malformed file leaves the defaults and is not rewritten.
  if (auto text = base::read_file(path)) {
    if (auto read = json::read_text<HarnessPrefs>(*text)) prefs = std::move(*read);
  }
  bool migrated = false;
  {
    std::lock_guard lock(mutex_);
    prefs_ = std::move(prefs);
    // The path is kept even when no file could be read, so the next change has a place to be
    // saved.
    prefs_path_ = path;
    // An older file lists the enabled harnesses; this turns it into the disabled list. With Codex
    // registered, an old list holding Codex gives an empty disabled list, and an empty old list
    // gives one holding Codex. The exchange takes the old list out of prefs_, so it is not saved
    // again.
    if (auto legacy = std::exchange(prefs_.enabled, std::nullopt)) {
      prefs_.disabled.clear();
      for (const auto& r : harnesses_) {
        const HarnessId id = r.description.harness.id;
        if (id != HarnessId::Mock && !contains(*legacy, id)) prefs_.disabled.push_back(id);
      }
      migrated = true;
    }
  }
  if (migrated) save_prefs();
}

// The text is made under the lock and written after it, so a slow disk does not hold up other
// callers. Before load_prefs has set a path nothing is written, and a failed write is only logged;
// in both cases the change stays in memory.
void HarnessRegistry::save_prefs() const {
  std::optional<std::filesystem::path> path;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    path = prefs_path_;
    if (!path) return;
    text = json::to_text(prefs_, {.indented = true});
  }
  if (auto written = base::write_file_atomic(*path, text); !written)
    TAVIK_LOG_WARN("tavik_engine::registry", "harness-prefs save failed", {"error", written.error().display()});
}

bool HarnessRegistry::is_installed(HarnessId id) const {
  std::lock_guard lock(mutex_);
  const Registration* r = find(id);
  return r && r->installed();
}

// The caller must hold mutex_. Because the disabled ids are what is stored, a harness installed
// later counts as enabled with no change to the preferences. The probe comes last in the test, so
// the mock and disabled harnesses are not probed.
std::vector<HarnessId> HarnessRegistry::enabled_set_locked() const {
  std::vector<HarnessId> out;
  for (const auto& r : harnesses_) {
    const HarnessId id = r.description.harness.id;
    if (id != HarnessId::Mock && !contains(prefs_.disabled, id) && r.installed()) out.push_back(id);
  }
  return out;
}

std::vector<HarnessId> HarnessRegistry::enabled_set() const {
  std::lock_guard lock(mutex_);
  return enabled_set_locked();
}

std::vector<proto::HarnessDescription> HarnessRegistry::descriptors() const {
  std::lock_guard lock(mutex_);
  const auto enabled = enabled_set_locked();
  std::vector<proto::HarnessDescription> out;
  out.reserve(harnesses_.size());
  for (const auto& r : harnesses_) {
    proto::HarnessDescription d = r.description;
    d.harness.installed = r.installed();
    // The mock is listed too, but with enabled false, as enabled_set_locked skips it.
    d.harness.enabled = contains(enabled, d.harness.id);
    out.push_back(std::move(d));
  }
  return out;
}

// A refused change returns before prefs_ is touched, and a request that matches the present state
// succeeds without a save. Disabling the mock or a harness that is not installed is such a case,
// since neither is in the enabled set.
std::expected<void, std::string> HarnessRegistry::set_enabled(HarnessId id, bool enabled) {
  {
    std::lock_guard lock(mutex_);
    const Registration* r = find(id);
    if (!r) return std::unexpected("unknown harness " + display_name(id));
    if (enabled && id == HarnessId::Mock)
      return std::unexpected(display_name(id) + " cannot be enabled from Settings");
    if (enabled && !r->installed())
      return std::unexpected(display_name(id) + " CLI is not installed on this device");
    const auto set = enabled_set_locked();
    if (contains(set, id)) {
      if (enabled) return {};
      // With Codex as the only enabled harness, turning it off is refused here, so this call
      // cannot empty the set.
      if (set.size() == 1) return std::unexpected(std::string("cannot disable the last enabled harness"));
      // An id in the enabled set is not in disabled, so this adds no duplicate.
      prefs_.disabled.push_back(id);
    } else {
      if (!enabled) return {};
      std::erase(prefs_.disabled, id);
    }
  }
  save_prefs();
  return {};
}

proto::TitleSettings HarnessRegistry::title_settings() const {
  std::lock_guard lock(mutex_);
  return prefs_.titles;
}

// The settings are checked against the harnesses enabled at this moment; on an error the stored
// titles stay as they were.
std::expected<void, std::string> HarnessRegistry::set_title_settings(const proto::TitleSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    auto stored = settings.normalised(enabled_set_locked());
    if (!stored) return std::unexpected(std::move(stored.error()));
    prefs_.titles = std::move(*stored);
  }
  save_prefs();
  return {};
}

NativeSubagentSettings HarnessRegistry::native_subagent_settings() const {
  // Neither harness here can switch its own subagents; the off list is what
  // the file said.
  std::lock_guard lock(mutex_);
  return {{}, prefs_.native_subagents_off};
}

// An unknown id gives binary_not_found, while a known harness without a list gives not_available.
// The flag is ignored, and the caller gets a copy of the list.
EngineResult<std::vector<proto::Model>> HarnessRegistry::discover_models(HarnessId id, bool) const {
  std::lock_guard lock(mutex_);
  const Registration* r = find(id);
  if (!r) return std::unexpected(HarnessError::binary_not_found(display_name(id)));
  if (r->models) return *r->models;
  return std::unexpected(EngineError::not_available("ListModels"));
}

EngineResult<std::vector<Skill>> HarnessRegistry::discover_skills(HarnessId id, const std::filesystem::path&) const {
  std::lock_guard lock(mutex_);
  if (!find(id)) return std::unexpected(HarnessError::binary_not_found(display_name(id)));
  return std::unexpected(EngineError::not_available("ListSkills"));
}

EngineResult<std::vector<proto::SlashCommand>> HarnessRegistry::discover_commands(HarnessId id,
                                                                                const std::filesystem::path&) const {
  std::lock_guard lock(mutex_);
  const Registration* r = find(id);
  if (!r) return std::unexpected(HarnessError::binary_not_found(display_name(id)));
  // The mock offers no commands of its own.
  if (id == HarnessId::Mock) return std::vector<proto::SlashCommand>{};
  return std::unexpected(EngineError::not_available("ListCommands"));
}

// Preferences are not loaded here: until the caller runs load_prefs the defaults hold and changes
// are not written to disk.
std::shared_ptr<HarnessRegistry> default_registry() {
  // Agents start with the person's login-shell environment; capturing it
  // takes a while, so it starts now, off the path of the first run.
  harness::shell_env::prewarm();
  auto registry = std::make_shared<HarnessRegistry>();
  registry->add(mock_registration());
  registry->add(codex_registration());
  return registry;
}

}  // namespace tavik::engine
