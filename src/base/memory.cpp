#include "base/memory.hpp"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#ifdef TAVIK_WITH_MIMALLOC
#include <mimalloc.h>
#elif !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

namespace tavik::base {
namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>;  // [first, second)

// The mappings holding pages that no longer match their file: copies made
// on write (relocated data, a debugger's breakpoints), each with an
// "Anonymous:" line above zero in /proc/self/smaps. Nothing when that can't
// be read: then nothing is known to be safe to drop.
std::optional<std::vector<Range>> changed_mappings() {
  std::FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return std::nullopt;
  std::vector<Range> out;
  char line[512];
  Range current{0, 0};
  bool at_line_start = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // A long line (a mapping's path) comes in pieces: only its first is read.
    const bool start = at_line_start;
    at_line_start = std::strchr(line, '\n') != nullptr;
    if (!start) continue;
    unsigned long lo = 0;
    unsigned long hi = 0;
    unsigned long kib = 0;
    if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2) {
      current = {lo, hi};
    } else if (std::sscanf(line, "Anonymous: %lu kB", &kib) == 1 && kib > 0) {
      out.push_back(current);
    }
  }
  const bool complete = std::feof(f) != 0;
  std::fclose(f);
  if (!complete) return std::nullopt;
  return out;
}

bool has_text_relocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

struct Walk {
  std::uintptr_t page;
  std::uintptr_t vdso;
  std::vector<Range> changed;  // in address order, apart, as smaps lists them
};

// Drops `range` but for the changed mappings in it.
void drop(Range range, const std::vector<Range>& changed) {
  std::uintptr_t from = range.first;
  for (const auto& [lo, hi] : changed) {
    if (hi <= from) continue;
    if (lo >= range.second) break;
    if (lo > from) (void)::madvise(reinterpret_cast<void*>(from), lo - from, MADV_DONTNEED);
    from = hi;
  }
  if (from < range.second)
    (void)::madvise(reinterpret_cast<void*>(from), range.second - from, MADV_DONTNEED);
}

// Runs under the loader's lock, so no object listed is unmapped meanwhile;
// it allocates nothing there. The object's ranges are all known before any
// is dropped: its program headers sit in its first page, which a later read
// would bring back.
int drop_object(dl_phdr_info* info, std::size_t, void* data) {
  const auto& walk = *static_cast<const Walk*>(data);
  const auto phdrs = reinterpret_cast<std::uintptr_t>(info->dlpi_phdr);
  if (walk.vdso != 0 && phdrs >= walk.vdso && phdrs < walk.vdso + walk.page) return 0;
  if (has_text_relocations(*info)) return 0;
  std::array<Range, 8> ranges;
  std::size_t count = 0;
  for (int i = 0; i < info->dlpi_phnum && count < ranges.size(); ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages only: a page shared with a writable segment stays.
    const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t first = (from + walk.page - 1) & ~(walk.page - 1);
    const std::uintptr_t last = (from + ph.p_filesz) & ~(walk.page - 1);
    if (first < last) ranges[count++] = {first, last};
  }
  for (std::size_t i = 0; i < count; ++i) drop(ranges[i], walk.changed);
  return 0;
}

}  // namespace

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

void release_code_pages() {
  auto changed = changed_mappings();
  if (!changed) return;
  Walk walk{static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), ::getauxval(AT_SYSINFO_EHDR),
            std::move(*changed)};
  ::dl_iterate_phdr(drop_object, &walk);
}

}  // namespace tavik::base
