#include "base/memory.hpp"

#include <cstdlib>

#ifdef TAVIK_WITH_MIMALLOC
#include <mimalloc.h>
#elif !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

namespace tavik::base {

void hand_back_free_pages_at_once() {
#ifdef TAVIK_WITH_MIMALLOC
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) mi_option_set(mi_option_decommit_delay, 0);
#endif
}

void release_free_memory() {
#ifdef TAVIK_WITH_MIMALLOC
  mi_collect(true);
#elif !defined(__SANITIZE_ADDRESS__)
  ::malloc_trim(0);
#else
  // Under AddressSanitizer the sanitizer owns the heap; glibc's trim walks
  // arenas it never set up and faults, so there is nothing to hand back.
#endif
}

}  // namespace tavik::base
