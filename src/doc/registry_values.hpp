#pragma once
// Small helpers over registry values: the saved form of a pending batch of
// local registry writes, and picking named string fields out of a JSON
// object (used to reduce a subagent call's input to the few fields shown).
#include <span>
#include <string_view>

#include "doc/registry_doc.hpp"
#include "json/json.hpp"

namespace tavik::doc {

// Writes `{"batch":...,"ops":[...]}` compactly: the element form of the
// registry's saved "pending" array. Writing cannot fail.
void write_pending_batch(const PendingBatch& batch, json::Writer& w);

// For each key in order: when `object` holds it as a string that is not
// blank, key -> the string trimmed of white space. Anything else is left
// out; a value that is no object gives an empty object.
json::Value pick_string_fields(std::span<const std::string_view> keys, const json::Node& object);

}  // namespace tavik::doc
