#pragma once
// What an agent runs with and what it reports: the settings of a run, the
// model catalogue, tool calls and questions to the person, and the events a
// harness streams while a turn goes on. Every record declares its JSON form
// once, next to its members; read with json::read_value / read_text and write
// with json::to_value / to_text.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"

namespace tavik::proto {

// ---------------------------------------------------------------------------
// Small helpers shared by the records of this library
// ---------------------------------------------------------------------------

// The empty JSON object, the initial value of free-form option maps.
json::Value empty_json_object();

// A JSON object kept exactly as read or built (member order included);
// anything else is refused as "a map".
struct JsonObject {
  static bool read(json::Value& out, const json::Node& v, json::Reader& r);
  static void write(const json::Value& v, json::Writer& w) { w.value(*v); }
};

// A value held in its own allocation with value semantics: copies copy the
// value, == compares it. Lets a record hold another record of its own kind.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace tavik::proto

namespace tavik::json {

// A boxed value reads and writes as the value it holds; null is refused by
// the value's own reader (a boxed member is never absent once read).
template <class T>
struct Codec<proto::Boxed<T>> {
  static bool read(proto::Boxed<T>& out, const Node& v, Reader& r) {
    return Codec<T>::read(out.emplace(), v, r);
  }
  static void write(const proto::Boxed<T>& x, Writer& w) {
    if (x.has_value())
      Codec<T>::write(*x, w);
    else
      w.null();
  }
};

}  // namespace tavik::json

namespace tavik::proto {

// ---------------------------------------------------------------------------
// Agent settings
// ---------------------------------------------------------------------------

enum class HarnessId : std::uint8_t { Codex, Mock };
constexpr auto json_description(json::tag<HarnessId>) {
  return json::enumeration<HarnessId>("HarnessId", {{HarnessId::Codex, "codex"}, {HarnessId::Mock, "mock"}});
}

enum class ReasoningLevel : std::uint8_t {
  Minimal,
  Low,
  Medium,
  High,
  Xhigh,
  Max,
  Ultra,
  Ultracode,
  Ultrathink
};
constexpr auto json_description(json::tag<ReasoningLevel>) {
  using enum ReasoningLevel;
  return json::enumeration<ReasoningLevel>("ReasoningLevel", {{Minimal, "minimal"},
                                                              {Low, "low"},
                                                              {Medium, "medium"},
                                                              {High, "high"},
                                                              {Xhigh, "xhigh"},
                                                              {Max, "max"},
                                                              {Ultra, "ultra"},
                                                              {Ultracode, "ultracode"},
                                                              {Ultrathink, "ultrathink"}});
}

enum class SandboxLevel : std::uint8_t { ReadOnly, WorkspaceWrite, DangerFullAccess };
constexpr auto json_description(json::tag<SandboxLevel>) {
  using enum SandboxLevel;
  return json::enumeration<SandboxLevel>("SandboxLevel", {{ReadOnly, "read-only"},
                                                          {WorkspaceWrite, "workspace-write"},
                                                          {DangerFullAccess, "danger-full-access"}});
}

enum class AccessMode : std::uint8_t { Supervised, AutoAcceptEdits, Auto, FullAccess };
constexpr auto json_description(json::tag<AccessMode>) {
  using enum AccessMode;
  return json::enumeration<AccessMode>("AccessMode", {{Supervised, "supervised"},
                                                      {AutoAcceptEdits, "auto-accept-edits"},
                                                      {Auto, "auto"},
                                                      {FullAccess, "full-access"}});
}

// When a steering message reaches a running turn (in harness descriptions).
enum class SteeringMode : std::uint8_t { StepBoundary, TurnBoundary };
constexpr auto json_description(json::tag<SteeringMode>) {
  using enum SteeringMode;
  return json::enumeration<SteeringMode>("SteeringMode",
                                         {{StepBoundary, "step-boundary"}, {TurnBoundary, "turn-boundary"}});
}

// The run configuration stored with each chat.
struct ChatConfig {
  HarnessId harness = HarnessId::Codex;
  std::optional<std::string> model;
  std::optional<ReasoningLevel> reasoning;
  json::Value model_options = empty_json_object();
  SandboxLevel sandbox = SandboxLevel::ReadOnly;
  AccessMode access = AccessMode::FullAccess;
  bool plan = false;

  friend bool operator==(const ChatConfig&, const ChatConfig&) = default;

  static constexpr auto json = json::record<ChatConfig>(
      "ChatConfig", json::field<&ChatConfig::harness>("harness"),
      json::field<&ChatConfig::model>("model", json::optional, json::null_when_absent),
      json::field<&ChatConfig::reasoning>("reasoning", json::optional, json::null_when_absent),
      json::field<&ChatConfig::model_options, JsonObject>("modelOptions", json::defaulted),
      json::field<&ChatConfig::sandbox>("sandbox"),
      json::field<&ChatConfig::access>("access", json::defaulted, json::omitted_when_default),
      json::field<&ChatConfig::plan>("plan", json::defaulted, json::omitted_when_false));
};

struct WorktreeSpec {
  std::string repo_path;
  std::string base;
  std::optional<std::string> space_id;

  friend bool operator==(const WorktreeSpec&, const WorktreeSpec&) = default;

