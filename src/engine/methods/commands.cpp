// Device commands run for chats, in the foreground or the background.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_command_methods(MethodTable& table) {
  table.add({"RunCommand", {.agents = true}, {}});
  table.add({"StopCommand", {.agents = true}, {}});
  table.add({"ReadCommandOutput", {.agents = true}, {}});
  table.add({"ListBackgroundCommands", {.agents = true}, {}});
}

}  // namespace tavik::engine
