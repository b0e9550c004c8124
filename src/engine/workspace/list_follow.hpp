#pragma once
// What lets many followers of one long keyed list keep up with it at the
// cost of what changed, not of the whole list:
//
//   RowSendLog        the recent sends of a list's channel, each with the
//                     rows it changed, so that a follower compares only those
//   ListText<T>       the list's JSON text kept row by row, each row written
//                     again only when it changed
//   ListTextCache<T>  one such text shared by every follower of a channel:
//                     written once a send, whatever the number of followers
//   SendText          any other text made from one send of a list (the keys
//                     of the whole list in order) for every follower at once
//   ListSteps<T>      the rows of the list at its last send, held once for
//                     every change follower, and the item of each follower
//                     that stood at the same send before, made once
//
// Rows are keyed by one text (`RowKey<T>`), and a list followed this way is
// in strict key order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

// The keys of the rows that can have changed between two reads of a list.
using ChangedRows = std::set<std::string, std::less<>>;

template <class T>
struct RowKey;

template <>
struct RowKey<proto::Chat> {
  static std::string_view of(const proto::Chat& chat) { return chat.id; }
};

template <>
struct RowKey<proto::Session> {
  static std::string_view of(const proto::Session& session) { return session.chat_id; }
};

// The recent sends of one channel, numbered from 2 (0 is a mark never
// known, 1 the channel's first value). Its owner logs every send of the channel, under one lock that it
// also holds while a follower reads the channel with `since`.
class RowSendLog {
 public:
  explicit RowSendLog(std::size_t length) : length_(length) {}

  // A send that changed the rows `keys` (none: any row may have changed).
  void sent(std::optional<std::vector<std::string>> keys) {
    log_.push_back({++sends_, std::move(keys)});
    if (log_.size() > length_) log_.pop_front();
  }

  // The mark of the last send.
  std::uint64_t mark() const { return sends_; }

  // Reads `receiver` (counting it seen) and calls `f(list, changed)` with
  // the rows changed since mark `since` (null: not known), which becomes the
  // list's own mark. The caller holds the lock every send happens under.
  template <class T, class F>
  void read(async::WatchReceiver<std::vector<T>>& receiver, std::uint64_t& since, F&& f) const {
    auto list = receiver.borrow_and_update();
    std::optional<ChangedRows> changed = this->since(since);
    since = sends_;
    f(*list, changed ? &*changed : nullptr);
  }

  // The rows changed by the sends after mark `since`; none when that is not
  // known (a first read, a send of every row, or a log that no longer
  // reaches back that far).
  std::optional<ChangedRows> since(std::uint64_t since) const {
    if (since == 0) return std::nullopt;
    if (since == sends_) return ChangedRows{};
    // The log must reach back to the send right after `since`.
    if (since > sends_ || log_.empty() || log_.front().serial > since + 1) return std::nullopt;
    // Serials are consecutive: the sends after `since` are the log's tail.
    ChangedRows keys;
    for (auto it = log_.begin() + static_cast<std::ptrdiff_t>(since + 1 - log_.front().serial); it != log_.end(); ++it) {
      if (!it->keys) return std::nullopt;
      keys.insert(it->keys->begin(), it->keys->end());
    }
    return keys;
  }

 private:
  struct Send {
    std::uint64_t serial = 0;
    std::optional<std::vector<std::string>> keys;
  };
  std::size_t length_;
  std::deque<Send> log_;
  std::uint64_t sends_ = 1;  // 0 is never a mark
};

// A read of a list whose log is gone with its owner: every row may have
// changed, and the next read starts again from there.
template <class T, class F>
void read_every_row(async::WatchReceiver<std::vector<T>>& receiver, std::uint64_t& since, F&& f) {
  since = 0;
  auto list = receiver.borrow_and_update();
  f(*list, nullptr);
}

