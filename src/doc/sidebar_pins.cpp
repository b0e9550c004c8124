// Sessions pinned to the top of the sidebar, in an order of their own. The
// sidebar lives in ordinary registry rows so that it merges field by field
// like every other row:
//
//   ("preferences", "sidebarPins")   {"initialized": true}
//   ("sidebarPins", session)          {"pinned", "orderKey"}
//   ("sidebarLocations", session)     {"location", "orderKey"}   "pinned", a section id or ""
//   ("sidebarSections", section)      {"name", "collapsed", "deleted", "createdAt", "orderKey"}
//
// Where a session sits is decided by the later of its pin row's "pinned"
// and its location row's "location" writes.
#include <algorithm>
#include <charconv>

#include "doc/registry_doc.hpp"

namespace tavik::doc {

namespace {

// Counts the pins that sidebar_preferences() reports; change_sidebar_pin() checks it only when a
// pin would add a new entry.
constexpr std::size_t kMaxPins = 200;

// Returns a pointer into the row, so the row must outlive the result. Null means the field carries
// no write stamp here, which callers treat as never written.
const std::string* clock_of(const RegistryRow& row, std::string_view name) {
  auto it = row.clocks.find(name);
  return it == row.clocks.end() ? nullptr : &it->second;
}

// A missing, non-string or malformed key all come back as nullopt. Pins without a key are left out
// of the order, while sections and section members are sorted last.
std::optional<std::string> order_key_of(const RegistryRow& row) {
  auto it = row.fields.find("orderKey");
  if (it == row.fields.end() || !it->second->is_string()) return std::nullopt;
  std::string_view key = it->second->as_string();
  if (!is_valid_order_key(key)) return std::nullopt;
  return std::string(key);
}

// Keyed items first, by key then id; the rest by id.
void sort_keyed_then_id(std::vector<OrderedItem>& items) {
  // Merged rows can end up with equal keys, so the id breaks the tie and the same rows give the
  // same order everywhere. With b at "4", a at "8", c at "8" and d unkeyed, the result is b, a, c,
  // d.
  std::stable_sort(items.begin(), items.end(), [](const OrderedItem& a, const OrderedItem& b) {
    if (a.key.has_value() != b.key.has_value()) return a.key.has_value();
    // Both sides have a key or both lack one by now, so testing a.key is enough before reading
    // *b.key.
    if (a.key && *a.key != *b.key) return *a.key < *b.key;
    return a.id < b.id;
  });
}

}  // namespace

// Accepts 1 to 256 bytes of ASCII. The ranges are spelled out rather than taken from isalnum, so
// the locale can't change which ids pass.
bool is_valid_sidebar_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '@' || c == '_';
  });
}

// The "location" field holds either "pinned" or a section id, so a section with the id "pinned"
// couldn't be told apart from the pin list.
bool is_valid_section_id(std::string_view id) { return is_valid_sidebar_id(id) && id != "pinned"; }

