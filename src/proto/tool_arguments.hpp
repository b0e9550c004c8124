#pragma once
// Argument records of the agents' tools. A tool call carries its arguments
// as one JSON value; before a tool does anything it reads that value into its
// record here, and a value that does not read ends the call with
// "invalid arguments: <why>" without the tool running at all.
//
// The keys are lower case with underscores (`task_ids`, `timeout_secs`,
// `question_id`), unlike the camel-case records the engine speaks, and there
// are no aliases: `taskIds` is an unknown key here and is skipped like any
// other. Names the tools check afterwards (harness, reasoning, sandbox,
// access, send mode) are read as any string, so a bad name fails with the
// tool's own words rather than a read failure. Nothing writes these records
// back; their writers exist only because every described record has one.
//
//   auto args = proto::read_tool_arguments<proto::SendArgs>(arguments);
//   if (!args) return fail(args.error().display());   // "invalid arguments: missing field `text`"
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "proto/entities.hpp"
#include "proto/unicode.hpp"

namespace tavik::proto {

// A JSON value kept exactly as given, repeated keys included, so that a batch
// request read later is refused for a repeated key as the same request given
// alone would be.
struct UnreadValue {
  static bool read(json::Value& out, const json::Node& v, json::Reader&) {
    out = json::Value::copy_of(v);
    return true;
  }
  static void write(const json::Value& v, json::Writer& w) { w.value(*v); }
};

struct ShowImageArgs {
  std::string path;  // absolute, or relative to the agent's working directory

  friend bool operator==(const ShowImageArgs&, const ShowImageArgs&) = default;
  static constexpr auto json =
      json::record<ShowImageArgs>("ShowImageArgs", json::field<&ShowImageArgs::path>("path"));
};

struct WaitOnBackgroundArgs {
  std::vector<std::string> task_ids;
  std::optional<bool> waiting;  // false takes the marks back; none: the tool's default (true)

  friend bool operator==(const WaitOnBackgroundArgs&, const WaitOnBackgroundArgs&) = default;
  static constexpr auto json = json::record<WaitOnBackgroundArgs>(
      "WaitOnBackgroundArgs", json::field<&WaitOnBackgroundArgs::task_ids>("task_ids"),
      json::field<&WaitOnBackgroundArgs::waiting>("waiting", json::optional_default_none));
};

struct ShowVisualArgs {
  std::string script;
  std::string title;
  std::map<std::string, std::string> assets;  // the script's name for a file -> its path

  friend bool operator==(const ShowVisualArgs&, const ShowVisualArgs&) = default;
  static constexpr auto json =
      json::record<ShowVisualArgs>("ShowVisualArgs", json::field<&ShowVisualArgs::script>("script"),
                                   json::field<&ShowVisualArgs::title>("title"),
                                   json::field<&ShowVisualArgs::assets>("assets", json::defaulted));
};

// The requests of a batch tool, each read on its own later (read_batch_request).
struct BatchArgs {
  std::vector<json::Value> requests;

  friend bool operator==(const BatchArgs&, const BatchArgs&) = default;
  static constexpr auto json =
      json::record<BatchArgs>("BatchArgs", json::field<&BatchArgs::requests, UnreadValue>("requests"));
};

struct ChatArgs {
  std::string chat;  // id, unique id prefix, or exact title

  friend bool operator==(const ChatArgs&, const ChatArgs&) = default;
  static constexpr auto json = json::record<ChatArgs>("ChatArgs", json::field<&ChatArgs::chat>("chat"));
};

struct ListModelsArgs {
  std::string harness;
  std::optional<std::string> device;  // none: the engine's own device

  friend bool operator==(const ListModelsArgs&, const ListModelsArgs&) = default;
  static constexpr auto json =
      json::record<ListModelsArgs>("ListModelsArgs", json::field<&ListModelsArgs::harness>("harness"),
                                   json::field<&ListModelsArgs::device>("device", json::optional));
};

struct ListChatsArgs {
  std::optional<std::string> project;
  std::optional<std::string> device;
  bool include_archived = false;
  std::optional<std::string> parent;
  std::optional<std::uint64_t> limit;

