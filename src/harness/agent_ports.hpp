#pragma once
// The TCP ports this process holds for its agents, so that preview discovery
// does not take an agent's own server for a development server. One set per
// process; nothing in the engine reserves ports yet, so it stays empty.
#include <cstdint>
#include <set>

namespace tavik::harness::agent_ports {

// A copy of the ports reserved now (empty when none ever were); later
// changes do not reach it.
std::set<std::uint16_t> reserved();

}  // namespace tavik::harness::agent_ports
