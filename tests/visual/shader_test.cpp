/*
 * Checks how a visual's fragment shader code is wrapped into a complete GLSL program, and which
 * message comes back when it is refused. `program` joins a fixed header, one define per input, the
 * author's code and a tail that calls `mainImage`, and reports how many lines stand before the
 * code. `validate` takes the same code and inputs and yields success or an error text whose line
 * numbers count from the author's first line. Exact text and line counts are pinned because those
 * numbers depend on knowing how much precedes the code.
 */
#include "visual/shader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::visual::shader {
namespace {

const std::vector<std::string> kNoInputs;

// Folds both outcomes into one string, so a single comparison covers acceptance as well as the
// exact refusal text, and an unexpected refusal shows its message in the test output.
std::string error_of(std::string_view code, const std::vector<std::string>& inputs = kNoInputs) {
  const auto result = validate(code, inputs);
  return result ? std::string("(ok)") : result.error();
}

// There is no `#version`, `main` or uniform declaration here because the wrapper supplies them.
// The body reads many of the built-in names, so dropping one of those from the header makes this
// shader stop compiling.
constexpr std::string_view kGood =
    "void mainImage(out vec4 fragColor, in vec2 fragCoord) {\n"
    "    vec2 uv = fragCoord / iResolution.xy;\n"
    "    vec4 img = texture(iChannel0, uv) + texture(iTexture3, uv) + texture(iNoise, uv);\n"
    "    fragColor = vec4(uv, 0.5 + 0.5 * sin(iTime + float(iFrame)), 1.0) * img + iMouse + iCamera;\n"
    "}\n";

TEST(ShaderInputName, Table) {
  struct Case {
    std::string_view name;
    bool usable;
  };
  // The prefixes `gl_` and `tavik_` are refused, but the bare words `gl` and `tavik` pass.
  // Built-in names are matched whole, so `iTime` is taken while `iTime2` is free. GLSL words such
  // as `float` pass this check, so a name accepted here can still break the compile.
  const Case cases[] = {
      {"speed", true},      {"_x", true},          {"a1", true},          {"gl", true},
      {"tavik", true},      {"iTime2", true},      {"mainImage", true},   {"float", true},
      {"1a", false},        {"my-input", false},   {"gl_Position", false}, {"tavik_time", false},
      {"iTime", false},     {"iChannel2", false},  {"main", false},       {"", false},
      {"caf\xc3\xa9", false}, {"iChannelResolution", false}, {"iTexture0", false}, {"a b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_input_name(c.name), c.usable) << c.name;
}

TEST(ShaderProgram, HeaderInputsCodeAndTail) {
  const Program bare = program("x", kNoInputs);
  // Must equal the number of newlines in the header text, which is counted separately below.
  EXPECT_EQ(bare.header_lines, 34u);
  const std::string tail =
      "\nvoid main() {\n    vec4 color = vec4(0.0, 0.0, 0.0, 1.0);\n    mainImage(color, gl_FragCoord.xy);\n"
      "    tavik_color = color;\n}\n";
  ASSERT_TRUE(bare.text.ends_with("x" + tail));
  // Cuts off the tail and the one-character body "x", leaving the fixed header. It is reused below
  // to show that input defines come after an unchanged header.
  const std::string header = bare.text.substr(0, bare.text.size() - 1 - tail.size());
  EXPECT_EQ(header.size(), 1587u);
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 34);
  EXPECT_TRUE(header.starts_with("#version 450\nlayout(set = 0, binding = 0) uniform TavikShader {\n    vec4 tavik_resolution;\n"));
  EXPECT_TRUE(header.ends_with("#define iFrame (int(tavik_time.z))\n"));

  std::vector<std::string> inputs;
  // One input more than the 16 that fit in four vec4 slots. The header grows from 34 to 50 lines,
  // not 51, and the last name, `in16`, is dropped without an error.
  for (int i = 0; i < 17; ++i) inputs.push_back("in" + std::to_string(i));
  inputs[0] = "level";
  inputs[5] = "speed";
  const Program full = program("", inputs);
  EXPECT_EQ(full.header_lines, 50u);
  EXPECT_NE(full.text.find("\n#define level (tavik_inputs[0].x)\n"), std::string::npos);
  // Input i lives in vector i / 4, component i % 4: index 5 gives vector 1, component y.
  EXPECT_NE(full.text.find("\n#define speed (tavik_inputs[1].y)\n"), std::string::npos);
  EXPECT_NE(full.text.find("\n#define in15 (tavik_inputs[3].w)\n"), std::string::npos);
  EXPECT_EQ(full.text.find("in16"), std::string::npos);
  EXPECT_EQ(full.text, header + std::string(
      "#define level (tavik_inputs[0].x)\n#define in1 (tavik_inputs[0].y)\n#define in2 (tavik_inputs[0].z)\n"
      "#define in3 (tavik_inputs[0].w)\n#define in4 (tavik_inputs[1].x)\n#define speed (tavik_inputs[1].y)\n"
      "#define in6 (tavik_inputs[1].z)\n#define in7 (tavik_inputs[1].w)\n#define in8 (tavik_inputs[2].x)\n"
      "#define in9 (tavik_inputs[2].y)\n#define in10 (tavik_inputs[2].z)\n#define in11 (tavik_inputs[2].w)\n"
      "#define in12 (tavik_inputs[3].x)\n#define in13 (tavik_inputs[3].y)\n#define in14 (tavik_inputs[3].z)\n"
      "#define in15 (tavik_inputs[3].w)\n") + tail);
}

TEST(ShaderProgram, CodeLinesKeepTheirNumbers) {
  struct Case {
    std::string_view code;
    std::string_view body;  // what sits between the header and the tail
  };
  // One final line break is dropped and CRLF becomes LF. A precision statement is blanked but its
  // line break stays, so the lines after it keep their numbers. It is recognised after leading
  // whitespace, including the U+3000 wide space, but needs a plain space after the word: the row
  // with a tab passes through untouched.
  const Case cases[] = {
      {"a\nb\n", "a\nb"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a\n\nb\n\n", "a\n\nb\n"},
      {"precision mediump float;\nx", "\nx"},
      {"  \tprecision highp float;\nx", "\nx"},
      {"\xe3\x80\x80precision highp float;\nx", "\nx"},
      {"precision\tmediump float;\nx", "precision\tmediump float;\nx"},
      {"x\n precision lowp int;", "x\n"},
      {"precisionx;", "precisionx;"},
      {"", ""},
  };
  const Program empty = program("", kNoInputs);
  // With no code, the tail directly follows the header, so this offset is where each body belongs.
  // The searched text begins with the tail's own line break, which has to stay after the body.
  const std::size_t head = empty.text.find("\nvoid main() {");
  for (const Case& c : cases) {
    const Program built = program(c.code, kNoInputs);
    std::string want = empty.text;
    want.insert(head, c.body);
    EXPECT_EQ(built.text, want) << c.code;
  }
}

TEST(ShaderValidate, AcceptsAWholeShaderWithInputs) {
  EXPECT_EQ(error_of(kGood), "(ok)");
  EXPECT_EQ(error_of("precision mediump float;\nvoid mainImage(out vec4 c, in vec2 p) { c = vec4(speed, glow, 0.0, 1.0); }",
                     {"speed", "glow"}),
            "(ok)");
}

TEST(ShaderValidate, SizeAndEntryPoint) {
  // Padding with a trailing comment reaches the limit exactly while the shader still compiles, so
  // the cap is shown to be inclusive.
  std::string at_cap(kGood);
  at_cap += "//";
  at_cap.append(65536 - at_cap.size(), 'x');
  ASSERT_EQ(at_cap.size(), 65536u);
  EXPECT_EQ(error_of(at_cap), "(ok)");
  // Blank text has no entry point either, so this message shows that the size is checked first.
  EXPECT_EQ(error_of(std::string(65537, ' ')), "a shader is at most 65536 bytes");
  EXPECT_EQ(error_of(at_cap + "x"), "a shader is at most 65536 bytes");
  EXPECT_EQ(error_of("void main2() {}"), "a shader defines void mainImage(out vec4 fragColor, in vec2 fragCoord)");
  EXPECT_EQ(error_of(""), "a shader defines void mainImage(out vec4 fragColor, in vec2 fragCoord)");
}

TEST(ShaderValidate, ErrorsCarryTheAuthorsLineNumber) {
  const std::string third_line_wrong =
      "void mainImage(out vec4 fragColor, in vec2 fragCoord) {\n"
      "    vec2 uv = fragCoord;\n"
      "    fragColor = vec4(uv, undefined_thing, 1.0);\n"
      "}\n";
  const std::string plain = error_of(third_line_wrong);
  EXPECT_TRUE(plain.starts_with("shader line 3: ")) << plain;
  EXPECT_NE(plain.find("undefined_thing"), std::string::npos) << plain;
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  // Five inputs add five define lines before the code, yet the message must be identical, line
  // number included.
  EXPECT_EQ(error_of(third_line_wrong, five), plain);

  // Only a comment names the entry: the wrapper's call to it fails, past
  // the end of the author's lines.
  const std::string commented = error_of("// mainImage\nvoid helper() {}\n");
  ASSERT_TRUE(commented.starts_with("shader line ")) << commented;
  // "shader line " is 12 characters long, and `stoi` stops at the colon after the number.
  const int line = std::stoi(commented.substr(12));
  EXPECT_GE(line, 3);
  EXPECT_LE(line, 7);

  const std::string syntax = error_of("void mainImage(out vec4 c, in vec2 p) {\n  c = vec4(1.0)\n  ;;; }}}\n");
  EXPECT_TRUE(syntax.starts_with("shader line 3: ")) << syntax;
}

// A shader whose macros double at each of `levels` levels: the last one
// expands to 2^levels terms, from a few hundred bytes of code.
std::string doubling_macros(int levels, std::string_view use = "") {
  // `M0` stands for the local `x` declared in `mainImage`. Level 1 is x+x, level 2 is x+x+x+x, and
  // so on. A non-empty `use` replaces the last macro's name in the expression, which lets a caller
  // reach it in another way.
  std::string code = "#define M0 x\n";
  for (int i = 1; i <= levels; ++i)
    code += "#define M" + std::to_string(i) + " M" + std::to_string(i - 1) + "+M" + std::to_string(i - 1) + "\n";
  const std::string last = use.empty() ? "M" + std::to_string(levels) : std::string(use);
  return code + "void mainImage(out vec4 fragColor, in vec2 fragCoord) {\n  float x = 1.0;\n  float y = " + last +
         ";\n  fragColor = vec4(y);\n}\n";
}

TEST(ShaderValidate, MacroExpansionIsBounded) {
  const std::string refused = "shader: its macros expand the code past 65536 tokens";
  // Wrapping `x` in 17 calls of a macro that repeats its argument yields 2^17 = 131072 copies.
  std::string nested_calls = "x";
  for (int i = 0; i < 17; ++i) nested_calls = "D(" + nested_calls + ")";
  struct Case {
    const char* what;
    std::string code;
    std::string want;
  };
  // Ten doublings give 1024 terms and stay under the bound; sixteen give 65536 terms plus 65535
  // plus signs and exceed it. Sixty would give 2^60 terms, so expansion has to stop at the bound
  // and cannot be counted after the fact. The pasted name becomes `M18`, which is visible only
  // once `CAT` has been expanded.
  const Case cases[] = {
      {"ten doublings", doubling_macros(10), "(ok)"},
      {"sixteen doublings", doubling_macros(16), refused},
      {"twenty-two doublings", doubling_macros(22), refused},
      {"sixty doublings", doubling_macros(60), refused},
      {"a function-like macro called within itself",
       "#define D(a) a+a\nvoid mainImage(out vec4 c, in vec2 p) { float x = 1.0; c = vec4(" + nested_calls + "); }\n",
       refused},
      {"a name pasted together",
       "#define CAT(a, b) a##b\n" + doubling_macros(18, "CAT(M, 18)"), refused},
      {"a macro used many times",
       "#define R(a) mat2(cos(a), -sin(a), sin(a), cos(a))\n"
       "void mainImage(out vec4 c, in vec2 p) { vec2 q = R(1.0) * R(2.0) * R(3.0) * p; c = vec4(q, 0.0, 1.0); }\n",
       "(ok)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.code), c.want) << c.what;
}

TEST(ShaderValidate, WrapperErrorsHaveNoLineNumber) {
  // A name the preprocessor keeps for itself breaks the wrapper's own
  // define lines, before the author's first line.
  for (const std::string name : {"GL_speed", "defined"}) {
    // Confirms that the name check lets these through, so the failure below comes from compiling
    // the wrapper.
    ASSERT_TRUE(valid_input_name(name));
    const std::string message = error_of("void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }", {"speed", name});
    EXPECT_TRUE(message.starts_with("shader: ")) << message;
  }
  // An input named like a type replaces the word where the code uses it.
  EXPECT_TRUE(error_of("void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }", {"speed", "vec4"})
                  .starts_with("shader line 1: "));
}

}  // namespace
}  // namespace tavik::visual::shader
