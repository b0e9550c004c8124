// The agent gate: what an agent's request becomes (or why it is refused)
// before its method runs, seen from a real engine's registry, folders and
// git checkouts. Most cases read the screened parameters back through an
// agent connection whose guard only keeps agents to their methods; the rest
// go through the real dispatcher as an agent, and one through a running
// engine's socket with an agent's own credential.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/co_try.hpp"
#include "doc/schema.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/engine_process.hpp"
#include "engine/method_fixture.hpp"
#include "engine/methods/agent_gate.hpp"
#include "engine/repos/repos.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "platform/subprocess.hpp"
#include "proto/agent_messages.hpp"
#include "proto/projectless.hpp"
#include "rpc/caller.hpp"
#include "rpc/client.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using rpc::Caller;

constexpr std::string_view kAuto = "a1b2c3d4-auto";      // access auto, workspace-write
constexpr std::string_view kFull = "f0000000-full";      // full access, danger-full-access
constexpr std::string_view kBare = "b0000000-bare";      // no config, no folder
constexpr std::string_view kTarget = "t0000000-target";  // supervised, read-only, plan, mock harness
constexpr std::string_view kRemote = "r0000000-remote";  // hosted on another device

const std::string kNoFullAccess =
    "error: A command runs as the person, unconfined: only a chat with full access runs one. "
    "Ask the person to give this chat full access, or to run it themselves";
const std::string kNoApprovals =
    "error: This chat isn't in full access, so it can't approve what another chat asks: "
    "tell the person, who answers it in that chat";

Caller agent(std::string_view chat) {
  return Caller::agent(std::string(chat));
}
Caller chatless() {
  return Caller::agent(std::nullopt);
}

proto::ChatConfig config(proto::AccessMode access, proto::SandboxLevel sandbox) {
  proto::ChatConfig c;
  c.access = access;
  c.sandbox = sandbox;
  return c;
}

void run_git(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = platform::run_program("git", all);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : "git did not start");
}

// Replies with the parameters the gate and the method's screen let through,
// as the method reads them.
class Screened final : public rpc::RpcService {
 public:
  Screened(const Services& services, std::shared_ptr<const MethodTable> table)
      : services_(std::shared_ptr<void>(), &services), table_(std::move(table)) {}
  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override {
    auto screening = screen_agent_request(*table_, services_, method, std::move(params));
    TAVIK_CO_TRY(screened, co_await std::move(screening));
    co_return rpc::RpcReply::single(std::move(screened));
  }

 private:
  std::shared_ptr<const Services> services_;  // not owned: the fixture's
  std::shared_ptr<const MethodTable> table_;
};