  friend bool operator==(const ListChatsArgs&, const ListChatsArgs&) = default;
  static constexpr auto json = json::record<ListChatsArgs>(
      "ListChatsArgs", json::field<&ListChatsArgs::project>("project", json::optional),
      json::field<&ListChatsArgs::device>("device", json::optional),
      json::field<&ListChatsArgs::include_archived>("include_archived", json::defaulted),
      json::field<&ListChatsArgs::parent>("parent", json::optional),
      json::field<&ListChatsArgs::limit, json::Usize>("limit", json::optional));
};

// DeviceArgs and ListArgs read alike; only their names in failures differ.
struct DeviceArgs {
  std::optional<std::string> device;  // none: the tool's default

  friend bool operator==(const DeviceArgs&, const DeviceArgs&) = default;
  static constexpr auto json =
      json::record<DeviceArgs>("DeviceArgs", json::field<&DeviceArgs::device>("device", json::optional));
};

struct ListArgs {
  std::optional<std::string> device;

  friend bool operator==(const ListArgs&, const ListArgs&) = default;
  static constexpr auto json =
      json::record<ListArgs>("ListArgs", json::field<&ListArgs::device>("device", json::optional));
};

struct CreateChatArgs {
  std::optional<ChatKind> kind;  // none: a subagent under a parent or origin chat, else a chat
  std::optional<std::string> project;
  std::optional<std::string> device;
  std::optional<std::string> parent;  // none: the calling chat
  std::optional<std::string> harness;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> sandbox;
  std::optional<std::string> access;
  bool plan = false;
  std::optional<std::string> title;
  std::optional<std::string> branch;
  std::optional<std::string> cwd;
  bool cloud = false;
  std::optional<std::string> prompt;
  bool wait = false;
  std::optional<std::uint64_t> timeout_secs;

  friend bool operator==(const CreateChatArgs&, const CreateChatArgs&) = default;
  static constexpr auto json = json::record<CreateChatArgs>(
      "CreateChatArgs", json::field<&CreateChatArgs::kind>("kind", json::optional),
      json::field<&CreateChatArgs::project>("project", json::optional),
      json::field<&CreateChatArgs::device>("device", json::optional),
      json::field<&CreateChatArgs::parent>("parent", json::optional),
      json::field<&CreateChatArgs::harness>("harness", json::optional),
      json::field<&CreateChatArgs::model>("model", json::optional),
      json::field<&CreateChatArgs::reasoning>("reasoning", json::optional),
      json::field<&CreateChatArgs::sandbox>("sandbox", json::optional),
      json::field<&CreateChatArgs::access>("access", json::optional),
      json::field<&CreateChatArgs::plan>("plan", json::defaulted),
      json::field<&CreateChatArgs::title>("title", json::optional),
      json::field<&CreateChatArgs::branch>("branch", json::optional),
      json::field<&CreateChatArgs::cwd>("cwd", json::optional),
      json::field<&CreateChatArgs::cloud>("cloud", json::defaulted),
      json::field<&CreateChatArgs::prompt>("prompt", json::optional),
      json::field<&CreateChatArgs::wait>("wait", json::defaulted),
      json::field<&CreateChatArgs::timeout_secs>("timeout_secs", json::optional));
};

struct ReadChatArgs {
  std::string chat;
  std::optional<std::uint64_t> limit;  // counted from the newest message
  std::uint64_t offset = 0;            // newest messages skipped
  bool include_reasoning = false;
  std::optional<bool> include_tools;  // none: the tool's default

  friend bool operator==(const ReadChatArgs&, const ReadChatArgs&) = default;
  static constexpr auto json = json::record<ReadChatArgs>(
      "ReadChatArgs", json::field<&ReadChatArgs::chat>("chat"),
      json::field<&ReadChatArgs::limit, json::Usize>("limit", json::optional),
      json::field<&ReadChatArgs::offset, json::Usize>("offset", json::defaulted),
      json::field<&ReadChatArgs::include_reasoning>("include_reasoning", json::defaulted),
      json::field<&ReadChatArgs::include_tools>("include_tools", json::optional));
};

struct SendArgs {
  std::string chat;
  std::string text;
  std::optional<std::string> mode;  // any name; the tool checks it
  bool wait = false;
  std::optional<std::uint64_t> timeout_secs;

