#pragma once
// The mock's session scripts: they keep the run's stream open after their
// first turn, answer each later steering message as a turn of its own, and
// drive the engine's background-work paths.
//
// The background-commands script pretends to run three long commands,
// publishes them as the run's background work, feeds their output over
// time and drops one when the person stops it.
//
// The long-running-tool script starts real `sleep` children: one that
// outlives the turn and one the turn waits for. Each child leads a process
// group of its own and is killed with its group when the session ends
// (stopped, its steering closed, the harness gone, or the runtime shut
// down), so none outlives the engine.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.hpp"
#include "harness/mock/events.hpp"

namespace tavik::harness::mock {

// The three simulated commands of the background-commands script.
struct SimulatedCommand {
  std::string_view id;
  std::string_view command;
  std::string_view description;
  std::int64_t age_seconds;
  std::vector<std::string> lines;
};
const std::vector<SimulatedCommand>& simulated_commands();

// The step is the larger of the mock's step delay and 120 ms. `gone` ends
// the session like the run's stop.
boost::asio::awaitable<void> background_commands_script(std::chrono::milliseconds step, EventQueue queue,
                                                        RunContext context, std::shared_ptr<OnceSignal> gone);

struct LongToolInputs {
  std::string prompt;
  std::vector<std::string> attachments;
  std::uint64_t tool_seconds = 120;
  std::optional<std::filesystem::path> pid_dir;
};

boost::asio::awaitable<void> long_running_tool_script(LongToolInputs inputs, EventQueue queue,
                                                      RunContext context, std::shared_ptr<OnceSignal> gone);

// "Heard: {text}", with the attachments line when there are any.
std::string heard_text(std::string_view text, const std::vector<std::string>& attachments);

// The first 40 characters of the prompt made safe as a file name: path
// separators and control characters become "_"; a result that is empty or
// only dots is replaced by a hash of the prompt.
std::string pid_file_prefix(std::string_view prompt);

// Writes `pid` in decimal to "<prefix>.<kind>" in `dir`, when both a folder
// and a pid are given; a failure is ignored.
void write_pid_file(const std::optional<std::filesystem::path>& dir, std::string_view prefix,
                    std::string_view kind, std::optional<pid_t> pid);

}  // namespace tavik::harness::mock
