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

namespace tavik::proto {

// One section of the sidebar as a section change imports it.
struct SidebarSection {
  std::string id;
  std::string name;
  std::vector<std::string> session_ids;
  bool collapsed = false;
};

// A change of the sidebar's sections. Only `Assign` concerns the pins: a
// session assigned to a section leaves the pins.
struct SidebarSectionChange {
  struct Create {
    std::string id;
    std::string name;
  };
  struct Rename {
    std::string id;
    std::string name;
  };
  struct Collapse {
    std::string id;
    bool collapsed = false;
  };
  struct Delete {
    std::string id;
  };
  struct Assign {
    std::string session_id;
    std::optional<std::string> section_id;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  struct Import {
    std::vector<SidebarSection> sections;
  };
  struct Move {
    std::string id;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  std::variant<Create, Rename, Collapse, Delete, Assign, Import, Move> change;
};

struct SidebarPinChange {
  // Pins the session, or moves it when it is already pinned.
  struct Pin {
    std::string session_id;
    std::optional<std::string> after;
    std::optional<std::string> before;
  };
  // Moves an already pinned session; does nothing for one that is not pinned.
  struct Move {
    std::string session_id;
    std::optional<std::string> after;
    std::optional<std::string> before;
  };
  struct Unpin {
    std::string session_id;
  };
  struct Section {
    SidebarSectionChange change;
  };
  std::variant<Pin, Move, Unpin, Section> change;

  // Applies the change to the ordered list of pinned session ids. A neighbour
  // that is not in the list is ignored: the session goes before `before`, else
  // after `after`, else at the end.
  void project(std::vector<std::string>& pinned) const;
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
std::expected<std::string, PinOrderError> pin_order_key_between(std::optional<std::string_view> lower,
                                                                std::optional<std::string_view> upper,
                                                                std::string_view seed);

}  // namespace tavik::proto
