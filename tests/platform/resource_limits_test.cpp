#include "platform/resource_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace tavik::platform {
namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::_Exit(1);
}

// In a child process, so that lowering the limit first touches nothing else.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  EXPECT_EXIT(
      {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("getrlimit");
        if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 128) std::_Exit(0);  // nothing to see here
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("lowering the soft limit");

        auto raised = raise_open_file_limit();
        if (!raised) fail("raising failed");
        if (raised->before != 64 || raised->after != limit.rlim_max || raised->hard != limit.rlim_max)
          fail("wrong report of the change");
        rlimit now{};
        if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != now.rlim_max) fail("soft limit below the hard");

        // At the ceiling already: nothing changes.
        auto again = raise_open_file_limit();
        if (!again || again->before != again->after) fail("a second raise changed something");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavik::platform
