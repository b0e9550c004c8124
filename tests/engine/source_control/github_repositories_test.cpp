// The organisation's GitHub repositories through the web service, against a
// loopback stand-in of it, with a real sign-in.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/auth/auth.hpp"
#include "engine/core/runtime.hpp"
#include "engine/source_control/github_repositories.hpp"
#include "support/model_provider.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kPath = "/api/desktop/github";
constexpr std::string_view kRepository =
    R"({"id":"r1","organizationId":"o1","installationId":"i1","githubRepoId":9,"owner":"acme","name":"widgets",)"
    R"("fullName":"acme/widgets","defaultBranch":"main","private":true,"connectedByUserId":"u1"})";

class GithubRepositories : public ::testing::Test {
 protected:
  GithubRepositories() : runtime_(Runtime::create(2).value()) {
    service_.start();
    service_.set_token("eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQ5MDAwMDAwMDB9.sig", "r2");
    std::ofstream(auth_dir_ / "session.json") << R"({"refreshToken":"r1","user":{"id":"u1","email":"a@b.c"},"orgId":"o1"})";
    auth_ = Auth::create(AuthSettings{auth_dir_.path(), service_.web_url() + "//"});
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }
  testing::ProviderRequest last() { return service_.requests_to(kPath).back(); }

  std::unique_ptr<Runtime> runtime_;
  testing::ModelProvider service_;
  testing::TempDir auth_dir_;
  std::shared_ptr<Auth> auth_;
};

TEST_F(GithubRepositories, RequestsAndAnswersOfTheSixOperations) {
  EXPECT_EQ(github_app::endpoint("https://x.test///"), "https://x.test/api/desktop/github");
  service_.set_web_reply_for("GET", std::string(kPath), 200,
                             R"({"role":"admin","canManage":true,"githubAppConfigured":true,"installations":[],"repositories":[)" +
                                 std::string(kRepository) + "]}");
  auto overview = run(github_app::overview(*auth_));
  ASSERT_TRUE(overview) << overview.error().display();
  ASSERT_EQ(overview->repositories.size(), 1u);
  EXPECT_EQ(overview->repositories[0].full_name, "acme/widgets");
  EXPECT_EQ(last().authorization, "Bearer eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQ5MDAwMDAwMDB9.sig");

  service_.set_web_reply_for("POST", std::string(kPath), 200, R"({"installUrl":"https://gh/install","expiresAt":5})");
  auto started = run(github_app::start_install(*auth_));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->install_url, "https://gh/install");
  EXPECT_EQ(last().body, R"({"action":"start_install"})");

  service_.set_web_reply_for("POST", std::string(kPath), 200, R"({"repositoryId":"r9"})");
  auto connected = run(github_app::connect_repo(*auth_, "i1", 42));
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, "r9");
  EXPECT_EQ(last().body, R"({"action":"connect_repo","installationId":"i1","githubRepoId":42})");

  service_.set_web_reply_for("GET", std::string(kPath), 200, R"({"repositories":[]})");
  ASSERT_TRUE(run(github_app::list_available_repos(*auth_, "a b&c")));
  EXPECT_EQ(last().query, "installationId=a+b%26c");

  service_.set_web_reply_for("DELETE", std::string(kPath), 200, "whatever");
  ASSERT_TRUE(run(github_app::disconnect_repo(*auth_, "r1")));
  EXPECT_EQ(last().method, "DELETE");
  EXPECT_EQ(last().body, R"({"repositoryId":"r1"})");

  service_.set_web_reply_for("PATCH", std::string(kPath), 200, R"({"repository":)" + std::string(kRepository) + "}");
  ASSERT_TRUE(run(github_app::update_repo_config(*auth_, "r1", {}, std::nullopt)));
  EXPECT_EQ(last().body, R"({"repositoryId":"r1"})");
  ASSERT_TRUE(run(github_app::update_repo_config(*auth_, "r1", proto::VerificationChange::null(),
                                                 proto::RepositoryOnboardingUpdate{true, std::nullopt})));
  EXPECT_EQ(last().body, R"({"repositoryId":"r1","verification":null,"onboarding":{"completed":true}})");
  ASSERT_TRUE(run(github_app::update_repo_config(
      *auth_, "r1", proto::VerificationChange(proto::RepositoryVerificationUpdate{"run tests", {}, std::nullopt}),
      std::nullopt)));
  EXPECT_EQ(last().body, R"({"repositoryId":"r1","verification":{"instructions":"run tests"}})");
}

TEST_F(GithubRepositories, FailuresInThePersonsWords) {
  service_.set_web_reply_for("GET", std::string(kPath), 500, "");
  EXPECT_EQ(run(github_app::overview(*auth_)).error().display(),
            "Could not load GitHub repositories (500). Please try again.");
  service_.set_web_reply_for("GET", std::string(kPath), 403, R"({"error":"Only admins can do that"})");
  EXPECT_EQ(run(github_app::overview(*auth_)).error().display(), "Only admins can do that");
  service_.set_web_reply_for("GET", std::string(kPath), 403, R"({"error":"   "})");
  EXPECT_EQ(run(github_app::overview(*auth_)).error().display(),
            "Could not load GitHub repositories (403). Please try again.");
  service_.set_web_reply_for("GET", std::string(kPath), 200,
                             R"({"role":"admin","githubAppConfigured":true,"installations":[],"repositories":[]})");
  EXPECT_TRUE(run(github_app::overview(*auth_)).error().display().starts_with("unexpected GitHub overview response: "));
  service_.set_web_reply_for("PATCH", std::string(kPath), 200, R"({"repo":{}})");
  EXPECT_TRUE(run(github_app::update_repo_config(*auth_, "r1", {}, std::nullopt))
                  .error()
                  .display()
                  .starts_with("unexpected repository config response: "));

  auth_->sign_out();
  EXPECT_EQ(run(github_app::connect_repo(*auth_, "i", 1)).error().display(), "signed out");
}

}  // namespace
}  // namespace tavik::engine
