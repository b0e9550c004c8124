#pragma once
// Pauses for an accept loop whose accepts fail. Failing accepts (out of
// descriptors, mostly) fail again at once while the listener stays readable,
// so a loop that tries again without a pause holds a core for as long as
// the shortage lasts. The pause doubles from 10 ms up to 1 s; each burst of
// failures is reported once, when accepting works again, with its first
// error and its count.
//
//   AcceptFailures failures("tavik_preview::proxy", "preview proxy: accept failed");
//   for (;;) {
//     auto [ec, socket] = co_await acceptor.async_accept(...);
//     if (ec) { timer.expires_after(failures.failed(ec)); co_await timer.async_wait(...); continue; }
//     failures.ended();
//     ...
//   }

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::async {

inline constexpr auto kFirstAcceptPause = std::chrono::milliseconds(10);
inline constexpr auto kLastAcceptPause = std::chrono::seconds(1);

class AcceptFailures {
 public:
  // `target` and `message` name the warning that reports a burst.
  AcceptFailures(std::string_view target, std::string_view message) : target_(target), message_(message) {}
  // Counts a failure; the pause to take before the next accept.
  std::chrono::milliseconds failed(const boost::system::error_code& ec);
  // An accept succeeded: reports the burst that ended, if any.
  void ended();

 private:
  std::string target_;
  std::string message_;
  std::size_t count_ = 0;
  std::string first_;
  std::chrono::milliseconds pause_ = kFirstAcceptPause;
};

}  // namespace tavik::async
