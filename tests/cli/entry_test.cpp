#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tavik::cli {
namespace {

using testing::engine_binary;
using testing::run_process;

TEST(Entry, VersionFlagsPrintTheVersion) {
  for (auto args : std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"--version", "extra"}}) {
    std::vector<std::string> argv{engine_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, "tavik-engine 0.0.8\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(Entry, LowerCaseVIsNotTheVersionFlag) {
  auto r = run_process({engine_binary(), "-v"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tavik::cli
