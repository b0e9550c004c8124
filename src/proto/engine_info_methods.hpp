#pragma once
// EngineInfo, the engine's self-description: its declaration and reply.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "proto/method.hpp"

namespace tavik::proto {

// What this start found when it opened a damaged store: why it was
// damaged, where the damaged file is kept as found, how many rows were
// copied from it and which tables could not be read whole.
struct StoreRebuild {
  std::string reason;
  std::string kept_at;
  std::uint64_t salvaged_rows = 0;
  std::vector<std::string> damaged_tables;

  friend bool operator==(const StoreRebuild&, const StoreRebuild&) = default;
  static constexpr auto json = json::record<StoreRebuild>(
      "StoreRebuild", json::field<&StoreRebuild::reason>("reason"), json::field<&StoreRebuild::kept_at>("keptAt"),
      json::field<&StoreRebuild::salvaged_rows>("salvagedRows"),
      json::field<&StoreRebuild::damaged_tables>("damagedTables"));
};

struct EngineInfoReply {
  std::string device_id;
  std::string workspace_scope;
  std::vector<std::string> capabilities;
  std::optional<std::string> build;
  // Why the engine cannot save right now ("sqlite: database or disk is
  // full"); absent while every save succeeds.
  std::optional<std::string> storage_error;
  // Present when this start rebuilt a damaged store.
  std::optional<StoreRebuild> store_rebuilt;

  friend bool operator==(const EngineInfoReply&, const EngineInfoReply&) = default;
  static constexpr auto json = json::record<EngineInfoReply>(
      "EngineInfoReply", json::field<&EngineInfoReply::device_id>("deviceId"),
      json::field<&EngineInfoReply::workspace_scope>("workspaceScope"),
      json::field<&EngineInfoReply::capabilities>("capabilities", json::defaulted, json::omitted_when_empty),
      json::field<&EngineInfoReply::build>("build", json::optional),
      json::field<&EngineInfoReply::storage_error>("storageError", json::optional),
      json::field<&EngineInfoReply::store_rebuilt>("storeRebuilt", json::optional));
};

inline constexpr Method<NoParams, EngineInfoReply> kEngineInfo{"EngineInfo"};

}  // namespace tavik::proto
