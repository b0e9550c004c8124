#pragma once
// Parameter records of the chat, queue, background-task and harness methods.
//
// Each record is read from a request's params (an object, or an array in
// declaration order) by its description; the checks a method makes on the
// values right after reading sit beside the record and give the exact text
// the caller sees behind "bad params: ".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "proto/agent.hpp"
#include "proto/jsonrpc.hpp"
#include "proto/path_text.hpp"
#include "proto/upload_params.hpp"

namespace tavik::proto {

// ---------------------------------------------------------------------------
// One chat
// ---------------------------------------------------------------------------

// WatchQueue, WatchDocMessages, FocusChat and WarmStop. WatchDocMessages
// carries its own options beside `chatId`; this record passes over them.
struct ChatParams {
  std::string chat_id;

  friend bool operator==(const ChatParams&, const ChatParams&) = default;

  static constexpr auto json = json::record<ChatParams>("ChatParams", json::field<&ChatParams::chat_id>("chatId"));
};

struct StopWaitingParams {
  std::string chat_id;

  friend bool operator==(const StopWaitingParams&, const StopWaitingParams&) = default;

  static constexpr auto json =
      json::record<StopWaitingParams>("StopWaitingParams", json::field<&StopWaitingParams::chat_id>("chatId"));
};

struct WatchPreviewsParams {
  std::string chat_id;

  friend bool operator==(const WatchPreviewsParams&, const WatchPreviewsParams&) = default;

  static constexpr auto json = json::record<WatchPreviewsParams>(
      "WatchPreviewsParams", json::field<&WatchPreviewsParams::chat_id>("chatId"));
};

// ForkSideChat: `chatId` is the new side chat's id.
struct ForkParams {
  std::string chat_id;
  std::string source_chat_id;
  std::optional<std::string> parent_chat_id;

  friend bool operator==(const ForkParams&, const ForkParams&) = default;

  static constexpr auto json = json::record<ForkParams>(
      "ForkParams", json::field<&ForkParams::chat_id>("chatId"),
      json::field<&ForkParams::source_chat_id>("sourceChatId"),
      json::field<&ForkParams::parent_chat_id>("parentChatId", json::optional_default_none));
};

// PostNotification.
struct PostNotificationParams {
  std::string source;
  std::string title;
  std::string body;
  std::optional<std::string> session;

  friend bool operator==(const PostNotificationParams&, const PostNotificationParams&) = default;

  static constexpr auto json = json::record<PostNotificationParams>(
      "Params", json::field<&PostNotificationParams::source>("source"),
      json::field<&PostNotificationParams::title>("title"),
      json::field<&PostNotificationParams::body>("body", json::defaulted),
      json::field<&PostNotificationParams::session>("session", json::optional_default_none));
};

// SetViewportFocus: `focused` has no default.
struct SetViewportFocusParams {
  std::string viewport_id;
  bool focused = false;

  friend bool operator==(const SetViewportFocusParams&, const SetViewportFocusParams&) = default;

  static constexpr auto json = json::record<SetViewportFocusParams>(
      "Params", json::field<&SetViewportFocusParams::viewport_id>("viewportId"),
      json::field<&SetViewportFocusParams::focused>("focused"));
};

// ---------------------------------------------------------------------------
// Harnesses
// ---------------------------------------------------------------------------

struct ListModelsParams {
  HarnessId harness = HarnessId::Codex;
  bool force = false;  // discover the models anew instead of taking the catalogue's

  friend bool operator==(const ListModelsParams&, const ListModelsParams&) = default;

  static constexpr auto json = json::record<ListModelsParams>(
      "ListModelsParams", json::field<&ListModelsParams::harness>("harness"),
      json::field<&ListModelsParams::force>("force", json::defaulted));
};

// SetHarnessEnabled and SetNativeSubagents (for which `enabled` is the
// requested state of the harness's own subagents).
struct SetHarnessEnabledParams {
  HarnessId harness = HarnessId::Codex;
  bool enabled = false;

  friend bool operator==(const SetHarnessEnabledParams&, const SetHarnessEnabledParams&) = default;

  static constexpr auto json = json::record<SetHarnessEnabledParams>(
      "SetHarnessEnabledParams", json::field<&SetHarnessEnabledParams::harness>("harness"),
      json::field<&SetHarnessEnabledParams::enabled>("enabled"));
};

// SetNativeSubagents' answer to every request: no harness here can switch
// its own subagents. "Codex has no native subagents to turn off".
std::string native_subagents_refusal(HarnessId harness);

// ListSkills and ListCommands: the harness, and the place its project-level
// skills or commands are looked up in, from the chat, the space or the path,
// whichever are given. The two methods read the same keys under the same name.
struct HarnessListingParams {
  HarnessId harness = HarnessId::Codex;
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> path;

