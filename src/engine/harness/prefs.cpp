/*
 * Reads the harness preferences into HarnessRegistry, applies changes to them and writes them
 * back. Loading replaces the record in memory and remembers the file's path; a change edits the
 * record under prefs_mutex_ and then calls save_prefs, which turns it into text and writes the
 * file. Harnesses have to be registered before loading, because the older file form is converted
 * against the registration order.
 */
#include "engine/harness/prefs.hpp"

#include <algorithm>

#include "base/file.hpp"
#include "base/log.hpp"
#include "engine/harness/registry.hpp"
#include "proto/invocation.hpp"

namespace tavik::engine {
namespace {

using proto::HarnessId;

constexpr std::string_view kTarget = "tavik_engine::registry";

std::string display_name(HarnessId id) { return std::string(proto::harness_display_name(id)); }

bool contains(const std::vector<HarnessId>& ids, HarnessId id) { return std::ranges::find(ids, id) != ids.end(); }

}  // namespace

std::optional<HarnessPrefs> read_prefs(std::string_view text) {
  auto read = json::read_text<HarnessPrefs>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string write_prefs(const HarnessPrefs& prefs) { return json::to_text(prefs, {.indented = true}); }

void HarnessRegistry::load_prefs(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kHarnessPrefsFile;
  // A missing or malformed file leaves the defaults; a malformed one is
  // kept as it was found before a change of the person's replaces it.
  HarnessPrefs prefs;
  auto text = base::read_file(path);
  std::optional<HarnessPrefs> read = text ? read_prefs(*text) : std::nullopt;
  if (read) {
    prefs = std::move(*read);
  } else if (text || text.error().code != ENOENT) {
    // A missing file passes without a log entry. This branch takes a read that failed for another
    // reason and text that did not parse.
    base::keep_unreadable_and_log(kTarget, path, "harness-prefs unreadable; using the defaults",
                                  text ? "not a harness-prefs record" : text.error().display());
  }
  std::optional<std::vector<HarnessId>> legacy;
  {
    std::lock_guard lock(prefs_mutex_);
    prefs_ = std::move(prefs);
    // Moves the older list out and leaves the member empty, so the record in memory speaks only
    // through `disabled` from here on.
    legacy = std::exchange(prefs_.enabled, std::nullopt);
  }
  {
    // The path has to be remembered before the conversion below, since save_prefs returns without
    // writing while there is none.
    std::lock_guard lock(path_mutex_);
    prefs_path_ = path;
  }
  if (!legacy) return;
  // The older form listed the enabled harnesses: every other one (never the
  // mock, which is not offered) is disabled.
  std::vector<HarnessId> order;
  {
    std::lock_guard lock(order_mutex_);
    order = order_;
  }
  std::vector<HarnessId> disabled;
  // With the order Mock, A, B, C and an older list of just B, this gives A and C. A harness
  // registered after loading is not in the order yet and so is not disabled here.
  for (HarnessId id : order)
    if (id != HarnessId::Mock && !contains(*legacy, id)) disabled.push_back(id);
  {
    std::lock_guard lock(prefs_mutex_);
    prefs_.disabled = std::move(disabled);
  }
  save_prefs();
}

// Takes path_mutex_ and prefs_mutex_ one after the other and writes with neither held. Callers
// must have released prefs_mutex_ first: it is not recursive, so saving under it would deadlock.
void HarnessRegistry::save_prefs() const {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(path_mutex_);
    path = prefs_path_;
  }
  if (!path) return;
  std::string text;
  {
    std::lock_guard lock(prefs_mutex_);
    text = write_prefs(prefs_);
  }
  // A failed write is only logged, so the change stays in memory and the caller still reports
  // success.
  if (auto written = base::write_file_atomic(*path, text); !written)
    TAVIK_LOG_WARN(kTarget, "harness-prefs save failed", {"error", written.error().display()});
}

std::expected<void, std::string> HarnessRegistry::set_enabled(HarnessId id, bool enabled) {
  bool registered = false;
  {
    std::lock_guard lock(slots_mutex_);
    registered = slots_.contains(id);
  }
  if (!registered) return std::unexpected("unknown harness " + display_name(id));
  if (enabled && id == HarnessId::Mock) return std::unexpected(display_name(id) + " cannot be enabled from Settings");
  if (enabled && !is_installed(id)) return std::unexpected(display_name(id) + " CLI is not installed on this device");
  // Computed before prefs_mutex_ is taken, because enabled_set locks that mutex itself.
  const auto set = enabled_set();
  {
    std::lock_guard lock(prefs_mutex_);
    if (contains(set, id)) {
      if (enabled) return {};
      // The set counts only installed harnesses that are not disabled, so a second harness that is
      // registered but not installed does not make this one dispensable.
      if (set.size() == 1) return std::unexpected(std::string("cannot disable the last enabled harness"));
      prefs_.disabled.push_back(id);
    } else {
      // Disabling a harness outside the set, for instance one that is not installed, succeeds
      // without recording or saving anything.
      if (!enabled) return {};
      std::erase(prefs_.disabled, id);
    }
  }
  save_prefs();
  return {};
}

proto::TitleSettings HarnessRegistry::title_settings() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_.titles;
}

std::expected<void, std::string> HarnessRegistry::set_title_settings(const proto::TitleSettings& settings) {
  // The enabled set is only needed (and only computed) once a harness is named.
  std::vector<HarnessId> enabled;
  if (settings.harness) enabled = enabled_set();
  auto stored = settings.normalised(enabled);
  if (!stored) return std::unexpected(std::move(stored.error()));
  {
    std::lock_guard lock(prefs_mutex_);
    prefs_.titles = std::move(*stored);
  }
  save_prefs();
  return {};
}

NativeSubagentSettings HarnessRegistry::native_subagent_settings() const {
  // Neither harness here can switch its own subagents off; the off list is
  // what the file said.
  std::lock_guard lock(prefs_mutex_);
  return {{}, prefs_.native_subagents_off};
}

}  // namespace tavik::engine
