// Changes to chats, spaces and devices.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_chat_methods(MethodTable& table) {
  table.add({"Mutate", {.agents = true}, {}});
}

}  // namespace tavik::engine
