/*
 * Reads the rows of a workspace CRDT document into protocol types and turns such rows into
 * registry ops. read_rows takes each container through JSON into a Raw struct, a to_ function
 * converts it, and the list comes back sorted; a row that does not parse is logged and skipped.
 * seed_from_workspace makes one stamped upsert per row and commits them in runs. Times are
 * milliseconds in raw rows and base::Timestamp in converted ones.
 */
#include "doc/workspace.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "doc/registry_doc.hpp"

namespace tavik::doc {

namespace {

constexpr std::string_view kTarget = "tavik_doc::workspace";
// The largest number of ops handed to one commit_local_ops call while seeding.
constexpr std::size_t kSeedRunLimit = 400;

// Days of 262143-12-31 and -262144-01-01 from the Unix epoch: the span of
// calendar dates the engine's timestamps carry.
constexpr std::int64_t kMaxDay = 95'026'601;
constexpr std::int64_t kMinDay = -96'465'658;

std::optional<base::Timestamp> opt_ts(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return timestamp_from_ms(*ms);
}

}  // namespace

base::Timestamp timestamp_from_ms(std::int64_t ms) {
  base::Timestamp t = base::Timestamp::from_ms(ms);
  std::int64_t day = t.seconds / 86400;
  // Division truncates toward zero, so a time before the epoch with a partial day must step back
  // one. Seconds of -1 give 0 and then day -1; -86400 divides evenly and stays at -1.
  if (t.seconds % 86400 < 0) --day;
  // Input outside the span yields the default timestamp, so callers get no error and cannot tell
  // it from a genuine value equal to that default.
  if (day < kMinDay || day > kMaxDay) return base::Timestamp{};
  return t;
}

// Drops what is finer than a millisecond: 2 seconds and 345,678,901 nanos give 2345. For days
// between kMinDay and kMaxDay the result stays under 8.4e15 in size, so the product cannot
// overflow.
std::int64_t ms_from_timestamp(const base::Timestamp& t) {
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

// ---------------------------------------------------------------------------
// Tolerant readers
// ---------------------------------------------------------------------------

std::optional<proto::ChatConfig> lenient_chat_config(const json::Node& v) {
  if (v.is_null()) return std::nullopt;
  auto config = json::read_value<proto::ChatConfig>(v);
  if (!config) {
    TAVIK_LOG_WARN(kTarget, "chat config from a newer peer; showing the row without it",
                   {"error", config.error().message});
    return std::nullopt;
  }
  return std::move(*config);
}

// Reports success for every value, so a config that does not parse costs this field and not
// whatever holds it.
bool LenientChatConfig::read(std::optional<proto::ChatConfig>& out, const json::Node& v, json::Reader&) {
  out = lenient_chat_config(v);
  return true;
}

void LenientChatConfig::write(const std::optional<proto::ChatConfig>& c, json::Writer& w) {
  if (c)
    json::write(*c, w);
  else
    w.null();
}

bool TolerantChildKind::read(std::optional<proto::ChildKind>& out, const json::Node& v, json::Reader&) {
  // Cleared first, so that a non-string or an unknown name leaves none rather than an earlier
  // value. The match is exact: "Side" reads as none.
  out.reset();
  if (v.is_string()) {
    if (v.as_string() == "side") out = proto::ChildKind::Side;
    if (v.as_string() == "subagent") out = proto::ChildKind::Subagent;
  }
  return true;
}

void TolerantChildKind::write(const std::optional<proto::ChildKind>& k, json::Writer& w) {
  if (k)
    json::write(*k, w);
  else
    w.null();
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

proto::Chat to_chat(RawChat raw) {
  proto::Chat c;
  c.id = std::move(raw.id);
  c.device_id = std::move(raw.device_id);
  c.title = std::move(raw.title);
  c.archived = raw.archived;
  c.cwd = std::move(raw.cwd);
  c.branch = std::move(raw.branch);
  c.checkout_id = std::move(raw.checkout_id);
  c.source_context = std::move(raw.source_context);
  c.config = std::move(raw.config);
  c.last_message_preview = std::move(raw.last_message_preview);
  c.last_message_at = opt_ts(raw.last_message_at);
  c.created_at = timestamp_from_ms(raw.created_at);
  c.harness_session_id = std::move(raw.harness_session_id);
  c.harness_session_cwd = std::move(raw.harness_session_cwd);
  c.harness_session_harness = std::move(raw.harness_session_harness);
  c.space_id = std::move(raw.space_id);
  c.last_seen_at = opt_ts(raw.last_seen_at);
  c.room_gen = raw.room_gen;
  c.parent_chat_id = std::move(raw.parent_chat_id);
  c.child_kind = raw.child_kind;
  // sleep_until decides whether there is a sleep at all; slept_at or sleep_woke_at without it is
  // ignored. With sleep_until 5000 and no slept_at, both until and at become 5000 ms.
  if (raw.sleep_until) {
    proto::ChatSleep sleep;
    sleep.until = timestamp_from_ms(*raw.sleep_until);
    sleep.at = timestamp_from_ms(raw.slept_at.value_or(*raw.sleep_until));
    sleep.woke_at = opt_ts(raw.sleep_woke_at);
    c.sleep = sleep;
  }
  return c;
}

RawChat raw_chat(const proto::Chat& c) {
  auto opt_ms = [](const std::optional<base::Timestamp>& t) -> std::optional<std::int64_t> {
    if (!t) return std::nullopt;
    return ms_from_timestamp(*t);
  };
  RawChat raw;
  raw.id = c.id;
  raw.device_id = c.device_id;
  raw.title = c.title;
  raw.archived = c.archived;
  raw.cwd = c.cwd;
  raw.branch = c.branch;
  raw.checkout_id = c.checkout_id;
  raw.source_context = c.source_context;
  raw.config = c.config;
  raw.last_message_preview = c.last_message_preview;
  raw.last_message_at = opt_ms(c.last_message_at);
  raw.created_at = ms_from_timestamp(c.created_at);
  raw.harness_session_id = c.harness_session_id;
  raw.harness_session_cwd = c.harness_session_cwd;
  raw.harness_session_harness = c.harness_session_harness;
  raw.space_id = c.space_id;
  raw.last_seen_at = opt_ms(c.last_seen_at);
  raw.room_gen = c.room_gen;
  raw.parent_chat_id = c.parent_chat_id;
  raw.child_kind = c.child_kind;
  // The sleep is flattened into three fields, left unset when there is none. A start that to_chat
  // filled in from sleep_until is written as a real slept_at, so a round trip can add a value.
  if (c.sleep) {
    raw.sleep_until = ms_from_timestamp(c.sleep->until);
    raw.slept_at = ms_from_timestamp(c.sleep->at);
    raw.sleep_woke_at = opt_ms(c.sleep->woke_at);
  }
  return raw;
}

proto::Space to_space(RawSpace raw) {
  proto::Space s;
  s.id = std::move(raw.id);
  s.device_id = std::move(raw.device_id);
  s.path = std::move(raw.path);
  s.name = std::move(raw.name);
  s.git_detected = raw.git_detected;
  s.git_checked_at = opt_ts(raw.git_checked_at);
  s.checkout_id = std::move(raw.checkout_id);
  s.repository_id = std::move(raw.repository_id);
  s.github_repo = std::move(raw.github_repo);
  s.created_at = timestamp_from_ms(raw.created_at);
  // The icon must parse, and normalized() must both succeed and hold a value. Failing any of these
  // leaves the space without an icon and keeps the rest of it.
  if (raw.icon) {
    if (auto icon = json::read_value<proto::SpaceIcon>(raw.icon->root())) {
      auto normalized = std::move(*icon).normalized();
      if (normalized && *normalized) s.icon = std::move(**normalized);
    }
  }
  return s;
}

proto::Device to_device(RawDevice raw) {
  proto::Device d;
  d.id = std::move(raw.id);
  d.name = std::move(raw.name);
  d.platform = std::move(raw.platform);
  d.capabilities = std::move(raw.capabilities);
  // The SDK version means something only beside the engine version that
  // reported it.
  if (raw.version && raw.cursor_sdk_engine_version && *raw.version == *raw.cursor_sdk_engine_version)
    d.cursor_sdk_version = std::move(raw.cursor_sdk_version);
  // Moved only after the comparison above, which still needs raw.version. An SDK version reported
  // beside another engine version, or with either version absent, is left out.
  d.version = std::move(raw.version);
  d.last_seen_at = opt_ts(raw.last_seen_at);
  d.created_at = opt_ts(raw.created_at);
  return d;
}

proto::Session to_session(RawSession raw) {
  proto::Session s;
  s.last_turn_outcome = std::move(raw.last_turn_outcome);
  s.terminal_activity = std::move(raw.terminal_activity);
  s.last_completed_turn = std::move(raw.last_completed_turn);
  s.chat_id = std::move(raw.chat_id);
  s.device_id = std::move(raw.device_id);
  s.status = raw.status;
  s.started_at = opt_ts(raw.started_at);
  s.updated_at = timestamp_from_ms(raw.updated_at);
  s.running_subagents = raw.running_subagents;
  s.background_tasks = std::move(raw.background_tasks);
  s.waiting = std::move(raw.waiting);
  return s;
}

// ---------------------------------------------------------------------------
// The workspace document
// ---------------------------------------------------------------------------

namespace {

void append_crdt_json(const crdt::Value& v, json::Writer& w) {
  switch (v.kind()) {
    // A container here is a reference whose content is not at hand, so it becomes null; callers
    // pass a deep value to have nested containers written out.
    case crdt::Value::Kind::Null:
    case crdt::Value::Kind::Container: w.null(); break;
    case crdt::Value::Kind::Bool: w.boolean(v.as_bool()); break;
    case crdt::Value::Kind::Int: w.integer(v.as_int()); break;
    case crdt::Value::Kind::Double: w.number(v.as_double()); break;
    case crdt::Value::Kind::String: w.string(v.as_string()); break;
    case crdt::Value::Kind::List:
      w.begin_array();
      for (const crdt::Value& item : v.as_list()) append_crdt_json(item, w);
      w.end_array();
      break;
    case crdt::Value::Kind::Map:
      w.begin_object();
      for (const auto& [key, item] : v.as_map()) {
        w.key(key);
        append_crdt_json(item, w);
      }
      w.end_object();
      break;
  }
}

// Raw is parsed from each member's value; the member's name is used only in the warning. Rows are
// thus sorted by the id they store, and two members holding the same id both come through.
template <class Raw, class Entity, class Convert, class SortKey>
std::vector<Entity> read_rows(const crdt::Doc& doc, std::string_view container, Convert convert, SortKey sort_key) {
  // deep_value brings in nested containers, which crdt_to_json would otherwise write as null.
  json::Value root = crdt_to_json(doc.get_map(container).deep_value());
  std::vector<Entity> out;
  if (!root->is_object()) return out;
  out.reserve(root->size());
  for (const json::Member& m : root->members()) {
    auto raw = json::read_value<Raw>(m.value);
    if (!raw) {
      TAVIK_LOG_WARN(kTarget, "skipping malformed workspace row", {"container", container}, {"row", m.name()},
                     {"error", raw.error().message});
      continue;
    }
    out.push_back(convert(std::move(*raw)));
  }
  // Makes the order follow the ids and not the container's own listing; rows with equal ids stay
  // as they were met. sort_key returns a view into the row, so no string is copied per comparison.
  std::stable_sort(out.begin(), out.end(),
                   [&](const Entity& a, const Entity& b) { return sort_key(a) < sort_key(b); });
  return out;
}

}  // namespace

json::Value crdt_to_json(const crdt::Value& value) {
  std::string text;
  json::Writer w(text);
  append_crdt_json(value, w);
  return json::parse_own(text);
}

// read_rows returns a plain vector, so this result never carries an error: malformed rows show
// only as warnings and gaps. The readers of spaces, devices and sessions work alike.
DocResult<std::vector<proto::Chat>> WorkspaceDoc::read_chats() const {
  return read_rows<RawChat, proto::Chat>(doc_, "chats", to_chat,
                                         [](const proto::Chat& c) -> std::string_view { return c.id; });
}

DocResult<std::vector<proto::Space>> WorkspaceDoc::read_spaces() const {
  return read_rows<RawSpace, proto::Space>(doc_, "spaces", to_space,
                                           [](const proto::Space& s) -> std::string_view { return s.id; });
}

DocResult<std::vector<proto::Device>> WorkspaceDoc::read_devices() const {
  return read_rows<RawDevice, proto::Device>(doc_, "devices", to_device,
                                             [](const proto::Device& d) -> std::string_view { return d.id; });
}

DocResult<std::vector<proto::Session>> WorkspaceDoc::read_sessions() const {
  return read_rows<RawSession, proto::Session>(
      doc_, "sessions", to_session, [](const proto::Session& s) -> std::string_view { return s.chat_id; });
}

DocResult<WorkspaceRows> WorkspaceDoc::read_all() const {
  WorkspaceRows rows;
  rows.devices = TAVIK_TRY(read_devices());
  rows.spaces = TAVIK_TRY(read_spaces());
  rows.chats = TAVIK_TRY(read_chats());
  rows.sessions = TAVIK_TRY(read_sessions());
  return rows;
}

// ---------------------------------------------------------------------------
// Seeding the registry
// ---------------------------------------------------------------------------

namespace {

// A seeded row is stamped with the record's own latest time, so that every
// write made since, anywhere, wins over it.
void seed_op(std::vector<RowOp>& ops, std::string_view kind, std::string_view id, std::int64_t stamp_ms,
             FieldMap set) {
  // Times at or before the epoch are raised to 1 and later ones capped at kMaxStampMs: 0 and -5000
  // both become 1.
  stamp_ms = std::clamp<std::int64_t>(stamp_ms, 1, kMaxStampMs);
  // Nothing of the current clock enters the stamp, so seeding the same rows again produces the
  // same stamps.
  ops.push_back(RowOp{std::string(kind), std::string(id), OpKind::Upsert, std::move(set),
                      format_stamp(stamp_ms, 0, "migration"), std::nullopt});
}

std::int64_t latest_ms(std::initializer_list<std::optional<base::Timestamp>> times) {
  // Absent times are passed over: none, 500 and 300 give 500. Comparing against INT64_MIN at first
  // lets a negative time count as the best so far.
  std::optional<std::int64_t> best;
  for (const auto& t : times)
    if (t) best = std::max(best.value_or(INT64_MIN), ms_from_timestamp(*t));
  // Without any time the row gets 1, the lowest time seed_op allows in a stamp.
  return best.value_or(1);
}

}  // namespace

DocResult<std::size_t> RegistryDoc::seed_from_workspace(const WorkspaceRows& rows) {
  std::vector<RowOp> ops;
  ops.reserve(rows.devices.size() + rows.spaces.size() + rows.chats.size() + rows.sessions.size());
  for (const proto::Device& d : rows.devices) {
    // cursorSdkEngineVersion repeats d.version: to_device keeps an SDK version only when the two
    // were equal, and writing them equal lets it pass the same test again.
    seed_op(ops, "devices", d.id, latest_ms({d.last_seen_at, d.created_at}),
            fields({{"id", json_string(d.id)},
                    {"name", json_string(d.name)},
                    {"platform", json_string(d.platform)},
                    {"lastSeenAt", json_opt_ms(d.last_seen_at)},
                    {"createdAt", json_opt_ms(d.created_at)},
                    {"version", json_opt_string(d.version)},
                    {"cursorSdkVersion", json_opt_string(d.cursor_sdk_version)},
                    {"cursorSdkEngineVersion", json_opt_string(d.version)},
                    {"capabilities", json_of(d.capabilities)}}));
  }
  for (const proto::Space& s : rows.spaces) {
    // created_at is always there, so a space without a git check is stamped with its creation
    // time; checked at 9000 after creation at 4000, it gets 9000.
    seed_op(ops, "spaces", s.id, latest_ms({s.git_checked_at, s.created_at}),
            fields({{"id", json_string(s.id)},
                    {"deviceId", json_string(s.device_id)},
                    {"path", json_string(s.path)},
                    {"name", json_opt_string(s.name)},
                    {"gitDetected", json_bool(s.git_detected)},
                    {"gitCheckedAt", json_opt_ms(s.git_checked_at)},
                    {"checkoutId", json_opt_string(s.checkout_id)},
                    {"repositoryId", json_opt_string(s.repository_id)},
                    {"githubRepo", json_opt_string(s.github_repo)},
                    {"createdAt", json_ms(s.created_at)}}));
  }
  // A seeded chat leaves out the checkout context it was last seen in, its
  // room's generation and any sleep.
  for (const proto::Chat& c : rows.chats)
    seed_op(ops, "chats", c.id, latest_ms({c.last_message_at, c.last_seen_at, c.created_at}),
            chat_fields(c, {"sourceContext", "roomGen", "sleepUntil", "sleptAt", "sleepWokeAt"}));
  for (const proto::Session& s : rows.sessions) {
    // The chat's id serves as the row id, so two sessions of one chat would address the same row.
    // A missing outcome or activity is written as an explicit null.
    seed_op(ops, "sessions", s.chat_id, latest_ms({s.started_at, s.updated_at}),
            fields({{"chatId", json_string(s.chat_id)},
                    {"deviceId", json_string(s.device_id)},
                    {"status", json_of(s.status)},
                    {"lastCompletedTurn", json_opt_string(s.last_completed_turn)},
                    {"lastTurnOutcome", s.last_turn_outcome ? json_of(*s.last_turn_outcome) : json_null()},
                    {"terminalActivity", s.terminal_activity ? json_of(*s.terminal_activity) : json_null()},
                    {"startedAt", json_opt_ms(s.started_at)},
                    {"updatedAt", json_ms(s.updated_at)},
                    {"runningSubagents", json_int(s.running_subagents)}}));
  }
  const std::size_t count = ops.size();
  // 1000 ops go out as 0 to 400, 400 to 800 and 800 to 1000; with no ops nothing is committed.
  // Moving elements into run leaves ops.size() as it was, so the loop condition stays valid.
  for (std::size_t start = 0; start < ops.size(); start += kSeedRunLimit) {
    const std::size_t end = std::min(ops.size(), start + kSeedRunLimit);
    std::vector<RowOp> run(std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(start)),
                           std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(end)));
    commit_local_ops(std::move(run));
  }
  // Counts the ops handed over, whether or not each one won over a row already there.
  return count;
}

}  // namespace tavik::doc
