#pragma once
// The person's world as every process sees it: devices, spaces, chats, the
// run state of a chat on a device, and what the engine reports about
// checkouts and workspaces. Each record declares its JSON form once; read
// with json::read_value and write with json::to_value.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"
#include "proto/program_status.hpp"

namespace tavik::proto {

// The features this engine supports, as it records them for its own device.
inline constexpr std::array<std::string_view, 13> kOwnDeviceCapabilities = {
    "composer-references-v1",
    "message-queue-v1",
    "message-queue-actions-v1",
    "message-queue-attachments-v1",
    "message-queue-clean-attachment-text-v1",
    "message-queue-edit-lease-v1",
    "projectless-scratch-v1",
    "sidebar-section-order-v1",
    "provider-switch-v1",
    "background-tasks-v1",
    "qvn-interface-v1",
    "update-ability-v1",
    "attachment-store-v1",
};

// A machine of the account on which an engine runs.
struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<base::Timestamp> last_seen_at;
  std::optional<base::Timestamp> created_at;
  std::optional<std::string> version;
  std::optional<std::string> cursor_sdk_version;  // carried as given
  std::vector<std::string> capabilities;

  friend bool operator==(const Device&, const Device&) = default;

  static constexpr auto json = json::record<Device>(
      "Device", json::field<&Device::id>("id"), json::field<&Device::name>("name"),
      json::field<&Device::platform>("platform"),
      json::field<&Device::last_seen_at>("lastSeenAt", json::optional, json::null_when_absent),
      json::field<&Device::created_at>("createdAt", json::optional_default_none, json::null_when_absent),
      json::field<&Device::version>("version", json::optional_default_none),
      json::field<&Device::cursor_sdk_version>("cursorSdkVersion", json::optional_default_none),
      json::field<&Device::capabilities>("capabilities", json::defaulted, json::omitted_when_empty));
};

// Why an icon was refused: the part at fault.
struct IconError {
  std::string_view part;        // "emoji", "image", "hue" or "both"
  std::string display() const;  // "invalid icon: emoji"
  friend bool operator==(const IconError&, const IconError&) = default;
};

// The icon of a space: an emoji or an image, with an optional hue.
struct SpaceIcon {
  std::optional<std::string> emoji;
  std::optional<std::string> image;  // an "https://" address
  std::optional<std::string> hue;    // lower-case ASCII letters

  // The icon as it may be stored: fields trimmed, blank ones dropped; none
  // when nothing is left. Checked in the order emoji, image, hue, both, so
  // the first failing step names the failure.
  [[nodiscard]] std::expected<std::optional<SpaceIcon>, IconError> normalized() &&;

  friend bool operator==(const SpaceIcon&, const SpaceIcon&) = default;

  static constexpr auto json = json::record<SpaceIcon>(
      "SpaceIcon", json::field<&SpaceIcon::emoji>("emoji", json::optional_default_none),
      json::field<&SpaceIcon::image>("image", json::optional_default_none),
      json::field<&SpaceIcon::hue>("hue", json::optional_default_none));
};

// A project folder on one device.
struct Space {
  std::string id;
  std::string device_id;
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<base::Timestamp> git_checked_at;
  std::optional<std::string> checkout_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> github_repo;
  std::optional<SpaceIcon> icon;
  base::Timestamp created_at;

  // The name to show: `name` as stored when it is not blank, else the last
  // component of `path` (slashes and backslashes both separate), else `path`.
  // A view into this space.
  std::string_view display_name() const;

  friend bool operator==(const Space&, const Space&) = default;

  static constexpr auto json = json::record<Space>(
      "Space", json::field<&Space::id>("id"), json::field<&Space::device_id>("deviceId"),
      json::field<&Space::path>("path"), json::field<&Space::name>("name", json::optional),
      json::field<&Space::git_detected>("gitDetected", json::defaulted),
      json::field<&Space::git_checked_at>("gitCheckedAt", json::optional),
      json::field<&Space::checkout_id>("checkoutId", json::optional),
      json::field<&Space::repository_id>("repositoryId", json::optional),
      json::field<&Space::github_repo>("githubRepo", json::optional),
      json::field<&Space::icon>("icon", json::optional), json::field<&Space::created_at>("createdAt"));
};

