#pragma once
// The registry: the row store in which the engine keeps the person's chats,
// sessions, spaces, devices, repository looks and sidebar preferences.
//
// It is a table of rows, not a CRDT document. A row is a map of named JSON
// values, and every value carries the stamp of the write that set it; two
// copies of a row merge field by field, the greater stamp winning, and a
// deletion wins over every field write it is newer than. Stamps come from a
// hybrid logical clock:
//
//   "0001765900000123-000002-<device id>"   (13-digit ms, 6-digit counter, origin)
//
// compared as byte strings. Every change made here becomes row operations
// handed to `commit_local_ops`: in local-only mode they are applied to the
// stored rows at once, otherwise they wait in the pending queue in batches.
//
//   auto reg = RegistryDoc::create("device-1");
//   reg.set_local_only(true);
//   TAVIK_TRY(reg.upsert_chat(chat));
//   auto chats = TAVIK_TRY(reg.read_chats());
//   auto delta = TAVIK_TRY(reg.delta_bytes());     // then store it and mark_saved()
//
// Not synchronised: the owner holds it behind its own lock (writes exclusive,
// reads shared). The decoded-row cache inside has a lock of its own so that
// readers holding only shared access can fill it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <mutex>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "doc/schema_parts.hpp"
#include "doc/workspace.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"
#include "proto/sidebar_pins.hpp"

namespace tavik::doc {

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// A row's values by field name, in byte order of the names.
using FieldMap = std::map<std::string, json::Value, std::less<>>;
// A stamp per field name.
using ClockMap = std::map<std::string, std::string, std::less<>>;

// The largest time a stamp can carry: stamps compare as text, so the
// milliseconds part must stay at 13 digits.
inline constexpr std::int64_t kMaxStampMs = 9'999'999'999'999;
inline constexpr std::uint32_t kMaxStampCounter = 999'999;
// How far past this device's time and clock a stamp of another device is
// taken as it is; later ones are held to it.
inline constexpr std::int64_t kMaxStampLeadMs = 86'400'000;
// The stamp of a row that carries none.
inline constexpr std::string_view kSeedStamp = "0000000000000-000000-seed";

// Whether `stamp` has the form of a stamp (13 digits, "-", 6 digits, "-",
// origin). Anything else, such as a time beyond 13 digits, would sort after
// every real stamp and freeze the field it guards, so it is ignored.
bool is_valid_stamp(std::string_view stamp);
// The milliseconds and the counter of a valid stamp.
std::int64_t stamp_ms(std::string_view stamp);
std::uint32_t stamp_counter(std::string_view stamp);
// "ms-counter-origin", the time clamped to 0..kMaxStampMs.
std::string format_stamp(std::int64_t ms, std::uint32_t counter, std::string_view origin);

struct HlcClock {
  std::int64_t last_ms = 0;
  std::uint32_t counter = 0;

  friend bool operator==(const HlcClock&, const HlcClock&) = default;

  static constexpr auto json = json::record<HlcClock>("HlcClock", json::field<&HlcClock::last_ms>("last_ms"),
                                                      json::field<&HlcClock::counter>("counter"));
};

struct RegistryRow {
  std::string kind;
  std::string id;
  std::uint64_t seq = 0;  // carried for a server exchange; nothing here changes it
  bool deleted = false;
  std::optional<std::string> del_hlc;  // kept when the row is revived
  FieldMap fields;
  ClockMap clocks;  // every name ever written since the last deletion

  friend bool operator==(const RegistryRow&, const RegistryRow&) = default;

  static constexpr auto json = json::record<RegistryRow>(
      "RegistryRow", json::field<&RegistryRow::kind>("kind"), json::field<&RegistryRow::id>("id"),
      json::field<&RegistryRow::seq>("seq", json::defaulted),
      json::field<&RegistryRow::deleted>("deleted", json::defaulted),
      json::field<&RegistryRow::del_hlc>("delHlc", json::optional_default_none, json::omitted_when_absent),
      json::field<&RegistryRow::fields>("fields", json::defaulted),
      json::field<&RegistryRow::clocks>("clocks", json::defaulted));
};

enum class OpKind : std::uint8_t { Upsert, Update, Delete };
constexpr auto json_description(json::tag<OpKind>) {
  return json::enumeration<OpKind>("OpKind",
                                   {{OpKind::Upsert, "upsert"}, {OpKind::Update, "update"}, {OpKind::Delete, "delete"}});
}

struct RowOp {
  std::string kind;
  std::string id;
  OpKind op = OpKind::Upsert;
  std::optional<FieldMap> set;  // a null value removes the field
  std::string hlc;
  std::optional<ClockMap> clocks;  // stamps of single fields that differ from hlc

