#pragma once
// Stream replies that follow a latest-value channel of a service.
//
//   snapshot_stream(rx, convert)   the whole value: at once, then after each
//                                  change (a burst of changes is one item)
//   change_stream(rx)              a keyed list: the whole list once, then
//                                  only what changed:
//                                  {"changed": [...], "removed": [keys], "order": [keys]?}
//   guarded_stream(guards, inner)  keeps interests registered with services
//                                  while `inner` lives
//
// A stream reads the channel's newest value when it is about to produce an
// item, so nothing queues up and nothing can lag behind. It holds the
// channel's read lock only while it converts or compares the value, never
// across a wait, and ends quietly (the caller sees the done frame) when the
// channel's sender is gone or a value cannot be converted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

namespace stream_detail {

// Our own writer's text always parses; none only if it somehow does not,
// which ends the stream like any failed conversion.
inline std::optional<json::Value> parsed(const std::string& text) {
  auto value = json::parse(text, json::ParseOptions{UINT32_MAX});
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A conversion may give a value, an optional value (none: it failed) or
// JSON text.
template <class R>
std::optional<json::Value> as_item(R&& converted) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, json::Value>)
    return std::optional<json::Value>(std::forward<R>(converted));
  else if constexpr (std::is_same_v<D, std::optional<json::Value>>)
    return std::forward<R>(converted);
  else
    return parsed(converted);
}

}  // namespace stream_detail

// --- snapshot stream ----------------------------------------------------------

// The channel's whole value as one item: the value at the first poll, then
// the newest value after every change. It does not compare values: an equal
// value sent again is another item.
template <class T, class Convert>
class SnapshotStream final : public rpc::ItemStream {
 public:
  SnapshotStream(async::WatchReceiver<T> receiver, Convert convert)
      : receiver_(std::move(receiver)), convert_(std::move(convert)) {}

  rpc::Task<std::optional<json::Value>> next() override {
    if (ended_) co_return std::nullopt;
    if (sent_ && !co_await receiver_.changed()) {
      ended_ = true;
      co_return std::nullopt;
    }
    std::optional<json::Value> item;
    {
      auto value = receiver_.borrow_and_update();
      item = stream_detail::as_item(convert_(*value));
    }
    sent_ = true;
    ended_ = !item;
    co_return item;
  }
  bool follows_latest_value() const override { return true; }

 private:
  async::WatchReceiver<T> receiver_;
  Convert convert_;
  bool sent_ = false;
  bool ended_ = false;
};

template <class T, class Convert>
std::unique_ptr<rpc::ItemStream> snapshot_stream(async::WatchReceiver<T> receiver, Convert convert) {
  return std::make_unique<SnapshotStream<T, Convert>>(std::move(receiver), std::move(convert));
}

// Items in the value's own JSON form.
template <class T>
std::unique_ptr<rpc::ItemStream> snapshot_stream(async::WatchReceiver<T> receiver) {
  return snapshot_stream(std::move(receiver), [](const T& value) { return json::to_text(value); });
}

template <class T, class Convert>
std::unique_ptr<rpc::ItemStream> latest_value_stream(async::WatchReceiver<T> receiver, Convert convert) {
  return snapshot_stream(std::move(receiver), std::move(convert));
}

// --- change stream ------------------------------------------------------------

// The key of a list element: one or two texts, viewed in the element.
struct ListKeyView {
  std::string_view first;
  std::string_view second;
  friend bool operator==(const ListKeyView&, const ListKeyView&) = default;
};

