// Visuals an agent publishes, through the real dispatcher of an assembled
// engine with the mock agent: a visual that passes the checker is stored
// and reaches the chat's running turn; one the checker refuses, wherever
// in the script, shader or assets it fails, comes back to the agent with the
// checker's words and leaves nothing stored. The check runs in a child of
// the engine's executable, so a visual that would crash the checker, or
// never let it finish, is refused while the engine serves on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "engine_process.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/sessions/sessions.hpp"
#include "json/json.hpp"
#include "method_fixture.hpp"
#include "rpc/client.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/narrowed_cores.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "visual/checker_process.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using testing::MethodFixture;
using tavik::testing::eventually;

// A 1x1 PNG.
const std::string kPng = *base::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

// JSON text of a string.
std::string json_string(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  return out;
}

std::string publish_params(std::string_view title, std::string_view script,
                           const std::vector<std::pair<std::string, std::string>>& assets = {},
                           std::string_view chat = "c1") {
  std::string out = R"({"chatId":")" + std::string(chat) + R"(","title":)" + json_string(title) + R"(,"script":)" + json_string(script) + R"(,"assets":{)";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (i) out += ",";
    out += json_string(assets[i].first) + ":" + json_string(base::base64_encode(assets[i].second));
  }
  return out + "}}";
}

// A dashboard: a heading, a table, a chart, a canvas, a shader reading an
// image asset and its inputs, and a button whose handler prints.
constexpr std::string_view kDashboard = R"LUA(local rows = {}
for i = 1, 12 do
  rows[i] = { "item " .. i, i * 2.5 }
end
print("rows ready")
local clicks = 0
return function()
  return ui.column {
    ui.text "Weekly load",
    ui.table { columns = { "name", "load" }, rows = rows },
    ui.chart { type = "line", x = { "mon", "tue", "wed" }, series = { { name = "cpu", values = { 3, 5, 4 } } } },
    ui.canvas { height = 120, draw = function(c, w, h, t)
      for i = 0, 9 do
        c:line(i * 10, 0, i * 10, h)
      end
    end },
    ui.shader {
      height = 160,
      inputs = { speed = 2 },
      textures = { "grain.png" },
      code = "void mainImage(out vec4 fragColor, in vec2 fragCoord) {\n" ..
             "  fragColor = texture(iTexture0, fragCoord / iResolution.xy) * speed;\n}\n",
    },
    ui.button { label = "Again", on_click = function()
      clicks = clicks + 1
      print("clicked")
    end },
  }
end
)LUA";

// A shader whose macros double at each of 16 levels: 65,536 terms from a
// few hundred bytes.
std::string macro_bomb() {
  std::string code = "#define M0 x\n";
  for (int i = 1; i <= 16; ++i)
    code += "#define M" + std::to_string(i) + " M" + std::to_string(i - 1) + "+M" + std::to_string(i - 1) + "\n";
  code += "void mainImage(out vec4 fragColor, in vec2 fragCoord) { float x = 1.0; float y = M16; fragColor = vec4(y); }\n";
  return "local code = [==[" + code + "]==]\nreturn function() return ui.shader { code = code, height = 100 } end\n";
}

// A one-triangle model whose "extras" nest 100,000 arrays deep.
std::string deeply_nested_model() {
  std::string buffer;
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) buffer.append(reinterpret_cast<const char*>(&v), 4);
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
  "buffers": [{"uri": "data:application/octet-stream;base64,)" + base::base64_encode(buffer) + R"(", "byteLength": 36}],
  "bufferViews": [{"buffer": 0, "byteLength": 36}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"}],
  "extras": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
}

constexpr std::string_view kModelScene =
    "return function() return ui.scene { height = 200, draw = function(s) s:model { asset = 'm.gltf' } end } end";

// A finalizer that would never end, on a metatable frozen before it is
// attached.
constexpr std::string_view kFrozenFinalizer =
    "local mt = {__gc = function() while true do end end}\ntable.freeze(mt)\nlocal keep = setmetatable({}, mt)\n"
    "return ui.text('x')";

