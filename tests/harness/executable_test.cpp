#include "harness/executable.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::executable {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Versions

TEST(SemVer, ParsesOnlyStrictVersions) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"0.146.0", true},        {"1.2.3-beta.1", true},   {"1.2.3+build.5", true},
      {"1.2.3-rc.1+exp.sha.5114f85", true},               {"1.2.3-0", true},
      {"1.2.3-x-y--z", true},   {"1.2.3+001", true},      {"18446744073709551615.0.0", true},
      {"1.2", false},           {"01.2.3", false},        {"1.02.3", false},
      {"1.2.3.4", false},       {"1.2.3-", false},        {"1.2.3+", false},
      {"1.2.3-01", false},      {"1.2.3-a..b", false},    {"1.2.3-a_b", false},
      {"v1.2.3", false},        {" 1.2.3", false},        {"", false},
      {"1..3", false},          {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SemVer::parse(c.text).has_value(), c.ok) << c.text;

  auto v = SemVer::parse("1.22.333-rc.1+exp.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"exp", "5"}));
  EXPECT_EQ(v->text(), "1.22.333-rc.1+exp.5");
  EXPECT_EQ(SemVer::parse("0.146.0")->text(), "0.146.0");
}

TEST(SemVer, PrecedenceOrder) {
  // Each version is lower than the next.
  const char* ascending[] = {"0.9.9",       "0.146.0-alpha", "0.146.0-alpha.1", "0.146.0-alpha.beta",
                             "0.146.0-beta", "0.146.0-beta.2", "0.146.0-beta.11", "0.146.0-rc.1",
                             "0.146.0",     "0.146.1",       "0.147.0",         "1.0.0",
                             "2.0.0",       "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemVer::parse(ascending[i]), b = *SemVer::parse(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b, a) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata takes no part in precedence, but the versions are not equal.
  auto built = *SemVer::parse("1.0.0+build.1"), plain = *SemVer::parse("1.0.0");
  EXPECT_TRUE((built <=> plain) == 0);
  EXPECT_NE(built, plain);
  EXPECT_GE(*SemVer::parse("0.146.0"), (SemVer{0, 146, 0}));
  EXPECT_LT(*SemVer::parse("0.145.99"), (SemVer{0, 146, 0}));
}

TEST(SemVer, FoundInPrintedText) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"codex-cli 0.146.0\n", "0.146.0"},
      {"v1.2.3", "1.2.3"},
      {"(1.2.3),", "1.2.3"},
      {"vv1.2.3", "1.2.3"},
      {"tool (v2.0.0-beta.1)", "2.0.0-beta.1"},
      {"1.2 01.2.3", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"", std::nullopt},
      {"version\t3.4.5\u00a09.9.9", "3.4.5"},
      {"build\u20035.6.7", "5.6.7"},  // an em space separates words too
      {"x\xff 7.8.9", "7.8.9"},
  };
  for (const auto& c : cases) {
    auto v = version_in_text(c.text);
    EXPECT_EQ(v ? std::optional(v->text()) : std::nullopt, c.want) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Paths

TEST(ExecutablePaths, SamePathComparesComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"/usr/bin", "/usr/bin", true},   {"/usr//bin/", "/usr/bin", true}, {"/usr/./bin", "/usr/bin", true},
      {"usr/bin", "/usr/bin", false},   {"./a", "a", false},               {"a/.", "a", true},
      {"/usr/bin", "/usr/sbin", false}, {"/", "//", true},                  {"/usr/bin/..", "/usr", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ExecutablePaths, DefaultSystemPath) {
  struct Case {
    std::optional<std::string_view> path;
    bool system;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"/usr/bin:/bin", true},
      {"::/usr/bin/:", true},
      {"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/snap/bin:/usr/games:/usr/local/games", true},
      {"/System/Cryptexes/App/usr/bin:/Library/Apple/usr/bin", true},
      {"/var/run/com.apple.security.cryptexd/codex.system/bootstrap/usr/bin:/usr/bin", true},
      {"/opt/homebrew/bin:/usr/bin", false},
      {"/usr/bin:/home/me/bin", false},
      {"usr/bin", false},
      {"/var/run/com.apple.security.cryptexd-other/bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_default_system_path(c.path), c.system) << c.path.value_or("<unset>");
}

TEST(ExecutablePaths, HomeOrCurrentDir) {
  {
    testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(home_or_current_dir(), fs::path("/home/someone"));
  }
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    testing::ScopedEnv home("HOME", value);
    EXPECT_EQ(home_or_current_dir(), fs::current_path());
  }
}

// ---------------------------------------------------------------------------
// Probing real executables

class ProbeTest : public ::testing::Test {
 protected:
  // A script that notes each run in `runs` and then does `body`.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    {
      std::ofstream out(p);
      out << "#!/bin/sh\necho run >> '" << (dir_ / (name + ".runs")).string() << "'\n" << body << "\n";
    }
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  int runs(const fs::path& script) {
    std::ifstream in(script.string() + ".runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  testing::TempDir dir_;
};

std::optional<std::string> text(const std::optional<SemVer>& v) { return v ? std::optional(v->text()) : std::nullopt; }

TEST_F(ProbeTest, ReadsTheVersionFromEitherStream) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"echo 'codex-cli 0.146.0'", "0.146.0"},
      {"echo 'tool v1.2.3' >&2", "1.2.3"},
      {"echo 'err 2.0.0' >&2; echo 'out 1.0.0'", "1.0.0"},  // standard output first
      {"echo 'no version here'", std::nullopt},
      // A version past the first 64 KiB of its stream is not seen.
      {"head -c 70000 /dev/zero | tr '\\0' x; echo ' 3.3.3'", std::nullopt},
      {"[ \"$1\" = --version ] && echo 4.5.6", "4.5.6"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto outcome = probe_version(script("tool" + std::to_string(i++), c.body));
    EXPECT_EQ(text(outcome.version), c.want) << c.body;
    EXPECT_FALSE(outcome.failed) << c.body;
  }
}

