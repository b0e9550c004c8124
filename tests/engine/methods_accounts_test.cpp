// The account, organisation, device, update, harness, upload, image and
// visual methods through the real dispatcher, and the services behind them
// that this engine really runs: the harness registry and its preferences
// file and the device statistics. (The upload store's own behaviour is
// tested with its methods.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "engine/auth/auth.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/repos/repo_config.hpp"
#include "method_fixture.hpp"
#include "web_service.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::MethodFixture;

// Codex counts as installed exactly when CODEX_EXECUTABLE names a file.
class CodexInstalled {
 public:
  // Both branches set the variable, so a Codex found on the machine running the tests never
  // decides the answer. The not-installed branch names a path inside the fresh directory that
  // nothing here creates.
  explicit CodexInstalled(bool installed)
      : env_("CODEX_EXECUTABLE", installed ? std::optional((dir_.path() / "codex").string())
                                           : std::optional((dir_.path() / "missing").string())) {
    // The file appears only in the constructor body, after the variable is set, so this object has
    // to be complete before a fixture is built. Its presence is enough, as no execute permission
    // is given to it.
    if (installed) std::ofstream(dir_.path() / "codex") << "#!/bin/sh\n";
  }

 private:
  // Members are initialised in declaration order and env_ reads dir_.path(), so the directory has
  // to stay above it. Destruction runs the other way: the variable is restored first, then the
  // folder it points into goes.
  tavik::testing::TempDir dir_;
  tavik::testing::ScopedEnv env_;
};

using tavik::testing::write_file;

// A stream reply read straight from the dispatcher, item by item. (Streams
// are read here rather than over the fixture's connection, whose cancelling
// of an open stream at the end of a test is not what these tests are about.)
class Stream {
 public:
  // The parsed params are dereferenced without a check, so a caller has to pass valid JSON text.
  // The default, "null", stands for a call without parameters.
  Stream(MethodFixture& engine, std::string method, std::string_view params = "null") : engine_(engine) {
    // The test thread waits here for the dispatcher's reply only. Items are pulled later, one for
    // each next(), so a test can act on the engine between two items.
    auto reply = engine.runtime().block_on(engine.dispatcher()->handle(std::move(method), *json::parse(params)));
    // There are three outcomes: a refusal keeps its text in error_, a stream moves into stream_,
    // and a plain value changes neither member, so that next() then answers "error: not a stream".
    if (!reply)
      error_ = reply.error().display();
    else if (reply->is_stream())
      stream_ = std::move(std::get<std::unique_ptr<rpc::ItemStream>>(reply->value));
  }
  // The next item as compact JSON, "end" at the end, "error: ..." for a refusal.
  std::string next() {
    // A refusal is not used up by reading it: without a stream, repeated calls give the same text.
    if (!stream_) return "error: " + error_;
    // This waits until the stream yields or ends, so on a stream that stays open it should be
    // called only when an item is due.
    auto item = engine_.runtime().block_on(stream_->next());
    return item ? json::to_text(*item) : "end";
  }

 private:
  // Held by reference, so the fixture must outlive the stream. The tests declare the fixture
  // first, which destroys the stream before the engine.
  MethodFixture& engine_;
  std::unique_ptr<rpc::ItemStream> stream_;
  std::string error_ = "not a stream";
};

// This checks only that the names are registered. A refusal over missing fields or a missing
// sign-in still counts as an answer; what the methods say is checked by the tests below.
TEST(AccountMethods, EveryMethodIsAnswered) {
  MethodFixture engine;
  const char* kValues[] = {"SignIn", "SignOut", "SignInWithPassword", "SignUpWithPassword",
                           "CompletePasswordSignUp", "ListOrgs", "CreateOrg", "SelectOrg", "AccessToken",
                           "DeviceStats", "LocalDevice", "ApplyUpdate", "ListHarnesses", "SetHarnessEnabled",
                           "ListModels", "ListSkills", "ListCommands", "GetTitleSettings", "SetTitleSettings",
                           "GetNativeSubagents", "SetNativeSubagents", "WarmStart", "WarmStop",
                           "ListAgentAccounts", "UploadChunk", "UploadCommit", "ReadAttachmentChunk",
                           "ReadChatImageChunk", "PublishImage", "PublishVisual"};
  for (const char* method : kValues)
    EXPECT_FALSE(engine.call(method, "{}").starts_with("error: unknown method")) << method;
  // These two reply with a stream, so the first item is read as well: a refusal, or a plain value
  // in place of the stream, would show up as text starting with "error".
  for (const char* method : {"AuthStatus", "UpdateStatus"}) {
    Stream stream(engine, method);
    EXPECT_FALSE(stream.next().starts_with("error")) << method;
  }
}

