/*
 * Decides whether two run requests can be treated as calling for the same runtime. Option values
 * are reduced to text before they are compared, so differences in form that do not change the text
 * do not count.
 */
#include "harness/model_options.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "proto/agent.hpp"

namespace tavik::harness {
namespace {

// The first member named `key`: the exact, case-sensitive option id.
const json::Node* option(const json::Node& options, std::string_view key) {
  // Options that are not an object count as having no keys.
  return options.is_object() ? options.find(key) : nullptr;
}

std::optional<std::string> text_of(const json::Node* value) {
  return value ? model_option_text(*value) : std::nullopt;
}

}  // namespace

std::vector<std::string> model_option_keys(const json::Node& a, const json::Node& b) {
  std::vector<std::string> keys;
  for (const json::Node* side : {&a, &b}) {
    if (!side->is_object()) continue;
    for (const auto& member : side->members()) keys.emplace_back(member.name());
  }
  // Sorting brings equal names together, which unique needs to drop repeats.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::optional<std::string> model_option_text(const json::Node& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    if (value.as_string().empty()) return std::nullopt;
    return std::string(value.as_string());
  }
  // The type is lost here: the number 3 and the string "3" both give 3 and compare equal.
  return json::to_text(value);
}

bool same_model_options(const json::Node& a, const json::Node& b) {
  // Walking the keys of both sides catches an option that only `b` has.
  for (const auto& key : model_option_keys(a, b))
    if (text_of(option(a, key)) != text_of(option(b, key))) return false;
  return true;
}

bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) {
  // An unset access mode equals the default one named outright.
  return a.model == b.model && a.reasoning == b.reasoning && same_model_options(a.model_options, b.model_options) &&
         a.cwd == b.cwd && a.access_or_default() == b.access_or_default() && a.plan == b.plan &&
         a.developer_instructions == b.developer_instructions;
}

}  // namespace tavik::harness