  static constexpr auto json = json::record<WorktreeSpec>(
      "WorktreeSpec", json::field<&WorktreeSpec::repo_path>("repoPath"),
      json::field<&WorktreeSpec::base>("base"),
      json::field<&WorktreeSpec::space_id>("spaceId", json::optional_default_none));
};

struct McpHttp {
  std::string url;
  std::map<std::string, std::string> headers;  // byte order of keys; a repeated key keeps the later value

  friend bool operator==(const McpHttp&, const McpHttp&) = default;

  static constexpr auto json =
      json::record<McpHttp>("McpHttp", json::field<&McpHttp::url>("url"),
                            json::field<&McpHttp::headers>("headers", json::defaulted));
};

// An MCP server given to an agent.
struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // byte order of keys; a repeated key keeps the later value
  std::optional<McpHttp> http;

  // Whether the run that gets this server may start helpers only as side
  // chats: TAVIK_SIDE_CHATS_ONLY is exactly "1".
  bool side_chats_only() const;

  friend bool operator==(const McpServer&, const McpServer&) = default;

  static constexpr auto json = json::record<McpServer>(
      "McpServer", json::field<&McpServer::name>("name"), json::field<&McpServer::command>("command"),
      json::field<&McpServer::args>("args", json::defaulted),
      json::field<&McpServer::env>("env", json::defaulted),
      json::field<&McpServer::http>("http", json::optional_default_none));
};

// An access mode that is either given or absent: null is refused like any
// value that names no mode, so absence is only ever a key left out.
struct GivenAccess {
  static bool read(std::optional<AccessMode>& out, const json::Node& v, json::Reader& r);
  static void write(const std::optional<AccessMode>& access, json::Writer& w);
};

// Everything a harness needs to run one turn of an agent.
struct RunRequest {
  std::string prompt;
  std::optional<HarnessId> harness;
  std::optional<std::string> model;
  std::optional<ReasoningLevel> reasoning;
  json::Value model_options = empty_json_object();
  std::string cwd;
  SandboxLevel sandbox = SandboxLevel::ReadOnly;
  bool auto_approve = false;
  // None when the request leaves it out, so that a run started for an agent
  // can take the target chat's own mode; a person's run takes full access
  // (access_or_default).
  std::optional<AccessMode> access;
  bool plan = false;
  std::optional<std::string> resume;
  std::vector<std::string> attachments;
  std::optional<WorktreeSpec> worktree;
  std::optional<McpServer> mcp;
  std::vector<McpServer> extra_mcp;
  std::optional<std::string> developer_instructions;
  // The run's own environment variables, filled by the sessions engine for
  // each run; not part of the request's JSON form.
  std::map<std::string, std::string> env;

  AccessMode access_or_default() const { return access.value_or(AccessMode::FullAccess); }

  friend bool operator==(const RunRequest&, const RunRequest&) = default;

  // Written unless it is absent or full access: full access is what a reader
  // takes a left-out key to mean.
  static bool access_written(const void* self) {
    const auto& access = static_cast<const RunRequest*>(self)->access;
    return access && *access != AccessMode::FullAccess;
  }

  static constexpr auto json = json::record<RunRequest>(
      "RunRequest", json::field<&RunRequest::prompt>("prompt"),
      json::field<&RunRequest::harness>("harness", json::optional_default_none),
      json::field<&RunRequest::model>("model", json::optional, json::null_when_absent),
      json::field<&RunRequest::reasoning>("reasoning", json::optional, json::null_when_absent),
      json::field<&RunRequest::model_options, JsonObject>("modelOptions", json::defaulted),
      json::field<&RunRequest::cwd>("cwd"), json::field<&RunRequest::sandbox>("sandbox"),
      json::field<&RunRequest::auto_approve>("autoApprove", json::defaulted),
      [] {
        auto f = json::field<&RunRequest::access, GivenAccess>("access", json::defaulted);
        f.emitted = &RunRequest::access_written;
        return f;
      }(),
      json::field<&RunRequest::plan>("plan", json::defaulted, json::omitted_when_false),
      json::field<&RunRequest::resume>("resume", json::optional, json::null_when_absent),
      json::field<&RunRequest::attachments>("attachments", json::defaulted, json::omitted_when_empty),
      json::field<&RunRequest::worktree>("worktree", json::optional_default_none),
      json::field<&RunRequest::mcp>("mcp", json::optional_default_none),
      json::field<&RunRequest::extra_mcp>("extraMcp", json::defaulted, json::omitted_when_empty),
      json::field<&RunRequest::developer_instructions>("developerInstructions", json::optional_default_none));
};

// The part of a finished command's output worth keeping in a tool result: at
// most the last kCommandOutputCap bytes, starting on a character boundary.
// Empty output gives none.
inline constexpr std::size_t kCommandOutputCap = 32 * 1024;
std::optional<std::string> command_output_cap(std::string_view output);

// ---------------------------------------------------------------------------
// Model catalogue
// ---------------------------------------------------------------------------

struct ModelProvider {
  std::string id;
  std::string name;

  friend bool operator==(const ModelProvider&, const ModelProvider&) = default;

  static constexpr auto json = json::record<ModelProvider>(
      "ModelProvider", json::field<&ModelProvider::id>("id"), json::field<&ModelProvider::name>("name"));
};

struct ModelOptionChoice {
  std::string id;
  std::string label;

  friend bool operator==(const ModelOptionChoice&, const ModelOptionChoice&) = default;

