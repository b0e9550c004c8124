#pragma once
// EngineInfo, the engine's self-description: its declaration and reply.
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "proto/method.hpp"

namespace tavik::proto {

struct EngineInfoReply {
  std::string device_id;
  std::string workspace_scope;
  std::vector<std::string> capabilities;
  std::optional<std::string> build;
  // Why the engine cannot save right now ("sqlite: database or disk is
  // full"); absent while every save succeeds.
  std::optional<std::string> storage_error;

  friend bool operator==(const EngineInfoReply&, const EngineInfoReply&) = default;
  static constexpr auto json = json::record<EngineInfoReply>(
      "EngineInfoReply", json::field<&EngineInfoReply::device_id>("deviceId"),
      json::field<&EngineInfoReply::workspace_scope>("workspaceScope"),
      json::field<&EngineInfoReply::capabilities>("capabilities", json::defaulted, json::omitted_when_empty),
      json::field<&EngineInfoReply::build>("build", json::optional),
      json::field<&EngineInfoReply::storage_error>("storageError", json::optional));
};

inline constexpr Method<NoParams, EngineInfoReply> kEngineInfo{"EngineInfo"};

}  // namespace tavik::proto
