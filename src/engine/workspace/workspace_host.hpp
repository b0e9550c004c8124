#pragma once
// The replicated workspace registry of chats, sessions, spaces and devices as
// this engine hosts it. Today it holds this device's identity only: no chat
// exists, and recorded sessions are not kept.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "async/watch.hpp"
#include "proto/entities.hpp"

namespace tavik::store {
class DocsStore;
}

namespace tavik::engine {

struct WorkspaceIdentity {
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string org_id;
  std::string user_id;
};

class WorkspaceHost {
 public:
  [[nodiscard]] static EngineResult<std::shared_ptr<WorkspaceHost>> open(std::shared_ptr<store::DocsStore> store,
                                                           WorkspaceIdentity identity) {
    return std::shared_ptr<WorkspaceHost>(new WorkspaceHost(std::move(store), std::move(identity)));
  }

  const WorkspaceIdentity& identity() const { return identity_; }
  std::optional<proto::Chat> chat(std::string_view) const { return std::nullopt; }
  // The chats list, followed as it changes (always empty while no chat is
  // hosted); closed when the host is dropped.
  async::WatchReceiver<std::vector<proto::Chat>> watch_chats() const { return chats_.subscribe(); }
  void record_session(const proto::Session&) {}
  // Writes the workspace document as one compacted snapshot.
  [[nodiscard]] EngineResult<void> save_compacted() { return {}; }
  void shutdown() {}

 private:
  WorkspaceHost(std::shared_ptr<store::DocsStore> store, WorkspaceIdentity identity)
      : store_(std::move(store)), identity_(std::move(identity)) {}
  std::shared_ptr<store::DocsStore> store_;
  WorkspaceIdentity identity_;
  async::WatchSender<std::vector<proto::Chat>> chats_{std::vector<proto::Chat>{}};
};

}  // namespace tavik::engine
