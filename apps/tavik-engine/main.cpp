/*
 * Does one memory setup step, then exits with run_entry's result for the arguments.
 */
#include <span>

#include "base/memory.hpp"
#include "cli/entry.hpp"

int main(int argc, char** argv) {
  tavik::base::hand_back_free_pages_at_once();
  return tavik::cli::run_entry(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
