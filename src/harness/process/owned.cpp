#include "harness/process/owned.hpp"

#include <signal.h>

#include <array>
#include <string_view>

#include "harness/process/process.hpp"
#include "harness/process/registry.hpp"

namespace tavik::harness::process::owned {

namespace {

// What another agent tool sets for the programs it runs; an engine started
// from inside such a tool must not hand them on to its own children.
constexpr std::array<const char*, 11> kForeignVariables = {
    "CLAUDECODE",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_SSE_PORT",
    "CLAUDE_PID",
    "CLAUDE_EFFORT",
    "CLAUDE_AGENT_SDK_VERSION",
};

}  // namespace

void configure(Command& cmd) {
  cmd.process_group = 0;
  for (const char* name : kForeignVariables) cmd.remove_env(name);
  cmd.set_env("CLAUDE_CODE_ENTRYPOINT", "tavik");
}

Owned::Owned(Child child) : child_(std::move(child)), group_(-child_.pid()), pid_(child_.pid()) {}

Owned::Owned(Owned&& other) noexcept
    : child_(std::move(other.child_)),
      group_(std::exchange(other.group_, std::nullopt)),
      pid_(std::exchange(other.pid_, std::nullopt)) {}

Owned::~Owned() {
  // The child's own handle refuses once the child has been reaped or its pid
  // names another process, so the group is only ever the child's.
  if (std::exchange(group_, std::nullopt)) child_.signal_group(SIGKILL);
  if (auto pid = std::exchange(pid_, std::nullopt)) registry::forget(*pid);
}

boost::asio::awaitable<void> Owned::terminate(std::chrono::milliseconds grace) {
  group_.reset();
  co_await terminate_child(child_, grace);
}

}  // namespace tavik::harness::process::owned
