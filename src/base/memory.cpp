#include "base/memory.hpp"

#ifdef TAVIK_WITH_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace tavik::base {

void release_free_memory() {
#ifdef TAVIK_WITH_MIMALLOC
  mi_collect(true);
#else
  ::malloc_trim(0);
#endif
}

}  // namespace tavik::base
