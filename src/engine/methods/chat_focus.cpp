// Side-chat forks, notifications, focus, and a chat's background work.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_chat_focus_methods(MethodTable& table) {
  table.add({"AwaitBackground", {.agents = true, .calling_chat = true}, {}});
}

}  // namespace tavik::engine
