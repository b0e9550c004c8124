#include "doc/schema_parts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavik::doc {

namespace {

constexpr std::string_view kLog = "tavik_doc::schema";
// Nesting past which an entry is read through its JSON form, which gives
// null for values deeper than the JSON reader's limit.
constexpr std::size_t kDirectDepth = 96;

template <class T>
std::optional<T> read_optional(const std::optional<json::Value>& v) {
  if (!v) return std::nullopt;
  auto r = json::read_value<T>(**v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> string_of(const json::Node& object, std::string_view key) {
  const json::Node* n = object.find(key);
  if (!n || !n->is_string()) return std::nullopt;
  return std::string(n->as_string());
}

std::optional<bool> bool_of(const json::Node& object, std::string_view key) {
  const json::Node* n = object.find(key);
  if (!n || !n->is_bool()) return std::nullopt;
  return n->as_bool();
}

std::optional<std::int64_t> i64_of(const json::Node& object, std::string_view key) {
  const json::Node* n = object.find(key);
  if (!n) return std::nullopt;
  if (n->kind() == json::Kind::Negative) return n->as_negative();
  if (n->kind() == json::Kind::Unsigned && n->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(n->as_unsigned());
  return std::nullopt;
}

bool is_allowed_image_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

// An image part only when it can be shown; otherwise a note in its place.
MessagePart image_or_placeholder(std::string id, const std::optional<std::string>& path,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& mime) {
  if (path && !path->empty() && name && !name->empty() && mime && is_allowed_image_type(*mime))
    return MessagePart{MessagePart::Image{std::move(id), *path, *name, *mime}};
  return MessagePart{MessagePart::Error{std::move(id), "Generated image unavailable"}};
}

std::optional<SubagentStatus> subagent_status_named(std::string_view name) {
  if (name == "running") return SubagentStatus::Running;
  if (name == "done") return SubagentStatus::Done;
  if (name == "failed") return SubagentStatus::Failed;
  return std::nullopt;
}

std::optional<json::Value> as_json(const auto& record) {
  return json::to_value(record);
}

crdt::Value string_value(const std::optional<std::string>& s) {
  return crdt::Value(*s);
}

}  // namespace

std::string DocError::display() const {
  switch (kind) {
    case Kind::Crdt:
      return "crdt: " + message;
    case Kind::Schema:
      return "schema: " + message;
    case Kind::Json:
      return "json: " + message;
  }
  return message;
}

const std::string& MessagePart::id() const {
  return visit([](const auto& p) -> const std::string& { return p.id; });
}

std::string_view MessagePart::kind() const {
  static constexpr std::array<std::string_view, 9> kNames = {"text",  "image", "visual", "reasoning", "tool",
                                                             "input", "error", "fork",   "switch"};
  return kNames[value.index()];
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

namespace {

// A document value given to a JSON writer or builder, which take the same calls.
template <class Sink>
void emit_json(const crdt::Value& value, Sink& w) {
  switch (value.kind()) {
    case crdt::Value::Kind::Null:
      w.null();
      break;
    case crdt::Value::Kind::Bool:
      w.boolean(value.as_bool());
      break;
    case crdt::Value::Kind::Int:
      w.integer(value.as_int());
      break;
    case crdt::Value::Kind::Double:
      w.number(value.as_double());
      break;
    case crdt::Value::Kind::String:
      w.string(value.as_string());
      break;
    case crdt::Value::Kind::List:
      w.begin_array();
      for (const crdt::Value& v : value.as_list()) emit_json(v, w);
      w.end_array();
      break;
    case crdt::Value::Kind::Map:
      w.begin_object();
      for (const auto& [k, v] : value.as_map()) {
        w.key(k);
        emit_json(v, w);
      }
      w.end_object();
      break;
    case crdt::Value::Kind::Container:
      w.null();
      break;
  }
}

// A container's deep value built as JSON while the document is walked.
class JsonBuilding final : public crdt::DeepVisitor {
 public:
  explicit JsonBuilding(json::Builder& b) : b_(b) {}
  void plain(const crdt::Value& value) override { emit_json(value, b_); }
  void text(std::string_view text) override { b_.string(text); }
  void begin_list(std::size_t) override { b_.begin_array(); }
  void end_list() override { b_.end_array(); }
  void begin_map(std::size_t) override { b_.begin_object(); }
  void key(std::string_view key) override { b_.key(key); }
  void end_map() override { b_.end_object(); }

 private:
  json::Builder& b_;
};

}  // namespace

void write_json(const crdt::Value& value, json::Writer& w) { emit_json(value, w); }

// Nesting deeper than the JSON reader's limit (stored data from elsewhere
// can be anything) gives null, which no reader accepts.
json::Value to_json(const crdt::Value& value) {
  json::Builder b;
  emit_json(value, b);
  return b.finish();
}

json::Value deep_json(const crdt::Doc& doc, const crdt::ContainerID& id) {
  json::Builder b;
  JsonBuilding building(b);
  doc.visit_deep(id, building);
  return b.finish();
}

crdt::Value from_json(const json::Node& node) {
  switch (node.kind()) {
    case json::Kind::Null:
      return crdt::Value();
    case json::Kind::Bool:
      return crdt::Value(node.as_bool());
    case json::Kind::Unsigned:
      if (node.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX))
        return crdt::Value(static_cast<std::int64_t>(node.as_unsigned()));
      return crdt::Value(static_cast<double>(node.as_unsigned()));
    case json::Kind::Negative:
      return crdt::Value(node.as_negative());
    case json::Kind::Float:
      return crdt::Value(node.as_float());
    case json::Kind::String:
      return crdt::Value(node.as_string());
    case json::Kind::Array: {
      crdt::Value::List list;
      list.reserve(node.size());
      for (const json::Node& item : node.items()) list.push_back(from_json(item));
      return crdt::Value(std::move(list));
    }
    case json::Kind::Object: {
      crdt::Value::Map map;
      for (const json::Member& m : node.members())
        map.insert_or_assign(std::string(m.name()), from_json(m.value));
      return crdt::Value(std::move(map));
    }
  }
  return crdt::Value();
}

std::size_t approx_value_size(const json::Node& value) {
  switch (value.kind()) {
    case json::Kind::String:
      return 24 + value.as_string().size();
    case json::Kind::Array: {
      std::size_t n = 24;
      for (const json::Node& item : value.items()) n += approx_value_size(item);
      return n;
    }
    case json::Kind::Object: {
      std::size_t n = 48;
      for (const json::Member& m : value.members()) n += 24 + m.name().size() + approx_value_size(m.value);
      return n;
    }
    default:
      return 16;
  }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

DocResult<DocPartJson> part_to_doc_json(const MessagePart& part) {
  DocPartJson f;
  f.id = part.id();
  f.kind = std::string(part.kind());
  part.visit(
      [&]<class P>(const P& p) {
        if constexpr (std::is_same_v<P, MessagePart::Text>) {
          f.text = p.text;
        } else if constexpr (std::is_same_v<P, MessagePart::Image>) {
          f.path = p.path;
          f.name = p.name;
          f.mime_type = p.mime_type;
        } else if constexpr (std::is_same_v<P, MessagePart::Visual>) {
          f.path = p.path;
          f.name = p.title;
        } else if constexpr (std::is_same_v<P, MessagePart::Reasoning>) {
          f.reasoning = p.text;
        } else if constexpr (std::is_same_v<P, MessagePart::Tool>) {
          f.call = as_json(p.call);
          if (p.resolved) f.is_error = p.is_error;
          f.output = p.output;
          if (p.diff) f.diff = as_json(*p.diff);
          f.output_ref = p.output_ref;
          f.output_bytes = p.output_bytes;
          f.diff_ref = p.diff_ref;
          if (p.diff_stats) f.diff_stats = as_json(*p.diff_stats);
          f.subagent_ref = p.subagent_ref;
          if (p.subagent_status) f.subagent_status = std::string(json::name_of(*p.subagent_status));
          f.subagent_tail = p.subagent_tail;
          if (!p.preview_paths.empty()) f.preview_paths = p.preview_paths;
          f.exit_code = p.exit_code;
          if (p.output_truncated) f.output_truncated = true;
          f.output_lines = p.output_lines;
          if (p.review) f.review = as_json(*p.review);
        } else if constexpr (std::is_same_v<P, MessagePart::Input>) {
          f.id = p.request_id;
          f.questions = as_json(p.questions);
          f.resolved = p.resolved;
          if (p.answers) f.answers = as_json(*p.answers);
        } else if constexpr (std::is_same_v<P, MessagePart::Error>) {
          f.message = p.message;
        } else if constexpr (std::is_same_v<P, MessagePart::Fork>) {
          f.source_chat_id = p.source_chat_id;
          f.source_title = p.source_title;
        } else if constexpr (std::is_same_v<P, MessagePart::Switch>) {
          f.from_provider = p.from;
          f.to_provider = p.to;
          f.from_harness = p.from_harness;
          f.to_harness = p.to_harness;
        }
      });
  return f;
}

std::vector<StoredKey> stored_keys(const DocPartJson& f) {
  std::vector<StoredKey> out;
  out.reserve(8);
  auto str = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) out.push_back({key, string_value(v)});
  };
  auto js = [&](std::string_view key, const std::optional<json::Value>& v) {
    if (v) out.push_back({key, from_json(**v)});
  };
  auto boolean = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) out.push_back({key, crdt::Value(*v)});
  };
  auto u64 = [&](std::string_view key, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    if (*v <= static_cast<std::uint64_t>(INT64_MAX))
      out.push_back({key, crdt::Value(static_cast<std::int64_t>(*v))});
    else
      out.push_back({key, crdt::Value(static_cast<double>(*v))});
  };
  out.push_back({"id", crdt::Value(f.id)});
  out.push_back({"kind", crdt::Value(f.kind)});
  if (f.text) out.push_back({"text", crdt::Value(*f.text), true});
  if (f.reasoning) out.push_back({"reasoning", crdt::Value(*f.reasoning), true});
  str("path", f.path);
  str("name", f.name);
  str("mimeType", f.mime_type);
  js("call", f.call);
  boolean("isError", f.is_error);
  js("questions", f.questions);
  boolean("resolved", f.resolved);
  js("answers", f.answers);
  str("message", f.message);
  str("sourceChatId", f.source_chat_id);
  str("sourceTitle", f.source_title);
  str("fromProvider", f.from_provider);
  str("toProvider", f.to_provider);
  str("fromHarness", f.from_harness);
  str("toHarness", f.to_harness);
  str("output", f.output);
  js("diff", f.diff);
  str("outputRef", f.output_ref);
  u64("outputBytes", f.output_bytes);
  str("diffRef", f.diff_ref);
  js("diffStats", f.diff_stats);
  str("subagentRef", f.subagent_ref);
  str("subagentStatus", f.subagent_status);
  str("subagentTail", f.subagent_tail);
  if (f.preview_paths) {
    crdt::Value::List list;
    for (const std::string& p : *f.preview_paths) list.emplace_back(p);
    out.push_back({"previewPaths", crdt::Value(std::move(list))});
  }
  if (f.exit_code) out.push_back({"exitCode", crdt::Value(std::int64_t{*f.exit_code})});
  boolean("outputTruncated", f.output_truncated);
  u64("outputLines", f.output_lines);
  js("review", f.review);
  return out;
}

