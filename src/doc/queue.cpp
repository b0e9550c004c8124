/*
 * Keeps the messages that wait for a chat's agent in a movable list of the session's CRDT
 * document, one map container per message. Reading copies the whole list and drops or repairs
 * damaged entries. A change goes by message id: the element is looked up, checked to be still at
 * its index where the index matters, then edited, moved or removed, and the document is committed.
 * The changing methods do all this under queue_lock_; the two that also touch the message list
 * take the lock_changes guard second, and that order must stay the same.
 */
#include "doc/queue.hpp"

#include <algorithm>
#include <limits>

#include "doc/schema.hpp"
#include "proto/unicode.hpp"

namespace tavik::doc {

namespace {

constexpr std::string_view kQueue = "queue";
constexpr std::string_view kMessages = "messages";

using proto::unicode::trim;

// Where a queued message stands: its index and its container, so a removal
// or move can check that the element is still the one that was found.
struct Located {
  // Position at the time of the lookup; it goes stale when another device's change shifts the
  // list.
  std::size_t index = 0;
  // The element's identity, which stays the same when its index shifts.
  crdt::ContainerID container;
  crdt::Map map;
};

// The pointer leads into `map` and is valid only as long as that map lives unchanged.
const crdt::Value* member(const crdt::Value::Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Its lease and device ids are empty and its time is 0; what counts is that a gate is present,
// since take_queued gives out no gated message.
QueueDeliveryGate review_required_fallback() {
  return QueueDeliveryGate{QueueDeliveryGate::ReviewRequired{}};
}

// One stored message by the reader rules: an entry without a usable id or
// text is left out; other damaged keys fall back to their defaults, and a
// gate that cannot be read holds the message for review rather than freeing it.
std::optional<QueuedMessage> read_queued_message(const crdt::Value& element) {
  if (!element.is_map()) return std::nullopt;
  const auto& map = element.as_map();
  const crdt::Value* id = member(map, "id");
  const crdt::Value* text = member(map, "text");
  if (!id || !id->is_string() || trim(id->as_string()).empty()) return std::nullopt;
  if (!text || !text->is_string() || trim(text->as_string()).empty()) return std::nullopt;
  QueuedMessage m;
  // The id is trimmed but the text is kept as stored: id " a " reads as "a", text " hi " stays "
  // hi ".
  m.id = std::string(trim(id->as_string()));
  m.text = text->as_string();
  if (const crdt::Value* v = member(map, "issuedBy"); v && v->is_string()) m.issued_by = v->as_string();
  if (const crdt::Value* v = member(map, "issuedAt"); v && v->is_int()) m.issued_at = v->as_int();
  if (const crdt::Value* v = member(map, "attachments"); v && v->is_list()) {
    const auto& list = v->as_list();
    // All or nothing: a list such as ["a", 3] gives no attachments at all rather than a partial
    // set.
    if (std::all_of(list.begin(), list.end(), [](const crdt::Value& a) { return a.is_string(); }))
      for (const crdt::Value& a : list) m.attachments.push_back(a.as_string());
  }
  if (const crdt::Value* v = member(map, "holdForTurnEnd"); v && v->is_bool())
    m.hold_for_turn_end = v->as_bool();
  if (const crdt::Value* v = member(map, "editedAt"); v && v->is_int()) m.edited_at = v->as_int();
  // A null gate counts as no gate, while any other value that fails to parse falls back to review.
  if (const crdt::Value* v = member(map, "deliveryGate"); v && !v->is_null()) {
    json::Value j = to_json(*v);
    auto gate = json::read_value<QueueDeliveryGate>(*j);
    m.delivery_gate = gate ? std::move(*gate) : review_required_fallback();
  }
  return m;
}

// Ids compare as the reader shows them (trimmed), so a message stored with
// a padded id can still be found, taken and removed.
std::optional<Located> find_queued(const crdt::Doc& doc, const crdt::MovableList& queue,
                                   std::string_view id) {
  const std::string_view wanted = trim(id);
  // The shallow value names child containers by id without their contents, so a lookup reads just
  // the "id" of each map it passes.
  const crdt::Value shallow = queue.shallow_value();
  if (!shallow.is_list()) return std::nullopt;
  const auto& items = shallow.as_list();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const crdt::Value& item = items[i];
    // Skipped elements still count in `i`, so the index returned fits the real list. With
    // duplicate ids the first one wins.
    if (!item.is_container() || item.as_container().kind != crdt::ContainerKind::Map) continue;
    auto map = doc.get_map(item.as_container());
    if (!map) continue;
    auto stored = map->get("id");
    if (stored && stored->is_string() && trim(stored->as_string()) == wanted)
      return Located{i, item.as_container(), std::move(*map)};
  }
  return std::nullopt;
}

// Changes from other devices arrive without the queue lock; right before a
// positional change, make sure the element found is still where it was.
bool still_at(const crdt::MovableList& queue, const Located& found) {
  // Compares container ids, not message ids, so a different element that carries the same message
  // id does not pass.
  auto v = queue.get(found.index);
  return v && v->is_container() && v->as_container() == found.container;
}

// Looks up again when the element moved between lookup and check. After three misses it gives
// none, which callers treat like an unknown id.
std::optional<Located> locate_for_change(const crdt::Doc& doc, const crdt::MovableList& queue,
                                         std::string_view id) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto found = find_queued(doc, queue, id);
    if (!found || still_at(queue, *found)) return found;
  }
  return std::nullopt;
}

