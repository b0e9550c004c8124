/*
 * Reads and writes one chat held in a CRDT document: its transcript, its chat-wide marks and the
 * message being streamed. A subscription marks which list elements each commit touched, and
 * refresh_cache() takes those marks together with the document version to decode just what
 * changed. Old entries are kept as small heads and read again when asked for. Reads hold the cache
 * mutex throughout and take the change guard, then the tracker mutex, inside it. Writers edit
 * containers directly and end with commit(), which takes the same guard; SegmentWriter appends
 * parts and rewrites those already stored.
 */
#include "doc/schema.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <numeric>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "base/slices.hpp"

namespace tavik::doc {

namespace {

constexpr std::string_view kLog = "tavik_doc::schema";
constexpr std::string_view kMeta = "meta";
constexpr std::string_view kMessages = "messages";
constexpr std::string_view kCommands = "commands";

// A missing value, a plain value and a container of another kind all give none, so callers treat a
// damaged field like an absent one.
std::optional<crdt::ContainerID> container_of(const std::optional<crdt::Value>& v, crdt::ContainerKind kind) {
  if (!v || !v->is_container() || v->as_container().kind != kind) return std::nullopt;
  return v->as_container();
}

std::optional<std::string> string_at(const crdt::Map& map, std::string_view key) {
  auto v = map.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The decode callback of the transcript reads: an entry that fails is logged and left out, and the
// rest of the list is still read.
std::optional<SharedEntry> decode_entry_or_skip(const json::Node& value, const SessionDoc& doc) {
  auto entry = decode_entry(value);
  if (!entry) {
    TAVIK_LOG_WARN(kLog, "skipping unsalvageable transcript entry", {"chat", doc.chat_id().value_or("")},
                   {"error", entry.error().message});
    return std::nullopt;
  }
  return std::make_shared<SessionMessageEntry>(std::move(*entry));
}

// Decodes one element of a root list that is a container: its record, or
// none when it does not decode, and the weight of its JSON form. Entries
// are read straight from the document; only those that need the JSON
// reading (to be salvaged, say) go through their JSON form.
template <class R>
void decode_element(const crdt::Doc& doc, const crdt::ContainerID& id,
                    std::optional<R> (*decode)(const json::Node&, const SessionDoc&), const SessionDoc& owner,
                    std::optional<R>& record, std::size_t& weight) {
  if constexpr (std::is_same_v<R, SharedEntry>) {
    if (auto direct = read_entry_direct(doc, id)) {
      weight = direct->weight;
      record = std::make_shared<const SessionMessageEntry>(std::move(direct->entry));
      return;
    }
  }
  // The weight is set before decoding, so a record that fails still has one for the cache to
  // remember.
  json::Value j = deep_json(doc, id);
  weight = approx_value_size(*j);
  record = decode(*j, owner);
}

// Elements decoded before the walk over the list, by position; empty when
// nothing was. Entries missing from a long list's cache (a chat just opened)
// are read with the document locked once, thousands of them on a few
// threads at once.
constexpr std::size_t kReadAtOnce = 1024;
constexpr std::size_t kReadSlice = 4096;

template <class R>
constexpr bool kIsEntry = std::is_same_v<R, SharedEntry>;

// A weight as a row holds it.
std::uint32_t row_weight(std::size_t weight) {
  // Larger weights are held at the limit instead of wrapping around. The byte total adds and
  // subtracts this same clamped number, so it stays balanced.
  return static_cast<std::uint32_t>(std::min<std::size_t>(weight, ElementIndex::kNone));
}

// Reads the entries missing from the cache ahead of the walk over the list,
// when there are many, into the rows at their positions: `entries`, `heads`
// and `weights`, each as long as `items`, get the entry, its head and the
// weight of its JSON form; no head: left to the walk (the JSON reading
// decides). False when it read nothing. Entries before `keep_from` are
// decoded for their heads and let go of at once, each by the thread that
// read it, so that opening a long chat never holds all of its entries
// decoded.
template <class R, class Cached>
bool read_ahead(const crdt::Doc& doc, const crdt::Value::List& items, const Cached& cached,
                std::size_t keep_from, std::vector<R>& entries, std::vector<SharedHead>& heads,
                std::vector<std::uint32_t>& weights) {
  if constexpr (!kIsEntry<R>) {
    return false;
  } else {
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_container() || items[i].as_container().kind != crdt::ContainerKind::Map) continue;
      const auto key = ElementKey::of(items[i].as_container());
      // An element without a key counts as missing, since nothing could have been kept for it. The
      // caller's test also answers true for elements known not to decode, which keeps them from
      // being tried again.
      if (!key || !cached(*key)) missing.push_back(i);
    }
    if (missing.size() < kReadAtOnce) return false;
    doc.read_deep([&](const crdt::DeepReader& reader) {
      // Each k stands for a different position, so the threads write to separate elements of the
      // three vectors and need no lock among themselves. The vectors must keep their size until
      // this returns.
      base::in_slices(missing.size(), kReadSlice, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          const std::size_t at = missing[k];
          const crdt::ContainerID& id = items[at].as_container();
          // An entry outside the kept tail needs its head alone; its weight stays 0 and its place
          // in `entries` stays null. When the head cannot be read by itself, the full read below
          // supplies it and the decoded entry is dropped again.
          if (at < keep_from) {
            if (auto fields = read_entry_head(reader, id)) {
              heads[at] = EntryHead::of(std::move(*fields), ElementKey::of(id));
              continue;
            }
          }
          auto read = read_entry_direct(reader, id);
          if (!read) continue;
          heads[at] = EntryHead::of(read->entry, ElementKey::of(id));
          weights[at] = row_weight(read->weight);
          if (at >= keep_from)
            entries[at] = std::make_shared<const SessionMessageEntry>(std::move(read->entry));
        }
      });
    });
    return true;
  }
}

// Whether a decoded record's weight counts in its cache's bytes: entries
// count while kept decoded, other records always.
template <class R>
bool counted(const R& record) {
  if constexpr (kIsEntry<R>)
    return record != nullptr;
  else
    return true;
}

// Turns a key back into a container id, which lets a head name its entry by peer, counter and kind
// alone.
crdt::ContainerID container_of_key(const ElementKey& key) {
  return crdt::ContainerID::normal(key.peer, key.counter, key.kind);
}

// The entries a head names, read again where `list` holds none; an entry
// that no longer reads is left out, as a full read leaves it out. Many are
// read straight from the document locked once, on a few threads; those
// that need the JSON reading (to be salvaged) are read after, one by one.
void fill_released(const SessionDoc& owner, std::vector<SharedEntry>& list, std::span<const SharedHead> heads,
                   std::size_t slice = kReadSlice) {
  const crdt::Doc& doc = owner.doc();
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i]) missing.push_back(i);
  if (missing.empty()) return;
  // Takes either the document or a locked reader, so few and many missing entries share one way of
  // reading. Positions without a keyed head stay null.
  auto read_one = [&](const auto& reader, std::size_t at) {
    const EntryHead* head = at < heads.size() ? heads[at].get() : nullptr;
    if (!head || !head->keyed) return;
    if (auto read = read_entry_direct(reader, container_of_key(head->key())))
      list[at] = std::make_shared<const SessionMessageEntry>(std::move(read->entry));
  };
  if (missing.size() < kReadAtOnce) {
    for (std::size_t at : missing) read_one(doc, at);
  } else {
    doc.read_deep([&](const crdt::DeepReader& reader) {
      base::in_slices(missing.size(), slice, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) read_one(reader, missing[k]);
      });
    });
  }
  // Runs after the shared lock is let go. What is still null here failed the direct read and gets
  // its second chance through load_entry(); if that fails too, the null remains for the caller to
  // handle.
  for (std::size_t at : missing)
    if (!list[at] && at < heads.size() && heads[at]) list[at] = owner.load_entry(*heads[at]);
}