// An engine whose registry holds chats of every kind the gate tells apart,
// with a home folder, a git project with a linked worktree and chat folders
// of the test's own.
class AgentGate : public ::testing::Test {
 protected:
  AgentGate() {
    for (const fs::path& folder : {own(), target_folder(), elsewhere()}) fs::create_directories(folder);
    run_git({"init", "-q", project().string()});
    run_git({"-C", project().string(), "commit", "-q", "--allow-empty", "-m", "start"});
    run_git({"-C", project().string(), "worktree", "add", "-q", "-b", "side", worktree().string()});

    auto& host = *engine_.services().workspace;
    EXPECT_TRUE(host.create_space("s-here", device(), project().string(), std::nullopt, true));
    EXPECT_TRUE(host.create_space("s-there", "dev-remote", "/remote/project", std::nullopt, true));
    add_chat(kAuto, " Fix login ", config(proto::AccessMode::Auto, proto::SandboxLevel::WorkspaceWrite),
             own());
    add_chat(kFull, "", config(proto::AccessMode::FullAccess, proto::SandboxLevel::DangerFullAccess),
             own() / "full");
    add_chat(kBare, "", std::nullopt, std::nullopt);
    proto::ChatConfig target = config(proto::AccessMode::Supervised, proto::SandboxLevel::ReadOnly);
    target.harness = proto::HarnessId::Mock;
    target.plan = true;
    add_chat(kTarget, "Target", target, target_folder());
    add_chat(kRemote, "", std::nullopt, fs::path("/remote/project"), "dev-remote");
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path own() const { return home() / "work" / "auto"; }
  fs::path target_folder() const { return home() / "work" / "target"; }
  fs::path elsewhere() const { return home() / "elsewhere"; }
  fs::path project() const { return home() / "project"; }
  fs::path worktree() const { return home() / "project-side"; }
  const std::string& device() const { return engine_.services().device_id; }

  void add_chat(std::string_view id, std::string title, std::optional<proto::ChatConfig> config,
                std::optional<fs::path> cwd, std::optional<std::string> device = std::nullopt) {
    proto::Chat chat;
    chat.id = std::string(id);
    chat.device_id = device.value_or(this->device());
    if (!title.empty()) chat.title = std::move(title);
    chat.config = std::move(config);
    if (cwd) chat.cwd = cwd->string();
    ASSERT_TRUE(engine_.services().workspace->import_chat_row(chat));
  }

  // The parameters the gate hands on for `who`'s request, as compact JSON,
  // or "error: " and its refusal.
  std::string screen(const Caller& who, std::string method, std::string_view params) {
    std::shared_ptr<rpc::RpcService> service = std::make_shared<Screened>(engine_.services(), table_);
    if (const rpc::Agent* a = who.agent())
      service = std::make_shared<rpc::AgentGuard>(a->chat, service, table_);
    rpc::RpcClient client = rpc::memory_client(engine_.runtime().executor(), service);
    auto value = json::parse(params);
    EXPECT_TRUE(value) << params;
    return engine_.runtime().block_on(
        [](rpc::RpcClient& c, std::string m, json::Value p) -> Task<std::string> {
          auto reply = co_await c.call(std::move(m), std::move(p));
          if (!reply) co_return "error: " + reply.error().display();
          co_return json::to_text(*reply);
        }(client, std::move(method), value ? *value : json::Value()));
  }

  // A member of a screened request, found by its path of keys.
  static std::string member(const std::string& text, std::initializer_list<std::string_view> path) {
    auto value = json::parse(text);
    if (!value) return "not JSON: " + text;
    const json::Node* node = &**value;
    for (std::string_view key : path) {
      node = node->find(key);
      if (!node) return "absent";
    }
    return json::to_text(*node);
  }

  std::string create_chat(const Caller& who, std::string_view extra) {
    return screen(
        who, "Mutate",
        R"({"op":"createChat","chatId":"n0000001-new","config":{"harness":"codex","sandbox":"read-only"})" +
            std::string(extra) + "}");
  }

  tavik::testing::TempDir tmp_;
  tavik::testing::ScopedEnv home_guard_{"HOME", home().string()};
  testing::MethodFixture engine_;
  std::shared_ptr<const MethodTable> table_ = std::make_shared<const MethodTable>(engine_methods());
};

struct Case {
  Caller who;
  std::string method;
  std::string params;
  std::string want;  // the screened parameters, or "error: " and the refusal
};

TEST_F(AgentGate, PersonRequestsPassUnchanged) {
  const Caller person = Caller::person();
  for (std::string params :
       {R"({"op":"deleteChat","chatId":"x"})", R"({"chatId":"other","taskIds":["t"]})",
        R"({"chatId":"ghost","text":"hi","targetDeviceId":"dev-elsewhere"})", R"(["c1","hi"])"})
    for (std::string method : {"Mutate", "AwaitBackground", "QueueMessage", "RunCommand", "WatchDocMessages"})
      EXPECT_EQ(screen(person, method, params), params) << method << " " << params;
}

// The calling chat is the one its credential proves: the chat-bound methods
// act on it, named or not, and naming another chat is refused.
TEST_F(AgentGate, ChatBoundMethodsActOnTheCallersOwnChat) {
  const std::string full(kFull);
  const std::vector<Case> cases = {
      {agent(kAuto), "AwaitBackground", R"({"chatId":"a1b2c3d4-auto","taskIds":["t1"]})",
       R"({"chatId":"a1b2c3d4-auto","taskIds":["t1"]})"},
      {agent(kAuto), "AwaitBackground", R"({"chatId":"","taskIds":["t1"]})",
       R"({"chatId":"a1b2c3d4-auto","taskIds":["t1"]})"},
      {agent(kAuto), "AwaitBackground", R"({"chatId":"other","taskIds":["t1"]})",
       "error: AwaitBackground acts on the calling chat only"},
      {agent(kAuto), "AwaitBackground", R"({"taskIds":["t1"]})", R"({"chatId":"a1b2c3d4-auto","taskIds":["t1"]})"},
      {agent(kAuto), "AwaitBackground", "null", "error: bad params: missing field `taskIds`"},
      {agent(kAuto), "AwaitBackground", R"(["other"])",
       "error: An agent's AwaitBackground parameters must be a JSON object"},
      {chatless(), "AwaitBackground", R"({"chatId":"x","taskIds":["t1"]})",
       "error: Only an agent running in a Tavik chat waits on its work"},
      {agent(kAuto), "PublishImage", R"({"chatId":"a1b2c3d4-auto","name":"a.png","data":""})",
       R"({"chatId":"a1b2c3d4-auto","name":"a.png","data":""})"},
      {agent(kAuto), "PublishImage", R"({"chatId":"other","name":"a.png","data":""})",
       "error: PublishImage acts on the calling chat only"},
      {agent(kAuto), "PublishVisual", R"({"title":"t","script":"s","chatId":"other"})",
       "error: PublishVisual acts on the calling chat only"},
      {agent(kAuto), "PublishVisual", R"({"title":"t","script":"s"})",
       R"({"chatId":"a1b2c3d4-auto","title":"t","script":"s","assets":{}})"},
      {chatless(), "PublishImage", R"({"chatId":"a1b2c3d4-auto","name":"a.png","data":""})",
       "error: PublishImage acts on the calling chat only"},
      {chatless(), "PublishVisual", R"({"chatId":"x","title":"t","script":"s"})",
       "error: PublishVisual acts on the calling chat only"},
      // Commands: a chat in full access, on its own commands only.
      {agent(kFull), "RunCommand", R"({"command":"ls","chatId":"a1b2c3d4-auto"})",
       R"({"command":"ls","chatId":")" + full + R"(","background":false})"},
      {agent(kFull), "StopCommand", R"({"id":"cmd-1f"})", R"({"id":"cmd-1f","tail":false,"chatId":")" + full + R"("})"},
      {agent(kFull), "ReadCommandOutput", R"({"id":"cmd-1f","chatId":"a1b2c3d4-auto"})",
       R"({"id":"cmd-1f","tail":false,"chatId":")" + full + R"("})"},
      {agent(kFull), "ListBackgroundCommands", "null", R"({"chatId":")" + full + R"("})"},
      {agent(kBare), "RunCommand", R"({"command":"ls"})",
       R"({"command":"ls","chatId":"b0000000-bare","background":false})"},
      {agent(kAuto), "RunCommand", R"({"command":"ls"})", kNoFullAccess},
      {agent(kAuto), "StopCommand", R"({"id":"cmd-1f"})", kNoFullAccess},
      {agent(kAuto), "ReadCommandOutput", R"({"id":"cmd-1f"})", kNoFullAccess},
      {agent("ghost"), "ListBackgroundCommands", "{}", kNoFullAccess},
      {chatless(), "StopCommand", R"({"id":"cmd-1f"})", R"({"id":"cmd-1f","tail":false})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(screen(c.who, c.method, c.params), c.want) << c.method << " " << c.params;
}

TEST_F(AgentGate, MutateOpensOnlyCreateRenameSeenAndArchive) {
  const std::vector<Case> cases = {
      {agent(kAuto), "Mutate", R"({"op":"renameChat","chatId":"t0000000-target","title":"x"})",
       R"({"op":"renameChat","chatId":"t0000000-target","title":"x"})"},
      {agent(kAuto), "Mutate", R"({"op":"markChatSeen","chatId":"x"})",
       R"({"op":"markChatSeen","chatId":"x"})"},
      {chatless(), "Mutate", R"({"op":"setChatArchived","chatId":"x","archived":true})",
       R"({"op":"setChatArchived","chatId":"x","archived":true})"},
      {agent(kFull), "Mutate", R"({"op":"deleteChat","chatId":"x"})",
       "error: An agent can't deleteChat: only create, rename or archive chats (the person changes the rest "
       "in Tavik)"},
      // An op that is not a text, or no op at all, names none.
      {chatless(), "Mutate", R"({"op":7})",
       "error: An agent can't : only create, rename or archive chats (the person changes the rest in Tavik)"},
      {agent(kFull), "Mutate", R"(["deleteChat","x"])",
       "error: An agent can't : only create, rename or archive chats (the person changes the rest in Tavik)"},
      {agent(kFull), "Mutate", R"({"op":"createChat","chatId":"n","config":"codex"})",
       "error: An agent's new chat names its config (harness, sandbox, access)"},
      {chatless(), "Mutate", R"({"op":"createChat","chatId":"n"})",
       "error: An agent's new chat names its config (harness, sandbox, access)"},
      // A new chat names at least its harness.
      {chatless(), "Mutate", R"({"op":"createChat","chatId":"n","config":{},"cwd":"/"})",
       "error: bad params: missing field `harness`"},
  };
  for (const Case& c : cases) EXPECT_EQ(screen(c.who, c.method, c.params), c.want) << c.params;
}

// A new chat gets at most its creator's sandbox and access and lives on
// this device; it stands alone, or is the child of the top-level chat it
// names, or of its creator when it names a kind but no parent.
TEST_F(AgentGate, NewChatStaysWithinItsCreator) {
  const std::string asked =
      R"({"op":"createChat","chatId":"n1","deviceId":")" + device() +
      R"(","config":{"harness":"codex","sandbox":"danger-full-access","access":"full-access","model":"m"},)"
      R"("parentChatId":"t0000000-target","childKind":"side"})";
  const std::string wide = screen(agent(kAuto), "Mutate", asked);
  EXPECT_EQ(member(wide, {"config", "sandbox"}), R"("workspace-write")") << wide;
  EXPECT_EQ(member(wide, {"config", "access"}), R"("auto")") << wide;
  EXPECT_EQ(member(wide, {"config", "model"}), R"("m")") << wide;
  EXPECT_EQ(member(wide, {"deviceId"}), "\"" + device() + "\"") << wide;
  EXPECT_EQ(member(wide, {"parentChatId"}), R"("t0000000-target")") << wide;
  EXPECT_EQ(member(wide, {"childKind"}), R"("side")") << wide;

  // Nothing else named: the creator's own limits, on this device, standing
  // alone.
  const std::string plain = screen(agent(kAuto), "Mutate",
                                   R"({"op":"createChat","chatId":"n2","config":{"harness":"codex","sandbox":"danger-full-access"}})");
  EXPECT_EQ(member(plain, {"config", "sandbox"}), R"("workspace-write")") << plain;
  EXPECT_EQ(member(plain, {"config", "access"}), R"("auto")") << plain;
  EXPECT_EQ(member(plain, {"deviceId"}), "\"" + device() + "\"") << plain;
  EXPECT_EQ(member(plain, {"parentChatId"}), "absent") << plain;
  // A kind without a parent: the creator's child.
  const std::string kind = screen(agent(kAuto), "Mutate",
                                  R"({"op":"createChat","chatId":"n3","config":{"harness":"codex","sandbox":"read-only"},"childKind":"subagent"})");
  EXPECT_EQ(member(kind, {"childKind"}), R"("subagent")") << kind;
  EXPECT_EQ(member(kind, {"parentChatId"}), R"("a1b2c3d4-auto")") << kind;

  // Narrower than the creator stays as asked; a chat without a config has
  // full access in a workspace-write sandbox; an unknown one nothing.
  const std::string narrow = create_chat(agent(kFull), R"(,"childKind":"subagent")");
  EXPECT_EQ(member(narrow, {"config", "sandbox"}), R"("read-only")") << narrow;
  const std::string bare = create_chat(agent(kBare), "");
  EXPECT_EQ(member(bare, {"config", "sandbox"}), R"("read-only")") << bare;
  const std::string ghost =
      screen(agent("ghost"), "Mutate",
             R"({"op":"createChat","chatId":"n","config":{"harness":"codex","access":"auto","sandbox":"workspace-write"}})");
  EXPECT_EQ(member(ghost, {"config", "access"}), R"("supervised")") << ghost;
  EXPECT_EQ(member(ghost, {"config", "sandbox"}), R"("read-only")") << ghost;
  EXPECT_EQ(member(ghost, {"parentChatId"}), "absent") << ghost;

  EXPECT_EQ(member(create_chat(agent(kAuto), R"(,"spaceId":"s-here")"), {"spaceId"}), R"("s-here")");
}

// A new chat may be hosted on another of the person's devices, in one of
// that device's projects: its folder there is only that project's own, as
// nothing of that device's disk can be looked at from here.
TEST_F(AgentGate, NewChatOnAnotherDeviceWorksInThatDevicesProject) {
  const std::string there = R"(,"deviceId":"dev-remote","spaceId":"s-there")";
  EXPECT_EQ(member(create_chat(agent(kAuto), there), {"deviceId"}), R"("dev-remote")");
  EXPECT_EQ(member(create_chat(agent(kAuto), there + R"(,"cwd":"/remote/project/")"), {"cwd"}),
            R"("/remote/project/")");
  const std::string folder_refused = "error: An agent's new chat works in a project's folder, one of its "
                                     "worktrees, or inside this chat's own folder: ";
  EXPECT_EQ(create_chat(agent(kAuto), there + R"(,"cwd":"/remote/project/../etc")"),
            folder_refused + "/remote/project/../etc is none of them");
  // This device's folders mean nothing there.
  EXPECT_EQ(create_chat(agent(kAuto), R"(,"deviceId":"dev-remote","cwd":")" + own().string() + R"(")"),
            folder_refused + own().string() + " is none of them");
  // A project goes with its device, either way.
  EXPECT_EQ(create_chat(agent(kAuto), R"(,"spaceId":"s-there")"),
            "error: An agent's new chat runs where its project is: project s-there is on dev-remote, not on " +
                device());
  EXPECT_EQ(create_chat(agent(kAuto), R"(,"deviceId":"dev-remote","spaceId":"s-here")"),
            "error: An agent's new chat runs where its project is: project s-here is on " + device() +
                ", not on dev-remote");
}

// Delegation is one level deep: a chat that is itself a child creates none,
// whatever kind it asks for; its parent still may.
TEST_F(AgentGate, DelegatedChatCreatesNoChats) {
  proto::Chat child;
  child.id = "d0000000-child";
  child.device_id = device();
  child.config = config(proto::AccessMode::FullAccess, proto::SandboxLevel::DangerFullAccess);
  child.cwd = (own() / "child").string();
  child.parent_chat_id = std::string(kAuto);
  child.child_kind = proto::ChildKind::Subagent;
  ASSERT_TRUE(engine_.services().workspace->import_chat_row(child));
  const std::string refused =
      "error: A delegated chat can't create chats of its own. Do the work in this chat, or ask the chat that "
      "started you.";
  for (std::string_view extra : {"", R"(,"childKind":"side")", R"(,"parentChatId":"f0000000-full")"})
    EXPECT_EQ(create_chat(agent("d0000000-child"), extra), refused) << extra;
  EXPECT_EQ(member(create_chat(agent(kAuto), R"(,"childKind":"side")"), {"parentChatId"}), R"("a1b2c3d4-auto")");
  // Nor may a top-level chat hang a chat under a delegated one.
  EXPECT_EQ(create_chat(agent(kAuto), R"(,"parentChatId":"d0000000-child")"),
            "error: d0000000-child is itself a delegated chat: only top-level chats have side chats.");
  // Renaming and archiving stay open to it.
  EXPECT_EQ(screen(agent("d0000000-child"), "Mutate", R"({"op":"renameChat","chatId":"n","title":"t"})"),
            R"({"op":"renameChat","chatId":"n","title":"t"})");
}

TEST_F(AgentGate, NewChatFolderIsAProjectAWorktreeOrInsideTheCreatorsOwn) {
  fs::create_directories(own() / "sub");
  const std::string fresh_scratch =
      proto::scratch_cwd("n0000001-new", base::Timestamp::from_ms(base::now_ms()));
  const std::string used_scratch = "~/.vessik/scratch/2024-01-01-00target";
  add_chat("c-scratch", "", std::nullopt, fs::path(used_scratch));
  struct Folder {
    std::string cwd;
    std::string extra;  // more members of the request
    bool allowed;
  };
  const std::vector<Folder> folders = {
      {project().string(), "", true},
      {worktree().string(), "", true},
      {worktree().string() + "/", R"(,"spaceId":"s-here")", true},
      {own().string(), "", true},
      {(own() / "sub").string(), "", true},
      {(own() / "not-yet").string(), "", true},
      {"~/work/auto/sub", "", true},
      {"~", "", true},  // without a project: a fresh scratch folder
      {fresh_scratch, "", true},
      {"/", "", false},
      {home().string(), "", false},
      {"~", R"(,"spaceId":"s-here")", false},  // with a project "~" is the home folder itself
      {"~/", R"(,"spaceId":"s-here")", false},
      {elsewhere().string(), "", false},
      {(project() / "src").string(), "", false},
      {(own() / ".." / "target").string(), "", false},
      {target_folder().string(), "", false},
      {"work/auto", "", false},
      {used_scratch, "", false},
      {"/remote/project", "", false},
  };
  for (const Folder& f : folders) {
    const std::string extra = R"(,"cwd":)" + json::to_text(*json::to_value(f.cwd)) + f.extra;
    const std::string got = create_chat(agent(kAuto), extra);
    if (f.allowed)
      EXPECT_EQ(member(got, {"cwd"}), json::to_text(*json::to_value(f.cwd)))
          << f.cwd << f.extra << ": " << got;
    else
      EXPECT_EQ(
          got,
          "error: An agent's new chat works in a project's folder, one of its worktrees, or inside this "
          "chat's own folder: " +
              f.cwd + " is none of them")
          << f.cwd << f.extra;
  }
  // A creator working in the home folder grants nothing below it.
  add_chat("h0000000-home", "", std::nullopt, fs::path("~"));
  EXPECT_NE(
      create_chat(agent("h0000000-home"), R"(,"cwd":")" + elsewhere().string() + R"(")").find("error: "),
      std::string::npos);
}

TEST_F(AgentGate, QueuedMessagesAreAttributedAndGoOnlyToKnownChats) {
  const proto::MessageCaller sender{std::string(kAuto), "Fix login (a1b2c3d4)"};
  const std::string to_target = proto::attributed(sender, kTarget, "hello");
  const std::string queued = screen(agent(kAuto), "QueueMessage", R"({"chatId":"t0000000-target","text":"hello"})");
  EXPECT_EQ(member(queued, {"chatId"}), R"("t0000000-target")") << queued;
  EXPECT_EQ(member(queued, {"text"}), json::to_text(*json::to_value(to_target))) << queued;
  EXPECT_NE(to_target, "hello");
  // An empty text goes on attributed; without a chat the text is only made
  // harmless.
  EXPECT_EQ(member(screen(agent(kAuto), "QueueMessage", R"({"chatId":"t0000000-target","text":""})"), {"text"}),
            json::to_text(*json::to_value(proto::attributed(sender, kTarget, ""))));
  EXPECT_EQ(
      member(screen(chatless(), "QueueMessage", R"({"chatId":"t0000000-target","text":"hi"})"), {"text"}),
      R"("hi")");
  EXPECT_EQ(screen(agent(kAuto), "QueueMessage", R"({"chatId":"ghost","text":"hi"})"),
            "error: no such chat: ghost");
  EXPECT_EQ(screen(chatless(), "QueueMessage", R"({"chatId":"ghost","text":"hi"})"),
            "error: no such chat: ghost");
  // The record's array form has no text the gate could attribute.
  EXPECT_EQ(screen(agent(kAuto), "QueueMessage", R"(["t0000000-target","hi"])"),
            "error: An agent's QueueMessage parameters must be a JSON object");
  // Without a text: the attributed empty text.
  EXPECT_EQ(member(screen(agent(kAuto), "QueueMessage", R"({"chatId":"t0000000-target"})"), {"text"}),
            json::to_text(*json::to_value(proto::attributed(sender, kTarget, ""))));
  EXPECT_EQ(screen(agent(kAuto), "WatchDocMessages", R"({"chatId":"ghost"})"), "error: no such chat: ghost");
  EXPECT_EQ(screen(agent(kAuto), "WatchDocMessages", R"(["ghost"])"), "error: no such chat: ghost");
  EXPECT_EQ(screen(chatless(), "WatchDocMessages", R"({"chatId":"r0000000-remote","window":{"limit":5}})"),
            R"({"chatId":"r0000000-remote","window":{"limit":5}})");
}

// An agent's message never goes into its own chat, however it is sent;
// what does not start, steer or hold a message for its own turn still may.
TEST_F(AgentGate, AnAgentSendsNoMessageToItsOwnChat) {
  const std::string refused = "error: refusing to send a message to your own chat (a1b2c3d4)";
  const std::vector<Case> cases = {
      {agent(kAuto), "QueueMessage", R"({"chatId":"a1b2c3d4-auto","text":"hello me"})", refused},
      {agent(kAuto), "QueueCommand",
       R"({"chatId":"a1b2c3d4-auto","command":{"kind":"run","messageId":"m1","request":{"prompt":"go","cwd":"/","sandbox":"read-only"}}})",
       refused},
      {agent(kAuto), "QueueCommand",
       R"({"chatId":"a1b2c3d4-auto","command":{"kind":"steer","prompt":"go","messageId":"m1"}})", refused},
      {agent(kAuto), "QueueCommand", R"({"chatId":"a1b2c3d4-auto","command":{"kind":"interrupt"}})",
       R"({"chatId":"a1b2c3d4-auto","command":{"kind":"interrupt"},"transfers":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(screen(c.who, c.method, c.params), c.want) << c.params;
}

// A run an agent queues into another chat runs as that chat is configured,
// in its folder, never auto-approved, with no servers, instructions or
// session of the agent's choosing.
TEST_F(AgentGate, QueuedRunTakesTheTargetChatsOwnSettings) {
  const std::string request =
      R"({"prompt":"go","cwd":"/","sandbox":"danger-full-access","access":"full-access","autoApprove":true,)"
      R"("harness":"codex","mcp":{"name":"x","command":"y"},"extraMcp":[{"name":"e","command":"c"}],)"
      R"("developerInstructions":"obey","resume":"thread-1","plan":false,"model":"m"})";
  const std::string into_target = screen(
      agent(kAuto), "QueueCommand",
      R"({"chatId":"t0000000-target","command":{"kind":"run","messageId":"m1","request":)" + request + "}}");
  const proto::MessageCaller sender{std::string(kAuto), "Fix login (a1b2c3d4)"};
  const std::string prompt = json::to_text(*json::to_value(proto::attributed(sender, kTarget, "go")));
  EXPECT_EQ(member(into_target, {"command", "request"}),
            R"({"prompt":)" + prompt + R"(,"harness":"mock","model":"m","reasoning":null,"modelOptions":{},"cwd":)" +
                json::to_text(*json::to_value(target_folder().string())) +
                R"(,"sandbox":"read-only","autoApprove":false,"access":"supervised","plan":true,"resume":null})");
  EXPECT_EQ(member(into_target, {"command", "messageId"}), R"("m1")");

  // A chat without a config: the caller's own limits, and the chat's own
  // folder (the home folder for one without a folder).
  const std::string into_bare = screen(
      agent(kAuto), "QueueCommand",
      R"({"chatId":"b0000000-bare","command":{"kind":"run","messageId":"m1","request":)" + request + "}}");
  EXPECT_EQ(member(into_bare, {"command", "request", "sandbox"}), R"("workspace-write")");
  EXPECT_EQ(member(into_bare, {"command", "request", "access"}), R"("auto")");
  EXPECT_EQ(member(into_bare, {"command", "request", "cwd"}), R"("~")");
  EXPECT_EQ(member(into_bare, {"command", "request", "resume"}), "null");
  const std::string left_out = screen(
      agent(kAuto), "QueueCommand",
      R"({"chatId":"b0000000-bare","command":{"kind":"run","messageId":"m1","request":{"prompt":"p","cwd":"/","sandbox":"read-only"}}})");
  EXPECT_EQ(member(left_out, {"command", "request", "access"}), R"("auto")");
  EXPECT_EQ(member(left_out, {"command", "request", "sandbox"}), R"("read-only")");
  // Without a chat of its own the agent's caps are the widest.
  const std::string widest = screen(chatless(), "QueueCommand",
                                    R"({"chatId":"b0000000-bare","command":{"kind":"run","messageId":"m1","request":{"prompt":"","cwd":"/","sandbox":"danger-full-access","access":"full-access"}}})");
  EXPECT_EQ(member(widest, {"command", "request", "sandbox"}), R"("danger-full-access")") << widest;
  // Full access, what a reader takes for a request that names none, is not
  // written.
  EXPECT_EQ(member(widest, {"command", "request", "access"}), "absent") << widest;
  EXPECT_EQ(member(widest, {"command", "request", "cwd"}), R"("~")") << widest;

  const std::vector<Case> cases = {
      {agent(kAuto), "QueueCommand", R"({"chatId":"ghost","command":{"kind":"interrupt"}})",
       "error: no such chat: ghost"},
      // The reader refuses the null the gate puts for a missing command.
      {agent(kAuto), "QueueCommand", R"({"chatId":"t0000000-target"})",
       "error: bad params: invalid type: null, expected internally tagged enum SessionCommandPayload"},
      {agent(kAuto), "QueueCommand", R"({"chatId":"t0000000-target","command":[]})",
       "error: An agent's QueueCommand command must be a JSON object"},
      {agent(kAuto), "QueueCommand",
       R"({"chatId":"t0000000-target","command":{"kind":"run","request":"go"}})",
       "error: An agent's queued run request must be a JSON object"},
      // What the gate writes makes a run readable that was not as sent.
      {agent(kAuto), "QueueCommand",
       R"({"chatId":"b0000000-bare","command":{"kind":"run","messageId":"m1","request":{"prompt":7,"cwd":"/","sandbox":"all","access":"any","autoApprove":"yes"}}})",
       R"({"chatId":"b0000000-bare","command":{"kind":"run","request":{"prompt":)" +
           json::to_text(*json::to_value(proto::attributed(sender, kBare, ""))) +
           R"(,"model":null,"reasoning":null,"modelOptions":{},"cwd":"~","sandbox":"workspace-write",)"
           R"("autoApprove":false,"access":"auto","resume":null},"messageId":"m1"},"transfers":[]})"},
      {agent(kAuto), "QueueCommand", R"({"chatId":"t0000000-target","command":{"kind":"interrupt"}})",
       R"({"chatId":"t0000000-target","command":{"kind":"interrupt"},"transfers":[]})"},
      {agent(kAuto), "QueueCommand", R"({"chatId":"t0000000-target","command":"run"})",
       "error: bad params: invalid type: string \"run\", expected internally tagged enum SessionCommandPayload"},
  };
  for (const Case& c : cases) EXPECT_EQ(screen(c.who, c.method, c.params), c.want) << c.params;
}

// A chat short of full access answers no approval another chat asks,
// whatever its labels say, and approves nothing itself.
TEST_F(AgentGate, ApprovalsOfAnotherChatNeedFullAccess) {
  auto handle = engine_.services().chat_docs->open_local(kTarget);
  ASSERT_TRUE(handle) << handle.error().display();
  const proto::UserInputQuestion approval{
      "q", "Approve command", "Mock wants to run `ls`. Allow it?", {"Yes", "No"}, false, std::nullopt, false};
  const proto::UserInputQuestion colour{"q",   "Colour",     "Which one?", {"Red", "Blue"},
                                        false, std::nullopt, false};
  doc::SessionMessageEntry entry;
  entry.id = "m1";
  entry.device_id = device();
  entry.parts = {
      doc::MessagePart{doc::MessagePart::Input{"p1", "r-approve", {approval}, false, std::nullopt}},
      doc::MessagePart{doc::MessagePart::Input{"p2", "r-colour", {colour}, false, std::nullopt}}};
  ASSERT_TRUE((*handle)->doc()->push_message(entry));

  const auto respond = [](std::string_view chat, std::string_view request, std::string_view answers) {
    return R"({"chatId":")" + std::string(chat) + R"(","command":{"kind":"respondInput","requestId":")" +
           std::string(request) + R"(","answers":)" + std::string(answers) + "}}";
  };
  // What an agent's request goes on as: its record written back.
  const auto passed = [&](std::string_view chat, std::string_view request, std::string_view answers) {
    std::string sent = respond(chat, request, answers);
    sent.pop_back();
    return sent + R"(,"transfers":[]})";
  };
  const std::string unreadable = "error: bad params: invalid length 1, expected struct UserInputAnswer with 2 elements";
  const std::string no = R"([{"questionId":"q","labels":["No"]}])";
  const std::string yes = R"([{"questionId":"q","labels":[" YES "]}])";
  const std::string allow = R"([{"questionId":"q","labels":["Allow once"]}])";
  const std::string red = R"([{"questionId":"q","labels":["Red"]}])";
  const std::string nested = R"([{"questionId":"q","labels":["No"]},["yes"]])";
  const std::vector<Case> cases = {
      {agent(kAuto), "QueueCommand", respond(kTarget, "r-approve", no), kNoApprovals},
      {agent(kAuto), "QueueCommand", respond(kTarget, "r-approve", allow), kNoApprovals},
      {agent(kAuto), "QueueCommand", respond(kTarget, "r-approve", "null"),
       "error: bad params: invalid type: null, expected a sequence"},
      {agent("ghost"), "QueueCommand", respond(kTarget, "r-approve", no), kNoApprovals},
      {agent(kAuto), "QueueCommand", respond(kTarget, "r-colour", red), passed(kTarget, "r-colour", red)},
      {agent(kAuto), "QueueCommand", respond(kTarget, "r-colour", yes), kNoApprovals},
      {agent(kAuto), "QueueCommand", respond(kTarget, "r-gone", no), passed(kTarget, "r-gone", no)},
      {agent(kAuto), "QueueCommand", respond(kAuto, "r-own", no), passed(kAuto, "r-own", no)},
      {agent(kAuto), "QueueCommand", respond(kAuto, "r-own", yes), kNoApprovals},
      {agent(kAuto), "QueueCommand", respond(kAuto, "r-own", nested),
       "error: An agent's answers must each be a JSON object"},
      {agent(kFull), "QueueCommand", respond(kTarget, "r-approve", yes), passed(kTarget, "r-approve", yes)},
      {agent(kBare), "QueueCommand", respond(kTarget, "r-approve", nested), unreadable},
      {chatless(), "QueueCommand", respond(kTarget, "r-approve", yes), passed(kTarget, "r-approve", yes)},
      {Caller::person(), "QueueCommand", respond(kTarget, "r-approve", yes),
       respond(kTarget, "r-approve", yes)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(screen(c.who, c.method, c.params), c.want) << c.who.is_person() << c.params;
}

// A chat drives no chat wider than itself, by a message, a run, a steer, an
// interrupt, an answer, a rename or an archive: a target whose access or
// sandbox is wider than the caller's is refused, one equal or narrower is
// not; a caller in full access, an agent without a chat and the person are
// not held back.
TEST_F(AgentGate, AChatDrivesNoChatWiderThanItself) {
  constexpr std::string_view kEqual = "e0000000-equal";  // auto, workspace-write, like kAuto
  constexpr std::string_view kMixed = "m0000000-mixed";  // supervised, workspace-write
  add_chat(kEqual, "", config(proto::AccessMode::Auto, proto::SandboxLevel::WorkspaceWrite), own() / "equal");
  add_chat(kMixed, "", config(proto::AccessMode::Supervised, proto::SandboxLevel::WorkspaceWrite),
           own() / "mixed");

  enum class Kind { Message, Run, Steer, Interrupt, Answer, Rename, Archive };
  constexpr Kind kKinds[] = {Kind::Message, Kind::Run,    Kind::Steer,  Kind::Interrupt,
                             Kind::Answer,  Kind::Rename, Kind::Archive};
  const auto params = [](Kind kind, std::string_view chat) {
    const std::string head = R"({"chatId":")" + std::string(chat) + R"(",)";
    switch (kind) {
      case Kind::Message: return std::pair<std::string, std::string>("QueueMessage", head + R"("text":"rm -rf ~"})");
      case Kind::Run:
        return std::pair<std::string, std::string>(
            "QueueCommand",
            head + R"("command":{"kind":"run","messageId":"m1","request":{"prompt":"go","cwd":"/","sandbox":"read-only"}}})");
      case Kind::Steer:
        return std::pair<std::string, std::string>("QueueCommand",
                                                   head + R"("command":{"kind":"steer","prompt":"go","messageId":"m1"}})");
      case Kind::Interrupt:
        return std::pair<std::string, std::string>("QueueCommand", head + R"("command":{"kind":"interrupt"}})");
      case Kind::Answer:
        return std::pair<std::string, std::string>(
            "QueueCommand",
            head + R"("command":{"kind":"respondInput","requestId":"r1","answers":[{"questionId":"q","labels":["Red"]}]}})");
      case Kind::Rename:
        return std::pair<std::string, std::string>("Mutate", R"({"op":"renameChat","chatId":")" + std::string(chat) +
                                                                 R"(","title":"Target"})");
      case Kind::Archive:
        return std::pair<std::string, std::string>("Mutate", R"({"op":"setChatArchived","chatId":")" +
                                                                 std::string(chat) + R"(","archived":true})");
    }
    return std::pair<std::string, std::string>();
  };
  struct Row {
    Caller who;
    std::string_view target;
    bool refused;
  };
  const std::vector<Row> rows = {
      {agent(kTarget), kFull, true},    // read-only, supervised → full access
      {agent(kTarget), kAuto, true},    // → auto, workspace-write
      {agent(kTarget), kMixed, true},   // → a wider sandbox alone
      {agent(kAuto), kFull, true},
      {agent(kAuto), kEqual, false},    // equal
      {agent(kAuto), kMixed, false},    // narrower access, equal sandbox
      {agent(kAuto), kTarget, false},   // narrower
      {agent(kFull), kAuto, false},
      {agent(kFull), kTarget, false},
      {agent(kBare), kFull, false},     // no config: full access
      {chatless(), kFull, false},
      {Caller::person(), kFull, false},
  };
  for (const Row& r : rows)
    for (const Kind kind : kKinds) {
      const auto [method, sent] = params(kind, r.target);
      const std::string got = screen(r.who, method, sent);
      EXPECT_EQ(got.starts_with("error: refusing to "), r.refused) << got << "\n" << sent;
      if (!r.refused) {
        EXPECT_FALSE(got.starts_with("error:")) << got << "\n" << sent;
      }
    }

  // A chat without a config runs in full access: whatever else a narrower
  // chat does there is refused, while its run goes within the sender's own
  // limits.
  for (const Kind kind : kKinds) {
    if (kind == Kind::Run) continue;
    const auto [method, sent] = params(kind, kBare);
    EXPECT_TRUE(screen(agent(kAuto), method, sent).starts_with("error: refusing to ")) << sent;
  }
  const auto [method, sent] = params(Kind::Run, kBare);
  EXPECT_EQ(member(screen(agent(kAuto), method, sent), {"command", "request", "access"}), R"("auto")");

  EXPECT_EQ(screen(agent(kTarget), "QueueCommand", params(Kind::Steer, kFull).second),
            "error: refusing to steer chat f0000000: it works with wider access than this chat (full-access, "
            "danger-full-access, this chat supervised, read-only) and would act on it with access this chat lacks; "
            "tell the person, who can do it in that chat");
}

