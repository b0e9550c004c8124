// The registry's chats, spaces, devices and sessions: whole-row writes,
// single-aspect setters, deletions and the decoded reads.
#include <algorithm>
#include <map>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "doc/registry_doc.hpp"
#include "doc/repository_looks.hpp"

namespace tavik::doc {

namespace {

constexpr std::string_view kTarget = "tavik_doc::registry";

// Turns a row's loose field map into a typed record by writing the fields out as one JSON object,
// parsing that text and reading Raw from the tree, so stored rows go through the same reader as
// any other JSON. A row that doesn't fit Raw is logged and yields nothing, which lets list reads
// go on without it.
template <class Raw>
std::optional<Raw> decode_row(const RegistryRow& row) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  for (const auto& [name, value] : row.fields) {
    w.key(name);
    w.value(*value);
  }
  w.end_object();
  auto object = json::parse(text);
  auto raw = json::read_value<Raw>(object->root());
  if (!raw) {
    TAVIK_LOG_WARN(kTarget, "skipping malformed registry row", {"kind", row.kind}, {"row", row.id},
                   {"error", raw.error().message});
    return std::nullopt;
  }
  return std::move(*raw);
}

// The row cache hands rows out in id order already; checking is far cheaper
// than moving ten thousand records through a sort.
template <class Entity, class Key>
void sort_by(std::vector<Entity>& list, Key key) {
  // Compares by key alone. Where the check does find rows out of order, the stable sort keeps
  // entries with equal keys in the order they came.
  auto less = [&](const Entity& a, const Entity& b) { return key(a) < key(b); };
  if (!std::is_sorted(list.begin(), list.end(), less)) std::stable_sort(list.begin(), list.end(), less);
}

// Reads a stored integer by its JSON kind. A missing field, a value of another kind such as null,
// and an unsigned number above INT64_MAX all come back as nothing, so callers treat them alike as
// no stored value.
std::optional<std::int64_t> stored_i64(const RegistryRow& row, std::string_view name) {
  auto it = row.fields.find(name);
  if (it == row.fields.end()) return std::nullopt;
  const json::Node& v = *it->second;
  if (v.kind() == json::Kind::Negative) return v.as_negative();
  // The range check must come before the cast: 9223372036854775807 still fits, while
  // 9223372036854775808 would turn negative and compare as older than everything.
  if (v.kind() == json::Kind::Unsigned && v.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.as_unsigned());
  return std::nullopt;
}

// A source context that differs only in when it was observed is the same.
bool same_ignoring_observation(std::string_view name, const json::Node& a, const json::Node& b) {
  // The special case needs objects on both sides. If either is null or missing its object form,
  // for instance when a context is set for the first time, the plain comparison applies and
  // reports a difference.
  if (name != "sourceContext" || !a.is_object() || !b.is_object()) return same_value(a, b);
  // Rebuilds the object member by member without observedAt and parses it again, so the two copies
  // can be compared by the ordinary same_value. {"branch":"x","observedAt":1} and
  // {"branch":"x","observedAt":2} both become {"branch":"x"} and so count as equal.
  auto without = [](const json::Node& n) {
    std::string text;
    json::Writer w(text);
    w.begin_object();
    for (const json::Member& m : n.members()) {
      if (m.name() == "observedAt") continue;
      w.key(m.name());
      w.value(m.value);
    }
    w.end_object();
    return json::parse_own(text);
  };
  return same_value(*without(a), *without(b));
}

}  // namespace

// Decodes one kind of row through the row cache, which receives a reader for the whole table, a
// reader for a single id and the decoder. The order of the result is left to the callers, which
// sort it by key.
template <class T>
std::vector<T> RegistryDoc::decoded(std::string_view kind) const {
  // T picks the raw record and its converter at compile time. The last branch takes whatever is
  // neither Chat nor Device as a session, so a further entity type needs a branch of its own
  // before it.
  auto decode = [](const RegistryRow& row) -> std::optional<T> {
    if constexpr (std::is_same_v<T, proto::Chat>) {
      if (auto raw = decode_row<RawChat>(row)) return to_chat(std::move(*raw));
    } else if constexpr (std::is_same_v<T, proto::Device>) {
      if (auto raw = decode_row<RawDevice>(row)) return to_device(std::move(*raw));
    } else {
      if (auto raw = decode_row<RawSession>(row)) return to_session(std::move(*raw));
    }
    return std::nullopt;
  };
  // Returning nothing from decode drops that row from the list instead of failing the read.
  return cache_->decoded_rows<T>(
      kind, [&] { return table_rows(kind); }, [&](std::string_view id) { return cached_row(kind, id); }, decode);
}

