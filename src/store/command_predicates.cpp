/*
 * Nothing is cached between calls: one predicate queries the store each time, the other scans its
 * borrowed list from the front.
 */
#include "store/command_predicates.hpp"

#include <algorithm>

#include "store/docs_store.hpp"

namespace tavik::store {

bool ProcessedPredicate::operator()(std::string_view command_id) const {
  auto processed = store_->is_processed(command_id);
  return processed.value_or(false);
}

bool MembershipPredicate::operator()(std::string_view id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

}  // namespace tavik::store
