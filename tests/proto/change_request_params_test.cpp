/*
 * Checks how the parameters of the change request calls are read from JSON, as objects or as
 * arrays in field order, and what error text a bad input gives. Most tests are a table of input
 * and expected text run through expect_cases(), which reads each input as the type under test and
 * compares what comes back. A few also read a value directly, to look at defaults that the written
 * form cannot show. The error texts are matched in full, so rewording one breaks these tables.
 */
#include "proto/change_request_params.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;
using testing::rewrite;

// Successful reads are shown written back (absent optional keys left out),
// failures by their text.
template <class T>
void expect_cases(std::span<const Case> cases) {
  // rewrite() returns one string for either outcome, with failures marked by "error: ", so a
  // single table can hold both. Output keys follow the type's own order, whatever order the input
  // had.
  for (auto [input, want] : cases) EXPECT_EQ(rewrite<T>(input), want) << input;
}

TEST(GetChangeRequestRepositoryParams, Reads) {
  // For the optional repository, null and absent mean the same, and neither is written back. An
  // array may stop before it, so one element is enough, but a third is refused even when it is
  // null. Unknown keys in an object are skipped, while a missing cwd is an error.
  constexpr Case kCases[] = {
      {R"({"cwd":"/src/app"})", R"({"cwd":"/src/app"})"},
      {R"({"cwd":"/src/app","repository":null,"other":{}})", R"({"cwd":"/src/app"})"},
      {R"({"repository":"o/r","cwd":"/src/app"})", R"({"cwd":"/src/app","repository":"o/r"})"},
      {R"(["/src/app"])", R"({"cwd":"/src/app"})"},
      {R"(["/src/app","o/r"])", R"({"cwd":"/src/app","repository":"o/r"})"},
      {"[]", "error: invalid length 0, expected struct P with 2 elements"},
      {R"(["/a","o/r",null])", "error: invalid length 3, expected fewer elements in array"},
      {R"({"repository":"o/r"})", "error: missing field `cwd`"},
      {R"({"cwd":"/a","repository":5})", "error: invalid type: integer `5`, expected a string"},
      {"null", "error: invalid type: null, expected struct P"},
      {R"("/src/app")", "error: invalid type: string \"/src/app\", expected struct P"},
  };
  expect_cases<GetChangeRequestRepositoryParams>(kCases);
}

TEST(ListChangeRequestPageParams, Reads) {
  auto bare = read<ListChangeRequestPageParams>(R"({"repository":"o/r"})");
  ASSERT_TRUE(bare);
  // With only the repository given, the filter is Authored, there is no cursor and both flags are
  // false.
  EXPECT_EQ(*bare,
            (ListChangeRequestPageParams{"o/r", ChangeRequestFilter::Authored, std::nullopt, false, false}));

  // The filter is read from a plain string or from a map with a single key, so "all" and
  // {"all":null} give the same value, and it is written back as a string. Its names are
  // case-sensitive. Having a default does not make null acceptable: null for the filter or a flag
  // is an error, whereas the optional after takes it as absent. In an array, null holds the place
  // of after, so the true in ["o/r","all",null,true] sets refresh. A repeated key is an error,
  // even though neither value is wrong by itself.
  constexpr Case kCases[] = {
      {R"({"repository":"o/r","filter":"reviewing","after":"Y3I=","refresh":true,"cached":true})",
       R"({"repository":"o/r","filter":"reviewing","after":"Y3I=","refresh":true,"cached":true})"},
      {R"({"repository":"o/r","filter":{"all":null},"after":null})",
       R"({"repository":"o/r","filter":"all","refresh":false,"cached":false})"},
      {R"(["o/r","all",null,true])", R"({"repository":"o/r","filter":"all","refresh":true,"cached":false})"},
      {R"(["o/r"])", R"({"repository":"o/r","filter":"authored","refresh":false,"cached":false})"},
      {"[]", "error: invalid length 0, expected struct P with 5 elements"},
      {R"(["o/r","all",null,true,true,1])", "error: invalid length 6, expected fewer elements in array"},
      {R"({"filter":"all"})", "error: missing field `repository`"},
      {R"({"repository":"o/r","filter":null})", "error: invalid type: null, expected string or map"},
      {R"({"repository":"o/r","filter":2})", "error: invalid type: integer `2`, expected string or map"},
      {R"({"repository":"o/r","filter":"Authored"})",
       "error: unknown variant `Authored`, expected one of `authored`, `all`, `reviewing`"},
      {R"({"repository":"o/r","filter":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"repository":"o/r","refresh":null})", "error: invalid type: null, expected a boolean"},
      {R"({"repository":"o/r","cached":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"repository":"o/r","after":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"repository":"o/r","repository":"x/y"})", "error: duplicate field `repository`"},
  };
  expect_cases<ListChangeRequestPageParams>(kCases);
}