enum class ChildKind : std::uint8_t { Side, Subagent };
constexpr auto json_description(json::tag<ChildKind>) {
  return json::enumeration<ChildKind>("ChildKind",
                                      {{ChildKind::Side, "side"}, {ChildKind::Subagent, "subagent"}});
}

// The kind of chat to create: a top-level chat, a side chat beside its
// parent, or a subagent the parent delegates to. Read strictly.
enum class ChatKind : std::uint8_t { Chat, Side, Subagent };
constexpr auto json_description(json::tag<ChatKind>) {
  return json::enumeration<ChatKind>(
      "ChatKind", {{ChatKind::Chat, "chat"}, {ChatKind::Side, "side"}, {ChatKind::Subagent, "subagent"}});
}

// An enumeration spelled only by its bare name. A chat's child kind is read
// leniently, and only the exact name makes a chat a child of that kind.
template <class E>
struct BareName {
  static bool read(E& out, const json::Node& v, json::Reader& r) {
    if (!v.is_string()) return r.invalid_type(v, "a string");
    return json::Codec<E>::read(out, v, r);
  }
  static void write(E e, json::Writer& w) { json::Codec<E>::write(e, w); }
};

// The checkout state recorded for a conversation.
struct ConversationSourceContext {
  std::string checkout_id;
  std::string repo_root;
  std::string cwd;
  std::string branch;
  std::optional<std::string> head_sha;
  base::Timestamp observed_at;

  friend bool operator==(const ConversationSourceContext&, const ConversationSourceContext&) = default;

  static constexpr auto json = json::record<ConversationSourceContext>(
      "ConversationSourceContext", json::field<&ConversationSourceContext::checkout_id>("checkoutId"),
      json::field<&ConversationSourceContext::repo_root>("repoRoot"),
      json::field<&ConversationSourceContext::cwd>("cwd"),
      json::field<&ConversationSourceContext::branch>("branch"),
      json::field<&ConversationSourceContext::head_sha>("headSha", json::optional_default_none),
      json::field<&ConversationSourceContext::observed_at>("observedAt"));
};

struct ChatSleep {
  base::Timestamp until;
  base::Timestamp at;
  std::optional<base::Timestamp> woke_at;

  friend bool operator==(const ChatSleep&, const ChatSleep&) = default;

  static constexpr auto json = json::record<ChatSleep>(
      "ChatSleep", json::field<&ChatSleep::until>("until"), json::field<&ChatSleep::at>("at"),
      json::field<&ChatSleep::woke_at>("wokeAt", json::optional_default_none));
};

// One conversation with an agent, hosted on one device.
struct Chat {
  std::string id;
  std::string device_id;
  std::optional<std::string> title;
  bool archived = false;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> checkout_id;
  std::optional<ConversationSourceContext> source_context;
  std::optional<ChatConfig> config;
  std::optional<std::string> last_message_preview;
  std::optional<base::Timestamp> last_message_at;
  base::Timestamp created_at;
  std::optional<std::string> harness_session_id;
  std::optional<std::string> harness_session_cwd;
  std::optional<std::string> harness_session_harness;
  std::optional<std::string> space_id;
  std::optional<base::Timestamp> last_seen_at;
  std::optional<std::uint32_t> room_gen;
  std::optional<std::string> parent_chat_id;
  std::optional<ChildKind> child_kind;  // read leniently: anything else is none
  std::optional<ChatSleep> sleep;

  friend bool operator==(const Chat&, const Chat&) = default;

