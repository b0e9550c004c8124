#pragma once
// Git run by the tests themselves, to make and inspect the repositories they
// hand the engine.
#include <filesystem>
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

}  // namespace tavik::testing
