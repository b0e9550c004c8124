/*
 * Turns elicitation requests, given as JSON text, into forms of questions, and label answers into
 * the JSON reply that accepts or declines. A request passes through form_of, and respond then
 * pairs labels with question ids by position before elicitation_content builds the reply. Replies
 * are compared as whole texts, so member order and number spelling count as well as values. Two
 * tests share kForm: one checks the questions it yields, the other the content its answers give,
 * so a change to that schema touches both.
 */
#include "harness/codex/elicitation.hpp"

#include <gtest/gtest.h>

#include "event_text.hpp"

namespace tavik::harness::codex {
namespace {

using proto::UserInputAnswer;
using testing::parse_json;

// The parsed value dies when this statement ends, so a form must own or share whatever it keeps
// from the request. An empty result means the request cannot be asked.
std::optional<ElicitationForm> form_of(std::string_view params) { return elicitation_form(*parse_json(params)); }

// The answers given to the form's questions in order; an empty list leaves
// a question unanswered.
std::string respond(const ElicitationForm& form, std::vector<std::vector<std::string>> labels) {
  std::vector<UserInputAnswer> answers;
  // Skipping empty lists leaves gaps: {{}, {"Urgent"}} yields a single answer, carrying the id of
  // question 1. Answers therefore have to be matched by id, not by their place in the list. More
  // label lists than questions makes at() throw.
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (!labels[i].empty()) answers.push_back({form.questions.at(i).id, labels[i]});
  return json::to_text(*elicitation_content(form, answers));
}

TEST(ElicitationForm, RequestsThatCannotBeAsked) {
  // One bad property spoils the whole form: in the last entry "ok" could be asked, but "a" has
  // type null. The second entry fails for want of a requestedSchema, whereas the next test shows
  // that a present but odd one is enough for a confirmation.
  const std::string_view kUnaskable[] = {
      R"({"mode":"url","url":"https://x","message":"m"})",
      R"({"serverName":"s","message":"m"})",
      R"("text")",
      R"({"requestedSchema":{"type":"object","properties":[]}})",
      R"({"requestedSchema":{"properties":{"a":{"type":"object"}}}})",
      R"({"requestedSchema":{"properties":{"a":{"description":"no type"}}}})",
      R"({"requestedSchema":{"properties":{"a":"string"}}})",
      R"({"requestedSchema":{"properties":{"a":{"type":"string","enum":[]}}}})",
      R"({"requestedSchema":{"properties":{"a":{"type":"array","items":{"type":"string","enum":["x",1]}}}}})",
      R"({"requestedSchema":{"properties":{"a":{"type":"array"}}}})",
      R"({"requestedSchema":{"properties":{"a":{"type":"array","items":{"type":"string"}}}}})",
      R"({"requestedSchema":{"properties":{"ok":{"type":"string"},"a":{"type":"null"}}}})",
  };
  for (std::string_view params : kUnaskable) EXPECT_FALSE(form_of(params)) << params;
  EXPECT_EQ(json::to_text(*decline_response()), R"({"action":"decline"})");
}

TEST(ElicitationForm, SchemaWithoutPropertiesIsAConfirmation) {
  struct Case {
    std::string_view params;
    std::string_view header;
    std::string_view question;
  };
  // The message is trimmed. Without one, the question is built from the header, and an empty
  // server name gives "MCP server asks". A mode that is not a string, here 7, does not stop the
  // request from being read as a form.
  constexpr Case kCases[] = {
      {R"({"serverName":"deploy","message":"  Ship it?  ","requestedSchema":{"type":"object","properties":{}}})",
       "deploy asks", "Ship it?"},
      {R"({"mode":"form","serverName":"deploy","requestedSchema":{"properties":null}})", "deploy asks",
       "deploy asks to continue. Accept?"},
      {R"({"mode":7,"serverName":"","requestedSchema":"odd"})", "MCP server asks", "MCP server asks to continue. Accept?"},
  };
  for (auto [params, header, question] : kCases) {
    auto form = form_of(params);
    // Asserting here and on the size below ends the test before an empty optional or a missing
    // question is accessed.
    ASSERT_TRUE(form) << params;
    ASSERT_EQ(form->questions.size(), 1u);
    // A confirmation has no schema field to fill, so its question is tied to the form through
    // confirmation_id alone.
    EXPECT_TRUE(form->fields.empty());
    EXPECT_EQ(form->confirmation_id, form->questions[0].id);
    EXPECT_EQ(form->questions[0].header, header);
    EXPECT_EQ(form->questions[0].question, question);
    EXPECT_EQ(form->questions[0].options, (std::vector<std::string>{"Accept", "Decline"}));
    EXPECT_FALSE(form->questions[0].multi_select);
  }
  auto form = *form_of(kCases[0].params);
  // Labels match without regard to case, and acceptance still carries an empty content object.
  EXPECT_EQ(respond(form, {{"ACCEPT"}}), R"({"action":"accept","content":{}})");
  EXPECT_EQ(respond(form, {{"Decline"}}), R"({"action":"decline"})");
  EXPECT_EQ(respond(form, {}), R"({"action":"decline"})");
}

// Property order sets question order, which the tests below index by position. Several members are
// malformed on purpose and must be tolerated: the 3 in "required", the empty title of "count", the
// default of "notify" that is no boolean, and the enumNames of "owner" that is shorter than its
// enum.
constexpr std::string_view kForm = R"({
  "serverName": "tracker", "message": "New issue",
  "requestedSchema": {"type": "object", "required": ["title", "priority", 3], "properties": {
    "title": {"type": "string", "title": "Title", "description": "What went wrong"},
    "priority": {"type": "string", "enum": ["p0", "p1"], "enumNames": ["Urgent", "Soon"]},
    "labels": {"type": "array", "items": {"anyOf": [{"const": "bug", "title": "Bug"}, {"const": "ui"}]}},
    "estimate": {"type": "number", "default": 1.5},
    "count": {"type": "integer", "title": ""},
    "notify": {"type": "boolean", "default": "sometimes"},
    "owner": {"type": "string", "enum": ["a", "b"], "enumNames": ["Only one"], "default": "a"}
  }}})";

