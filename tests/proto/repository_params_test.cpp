#include "proto/repository_params.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::rewrite;

// Each case: the params, then the record written back or "error: " and the
// reader's failure text.
template <class T>
void expect_rewrites(std::span<const Case> cases) {
  for (auto [input, want] : cases) EXPECT_EQ(rewrite<T>(input), want) << input;
}

// ---------------------------------------------------------------------------
// Branches, refs and worktrees
// ---------------------------------------------------------------------------

TEST(RepoPathParams, SecondKeyFillsTheSameField) {
  constexpr Case kCases[] = {
      {R"({"repoPath":"/r"})", R"({"repoPath":"/r"})"},
      {R"({"repo":"/r"})", R"({"repoPath":"/r"})"},
      {R"({"repo":"","other":{"deep":[null,1]}})", R"({"repoPath":""})"},
      {R"(["/r"])", R"({"repoPath":"/r"})"},
      {R"({})", "error: missing field `repoPath`"},
      {R"({"RepoPath":"/r"})", "error: missing field `repoPath`"},
      {R"({"repo":"/a","repoPath":"/b"})", "error: duplicate field `repoPath`"},
      {R"({"repoPath":"/a","repo":"/b"})", "error: duplicate field `repoPath`"},
      {R"({"repoPath":"/a","repoPath":"/b"})", "error: duplicate field `repoPath`"},
      {R"({"repoPath":null})", "error: invalid type: null, expected a string"},
      {R"({"repo":7})", "error: invalid type: integer `7`, expected a string"},
      {R"([])", "error: invalid length 0, expected struct RepoPathParams with 1 element"},
      {R"(["/a","/b"])", "error: invalid length 2, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct RepoPathParams"},
      {R"("/r")", "error: invalid type: string \"/r\", expected struct RepoPathParams"},
  };
  expect_rewrites<RepoPathParams>(kCases);
}

TEST(SwitchRefParams, HasNoSecondKey) {
  constexpr Case kCases[] = {
      {R"({"refName":"main","repoPath":"/r"})", R"({"repoPath":"/r","refName":"main"})"},
      {R"(["/r","origin/x"])", R"({"repoPath":"/r","refName":"origin/x"})"},
      {R"({"repo":"/r","refName":"main"})", "error: missing field `repoPath`"},
      {R"({"repoPath":"/r"})", "error: missing field `refName`"},
      // The first failure wins, even with a required key missing as well.
      {R"({"refName":false})", "error: invalid type: boolean `false`, expected a string"},
      {R"(["/r"])", "error: invalid length 1, expected struct SwitchRefParams with 2 elements"},
      {R"(["/r","m",null])", "error: invalid length 3, expected fewer elements in array"},
  };
  expect_rewrites<SwitchRefParams>(kCases);
}

TEST(CreateWorktreeParams, SpaceIsOptional) {
  constexpr Case kCases[] = {
      {R"({"repo":"/r","branch":"main"})", R"({"repoPath":"/r","branch":"main"})"},
      {R"({"repoPath":"/r","branch":"main","spaceId":null})", R"({"repoPath":"/r","branch":"main"})"},
      {R"({"repoPath":"/r","branch":"main","spaceId":"s"})", R"({"repoPath":"/r","branch":"main","spaceId":"s"})"},
      {R"(["/r","main"])", R"({"repoPath":"/r","branch":"main"})"},
      {R"(["/r","main",null])", R"({"repoPath":"/r","branch":"main"})"},
      {R"(["/r","main","s"])", R"({"repoPath":"/r","branch":"main","spaceId":"s"})"},
      {R"({"repoPath":"/r","branch":"main","spaceId":7})", "error: invalid type: integer `7`, expected a string"},
      {R"({"repoPath":"/r","repo":"/r","branch":"main"})", "error: duplicate field `repoPath`"},
      {R"({"repoPath":"/r"})", "error: missing field `branch`"},
      {R"(["/r"])", "error: invalid length 1, expected struct CreateWorktreeParams with 3 elements"},
      {R"(["/r","main","s",null])", "error: invalid length 4, expected fewer elements in array"},
  };
  expect_rewrites<CreateWorktreeParams>(kCases);
}

