// The workspace file and folder methods, the terminal and command methods and
// the project action methods, through the real dispatcher of an assembled
// engine.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/time.hpp"
#include "engine/method_fixture.hpp"
#include "base/hash.hpp"
#include "engine/methods/folders.hpp"
#include "engine/project_actions/project_actions.hpp"
#include "engine/repos/device_folders.hpp"
#include "engine/terminals/commands.hpp"
#include "engine/workspace/workspace_files.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::MethodFixture;

constexpr std::string_view kOtherDevice = "other-device";

// An engine with a project space here ("s1", at a temp folder), one on
// another device ("s-far") and a second one here ("s2"); chats are added per
// test.
struct Project {
  MethodFixture engine;
  tavik::testing::TempDir root;

  // `data_dir`: reopen the data folder an earlier engine left.
  explicit Project(std::optional<fs::path> data_dir = std::nullopt) : engine(std::move(data_dir)) {
    WorkspaceHost& ws = *engine.services().workspace;
    const std::string& me = engine.services().device_id;
    EXPECT_TRUE(ws.create_space("s1", me, root.path().string(), "app", false));
    EXPECT_TRUE(ws.create_space("s2", me, (root / "second").string(), "second", false));
    EXPECT_TRUE(ws.create_space("s-far", kOtherDevice, "/far/app", "far", false));
  }

  const std::string& device() const { return engine.services().device_id; }

  void chat(std::string id, std::string device, std::optional<std::string> space, std::optional<std::string> cwd) {
    proto::Chat chat;
    chat.id = std::move(id);
    chat.device_id = std::move(device);
    chat.space_id = std::move(space);
    chat.cwd = std::move(cwd);
    ASSERT_TRUE(engine.services().workspace->import_chat_row(chat));
  }

  std::string elsewhere(std::string_view what) const {
    return "error: " + std::string(what) + " belongs to another device";
  }
};

// The text of one member of a JSON reply.
std::string dotted_member(const std::string& reply, std::string_view path) {
  auto value = json::parse(reply);
  if (!value) return "<not json: " + reply + ">";
  const json::Node* node = &value->root();
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    if (node->is_array()) {
      const auto items = node->items();
      const std::size_t i = std::stoul(std::string(key));
      if (i >= items.size()) return "<missing>";
      node = &items[i];
    } else {
      node = node->find(key);
      if (!node) return "<missing>";
    }
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return node->is_string() ? std::string(node->as_string()) : json::to_text(json::Value::copy_of(*node));
}

// ---------------------------------------------------------------------------
// Every method of the three groups is dispatched and reads its record
// ---------------------------------------------------------------------------

TEST(FileMethods, EveryMethodIsAnswered) {
  MethodFixture engine;
  for (std::string_view method :
       {"ListFolders", "SearchHomeFolders", "ReleaseHomeFolderSearch", "ListDrives", "SearchFiles",
        "ListWorkspaceDirectory", "SearchWorkspaceFiles", "SearchWorkspaceContent", "WarmWorkspaceSearch",
        "ReadWorkspaceImage", "ReadWorkspaceFile", "DeleteWorkspaceEntry", "MoveWorkspaceEntry",
        "CreateWorkspaceEntry", "WriteWorkspaceFile", "WatchWorkspaceFiles", "OpenTerminal", "SubscribeTerminal",
        "WriteTerminal", "ResizeTerminal", "CloseTerminal", "TerminalStatus", "RunCommand", "ReadCommandOutput",
        "StopCommand", "ListBackgroundCommands", "WatchBackgroundCommands", "ListProjectActions",
        "UpsertProjectAction", "DeleteProjectAction", "RunProjectAction", "TakeProjectActionSetup"}) {
    // Streams that start are only subscribed to: a call would wait on them.
    if (method == "WatchBackgroundCommands") continue;
    const std::string reply = engine.call(std::string(method), "{}");
    EXPECT_FALSE(reply.starts_with("error: unknown method")) << method << ": " << reply;
  }
  auto commands = engine.subscribe("WatchBackgroundCommands", "{}");
  EXPECT_EQ(engine.next(commands), "[]");
}

