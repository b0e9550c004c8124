/*
 * Keeps the current turn and the 32 newest finished ids, so that a late notice about a remembered
 * turn cannot make it current again.
 */
#include "harness/codex/turn_router.hpp"

#include <algorithm>

namespace tavik::harness::codex {

void TurnRouter::push_completed(std::string id) {
  completed_.push_back(std::move(id));
  while (completed_.size() > kCompletedLimit) completed_.pop_front();
}

bool TurnRouter::is_completed(std::string_view id) const {
  return std::find(completed_.begin(), completed_.end(), id) != completed_.end();
}

void TurnRouter::note_started(std::string id) {
  if (id.empty() || is_completed(id)) return;
  // The same id announced twice is simply put back; only a different predecessor joins the
  // finished ones.
  auto previous = std::exchange(current_, std::nullopt);
  if (previous && *previous != id) push_completed(std::move(*previous));
  current_ = std::move(id);
  announced_ = true;
}

void TurnRouter::adopt_started(std::string id) {
  if (current_ || id.empty() || is_completed(id)) return;
  current_ = std::move(id);
  announced_ = false;
}

void TurnRouter::note_completed(std::string_view id) {
  if (id.empty()) return;
  push_completed(std::string(id));
  if (current_ && *current_ == id) {
    current_.reset();
    announced_ = false;
  }
}

// With no id given, or no turn current, there is nothing to contradict the notice, so it counts
// unless its id is already finished.
bool TurnRouter::settles(std::string_view id) const {
  if (id.empty()) return true;
  if (is_completed(id)) return false;
  if (!current_) return true;
  return *current_ == id;
}

}  // namespace tavik::harness::codex
