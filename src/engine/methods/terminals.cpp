// Terminal sessions. Rows without a handler are declared for the transport and
// the agent gate; their methods are unknown until a handler is added.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_terminal_methods(MethodTable& table) {
  // Keystrokes and sizes of one terminal must reach it in the order sent.
  table.add({"WriteTerminal", {.lane_key = "terminalId"}, {}});
  table.add({"ResizeTerminal", {.lane_key = "terminalId"}, {}});
}

}  // namespace tavik::engine
