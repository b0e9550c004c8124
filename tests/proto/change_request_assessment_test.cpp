/*
 * Checks how the checks of a change request are reduced to one CI state with a total, and how that
 * summary and a single check are read from and written to JSON. run() and context() build the two
 * kinds of check that from_checks() accepts, each leaving the other kind's fields empty. In the
 * reduction a failure outranks a pending check, and a pending check outranks a success.
 */
#include "proto/change_request_assessment.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::read;
using testing::read_error;

// A check with a conclusion (a check run) or a state (a status context).
ChangeRequestCheck run(std::string status, std::string conclusion) {
  ChangeRequestCheck c;
  c.name = "build";
  c.status = std::move(status);
  c.conclusion = std::move(conclusion);
  return c;
}
// Status and conclusion stay empty, so the verdict can come only from the state.
ChangeRequestCheck context(std::string state) {
  ChangeRequestCheck c;
  c.context = "ci/legacy";
  c.state = std::move(state);
  return c;
}

TEST(ChangeRequestCi, FromChecks) {
  struct CiCase {
    std::vector<ChangeRequestCheck> checks;
    CiState want;
  };
  // A check with no values at all counts as pending: beside a success the result is Pending,
  // beside a cancelled check it is Failed. Neutral and skipped checks do not count as passes, so a
  // list of just those is Skipped, but one success among them makes it Passed. Letter case does
  // not matter, as "success" and "action_required" show.
  const CiCase kCases[] = {
      {{}, CiState::NoChecks},
      {{run("COMPLETED", "SUCCESS"), run("COMPLETED", "FAILURE")}, CiState::Failed},
      {{run("COMPLETED", "SUCCESS"), run("IN_PROGRESS", "")}, CiState::Pending},
      {{run("COMPLETED", "NEUTRAL"), run("COMPLETED", "SKIPPED")}, CiState::Skipped},
      {{run("COMPLETED", "SUCCESS"), run("COMPLETED", "SKIPPED")}, CiState::Passed},
      {{context("success")}, CiState::Passed},
      {{run("", ""), run("COMPLETED", "SUCCESS")}, CiState::Pending},
      {{run("", ""), run("COMPLETED", "cancelled")}, CiState::Failed},
      {{run("QUEUED", ""), context("ERROR")}, CiState::Failed},
      {{run("COMPLETED", "STARTUP_FAILURE")}, CiState::Failed},
      {{run("COMPLETED", "action_required")}, CiState::Failed},
      {{run("COMPLETED", "TIMED_OUT")}, CiState::Failed},
      {{context("PENDING")}, CiState::Pending},
      // The conclusion wins over the status, the state over the status.
      {{run("FAILURE", "SUCCESS")}, CiState::Passed},
  };
  for (const auto& c : kCases) {
    const ChangeRequestCi ci = ChangeRequestCi::from_checks(c.checks);
    EXPECT_EQ(ci.state, c.want) << json::to_text(c.checks);
    // The total covers the whole list, skipped and unfinished checks included.
    EXPECT_EQ(ci.total_count, c.checks.size());
  }
}

// Lenient means that missing keys, missing array elements and unknown state words fall back to
// Unknown or 0. A value of the wrong type is still an error, so a null count or a numeric state
// fails instead of taking the default.
TEST(ChangeRequestCi, ReadsLenientlyAndWritesBothKeys) {
  EXPECT_EQ(read<ChangeRequestCi>("{}"), (ChangeRequestCi{CiState::Unknown, 0}));
  EXPECT_EQ(read<ChangeRequestCi>("[]"), (ChangeRequestCi{CiState::Unknown, 0}));
  EXPECT_EQ(read<ChangeRequestCi>(R"(["failed",3])"), (ChangeRequestCi{CiState::Failed, 3}));
  EXPECT_EQ(read_error<ChangeRequestCi>(R"({"totalCount":null})"), "invalid type: null, expected u64");
  EXPECT_EQ(read<ChangeRequestCi>(R"({"state":"exploded","totalCount":3})"),
            (ChangeRequestCi{CiState::Unknown, 3}));
  EXPECT_EQ(read<ChangeRequestCi>(R"({"state":"noChecks"})"), (ChangeRequestCi{CiState::NoChecks, 0}));
  EXPECT_EQ(read_error<ChangeRequestCi>(R"({"state":5})"),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(json::to_text(ChangeRequestCi{CiState::Passed, 2}), R"({"state":"passed","totalCount":2})");
  EXPECT_EQ(
      json::to_text(context("SUCCESS")),
      R"({"name":"","context":"ci/legacy","status":"","conclusion":"","state":"SUCCESS","detailsUrl":"",)"
      R"("targetUrl":""})");
}

TEST(ChangeRequestCheck, EveryKeyDefaultsToEmpty) {
  // A check run and a status context each fill their own keys; what GitHub
  // sends beside them is skipped.
  auto check_run = read<ChangeRequestCheck>(
      R"({"__typename":"CheckRun","name":"build","status":"COMPLETED","conclusion":"SUCCESS",)"
      R"("detailsUrl":"https://ci/1","startedAt":"2025-03-01T09:30:00Z","workflowName":"ci"})");
  // Stops the test on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(check_run) << check_run.error().display();
  EXPECT_EQ(check_run->name, "build");
  EXPECT_EQ(check_run->context, "");
  EXPECT_EQ(check_run->target_url, "");
  EXPECT_EQ(read<ChangeRequestCheck>("{}"), ChangeRequestCheck{});
  // An array fills the fields in order, starting with the name, and those it does not reach stay
  // empty.
  EXPECT_EQ(read<ChangeRequestCheck>(R"(["build"])"), run("", ""));
  EXPECT_EQ(read_error<ChangeRequestCheck>(R"({"state":null})"), "invalid type: null, expected a string");
  // The type has seven fields, so an eighth element is refused, although unknown keys in an object
  // are skipped.
  EXPECT_EQ(read_error<ChangeRequestCheck>(R"(["","","","","","","",""])"),
            "invalid length 8, expected fewer elements in array");
}

}  // namespace
}  // namespace tavik::proto
