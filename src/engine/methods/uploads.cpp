// Attachment uploads and reads, and chat images.

#include "engine/methods/method_table.hpp"

namespace tavik::engine {

void add_upload_methods(MethodTable& table) {
}

}  // namespace tavik::engine
