/*
 * Reads version texts into numbers and pre-release parts, orders them, and builds artefact and
 * folder names from a version. Text passes through `parse_version`, which cuts it at the dots with
 * `each_piece` and reads numbers with `parse_decimal_u64`; `version_newer` compares two such
 * results. The feed address is settled separately by `release_base`, which tries the environment,
 * then the given base, then the built-in address, and holds the environment's value to the rule of
 * `allowed_update_url`. Nothing is kept between calls.
 */
#include "update/version.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/utf8.hpp"
#include "update/channel.hpp"

namespace tavik::update {
namespace {

// The download endpoint's folder of the newest stable release.
constexpr std::string_view kDefaultReleases = "https://downloads.vessik.dev/latest";

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since v * 10 + d would wrap silently: with d = 5 the limit is
    // (18446744073709551615 - 5) / 10 = 1844674407370955161, and a larger v is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Hands the pieces between dots to `f` and stops at the first refusal. Empty pieces are passed on
// too: "1..2" gives "1", "" and "2", and empty text gives one empty piece, so rejecting them is up
// to `f`.
template <class F>
bool each_piece(std::string_view text, F f) {
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    if (!f(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

}  // namespace

// Core numbers decide from left to right, then their count, so 1.2 orders before 1.2.0. Only equal
// cores reach the pre-release parts, where beta.2 comes before beta.10 because the second parts
// compare as numbers.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < a.core.size() && i < b.core.size(); ++i)
    if (auto c = a.core[i] <=> b.core[i]; c != 0) return c;
  if (auto c = a.core.size() <=> b.core.size(); c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // no pre-release is newer
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x.index() != y.index()) return x.index() <=> y.index();  // a number before a text
    if (auto* n = std::get_if<std::uint64_t>(&x)) {
      if (auto c = *n <=> std::get<std::uint64_t>(y); c != 0) return c;
    } else if (auto c = std::get<std::string>(x).compare(std::get<std::string>(y)); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // The shared parts are equal here, so the longer list is newer: beta comes before beta.1.
  return a.pre.size() <=> b.pre.size();
}

std::optional<Version> parse_version(std::string_view text) {
  text = base::trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string_view core = text, pre;
  // The first dash alone separates; later ones belong to the pre-release, so 1.0-rc-1.2 has the
  // parts "rc-1" and 2.
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  Version v;
  if (!each_piece(core, [&](std::string_view piece) {
        auto n = parse_decimal_u64(piece);
        if (n) v.core.push_back(*n);
        return n.has_value();
      }))
    return std::nullopt;
  if (dash == std::string_view::npos) return v;
  if (!each_piece(pre, [&](std::string_view piece) {
        if (piece.empty()) return false;
        bool digits = true;
        std::string lowered;
        for (char c : piece) {
          const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
          if (!alnum && c != '-') return false;
          digits = digits && c >= '0' && c <= '9';
          lowered.push_back(lower(c));
        }
        // One character that isn't a digit makes the part a text, as in "1a". It is kept in lower
        // case, so Beta and beta compare equal.
        if (!digits) {
          v.pre.emplace_back(std::move(lowered));
          return true;
        }
        // A digit-only part too large for 64 bits fails the whole version; it doesn't turn into a
        // text.
        auto n = parse_decimal_u64(piece);
        if (n) v.pre.emplace_back(*n);
        return n.has_value();
      }))
    return std::nullopt;
  return v;
}

bool version_newer(std::string_view candidate, std::string_view reference) {
  auto a = parse_version(candidate), b = parse_version(reference);
  return a && b && *a > *b;
}

std::string headless_artifact(std::string_view version) {
  return "tavik-" + std::string(version) + "-" + std::string(kOsWord) + "-" + std::string(kArchWord) + ".tar.gz";
}

std::string mac_app_artifact(std::string_view version) {
  return "vessik-" + std::string(version) + "-macos-" + std::string(kArchWord) + "-app.tar.gz";
}

std::string managed_dir(std::string_view version) {
  if (channel::of_version(version) == channel::Channel::Beta) return "beta-" + std::string(version);
  return std::string(version);
}

bool allowed_update_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (parsed->scheme() == "https") return true;
  return parsed->scheme() == "http" && is_loopback_host(parsed->encoded_host());
}

UpdateResult<std::string> release_base(std::string_view edge_base) {
  // A value that is blank or not valid UTF-8 counts as unset and falls through to the next source.
  // One that is present but unusable fails the call, so a mistyped feed is reported and not
  // replaced by another.
  if (const char* env = std::getenv("TAVIK_RELEASES_URL"); env && base::is_valid_utf8(env)) {
    std::string_view value = base::trim_white_space(env);
    if (!value.empty()) {
      auto parsed = boost::urls::parse_uri(value);
      if (!parsed) return std::unexpected(UpdateError{"invalid update feed URL: " + parsed.error().message(), {}});
      // A loopback http feed is a test's own server; nothing else may come
      // over plain http, which anyone on the path could rewrite.
      if (!allowed_update_url(value)) return std::unexpected(UpdateError{"update feed must use HTTPS", {}});
      if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
        return std::unexpected(
            UpdateError{"update feed must be a base URL without credentials, query, or fragment", {}});
      boost::urls::url url(*parsed);
      url.normalize();
      std::string text(url.buffer());
      while (!text.empty() && text.back() == '/') text.pop_back();
      return text;
    }
  }
  if (!base::trim_white_space(edge_base).empty()) {
    std::string text(edge_base);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text + "/releases";
  }
  return std::string(kDefaultReleases);
}

}  // namespace tavik::update
