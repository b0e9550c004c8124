// The project actions store on a real data folder and real project folders:
// ids made from names, the one setup action of a project, the project's
// identity, the repository's own "tavik.json" offered for import, and the
// store file as it is written, read back, ignored or taken over from its
// earlier form.

#include "engine/project_actions/project_actions.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

using tavik::testing::write_file;
using tavik::testing::file_bytes;

// The defaults make a plain valid action, so a test names only what it is about; `setup` becomes
// the action's run_on_worktree_create.
proto::ProjectActionDraft draft(std::string name, std::string command = "make", bool setup = false) {
  return proto::ProjectActionDraft{std::move(name), std::move(command), proto::ProjectActionIcon::Build, setup};
}

// Gives each test its own temporary folder with a project in "app" and the store in "data". The
// space id "s1" is the key of the project in the store file, and space_.path is the root saved
// with it.
class ProjectActions : public ::testing::Test {
 protected:
  ProjectActions() {
    space_.id = "s1";
    space_.path = (tmp_.path() / "app").string();
    // Only the project folder is made here; the store's own folder is left to the store.
    fs::create_directories(space_.path);
  }
  // Called again after the file was rewritten on disk, this serves the new content, which the last
  // test relies on.
  std::shared_ptr<ProjectActionsStore> open() { return ProjectActionsStore::open(tmp_.path() / "data").value(); }
  fs::path file() const { return tmp_.path() / "data" / "project-actions.json"; }
  // Keeps the order of the view, so comparing the result checks the order of the actions too.
  std::vector<std::string> ids(const ProjectActionsView& view) {
    std::vector<std::string> out;
    for (const auto& a : view.actions) out.push_back(a.id);
    return out;
  }

  tavik::testing::TempDir tmp_;
  proto::Space space_;
};

TEST_F(ProjectActions, IdsComeFromNames) {
  const std::vector<ProjectAction> none;
  EXPECT_EQ(action_id_from_name("Run tests!", none), "run-tests");
  // Letters become lower case, each run of blanks and punctuation becomes one hyphen, and none
  // stays at either end. The accented letter is kept.
  EXPECT_EQ(action_id_from_name("  Déploy — Prod 2 ", none), "déploy-prod-2");
  // Nothing usable is left of this name, so the fixed word stands in for it.
  EXPECT_EQ(action_id_from_name("?!…", none), "action");
  const std::string long_name(120, 'x');
  // 120 characters are cut to the limit of 96.
  EXPECT_EQ(action_id_from_name(long_name, none), std::string(96, 'x'));
  std::vector<ProjectAction> taken{{"run-tests", "Run tests", "t", {}, false}};
  // The id is what must be unique, not the name: "run tests" gives "run-tests", which is taken,
  // and numbering starts at 2.
  EXPECT_EQ(action_id_from_name("run tests", taken), "run-tests-2");
  // With a suffix the base is cut first, on a character boundary.
  std::vector<ProjectAction> full;
  // Takes every id that would be tried before "-12": 96 x's alone, 94 x's with "-2" to "-9", and
  // 93 x's with "-10" and "-11". Each is exactly 96 long.
  full.push_back({std::string(96, 'x'), "", "", {}, false});
  for (int n = 2; n < 12; ++n)
    full.push_back({std::string(n < 10 ? 94 : 93, 'x') + "-" + std::to_string(n), "", "", {}, false});
  // The suffix "-12" takes 3 of the 96 characters, which leaves 93 for the base.
  EXPECT_EQ(action_id_from_name(long_name, full), std::string(93, 'x') + "-12");

  auto store = open();
  auto first = store->upsert(space_, std::nullopt, draft("?!"));
  auto second = store->upsert(space_, std::nullopt, draft("..."));
  ASSERT_TRUE(second) << second.error().display();
  // Both names consist of punctuation only, so both fall back to "action" and the second gets the
  // number.
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"action", "action-2"}));
}

