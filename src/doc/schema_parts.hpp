#pragma once
// Transcript records and how they sit inside a session document: message
// entries and their parts, the flat form of a stored part map, the values
// the document stores converted to and from JSON, salvage of damaged stored
// entries, and the joining of continuation entries for display.
//
// Stored layout (one element of the root list "messages"):
//
//   entry map: id, role, createdAt, deviceId, [status], [continuationOf],
//              [durationMs], parts -> list of part maps
//   part map:  id, kind, then the keys of its kind; "text" and "reasoning"
//              are text containers so a streamed answer grows by appends.
//
// A tool part's stored "isError" is what marks it resolved: an unresolved
// call has no such key. An input part is stored under its request id.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "doc/doc_error.hpp"
#include "crdt/doc.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"

namespace tavik::doc {

namespace json = tavik::json;


// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

enum class MessageRole : std::uint8_t { User, Assistant, System };
constexpr auto json_description(json::tag<MessageRole>) {
  using enum MessageRole;
  return json::enumeration<MessageRole>("MessageRole",
                                        {{User, "user"}, {Assistant, "assistant"}, {System, "system"}});
}

enum class MessageStatus : std::uint8_t { Streaming, Complete, Aborted };
constexpr auto json_description(json::tag<MessageStatus>) {
  using enum MessageStatus;
  return json::enumeration<MessageStatus>(
      "MessageStatus", {{Streaming, "streaming"}, {Complete, "complete"}, {Aborted, "aborted"}});
}

enum class SubagentStatus : std::uint8_t { Running, Done, Failed };
constexpr auto json_description(json::tag<SubagentStatus>) {
  using enum SubagentStatus;
  return json::enumeration<SubagentStatus>("SubagentStatus",
                                           {{Running, "running"}, {Done, "done"}, {Failed, "failed"}});
}

// Line counts of one file a tool call changed.
struct ToolDiffStat {
  std::string path;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;

  friend bool operator==(const ToolDiffStat&, const ToolDiffStat&) = default;

