/*
 * Checks how the request records for repositories, worktrees, commit history, GitHub configuration
 * and checkout diffs are read from JSON and written back. The table tests pass their rows to
 * expect_rewritten, which compares either the written record or the exact failure text. The tables
 * pair the object form with the array form, where position takes the place of the key, and then go
 * through wrong types, lengths and repeated keys. verification_state and expect_three_states look
 * at the read record itself, because a member left out and a null one mean different things there.
 * RoundTrip and CheckedCommand start from records built in code.
 */
#include "proto/repository_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::rewrite;
// Cases: the params, then the record written back or "error: " and the
// reader's failure text.
using testing::expect_rewritten;

// ---------------------------------------------------------------------------
// Branches, refs and worktrees
// ---------------------------------------------------------------------------

TEST(RepoPathParams, SecondKeyFillsTheSameField) {
  // The reader accepts `repo` as another name for `repoPath`, while the writer puts out `repoPath`
  // alone. Both names fill one field, so giving the two together is a duplicate in either order.
  // Names match by exact case: `RepoPath` is skipped like an unknown key, and the failure is then
  // the missing field. The `other` row shows that an unknown key's nested value is skipped whole.
  // An array that is too short reports the struct and its element count; one that is too long
  // reports `fewer elements`.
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
  expect_rewritten<RepoPathParams>(kCases);
}

TEST(SwitchRefParams, HasNoSecondKey) {
  // Here `repo` is just an unknown key, so the third row skips it and ends with `repoPath`
  // missing. A key can be found missing only once the object has ended, so a wrong type met on the
  // way there is reported ahead of it.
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
  expect_rewritten<SwitchRefParams>(kCases);
}

TEST(CreateWorktreeParams, SpaceIsOptional) {
  // `spaceId` left out and `spaceId` null read the same, and both are left out of the written
  // text. In an array the last element may be dropped, so two elements are enough. The length
  // message still counts the optional member: one element reports `3 elements`, although two would
  // do. The two names for the repository clash even when they carry the same path, since the
  // duplicate check is about the field and not its value.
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
  expect_rewritten<CreateWorktreeParams>(kCases);
}

TEST(DeleteWorktreeParams, BothFieldsTakeSecondKeys) {
  // Each field has a second key of its own, `repo` for `repoPath` and `path` for `worktreePath`,
  // and one object may mix them freely. A failure names the field by its written name, even when
  // the repeat came in under the other one: `worktreePath` followed by `path` reports
  // `worktreePath`.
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
  expect_rewritten<DeleteWorktreeParams>(kCases);
}

TEST(DiscardWorkingTreeParams, AllThreeRequired) {
  // Null is no way to leave out `expectedChecksum`; it fails as a wrong type, unlike the null
  // `spaceId` of CreateWorktreeParams. When both `chatId` and `checkoutId` are missing, the
  // failure names `chatId`, which comes first in the record.
  constexpr Case kCases[] = {
      {R"({"chatId":"c","checkoutId":"k","expectedChecksum":"x"})",
       R"({"chatId":"c","checkoutId":"k","expectedChecksum":"x"})"},
      {R"(["c","k","x"])", R"({"chatId":"c","checkoutId":"k","expectedChecksum":"x"})"},
      {R"({"chatId":"c","checkoutId":"k"})", "error: missing field `expectedChecksum`"},
      {R"({"expectedChecksum":"x"})", "error: missing field `chatId`"},
      {R"({"chatId":"c","checkoutId":"k","expectedChecksum":null})", "error: invalid type: null, expected a string"},
      {R"(["c","k"])", "error: invalid length 2, expected struct DiscardWorkingTreeParams with 3 elements"},
  };
  expect_rewritten<DiscardWorkingTreeParams>(kCases);
}

// ---------------------------------------------------------------------------
// Repositories and commit history
// ---------------------------------------------------------------------------

