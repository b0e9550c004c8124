/*
 * Screens the requests of agents, callers whose grant may be tied to a chat, and rewrites them so
 * that they act on that chat. screen_agent_request drives it: other callers pass untouched, while
 * an agent's parameters go through the device check, the method row's `sent` step, the binding to
 * the calling chat and the row's `rewritten` step, each getting what the one before left. The
 * checks share one AgentGate, which keeps the chats it has read so that later checks need not read
 * them again. The JSON helpers rebuild an object as text and parse it back.
 */
#include "engine/methods/agent_gate.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/co_try.hpp"
#include "engine/assembly/services.hpp"
#include "engine/methods/method_table.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "json/json.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "proto/unicode.hpp"
#include "rpc/caller.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;

constexpr std::string_view kTarget = "tavik_engine::rpc";

// A missing node and one that isn't a string both give nullopt. The view borrows from the node,
// which must outlive it.
std::optional<std::string_view> text_of(const json::Node* node) {
  if (!node || !node->is_string()) return std::nullopt;
  return node->as_string();
}

// The first `count` characters of `text`; a byte that starts no well-formed
// sequence counts as one.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // Steps by whole sequences, so the cut never splits a character: a count of 8 over two-byte
  // letters takes 16 bytes.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += proto::unicode::decode(text, pos).size;
  return text.substr(0, std::min(pos, text.size()));
}

// How the caller is named where its messages arrive: "Fix login (a1b2c3d4)",
// or the id's first 8 characters for a chat without a title.
std::string chat_label(const proto::Chat* chat, std::string_view id) {
  const std::string prefix(first_chars(id, 8));
  if (chat && chat->title) {
    // A title of nothing but white space counts as no title, so the label never starts with a
    // blank name.
    const std::string_view title = proto::unicode::trim(*chat->title);
    if (!title.empty()) return std::string(title) + " (" + prefix + ")";
  }
  return prefix;
}

AgentPermissions permissions_of(const proto::Chat& chat) {
  // A chat without a config counts as having full access, both when it is the caller and when it
  // is the target in wider_chat.
  if (!chat.config) return {proto::AccessMode::FullAccess, proto::SandboxLevel::WorkspaceWrite};
  return {chat.config->access, chat.config->sandbox};
}

template <class T>
std::string name_of(T value) {
  // Takes the name from the value's JSON form, so messages spell it as the protocol does.
  const json::Value text = json::to_value(value);
  return text->is_string() ? std::string(text->as_string()) : std::string();
}

std::string described(const AgentPermissions& p) { return name_of(p.access) + ", " + name_of(p.sandbox); }

}  // namespace

RpcError agent_refusal(std::string_view text) {
  return RpcError::failed(std::string(text));
}

const std::vector<proto::Chat>& AgentGate::chats() {
  if (!read_) {
    // Set before the read, so the list is read at most once; if that read fails, the list stays
    // empty.
    read_ = true;
    if (services_ && services_->workspace)
      if (auto list = services_->workspace->read_chats()) chats_ = std::move(*list);
  }
  return chats_;
}

// The result points into the gate's own chats_ or rows_, so it must not be kept longer than the
// gate.
const proto::Chat* AgentGate::find(std::string_view id) {
  if (read_) {
    for (const proto::Chat& c : chats_)
      if (c.id == id) return &c;
    return nullptr;
  }
  // Every request of an agent looks up its own chat: one row read, not the
  // whole list, so that the cost of a request does not grow with the chats.
  auto at = rows_.find(id);
  if (at == rows_.end()) {
    std::optional<proto::Chat> row;
    if (services_ && services_->workspace)
      if (auto got = services_->workspace->chat(id)) row = std::move(*got);
    // An empty row is stored too, so a chat that wasn't found is not looked up again by this gate.
    at = rows_.emplace(std::string(id), std::move(row)).first;
  }
  return at->second ? &*at->second : nullptr;
}

const proto::Chat* AgentGate::own() {
  return chat_ ? find(*chat_) : nullptr;
}

AgentPermissions AgentGate::permissions() {
  const proto::Chat* mine = own();
  // Without a chat row of its own the caller gets the default AgentPermissions, not the fallback
  // permissions_of uses for a chat that merely lacks a config.
  return mine ? permissions_of(*mine) : AgentPermissions{};
}

bool AgentGate::full_access() {
  return permissions().access == proto::AccessMode::FullAccess;
}

