#include "visual/shader.hpp"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <vector>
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
// Tokens the wrapper adds around the author's code, with every input: the
// bound on the code's expansion leaves them out.
constexpr std::uint64_t kHeaderTokens = 1024;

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

// ---- macro expansion ----------------------------------------------------
//
// The translator expands macros without any bound and then walks the
// expression trees they make by recursion, so a few hundred bytes of
// doubling macros make millions of terms that run the stack or the memory
// out. Code may expand to no more tokens than the longest code one can
// write by hand; a cheap estimate first refuses the codes whose expansion
// is plainly far past that, before the translator's preprocessor spends
// anything on them, and the preprocessed text is then counted exactly.

constexpr std::uint64_t kMaxExpandedTokens = 65536;
// Past this estimate the preprocessor is not even run.
constexpr std::uint64_t kMaxEstimatedTokens = 1 << 20;
// Estimates saturate here, far past both bounds.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kSaturated); }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

bool identifier_start(char c) { return ascii_letter(c) || c == '_'; }
bool identifier_char(char c) { return identifier_start(c) || ascii_digit(c); }

// The tokens of a line, roughly as the preprocessor splits them: names and
// numbers whole, every other character on its own.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else if (identifier_char(c) || c == '.') {
      std::size_t end = i + 1;
      while (end < text.size() && (identifier_char(text[end]) || text[end] == '.')) ++end;
      out.push_back(text.substr(i, end - i));
      i = end;
    } else {
      out.push_back(text.substr(i, 1));
      ++i;
    }
  }
  return out;
}

std::uint64_t token_count(std::string_view text) {
  std::uint64_t count = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool word = identifier_char(c) || c == '.';
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (word) {
      if (!in_word) ++count;
    } else if (!space) {
      ++count;
    }
    in_word = word;
  }
  return count;
}

// The code without comments and with continued lines joined; line breaks
// stay where directives need them.
std::string without_comments(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\\' && i + 1 < code.size() && (code[i + 1] == '\n' || code[i + 1] == '\r')) {
      i += (code[i + 1] == '\r' && i + 2 < code.size() && code[i + 2] == '\n') ? 2 : 1;
    } else if (code.substr(i, 2) == "//") {
      while (i < code.size() && code[i] != '\n') ++i;
      if (i < code.size()) out.push_back('\n');
    } else if (code.substr(i, 2) == "/*") {
      const std::size_t end = code.find("*/", i + 2);
      out.push_back(' ');
      i = end == std::string_view::npos ? code.size() : end + 1;
    } else {
      out.push_back(code[i]);
    }
  }
  return out;
}

