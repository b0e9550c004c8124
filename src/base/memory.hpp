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

// Unmaps the pages of program code and read-only data, of the executable and
// of every library loaded, that the process has touched so far. Start-up
// (and a rare job such as the update check, which brings in the TLS stack)
// runs far more code than an idle engine does, and each page it ran stays
// counted as the process's own until it is unmapped. Only what matches the
// files is dropped: segments the program can never write, of objects
// without text relocations, and none that holds a page changed in memory
// (a debugger's breakpoint). Each page comes back from the page cache on
// first use. Call it when a burst of one-off work has ended; any thread.
void release_code_pages();

}  // namespace tavik::base