  friend bool operator==(const HarnessListingParams&, const HarnessListingParams&) = default;

  static constexpr auto json = json::record<HarnessListingParams>(
      "Params", json::field<&HarnessListingParams::harness>("harness"),
      json::field<&HarnessListingParams::chat_id>("chatId", json::optional_default_none),
      json::field<&HarnessListingParams::space_id>("spaceId", json::optional_default_none),
      json::field<&HarnessListingParams::path, PathText>("path", json::optional_default_none));
};
using ListSkillsParams = HarnessListingParams;
using ListCommandsParams = HarnessListingParams;

// WarmStart: the agent runtime of `chatId` started ahead of the run `request`
// describes. A failure inside `request` is the whole record's failure.
struct WarmStartParams {
  std::string chat_id;
  RunRequest request;
  bool typed = false;

  friend bool operator==(const WarmStartParams&, const WarmStartParams&) = default;

  static constexpr auto json = json::record<WarmStartParams>(
      "WarmStartParams", json::field<&WarmStartParams::chat_id>("chatId"),
      json::field<&WarmStartParams::request>("request"),
      json::field<&WarmStartParams::typed>("typed", json::defaulted));
};

// ---------------------------------------------------------------------------
// Message queue
// ---------------------------------------------------------------------------

struct QueueMessageParams {
  std::string chat_id;
  std::string text;  // may be empty
  std::vector<std::string> attachments;
  bool hold_for_turn_end = false;  // deliver only once the running turn has ended
  std::vector<AttachmentTransfer> transfers;

  friend bool operator==(const QueueMessageParams&, const QueueMessageParams&) = default;

  static constexpr auto json = json::record<QueueMessageParams>(
      "QueueMessageParams", json::field<&QueueMessageParams::chat_id>("chatId"),
      json::field<&QueueMessageParams::text>("text"),
      json::field<&QueueMessageParams::attachments, PathText>("attachments", json::defaulted),
      json::field<&QueueMessageParams::hold_for_turn_end>("holdForTurnEnd", json::defaulted),
      json::field<&QueueMessageParams::transfers>("transfers", json::defaulted));
};

// UpdateQueuedMessage, MoveQueuedMessage, RemoveQueuedMessage,
// SendQueuedMessageNow and SteerQueuedMessageNow: one queued entry.
struct QueuedMessageParams {
  std::string chat_id;
  std::string id;
  // The replacement text of UpdateQueuedMessage. Absent stays apart from
  // given (empty included), so that an update without a text is refused
  // instead of clearing the message; null is refused as "a string".
  std::optional<std::string> text;
  std::uint64_t to_index = 0;  // MoveQueuedMessage's target position, from 0

  // The text UpdateQueuedMessage puts in place: refused with "missing field
  // `text`" when the request gave none.
  std::expected<std::string_view, std::string> update_text() const;

  friend bool operator==(const QueuedMessageParams&, const QueuedMessageParams&) = default;

  static constexpr auto json = json::record<QueuedMessageParams>(
      "QueuedMessageParams", json::field<&QueuedMessageParams::chat_id>("chatId"),
      json::field<&QueuedMessageParams::id>("id"),
      json::field<&QueuedMessageParams::text, jsonrpc::codec::Present<std::string>>("text", json::defaulted),
      json::field<&QueuedMessageParams::to_index, json::Usize>("toIndex", json::defaulted));
};

// The edit lease of a queued entry: begun, renewed while editing, finished.
struct BeginQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string editor_device_id;
  std::string editor_instance_id;

  friend bool operator==(const BeginQueuedMessageEditParams&, const BeginQueuedMessageEditParams&) = default;

  static constexpr auto json = json::record<BeginQueuedMessageEditParams>(
      "BeginQueuedMessageEditParams", json::field<&BeginQueuedMessageEditParams::chat_id>("chatId"),
      json::field<&BeginQueuedMessageEditParams::id>("id"),
      json::field<&BeginQueuedMessageEditParams::editor_device_id>("editorDeviceId"),
      json::field<&BeginQueuedMessageEditParams::editor_instance_id>("editorInstanceId"));
};

