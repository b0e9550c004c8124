#pragma once
// The check of a visual run in a short-lived child process of the engine's
// own executable, so that nothing a visual holds can take the engine down
// with it. A check reaches third-party code (the shader translator, the
// glTF loader, the image readers, the script VM) whose every recursion and
// allocation no bound on the input foresees; the child runs it under limits
// of CPU time, memory and stack, and is killed at the check's deadline. A
// crash or a spent limit in the child is a refusal like any other.
//
//   auto report = check_contained(script, seed, assets);   // the engine's check
//
// check_contained blocks its calling thread for the whole check (at most
// kCheckLimit waiting for a turn, then at most kCheckLimit and a short grace
// for the child). Each check has a fresh child: nothing one visual leaves in
// a process is seen by the next. The child gets the engine's environment and
// only the one socket it speaks over: every other descriptor is closed in it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "visual/assets.hpp"
#include "visual/check.hpp"
#include "visual/error.hpp"

namespace tavik::visual {

// The first argument that starts the executable as a checker child.
inline constexpr std::string_view kCheckerMode = "--visual-checker";

// Memory a checker child may take beyond what it holds when it starts, and
// the stack its check runs on.
inline constexpr std::uint64_t kCheckerMemoryBytes = 1024ULL << 20;
inline constexpr std::uint64_t kCheckerStackBytes = 8ULL << 20;

inline constexpr std::string_view kCheckOutOfMemoryText = "the check used more than 1024 MB";
inline constexpr std::string_view kCheckCrashedText =
    "the checker crashed on this visual (something in it may nest too deeply or be too large)";
inline constexpr std::string_view kCheckerNotStartedText = "the visual checker could not be started";

// Test only: a checker child that finds this variable set to "crash" crashes,
// and to "allocate" allocates without end, before it checks anything.
inline constexpr const char* kCheckerFaultVariable = "TAVIK_VISUAL_CHECKER_FAULT";

// Checks `source` as check_with_assets does, in a child of the checker
// program, once it has one of the turns check_with_assets also takes.
VisualResult<CheckReport> check_contained(std::string_view source, std::uint64_t seed, const Assets& assets);

// The program whose kCheckerMode runs the child: the running executable
// unless a program that is not the engine (a test's) names the engine's.
void set_checker_program(std::filesystem::path program);

// The child's side, run by the executable in kCheckerMode: reads one request
// on standard input, checks it and writes the outcome on standard output.
// The process's exit status.
int serve_checker_child();

}  // namespace tavik::visual