  static constexpr auto json = json::record<Chat>(
      "Chat", json::field<&Chat::id>("id"), json::field<&Chat::device_id>("deviceId"),
      json::field<&Chat::title>("title", json::optional, json::null_when_absent),
      json::field<&Chat::archived>("archived"),
      json::field<&Chat::cwd>("cwd", json::optional, json::null_when_absent),
      json::field<&Chat::branch>("branch", json::optional, json::null_when_absent),
      json::field<&Chat::checkout_id>("checkoutId", json::optional, json::null_when_absent),
      json::field<&Chat::source_context>("sourceContext", json::optional_default_none),
      json::field<&Chat::config>("config", json::optional, json::null_when_absent),
      json::field<&Chat::last_message_preview>("lastMessagePreview", json::optional, json::null_when_absent),
      json::field<&Chat::last_message_at>("lastMessageAt", json::optional, json::null_when_absent),
      json::field<&Chat::created_at>("createdAt"),
      json::field<&Chat::harness_session_id>("harnessSessionId", json::optional_default_none),
      json::field<&Chat::harness_session_cwd>("harnessSessionCwd", json::optional_default_none),
      json::field<&Chat::harness_session_harness>("harnessSessionHarness", json::optional_default_none),
      json::field<&Chat::space_id>("spaceId", json::optional_default_none),
      json::field<&Chat::last_seen_at>("lastSeenAt", json::optional_default_none),
      json::field<&Chat::room_gen>("roomGen", json::optional_default_none),
      json::field<&Chat::parent_chat_id>("parentChatId", json::optional_default_none),
      json::field<&Chat::child_kind, BareName<ChildKind>>("childKind", json::lenient,
                                                          json::omitted_when_absent),
      json::field<&Chat::sleep>("sleep", json::optional_default_none));
};

enum class SessionStatus : std::uint8_t { Idle, Working, AwaitingInput, Errored };
constexpr auto json_description(json::tag<SessionStatus>) {
  using enum SessionStatus;
  return json::enumeration<SessionStatus>(
      "SessionStatus",
      {{Idle, "idle"}, {Working, "working"}, {AwaitingInput, "awaitingInput"}, {Errored, "errored"}});
}

struct NativeTurnOutcome {
  DoneStatus status = DoneStatus::Completed;
  base::Timestamp finished_at;

  friend bool operator==(const NativeTurnOutcome&, const NativeTurnOutcome&) = default;

  static constexpr auto json =
      json::record<NativeTurnOutcome>("NativeTurnOutcome", json::field<&NativeTurnOutcome::status>("status"),
                                      json::field<&NativeTurnOutcome::finished_at>("finishedAt"));
};

enum class WaitingKind : std::uint8_t { Agent, Process, Other };
constexpr auto json_description(json::tag<WaitingKind>) {
  using enum WaitingKind;
  // Whatever is neither an agent nor a process is something else.
  return json::enumeration<WaitingKind>("WaitingKind",
                                        {{Agent, "agent"}, {Process, "process"}, {Other, "other"}})
      .fallback(Other);
}

struct WaitingOn {
  std::string id;
  WaitingKind kind = WaitingKind::Other;
  std::string label;

  friend bool operator==(const WaitingOn&, const WaitingOn&) = default;

  static constexpr auto json =
      json::record<WaitingOn>("WaitingOn", json::field<&WaitingOn::id>("id"),
                              json::field<&WaitingOn::kind>("kind"), json::field<&WaitingOn::label>("label"));
};

struct SessionWaiting {
  base::Timestamp since;
  std::vector<WaitingOn> on;

  friend bool operator==(const SessionWaiting&, const SessionWaiting&) = default;

  static constexpr auto json = json::record<SessionWaiting>(
      "SessionWaiting", json::field<&SessionWaiting::since>("since"),
      json::field<&SessionWaiting::on>("on", json::defaulted, json::omitted_when_empty));
};

// Background work a run started and that is still going.
struct BackgroundTask {
  std::string id;
  std::string command;
  std::optional<std::string> description;
  base::Timestamp started_at;

