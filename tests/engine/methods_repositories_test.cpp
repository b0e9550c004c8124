// The repository, worktree, repository-configuration and change-request
// methods through the real dispatcher, and the resolution of the folders
// that requests name through a chat or a project space.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/method_fixture.hpp"
#include "engine/methods/folders.hpp"
#include "engine/checkout_diffs/diff_sync.hpp"
#include "engine/repos/repo_config.hpp"
#include "engine/repos/repo_onboarding.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "platform/subprocess.hpp"
#include "store/docs_store.hpp"
#include "support/eventually.hpp"
#include "support/fifo.hpp"
#include "support/github_standin.hpp"
#include "support/hung_folder.hpp"
#include "support/narrowed_cores.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string_view method;
  std::string_view params;
  std::string_view want;
};

void expect_cases(testing::MethodFixture& engine, std::vector<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(engine.call(std::string(c.method), c.params), c.want) << c.method << " " << c.params;
}

// HOME pointed at a folder of the test while it lives.
class HomeGuard {
 public:
  explicit HomeGuard(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

void git_init(const fs::path& folder) {
  fs::create_directories(folder);
  auto out = platform::run_program("git", {"-C", folder.string(), "init", "-q"});
  ASSERT_TRUE(out && out->status.success());
}

proto::Chat chat_row(std::string id, std::string device, std::optional<std::string> cwd,
                     std::optional<std::string> space = std::nullopt) {
  proto::Chat chat;
  chat.id = std::move(id);
  chat.device_id = std::move(device);
  chat.cwd = std::move(cwd);
  chat.space_id = std::move(space);
  return chat;
}

// Every operation this engine does not carry out yet answers in the same
// words, naming the method; the checks in front of it are real.
TEST(RepositoryMethods, StandInServicesAnswerNotAvailable) {
  testing::MethodFixture engine;
  expect_cases(engine, {
      // Built: the diff methods check their folder and chat first.
      {"GetCheckoutDiff", R"({"cwd":"/x"})", "error: cwd is not a known checkout on this device"},
      {"GetCheckoutFileDiffText", R"({"checkoutId":"c","cwd":"/x","path":"a","diffChecksum":"d"})",
       "error: cwd is not a known checkout on this device"},
      {"DiscardWorkingTree", R"({"chatId":"c","checkoutId":"k","expectedChecksum":"s"})", "error: chat not found"},
  });
}

// GitHub, for `gh`, as a stand-in that takes no token.
struct RefusingGitHub {
  tavik::testing::TempDir dir;
  tavik::testing::GitHubStandIn github;
  RefusingGitHub() {
    github.start(dir / "tls");
    github.use_with_gh(dir / "gh");
    github.on([](const tavik::testing::GhRequest&) {
      return std::optional<tavik::testing::GhReply>({401, R"({"message":"Bad credentials"})"});
    });
  }
  std::string pull_request() const { return "https://" + github.host() + "/o/r/pull/3"; }
};

// With nobody signed in, the GitHub repository methods say so; the change
// request methods reach `gh`, which (given no account) says it is not
// signed in.
TEST(RepositoryMethods, GitHubMethodsReachTheirServices) {
  RefusingGitHub github;
  const std::string pr = github.pull_request();
  testing::MethodFixture engine;
  const std::string not_signed_in = "error: capability error: pull_requests.authentication";
  expect_cases(engine, {
      {"StartGithubAppInstall", "", "error: signed out"},
      {"ListAvailableGithubRepos", R"({"installationId":"i"})", "error: signed out"},
      {"GetGithubRepositoriesOverview", "", "error: signed out"},
      {"ConnectGithubRepo", R"({"installationId":"i","githubRepoId":7})", "error: signed out"},
      {"DisconnectGithubRepo", R"({"repositoryId":"r"})", "error: signed out"},
      {"UpdateGithubRepoConfig", R"({"repositoryId":"r"})", "error: signed out"},
      {"ListChangeRequestPage", R"({"repository":"my-org/my.repo_2"})", not_signed_in},
      {"GetChangeRequest", R"({"url":")" + pr + R"("})", not_signed_in},
      {"PostChangeRequestComment", R"({"url":")" + pr + R"(","body":"ok"})", not_signed_in},
  });
}

TEST(RepositoryMethods, RealRepliesAndRecordRefusals) {
  testing::MethodFixture engine;
  expect_cases(engine, {
      {"ListRepos", "", "[]"},
      {"GetLocalRepoConfigs", "", R"({"configs":{}})"},
      // A blank search never runs git: an empty page with null counts.
      {"SearchGitHistory", R"({"cwd":"/x","query":" \t"})",
       R"({"commits":[],"branchTips":[],"headSha":null,"nextCursor":null,"totalCount":null,"headCommitCount":null})"},
      // Folders this device does not know are refused before git runs.
      {"ListBranches", R"({"repo":"/x"})", "error: cwd is not a known checkout on this device"},
      {"ListRefs", R"({"repoPath":"/x"})", "error: cwd is not a known checkout on this device"},
      {"FetchAll", R"({"repoPath":"/x"})", "error: cwd is not a known checkout on this device"},
      {"SwitchRef", R"({"repoPath":"/x","refName":"main"})", "error: cwd is not a known checkout on this device"},
      {"ListGitHistory", R"({"cwd":"/x"})", "error: cwd is not a known checkout on this device"},
      {"SearchGitHistory", R"({"cwd":"/x","query":"fix"})", "error: cwd is not a known checkout on this device"},
      {"CreateWorktree", R"({"repoPath":"/x","branch":"main"})", "error: cwd is not a known checkout on this device"},
      {"DeleteWorktree", R"({"repo":"/x","path":"/y"})", "error: cwd is not a known checkout on this device"},
      {"AddRepo", R"({"path":"/nonexistent-folder-of-a-test"})", "error: No such folder: /nonexistent-folder-of-a-test"},
      {"ResolveGitAvatars", R"({"cwd":"/x","authors":[{"sha":"a","email":"A@x"}]})",
       "error: cwd is not a known checkout on this device"},
      {"AddRepo", "{}", "error: bad params: missing field `path`"},
      {"SwitchRef", R"({"repo":"/x","refName":"main"})", "error: bad params: missing field `repoPath`"},
      {"ListGitHistory", R"({"cwd":"/x","limit":-1})",
       "error: bad params: invalid value: integer `-1`, expected usize"},
      {"GetChangeRequest", "{}", "error: bad params: missing field `url`"},
      {"SetWorktreeSettings", R"({"useCustomDirectory":true})", "error: Choose a worktree folder"},
      {"SetWorktreeSettings", R"({"useCustomDirectory":true,"customDirectory":"relative"})",
       "error: Choose an absolute folder path on the selected device"},
  });
  // The stored settings are the defaults; the folder follows the home folder
  // unless the environment names one.
  auto status = engine.call("GetWorktreeSettings");
  EXPECT_NE(status.find(R"("settings":{"useCustomDirectory":false,"customDirectory":null})"), std::string::npos)
      << status;
  EXPECT_NE(status.find(R"(.vessik/worktrees")"), std::string::npos) << status;
}

TEST(ChangeRequestMethods, ChecksBeforeGithubIsAsked) {
  RefusingGitHub github;
  const std::string pr = github.pull_request();
  const std::string not_signed_in = "error: capability error: pull_requests.authentication";
  testing::MethodFixture engine;
  const std::string body60k(60000, 'x');
  const std::string url = R"("url":")" + pr + "\"";
  const std::string line = R"("path":"a.c","line":4,"side":"RIGHT","commitId":"0123456789abcdef0123456789abcdef01234567")";
  const std::string line_left = R"("path":"a.c","line":4,"side":"left","commitId":"0123456789abcdef0123456789abcdef01234567")";
  const std::string line_short = R"("path":"a.c","line":4,"side":"LEFT","commitId":"0123456789abcdef0123456789abcdef0123456")";
  const std::string line_zero = R"("path":"a.c","line":0,"side":"LEFT","commitId":"0123456789abcdef0123456789abcdef01234567")";
  const std::string line_abs = R"("path":"/a.c","line":1,"side":"LEFT","commitId":"0123456789abcdef0123456789abcdef01234567")";
  const std::string not_github = "error: capability error: pull_requests.command_failed";
  const std::string repo_rule = "error: bad params: repository must be owner/repo";
  const std::string body_rule = "error: bad params: Comment must contain 1–60000 bytes";
  const std::string line_rule =
      "error: bad params: A line comment needs a file, a line from 1, LEFT or RIGHT, and a 40-character commit";
  const std::string thread_rule = "error: bad params: Which review thread: its id";
  struct C {
    std::string method, params, want;
  };
  const std::vector<C> cases = {
      {"ListChangeRequestPage", R"({"repository":"owner/name/extra"})", repo_rule},
      {"ListChangeRequestPage", R"({"repository":"owner"})", repo_rule},
      {"ListChangeRequestPage", R"({"repository":"./name"})", repo_rule},
      {"ListChangeRequestPage", R"({"repository":"owner/.."})", repo_rule},
      {"ListChangeRequestPage", R"({"repository":"own er/name"})", repo_rule},
      {"ListChangeRequestPage", R"({"repository":"o/r","after":")" + std::string(257, 'a') + "\"}",
       "error: bad params: invalid page cursor"},
      {"ListChangeRequestPage", R"({"repository":"o/r","after":"a b"})", "error: bad params: invalid page cursor"},
      {"ListChangeRequestPage", R"({"repository":"o/r","after":")" + std::string(256, 'a') + "\"}", not_signed_in},
      // The address is judged first, then the commits, before GitHub.
      {"GetChangeRequest", R"({"url":"https://gitlab.com/o/r/pull/3"})", not_github},
      {"GetChangeRequest", R"({"url":"https://me@github.com/o/r/pull/3"})", not_github},
      {"GetChangeRequest", R"({"url":"https://github.com:8443/o/r/pull/3"})", not_github},
      {"GetChangeRequest", R"({"url":"http://github.com/o/r/pull/3"})", not_github},
      {"GetChangeRequest", R"({"url":"https://github.com/o/r/issues/3"})", not_github},
      {"GetChangeRequestDiff", "{" + url + R"(,"headRefOid":"0123456789abcdef0123456789abcdef0123456"})",
       "error: capability error: pull_requests.decode"},
      {"PostChangeRequestComment", R"({"url":"https://example.com/x","body":"hi"})", not_github},
      {"PostChangeRequestComment", "{" + url + R"(,"body":" \n\t "})", body_rule},
      {"PostChangeRequestComment", "{" + url + R"(,"body":")" + body60k + "x\"}", body_rule},
      {"PostChangeRequestComment", "{" + url + R"(,"body":")" + body60k + "\"}", not_signed_in},
      // The line is judged before the body.
      {"PostChangeRequestReviewComment", "{" + url + R"(,"body":"",)" + line_left + "}", line_rule},
      {"PostChangeRequestReviewComment", "{" + url + R"(,"body":"ok",)" + line_short + "}", line_rule},
      {"PostChangeRequestReviewComment", "{" + url + R"(,"body":"ok",)" + line_zero + "}", line_rule},
      {"PostChangeRequestReviewComment", "{" + url + R"(,"body":"ok",)" + line_abs + "}", line_rule},
      {"PostChangeRequestReviewComment", "{" + url + R"(,"body":"",)" + line + "}", body_rule},
      {"ReplyChangeRequestThread", "{" + url + R"(,"thread":"T1"})", body_rule},
      {"ReplyChangeRequestThread", "{" + url + R"(,"thread":"a/b","body":"x"})", thread_rule},
      {"ResolveChangeRequestThread", "{" + url + R"(,"thread":")" + std::string(201, 'a') + R"(","resolved":true})",
       thread_rule},
      {"ResolveChangeRequestThread", "{" + url + R"(,"thread":"T1","body":"x"})",
       "error: bad params: resolved: true or false"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.call(c.method, c.params), c.want) << c.method << " " << c.params.substr(0, 120);
}

// What the methods of a chat or space refuse, with a real registry and real
// folders: a home folder of the test's own, a project inside it, and a space
// and chats of this device and of another.
class FolderResolution : public ::testing::Test {
 protected:
  FolderResolution() : home_guard_(tmp_ / "home") {
    fs::create_directories(home());
    git_init(project());
    fs::create_directories(engine_.services().repos->scratch_dir());
    auto& host = *engine_.services().workspace;
    EXPECT_TRUE(host.create_space("s-here", device(), project().string(), std::nullopt, true));
    EXPECT_TRUE(host.create_space("s-there", "dev-other", "/elsewhere", std::nullopt, true));
  }

  fs::path home() const { return tmp_ / "home"; }
  fs::path project() const { return home() / "proj"; }
  const std::string& device() const { return engine_.services().device_id; }
  const Services& services() const { return engine_.services(); }

  void add_chat(const proto::Chat& chat) { ASSERT_TRUE(engine_.services().workspace->import_chat_row(chat)); }

  std::string image_root(std::string_view chat) {
    auto root = chat_image_root(services(), chat);
    return root ? *root : "error: " + root.error().display();
  }

  std::string target(proto::WorkspaceTarget t) {
    auto r = engine_.runtime().block_on(resolve_workspace_target(services(), t));
    if (!r) return std::string(r.error().kind == WorkspaceTargetError::Kind::InvalidRequest ? "invalid: " : "error: ") +
                   r.error().message;
    return r->folder.string();
  }

  tavik::testing::TempDir tmp_;
  HomeGuard home_guard_;
  testing::MethodFixture engine_;
};

TEST_F(FolderResolution, ChatImageRootGuardsHomeAndEngineData) {
  const fs::path data = engine_.data_dir();
  fs::create_directories(data / "logs");
  const fs::path gone = home() / "gone";
  fs::create_directories(gone);
  struct C {
    std::string chat_id;
    std::optional<std::string> cwd;
    std::string want;
  };
  const std::string around = "error: bad params: the chat works in the home folder, above it, or around Vessik's data";
  const fs::path scratch_chat = services().repos->scratch_dir() / "2024-01-01-abc";
  fs::create_directories(scratch_chat);
  const std::vector<C> cases = {
      {"c-proj", project().string(), project().string()},
      {"c-tilde-proj", "~/proj", (home() / "proj").string()},
      {"c-scratch", "~/.vessik/scratch/2024-01-01-abc", scratch_chat.string()},
      {"c-home", home().string(), around},
      {"c-root", "/", around},
      {"c-above-home", tmp_.path().string(), around},
      {"c-data", data.string(), around},
      {"c-scratch-root", services().repos->scratch_dir().string(), around},
      {"c-inside-data", (data / "logs").string(), around},
      {"c-gone", gone.string(), "error: bad params: the chat's folder doesn't exist"},
      {"c-blank-tilde", " ~ ", "error: bad params: the chat has no working folder of its own"},
      {"c-none", std::nullopt, "error: bad params: the chat has no working folder of its own"},
      {"c-relative", "proj", "error: bad params: the chat's folder is not an absolute path"},
  };
  for (const auto& c : cases) add_chat(chat_row(c.chat_id, device(), c.cwd));
  fs::remove(gone);
  for (const auto& c : cases) EXPECT_EQ(image_root(c.chat_id), c.want) << c.chat_id;

  add_chat(chat_row("c-away", "dev-other", project().string()));
  EXPECT_EQ(image_root("c-away"),
            "error: bad params: chat belongs to another device");
  EXPECT_EQ(image_root("c-unknown"), "error: bad params: chat not found");
}

TEST_F(FolderResolution, WorkspaceTargets) {
  git_init(tmp_ / "unrelated");
  fs::create_directories(project() / "src");
  add_chat(chat_row("c-space", device(), (project() / "src").string(), "s-here"));
  add_chat(chat_row("c-plain", device(), project().string()));
  add_chat(chat_row("c-away", "dev-other", "/x"));
  add_chat(chat_row("c-space-away", device(), "/x", "s-there"));
  add_chat(chat_row("c-outside", device(), (tmp_ / "unrelated").string(), "s-here"));
  add_chat(chat_row("c-in-data", device(), engine_.data_dir().string() + "/logs"));
  fs::create_directories(engine_.data_dir() / "logs");
  const std::string exactly_one = "invalid: workspace target needs exactly one of chatId or spaceId";
  EXPECT_EQ(target({"c-space", "s-here", std::nullopt}), exactly_one);
  EXPECT_EQ(target({std::nullopt, std::nullopt, std::nullopt}), exactly_one);
  EXPECT_EQ(target({"c-plain", std::nullopt, "/x"}), "invalid: checkoutPath applies only to a space target");
  EXPECT_EQ(target({"c-unknown", std::nullopt, std::nullopt}), "error: chat not found");
  EXPECT_EQ(target({"c-away", std::nullopt, std::nullopt}),
            "error: chat belongs to another device");
  EXPECT_EQ(target({"c-space-away", std::nullopt, std::nullopt}), "error: chat space belongs to another device");
  EXPECT_EQ(target({"c-space", std::nullopt, std::nullopt}), fs::canonical(project() / "src").string());
  EXPECT_EQ(target({"c-plain", std::nullopt, std::nullopt}), fs::canonical(project()).string());
  EXPECT_EQ(target({"c-outside", std::nullopt, std::nullopt}), "error: chat folder is not a workspace checkout");
  EXPECT_EQ(target({"c-in-data", std::nullopt, std::nullopt}), "error: chat folder lies in Vessik's data");
  EXPECT_EQ(target({std::nullopt, "s-here", std::nullopt}), fs::canonical(project()).string());
  EXPECT_EQ(target({std::nullopt, "s-here", (tmp_ / "unrelated").string()}),
            "invalid: checkoutPath is not a workspace checkout");
  // A plain folder inside the project is none of its checkouts.
  EXPECT_EQ(target({std::nullopt, "s-here", (project() / "src").string()}),
            "invalid: checkoutPath is not a workspace checkout");
  EXPECT_EQ(target({std::nullopt, "s-there", std::nullopt}),
            "error: space belongs to another device");
  EXPECT_EQ(target({std::nullopt, "s-none", std::nullopt}), "error: space not found");

  // A linked worktree of the project is one of its checkouts, with an
  // identity of its own.
  const fs::path wt = tmp_ / "wt";
  auto committed = platform::run_program(
      "git", {"-C", project().string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty",
              "-m", "init"});
  ASSERT_TRUE(committed && committed->status.success());
  auto added = platform::run_program("git", {"-C", project().string(), "worktree", "add", "-q", wt.string()});
  ASSERT_TRUE(added && added->status.success());
  EXPECT_EQ(target({std::nullopt, "s-here", wt.string()}), fs::canonical(wt).string());
  auto main_id = engine_.runtime().block_on(resolve_workspace_target(services(), {std::nullopt, "s-here", std::nullopt}));
  auto wt_id = engine_.runtime().block_on(resolve_workspace_target(services(), {std::nullopt, "s-here", wt.string()}));
  ASSERT_TRUE(main_id && wt_id);
  EXPECT_NE(main_id->checkout_id, wt_id->checkout_id);
}

// A verification command runs in the repository (or a folder of it) through
// the device's command runner; its output is cut to its last 28 lines.
TEST_F(FolderResolution, AVerificationCommandRunsInTheRepository) {
  fs::create_directories(project() / "sub");
  auto test = [&](std::string params) { return engine_.call("TestVerificationCommand", params); };
  const std::string passed = test(R"({"spaceId":"s-here","command":"for i in $(seq 1 100); do echo line-$i; done"})");
  auto parsed = json::parse(passed);
  ASSERT_TRUE(parsed) << passed;
  EXPECT_EQ(json::to_text(*(*parsed)->find("passed")), "true") << passed;
  EXPECT_EQ(json::to_text(*(*parsed)->find("exitCode")), "0") << passed;
  std::string want;
  for (int i = 73; i <= 100; ++i) want += (want.empty() ? "" : "\n") + std::string("line-") + std::to_string(i);
  EXPECT_EQ(std::string((*parsed)->find("output")->as_string()), want);

  const std::string failed = test(R"({"spaceId":"s-here","command":"pwd -P; exit 3","cwd":"sub"})");
  EXPECT_NE(failed.find(R"("passed":false,"exitCode":3,"timedOut":false)"), std::string::npos) << failed;
  EXPECT_NE(failed.find(fs::canonical(project() / "sub").string()), std::string::npos) << failed;
  // The folder typed is trimmed; "." parts name the folder they are in.
  fs::create_directories(project() / "a" / "b");
  const std::vector<std::pair<std::string, fs::path>> folders = {
      {R"(" . ")", project()}, {R"(" sub ")", project() / "sub"}, {R"("a/./b")", project() / "a" / "b"}};
  for (const auto& [cwd, folder] : folders) {
    const std::string ran = test(R"({"spaceId":"s-here","command":"pwd -P","cwd":)" + cwd + "}");
    EXPECT_NE(ran.find(R"("passed":true)"), std::string::npos) << cwd << ": " << ran;
    EXPECT_NE(ran.find(R"("output":")" + fs::canonical(folder).string() + R"(")"), std::string::npos)
        << cwd << ": " << ran;
  }
  // A time-out is no pass, whatever the code; the shortest limit is a second.
  const std::string slow = test(R"({"spaceId":"s-here","command":"sleep 20","timeoutMs":10})");
  EXPECT_NE(slow.find(R"("passed":false)"), std::string::npos) << slow;
  EXPECT_NE(slow.find(R"("timedOut":true)"), std::string::npos) << slow;
}

TEST_F(FolderResolution, MethodsNamingASpaceOrCheckout) {
  const std::string here = project().string();
  const std::string elsewhere =
      "error: Project space belongs to another device";
  expect_cases(engine_, {
      {"InspectRepositoryOnboarding", R"({"spaceId":"s-none"})", "error: Project space not found"},
      {"TestVerificationCommand", R"({"spaceId":"s-here","command":"  "})",
       "error: bad params: Verification command is empty."},
      {"TestVerificationCommand", R"({"spaceId":"s-here","command":"true","cwd":"../other"})",
       "error: Command working directory must be a repo-relative path."},
      {"TestVerificationCommand", R"({"spaceId":"s-here","command":"true","cwd":"a/../sub"})",
       "error: Command working directory must be a repo-relative path."},
      {"TestVerificationCommand", R"({"spaceId":"s-here","command":"true","cwd":" missing "})",
       "error: Working directory `missing` does not exist."},
      {"TestVerificationCommand", R"({"spaceId":"s-here","command":"true","cwd":"/tmp"})",
       "error: Command working directory must be a repo-relative path."},
      {"TestVerificationCommand", R"({"spaceId":"s-here","command":"true","cwd":"missing"})",
       "error: Working directory `missing` does not exist."},
      {"GetChangeRequestRepository", R"({"cwd":"/nowhere"})", "error: bad params: cwd is not a known checkout on this device"},
  });
  for (std::string_view method : {"SaveLocalRepoConfig", "InspectRepositoryOnboarding", "TestVerificationCommand"})
    EXPECT_EQ(engine_.call(std::string(method), R"({"spaceId":"s-there","command":"true"})"), elsewhere) << method;
  EXPECT_EQ(engine_.call("CreateWorktree", R"({"repoPath":"/x","branch":"main","spaceId":"s-there"})"), elsewhere);
  EXPECT_EQ(engine_.call("CreateWorktree", R"({"repoPath":")" + (tmp_ / "home").string() + R"(","branch":"main","spaceId":"s-here"})"),
            "error: Worktree repository does not match project space");
  EXPECT_EQ(engine_.call("CreateWorktree", R"({"repoPath":"/no/such","branch":"main","spaceId":"s-here"})"),
            "error: Worktree repository is unavailable");
  // The project has no commit yet: no base to start from.
  EXPECT_EQ(engine_.call("CreateWorktree", R"({"repoPath":")" + here + R"(","branch":"main","spaceId":"s-here"})"),
            "error: git: fatal: Needed a single revision");
  // The project's configuration is saved, kept and read back; a refusal
  // changes nothing.
  EXPECT_EQ(engine_.call("SaveLocalRepoConfig", R"({"spaceId":"s-here"})"), R"({"config":{}})");
  const std::string saved = engine_.call(
      "SaveLocalRepoConfig",
      R"({"spaceId":"s-here","verification":{"instructions":"","commands":[{"label":"","command":"make test","cwd":"web/"}]}})");
  EXPECT_TRUE(saved.starts_with(
      R"({"config":{"verification":{"instructions":"Run the repository verification checks before finishing: make test (`make test` in `web`).","commands":[{"label":"make test","command":"make test","cwd":"web"}],"mode":"agent_guided","updatedAt":)"))
      << saved;
  EXPECT_EQ(engine_.call("SaveLocalRepoConfig", R"({"spaceId":"s-here","verification":{"instructions":"","commands":[]}})"),
            "error: Provide at least one verification command or verification instructions.");
  EXPECT_EQ(engine_.call("GetLocalRepoConfigs"), R"({"configs":{"s-here":)" + saved.substr(10, saved.size() - 11) + "}}");
  std::ofstream(project() / "go.mod") << "module x\n";
  EXPECT_EQ(engine_.call("InspectRepositoryOnboarding", R"({"spaceId":"s-here"})"),
            R"({"suggestedCommands":[{"label":"Go vet","command":"go vet ./..."},{"label":"Go test","command":"go test ./..."}],)"
            R"("suggestedInstructions":"Run the repository verification checks before finishing: Go vet (`go vet ./...`); Go test (`go test ./...`).",)"
            R"("detectedStack":["Go"],"agentsMdPresent":false,"agentsMdNoUnitTests":false})");
  // The project itself is a known checkout; this engine names no repository for it.
  EXPECT_EQ(engine_.call("GetChangeRequestRepository", R"({"cwd":")" + here + R"("})"), "null");

  // Listing: the home folder without a target, a projectless chat's folder,
  // a space's folder.
  auto listing = [&](std::optional<std::string> chat, std::optional<std::string> space) {
    proto::HarnessListingParams p{proto::HarnessId::Codex, std::move(chat), std::move(space), std::nullopt};
    auto r = engine_.runtime().block_on(listing_cwd(services(), p));
    return r ? *r : "error: " + r.error().display();
  };
  add_chat(chat_row("c-plain", device(), here));
  EXPECT_EQ(listing(std::nullopt, std::nullopt), home().string());
  EXPECT_EQ(listing("c-plain", std::nullopt), here);
  EXPECT_EQ(listing(std::nullopt, "s-here"), fs::canonical(project()).string());
  EXPECT_EQ(listing("c-none", std::nullopt), "error: bad params: chat not found");
}

// Which folders the repository methods act on: a chat's folder of this
// device, a project space's checkouts, a registered repository's; nothing
// else, whatever the request names.
TEST_F(FolderResolution, KnownCheckouts) {
  const auto commit_in = [](const fs::path& repo) {
    auto out = platform::run_program(
        "git", {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
    ASSERT_TRUE(out && out->status.success());
  };
  commit_in(project());
  const fs::path wt = tmp_ / "wt";
  ASSERT_TRUE(platform::run_program("git", {"-C", project().string(), "worktree", "add", "-q", wt.string()}));
  fs::create_directories(project() / "sub");
  for (const char* name : {"chat-repo", "other-device", "registered", "stranger"}) {
    git_init(tmp_ / name);
    commit_in(tmp_ / name);
  }
  add_chat(chat_row("c-here", device(), (tmp_ / "chat-repo").string() + "/"));
  add_chat(chat_row("c-there", "dev-other", (tmp_ / "other-device").string()));
  fs::create_directories(tmp_ / "plain");
  fs::create_directory_symlink(tmp_ / "plain", tmp_ / "plain-link");
  ASSERT_TRUE(services().workspace->create_space("s-plain", device(), (tmp_ / "plain-link").string(), std::nullopt, false));
  EXPECT_EQ(engine_.call("AddRepo", R"({"path":")" + (tmp_ / "registered").string() + R"("})").find("error"),
            std::string::npos);

  const std::string refused = "error: cwd is not a known checkout on this device";
  const struct {
    fs::path folder;
    bool known;
  } cases[] = {
      {tmp_ / "chat-repo", true},   {tmp_ / "other-device", false}, {project(), true},
      {wt, true},                   {project() / "sub", false},     {tmp_ / "registered", true},
      {tmp_ / "stranger", false},   {tmp_ / "plain", true},         {"relative/path", false},
  };
  for (const auto& c : cases) {
    const std::string reply = engine_.call("ListRefs", R"({"repoPath":")" + c.folder.string() + R"("})");
    if (c.known)
      EXPECT_NE(reply, refused) << c.folder;
    else
      EXPECT_EQ(reply, refused) << c.folder;
  }
  // A plain space is known, but holds no history.
  EXPECT_TRUE(engine_.call("ListGitHistory", R"({"cwd":")" + (tmp_ / "plain").string() + R"("})")
                  .starts_with("error: git: fatal: not a git repository"));
}

TEST(RepoConfigStoreGithubList, AnswerAfterClearingIsDropped) {
  tavik::testing::TempDir dir;
  auto store = RepoConfigStore::open(dir.path()).value();
  ConnectedRepositorySummary repo;
  repo.id = "r1";
  repo.full_name = "Org/App";
  const auto before = store->github_generation();
  store->clear_github_repositories();  // a sign-out while the answer travelled
  EXPECT_FALSE(store->set_github_repositories_if_generation(before, {repo}));
  EXPECT_FALSE(store->upsert_github_repository_if_generation(before, repo));
  EXPECT_TRUE(store->github_repositories().empty());
  EXPECT_TRUE(store->set_github_repositories_if_generation(store->github_generation(), {repo}));
  EXPECT_EQ(store->github_repositories().count("org/app"), 1u);
  store->remove_github_repository_by_id("r1");
  EXPECT_TRUE(store->github_repositories().empty());
}

TEST(RepoOnboarding, TestOutputKeepsTheEnd) {
  std::string lines;
  for (int i = 1; i <= 100; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string out = repo_onboarding::format_test_output(lines);
  EXPECT_TRUE(out.starts_with("line 73\n")) << out.substr(0, 20);
  EXPECT_TRUE(out.ends_with("line 100"));
  EXPECT_EQ(repo_onboarding::format_test_output(" \n "), "");
  EXPECT_EQ(repo_onboarding::format_test_output(std::string(5000, 'x')), std::string(3000, 'x'));
  // Characters, not bytes: a multi-byte character is never cut in half.
  std::string wide;
  for (int i = 0; i < 3001; ++i) wide += "é";
  EXPECT_EQ(repo_onboarding::format_test_output(wide).size(), 6000u);
}


// The files under `dir` this process holds open.
std::vector<std::string> open_files_under(const fs::path& dir) {
  std::vector<std::string> out;
  const std::string root = fs::weakly_canonical(dir).string() + "/";
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(root)) out.push_back(target.string());
  }
  return out;
}

// Whether a thread of this process has the name `name` (as the kernel
// keeps it: its first 15 characters).
bool thread_named(const std::string& name) {
  return tavik::testing::threads_named(name) > 0;
}

// A `git` first on PATH that, once armed, stands for one on a volume that
// stopped answering: its first call tells that it began (through the
// `began` pipe) and then waits for the `release` pipe, for as long as that
// takes; the calls after it fail at once. Until then it is the real git.
// PATH is set when it is made, before an engine starts, and it is armed by
// a file: an engine in this process reads its environment whenever it
// starts a child.
class HangingGit {
 public:
  explicit HangingGit(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    for (const char* name : {"began", "release"})
      if (::mkfifo((dir_ / name).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    fs::path real;
    for (std::string_view rest = old_path_; real.empty() && !rest.empty();) {
      const std::size_t colon = rest.find(':');
      const fs::path candidate = fs::path(rest.substr(0, colon)) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) real = candidate;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (real.empty()) throw std::runtime_error("no git on PATH");
    std::ofstream(dir_ / "git") << "#!/bin/sh\nif [ ! -e '" << (dir_ / "armed").string() << "' ]; then exec '"
                                << real.string() << "' \"$@\"; fi\nif mkdir '" << (dir_ / "once").string()
                                << "' 2>/dev/null; then\n"
                                << "  echo began > '" << (dir_ / "began").string() << "'\n"
                                << "  cat '" << (dir_ / "release").string() << "' > /dev/null\nfi\nexit 1\n";
    fs::permissions(dir_ / "git", fs::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~HangingGit() {
    ::setenv("PATH", old_path_.c_str(), 1);
    release();
  }

  // Calls from now on hang as above.
  void arm() { std::ofstream(dir_ / "armed").flush(); }

  // Blocks until a call of this git has begun.
  void wait_for_a_call() {
    std::ifstream began(dir_ / "began");
    std::string line;
    std::getline(began, line);
  }

  // Lets every waiting call end.
  void release() {
    const int fd = ::open((dir_ / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path dir_;
  std::string old_path_;
};

// An engine torn down while a request of it waits on a folder that stopped
// answering (its git hangs) has let go of its data: the thread left waiting
// holds none of the engine's services, so the documents store is closed
// and none of its files stays open for that thread to close later.
TEST(EngineTeardown, LeavesNoStoreToAThreadWaitingOnAFolder) {
  struct TargetCase {
    std::string name;
    proto::WorkspaceTarget (*target)(const fs::path& project);
  };
  const std::vector<TargetCase> cases = {
      {"a space", [](const fs::path&) { return proto::WorkspaceTarget{std::nullopt, "s-here", std::nullopt}; }},
      {"a checkout of a space",
       [](const fs::path& project) {
         return proto::WorkspaceTarget{std::nullopt, "s-here", (project / "sub").string()};
       }},
      {"a chat of a space", [](const fs::path&) { return proto::WorkspaceTarget{"c-space", std::nullopt, std::nullopt}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavik::testing::TempDir tmp;
    HomeGuard home_guard(tmp / "home");
    const fs::path project = tmp / "home" / "proj";
    git_init(project);
    fs::create_directories(project / "sub");
    std::weak_ptr<store::DocsStore> store;
    fs::path data;
    HangingGit git(tmp / "bin");
    const proto::WorkspaceTarget target = c.target(project);
    {
      testing::MethodFixture engine;
      data = engine.data_dir();
      store = engine.services().docs_store;
      auto& host = *engine.services().workspace;
      const std::string& device = engine.services().device_id;
      ASSERT_TRUE(host.create_space("s-here", device, project.string(), std::nullopt, true));
      ASSERT_TRUE(host.import_chat_row(chat_row("c-space", device, (project / "sub").string(), "s-here")));
      git.arm();
      // The request holds the target and the services by reference: both
      // outlive it here (the runtime drops it, unanswered, as it stops).
      boost::asio::co_spawn(engine.runtime().executor(), resolve_workspace_target(engine.services(), target),
                            boost::asio::detached);
      git.wait_for_a_call();
    }
    EXPECT_TRUE(store.expired());
    EXPECT_EQ(open_files_under(data), std::vector<std::string>{});
    // The thread left behind ends once its git does; the next case (and
    // the process's exit) waits for that.
    git.release();
    EXPECT_TRUE(tavik::testing::eventually([&] {
      git.release();
      return !thread_named("workspace-targe");
    }));
  }
}

// A call left to run on the engine's runtime, unanswered, until the
// runtime drops it.
Task<void> call_unwaited(std::shared_ptr<rpc::RpcClient> client, std::string method, json::Value params) {
  (void)co_await client->call(std::move(method), std::move(params));
}

// An engine torn down while a file search of it waits for its folder's
// index (whose scan is held up in a folder inside, on a volume that stopped
// answering) has let go of its data: the search's thread holds the index
// pool and plain copies, none of the engine's services, so the documents
// store is closed and none of its files stays open for that thread to close.
TEST(EngineTeardown, LeavesNoStoreToAFileSearchWaitingOnItsIndex) {
  struct SearchCase {
    std::string name;
    std::string params;
  };
  const std::vector<SearchCase> cases = {
      {"a named search of a space", R"({"query":"needle","spaceId":"s-here"})"},
      {"a chat's recent paths", R"({"query":"","chatId":"c-space"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavik::testing::TempDir tmp;
    HomeGuard home_guard(tmp / "home");
    const fs::path project = tmp / "home" / "proj";
    git_init(project);
    auto hung = tavik::testing::HungFolder::make(project / "sub" / "volume");
    if (!hung) GTEST_SKIP() << "mounting a file system of our own needs root and /dev/fuse";
    std::weak_ptr<store::DocsStore> store;
    fs::path data;
    {
      testing::MethodFixture engine;
      data = engine.data_dir();
      store = engine.services().docs_store;
      auto& host = *engine.services().workspace;
      const std::string& device = engine.services().device_id;
      ASSERT_TRUE(host.create_space("s-here", device, project.string(), std::nullopt, true));
      ASSERT_TRUE(host.import_chat_row(chat_row("c-space", device, project.string(), "s-here")));
      auto client = std::make_shared<rpc::RpcClient>(
          rpc::memory_client(engine.runtime().executor(), engine.dispatcher()));
      boost::asio::co_spawn(engine.runtime().executor(),
                            call_unwaited(client, "SearchFiles", *json::parse(c.params)),
                            boost::asio::detached);
      // The search's thread waits for the scan, which waits in the volume
      // until it is released.
      ASSERT_TRUE(tavik::testing::eventually([] { return thread_named("file-search"); }))
          << "the search never started its thread";
    }
    EXPECT_TRUE(store.expired());
    EXPECT_EQ(open_files_under(data), std::vector<std::string>{});
    // The scan ends once the volume answers; the search's thread with it.
    hung->release();
    EXPECT_TRUE(tavik::testing::eventually([] { return !thread_named("file-search"); }));
  }
}

// An engine torn down while the snapshot of a turn's checkout waits on a
// git that stopped answering has let go of its data: the teardown ends that
// git and waits for the snapshot's thread, which held the checkout diffs'
// service and with it the registry and its store.
TEST(EngineTeardown, LeavesNoStoreToATurnSnapshotWaitingOnGit) {
  tavik::testing::TempDir tmp;
  HomeGuard home_guard(tmp / "home");
  const fs::path project = tmp / "home" / "proj";
  git_init(project);
  std::weak_ptr<store::DocsStore> store;
  fs::path data;
  HangingGit git(tmp / "bin");
  {
    testing::MethodFixture engine;
    data = engine.data_dir();
    store = engine.services().docs_store;
    git.arm();
    engine.services().diff_sync->note_turn_start("c-turn", project.string());
    git.wait_for_a_call();
  }
  EXPECT_TRUE(store.expired());
  EXPECT_EQ(open_files_under(data), std::vector<std::string>{});
  git.release();
  EXPECT_TRUE(tavik::testing::eventually([&] {
    git.release();
    return !thread_named("turn-snapshot");
  }));
}

}  // namespace
}  // namespace tavik::engine
