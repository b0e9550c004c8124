/*
 * Checks the reader and writer of RPC frames, one JSON object on each line, against exact text.
 * Frames built in memory must write the expected line, and lines must read into frames with the
 * right members set or fail with an error text. Two tests compare two ways to one result: the item
 * writer with the frame writer, and a line with the same line plus one blank. The last ones split
 * a message into lines and send errors through their text and back.
 */
#include "rpc/frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavik::rpc {
namespace {

// Takes the value without checking the result, so the literals passed here must be valid JSON.
json::Value parse(std::string_view text) {
  return *json::parse(text);
}

TEST(RpcFrames, ClientFramesAreCompactAndLeaveOutWhatIsUnset) {
  ClientFrame request;
  request.id = 3;
  request.method = "QueueMessage";
  request.params = parse(R"({"chatId":"c1"})");
  EXPECT_EQ(write_frame(request), R"({"id":3,"method":"QueueMessage","params":{"chatId":"c1"}})");

  ClientFrame no_params;
  no_params.id = 4;
  no_params.method = "EngineInfo";
  EXPECT_EQ(write_frame(no_params), R"({"id":4,"method":"EngineInfo"})");

  ClientFrame cancel;
  // This is 2^64 - 1, the largest id. It must come out digit for digit: a detour through a double
  // would round it up to 18446744073709551616.
  cancel.id = 18446744073709551615u;
  cancel.cancel = true;
  EXPECT_EQ(write_frame(cancel), R"({"id":18446744073709551615,"cancel":true})");
}

TEST(RpcFrames, ServerFramesWriteOneMemberEach) {
  ServerFrame ok;
  ok.id = 1;
  ok.ok = json::Value();  // a null result is still a result
  EXPECT_EQ(write_frame(ok), R"({"id":1,"ok":null})");
  ServerFrame err;
  err.id = 2;
  err.err = "bad params: x";
  EXPECT_EQ(write_frame(err), R"({"id":2,"err":"bad params: x"})");
  ServerFrame item;
  item.id = 3;
  item.item = parse(R"([1,"a"])");
  EXPECT_EQ(write_frame(item), R"({"id":3,"item":[1,"a"]})");
  ServerFrame done;
  done.id = 4;
  done.done = true;
  EXPECT_EQ(write_frame(done), R"({"id":4,"done":true})");
}

// write_item_frame gets the item as finished JSON text and puts the id around it, while
// write_frame starts from a value. Both must give the same bytes, here with ids from 0 up to the
// 64-bit maximum.
TEST(RpcFrames, AnItemFrameFromTextIsTheFrameOfItsValue) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "null"},
      {7, R"([1,"a"])"},
      {18446744073709551615u, R"({"changed":[{"id":"c1","title":"say \"hi\"\n\u0001 caf\u00e9"}],"removed":[]})"},
      {42, R"([-1,0.5,1e21,true,{},[]])"},
  };
  for (auto [id, text] : cases) {
    ServerFrame item;
    item.id = id;
    item.item = parse(text);
    const std::string want = write_frame(item);
    EXPECT_EQ(write_item_frame(id, json::to_text(**item.item)), want) << text;
  }
}

// Inside an item a repeated key is allowed and the later value wins: a is 1, then 3, and reads as
// 3. A repeated member of the frame itself is an error instead, as MalformedFrames shows for id.
TEST(RpcFrames, ReadItemsKeepTheirLastValueOfARepeatedKey) {
  auto frame = read_server_frame(R"({"id":1,"item":[{"a":1,"b":{"c":1,"c":2},"a":3},{"x":"long enough text"}]})");
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->item);
  EXPECT_EQ(json::to_text(**frame->item), R"([{"a":3,"b":{"c":2}},{"x":"long enough text"}])");
  json::Value ok;
  {
    auto plain = read_server_frame(R"({"id":2,"ok":{"list":["a string longer than eight",2]}})");
    ASSERT_TRUE(plain);
    ok = *plain->ok;
  }  // the value outlives the frame it was read from
  EXPECT_EQ(json::to_text(*ok), R"({"list":["a string longer than eight",2]})");
}

