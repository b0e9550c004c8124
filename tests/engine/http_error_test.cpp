/*
 * Runs a table of failures through describe_http_error and compares each whole line, so
 * separators, origin form and cause order are all pinned.
 */
#include <gtest/gtest.h>

#include "engine/core/http_error.hpp"

namespace tavik::engine {
namespace {

TEST(DescribeHttpError, NamesTheOriginButNeverThePath) {
  struct Case {
    // Filled by position: optional URL, message, then causes, which are joined in the order given.
    HttpFailure failure;
    std::string want;
  };
  // The https origin loses its :443 while 8080 and 9000 stay, and without a URL the line starts at
  // the message.
  const Case cases[] = {
      {{"http://127.0.0.1:8080/api/token?secret=abc#frag", "error sending request",
        {"client error (Connect)", "tcp connect error", "Connection refused"}},
       "http://127.0.0.1:8080: error sending request: client error (Connect): tcp connect error: Connection refused"},
      {{"https://api.example.com:443/v1/models", "operation timed out", {}}, "https://api.example.com: operation timed out"},
      {{"HTTP://Example.COM/x", "bad status", {"502 Bad Gateway"}}, "http://example.com: bad status: 502 Bad Gateway"},
      {{"http://[::1]:9000/p", "refused", {}}, "http://[::1]:9000: refused"},
      {{std::nullopt, "builder error", {"relative URL without a base"}}, "builder error: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto line = describe_http_error(c.failure);
    EXPECT_EQ(line, c.want);
    // Only the first URL holds this word, in its query.
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavik::engine
