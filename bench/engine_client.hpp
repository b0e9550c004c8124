#pragma once
// A person's connection to a benchmark's engine, and a call on it that
// answers with the reply's text: what the benchmarks that drive a real
// engine over its RPC share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "rpc/client.hpp"

namespace tavik::bench {

// Connects to the engine answering on `port` with the token of `data_dir`;
// throws when it cannot.
inline rpc::Task<std::unique_ptr<rpc::RpcClient>> connect(std::uint16_t port, std::filesystem::path data_dir) {
  const std::optional<std::filesystem::path> dir = std::move(data_dir);
  auto client = co_await rpc::connect_engine(port, dir);
  if (!client) throw std::runtime_error("connect: " + client.error().display());
  co_return std::make_unique<rpc::RpcClient>(std::move(*client));
}

// The reply's JSON text, or "error: " and the failure's text; throws on
// parameters that are not JSON.
inline rpc::Task<std::string> call(rpc::RpcClient& client, std::string method, std::string params) {
  auto args = json::parse(params);
  if (!args) throw std::runtime_error("bad params: " + params);
  auto reply = co_await client.call(std::move(method), std::move(*args));
  if (!reply) co_return "error: " + reply.error().display();
  co_return json::to_text(*reply);
}

}  // namespace tavik::bench
