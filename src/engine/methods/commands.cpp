// Background commands of agents and the person. Rows without a handler are declared for the transport and
// the agent gate; their methods are unknown until a handler is added.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_command_methods(MethodTable& table) {
  table.add({"RunCommand", {.agents = true}, {}});
  table.add({"StopCommand", {.agents = true}, {}});
  table.add({"ReadCommandOutput", {.agents = true}, {}});
  table.add({"ListBackgroundCommands", {.agents = true}, {}});
  table.add({"AwaitBackground", {.agents = true, .calling_chat = true}, {}});
}

}  // namespace tavik::engine
