#include "update/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/subprocess.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/apply.hpp"
#include "update/archive.hpp"
#include "update/release_server.hpp"
#include "update/update_fixture.hpp"
#include "update/version.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;

// Each hostile member is refused before anything is unpacked.
TEST(Archive, RefusesMembersThatCouldLeaveTheFolder) {
  TempDir dir;
  const fs::path src = dir / "src";
  testing::write_file(src / "top" / "tavik", "engine", 0755);
  struct Case {
    std::string name;
    std::function<void()> make;  // adds the hostile member under src
    std::vector<std::string> members;
    std::vector<std::string> options;
    std::string want;
  };
  const Case cases[] = {
      {"absolute path", [&] { testing::write_file(dir / "abs-target", "x"); }, {(dir / "abs-target").string()}, {"-P"},
       "has an absolute path"},
      {"dot-dot", [&] { testing::write_file(dir / "outside", "x"); }, {"top/../../outside"}, {"-P"}, "climbs out"},
      {"link outside", [&] { fs::create_symlink("../../../etc", src / "top" / "etc"); }, {"top"}, {}, "links outside"},
      {"absolute link", [&] { fs::create_symlink("/etc/passwd", src / "top" / "pw"); }, {"top"}, {}, "links to an absolute path"},
      {"setuid", [&] { testing::write_file(src / "top" / "su", "x", 04755); }, {"top"}, {}, "is setuid or setgid"},
      {"setgid", [&] { testing::write_file(src / "top" / "sg", "x", 02755); }, {"top"}, {}, "is setuid or setgid"},
      {"fifo", [&] { ::mkfifo((src / "top" / "pipe").c_str(), 0644); }, {"top"}, {}, "is a FIFO"},
      // Each link stays inside on its own; together they lead out.
      {"through a link",
       [&] {
         fs::create_symlink(".", src / "top" / "here");
         fs::create_directories(src / "top" / "d");
         fs::create_symlink("..", src / "top" / "d" / "up");
         testing::write_file(dir / "via" / "here" / "d" / "up" / "x", "x");
       },
       {"top/here", "top/d/up", "-C", (dir / "via").string(), "here/d/up/x"}, {"--transform=s,^here,top/here,"},
       "lies behind a link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove_all(src);
    testing::write_file(src / "top" / "tavik", "engine", 0755);
    c.make();
    const fs::path archive = dir / ("a" + std::to_string(n++) + ".tar.gz");
    testing::make_archive(src, c.members, archive, c.options);
    const fs::path dest = dir / ("out" + std::to_string(n));
    auto extracted = extract_archive(archive, dest, 1);
    ASSERT_FALSE(extracted) << c.name;
    EXPECT_NE(extracted.error().display().find(c.want), std::string::npos) << c.name << ": " << extracted.error().display();
    EXPECT_FALSE(fs::exists(dest)) << c.name;
  }
  // A sound archive, with a link that stays inside, lands in a fresh
  // owner-only folder.
  fs::remove_all(src);
  testing::write_file(src / "top" / "tavik", "engine", 0755);
  testing::write_file(src / "top" / "lib" / "x.so", "lib");
  fs::create_symlink("lib/x.so", src / "top" / "x.so");
  testing::make_archive(src, {"top"}, dir / "good.tar.gz");
  auto ok = extract_archive(dir / "good.tar.gz", dir / "good", 1);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(testing::read_text(dir / "good" / "tavik"), "engine");
  EXPECT_EQ(testing::read_text(dir / "good" / "x.so"), "lib");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "good").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that is there already is not unpacked into.
  EXPECT_FALSE(extract_archive(dir / "good.tar.gz", dir / "good", 1));
}

TEST(StagedBinary, AnswersItsVersionAsTheEngineDoes) {
  TempDir dir;
  struct Case {
    std::string script;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"echo 'tavik-engine 2.0.0'", true, ""},
      {"echo 'tavik 2.0.0'", true, ""},
      {"echo 'vessik 2.0.0'", true, ""},
      {"echo 'tavik-engine 2.0.1'", false,
       "staged binary reported \"tavik-engine 2.0.1\" (exit status: 0), expected \"vessik 2.0.0\""},
      {"echo 'tavik-engine 2.0.0'; exit 1", false, "(exit status: 1)"},
      {"exec sleep 60", false, "staged binary version check timed out"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "tavik", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto checked = check_staged_binary(dir / "tavik", "2.0.0", std::chrono::milliseconds(c.ok ? 30000 : 2000));
    EXPECT_EQ(checked.has_value(), c.ok) << c.script;
    if (!checked) {
      EXPECT_NE(checked.error().display().find(c.want), std::string::npos) << checked.error().display();
    }
  }
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace("TAVIK_RELEASES_URL", server.url());
    root = dir / "app";
    fs::create_directories(root);
  }
  // Serves version `v` of a fake engine and its manifest.
  LatestRelease serve(const std::string& v, const std::string& body = "exit 0") {
    const fs::path src = dir / ("src-" + v);
    testing::write_fake_engine(src / ("tavik-" + v) / "tavik", v, body);
    const fs::path archive = dir / headless_artifact(v);
    testing::make_archive(src, {"tavik-" + v}, archive);
    server.put("/" + headless_artifact(v), testing::read_text(archive));
    server.put("/manifest.json", testing::manifest_for(v, {{headless_artifact(v), archive}}));
    auto release = fetch_latest_from("", channel::Channel::Stable);
    EXPECT_TRUE(release);
    return *release;
  }
  ReleaseServer server;
  TempDir dir;
  fs::path root;
  std::optional<ScopedEnv> env_;
};

