// A chat's transcript as a live stream.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_doc_message_methods(MethodTable& table) {
  table.add({"WatchDocMessages", {.agents = true}, {}});
}

}  // namespace tavik::engine
