// The repository configuration store on a real "repo-config.json", its
// policy texts, and the GitHub list with its lazy hydration against a
// loopback stand-in of the web service.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "engine/auth/auth.hpp"
#include "engine/method_fixture.hpp"
#include "engine/web_service.hpp"
#include "engine/repos/repo_config.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "support/eventually.hpp"
#include "support/model_provider.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::TempDir;
using Command = proto::VerificationCommand;

proto::VerificationChange policy(std::string instructions, std::vector<Command> commands = {}) {
  return proto::VerificationChange(proto::RepositoryVerificationUpdate{std::move(instructions), std::move(commands), {}});
}

std::string config_text(const LocalRepoConfig& config) { return json::to_text(config); }

struct Store {
  TempDir dir;
  std::shared_ptr<RepoConfigStore> store = RepoConfigStore::open(dir.path()).value();

  EngineResult<LocalRepoConfig> save(std::string_view space, const proto::VerificationChange& verification,
                                     std::optional<proto::RepositoryOnboardingUpdate> onboarding = std::nullopt) {
    return store->save_local(space, proto::Space{}, verification, onboarding);
  }
  std::string refusal(const proto::VerificationChange& verification) {
    auto saved = save("s1", verification);
    return saved ? "<saved " + config_text(*saved) + ">" : saved.error().display();
  }
  std::string file() const {
    auto t = base::read_file(dir / "repo-config.json");
    return t ? *t : "<none>";
  }
};

TEST(RepoConfigStore, VerificationIsCheckedBeforeAnythingChanges) {
  Store s;
  const std::string long_command(1025, 'x');
  struct Case {
    proto::VerificationChange change;
    std::string want;
  };
  std::vector<Command> thirteen(13, Command{"l", " ", std::nullopt});
  thirteen[0].command = "make";
  const Case cases[] = {
      {policy("", thirteen), "At most 12 verification commands are supported."},
      {policy("", {{"L", long_command, std::nullopt}}), "Verification command is too long."},
      {policy(std::string(4001, 'i')), "Verification instructions are too long."},
      {policy("  \n", {{"L", "  ", std::nullopt}}),
       "Provide at least one verification command or verification instructions."},
      {policy("", {{"L", "make", "~/x"}}), "Command working directory must be a repo-relative path."},
      {policy("", {{"L", "make", "C:\\work"}}), "Command working directory must be a repo-relative path."},
      {policy("", {{"L", "make", "/abs"}}), "Command working directory must be a repo-relative path."},
      {policy("", {{"L", "make", "a/../b"}}), "Command working directory must stay inside the repository."},
      {policy("", {{"L", "make", ".."}}), "Command working directory must stay inside the repository."},
      {policy("", {{"L", "make", std::string(257, 'd')}}), "Command working directory must stay inside the repository."},
  };
  for (const auto& c : cases) EXPECT_EQ(s.refusal(c.change), c.want) << c.want;
  EXPECT_EQ(s.save("  \t", policy("x")).error().display(), "Missing space id.");
  EXPECT_TRUE(s.store->all_local().empty());
  EXPECT_EQ(s.file(), "<none>");
}

TEST(RepoConfigStore, CommandsAreNormalised) {
  Store s;
  std::vector<Command> twelve(12, Command{"", "  ", std::nullopt});
  twelve[2] = Command{"  ", " npm test ", " ./ "};
  twelve[5] = Command{std::string(100, 'L'), std::string(1024, 'c'), "src\\app\\"};
  twelve[7] = Command{"Dots", "make", "a/..b"};
  twelve[9] = Command{"Wide", "make wide", std::string(256, 'd')};
  auto saved = s.save(" s1 ", policy("", twelve));
  ASSERT_TRUE(saved) << saved.error().display();
  const auto& v = *saved->verification;
  ASSERT_EQ(v.commands.size(), 4u);
  EXPECT_EQ(v.commands[0], (Command{"npm test", "npm test", std::nullopt}));
  EXPECT_EQ(v.commands[1], (Command{std::string(80, 'L'), std::string(1024, 'c'), "src/app"}));
  EXPECT_EQ(v.commands[2].cwd, "a/..b");
  EXPECT_EQ(v.commands[3].cwd, std::string(256, 'd'));
  EXPECT_EQ(v.instructions, repo_config::synthesize_verification_instructions(v.commands));
  EXPECT_EQ(v.mode, proto::VerificationMode::AgentGuided);
  EXPECT_EQ(v.updated_by_user_id, "local");
  EXPECT_GT(v.updated_at, 0u);
  // The id is stored trimmed.
  EXPECT_EQ(s.store->all_local().count("s1"), 1u);
  EXPECT_TRUE(s.save("s1", policy(std::string(4000, 'i'))));
}

