// Repositories, branches, history, worktrees and checkout diffs.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_repository_methods(MethodTable& table) {
}

}  // namespace tavik::engine