  friend bool operator==(const BackgroundTask&, const BackgroundTask&) = default;

  static constexpr auto json = json::record<BackgroundTask>(
      "BackgroundTask", json::field<&BackgroundTask::id>("id"),
      json::field<&BackgroundTask::command>("command"),
      json::field<&BackgroundTask::description>("description", json::optional_default_none),
      json::field<&BackgroundTask::started_at>("startedAt"));
};

// The run state of one chat on one device.
struct Session {
  std::optional<NativeTurnOutcome> last_turn_outcome;
  std::optional<TerminalActivity> terminal_activity;
  std::optional<std::string> last_completed_turn;
  std::string chat_id;
  std::string device_id;
  SessionStatus status = SessionStatus::Idle;
  std::optional<base::Timestamp> started_at;
  base::Timestamp updated_at;
  std::uint32_t running_subagents = 0;
  std::vector<BackgroundTask> background_tasks;
  std::optional<SessionWaiting> waiting;

  friend bool operator==(const Session&, const Session&) = default;

  static constexpr auto json = json::record<Session>(
      "Session", json::field<&Session::last_turn_outcome>("lastTurnOutcome", json::optional_default_none),
      json::field<&Session::terminal_activity>("terminalActivity", json::optional_default_none),
      json::field<&Session::last_completed_turn>("lastCompletedTurn", json::optional_default_none,
                                                 json::null_when_absent),
      json::field<&Session::chat_id>("chatId"), json::field<&Session::device_id>("deviceId"),
      json::field<&Session::status>("status"),
      json::field<&Session::started_at>("startedAt", json::optional, json::null_when_absent),
      json::field<&Session::updated_at>("updatedAt"),
      json::field<&Session::running_subagents>("runningSubagents", json::defaulted),
      json::field<&Session::background_tasks>("backgroundTasks", json::defaulted, json::omitted_when_empty),
      json::field<&Session::waiting>("waiting", json::optional_default_none));
};

// ---------------------------------------------------------------------------
// Written by the engine only: nothing reads these back.
// ---------------------------------------------------------------------------

struct DiffFileSummary {
  std::string path;
  std::optional<std::string> old_path;  // of a renamed or copied file
  std::string status;                   // "added", "modified", "deleted", "renamed" or "copied"
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool binary = false;

  friend bool operator==(const DiffFileSummary&, const DiffFileSummary&) = default;

  static constexpr auto json = json::record<DiffFileSummary>(
      "DiffFileSummary", json::field<&DiffFileSummary::path>("path"),
      json::field<&DiffFileSummary::old_path>("oldPath", json::optional_default_none),
      json::field<&DiffFileSummary::status>("status"), json::field<&DiffFileSummary::additions>("additions"),
      json::field<&DiffFileSummary::deletions>("deletions"), json::field<&DiffFileSummary::binary>("binary"));
};

// The diff of one checkout's working tree.
struct CheckoutDiff {
  std::string checkout_id;
  std::string device_id;
  std::string cwd;
  std::string patch;
  std::vector<DiffFileSummary> files;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool truncated = false;
  std::string checksum;
  base::Timestamp updated_at;

  friend bool operator==(const CheckoutDiff&, const CheckoutDiff&) = default;

  static constexpr auto json = json::record<CheckoutDiff>(
      "CheckoutDiff", json::field<&CheckoutDiff::checkout_id>("checkoutId"),
      json::field<&CheckoutDiff::device_id>("deviceId"), json::field<&CheckoutDiff::cwd>("cwd"),
      json::field<&CheckoutDiff::patch>("patch"), json::field<&CheckoutDiff::files>("files"),
      json::field<&CheckoutDiff::additions>("additions"), json::field<&CheckoutDiff::deletions>("deletions"),
      json::field<&CheckoutDiff::truncated>("truncated"), json::field<&CheckoutDiff::checksum>("checksum"),
      json::field<&CheckoutDiff::updated_at>("updatedAt"));
};