  static constexpr auto json = json::record<ToolDiffStat>(
      "ToolDiffStat", json::field<&ToolDiffStat::path>("path"),
      json::field<&ToolDiffStat::additions>("additions"), json::field<&ToolDiffStat::deletions>("deletions"));
};

// The kinds of a transcript part, declared before the union so that their
// member initialisers are usable where the union describes itself.
namespace message_part {

struct Text {
  std::string id;
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
  static constexpr auto json =
      json::record<Text>("Text", json::field<&Text::id>("id"), json::field<&Text::text>("text"));
};
struct Image {
  std::string id;
  std::string path;
  std::string name;
  std::string mime_type;
  friend bool operator==(const Image&, const Image&) = default;
  static constexpr auto json =
      json::record<Image>("Image", json::field<&Image::id>("id"), json::field<&Image::path>("path"),
                          json::field<&Image::name>("name"), json::field<&Image::mime_type>("mimeType"));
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
struct Reasoning {
  std::string id;
  std::string text;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
  static constexpr auto json = json::record<Reasoning>("Reasoning", json::field<&Reasoning::id>("id"),
                                                       json::field<&Reasoning::text>("text"));
};
struct Tool {
  std::string id;
  proto::ToolCall call;
  bool is_error = false;
  bool resolved = false;
  std::optional<std::string> output;
  std::optional<proto::ToolDiff> diff;
  std::optional<std::string> output_ref;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::string> diff_ref;
  std::optional<std::vector<ToolDiffStat>> diff_stats;
  std::optional<std::string> subagent_ref;
  std::optional<SubagentStatus> subagent_status;
  std::optional<std::string> subagent_tail;
  std::vector<std::string> preview_paths;
  std::optional<std::int32_t> exit_code;
  bool output_truncated = false;
  std::optional<std::uint64_t> output_lines;
  std::optional<proto::ToolReview> review;
  friend bool operator==(const Tool&, const Tool&) = default;
  static constexpr auto json = json::record<Tool>(
      "Tool", json::field<&Tool::id>("id"), json::field<&Tool::call>("call"),
      json::field<&Tool::is_error>("isError", json::defaulted),
      json::field<&Tool::resolved>("resolved", json::defaulted),
      json::field<&Tool::output>("output", json::optional_default_none),
      json::field<&Tool::diff>("diff", json::optional_default_none),
      json::field<&Tool::output_ref>("outputRef", json::optional_default_none),
      json::field<&Tool::output_bytes>("outputBytes", json::optional_default_none),
      json::field<&Tool::diff_ref>("diffRef", json::optional_default_none),
      json::field<&Tool::diff_stats>("diffStats", json::optional_default_none),
      json::field<&Tool::subagent_ref>("subagentRef", json::optional_default_none),
      json::field<&Tool::subagent_status>("subagentStatus", json::optional_default_none),
      json::field<&Tool::subagent_tail>("subagentTail", json::optional_default_none),
      json::field<&Tool::preview_paths>("previewPaths", json::defaulted, json::omitted_when_empty),
      json::field<&Tool::exit_code>("exitCode", json::optional_default_none),
      json::field<&Tool::output_truncated>("outputTruncated", json::defaulted, json::omitted_when_false),
      json::field<&Tool::output_lines>("outputLines", json::optional_default_none),
      json::field<&Tool::review>("review", json::optional_default_none));
};
struct Input {
  std::string id;
  std::string request_id;
  std::vector<proto::UserInputQuestion> questions;
  bool resolved = false;
  std::optional<std::vector<proto::UserInputAnswer>> answers;  // none differs from an empty list
  friend bool operator==(const Input&, const Input&) = default;
  static constexpr auto json = json::record<Input>(
      "Input", json::field<&Input::id>("id"), json::field<&Input::request_id>("requestId"),
      json::field<&Input::questions>("questions"), json::field<&Input::resolved>("resolved", json::defaulted),
      json::field<&Input::answers>("answers", json::optional_default_none));
};
struct Error {
  std::string id;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto json =
      json::record<Error>("Error", json::field<&Error::id>("id"), json::field<&Error::message>("message"));
};
struct Fork {
  std::string id;
  std::string source_chat_id;
  std::string source_title;
  friend bool operator==(const Fork&, const Fork&) = default;
  static constexpr auto json = json::record<Fork>("Fork", json::field<&Fork::id>("id"),
                                                  json::field<&Fork::source_chat_id>("sourceChatId"),
                                                  json::field<&Fork::source_title>("sourceTitle"));
};
struct Switch {
  std::string id;
  std::string from;
  std::string to;
  std::optional<std::string> from_harness;
  std::optional<std::string> to_harness;
  friend bool operator==(const Switch&, const Switch&) = default;
  static constexpr auto json =
      json::record<Switch>("Switch", json::field<&Switch::id>("id"), json::field<&Switch::from>("from"),
                           json::field<&Switch::to>("to"),
                           json::field<&Switch::from_harness>("fromHarness", json::optional_default_none),
                           json::field<&Switch::to_harness>("toHarness", json::optional_default_none));
};

}  // namespace message_part

// One piece of a transcript message. Variants in this order; the JSON form
// is an object tagged by "kind".
//
// Most parts are texts and reasoning; the other kinds are boxed (held on the
// heap) so a part takes 72 bytes rather than the size of a tool call. Reach
// a kind through get_if / get / holds / visit, which see through the boxes:
//   if (const MessagePart::Tool* tool = part.get_if<MessagePart::Tool>()) ...
struct MessagePart {
  using Text = message_part::Text;
  using Image = message_part::Image;
  using Visual = message_part::Visual;
  using Reasoning = message_part::Reasoning;
  using Tool = message_part::Tool;
  using Input = message_part::Input;
  using Error = message_part::Error;
  using Fork = message_part::Fork;
  using Switch = message_part::Switch;

  std::variant<Text, json::Box<Image>, json::Box<Visual>, Reasoning, json::Box<Tool>, json::Box<Input>, Error,
               json::Box<Fork>, json::Box<Switch>>
      value;

  // The kind P (Text, Tool, ...) held, whether boxed or not.
  template <class P>
  const P* get_if() const noexcept {
    return json::get_unboxed_if<P>(&value);
  }
  template <class P>
  P* get_if() noexcept {
    return json::get_unboxed_if<P>(&value);
  }
  // As std::get: throws std::bad_variant_access for another kind.
  template <class P>
  const P& get() const {
    return json::get_unboxed<P>(value);
  }
  template <class P>
  P& get() {
    return json::get_unboxed<P>(value);
  }
  template <class P>
  bool holds() const noexcept {
    return json::holds_unboxed<P>(value);
  }
  // std::visit over the kinds, each given as itself (never as its box).
  template <class F>
  decltype(auto) visit(F&& f) const {
    return json::visit_unboxed(std::forward<F>(f), value);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return json::visit_unboxed(std::forward<F>(f), value);
  }

  // The part's id, whatever its kind.
  const std::string& id() const;
  // "text", "image", ... as stored under "kind".
  std::string_view kind() const;

