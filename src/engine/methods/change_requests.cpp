// A checkout's change requests: lists, details, diffs, comments and threads.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_change_request_methods(MethodTable& table) {
  table.add({"WatchCheckoutChangeRequest", {.announces_stream = true}, {}});
}

}  // namespace tavik::engine