TEST(RepoConfigStore, OnboardingFollowsThePolicyAndTheSteps) {
  using proto::RepositoryOnboardingSteps;
  using proto::RepositoryOnboardingUpdate;
  Store s;
  // A saved policy completes the onboarding and marks its step.
  auto first = s.save("a", policy("run it"));
  ASSERT_TRUE(first);
  const std::uint64_t at = *first->onboarding->completed_at;
  EXPECT_EQ(json::to_text(*first->onboarding),
            R"({"completedAt":)" + std::to_string(at) + R"(,"completedByUserId":"local","steps":{"verification":"configured"}})");

  // completed false never clears a completion; steps merge one by one.
  RepositoryOnboardingUpdate update{false, RepositoryOnboardingSteps{std::nullopt, proto::AgentsMdStepStatus::Generated, std::nullopt}};
  auto second = s.save("a", {}, update);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->onboarding->completed_at, at);
  EXPECT_EQ(json::to_text(*second->onboarding->steps), R"({"verification":"configured","agentsMd":"generated"})");
  EXPECT_TRUE(second->verification);

  // A skipped verification step completes; null removes only the policy.
  RepositoryOnboardingUpdate skip{std::nullopt, RepositoryOnboardingSteps{proto::VerificationStepStatus::Skipped, {}, {}}};
  auto third = s.save("b", proto::VerificationChange::null(), skip);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->verification);
  EXPECT_TRUE(third->onboarding->completed_at);
  auto cleared = s.save("a", proto::VerificationChange::null());
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->verification);
  EXPECT_EQ(cleared->onboarding, second->onboarding);

  // An empty update stores an onboarding that carries nothing.
  auto empty = s.save("c", {}, RepositoryOnboardingUpdate{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(config_text(*empty), R"({"onboarding":{}})");
  auto untouched = s.save("d", {});
  ASSERT_TRUE(untouched);
  EXPECT_EQ(config_text(*untouched), "{}");
}

TEST(RepoConfigStore, FileIsWrittenWholeAndReadBack) {
  Store s;
  ASSERT_TRUE(s.save("z", policy("zz")));
  ASSERT_TRUE(s.save("a", policy("", {{"Tests", "make test", "web"}})));
  const std::string file = s.file();
  EXPECT_TRUE(file.starts_with("{\n  \"version\": 1,\n  \"spaces\": {\n    \"a\": {")) << file;
  EXPECT_LT(file.find("\"a\""), file.find("\"z\""));
  EXPECT_EQ(fs::status(s.dir / "repo-config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto again = RepoConfigStore::open(s.dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->all_local(), s.store->all_local());

  // Saves from many threads at once: none is lost, in memory or on disk.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&s, i] {
      for (int j = 0; j < 5; ++j) ASSERT_TRUE(s.save("t" + std::to_string(i) + "-" + std::to_string(j), policy("p")));
    });
  for (auto& w : writers) w.join();
  auto reread = RepoConfigStore::open(s.dir.path());
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->all_local().size(), 42u);
  EXPECT_EQ((*reread)->all_local(), s.store->all_local());
}

