/*
 * Feeds JSON text to the parameter and settings types and compares what comes back. In the tables
 * each row pairs an input with the text `rewrite` should return: the value written out again, or
 * `error: ` and the message when reading is refused. `read_error` returns that message without the
 * prefix. Beyond reading, the tests call the types' own `display`, `normalised` and `check`, which
 * work on values that are already built. Message texts are compared word for word, so a change of
 * wording in the reader shows up here.
 */
#include "proto/account_params.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/log.hpp"
#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;
using testing::rewrite;

// Both sign-in and sign-up run through the first table, since their members and messages agree.
// Members may come in any order and unknown ones are dropped, but output order is fixed:
// `{"password":"p","email":"e","extra":[1]}` comes back as `{"email":"e","password":"p"}`. An
// array fills the members by position. Passwords keep their surrounding spaces, and an empty one
// is accepted at this stage.
TEST(PasswordParams, Reading) {
  constexpr Case kCases[] = {
      {R"({"email":"e","password":" p "})", R"({"email":"e","password":" p "})"},
      {R"(["e",""])", R"({"email":"e","password":""})"},
      {R"({"password":"p","email":"e","extra":[1]})", R"({"email":"e","password":"p"})"},
      {"{}", "error: missing field `email`"},
      {R"({"email":"e"})", "error: missing field `password`"},
      {R"({"email":1,"password":"p"})", "error: invalid type: integer `1`, expected a string"},
      {R"({"email":"e","password":null})", "error: invalid type: null, expected a string"},
      {R"({"email":"e","email":"f","password":"p"})", "error: duplicate field `email`"},
      {R"(["e"])", "error: invalid length 1, expected struct P with 2 elements"},
      {R"(["e","p","x"])", "error: invalid length 3, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct P"},
  };
  for (auto [input, want] : kCases) {
    EXPECT_EQ(rewrite<SignInWithPasswordParams>(input), want) << input;
    EXPECT_EQ(rewrite<SignUpWithPasswordParams>(input), want) << input;
  }

  // A short array is refused by its length, while an object with the same gap is refused by the
  // name of the missing field.
  constexpr Case kSignUp[] = {
      {R"({"code":"123456","browserSecret":"s"})", R"({"code":"123456","browserSecret":"s"})"},
      {R"({"code":"123456"})", "error: missing field `browserSecret`"},
      {R"(["c"])", "error: invalid length 1, expected struct P with 2 elements"},
  };
  for (auto [input, want] : kSignUp) EXPECT_EQ(rewrite<CompletePasswordSignUpParams>(input), want) << input;
}

// The secret contains quotes, so it may look different once escaped. The search below is therefore
// for `hunter2`, the part that escaping leaves alone. The code is built from the same secret,
// which lets one search cover both members of the completion params.
TEST(PasswordParams, SecretsNeverShow) {
  const std::string secret = "hunter2-\"quoted\"";
  SignInWithPasswordParams in{"ada@example.com", secret};
  SignUpWithPasswordParams up{"ada@example.com", secret};
  CompletePasswordSignUpParams complete{secret + "-code", secret};

  // The email stays readable; only the password is replaced.
  EXPECT_EQ(in.display(), R"(SignInWithPassword { email: "ada@example.com", password: <redacted> })");
  EXPECT_EQ(up.display(), R"(SignUpWithPassword { email: "ada@example.com", password: <redacted> })");
  EXPECT_EQ(complete.display(), "CompletePasswordSignUp { code: <redacted>, browserSecret: <redacted> }");
  // What a log line of the request holds.
  for (const std::string& shown : {base::LogField("params", in).value, base::LogField("params", up).value,
                                   base::LogField("params", complete).value}) {
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    // The absence check alone would pass on an empty field, so the marker must be there too.
    EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
  }
}

// Member names are case-sensitive: `organizationID` counts as an unknown member and is skipped,
// which leaves `organizationId` missing.
TEST(OrgParams, Reading) {
  EXPECT_EQ(rewrite<CreateOrgParams>(R"({"name":"Acme"})"), R"({"name":"Acme"})");
  EXPECT_EQ(read_error<CreateOrgParams>("{}"), "missing field `name`");
  EXPECT_EQ(read_error<CreateOrgParams>("[]"), "invalid length 0, expected struct P with 1 element");
  EXPECT_EQ(rewrite<SelectOrgParams>(R"(["o"])"), R"({"organizationId":"o"})");
  EXPECT_EQ(read_error<SelectOrgParams>(R"({"organizationID":"o"})"), "missing field `organizationId`");
}

// Both members are optional, and one that is null or absent is left out when written. In an array
// null holds a place, so `[null,"google"]` sets only the provider. A variant may be a plain string
// or an object with that single key, whose value must be null: `{"sign-in":null}` reads as
// `sign-in`, while `{"github":1}` is refused.
TEST(SignInOptions, Reading) {
  constexpr Case kCases[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"screenHint":"sign-up"})", R"({"screenHint":"sign-up"})"},
      {R"({"screenHint":{"sign-in":null},"provider":"github"})",
       R"({"screenHint":"sign-in","provider":"github"})"},
      {R"(["sign-up"])", R"({"screenHint":"sign-up"})"},
      {R"([null,"google"])", R"({"provider":"google"})"},
      {R"({"screenHint":null,"provider":null})", "{}"},
      {R"({"screenHint":"signup"})", "error: unknown variant `signup`, expected `sign-in` or `sign-up`"},
      {R"({"provider":"GitHub"})", "error: unknown variant `GitHub`, expected `google` or `github`"},
      {R"({"provider":{"github":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"provider":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"provider":3})", "error: invalid type: integer `3`, expected string or map"},
      {R"([null,null,null])", "error: invalid length 3, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct SignInOptions"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<SignInOptions>(input), want) << input;
}

