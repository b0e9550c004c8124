// The harness, model, skill and warm-start methods through the real
// dispatcher: what each lists, the settings they change, and their refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/warm_start.hpp"
#include "method_fixture.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "harness_fixture.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::MethodFixture;
using tavik::testing::ScopedEnv;
using tavik::testing::TempDir;

using testing::CodexInstalled;
using tavik::testing::write_file;

// A home folder with one skill, and a project folder with another.
struct Folders {
  // Members are initialised in the order they are declared: home and project are built from root,
  // and env from home, so moving root or home down would read a path that does not exist yet.
  // Destruction runs the other way, so env goes before the folder it names.
  TempDir root;
  fs::path home = root.path() / "home";
  fs::path project = root.path() / "project";
  // Without this, the skills of whoever runs the tests would turn up in the listings, which are
  // compared as whole texts.
  ScopedEnv env{"HOME", home.string()};

  Folders() {
    write_file(home / ".agents/skills/notes/SKILL.md", "---\ndescription: Keep notes\n---\n");
    // An empty directory, not a real repository: it only gives the project folder the outward mark
    // of a git checkout.
    fs::create_directories(project / ".git");
    write_file(project / ".agents/skills/deploy/SKILL.md", "---\ndescription: Ship it\n---\n");
  }

  // Builds the exact JSON text expected for one skill, so the order of the fields matters. The
  // name is that of the folder holding SKILL.md, since the files written above give only a
  // description. The arguments are pasted in without escaping and must hold no quotes or
  // backslashes.
  std::string skill(std::string_view name, const fs::path& file, std::string_view description) const {
    return R"({"name":")" + std::string(name) + R"(","path":")" + file.string() + R"(","description":")" +
           std::string(description) + R"(","enabled":true,"command":null})";
  }
};

