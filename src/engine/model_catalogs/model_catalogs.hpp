#pragma once
// The models a harness offers. A listing asks the harness live; a harness
// that reports a catalogue context also keeps its last good list on disk,
// so a listing whose live answer is slow or fails for a passing reason is
// answered from that saved catalogue, or else from the harness's built-in
// list.
//
//   auto models = co_await model_catalogs::discover_models(data_dir, registry, HarnessId::Codex, force);
//
// Saved catalogues live at <data dir>/model-catalogs/<harness id>/<key>.json
// and serve only the program version they were fetched under.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "engine/core/runtime.hpp"
#include "engine/harness/gate.hpp"
#include "engine/harness/registry.hpp"
#include "harness/harness.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"

namespace tavik::engine::model_catalogs {

inline constexpr std::int64_t kSchemaVersion = 3;
// How long a listing waits for the live answer when a saved catalogue could
// answer instead.
inline constexpr std::chrono::milliseconds kLiveWait{100};

// Where a listing's models came from besides "live".
inline constexpr std::string_view kCacheSource = "cache";
inline constexpr std::string_view kStaticSource = "static";

// A saved catalogue, written compactly with its keys in this order.
struct CatalogFile {
  std::int64_t schema_version = kSchemaVersion;
  // Whole seconds since the Unix epoch when written; none before the epoch.
  std::optional<std::int64_t> fetched_at;
  std::optional<std::string> binary_version;
  std::vector<proto::Model> catalog;

  friend bool operator==(const CatalogFile&, const CatalogFile&) = default;

  static constexpr auto json = json::record<CatalogFile>(
      "CatalogFile", json::field<&CatalogFile::schema_version>("schema_version"),
      json::field<&CatalogFile::fetched_at>("fetched_at", json::optional, json::null_when_absent),
      json::field<&CatalogFile::binary_version>("binary_version", json::optional, json::null_when_absent),
      json::field<&CatalogFile::catalog>("catalog"));
};

using HarnessPtr = std::shared_ptr<harness::Harness>;
// The read hold on the harness's gate, shared by a listing and its refresh
// so that an update of the harness waits for both.
using Lease = std::shared_ptr<HarnessGate::Hold>;

// <data dir>/model-catalogs/<harness id>/<key>.json
std::filesystem::path location(const std::filesystem::path& data_dir, proto::HarnessId harness,
                               const harness::CatalogContext& context);

// The saved models, when the file is a catalogue of this schema, fetched
// under the context's program version, and not empty. Its age plays no part.
std::optional<std::vector<proto::Model>> read(const std::filesystem::path& path,
                                              const harness::CatalogContext& context);

// Replaces the catalogue at `path` (owner-only, through a rename); an empty
// list writes nothing.
base::IoResult<void> save(const std::filesystem::path& path, const harness::CatalogContext& context,
                          const std::vector<proto::Model>& models);

// The harness still reports a context with the key of `context`.
bool unchanged(const harness::Harness& harness, const harness::CatalogContext& context);

// The harness's models. The listing runs in a task of its own on the
// runtime's blocking pool, so one that has started finishes (and saves what
// it fetched) even when its caller goes away. `force` is handed on to the
// harness's own fetch.
Task<harness::HarnessResult<std::vector<proto::Model>>> discover_models(std::filesystem::path data_dir,
                                                                        HarnessPtr harness, Lease lease,
                                                                        bool force = false);

// The registry's harness `id` listed as above, while holding a read share
// of its gate (which the refresh of its saved catalogue keeps until it ends).
Task<harness::HarnessResult<std::vector<proto::Model>>> discover_models(std::filesystem::path data_dir,
                                                                        std::shared_ptr<HarnessRegistry> registry,
                                                                        proto::HarnessId id, bool force);

}  // namespace tavik::engine::model_catalogs