namespace {

// The folders this registry's chats work in, by device: a chat's folder and
// its source's repository root, each as its folder text key.
class ChatFolderTable {
 public:
  // The folder keys of one chat, kept as they were counted so that erase can take back exactly
  // what assign added. A chat with neither a folder nor a source context has an empty list.
  struct Folders {
    std::string device_id;
    std::vector<std::string> keys;
  };
  using value_type = Folders;

  // Replaces whatever the id held before. The erase comes first: if chat c1 moves from /a to /b,
  // the count for /a has to drop, or the table would go on reporting a chat there.
  void assign(std::string id, Folders folders) {
    erase(id);
    // Counting has to finish before folders is moved into by_id_ below. Keys may repeat: a chat
    // whose folder is also its repository root adds two to the same entry, and erase later takes
    // two off.
    for (const std::string& key : folders.keys) ++chats_[indexed(folders.device_id, key)];
    by_id_.emplace(std::move(id), std::move(folders));
  }
  // Undoes an earlier assign; an unknown id is ignored, which is what lets assign call this
  // unconditionally.
  void erase(std::string_view id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    for (const std::string& key : it->second.keys) {
      auto counted = chats_.find(indexed(it->second.device_id, key));
      // An entry is removed when its count reaches zero, because holds tests only whether the key
      // is there and never looks at the number.
      if (counted != chats_.end() && --counted->second == 0) chats_.erase(counted);
    }
    by_id_.erase(it);
  }
  bool holds(std::string_view device_id, std::string_view key) const {
    return chats_.contains(indexed(device_id, key));
  }

  // Takes the raw chat by value so its device id can be moved out. The keys go through
  // folder_text_key, the same form that has_chat_in_folder gives the folder it asks about; the two
  // must stay alike for a lookup to match.
  static Folders of(RawChat chat) {
    Folders folders{std::move(chat.device_id), {}};
    if (chat.cwd) folders.keys.push_back(base::folder_text_key(*chat.cwd));
    if (chat.source_context) folders.keys.push_back(base::folder_text_key(chat.source_context->repo_root));
    return folders;
  }

 private:
  // The device id's length first, so that no device and folder pair reads
  // as another.
  static std::string indexed(std::string_view device_id, std::string_view key) {
    // Device "a1" with key "2/x" gives "2:a12/x", and device "a12" with key "/x" gives "3:a12/x".
    // Without the length both would read "a12/x" and share one count.
    std::string out = std::to_string(device_id.size());
    out += ':';
    out += device_id;
    out += key;
    return out;
  }

  // The keys each chat was counted under, by chat id; chats_ is derived from this map, so the two
  // must change together.
  std::map<std::string, Folders, std::less<>> by_id_;
  // How many chats name each (device, folder).
  std::map<std::string, std::size_t, std::less<>> chats_;
};

}  // namespace

bool RegistryDoc::has_chat_in_folder(std::string_view device_id, std::string_view folder) const {
  // Computed once here and captured by the lookup, since the table stores text keys and not raw
  // paths.
  const std::string key = base::folder_text_key(folder);
  return cache_->read_table<ChatFolderTable>(
      "chats", [&] { return table_rows("chats"); }, [&](std::string_view id) { return cached_row("chats", id); },
      [](const RegistryRow& row) -> std::optional<ChatFolderTable::Folders> {
        // A chat row that can't be decoded contributes no folders, so it never makes a folder
        // count as in use.
        if (auto raw = decode_row<RawChat>(row)) return ChatFolderTable::of(std::move(*raw));
        return std::nullopt;
      },
      [&](const ChatFolderTable& table) { return table.holds(device_id, key); });
}

bool RegistryDoc::chat_exists(std::string_view chat_id) const { return cached_row("chats", chat_id).has_value(); }

// Reads a field back so a setter can tell its caller whether the value took effect. A row that is
// gone gives false, even when the value asked about is null.
bool RegistryDoc::row_holds(std::string_view kind, std::string_view id, std::string_view name,
                            const json::Value& value) const {
  const auto row = cached_row(kind, id);
  if (!row) return false;
  const auto it = row->fields.find(name);
  // A field that was never stored counts as null: clearing a name on a row without one reports
  // success, while asking for "x" there reports false.
  return it == row->fields.end() ? value->is_null() : it->second == value;
}

