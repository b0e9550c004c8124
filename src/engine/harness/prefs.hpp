#pragma once
// The person's harness preferences, kept in "harness-prefs.json" in the
// data directory: the disabled harnesses, the harness and model that write
// chat titles, and the harnesses whose own subagents are switched off. The
// registry's operations on them are in registry.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "proto/account_params.hpp"
#include "proto/agent.hpp"

namespace tavik::engine {

inline constexpr std::string_view kHarnessPrefsFile = "harness-prefs.json";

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

// The file's text as preferences; none when it does not read as the file's
// form (an unknown harness name anywhere spoils all of it).
std::optional<HarnessPrefs> read_prefs(std::string_view text);
// The file's text: two-space indentation, every key but `enabled`, no
// newline at the end.
std::string write_prefs(const HarnessPrefs& prefs);

}  // namespace tavik::engine