// Keys are compared as plain text, and in ASCII the digits sort before a to f, so lowercase hex
// keeps its numeric order digit by digit. A trailing '0' is refused because no key fits between,
// say, "a" and "a0".
bool is_valid_order_key(std::string_view key) {
  if (key.empty() || key.size() > 8192 || key.back() == '0') return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps the order of the pins and copies them out, so the caller can change rows while walking the
// result.
std::vector<OrderedItem> sidebar_pins_to_drop(const std::vector<OrderedItem>& pins,
                                              const std::set<std::string, std::less<>>& known) {
  std::vector<OrderedItem> out;
  for (const OrderedItem& pin : pins)
    if (!known.contains(pin.id)) out.push_back(pin);
  return out;
}

// Moves the local clock up to the newest stamp on the row, deletion included, so that a following
// local write can sort after what the row already holds. Call it before taking a stamp for that
// row.
void RegistryDoc::observe_row_clocks(std::string_view kind, std::string_view id) {
  auto row = cached_row(kind, id);
  if (!row) return;
  // Only well-formed stamps count: a damaged one must not drag the clock
  // beyond what stamps can carry.
  std::string_view latest;
  if (row->del_hlc && is_valid_stamp(*row->del_hlc)) latest = *row->del_hlc;
  for (const auto& [name, stamp] : row->clocks)
    if (is_valid_stamp(stamp) && std::string_view(stamp) > latest) latest = stamp;
  if (latest.empty()) return;
  const std::int64_t ms = stamp_ms(latest);
  const std::uint32_t counter = stamp_counter(latest);
  // The clock only moves forward. At ms 1000, counter 3, a row stamp of 1000/5 raises it to
  // 1000/5, while 999/9 changes nothing.
  if (ms > clock_.last_ms || (ms == clock_.last_ms && counter > clock_.counter)) {
    clock_.last_ms = ms;
    clock_.counter = counter;
  }
}

// Returns "pinned", a section id, or "" for a session that is in neither. The caller passes the
// pin row in, so a loop over pin rows needn't look it up again.
std::string RegistryDoc::sidebar_location(std::string_view session_id, const std::optional<RegistryRow>& pin_row) const {
  auto location = cached_row("sidebarLocations", session_id);
  const std::string* l = location ? clock_of(*location, "location") : nullptr;
  const std::string* p = pin_row ? clock_of(*pin_row, "pinned") : nullptr;
  // A tie goes to the location row, and a location without a stamp doesn't compete at all. Once
  // the location wins, a value that isn't a string reads as "" and doesn't fall back to the pin
  // row.
  if (l && (!p || *l >= *p)) {
    auto it = location->fields.find("location");
    if (it != location->fields.end() && it->second->is_string()) return std::string(it->second->as_string());
    return {};
  }
  if (pin_row) {
    auto it = pin_row->fields.find("pinned");
    if (it != pin_row->fields.end() && it->second->is_bool() && it->second->as_bool()) return "pinned";
  }
  return {};
}

std::vector<OrderedItem> RegistryDoc::ordered_sidebar_pins() const {
  std::vector<OrderedItem> out;
  for (RegistryRow& row : table_rows("sidebarPins")) {
    // The key has to be copied out before the row is moved into the optional below.
    auto key = order_key_of(row);
    if (!key) continue;
    std::optional<RegistryRow> pin(std::move(row));
    // "pinned": true on the row isn't enough: a later move into a section takes the session out of
    // this list while its pin row stays as it was.
    if (sidebar_location(pin->id, pin) == "pinned") out.push_back(OrderedItem{pin->id, std::move(key)});
  }
  sort_keyed_then_id(out);
  return out;
}

std::vector<std::pair<RegistryRow, std::optional<std::string>>> RegistryDoc::ordered_sidebar_sections() const {
  std::vector<std::pair<RegistryRow, std::optional<std::string>>> out;
  for (RegistryRow& row : table_rows("sidebarSections")) {
    auto deleted = row.fields.find("deleted");
    // Deleting a section only sets a flag. The row remains in the table, so each reader that goes
    // through here has to skip it.
    if (deleted != row.fields.end() && deleted->second->is_bool() && deleted->second->as_bool()) continue;
    auto key = order_key_of(row);
    out.emplace_back(std::move(row), std::move(key));
  }
  auto created = [](const RegistryRow& row) -> std::optional<std::string_view> {
    auto it = row.fields.find("createdAt");
    if (it == row.fields.end() || !it->second->is_string()) return std::nullopt;
    return it->second->as_string();
  };
  // Keyed sections come first, by key then id. Among the rest, those without "createdAt" precede
  // those with one, which are sorted by its text and then by id.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    if (a.second) {
      if (*a.second != *b.second) return *a.second < *b.second;
      return a.first.id < b.first.id;
    }
    auto ca = created(a.first), cb = created(b.first);
    if (ca.has_value() != cb.has_value()) return !ca.has_value();
    if (ca && *ca != *cb) return *ca < *cb;
    return a.first.id < b.first.id;
  });
  return out;
}

std::vector<OrderedItem> RegistryDoc::sidebar_section_members(std::string_view section_id) const {
  std::vector<OrderedItem> out;
  for (const RegistryRow& row : table_rows("sidebarLocations")) {
    // The pin row is looked up for each session because a later write there overrides the
    // location, even when the location still names this section.
    if (sidebar_location(row.id, cached_row("sidebarPins", row.id)) != section_id) continue;
    // A key left over from an earlier membership (older than the location)
    // says nothing about the place in this section.
    std::optional<std::string> key = order_key_of(row);
    const std::string* location_clock = clock_of(row, "location");
    const std::string* key_clock = clock_of(row, "orderKey");
    // With the location stamped at 5 and the key at 3, the key is dropped and the session sorts
    // among the unkeyed. Equal stamps keep the key, as when both fields are written in one
    // operation.
    if (key && location_clock && (!key_clock || *key_clock < *location_clock)) key.reset();
    out.push_back(OrderedItem{row.id, std::move(key)});
  }
  sort_keyed_then_id(out);
  return out;
}

// nullopt means the sidebar was never initialized, which differs from an initialized sidebar with
// no pins or sections.
std::optional<SidebarPreferences> RegistryDoc::sidebar_preferences() const {
  if (!cached_row("preferences", "sidebarPins")) return std::nullopt;
  SidebarPreferences prefs;
  for (const auto& [row, key] : ordered_sidebar_sections()) {
    auto name = row.fields.find("name");
    // A section without a usable name is left out together with its members, which then show up in
    // no list.
    if (name == row.fields.end() || !name->second->is_string()) continue;
    proto::SidebarSection section;
    section.id = row.id;
    section.name = std::string(name->second->as_string());
    for (OrderedItem& member : sidebar_section_members(row.id)) section.session_ids.push_back(std::move(member.id));
    auto collapsed = row.fields.find("collapsed");
    section.collapsed = collapsed != row.fields.end() && collapsed->second->is_bool() && collapsed->second->as_bool();
    prefs.sections.push_back(std::move(section));
  }
  for (OrderedItem& pin : ordered_sidebar_pins()) prefs.pinned_session_ids.push_back(std::move(pin.id));
  return prefs;
}

