#pragma once
// The look shared by the spaces that hold checkouts of one repository: its
// name and its icon. For each of the two, the value with the newest field
// clock among the repository's look row and all its spaces wins, a name that
// a space merely received at creation not counting.
#include <optional>
#include <string>
#include <string_view>

#include "proto/entities.hpp"

namespace tavik::doc {

struct RegistryRow;

// A last-writer-wins register: the value of the greatest clock offered.
template <class T>
struct LookRegister {
  std::optional<std::string> clock;
  std::optional<T> value;  // an accepted empty value clears the spaces' own

  void offer(std::string_view offered_clock, std::optional<T> offered) {
    if (clock && !(offered_clock > *clock)) return;
    clock = std::string(offered_clock);
    value = std::move(offered);
  }
};

struct RepositoryLook {
  LookRegister<std::string> name;
  LookRegister<proto::SpaceIcon> icon;
};

// Whether spaces of this repository id share a look: present, not empty and
// not "local:...".
bool is_shareable_repository_id(const std::optional<std::string>& repository_id);
// The id of a repository's look row: lower-case hex SHA-256 of the id.
std::string look_row_id(std::string_view repository_id);

RepositoryLook look_from_row(const RegistryRow* row);
void fold_space_into_look(RepositoryLook& look, const proto::Space& space, const RegistryRow& row);
void apply_look(const RepositoryLook& look, proto::Space& space);

}  // namespace tavik::doc