  static constexpr auto json =
      json::record<ModelOptionChoice>("ModelOptionChoice", json::field<&ModelOptionChoice::id>("id"),
                                      json::field<&ModelOptionChoice::label>("label"));
};

struct ModelOption {
  std::string id;  // the option's key in `modelOptions`
  std::string label;
  std::vector<ModelOptionChoice> choices;
  std::string default_choice;

  friend bool operator==(const ModelOption&, const ModelOption&) = default;

  static constexpr auto json = json::record<ModelOption>(
      "ModelOption", json::field<&ModelOption::id>("id"), json::field<&ModelOption::label>("label"),
      json::field<&ModelOption::choices>("choices"),
      json::field<&ModelOption::default_choice>("defaultChoice"));
};

struct Model {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::optional<ModelProvider> provider;
  std::vector<ReasoningLevel> reasoning_levels;
  std::vector<ModelOption> options;
  bool is_default = false;  // the harness's default model
  std::optional<std::uint32_t> estimated_tokens_per_sec;

  friend bool operator==(const Model&, const Model&) = default;

  static constexpr auto json = json::record<Model>(
      "Model", json::field<&Model::id>("id"), json::field<&Model::label>("label"),
      json::field<&Model::description>("description", json::optional_default_none),
      json::field<&Model::provider>("provider", json::optional_default_none),
      json::field<&Model::reasoning_levels>("reasoningLevels", json::defaulted),
      json::field<&Model::options>("options", json::defaulted),
      json::field<&Model::is_default>("default", json::defaulted, json::omitted_when_false),
      json::field<&Model::estimated_tokens_per_sec>("estimatedTokensPerSec", json::optional_default_none));
};

// An agent harness as clients see it in the engine's harness list.
struct HarnessInfo {
  HarnessId id = HarnessId::Codex;
  std::string name;
  bool supports_steering = false;
  SteeringMode steering_mode = SteeringMode::TurnBoundary;
  std::vector<ReasoningLevel> reasoning_levels;
  bool installed = true;
  std::optional<bool> enabled;  // none: the settings did not say
  std::vector<AccessMode> access_modes;
  bool supports_plan = false;
  // Whether the device has an active account of this harness; never in the
  // JSON form. None until the accounts have been read (set_active_accounts).
  std::optional<bool> has_active_account;

  friend bool operator==(const HarnessInfo&, const HarnessInfo&) = default;

  static constexpr auto json = json::record<HarnessInfo>(
      "HarnessInfo", json::field<&HarnessInfo::id>("id"), json::field<&HarnessInfo::name>("name"),
      json::field<&HarnessInfo::supports_steering>("supportsSteering", json::defaulted),
      json::field<&HarnessInfo::steering_mode>("steeringMode", json::defaulted),
      json::field<&HarnessInfo::reasoning_levels>("reasoningLevels", json::defaulted),
      json::field<&HarnessInfo::installed>("installed", json::defaulted),
      json::field<&HarnessInfo::enabled>("enabled", json::optional_default_none),
      json::field<&HarnessInfo::access_modes>("accessModes", json::defaulted, json::omitted_when_empty),
      json::field<&HarnessInfo::supports_plan>("supportsPlan", json::defaulted, json::omitted_when_false));
};

// A harness as the engine lists it: the description clients read, and two
// keys only the desktop application uses (clients skip them). Written only.
struct HarnessDescription {
  HarnessInfo harness;
  bool can_install = false;
  std::optional<std::string> icon;

  friend bool operator==(const HarnessDescription&, const HarnessDescription&) = default;

  // The description's keys in order, `canInstall` right after `installed`
  // and `icon` last when set.
  void write(json::Writer& w) const;
};

}  // namespace tavik::proto

namespace tavik::json {

// Written only: json::to_value / to_text of a description or a list of them.
template <>
struct Codec<proto::HarnessDescription> {
  static void write(const proto::HarnessDescription& d, Writer& w) { d.write(w); }
};

}  // namespace tavik::json

namespace tavik::proto {

// ---------------------------------------------------------------------------
// Tool calls and questions to the person
// ---------------------------------------------------------------------------

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };
constexpr auto json_description(json::tag<TodoStatus>) {
  using enum TodoStatus;
  return json::enumeration<TodoStatus>(
      "TodoStatus", {{Pending, "pending"}, {InProgress, "inProgress"}, {Completed, "completed"}});
}

// A todo status that only a name or {"name": null} spells; the status of a
// todo item is read leniently, and anything else (an index, {"name": {}})
// must not pass for one.
struct StrictTodoStatus {
  static bool read(TodoStatus& out, const json::Node& v, json::Reader& r);
  static void write(TodoStatus s, json::Writer& w) { json::Codec<TodoStatus>::write(s, w); }
};

struct TodoItem {
  std::string text;
  bool done = false;  // what progress counts
  std::optional<TodoStatus> status;

  friend bool operator==(const TodoItem&, const TodoItem&) = default;

  static constexpr auto json = json::record<TodoItem>(
      "TodoItem", json::field<&TodoItem::text>("text"), json::field<&TodoItem::done>("done"),
      json::field<&TodoItem::status, StrictTodoStatus>("status", json::lenient, json::omitted_when_absent));
};