TEST_F(ProjectActions, OneSetupActionAndTheProjectsIdentity) {
  auto store = open();
  ASSERT_TRUE(store->upsert(space_, std::nullopt, draft("Setup", "npm ci", true)));
  ASSERT_TRUE(store->upsert(space_, std::nullopt, draft("Build")));
  EXPECT_EQ(store->setup_action(space_.id, space_.path).value()->id, "setup");
  // Marking another one clears the first; saving one unmarked leaves it.
  auto marked = store->upsert(space_, std::string("build"), draft("Build", "make", true)).value();
  // With an id given, upsert edits in place: "build" keeps index 1, and "setup" at index 0 loses
  // its flag in the same save.
  EXPECT_FALSE(marked.actions[0].run_on_worktree_create);
  EXPECT_TRUE(marked.actions[1].run_on_worktree_create);
  ASSERT_TRUE(store->upsert(space_, std::nullopt, draft("Lint")));
  EXPECT_EQ(store->setup_action(space_.id, space_.path).value()->id, "build");

  // The same space at another root is refused; deleting the last action
  // keeps the project's entry, so the refusal stays.
  proto::Space moved = space_;
  // Same id "s1" but another path than the stored root. The folder is never created; the differing
  // path is enough for the refusal.
  moved.path = (tmp_.path() / "elsewhere").string();
  const std::string refused = "Project identity no longer matches its stored action configuration";
  EXPECT_EQ(store->actions(moved).error().display(), refused);
  EXPECT_EQ(store->upsert(moved, std::nullopt, draft("x")).error().display(), refused);
  for (const char* id : {"setup", "build", "lint"}) ASSERT_TRUE(store->remove(space_, id));
  // Removing an action that is already gone is an error, not a silent success.
  EXPECT_EQ(store->remove(space_, "lint").error().display(), "Project action not found");
  EXPECT_EQ(store->actions(moved).error().display(), refused);
  // The entry stays in the file with an empty list, because its root is what a moved project is
  // compared with.
  EXPECT_TRUE(file_bytes(file()).find("\"actions\": []") != std::string::npos) << file_bytes(file());
}

TEST_F(ProjectActions, TheRepositorysOwnActionsAreOfferedForImport) {
  auto store = open();
  // The repository's entries are compared with this stored action: one with the same name or the
  // same command is not offered again.
  ASSERT_TRUE(store->upsert(space_, std::nullopt, draft("build", "make all")));
  const fs::path project_file = fs::path(space_.path) / "tavik.json";
  struct Case {
    std::string text;
    std::string importable;  // the names offered, or the issue
  };
  // In the first case "BUILD" matches the stored name regardless of case and "Again" matches the
  // stored command, so "Test" and the trimmed "Dev" remain. A missing icon, an unknown key, an
  // unknown icon or a blank name refuses the whole file. The last case is valid JSON with an empty
  // list, 262144 blanks plus 14 other bytes, so only its size can refuse it.
  const std::vector<Case> cases = {
      {R"({"actions":[{"name":"Test","command":"make test","icon":"test"},{"name":"BUILD","command":"x","icon":"build"},)"
       R"({"name":"Again","command":"make all","icon":"play"},{"name":" Dev ","command":"npm run dev","icon":"play","runOnWorktreeCreate":true}]})",
       "Test,Dev"},
      {R"({"actions":[{"name":"Test","command":"make test"}]})", "Invalid tavik.json: invalid JSON: "},
      {R"({"actions":[{"name":"Test","command":"make test","icon":"test","args":[]}]})",
       "Invalid tavik.json: invalid JSON: "},
      {R"({"actions":[{"name":"Test","command":"make test","icon":"nope"}]})", "Invalid tavik.json: invalid JSON: "},
      {R"({"actions":[{"name":"  ","command":"make test","icon":"test"}]})", "Invalid tavik.json: Action name is required"},
      {"not json", "Invalid tavik.json: invalid JSON: "},
      {"{\"actions\":[" + std::string(262144, ' ') + "]}", "Invalid tavik.json: file exceeds the 262144 byte limit"},
  };
  for (const Case& c : cases) {
    // The store stays open while the file changes, so actions() has to read the project file on
    // each call.
    write_file(project_file, c.text);
    auto view = store->actions(space_).value();
    std::string got;
    if (view.project_file_issue) {
      // Cut to the length of the expected text, so the parser's detail after "invalid JSON: " is
      // not compared.
      got = view.project_file_issue->substr(0, c.importable.size());
      EXPECT_TRUE(view.importable_actions.empty());
    } else {
      for (const auto& d : view.importable_actions) got += (got.empty() ? "" : ",") + d.name;
    }
    EXPECT_EQ(got, c.importable) << c.text.substr(0, 120);
  }
  std::string many = R"({"actions":[)";
  // Makes a0 to a50, 51 entries and one above the limit; the comma goes before each entry but the
  // first.
  for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + R"({"name":"a)" + std::to_string(i) + R"(","command":"c","icon":"play"})";
  write_file(project_file, many + "]}");
  EXPECT_EQ(store->actions(space_).value().project_file_issue, "Invalid tavik.json: file contains more than 50 actions");
  // A folder in its place, or a pipe, is no file; neither blocks.
  fs::remove(project_file);
  // A plain open of a pipe for reading waits for a writer. None ever comes here, so a read without
  // a check of the file type would hang the test.
  ASSERT_EQ(::mkfifo(project_file.c_str(), 0600), 0);
  EXPECT_EQ(store->actions(space_).value().project_file_issue,
            "Invalid tavik.json: could not read file: expected a regular file");
  fs::remove(project_file);
  fs::create_directory(project_file);
  EXPECT_EQ(store->actions(space_).value().project_file_issue,
            "Invalid tavik.json: could not read file: expected a regular file");
  fs::remove(project_file);
  // A project without the file is the normal case: no issue is reported.
  EXPECT_EQ(store->actions(space_).value().project_file_issue, std::nullopt);
}

