/*
 * Builds the readers that pass a chat list to a follower's callback, with the changed ids only
 * where a live host can supply them.
 */
#include "engine/workspace/chat_changes.hpp"

#include "engine/workspace/workspace_host.hpp"

namespace tavik::engine {

ChatListRead chats_read_since(std::weak_ptr<WorkspaceHost> host) {
  // `since` lives in the closure, so a copied reader carries on from its own position.
  return [host = std::move(host), since = std::uint64_t{0}](async::WatchReceiver<ChatList>& receiver,
                                                            const auto& f) mutable {
    if (auto alive = host.lock())
      alive->read_chats_since(receiver, since, f);
    else
      read_every_row(receiver, since, f);
  };
}

ChatListRead plain_chats_read() {
  return [](async::WatchReceiver<ChatList>& receiver, const auto& f) {
    auto list = receiver.borrow_and_update();
    f(*list, nullptr);
  };
}

}  // namespace tavik::engine
