#pragma once
// Runs a real program for a test and collects what it printed.
#include <map>
#include <string>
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

// The engine executable under test (from TAVIK_ENGINE_BIN).
std::string engine_binary();

}  // namespace tavik::testing