TEST(ElicitationForm, QuestionsOfEveryKind) {
  auto form = form_of(kForm);
  ASSERT_TRUE(form);
  EXPECT_FALSE(form->confirmation_id);
  ASSERT_EQ(form->fields.size(), 7u);
  ASSERT_EQ(form->questions.size(), 7u);

  struct Want {
    std::string_view question;
    std::vector<std::string> options;
    bool multi;
    std::optional<std::string> prefill;
  };
  // The message goes before the first question only. A description is preferred to a title, and
  // the property name serves when both are missing or empty. Defaults prefill free-text questions
  // such as "estimate"; "owner" has a default too but, being a choice, gets no prefill.
  const Want kWant[] = {
      {"New issue\n\nWhat went wrong", {}, false, std::nullopt},
      {"priority", {"Urgent", "Soon"}, false, std::nullopt},
      {"labels", {"Bug", "ui"}, true, std::nullopt},
      {"estimate", {}, false, "1.5"},
      {"count", {}, false, std::nullopt},
      {"notify", {"Yes", "No"}, false, std::nullopt},
      {"owner", {"a", "b"}, false, std::nullopt},
  };
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& q = form->questions[i];
    EXPECT_EQ(q.header, "tracker asks");
    EXPECT_EQ(q.question, kWant[i].question) << i;
    EXPECT_EQ(q.options, kWant[i].options) << i;
    EXPECT_EQ(q.multi_select, kWant[i].multi) << i;
    EXPECT_EQ(q.prefill, kWant[i].prefill) << i;
    EXPECT_FALSE(q.multiline);
    EXPECT_EQ(form->fields[i].question_id, q.id);
  }
  EXPECT_TRUE(form->fields[0].required);
  EXPECT_TRUE(form->fields[1].required);
  EXPECT_FALSE(form->fields[2].required);
  // Fields hold the values to send while questions hold the labels to show: "Bug" is displayed,
  // "bug" goes into the content.
  EXPECT_EQ(form->fields[2].values, (std::vector<std::string>{"bug", "ui"}));
  EXPECT_TRUE(form->fields[4].integer);
  EXPECT_NE(form->questions[0].id, form->questions[1].id);

  // A string default prefills a text field.
  auto text = form_of(R"({"requestedSchema":{"properties":{"n":{"type":"string","default":"x"},"i":{"type":"integer","default":"7"}}}})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->questions[0].prefill, "x");
  EXPECT_EQ(text->questions[1].prefill, "7");
  // A string whose enum holds a number is asked as free text.
  auto free = form_of(R"({"requestedSchema":{"properties":{"n":{"type":"string","enum":["a",2]}}}})");
  ASSERT_TRUE(free);
  // Only a plain string falls back like this; an array whose items mix strings and numbers makes
  // the request unaskable.
  EXPECT_EQ(free->fields[0].kind, ElicitationField::Kind::Text);
}

