// Named, collapsible sections of the sidebar and the sessions placed in
// them. A section row is never removed, only marked deleted, so a deleted
// section id stays deleted on every device.
#include <algorithm>

#include "doc/registry_doc.hpp"
#include "proto/unicode.hpp"

namespace tavik::doc {

namespace {

using Change = proto::SidebarSectionChange;

constexpr std::size_t kMaxSectionNameChars = 120;

// Trimming serves only the test for emptiness; blanks at the ends still count. The limit is in
// decoded characters, not bytes, so 120 pass and 121 fail whatever their size.
bool is_valid_section_name(std::string_view name) {
  if (proto::unicode::trim(name).empty()) return false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < name.size(); pos += proto::unicode::decode(name, pos).size)
    if (++chars > kMaxSectionNameChars) return false;
  return true;
}

bool valid_anchor(const std::optional<std::string>& anchor, bool (*valid)(std::string_view)) {
  return !anchor || valid(*anchor);
}

// A section's name as it is kept: nothing in it that would not show or
// would move the text around it, and every white space a blank, so that it
// never breaks its line. Blanks stay where they were, at its ends too.
std::string shown_name(std::string_view name) {
  const std::string shown = proto::unicode::display_text(name);
  std::string out;
  out.reserve(shown.size());
  // Each white space character left by display_text becomes one blank of one byte, so three in a
  // row stay three and the reserved size is enough.
  for (std::size_t pos = 0; pos < shown.size();) {
    const proto::unicode::Char ch = proto::unicode::decode(shown, pos);
    if (proto::unicode::is_white_space(ch.code))
      out += ' ';
    else
      out.append(shown, pos, ch.size);
    pos += ch.size;
  }
  return out;
}

// The change with the names it gives as they are kept.
Change with_shown_names(Change change) {
  std::visit(
      [](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Change::Create> || std::is_same_v<T, Change::Rename>) {
          c.name = shown_name(c.name);
        } else if constexpr (std::is_same_v<T, Change::Import>) {
          for (proto::SidebarSection& s : c.sections) s.name = shown_name(s.name);
        }
      },
      change.change);
  return change;
}

// The refusal of a request that fails its check, or none.
std::optional<std::string_view> check(const Change& change) {
  // Tests form alone and reads no rows, so a request that passes can still name a section that is
  // gone. The views returned point at string literals and outlive the change.
  return std::visit(
      [](const auto& c) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Change::Create> || std::is_same_v<T, Change::Rename>) {
          if (!is_valid_section_id(c.id) || !is_valid_section_name(c.name)) return "Invalid section name or ID";
        } else if constexpr (std::is_same_v<T, Change::Collapse> || std::is_same_v<T, Change::Delete>) {
          if (!is_valid_section_id(c.id)) return "Invalid section ID";
        } else if constexpr (std::is_same_v<T, Change::Assign>) {
          if (!is_valid_sidebar_id(c.session_id) || !valid_anchor(c.section_id, is_valid_section_id) ||
              !valid_anchor(c.before, is_valid_sidebar_id) || !valid_anchor(c.after, is_valid_sidebar_id))
            return "Invalid section membership";
        } else if constexpr (std::is_same_v<T, Change::Import>) {
          for (const proto::SidebarSection& s : c.sections) {
            if (!is_valid_section_id(s.id) || !is_valid_section_name(s.name)) return "Invalid section import";
            for (const std::string& session : s.session_ids)
              if (!is_valid_sidebar_id(session)) return "Invalid section import";
          }
        } else {
          // Move is the alternative left here. A new one would fall into this branch too unless it
          // gets its own.
          if (!is_valid_section_id(c.id) || !valid_anchor(c.before, is_valid_section_id) ||
              !valid_anchor(c.after, is_valid_section_id))
            return "Invalid section move";
        }
        return std::nullopt;
      },
      change.change);
}

}  // namespace

// Stricter than asking cached_row, which also finds rows marked deleted. A row whose deleted field
// is absent or not a boolean counts as existing.
bool RegistryDoc::section_exists(std::string_view section_id) const {
  auto row = cached_row("sidebarSections", section_id);
  if (!row) return false;
  auto deleted = row->fields.find("deleted");
  return !(deleted != row->fields.end() && deleted->second->is_bool() && deleted->second->as_bool());
}

// Expects the caller to have checked the section and the session. It does not write the pin row:
// Assign clears the pin first, and Import passes over pinned sessions.
DocResult<void> RegistryDoc::assign_to_section(std::string_view session_id, std::string_view section_id,
                                               const std::optional<std::string>& before,
                                               const std::optional<std::string>& after) {
  observe_row_clocks("sidebarLocations", session_id);
  observe_row_clocks("sidebarPins", session_id);
  // Gives the new order key first and the stamp second, which goes where Create puts next_stamp().
  // A failure returns here, before the op is built or committed.
  auto placed = TAVIK_TRY(place_in_order("sidebarLocations", sidebar_section_members(section_id), session_id, before,
                                         after));
  std::vector<RowOp> ops;
  ops.push_back(RowOp{"sidebarLocations", std::string(session_id), OpKind::Upsert,
                      fields({{"location", json_string(section_id)}, {"orderKey", json_string(placed.first)}}),
                      std::move(placed.second), std::nullopt});
  commit_local_ops(std::move(ops));
  return {};
}