TEST(DeleteWorktreeParams, BothFieldsTakeSecondKeys) {
  constexpr Case kCases[] = {
      {R"({"repo":"/r","path":"/w"})", R"({"repoPath":"/r","worktreePath":"/w"})"},
      {R"({"path":"/w","repoPath":"/r"})", R"({"repoPath":"/r","worktreePath":"/w"})"},
      {R"(["/r","/w"])", R"({"repoPath":"/r","worktreePath":"/w"})"},
      {R"({"repoPath":"/r","path":"/w","worktreePath":"/v"})", "error: duplicate field `worktreePath`"},
      {R"({"repoPath":"/r","worktreePath":"/v","path":"/w"})", "error: duplicate field `worktreePath`"},
      {R"({"repo":"/r"})", "error: missing field `worktreePath`"},
      {R"({"path":"/w"})", "error: missing field `repoPath`"},
      {R"(["/r"])", "error: invalid length 1, expected struct DeleteWorktreeParams with 2 elements"},
  };
  expect_rewrites<DeleteWorktreeParams>(kCases);
}

TEST(DiscardWorkingTreeParams, AllThreeRequired) {
  constexpr Case kCases[] = {
      {R"({"chatId":"c","checkoutId":"k","expectedChecksum":"x"})",
       R"({"chatId":"c","checkoutId":"k","expectedChecksum":"x"})"},
      {R"(["c","k","x"])", R"({"chatId":"c","checkoutId":"k","expectedChecksum":"x"})"},
      {R"({"chatId":"c","checkoutId":"k"})", "error: missing field `expectedChecksum`"},
      {R"({"expectedChecksum":"x"})", "error: missing field `chatId`"},
      {R"({"chatId":"c","checkoutId":"k","expectedChecksum":null})", "error: invalid type: null, expected a string"},
      {R"(["c","k"])", "error: invalid length 2, expected struct DiscardWorkingTreeParams with 3 elements"},
  };
  expect_rewrites<DiscardWorkingTreeParams>(kCases);
}

// ---------------------------------------------------------------------------
// Repositories and commit history
// ---------------------------------------------------------------------------

TEST(RepositoryParams, AddCloneAndCreate) {
  constexpr Case kAdd[] = {
      {R"({"path":"/r"})", R"({"path":"/r"})"},
      {R"(["/r"])", R"({"path":"/r"})"},
      {R"({"Path":"/r"})", "error: missing field `path`"},
      {R"([])", "error: invalid length 0, expected struct P with 1 element"},
      {"null", "error: invalid type: null, expected struct P"},
      {"true", "error: invalid type: boolean `true`, expected struct P"},
  };
  expect_rewrites<AddRepoParams>(kAdd);

  constexpr Case kClone[] = {
      {R"({"url":"u"})", R"({"url":"u"})"},
      {R"({"url":"u","parent":null})", R"({"url":"u"})"},
      {R"({"parent":" /p ","url":"u"})", R"({"url":"u","parent":" /p "})"},
      {R"(["u"])", R"({"url":"u"})"},
      {R"(["u",null])", R"({"url":"u"})"},
      {R"({"parent":"/p"})", "error: missing field `url`"},
      {R"({"url":"u","parent":1})", "error: invalid type: integer `1`, expected a string"},
      {R"(["u","/p","x"])", "error: invalid length 3, expected fewer elements in array"},
      {R"([])", "error: invalid length 0, expected struct P with 2 elements"},
  };
  expect_rewrites<CloneRepoParams>(kClone);

  constexpr Case kCreate[] = {
      // Taken unchanged: the method makes the folder name.
      {R"({"name":"  My Repo!  "})", R"({"name":"  My Repo!  "})"},
      {R"({})", "error: missing field `name`"},
      {R"({"name":["x"]})", "error: invalid type: sequence, expected a string"},
  };
  expect_rewrites<CreateRepoParams>(kCreate);
}

