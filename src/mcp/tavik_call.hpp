#pragma once
// Calling an engine method declared in `proto` with its records: the
// parameters written with their record's description, the reply read with
// its own under the engine view's options. Only the files that call such
// methods include this: it brings in the record templates.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/json.hpp"
#include "mcp/engine_view.hpp"
#include "mcp/tavik.hpp"

namespace tavik::mcp {

namespace detail {

// The parameters as sent: `record`'s members (none when it is null), then
// "targetDeviceId" when `device` names one.
json::Value sent_params(const json::Value& record, const std::optional<std::string>& device);

template <class Params>
json::Value params_of(const Params& params, const std::optional<std::string>& device) {
  if constexpr (std::is_same_v<Params, proto::NoParams>)
    return sent_params(json::Value(), device);
  else
    return sent_params(json::to_value(params), device);
}

template <class Reply>
std::expected<Reply, std::string> read_reply(const json::Value& reply) {
  if constexpr (std::is_same_v<Reply, json::Value>) {
    return reply;
  } else {
    auto read = read_view<Reply>(*reply);
    if (!read) return std::unexpected(read.error().display());
    return std::move(*read);
  }
}

template <class Reply>
rpc::Task<TavikResult<Reply>> read_called(rpc::Task<TavikResult<json::Value>> asking,
                                          std::string_view method) {
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto read = read_reply<Reply>(*reply);
  if (!read) co_return std::unexpected(TavikError::of(std::string(method) + ": " + read.error()));
  co_return std::move(*read);
}

template <class Reply>
rpc::Task<rpc::RpcResult<Reply>> read_tried(rpc::Task<rpc::RpcResult<json::Value>> asking,
                                            std::string_view method) {
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto read = read_reply<Reply>(*reply);
  if (!read) co_return std::unexpected(rpc::RpcError::transport(std::string(method) + ": " + read.error()));
  co_return std::move(*read);
}

}  // namespace detail

// Not coroutines themselves: the parameters are written before these
// return, and only the method's name (a string literal) is kept.

template <class Params, class Reply>
rpc::Task<TavikResult<json::Value>> Tavik::request(const proto::Method<Params, Reply>& method,
                                                   const Params& params,
                                                   const std::optional<std::string>& device) const {
  return request(std::string(method.name), detail::params_of(params, device));
}

template <class Params, class Reply>
rpc::Task<rpc::RpcResult<json::Value>> Tavik::try_request(const proto::Method<Params, Reply>& method,
                                                          const Params& params,
                                                          const std::optional<std::string>& device) const {
  return try_request(std::string(method.name), detail::params_of(params, device));
}

template <class Params, class Reply>
rpc::Task<TavikResult<Reply>> Tavik::call(const proto::Method<Params, Reply>& method, const Params& params,
                                          const std::optional<std::string>& device) const {
  return detail::read_called<Reply>(request(method, params, device), method.name);
}

template <class Params, class Reply>
rpc::Task<rpc::RpcResult<Reply>> Tavik::try_call(const proto::Method<Params, Reply>& method,
                                                 const Params& params,
                                                 const std::optional<std::string>& device) const {
  return detail::read_tried<Reply>(try_request(method, params, device), method.name);
}

}  // namespace tavik::mcp