  // The stamp of one field of `set`.
  const std::string& stamp_of(std::string_view name) const;

  friend bool operator==(const RowOp&, const RowOp&) = default;

  static constexpr auto json = json::record<RowOp>(
      "RowOp", json::field<&RowOp::kind>("kind"), json::field<&RowOp::id>("id"), json::field<&RowOp::op>("op"),
      json::field<&RowOp::set>("set", json::optional_default_none, json::omitted_when_absent),
      json::field<&RowOp::hlc>("hlc"),
      json::field<&RowOp::clocks>("clocks", json::optional_default_none, json::omitted_when_absent));
};

// The in-flight flag is read but never written: a batch read back from a
// snapshot or delta has not been handed on by this process, so it starts
// again as not in flight.
struct PendingBatch {
  std::string batch;  // "b-" + stamp
  std::vector<RowOp> ops;
  bool in_flight = false;

  friend bool operator==(const PendingBatch&, const PendingBatch&) = default;

  static constexpr auto json = json::record<PendingBatch>(
      "PendingBatch", json::field<&PendingBatch::batch>("batch"), json::field<&PendingBatch::ops>("ops"),
      json::field<&PendingBatch::in_flight>("inFlight", json::defaulted, json::never_written));
};

// The saved registry: the whole state.
struct PersistedState {
  std::uint32_t v = 0;
  std::uint32_t resync_epoch = 0;
  std::string device_id;
  std::uint64_t server_seq = 0;
  std::uint64_t gc_floor = 0;
  HlcClock clock;
  bool local_writes = false;
  std::vector<RegistryRow> rows;
  std::vector<PendingBatch> pending;

  static constexpr auto json = json::record<PersistedState>(
      "PersistedState", json::field<&PersistedState::v>("v"),
      json::field<&PersistedState::resync_epoch>("resyncEpoch", json::defaulted),
      json::field<&PersistedState::device_id>("deviceId"), json::field<&PersistedState::server_seq>("serverSeq"),
      json::field<&PersistedState::gc_floor>("gcFloor"), json::field<&PersistedState::clock>("clock"),
      json::field<&PersistedState::local_writes>("localWrites", json::defaulted),
      json::field<&PersistedState::rows>("rows"), json::field<&PersistedState::pending>("pending"));
};

// One saved delta: the rows changed since the save before it, with the whole
// queue, clock and numbers.
struct PersistedDelta {
  std::uint32_t v = 0;
  std::uint32_t resync_epoch = 0;
  std::uint64_t server_seq = 0;
  std::uint64_t gc_floor = 0;
  HlcClock clock;
  bool local_writes = false;
  std::vector<RegistryRow> rows;
  std::vector<PendingBatch> pending;

