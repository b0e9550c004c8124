// Ignore rules against git itself: for a tree of ignore files and paths,
// `git check-ignore --no-index` says which paths git ignores, and the rules
// and the walker must say the same.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/subprocess.hpp"
#include "search/ignore.hpp"
#include "search/walker.hpp"
#include "support/files.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::search {
namespace {

namespace fs = std::filesystem;

TEST(Wildmatch, GitPatternForms) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"*.o", "a.o", true},        {"*.o", "dir/a.o", false},   {"a?c", "abc", true},
      {"a?c", "a/c", false},       {"**/foo", "foo", true},     {"**/foo", "x/y/foo", true},
      {"a/**/b", "a/b", true},     {"a/**/b", "a/x/y/b", true}, {"a/**", "a/x/y", true},
      {"a/**", "a", false},        {"[abc].txt", "b.txt", true}, {"[!abc].txt", "b.txt", false},
      {"[a-c]x", "bx", true},      {"[", "[", true},            {"\\*", "*", true},
      {"a**b", "axxb", true},      {"a**b", "a/b", false},      {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
}

// What git ignores among `paths` below `repo`.
std::set<std::string> git_ignored(const fs::path& repo, const std::vector<std::string>& paths) {
  std::vector<std::string> args{"check-ignore", "--no-index"};
  args.insert(args.end(), paths.begin(), paths.end());
  // Run inside `repo`, git takes the relative paths as given and prints the ignored ones back
  // unchanged, so its lines compare directly with the caller's strings.
  auto out = platform::run_program("git", args, repo);
  std::set<std::string> ignored;
  if (!out) return ignored;
  std::string text = out->out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    // With no final newline `nl` is npos, and the oversized count makes `substr` take the rest of
    // the text. The break below must then come before `nl + 1`, which would wrap to 0 and start
    // the loop over.
    ignored.insert(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return ignored;
}

TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  testing::TempDir home;
  // Both variables lead away from the user's own git settings, whose global ignore rules would
  // otherwise change the answers. The file below is the global one git looks for under
  // XDG_CONFIG_HOME, and it is what ignores x.global.
  testing::ScopedEnv env_home("HOME", home.path().string());
  testing::ScopedEnv env_xdg("XDG_CONFIG_HOME", (home / "cfg").string());
  testing::write_file(home / "cfg/git/ignore", "*.global\n");
  testing::TempDir dir;
  const fs::path repo = fs::canonical(dir.path());
  testing::git_in(repo, {"init", "-q"});
  testing::write_file(repo / ".git/info/exclude", "excluded.txt\n");
  testing::write_file(repo / ".gitignore",
                      "# comment\n*.log\n!keep.log\n/top-only\nbuild/\ndocs/**/gen\n\\#hash\ntrailing  \n[ab]?.tmp\n");
  // "/anchored" is tied to the folder of its file: it takes src/anchored but not
  // src/deep/anchored, while "*.o" reaches down to src/deep/m.o.
  testing::write_file(repo / "src/.gitignore", "*.o\n!important.o\nlocal/\n/anchored\n");
  const std::vector<std::string> files = {
      "a.log",        "keep.log",       "src/x.log",     "top-only",        "src/top-only",   "build",
      "src/build",    "docs/a/b/gen",   "docs/gen",      "#hash",           "trailing",       "aa.tmp",
      "cz.tmp",       "src/m.o",        "src/important.o", "src/local",     "src/anchored",   "src/deep/anchored",
      "excluded.txt", "src/excluded.txt", "x.global",    "plain.txt",       "src/deep/m.o",
  };
  // Patterns ending in a slash, such as "build/", match folders only, so these must exist as
  // folders before git is asked.
  const std::set<std::string> dirs = {"build", "src/build", "src/local", "docs/a/b/gen"};
  for (const auto& f : files) {
    if (dirs.contains(f)) {
      fs::create_directories(repo / f);
    } else {
      testing::write_file(repo / f, "");
    }
  }
  const auto want = git_ignored(repo, files);
  // `git_ignored` gives an empty set when git cannot be run; stop here rather than compare every
  // path with that.
  ASSERT_FALSE(want.empty());
  const IgnoreStack top = IgnoreStack::for_folder(repo);
  const IgnoreStack src = top.with_folder(repo / "src", "src");
  for (const auto& f : files) {
    // Paths stay relative to the top of the repository for both stacks. src/deep has no rules file
    // of its own, so the stack for src serves it too.
    const IgnoreStack& rules = f.starts_with("src/") ? src : top;
    EXPECT_EQ(rules.ignored(f, dirs.contains(f)), want.contains(f)) << f;
  }
  // A walk started below the top reads the files above it.
  const IgnoreStack from_src = IgnoreStack::for_folder(repo / "src");
  // Here paths are relative to src. "x.log" is ignored only by the "*.log" in the repository's top
  // file, "m.o" by src's own.
  EXPECT_TRUE(from_src.ignored("m.o", false));
  EXPECT_TRUE(from_src.ignored("x.log", false));
  EXPECT_FALSE(from_src.ignored("important.o", false));

  // The walker hides what git ignores and never enters an ignored folder.
  std::set<std::string> walked;
  walk(repo, {}, [&](const WalkEntry& e) {
    walked.insert(e.relative);
    return WalkStep::Continue;
  });
  // The walk also reports folders that `files` does not list, such as src, so each listed path is
  // checked instead of comparing whole sets.
  for (const auto& f : files) EXPECT_EQ(walked.contains(f), !want.contains(f)) << f;
  EXPECT_FALSE(walked.contains(".git"));
}