struct ListKeyHash {
  std::size_t operator()(const ListKeyView& key) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(key.first);
    return key.second.empty() ? a : a ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// How the elements of a followed list are keyed: `of` views the key in an
// element, `write` writes it as the JSON a client receives in "removed" and
// "order". Chats and devices are keyed by their id. A session is keyed by
// its chat and device together, written [chatId, deviceId]: one chat can
// run on two devices, and both sessions must reach the client.
template <class T>
struct ListKey;

template <>
struct ListKey<proto::Chat> {
  static ListKeyView of(const proto::Chat& chat) { return {chat.id, {}}; }
  static void write(const proto::Chat& chat, json::Writer& w) { w.string(chat.id); }
};

template <>
struct ListKey<proto::Device> {
  static ListKeyView of(const proto::Device& device) { return {device.id, {}}; }
  static void write(const proto::Device& device, json::Writer& w) { w.string(device.id); }
};

template <>
struct ListKey<proto::Session> {
  static ListKeyView of(const proto::Session& session) { return {session.chat_id, session.device_id}; }
  static void write(const proto::Session& session, json::Writer& w) {
    w.begin_array();
    w.string(session.chat_id);
    w.string(session.device_id);
    w.end_array();
  }
};

// What a client holds after the last pass over a keyed list, and the pass
// that brings it up to date. Keys are unique in the lists followed here
// (registry rows by id, merged sessions by chat and device).
//
// Elements are compared as records, which is equality of their JSON forms;
// only elements that changed are converted, so a pass over a long list that
// changed in one place costs a comparison per element, not a conversion.
// The keys (single texts) that can have changed since the last pass, when
// the source knows them.
using ChangedKeys = std::set<std::string, std::less<>>;

// The keys of a whole list in its order, as "order" carries them.
template <class T, class Key = ListKey<T>>
std::string keys_text(const std::vector<T>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const T& element : list) Key::write(element, w);
  w.end_array();
  return out;
}

// The text keys_text makes of the list of one pass, when a source shares
// one text among its followers; null: the pass writes its own.
using KeysText = std::function<std::shared_ptr<const std::string>()>;

template <class T, class Key = ListKey<T>>
class KeyedListDiff {
 public:
  // The item of one pass as JSON text: the whole list on the first pass,
  // afterwards {"changed", "removed", "order"?}, or none when nothing
  // changed. The new list becomes the state either way. With `changed`
  // (for a list in strict order of its keys), only those keys are looked
  // at; a key that changed whole makes a whole pass. `keys`, when given,
  // gives the list's "order" as its source shares it.
  std::optional<std::string> pass(const std::vector<T>& list, const ChangedKeys* changed = nullptr,
                                  const KeysText& keys = {}) {
    if (primed_ && changed)
      if (auto item = pass_over(list, *changed, keys)) return *item;
    if (!primed_) {
      primed_ = true;
      held_.assign(list.begin(), list.end());
      std::string out;
      json::Writer w(out);
      w.begin_array();
      for (const T& element : list) json::write(element, w);
      w.end_array();
      return out;
    }
    match(list);

    std::string out;
    json::Writer w(out);
    bool any = false;
    w.begin_object();
    w.key("changed");
    w.begin_array();
    changed_.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (unchanged(list, i)) continue;
      json::write(list[i], w);
      changed_.push_back(i);
    }
    any = !changed_.empty();
    w.end_array();
    w.key("removed");
    w.begin_array();
    for (std::size_t k = 0; k < held_.size(); ++k) {
      if (present_[k]) continue;
      Key::write(held_[k], w);
      any = true;
    }
    w.end_array();
    const bool reordered = !order_kept(list);
    if (reordered) write_order(w, list, keys);
    w.end_object();

