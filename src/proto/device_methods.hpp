#pragma once
// The methods that tell about this device: its id and a snapshot of the
// machine. Their declarations and replies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "proto/method.hpp"

namespace tavik::proto {

// LocalDevice: the id of the device the engine runs on. Only an object
// reads as it.
struct LocalDeviceReply {
  std::string device_id;

  friend bool operator==(const LocalDeviceReply&, const LocalDeviceReply&) = default;
  static constexpr auto json = json::record<LocalDeviceReply>(
                                   "LocalDeviceReply", json::field<&LocalDeviceReply::device_id>("deviceId"))
                                   .objects_only();
};

// DeviceStats: the machine as the engine last measured it, in parts. What
// could not be measured is null.
struct OsStats {
  std::optional<std::string> name, version, long_version, kernel, arch;
  static constexpr auto json = json::record<OsStats>(
      "OsStats", json::field<&OsStats::name>("name", json::optional, json::null_when_absent),
      json::field<&OsStats::version>("version", json::optional, json::null_when_absent),
      json::field<&OsStats::long_version>("longVersion", json::optional, json::null_when_absent),
      json::field<&OsStats::kernel>("kernel", json::optional, json::null_when_absent),
      json::field<&OsStats::arch>("arch", json::optional, json::null_when_absent));
};

struct CpuStats {
  std::optional<std::string> model;
  std::optional<std::uint64_t> physical_cores, logical_cores;
  static constexpr auto json = json::record<CpuStats>(
      "CpuStats", json::field<&CpuStats::model>("model", json::optional, json::null_when_absent),
      json::field<&CpuStats::physical_cores>("physicalCores", json::optional, json::null_when_absent),
      json::field<&CpuStats::logical_cores>("logicalCores", json::optional, json::null_when_absent));
};

struct MemoryStats {
  std::optional<std::uint64_t> total_bytes, available_bytes;
  static constexpr auto json = json::record<MemoryStats>(
      "MemoryStats",
      json::field<&MemoryStats::total_bytes>("totalBytes", json::optional, json::null_when_absent),
      json::field<&MemoryStats::available_bytes>("availableBytes", json::optional, json::null_when_absent));
};

struct VolumeStats {
  std::string mount_point;
  std::optional<std::string> name, file_system, kind;
  bool removable = false;
  std::uint64_t total_bytes = 0, available_bytes = 0, used_bytes = 0;
  std::uint64_t device = 0;  // the mount point's device number; not written
  static constexpr auto json = json::record<VolumeStats>(
      "VolumeStats", json::field<&VolumeStats::mount_point>("mountPoint"),
      json::field<&VolumeStats::name>("name", json::optional, json::null_when_absent),
      json::field<&VolumeStats::file_system>("fileSystem", json::optional, json::null_when_absent),
      json::field<&VolumeStats::kind>("kind", json::optional, json::null_when_absent),
      json::field<&VolumeStats::removable>("removable"), json::field<&VolumeStats::total_bytes>("totalBytes"),
      json::field<&VolumeStats::available_bytes>("availableBytes"),
      json::field<&VolumeStats::used_bytes>("usedBytes"));
};

struct StorageStats {
  std::optional<VolumeStats> tavik_data, home;
  std::vector<VolumeStats> volumes;
  static constexpr auto json = json::record<StorageStats>(
      "StorageStats",
      json::field<&StorageStats::tavik_data>("tavikData", json::optional, json::null_when_absent),
      json::field<&StorageStats::home>("home", json::optional, json::null_when_absent),
      json::field<&StorageStats::volumes>("volumes"));
};

struct GpuStats {
  std::string name;
  static constexpr auto json = json::record<GpuStats>("GpuStats", json::field<&GpuStats::name>("name"));
};

struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
  static constexpr auto json = json::record<LoadAverage>("LoadAverage", json::field<&LoadAverage::one>("one"),
                                                         json::field<&LoadAverage::five>("five"),
                                                         json::field<&LoadAverage::fifteen>("fifteen"));
};

struct BatteryStats {
  std::optional<double> percent;
  std::optional<bool> charging, on_ac_power;
  static constexpr auto json = json::record<BatteryStats>(
      "BatteryStats", json::field<&BatteryStats::percent>("percent", json::optional, json::null_when_absent),
      json::field<&BatteryStats::charging>("charging", json::optional, json::null_when_absent),
      json::field<&BatteryStats::on_ac_power>("onAcPower", json::optional, json::null_when_absent));
};

struct TavikStats {
  std::string engine_version;
  std::optional<std::string> build;
  static constexpr auto json = json::record<TavikStats>(
      "TavikStats", json::field<&TavikStats::engine_version>("engineVersion"),
      json::field<&TavikStats::build>("build", json::optional, json::null_when_absent));
};

struct DeviceStats {
  std::optional<std::string> collected_at;
  OsStats os;
  CpuStats cpu;
  MemoryStats memory;
  StorageStats storage;
  std::optional<std::vector<GpuStats>> gpus;
  std::optional<std::uint64_t> uptime_seconds;
  std::optional<LoadAverage> load_average;
  std::optional<BatteryStats> battery;
  TavikStats tavik;
  static constexpr auto json = json::record<DeviceStats>(
      "DeviceStats",
      json::field<&DeviceStats::collected_at>("collectedAt", json::optional, json::null_when_absent),
      json::field<&DeviceStats::os>("os"), json::field<&DeviceStats::cpu>("cpu"),
      json::field<&DeviceStats::memory>("memory"), json::field<&DeviceStats::storage>("storage"),
      json::field<&DeviceStats::gpus>("gpus", json::optional, json::null_when_absent),
      json::field<&DeviceStats::uptime_seconds>("uptimeSeconds", json::optional, json::null_when_absent),
      json::field<&DeviceStats::load_average>("loadAverage", json::optional, json::null_when_absent),
      json::field<&DeviceStats::battery>("battery", json::optional, json::null_when_absent),
      json::field<&DeviceStats::tavik>("tavik"));
};

inline constexpr Method<NoParams, LocalDeviceReply> kLocalDevice{"LocalDevice"};
inline constexpr Method<NoParams, DeviceStats> kDeviceStats{"DeviceStats"};

}  // namespace tavik::proto