// A conservative estimate of how many tokens the code expands to: each
// macro name counts as its whole body (the largest of its definitions), a
// call's arguments as often as the most often used parameter of any macro.
// Pasting names together defeats an estimate: then none is given.
class ExpansionEstimate {
 public:
  explicit ExpansionEstimate(std::string_view code) : text_(without_comments(code)) {
    std::string_view rest = text_;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      std::size_t first = line.find_first_not_of(" \t\r\f\v");
      if (first != std::string_view::npos && line[first] == '#') {
        read_directive(line.substr(first + 1));
      } else {
        for (std::string_view t : tokens_of(line)) code_.push_back(t);
      }
    }
  }

  std::optional<std::uint64_t> tokens() {
    if (pasted_) return std::nullopt;
    return weight(code_, 0, code_.size());
  }

 private:
  struct Macro {
    std::vector<std::string_view> body;
    bool function_like = false;
  };

  void read_directive(std::string_view line) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos || line.substr(i, 6) != "define") return;
    i = line.find_first_not_of(" \t", i + 6);
    if (i == std::string_view::npos || !identifier_start(line[i])) return;
    std::size_t end = i;
    while (end < line.size() && identifier_char(line[end])) ++end;
    const std::string_view name = line.substr(i, end - i);
    Macro macro;
    std::vector<std::string_view> params;
    if (end < line.size() && line[end] == '(') {
      macro.function_like = true;
      const std::size_t close = line.find(')', end);
      if (close == std::string_view::npos) return;
      for (std::string_view t : tokens_of(line.substr(end + 1, close - end - 1)))
        if (identifier_start(t[0])) params.push_back(t);
      end = close + 1;
    }
    macro.body = tokens_of(line.substr(end));
    for (std::size_t k = 0; k + 1 < macro.body.size(); ++k)
      if (macro.body[k] == "#" && macro.body[k + 1] == "#") pasted_ = true;
    for (std::string_view param : params) {
      const auto uses = static_cast<std::uint64_t>(std::count(macro.body.begin(), macro.body.end(), param));
      most_uses_ = std::max(most_uses_, uses);
    }
    macros_.emplace(name, std::vector<Macro>{}).first->second.push_back(std::move(macro));
  }

  // Tokens that `tokens[from, to)` expands to. Calls nested in calls, and
  // macros naming macros, this deep are taken for a bomb.
  std::uint64_t weight(const std::vector<std::string_view>& tokens, std::size_t from, std::size_t to) {
    if (depth_ > kMaxNesting) return kSaturated;
    ++depth_;
    std::uint64_t total = weight_within(tokens, from, to);
    --depth_;
    return total;
  }

  std::uint64_t weight_within(const std::vector<std::string_view>& tokens, std::size_t from, std::size_t to) {
    std::uint64_t total = 0;
    for (std::size_t i = from; i < to; ++i) {
      const auto found = macros_.find(tokens[i]);
      if (found == macros_.end()) {
        total = add_sat(total, 1);
        continue;
      }
      total = add_sat(total, macro_weight(found->first));
      if (i + 1 < to && tokens[i + 1] == "(") {
        std::size_t depth = 0;
        std::size_t close = i + 1;
        for (; close < to; ++close) {
          if (tokens[close] == "(") ++depth;
          if (tokens[close] == ")" && --depth == 0) break;
        }
        total = add_sat(total, mul_sat(std::max<std::uint64_t>(most_uses_, 1), weight(tokens, i + 2, close)));
        i = close;
      }
      if (total >= kSaturated) break;
    }
    return total;
  }

  std::uint64_t macro_weight(std::string_view name) {
    if (auto known = weights_.find(name); known != weights_.end()) return known->second;
    // A macro is not expanded again inside its own expansion.
    if (std::find(expanding_.begin(), expanding_.end(), name) != expanding_.end()) return 1;
    expanding_.push_back(name);
    std::uint64_t most = 1;
    for (const Macro& macro : macros_.find(name)->second)
      most = std::max(most, weight(macro.body, 0, macro.body.size()));
    expanding_.pop_back();
    weights_.emplace(name, most);
    return most;
  }

  std::string text_;
  std::vector<std::string_view> code_;
  std::map<std::string_view, std::vector<Macro>> macros_;
  std::map<std::string_view, std::uint64_t> weights_;
  std::vector<std::string_view> expanding_;
  std::uint64_t most_uses_ = 1;
  std::size_t depth_ = 0;
  bool pasted_ = false;
  static constexpr std::size_t kMaxNesting = 512;
};

const std::string& expansion_refused() {
  static const std::string text =
      fmt::format("shader: its macros expand the code past {} tokens", kMaxExpandedTokens);
  return text;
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
  if (auto estimate = ExpansionEstimate(code).tokens(); estimate && *estimate > kMaxEstimatedTokens) {
    return std::unexpected(expansion_refused());
  }
  const Program built = program(code, inputs);
  ensure_initialised();

  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  const char* text = built.text.c_str();
  const int length = static_cast<int>(built.text.size());
  const auto prepared = [&](glslang::TShader& stage) {
    stage.setStringsWithLengths(&text, &length, 1);
    stage.setEnvInput(glslang::EShSourceGlsl, EShLangFragment, glslang::EShClientVulkan, 100);
    stage.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    stage.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  };
  {
    // A failed preprocessing is left to the parse, which reports it with
    // its line.
    glslang::TShader preprocessing(EShLangFragment);
    prepared(preprocessing);
    glslang::TShader::ForbidIncluder includer;
    std::string expanded;
    if (preprocessing.preprocess(GetDefaultResources(), 450, ENoProfile, false, false, messages, &expanded, includer) &&
        token_count(expanded) > kMaxExpandedTokens + kHeaderTokens) {
      return std::unexpected(expansion_refused());
    }
  }
  glslang::TShader stage(EShLangFragment);
  prepared(stage);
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
