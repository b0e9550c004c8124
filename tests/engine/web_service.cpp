/*
 * Runs a small account server on a loopback port with a thread of its own, and a simple browser to
 * sign in against it. Each connection gets a coroutine that records the request, works out an
 * answer from shared in-memory state and may park that answer until the test releases it. Test
 * threads set up and read the same state under one mutex, while timers and sockets are left to the
 * server thread. The browser side uses blocking calls on the caller's thread: it follows
 * redirects, reads the hidden form from the sign-in page and posts it to the address given there.
 */
#include "web_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/base64.hpp"
#include "base/id.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tavik::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The result includes the surrounding quotes, so callers join it directly after a key and a colon.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// A null object, a missing key and a value that is not a string all give nullopt. Callers can
// therefore pass a body that failed to parse and treat its fields as absent.
std::optional<std::string> string_at(const json::Node* object, std::string_view key) {
  if (!object) return std::nullopt;
  const json::Node* n = object->find(key);
  if (!n || !n->is_string()) return std::nullopt;
  return std::string(n->as_string());
}

// Returns -1 for anything but a hex digit, which percent_decode uses to tell a real escape from a
// lone percent sign.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form style, where a plus is a space. "%41" gives 4 * 16 + 1 = 65, the letter A. A
// percent sign without two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two escapes. A space becomes %20 and a
// plus %2B, so percent_decode gives back the same text.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // isalnum is undefined for negative values, and the shift below needs 0 to 15 as an index, so
    // the byte must be unsigned.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Quotes are escaped because the values go inside double-quoted attributes, and form_of reads each
// one up to the next quote.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string html_unescape(std::string text) {
  // The ampersand must come last. Undone first, "&amp;lt;" would turn into "&lt;" and then into
  // "<", although the page meant the text "&lt;".
  const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (auto [entity, plain] : kEntities) {
    // The search goes on after the inserted character, so a replacement is not itself read as the
    // start of another entity.
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + plain.size()))
      text.replace(at, entity.size(), plain);
  }
  return text;
}

// Turns standard base64 into the URL form: no padding, a dash for a plus and an underscore for a
// slash.
std::string base64url(std::string_view bytes) {
  std::string text = base::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

}  // namespace

// The first piece with the key wins, and a piece without an equals sign is skipped. The key is
// compared undecoded; only the value is decoded. Request queries are stored without their question
// mark, so callers put one in front.
std::optional<std::string> query_value(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // The last piece has no ampersand after it. That case must be handled apart, because adding 1
    // to npos wraps to 0 and the loop would never end.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key)
      return percent_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

std::string WebService::make_token(std::string_view user_id, std::optional<std::string_view> org_id,
                                   std::int64_t lifetime_seconds) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The fresh id in "jti" keeps two tokens made for one user in the same second distinct, which
  // matters because access_tokens uses the whole token as its key. A negative lifetime gives an
  // expired token: with -60, "exp" lies 60 seconds before "iat".
  std::string claims = "{\"sub\":" + json_string(user_id) + ",\"iat\":" + std::to_string(now) +
                       ",\"exp\":" + std::to_string(now + lifetime_seconds) +
                       ",\"jti\":" + json_string(base::new_id());
  // The claim is left out altogether when no workspace has been chosen.
  if (org_id) claims += ",\"org_id\":" + json_string(*org_id);
  claims += "}";
  // Only the middle part varies. This server does not check a token's content or expiry;
  // session_of looks for the exact text.
  return "eyJhbGciOiJub25lIn0." + base64url(claims) + ".c2ln";
}

// Holds the accounts, sessions and sockets behind WebService. The routing code runs on the server
// thread and the setters on the test's thread, so both take the mutex.
struct WebService::Inner {
  struct Account {
    std::string password;
    std::string user_id;
    std::string name;
    bool confirmed = true;
  };
  struct Session {
    std::string user_id;
    std::optional<std::string> org_id;
    std::string refresh_token;
  };
  struct Membership {
    std::string id;
    std::string org_id;
    std::string name;
  };
  // A sign-up waiting for its code. The secret goes out with the sign-up answer and must come back
  // with the code.
  struct PendingSignUp {
    std::string email;
    std::string browser_secret;
  };

