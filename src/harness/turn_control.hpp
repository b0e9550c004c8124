#pragma once
// The handle a run shares with the sessions engine while it lives. The
// engine hands the run a conversation to copy (a native fork), raises its
// interrupt and marks it live once launched; the run hands back the id of
// each turn it completed, the process id of its agent once it knows it, and
// a wake-up whenever the agent starts a turn of its own. It also carries the
// run's background work and the count of its open background commands.
// Copies share one state; every operation may be called from any thread,
// and each slot's lock is held only for the swap.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/notification.hpp"
#include "async/watch.hpp"
#include "harness/background.hpp"

namespace tavik::harness {

// Open the run's conversation as a copy of another one, cut after
// `last_turn_id` when given.
struct NativeFork {
  std::string thread_id;
  std::optional<std::string> last_turn_id;
  friend bool operator==(const NativeFork&, const NativeFork&) = default;
};

class TurnControl {
 public:
  // A fresh state with background work of its own.
  TurnControl();
  explicit TurnControl(std::shared_ptr<BackgroundWork> background);

  // Replaces any fork stored before.
  void set_native_fork(NativeFork fork);
  // Takes the stored fork, leaving none.
  std::optional<NativeFork> take_native_fork();

  // Keeps the id of the turn the run completed; an empty id changes nothing.
  void note_completed_turn(std::string turn_id);
  // Takes the stored id, leaving none: a completed turn is reported once.
  std::optional<std::string> take_completed_turn();

  // Raises the run's interrupt. One raised while the run does not wait is
  // kept for its next wait; several collapse into one.
  void interrupt();
  // Completes once the interrupt is raised.
  boost::asio::awaitable<void> interrupted();

  // Set once the run is launched.
  void mark_live() { state_->live.store(true, std::memory_order_release); }
  bool live() const { return state_->live.load(std::memory_order_acquire); }

  // The agent's process id; 0 until the harness knows the process.
  void set_agent_pid(std::int32_t pid) { state_->agent_pid.store(pid, std::memory_order_release); }
  std::int32_t agent_pid() const { return state_->agent_pid.load(std::memory_order_acquire); }

  // The harness wakes the run when the agent starts a turn of its own; the
  // engine watches the notifier's version (every wake-up is a new one).
  void wake() { state_->wakes.notify(); }
  async::ChangeNotifier& wakes() const { return state_->wakes; }

  BackgroundWork& background() const { return *state_->background; }
  const std::shared_ptr<BackgroundWork>& background_ptr() const { return state_->background; }
  // The number of the run's background commands still open.
  std::atomic<std::int64_t>& open_background_commands() const { return state_->open_commands; }

 private:
  struct State {
    std::shared_ptr<BackgroundWork> background;
    async::WakeNotification interrupt;
    std::atomic<std::int64_t> open_commands{0};
    std::atomic<bool> live{false};
    std::atomic<std::int32_t> agent_pid{0};
    async::ChangeNotifier wakes;
    std::mutex fork_mutex;  // guards fork
    std::optional<NativeFork> fork;
    std::mutex turn_mutex;  // guards completed_turn
    std::optional<std::string> completed_turn;
  };
  static boost::asio::awaitable<void> wait_interrupt(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tavik::harness
