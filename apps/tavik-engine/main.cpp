#include <span>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
  return tavik::cli::run_entry(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
