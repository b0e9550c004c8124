#pragma once
// The running test run again in a child process of this test program, for a
// measure that must not see what an earlier part of the test left going in
// this process (a watch that outlives its owner for a moment, memory the
// sanitizer's allocator holds back). The child finds its part in its
// environment and prints what it measured; the parent reads it back.
//
// The child runs without the sanitizer's quarantine, which keeps freed
// memory from being used again until some 256 MB have been freed after it:
// with it, the child's peak would count every byte allocated while it
// measured, not what it held, and how much a piece of work allocates can
// hang on how its threads happened to interleave (a watch that hears late
// of folders made under it lists them again), which a busy machine
// changes. Without it, freed memory is used again as in a build without
// the sanitizer, and the peak is what the child held at once.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "platform/subprocess.hpp"

namespace tavik::testing {

inline constexpr std::string_view kPeakGrewBy = "the peak grew by ";

// In the child: tells the parent how far its peak grew.
inline void report_peak_growth(std::size_t bytes) {
  std::cout << kPeakGrewBy << bytes << " bytes\n";
}

// The sanitizer's settings of this process, with its quarantine turned off.
inline std::string without_quarantine() {
  std::string options = "ASAN_OPTIONS=";
  if (const char* own = std::getenv("ASAN_OPTIONS"); own && *own) (options += own) += ':';
  return options + "quarantine_size_mb=0";
}

// Runs the running test again in a child with `assignments` ("NAME=value")
// in its environment (and without the runner's output and sharding
// settings, nor the sanitizer's quarantine), and returns the growth of the
// peak it reported; why not, when it failed or reported none.
inline std::expected<std::size_t, std::string> peak_growth_in_own_process(
    const std::vector<std::string>& assignments) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> args{
      "-u", "GTEST_OUTPUT", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", without_quarantine()};
  args.insert(args.end(), assignments.begin(), assignments.end());
  args.push_back(self);
  args.push_back(filter);
  auto run = platform::run_program("env", args);
  if (!run) return std::unexpected("the child did not start");
  if (!run->status.success()) return std::unexpected(run->status.display() + "\n" + run->out + run->err);
  const auto at = run->out.find(kPeakGrewBy);
  if (at == std::string::npos) return std::unexpected("no peak reported:\n" + run->out);
  const std::string_view rest = std::string_view(run->out).substr(at + kPeakGrewBy.size());
  const auto bytes = base::parse_integer<std::size_t>(rest.substr(0, rest.find(' ')));
  if (!bytes) return std::unexpected("no peak reported:\n" + run->out);
  return *bytes;
}

}  // namespace tavik::testing
