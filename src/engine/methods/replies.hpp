#pragma once
// The reply shapes and failure texts the method files share. One home for
// them, rather than a copy in each file, also lets those files compile side
// by side in one batch of a unity build.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

// A typed method's body: the coroutine that answers with a `T` or an error.
template <class T>
using Reply = rpc::Task<rpc::RpcResult<T>>;

// {"ok": true}: the reply of a change that has nothing more to say.
struct OkReply {
  bool ok = true;
  static constexpr auto json = json::record<OkReply>("OkReply", json::field<&OkReply::ok>("ok"));
};

// {}: the reply of a method that answers with nothing but its success.
struct Empty {
  static constexpr auto json = json::record<Empty>("Empty");
};

// An engine failure as the caller reads it.
inline rpc::RpcError failed(const EngineError& e) { return rpc::RpcError::failed(e.display()); }

// A method's reply that it failed, for the reason `text`.
inline std::unexpected<rpc::RpcError> failure_reply(std::string text) {
  return std::unexpected(rpc::RpcError::failed(std::move(text)));
}

// An optional text as a view of it, without copying.
inline std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace tavik::engine
