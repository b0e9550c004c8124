#pragma once
// Calling an engine method declared in `proto` with its records: the
// parameters written with their record's description, the reply read with
// its own under the engine view's options. Only the files that call such
// methods include this: it brings in the record templates.
#include <string>
#include <utility>

#include "json/json.hpp"
#include "mcp/engine_view.hpp"
#include "mcp/tavik.hpp"

namespace tavik::mcp {

template <class Params, class Reply>
rpc::Task<TavikResult<Reply>> Tavik::call(const proto::Method<Params, Reply>& method, const Params& params) const {
  auto asking = request(std::string(method.name), json::to_value(params));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto read = read_view<Reply>(**reply);
  if (!read) co_return std::unexpected(TavikError::of(std::string(method.name) + ": " + read.error().display()));
  co_return std::move(*read);
}

}  // namespace tavik::mcp