// Lets go of the decoded entries before the newest kKeptEntries, but for
// those at `keep` (ascending): a long chat keeps its settled entries as
// heads alone. Other records are all kept.
// After a read that rebuilt the list every such entry goes; after one that
// redid entries in place, only those kept for the read before.
template <class R>
void release_settled(DecodeCache<R>& cache, std::vector<std::size_t> keep, bool rebuilt) {
  if constexpr (kIsEntry<R>) {
    const std::size_t n = cache.list.size();
    // First position of the newest kKeptEntries; 0 when the list is no longer than that, and then
    // nothing is released.
    const std::size_t tail = n > SessionDoc::kKeptEntries ? n - SessionDoc::kKeptEntries : 0;
    std::erase_if(keep, [&](std::size_t at) { return at >= tail; });
    auto release = [&](std::size_t at) {
      // An entry without a keyed head could not be found in the document again, so it stays
      // decoded. The null check also keeps a weight from being subtracted twice.
      if (!cache.list[at] || !cache.heads[at] || !cache.heads[at]->keyed) return;
      cache.bytes -= cache.weights[at];
      cache.list[at] = nullptr;
    };
    auto kept = [&](std::size_t at) { return std::binary_search(keep.begin(), keep.end(), at); };
    if (rebuilt) {
      for (std::size_t at = 0; at < tail; ++at)
        if (!kept(at)) release(at);
    } else {
      // The list has kept its length, so the tail starts where it did before, and the entries
      // noted in kept_out are the ones left decoded ahead of it by the previous read.
      for (std::size_t at : cache.kept_out)
        if (at < tail && !kept(at)) release(at);
    }
    // Remembered for the next read done in place, which releases these unless they were redone
    // again.
    cache.kept_out = std::move(keep);
  } else {
    (void)cache;
    (void)keep;
    (void)rebuilt;
  }
}

}  // namespace

// Puts the head and its texts into one allocation: the struct, then the bytes of the id, then
// those of the continued id. With ids of 36 bytes each the block is sizeof(EntryHead) + 72 bytes.
// The texts have no terminator, so their stored lengths are what delimits them.
SharedHead EntryHead::make(std::string_view id, std::optional<std::string_view> continued, MessageRole role,
                           bool open_input, std::optional<ElementKey> key) {
  const std::size_t continued_len = continued ? continued->size() : 0;
  void* block = ::operator new(sizeof(EntryHead) + id.size() + continued_len);
  auto* head = new (block) EntryHead();
  char* text = static_cast<char*>(block) + sizeof(EntryHead);
  std::memcpy(text, id.data(), id.size());
  if (continued) std::memcpy(text + id.size(), continued->data(), continued_len);
  head->id_len_ = static_cast<std::uint32_t>(id.size());
  head->continuation_len_ = static_cast<std::uint32_t>(continued_len);
  // Kept apart from the length, so that an empty continued id still differs from none.
  head->continues_ = continued.has_value();
  head->role = role;
  head->open_input = open_input;
  if (key) {
    head->peer_ = key->peer;
    head->counter_ = key->counter;
    head->kind_ = key->kind;
    head->keyed = true;
  }
  return SharedHead(head);
}

SharedHead EntryHead::of(EntryHeadFields fields, std::optional<ElementKey> key) {
  return make(fields.id, fields.continuation_of, fields.role, fields.open_input, key);
}

static_assert(sizeof(EntryHead) <= 32, "a long chat keeps a head per entry");

// fetch_sub returns the count before the decrement, so 1 means the last holder. The
// acquire-release order makes what other threads did with the head visible before it is destroyed.
// The block came from plain operator new and is longer than the struct, hence the destructor call
// and the raw delete instead of a delete expression.
void EntryHead::release() const {
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~EntryHead();
  ::operator delete(const_cast<EntryHead*>(this));
}

// Works on an empty index only, since it overwrites every slot. The size is a power of two, at
// least 16 and at least twice the rows: 20 rows double 16 to 32 and then to 64, while 8 rows fit
// in 16.
void ElementIndex::reserve(std::size_t rows) {
  if (used_ != 0) return;
  std::size_t slots = 16;
  while (slots < 2 * rows) slots *= 2;
  table_.assign(slots, kNone);
}

// Linear probing: from the hashed slot onward, wrapping at the end, so in a table of 16 a taken
// slot 15 leads to slot 0. The mask needs a power-of-two size, and the loop ends only if a slot is
// free. It neither looks for an equal key nor counts the row in used_.
void ElementIndex::place(const ElementKey& key, std::uint32_t row) {
  const std::size_t mask = table_.size() - 1;
  std::size_t at = ElementKeyHash{}(key) & mask;
  while (table_[at] != kNone) at = (at + 1) & mask;
  table_[at] = row;
}

// An entry has open input as soon as one of its input parts is unresolved. Building the head from
// the entry gives the same form as building it from fields read alone.
SharedHead EntryHead::of(const SessionMessageEntry& entry, std::optional<ElementKey> key) {
  const bool open_input = std::any_of(entry.parts.begin(), entry.parts.end(), [](const MessagePart& part) {
    const auto* input = part.get_if<MessagePart::Input>();
    return input && !input->resolved;
  });
  return make(entry.id, entry.continuation_of, entry.role, open_input, key);
}

// ---------------------------------------------------------------------------
// Change tracking
// ---------------------------------------------------------------------------

void EntryChanges::observe_list(const crdt::DocEvent& event, std::string_view list) {
  // Once everything is marked, single marks add nothing; the next read decodes the whole list
  // anyway.
  if (all) return;
  for (const crdt::ContainerDiff& diff : event.diffs) {
    const auto& path = diff.path;
    if (path.empty()) continue;
    const auto* root_name = std::get_if<std::string>(&path[0].key);
    if (!root_name || *root_name != list || !path[0].container.is_root) continue;
    // A path of one step is the list itself, so elements were inserted or removed. A longer path
    // names the element second, however deep the change: an edit in a text inside a part inside an
    // entry marks the entry.
    if (path.size() == 1)
      reshaped = true;
    else
      changed.insert(path[1].container);
  }
}

