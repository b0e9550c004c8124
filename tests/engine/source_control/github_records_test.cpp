// GitHub's answers read into records: exact spellings, skipped strangers,
// and the CI verdict of a rollup.
#include <gtest/gtest.h>

#include "engine/source_control/github_records.hpp"

namespace tavik::engine::github {
namespace {

const std::string kPr =
    R"({"number":1,"title":"t","url":"u","state":"OPEN","baseRefName":"main","headRefName":"f",)"
    R"("updatedAt":"2024-05-01 10:00:00+02:00","isCrossRepository":false,"headRepositoryOwner":{"login":"o","id":"x"}})";

TEST(GitHubRecords, PullRequestListReadingRules) {
  auto read = read_pull_requests("[" + kPr + "]");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ((*read)[0].updated_at, base::parse_rfc3339("2024-05-01T08:00:00Z").value());
  EXPECT_EQ((*read)[0].head_repository_owner.login, "o");
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = kPr;
    text.replace(text.find(from), from.size(), to);
    return read_pull_requests("[" + text + "]");
  };
  EXPECT_FALSE(with(R"("state":"OPEN")", R"("state":"open")"));
  EXPECT_FALSE(with(R"("number":1)", R"("number":-1)"));
  EXPECT_FALSE(with(R"("number":1)", R"("number":1.5)"));
  EXPECT_FALSE(with(R"("number":1)", R"("number":"1")"));
  EXPECT_FALSE(with(R"("number":1,)", R"("number":1,"number":2,)"));
  EXPECT_FALSE(with(R"("headRepositoryOwner":{"login":"o","id":"x"})", R"("headRepositoryOwner":null)"));
  EXPECT_FALSE(with(R"(10:00:00+02:00)", ""));
  EXPECT_FALSE(read_pull_requests("{}"));
}

TEST(GitHubRecords, SearchAnswersKeepNullSlotsAndTellRollupsApart) {
  const std::string node =
      R"({"number":2,"title":"t","url":"https://h/o/r/pull/2","state":"OPEN","repository":{"nameWithOwner":"o/r"},)"
      R"("mergeable":"UNKNOWN","reviewDecision":null,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z",)"
      R"("isDraft":false,"additions":1,"deletions":0,"author":{},"__typename":"PullRequest"})";
  auto read = read_search_response(R"({"data":{"search":{"nodes":[null,)" + node + "]}}}");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->nodes.size(), 2u);
  EXPECT_FALSE(read->nodes[0]);
  EXPECT_EQ(read->nodes[1]->mergeable, Mergeable::Unknown);
  EXPECT_FALSE(read->nodes[1]->review_decision);
  EXPECT_EQ(read->nodes[1]->author->login, "");
  EXPECT_EQ(read->nodes[1]->metadata.rollup_presence, PrMetadata::Rollup::Missing);
  EXPECT_TRUE(read->errors.empty());
  EXPECT_FALSE(read_search_response(R"({"data":{"search":{"nodes":[]}},"errors":null})"));
  EXPECT_FALSE(read_search_response(R"({"data":null})"));
  EXPECT_FALSE(read_search_response(R"({"data":{"search":{"nodes":[{"number":2}]}}})"));
}

TEST(GitHubRecords, RollupVerdicts) {
  struct C {
    std::string rollup;
    std::string head;
    proto::CiState want;
  };
  const std::string oid(40, 'a');
  const std::vector<C> cases = {
      {R"(null)", oid, proto::CiState::NoChecks},
      {R"({"state":"SUCCESS","contexts":{"totalCount":3,"checkRunCountsByState":[{"state":"NEUTRAL","count":1},{"state":"SKIPPED","count":2}]}})", oid, proto::CiState::Skipped},
      {R"({"state":"SUCCESS","contexts":{"totalCount":4,"checkRunCountsByState":[{"state":"NEUTRAL","count":1},{"state":"SKIPPED","count":2}]}})", oid, proto::CiState::Passed},
      {R"({"state":"SUCCESS","contexts":{"totalCount":0}})", oid, proto::CiState::NoChecks},
      {R"({"state":"SUCCESS","contexts":{"totalCount":2,"statusContextCountsByState":[{"state":"TIMED_OUT","count":1}]}})", oid, proto::CiState::Failed},
      {R"({"state":"PENDING","contexts":{"totalCount":2}})", oid, proto::CiState::Pending},
      {R"({"state":"WEIRD","contexts":{"totalCount":2}})", oid, proto::CiState::Unknown},
      {R"({"state":"SUCCESS","commit":{"oid":")" + std::string(40, 'b') + R"("},"contexts":{"totalCount":2}})", oid, proto::CiState::Unknown},
  };
  for (const auto& c : cases) {
    auto value = json::parse(R"({"headRefOid":")" + c.head + R"(","statusCheckRollup":)" + c.rollup + "}");
    ASSERT_TRUE(value);
    auto metadata = read_metadata(**value);
    ASSERT_TRUE(metadata) << c.rollup;
    EXPECT_EQ(metadata->into_fields().ci.state, c.want) << c.rollup;
  }
  auto bad = json::parse(R"({"statusCheckRollup":{"state":"SUCCESS"}})");
  EXPECT_FALSE(read_metadata(**bad));
}

TEST(GitHubRecords, ViewerRequestAndChecksOfContexts) {
  auto flags = [](std::string text) { return read_metadata(**json::parse(text))->into_fields().viewer_review_requested; };
  EXPECT_EQ(flags(R"({})"), std::nullopt);
  EXPECT_EQ(flags(R"({"viewerLatestReviewRequest":{"id":"a"},"reviewRequests":{"nodes":[{"id":"a"}],"pageInfo":{"hasNextPage":false}}})"), true);
  EXPECT_EQ(flags(R"({"viewerLatestReviewRequest":{"id":"a"},"reviewRequests":{"nodes":[{"id":"b"}],"pageInfo":{"hasNextPage":true}}})"), std::nullopt);
  EXPECT_EQ(flags(R"({"reviewRequests":{"nodes":[],"pageInfo":{"hasNextPage":false}}})"), false);

  auto nodes = json::parse(R"([{"name":"b","status":"COMPLETED","conclusion":"FAILURE","detailsUrl":"d","__typename":"CheckRun"},"bare",null,{"context":"c","state":"SUCCESS","targetUrl":"t"}])");
  std::vector<json::Value> list;
  for (const auto& item : (*nodes)->items()) list.push_back(json::Value::copy_of(item));
  auto checks = checks_from_contexts(list);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].details_url, "d");
  EXPECT_EQ(checks[0].context, "");
  EXPECT_EQ(checks[1], proto::ChangeRequestCheck{});
  EXPECT_EQ(checks[2].target_url, "t");
}

}  // namespace
}  // namespace tavik::engine::github