TEST(FileMethods, RefusesParametersAndChecks) {
  MethodFixture engine;
  std::string accented_256, accented_257;
  for (int i = 0; i < 256; ++i) accented_256 += "é";  // two bytes each
  accented_257 = accented_256 + "é";
  struct Case {
    const char* method;
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {"OpenTerminal", "{}", "error: bad params: missing field `chatId`"},
      {"ReadCommandOutput", R"({"tail":true})", "error: bad params: missing field `id`"},
      {"UpsertProjectAction", R"({"spaceId":"s1"})", "error: bad params: missing field `action`"},
      // A sequenced write carries Base64; an unsequenced one the text to type.
      {"WriteTerminal", R"({"terminalId":"t1","data":"not base64!"})", "error: Terminal not found"},
      {"WriteTerminal", R"({"terminalId":"t1","data":"ls","clientId":"c","inputSeq":1})",
       "error: bad params: WriteTerminal data must be base64"},
      {"ReadWorkspaceFile", R"({"path":"a.txt"})",
       "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      {"ListWorkspaceDirectory", R"({"chatId":"c1","spaceId":"s1"})",
       "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      {"WatchWorkspaceFiles", R"({"chatId":"c1","checkoutPath":"/x"})",
       "error: bad params: checkoutPath applies only to a space target"},
      {"SearchHomeFolders", R"({"query":")" + accented_257 + R"("})",
       "error: bad params: SearchHomeFolders query must not exceed 256 characters"},
      {"SearchFiles", R"({"query":")" + accented_257 + R"(","spaceId":"s1"})",
       "error: bad params: SearchFiles query must not exceed 256 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.call(c.method, c.params), c.want) << c.method << " " << c.params;
}

// ---------------------------------------------------------------------------
// Operations whose service does not do the work in this engine yet
// ---------------------------------------------------------------------------

TEST(FileMethods, ServicesNotYetBuiltAnswerSo) {
  Project p;
  p.chat("c-here", p.device(), std::nullopt, p.root.path().string());
  const std::string target = R"("spaceId":"s1")";
  struct Case {
    const char* method;
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      // Watching is built; a stream of a space here would wait, so only
      // its refusals are called.
      {"WatchWorkspaceFiles", R"({"spaceId":"s-far"})",
       "error: space belongs to another device"},
      {"WatchWorkspaceFiles", R"({"spaceId":"s-none"})", "error: space not found"},
      // No terminal is open and no background command runs, so every id
      // names none.
      {"SubscribeTerminal", R"({"terminalId":"t1"})", "error: Terminal not found"},
      {"WriteTerminal", R"({"terminalId":"t1","data":"bHMK"})", "error: Terminal not found"},
      {"WriteTerminal", R"({"terminalId":"t1","data":"bHMK","clientId":"c","inputSeq":3})",
       "error: Terminal not found"},
      {"ResizeTerminal", R"({"terminalId":"t1","cols":100,"rows":30})", "error: Terminal not found"},
      {"CloseTerminal", R"({"terminalId":"t1"})", "error: Terminal not found"},
      {"TerminalStatus", R"({"terminalId":"t1"})", "error: Terminal not found"},
      {"StopCommand", R"({"id":"cmd-0123456789ab","tail":true})",
       "error: No command cmd-0123456789ab on this device (it may have ended over an hour ago, or Vessik "
       "restarted there)"},
      {"ReadCommandOutput", R"({"id":"cmd-1","tail":true,"chatId":"c-here"})",
       "error: No command cmd-1 on this device (it may have ended over an hour ago, or Vessik restarted there)"},
      {"ReadCommandOutput", R"({"id":"cmd-2"})",
       "error: No command cmd-2 on this device (it may have ended over an hour ago, or Vessik restarted there)"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.engine.call(c.method, c.params), c.want) << c.method << " " << c.params;
}

// ---------------------------------------------------------------------------
// Terminals and commands: the chat they serve and the folder they run in
// ---------------------------------------------------------------------------

TEST(CommandMethods, ChatsOfAnotherDeviceAreRefusedNamingBothDevices) {
  Project p;
  p.chat("c-far", std::string(kOtherDevice), "s-far", "/far/app");
  const std::string want = "error: Chat c-far belongs to another device (" + std::string(kOtherDevice) +
                           "; this device is " + p.device() + ")";
  EXPECT_EQ(p.engine.call("OpenTerminal", R"({"chatId":"c-far","cols":80,"rows":24})"), want);
  EXPECT_EQ(p.engine.call("RunCommand", R"({"command":"ls","chatId":"c-far"})"), want);
  // An unknown chat is no chat: the terminal still opens, in the home folder.
  const std::string opened = p.engine.call("OpenTerminal", R"({"chatId":"c-none","cols":80,"rows":24})");
  EXPECT_EQ(dotted_member(opened, "cwd"), dotted_member(p.engine.call("RunCommand", R"({"command":"pwd -P"})"), "cwd")) << opened;
}

TEST(CommandMethods, BlankCommandsAndTheCommandList) {
  MethodFixture engine;
  EXPECT_EQ(engine.call("RunCommand", R"({"command":"  \t"})"), "error: The command is empty");
  EXPECT_EQ(engine.call("RunCommand", R"({"command":"","background":true})"), "error: The command is empty");
  // The chat is taken only from a string `chatId`; anything else lists all.
  for (std::string_view params : {"", "{}", R"({"chatId":5})", R"({"chatId":"c1"})", "[1,2]"})
    EXPECT_EQ(engine.call("ListBackgroundCommands", params), "[]") << params;

  auto watch = engine.subscribe("WatchBackgroundCommands", R"({"chatId":"c1"})");
  EXPECT_EQ(engine.next(watch), "[]");
  // Nothing changes, so nothing more comes.
  EXPECT_EQ(engine.next(watch, std::chrono::milliseconds(100)), "timed out");
}

TEST(CommandMethods, CommandListWatchEndsWithTheService) {
  auto commands = Commands::create(std::nullopt);
  auto rt = Runtime::create(1).value();
  CommandListWatch watch = commands->watch(std::nullopt);
  auto first = rt->block_on(watch.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(json::to_text(*first), "[]");
  commands.reset();
  EXPECT_FALSE(rt->block_on(watch.next()));
}

// ---------------------------------------------------------------------------
// Folders and drives of the device, for real
// ---------------------------------------------------------------------------

// A folder that is no checkout is named per device: the same folder on two
// devices is two checkouts, and one device names it the same every time.
TEST(FolderMethods, PlainFolderIdentityIsPerDeviceAndStable) {
  const std::string mine = plain_folder_identity("device-a", "/work/notes");
  EXPECT_EQ(mine, plain_folder_identity("device-a", "/work/notes"));
  EXPECT_NE(mine, plain_folder_identity("device-b", "/work/notes"));
  EXPECT_NE(mine, plain_folder_identity("device-a", "/work/notes2"));
  std::string input = "device-a";
  input += '\0';
  input += "plain-folder";
  input += '\0';
  input += "/work/notes";
  EXPECT_EQ(mine, "folder-" + base::sha256_hex(input));
}

TEST(FolderMethods, ListsTheChildrenOfARealFolder) {
  MethodFixture engine;
  tavik::testing::TempDir dir;
  fs::create_directories(dir / "zeta");
  fs::create_directories(dir / "alpha" / ".git");
  fs::create_directories(dir / "Mid");
  std::ofstream(dir / "notes.txt") << "a file is listed after the folders";
  fs::create_directory_symlink(dir / "zeta", dir / "link-to-zeta");

  const std::string reply = engine.call("ListFolders", R"({"path":")" + dir.path().string() + R"("})");
  EXPECT_EQ(reply, R"({"path":")" + dir.path().string() +
                       R"(","entries":[{"name":"alpha","isDir":true,"isRepo":true},)"
                       R"({"name":"Mid","isDir":true,"isRepo":false},)"
                       R"({"name":"zeta","isDir":true,"isRepo":false},)"
                       R"({"name":"link-to-zeta","isDir":false,"isRepo":false},)"
                       R"({"name":"notes.txt","isDir":false,"isRepo":false}],"truncated":false})");

  EXPECT_EQ(engine.call("ListFolders", R"({"path":")" + (dir / "missing").string() + R"("})"),
            "error: could not read that folder: No such file or directory");
  EXPECT_EQ(engine.call("ListFolders", R"({"path":")" + (dir / "notes.txt").string() + R"("})"),
            "error: could not read that folder: Not a directory");

  // No path, or a blank one: the home folder.
  if (const char* home = std::getenv("HOME"); home && *home) {
    EXPECT_EQ(dotted_member(engine.call("ListFolders", "{}"), "path"), home);
    EXPECT_EQ(dotted_member(engine.call("ListFolders", R"({"path":"  "})"), "path"), home);
  }
}

TEST(FolderMethods, DrivesAreTheMountsPeoplePlugIn) {
  const std::string table =
      "/dev/sda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/ann/USB\\040Stick vfat rw 0 0\n"
      "/dev/sdc1 /run/media/ann/Backup ext4 rw 0 0\n"
      "/dev/sdd1 /mnt/data ext4 rw 0 0\n"
      "/dev/sdd1 /mnt/data ext4 rw 0 0\n"
      "tmpfs /mnt tmpfs rw 0 0\n"
      "garbage\n";
  // The start-up disk first, then the mounts people plug in.
  const std::vector<DriveEntry> want = {{"/", "/"},
                                        {"Backup", "/run/media/ann/Backup"},
                                        {"data", "/mnt/data"},
                                        {"USB Stick", "/media/ann/USB Stick"}};
  EXPECT_EQ(drives_in_mount_table(table), want);

  MethodFixture engine;
  // Whatever this machine mounts, the reply has its shape, and garbage in
  // params is ignored.
  EXPECT_TRUE(engine.call("ListDrives", "[1]").starts_with(R"({"drives":[)"));
  EXPECT_EQ(engine.call("ReleaseHomeFolderSearch", R"("anything")"), "{}");
}

// The home-folder search answers from the index of the person's home: a
// first search may meet the walk still running, a later one finds the
// folder.
TEST(FileMethods, HomeFolderSearchAnswersFromTheHomeIndex) {
  tavik::testing::TempDir home;
  std::filesystem::create_directories(home / "work" / "inventory-app");
  tavik::testing::ScopedEnv env("HOME", home.path().string());
  MethodFixture engine;
  std::string reply;
  for (int i = 0; i < 600; ++i) {
    reply = engine.call("SearchHomeFolders", R"({"query":"inventory"})");
    if (reply.find("inventory-app") != std::string::npos || reply.starts_with("error")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reply.starts_with(R"({"matches":[{"path":")")) << reply;
  EXPECT_NE(reply.find(R"("relative":"work/inventory-app","isRepo":false})"), std::string::npos) << reply;
}

// ---------------------------------------------------------------------------
// Project actions, stored for real
// ---------------------------------------------------------------------------

TEST(ProjectActionMethods, SaveListReplaceAndDelete) {
  tavik::testing::TempDir data;
  std::string id;
  {
    Project p(data.path());
    MethodFixture& engine = p.engine;
    EXPECT_EQ(engine.call("ListProjectActions", R"({"spaceId":"s1"})"),
              R"({"spaceId":"s1","actions":[],"importableActions":[],"projectFileIssue":null})");

    const std::string added = engine.call(
        "UpsertProjectAction", R"({"spaceId":"s1","action":{"name":"  Test ","command":"make test","icon":"test"}})");
    id = dotted_member(added, "actions.0.id");
    EXPECT_EQ(added, R"({"spaceId":"s1","actions":[{"id":")" + id +
                         R"(","name":"Test","command":"make test","icon":"test","runOnWorktreeCreate":false}],)"
                         R"("importableActions":[],"projectFileIssue":null})");

    const std::string replaced = engine.call(
        "UpsertProjectAction", R"({"spaceId":"s1","actionId":")" + id +
                                   R"(","action":{"name":"Build","command":"make","icon":"build","runOnWorktreeCreate":true}})");
    EXPECT_EQ(dotted_member(replaced, "actions"),
              R"([{"id":")" + id + R"(","name":"Build","command":"make","icon":"build","runOnWorktreeCreate":true}])");
    // Another space keeps its own list.
    EXPECT_EQ(dotted_member(engine.call("ListProjectActions", R"({"spaceId":"s2"})"), "actions"), "[]");

    EXPECT_EQ(engine.call("UpsertProjectAction",
                          R"({"spaceId":"s1","actionId":"nope","action":{"name":"x","command":"y","icon":"play"}})"),
              "error: Project action not found");
    EXPECT_EQ(engine.call("DeleteProjectAction", R"({"spaceId":"s1","actionId":"nope"})"),
              "error: Project action not found");
    EXPECT_EQ(engine.call("ListProjectActions", R"({"spaceId":"s-far"})"), p.elsewhere("Project space"));
    EXPECT_EQ(engine.call("DeleteProjectAction", R"({"spaceId":"s-none","actionId":"a"})"),
              "error: Project space not found");
  }
  // Saved in the engine's data folder with the root they belong to: a new
  // engine on the same folder reads them back, and refuses them to a space
  // at another root than the one they were saved for. Whether the first
  // engine's space itself was saved before it ended depends on its saver's
  // timing, so the stored root is moved instead.
  fs::path file;
  for (const auto& entry : fs::recursive_directory_iterator(data.path()))
    if (entry.path().filename() == "project-actions.json") file = entry.path();
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string root_key = "{\n  \"version\": 1,\n  \"projects\": {\n    \"s1\": {\n      \"projectRoot\": ";
  ASSERT_TRUE(text.starts_with(root_key)) << text;
  EXPECT_TRUE(text.find("\"name\": \"Build\"") != std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  const std::size_t root_end = text.find('"', root_key.size() + 1);
  ASSERT_NE(root_end, std::string::npos) << text;
  text.replace(root_key.size(), root_end + 1 - root_key.size(), "\"/moved/elsewhere\"");
  tavik::testing::write_file(file, text);
  Project p(data.path());
  EXPECT_EQ(p.engine.call("ListProjectActions", R"({"spaceId":"s1"})"),
            "error: Project identity no longer matches its stored action configuration");
  EXPECT_EQ(p.engine.call("DeleteProjectAction", R"({"spaceId":"s1","actionId":")" + id + R"("})"),
            "error: Project identity no longer matches its stored action configuration");
}