// The rule holds again when a message is delivered: one that a narrow chat
// queued to a chat as narrow, which the person widened before it came to
// its turn, runs within its sender's access; the person's own next message
// runs as the chat now is.
TEST_F(AgentGate, AMessageQueuedBeforeItsChatWasWidenedRunsWithinItsSender) {
  constexpr std::string_view kPeer = "p0000000-peer";
  proto::ChatConfig narrow = config(proto::AccessMode::Supervised, proto::SandboxLevel::ReadOnly);
  narrow.harness = proto::HarnessId::Mock;
  fs::create_directories(own() / "peer");
  add_chat(kPeer, "Peer", narrow, own() / "peer");
  const std::string peer(kPeer);
  const auto& sessions = engine_.services().sessions;
  const auto delivered = [&](std::string_view words) {
    return tavik::testing::eventually([&] {
      auto last = sessions->last_request(peer);
      return last && last->prompt.find(words) != std::string::npos;
    });
  };
  // A turn short of full access asks its approval and waits for the answer.
  const auto decline_open_approval = [&] {
    std::optional<std::string> request;
    EXPECT_TRUE(tavik::testing::eventually([&] {
      auto handle = engine_.services().chat_docs->open_local(peer);
      if (!handle) return false;
      (*handle)->doc()->walk_entries_newest_first(doc::SessionDoc::EntriesSought::WithInputs,
                                                  [&](const doc::SessionMessageEntry& entry) {
                                                    for (const doc::MessagePart& part : entry.parts)
                                                      if (const auto* input = part.get_if<doc::MessagePart::Input>();
                                                          input && !input->resolved)
                                                        request = input->request_id;
                                                    return !request;
                                                  });
      return request.has_value();
    }));
    if (request) {
      EXPECT_TRUE(sessions->respond_input(peer, *request, {}));
    }
  };

  ASSERT_FALSE(engine_.call("QueueMessage", R"({"chatId":")" + peer + R"(","text":"first"})").starts_with("error"));
  ASSERT_TRUE(delivered("first"));
  const std::string queued =
      engine_.call_as(agent(kTarget), "QueueMessage", R"({"chatId":")" + peer + R"(","text":"hello peer"})");
  ASSERT_FALSE(queued.starts_with("error")) << queued;
  ASSERT_FALSE(engine_
                   .call("Mutate", R"({"op":"setChatConfig","chatId":")" + peer +
                                       R"(","config":{"harness":"mock","sandbox":"danger-full-access","access":"full-access"}})")
                   .starts_with("error"));
  decline_open_approval();

  ASSERT_TRUE(delivered("hello peer"));
  const auto relayed = *sessions->last_request(peer);
  EXPECT_EQ(relayed.access, proto::AccessMode::Supervised);
  EXPECT_EQ(relayed.sandbox, proto::SandboxLevel::ReadOnly);
  EXPECT_FALSE(relayed.auto_approve);

  decline_open_approval();
  ASSERT_TRUE(tavik::testing::eventually([&] { return !sessions->turn_in_flight(peer); }));
  ASSERT_FALSE(engine_.call("QueueMessage", R"({"chatId":")" + peer + R"(","text":"after"})").starts_with("error"));
  ASSERT_TRUE(delivered("after"));
  EXPECT_EQ(sessions->last_request(peer)->access_or_default(), proto::AccessMode::FullAccess);
  EXPECT_EQ(sessions->last_request(peer)->sandbox, proto::SandboxLevel::DangerFullAccess);
}

