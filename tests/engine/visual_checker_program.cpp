// The engines these tests assemble inside the test program check visuals in
// a child of the engine's real executable: the test program itself has no
// checker mode, and a child of it would run the tests instead.

#include <gtest/gtest.h>

#include <cstdlib>

#include "visual/checker_process.hpp"

namespace {

class CheckerProgram : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* engine = std::getenv("TAVIK_ENGINE_BIN")) tavik::visual::set_checker_program(engine);
  }
};

[[maybe_unused]] const ::testing::Environment* const kCheckerProgram =
    ::testing::AddGlobalTestEnvironment(new CheckerProgram);

}  // namespace
