#pragma once
// Sign-in with the product's web service. A sign-in survives restarts in
// "session.json" in the data directory (the refresh token, the user and the
// organisation); the short-lived access token lives in memory only and is
// renewed from the service with the refresh token when it runs low. The
// person signs in through the browser (the service posts the tokens back to
// a listener on 127.0.0.1) or with a password, and picks an organisation.
// Passwords, codes and tokens never appear in a log line or an error text,
// and go only to an https service (plain http only to a loopback host).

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
#include "proto/account_methods.hpp"
#include "proto/account_params.hpp"

namespace tavik::engine {

// The records of the account methods (their JSON forms) are the
// protocol's own.
using proto::AuthState;
using proto::AuthUser;
using proto::OrgMembership;
using proto::SignUpOutcome;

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

// A reply of the web service: its status and whole body.
struct ServiceReply {
  long status = 0;
  std::string body;
};

// The failure to show for a refused reply: the service's own `error` text
// when it sent one that is not blank, else "<fallback> (<status>). Please
// try again.".
EngineError read_service_response(std::string_view fallback, const ServiceReply& reply);

// Whether the web service at `url` may be sent passwords, codes and tokens:
// only over https, or plain http to a loopback host. The refusal's text
// names the address's origin only.
std::expected<void, std::string> check_service_address(std::string_view url);

class Auth : public std::enable_shared_from_this<Auth> {
 public:
  // Reads the stored sign-in; a missing or damaged file means signed out.
  static std::shared_ptr<Auth> create(AuthSettings settings);
  ~Auth();

  // The web service's base address, without a trailing "/".
  const std::string& web_base() const;

  // Starts a browser sign-in: opens the loopback callback listener when it
  // is not open yet, issues a fresh one-time state (which replaces any
  // attempt still waiting) and returns the address for the browser.
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::string>> sign_in(
      std::optional<proto::ScreenHint>, std::optional<proto::OAuthProvider>);
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> sign_in_with_password(std::string email,
                                                                                 std::string password);
  [[nodiscard]] boost::asio::awaitable<EngineResult<SignUpOutcome>> sign_up_with_password(
      std::string email, std::string password);
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> complete_password_sign_up(
      std::string code, std::string browser_secret);
  // The organisations the person belongs to, in the service's order.
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::vector<OrgMembership>>> list_orgs();
  // Creates an organisation and switches to it.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> create_org(std::string name);
  // Switches to another organisation; the access token of the previous one
  // is dropped before anything uses the new one.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> select_org(std::string organization_id);

  // An access token for a call on the person's behalf: the one held while
  // it has more than 30 seconds left, else a renewed one. Concurrent callers
  // share one renewal, which runs on in a task of its own when a caller
  // stops waiting. "signed out" when nobody is signed in. A token renewed
  // before a sign-out, a new sign-in or a switch of organisation is never
  // handed out after it.
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::string>> fresh_access();

  // Sends `method` to `path` of the web service with the person's access
  // token (and `json_body` as JSON when given): the reply, whatever its
  // status. Failures: "signed out" and the renewal's own, "Could not reach
  // Vessik: <reason>".
  [[nodiscard]] boost::asio::awaitable<EngineResult<ServiceReply>> send_service_request(
      std::string method, std::string path, std::optional<std::string> json_body);
  // `method` of the web service's `url` (one of its own addresses) with the
  // person's access token and `body` as JSON: the body of a 2xx answer, with
  // the failures of `service_get`. The token is sent only over https (or
  // plain http to this machine).
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::string>> service_request(std::string method, std::string url,
                                                                                  std::optional<std::string> body,
                                                                                  std::string fallback);

  // GETs `path` of the web service with the person's access token: the body
  // of a 2xx answer. Failures: those of `send_service_request`, the
  // answer's `error` text, or "<fallback> (<status>). Please try again.".
  [[nodiscard]] boost::asio::awaitable<EngineResult<std::string>> service_get(std::string path,
                                                                              std::string fallback);

  // Forgets the sign-in and every token, removes the stored one, cancels a
  // browser sign-in still waiting and tells the watchers.
  void sign_out();
  // The sign-in state now, and followed as it changes.
  AuthState state() const;
  async::WatchReceiver<AuthState> watch_state() const;

  // Waits at most `limit` for a running token renewal, then lets no renewal
  // run any more; false when one was still running.
  bool quiesce_refresh(std::chrono::milliseconds limit);

  // Keeps the access token renewed ahead of its expiry, on the current
  // runtime, while someone is signed in to an organisation (nothing is
  // renewed in the background while one is still to be chosen): it sleeps
  // until the token is 30 seconds from running out, a minute at most at a
  // time, and wakes when the sign-in changes; after a failed renewal it
  // waits out the cooling time. Ends once the service is gone; does
  // nothing off a runtime. Started once, by the engine's assembly.
  void start_refresh_loop();

  // How long the held access token has left (zero when none is held), and
  // how long the last failed renewal still cools (zero when none did).
  std::chrono::milliseconds access_left() const;
  std::chrono::milliseconds cooling_left() const;

  // The service's state, defined beside its implementation.
  struct Inner;

 private:
  explicit Auth(AuthSettings settings);

  std::shared_ptr<Inner> inner_;
};

}  // namespace tavik::engine