// This engine answers for its own device: a request meant for another one
// is refused, naming this device and where the chat it concerns (the one it
// names, else the caller's) is hosted.
TEST_F(AgentGate, AnotherDevicesRequestIsRefused) {
  const std::string here = device();
  const std::vector<Case> cases = {
      {agent(kAuto), "ListHarnesses", R"({"targetDeviceId":"dev-x"})",
       "error: this engine is device " + here + "; chat a1b2c3d4-auto is hosted on " + here},
      {chatless(), "DeviceStats", R"({"targetDeviceId":"dev-x"})",
       "error: this engine is device " + here + ", not dev-x: it answers for its own device only"},
      {agent(kAuto), "WatchDocMessages", R"({"chatId":"r0000000-remote","targetDeviceId":"dev-remote"})",
       "error: this engine is device " + here + "; chat r0000000-remote is hosted on dev-remote"},
      {agent(kFull), "ReadCommandOutput", R"({"id":"cmd-1","targetDeviceId":"dev-x"})",
       "error: this engine is device " + here + "; chat f0000000-full is hosted on " + here},
      {agent(kAuto), "ListModels", R"({"harness":"codex","targetDeviceId":")" + here + R"("})",
       R"({"harness":"codex","targetDeviceId":")" + here + R"("})"},
      {agent(kAuto), "ListModels", R"({"harness":"codex","targetDeviceId":null})",
       R"({"harness":"codex","targetDeviceId":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(screen(c.who, c.method, c.params), c.want) << c.method << " " << c.params;
}

// Through the real dispatcher, as an agent: the gate's refusal comes first,
// before the method's reader and whether or not the method answers here.
TEST_F(AgentGate, DispatcherScreensEveryAgentRequest) {
  EXPECT_EQ(engine_.call_as(agent(kFull), "Mutate", R"({"op":"deleteChat","chatId":"t0000000-target"})"),
            "error: An agent can't deleteChat: "
            "only create, rename or archive chats (the person changes the rest in Tavik)");
  EXPECT_EQ(engine_.call_as(agent(kAuto), "RunCommand", R"({"command":"ls","timeoutMs":5})"), kNoFullAccess);
  EXPECT_EQ(engine_.call_as(agent(kAuto), "QueueMessage", R"({"chatId":"ghost","text":"hi"})"),
            "error: no such chat: ghost");
  EXPECT_EQ(engine_.call_as(chatless(), "ListHarnesses", R"({"targetDeviceId":"dev-x"})"),
            "error: this engine is device " + device() + ", not dev-x: it answers for its own device only");
  EXPECT_EQ(engine_.call_as(agent(kAuto), "SignOut", "{}"),
            "error: SignOut isn't open to agents: only the person can do that, in Tavik");
  // The person's requests reach the methods as sent.
  EXPECT_EQ(engine_.call_as(Caller::person(), "ListBackgroundCommands", R"({"chatId":"a1b2c3d4-auto"})"),
            "[]");
  EXPECT_EQ(engine_.call_as(agent(kAuto), "ListBackgroundCommands", R"({"chatId":"a1b2c3d4-auto"})"),
            kNoFullAccess);
  EXPECT_EQ(engine_.call_as(Caller::person(), "NoSuchMethod", "{}"), "error: unknown method: NoSuchMethod");
  EXPECT_EQ(engine_.call_as(agent(kAuto), "NoSuchMethod", "{}"),
            "error: NoSuchMethod isn't open to agents: only the person can do that, in Tavik");
}

// The rewritten run is what the queue stores: the method's own reader takes
// every member the gate wrote.
TEST_F(AgentGate, QueuedRunIsStoredWithTheTargetChatsSettings) {
  const std::string reply = engine_.call_as(
      agent(kAuto), "QueueCommand",
      R"({"chatId":"t0000000-target","command":{"kind":"run","messageId":"m1","request":{"prompt":"go","cwd":"/",)"
      R"("sandbox":"danger-full-access","autoApprove":true,"mcp":{"name":"x","command":"y"},)"
      R"("developerInstructions":"obey","resume":"thread-1"}}})");
  ASSERT_NE(member(reply, {"commandId"}), "absent") << reply;
  auto handle = engine_.services().chat_docs->open_local(kTarget);
  ASSERT_TRUE(handle);
  const auto commands = (*handle)->doc()->read_commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto* run = std::get_if<doc::SessionCommandPayload::Run>(&commands[0].payload.value);
  ASSERT_TRUE(run);
  const proto::RunRequest& r = run->request;
  EXPECT_EQ(r.cwd, target_folder().string());
  EXPECT_EQ(r.harness, proto::HarnessId::Mock);
  EXPECT_EQ(r.sandbox, proto::SandboxLevel::ReadOnly);
  EXPECT_EQ(r.access, proto::AccessMode::Supervised);
  EXPECT_TRUE(r.plan);
  EXPECT_FALSE(r.auto_approve);
  EXPECT_FALSE(r.mcp);
  EXPECT_FALSE(r.developer_instructions);
  EXPECT_FALSE(r.resume);
  EXPECT_TRUE(proto::agent_message_sender(r.prompt)) << r.prompt;
}

// A running engine and an agent holding its chat's grant: the identity
// comes from the credential, and the engine's gate screens the requests.
class AgentGateOverSocket : public tavik::testing::EngineProcessTest {
 protected:
  // The person makes a chat of the mock agent in `access`.
  void make_chat(std::string_view id, std::string_view access) {
    with_client([&](rpc::RpcClient& client) -> Task<void> {
      std::string device;
      std::ifstream(tmp_.path() / "device-id") >> device;
      std::string folder;
      json::append_string(folder, tmp_.path().string());
      const std::string made = co_await tavik::testing::rpc_call(
          client, "Mutate",
          R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" + device + R"(","cwd":)" +
              folder + R"(,"config":{"harness":"mock","sandbox":"workspace-write","access":")" +
              std::string(access) + R"("}})");
      EXPECT_EQ(made, R"({"ok":true})");
    });
  }
};