// One tool invocation of an agent. The call's identifier travels beside it.
struct ToolCall {
  struct Exec {
    std::string command;
    friend bool operator==(const Exec&, const Exec&) = default;
    static constexpr auto json = json::record<Exec>("Exec", json::field<&Exec::command>("command"));
  };
  struct ReadFile {
    std::string path;
    friend bool operator==(const ReadFile&, const ReadFile&) = default;
    static constexpr auto json = json::record<ReadFile>("ReadFile", json::field<&ReadFile::path>("path"));
  };
  struct WriteFile {
    std::string path;
    std::optional<std::string> content;
    friend bool operator==(const WriteFile&, const WriteFile&) = default;
    static constexpr auto json =
        json::record<WriteFile>("WriteFile", json::field<&WriteFile::path>("path"),
                                json::field<&WriteFile::content>("content", json::optional));
  };
  struct EditFile {
    std::string path;
    std::optional<std::string> old_string;
    std::optional<std::string> new_string;
    friend bool operator==(const EditFile&, const EditFile&) = default;
    static constexpr auto json =
        json::record<EditFile>("EditFile", json::field<&EditFile::path>("path"),
                               json::field<&EditFile::old_string>("old_string", json::optional),
                               json::field<&EditFile::new_string>("new_string", json::optional));
  };
  struct ApplyPatch {
    std::optional<std::string> path;  // only when the patch touches exactly one file
    friend bool operator==(const ApplyPatch&, const ApplyPatch&) = default;
    static constexpr auto json =
        json::record<ApplyPatch>("ApplyPatch", json::field<&ApplyPatch::path>("path", json::optional));
  };
  struct Search {
    std::string pattern;
    std::optional<std::string> path;
    friend bool operator==(const Search&, const Search&) = default;
    static constexpr auto json = json::record<Search>("Search", json::field<&Search::pattern>("pattern"),
                                                      json::field<&Search::path>("path", json::optional));
  };
  struct Glob {
    std::string pattern;
    friend bool operator==(const Glob&, const Glob&) = default;
    static constexpr auto json = json::record<Glob>("Glob", json::field<&Glob::pattern>("pattern"));
  };
  struct WebFetch {
    std::string url;
    std::optional<std::string> prompt;
    friend bool operator==(const WebFetch&, const WebFetch&) = default;
    static constexpr auto json =
        json::record<WebFetch>("WebFetch", json::field<&WebFetch::url>("url"),
                               json::field<&WebFetch::prompt>("prompt", json::optional));
  };
  struct WebSearch {
    std::string query;
    friend bool operator==(const WebSearch&, const WebSearch&) = default;
    static constexpr auto json =
        json::record<WebSearch>("WebSearch", json::field<&WebSearch::query>("query"));
  };
  struct Todo {
    std::vector<TodoItem> items;  // the whole list at that moment
    friend bool operator==(const Todo&, const Todo&) = default;
    static constexpr auto json =
        json::record<Todo>("Todo", json::field<&Todo::items>("items", json::defaulted));
  };
  struct Mcp {
    std::string server;
    std::string tool;
    std::optional<json::Value> input;
    friend bool operator==(const Mcp&, const Mcp&) = default;
    static constexpr auto json =
        json::record<Mcp>("Mcp", json::field<&Mcp::server>("server"), json::field<&Mcp::tool>("tool"),
                          json::field<&Mcp::input>("input", json::optional));
  };
  struct Unknown {
    std::string name;
    std::optional<json::Value> input;
    friend bool operator==(const Unknown&, const Unknown&) = default;
    static constexpr auto json = json::record<Unknown>("Unknown", json::field<&Unknown::name>("name"),
                                                       json::field<&Unknown::input>("input", json::optional));
  };

  std::variant<Exec, ReadFile, WriteFile, EditFile, ApplyPatch, Search, Glob, WebFetch, WebSearch, Todo, Mcp,
               Unknown>
      value;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;

  static constexpr auto json = json::internally_tagged<&ToolCall::value>(
      "ToolCall", "kind", json::struct_variant<Exec>("exec", "Exec"),
      json::struct_variant<ReadFile>("readFile", "ReadFile"),
      json::struct_variant<WriteFile>("writeFile", "WriteFile"),
      json::struct_variant<EditFile>("editFile", "EditFile"),
      json::struct_variant<ApplyPatch>("applyPatch", "ApplyPatch"),
      json::struct_variant<Search>("search", "Search"), json::struct_variant<Glob>("glob", "Glob"),
      json::struct_variant<WebFetch>("webFetch", "WebFetch"),
      json::struct_variant<WebSearch>("webSearch", "WebSearch"), json::struct_variant<Todo>("todo", "Todo"),
      json::struct_variant<Mcp>("mcp", "Mcp"), json::struct_variant<Unknown>("unknown", "Unknown"));
};

enum class ToolReviewStatus : std::uint8_t { Reviewing, Approved, Denied, TimedOut };
constexpr auto json_description(json::tag<ToolReviewStatus>) {
  using enum ToolReviewStatus;
  return json::enumeration<ToolReviewStatus>(
      "ToolReviewStatus",
      {{Reviewing, "reviewing"}, {Approved, "approved"}, {Denied, "denied"}, {TimedOut, "timed-out"}});
}

// The verdict of an automatic reviewer on one tool call.
struct ToolReview {
  ToolReviewStatus status = ToolReviewStatus::Reviewing;
  std::optional<std::string> risk;
  std::optional<std::string> reason;

