#pragma once

namespace tavik::base {

// Asks the allocator to hand memory freed by a large operation (a snapshot
// export, a compaction, an evicted document) back to the system.
void release_free_memory();

// Set once, first thing in the program: pages that fall free go back to the
// system at once instead of after a short delay, which a thread that falls
// idle never reaches, so an engine keeps little more than it uses after a
// long turn. A delay given in the allocator's own environment variable
// ("MIMALLOC_DECOMMIT_DELAY") is left as given.
void hand_back_free_pages_at_once();

}  // namespace tavik::base