    keep(list);
    if (!any && !reordered) return std::nullopt;
    return out;
  }

 private:
  // For every element of `list`, the index of the held element with its key
  // (`kNone` for a new key); marks the held elements whose key is still
  // there. The held element at the same place is tried first: most passes
  // see the same keys in the same places.
  void match(const std::vector<T>& list) {
    matched_.assign(list.size(), kNone);
    present_.assign(held_.size(), false);
    std::unordered_map<ListKeyView, std::size_t, ListKeyHash> index;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const ListKeyView key = Key::of(list[i]);
      std::size_t at = kNone;
      if (i < held_.size() && Key::of(held_[i]) == key) {
        at = i;
      } else {
        if (index.empty()) {
          index.reserve(held_.size());
          for (std::size_t k = 0; k < held_.size(); ++k) index.insert_or_assign(Key::of(held_[k]), k);
        }
        if (auto it = index.find(key); it != index.end()) at = it->second;
      }
      matched_[i] = at;
      if (at != kNone) present_[at] = true;
    }
  }

  bool unchanged(const std::vector<T>& list, std::size_t i) const {
    return matched_[i] != kNone && held_[matched_[i]] == list[i];
  }

  // Whether a client that keeps the remaining keys in their order and
  // appends the new keys in theirs ends with the list's order.
  bool order_kept(const std::vector<T>& list) const {
    std::size_t i = 0;
    for (std::size_t k = 0; k < held_.size(); ++k) {
      if (!present_[k]) continue;
      if (i == list.size() || matched_[i] != k) return false;
      ++i;
    }
    for (; i < list.size(); ++i)
      if (matched_[i] != kNone) return false;
    return true;
  }

  // The list becomes the held state; unchanged elements are moved over
  // rather than copied.
  void keep(const std::vector<T>& list) {
    bool in_place = list.size() == held_.size();
    for (std::size_t i = 0; in_place && i < list.size(); ++i) in_place = matched_[i] == i;
    if (in_place) {
      for (std::size_t i : changed_) held_[i] = list[i];
      return;
    }
    std::vector<T> next;
    next.reserve(list.size());
    auto changed = changed_.begin();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (changed != changed_.end() && *changed == i) {
        next.push_back(list[i]);
        ++changed;
      } else {
        next.push_back(std::move(held_[matched_[i]]));
      }
    }
    held_ = std::move(next);
  }

  // The pass over the `changed` keys alone: every other element is the
  // same in both lists and both are in strict order of their keys' first
  // text (a chat's id, a session's chat), so only these can have come, gone
  // or changed. None when one of them changed its whole key (a session
  // moved to another device), which a whole pass tells.
  std::optional<std::optional<std::string>> pass_over(const std::vector<T>& list, const ChangedKeys& changed,
                                                      const KeysText& keys) {
    const auto first = [](const T& e) { return Key::of(e).first; };
    std::vector<std::size_t> differ;   // indexes in `list`, new or changed
    std::vector<std::size_t> added;    // indexes in `list`, new
    std::vector<std::size_t> gone;     // indexes in `held_`
    for (const std::string& key : changed) {
      auto it = std::ranges::lower_bound(list, key, std::less<>{}, first);
      auto was = std::ranges::lower_bound(held_, key, std::less<>{}, first);
      const bool now = it != list.end() && first(*it) == key;
      const bool before = was != held_.end() && first(*was) == key;
      const auto i = static_cast<std::size_t>(it - list.begin());
      if (now && before) {
        if (Key::of(*was) != Key::of(*it)) return std::nullopt;
        if (!(*was == *it)) differ.push_back(i);
      } else if (now) {
        differ.push_back(i);
        added.push_back(i);
      } else if (before) {
        gone.push_back(static_cast<std::size_t>(was - held_.begin()));
      }
    }
    if (differ.empty() && gone.empty()) return std::optional<std::string>();
    std::ranges::sort(differ);
    std::ranges::sort(added);
    std::ranges::sort(gone);

    // A client appends new keys: the order holds when every new key comes
    // after every key that stays.
    bool reordered = false;
    if (!added.empty()) {
      std::optional<std::size_t> last_kept;
      for (std::size_t k = held_.size(), g = gone.size(); k-- > 0;) {
        if (g > 0 && gone[g - 1] == k) {
          --g;
          continue;
        }
        last_kept = k;
        break;
      }
      reordered = last_kept && !(first(held_[*last_kept]) < first(list[added.front()]));
    }

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("changed");
    w.begin_array();
    for (std::size_t i : differ) json::write(list[i], w);
    w.end_array();
    w.key("removed");
    w.begin_array();
    for (std::size_t k : gone) Key::write(held_[k], w);
    w.end_array();
    if (reordered) write_order(w, list, keys);
    w.end_object();

    // The held list becomes `list`: the gone taken out, then each new or
    // changed element put in its place.
    for (auto k = gone.rbegin(); k != gone.rend(); ++k) held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(*k));
    for (std::size_t i : differ) {
      auto at = std::ranges::lower_bound(held_, first(list[i]), std::less<>{}, first);
      if (at != held_.end() && first(*at) == first(list[i]))
        *at = list[i];
      else
        held_.insert(at, list[i]);
    }
    return std::optional<std::string>(std::move(out));
  }

  // Every key of the list, in order: a change that moved keys, or added
  // one before the last, carries it whole.
  static void write_order(json::Writer& w, const std::vector<T>& list, const KeysText& keys) {
    w.key("order");
    if (keys)
      w.value_text(*keys());
    else
      w.value_text(keys_text<T, Key>(list));
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  bool primed_ = false;
  std::vector<T> held_;                // the list as the client holds it
  std::vector<std::size_t> matched_;  // per element of the pass: its held index, or kNone
  std::vector<bool> present_;         // per held element: its key is in the pass's list
  std::vector<std::size_t> changed_;  // the pass's new or changed elements, in list order
};

