#include "base/memory.hpp"

#include <cstdlib>
#include <cstring>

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

bool using_mimalloc() {
#ifdef TAVIK_WITH_MIMALLOC
  // mimalloc interposes malloc when it is linked first: a block from the C
  // allocator then lies in mimalloc's own heap.
  void* p = std::malloc(16);
  if (!p) return false;
  std::memset(p, 0, 16);
  bool ours = mi_is_in_heap_region(p);
  std::free(p);
  return ours;
#else
  return false;
#endif
}

}  // namespace tavik::base
