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
#include "engine/workspace/list_follow.hpp"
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

// The elements of a followed list are compared as records, which is
// equality of their JSON forms; only elements that changed are converted,
// so a pass over a long list that changed in one place costs a comparison
// per element, not a conversion. Keys are unique in the lists followed here
// (registry rows by id, merged sessions by chat and device).
//
// The keys (single texts) that can have changed since the last pass, when
// the source knows them.
using ChangedKeys = ChangedRows;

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

// `list` as rows a client's state holds, looking at every row: a row that
// did not change since `old` (the rows of an earlier pass; null: none) is
// the same object as there, so the rows of many passes, and of many
// followers, share what did not change. With `changed` (every key that can
// have changed since `old`), the others are taken as they were without
// comparing them.
template <class T, class Key = ListKey<T>>
std::shared_ptr<const SharedRows<T>> rows_of_every(const SharedRows<T>* old, const std::vector<T>& list,
                                                   const ChangedKeys* changed) {
  auto rows = std::make_shared<SharedRows<T>>();
  rows->reserve(list.size());
  std::unordered_map<ListKeyView, std::size_t, ListKeyHash> index;
  std::size_t next = 0;  // where the row after the last one found stood in `old`
  const std::vector<const std::shared_ptr<const T>*> held = old ? old->flat() : decltype(old->flat()){};
  bool in_order = true;  // of the keys' first texts, as rows_spliced needs
  for (std::size_t i = 0; i < list.size(); ++i) {
    const T& row = list[i];
    const ListKeyView key = Key::of(row);
    if (i != 0 && key.first < Key::of(list[i - 1]).first) in_order = false;
    const std::shared_ptr<const T>* was = nullptr;
    if (old) {
      // Most rows stay in place from one pass to the next, or move by the
      // few that came or went around them.
      std::size_t at = next;
      if (at >= held.size() || Key::of(**held[at]) != key) {
        if (index.empty())
          for (std::size_t k = 0; k < held.size(); ++k) index.emplace(Key::of(**held[k]), k);
        auto it = index.find(key);
        at = it == index.end() ? held.size() : it->second;
      }
      if (at < held.size()) {
        was = held[at];
        next = at + 1;
      }
    }
    const bool same = was && ((changed && !changed->contains(key.first)) || **was == row);
    rows->push_back(same ? *was : std::make_shared<const T>(row));
  }
  rows->set_in_order(in_order);
  return rows;
}

// The rows of `list` made from `old` by looking only at the rows of the
// `changed` keys, when both are in order of their keys' first texts: every
// other row stands in both, in the same order, so the rows of each changed
// key are found by halving and put in place of the ones it had, and the
// chunks of `old` that no changed key falls in are shared. A row equal to
// the one its key had is that same object. Null when the list is not in
// that order around a changed key, or not what `old` and `changed` make of
// it; looking at every row then tells.
template <class T, class Key = ListKey<T>>
std::shared_ptr<const SharedRows<T>> rows_spliced(const SharedRows<T>& old, const std::vector<T>& list,
                                                  const ChangedKeys& changed) {
  using Splice = typename SharedRows<T>::Splice;
  const auto first = [](const T& row) { return Key::of(row).first; };
  const auto held_first = [](const std::shared_ptr<const T>& row) { return Key::of(*row).first; };
  std::vector<Splice> splices;
  std::size_t size = old.size();
  for (const std::string& key : changed) {  // in order: a set
    const auto [from, to] = std::ranges::equal_range(list, std::string_view(key), std::less<>{}, first);
    if ((from != list.begin() && !(first(*(from - 1)) < key)) || (to != list.end() && !(key < first(*to))))
      return nullptr;
    const auto [was_from, was_to] = std::ranges::equal_range(old, std::string_view(key), std::less<>{}, held_first);
    Splice splice{static_cast<std::size_t>(was_from - old.begin()), static_cast<std::size_t>(was_to - old.begin()), {}};
    if (splice.from == splice.to && from == to) continue;
    bool kept = static_cast<std::size_t>(to - from) == splice.to - splice.from;  // every row as it was
    for (auto row = from; row != to; ++row) {
      const std::shared_ptr<const T>* same = nullptr;
      for (auto was = was_from; was != was_to && !same; ++was)
        if (Key::of(**was) == Key::of(*row) && **was == *row) same = &*was;
      kept = kept && same && same == &was_from[row - from];
      splice.rows.push_back(same ? *same : std::make_shared<const T>(*row));
    }
    if (kept) continue;  // its chunk stays shared
    size = size - (splice.to - splice.from) + splice.rows.size();
    splices.push_back(std::move(splice));
  }
  // A changed key's row outside its place would be missed by the halving,
  // and the count tells.
  if (size != list.size()) return nullptr;
  return old.spliced(splices);
}

