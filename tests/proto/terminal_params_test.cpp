/*
 * Checks how terminal and command requests are read from JSON, written back and interpreted. The
 * table tests pass each input through rewrite, which yields either the normalized JSON or a text
 * starting with "error: ", so one string comparison covers success and failure alike. Other tests
 * read a record and then ask it for something derived: decoded bytes, whether it is sequenced, or
 * a timeout. Records are accepted as objects or as positional arrays. The last two tests cover the
 * choice of a working directory and the agreement between two ways of serializing an event.
 */
#include "proto/terminal_params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "proto/json_cases.hpp"
#include "proto/terminal_event.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;
using testing::rewrite;

TEST(OpenTerminalParams, Reading) {
  // Output keys follow one fixed order whatever order the input used, and a null cwd is dropped as
  // if absent. In positional form cwd may be left out, so three elements pass, yet the refusal of
  // two still speaks of 4 elements. 65536 is one past the u16 maximum and fails as a bad value;
  // 24.5 and "24" fail as bad types.
  constexpr Case kCases[] = {
      {R"({"chatId":"c","cols":80,"rows":24})", R"({"chatId":"c","cols":80,"rows":24})"},
      {R"({"cwd":"/w","rows":24,"cols":80,"chatId":"c"})",
       R"({"chatId":"c","cols":80,"rows":24,"cwd":"/w"})"},
      {R"({"chatId":"c","cols":80,"rows":24,"cwd":null})", R"({"chatId":"c","cols":80,"rows":24})"},
      {R"(["c",80,24])", R"({"chatId":"c","cols":80,"rows":24})"},
      {R"(["c",80,24,"/w"])", R"({"chatId":"c","cols":80,"rows":24,"cwd":"/w"})"},
      {R"(["c",80])", "error: invalid length 2, expected struct OpenTerminalParams with 4 elements"},
      {R"(["c",80,24,null,1])", "error: invalid length 5, expected fewer elements in array"},
      {R"({"chatId":"c","cols":65536,"rows":24})", "error: invalid value: integer `65536`, expected u16"},
      {R"({"chatId":"c","cols":80,"rows":24.5})", "error: invalid type: floating point `24.5`, expected u16"},
      {R"({"chatId":"c","cols":80,"rows":"24"})", "error: invalid type: string \"24\", expected u16"},
      {R"({"chatId":"c","rows":24})", "error: missing field `cols`"},
      {R"({"chatId":"c","cols":80,"rows":24,"cwd":7})",
       "error: invalid type: integer `7`, expected a string"},
  };
  // The input is printed on failure because all rows share this one assertion, and EXPECT lets the
  // remaining rows run.
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<OpenTerminalParams>(input), want) << input;
}

// The prefix must match exactly, colon and case included, and something must follow it. A bare
// "space-canvas:" gives none rather than an empty id.
TEST(OpenTerminalParams, SpaceCanvas) {
  EXPECT_EQ(space_canvas_id("space-canvas:s1"), "s1");
  EXPECT_EQ(space_canvas_id("space-canvas:x"), "x");
  EXPECT_EQ(space_canvas_id("space-canvas:"), std::nullopt);
  EXPECT_EQ(space_canvas_id("space-canvas"), std::nullopt);
  EXPECT_EQ(space_canvas_id("chat-1"), std::nullopt);
  EXPECT_EQ(space_canvas_id("Space-canvas:s1"), std::nullopt);
}

