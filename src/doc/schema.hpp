#pragma once
// A chat's session document: a replicated CRDT document holding the
// transcript, the commands issued to the chat's agent run, the queue of user
// messages waiting for delivery and a few chat-wide marks.
//
// Root containers: "meta" (map: chatId, schemaVersion, forkSource,
// contextUsage, lastCompletedTurn), "messages" (list of entry maps),
// "commands" (list of command maps), "queue" (movable list of queued
// message maps).
//
// Every operation that changes the document commits at its end; one that
// finds nothing to change neither writes nor commits. Lookups that find no
// target return false or none. Readers never fail on damaged stored data: a
// record that cannot be read is salvaged or left out, with a warning.
//
//   auto doc = TAVIK_TRY(SessionDoc::init("c1"));
//   TAVIK_TRY(doc->push_message(entry));
//   for (const SharedEntry& e : doc->read_entries_shared()) ...
//
// Threads: one SessionDoc is shared between threads through a shared_ptr;
// every method may be called from any thread. Locks, always taken in this
// order: queue_lock_, then one cache lock (entries or commands, never both),
// then the change lock, then a tracker lock (messages before commands).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crdt/doc.hpp"
#include "doc/commands.hpp"
#include "doc/parts.hpp"
#include "doc/queue.hpp"
#include "doc/schema_parts.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"

namespace tavik::doc {

// ---------------------------------------------------------------------------
// Chat-wide marks, each stored in "meta" as JSON text
// ---------------------------------------------------------------------------

// The agent session and turn a forked chat continues from.
struct ForkSource {
  std::string harness;  // a harness name such as "codex"
  std::string session_id;
  std::string last_turn_id;  // empty: continue from the session's end

  friend bool operator==(const ForkSource&, const ForkSource&) = default;

  static constexpr auto json = json::record<ForkSource>(
      "ForkSource", json::field<&ForkSource::harness>("harness"),
      json::field<&ForkSource::session_id>("sessionId"),
      json::field<&ForkSource::last_turn_id>("lastTurnId", json::defaulted, json::omitted_when_empty));
};

// How much of the agent's context window the chat's session uses.
struct ContextUsage {
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> window;

  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;

  static constexpr auto json = json::record<ContextUsage>(
      "ContextUsage", json::field<&ContextUsage::tokens>("tokens", json::optional, json::null_when_absent),
      json::field<&ContextUsage::window>("window", json::optional, json::null_when_absent));
};

// The entry that closed the last completed turn, with its agent session and
// turn, so a later fork at that message can name the agent's turn.
struct CompletedTurnMark {
  std::string entry_id;
  std::string session_id;
  std::string turn_id;

  friend bool operator==(const CompletedTurnMark&, const CompletedTurnMark&) = default;

  static constexpr auto json = json::record<CompletedTurnMark>(
      "CompletedTurnMark", json::field<&CompletedTurnMark::entry_id>("entryId"),
      json::field<&CompletedTurnMark::session_id>("sessionId"),
      json::field<&CompletedTurnMark::turn_id>("turnId"));
};

// ---------------------------------------------------------------------------
// Change tracking and decode caches
// ---------------------------------------------------------------------------

// The changes observed in one root list since the last cached read.
struct EntryChanges {
  std::optional<crdt::Frontiers> version;         // right after the last observed change
  std::unordered_set<crdt::ContainerID> changed;  // entry containers with changes below them
  bool reshaped = false;  // elements were inserted, removed or moved in the list itself
  bool all = false;       // treat every entry as changed

  // Records `event` for the root list `list`: a change anywhere below an
  // entry marks that entry; a change of the list itself marks it reshaped.
  void observe_list(const crdt::DocEvent& event, std::string_view list);
};

// The container of a list element in 16 bytes: an element is never a root
// container, so its peer and counter name it. A long chat keeps one cache
// slot per entry, so the slot's key is kept small.
struct ElementKey {
  crdt::PeerId peer = 0;
  crdt::Counter counter = 0;
  crdt::ContainerKind kind = crdt::ContainerKind::Map;

