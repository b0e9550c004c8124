/*
 * Exercises the JSON-RPC layer at three depths: handle_method answering a single request,
 * cap_reply shortening a finished reply, and route dispatching messages whose answers come back
 * through a channel. Most checks compare whole reply lines byte for byte, so member order and
 * spacing count as part of the contract. The fixtures own a Runtime that runs the coroutines, and
 * tests block on it for a result. In the routing tests the SleepLog counters shared with the sleep
 * tool tell when a call has started, finished or been abandoned, and cancellations are sent only
 * after the wait for a start has succeeded.
 */
#include <gtest/gtest.h>

#include "async/run_on.hpp"
#include "base/utf8.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp_support.hpp"
#include "support/eventually.hpp"
#include "test_tools.hpp"

namespace tavik::mcp::jsonrpc {
namespace {

using namespace testing;

// Runs single requests against the tools built by tools_for, whose list is empty, as the
// tools/list case shows. That makes a well-formed tool name such as "whoami" end in the
// unknown-tool error.
class HandleMethod : public ::testing::Test {
 protected:
  // Both params and id are JSON text that value() parses, so a string id has to bring its own
  // quotes, as in R"("a")". The method is passed as plain text and is not parsed. Tools are built
  // anew for each call, which lets one test try several origins.
  std::string answer(std::string method, std::string_view params, std::string_view id = "1",
                     Origin origin = {}) {
    auto tools = tools_for(rt.executor(), std::move(origin));
    return rt.run(handle_method(tools, {value(id), std::move(method), value(params)}));
  }
  Runtime rt;
};

// Method names match by exact case, so "Ping" is refused where "ping" is answered. The id returns
// with the type it came with, null included, in results and errors alike. An unknown method gives
// -32601, while a missing or unknown tool name gives -32602.
TEST_F(HandleMethod, AnswersTheMethodsItOffersAndRefusesTheRest) {
  struct Case {
    std::string_view method;
    std::string_view params;
    std::string_view id;
    std::string_view want;
  };
  const Case cases[] = {
      {"ping", "null", "1", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"tools/list", "{}", R"("a")", R"({"jsonrpc":"2.0","id":"a","result":{"tools":[]}})"},
      {"prompts/list", "[1]", "null", R"({"jsonrpc":"2.0","id":null,"result":{"prompts":[]}})"},
      {"resources/list", "null", "2", R"({"jsonrpc":"2.0","id":2,"result":{"resources":[]}})"},
      {"Ping", "null", "3",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
      {"notifications/initialized", "null", "4",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unknown method: notifications/initialized"}})"},
      {"tools/call", R"({"name":7})", "5",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {"tools/call", "null", "6",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {"tools/call", R"({"name":"whoami"})", "7",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool: whoami"}})"},
      // What the caller named comes back escaped: nothing in it reorders the
      // text around it or breaks its line.
      {"tools/call", R"({"name":"who\u202eami\n"})", "8",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"unknown tool: who\\u{202e}ami\\n"}})"},
      {"a\u2066b", "null", "9",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"unknown method: a\\u{2066}b"}})"},
  };
  // The method and params are printed on a mismatch because the rows share one assertion and its
  // line number would not tell them apart.
  for (const auto& c : cases)
    EXPECT_EQ(answer(std::string(c.method), c.params, c.id), c.want) << c.method << " " << c.params;
}

// A name of any length comes back cut, saying how much was left out.
TEST_F(HandleMethod, UnknownNamesComeBackBounded) {
  // With 300 characters, 200 are kept and the notice reports the other 100.
  const std::string tool = std::string(300, 't');
  EXPECT_EQ(answer("tools/call", R"({"name":")" + tool + R"("})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool: )" +
                std::string(200, 't') + "\u2026 (100 more characters)\"}}");
  // Method names share the bound of 200: 100000 - 200 leaves 99800 to report.
  EXPECT_EQ(answer(std::string(100000, 'm'), "null"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: )" +
                std::string(200, 'm') + "\u2026 (99800 more characters)\"}}");
}

// The version has to match in full: the shortened "2025-03-2" falls back to the default, as does a
// number in place of a string. None of these is an error, so a client always gets a version to
// decide on.
TEST_F(HandleMethod, InitializeAnswersAKnownVersionOrTheDefault) {
  struct Case {
    std::string_view params;
    std::string_view version;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      // Unknown here: the newest this server knows.
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-03-2"})", "2025-11-25"},
      {R"({"protocolVersion":20250326})", "2025-11-25"},
      {"null", "2025-11-25"},
  };
  for (const auto& c : cases) {
    auto reply = value(answer("initialize", c.params));
    const json::Node* result = reply->find("result");
    // Stops the test here because the next line dereferences result; an EXPECT would go on into a
    // null pointer.
    ASSERT_NE(result, nullptr) << c.params;
    EXPECT_EQ(result->find("protocolVersion")->as_string(), c.version) << c.params;
  }
  auto reply = value(answer("initialize", "{}"));
  // Joining the names into one string checks presence, order and the absence of extra members in a
  // single comparison.
  std::string keys;
  for (const auto& m : reply->find("result")->members()) keys += std::string(m.name()) + ",";
  EXPECT_EQ(keys, "protocolVersion,capabilities,serverInfo,instructions,");
  EXPECT_EQ(text(json::Value::copy_of(*reply->find("result")->find("capabilities"))), R"({"tools":{"listChanged":false}})");
  // The server's version is pinned here as text, so raising it means changing this line as well.
  EXPECT_EQ(text(json::Value::copy_of(*reply->find("result")->find("serverInfo"))), R"({"name":"tavik","version":"0.0.8"})");
}

// The first argument of instructions() needs two things from the origin: the fourth member alone
// leaves it false, and together with the first member, "c1", it turns true. The third member alone
// is enough to set the second argument.
TEST_F(HandleMethod, InstructionsFollowTheOriginsFlags) {
  struct Case {
    Origin origin;
    // Holds its own copy of the text, so the table does not depend on how long the result of
    // instructions() lives.
    std::string want;
  };
  // Waiting on background work only matters to an agent inside a chat.
  const Case cases[] = {
      {Origin{}, instructions(false, false)},
      {Origin{std::nullopt, std::nullopt, false, true}, instructions(false, false)},
      {Origin{"c1", std::nullopt, false, true}, instructions(true, false)},
      {Origin{std::nullopt, std::nullopt, true, false}, instructions(false, true)},
      {Origin{"c1", "d1", true, true}, instructions(true, true)},
  };
  for (const auto& c : cases) {
    // The id is spelled out only because the origin comes after it in the parameter list.
    auto reply = value(answer("initialize", "{}", "1", c.origin));
    EXPECT_EQ(reply->find("result")->find("instructions")->as_string(), c.want);
  }
}

// The sizes are bytes, and 180 and 173 each include the two newlines that set the paragraph off.
// Both together give 829 + 180 + 173 = 1182, with the waiting paragraph first. Any rewording of
// the text has to update these numbers.
TEST(Instructions, ParagraphsFollowTheBaseText) {
  const std::string base = instructions(false, false);
  EXPECT_EQ(base.size(), 829u);
  EXPECT_TRUE(base.ends_with("Show an image file with `show_image`."));
  const std::string waiting = instructions(true, false);
  EXPECT_EQ(waiting.size(), 829u + 180u);
  EXPECT_TRUE(waiting.starts_with(base + "\n\nBefore ending a turn"));
  const std::string both = instructions(true, true);
  EXPECT_EQ(both.size(), 829u + 180u + 173u);
  EXPECT_TRUE(both.starts_with(waiting + "\n\nYour own subagent tools"));
  EXPECT_EQ(instructions(false, true).size(), 829u + 173u);
}

// Tool calls through the core, over the test catalogue.
class ToolCalls : public ::testing::Test {
 protected:
  // Takes the origin before the id, so a caller that wants another id passes {} for the origin.
  // The method is fixed, and params holds the tool's name and arguments as JSON text.
  std::string call(std::string_view params, Origin origin = {}, std::string_view id = "1") {
    auto tools = test_tools(rt.executor(), std::move(origin), log);
    return rt.run(handle_method(tools, {value(id), "tools/call", value(params)}));
  }
  // The origin has no default here because it decides which tools are listed.
  std::string list(Origin origin) {
    auto tools = test_tools(rt.executor(), std::move(origin), log);
    return rt.run(handle_method(tools, {value("1"), "tools/list", value("null")}));
  }
  Runtime rt;
  std::shared_ptr<SleepLog> log = std::make_shared<SleepLog>();
};

// An object becomes the structured content as it is; a string, boolean, array or null is wrapped
// as {"result": ...}. The text form of anything but a string is JSON indented by two spaces, with
// empty containers kept on one line and members in their given order, "z" before "a". That text is
// then escaped again as a JSON string, which is why the quote in k"ey shows up as \\\" in the
// reply. Numbers are normalised in both places: -1.5e3 becomes -1500.0.
TEST_F(ToolCalls, AToolsValueIsTextAndStructuredContent) {
  struct Case {
    std::string_view params;
    std::string_view result;
    // Rows that leave the id out get 1; the others show that a string, null or even an object is
    // echoed unchanged.
    std::string_view id = "1";
  };
  const Case cases[] = {
      // A string goes out bare as text and wrapped as structured content.
      {R"({"name":"echo","arguments":"hi \"there\""})",
       R"({"content":[{"type":"text","text":"hi \"there\""}],"structuredContent":{"result":"hi \"there\""},"isError":false})"},
      // Escapes and characters beyond ASCII, as in any other reply; the id
      // as the request had it.
      {R"({"name":"echo","arguments":"tab\t\u0001 \u00e9\u2026 \\ /"})",
       R"({"content":[{"type":"text","text":"tab\t\u0001 é… \\ /"}],"structuredContent":{"result":"tab\t\u0001 é… \\ /"},"isError":false})",
       R"("req-7")"},
      {R"({"name":"echo","arguments":{"k\"ey":"v\n","n":-1.5e3}})",
       R"({"content":[{"type":"text","text":"{\n  \"k\\\"ey\": \"v\\n\",\n  \"n\": -1500.0\n}"}],"structuredContent":{"k\"ey":"v\n","n":-1500.0},"isError":false})",
       "null"},
      {R"({"name":"echo","arguments":true})",
       R"({"content":[{"type":"text","text":"true"}],"structuredContent":{"result":true},"isError":false})",
       R"({"a":[1]})"},
      {R"({"name":"echo","arguments":[1,{"b":2,"a":1}]})",
       R"({"content":[{"type":"text","text":"[\n  1,\n  {\n    \"b\": 2,\n    \"a\": 1\n  }\n]"}],"structuredContent":{"result":[1,{"b":2,"a":1}]},"isError":false})"},
      {R"({"name":"echo","arguments":{"z":1,"a":[]}})",
       R"({"content":[{"type":"text","text":"{\n  \"z\": 1,\n  \"a\": []\n}"}],"structuredContent":{"z":1,"a":[]},"isError":false})"},
      // Without arguments the tool gets an empty object; null stays null.
      {R"({"name":"echo"})",
       R"({"content":[{"type":"text","text":"{}"}],"structuredContent":{},"isError":false})"},
      {R"({"name":"echo","arguments":null})",
       R"({"content":[{"type":"text","text":"null"}],"structuredContent":{"result":null},"isError":false})"},
      // A tool's failure is a result, never a JSON-RPC error.
      {R"({"name":"fail","arguments":{}})", R"({"content":[{"type":"text","text":"it broke"}],"isError":true})"},
  };
  // The reply's very bytes, its envelope included.
  for (const auto& c : cases)
    EXPECT_EQ(call(c.params, {}, c.id),
              R"({"jsonrpc":"2.0","id":)" + std::string(c.id) + R"(,"result":)" + std::string(c.result) + "}")
        << c.params;
}

