#pragma once
// Development servers found running on a device, as the previews stream
// publishes them to watchers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tavik::proto {

// One discovered development server.
struct PreviewService {
  std::string id;
  std::string project_id;
  std::string project_name;
  std::string project_cwd;
  std::string device_id;
  std::string device_name;
  std::string hostname;
  std::string name;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string cwd;
  std::uint64_t started_at = 0;
  bool tavik_owned = false;  // started by the engine, not found running
  std::optional<std::string> chat_id;
  std::string process;  // the process label; may be empty

  friend bool operator==(const PreviewService&, const PreviewService&) = default;

  static constexpr auto json = json::record<PreviewService>(
      "PreviewService", json::field<&PreviewService::id>("id"),
      json::field<&PreviewService::project_id>("projectId"),
      json::field<&PreviewService::project_name>("projectName"),
      json::field<&PreviewService::project_cwd>("projectCwd"),
      json::field<&PreviewService::device_id>("deviceId"),
      json::field<&PreviewService::device_name>("deviceName"),
      json::field<&PreviewService::hostname>("hostname"), json::field<&PreviewService::name>("name"),
      json::field<&PreviewService::port>("port"), json::field<&PreviewService::pid>("pid"),
      json::field<&PreviewService::cwd>("cwd"), json::field<&PreviewService::started_at>("startedAt"),
      json::field<&PreviewService::tavik_owned>("tavikOwned"),
      json::field<&PreviewService::chat_id>("chatId", json::optional_default_none),
      json::field<&PreviewService::process>("process", json::defaulted, json::omitted_when_empty));
};

// The previews of one device: each item of the previews stream.
struct PreviewSnapshot {
  std::vector<PreviewService> services;
  std::uint16_t proxy_port = 0;
  std::optional<std::string> error;
  std::optional<std::string> project_name;
  bool remote = false;

  friend bool operator==(const PreviewSnapshot&, const PreviewSnapshot&) = default;

  static constexpr auto json = json::record<PreviewSnapshot>(
      "PreviewSnapshot", json::field<&PreviewSnapshot::services>("services"),
      json::field<&PreviewSnapshot::proxy_port>("proxyPort"),
      json::field<&PreviewSnapshot::error>("error", json::optional, json::null_when_absent),
      json::field<&PreviewSnapshot::project_name>("projectName", json::optional, json::null_when_absent),
      json::field<&PreviewSnapshot::remote>("remote"));
};

}  // namespace tavik::proto
