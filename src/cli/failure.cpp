/*
 * Builds the cause chain one step at a time and renders it as the text that run_entry prints.
 */
#include "cli/failure.hpp"

#include <fmt/core.h>

namespace tavik::cli {

Failure Failure::context(std::string outer) const {
  Failure f{std::move(outer), {}};
  f.causes.reserve(causes.size() + 1);
  // Wrapping {"b", causes {"c"}} with "a" gives message "a" and causes {"b", "c"}: the old message
  // goes in front of its own causes.
  f.causes.push_back(message);
  f.causes.insert(f.causes.end(), causes.begin(), causes.end());
  return f;
}

std::string error_report(const Failure& failure) {
  std::string out = "Error: " + failure.message;
  if (!failure.causes.empty()) {
    out += "\n\nCaused by:";
    if (failure.causes.size() == 1) {
      out += "\n    " + failure.causes.front();
    } else {
      for (std::size_t i = 0; i < failure.causes.size(); ++i)
        out += fmt::format("\n{:>5}: {}", i, failure.causes[i]);
    }
  }
  out += '\n';
  return out;
}

}  // namespace tavik::cli