// Listing and calling have to agree: a tool left out of the list for an origin is refused when
// called from it, with the same message as a name that does not exist.
TEST_F(ToolCalls, ToolsAreOfferedByTheOriginsFlags) {
  auto names = [](const std::string& reply) {
    std::string out;
    // Kept in a named variable because the loop below walks nodes inside it; a temporary in the
    // loop's range expression could be gone before the first step.
    auto v = value(reply);
    for (const auto& t : v->find("result")->find("tools")->items())
      out += std::string(t.find("name")->as_string()) + ",";
    return out;
  };
  EXPECT_EQ(names(list(Origin{})), "echo,fail,sleep,");
  EXPECT_EQ(names(list(Origin{"c1", std::nullopt, false, false})), "echo,fail,sleep,chat_only,");
  auto listed = value(list(Origin{}));
  EXPECT_EQ(json::to_text(listed->find("result")->find("tools")->items()[0]), R"({"name":"echo","description":"Answers its arguments.","inputSchema":{"type":"object"}})");

  EXPECT_EQ(call(R"({"name":"chat_only"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool: chat_only"}})");
  // The tool answers with "c1", which shows that the origin given to the catalogue reaches the
  // tool itself.
  auto in_chat = value(call(R"({"name":"chat_only"})", Origin{"c1", std::nullopt, false, false}));
  EXPECT_EQ(json::to_text(*in_chat->find("result")->find("structuredContent")), R"({"result":"c1"})");
}

