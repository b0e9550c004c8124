#pragma once
// The check a visual passes before it is published: load the script, render
// its view, walk the whole tree running every canvas and scene draw,
// validating every shader and reading the header of every image it uses,
// then exercise its controls. The first problem ends the check with one
// sentence that names the place.
//
// Checks run on their callers' threads, at most kConcurrentChecks at once:
// a check that finds every turn taken waits for one (at most kCheckLimit),
// so one caller sending many scripts cannot hold every core. Once it has its
// turn a check is meant to end within kCheckLimit: script code and the
// front end stop at the limit, the library calls look at it between their
// steps, and no later step starts past it. Inside one library call (the
// shader translator, the glTF loader, an image reader) nothing here bounds
// the time, memory or stack it takes, so a check of a visual from outside
// runs contained, in a child process (visual/checker_process.hpp); the
// check below runs in the calling process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "visual/assets.hpp"
#include "visual/deadline.hpp"
#include "visual/error.hpp"

namespace tavik::visual {

class Visual;
namespace node {
struct Node;
}

struct CheckReport {
  std::vector<std::string> prints;  // what the script printed, in order
  std::uint32_t nodes = 0;          // nodes of the first render's tree
  std::uint32_t interactions = 0;   // simulated interactions carried out
};

// Canvases and scenes are drawn this wide during a check.
inline constexpr float kCheckWidth = 640;
// An animated canvas is drawn again at this time (seconds).
inline constexpr double kAnimatedFrameTime = 1.5;

// Checks that run at once.
inline constexpr int kConcurrentChecks = 2;
// Longest a check runs once it has its turn, and longest it waits for one.
inline constexpr std::chrono::seconds kCheckLimit{60};

inline constexpr std::string_view kCheckTooLongText = "the check ran longer than 60 seconds";
inline constexpr std::string_view kCheckerBusyText =
    "the visual checker was busy with other checks for 60 seconds; try again";

// A fixed number of turns that checks take and give back.
class CheckTurns {
 public:
  explicit CheckTurns(int count) : free_(count) {}
  CheckTurns(const CheckTurns&) = delete;
  CheckTurns& operator=(const CheckTurns&) = delete;

  // Waits until a turn is free or `until` passes; false when none came.
  bool take(Clock::time_point until);
  void give_back();

  // The turns every check_with_assets call takes (kConcurrentChecks of them).
  static CheckTurns& shared();

 private:
  std::mutex mutex_;  // guards free_
  std::condition_variable freed_;
  int free_;
};

// Holds a turn taken from `turns` for the life of the object.
class HeldTurn {
 public:
  explicit HeldTurn(CheckTurns& turns) : turns_(turns) {}
  ~HeldTurn() { turns_.give_back(); }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

 private:
  CheckTurns& turns_;
};

// Checks `source` with the random seed `seed` (its low 31 bits) and the
// visual's files, once it has a turn. The assets stay with the caller.
VisualResult<CheckReport> check_with_assets(std::string_view source, std::uint64_t seed,
                                            const Assets& assets);

// Walks `node` and its descendants: counts each node in `count`, runs the
// draws of canvases and scenes, validates shaders and their textures.
VisualResult<void> check_node(const Visual& visual, const node::Node& node, std::uint32_t& count);

}  // namespace tavik::visual