TEST(RepositoryParams, AddCloneAndCreate) {
  // The failure text calls this struct `P`, not AddRepoParams, so the expected strings have to use
  // that name. A null or a boolean in place of the whole record fails on the record's type, before
  // a member is looked for.
  constexpr Case kAdd[] = {
      {R"({"path":"/r"})", R"({"path":"/r"})"},
      {R"(["/r"])", R"({"path":"/r"})"},
      {R"({"Path":"/r"})", "error: missing field `path`"},
      {R"([])", "error: invalid length 0, expected struct P with 1 element"},
      {"null", "error: invalid type: null, expected struct P"},
      {"true", "error: invalid type: boolean `true`, expected struct P"},
  };
  expect_rewritten<AddRepoParams>(kAdd);

  // The writer keeps the record's own order, so `url` comes first even when the input starts with
  // `parent`. The blanks in ` /p ` survive, because reading does not trim. A null `parent`, as a
  // key or as the second array element, is dropped on writing, but a number there still fails just
  // as it would for a required string.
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
  expect_rewritten<CloneRepoParams>(kClone);

  constexpr Case kCreate[] = {
      // Taken unchanged: the method makes the folder name.
      {R"({"name":"  My Repo!  "})", R"({"name":"  My Repo!  "})"},
      {R"({})", "error: missing field `name`"},
      {R"({"name":["x"]})", "error: invalid type: sequence, expected a string"},
  };
  expect_rewritten<CreateRepoParams>(kCreate);
}

TEST(RepositoryParams, HistoryPaging) {
  // `cursor` and `limit` fall back to 0 and 100 when left out, and the writer then puts them out
  // in full. They have defaults but are not optional, so null is refused. A limit of 0 stays 0 and
  // is not taken for a missing one, and 18446744073709551615, which is 2^64 - 1, passes without
  // being capped. -1 fails as an invalid value and 2.5 as an invalid type; 1.0 is refused as well,
  // though it is a whole number. `["/r",5]` fills `cursor` by position and leaves `limit` at 100.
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
  expect_rewritten<ListGitHistoryParams>(kList);

  // The array needs its two required elements and may stop there: `["/r","q"]` reads with both
  // defaults, `["/r"]` fails. The query of a single blank is passed on as it is, with no trimming.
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
  expect_rewritten<SearchGitHistoryParams>(kSearch);
}

TEST(RepositoryParams, AvatarAuthors) {
  // Failures inside `authors` carry no index. In the row with three authors the second lacks `sha`
  // and the third lacks `email`, and the text names just `sha`. An author follows the same rules
  // as the outer record, so an array of one or three elements fails by its length and a repeated
  // `sha` is a duplicate. An empty list is valid, but leaving the list out is not, and null does
  // not stand for an empty one.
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
  expect_rewritten<ResolveGitAvatarsParams>(kCases);

  // Looks at the members directly, because comparing text cannot show a reader and a writer that
  // swap `sha` and `email` in the same way. The first element of an author's array has to land in
  // the first member of GitAvatarAuthor.
  auto p = read<ResolveGitAvatarsParams>(R"({"cwd":"/r","authors":[["a","x@y"],["b","z@y"]]})");
  // ASSERT_TRUE leaves the test when the read failed, so the dereference below is reached only
  // with a record.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->authors, (std::vector<GitAvatarAuthor>{{"a", "x@y"}, {"b", "z@y"}}));
}

// ---------------------------------------------------------------------------
// Repository verification and onboarding settings
// ---------------------------------------------------------------------------