TEST(RepoConfigStore, DamagedOrForeignFilesStartEmpty) {
  for (const char* content : {"not json", R"({"version":2,"spaces":{"a":{}}})",
                              R"({"version":1,"spaces":{"a":{"verification":{"mode":"always"}}}})",
                              R"({"version":1,"version":1})"}) {
    TempDir dir;
    std::ofstream(dir / "repo-config.json") << content;
    auto store = RepoConfigStore::open(dir.path());
    ASSERT_TRUE(store) << content;
    EXPECT_TRUE((*store)->all_local().empty()) << content;
    // Kept on disk until a save replaces it.
    EXPECT_EQ(*base::read_file(dir / "repo-config.json"), content);
    ASSERT_TRUE((*store)->save_local("s", proto::Space{}, policy("x"), std::nullopt));
    EXPECT_TRUE(base::read_file(dir / "repo-config.json")->starts_with("{\n  \"version\": 1,"));
  }
  // The array form is read as the object.
  TempDir dir;
  std::ofstream(dir / "repo-config.json") << R"([1,{"s":{"verification":{"instructions":"i"}}}])";
  auto store = RepoConfigStore::open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(config_text((*store)->all_local().at("s")), R"({"verification":{"instructions":"i","updatedAt":0,"updatedByUserId":""}})");
}

TEST(VerificationPolicyText, Rendering) {
  RepositoryVerification v;
  EXPECT_FALSE(repo_config::format_verification_policy(v));
  v.instructions = "  \n Run the suite.\n ";
  v.commands = {{"Tests", "make test", "web"}, {"Lint", "make lint", "  "}};
  constexpr std::string_view kClosing =
      "Run the fastest relevant check during iteration and run the full verification step before reporting "
      "completion. If verification cannot be run in this environment (e.g. requires live credentials or manual UI "
      "check), explicitly state what was verified and what remains.";
  EXPECT_EQ(*repo_config::format_verification_policy(v),
            "Repository Verification Policy:\n"
            "Before finishing any code change, verify your work using the repository's configured verification step:\n"
            "- Instructions: Run the suite.\n"
            "- Verification commands:\n"
            "  - Tests: `make test` (in `web`)\n"
            "  - Lint: `make lint`\n" +
                std::string(kClosing));
  v.instructions = " ";
  EXPECT_EQ(repo_config::format_verification_policy(v)->find("- Instructions"), std::string::npos);

  // Cut at 4500 characters, never inside one.
  v.instructions = std::string(5800, 'x') + "é";
  const std::string cut = *repo_config::format_verification_policy(v);
  EXPECT_EQ(cut.size(), 4500u);
  v.instructions.clear();
  for (int i = 0; i < 4600; ++i) v.instructions += "é";
  const std::string wide = *repo_config::format_verification_policy(v);
  EXPECT_TRUE(base::is_valid_utf8(wide));

  EXPECT_EQ(repo_config::synthesize_verification_instructions({{"Tests", "make test", std::nullopt}, {"Lint", "make lint", "core"}, {"Blank", "b", ""}}),
            "Run the repository verification checks before finishing: Tests (`make test`); Lint (`make lint` in "
            "`core`); Blank (`b` in ``).");
}

// ---------------------------------------------------------------------------
// The GitHub list and a chat's policy
// ---------------------------------------------------------------------------

ConnectedRepositorySummary connected(std::string id, std::string full_name,
                                     std::optional<RepositoryVerification> verification = std::nullopt) {
  ConnectedRepositorySummary repo;
  repo.id = std::move(id);
  repo.full_name = std::move(full_name);
  repo.verification = std::move(verification);
  return repo;
}