TEST(ProjectActionMethods, ChecksOfAnActionAndTheLimit) {
  Project p;
  auto upsert = [&](std::string name, std::string command) {
    std::string text = R"({"spaceId":"s1","action":{"name":)" + json::to_text(name) + R"(,"command":)" +
                       json::to_text(command) + R"(,"icon":"play"}})";
    return p.engine.call("UpsertProjectAction", text);
  };
  std::string name80;
  for (int i = 0; i < 80; ++i) name80 += "ü";
  struct Case {
    std::string name;
    std::string command;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      {" \t ", "make", "error: Action name is required"},
      {name80 + "ü", "make", "error: Action name must not exceed 80 characters"},
      {"ok", "   ", "error: Action command is required"},
      {"ok", std::string(16385, 'x'), "error: Action command must not exceed 16384 bytes"},
      // The name is checked before the command.
      {"", "", "error: Action name is required"},
      {name80, std::string(16384, 'x'), ""},
  };
  for (const Case& c : cases) {
    const std::string reply = upsert(c.name, c.command);
    if (c.want.empty())
      EXPECT_FALSE(reply.starts_with("error:")) << reply.substr(0, 200);
    else
      EXPECT_EQ(reply, c.want) << c.name.size() << " " << c.command.size();
  }
  // One action is saved; 49 more fill the space, and the 51st is refused.
  for (int i = 0; i < 49; ++i) ASSERT_FALSE(upsert("a" + std::to_string(i), "true").starts_with("error:")) << i;
  EXPECT_EQ(upsert("one too many", "true"), "error: A project can have at most 50 actions");
}

