#pragma once
// MCP elicitation forms: a request for structured input from an MCP server
// (a flat schema of strings, numbers, integers, booleans, single and multiple
// choices) as questions to the person, and the person's answers as the
// elicitation's response. A schema without properties is one accept/decline
// question; a schema the form cannot represent makes the request unaskable.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "proto/agent.hpp"

namespace tavik::harness::codex {

// The values sent back for a choice and the labels shown for them, in the
// same order.
struct SchemaChoices {
  std::vector<std::string> values;
  std::vector<std::string> labels;
  friend bool operator==(const SchemaChoices&, const SchemaChoices&) = default;
};

// The choices of a string schema or of an array's items: its "enum" (labelled
// by "enumNames" of the same length), else its "oneOf" (or "anyOf") consts.
// None when the schema offers no choices or spells one wrongly; an empty pair
// is not none.
std::optional<SchemaChoices> schema_choices(const json::Node& schema);

struct ElicitationField {
  enum class Kind : std::uint8_t { Text, Number, Boolean, Choice, Choices };

  std::string name;         // the key in the response's content
  std::string question_id;  // the question asked for it
  std::optional<json::Value> default_value;
  Kind kind = Kind::Text;
  bool integer = false;  // a number that must be a whole one
  std::vector<std::string> values;
  std::vector<std::string> labels;
  bool required = false;
};

struct ElicitationForm {
  std::vector<ElicitationField> fields;
  std::vector<proto::UserInputQuestion> questions;  // one per field, or the confirmation
  std::optional<std::string> confirmation_id;       // a schema without properties
};

// The form of an "mcpServer/elicitation/request", or none when it cannot be
// asked (another mode than a form, no schema, a property it cannot show).
std::optional<ElicitationForm> elicitation_form(const json::Node& params);

// The response for the person's answers: {"action":"accept","content":{...}},
// or the decline when an answer cannot be mapped back.
json::Value elicitation_content(const ElicitationForm& form, const std::vector<proto::UserInputAnswer>& answers);

// {"action":"decline"}
json::Value decline_response();

}  // namespace tavik::harness::codex
