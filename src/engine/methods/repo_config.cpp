// Repository configuration, verification, onboarding and GitHub connections.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_repo_config_methods(MethodTable& table) {
}

}  // namespace tavik::engine
