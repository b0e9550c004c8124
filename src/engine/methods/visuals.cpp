// Images and visuals that agents show in their chat. Rows without a handler are declared for the transport and
// the agent gate; their methods are unknown until a handler is added.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_visual_methods(MethodTable& table) {
  table.add({"PublishImage", {.agents = true, .calling_chat = true}, {}});
  table.add({"PublishVisual", {.agents = true, .calling_chat = true}, {}});
}

}  // namespace tavik::engine
