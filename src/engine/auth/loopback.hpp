#pragma once
// The pieces of the browser sign-in's loopback exchange that stand apart
// from the sign-in itself: query values percent-encoded into the addresses
// the engine builds, the callback's form body decoded, the callback request's
// head read, and the small page (and its HTTP reply) the browser shows at
// the end. All pure functions.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::engine::loopback {

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex);
// a space is "%20".
std::string url_encode(std::string_view text);

// URL-encoded form text ("a=1&b=x+y") as a map: pieces without "=" are
// skipped, a repeated key keeps its last value, "+" is a space, a "%" not
// followed by two hex digits stays as it is, and invalid UTF-8 becomes
// U+FFFD.
std::map<std::string, std::string> parse_form_params(std::string_view text);

// The HTML page the browser shows after a callback. `title` and `message`
// go in as they are: callers pass fixed texts of their own.
std::string page(std::string_view title, std::string_view message, bool ok);

// "HTTP/1.1 <status>" with the page, its length, no caching and a closed
// connection.
std::string http_reply(std::string_view status, std::string_view page);

// The end of the request head in `buffer` (just past the first CR LF CR LF),
// or none.
std::optional<std::size_t> head_end(std::string_view buffer);

// What the callback handler reads of a request head.
struct RequestHead {
  std::string method;
  std::string path;  // the target up to its "?"
  std::size_t content_length = 0;
};

// The request line's method and target, and the first readable
// Content-Length (a leading "+" allowed; 0 when none reads).
RequestHead parse_request_head(std::string_view head);

// Whether two secrets are equal, in a time that depends on their lengths
// only.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tavik::engine::loopback
