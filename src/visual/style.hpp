#pragma once
// The style words of a visual: theme colour tokens, text sizes, weights and
// alignments, the colour record everything drawn carries, and the surface
// material of scene faces. The words are symbolic: a token names a colour of
// the theme the visual is shown in, never a colour value, so a visual reads
// on glass and opaque, light and dark backgrounds alike.

#include <cstdint>
#include <optional>
#include <string_view>

#include "visual/error.hpp"

struct lua_State;

namespace tavik::visual::style {

struct Token {
  enum Kind : std::uint8_t {
    text,
    muted,
    faint,
    accent,
    on_accent,
    success,
    warning,
    danger,
    border,
    chart,  // `chart_index` 0 to 5 ("chart1" to "chart6")
    rgb,    // `rgb_value` 0xRRGGBB; only scenes make it
  };

  Kind kind = text;
  std::uint8_t chart_index = 0;
  std::uint32_t rgb_value = 0;

  constexpr Token() = default;
  constexpr Token(Kind k) : kind(k) {}  // NOLINT: a plain token reads as its kind
  static constexpr Token chart_color(std::uint8_t index) {
    Token token(chart);
    token.chart_index = index;
    return token;
  }
  static constexpr Token from_rgb(std::uint32_t value) {
    Token token(rgb);
    token.rgb_value = value & 0xffffff;
    return token;
  }

  // "text", "muted", ..., "chart1" to "chart6" (exact); anything else fails
  // with the message listing the fifteen names.
  static VisualResult<Token> parse(std::string_view word);

  constexpr bool operator==(const Token& other) const {
    if (kind != other.kind) return false;
    if (kind == chart) return chart_index == other.chart_index;
    if (kind == rgb) return rgb_value == other.rgb_value;
    return true;
  }
};

// The fifteen token names in order, as the token message lists them.
inline constexpr std::string_view kTokenNames[] = {
    "text",    "muted",  "faint",  "accent", "on-accent", "success", "warning", "danger",
    "border",  "chart1", "chart2", "chart3", "chart4",    "chart5",  "chart6"};

struct TextSize {
  enum Step : std::uint8_t { xs, sm, body, lg, xl, xxl };
  Step step = body;

  constexpr TextSize() = default;
  constexpr TextSize(Step s) : step(s) {}  // NOLINT
  // "xs", "sm", "md"/"body"/"base", "lg", "xl", "2xl".
  static VisualResult<TextSize> parse(std::string_view word);
  // Compares and switches as its step.
  constexpr operator Step() const { return step; }  // NOLINT
};

struct Weight {
  enum Step : std::uint8_t { regular, medium, semibold, bold };
  Step step = regular;

  constexpr Weight() = default;
  constexpr Weight(Step s) : step(s) {}  // NOLINT
  // "regular"/"normal", "medium", "semibold", "bold"; digits are not words.
  static VisualResult<Weight> parse(std::string_view word);
  // The numeric form (400 to 700): truncated toward zero; below 450 regular,
  // below 550 medium, below 650 semibold, else bold.
  static Weight from_number(double value);
  // Compares and switches as its step.
  constexpr operator Step() const { return step; }  // NOLINT
};

struct Align {
  enum Step : std::uint8_t { start, center, end };
  Step step = start;

  constexpr Align() = default;
  constexpr Align(Step s) : step(s) {}  // NOLINT
  // "start"/"left"/"top", "center"/"middle", "end"/"right"/"bottom".
  static VisualResult<Align> parse(std::string_view word);
  // Compares and switches as its step.
  constexpr operator Step() const { return step; }  // NOLINT
};

// A colour of the theme: `token`, blended by `t` toward `mix` when there is
// one, at opacity `alpha`.
struct Color {
  Token token;
  std::optional<Token> mix;
  float t = 0.0f;
  float alpha = 1.0f;

  static constexpr Color plain(Token token) { return Color{token, std::nullopt, 0.0f, 1.0f}; }
  constexpr bool operator==(const Color&) const = default;
};

// The surface material of a scene face.
struct Material {
  float roughness = 0.55f;
  float metal = 0.0f;
  float glow = 0.0f;
  float glass = 0.0f;
  float ior = 1.5f;
  float dispersion = 0.0f;

  constexpr bool operator==(const Material&) const = default;
};

}  // namespace tavik::visual::style

namespace tavik::visual::node {

// Reads the script colour at stack index `idx`: nil gives none; a string is a
// token name; a table made by ui.color / ui.mix (its "__color" set) gives its
// token, mix, t (0.5 when absent) and alpha (1 when absent), both bounded to
// 0..1; anything else fails with "a color is a theme token name or
// ui.color/ui.mix, not a <type>". Fields are read raw.
VisualResult<std::optional<style::Color>> parse_color(lua_State* L, int idx);

}  // namespace tavik::visual::node
