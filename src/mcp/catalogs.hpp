#pragma once
// The harnesses and models a device offers, as its engine lists them. Each
// harness also says whether the device has an active (signed-in) account
// for it, from the device's agent accounts; when those cannot be read the
// mark stays unknown and the list is given all the same.
//
//   auto harnesses = co_await mcp::harnesses(tavik, std::nullopt);   // this device
//   auto models = co_await mcp::models(tavik, proto::HarnessId::Codex, "dev-2");

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mcp/tavik.hpp"
#include "proto/agent.hpp"

namespace tavik::mcp {

// One harness of a device's catalogue; `has_active_account` is its
// signed-in mark (none: unknown).
using HarnessInfo = proto::HarnessInfo;

// ListHarnesses, then ListAgentAccounts, for the device (none: the engine's
// own). Failures: "harness catalog on device <id|local>" over the request's
// failure, "ListHarnesses: unexpected catalog on device <id|local>" over the
// reader's.
rpc::Task<TavikResult<std::vector<HarnessInfo>>> harnesses(Tavik tavik, std::optional<std::string> device);

// ListModels for one harness of the device. Failures: "model catalog on
// device <id|local>", "ListModels: unexpected catalog on device <id|local>".
rpc::Task<TavikResult<std::vector<proto::Model>>> models(Tavik tavik, proto::HarnessId harness,
                                                         std::optional<std::string> device);

// The harness a new chat or a message runs with when nobody named one: the
// first Codex entry of the device's list that is installed and not
// disabled (only an explicit false disables). The mock is never chosen.
// Failure: "no harness is available on this device (see list_harnesses)".
std::expected<proto::HarnessId, std::string> default_harness(const std::vector<HarnessInfo>& harnesses);

}  // namespace tavik::mcp