  friend bool operator==(const ToolReview&, const ToolReview&) = default;

  static constexpr auto json =
      json::record<ToolReview>("ToolReview", json::field<&ToolReview::status>("status"),
                               json::field<&ToolReview::risk>("risk", json::optional_default_none),
                               json::field<&ToolReview::reason>("reason", json::optional_default_none));
};

// The change one tool call made to one file.
struct ToolDiff {
  std::string path;
  std::optional<std::string> old_text;  // none for a new file; distinct from an empty text
  std::string new_text;

  friend bool operator==(const ToolDiff&, const ToolDiff&) = default;

  static constexpr auto json =
      json::record<ToolDiff>("ToolDiff", json::field<&ToolDiff::path>("path"),
                             json::field<&ToolDiff::old_text>("oldText", json::optional_default_none),
                             json::field<&ToolDiff::new_text>("newText"));
};

// A question an agent puts to the person. An option is its label.
struct UserInputQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<std::string> options;
  bool multi_select = false;
  std::optional<std::string> prefill;
  bool multiline = false;
  // The answer is a secret (a password, a token): shown and kept masked.
  bool is_secret = false;

  friend bool operator==(const UserInputQuestion&, const UserInputQuestion&) = default;

  static constexpr auto json = json::record<UserInputQuestion>(
      "UserInputQuestion", json::field<&UserInputQuestion::id>("id"),
      json::field<&UserInputQuestion::header>("header"),
      json::field<&UserInputQuestion::question>("question"),
      json::field<&UserInputQuestion::options>("options"),
      json::field<&UserInputQuestion::multi_select>("multiSelect", json::defaulted),
      json::field<&UserInputQuestion::prefill>("prefill", json::optional_default_none),
      json::field<&UserInputQuestion::multiline>("multiline", json::defaulted),
      json::field<&UserInputQuestion::is_secret>("isSecret", json::defaulted, json::omitted_when_false));
};

struct UserInputAnswer {
  std::string question_id;
  std::vector<std::string> labels;  // chosen option labels, or the free text of an open question

  friend bool operator==(const UserInputAnswer&, const UserInputAnswer&) = default;

  static constexpr auto json = json::record<UserInputAnswer>(
      "UserInputAnswer", json::field<&UserInputAnswer::question_id>("questionId"),
      json::field<&UserInputAnswer::labels>("labels"));
};

// What is kept, journaled and shown of the answer to a question marked
// secret; the answer itself goes only to the agent that asked.
inline constexpr std::string_view kSecretAnswer = "[secret answer]";

// `answers` with the labels of each answer to a secret question of
// `questions` replaced by `kSecretAnswer`; the others as they are.
std::vector<UserInputAnswer> masked_answers(std::span<const UserInputQuestion> questions,
                                            std::vector<UserInputAnswer> answers);

// ---------------------------------------------------------------------------
// Agent events
// ---------------------------------------------------------------------------

enum class DoneStatus : std::uint8_t { Completed, Interrupted, Errored };
constexpr auto json_description(json::tag<DoneStatus>) {
  using enum DoneStatus;
  return json::enumeration<DoneStatus>(
      "DoneStatus", {{Completed, "completed"}, {Interrupted, "interrupted"}, {Errored, "errored"}});
}

// A command the agent offers to be typed after a slash.
struct SlashCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;

  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;

  static constexpr auto json = json::record<SlashCommand>(
      "SlashCommand", json::field<&SlashCommand::name>("name"),
      json::field<&SlashCommand::description>("description", json::defaulted),
      json::field<&SlashCommand::input_hint>("inputHint", json::optional_default_none));
};

// A used fraction as JSON: a number, or null for one that is not finite.
// The writer puts null where a value is NaN or infinite, so null must read
// back (as NaN) for every journal line the engine wrote to stay readable.
struct UsedFraction {
  static bool read(float& out, const json::Node& v, json::Reader& r);
  // The shortest decimal that reads back as the same 32-bit value (0.1, not
  // the digits of its 64-bit widening).
  static void write(float f, json::Writer& w);
};

// One usage window (rate limit) of the agent account.
struct AgentUsageWindow {
  std::string label;
  float used_fraction = 0;  // 0 to 1; NaN when the harness gave no usable figure
  std::optional<base::Timestamp> resets_at;

  friend bool operator==(const AgentUsageWindow&, const AgentUsageWindow&) = default;

  static constexpr auto json = json::record<AgentUsageWindow>(
      "AgentUsageWindow", json::field<&AgentUsageWindow::label>("label"),
      json::field<&AgentUsageWindow::used_fraction, UsedFraction>("usedFraction"),
      json::field<&AgentUsageWindow::resets_at>("resetsAt", json::optional, json::null_when_absent));
};

// ---------------------------------------------------------------------------
// Agent accounts
// ---------------------------------------------------------------------------

enum class AgentAuthKind : std::uint8_t { OAuth, ApiKey };
constexpr auto json_description(json::tag<AgentAuthKind>) {
  return json::enumeration<AgentAuthKind>("AgentAuthKind",
                                          {{AgentAuthKind::OAuth, "oauth"}, {AgentAuthKind::ApiKey, "api-key"}});
}

// A credit that resets a Codex plan's usage.
struct CodexResetCredit {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::optional<base::Timestamp> expires_at;

  friend bool operator==(const CodexResetCredit&, const CodexResetCredit&) = default;

