#pragma once
// One line of text for a failed HTTP call that names the server's origin but
// never the request's path, query or fragment, which may carry tokens.

#include <optional>
#include <string>
#include <vector>

namespace tavik::engine {

// A failure of the HTTP client: the request's address when the failure is
// tied to one, the client's own description (which must not repeat the
// address), and the chain of underlying causes, outermost first.
struct HttpFailure {
  std::optional<std::string> url;
  std::string text;
  std::vector<std::string> causes;
};

// "<origin>: <text>: <cause>: <cause>…", or "<text>: <cause>…" without an
// address. An address that does not parse is left out altogether.
std::string describe_http_error(HttpFailure error);

}  // namespace tavik::engine