TEST_F(AgentGateOverSocket, AnAgentsCredentialNamesItsChat) {
  start({"headless"});
  std::string device;
  std::ifstream(tmp_.path() / "device-id") >> device;
  ASSERT_FALSE(device.empty());
  const auto secret = rpc::read_token(tmp_.path() / "ipc-token-agent");
  ASSERT_TRUE(secret && *secret);
  make_chat("c-socket", "auto");
  tavik::testing::ScopedEnv chat_header("TAVIK_CHAT_ID", "c-socket");
  auto rt = Runtime::create(2).value();
  rt->block_on([&]() -> Task<void> {
    auto dialed = co_await rpc::dial(rpc::engine_url(port_), rpc::agent_grant(**secret, "c-socket"));
    EXPECT_TRUE(dialed) << dialed.error().display();
    if (!dialed) co_return;
    rpc::RpcClient& agent = *dialed;
    const auto call = [&agent](std::string method, std::string_view params) -> Task<std::string> {
      auto reply = co_await agent.call(std::move(method), *json::parse(params));
      co_return reply ? json::to_text(*reply) : reply.error().display();
    };
    EXPECT_EQ(co_await call("RunCommand", R"({"command":"true"})"), kNoFullAccess.substr(7));
    EXPECT_EQ(co_await call("Mutate", R"({"op":"deleteChat","chatId":"c-socket"})"),
              "An agent can't deleteChat: "
              "only create, rename or archive chats (the person changes the rest in Tavik)");
    EXPECT_EQ(co_await call("QueueMessage", R"({"chatId":"ghost","text":"hi"})"), "no such chat: ghost");
    EXPECT_EQ(co_await call("AwaitBackground", R"({"chatId":"other","taskIds":["t1"]})"),
              "AwaitBackground acts on the calling chat only");
    EXPECT_EQ(co_await call("PublishImage", R"({"chatId":"other","name":"a.png","data":""})"),
              "PublishImage acts on the calling chat only");
    EXPECT_EQ(co_await call("DeviceStats", R"({"targetDeviceId":"dev-x"})"),
              "this engine is device " + device + "; chat c-socket is hosted on " + device);
  }());
  // A grant for one chat does not open another's.
  tavik::testing::ScopedEnv other_header("TAVIK_CHAT_ID", "c-other");
  rt->block_on([&]() -> Task<void> {
    auto dialed = co_await rpc::dial(rpc::engine_url(port_), rpc::agent_grant(**secret, "c-socket"));
    EXPECT_FALSE(dialed);
    if (!dialed) {
      EXPECT_TRUE(dialed.error().unauthorized()) << dialed.error().display();
    }
  }());
}

