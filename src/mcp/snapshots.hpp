#pragma once
// One-shot reads of the engine's watch streams: open the stream, take its
// first item (the whole current list) within 15 seconds, close it, and read
// the item as a list of records. Nothing is kept between calls, so every
// read sees the engine as it is at that moment.
//
//   auto chats = co_await mcp::chats(tavik);          // WatchChats
//   auto device = co_await mcp::local_device_id(tavik);

#include <chrono>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "mcp/tavik.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {

inline constexpr std::chrono::seconds kFirstSnapshotLimit{15};

// The first item of the named stream. Failures: those of Tavik::subscribe,
// "<method>: stream ended before its first snapshot", "<method>: no
// snapshot within 15s".
rpc::Task<TavikResult<json::Value>> first_snapshot(Tavik tavik, std::string method, json::Value params);

// The first item of `method`'s stream read as a list of records in array
// order; one unreadable element fails the whole read with "<method>:
// unexpected shape" over the reader's error.
rpc::Task<TavikResult<std::vector<proto::Chat>>> chats(Tavik tavik);        // WatchChats
rpc::Task<TavikResult<std::vector<proto::Space>>> spaces(Tavik tavik);      // WatchSpaces
rpc::Task<TavikResult<std::vector<proto::Device>>> devices(Tavik tavik);    // WatchDevices
rpc::Task<TavikResult<std::vector<proto::Session>>> sessions(Tavik tavik);  // WatchSessions

// The `deviceId` of the LocalDevice reply; "LocalDevice reply missing
// deviceId" when it is not a string there.
rpc::Task<TavikResult<std::string>> local_device_id(Tavik tavik);

}  // namespace tavik::mcp
