/*
 * Works out one name and icon for a repository from competing writes and copies them onto its
 * spaces. A look starts from the repository's own row, each space is then folded in with its row's
 * field clocks, and the result is applied to a space. Because each offer is settled by clock, the
 * order of folding matters only between equal clocks, where the earlier offer stays.
 */
#include "doc/repository_looks.hpp"

#include "base/hash.hpp"
#include "doc/registry_doc.hpp"

namespace tavik::doc {

bool is_shareable_repository_id(const std::optional<std::string>& repository_id) {
  return repository_id && !repository_id->empty() && !repository_id->starts_with("local:");
}

std::string look_row_id(std::string_view repository_id) { return base::sha256_hex(repository_id); }

RepositoryLook look_from_row(const RegistryRow* row) {
  RepositoryLook look;
  if (!row) return look;
  if (auto clock = row->clocks.find("name"); clock != row->clocks.end()) {
    auto field = row->fields.find("name");
    if (field == row->fields.end())
      look.name.offer(clock->second, std::nullopt);
    else if (field->second->is_string())
      look.name.offer(clock->second, std::string(field->second->as_string()));
  }
  if (auto clock = row->clocks.find("icon"); clock != row->clocks.end()) {
    auto field = row->fields.find("icon");
    if (field == row->fields.end()) {
      look.icon.offer(clock->second, std::nullopt);
    } else if (auto icon = json::read_value<proto::SpaceIcon>(field->second.root())) {
      // An icon that cannot be read or normalized offers nothing, so an older valid one can still
      // win.
      auto normalized = std::move(*icon).normalized();
      if (normalized && *normalized) look.icon.offer(clock->second, std::move(**normalized));
    }
  }
  return look;
}

void fold_space_into_look(RepositoryLook& look, const proto::Space& space, const RegistryRow& row) {
  auto created = row.clocks.find("createdAt");
  // A field whose clock equals that of "createdAt" was written together with the space.
  auto written_at_creation = [&](const std::string& clock) {
    return created != row.clocks.end() && created->second == clock;
  };
  if (auto clock = row.clocks.find("name"); clock != row.clocks.end()) {
    if (written_at_creation(clock->second)) {
      // A name given at creation counts only when someone chose it: the
      // default name of the folder says nothing about the repository.
      proto::Space unnamed = space;
      unnamed.name.reset();
      if (space.name && *space.name != unnamed.display_name()) look.name.offer(clock->second, space.name);
    } else {
      look.name.offer(clock->second, space.name);
    }
  }
  if (auto clock = row.clocks.find("icon"); clock != row.clocks.end()) {
    if (row.fields.contains("icon")) {
      if (space.icon) look.icon.offer(clock->second, space.icon);
    } else if (!written_at_creation(clock->second)) {
      look.icon.offer(clock->second, std::nullopt);
    }
  }
}

void apply_look(const RepositoryLook& look, proto::Space& space) {
  // The clock decides, not the value: an accepted removal has a clock and no value, and clears the
  // space's own name.
  if (look.name.clock) space.name = look.name.value;
  if (look.icon.clock) space.icon = look.icon.value;
}

}  // namespace tavik::doc