  static constexpr auto json = json::record<CodexResetCredit>(
      "CodexResetCredit", json::field<&CodexResetCredit::id>("id"),
      json::field<&CodexResetCredit::title>("title"),
      json::field<&CodexResetCredit::description>("description", json::optional, json::null_when_absent),
      json::field<&CodexResetCredit::expires_at>("expiresAt", json::optional, json::null_when_absent));
};

struct CodexResetCredits {
  std::uint64_t available_count = 0;
  std::vector<CodexResetCredit> credits;

  friend bool operator==(const CodexResetCredits&, const CodexResetCredits&) = default;

  static constexpr auto json = json::record<CodexResetCredits>(
      "CodexResetCredits", json::field<&CodexResetCredits::available_count>("availableCount"),
      json::field<&CodexResetCredits::credits>("credits"));
};

// An account through which a harness reaches its model provider.
struct AgentAccount {
  std::string id;
  HarnessId harness = HarnessId::Codex;
  std::optional<std::string> email;
  std::optional<std::string> plan_label;
  bool active = false;  // the account the harness uses now
  std::vector<AgentUsageWindow> usage_windows;
  std::optional<std::int64_t> usage_fetched_at;  // passed through as given
  std::optional<std::string> usage_error;
  std::optional<CodexResetCredits> codex_reset_credits;
  std::optional<std::string> display_name;
  std::optional<std::string> organization;
  std::optional<AgentAuthKind> auth_kind;
  bool switchable = false;
  std::optional<std::int64_t> saved_at;  // passed through as given
  std::optional<std::string> provider;

  friend bool operator==(const AgentAccount&, const AgentAccount&) = default;

  static constexpr auto json = json::record<AgentAccount>(
      "AgentAccount", json::field<&AgentAccount::id>("id"), json::field<&AgentAccount::harness>("harness"),
      json::field<&AgentAccount::email>("email", json::optional, json::null_when_absent),
      json::field<&AgentAccount::plan_label>("planLabel", json::optional, json::null_when_absent),
      json::field<&AgentAccount::active>("active"),
      json::field<&AgentAccount::usage_windows>("usageWindows", json::defaulted),
      json::field<&AgentAccount::usage_fetched_at>("usageFetchedAt", json::optional_default_none),
      json::field<&AgentAccount::usage_error>("usageError", json::optional_default_none),
      json::field<&AgentAccount::codex_reset_credits>("codexResetCredits", json::optional_default_none),
      json::field<&AgentAccount::display_name>("displayName", json::optional_default_none),
      json::field<&AgentAccount::organization>("organization", json::optional_default_none),
      json::field<&AgentAccount::auth_kind>("authKind", json::optional_default_none),
      json::field<&AgentAccount::switchable>("switchable", json::defaulted),
      json::field<&AgentAccount::saved_at>("savedAt", json::optional_default_none),
      json::field<&AgentAccount::provider>("provider", json::optional_default_none));
};

// A problem met while collecting one harness's accounts.
struct AgentAccountWarning {
  HarnessId harness = HarnessId::Codex;
  std::string message;

  friend bool operator==(const AgentAccountWarning&, const AgentAccountWarning&) = default;

  static constexpr auto json = json::record<AgentAccountWarning>(
      "AgentAccountWarning", json::field<&AgentAccountWarning::harness>("harness"),
      json::field<&AgentAccountWarning::message>("message"));
};

// The device's agent accounts, as the engine lists them.
struct AgentAccountsSnapshot {
  std::vector<AgentAccount> accounts;
  std::vector<AgentAccountWarning> warnings;

  friend bool operator==(const AgentAccountsSnapshot&, const AgentAccountsSnapshot&) = default;

  static constexpr auto json = json::record<AgentAccountsSnapshot>(
      "AgentAccountsSnapshot", json::field<&AgentAccountsSnapshot::accounts>("accounts"),
      json::field<&AgentAccountsSnapshot::warnings>("warnings"));
};

// Marks each harness by whether the snapshot holds an active account of it.
void set_active_accounts(std::vector<HarnessInfo>& harnesses, const AgentAccountsSnapshot& accounts);

struct AgentEvent;

