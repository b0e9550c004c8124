/*
 * Keeps one merged list of sessions in a watch channel and brings it up to date from two sources,
 * the registry's rows and the live ones. An update reads both sources nested, so one merge sees
 * both lists at once, then either places just the touched chats' rows or rebuilds the whole list.
 * Lists that come out equal are not sent, so watchers wake only for a real difference. Updating,
 * subscribing and retiring share one mutex, while sends and logged reads share a second one taken
 * after it. Row lookups are binary searches and rely on strict chat order.
 */
#include "engine/workspace/merged_sessions.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/workspace/workspace_host.hpp"

namespace tavik::engine {

namespace {

// How many sends of the merged list a follower may fall behind and still be
// told only what changed.
constexpr std::size_t kMergedLogLength = 1024;

std::string_view chat_of(const proto::Session& s) { return s.chat_id; }

// The returned pointer points into `list`, so it holds only until that list is changed.
const proto::Session* find_row(const std::vector<proto::Session>& list, std::string_view chat_id) {
  auto it = std::ranges::lower_bound(list, chat_id, std::less<>{}, chat_of);
  return it != list.end() && it->chat_id == chat_id ? &*it : nullptr;
}

// Puts `row` (none: the chat has no row) in the place of `chat` in `list`,
// which is in strict chat order.
void place_row(std::vector<proto::Session>& list, std::string_view chat, const proto::Session* row) {
  auto it = std::ranges::lower_bound(list, chat, std::less<>{}, chat_of);
  const bool present = it != list.end() && it->chat_id == chat;
  if (row && present)
    *it = *row;
  else if (row)
    list.insert(it, *row);
  else if (present)
    list.erase(it);
}

// Equal neighbours fail as well as descending ones, so a duplicate chat counts as out of order; an
// empty or one-row list passes.
bool strictly_by_chat(const std::vector<proto::Session>& list) {
  return std::ranges::adjacent_find(list, [](const proto::Session& a, const proto::Session& b) {
           return !(a.chat_id < b.chat_id);
         }) == list.end();
}

// Adds the chats whose rows differ between `before` and `after` (both in
// strict chat order) to `changed`.
void differing_chats(const std::vector<proto::Session>& before, const std::vector<proto::Session>& after,
                     ChangedRows& changed) {
  // Walks both lists in step. With before {a, b} and after {b, c}, where b's row differs, a is
  // added as gone, b as changed and c as new.
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < before.size() || k < after.size()) {
    if (k == after.size() || (i < before.size() && before[i].chat_id < after[k].chat_id)) {
      changed.insert(before[i++].chat_id);
    } else if (i == before.size() || after[k].chat_id < before[i].chat_id) {
      changed.insert(after[k++].chat_id);
    } else {
      if (!(before[i] == after[k])) changed.insert(after[k].chat_id);
      ++i;
      ++k;
    }
  }
}

}  // namespace

MergedSessions::MergedSessions(std::string device_id, async::WatchReceiver<std::vector<proto::Session>> registry,
                               RowsSince registry_since, async::WatchReceiver<std::vector<proto::Session>> live,
                               RowsSince live_since)
    : device_id_(std::move(device_id)),
      registry_(std::move(registry)),
      registry_since_(std::move(registry_since)),
      live_(std::move(live)),
      live_since_(std::move(live_since)),
      merged_(std::vector<proto::Session>{}),
      log_(kMergedLogLength) {
  // Both read together, the registry's first, so the merge sees one moment.
  registry_since_(registry_, registry_seen_, [&](const std::vector<proto::Session>& rows, const ChangedRows*) {
    read_live_locked([&](const std::vector<proto::Session>& current, const ChangedRows*) {
      // The baseline for the first comparison: a session that ended before then would otherwise be
      // in neither list and its merged row would stay.
      if (!live_since_) live_held_ = current;
      merged_.send(merge_sessions(device_id_, rows, current));
    });
  });
}

void MergedSessions::read_live_locked(
    const std::function<void(const std::vector<proto::Session>&, const ChangedRows*)>& f) {
  if (!live_since_) {
    auto current = live_.borrow_and_update();
    f(*current, nullptr);
    return;
  }
  live_since_(live_, live_seen_, f);
}

bool MergedSessions::follows(const async::WatchReceiver<std::vector<proto::Session>>& live) const {
  return live_.same_channel(live);
}

bool MergedSessions::update(bool retire_unwatched) {
  std::lock_guard step(step_mutex_);
  if (retired_) return false;
  // A source that closes ends the list's watchers too (the engine shuts
  // down); they may hold the list itself past that.
  if (registry_.is_closed() || live_.is_closed()) {
    retired_ = true;
    merged_.close();
    return false;
  }
  // subscribe() takes the same mutex, so no new receiver can be handed out between this count and
  // the close.
  if (retire_unwatched && merged_.receiver_count() == 0) {
    retired_ = true;
    merged_.close();
    return false;
  }
  if (!registry_.has_changed() && !live_.has_changed()) return true;
  registry_since_(registry_, registry_seen_, [&](const std::vector<proto::Session>& rows, const ChangedRows* changed) {
    read_live_locked([&](const std::vector<proto::Session>& current, const ChangedRows* live_changed) {
      // A live log that cannot tell means a whole merge as well.
      const bool live_told = !live_since_ || live_changed;
      // The partial merge refuses before it alters anything, so the whole merge can follow it
      // directly.
      if (!changed || !live_told || !merge_changed_locked(rows, *changed, current, live_changed))
        merge_all_locked(rows, current);
    });
  });
  return true;
}

