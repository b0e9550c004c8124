#pragma once
// A bounded wait for what another thread makes true.
#include <chrono>
#include <thread>

namespace tavik::testing {

// Asks `done` every few milliseconds until it holds or `limit` has passed;
// whether it held.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavik::testing
