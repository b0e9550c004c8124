#pragma once
// An assembled engine on a temporary data directory, answering its methods
// through the real dispatcher over an in-process connection (the same frames,
// ids and error texts as over the socket). Calls give the reply as compact
// JSON text, or the error's display text after "error: ", so a table of cases
// compares plain strings.
//
//   MethodFixture engine;
//   EXPECT_EQ(engine.call("ListRepos"), R"([])");
//   EXPECT_EQ(engine.call("AddRepo", "{}"), "error: bad params: missing field `path`");
//   auto chats = engine.subscribe("WatchChats", "{}");
//   EXPECT_EQ(engine.next(chats), R"({...})");

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/run_on.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/profile.hpp"
#include "engine/core/runtime.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/harness/harness_registry.hpp"
#include "engine/methods/dispatcher.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/sessions/sessions.hpp"
#include "json/json.hpp"
#include "rpc/caller.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::testing {

class MethodFixture {
 public:
  // The worker threads of the engine's runtime.
  static constexpr std::size_t kWorkers = 2;

  // Assembles an engine with the mock harness on a fresh data directory
  // (or on `data_dir`, to reopen one a previous fixture left).
  explicit MethodFixture(std::optional<std::filesystem::path> data_dir = std::nullopt,
                         engine::AssemblyOptions options = {.mock_harness = true}) {
    rt_ = engine::Runtime::create(kWorkers).value();
    dir_ = data_dir.value_or(tmp_.path());
    auto profile = engine::EngineProfile::local(dir_);
    if (!profile) throw std::runtime_error(profile.error().display());
    // On the runtime's blocking pool, as the engine assembles: services that
    // start tasks of their own (the registry's writer, which publishes every
    // write to watchers) find the runtime there.
    auto core = rt_->block_on(rt_->on_blocking(
        [&] { return engine::EngineCore::assemble(*profile, engine::default_registry(), options); }));
    if (!core) throw std::runtime_error(core.error().display());
    core_ = std::move(*core);
    auto info = engine::engine_info(dir_, 0);
    if (!info) throw std::runtime_error(info.error().display());
    table_ = std::make_shared<const engine::MethodTable>(engine::engine_methods());
    dispatcher_ = std::make_shared<engine::MethodDispatcher>(
        table_, engine::services_ready(core_->shared_services()),
        std::make_shared<const engine::EngineInfo>(std::move(*info)));
    client_.emplace(rpc::memory_client(rt_->executor(), dispatcher_));
    // Up without an IPC port: the calls come in through memory. Runs the
    // engine resumes at start wait for this (or for a port), not for the
    // ten seconds an engine gets to bind its port.
    if (auto sessions = core_->services().sessions) sessions->mark_ready();
  }

  ~MethodFixture() {
    subscriptions_.clear();
    client_.reset();
    dispatcher_.reset();
    // As the engine stops: the document host's tasks end before the services
    // they reach go, not when the runtime drops them.
    if (auto host = core_->services().doc_host) rt_->block_on(rt_->on_blocking([&] { host->shutdown_workers(); }));
    if (auto docs = core_->services().chat_docs)
      (void)rt_->block_on(rt_->on_blocking([&] { return docs->shutdown_workers(); }));
    core_.reset();
    rt_.reset();
  }

  MethodFixture(const MethodFixture&) = delete;
  MethodFixture& operator=(const MethodFixture&) = delete;

  const std::filesystem::path& data_dir() const { return dir_; }
  const engine::Services& services() const { return core_->services(); }
  engine::Runtime& runtime() { return *rt_; }
  const std::shared_ptr<engine::MethodDispatcher>& dispatcher() const { return dispatcher_; }