TEST(GetChangeRequestParams, Reads) {
  // The array order is url, refresh, headRefOid, baseRefOid, so the null in the four-element case
  // skips the head and lets "b" reach the base. The url alone is enough, and refresh is then
  // written back as false, while absent ids are left out.
  constexpr Case kCases[] = {
      {R"(["u"])", R"({"url":"u","refresh":false})"},
      {R"({"url":"u","refresh":true,"headRefOid":"h","baseRefOid":null})",
       R"({"url":"u","refresh":true,"headRefOid":"h"})"},
      {R"(["u",false,null,"b"])", R"({"url":"u","refresh":false,"baseRefOid":"b"})"},
      {R"({"refresh":true})", "error: missing field `url`"},
      {R"({"url":"u","headRefOid":7})", "error: invalid type: integer `7`, expected a string"},
      {R"({"url":"u","refresh":1})", "error: invalid type: integer `1`, expected a boolean"},
      {"[]", "error: invalid length 0, expected struct P with 4 elements"},
  };
  expect_cases<GetChangeRequestParams>(kCases);
}

TEST(PostChangeRequestCommentParams, Reads) {
  // Required means present, not filled: an empty body is accepted and written back, a null or
  // missing one is refused. A path is just an unknown key here and is dropped, unlike in the
  // review comment below.
  constexpr Case kCases[] = {
      {R"({"body":"","url":"u","path":"x"})", R"({"url":"u","body":""})"},
      {R"(["u","b"])", R"({"url":"u","body":"b"})"},
      {R"(["u"])", "error: invalid length 1, expected struct P with 2 elements"},
      // Both missing: the first in declaration order.
      {"{}", "error: missing field `url`"},
      {R"({"url":"u"})", "error: missing field `body`"},
      {R"({"url":"u","body":null})", "error: invalid type: null, expected a string"},
  };
  expect_cases<PostChangeRequestCommentParams>(kCases);
}

TEST(PostChangeRequestReviewCommentParams, TheLineStandsBesideUrlAndBody) {
  auto p = read<PostChangeRequestReviewCommentParams>(
      R"({"url":"u","body":"b","path":"a.txt","line":3,"side":"RIGHT","commitId":"c","extra":[1]})");
  // Ends the test here on failure and prints the read error, because *p needs a value.
  ASSERT_TRUE(p) << p.error().display();
  // In memory the line is a nested ReviewLine, while in JSON its four keys sit at the same level
  // as url and body, in reading and in writing. An unknown key beside them is dropped.
  EXPECT_EQ(*p, (PostChangeRequestReviewCommentParams{"u", "b", ReviewLine{"a.txt", 3, "RIGHT", "c"}}));
  EXPECT_EQ(json::to_text(*p),
            R"({"url":"u","body":"b","path":"a.txt","line":3,"side":"RIGHT","commitId":"c"})");

  // This type has no array form, so even ["u","b"] is refused by its shape. The line number is
  // unsigned: 0 is accepted and -1 is not. Duplicates are refused both among url and body and
  // among the line's own keys. A second body is reported ahead of the missing path, so the order
  // of the checks decides which error the caller sees.
  constexpr Case kCases[] = {
      // The line's values are the source control's to judge.
      {R"({"commitId":"c","side":"left","line":0,"path":"/abs","body":"b","url":"u"})",
       R"({"url":"u","body":"b","path":"/abs","line":0,"side":"left","commitId":"c"})"},
      {R"(["u","b"])", "error: invalid type: sequence, expected struct P"},
      {R"("u")", "error: invalid type: string \"u\", expected struct P"},
      {R"({"url":"u","body":"b"})", "error: missing field `path`"},
      {R"({"url":"u","body":"b","path":"a","line":3,"side":"RIGHT"})", "error: missing field `commitId`"},
      // `url`, then `body`, are missed before anything of the line is read.
      {R"({"body":"b","line":"x"})", "error: missing field `url`"},
      {R"({"url":"u","path":"a","line":3,"side":"RIGHT","commitId":"c"})", "error: missing field `body`"},
      {R"({"url":1,"body":"b"})", "error: invalid type: integer `1`, expected a string"},
      {R"({"url":"u","body":"b","path":"a","line":-1,"side":"RIGHT","commitId":"c"})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"url":"u","body":"b","path":"a","path":"b","line":1,"side":"RIGHT","commitId":"c"})",
       "error: duplicate field `path`"},
      {R"({"url":"u","body":"b","body":"c"})", "error: duplicate field `body`"},
  };
  expect_cases<PostChangeRequestReviewCommentParams>(kCases);
}

