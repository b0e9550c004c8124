#pragma once
// The TCP ports this process holds for its agents, so that preview
// discovery does not take an agent's own server for a development server.
// One set per process, shared by every engine service.

#include <cstdint>
#include <set>

namespace tavik::engine::agent_ports {

// False when the port was already reserved.
bool reserve(std::uint16_t port);
// Releasing a port that is not reserved does nothing.
void release(std::uint16_t port);
// A copy of the ports reserved now; later changes do not reach it.
std::set<std::uint16_t> reserved();

}  // namespace tavik::engine::agent_ports
