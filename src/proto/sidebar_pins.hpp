#pragma once
// Hand-ordered pins of the sidebar. Several devices may pin and reorder at
// once, so each pin carries an order key that sorts between its neighbours'
// keys instead of a list position.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace tavik::proto {

// One section of the sidebar as a section change imports it. A section
// given without sessions or without its collapsed flag has none and is open;
// the writer always gives all four keys.
struct SidebarSection {
  std::string id;
  std::string name;
  std::vector<std::string> session_ids;
  bool collapsed = false;

  friend bool operator==(const SidebarSection&, const SidebarSection&) = default;

  static constexpr auto json = json::record<SidebarSection>(
      "SidebarSection", json::field<&SidebarSection::id>("id"), json::field<&SidebarSection::name>("name"),
      json::field<&SidebarSection::session_ids>("session_ids", json::defaulted),
      json::field<&SidebarSection::collapsed>("collapsed", json::defaulted));
};

// A change of the sidebar's sections. Only `Assign` concerns the pins: a
// session assigned to a section leaves the pins.
struct SidebarSectionChange {
  struct Create {
    std::string id;
    std::string name;
    friend bool operator==(const Create&, const Create&) = default;
    static constexpr auto json =
        json::record<Create>("Create", json::field<&Create::id>("id"), json::field<&Create::name>("name"));
  };
  struct Rename {
    std::string id;
    std::string name;
    friend bool operator==(const Rename&, const Rename&) = default;
    static constexpr auto json =
        json::record<Rename>("Rename", json::field<&Rename::id>("id"), json::field<&Rename::name>("name"));
  };
  struct Collapse {
    std::string id;
    bool collapsed = false;
    friend bool operator==(const Collapse&, const Collapse&) = default;
    static constexpr auto json = json::record<Collapse>("Collapse", json::field<&Collapse::id>("id"),
                                                        json::field<&Collapse::collapsed>("collapsed"));
  };
  struct Delete {
    std::string id;
    friend bool operator==(const Delete&, const Delete&) = default;
    static constexpr auto json = json::record<Delete>("Delete", json::field<&Delete::id>("id"));
  };
  // The members keep their historical order; the JSON form puts `after`
  // before `before`, as for every other change.
  struct Assign {
    std::string session_id;
    std::optional<std::string> section_id;
    std::optional<std::string> before;
    std::optional<std::string> after;
    friend bool operator==(const Assign&, const Assign&) = default;
    static constexpr auto json =
        json::record<Assign>("Assign", json::field<&Assign::session_id>("sessionId"),
                             json::field<&Assign::section_id>("sectionId", json::optional),
                             json::field<&Assign::after>("after", json::optional_default_none),
                             json::field<&Assign::before>("before", json::optional_default_none));
  };
  struct Import {
    std::vector<SidebarSection> sections;
    friend bool operator==(const Import&, const Import&) = default;
    static constexpr auto json = json::record<Import>("Import", json::field<&Import::sections>("sections"));
  };
  struct Move {
    std::string id;
    std::optional<std::string> before;
    std::optional<std::string> after;
    friend bool operator==(const Move&, const Move&) = default;
    static constexpr auto json = json::record<Move>(
        "Move", json::field<&Move::id>("id"), json::field<&Move::after>("after", json::optional_default_none),
        json::field<&Move::before>("before", json::optional_default_none));
  };
  std::variant<Create, Rename, Collapse, Delete, Assign, Import, Move> change;

  friend bool operator==(const SidebarSectionChange&, const SidebarSectionChange&) = default;
};

// Described outside the class: `Collapse` has a member initialiser, which is
// usable only once the enclosing class is complete.
constexpr auto json_description(json::tag<SidebarSectionChange>) {
  using C = SidebarSectionChange;
  return json::internally_tagged<&C::change>(
      "SidebarSectionChange", "action", json::struct_variant<C::Create>("create", "Create"),
      json::struct_variant<C::Rename>("rename", "Rename"),
      json::struct_variant<C::Collapse>("collapse", "Collapse"),
      json::struct_variant<C::Delete>("delete", "Delete"),
      json::struct_variant<C::Assign>("assign", "Assign"),
      json::struct_variant<C::Import>("import", "Import"), json::struct_variant<C::Move>("move", "Move"));
}

struct SidebarPinChange {
  // Pins the session, or moves it when it is already pinned.
  struct Pin {
    std::string session_id;
    std::optional<std::string> after;
    std::optional<std::string> before;
    friend bool operator==(const Pin&, const Pin&) = default;
    static constexpr auto json = json::record<Pin>("Pin", json::field<&Pin::session_id>("sessionId"),
                                                   json::field<&Pin::after>("after", json::optional),
                                                   json::field<&Pin::before>("before", json::optional));
  };
  // Moves an already pinned session; does nothing for one that is not pinned.
  struct Move {
    std::string session_id;
    std::optional<std::string> after;
    std::optional<std::string> before;
    friend bool operator==(const Move&, const Move&) = default;
    static constexpr auto json = json::record<Move>("Move", json::field<&Move::session_id>("sessionId"),
                                                    json::field<&Move::after>("after", json::optional),
                                                    json::field<&Move::before>("before", json::optional));
  };
  struct Unpin {
    std::string session_id;
    friend bool operator==(const Unpin&, const Unpin&) = default;
    static constexpr auto json = json::record<Unpin>("Unpin", json::field<&Unpin::session_id>("sessionId"));
  };
  struct Section {
    SidebarSectionChange change;
    friend bool operator==(const Section&, const Section&) = default;
    static constexpr auto json = json::record<Section>("Section", json::field<&Section::change>("change"));
  };
  std::variant<Pin, Move, Unpin, Section> change;

  friend bool operator==(const SidebarPinChange&, const SidebarPinChange&) = default;

  // Applies the change to the ordered list of pinned session ids. A neighbour
  // that is not in the list is ignored: the session goes before `before`, else
  // after `after`, else at the end.
  void project(std::vector<std::string>& pinned) const;

  static constexpr auto json = json::internally_tagged<&SidebarPinChange::change>(
      "SidebarPinChange", "action", json::struct_variant<Pin>("pin", "Pin"),
      json::struct_variant<Move>("move", "Move"), json::struct_variant<Unpin>("unpin", "Unpin"),
      json::struct_variant<Section>("section", "Section"));
};

struct PinOrderError {
  enum class Kind { InvalidBounds, TooLong };
  Kind kind;
  std::string display() const;  // "Invalid pin ordering bounds", "Pin ordering key is too long"
};

// A new order key strictly between `lower` and `upper` (either may be absent),
// made unique to one write by `seed` (1 to 149 ASCII bytes, no NUL). Keys are
// 1 to 8,192 lower-case hexadecimal digits, never ending in "0", and compare as
// byte strings.
[[nodiscard]] std::expected<std::string, PinOrderError> pin_order_key_between(
    std::optional<std::string_view> lower, std::optional<std::string_view> upper, std::string_view seed);

}  // namespace tavik::proto