// What each method answers where its service is a stand-in or refuses, and
// the refusals the methods make themselves, in their order.
TEST(AccountMethods, AnswersAndRefusals) {
  // With Codex missing, SetHarnessEnabled has to refuse it as not installed. The object comes
  // before the fixture so that the engine already starts with the variable set.
  CodexInstalled codex(false);
  // No account is added to this service, so even a well-formed password sign-in is turned down. It
  // has to exist before the next line can take its address, and both precede the engine.
  tavik::testing::WebService service;
  tavik::testing::ScopedEnv web("VESSIK_WEB_URL", service.url());
  MethodFixture engine;
  struct Case {
    std::string_view method, params, want;
  };
  // Pairs of cases pin the order of checks. PublishImage with null data fails as bad params, while
  // "!!" gets as far as the running-turn refusal. A title of two spaces is refused as empty, and
  // so is the script " \n", although it is two bytes long. SignOut and ListAgentAccounts succeed
  // with params of an unrelated type.
  const Case kCases[] = {
      // Sign-in: parameters are read after the service is found, and before
      // the service is asked.
      {"SignIn", R"({"provider":"apple"})",
       "error: bad params: unknown variant `apple`, expected `google` or `github`"},
      {"SignInWithPassword", R"({"email":"a@b.c"})", "error: bad params: missing field `password`"},
      {"SignInWithPassword", R"({"email":"a@b.c","password":"pw"})", "error: Invalid email or password."},
      {"SignUpWithPassword", R"({"email":" ","password":"pw"})", "error: Enter your email and password."},
      {"CompletePasswordSignUp", R"({"code":"1234"})", "error: bad params: missing field `browserSecret`"},
      {"CompletePasswordSignUp", R"({"code":"1234","browserSecret":"s"})",
       "error: That confirmation code is not valid."},
      {"ListOrgs", "", "error: signed out"},
      {"CreateOrg", "[]", "error: bad params: invalid length 0, expected struct P with 1 element"},
      {"CreateOrg", R"({"name":"Acme"})", "error: signed out"},
      {"SelectOrg", R"({"organizationId":"o1"})", "error: signed out"},
      {"SignOut", "7", R"({"ok":true})"},
      {"AccessToken", "", "error: signed out"},
      {"ApplyUpdate", "",
       "error: This copy of Vessik wasn't installed by the installer, so it can't replace itself."},
      // Harnesses.
      {"ListModels", R"({"harness":"mock"})",
       R"([{"id":"mock-1","label":"Mock 1","reasoningLevels":["medium"],"options":[]},)"
       R"({"id":"mock-fable-5","label":"Fable 5","reasoningLevels":["low","medium","high","xhigh"],"options":[]}])"},
      {"ListModels", R"({"harness":1})", "error: bad params: invalid type: integer `1`, expected string or map"},
      {"ListCommands", R"({"harness":"mock"})", "[]"},
      {"ListSkills", R"({"harness":"mock","chatId":"c","spaceId":"s"})",
       "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      {"SetNativeSubagents", R"({"harness":"mock","enabled":false})",
       "error: Mock has no native subagents to turn off"},
      {"SetNativeSubagents", R"({"harness":"codex"})", "error: bad params: missing field `enabled`"},
      {"GetNativeSubagents", "", R"({"switchable":[],"off":[]})"},
      {"SetHarnessEnabled", R"({"harness":"mock","enabled":true})", "error: Mock cannot be enabled from Settings"},
      {"SetHarnessEnabled", R"({"harness":"codex","enabled":true})",
       "error: Codex CLI is not installed on this device"},
      {"SetTitleSettings", R"({"model":"m"})", "error: Choose a title harness before choosing a model"},
      {"SetTitleSettings", R"({"harness":"codex"})",
       "error: Choose an enabled harness that supports title generation"},
      {"WarmStart", R"({"chatId":"c","request":{"prompt":"","cwd":"/","sandbox":"read-only"},"targetDeviceId":"x"})",
       "error: bad params: a warm start names its harness"},
      {"WarmStart",
       R"({"chatId":"c","request":{"prompt":"","harness":"mock","cwd":"/","sandbox":"read-only"},"targetDeviceId":"elsewhere"})",
       R"({"outcome":"unsupported"})"},
      {"WarmStart",
       R"({"chatId":"c","request":{"prompt":"","harness":"mock","cwd":"/","sandbox":"read-only"},"targetDeviceId":5})",
       R"({"outcome":"unsupported"})"},
      {"WarmStop", R"({"chatId":"c"})", "{}"},
      {"ListAgentAccounts", "[1,2]", R"({"accounts":[],"warnings":[]})"},
      // Uploads.
      {"UploadChunk", R"({"uploadId":"../x","data":"QQ==","seq":0})", "error: Invalid upload id"},
      {"UploadChunk", R"({"uploadId":"u1","data":"QQ==","seq":1000001})", "error: Invalid chunk index"},
      {"UploadCommit", R"({"uploadId":"never","fileName":"a.txt"})", "error: Unknown or expired upload"},
      {"ReadAttachmentChunk", R"({"path":"relative.png"})", "error: Attachment is outside the upload cache"},
      {"ReadAttachmentChunk", R"({"path":"pending://nothing"})", "error: Attachment is outside the upload cache"},
      {"ReadAttachmentChunk", R"({"path":"/x","offset":-1})",
       "error: bad params: invalid value: integer `-1`, expected u64"},
      {"ReadChatImageChunk", R"({"chatId":"nobody","path":"a.png"})", "error: bad params: chat not found"},
      // Publishing needs a running turn, after the request's own checks.
      {"PublishImage", R"({"chatId":"c","name":"a.png","data":"!!"})",
       "error: This chat has no running turn on this device; show_image only works from inside a turn."},
      {"PublishImage", R"({"chatId":"c","name":"a.png","data":null})",
       "error: bad params: invalid type: null, expected a string"},
      {"PublishVisual", R"({"chatId":"c","title":"  ","script":"x"})", "error: bad params: title is empty"},
      {"PublishVisual", R"({"chatId":"c","title":"t","script":" \n"})",
       "error: bad params: script must be 1 to 262144 bytes"},
      {"PublishVisual", R"x({"chatId":"c","title":"t","script":"print(1)","assets":{"a b":"QQ=="}})x",
       "error: This chat has no running turn on this device; show_visual only works from inside a turn."},
  };
  // The cases share one engine and run in table order, so a new case must not leave state behind
  // that changes a later answer.
  for (const auto& c : kCases)
    EXPECT_EQ(engine.call(std::string(c.method), c.params), c.want) << c.method << " " << c.params;
  // Nothing was stored by the refused publications: the store holds only
  // its folder of uploads in progress.
  std::vector<std::string> stored;
  // The order of a directory listing is unspecified. That does not matter while a single name is
  // expected, but a longer list would need sorting before the comparison.
  for (const auto& e : fs::directory_iterator(engine.services().uploads->root()))
    stored.push_back(e.path().filename().string());
  EXPECT_EQ(stored, std::vector<std::string>{"tmp"});
}

TEST(AccountMethods, WithoutSignInOrUpdaterEveryMethodSaysSoBeforeReadingParams) {
  MethodFixture engine;
  // The two services are removed from a copy, so the fixture keeps its own set and can still lend
  // its runtime and shut down as usual.
  auto services = std::make_shared<Services>(engine.services());
  services->auth = nullptr;
  services->updater = nullptr;
  std::shared_ptr<const Services> held = services;
  // A second dispatcher over the same method table is needed because engine.call() goes to the
  // fixture's dispatcher, which has both services.
  auto dispatcher = std::make_shared<MethodDispatcher>(std::make_shared<const MethodTable>(engine_methods()),
                                                       services_ready(held), nullptr);
  // Does the work of engine.call() for the second dispatcher, but returns the refusal without the
  // "error: " prefix, which is why the texts wanted below lack it. A success is reduced to "ok".
  auto call = [&](std::string method, std::string_view params) {
    auto value = json::parse(params);
    auto reply = engine.runtime().block_on(dispatcher->handle(std::move(method), std::move(*value)));
    return reply ? std::string("ok") : reply.error().display();
  };
  // A number for provider and a list for email would not parse as the fields of a sign-in. Getting
  // "auth not configured" all the same shows that the service is looked up before the params are
  // read.
  for (const char* method : {"SignIn", "SignOut", "SignInWithPassword", "SignUpWithPassword",
                             "CompletePasswordSignUp", "ListOrgs", "CreateOrg", "SelectOrg", "AccessToken",
                             "AuthStatus"})
    EXPECT_EQ(call(method, R"({"provider":5,"email":[]})"), "auth not configured") << method;
  for (const char* method : {"UpdateStatus", "ApplyUpdate"}) EXPECT_EQ(call(method, "null"), "updates unavailable");
}

TEST(AccountMethods, SignOutForgetsConnectedRepositoriesAndAFailedSwitchKeepsThem) {
  MethodFixture engine;
  // This is the store the methods themselves work on, so what they forget is visible here
  // directly.
  auto& configs = *engine.services().repo_configs;
  ConnectedRepositorySummary repo;
  repo.id = "r1";
  repo.full_name = "acme/app";
  // The list is handed over with the generation read in the same expression, so it counts as
  // current and is accepted. The assertion matters, because an empty store would make the last
  // check pass for nothing.
  ASSERT_TRUE(configs.set_github_repositories_if_generation(configs.github_generation(), {repo}));
  // Nobody is signed in, so the switch is refused before it takes effect, and the list must still
  // hold its one entry.
  EXPECT_EQ(engine.call("SelectOrg", R"({"organizationId":"o2"})"), "error: signed out");
  EXPECT_EQ(configs.github_repositories().size(), 1u);
  // Signing out succeeds without a session and still clears the list, so the clearing does not
  // depend on there having been a user.
  EXPECT_EQ(engine.call("SignOut"), R"({"ok":true})");
  EXPECT_TRUE(configs.github_repositories().empty());
}

// Signing in, switching organisation and signing out through the methods;
// each switch and the sign-out forget the GitHub repositories connected
// before it, a refused switch keeps them.
TEST(AccountMethods, SignInSwitchesAndSignOut) {
  tavik::testing::WebService service;
  service.add_account("ann@example.com", "pw", "u-ann");
  // Ann belongs to org-a only. That makes org-a the switch that succeeds below and org-x the one
  // that is refused.
  service.add_membership("u-ann", "org-a", "Acme");
  service.browser_signed_in_as("ann@example.com");
  tavik::testing::ScopedEnv web("VESSIK_WEB_URL", service.url());
  MethodFixture engine;
  auto& configs = *engine.services().repo_configs;
  // Run again before each step that should clear the list, since the step before has emptied it;
  // otherwise the later emptiness checks would prove nothing. The ASSERT inside leaves only the
  // lambda, not the test.
  auto connect = [&] {
    ConnectedRepositorySummary repo;
    repo.id = "r1";
    repo.full_name = "acme/app";
    ASSERT_TRUE(configs.set_github_repositories_if_generation(configs.github_generation(), {repo}));
  };

  // SignIn only hands back an address. The session comes into being when the browser step below
  // visits it, so ListOrgs can succeed only after that.
  const std::string reply = engine.call("SignIn", "null");
  auto url = json::parse(reply);
  // This has to be an ASSERT, because the next line follows the result of find("url") without
  // checking it again.
  ASSERT_TRUE(url && (*url)->find("url")) << reply;
  const std::string address((*url)->find("url")->as_string());
  EXPECT_TRUE(address.starts_with(service.url() + "/login?returnUrl=%2Fdesktop-auth")) << address;
  EXPECT_EQ(tavik::testing::Browser().sign_in(address).status, 200);
  EXPECT_EQ(engine.call("ListOrgs"), R"({"orgs":[{"id":"m-1-u-ann","organizationId":"org-a","name":"Acme"}]})");

  connect();
  EXPECT_EQ(engine.call("SelectOrg", R"({"organizationId":"org-x"})"),
            "error: could not switch to that workspace — you may no longer be a member");
  EXPECT_EQ(configs.github_repositories().size(), 1u);
  EXPECT_EQ(engine.call("SelectOrg", R"({"organizationId":"org-a"})"), R"({"ok":true})");
  EXPECT_TRUE(configs.github_repositories().empty());
  // Token and expiry differ from run to run, so only the start of the reply and the presence of
  // the expiry field are compared.
  const std::string token = engine.call("AccessToken");
  EXPECT_TRUE(token.starts_with(R"({"token":"eyJ)")) << token;
  EXPECT_TRUE(token.find(R"("expiresAt":)") != std::string::npos) << token;

  connect();
  // Creating an organisation also counts as a switch to it: no SelectOrg follows, yet the
  // repositories connected just before are gone.
  EXPECT_EQ(engine.call("CreateOrg", R"({"name":"Bolt"})"), R"({"ok":true})");
  EXPECT_TRUE(configs.github_repositories().empty());
  connect();
  EXPECT_EQ(engine.call("SignOut"), R"({"ok":true})");
  EXPECT_TRUE(configs.github_repositories().empty());
  EXPECT_EQ(engine.call("AccessToken"), "error: signed out");
}

TEST(AccountMethods, StreamsAndDevice) {
  MethodFixture engine;
  // The first item arrives without any change having happened, so a new watcher learns the present
  // state at once. The params, an empty list, are ignored.
  Stream auth(engine, "AuthStatus", "[]");
  EXPECT_EQ(auth.next(), R"({"state":"signedOut"})");
  // A sign-out is told to watchers even when nobody was signed in.
  EXPECT_EQ(engine.call("SignOut"), R"({"ok":true})");
  // The state is the same as before, but a second item must still come. If equal states were
  // dropped, this read would have nothing to return.
  EXPECT_EQ(auth.next(), R"({"state":"signedOut"})");

  Stream update(engine, "UpdateStatus");
  EXPECT_TRUE(update.next().starts_with(R"({"currentVersion":")"));

  const std::string device = engine.call("LocalDevice", R"("anything")");
  EXPECT_EQ(device, R"({"deviceId":")" + engine.services().device_id + R"("})");
}

TEST(AccountMethods, DeviceStatsIsOneSnapshotForFiveSeconds) {
  MethodFixture engine;
  const std::string first = engine.call("DeviceStats", "null");
  auto value = json::parse(first);
  ASSERT_TRUE(value) << first;
  std::vector<std::string_view> keys;
  // The names are collected in document order and compared as a list, so moving a key fails the
  // test just as a missing one does.
  for (const auto& m : (*value)->members()) keys.push_back(m.name());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"collectedAt", "os", "cpu", "memory", "storage", "gpus",
                                                  "uptimeSeconds", "loadAverage", "battery", "tavik"}));
  const json::Node* storage = (*value)->find("storage");
  ASSERT_TRUE(storage);
  EXPECT_TRUE(storage->find("tavikData")->is_object()) << first;
  EXPECT_TRUE((*value)->find("tavik")->find("engineVersion")->is_string());
  // Within the cache's life the same record comes back, collection time and all.
  EXPECT_EQ(engine.call("DeviceStats"), first);
}