TEST(RpcFrames, ReadingServerFrames) {
  auto only_id = read_server_frame(R"({"id":9})");
  ASSERT_TRUE(only_id);
  EXPECT_FALSE(only_id->ok || only_id->err || only_id->item || only_id->done);

  // Null counts as a value for ok and item, where it is a legal result, but as unset for err,
  // which holds a text.
  auto null_ok = read_server_frame(R"({"id":9,"ok":null,"err":null})");
  ASSERT_TRUE(null_ok);
  ASSERT_TRUE(null_ok->ok.has_value());
  EXPECT_TRUE((*null_ok->ok)->is_null());
  EXPECT_FALSE(null_ok->err.has_value());

  auto null_item = read_server_frame(R"({"id":9,"item":null})");
  ASSERT_TRUE(null_item);
  EXPECT_TRUE(null_item->item.has_value());

  // An unknown member is skipped with all that is nested in it, and the members after it are still
  // read.
  auto extra = read_server_frame(R"({"id":9,"other":{"deep":[1,2]},"done":true})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->done);
}

TEST(RpcFrames, MalformedFrames) {
  struct Case {
    std::string_view line;
    std::string_view error_starts;
  };
  // The id must be an unsigned integer, so -1 and 1.5 both fail. A line holds one frame, so a
  // second object after the first is an error too. Expected texts are compared as prefixes, which
  // leaves the rest of the message free to change.
  const Case server_cases[] = {
      {R"({"ok":1})", "missing field `id`"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"id":-1})", "invalid"},
      {R"({"id":1.5})", "invalid"},
      {R"({"id":1,"err":5})", "invalid type"},
      {R"({"id":1} x)", "trailing characters"},
      {R"({"id":1}{"id":2})", "trailing characters"},
      {"[1]", "invalid type"},
  };
  for (const auto& c : server_cases) {
    auto f = read_server_frame(c.line);
    ASSERT_FALSE(f) << c.line;
    EXPECT_TRUE(f.error().starts_with(c.error_starts)) << c.line << " -> " << f.error();
  }
  auto bad_cancel = read_client_frame(R"({"id":1,"cancel":"yes"})");
  ASSERT_FALSE(bad_cancel);
  auto null_method = read_client_frame(R"({"id":1,"method":null})");
  ASSERT_TRUE(null_method);
  EXPECT_FALSE(null_method->method);
  // Blanks after the closing brace are not trailing characters, unlike the x in the table above.
  auto trailing_space = read_client_frame("{\"id\":1,\"cancel\":true}   ");
  ASSERT_TRUE(trailing_space);
  EXPECT_TRUE(trailing_space->cancel);
}