TEST(ElicitationForm, AnswersBecomeContent) {
  const ElicitationForm form = *form_of(kForm);
  struct Case {
    std::vector<std::vector<std::string>> labels;
    std::string_view want;
  };
  // Choices are matched by label, not value, so "p0" is refused where "Urgent" gives "p0".
  // Multiple choices keep the order of the answer. One unusable answer declines the whole form,
  // even for an optional field. 1e999 is beyond a double, and 99999999999999999999 is beyond a
  // 64-bit integer, whose maximum is 9223372036854775807.
  const Case kCases[] = {
      {{{"Crash"}, {"Soon"}, {"ui", "Bug"}, {"2"}, {"-3"}, {"YES"}, {"b"}},
       R"({"action":"accept","content":{"title":"Crash","priority":"p1","labels":["ui","bug"],"estimate":2.0,"count":-3,"notify":true,"owner":"b"}})"},
      // Unanswered: defaults as given (even of another type), optional fields left out.
      {{{"Crash"}, {"Urgent"}},
       R"({"action":"accept","content":{"title":"Crash","priority":"p0","estimate":1.5,"notify":"sometimes","owner":"a"}})"},
      {{{"Crash"}, {"Urgent"}, {}, {"1e3"}, {"+12"}, {"no"}},
       R"({"action":"accept","content":{"title":"Crash","priority":"p0","estimate":1000.0,"count":12,"notify":false,"owner":"a"}})"},
      // A required field without answer or default, an unknown choice, a number that does not parse.
      {{{}, {"Urgent"}}, R"({"action":"decline"})"},
      {{{"Crash"}, {"p0"}}, R"({"action":"decline"})"},
      {{{"Crash"}, {"Urgent"}, {"Bug", "docs"}}, R"({"action":"decline"})"},
      {{{"Crash"}, {"Urgent"}, {}, {"inf"}}, R"({"action":"decline"})"},
      {{{"Crash"}, {"Urgent"}, {}, {"1e999"}}, R"({"action":"decline"})"},
      {{{"Crash"}, {"Urgent"}, {}, {}, {"2.5"}}, R"({"action":"decline"})"},
      {{{"Crash"}, {"Urgent"}, {}, {}, {"1e3"}}, R"({"action":"decline"})"},
      {{{"Crash"}, {"Urgent"}, {}, {}, {"99999999999999999999"}}, R"({"action":"decline"})"},
      {{}, R"({"action":"decline"})"},
  };
  for (const auto& [labels, want] : kCases) EXPECT_EQ(respond(form, labels), want);

  // Answers to other questions count as none.
  EXPECT_EQ(json::to_text(*elicitation_content(form, {{"elsewhere", {"x"}}})), R"({"action":"decline"})");
}

TEST(ElicitationForm, SchemaChoices) {
  struct Case {
    std::string_view schema;
    // No value means the schema offers no usable choices, which differs from an engaged but empty
    // result: an empty enum gives the latter, and a form holding such a property is refused.
    std::optional<SchemaChoices> want;
  };
  // Each expectation lists values first, then labels of the same length. enumNames is dropped as a
  // whole if one entry is not a string. A missing title falls back to the const, an empty one is
  // kept, and oneOf is taken before anyOf.
  const Case kCases[] = {
      {R"({"enum":["a","b"]})", SchemaChoices{{"a", "b"}, {"a", "b"}}},
      {R"({"enum":["a","b"],"enumNames":["A","B"]})", SchemaChoices{{"a", "b"}, {"A", "B"}}},
      {R"({"enum":["a","b"],"enumNames":["A",2]})", SchemaChoices{{"a", "b"}, {"a", "b"}}},
      {R"({"enum":[]})", SchemaChoices{}},
      {R"({"enum":[1]})", std::nullopt},
      {R"({"oneOf":[{"const":"x","title":""},{"const":"y"}],"anyOf":[{"const":"z"}]})", SchemaChoices{{"x", "y"}, {"", "y"}}},
      {R"({"anyOf":[{"const":"z","title":"Zed"}]})", SchemaChoices{{"z"}, {"Zed"}}},
      {R"({"oneOf":[{"title":"no const"}]})", std::nullopt},
      {R"({"oneOf":["x"]})", std::nullopt},
      {R"({"type":"string"})", std::nullopt},
  };
  for (const auto& [schema, want] : kCases) EXPECT_EQ(schema_choices(*parse_json(schema)), want) << schema;
}

}  // namespace
}  // namespace tavik::harness::codex
