#include "harness/agent_ports.hpp"

#include <gtest/gtest.h>

namespace tavik::harness::agent_ports {
namespace {

TEST(AgentPorts, NothingIsReservedInAFreshProcess) {
  EXPECT_TRUE(reserved().empty());
  auto copy = reserved();
  copy.insert(4000);  // the caller's copy is its own
  EXPECT_TRUE(reserved().empty());
}

}  // namespace
}  // namespace tavik::harness::agent_ports
