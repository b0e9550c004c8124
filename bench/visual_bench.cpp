// The visual checker end to end and in its parts: the whole check of a
// dashboard (a table, a chart and a canvas of 5,000 commands) and of a single
// text, each in this process and contained in a child of the engine's
// executable as the engine runs it (what containment costs per check), one
// frame of that canvas, the start of a script's runtime on its own, one
// shader compiled in its wrapper, and an image judged by its header.
//
// The contained rows run the engine of the same build (scripts/bench builds
// everything); TAVIK_ENGINE_BIN names another.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "visual/assets.hpp"
#include "visual/check.hpp"
#include "visual/checker_process.hpp"
#include "visual/draw.hpp"
#include "visual/node.hpp"
#include "visual/image.hpp"
#include "visual/runtime.hpp"
#include "visual/shader.hpp"

namespace visual = tavik::visual;

namespace {

// Data is made once at the top level; the view and the canvas's draw read it.
constexpr std::string_view kDashboard = R"LUA(local rows = {}
for i = 1, 60 do
  rows[i] = { "host-" .. i, i * 17 % 101, ui.fmt(i * 1234.5, { decimals = 1 }), i % 3 == 0 and "hot" or "ok" }
end
local days, cpu, mem, disk = {}, {}, {}, {}
for i = 1, 240 do
  days[i] = "d" .. i
  cpu[i] = 50 + 40 * math.sin(i / 9)
  mem[i] = 60 + 20 * math.cos(i / 13)
  disk[i] = i % 7 == 0 and nil or 30 + i % 25
end
return function()
  return ui.column {
    ui.text { "Fleet load", size = "lg", weight = "semibold" },
    ui.table { columns = { "host", "load", "bytes", "state" }, rows = rows },
    ui.chart { type = "line", x = days, series = {
      { name = "cpu", values = cpu },
      { name = "memory", values = mem },
      { name = "disk", values = disk },
    } },
    ui.canvas { height = 320, animate = false, draw = function(c, w, h, t)
      for i = 0, 4999 do
        local x = (i % 100) * w / 100
        local y = (i // 100) * h / 50
        c:line(x, y, x + 5, y + 5)
      end
    end },
  }
end
)LUA";

constexpr std::string_view kText = "return function() return ui.text \"hi\" end";

using Check = visual::VisualResult<visual::CheckReport> (*)(std::string_view, std::uint64_t, const visual::Assets&);

void BM_Check(benchmark::State& state, Check check, std::string_view script) {
  const char* engine = std::getenv("TAVIK_ENGINE_BIN");
  visual::set_checker_program(engine && *engine ? engine : TAVIK_ENGINE_BIN);
  const visual::Assets assets;
  std::uint32_t nodes = 0;
  for (auto _ : state) {
    auto report = check(script, 7, assets);
    if (!report) {
      state.SkipWithError(report.error().message.c_str());
      return;
    }
    nodes = report->nodes;
  }
  state.counters["nodes"] = nodes;
}

// The dashboard's canvas alone: one frame of 5,000 line commands.
void BM_CanvasFrame(benchmark::State& state) {
  auto loaded = visual::Visual::load(kDashboard, 7);
  if (!loaded) {
    state.SkipWithError(loaded.error().message.c_str());
    return;
  }
  if (auto tree = loaded->render(); !tree) {
    state.SkipWithError(tree.error().message.c_str());
    return;
  }
  // The canvas's draw is the only handler the view registers.
  std::size_t commands = 0;
  for (auto _ : state) {
    auto drawn = loaded->draw_canvas_traced(0, std::nullopt, 640, 320, 0);
    if (!drawn) {
      state.SkipWithError(drawn.error().message.c_str());
      return;
    }
    commands = drawn->size();
  }
  state.counters["commands"] = static_cast<double>(commands);
}

void BM_RuntimeStartup(benchmark::State& state) {
  for (auto _ : state) {
    auto loaded = visual::Visual::load("return function() return ui.text \"hi\" end", 7);
    if (!loaded) {
      state.SkipWithError(loaded.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(loaded->state());
  }
}

constexpr std::string_view kShader =
    "precision highp float;\n"
    "float wave(vec2 p, float t) { return 0.5 + 0.5 * sin(p.x * 10.0 + t * speed) * cos(p.y * 8.0 - t); }\n"
    "void mainImage(out vec4 fragColor, in vec2 fragCoord) {\n"
    "  vec2 uv = fragCoord / iResolution.xy;\n"
    "  vec3 base = texture(iTexture0, uv * 2.0).rgb;\n"
    "  float w = wave(uv, iTime);\n"
    "  fragColor = vec4(mix(base, vec3(w, uv), glow), 1.0);\n"
    "}\n";

void BM_ShaderValidate(benchmark::State& state) {
  const std::vector<std::string> inputs = {"glow", "speed"};
  for (auto _ : state) {
    auto checked = visual::shader::validate(kShader, inputs);
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      return;
    }
  }
}

void BM_ImageDimensions(benchmark::State& state) {
  // A PNG's signature and header chunk for a 4096x4096 image; the pixels
  // are never read.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x10\0\0\0\x10\0\x08\x06\0\0\0\0\0\0\0", 33);
  for (auto _ : state) {
    auto size = visual::image::dimensions(png);
    if (!size) {
      state.SkipWithError(size.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(size->width);
  }
}

}  // namespace

// On the wall clock: a contained check's work is in its child.
BENCHMARK_CAPTURE(BM_Check, dashboard_in_process, &visual::check_with_assets, kDashboard)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Check, dashboard_contained, &visual::check_contained, kDashboard)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Check, text_in_process, &visual::check_with_assets, kText)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Check, text_contained, &visual::check_contained, kText)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CanvasFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeStartup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShaderValidate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageDimensions);

BENCHMARK_MAIN();
