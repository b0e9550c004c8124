#pragma once
// The payloads of chat, space, device and session rows, as the registry
// stores them and as the older workspace document held them, and the read
// side of that older document, kept so that a store written by an older
// engine can be carried over into a new registry.
//
// A payload is one JSON object (read by key) or array (read by position).
// Times are integer milliseconds since the Unix epoch; the nested shared
// records keep their RFC 3339 texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crdt/doc.hpp"
#include "doc/schema_parts.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"

namespace tavik::doc {

// A ChatConfig read tolerantly: one written by a newer peer that does not
// read is dropped with a warning, and the chat is shown without it.
struct LenientChatConfig {
  static bool read(std::optional<proto::ChatConfig>& out, const json::Node& v, json::Reader& r);
  static void write(const std::optional<proto::ChatConfig>& c, json::Writer& w);
};
std::optional<proto::ChatConfig> lenient_chat_config(const json::Node& v);

// Only the strings "side" and "subagent" name a child kind; anything else is
// none, silently.
struct TolerantChildKind {
  static bool read(std::optional<proto::ChildKind>& out, const json::Node& v, json::Reader& r);
  static void write(const std::optional<proto::ChildKind>& k, json::Writer& w);
};

// A chat's row. Every key is written, an absent value as null: in the
// registry a null removes what a field held before.
struct RawChat {
  std::string id;
  std::string device_id;
  std::optional<std::string> title;
  bool archived = false;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> checkout_id;
  std::optional<proto::ConversationSourceContext> source_context;
  std::optional<proto::ChatConfig> config;
  std::optional<std::string> last_message_preview;
  std::optional<std::int64_t> last_message_at;
  std::int64_t created_at = 0;
  std::optional<std::string> harness_session_id;
  std::optional<std::string> harness_session_cwd;
  std::optional<std::string> harness_session_harness;
  std::optional<std::string> space_id;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::uint32_t> room_gen;
  std::optional<std::string> parent_chat_id;
  std::optional<proto::ChildKind> child_kind;
  std::optional<std::int64_t> sleep_until;
  std::optional<std::int64_t> slept_at;
  std::optional<std::int64_t> sleep_woke_at;