void MergedSessions::merge_all_locked(const std::vector<proto::Session>& registry,
                                      const std::vector<proto::Session>& live) {
  if (!live_since_) live_held_ = live;
  std::vector<proto::Session> list = merge_sessions(device_id_, registry, live);
  std::lock_guard lock(log_mutex_);
  // The borrow is a temporary that ends with this statement, before the send below.
  if (*merged_.borrow() == list) return;
  log_.sent(std::nullopt);
  merged_.send(std::move(list));
}

// False only when the live list must be compared but is out of order; true also covers the case
// where nothing had to be sent.
bool MergedSessions::merge_changed_locked(const std::vector<proto::Session>& registry,
                                          const ChangedRows& registry_changed,
                                          const std::vector<proto::Session>& live, const ChangedRows* live_changed) {
  ChangedRows touched = registry_changed;
  if (live_changed) {
    touched.insert(live_changed->begin(), live_changed->end());
  } else {
    if (!strictly_by_chat(live)) return false;
    differing_chats(live_held_, live, touched);
  }
  if (touched.empty()) return true;

  // Each touched chat's merged row as merge_sessions makes it: its live
  // session, else another device's registry row.
  std::vector<std::pair<std::string_view, const proto::Session*>> rows;
  rows.reserve(touched.size());
  for (const std::string& chat : touched) {
    const proto::Session* row = find_row(live, chat);
    if (!row) {
      row = find_row(registry, chat);
      // This device's sessions count only while live. If a chat is not live, its registry row from
      // this device yields no merged row, while one from another device stays.
      if (row && row->device_id == device_id_) row = nullptr;
    }
    rows.emplace_back(chat, row);
  }

  // The live rows held for the next comparison: the touched ones again.
  if (!live_changed)
    for (const auto& [chat, _] : rows) place_row(live_held_, chat, find_row(live, chat));

  std::lock_guard lock(log_mutex_);
  std::vector<std::string> differ;
  {
    auto current = merged_.borrow();
    for (const auto& [chat, row] : rows) {
      const proto::Session* was = find_row(*current, chat);
      // Differs when a row appeared, vanished or has new content; absent before and after is no
      // change.
      if ((was == nullptr) != (row == nullptr) || (row && !(*was == *row))) differ.emplace_back(chat);
    }
  }
  // Reached, for example, when the registry row of a live chat changed: the live row still wins,
  // so no watcher is woken.
  if (differ.empty()) return true;
  merged_.modify([&](std::vector<proto::Session>& list) {
    for (const auto& [chat, row] : rows) place_row(list, chat, row);
  });
  log_.sent(std::move(differ));
  return true;
}

std::optional<async::WatchReceiver<std::vector<proto::Session>>> MergedSessions::subscribe() {
  std::lock_guard step(step_mutex_);
  if (retired_) return std::nullopt;
  return merged_.subscribe();
}

void MergedSessions::read_since(
    async::WatchReceiver<std::vector<proto::Session>>& receiver, std::uint64_t& since,
    const std::function<void(const std::vector<proto::Session>&, const ChangedRows*)>& f) {
  // Held while `f` runs, and the mutex is not recursive, so `f` must not call read_since or update
  // on this list.
  std::lock_guard lock(log_mutex_);
  log_.read(receiver, since, f);
}

std::shared_ptr<const SharedListText> MergedSessions::text(
    async::WatchReceiver<std::vector<proto::Session>>& receiver) {
  return text_.current([&](std::uint64_t& since, const auto& f) { read_since(receiver, since, f); });
}

// The pointer is taken by value so that the coroutine itself keeps the list alive across its
// waits.
boost::asio::awaitable<void> MergedSessions::follow(std::shared_ptr<MergedSessions> merged) {
  for (;;) {
    std::array<async::ChangeNotifier::Watched, 2> watched;
    bool ready = false;
    {
      // Locked only to look at the sources: the block ends before the co_await, so the mutex is
      // never held while suspended and update() can take it again.
      std::lock_guard step(merged->step_mutex_);
      // The versions before `ready`: a change after them ends the wait.
      watched = {async::ChangeNotifier::Watched{&merged->registry_.changes(), merged->registry_.changes().version()},
                 async::ChangeNotifier::Watched{&merged->live_.changes(), merged->live_.changes().version()}};
      ready = merged->registry_.ready() || merged->live_.ready();
    }
    if (!ready) co_await async::ChangeNotifier::wait_any(watched);
    if (!merged->update(true)) co_return;
  }
}

}  // namespace tavik::engine