// A reply with a result of one text of `count` copies of `ch`.
std::string text_reply(std::string_view ch, std::size_t count, std::string_view is_error = "false") {
  std::string t;
  // The texts run to millions of bytes, so the space is taken once and not regrown along the way.
  t.reserve(ch.size() * count);
  for (std::size_t i = 0; i < count; ++i) t += ch;
  std::string out = R"({"jsonrpc":"2.0","id":"r","result":{"content":[{"type":"text","text":")";
  out += t;
  // The second text and the structured content are there to be dropped: a shortened reply keeps
  // neither.
  out += R"("},{"type":"text","text":"second"}],"structuredContent":{"x":1},"isError":)";
  out += is_error;
  out += "}}";
  return out;
}

// The limit is inclusive: a reply of exactly kReplyLimit bytes passes unchanged, and one byte more
// is cut.
TEST(CapReply, RepliesUpToTheLimitPassAndLongerOnesKeepTheirFirstTextsStart) {
  // The size of everything around the text, measured with "false" as the flag. Since "a" is one
  // byte and needs no escaping, kReplyLimit - frame copies fill a reply exactly.
  const std::size_t frame = text_reply("", 0).size();
  const std::string at_limit = text_reply("a", kReplyLimit - frame);
  ASSERT_EQ(at_limit.size(), kReplyLimit);
  EXPECT_EQ(cap_reply(at_limit), at_limit);

  struct Case {
    std::string_view ch;
    std::size_t count;
    // Bytes of the first text that survive, not counting the notice appended after them.
    std::size_t kept;
  };
  // The first row is one byte over: the frame with "true" is frame - 1, and adding kReplyLimit -
  // frame + 2 gives kReplyLimit + 1. The other two texts are 9,000,000 bytes each. Expecting
  // kKeptText - 1 for three-byte characters relies on kKeptText leaving a remainder of 1 when
  // divided by three, so a new value for it may need a new number here.
  const Case cases[] = {
      {"a", kReplyLimit - frame + 2, kKeptText},  // "true" is one byte shorter than "false"
      {"\xc3\xa9", 4'500'000, kKeptText},          // two bytes: the limit falls between characters
      {"\xe2\x82\xac", 3'000'000, kKeptText - 1},  // three bytes: rounded down to a whole character
  };
  for (const auto& c : cases) {
    // Parsing the cut reply is a check in itself, since a plain cut of the bytes would leave the
    // JSON unclosed.
    auto cut = value(cap_reply(text_reply(c.ch, c.count, "true")));
    const json::Node* result = cut->find("result");
    ASSERT_NE(result, nullptr);
    std::string keys;
    for (const auto& m : result->members()) keys += std::string(m.name()) + ",";
    EXPECT_EQ(keys, "content,isError,");
    // The input carried "true", so this shows that a failed call still reads as failed after the
    // cut.
    EXPECT_TRUE(result->find("isError")->as_bool());
    EXPECT_EQ(cut->find("id")->as_string(), "r");
    ASSERT_EQ(result->find("content")->size(), 1u);
    std::string_view t = result->find("content")->items()[0].find("text")->as_string();
    // The size is taken after parsing, so it counts decoded bytes: for the three-byte row,
    // kKeptText - 1 plus the 100 of the notice.
    EXPECT_EQ(t.size(), c.kept + kCutNotice.size()) << c.ch;
    EXPECT_TRUE(t.ends_with(kCutNotice));
    EXPECT_TRUE(base::is_valid_utf8(t));
  }
  EXPECT_EQ(kCutNotice.size(), 100u);

  // Too large without a result: passes unchanged.
  std::string error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")" +
                      std::string(kReplyLimit, 'e') + "\"}}";
  // Only a result is shortened. This message alone fills the limit, so with its envelope the reply
  // is over it and still comes back whole.
  EXPECT_EQ(cap_reply(error), error);
}

