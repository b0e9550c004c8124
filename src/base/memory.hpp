#pragma once

namespace tavik::base {

// Asks the allocator to hand memory freed by a large operation (a snapshot
// export, a compaction, an evicted document) back to the system.
void release_free_memory();

// True when mimalloc is the process allocator.
bool using_mimalloc();

}  // namespace tavik::base
