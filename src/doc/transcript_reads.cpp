// Transcript lookups that walk the "messages" list itself, newest first.
// A long chat's transcript is far larger than the one fact most callers
// want of it (whether an id is there, the newest user message, the input
// part of a request), so each lookup passes over what it can tell apart by
// a stored key or two and decodes only the entries left, one at a time.
#include "doc/schema.hpp"

#include "base/log.hpp"

namespace tavik::doc {

namespace {

constexpr std::string_view kLog = "tavik_doc::schema";
constexpr std::string_view kMessages = "messages";

std::optional<std::string> plain_string(const crdt::Map& map, std::string_view key) {
  auto v = map.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// One element of "messages" as the full read decodes it: straight from its
// map when that reads strictly, through its JSON form (salvaging) when not;
// none, with a warning, for what even that leaves out.
std::optional<SessionMessageEntry> decode_element(const SessionDoc& owner, const crdt::Value& element) {
  json::Value j;
  if (element.is_container()) {
    const crdt::ContainerID& id = element.as_container();
    if (id.kind != crdt::ContainerKind::Map) return std::nullopt;
    if (auto direct = read_entry_direct(owner.doc(), id)) return std::move(direct->entry);
    j = deep_json(owner.doc(), id);
  } else {
    j = to_json(element);
  }
  auto entry = decode_entry(*j);
  if (!entry) {
    TAVIK_LOG_WARN(kLog, "skipping unsalvageable transcript entry", {"chat", owner.chat_id().value_or("")},
                   {"error", entry.error().message});
    return std::nullopt;
  }
  return std::move(*entry);
}

// Walks the transcript newest first. An entry map for which `pass_over`
// says so is not decoded; every other entry that decodes goes to `visit`,
// which returns false to stop. Elements the full read leaves out are left
// out here too: `pass_over` only sees maps, and only to skip what could
// not be what the caller looks for.
template <class PassOver, class Visit>
void walk(const SessionDoc& owner, PassOver&& pass_over, Visit&& visit) {
  const crdt::Doc& doc = owner.doc();
  const crdt::List list = doc.get_list(kMessages);
  // By position, so no copy of a long list is made; an element removed
  // meanwhile reads as none.
  for (std::size_t i = list.size(); i-- > 0;) {
    const std::optional<crdt::Value> element = list.get(i);
    if (!element) continue;
    if (element->is_container() && element->as_container().kind == crdt::ContainerKind::Map)
      if (auto map = doc.get_map(element->as_container()); map && pass_over(*map)) continue;
    auto entry = decode_element(owner, *element);
    if (entry && !visit(*entry)) return;
  }
}

// Whether an entry map stores no part that could read as a part of `kind`.
// A part is of its kind only where its stored "kind" says so (salvage makes
// no image of anything else and no input at all), so a part whose "kind" is
// another string, or no string, is no such part. Anything laid out
// otherwise (parts stored whole, a text container for a kind) is left to
// the decoding.
bool stores_no_part_of(const crdt::Doc& doc, const crdt::Map& entry, std::string_view kind) {
  const auto parts = entry.get("parts");
  if (!parts) return true;
  if (!parts->is_container() || parts->as_container().kind != crdt::ContainerKind::List) return false;
  auto list = doc.get_list(parts->as_container());
  if (!list) return false;
  const crdt::Value shallow = list->shallow_value();
  if (!shallow.is_list()) return false;
  for (const crdt::Value& part : shallow.as_list()) {
    if (!part.is_container() || part.as_container().kind != crdt::ContainerKind::Map) return false;
    auto map = doc.get_map(part.as_container());
    if (!map) return false;
    const auto stored = map->get("kind");
    if (!stored) continue;
    if (stored->is_container()) return false;
    if (stored->is_string() && stored->as_string() == kind) return false;
  }
  return true;
}

// Whether an entry map's stored role names a role other than `role`: the
// entry then reads as that other role whichever way it is decoded.
bool names_another_role(const crdt::Map& entry, MessageRole role) {
  const auto stored = plain_string(entry, "role");
  if (!stored) return false;
  for (MessageRole other : {MessageRole::User, MessageRole::Assistant, MessageRole::System})
    if (other != role && *stored == json::name_of(other)) return true;
  return false;
}

constexpr auto kDecodeAll = [](const crdt::Map&) { return false; };

}  // namespace

std::optional<std::string> SessionDoc::last_entry_id() const {
  std::optional<std::string> id;
  walk(*this, kDecodeAll, [&](const SessionMessageEntry& e) {
    id = e.id;
    return false;
  });
  return id;
}

bool SessionDoc::has_entry(std::string_view entry_id) const {
  bool found = false;
  // A stored id reads as itself, so only an entry whose id matches, or is
  // no plain string (a salvaged entry gets a made-up one), is decoded.
  walk(
      *this,
      [&](const crdt::Map& map) {
        const auto stored = plain_string(map, "id");
        return stored && *stored != entry_id;
      },
      [&](const SessionMessageEntry& e) {
        found = e.id == entry_id;
        return !found;
      });
  return found;
}

std::optional<std::string> SessionDoc::newest_entry_id(MessageRole role) const {
  std::optional<std::string> id;
  walk(
      *this, [&](const crdt::Map& map) { return names_another_role(map, role); },
      [&](const SessionMessageEntry& e) {
        if (e.role == role) id = e.id;
        return !id;
      });
  return id;
}

void SessionDoc::walk_entries_newest_first(
    EntriesSought sought, const std::function<bool(const SessionMessageEntry&)>& visit) const {
  if (sought == EntriesSought::All) {
    walk(*this, kDecodeAll, visit);
    return;
  }
  const std::string_view kind = sought == EntriesSought::WithImages ? "image" : "input";
  walk(
      *this, [&](const crdt::Map& map) { return stores_no_part_of(doc_, map, kind); }, visit);
}

}  // namespace tavik::doc