// Reads and marks a channel's list, then calls `f(list, changed)`; a plain
// channel does not know what changed. `keys_text(make)` gives a text of the
// list just read (made by `make`): a source that shares one among its
// followers hands out the same one; a plain channel makes its own.
struct PlainListRead {
  template <class T, class F>
  void operator()(async::WatchReceiver<std::vector<T>>& receiver, F&& f) {
    auto list = receiver.borrow_and_update();
    f(*list, static_cast<const ChangedKeys*>(nullptr));
  }
  template <class Make>
  std::shared_ptr<const std::string> keys_text(Make&& make) {
    return std::make_shared<const std::string>(make());
  }
};

// The whole list once, then what changed; a pass that finds no change
// produces nothing and waits for the next one. `Read` reads the list (see
// PlainListRead).
template <class T, class Read = PlainListRead>
class ChangeStream final : public rpc::ItemStream {
 public:
  explicit ChangeStream(async::WatchReceiver<std::vector<T>> receiver, Read read = {})
      : receiver_(std::move(receiver)), read_(std::move(read)) {}

  rpc::Task<std::optional<json::Value>> next() override {
    std::optional<std::string> item = co_await next_text();
    if (!item) co_return std::nullopt;
    co_return stream_detail::parsed(*item);
  }

  // The item as the diff wrote it: our writer's compact text, sent as it is.
  // Text that would not parse (a string that is no UTF-8) ends the stream,
  // as it does for `next`.
  rpc::Task<std::optional<std::string>> next_text() override {
    for (;;) {
      if (ended_) co_return std::nullopt;
      if (primed_ && !co_await receiver_.changed()) {
        ended_ = true;
        co_return std::nullopt;
      }
      primed_ = true;
      std::optional<std::string> item;
      read_(receiver_, [&](const std::vector<T>& list, const ChangedKeys* changed) {
        const KeysText keys = [&] { return read_.keys_text([&] { return engine::keys_text<T>(list); }); };
        item = diff_.pass(list, changed, keys);
      });
      if (!item) continue;
      if (!base::is_valid_utf8(*item)) {
        ended_ = true;
        co_return std::nullopt;
      }
      co_return item;
    }
  }
  // Each pass tells all that changed since the one before it.
  bool follows_latest_value() const override { return true; }

 private:
  async::WatchReceiver<std::vector<T>> receiver_;
  Read read_;
  KeyedListDiff<T> diff_;
  bool primed_ = false;
  bool ended_ = false;
};

template <class T, class Read = PlainListRead>
std::unique_ptr<rpc::ItemStream> change_stream(async::WatchReceiver<std::vector<T>> receiver, Read read = {}) {
  return std::make_unique<ChangeStream<T, Read>>(std::move(receiver), std::move(read));
}

// --- guarded stream -------------------------------------------------------------

// Keeps `Guards` (interests registered with services) while the inner
// stream lives; dropping it drops the stream first, then the guards.
template <class Guards>
class GuardedStream final : public rpc::ItemStream {
 public:
  GuardedStream(Guards guards, std::unique_ptr<rpc::ItemStream> inner)
      : guards_(std::move(guards)), inner_(std::move(inner)) {}
  rpc::Task<std::optional<json::Value>> next() override { return inner_->next(); }
  rpc::Task<std::optional<std::string>> next_text() override { return inner_->next_text(); }
  bool follows_latest_value() const override { return inner_->follows_latest_value(); }

 private:
  Guards guards_;  // declared first: released after the stream
  std::unique_ptr<rpc::ItemStream> inner_;
};

template <class Guards>
std::unique_ptr<rpc::ItemStream> guarded_stream(Guards guards, std::unique_ptr<rpc::ItemStream> inner) {
  return std::make_unique<GuardedStream<Guards>>(std::move(guards), std::move(inner));
}

}  // namespace tavik::engine
