#pragma once
// The update transaction: one record per data directory, in
// "update-transaction.json", that every process taking part in an update
// reads and rewrites (the engine asking for it, the new version on trial,
// the watchdog, a later start finishing what a crash left). It is the single
// truth about where an update stands, so its file form is fixed exactly and
// every write replaces it whole and durably.
//
//   auto tx = transaction::read(data_dir);            // none: no update
//   if (tx && !is_finished(tx->phase)) ...
//   transaction::fail_request(data_dir, tx->id, "...");

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "update/error.hpp"
#include "update/layout.hpp"

namespace tavik::update::transaction {

inline constexpr std::string_view kFileName = "update-transaction.json";
// Why a trial ended, left for the roll-back; gone once the update is finished.
inline constexpr std::string_view kTrialNoteFile = "update-trial-note";

enum class Phase { Requested, Trial, Restoring, Updated, RolledBack, Failed };

constexpr auto json_description(json::tag<Phase>) {
  return json::enumeration<Phase>("Phase", {{Phase::Requested, "requested"},
                                            {Phase::Trial, "trial"},
                                            {Phase::Restoring, "restoring"},
                                            {Phase::Updated, "updated"},
                                            {Phase::RolledBack, "rolledBack"},
                                            {Phase::Failed, "failed"}});
}

// "requested", "trial", ...
std::string_view phase_name(Phase phase);
// Updated, rolled back or failed: the record never changes again.
constexpr bool is_finished(Phase phase) {
  return phase == Phase::Updated || phase == Phase::RolledBack || phase == Phase::Failed;
}

// How the engine is started again during the update.
struct RestartMode {
  struct Service {
    std::string unit;
    static constexpr auto json = json::record<Service>("Service", json::field<&Service::unit>("unit"));
  };
  struct Relaunch {};
  std::variant<Service, Relaunch> value;
  static constexpr auto json = json::externally_tagged<&RestartMode::value>(
      "RestartMode", json::struct_variant<Service>("service", "Service"), json::unit<Relaunch>("relaunch"));
};

enum class UpdateState { InProgress, Updated, RolledBack, Failed };

constexpr auto json_description(json::tag<UpdateState>) {
  return json::enumeration<UpdateState>("UpdateState", {{UpdateState::InProgress, "inProgress"},
                                                        {UpdateState::Updated, "updated"},
                                                        {UpdateState::RolledBack, "rolledBack"},
                                                        {UpdateState::Failed, "failed"}});
}

// The condensed view of a transaction that the rest of the engine shows.
struct UpdateReport {
  std::string id;
  std::string from_version;
  std::string target_version;
  UpdateState state = UpdateState::InProgress;
  std::optional<std::string> reason;
  std::optional<std::int64_t> finished_at;
  // Where a rollback put what the new version had written.
  std::optional<std::string> kept_aside;
};

struct Transaction {
  std::string id;
  std::string from;
  std::string target;
  Layout layout;
  Phase phase = Phase::Requested;
  RestartMode restart{RestartMode::Relaunch{}};
  std::int64_t requested_at = 0;  // milliseconds since the Unix epoch
  std::uint64_t deadline_secs = 0;
  std::optional<std::int64_t> trial_started_at;
  std::optional<std::uint32_t> trial_pid;
  // The trial process's start time (clock ticks since boot), which tells it
  // from a later process given the same number.
  std::optional<std::uint64_t> trial_pid_start;
  std::optional<std::string> reason;
  std::optional<std::int64_t> finished_at;
  bool interrupted = false;
  // The folder in the data directory holding what a rolled-back trial wrote
  // (its databases and stores as the rollback found them).
  std::optional<std::string> kept_aside;

  UpdateReport report() const;

  // Members in this order are the file's order; other versions read it.
  static constexpr auto json =
      json::record<Transaction>("Transaction", json::field<&Transaction::id>("id"),
                                json::field<&Transaction::from>("from"), json::field<&Transaction::target>("target"),
                                json::field<&Transaction::layout>("layout"), json::field<&Transaction::phase>("phase"),
                                json::field<&Transaction::restart>("restart"),
                                json::field<&Transaction::requested_at>("requestedAt"),
                                json::field<&Transaction::deadline_secs>("deadlineSecs"),
                                json::field<&Transaction::trial_started_at>("trialStartedAt", json::optional),
                                json::field<&Transaction::trial_pid>("trialPid", json::optional),
                                json::field<&Transaction::trial_pid_start>("trialPidStart", json::optional),
                                json::field<&Transaction::reason>("reason", json::optional),
                                json::field<&Transaction::finished_at>("finishedAt", json::optional),
                                json::field<&Transaction::interrupted>("interrupted", json::defaulted,
                                                                       json::omitted_when_false),
                                json::field<&Transaction::kept_aside>("keptAside", json::optional))
          .objects_only();
};

// The record's file text: indented two spaces, no final newline.
std::string to_file_text(const Transaction& tx);

// The record of `data_dir`, or none: no file, or a file that cannot be used.
// An unparsable file, or anything in its place that cannot be read (a
// folder), is set aside as "update-transaction.json.unreadable" (or "-2",
// "-3" ... beside earlier ones) so the next request can start afresh and the
// damage stays for inspection.
std::optional<Transaction> read(const std::filesystem::path& data_dir);

// Replaces the record durably: a crash leaves the old or the new one.
[[nodiscard]] UpdateResult<void> write(const std::filesystem::path& data_dir, const Transaction& tx);

// Stores `tx` finished in `phase` with `reason` (none clears an earlier
// one) and removes the trial note once the record is on disk.
[[nodiscard]] UpdateResult<Transaction> finish(const std::filesystem::path& data_dir, Transaction tx,
                                               Phase phase, std::optional<std::string> reason);

// A fresh identifier: 32 lower-case hexadecimal digits.
std::string new_id();

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before it.
std::int64_t now_millis();

// Marks the request `id` failed with `reason`, if the record still holds
// that request and it has not started; a failure to write is logged only.
void fail_request(const std::filesystem::path& data_dir, std::string_view id, std::string_view reason);

// What a process placed at `versions` in the update `tx` has to do.
enum class Step {
  Settled,       // the update is finished
  Start,         // the old version may start the trial
  OnTrial,       // this is the new version on trial
  RollBack,      // the trial ended without a commit
  Committed,     // the new version is in place
  Foreign,       // another version was installed meanwhile
  AwaitRestore,  // the new version waits while the old one restores
};

Step step_for(const Transaction& tx, const VersionPair& versions);

}  // namespace tavik::update::transaction
