#include "harness/agent_ports.hpp"

#include <mutex>
#include <optional>

namespace tavik::harness::agent_ports {
namespace {

struct Reserved {
  std::mutex mutex;  // guards ports; held only while they are copied
  std::optional<std::set<std::uint16_t>> ports;
};

Reserved& shared() {
  static Reserved r;
  return r;
}

}  // namespace

std::set<std::uint16_t> reserved() {
  auto& r = shared();
  std::lock_guard lock(r.mutex);
  return r.ports ? *r.ports : std::set<std::uint16_t>{};
}

}  // namespace tavik::harness::agent_ports