TEST_F(Staging, StagesAVerifiedVersionFolderAndReusesItWhileItMatches) {
  auto release = serve("0.0.9");
  auto staged = stage_headless("", release, root);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(*staged, root / "0.0.9");
  EXPECT_TRUE(version_folder_verified(*staged));
  // No scratch folder stays behind.
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().native().starts_with(".stage-"));

  const auto asked = server.requests().size();
  ASSERT_TRUE(stage_headless("", release, root));
  EXPECT_EQ(server.requests().size(), asked) << "a verified folder is used without the network";

  // A folder whose engine changed since is staged again from the feed.
  testing::write_fake_engine(root / "0.0.9" / "tavik", "0.0.9", "echo tampered");
  ASSERT_TRUE(stage_headless("", release, root));
  EXPECT_GT(server.requests().size(), asked);
  EXPECT_TRUE(version_folder_verified(root / "0.0.9"));
  EXPECT_EQ(testing::read_text(root / "0.0.9" / "tavik").find("tampered"), std::string::npos);

  ASSERT_TRUE(apply_headless(root, "0.0.9"));
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.9");
}

TEST_F(Staging, RefusesAReleaseItCannotVerify) {
  auto release = serve("0.0.9");
  release.manifest.files.begin()->second.sha256 = std::string(64, 'a');
  auto staged = stage_headless("", release, root);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().display().starts_with("checksum mismatch")) << staged.error().display();
  EXPECT_FALSE(fs::exists(root / "0.0.9"));

  // An archive whose engine answers another version is not installed.
  auto wrong = serve("0.0.10");
  testing::write_fake_engine(dir / "w" / "tavik-0.0.10" / "tavik", "0.0.11");
  testing::make_archive(dir / "w", {"tavik-0.0.10"}, dir / "w.tar.gz");
  server.put("/" + headless_artifact("0.0.10"), testing::read_text(dir / "w.tar.gz"));
  wrong.manifest.files.begin()->second = FileMeta{testing::file_sha256(dir / "w.tar.gz"), fs::file_size(dir / "w.tar.gz")};
  auto answered = stage_headless("", wrong, root);
  ASSERT_FALSE(answered);
  EXPECT_NE(answered.error().display().find("staged binary reported"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "0.0.10"));
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().native().starts_with(".stage-"));
}

TEST(Apply, SwitchesCurrentAndPrunesWhatNoProcessUses) {
  TempDir dir;
  const fs::path root = dir / "app";
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0"}) testing::write_fake_engine(root / v / "tavik", v);
  fs::create_directories(root / ".stage-1.5.0-1");
  auto missing = apply_headless(root, "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), (root / "9.9.9").string() + " is not a staged install");
  ASSERT_TRUE(apply_headless(root, "1.3.0"));
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "1.3.0");

  // A process still running from 1.0.0 keeps it.
  fs::copy_file("/bin/sleep", root / "1.0.0" / "sleep");
  testing::EngineLikeChild sleeper({(root / "1.0.0" / "sleep").string(), "60"});
  ASSERT_TRUE(testing::eventually_runs_from(root / "1.0.0"));
  auto removed = prune_installed_versions(root, 1, std::nullopt);
  EXPECT_EQ(removed, std::vector<std::string>{"1.1.0"});
  EXPECT_TRUE(fs::exists(root / "1.0.0"));
  EXPECT_TRUE(fs::exists(root / "1.2.0")) << "the newest older version is kept";
  EXPECT_TRUE(fs::exists(root / "1.4.0")) << "a newer version is never pruned";
  EXPECT_TRUE(fs::exists(root / ".stage-1.5.0-1"));
  removed = prune_installed_versions(root, 0, std::string("1.4.0"));
  EXPECT_EQ(removed, (std::vector<std::string>{"1.4.0", "1.2.0"}));
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().native().starts_with(".prune-"));
}

TEST(Apply, RestartsThroughTheUserServiceManager) {
  TempDir dir;
  testing::ServiceManagerStandIn systemctl(dir.path());
  ScopedEnv unit("TAVIK_SERVICE_UNIT", nullptr);
  ScopedEnv platform("TAVIK_DEVICE_PLATFORM", nullptr);
  ASSERT_TRUE(restart_service());
  EXPECT_EQ(systemctl.calls(), "--user restart --no-block tavik.service\n");
  EXPECT_EQ(systemctl_query("tavik-cloud.service"), std::vector<std::string>{"systemctl"});
  EXPECT_EQ(systemctl_action("tavik-cloud.service"), (std::vector<std::string>{"sudo", "-n", "systemctl"}));
  ScopedEnv cloud("TAVIK_DEVICE_PLATFORM", "cloud");
  ScopedEnv blank("TAVIK_SERVICE_UNIT", "  ");
  EXPECT_EQ(service_unit(), "tavik-cloud.service");
}

}  // namespace
}  // namespace tavik::update

namespace tavik::update {
namespace {

// Where systemd runs, the query the watchdog makes is one the real
// `systemctl --user` answers.
TEST(Apply, TheRealUserServiceManagerAnswersTheWatchdogsQuery) {
  if (!std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "systemd does not run here";
  auto query = systemctl_query("tavik.service");
  std::vector<std::string> args(query.begin() + 1, query.end());
  args.insert(args.end(), {"show", "tavik.service", "-p", "Job", "--value"});
  auto out = platform::run_program(query.front(), args);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success()) << out->err;
}

}  // namespace
}  // namespace tavik::update
