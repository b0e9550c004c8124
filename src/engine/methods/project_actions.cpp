// A space's project actions.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_project_action_methods(MethodTable& table) {
}

}  // namespace tavik::engine