// `list` as rows a client's state holds (see rows_of_every), made from
// `old` at the cost of the `changed` rows where rows_spliced can.
template <class T, class Key = ListKey<T>>
std::shared_ptr<const SharedRows<T>> rows_of(const SharedRows<T>* old, const std::vector<T>& list,
                                             const ChangedKeys* changed) {
  if (old && changed && old->in_order())
    if (auto rows = rows_spliced<T, Key>(*old, list, *changed)) return rows;
  return rows_of_every<T, Key>(old, list, changed);
}

// The item that brings a client holding `held` (the rows of its last pass;
// null: none yet) up to `list`: the whole list on the first pass,
// afterwards {"changed", "removed", "order"?}, or none when nothing changed.
// With `changed` (for a list in strict order of its keys), only those keys
// are looked at; a key that changed whole makes a whole pass. `keys`, when
// given, gives the list's "order" as its source shares it. The same held
// rows and list always give the same item, so followers that held the same
// rows can share it.
template <class T, class Key = ListKey<T>>
class ChangePass {
 public:
  ChangePass(const SharedRows<T>* held, const std::vector<T>& list) : held_(held), list_(list) {}

  std::optional<std::string> item(const ChangedKeys* changed = nullptr, const KeysText& keys = {}) {
    if (held_ && changed)
      if (auto item = over(*changed, keys)) return *item;
    if (!held_) {
      std::string out;
      json::Writer w(out);
      w.begin_array();
      for (const T& element : list_) json::write(element, w);
      w.end_array();
      return out;
    }
    return whole(keys);
  }

 private:
  const T& held(std::size_t k) const { return **flat_[k]; }

