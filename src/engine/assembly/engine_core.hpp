#pragma once
// The container of every long-lived engine service, built once per engine
// process in a fixed order in which each service receives those it needs.
// The run that owns it (headless or app-managed) holds it in its
// EngineRuntime. The core holds the instance lock for its whole life and
// releases it when it is dropped, after every service it holds.
//
//   auto profile = TAVIK_TRY(EngineProfile::local(data_dir));
//   auto core = TAVIK_TRY(EngineCore::assemble(profile, default_registry(), {}));
//   const Services& services = core->services();

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/assembly/services.hpp"
#include "engine/core/error.hpp"
#include "engine/core/profile.hpp"
#include "platform/instance_lock.hpp"

namespace tavik::harness::process::registry {
class Attachment;
}

namespace tavik::engine {

class HarnessRegistry;

// When a chat was last looked at, for the engine service's ordering.
class RecencyTable {
 public:
  void touch(const std::string& key);
  std::optional<std::chrono::steady_clock::time_point> get(const std::string& key) const;

 private:
  mutable std::mutex mutex_;  // guards seen_
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> seen_;
};

// Whether the engine is idle enough for an update to be applied.
using QuietPredicate = std::function<bool()>;

// What an engine is assembled with besides its profile.
struct AssemblyOptions {
  bool mock_harness = false;
  std::string edge_url;  // the update service's address; empty when not configured
  // How often a message waiting for uploaded bytes is looked at again.
  std::chrono::milliseconds attachment_wait_period = std::chrono::seconds(30);
};

class EngineCore {
 public:
  // Creates the data directory, takes the instance lock (one attempt, which
  // itself waits about a second), then assembles.
  [[nodiscard]] static EngineResult<std::unique_ptr<EngineCore>> assemble(const EngineProfile& profile,
                                                            std::shared_ptr<HarnessRegistry> harnesses,
                                                            AssemblyOptions options);
  // For a run that already holds the instance lock; the core takes it over,
  // and a failure releases it.
  [[nodiscard]] static EngineResult<std::unique_ptr<EngineCore>> assemble_locked(const EngineProfile& profile,
                                                                   std::shared_ptr<HarnessRegistry> harnesses,
                                                                   AssemblyOptions options, platform::InstanceLock lock);

  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;
  ~EngineCore();

  const Services& services() const { return *services_; }
  // The same services, for whoever must hold them past a call (a request
  // being answered, a task started for the engine).
  const std::shared_ptr<const Services>& shared_services() const { return services_; }
  const EngineProfile& profile() const { return profile_; }

  // True only when no run is active, no terminal is open and no background
  // command runs, asked in that order.
  QuietPredicate update_quiescence() const;

 private:
  EngineCore(EngineProfile profile, platform::InstanceLock lock);

  // Declared first, so it is released last.
  platform::InstanceLock lock_;
  EngineProfile profile_;
  // Keeps this engine's agent-process ledger in the data directory.
  std::unique_ptr<harness::process::registry::Attachment> process_attachment_;
  std::shared_ptr<const Services> services_;
};

// A fresh identifier: a random version 4 UUID, 36 lower-case characters.
std::string new_id();
// Milliseconds since the Unix epoch, UTC.
std::int64_t now_ms();

// This device's lasting identity, kept in "device-id" of the data directory
// and created once, even when several engines start at the same moment.
[[nodiscard]] EngineResult<std::string> device_id(const std::filesystem::path& data_dir);
// The person-facing name of this device; never fails.
std::string device_name(std::string_view device_id);
// The platform this engine runs on, as devices record it.
std::string_view device_platform();

// Whether this process runs the background mode that the desktop
// application starts: set once by that mode, before the engine starts.
bool app_managed();
void set_app_managed(bool value);

// The engine's self-description.
struct EngineInfo {
  std::string device_id;
  std::vector<std::string> capabilities;
  std::string build;
  std::uint32_t number = 0;
};
// The capabilities this engine offers, in the order clients read them.
std::vector<std::string> capabilities();

// Creates the data directory, reads the device id and describes the engine
// (`Engine::engine_info`).
[[nodiscard]] EngineResult<EngineInfo> engine_info(const std::filesystem::path& data_dir, std::uint32_t number);

}  // namespace tavik::engine
