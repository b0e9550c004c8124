#pragma once
// Runs a real program for a test and collects what it printed.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv[0]` (a path) with `argv`, standard input closed, and extra
// environment entries added to this process's own.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});

// Like run_process, for a program that runs until told to stop: after
// `stop_after_ms` it is sent SIGTERM (and SIGKILL five seconds later if it is
// still there).
ProcessResult run_process_until_stopped(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env, int stop_after_ms);

// Like run_process_until_stopped, but the program is sent SIGTERM as soon as
// what it printed so far (standard output and error) contains `printed`, or
// after `limit_ms` if it never does.
ProcessResult run_process_until_printed(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env, std::string_view printed,
                                        int limit_ms = 60000);

// The engine executable under test (from TAVIK_ENGINE_BIN).
std::string engine_binary();

// The first `name` on PATH, as an absolute path; for starting a program
// from a child of a process with threads, where a PATH search (which may
// allocate) is not safe.
inline std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw std::runtime_error(name + " is not on PATH");
}

}  // namespace tavik::testing