TEST(WriteTerminalParams, Reading) {
  // The null in ["t","aGk=",null,3] holds clientId's place so that 3 lands on inputSeq; it is then
  // left out of the output. 18446744073709551615 is the largest u64 and must come back digit for
  // digit, which a detour through a double would not allow. 1.0 is refused although it is a whole
  // number, because its spelling makes it floating point.
  constexpr Case kCases[] = {
      {R"({"terminalId":"t","data":"aGk="})", R"({"terminalId":"t","data":"aGk="})"},
      {R"({"terminalId":"t","data":"aGk=","clientId":"w","inputSeq":18446744073709551615})",
       R"({"terminalId":"t","data":"aGk=","clientId":"w","inputSeq":18446744073709551615})"},
      {R"(["t","aGk=",null,3])", R"({"terminalId":"t","data":"aGk=","inputSeq":3})"},
      {R"(["t","aGk="])", R"({"terminalId":"t","data":"aGk="})"},
      {R"(["t"])", "error: invalid length 1, expected struct WriteTerminalParams with 4 elements"},
      {R"({"terminalId":"t"})", "error: missing field `data`"},
      {R"({"terminalId":"t","data":"aGk=","inputSeq":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"terminalId":"t","data":"aGk=","inputSeq":1.0})",
       "error: invalid type: floating point `1.0`, expected u64"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<WriteTerminalParams>(input), want) << input;
}

// The same data text means different things depending on its companions: "AP8=" becomes two bytes
// when clientId and inputSeq are both present, and stays four typed characters when they are
// absent.
TEST(WriteTerminalParams, SequencedDataIsBase64AndOtherDataIsText) {
  struct Row {
    std::string_view params;
    // An empty view is a success that yields no bytes, which is different from none.
    std::optional<std::string_view> bytes;  // none: refused
  };
  // The first row gives the length 2 explicitly, since a view built from the bare literal would
  // end at its leading zero byte. The refused rows cover a character outside the alphabet, missing
  // padding, an inner space, and data continuing after padding.
  const Row rows[] = {
      {R"({"terminalId":"t","data":"AP8=","clientId":"w","inputSeq":1})", std::string_view("\x00\xff", 2)},
      {R"({"terminalId":"t","data":"bHMNCg==","clientId":"w","inputSeq":2})", "ls\r\n"},
      {R"({"terminalId":"t","data":"","clientId":"w","inputSeq":3})", ""},
      // Sequenced text that is not Base64 is never written as it stands.
      {R"({"terminalId":"t","data":"ls -la","clientId":"w","inputSeq":1})", std::nullopt},
      {R"({"terminalId":"t","data":"aGk","clientId":"w","inputSeq":1})", std::nullopt},
      {R"({"terminalId":"t","data":"aG k=","clientId":"w","inputSeq":1})", std::nullopt},
      {R"({"terminalId":"t","data":"aGk=aGk=","clientId":"w","inputSeq":1})", std::nullopt},
      // Without both sequence members the text is typed as it is.
      {R"({"terminalId":"t","data":"AP8="})", "AP8="},
      {R"({"terminalId":"t","data":"ls -la\n","clientId":"w"})", "ls -la\n"},
      {R"({"terminalId":"t","data":"ls","inputSeq":4})", "ls"},
  };
  for (const Row& row : rows) {
    auto p = read<WriteTerminalParams>(row.params);
    // Reading succeeds even for the rows whose Base64 is bad. The encoding is judged only when
    // bytes() is called, so a caller has to check that result separately.
    ASSERT_TRUE(p) << row.params;
    auto bytes = p->bytes();
    if (row.bytes) {
      ASSERT_TRUE(bytes) << row.params;
      EXPECT_EQ(*bytes, *row.bytes) << row.params;
    } else {
      ASSERT_FALSE(bytes) << row.params;
      EXPECT_EQ(bytes.error(), "WriteTerminal data must be base64") << row.params;
    }
  }

  // Presence decides, not value: inputSeq 0 still counts as a sequence number, so testing it for
  // non-zero would misread the first row.
  EXPECT_TRUE(
      read<WriteTerminalParams>(R"({"terminalId":"t","data":"","clientId":"w","inputSeq":0})")->sequenced());
  EXPECT_FALSE(read<WriteTerminalParams>(R"({"terminalId":"t","data":"","inputSeq":0})")->sequenced());
  EXPECT_FALSE(read<WriteTerminalParams>(R"({"terminalId":"t","data":"","clientId":"w"})")->sequenced());
}

TEST(TerminalParams, ResizeSubscribeAndId) {
  constexpr Case kResize[] = {
      {R"({"terminalId":"t","cols":1,"rows":2})", R"({"terminalId":"t","cols":1,"rows":2})"},
      {R"(["t",1])", "error: invalid length 2, expected struct ResizeTerminalParams with 3 elements"},
      {R"({"terminalId":"t","cols":1,"rows":-2})", "error: invalid value: integer `-2`, expected u16"},
  };
  for (auto [input, want] : kResize) EXPECT_EQ(rewrite<ResizeTerminalParams>(input), want) << input;

  // A null afterSeq equals an absent one, but hostReplies takes no null: it is either left out,
  // giving false, or a real boolean. It is written even when false, so the output is longer than
  // the input in the shortest rows.
  constexpr Case kSubscribe[] = {
      {R"({"terminalId":"t"})", R"({"terminalId":"t","hostReplies":false})"},
      {R"({"terminalId":"t","afterSeq":null})", R"({"terminalId":"t","hostReplies":false})"},
      {R"(["t",5,true])", R"({"terminalId":"t","afterSeq":5,"hostReplies":true})"},
      {R"(["t"])", R"({"terminalId":"t","hostReplies":false})"},
      {R"({"terminalId":"t","hostReplies":null})", "error: invalid type: null, expected a boolean"},
      {"[]", "error: invalid length 0, expected struct SubscribeTerminalParams with 3 elements"},
  };
  for (auto [input, want] : kSubscribe) EXPECT_EQ(rewrite<SubscribeTerminalParams>(input), want) << input;

  // The unknown key x is skipped together with its nested value, while a surplus array element is
  // refused.
  constexpr Case kId[] = {
      {R"({"terminalId":"t","x":{}})", R"({"terminalId":"t"})"},
      {"[]", "error: invalid length 0, expected struct TerminalIdParams with 1 element"},
      {R"(["t","u"])", "error: invalid length 2, expected fewer elements in array"},
      {"null", "error: invalid type: null, expected struct TerminalIdParams"},
  };
  for (auto [input, want] : kId) EXPECT_EQ(rewrite<TerminalIdParams>(input), want) << input;
}

TEST(RunCommandParams, Reading) {
  // Positional order is command, cwd, chatId, timeoutMs, background, the same as the output order.
  // In the second row chatId comes before cwd on input and after it on output.
  constexpr Case kCases[] = {
      {R"({"command":"ls"})", R"({"command":"ls","background":false})"},
      {R"({"command":"ls","chatId":"c","cwd":"/w","timeoutMs":null,"background":true})",
       R"({"command":"ls","cwd":"/w","chatId":"c","background":true})"},
      {R"(["ls","/w","c",500])",
       R"({"command":"ls","cwd":"/w","chatId":"c","timeoutMs":500,"background":false})"},
      {R"(["ls"])", R"({"command":"ls","background":false})"},
      {"[]", "error: invalid length 0, expected struct RunCommandParams with 5 elements"},
      {R"({"command":"ls","timeoutMs":-5})", "error: invalid value: integer `-5`, expected u64"},
      {R"({"command":"ls","background":null})", "error: invalid type: null, expected a boolean"},
      {R"({"cwd":"/w"})", "error: missing field `command`"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<RunCommandParams>(input), want) << input;
}

TEST(RunCommandParams, ForegroundTimeout) {
  using std::chrono::milliseconds;
  // Absent and null timeouts both give the default of 120 seconds, whereas an explicit 0 stays 0
  // and must not be taken for "not set".
  EXPECT_EQ(read<RunCommandParams>(R"({"command":"ls"})")->foreground_timeout(), milliseconds(120'000));
  EXPECT_EQ(read<RunCommandParams>(R"({"command":"ls","timeoutMs":null})")->foreground_timeout(),
            milliseconds(120'000));
  EXPECT_EQ(read<RunCommandParams>(R"({"command":"ls","timeoutMs":1500})")->foreground_timeout(),
            milliseconds(1500));
  EXPECT_EQ(read<RunCommandParams>(R"({"command":"ls","timeoutMs":0})")->foreground_timeout(),
            milliseconds(0));
  // 2^64-1 does not fit a signed 64-bit millisecond count, and a plain cast would turn it into -1.
  // Only a positive result is required here, not a particular cap.
  EXPECT_GT(
      read<RunCommandParams>(R"({"command":"ls","timeoutMs":18446744073709551615})")->foreground_timeout(),
      milliseconds(0));
}

TEST(CommandIdParams, Reading) {
  constexpr Case kCases[] = {
      {R"({"id":"cmd-1f"})", R"({"id":"cmd-1f","tail":false})"},
      {R"(["cmd-1f",true])", R"({"id":"cmd-1f","tail":true})"},
      {R"({"id":"cmd-1f","tail":null})", "error: invalid type: null, expected a boolean"},
      {R"({"tail":true})", "error: missing field `id`"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<CommandIdParams>(input), want) << input;
}

// Candidates are tried in order. One that is missing, blank or just "~" once trimmed names no
// folder and is passed over; when none is left the answer is "~".
TEST(WorkingDirectory, FirstCandidateThatNamesAFolder) {
  using O = std::optional<std::string_view>;
  EXPECT_EQ(working_directory_text({O("/w"), O("/chat")}), "/w");
  EXPECT_EQ(working_directory_text({std::nullopt, O("/chat")}), "/chat");
  // Three candidates in a row are skipped here, the last of them " ~ ", which shows that trimming
  // comes before the comparison with "~".
  EXPECT_EQ(working_directory_text({O("~"), O(" \t"), O(" ~ "), O("/space")}), "/space");
  EXPECT_EQ(working_directory_text({O(""), std::nullopt}), "~");
  EXPECT_EQ(working_directory_text({}), "~");
  // A folder under the home folder is a folder, not the home folder itself.
  EXPECT_EQ(working_directory_text({O("~/src")}), "~/src");
}

TEST(TerminalEvent, ValueBuiltIsTheValueOfItsText) {
  TerminalEvent signalled = TerminalEvent::exit(9, 137);
  signalled.signal = "SIGKILL";
  // The rows take in empty data, the largest sequence number, a payload of 300002 characters, a
  // negative exit code, and an exit with and without a signal.
  const TerminalEvent kCases[] = {
      TerminalEvent::output(1, ""),
      TerminalEvent::output(2, "aGk="),
      TerminalEvent::output(INT64_MAX, std::string(300000, 'Q') + "=="),
      TerminalEvent::exit(3, 0),
      TerminalEvent::exit(4, -1),
      signalled,
  };
  for (const TerminalEvent& e : kCases) {
    // The value built directly must equal the one from json::to_value, and its text must match the
    // event's own text, so neither route can gain or lose a member unnoticed. Failures print seq,
    // since the payload may be huge.
    const json::Value built = json::Codec<TerminalEvent>::value(e);
    EXPECT_EQ(built, json::to_value(e)) << e.seq;
    EXPECT_EQ(json::to_text(*built), json::to_text(e)) << e.seq;
  }
}

}  // namespace
}  // namespace tavik::proto