// The routing loop as the standard-stream server drives it: messages in,
// reply lines out of the queue.
class Route : public ::testing::Test {
 protected:
  // The queue holds 64 lines, and progress comes every 20 ms so that a sleep of 300 ms is long
  // enough to produce some. The interval is set before any message is routed.
  Route() {
    auto [tx, rx] = async::make_channel<std::string>(64);
    replies = std::move(tx);
    lines = std::move(rx);
    in_flight->progress_every = std::chrono::milliseconds(20);
  }
  // Returns a line only when the message is answered on the spot; other replies arrive through the
  // queue. The parsed message is a temporary that ends with this statement, so a task that
  // outlives the call must not refer to it.
  std::optional<std::string> route(std::string_view message) {
    return jsonrpc::route(tools, *value(message), replies, in_flight, rt.executor());
  }
  // Folds two outcomes into nullopt: no item within ten seconds, and an item that is itself empty.
  // The receiver is taken by reference, which holds because next() blocks until this coroutine is
  // done.
  static rpc::Task<std::optional<std::string>> next_line(async::Receiver<std::string>& lines) {
    auto item = co_await async::within(lines.recv(), std::chrono::seconds(10));
    co_return item ? std::move(*item) : std::nullopt;
  }
  // The next reply line, within ten seconds.
  std::string next() {
    auto line = rt.run(next_line(lines), std::chrono::seconds(15));
    return line.value_or("<none>");
  }
  std::size_t in_flight_count() {
    // Tasks take themselves off the table while the test is running, so the size is read under the
    // table's own mutex.
    std::lock_guard lock(in_flight->mutex);
    return in_flight->tasks.size();
  }
  // Declared first for two reasons: the tools below are built with its executor, and members are
  // destroyed in reverse, so the runtime goes last, after the channel ends and the table.
  Runtime rt;
  std::shared_ptr<SleepLog> log = std::make_shared<SleepLog>();
  // Uses rt and log in its initialiser, so it has to stay below both.
  std::shared_ptr<Tools> tools = test_tools(rt.executor(), Origin{}, log);
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  Replies replies;
  async::Receiver<std::string> lines;
};

