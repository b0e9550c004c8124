// Streams that follow the registry, the queue, previews and checkouts.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_watch_methods(MethodTable& table) {
  table.add({"WatchChats", {.agents = true}, {}});
  table.add({"WatchSessions", {.agents = true}, {}});
  table.add({"WatchSpaces", {.agents = true}, {}});
  table.add({"WatchDevices", {.agents = true}, {}});
}

}  // namespace tavik::engine