TEST(RepositoryVerificationUpdate, Reading) {
  // `commands` has a default, so it is written as `[]` when left out, but null is refused; `mode`
  // is optional, so null and absence both drop it. A mode is a string or a map with one key whose
  // value is null: `{"agent_guided":null}` gives `agent_guided`, while the value 1 fails with
  // `expected unit` and an empty map fails for want of a key. A command's array may omit `cwd`, so
  // `["l","c"]` reads and `["l"]` reports length 1. Adjacent literals in a row join into one
  // expected text.
  constexpr Case kCases[] = {
      {R"({"instructions":"i"})", R"({"instructions":"i","commands":[]})"},
      {R"({"mode":"auto_after_edit","commands":[["l","c"],{"cwd":"sub","command":"d","label":"m"}],"instructions":""})",
       R"({"instructions":"","commands":[{"label":"l","command":"c"},{"label":"m","command":"d","cwd":"sub"}],)"
       R"("mode":"auto_after_edit"})"},
      {R"(["i"])", R"({"instructions":"i","commands":[]})"},
      {R"(["i",[],null])", R"({"instructions":"i","commands":[]})"},
      {R"(["i",[["l","c",null]],{"agent_guided":null}])",
       R"({"instructions":"i","commands":[{"label":"l","command":"c"}],"mode":"agent_guided"})"},
      {R"({})", "error: missing field `instructions`"},
      {R"({"instructions":"i","commands":null})", "error: invalid type: null, expected a sequence"},
      {R"({"instructions":"i","commands":[{"label":"l"}]})", "error: missing field `command`"},
      {R"({"instructions":"i","commands":[["l"]]})",
       "error: invalid length 1, expected struct VerificationCommand with 3 elements"},
      {R"({"instructions":"i","commands":[["l","c",5]]})", "error: invalid type: integer `5`, expected a string"},
      {R"({"instructions":"i","commands":["make"]})",
       "error: invalid type: string \"make\", expected struct VerificationCommand"},
      {R"({"instructions":"i","mode":"agentGuided"})",
       "error: unknown variant `agentGuided`, expected `agent_guided` or `auto_after_edit`"},
      {R"({"instructions":"i","mode":{"agent_guided":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"instructions":"i","mode":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"instructions":"i","mode":3})", "error: invalid type: integer `3`, expected string or map"},
      {R"("i")", "error: invalid type: string \"i\", expected struct RepositoryVerificationUpdate"},
      {R"([])", "error: invalid length 0, expected struct RepositoryVerificationUpdate with 3 elements"},
      {R"(["i",[],null,1])", "error: invalid length 4, expected fewer elements in array"},
  };
  expect_rewritten<RepositoryVerificationUpdate>(kCases);
}

TEST(RepositoryOnboardingUpdate, EveryKeyMayBeLeftOut) {
  // Nothing is required, so `{}` and `[]` both read and are written as `{}`. A null `steps` is
  // dropped, yet `"steps":[]` comes back as `"steps":{}`: an empty record is told apart from none.
  // By position the steps are verification, agentsMd and defaultSkills, so
  // `[null,"present","skipped"]` leaves the first unset. The steps differ in the words they take:
  // `present` is valid for `agentsMd` and refused for `defaultSkills`. The message follows the
  // number of words, joining two with `or` and listing three after `one of`.
  constexpr Case kCases[] = {
      {R"({})", R"({})"},
      {R"([])", R"({})"},
      {R"({"completed":null,"steps":null})", R"({})"},
      {R"({"steps":{"agentsMd":"generated"}})", R"({"steps":{"agentsMd":"generated"}})"},
      {R"([true,[null,"present","skipped"]])",
       R"({"completed":true,"steps":{"agentsMd":"present","defaultSkills":"skipped"}})"},
      {R"([false,["configured"]])", R"({"completed":false,"steps":{"verification":"configured"}})"},
      {R"({"steps":[]})", R"({"steps":{}})"},
      {R"({"steps":{"verification":"done"}})", "error: unknown variant `done`, expected `configured` or `skipped`"},
      {R"({"steps":{"agentsMd":"Generated"}})",
       "error: unknown variant `Generated`, expected one of `present`, `skipped`, `generated`"},
      {R"({"steps":{"defaultSkills":"present"}})",
       "error: unknown variant `present`, expected `configured` or `skipped`"},
      {R"({"completed":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"steps":1})", "error: invalid type: integer `1`, expected struct RepositoryOnboardingSteps"},
      {R"({"steps":[null,null,null,null]})", "error: invalid length 4, expected fewer elements in array"},
      {R"("x")", "error: invalid type: string \"x\", expected struct RepositoryOnboardingUpdate"},
      {R"([null,null,null])", "error: invalid length 3, expected fewer elements in array"},
  };
  expect_rewritten<RepositoryOnboardingUpdate>(kCases);
}

// ---------------------------------------------------------------------------
// GitHub connection and repository configuration
// ---------------------------------------------------------------------------

// What a configuration change's verification member reads as.
template <class T>
std::string verification_state(std::string_view params) {
  // The order of the checks matters: the last line reaches into a record, so the failed read and
  // the absent and null states have to be answered before it. Turning the outcome into one string
  // lets a single comparison cover the state, the contents and the failure.
  auto p = read<T>(params);
  if (!p) return "error: " + p.error().display();
  if (p->verification.absent()) return "keep";
  if (p->verification.is_null()) return "clear";
  return "replace with " + p->verification->instructions;
}