TEST_F(Route, MalformedMessagesAreAnsweredAtOnceAndTheRestLater) {
  struct Case {
    std::string_view message;
    // Empty means that nothing is returned at once, whether the message was dropped or will be
    // answered later.
    std::optional<std::string_view> now;
  };
  // A message with an id but no method is dropped as a stray answer. Adding params, or a method
  // that is not a string, turns it into a broken request, and the error then carries a null id
  // although one was given. Cancelling an unknown id, or with params that are not an object, is
  // passed over silently.
  const Case cases[] = {
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})"},
      {"7", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})"},
      {R"("x")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})"},
      {R"({"jsonrpc":"2.0"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"jsonrpc":"2.0","method":7})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"id":1})", std::nullopt},  // an answer to nothing: dropped
      {R"({"id":2,"error":{"code":1,"message":"m"}})", std::nullopt},
      // A request that lost its method is no answer: its caller hears why.
      {R"({"id":1,"method":7})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"id":1,"params":{}})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing method"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.message), c.now) << c.message;

  // Requests are answered from their own tasks, in the order they finish.
  EXPECT_EQ(route(R"({"id":"s","method":"tools/call","params":{"name":"sleep","arguments":{"ms":300}}})"),
            std::nullopt);
  // A null id that is present still makes this a request, unlike the notifications above, which
  // have no id. The "1.0" does not stop it either. Sent second, it overtakes the sleeping call.
  EXPECT_EQ(route(R"({"id":null,"method":"ping","jsonrpc":"1.0"})"), std::nullopt);
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  EXPECT_EQ(next(),
            R"({"jsonrpc":"2.0","id":"s","result":{"content":[{"type":"text","text":"slept 300 ms"}],"structuredContent":{"result":"slept 300 ms"},"isError":false}})");
  // The last line can be read before its entry has left the table, so the count is polled and not
  // checked once.
  EXPECT_TRUE(tavik::testing::eventually([&] { return in_flight_count() == 0; }));
}

