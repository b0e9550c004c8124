#include "harness/crash_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavik::harness {
namespace {

std::string message(std::optional<int> status, std::deque<std::string> lines) {
  StderrTail tail;
  tail.lines = std::move(lines);
  return crash_message("codex app-server", status, tail);
}

TEST(CrashMessage, NamesHowTheProcessEnded) {
  struct Case {
    std::optional<int> status;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nullopt, "codex app-server exited unexpectedly (still running)"},
      {0, "codex app-server exited unexpectedly (exit code 0)"},
      {3 << 8, "codex app-server exited unexpectedly (exit code 3)"},
      {9, "codex app-server exited unexpectedly (killed by signal 9)"},
      {(19 << 8) | 0x7F, "codex app-server exited unexpectedly (unknown exit)"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.status, {}), c.want);
  EXPECT_EQ(wait_status({.signalled = true, .code = 9}), 9);
  EXPECT_EQ(wait_status({.signalled = false, .code = 3}), 3 << 8);
}

TEST(CrashMessage, JoinsTheTailAndMasksIt) {
  EXPECT_EQ(message(1 << 8, {""}), "codex app-server exited unexpectedly (exit code 1): ");
  EXPECT_EQ(message(1 << 8, {"starting", "error: Authorization: Bearer abc.def refused"}),
            "codex app-server exited unexpectedly (exit code 1): starting\n"
            "error: Authorization: Bearer [REDACTED] refused");
}

TEST(CrashMessage, KeepsTheLast1400BytesFromACharacterStart) {
  const std::string tail(1399, 'a');
  // 1401 bytes: the cut falls inside the leading two-byte character.
  EXPECT_EQ(message(0, {"\xC3\xA9" + tail}), "codex app-server exited unexpectedly (exit code 0): " + tail);
  const std::string whole = "b" + tail;
  EXPECT_EQ(message(0, {whole}), "codex app-server exited unexpectedly (exit code 0): " + whole);
  // Lines are joined before the cut.
  EXPECT_EQ(message(0, {"dropped", "b" + std::string(1398, 'a')}),
            "codex app-server exited unexpectedly (exit code 0): \nb" + std::string(1398, 'a'));
}

TEST(StderrTail, KeepsTheNewestLines) {
  StderrTail tail;
  for (std::string line : {"1", "2", "3", "4"}) tail.push(line, 3);
  EXPECT_EQ(tail.lines, (std::deque<std::string>{"2", "3", "4"}));
}

TEST(RedactCredentials, MasksValuesAndKeepsTheirSurroundings) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"nothing to hide", "nothing to hide"},
      {"Bearer abc123 then", "Bearer [REDACTED] then"},
      {"BEARER abc123", "BEARER [REDACTED]"},
      {"ends with bearer ", "ends with bearer [REDACTED]"},
      {"bearer  \xC2\xA0tok x", "bearer  \xC2\xA0[REDACTED] x"},
      {"Basic dXNlcjpwYXNz", "Basic [REDACTED]"},
      {"api_key='s3cr3t' next", "api_key='[REDACTED]' next"},
      {R"(API_KEY="s3cr3t")", R"(API_KEY="[REDACTED]")"},
      {"key sk-abc123, more", "key [REDACTED], more"},
      {"xsk-abc def", "x[REDACTED] def"},
      {"ghp_ABCdef123 and xoxb-1-2;", "[REDACTED] and [REDACTED];"},
      {"https://h/?token=abc&x=1", "https://h/?token=[REDACTED]&x=1"},
      {"access_token=abc>", "access_token=[REDACTED]>"},
      {"PASSWORD=hunter2;", "PASSWORD=[REDACTED];"},
      {"client_secret=s3cr3t", "client_secret=[REDACTED]"},
      {"Authorization: abc123", "Authorization: [REDACTED]"},
      {"authorization: token abc123", "authorization: token [REDACTED]"},
      {"Authorization: Basic dXNlcg==", "Authorization: Basic [REDACTED]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x end", "jwt [REDACTED] end"},
      {"eyJnot a token", "eyJnot a token"},
      {"key AKIAIOSFODNN7EXAMPLE in", "key [REDACTED] in"},
      {"AKIA1234 short", "AKIA1234 short"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_credentials(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavik::harness