  mutable std::mutex mutex;  // guards everything up to `io`
  std::vector<WebRequest> requests;
  std::map<std::string, Account> accounts;                     // by email
  std::map<std::string, std::vector<Membership>> memberships;  // by user id
  std::vector<Session> sessions;
  // Indexes stay valid because sessions are only appended, never removed. Several tokens may lead
  // to one session, since a refresh adds a token and keeps the earlier ones.
  std::map<std::string, std::size_t> access_tokens;  // token → session index
  std::optional<std::string> browser_email;
  // While a code is set, a new account must confirm with it; nullopt makes sign-up finish at once.
  std::optional<std::string> sign_up_code = std::string("314159");
  std::vector<PendingSignUp> pending_sign_ups;
  // Keyed by path alone, so a prepared answer serves whichever method comes first.
  std::map<std::string, std::pair<int, std::string>> once;
  std::set<std::string> holds;  // paths whose next answer waits for `release`
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  bool released = false;
  std::uint16_t port = 0;

  // Optional so that the constructor can build them in order. The acceptor is declared after the
  // context it uses and is therefore destroyed before it.
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // The field order matters, as answers are written as positional lists such as status, body, type
  // and location.
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::optional<std::string> location;
    bool hold = false;
  };

  static Answer error(int status, std::string_view text) {
    return {status, "{\"error\":" + json_string(text) + "}"};
  }

  // Called with `mutex` held.
  std::string open_session(const std::string& user_id, std::optional<std::string> org_id,
                           std::string& access_token) {
    // Hands back two tokens: the refresh token as the result and the access token through the
    // reference parameter.
    Session s{user_id, std::move(org_id), "rt-" + base::new_id()};
    sessions.push_back(s);
    access_token = make_token(user_id, s.org_id);
    // The session was appended just above, so its index is the size less one.
    access_tokens[access_token] = sessions.size() - 1;
    return s.refresh_token;
  }

  // Called with `mutex` held.
  std::string signed_in_reply(const std::string& email) {
    // at() throws for an unknown email, so callers make sure the account exists first.
    const Account& a = accounts.at(email);
    std::string access;
    std::string refresh = open_session(a.user_id, std::nullopt, access);
    std::string body = "{\"userId\":" + json_string(a.user_id) + ",\"email\":" + json_string(email);
    if (!a.name.empty()) body += ",\"name\":" + json_string(a.name);
    body += ",\"accessToken\":" + json_string(access) + ",\"refreshToken\":" + json_string(refresh) + "}";
    return body;
  }

  // The session an authorized request belongs to; called with `mutex` held.
  std::optional<std::size_t> session_of(const WebRequest& r) const {
    // "Bearer " is 7 characters long, hence substr(7) for the bare token.
    if (!r.authorization || !r.authorization->starts_with("Bearer ")) return std::nullopt;
    auto it = access_tokens.find(r.authorization->substr(7));
    if (it == access_tokens.end()) return std::nullopt;
    return it->second;
  }

  // Takes the lock only after answer_for has let go of it, because a std::mutex cannot be locked
  // twice by one thread. The answer is worked out before it is held: a held refresh has already
  // replaced the refresh token while the client is still waiting.
  Answer route(const WebRequest& r) {
    Answer answer = answer_for(r);
    std::lock_guard lock(mutex);
    // Erasing uses up the hold, so just the next request to that path waits.
    answer.hold = holds.erase(r.path) > 0;
    return answer;
  }

  Answer answer_for(const WebRequest& r) {
    std::lock_guard lock(mutex);
    // Prepared answers come before any routing, so the request has no effect on accounts or
    // sessions.
    if (auto it = once.find(r.path); it != once.end()) {
      Answer a{it->second.first, it->second.second};
      once.erase(it);
      return a;
    }
    // An empty body counts as an empty object. A body that does not parse leaves the pointer null,
    // and string_at then reports each field as missing.
    auto parsed = json::parse(r.body.empty() ? std::string_view("{}") : std::string_view(r.body));
    const json::Node* body = parsed ? &**parsed : nullptr;

    if (r.method == "POST" && r.path == "/api/auth/desktop-password") {
      auto email = string_at(body, "email");
      auto password = string_at(body, "password");
      if (!email || !password) return error(400, "Email and password are required.");
      if (string_at(body, "mode") == "sign-up") {
        if (accounts.contains(*email)) return error(409, "An account with this email already exists.");
        // The account exists from here on, but is confirmed only if no code is required. Until
        // then a password sign-in is refused with 403.
        accounts[*email] = Account{*password, "u-" + base::new_id(), "", !sign_up_code};
        // signed_in_reply returns a complete object; substr(1) drops its opening brace so that its
        // fields follow "status" in one object.
        if (!sign_up_code) return {200, R"({"status":"signed_in",)" + signed_in_reply(*email).substr(1)};
        pending_sign_ups.push_back({*email, "bs-" + base::new_id()});
        return {200, "{\"status\":\"verify_email\",\"email\":" + json_string(*email) +
                         ",\"browserSecret\":" + json_string(pending_sign_ups.back().browser_secret) + "}"};
      }
      // An unknown email and a wrong password get the same answer, and the confirmation state is
      // told only after the password matched.
      auto it = accounts.find(*email);
      if (it == accounts.end() || it->second.password != *password)
        return error(401, "Invalid email or password.");
      if (!it->second.confirmed) return error(403, "Confirm your email address first.");
      return {200, signed_in_reply(*email)};
    }
    if (r.method == "POST" && r.path == "/api/auth/desktop-signup-complete") {
      auto code = string_at(body, "code");
      auto secret = string_at(body, "browserSecret");
      for (auto p = pending_sign_ups.begin(); p != pending_sign_ups.end(); ++p) {
        if (secret == p->browser_secret && code == sign_up_code) {
          // Copied before the erase, which destroys the entry the iterator points to. Returning
          // straight after keeps the loop from using that iterator again.
          std::string email = p->email;
          pending_sign_ups.erase(p);
          accounts[email].confirmed = true;
          return {200, signed_in_reply(email)};
        }
      }
      return error(400, "That confirmation code is not valid.");
    }
    if (r.method == "POST" && r.path == "/api/auth/desktop-refresh") {
      auto token = string_at(body, "refreshToken");
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (token && sessions[i].refresh_token == *token) {
          // The refresh token is replaced, so each one works once; sending it again gives 401. The
          // new access token carries the workspace the session has at this moment.
          sessions[i].refresh_token = "rt-" + base::new_id();
          std::string access = make_token(sessions[i].user_id, sessions[i].org_id);
          access_tokens[access] = i;
          return {200, "{\"accessToken\":" + json_string(access) +
                           ",\"refreshToken\":" + json_string(sessions[i].refresh_token) + "}"};
        }
      }
      return error(401, "Your session has ended. Please sign in again.");
    }
    if (r.path == "/api/auth/desktop-orgs") {
      auto session = session_of(r);
      if (!session) return error(401, "Sign in again.");
      Session& s = sessions[*session];
      // Indexing creates an empty list for a user without memberships, so GET then answers with an
      // empty "orgs" array.
      auto& mine = memberships[s.user_id];
      if (r.method == "GET") {
        std::string list;
        for (const auto& m : mine) {
          if (!list.empty()) list += ",";
          list += "{\"id\":" + json_string(m.id) + ",\"organizationId\":" + json_string(m.org_id) +
                  ",\"name\":" + json_string(m.name) + "}";
        }
        return {200, "{\"orgs\":[" + list + "]}"};
      }
      if (r.method == "POST") {
        auto name = string_at(body, "name");
        if (!name || name->empty()) return error(400, "Name your workspace.");
        mine.push_back({"m-" + base::new_id(), "org-" + base::new_id(), *name});
        return {200, "{\"organizationId\":" + json_string(mine.back().org_id) + "}"};
      }
      if (r.method == "PATCH") {
        auto org = string_at(body, "organizationId");
        for (const auto& m : mine) {
          if (org == m.org_id) {
            // Changes the session only. Tokens already handed out keep their claims, and the
            // workspace first shows in a token after the next refresh.
            s.org_id = *org;
            return {200, "{}"};
          }
        }
        return error(403, "You are not a member of that workspace.");
      }
    }
    if (r.method == "GET" && (r.path == "/login" || r.path == "/signup")) {
      // The person signs in on this page (already done in this stand-in)
      // and goes on to where the engine asked.
      auto back = query_value("?" + r.query, "returnUrl");
      // The target must begin with a slash; Browser::open joins such a path to the server it is
      // talking to.
      if (!back || !back->starts_with("/")) return {400, "no returnUrl", "text/plain"};
      return {302, "", "text/plain", *back};
    }
    if (r.method == "GET" && r.path == "/desktop-auth") {
      auto redirect = query_value("?" + r.query, "redirect_uri");
      auto state = query_value("?" + r.query, "state");
      if (!redirect || !state || !redirect->starts_with("http://127.0.0.1:"))
        return {400, "<p>bad sign-in request</p>", "text/html"};
      // Sends the browser to /login, which sends it back here. The whole query is encoded once and
      // decoded once by query_value, so the inner parameters arrive unchanged. With nobody signed
      // in the two pages redirect to each other until Browser::open gives up.
      if (!browser_email || !accounts.contains(*browser_email))
        return {302, "", "text/plain", "/login?returnUrl=" + percent_encode("/desktop-auth?" + r.query)};
      const Account& a = accounts.at(*browser_email);
      std::string access;
      std::string refresh = open_session(a.user_id, std::nullopt, access);
      // A real browser submits the form on load. Browser::form_of finds it by pattern, so the
      // attributes and their order here must match the expressions there.
      std::string page =
          "<!doctype html><html><body onload=\"document.forms[0].submit()\"><form method=\"post\" action=\"" +
          html_escape(*redirect) + "\">";
      auto field = [&](std::string_view name, std::string_view value) {
        page +=
            "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + html_escape(value) + "\">";
      };
      // The state goes back exactly as it came, so the receiver can match the answer to its
      // request.
      field("state", *state);
      field("user_id", a.user_id);
      field("email", *browser_email);
      field("name", a.name);
      field("access_token", access);
      field("refresh_token", refresh);
      page += "</form></body></html>";
      return {200, page, "text/html"};
    }
    // Also reached by a known path with a method that it does not handle, such as DELETE on the
    // workspaces path.
    return error(404, "no route " + r.method + " " + r.path);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      // An aborted accept ends the loop; other errors lose just that one attempt. Each connection
      // runs in its own coroutine, so a held answer does not stop the server from taking others.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may already bring in bytes of the next request on the
    // same connection.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      WebRequest seen;
      seen.method = std::string(request.method_string());
      std::string target(request.target());
      auto q = target.find('?');
      seen.path = target.substr(0, q);
      if (q != std::string::npos) seen.query = target.substr(q + 1);
      seen.body = request.body();
      if (auto it = request.find(bhttp::field::authorization); it != request.end())
        seen.authorization = std::string(it->value());
      {
        // Recorded before routing, so a test can see that a request has arrived while its answer
        // is still held.
        std::lock_guard lock(mutex);
        requests.push_back(seen);
      }
      Answer answer = route(seen);
      if (answer.hold) {
        // Set to the latest time point, so in practice it ends only by being cancelled in
        // release().
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        bool wait;
        {
          // The flag is read and the timer listed under one lock, so a release is either seen here
          // or finds the timer in the list. The block ends before the wait, since holding the
          // mutex across it would stop the whole server.
          std::lock_guard lock(mutex);
          wait = !released;
          if (wait) held.push_back(timer);
        }
        if (wait) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      bhttp::response<bhttp::string_body> response;
      response.version(request.version());
      response.result(static_cast<unsigned>(answer.status));
      response.set(bhttp::field::content_type, answer.type);
      if (answer.location) response.set(bhttp::field::location, *answer.location);
      response.keep_alive(request.keep_alive());
      response.body() = std::move(answer.body);
      // Sets the content length from the body, so it has to follow the line that fills the body.
      response.prepare_payload();
      auto [wec, w] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (wec || !request.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
};

// Order matters: the acceptor needs the context, and port 0 lets the system choose a free port,
// which is read back once bound. The port is set before the thread starts and not changed later,
// so url() reads it without the lock.
WebService::WebService() : inner_(std::make_shared<Inner>()) {
  inner_->io.emplace(1);
  inner_->acceptor.emplace(*inner_->io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  inner_->port = inner_->acceptor->local_endpoint().port();
  asio::co_spawn(*inner_->io, inner_->accept_loop(), asio::detached);
  inner_->thread = std::thread([inner = inner_.get()] {
    // Keeps run() from returning at a moment when nothing is pending.
    auto work = asio::make_work_guard(*inner->io);
    inner->io->run();
  });
}

// Once the thread is joined nothing else runs on the context, so the timers can be cleared without
// the lock.
WebService::~WebService() {
  inner_->io->stop();
  if (inner_->thread.joinable()) inner_->thread.join();
  // Answers still held (a test that ended before releasing them) go before
  // the context their timers belong to.
  inner_->held.clear();
}

std::string WebService::url() const {
  return "http://127.0.0.1:" + std::to_string(inner_->port);
}

// An existing account with this email is replaced. Accounts added here are already confirmed, so
// they can sign in at once.
void WebService::add_account(std::string email, std::string password, std::string user_id, std::string name) {
  std::lock_guard lock(inner_->mutex);
  inner_->accounts[std::move(email)] =
      Inner::Account{std::move(password), std::move(user_id), std::move(name), true};
}

void WebService::add_membership(std::string user_id, std::string org_id, std::string org_name) {
  std::lock_guard lock(inner_->mutex);
  auto& list = inner_->memberships[user_id];
  // The id counts within one user: the first membership of "u1" becomes "m-1-u1".
  list.push_back(
      {"m-" + std::to_string(list.size() + 1) + "-" + user_id, std::move(org_id), std::move(org_name)});
}

void WebService::browser_signed_in_as(std::string email) {
  std::lock_guard lock(inner_->mutex);
  inner_->browser_email = std::move(email);
}

void WebService::sign_up_code(std::optional<std::string> code) {
  std::lock_guard lock(inner_->mutex);
  inner_->sign_up_code = std::move(code);
}

// One answer is kept per path, so a second call before the first is used replaces it.
void WebService::answer_once(std::string path, int status, std::string body) {
  std::lock_guard lock(inner_->mutex);
  inner_->once[std::move(path)] = {status, std::move(body)};
}

void WebService::hold_next(std::string path) {
  std::lock_guard lock(inner_->mutex);
  inner_->holds.insert(std::move(path));
  // Clears an earlier release; otherwise the new hold would be used up without any waiting.
  inner_->released = false;
}

// Frees all held answers, whatever their path, and stays in force until the next hold_next.
// Posting the work puts it on the server thread, so it cannot fall between listing a timer and
// starting its wait, where a cancel would have no effect and the answer would hang.
void WebService::release() {
  asio::post(*inner_->io, [inner = inner_] {
    std::lock_guard lock(inner->mutex);
    inner->released = true;
    for (auto& timer : inner->held) timer->cancel();
    inner->held.clear();
  });
}

std::vector<WebRequest> WebService::requests() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->requests;
}

std::vector<WebRequest> WebService::requests_to(std::string_view path) const {
  std::vector<WebRequest> out;
  // requests() returns a copy and has already released the lock, so the filtering runs without
  // blocking the server.
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// ---- The browser ----

PageReply http_request(std::string_view method, std::string_view url, std::optional<std::string> form_body) {
  // The port is required and the path is optional, with "/" as its default. A URL of another shape
  // throws, whereas a failed connection is reported in the reply.
  static const std::regex kUrl(R"(http://([^/:]+):(\d+)(/.*)?)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(url.begin(), url.end(), m, kUrl)) throw std::invalid_argument("not an http URL");
  const std::string host = m[1].str();
  const std::string port = m[2].str();
  const std::string target = m[3].matched ? m[3].str() : "/";
  PageReply page;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(resolver.resolve(host, port));
    bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(std::string(method)), target, 11);
    request.set(bhttp::field::host, host + ":" + port);
    request.set(bhttp::field::user_agent, "Mozilla/5.0 (test browser)");
    if (form_body) {
      request.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
      request.body() = std::move(*form_body);
      // Sets the content length for the form; a GET carries no body and skips this.
      request.prepare_payload();
    }
    bhttp::write(stream.socket(), request);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream.socket(), buffer, response);
    page.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
      std::string name(field.name_string());
      // Names are lowercased so that lookups such as "location" work however the server spells
      // them. If a header is repeated, the last value stays.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      page.headers[name] = std::string(field.value());
    }
    page.body = std::move(response.body());
  } catch (const std::exception& e) {
    // Status 0 marks a request that got no answer, with the reason as the body. Browser::open
    // returns such a page as it is, since 0 is no redirect.
    page.status = 0;
    page.body = e.what();
  }
  return page;
}