  friend bool operator==(const SendArgs&, const SendArgs&) = default;
  static constexpr auto json = json::record<SendArgs>(
      "SendArgs", json::field<&SendArgs::chat>("chat"), json::field<&SendArgs::text>("text"),
      json::field<&SendArgs::mode>("mode", json::optional),
      json::field<&SendArgs::wait>("wait", json::defaulted),
      json::field<&SendArgs::timeout_secs>("timeout_secs", json::optional));
};

struct WaitArgs {
  std::string chat;
  std::optional<std::uint64_t> timeout_secs;

  friend bool operator==(const WaitArgs&, const WaitArgs&) = default;
  static constexpr auto json =
      json::record<WaitArgs>("WaitArgs", json::field<&WaitArgs::chat>("chat"),
                             json::field<&WaitArgs::timeout_secs>("timeout_secs", json::optional));
};

struct ArchiveArgs {
  std::string chat;
  std::optional<bool> archived;  // false restores; none archives

  friend bool operator==(const ArchiveArgs&, const ArchiveArgs&) = default;
  static constexpr auto json =
      json::record<ArchiveArgs>("ArchiveArgs", json::field<&ArchiveArgs::chat>("chat"),
                                json::field<&ArchiveArgs::archived>("archived", json::optional));
};

struct AnswerArg {
  std::string question_id;
  std::vector<std::string> labels;  // chosen options, or free text for an open question

  friend bool operator==(const AnswerArg&, const AnswerArg&) = default;
  static constexpr auto json =
      json::record<AnswerArg>("AnswerArg", json::field<&AnswerArg::question_id>("question_id"),
                              json::field<&AnswerArg::labels>("labels"));
};

struct RespondArgs {
  std::string chat;
  std::optional<std::string> request_id;  // none: the chat's current pending question
  std::vector<AnswerArg> answers;

  friend bool operator==(const RespondArgs&, const RespondArgs&) = default;
  static constexpr auto json =
      json::record<RespondArgs>("RespondArgs", json::field<&RespondArgs::chat>("chat"),
                                json::field<&RespondArgs::request_id>("request_id", json::optional),
                                json::field<&RespondArgs::answers>("answers", json::defaulted));
};

struct RunArgs {
  std::string command;
  std::optional<std::string> device;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_secs;
  bool background = false;

  friend bool operator==(const RunArgs&, const RunArgs&) = default;
  static constexpr auto json =
      json::record<RunArgs>("RunArgs", json::field<&RunArgs::command>("command"),
                            json::field<&RunArgs::device>("device", json::optional),
                            json::field<&RunArgs::cwd>("cwd", json::optional),
                            json::field<&RunArgs::timeout_secs>("timeout_secs", json::optional),
                            json::field<&RunArgs::background>("background", json::defaulted));
};

struct IdArgs {
  std::string id;  // a background command's id, as run_command gave it

  friend bool operator==(const IdArgs&, const IdArgs&) = default;
  static constexpr auto json = json::record<IdArgs>("IdArgs", json::field<&IdArgs::id>("id"));
};

// ---------------------------------------------------------------------------
// Which tool reads which record
// ---------------------------------------------------------------------------

enum class ToolName : std::uint8_t {
  Whoami,
  ListDevices,
  DeviceStats,
  ListProjects,
  ListHarnesses,
  ListModels,
  ListChats,
  GetChat,
  ReadChat,
  CreateChat,
  CreateChats,
  SendMessage,
  SendMessages,
  ArchiveChat,
  InterruptChat,
  WaitForTurn,
  RespondToInput,
  WaitOnBackground,
  ShowImage,
  ShowVisual,
  RunCommand,
  CommandOutput,
  StopCommand,
  ListCommands,
};

// The tool of that exact name, or none.
std::optional<ToolName> tool_named(std::string_view name);
std::string_view tool_name(ToolName tool);  // "send_message"

// What `whoami` and `list_devices` read: nothing, whatever they are given.
struct NoArguments {
  friend bool operator==(const NoArguments&, const NoArguments&) = default;
};

using ToolArguments =
    std::variant<NoArguments, DeviceArgs, ListModelsArgs, ListChatsArgs, ChatArgs, ReadChatArgs,
                 CreateChatArgs, BatchArgs, SendArgs, ArchiveArgs, WaitArgs, RespondArgs,
                 WaitOnBackgroundArgs, ShowImageArgs, ShowVisualArgs, RunArgs, IdArgs, ListArgs>;

// A tool's arguments that did not read. The tool did nothing.
struct ToolArgumentsError {
  // How many characters of the read's failure are kept: past any failure
  // of our own, which names a field or lists what was expected, so that
  // only a name of the caller's own past all reason is cut.
  static constexpr std::size_t kMessageChars = 1000;

