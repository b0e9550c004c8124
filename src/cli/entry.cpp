#include "cli/entry.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <string_view>

namespace tavik::cli {

int run_entry(std::span<char* const> args) {
  std::string_view first = args.size() > 1 && args[1] ? std::string_view(args[1]) : std::string_view();
  if (first == "-V" || first == "--version") {
    fmt::print("tavik-engine {}\n", kVersion);
    return 0;
  }
  fmt::print(stderr, "Error: unknown command: {}\n", first);
  return 1;
}

}  // namespace tavik::cli