TEST_F(ProjectActions, TheStoreFileWrittenReadIgnoredAndTakenOver) {
  {
    auto store = open();
    ASSERT_TRUE(store->upsert(space_, std::nullopt, draft("Build")));
  }
  // Read after the block above has dropped its store, and compared as a whole, so key order,
  // indentation and the final newline are all fixed. The root goes through json::to_text to get
  // the same escaping as in the file.
  const std::string text = file_bytes(file());
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"projects\": {\n    \"s1\": {\n      \"projectRoot\": " +
                      json::to_text(space_.path) +
                      ",\n      \"actions\": [\n        {\n          \"id\": \"build\",\n          \"name\": \"Build\",\n"
                      "          \"command\": \"make\",\n          \"icon\": \"build\",\n"
                      "          \"runOnWorktreeCreate\": false\n        }\n      ]\n    }\n  }\n}\n");
  EXPECT_EQ(ids(open()->actions(space_).value()), std::vector<std::string>{"build"});

  // Another version, or a file that is no store, starts empty.
  write_file(file(), R"({"version":2,"projects":{}})");
  EXPECT_TRUE(open()->actions(space_).value().actions.empty());
  // Valid JSON of the wrong shape is treated like another version: opening succeeds and the store
  // is empty.
  write_file(file(), "[1,2]");
  EXPECT_TRUE(open()->actions(space_).value().actions.empty());

  // The earlier form, without roots, is taken over: its actions belong to
  // the root they are first used with, and the next save writes the new form.
  write_file(file(),
             R"({"spaces":{"s1":[{"id":"0b1c","name":"Old","command":"make old","icon":"play","runOnWorktreeCreate":false}]}})");
  auto store = open();
  // The old id is kept as it is; made anew from the name it would be "old".
  EXPECT_EQ(ids(store->actions(space_).value()), std::vector<std::string>{"0b1c"});
  ASSERT_TRUE(store->upsert(space_, std::nullopt, draft("New")));
  EXPECT_TRUE(file_bytes(file()).starts_with("{\n  \"version\": 1,")) << file_bytes(file());
  // Read back from disk, the action taken over still stands before the new one.
  EXPECT_EQ(ids(open()->actions(space_).value()), (std::vector<std::string>{"0b1c", "new"}));
}

}  // namespace
}  // namespace tavik::engine
