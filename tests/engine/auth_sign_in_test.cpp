// Signing in against a loopback stand-in of the web service: the browser
// sign-in through the engine's loopback callback (followed by a browser
// stand-in), password sign-in and sign-up, organisations, and the rule that
// credentials go to https services only.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "engine/auth/auth.hpp"
#include "engine/auth/loopback.hpp"
#include "engine/core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/text_search.hpp"
#include "web_service.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;
using testing::Browser;
using testing::PageReply;
using testing::TempDir;
using testing::WebService;
using tavik::testing::file_bytes;

// Gives the whole state as one line of JSON, so that a single comparison covers the state's name,
// the user and the organisation.
std::string state_text(const Auth& auth) {
  return json::to_text(auth.state().to_proto());
}

using tavik::testing::contains;

// ---- The loopback helpers ----

TEST(Loopback, UrlEncodingAndFormDecoding) {
  // Encoding works byte by byte: é is the two bytes C3 A9 in UTF-8 and becomes two escapes. The
  // slash is escaped too, so a whole address fits into one query value.
  EXPECT_EQ(loopback::url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(loopback::url_encode("AZaz09-._~"), "AZaz09-._~");

  // Covers four rules at once: the last of two equal names wins (state is "def"), `+` is a space
  // while `%2B` is a plus sign, a part without `=` is dropped (flag), and an empty name is kept.
  auto form = loopback::parse_form_params("state=abc&code=x%2By+z&flag&=v&state=def");
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"state", "def"}, {"code", "x+y z"}, {"", "v"}}));
  // Broken escapes stay as they are; a lone byte that is no UTF-8 is U+FFFD.
  EXPECT_EQ(
      loopback::parse_form_params("a=100%&b=%zz&c=%E9&d=%4"),
      (std::map<std::string, std::string>{{"a", "100%"}, {"b", "%zz"}, {"c", "\xEF\xBF\xBD"}, {"d", "%4"}}));
}