void RegistryDoc::ensure_sidebar_initialized() {
  // Checking first keeps repeated calls from writing the row again.
  if (cached_row("preferences", "sidebarPins")) return;
  set_row_field("preferences", "sidebarPins", OpKind::Upsert, fields({{"initialized", json_bool(true)}}));
}

void RegistryDoc::set_sidebar_location(std::string_view session_id, std::string_view location) {
  // Both rows are observed, not just the one written: the new location must sort after the last
  // "pinned" write too, or the pin row would go on deciding the place.
  observe_row_clocks("sidebarLocations", session_id);
  observe_row_clocks("sidebarPins", session_id);
  set_row_field("sidebarLocations", session_id, OpKind::Upsert, fields({{"location", json_string(location)}}));
}

// Finds an order key for item_id between its new neighbours and returns it with the stamp it was
// made from; writing the item's own row is left to the caller. The list must have its keyed
// entries first and ascending, as sort_keyed_then_id() leaves them. Other entries may be given
// keys and committed on the way.
DocResult<std::pair<std::string, std::string>> RegistryDoc::place_in_order(std::string_view kind,
                                                                           std::vector<OrderedItem> list,
                                                                           std::string_view item_id,
                                                                           const std::optional<std::string>& before,
                                                                           const std::optional<std::string>& after) {
  // The item must not be its own neighbour. An anchor naming the item itself is then simply not
  // found.
  std::erase_if(list, [&](const OrderedItem& e) { return e.id == item_id; });

  // An unkeyed neighbour gives no bound to place against, so the entries are keyed first, in their
  // present order. With a at "4" and b, c unkeyed, b gets a key after "4" and c one after b's.
  if (std::any_of(list.begin(), list.end(), [](const OrderedItem& e) { return !e.key; })) {
    std::optional<std::string> last_key;
    for (const OrderedItem& e : list)
      if (e.key) last_key = e.key;
    // When nothing fits after the last key, every entry gets a fresh key.
    const bool room = proto::pin_order_key_between(last_key, std::nullopt, "probe").has_value();
    std::optional<std::string> lower = room ? last_key : std::nullopt;
    for (OrderedItem& e : list) {
      if (room && e.key) continue;
      observe_row_clocks(kind, e.id);
      std::string stamp = next_stamp();
      auto key = proto::pin_order_key_between(lower, std::nullopt, stamp);
      if (!key) return std::unexpected(DocError::schema(key.error().display()));
      std::vector<RowOp> ops;
      ops.push_back(RowOp{std::string(kind), e.id, OpKind::Upsert, fields({{"orderKey", json_string(*key)}}), stamp,
                          std::nullopt});
      // Committed one entry at a time, so an error further on leaves the earlier keys in place.
      commit_local_ops(std::move(ops));
      e.key = *key;
      lower = std::move(*key);
    }
  }

  std::size_t index = list.size();
  auto named = [&](const std::optional<std::string>& anchor) {
    if (!anchor) return list.end();
    return std::find_if(list.begin(), list.end(), [&](const OrderedItem& e) { return e.id == *anchor; });
  };
  // "before" wins over "after", and with neither found the item goes last. In [a, b, c], after = b
  // gives index 2, so the key must fall between those of b and c.
  if (auto b = named(before); b != list.end())
    index = static_cast<std::size_t>(b - list.begin());
  else if (auto a = named(after); a != list.end())
    index = static_cast<std::size_t>(a - list.begin()) + 1;

  std::optional<std::string_view> lower, upper;
  if (index > 0 && list[index - 1].key) lower = *list[index - 1].key;
  if (index < list.size() && list[index].key) upper = *list[index].key;
  std::string stamp = next_stamp();
  auto key = proto::pin_order_key_between(lower, upper, stamp);
  if (!key) return std::unexpected(DocError::schema(key.error().display()));
  return std::pair{std::move(*key), std::move(stamp)};
}