  friend bool operator==(const MessagePart&, const MessagePart&) = default;

  static constexpr auto json = json::internally_tagged<&MessagePart::value>(
      "MessagePart", "kind", json::struct_variant<Text>("text", "Text"),
      json::struct_variant<json::Box<Image>>("image", "Image"),
      json::struct_variant<json::Box<Visual>>("visual", "Visual"),
      json::struct_variant<Reasoning>("reasoning", "Reasoning"),
      json::struct_variant<json::Box<Tool>>("tool", "Tool"), json::struct_variant<json::Box<Input>>("input", "Input"),
      json::struct_variant<Error>("error", "Error"), json::struct_variant<json::Box<Fork>>("fork", "Fork"),
      json::struct_variant<json::Box<Switch>>("switch", "Switch"));
};

// One message of a transcript.
struct SessionMessageEntry {
  std::string id;
  MessageRole role = MessageRole::Assistant;
  std::vector<MessagePart> parts;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::string device_id;
  std::optional<MessageStatus> status;
  std::optional<std::string> continuation_of;
  std::optional<std::int64_t> duration_ms;

  friend bool operator==(const SessionMessageEntry&, const SessionMessageEntry&) = default;

  static constexpr auto json = json::record<SessionMessageEntry>(
      "SessionMessageEntry", json::field<&SessionMessageEntry::id>("id"),
      json::field<&SessionMessageEntry::role>("role"), json::field<&SessionMessageEntry::parts>("parts"),
      json::field<&SessionMessageEntry::created_at>("createdAt"),
      json::field<&SessionMessageEntry::device_id>("deviceId"),
      json::field<&SessionMessageEntry::status>("status", json::optional_default_none),
      json::field<&SessionMessageEntry::continuation_of>("continuationOf", json::optional_default_none),
      json::field<&SessionMessageEntry::duration_ms>("durationMs", json::optional_default_none));
};

using SharedEntry = std::shared_ptr<const SessionMessageEntry>;

// An entry that took the place of the one at `at` in a transcript.
struct ChangedEntry {
  std::size_t at = 0;
  SharedEntry entry;
};

// The flat form of one stored part map: every key any kind may carry. The
// sub-records are held as JSON and read by kind.
struct DocPartJson {
  std::string id;
  std::string kind;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  std::optional<json::Value> call;
  std::optional<bool> is_error;
  std::optional<json::Value> questions;
  std::optional<bool> resolved;
  std::optional<json::Value> answers;
  std::optional<std::string> message;
  std::optional<std::string> source_chat_id;
  std::optional<std::string> source_title;
  std::optional<std::string> from_provider;
  std::optional<std::string> to_provider;
  std::optional<std::string> from_harness;
  std::optional<std::string> to_harness;
  std::optional<std::string> output;
  std::optional<json::Value> diff;
  std::optional<std::string> output_ref;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::string> diff_ref;
  std::optional<json::Value> diff_stats;
  std::optional<std::string> subagent_ref;
  std::optional<std::string> subagent_status;
  std::optional<std::string> subagent_tail;
  std::optional<std::vector<std::string>> preview_paths;
  std::optional<std::int32_t> exit_code;
  std::optional<bool> output_truncated;
  std::optional<std::uint64_t> output_lines;
  std::optional<json::Value> review;

  friend bool operator==(const DocPartJson&, const DocPartJson&) = default;

