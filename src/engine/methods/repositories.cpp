// Repositories, checkouts and their change requests. Rows without a handler are declared for the transport and
// the agent gate; their methods are unknown until a handler is added.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_repository_methods(MethodTable& table) {
  table.add({"WatchCheckoutChangeRequest", {.announces_stream = true}, {}});
}

}  // namespace tavik::engine