TEST(GithubRepositoryList, GenerationsAndCaseFolding) {
  Store s;
  auto& store = *s.store;
  const auto g = store.github_generation();
  EXPECT_TRUE(store.set_github_repositories_if_generation(g, {connected("1", "Org/App"), connected("2", "org/APP")}));
  ASSERT_EQ(store.github_repositories().size(), 1u);
  EXPECT_EQ(store.github_repositories().at("org/app").id, "2");
  EXPECT_TRUE(store.is_github_hydrated());

  store.note_hydration_failure(g);
  EXPECT_TRUE(store.in_hydration_cooldown());
  store.clear_github_repositories();
  EXPECT_FALSE(store.in_hydration_cooldown());
  EXPECT_FALSE(store.is_github_hydrated());
  EXPECT_FALSE(store.set_github_repositories_if_generation(g, {connected("1", "o/a")}));
  EXPECT_FALSE(store.upsert_github_repository_if_generation(g, connected("1", "o/a")));
  store.note_hydration_failure(g);  // an answer of the old generation
  EXPECT_FALSE(store.in_hydration_cooldown());
  EXPECT_TRUE(store.github_repositories().empty());
}

struct Workspace {
  testing::MethodFixture engine;
  TempDir root;
  RepoConfigStore& store() const { return *engine.services().repo_configs; }
  WorkspaceHost& ws() const { return *engine.services().workspace; }

  void space(std::string id, fs::path path, std::optional<std::string> github) {
    ASSERT_TRUE(ws().create_space(id, engine.services().device_id, path.string(), id, false));
    if (github) {
      ASSERT_TRUE(ws().set_space_git(id, true, std::nullopt, std::nullopt, github));
    }
  }
  void chat(std::string id, std::optional<std::string> space) {
    proto::Chat chat;
    chat.id = std::move(id);
    chat.device_id = engine.services().device_id;
    chat.space_id = std::move(space);
    ASSERT_TRUE(ws().import_chat_row(chat));
  }
};

TEST(GithubRepositoryList, AChatsPolicyComesFromItsRepository) {
  Workspace w;
  fs::create_directories(w.root / "gh");
  fs::create_directories(w.root / "local");
  w.space("s-gh", w.root / "gh", "Acme/Widgets");
  w.space("s-gh-bare", w.root / "gh-bare", "acme/bare");
  w.space("s-local", w.root / "local", std::nullopt);
  for (const char* space : {"s-gh", "s-gh-bare", "s-local"}) {
    ASSERT_TRUE(w.store().save_local(space, proto::Space{}, policy(std::string("local ") + space), std::nullopt));
    w.chat(std::string("c-") + space, std::string(space));
  }
  RepositoryVerification remote;
  remote.instructions = "remote rules";
  ASSERT_TRUE(w.store().set_github_repositories_if_generation(
      w.store().github_generation(), {connected("1", "acme/widgets", remote), connected("2", "ACME/bare")}));

  auto policy_of = [&](std::string_view chat, const fs::path& checkout = {}) {
    auto text = w.store().verification_policy_for_chat(w.ws(), chat, checkout);
    if (!text) return std::string("<none>");
    const auto at = text->find("- Instructions: ");
    return text->substr(at + 16, text->find('\n', at) - at - 16);
  };
  EXPECT_EQ(policy_of("c-s-gh"), "remote rules");             // the case of the name does not matter
  EXPECT_EQ(policy_of("c-s-gh-bare"), "<none>");              // connected without a policy: the local one is not used
  EXPECT_EQ(policy_of("c-s-local"), "local s-local");
  EXPECT_EQ(policy_of("c-missing"), "<none>");
  EXPECT_TRUE(w.store().chat_has_github_repo(w.ws(), "c-s-gh", {}));
  EXPECT_FALSE(w.store().chat_has_github_repo(w.ws(), "c-s-local", {}));

  // A chat without a space finds one by its checkout: the space's folder
  // itself, or a linked worktree whose main checkout is that folder.
  w.chat("c-free", std::nullopt);
  EXPECT_EQ(policy_of("c-free", w.root / "local"), "local s-local");
  fs::create_directories(w.root / "local" / ".git" / "worktrees" / "wt");
  fs::create_directories(w.root / "wt");
  std::ofstream(w.root / "wt" / ".git") << "gitdir: " << (w.root / "local" / ".git" / "worktrees" / "wt").string() << "\n";
  EXPECT_EQ(policy_of("c-free", w.root / "wt"), "local s-local");
  EXPECT_EQ(policy_of("c-free", w.root / "elsewhere"), "<none>");
}