// Runs the same checks for a record T whose required first member is called `id_key` in JSON. The
// object rows are built from that name; the array rows need no name and are the same for both
// records.
template <class T>
void expect_three_states(std::string_view id_key) {
  // An object left open, such as `{"spaceId":"r"`. Each use adds the closing brace, with a comma
  // and further members before it where the row needs them.
  const std::string head = "{\"" + std::string(id_key) + "\":\"r\"";
  EXPECT_EQ(verification_state<T>(head + "}"), "keep");
  EXPECT_EQ(verification_state<T>(head + ",\"onboarding\":null}"), "keep");
  EXPECT_EQ(verification_state<T>(head + ",\"verification\":null}"), "clear");
  EXPECT_EQ(verification_state<T>(head + ",\"verification\":{\"instructions\":\"run\"}}"), "replace with run");
  EXPECT_EQ(verification_state<T>(head + ",\"verification\":[\"run\"]}"), "replace with run");
  // In an array the state depends on the length: `["r"]` ends before verification and so keeps it,
  // while `["r",null]` on the next line reaches it and clears it.
  EXPECT_EQ(verification_state<T>(R"(["r"])"), "keep");
  EXPECT_EQ(verification_state<T>(R"(["r",null])"), "clear");
  // The third place cannot be filled without the second, so an array that carries onboarding has
  // to clear or replace verification. Changing onboarding while keeping verification takes the
  // object form.
  EXPECT_EQ(verification_state<T>(R"(["r",null,{}])"), "clear");
  EXPECT_EQ(verification_state<T>(R"(["r",["run"]])"), "replace with run");
  // The first null already counts as given. A reader that took a null member for one not yet seen
  // would let this repeat pass.
  EXPECT_EQ(verification_state<T>(head + ",\"verification\":null,\"verification\":null}"),
            "error: duplicate field `verification`");
  EXPECT_EQ(verification_state<T>("{}"), "error: missing field `" + std::string(id_key) + "`");
}

TEST(RepositoryConfigParams, VerificationKeepsItsThreeStates) {
  expect_three_states<UpdateGithubRepoConfigParams>("repositoryId");
  expect_three_states<SaveLocalRepoConfigParams>("spaceId");
}

// The change is passed on as written: verification left out, null or the
// record; onboarding left out when not given.
TEST(RepositoryConfigParams, WrittenAsPassedOn) {
  // Null means something different for the two members. In `["r",null,null]` the first null is
  // written back, since it clears verification, and the second is dropped, since a null onboarding
  // equals none. Empty records differ too: `"onboarding":{}` is kept, but `"verification":{}`
  // fails because `instructions` is required. Defaults inside a given record are filled in, so
  // `{"instructions":"i"}` is passed on with `"commands":[]`.
  constexpr Case kCases[] = {
      {R"({"repositoryId":"r"})", R"({"repositoryId":"r"})"},
      {R"({"repositoryId":"r","onboarding":null})", R"({"repositoryId":"r"})"},
      {R"({"verification":null,"repositoryId":"r"})", R"({"repositoryId":"r","verification":null})"},
      {R"({"repositoryId":"r","verification":{"instructions":"i"},"onboarding":{}})",
       R"({"repositoryId":"r","verification":{"instructions":"i","commands":[]},"onboarding":{}})"},
      {R"(["r"])", R"({"repositoryId":"r"})"},
      {R"(["r",null,null])", R"({"repositoryId":"r","verification":null})"},
      {R"(["r",["i",[["l","c","sub"]],"agent_guided"],[true]])",
       R"({"repositoryId":"r","verification":{"instructions":"i","commands":[{"label":"l","command":"c","cwd":"sub"}],)"
       R"("mode":"agent_guided"},"onboarding":{"completed":true}})"},
      {R"({"repositoryId":"r","verification":{}})", "error: missing field `instructions`"},
      {R"({"repositoryId":"r","verification":"x"})",
       "error: invalid type: string \"x\", expected struct RepositoryVerificationUpdate"},
      {R"({"repositoryId":"r","onboarding":5})",
       "error: invalid type: integer `5`, expected struct RepositoryOnboardingUpdate"},
      {R"({"repositoryId":1})", "error: invalid type: integer `1`, expected a string"},
      {R"([])", "error: invalid length 0, expected struct P with 3 elements"},
      {R"(["r",null,null,null])", "error: invalid length 4, expected fewer elements in array"},
  };
  expect_rewritten<UpdateGithubRepoConfigParams>(kCases);

  // The local record treats null in the same way under its own id key, and the empty `steps`
  // object is kept one level further down.
  EXPECT_EQ(rewrite<SaveLocalRepoConfigParams>(R"({"spaceId":"s","verification":null,"onboarding":{"steps":{}}})"),
            R"({"spaceId":"s","verification":null,"onboarding":{"steps":{}}})");
}

