/*
 * Holds the plain records of an update status and ties each member to its JSON key at compile
 * time. UpdateStatus is the outer record and may carry one UpdateReport, which has its own
 * description. The enums are described by json_description overloads, the records by a static
 * `json` member. A new member or enumerator has to be added to its description as well, since the
 * two lists are written out separately.
 */
#pragma once
// The device's self-update state as the update-status stream publishes it
// to watchers.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace tavik::proto {

// How this copy of the program was installed.
enum class InstallKind : std::uint8_t {
  LinuxService,
  LinuxApp,
  StartedByHand,
  MacApp,
  WindowsApp,
  Unmanaged,
  Unknown
};
// The tag parameter carries the enum's type, so overload resolution picks this function for
// InstallKind and the one below for UpdateState. The strings are the wire names, so renaming an
// enumerator leaves the JSON as it is, while changing a string changes what peers read.
constexpr auto json_description(json::tag<InstallKind>) {
  using enum InstallKind;
  return json::enumeration<InstallKind>("InstallKind", {{LinuxService, "linuxService"},
                                                        {LinuxApp, "linuxApp"},
                                                        {StartedByHand, "startedByHand"},
                                                        {MacApp, "macApp"},
                                                        {WindowsApp, "windowsApp"},
                                                        {Unmanaged, "unmanaged"},
                                                        {Unknown, "unknown"}});
}

// InProgress is the first enumerator and so has the value zero; a report therefore names Unknown
// as its default instead of relying on zero initialisation.
enum class UpdateState : std::uint8_t { InProgress, Updated, RolledBack, Failed, Unknown };
constexpr auto json_description(json::tag<UpdateState>) {
  using enum UpdateState;
  return json::enumeration<UpdateState>("UpdateState", {{InProgress, "inProgress"},
                                                        {Updated, "updated"},
                                                        {RolledBack, "rolledBack"},
                                                        {Failed, "failed"},
                                                        {Unknown, "unknown"}});
}

// The report of the latest update attempt.
struct UpdateReport {
  std::string id;
  std::string from_version;
  std::string target_version;
  UpdateState state = UpdateState::Unknown;
  // Nothing in the record ties the optional members to `state`, so whoever fills a report has to
  // keep them in step with it.
  std::optional<std::string> reason;
  std::optional<std::int64_t> finished_at;  // ms since the Unix epoch
  // The folder where a rollback kept what the new version had written.
  std::optional<std::string> kept_aside;

  // Compares every member, so two reports with the same id but another state are unequal.
  friend bool operator==(const UpdateReport&, const UpdateReport&) = default;

  static constexpr auto json = json::record<UpdateReport>(
      "UpdateReport", json::field<&UpdateReport::id>("id"),
      json::field<&UpdateReport::from_version>("fromVersion"),
      json::field<&UpdateReport::target_version>("targetVersion"), json::field<&UpdateReport::state>("state"),
      json::field<&UpdateReport::reason>("reason", json::optional_default_none),
      json::field<&UpdateReport::finished_at>("finishedAt", json::optional_default_none),
      json::field<&UpdateReport::kept_aside>("keptAside", json::optional_default_none));
};

// Only the current version and the two plain flags always hold a value; an empty optional keeps
// "not given" apart from an empty string or false.
struct UpdateStatus {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::int64_t> checked_at;  // ms since the Unix epoch
  std::optional<std::string> error;
  std::optional<std::string> channel;
  std::optional<std::string> held;
  // The trailing underscore is needed because `switch` is a C++ keyword.
  bool switch_ = false;  // the JSON key "switch"
  // Empty differs from InstallKind::Unknown, which is a value of its own with its own JSON name.
  std::optional<InstallKind> install;
  // Has three states: empty, true and false. Test has_value() before reading it, as the optional
  // itself converts to true even when it holds false.
  std::optional<bool> can_apply_remotely;
  std::optional<std::string> cannot_apply_reason;
  std::optional<std::string> manual_command;
  std::optional<UpdateReport> update;
  std::optional<std::string> app_version;

  // `checked_at` takes part, so a later check that found nothing new still makes the status
  // unequal to the one before.
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;

  static constexpr auto json = json::record<UpdateStatus>(
      "UpdateStatus", json::field<&UpdateStatus::current_version>("currentVersion"),
      json::field<&UpdateStatus::latest_version>("latestVersion", json::optional_default_none),
      json::field<&UpdateStatus::update_available>("updateAvailable"),
      json::field<&UpdateStatus::checked_at>("checkedAt", json::optional_default_none),
      json::field<&UpdateStatus::error>("error", json::optional_default_none),
      json::field<&UpdateStatus::channel>("channel", json::optional_default_none),
      json::field<&UpdateStatus::held>("held", json::optional_default_none),
      json::field<&UpdateStatus::switch_>("switch", json::defaulted, json::omitted_when_false),
      json::field<&UpdateStatus::install>("install", json::optional_default_none),
      json::field<&UpdateStatus::can_apply_remotely>("canApplyRemotely", json::optional_default_none),
      json::field<&UpdateStatus::cannot_apply_reason>("cannotApplyReason", json::optional_default_none),
      json::field<&UpdateStatus::manual_command>("manualCommand", json::optional_default_none),
      json::field<&UpdateStatus::update>("update", json::optional_default_none),
      json::field<&UpdateStatus::app_version>("appVersion", json::optional_default_none));
};

}  // namespace tavik::proto