// A signed-in person whose web service is a loopback stand-in.
struct SignedIn {
  tavik::testing::ModelProvider service;
  TempDir auth_dir;
  std::shared_ptr<Auth> auth;
  SignedIn() {
    service.start();
    service.set_token("eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQ5MDAwMDAwMDB9.sig", "r2");
    std::ofstream(auth_dir / "session.json") << R"({"refreshToken":"r1","user":{"id":"u1","email":"a@b.c"},"orgId":"o1"})";
    auth = Auth::create(AuthSettings{auth_dir.path(), service.web_url()});
  }
};

// A person signed in to organisation "org-a" (and a member of "org-b") at
// a loopback stand-in of the web service that keeps accounts.
struct SignedInAtService {
  tavik::testing::WebService service;
  TempDir auth_dir;
  std::shared_ptr<Auth> auth;
  explicit SignedInAtService(Runtime& rt) {
    service.add_account("ann@example.com", "pw", "u-ann");
    service.add_membership("u-ann", "org-a", "Acme");
    service.add_membership("u-ann", "org-b", "Bolt");
    auth = Auth::create(AuthSettings{auth_dir.path(), service.url()});
    EXPECT_TRUE(rt.block_on(auth->sign_in_with_password("ann@example.com", "pw")));
    EXPECT_TRUE(rt.block_on(auth->select_org("org-a")));
  }
};

TEST(GithubRepositoryList, LazyHydrationAgainstTheWebService) {
  Workspace w;
  SignedIn person;
  ASSERT_TRUE(std::holds_alternative<AuthState::SignedIn>(person.auth->state().value));
  fs::create_directories(w.root / "gh");
  w.space("s-gh", w.root / "gh", "acme/widgets");
  w.chat("c-gh", "s-gh");
  w.space("s-plain", w.root / "plain", std::nullopt);
  w.chat("c-plain", "s-plain");
  auto hydrate = [&](std::string chat, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    w.engine.runtime().block_on(w.store().hydrate_github_repositories(w.ws(), person.auth, chat, {}, limit));
  };
  auto asked = [&] { return person.service.requests_to("/api/desktop/github").size(); };

  // A chat outside a GitHub repository never asks.
  hydrate("c-plain");
  EXPECT_EQ(asked(), 0u);

  // A failing service: one request, then a cooldown without retries.
  person.service.set_web_reply("/api/desktop/github", 500, R"({"error":"  "})");
  hydrate("c-gh");
  hydrate("c-gh");
  EXPECT_EQ(asked(), 1u);
  EXPECT_TRUE(w.store().in_hydration_cooldown());
  EXPECT_FALSE(w.store().is_github_hydrated());

  // After a clear (a new identity) it asks again, and fills the list once.
  w.store().clear_github_repositories();
  person.service.set_web_reply(
      "/api/desktop/github", 200,
      R"({"role":"admin","canManage":true,"githubAppConfigured":true,"installations":[],"repositories":[)"
      R"({"id":"r1","organizationId":"o1","installationId":"i1","githubRepoId":9,"owner":"acme","name":"widgets",)"
      R"("fullName":"Acme/Widgets","defaultBranch":"main","private":false,"connectedByUserId":"u1",)"
      R"("verification":{"instructions":"from the service"}}]})");
  hydrate("c-gh");
  hydrate("c-gh");
  EXPECT_EQ(asked(), 2u);
  EXPECT_TRUE(w.store().is_github_hydrated());
  const auto sent = person.service.requests_to("/api/desktop/github");
  EXPECT_EQ(sent.back().authorization, "Bearer eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQ5MDAwMDAwMDB9.sig");
  EXPECT_NE(w.store().verification_policy_for_chat(w.ws(), "c-gh", {})->find("from the service"), std::string::npos);

  // A slow service: the wait ends at its limit and starts the cooldown,
  // unless the identity changed meanwhile.
  w.store().clear_github_repositories();
  // The reply comes long after the limit.
  person.service.set_web_reply("/api/desktop/github", 200, "{}", std::chrono::seconds(5));
  hydrate("c-gh", std::chrono::milliseconds(100));
  EXPECT_TRUE(w.store().in_hydration_cooldown());
}

