#pragma once
// One visual script, loaded into its own sandboxed state: load it, render its
// view into a node tree, call its handlers and run its canvas and scene
// draws. Every entry into script code (loading counts translating and
// compiling the script too) runs under a wall-clock budget with the
// random numbers reseeded first, so the same script gives the same data on
// every render; every failure is one text for the script's author.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "visual/assets.hpp"
#include "visual/deadline.hpp"
#include "visual/error.hpp"

struct lua_State;

namespace tavik::visual {

namespace node {
struct Node;
}
namespace draw {
struct DrawCmd;
struct Pointer;
}  // namespace draw
namespace scene {
struct Scene;
}

// The argument a handler is called with.
struct NoArg {};
struct TextArg {
  std::string text;
};
struct PointArg {
  float x = 0;
  float y = 0;
};
struct BoolArg {
  bool value = false;
};
struct NumberArg {
  double value = 0;
};
using HandlerArg = std::variant<NoArg, TextArg, PointArg, BoolArg, NumberArg>;

inline constexpr std::size_t kMaxScriptBytes = 262'144;
inline constexpr std::size_t kMemoryCap = 67'108'864;
inline constexpr std::chrono::milliseconds kEntryBudget{250};
inline constexpr std::chrono::milliseconds kDrawBudget{60};
inline constexpr std::size_t kMaxPrintLines = 200;

class Visual {
 public:
  // Loads `source` (Luau) with the random seed's low 31 bits. Past `limit`
  // no script code of this visual runs: the running entry, and every entry
  // after it, fails with the limit's text.
  static VisualResult<Visual> load(std::string_view source, std::uint64_t seed, Deadline limit = {});

  Visual(Visual&&) noexcept;
  Visual& operator=(Visual&&) noexcept;
  ~Visual();

  // The visual with its files and model cache replaced by those of `assets`.
  Visual with_assets(Assets assets) &&;

  // Calls the view and reads its tree; on success the tree's handlers and
  // draw functions become the ones later calls name by id. A failed render
  // keeps the previous ones.
  VisualResult<node::Node> render();

  // Calls handler `handler` of the latest successful render.
  VisualResult<void> call(std::uint32_t handler, HandlerArg arg);

  // Runs draw function `handler` on a fresh canvas of the given size, pointer
  // and time; returns what it drew.
  VisualResult<std::vector<draw::DrawCmd>> draw_canvas_traced(
      std::uint32_t handler, std::optional<draw::Pointer> pointer, float width, float height,
      double time) const;

  // Runs scene function `handler` on a fresh scene at time `time` (seconds),
  // bound to the visual's assets; returns the scene it built.
  VisualResult<scene::Scene> draw_scene(std::uint32_t handler, double time) const;

  // Lines written by `print`, in order (at most kMaxPrintLines).
  const std::vector<std::string>& prints() const;
  const Assets& assets() const;
  std::uint32_t seed() const;
  std::size_t handler_count() const;
  lua_State* state() const;

  // What the visual owns (opaque outside the runtime).
  struct State;

 private:
  explicit Visual(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The author's text of a failed protected call: `status` is what the call
// returned and the error value is on top of the stack (left there). Memory
// errors read "the script used more than 64 MB"; other messages are kept as
// the message handler below left them.
std::string error_text(lua_State* L, int status);

// Message handler for protected calls into script code: an error raised
// inside a host function gets the line of the innermost frame of the script
// in front ("visual:<line>: "), unless its text already starts "visual:".
// Errors the script raises itself keep their text.
int script_message_handler(lua_State* L);

// Calls the function below `nargs` arguments on the stack with the message
// handler installed; leaves `nresults` results, or returns the error text.
VisualResult<void> protected_call(lua_State* L, int nargs, int nresults);

}  // namespace tavik::visual