TEST(ProjectActionMethods, RunChecksTheChatInOrder) {
  Project p;
  const std::string here = p.device();
  fs::create_directories(p.root / "second");
  tavik::testing::TempDir elsewhere_folder;
  p.chat("c-ok", here, "s1", p.root.path().string());
  p.chat("c-far", std::string(kOtherDevice), "s2", "/far/app");  // another device and another space
  p.chat("c-s2", here, "s2", (p.root / "second").string());
  p.chat("c-nospace", here, std::nullopt, p.root.path().string());
  p.chat("c-nocwd", here, "s1", std::nullopt);
  p.chat("c-outside", here, "s1", elsewhere_folder.path().string());
  const std::string added =
      p.engine.call("UpsertProjectAction", R"({"spaceId":"s1","action":{"name":"Dev","command":"npm run dev","icon":"play"}})");
  const std::string action = dotted_member(added, "actions.0.id");

  auto run = [&](std::string_view space, std::string_view chat, std::string_view action_id) {
    return p.engine.call("RunProjectAction", R"({"spaceId":")" + std::string(space) + R"(","chatId":")" +
                                                 std::string(chat) + R"(","actionId":")" + std::string(action_id) +
                                                 R"(","cols":80,"rows":24})");
  };
  EXPECT_EQ(run("s-far", "c-ok", action), p.elsewhere("Project space"));
  EXPECT_EQ(run("s1", "c-none", action), "error: Project chat not found");
  EXPECT_EQ(run("s1", "c-far", action), "error: Project chat belongs to another device");
  EXPECT_EQ(run("s1", "c-s2", action), "error: Project chat belongs to another space");
  EXPECT_EQ(run("s1", "c-nospace", action), "error: Project chat belongs to another space");
  EXPECT_EQ(run("s1", "c-nocwd", action), "error: Project chat has no checkout");
  EXPECT_EQ(run("s1", "c-outside", action), "error: Project chat checkout is unavailable");
  EXPECT_EQ(run("s1", "c-ok", "no-such-action"), "error: Project action not found");
  // Every check passes: the action runs in a terminal bound to the chat.
  const std::string launched = run("s1", "c-ok", action);
  EXPECT_EQ(dotted_member(launched, "actionId"), action) << launched;
  EXPECT_EQ(dotted_member(launched, "actionName"), "Dev") << launched;
  EXPECT_EQ(p.engine.services().terminals->chats(), std::set<std::string>{"c-ok"});
}

