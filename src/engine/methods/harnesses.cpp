// Agent harnesses, their models and accounts. Rows without a handler are declared for the transport and
// the agent gate; their methods are unknown until a handler is added.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_harness_methods(MethodTable& table) {
  table.add({"ListHarnesses", {.agents = true}, {}});
  table.add({"ListModels", {.agents = true}, {}});
  table.add({"ListAgentAccounts", {.agents = true}, {}});
}

}  // namespace tavik::engine