// The JSON text of a list, kept row by row: a row's text is written again
// only when it is said to have changed, so the whole list after one row's
// change costs that row's conversion and a copy of the others' texts.
template <class T>
class ListText {
 public:
  // The list as the writer writes it. `changed` (the rows changed since the
  // last call), when known, spares the others' conversion, and when few
  // spares a look at the others' keys.
  std::string write(const std::vector<T>& list, const ChangedRows* changed) {
    if (!changed || !(patch(list, *changed) || reuse(list, *changed))) {
      keys_.clear();
      texts_.clear();
      for (const T& row : list) {
        keys_.emplace_back(RowKey<T>::of(row));
        texts_.push_back(json::to_text(row));
      }
      in_order_ = std::ranges::adjacent_find(keys_, std::greater_equal<>{}) == keys_.end();
    }
    std::size_t size = 2 + texts_.size();
    for (const std::string& text : texts_) size += text.size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (i != 0) out += ',';
      out += texts_[i];
    }
    out += ']';
    return out;
  }

 private:
  // Brings the kept texts up to `list` by looking up only the rows in
  // `changed`, when they are few: every other row stood where it stands in
  // both. False when they are many, or when `list` is not where the kept
  // rows and `changed` put it (a changed row out of key order beside its
  // neighbours, or another number of rows); then nothing was changed, or
  // the walk over every row (`reuse`) is left to set it right.
  bool patch(const std::vector<T>& list, const ChangedRows& changed) {
    if (!in_order_ || keys_.empty() || changed.size() > list.size() / 8) return false;
    const auto key_of = [](const T& row) { return RowKey<T>::of(row); };
    for (const std::string& key : changed) {
      auto row = std::ranges::lower_bound(list, std::string_view(key), std::less<>{}, key_of);
      const bool in_list = row != list.end() && RowKey<T>::of(*row) == key;
      // A row looked up by key in a list out of order could be missed.
      if (in_list && ((row != list.begin() && !(RowKey<T>::of(*(row - 1)) < key)) ||
                      (row + 1 != list.end() && !(key < RowKey<T>::of(*(row + 1))))))
        return false;
      auto held = std::ranges::lower_bound(keys_, key);
      const bool kept = held != keys_.end() && *held == key;
      const auto at = texts_.begin() + (held - keys_.begin());
      if (in_list && kept) {
        *at = json::to_text(*row);
      } else if (in_list) {
        texts_.insert(at, json::to_text(*row));
        keys_.insert(held, key);
      } else if (kept) {
        texts_.erase(at);
        keys_.erase(held);
      }
    }
    return keys_.size() == list.size();
  }

  // Brings the kept texts up to `list` by key, writing only new rows and
  // those in `changed`; false when the list is not in strict key order, and
  // nothing was kept.
  bool reuse(const std::vector<T>& list, const ChangedRows& changed) {
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    keys.reserve(list.size());
    texts.reserve(list.size());
    std::size_t held = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string_view key = RowKey<T>::of(list[i]);
      if (i != 0 && !(RowKey<T>::of(list[i - 1]) < key)) return false;
      while (held < keys_.size() && keys_[held] < key) ++held;  // gone
      if (held < keys_.size() && keys_[held] == key) {
        texts.push_back(changed.contains(key) ? json::to_text(list[i]) : std::move(texts_[held]));
        keys.push_back(std::move(keys_[held]));
        ++held;
      } else {
        texts.push_back(json::to_text(list[i]));
        keys.emplace_back(key);
      }
    }
    keys_ = std::move(keys);
    texts_ = std::move(texts);
    in_order_ = true;
    return true;
  }

  std::vector<std::string> keys_;   // the rows of the last list, in its order
  std::vector<std::string> texts_;  // each one's JSON text
  bool in_order_ = false;           // keys_ is in strict key order, as `patch` needs
};

// A whole list's text as every follower receives it, and whether it is
// UTF-8 (a text that is not would not parse, and ends the streams).
struct SharedListText {
  std::string text;
  bool valid_utf8 = true;
};

// One ListText for all the followers of a channel: the whole list's text
// is written once a send and handed to each of them.
template <class T>
class ListTextCache {
 public:
  // The text of the list as `read` reads it. `read(since, f)` reads the
  // channel (counting it seen for the follower) and calls `f(list,
  // changed)` with the rows changed since mark `since`, which it advances
  // to the list's own mark; a list already written at that mark is handed
  // out again.
  template <class Read>
  std::shared_ptr<const SharedListText> current(Read&& read) {
    std::lock_guard lock(mutex_);
    const std::uint64_t previous = mark_;
    read(mark_, [&](const std::vector<T>& list, const ChangedRows* changed) {
      if (last_ && previous != 0 && previous == mark_) return;
      auto made = std::make_shared<SharedListText>();
      made->text = text_.write(list, last_ ? changed : nullptr);
      made->valid_utf8 = base::is_valid_utf8(made->text);
      last_ = std::move(made);
    });
    return last_;
  }

 private:
  std::mutex mutex_;  // guards the three below; taken before the channel's log lock
  std::uint64_t mark_ = 0;
  ListText<T> text_;
  std::shared_ptr<const SharedListText> last_;
};