  // The reply as compact JSON text, or "error: " and the error's text.
  // `params` is JSON text ("" sends no params: null).
  std::string call(std::string method, std::string_view params = "") {
    json::Value value = parse(params);
    return rt_->block_on([](rpc::RpcClient& client, std::string m, json::Value p) -> engine::Task<std::string> {
      auto reply = co_await client.call(std::move(m), std::move(p));
      if (!reply) co_return "error: " + reply.error().display();
      co_return json::to_text(*reply);
    }(*client_, std::move(method), std::move(value)));
  }

  // `call` as `who`: an agent's request reaches the dispatcher through the
  // agent guard of its connection, as over the socket, and runs as that
  // agent (the chat its credential proved, or none).
  std::string call_as(const rpc::Caller& who, std::string method, std::string_view params = "") {
    const rpc::Agent* agent = who.agent();
    if (!agent) return call(std::move(method), params);
    json::Value value = parse(params);
    auto guard = std::make_shared<rpc::AgentGuard>(agent->chat, dispatcher_, table_);
    rpc::RpcClient client = rpc::memory_client(rt_->executor(), std::move(guard));
    return rt_->block_on([](rpc::RpcClient& client, std::string m, json::Value p) -> engine::Task<std::string> {
      auto reply = co_await client.call(std::move(m), std::move(p));
      if (!reply) co_return "error: " + reply.error().display();
      co_return json::to_text(*reply);
    }(client, std::move(method), std::move(value)));
  }

  // Opens a stream; its items come with next(). A refused stream gives its
  // error on the first next().
  std::size_t subscribe(std::string method, std::string_view params = "") {
    json::Value value = parse(params);
    // Held in an optional: the runtime hands results over through a
    // default-constructed value.
    using Opened = std::optional<rpc::RpcResult<rpc::RpcSubscription>>;
    Opened sub = rt_->block_on([](rpc::RpcClient& client, std::string m, json::Value p) -> engine::Task<Opened> {
      co_return co_await client.subscribe(std::move(m), std::move(p));
    }(*client_, std::move(method), std::move(value)));
    if (!*sub) throw std::runtime_error((*sub).error().display());
    subscriptions_.push_back(std::make_unique<rpc::RpcSubscription>(std::move(**sub)));
    return subscriptions_.size() - 1;
  }

  // The stream's next item as compact JSON text; "end" once it has ended.
  // Waits at most `limit` ("timed out" after it), so a missing item fails a
  // test instead of hanging it.
  std::string next(std::size_t stream, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto& sub = *subscriptions_.at(stream);
    return rt_->block_on([](rpc::RpcSubscription& s, std::chrono::milliseconds limit) -> engine::Task<std::string> {
      auto item = co_await with_timeout(s.next(), limit);
      if (!item) co_return "timed out";
      if (!*item) co_return "end";
      co_return json::to_text(**item);
    }(sub, limit));
  }

  // Cancels a stream (the client drops it).
  void cancel(std::size_t stream) { subscriptions_.at(stream).reset(); }

 private:
  static json::Value parse(std::string_view text) {
    if (text.empty()) return json::Value();
    auto value = json::parse(text);
    if (!value) throw std::runtime_error("fixture: params are not JSON: " + std::string(text));
    return std::move(*value);
  }

  // The task's result, or none when `limit` passes first (the task is
  // cancelled then).
  template <class T>
  static engine::Task<std::optional<T>> with_timeout(engine::Task<T> task, std::chrono::milliseconds limit) {
    co_return co_await async::within(std::move(task), limit);
  }

  RunningEngine running_;  // made first, gone last
  TempDir tmp_;
  std::filesystem::path dir_;
  std::unique_ptr<engine::Runtime> rt_;
  std::unique_ptr<engine::EngineCore> core_;
  std::shared_ptr<const engine::MethodTable> table_;
  std::shared_ptr<engine::MethodDispatcher> dispatcher_;
  std::optional<rpc::RpcClient> client_;
  std::vector<std::unique_ptr<rpc::RpcSubscription>> subscriptions_;
};

}  // namespace tavik::testing