  static constexpr auto json = json::record<PersistedDelta>(
      "PersistedDelta", json::field<&PersistedDelta::v>("v"),
      json::field<&PersistedDelta::resync_epoch>("resyncEpoch"),
      json::field<&PersistedDelta::server_seq>("serverSeq"), json::field<&PersistedDelta::gc_floor>("gcFloor"),
      json::field<&PersistedDelta::clock>("clock"), json::field<&PersistedDelta::local_writes>("localWrites"),
      json::field<&PersistedDelta::rows>("rows"), json::field<&PersistedDelta::pending>("pending"));
};

// ---------------------------------------------------------------------------
// Field values
// ---------------------------------------------------------------------------

// Small JSON values for field maps.
json::Value json_null();
json::Value json_bool(bool b);
json::Value json_int(std::int64_t n);
json::Value json_string(std::string_view s);
json::Value json_opt_string(const std::optional<std::string>& s);
// A time as integer milliseconds since the Unix epoch, rounded down.
json::Value json_ms(const base::Timestamp& t);
json::Value json_opt_ms(const std::optional<base::Timestamp>& t);
// The JSON form of a described record or enumeration.
template <class T>
json::Value json_of(const T& x) {
  return json::Value::copy_of(json::to_value(x).root());
}

// A field map from (name, value) pairs; a later pair with the same name
// replaces an earlier one.
FieldMap fields(std::initializer_list<std::pair<std::string_view, json::Value>> pairs);

// A chat's row fields as its row record (RawChat) writes them, an absent
// value as null, without the keys `left_out` names.
FieldMap chat_fields(const proto::Chat& chat, std::initializer_list<std::string_view> left_out = {});

// Equality of field values: same JSON kind (1 and 1.0 differ), arrays
// element by element, objects member by member in any order.
bool same_value(const json::Node& a, const json::Node& b);

// ---------------------------------------------------------------------------
// Pure row operations
// ---------------------------------------------------------------------------

struct AppliedRow {
  RegistryRow row;
  bool changed = false;
};

// Applies one operation to a row (or to none). None when an update finds no
// row. A stamp that is not a well-formed stamp decides nothing.
std::optional<AppliedRow> apply_op(std::optional<RegistryRow> current, const RowOp& op);
// One operation with the effect of `earlier` then `later` on the same row, or
// none when they cannot be merged (or the merge would exceed 16384 bytes).
std::optional<RowOp> coalesce_ops(const RowOp& earlier, const RowOp& later);
// The operation that recreates `row`, with its stamps, on another replica.
RowOp row_to_seed_op(const RegistryRow& row);

// ---------------------------------------------------------------------------
// Sidebar
// ---------------------------------------------------------------------------

struct SidebarPreferences {
  std::vector<std::string> pinned_session_ids;
  std::vector<proto::SidebarSection> sections;
};

// 1 to 256 bytes of ASCII letters, digits and - . / : @ _
bool is_valid_sidebar_id(std::string_view id);
// A sidebar id other than "pinned".
bool is_valid_section_id(std::string_view id);
// 1 to 8192 lower-case hexadecimal digits, not ending in "0".
bool is_valid_order_key(std::string_view key);

struct OrderedItem {
  std::string id;
  std::optional<std::string> key;
};

// The pins whose session is not among `known`, in pin order.
std::vector<OrderedItem> sidebar_pins_to_drop(const std::vector<OrderedItem>& pins,
                                              const std::set<std::string, std::less<>>& known);

// ---------------------------------------------------------------------------
// The registry
// ---------------------------------------------------------------------------

// The decoded rows of the registry's tables, per (kind, record type), with a
// change count per kind. A read decodes a whole table the first time (and
// after `mark_all_stale`), and afterwards only the rows marked since. Readers
// that hold only shared access to the registry fill it, so it has a lock of
// its own.
class RowCache {
 public:
  // Row `id` of `kind` changed.
  void mark_changed(std::string_view kind, std::string_view id);
  // Every table must be decoded again (a saved delta was applied).
  void mark_all_stale();
  // The epoch plus the kind's count: unchanged means the kind's rows are.
  std::uint64_t version(std::string_view kind) const;

  // Copies of every decoded row of (kind, T), in no particular order.
  // `all_rows()` gives the live rows of the table, `row(id)` one live row,
  // `decode(row)` an optional T.
  template <class T, class AllRows, class OneRow, class Decode>
  std::vector<T> decoded_rows(std::string_view kind, AllRows&& all_rows, OneRow&& row, Decode&& decode) {
    return read_table<RowMap<T>>(kind, std::forward<AllRows>(all_rows), std::forward<OneRow>(row),
                                 std::forward<Decode>(decode), [](const RowMap<T>& rows) {
                                   std::vector<T> out;
                                   out.reserve(rows.rows.size());
                                   for (const auto& [id, value] : rows.rows) out.push_back(value);
                                   return out;
                                 });
  }

