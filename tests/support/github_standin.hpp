#pragma once
// GitHub's REST and GraphQL interface on a loopback address for tests,
// spoken over TLS so that the real `gh` talks to it as to a GitHub
// Enterprise host: it listens on port 443 of an address 127.x.y.z of its own
// (the tests run as root) with a certificate made for that address, and
// `use_with_gh` points `gh` at it through the environment (GH_CONFIG_DIR
// with a signed-in account, SSL_CERT_FILE, TAVIK_GITHUB_HOST).
//
//   testing::GitHubStandIn github;
//   github.start();
//   github.use_with_gh(tmp / "gh");
//   github.on([](const testing::GhRequest& r) -> std::optional<testing::GhReply> {
//     if (r.graphql_has("search(query")) return testing::GhReply{200, search_answer};
//     return std::nullopt;
//   });
//
// Routes are tried newest first; a request no route answers gets 404.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::testing {

struct GhRequest {
  std::string method;
  std::string target;  // path and query
  std::string accept;
  std::string authorization;
  std::string body;
  // A GraphQL request's query text ("" for others) and variables as JSON text.
  std::string query;
  std::string variables;

  bool graphql_has(std::string_view text) const { return query.find(text) != std::string::npos; }
};

struct GhReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

class GitHubStandIn {
 public:
  using Route = std::function<std::optional<GhReply>(const GhRequest&)>;

  GitHubStandIn();
  GitHubStandIn(const GitHubStandIn&) = delete;
  GitHubStandIn& operator=(const GitHubStandIn&) = delete;
  ~GitHubStandIn();

  // Makes the certificate in `dir` and listens. Throws when it cannot.
  void start(const std::filesystem::path& dir);
  // "127.x.y.z": the host name `gh` and the engine are given.
  const std::string& host() const;

  // Sets TAVIK_GITHUB_HOST, SSL_CERT_FILE and GH_CONFIG_DIR (a config in
  // `dir` signed in as `user`), and clears GH_TOKEN, GITHUB_TOKEN and
  // GH_ENTERPRISE_TOKEN, for this process and its children.
  void use_with_gh(const std::filesystem::path& dir, const std::string& user = "octo") const;

  void on(Route route);
  std::vector<GhRequest> requests() const;
  std::size_t count(const std::function<bool(const GhRequest&)>& which) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace tavik::testing