  // None for a root container (kept out of the cache).
  static std::optional<ElementKey> of(const crdt::ContainerID& id) {
    if (id.is_root) return std::nullopt;
    return ElementKey{id.peer, id.counter, id.kind};
  }
  friend bool operator==(const ElementKey&, const ElementKey&) = default;
};
// Cheap and noexcept, so the hash map keeps no hash per node either.
struct ElementKeyHash {
  std::size_t operator()(const ElementKey& k) const noexcept {
    std::uint64_t h = k.peer ^ (std::uint64_t{static_cast<std::uint32_t>(k.counter)} << 8 |
                                static_cast<std::uint64_t>(k.kind));
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

class SharedHead;

// What a transcript entry is known by without its content: made anew each
// time the entry is decoded, so that two reads handing out the same head
// saw the same entry. A long chat keeps one per entry, its content only for
// the newest, so a head is one small block: its count of holders, the
// element's key, the role and the flags, then the text of its id and of the
// id it continues (which few entries name). Made only by `of`, held only
// through SharedHead.
class EntryHead {
 public:
  EntryHead(const EntryHead&) = delete;
  EntryHead& operator=(const EntryHead&) = delete;

  MessageRole role = MessageRole::Assistant;
  bool keyed = false;       // false: not read from a document (`key()` means nothing)
  bool open_input = false;  // holds an input part not resolved yet

  std::string_view id() const { return {text(), id_len_}; }
  // Where the document holds the entry.
  ElementKey key() const { return ElementKey{peer_, counter_, kind_}; }
  // The id of the entry this one continues; none when it continues none.
  std::optional<std::string_view> continuation_of() const {
    if (!continues_) return std::nullopt;
    return std::string_view(text() + id_len_, continuation_len_);
  }

  static SharedHead of(const SessionMessageEntry& entry, std::optional<ElementKey> key);
  static SharedHead of(EntryHeadFields fields, std::optional<ElementKey> key);

 private:
  friend class SharedHead;
  EntryHead() = default;
  static SharedHead make(std::string_view id, std::optional<std::string_view> continued, MessageRole role,
                         bool open_input, std::optional<ElementKey> key);
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  void hold() const { holders_.fetch_add(1, std::memory_order_relaxed); }
  void release() const;

  // In this order, after the public fields, they take 32 bytes.
  crdt::ContainerKind kind_ = crdt::ContainerKind::Map;
  bool continues_ = false;
  mutable std::atomic<std::uint32_t> holders_{1};
  std::uint32_t id_len_ = 0;
  crdt::Counter counter_ = 0;
  std::uint32_t continuation_len_ = 0;
  crdt::PeerId peer_ = 0;
};

// A shared hold of an entry head; equal holds name the same head. Null
// when default made.
class SharedHead {
 public:
  SharedHead() = default;
  SharedHead(std::nullptr_t) {}
  SharedHead(const SharedHead& other) : head_(other.head_) {
    if (head_) head_->hold();
  }
  SharedHead(SharedHead&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
  SharedHead& operator=(SharedHead other) noexcept {
    std::swap(head_, other.head_);
    return *this;
  }
  ~SharedHead() {
    if (head_) head_->release();
  }

  const EntryHead* get() const { return head_; }
  const EntryHead* operator->() const { return head_; }
  const EntryHead& operator*() const { return *head_; }
  explicit operator bool() const { return head_ != nullptr; }
  friend bool operator==(const SharedHead& a, const SharedHead& b) { return a.head_ == b.head_; }

 private:
  friend class EntryHead;
  explicit SharedHead(const EntryHead* adopted) : head_(adopted) {}
  const EntryHead* head_ = nullptr;
};

// One entry of a transcript as read: its head, and its content while it is
// kept decoded (null otherwise: `SessionDoc::load_entry` reads it again).
struct ListedEntry {
  SharedHead head;
  SharedEntry entry;
};

// Where a list cache finds an element's row by the element's key: an open
// addressing table of row numbers, which asks the cache about a row's key
// rather than keeping a copy of it (4 bytes a slot, at most half of them
// used). Rows are only ever added; a cache that drops rows builds a new one.
class ElementIndex {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;

  void clear() {
    table_.clear();
    used_ = 0;
  }
  // Room for `rows` rows without growing; for an index that holds none yet.
  void reserve(std::size_t rows);
  // The first row under `key` for which `matches(row)` holds; kNone when
  // there is none.
  template <class Matches>
  std::uint32_t find(const ElementKey& key, Matches&& matches) const {
    if (table_.empty()) return kNone;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = ElementKeyHash{}(key) & mask;; at = (at + 1) & mask) {
      const std::uint32_t row = table_[at];
      if (row == kNone) return kNone;
      if (matches(row)) return row;
    }
  }
  // Adds `row` under `key`; `key_at(row)` gives the key of every row held,
  // for when the table grows.
  template <class KeyAt>
  void insert(const ElementKey& key, std::uint32_t row, KeyAt&& key_at) {
    if (2 * (used_ + 1) > table_.size()) {
      std::vector<std::uint32_t> old = std::exchange(
          table_, std::vector<std::uint32_t>(std::max<std::size_t>(2 * table_.size(), 16), kNone));
      for (std::uint32_t held : old)
        if (held != kNone) place(key_at(held), held);
    }
    place(key, row);
    ++used_;
  }

 private:
  void place(const ElementKey& key, std::uint32_t row);

  std::vector<std::uint32_t> table_;  // a power of two long, or empty
  std::size_t used_ = 0;
};

// Decoded elements of one root list, by container identity. A long chat
// keeps a row per entry, so a row is the decoded list's element itself
// (for entries also its head, which holds its key) and the weight; an
// index finds rows by key.
template <class R>
struct DecodeCache {
  static constexpr bool kEntries = std::is_same_v<R, SharedEntry>;

  std::optional<crdt::Frontiers> version;  // where the rows are known to be exact
  // The decoded list as of `version`, kept while every element of the list
  // is a container that decodes, so a read after edits below entries (the
  // common case while an answer streams) redoes only those entries.
  std::vector<R> list;  // entries: null where not kept
  std::vector<SharedHead> heads;  // entries: one per element of `list`
  // Per element of `list`: the weight of its JSON form, counted in `bytes`
  // while the record is kept (entries) or always (other records).
  std::vector<std::uint32_t> weights;
  // Other records: per element of `list`, its container (none: the element
  // was no container, or a root one). Entries find theirs in their heads.
  std::vector<std::optional<ElementKey>> keys;
  ElementIndex index;  // rows of `list` that are elements of the list, by key
  // Elements that do not decode, by key, with the weight of their JSON
  // form; rare, so kept aside.
  std::unordered_map<ElementKey, std::uint32_t, ElementKeyHash> undecodable;
  // Entries: positions before the newest kKeptEntries kept since the last
  // read, because they changed in it.
  std::vector<std::size_t> kept_out;
  bool whole_list = false;  // `list` is valid and one-to-one with the list's elements
  std::size_t bytes = 0;
  std::size_t misses = 0;  // elements decoded for want of a row; only grows

  // Every read advances `read_count`. A read that rebuilt `list` sets
  // `rebuilt_at`; one that redid single entries logs their positions, so a
  // reader can ask what changed since a read of its own.
  std::uint64_t read_count = 0;
  std::uint64_t rebuilt_at = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> redone;  // (read, position), oldest first

  // The key of row `row` of `list`; none when it is no element of the list.
  std::optional<ElementKey> key_of(std::size_t row) const {
    if constexpr (kEntries) {
      const EntryHead* head = heads[row].get();
      if (!head || !head->keyed) return std::nullopt;
      return head->key();
    } else {
      return keys[row];
    }
  }
  // The row of `key` in `list`, ElementIndex::kNone when there is none.
  std::uint32_t find(const ElementKey& key) const {
    return index.find(key, [&](std::uint32_t row) { return key_of(row) == key; });
  }

  void clear() {
    list.clear();
    heads.clear();
    weights.clear();
    keys.clear();
    index.clear();
    undecodable.clear();
    kept_out.clear();
    whole_list = false;
    redone.clear();
    bytes = 0;
    version.reset();
  }
};

// The transcript entries that changed since an earlier read, or the whole
// transcript when its shape may have changed (entries inserted, removed or
// moved, or nothing known of the earlier read).
struct EntryReadSince {
  std::uint64_t mark = 0;  // give it to the next call
  bool whole = true;
  std::vector<SharedEntry> entries;   // whole: the transcript
  std::vector<ChangedEntry> changed;  // not whole: the changed entries, by position
};

// How `export_bytes` exports: a full snapshot, or the updates since a version.
struct ExportMode {
  std::optional<crdt::VersionVector> since;
  static ExportMode snapshot() { return {}; }
  static ExportMode updates_since(crdt::VersionVector v) { return {std::move(v)}; }
};

class SessionDoc;

// A hold of the change lock; dropping it gives the hold back.
class ChangeGuard {
 public:
  ChangeGuard(ChangeGuard&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  ChangeGuard& operator=(ChangeGuard&&) = delete;
  ChangeGuard(const ChangeGuard&) = delete;
  ~ChangeGuard();

 private:
  friend class SessionDoc;
  explicit ChangeGuard(const SessionDoc* doc) : doc_(doc) {}
  const SessionDoc* doc_;
};

class SessionDoc {
  struct Private {};

 public:
  // A new, empty, committed document for the chat.
  [[nodiscard]] static DocResult<std::shared_ptr<SessionDoc>> init(std::string_view chat_id);
  // Wraps an existing document (made by `init`, or imported from stored
  // bytes). Looks at no key: a document without "chatId" opens the same way.
  static std::shared_ptr<SessionDoc> from_doc(crdt::Doc doc);

  SessionDoc(crdt::Doc doc, Private);
  SessionDoc(const SessionDoc&) = delete;
  SessionDoc& operator=(const SessionDoc&) = delete;

  // The document itself; the document host also subscribes to it.
  const crdt::Doc& doc() const { return doc_; }

  // "chatId" of "meta" when it is a string.
  std::optional<std::string> chat_id() const;

  // Commits the open transaction under the change lock, so change events
  // reach the trackers while the lock is held.
  void commit() const;

  [[nodiscard]] crdt::CrdtResult<std::string> export_bytes(const ExportMode& mode) const;
  [[nodiscard]] DocResult<std::string> export_snapshot() const;

  // Drops every decoded entry; the next read decodes everything.
  void forget_cached_entries() const;
  // Entries stay cached only while this is true (somebody watches them).
  void set_cache_entries(bool on) const;
  bool cache_entries() const { return cache_entries_.load(std::memory_order_acquire); }
  std::size_t entry_cache_bytes() const { return entry_cache_bytes_.load(std::memory_order_relaxed); }
  std::size_t command_cache_bytes() const { return command_cache_bytes_.load(std::memory_order_relaxed); }
  std::size_t entry_cache_misses() const;
  std::size_t command_cache_misses() const;

  // The re-entrant change lock: a thread that holds it may commit.
  ChangeGuard lock_changes() const;

  // --- transcript ----------------------------------------------------------

  [[nodiscard]] DocResult<void> push_message(const SessionMessageEntry& entry) const;
  // Writes the entry of a message that was queued and takes the queued
  // message of the same id out of the queue, in one commit, both under one
  // hold of the change lock: an export (a save) finds the message queued or
  // written, never in neither place. An entry already there is left as it
  // is; the queued message still leaves.
  [[nodiscard]] DocResult<void> push_message_from_queue(const SessionMessageEntry& entry) const;
  // Undoes that: takes the entry `entry_id` out of the transcript and puts
  // `message` back at the head of the queue (unless it is queued already),
  // in one commit under one hold of the change lock. False, changing
  // nothing, when the transcript holds no such entry.
  [[nodiscard]] DocResult<bool> return_message_to_queue(std::string_view entry_id,
                                                       const QueuedMessage& message) const;
  // The whole transcript through the entry cache; unchanged entries come
  // back as the same shared values.
  std::vector<SharedEntry> read_entries_shared() const;
  // The transcript as heads, in order, with the content of the entries
  // kept decoded (the newest kKeptEntries, and those that changed in the
  // last read); continuations are not joined.
  std::vector<ListedEntry> read_listing() const;
  // The entry a head names as the document holds it now; null when it
  // cannot be read (a head not read from a document, say).
  SharedEntry load_entry(const EntryHead& head) const;
  // The same for many heads at once, read on a few threads; one entry per
  // head, null where it cannot be read.
  std::vector<SharedEntry> load_entries(std::span<const SharedHead> heads) const;
  // The newest entries stay decoded while entries are cached; older ones
  // are read again when asked for. A chat of up to this many entries keeps
  // them all: reading a settled entry again costs more than keeping it,
  // until a chat is long enough for its entries to be most of its memory.
  static constexpr std::size_t kKeptEntries = 4096;
  // The same read, reporting only what changed since the read that returned
  // `mark` (0: none), so a reader of a long transcript that changed in one
  // entry pays for that entry alone. Marks of one document only.
  EntryReadSince read_entries_since(std::uint64_t mark) const;
  std::vector<SessionMessageEntry> read_entries() const;
  // The latest entries holding at most `budget` parts (an entry without
  // parts costs one), oldest first, continuations joined.
  std::vector<SessionMessageEntry> read_opening_tail(std::size_t budget) const;
  // false: no entry with that id.
  [[nodiscard]] DocResult<bool> set_message_status(std::string_view entry_id, MessageStatus status) const;
  // Appends an error part unless the entry already holds a part of that id.
  [[nodiscard]] DocResult<bool> append_error_part(std::string_view entry_id, std::string_view part_id,
                                                  std::string_view message) const;
  bool has_subagent_spawn(std::string_view tool_part_id) const;
  [[nodiscard]] DocResult<bool> update_subagent_chip(std::string_view tool_part_id,
                                                     std::optional<std::string> subagent_ref,
                                                     std::optional<std::string> subagent_status,
                                                     std::optional<std::string> subagent_tail) const;

  // --- transcript lookups (doc/transcript_reads.cpp) -----------------------
  //
  // Reads of one fact of the transcript straight from the document, decoding
  // at most the entries they need, one at a time and newest first, and never
  // the entry cache. Each answers as the same question put to
  // `read_entries_shared()` would: the same entries, unjoined (a
  // continuation is an entry of its own), damaged ones left out alike.

  // The newest entry's id; none for an empty transcript.
  std::optional<std::string> last_entry_id() const;
  // Whether the transcript holds an entry of that id. Compares stored ids
  // and decodes only the entry that matches (or one whose id is damaged).
  bool has_entry(std::string_view entry_id) const;
  // The id of the newest entry of that role. Entries whose stored role names
  // another role are passed over without being decoded.
  std::optional<std::string> newest_entry_id(MessageRole role) const;

  // The entries a walk decodes. Image and input parts are read only from
  // parts stored under their own kind, so a walk for them passes over every
  // entry that stores no part of that kind without decoding it; the caller
  // still looks for the part in each entry it is given.
  enum class EntriesSought : std::uint8_t { All, WithImages, WithInputs };
  // Gives the entries `sought` names to `visit`, newest first, each decoded
  // just before, until `visit` returns false.
  void walk_entries_newest_first(EntriesSought sought,
                                 const std::function<bool(const SessionMessageEntry&)>& visit) const;

  // --- commands (doc/commands.cpp) -----------------------------------------

  [[nodiscard]] DocResult<void> queue_command(const SessionCommandEntry& command) const;
  std::vector<SessionCommandEntry> read_commands() const;
  // Unknown id: the schema error "command {id} not found".
  [[nodiscard]] DocResult<void> set_command_status(
      std::string_view command_id, SessionCommandStatus status,
      std::optional<std::string> resolution = std::nullopt) const;
  // Takes a command that is still pending out of the list; false when there
  // is no such command or it is no longer pending.
  [[nodiscard]] DocResult<bool> remove_pending_command(std::string_view command_id) const;
  // Marks the input part of that request id resolved and stores the answers.
  [[nodiscard]] DocResult<bool> resolve_input(std::string_view request_id,
                                              const std::vector<proto::UserInputAnswer>& answers) const;

  // --- chat-wide marks -----------------------------------------------------

  std::optional<ForkSource> fork_source() const;
  [[nodiscard]] DocResult<void> set_fork_source(const ForkSource& source) const;
  [[nodiscard]] DocResult<void> clear_fork_source() const;
  std::optional<ContextUsage> context_usage() const;
  // Given tokens replace the stored ones (zero included); a window replaces
  // the stored one only when it is not zero.
  [[nodiscard]] DocResult<void> update_context_usage(std::optional<std::uint64_t> tokens,
                                                     std::optional<std::uint64_t> window) const;
  [[nodiscard]] DocResult<void> clear_context_usage() const;
  std::optional<CompletedTurnMark> last_completed_turn() const;
  [[nodiscard]] DocResult<void> set_last_completed_turn(const CompletedTurnMark& mark) const;

  // --- queue (doc/queue.cpp) -----------------------------------------------

  std::vector<QueuedMessage> read_queue() const;
  [[nodiscard]] DocResult<void> push_queued(const QueuedMessage& message) const;
  [[nodiscard]] DocResult<void> insert_queued(std::size_t index, const QueuedMessage& message) const;
  [[nodiscard]] DocResult<bool> move_queued(std::string_view id, std::size_t index) const;
  // Removes and returns an ungated message; a gated one stays.
  [[nodiscard]] DocResult<std::optional<QueuedMessage>> take_queued(std::string_view id) const;
  [[nodiscard]] DocResult<bool> remove_queued(std::string_view id) const;
  // A blank text removes the message.
  [[nodiscard]] DocResult<bool> set_queued_text(std::string_view id, std::string_view text,
                                                std::int64_t edited_at) const;
  [[nodiscard]] DocResult<bool> set_queued_delivery_gate(std::string_view id,
                                                         std::optional<QueueDeliveryGate> gate) const;
  [[nodiscard]] DocResult<bool> finish_queued_edit_with_attachments(
      std::string_view id, std::optional<std::string> text,
      std::optional<std::vector<std::string>> attachments, std::int64_t edited_at) const;

 private:
  friend class ChangeGuard;

  struct Tracker {
    std::mutex mutex;
    EntryChanges changes;
  };
  template <class R>
  struct LockedCache {
    std::mutex mutex;
    DecodeCache<R> cache;
  };
  // Brings `cache` up to the document; false when the read raced with
  // writers and only `fallback` holds the list.
  template <class R>
  bool refresh_cache(std::string_view list_name, DecodeCache<R>& cache, Tracker& tracker,
                     std::atomic<std::size_t>& published_bytes, bool caching,
                     std::optional<R> (*decode)(const json::Node&, const SessionDoc&),
                     std::vector<R>& fallback) const;
  template <class R>
  std::vector<R> cached_read(std::string_view list_name, LockedCache<R>& cache, Tracker& tracker,
                             std::atomic<std::size_t>& published_bytes, bool caching,
                             std::optional<R> (*decode)(const json::Node&, const SessionDoc&)) const;

  void release_changes() const;
  // push_message's edits, left for the caller to commit.
  [[nodiscard]] DocResult<void> append_message(const SessionMessageEntry& entry) const;
  std::optional<crdt::Map> entry_map_by_id(std::string_view id, bool need_parts) const;
  std::optional<crdt::Map> tool_part_by_id(std::string_view id) const;
  [[nodiscard]] DocResult<bool> remove_queued_locked(std::string_view id) const;
  template <class T>
  std::optional<T> read_meta_record(std::string_view key) const;
  [[nodiscard]] DocResult<void> write_meta_record(std::string_view key, std::string text) const;

  mutable crdt::Doc doc_;  // a shared handle; the document serialises its own edits
  std::shared_ptr<Tracker> message_changes_;
  std::shared_ptr<Tracker> command_changes_;
  crdt::Subscription subscription_;
  mutable std::mutex queue_lock_;  // serialises look-up-then-change of the queue
  mutable LockedCache<SharedEntry> entry_cache_;
  mutable LockedCache<SessionCommandEntry> command_cache_;
  mutable std::atomic<std::size_t> entry_cache_bytes_{0};
  mutable std::atomic<std::size_t> command_cache_bytes_{0};
  // The change lock: owner thread and depth under `change_mutex_`.
  mutable std::mutex change_mutex_;
  mutable std::condition_variable change_cv_;
  mutable std::optional<std::thread::id> change_owner_;
  mutable std::size_t change_depth_ = 0;
  mutable std::atomic<bool> cache_entries_{true};
};

// ---------------------------------------------------------------------------
// Streaming segment writer
// ---------------------------------------------------------------------------

// Streams one running turn into one assistant entry. Each `sync` gets the
// turn's complete current parts and writes only what differs from what the
// entry holds: a growing text costs one append. It keeps no copy of what it
// wrote (a long turn's parts take tens of megabytes): the caller names the
// positions that may have changed since its last sync, and each of those is
// compared with the entry itself. The writer addresses its entry by the
// entry's container, so entries inserted before it (by another device, say)
// do not make it write into another message.
class SegmentWriter {
 public:
  // Appends the streaming entry (assistant, status streaming, no parts).
  [[nodiscard]] static DocResult<SegmentWriter> begin(const SessionDoc& doc, std::string_view entry_id,
                                                      std::string_view device_id, std::int64_t created_at);
  // A writer for an entry an earlier writer began and gave `written` parts;
  // writes nothing.
  static SegmentWriter resume(const SessionDoc& doc, crdt::ContainerID entry, std::size_t written);

  // Writes the parts at the positions `changed` (ascending) where they
  // differ from the entry's, and appends the parts past those written.
  [[nodiscard]] DocResult<void> sync(std::span<const MessagePart> parts, std::span<const std::size_t> changed);
  // The same for a turn's parts, of which those not written yet and those
  // changed are held.
  [[nodiscard]] DocResult<void> sync(const TurnParts& parts, std::span<const std::size_t> changed);
  // The same with every position taken as changed.
  [[nodiscard]] DocResult<void> sync(std::span<const MessagePart> parts);
  // A last sync, then the final status and the duration. Consumes the writer.
  [[nodiscard]] DocResult<void> finish(std::span<const MessagePart> parts, std::span<const std::size_t> changed,
                                       MessageStatus status) &&;
  [[nodiscard]] DocResult<void> finish(std::span<const MessagePart> parts, MessageStatus status) &&;
  [[nodiscard]] DocResult<void> finish(const TurnParts& parts, std::span<const std::size_t> changed,
                                       MessageStatus status) &&;

  // How many parts the entry got from this writer and the ones it resumed.
  std::size_t written() const { return written_; }
  const crdt::ContainerID& entry() const { return entry_; }

 private:
  SegmentWriter(const SessionDoc& doc, crdt::ContainerID entry, std::size_t written, std::int64_t started_at)
      : doc_(&doc),
        entry_(std::move(entry)),
        written_(written),
        end_time_fallback_(started_at),
        started_at_(started_at) {}

  [[nodiscard]] DocResult<crdt::Map> entry_map() const;
  template <class Parts>
  [[nodiscard]] DocResult<void> sync_parts(const Parts& parts, std::span<const std::size_t> changed);
  [[nodiscard]] DocResult<void> close(MessageStatus status);
  // Writes `part` over the stored part map where they differ; true when it
  // wrote anything.
  [[nodiscard]] DocResult<bool> rewrite(crdt::Map part_map, const MessagePart& part);

  const SessionDoc* doc_;
  crdt::ContainerID entry_;
  std::size_t written_ = 0;
  std::int64_t end_time_fallback_;
  std::int64_t started_at_;
};

}  // namespace tavik::doc