  // As decoded_rows, into a table of the caller's kind kept for (kind,
  // Table), and `read(table)` under the cache's lock instead of a copy: a
  // reader that asks one thing of many rows pays for the rows marked since
  // its last read, not for every row. A Table is default-constructible and
  // has `value_type`, `assign(std::string id, value_type)` and
  // `erase(std::string_view id)`.
  template <class Table, class AllRows, class OneRow, class Decode, class Read>
  auto read_table(std::string_view kind, AllRows&& all_rows, OneRow&& row, Decode&& decode, Read&& read) {
    std::lock_guard lock(mutex_);
    auto key = std::pair<std::string, std::type_index>(std::string(kind), std::type_index(typeid(Table)));
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::move(key), Entry{std::string(kind), nullptr, {}, true}).first;
    Entry& entry = it->second;
    if (entry.stale || !entry.rows) {
      auto table = std::make_shared<Table>();
      for (auto& r : all_rows())
        if (auto value = decode(r)) table->assign(r.id, std::move(*value));
      entry.rows = table;
      entry.stale = false;
      entry.dirty.clear();
    } else {
      auto& table = *std::static_pointer_cast<Table>(entry.rows);
      std::set<std::string, std::less<>> dirty = std::move(entry.dirty);
      entry.dirty.clear();
      for (const std::string& id : dirty) {
        auto current = row(id);
        std::optional<typename Table::value_type> value;
        if (current) value = decode(*current);
        if (value)
          table.assign(id, std::move(*value));
        else
          table.erase(id);
      }
    }
    return read(std::as_const(*std::static_pointer_cast<Table>(entry.rows)));
  }

  // The plain table: the decoded rows by id.
  template <class T>
  struct RowMap {
    using value_type = T;
    std::map<std::string, T, std::less<>> rows;
    void assign(std::string id, T value) { rows.insert_or_assign(std::move(id), std::move(value)); }
    void erase(std::string_view id) {
      if (auto it = rows.find(id); it != rows.end()) rows.erase(it);
    }
  };

 private:
  struct Entry {
    std::string kind;
    std::shared_ptr<void> rows;  // the key's Table
    std::set<std::string, std::less<>> dirty;
    bool stale = true;
  };
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::map<std::pair<std::string, std::type_index>, Entry> entries_;
};

struct DeleteSpaceResult {
  std::vector<std::string> deleted_chat_ids;
  bool existed = false;
};

struct LoadedRegistry;

class RegistryDoc {
 public:
  // A new, empty registry of this device.
  static RegistryDoc create(std::string device_id);

  RegistryDoc(RegistryDoc&&) noexcept;
  RegistryDoc& operator=(RegistryDoc&&) noexcept;
  ~RegistryDoc();

  const std::string& device_id() const { return device_id_; }
  const HlcClock& clock() const { return clock_; }
  std::uint64_t server_seq() const { return server_seq_; }
  std::uint64_t gc_floor() const { return gc_floor_; }
  bool local_only() const { return local_only_; }
  bool local_writes() const { return local_writes_; }
  const std::vector<PendingBatch>& pending() const { return pending_; }
  // The stored row of (kind, id), tombstones included, without the queue.
  const RegistryRow* stored_row(std::string_view kind, std::string_view id) const;
  std::size_t stored_row_count() const;

  // --- rows, clocks and operations ---------------------------------------

  std::string next_stamp();
  // The live row: the stored row with the queued operations replayed; none
  // when absent or deleted.
  std::optional<RegistryRow> cached_row(std::string_view kind, std::string_view id) const;
  // Whether the live row holds `value` under `name` (a null value: holds
  // none), as a write that no newer stamp outweighed leaves it.
  bool row_holds(std::string_view kind, std::string_view id, std::string_view name,
                 const json::Value& value) const;
  // As cached_row, but a deleted row is returned with its flag set.
  std::optional<RegistryRow> row_with_tombstone(std::string_view kind, std::string_view id) const;
  // Every live row of a kind, in no particular order.
  std::vector<RegistryRow> table_rows(std::string_view kind) const;
  void apply_to_rows(const RowOp& op);
  void set_row_field(std::string_view kind, std::string_view id, OpKind op, FieldMap set);
  // Writes to the chat row only the values that differ (`same` decides).
  void update_changed(std::string_view chat_id, const FieldMap& set,
                      bool (*same)(std::string_view name, const json::Node& a, const json::Node& b) = nullptr);
  // Raised by every change of the kind's rows; unchanged means unchanged rows.
  std::uint64_t kind_version(std::string_view kind) const;
  void claim_chat(std::string_view chat_id, std::optional<std::string_view> cwd,
                  std::optional<std::string_view> space_id, const base::Timestamp& created_at);

