#pragma once
// Sign-in with the product's web service. This engine offers no sign-in,
// so there is never an account, an access token or a refresh.

#include <chrono>
#include <memory>
#include <string>

#include "engine/core/error.hpp"
#include "engine/core/profile.hpp"

namespace tavik::engine {

class Auth {
 public:
  static std::shared_ptr<Auth> create(AuthSettings settings) {
    return std::shared_ptr<Auth>(new Auth(std::move(settings)));
  }
  // The web service's base address, without a trailing "/".
  const std::string& web_base() const { return settings_.web_base; }
  // The signed-in account's access token.
  [[nodiscard]] EngineResult<std::string> access_token() const {
    return std::unexpected(EngineError::other("not signed in to Vessik: sign in from the app first"));
  }
  // Waits at most `limit` for a running token refresh; false when one was
  // still running.
  bool quiesce_refresh(std::chrono::milliseconds) { return true; }

 private:
  explicit Auth(AuthSettings settings) : settings_(std::move(settings)) {}
  AuthSettings settings_;
};

}  // namespace tavik::engine