// Refuses what read_queued_message would leave out, so a message that could never be read back is
// not written.
[[nodiscard]] DocResult<void> validate(const QueuedMessage& m) {
  if (trim(m.id).empty()) return std::unexpected(DocError::schema("queued message id required"));
  if (trim(m.text).empty()) return std::unexpected(DocError::schema("queued message text required"));
  return {};
}

crdt::Value string_list(const std::vector<std::string>& strings) {
  crdt::Value::List list;
  list.reserve(strings.size());
  for (const std::string& s : strings) list.emplace_back(s);
  return crdt::Value(std::move(list));
}

}  // namespace

// Left-out entries close the gap: with a damaged element at list index 0, the first message
// returned sits at index 1 of the stored list.
std::vector<QueuedMessage> SessionDoc::read_queue() const {
  std::vector<QueuedMessage> out;
  const crdt::Value deep = doc_.get_movable_list(kQueue).deep_value();
  if (!deep.is_list()) return out;
  for (const crdt::Value& element : deep.as_list())
    if (auto m = read_queued_message(element)) out.push_back(std::move(*m));
  return out;
}

namespace {

// The caller holds queue_lock_, passes an index no greater than the queue's size, and commits
// afterwards.
[[nodiscard]] DocResult<void> write_queued_message(crdt::MovableList queue, std::size_t index,
                                                   const QueuedMessage& m) {
  std::optional<crdt::Value> gate;
  if (m.delivery_gate) gate = to_plain(*m.delivery_gate);
  auto map = TAVIK_TRY(queue.insert_container(index, crdt::ContainerKind::Map)).map();
  TAVIK_TRY(map.set("id", m.id));
  TAVIK_TRY(map.set("text", m.text));
  TAVIK_TRY(map.set("issuedBy", m.issued_by));
  TAVIK_TRY(map.set("issuedAt", m.issued_at));
  // From here on, keys at their default are not written; the reader gives the same default for an
  // absent key.
  if (!m.attachments.empty()) TAVIK_TRY(map.set("attachments", string_list(m.attachments)));
  if (m.hold_for_turn_end) TAVIK_TRY(map.set("holdForTurnEnd", true));
  if (m.edited_at) TAVIK_TRY(map.set("editedAt", *m.edited_at));
  if (gate) TAVIK_TRY(map.set("deliveryGate", *gate));
  return {};
}

}  // namespace

