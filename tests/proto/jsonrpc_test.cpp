/*
 * Checks how JSON-RPC text is sorted into requests, notifications, responses and invalid messages,
 * and how replies are written. Each message from classify_text is flattened by described() into
 * one line, so a table of input and expected line covers the kind, the id, the payload and the
 * error wording at once. The same inputs can give different kinds under the strict default and
 * under the Tolerance flags, which is why the tables are kept apart. The writing tests compare
 * exact text first and then feed written replies back through the classifier.
 */
#include "proto/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json_cases.hpp"

namespace tavik::proto::jsonrpc {
namespace {

using testing::Case;

// Prints the value as compact JSON, so strings keep their quotes and an id of "1" cannot be
// mistaken for the number 1.
std::string value_text(const json::Value& v) {
  return json::to_text(*v);
}

// One line per kind, with every part the kind carries.
std::string described(const Message& m) {
  // std::visit needs an overload for every alternative of Message, so a new kind fails to compile
  // here until it is given a line of its own.
  struct {
    std::string operator()(const Request& r) const {
      // Params that were left out print as null, the same as an explicit null, so these lines
      // cannot tell the two apart.
      return "request " + value_text(r.id) + " " + r.method + " " + value_text(r.params);
    }
    std::string operator()(const Notification& n) const { return "notification " + n.method + " " + value_text(n.params); }
    std::string operator()(const Response& r) const {
      // Tests whether the outcome holds a result, not what the result is. A response with
      // "result":null therefore prints as a result and not as an error.
      if (r.outcome) return "result " + value_text(r.id) + " " + value_text(*r.outcome);
      return "error " + value_text(r.id) + " " + value_text(r.outcome.error());
    }
    // The reason is part of the line, so the tables pin the exact wording of each refusal along
    // with its code.
    std::string operator()(const Invalid& i) const { return "invalid " + std::to_string(i.code) + " " + i.reason; }
  } visit;
  return std::visit(visit, m);
}

TEST(JsonRpcClassify, TellsEachKindApartWithTheReasonForInvalidOnes) {
  // Strict rules, with no Tolerance given. A member of the wrong kind or a repeated one makes the
  // whole message invalid, but an unknown member is ignored, and repeats inside params are kept as
  // sent: {"name":"x","name":"y"} comes back with both. A null method counts as missing. Text that
  // is not JSON gives -32700, while JSON that is no proper message gives -32600.
  const Case cases[] = {
      // Requests: ids of every allowed kind, params kept as sent.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "request 1 ping null"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"x","name":"y"}})",
       R"(request "a" tools/call {"name":"x","name":"y"})"},
      {R"({"id":-3,"method":"m","params":[1,2]})", "request -3 m [1,2]"},
      {R"({"id":1.5,"method":"m","params":null})", "request 1.5 m null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "request null ping null"},
      {R"({"id":1,"method":"m","unknown":true})", "request 1 m null"},
      // Notifications: no id at all.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "notification notifications/initialized null"},
      {R"({"method":"turn/started","params":{"turn":{"id":"t"}}})", R"(notification turn/started {"turn":{"id":"t"}})"},
      // Responses: a result (null is one) or an error, with or without data.
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", "result 1 {}"},
      {R"({"id":"x","result":null})", R"(result "x" null)"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"nope"}})",
       R"(error 7 {"code":-32601,"message":"nope"})"},
      {R"({"id":null,"error":{"code":-32700,"message":"parse error","data":null}})",
       R"(error null {"code":-32700,"message":"parse error","data":null})"},
      // The version may be left out, but not wrong.
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})",
       R"(invalid -32600 invalid value: string "1.0", expected the version "2.0")"},
      {R"({"jsonrpc":2,"id":1,"method":"m"})", R"(invalid -32600 invalid type: integer `2`, expected the version "2.0")"},
      {R"({"jsonrpc":null,"method":"m"})", R"(invalid -32600 invalid type: null, expected the version "2.0")"},
      // Ids of other kinds.
      {R"({"id":true,"method":"m"})",
       "invalid -32600 invalid type: boolean `true`, expected an id (a number, a string or null)"},
      {R"({"id":{},"method":"m"})", "invalid -32600 invalid type: map, expected an id (a number, a string or null)"},
      {R"({"id":[1],"result":1})", "invalid -32600 invalid type: sequence, expected an id (a number, a string or null)"},
      // Members of the wrong kind, or repeated.
      {R"({"id":1,"method":2})", "invalid -32600 invalid type: integer `2`, expected a method name"},
      {R"({"id":1,"method":"m","params":"p"})",
       R"(invalid -32600 invalid type: string "p", expected params as an object or an array)"},
      {R"({"id":1,"id":2,"method":"m"})", "invalid -32600 duplicate field `id`"},
      {R"({"id":1,"error":"boom"})", R"(invalid -32600 invalid type: string "boom", expected struct JsonRpcError)"},
      {R"({"id":1,"error":{"code":-1}})", "invalid -32600 missing field `message`"},
      // Combinations that are no message.
      {R"({"id":1})", "invalid -32600 missing method"},
      {R"({"jsonrpc":"2.0","params":{}})", "invalid -32600 missing method"},
      {R"({"id":1,"method":null})", "invalid -32600 missing method"},
      {R"({"result":{}})", "invalid -32600 a response needs an id"},
      {R"({"id":1,"result":1,"error":{"code":1,"message":"m"}})",
       "invalid -32600 a response carries a result or an error, not both"},
      {R"({"id":1,"method":"m","result":1})", "invalid -32600 a request carries no result or error"},
      // Not one object: batches included.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "invalid -32600 expected a JSON-RPC object"},
      {"42", "invalid -32600 expected a JSON-RPC object"},
      {"null", "invalid -32600 expected a JSON-RPC object"},
      // Not JSON.
      {"{nope", "invalid -32700 parse error: key must be a string at line 1 column 2"},
      {"", "invalid -32700 parse error: EOF while parsing a value at line 1 column 0"},
  };
  // Prints the input on failure, since the described line alone does not say which row was wrong.
  for (const auto& c : cases) EXPECT_EQ(described(classify_text(c.input)), c.want) << c.input;
}

