#include "proto/record_parts.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read_error;
using testing::rewrite;

// Request parameters of the shapes that flatten these parts.
struct ListFilesParams {
  WorkspaceTarget target;
  std::string path;
  friend bool operator==(const ListFilesParams&, const ListFilesParams&) = default;
  static constexpr auto json =
      json::record<ListFilesParams>("ListFilesParams", json::flatten<&ListFilesParams::target>(),
                                    json::field<&ListFilesParams::path>("path"));
};

struct ReviewCommentParams {
  std::string url;
  ReviewLine line;
  std::string body;
  friend bool operator==(const ReviewCommentParams&, const ReviewCommentParams&) = default;
  static constexpr auto json = json::record<ReviewCommentParams>(
      "ReviewCommentParams", json::field<&ReviewCommentParams::url>("url"),
      json::flatten<&ReviewCommentParams::line>(), json::field<&ReviewCommentParams::body>("body"));
};

TEST(WorkspaceTarget, TakenFromTheEnclosingKeys) {
  constexpr Case kCases[] = {
      {R"({"chatId":"c","path":"src"})", R"({"chatId":"c","path":"src"})"},
      {R"({"path":"src"})", R"({"path":"src"})"},
      {R"({"checkoutPath":null,"path":"src","spaceId":"s","extra":1})", R"({"spaceId":"s","path":"src"})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<ListFilesParams>(input), want) << input;

  auto p = testing::read<ListFilesParams>(R"({"checkoutPath":null,"path":"src"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target, WorkspaceTarget{});

  constexpr Case kFailures[] = {
      {R"({"chatId":"c","chatId":"d","path":"src"})", "duplicate field `chatId`"},
      {R"({"chatId":1,"path":"src"})", "invalid type: integer `1`, expected a string"},
      {R"({"chatId":"c"})", "missing field `path`"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<ListFilesParams>(input), want) << input;
}

TEST(ReviewLine, TakenFromTheEnclosingKeys) {
  EXPECT_EQ(rewrite<ReviewCommentParams>(
                R"({"url":"u","body":"b","path":"a.cpp","line":0,"side":"anything","commitId":"abc"})"),
            R"({"url":"u","path":"a.cpp","line":0,"side":"anything","commitId":"abc","body":"b"})");

  constexpr Case kFailures[] = {
      {R"({"url":"u","body":"b","path":"a","line":-1,"side":"RIGHT","commitId":"c"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"url":"u","body":"b","path":"a","line":1,"side":"RIGHT"})", "missing field `commitId`"},
      {R"({"url":"u","body":"b"})", "missing field `path`"},
      {R"({"url":"u","body":"b","path":"a","side":"RIGHT","commitId":"c"})", "missing field `line`"},
      {R"({"url":"u","body":"b","path":"a","line":1,"commitId":"c"})", "missing field `side`"},
      {R"({"url":"u","body":"b","path":"a","line":1.5,"side":"RIGHT","commitId":"c"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"url":"u","body":"b","path":"a","line":1,"line":2,"side":"RIGHT","commitId":"c"})",
       "duplicate field `line`"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<ReviewCommentParams>(input), want) << input;
}

}  // namespace
}  // namespace tavik::proto
