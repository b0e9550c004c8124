#pragma once
// The one-operation interface of every service layer behind the RPC server:
// a method name and its parameters to a single value, a stream of values, or
// an RpcError. Layers wrap one another by holding the next as a
// shared_ptr<RpcService>.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "rpc/frames.hpp"

namespace tavik::rpc {

template <class T>
using Task = boost::asio::awaitable<T>;

// The items of a stream reply, taken one at a time; none at its end. The
// server stops taking items (and drops the stream) when the client cancels
// or goes away.
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  virtual Task<std::optional<json::Value>> next() = 0;
  // The next item as its compact JSON text, exactly as the writer writes
  // the value `next` would give. The server sends items this way; a stream
  // that writes its items as text anyway overrides it, so the text is
  // neither parsed nor written again.
  virtual Task<std::optional<std::string>> next_text();
};

struct RpcReply {
  std::variant<json::Value, std::unique_ptr<ItemStream>> value;

  static RpcReply single(json::Value v) { return RpcReply{std::move(v)}; }
  static RpcReply stream(std::unique_ptr<ItemStream> s) { return RpcReply{std::move(s)}; }
  bool is_stream() const { return std::holds_alternative<std::unique_ptr<ItemStream>>(value); }
};

using HandleResult = RpcResult<RpcReply>;

class RpcService {
 public:
  virtual ~RpcService() = default;
  // The identity of the caller is available through `caller()` while this
  // runs and while its stream is read.
  virtual Task<HandleResult> handle(std::string method, json::Value params) = 0;
};

}  // namespace tavik::rpc