struct RenewQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string lease_id;

  friend bool operator==(const RenewQueuedMessageEditParams&, const RenewQueuedMessageEditParams&) = default;

  static constexpr auto json = json::record<RenewQueuedMessageEditParams>(
      "RenewQueuedMessageEditParams", json::field<&RenewQueuedMessageEditParams::chat_id>("chatId"),
      json::field<&RenewQueuedMessageEditParams::id>("id"),
      json::field<&RenewQueuedMessageEditParams::lease_id>("leaseId"));
};

// How an edit lease ends.
enum class FinishQueuedMessageEditAction : std::uint8_t { Commit, Cancel, Discard, ReleaseUnchanged };
constexpr auto json_description(json::tag<FinishQueuedMessageEditAction>) {
  using enum FinishQueuedMessageEditAction;
  return json::enumeration<FinishQueuedMessageEditAction>(
      "FinishQueuedMessageEditAction",
      {{Commit, "commit"}, {Cancel, "cancel"}, {Discard, "discard"}, {ReleaseUnchanged, "releaseUnchanged"}});
}

struct FinishQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string lease_id;
  FinishQueuedMessageEditAction action = FinishQueuedMessageEditAction::Commit;
  std::optional<std::string> text;                      // the edited text (a commit needs it)
  std::optional<std::string> expected_text_hash;        // what the editor started from (a commit needs it)
  std::optional<std::vector<std::string>> attachments;  // none leaves the entry's attachments alone

  friend bool operator==(const FinishQueuedMessageEditParams&, const FinishQueuedMessageEditParams&) = default;

  static constexpr auto json = json::record<FinishQueuedMessageEditParams>(
      "FinishQueuedMessageEditParams", json::field<&FinishQueuedMessageEditParams::chat_id>("chatId"),
      json::field<&FinishQueuedMessageEditParams::id>("id"),
      json::field<&FinishQueuedMessageEditParams::lease_id>("leaseId"),
      json::field<&FinishQueuedMessageEditParams::action>("action"),
      json::field<&FinishQueuedMessageEditParams::text>("text", json::optional_default_none),
      json::field<&FinishQueuedMessageEditParams::expected_text_hash>("expectedTextHash",
                                                                     json::optional_default_none),
      json::field<&FinishQueuedMessageEditParams::attachments, PathText>("attachments", json::optional_default_none));
};

// ---------------------------------------------------------------------------
// Background work and tool output
// ---------------------------------------------------------------------------

// StopBackgroundTask and ReadBackgroundTaskOutput. `taskId` names either an
// engine background command ("cmd-...@device") or a task of the chat's run.
struct BackgroundTaskParams {
  std::string chat_id;
  std::string task_id;

  friend bool operator==(const BackgroundTaskParams&, const BackgroundTaskParams&) = default;

  static constexpr auto json = json::record<BackgroundTaskParams>(
      "BackgroundTaskParams", json::field<&BackgroundTaskParams::chat_id>("chatId"),
      json::field<&BackgroundTaskParams::task_id>("taskId"));
};

struct AwaitBackgroundParams {
  // How many tasks one request may wait for.
  static constexpr std::size_t kMaxTasks = 20;

  std::string chat_id;
  std::vector<std::string> task_ids;
  std::optional<bool> waiting;  // none counts as true

  // Whether the chat waits on the tasks after its agent's turn: only an
  // explicit false says no.
  bool waits() const { return waiting.value_or(true); }
  // 1 to 20 task ids, checked before anything else: "name 1 to 20 task ids".
  std::expected<void, std::string> check() const;

  friend bool operator==(const AwaitBackgroundParams&, const AwaitBackgroundParams&) = default;

  static constexpr auto json = json::record<AwaitBackgroundParams>(
      "AwaitBackgroundParams", json::field<&AwaitBackgroundParams::chat_id>("chatId"),
      json::field<&AwaitBackgroundParams::task_ids>("taskIds"),
      json::field<&AwaitBackgroundParams::waiting>("waiting", json::optional_default_none));
};

// ReadToolOutput: the captured output of one tool call, from `offset` on.
struct ReadToolOutputParams {
  std::string chat_id;
  std::string tool_id;
  std::uint64_t offset = 0;

  friend bool operator==(const ReadToolOutputParams&, const ReadToolOutputParams&) = default;

  static constexpr auto json = json::record<ReadToolOutputParams>(
      "ReadToolOutputParams", json::field<&ReadToolOutputParams::chat_id>("chatId"),
      json::field<&ReadToolOutputParams::tool_id>("toolId"),
      json::field<&ReadToolOutputParams::offset>("offset", json::defaulted));
};

}  // namespace tavik::proto
