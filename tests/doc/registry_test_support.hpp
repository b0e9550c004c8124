#pragma once
// Helpers of the registry and workspace tests: captured log events, field
// maps from JSON text, chats, and registries with a clock set to a chosen time.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "doc/registry_doc.hpp"

namespace tavik::doc::registry_testing {

using Logged = tavik::testing::CapturedEvent;
using Logs = tavik::testing::LogCapture;

inline json::Value J(std::string_view text) { return *json::parse(text); }

// A field map from a JSON object text.
inline FieldMap F(std::string_view object_text) {
  FieldMap out;
  json::Value v = J(object_text);
  for (const json::Member& m : v->members()) out.insert_or_assign(std::string(m.name()), json::Value::copy_of(m.value));
  return out;
}

inline std::string S(std::int64_t ms, std::uint32_t counter, std::string_view origin) {
  return format_stamp(ms, counter, origin);
}

inline RowOp op(std::string_view kind, std::string_view id, OpKind k, std::optional<std::string_view> set,
                std::string hlc) {
  RowOp o{std::string(kind), std::string(id), k, std::nullopt, std::move(hlc), std::nullopt};
  if (set) o.set = F(*set);
  return o;
}

// A registry whose clock stands at `last_ms`/`counter`, far ahead of the wall
// clock when asked, so that stamps are predictable.
inline RegistryDoc registry_at(std::string device, std::int64_t last_ms, std::uint32_t counter) {
  std::string snapshot = R"({"v":1,"resyncEpoch":1,"deviceId":"x","serverSeq":0,"gcFloor":0,"clock":{"last_ms":)" +
                         std::to_string(last_ms) + R"(,"counter":)" + std::to_string(counter) +
                         R"(},"rows":[],"pending":[]})";
  return std::move(RegistryDoc::from_saved(snapshot, {}, {}, std::move(device))->registry);
}

// A chat of device "dev", made at a fixed time.
inline proto::Chat chat(std::string id) {
  proto::Chat c;
  c.id = std::move(id);
  c.device_id = "dev";
  c.created_at = base::Timestamp{1'700'000'000, 0};
  return c;
}

inline std::string text_of(const json::Value& v) { return json::to_text(*v); }

inline std::string fields_text(const RegistryRow& row) {
  std::string out;
  json::Writer w(out);
  json::write(row.fields, w);
  return out;
}

}  // namespace tavik::doc::registry_testing
