#include "mcp/catalogs.hpp"

#include "json/json.hpp"
#include "mcp/run_requests.hpp"

namespace tavik::mcp {

namespace {

std::string device_word(const std::optional<std::string>& device) {
  return device ? *device : std::string("local");
}

// {} or {"targetDeviceId": device}.
json::Value device_params(const std::optional<std::string>& device) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  if (device) {
    w.key("targetDeviceId");
    w.string(*device);
  }
  w.end_object();
  return *json::parse(text);
}

}  // namespace

rpc::Task<TavikResult<std::vector<HarnessInfo>>> harnesses(Tavik tavik, std::optional<std::string> device) {
  const json::Value params = device_params(device);
  auto listing = tavik.request("ListHarnesses", params);
  auto reply = co_await std::move(listing);
  if (!reply)
    co_return std::unexpected(TavikError::wrapping("harness catalog on device " + device_word(device), reply.error()));
  auto list = json::read_value<std::vector<HarnessInfo>>(**reply);
  if (!list)
    co_return std::unexpected(TavikError::wrapping(
        "ListHarnesses: unexpected catalog on device " + device_word(device), list.error().display()));
  // The signed-in marks are a courtesy: without the accounts the list
  // stands as it is.
  auto asking = tavik.request("ListAgentAccounts", params);
  auto accounts = co_await std::move(asking);
  if (accounts) {
    auto snapshot = json::read_value<proto::AgentAccountsSnapshot>(**accounts);
    if (snapshot) proto::set_active_accounts(*list, *snapshot);
  }
  co_return std::move(*list);
}

rpc::Task<TavikResult<std::vector<proto::Model>>> models(Tavik tavik, proto::HarnessId harness,
                                                         std::optional<std::string> device) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("harness");
  w.value(*json::to_value(harness));
  if (device) {
    w.key("targetDeviceId");
    w.string(*device);
  }
  w.end_object();
  const json::Value params = *json::parse(text);
  auto listing = tavik.request("ListModels", params);
  auto reply = co_await std::move(listing);
  if (!reply)
    co_return std::unexpected(TavikError::wrapping("model catalog on device " + device_word(device), reply.error()));
  auto list = read_models(**reply);
  if (!list)
    co_return std::unexpected(TavikError::wrapping("ListModels: unexpected catalog on device " + device_word(device),
                                                   list.error().display()));
  co_return std::move(*list);
}

std::expected<proto::HarnessId, std::string> default_harness(const std::vector<HarnessInfo>& harnesses) {
  for (const auto& h : harnesses)
    if (h.id == proto::HarnessId::Codex && h.installed && h.enabled != false) return proto::HarnessId::Codex;
  return std::unexpected(std::string("no harness is available on this device (see list_harnesses)"));
}

}  // namespace tavik::mcp