TEST(HarnessMethods, AnswersAndRefusals) {
  // The order of these locals matters: the engine is built last and destroyed first, so it lives
  // entirely within the Codex setting and the temporary HOME.
  CodexInstalled codex(true);
  Folders folders;
  MethodFixture engine;
  const std::string notes = folders.skill("notes", folders.home / ".agents/skills/notes/SKILL.md", "Keep notes");
  struct Case {
    std::string_view method;
    std::string params, want;
  };
  // The rows run in order against one engine, and each reply is compared as a whole text, field
  // order included. A row that changed a setting would therefore alter what later rows see. The
  // two title changes here are both refused, the first because a model without a harness means
  // nothing, the second because mock does not qualify.
  const Case kCases[] = {
      {"ListModels", R"({"harness":"mock"})",
       R"([{"id":"mock-1","label":"Mock 1","reasoningLevels":["medium"],"options":[]},)"
       R"({"id":"mock-fable-5","label":"Fable 5","reasoningLevels":["low","medium","high","xhigh"],"options":[]}])"},
      {"ListModels", R"({"harness":"mock","force":true})",
       R"([{"id":"mock-1","label":"Mock 1","reasoningLevels":["medium"],"options":[]},)"
       R"({"id":"mock-fable-5","label":"Fable 5","reasoningLevels":["low","medium","high","xhigh"],"options":[]}])"},
      {"ListModels", R"({"harness":"claude"})", "error: bad params: unknown variant `claude`, expected `codex` or `mock`"},
      // With neither a chat, a space nor a path, the home folder's skills.
      {"ListSkills", R"({"harness":"mock"})", "[" + notes + "]"},
      {"ListSkills", R"({"harness":"mock","chatId":"c","spaceId":"s"})",
       "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      {"ListCommands", R"({"harness":"mock"})", "[]"},
      {"ListCommands", R"({"harness":"codex"})",
       R"([{"name":"compact","description":"Compact this conversation's context"},)"
       R"({"name":"review","description":"Review uncommitted changes, or supply review instructions",)"
       R"("inputHint":"optional instructions"}])"},
      {"GetTitleSettings", "", R"({"harness":null,"model":null})"},
      {"SetTitleSettings", R"({"model":"m"})", "error: Choose a title harness before choosing a model"},
      {"SetTitleSettings", R"({"harness":"mock"})",
       "error: Choose an enabled harness that supports title generation"},
      {"SetHarnessEnabled", R"({"harness":"mock","enabled":true})", "error: Mock cannot be enabled from Settings"},
      {"SetHarnessEnabled", R"({"harness":"codex","enabled":false})",
       "error: cannot disable the last enabled harness"},
      {"GetNativeSubagents", "", R"({"switchable":[],"off":[]})"},
      {"SetNativeSubagents", R"({"harness":"codex","enabled":true})",
       "error: Codex has no native subagents to turn off"},
      {"SetNativeSubagents", R"({"harness":"mock","enabled":false})", "error: Mock has no native subagents to turn off"},
      {"WarmStart", R"({"chatId":"c","request":{"prompt":"","cwd":"/","sandbox":"read-only"},"targetDeviceId":"x"})",
       "error: bad params: a warm start names its harness"},
      {"WarmStart",
       R"({"chatId":"c","request":{"prompt":"","harness":"mock","cwd":"/","sandbox":"read-only"},"targetDeviceId":"elsewhere"})",
       R"({"outcome":"unsupported"})"},
      {"WarmStop", R"({"chatId":"nothing-warm"})", "{}"},
      {"ListAgentAccounts", R"({"any":"thing"})", R"({"accounts":[],"warnings":[]})"},
  };
  // EXPECT rather than ASSERT, so one wrong reply does not hide the rows after it; the method and
  // its parameters are printed to tell which row failed.
  for (const auto& c : kCases)
    EXPECT_EQ(engine.call(std::string(c.method), c.params), c.want) << c.method << " " << c.params;

  // Codex's models come from its own catalogue.
  const std::string models = engine.call("ListModels", R"({"harness":"codex","force":true})");
  // Only the beginning is compared, because the models themselves are not fixed by this test. The
  // prefix still rules out both an error and an empty list, which would read "[]".
  EXPECT_TRUE(models.starts_with(R"([{"id":")")) << models;
}

// Warm starts reach the sessions engine unless they are for another device;
// a harness that cannot keep a warm runtime, or a chat the engine knows,
// gets "unsupported", and stopping a chat without one answers {}.
TEST(HarnessMethods, WarmStartsGoToTheSessionsEngine) {
  CodexInstalled codex(true);
  Folders folders;
  MethodFixture engine;
  // The id is asked of the engine, so that one row below can name this very device as its target.
  const std::string here = engine.services().device_id;
  // Half an object, left open on purpose: each row puts a chat id before it and closes the brace
  // after it, with or without further fields.
  const std::string mock_request = R"("request":{"prompt":"","harness":"mock","cwd":"~","sandbox":"read-only"})";
  struct Case {
    std::string params, want;
  };
  // The blank chat id serves as a probe for where a request goes. The first three rows get the
  // complaint about the id, so a target that is absent, is this device or is not a string (7)
  // leads to the local path. With "elsewhere" the same blank id yields "unsupported", so the
  // target is judged before the id. The last row has a usable id, and there it is mock that cannot
  // be kept warm.
  const Case kCases[] = {
      {R"({"chatId":"  ",)" + mock_request + "}", "error: a warm start needs the chat's id"},
      {R"({"chatId":"  ",)" + mock_request + R"(,"targetDeviceId":")" + here + R"("})",
       "error: a warm start needs the chat's id"},
      {R"({"chatId":"  ",)" + mock_request + R"(,"targetDeviceId":7})", "error: a warm start needs the chat's id"},
      {R"({"chatId":"  ",)" + mock_request + R"(,"targetDeviceId":"elsewhere"})", R"({"outcome":"unsupported"})"},
      {R"({"chatId":"new-chat",)" + mock_request + R"(,"typed":true})", R"({"outcome":"unsupported"})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(engine.call("WarmStart", c.params), c.want) << c.params;
  EXPECT_EQ(engine.call("WarmStop", R"({"chatId":"new-chat"})"), "{}");
  // An "unsupported" or refused start must leave no entry behind, or the count would not be zero
  // after the rows above.
  EXPECT_EQ(engine.services().sessions->warm_starts()->size(), 0u);
}

TEST(HarnessMethods, ListingsAndSettingsAfterChanges) {
  CodexInstalled codex(true);
  Folders folders;
  MethodFixture engine;
  // The parameters are an array where other methods take an object, and the list comes back all
  // the same: this method does not need them to have any shape.
  const std::string listed = engine.call("ListHarnesses", "[1]");
  EXPECT_TRUE(listed.starts_with(R"([{"id":"mock","name":"Mock",)")) << listed;
  EXPECT_NE(listed.find(R"("id":"codex","name":"Codex",)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("installed":true,"canInstall":false,"enabled":true,"accessModes":["supervised","auto-accept-edits","auto","full-access"])"),
            std::string::npos)
      << listed;
  // Enabling what is enabled changes nothing, and answers the list.
  EXPECT_EQ(engine.call("SetHarnessEnabled", R"({"harness":"codex","enabled":true})"), listed);
  // This has to be checked before the title settings below, since storing those creates the file.
  EXPECT_FALSE(fs::exists(engine.data_dir() / "harness-prefs.json"));
  // The spaces around the model name are kept as given: the reply, the later read and the stored
  // file all hold " m ", not "m".
  EXPECT_EQ(engine.call("SetTitleSettings", R"({"harness":"codex","model":" m "})"),
            R"({"harness":"codex","model":" m "})");
  EXPECT_EQ(engine.call("GetTitleSettings"), R"({"harness":"codex","model":" m "})");
  // The file is written with a space after the colon, unlike the replies. A file that cannot be
  // read counts as empty text, so the search fails instead of the test crashing.
  EXPECT_NE(base::read_file(engine.data_dir() / "harness-prefs.json").value_or("").find(R"("model": " m ")"),
            std::string::npos);

  // A chat without a project lists the skills of its own folder.
  const std::string device = engine.services().device_id;
  // ASSERT, because the listing below means nothing unless the chat exists with the project as its
  // folder.
  ASSERT_EQ(engine.call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":")" +
                                      folders.project.string() + R"("})"),
            R"({"ok":true})");
  // The chat's folder adds to the home folder's skills and does not replace them: deploy comes
  // first, then notes.
  EXPECT_EQ(engine.call("ListSkills", R"({"harness":"mock","chatId":"c1"})"),
            "[" + folders.skill("deploy", folders.project / ".agents/skills/deploy/SKILL.md", "Ship it") + "," +
                folders.skill("notes", folders.home / ".agents/skills/notes/SKILL.md", "Keep notes") + "]");
  // An unknown chat is refused; it does not fall back to the home folder's list, as a request
  // without any target does.
  EXPECT_EQ(engine.call("ListSkills", R"({"harness":"mock","chatId":"nobody"})"), "error: bad params: chat not found");
}

TEST(HarnessMethods, CodexMissing) {
  CodexInstalled codex(false);
  Folders folders;
  MethodFixture engine;
  // Enabling depends on the installation, so the same request that merely answers the list when
  // Codex is present is an error here.
  EXPECT_EQ(engine.call("SetHarnessEnabled", R"({"harness":"codex","enabled":true})"),
            "error: Codex CLI is not installed on this device");
  // Disabling what is not offered succeeds without writing anything.
  const std::string listed = engine.call("SetHarnessEnabled", R"({"harness":"codex","enabled":false})");
  // With Codex installed, this request is refused as disabling the last enabled harness. Here it
  // was not enabled to begin with, so the guard does not apply.
  EXPECT_NE(listed.find(R"("installed":false,"canInstall":false,"enabled":false)"), std::string::npos) << listed;
  EXPECT_FALSE(fs::exists(engine.data_dir() / "harness-prefs.json"));
  EXPECT_EQ(engine.call("SetTitleSettings", R"({"harness":"codex"})"),
            "error: Choose an enabled harness that supports title generation");
  // Mock lists skills with no Codex around, while a listing for Codex itself needs its binary.
  // Only the start of the error is compared, leaving what follows the colon open.
  const std::string skills = engine.call("ListSkills", R"({"harness":"codex"})");
  EXPECT_TRUE(skills.starts_with("error: harness binary not found: ")) << skills;
}

}  // namespace
}  // namespace tavik::engine