PageReply Browser::open(std::string url) {
  // Allows ten requests in all. A redirect status without a location header is returned as the
  // final page.
  for (int hop = 0; hop < 10; ++hop) {
    PageReply page = http_request("GET", url);
    if (page.status < 300 || page.status > 399 || !page.headers.contains("location")) return page;
    std::string next = page.headers["location"];
    if (next.starts_with("/")) {
      auto origin_end = url.find('/', std::string_view("http://").size());
      next = url.substr(0, origin_end) + next;
    }
    url = std::move(next);
  }
  throw std::runtime_error("too many redirects");
}

// Reads the action and the hidden fields by pattern, not with an HTML parser, so it knows just the
// exact markup that the sign-in page writes. A page without such a form gives nullopt.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> Browser::form_of(
    const std::string& page) {
  static const std::regex kForm(R"re(<form method="post" action="([^"]*)">)re");
  static const std::regex kInput(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
  std::smatch form;
  if (!std::regex_search(page, form, kForm)) return std::nullopt;
  std::map<std::string, std::string> fields;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kInput); it != std::sregex_iterator(); ++it)
    fields[(*it)[1].str()] = html_unescape((*it)[2].str());
  // Undoes the escaping of the action, so an ampersand in the redirect address is sent as a plain
  // one.
  return std::pair{html_unescape(form[1].str()), std::move(fields)};
}

// Names and values are both encoded, so an ampersand or equals sign inside a token cannot split a
// field. The fields go out sorted by name, the order of the map.
PageReply Browser::submit(const std::string& action, const std::map<std::string, std::string>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += "&";
    body += percent_encode(name) + "=" + percent_encode(value);
  }
  return http_request("POST", action, std::move(body));
}

PageReply Browser::sign_in(std::string url) {
  PageReply page = open(std::move(url));
  auto form = form_of(page.body);
  // An error page has no form and is returned unchanged, so the caller can look at its status.
  // Otherwise the result is the reply of the address that the form was posted to.
  if (!form) return page;
  return submit(form->first, form->second);
}

}  // namespace tavik::testing
