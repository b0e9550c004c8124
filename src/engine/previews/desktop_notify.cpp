#include "engine/previews/desktop_notify.hpp"

#include <deque>

namespace tavik::engine {
namespace {

using Clock = std::chrono::steady_clock;

// The times of each source's recent posts, oldest first, for the whole
// process: several engines in one process share one desktop.
struct Pacing {
  std::mutex mutex;  // guards posts
  std::map<std::string, std::deque<Clock::time_point>, std::less<>> posts;
};

Pacing& pacing() {
  static Pacing p;
  return p;
}

// Records a post of `source` now unless it comes too soon after its last
// ones; true when it may go on.
bool take_turn(std::string_view source) {
  Pacing& p = pacing();
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(p.mutex);
  auto it = p.posts.find(source);
  if (it == p.posts.end()) it = p.posts.emplace(std::string(source), std::deque<Clock::time_point>{}).first;
  std::deque<Clock::time_point>& times = it->second;
  // Whole seconds elapsed, as a person counts them.
  while (!times.empty() && std::chrono::duration_cast<std::chrono::seconds>(now - times.front()) >= kNotifyWindow)
    times.pop_front();
  if (!times.empty() && now - times.back() < kNotifyGap) return false;
  if (times.size() >= kNotifyPerWindow) return false;
  times.push_back(now);
  return true;
}

}  // namespace

void ViewportFocus::set(std::string_view viewport_id, bool focused) {
  std::lock_guard lock(mutex_);
  if (focused)
    focused_.insert_or_assign(std::string(viewport_id), Clock::now());
  else if (auto it = focused_.find(viewport_id); it != focused_.end())
    focused_.erase(it);
}

bool ViewportFocus::any() const {
  std::lock_guard lock(mutex_);
  return !focused_.empty();
}

NotifyOutcome post_requested(const std::filesystem::path& /*data_dir*/, const ViewportFocus& /*focus*/,
                             const NotificationRequest& request) {
  if (!take_turn(request.source)) return NotifyOutcome::Paced;
  // Without a platform notifier the person's settings and the focus of the
  // viewports decide nothing.
  return NotifyOutcome::Unavailable;
}

}  // namespace tavik::engine
