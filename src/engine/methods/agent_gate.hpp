#pragma once
// What agents may ask of the engine. The transport admits an agent only to
// the methods open to agents and tells who it is (the chat its credential
// proves, or none); this gate, the first step of every request in the
// dispatcher, then refuses an agent's request or rewrites its parameters so
// that it acts only within the calling chat's own permissions and reads as
// coming from that chat:
//
//   - AwaitBackground, PublishImage, PublishVisual, RunCommand, StopCommand,
//     ReadCommandOutput and ListBackgroundCommands act on the calling chat;
//     the command methods need a chat in full access;
//   - Mutate: create (within the caller's own permissions, folders, device
//     and as its child, never from a chat that is itself a child), rename,
//     mark seen or archive chats, nothing else;
//   - QueueMessage and QueueCommand into a known chat, attributed to the
//     caller, never into the caller's own chat (a queued interrupt or
//     answer may); a queued run takes the target chat's own configuration
//     and folder; approving (or declining) what another chat asks needs
//     full access;
//   - WatchDocMessages of a known chat only;
//   - a request naming another device as its `targetDeviceId` is refused:
//     this engine answers for its own device only.
//
// The person's requests pass unchanged.

#include <string_view>

#include "json/value.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

struct Services;

// The parameters the request goes on with (those sent, or rewritten), or its
// refusal, always a plain message. The caller is `rpc::caller()`. `services`
// is null only for a request answered while the engine is still being
// assembled; the gate then screens with no chat known.
rpc::Task<rpc::RpcResult<json::Value>> screen_agent_request(const Services* services, std::string_view method,
                                                            json::Value params);

}  // namespace tavik::engine
