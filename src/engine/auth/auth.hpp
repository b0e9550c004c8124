#pragma once
// Sign-in with the product's web service. A sign-in survives restarts in
// "session.json" in the data directory (the refresh token, the user and the
// organisation); the short-lived access token lives in memory only and is
// renewed from the service with the refresh token when it runs low. The
// sign-in flows themselves (browser, password, organisations) are not part
// of this engine yet and say so.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// The claims of an access token that the engine reads.
struct JwtClaims {
  std::optional<std::uint64_t> exp;
  std::optional<std::uint64_t> iat;
  std::optional<std::string> org_id;
  friend bool operator==(const JwtClaims&, const JwtClaims&) = default;
};

// The claims of a JSON Web Token's payload (the part after the first dot, up
// to the next one), read with either base64 alphabet; none when the payload
// does not decode or is not an object of well-typed claims.
std::optional<JwtClaims> jwt_claims(std::string_view token);

// The `exp` claim of a token, or none when the token's claims cannot be read.
std::optional<std::int64_t> token_expiry(std::string_view token);

class Auth : public std::enable_shared_from_this<Auth> {
 public:
  // Reads the stored sign-in; a missing or damaged file means signed out.
  static std::shared_ptr<Auth> create(AuthSettings settings);
  ~Auth();

  // The web service's base address, without a trailing "/".
  const std::string& web_base() const;

  // The browser sign-in's address to open.
  [[nodiscard]] EngineResult<std::string> sign_in(std::optional<proto::ScreenHint>,
                                                  std::optional<proto::OAuthProvider>) {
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

  // An access token for a call on the person's behalf: the one held while
  // it has more than 30 seconds left, else a renewed one. Concurrent callers
  // share one renewal, which runs on in a task of its own when a caller
  // stops waiting. "signed out" when nobody is signed in.
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::string>> fresh_access();

  // GETs `path` of the web service with the person's access token: the body
  // of a 2xx answer. Failures: "signed out", "Could not reach Vessik:
  // <reason>", the answer's `error` text, or "<fallback> (<status>). Please
  // try again.".
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::string>> service_get(std::string path, std::string fallback);
  // `method` of the web service's `url` (one of its own addresses) with the
  // person's access token and `body` as JSON: the body of a 2xx answer, with
  // the failures of `service_get`. The token is sent only over https (or
  // plain http to this machine).
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::string>> service_request(std::string method, std::string url,
                                                                                  std::optional<std::string> body,
                                                                                  std::string fallback);

  // Forgets the sign-in, removes the stored one and tells the watchers.
  void sign_out();
  // The sign-in state now, and followed as it changes.
  AuthState state() const;
  async::WatchReceiver<AuthState> watch_state() const;

  // Waits at most `limit` for a running token renewal, then lets no renewal
  // run any more; false when one was still running.
  bool quiesce_refresh(std::chrono::milliseconds limit);

  // The service's state, defined beside its implementation.
  struct Inner;

 private:
  explicit Auth(AuthSettings settings);
  static std::unexpected<EngineError> unavailable(std::string_view method) {
    return std::unexpected(EngineError::not_available(method));
  }

  std::unique_ptr<Inner> inner_;
};

}  // namespace tavik::engine
