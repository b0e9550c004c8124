#pragma once
// Following the chat list chat by chat. A follower that keeps something of
// every chat (its id, or its folder for this device's chats) must not look
// at every chat each time one of them changes: the host tells which chats a
// new list can differ in, and the follower looks at those alone. Where the
// host cannot tell (a whole list was sent, or the follower fell behind its
// log), the follower looks at every chat once.
//
//   ChatListRead read = chats_read_since(host);          // plain_chats_read() for a bare channel
//   ChatKeys<std::optional<std::string>> folders(
//       [](const proto::Chat& c) { return std::optional(c.cwd); });
//   read(receiver, [&](const auto& list, const ChangedRows* changed) {
//     if (folders.update(list, changed).changed) ...;
//   });

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "engine/workspace/list_follow.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

class WorkspaceHost;

using ChatList = std::vector<proto::Chat>;
// Reads `receiver` (marking its list seen) and calls `f(list, changed)`;
// `changed` holds the ids of the chats the list can differ in since the
// last read through the same reader, or is null when that is not known.
using ChatListRead =
    std::function<void(async::WatchReceiver<ChatList>& receiver,
                       const std::function<void(const ChatList& list, const ChangedRows* changed)>& f)>;

// Reads through the host's log of chat writes (a receiver of its
// `watch_chats`). The host is held weakly: once it is gone, each read says
// nothing is known.
ChatListRead chats_read_since(std::weak_ptr<WorkspaceHost> host);
// Reads a channel no host writes: nothing is ever known to be unchanged.
ChatListRead plain_chats_read();

// What a follower keeps of the chats it cares about: one `Key` for each
// chat `key_of` gives one, by chat id. `update` brings it to a new list
// (in id order, as the host publishes it).
template <class Key>
class ChatKeys {
 public:
  using KeyOf = std::function<std::optional<Key>(const proto::Chat&)>;
  using Held = std::map<std::string, Key, std::less<>>;

  explicit ChatKeys(KeyOf key_of) : key_of_(std::move(key_of)) {}

  struct Step {
    bool changed = false;           // a chat was added, lost or given another key
    std::vector<std::string> left;  // the chats held before and not now, in id order
  };
  // With `changed` only those chats are looked at: every other chat must
  // be as it was at the last update.
  Step update(const ChatList& list, const ChangedRows* changed) {
    return changed ? update_only(list, *changed) : update_all(list);
  }
  const Held& held() const { return held_; }

 private:
  Step update_all(const ChatList& list) {
    Held now;
    for (const proto::Chat& chat : list)
      if (auto key = key_of_(chat)) now.insert_or_assign(chat.id, std::move(*key));
    Step step;
    step.changed = now != held_;
    for (const auto& [id, key] : held_)
      if (!now.contains(id)) step.left.push_back(id);
    held_ = std::move(now);
    return step;
  }

  Step update_only(const ChatList& list, const ChangedRows& changed) {
    Step step;
    for (const std::string& id : changed) {
      auto at = std::ranges::lower_bound(list, id, std::less<>{}, [](const proto::Chat& c) -> const std::string& {
        return c.id;
      });
      std::optional<Key> key;
      if (at != list.end() && at->id == id) key = key_of_(*at);
      auto held = held_.find(id);
      if (!key) {
        if (held == held_.end()) continue;
        held_.erase(held);
        step.changed = true;
        step.left.push_back(id);
      } else if (held == held_.end()) {
        held_.emplace(id, std::move(*key));
        step.changed = true;
      } else if (!(held->second == *key)) {
        held->second = std::move(*key);
        step.changed = true;
      }
    }
    return step;  // `changed` is a set: `left` is in id order
  }

  KeyOf key_of_;
  Held held_;
};

}  // namespace tavik::engine