// Section changes are handed on. For pins, the checks come first, so a refused pin writes nothing;
// then the session's row gets a key between its new neighbours, and no other pin is rewritten.
DocResult<void> RegistryDoc::change_sidebar_pin(const proto::SidebarPinChange& change) {
  if (const auto* section = std::get_if<proto::SidebarPinChange::Section>(&change.change))
    return change_sidebar_section(section->change);

  std::string session;
  if (const auto* pin = std::get_if<proto::SidebarPinChange::Pin>(&change.change)) session = pin->session_id;
  if (const auto* move = std::get_if<proto::SidebarPinChange::Move>(&change.change)) session = move->session_id;
  if (const auto* unpin = std::get_if<proto::SidebarPinChange::Unpin>(&change.change)) session = unpin->session_id;
  if (!is_valid_sidebar_id(session)) return std::unexpected(DocError::schema("Invalid pinned session ID"));

  std::vector<std::string> pins;
  if (auto prefs = sidebar_preferences()) pins = std::move(prefs->pinned_session_ids);
  const bool pinned = std::find(pins.begin(), pins.end(), session) != pins.end();
  const bool is_pin = std::holds_alternative<proto::SidebarPinChange::Pin>(change.change);
  if (is_pin) {
    // Pinning again at the limit is allowed because it adds nothing: with 200 pins, a 201st is
    // refused but one of the 200 can still be pinned anew.
    if (!pinned && pins.size() >= kMaxPins) return std::unexpected(DocError::schema("You can pin up to 200 sessions"));
    // Only pinning needs the chat to exist. Unpinning must work without it, since
    // reconcile_sidebar_pins() removes pins of vanished sessions this way.
    if (!cached_row("chats", session)) return std::unexpected(DocError::schema("Session no longer exists"));
  }

  ensure_sidebar_initialized();
  observe_row_clocks("sidebarLocations", session);
  observe_row_clocks("sidebarPins", session);

  if (std::holds_alternative<proto::SidebarPinChange::Unpin>(change.change)) {
    // Both rows end up saying "not pinned", so the answer is the same whichever write counts as
    // later.
    if (pinned) set_sidebar_location(session, "");
    set_row_field("sidebarPins", session, OpKind::Upsert, fields({{"pinned", json_bool(false)}}));
    return {};
  }
  // Moving a session that isn't pinned succeeds without placing it.
  if (!is_pin && !pinned) return {};

  std::vector<OrderedItem> ordered = ordered_sidebar_pins();
  std::vector<std::string> projected = pins;
  change.project(projected);
  // The returned views point into "ordered", which must stay alive and unchanged until the new key
  // is made.
  auto key_of = [&](const std::string& id) -> std::optional<std::string_view> {
    for (const OrderedItem& item : ordered)
      if (item.id == id) return item.key ? std::optional<std::string_view>(*item.key) : std::nullopt;
    return std::nullopt;
  };
  std::optional<std::string_view> lower, upper;
  // The change is tried on a copy of the list and the neighbours are read from there. If c moves
  // between a and b, [a, b, c] becomes [a, c, b], and the bounds are the keys of a and b. An end
  // of the list leaves its side open.
  auto at = std::find(projected.begin(), projected.end(), session);
  if (at != projected.end()) {
    if (at != projected.begin()) lower = key_of(*(at - 1));
    if (at + 1 != projected.end()) upper = key_of(*(at + 1));
  }
  std::string stamp = next_stamp();
  auto key = proto::pin_order_key_between(lower, upper, stamp);
  if (!key) return std::unexpected(DocError::schema(key.error().display()));
  FieldMap set = fields({{"orderKey", json_string(*key)}});
  // A move writes the key alone. Rows merge by field, so leaving "pinned" untouched keeps a move
  // from undoing an unpin made elsewhere at the same time.
  if (is_pin) {
    set.insert_or_assign("pinned", json_bool(true));
    set_sidebar_location(session, "pinned");
  }
  std::vector<RowOp> ops;
  ops.push_back(RowOp{"sidebarPins", session, OpKind::Upsert, std::move(set), std::move(stamp), std::nullopt});
  commit_local_ops(std::move(ops));
  return {};
}

// Unpins sessions that have no chat any more. The result is true if the sidebar row was missing at
// the start or a pin was removed, and false when disabled or when there was nothing to do.
DocResult<bool> RegistryDoc::reconcile_sidebar_pins(bool enabled) {
  if (!enabled) return false;
  auto chats = TAVIK_TRY(read_chats());
  // Has to be read before the next call, which creates the row.
  const bool had_preferences = cached_row("preferences", "sidebarPins").has_value();
  ensure_sidebar_initialized();
  std::set<std::string, std::less<>> known;
  for (proto::Chat& c : chats) known.insert(std::move(c.id));
  bool removed = false;
  for (const OrderedItem& pin : sidebar_pins_to_drop(ordered_sidebar_pins(), known)) {
    TAVIK_TRY(change_sidebar_pin(proto::SidebarPinChange{proto::SidebarPinChange::Unpin{pin.id}}));
    removed = true;
  }
  return !had_preferences || removed;
}

}  // namespace tavik::doc