// A line as the writers write it is read without the general reader; the
// same line with one blank after its brace goes through that reader. Both
// must read every line alike, and fail alike.
TEST(RpcFrames, LinesAsWrittenReadAsTheGeneralReaderReadsThem) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // Both limits of depth and range are probed: nested(127) makes 128 levels with the frame's own
  // object and nested(128) makes 129, while 18446744073709551616 is one past the largest id. The
  // table does not say which lines fail, just that both reads must agree.
  const std::string client_lines[] = {
      R"({"id":3,"method":"QueueMessage","params":{"chatId":"c1"}})",
      R"({"id":4,"method":"EngineInfo"})",
      R"({"id":0,"method":"X","params":[1,"a"]})",
      R"({"id":5,"method":"X","params":null})",
      R"({"id":6,"method":"X","params":{"a":1,"b":{"c":1,"c":2},"a":3}})",
      R"({"id":7,"method":"café","params":1})",
      R"({"id":8,"method":"X","params":1,"cancel":true})",
      R"({"id":9,"method":"X","params":1,"params":2})",
      R"({"id":10,"method":"X","params":{}}x})",
      R"({"id":11,"method":"X"}})",
      R"({"id":12,"method":"X","params":})",
      R"({"id":07,"method":"X"})",
      R"({"id":18446744073709551616,"method":"X"})",
      R"({"id":18446744073709551615,"method":"X","params":true})",
      R"({"id":13,"method":"X","params":)" + nested(127) + "}",
      R"({"id":14,"method":"X","params":)" + nested(128) + "}",
  };
  // A reader that took all up to the last brace as the value would go wrong on some of these: for
  // id 4 it would get 1,"err":"x" instead of 1.
  const std::string server_lines[] = {
      R"({"id":1,"ok":null})",
      R"({"id":2,"ok":{"list":["a string longer than eight",2]}})",
      R"({"id":3,"item":[{"a":1,"a":2}]})",
      R"({"id":4,"ok":1,"err":"x"})",
      R"({"id":5,"ok":1,"ok":2})",
      R"({"id":6,"ok":1}})",
      R"({"id":7,"ok":})",
      R"({"id":8,"item":"no end)",
      R"({"id":9,"ok":1,"id":2})",
      R"({"id":10,"ok":)" + nested(127) + "}",
      R"({"id":11,"ok":)" + nested(128) + "}",
  };
  // Turns {"id":1} into { "id":1}. It drops the first character unseen, so a line added to the
  // tables must start with a brace.
  const auto general = [](const std::string& line) { return "{ " + line.substr(1); };
  for (const auto& line : client_lines) {
    auto fast = read_client_frame(line);
    auto slow = read_client_frame(general(line));
    ASSERT_EQ(fast.has_value(), slow.has_value()) << line;
    // Both reads failed here, so there is no frame to compare. Their error texts are not compared.
    if (!fast) continue;
    EXPECT_EQ(fast->id, slow->id) << line;
    EXPECT_EQ(fast->method, slow->method) << line;
    EXPECT_EQ(fast->params, slow->params) << line;
    EXPECT_EQ(fast->cancel, slow->cancel) << line;
  }
  for (const auto& line : server_lines) {
    auto fast = read_server_frame(line);
    auto slow = read_server_frame(general(line));
    ASSERT_EQ(fast.has_value(), slow.has_value()) << line;
    if (!fast) continue;
    EXPECT_EQ(fast->id, slow->id) << line;
    EXPECT_EQ(fast->ok, slow->ok) << line;
    EXPECT_EQ(fast->err, slow->err) << line;
    EXPECT_EQ(fast->item, slow->item) << line;
    EXPECT_EQ(fast->done, slow->done) << line;
  }
}

// Lines are cut at \n and then trimmed, which also takes off the \r. The trim covers Unicode
// blanks: the bytes E2 80 83 are an em space and C2 A0 a no-break space. The message has four
// pieces, and the empty one is dropped, leaving three.
TEST(RpcFrames, LinesOfOneMessage) {
  auto lines = frame_lines("{\"id\":1}\r\n\n   {\"id\":2}  \r\n\xE2\x80\x83{\"id\":3}\xC2\xA0");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":1})");
  EXPECT_EQ(lines[1], R"({"id":2})");
  EXPECT_EQ(lines[2], R"({"id":3})");
  EXPECT_TRUE(frame_lines("\r\n \n").empty());
}

TEST(RpcErrors, DisplayAndWireMapping) {
  struct Case {
    RpcError sent;
    RpcError received;
  };
  // Only the text crosses the wire, so the kind must be found again from its words. Unknown
  // methods and missing capabilities keep their kind; bad params, transport and closed come back
  // as failed, with their prefix now part of the message.
  const Case cases[] = {
      {RpcError::unknown_method("Foo"), RpcError::unknown_method("Foo")},
      {RpcError::capability(""), RpcError::capability("")},
      {RpcError::capability("no git"), RpcError::capability("no git")},
      {RpcError::bad_params("missing field `chatId`"),
       RpcError::failed("bad params: missing field `chatId`")},
      {RpcError::failed("chat not found"), RpcError::failed("chat not found")},
      {RpcError::transport("x"), RpcError::failed("transport: x")},
      {RpcError::closed(), RpcError::failed("connection closed")},
  };
  for (const auto& c : cases) {
    RpcError back = wire_error(c.sent.display());
    EXPECT_EQ(back, c.received) << c.sent.display();
    EXPECT_EQ(back.display(), c.sent.display());
  }
  // Text that merely resembles a known error stays a plain failure with its words unchanged.
  EXPECT_EQ(wire_error("Unknown method: Foo"), RpcError::failed("Unknown method: Foo"));
}

}  // namespace
}  // namespace tavik::rpc