// A service that holds its answer: the wait gives up at its own limit, long
// before the request's own (15 seconds), and starts the cooldown; the
// answer that comes afterwards is dropped.
TEST(GithubRepositoryList, AHeldAnswerIsGivenUpAtTheLimit) {
  Workspace w;
  auto& rt = w.engine.runtime();
  SignedInAtService person(rt);
  auto& service = person.service;
  auto& auth = person.auth;
  ASSERT_TRUE(rt.block_on(auth->fresh_access()));  // the token is held: only the overview is asked for
  fs::create_directories(w.root / "gh");
  w.space("s-gh", w.root / "gh", "acme/widgets");
  w.chat("c-gh", "s-gh");

  service.answer_once("/api/desktop/github", 200,
                      R"({"role":"admin","canManage":true,"githubAppConfigured":true,"installations":[],"repositories":[)"
                      R"({"id":"r1","organizationId":"org-a","installationId":"i1","githubRepoId":9,"owner":"acme",)"
                      R"("name":"widgets","fullName":"acme/widgets","defaultBranch":"main","private":false,)"
                      R"("connectedByUserId":"u-ann"}]})");
  service.hold_next("/api/desktop/github");
  auto hydrating = boost::asio::co_spawn(
      rt.executor(),
      w.store().hydrate_github_repositories(w.ws(), auth, "c-gh", {}, std::chrono::milliseconds(100)),
      boost::asio::use_future);
  ASSERT_EQ(hydrating.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(w.store().in_hydration_cooldown());
  EXPECT_FALSE(w.store().is_github_hydrated());
  ASSERT_TRUE(tavik::testing::eventually([&] { return service.requests_to("/api/desktop/github").size() == 1; }));

  // The request, left to end in the background, holds the service's
  // handle until its answer is in.
  service.release();
  ASSERT_TRUE(tavik::testing::eventually([&] { return auth.use_count() == 1; }));
  EXPECT_FALSE(w.store().is_github_hydrated());
  EXPECT_TRUE(w.store().github_repositories().empty());
}

TEST(GithubRepositoryList, ANewIdentityDropsTheList) {
  Workspace w;
  SignedIn person;
  w.engine.runtime().block_on(w.engine.runtime().on_blocking([&] { w.store().follow_auth(person.auth); }));
  const auto g = w.store().github_generation();
  ASSERT_TRUE(w.store().set_github_repositories_if_generation(g, {connected("1", "o/a")}));
  person.auth->sign_out();
  for (int i = 0; i < 2000 && w.store().github_generation() == g; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(w.store().github_generation(), g + 1);
  EXPECT_TRUE(w.store().github_repositories().empty());
}

// The identity is the user and the organisation: a switch of organisation
// alone drops the list, whoever asked for it.
TEST(GithubRepositoryList, AnOrganisationSwitchDropsTheList) {
  Workspace w;
  auto& rt = w.engine.runtime();
  SignedInAtService person(rt);
  auto& auth = person.auth;
  rt.block_on(rt.on_blocking([&] { w.store().follow_auth(auth); }));
  auto generation_reaches = [&](std::uint64_t want) {
    for (int i = 0; i < 6000 && w.store().github_generation() < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return w.store().github_generation();
  };
  const auto g = w.store().github_generation();
  ASSERT_TRUE(w.store().set_github_repositories_if_generation(g, {connected("1", "o/a")}));

  ASSERT_TRUE(rt.block_on(auth->select_org("org-b")));
  EXPECT_EQ(generation_reaches(g + 1), g + 1);
  EXPECT_TRUE(w.store().github_repositories().empty());
}

}  // namespace
}  // namespace tavik::engine
