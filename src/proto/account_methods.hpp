#pragma once
// The account, organisation and update methods: their declarations and
// replies. The parameter records are those of proto/account_params.hpp.
//
// The two streams, AuthStatus and UpdateStatus, carry AuthState (below)
// and UpdateStatus (proto/update_status.hpp) items; they are rows of their
// own, not declared here.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "proto/account_params.hpp"
#include "proto/method.hpp"

namespace tavik::proto {

// One organisation ("workspace" in the service's words) the person belongs to.
struct OrgMembership {
  std::string id;
  std::string organization_id;
  std::string name;

  friend bool operator==(const OrgMembership&, const OrgMembership&) = default;

  static constexpr auto json =
      json::record<OrgMembership>("OrgMembership", json::field<&OrgMembership::id>("id"),
                                  json::field<&OrgMembership::organization_id>("organizationId"),
                                  json::field<&OrgMembership::name>("name"));
};

// What a password sign-up led to: a confirmation mail to answer (with the
// secret the browser flow keeps, a credential never logged), or an account
// signed in at once. Written {"status":"verify_email","email":…,
// "browserSecret":…} or {"status":"signed_in"}.
struct SignUpOutcome {
  struct VerifyEmail {
    std::string email;
    std::string browser_secret;
    friend bool operator==(const VerifyEmail&, const VerifyEmail&) = default;
    static constexpr auto json =
        json::record<VerifyEmail>("VerifyEmail", json::field<&VerifyEmail::email>("email"),
                                  json::field<&VerifyEmail::browser_secret>("browserSecret"));
  };
  struct SignedIn {
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
  };
  std::variant<VerifyEmail, SignedIn> value;

  friend bool operator==(const SignUpOutcome&, const SignUpOutcome&) = default;
  static constexpr auto json = json::internally_tagged<&SignUpOutcome::value>(
      "SignUpOutcome", "status", json::struct_variant<VerifyEmail>("verify_email", "VerifyEmail"),
      json::unit<SignedIn>("signed_in"));
};

struct AuthUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;

  friend bool operator==(const AuthUser&, const AuthUser&) = default;
  static constexpr auto json = json::record<AuthUser>(
      "AuthUser", json::field<&AuthUser::id>("id"), json::field<&AuthUser::email>("email"),
      json::field<&AuthUser::name>("name", json::optional, json::null_when_absent));
};

// The sign-in state as watchers see it (`to_proto`): {"state":"signedIn",
// "user":{…},"orgId":…}, {"state":"needsOrganization","user":{…}} or
// {"state":"signedOut"}.
struct AuthState {
  struct SignedIn {
    AuthUser user;
    std::optional<std::string> org_id;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
    static constexpr auto json = json::record<SignedIn>(
        "SignedIn", json::field<&SignedIn::user>("user"),
        json::field<&SignedIn::org_id>("orgId", json::optional, json::null_when_absent));
  };
  struct NeedsOrganization {
    AuthUser user;
    friend bool operator==(const NeedsOrganization&, const NeedsOrganization&) = default;
    static constexpr auto json =
        json::record<NeedsOrganization>("NeedsOrganization", json::field<&NeedsOrganization::user>("user"));
  };
  struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
  };
  std::variant<SignedOut, NeedsOrganization, SignedIn> value;

  friend bool operator==(const AuthState&, const AuthState&) = default;
  static constexpr auto json = json::internally_tagged<&AuthState::value>(
      "AuthState", "state", json::unit<SignedOut>("signedOut"),
      json::struct_variant<NeedsOrganization>("needsOrganization", "NeedsOrganization"),
      json::struct_variant<SignedIn>("signedIn", "SignedIn"));

  json::Value to_proto() const { return json::to_value(*this); }
};

// SignIn: the address the application opens in the browser.
struct SignInAddress {
  std::string url;
  static constexpr auto json =
      json::record<SignInAddress>("SignInAddress", json::field<&SignInAddress::url>("url"));
};

// The acknowledgement of an account method: {"ok": true}.
struct AccountAck {
  bool ok = true;
  static constexpr auto json = json::record<AccountAck>("AccountAck", json::field<&AccountAck::ok>("ok"));
};

// ListOrgs: the person's organisations in the web service's order.
struct OrgList {
  std::vector<OrgMembership> orgs;
  static constexpr auto json = json::record<OrgList>("OrgList", json::field<&OrgList::orgs>("orgs"));
};

// AccessToken: the token and its own `exp` claim (seconds since the epoch),
// null when its claims do not read.
struct AccessTokenReply {
  std::string token;
  std::optional<std::int64_t> expires_at;
  static constexpr auto json = json::record<AccessTokenReply>(
      "AccessTokenReply", json::field<&AccessTokenReply::token>("token"),
      json::field<&AccessTokenReply::expires_at>("expiresAt", json::optional, json::null_when_absent));
};

// ApplyUpdate: the version being installed and the update's id.
struct ApplyUpdateReply {
  bool ok = true;
  std::string version;
  std::optional<std::string> update_id;
  static constexpr auto json = json::record<ApplyUpdateReply>(
      "ApplyUpdateReply", json::field<&ApplyUpdateReply::ok>("ok"),
      json::field<&ApplyUpdateReply::version>("version"),
      json::field<&ApplyUpdateReply::update_id>("updateId", json::optional, json::null_when_absent));
};

// SignIn's params may also be null or missing (no options): its row reads
// them itself.
inline constexpr Method<SignInOptions, SignInAddress> kSignIn{"SignIn"};
inline constexpr Method<SignInWithPasswordParams, AccountAck> kSignInWithPassword{"SignInWithPassword"};
inline constexpr Method<SignUpWithPasswordParams, SignUpOutcome> kSignUpWithPassword{"SignUpWithPassword"};
inline constexpr Method<CompletePasswordSignUpParams, AccountAck> kCompletePasswordSignUp{
    "CompletePasswordSignUp"};
inline constexpr Method<NoParams, AccountAck> kSignOut{"SignOut"};
inline constexpr Method<NoParams, OrgList> kListOrgs{"ListOrgs"};
inline constexpr Method<CreateOrgParams, AccountAck> kCreateOrg{"CreateOrg"};
inline constexpr Method<SelectOrgParams, AccountAck> kSelectOrg{"SelectOrg"};
inline constexpr Method<NoParams, AccessTokenReply> kAccessToken{"AccessToken"};
inline constexpr Method<NoParams, ApplyUpdateReply> kApplyUpdate{"ApplyUpdate"};

}  // namespace tavik::proto
