#include "visual/shader.hpp"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <optional>

namespace tavik::visual::shader {
namespace {

// The wrapper's fixed lines: the resources the application binds, and the
// names the author's code reads them by.
constexpr std::string_view kHeader =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform TavikShader {\n"
    "    vec4 tavik_resolution;\n"
    "    vec4 iMouse;\n"
    "    vec4 iCamera;\n"
    "    vec4 tavik_time;\n"
    "    vec4 tavik_inputs[4];\n"
    "    vec4 iChannelResolution[4];\n"
    "};\n"
    "layout(set = 0, binding = 1) uniform texture2D tavik_channel0;\n"
    "layout(set = 0, binding = 2) uniform texture2D tavik_channel1;\n"
    "layout(set = 0, binding = 3) uniform texture2D tavik_channel2;\n"
    "layout(set = 0, binding = 4) uniform texture2D tavik_channel3;\n"
    "layout(set = 0, binding = 5) uniform texture2D tavik_noise;\n"
    "layout(set = 0, binding = 6) uniform sampler tavik_clamp;\n"
    "layout(set = 0, binding = 7) uniform sampler tavik_repeat;\n"
    "layout(set = 0, binding = 8) uniform texture2D tavik_texture0;\n"
    "layout(set = 0, binding = 9) uniform texture2D tavik_texture1;\n"
    "layout(set = 0, binding = 10) uniform texture2D tavik_texture2;\n"
    "layout(set = 0, binding = 11) uniform texture2D tavik_texture3;\n"
    "layout(location = 0) out vec4 tavik_color;\n"
    "#define iChannel0 sampler2D(tavik_channel0, tavik_clamp)\n"
    "#define iChannel1 sampler2D(tavik_channel1, tavik_clamp)\n"
    "#define iChannel2 sampler2D(tavik_channel2, tavik_clamp)\n"
    "#define iChannel3 sampler2D(tavik_channel3, tavik_clamp)\n"
    "#define iNoise sampler2D(tavik_noise, tavik_repeat)\n"
    "#define iTexture0 sampler2D(tavik_texture0, tavik_repeat)\n"
    "#define iTexture1 sampler2D(tavik_texture1, tavik_repeat)\n"
    "#define iTexture2 sampler2D(tavik_texture2, tavik_repeat)\n"
    "#define iTexture3 sampler2D(tavik_texture3, tavik_repeat)\n"
    "#define iResolution (tavik_resolution.xyz)\n"
    "#define iTime (tavik_time.x)\n"
    "#define iTimeDelta (tavik_time.y)\n"
    "#define iFrame (int(tavik_time.z))\n";
constexpr std::uint32_t kHeaderLines = 34;

constexpr std::string_view kTail =
    "\n"
    "void main() {\n"
    "    vec4 color = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "    mainImage(color, gl_FragCoord.xy);\n"
    "    tavik_color = color;\n"
    "}\n";

constexpr std::size_t kMaxInputs = 16;

constexpr std::array<std::string_view, 17> kReservedNames = {
    "main",      "iTime",     "iFrame",    "iMouse",     "iNoise",      "iCamera",
    "iChannel0", "iChannel1", "iChannel2", "iChannel3",  "iTexture0",   "iTexture1",
    "iTexture2", "iTexture3", "iTimeDelta", "iResolution", "iChannelResolution"};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length in bytes of the white-space character that starts `s` (any Unicode
// white space, UTF-8 encoded), or 0 when it starts with something else.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (s.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;  // next line, no-break space
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // ogham space mark
    if (b0 == 0xe2 && b1 == 0x80) {
      if (b2 <= 0x8a) return 3;  // en quad .. hair space
      if (b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) return 3;  // line/paragraph sep, narrow nbsp
    }
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // medium mathematical space
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // ideographic space
  }
  return 0;
}

bool is_precision_line(std::string_view line) {
  while (const std::size_t n = white_space_at(line)) line.remove_prefix(n);
  return line.starts_with("precision ");
}

char component(std::size_t i) { return "xyzw"[i % 4]; }

void ensure_initialised() {
  // The translator's process-wide tables are built once and kept for the
  // life of the process; every call then uses its own shader and program.
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

struct FirstError {
  std::optional<std::uint32_t> line;
  std::string description;
};

// The first "ERROR: " entry of a translator log: "ERROR: <string>:<line>:
// <description>" when it has a position, "ERROR: <description>" otherwise.
std::optional<FirstError> first_error(std::string_view log) {
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view{} : log.substr(end + 1);
    if (!line.starts_with("ERROR: ")) continue;
    line.remove_prefix(7);
    FirstError out;
    const std::size_t colon1 = line.find(':');
    if (colon1 != std::string_view::npos && colon1 > 0) {
      const std::size_t colon2 = line.find(':', colon1 + 1);
      const std::string_view source = line.substr(0, colon1);
      const bool source_is_number =
          std::all_of(source.begin(), source.end(), [](char c) { return ascii_digit(c); });
      if (source_is_number && colon2 != std::string_view::npos && colon2 > colon1 + 1) {
        const std::string_view number = line.substr(colon1 + 1, colon2 - colon1 - 1);
        std::uint32_t value = 0;
        const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
        if (parsed.ec == std::errc{} && parsed.ptr == number.data() + number.size()) {
          out.line = value;
          line.remove_prefix(colon2 + 1);
          if (line.starts_with(' ')) line.remove_prefix(1);
        }
      }
    }
    out.description = std::string(line);
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool valid_input_name(std::string_view name) {
  if (name.empty()) return false;
  if (!ascii_letter(name[0]) && name[0] != '_') return false;
  for (const char c : name.substr(1)) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
  }
  if (name.starts_with("gl_") || name.starts_with("tavik_")) return false;
  for (const std::string_view reserved : kReservedNames) {
    if (name == reserved) return false;
  }
  return true;
}

Program program(std::string_view code, std::span<const std::string> inputs) {
  Program out;
  out.text.reserve(kHeader.size() + inputs.size() * 40 + code.size() + kTail.size());
  out.text.append(kHeader);
  const std::size_t count = std::min(inputs.size(), kMaxInputs);
  for (std::size_t i = 0; i < count; ++i) {
    out.text.append(fmt::format("#define {} (tavik_inputs[{}].{})\n", inputs[i], i / 4, component(i)));
  }
  out.header_lines = kHeaderLines + static_cast<std::uint32_t>(count);

  // Lines end at line feeds (a carriage return before one is part of the
  // break); a final line feed does not open another line. Precision
  // statements are blanked, not removed, so line numbers stay the author's.
  std::string_view rest = code;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!first) out.text.push_back('\n');
    first = false;
    if (!is_precision_line(line)) out.text.append(line);
  }
  out.text.append(kTail);
  return out;
}

std::expected<void, std::string> validate(std::string_view code, std::span<const std::string> inputs) {
  if (code.size() > kMaxCodeBytes) {
    return std::unexpected(fmt::format("a shader is at most {} bytes", kMaxCodeBytes));
  }
  if (code.find("mainImage") == std::string_view::npos) {
    return std::unexpected(std::string("a shader defines void mainImage(out vec4 fragColor, in vec2 fragCoord)"));
  }
  const Program built = program(code, inputs);
  ensure_initialised();

  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  glslang::TShader stage(EShLangFragment);
  const char* text = built.text.c_str();
  const int length = static_cast<int>(built.text.size());
  stage.setStringsWithLengths(&text, &length, 1);
  stage.setEnvInput(glslang::EShSourceGlsl, EShLangFragment, glslang::EShClientVulkan, 100);
  stage.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  stage.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  if (!stage.parse(GetDefaultResources(), 450, false, messages)) {
    const std::optional<FirstError> error = first_error(stage.getInfoLog());
    if (!error) return std::unexpected(std::string("shader: failed to compile"));
    const std::uint32_t line = error->line.value_or(1);
    if (line > built.header_lines) {
      return std::unexpected(fmt::format("shader line {}: {}", line - built.header_lines, error->description));
    }
    return std::unexpected(fmt::format("shader: {}", error->description));
  }

  // Linking the one stage is the whole-module check: entry point, interface
  // and resource rules the parse alone does not apply.
  glslang::TProgram linked;
  linked.addShader(&stage);
  if (!linked.link(messages)) {
    const std::optional<FirstError> error = first_error(linked.getInfoLog());
    if (!error) return std::unexpected(std::string("shader: failed to compile"));
    return std::unexpected(fmt::format("shader: {}", error->description));
  }
  return {};
}

}  // namespace tavik::visual::shader
