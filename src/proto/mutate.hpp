#pragma once
// The registry changes that clients and agents send with Mutate: one change
// per request, tagged by `op`, either as an object
//
//   {"op":"renameChat","chatId":"c1","title":"Plans"}
//
// or as an array whose first element is the tag and whose other elements are
// the change's fields in declaration order
//
//   ["setChatArchived","c1",true]
//
// Read with proto::read_params<MutateParams>. The tag is found first,
// wherever it stands; then the change's own fields are read from what is
// left ("struct variant MutateParams::RenameChat" in failures). Times are
// milliseconds since the Unix epoch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "proto/agent.hpp"
#include "proto/entities.hpp"
#include "proto/path_text.hpp"
#include "proto/sidebar_pins.hpp"

namespace tavik::proto {

// The longest chat id a caller may choose, in bytes.
inline constexpr std::size_t kMaxChatIdBytes = 128;

// Why `id` cannot name a new chat ("chat id is blank", "chat id holds a
// control character", "chat id is longer than 128 bytes", "chat id is not
// valid UTF-8"); none for every other text.
std::optional<std::string> chat_id_problem(std::string_view id);

// The kinds of change, one record each (declared outside MutateParams so
// that their member initialisers are in place when the union is described).
namespace mutate {

struct CreateChat {
  std::string chat_id;  // chosen by the caller
  std::optional<std::string> space_id;
  std::optional<std::string> device_id;
  std::optional<ChatConfig> config;
  std::optional<std::string> branch;  // recorded after the chat is made; empty records nothing
  std::optional<std::string> cwd;
  std::optional<std::string> parent_chat_id;
  // Only the exact names make the chat a child; anything else is none.
  std::optional<ChildKind> child_kind;

  friend bool operator==(const CreateChat&, const CreateChat&) = default;
  static constexpr auto json = json::record<CreateChat>(
      "CreateChat", json::field<&CreateChat::chat_id>("chatId"),
      json::field<&CreateChat::space_id>("spaceId", json::optional_default_none),
      json::field<&CreateChat::device_id>("deviceId", json::optional_default_none),
      json::field<&CreateChat::config>("config", json::optional_default_none),
      json::field<&CreateChat::branch>("branch", json::optional_default_none),
      json::field<&CreateChat::cwd, PathText>("cwd", json::optional_default_none),
      json::field<&CreateChat::parent_chat_id>("parentChatId", json::optional_default_none),
      json::field<&CreateChat::child_kind, BareName<ChildKind>>("childKind", json::lenient));
};

struct CreateSpace {
  std::string space_id;
  std::string device_id;  // the device on which the folder lies
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;

  friend bool operator==(const CreateSpace&, const CreateSpace&) = default;
  static constexpr auto json = json::record<CreateSpace>(
      "CreateSpace", json::field<&CreateSpace::space_id>("spaceId"),
      json::field<&CreateSpace::device_id>("deviceId"), json::field<&CreateSpace::path, PathText>("path"),
      json::field<&CreateSpace::name>("name", json::optional_default_none),
      json::field<&CreateSpace::git_detected>("gitDetected", json::defaulted));
};

struct RenameSpace {
  std::string space_id;
  std::optional<std::string> name;  // none clears the name

  friend bool operator==(const RenameSpace&, const RenameSpace&) = default;
  static constexpr auto json =
      json::record<RenameSpace>("RenameSpace", json::field<&RenameSpace::space_id>("spaceId"),
                                json::field<&RenameSpace::name>("name", json::optional_default_none));
};

struct SetSpaceIcon {
  std::string space_id;
  std::optional<SpaceIcon> icon;  // none removes the icon

  friend bool operator==(const SetSpaceIcon&, const SetSpaceIcon&) = default;
  static constexpr auto json =
      json::record<SetSpaceIcon>("SetSpaceIcon", json::field<&SetSpaceIcon::space_id>("spaceId"),
                                 json::field<&SetSpaceIcon::icon>("icon", json::optional_default_none));
};

struct DeleteSpace {
  std::string space_id;