// ---------------------------------------------------------------------------
// Chats
// ---------------------------------------------------------------------------

FieldMap chat_fields(const proto::Chat& chat, std::initializer_list<std::string_view> left_out) {
  // Goes through the raw record, so the field names and encodings are those that decode_row reads
  // back. Names in left_out are missing from the map altogether, which differs from setting them
  // to null.
  const json::Value row = json::to_value(raw_chat(chat));
  FieldMap out;
  for (const json::Member& m : row->members())
    if (std::find(left_out.begin(), left_out.end(), m.name()) == left_out.end())
      out.insert_or_assign(std::string(m.name()), json::Value::copy_of(m.value));
  return out;
}

// The whole row but its sleep, which only the sleep's own setters write: a
// chat record read before a sleep began does not end it.
DocResult<void> RegistryDoc::upsert_chat(const proto::Chat& c) {
  set_row_field("chats", c.id, OpKind::Upsert, chat_fields(c, {"sleepUntil", "sleptAt", "sleepWokeAt"}));
  return {};
}

bool RegistryDoc::delete_chat(std::string_view chat_id) {
  // Taken before the commit, since afterwards the row would no longer be found. It only feeds the
  // return value: both delete ops are committed even if no chat row is present.
  const bool existed = chat_exists(chat_id);
  // The clocks of both rows are observed before the stamp is drawn, and that order must stay,
  // because the one stamp is shared by both deletes.
  observe_row_clocks("chats", chat_id);
  observe_row_clocks("sessions", chat_id);
  const std::string stamp = next_stamp();
  std::vector<RowOp> ops;
  ops.push_back(RowOp{"chats", std::string(chat_id), OpKind::Delete, std::nullopt, stamp, std::nullopt});
  // A session row is keyed by its chat's id, so the same id removes it, in the same commit as the
  // chat.
  ops.push_back(RowOp{"sessions", std::string(chat_id), OpKind::Delete, std::nullopt, stamp, std::nullopt});
  commit_local_ops(std::move(ops));
  return existed;
}

// False has two meanings here: the chat doesn't exist, or the write went in but the row still
// shows another title. The host, folder, branch and config setters below report in the same way.
bool RegistryDoc::rename_chat(std::string_view chat_id, std::string_view title) {
  if (!chat_exists(chat_id)) return false;
  set_row_field("chats", chat_id, OpKind::Update, fields({{"title", json_string(title)}}));
  // Only a row whose newer stamp no local one can pass keeps its title.
  return row_holds("chats", chat_id, "title", json_string(title));
}

bool RegistryDoc::set_chat_host(std::string_view chat_id, std::string_view device_id) {
  if (!chat_exists(chat_id)) return false;
  set_row_field("chats", chat_id, OpKind::Update, fields({{"deviceId", json_string(device_id)}}));
  return row_holds("chats", chat_id, "deviceId", json_string(device_id));
}

bool RegistryDoc::set_chat_cwd(std::string_view chat_id, std::string_view cwd) {
  if (!chat_exists(chat_id)) return false;
  // Uses update_changed, which compares with the stored fields, where the title and host setters
  // write through set_row_field each time.
  update_changed(chat_id, fields({{"cwd", json_string(cwd)}}));
  return row_holds("chats", chat_id, "cwd", json_string(cwd));
}

bool RegistryDoc::set_chat_branch(std::string_view chat_id, std::string_view branch) {
  if (!chat_exists(chat_id)) return false;
  update_changed(chat_id, fields({{"branch", json_string(branch)}}));
  return row_holds("chats", chat_id, "branch", json_string(branch));
}

bool RegistryDoc::set_chat_checkout(std::string_view chat_id, std::string_view checkout_id) {
  if (!chat_exists(chat_id)) return false;
  update_changed(chat_id, fields({{"checkoutId", json_string(checkout_id)}}));
  // True says only that the chat row was there; the value is not read back.
  return true;
}

DocResult<bool> RegistryDoc::set_chat_config(std::string_view chat_id, const proto::ChatConfig& config) {
  if (!chat_exists(chat_id)) return false;
  set_row_field("chats", chat_id, OpKind::Update, fields({{"config", json_of(config)}}));
  return row_holds("chats", chat_id, "config", json_of(config));
}