// A text made from one send of a list by the first follower that asks for
// it, and handed to every other follower that asks at the same send: the
// keys of the whole list in order, say, which each change follower's item
// carries when its order changed. Marks are those of the list's RowSendLog,
// and `make` writes from the list of that mark (its caller holds the log's
// lock, so no send comes between); mark 0, not known, makes it anew.
class SendText {
 public:
  template <class Make>
  std::shared_ptr<const std::string> at(std::uint64_t mark, Make&& make) {
    if (mark == 0) return std::make_shared<const std::string>(make());
    std::lock_guard lock(mutex_);
    if (!text_ || mark_ != mark) {
      text_ = std::make_shared<const std::string>(make());
      mark_ = mark;
    }
    return text_;
  }

 private:
  std::mutex mutex_;  // guards the two below; taken inside the list's log lock
  std::uint64_t mark_ = 0;
  std::shared_ptr<const std::string> text_;
};

// A list's rows as its change followers hold them: a row that did not
// change from one send to the next is the same object in both. The rows are
// kept in chunks of about kChunk, and a chunk none of whose rows changed is
// shared between the two sends too, so that the rows of a send made from
// those of the one before (`spliced`) cost the chunks of the rows that
// changed and a pointer a chunk, not a pointer a row, whatever the length
// of the list.
template <class T>
class SharedRows {
 public:
  using Row = std::shared_ptr<const T>;
  static constexpr std::size_t kChunk = 64;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;

    const_iterator() = default;
    const_iterator(const SharedRows* rows, std::size_t at) : rows_(rows), at_(at) {}
    reference operator*() const { return (*rows_)[at_]; }
    pointer operator->() const { return &(*rows_)[at_]; }
    reference operator[](difference_type n) const { return (*rows_)[at_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return {rows_, at_++}; }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return {rows_, at_--}; }
    const_iterator& operator+=(difference_type n) { return at_ += static_cast<std::size_t>(n), *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= static_cast<std::size_t>(n), *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    const SharedRows* rows_ = nullptr;
    std::size_t at_ = 0;
  };

  // Rows [from, to) of a list replaced by `rows`.
  struct Splice {
    std::size_t from = 0;
    std::size_t to = 0;
    std::vector<Row> rows;
  };

  SharedRows() = default;
  // Made once and then only read, shared by pointer.
  SharedRows(const SharedRows&) = delete;
  SharedRows& operator=(const SharedRows&) = delete;

  std::size_t size() const { return size_; }
  const Row& operator[](std::size_t at) const {
    const auto chunk = static_cast<std::size_t>(std::ranges::upper_bound(starts_, at) - starts_.begin()) - 1;
    return (*chunks_[chunk])[at - starts_[chunk]];
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  // The number of chunks the rows are kept in.
  std::size_t chunks() const { return chunks_.size(); }
  // Every row in order, for a walk over all of them: a row found by its
  // place costs a search of the chunks.
  std::vector<const Row*> flat() const {
    std::vector<const Row*> out;
    out.reserve(size_);
    for (const auto& chunk : chunks_)
      for (const Row& row : *chunk) out.push_back(&row);
    return out;
  }

  // Whoever makes the rows may say they are in the order its splices
  // rely on; rows spliced from them keep the mark.
  bool in_order() const { return in_order_; }
  void set_in_order(bool in_order) { in_order_ = in_order; }

  void reserve(std::size_t rows) {
    chunks_.reserve(rows / kChunk + 1);
    starts_.reserve(rows / kChunk + 1);
  }
  // Adds a row at the end, while the rows are being made.
  void push_back(Row row) {
    if (!filling_ || filling_->size() >= kChunk) {
      auto chunk = std::make_shared<Chunk>();
      chunk->reserve(kChunk);
      Chunk* filled = chunk.get();
      add_chunk(std::move(chunk));
      filling_ = filled;
    }
    filling_->push_back(std::move(row));
    ++size_;
  }

  // These rows with `splices` made, in order of their places, none
  // overlapping another (two may touch). A chunk no splice reaches is
  // shared with these rows; the rows of the chunks they reach are cut into
  // chunks again, a chunk left with fewer than a quarter of kChunk taking
  // the next one in.
  std::shared_ptr<const SharedRows> spliced(const std::vector<Splice>& splices) const {
    auto out = std::make_shared<SharedRows>();
    out->in_order_ = in_order_;
    out->chunks_.reserve(chunks_.size() + splices.size());
    out->starts_.reserve(chunks_.size() + splices.size());
    std::vector<Row> rows;  // the rows of the chunks being cut again
    std::size_t next = 0;   // the first splice not yet made
    std::size_t past = 0;   // the rows before it are taken (a splice may take rows of later chunks)
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const Chunk& chunk = *chunks_[c];
      const std::size_t from = starts_[c];
      const std::size_t to = from + chunk.size();
      const bool last = c + 1 == chunks_.size();
      // The next splice starts in this chunk: it takes one of its rows, or
      // puts rows before one of them (or after the list's last).
      const auto starts_here = [&] {
        return next < splices.size() && (splices[next].from < to || (last && splices[next].from == to));
      };
      if (rows.empty() && past <= from && !starts_here()) {
        out->add_chunk(chunks_[c]);
        continue;
      }
      std::size_t at = std::max(past, from);
      for (; starts_here() && at <= to; ++next) {
        const Splice& s = splices[next];
        for (; at < s.from; ++at) rows.push_back(chunk[at - from]);
        rows.insert(rows.end(), s.rows.begin(), s.rows.end());
        at = std::max(at, s.to);
      }
      for (; at < to; ++at) rows.push_back(chunk[at - from]);
      past = std::max(past, at);
      if (rows.size() < kChunk / 4 && !last) continue;  // cut with the next chunk's rows
      out->cut(rows);
    }
    for (; next < splices.size(); ++next) rows.insert(rows.end(), splices[next].rows.begin(), splices[next].rows.end());
    out->cut(rows);
    return out;
  }

