/*
 * Fetches the harness and model catalogs of a device and picks a default harness from a fetched
 * list. Both fetches are coroutines that take the same path: send a request, await the reply,
 * decode it, and wrap a failure of either step in an error naming the device. The default is
 * chosen from the list alone, with no request.
 */
#include "mcp/catalogs.hpp"

#include "json/json.hpp"
#include "mcp/run_requests.hpp"
#include "mcp/tavik_call.hpp"
#include "proto/harness_methods.hpp"

namespace tavik::mcp {

namespace {

// An unset device becomes "local" in error texts only; the requests are given the optional itself.
std::string device_word(const std::optional<std::string>& device) {
  return device ? *device : std::string("local");
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame: `device` is read
// again after each suspension.
rpc::Task<TavikResult<std::vector<HarnessInfo>>> harnesses(Tavik tavik, std::optional<std::string> device) {
  auto listing = tavik.request(proto::kListHarnesses, proto::NoParams{}, device);
  auto reply = co_await std::move(listing);
  if (!reply)
    co_return std::unexpected(TavikError::wrapping("harness catalog on device " + device_word(device), reply.error()));
  // The engine's descriptions, each read as the harness within it.
  auto list = json::read_value<std::vector<HarnessInfo>>(**reply);
  if (!list)
    co_return std::unexpected(TavikError::wrapping(
        "ListHarnesses: unexpected catalog on device " + device_word(device), list.error().display()));
  // The signed-in marks are a courtesy: without the accounts the list
  // stands as it is.
  auto asking = tavik.call(proto::kListAgentAccounts, proto::NoParams{}, device);
  auto accounts = co_await std::move(asking);
  if (accounts) proto::set_active_accounts(*list, *accounts);
  co_return std::move(*list);
}

rpc::Task<TavikResult<std::vector<proto::Model>>> models(Tavik tavik, proto::HarnessId harness,
                                                         std::optional<std::string> device) {
  auto listing = tavik.request(proto::kListModels, proto::ListModelsParams{.harness = harness}, device);
  auto reply = co_await std::move(listing);
  if (!reply)
    co_return std::unexpected(TavikError::wrapping("model catalog on device " + device_word(device), reply.error()));
  auto list = read_models(**reply);
  if (!list)
    co_return std::unexpected(TavikError::wrapping("ListModels: unexpected catalog on device " + device_word(device),
                                                   list.error().display()));
  co_return std::move(*list);
}

// Codex is the sole candidate: a list holding only other harnesses, even installed and enabled
// ones, gives the same error as an empty list.
std::expected<proto::HarnessId, std::string> default_harness(const std::vector<HarnessInfo>& harnesses) {
  for (const auto& h : harnesses)
    if (h.id == proto::HarnessId::Codex && h.installed && h.enabled != false) return proto::HarnessId::Codex;
  return std::unexpected(std::string("no harness is available on this device (see list_harnesses)"));
}

}  // namespace tavik::mcp