  static constexpr auto json = json::record<DocPartJson>(
      "DocPartJson", json::field<&DocPartJson::id>("id"), json::field<&DocPartJson::kind>("kind"),
      json::field<&DocPartJson::path>("path", json::optional_default_none),
      json::field<&DocPartJson::name>("name", json::optional_default_none),
      json::field<&DocPartJson::mime_type>("mimeType", json::optional_default_none),
      json::field<&DocPartJson::text>("text", json::optional_default_none),
      json::field<&DocPartJson::reasoning>("reasoning", json::optional_default_none),
      json::field<&DocPartJson::call>("call", json::optional_default_none),
      json::field<&DocPartJson::is_error>("isError", json::optional_default_none),
      json::field<&DocPartJson::questions>("questions", json::optional_default_none),
      json::field<&DocPartJson::resolved>("resolved", json::optional_default_none),
      json::field<&DocPartJson::answers>("answers", json::optional_default_none),
      json::field<&DocPartJson::message>("message", json::optional_default_none),
      json::field<&DocPartJson::source_chat_id>("sourceChatId", json::optional_default_none),
      json::field<&DocPartJson::source_title>("sourceTitle", json::optional_default_none),
      json::field<&DocPartJson::from_provider>("fromProvider", json::optional_default_none),
      json::field<&DocPartJson::to_provider>("toProvider", json::optional_default_none),
      json::field<&DocPartJson::from_harness>("fromHarness", json::optional_default_none),
      json::field<&DocPartJson::to_harness>("toHarness", json::optional_default_none),
      json::field<&DocPartJson::output>("output", json::optional_default_none),
      json::field<&DocPartJson::diff>("diff", json::optional_default_none),
      json::field<&DocPartJson::output_ref>("outputRef", json::optional_default_none),
      json::field<&DocPartJson::output_bytes>("outputBytes", json::optional_default_none),
      json::field<&DocPartJson::diff_ref>("diffRef", json::optional_default_none),
      json::field<&DocPartJson::diff_stats>("diffStats", json::optional_default_none),
      json::field<&DocPartJson::subagent_ref>("subagentRef", json::optional_default_none),
      json::field<&DocPartJson::subagent_status>("subagentStatus", json::optional_default_none),
      json::field<&DocPartJson::subagent_tail>("subagentTail", json::optional_default_none),
      json::field<&DocPartJson::preview_paths>("previewPaths", json::optional_default_none),
      json::field<&DocPartJson::exit_code>("exitCode", json::optional_default_none),
      json::field<&DocPartJson::output_truncated>("outputTruncated", json::optional_default_none),
      json::field<&DocPartJson::output_lines>("outputLines", json::optional_default_none),
      json::field<&DocPartJson::review>("review", json::optional_default_none));
};

// A stored entry map read strictly: every part must read as `DocPartJson`.
// Read from an object by key or from an array that reaches "deviceId".
struct RawEntry {
  std::string id;
  MessageRole role = MessageRole::Assistant;
  std::vector<DocPartJson> parts;
  std::int64_t created_at = 0;
  std::string device_id;
  std::optional<MessageStatus> status;
  std::optional<std::string> continuation_of;
  std::optional<std::int64_t> duration_ms;

