/*
 * Judges commands against a given context and stores them as maps in the session document's
 * "commands" list. Queueing appends a map, reading decodes the list through a cache, and the
 * status and removal methods look for a map by its "id" field. The input method walks the parts of
 * the "messages" entries instead. Methods that write end with one commit, reached only when the
 * steps before it succeeded.
 */
#include "doc/commands.hpp"

#include <array>
#include <limits>

#include "base/log.hpp"
#include "doc/schema.hpp"

namespace tavik::doc {

namespace {

constexpr std::string_view kLog = "tavik_doc::commands";
constexpr std::string_view kCommands = "commands";

// read_commands hands this to cached_read as its decoder. An entry that fails to decode is logged
// and yields none rather than an error.
std::optional<SessionCommandEntry> decode_command_or_skip(const json::Node& value, const SessionDoc&) {
  auto command = json::read_value<SessionCommandEntry>(value);
  if (!command) {
    TAVIK_LOG_WARN(kLog, "skipping malformed command entry", {"error", command.error().display()});
    return std::nullopt;
  }
  return std::move(*command);
}

// The range is tested by subtraction before adding, because signed overflow is undefined in C++.
// With a = max - 10 and b = 86,400,000, a exceeds max - b, so the result is max.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b)
    return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

}  // namespace

std::string_view SessionCommandPayload::kind() const {
  // Indexed by the variant's active alternative, so the order must stay Run, Steer, Interrupt,
  // RespondInput. The names repeat the tags in the payload's JSON description.
  static constexpr std::array<std::string_view, 4> kNames = {"run", "steer", "interrupt", "respondInput"};
  return kNames[value.index()];
}

CommandVerdict evaluate_command(const SessionCommandEntry& command, const CommandContext& context) {
  if (context.already_processed) {
    // An unset callable skips this check, while a callable that returns none counts the same as
    // true.
    const std::optional<bool> processed = context.already_processed(command.id);
    if (!processed || *processed) return CommandVerdict::AlreadyProcessed;
  }
  // Saturating, so an "issuedAt" near the end of the range cannot wrap into a
  // deadline in the past.
  const std::int64_t deadline =
      command.expires_at ? *command.expires_at : saturating_add(command.issued_at, kCommandLifetimeMs);
  // The deadline itself is already too late: a command issued at 1,000 without expires_at has the
  // deadline 86,401,000 and still passes at 86,400,999.
  if (context.now_millis >= deadline) return CommandVerdict::Expired;
  if (!command.payload.is_interrupt()) return CommandVerdict::Execute;
  // An older pending interrupt gives way to a newer one: of two issued at 100 and 200, the first
  // is superseded. The comparison is strict, so two with the same time do not cancel each other
  // out.
  for (const SessionCommandEntry& other : context.all_commands) {
    if (other.id != command.id && other.payload.is_interrupt() &&
        other.status == SessionCommandStatus::Pending && other.issued_at > command.issued_at)
      return CommandVerdict::Superseded;
  }
  if (!command.based_on || !command.based_on->turn_id) return CommandVerdict::Execute;
  const std::string& turn = *command.based_on->turn_id;
  if (context.latest_entry_id && *context.latest_entry_id == turn) return CommandVerdict::Execute;
  // The interrupt aimed at a turn that is over.
  return context.turn_over && context.turn_over(turn) ? CommandVerdict::Superseded : CommandVerdict::Execute;
}

DocResult<void> SessionDoc::queue_command(const SessionCommandEntry& command) const {
  // Everything is converted before the document is touched.
  const crdt::Value payload = to_plain(command.payload);
  std::optional<crdt::Value> based_on;
  if (command.based_on) based_on = to_plain(*command.based_on);

  auto map = TAVIK_TRY(doc_.get_list(kCommands).push_container(crdt::ContainerKind::Map)).map();
  TAVIK_TRY(map.set("id", command.id));
  TAVIK_TRY(map.set("kind", command.payload.kind()));
  TAVIK_TRY(map.set("payload", payload));
  TAVIK_TRY(map.set("issuedBy", command.issued_by));
  TAVIK_TRY(map.set("issuedAt", command.issued_at));
  // An absent optional gets no key at all. The resolution is not written here; set_command_status
  // adds it.
  if (based_on) TAVIK_TRY(map.set("basedOn", *based_on));
  if (command.expires_at) TAVIK_TRY(map.set("expiresAt", *command.expires_at));
  TAVIK_TRY(map.set("status", json::name_of(command.status)));
  commit();
  return {};
}

std::vector<SessionCommandEntry> SessionDoc::read_commands() const {
  return cached_read<SessionCommandEntry>(kCommands, command_cache_, *command_changes_, command_cache_bytes_,
                                          true, &decode_command_or_skip);
}

DocResult<void> SessionDoc::set_command_status(std::string_view command_id, SessionCommandStatus status,
                                               std::optional<std::string> resolution) const {
  // The shallow value holds references to child containers instead of their contents, so each map
  // is opened through doc_ and only its "id" is read until one matches. Elements of another shape
  // are skipped. If ids repeat, the first match is the one updated.
  const crdt::Value shallow = doc_.get_list(kCommands).shallow_value();
  if (shallow.is_list()) {
    for (const crdt::Value& item : shallow.as_list()) {
      if (!item.is_container() || item.as_container().kind != crdt::ContainerKind::Map) continue;
      auto map = doc_.get_map(item.as_container());
      if (!map) continue;
      auto id = map->get("id");
      if (!id || !id->is_string() || id->as_string() != command_id) continue;
      TAVIK_TRY(map->set("status", json::name_of(status)));
      // Without a new resolution, one stored earlier stays.
      if (resolution) TAVIK_TRY(map->set("resolution", std::move(*resolution)));
      commit();
      return {};
    }
  }
  // An unknown id is an error here, while remove_pending_command answers false for it.
  return std::unexpected(DocError::schema("command " + std::string(command_id) + " not found"));
}

DocResult<bool> SessionDoc::remove_pending_command(std::string_view command_id) const {
  auto commands = doc_.get_list(kCommands);
  const crdt::Value shallow = commands.shallow_value();
  if (!shallow.is_list()) return false;
  const auto& items = shallow.as_list();
  // The index comes from the snapshot and still fits the live list at the removal, because this
  // loop removes nothing before the match and returns straight after it.
  for (std::size_t at = 0; at < items.size(); ++at) {
    const crdt::Value& item = items[at];
    if (!item.is_container() || item.as_container().kind != crdt::ContainerKind::Map) continue;
    auto map = doc_.get_map(item.as_container());
    if (!map) continue;
    auto id = map->get("id");
    if (!id || !id->is_string() || id->as_string() != command_id) continue;
    auto status = map->get("status");
    // A command that has moved past pending stays in the list, as does one whose status is missing
    // or not a string.
    if (!status || !status->is_string() || status->as_string() != json::name_of(SessionCommandStatus::Pending))
      return false;
    TAVIK_TRY(commands.remove(at));
    commit();
    return true;
  }
  return false;
}

DocResult<bool> SessionDoc::resolve_input(std::string_view request_id,
                                          const std::vector<proto::UserInputAnswer>& answers) const {
  const crdt::Value stored_answers = to_plain(answers);
  const crdt::Value entries = doc_.get_list("messages").shallow_value();
  if (!entries.is_list()) return false;
  // The search goes down level by level: entry map, its "parts" list, then each part map. A level
  // that is missing or of another kind is passed over and does not end the search.
  for (const crdt::Value& entry_ref : entries.as_list()) {
    if (!entry_ref.is_container() || entry_ref.as_container().kind != crdt::ContainerKind::Map) continue;
    auto entry = doc_.get_map(entry_ref.as_container());
    if (!entry) continue;
    auto parts_ref = entry->get("parts");
    if (!parts_ref || !parts_ref->is_container() ||
        parts_ref->as_container().kind != crdt::ContainerKind::List)
      continue;
    auto parts = doc_.get_list(parts_ref->as_container());
    if (!parts) continue;
    const crdt::Value part_refs = parts->shallow_value();
    if (!part_refs.is_list()) continue;
    for (const crdt::Value& part_ref : part_refs.as_list()) {
      if (!part_ref.is_container() || part_ref.as_container().kind != crdt::ContainerKind::Map) continue;
      auto part = doc_.get_map(part_ref.as_container());
      if (!part) continue;
      auto kind = part->get("kind");
      auto id = part->get("id");
      if (!kind || !kind->is_string() || kind->as_string() != "input") continue;
      if (!id || !id->is_string() || id->as_string() != request_id) continue;
      TAVIK_TRY(part->set("resolved", true));
      TAVIK_TRY(part->set("answers", stored_answers));
      commit();
      return true;
    }
  }
  return false;
}

}  // namespace tavik::doc