  friend bool operator==(const DeleteSpace&, const DeleteSpace&) = default;
  static constexpr auto json =
      json::record<DeleteSpace>("DeleteSpace", json::field<&DeleteSpace::space_id>("spaceId"));
};

struct RenameChat {
  std::string chat_id;
  std::string title;

  friend bool operator==(const RenameChat&, const RenameChat&) = default;
  static constexpr auto json = json::record<RenameChat>(
      "RenameChat", json::field<&RenameChat::chat_id>("chatId"), json::field<&RenameChat::title>("title"));
};

struct SetChatBranch {
  std::string chat_id;
  std::string branch;

  friend bool operator==(const SetChatBranch&, const SetChatBranch&) = default;
  static constexpr auto json =
      json::record<SetChatBranch>("SetChatBranch", json::field<&SetChatBranch::chat_id>("chatId"),
                                  json::field<&SetChatBranch::branch>("branch"));
};

struct SetChatCwd {
  std::string chat_id;
  std::string cwd;

  friend bool operator==(const SetChatCwd&, const SetChatCwd&) = default;
  static constexpr auto json = json::record<SetChatCwd>(
      "SetChatCwd", json::field<&SetChatCwd::chat_id>("chatId"), json::field<&SetChatCwd::cwd, PathText>("cwd"));
};

// None leaves the chat's time as it is.
struct SetChatActivity {
  std::string chat_id;
  std::optional<std::int64_t> last_message_at;
  std::optional<std::int64_t> created_at;

  friend bool operator==(const SetChatActivity&, const SetChatActivity&) = default;
  static constexpr auto json = json::record<SetChatActivity>(
      "SetChatActivity", json::field<&SetChatActivity::chat_id>("chatId"),
      json::field<&SetChatActivity::last_message_at>("lastMessageAt", json::optional_default_none),
      json::field<&SetChatActivity::created_at>("createdAt", json::optional_default_none));
};

struct SetChatHost {
  std::string chat_id;
  std::string device_id;

  friend bool operator==(const SetChatHost&, const SetChatHost&) = default;
  static constexpr auto json =
      json::record<SetChatHost>("SetChatHost", json::field<&SetChatHost::chat_id>("chatId"),
                                json::field<&SetChatHost::device_id>("deviceId"));
};

struct SetChatArchived {
  std::string chat_id;
  bool archived = false;

  friend bool operator==(const SetChatArchived&, const SetChatArchived&) = default;
  static constexpr auto json =
      json::record<SetChatArchived>("SetChatArchived", json::field<&SetChatArchived::chat_id>("chatId"),
                                    json::field<&SetChatArchived::archived>("archived"));
};

struct ChangeSidebarPin {
  SidebarPinChange change;

  friend bool operator==(const ChangeSidebarPin&, const ChangeSidebarPin&) = default;
  static constexpr auto json =
      json::record<ChangeSidebarPin>("ChangeSidebarPin", json::field<&ChangeSidebarPin::change>("change"));
};

struct SetChatConfig {
  std::string chat_id;
  ChatConfig config;

  friend bool operator==(const SetChatConfig&, const SetChatConfig&) = default;
  static constexpr auto json =
      json::record<SetChatConfig>("SetChatConfig", json::field<&SetChatConfig::chat_id>("chatId"),
                                  json::field<&SetChatConfig::config>("config"));
};

// Deletes the chat and every chat below it through `parentChatId`.
struct DeleteChat {
  std::string chat_id;

  friend bool operator==(const DeleteChat&, const DeleteChat&) = default;
  static constexpr auto json =
      json::record<DeleteChat>("DeleteChat", json::field<&DeleteChat::chat_id>("chatId"));
};

struct RenameDevice {
  std::string device_id;
  std::string name;

  friend bool operator==(const RenameDevice&, const RenameDevice&) = default;
  static constexpr auto json =
      json::record<RenameDevice>("RenameDevice", json::field<&RenameDevice::device_id>("deviceId"),
                                 json::field<&RenameDevice::name>("name"));
};

struct RemoveDevice {
  std::string device_id;

  friend bool operator==(const RemoveDevice&, const RemoveDevice&) = default;
  static constexpr auto json =
      json::record<RemoveDevice>("RemoveDevice", json::field<&RemoveDevice::device_id>("deviceId"));
};

struct MarkChatSeen {
  std::string chat_id;
  std::optional<std::int64_t> at;  // none: the engine's current time

