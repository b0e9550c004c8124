// libFuzzer target for what the engine reads of a WebSocket upgrade request
// before it knows who is calling: the HTTP request parse, with the parser's
// default limits as the server uses them, and the bearer-token and grant
// checks on its headers. Any bytes must parse or fail, and no header may open
// the connection without carrying the token.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/buffer.hpp>

#include "rpc/ipc_auth.hpp"

namespace rpc = tavik::rpc;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kPersonToken = "5d0c2f7e9a41b3c8d6e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6";
constexpr std::string_view kAgentSecret = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::string_view> header(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

void check_bearer(std::string_view token, std::optional<std::string_view> authorization) {
  bool matched = rpc::bearer_matches(token, authorization);
  // Only a header that carries the token itself can match it.
  if (matched) check(authorization && authorization->find(token) != std::string_view::npos);
  check(!rpc::bearer_matches("", authorization));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty() && !parser.is_done()) {
    std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;
    input.remove_prefix(used);
  }
  // The peer closing the connection, as the reader reports it to the parser.
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const auto& req = parser.get();

  auto authorization = header(req, "Authorization");
  check_bearer(kPersonToken, authorization);
  check_bearer(kAgentSecret, authorization);
  if (auto chat = header(req, "x-tavik-chat")) {
    std::string grant = rpc::agent_grant(kAgentSecret, *chat);
    check(grant.size() == 64);
    check_bearer(grant, authorization);
  }
  return 0;
}
