#include "proto/agent.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tavik::proto {

std::vector<UserInputAnswer> masked_answers(std::span<const UserInputQuestion> questions,
                                            std::vector<UserInputAnswer> answers) {
  for (UserInputAnswer& answer : answers)
    if (std::any_of(questions.begin(), questions.end(),
                    [&](const UserInputQuestion& q) { return q.is_secret && q.id == answer.question_id; }))
      answer.labels = {std::string(kSecretAnswer)};
  return answers;
}

json::Value empty_json_object() {
  // Parsed once; copies share the storage, which never changes.
  static const json::Value empty = json::parse_own("{}");
  return empty;
}

bool JsonObject::read(json::Value& out, const json::Node& v, json::Reader& r) {
  if (!v.is_object()) return r.invalid_type(v, "a map");
  return json::Codec<json::Value>::read(out, v, r);
}

bool GivenAccess::read(std::optional<AccessMode>& out, const json::Node& v, json::Reader& r) {
  return json::Codec<AccessMode>::read(out.emplace(), v, r);
}

void GivenAccess::write(const std::optional<AccessMode>& access, json::Writer& w) {
  json::Codec<AccessMode>::write(access.value_or(AccessMode::FullAccess), w);
}

bool StrictTodoStatus::read(TodoStatus& out, const json::Node& v, json::Reader& r) {
  // Leniency decides what a bad status becomes; this only keeps the forms a
  // status may take to a name and {"name": null}.
  if (v.is_object() && v.size() == 1 && !v.members()[0].value.is_null())
    return r.invalid_type(v, "string or map");
  if (!v.is_string() && !v.is_object()) return r.invalid_type(v, "string or map");
  return json::Codec<TodoStatus>::read(out, v, r);
}

bool UsedFraction::read(float& out, const json::Node& v, json::Reader& r) {
  if (v.is_null()) {
    out = std::numeric_limits<float>::quiet_NaN();
    return true;
  }
  return json::Codec<float>::read(out, v, r);
}

void UsedFraction::write(float f, json::Writer& w) {
  if (!std::isfinite(f)) {
    w.null();
    return;
  }
  // The float's own shortest digits, written in the writer's number form.
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, f).ptr;
  double shortest = 0;
  std::from_chars(digits, end, shortest);
  w.number(shortest);
}

void HarnessDescription::write(json::Writer& w) const {
  // The client's nine keys come from its own description; the two keys only
  // the engine writes go in between.
  const json::Value info = json::to_value(harness);
  w.begin_object();
  for (const json::Member& m : info->members()) {
    w.key(m.name());
    w.value(m.value);
    if (m.name() == "installed") {
      w.key("canInstall");
      w.boolean(can_install);
    }
  }
  if (icon) {
    w.key("icon");
    w.string(*icon);
  }
  w.end_object();
}

void set_active_accounts(std::vector<HarnessInfo>& harnesses, const AgentAccountsSnapshot& accounts) {
  for (HarnessInfo& h : harnesses)
    h.has_active_account = std::ranges::any_of(
        accounts.accounts, [&](const AgentAccount& a) { return a.active && a.harness == h.id; });
}

std::expected<AgentEvent, json::Error> AgentEvent::read_json(std::string_view text) {
  return json::read_text<AgentEvent>(text);
}

std::expected<AgentEvent, json::Error> AgentEvent::read_buffered(const json::Node& value) {
  return json::read_buffered<AgentEvent>(value);
}

void AgentEvent::write_json(std::string& out) const {
  json::Writer w(out);
  json::write(*this, w);
}

bool McpServer::side_chats_only() const {
  auto it = env.find("TAVIK_SIDE_CHATS_ONLY");
  return it != env.end() && it->second == "1";
}

std::optional<std::string> command_output_cap(std::string_view output) {
  if (output.empty()) return std::nullopt;
  if (output.size() <= kCommandOutputCap) return std::string(output);
  std::size_t start = output.size() - kCommandOutputCap;
  // Never start inside a character: skip its continuation bytes (at most
  // three; damaged text must not shrink the tail further).
  for (int skipped = 0; skipped < 3 && (static_cast<unsigned char>(output[start]) & 0xC0) == 0x80; ++skipped)
    ++start;
  return std::string(output.substr(start));
}

}  // namespace tavik::proto
