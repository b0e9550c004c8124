// The engine's stored settings files found damaged, of another version or
// with a folder in their place: the store opens on what still reads, the
// file as it was found is kept beside it before the next save of one
// space's change replaces it, and the log says where.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "engine/harness/registry.hpp"
#include "engine/project_actions/project_actions.hpp"
#include "engine/repos/repo_config.hpp"
#include "engine/repos/worktree_settings.hpp"
#include "engine/run/keep_running.hpp"
#include "harness/mock/mock_harness.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

// Puts a damaged settings file into an empty folder, lets one of the stores open it and save a
// change, and then looks at what is on disk and in the log. Each Damage row brings the file's
// name, its content, the function that opens and saves, and the texts the new file must hold; the
// single parameterized test runs every row. This constant is a marker that a row's content is
// compared with: it stands for a folder in the file's place and is never written as content.
constexpr std::string_view kFolder = "<a folder>";

// Three spaces' verification policies.
constexpr std::string_view kRepoConfig = R"({"version":1,"spaces":{
  "s1":{"verification":{"instructions":"policy of s1","mode":"agent_guided"}},
  "s2":{"verification":{"instructions":"policy of s2","mode":"agent_guided"}},
  "s3":{"verification":{"instructions":"policy of s3","commands":[{"label":"Tests","command":"make test"}]}}}})";

// Two spaces' actions; the first space's root is the one the test saves in.
constexpr std::string_view kProjectActions = R"({"version":1,"projects":{
  "s1":{"projectRoot":"/projects/app","actions":[
    {"id":"build","name":"Build","command":"make build","icon":"build","runOnWorktreeCreate":false}]},
  "s2":{"projectRoot":"/projects/site","actions":[
    {"id":"serve","name":"Serve","command":"npm run serve","icon":"play","runOnWorktreeCreate":true},
    {"id":"lint","name":"Lint","command":"npm run lint","icon":"lint","runOnWorktreeCreate":false}]}}})";

// Replaces the first match only. That is what makes replaced(kRepoConfig, "1", "2") change the
// version and leave "s1" alone, since the version's 1 comes first in the text. `from` must occur:
// otherwise find returns npos and replace throws std::out_of_range.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