// The engine's own checker behind a stand-in, steered by files in its
// folder: while it holds a file named "hold", a check started holds until
// the folder has a file named "release" (a visual as slow as the test
// likes); while it holds a file named "fault", the check starts with that
// fault injected. Files and not the environment say so: the engine runs in
// this process and reads its environment whenever it starts a child.
class StandInChecker {
 public:
  StandInChecker() {
    const char* engine = std::getenv("TAVIK_ENGINE_BIN");
    if (!engine) throw std::runtime_error("TAVIK_ENGINE_BIN is not set");
    const fs::path program = dir_.path() / "checker";
    tavik::testing::write_file(
        program, "#!/bin/sh\nd='" + dir_.path().string() + "'\nif [ -s \"$d/fault\" ]; then\n  " +
                     visual::kCheckerFaultVariable + "=$(cat \"$d/fault\")\n  export " + visual::kCheckerFaultVariable +
                     "\nfi\nif [ -e \"$d/hold\" ]; then\n  touch \"$d/holding.$$\"\n"
                     "  while [ ! -e \"$d/release\" ]; do sleep 0.02; done\nfi\nexec '" +
                     engine + "' \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
    visual::set_checker_program(program);
  }
  ~StandInChecker() {
    release();
    if (const char* engine = std::getenv("TAVIK_ENGINE_BIN")) visual::set_checker_program(engine);
  }
  // A file of the folder, there until the value is gone.
  struct Present {
    fs::path file;
    ~Present() {
      std::error_code ec;
      fs::remove(file, ec);
    }
  };
  // Checks started from now on, until the returned value is gone, are held.
  Present holding() { return present("hold", ""); }
  // Checks started from now on, until the returned value is gone, meet
  // `fault`.
  Present injecting(std::string_view fault) { return present("fault", fault); }
  // How many checks are held now or were held.
  std::size_t held() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path(), ec))
      if (e.path().filename().string().starts_with("holding.")) ++n;
    return n;
  }
  void release() { tavik::testing::write_file(dir_.path() / "release", ""); }

 private:
  Present present(std::string_view name, std::string_view text) {
    tavik::testing::write_file(dir_.path() / name, std::string(text));
    return Present{dir_.path() / name};
  }

  tavik::testing::TempDir dir_;
};

class VisualMethods : public ::testing::Test {
 protected:
  // `PublishVisual` on a connection of its own, so that several can be
  // under way at once.
  std::string publish_on_own_connection(const std::string& params) {
    rpc::RpcClient client = rpc::memory_client(engine.runtime().executor(), engine.dispatcher());
    return engine.runtime().block_on([](rpc::RpcClient& client, std::string params) -> Task<std::string> {
      co_return co_await tavik::testing::rpc_call(client, "PublishVisual", std::move(params));
    }(client, params));
  }

  fs::path root() const { return engine.services().uploads->root(); }
  // A chat of this device running the mock agent, with a turn that stays
  // running (its agent is inside one long tool call).
  void start_chat_with_run(const std::string& chat = "c1") {
    const std::string params = R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + engine.services().device_id +
                               R"(","cwd":")" + cwd.path().string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
    ASSERT_EQ(engine.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"start"})").find("error"),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return engine.services().sessions->has_live_turn(chat); }));
  }
  std::vector<doc::SessionMessageEntry> entries() {
    auto handle = engine.services().chat_docs->open_local("c1");
    if (!handle) return {};
    return (*handle)->doc()->read_entries();
  }
  // Names of the files the upload store holds besides its folder of uploads
  // in progress.
  std::vector<std::string> stored_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec))
      if (e.path().filename() != "tmp") out.push_back(e.path().filename().string());
    return out;
  }

  tavik::testing::ScopedEnv long_tool{"TAVIK_MOCK_LONG_TOOL", "1"};
  tavik::testing::TempDir cwd;
  MethodFixture engine;
};