// Ids are told apart by JSON type as well as by content. The first sleep lasts a minute, so within
// this test it can end only by being cancelled.
TEST_F(Route, ACancelledRequestIsNeverAnsweredAndCancelsOnlyItsOwnKey) {
  route(R"({"id":7,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":60000}}})");
  route(R"({"id":"7","method":"tools/call","params":{"name":"sleep","arguments":{"ms":300}}})");
  // Both sleeps have to be under way first, since the checks below count sleeps that were broken
  // off.
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 2; }));
  // The string "7" names the second call, not the first.
  route(R"({"method":"notifications/cancelled","params":{"requestId":"7"}})");
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->abandoned == 1; }));
  // Shows that the 300 ms call was stopped before its end and did not simply run out.
  EXPECT_EQ(log->finished, 0);
  route(R"({"method":"notifications/cancelled","params":{"requestId":"7"}})");  // again: nothing
  route(R"({"method":"notifications/cancelled","params":{"requestId":7}})");
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->abandoned == 2; }));
  EXPECT_EQ(in_flight_count(), 0u);
  // Nothing was answered for either: the next line is this ping's.
  route(R"({"id":8,"method":"ping"})");
  // Lines leave the queue in the order they entered, so getting the ping's reply first proves that
  // none was queued before it.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":8,"result":{}})");
}

// The different lengths tell the two calls apart: only the first can produce "slept 400 ms", and
// the second would outlast the test.
TEST_F(Route, ARequestWithTheSameIdReplacesTheFirstInTheTable) {
  route(R"({"id":1,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":400}}})");
  route(R"({"id":1,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":60000}}})");
  ASSERT_TRUE(tavik::testing::eventually([&] { return log->started == 2; }));
  // Two calls are running but one entry is left, so the first can no longer be reached by a
  // cancellation.
  EXPECT_EQ(in_flight_count(), 1u);
  // The cancellation stops the second; the first runs on and answers.
  route(R"({"method":"notifications/cancelled","params":{"requestId":1}})");
  EXPECT_EQ(next(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"slept 400 ms"}],"structuredContent":{"result":"slept 400 ms"},"isError":false}})");
  // Exactly one sleep was broken off, which together with the line above means it was the second.
  EXPECT_EQ(log->abandoned, 1);
  EXPECT_EQ(in_flight_count(), 0u);
}

// A token of null still counts as a token and gets progress. The numbering starts again at 1 for
// each request, and the second round can reuse id 2 because the first has been answered by then.
TEST_F(Route, ARequestWithAProgressTokenHearsItStillRunsUntilItsReply) {
  for (std::string_view token : {R"("tok")", "null"}) {
    route(R"({"id":2,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":300},"_meta":{"progressToken":)" +
          std::string(token) + "}}}");
    std::uint64_t progress = 0;
    std::string line;
    while ((line = next()).find(R"("method":"notifications/progress")") != std::string::npos) {
      ++progress;
      EXPECT_EQ(line, R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" +
                          std::string(token) + R"(,"progress":)" + std::to_string(progress) +
                          R"(,"message":"still working"}})");
    }
    // At 20 ms a 300 ms sleep has room for about fifteen lines, but only one is required, so a
    // slow machine does not fail the test.
    EXPECT_GE(progress, 1u);
    EXPECT_TRUE(line.starts_with(R"({"jsonrpc":"2.0","id":2,"result":)")) << line;
  }
  // Nothing follows the replies.
  route(R"({"id":3,"method":"ping"})");
  // A progress line sent after the second reply and before this ping's answer would be read here
  // in its place.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

}  // namespace
}  // namespace tavik::mcp::jsonrpc