DocResult<void> write_entry_fields(crdt::Map m, const SessionMessageEntry& e) {
  TAVIK_TRY(m.set("id", e.id));
  TAVIK_TRY(m.set("role", json::name_of(e.role)));
  TAVIK_TRY(m.set("createdAt", e.created_at));
  TAVIK_TRY(m.set("deviceId", e.device_id));
  if (e.status) TAVIK_TRY(m.set("status", json::name_of(*e.status)));
  if (e.continuation_of) TAVIK_TRY(m.set("continuationOf", *e.continuation_of));
  if (e.duration_ms) TAVIK_TRY(m.set("durationMs", *e.duration_ms));
  return {};
}

DocResult<void> write_part_keys(crdt::Map part_map, const DocPartJson& flat) {
  for (StoredKey& k : stored_keys(flat)) {
    if (k.text_container) {
      auto text = TAVIK_TRY(part_map.insert_container(k.key, crdt::ContainerKind::Text)).text();
      if (!k.value.as_string().empty()) TAVIK_TRY(text.insert(0, k.value.as_string()));
    } else {
      TAVIK_TRY(part_map.set(k.key, std::move(k.value)));
    }
  }
  return {};
}

DocResult<void> append_flat_part(crdt::List parts, const DocPartJson& flat) {
  auto part_map = TAVIK_TRY(parts.push_container(crdt::ContainerKind::Map)).map();
  return write_part_keys(part_map, flat);
}

