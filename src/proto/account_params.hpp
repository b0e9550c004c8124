#pragma once
// Parameter records of the account, organisation, sign-in and settings
// methods.
//
// Records that carry a password, a browser secret or a sign-in code show
// themselves to logs only through `display()`, which prints "<redacted>" in
// place of those members: a log field built from such a record
// ({"params", p}) never holds the secret. Their JSON form is the wire form
// and does carry it, so it is not for logging.
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "json/json.hpp"
#include "proto/agent.hpp"

namespace tavik::proto {

// What a redacted member shows instead of its value.
inline constexpr std::string_view kRedactedSecret = "<redacted>";

// ---------------------------------------------------------------------------
// Password sign-in and sign-up, organisations
// ---------------------------------------------------------------------------

// SignInWithPassword. The password is handed on as given: never trimmed or
// checked here.
struct SignInWithPasswordParams {
  std::string email;
  std::string password;

  friend bool operator==(const SignInWithPasswordParams&, const SignInWithPasswordParams&) = default;
  std::string display() const;  // SignInWithPassword { email: "a@b", password: <redacted> }

  static constexpr auto json =
      json::record<SignInWithPasswordParams>("P", json::field<&SignInWithPasswordParams::email>("email"),
                                             json::field<&SignInWithPasswordParams::password>("password"));
};

// SignUpWithPassword: the same two keys, a record of its own.
struct SignUpWithPasswordParams {
  std::string email;
  std::string password;

  friend bool operator==(const SignUpWithPasswordParams&, const SignUpWithPasswordParams&) = default;
  std::string display() const;  // SignUpWithPassword { email: "a@b", password: <redacted> }

  static constexpr auto json =
      json::record<SignUpWithPasswordParams>("P", json::field<&SignUpWithPasswordParams::email>("email"),
                                             json::field<&SignUpWithPasswordParams::password>("password"));
};

// CompletePasswordSignUp: the code mailed to the person and the secret of the
// browser flow that started the sign-up; both are credentials.
struct CompletePasswordSignUpParams {
  std::string code;
  std::string browser_secret;

  friend bool operator==(const CompletePasswordSignUpParams&, const CompletePasswordSignUpParams&) = default;
  std::string display() const;  // CompletePasswordSignUp { code: <redacted>, browserSecret: <redacted> }

  static constexpr auto json = json::record<CompletePasswordSignUpParams>(
      "P", json::field<&CompletePasswordSignUpParams::code>("code"),
      json::field<&CompletePasswordSignUpParams::browser_secret>("browserSecret"));
};

// CreateOrg.
struct CreateOrgParams {
  std::string name;

  friend bool operator==(const CreateOrgParams&, const CreateOrgParams&) = default;

  static constexpr auto json =
      json::record<CreateOrgParams>("P", json::field<&CreateOrgParams::name>("name"));
};

// SelectOrg.
struct SelectOrgParams {
  std::string organization_id;

  friend bool operator==(const SelectOrgParams&, const SelectOrgParams&) = default;

  static constexpr auto json =
      json::record<SelectOrgParams>("P", json::field<&SelectOrgParams::organization_id>("organizationId"));
};

// ---------------------------------------------------------------------------
// Browser sign-in
// ---------------------------------------------------------------------------

// Which page the browser sign-in opens when no provider is named.
enum class ScreenHint : std::uint8_t { SignIn, SignUp };
constexpr auto json_description(json::tag<ScreenHint>) {
  return json::enumeration<ScreenHint>("ScreenHint",
                                       {{ScreenHint::SignIn, "sign-in"}, {ScreenHint::SignUp, "sign-up"}});
}

// The identity provider the browser sign-in goes to directly.
enum class OAuthProvider : std::uint8_t { Google, Github };
constexpr auto json_description(json::tag<OAuthProvider>) {
  return json::enumeration<OAuthProvider>(
      "OAuthProvider", {{OAuthProvider::Google, "google"}, {OAuthProvider::Github, "github"}});
}

// SignIn. A named provider makes the screen hint moot.
struct SignInOptions {
  std::optional<ScreenHint> screen_hint;
  std::optional<OAuthProvider> provider;

  friend bool operator==(const SignInOptions&, const SignInOptions&) = default;

  static constexpr auto json = json::record<SignInOptions>(
      "SignInOptions", json::field<&SignInOptions::screen_hint>("screenHint", json::optional_default_none),
      json::field<&SignInOptions::provider>("provider", json::optional_default_none));
};

// SignIn's params: unlike every other method, null (or no params at all)
// means no options; anything else is read as SignInOptions.
[[nodiscard]] std::expected<SignInOptions, json::Error> read_sign_in_options(const json::Node& params);

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

// SetTitleSettings: the harness and model that name chats. Absent stores
// none. Written (replies, the preferences file) with both keys, null for
// none.
struct TitleSettings {
  std::optional<HarnessId> harness;
  std::optional<std::string> model;

  friend bool operator==(const TitleSettings&, const TitleSettings&) = default;

  // The settings as they are stored: a model needs a harness, the harness must
  // be one of `enabled`, and a model that is blank once trimmed is none.
  // Refusals: "Choose a title harness before choosing a model", "Choose an
  // enabled harness that supports title generation".
  [[nodiscard]] std::expected<TitleSettings, std::string> normalised(
      std::span<const HarnessId> enabled) const;

  static constexpr auto json = json::record<TitleSettings>(
      "TitleSettings",
      json::field<&TitleSettings::harness>("harness", json::optional_default_none, json::null_when_absent),
      json::field<&TitleSettings::model>("model", json::optional_default_none, json::null_when_absent));
};

// SetWorktreeSettings: whether new worktrees go to a folder of the person's
// choosing, and that folder (written as null when none).
struct WorktreeSettings {
  bool use_custom_directory = false;
  std::optional<std::string> custom_directory;

  friend bool operator==(const WorktreeSettings&, const WorktreeSettings&) = default;

  // A custom location needs its folder: "Choose a worktree folder". (Whether
  // the environment overrides the location is decided before this, by the
  // worktree preferences.)
  [[nodiscard]] std::expected<void, std::string> check() const;

  static constexpr auto json = json::record<WorktreeSettings>(
      "WorktreeSettings",
      json::field<&WorktreeSettings::use_custom_directory>("useCustomDirectory", json::defaulted),
      json::field<&WorktreeSettings::custom_directory>("customDirectory", json::optional_default_none,
                                                       json::null_when_absent));
};

// SetBackgroundSettings and GetBackgroundSettings, and the content of the
// engine's "background.json": whether the engine keeps running after the
// desktop application quits. There is no "not given": absence is false.
struct BackgroundSettings {
  bool keep_running_after_quit = false;

  friend bool operator==(const BackgroundSettings&, const BackgroundSettings&) = default;

  static constexpr auto json = json::record<BackgroundSettings>(
      "BackgroundSettings",
      json::field<&BackgroundSettings::keep_running_after_quit>("keepRunningAfterQuit", json::defaulted));
};

}  // namespace tavik::proto