TEST_F(ProbeTest, UnsuccessfulExitGivesNoVersion) {
  auto outcome = probe_version(script("fails", "echo 1.2.3; exit 1"));
  EXPECT_FALSE(outcome.version);
  EXPECT_FALSE(outcome.failed);
  auto killed = probe_version(script("killed", "echo 1.2.3; kill -9 $$"));
  EXPECT_FALSE(killed.version);
  EXPECT_FALSE(killed.failed);
}

TEST_F(ProbeTest, AProgramThatCannotStartFails) {
  auto missing = probe_version(dir_ / "missing");
  EXPECT_TRUE(missing.failed);
  fs::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "1.2.3\n";
  EXPECT_TRUE(probe_version(not_executable).failed);
}

TEST_F(ProbeTest, AHangingProgramIsStoppedWithItsGroup) {
  // The helper it leaves running shares its group and is ended with it.
  fs::path pid_file = dir_ / "helper.pid";
  auto hanging = script("hangs", "sleep 300 & echo $! > '" + pid_file.string() + "'; echo 1.2.3; sleep 300");
  auto outcome = probe_version(hanging);
  EXPECT_TRUE(outcome.failed);
  EXPECT_FALSE(outcome.version);

  std::ifstream in(pid_file);
  pid_t helper = 0;
  ASSERT_TRUE(in >> helper);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {  // bounded: 5 s for init to reap it
    gone = ::kill(helper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "helper " << helper << " outlived the probe";
}

TEST_F(ProbeTest, HelpersLeftBehindAfterExitAreEnded) {
  // Exits at once but leaves a helper holding the output pipe open: the
  // group kill lets the output reach its end.
  auto leaves = script("leaves", "sleep 300 & echo 5.0.0");
  auto outcome = probe_version(leaves);
  EXPECT_EQ(text(outcome.version), "5.0.0");
  EXPECT_FALSE(outcome.failed);
}

// ---------------------------------------------------------------------------
// The cache

struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  VersionCache::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds by) const { *now += by; }
};

