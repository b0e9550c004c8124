#include "engine/methods/agent_gate.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/co_try.hpp"
#include "engine/assembly/services.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "proto/unicode.hpp"
#include "rpc/caller.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;

constexpr std::string_view kTarget = "tavik_engine::rpc";

std::optional<std::string_view> text_of(const json::Node* node) {
  if (!node || !node->is_string()) return std::nullopt;
  return node->as_string();
}

// The first `count` characters of `text`; a byte that starts no well-formed
// sequence counts as one.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += proto::unicode::decode(text, pos).size;
  return text.substr(0, std::min(pos, text.size()));
}

// How the caller is named where its messages arrive: "Fix login (a1b2c3d4)",
// or the id's first 8 characters for a chat without a title.
std::string chat_label(const proto::Chat* chat, std::string_view id) {
  const std::string prefix(first_chars(id, 8));
  if (chat && chat->title) {
    const std::string_view title = proto::unicode::trim(*chat->title);
    if (!title.empty()) return std::string(title) + " (" + prefix + ")";
  }
  return prefix;
}

}  // namespace

RpcError agent_refusal(std::string_view text) {
  return RpcError::failed(std::string(text));
}

const std::vector<proto::Chat>& AgentGate::chats() {
  if (!read_) {
    read_ = true;
    if (services_ && services_->workspace)
      if (auto list = services_->workspace->read_chats()) chats_ = std::move(*list);
  }
  return chats_;
}

const proto::Chat* AgentGate::find(std::string_view id) {
  for (const proto::Chat& c : chats())
    if (c.id == id) return &c;
  return nullptr;
}

const proto::Chat* AgentGate::own() {
  return chat_ ? find(*chat_) : nullptr;
}

AgentPermissions AgentGate::permissions() {
  const proto::Chat* mine = own();
  if (!mine) return {};
  if (!mine->config) return {proto::AccessMode::FullAccess, proto::SandboxLevel::WorkspaceWrite};
  return {mine->config->access, mine->config->sandbox};
}

bool AgentGate::full_access() {
  return permissions().access == proto::AccessMode::FullAccess;
}

proto::MessageCaller AgentGate::sender() {
  if (!chat_) return {};
  return {*chat_, chat_label(own(), *chat_)};
}

std::optional<RpcError> AgentGate::gone() {
  if (!chat_ || !services_ || own()) return std::nullopt;
  TAVIK_LOG_WARN(kTarget, "refused an agent whose chat no longer exists", {"chat", *chat_});
  return agent_refusal("this grant's chat " + *chat_ + " no longer exists");
}

// This engine answers for its own device; a request meant for another one is
// refused rather than answered here as if this were that device.
std::optional<RpcError> AgentGate::foreign_device(const json::Node& params) {
  const auto target = text_of(params.find("targetDeviceId"));
  if (!services_ || !target || *target == services_->device_id) return std::nullopt;
  std::optional<std::string> chat_id = chat_;
  if (auto named = text_of(params.find("chatId"))) chat_id = std::string(*named);
  if (chat_id)
    if (const proto::Chat* chat = find(*chat_id))
      return RpcError::failed("this engine is device " + services_->device_id + "; chat " + chat->id +
                              " is hosted on " + chat->device_id);
  return RpcError::failed("this engine is device " + services_->device_id + ", not " + std::string(*target) +
                          ": it answers for its own device only");
}

std::optional<RpcError> AgentGate::unknown_chat(std::string_view id) {
  if (find(id)) return std::nullopt;
  return RpcError::failed("no such chat: " + std::string(id));
}

std::optional<RpcError> AgentGate::own_chat(std::string_view id) {
  if (!chat_ || id != *chat_) return std::nullopt;
  return RpcError::failed("refusing to send a message to your own chat (" + std::string(first_chars(id, 8)) + ")");
}

RpcResult<void> AgentGate::bind_calling_chat(std::string_view method, std::string& chat_id) {
  if (!chat_ || (!chat_id.empty() && chat_id != *chat_)) {
    TAVIK_LOG_WARN(kTarget, "refused an agent's call on another chat", {"method", method},
                   {"chat", chat_.value_or(std::string())});
    return std::unexpected(RpcError::failed(std::string(method) + " acts on the calling chat only"));
  }
  chat_id = *chat_;
  return {};
}

std::shared_ptr<AgentGate> agent_gate(std::shared_ptr<const Services> services) {
  const rpc::Caller who = rpc::caller();
  const rpc::Agent* agent = who.agent();
  if (!agent) return nullptr;
  return std::make_shared<AgentGate>(std::move(services), agent->chat);
}

RpcResult<json::Value> name_calling_chat(std::string_view method, const std::optional<std::string>& chat,
                                         json::Value params) {
  if (params->is_null()) params = *json::parse("{}");
  if (!params->is_object())
    return std::unexpected(RpcError::failed("An agent's " + std::string(method) + " parameters must be a JSON object"));
  if (!chat) return params;
  const json::Node* named = params->find("chatId");
  if (named && !named->is_null() && !(named->is_string() && named->as_string().empty())) return params;
  std::string text = "{\"chatId\":";
  json::append_string(text, *chat);
  for (const json::Member& m : params->members()) {
    if (m.name() == "chatId") continue;
    text += ',';
    json::append_string(text, m.name());
    text += ':';
    text += json::to_text(m.value);
  }
  text += '}';
  auto bound = json::parse(text);
  if (!bound) return std::unexpected(RpcError::bad_params(bound.error().display()));
  return std::move(*bound);
}

rpc::Task<RpcResult<json::Value>> screen_agent_request(const MethodTable& table,
                                                       std::shared_ptr<const Services> services,
                                                       std::string_view method, json::Value params) {
  auto gate = agent_gate(std::move(services));
  if (!gate) co_return params;
  if (auto refused = gate->foreign_device(*params)) co_return std::unexpected(std::move(*refused));
  const MethodRow* row = table.find(method);
  if (row && row->facts.calling_chat) {
    TAVIK_CO_TRY(named, name_calling_chat(method, gate->chat(), std::move(params)));
    params = std::move(named);
  }
  if (!row || !row->screen) co_return params;
  auto rewriting = row->screen.rewritten(*gate, params);
  co_return co_await std::move(rewriting);
}

}  // namespace tavik::engine