  static constexpr auto json = json::record<RawChat>(
      "RawChat", json::field<&RawChat::id>("id"), json::field<&RawChat::device_id>("deviceId"),
      json::field<&RawChat::title>("title", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::archived>("archived", json::defaulted),
      json::field<&RawChat::cwd>("cwd", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::branch>("branch", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::checkout_id>("checkoutId", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::source_context>("sourceContext", json::optional_default_none,
                                            json::null_when_absent),
      json::field<&RawChat::config, LenientChatConfig>("config", json::optional_default_none,
                                                       json::null_when_absent),
      json::field<&RawChat::last_message_preview>("lastMessagePreview", json::optional_default_none,
                                                  json::null_when_absent),
      json::field<&RawChat::last_message_at>("lastMessageAt", json::optional_default_none,
                                             json::null_when_absent),
      json::field<&RawChat::created_at>("createdAt", json::defaulted),
      json::field<&RawChat::harness_session_id>("harnessSessionId", json::optional_default_none,
                                                json::null_when_absent),
      json::field<&RawChat::harness_session_cwd>("harnessSessionCwd", json::optional_default_none,
                                                 json::null_when_absent),
      json::field<&RawChat::harness_session_harness>("harnessSessionHarness", json::optional_default_none,
                                                     json::null_when_absent),
      json::field<&RawChat::space_id>("spaceId", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::last_seen_at>("lastSeenAt", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::room_gen>("roomGen", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::parent_chat_id>("parentChatId", json::optional_default_none,
                                            json::null_when_absent),
      json::field<&RawChat::child_kind, TolerantChildKind>("childKind", json::lenient,
                                                           json::null_when_absent),
      json::field<&RawChat::sleep_until>("sleepUntil", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::slept_at>("sleptAt", json::optional_default_none, json::null_when_absent),
      json::field<&RawChat::sleep_woke_at>("sleepWokeAt", json::optional_default_none,
                                           json::null_when_absent));
};

struct RawSpace {
  std::string id;
  std::string device_id;
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<std::int64_t> git_checked_at;
  std::optional<std::string> checkout_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> github_repo;
  std::optional<json::Value> icon;  // read into a SpaceIcon only by the conversion
  std::int64_t created_at = 0;

  static constexpr auto json = json::record<RawSpace>(
      "RawSpace", json::field<&RawSpace::id>("id"), json::field<&RawSpace::device_id>("deviceId"),
      json::field<&RawSpace::path>("path"), json::field<&RawSpace::name>("name", json::optional_default_none),
      json::field<&RawSpace::git_detected>("gitDetected", json::defaulted),
      json::field<&RawSpace::git_checked_at>("gitCheckedAt", json::optional_default_none),
      json::field<&RawSpace::checkout_id>("checkoutId", json::optional_default_none),
      json::field<&RawSpace::repository_id>("repositoryId", json::optional_default_none),
      json::field<&RawSpace::github_repo>("githubRepo", json::optional),
      json::field<&RawSpace::icon>("icon", json::optional_default_none),
      json::field<&RawSpace::created_at>("createdAt", json::defaulted));
};

struct RawDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> version;
  std::optional<std::string> cursor_sdk_version;
  std::optional<std::string> cursor_sdk_engine_version;
  std::vector<std::string> capabilities;

  static constexpr auto json = json::record<RawDevice>(
      "RawDevice", json::field<&RawDevice::id>("id"), json::field<&RawDevice::name>("name"),
      json::field<&RawDevice::platform>("platform"),
      json::field<&RawDevice::last_seen_at>("lastSeenAt", json::optional_default_none),
      json::field<&RawDevice::created_at>("createdAt", json::optional_default_none),
      json::field<&RawDevice::version>("version", json::optional_default_none),
      json::field<&RawDevice::cursor_sdk_version>("cursorSdkVersion", json::optional_default_none),
      json::field<&RawDevice::cursor_sdk_engine_version>("cursorSdkEngineVersion", json::optional_default_none),
      json::field<&RawDevice::capabilities>("capabilities", json::defaulted));
};

struct RawSession {
  std::optional<proto::NativeTurnOutcome> last_turn_outcome;
  std::optional<proto::TerminalActivity> terminal_activity;
  std::optional<std::string> last_completed_turn;
  std::string chat_id;
  std::string device_id;
  proto::SessionStatus status = proto::SessionStatus::Idle;
  std::optional<std::int64_t> started_at;
  std::int64_t updated_at = 0;
  std::uint32_t running_subagents = 0;
  std::vector<proto::BackgroundTask> background_tasks;
  std::optional<proto::SessionWaiting> waiting;

  static constexpr auto json = json::record<RawSession>(
      "RawSession", json::field<&RawSession::last_turn_outcome>("lastTurnOutcome", json::optional_default_none),
      json::field<&RawSession::terminal_activity>("terminalActivity", json::optional_default_none),
      json::field<&RawSession::last_completed_turn>("lastCompletedTurn", json::optional_default_none),
      json::field<&RawSession::chat_id>("chatId"), json::field<&RawSession::device_id>("deviceId"),
      json::field<&RawSession::status>("status"),
      json::field<&RawSession::started_at>("startedAt", json::optional_default_none),
      json::field<&RawSession::updated_at>("updatedAt", json::defaulted),
      json::field<&RawSession::running_subagents>("runningSubagents", json::defaulted),
      json::field<&RawSession::background_tasks>("backgroundTasks", json::defaulted),
      json::field<&RawSession::waiting>("waiting", json::lenient));
};

// Milliseconds since the Unix epoch as a timestamp, rounded down; a time
// whose day the timestamp cannot hold becomes the Unix epoch.
base::Timestamp timestamp_from_ms(std::int64_t ms);
// Whole seconds times 1000 plus the nanoseconds' milliseconds, rounded down.
std::int64_t ms_from_timestamp(const base::Timestamp& t);

proto::Chat to_chat(RawChat raw);
// The row of a chat, such that to_chat(raw_chat(c)) is c (times kept to the
// millisecond).
RawChat raw_chat(const proto::Chat& c);
proto::Space to_space(RawSpace raw);
proto::Device to_device(RawDevice raw);
proto::Session to_session(RawSession raw);

// The four lists of the person's world, ordered by id (sessions by chat id).
struct WorkspaceRows {
  std::vector<proto::Device> devices;
  std::vector<proto::Space> spaces;
  std::vector<proto::Chat> chats;
  std::vector<proto::Session> sessions;
};

// The older, CRDT-based document of chats, spaces, devices and sessions:
// root maps "chats", "spaces", "devices", "sessions", one entry per row. A
// row that does not read is left out with a warning.
class WorkspaceDoc {
 public:
  // The name of the stored snapshot that holds it: the one read for the
  // migration, and the one deleted once the registry is ready, so that what
  // was carried over is exactly what goes.
  static constexpr std::string_view kSnapshotName = "workspace2";

  explicit WorkspaceDoc(crdt::Doc doc) : doc_(std::move(doc)) {}

  [[nodiscard]] DocResult<std::vector<proto::Chat>> read_chats() const;
  [[nodiscard]] DocResult<std::vector<proto::Space>> read_spaces() const;
  [[nodiscard]] DocResult<std::vector<proto::Device>> read_devices() const;
  [[nodiscard]] DocResult<std::vector<proto::Session>> read_sessions() const;
  [[nodiscard]] DocResult<WorkspaceRows> read_all() const;

 private:
  crdt::Doc doc_;
};

// The JSON form of a CRDT value: maps become objects, lists arrays, texts
// strings; container references (absent from deep values) become null.
json::Value crdt_to_json(const crdt::Value& value);

}  // namespace tavik::doc
