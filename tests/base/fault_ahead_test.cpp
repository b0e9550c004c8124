#include "base/fault_ahead.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/slices.hpp"
#include "support/eventually.hpp"

namespace tavik::base {
namespace {

// Fresh private memory of `pages` pages, none of them taken in yet, and
// each taken in on its own (no huge pages).
class Region {
 public:
  explicit Region(std::size_t pages)
      : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), pages_(pages) {
    void* at = ::mmap(nullptr, pages * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap failed");
    at_ = static_cast<char*>(at);
    (void)::madvise(at_, pages * page_, MADV_NOHUGEPAGE);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() { ::munmap(at_, pages_ * page_); }

  std::size_t page() const { return page_; }
  char* at(std::size_t offset) const { return at_ + offset; }
  std::uintptr_t address(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(at_ + offset); }

  // The pages taken in now, by number.
  std::set<std::size_t> resident() const {
    std::vector<unsigned char> in(pages_);
    if (::mincore(at_, pages_ * page_, in.data()) != 0) throw std::runtime_error("mincore failed");
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < pages_; ++i)
      if (in[i] & 1) out.insert(i);
    return out;
  }
  // Whether pages [from, to) are all taken in.
  bool resident(std::size_t from, std::size_t to) const {
    const auto in = resident();
    for (std::size_t i = from; i < to; ++i)
      if (!in.contains(i)) return false;
    return true;
  }

 private:
  std::size_t page_;
  std::size_t pages_;
  char* at_ = nullptr;
};

// Skips where nothing is promised: a single usable core, or a system that
// cannot be asked to fault pages in for writing.
#define SKIP_WITHOUT_FAULTING_AHEAD()                                                            \
  do {                                                                                           \
    if (usable_cores() < 2) GTEST_SKIP() << "one usable core: nothing is faulted in ahead";      \
    Region probe(1);                                                                             \
    if (::madvise(probe.at(0), probe.page(), MADV_POPULATE_WRITE) != 0)                          \
      GTEST_SKIP() << "the system does not fault pages in on request: " << std::strerror(errno); \
  } while (0)

// A room in pages and a part of a page: from page `from` plus `from_bytes`
// to page `to` plus `to_bytes`.
struct Room {
  std::size_t from, from_bytes, to, to_bytes;
};

TEST(FaultAhead, TakesInTheWholePagesOfItsRoomsAndKeepsWhatTheyHold) {
  SKIP_WITHOUT_FAULTING_AHEAD();
  struct Case {
    const char* what;
    std::vector<Room> rooms;
    std::size_t slices;
    std::set<std::size_t> written;   // pages written to before
    std::set<std::size_t> expected;  // pages taken in after
  };
  const std::vector<Case> cases = {
      {"one room on page bounds", {{2, 0, 10, 0}}, 1, {}, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"one room in slices", {{2, 0, 10, 0}}, 3, {}, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"the pages a room begins and ends in are left", {{2, 100, 6, 100}}, 4, {}, {3, 4, 5}},
      {"a room inside one page takes nothing", {{3, 10, 3, 4000}}, 1, {}, {}},
      {"an empty room takes nothing", {{3, 0, 3, 0}}, 8, {}, {}},
      {"rooms side by side, more slices than pages",
       {{1, 0, 3, 0}, {5, 1, 9, 0}, {12, 0, 13, 7}},
       32,
       {},
       {1, 2, 6, 7, 8, 12}},
      {"pages written before keep what they hold", {{1, 0, 6, 0}}, 2, {0, 2, 4}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Region region(16);
    const std::size_t page = region.page();
    for (std::size_t p : c.written) std::memset(region.at(p * page), static_cast<int>('a' + p), page);
    std::vector<Unwritten> rooms;
    for (const Room& r : c.rooms) {
      const std::size_t from = r.from * page + r.from_bytes, to = r.to * page + r.to_bytes;
      rooms.push_back(Unwritten{region.address(from), to - from});
    }
    {
      const FaultAhead ahead(std::move(rooms), c.slices);
      EXPECT_EQ(ahead.running(), !c.rooms.empty());
    }
    EXPECT_EQ(region.resident(), c.expected);
    for (std::size_t p = 0; p < 16; ++p) {
      const char want = c.written.contains(p) ? static_cast<char>('a' + p) : '\0';
      const std::string held(region.at(p * page), page);
      EXPECT_EQ(held, std::string(page, want)) << "page " << p;
    }
  }
}

// Paced, it keeps within its lead of the writer's place and goes no
// further, and it ends when it goes, its room not yet all taken in.
TEST(FaultAhead, PacedStaysWithinItsLeadOfTheWriter) {
  SKIP_WITHOUT_FAULTING_AHEAD();
  constexpr std::size_t kPages = 64, kLead = 8;
  Region region(kPages);
  const std::size_t page = region.page();
  {
    FaultAhead ahead(Unwritten{region.address(0), kPages * page}, kPages, kLead * page);
    ASSERT_TRUE(ahead.running());
    ASSERT_TRUE(testing::eventually([&] { return region.resident(0, kLead); }));
    for (std::size_t p = kLead; p < kPages; ++p) EXPECT_FALSE(region.resident().contains(p)) << "page " << p;
    // The writer got to page 20 and a half.
    std::memset(region.at(0), 'w', 20 * page + page / 2);
    ahead.reached().store(region.address(20 * page + page / 2));
    ahead.reached().notify_all();
    ASSERT_TRUE(testing::eventually([&] { return region.resident(0, 20 + kLead); }));
  }
  const auto in = region.resident();
  for (std::size_t p = 20 + kLead; p < kPages; ++p) EXPECT_FALSE(in.contains(p)) << "page " << p;
  EXPECT_EQ(std::string(region.at(0), 20 * page + page / 2), std::string(20 * page + page / 2, 'w'));
}

}  // namespace
}  // namespace tavik::base