TEST(ProjectActionMethods, SetupHandoffIsTakenOnceByItsCommand) {
  MethodFixture engine;
  ProjectActionsStore& store = *engine.services().project_actions;
  auto take = [&](std::string_view chat, std::string_view command) {
    return engine.call("TakeProjectActionSetup",
                       R"({"chatId":")" + std::string(chat) + R"(","commandId":")" + std::string(command) + R"("})");
  };
  EXPECT_EQ(take("c1", "cmd-1"), R"({"ready":false})");

  store.complete_setup_handoff("cmd-1", "c1", SetupOutcome{std::nullopt, "npm is not installed"});
  EXPECT_EQ(take("c1", "cmd-2"), R"({"ready":false})");  // another command's: it stays
  EXPECT_EQ(take("c2", "cmd-1"), R"({"ready":false})");  // another chat's: it stays
  EXPECT_EQ(take("c1", "cmd-1"), R"({"ready":true,"setupAction":null,"setupError":"npm is not installed"})");
  EXPECT_EQ(take("c1", "cmd-1"), R"({"ready":false})");

  // Each command keeps an outcome of its own, even for one chat; a command
  // completed again replaces its own outcome only.
  SetupActionLaunch launch{"a1", "Dev", TerminalInfo{"t1", "/w", "/bin/bash", false}};
  store.complete_setup_handoff("cmd-3", "c3", SetupOutcome{launch, std::nullopt});
  store.complete_setup_handoff("cmd-4", "c3", SetupOutcome{std::nullopt, "first"});
  store.complete_setup_handoff("cmd-4", "c3", SetupOutcome{std::nullopt, "second"});
  EXPECT_EQ(take("c3", "cmd-4"), R"({"ready":true,"setupAction":null,"setupError":"second"})");
  EXPECT_EQ(take("c3", "cmd-3"),
            R"({"ready":true,"setupAction":{"actionId":"a1","actionName":"Dev","terminal":)"
            R"({"id":"t1","cwd":"/w","shell":"/bin/bash"}},"setupError":null})");

  // Ten minutes old is too old, whichever operation comes next.
  const auto now = std::chrono::steady_clock::now();
  store.complete_setup_handoff("cmd-5", "c5", SetupOutcome{}, now - kSetupHandoffLife);
  EXPECT_EQ(take("c5", "cmd-5"), R"({"ready":false})");
  store.complete_setup_handoff("cmd-6", "c6", SetupOutcome{}, now - kSetupHandoffLife + std::chrono::minutes(1));
  EXPECT_EQ(take("c6", "cmd-6"), R"({"ready":true,"setupAction":null,"setupError":null})");
  store.complete_setup_handoff("cmd-7", "c7", SetupOutcome{}, now - kSetupHandoffLife + std::chrono::seconds(1));
  store.complete_setup_handoff("cmd-8", "c8", SetupOutcome{}, now + std::chrono::seconds(1));  // expires cmd-7
  EXPECT_FALSE(store.take_setup_handoff("cmd-7", "c7", now - kSetupHandoffLife + std::chrono::seconds(2)));
}