DocResult<void> SessionDoc::push_queued(const QueuedMessage& message) const {
  TAVIK_TRY(validate(message));
  std::lock_guard lock(queue_lock_);
  auto queue = doc_.get_movable_list(kQueue);
  TAVIK_TRY(write_queued_message(queue, queue.size(), message));
  commit();
  return {};
}

DocResult<void> SessionDoc::insert_queued(std::size_t index, const QueuedMessage& message) const {
  TAVIK_TRY(validate(message));
  std::lock_guard lock(queue_lock_);
  auto queue = doc_.get_movable_list(kQueue);
  // An index past the end appends: 9 in a queue of 3 becomes 3.
  TAVIK_TRY(write_queued_message(queue, std::min(index, queue.size()), message));
  commit();
  return {};
}

DocResult<bool> SessionDoc::move_queued(std::string_view id, std::size_t index) const {
  std::lock_guard lock(queue_lock_);
  auto queue = doc_.get_movable_list(kQueue);
  auto found = locate_for_change(doc_, queue, id);
  if (!found) return false;
  // A move adds no element, so the last target is size - 1, not size as for an insert: 9 in a
  // queue of 3 becomes 2.
  const std::size_t target = std::min(index, queue.size() - 1);
  if (found->index == target) return false;
  TAVIK_TRY(queue.move(found->index, target));
  commit();
  return true;
}

// None means that the id was not found, that a gate holds the message, or that the entry was
// unreadable; an unreadable one is still removed from the queue.
DocResult<std::optional<QueuedMessage>> SessionDoc::take_queued(std::string_view id) const {
  std::lock_guard lock(queue_lock_);
  auto queue = doc_.get_movable_list(kQueue);
  auto found = locate_for_change(doc_, queue, id);
  if (!found) return std::nullopt;
  // Read before the removal, while the element is still part of the list.
  auto message = read_queued_message(found->map.deep_value());
  if (message && message->delivery_gate) return std::nullopt;
  TAVIK_TRY(queue.remove(found->index));
  commit();
  return message;
}

// Takes no lock itself, so that methods already holding queue_lock_ can call it. A gate does not
// prevent the removal.
DocResult<bool> SessionDoc::remove_queued_locked(std::string_view id) const {
  auto queue = doc_.get_movable_list(kQueue);
  auto found = locate_for_change(doc_, queue, id);
  if (!found) return false;
  TAVIK_TRY(queue.remove(found->index));
  commit();
  return true;
}

// Moves a message from the queue to the message list under one commit. Repeating the call is
// harmless: with the entry present and the queue element gone, nothing changes and nothing is
// committed.
DocResult<void> SessionDoc::push_message_from_queue(const SessionMessageEntry& entry) const {
  std::lock_guard lock(queue_lock_);
  auto guard = lock_changes();
  bool changed = false;
  auto edit = [&]() -> DocResult<void> {
    if (!has_entry(entry.id)) {
      // Set before the step that can fail, so that whatever it wrote by then is still committed
      // below. Appending comes before removing, so a failed append leaves the message queued.
      changed = true;
      TAVIK_TRY(append_message(entry));
    }
    auto queue = doc_.get_movable_list(kQueue);
    if (auto found = locate_for_change(doc_, queue, entry.id)) {
      changed = true;
      TAVIK_TRY(queue.remove(found->index));
    }
    return {};
  };
  auto edited = edit();
  if (changed) commit();
  return edited;
}

