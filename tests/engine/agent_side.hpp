#pragma once
// What the tests of the agents' side of a real engine share: one runtime
// for a whole test program (a client keeps the connection it made on the
// runtime it made it on), running a task to its end within a limit, and a
// call made as the person over the engine's socket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/run_on.hpp"
#include "engine/core/runtime.hpp"
#include "engine/engine_process.hpp"
#include "rpc/client.hpp"

namespace tavik::testing {

inline engine::Runtime& agent_side_runtime() {
  static engine::Runtime* rt = engine::Runtime::create(2).value().release();
  return *rt;
}

namespace detail {
inline engine::Task<std::monostate> run_to_end(engine::Task<void> inner) {
  co_await std::move(inner);
  co_return std::monostate{};
}

inline engine::Task<std::optional<std::monostate>> run_within(engine::Task<void> task, std::chrono::seconds limit) {
  auto bounded = async::within(run_to_end(std::move(task)), limit);
  auto out = co_await std::move(bounded);
  co_return out;
}
}  // namespace detail

// Runs `task` to its end on the shared runtime, for at most `limit`; false
// when it did not end.
inline bool finish(engine::Task<void> task, std::chrono::seconds limit = std::chrono::seconds(180)) {
  std::optional<std::monostate> done = agent_side_runtime().block_on(detail::run_within(std::move(task), limit));
  return done.has_value();
}

// The person's call, as text ("error: ..." on failure).
inline engine::Task<std::string> person_call(std::uint16_t port, std::filesystem::path data, std::string method,
                                     std::string params) {
  auto connecting = rpc::connect_engine(port, data);
  auto client = co_await std::move(connecting);
  if (!client) co_return "error: " + client.error().display();
  auto calling = rpc_call(*client, std::move(method), std::move(params));
  std::string reply = co_await std::move(calling);
  co_return reply;
}

}  // namespace tavik::testing