enum class GitChangeKind : std::uint8_t {
  Unchanged,
  Added,
  Modified,
  Deleted,
  Renamed,
  Copied,
  Unmerged,
  Untracked,
  TypeChanged
};
constexpr auto json_description(json::tag<GitChangeKind>) {
  using enum GitChangeKind;
  return json::enumeration<GitChangeKind>("GitChangeKind", {{Unchanged, "unchanged"},
                                                            {Added, "added"},
                                                            {Modified, "modified"},
                                                            {Deleted, "deleted"},
                                                            {Renamed, "renamed"},
                                                            {Copied, "copied"},
                                                            {Unmerged, "unmerged"},
                                                            {Untracked, "untracked"},
                                                            {TypeChanged, "typeChanged"}});
}

struct GitFileStatus {
  std::string path;
  std::optional<std::string> old_path;
  GitChangeKind index = GitChangeKind::Unchanged;     // staged
  GitChangeKind worktree = GitChangeKind::Unchanged;  // in the working tree

  friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;

  static constexpr auto json = json::record<GitFileStatus>(
      "GitFileStatus", json::field<&GitFileStatus::path>("path"),
      json::field<&GitFileStatus::old_path>("oldPath", json::optional, json::null_when_absent),
      json::field<&GitFileStatus::index>("index"), json::field<&GitFileStatus::worktree>("worktree"));
};

struct CheckoutGitStatus {
  std::string checkout_id;
  std::string device_id;
  std::string revision;
  bool complete = false;  // whether `files` lists every changed file
  std::vector<GitFileStatus> files;

  friend bool operator==(const CheckoutGitStatus&, const CheckoutGitStatus&) = default;

  static constexpr auto json = json::record<CheckoutGitStatus>(
      "CheckoutGitStatus", json::field<&CheckoutGitStatus::checkout_id>("checkoutId"),
      json::field<&CheckoutGitStatus::device_id>("deviceId"),
      json::field<&CheckoutGitStatus::revision>("revision"),
      json::field<&CheckoutGitStatus::complete>("complete"), json::field<&CheckoutGitStatus::files>("files"));
};

enum class FileChangeKind : std::uint8_t { Created, Modified, Removed, Renamed };
constexpr auto json_description(json::tag<FileChangeKind>) {
  using enum FileChangeKind;
  return json::enumeration<FileChangeKind>(
      "FileChangeKind",
      {{Created, "created"}, {Modified, "modified"}, {Removed, "removed"}, {Renamed, "renamed"}});
}

struct WorkspaceFileChange {
  std::optional<std::string> operation_id;  // the file operation that caused it, if any
  FileChangeKind kind = FileChangeKind::Modified;
  std::string path;
  std::optional<std::string> old_path;

  friend bool operator==(const WorkspaceFileChange&, const WorkspaceFileChange&) = default;

  static constexpr auto json = json::record<WorkspaceFileChange>(
      "WorkspaceFileChange", json::field<&WorkspaceFileChange::operation_id>("operationId", json::optional),
      json::field<&WorkspaceFileChange::kind>("kind"), json::field<&WorkspaceFileChange::path>("path"),
      json::field<&WorkspaceFileChange::old_path>("oldPath", json::optional_default_none));
};

// One batch of file changes for a watcher of a workspace.
struct WorkspaceFileChanges {
  std::uint64_t sequence = 0;
  bool resync_required = false;  // the watcher missed changes and must read afresh
  std::vector<WorkspaceFileChange> changes;

  friend bool operator==(const WorkspaceFileChanges&, const WorkspaceFileChanges&) = default;

  static constexpr auto json = json::record<WorkspaceFileChanges>(
      "WorkspaceFileChanges", json::field<&WorkspaceFileChanges::sequence>("sequence"),
      json::field<&WorkspaceFileChanges::resync_required>("resyncRequired"),
      json::field<&WorkspaceFileChanges::changes>("changes"));
};

}  // namespace tavik::proto