  // --- local writes and the pending queue ---------------------------------

  void commit_local_ops(std::vector<RowOp> ops);
  std::size_t compact_pending();
  void store_row(RegistryRow row);
  // Removes a stored row, tombstone and all, as if it had never been written.
  void drop_row(std::string_view kind, std::string_view id);
  void set_local_only(bool on);
  // Rows by (kind, id) as they stood before a change: none for a row that
  // did not exist.
  using RowsBefore = std::map<std::pair<std::string, std::string>, std::optional<RegistryRow>>;
  // While `into` is set, the first change of each row notes the row there as
  // it stood before, for a writer that may have to take its change back.
  void note_rows_before(RowsBefore* into) { rows_before_ = into; }

  // --- chats ----------------------------------------------------------------

  [[nodiscard]] DocResult<void> upsert_chat(const proto::Chat& chat);
  bool delete_chat(std::string_view chat_id);
  bool rename_chat(std::string_view chat_id, std::string_view title);
  bool set_chat_host(std::string_view chat_id, std::string_view device_id);
  bool set_chat_cwd(std::string_view chat_id, std::string_view cwd);
  bool set_chat_branch(std::string_view chat_id, std::string_view branch);
  bool set_chat_checkout(std::string_view chat_id, std::string_view checkout_id);
  [[nodiscard]] DocResult<bool> set_chat_config(std::string_view chat_id, const proto::ChatConfig& config);
  bool set_chat_activity(std::string_view chat_id, std::optional<std::int64_t> last_message_at_ms,
                         std::optional<std::int64_t> created_at_ms);
  bool set_chat_last_message(std::string_view chat_id, std::string_view preview, const base::Timestamp& at);
  bool set_chat_seen(std::string_view chat_id, const base::Timestamp& at);
  bool set_chat_sleep(std::string_view chat_id, std::optional<base::Timestamp> until, const base::Timestamp& at);
  bool set_chat_harness_session(std::string_view chat_id, std::string_view session_id, std::string_view cwd,
                                std::optional<std::string_view> harness);
  [[nodiscard]] DocResult<bool> set_chat_source_context(std::string_view chat_id,
                                                        const proto::ConversationSourceContext& context);

  // --- reads ----------------------------------------------------------------

  [[nodiscard]] DocResult<std::vector<proto::Chat>> read_chats() const;
  [[nodiscard]] DocResult<std::vector<proto::Device>> read_devices() const;
  [[nodiscard]] DocResult<std::vector<proto::Session>> read_sessions() const;
  [[nodiscard]] DocResult<WorkspaceRows> read_all() const;
  [[nodiscard]] DocResult<std::optional<proto::Chat>> chat(std::string_view chat_id) const;
  // Whether a chat of `device_id` works in `folder`: its folder or its
  // source's repository root is the same folder text (`folder_text_key`).
  // Costs the chats written since the last such question, not every chat.
  bool has_chat_in_folder(std::string_view device_id, std::string_view folder) const;
  // The session row kept under the chat's id, as `read_sessions` reads it;
  // none when there is none or it does not read.
  [[nodiscard]] DocResult<std::optional<proto::Session>> session(std::string_view chat_id) const;
  std::optional<proto::Space> space(std::string_view space_id) const;
  // Every live space, by id, dressed with the look of its repository.
  std::vector<proto::Space> spaces_with_looks() const;
  [[nodiscard]] DocResult<bool> wake_chat(std::string_view chat_id, const base::Timestamp& woken_at);

  // --- spaces, devices, sessions --------------------------------------------