TEST(IgnoreRules, GitignoreCountsOnlyInsideARepository) {
  testing::TempDir dir;
  testing::write_file(dir / ".gitignore", "*.log\n");
  testing::write_file(dir / ".ignore", "*.tmp\n");
  // The temporary folder must not itself lie inside a repository, or the first check would fail.
  const IgnoreStack rules = IgnoreStack::for_folder(fs::canonical(dir.path()));
  EXPECT_FALSE(rules.in_repository());
  EXPECT_FALSE(rules.ignored("a.log", false));
  EXPECT_TRUE(rules.ignored("a.tmp", false));

  // An empty ".git" folder (a sandbox leaves one behind as a mount point)
  // holds no repository: git looks past it, and so do the rules.
  fs::create_directories(dir / ".git");
  const IgnoreStack hollow = IgnoreStack::for_folder(fs::canonical(dir.path()));
  EXPECT_FALSE(hollow.in_repository());
  EXPECT_FALSE(hollow.ignored("a.log", false));
}

// A rules file that is a link is read through it, as it always was (git
// itself refuses a linked ".gitignore" in the working tree but follows a
// linked exclude file).
TEST(IgnoreRules, ALinkedRulesFileIsReadThroughTheLink) {
  testing::TempDir dir;
  const fs::path repo = fs::canonical(dir.path());
  testing::git_in(repo, {"init", "-q"});
  testing::write_file(repo / "rules/git", "*.log\n");
  testing::write_file(repo / "rules/dot", "*.tmp\n");
  testing::write_file(repo / "rules/exclude", "*.excluded\n");
  // A relative target is resolved from the link's own folder, which works here at the top; the
  // link in .git/info below takes an absolute one.
  fs::create_symlink("rules/git", repo / ".gitignore");
  fs::create_symlink("rules/dot", repo / ".ignore");
  // `git init` may have put a real exclude file here from its template, and a link cannot be made
  // over an existing name. The template may also have made no info folder, hence the next line.
  fs::remove(repo / ".git/info/exclude");
  fs::create_directories(repo / ".git/info");
  fs::create_symlink(repo / "rules/exclude", repo / ".git/info/exclude");
  const IgnoreStack rules = IgnoreStack::for_folder(repo);
  EXPECT_TRUE(rules.ignored("a.log", false));
  EXPECT_TRUE(rules.ignored("a.tmp", false));
  EXPECT_TRUE(rules.ignored("a.excluded", false));
  EXPECT_FALSE(rules.ignored("a.txt", false));
}

TEST(Walker, NeverFollowsLinksAndHonoursDepthAndFilters) {
  testing::TempDir dir;
  testing::TempDir outside;
  testing::write_file(outside / "secret", "");
  testing::write_file(dir / "a/b/c.txt", "");
  testing::write_file(dir / "skip/d.txt", "");
  fs::create_directory_symlink(outside.path(), dir / "a/out");
  std::set<std::string> seen;
  WalkOptions options;
  // Refusing to enter a folder does not hide it: "skip" is still reported, but skip/d.txt is not.
  options.enter_folder = [](const fs::path&, std::string_view relative) { return relative != "skip"; };
  walk(dir.path(), options, [&](const WalkEntry& e) {
    // The "@" proves a/out was reported as a link. Had it been followed, a/out/secret would be in
    // the set as well.
    seen.insert(e.relative + (e.type == EntryType::Symlink ? "@" : ""));
    return WalkStep::Continue;
  });
  EXPECT_EQ(seen, (std::set<std::string>{"a", "a/b", "a/b/c.txt", "a/out@", "skip"}));
  // Depth 1 is the root's direct children, so a/b and a/out drop out.
  options.max_depth = 1;
  seen.clear();
  walk(dir.path(), options, [&](const WalkEntry& e) {
    seen.insert(e.relative);
    return WalkStep::Continue;
  });
  EXPECT_EQ(seen, (std::set<std::string>{"a", "skip"}));
  std::atomic<bool> cancel{true};
  options.cancel = &cancel;
  options.max_depth = 100;
  std::string missing_error;
  // The cancel flag is already set, yet a root that does not exist still has its error reported
  // and the walk ends as Done.
  EXPECT_EQ(walk(dir.path() / "none", options, [](const WalkEntry&) { return WalkStep::Continue; },
                 [&](const WalkError& e) {
                   missing_error = e.message;
                   return true;
                 }),
            WalkEnd::Done);
  EXPECT_EQ(missing_error, "No such file or directory");
}

}  // namespace
}  // namespace tavik::search