 private:
  using Chunk = std::vector<Row>;

  void add_chunk(std::shared_ptr<const Chunk> chunk) {
    filling_ = nullptr;
    starts_.push_back(size_);
    size_ += chunk->size();
    chunks_.push_back(std::move(chunk));
  }
  // `rows` as chunks of nearly equal size, at most kChunk each; empties it.
  void cut(std::vector<Row>& rows) {
    if (rows.empty()) return;
    const std::size_t pieces = (rows.size() + kChunk - 1) / kChunk;
    std::size_t at = 0;
    for (std::size_t p = 0; p < pieces; ++p) {
      const std::size_t to = rows.size() * (p + 1) / pieces;
      auto chunk = std::make_shared<Chunk>(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                                           std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
      add_chunk(std::move(chunk));
      at = to;
    }
    rows.clear();
  }

  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::vector<std::size_t> starts_;  // the place of each chunk's first row
  std::size_t size_ = 0;
  Chunk* filling_ = nullptr;  // the last chunk, while push_back fills it
  bool in_order_ = false;
};

// What a change follower holds after reading the list, and what it sends
// (none: nothing changed).
template <class T>
struct ListStep {
  std::shared_ptr<const SharedRows<T>> rows;
  std::shared_ptr<const std::optional<std::string>> item;
};

// The steps of a list's change followers at its latest send: the rows of
// that send, made once, and the item of each mark a follower read from,
// made by the first follower that stood there. Followers that read at the
// same mark hold the same rows, so the item from there is the same for all
// of them. Marks are those of the list's RowSendLog; its owner's log lock
// is held through `at`, so no send comes between.
template <class T>
class ListSteps {
 public:
  // The step to `list`, at mark `mark`, of a follower that read last at
  // mark `from` (0: never) and holds `held` (the rows of that read), with
  // `changed` the rows changed since `from` (null: not known).
  // `rows(old, list, changed)` makes the rows of `list` from the rows
  // `old` of an earlier send, reusing the rows that did not change;
  // `make(held)` the item. A follower of mark 0 (a list whose log is gone)
  // shares nothing.
  template <class Rows, class Make>
  ListStep<T> at(std::uint64_t mark, const std::vector<T>& list, std::uint64_t from,
                 const std::shared_ptr<const SharedRows<T>>& held, const ChangedRows* changed, Rows&& rows,
                 Make&& make) {
    if (mark == 0)
      return {rows(held.get(), list, held ? changed : nullptr), std::make_shared<const Item>(make(held.get()))};
    std::lock_guard lock(mutex_);
    if (!rows_ || mark_ != mark) {
      // The rows changed since this held its last send are among those
      // changed since the follower's read, which came no later.
      const bool follows = rows_ && from != 0 && from <= mark_ && changed;
      rows_ = rows(rows_.get(), list, follows ? changed : nullptr);
      mark_ = mark;
      items_.clear();
    }
    std::shared_ptr<const Item>& item = items_[from];
    if (!item) item = std::make_shared<const Item>(make(from == 0 ? nullptr : held.get()));
    return {rows_, item};
  }

 private:
  using Item = std::optional<std::string>;
  std::mutex mutex_;  // guards the three below; taken inside the list's log lock
  std::uint64_t mark_ = 0;
  std::shared_ptr<const SharedRows<T>> rows_;
  std::map<std::uint64_t, std::shared_ptr<const Item>> items_;  // by the mark a follower read from
};

}  // namespace tavik::engine