TEST(JsonRpcClassify, LooseMembersAreTakenAsSent) {
  // Sets loose_members alone; any_version keeps its default, so the version rows below are still
  // refused.
  const Tolerance loose{.loose_members = true};
  // Follow the same input through both tables to see the difference:
  // {"id":1,"method":"m","result":1} is invalid under the strict rules and a request here. A
  // usable method decides first, then an error, then a result. A method that is not a string does
  // not count, so {"method":5,"id":9,"result":1} is read as the result for id 9.
  const Case cases[] = {
      // Ids and params of any kind; a method that is no string is none.
      {R"({"id":true,"method":"m","params":"p"})", R"(request true m "p")"},
      {R"({"id":{"k":1},"method":"m"})", R"(request {"k":1} m null)"},
      {R"({"method":"m","params":3})", "notification m 3"},
      {R"({"method":5,"id":9,"result":1})", "result 9 1"},
      {R"({"method":5})", "invalid -32600 missing method"},
      // Beside a method, a result or an error is ignored.
      {R"({"id":1,"method":"m","result":1})", "request 1 m null"},
      // An error of any shape, which wins over a result.
      {R"({"id":1,"error":"bare"})", R"(error 1 "bare")"},
      {R"({"id":1,"error":{"code":4}})", R"(error 1 {"code":4})"},
      {R"({"id":1,"result":1,"error":{"message":"both"}})", R"(error 1 {"message":"both"})"},
      {R"({"id":"7","result":null})", R"(result "7" null)"},
      // An id alone (with the version) answers with null; with anything
      // else it is a request that lost its method.
      {R"({"id":1})", "result 1 null"},
      {R"({"jsonrpc":"2.0","id":1})", "result 1 null"},
      {R"({"id":1,"other":true})", "invalid -32600 missing method"},
      {R"({"id":1,"method":null})", "invalid -32600 missing method"},
      // Repeated members: the first counts.
      {R"({"id":1,"id":2,"method":"m"})", "request 1 m null"},
      // The version is still checked, and a batch still refused.
      {R"({"jsonrpc":"1.0","method":"m"})", R"(invalid -32600 invalid value: string "1.0", expected the version "2.0")"},
      {R"({"jsonrpc":2,"id":1})", R"(invalid -32600 invalid type: integer `2`, expected the version "2.0")"},
      {R"([{"id":1,"method":"m"}])", "invalid -32600 expected a JSON-RPC object"},
      {"{nope", "invalid -32700 parse error: key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(described(classify_text(c.input, loose)), c.want) << c.input;

  // With both flags set the version member may hold any value, even an object, and it does not
  // count as an extra member: {"jsonrpc":{},"id":1} still reads as a bare id answered with null.
  const Tolerance any_version{.loose_members = true, .any_version = true};
  // The last row shows the limit of the tolerance: a message must still be a JSON object.
  const Case versions[] = {
      {R"({"jsonrpc":"1.0","id":null,"method":"ping"})", "request null ping null"},
      {R"({"jsonrpc":2,"method":"m"})", "notification m null"},
      {R"({"jsonrpc":{},"id":1})", "result 1 null"},
      {"7", "invalid -32600 expected a JSON-RPC object"},
  };
  for (const auto& c : versions) EXPECT_EQ(described(classify_text(c.input, any_version)), c.want) << c.input;
}

// A small record for the writing tests, showing that write_result takes a described struct as well
// as a parsed value. Its defaults let Pong{} stand for a plain answer.
struct Pong {
  std::string status = "ok";
  std::optional<std::string> note;
  // The optional field is left out of the text when unset: Pong{} writes {"status":"ok"}, and
  // "note" appears once it has a value.
  static constexpr auto json = json::record<Pong>("Pong", json::field<&Pong::status>("status"),
                                                  json::field<&Pong::note>("note", json::optional));
};

// Dereferences the parse result without checking it, so pass only text that is known to be valid
// JSON.
json::Value parsed(std::string_view text) {
  return *json::parse(text);
}

TEST(JsonRpcWrite, RepliesAreWrittenExactly) {
  // Case holds views, which would not keep a freshly written reply alive. Here got owns its text
  // until the comparison loop has run.
  struct Written {
    std::string got;
    std::string_view want;
  };
  // The text is compared byte for byte, so member order and escaping are pinned too. Ids go back
  // as they came: -2.5 stays a fraction and a string keeps its escaped quote. A default json::Node
  // writes a null id, for an error that cannot name its request. Error data and notification
  // params are left out when not given, not written as null.
  const Written cases[] = {
      {write_result(*parsed("1"), parsed("{}")), R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {write_result(*parsed("null"), parsed("null")), R"({"jsonrpc":"2.0","id":null,"result":null})"},
      {write_result(*parsed(R"("a\"b")"), Pong{}), R"({"jsonrpc":"2.0","id":"a\"b","result":{"status":"ok"}})"},
      {write_result(*parsed("-2.5"), Pong{"up", "n\n"}),
       R"({"jsonrpc":"2.0","id":-2.5,"result":{"status":"up","note":"n\n"}})"},
      {write_error(json::Node(), {kInvalidRequest, "missing method", std::nullopt}),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {write_error(*parsed("9"), {kInternalError, "it \"broke\"", parsed(R"({"k":[1]})")}),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"it \"broke\"","data":{"k":[1]}}})"},
      {write_notification("notifications/tools/list_changed"),
       R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"},
      {write_notification("n", parsed(R"({"a":1})")), R"({"jsonrpc":"2.0","method":"n","params":{"a":1}})"},
  };
  // The temporaries made by parsed() last until the end of the initializer that uses them, so the
  // replies are complete before this loop reads them.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Ties the writers to the strict classifier: a reply that matched its expected text but broke a
// reading rule, such as the version or the error's shape, would fail here.
TEST(JsonRpcWrite, WhatIsWrittenReadsBackAsItsKind) {
  EXPECT_EQ(described(classify_text(write_result(*parsed(R"("r")"), Pong{}))), R"(result "r" {"status":"ok"})");
  EXPECT_EQ(described(classify_text(write_error(*parsed("3"), {kMethodNotFound, "unknown method: x", std::nullopt}))),
            R"(error 3 {"code":-32601,"message":"unknown method: x"})");
  // Written without params, the notification reads back with null in their place, and having no id
  // keeps it from being taken for a request.
  EXPECT_EQ(described(classify_text(write_notification("n"))), "notification n null");
}

}  // namespace
}  // namespace tavik::proto::jsonrpc
