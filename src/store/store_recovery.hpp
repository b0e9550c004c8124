#pragma once
// Protection of the documents store against a damaged file: a check when the
// store opens, moving a damaged file aside, copying its readable rows into
// the fresh store, and a marker through which corruption seen while running
// asks the next start for a full check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"

namespace tavik::store {

namespace sqlite {
class Connection;
struct SqliteError;
}  // namespace sqlite

struct SalvageReport {
  std::uint64_t salvaged_rows = 0;
  // Tables read incompletely, in visiting order; or "(unreadable)" when the
  // file could not be opened, "(schema)" when its table list could not be read.
  std::vector<std::string> damaged_tables;
};

// The store path with ".check" appended to its file name.
std::filesystem::path marker_path(const std::filesystem::path& store_path);

// Leaves the marker that asks the next open for a full integrity check.
// Failures are ignored: the marker is a hint, not a record.
void request_check(const std::filesystem::path& store_path);

// Checks an existing store file: nothing when it is not known to be damaged,
// else a description of the damage. Removes the marker whenever a check ran
// and found the store healthy.
std::optional<std::string> damage(const std::filesystem::path& store_path);

// Moves the store and its "-wal"/"-shm" companions aside as
// "docs-corrupt-<ms>.sqlite3" and returns the new path of the store file;
// keeps only the three newest moved-aside copies.
[[nodiscard]] base::IoResult<std::filesystem::path> quarantine(const std::filesystem::path& store_path);

// Removes all but the three newest "docs-corrupt-<N>.sqlite3" files (with
// their companions) of a directory.
void prune_corrupts(const std::filesystem::path& dir);

// The number of a quarantined copy's file name ("docs-corrupt-", an unsigned
// 64-bit decimal with an optional leading "+", ".sqlite3"); none for any
// other name, its "-wal" and "-shm" companions included.
std::optional<std::uint64_t> parse_corrupt_name(std::string_view name);

// Copies every readable row of the moved-aside file into the fresh store
// behind `fresh`. Never fails: problems are reported in the result.
SalvageReport salvage(const std::filesystem::path& kept, sqlite::Connection& fresh);

// Raises the process-wide corruption flag when `error` says the database is
// corrupt; the first such error of the process is logged.
void note_corruption(const sqlite::SqliteError& error);

// True once any store operation of this process met a corrupt database.
bool corruption_reported();

}  // namespace tavik::store