// Checks the parts the callback listener is made of, without a socket: reading a request head,
// finding its end, building the page and the reply, and comparing secrets.
TEST(Loopback, RequestHeadsAndPages) {
  struct Case {
    std::string head;
    std::string method, path;
    std::size_t length;
  };
  // The path loses its query and the method keeps its case. Header names match in any case, but as
  // a whole, so X-Content-Length does not count. A length of "12x" is passed over and the later "
  // 7 " is taken; one too large for the type counts as 0.
  const Case cases[] = {
      {"POST /callback?x=1 HTTP/1.1\r\nContent-Length: +12\r\n\r\n", "POST", "/callback", 12},
      {"post /callback HTTP/1.1\r\ncontent-length: 12x\r\nCONTENT-LENGTH:  7 \r\n\r\n", "post", "/callback",
       7},
      {"GET / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", "GET", "/", 0},
      {"POST /callback HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "POST", "/callback", 0},
  };
  for (const auto& c : cases) {
    auto head = loopback::parse_request_head(c.head);
    EXPECT_EQ(head.method, c.method) << c.head;
    EXPECT_EQ(head.path, c.path) << c.head;
    EXPECT_EQ(head.content_length, c.length) << c.head;
  }
  // The result is the offset just behind the blank line: 14 characters of request line and 4 of
  // line ends make 18, where "body" starts.
  EXPECT_EQ(loopback::head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  // One line end does not finish a head; without the blank line there is no offset to give.
  EXPECT_EQ(loopback::head_end("GET / HTTP/1.1\r\n"), std::nullopt);

  const std::string ok = loopback::page("Signed in to Vessik", "You can close this tab.", true);
  EXPECT_TRUE(ok.starts_with("<!doctype html>"));
  EXPECT_TRUE(contains(ok, "<title>Signed in to Vessik | Vessik</title>"));
  EXPECT_TRUE(contains(ok, "<span class='dot ok' aria-hidden='true'></span>Signed in to Vessik</h1>"));
  EXPECT_FALSE(contains(ok, "dot err'"));
  EXPECT_TRUE(
      contains(loopback::page("Not found", "m", false), "<span class='dot err' aria-hidden='true'></span>"));

  // The content length counts bytes, not characters: é takes two and the exclamation mark one,
  // which makes 3.
  const std::string reply = loopback::http_reply("404 Not Found", "é!");
  EXPECT_EQ(reply,
            "HTTP/1.1 404 Not Found\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 3\r\n"
            "cache-control: no-store\r\nconnection: close\r\n\r\né!");
  EXPECT_TRUE(loopback::same_secret("abc", "abc"));
  EXPECT_FALSE(loopback::same_secret("abc", "abd"));
  // A secret that merely begins with the other one is not equal to it.
  EXPECT_FALSE(loopback::same_secret("abc", "abcd"));
}

// The rule looks at the parsed scheme and host, not at how the text begins. https is accepted for
// the hosts tried here, plain http for loopback hosts.
TEST(ServiceAddress, CredentialsGoOverHttpsOrToThisMachine) {
  // Scheme and host name are matched in any case, and a loopback address may be any valid one that
  // starts with 127, such as 127.9.8.7.
  for (const char* allowed :
       {"https://vessik.app", "HTTPS://example.com:8443/x", "http://127.0.0.1:5", "http://127.9.8.7",
        "http://localhost:80", "http://LOCALHOST", "http://[::1]:4"})
    EXPECT_TRUE(check_service_address(allowed).has_value()) << allowed;
  for (const char* refused : {"http://vessik.app", "http://10.0.0.1", "http://127.0.0.1.example.com",
                              "http://127.0.0.1@example.com", "http://127.0.0.256", "http://127.0.0",
                              "http://[::2]", "ftp://127.0.0.1", "vessik.app", ""})
    EXPECT_FALSE(check_service_address(refused).has_value()) << refused;
}

// ---- Against the stand-in ----

class SignInTest : public ::testing::Test {
 protected:
  // The runtime gets two workers. The test that holds them all busy passes the same number to
  // WorkersHeld, so the two must change together.
  SignInTest() : runtime(Runtime::create(2).value()) {
    service.add_account("ann@example.com", "correct horse", "u-ann", "Ann");
    service.add_membership("u-ann", "org-a", "Acme");
    service.add_membership("u-ann", "org-b", "Bolt");
  }

  std::shared_ptr<Auth> make(std::string base = "") {
    return Auth::create(AuthSettings{dir.path(), base.empty() ? service.url() : base});
  }

  // Blocks the test's thread until the coroutine has finished. For a call that must still be
  // running while the test goes on, spawn it with a future instead.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  // Starts a new browser attempt, which replaces one still waiting. The text after << is evaluated
  // only when the check fails, so error() is not asked of a good result; many checks below rely on
  // this.
  std::string sign_in_url(Auth& auth, std::optional<proto::ScreenHint> hint = std::nullopt,
                          std::optional<proto::OAuthProvider> provider = std::nullopt) {
    auto url = run(auth.sign_in(hint, provider));
    EXPECT_TRUE(url.has_value()) << url.error().display();
    return url.value_or("");
  }

  // Turns success into "ok" and failure into its message, so one comparison checks the outcome
  // and, if it differs, prints the real error.
  template <class T>
  std::string error_of(const EngineResult<T>& result) {
    return result ? std::string("ok") : result.error().display();
  }

  // The token the engine hands out now.
  std::string token(Auth& auth) { return run(auth.fresh_access()).value_or("none"); }

  // Signed in to an organisation with no access token held (a switch drops
  // it), so that the next call renews one.
  std::shared_ptr<Auth> signed_in_without_a_token() {
    auto auth = make();
    EXPECT_EQ(error_of(run(auth->sign_in_with_password("ann@example.com", "correct horse"))), "ok");
    EXPECT_EQ(error_of(run(auth->select_org("org-a"))), "ok");
    // Checks the precondition the callers depend on. With a token still held, fresh_access() could
    // hand it out without a request, and a test waiting for the renewal at the service would wait
    // in vain.
    EXPECT_EQ(auth->access_left().count(), 0);
    return auth;
  }
  // Starts the call on the runtime's workers and returns at once, so that the test can sign out
  // while it is under way. The caller keeps `auth` alive until the future is ready.
  std::future<EngineResult<std::string>> fresh_access_started(Auth& auth) {
    return boost::asio::co_spawn(runtime->executor(), auth.fresh_access(), boost::asio::use_future);
  }
  // A request counts as soon as the service has received it, even while its answer is held back.
  // Tests use this to know that a renewal is on the wire.
  std::size_t refreshes() const { return service.requests_to(kRefreshPath).size(); }
  // Every one of `calls` ends "signed out", and nothing of the sign-in is
  // left: no file, no token, one renewal asked for.
  void expect_all_signed_out(std::initializer_list<std::future<EngineResult<std::string>>*> calls, Auth& auth) {
    // The list holds pointers because futures cannot be copied and the elements of an initializer
    // list are const. get() uses each future up, so the caller cannot read it again.
    for (auto* call : calls) {
      // The wait has a limit, so a call that never ends fails the test. A failing ASSERT_ leaves
      // this helper only, not the test that called it.
      ASSERT_EQ(call->wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_EQ(error_of(call->get()), "signed out");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
    EXPECT_EQ(state_text(auth), R"({"state":"signedOut"})");
    EXPECT_EQ(auth.access_left().count(), 0);
    // Signing in with a password and switching organisation ask for no renewal, so the one counted
    // here belongs to the first call. A second would mean that the caller after the sign-out had
    // started its own.
    EXPECT_EQ(refreshes(), 1u);
  }

  static constexpr std::string_view kRefreshPath = "/api/auth/desktop-refresh";

  // Members are destroyed in reverse order: first the runtime, then the service, then the
  // directory. Keep the runtime last, so that it is gone before the things its tasks use.
  TempDir dir;
  WebService service;
  std::unique_ptr<Runtime> runtime;
};

// The base address ends in two slashes, while the expected addresses have a single one before the
// path: trailing slashes are cut off.
TEST_F(SignInTest, BrowserAddresses) {
  auto auth = make(service.url() + "//");
  const std::string login = sign_in_url(*auth);
  const std::string signup = sign_in_url(*auth, proto::ScreenHint::SignUp, std::nullopt);
  const std::string github = sign_in_url(*auth, proto::ScreenHint::SignUp, proto::OAuthProvider::Github);

  // The callback address is encoded once as a value inside returnUrl, and returnUrl is encoded
  // again as a whole. So a colon becomes %3A and then %253A. The dots of the service's address are
  // escaped to match literally; group 1 is the port and group 2 the state.
  const std::regex kLogin(
      std::regex_replace(service.url(), std::regex(R"([.])"), R"(\.)") +
      R"(/login\?returnUrl=%2Fdesktop-auth%3Fredirect_uri%3Dhttp%253A%252F%252F127\.0\.0\.1%253A(\d+)%252Fcallback%26state%3D([0-9a-f-]{36}))");
  std::smatch m;
  // Has to stop the test on a mismatch, since the port compared below comes out of this match.
  ASSERT_TRUE(std::regex_match(login, m, kLogin)) << login;
  const std::string port = m[1].str();
  EXPECT_TRUE(signup.starts_with(service.url() + "/signup?returnUrl=%2Fdesktop-auth%3Fredirect_uri%3D"))
      << signup;
  // With a provider the address goes straight to /desktop-auth, without a login page around it, so
  // the callback is encoded just once here.
  EXPECT_TRUE(github.starts_with(service.url() + "/desktop-auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                 port + "%2Fcallback&state="))
      << github;
  EXPECT_TRUE(github.ends_with("&provider=github")) << github;
  // One listener serves them all; each attempt has a state of its own.
  EXPECT_TRUE(contains(signup, "127.0.0.1%253A" + port + "%252F"));
  EXPECT_NE(testing::query_value(login, "returnUrl"), testing::query_value(signup, "returnUrl"));
}

TEST_F(SignInTest, BrowserSignInCommitsThroughTheCallback) {
  service.browser_signed_in_as("ann@example.com");
  auto auth = make();
  auto watch = auth->watch_state();
  PageReply page = Browser().sign_in(sign_in_url(*auth));
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Signed in to Vessik | Vessik</title>")) << page.body;
  EXPECT_EQ(page.headers["connection"], "close");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(page.headers["content-length"], std::to_string(page.body.size()));

  // Read without waiting: the engine has to commit the session before it answers the callback, or
  // this check would be a race.
  EXPECT_EQ(state_text(*auth),
            R"({"state":"needsOrganization","user":{"id":"u-ann","email":"ann@example.com","name":"Ann"}})");
  // The watch was taken before the sign-in, so the change counts as unseen.
  EXPECT_TRUE(watch.has_changed());
  const std::string file = file_bytes(dir / "session.json");
  // The pattern covers the whole file, so it also shows what is absent: the access token is not
  // written to disk, and there is no orgId while no organisation is chosen.
  EXPECT_TRUE(std::regex_match(
      file,
      std::regex(
          R"(\{"refreshToken":"rt-[0-9a-f-]+","user":\{"id":"u-ann","email":"ann@example.com","name":"Ann"\}\})")))
      << file;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "session.json").c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: the owner may read and write,
  // nobody else may do anything, as the file holds the refresh token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token from the callback is used as it is: no refresh needed.
  EXPECT_TRUE(token(*auth).starts_with("eyJ"));
  EXPECT_TRUE(service.requests_to("/api/auth/desktop-refresh").empty());
}

// Sends a row of callbacks that each differ from the good one in one respect, then the good one.
// The order matters: the last part shows that none of the refused requests used up the waiting
// attempt.
TEST_F(SignInTest, TheCallbackRefusesAllButTheWaitingAttemptsOwnState) {
  service.browser_signed_in_as("ann@example.com");
  auto auth = make();
  const std::string first = sign_in_url(*auth);
  const std::string url = sign_in_url(*auth);  // a newer attempt replaces the first
  PageReply page = Browser().open(url);
  auto form = Browser::form_of(page.body);
  ASSERT_TRUE(form) << page.body;
  auto [action, fields] = *form;
  // Each call changes a copy of the form's fields, so the cases do not affect one another and
  // `fields` stays fit for the real submission at the end. Passing no value leaves the field out
  // altogether.
  auto with = [&, fields = fields](std::string key, std::optional<std::string> value) {
    auto changed = fields;
    if (value)
      changed[key] = *value;
    else
      changed.erase(key);
    return changed;
  };
  // The state sits one level down: the first lookup decodes returnUrl, the second finds `state`
  // inside it.
  const std::string first_state = *testing::query_value(*testing::query_value(first, "returnUrl"), "state");
  // Cuts the path off the form's action to get scheme, host and port, for a request to another
  // path of the same listener.
  const std::string origin = action.substr(0, action.size() - std::string_view("/callback").size());

  struct Refusal {
    std::string what;
    PageReply reply;
    int status;
    std::string_view title;
  };
  // Another first digit, whatever the random state starts with.
  std::string wrong_state = fields["state"];
  // Only the first character changes, for instance 7 to 0 or 0 to 1, so length and form stay right
  // and the refusal must come from comparing the value.
  if (!wrong_state.empty()) wrong_state[0] = wrong_state[0] == '0' ? '1' : '0';
  // The requests are sent here, one after another, while the array is being built; the loop below
  // only looks at the replies. The GET carries the right state and is refused for its method,
  // /Callback shows that the path is matched with its case, and 65537 bytes is one more than 64
  // KiB.
  const Refusal refusals[] = {
      {"wrong state", Browser::submit(action, with("state", wrong_state)), 400, "Invalid sign-in link"},
      {"superseded attempt", Browser::submit(action, with("state", first_state)), 400,
       "Invalid sign-in link"},
      {"no refresh token", Browser::submit(action, with("refresh_token", std::nullopt)), 400,
       "Invalid sign-in link"},
      {"GET", testing::http_request("GET", action + "?" + "state=" + fields["state"]), 405,
       "Invalid sign-in link"},
      {"other path", testing::http_request("POST", origin + "/Callback", "state=" + fields["state"]), 404,
       "Not found"},
      {"too large", testing::http_request("POST", action, std::string(65537, 'a')), 413, "Sign-in failed"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.reply.status, r.status) << r.what << ": " << r.reply.body;
    EXPECT_TRUE(contains(r.reply.body, "<title>" + std::string(r.title) + " | Vessik</title>")) << r.what;
  }
  // None of the refusals may have changed the state or written a file, which is why this comes
  // before the good callback.
  EXPECT_EQ(state_text(*auth), R"({"state":"signedOut"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));

  // The attempt waited on through all of that, and is good for one callback.
  EXPECT_EQ(Browser::submit(action, fields).status, 200);
  // The very fields that were refused in altered form are accepted unaltered. Submitting them once
  // more gets 400, because the attempt ended with its success.
  EXPECT_TRUE(std::holds_alternative<AuthState::NeedsOrganization>(auth->state().value));
  PageReply again = Browser::submit(action, fields);
  EXPECT_EQ(again.status, 400);
}

// The form is fetched before the sign-out, so its state was good at that time. What makes the
// submission fail is the sign-out in between.
TEST_F(SignInTest, ASignOutCancelsTheWaitingAttempt) {
  service.browser_signed_in_as("ann@example.com");
  auto auth = make();
  PageReply page = Browser().open(sign_in_url(*auth));
  auto form = Browser::form_of(page.body);
  ASSERT_TRUE(form);
  auth->sign_out();
  // An answer of 400 also shows that the listener is still there after the sign-out; it just has
  // no attempt to match the state with.
  EXPECT_EQ(Browser::submit(form->first, form->second).status, 400);
  EXPECT_EQ(state_text(*auth), R"({"state":"signedOut"})");
}

// The port of the callback listener a browser sign-in address names.
std::uint16_t callback_port(const std::string& url) {
  // Takes both kinds of address: a login page with the callback inside returnUrl, and
  // /desktop-auth with redirect_uri directly in its query.
  auto inner = testing::query_value(url, "returnUrl");
  auto redirect = testing::query_value(inner ? *inner : url, "redirect_uri");
  std::smatch m;
  if (!redirect || !std::regex_search(*redirect, m, std::regex(R"(:(\d+)/callback$)"))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

// Raw connections to the callback listener.
class RawConnection {
 public:
  // Connects at once and throws if nobody listens on the port. The calls are blocking ones, so the
  // io_context is never run.
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    // A listener that never closes fails the test instead of hanging it.
    timeval limit{60, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Writes all the bytes before it returns, or throws.
  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Lent out for poll(); the socket still owns and closes the descriptor.
  int fd() { return socket_.native_handle(); }
  // Everything the engine sends until it closes the connection.
  std::string rest() {
    std::string out;
    char chunk[4096];
    for (;;) {
      // Calls recv() directly, so the time limit set on the socket shows up as an ordinary error.
      // That error adds a "<no end" text to the result, and a test expecting a certain answer, or
      // none, then fails with the cause in view.
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A reset is the engine closing without reading what was sent.
        if (n < 0 && errno != ECONNRESET) out += "<no end: " + std::string(std::strerror(errno)) + ">";
        // Reached when the peer has closed, on a reset and on other errors; an interrupted call
        // goes round the loop again.
        return out;
      }
    }
  }

 private:
  // Must stay above the socket, which is built from it and has to be destroyed before it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// Waits until the engine ends one of `connections` (a close, or its first
// byte of answer): the event that it has taken in as many as it holds.
void await_one_ended(std::vector<std::unique_ptr<RawConnection>>& connections) {
  std::vector<pollfd> fds;
  // POLLIN reports the first byte of an answer as well as an orderly close; POLLRDHUP names the
  // close by itself.
  for (auto& c : connections) fds.push_back({c->fd(), POLLIN | POLLRDHUP, 0});
  int ready = 0;
  // A signal may interrupt the wait, which then starts over with the full 60 seconds.
  do ready = ::poll(fds.data(), fds.size(), 60'000);
  while (ready < 0 && errno == EINTR);
  // Zero means that the time ran out, a negative number that poll() failed. The failure leaves
  // this function only, so the caller has to check for it.
  ASSERT_GT(ready, 0) << "the listener ended none of " << connections.size() << " connections";
}

// Any local process can open connections to the callback's port and leave
// them stalled half-way through their request; however many it holds, the
// browser's callback is still served, and the stalled ones get no answer.
TEST_F(SignInTest, StalledConnectionsDoNotKeepTheCallbackOut) {
  // The order carries the test: the attempt is started first, then the stalled connections fill
  // the listener, and the browser comes last, when there is no free place left.
  service.browser_signed_in_as("ann@example.com");
  auto auth = make();
  const std::string url = sign_in_url(*auth);
  const std::uint16_t port = callback_port(url);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  // Each request stops before the blank line that would end its head, so the listener cannot
  // answer it yet. They are held by pointer because a RawConnection, with its io_context, can be
  // neither copied nor moved.
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port));
    stalled.back()->send("POST /callback HTTP/1.1\r\nContent-Length: 100\r\n");
  }
  // Once the listener ends one of them, it holds all it takes in at once.
  await_one_ended(stalled);
  // Without this the test would carry on after a failed wait, with no sign that the listener was
  // full.
  if (::testing::Test::HasFatalFailure()) return;
  // A real HTTP client completes the sign-in meanwhile.
  const PageReply page = Browser().sign_in(url);
  EXPECT_EQ(page.status, 200) << page.body;
  // The state is read right after the page has arrived, as the session is committed before the
  // callback is answered.
  EXPECT_TRUE(std::holds_alternative<AuthState::NeedsOrganization>(auth->state().value)) << state_text(*auth);
  // The stalled ones are closed unanswered: made room for, or out of time.
  for (auto& c : stalled) EXPECT_EQ(c->rest(), "");
}

TEST_F(SignInTest, RequestsAreReadAsABrowserMightSendThem) {
  // The first request below announces 9 bytes, which is exactly "state=abc"; the five of EXTRA are
  // not part of the form. It is refused with 400 for its state, not with 405 for its lower-case
  // method.
  auto auth = make();
  const std::uint16_t port = callback_port(sign_in_url(*auth));
  // Uses a new connection for each request and returns the status line alone. If nothing comes
  // back the result is empty, and the comparison fails.
  auto answer = [&](const std::string& request) {
    RawConnection c(port);
    c.send(request);
    std::string reply = c.rest();
    return reply.substr(0, reply.find("\r\n"));
  };
  // A method in lower case is a POST; the form is read to its length.
  EXPECT_EQ(answer("post /callback HTTP/1.1\r\nContent-Length: 9\r\n\r\nstate=abcEXTRA"), "HTTP/1.1 400 Bad Request");
  // No body is sent at all, so the refusal has to rest on the announced length.
  EXPECT_EQ(answer("POST /callback HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"), "HTTP/1.1 413 Payload Too Large");
  // A head that never ends is judged by what arrived.
  EXPECT_EQ(answer("POST /callback HTTP/1.1\r\nX-Padding: " + std::string(17000, 'a')), "HTTP/1.1 400 Bad Request");
  // The path is judged before the method: a GET to the callback gets 405, while a GET to another
  // path gets 404.
  EXPECT_EQ(answer("GET /callback?state=x HTTP/1.1\r\n\r\n"), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(answer("GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found");
}

// Goes from input that is refused on the spot, through error replies and an incomplete success, to
// sign-ins that work. The failures come first, so that the signed-out check after them covers them
// all.
TEST_F(SignInTest, PasswordSignIn) {
  auto auth = make();
  EXPECT_EQ(error_of(run(auth->sign_in_with_password("   ", "pw"))), "Enter your email and password.");
  EXPECT_EQ(error_of(run(auth->sign_in_with_password("ann@example.com", ""))),
            "Enter your email and password.");
  // The two calls above were refused by the engine itself, without asking the service.
  EXPECT_TRUE(service.requests().empty());

  EXPECT_EQ(error_of(run(auth->sign_in_with_password("ann@example.com", "wrong"))),
            "Invalid email or password.");
  // A body that is not JSON offers no message to show, so the text is made from the status code.
  service.answer_once("/api/auth/desktop-password", 500, "<html>oops</html>");
  EXPECT_EQ(error_of(run(auth->sign_in_with_password("ann@example.com", "wrong"))),
            "Sign-in failed (500). Please try again.");
  // A message of nothing but blanks is treated like a missing one.
  service.answer_once("/api/auth/desktop-password", 502, R"({"error":"   "})");
  EXPECT_EQ(error_of(run(auth->sign_in_with_password("ann@example.com", "wrong"))),
            "Sign-in failed (502). Please try again.");
  // The reply is a success but lacks the access token. The text has 45 characters, and the missing
  // field is noticed at the closing brace, hence column 45. Nothing of such a reply is kept.
  service.answer_once("/api/auth/desktop-password", 200, R"({"userId":"u","email":"e","refreshToken":"r"})");
  EXPECT_EQ(error_of(run(auth->sign_in_with_password("ann@example.com", "correct horse"))),
            "Invalid sign-in response: " + service.url() +
                ": error decoding response body: missing field `accessToken` at line 1 column 45");
  EXPECT_EQ(state_text(*auth), R"({"state":"signedOut"})");

  ASSERT_EQ(error_of(run(auth->sign_in_with_password("  ann@example.com ", "correct horse"))), "ok");
  // The email is trimmed before it is sent; the password keeps its inner blank.
  EXPECT_EQ(service.requests().back().body, R"({"email":"ann@example.com","password":"correct horse"})");
  EXPECT_EQ(state_text(*auth),
            R"({"state":"needsOrganization","user":{"id":"u-ann","email":"ann@example.com","name":"Ann"}})");

  // A blank email in the reply is replaced by the one typed; a blank name
  // and organisation are none.
  service.answer_once("/api/auth/desktop-password", 200,
                      R"({"userId":"u2","email":"   ","name":" ","orgId":"","accessToken":")" +
                          WebService::make_token("u2", std::nullopt) + R"(","refreshToken":"r2"})");
  ASSERT_EQ(error_of(run(auth->sign_in_with_password("bo@example.com", "pw"))), "ok");
  // The file leaves out a missing name and a missing organisation altogether. This sign-in also
  // replaced Ann's without a sign-out in between.
  EXPECT_EQ(file_bytes(dir / "session.json"),
            R"({"refreshToken":"r2","user":{"id":"u2","email":"bo@example.com"}})");
  // An organisation in the token stands in for one missing from the reply.
  service.answer_once("/api/auth/desktop-password", 200,
                      R"({"userId":"u3","email":"c@example.com","accessToken":")" +
                          WebService::make_token("u3", "org-t") + R"(","refreshToken":"r3"})");
  ASSERT_EQ(error_of(run(auth->sign_in_with_password("c@example.com", "pw"))), "ok");
  // Unlike the file, the state does write a missing name, as null. The organisation comes from the
  // token's claims, so the person goes straight to signedIn.
  EXPECT_EQ(state_text(*auth),
            R"({"state":"signedIn","user":{"id":"u3","email":"c@example.com","name":null},"orgId":"org-t"})");
}

// Covers the gap between asking and being answered: the service accepts the password, but the
// sign-out came first and wins.
TEST_F(SignInTest, ASignOutWhileThePasswordIsCheckedCancelsTheSignIn) {
  auto auth = make();
  service.hold_next("/api/auth/desktop-password");
  // Spawned with a future because the test has to go on while the service holds the answer back;
  // run() would block here.
  auto signing_in = boost::asio::co_spawn(runtime->executor(),
                                          auth->sign_in_with_password("ann@example.com", "correct horse"),
                                          boost::asio::use_future);
  // Once the service has the request, the person signs out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The sign-out has to fall after the request has arrived. Earlier, it would come before there
  // was a sign-in to cancel.
  while (service.requests_to("/api/auth/desktop-password").empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auth->sign_out();
  // Lets the held answer go out. It is a good one, so a session left behind after this would mean
  // that the sign-out had been overlooked.
  service.release();
  ASSERT_EQ(signing_in.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(error_of(signing_in.get()), "sign-in was canceled");
  EXPECT_EQ(state_text(*auth), R"({"state":"signedOut"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
}

TEST_F(SignInTest, PasswordSignUpWithAndWithoutConfirmation) {
  auto auth = make();
  auto outcome = run(auth->sign_up_with_password(" new@example.com ", "pw1"));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Points into `outcome`, which therefore has to stay unchanged as long as `verify` is used;
  // later sign-ups get variables of their own.
  auto* verify = std::get_if<SignUpOutcome::VerifyEmail>(&outcome->value);
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->email, "new@example.com");
  EXPECT_TRUE(verify->browser_secret.starts_with("bs-"));
  EXPECT_EQ(service.requests().back().body,
            R"({"email":"new@example.com","password":"pw1","mode":"sign-up"})");
  // Until the email is confirmed there is no session; the outcome just hands the browser secret
  // back for the second step.
  EXPECT_EQ(state_text(*auth), R"({"state":"signedOut"})");

  EXPECT_EQ(error_of(run(auth->complete_password_sign_up("  ", verify->browser_secret))),
            "Paste the confirmation link or code from your email.");
  // A wrong code does not use up the challenge: the same secret works with the right code in the
  // next step.
  EXPECT_EQ(error_of(run(auth->complete_password_sign_up("000000", verify->browser_secret))),
            "That confirmation code is not valid.");
  ASSERT_EQ(error_of(run(auth->complete_password_sign_up(" 314159 ", " " + verify->browser_secret))), "ok");
  // Code and secret were both passed with blanks around them and are sent trimmed.
  EXPECT_EQ(service.requests().back().body,
            R"({"code":"314159","browserSecret":")" + verify->browser_secret + R"("})");
  EXPECT_TRUE(std::holds_alternative<AuthState::NeedsOrganization>(auth->state().value));

  EXPECT_EQ(error_of(run(auth->sign_up_with_password("new@example.com", "pw1"))),
            "An account with this email already exists.");
  service.sign_up_code(std::nullopt);
  auto at_once = run(auth->sign_up_with_password("quick@example.com", "pw2"));
  ASSERT_TRUE(at_once) << at_once.error().display();
  EXPECT_EQ(json::to_text(*at_once), R"({"status":"signed_in"})");
  // The new account takes the place of the one that was signed in before.
  EXPECT_TRUE(contains(state_text(*auth), R"("email":"quick@example.com")"));

  struct Case {
    std::string body, want;
  };
  // A challenge needs a secret that is not blank, and a reply with neither a challenge nor a full
  // set of tokens is no sign-up. For `[1]` the reader takes the array's items as fields in order
  // and stops at the first, a number where it wants text, at column 2.
  const Case cases[] = {
      {R"({"status":"verify_email","browserSecret":"  "})", "Invalid verification challenge response."},
      {R"({"status":"verify_email"})", "Invalid verification challenge response."},
      {"{}", "Invalid sign-up response."},
      {R"({"userId":"u","accessToken":"a"})", "Invalid sign-up response."},
      {"[1]",
       "Invalid sign-up response: " + service.url() +
           ": error decoding response body: invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    service.answer_once("/api/auth/desktop-password", 200, c.body);
    EXPECT_EQ(error_of(run(auth->sign_up_with_password("x@example.com", "pw"))), c.want) << c.body;
  }
  service.answer_once("/api/auth/desktop-password", 200, R"({"status":"verify_email","browserSecret":"s"})");
  auto typed = run(auth->sign_up_with_password(" x@example.com", "pw"));
  ASSERT_TRUE(typed);
  // The reply names no email, so the outcome carries the typed one, trimmed.
  EXPECT_EQ(json::to_text(*typed),
            R"({"status":"verify_email","email":"x@example.com","browserSecret":"s"})");
}

TEST_F(SignInTest, OrganisationsAndTheTokenOfEach) {
  auto auth = make();
  // Without a session both calls fail in the engine; the check below finds that no request was
  // sent.
  EXPECT_EQ(error_of(run(auth->list_orgs())), "signed out");
  EXPECT_EQ(error_of(run(auth->select_org("org-a"))), "signed out");
  EXPECT_TRUE(service.requests().empty());

  ASSERT_EQ(error_of(run(auth->sign_in_with_password("ann@example.com", "correct horse"))), "ok");
  // Kept to tell later whether a switch replaced the token.
  const std::string before = token(*auth);
  auto orgs = run(auth->list_orgs());
  ASSERT_TRUE(orgs) << orgs.error().display();
  ASSERT_EQ(orgs->size(), 2u);
  EXPECT_EQ((*orgs)[1].organization_id, "org-b");
  EXPECT_EQ((*orgs)[1].name, "Bolt");
  // Looks at the latest request, so it has to follow list_orgs() with no other request in between.
  EXPECT_EQ(service.requests().back().authorization, "Bearer " + before);

  EXPECT_EQ(error_of(run(auth->select_org("org-z"))),
            "could not switch to that workspace — you may no longer be a member");
  // A refused switch changes nothing: neither the state nor the token in hand.
  EXPECT_TRUE(std::holds_alternative<AuthState::NeedsOrganization>(auth->state().value));
  EXPECT_EQ(token(*auth), before);

  ASSERT_EQ(error_of(run(auth->select_org("org-b"))), "ok");
  EXPECT_EQ(service.requests().back().body, R"({"organizationId":"org-b"})");
  EXPECT_EQ(service.requests().back().method, "PATCH");
  EXPECT_EQ(
      state_text(*auth),
      R"({"state":"signedIn","user":{"id":"u-ann","email":"ann@example.com","name":"Ann"},"orgId":"org-b"})");
  EXPECT_TRUE(contains(file_bytes(dir / "session.json"), R"(,"orgId":"org-b"})"));
  // The previous organisation's token is gone: the next one is renewed and
  // names the new organisation.
  const std::string after = token(*auth);
  EXPECT_NE(after, before);
  EXPECT_EQ(jwt_claims(after)->org_id, "org-b");
  // One renewal in all up to here: the sign-in brought its own token and the refused switch did
  // not drop it, so only the real switch made one necessary.
  EXPECT_EQ(service.requests_to("/api/auth/desktop-refresh").size(), 1u);

  // A new organisation is switched to at once.
  ASSERT_EQ(error_of(run(auth->create_org("Cobalt"))), "ok");
  // std::get throws unless the state is SignedIn, so this line also checks that creating the
  // organisation switched to it.
  const auto made = std::get<AuthState::SignedIn>(auth->state().value).org_id;
  // Stops the test before `*made` is read from an empty value.
  ASSERT_TRUE(made && made->starts_with("org-"));
  EXPECT_EQ(jwt_claims(token(*auth))->org_id, *made);

  // A 409 without an id means that the organisation is not ready, and there is nothing to switch
  // to.
  service.answer_once("/api/auth/desktop-orgs", 409, "{}");
  EXPECT_EQ(error_of(run(auth->create_org("Cobalt"))),
            "your workspace is still being created — try again in a moment");
  service.answer_once("/api/auth/desktop-orgs", 409, R"({"organizationId":"org-a"})");
  EXPECT_EQ(error_of(run(auth->create_org("Acme"))), "ok");
  EXPECT_EQ(std::get<AuthState::SignedIn>(auth->state().value).org_id, "org-a");
  // A success without an id cannot be followed by a switch, so it is reported as an error.
  service.answer_once("/api/auth/desktop-orgs", 200, "{}");
  EXPECT_EQ(error_of(run(auth->create_org("Acme"))), "malformed response: missing organizationId");
  // The service's own message is shown when there is one; the empty body of the next case falls
  // back to the status code.
  service.answer_once("/api/auth/desktop-orgs", 400, R"({"error":"Name your workspace."})");
  EXPECT_EQ(error_of(run(auth->create_org(""))), "Name your workspace.");
  service.answer_once("/api/auth/desktop-orgs", 500, "");
  EXPECT_EQ(error_of(run(auth->create_org("x"))), "Workspace request failed (500). Please try again.");

  // A reply without `orgs` is an empty list and no error, whereas an entry without its `id` spoils
  // the whole reply.
  service.answer_once("/api/auth/desktop-orgs", 200, "{}");
  EXPECT_EQ(run(auth->list_orgs()).value().size(), 0u);
  service.answer_once("/api/auth/desktop-orgs", 200, R"({"orgs":[{"organizationId":"o","name":"n"}]})");
  EXPECT_TRUE(error_of(run(auth->list_orgs()))
                  .starts_with("malformed response: " + service.url() +
                               ": error decoding response body: missing field `id`"));
  service.answer_once("/api/auth/desktop-orgs", 503, "");
  EXPECT_EQ(error_of(run(auth->list_orgs())), "Failed to load workspaces (503). Please try again.");
}

TEST_F(SignInTest, SignOutForgetsEveryToken) {
  auto auth = make();
  ASSERT_EQ(error_of(run(auth->sign_in_with_password("ann@example.com", "correct horse"))), "ok");
  ASSERT_EQ(error_of(run(auth->select_org("org-a"))), "ok");
  // Makes sure that a token is in hand at the sign-out; otherwise the checks below would say
  // nothing about dropping it.
  ASSERT_TRUE(token(*auth).starts_with("eyJ"));
  auth->sign_out();
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  EXPECT_EQ(state_text(*auth), R"({"state":"signedOut"})");
  // Counted after the sign-out, to show that the two refused calls reach no network.
  const auto asked = service.requests().size();
  EXPECT_EQ(error_of(run(auth->fresh_access())), "signed out");
  EXPECT_EQ(error_of(run(auth->list_orgs())), "signed out");
  EXPECT_EQ(service.requests().size(), asked);
}

// Keeps every worker of a runtime busy until released: no task of it runs
// meanwhile.
class WorkersHeld {
 public:
  // `workers` has to be the runtime's full count. With fewer, some workers stay free; with more,
  // the surplus tasks find no worker, the count is not reached and held() is false.
  WorkersHeld(Runtime& runtime, int workers) {
    // A shared future lets each blocked task wait on its own copy of the one gate. The tasks also
    // share ownership of the counter, so they do not refer to this object.
    auto released = gate_.get_future().share();
    for (int i = 0; i < workers; ++i)
      boost::asio::post(runtime.executor(), [busy = busy_, released] {
        ++*busy;
        released.wait();
      });
    held_ = eventually([&] { return *busy_ == workers; });
  }
  // Opens the gate even when a failed assertion leaves the test early, so that the workers are not
  // blocked for good.
  ~WorkersHeld() { release(); }
  bool held() const { return held_; }
  void release() {
    // Setting a promise twice throws, and release() runs again in the destructor after a test has
    // called it, hence the flag.
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);
  bool held_ = false;
  bool released_ = false;
};

// A sign-out while the renewal's request is on the wire: its answer is
// dropped, for the caller that waited for it and for one that came after
// the sign-out; nothing is stored and no failure cools.
TEST_F(SignInTest, ARenewalAnsweredAfterASignOutIsDropped) {
  auto auth = signed_in_without_a_token();
  service.hold_next(std::string(kRefreshPath));
  auto before = fresh_access_started(*auth);
  // Makes sure the renewal is on the wire before the sign-out, so that it is the answer which
  // comes too late and not the request.
  ASSERT_TRUE(eventually([&] { return refreshes() == 1; }));
  auth->sign_out();
  // Starts while the first renewal is still unanswered, so it must neither join that one nor start
  // another.
  auto after = fresh_access_started(*auth);
  service.release();
  expect_all_signed_out({&before, &after}, *auth);
  // The dropped answer does not count as a failed renewal, so no waiting time is set for the next
  // one.
  EXPECT_EQ(auth->cooling_left().count(), 0);
}

// The renewal's answer is in and its token held, but the task that hands
// it out has not run yet (the runtime's workers are held busy) when the
// person signs out: neither the caller that waited for it nor one that
// comes after the sign-out gets that token.
TEST_F(SignInTest, ATokenRenewedBeforeASignOutIsNotHandedOutAfterIt) {
  auto auth = signed_in_without_a_token();
  service.hold_next(std::string(kRefreshPath));
  auto before = fresh_access_started(*auth);
  ASSERT_TRUE(eventually([&] { return refreshes() == 1; }));
  // Has to come after the request is out, because the first caller needs a worker to get that far,
  // and before release(), so that it cannot go on when the answer arrives.
  WorkersHeld workers(*runtime, 2);
  ASSERT_TRUE(workers.held());
  service.release();
  // The answer is taken in and the token stored although both workers are blocked, so this wait
  // can end while the caller still hangs.
  ASSERT_TRUE(eventually([&] { return auth->access_left().count() > 0; }));
  auth->sign_out();

  // The later caller runs on a context of its own, on this thread.
  boost::asio::io_context own;
  // Keeps the context from stopping when it runs out of work. Once stopped, it would run nothing
  // more in the loop below without a restart.
  auto work = boost::asio::make_work_guard(own);
  auto after = boost::asio::co_spawn(own, auth->fresh_access(), boost::asio::use_future);
  // Takes the later caller as far as it gets while the workers are still held; only then are they
  // released.
  own.poll();
  workers.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // No other thread runs this context, so waiting on the future alone would not move the call
  // forward. The loop runs it in short turns until the call is done or the time is up.
  while (after.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    own.run_for(std::chrono::milliseconds(10));
  expect_all_signed_out({&before, &after}, *auth);
}

TEST_F(SignInTest, CredentialsNeverGoOverPlainHttpToAnotherHost) {
  // (Nothing listens there; the refusal comes before any connection.)
  std::ofstream(dir / "session.json")
      << R"({"refreshToken":"refresh-secret-1","user":{"id":"u1","email":"a@b.c"}})";
  // Set up before the Auth is made, so that what it logs while being created is captured as well.
  // The session file written above is complete by then, as the temporary stream closes at the end
  // of its statement.
  testing::LogCapture logs;
  auto auth = make("http://vessik.invalid:8080/");
  const std::string refused = "refusing to send sign-in credentials without https";
  // The message shows the address without its trailing slash. Each call below that would send a
  // credential has to meet the same refusal.
  EXPECT_EQ(error_of(run(auth->sign_in(std::nullopt, std::nullopt))),
            "http://vessik.invalid:8080: " + refused);
  EXPECT_EQ(error_of(run(auth->sign_in_with_password("a@b.c", "secret-pw"))),
            "Could not reach Vessik: http://vessik.invalid:8080: " + refused);
  EXPECT_EQ(error_of(run(auth->complete_password_sign_up("123", "bs"))),
            "Could not reach Vessik: http://vessik.invalid:8080: " + refused);
  // The stored refresh token is what lets this call get as far as the address check; without a
  // session it would end with "signed out".
  EXPECT_EQ(error_of(run(auth->fresh_access())),
            "could not reach Vessik during refresh: http://vessik.invalid:8080: " + refused);
  // Looks through the fields of each captured event for the password and the stored refresh token,
  // as a refusal that gets logged must not carry them along.
  for (const auto& event : logs.events())
    for (const auto& [name, value] : event.fields) {
      EXPECT_FALSE(contains(value, "secret-pw")) << event.message;
      EXPECT_FALSE(contains(value, "refresh-secret-1")) << event.message;
    }
}

}  // namespace
}  // namespace tavik::engine