TEST(AccountMethods, TokenExpiryComesFromTheTokensOwnClaims) {
  auto token = [](std::string_view claims) {
    // Builds the middle part of a token in its URL-safe form: padding is stripped here, then "+"
    // becomes "-" and "/" becomes "_".
    std::string body = base::base64_encode(claims);
    while (!body.empty() && body.back() == '=') body.pop_back();
    for (char& c : body) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return "eyJhbGciOiJIUzI1NiJ9." + body + ".sig";
  };
  // The last part is just the text "sig", so the expiry is read from the claims without the
  // signature being checked.
  EXPECT_EQ(token_expiry(token(R"({"sub":"u","exp":1767225600})")), 1767225600);
  // No expiry claim, a claim that is text, a string without dots and a middle part that is not
  // base64 all give an empty result rather than an error or a zero time.
  EXPECT_EQ(token_expiry(token(R"({"sub":"u"})")), std::nullopt);
  EXPECT_EQ(token_expiry(token(R"({"exp":"soon"})")), std::nullopt);
  EXPECT_EQ(token_expiry("not-a-token"), std::nullopt);
  EXPECT_EQ(token_expiry("a.%%%.c"), std::nullopt);
}

TEST(HarnessMethods, EnabledHarnessesAndTitleSettingsPersist) {
  // Declared outside the inner block so that Codex counts as installed for both engines, the first
  // and the reopened one.
  CodexInstalled codex(true);
  tavik::testing::TempDir dir;
  {
    // The block destroys this engine before the second one opens the same folder, so the file is
    // what carries the settings across.
    MethodFixture engine(dir.path());
    const std::string listed = engine.call("ListHarnesses", "{}");
    EXPECT_TRUE(listed.starts_with(R"([{"id":"mock","name":"Mock","supportsSteering":true,"steeringMode":"step-boundary","reasoningLevels":["medium"],"installed":true,"canInstall":false,"enabled":false,"accessModes":["supervised","auto-accept-edits","full-access"],"supportsPlan":true},{"id":"codex","name":"Codex")"))
        << listed;
    EXPECT_NE(listed.find(R"("id":"codex")"), std::string::npos);
    // The mock never counts as enabled, so Codex is the last one.
    EXPECT_EQ(engine.call("SetHarnessEnabled", R"({"harness":"codex","enabled":false})"),
              "error: cannot disable the last enabled harness");
    // Comparing with the whole earlier reply shows that the refused change left no trace in any
    // harness's entry.
    EXPECT_EQ(engine.call("ListHarnesses"), listed);
    // Spaces around a model name are kept as given. Only a name made up entirely of spaces is
    // treated as none and becomes null, as the next call shows.
    EXPECT_EQ(engine.call("SetTitleSettings", R"({"harness":"codex","model":" gpt "})"),
              R"({"harness":"codex","model":" gpt "})");
    EXPECT_EQ(engine.call("SetTitleSettings", R"({"harness":"codex","model":"   "})"),
              R"({"harness":"codex","model":null})");
    EXPECT_EQ(engine.call("SetTitleSettings", R"({"harness":"codex","model":"m"})"),
              R"({"harness":"codex","model":"m"})");
    // The comparison is byte for byte: key order, two-space indent, empty lists as [] and no
    // newline at the end. It also shows that the file is written while the engine is still
    // running.
    EXPECT_EQ(base::read_file(dir.path() / "harness-prefs.json").value_or(""),
              "{\n  \"disabled\": [],\n  \"titles\": {\n    \"harness\": \"codex\",\n    \"model\": \"m\"\n  },\n"
              "  \"nativeSubagentsOff\": []\n}");
  }
  MethodFixture reopened(dir.path());
  EXPECT_EQ(reopened.call("GetTitleSettings"), R"({"harness":"codex","model":"m"})");
}

