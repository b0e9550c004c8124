/*
 * Keeps one set of port numbers for the whole process, changed and copied under one mutex.
 */
#include "engine/harness/agent_ports.hpp"

#include <mutex>

namespace tavik::engine::agent_ports {
namespace {

struct Registry {
  std::mutex mutex;  // guards ports; held only to change or copy them
  std::set<std::uint16_t> ports;
};

// Built on the first call, and only once even when several threads make that call together.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

bool reserve(std::uint16_t port) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.ports.insert(port).second;
}

void release(std::uint16_t port) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.ports.erase(port);
}

std::set<std::uint16_t> reserved() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.ports;
}

}  // namespace tavik::engine::agent_ports
