#pragma once
// Sign-in with the product's web service. This engine talks to no web
// service yet: nobody signs in, so its state stays signed out, and every
// operation that would reach the service answers that it is not available
// here. Signing out is real (it forgets nothing, and says so to watchers).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/watch.hpp"
#include "engine/core/error.hpp"
#include "engine/core/profile.hpp"
#include "json/json.hpp"
#include "proto/account_params.hpp"

namespace tavik::engine {

// One organisation ("workspace" in the service's words) the person belongs to.
struct OrgMembership {
  std::string id;
  std::string organization_id;
  std::string name;

  friend bool operator==(const OrgMembership&, const OrgMembership&) = default;

  static constexpr auto json = json::record<OrgMembership>(
      "OrgMembership", json::field<&OrgMembership::id>("id"),
      json::field<&OrgMembership::organization_id>("organizationId"), json::field<&OrgMembership::name>("name"));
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
    static constexpr auto json = json::record<VerifyEmail>(
        "VerifyEmail", json::field<&VerifyEmail::email>("email"),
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

// The `exp` claim of a JSON Web Token (the middle part, base64url), or none
// when the token's claims cannot be read.
std::optional<std::int64_t> token_expiry(std::string_view token);

class Auth {
 public:
  static std::shared_ptr<Auth> create(AuthSettings settings) {
    return std::shared_ptr<Auth>(new Auth(std::move(settings)));
  }
  // The web service's base address, without a trailing "/".
  const std::string& web_base() const { return settings_.web_base; }

  // The browser sign-in's address to open.
  [[nodiscard]] EngineResult<std::string> sign_in(std::optional<proto::ScreenHint>, std::optional<proto::OAuthProvider>) {
    return unavailable("SignIn");
  }
  [[nodiscard]] EngineResult<void> sign_in_with_password(std::string_view, std::string_view) {
    return unavailable("SignInWithPassword");
  }
  [[nodiscard]] EngineResult<SignUpOutcome> sign_up_with_password(std::string_view, std::string_view) {
    return unavailable("SignUpWithPassword");
  }
  [[nodiscard]] EngineResult<void> complete_password_sign_up(std::string_view, std::string_view) {
    return unavailable("CompletePasswordSignUp");
  }
  [[nodiscard]] EngineResult<void> create_org(std::string_view) { return unavailable("CreateOrg"); }
  [[nodiscard]] EngineResult<void> select_org(std::string_view) { return unavailable("SelectOrg"); }
  [[nodiscard]] EngineResult<std::vector<OrgMembership>> list_orgs() { return unavailable("ListOrgs"); }

  // The signed-in account's access token.
  [[nodiscard]] EngineResult<std::string> access_token() const {
    return std::unexpected(EngineError::other("not signed in to Vessik: sign in from the app first"));
  }

  // Forgets the session and tells the watchers.
  void sign_out() { state_.send(AuthState{}); }
  // The sign-in state, followed as it changes.
  async::WatchReceiver<AuthState> watch_state() const { return state_.subscribe(); }

  // Waits at most `limit` for a running token refresh; false when one was
  // still running.
  bool quiesce_refresh(std::chrono::milliseconds) { return true; }

 private:
  explicit Auth(AuthSettings settings) : settings_(std::move(settings)) {}
  static std::unexpected<EngineError> unavailable(std::string_view method) {
    return std::unexpected(EngineError::not_available(method));
  }

  AuthSettings settings_;
  async::WatchSender<AuthState> state_{AuthState{}};  // locks on its own
};

}  // namespace tavik::engine
