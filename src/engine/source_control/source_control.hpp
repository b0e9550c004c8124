#pragma once
// What every GitHub reader and writer of the engine shares: the failure
// kinds the person reads, the GitHub host setting, the reading of git
// remotes into GitHub repository names, and the base `gh` request with the
// one rule that turns its run into JSON or a failure kind.
//
// No text printed by `gh` ever reaches the person: each failure is one of
// the kinds below. Nothing taken from a request or a remote becomes an
// option of `gh`, `git` or `ssh`: repository names, host names and branch
// names are checked (or passed after "--" or as "--head=<name>") before
// they reach an argument list, and every list is run without a shell.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/source_control/process_runner.hpp"
#include "engine/repos/space_probe.hpp"
#include "json/json.hpp"

namespace tavik::engine {

// Why a GitHub operation failed, in the words the person reads.
struct ChangeRequestError {
  enum class Kind {
    RepositoryContext,  // "Git repository context is unavailable"
    Unavailable,        // "GitHub is unavailable for this repository"
    CliMissing,         // "GitHub CLI is not installed"
    NotAuthenticated,   // "GitHub CLI is not authenticated for this host"
    RateLimited,        // "GitHub API rate limit reached"
    Timeout,            // "GitHub request timed out"
    Decode,             // "GitHub returned an invalid response"
    Failed,             // "GitHub request failed"
  };
  Kind kind = Kind::Failed;

  std::string display() const;
  // The short code the application maps to its own wording:
  // "pull_requests.cli_unavailable", ...
  std::string_view code() const;
  friend bool operator==(const ChangeRequestError&, const ChangeRequestError&) = default;
};

template <class T>
using GitHubResult = std::expected<T, ChangeRequestError>;

inline std::unexpected<ChangeRequestError> github_failure(ChangeRequestError::Kind kind) {
  return std::unexpected(ChangeRequestError{kind});
}

// GitHub's web host: "github.com", or the value of TAVIK_GITHUB_HOST (a
// GitHub Enterprise host, or a loopback stand-in in tests) when that is a
// plain host name. It is what `gh` is told to talk to (GH_HOST), the only
// host of an accepted pull-request address and the host that marks a git
// remote as GitHub.
std::string github_web_host();

// --- git remotes ---------------------------------------------------------------

// A remote URL is read with `parse_git_remote` (engine/repos/space_probe.hpp).

// The "hostname" line of what `ssh -G <host>` prints.
std::optional<std::string> ssh_config_hostname(std::string_view text);
// "origin/main" (or "refs/remotes/origin/main") -> "origin".
std::optional<std::string> remote_from_upstream(std::string_view upstream);
// The branch part of an upstream, after `remote` and a slash when given.
std::optional<std::string> branch_from_upstream(std::string_view upstream, const std::optional<std::string>& remote);

// owner/name of the GitHub repository `url` points at, directly or through
// an ssh host alias (asked of `ssh -G`); none for anything else. Blocks.
std::optional<std::string> github_repository_of_remote(ProcessRunner& runner, std::string_view url);

// Splits `text` into lines, dropping a carriage return before each line feed
// and empty lines.
std::vector<std::string> output_lines(std::string_view text);

// --- gh -------------------------------------------------------------------------

// `gh` that never prompts and talks to GitHub's web host: 20 s, 1 MiB.
ProcessRequest github_request();

// The failure kind a finished run stands for, or none when `gh` ran, exited
// with 0 and printed whole: the missing program, the time limit, what its
// standard error says, a cut answer.
std::optional<ChangeRequestError> github_run_failure(const ProcessResult& result);

// Runs `request` and reads its standard output as one JSON value.
GitHubResult<json::Value> run_github(ProcessRunner& runner, ProcessRequest request);

// The kind of failure `gh`'s standard error tells of.
ChangeRequestError classify_github_failure(std::string_view stderr_bytes);

// The pull request of a GitHub web address: https, GitHub's web host, no
// user name, password or port, the path /<owner>/<repo>/pull/<number>.
struct PullRequestAddress {
  std::string owner;
  std::string repo;
  std::uint64_t number = 0;
  std::string number_text;  // as written (a leading "+" kept)
  // "https://<host>/<owner>/<repo>/pull/<number>", query and fragment dropped.
  std::string canonical;
  friend bool operator==(const PullRequestAddress&, const PullRequestAddress&) = default;
};
GitHubResult<PullRequestAddress> validated_pull_request_url(std::string_view url);

// Whether `text` is an absolute http(s) URL with a host; its normal form
// (scheme and host lower-cased, default port dropped).
std::optional<std::string> normalized_web_url(std::string_view text);

// Every object member whose value is null removed, at any depth (arrays
// keep their null elements).
json::Value remove_nulls(const json::Node& value);

// ASCII letters lower-cased.
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool is_hex_oid(std::string_view oid);
// Whether `text` holds a Unicode white-space character anywhere.
bool has_white_space(std::string_view text);

}  // namespace tavik::engine