proto::MessageCaller AgentGate::sender() {
  if (!chat_) return {};
  // chat_label accepts a null chat, so a caller whose row can't be found is still named by its
  // id's prefix.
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
  // The request is refused from here on; the chat only decides the wording. One named in the
  // parameters goes before the caller's own, and if it is found the message says which device
  // hosts it.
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

std::optional<RpcError> AgentGate::wider_chat(const proto::Chat& target, std::string_view what) {
  if (!chat_ || full_access()) return std::nullopt;
  const AgentPermissions mine = permissions();
  const AgentPermissions theirs = permissions_of(target);
  // Both must be no wider: equal access with a higher sandbox level is still refused. The
  // comparison takes the larger enumerator as the wider one, so the order of both enums matters
  // here.
  if (theirs.access <= mine.access && theirs.sandbox <= mine.sandbox) return std::nullopt;
  TAVIK_LOG_WARN(kTarget, "refused an agent's message to a chat with wider access", {"chat", *chat_},
                 {"target", target.id});
  return agent_refusal("refusing to " + std::string(what) + " chat " + chat_label(&target, target.id) +
                       ": it works with wider access than this chat (" + described(theirs) + ", this chat " +
                       described(mine) + ") and would act on it with access this chat lacks; tell the person, "
                       "who can do it in that chat");
}

RpcResult<void> AgentGate::bind_calling_chat(std::string_view method, std::string& chat_id) {
  // An empty id means the calling chat and is filled in below; any other id must already equal it.
  // An agent without a chat is refused whatever the id.
  if (!chat_ || (!chat_id.empty() && chat_id != *chat_)) {
    TAVIK_LOG_WARN(kTarget, "refused an agent's call on another chat", {"method", method},
                   {"chat", chat_.value_or(std::string())});
    return std::unexpected(RpcError::failed(std::string(method) + " acts on the calling chat only"));
  }
  chat_id = *chat_;
  return {};
}

std::shared_ptr<AgentGate> agent_gate(std::shared_ptr<const Services> services) {
  // Held in a local because `agent` is read through it below.
  const rpc::Caller who = rpc::caller();
  const rpc::Agent* agent = who.agent();
  // Null means the caller is no agent, which screen_agent_request takes as nothing to screen.
  if (!agent) return nullptr;
  return std::make_shared<AgentGate>(std::move(services), agent->chat);
}

std::string_view text_member(const json::Node& params, std::string_view key) {
  return text_of(params.find(key)).value_or(std::string_view());
}

RpcResult<const json::Node*> object_to_rewrite(std::string_view what, const json::Node* value) {
  // Static, so the pointer returned for a missing or null value stays valid; otherwise the result
  // is the caller's own node.
  static const json::Value empty = json::parse_own("{}");
  if (!value || value->is_null()) return &*empty;
  if (!value->is_object())
    return std::unexpected(RpcError::failed("An agent's " + std::string(what) + " must be a JSON object"));
  return value;
}

json::Value with_members(const json::Node& object,
                         const std::vector<std::pair<std::string_view, std::string>>& members) {
  // Tracks which members are already placed. With a set to 9 and c to 4, {"a":1,"b":2,"a":3}
  // becomes {"a":9,"b":2,"c":4}: a is replaced where it first stands, its repeat is dropped and c
  // is appended. Names in `members` must differ, or the second would be appended as a duplicate
  // key.
  std::vector<bool> written(members.size(), false);
  std::string text = "{";
  const auto add = [&text](std::string_view key, std::string_view value) {
    // Longer than the opening brace means a member is already there.
    if (text.size() > 1) text += ',';
    json::append_string(text, key);
    text += ':';
    text += value;
  };
  for (const json::Member& m : object.members()) {
    std::size_t i = 0;
    while (i < members.size() && members[i].first != m.name()) ++i;
    if (i == members.size()) {
      add(m.name(), json::to_text(m.value));
    } else if (!written[i]) {
      // Inserted as it is, so the value must already be JSON text; json_text makes it from a
      // string or an enum.
      add(m.name(), members[i].second);
      written[i] = true;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!written[i]) add(members[i].first, members[i].second);
  text += '}';
  // Written from a value that was read, with values written as JSON: it
  // reads back.
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}
std::string json_text(proto::SandboxLevel level) { return json::to_text(*json::to_value(level)); }
std::string json_text(proto::AccessMode mode) { return json::to_text(*json::to_value(mode)); }

RpcResult<json::Value> name_calling_chat(std::string_view method, const std::optional<std::string>& chat,
                                         json::Value params) {
  if (params->is_null()) params = json::parse_own("{}");
  if (!params->is_object())
    return std::unexpected(RpcError::failed("An agent's " + std::string(method) + " parameters must be a JSON object"));
  const json::Node* named = params->find("chatId");
  // Missing, null and empty all mean the agent left the chat for the engine to fill in.
  const bool names_none = !named || named->is_null() || (named->is_string() && named->as_string().empty());
  if (!chat || (!names_none && named->is_string() && named->as_string() != *chat)) {
    TAVIK_LOG_WARN(kTarget, "refused an agent's call on another chat", {"method", method},
                   {"chat", chat.value_or(std::string())});
    return std::unexpected(RpcError::failed(std::string(method) + " acts on the calling chat only"));
  }
  if (!names_none) return params;
  std::string text = "{\"chatId\":";
  json::append_string(text, *chat);
  for (const json::Member& m : params->members()) {
    // The old null or empty chatId is left out, since the real one is already written first. For
    // chat "a1", {"chatId":"","text":"hi"} becomes {"chatId":"a1","text":"hi"}.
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

// `table` and the text behind `method` are borrowed, so both must outlive the task.
rpc::Task<RpcResult<json::Value>> screen_agent_request(const MethodTable& table,
                                                       std::shared_ptr<const Services> services,
                                                       std::string_view method, json::Value params) {
  auto gate = agent_gate(std::move(services));
  if (!gate) co_return params;
  // Comes before the row lookup, so it also covers methods that have no row.
  if (auto refused = gate->foreign_device(*params)) co_return std::unexpected(std::move(*refused));
  const MethodRow* row = table.find(method);
  if (row && row->screen.sent) {
    TAVIK_CO_TRY(sent, row->screen.sent(*gate, std::move(params)));
    params = std::move(sent);
  }
  // Runs after `sent`, so the chat is checked in the parameters that step produced.
  if (row && row->facts.calling_chat) {
    TAVIK_CO_TRY(named, name_calling_chat(method, gate->chat(), std::move(params)));
    params = std::move(named);
  }
  if (!row || !row->screen.rewritten) co_return params;
  // Called before it is awaited, for the g++ 12 reason given in accounts.cpp. `gate` is a local of
  // this coroutine, so it lives until the rewriting has finished.
  auto rewriting = row->screen.rewritten(*gate, params);
  co_return co_await std::move(rewriting);
}

}  // namespace tavik::engine
