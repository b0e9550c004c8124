#include "base/memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tavik::base {
namespace {

constexpr std::size_t kTestPage = 4096;

// Read-only data of the test program on pages of its own, each page's first
// byte set. The page looked at sits in the middle, so that no read of other
// data nearby maps it again along with its own (the system maps up to 64 KiB
// around a page it brings in).
template <std::size_t Pages>
struct alignas(kTestPage) ReadOnlyPages {
  constexpr explicit ReadOnlyPages(char mark) {
    for (std::size_t i = 0; i < Pages; ++i) bytes[i * kTestPage] = static_cast<char>(mark + i % 7);
  }
  char bytes[Pages * kTestPage]{};
};
constexpr std::size_t kWide = 128;
const ReadOnlyPages<kWide> kDropped('a');
const ReadOnlyPages<2> kChanged('k');

// Reads a byte the compiler can't fold.
char byte_at(const char* at) {
  return *static_cast<const volatile char*>(at);
}

// Whether the page holding `at` is mapped in this process now (bit 63 of
// its /proc/self/pagemap entry).
bool page_mapped(const void* at) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::uint64_t entry = 0;
  const auto index = reinterpret_cast<std::uintptr_t>(at) / static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(::pread(fd, &entry, sizeof entry, static_cast<off_t>(index * sizeof entry)),
            static_cast<ssize_t>(sizeof entry));
  ::close(fd);
  return (entry >> 63) != 0;
}

TEST(CodePages, DroppedPagesComeBackFromTheirFile) {
  constexpr std::size_t kMiddle = kWide / 2;
  const char* page = kDropped.bytes + kMiddle * kTestPage;
  const char want = static_cast<char>('a' + kMiddle % 7);
  ASSERT_EQ(byte_at(page), want);
  ASSERT_TRUE(page_mapped(page));

  release_code_pages();
  EXPECT_FALSE(page_mapped(page));
  // Code goes on running, and the data reads as it was.
  EXPECT_EQ(byte_at(page), want);
  EXPECT_TRUE(page_mapped(page));

  release_code_pages();
  EXPECT_EQ(byte_at(page), want);
}

TEST(CodePages, APageChangedInMemoryIsKept) {
  // As a debugger's breakpoint does: the page is made writable, changed,
  // and made read-only again, which leaves a copy that no file holds.
  char* page = const_cast<char*>(kChanged.bytes + kTestPage);
  ASSERT_EQ(::mprotect(page, kTestPage, PROT_READ | PROT_WRITE), 0);
  *static_cast<volatile char*>(page) = '!';
  ASSERT_EQ(::mprotect(page, kTestPage, PROT_READ), 0);

  release_code_pages();
  EXPECT_TRUE(page_mapped(page));
  EXPECT_EQ(byte_at(page), '!');
}

}  // namespace
}  // namespace tavik::base