  std::string message;  // the read's own failure: "missing field `chat`"

  std::string display() const { return "invalid arguments: " + message; }
  friend bool operator==(const ToolArgumentsError&, const ToolArgumentsError&) = default;
};

// Reads a call's arguments (an empty object when the call carried none) into
// the record T: an object by key, an array by position, anything else fails.
template <class T>
std::expected<T, ToolArgumentsError> read_tool_arguments(const json::Node& arguments) {
  auto args = json::read_value<T>(arguments);
  // The failure may repeat a name the caller sent: escaped and bounded.
  if (!args)
    return std::unexpected(
        ToolArgumentsError{unicode::echoed_text(args.error().message, ToolArgumentsError::kMessageChars)});
  return std::move(*args);
}

// Reads the arguments of `tool` into the record the tool reads.
std::expected<ToolArguments, ToolArgumentsError> parse_tool_arguments(ToolName tool,
                                                                      const json::Node& arguments);

// One request of `create_chats` (CreateChatArgs) or `send_messages`
// (SendArgs). A request that does not read fails alone, with the read's bare
// failure; the batch's other requests still run.
template <class T>
requires std::same_as<T, CreateChatArgs> || std::same_as<T, SendArgs> std::expected<T, json::Error>
read_batch_request(const json::Value& request) {
  return json::read_value<T>(*request);
}

// ---------------------------------------------------------------------------
// What the tools make of the arguments they read
// ---------------------------------------------------------------------------

// A name a tool refuses: "unknown sandbox: \"wide\"", the text quoted as
// given, with backslash escapes.
struct ToolNameError {
  std::string message;
  std::string display() const { return message; }
  friend bool operator==(const ToolNameError&, const ToolNameError&) = default;
};

// The names of `create_chat`'s harness, reasoning, sandbox and access, each
// matched exactly once white space is taken off both ends. Refused with
// "unknown harness: TEXT", "unknown reasoning level: TEXT", "unknown
// sandbox: TEXT" and "unknown access: TEXT".
std::expected<HarnessId, ToolNameError> accepted_harness(std::string_view given);
std::expected<ReasoningLevel, ToolNameError> accepted_reasoning(std::string_view given);
std::expected<SandboxLevel, ToolNameError> accepted_sandbox(std::string_view given);
std::expected<AccessMode, ToolNameError> accepted_access(std::string_view given);

// How `send_message` delivers a message.
enum class SendMode : std::uint8_t { Auto, Run, Steer, Queue };

// Absent is auto; otherwise exactly "auto", "run", "steer" or "queue", else
// "unknown mode TEXT; expected auto, run, steer, or queue".
std::expected<SendMode, ToolNameError> accepted_send_mode(const std::optional<std::string>& given);

// Limits and waits as the tools apply them: an absent value takes the
// default, a larger one the ceiling, and a list limit of 0 counts as 1.
std::uint64_t chat_list_limit(const ListChatsArgs& args);     // 50, at most 500
std::uint64_t transcript_limit(const ReadChatArgs& args);     // 40, at most 500
std::uint64_t turn_wait_secs(std::optional<std::uint64_t> timeout_secs);  // 600, at most 3600
std::uint64_t command_wait_secs(const RunArgs& args);         // 120, at most 600

// A batch holds 1 to 32 requests, else "requests must contain between 1 and
// 32 items".
std::expected<void, ToolNameError> check_batch_size(const BatchArgs& args);

}  // namespace tavik::proto