DocResult<void> append_part(crdt::List parts, const MessagePart& part) {
  auto flat = TAVIK_TRY(part_to_doc_json(part));
  return append_flat_part(parts, flat);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

MessagePart part_from_doc_json(const DocPartJson& flat) { return part_from_doc_json(DocPartJson(flat)); }

// The strings of the flat form move into the part: a transcript's texts are
// most of its bytes, so they are copied once, out of the document.
MessagePart part_from_doc_json(DocPartJson&& f) {
  auto or_empty = [](std::optional<std::string>& s) { return s ? std::move(*s) : std::string(); };
  const std::string_view kind = f.kind;
  if (kind == "tool") {
    auto call = read_optional<proto::ToolCall>(f.call);
    if (!call) return MessagePart{MessagePart::Text{std::move(f.id), ""}};
    json::Box<MessagePart::Tool> boxed;
    MessagePart::Tool& t = *boxed;
    t.id = std::move(f.id);
    t.call = std::move(*call);
    t.is_error = f.is_error.value_or(false);
    t.resolved = f.is_error.has_value();
    t.output = std::move(f.output);
    t.diff = read_optional<proto::ToolDiff>(f.diff);
    t.output_ref = std::move(f.output_ref);
    t.output_bytes = f.output_bytes;
    t.diff_ref = std::move(f.diff_ref);
    t.diff_stats = read_optional<std::vector<ToolDiffStat>>(f.diff_stats);
    t.subagent_ref = std::move(f.subagent_ref);
    if (f.subagent_status) t.subagent_status = subagent_status_named(*f.subagent_status);
    t.subagent_tail = std::move(f.subagent_tail);
    if (f.preview_paths) t.preview_paths = std::move(*f.preview_paths);
    t.exit_code = f.exit_code;
    t.output_truncated = f.output_truncated.value_or(false);
    t.output_lines = f.output_lines;
    t.review = read_optional<proto::ToolReview>(f.review);
    return MessagePart{std::move(boxed)};
  }
  if (kind == "input") {
    json::Box<MessagePart::Input> boxed;
    MessagePart::Input& in = *boxed;
    in.request_id = f.id;
    in.id = std::move(f.id);
    in.questions = read_optional<std::vector<proto::UserInputQuestion>>(f.questions)
                       .value_or(std::vector<proto::UserInputQuestion>{});
    in.resolved = f.resolved.value_or(false);
    in.answers = read_optional<std::vector<proto::UserInputAnswer>>(f.answers);
    return MessagePart{std::move(boxed)};
  }
  if (kind == "image") return image_or_placeholder(std::move(f.id), f.path, f.name, f.mime_type);
  if (kind == "visual") {
    if (f.path && !f.path->empty())
      return MessagePart{MessagePart::Visual{std::move(f.id), std::move(*f.path), or_empty(f.name)}};
    return MessagePart{MessagePart::Error{std::move(f.id), "Visual unavailable"}};
  }
  if (kind == "reasoning") return MessagePart{MessagePart::Reasoning{std::move(f.id), or_empty(f.reasoning)}};
  if (kind == "error") return MessagePart{MessagePart::Error{std::move(f.id), or_empty(f.message)}};
  if (kind == "fork")
    return MessagePart{
        MessagePart::Fork{std::move(f.id), or_empty(f.source_chat_id), or_empty(f.source_title)}};
  if (kind == "switch")
    return MessagePart{MessagePart::Switch{std::move(f.id), or_empty(f.from_provider), or_empty(f.to_provider),
                                           std::move(f.from_harness), std::move(f.to_harness)}};
  return MessagePart{MessagePart::Text{std::move(f.id), or_empty(f.text)}};
}

namespace {

// One stored part that failed the strict read, rebuilt from the keys it
// still has; none when nothing usable is left.
std::optional<MessagePart> salvage_part(const json::Node& element, const std::string& entry_id,
                                        std::size_t pos) {
  if (auto strict = json::read_value<DocPartJson>(element)) return part_from_doc_json(std::move(*strict));
  if (!element.is_object()) return std::nullopt;
  std::string id = string_of(element, "id").value_or(entry_id + "#recovered-" + std::to_string(pos));
  if (const json::Node* kind = element.find("kind");
      kind && kind->is_string() && kind->as_string() == "image")
    return image_or_placeholder(std::move(id), string_of(element, "path"), string_of(element, "name"),
                                string_of(element, "mimeType"));
  if (auto reasoning = string_of(element, "reasoning"))
    return MessagePart{MessagePart::Reasoning{std::move(id), std::move(*reasoning)}};
  if (auto text = string_of(element, "text"))
    return MessagePart{MessagePart::Text{std::move(id), std::move(*text)}};
  if (const json::Node* call_node = element.find("call")) {
    if (auto call = json::read_value<proto::ToolCall>(*call_node)) {
      MessagePart::Tool t;
      t.id = std::move(id);
      t.call = std::move(*call);
      auto is_error = bool_of(element, "isError");
      t.is_error = is_error.value_or(false);
      // Only a stored result makes a call resolved; a salvaged call that never
      // finished must not show as done.
      t.resolved = is_error.has_value();
      t.output = string_of(element, "output");
      if (const json::Node* paths = element.find("previewPaths"); paths && paths->is_array()) {
        std::vector<std::string> list;
        bool all_strings = true;
        for (const json::Node& p : paths->items()) {
          if (!p.is_string()) {
            all_strings = false;
            break;
          }
          list.emplace_back(p.as_string());
        }
        if (all_strings) t.preview_paths = std::move(list);
      }
      if (auto code = i64_of(element, "exitCode"); code &&
                                                   *code >= std::numeric_limits<std::int32_t>::min() &&
                                                   *code <= std::numeric_limits<std::int32_t>::max())
        t.exit_code = static_cast<std::int32_t>(*code);
      t.output_truncated = bool_of(element, "outputTruncated").value_or(false);
      if (const json::Node* lines = element.find("outputLines");
          lines && lines->kind() == json::Kind::Unsigned)
        t.output_lines = lines->as_unsigned();
      if (const json::Node* review = element.find("review"))
        if (auto r = json::read_value<proto::ToolReview>(*review)) t.review = std::move(*r);
      return MessagePart{std::move(t)};
    }
  }
  if (auto message = string_of(element, "message"))
    return MessagePart{MessagePart::Error{std::move(id), std::move(*message)}};
  return std::nullopt;
}

std::optional<MessageRole> role_named(const json::Node* n) {
  if (!n) return std::nullopt;
  auto r = json::read_value<MessageRole>(*n);
  return r ? std::optional(*r) : std::nullopt;
}

std::optional<MessageStatus> status_named(const json::Node* n) {
  if (!n) return std::nullopt;
  auto r = json::read_value<MessageStatus>(*n);
  return r ? std::optional(*r) : std::nullopt;
}

}  // namespace

std::expected<RawEntry, json::Error> read_raw_entry(const json::Node& value) {
  return json::read_value<RawEntry>(value);
}

DocResult<SessionMessageEntry> decode_entry(const json::Node& value) {
  auto strict = read_raw_entry(value);
  if (strict) {
    SessionMessageEntry e;
    e.id = std::move(strict->id);
    e.role = strict->role;
    e.parts.reserve(strict->parts.size());
    for (DocPartJson& p : strict->parts) e.parts.push_back(part_from_doc_json(std::move(p)));
    e.created_at = strict->created_at;
    e.device_id = std::move(strict->device_id);
    e.status = strict->status;
    e.continuation_of = std::move(strict->continuation_of);
    e.duration_ms = strict->duration_ms;
    return e;
  }
  if (!value.is_object()) return std::unexpected(DocError(strict.error()));

  SessionMessageEntry e;
  if (auto id = string_of(value, "id")) {
    e.id = std::move(*id);
  } else {
    std::string text = json::to_text(value);
    text.push_back('\xFF');
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13(text)));
    e.id = std::string("recovered-") + hex;
  }
  e.role = role_named(value.find("role")).value_or(MessageRole::Assistant);
  std::size_t dropped = 0;
  if (const json::Node* parts = value.find("parts"); parts && parts->is_array()) {
    std::size_t pos = 0;
    for (const json::Node& element : parts->items()) {
      if (auto part = salvage_part(element, e.id, pos))
        e.parts.push_back(std::move(*part));
      else
        ++dropped;
      ++pos;
    }
  }
  e.created_at = i64_of(value, "createdAt").value_or(0);
  e.device_id = string_of(value, "deviceId").value_or(std::string());
  e.status = status_named(value.find("status"));
  e.continuation_of = string_of(value, "continuationOf");
  e.duration_ms = i64_of(value, "durationMs");
  TAVIK_LOG_WARN(kLog, "transcript entry failed strict parse; salvaged", {"entry", e.id},
                 {"error", strict.error().display()}, {"salvaged_parts", e.parts.size()},
                 {"dropped_parts", dropped});
  return e;
}