TEST_F(ProbeTest, AVersionIsCachedUntilTheFileChanges) {
  VersionCache cache;
  auto tool = script("codex", "echo 'codex-cli 0.146.0'");
  EXPECT_EQ(text(cache.version(tool)), "0.146.0");
  EXPECT_EQ(text(cache.version(tool)), "0.146.0");
  // The same file under a doubled slash is the same entry (a trailing one
  // makes a file's path unreadable on Linux).
  EXPECT_EQ(text(cache.version(tool.parent_path().string() + "//" + tool.filename().string())), "0.146.0");
  EXPECT_EQ(text(cache.version(tool.parent_path() / "." / tool.filename())), "0.146.0");
  EXPECT_EQ(runs(tool), 1);
  auto entry = cache.entry(tool);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->expires);
  EXPECT_EQ(entry->names.size(), 3u);

  // Rewritten with a different size: probed again, only the new entry kept.
  script("codex", "echo 'codex-cli 0.150.1'  ");
  EXPECT_EQ(text(cache.version(tool)), "0.150.1");
  EXPECT_EQ(runs(tool), 2);
  EXPECT_EQ(cache.entries_for(tool), 1u);
}

TEST_F(ProbeTest, AnswersWithoutVersionExpire) {
  FakeClock clock;
  VersionCache cache(clock.clock());
  auto failing = script("failing", "echo 1.2.3; exit 1");
  EXPECT_FALSE(cache.version(failing));
  EXPECT_FALSE(cache.version(failing));
  EXPECT_EQ(runs(failing), 1);
  clock.advance(59s);
  EXPECT_FALSE(cache.version(failing));
  EXPECT_EQ(runs(failing), 1);
  clock.advance(2s);
  EXPECT_FALSE(cache.version(failing));
  EXPECT_EQ(runs(failing), 2);
}

TEST_F(ProbeTest, FailedProbesAreRetriedSooner) {
  FakeClock clock;
  std::atomic<int> probes = 0;
  VersionCache cache(clock.clock(), [&](const fs::path&) {
    ++probes;
    return ProbeOutcome{std::nullopt, true};
  });
  auto tool = script("tool", "echo 1.0.0");
  EXPECT_FALSE(cache.version(tool));
  clock.advance(29s);
  EXPECT_FALSE(cache.version(tool));
  EXPECT_EQ(probes, 1);
  clock.advance(2s);
  EXPECT_FALSE(cache.version(tool));
  EXPECT_EQ(probes, 2);
}

TEST_F(ProbeTest, AMissingFileIsNeverRunNorCached) {
  VersionCache cache;
  EXPECT_FALSE(cache.version(dir_ / "missing"));
  EXPECT_EQ(cache.entries_for(dir_ / "missing"), 0u);
  EXPECT_FALSE(cache.version(std::string("bad\0path", 8)));
}

TEST_F(ProbeTest, ConcurrentCallersShareOneProbe) {
  VersionCache cache;
  auto slow = script("slow", "sleep 0.3; echo 9.8.7");
  std::vector<std::optional<SemVer>> answers(10);
  {
    std::vector<std::jthread> threads;
    for (auto& answer : answers) threads.emplace_back([&] { answer = cache.version(slow); });
  }
  for (const auto& a : answers) EXPECT_EQ(text(a), "9.8.7");
  EXPECT_EQ(runs(slow), 1);
}

TEST_F(ProbeTest, BinaryHintNamesTheVersion) {
  auto known = script("known", "echo 0.146.0");
  auto unknown = script("unknown", "echo none");
  EXPECT_EQ(binary_hint(known), known.string() + " (version 0.146.0)");
  EXPECT_EQ(binary_hint(unknown), unknown.string() + " (version unknown)");
}

}  // namespace
}  // namespace tavik::harness::executable
