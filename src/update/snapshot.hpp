#pragma once
// Rollback snapshots: before a new version may touch the data, the old one
// copies every database and JSON store of the data directory into
// "update-snapshots/<id>", visible under that name only once complete. A
// rollback puts those bytes back without destroying anything: what the new
// version had written (its copies of the files and any file it created) is
// moved into "update-kept-aside/<id>" first, and every path is handled
// through the data directory's own handle without following links.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/error.hpp"

namespace tavik::update::transaction {

inline constexpr std::string_view kSnapshotsDir = "update-snapshots";
inline constexpr std::string_view kKeptAsideDir = "update-kept-aside";

// The files a snapshot covers, relative to `data_dir`, sorted: databases
// (with their -wal, -shm and -journal files) and JSON stores in the data
// directory, in each profile folder and in each folder inside an
// organisation folder.
std::vector<std::filesystem::path> snapshot_files(const std::filesystem::path& data_dir);
// Their total size.
std::uint64_t snapshot_bytes(const std::filesystem::path& data_dir);

[[nodiscard]] UpdateResult<void> take_snapshot(const std::filesystem::path& data_dir, std::string_view id);
// Whether the completed snapshot of `id` is there.
bool has_snapshot(const std::filesystem::path& data_dir, std::string_view id);
// The id of a completed snapshot, if one is there.
std::optional<std::string> surviving_snapshot(const std::filesystem::path& data_dir);
// Removes every snapshot; failures ignored.
void discard_snapshots(const std::filesystem::path& data_dir);

// Removes what earlier rollbacks kept aside, except `keep` (the kept-aside
// folder a finished record still names, relative to `data_dir`); failures
// ignored.
void discard_kept_aside(const std::filesystem::path& data_dir, const std::optional<std::string>& keep);

// Puts the snapshot of `id` back. The files it replaces and the covered
// files it did not have are moved into the kept-aside folder of `id`, whose
// path relative to the data directory is returned.
[[nodiscard]] UpdateResult<std::string> restore_snapshot(const std::filesystem::path& data_dir, std::string_view id);

// The durable file operations every file of an update goes through.
[[nodiscard]] UpdateResult<void> write_durably(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] UpdateResult<void> sync_dir(const std::filesystem::path& dir);

}  // namespace tavik::update::transaction