// ---------------------------------------------------------------------------
// Reply forms: keys left out when absent, and the tagged outcomes
// ---------------------------------------------------------------------------

TEST(FileMethods, ReplyForms) {
  WorkspaceEntry entry{std::nullopt, "src/a.rs", "a.rs", proto::WorkspaceEntryKind::File, 12,
                       base::Timestamp{1'700'000'000, 250'000'000}, false, true};
  proto::WorkspaceFileChange removed{"op1", proto::FileChangeKind::Removed, "old.txt", std::nullopt};
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {json::to_text(WorkspaceDirectoryListing{std::nullopt, std::nullopt, "src", {entry}, std::nullopt, false}),
       R"({"directory":"src","entries":[{"path":"src/a.rs","name":"a.rs","kind":"file","size":12,)"
       R"("modifiedAt":"2023-11-14T22:13:20.250Z","ignored":false,"readOnly":true}],"truncated":false})"},
      {json::to_text(WorkspaceMutationResult{MutationApplied{"op1", "k1", removed, std::nullopt}}),
       R"({"status":"applied","operationId":"op1","checkoutId":"k1",)"
       R"("change":{"operationId":"op1","kind":"removed","path":"old.txt"}})"},
      {json::to_text(WorkspaceMutationResult{MutationRejected{"op2", WorkspaceMutationRejection::DestinationExists, "b exists"}}),
       R"({"status":"rejected","operationId":"op2","reason":"destinationExists","message":"b exists"})"},
      {json::to_text(WorkspaceWriteResult{WriteConflict{WorkspaceWriteConflict::NotRegularFile, std::nullopt, std::nullopt}}),
       R"({"status":"conflict","reason":"notRegularFile"})"},
      {json::to_text(WorkspaceWriteResult{FileWritten{WrittenWorkspaceFile{"a.txt", "h", 3, std::nullopt}}}),
       R"({"status":"written","file":{"path":"a.txt","contentHash":"h","size":3}})"},
      {json::to_text(WorkspaceFileText{"k", "a.txt", "x\r\ny\n", "h", 5, std::nullopt, WorkspaceFileEncoding::Utf8Bom,
                                          WorkspaceLineEnding::Mixed, WorkspaceReadOnlyReason::MixedLineEndings, false}),
       R"({"checkoutId":"k","path":"a.txt","text":"x\r\ny\n","contentHash":"h","size":5,"encoding":"utf8Bom",)"
       R"("lineEnding":"mixed","readOnlyReason":"mixedLineEndings","truncated":false})"},
      {json::to_text(CommandStatus{"cmd-0123456789ab", "ls", "/w", CommandState::Stopped, std::nullopt, 40,
                                   std::nullopt, 0}),
       R"({"id":"cmd-0123456789ab","command":"ls","cwd":"/w","status":"stopped","durationMs":40})"},
      {json::to_text(CommandStatus{"cmd-1", "ls", "/w", CommandState::Exited, 2, 40, "out", 7}),
       R"({"id":"cmd-1","command":"ls","cwd":"/w","status":"exited","exitCode":2,"durationMs":40,"output":"out",)"
       R"("omittedBytes":7})"},
      {json::to_text(CommandRunResult{std::nullopt, "", 0, true, 1000, std::nullopt}),
       R"({"exitCode":null,"output":"","timedOut":true,"durationMs":1000})"},
      {json::to_text(TerminalInfo{"t1", "/w", "/bin/zsh", true}),
       R"({"id":"t1","cwd":"/w","shell":"/bin/zsh","hostReplies":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tavik::engine
