/*
 * Hands values between a run and its engine through one shared State: each setter fills a slot
 * under that slot's mutex, and each take swaps it for an empty one, so a stored value is delivered
 * at most once.
 */
#include "harness/turn_control.hpp"

#include <utility>

namespace tavik::harness {

TurnControl::TurnControl() : TurnControl(std::make_shared<BackgroundWork>()) {}

TurnControl::TurnControl(std::shared_ptr<BackgroundWork> background) : state_(std::make_shared<State>()) {
  state_->background = std::move(background);
}

void TurnControl::set_native_fork(NativeFork fork) {
  std::optional<NativeFork> earlier;  // discarded outside the lock
  // Locked after `earlier` is declared: locals are destroyed in reverse order, so the mutex is
  // free again before the old fork goes.
  std::lock_guard lock(state_->fork_mutex);
  earlier = std::exchange(state_->fork, std::move(fork));
}

std::optional<NativeFork> TurnControl::take_native_fork() {
  std::lock_guard lock(state_->fork_mutex);
  return std::exchange(state_->fork, std::nullopt);
}

void TurnControl::note_completed_turn(std::string turn_id) {
  if (turn_id.empty()) return;
  std::lock_guard lock(state_->turn_mutex);
  state_->completed_turn = std::move(turn_id);
}

std::optional<std::string> TurnControl::take_completed_turn() {
  std::lock_guard lock(state_->turn_mutex);
  return std::exchange(state_->completed_turn, std::nullopt);
}

void TurnControl::interrupt() { state_->interrupt.signal(); }

// Static, with the state passed by value: the coroutine frame keeps that copy, where a member
// coroutine would keep only `this`.
boost::asio::awaitable<void> TurnControl::wait_interrupt(std::shared_ptr<State> state) {
  co_await state->interrupt.wait();
}

// The wait holds the state itself: it may outlive this copy of the handle.
boost::asio::awaitable<void> TurnControl::interrupted() { return wait_interrupt(state_); }

}  // namespace tavik::harness
