// Visuals an agent publishes, through the real dispatcher of an assembled
// engine with the mock agent: a visual that passes the checker is stored
// and reaches the chat's running turn; one the checker refuses, wherever
// in the script, shader or assets it fails, comes back to the agent with the
// checker's words and leaves nothing stored.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/sessions/sessions.hpp"
#include "json/json.hpp"
#include "method_fixture.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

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
                           const std::vector<std::pair<std::string, std::string>>& assets = {}) {
  std::string out = R"({"chatId":"c1","title":)" + json_string(title) + R"(,"script":)" + json_string(script) + R"(,"assets":{)";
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

class VisualMethods : public ::testing::Test {
 protected:
  fs::path root() const { return engine.services().uploads->root(); }
  // A chat of this device running the mock agent, with a turn that stays
  // running (its agent is inside one long tool call).
  void start_chat_with_run() {
    const std::string params = R"({"op":"createChat","chatId":"c1","deviceId":")" + engine.services().device_id +
                               R"(","cwd":")" + cwd.path().string() +
                               R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
    ASSERT_EQ(engine.call("Mutate", params), R"({"ok":true})") << params;
    ASSERT_EQ(engine.call("QueueMessage", R"({"chatId":"c1","text":"start"})").find("error"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return engine.services().sessions->has_live_turn("c1"); }));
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

}  // namespace
}  // namespace tavik::engine
