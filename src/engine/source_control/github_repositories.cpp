/*
 * Each coroutine here makes one call to the web service's GitHub endpoint: it builds the URL from
 * the sign-in service's web base, writes any JSON payload, awaits `service_request`, and turns the
 * returned text into a typed result. The small record structs describe the JSON bodies and answer
 * envelopes. The operations share one URL and are told apart by HTTP method, by the body's
 * `action`, or by a query parameter. No state is kept between calls, so `auth` must stay alive
 * until the awaited call ends. A failure from the service passes through unchanged, while an
 * answer that cannot be read gets a prefix naming the operation.
 */
#include "engine/source_control/github_repositories.hpp"

#include <boost/url/parse.hpp>

#include "engine/auth/auth.hpp"
#include "json/json.hpp"

namespace tavik::engine::github_app {

namespace {

// Starts with a slash, which is why `endpoint` cuts the slashes that end the base before joining
// the two.
constexpr std::string_view kPath = "/api/desktop/github";

struct ActionBody {
  std::string action;
  static constexpr auto json = json::record<ActionBody>("ActionBody", json::field<&ActionBody::action>("action"));
};

// Filled by position in `connect_repo`, so the order of these members matters as much as their
// JSON names.
struct ConnectBody {
  std::string action = "connect_repo";
  std::string installation_id;
  std::uint64_t github_repo_id = 0;
  static constexpr auto json = json::record<ConnectBody>(
      "ConnectBody", json::field<&ConnectBody::action>("action"),
      json::field<&ConnectBody::installation_id>("installationId"),
      json::field<&ConnectBody::github_repo_id>("githubRepoId"));
};

struct RepositoryIdBody {
  std::string repository_id;
  static constexpr auto json = json::record<RepositoryIdBody>(
      "RepositoryIdBody", json::field<&RepositoryIdBody::repository_id>("repositoryId"));
};

struct AvailableAnswer {
  std::vector<AvailableGithubRepo> repositories;
  static constexpr auto json = json::record<AvailableAnswer>(
      "AvailableAnswer", json::field<&AvailableAnswer::repositories>("repositories"));
};

struct ConnectAnswer {
  std::string repository_id;
  static constexpr auto json =
      json::record<ConnectAnswer>("ConnectAnswer", json::field<&ConnectAnswer::repository_id>("repositoryId"));
};

struct UpdateAnswer {
  ConnectedRepositorySummary repository;
  static constexpr auto json =
      json::record<UpdateAnswer>("UpdateAnswer", json::field<&UpdateAnswer::repository>("repository"));
};

// Encodes one query value in the form style: a space becomes `+`, and bytes outside letters,
// digits and `*-._` become `%` with two upper-case hex digits. "a b/c" gives "a+b%2Fc", and a
// two-byte UTF-8 character gives two escapes.
std::string form_encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: with a signed `char`, a byte of 0x80 or more would be negative and `c >> 4`
  // would index outside `kDigits`.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: '/' is 0x2F, so 2 and then 15 pick '2' and 'F'.
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// Turns a service reply into a `T`. The reply's own error wins and keeps its text; only a body
// that arrived but does not read as `T` gets `what` put before the parser's message.
template <class T>
EngineResult<T> read_answer(const EngineResult<std::string>& body, std::string_view what) {
  if (!body) return std::unexpected(body.error());
  auto read = json::read_text<T>(*body);
  if (!read) return std::unexpected(EngineError::other(std::string(what) + read.error().display()));
  return std::move(*read);
}

}  // namespace

std::string endpoint(std::string_view web_base) {
  while (web_base.ends_with('/')) web_base.remove_suffix(1);
  return std::string(web_base) + std::string(kPath);
}

// Sends {"action":"start_install"}; `connect_repo` posts to the same URL, so the action tells the
// two apart.
Reply<GithubInstallStart> start_install(Auth& auth) {
  // Every argument is a named value: a temporary inside a co_await
  // expression is not safe with this compiler.
  std::string url = endpoint(auth.web_base());
  std::string request = json::to_text(ActionBody{"start_install"});
  std::string method = "POST";
  std::string fallback = "Could not start GitHub App installation";
  std::optional<std::string> payload = std::move(request);
  auto body = co_await auth.service_request(std::move(method), std::move(url), std::move(payload), std::move(fallback));
  co_return read_answer<GithubInstallStart>(body, "unexpected GitHub install response: ");
}

// Asks for the repositories one installation can reach, by adding `installationId` to the
// endpoint's URL. The id is taken by value so that it lives in the coroutine's frame, whatever the
// caller does with its own string while this waits.
Reply<std::vector<AvailableGithubRepo>> list_available_repos(Auth& auth, std::string installation_id) {
  std::string url = endpoint(auth.web_base());
  // `parsed` holds views into `url`, so it may be read only until `url` is changed below. A URL
  // that does not parse ends the call before any request is sent.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    co_return std::unexpected(EngineError::other("invalid GitHub repositories URL: " + parsed.error().message()));
  // Picks what goes before the new parameter: "?" when there is no query, nothing when the URL
  // already ends its path with a bare "?", and "&" after an existing query such as "a=1".
  const std::string joint = parsed->has_query() ? (parsed->encoded_query().empty() ? "" : "&") : "?";
  // A fragment is cut off and put back last, since a parameter written after '#' would belong to
  // the fragment and not to the query. Without one, `fragment` is `npos` and the `substr` below
  // keeps the whole URL.
  const auto fragment = url.find('#');
  std::string tail = fragment == std::string::npos ? "" : url.substr(fragment);
  url = url.substr(0, fragment);
  url += joint;
  url += "installationId=" + form_encoded(installation_id) + tail;
  std::string method = "GET";
  std::string fallback = "Could not load accessible GitHub repositories";
  // Left empty: this GET carries its one argument in the URL.
  std::optional<std::string> payload;
  auto body = co_await auth.service_request(std::move(method), std::move(url), std::move(payload), std::move(fallback));
  auto answer = read_answer<AvailableAnswer>(body, "unexpected GitHub repositories response: ");
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(answer->repositories);
}

// The same GET as `list_available_repos` but without `installationId`; leaving the parameter out
// is what asks for the overview.
Reply<GithubRepositoriesOverview> overview(Auth& auth) {
  std::string url = endpoint(auth.web_base());
  std::string method = "GET";
  std::string fallback = "Could not load GitHub repositories";
  std::optional<std::string> payload;
  auto body = co_await auth.service_request(std::move(method), std::move(url), std::move(payload), std::move(fallback));
  co_return read_answer<GithubRepositoriesOverview>(body, "unexpected GitHub overview response: ");
}

Reply<std::string> connect_repo(Auth& auth, std::string installation_id, std::uint64_t github_repo_id) {
  std::string url = endpoint(auth.web_base());
  // The id is moved into the body here, so `installation_id` must not be read after this line.
  std::string request = json::to_text(ConnectBody{"connect_repo", std::move(installation_id), github_repo_id});
  std::string method = "POST";
  std::string fallback = "Could not connect repository";
  std::optional<std::string> payload = std::move(request);
  auto body = co_await auth.service_request(std::move(method), std::move(url), std::move(payload), std::move(fallback));
  auto answer = read_answer<ConnectAnswer>(body, "unexpected connect repository response: ");
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(answer->repository_id);
}

// Success depends on the service's reply alone; the text of a successful answer is not parsed, so
// its shape does not matter.
Reply<void> disconnect_repo(Auth& auth, std::string repository_id) {
  std::string url = endpoint(auth.web_base());
  std::string request = json::to_text(RepositoryIdBody{std::move(repository_id)});
  std::string method = "DELETE";
  std::string fallback = "Could not disconnect repository";
  std::optional<std::string> payload = std::move(request);
  auto body = co_await auth.service_request(std::move(method), std::move(url), std::move(payload), std::move(fallback));
  if (!body) co_return std::unexpected(body.error());
  co_return EngineResult<void>{};
}

// Sends only the parts that change. The JSON is put together by hand because `verification` has
// three states: left out, an explicit null, or an object. With a null verification and no
// onboarding, id "r1" gives {"repositoryId":"r1","verification":null}.
Reply<ConnectedRepositorySummary> update_repo_config(Auth& auth, std::string repository_id,
                                                     proto::VerificationChange verification,
                                                     std::optional<proto::RepositoryOnboardingUpdate> onboarding) {
  // `to_text` adds the quotes and escapes, so strings must go through it and never be appended
  // raw.
  std::string text = "{\"repositoryId\":" + json::to_text(repository_id);
  // Null is a state of its own, written out; when neither branch is taken the key is absent from
  // the request.
  if (verification.is_null()) {
    text += ",\"verification\":null";
  } else if (verification.has_value()) {
    const proto::RepositoryVerificationUpdate& update = *verification;
    text += ",\"verification\":{\"instructions\":" + json::to_text(update.instructions);
    // `instructions` is written whenever there is an update, but an empty command list or an unset
    // mode leaves its key out.
    if (!update.commands.empty()) text += ",\"commands\":" + json::to_text(update.commands);
    if (update.mode) text += ",\"mode\":" + json::to_text(*update.mode);
    text += "}";
  }
  if (onboarding) text += ",\"onboarding\":" + json::to_text(*onboarding);
  text += "}";
  std::string url = endpoint(auth.web_base());
  std::string method = "PATCH";
  std::string fallback = "Could not update repository configuration";
  std::optional<std::string> payload = std::move(text);
  auto body = co_await auth.service_request(std::move(method), std::move(url), std::move(payload), std::move(fallback));
  auto answer = read_answer<UpdateAnswer>(body, "unexpected repository config response: ");
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(answer->repository);
}

}  // namespace tavik::engine::github_app
