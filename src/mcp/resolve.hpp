#pragma once
// Turning what an agent types into one chat, project or device: a chat by
// its id, a prefix of its id or its title; a project by its id, its folder
// path or its name; a device by its id or its name. A failure tells the
// agent why and how to be more specific: the candidates it would have to
// choose between, or the tool that lists what exists.
//
//   auto chat = co_await mcp::resolve_chat(tavik, "fix login");
//   auto [space, device] = *co_await mcp::resolve_space(tavik, "repo", std::nullopt);
//
// The matching rules are plain functions over lists in hand; the
// asynchronous forms read the current lists from the engine first.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/tavik.hpp"
#include "proto/entities.hpp"

namespace tavik::mcp {

// `text` in double quotes for a failure text: a backslash before each quote
// and backslash; line feed, carriage return, tab and the zero character as
// \n \r \t \0; other control and unprintable characters as \u{hex}; past
// its first 200 characters cut, with " (and N more characters)" after the
// closing quote (`proto::unicode::quoted_text`).
std::string quoted_text(std::string_view text);

// The first 8 characters of an id; the whole id when it is no longer.
std::string short_id(std::string_view id);

// Short ids of the chats.
std::vector<std::string> chat_labels(const std::vector<proto::Chat>& chats);
// "<path> (id <id>, device <deviceId>)" per project.
std::vector<std::string> space_labels(const std::vector<proto::Space>& spaces);
// "<name> (<id>)" per device.
std::vector<std::string> device_labels(const std::vector<proto::Device>& devices);

// Exact id, then a single id prefix, then a single title equal to the query
// with ASCII letters folded (the title trimmed).
TavikResult<proto::Chat> resolve_chat_in(const std::vector<proto::Chat>& chats, std::string_view query);
// Exact id, then the first non-empty of: paths equal to the query, names
// equal to it (ASCII letters folded), paths containing it; trailing slashes
// and backslashes of paths and query left out. An empty or "/" query is
// refused: it would match every project.
TavikResult<proto::Space> resolve_space_in(const std::vector<proto::Space>& spaces, std::string_view query);

// The chat's session: the one on the chat's own device, else the only one,
// else the latest updated (the later in the list among equals).
std::optional<proto::Session> session_for(const std::vector<proto::Session>& sessions, const proto::Chat& chat);

// "chat <short id> has no pending question"
TavikError no_pending_question(std::string_view chat_id);
// "<name> is over 10 MB"
TavikError too_large(std::string_view name);

// The chat the trimmed query names; "chat is required" for a blank one,
// before anything is asked.
rpc::Task<TavikResult<proto::Chat>> resolve_chat(Tavik tavik, std::string query);

// The id of the named device; the local device when none is named (absent
// or blank).
rpc::Task<TavikResult<std::string>> resolve_device(Tavik tavik, std::optional<std::string> device);

// A project and the device it is on. Without a project: no space, and the
// named device or else the local one. A named device narrows the projects to
// that device's.
struct ResolvedSpace {
  std::optional<proto::Space> space;
  std::string device_id;
};
rpc::Task<TavikResult<ResolvedSpace>> resolve_space(Tavik tavik, std::optional<std::string> project,
                                                    std::optional<std::string> device);

}  // namespace tavik::mcp
