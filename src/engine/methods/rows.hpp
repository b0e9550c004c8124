#pragma once
// Building a row's handler from a typed function. Only the files of
// engine/methods include this: it brings in the record templates.
//
//   table.add({"SetBackgroundSettings", {.before_boot = true},
//              handler<BackgroundSettings>([data_dir](MethodCall, BackgroundSettings s)
//                  -> rpc::Task<rpc::RpcResult<BackgroundSettings>> { ... })});
//
// The parameters are read with the record's own description, so every
// method refuses bad parameters with the same texts ("bad params: missing
// field `chatId`"); a reply record is written with its description.

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "engine/methods/agent_gate.hpp"
#include "engine/methods/method_table.hpp"
#include "json/json.hpp"
#include "proto/method.hpp"
#include "proto/params.hpp"

namespace tavik::engine {

// A method that reads no parameters: whatever the caller sends is ignored.
using proto::NoParams;

template <class T>
struct IsRpcResult : std::false_type {};
template <class T>
struct IsRpcResult<rpc::RpcResult<T>> : std::true_type {};

template <class Reply>
rpc::HandleResult to_reply(rpc::RpcResult<Reply> result) {
  if constexpr (std::is_same_v<Reply, rpc::RpcReply>) {
    return result;
  } else {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_same_v<Reply, json::Value>)
      return rpc::RpcReply::single(json::Value(*result));  // a copy shares the storage
    else
      return rpc::RpcReply::single(json::to_value(*result));
  }
}

namespace detail {

// The parameters of a call as its row reads them.
template <class Params>
rpc::RpcResult<Params> read_row_params(const json::Value& params) {
  if constexpr (std::is_same_v<Params, json::Value>) {
    return params;
  } else {
    auto read = proto::read_params<Params>(params);
    if (!read) return std::unexpected(rpc::RpcError::bad_params(read.error().display()));
    return std::move(*read);
  }
}

// An agent's request through the row's screen: the screen was built for
// another record than the handler reads only by a slip in the row itself.
template <class Params>
rpc::Task<rpc::RpcResult<void>> run_screen(const MethodCall& call, Params& params) {
  if (!call.gate || !call.screen || !call.screen->run) co_return rpc::RpcResult<void>{};
  if (*call.screen->params != typeid(Params)) {
    std::fprintf(stderr, "method %s screens another record than it reads\n", call.method.c_str());
    std::abort();
  }
  co_return co_await call.screen->run(*call.gate, &params);
}

// A coroutine of its own, taking the function by value: the handler's
// frame never points into the std::function that started it.
template <class Params, class F>
rpc::Task<rpc::HandleResult> call_typed(F f, MethodCall call) {
  if constexpr (std::is_same_v<Params, NoParams>) {
    auto result = co_await f(std::move(call), NoParams{});
    co_return to_reply(std::move(result));
  } else {
    auto params = read_row_params<Params>(call.params);
    if (!params) co_return std::unexpected(std::move(params.error()));
    auto screening = run_screen(call, *params);
    if (auto screened = co_await std::move(screening); !screened) co_return std::unexpected(std::move(screened.error()));
    auto result = co_await f(std::move(call), std::move(*params));
    co_return to_reply(std::move(result));
  }
}

template <class Params, class F>
rpc::Task<rpc::RpcResult<void>> screen_typed(F f, AgentGate& gate, void* record) {
  co_return co_await f(gate, *static_cast<Params*>(record));
}

template <class Params, class F>
rpc::Task<rpc::RpcResult<json::Value>> rewrite_typed(F f, AgentGate& gate, json::Value sent) {
  auto params = read_row_params<Params>(sent);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (auto screened = co_await f(gate, *params); !screened) co_return std::unexpected(std::move(screened.error()));
  if constexpr (std::is_same_v<Params, json::Value>)
    co_return std::move(*params);
  else
    co_return json::to_value(*params);
}

}  // namespace detail

// The handler of a row whose parameters read as `Params` (NoParams: none
// read; json::Value: the value as it came). `f(MethodCall, Params)` answers
// an `rpc::Task<rpc::RpcResult<R>>`, where R is a record, a json::Value or
// an rpc::RpcReply (for a stream).
template <class Params, class F>
MethodHandler handler(F f) {
  return [f = std::move(f)](MethodCall call) { return detail::call_typed<Params>(f, std::move(call)); };
}

// The handler of a method declared in `proto`: its parameters read as the
// declaration's record, and `f` answers the declaration's reply record.
template <class Params, class Reply, class F>
MethodHandler handler(const proto::Method<Params, Reply>&, F f) {
  static_assert(std::is_same_v<std::invoke_result_t<F&, MethodCall, Params>, rpc::Task<rpc::RpcResult<Reply>>>,
                "the handler answers another reply than its method declares");
  return handler<Params>(std::move(f));
}

// The agents' screen of a row whose handler reads `Params` (a record or
// json::Value). `f(AgentGate&, Params&)` answers an
// `rpc::Task<rpc::RpcResult<void>>`: the refusal, or success with the record
// left as the method should see it.
template <class Params, class F>
MethodScreen screen(F f) {
  static_assert(!std::is_same_v<Params, NoParams>, "a method that reads no parameters has nothing to screen");
  MethodScreen s;
  s.params = &typeid(Params);
  s.run = [f](AgentGate& gate, void* record) { return detail::screen_typed<Params>(f, gate, record); };
  s.rewritten = [f](AgentGate& gate, const json::Value& sent) {
    return detail::rewrite_typed<Params>(f, gate, sent);
  };
  return s;
}

template <class Params, class Reply, class F>
MethodScreen screen(const proto::Method<Params, Reply>&, F f) {
  return screen<Params>(std::move(f));
}

// The same, with a first step on the parameters as sent, before they are
// read: `sent(AgentGate&, json::Value)` answers an
// `rpc::RpcResult<json::Value>`, the refusal or the parameters to read.
template <class Params, class Sent, class F>
MethodScreen screen(Sent sent, F f) {
  MethodScreen s = screen<Params>(std::move(f));
  s.sent = std::move(sent);
  return s;
}

template <class Params, class Reply, class Sent, class F>
MethodScreen screen(const proto::Method<Params, Reply>&, Sent sent, F f) {
  return screen<Params>(std::move(sent), std::move(f));
}

}  // namespace tavik::engine
