#include "doc/registry_values.hpp"

#include <string>

#include "proto/unicode.hpp"

namespace tavik::doc {

// The batch's record description already writes exactly this form: its
// "inFlight" flag is never written.
void write_pending_batch(const PendingBatch& batch, json::Writer& w) {
  json::write(batch, w);
}

json::Value pick_string_fields(std::span<const std::string_view> keys, const json::Node& object) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  if (object.is_object()) {
    for (std::string_view key : keys) {
      const json::Node* v = object.find(key);
      if (!v || !v->is_string()) continue;
      const std::string_view trimmed = proto::unicode::trim(v->as_string());
      if (trimmed.empty()) continue;
      w.key(key);
      w.string(trimmed);
    }
  }
  w.end_object();
  return json::parse_own(text);
}

}  // namespace tavik::doc