namespace {

// What `approx_value_size` gives for the JSON form of a plain value. The
// JSON form is null, as a whole, where a string or key is no UTF-8 or
// containers nest too deep: `fits` is cleared for those (and for nesting
// well short of that).
std::size_t approx_plain_size(const crdt::Value& v, std::size_t depth, bool& fits) {
  switch (v.kind()) {
    case crdt::Value::Kind::String:
      if (!base::is_valid_utf8(v.as_string())) fits = false;
      return 24 + v.as_string().size();
    case crdt::Value::Kind::List: {
      if (depth >= kDirectDepth) fits = false;
      std::size_t n = 24;
      for (const crdt::Value& item : v.as_list()) n += approx_plain_size(item, depth + 1, fits);
      return n;
    }
    case crdt::Value::Kind::Map: {
      if (depth >= kDirectDepth) fits = false;
      std::size_t n = 48;
      for (const auto& [k, item] : v.as_map()) {
        if (!base::is_valid_utf8(k)) fits = false;
        n += 24 + k.size() + approx_plain_size(item, depth + 1, fits);
      }
      return n;
    }
    default:
      return 16;
  }
}

// The value of an enumeration its JSON reading gives for `name`.
template <class E>
std::optional<E> enum_named(std::string_view name) {
  constexpr auto described = json_description(json::tag<E>{});
  for (std::size_t i = 0; i < described.names.size(); ++i)
    if (described.names[i] == name) return described.values[i];
  return std::nullopt;
}

void append_integer(std::string& out, std::int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The position of the field a stored key fills, among the fields of the
// strict reading's record, or -1 for a key it ignores. A walk looks up
// every key it meets, so the bytes of a field's name are compared only
// where its length and first byte match.
template <std::size_t N>
constexpr int field_named(const std::array<json::FieldInfo, N>& fields, std::string_view key) {
  if (key.empty()) return -1;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = fields[i].key;
    if (name.size() == key.size() && name[0] == key[0] && name == key) return static_cast<int>(i);
  }
  return -1;
}
constexpr int entry_key(std::string_view key) { return field_named(RawEntry::json.fields, key); }
constexpr int part_key(std::string_view key) { return field_named(DocPartJson::json.fields, key); }

// Reads one entry map as the walk of the document gives it: the entry's
// keys, then per part map its keys, each into the field the strict reading
// would fill. Anything that reading would refuse or read another way marks
// the walk failed, and the rest of it is only weighed.
// A value as the walk gives it: a string where it lies in the document, or
// any other value. Strings are copied once, into the field they fill.
class Seen {
 public:
  Seen(const crdt::Value& v) : value_(&v) {}  // NOLINT: a value is seen as itself
  explicit Seen(std::string_view s) : string_(s) {}