  friend bool operator==(const MarkChatSeen&, const MarkChatSeen&) = default;
  static constexpr auto json =
      json::record<MarkChatSeen>("MarkChatSeen", json::field<&MarkChatSeen::chat_id>("chatId"),
                                 json::field<&MarkChatSeen::at>("at", json::optional_default_none));
};

struct SetChatSleep {
  std::string chat_id;
  std::optional<std::int64_t> until;  // none wakes the chat

  friend bool operator==(const SetChatSleep&, const SetChatSleep&) = default;
  static constexpr auto json =
      json::record<SetChatSleep>("SetChatSleep", json::field<&SetChatSleep::chat_id>("chatId"),
                                 json::field<&SetChatSleep::until>("until", json::optional_default_none));
};

}  // namespace mutate

struct MutateParams {
  using CreateChat = mutate::CreateChat;
  using CreateSpace = mutate::CreateSpace;
  using RenameSpace = mutate::RenameSpace;
  using SetSpaceIcon = mutate::SetSpaceIcon;
  using DeleteSpace = mutate::DeleteSpace;
  using RenameChat = mutate::RenameChat;
  using SetChatBranch = mutate::SetChatBranch;
  using SetChatCwd = mutate::SetChatCwd;
  using SetChatActivity = mutate::SetChatActivity;
  using SetChatHost = mutate::SetChatHost;
  using SetChatArchived = mutate::SetChatArchived;
  using ChangeSidebarPin = mutate::ChangeSidebarPin;
  using SetChatConfig = mutate::SetChatConfig;
  using DeleteChat = mutate::DeleteChat;
  using RenameDevice = mutate::RenameDevice;
  using RemoveDevice = mutate::RemoveDevice;
  using MarkChatSeen = mutate::MarkChatSeen;
  using SetChatSleep = mutate::SetChatSleep;

  using Change = std::variant<CreateChat, CreateSpace, RenameSpace, SetSpaceIcon, DeleteSpace, RenameChat,
                              SetChatBranch, SetChatCwd, SetChatActivity, SetChatHost, SetChatArchived,
                              ChangeSidebarPin, SetChatConfig, DeleteChat, RenameDevice, RemoveDevice,
                              MarkChatSeen, SetChatSleep>;
  Change change;

  friend bool operator==(const MutateParams&, const MutateParams&) = default;

  static constexpr auto json = json::internally_tagged<&MutateParams::change>(
      "MutateParams", "op", json::struct_variant<CreateChat>("createChat", "CreateChat"),
      json::struct_variant<CreateSpace>("createSpace", "CreateSpace"),
      json::struct_variant<RenameSpace>("renameSpace", "RenameSpace"),
      json::struct_variant<SetSpaceIcon>("setSpaceIcon", "SetSpaceIcon"),
      json::struct_variant<DeleteSpace>("deleteSpace", "DeleteSpace"),
      json::struct_variant<RenameChat>("renameChat", "RenameChat"),
      json::struct_variant<SetChatBranch>("setChatBranch", "SetChatBranch"),
      json::struct_variant<SetChatCwd>("setChatCwd", "SetChatCwd"),
      json::struct_variant<SetChatActivity>("setChatActivity", "SetChatActivity"),
      json::struct_variant<SetChatHost>("setChatHost", "SetChatHost"),
      json::struct_variant<SetChatArchived>("setChatArchived", "SetChatArchived"),
      json::struct_variant<ChangeSidebarPin>("changeSidebarPin", "ChangeSidebarPin"),
      json::struct_variant<SetChatConfig>("setChatConfig", "SetChatConfig"),
      json::struct_variant<DeleteChat>("deleteChat", "DeleteChat"),
      json::struct_variant<RenameDevice>("renameDevice", "RenameDevice"),
      json::struct_variant<RemoveDevice>("removeDevice", "RemoveDevice"),
      json::struct_variant<MarkChatSeen>("markChatSeen", "MarkChatSeen"),
      json::struct_variant<SetChatSleep>("setChatSleep", "SetChatSleep"));
};

}  // namespace tavik::proto