bool RegistryDoc::set_chat_activity(std::string_view chat_id, std::optional<std::int64_t> last_message_at_ms,
                                    std::optional<std::int64_t> created_at_ms) {
  if (!chat_exists(chat_id)) return false;
  FieldMap set;
  if (last_message_at_ms) set.emplace("lastMessageAt", json_int(*last_message_at_ms));
  if (created_at_ms) set.emplace("createdAt", json_int(*created_at_ms));
  // With neither time given there is nothing to write, and the call still counts as a success on
  // an existing chat.
  if (set.empty()) return true;
  // The map is not moved into the call because the check below goes through it again. Each given
  // field has to hold for a true result.
  set_row_field("chats", chat_id, OpKind::Update, set);
  return std::ranges::all_of(set, [&](const auto& field) { return row_holds("chats", chat_id, field.first, field.second); });
}

bool RegistryDoc::set_chat_last_message(std::string_view chat_id, std::string_view preview,
                                        const base::Timestamp& at) {
  if (!chat_exists(chat_id)) return false;
  set_row_field("chats", chat_id, OpKind::Update,
                fields({{"lastMessagePreview", json_string(preview)}, {"lastMessageAt", json_ms(at)}}));
  return true;
}

// Needs the row itself and not just its existence, to compare the stored time. With 2000 stored, a
// call for 1500 returns true and writes nothing; a call for 2500 writes. A stored value that
// stored_i64 can't read doesn't hold the write back.
bool RegistryDoc::set_chat_seen(std::string_view chat_id, const base::Timestamp& at) {
  auto row = cached_row("chats", chat_id);
  if (!row) return false;
  const std::int64_t ms = ms_from_timestamp(at);
  // The last seen time only moves forward.
  if (auto stored = stored_i64(*row, "lastSeenAt"); stored && *stored >= ms) return true;
  set_row_field("chats", chat_id, OpKind::Update, fields({{"lastSeenAt", json_int(ms)}}));
  return row_holds("chats", chat_id, "lastSeenAt", json_int(ms));
}

// With a time this starts a sleep; without one it clears all three sleep fields and the second
// argument goes unused.
bool RegistryDoc::set_chat_sleep(std::string_view chat_id, std::optional<base::Timestamp> until,
                                 const base::Timestamp& at) {
  if (!chat_exists(chat_id)) return false;
  // All three fields travel in one op. sleepWokeAt is reset on a new sleep too, because wake_chat
  // refuses a sleep that already has a wake time, and one left from the previous sleep would block
  // it.
  set_row_field("chats", chat_id, OpKind::Update,
                fields({{"sleepUntil", until ? json_ms(*until) : json_null()},
                        {"sleptAt", until ? json_ms(at) : json_null()},
                        {"sleepWokeAt", json_null()}}));
  return row_holds("chats", chat_id, "sleptAt", until ? json_ms(at) : json_null());
}

bool RegistryDoc::set_chat_harness_session(std::string_view chat_id, std::string_view session_id,
                                           std::string_view cwd, std::optional<std::string_view> harness) {
  if (!chat_exists(chat_id)) return false;
  // The session id, its folder and its harness are written as a set. A missing harness is sent as
  // null, so the one stored for an earlier session doesn't stay beside the new id.
  update_changed(chat_id, fields({{"harnessSessionId", json_string(session_id)},
                                  {"harnessSessionCwd", json_string(cwd)},
                                  {"harnessSessionHarness", harness ? json_string(*harness) : json_null()}}));
  return true;
}

