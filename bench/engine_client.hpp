#pragma once
// A person's connection to a benchmark's engine, a call on it that answers
// with the reply's text, and the program that runs such rows: what the
// benchmarks that drive a real engine over its RPC share.

#include <boost/asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "engine_under_test.hpp"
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

// A benchmark program's main: runs the rows asked for with `root` the
// folder `make_root` makes (the caller's tokens forgotten first) and
// `clients` a pool of two client threads, then lets both go.
template <class MakeRoot>
int run_engine_benchmarks(int argc, char** argv, MakeRoot make_root, std::filesystem::path& root,
                          std::unique_ptr<boost::asio::thread_pool>& clients) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  forget_callers_tokens();
  root = make_root();
  clients = std::make_unique<boost::asio::thread_pool>(2);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  clients->stop();
  clients->join();
  clients.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

}  // namespace tavik::bench
