// Signing in to a real headless engine over its WebSocket, against a
// loopback stand-in of the web service: through the browser (followed by a
// browser stand-in) and with a password, choosing an organisation, the
// access token after the switch (also through the agents' `access-token`
// command), and signing out.

#include <gtest/gtest.h>

#include <fstream>

#include "engine/auth/auth.hpp"
#include "engine/engine_process.hpp"
#include "support/files.hpp"
#include "web_service.hpp"

namespace tavik::engine {
namespace {

using testing::rpc_call;
using testing::rpc_next;
using testing::rpc_params;

// Reads the stream until an item holds `want`; the last item read.
Task<std::string> until(rpc::RpcSubscription& stream, std::string_view want) {
  // Gives up after 20 items, or at once on "end" or "timed out". The last item is returned even
  // without a match, so the caller's comparison prints what arrived instead of the wanted state.
  std::string item;
  for (int i = 0; i < 20; ++i) {
    item = co_await rpc_next(stream);
    if (testing::contains(item, want) || item == "end" || item == "timed out") break;
  }
  co_return item;
}

using tavik::testing::file_bytes;

// A reply that is no JSON or has no `url`, such as an error text, comes back unchanged. The
// caller's check on the address then fails and shows that reply.
std::string url_of(const std::string& reply) {
  auto value = json::parse(reply);
  if (!value || !(*value)->find("url")) return reply;
  return std::string((*value)->find("url")->as_string());
}

class HeadlessSignIn : public testing::EngineProcessTest {
 protected:
  // `service` is already built when this body runs, so its address can go into the environment
  // before the test calls start(). Ann belongs to two organisations.
  HeadlessSignIn() {
    service.add_account("ann@example.com", "correct horse", "u-ann", "Ann");
    service.add_membership("u-ann", "org-a", "Acme");
    service.add_membership("u-ann", "org-b", "Bolt");
    service.browser_signed_in_as("ann@example.com");
    extra_env_["VESSIK_WEB_URL"] = service.url();
  }
  testing::WebService service;
};

// The steps share one engine and build on each other. The token read after the switch is carried
// out of the first client's coroutine, to be compared with the command's output and searched for
// in the log.
TEST_F(HeadlessSignIn, BrowserAndPasswordSignInOrganisationsAndSignOut) {
  start({"headless"});
  std::string token_after_switch;
  // The checks in here are EXPECT_ ones: a failing ASSERT_ does a plain `return`, which a
  // coroutine does not allow. Where going on makes no sense, the code tests the condition again
  // and uses co_return.
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    auto status = co_await client.subscribe("AuthStatus", rpc_params("null"));
    EXPECT_TRUE(status) << status.error().display();
    if (!status) co_return;
    // The subscription's first item is the current state, sent before anything has changed.
    EXPECT_EQ(co_await rpc_next(*status), R"({"state":"signedOut"})");

    // Through the browser: the engine's address, the service's pages, the
    // engine's callback.
    const std::string address = url_of(co_await rpc_call(client, "SignIn", R"({"provider":"github"})"));
    // The comparison stops just before the port, which differs from run to run.
    EXPECT_TRUE(address.starts_with(service.url() + "/desktop-auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
        << address;
    testing::PageReply page = testing::Browser().sign_in(address);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(testing::contains(page.body, "Signed in to Vessik"));
    EXPECT_EQ(
        co_await until(*status, "needsOrganization"),
        R"({"state":"needsOrganization","user":{"id":"u-ann","email":"ann@example.com","name":"Ann"}})");
    // The same callback again is refused.
    auto form = testing::Browser::form_of(testing::Browser().open(address).body);
    // Opening the address a second time yields the form again, but the attempt it belongs to was
    // used up by the sign-in above, so submitting it gets 400.
    EXPECT_TRUE(form);
    if (form) {
      EXPECT_EQ(testing::Browser::submit(form->first, form->second).status, 400);
    }

    EXPECT_EQ(co_await rpc_call(client, "SignOut", "{}"), R"({"ok":true})");
    // until() skips whatever else the stream delivers before the wanted state.
    EXPECT_EQ(co_await until(*status, "signedOut"), R"({"state":"signedOut"})");

    // With a password.
    EXPECT_EQ(
        co_await rpc_call(client, "SignInWithPassword", R"({"email":"ann@example.com","password":"nope"})"),
        "error: Invalid email or password.");
    // The blanks around the email do not get in the way of the sign-in.
    EXPECT_EQ(co_await rpc_call(client, "SignInWithPassword",
                                R"({"email":" ann@example.com ","password":"correct horse"})"),
              R"({"ok":true})");
    EXPECT_EQ(
        co_await until(*status, "needsOrganization"),
        R"({"state":"needsOrganization","user":{"id":"u-ann","email":"ann@example.com","name":"Ann"}})");
    // The whole reply is kept, not just the token; it is compared below with the whole reply after
    // the switch.
    const std::string first_token = co_await rpc_call(client, "AccessToken", "{}");
    EXPECT_TRUE(first_token.starts_with(R"({"token":"eyJ)")) << first_token;

    EXPECT_EQ(co_await rpc_call(client, "ListOrgs", "{}"),
              R"({"orgs":[{"id":"m-1-u-ann","organizationId":"org-a","name":"Acme"},)"
              R"({"id":"m-2-u-ann","organizationId":"org-b","name":"Bolt"}]})");
    EXPECT_EQ(co_await rpc_call(client, "SelectOrg", R"({"organizationId":"org-b"})"), R"({"ok":true})");
    EXPECT_EQ(
        co_await until(*status, "signedIn"),
        R"({"state":"signedIn","user":{"id":"u-ann","email":"ann@example.com","name":"Ann"},"orgId":"org-b"})");
    // SelectOrg must have been answered first, as this reply has to hold a token for org-b,
    // different from the one before it.
    const std::string second = co_await rpc_call(client, "AccessToken", "{}");
    auto reply = json::parse(second);
    EXPECT_TRUE(reply && (*reply)->find("token")) << second;
    if (reply && (*reply)->find("token"))
      token_after_switch = std::string((*reply)->find("token")->as_string());
    EXPECT_NE(second, first_token);
  });
  // Back in a plain function, ASSERT_ works again. It stops the test here if the coroutine left
  // early, since an empty token would make the checks below meaningless.
  ASSERT_FALSE(token_after_switch.empty());
  EXPECT_EQ(jwt_claims(token_after_switch)->org_id, "org-b");
  EXPECT_TRUE(testing::contains(file_bytes(tmp_ / "session.json"), R"("orgId":"org-b")"));

  // An agent's credential command gets the same token from the engine.
  auto command_env = env();
  // The command is a process of its own and learns the running engine's port from this variable.
  command_env["TAVIK_IPC_PORT"] = std::to_string(port_);
  auto r = testing::run_process({testing::engine_binary(), "access-token"}, command_env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Standard output holds the token and one newline, nothing else, so an agent can take it as it
  // is.
  EXPECT_EQ(r.out, token_after_switch + "\n");

  // A second client signs out, which shows that the session belongs to the engine and not to the
  // connection that signed in.
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await rpc_call(client, "SignOut", "{}"), R"({"ok":true})");
    EXPECT_EQ(co_await rpc_call(client, "AccessToken", "{}"), "error: signed out");
  });
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "session.json"));
  // The same command with the same environment now fails: exit code 1, and the reason on the error
  // output.
  r = testing::run_process({testing::engine_binary(), "access-token"}, command_env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no Vessik access token: signed out\n");

  // Nothing secret reached the engine's log.
  const std::string log = engine_->output();
  EXPECT_FALSE(testing::contains(log, token_after_switch));
  EXPECT_FALSE(testing::contains(log, "correct horse"));
  EXPECT_FALSE(testing::contains(log, "rt-"));
}

}  // namespace
}  // namespace tavik::engine
