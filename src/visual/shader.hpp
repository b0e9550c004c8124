#pragma once
// Fragment shaders of shader nodes: the names an input may take, the program
// that wraps an author's `mainImage`, and the check that it compiles.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavik::visual::shader {

// Largest shader code accepted, in bytes.
inline constexpr std::size_t kMaxCodeBytes = 65536;

// Whether `name` can be one of a shader's numeric inputs: a plain GLSL
// identifier that does not shadow the wrapper's own names.
bool valid_input_name(std::string_view name);

struct Program {
  std::string text;
  // Lines of the fixed header and the input defines; line
  // `header_lines + k` of the text is line k of the author's code.
  std::uint32_t header_lines = 0;
};

// The whole GLSL program around `code`, with one define per input (the
// first 16 are used).
Program program(std::string_view code, std::span<const std::string> inputs);

// Checks size, the entry point and that the program compiles as a fragment
// shader; the first failure as a message for the author.
std::expected<void, std::string> validate(std::string_view code, std::span<const std::string> inputs);

}  // namespace tavik::visual::shader
