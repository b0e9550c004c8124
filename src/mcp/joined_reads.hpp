#pragma once
// The engine's lists that a tool needs at the same time, read at the same
// time: each read starts at once, the result comes when all have answered,
// and the first read to fail ends the others and gives its failure.
//
//   TAVIK_CO_TRY(both, co_await mcp::spaces_and_sessions(tavik));
//   const auto& [spaces, sessions] = both;   // outside coroutines

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mcp/tavik.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {

struct DevicesSeen {
  std::string local_device_id;
  std::vector<proto::Device> devices;
};
rpc::Task<TavikResult<DevicesSeen>> local_device_and_devices(Tavik tavik);

struct SpacesAndSessions {
  std::vector<proto::Space> spaces;
  std::vector<proto::Session> sessions;
};
rpc::Task<TavikResult<SpacesAndSessions>> spaces_and_sessions(Tavik tavik);

struct SpacesAndDevices {
  std::vector<proto::Space> spaces;
  std::vector<proto::Device> devices;
};
rpc::Task<TavikResult<SpacesAndDevices>> spaces_and_devices(Tavik tavik);

struct ChatsSpacesSessions {
  std::vector<proto::Chat> chats;
  std::vector<proto::Space> spaces;
  std::vector<proto::Session> sessions;
};
rpc::Task<TavikResult<ChatsSpacesSessions>> chats_spaces_and_sessions(Tavik tavik);

}  // namespace tavik::mcp
