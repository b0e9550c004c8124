#pragma once
// Git run by the tests themselves, to make and inspect the repositories they
// hand the engine.
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/subprocess.hpp"

namespace tavik::testing {

// Runs `git <args>` in `dir`; its output without the final line breaks.
// Throws when git fails, with what it said.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto out = platform::run_program("git", args, dir);
  if (!out || !out->status.success()) throw std::runtime_error("git failed: " + (out ? out->err : ""));
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The git commands started while `f` runs, as git's own trace lists them:
// `trace` is the file the environment's GIT_TRACE2 names.
inline std::vector<std::string> git_runs(const std::filesystem::path& trace, const std::function<void()>& f) {
  std::filesystem::remove(trace);
  f();
  std::vector<std::string> out;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" start ");
    if (at != std::string::npos) out.push_back(line.substr(at + 7));
  }
  return out;
}

}  // namespace tavik::testing