// The variants of AgentEvent, named through it (AgentEvent::TextDelta). They
// stand outside it because a nested class's member initialisers are not
// usable before the enclosing class is complete, and the event's description
// needs its variants default-constructible inside it.
namespace agent_event {

struct SessionStarted {
  HarnessId harness = HarnessId::Codex;
  std::string model;
  std::vector<std::string> tools;
  std::string cwd;
  std::string session_id;  // the harness's own session, the one a later run resumes
  std::string assistant_message_id;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
  static constexpr auto json = json::record<SessionStarted>(
      "SessionStarted", json::field<&SessionStarted::harness>("harness"),
      json::field<&SessionStarted::model>("model"),
      json::field<&SessionStarted::tools>("tools", json::defaulted), json::field<&SessionStarted::cwd>("cwd"),
      json::field<&SessionStarted::session_id>("sessionId"),
      json::field<&SessionStarted::assistant_message_id>("assistantMessageId"));
};
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
  static constexpr auto json = json::record<TextDelta>("TextDelta", json::field<&TextDelta::text>("text"));
};
struct GeneratedImage {
  std::string id;
  std::string path;
  std::string name;
  std::string mime_type;
  friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
  static constexpr auto json = json::record<GeneratedImage>(
      "GeneratedImage", json::field<&GeneratedImage::id>("id"), json::field<&GeneratedImage::path>("path"),
      json::field<&GeneratedImage::name>("name"), json::field<&GeneratedImage::mime_type>("mimeType"));
};
struct Visual {
  std::string id;
  std::string path;
  std::string title;
  friend bool operator==(const Visual&, const Visual&) = default;
  static constexpr auto json =
      json::record<Visual>("Visual", json::field<&Visual::id>("id"), json::field<&Visual::path>("path"),
                           json::field<&Visual::title>("title"));
};
struct ReasoningDelta {
  std::string text;
  friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
  static constexpr auto json =
      json::record<ReasoningDelta>("ReasoningDelta", json::field<&ReasoningDelta::text>("text"));
};
struct AssistantMessageCompleted {
  std::string assistant_message_id;
  friend bool operator==(const AssistantMessageCompleted&, const AssistantMessageCompleted&) = default;
  static constexpr auto json = json::record<AssistantMessageCompleted>(
      "AssistantMessageCompleted",
      json::field<&AssistantMessageCompleted::assistant_message_id>("assistantMessageId"));
};
struct ToolCall {
  std::string id;
  proto::ToolCall call;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
  static constexpr auto json = json::record<ToolCall>("ToolCall", json::field<&ToolCall::id>("id"),
                                                      json::field<&ToolCall::call>("call"));
};
// An image a tool result carries: its media type and its bytes in base64,
// or, once the engine stored it, the stored image's reference.
struct ToolResultImage {
  std::string media_type;
  std::string data;
  friend bool operator==(const ToolResultImage&, const ToolResultImage&) = default;
};
struct ToolResult {
  std::string id;
  bool is_error = false;
  std::optional<std::string> output;
  std::optional<ToolDiff> diff;
  std::vector<std::string> preview_paths;
  std::optional<std::int32_t> exit_code;
  // Kept in memory only: no part of the JSON form (read as none, never
  // written).
  std::vector<ToolResultImage> images;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
  static constexpr auto json = json::record<ToolResult>(
      "ToolResult", json::field<&ToolResult::id>("id"), json::field<&ToolResult::is_error>("isError"),
      json::field<&ToolResult::output>("output", json::optional_default_none),
      json::field<&ToolResult::diff>("diff", json::optional_default_none),
      json::field<&ToolResult::preview_paths>("previewPaths", json::defaulted, json::omitted_when_empty),
      json::field<&ToolResult::exit_code>("exitCode", json::optional_default_none));
};
struct ToolReviewed {
  std::string id;
  ToolReview review;
  friend bool operator==(const ToolReviewed&, const ToolReviewed&) = default;
  static constexpr auto json = json::record<ToolReviewed>(
      "ToolReviewed", json::field<&ToolReviewed::id>("id"), json::field<&ToolReviewed::review>("review"));
};
struct ContextUsage {
  std::optional<std::uint64_t> tokens;  // none is distinct from 0
  std::optional<std::uint64_t> window;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
  static constexpr auto json = json::record<ContextUsage>(
      "ContextUsage", json::field<&ContextUsage::tokens>("tokens", json::optional, json::null_when_absent),
      json::field<&ContextUsage::window>("window", json::optional, json::null_when_absent));
};
struct PlanUsage {
  std::vector<AgentUsageWindow> windows;
  std::optional<std::string> plan_label;
  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
  static constexpr auto json =
      json::record<PlanUsage>("PlanUsage", json::field<&PlanUsage::windows>("windows"),
                              json::field<&PlanUsage::plan_label>("planLabel", json::optional_default_none));
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
  static constexpr auto json = json::record<Usage>("Usage", json::field<&Usage::input_tokens>("inputTokens"),
                                                   json::field<&Usage::output_tokens>("outputTokens"));
};
struct AvailableCommands {
  std::vector<SlashCommand> commands;
  friend bool operator==(const AvailableCommands&, const AvailableCommands&) = default;
  static constexpr auto json = json::record<AvailableCommands>(
      "AvailableCommands", json::field<&AvailableCommands::commands>("commands"));
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto json = json::record<Error>("Error", json::field<&Error::message>("message"));
};
struct InputRequested {
  std::string request_id;
  std::vector<UserInputQuestion> questions;
  friend bool operator==(const InputRequested&, const InputRequested&) = default;
  static constexpr auto json =
      json::record<InputRequested>("InputRequested", json::field<&InputRequested::request_id>("requestId"),
                                   json::field<&InputRequested::questions>("questions"));
};
struct InputResolved {
  std::string request_id;
  std::optional<std::vector<UserInputAnswer>> answers;  // none: ended without answers
  friend bool operator==(const InputResolved&, const InputResolved&) = default;
  static constexpr auto json = json::record<InputResolved>(
      "InputResolved", json::field<&InputResolved::request_id>("requestId"),
      json::field<&InputResolved::answers>("answers", json::optional_default_none));
};
struct Steered {
  std::optional<std::string> assistant_message_id;       // keeps the output so far
  std::optional<std::string> next_assistant_message_id;  // receives what follows
  friend bool operator==(const Steered&, const Steered&) = default;
  static constexpr auto json =
      json::record<Steered>("Steered",
                            json::field<&Steered::assistant_message_id>("assistantMessageId", json::optional,
                                                                        json::null_when_absent),
                            json::field<&Steered::next_assistant_message_id>(
                                "nextAssistantMessageId", json::optional, json::null_when_absent));
};
struct Done {
  DoneStatus status = DoneStatus::Completed;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  friend bool operator==(const Done&, const Done&) = default;
  static constexpr auto json =
      json::record<Done>("Done", json::field<&Done::status>("status"),
                         json::field<&Done::result>("result", json::optional, json::null_when_absent),
                         json::field<&Done::error>("error", json::optional, json::null_when_absent),
                         json::field<&Done::session_id>("sessionId", json::optional, json::null_when_absent));
};
struct UserMessage {
  std::string text;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
  static constexpr auto json =
      json::record<UserMessage>("UserMessage", json::field<&UserMessage::text>("text"));
};
// An event of a child agent started by the parent's tool call.
struct Subagent {
  std::string parent_tool_use_id;
  Boxed<AgentEvent> event;
  friend bool operator==(const Subagent&, const Subagent&) = default;
  static constexpr auto json =
      json::record<Subagent>("Subagent", json::field<&Subagent::parent_tool_use_id>("parentToolUseId"),
                             json::field<&Subagent::event>("event"));
};

}  // namespace agent_event

