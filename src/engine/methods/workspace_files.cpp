// Folders, drives, file search and the files of a workspace.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_workspace_file_methods(MethodTable& table) {
}

}  // namespace tavik::engine
