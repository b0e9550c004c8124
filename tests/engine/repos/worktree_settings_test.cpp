// Where worktrees go: the settings file, the environment override and the
// check of a chosen folder, on real folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.hpp"
#include "engine/repos/worktree_settings.hpp"
#include "json/json.hpp"
#include "support/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

struct Prefs {
  TempDir data;
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  tavik::testing::Runtime rt;

  fs::path file() const { return data / "worktree-settings.json"; }
  fs::path default_root() const { return home / ".vessik" / "worktrees"; }

  std::shared_ptr<WorktreePreferences> open(std::optional<fs::path> env = std::nullopt) {
    return WorktreePreferences::open(data.path(), default_root(), std::move(env));
  }
  EngineResult<WorktreeSettingsStatus> set(WorktreePreferences& prefs, bool use, std::optional<std::string> dir) {
    return rt.run(prefs.set(use, std::move(dir)));
  }
  std::string stored() const {
    auto text = base::read_file(file());
    return text ? *text : "<none>";
  }
};

std::string status_text(const WorktreeSettingsStatus& status) { return json::to_text(status); }

TEST(WorktreeSettings, LoadingCorrectsWhatCannotBeMeant) {
  struct Case {
    const char* file;  // nullptr: no file
    std::string want_settings;
  };
  const Case cases[] = {
      {nullptr, R"({"useCustomDirectory":false,"customDirectory":null})"},
      {"not json", R"({"useCustomDirectory":false,"customDirectory":null})"},
      {R"({"useCustomDirectory":true,"customDirectory":"relative/wt"})",
       R"({"useCustomDirectory":false,"customDirectory":null})"},
      {R"({"useCustomDirectory":true})", R"({"useCustomDirectory":false,"customDirectory":null})"},
      {R"({"useCustomDirectory":true,"customDirectory":"/w","useCustomDirectory":false})",
       R"({"useCustomDirectory":false,"customDirectory":null})"},
      // Switched off, a stored folder stays as read, whatever its form.
      {R"({"useCustomDirectory":false,"customDirectory":"rel","other":1})",
       R"({"useCustomDirectory":false,"customDirectory":"rel"})"},
      {R"({"useCustomDirectory":true,"customDirectory":"/srv/wt"})",
       R"({"useCustomDirectory":true,"customDirectory":"/srv/wt"})"},
  };
  for (const auto& c : cases) {
    Prefs p;
    if (c.file) std::ofstream(p.file()) << c.file;
    auto status = p.open()->status();
    EXPECT_EQ(json::to_text(status.settings), c.want_settings) << (c.file ? c.file : "no file");
    const std::string effective =
        status.settings.use_custom_directory ? *status.settings.custom_directory : p.default_root().string();
    EXPECT_EQ(status.effective_directory, effective);
    EXPECT_EQ(status.default_directory, p.default_root().string());
  }
}

TEST(WorktreeSettings, ChoosingAFolderCreatesItAndPersists) {
  Prefs p;
  auto prefs = p.open();
  auto chosen = p.set(*prefs, true, "  ~/trees/new  ");
  ASSERT_TRUE(chosen) << chosen.error().display();
  const fs::path made = fs::canonical(p.home / "trees" / "new");
  EXPECT_EQ(status_text(*chosen), R"({"settings":{"useCustomDirectory":true,"customDirectory":")" + made.string() +
                                      R"("},"defaultDirectory":")" + p.default_root().string() +
                                      R"(","effectiveDirectory":")" + made.string() +
                                      R"(","environmentOverride":null})");
  EXPECT_EQ(prefs->root(), made);
  // Nothing of the write check is left behind.
  EXPECT_TRUE(fs::is_empty(made));
  EXPECT_EQ(p.stored(), "{\n  \"useCustomDirectory\": true,\n  \"customDirectory\": \"" + made.string() + "\"\n}\n");
  EXPECT_EQ(fs::status(p.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A second engine reads the choice back.
  EXPECT_EQ(p.open()->root(), made);

  // Off while naming a folder keeps the stored one; off naming none forgets it.
  auto off = p.set(*prefs, false, "/somewhere/else");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->settings.custom_directory, made.string());
  EXPECT_EQ(prefs->root(), p.default_root());
  auto forgotten = p.set(*prefs, false, std::nullopt);
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(p.stored(), "{\n  \"useCustomDirectory\": false,\n  \"customDirectory\": null\n}\n");
}

TEST(WorktreeSettings, RefusalsChangeNothing) {
  Prefs p;
  auto prefs = p.open();
  ASSERT_TRUE(p.set(*prefs, true, (p.home / "kept").string()));
  const std::string before = p.stored();

  struct Case {
    std::optional<std::string> dir;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "Choose a worktree folder"},
      {"relative/folder", "Choose an absolute folder path on the selected device"},
      {"   ", "Choose an absolute folder path on the selected device"},
      {(p.home / "repo" / ".GIT" / "wt").string(), "Choose a folder outside Git's .git directory"},
      {"~/x/.git", "Choose a folder outside Git's .git directory"},
  };
  for (const auto& c : cases) {
    auto refused = p.set(*prefs, true, c.dir);
    ASSERT_FALSE(refused) << c.want;
    EXPECT_EQ(refused.error().display(), c.want);
  }
  // The .git checks come before anything is created.
  EXPECT_FALSE(fs::exists(p.home / "repo"));
  EXPECT_FALSE(fs::exists(p.home / "x"));

  // A link that leads into a .git folder is caught on its canonical form.
  fs::create_directories(p.home / "r" / ".git" / "inside");
  fs::create_directory_symlink(p.home / "r" / ".git" / "inside", p.home / "sneaky");
  auto linked = p.set(*prefs, true, (p.home / "sneaky").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "Choose a folder outside Git's .git directory");

  // A folder that cannot be made is an I/O failure.
  std::ofstream(p.home / "plainfile") << "x";
  auto blocked = p.set(*prefs, true, (p.home / "plainfile" / "wt").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), EngineError::Kind::Io);

  EXPECT_EQ(p.stored(), before);
  EXPECT_EQ(prefs->root(), fs::canonical(p.home / "kept"));
}

TEST(WorktreeSettings, EnvironmentOverrideWins) {
  Prefs p;
  std::ofstream(p.file()) << R"({"useCustomDirectory":true,"customDirectory":"/srv/wt"})";
  {
    ScopedEnv env("TAVIK_WORKTREES_DIR", "/fixed/trees");
    auto prefs = p.open(WorktreePreferences::environment_override_from_env());
    EXPECT_EQ(prefs->root(), fs::path("/fixed/trees"));
    auto status = prefs->status();
    EXPECT_EQ(status.effective_directory, "/fixed/trees");
    EXPECT_EQ(status.environment_override, "/fixed/trees");
    for (bool use : {true, false}) {
      auto refused = p.set(*prefs, use, "/any");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(), "Worktree location is controlled by TAVIK_WORKTREES_DIR on this device");
    }
  }
  ScopedEnv empty("TAVIK_WORKTREES_DIR", "");
  EXPECT_FALSE(WorktreePreferences::environment_override_from_env());
  EXPECT_EQ(p.open(WorktreePreferences::environment_override_from_env())->root(), fs::path("/srv/wt"));
}

}  // namespace
}  // namespace tavik::engine