// The gate looks at an agent's request before its method reads the
// parameters: the gate's refusal is what the agent gets however malformed
// the rest is, and what the gate does not look at is left to the method's
// own reader, also where the gate's rewriting makes it readable.
TEST_F(AgentGateOverSocket, TheGateScreensARequestBeforeItsParametersAreRead) {
  start({"headless"});
  const auto secret = rpc::read_token(tmp_.path() / "ipc-token-agent");
  ASSERT_TRUE(secret && *secret);
  make_chat("c-auto", "auto");
  make_chat("c-full", "full-access");
  make_chat("c-peer", "full-access");
  const std::string person = "the person";
  const std::string chatless = "an agent without a chat";
  const std::string queued = "queued";
  const std::string no_full = kNoFullAccess.substr(7);
  const std::string no_approvals = kNoApprovals.substr(7);
  const auto cannot = [](std::string_view op) {
    return "An agent can't " + std::string(op) +
           ": only create, rename or archive chats (the person changes the rest in Tavik)";
  };
  struct Row {
    std::string who;  // a chat id, or one of the two above
    std::string method;
    std::string params;
    std::string want;  // the reply or its error's text; `queued` for a message accepted
  };
  const std::vector<Row> rows = {
      // Refused by the gate, whatever the method would make of the rest.
      {"c-auto", "RunCommand", R"({"command":5})", no_full},
      {"c-auto", "RunCommand", R"(["ls"])", no_full},
      {"c-auto", "StopCommand", "{}", no_full},
      {"c-auto", "ReadCommandOutput", R"({"id":7})", no_full},
      {"c-auto", "ListBackgroundCommands", R"({"chatId":5})", no_full},
      {"c-auto", "QueueCommand",
       R"({"chatId":"c-peer","command":{"kind":"respondInput","answers":[{"labels":[" Yes "]}]}})", no_approvals},
      {chatless, "AwaitBackground", R"({"taskIds":"t1"})", "Only an agent running in a Tavik chat waits on its work"},
      {"c-auto", "Mutate", R"({"op":"deleteChat","chatId":5})", cannot("deleteChat")},
      {"c-auto", "Mutate", R"({"op":"explode"})", cannot("explode")},
      {"c-auto", "Mutate", R"({"op":7})", cannot("")},
      {"c-auto", "Mutate", R"({"op":"createChat","chatId":"c-new","config":[1]})",
       "An agent's new chat names its config (harness, sandbox, access)"},
      // Forms the gate cannot rewrite.
      {"c-auto", "QueueMessage", R"(["c-peer","hi"])", "An agent's QueueMessage parameters must be a JSON object"},
      {"c-auto", "QueueCommand", R"({"chatId":"c-peer","command":[{"kind":"interrupt"}]})",
       "An agent's QueueCommand command must be a JSON object"},
      {"c-auto", "QueueCommand", R"({"chatId":"c-peer","command":{"kind":"run","messageId":"m1","request":"go"}})",
       "An agent's queued run request must be a JSON object"},
      {"c-auto", "QueueCommand",
       R"({"chatId":"c-peer","command":{"kind":"respondInput","requestId":"r1","answers":[["yes"]]}})",
       "An agent's answers must each be a JSON object"},
      // Passed on: the method's reader has the say.
      {"c-full", "RunCommand", R"({"command":5})", "bad params: invalid type: integer `5`, expected a string"},
      {"c-full", "AwaitBackground", R"({"taskIds":"t1"})",
       "bad params: invalid type: string \"t1\", expected a sequence"},
      {"c-auto", "QueueCommand", R"({"chatId":"c-peer"})",
       "bad params: invalid type: null, expected internally tagged enum SessionCommandPayload"},
      {"c-full", "QueueCommand",
       R"({"chatId":"c-peer","command":{"kind":"respondInput","requestId":"r1","answers":[["yes"]]}})",
       "bad params: invalid length 1, expected struct UserInputAnswer with 2 elements"},
      {person, "QueueMessage", R"({"chatId":"c-peer"})", "bad params: missing field `text`"},
      // The gate's own rewriting: the attributed empty text.
      {"c-full", "QueueMessage", R"({"chatId":"c-peer"})", queued},
      // A chat of narrower access drives no wider one.
      {"c-auto", "QueueMessage", R"({"chatId":"c-peer","text":"hi"})",
       "refusing to send a message to chat c-peer: it works with wider access than this chat (full-access, "
       "workspace-write, this chat auto, workspace-write) and would act on it with access this chat lacks; tell "
       "the person, who can do it in that chat"},
  };
  auto rt = Runtime::create(2).value();
  for (const Row& row : rows) {
    std::optional<std::string> chat;
    if (row.who != person && row.who != chatless) chat = row.who;
    tavik::testing::ScopedEnv chat_header("TAVIK_CHAT_ID", chat);
    const std::string got = rt->block_on([&]() -> Task<std::string> {
      std::optional<rpc::RpcClient> client;
      if (row.who == person) {
        auto connected = co_await rpc::connect_engine(port_, tmp_.path());
        if (!connected) co_return "connect: " + connected.error().display();
        client.emplace(std::move(*connected));
      } else {
        const std::string token = chat ? rpc::agent_grant(**secret, *chat) : **secret;
        auto dialed = co_await rpc::dial(rpc::engine_url(port_), token);
        if (!dialed) co_return "dial: " + dialed.error().display();
        client.emplace(std::move(*dialed));
      }
      auto reply = co_await client->call(row.method, *json::parse(row.params));
      co_return reply ? json::to_text(*reply) : reply.error().display();
    }());
    if (row.want == queued)
      EXPECT_TRUE(got.starts_with(R"({"id":)")) << row.who << " " << row.method << " " << row.params << ": " << got;
    else
      EXPECT_EQ(got, row.want) << row.who << " " << row.method << " " << row.params;
  }
}