TEST(HarnessMethods, PreferencesFileForms) {
  CodexInstalled codex(true);
  struct Case {
    std::string_view file, disabled_after;  // empty: the file is not rewritten
    bool codex_enabled;
  };
  // A list under "enabled" is turned into its opposite: naming only the mock leaves Codex
  // disabled, and naming Codex leaves nothing disabled, with the file rewritten both times. A null
  // there counts as absent, so the "disabled" list applies and the file stays untouched,
  // duplicates included.
  const Case kCases[] = {
      {R"({"disabled":["codex","codex"]})", "", false},
      {R"({"enabled":["mock"]})", R"("disabled": [)" "\n" R"(    "codex")" "\n  ]", false},
      {R"({"enabled":["codex"]})", R"("disabled": [])", true},
      {R"({"enabled":null,"disabled":["codex"]})", "", false},
      // A name it does not know spoils the whole file: defaults apply.
      {R"({"disabled":["codex"],"nativeSubagentsOff":["claude"]})", "", true},
  };
  for (const auto& c : kCases) {
    tavik::testing::TempDir dir;
    write_file(dir.path() / "harness-prefs.json", c.file);
    MethodFixture engine(dir.path());
    const std::string listed = engine.call("ListHarnesses");
    // Neither text can match the mock's entry. The mock is never enabled, which rules out the
    // first, and its third access mode is "full-access", while the second text needs one starting
    // with "auto".
    EXPECT_NE(listed.find(c.codex_enabled ? R"("canInstall":false,"enabled":true)" : R"("canInstall":false,"enabled":false,"accessModes":["supervised","auto-accept-edits","auto")"),
              std::string::npos)
        << c.file << " " << listed;
    const std::string file = base::read_file(dir.path() / "harness-prefs.json").value_or("");
    if (c.disabled_after.empty())
      EXPECT_EQ(file, c.file);
    else
      EXPECT_NE(file.find(c.disabled_after), std::string::npos) << file;
  }
  // Enabling Codex that the file listed twice as disabled removes both.
  tavik::testing::TempDir dir;
  write_file(dir.path() / "harness-prefs.json", R"({"disabled":["codex","codex"]})");
  MethodFixture engine(dir.path());
  const std::string enabled = engine.call("SetHarnessEnabled", R"({"harness":"codex","enabled":true})");
  EXPECT_NE(enabled.find(R"("id":"codex")"), std::string::npos);
  EXPECT_NE(enabled.find(R"("enabled":true)"), std::string::npos) << enabled;
  // The reply and the file are checked separately, with the engine still open, so the change has
  // to be on disk by the time the method has answered.
  EXPECT_NE(base::read_file(dir.path() / "harness-prefs.json")->find(R"("disabled": [])"), std::string::npos);
}

}  // namespace
}  // namespace tavik::engine