TEST_F(VisualMethods, ACheckedVisualIsStoredAndShownInTheRunningTurn) {
  start_chat_with_run();
  const std::string title = "  " + std::string(250, 'w') + "  ";
  const std::string reply = engine.call("PublishVisual", publish_params(title, kDashboard, {{"grain.png", kPng}}));
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed && (*parsed)->find("id")) << reply;
  const std::string id((*parsed)->find("id")->as_string());
  ASSERT_TRUE(id.starts_with("v:")) << id;
  // The title is cut to 200 characters; the button was clicked once by the
  // check, which printed once at load and once per click.
  EXPECT_EQ(reply, R"({"id":")" + id + R"(","title":")" + std::string(200, 'w') +
                       R"(","checkedInteractions":1,"printed":["rows ready","clicked"]})");

  const fs::path script = root() / (uploads::safe_file_name(id) + "-visual.luau");
  EXPECT_EQ(base::read_file(script).value_or(""), kDashboard);
  // The run shows it in the chat's transcript under the cut title.
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : entries())
      for (const auto& part : entry.parts)
        if (const auto* visual = part.get_if<doc::MessagePart::Visual>())
          if (visual->id == id && visual->path == script.string() && visual->title == std::string(200, 'w'))
            return true;
    return false;
  }));
}

TEST_F(VisualMethods, TheCheckersRefusalReachesTheAgentAndNothingIsStored) {
  start_chat_with_run();
  struct Case {
    std::string_view what;
    std::string script;
    std::vector<std::pair<std::string, std::string>> assets;
    std::string want;
  };
  // The shader's second line loses its semicolon: the parser stops at the
  // third.
  std::string broken_shader(kDashboard);
  broken_shader.replace(broken_shader.find("* speed;"), 8, "* speed");
  const std::vector<Case> cases = {
      {"an error in the view", "return function()\n  error('no data yet')\nend\n", {},
       "error: bad params: visual script failed: visual:2: no data yet"},
      {"a shader line", broken_shader, {{"grain.png", kPng}},
       "error: bad params: visual script failed: shader line 3: "},
      {"a missing texture", std::string(kDashboard), {{"other.png", kPng}},
       "error: bad params: visual script failed: shader textures: no asset named 'grain.png' (this visual has "
       "other.png)"},
      {"a texture that is no image", std::string(kDashboard), {{"grain.png", "plain text"}},
       "error: bad params: visual script failed: shader textures: 'grain.png': not a PNG, JPEG, WebP, or Radiance "
       "HDR image"},
      {"a runaway script whose message handler loops too",
       "xpcall(function() while true do end end, function() while true do end end) return ui.text('x')", {},
       "error: bad params: visual script failed: the script ran past its time budget"},
  };
  for (const Case& c : cases) {
    const std::string reply = engine.call("PublishVisual", publish_params("Load", c.script, c.assets));
    EXPECT_TRUE(reply.starts_with(c.want)) << c.what << ": " << reply;
  }
  EXPECT_EQ(stored_files(), std::vector<std::string>{});
}

TEST_F(VisualMethods, VisualsThatWouldCrashTheCheckerAreRefusedAndTheEngineGoesOn) {
  start_chat_with_run();
  const std::string model = deeply_nested_model();
  struct Case {
    std::string_view what;
    std::string script;
    std::vector<std::pair<std::string, std::string>> assets;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a macro bomb", macro_bomb(), {},
       "error: bad params: visual script failed: shader: its macros expand the code past 65536 tokens"},
      {"a deeply nested model", std::string(kModelScene), {{"m.gltf", model}},
       "error: bad params: visual script failed: in a scene draw: visual:1: model 'm.gltf': not a usable glTF "
       "model: its JSON nests more than 128 levels deep"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.call("PublishVisual", publish_params("Hostile", c.script, c.assets)), c.want) << c.what;
  }
  EXPECT_NE(engine.call("PublishVisual", publish_params("Fine", kDashboard, {{"grain.png", kPng}})).find("\"id\""),
            std::string::npos);
}