ChangeGuard::~ChangeGuard() {
  // A guard without a document owns nothing and releases nothing.
  if (doc_) doc_->release_changes();
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

DocResult<std::shared_ptr<SessionDoc>> SessionDoc::init(std::string_view chat_id) {
  crdt::Doc doc = crdt::Doc::create();
  auto meta = doc.get_map(kMeta);
  TAVIK_TRY(meta.set("chatId", chat_id));
  TAVIK_TRY(meta.set("schemaVersion", std::int64_t{1}));
  // Committed before from_doc() subscribes, so these first writes leave no marks in the trackers.
  doc.commit();
  return from_doc(std::move(doc));
}

std::shared_ptr<SessionDoc> SessionDoc::from_doc(crdt::Doc doc) {
  // The Private tag lets make_shared reach the constructor while outside code goes through init()
  // or from_doc().
  return std::make_shared<SessionDoc>(std::move(doc), Private{});
}

SessionDoc::SessionDoc(crdt::Doc doc, Private)
    : doc_(std::move(doc)),
      message_changes_(std::make_shared<Tracker>()),
      command_changes_(std::make_shared<Tracker>()) {
  // The callback holds the document handle; the cycle this makes ends when
  // the subscription is dropped with this object.
  subscription_ = doc_.subscribe(
      [doc = doc_, messages = message_changes_, commands = command_changes_](const crdt::DocEvent& event) {
        // The version is stored next to the marks, so that a reader can tell whether they reach up
        // to the version it is about to read.
        crdt::Frontiers version = doc.frontiers();
        {
          std::lock_guard lock(messages->mutex);
          messages->changes.observe_list(event, kMessages);
          messages->changes.version = version;
        }
        {
          // Each list has its own tracker because a read takes the marks away: reading the
          // transcript must not use up those of the commands.
          std::lock_guard lock(commands->mutex);
          commands->changes.observe_list(event, kCommands);
          commands->changes.version = version;
        }
      });
}

std::optional<std::string> SessionDoc::chat_id() const {
  return string_at(doc_.get_map(kMeta), "chatId");
}

// A lock that its own thread may take again: the owner is remembered and a depth counts the nested
// guards. Code holding a guard can therefore call commit(), which raises the depth to 2 and brings
// it back to 1.
ChangeGuard SessionDoc::lock_changes() const {
  std::unique_lock lock(change_mutex_);
  const auto me = std::this_thread::get_id();
  change_cv_.wait(lock, [&] { return !change_owner_ || *change_owner_ == me; });
  if (change_owner_) {
    ++change_depth_;
  } else {
    change_owner_ = me;
    change_depth_ = 1;
  }
  return ChangeGuard(this);
}

void SessionDoc::release_changes() const {
  {
    std::lock_guard lock(change_mutex_);
    // Only the outermost guard gives the ownership up; an inner one just lowers the depth.
    if (--change_depth_ > 0) return;
    change_owner_.reset();
  }
  // One waiter is enough, since a single thread can own the changes and its own release will wake
  // the next.
  change_cv_.notify_one();
}

// Holding the guard puts a commit wholly before or wholly after the moment refresh_cache() takes
// the version and the marks, never between the two.
void SessionDoc::commit() const {
  auto guard = lock_changes();
  doc_.commit();
}

crdt::CrdtResult<std::string> SessionDoc::export_bytes(const ExportMode& mode) const {
  auto guard = lock_changes();
  // With a starting version the bytes hold the updates since it, otherwise a full snapshot. The
  // guard keeps a commit() on another thread from running during the export.
  return mode.since ? doc_.export_updates(*mode.since) : doc_.export_snapshot();
}

DocResult<std::string> SessionDoc::export_snapshot() const {
  auto guard = lock_changes();
  auto bytes = doc_.export_snapshot();
  if (!bytes) return std::unexpected(DocError::schema(bytes.error().display()));
  return std::move(*bytes);
}

// Clears the decoded entries and marks the transcript as wholly changed, so the next read builds
// on nothing kept. The cache mutex is let go before the tracker's is taken; reads nest the two in
// that same order.
void SessionDoc::forget_cached_entries() const {
  {
    std::lock_guard lock(entry_cache_.mutex);
    entry_cache_.cache.clear();
    entry_cache_bytes_.store(0, std::memory_order_relaxed);
  }
  std::lock_guard lock(message_changes_->mutex);
  message_changes_->changes.all = true;
}

void SessionDoc::set_cache_entries(bool on) const {
  // The flag changes before the cache is cleared, so a read that starts after the clearing does
  // not leave entries behind again.
  cache_entries_.store(on, std::memory_order_seq_cst);
  if (!on) forget_cached_entries();
}

std::size_t SessionDoc::entry_cache_misses() const {
  std::lock_guard lock(entry_cache_.mutex);
  // Counts the elements that had to be decoded because no kept row served them, including attempts
  // that failed.
  return entry_cache_.cache.misses;
}

std::size_t SessionDoc::command_cache_misses() const {
  std::lock_guard lock(command_cache_.mutex);
  return command_cache_.cache.misses;
}

// ---------------------------------------------------------------------------
// The cached read
// ---------------------------------------------------------------------------

// Decodes only the elements that changed since the last read: change events
// mark entries, unchanged ones are reused by container identity, and removed
// ones drop out because only the current list's elements are carried over.
// When the list itself did not change, only the marked entries are decoded
// and put in place in the kept list, without walking the rest. A read that
// races with writers gives up on the cache after three attempts.
template <class R>
bool SessionDoc::refresh_cache(std::string_view list_name, DecodeCache<R>& cache, Tracker& tracker,
                               std::atomic<std::size_t>& published_bytes, bool caching,
                               std::optional<R> (*decode)(const json::Node&, const SessionDoc&),
                               std::vector<R>& fallback) const {
  const crdt::List list = doc_.get_list(list_name);
  // The number of this read, raised once per call and not per attempt. It is the mark handed to
  // readers and the tag on redone positions, so it must keep growing. The caller holds the cache's
  // mutex.
  const std::uint64_t read = ++cache.read_count;

  for (int attempt = 0; attempt < 3; ++attempt) {
    crdt::Frontiers v0;
    EntryChanges taken;
    {
      // Version and marks have to be taken as a pair. The exchange leaves an empty tracker that
      // gathers whatever is committed while this read decodes.
      auto guard = lock_changes();
      v0 = doc_.frontiers();
      std::lock_guard tracker_lock(tracker.mutex);
      taken = std::exchange(tracker.changes, EntryChanges{});
    }

    // The kept rows can serve when nothing happened since they were made, or when the marks taken
    // run up to exactly v0. In the first case the document is still at the cache's version and
    // there is nothing to redo.
    const bool valid_base =
        (cache.version && *cache.version == v0) || (taken.version && *taken.version == v0);
    // Operations still pending in the document rule out reuse as well, just as they keep the
    // finished read from being accepted at the end of the attempt.
    const bool reuse = caching && !taken.all && doc_.pending_len() == 0 && valid_base;

    // whole_list means each element has a row of its own in list order, so a row number is also
    // the element's position. Without that, replacing rows in place could report wrong positions
    // to read_entries_since().
    bool in_place = reuse && !taken.reshaped && cache.whole_list;
    if (in_place) {
      // A marked container without a row is not in the list (the list did
      // not change), so its changes do not matter here.
      struct Redo {
        std::uint32_t row;
        R record;
        ElementKey key;
        std::size_t weight;
      };
      // The new records are gathered first and put in place only when all of them decoded. A
      // failure halfway thus leaves the kept list untouched for the rebuild below.
      std::vector<Redo> redo;
      for (const crdt::ContainerID& id : taken.changed) {
        const auto key = ElementKey::of(id);
        if (!key) continue;
        const std::uint32_t row = cache.find(*key);
        if (row == ElementIndex::kNone) continue;
        ++cache.misses;
        std::optional<R> record;
        std::size_t weight = 0;
        decode_element(doc_, id, decode, *this, record, weight);
        // An entry that stops decoding changes the list's shape.
        if (!record) {
          in_place = false;
          break;
        }
        redo.push_back({row, std::move(*record), *key, weight});
      }
      if (in_place) {
        std::vector<std::size_t> redone_now;
        for (Redo& r : redo) {
          // A released entry's weight is not in the byte total, so it is not taken off. With 500
          // bytes kept and a row going from 120 to 150, the total becomes 530 if the entry was
          // held, and 650 if it had been released.
          if (counted<R>(cache.list[r.row])) cache.bytes -= cache.weights[r.row];
          cache.weights[r.row] = row_weight(r.weight);
          cache.bytes += cache.weights[r.row];
          if constexpr (kIsEntry<R>) cache.heads[r.row] = EntryHead::of(*r.record, r.key);
          cache.list[r.row] = std::move(r.record);
          // The position is logged under this read's number, which is how read_entries_since()
          // finds what was redone after a given mark.
          cache.redone.emplace_back(read, r.row);
          redone_now.push_back(r.row);
        }
        if (caching) {
          // release_settled() looks positions up by binary search, while the marks come in no
          // useful order.
          std::sort(redone_now.begin(), redone_now.end());
          release_settled(cache, std::move(redone_now), false);
        }
        // Only the latest redo of a position tells a reader anything, so a
        // log grown past twice the list keeps just those, in read order.
        if (cache.redone.size() > 2 * cache.list.size() + 64) {
          std::vector<bool> seen(cache.list.size(), false);
          std::vector<std::pair<std::uint64_t, std::size_t>> latest;
          // Walking from the newest end, the first sight of a position is its latest redo: (5,2),
          // (6,1), (7,2) shrinks to (6,1), (7,2). For a list of 100 this runs once the log is
          // longer than 264.
          for (auto it = cache.redone.rbegin(); it != cache.redone.rend(); ++it) {
            if (seen[it->second]) continue;
            seen[it->second] = true;
            latest.push_back(*it);
          }
          std::reverse(latest.begin(), latest.end());
          cache.redone = std::move(latest);
        }
      }
    }

    if (!in_place) {
      // Without a usable base nothing is carried over, and each element below counts as missing.
      if (!reuse) cache.clear();
      // Rows of the old list that cannot be used again: changed since, or
      // already taken by an element of the new list.
      std::vector<bool> spent(cache.list.size(), false);
      for (const crdt::ContainerID& id : taken.changed) {
        const auto key = ElementKey::of(id);
        if (!key) continue;
        if (const std::uint32_t row = cache.find(*key); row != ElementIndex::kNone) spent[row] = true;
        // An entry that failed before gets a new try once it has changed; until then its failure
        // is remembered.
        cache.undecodable.erase(*key);
      }
      // A row taken gives its head away, so only rows not spent are asked
      // for their key.
      auto old_row = [&](const ElementKey& key) {
        return cache.index.find(key,
                                [&](std::uint32_t row) { return !spent[row] && cache.key_of(row) == key; });
      };

      // The rows of the new list, one per element at first, those of
      // entries read ahead at their elements' positions; row `rows` is the
      // next to fill, never past the element being walked.
      std::vector<R> result;
      std::vector<SharedHead> heads;
      std::vector<std::uint32_t> weights;
      std::vector<std::optional<ElementKey>> keys;
      std::size_t rows = 0;
      ElementIndex index;
      std::unordered_map<ElementKey, std::uint32_t, ElementKeyHash> undecodable;
      std::vector<std::size_t> changed_at;  // entries decoded for a change mark
      std::size_t total = 0;
      bool one_to_one = true;
      auto key_at = [&](std::uint32_t row) {
        if constexpr (kIsEntry<R>)
          return heads[row]->key();
        else
          return *keys[row];
      };
      // A decoded element of the new list; `key` none: it has no row to be
      // found by.
      auto add = [&](R record, SharedHead head, std::size_t weight, std::optional<ElementKey> key) {
        // Rows close up over elements that gave none: with A, a B that does not decode, and C, C
        // comes from position 2 but goes to row 1. A row never passes the position being walked,
        // so entries read ahead and still waiting are not overwritten.
        const auto row = static_cast<std::uint32_t>(rows++);
        result[row] = std::move(record);
        weights[row] = row_weight(weight);
        if constexpr (kIsEntry<R>)
          heads[row] = std::move(head);
        else
          keys[row] = key;
        if (!key) {
          one_to_one = false;  // not kept, so changes below it could not be redone in place
          return;
        }
        if (!caching) return;
        // A null entry is one kept as a head alone, so its weight does not enter the total.
        if (counted<R>(result[row])) total += weights[row];
        // If the list names one container twice, the index keeps the first of its rows.
        if (index.find(*key, [&](std::uint32_t held) { return key_at(held) == *key; }) == ElementIndex::kNone)
          index.insert(*key, row, key_at);
      };
      // The shallow value gives just the ids of the elements, so the walk over a long list does
      // not read unchanged entries.
      const crdt::Value shallow = list.shallow_value();
      if (shallow.is_list()) {
        const auto& items = shallow.as_list();
        result.resize(items.size());
        weights.resize(items.size());
        if constexpr (kIsEntry<R>)
          heads.resize(items.size());
        else
          keys.resize(items.size());
        if (caching) index.reserve(items.size());
        // Entries from this position on stay decoded; 0 when caching is off or the list is short,
        // and then read_ahead() keeps all it decodes.
        const std::size_t keep_from =
            caching && items.size() > kKeptEntries ? items.size() - kKeptEntries : 0;
        const bool ahead = read_ahead<R>(
            doc_, items,
            [&](const ElementKey& key) {
              return old_row(key) != ElementIndex::kNone || cache.undecodable.contains(key);
            },
            keep_from, result, heads, weights);
        // The entry read ahead at `at`, if any (null when not kept).
        auto take_ahead = [&](std::size_t at, std::optional<R>& record, SharedHead& head,
                              std::size_t& weight) {
          if constexpr (kIsEntry<R>) {
            if (!ahead || !heads[at]) return false;
            weight = weights[at];
            // The optional can be set and still hold a null entry. That means the entry read well
            // and is kept as a head, which the walk must not confuse with an element that did not
            // decode.
            record = std::move(result[at]);
            head = std::move(heads[at]);
            return true;
          } else {
            (void)at, (void)record, (void)head, (void)weight;
            return false;
          }
        };
        for (std::size_t position = 0; position < items.size(); ++position) {
          const crdt::Value& item = items[position];
          // A plain value in the list has no container id, so it can be neither reused nor marked
          // by a change. It is decoded on each rebuild, and its presence rules out the in-place
          // way for the next read.
          if (!item.is_container()) {
            json::Value j = to_json(item);
            if (auto r = decode(*j, *this)) {
              SharedHead head;
              if constexpr (kIsEntry<R>) head = EntryHead::of(**r, std::nullopt);
              add(std::move(*r), std::move(head), 0, std::nullopt);
            }
            one_to_one = false;
            continue;
          }
          const crdt::ContainerID& id = item.as_container();
          const auto key = ElementKey::of(id);
          std::optional<R> record;
          SharedHead head;
          std::size_t weight = 0;
          if (const std::uint32_t row = key ? old_row(*key) : ElementIndex::kNone;
              row != ElementIndex::kNone) {
            // Marked as spent before its contents are moved out, so that a second element with the
            // same id is decoded afresh instead of getting an emptied row.
            spent[row] = true;
            record = std::move(cache.list[row]);
            if constexpr (kIsEntry<R>) head = std::move(cache.heads[row]);
            weight = cache.weights[row];
          } else if (auto it = key ? cache.undecodable.find(*key) : cache.undecodable.end();
                     it != cache.undecodable.end()) {
            // Known not to decode and unchanged since, so it is not tried again. Its record stays
            // empty, and the branch below enters it anew with its old weight.
            weight = it->second;
            cache.undecodable.erase(it);
          } else {
            ++cache.misses;
            // A container that is no map is not decoded at all and ends up with the undecodable
            // ones at weight 0.
            if (!take_ahead(position, record, head, weight) && id.kind == crdt::ContainerKind::Map) {
              decode_element(doc_, id, decode, *this, record, weight);
            }
          }
          if (!record) {
            // From here on row numbers lag behind list positions, so the next change has to go
            // through a rebuild.
            one_to_one = false;
            if (key && caching) {
              // Other records count even when they do not decode.
              if constexpr (!kIsEntry<R>) total += row_weight(weight);
              undecodable.emplace(*key, row_weight(weight));
            }
            continue;
          }
          if constexpr (kIsEntry<R>) {
            // Reused rows and entries read ahead bring their heads along; this one covers entries
            // decoded just now.
            if (*record && !head) head = EntryHead::of(**record, key);
            // `rows` is still the number the entry is about to get, since add() raises it. The
            // numbers come out ascending, as release_settled() needs them. Without reuse nothing
            // is noted, because every entry was decoded then, not just the changed ones.
            if (reuse && taken.changed.contains(id)) changed_at.push_back(rows);
          }
          add(std::move(*record), std::move(head), weight, key);
        }
      }
      // Cuts off the places left over from elements that gave no row.
      result.resize(rows);
      weights.resize(rows);
      if constexpr (kIsEntry<R>)
        heads.resize(rows);
      else
        keys.resize(rows);
      cache.list = std::move(result);
      cache.heads = std::move(heads);
      cache.weights = std::move(weights);
      cache.keys = std::move(keys);
      cache.index = std::move(index);
      cache.undecodable = std::move(undecodable);
      cache.bytes = total;
      // Holds only if every element gave a row with a key and rows are kept between reads; this is
      // what permits the in-place way next time.
      cache.whole_list = caching && one_to_one;
      cache.redone.clear();
      // Marks older than this read no longer say anything about positions, so their holders get
      // the whole list again.
      cache.rebuilt_at = read;
      if (caching) release_settled(cache, std::move(changed_at), true);
    }

    // The second half of the check begun with v0: if a writer got in between, the decoded records
    // may mix two versions and are dropped.
    if (doc_.pending_len() == 0 && doc_.frontiers() == v0) {
      // With caching off no version is noted, so a later read cannot take these rows for a base.
      if (caching)
        cache.version = v0;
      else
        cache.version.reset();
      // Published as an atomic beside the cache, so the size can be read without waiting for a
      // running read to give up the cache's mutex.
      published_bytes.store(cache.bytes, std::memory_order_relaxed);
      return true;
    }
    cache.clear();
    std::lock_guard tracker_lock(tracker.mutex);
    // The marks were already taken out of the tracker and the cache built on them is gone, so the
    // next attempt must decode everything.
    tracker.changes.all = true;
  }

  cache.clear();
  cache.rebuilt_at = read;
  {
    std::lock_guard tracker_lock(tracker.mutex);
    tracker.changes.all = true;
  }
  fallback.clear();
  // One deep read of the whole list replaces the element-by-element walk, so the result does not
  // depend on writers staying quiet. It goes to the caller's fallback and leaves the cache empty.
  const crdt::Value deep = list.deep_value();
  if (deep.is_list()) {
    for (const crdt::Value& item : deep.as_list()) {
      json::Value j = to_json(item);
      if (auto r = decode(*j, *this)) fallback.push_back(std::move(*r));
    }
  }
  published_bytes.store(0, std::memory_order_relaxed);
  return false;
}

// Runs the whole read under the cache's mutex, so readers of one list go one after another. The
// result holds full entries: those kept as heads alone are read back in, and any that cannot be
// read are removed at the end, once positions no longer have to match the heads.
template <class R>
std::vector<R> SessionDoc::cached_read(std::string_view list_name, LockedCache<R>& locked, Tracker& tracker,
                                       std::atomic<std::size_t>& published_bytes, bool caching,
                                       std::optional<R> (*decode)(const json::Node&,
                                                                  const SessionDoc&)) const {
  std::lock_guard cache_lock(locked.mutex);
  std::vector<R> fallback;
  if (!refresh_cache(list_name, locked.cache, tracker, published_bytes, caching, decode, fallback))
    return fallback;
  // For the transcript this copies shared pointers, not the entries, so readers and cache share
  // the same decoded records.
  std::vector<R> result = locked.cache.list;
  if constexpr (kIsEntry<R>) {
    fill_released(*this, result, locked.cache.heads);
    std::erase_if(result, [](const SharedEntry& e) { return !e; });
  }
  // Nothing is kept between reads while caching is off.
  if (!caching) locked.cache.clear();
  return result;
}

// The template's body is in this file, so the record types used with it are instantiated here by
// name; use from another source file with a new type needs its own line.
template std::vector<SharedEntry> SessionDoc::cached_read<SharedEntry>(
    std::string_view, LockedCache<SharedEntry>&, Tracker&, std::atomic<std::size_t>&, bool,
    std::optional<SharedEntry> (*)(const json::Node&, const SessionDoc&)) const;
template std::vector<SessionCommandEntry> SessionDoc::cached_read<SessionCommandEntry>(
    std::string_view, LockedCache<SessionCommandEntry>&, Tracker&, std::atomic<std::size_t>&, bool,
    std::optional<SessionCommandEntry> (*)(const json::Node&, const SessionDoc&)) const;

// ---------------------------------------------------------------------------
// Transcript
// ---------------------------------------------------------------------------

DocResult<void> SessionDoc::push_message(const SessionMessageEntry& entry) const {
  TAVIK_TRY(append_message(entry));
  // append_message() leaves the commit to its caller, so several entries can go into one commit;
  // this is the variant for a single entry.
  commit();
  return {};
}

DocResult<void> SessionDoc::append_message(const SessionMessageEntry& entry) const {
  // Convert before touching the document, so a failure leaves no half entry.
  std::vector<DocPartJson> flats;
  flats.reserve(entry.parts.size());
  for (const MessagePart& p : entry.parts) flats.push_back(TAVIK_TRY(part_to_doc_json(p)));

  auto map = TAVIK_TRY(doc_.get_list(kMessages).push_container(crdt::ContainerKind::Map)).map();
  TAVIK_TRY(write_entry_fields(map, entry));
  auto parts = TAVIK_TRY(map.insert_container("parts", crdt::ContainerKind::List)).list();
  for (const DocPartJson& flat : flats) TAVIK_TRY(append_flat_part(parts, flat));
  return {};
}

std::vector<SharedEntry> SessionDoc::read_entries_shared() const {
  const bool caching = cache_entries();
  return cached_read<SharedEntry>(kMessages, entry_cache_, *message_changes_, entry_cache_bytes_, caching,
                                  &decode_entry_or_skip);
}

// Tells a reader what changed since the mark it got from its last read. The first call passes 0
// and gets the whole list; later calls pass back out.mark and get single positions with their new
// entries, as long as the list was not rebuilt meanwhile.
EntryReadSince SessionDoc::read_entries_since(std::uint64_t mark) const {
  std::lock_guard cache_lock(entry_cache_.mutex);
  DecodeCache<SharedEntry>& cache = entry_cache_.cache;
  const bool caching = cache_entries();
  EntryReadSince out;
  std::vector<SharedEntry> fallback;
  const bool kept = refresh_cache<SharedEntry>(kMessages, cache, *message_changes_, entry_cache_bytes_, caching,
                                               &decode_entry_or_skip, fallback);
  out.mark = cache.read_count;
  // The fallback has no positions to compare with, so it goes out as a whole list. rebuilt_at was
  // set to this read, and the emptied cache makes the next read rebuild again.
  if (!kept) {
    out.entries = std::move(fallback);
    return out;
  }
  // With rebuilt_at 5 and read_count 9, mark 7 can be answered by positions, while 4 predates the
  // rebuild and 10 was never handed out. In those cases the whole list is given.
  if (!caching || mark == 0 || mark < cache.rebuilt_at || mark > cache.read_count) {
    out.entries = caching ? cache.list : std::move(cache.list);
    // The entries are filled before any null is erased, because the heads are matched to them by
    // position.
    fill_released(*this, out.entries, cache.heads);
    std::erase_if(out.entries, [](const SharedEntry& e) { return !e; });
    if (!caching) cache.clear();
    return out;
  }
  out.whole = false;
  std::vector<std::size_t> positions;
  // The log is in read order, so walking back can stop at the first redo that the reader's mark
  // already covers.
  for (auto it = cache.redone.rbegin(); it != cache.redone.rend() && it->first > mark; ++it)
    positions.push_back(it->second);
  std::sort(positions.begin(), positions.end());
  // A position redone by several reads since the mark is reported once, with its present entry.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  out.changed.reserve(positions.size());
  for (std::size_t at : positions) {
    SharedEntry entry = cache.list[at];
    // A redone entry outside the kept tail may have been released by a later read, so it is read
    // back from its head.
    if (!entry && cache.heads[at]) entry = load_entry(*cache.heads[at]);
    if (entry) out.changed.push_back({at, std::move(entry)});
  }
  return out;
}

// Lists the transcript without reading released entries back in: such an entry appears as its head
// with a null entry, and load_entries() fetches it when needed. The copied heads stay valid after
// the cache changes, since they are shared.
std::vector<ListedEntry> SessionDoc::read_listing() const {
  std::lock_guard cache_lock(entry_cache_.mutex);
  DecodeCache<SharedEntry>& cache = entry_cache_.cache;
  const bool caching = cache_entries();
  std::vector<SharedEntry> fallback;
  std::vector<ListedEntry> out;
  if (!refresh_cache<SharedEntry>(kMessages, cache, *message_changes_, entry_cache_bytes_, caching,
                                  &decode_entry_or_skip, fallback)) {
    out.reserve(fallback.size());
    // The members of a braced list are evaluated left to right, so the head is built before the
    // entry is moved away. These heads have no key, but their entries are always present.
    for (SharedEntry& e : fallback) out.push_back({EntryHead::of(*e, std::nullopt), std::move(e)});
    return out;
  }
  out.reserve(cache.list.size());
  for (std::size_t i = 0; i < cache.list.size(); ++i) out.push_back({cache.heads[i], cache.list[i]});
  if (!caching) cache.clear();
  return out;
}

// The result is as long as `heads` and in the same order, with null where an entry has no key or
// no longer reads. The cache is not touched, so entries loaded here are not kept by it.
std::vector<SharedEntry> SessionDoc::load_entries(std::span<const SharedHead> heads) const {
  // Asked for in batches of a few thousand (a reset's pages): smaller
  // slices still spread one over a few threads.
  std::vector<SharedEntry> out(heads.size());
  fill_released(*this, out, heads, kReadAtOnce / 2);
  return out;
}

// Tries the direct read first and the JSON form second, as a normal read does, so an entry that
// needs salvaging can also be fetched from its head.
SharedEntry SessionDoc::load_entry(const EntryHead& head) const {
  if (!head.keyed) return nullptr;
  std::optional<SharedEntry> record;
  std::size_t weight = 0;
  decode_element(doc_, container_of_key(head.key()), &decode_entry_or_skip, *this, record, weight);
  return record ? *record : nullptr;
}

// Copies every entry, so the caller may change them without touching the records shared with the
// cache.
std::vector<SessionMessageEntry> SessionDoc::read_entries() const {
  std::vector<SessionMessageEntry> out;
  auto shared = read_entries_shared();
  out.reserve(shared.size());
  for (const SharedEntry& e : shared) out.push_back(*e);
  return out;
}

// Reads just the end of a transcript, measured in parts and bypassing the cache. It walks back
// from the newest entry: with a budget of 5, a last entry of 3 parts leaves 2, and an entry of 10
// parts before it gives its parts 8 and 9, which ends the walk.
std::vector<SessionMessageEntry> SessionDoc::read_opening_tail(std::size_t budget) const {
  std::vector<SessionMessageEntry> out;
  const crdt::List list = doc_.get_list(kMessages);
  for (std::size_t i = list.size(); i-- > 0 && budget > 0;) {
    auto id = container_of(list.get(i), crdt::ContainerKind::Map);
    if (!id) continue;
    auto map = doc_.get_map(*id);
    if (!map) continue;
    const crdt::Value shallow = map->shallow_value();
    // The entry's own fields come from the shallow value; its parts are then replaced by the few
    // read in full, so the cost of a long entry is bounded by the budget.
    crdt::Value::Map object = shallow.is_map() ? shallow.as_map() : crdt::Value::Map{};
    crdt::Value::List taken;
    std::size_t n = 0;
    if (auto parts_id = container_of(map->get("parts"), crdt::ContainerKind::List)) {
      if (auto parts = doc_.get_list(*parts_id)) {
        const std::size_t len = parts->size();
        n = std::min(budget, len);
        taken.reserve(n);
        for (std::size_t j = len - n; j < len; ++j) {
          auto part = parts->get(j);
          if (!part)
            taken.emplace_back();
          else if (part->is_container())
            taken.push_back(doc_.deep_value(part->as_container()));
          else
            taken.push_back(*part);
        }
      }
    }
    // An entry costs at least 1, also when it has no parts or does not decode, so a run of such
    // entries cannot make the walk unbounded.
    budget -= std::min(budget, std::max<std::size_t>(n, 1));
    object.insert_or_assign("parts", crdt::Value(std::move(taken)));
    json::Value j = to_json(crdt::Value(std::move(object)));
    if (auto entry = decode_entry(*j)) out.push_back(std::move(*entry));
  }
  // Entries were gathered newest first, while joining needs them in transcript order.
  std::reverse(out.begin(), out.end());
  // The message that the first entry continues lies before the tail, so the entry takes over that
  // id and stands as the message itself.
  if (!out.empty() && out.front().continuation_of) {
    out.front().id = std::move(*out.front().continuation_of);
    out.front().continuation_of.reset();
  }
  return join_continuation_entries(std::move(out));
}

// Takes the first entry with the id, in list order. With need_parts an entry of that id without a
// parts list is passed over and the search goes on, so a caller may then take the parts list as
// present.
std::optional<crdt::Map> SessionDoc::entry_map_by_id(std::string_view id, bool need_parts) const {
  const crdt::List list = doc_.get_list(kMessages);
  const crdt::Value shallow = list.shallow_value();
  if (!shallow.is_list()) return std::nullopt;
  for (const crdt::Value& item : shallow.as_list()) {
    if (!item.is_container() || item.as_container().kind != crdt::ContainerKind::Map) continue;
    auto map = doc_.get_map(item.as_container());
    if (!map) continue;
    auto entry_id = string_at(*map, "id");
    if (!entry_id || *entry_id != id) continue;
    if (need_parts && !container_of(map->get("parts"), crdt::ContainerKind::List)) continue;
    return std::move(*map);
  }
  return std::nullopt;
}

// False means that there is no such entry and nothing was written; a failed write comes back as an
// error instead.
DocResult<bool> SessionDoc::set_message_status(std::string_view entry_id, MessageStatus status) const {
  auto map = entry_map_by_id(entry_id, false);
  if (!map) return false;
  TAVIK_TRY(map->set("status", json::name_of(status)));
  commit();
  return true;
}

// May be repeated: when the entry already has a part with part_id, the call reports success and
// writes nothing, so one error does not appear twice.
DocResult<bool> SessionDoc::append_error_part(std::string_view entry_id, std::string_view part_id,
                                              std::string_view message) const {
  auto map = entry_map_by_id(entry_id, true);
  if (!map) return false;
  // The container can be taken without a check because entry_map_by_id() was asked for an entry
  // that has a parts list.
  auto parts = doc_.get_list(*container_of(map->get("parts"), crdt::ContainerKind::List));
  if (!parts) return false;
  const crdt::Value shallow = parts->shallow_value();
  if (shallow.is_list()) {
    for (const crdt::Value& item : shallow.as_list()) {
      if (!item.is_container() || item.as_container().kind != crdt::ContainerKind::Map) continue;
      auto part = doc_.get_map(item.as_container());
      if (part && string_at(*part, "id") == part_id) return true;
    }
  }
  const MessagePart note{MessagePart::Error{std::string(part_id), std::string(message)}};
  auto flat = TAVIK_TRY(part_to_doc_json(note));
  TAVIK_TRY(append_flat_part(*parts, flat));
  commit();
  return true;
}

// Searches the newest entries first, so a recent tool call is found early and the newest entry
// wins if an id occurs in several. The kind is compared too, since a part of another kind may
// carry the same id.
std::optional<crdt::Map> SessionDoc::tool_part_by_id(std::string_view id) const {
  const crdt::Value shallow = doc_.get_list(kMessages).shallow_value();
  if (!shallow.is_list()) return std::nullopt;
  const auto& items = shallow.as_list();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_container() || it->as_container().kind != crdt::ContainerKind::Map) continue;
    auto entry = doc_.get_map(it->as_container());
    if (!entry) continue;
    auto parts_id = container_of(entry->get("parts"), crdt::ContainerKind::List);
    if (!parts_id) continue;
    auto parts = doc_.get_list(*parts_id);
    if (!parts) continue;
    const crdt::Value part_refs = parts->shallow_value();
    if (!part_refs.is_list()) continue;
    for (const crdt::Value& ref : part_refs.as_list()) {
      if (!ref.is_container() || ref.as_container().kind != crdt::ContainerKind::Map) continue;
      auto part = doc_.get_map(ref.as_container());
      if (part && string_at(*part, "kind") == "tool" && string_at(*part, "id") == id) return std::move(*part);
    }
  }
  return std::nullopt;
}

