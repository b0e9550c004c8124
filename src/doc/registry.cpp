/*
 * Builds small JSON values for the registry: a pending batch as its name and operations, and an
 * object narrowed to chosen string fields.
 */
#include "doc/registry.hpp"

#include <string>

#include "proto/unicode.hpp"

namespace tavik::doc {

void write_pending_batch(const PendingBatch& batch, json::Writer& w) {
  w.begin_object();
  w.key("batch");
  w.string(batch.batch);
  w.key("ops");
  w.begin_array();
  for (const RowOp& op : batch.ops) json::write(op, w);
  w.end_array();
  w.end_object();
}

// Values are trimmed, and blank or non-string ones are left out; a node that is no object gives an
// empty object.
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
  return *json::parse(text);
}

}  // namespace tavik::doc