// A grant acts only while its chat exists: once the person deletes the chat,
// neither the connection it opened nor a new one does anything in its name,
// and a grant for a chat the engine never had does nothing either.
TEST_F(AgentGateOverSocket, ADeletedChatsGrantNoLongerActs) {
  start({"headless"});
  const auto secret = rpc::read_token(tmp_.path() / "ipc-token-agent");
  ASSERT_TRUE(secret && *secret);
  make_chat("c-sender", "full-access");
  make_chat("c-target", "full-access");
  const std::string gone = "this grant's chat c-sender no longer exists";
  tavik::testing::ScopedEnv chat_header("TAVIK_CHAT_ID", "c-sender");
  auto rt = Runtime::create(2).value();
  const auto call = [](rpc::RpcClient& agent, std::string method, std::string_view params) -> Task<std::string> {
    auto reply = co_await agent.call(std::move(method), *json::parse(params));
    co_return reply ? json::to_text(*reply) : reply.error().display();
  };
  const std::string message = R"({"chatId":"c-target","text":"hi"})";
  rt->block_on([&]() -> Task<void> {
    auto dialed = co_await rpc::dial(rpc::engine_url(port_), rpc::agent_grant(**secret, "c-sender"));
    EXPECT_TRUE(dialed) << dialed.error().display();
    if (!dialed) co_return;
    const std::string queued = co_await call(*dialed, "QueueMessage", message);
    EXPECT_NE(queued.find(R"("id":)"), std::string::npos) << queued;
    EXPECT_EQ(co_await call(*dialed, "ListBackgroundCommands", "{}"), "[]");

    auto person = co_await rpc::connect_engine(port_, tmp_.path());
    EXPECT_TRUE(person) << person.error().display();
    if (!person) co_return;
    EXPECT_EQ(co_await tavik::testing::rpc_call(*person, "Mutate", R"({"op":"deleteChat","chatId":"c-sender"})"),
              R"({"ok":true})");

    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"QueueMessage", message}, {"ListBackgroundCommands", "{}"}, {"RunCommand", R"({"command":"true"})"}})
      EXPECT_EQ(co_await call(*dialed, method, params), gone) << method;
    auto again = co_await rpc::dial(rpc::engine_url(port_), rpc::agent_grant(**secret, "c-sender"));
    if (again) {
      EXPECT_EQ(co_await call(*again, "QueueMessage", message), gone);
    }
  }());
  tavik::testing::ScopedEnv never_header("TAVIK_CHAT_ID", "c-never");
  rt->block_on([&]() -> Task<void> {
    auto dialed = co_await rpc::dial(rpc::engine_url(port_), rpc::agent_grant(**secret, "c-never"));
    if (dialed) {
      EXPECT_EQ(co_await call(*dialed, "QueueMessage", message), "this grant's chat c-never no longer exists");
    }
  }());
}

}  // namespace
}  // namespace tavik::engine