TEST_F(VisualMethods, TwoFrozenFinalizersAtOnceLeaveTheCheckerFreeForTheNext) {
  start_chat_with_run();
  std::string replies[2];
  {
    std::jthread first([&] { replies[0] = publish_on_own_connection(publish_params("A", kFrozenFinalizer)); });
    std::jthread second([&] { replies[1] = publish_on_own_connection(publish_params("B", kFrozenFinalizer)); });
  }
  for (const std::string& reply : replies) EXPECT_NE(reply.find("\"printed\":[]"), std::string::npos) << reply;
  const std::string next = engine.call("PublishVisual", publish_params("Next", kDashboard, {{"grain.png", kPng}}));
  EXPECT_NE(next.find("\"printed\":[\"rows ready\",\"clicked\"]"), std::string::npos) << next;
}

// Whatever fault no check foresees, the child's end is a refusal: a
// checker that crashes, and one that allocates without end until its
// memory limit stops it.
TEST_F(VisualMethods, ACheckerThatCrashesOrNeverStopsAllocatingIsARefusal) {
  start_chat_with_run();
  const std::string failed = "error: bad params: visual script failed: ";
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's allocator ends the process at the limit itself.
  const std::string_view out_of_memory = visual::kCheckCrashedText;
#else
  const std::string_view out_of_memory = visual::kCheckOutOfMemoryText;
#endif
  const std::pair<const char*, std::string_view> faults[] = {{"crash", visual::kCheckCrashedText},
                                                             {"allocate", out_of_memory}};
  StandInChecker checker;
  for (const auto& [fault, text] : faults) {
    auto injected = checker.injecting(fault);
    EXPECT_EQ(engine.call("PublishVisual", publish_params("Faulty", "return ui.text('x')")), failed + std::string(text))
        << fault;
  }
  EXPECT_NE(engine.call("PublishVisual", publish_params("Fine", "return ui.text('x')")).find("\"id\""),
            std::string::npos);
  EXPECT_EQ(stored_files().size(), 1u);
}

// The engine as it runs for the person: a real process, whose own
// executable checks the visual its agent publishes.
class VisualEngineProcess : public tavik::testing::EngineProcessTest {};

