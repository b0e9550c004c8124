// A chat's message queue: queueing, editing under a lease, moving, sending.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_queue_methods(MethodTable& table) {
  table.add({"QueueMessage", {.agents = true}, {}});
  table.add({"QueueCommand", {.agents = true}, {}});
}

}  // namespace tavik::engine
