#pragma once
// The session list the engine's watchers see: this device's live sessions
// merged with the other devices' session rows of the registry
// (`merge_sessions`), kept as one list for every watcher at once.
//
//   auto merged = host->merged_sessions(live);   // shared, brought up to date
//   auto rx = merged->subscribe();
//   merged->read_since(rx, since, f);            // with the chats that changed
//   merged->text(rx);                            // the whole list's JSON text
//
// A change of either source is merged once, however many watch, and only
// the rows of the chats it changed are merged again: the registry's side
// tells them (`WorkspaceHost::read_sessions_since`), and so does the live
// side when its owner logs its sends (`live_since`); otherwise the live list
// is compared row by row with the one merged last, once for all watchers.
// Where neither can tell (a first read, a log that no longer reaches back, a
// list out of chat order) the whole list is merged again. A task on the host's
// runtime keeps it current while it has receivers; it ends at the first
// change after the last one went.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/watch.hpp"
#include "engine/workspace/list_follow.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

class WorkspaceHost;

class MergedSessions : public std::enable_shared_from_this<MergedSessions> {
 public:
  // Reads `receiver` (the registry's session rows), counting it seen, and
  // calls `f(rows, changed)` with the chats changed since mark `since`
  // (null: not known), advancing `since`.
  using RowsSince = std::function<void(
      async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
      const std::function<void(const std::vector<proto::Session>&, const ChangedRows*)>& f)>;

  // Merged at once from both sources as they stand. `live_since`, when
  // given, reads `live` (a list in chat order) as `registry_since` reads the
  // registry's rows.
  MergedSessions(std::string device_id, async::WatchReceiver<std::vector<proto::Session>> registry,
                 RowsSince registry_since, async::WatchReceiver<std::vector<proto::Session>> live,
                 RowsSince live_since = {});

  // Whether this list follows the live channel `live` reads.
  bool follows(const async::WatchReceiver<std::vector<proto::Session>>& live) const;

  // Brings the list up to both sources. False once either source is closed,
  // or, with `retire_unwatched`, once nobody watches the list: from then on
  // the list is closed and not handed out again.
  bool update(bool retire_unwatched = false);
  // A receiver of the list, counting it seen; none once it retired.
  std::optional<async::WatchReceiver<std::vector<proto::Session>>> subscribe();

  // The list of `receiver` (counted as seen) and the chats whose merged rows
  // changed since mark `since` (null: any may have), for `f`; advances
  // `since`. No send happens while `f` runs.
  void read_since(async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
                  const std::function<void(const std::vector<proto::Session>&, const ChangedRows*)>& f);
  // The whole list's JSON text, reading `receiver` (counted as seen): one
  // text for every watcher, written once a change.
  std::shared_ptr<const SharedListText> text(async::WatchReceiver<std::vector<proto::Session>>& receiver);
  // A text of the list at one mark of read_since (its keys in order, say),
  // made once for every watcher; asked for inside the read.
  SendText& keys_text() { return keys_text_; }
  // The change watchers' steps at one mark of read_since, made once for all
  // of them; asked for inside the read.
  ListSteps<proto::Session>& steps() { return steps_; }

  // The task that keeps the list current: waits for either source to
  // change, then updates; ends when a source closes or the list retires.
  static boost::asio::awaitable<void> follow(std::shared_ptr<MergedSessions> merged);

 private:
  // step_mutex_ held.
  void merge_all_locked(const std::vector<proto::Session>& registry, const std::vector<proto::Session>& live);
  // `live_changed` null: the live list is compared with live_held_.
  bool merge_changed_locked(const std::vector<proto::Session>& registry, const ChangedRows& registry_changed,
                            const std::vector<proto::Session>& live, const ChangedRows* live_changed);
  // Reads the live list (counting it seen) for `f(live, changed)`; `changed`
  // null when only a comparison can tell.
  void read_live_locked(const std::function<void(const std::vector<proto::Session>&, const ChangedRows*)>& f);

  const std::string device_id_;

  // Lock order: step_mutex_, then the registry's session log (inside
  // registry_since_), then log_mutex_, then the channel's own lock. Text
  // readers take the text cache's lock before log_mutex_.
  std::mutex step_mutex_;  // guards the sources, their marks and live_held_, and retired_
  async::WatchReceiver<std::vector<proto::Session>> registry_;
  RowsSince registry_since_;
  std::uint64_t registry_seen_ = 0;
  async::WatchReceiver<std::vector<proto::Session>> live_;
  RowsSince live_since_;
  std::uint64_t live_seen_ = 0;
  std::vector<proto::Session> live_held_;  // the live list as last merged, when compared
  bool retired_ = false;

  std::mutex log_mutex_;  // guards log_; every send of merged_ happens under it
  async::WatchSender<std::vector<proto::Session>> merged_;
  RowSendLog log_;
  ListTextCache<proto::Session> text_;
  SendText keys_text_;
  ListSteps<proto::Session> steps_;
};

}  // namespace tavik::engine