bool SessionDoc::has_subagent_spawn(std::string_view tool_part_id) const {
  auto part = tool_part_by_id(tool_part_id);
  return part && is_subagent_spawn_part(*part);
}

DocResult<bool> SessionDoc::update_subagent_chip(std::string_view tool_part_id,
                                                 std::optional<std::string> subagent_ref,
                                                 std::optional<std::string> subagent_status,
                                                 std::optional<std::string> subagent_tail) const {
  // A part that exists but is no subagent spawn is refused like a missing one. Arguments left
  // empty keep their stored values, and those given go into one commit.
  auto part = tool_part_by_id(tool_part_id);
  if (!part || !is_subagent_spawn_part(*part)) return false;
  if (subagent_ref) TAVIK_TRY(part->set("subagentRef", std::move(*subagent_ref)));
  if (subagent_status) TAVIK_TRY(part->set("subagentStatus", std::move(*subagent_status)));
  if (subagent_tail) TAVIK_TRY(part->set("subagentTail", std::move(*subagent_tail)));
  commit();
  return true;
}

// ---------------------------------------------------------------------------
// Chat-wide marks
// ---------------------------------------------------------------------------

template <class T>
std::optional<T> SessionDoc::read_meta_record(std::string_view key) const {
  // A missing key, a value that is not a string and text that does not parse all read as no
  // record, so the setters that compare first simply write over a damaged one.
  auto text = string_at(doc_.get_map(kMeta), key);
  if (!text) return std::nullopt;
  auto record = json::read_text<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The record is stored as one JSON string, so a write replaces it whole and its fields are not
// merged one by one.
DocResult<void> SessionDoc::write_meta_record(std::string_view key, std::string text) const {
  TAVIK_TRY(doc_.get_map(kMeta).set(key, std::move(text)));
  commit();
  return {};
}

std::optional<ForkSource> SessionDoc::fork_source() const {
  return read_meta_record<ForkSource>("forkSource");
}

DocResult<void> SessionDoc::set_fork_source(const ForkSource& source) const {
  // An unchanged source is not written again, which spares the document an operation and a commit.
  // The same holds for the other setters that compare first.
  if (fork_source() == source) return {};
  return write_meta_record("forkSource", json::to_text(source));
}

DocResult<void> SessionDoc::clear_fork_source() const {
  auto meta = doc_.get_map(kMeta);
  // Returns before commit(), so clearing twice leaves the document as it is.
  if (!meta.contains("forkSource")) return {};
  TAVIK_TRY(meta.remove("forkSource"));
  commit();
  return {};
}

std::optional<ContextUsage> SessionDoc::context_usage() const {
  return read_meta_record<ContextUsage>("contextUsage");
}

// Updates either number without losing the other. With 100 tokens and a window of 200000 stored, a
// call with 500 and 0 stores 500 and 200000.
DocResult<void> SessionDoc::update_context_usage(std::optional<std::uint64_t> tokens,
                                                 std::optional<std::uint64_t> window) const {
  const ContextUsage current = context_usage().value_or(ContextUsage{});
  ContextUsage next;
  next.tokens = tokens ? tokens : current.tokens;
  // A window of zero means the agent did not know it; never store it.
  next.window = window && *window != 0 ? window : current.window;
  if (next == current) return {};
  return write_meta_record("contextUsage", json::to_text(next));
}

DocResult<void> SessionDoc::clear_context_usage() const {
  TAVIK_TRY(doc_.get_map(kMeta).remove("contextUsage"));
  commit();
  return {};
}

std::optional<CompletedTurnMark> SessionDoc::last_completed_turn() const {
  return read_meta_record<CompletedTurnMark>("lastCompletedTurn");
}

DocResult<void> SessionDoc::set_last_completed_turn(const CompletedTurnMark& mark) const {
  if (last_completed_turn() == mark) return {};
  return write_meta_record("lastCompletedTurn", json::to_text(mark));
}

// ---------------------------------------------------------------------------
// Streaming segment writer
// ---------------------------------------------------------------------------

namespace {

// Keys a rewrite of a part of unchanged kind writes, in order. The part's
// identity and the keys of notes that never change after they are made are
// left alone; text containers are updated by difference afterwards.
constexpr std::string_view kRewriteKeys[] = {
    "path",         "name",     "mimeType",        "call",        "isError",        "questions",
    "resolved",     "answers",  "message",         "output",      "diff",           "outputRef",
    "outputBytes",  "diffRef",  "diffStats",       "subagentRef", "subagentStatus", "subagentTail",
    "previewPaths", "exitCode", "outputTruncated", "outputLines", "review"};

// None covers both a key without a text container and a container that the document no longer
// gives out; rewrite() decides which parts may lack one.
std::optional<crdt::Text> text_container(const crdt::Doc& doc, const crdt::Map& part_map,
                                         std::string_view key) {
  auto id = container_of(part_map.get(key), crdt::ContainerKind::Text);
  if (!id) return std::nullopt;
  auto text = doc.get_text(*id);
  if (!text) return std::nullopt;
  return std::move(*text);
}

[[nodiscard]] DocResult<crdt::Map> part_map_at(const crdt::Doc& doc, const crdt::List& parts, std::size_t i) {
  auto id = container_of(parts.get(i), crdt::ContainerKind::Map);
  // A missing id is turned into a failed lookup, so that both ways of not finding the part end in
  // the same error.
  auto map = id ? doc.get_map(*id) : crdt::CrdtResult<crdt::Map>(std::unexpected(crdt::CrdtError{}));
  if (!map) return std::unexpected(DocError::schema("part map missing at " + std::to_string(i)));
  return std::move(*map);
}

// Wall-clock milliseconds since the epoch, to be compared with an entry's createdAt. Such a clock
// can be set back, which close() allows for.
std::int64_t clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Makes the entry visible at once with the status Streaming and an empty parts list, which
// sync_parts() needs to find. The writer keeps the id of the entry's map and looks the map up
// again on each use; created_at doubles as the start of the duration.
DocResult<SegmentWriter> SegmentWriter::begin(const SessionDoc& doc, std::string_view entry_id,
                                              std::string_view device_id, std::int64_t created_at) {
  SessionMessageEntry entry;
  entry.id = std::string(entry_id);
  entry.role = MessageRole::Assistant;
  entry.created_at = created_at;
  entry.device_id = std::string(device_id);
  entry.status = MessageStatus::Streaming;
  auto map = TAVIK_TRY(doc.doc().get_list(kMessages).push_container(crdt::ContainerKind::Map)).map();
  TAVIK_TRY(write_entry_fields(map, entry));
  TAVIK_TRY(map.insert_container("parts", crdt::ContainerKind::List));
  doc.commit();
  return SegmentWriter(doc, map.id(), 0, created_at);
}

// Goes on with an entry that is already stored. `written` has to be the number of its stored
// parts: those are rewritten by position, and later ones are appended. If createdAt cannot be read
// the start stays 0, and close() then writes no duration.
SegmentWriter SegmentWriter::resume(const SessionDoc& doc, crdt::ContainerID entry, std::size_t written) {
  std::int64_t started = 0;
  if (auto map = doc.doc().get_map(entry)) {
    if (auto created = map->get("createdAt"); created && created->is_int()) started = created->as_int();
  }
  return SegmentWriter(doc, std::move(entry), written, started);
}

DocResult<crdt::Map> SegmentWriter::entry_map() const {
  auto map = doc_->doc().get_map(entry_);
  // A map that is no longer attached has been removed from the document, and writing to it would
  // not reach the transcript.
  if (!map || !map->is_attached()) return std::unexpected(DocError::schema("streaming entry map missing"));
  return std::move(*map);
}

// Brings one stored part up to the wanted state with as few operations as it can, and returns
// whether it wrote anything. sync_parts() uses that answer to skip an empty commit.
DocResult<bool> SegmentWriter::rewrite(crdt::Map part_map, const MessagePart& part) {
  const crdt::Doc& doc = doc_->doc();
  auto flat = TAVIK_TRY(part_to_doc_json(part));
  const auto stored_kind = part_map.get("kind");
  if (!stored_kind || !stored_kind->is_string() || stored_kind->as_string() != flat.kind) {
    // A part that changes kind (an image replacing its placeholder) is
    // stored afresh, so it reads back as what it now is.
    auto keys = stored_keys(flat);
    for (const std::string& key : part_map.keys()) {
      // Keys the new kind does not have would otherwise stay behind and mix into the part when it
      // is read; the keys both share are written over below.
      bool kept = std::any_of(keys.begin(), keys.end(), [&](const StoredKey& k) { return k.key == key; });
      if (!kept) TAVIK_TRY(part_map.remove(key));
    }
    TAVIK_TRY(write_part_keys(part_map, flat));
    return true;
  }

  bool wrote = false;
  auto keys = stored_keys(flat);
  for (std::string_view name : kRewriteKeys) {
    for (StoredKey& k : keys) {
      if (k.key != name) continue;
      // Comparing first means that a repeated sync of an unchanged part adds nothing to the
      // document's history.
      if (auto stored = part_map.get(k.key); stored && *stored == k.value) continue;
      TAVIK_TRY(part_map.set(k.key, std::move(k.value)));
      wrote = true;
    }
  }
  for (auto [key, value] : {std::pair<std::string_view, const std::optional<std::string>*>{"text", &flat.text},
                            {"reasoning", &flat.reasoning}}) {
    if (!*value) continue;
    auto text = text_container(doc, part_map, key);
    if (!text) {
      // Streamed texts live in text containers; anything else is damage.
      if (std::holds_alternative<MessagePart::Text>(part.value) ||
          std::holds_alternative<MessagePart::Reasoning>(part.value))
        return std::unexpected(DocError::schema(std::string(key) + " text container missing"));
      continue;
    }
    const std::string stored = text->to_string();
    const std::string& wanted = **value;
    // With "Hel" stored and "Hello" wanted, only "lo" is inserted. The position counts characters
    // while the cut counts bytes, yet both name the end of the stored text: after "é" they are 1
    // and 2. A text that does not begin with the stored one is updated by difference.
    if (stored == wanted) continue;
    // A streamed text grows at its end: append what is new rather than
    // comparing the whole.
    if (wanted.starts_with(stored))
      TAVIK_TRY(text->insert(text->len_chars(), std::string_view(wanted).substr(stored.size())));
    else
      TAVIK_TRY(text->update(wanted));
    wrote = true;
  }
  return wrote;
}

namespace {

// A plain list of parts, read as a turn's parts are.
struct PartList {
  std::span<const MessagePart> parts;
  std::size_t size() const { return parts.size(); }
  // Null only past the end here. A turn's parts may also answer null for a part already let go,
  // which sync_parts() handles.
  const MessagePart* at(std::size_t i) const { return i < parts.size() ? &parts[i] : nullptr; }
};

}  // namespace

// Does the work for both kinds of part source: rewrites the changed parts that are already stored,
// then appends the rest. `changed` must be ascending. With 3 parts written, 5 present and {1, 3}
// changed, part 1 is rewritten, the loop stops at 3, and parts 3 and 4 are appended.
template <class Parts>
DocResult<void> SegmentWriter::sync_parts(const Parts& parts, std::span<const std::size_t> changed) {
  const crdt::Doc& doc = doc_->doc();
  auto map = TAVIK_TRY(entry_map());
  auto parts_id = container_of(map.get("parts"), crdt::ContainerKind::List);
  auto parts_list =
      parts_id ? doc.get_list(*parts_id) : crdt::CrdtResult<crdt::List>(std::unexpected(crdt::CrdtError{}));
  if (!parts_list) return std::unexpected(DocError::schema("streaming entry parts list missing"));
  if (parts.size() == 0) return {};

  bool wrote = false;
  // Whatever happens below, what was written so far is committed once the
  // document commits next.
  for (std::size_t i : changed) {
    // A changed part not yet written needs no rewrite, because the loop below appends it in its
    // present form.
    if (i >= written_ || i >= parts.size()) break;
    const MessagePart* part = parts.at(i);
    if (part == nullptr) continue;  // let go once written: it cannot have changed
    auto part_map = TAVIK_TRY(part_map_at(doc, *parts_list, i));
    if (TAVIK_TRY(rewrite(std::move(part_map), *part))) wrote = true;
  }
  // written_ moves on after each part, so if a later one fails, the next sync goes on behind those
  // already appended instead of storing them twice.
  for (; written_ < parts.size(); ++written_) {
    const MessagePart* part = parts.at(written_);
    // A part let go before it was stored cannot be skipped, as later parts would then sit at the
    // wrong positions.
    if (part == nullptr) return std::unexpected(DocError::schema("streaming part let go before it was written"));
    auto flat = TAVIK_TRY(part_to_doc_json(*part));
    TAVIK_TRY(append_flat_part(*parts_list, flat));
    wrote = true;
  }
  if (wrote) doc_->commit();
  return {};
}

DocResult<void> SegmentWriter::sync(std::span<const MessagePart> parts, std::span<const std::size_t> changed) {
  return sync_parts(PartList{parts}, changed);
}

DocResult<void> SegmentWriter::sync(const TurnParts& parts, std::span<const std::size_t> changed) {
  return sync_parts(parts, changed);
}

// For callers that do not know what changed: each written part is compared with the document. With
// 3 written and 5 given, positions 0, 1 and 2 are checked and 3 and 4 are appended.
DocResult<void> SegmentWriter::sync(std::span<const MessagePart> parts) {
  std::vector<std::size_t> every(std::min(written_, parts.size()));
  std::iota(every.begin(), every.end(), std::size_t{0});
  return sync(parts, every);
}

// Sets the final status and the duration in one commit. Parts are not written here, so finish()
// syncs them first.
DocResult<void> SegmentWriter::close(MessageStatus status) {
  auto map = TAVIK_TRY(entry_map());
  TAVIK_TRY(map.set("status", json::name_of(status)));
  std::int64_t now = clock_ms();
  if (now < 0) now = end_time_fallback_;
  // Left out when the start is unknown. Started at 1000 and closed at 4500 gives 3500; a clock set
  // back to 900 gives 0 instead of a negative duration.
  if (started_at_ >= 1) TAVIK_TRY(map.set("durationMs", std::max<std::int64_t>(now - started_at_, 0)));
  doc_->commit();
  return {};
}

// Callable on an expiring writer only, which marks the end of its use. If the sync fails, close()
// is not reached and the entry keeps its streaming status.
DocResult<void> SegmentWriter::finish(std::span<const MessagePart> parts, std::span<const std::size_t> changed,
                                      MessageStatus status) && {
  TAVIK_TRY(sync(parts, changed));
  return close(status);
}

// The same order for a turn's parts: whatever is still missing is appended before the status
// changes, so a reader that sees the final status also finds the parts.
DocResult<void> SegmentWriter::finish(const TurnParts& parts, std::span<const std::size_t> changed,
                                      MessageStatus status) && {
  TAVIK_TRY(sync(parts, changed));
  return close(status);
}

// Without a list of changes, each written part is compared once more, so late edits to earlier
// parts are stored before the entry closes.
DocResult<void> SegmentWriter::finish(std::span<const MessagePart> parts, MessageStatus status) && {
  std::vector<std::size_t> every(std::min(written_, parts.size()));
  std::iota(every.begin(), every.end(), std::size_t{0});
  return std::move(*this).finish(parts, every, status);
}

}  // namespace tavik::doc