  void upsert_space(const proto::Space& space);
  bool rename_space(std::string_view space_id, std::optional<std::string_view> name);
  bool set_space_icon(std::string_view space_id, const std::optional<proto::SpaceIcon>& icon);
  bool set_space_git(std::string_view space_id, bool git_detected, std::optional<std::string_view> checkout_id,
                     std::optional<std::string_view> repository_id, std::optional<std::string_view> github_repo,
                     const base::Timestamp& checked_at);
  [[nodiscard]] DocResult<DeleteSpaceResult> delete_space(std::string_view space_id);
  void upsert_device(const proto::Device& device);
  bool rename_device(std::string_view device_id, std::string_view name);
  bool set_device_last_seen(std::string_view device_id, const base::Timestamp& at);
  bool delete_device(std::string_view device_id);
  [[nodiscard]] DocResult<void> upsert_session(const proto::Session& session);

  // --- persistence ----------------------------------------------------------

  [[nodiscard]] DocResult<std::string> to_bytes() const;
  // None when changes are not tracked: the caller then saves a snapshot.
  [[nodiscard]] DocResult<std::optional<std::string>> delta_bytes() const;
  void mark_saved();
  [[nodiscard]] static DocResult<LoadedRegistry> from_saved(std::string_view snapshot,
                                                            std::span<const std::string> in_sequence,
                                                            std::span<const std::string> stray,
                                                            std::string device_id);

  // --- sidebar --------------------------------------------------------------

  [[nodiscard]] DocResult<void> change_sidebar_pin(const proto::SidebarPinChange& change);
  std::optional<SidebarPreferences> sidebar_preferences() const;
  std::vector<OrderedItem> ordered_sidebar_pins() const;
  std::vector<std::pair<RegistryRow, std::optional<std::string>>> ordered_sidebar_sections() const;
  std::vector<OrderedItem> sidebar_section_members(std::string_view section_id) const;
  [[nodiscard]] DocResult<bool> reconcile_sidebar_pins(bool enabled);
  std::string sidebar_location(std::string_view session_id, const std::optional<RegistryRow>& pin_row) const;
  void observe_row_clocks(std::string_view kind, std::string_view id);

  // --- seeding ---------------------------------------------------------------

  // Carries an older workspace document's rows over, stamped with their own
  // times so that every later write wins. Returns the number of rows.
  [[nodiscard]] DocResult<std::size_t> seed_from_workspace(const WorkspaceRows& rows);

 private:
  explicit RegistryDoc(std::string device_id);

  using RowKey = std::pair<std::string, std::string>;

  template <class T>
  std::vector<T> decoded(std::string_view kind) const;
  void note(std::string_view kind, std::string_view id) const;
  void apply_locally(const RowOp& op);
  bool chat_exists(std::string_view chat_id) const;
  bool space_look_write(std::string_view space_id, std::string_view key, json::Value value);

  void ensure_sidebar_initialized();
  void set_sidebar_location(std::string_view session_id, std::string_view location);
  [[nodiscard]] DocResult<std::pair<std::string, std::string>> place_in_order(
      std::string_view kind, std::vector<OrderedItem> list, std::string_view item_id,
      const std::optional<std::string>& before, const std::optional<std::string>& after);
  [[nodiscard]] DocResult<void> assign_to_section(std::string_view session_id, std::string_view section_id,
                                                  const std::optional<std::string>& before,
                                                  const std::optional<std::string>& after);
  [[nodiscard]] DocResult<void> change_sidebar_section(const proto::SidebarSectionChange& change);
  bool section_exists(std::string_view section_id) const;

  std::string device_id_;
  std::map<std::string, std::map<std::string, RegistryRow, std::less<>>, std::less<>> rows_;
  std::vector<PendingBatch> pending_;
  std::uint64_t server_seq_ = 0;
  std::uint64_t gc_floor_ = 0;
  HlcClock clock_;
  bool local_only_ = false;
  bool local_writes_ = false;
  std::optional<std::set<RowKey>> changed_;
  std::unique_ptr<RowCache> cache_;
  RowsBefore* rows_before_ = nullptr;
};

struct LoadedRegistry {
  RegistryDoc registry;
  bool all_deltas_applied = false;
};

}  // namespace tavik::doc
