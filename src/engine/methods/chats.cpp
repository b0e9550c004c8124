// Chats, spaces, devices and their watches, and the message queue. Rows without a handler are declared for the transport and
// the agent gate; their methods are unknown until a handler is added.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_chat_methods(MethodTable& table) {
  table.add({"Mutate", {.agents = true}, {}});
  table.add({"WatchChats", {.agents = true}, {}});
  table.add({"WatchSessions", {.agents = true}, {}});
  table.add({"WatchSpaces", {.agents = true}, {}});
  table.add({"WatchDevices", {.agents = true}, {}});
  table.add({"WatchDocMessages", {.agents = true}, {}});
  table.add({"QueueMessage", {.agents = true}, {}});
  table.add({"QueueCommand", {.agents = true}, {}});
}

}  // namespace tavik::engine
