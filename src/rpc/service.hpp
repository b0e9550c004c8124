#pragma once
// The one-operation interface of every service layer behind the RPC server:
// a method name and its parameters to a single value, a stream of values, or
// an RpcError. Layers wrap one another by holding the next as a
// shared_ptr<RpcService>.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "rpc/frames.hpp"

namespace tavik::rpc {

template <class T>
using Task = boost::asio::awaitable<T>;

// About how long a page of an item written in pages is.
inline constexpr std::size_t kItemPage = 1'048'576;

// A stream item too long to hold whole, written a page at a time: the
// server asks for a page only once the one before it is written, and sends
// the pages, inside the item's frame, as one message. It runs on the
// connection's writer, beside the stream it came from, so it holds what it
// writes from (shared, unchanging objects) and nothing the stream goes on
// changing.
class ItemPages {
 public:
  virtual ~ItemPages() = default;
  // Appends the next page, about kItemPage bytes cut anywhere, to `out`;
  // whether more follow. A failure ends the connection: the start of the
  // item may be out already, and a message cannot be taken back.
  virtual std::expected<bool, std::string> next_page(std::string& out) = 0;
};

// An item's text that many streams send alike (one list to each of its
// followers): every connection writes it from this one buffer, which none
// of them changes.
using SharedText = std::shared_ptr<const std::string>;

// One item as the server sends it: its own text, a shared text, or its text
// in pages.
using StreamItem = std::variant<std::string, SharedText, std::unique_ptr<ItemPages>>;

// The items of a stream reply, taken one at a time; none at its end. The
// server stops taking items (and drops the stream) when the client cancels
// or goes away.
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  virtual Task<std::optional<json::Value>> next() = 0;
  // The next item as its compact JSON text, exactly as the writer writes
  // the value `next` would give. A stream that writes its items as text
  // anyway overrides it, so the text is neither parsed nor written again.
  virtual Task<std::optional<std::string>> next_text();
  // The next item as the server takes it: next_text's, unless the stream
  // hands a long item over in pages (the same text, never held whole) or
  // as a text it shares with other streams (the same text, not copied).
  virtual Task<std::optional<StreamItem>> next_item();
  // Whether each item brings its reader up to date with all that changed
  // before it (the newest value of what the stream follows, or every change
  // since the item before), so that an item not yet sent is made stale by
  // the next. The server then asks for an item only once the one before it
  // has left: a reader slower than the changes gets the newest state at its
  // own pace, and the server holds one item of the stream, not one per
  // change. A stream of events (a terminal's output) answers false: each of
  // its items must go out.
  virtual bool follows_latest_value() const { return false; }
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
