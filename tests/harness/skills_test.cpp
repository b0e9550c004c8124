/*
 * Plants skill folders in a temporary directory and checks what discover_at, folders and discover
 * make of them. A test builds a Layout, writes SKILL.md files through write_skill (wrapped by
 * matter where front matter is wanted), runs the search and compares the names, or one record
 * picked out by find. The home folder and the working directory are passed in, so the user's own
 * skills stay out of the results; the last test sets HOME instead, as discover takes no home
 * argument.
 */
#include "harness/skills.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <pthread.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::harness::skills {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed and complete before a search starts. Binary
// mode keeps CRLF line ends and stray bytes just as the tests spell them.
void write_skill(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  std::ofstream(dir / "SKILL.md", std::ios::binary) << text;
}

// The yaml must end with its own newline, because the closing marker is appended directly. An
// empty yaml gives "---\n---\nDo the thing.\n", which is front matter without content.
std::string matter(const std::string& yaml, const std::string& body = "Do the thing.\n") {
  return "---\n" + yaml + "---\n" + body;
}

// Keeps the order of the result, so a comparison with a literal list checks the sorting as well as
// the contents.
std::vector<std::string> names(const std::vector<HarnessSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

// Returns a pointer into the given vector, or null when no skill has the name. Called on a
// temporary result, the pointer holds only until the end of that full expression.
const HarnessSkill* find(const std::vector<HarnessSkill>& skills, std::string_view name) {
  for (const auto& s : skills)
    if (s.name == name) return &s;
  return nullptr;
}

// A home folder and, elsewhere, a repository with a working directory three
// levels below its root.
struct Layout {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  testing::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path outside = tmp / "work";
  fs::path repo = outside / "repo";
  fs::path cwd = repo / "a" / "b" / "c";
  Layout() {
    fs::create_directories(home);
    fs::create_directories(cwd);
    // An empty .git folder is enough to mark the repository root, where the climb from cwd has to
    // end.
    fs::create_directories(repo / ".git");
  }
};

TEST(Skills, NoFoldersAnywhere) {
  Layout l;
  testing::LogCapture logs;
  EXPECT_TRUE(discover_at(false, l.cwd, l.home).empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST(Skills, SkipFoldersSearchesNothing) {
  Layout l;
  write_skill(l.home / ".agents/skills/deploy", "x");
  write_skill(l.cwd / ".agents/skills/local", "x");
  // Both skills are there to be found, as the next call shows, so the empty result comes from the
  // flag alone.
  EXPECT_TRUE(discover_at(true, l.cwd, l.home).empty());
  EXPECT_EQ(names(discover_at(false, l.cwd, l.home)), (std::vector<std::string>{"deploy", "local"}));
}

TEST(Skills, ProjectFoldersStopAtTheRepositoryRoot) {
  Layout l;
  write_skill(l.cwd / ".agents/skills/here", "x");
  write_skill(l.repo / "a/b/.codex/skills/parent", "x");
  write_skill(l.repo / "a/.agents/skills/grandparent", "x");
  write_skill(l.repo / ".agents/skills/root", "x");
  // Sits one level above the repository root and is the one skill missing from the expected names.
  write_skill(l.outside / ".agents/skills/above", "x");
  write_skill(l.home / ".codex/skills/home", "x");
  EXPECT_EQ(names(discover_at(false, l.cwd, l.home)),
            (std::vector<std::string>{"grandparent", "here", "home", "parent", "root"}));

  // The order matters, since a later folder wins over an earlier one: home first, then from the
  // root down to cwd, with .agents before .codex at each level. That makes 2 + 4 * 2 = 10 entries.
  // Folders that don't exist are listed too, such as the home's .agents/skills here.
  auto folders_searched = folders(l.cwd, l.home);
  const std::vector<fs::path> want = {
      l.home / ".agents/skills",     l.home / ".codex/skills",     l.repo / ".agents/skills",
      l.repo / ".codex/skills",      l.repo / "a/.agents/skills",  l.repo / "a/.codex/skills",
      l.repo / "a/b/.agents/skills", l.repo / "a/b/.codex/skills", l.cwd / ".agents/skills",
      l.cwd / ".codex/skills"};
  EXPECT_EQ(folders_searched, want);
}

// With no .git on the way up, the home folder ends the climb. It passes three levels (daily,
// notes, home) with two folders each, and the home list adds two more, which gives 8.
TEST(Skills, OutsideARepositoryTheClimbStopsAtHome) {
  Layout l;
  const fs::path cwd = l.home / "notes" / "daily";
  fs::create_directories(cwd);
  write_skill(l.home / "notes/.agents/skills/journal", "x");
  write_skill(l.tmp / ".agents/skills/above-home", "x");
  EXPECT_EQ(names(discover_at(false, cwd, l.home)), (std::vector<std::string>{"journal"}));
  // The home folder's own skills folders come once from the home list and
  // once more from the climb, which ends there.
  EXPECT_EQ(folders(cwd, l.home).size(), 2u + 3u * 2u);
}

TEST(Skills, RecordsFromFrontMatter) {
  Layout l;
  const fs::path skills = l.home / ".agents/skills";
  write_skill(skills / "deploy", "Deploy the app.\n");
  // YAML reads 12 as a number, not as text, so the folder's name stays.
  write_skill(skills / "numbered", matter("name: 12\ndescription: a number for a name\n"));
  write_skill(skills / "renamed", matter("name: release-notes\ndescription: \"  Writes notes.  \"\n"));
  // The quotes make this a string rather than a boolean, so the skill keeps the default and stays
  // invocable.
  write_skill(skills / "quoted", matter("user-invocable: \"false\"\n"));
  write_skill(skills / "hidden", matter("user-invocable: false\ndescription: |\n  Only for agents.\n"));
  write_skill(skills / "crlf", "---\r\nname: windows\r\ndescription: CRLF lines\r\n---\r\nbody\r\n");
  // Front matter that is a list has no keys to read. The skill is still kept, under its folder's
  // name.
  write_skill(skills / "list", matter("- just\n- a list\n"));
  write_skill(skills / "empty", matter(""));
  // The !!str tag turns 42 into text, so it does serve as a name, unlike the bare 12 above. A list
  // as the description counts as no description.
  write_skill(skills / "typed", matter("name: !!str 42\ndescription: [not, text]\nuser-invocable: yes\n"));

  auto found = discover_at(false, l.cwd, l.home);
  EXPECT_EQ(names(found), (std::vector<std::string>{"42", "deploy", "empty", "hidden", "list", "numbered",
                                                     "quoted", "release-notes", "windows"}));
  const auto* deploy = find(found, "deploy");
  ASSERT_TRUE(deploy);
  // The text of a file without front matter is not taken as its description, which stays empty.
  EXPECT_EQ(*deploy, (HarnessSkill{"deploy", (skills / "deploy/SKILL.md").string(), "", std::nullopt, true}));
  EXPECT_EQ(find(found, "numbered")->description, "a number for a name");
  EXPECT_EQ(find(found, "release-notes")->description, "Writes notes.");
  EXPECT_TRUE(find(found, "quoted")->user_invocable);
  EXPECT_FALSE(find(found, "hidden")->user_invocable);
  EXPECT_EQ(find(found, "hidden")->description, "Only for agents.");
  EXPECT_EQ(find(found, "windows")->description, "CRLF lines");
  EXPECT_EQ(find(found, "42")->description, "");
  // "yes" is no boolean in YAML 1.2.
  EXPECT_TRUE(find(found, "42")->user_invocable);
}

TEST(Skills, InvalidFilesAreLeftOutQuietly) {
  Layout l;
  const fs::path skills = l.home / ".agents/skills";
  testing::LogCapture logs;
  // The size limit is inclusive: a file of exactly kMaxSkillFile bytes is read, and one byte more
  // leaves the skill out.
  write_skill(skills / "limit", std::string(kMaxSkillFile, 'a'));
  write_skill(skills / "over", std::string(kMaxSkillFile + 1, 'a'));
  write_skill(skills / "unclosed", "---\nname: unclosed\n");
  write_skill(skills / "broken", matter("name: [unclosed\n"));
  // A lone 0xE9 byte followed by a newline is not valid UTF-8.
  write_skill(skills / "latin1", "caf\xe9\n");
  // A name that is text but not acceptable drops the skill; there is no falling back to the
  // folder's name, as there is for a number.
  write_skill(skills / "spaced", matter("name: two words\n"));
  // Without front matter the folder's name becomes the skill's, and one with a control character
  // is refused.
  write_skill(skills / "ctl\x01dir", "x");
  fs::create_symlink(l.tmp / "nowhere", skills / "dangling");
  fs::create_directories(skills / "folder/SKILL.md");  // a directory by that name is searched, not read
  write_skill(skills / "folder/SKILL.md/inner", "x");
  EXPECT_EQ(names(discover_at(false, l.cwd, l.home)), (std::vector<std::string>{"inner", "limit"}));
  EXPECT_TRUE(logs.events().empty());
}

// Front matter from a cloned repository may hold anything: very long plain
// numbers, words and number-like texts are read (a number for a name leaves
// the folder's name, a number for a description none) without a matcher
// that recurses per character, even on a thread with a small stack.
TEST(Skills, HostileFrontMatterIsReadOnASmallStack) {
  const std::string digits(100'000, '7');
  struct Case {
    std::string value;
    bool text;  // read as a string, not as a number
  };
  // A false in the second member also covers infinities, NaN, null and booleans, since whatever is
  // not text is treated alike. Several entries differ from a number by little: a trailing "x", a
  // "g" after hex digits, an exponent without digits or a sign before ".nan" makes the whole value
  // text.
  const std::vector<Case> cases = {
      {digits, false},
      {"-" + digits, false},
      {digits + ".5e3", false},
      {"." + digits, false},
      {digits + "." + std::string(50'000, '3') + "E-" + std::string(50'000, '9'), false},
      {"0x" + std::string(100'000, 'f'), false},
      {"0o" + std::string(100'000, '7'), false},
      {std::string(100'000, 'w'), true},
      {digits + "x", true},
      {"0x" + std::string(100'000, 'f') + "g", true},
      {digits + "." + std::string(50'000, '3') + "e", true},
      {"1e5e5", true},
      {".", true},
      {"+", true},
      {"0x", true},
      {".inf", false},
      {"-.Inf", false},
      {".NaN", false},
      {"+.nan", true},
      {"~", false},
      {"Null", false},
      {"TRUE", false},
      {"yes", true},
  };
  for (std::string_view key : {"name", "description"}) {
    for (const Case& c : cases) {
      Layout l;
      write_skill(l.home / ".agents/skills/hostile", matter(std::string(key) + ": " + c.value + "\n"));
      std::vector<HarnessSkill> found;
      // 512 KiB, the stack of a secondary thread on some systems.
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 512 * 1024);
      // A lambda converts to the plain function pointer pthread_create wants only if it captures
      // nothing, so its inputs and its output travel through this struct.
      struct Work {
        const Layout* l;
        std::vector<HarnessSkill>* found;
      } work{&l, &found};
      pthread_t thread;
      ASSERT_EQ(pthread_create(
                    &thread, &attr,
                    [](void* arg) -> void* {
                      auto* w = static_cast<Work*>(arg);
                      *w->found = discover_at(false, w->l->cwd, w->l->home);
                      return nullptr;
                    },
                    &work),
                0);
      // The thread works on l, found and work through pointers to these locals, so it must end
      // before found is read and before the loop body destroys them.
      pthread_join(thread, nullptr);
      pthread_attr_destroy(&attr);
      const std::string shown = c.value.substr(0, 24);
      ASSERT_EQ(found.size(), 1u) << key << ": " << shown;
      if (key == "name") {
        // Text is kept whole as the name, even at 100,000 characters; anything else leaves the
        // folder's name.
        EXPECT_EQ(found[0].name, c.text ? c.value : "hostile") << shown;
      } else {
        EXPECT_EQ(found[0].name, "hostile");
        EXPECT_EQ(found[0].description, c.text ? c.value : "") << shown;
      }
    }
  }
}

TEST(Skills, LaterFoldersReplaceEarlierOnes) {
  Layout l;
  write_skill(l.home / ".codex/skills/shared", matter("description: home\n"));
  write_skill(l.repo / ".agents/skills/shared", matter("description: repository\n"));
  write_skill(l.cwd / ".agents/skills/both", matter("description: agents\n"));
  write_skill(l.cwd / ".codex/skills/both", matter("description: codex\n"));
  auto found = discover_at(false, l.cwd, l.home);
  EXPECT_EQ(find(found, "shared")->description, "repository");
  EXPECT_EQ(find(found, "both")->description, "codex");
  // Within one folder the smaller sibling is searched last and wins.
  write_skill(l.home / ".agents/skills/a", matter("name: dup\ndescription: from a\n"));
  write_skill(l.home / ".agents/skills/b", matter("name: dup\ndescription: from b\n"));
  EXPECT_EQ(find(discover_at(false, l.cwd, l.home), "dup")->description, "from a");
}

TEST(Skills, DepthLimitAndLinkCycles) {
  Layout l;
  const fs::path skills = l.home / ".agents/skills";
  fs::path deep = skills;
  // Builds one chain of folders, d1/d2/.../d13, with a skill at level 12 and another at level 13.
  // The first is still found, the second is too deep.
  for (int i = 1; i <= 13; ++i) {
    deep /= "d" + std::to_string(i);
    if (i == 12) write_skill(deep, matter("name: twelve\n"));
    if (i == 13) write_skill(deep, matter("name: thirteen\n"));
  }
  write_skill(skills / "loop", matter("name: looped\n"));
  // The link leads back to the folder that holds it, so loop/back/loop/back could go on without
  // end. The search must finish and list the skill once.
  fs::create_directory_symlink(skills, skills / "loop" / "back");
  auto found = discover_at(false, l.cwd, l.home);
  EXPECT_EQ(names(found), (std::vector<std::string>{"looped", "twelve"}));
}

TEST(Skills, TheEntryBudgetIsSharedByAllFolders) {
  Layout l;
  const fs::path first = l.home / ".agents/skills";
  fs::create_directories(first);
  // Plain files count as entries, so these use up the whole budget in the first folder. The .codex
  // folder comes second and gets nothing, although its skill is valid; a budget per folder would
  // have found it.
  for (std::size_t i = 0; i < kEntryBudget; ++i) std::ofstream(first / ("f" + std::to_string(i)));
  write_skill(l.home / ".codex/skills/late", "x");
  EXPECT_TRUE(discover_at(false, l.cwd, l.home).empty());
}

TEST(Skills, DiscoverRunsOnTheBlockingPool) {
  Layout l;
  write_skill(l.home / ".agents/skills/deploy", "x");
  testing::ScopedEnv home("HOME", l.home.string());
  // Each side may still hold the other's executor once a result is handed
  // back: a job of the pool the runtime's, a task of the runtime a strand of
  // the pool. So the pool's jobs end first, then the runtime's tasks, and
  // the pool goes last.
  boost::asio::thread_pool blocking(1);
  testing::Runtime rt;
  auto found = rt.run(discover(blocking.get_executor(), l.cwd, false));
  auto skipped = rt.run(discover(blocking.get_executor(), l.cwd, true));
  blocking.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(names(*found), (std::vector<std::string>{"deploy"}));
  // Skipping counts as success: the result is present and holds an empty list.
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
}

}  // namespace
}  // namespace tavik::harness::skills
