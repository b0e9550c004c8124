/*
 * Turns git, ssh and `gh` text into checked values: remotes into "owner/name", upstream names into
 * remote and branch, `gh` output into JSON or a classified error, and web addresses into one
 * canonical form. A `gh` call starts from `github_request`, to which the caller adds arguments,
 * and goes through `run_github`, which checks the run for failure before it parses anything. Host
 * comparisons rest on `github_web_host`, which reads the environment at each call and returns
 * lower case. Nothing here keeps state between calls.
 */
#include "engine/source_control/source_control.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.hpp"

namespace tavik::engine {

namespace {

using Kind = ChangeRequestError::Kind;

constexpr std::string_view kDefaultGitHubHost = "github.com";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Accepts only names that can stand as a bare host: 1 to 253 characters, no leading '-', and no
// ':' or '/', so a port or a path is refused.
bool host_text(std::string_view host) {
  return !host.empty() && host.size() <= 253 && !host.starts_with('-') &&
         std::ranges::all_of(host, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}


std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Gives views into `text`, which must outlive them. Empty parts are kept: "a//b" gives "a", "" and
// "b", and empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = text.find(sep);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// Drops null members of objects at every depth but keeps nulls in arrays, where removing one would
// shift the items after it. {"a":null,"b":[null,1]} becomes {"b":[null,1]}.
void copy_without_nulls(json::Builder& out, const json::Node& node) {
  switch (node.kind()) {
    case json::Kind::Object:
      out.begin_object();
      for (const auto& member : node.members()) {
        if (member.value.is_null()) continue;
        out.key(member.name());
        copy_without_nulls(out, member.value);
      }
      out.end_object();
      return;
    case json::Kind::Array:
      out.begin_array();
      for (const auto& item : node.items()) copy_without_nulls(out, item);
      out.end_array();
      return;
    case json::Kind::String: out.string(node.as_string()); return;
    case json::Kind::Bool: out.boolean(node.as_bool()); return;
    case json::Kind::Unsigned:
      // The builder's integer is signed, so a value above INT64_MAX is written as a double and may
      // be rounded.
      if (node.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX))
        out.integer(static_cast<std::int64_t>(node.as_unsigned()));
      else
        out.number(static_cast<double>(node.as_unsigned()));
      return;
    case json::Kind::Negative: out.integer(node.as_negative()); return;
    case json::Kind::Float: out.number(node.as_float()); return;
    case json::Kind::Null: out.null(); return;
  }
}

}  // namespace

std::string ChangeRequestError::display() const {
  switch (kind) {
    case Kind::RepositoryContext: return "Git repository context is unavailable";
    case Kind::Unavailable: return "GitHub is unavailable for this repository";
    case Kind::CliMissing: return "GitHub CLI is not installed";
    case Kind::NotAuthenticated: return "GitHub CLI is not authenticated for this host";
    case Kind::RateLimited: return "GitHub API rate limit reached";
    case Kind::Timeout: return "GitHub request timed out";
    case Kind::Decode: return "GitHub returned an invalid response";
    case Kind::Failed: break;
  }
  return "GitHub request failed";
}

// Gives a stable code beside the text of `display`. Three kinds share the general code, so the
// code alone does not tell them apart.
std::string_view ChangeRequestError::code() const {
  switch (kind) {
    case Kind::CliMissing: return "pull_requests.cli_unavailable";
    case Kind::NotAuthenticated: return "pull_requests.authentication";
    case Kind::RateLimited: return "pull_requests.rate_limited";
    case Kind::Timeout: return "pull_requests.timeout";
    case Kind::Decode: return "pull_requests.decode";
    case Kind::RepositoryContext:
    case Kind::Unavailable:
    case Kind::Failed: break;
  }
  return "pull_requests.command_failed";
}

// Decodes whole characters, so white space beyond ASCII is found too. A byte that does not decode
// is stepped over and does not count as white space.
bool has_white_space(std::string_view text) {
  while (!text.empty()) {
    auto c = base::decode_utf8(text);
    if (!c) {
      text.remove_prefix(1);
      continue;
    }
    if (base::is_white_space(*c)) return true;
  }
  return false;
}

// Changes only A to Z, whatever the locale; the bytes of non-ASCII characters stay as they are.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

// Takes a full 40-digit id in either case; abbreviated ids and 64-digit ones are refused.
bool is_hex_oid(std::string_view oid) {
  return oid.size() == 40 && std::ranges::all_of(oid, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// An override that is not a bare host is ignored: "ghe.example:8443" has a ':' and so gives the
// default. The result is lower case, which lets callers compare it with a lower-cased host
// directly.
std::string github_web_host() {
  if (const char* set = std::getenv("TAVIK_GITHUB_HOST"); set && host_text(set)) return ascii_lowercase(set);
  return std::string(kDefaultGitHubHost);
}

// --- git remotes ---------------------------------------------------------------

std::optional<std::string> ssh_config_hostname(std::string_view text) {
  // Reads lines of the form "key value" and returns the value of the first `hostname` line, its
  // key matched in any case. A line without a space or tab has no value and is skipped.
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_white_space(line);
    const auto space = line.find_first_of(" \t");
    if (space == std::string_view::npos) continue;
    if (ascii_lowercase(line.substr(0, space)) == "hostname")
      return std::string(base::trim_white_space(line.substr(space + 1)));
  }
  return std::nullopt;
}

namespace {
std::string_view without_remotes_prefix(std::string_view upstream) {
  constexpr std::string_view kPrefix = "refs/remotes/";
  if (upstream.starts_with(kPrefix)) upstream.remove_prefix(kPrefix.size());
  return upstream;
}
}  // namespace

// Takes the part before the first slash: "refs/remotes/origin/feature/x" gives "origin", and a
// bare "main" gives none.
std::optional<std::string> remote_from_upstream(std::string_view upstream) {
  upstream = without_remotes_prefix(upstream);
  const auto slash = upstream.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(upstream.substr(0, slash));
}

// A known `remote` is cut off whole, because remote names may contain slashes: "team/fork/main"
// gives "main" with the remote "team/fork", but "fork/main" without it. An empty branch part gives
// none.
std::optional<std::string> branch_from_upstream(std::string_view upstream, const std::optional<std::string>& remote) {
  upstream = without_remotes_prefix(upstream);
  if (remote && upstream.starts_with(*remote + "/")) {
    const auto rest = upstream.substr(remote->size() + 1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  const auto slash = upstream.find('/');
  if (slash == std::string_view::npos || slash + 1 == upstream.size()) return std::nullopt;
  return std::string(upstream.substr(slash + 1));
}

// Returns "owner/name" only if the remote leads to the configured GitHub host. A matching host is
// settled without starting a program; otherwise the host may be an alias from the ssh
// configuration, and ssh is asked to resolve it.
std::optional<std::string> github_repository_of_remote(ProcessRunner& runner, std::string_view url) {
  auto remote = parse_git_remote(url);
  if (!remote) return std::nullopt;
  std::string candidate = remote->owner + "/" + remote->name;
  const std::string host = github_web_host();
  if (ascii_iequals(remote->host, host)) return candidate;
  const std::string_view trimmed = base::trim_white_space(url);
  // Aliases exist only for ssh, so a URL with another scheme stops here. A remote without "://",
  // such as "work:owner/name", goes on.
  if (const auto sep = trimmed.find("://"); sep != std::string_view::npos && ascii_lowercase(trimmed.substr(0, sep)) != "ssh")
    return std::nullopt;
  // The host goes to ssh as its last argument: never an option.
  if (!host_text(remote->host)) return std::nullopt;
  // `-G` prints the settings ssh would use for this host and makes no connection. A failed, late
  // or cut-off answer counts as no match.
  auto out = runner.run(ProcessRequest{"ssh", {"-G", remote->host}, {}, std::nullopt, std::nullopt,
                                       std::chrono::seconds(3), 65536});
  if (!out || !out->success || out->stdout_truncated) return std::nullopt;
  auto name = ssh_config_hostname(base::decode_utf8_lossy(out->stdout_bytes));
  if (name && ascii_iequals(*name, host)) return candidate;
  return std::nullopt;
}

// Drops empty lines and one '\r' at the end of each line, so the result does not keep the original
// line numbers.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// --- gh -------------------------------------------------------------------------

ProcessRequest github_request() {
  ProcessRequest request;
  request.program = "gh";
  request.env = {{"GH_PROMPT_DISABLED", "1"}, {"GH_HOST", github_web_host()}};
  request.timeout = std::chrono::seconds(20);
  request.max_output = 1048576;
  return request;
}

// Guesses the kind from words in the error output, in any case. The rate-limit words are tried
// first, so a message that also mentions authentication still counts as `RateLimited`, the kind
// for which `PrRequestCache` pauses the scope.
ChangeRequestError classify_github_failure(std::string_view stderr_bytes) {
  const std::string text = ascii_lowercase(base::decode_utf8_lossy(stderr_bytes));
  const auto has = [&text](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("rate limit") || has("secondary rate")) return {Kind::RateLimited};
  if (has("not logged") || has("authentication") || has("authenticate") || has("gh auth login") ||
      has("bad credentials"))
    return {Kind::NotAuthenticated};
  return {Kind::Failed};
}

// Returns none only for a run that started, exited with 0 and kept all its output. A failed exit
// is judged by its error text first; cut-off output is then `Decode`, since JSON missing its end
// cannot be read.
std::optional<ChangeRequestError> github_run_failure(const ProcessResult& result) {
  if (!result) {
    if (result.error().not_found()) return ChangeRequestError{Kind::CliMissing};
    if (result.error().kind == ProcessFailure::Kind::TimedOut) return ChangeRequestError{Kind::Timeout};
    return ChangeRequestError{Kind::Failed};
  }
  if (!result->success) return classify_github_failure(result->stderr_bytes);
  if (result->stdout_truncated) return ChangeRequestError{Kind::Decode};
  return std::nullopt;
}

GitHubResult<json::Value> run_github(ProcessRunner& runner, ProcessRequest request) {
  auto out = runner.run(std::move(request));
  // Must come before `out` is dereferenced: it also covers the case where there is no output at
  // all.
  if (auto failure = github_run_failure(out)) return std::unexpected(*failure);
  auto value = json::parse(out->stdout_bytes);
  if (!value) return github_failure(Kind::Decode);
  return std::move(*value);
}

// Accepts only an https address of the configured host with the path owner/repo/pull/number, and
// refuses anything else as `Unavailable`. The canonical URL is built anew from the checked parts,
// so a port, query or fragment in the input does not reach it.
GitHubResult<PullRequestAddress> validated_pull_request_url(std::string_view url) {
  const auto refuse = github_failure(Kind::Unavailable);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return refuse;
  const auto& view = *parsed;
  const std::string host = github_web_host();
  if (ascii_lowercase(view.scheme()) != "https" || !view.has_authority() || view.has_userinfo()) return refuse;
  if (ascii_lowercase(view.encoded_host()) != host) return refuse;
  // The default port may be written out or left empty after the colon; another port is refused.
  if (view.has_port() && view.port() != "443" && !view.port().empty()) return refuse;
  // The path is checked still encoded: '%' is not an allowed character, so an encoded slash cannot
  // hide in a name. Slashes at the ends are ignored, but "o/r/pull/12/files" has five parts and is
  // refused.
  const auto parts = split(trim_slashes(view.encoded_path()), '/');
  const auto name_part = [](std::string_view p) {
    return !p.empty() && p != "." && p != ".." &&
           std::ranges::all_of(p, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
  };
  if (parts.size() != 4 || !name_part(parts[0]) || !name_part(parts[1]) || parts[2] != "pull") return refuse;
  std::string_view digits = parts[3];
  // `from_chars` does not take a leading '+', so it is removed before the parse.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  PullRequestAddress out{std::string(parts[0]), std::string(parts[1]), 0, std::string(parts[3]), {}};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.number);
  // The whole part must be a number that fits and is not zero: "12x" stops early, and too many
  // digits set `ec`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || out.number == 0) return refuse;
  out.canonical = "https://" + host + "/" + out.owner + "/" + out.repo + "/pull/" + out.number_text;
  return out;
}

std::optional<std::string> normalized_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(base::trim_white_space(text));
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  const std::string scheme = ascii_lowercase(url.scheme());
  if ((scheme != "https" && scheme != "http") || !url.has_authority() || url.encoded_host().empty())
    return std::nullopt;
  url.normalize_scheme();
  url.set_encoded_host(ascii_lowercase(url.encoded_host()));
  // Only the scheme's own default port is dropped; port 443 on an http address stays.
  if (url.has_port() && ((scheme == "https" && url.port() == "443") || (scheme == "http" && url.port() == "80") ||
                         url.port().empty()))
    url.remove_port();
  if (url.encoded_path().empty()) url.set_encoded_path("/");
  return std::string(url.buffer());
}

// A value that is itself null comes back as null, since only object members are dropped.
json::Value remove_nulls(const json::Node& value) {
  json::Builder out;
  copy_without_nulls(out, value);
  return out.finish();
}

}  // namespace tavik::engine