TEST_F(VisualEngineProcess, AMacroBombIsRefusedAndTheEngineStaysUp) {
  extra_env_["TAVIK_MOCK_LONG_TOOL"] = "1";
  start({"headless"});
  tavik::testing::TempDir cwd;
  with_client([&](rpc::RpcClient& client) -> Task<void> {
    EXPECT_EQ(co_await tavik::testing::rpc_create_mock_chat(client, "c1", cwd.path().string()), R"({"ok":true})");
    co_await tavik::testing::rpc_call(client, "QueueMessage", R"({"chatId":"c1","text":"start"})");
    // A plain visual passes once the turn runs.
    std::string plain;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      plain = co_await tavik::testing::rpc_call(client, "PublishVisual", publish_params("Plain", "return ui.text('x')"));
      if (plain.find("no running turn") == std::string::npos) break;
      co_await tavik::testing::rpc_pause(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_NE(plain.find("\"id\""), std::string::npos) << plain;
    co_await tavik::testing::rpc_pause(std::chrono::milliseconds(2000));
    EXPECT_EQ(co_await tavik::testing::rpc_call(client, "PublishVisual", publish_params("Bomb", macro_bomb())),
              "error: bad params: visual script failed: shader: its macros expand the code past 65536 tokens");
    plain = co_await tavik::testing::rpc_call(client, "PublishVisual", publish_params("Plain", "return ui.text('x')"));
    EXPECT_NE(plain.find("\"id\""), std::string::npos) << plain;
    // Stopped as the person stops it, which ends the turn's tool too.
    EXPECT_EQ(co_await tavik::testing::rpc_call(client, "StopEngine", "{}"), R"({"ok":true})");
  });
  EXPECT_EQ(engine_->wait_exit(std::chrono::seconds(15)), 0) << engine_->output();
}


class VisualTurns : public VisualMethods {
 protected:
  // Waits until `n` checks have been held (or, where a chat's next check
  // waits in the engine instead, until `waiting` checks wait for their turn).
  bool held_or_waiting(std::size_t n, std::size_t waiting) {
    return eventually(
        [&] { return checker.held() >= n || logs.with_message("visual check waits for its turn").size() >= waiting; },
        std::chrono::seconds(20));
  }
  // A publish on a thread and connection of its own; its reply once it ends.
  std::jthread publish(std::string& reply, std::string chat, std::string title) {
    return std::jthread([this, &reply, chat, title] {
      reply = publish_on_own_connection(publish_params(title, "return ui.text('x')", {}, chat));
    });
  }

  tavik::testing::LogCapture logs;
  StandInChecker checker;
};

// One chat's two slow visuals at once do not hold both of the checker's
// turns: its second waits behind its first, and another chat's visual is
// checked meanwhile.
TEST_F(VisualTurns, AChatsSecondCheckWaitsBehindItsFirstNotInFrontOfAnotherChat) {
  start_chat_with_run("c0");
  start_chat_with_run("c1");
  std::string a, b, c;
  std::jthread first, second;
  {
    auto hold = checker.holding();
    first = publish(a, "c0", "A");
    ASSERT_TRUE(eventually([&] { return checker.held() >= 1; }));
    second = publish(b, "c0", "B");
    ASSERT_TRUE(held_or_waiting(2, 1));
  }
  c = publish_on_own_connection(publish_params("C", "return ui.text('x')", {}, "c1"));
  EXPECT_NE(c.find("\"id\""), std::string::npos) << c;
  EXPECT_EQ(a, "") << "the first check is still held";
  checker.release();
  first.join();
  second.join();
  EXPECT_NE(a.find("\"id\""), std::string::npos) << a;
  EXPECT_NE(b.find("\"id\""), std::string::npos) << b;
}

// Checks waiting for a turn form a short list, per chat and in all, and
// hold no thread; past the list a check is refused at once, in words.
TEST_F(VisualTurns, TheWaitListIsShortAndPastItAChecksIsRefusedAtOnce) {
  for (const char* chat : {"c0", "c1", "c2", "c3", "c4"}) start_chat_with_run(chat);
  std::string replies[6];
  std::vector<std::jthread> calls;
  {
    auto hold = checker.holding();
    calls.push_back(publish(replies[0], "c0", "running in c0"));
    calls.push_back(publish(replies[1], "c1", "running in c1"));
    ASSERT_TRUE(eventually([&] { return checker.held() >= 2; }));
  }
  calls.push_back(publish(replies[2], "c0", "waiting in c0"));
  calls.push_back(publish(replies[3], "c0", "waiting again in c0"));
  EXPECT_TRUE(held_or_waiting(99, 2)) << "two of c0's checks wait for their turn";
  EXPECT_EQ(publish_on_own_connection(publish_params("one more in c0", "return ui.text('x')", {}, "c0")),
            "error: this chat already has 2 visual checks waiting for the checker; show another once they are done");
  calls.push_back(publish(replies[4], "c2", "waiting in c2"));
  calls.push_back(publish(replies[5], "c3", "waiting in c3"));
  EXPECT_TRUE(held_or_waiting(99, 4)) << "four checks wait for their turn";
  EXPECT_EQ(publish_on_own_connection(publish_params("one in c4", "return ui.text('x')", {}, "c4")),
            "error: the visual checker is busy with other chats' checks; try again in a moment");
  // Only the two running checks have threads.
  EXPECT_EQ(tavik::testing::threads_named("visual-check"), 2u);
  checker.release();
  calls.clear();
  for (const std::string& reply : replies) EXPECT_NE(reply.find("\"id\""), std::string::npos) << reply;
}

}  // namespace
}  // namespace tavik::engine