  // The value itself, when the walk gave one.
  const crdt::Value* stored() const { return value_; }
  bool is_string() const { return value_ == nullptr || value_->is_string(); }
  std::string_view as_string() const { return value_ ? std::string_view(value_->as_string()) : string_; }
  bool is_null() const { return value_ != nullptr && value_->is_null(); }
  bool is_int() const { return value_ != nullptr && value_->is_int(); }
  std::int64_t as_int() const { return value_->as_int(); }
  bool is_bool() const { return value_ != nullptr && value_->is_bool(); }
  bool as_bool() const { return value_->as_bool(); }
  bool is_list() const { return value_ != nullptr && value_->is_list(); }
  const crdt::Value::List& as_list() const { return value_->as_list(); }

 private:
  const crdt::Value* value_ = nullptr;
  std::string_view string_;
};

}  // namespace

// Where an entry visitor that writes puts what it writes: the entry's parts
// as the text of their JSON array (a text or reasoning part's text escaped
// into it where the walk gives it, into `text` only while the part's id is
// not known), and each part's id with the length of its streamed text.
struct EntryText {
  std::string parts;
  std::string text;
  std::vector<std::pair<std::string, std::uint64_t>> lengths;
  std::size_t length_count = 0;  // of `lengths`, which keeps its strings between entries
};

namespace {

class EntryVisitor final : public crdt::DeepVisitor {
 public:
  EntryVisitor() = default;
  // Writes the entry's JSON text instead of reading it (`take_text`).
  explicit EntryVisitor(EntryText& written) : written_(&written) {
    written.parts.clear();
    written.length_count = 0;
  }

  // Every field an entry must have was read, and nothing refused.
  bool complete() const { return !failed_ && done_ && id_ && role_ && created_at_ && device_id_; }

  std::optional<DirectEntry> take() {
    if (!complete()) return std::nullopt;
    DirectEntry out;
    SessionMessageEntry& e = out.entry;
    e.id = std::move(*id_);
    e.role = *role_;
    e.parts = std::move(parts_);
    e.created_at = *created_at_;
    e.device_id = std::move(*device_id_);
    e.status = status_;
    e.continuation_of = std::move(continuation_of_);
    e.duration_ms = duration_ms_;
    out.weight = weight_;
    return out;
  }

  // Appends the text json::write gives for the entry `take` would give,
  // when it would give one.
  bool take_text(std::string& out) const {
    if (!complete()) return false;
    using namespace std::string_view_literals;
    // The record's members in its order; the names need no escapes.
    out.append(R"({"id":)"sv);
    json::append_string(out, *id_);
    out.append(R"(,"role":)"sv);
    json::append_string(out, json::name_of(*role_));
    out.append(R"(,"parts":)"sv);
    out.append(parts_seen_ ? std::string_view(written_->parts) : "[]"sv);
    out.append(R"(,"createdAt":)"sv);
    append_integer(out, *created_at_);
    out.append(R"(,"deviceId":)"sv);
    json::append_string(out, *device_id_);
    if (status_) {
      out.append(R"(,"status":)"sv);
      json::append_string(out, json::name_of(*status_));
    }
    if (continuation_of_) {
      out.append(R"(,"continuationOf":)"sv);
      json::append_string(out, *continuation_of_);
    }
    if (duration_ms_) {
      out.append(R"(,"durationMs":)"sv);
      append_integer(out, *duration_ms_);
    }
    out.push_back('}');
    return true;
  }

  void string(std::string_view s) override {
    // As `plain` weighs and reads a string value, without one made of it.
    weight_ += 24 + s.size();
    if (!base::is_valid_utf8(s)) failed_ = true;
    if (skip_ > 0 || failed_) return;
    if (level_ == Level::Entry)
      entry_value(Seen(s));
    else if (level_ == Level::Part)
      part_value(Seen(s));
    else
      failed_ = true;
  }
  void plain(const crdt::Value& v) override {
    bool fits = true;
    weight_ += approx_plain_size(v, depth_, fits);
    if (!fits) failed_ = true;
    if (skip_ > 0 || failed_) return;
    if (level_ == Level::Entry)
      entry_value(v);
    else if (level_ == Level::Part)
      part_value(v);
    else
      failed_ = true;  // a part stored whole, or a value outside any map
  }
  void text(std::string_view text) override {
    weight_ += 24 + text.size();
    // A text container holds only UTF-8: the document refuses any other
    // text, whether edited or imported. Only plain strings and keys, which
    // it takes as they come, are checked.
    if (skip_ > 0 || failed_) return;
    // A text container reads as the string it holds; the streamed texts of
    // parts go straight to their field.
    if (level_ == Level::Part && written_ && part_kind_ &&
        ((key_ == part_key("text") && part_.kind == "text") ||
         (key_ == part_key("reasoning") && part_.kind == "reasoning"))) {
      // The part's own text, written as it will go out: once the part's id
      // is known (its key sorts before the text's), the whole part goes
      // straight after those before it, else the text waits for the id.
      text_length_ = text.size();
      text_written_ = true;
      if (part_id_) {
        open_text_part(written_->parts);
        json::append_string(written_->parts, text);
        written_->parts.push_back('}');
        part_out_ = true;
      } else {
        written_->text.clear();
        json::append_string(written_->text, text);
      }
    } else if (level_ == Level::Part && key_ == part_key("text")) {
      part_.text.emplace(text);
    } else if (level_ == Level::Part && key_ == part_key("reasoning")) {
      part_.reasoning.emplace(text);
    } else if (level_ == Level::Entry) {
      entry_value(Seen(text));
    } else if (level_ == Level::Part) {
      part_value(Seen(text));
    } else {
      failed_ = true;
    }
  }
  void begin_list(std::size_t size) override {
    weight_ += 24;
    if (++depth_ >= kDirectDepth) failed_ = true;
    if (skip_ > 0 || failed_) return open_skipped();
    if (level_ == Level::Entry && key_ == entry_key("parts")) {
      level_ = Level::Parts;
      if (written_) {
        parts_seen_ = true;
        written_->parts.push_back('[');
        return;
      }
      // Sized once: a decoded entry lives as long as its chat is followed.
      parts_.clear();
      parts_.reserve(size);
      return;
    }
    nested();
  }
  void end_list() override {
    --depth_;
    if (skip_ > 0) return close_skipped();
    if (level_ == Level::Parts) {
      if (written_) written_->parts.push_back(']');
      level_ = Level::Entry;
    }
  }
  void begin_map(std::size_t) override {
    weight_ += 48;
    if (++depth_ >= kDirectDepth) failed_ = true;
    if (skip_ > 0 || failed_) return open_skipped();
    if (level_ == Level::Outside && !done_) {
      level_ = Level::Entry;
      return;
    }
    if (level_ == Level::Parts) {
      level_ = Level::Part;
      // Made afresh in place: the last part's strings were moved out.
      std::destroy_at(&part_);
      std::construct_at(&part_);
      part_id_ = part_kind_ = text_written_ = part_out_ = false;
      return;
    }
    nested();
  }
  void key(std::string_view key) override {
    weight_ += 24 + key.size();
    // Resolved once, here: the values that follow are dispatched by it. A
    // key that names a field is one of the schema's ASCII names, so only
    // the others are checked to be UTF-8.
    const int field = skip_ > 0 ? -1
                      : level_ == Level::Entry ? entry_key(key)
                      : level_ == Level::Part  ? part_key(key)
                                               : -1;
    if (field < 0 && !base::is_valid_utf8(key)) failed_ = true;
    if (skip_ > 0 || failed_) return;
    key_ = field;
  }
  void end_map() override {
    --depth_;
    if (skip_ > 0) return close_skipped();
    if (level_ == Level::Part) {
      if (!part_id_ || !part_kind_) failed_ = true;
      if (!failed_) {
        if (written_)
          write_part();
        else
          parts_.push_back(part_from_doc_json(std::move(part_)));
      }
      level_ = Level::Parts;
    } else if (level_ == Level::Entry) {
      level_ = Level::Outside;
      done_ = true;
    }
  }

