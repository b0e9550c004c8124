/*
 * Builds one line for a failed HTTP call from the server's origin, the client's text and the
 * causes. The origin is reassembled from parsed parts instead of cut out of the address, so user
 * info, path and query never enter it; the text and causes are copied unchanged.
 */
#include "engine/core/http_error.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>

namespace tavik::engine {
namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Scheme, "://", host and a port other than the scheme's own: what the
// address says about the server and nothing about the request.
std::optional<std::string> origin_of(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string scheme(parsed->scheme());
  // Lower case must come first: default_port matches lower-case names only.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host(parsed->encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string origin = scheme + "://" + host;
  if (parsed->has_port()) {
    auto port = parsed->port_number();
    // For https, port 443 is dropped and 8443 kept; a scheme default_port does not know keeps its
    // port.
    if (!default_port(scheme) || *default_port(scheme) != port) origin += ":" + std::string(parsed->port());
  }
  return origin;
}

}  // namespace

std::string describe_http_error(HttpFailure error) {
  std::string line;
  if (error.url) {
    if (auto origin = origin_of(*error.url)) line = *origin + ": ";
    error.url.reset();
  }
  line += error.text;
  for (const auto& cause : error.causes) line += ": " + cause;
  return line;
}

}  // namespace tavik::engine
