/*
 * Uses the engine's watch streams as plain reads: a stream is opened, one item is awaited under a
 * time limit, and the subscription ends with the coroutine. The list reads share one template,
 * which takes a method name and a reader function and turns the item into records. The local
 * device's id comes from an ordinary request instead. Failures come back as error values whose
 * text starts with the method's name.
 */
#include "mcp/snapshots.hpp"

#include <optional>

#include "base/co_try.hpp"
#include "json/json.hpp"
#include "mcp/engine_view.hpp"
#include "mcp/tavik_call.hpp"
#include "proto/device_methods.hpp"

namespace tavik::mcp {

namespace {

json::Value empty_object() {
  return json::parse_own("{}");
}

// A plain function pointer, so chats and sessions can bring readers of their own while spaces and
// devices use the generic read_list.
template <class T>
using ListReader = std::expected<std::vector<T>, json::Error> (*)(const json::Node&);

template <class T>
std::expected<std::vector<T>, json::Error> read_list(const json::Node& value) {
  return json::read_value<std::vector<T>>(value);
}

// The method name is copied into first_snapshot, not moved, because the shape error still needs it
// after the wait.
template <class T>
rpc::Task<TavikResult<std::vector<T>>> snapshot(Tavik tavik, std::string method, ListReader<T> read) {
  auto reading = first_snapshot(tavik, method, empty_object());
  TAVIK_CO_TRY(first, co_await std::move(reading));
  auto list = read(*first);
  if (!list) co_return std::unexpected(TavikError::wrapping(method + ": unexpected shape", list.error().display()));
  co_return std::move(*list);
}

}  // namespace

rpc::Task<TavikResult<json::Value>> first_snapshot(Tavik tavik, std::string method, json::Value params) {
  auto opening = tavik.subscribe(method, std::move(params));
  TAVIK_CO_TRY(opened, co_await std::move(opening));
  // The limit runs from the moment the stream is open; the subscription is
  // dropped on return, which cancels the stream.
  rpc::RpcSubscription subscription = std::move(opened);
  auto waiting = subscription.next_within(kFirstSnapshotLimit);
  std::optional<std::optional<json::Value>> won = co_await std::move(waiting);
  // Two optionals are nested here: the outer is empty when the limit passed, the inner when the
  // stream ended without an item. The outer has to be tested first, since *won is valid only after
  // that.
  if (!won) co_return std::unexpected(TavikError::of(method + ": no snapshot within 15s"));
  std::optional<json::Value>& got = *won;
  if (!got) co_return std::unexpected(TavikError::of(method + ": stream ended before its first snapshot"));
  co_return std::move(*got);
}

rpc::Task<TavikResult<std::vector<proto::Chat>>> chats(Tavik tavik) {
  auto reading = snapshot<proto::Chat>(std::move(tavik), "WatchChats", &read_chats);
  auto done = co_await std::move(reading);
  co_return done;
}

rpc::Task<TavikResult<std::vector<proto::Space>>> spaces(Tavik tavik) {
  auto reading = snapshot<proto::Space>(std::move(tavik), "WatchSpaces", &read_list<proto::Space>);
  auto done = co_await std::move(reading);
  co_return done;
}

rpc::Task<TavikResult<std::vector<proto::Device>>> devices(Tavik tavik) {
  auto reading = snapshot<proto::Device>(std::move(tavik), "WatchDevices", &read_list<proto::Device>);
  auto done = co_await std::move(reading);
  co_return done;
}

rpc::Task<TavikResult<std::vector<proto::Session>>> sessions(Tavik tavik) {
  auto reading = snapshot<proto::Session>(std::move(tavik), "WatchSessions", &read_sessions);
  auto done = co_await std::move(reading);
  co_return done;
}

rpc::Task<TavikResult<std::string>> local_device_id(Tavik tavik) {
  auto asking = tavik.request(proto::kLocalDevice, proto::NoParams{});
  TAVIK_CO_TRY(reply, co_await std::move(asking));
  auto local = read_view<proto::LocalDeviceReply>(*reply);
  // Whatever made the reply unreadable, the caller gets this one text; the reader's own error is
  // not passed on, unlike in the list reads.
  if (!local) co_return std::unexpected(TavikError::of("LocalDevice reply missing deviceId"));
  co_return std::move(local->device_id);
}

}  // namespace tavik::mcp