 private:
  enum class Level : std::uint8_t { Outside, Entry, Parts, Part };

  // A container under a key: the strict reading takes none where it reads
  // a key (it would need the JSON), and ignores those under other keys.
  void nested() {
    if ((level_ == Level::Entry && entry_key_known()) || (level_ == Level::Part && part_key_known()) ||
        level_ == Level::Parts || level_ == Level::Outside)
      failed_ = true;
    open_skipped();
  }
  void open_skipped() { ++skip_; }
  void close_skipped() { --skip_; }

  // The part just walked, as text after those before it: a text or
  // reasoning part from its id and the text already written, any other as
  // the part it reads as.
  void write_part() {
    std::string& out = written_->parts;
    auto& lengths = written_->lengths;
    if (written_->length_count == lengths.size()) lengths.emplace_back();
    auto& [id, length] = lengths[written_->length_count++];
    if (text_written_) {
      if (!part_out_) {
        open_text_part(out);
        out.append(written_->text);
        out.push_back('}');
      }
      id.assign(part_.id);
      length = text_length_;
      return;
    }
    if (out.size() > 1) out.push_back(',');
    const MessagePart part = part_from_doc_json(std::move(part_));
    json::Writer w(out);
    json::write(part, w);
    id.assign(part.id());
    length = 0;
    if (const auto* t = part.get_if<MessagePart::Text>())
      length = t->text.size();
    else if (const auto* r = part.get_if<MessagePart::Reasoning>())
      length = r->text.size();
  }

  // A text or reasoning part's text up to its own, after the parts before it.
  void open_text_part(std::string& out) const {
    using namespace std::string_view_literals;
    if (out.size() > 1) out.push_back(',');
    out.append(part_.kind == "text"sv ? R"({"kind":"text","id":)"sv : R"({"kind":"reasoning","id":)"sv);
    json::append_string(out, part_.id);
    out.append(R"(,"text":)"sv);
  }

  bool entry_key_known() const { return key_ >= 0; }
  bool part_key_known() const { return key_ >= 0; }