TEST(ChangeRequestThreadParams, Reads) {
  auto bare = read<ChangeRequestThreadParams>(R"({"url":"u","thread":"t"})");
  ASSERT_TRUE(bare);
  // A missing body becomes an empty string, but a missing resolved stays nullopt, which keeps "not
  // given" apart from an explicit false.
  EXPECT_EQ(*bare, (ChangeRequestThreadParams{"u", "t", "", std::nullopt}));
  auto resolved = read<ChangeRequestThreadParams>(R"({"resolved":true,"thread":"t","url":"u"})");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->body, "");
  EXPECT_EQ(resolved->resolved, true);

  // The two fields that may be left out treat null differently: for resolved it means absent, for
  // body it is a type error. They also differ when written, as an empty body still appears and an
  // unset resolved does not. The explicit false in the four-element array has to survive the round
  // trip.
  constexpr Case kCases[] = {
      {R"({"url":"u","thread":"t","body":"ok","resolved":null})", R"({"url":"u","thread":"t","body":"ok"})"},
      {R"(["u","t"])", R"({"url":"u","thread":"t","body":""})"},
      {R"(["u","t","b",false])", R"({"url":"u","thread":"t","body":"b","resolved":false})"},
      {R"(["u"])", "error: invalid length 1, expected struct P with 4 elements"},
      {R"({"thread":"t"})", "error: missing field `url`"},
      {"{}", "error: missing field `url`"},
      {R"({"url":"u"})", "error: missing field `thread`"},
      {R"({"url":"u","thread":"t","body":null})", "error: invalid type: null, expected a string"},
      {R"({"url":"u","thread":"t","resolved":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
  };
  expect_cases<ChangeRequestThreadParams>(kCases);
}

TEST(CheckoutChangeRequestParams, Reads) {
  // Only the folder is required, and a null branch is written back as if it had not been given.
  // Length is checked apart from content, so two nulls after the folder are one element too many.
  // The errors here carry the type's full name, unlike the "struct P" in the tables above, so the
  // expected texts cannot be copied from one to the other.
  constexpr Case kCases[] = {
      {R"({"cwd":"/c"})", R"({"cwd":"/c"})"},
      {R"({"cwd":"/c","branch":null})", R"({"cwd":"/c"})"},
      {R"({"branch":"main","cwd":"/c"})", R"({"cwd":"/c","branch":"main"})"},
      // The folder alone is a complete array.
      {R"(["/c"])", R"({"cwd":"/c"})"},
      {R"(["/c","main"])", R"({"cwd":"/c","branch":"main"})"},
      {"[]", "error: invalid length 0, expected struct CheckoutChangeRequestParams with 2 elements"},
      {R"(["/c",null,null])", "error: invalid length 3, expected fewer elements in array"},
      {R"({"branch":"main"})", "error: missing field `cwd`"},
      {R"({"cwd":"/c","branch":7})", "error: invalid type: integer `7`, expected a string"},
      {"null", "error: invalid type: null, expected struct CheckoutChangeRequestParams"},
  };
  expect_cases<CheckoutChangeRequestParams>(kCases);
}

}  // namespace
}  // namespace tavik::proto
