// The registered repositories: "repos.json", adding, creating, cloning and
// listing, on real repositories and a bare origin reached by file://.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "engine/repos/repos.hpp"
#include "platform/subprocess.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

using tavik::testing::git_in;

void commit(const fs::path& dir, const std::string& message) {
  git_in(dir, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", message});
}

fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  commit(dir, "first");
  return dir;
}

// A bare repository with one commit on "main", and its file:// URL.
std::string make_origin(const fs::path& dir) {
  const auto work = make_repo(dir / "seed");
  git_in(dir, {"clone", "-q", "--bare", work.string(), (dir / "origin.git").string()});
  return "file://" + (dir / "origin.git").string();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReposRegistry, KeepsEachPathOnceWrittenWholeAndPrivate) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir / "data" / "nested", "device");
  EXPECT_TRUE(repos->load_paths().empty());
  ASSERT_TRUE(repos->register_path("/a/one"));
  ASSERT_TRUE(repos->register_path("/b/two"));
  ASSERT_TRUE(repos->register_path("/a/one"));
  EXPECT_EQ(read_text(repos->registry_path()), "[\n  \"/a/one\",\n  \"/b/two\"\n]");
  struct stat st {};
  ASSERT_EQ(::stat(repos->registry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another spelling of one folder is another entry.
  ASSERT_TRUE(repos->register_path("/a/one/"));
  EXPECT_EQ(repos->load_paths(), (std::vector<std::string>{"/a/one", "/b/two", "/a/one/"}));

  // Anything but an array of texts reads as empty, and the next
  // registration sets the damaged file aside, as found, before it writes
  // its own path.
  for (std::string damaged : {R"({"paths":["/x"]})", R"(["/x"] trailing)", R"(["/x", 3])", "[\"/x\"]\x01"}) {
    ASSERT_TRUE(base::write_file_atomic(repos->registry_path(), damaged));
    EXPECT_TRUE(repos->load_paths().empty()) << damaged;
    ASSERT_TRUE(repos->register_path("/c"));
    EXPECT_EQ(repos->load_paths(), (std::vector<std::string>{"/c"})) << damaged;
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(repos->registry_path().parent_path()))
      if (entry.path().filename().string().starts_with("repos.json.damaged-")) {
        aside.push_back(read_text(entry.path()));
        fs::remove(entry.path());
      }
    EXPECT_EQ(aside, std::vector<std::string>{damaged}) << "the damaged list was not kept";
  }
}

TEST(ReposRegistry, ConcurrentRegistrationsLoseNothing) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir.path(), "device");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(repos->register_path("/r/" + std::to_string(t) + "/" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  const auto paths = repos->load_paths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 80u);
}

TEST(AddRepo, ChecksTheFolderBeforeRegistering) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir / "data", "device");
  fs::create_directories(dir / "plain");
  const auto repo = make_repo(dir / "project");

  auto missing = repos->add_repo((dir / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such folder: " + (dir / "gone").string());
  auto plain = repos->add_repo((dir / "plain").string());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(), "Not a git repository: " + (dir / "plain").string());
  EXPECT_TRUE(repos->load_paths().empty());

  auto added = repos->add_repo(repo.string());
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->path, repo.string());
  EXPECT_EQ(added->name, "project");
  EXPECT_EQ(added->default_branch, "main");
  EXPECT_EQ(repos->load_paths(), (std::vector<std::string>{repo.string()}));
  // Another spelling is another entry, named the same.
  auto slashed = repos->add_repo(repo.string() + "/");
  ASSERT_TRUE(slashed) << slashed.error().display();
  EXPECT_EQ(slashed->name, "project");
  EXPECT_EQ(repos->load_paths().size(), 2u);
}