  static bool string_into(std::optional<std::string>& out, const Seen& v) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out.emplace(v.as_string());
    return true;
  }
  static bool bool_into(std::optional<bool>& out, const Seen& v) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return false;
    out = v.as_bool();
    return true;
  }
  static bool u64_into(std::optional<std::uint64_t>& out, const Seen& v) {
    if (v.is_null()) return true;
    if (!v.is_int() || v.as_int() < 0) return false;
    out = static_cast<std::uint64_t>(v.as_int());
    return true;
  }
  static bool json_into(std::optional<json::Value>& out, const Seen& v) {
    if (v.is_null()) return true;
    if (const crdt::Value* stored = v.stored())
      out = to_json(*stored);
    else
      out = to_json(crdt::Value(v.as_string()));
    return true;
  }

  void entry_value(const Seen& v) {
    bool ok = true;
    switch (key_) {
      case entry_key("id"):
        ok = v.is_string();
        if (ok) id_.emplace(v.as_string());
        break;
      case entry_key("role"):
        if (auto role = v.is_string() ? enum_named<MessageRole>(v.as_string()) : std::nullopt)
          role_ = *role;
        else
          ok = false;
        break;
      case entry_key("parts"):
        ok = false;  // a list stored whole, or null: the JSON reading decides
        break;
      case entry_key("createdAt"):
        ok = v.is_int();
        if (ok) created_at_ = v.as_int();
        break;
      case entry_key("deviceId"):
        ok = v.is_string();
        if (ok) device_id_.emplace(v.as_string());
        break;
      case entry_key("status"):
        if (v.is_string()) {
          status_ = enum_named<MessageStatus>(v.as_string());
          ok = status_.has_value();
        } else {
          ok = v.is_null();
        }
        break;
      case entry_key("continuationOf"):
        ok = string_into(continuation_of_, v);
        break;
      case entry_key("durationMs"):
        ok = v.is_null() || v.is_int();
        if (v.is_int()) duration_ms_ = v.as_int();
        break;
      default:
        break;
    }
    if (!ok) failed_ = true;
  }

  void part_value(const Seen& v) {
    DocPartJson& p = part_;
    bool ok = true;
    switch (key_) {
      case part_key("id"):
        ok = v.is_string();
        if (ok) p.id = v.as_string(), part_id_ = true;
        break;
      case part_key("kind"):
        ok = v.is_string();
        if (ok) p.kind = v.as_string(), part_kind_ = true;
        break;
      case part_key("text"):
        ok = string_into(p.text, v);
        break;
      case part_key("reasoning"):
        ok = string_into(p.reasoning, v);
        break;
      case part_key("output"):
        ok = string_into(p.output, v);
        break;
      case part_key("call"):
        ok = json_into(p.call, v);
        break;
      case part_key("isError"):
        ok = bool_into(p.is_error, v);
        break;
      case part_key("exitCode"):
        if (v.is_int() && v.as_int() >= std::numeric_limits<std::int32_t>::min() &&
            v.as_int() <= std::numeric_limits<std::int32_t>::max())
          p.exit_code = static_cast<std::int32_t>(v.as_int());
        else
          ok = v.is_null();
        break;
      case part_key("path"):
        ok = string_into(p.path, v);
        break;
      case part_key("name"):
        ok = string_into(p.name, v);
        break;
      case part_key("mimeType"):
        ok = string_into(p.mime_type, v);
        break;
      case part_key("questions"):
        ok = json_into(p.questions, v);
        break;
      case part_key("resolved"):
        ok = bool_into(p.resolved, v);
        break;
      case part_key("answers"):
        ok = json_into(p.answers, v);
        break;
      case part_key("message"):
        ok = string_into(p.message, v);
        break;
      case part_key("sourceChatId"):
        ok = string_into(p.source_chat_id, v);
        break;
      case part_key("sourceTitle"):
        ok = string_into(p.source_title, v);
        break;
      case part_key("fromProvider"):
        ok = string_into(p.from_provider, v);
        break;
      case part_key("toProvider"):
        ok = string_into(p.to_provider, v);
        break;
      case part_key("fromHarness"):
        ok = string_into(p.from_harness, v);
        break;
      case part_key("toHarness"):
        ok = string_into(p.to_harness, v);
        break;
      case part_key("diff"):
        ok = json_into(p.diff, v);
        break;
      case part_key("outputRef"):
        ok = string_into(p.output_ref, v);
        break;
      case part_key("outputBytes"):
        ok = u64_into(p.output_bytes, v);
        break;
      case part_key("diffRef"):
        ok = string_into(p.diff_ref, v);
        break;
      case part_key("diffStats"):
        ok = json_into(p.diff_stats, v);
        break;
      case part_key("subagentRef"):
        ok = string_into(p.subagent_ref, v);
        break;
      case part_key("subagentStatus"):
        ok = string_into(p.subagent_status, v);
        break;
      case part_key("subagentTail"):
        ok = string_into(p.subagent_tail, v);
        break;
      case part_key("previewPaths"):
        if (v.is_list()) {
          std::vector<std::string> paths;
          paths.reserve(v.as_list().size());
          for (const crdt::Value& item : v.as_list()) {
            if (!item.is_string()) {
              ok = false;
              break;
            }
            paths.push_back(item.as_string());
          }
          if (ok) p.preview_paths = std::move(paths);
        } else {
          ok = v.is_null();
        }
        break;
      case part_key("outputTruncated"):
        ok = bool_into(p.output_truncated, v);
        break;
      case part_key("outputLines"):
        ok = u64_into(p.output_lines, v);
        break;
      case part_key("review"):
        ok = json_into(p.review, v);
        break;
      default:
        break;
    }
    if (!ok) failed_ = true;
  }

  Level level_ = Level::Outside;
  std::size_t skip_ = 0;   // depth inside a container the reading ignores
  std::size_t depth_ = 0;  // containers open around the walk
  bool failed_ = false;
  bool done_ = false;
  std::size_t weight_ = 0;
  int key_ = -1;  // the last key's field (entry_key or part_key), or -1

  std::optional<std::string> id_;
  std::optional<MessageRole> role_;
  std::optional<std::int64_t> created_at_;
  std::optional<std::string> device_id_;
  std::optional<MessageStatus> status_;
  std::optional<std::string> continuation_of_;
  std::optional<std::int64_t> duration_ms_;
  std::vector<MessagePart> parts_;
  DocPartJson part_;
  bool part_id_ = false;
  bool part_kind_ = false;
  EntryText* written_ = nullptr;  // set when writing
  bool parts_seen_ = false;
  bool text_written_ = false;  // the part's text is written, in `written_->text` unless `part_out_`
  bool part_out_ = false;      // the whole text or reasoning part is in `written_->parts`
  std::uint64_t text_length_ = 0;
};

template <class Walker>
std::optional<DirectEntry> read_entry_with(const Walker& doc, const crdt::ContainerID& entry_map) {
  if (entry_map.kind != crdt::ContainerKind::Map) return std::nullopt;
  EntryVisitor reading;
  doc.visit_deep(entry_map, reading);
  return reading.take();
}

}  // namespace

// Reads only an entry's id, role and continuation, as the strict and the
// salvaging readings both give them (a role that is not one reads as the
// assistant's, a continuation that is not a string as none), and notes any
// part of kind "input" whose "resolved" is not true. Nothing else is
// walked.
class HeadReading final : public crdt::ValuePicker {
 public:
  // An id that is not a string: the salvage makes one up.
  bool unsure() const { return id_unsure_; }
  std::optional<EntryHeadFields> take() {
    if (!done_ || !id_) return std::nullopt;
    return EntryHeadFields{std::move(*id_), role_, std::move(continuation_of_), open_input_};
  }

  void plain(const crdt::Value& v) override {
    if (v.is_string())
      string_value(v.as_string());
    else
      other_value(v);
  }
  void string(std::string_view s) override { string_value(s); }
  void text(std::string_view text) override { string_value(text); }
  void begin_list(std::size_t) override {
    ++depth_;
    if (depth_ == 2 && key_ == "parts") in_parts_ = true;
  }
  void end_list() override {
    if (depth_ == 2) in_parts_ = false;
    --depth_;
  }
  void begin_map(std::size_t) override {
    ++depth_;
    if (in_parts_ && depth_ == 3) part_input_ = part_resolved_ = false;
  }
  // The document's own key, which outlives the reading (held under its
  // lock), is looked at where it lies.
  void key(std::string_view key) override {
    if (depth_ == 1 || (in_parts_ && depth_ == 3)) key_ = key;
  }
  // Only the values read below are walked: a part's text, output and the
  // rest of the entry's fields are passed over.
  bool wants_value() override {
    if (depth_ == 1) return key_ == "id" || key_ == "role" || key_ == "continuationOf" || key_ == "parts";
    return in_parts_ && depth_ == 3 && (key_ == "kind" || key_ == "resolved");
  }
  void end_map() override {
    if (in_parts_ && depth_ == 3 && part_input_ && !part_resolved_) open_input_ = true;
    if (depth_ == 1) done_ = true;
    --depth_;
  }

