/*
 * Drives Auth from a session.json in a temporary folder against a mock provider, and compares the
 * token or error returned with the requests the provider recorded and the file left on disk. The
 * fixture tests call Auth in process through a Runtime, while the end-to-end tests start the
 * engine as a process and fetch the token through its access-token command over the port it logs.
 * The session file is written before the Auth or the engine is created, since the starting state
 * is decided from it. The provider is started before its URL is handed over.
 */
#include "engine/auth/auth.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "engine/core/runtime.hpp"
#include "engine/engine_process.hpp"
#include "rpc/server.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/model_provider.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::ModelProvider;
using testing::TempDir;
using tavik::testing::eventually;

// Turns the standard encoding into the URL-safe, unpadded one: "a" encodes to "YQ==" and comes
// back as "YQ".
std::string base64url(std::string_view bytes) {
  std::string text = base::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// Only the middle segment varies; the signature is the literal "sig". The tests therefore rely on
// the claims being read without the signature being checked.
std::string jwt(std::string_view claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url(claims) + ".sig";
}

using tavik::testing::file_bytes;

// Comparing the whole JSON text pins field order too, and the difference between a field that is
// null (a missing name) and one that is left out (a missing orgId).
std::string state_text(const Auth& auth) {
  return json::to_text(auth.state().to_proto());
}

TEST(JwtClaims, PayloadForms) {
  // "?>?" encodes to "Pz4/" in the standard alphabet and "Pz4_" in the URL-safe one.
  const std::string with_slash = R"({"exp":1000,"iat":400,"org_id":"?>?"})";
  // Guards the premise: without a slash in the standard encoding, the standard and URL-safe tokens
  // below would not exercise different alphabets.
  ASSERT_NE(base::base64_encode(with_slash).find('/'), std::string::npos);
  const JwtClaims want{1000, 400, "?>?"};
  EXPECT_EQ(jwt_claims(jwt(with_slash)), want);
  EXPECT_EQ(jwt_claims("h." + base::base64_encode(with_slash) + ".s"), want);  // padded, standard
  EXPECT_EQ(jwt_claims("h." + base64url(with_slash)), want);                   // no second dot

  struct Case {
    std::string token;
    // An empty optional means the whole token is refused; JwtClaims{} means the payload was read
    // but held none of the three claims.
    std::optional<JwtClaims> want;
  };
  // White space after the object is accepted while other text after it is not, and one bad claim
  // refuses the whole payload rather than just that claim.
  const Case cases[] = {
      {jwt(R"({"sub":"u"})"), JwtClaims{}},
      {jwt(R"({"exp":5} )"), JwtClaims{5, std::nullopt, std::nullopt}},
      {"no-dot-at-all", std::nullopt},
      {"h.ab cd.s", std::nullopt},                  // a space is no base64
      {jwt(R"({"exp":-5})"), std::nullopt},         // negative
      {jwt(R"({"exp":1.5})"), std::nullopt},        // fractional
      {jwt(R"({"exp":"soon"})"), std::nullopt},     // wrong kind
      {jwt(R"({"exp":1,"exp":2})"), std::nullopt},  // repeated
      {jwt(R"({"exp":1} x)"), std::nullopt},        // trailing text
      {jwt(R"([1])"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jwt_claims(c.token), c.want) << c.token;
  EXPECT_EQ(token_expiry(jwt(R"({"exp":1767225600})")), 1767225600);
  // This is 2^64 - 1, above the largest signed 64-bit value: it must give no expiry, not a wrapped
  // number such as -1.
  EXPECT_EQ(token_expiry(jwt(R"({"exp":18446744073709551615})")), std::nullopt);
}

// No renewal is requested here, so each state comes from the file alone.
TEST(AuthStartup, StoredSignInDecidesTheState) {
  struct Case {
    std::optional<std::string> file;
    std::string want;
  };
  // A sign-in needs a refresh token and a user with both id and email; orgId then decides between
  // signedIn and needsOrganization. Unknown keys are ignored, but a repeated key or broken JSON
  // counts as signed out.
  const Case cases[] = {
      {std::nullopt, R"({"state":"signedOut"})"},
      {R"({"refreshToken":"r","user":{"id":"u1","email":"a@b.c"}})",
       R"({"state":"needsOrganization","user":{"id":"u1","email":"a@b.c","name":null}})"},
      {R"({"refreshToken":"r","user":{"id":"u1","email":"a@b.c","name":"Ann"},"orgId":"o1","extra":1})",
       R"({"state":"signedIn","user":{"id":"u1","email":"a@b.c","name":"Ann"},"orgId":"o1"})"},
      {R"({"user":{"id":"u1","email":"a@b.c"},"orgId":"o1"})", R"({"state":"signedOut"})"},
      {R"({"refreshToken":"r","refreshToken":"s","user":{"id":"u1","email":"a@b.c"}})",
       R"({"state":"signedOut"})"},
      {R"({"refreshToken":"r","user":{"id":"u1"}})", R"({"state":"signedOut"})"},
      {"{not json", R"({"state":"signedOut"})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) std::ofstream(dir / "session.json") << *c.file;
    auto auth = Auth::create(AuthSettings{dir.path(), "http://127.0.0.1:1"});
    EXPECT_EQ(state_text(*auth), c.want) << c.file.value_or("(none)");
    // Whatever it held, the file is left as it was.
    if (c.file) {
      // Even content that reads as signed out stays on disk at startup; it is a rejected renewal
      // or a sign-out that removes the file.
      EXPECT_EQ(file_bytes(dir / "session.json"), *c.file);
    }
  }
}

class AuthRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    provider.start();
    runtime = Runtime::create(2).value();
  }

  // The unnamed stream is closed at the end of the statement, so the text is on disk before a
  // following make() reads it. Opening truncates, so a second call replaces the earlier session.
  void store(std::string_view text) { std::ofstream(dir / "session.json") << text; }

  // Each call builds a separate Auth over the same folder, with no token in memory, which is how
  // the tests imitate a restart.
  std::shared_ptr<Auth> make(std::string web = "") {
    return Auth::create(AuthSettings{dir.path(), web.empty() ? provider.web_url() : web});
  }

  EngineResult<std::string> fresh(Auth& auth) { return runtime->block_on(auth.fresh_access()); }

  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. On an
  // unexpected success it returns "", so the caller's comparison fails as well.
  std::string error_of(Auth& auth) {
    auto token = fresh(auth);
    EXPECT_FALSE(token.has_value());
    return token ? "" : token.error().display();
  }

  // The provider is shared by every Auth a test makes, so this counts their renewals together.
  std::size_t refreshes() const { return provider.requests_to("/api/auth/desktop-refresh").size(); }

  // Members are destroyed in reverse order: the runtime goes first, then the provider, and the
  // folder last.
  TempDir dir;
  ModelProvider provider;
  std::unique_ptr<Runtime> runtime;
};

constexpr std::string_view kStored = R"({"refreshToken":"r1","user":{"id":"u1","email":"a@b.c"}})";

TEST_F(AuthRefresh, RenewsFromTheStoredSignInAndKeepsTheRotatedToken) {
  store(kStored);
  // Lifetime is exp minus iat, here 5000 - 1400 = 3600 seconds. Both times lie far in the past by
  // the wall clock, so a check of exp against the current time would treat this token as expired
  // and break the reuse tested below.
  const std::string token = jwt(R"({"exp":5000,"iat":1400,"org_id":"o2"})");
  provider.set_token(token, "r2");
  provider.expect_refresh_token("r1");
  auto auth = make();
  // Taken before the renewal, so that has_changed() later reports the move from needsOrganization
  // to signedIn.
  auto watch = auth->watch_state();

  auto first = fresh(*auth);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, token);
  auto sent = provider.requests_to("/api/auth/desktop-refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"refreshToken":"r1"})");

  // The service rotated the refresh token and named the organisation.
  EXPECT_EQ(file_bytes(dir / "session.json"),
            R"({"refreshToken":"r2","user":{"id":"u1","email":"a@b.c"},"orgId":"o2"})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "session.json").c_str(), &st), 0);
  // The mask drops the file-type bits. The file holds the refresh token, so after a save only its
  // owner may read or write it, whatever mode store() left.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(state_text(*auth),
            R"({"state":"signedIn","user":{"id":"u1","email":"a@b.c","name":null},"orgId":"o2"})");
  EXPECT_TRUE(watch.has_changed());

  // The token lives an hour: later calls use it without asking again.
  EXPECT_EQ(fresh(*auth).value(), token);
  EXPECT_EQ(refreshes(), 1u);

  // A restarted engine signs in with the rotated token.
  provider.expect_refresh_token("r2");
  // The new Auth has no access token yet and must renew; the provider now expects r2, so success
  // proves the rotated token was read back from disk.
  auto again = make();
  EXPECT_EQ(fresh(*again).value(), token);
}

TEST_F(AuthRefresh, ConcurrentCallersShareOneRenewal) {
  store(kStored);
  const std::string token = jwt(R"({"exp":3600,"iat":0})");
  provider.set_token(token, "r2");
  auto auth = make();
  // Spawning with futures puts all ten calls in flight before any is awaited. Calling fresh() in a
  // loop would finish each one first and only test reuse of a held token.
  std::vector<std::future<EngineResult<std::string>>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(
        boost::asio::co_spawn(runtime->executor(), auth->fresh_access(), boost::asio::use_future));
  for (auto& call : calls) {
    // The bounded wait turns a caller that is never woken into a failure instead of a hang.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(call.get().value(), token);
  }
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(AuthRefresh, AShortLivedTokenIsRenewedEachTime) {
  store(kStored);
  // Twenty seconds are within the margin a token must have left.
  provider.set_token(jwt(R"({"exp":1020,"iat":1000})"), "r1");
  auto auth = make();
  ASSERT_TRUE(fresh(*auth).has_value());
  ASSERT_TRUE(fresh(*auth).has_value());
  // A token too short-lived to be reused is still handed to the caller that caused its renewal, so
  // both calls succeed at the cost of one request each.
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(AuthRefresh, RejectedRefreshTokenSignsOut) {
  store(kStored);
  // The stored token is r1, so the provider refuses it.
  provider.expect_refresh_token("revoked-elsewhere");
  auto auth = make();
  EXPECT_EQ(error_of(*auth), "signed out");
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  EXPECT_EQ(state_text(*auth), R"({"state":"signedOut"})");
  // Nothing is left to renew: no further request, no cooling failure.
  EXPECT_EQ(error_of(*auth), "signed out");
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(AuthRefresh, FailuresCoolDownAndKeepTheSignIn) {
  store(kStored);
  // Unlike a refused token, a server error says nothing about the sign-in, so the file and the
  // state must survive it. The error text carries the status but not the body.
  provider.set_refresh_reply(503, R"({"error":"down for maintenance"})");
  auto auth = make();
  EXPECT_EQ(error_of(*auth), "refresh failed (503)");
  // Within the cooling period the failure comes back without a request.
  EXPECT_EQ(error_of(*auth), "refresh failed (503)");
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(file_bytes(dir / "session.json"), kStored);
  EXPECT_EQ(state_text(*auth),
            R"({"state":"needsOrganization","user":{"id":"u1","email":"a@b.c","name":null}})");
}

TEST_F(AuthRefresh, UnreadableAnswersAndUnreachableServices) {
  store(kStored);
  provider.set_refresh_reply(200, "{}");
  auto malformed = make();
  EXPECT_EQ(error_of(*malformed),
            "malformed refresh response: " + provider.web_url() +
                ": error decoding response body: missing field `accessToken` at line 1 column 2");

  // A port that was free a moment ago.
  auto rt = Runtime::create(1).value();
  // Port 0 lets the system choose. The listener is a temporary, gone at the end of this statement,
  // which frees the port again.
  std::uint16_t port = rpc::Listener::bind_loopback(rt->executor(), 0).value().port();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(port);
  // A separate Auth is needed because the first one is cooling down and would repeat its own
  // failure. The trailing slash checks that the error names the URL without it.
  auto unreachable = make(nowhere + "/");
  auto text = error_of(*unreachable);
  EXPECT_TRUE(
      text.starts_with("could not reach Vessik during refresh: " + nowhere + ": error sending request: "))
      << text;
  EXPECT_EQ(text.find("/api/auth"), std::string::npos) << text;
}

TEST_F(AuthRefresh, SignOutAndShutdown) {
  store(kStored);
  provider.set_token(jwt(R"({"exp":3600,"iat":0})"), "r2");
  auto auth = make();
  ASSERT_TRUE(fresh(*auth).has_value());
  auth->sign_out();
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  EXPECT_EQ(state_text(*auth), R"({"state":"signedOut"})");
  // The token fetched above had an hour to live, so this error shows that signing out also drops
  // the token held in memory.
  EXPECT_EQ(error_of(*auth), "signed out");

  store(kStored);
  auto other = make();
  EXPECT_TRUE(other->quiesce_refresh(std::chrono::seconds(3)));
  // After shutdown began no renewal runs.
  EXPECT_EQ(error_of(*other), "signed out");
  // The one request belongs to the first Auth; the second made none, though its stored sign-in was
  // intact.
  EXPECT_EQ(refreshes(), 1u);
}

// The engine starts the background renewal: a token is renewed ahead of
// its expiry with nobody asking, and nothing more once the person signed
// out; a service that is gone ends the loop.
TEST_F(AuthRefresh, TheBackgroundLoopRenewsAheadOfExpiryUntilSignOut) {
  store(R"({"refreshToken":"r1","user":{"id":"u1","email":"a@b.c"},"orgId":"o1"})");
  // Thirty-one seconds: one past the margin a token must have left.
  provider.set_token(jwt(R"({"exp":1031,"iat":1000,"org_id":"o1"})"), "r1");
  auto auth = make();
  // The Auth is passed as a parameter, so the coroutine's own frame holds the reference rather
  // than a lambda capture.
  runtime->block_on([](std::shared_ptr<Auth> auth) -> Task<void> {
    auth->start_refresh_loop();
    co_return;
  }(auth));
  // Once at once (no token held), then again as the first runs low.
  ASSERT_TRUE(eventually([&] { return refreshes() >= 2; }));

  auth->sign_out();
  const std::size_t after = refreshes();
  // Longer than the token's time past the margin: a loop still renewing
  // would have asked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(refreshes(), after);

  // The loop may not keep the Auth alive: if it held a shared reference, the object would outlive
  // this last one and the weak pointer would not expire.
  std::weak_ptr<Auth> gone = auth;
  auth.reset();
  EXPECT_TRUE(gone.expired());
}

// ---- The engine's own command, end to end ----

class AccessTokenEndToEnd : public testing::EngineProcessTest {
 protected:
  // Call this only after provider.start(), as the tests do, because it copies the provider's URL
  // into the environment.
  std::map<std::string, std::string> engine_env() const {
    auto e = env();
    e["VESSIK_WEB_URL"] = provider.web_url();
    return e;
  }
  ModelProvider provider;
};

TEST_F(AccessTokenEndToEnd, CommandPrintsTheRenewedToken) {
  provider.start();
  const std::string token = jwt(R"({"exp":3600,"iat":0})");
  provider.set_token(token, "r2");
  provider.expect_refresh_token("r1");
  std::ofstream(tmp_ / "session.json") << kStored;

  engine_ = std::make_unique<testing::EngineProcess>(std::vector<std::string>{"headless"}, engine_env());
  auto port = engine_->wait_for("IPC server listening port=", kListenLimit);
  ASSERT_TRUE(port) << engine_->output();
  // The command gets the engine's port but not the web URL set for the engine: the engine does the
  // renewing and the command only asks it for the result.
  auto command_env = env();
  command_env["TAVIK_IPC_PORT"] = *port;
  auto r = testing::run_process({testing::engine_binary(), "access-token"}, command_env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Standard output holds just the token and a line feed, so that another program can read it
  // directly.
  EXPECT_EQ(r.out, token + "\n");
  EXPECT_EQ(r.err, "");
  // The engine's log never shows the tokens.
  auto log = engine_->output();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(file_bytes(tmp_ / "session.json"), R"({"refreshToken":"r2","user":{"id":"u1","email":"a@b.c"}})");

  // Once the service revokes the sign-in the command says so.
  provider.expect_refresh_token("nothing");
  // The running engine still holds a token good for an hour and could go on answering with it. It
  // must have exited before the session is rewritten and a fresh engine is forced to renew.
  engine_->signal(SIGTERM);
  ASSERT_TRUE(engine_->wait_exit(std::chrono::seconds(30)).has_value());
  std::ofstream(tmp_ / "session.json") << kStored;
  engine_ = std::make_unique<testing::EngineProcess>(std::vector<std::string>{"headless"}, engine_env());
  port = engine_->wait_for("IPC server listening port=", kListenLimit);
  ASSERT_TRUE(port) << engine_->output();
  // The new process listens on a port of its own, so the old value must be replaced.
  command_env["TAVIK_IPC_PORT"] = *port;
  r = testing::run_process({testing::engine_binary(), "access-token"}, command_env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no Vessik access token: signed out\n");
}

using tavik::testing::CacheDir;

// Codex reads its -c values as TOML, where a JSON-quoted URL or path also serves as a basic
// string.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

TEST_F(AccessTokenEndToEnd, CodexAuthenticatesWithTheEngineCommand) {
  const char* codex = std::getenv("CODEX_EXECUTABLE");
  if (!codex || !std::filesystem::exists(codex)) GTEST_SKIP() << "CODEX_EXECUTABLE is not set or missing";
  provider.start();
  const std::string token = jwt(R"({"exp":3600,"iat":0})");
  provider.set_token(token, "r2");
  provider.require_bearer(token);
  std::ofstream(tmp_ / "session.json") << kStored;
  engine_ = std::make_unique<testing::EngineProcess>(std::vector<std::string>{"headless"}, engine_env());
  auto port = engine_->wait_for("IPC server listening port=", kListenLimit);
  ASSERT_TRUE(port) << engine_->output();

  // A home of its own keeps the run apart from any Codex configuration or sign-in on the machine.
  CacheDir home;
  std::filesystem::create_directories(home.path() / "codex-home");
  std::filesystem::create_directories(home.path() / "work");
  // Codex gives the command 5 s by default, which the sanitized engine can
  // spend just starting on a busy machine: the test gives it a minute.
  const std::vector<std::string> argv = {
      codex,
      "exec",
      "--skip-git-repo-check",
      "-C",
      (home.path() / "work").string(),
      "-c",
      "model_provider=\"vessik\"",
      "-c",
      "model_providers.vessik={name=\"Vessik\",base_url=" + json_quoted(provider.base_url()) +
          ",wire_api=\"responses\",auth={command=" + json_quoted(testing::engine_binary()) +
          ",args=[\"access-token\"],refresh_interval_ms=20000,timeout_ms=60000}}",
      "say hello",
  };
  auto r = testing::run_process_until_stopped(argv,
                                              {{"CODEX_HOME", (home.path() / "codex-home").string()},
                                               {"RUST_BACKTRACE", "0"},
                                               {"NO_COLOR", "1"},
                                               {"TAVIK_DATA_DIR", tmp_.path().string()},
                                               {"TAVIK_IPC_PORT", *port}},
                                              60000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Hello from mock provider. You said: say hello"), std::string::npos) << r.out << r.err;
  auto model_requests = provider.requests_to("/responses");
  ASSERT_FALSE(model_requests.empty());
  for (const auto& request : model_requests) EXPECT_EQ(request.authorization, "Bearer " + token);
  // However often Codex runs the command, the engine answers from the token it holds, so the
  // provider sees a single renewal.
  EXPECT_EQ(provider.requests_to("/api/auth/desktop-refresh").size(), 1u);
}

}  // namespace
}  // namespace tavik::engine
