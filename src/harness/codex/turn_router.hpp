#pragma once
// Which turn of a Codex thread is in flight and which are over, so that a
// late or foreign end-of-turn notification never settles the turn that is
// really running. Owned by one run and touched only by that run's task.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::harness::codex {

class TurnRouter {
 public:
  static constexpr std::size_t kCompletedLimit = 32;

  // The app server announced a turn ("turn/started"). A turn current until
  // then that differs is over without having said so.
  void note_started(std::string id);
  // A "turn/start" request was answered with this id. An announcement that
  // came first wins, and an id already over is not revived.
  void adopt_started(std::string id);
  // The app server reported this turn over.
  void note_completed(std::string_view id);
  // Whether an end-of-turn notification for `id` ends the run's turn. Called
  // before note_completed for the same notification.
  bool settles(std::string_view id) const;
  bool is_completed(std::string_view id) const;

  // The turn in flight (never empty when set), and whether the app server
  // announced it (an interrupt can be sent only then).
  const std::optional<std::string>& current() const { return current_; }
  bool announced() const { return announced_; }

 private:
  void push_completed(std::string id);

  std::deque<std::string> completed_;  // oldest first
  std::optional<std::string> current_;
  bool announced_ = false;
};

}  // namespace tavik::harness::codex
