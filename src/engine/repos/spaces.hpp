#pragma once
// Keeps the git facts of this device's spaces current in the registry, and
// removes this device's chats whose space is gone.
//
// One entry per space of this device, each with a task that probes the
// space's folder (engine/repos/space_probe.hpp) after a burst of file-system
// changes under it, at every tick (two minutes), and when the space first
// appears or moves to another folder; a probe is skipped while the git
// inputs of the folder stay as they were. What changed is written through
// the workspace host, whose spaces channel tells every watcher.
//
// The orphan sweep is careful: it deletes nothing until the registry's
// spaces have been read whole once after start, and a chat goes only when
// its space was missing from two consecutive whole reads, so a registry
// that is still loading or a read that fails never costs a chat.
//
//   auto sync = SpacesSync::start(repos, workspace, device_id);   // on a runtime
//   sync->shutdown();                                             // tasks end at their next wake-up

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proto/entities.hpp"

namespace tavik::engine {

class Repos;
class WorkspaceHost;
struct GitProbe;
class RootCommitCache;

struct SpacesSyncTimings {
  std::chrono::milliseconds tick = std::chrono::seconds(120);
  // A probe runs this long after the last trigger of a burst.
  std::chrono::milliseconds debounce = std::chrono::milliseconds(500);
};

class SpacesSync : public std::enable_shared_from_this<SpacesSync> {
 public:
  static std::shared_ptr<SpacesSync> start(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace,
                                           std::string device_id, SpacesSyncTimings timings = {});
  ~SpacesSync();
  // Ends the loop and every space task at their next wake-up.
  void shutdown();

  // Makes the entries match `spaces`' spaces of this device: new ones get a
  // task, a watch and a first probe; gone ones end; a moved one starts over
  // at its new folder.
  void reconcile(const std::vector<proto::Space>& spaces);
  // Writes a probe's outcome when it differs from what the registry holds.
  void apply_probe(std::string_view space_id, const GitProbe& probe);
  // One pass of the orphan sweep over a whole read of the registry.
  void sweep_orphans();

  // Probes run since start (passes that ran git), and passes finished
  // (with or without git).
  std::uint64_t probes_run() const;
  std::uint64_t passes_run() const;

 private:
  struct Entry;
  struct Loop;
  SpacesSync(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace, std::string device_id,
             SpacesSyncTimings timings);
  void add_entry(const proto::Space& space);

  const std::shared_ptr<Repos> repos_;
  const std::shared_ptr<WorkspaceHost> workspace_;
  const std::string device_id_;
  const SpacesSyncTimings timings_;
  const std::unique_ptr<RootCommitCache> roots_;
  const std::shared_ptr<Loop> loop_;

  mutable std::mutex mutex_;  // guards the fields below; never held while waiting, probing or writing
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  // Chat id -> its missing space id, as the last whole read found them.
  std::map<std::string, std::string> missing_before_;
  bool read_once_ = false;
  std::uint64_t probes_ = 0;
  std::uint64_t passes_ = 0;
};

}  // namespace tavik::engine