TEST(RepositoryParams, HistoryPaging) {
  constexpr Case kList[] = {
      {R"({"cwd":"/r"})", R"({"cwd":"/r","cursor":0,"limit":100})"},
      {R"({"cwd":"/r","limit":0})", R"({"cwd":"/r","cursor":0,"limit":0})"},
      {R"({"limit":18446744073709551615,"cursor":3,"cwd":"/r"})",
       R"({"cwd":"/r","cursor":3,"limit":18446744073709551615})"},
      {R"(["/r"])", R"({"cwd":"/r","cursor":0,"limit":100})"},
      {R"(["/r",5])", R"({"cwd":"/r","cursor":5,"limit":100})"},
      {R"({"cwd":"/r","limit":-1})", "error: invalid value: integer `-1`, expected usize"},
      {R"({"cwd":"/r","limit":2.5})", "error: invalid type: floating point `2.5`, expected usize"},
      {R"({"cwd":"/r","cursor":1.0})", "error: invalid type: floating point `1.0`, expected usize"},
      {R"({"cwd":"/r","limit":null})", "error: invalid type: null, expected usize"},
      {R"({"cwd":"/r","cursor":"5"})", "error: invalid type: string \"5\", expected usize"},
      {R"({"limit":5})", "error: missing field `cwd`"},
      {R"([])", "error: invalid length 0, expected struct P with 3 elements"},
      {R"(["/r",0,1,2])", "error: invalid length 4, expected fewer elements in array"},
  };
  expect_rewrites<ListGitHistoryParams>(kList);

  constexpr Case kSearch[] = {
      {R"({"cwd":"/r","query":" "})", R"({"cwd":"/r","query":" ","cursor":0,"limit":100})"},
      {R"(["/r","q"])", R"({"cwd":"/r","query":"q","cursor":0,"limit":100})"},
      {R"(["/r","q",1,2])", R"({"cwd":"/r","query":"q","cursor":1,"limit":2})"},
      // Missing keys are named in declaration order.
      {R"({})", "error: missing field `cwd`"},
      {R"({"cwd":"/r"})", "error: missing field `query`"},
      {R"(["/r"])", "error: invalid length 1, expected struct P with 4 elements"},
      {R"({"cwd":"/r","query":"q","cursor":-3})", "error: invalid value: integer `-3`, expected usize"},
  };
  expect_rewrites<SearchGitHistoryParams>(kSearch);
}

TEST(RepositoryParams, AvatarAuthors) {
  constexpr Case kCases[] = {
      {R"({"cwd":"/r","authors":[]})", R"({"cwd":"/r","authors":[],"cursor":0,"limit":100})"},
      // An author as an object or as the array of its sha and e-mail, in request order.
      {R"({"cwd":"/r","authors":[["s","e"],{"email":"f","sha":"t"}],"limit":7})",
       R"({"cwd":"/r","authors":[{"sha":"s","email":"e"},{"sha":"t","email":"f"}],"cursor":0,"limit":7})"},
      {R"(["/r",[["s","e"]],1,2])", R"({"cwd":"/r","authors":[{"sha":"s","email":"e"}],"cursor":1,"limit":2})"},
      {R"({"cwd":"/r","authors":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"cwd":"/r","authors":null})", "error: invalid type: null, expected a sequence"},
      {R"({"cwd":"/r"})", "error: missing field `authors`"},
      {R"({"authors":[]})", "error: missing field `cwd`"},
      // The first faulty author is reported.
      {R"({"cwd":"/r","authors":[{"sha":"s","email":"e"},{"email":"x"},{"sha":"y"}]})",
       "error: missing field `sha`"},
      {R"({"cwd":"/r","authors":[{"sha":"s"}]})", "error: missing field `email`"},
      {R"({"cwd":"/r","authors":[null]})", "error: invalid type: null, expected struct GitAvatarAuthor"},
      {R"({"cwd":"/r","authors":["s"]})", "error: invalid type: string \"s\", expected struct GitAvatarAuthor"},
      {R"({"cwd":"/r","authors":[["s"]]})",
       "error: invalid length 1, expected struct GitAvatarAuthor with 2 elements"},
      {R"({"cwd":"/r","authors":[["s","e","x"]]})", "error: invalid length 3, expected fewer elements in array"},
      {R"({"cwd":"/r","authors":[{"sha":"s","sha":"t","email":"e"}]})", "error: duplicate field `sha`"},
      {R"(["/r"])", "error: invalid length 1, expected struct P with 4 elements"},
  };
  expect_rewrites<ResolveGitAvatarsParams>(kCases);

  auto p = read<ResolveGitAvatarsParams>(R"({"cwd":"/r","authors":[["a","x@y"],["b","z@y"]]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->authors, (std::vector<GitAvatarAuthor>{{"a", "x@y"}, {"b", "z@y"}}));
}

}  // namespace
}  // namespace tavik::proto
