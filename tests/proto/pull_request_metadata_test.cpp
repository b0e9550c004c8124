#include "proto/pull_request_metadata.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;

// A pull-request node of the shape that flattens the metadata.
struct PullRequestNode {
  std::uint64_t number = 0;
  GhPrMetadata metadata;
  friend bool operator==(const PullRequestNode&, const PullRequestNode&) = default;
  static constexpr auto json =
      json::record<PullRequestNode>("PullRequestNode", json::field<&PullRequestNode::number>("number"),
                                    json::flatten<&PullRequestNode::metadata>());
};

TEST(GhPrMetadata, AllFiveKeysMayBeAbsentOrNull) {
  auto bare = read<PullRequestNode>(R"({"number":7,"title":"t"})");
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->metadata, GhPrMetadata{});
  auto nulls = read<PullRequestNode>(
      R"({"headRefOid":null,"viewerDidAuthor":null,"viewerLatestReviewRequest":null,"reviewRequests":null,)"
      R"("statusCheckRollup":null,"number":7})");
  ASSERT_TRUE(nulls) << nulls.error().display();
  EXPECT_EQ(nulls->metadata, GhPrMetadata{});
  EXPECT_FALSE(nulls->metadata.viewer_did_author);
}

TEST(GhPrMetadata, ReadsTheNestedRecords) {
  auto node = read<PullRequestNode>(
      R"({"number":1,"headRefOid":"abc","viewerDidAuthor":false,"viewerLatestReviewRequest":{"id":"R0"},)"
      R"("reviewRequests":{"nodes":[null,{"id":"R1"}],"pageInfo":{"hasNextPage":false}},)"
      R"("statusCheckRollup":{"state":"SUCCESS","contexts":{"totalCount":2,"nodes":[{"name":"ci","x":[1]},7],)"
      R"("checkRunCountsByState":[{"state":"SUCCESS","count":2,"extra":true}]},"commit":{"oid":"abc"}}})");
  ASSERT_TRUE(node) << node.error().display();
  const GhPrMetadata& m = node->metadata;
  EXPECT_EQ(m.head_ref_oid, "abc");
  EXPECT_EQ(m.viewer_did_author, false);
  ASSERT_TRUE(m.review_requests);
  ASSERT_EQ(m.review_requests->nodes.size(), 2u);
  EXPECT_FALSE(m.review_requests->nodes[0]);
  EXPECT_EQ(m.review_requests->nodes[1], GhReviewRequestId{"R1"});
  EXPECT_FALSE(m.review_requests->page_info.end_cursor);
  ASSERT_TRUE(m.status_check_rollup);
  const GhCiCount& contexts = m.status_check_rollup->contexts;
  EXPECT_EQ(contexts.total_count, 2u);
  ASSERT_TRUE(contexts.nodes);
  EXPECT_EQ(json::to_text(*(*contexts.nodes)[0]), R"({"name":"ci","x":[1]})");
  EXPECT_EQ(contexts.check_run_counts_by_state, (std::vector<GhCiStateCount>{{"SUCCESS", 2}}));
  EXPECT_FALSE(contexts.status_context_counts_by_state);
  EXPECT_EQ(m.status_check_rollup->commit, GhCiCommit{"abc"});

  auto minimal = read<GhCiRollup>(R"({"state":"PENDING","contexts":{"totalCount":0}})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->commit);
  EXPECT_FALSE(minimal->contexts.nodes);
}

TEST(GhPrMetadata, ReadFailures) {
  constexpr Case kCases[] = {
      {R"({"number":1,"viewerDidAuthor":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"number":1,"viewerDidAuthor":true,"viewerDidAuthor":true})", "duplicate field `viewerDidAuthor`"},
      {R"({"number":1,"statusCheckRollup":"x"})", "invalid type: string \"x\", expected struct GhCiRollup"},
      {R"({"number":1,"reviewRequests":5})", "invalid type: integer `5`, expected struct GhReviewRequests"},
      {R"({"number":1,"viewerLatestReviewRequest":true})",
       "invalid type: boolean `true`, expected struct GhReviewRequestId"},
      {R"({"number":1,"statusCheckRollup":{"state":"S","contexts":{}}})", "missing field `totalCount`"},
      {R"({"number":1,"statusCheckRollup":{"state":"S","contexts":{"totalCount":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"number":1,"statusCheckRollup":{"state":"S","contexts":{"totalCount":0},"commit":[]}})",
       "invalid length 0, expected struct GhCiCommit with 1 element"},
      {R"({"number":1,"statusCheckRollup":{"state":"S","contexts":{"totalCount":0,"checkRunCountsByState":[null]}}})",
       "invalid type: null, expected struct GhCiStateCount"},
      {R"({"number":1,"statusCheckRollup":{"state":"S","contexts":{"totalCount":0,"nodes":{}}}})",
       "invalid type: map, expected a sequence"},
      {R"({"number":1,"reviewRequests":{"nodes":[]}})", "missing field `pageInfo`"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<PullRequestNode>(input), want) << input;

  EXPECT_EQ(read_error<GhPageInfo>("[true]"), "invalid length 1, expected struct GhPageInfo with 2 elements");
  EXPECT_EQ(read_error<GhPageInfo>("[true,null]"), "ok");
  EXPECT_EQ(read_error<GhPageInfo>("{}"), "missing field `hasNextPage`");
  EXPECT_EQ(read_error<GhCiStateCount>(R"({"state":"S","count":2.0})"),
            "invalid type: floating point `2.0`, expected u64");
  EXPECT_EQ(read_error<GhCiStateCount>(R"({"state":3,"count":2})"),
            "invalid type: integer `3`, expected a string");
}

// The records as read on their own, outside a pull-request node.
TEST(GhPrMetadata, ReadsOnItsOwn) {
  EXPECT_EQ(read<GhPrMetadata>("{}"), GhPrMetadata{});
  // Every key may be left off the end of the array form.
  EXPECT_EQ(read<GhPrMetadata>("[]"), GhPrMetadata{});
  auto head = read<GhPrMetadata>(R"(["abc",true])");
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->head_ref_oid, "abc");
  EXPECT_EQ(head->viewer_did_author, true);
  EXPECT_EQ(read_error<GhPrMetadata>(R"([null,null,null,null,null,null])"),
            "invalid length 6, expected fewer elements in array");

  auto page = read<GhPageInfo>(R"({"hasNextPage":true,"endCursor":"Y3Vyc29y","more":{}})");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, (GhPageInfo{true, "Y3Vyc29y"}));
  EXPECT_EQ(read<GhPageInfo>(R"({"hasNextPage":false})"), (GhPageInfo{false, std::nullopt}));

  // A rollup whose commit is null or absent has none; counts without nodes
  // read as none, not as an empty list.
  for (std::string_view text :
       {R"({"state":"S","contexts":{"totalCount":3,"checkRunCountsByState":[]},"commit":null})",
        R"({"contexts":{"totalCount":3,"checkRunCountsByState":[]},"state":"S"})"}) {
    auto rollup = read<GhCiRollup>(text);
    ASSERT_TRUE(rollup) << text;
    EXPECT_FALSE(rollup->commit);
    EXPECT_FALSE(rollup->contexts.nodes);
    EXPECT_EQ(rollup->contexts.check_run_counts_by_state, std::vector<GhCiStateCount>{});
  }
  EXPECT_EQ(read_error<GhCiRollup>(R"({"state":"S"})"), "missing field `contexts`");
  EXPECT_EQ(read_error<GhCiRollup>(R"({"contexts":{"totalCount":0}})"), "missing field `state`");
  EXPECT_EQ(read_error<GhCiRollup>("[]"), "invalid length 0, expected struct GhCiRollup with 3 elements");

  constexpr Case kCountFailures[] = {
      {R"({"state":"SUCCESS"})", "missing field `count`"},
      {R"({"count":1})", "missing field `state`"},
      {R"({"state":"S","count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["S"])", "invalid length 1, expected struct GhCiStateCount with 2 elements"},
      {R"(["S",1,2])", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct GhCiStateCount"},
  };
  for (auto [input, want] : kCountFailures) EXPECT_EQ(read_error<GhCiStateCount>(input), want) << input;
  EXPECT_EQ(read<GhCiStateCount>(R"(["any text",4])"), (GhCiStateCount{"any text", 4}));

  EXPECT_EQ(read_error<GhCiCount>(R"({"totalCount":1.0})"),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(read_error<GhCiCount>(R"({"totalCount":1,"statusContextCountsByState":{}})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(read_error<GhReviewRequests>(R"({"nodes":null,"pageInfo":{"hasNextPage":false}})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_error<GhReviewRequests>(R"({"nodes":[{}],"pageInfo":{"hasNextPage":false}})"),
            "missing field `id`");
}

}  // namespace
}  // namespace tavik::proto
