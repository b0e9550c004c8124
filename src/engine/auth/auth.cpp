#include "engine/auth/auth.hpp"

#include "base/base64.hpp"

namespace tavik::engine {

std::optional<std::int64_t> token_expiry(std::string_view token) {
  // header.claims.signature; the claims are base64url without padding.
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string claims(token.substr(first + 1, second - first - 1));
  for (char& c : claims) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (claims.size() % 4 != 0) claims.push_back('=');
  auto bytes = base::base64_decode(claims);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  const json::Node* exp = (*value)->find("exp");
  if (!exp) return std::nullopt;
  switch (exp->kind()) {
    case json::Kind::Unsigned:
      if (exp->as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(exp->as_unsigned());
    case json::Kind::Negative:
      return exp->as_negative();
    default:
      return std::nullopt;
  }
}

}  // namespace tavik::engine