TEST(CreateRepo, MakesANamedRepositoryUnderTheDataFolder) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir / "data", "device");
  auto made = repos->create_repo("  my repo! ");
  ASSERT_TRUE(made) << made.error().display();
  const auto folder = dir / "data" / "repos" / "my-repo-";
  EXPECT_EQ(made->path, folder.string());
  EXPECT_EQ(made->name, "my-repo-");
  EXPECT_EQ(git_in(folder, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(repos->load_paths(), (std::vector<std::string>{folder.string()}));

  auto again = repos->create_repo("my repo!");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Already exists: " + folder.string());
  for (std::string bad : {"..", "   ", "---", "-.-"}) {
    auto refused = repos->create_repo(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().display(), "Invalid repository name") << bad;
  }
  // Slashes cannot lead out of the folder.
  auto slashed = repos->create_repo("../../escape");
  ASSERT_TRUE(slashed) << slashed.error().display();
  EXPECT_EQ(fs::path(slashed->path).parent_path(), dir / "data" / "repos");
  EXPECT_TRUE(repos->create_repo("_"));
}

TEST(CloneRepo, ClonesOnceAndAdoptsAnEarlierCloneOfTheSameRemote) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir / "data", "device");
  const std::string url = make_origin(dir.path());

  auto cloned = repos->clone_repo("  " + url + "// ", std::nullopt);
  ASSERT_TRUE(cloned) << cloned.error().display();
  const auto folder = dir / "data" / "repos" / "origin";
  EXPECT_EQ(cloned->path, folder.string());
  EXPECT_EQ(cloned->default_branch, "main");
  // The same remote written another way lands in the same folder and is
  // adopted as it is.
  auto adopted = repos->clone_repo(url.substr(0, url.size() - 4), std::nullopt);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_EQ(adopted->path, folder.string());
  EXPECT_EQ(repos->load_paths(), (std::vector<std::string>{folder.string()}));

  // A chosen parent; a parent that is no folder.
  fs::create_directories(dir / "mine");
  auto chosen = repos->clone_repo(url, (dir / "mine").string());
  ASSERT_TRUE(chosen) << chosen.error().display();
  EXPECT_EQ(chosen->path, (dir / "mine" / "origin").string());
  std::ofstream(dir / "file") << "x";
  auto not_folder = repos->clone_repo(url, (dir / "file").string());
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().display(), "No such folder: " + (dir / "file").string());
  // A folder of that name that is not a clone of it.
  fs::create_directories(dir / "other" / "origin");
  auto taken = repos->clone_repo(url, (dir / "other").string());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "Already exists: " + (dir / "other" / "origin").string());

  // git's own explanation, nothing registered.
  auto missing = repos->clone_repo("file://" + (dir / "nowhere.git").string(), (dir / "mine").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("git: ")) << missing.error().display();
  EXPECT_EQ(repos->load_paths().size(), 2u);
}

TEST(CloneRepo, RefusesSecretsInUrlsAndOptionsWithoutEchoingThem) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir / "data", "device");
  struct Case {
    std::string url;
    std::string want;
  };
  const std::string secret_refusal =
      "Clone URLs with a user name or password are not accepted; sign in through git's credential helper instead";
  const Case cases[] = {
      {"https://someone:s3cr3t-token@example.invalid/team/app.git", secret_refusal},
      {"https://s3cr3t-token@example.invalid/team/app", secret_refusal},
      {"HTTP://a:s3cr3t-token@example.invalid/app", secret_refusal},
      {"ssh://git:s3cr3t-token@example.invalid/app", secret_refusal},
      {"--upload-pack=touch /tmp/pwned", "Invalid clone URL"},
      {"   ", "Invalid clone URL"},
  };
  for (const auto& c : cases) {
    auto refused = repos->clone_repo(c.url, std::nullopt);
    ASSERT_FALSE(refused) << c.url;
    EXPECT_EQ(refused.error().display(), c.want) << c.url;
  }
  EXPECT_FALSE(fs::exists(dir / "data" / "repos"));
}

TEST(CloneRepo, RefusesControlCharactersInTheUrlAndTheParent) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir / "data", "device");
  const std::string url = make_origin(dir.path());
  fs::create_directories(dir / "mine");
  using namespace std::string_literals;
  struct Case {
    std::string url;
    std::optional<std::string> parent;
    std::string want;
  };
  const Case cases[] = {
      {url + "\0"s + (dir / "sentinel").string(), std::nullopt, "Invalid clone URL"},
      {url + "\n--upload-pack=touch", std::nullopt, "Invalid clone URL"},
      {url + "\x1b[2J", std::nullopt, "Invalid clone URL"},
      {url, (dir / "mine").string() + "\0"s + "/elsewhere", "Invalid parent folder"},
      {url, (dir / "mine").string() + "\t", "Invalid parent folder"},
  };
  for (const auto& c : cases) {
    auto refused = repos->clone_repo(c.url, c.parent ? std::optional<std::string_view>(*c.parent) : std::nullopt);
    ASSERT_FALSE(refused) << ::testing::PrintToString(c.url);
    EXPECT_EQ(refused.error().display(), c.want) << ::testing::PrintToString(c.url);
  }
  EXPECT_FALSE(fs::exists(dir / "data" / "repos"));
  EXPECT_TRUE(fs::is_empty(dir / "mine"));
  EXPECT_TRUE(repos->load_paths().empty());
}

TEST(ListRepos, ShowsTheRegisteredCheckoutsThatAnswerInOrder) {
  tavik::testing::TempDir dir;
  auto repos = Repos::create(dir / "data", "device");
  const auto b = make_repo(dir / "b");
  const auto a = make_repo(dir / "a");
  const auto gone = make_repo(dir / "gone");
  fs::create_directories(dir / "plain");
  git_in(a, {"checkout", "-q", "--detach"});
  for (const auto& p : {b, dir / "plain", gone, a}) ASSERT_TRUE(repos->register_path(p.string()));
  fs::remove_all(gone);

  const auto listed = repos->list_repos();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, b.string());
  EXPECT_EQ(listed[0].default_branch, "main");
  EXPECT_EQ(listed[1].path, a.string());
  EXPECT_EQ(listed[1].default_branch, "HEAD");
  // What is hidden stays registered.
  EXPECT_EQ(repos->load_paths().size(), 4u);
}

}  // namespace
}  // namespace tavik::engine