 private:
  void string_value(std::string_view s) {
    if (depth_ == 1) {
      if (key_ == "id") id_.emplace(s);
      if (key_ == "role") role_ = enum_named<MessageRole>(s).value_or(MessageRole::Assistant);
      if (key_ == "continuationOf") continuation_of_.emplace(s);
    } else if (in_parts_ && depth_ == 3 && key_ == "kind") {
      part_input_ = s == "input";
    }
  }
  void other_value(const crdt::Value& v) {
    if (depth_ == 1) {
      if (key_ == "id") id_unsure_ = true;
    } else if (in_parts_ && depth_ == 3 && key_ == "resolved") {
      part_resolved_ = v.is_bool() && v.as_bool();
    }
  }

  int depth_ = 0;
  std::string_view key_;
  bool in_parts_ = false;
  bool part_input_ = false, part_resolved_ = false;
  bool done_ = false;
  bool id_unsure_ = false;
  std::optional<std::string> id_;
  MessageRole role_ = MessageRole::Assistant;
  std::optional<std::string> continuation_of_;
  bool open_input_ = false;
};

std::optional<EntryHeadFields> read_entry_head(const crdt::DeepReader& doc, const crdt::ContainerID& entry_map) {
  if (entry_map.kind != crdt::ContainerKind::Map) return std::nullopt;
  HeadReading reading;
  doc.visit_deep(entry_map, reading);
  if (reading.unsure()) return std::nullopt;
  return reading.take();
}

std::optional<DirectEntry> read_entry_direct(const crdt::Doc& doc, const crdt::ContainerID& entry_map) {
  return read_entry_with(doc, entry_map);
}

std::optional<DirectEntry> read_entry_direct(const crdt::DeepReader& doc, const crdt::ContainerID& entry_map) {
  return read_entry_with(doc, entry_map);
}

bool EntryTextWriter::write(const crdt::DeepReader& doc, const crdt::ContainerID& entry_map, std::string& out) {
  if (entry_map.kind != crdt::ContainerKind::Map) return false;
  if (!text_) text_ = std::make_unique<EntryText>();
  EntryVisitor writing(*text_);
  doc.visit_deep(entry_map, writing);
  return writing.take_text(out);
}

std::span<const std::pair<std::string, std::uint64_t>> EntryTextWriter::part_lengths() const {
  if (!text_) return {};
  return std::span(text_->lengths).first(text_->length_count);
}

EntryTextWriter::EntryTextWriter() = default;
EntryTextWriter::~EntryTextWriter() = default;
EntryTextWriter::EntryTextWriter(EntryTextWriter&&) noexcept = default;
EntryTextWriter& EntryTextWriter::operator=(EntryTextWriter&&) noexcept = default;

bool is_subagent_spawn_call(const proto::ToolCall& call) {
  auto is_agent = [](std::string_view name) { return name == "Agent" || name.starts_with("Agent: "); };
  if (const auto* mcp = std::get_if<proto::ToolCall::Mcp>(&call.value)) return is_agent(mcp->tool);
  if (const auto* unknown = std::get_if<proto::ToolCall::Unknown>(&call.value))
    return is_agent(unknown->name);
  return false;
}

bool is_subagent_spawn_part(const crdt::Map& part_map) {
  auto call = part_map.get("call");
  if (!call || !call->is_plain()) return false;
  json::Value v = to_json(*call);
  auto read = json::read_value<proto::ToolCall>(*v);
  return read && is_subagent_spawn_call(*read);
}

namespace {

bool has_continuation(const SessionMessageEntry& e) {
  return e.continuation_of.has_value();
}

}  // namespace

void fold_continuation(SessionMessageEntry& into, const SessionMessageEntry& more) {
  into.parts.insert(into.parts.end(), more.parts.begin(), more.parts.end());
  if (more.duration_ms) into.duration_ms = more.duration_ms;
}

std::vector<SharedEntry> join_continuation_shared(std::vector<SharedEntry> entries) {
  if (std::none_of(entries.begin(), entries.end(), [](const SharedEntry& e) { return has_continuation(*e); }))
    return entries;
  // Copy on write: shared entries may sit in a cache, so a target gets its
  // own copy before the first continuation is folded into it.
  std::vector<SharedEntry> out;
  std::vector<std::shared_ptr<SessionMessageEntry>> copies;
  out.reserve(entries.size());
  copies.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> index;
  for (SharedEntry& e : entries) {
    if (!e->continuation_of) {
      index.insert_or_assign(e->id, out.size());
      out.push_back(std::move(e));
      copies.emplace_back();
      continue;
    }
    auto it = index.find(*e->continuation_of);
    if (it == index.end()) {
      out.push_back(std::move(e));
      copies.emplace_back();
      continue;
    }
    auto& copy = copies[it->second];
    if (!copy) {
      copy = std::make_shared<SessionMessageEntry>(*out[it->second]);
      out[it->second] = copy;
    }
    fold_continuation(*copy, *e);
  }
  return out;
}

std::vector<SessionMessageEntry> join_continuation_entries(std::vector<SessionMessageEntry> entries) {
  if (std::none_of(entries.begin(), entries.end(), has_continuation)) return entries;
  std::vector<SessionMessageEntry> out;
  out.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> index;
  for (SessionMessageEntry& e : entries) {
    if (!e.continuation_of) {
      index.insert_or_assign(e.id, out.size());
      out.push_back(std::move(e));
      continue;
    }
    auto it = index.find(*e.continuation_of);
    if (it == index.end()) {
      out.push_back(std::move(e));
      continue;
    }
    SessionMessageEntry& target = out[it->second];
    for (MessagePart& p : e.parts) target.parts.push_back(std::move(p));
    if (e.duration_ms) target.duration_ms = e.duration_ms;
  }
  return out;
}

std::uint64_t siphash13(std::string_view bytes) { return base::siphash13(bytes); }

}  // namespace tavik::doc