  // The pass over every element.
  std::optional<std::string> whole(const KeysText& keys) {
    match();
    std::string out;
    json::Writer w(out);
    bool any = false;
    w.begin_object();
    w.key("changed");
    w.begin_array();
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (matched_[i] != kNone && held(matched_[i]) == list_[i]) continue;
      json::write(list_[i], w);
      any = true;
    }
    w.end_array();
    w.key("removed");
    w.begin_array();
    for (std::size_t k = 0; k < held_->size(); ++k) {
      if (present_[k]) continue;
      Key::write(held(k), w);
      any = true;
    }
    w.end_array();
    const bool reordered = !order_kept();
    if (reordered) write_order(w, keys);
    w.end_object();
    if (!any && !reordered) return std::nullopt;
    return out;
  }

  // For every element of the list, the index of the held element with its
  // key (`kNone` for a new key); marks the held elements whose key is still
  // there. The held element at the same place is tried first: most passes
  // see the same keys in the same places.
  void match() {
    flat_ = held_->flat();
    matched_.assign(list_.size(), kNone);
    present_.assign(held_->size(), false);
    std::unordered_map<ListKeyView, std::size_t, ListKeyHash> index;
    for (std::size_t i = 0; i < list_.size(); ++i) {
      const ListKeyView key = Key::of(list_[i]);
      std::size_t at = kNone;
      if (i < held_->size() && Key::of(held(i)) == key) {
        at = i;
      } else {
        if (index.empty()) {
          index.reserve(held_->size());
          for (std::size_t k = 0; k < held_->size(); ++k) index.insert_or_assign(Key::of(held(k)), k);
        }
        if (auto it = index.find(key); it != index.end()) at = it->second;
      }
      matched_[i] = at;
      if (at != kNone) present_[at] = true;
    }
  }

  // Whether a client that keeps the remaining keys in their order and
  // appends the new keys in theirs ends with the list's order.
  bool order_kept() const {
    std::size_t i = 0;
    for (std::size_t k = 0; k < held_->size(); ++k) {
      if (!present_[k]) continue;
      if (i == list_.size() || matched_[i] != k) return false;
      ++i;
    }
    for (; i < list_.size(); ++i)
      if (matched_[i] != kNone) return false;
    return true;
  }

  // The pass over the `changed` keys alone: every other element is the
  // same in both lists and both are in strict order of their keys' first
  // text (a chat's id, a session's chat), so only these can have come, gone
  // or changed. None when one of them changed its whole key (a session
  // moved to another device), which a whole pass tells.
  std::optional<std::optional<std::string>> over(const ChangedKeys& changed, const KeysText& keys) {
    const auto first = [](const T& e) { return Key::of(e).first; };
    const auto held_first = [](const std::shared_ptr<const T>& e) { return Key::of(*e).first; };
    const SharedRows<T>& held = *held_;
    std::vector<std::size_t> differ;  // indexes in the list, new or changed
    std::vector<std::size_t> added;   // indexes in the list, new
    std::vector<std::size_t> gone;    // indexes in the held rows
    for (const std::string& key : changed) {
      auto it = std::ranges::lower_bound(list_, key, std::less<>{}, first);
      auto was = std::ranges::lower_bound(held, key, std::less<>{}, held_first);
      const bool now = it != list_.end() && first(*it) == key;
      const bool before = was != held.end() && held_first(*was) == key;
      const auto i = static_cast<std::size_t>(it - list_.begin());
      if (now && before) {
        if (Key::of(**was) != Key::of(*it)) return std::nullopt;
        if (!(**was == *it)) differ.push_back(i);
      } else if (now) {
        differ.push_back(i);
        added.push_back(i);
      } else if (before) {
        gone.push_back(static_cast<std::size_t>(was - held.begin()));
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
      for (std::size_t k = held.size(), g = gone.size(); k-- > 0;) {
        if (g > 0 && gone[g - 1] == k) {
          --g;
          continue;
        }
        last_kept = k;
        break;
      }
      reordered = last_kept && !(first(*held[*last_kept]) < first(list_[added.front()]));
    }

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("changed");
    w.begin_array();
    for (std::size_t i : differ) json::write(list_[i], w);
    w.end_array();
    w.key("removed");
    w.begin_array();
    for (std::size_t k : gone) Key::write(*held[k], w);
    w.end_array();
    if (reordered) write_order(w, keys);
    w.end_object();
    return std::optional<std::string>(std::move(out));
  }

  // Every key of the list, in order: a change that moved keys, or added
  // one before the last, carries it whole.
  void write_order(json::Writer& w, const KeysText& keys) const {
    w.key("order");
    if (keys)
      w.value_text(*keys());
    else
      w.value_text(keys_text<T, Key>(list_));
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  const SharedRows<T>* held_;
  const std::vector<T>& list_;
  std::vector<const std::shared_ptr<const T>*> flat_;  // the held rows, in the whole pass
  std::vector<std::size_t> matched_;  // per element of the list: its held index, or kNone
  std::vector<bool> present_;         // per held element: its key is in the list
};

// What one client holds after the last pass over a keyed list, and the pass
// that brings it up to date; the new list becomes the state whether or not
// the pass gives an item.
template <class T, class Key = ListKey<T>>
class KeyedListDiff {
 public:
  std::optional<std::string> pass(const std::vector<T>& list, const ChangedKeys* changed = nullptr,
                                  const KeysText& keys = {}) {
    std::optional<std::string> item = ChangePass<T, Key>(held_.get(), list).item(changed, keys);
    held_ = rows_of<T, Key>(held_.get(), list, held_ ? changed : nullptr);
    return item;
  }

 private:
  std::shared_ptr<const SharedRows<T>> held_;
};

// Reads and marks a channel's list, then calls `f(list, changed)`; a plain
// channel does not know what changed. `step(list, changed, held, make)`
// gives the rows a follower holds after the list just read and the item
// that brings it there from `held`: a plain channel's follower makes its
// own.
struct PlainListRead {
  template <class T, class F>
  void operator()(async::WatchReceiver<std::vector<T>>& receiver, F&& f) {
    auto list = receiver.borrow_and_update();
    f(*list, static_cast<const ChangedKeys*>(nullptr));
  }
  template <class T, class Make>
  ListStep<T> step(const std::vector<T>& list, const ChangedKeys* changed,
                   const std::shared_ptr<const SharedRows<T>>& held, Make&& make) {
    return own_step(list, changed, held, std::forward<Make>(make));
  }
  template <class Make>
  std::shared_ptr<const std::string> keys_text(Make&& make) {
    return std::make_shared<const std::string>(make());
  }

  // A follower's own step, shared with nobody.
  template <class T, class Make>
  static ListStep<T> own_step(const std::vector<T>& list, const ChangedKeys* changed,
                              const std::shared_ptr<const SharedRows<T>>& held, Make&& make) {
    auto item = std::make_shared<const std::optional<std::string>>(make(held.get()));
    return {rows_of<T>(held.get(), list, held ? changed : nullptr), std::move(item)};
  }
};

// The whole list once, then what changed; a pass that finds no change
// produces nothing and waits for the next one. `Read` reads the list and
// says what the step from the rows the follower holds is (see
// PlainListRead): a source that shares its steps hands every follower that
// held the same rows the same item, made once.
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

  rpc::Task<std::optional<std::string>> next_text() override {
    SharedItem item = co_await next_shared();
    if (!item) co_return std::nullopt;
    co_return **item;
  }

  // The item as the diff wrote it, our writer's compact text, shared with
  // every follower whose step it is too.
  rpc::Task<std::optional<rpc::StreamItem>> next_item() override {
    SharedItem item = co_await next_shared();
    if (!item) co_return std::nullopt;
    co_return rpc::StreamItem(rpc::SharedText(item, &**item));
  }
  // Each pass tells all that changed since the one before it.
  bool follows_latest_value() const override { return true; }

 private:
  using SharedItem = std::shared_ptr<const std::optional<std::string>>;

  // The next item; null at the stream's end. Text that would not parse (a
  // string that is no UTF-8) ends the stream, as it does for `next`.
  rpc::Task<SharedItem> next_shared() {
    for (;;) {
      if (ended_) co_return nullptr;
      if (primed_ && !co_await receiver_.changed()) {
        ended_ = true;
        co_return nullptr;
      }
      primed_ = true;
      ListStep<T> step;
      read_(receiver_, [&](const std::vector<T>& list, const ChangedKeys* changed) {
        const KeysText keys = [&] { return read_.keys_text([&] { return engine::keys_text<T>(list); }); };
        // An item that is no UTF-8 is kept as an empty text, which no pass
        // writes: it ends every stream that comes to it.
        step = read_.step(list, changed, held_, [&](const SharedRows<T>* held) {
          std::optional<std::string> item = ChangePass<T>(held, list).item(changed, keys);
          if (item && !base::is_valid_utf8(*item)) item = std::string();
          return item;
        });
      });
      held_ = std::move(step.rows);
      if (!*step.item) continue;
      if ((*step.item)->empty()) {
        ended_ = true;
        co_return nullptr;
      }
      co_return std::move(step.item);
    }
  }

  async::WatchReceiver<std::vector<T>> receiver_;
  Read read_;
  std::shared_ptr<const SharedRows<T>> held_;  // the list as the client holds it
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
  rpc::Task<std::optional<rpc::StreamItem>> next_item() override { return inner_->next_item(); }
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
