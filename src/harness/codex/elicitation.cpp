/*
 * Turns an app server's request for user input into questions, and the user's answers back into
 * the JSON response. `elicitation_form` reads the requested schema and builds one question per
 * property, or a single confirmation when there are none. `elicitation_content` must be given that
 * same form, because answers are matched by the question ids generated while building it. A schema
 * that cannot be asked gives no form at all, and an answer that does not fit its field declines
 * the whole request instead of sending part of it.
 */
#include "harness/codex/elicitation.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/id.hpp"
#include "harness/codex/lenient.hpp"
#include "json/json.hpp"

namespace tavik::harness::codex {

namespace {

using proto::UserInputAnswer;
using proto::UserInputQuestion;
using Kind = ElicitationField::Kind;

// Tests one byte at a time with `lenient::blank`; text that is blank throughout comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && lenient::blank(s.substr(0, 1))) s.remove_prefix(1);
  while (!s.empty() && lenient::blank(s.substr(s.size() - 1))) s.remove_suffix(1);
  return s;
}

// Folds only the letters A to Z; other bytes must be equal as they stand.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Treats an empty text like a missing one, so that the callers' fallbacks apply to both.
std::optional<std::string_view> non_empty_text(const json::Node& v, std::string_view key) {
  auto s = lenient::text(v, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// A whole number: an optional sign, then decimal digits only.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  // `std::from_chars` does not accept a leading plus, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // A number outside the 64-bit range is refused, not clamped: 9223372036854775808 is one too
  // large.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A finite decimal number, as written by a person: "2.5", "-1e3", "+.5".
std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-1" would lose its plus and be read as -1.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  // The character check keeps out "inf" and "nan", which `std::from_chars` would otherwise accept.
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // "1.2.3" is refused because reading stops before the second point, and "1e999" because it is
  // out of range.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Null means the question has no answer entry, while an entry may still hold an empty list;
// callers have to handle both. The first entry for an id counts.
const std::vector<std::string>* labels_of(const std::string& question_id, const std::vector<UserInputAnswer>& answers) {
  for (const UserInputAnswer& a : answers)
    if (a.question_id == question_id) return &a.labels;
  return nullptr;
}

// Each question gets a fresh id, the only link between it and its later answer.
UserInputQuestion question(std::string header, std::string text, std::vector<std::string> options, bool multi) {
  UserInputQuestion q;
  q.id = base::new_id();
  q.header = std::move(header);
  q.question = std::move(text);
  q.options = std::move(options);
  q.multi_select = multi;
  return q;
}

}  // namespace

// Gives `values` and `labels` of equal length, where the same index means the same choice. No
// result means that the schema lists no choices or that one of them is not text; an empty list is
// a result with no values. An "enum" is preferred to "oneOf" or "anyOf".
std::optional<SchemaChoices> schema_choices(const json::Node& schema) {
  SchemaChoices choices;
  if (const json::Node* values = lenient::array(schema, "enum")) {
    for (const json::Node& v : values->items()) {
      if (!v.is_string()) return std::nullopt;
      choices.values.emplace_back(v.as_string());
    }
    const json::Node* names = lenient::array(schema, "enumNames");
    // Names are used only if there is one text for each value. With the values "s" and "m" and the
    // single name "Small", the sizes 1 and 2 differ, so the labels are "s" and "m".
    bool named = names != nullptr && names->size() == values->size();
    if (named)
      for (const json::Node& n : names->items()) named = named && n.is_string();
    if (named)
      for (const json::Node& n : names->items()) choices.labels.emplace_back(n.as_string());
    else
      choices.labels = choices.values;
    return choices;
  }
  const json::Node* options = lenient::array(schema, "oneOf", "anyOf");
  if (options == nullptr) return std::nullopt;
  for (const json::Node& option : options->items()) {
    const auto value = lenient::text(option, "const");
    // One option without a text "const" rejects the whole list, so no choice is silently left out.
    if (!option.is_object() || !value) return std::nullopt;
    choices.values.emplace_back(*value);
    choices.labels.emplace_back(lenient::text(option, "title").value_or(*value));
  }
  return choices;
}

std::optional<ElicitationForm> elicitation_form(const json::Node& params) {
  if (!params.is_object()) return std::nullopt;
  // A request that names no mode is treated as a form; any other mode gives no form.
  if (const auto mode = lenient::text(params, "mode"); mode && *mode != "form") return std::nullopt;
  const json::Node* schema = params.find("requestedSchema");
  if (schema == nullptr) return std::nullopt;

  std::span<const json::Member> properties;
  std::vector<std::string_view> required;
  // A schema that is not an object leaves `properties` empty and so ends in the confirmation
  // question.
  if (schema->is_object()) {
    if (const json::Node* p = schema->find("properties"); p != nullptr && !p->is_null()) {
      if (!p->is_object()) return std::nullopt;
      properties = p->members();
    }
    if (const json::Node* r = lenient::array(*schema, "required"))
      for (const json::Node& name : r->items())
        if (name.is_string()) required.push_back(name.as_string());
  }

  const std::string server(non_empty_text(params, "serverName").value_or("MCP server"));
  const std::string message(trim(lenient::text_or_empty(params, "message")));
  const std::string header = server + " asks";

  ElicitationForm form;
  if (properties.empty()) {
    std::string text = message.empty() ? server + " asks to continue. Accept?" : message;
    form.questions.push_back(question(header, std::move(text), {"Accept", "Decline"}, false));
    // This id marks the form as a confirmation, which has no fields; `elicitation_content` checks
    // it first.
    form.confirmation_id = form.questions.back().id;
    return form;
  }

  bool first = true;
  for (const json::Member& property : properties) {
    const json::Node& prop = property.value;
    const auto type = lenient::text(prop, "type");
    if (!prop.is_object() || !type) return std::nullopt;

    ElicitationField field;
    field.name = std::string(property.name());
    if (*type == "string") {
      auto choices = schema_choices(prop);
      // An empty choice list cannot be answered, so there is no form. A string without usable
      // choices keeps the field's default kind and is asked as free text.
      if (choices && choices->values.empty()) return std::nullopt;
      if (choices) {
        field.kind = Kind::Choice;
        field.values = std::move(choices->values);
        field.labels = std::move(choices->labels);
      }
    } else if (*type == "number" || *type == "integer") {
      field.kind = Kind::Number;
      field.integer = *type == "integer";
    } else if (*type == "boolean") {
      field.kind = Kind::Boolean;
    } else if (*type == "array") {
      const json::Node* items = prop.find("items");
      auto choices = items != nullptr ? schema_choices(*items) : std::nullopt;
      if (!choices || choices->values.empty()) return std::nullopt;
      field.kind = Kind::Choices;
      field.values = std::move(choices->values);
      field.labels = std::move(choices->labels);
    } else {
      return std::nullopt;
    }

    // The description falls back to the title, and the title to the property name: "age" with the
    // title "Your age" and no description is asked as "Your age".
    const std::string label(non_empty_text(prop, "title").value_or(property.name()));
    std::string text(non_empty_text(prop, "description").value_or(label));
    // The request's message is shown once, in front of the first question.
    if (first && !message.empty()) text = message + "\n\n" + text;
    first = false;

    std::vector<std::string> options;
    if (field.kind == Kind::Boolean)
      options = {"Yes", "No"};
    else if (field.kind == Kind::Choice || field.kind == Kind::Choices)
      options = field.labels;
    UserInputQuestion q = question(header, std::move(text), std::move(options), field.kind == Kind::Choices);

    if (const json::Node* d = prop.find("default"); d != nullptr && !d->is_null()) {
      // The default is kept for every kind, since an unanswered field is filled from it later.
      // Only text and number fields also show it as prefilled input, a number in its JSON form.
      field.default_value = json::Value::copy_of(*d);
      if (d->is_string() && (field.kind == Kind::Text || field.kind == Kind::Number))
        q.prefill = std::string(d->as_string());
      else if (d->is_number() && field.kind == Kind::Number)
        q.prefill = json::to_text(*d);
    }
    field.question_id = q.id;
    field.required = std::ranges::find(required, property.name()) != required.end();
    form.fields.push_back(std::move(field));
    form.questions.push_back(std::move(q));
  }
  return form;
}

json::Value decline_response() {
  static const json::Value decline = json::parse_own(R"({"action":"decline"})");
  return decline;
}

json::Value elicitation_content(const ElicitationForm& form, const std::vector<UserInputAnswer>& answers) {
  // Only the label "accept", in any letter case, accepts; a missing answer or any other label
  // declines.
  if (form.confirmation_id) {
    if (const auto* labels = labels_of(*form.confirmation_id, answers))
      for (const std::string& l : *labels)
        if (equals_ignoring_case(l, "accept")) return json::parse_own(R"({"action":"accept","content":{}})");
    return decline_response();
  }
  // No answers at all means a decline, even if every field is optional or has a default.
  if (answers.empty()) return decline_response();

  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("action");
  w.string("accept");
  w.key("content");
  w.begin_object();
  for (const ElicitationField& field : form.fields) {
    const auto* labels = labels_of(field.question_id, answers);
    // An unanswered field takes its default; without one, a required field declines the request
    // and an optional one is left out. Returning early is harmless to the output, because the
    // half-written text is local and gets discarded.
    if (labels == nullptr || labels->empty()) {
      if (field.default_value) {
        w.key(field.name);
        w.value(**field.default_value);
      } else if (field.required) {
        return decline_response();
      }
      continue;
    }
    const std::string& answer = labels->front();
    switch (field.kind) {
      case Kind::Text:
        w.key(field.name);
        w.string(answer);
        break;
      case Kind::Number:
        // For an integer field "2.5" declines the request, while a plain number field writes it as
        // 2.5.
        if (field.integer) {
          const auto n = parse_integer(answer);
          if (!n) return decline_response();
          w.key(field.name);
          w.integer(*n);
        } else {
          const auto d = parse_number(answer);
          if (!d) return decline_response();
          w.key(field.name);
          w.number(*d);
        }
        break;
      case Kind::Boolean:
        w.key(field.name);
        // Anything other than "yes" is written as false, not declined.
        w.boolean(equals_ignoring_case(answer, "yes"));
        break;
      case Kind::Choice: {
        // The answer is a label, but the response needs the value at the same index. With the
        // labels "Small" and "Large" and the values "s" and "l", "Large" is found at index 1 and
        // "l" is written. The match is exact, and of two equal labels the first counts.
        const auto at = std::ranges::find(field.labels, answer);
        if (at == field.labels.end()) return decline_response();
        w.key(field.name);
        w.string(field.values[static_cast<std::size_t>(at - field.labels.begin())]);
        break;
      }
      case Kind::Choices: {
        // Holds pointers into the form's values, in the order of the user's labels; one unknown
        // label declines the request.
        std::vector<const std::string*> chosen;
        for (const std::string& label : *labels) {
          const auto at = std::ranges::find(field.labels, label);
          if (at == field.labels.end()) return decline_response();
          chosen.push_back(&field.values[static_cast<std::size_t>(at - field.labels.begin())]);
        }
        w.key(field.name);
        w.begin_array();
        for (const std::string* v : chosen) w.string(*v);
        w.end_array();
        break;
      }
    }
  }
  w.end_object();
  w.end_object();
  return json::parse_own(text);
}

}  // namespace tavik::harness::codex