// Rename, Collapse and Move on a section that is missing or deleted succeed and write nothing,
// while Assign reports an error. Assign and Import are built from simpler requests and call this
// method again for them.
DocResult<void> RegistryDoc::change_sidebar_section(const Change& given) {
  // Names are counted as given, and must still show something once cleaned.
  if (auto refusal = check(given)) return std::unexpected(DocError::schema(std::string(*refusal)));
  const Change change = with_shown_names(given);
  if (auto refusal = check(change)) return std::unexpected(DocError::schema(std::string(*refusal)));
  // Comes after both checks, so a refused request does not set up the sidebar.
  ensure_sidebar_initialized();

  if (const auto* c = std::get_if<Change::Create>(&change.change)) {
    // Finds deleted rows too, so creating an id twice changes nothing and a deleted section cannot
    // come back this way.
    if (cached_row("sidebarSections", c->id)) return {};
    // Taken once, so that createdAt and the op's own stamp are equal. The row starts without an
    // orderKey; a Move writes one.
    std::string stamp = next_stamp();
    std::vector<RowOp> ops;
    ops.push_back(RowOp{"sidebarSections", c->id, OpKind::Upsert,
                        fields({{"name", json_string(c->name)},
                                {"collapsed", json_bool(false)},
                                {"deleted", json_bool(false)},
                                {"createdAt", json_string(stamp)}}),
                        stamp, std::nullopt});
    commit_local_ops(std::move(ops));
    return {};
  }
  if (const auto* c = std::get_if<Change::Rename>(&change.change)) {
    if (!section_exists(c->id)) return {};
    observe_row_clocks("sidebarSections", c->id);
    set_row_field("sidebarSections", c->id, OpKind::Upsert, fields({{"name", json_string(c->name)}}));
    return {};
  }
  if (const auto* c = std::get_if<Change::Collapse>(&change.change)) {
    if (!section_exists(c->id)) return {};
    observe_row_clocks("sidebarSections", c->id);
    set_row_field("sidebarSections", c->id, OpKind::Upsert, fields({{"collapsed", json_bool(c->collapsed)}}));
    return {};
  }
  if (const auto* c = std::get_if<Change::Delete>(&change.change)) {
    // There is no section_exists test here: the mark is also written for an id without a known
    // row, or one deleted before. The location rows of its sessions are not touched by this
    // branch.
    observe_row_clocks("sidebarSections", c->id);
    set_row_field("sidebarSections", c->id, OpKind::Upsert, fields({{"deleted", json_bool(true)}}));
    return {};
  }
  if (const auto* c = std::get_if<Change::Move>(&change.change)) {
    if (!section_exists(c->id)) return {};
    observe_row_clocks("sidebarSections", c->id);
    std::vector<OrderedItem> list;
    for (auto& [row, key] : ordered_sidebar_sections()) list.push_back(OrderedItem{row.id, std::move(key)});
    auto placed = TAVIK_TRY(place_in_order("sidebarSections", std::move(list), c->id, c->before, c->after));
    std::vector<RowOp> ops;
    ops.push_back(RowOp{"sidebarSections", c->id, OpKind::Upsert, fields({{"orderKey", json_string(placed.first)}}),
                        std::move(placed.second), std::nullopt});
    commit_local_ops(std::move(ops));
    return {};
  }
  if (const auto* c = std::get_if<Change::Assign>(&change.change)) {
    // Both refusals come before the pin is written, so a refused assignment leaves it as it was.
    if (c->section_id && !section_exists(*c->section_id))
      return std::unexpected(DocError::schema("Section no longer exists"));
    if (!cached_row("chats", c->session_id)) return std::unexpected(DocError::schema("Session no longer exists"));
    // A session placed in a section, or taken out of one, is not pinned.
    observe_row_clocks("sidebarPins", c->session_id);
    set_row_field("sidebarPins", c->session_id, OpKind::Upsert, fields({{"pinned", json_bool(false)}}));
    if (!c->section_id) {
      set_sidebar_location(c->session_id, "");
      return {};
    }
    TAVIK_TRY(assign_to_section(c->session_id, *c->section_id, c->before, c->after));
    // The receiving section opens.
    return change_sidebar_section(Change{Change::Collapse{*c->section_id, false}});
  }
  // Every other alternative has returned by now. std::get throws if a new one is added without a
  // branch above.
  const auto& import = std::get<Change::Import>(change.change);
  for (const proto::SidebarSection& section : import.sections) {
    // A known id skips the whole section with its sessions, even if it is marked deleted, so a
    // repeated import does not undo later changes.
    if (cached_row("sidebarSections", section.id)) continue;
    TAVIK_TRY(change_sidebar_section(Change{Change::Create{section.id, section.name}}));
    for (const std::string& session : section.session_ids) {
      // Existing placements win: a session with a location row stays where it is, and one without
      // a chat row is passed over without an error.
      if (cached_row("sidebarLocations", session) || !cached_row("chats", session)) continue;
      // The pins are read anew for each session. A pinned one stays pinned and out of the section,
      // unlike in Assign, which unpins.
      auto pins = ordered_sidebar_pins();
      if (std::any_of(pins.begin(), pins.end(), [&](const OrderedItem& p) { return p.id == session; })) continue;
      TAVIK_TRY(assign_to_section(session, section.id, std::nullopt, std::nullopt));
    }
    // Create always writes collapsed as false, so the imported state needs a write of its own,
    // once the row exists, as Collapse passes over a missing section.
    TAVIK_TRY(change_sidebar_section(Change{Change::Collapse{section.id, section.collapsed}}));
  }
  return {};
}

}  // namespace tavik::doc