DocResult<bool> RegistryDoc::set_chat_source_context(std::string_view chat_id,
                                                     const proto::ConversationSourceContext& context) {
  if (!chat_exists(chat_id)) return false;
  // The chat's own branch and checkoutId are taken from the context in the same update, which
  // keeps them in step with it. The comparison passed in ignores observedAt, so a context seen
  // again with nothing else changed counts as unchanged.
  update_changed(chat_id,
                 fields({{"sourceContext", json_of(context)},
                         {"branch", json_string(context.branch)},
                         {"checkoutId", json_string(context.checkout_id)}}),
                 &same_ignoring_observation);
  return true;
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

DocResult<std::vector<proto::Chat>> RegistryDoc::read_chats() const {
  auto list = decoded<proto::Chat>("chats");
  sort_by(list, [](const proto::Chat& c) -> std::string_view { return c.id; });
  return list;
}

DocResult<std::vector<proto::Device>> RegistryDoc::read_devices() const {
  auto list = decoded<proto::Device>("devices");
  sort_by(list, [](const proto::Device& d) -> std::string_view { return d.id; });
  return list;
}

DocResult<std::vector<proto::Session>> RegistryDoc::read_sessions() const {
  auto list = decoded<proto::Session>("sessions");
  // Sessions have no id of their own; the chat id is their row key and so their order.
  sort_by(list, [](const proto::Session& s) -> std::string_view { return s.chat_id; });
  return list;
}

// Gathers the lists one after another, and the first read that fails ends the call with its error.
// Spaces come with their repository looks already applied.
DocResult<WorkspaceRows> RegistryDoc::read_all() const {
  WorkspaceRows rows;
  rows.devices = TAVIK_TRY(read_devices());
  rows.spaces = spaces_with_looks();
  rows.chats = TAVIK_TRY(read_chats());
  rows.sessions = TAVIK_TRY(read_sessions());
  return rows;
}

namespace {

// One live row decoded as `Raw` and converted; none when there is none or it
// does not read.
template <class Raw, class Convert>
auto converted_row(const std::optional<RegistryRow>& row, Convert convert)
    -> std::optional<decltype(convert(std::declval<Raw>()))> {
  // A missing row and one that doesn't decode both end as an empty optional. Callers such as chat
  // and session therefore see no error for a malformed row, only a warning in the log.
  if (!row) return std::nullopt;
  auto raw = decode_row<Raw>(*row);
  if (!raw) return std::nullopt;
  return convert(std::move(*raw));
}

}  // namespace

DocResult<std::optional<proto::Chat>> RegistryDoc::chat(std::string_view chat_id) const {
  return converted_row<RawChat>(cached_row("chats", chat_id), [](RawChat raw) { return to_chat(std::move(raw)); });
}

DocResult<std::optional<proto::Session>> RegistryDoc::session(std::string_view chat_id) const {
  return converted_row<RawSession>(cached_row("sessions", chat_id),
                                   [](RawSession raw) { return to_session(std::move(raw)); });
}

// Works in two passes. The first folds every space of a shareable repository into that
// repository's look; the second applies the finished looks. Applying within the first pass would
// give earlier spaces a look that later ones had yet to add to.
std::vector<proto::Space> RegistryDoc::spaces_with_looks() const {
  // The raw row is kept beside the decoded space because fold_space_into_look needs both.
  std::vector<std::pair<proto::Space, RegistryRow>> spaces;
  for (RegistryRow& row : table_rows("spaces"))
    if (auto raw = decode_row<RawSpace>(row)) spaces.emplace_back(to_space(std::move(*raw)), std::move(row));
  // Sorting before the fold fixes the order in which spaces reach a look, so the result doesn't
  // depend on the order of the table.
  std::stable_sort(spaces.begin(), spaces.end(), [](const auto& a, const auto& b) { return a.first.id < b.first.id; });

  std::map<std::string, RepositoryLook, std::less<>> looks;
  for (const auto& [space, row] : spaces) {
    if (!is_shareable_repository_id(space.repository_id)) continue;
    // The stored look is read once per repository, when its first space comes up. Three spaces of
    // one repository cause one lookup and three folds. If no look row is stored, look_from_row
    // gets a null pointer and the look is built up from the spaces.
    auto it = looks.find(*space.repository_id);
    if (it == looks.end()) {
      auto look_row = cached_row("repositoryLooks", look_row_id(*space.repository_id));
      it = looks.emplace(*space.repository_id, look_from_row(look_row ? &*look_row : nullptr)).first;
    }
    fold_space_into_look(it->second, space, row);
  }
  std::vector<proto::Space> out;
  out.reserve(spaces.size());
  for (auto& [space, row] : spaces) {
    // The lookup needs no end check as long as this condition is the same as in the first pass,
    // which made an entry for every space that meets it. Change both together.
    if (is_shareable_repository_id(space.repository_id)) apply_look(looks.find(*space.repository_id)->second, space);
    out.push_back(std::move(space));
  }
  return out;
}

// A space without a shareable repository is answered from its own row. Any other depends on the
// look folded from all spaces of its repository, so the full list is built and searched, which
// costs far more than a single row read.
std::optional<proto::Space> RegistryDoc::space(std::string_view space_id) const {
  auto row = cached_row("spaces", space_id);
  if (!row) return std::nullopt;
  auto raw = decode_row<RawSpace>(*row);
  if (!raw) return std::nullopt;
  proto::Space decoded_space = to_space(std::move(*raw));
  if (!is_shareable_repository_id(decoded_space.repository_id)) return decoded_space;
  for (proto::Space& s : spaces_with_looks())
    if (s.id == space_id) return std::move(s);
  return std::nullopt;
}

// False covers a missing or unreadable chat, one that isn't asleep, one already woken and a sleep
// that has ended; none of these writes anything.
DocResult<bool> RegistryDoc::wake_chat(std::string_view chat_id, const base::Timestamp& woken_at) {
  auto c = TAVIK_TRY(chat(chat_id));
  if (!c) return false;
  // Only an early wake is recorded: the chat sleeps and its sleep has not run out.
  if (!c->sleep || c->sleep->woke_at || !(c->sleep->until > woken_at)) return false;
  set_row_field("chats", chat_id, OpKind::Update, fields({{"sleepWokeAt", json_ms(woken_at)}}));
  return true;
}

// ---------------------------------------------------------------------------
// Spaces, devices and sessions
// ---------------------------------------------------------------------------

void RegistryDoc::upsert_space(const proto::Space& s) {
  FieldMap set = fields({{"id", json_string(s.id)},
                         {"deviceId", json_string(s.device_id)},
                         {"path", json_string(s.path)},
                         {"name", json_opt_string(s.name)},
                         {"gitDetected", json_bool(s.git_detected)},
                         {"gitCheckedAt", json_opt_ms(s.git_checked_at)},
                         {"checkoutId", json_opt_string(s.checkout_id)},
                         {"repositoryId", json_opt_string(s.repository_id)},
                         {"githubRepo", json_opt_string(s.github_repo)},
                         {"createdAt", json_ms(s.created_at)}});
  // The icon is the one optional field left out when absent; the others are sent as null. The op
  // then says nothing about the icon instead of clearing it.
  if (s.icon) set.emplace("icon", json_of(*s.icon));
  set_row_field("spaces", s.id, OpKind::Upsert, std::move(set));
}

// Writes one look field to the space and, if its repository is shareable, to the repository's
// shared look row as well. That second row is what carries a name or icon to the other spaces of
// the repository.
bool RegistryDoc::space_look_write(std::string_view space_id, std::string_view key, json::Value value) {
  auto row = cached_row("spaces", space_id);
  if (!row) return false;
  const std::string stamp = next_stamp();
  std::vector<RowOp> ops;
  // The value is copied into the op, not moved, since the look op and the final check use it
  // again. Both ops carry the same stamp and go into one commit, so neither write is newer than
  // the other.
  ops.push_back(RowOp{"spaces", std::string(space_id), OpKind::Update, fields({{key, value}}), stamp, std::nullopt});
  auto repo = row->fields.find("repositoryId");
  // upsert_space and set_space_git store null when there is no repository, so the field being
  // present isn't enough; it must be a string before as_string is called.
  if (repo != row->fields.end() && repo->second->is_string()) {
    std::optional<std::string> id(std::string(repo->second->as_string()));
    if (is_shareable_repository_id(id))
      ops.push_back(RowOp{"repositoryLooks", look_row_id(*id), OpKind::Upsert, fields({{key, value}}), stamp,
                          std::nullopt});
  }
  commit_local_ops(std::move(ops));
  // Only a row whose newer stamp no local one can pass keeps its value.
  return row_holds("spaces", space_id, key, value);
}

bool RegistryDoc::rename_space(std::string_view space_id, std::optional<std::string_view> name) {
  // No name is written as an explicit null, which clears the field; set_space_icon does the same
  // for the icon.
  return space_look_write(space_id, "name", name ? json_string(*name) : json_null());
}

bool RegistryDoc::set_space_icon(std::string_view space_id, const std::optional<proto::SpaceIcon>& icon) {
  return space_look_write(space_id, "icon", icon ? json_of(*icon) : json_null());
}

bool RegistryDoc::set_space_git(std::string_view space_id, bool git_detected,
                                std::optional<std::string_view> checkout_id,
                                std::optional<std::string_view> repository_id,
                                std::optional<std::string_view> github_repo, const base::Timestamp& checked_at) {
  if (!cached_row("spaces", space_id)) return false;
  auto text = [](std::optional<std::string_view> s) { return s ? json_string(*s) : json_null(); };
  // Each check replaces the whole git state in one op. An id not passed is stored as null, so a
  // folder that is no longer a checkout loses its old checkout, repository and GitHub values.
  set_row_field("spaces", space_id, OpKind::Update,
                fields({{"gitDetected", json_bool(git_detected)},
                        {"checkoutId", text(checkout_id)},
                        {"repositoryId", text(repository_id)},
                        {"githubRepo", text(github_repo)},
                        {"gitCheckedAt", json_ms(checked_at)}}));
  return true;
}

// Deletes a space along with its chats and their sessions, and hands back the ids of those chats.
// The chats are read before anything is committed, so a failed read returns its error with the
// registry unchanged.
DocResult<DeleteSpaceResult> RegistryDoc::delete_space(std::string_view space_id) {
  DeleteSpaceResult result;
  result.existed = cached_row("spaces", space_id).has_value();
  auto chats = TAVIK_TRY(read_chats());
  for (const proto::Chat& c : chats)
    if (c.space_id && *c.space_id == space_id) result.deleted_chat_ids.push_back(c.id);
  // One stamp and one commit cover everything: two chats give five ops, a chat and a session
  // delete for each plus the space itself. The space's delete is sent even if existed is false.
  const std::string stamp = next_stamp();
  std::vector<RowOp> ops;
  for (const std::string& id : result.deleted_chat_ids) {
    ops.push_back(RowOp{"chats", id, OpKind::Delete, std::nullopt, stamp, std::nullopt});
    ops.push_back(RowOp{"sessions", id, OpKind::Delete, std::nullopt, stamp, std::nullopt});
  }
  ops.push_back(RowOp{"spaces", std::string(space_id), OpKind::Delete, std::nullopt, stamp, std::nullopt});
  commit_local_ops(std::move(ops));
  return result;
}

void RegistryDoc::upsert_device(const proto::Device& d) {
  // Optional values go in as null instead of being left out, so the op names each of these fields
  // whatever the device reports.
  set_row_field("devices", d.id, OpKind::Upsert,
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

bool RegistryDoc::rename_device(std::string_view device_id, std::string_view name) {
  if (!cached_row("devices", device_id)) return false;
  set_row_field("devices", device_id, OpKind::Update, fields({{"name", json_string(name)}}));
  // As with set_chat_checkout, true means the row was found, not that the new value was read back.
  return true;
}

bool RegistryDoc::set_device_last_seen(std::string_view device_id, const base::Timestamp& at) {
  if (!cached_row("devices", device_id)) return false;
  set_row_field("devices", device_id, OpKind::Update, fields({{"lastSeenAt", json_ms(at)}}));
  return true;
}

bool RegistryDoc::delete_device(std::string_view device_id) {
  // An unknown device ends here without an op, whereas delete_chat and delete_space commit their
  // deletes regardless.
  if (!cached_row("devices", device_id)) return false;
  std::vector<RowOp> ops;
  ops.push_back(RowOp{"devices", std::string(device_id), OpKind::Delete, std::nullopt, next_stamp(), std::nullopt});
  commit_local_ops(std::move(ops));
  return true;
}

DocResult<void> RegistryDoc::upsert_session(const proto::Session& s) {
  // Keyed by the chat id, so a chat has at most one session row, the one delete_chat and
  // delete_space remove under that same id. States that have passed, such as waiting or
  // terminalActivity, are sent as null to take the place of what an earlier write stored.
  set_row_field("sessions", s.chat_id, OpKind::Upsert,
                fields({{"chatId", json_string(s.chat_id)},
                        {"deviceId", json_string(s.device_id)},
                        {"status", json_of(s.status)},
                        {"lastCompletedTurn", json_opt_string(s.last_completed_turn)},
                        {"lastTurnOutcome", s.last_turn_outcome ? json_of(*s.last_turn_outcome) : json_null()},
                        {"terminalActivity", s.terminal_activity ? json_of(*s.terminal_activity) : json_null()},
                        {"startedAt", json_opt_ms(s.started_at)},
                        {"updatedAt", json_ms(s.updated_at)},
                        {"runningSubagents", json_int(s.running_subagents)},
                        {"backgroundTasks", json_of(s.background_tasks)},
                        {"waiting", s.waiting ? json_of(*s.waiting) : json_null()}}));
  return {};
}

}  // namespace tavik::doc