  static constexpr auto json = json::record<RawEntry>(
      "RawEntry", json::field<&RawEntry::id>("id"), json::field<&RawEntry::role>("role"),
      json::field<&RawEntry::parts>("parts", json::defaulted),
      json::field<&RawEntry::created_at>("createdAt"), json::field<&RawEntry::device_id>("deviceId"),
      json::field<&RawEntry::status>("status", json::optional_default_none),
      json::field<&RawEntry::continuation_of>("continuationOf", json::optional_default_none),
      json::field<&RawEntry::duration_ms>("durationMs", json::optional_default_none));
};

// The strict reading; logs nothing (the entry reader decides what a failure
// means).
[[nodiscard]] std::expected<RawEntry, json::Error> read_raw_entry(const json::Node& value);

// ---------------------------------------------------------------------------
// Values between the document and JSON
// ---------------------------------------------------------------------------

// A document value as JSON: maps become objects (keys in byte order), lists
// arrays, integers integers, floats floats; a container reference (only
// found in shallow values) becomes null.
json::Value to_json(const crdt::Value& value);
void write_json(const crdt::Value& value, json::Writer& w);
// to_json(doc.deep_value(id)), read straight from the document.
json::Value deep_json(const crdt::Doc& doc, const crdt::ContainerID& id);

// A JSON value as a plain document value: an integer within the signed
// 64-bit range stays an integer, any other number becomes a float; a key an
// object repeats keeps its last value.
crdt::Value from_json(const json::Node& node);

// Any described record as a plain document value.
template <class T>
crdt::Value to_plain(const T& record) {
  return from_json(*json::to_value(record));
}

// The approximate bytes of a JSON value, used to weigh cached records: 16
// for null, booleans and numbers; 24 plus the length of a string; 24 plus its
// elements for an array; 48 plus, per member, 24 plus the key's length plus
// the member's size for an object.
std::size_t approx_value_size(const json::Node& value);

// ---------------------------------------------------------------------------
// Writing entries and parts
// ---------------------------------------------------------------------------

// The flat stored form of a part.
[[nodiscard]] DocResult<DocPartJson> part_to_doc_json(const MessagePart& part);

// The stored keys of a converted part, as values to write, in write order.
// "text" and "reasoning" come as strings (their maps hold text containers).
struct StoredKey {
  std::string_view key;
  crdt::Value value;
  bool text_container = false;
};
std::vector<StoredKey> stored_keys(const DocPartJson& flat);

// Writes the entry's keys, all but "parts", into an attached entry map.
[[nodiscard]] DocResult<void> write_entry_fields(crdt::Map entry_map, const SessionMessageEntry& entry);

// Appends a new part map at the end of `parts` and writes the part into it.
[[nodiscard]] DocResult<void> append_part(crdt::List parts, const MessagePart& part);
// The same for a part already converted (the caller converted before it
// touched the document).
[[nodiscard]] DocResult<void> append_flat_part(crdt::List parts, const DocPartJson& flat);
// Writes the keys of a converted part into an existing part map.
[[nodiscard]] DocResult<void> write_part_keys(crdt::Map part_map, const DocPartJson& flat);

// ---------------------------------------------------------------------------
// Reading entries and parts
// ---------------------------------------------------------------------------

// The part a stored flat form stands for; never fails (unreadable kinds and
// sub-records fall back as the stored layout prescribes).
MessagePart part_from_doc_json(const DocPartJson& flat);
MessagePart part_from_doc_json(DocPartJson&& flat);  // moves the strings out

// Reads an entry strictly and, when that fails for an object, salvages it
// field by field (logging one warning). Fails only for a value that is not
// a JSON object.
[[nodiscard]] DocResult<SessionMessageEntry> decode_entry(const json::Node& value);

// An entry read straight from its stored map, without building its JSON
// form: the record `decode_entry` gives for that JSON, with the weight
// `approx_value_size` gives it. None when the map holds anything the strict
// reading would not take as it is (a key of another type, a missing key, a
// part that is no plain map of plain values): the JSON reading then gives
// the record, salvaging what it must.
struct DirectEntry {
  SessionMessageEntry entry;
  std::size_t weight = 0;
};
std::optional<DirectEntry> read_entry_direct(const crdt::Doc& doc, const crdt::ContainerID& entry_map);
// The same inside `Doc::read_deep`, where threads may read at once.
std::optional<DirectEntry> read_entry_direct(const crdt::DeepReader& doc, const crdt::ContainerID& entry_map);

// Writes entries straight from their stored maps as JSON text: the text
// json::write gives for the entry read_entry_direct reads, without the
// entry being built (a text or reasoning part's text goes from the
// document into the output). Keeps its buffers from one entry to the next.
struct EntryText;
class EntryTextWriter {
 public:
  EntryTextWriter();
  ~EntryTextWriter();
  EntryTextWriter(EntryTextWriter&&) noexcept;
  EntryTextWriter& operator=(EntryTextWriter&&) noexcept;

  // Appends the entry's text to `out`; false, and `out` as it was, where
  // read_entry_direct reads none.
  bool write(const crdt::DeepReader& doc, const crdt::ContainerID& entry_map, std::string& out);
  // Per part of the entry last written, in order: its id and the byte
  // length of its text (a text or reasoning part's; 0 for other kinds).
  std::span<const std::pair<std::string, std::uint64_t>> part_lengths() const;

 private:
  std::unique_ptr<EntryText> text_;
};

// What a transcript's list needs of an entry without its content: its id,
// role and the entry it continues as decoding the entry gives them, and
// whether it may hold an input part not resolved yet (never false where
// the decoded entry holds one). None where only decoding the whole entry
// can tell (an id that is not a plain string is made up by the salvage).
struct EntryHeadFields {
  std::string id;
  MessageRole role = MessageRole::Assistant;
  std::optional<std::string> continuation_of;
  bool open_input = false;
};
std::optional<EntryHeadFields> read_entry_head(const crdt::DeepReader& doc, const crdt::ContainerID& entry_map);

// Whether a part map's "call" is a subagent spawn: an mcp call of the tool
// "Agent" (or "Agent: ..."), or an unknown call of that name.
bool is_subagent_spawn_part(const crdt::Map& part_map);
bool is_subagent_spawn_call(const proto::ToolCall& call);

// Folds continuation entries into the entries they continue (parts
// appended, the later duration kept). Unchanged input comes back as is.
// Appends a continuation's parts to the entry it continues, and takes its
// duration when it has one: one step of the joins below.
void fold_continuation(SessionMessageEntry& into, const SessionMessageEntry& more);
std::vector<SharedEntry> join_continuation_shared(std::vector<SharedEntry> entries);
std::vector<SessionMessageEntry> join_continuation_entries(std::vector<SessionMessageEntry> entries);

// SipHash-1-3 with both keys zero; names salvaged entries that lost their id.
std::uint64_t siphash13(std::string_view bytes);

}  // namespace tavik::doc
