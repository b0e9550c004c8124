// This device and its statistics. Rows without a handler are declared for the transport and
// the agent gate; their methods are unknown until a handler is added.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_device_methods(MethodTable& table) {
  table.add({"DeviceStats", {.agents = true}, {}});
  table.add({"LocalDevice", {.agents = true}, {}});
}

}  // namespace tavik::engine
