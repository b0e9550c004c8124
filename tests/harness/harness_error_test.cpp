/*
 * Checks the text a HarnessError shows, the CatalogFailureKind it is sorted into, and the
 * CatalogFailure made from it. The first two tests run tables of errors against expected values,
 * so a new rule is covered by adding a row. The last compares converting an ordinary error with
 * converting one that already describes a model discovery failure.
 */
#include "harness/harness_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavik::harness {
namespace {

TEST(HarnessError, DisplayTextsAreWholeSentences) {
  struct Case {
    HarnessError error;
    std::string want;
  };
  const Case cases[] = {
      {HarnessError::binary_not_found("codex"), "harness binary not found: codex"},
      {HarnessError::protocol("initialize: app-server exited before responding"),
       "harness protocol error: initialize: app-server exited before responding"},
      {HarnessError::adapter_install("no npm"), "adapter install failed: no npm"},
      {HarnessError::model_discovery({"M", CatalogFailureKind::Timeout}), "model discovery timeout: M"},
      {HarnessError::model_discovery({"x", CatalogFailureKind::MissingExecutable}),
       "model discovery missing_executable: x"},
      {HarnessError::io_errno(ENOENT), "io: No such file or directory"},
      {HarnessError::other(""), ""},
      {HarnessError::other("as it is"), "as it is"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.want);
  // An errno error exposes its code through source(), while one made from plain text has a null
  // source, so callers must check the pointer before reading value().
  EXPECT_EQ(HarnessError::io_errno(EIO).source()->value(), EIO);
  EXPECT_EQ(HarnessError::other("x").source(), nullptr);
}

TEST(HarnessError, ClassifiesByCaseThenByWords) {
  using K = CatalogFailureKind;
  struct Case {
    HarnessError error;
    K want;
  };
  // ENOENT and ETIMEDOUT are sorted by their code, other errors by their wording. "status 4010"
  // stays Failed although it contains 401, so the number has to stand alone to count.
  const Case cases[] = {
      {HarnessError::binary_not_found("codex"), K::MissingExecutable},
      {HarnessError::model_discovery({"timed out", K::Failed}), K::Failed},  // keeps its own class
      {HarnessError::io_errno(ENOENT), K::MissingExecutable},
      {HarnessError::io_errno(ETIMEDOUT), K::Timeout},
      {HarnessError::io_errno(EACCES), K::Failed},
      {HarnessError::other("spawn failed: ENOENT"), K::MissingExecutable},
      {HarnessError::other("HTTP 401 and then timed out"), K::AuthRequired},  // 401 comes first
      {HarnessError::other("status 4010"), K::Failed},
      {HarnessError::other("forbidden (403)"), K::AuthRequired},
      {HarnessError::protocol("You are Not Logged In"), K::AuthRequired},
      {HarnessError::other("missing API key"), K::AuthRequired},
      {HarnessError::other("deadline has elapsed"), K::Timeout},
      {HarnessError::other("it broke"), K::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.error), c.want) << c.error.display();
}

TEST(HarnessError, CatalogFailureFromAnotherKindKeepsTheDisplayText) {
  // The message keeps the protocol prefix, and "Timed Out" matches whatever its letter case.
  auto f = to_catalog_failure(HarnessError::protocol("Request Timed Out"));
  EXPECT_EQ(f.message, "harness protocol error: Request Timed Out");
  EXPECT_EQ(f.kind, CatalogFailureKind::Timeout);
  // A discovery failure passes through unchanged: the message stays "m", without the display
  // prefix.
  auto own = to_catalog_failure(HarnessError::model_discovery({"m", CatalogFailureKind::AuthRequired}));
  EXPECT_EQ(own, (CatalogFailure{"m", CatalogFailureKind::AuthRequired}));
}

}  // namespace
}  // namespace tavik::harness