TEST(SignInOptions, NullParamsMeanNoOptions) {
  auto null = json::parse("null");
  auto options = read_sign_in_options(null->root());
  // Ends the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(options);
  EXPECT_EQ(*options, SignInOptions{});

  auto hint = json::parse(R"({"screenHint":"sign-up"})");
  EXPECT_EQ(read_sign_in_options(hint->root())->screen_hint, ScreenHint::SignUp);

  // Null is the one non-struct input shown to pass; a bare string is still refused, even when it
  // spells a valid screen hint.
  auto bad = json::parse(R"("sign-up")");
  auto refused = read_sign_in_options(bad->root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), R"(invalid type: string "sign-up", expected struct SignInOptions)");
}

// Unlike the sign-in options, unset members are written as null rather than left out. A short
// array is fine here: `["mock"]` leaves the model null.
TEST(TitleSettings, Reading) {
  constexpr Case kCases[] = {
      {"{}", R"({"harness":null,"model":null})"},
      {R"({"harness":"codex","model":"gpt"})", R"({"harness":"codex","model":"gpt"})"},
      {R"({"harness":null,"model":null})", R"({"harness":null,"model":null})"},
      {R"(["mock"])", R"({"harness":"mock","model":null})"},
      {R"({"harness":"Codex"})", "error: unknown variant `Codex`, expected `codex` or `mock`"},
      {R"({"model":5})", "error: invalid type: integer `5`, expected a string"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<TitleSettings>(input), want) << input;
}

// A model needs a harness, and the harness must be in the enabled list. A model made only of white
// space, the ideographic space U+3000 included, becomes no model. Any other model is kept exactly
// as given, so ` gpt ` keeps its spaces.
TEST(TitleSettings, Normalised) {
  // Only Codex is enabled, so Mock serves as a harness that reads correctly but is refused here,
  // with or without a model.
  constexpr std::array kEnabled{HarnessId::Codex};
  using Want = std::expected<TitleSettings, std::string>;
  struct Row {
    TitleSettings given;
    Want want;
  };
  const Row rows[] = {
      {{}, TitleSettings{}},
      {{std::nullopt, "m"}, std::unexpected("Choose a title harness before choosing a model")},
      {{HarnessId::Mock, std::nullopt},
       std::unexpected("Choose an enabled harness that supports title generation")},
      {{HarnessId::Mock, "m"}, std::unexpected("Choose an enabled harness that supports title generation")},
      {{HarnessId::Codex, " \t\u3000"}, TitleSettings{HarnessId::Codex, std::nullopt}},
      {{HarnessId::Codex, " gpt "}, TitleSettings{HarnessId::Codex, " gpt "}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.given.normalised(kEnabled), row.want) << json::to_text(row.given);
}

// Absent and null differ for the flag: left out it is false, but an explicit null is refused. The
// directory accepts both.
TEST(WorktreeSettings, Reading) {
  constexpr Case kCases[] = {
      {"{}", R"({"useCustomDirectory":false,"customDirectory":null})"},
      {"[]", R"({"useCustomDirectory":false,"customDirectory":null})"},
      {R"([true,"/w"])", R"({"useCustomDirectory":true,"customDirectory":"/w"})"},
      {R"({"customDirectory":null})", R"({"useCustomDirectory":false,"customDirectory":null})"},
      {R"({"useCustomDirectory":null})", "error: invalid type: null, expected a boolean"},
      {R"({"useCustomDirectory":"true"})", "error: invalid type: string \"true\", expected a boolean"},
      {R"([true,"/w",1])", "error: invalid length 3, expected fewer elements in array"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<WorktreeSettings>(input), want) << input;

  // Reading doesn't tie the two members together; `check` does. The flag without a directory
  // fails, while the defaults pass with none. The extra parentheses keep the macro from splitting
  // the braced list at its comma.
  EXPECT_TRUE(WorktreeSettings{}.check());
  EXPECT_TRUE((WorktreeSettings{true, "/w"}.check()));
  EXPECT_EQ((WorktreeSettings{true, std::nullopt}.check().error()), "Choose a worktree folder");
}

// The same rule as for the worktree flag: absent means false, null is an error. An array may be
// empty or hold one element, and a second one is refused even though it is a boolean.
TEST(BackgroundSettings, Reading) {
  constexpr Case kCases[] = {
      {"{}", R"({"keepRunningAfterQuit":false})"},
      {"[]", R"({"keepRunningAfterQuit":false})"},
      {"[true]", R"({"keepRunningAfterQuit":true})"},
      {R"({"keepRunningAfterQuit":true,"other":null})", R"({"keepRunningAfterQuit":true})"},
      {"[true,false]", "error: invalid length 2, expected fewer elements in array"},
      {R"({"keepRunningAfterQuit":null})", "error: invalid type: null, expected a boolean"},
      {R"({"keepRunningAfterQuit":3})", "error: invalid type: integer `3`, expected a boolean"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<BackgroundSettings>(input), want) << input;
}

}  // namespace
}  // namespace tavik::proto
