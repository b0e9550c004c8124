/*
 * Turns the style words of scripts into symbolic values and reads a script's colour from the Lua
 * stack. Matching is case-sensitive, and a miss returns a message that quotes the word and names
 * words to use. parse_color picks a path by Lua type; a string and the token fields of a marked
 * table both end in Token::parse, so an unknown name gets the same message either way.
 */
#include "visual/style.hpp"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/utf8.hpp"
#include "visual/binding.hpp"
#include "visual/luau_libs.hpp"

namespace tavik::visual::style {
namespace {

// "chart" followed by an unsigned 8-bit decimal: one optional plus sign, then
// digits (leading zeros allowed); above 255 is not a number.
std::optional<unsigned> chart_number(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps value at 255 or less before the next multiplication, so a
    // long run of digits cannot wrap around to a small number.
    if (value > 255) return std::nullopt;
  }
  return value;
}

std::string token_message(std::string_view word) {
  std::string list;
  for (std::string_view name : kTokenNames) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return "unknown color '" + std::string(word) + "': colors are theme tokens (" + list +
         "), so a visual reads on glass and opaque, light and dark";
}

}  // namespace

VisualResult<Token> Token::parse(std::string_view word) {
  static constexpr Kind kPlain[] = {text, muted, faint, accent, on_accent, success, warning, danger, border};
  // kPlain runs parallel to the first nine entries of kTokenNames, so both must keep the same
  // order. The loop stops before the chart names, which need an index.
  for (std::size_t i = 0; i < std::size(kPlain); ++i) {
    if (word == kTokenNames[i]) return Token(kPlain[i]);
  }
  if (word.starts_with("chart")) {
    std::optional<unsigned> n = chart_number(word.substr(5));
    // "chart6" gives n = 6 and index 5; "chart", "chart0" and "chart7" fall through to the token
    // message.
    if (n && *n >= 1 && *n <= 6) return Token::chart_color(static_cast<std::uint8_t>(*n - 1));
  }
  return visual_error(token_message(word));
}

VisualResult<TextSize> TextSize::parse(std::string_view word) {
  if (word == "xs") return TextSize(xs);
  if (word == "sm") return TextSize(sm);
  if (word == "md" || word == "body" || word == "base") return TextSize(body);
  if (word == "lg") return TextSize(lg);
  if (word == "xl") return TextSize(xl);
  if (word == "2xl") return TextSize(xxl);
  return visual_error("unknown text size '" + std::string(word) +
                      "': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)");
}

VisualResult<Weight> Weight::parse(std::string_view word) {
  if (word == "regular" || word == "normal") return Weight(regular);
  if (word == "medium") return Weight(medium);
  if (word == "semibold") return Weight(semibold);
  if (word == "bold") return Weight(bold);
  return visual_error("unknown weight '" + std::string(word) +
                      "': use 400-700 or regular, medium, semibold, bold");
}

Weight Weight::from_number(double value) {
  // Truncated toward zero; NaN and anything below 450 read as regular.
  double whole = std::trunc(value);
  // The test is negated so that NaN, which fails every ordered comparison, lands here; written as
  // whole < 450 it would let NaN through to bold.
  if (!(whole >= 450)) return Weight(regular);
  if (whole < 550) return Weight(medium);
  if (whole < 650) return Weight(semibold);
  return Weight(bold);
}

VisualResult<Align> Align::parse(std::string_view word) {
  if (word == "start" || word == "left" || word == "top") return Align(start);
  if (word == "center" || word == "middle") return Align(center);
  if (word == "end" || word == "right" || word == "bottom") return Align(end);
  return visual_error("unknown alignment '" + std::string(word) + "': use start, center, or end");
}

}  // namespace tavik::visual::style

namespace tavik::visual::node {
namespace {

using binding::BindingError;

VisualError field_error(const BindingError& error) { return VisualError{binding::conversion_text(error)}; }

float unit_bounded(double value) {
  // NaN compares false both ways and is kept; the caller's clamp rule only
  // moves values that lie outside.
  if (value < 0) return 0.0f;
  // Bounding happens on the double, so 1e300 becomes 1 and never reaches the narrowing cast, which
  // is undefined beyond float's range.
  if (value > 1) return 1.0f;
  return static_cast<float>(value);
}

VisualResult<style::Color> color_table(lua_State* L, int t) {
  binding::BindingResult<std::optional<std::string>> token_text = binding::raw_text(L, t, "token");
  if (!token_text) return std::unexpected(field_error(token_text.error()));
  // The outer result fails on a bad read, while the inner optional is empty for an absent field.
  // The token is required, so ui.color() ends here with a nil-to-string conversion error.
  if (!*token_text) return std::unexpected(field_error(BindingError::conversion("nil", "string")));
  VisualResult<style::Token> token = style::Token::parse(**token_text);
  if (!token) return std::unexpected(token.error());
  style::Color color = style::Color::plain(*token);

  binding::BindingResult<std::optional<std::string>> mix_text = binding::raw_text(L, t, "mix");
  if (!mix_text) return std::unexpected(field_error(mix_text.error()));
  // t is read only beside a mix; without one it stays 0 from Color::plain and a stray t field goes
  // unchecked. ui.mix("accent", "muted") carries no t and blends at 0.5.
  if (*mix_text) {
    VisualResult<style::Token> mix = style::Token::parse(**mix_text);
    if (!mix) return std::unexpected(mix.error());
    color.mix = *mix;
    binding::BindingResult<std::optional<double>> fraction = binding::raw_f64(L, t, "t");
    if (!fraction) return std::unexpected(field_error(fraction.error()));
    color.t = unit_bounded(fraction->value_or(0.5));
  }

  binding::BindingResult<std::optional<double>> alpha = binding::raw_f64(L, t, "alpha");
  if (!alpha) return std::unexpected(field_error(alpha.error()));
  color.alpha = unit_bounded(alpha->value_or(1.0));
  return color;
}

}  // namespace

VisualResult<std::optional<style::Color>> parse_color(lua_State* L, int idx) {
  // raw_field below pushes the marker, after which a relative index such as -1 would point at the
  // marker instead of the table.
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return std::nullopt;
    case LUA_TSTRING: {
      std::size_t size = 0;
      // Only real strings get here, so lua_tolstring converts nothing in place; a number takes the
      // default branch and is refused.
      const char* data = lua_tolstring(L, idx, &size);
      VisualResult<style::Token> token = style::Token::parse(base::decode_utf8_lossy({data, size}));
      if (!token) return std::unexpected(token.error());
      return style::Color::plain(*token);
    }
    case LUA_TTABLE: {
      frozen_contents(L, idx);  // a frozen colour table reads as the script sees it
      binding::raw_field(L, idx, "__color");
      // Anything but nil and false counts as the mark; a plain {token = "accent"} lacks it and is
      // refused.
      bool marked = lua_toboolean(L, -1) != 0;
      lua_pop(L, 1);
      if (!marked) return visual_error("a color is a theme token name or ui.color/ui.mix, not a table");
      VisualResult<style::Color> color = color_table(L, idx);
      if (!color) return std::unexpected(color.error());
      return *color;
    }
    default:
      return visual_error("a color is a theme token name or ui.color/ui.mix, not a " +
                          binding::type_name_at(L, idx));
  }
}

}  // namespace tavik::visual::node