TEST(RepositoryConfigParams, RoundTrip) {
  // The id holds quotes and the instructions end in a line break, so both need escaping in JSON.
  // One command has no `cwd` and the other has one, and the third onboarding step is unset, so the
  // written text has to leave out members at two depths.
  UpdateGithubRepoConfigParams p;
  p.repository_id = "repo \"1\"";
  p.verification = RepositoryVerificationUpdate{
      "Run the tests.\n", {{"unit", "make test", std::nullopt}, {"lint", "make lint", "tools"}},
      VerificationMode::AutoAfterEdit};
  p.onboarding = RepositoryOnboardingUpdate{
      true, RepositoryOnboardingSteps{VerificationStepStatus::Skipped, AgentsMdStepStatus::Generated, std::nullopt}};
  const std::string text = json::to_text(p);
  // Within raw literals a backslash stands for itself, so `\"` and `\n` below are two characters
  // each: the escaped form that the writer has to produce.
  EXPECT_EQ(text,
            R"({"repositoryId":"repo \"1\"","verification":{"instructions":"Run the tests.\n","commands":[)"
            R"({"label":"unit","command":"make test"},{"label":"lint","command":"make lint","cwd":"tools"}],)"
            R"("mode":"auto_after_edit"},"onboarding":{"completed":true,"steps":{"verification":"skipped",)"
            R"("agentsMd":"generated"}}})");
  // Reading the text back has to undo the escapes and leave the unset members unset. Comparing the
  // written text alone would not show either.
  auto back = read<UpdateGithubRepoConfigParams>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->repository_id, p.repository_id);
  EXPECT_EQ(back->verification, p.verification);
  EXPECT_EQ(back->onboarding, p.onboarding);
  // Going through to_value first has to give the same text as writing the record directly, with
  // the members in the same order.
  EXPECT_EQ(json::to_text(*json::to_value(p)), text);

  // The same record now goes from replacing verification to clearing it: null() is written as an
  // explicit null, while the reset onboarding loses its key.
  p.verification = VerificationChange::null();
  p.onboarding.reset();
  EXPECT_EQ(json::to_text(p), R"({"repositoryId":"repo \"1\"","verification":null})");
  // An empty VerificationChange is the absent state, not null, so this key disappears too. Mixing
  // up the two would turn a request that leaves verification alone into one that clears it.
  p.verification = {};
  EXPECT_EQ(json::to_text(p), R"({"repositoryId":"repo \"1\""})");
}

