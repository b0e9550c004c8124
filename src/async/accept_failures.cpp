/*
 * Carries one burst's state from failed() to ended(), which logs and resets it.
 */
#include "async/accept_failures.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace tavik::async {

std::chrono::milliseconds AcceptFailures::failed(const boost::system::error_code& ec) {
  if (count_++ == 0) first_ = ec.message();
  const auto pause = pause_;
  // After 640 ms, the doubled 1280 is cut to 1000.
  pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLastAcceptPause);
  return pause;
}

void AcceptFailures::ended() {
  if (count_ == 0) return;
  TAVIK_LOG_WARN(target_, message_, {"error", first_}, {"failures", count_});
  // Zero also makes the next failure overwrite first_.
  count_ = 0;
  pause_ = kFirstAcceptPause;
}

}  // namespace tavik::async
