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
//   - a row's screen (`screen<Params>(...)` in rows.hpp, declared with the
//     row in its service's file) runs in two steps. The first looks at the
//     parameters as sent, before the method reads them: its refusals are
//     what the agent gets however malformed the rest of the request is, and
//     what it writes into them (an absent text made empty, a value it caps)
//     is what the method reads. What it does not look at is left to the
//     method's reader. The second step runs on the record once it is read,
//     for the rules that need it read, and refuses the request or rewrites
//     the record. Both ask this gate who the caller is, what it may do and
//     which chats there are.
//
// The person's requests pass unchanged.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// One request of one agent: who it is, and the chats it looks at, each read
// once for it.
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

  // A list (or a chat) that cannot be read counts as empty (as none): the
  // caller's chat is then unknown, with the narrowest permissions.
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
  // A chat drives no chat wider than itself: what it sends, steers or
  // answers there the other would act on with an access or a sandbox the
  // sender lacks. `what` names the refused act and `target`, as in "steer
  // chat Fix login (a1b2c3d4)". None for an agent without a chat, a caller
  // in full access (it runs as the person), and a target no wider in either;
  // a target without a config runs in full access.
  std::optional<rpc::RpcError> wider_chat(const proto::Chat& target, std::string_view what);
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
  // The chats looked up one by one before the whole list was read (none for
  // an id not found); find() hands out pointers into it, which stay good.
  std::map<std::string, std::optional<proto::Chat>, std::less<>> rows_;
};

// ---- An agent's parameters as sent, before they are read ----
// The transport keeps one member per key, the last sent, as the readers
// take them; so what these see is what the method reads.

// The text of `key` in `params`; the empty text when it is absent or not a
// text, or `params` is not an object.
std::string_view text_member(const json::Node& params, std::string_view key);

// `value` as an object to write into: none (absent or null) reads as an
// empty object; anything else but an object is refused with "An agent's
// <what> must be a JSON object". The object is `value` itself or one that
// lives as long as the process.
rpc::RpcResult<const json::Node*> object_to_rewrite(std::string_view what, const json::Node* value);

// `object` with `members` (each a key and its value as JSON text) written
// into it: in place of the key's own member, or after the others when it
// has none.
json::Value with_members(const json::Node& object,
                         const std::vector<std::pair<std::string_view, std::string>>& members);

// A value as JSON text, for `with_members`.
std::string json_text(std::string_view text);
std::string json_text(proto::SandboxLevel level);
std::string json_text(proto::AccessMode mode);

// An agent's request to a method that acts on the calling chat, before its
// parameters are read: a request that names no chat (no "chatId", null or
// empty) names the caller's; an agent without a chat, or one that names
// another chat, is refused with "<method> acts on the calling chat only".
// No parameters read as none given; anything but an object is refused with
// "An agent's <method> parameters must be a JSON object".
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