TEST(GithubRepoParams, Reading) {
  // The repository number covers the whole u64 range. 18446744073709551615 has to come back digit
  // for digit, which a detour through a double would break, as doubles hold every whole number
  // exactly only up to 2^53. 0 is accepted, but digits inside a string are not. The messages say
  // `u64` here and `usize` for the history paging numbers, so rows cannot be copied between the
  // tables unchanged.
  constexpr Case kConnect[] = {
      {R"({"installationId":"i","githubRepoId":18446744073709551615})",
       R"({"installationId":"i","githubRepoId":18446744073709551615})"},
      {R"(["i",0])", R"({"installationId":"i","githubRepoId":0})"},
      {R"({"installationId":"i","githubRepoId":"12"})", "error: invalid type: string \"12\", expected u64"},
      {R"({"installationId":"i","githubRepoId":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"installationId":"i","githubRepoId":1.0})", "error: invalid type: floating point `1.0`, expected u64"},
      {R"({"installationId":"i"})", "error: missing field `githubRepoId`"},
      {R"(["i"])", "error: invalid length 1, expected struct P with 2 elements"},
  };
  expect_rewritten<ConnectGithubRepoParams>(kConnect);

  EXPECT_EQ(rewrite<ListAvailableGithubReposParams>(R"(["i"])"), R"({"installationId":"i"})");
  EXPECT_EQ(rewrite<ListAvailableGithubReposParams>(R"({})"), "error: missing field `installationId`");
  // The unknown key `x` is ignored and does not reappear in the written record.
  EXPECT_EQ(rewrite<DisconnectGithubRepoParams>(R"({"repositoryId":"r","x":1})"), R"({"repositoryId":"r"})");
  EXPECT_EQ(rewrite<DisconnectGithubRepoParams>(R"([])"), "error: invalid length 0, expected struct P with 1 element");
  EXPECT_EQ(rewrite<InspectRepositoryOnboardingParams>(R"({"spaceId":"s"})"), R"({"spaceId":"s"})");
  // `spaceid` differs in the case of one letter, so it counts as unknown and the required key
  // stays missing.
  EXPECT_EQ(rewrite<InspectRepositoryOnboardingParams>(R"({"spaceid":"s"})"), "error: missing field `spaceId`");
}

TEST(TestVerificationCommandParams, Reading) {
  // By position the members are spaceId, command, cwd and timeoutMs: in `["s","c",null,5000]` the
  // null skips `cwd` so that 5000 reaches the timeout. A timeout of 0 is kept and written, while
  // null drops the key, so the two remain distinct after reading. Negative, fractional and quoted
  // timeouts are refused.
  constexpr Case kCases[] = {
      {R"({"spaceId":"s","command":"make test"})", R"({"spaceId":"s","command":"make test"})"},
      {R"({"spaceId":"s","command":"c","timeoutMs":0,"cwd":null})", R"({"spaceId":"s","command":"c","timeoutMs":0})"},
      {R"({"spaceId":"s","command":"c","timeoutMs":null,"cwd":"sub"})", R"({"spaceId":"s","command":"c","cwd":"sub"})"},
      {R"(["s","c"])", R"({"spaceId":"s","command":"c"})"},
      {R"(["s","c",null,5000])", R"({"spaceId":"s","command":"c","timeoutMs":5000})"},
      {R"({"spaceId":"s","command":"c","timeoutMs":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"spaceId":"s","command":"c","timeoutMs":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"spaceId":"s","command":"c","timeoutMs":"5"})", "error: invalid type: string \"5\", expected u64"},
      {R"({"spaceId":"s","command":"c","cwd":3})", "error: invalid type: integer `3`, expected a string"},
      {R"({"command":"c"})", "error: missing field `spaceId`"},
      {R"({"spaceId":"s"})", "error: missing field `command`"},
      {R"(["s"])", "error: invalid length 1, expected struct P with 4 elements"},
      {R"(["s","c",null,1,2])", "error: invalid length 5, expected fewer elements in array"},
  };
  expect_rewritten<TestVerificationCommandParams>(kCases);
}

TEST(TestVerificationCommandParams, CheckedCommand) {
  // Gives either outcome as one string, with `run: ` in front of an accepted command so that it
  // cannot be mistaken for an error text. The error is used as it is, without the display() call
  // that a reader's failure takes. The other members keep their defaults.
  auto checked = [](std::string command) {
    TestVerificationCommandParams p;
    p.command = std::move(command);
    auto c = p.checked_command();
    return c ? "run: " + *c : c.error();
  };
  EXPECT_EQ(checked("  make test \n"), "run: make test");
  EXPECT_EQ(checked(""), "Verification command is empty.");
  // U+3000 and U+0085 are white space too.
  EXPECT_EQ(checked(" \t\u3000\u0085 "), "Verification command is empty.");
  // Counted in characters, not bytes, after trimming.
  std::string longest;
  // This letter takes two bytes in UTF-8, so the string is at the limit in characters and at twice
  // the limit in bytes. A count of bytes would refuse it.
  for (std::size_t i = 0; i < kMaxVerificationCommandChars; ++i) longest += "\u00e9";
  // With its two blanks the input is two characters over the limit; it passes because they are
  // trimmed before counting.
  EXPECT_EQ(checked(" " + longest + " "), "run: " + longest);
  // One character over the limit fails, here after two-byte letters and on the next line in plain
  // ASCII.
  EXPECT_EQ(checked(longest + "x"), "Verification command is too long.");
  EXPECT_EQ(checked(std::string(kMaxVerificationCommandChars + 1, 'a')), "Verification command is too long.");
}

