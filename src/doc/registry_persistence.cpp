// Saving the registry as one snapshot followed by deltas, and loading it back
// with the fallbacks that keep a damaged chain of deltas from losing writes.
#include <unordered_set>

#include "base/log.hpp"
#include "doc/registry_doc.hpp"

namespace tavik::doc {

namespace {

// Log target shared by the warning about a broken delta and the note on compaction.
constexpr std::string_view kTarget = "tavik_doc::registry";
constexpr std::uint32_t kVersion = 1;
// Written into each snapshot and delta. On load, a record that carries 0 here has its server_seq
// replaced by 0, while its rows and queue are still taken.
constexpr std::uint32_t kResyncEpoch = 1;

std::size_t op_count(const std::vector<PendingBatch>& queue) {
  std::size_t n = 0;
  for (const PendingBatch& b : queue) n += b.ops.size();
  return n;
}

// Orders by last_ms first and lets the counter decide a tie: {5, 9} comes before {6, 0}, and {6,
// 0} before {6, 1}.
bool clock_before(const HlcClock& a, const HlcClock& b) {
  return a.last_ms != b.last_ms ? a.last_ms < b.last_ms : a.counter < b.counter;
}

}  // namespace

// Leaves changed_ alone: the rows stay due for the next delta until mark_saved() is called.
DocResult<std::string> RegistryDoc::to_bytes() const {
  PersistedState state;
  state.v = kVersion;
  state.resync_epoch = kResyncEpoch;
  state.device_id = device_id_;
  state.server_seq = server_seq_;
  state.gc_floor = gc_floor_;
  state.clock = clock_;
  state.local_writes = local_writes_;
  state.rows.reserve(stored_row_count());
  for (const auto& [kind, table] : rows_)
    for (const auto& [id, row] : table) state.rows.push_back(row);
  state.pending = pending_;
  return json::to_text(state);
}

// Gives nothing while changed_ is unset. A set that is merely empty still gives a delta, without
// rows but with the counters and the whole pending queue.
DocResult<std::optional<std::string>> RegistryDoc::delta_bytes() const {
  if (!changed_) return std::optional<std::string>();
  PersistedDelta delta;
  delta.v = kVersion;
  delta.resync_epoch = kResyncEpoch;
  delta.server_seq = server_seq_;
  delta.gc_floor = gc_floor_;
  delta.clock = clock_;
  delta.local_writes = local_writes_;
  for (const auto& [kind, id] : *changed_)
    if (const RegistryRow* row = stored_row(kind, id)) delta.rows.push_back(*row);
  delta.pending = pending_;
  return std::optional<std::string>(json::to_text(delta));
}

// Sets an empty set rather than unsetting changed_, so that delta_bytes() yields deltas from here
// on.
void RegistryDoc::mark_saved() { changed_ = std::set<RowKey>{}; }

DocResult<LoadedRegistry> RegistryDoc::from_saved(std::string_view snapshot, std::span<const std::string> in_sequence,
                                                  std::span<const std::string> stray, std::string device_id) {
  auto state = TAVIK_TRY(json::read_text<PersistedState>(snapshot));
  if (state.v != kVersion)
    return std::unexpected(DocError::schema("unknown registry snapshot version " + std::to_string(state.v)));

  RegistryDoc reg(std::move(device_id));
  for (RegistryRow& row : state.rows) {
    auto& table = reg.rows_[row.kind];
    // The id is copied first because the row that owns it is moved into the table in the same
    // call.
    std::string id = row.id;
    table.insert_or_assign(std::move(id), std::move(row));
  }
  reg.pending_ = std::move(state.pending);
  reg.server_seq_ = state.resync_epoch != 0 ? state.server_seq : 0;
  reg.gc_floor_ = state.gc_floor;
  reg.clock_ = state.clock;
  reg.local_writes_ = state.local_writes;

  std::vector<const std::string*> left_over;
  for (std::size_t i = 0; i < in_sequence.size(); ++i) {
    auto delta = json::read_text<PersistedDelta>(in_sequence[i]);
    if (!delta || delta->v != kVersion) {
      TAVIK_LOG_WARN(kTarget, "registry delta did not decode; loading up to the one before it", {"at", i},
                     {"deltas", in_sequence.size()});
      // The later deltas go ahead of the one that stopped the chain, which sets the order their
      // batches are queued in: a failure at 1 of 4 leaves 2, 3, 1.
      for (std::size_t j = i + 1; j < in_sequence.size(); ++j) left_over.push_back(&in_sequence[j]);
      left_over.push_back(&in_sequence[i]);
      break;
    }
    // A delta holds the whole queue and the full counters, so these replace what came before; its
    // rows are added to the table one by one.
    reg.pending_ = std::move(delta->pending);
    reg.server_seq_ = delta->resync_epoch != 0 ? delta->server_seq : 0;
    reg.gc_floor_ = delta->gc_floor;
    reg.clock_ = delta->clock;
    reg.local_writes_ = delta->local_writes;
    for (RegistryRow& row : delta->rows) reg.store_row(std::move(row));
    reg.cache_->mark_all_stale();
  }
  for (const std::string& s : stray) left_over.push_back(&s);

  if (!left_over.empty()) {
    std::unordered_set<std::string> batch_ids;
    for (const PendingBatch& b : reg.pending_) batch_ids.insert(b.batch);
    for (const std::string* bytes : left_over) {
      auto delta = json::read_text<PersistedDelta>(*bytes);
      // Bytes that do not parse yield nothing. A delta that parses with another version still
      // gives its pending batches below, but not its rows.
      if (!delta) continue;
      // Batch ids already queued are passed over, so a batch repeated in several deltas is queued
      // once.
      for (PendingBatch& batch : delta->pending)
        if (batch_ids.insert(batch.batch).second) reg.pending_.push_back(std::move(batch));
      if (delta->v != kVersion) continue;
      // Only this replica holds these rows; the full snapshot written after
      // this load would drop them for good. Merging field by field under
      // their stamps makes the order of the left-over deltas irrelevant, and
      // the clock moves past every stamp merged so later writes still win.
      for (const RegistryRow& row : delta->rows) {
        std::optional<RegistryRow> current;
        if (const RegistryRow* stored = reg.stored_row(row.kind, row.id)) current = *stored;
        RowOp op = row_to_seed_op(row);
        // A field removed by a null write has a clock but no value: carry
        // the removal too.
        if (op.set)
          for (const auto& [name, stamp] : row.clocks) op.set->try_emplace(name, json::Value());
        auto merged = apply_op(std::move(current), op);
        if (merged && merged->changed) reg.store_row(std::move(merged->row));
      }
      // A clock beyond kMaxStampMs is not taken over, and the registry's own clock never moves
      // back here.
      if (delta->clock.last_ms <= kMaxStampMs && clock_before(reg.clock_, delta->clock)) reg.clock_ = delta->clock;
    }
  }

  const std::size_t before = op_count(reg.pending_);
  if (reg.compact_pending() > 0)
    TAVIK_LOG_INFO(kTarget, "registry: compacted queued writes on load", {"before", before},
                   {"after", op_count(reg.pending_)}, {"batches", reg.pending_.size()});
  reg.changed_ = std::set<RowKey>{};
  // The flag is true only when the whole chain was loaded and there were no stray deltas.
  return LoadedRegistry{std::move(reg), left_over.empty()};
}

}  // namespace tavik::doc