DocResult<bool> SessionDoc::return_message_to_queue(std::string_view entry_id, const QueuedMessage& message) const {
  TAVIK_TRY(validate(message));
  std::lock_guard lock(queue_lock_);
  auto guard = lock_changes();
  crdt::List messages = doc_.get_list(kMessages);
  // The entry was written last, so it is looked for from the end.
  std::optional<std::size_t> at;
  // With 3 messages this visits 2, 1, 0. The entry id must match exactly here, without the
  // trimming used for queue ids.
  for (std::size_t i = messages.size(); i-- > 0 && !at;) {
    const auto item = messages.get(i);
    if (!item || !item->is_container() || item->as_container().kind != crdt::ContainerKind::Map) continue;
    const auto map = doc_.get_map(item->as_container());
    if (!map) continue;
    const auto id = map->get("id");
    if (id && id->is_string() && id->as_string() == entry_id) at = i;
  }
  if (!at) return false;
  auto edit = [&]() -> DocResult<void> {
    TAVIK_TRY(messages.remove(*at));
    auto queue = doc_.get_movable_list(kQueue);
    // Index 0 puts the message back at the head. If its id is already queued, that element stays
    // as it is and no second one is made.
    if (!find_queued(doc_, queue, message.id)) TAVIK_TRY(write_queued_message(queue, 0, message));
    return {};
  };
  auto edited = edit();
  // Runs even when the edit failed, so a removal already made does not stay pending; the error is
  // returned after it.
  commit();
  if (!edited) return std::unexpected(std::move(edited.error()));
  return true;
}

DocResult<bool> SessionDoc::remove_queued(std::string_view id) const {
  std::lock_guard lock(queue_lock_);
  return remove_queued_locked(id);
}

DocResult<bool> SessionDoc::set_queued_text(std::string_view id, std::string_view text,
                                            std::int64_t edited_at) const {
  std::lock_guard lock(queue_lock_);
  // Blank text deletes the message, and the result then tells whether one was removed.
  if (trim(text).empty()) return remove_queued_locked(id);
  // A plain lookup is enough, because the edit goes through the map itself and not through an
  // index that may shift.
  auto found = find_queued(doc_, doc_.get_movable_list(kQueue), id);
  if (!found) return false;
  // Unchanged text leaves editedAt alone and commits nothing.
  if (auto stored = found->map.get("text"); stored && stored->is_string() && stored->as_string() == text)
    return false;
  TAVIK_TRY(found->map.set("text", text));
  TAVIK_TRY(found->map.set("editedAt", edited_at));
  commit();
  return true;
}

// No gate given means the key is removed, which frees the message for take_queued. True means the
// message was found, even if the gate is the same as before.
DocResult<bool> SessionDoc::set_queued_delivery_gate(std::string_view id,
                                                     std::optional<QueueDeliveryGate> gate) const {
  std::optional<crdt::Value> stored;
  if (gate) stored = to_plain(*gate);
  std::lock_guard lock(queue_lock_);
  auto found = find_queued(doc_, doc_.get_movable_list(kQueue), id);
  if (!found) return false;
  if (stored)
    TAVIK_TRY(found->map.set("deliveryGate", std::move(*stored)));
  else
    TAVIK_TRY(found->map.remove("deliveryGate"));
  commit();
  return true;
}

// An absent text or attachment list means "leave as is"; a blank text deletes the message,
// whatever the attachments are.
DocResult<bool> SessionDoc::finish_queued_edit_with_attachments(
    std::string_view id, std::optional<std::string> text, std::optional<std::vector<std::string>> attachments,
    std::int64_t edited_at) const {
  std::lock_guard lock(queue_lock_);
  if (text && trim(*text).empty()) return remove_queued_locked(id);
  auto found = find_queued(doc_, doc_.get_movable_list(kQueue), id);
  if (!found) return false;
  crdt::Map& map = found->map;
  if (text) {
    auto stored = map.get("text");
    if (!stored || !stored->is_string() || stored->as_string() != *text) {
      TAVIK_TRY(map.set("text", std::move(*text)));
      TAVIK_TRY(map.set("editedAt", edited_at));
    }
  }
  if (attachments) {
    // An empty list is written too and clears earlier attachments. Unlike text, attachments are
    // not compared with the stored ones, so giving them always updates editedAt.
    TAVIK_TRY(map.set("attachments", string_list(*attachments)));
    TAVIK_TRY(map.set("editedAt", edited_at));
  }
  // The gate goes last: if an earlier write fails, the method returns with the message still held.
  TAVIK_TRY(map.remove("deliveryGate"));
  commit();
  return true;
}

}  // namespace tavik::doc