// ---------------------------------------------------------------------------
// Checkout diffs
// ---------------------------------------------------------------------------

TEST(GetCheckoutDiffParams, Reading) {
  // `mode` falls back to an empty string, which is written out, but it does not take null;
  // baseRef, chatId and commitSha do, and then vanish from the text. Arrays are stricter than for
  // CreateWorktreeParams: there a trailing optional element may be left off, here four of five
  // still fail and gaps have to be filled with null. In `["/w","turn",null,"c",null]` the nulls
  // stand for baseRef and commitSha.
  constexpr Case kCases[] = {
      {R"({"cwd":"/w"})", R"({"cwd":"/w","mode":""})"},
      {R"({"cwd":"/w","mode":"branch","baseRef":"main","chatId":null,"commitSha":"abc"})",
       R"({"cwd":"/w","mode":"branch","baseRef":"main","commitSha":"abc"})"},
      {R"(["/w","turn",null,"c",null])", R"({"cwd":"/w","mode":"turn","chatId":"c"})"},
      {R"({"cwd":"/w","mode":null})", "error: invalid type: null, expected a string"},
      {R"({"cwd":"/w","chatId":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"mode":"turn"})", "error: missing field `cwd`"},
      // The optional members still need their elements.
      {R"(["/w"])", "error: invalid length 1, expected struct P with 5 elements"},
      {R"(["/w","turn",null,null])", "error: invalid length 4, expected struct P with 5 elements"},
      {R"(["/w","",null,null,null,null])", "error: invalid length 6, expected fewer elements in array"},
  };
  expect_rewritten<GetCheckoutDiffParams>(kCases);
}

TEST(GetCheckoutFileDiffTextRequest, Reading) {
  // The required checksum comes last, behind four members that may be unset (mode, baseRef, chatId
  // and commitSha), so an array has to hold eight elements. The length in the message is the
  // number of elements given: `["k","/w","a"]` reports 3, not the 7 members ahead of the checksum.
  // An object can simply leave the four out, and `mode` is then written as an empty string.
  constexpr Case kCases[] = {
      {R"({"checkoutId":"k","cwd":"/w","path":"a.txt","diffChecksum":"x"})",
       R"({"checkoutId":"k","cwd":"/w","path":"a.txt","mode":"","diffChecksum":"x"})"},
      {R"(["k","/w","a","commit",null,"c","sha","x"])",
       R"({"checkoutId":"k","cwd":"/w","path":"a","mode":"commit","chatId":"c","commitSha":"sha","diffChecksum":"x"})"},
      {R"({"checkoutId":"k","cwd":"/w","path":"a"})", "error: missing field `diffChecksum`"},
      {R"({"checkoutId":"k","cwd":"/w","path":"a","diffChecksum":"x","mode":null})",
       "error: invalid type: null, expected a string"},
      // A short array fails at the first missing required element, or at
      // the checksum when it ends among the members that have defaults.
      {R"(["k","/w"])", "error: invalid length 2, expected struct GetCheckoutFileDiffTextRequest with 8 elements"},
      {R"(["k","/w","a"])", "error: invalid length 3, expected struct GetCheckoutFileDiffTextRequest with 8 elements"},
      {R"(["k","/w","a","",null,null])",
       "error: invalid length 6, expected struct GetCheckoutFileDiffTextRequest with 8 elements"},
      {R"(["k","/w","a","",null,null,null,"x",1])", "error: invalid length 9, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct GetCheckoutFileDiffTextRequest"},
  };
  expect_rewritten<GetCheckoutFileDiffTextRequest>(kCases);
}

}  // namespace
}  // namespace tavik::proto
