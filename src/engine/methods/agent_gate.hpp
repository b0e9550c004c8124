#pragma once
// What agents may ask of the engine. The transport admits an agent only to
// the methods open to agents and tells who it is (the chat its credential
// proves, or none); the dispatcher then makes this gate for the request, and
// the request goes on only within the calling chat's own permissions,
// reading as coming from that chat:
//
//   - every request of an agent whose chat no longer exists is refused;
//   - every request naming another device as its `targetDeviceId` is
//     refused before its parameters are read: this engine answers for its
//     own device only;
//   - a row's screen (`screen<Params>(fn)` in rows.hpp, declared with the
//     row in its service's file) runs on the parameters once they are read,
//     and refuses the request or rewrites the record. The screens ask this
//     gate who the caller is, what it may do and which chats there are.
//
// The person's requests pass unchanged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "proto/agent.hpp"
#include "proto/agent_messages.hpp"
#include "proto/entities.hpp"
#include "rpc/service.hpp"

namespace tavik::engine {

struct Services;
class MethodTable;

// What a chat may do: a chat without a config runs in full access, one the
// engine does not know gets the narrowest.
struct AgentPermissions {
  proto::AccessMode access = proto::AccessMode::Supervised;
  proto::SandboxLevel sandbox = proto::SandboxLevel::ReadOnly;
};

// A refusal an agent sees: a plain message.
rpc::RpcError agent_refusal(std::string_view text);

// One request of one agent: who it is, and the chat list read once for it.
// Used by the request's own task only.
class AgentGate {
 public:
  // `services` is none only for a request answered while the engine is still
  // being assembled; the gate then knows no chat.
  AgentGate(std::shared_ptr<const Services> services, std::optional<std::string> chat)
      : services_(std::move(services)), chat_(std::move(chat)) {}

  const Services* services() const { return services_.get(); }
  // The chat the agent's credential proves; none for an agent without one.
  const std::optional<std::string>& chat() const { return chat_; }

  // A list that cannot be read counts as empty: the caller's chat is then
  // unknown, with the narrowest permissions.
  const std::vector<proto::Chat>& chats();
  const proto::Chat* find(std::string_view id);
  const proto::Chat* own();
  AgentPermissions permissions();
  bool full_access();
  // How the caller signs the messages it sends to other chats.
  proto::MessageCaller sender();

  // A grant acts only while its chat exists: one of a deleted chat (or of a
  // chat this engine never had) is refused whatever it asks, so a leftover
  // process of that chat does nothing in its name.
  std::optional<rpc::RpcError> gone();
  // A request meant for another device than this engine's (its
  // `targetDeviceId`), refused naming where the chat it concerns is hosted.
  std::optional<rpc::RpcError> foreign_device(const json::Node& params);
  // "no such chat: <id>": nothing is opened or created for an id an agent
  // made up.
  std::optional<rpc::RpcError> unknown_chat(std::string_view id);
  // An agent's message goes to other chats: one sent into its own chat
  // would start, steer or follow its own turn and could loop without end.
  std::optional<rpc::RpcError> own_chat(std::string_view id);
  // A method that acts on the calling chat acts on it alone: its id goes
  // into `chat_id`, which may name it or nothing. An agent without a chat,
  // or one that names another, is refused with "<method> acts on the
  // calling chat only".
  rpc::RpcResult<void> bind_calling_chat(std::string_view method, std::string& chat_id);

 private:
  std::shared_ptr<const Services> services_;
  std::optional<std::string> chat_;
  bool read_ = false;
  std::vector<proto::Chat> chats_;
};

// An agent's request to a method that acts on the calling chat, before its
// parameters are read: a request that names no chat (no "chatId", null or
// empty) names the caller's; one that names another is left for the row's
// screen to refuse. No parameters read as none given; anything but an
// object is refused with "An agent's <method> parameters must be a JSON
// object".
rpc::RpcResult<json::Value> name_calling_chat(std::string_view method, const std::optional<std::string>& chat,
                                              json::Value params);

// The gate of the calling agent's request; none for the person.
std::shared_ptr<AgentGate> agent_gate(std::shared_ptr<const Services> services);

// What an agent's request to `method` goes on as: its refusal, or its
// parameters as the row's screen leaves them, written with the record's
// description (as sent when the row has no screen). The dispatcher does the
// same without writing the record back; this form shows what a screen does.
// The caller is `rpc::caller()`; the person's parameters come back as sent.
rpc::Task<rpc::RpcResult<json::Value>> screen_agent_request(const MethodTable& table,
                                                            std::shared_ptr<const Services> services,
                                                            std::string_view method, json::Value params);

}  // namespace tavik::engine
