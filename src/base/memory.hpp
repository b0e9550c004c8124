#pragma once

namespace tavik::base {

// Asks the allocator to hand memory freed by a large operation (a snapshot
// export, a compaction, an evicted document) back to the system.
void release_free_memory();

}  // namespace tavik::base