// Edits s1 alone, so texts of other spaces can be in the saved file only if they were read from
// the damaged one. A failed ASSERT ends just this helper, and the test's own checks still run.
void save_repo_config(const fs::path& dir) {
  auto store = RepoConfigStore::open(dir);
  ASSERT_TRUE(store) << store.error().display();
  const proto::VerificationChange change(proto::RepositoryVerificationUpdate{"edited policy of s1", {}, {}});
  auto saved = (*store)->save_local("s1", proto::Space{}, change, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().display();
}

void save_project_action(const fs::path& dir) {
  auto store = ProjectActionsStore::open(dir);
  ASSERT_TRUE(store) << store.error().display();
  // Id and path match the stored entry of s1. With no action id given, the new action is expected
  // beside the old one: the row with the missing icon looks for both "make build" and "make test".
  proto::Space space;
  space.id = "s1";
  space.path = "/projects/app";
  auto saved =
      (*store)->upsert(space, std::nullopt, {"Test", "make test", proto::ProjectActionIcon::Test, false});
  ASSERT_TRUE(saved) << saved.error().display();
}

void save_harness_prefs(const fs::path& dir) {
  HarnessRegistry registry;
  registry.register_harness(harness::mock::make_mock_harness());
  registry.load_prefs(dir);
  // Default title settings are enough to cause a save. The row for this file lists no texts to
  // keep, so only the copy set aside and the log are checked.
  ASSERT_TRUE(registry.set_title_settings({}));
}

// Setting the preference is asynchronous, so the function brings its own runtime and waits for the
// result before it returns.
void save_worktree_settings(const fs::path& dir) {
  tavik::testing::Runtime rt;
  auto prefs = WorktreePreferences::open(dir, dir / "worktrees", std::nullopt);
  auto saved = rt.run(prefs->set(false, std::nullopt));
  ASSERT_TRUE(saved) << saved.error().display();
}

// The value true is also the text that the row for this file looks for after the save.
void save_background_settings(const fs::path& dir) {
  auto saved = keep_running::save(dir, true);
  ASSERT_TRUE(saved) << saved.error().display();
}

struct Damage {
  std::string name;
  std::string file;
  std::string found;  // kFolder: a folder holding one file
  // Has to both open the store and save through it, because the test looks at the disk only after
  // this one call.
  std::function<void(const fs::path& dir)> open_and_save;
  // Texts the file holds after the save: the change, and every entry of
  // another space that still read.
  std::vector<std::string> kept;
};

// Lets GoogleTest print a row by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Damage& d) { return out << d.name; }

class StoredSettingsDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(StoredSettingsDamage, WhatDidNotReadIsKeptAndWhatDidIsSaved) {
  const Damage& damage = GetParam();
  tavik::testing::TempDir dir;
  const fs::path file = dir / damage.file;
  // The file inside shows later that the folder was set aside with its content, not just created
  // anew under the other name.
  if (damage.found == kFolder) {
    fs::create_directory(file);
    tavik::testing::write_file(file / "inside", "x");
  } else {
    tavik::testing::write_file(file, damage.found);
  }
  // Capturing starts before the store is opened, so a message logged during the opening is caught
  // as well as one logged by the save.
  tavik::testing::LogCapture logs;
  damage.open_and_save(dir.path());

  // concat appends to the file's name, so "background.json" becomes "background.json.unreadable"
  // in the same folder; the / operator would have named a child of it.
  const fs::path aside = fs::path(file).concat(".unreadable");
  if (damage.found == kFolder) {
    EXPECT_EQ(base::read_file(aside / "inside").value_or("<missing>"), "x");
  } else {
    // The comparison covers the whole content, since the copy must be the file as found and not a
    // repaired form. The "<missing>" fallback makes an absent copy fail with a readable message.
    EXPECT_EQ(base::read_file(aside).value_or("<missing>"), damage.found) << "the file as it was found is lost";
  }
  bool told = false;
  // One event with this path is enough, whatever else is logged.
  for (const auto& event : logs.events()) told = told || event.field("kept_at") == aside.string();
  EXPECT_TRUE(told) << "the log does not say where the file is kept";
  const std::string saved = base::read_file(file).value_or("<missing>");
  for (const std::string& text : damage.kept) EXPECT_NE(saved.find(text), std::string::npos) << text << "\n" << saved;
}

// How much survives depends on where the damage sits. An unknown mode in s2 costs only that space,
// so s3's texts are still expected; a missing icon costs only the lint action, and serve in the
// same space stays. Another version, a cut-off file or a folder leaves just the new change to look
// for. The cut takes off the last five characters, "]}}}}", so the command list and every object
// around it stay open and the text is no longer valid JSON.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoredSettingsDamage,
    ::testing::Values(
        // A mode a newer build knows, in one space.
        Damage{"RepoConfigUnknownMode", "repo-config.json",
               replaced(kRepoConfig, R"("policy of s2","mode":"agent_guided")", R"("policy of s2","mode":"auto_on_commit")"),
               save_repo_config, {"edited policy of s1", "policy of s3", "make test"}},
        Damage{"RepoConfigOfAnotherVersion", "repo-config.json", replaced(kRepoConfig, "1", "2"), save_repo_config,
               {"edited policy of s1"}},
        Damage{"RepoConfigCutOff", "repo-config.json", std::string(kRepoConfig.substr(0, kRepoConfig.size() - 5)),
               save_repo_config, {"edited policy of s1"}},
        Damage{"RepoConfigAFolder", "repo-config.json", std::string(kFolder), save_repo_config,
               {"edited policy of s1"}},
        Damage{"ProjectActionLacksItsIcon", "project-actions.json",
               replaced(kProjectActions, R"("icon":"lint",)", ""), save_project_action,
               {R"("make build")", R"("make test")", R"("/projects/site")", R"("npm run serve")"}},
        Damage{"ProjectActionsOfAnotherVersion", "project-actions.json", replaced(kProjectActions, "1", "2"),
               save_project_action, {R"("make test")"}},
        Damage{"ProjectActionsAFolder", "project-actions.json", std::string(kFolder), save_project_action,
               {R"("make test")"}},
        Damage{"HarnessPrefsGarbled", "harness-prefs.json", R"({"disabled":"codex"})", save_harness_prefs, {}},
        Damage{"WorktreeSettingsGarbled", "worktree-settings.json", "{\"useCustomDirectory\":tru", save_worktree_settings,
               {}},
        Damage{"BackgroundSettingsAFolder", "background.json", std::string(kFolder), save_background_settings,
               {"true"}}),
    [](const ::testing::TestParamInfo<Damage>& row) { return row.param.name; });

}  // namespace
}  // namespace tavik::engine
