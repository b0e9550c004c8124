#pragma once
// A stand-in of the product's web service on a loopback port, for the
// account tests: it keeps accounts, organisations and signed-in sessions
// and answers the sign-in, sign-up, organisation and token refresh
// endpoints the engine calls, plus the browser pages ("/login", "/signup",
// "/desktop-auth") that end by posting the person's tokens to the engine's
// loopback callback. The access tokens it hands out are JSON Web Tokens
// whose claims name the session's organisation.
//
// `Browser` plays the person's browser: it opens the address the engine
// gives, follows the service's redirects, and submits the page's callback
// form to the engine the way a browser would.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::testing {

struct WebRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without its "?"
  std::optional<std::string> authorization;
  std::string body;
};

class WebService {
 public:
  WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;
  ~WebService();

  // "http://127.0.0.1:PORT".
  std::string url() const;

  // An account that can sign in with its password; `name` may be empty.
  void add_account(std::string email, std::string password, std::string user_id, std::string name = "");
  // `user_id` belongs to the organisation.
  void add_membership(std::string user_id, std::string org_id, std::string org_name);
  // The account the browser is signed in to at the service: its sign-in
  // pages hand the engine a session of this account.
  void browser_signed_in_as(std::string email);
  // Sign-ups ask for the confirmation code `code` (the default), or sign
  // in at once when none.
  void sign_up_code(std::optional<std::string> code);
  // The next request to `path` (any method) is answered with exactly this.
  void answer_once(std::string path, int status, std::string body);
  // The next request to `path` is answered as usual, but only once
  // `release` is called.
  void hold_next(std::string path);
  void release();

  // The requests so far, oldest first; those to `path`.
  std::vector<WebRequest> requests() const;
  std::vector<WebRequest> requests_to(std::string_view path) const;

  // A fresh access token as the service makes them, for `org_id`.
  static std::string make_token(std::string_view user_id, std::optional<std::string_view> org_id,
                                std::int64_t lifetime_seconds = 3600);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// One HTTP answer as a browser saw it.
struct PageReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One plain HTTP/1.1 request to `url` (http only), with `body` sent as a
// form when given; no redirect is followed. Status 0 when the server closed
// the connection without an answer; the error text in `body` then.
PageReply http_request(std::string_view method, std::string_view url,
                       std::optional<std::string> form_body = {});

class Browser {
 public:
  // Opens `url`, follows redirects (relative ones against the page's
  // origin) up to the page that holds the callback form, and returns it.
  PageReply open(std::string url);
  // The action and the fields of the form in `page`.
  static std::optional<std::pair<std::string, std::map<std::string, std::string>>> form_of(
      const std::string& page);
  // Submits `fields` to `action` as an URL-encoded form.
  static PageReply submit(const std::string& action, const std::map<std::string, std::string>& fields);
  // Opens `url` and submits its form: the engine's answer.
  PageReply sign_in(std::string url);
};

// The value of query parameter `key` in `url`, percent-decoded.
std::optional<std::string> query_value(std::string_view url, std::string_view key);

}  // namespace tavik::testing
