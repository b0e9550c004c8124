#pragma once
// Git run through the engine's own runner, as the repository services run it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/repos/git_runner.hpp"

namespace tavik::testing {

// The output of `git <args>` in `folder`; empty when git fails, which fails
// the test.
inline std::string repos_git(const std::filesystem::path& folder, std::vector<std::string> args) {
  auto out = engine::repos::run_git(folder, args);
  EXPECT_TRUE(out) << args.front() << ": " << (out ? "" : out.error().display());
  return out ? *out : "";
}

}  // namespace tavik::testing
