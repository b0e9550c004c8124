/*
 * Merges stamped operations into rows and keeps a queue of those not yet folded in. A local write
 * takes a fresh stamp in set_row_field and goes to commit_local_ops, which applies it to the
 * stored rows or queues it in batches. Reads lay the queued operations over a copy of the stored
 * row through the same apply_op, so both ways follow one set of merge rules. Here, stored rows
 * change through store_row and drop_row, which tell the decoded-row cache and the set of changed
 * rows.
 */
#include "doc/registry_doc.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "base/log.hpp"

namespace tavik::doc {

namespace {

constexpr std::string_view kTarget = "tavik_doc::registry";
constexpr std::size_t kBatchLimit = 400;
constexpr std::size_t kMaxMergedOpBytes = 16384;

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The greater of two stamps where either may be absent or malformed.
const std::string* newest(const std::string* a, const std::string* b) {
  if (!a) return b;
  if (!b) return a;
  return *b > *a ? b : a;
}

// Turns a malformed stamp into an absent one, so that it neither blocks nor wins a comparison.
const std::string* valid(const std::string* s) { return s && is_valid_stamp(*s) ? s : nullptr; }

// The greatest well-formed stamp of a row: its deletion and every field clock.
const std::string* latest_stamp(const RegistryRow& row) {
  const std::string* l = valid(row.del_hlc ? &*row.del_hlc : nullptr);
  for (const auto& [name, stamp] : row.clocks) l = newest(l, valid(&stamp));
  return l;
}

// Operations that compact_pending must keep in order with the chat's session operations: each
// upsert or delete of a chat, and updates that set title, archived or parentChatId.
bool is_structural_chat_op(const RowOp& op) {
  if (op.kind != "chats") return false;
  if (op.op != OpKind::Update) return true;
  if (!op.set) return false;
  return op.set->contains("title") || op.set->contains("archived") || op.set->contains("parentChatId");
}

const json::Value* field_of(const std::optional<FieldMap>& set, std::string_view name) {
  if (!set) return nullptr;
  auto it = set->find(name);
  return it == set->end() ? nullptr : &it->second;
}

bool same_presence_and_value(const json::Value* a, const json::Value* b) {
  if (!a || !b) return !a && !b;
  return same_value(**a, **b);
}

json::Value small_value(std::string_view text) { return json::Value::copy_of(json::parse_own(text).root()); }

}  // namespace

// ---------------------------------------------------------------------------
// Stamps and values
// ---------------------------------------------------------------------------

bool is_valid_stamp(std::string_view stamp) {
  // The length check comes first because fixed positions are read after it. In
  // 1765900000123-000002-dev the time fills bytes 0 to 12, the counter 14 to 19, and the origin
  // starts at 21; the origin may be empty.
  return stamp.size() >= 21 && all_digits(stamp.substr(0, 13)) && stamp[13] == '-' &&
         all_digits(stamp.substr(14, 6)) && stamp[20] == '-';
}

std::int64_t stamp_ms(std::string_view stamp) {
  std::int64_t ms = 0;
  // Reads fixed positions without checking them, so the stamp must have passed is_valid_stamp.
  std::from_chars(stamp.data(), stamp.data() + 13, ms);
  return ms;
}

std::uint32_t stamp_counter(std::string_view stamp) {
  std::uint32_t counter = 0;
  std::from_chars(stamp.data() + 14, stamp.data() + 20, counter);
  return counter;
}

std::string format_stamp(std::int64_t ms, std::uint32_t counter, std::string_view origin) {
  // Both numbers are held to their widths and padded with zeros, so that comparing stamps as bytes
  // orders them by time, then counter, then origin. Time 5 and counter 2 from origin a give
  // 0000000000005-000002-a.
  ms = std::clamp<std::int64_t>(ms, 0, kMaxStampMs);
  counter = std::min(counter, kMaxStampCounter);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%013lld-%06u-", static_cast<long long>(ms), counter);
  std::string out(buf, static_cast<std::size_t>(n));
  out.append(origin);
  return out;
}

const std::string& RowOp::stamp_of(std::string_view name) const {
  if (clocks) {
    auto it = clocks->find(name);
    if (it != clocks->end()) return it->second;
  }
  return hlc;
}

json::Value json_null() { return json::Value(); }
json::Value json_bool(bool b) { return small_value(b ? "true" : "false"); }
json::Value json_int(std::int64_t n) { return small_value(std::to_string(n)); }
json::Value json_string(std::string_view s) {
  std::string text;
  json::append_string(text, s);
  return small_value(text);
}
json::Value json_opt_string(const std::optional<std::string>& s) { return s ? json_string(*s) : json_null(); }
json::Value json_ms(const base::Timestamp& t) { return json_int(ms_from_timestamp(t)); }
json::Value json_opt_ms(const std::optional<base::Timestamp>& t) { return t ? json_ms(*t) : json_null(); }

FieldMap fields(std::initializer_list<std::pair<std::string_view, json::Value>> pairs) {
  FieldMap out;
  for (const auto& [name, value] : pairs) out.insert_or_assign(std::string(name), value);
  return out;
}

bool same_value(const json::Node& a, const json::Node& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.as_bool() == b.as_bool();
    case json::Kind::Unsigned: return a.as_unsigned() == b.as_unsigned();
    case json::Kind::Negative: return a.as_negative() == b.as_negative();
    case json::Kind::Float: return a.as_float() == b.as_float();
    case json::Kind::String: return a.as_string() == b.as_string();
    case json::Kind::Array: {
      auto x = a.items(), y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::Object: {
      if (a.size() != b.size()) return false;
      for (const json::Member& m : a.members()) {
        const json::Node* other = b.find(m.name());
        if (!other || !same_value(m.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Pure row operations
// ---------------------------------------------------------------------------

std::optional<AppliedRow> apply_op(std::optional<RegistryRow> current, const RowOp& op) {
  auto unchanged = [&]() -> std::optional<AppliedRow> {
    if (!current) return std::nullopt;
    return AppliedRow{std::move(*current), false};
  };
  // A malformed stamp would win against every real one: it decides nothing.
  if (!is_valid_stamp(op.hlc)) return unchanged();

  if (op.op == OpKind::Delete) {
    // A deletion of an unknown row still leaves a tombstone, so that an upsert with an older stamp
    // arriving later is refused.
    if (!current) {
      RegistryRow row{op.kind, op.id, 0, true, op.hlc, {}, {}};
      return AppliedRow{std::move(row), true};
    }
    // Against a tombstone the deletion must be newer than the last one; against a live row it must
    // beat the row's greatest stamp. With fields stamped 10 and 20, a deletion at 15 changes
    // nothing and one at 21 clears the row.
    if (current->deleted) {
      if (const std::string* d = valid(current->del_hlc ? &*current->del_hlc : nullptr); d && !(op.hlc > *d))
        return unchanged();
    } else if (const std::string* l = latest_stamp(*current); l && !(op.hlc > *l)) {
      return unchanged();
    }
    RegistryRow row = std::move(*current);
    row.deleted = true;
    row.del_hlc = op.hlc;
    row.fields.clear();
    row.clocks.clear();
    return AppliedRow{std::move(row), true};
  }

  RegistryRow row;
  bool changed = false;
  if (!current) {
    // An update never brings a row into being: it is dropped without a row and ignored on a
    // tombstone. Only an upsert newer than the deletion revives one.
    if (op.op == OpKind::Update) return std::nullopt;
    row = RegistryRow{op.kind, op.id, 0, false, std::nullopt, {}, {}};
    changed = true;
  } else if (current->deleted) {
    if (op.op == OpKind::Update) return unchanged();
    if (const std::string* d = valid(current->del_hlc ? &*current->del_hlc : nullptr); d && !(op.hlc > *d))
      return unchanged();
    row = RegistryRow{current->kind, current->id, current->seq, false, current->del_hlc, {}, {}};
    changed = true;
  } else {
    row = std::move(*current);
  }

  if (op.set) {
    // Each field is decided by itself, so one operation may win some fields and lose others. A
    // write must be strictly newer than the field's clock, unless that clock is malformed.
    for (const auto& [name, value] : *op.set) {
      const std::string& s = op.stamp_of(name);
      if (!is_valid_stamp(s)) continue;
      auto clock = row.clocks.find(name);
      if (clock != row.clocks.end() && is_valid_stamp(clock->second) && !(s > clock->second)) continue;
      // A removed field still gets its clock below; without it an older write could bring the
      // value back.
      if (value->is_null())
        row.fields.erase(name);
      else
        row.fields.insert_or_assign(name, value);
      row.clocks.insert_or_assign(name, s);
      changed = true;
    }
  }
  row.deleted = false;
  return AppliedRow{std::move(row), changed};
}

// The merged operation must act as the pair would whether the row is live, deleted or absent. An
// upsert at 10 with title a, then an update at 12 with title b, become an upsert at 10 whose
// clocks give title the stamp 12.
std::optional<RowOp> coalesce_ops(const RowOp& p, const RowOp& c) {
  if (p.kind != c.kind || p.id != c.id || p.op == OpKind::Delete || c.op == OpKind::Delete) return std::nullopt;

  // Whether the later operation sets every field of the earlier one again with a newer stamp, so
  // that nothing of the earlier one would show.
  auto covers = [&] {
    if (!p.set) return true;
    for (const auto& [name, value] : *p.set) {
      if (!c.set || !c.set->contains(name)) return false;
      if (!(c.stamp_of(name) > p.stamp_of(name))) return false;
    }
    return true;
  };

  OpKind op;
  std::string hlc;
  // A later update cannot create or revive the row, so whether it exists still hangs on the
  // earlier operation's kind and stamp.
  if (c.op == OpKind::Update) {
    op = p.op;
    hlc = p.hlc;
  } else if (p.op == OpKind::Update) {
    // On an absent row the update would be dropped and the upsert would start without its fields;
    // merging fields the upsert does not cover would add them.
    if (!covers()) return std::nullopt;
    op = OpKind::Upsert;
    hlc = c.hlc;
  } else {
    // A deletion stamped between the two would refuse the earlier upsert and let the later one
    // revive the row without the earlier fields. With stamps 10 and 20 and a deletion at 15, a
    // merged upsert at 20 would bring both sets back.
    if (c.hlc > p.hlc && !covers()) return std::nullopt;
    op = OpKind::Upsert;
    hlc = std::max(p.hlc, c.hlc);
  }

  std::map<std::string, std::pair<json::Value, std::string>, std::less<>> merged;
  if (p.set)
    for (const auto& [name, value] : *p.set) merged.insert_or_assign(name, std::pair{value, p.stamp_of(name)});
  if (c.set) {
    for (const auto& [name, value] : *c.set) {
      const std::string& s = c.stamp_of(name);
      auto it = merged.find(name);
      if (it != merged.end() && !(s > it->second.second)) continue;
      merged.insert_or_assign(name, std::pair{value, s});
    }
  }

  RowOp out{p.kind, p.id, op, FieldMap{}, std::move(hlc), std::nullopt};
  ClockMap clocks;
  for (auto& [name, vs] : merged) {
    out.set->emplace(name, std::move(vs.first));
    if (vs.second != out.hlc) clocks.emplace(name, std::move(vs.second));
  }
  if (!clocks.empty()) out.clocks = std::move(clocks);
  if (json::to_text(out).size() > kMaxMergedOpBytes) return std::nullopt;
  return out;
}

// The operation takes the greatest stamp the row holds while each field keeps its own clock, so a
// newer field on the other replica is not overwritten.
RowOp row_to_seed_op(const RegistryRow& row) {
  if (row.deleted)
    return RowOp{row.kind, row.id, OpKind::Delete, std::nullopt, row.del_hlc.value_or(std::string(kSeedStamp)),
                 std::nullopt};
  const std::string* l = row.del_hlc ? &*row.del_hlc : nullptr;
  for (const auto& [name, stamp] : row.clocks) l = newest(l, &stamp);
  return RowOp{row.kind, row.id, OpKind::Upsert, row.fields, l ? *l : std::string(kSeedStamp), row.clocks};
}

// ---------------------------------------------------------------------------
// The registry
// ---------------------------------------------------------------------------

RegistryDoc::RegistryDoc(std::string device_id)
    : device_id_(std::move(device_id)), changed_(std::set<RowKey>{}), cache_(std::make_unique<RowCache>()) {}

RegistryDoc RegistryDoc::create(std::string device_id) { return RegistryDoc(std::move(device_id)); }

// Moving hands over the pointer to the cache, whose mutex cannot be moved. A moved-from registry
// has no cache left and is fit only for assignment or destruction.
RegistryDoc::RegistryDoc(RegistryDoc&&) noexcept = default;
RegistryDoc& RegistryDoc::operator=(RegistryDoc&&) noexcept = default;
RegistryDoc::~RegistryDoc() = default;

// The pointer leads into the map and is good until the row is overwritten or dropped; callers here
// copy the row before applying operations.
const RegistryRow* RegistryDoc::stored_row(std::string_view kind, std::string_view id) const {
  auto table = rows_.find(kind);
  if (table == rows_.end()) return nullptr;
  auto row = table->second.find(id);
  return row == table->second.end() ? nullptr : &row->second;
}

std::size_t RegistryDoc::stored_row_count() const {
  std::size_t n = 0;
  for (const auto& [kind, table] : rows_) n += table.size();
  return n;
}

std::string RegistryDoc::next_stamp() {
  // A clock loaded from damaged state may lie beyond what a stamp can carry;
  // it is held at the last representable millisecond instead.
  clock_.last_ms = std::min(clock_.last_ms, kMaxStampMs);
  const std::int64_t now = std::clamp<std::int64_t>(base::now_ms(), 0, kMaxStampMs);
  // Time that has moved on restarts the counter; time that stands still or runs backwards only
  // raises it, so stamps keep rising.
  if (now > clock_.last_ms) {
    clock_.last_ms = now;
    clock_.counter = 0;
  } else if (clock_.counter >= kMaxStampCounter) {
    // A full counter borrows the next millisecond: at 1000 with counter 999999 the next stamp is
    // 1001 with counter 0, even if the device's time still reads 1000.
    if (clock_.last_ms < kMaxStampMs) {
      clock_.last_ms += 1;
      clock_.counter = 0;
    } else {
      clock_.counter = kMaxStampCounter;
    }
  } else {
    clock_.counter += 1;
  }
  return format_stamp(clock_.last_ms, clock_.counter, device_id_);
}

std::optional<RegistryRow> RegistryDoc::row_with_tombstone(std::string_view kind, std::string_view id) const {
  std::optional<RegistryRow> row;
  if (const RegistryRow* stored = stored_row(kind, id)) row = *stored;
  for (const PendingBatch& batch : pending_) {
    for (const RowOp& op : batch.ops) {
      if (op.kind != kind || op.id != id) continue;
      if (auto applied = apply_op(std::move(row), op))
        row = std::move(applied->row);
      else
        row.reset();
    }
  }
  return row;
}

std::optional<RegistryRow> RegistryDoc::cached_row(std::string_view kind, std::string_view id) const {
  auto row = row_with_tombstone(kind, id);
  if (row && row->deleted) return std::nullopt;
  return row;
}

std::vector<RegistryRow> RegistryDoc::table_rows(std::string_view kind) const {
  std::vector<std::string> ids;
  // Groups the queue by row in one pass, so that each row replays its own operations without a
  // scan of the whole queue. The pointers lead into the pending batches, which stay untouched
  // during this call.
  std::unordered_map<std::string, std::vector<const RowOp*>> ops_by_id;
  auto table = rows_.find(kind);
  if (table != rows_.end())
    for (const auto& [id, row] : table->second) ids.push_back(id);
  for (const PendingBatch& batch : pending_) {
    for (const RowOp& op : batch.ops) {
      if (op.kind != kind) continue;
      auto [it, fresh] = ops_by_id.try_emplace(op.id);
      if (fresh && !stored_row(kind, op.id)) ids.push_back(op.id);
      it->second.push_back(&op);
    }
  }
  std::vector<RegistryRow> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    std::optional<RegistryRow> row;
    if (const RegistryRow* stored = stored_row(kind, id)) row = *stored;
    if (auto it = ops_by_id.find(id); it != ops_by_id.end()) {
      for (const RowOp* op : it->second) {
        if (auto applied = apply_op(std::move(row), *op))
          row = std::move(applied->row);
        else
          row.reset();
      }
    }
    if (row && !row->deleted) out.push_back(std::move(*row));
  }
  return out;
}

void RowCache::mark_changed(std::string_view kind, std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries_)
    if (entry.kind == kind && !entry.stale) entry.dirty.emplace(id);
  // Counted on every mark, whether or not anything reads the table.
  auto it = counts_.find(kind);
  if (it == counts_.end())
    counts_.emplace(std::string(kind), 1);
  else
    ++it->second;
}

void RowCache::mark_all_stale() {
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries_) {
    entry.stale = true;
    entry.dirty.clear();
  }
  ++epoch_;
}

// Both parts only grow, so a version does not return to an earlier number: epoch 1 and count 3
// give 4, and after mark_all_stale 5.
std::uint64_t RowCache::version(std::string_view kind) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(kind);
  return epoch_ + (it == counts_.end() ? 0 : it->second);
}

void RegistryDoc::note(std::string_view kind, std::string_view id) const { cache_->mark_changed(kind, id); }

std::uint64_t RegistryDoc::kind_version(std::string_view kind) const { return cache_->version(kind); }

void RegistryDoc::apply_to_rows(const RowOp& op) {
  // A stamp from more than a day past both this device's time and its clock
  // is a clock gone wrong elsewhere: taken as it stood, it would fix its
  // field until that time (for good at the largest stamp), since no stamp
  // made here could be newer. It is held to that day instead.
  const std::int64_t limit =
      std::min(std::max(base::now_ms(), clock_.last_ms), kMaxStampMs - kMaxStampLeadMs) + kMaxStampLeadMs;
  // The limit stays within 13 digits because the day is taken off the greatest time before it is
  // added back. With time and clock at 1000000 ms the limit is 87400000.
  const auto beyond = [&](const std::string& stamp) {
    return is_valid_stamp(stamp) && stamp_ms(stamp) > limit;
  };
  bool far = beyond(op.hlc);
  if (op.clocks)
    for (const auto& [name, stamp] : *op.clocks) far = far || beyond(stamp);
  std::optional<RowOp> held;
  if (far) {
    held = op;
    const auto hold = [&](std::string& stamp) {
      // Counter and origin are kept, so stamps held to the same time can still be told apart by
      // writer.
      if (beyond(stamp)) stamp = format_stamp(limit, stamp_counter(stamp), std::string_view(stamp).substr(21));
    };
    hold(held->hlc);
    if (held->clocks)
      for (auto& [name, stamp] : *held->clocks) hold(stamp);
  }
  const RowOp& applied_op = held ? *held : op;
  std::optional<RegistryRow> current;
  if (const RegistryRow* stored = stored_row(applied_op.kind, applied_op.id)) current = *stored;
  auto applied = apply_op(std::move(current), applied_op);
  if (applied && applied->changed) store_row(std::move(applied->row));
}

void RegistryDoc::set_row_field(std::string_view kind, std::string_view id, OpKind op, FieldMap set) {
  // The fresh stamp must be newer than what the row holds, whichever device
  // wrote it, or the write would be stored and lose.
  observe_row_clocks(kind, id);
  std::vector<RowOp> ops;
  ops.push_back(RowOp{std::string(kind), std::string(id), op, std::move(set), next_stamp(), std::nullopt});
  commit_local_ops(std::move(ops));
}

void RegistryDoc::update_changed(std::string_view chat_id, const FieldMap& set,
                                 bool (*same)(std::string_view, const json::Node&, const json::Node&)) {
  auto row = cached_row("chats", chat_id);
  static const json::Value kNull;
  FieldMap keep;
  for (const auto& [name, value] : set) {
    // A missing row or field counts as null, so writing null where nothing is stored is no change.
    const json::Node* stored = &*kNull;
    if (row) {
      auto it = row->fields.find(name);
      if (it != row->fields.end()) stored = &*it->second;
    }
    bool equal = same ? same(name, *value, *stored) : same_value(*value, *stored);
    if (!equal) keep.emplace(name, value);
  }
  if (keep.empty()) return;
  set_row_field("chats", chat_id, OpKind::Update, std::move(keep));
}

void RegistryDoc::claim_chat(std::string_view chat_id, std::optional<std::string_view> cwd,
                             std::optional<std::string_view> space_id, const base::Timestamp& created_at) {
  FieldMap set = fields({{"id", json_string(chat_id)}, {"deviceId", json_string(device_id_)},
                         {"createdAt", json_ms(created_at)}});
  // Absent values are left out and not written as null, so that a claim does not remove a folder
  // or space the row already has.
  if (cwd) set.insert_or_assign("cwd", json_string(*cwd));
  if (space_id) set.insert_or_assign("spaceId", json_string(*space_id));
  set_row_field("chats", chat_id, OpKind::Upsert, std::move(set));
}

// ---------------------------------------------------------------------------
// Local writes and the pending queue
// ---------------------------------------------------------------------------

void RegistryDoc::apply_locally(const RowOp& op) { apply_to_rows(op); }

void RegistryDoc::commit_local_ops(std::vector<RowOp> ops) {
  if (ops.empty()) return;
  // Done before the operations are moved away. Queued operations do not pass through store_row, so
  // this is what tells the cache about them.
  for (const RowOp& op : ops) note(op.kind, op.id);
  if (local_only_) {
    // Remembers that rows were written without being queued; set_local_only(false) then queues the
    // whole store.
    local_writes_ = true;
    for (const RowOp& op : ops) apply_locally(op);
    return;
  }
  // Long lists are split in order: 950 operations become batches of 400, 400 and 150.
  for (std::size_t start = 0; start < ops.size(); start += kBatchLimit) {
    const std::size_t end = std::min(ops.size(), start + kBatchLimit);
    PendingBatch batch{"b-" + next_stamp(), {}, false};
    batch.ops.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) batch.ops.push_back(std::move(ops[i]));
    pending_.push_back(std::move(batch));
  }
  compact_pending();
}

// Merges operations on the same row, the earlier into the later, within the batches behind the
// last one in flight. Batches up to that one stay as they are, because they may already have been
// handed on. The result is the number of merges.
std::size_t RegistryDoc::compact_pending() {
  std::size_t tail_start = 0;
  for (std::size_t i = pending_.size(); i > 0; --i) {
    if (pending_[i - 1].in_flight) {
      tail_start = i;
      break;
    }
  }
  if (pending_.size() - tail_start < 2) return 0;

  struct Pos {
    std::size_t batch = 0, op = 0;
    bool operator>(const Pos& o) const { return batch != o.batch ? batch > o.batch : op > o.op; }
  };
  struct RowMark {
    Pos pos;
    int cls = 0;
  };
  struct KeyHash {
    std::size_t operator()(const RowKey& k) const {
      return std::hash<std::string>{}(k.first) * 31 + std::hash<std::string>{}(k.second);
    }
  };

  std::vector<PendingBatch> tail(std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(tail_start)),
                                 std::make_move_iterator(pending_.end()));
  pending_.resize(tail_start);

  // A merged-away operation leaves an empty slot, so the positions kept in the tables below stay
  // good.
  std::vector<std::vector<std::optional<RowOp>>> slots(tail.size());
  std::vector<bool> rewritten(tail.size(), false);
  std::vector<RowKey> touched;
  for (std::size_t b = 0; b < tail.size(); ++b)
    for (RowOp& op : tail[b].ops) {
      touched.emplace_back(op.kind, op.id);
      slots[b].emplace_back(std::move(op));
    }

  std::unordered_map<RowKey, RowMark, KeyHash> row_table;
  std::unordered_map<std::string, Pos> chat_marks;
  std::size_t merges = 0;

  for (std::size_t b = 0; b < slots.size(); ++b) {
    for (std::size_t o = 0; o < slots[b].size(); ++o) {
      RowOp& c = *slots[b][o];
      const RowKey key{c.kind, c.id};
      const Pos here{b, o};
      std::optional<RowMark> prev;
      if (auto it = row_table.find(key); it != row_table.end() && slots[it->second.pos.batch][it->second.pos.op])
        prev = it->second;
      // Only batches of one operation take part in merging. The slot count does not shrink when a
      // slot is emptied.
      auto single = [&](const Pos& p) { return slots[p.batch].size() == 1; };

      int cls = 0;
      bool may_merge = false;
      // Changes of status or lastCompletedTurn are kept as separate steps. For one session updated
      // with status running, running, running, done, the first and last are class 1 and only the
      // third merges with the second, so three operations remain.
      if (c.kind == "sessions") {
        if (!prev) {
          cls = 1;
        } else {
          const RowOp& p = *slots[prev->pos.batch][prev->pos.op];
          if (p.op == OpKind::Delete) {
            cls = 1;
          } else {
            bool agree = same_presence_and_value(field_of(p.set, "status"), field_of(c.set, "status")) &&
                         same_presence_and_value(field_of(p.set, "lastCompletedTurn"),
                                                 field_of(c.set, "lastCompletedTurn"));
            cls = agree ? 0 : 1;
          }
          // Merging moves the earlier session write to the later position, so it is ruled out if a
          // structural operation on the same chat lies between them.
          auto mark = chat_marks.find(c.id);
          bool chat_after = mark != chat_marks.end() && mark->second > prev->pos;
          may_merge = prev->cls == 0 && cls == 0 && single(prev->pos) && single(here) && !chat_after;
        }
      } else if (prev) {
        may_merge = single(prev->pos) && single(here);
        const RowOp& p = *slots[prev->pos.batch][prev->pos.op];
        // The same rule from the other side: a structural chat operation is not moved past a
        // session operation of that chat.
        if (may_merge && c.kind == "chats" && is_structural_chat_op(p)) {
          auto s = row_table.find(RowKey{"sessions", c.id});
          if (s != row_table.end() && s->second.pos > prev->pos) may_merge = false;
        }
      }

      if (may_merge) {
        if (auto merged = coalesce_ops(*slots[prev->pos.batch][prev->pos.op], c)) {
          slots[prev->pos.batch][prev->pos.op].reset();
          *slots[b][o] = std::move(*merged);
          rewritten[b] = true;
          ++merges;
        }
      }
      // Looked at again after the merge, since the result may have taken over a title or a parent
      // from the earlier operation and so become structural.
      const RowOp& now = *slots[b][o];
      if (is_structural_chat_op(now)) chat_marks[now.id] = here;
      row_table[key] = RowMark{here, cls};
    }
  }

  if (merges == 0) {
    for (std::size_t b = 0; b < tail.size(); ++b) {
      tail[b].ops.clear();
      for (auto& slot : slots[b]) tail[b].ops.push_back(std::move(*slot));
      pending_.push_back(std::move(tail[b]));
    }
    return 0;
  }
  for (std::size_t b = 0; b < tail.size(); ++b) {
    std::vector<RowOp> ops;
    for (auto& slot : slots[b])
      if (slot) ops.push_back(std::move(*slot));
    if (ops.empty()) continue;
    // A batch whose contents changed gets a new name; the others keep theirs.
    PendingBatch batch{rewritten[b] ? "b-" + next_stamp() : std::move(tail[b].batch), std::move(ops), false};
    pending_.push_back(std::move(batch));
  }
  for (const RowKey& key : touched) note(key.first, key.second);
  return merges;
}

void RegistryDoc::store_row(RegistryRow row) {
  note(row.kind, row.id);
  if (changed_) changed_->emplace(row.kind, row.id);
  auto& table = rows_[row.kind];
  // The first record of a row is kept, so later changes do not replace how it stood at the start.
  // This has to run before the row is overwritten.
  if (rows_before_) {
    auto stored = table.find(row.id);
    rows_before_->try_emplace(RowKey{row.kind, row.id},
                              stored == table.end() ? std::nullopt : std::optional<RegistryRow>(stored->second));
  }
  std::string id = row.id;
  table.insert_or_assign(std::move(id), std::move(row));
}

void RegistryDoc::drop_row(std::string_view kind, std::string_view id) {
  auto table = rows_.find(kind);
  if (table == rows_.end()) return;
  auto row = table->second.find(id);
  if (row == table->second.end()) return;
  note(kind, id);
  if (changed_) changed_->emplace(std::string(kind), std::string(id));
  // The old row is copied here because the erase below destroys it.
  if (rows_before_) rows_before_->try_emplace(RowKey{std::string(kind), std::string(id)}, row->second);
  table->second.erase(row);
}

void RegistryDoc::set_local_only(bool on) {
  // Set first, because commit_local_ops below reads it: the seeds must go to the queue and not
  // back into the rows.
  local_only_ = on;
  if (on && !pending_.empty()) {
    // The queue is emptied before its operations are applied; left in place, they would be
    // replayed over the stored rows by later reads.
    std::vector<PendingBatch> queue = std::move(pending_);
    pending_.clear();
    std::size_t ops = 0;
    for (const PendingBatch& batch : queue) {
      ops += batch.ops.size();
      for (const RowOp& op : batch.ops) note(op.kind, op.id);
    }
    TAVIK_LOG_INFO(kTarget, "registry: folded queued writes into the local-only replica",
                   {"batches", queue.size()}, {"ops", ops});
    local_writes_ = true;
    for (const PendingBatch& batch : queue)
      for (const RowOp& op : batch.ops) apply_locally(op);
  } else if (!on && local_writes_) {
    local_writes_ = false;
    // All stored rows are queued again, tombstones included, under their old stamps, because
    // local_writes_ says only that something was written, not which rows.
    std::vector<RowOp> seeds;
    for (const auto& [kind, table] : rows_)
      for (const auto& [id, row] : table) seeds.push_back(row_to_seed_op(row));
    commit_local_ops(std::move(seeds));
  }
}

}  // namespace tavik::doc
