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
#include <type_traits>
#include <utility>

#include "engine/methods/method_table.hpp"
#include "json/json.hpp"
#include "proto/params.hpp"

namespace tavik::engine {

// A method that reads no parameters: whatever the caller sends is ignored.
struct NoParams {};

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
      return rpc::RpcReply::single(std::move(*result));
    else
      return rpc::RpcReply::single(json::to_value(*result));
  }
}

namespace detail {

// A coroutine of its own, taking the function by value: the handler's
// frame never points into the std::function that started it.
template <class Params, class F>
rpc::Task<rpc::HandleResult> call_typed(F f, MethodCall call) {
  if constexpr (std::is_same_v<Params, NoParams>) {
    auto result = co_await f(std::move(call), NoParams{});
    co_return to_reply(std::move(result));
  } else if constexpr (std::is_same_v<Params, json::Value>) {
    json::Value params = call.params;
    auto result = co_await f(std::move(call), std::move(params));
    co_return to_reply(std::move(result));
  } else {
    auto params = proto::read_params<Params>(call.params);
    if (!params) co_return std::unexpected(rpc::RpcError::bad_params(params.error().display()));
    auto result = co_await f(std::move(call), std::move(*params));
    co_return to_reply(std::move(result));
  }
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

}  // namespace tavik::engine