// What a harness reports while a turn runs; every harness speaks it.
struct AgentEvent {
  using SessionStarted = agent_event::SessionStarted;
  using TextDelta = agent_event::TextDelta;
  using GeneratedImage = agent_event::GeneratedImage;
  using Visual = agent_event::Visual;
  using ReasoningDelta = agent_event::ReasoningDelta;
  using AssistantMessageCompleted = agent_event::AssistantMessageCompleted;
  using ToolCall = agent_event::ToolCall;
  using ToolResult = agent_event::ToolResult;
  using ToolReviewed = agent_event::ToolReviewed;
  using ContextUsage = agent_event::ContextUsage;
  using PlanUsage = agent_event::PlanUsage;
  using Usage = agent_event::Usage;
  using AvailableCommands = agent_event::AvailableCommands;
  using Error = agent_event::Error;
  using InputRequested = agent_event::InputRequested;
  using InputResolved = agent_event::InputResolved;
  using Steered = agent_event::Steered;
  using Done = agent_event::Done;
  using UserMessage = agent_event::UserMessage;
  using Subagent = agent_event::Subagent;

  std::variant<SessionStarted, TextDelta, GeneratedImage, Visual, ReasoningDelta, AssistantMessageCompleted,
               ToolCall, ToolResult, ToolReviewed, ContextUsage, PlanUsage, Usage, AvailableCommands, Error,
               InputRequested, InputResolved, Steered, Done, UserMessage, Subagent>
      value;

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;

  static constexpr auto json = json::internally_tagged<&AgentEvent::value>(
      "AgentEvent", "type", json::struct_variant<SessionStarted>("sessionStarted", "SessionStarted"),
      json::struct_variant<TextDelta>("textDelta", "TextDelta"),
      json::struct_variant<GeneratedImage>("generatedImage", "GeneratedImage"),
      json::struct_variant<Visual>("visual", "Visual"),
      json::struct_variant<ReasoningDelta>("reasoningDelta", "ReasoningDelta"),
      json::struct_variant<AssistantMessageCompleted>("assistantMessageCompleted",
                                                      "AssistantMessageCompleted"),
      json::struct_variant<ToolCall>("toolCall", "ToolCall"),
      json::struct_variant<ToolResult>("toolResult", "ToolResult"),
      json::struct_variant<ToolReviewed>("toolReviewed", "ToolReviewed"),
      json::struct_variant<ContextUsage>("contextUsage", "ContextUsage"),
      json::struct_variant<PlanUsage>("planUsage", "PlanUsage"),
      json::struct_variant<Usage>("usage", "Usage"),
      json::struct_variant<AvailableCommands>("availableCommands", "AvailableCommands"),
      json::struct_variant<Error>("error", "Error"),
      json::struct_variant<InputRequested>("inputRequested", "InputRequested"),
      json::struct_variant<InputResolved>("inputResolved", "InputResolved"),
      json::struct_variant<Steered>("steered", "Steered"), json::struct_variant<Done>("done", "Done"),
      json::struct_variant<UserMessage>("userMessage", "UserMessage"),
      json::struct_variant<Subagent>("subagent", "Subagent"));

  // A run journal line's event, from JSON text: the tag must be a name, and
  // failures carry their position.
  [[nodiscard]] static std::expected<AgentEvent, json::Error> read_json(std::string_view text);
  // An event from a buffered copy (a subagent's nested event is read this
  // way): the tag may also be the variant's index.
  [[nodiscard]] static std::expected<AgentEvent, json::Error> read_buffered(const json::Node& value);
  // Appends the event as compact JSON text, "type" first.
  void write_json(std::string& out) const;
};

// A chat's open request for input, as the engine publishes it.
struct PendingInput {
  std::string request_id;
  std::vector<UserInputQuestion> questions;

  friend bool operator==(const PendingInput&, const PendingInput&) = default;

  static constexpr auto json =
      json::record<PendingInput>("PendingInput", json::field<&PendingInput::request_id>("requestId"),
                                 json::field<&PendingInput::questions>("questions"));
};

}  // namespace tavik::proto
