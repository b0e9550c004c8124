/*
 * Pins down how program status reports and the terminal activity around them are read from JSON,
 * either as an object or as an array in field order, and how they are written back. Tables pair an
 * input with the text expected from a read followed by a write, or with the exact error message.
 * Output is an object in a fixed order, whichever form came in.
 */
#include "proto/program_status.hpp"

#include <gtest/gtest.h>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read_error;
using testing::rewrite;

TEST(ProgramStatus, Writer) {
  // Optional fields that are null or absent vanish from the output. Key order in the input doesn't
  // matter, and names are case-sensitive: "ID" is an unknown key and is skipped. An array may stop
  // after the state, since the five fields behind it are optional.
  constexpr Case kCases[] = {
      {R"({"id":"r","state":"blocked","kind":"question"})",
       R"({"id":"r","state":"blocked","kind":"question"})"},
      {R"({"id":"r","state":"idle","kind":null,"progress":null})", R"({"id":"r","state":"idle"})"},
      {R"({"message":"m","title":"t","app":"a","progress":100,"kind":"auth","state":"working","id":"r","ID":"x"})",
       R"({"id":"r","state":"working","kind":"auth","progress":100,"app":"a","title":"t","message":"m"})"},
      {R"(["r","idle"])", R"({"id":"r","state":"idle"})"},
      {R"(["r","idle",null,null,null,null,null])", R"({"id":"r","state":"idle"})"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<ProgramStatus>(input), want) << input;
}

TEST(ProgramStatus, ReadFailures) {
  // Progress must be a whole number from 0 to 255: 256 and -1 are out of range, an invalid value,
  // while 50.5 is an invalid type. A repeated key fails even if its first value was null. An array
  // fails with 1 element, as the state is missing, and with 8, one more than there are fields.
  constexpr Case kCases[] = {
      {R"({"id":"r","state":"clear"})",
       "unknown variant `clear`, expected one of `idle`, `working`, `done`, `blocked`, `error`"},
      {R"({"id":"r","state":null})", "invalid type: null, expected string or map"},
      {R"({"id":"r"})", "missing field `state`"},
      {R"({"ID":"r","state":"idle"})", "missing field `id`"},
      {R"({"id":"r","state":"idle","kind":"other"})",
       "unknown variant `other`, expected one of `permission`, `question`, `auth`"},
      {R"({"id":"r","state":"idle","progress":256})", "invalid value: integer `256`, expected u8"},
      {R"({"id":"r","state":"idle","progress":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":"r","state":"idle","progress":50.5})", "invalid type: floating point `50.5`, expected u8"},
      {R"({"id":"r","id":"s","state":"idle"})", "duplicate field `id`"},
      {R"({"id":"r","state":"idle","app":null,"app":"a"})", "duplicate field `app`"},
      {R"(["r"])", "invalid length 1, expected struct ProgramStatus with 7 elements"},
      {R"(["r","idle",null,null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(read_error<ProgramStatus>(input), want) << input;
}

// The report is nested, so it may be an array while the activity around it is an object; the
// rewrite turns both into objects.
TEST(TerminalActivity, ReportInEitherFormAndFailures) {
  EXPECT_EQ(rewrite<TerminalActivity>(
                R"({"terminalId":"t","report":["r","working"],"updatedAt":"2025-03-01T09:30:00Z"})"),
            R"({"terminalId":"t","report":{"id":"r","state":"working"},"updatedAt":"2025-03-01T09:30:00Z"})");
  EXPECT_EQ(read_error<TerminalActivity>(R"({"terminalId":"t","report":["r","working"]})"),
            "missing field `updatedAt`");
  // A bare number is refused as a time even though it could be taken for a timestamp.
  EXPECT_EQ(read_error<TerminalActivity>(R"({"terminalId":"t","report":["r","working"],"updatedAt":17})"),
            "invalid type: integer `17`, expected an RFC 3339 formatted date and time string");
  // updatedAt is the third element and required, so an array of two is too short although its
  // report is complete.
  EXPECT_EQ(read_error<TerminalActivity>(R"(["t",["r","idle"]])"),
            "invalid length 2, expected struct TerminalActivity with 3 elements");
}

}  // namespace
}  // namespace tavik::proto
