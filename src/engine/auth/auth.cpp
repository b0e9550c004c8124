#include "engine/auth/auth.hpp"

#include <curl/curl.h>
#include <boost/url/parse.hpp>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <limits>
#include <list>
#include <mutex>
#include <random>

#include "base/file.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "async/run_on.hpp"
#include "engine/auth/loopback.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/http_error.hpp"
#include "engine/core/runtime.hpp"
#include "platform/spawn.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kTarget = "tavik_engine::auth";
constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kRefreshPath = "/api/auth/desktop-refresh";
constexpr std::string_view kPasswordPath = "/api/auth/desktop-password";
constexpr std::string_view kSignUpCompletePath = "/api/auth/desktop-signup-complete";
constexpr std::string_view kOrgsPath = "/api/auth/desktop-orgs";
// A browser sign-in's state is good for one callback within this time.
constexpr auto kSignInLimit = std::chrono::seconds(900);
constexpr auto kRequestLimit = std::chrono::seconds(15);
// A token counts as usable only while it has more than this left.
constexpr auto kMargin = std::chrono::seconds(30);
// The lifetime of a token whose claims do not tell one.
constexpr auto kFallbackTtl = std::chrono::seconds(240);
// A reply body larger than this is not a refresh answer.
constexpr std::size_t kReplyLimit = 1 << 20;

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// The user as "session.json" holds it: without a name, the key is left out.
struct StoredUser {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  static constexpr auto json = json::record<StoredUser>(
      "StoredUser", json::field<&StoredUser::id>("id"), json::field<&StoredUser::email>("email"),
      json::field<&StoredUser::name>("name", json::optional, json::omitted_when_absent));
};

struct StoredSession {
  std::string refresh_token;
  StoredUser user;
  std::optional<std::string> org_id;
  static constexpr auto json = json::record<StoredSession>(
      "StoredSession", json::field<&StoredSession::refresh_token>("refreshToken"),
      json::field<&StoredSession::user>("user"),
      json::field<&StoredSession::org_id>("orgId", json::optional, json::omitted_when_absent));
};

// The service's answer to a refresh.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  static constexpr auto json =
      json::record<Tokens>("Tokens", json::field<&Tokens::access_token>("accessToken"),
                           json::field<&Tokens::refresh_token>("refreshToken"));
};

struct RefreshRequest {
  std::string refresh_token;
  static constexpr auto json = json::record<RefreshRequest>(
      "RefreshRequest", json::field<&RefreshRequest::refresh_token>("refreshToken"));
};

struct ClaimsRecord {
  std::optional<std::uint64_t> exp;
  std::optional<std::uint64_t> iat;
  std::optional<std::string> org_id;
  static constexpr auto json =
      json::record<ClaimsRecord>("JwtClaims", json::field<&ClaimsRecord::exp>("exp", json::optional),
                                 json::field<&ClaimsRecord::iat>("iat", json::optional),
                                 json::field<&ClaimsRecord::org_id>("org_id", json::optional));
};

AuthUser user_of(const StoredUser& u) {
  return AuthUser{u.id, u.email, u.name};
}

AuthState state_of(const std::optional<StoredSession>& session) {
  if (!session) return AuthState{};
  if (!session->org_id) return AuthState{AuthState::NeedsOrganization{user_of(session->user)}};
  return AuthState{AuthState::SignedIn{user_of(session->user), session->org_id}};
}

// Time since a record was made: the larger of the two clocks' counts, so
// that time asleep counts and a wall clock set back does not stretch it.
std::chrono::milliseconds elapsed_since(Clock::time_point mono, WallClock::time_point wall) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto on_mono = std::max(Clock::duration::zero(), Clock::now() - mono);
  auto on_wall = std::max(WallClock::duration::zero(), WallClock::now() - wall);
  return std::max(duration_cast<milliseconds>(on_mono), duration_cast<milliseconds>(on_wall));
}

struct AccessEntry {
  std::string token;
  std::chrono::seconds ttl;
  Clock::time_point obtained_mono;
  WallClock::time_point obtained_wall;

  // The lifetime counts from the moment the token arrived; its absolute
  // expiry is never compared with the local clock.
  static AccessEntry fresh(std::string token) {
    auto claims = jwt_claims(token);
    std::chrono::seconds ttl = kFallbackTtl;
    if (claims && claims->exp && claims->iat && *claims->exp > *claims->iat) {
      auto span = *claims->exp - *claims->iat;
      ttl = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(span, 1ull << 40)));
    }
    return AccessEntry{std::move(token), ttl, Clock::now(), WallClock::now()};
  }
  std::chrono::milliseconds remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ttl) -
                elapsed_since(obtained_mono, obtained_wall);
    return std::max(std::chrono::milliseconds(0), left);
  }
  bool usable() const { return remaining() > kMargin; }
};

struct RefreshFailure {
  std::string error;
  Clock::time_point at_mono;
  WallClock::time_point at_wall;
  std::chrono::milliseconds cooldown;
  std::chrono::milliseconds remaining() const {
    return std::max(std::chrono::milliseconds(0), cooldown - elapsed_since(at_mono, at_wall));
  }
};

// What one renewal came to, shared by everyone who waited for it.
struct Outcome {
  enum class Kind { Token, NoToken, Failure };
  Kind kind = Kind::NoToken;
  std::string text;  // the token, or the failure's text
  // The refresh epoch under which the token was held: once the sign-in
  // changes (a sign-out, a new sign-in, another organisation) it is no
  // longer handed out.
  std::uint64_t epoch = 0;
  static Outcome token(std::string t, std::uint64_t epoch) { return {Kind::Token, std::move(t), epoch}; }
  static Outcome none() { return {Kind::NoToken, {}, 0}; }
  static Outcome failure(std::string t) { return {Kind::Failure, std::move(t), 0}; }
};

std::chrono::milliseconds cooldown_after(std::uint32_t failures_before) {
  if (failures_before >= 3) return std::chrono::seconds(5);
  static thread_local std::minstd_rand jitter(std::random_device{}());
  return std::chrono::milliseconds((1000u << failures_before) + jitter() % 256);
}

// ---- The web service's replies ----

// A sign-in the service answered (password sign-in, sign-up completion).
struct DesktopAuthResponse {
  std::string user_id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> org_id;
  std::string access_token;
  std::string refresh_token;
  static constexpr auto json = json::record<DesktopAuthResponse>(
      "DesktopAuthResponse", json::field<&DesktopAuthResponse::user_id>("userId"),
      json::field<&DesktopAuthResponse::email>("email"),
      json::field<&DesktopAuthResponse::name>("name", json::optional_default_none),
      json::field<&DesktopAuthResponse::org_id>("orgId", json::optional_default_none),
      json::field<&DesktopAuthResponse::access_token>("accessToken"),
      json::field<&DesktopAuthResponse::refresh_token>("refreshToken"));
};

struct PasswordSignUpResponse {
  std::optional<std::string> status;
  std::optional<std::string> email;
  std::optional<std::string> browser_secret;
  std::optional<std::string> user_id;
  std::optional<std::string> name;
  std::optional<std::string> org_id;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  static constexpr auto json = json::record<PasswordSignUpResponse>(
      "PasswordSignUpResponse",
      json::field<&PasswordSignUpResponse::status>("status", json::optional_default_none),
      json::field<&PasswordSignUpResponse::email>("email", json::optional_default_none),
      json::field<&PasswordSignUpResponse::browser_secret>("browserSecret", json::optional_default_none),
      json::field<&PasswordSignUpResponse::user_id>("userId", json::optional_default_none),
      json::field<&PasswordSignUpResponse::name>("name", json::optional_default_none),
      json::field<&PasswordSignUpResponse::org_id>("orgId", json::optional_default_none),
      json::field<&PasswordSignUpResponse::access_token>("accessToken", json::optional_default_none),
      json::field<&PasswordSignUpResponse::refresh_token>("refreshToken", json::optional_default_none));
};

struct Orgs {
  std::vector<OrgMembership> orgs;
  static constexpr auto json = json::record<Orgs>("Orgs", json::field<&Orgs::orgs>("orgs", json::defaulted));
};

struct Created {
  std::optional<std::string> organization_id;
  static constexpr auto json = json::record<Created>(
      "Created", json::field<&Created::organization_id>("organizationId", json::optional));
};

// ---- Requests to the service ----

struct PasswordRequest {
  std::string email;
  std::string password;
  std::optional<std::string> mode;
  static constexpr auto json = json::record<PasswordRequest>(
      "PasswordRequest", json::field<&PasswordRequest::email>("email"),
      json::field<&PasswordRequest::password>("password"),
      json::field<&PasswordRequest::mode>("mode", json::optional, json::omitted_when_absent));
};

struct SignUpCompleteRequest {
  std::string code;
  std::string browser_secret;
  static constexpr auto json = json::record<SignUpCompleteRequest>(
      "SignUpCompleteRequest", json::field<&SignUpCompleteRequest::code>("code"),
      json::field<&SignUpCompleteRequest::browser_secret>("browserSecret"));
};

struct CreateOrgRequest {
  std::string name;
  static constexpr auto json =
      json::record<CreateOrgRequest>("CreateOrgRequest", json::field<&CreateOrgRequest::name>("name"));
};

struct SelectOrgRequest {
  std::string organization_id;
  static constexpr auto json = json::record<SelectOrgRequest>(
      "SelectOrgRequest", json::field<&SelectOrgRequest::organization_id>("organizationId"));
};

// What a sign-in flow hands over to be made the current sign-in.
struct SignInResult {
  AuthUser user;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> org_id;
};

bool blank(std::string_view text) {
  return base::trim_ascii_space(text).empty();
}

// A value kept only when it holds more than white space (and then unchanged).
std::optional<std::string> unless_blank(std::optional<std::string> text) {
  if (text && blank(*text)) return std::nullopt;
  return text;
}

SignInResult into_result(DesktopAuthResponse r, std::string_view fallback_email) {
  return SignInResult{
      AuthUser{std::move(r.user_id), blank(r.email) ? std::string(fallback_email) : std::move(r.email),
               unless_blank(std::move(r.name))},
      std::move(r.access_token), std::move(r.refresh_token), unless_blank(std::move(r.org_id))};
}

// ---- The HTTP exchange ----

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto& body = *static_cast<std::string*>(out);
  if (body.size() + size * count > kReplyLimit) return 0;  // ends the transfer
  body.append(data, size * count);
  return size * count;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether `host` (an address's host, IPv6 in brackets) is this machine:
// "localhost", an IPv4 address in 127.0.0.0/8 written in full, or [::1].
bool loopback_host(std::string_view host) {
  host = std::string_view(lower_ascii(host)) == "localhost" ? "127.0.0.1" : host;
  if (host == "[::1]") return true;
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

// Sends one request to `url` with `header_lines`, waiting at most the
// request limit: `method` with `body` when there is one. Redirects are not
// followed, and nothing goes to the service but over https (plain http only
// to this machine), since every request carries a password, a code or a
// token.
std::expected<ServiceReply, HttpFailure> send_request(std::string_view method, const std::string& url,
                                                      std::initializer_list<std::string_view> header_lines,
                                                      const std::string* body) {
  if (auto allowed = check_service_address(url); !allowed)
    return std::unexpected(HttpFailure{url, allowed.error(), {}});
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpFailure{url, "error building the HTTP client", {}});
  curl_slist* raw_headers = nullptr;
  for (auto line : header_lines) raw_headers = curl_slist_append(raw_headers, std::string(line).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {};
  ServiceReply reply;
  CURL* c = curl.get();
  const std::string verb(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kRequestLimit).count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (verb != "GET" && verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
    HttpFailure failure{
        url, code == CURLE_OPERATION_TIMEDOUT ? "operation timed out" : "error sending request", {}};
    failure.causes.emplace_back(error[0] ? error : curl_easy_strerror(code));
    return std::unexpected(std::move(failure));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Sends `body` as JSON to `url` without authorization.
std::expected<ServiceReply, HttpFailure> post_json(const std::string& url, const std::string& body) {
  return send_request("POST", url, {"Content-Type: application/json", "Accept: application/json"}, &body);
}

struct ServiceErrorBody {
  std::optional<std::string> error;
  static constexpr auto json = json::record<ServiceErrorBody>(
      "ServiceErrorBody", json::field<&ServiceErrorBody::error>("error", json::lenient));
};

std::string session_text(const StoredSession& session) {
  return json::to_text(session);
}

bool success(long status) {
  return status >= 200 && status <= 299;
}

std::unexpected<EngineError> fail(std::string text) {
  return std::unexpected(EngineError::other(std::move(text)));
}

std::string unreachable(const HttpFailure& failure) {
  return "Could not reach Vessik: " + describe_http_error(failure);
}

// A 2xx body that is not the record expected, described as the HTTP
// client's decoding failure.
std::string undecodable(const std::string& url, const json::Error& error) {
  return describe_http_error(HttpFailure{url, "error decoding response body", {error.display()}});
}

}  // namespace

std::optional<JwtClaims> jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto payload = token.substr(first + 1);
  if (auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  // Either alphabet, padding anywhere ignored, leftover bits dropped.
  std::string bytes;
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : payload) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z')
      v = static_cast<std::uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z')
      v = static_cast<std::uint32_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9')
      v = static_cast<std::uint32_t>(c - '0' + 52);
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=')
      continue;
    else
      return std::nullopt;
    bits = (bits << 6) | v;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  auto claims = json::read_text<ClaimsRecord>(bytes);
  if (!claims) return std::nullopt;
  return JwtClaims{claims->exp, claims->iat, std::move(claims->org_id)};
}

std::optional<std::int64_t> token_expiry(std::string_view token) {
  auto claims = jwt_claims(token);
  if (!claims || !claims->exp ||
      *claims->exp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(*claims->exp);
}

std::expected<void, std::string> check_service_address(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::unexpected(std::string("the web service's address is not a URL"));
  const std::string scheme = lower_ascii(url.substr(0, scheme_end));
  if (scheme == "https") return {};
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string_view rest = authority.substr(host.size());
  const bool plain_port =
      rest.empty() || (rest.starts_with(':') && std::all_of(rest.begin() + 1, rest.end(),
                                                            [](char c) { return c >= '0' && c <= '9'; }));
  if (scheme == "http" && plain_port && loopback_host(host)) return {};
  return std::unexpected(std::string("refusing to send sign-in credentials without https"));
}

EngineError read_service_response(std::string_view fallback, const ServiceReply& reply) {
  auto body = json::read_text<ServiceErrorBody>(reply.body);
  if (body && body->error && !blank(*body->error)) return EngineError::other(*body->error);
  return EngineError::other(std::string(fallback) + " (" + std::to_string(reply.status) +
                            "). Please try again.");
}

struct Auth::Inner {
  explicit Inner(AuthSettings s) : settings(std::move(s)) {
    base = settings.web_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  ~Inner() {
    if (acceptor) {
      // The accept loop runs on the acceptor's executor: it is closed there.
      boost::asio::post(acceptor->get_executor(), [acceptor = acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
    }
  }

  const AuthSettings settings;
  std::string base;  // the service's address without trailing "/"

  // Guards everything below up to the in-flight renewal. Held only for
  // short updates (the session file is written under it, so that the file
  // follows the updates in order), never across a wait for the service.
  // The state channel is sent to while it is held, so watchers see states
  // in the order they were made.
  mutable std::mutex mutex;
  std::condition_variable refresh_ended;  // `refreshing` went false
  std::optional<StoredSession> session;
  std::optional<AccessEntry> access;
  std::optional<RefreshFailure> failure;
  std::uint64_t refresh_epoch = 0;
  std::uint32_t consecutive_failures = 0;
  // Raised by every end of a sign-in: flows started before it can no
  // longer commit.
  std::uint64_t sign_in_generation = 0;
  // Raised by every switch of organisation: a renewal started before it
  // must not hand out the previous organisation's token.
  std::uint64_t org_epoch = 0;
  bool refreshing = false;  // a renewal is between its start and its end
  bool quiescing = false;   // shutting down: no renewal runs any more
  async::WatchSender<AuthState> state_tx{AuthState{}};

  // The one browser sign-in waiting for its callback: a newer one replaces
  // it, and it is good for one callback within its time limit.
  struct PendingSignIn {
    std::string state;
    Clock::time_point issued;
  };
  std::optional<PendingSignIn> pending;

  // The renewal now running, which further callers of the same sign-in
  // join. Guarded by its own lock, never held with `mutex`.
  struct InFlight {
    async::WatchSender<std::optional<Outcome>> done{std::nullopt};
    // The refresh epoch when it was started: a caller that finds an older
    // one (the sign-in changed since) does not join it but starts another,
    // which first waits for `after`, the older one, to end.
    std::uint64_t epoch = 0;
    std::shared_ptr<InFlight> after;
  };
  std::mutex flight_mutex;
  std::shared_ptr<InFlight> in_flight;

  // The loopback listener of the browser sign-in, opened by the first one
  // and kept for later ones. `listener_mutex` serialises its opening.
  std::mutex listener_mutex;
  std::optional<std::uint16_t> loopback_port;
  // The acceptor and every callback connection run on one strand: the
  // connections below are touched there only.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  // A callback connection being served, in the order they were taken in.
  struct CallbackConnection {
    boost::beast::tcp_stream* stream = nullptr;  // none once it has ended
    bool request_read = false;                   // its whole request is in
    bool listed = true;
    std::list<std::shared_ptr<CallbackConnection>>::iterator at;
  };
  std::list<std::shared_ptr<CallbackConnection>> callback_connections;

  std::filesystem::path session_path() const { return settings.data_dir / kSessionFile; }

  std::string url(std::string_view path) const { return base + std::string(path); }

  // The token held while it is usable, else none; with the refresh epoch
  // read at the same moment.
  struct Cached {
    std::optional<std::string> token;
    std::uint64_t epoch;
  };
  Cached cached_token() const {
    std::lock_guard lock(mutex);
    if (access && access->usable()) return {access->token, refresh_epoch};
    return {std::nullopt, refresh_epoch};
  }

  // Whether the sign-in is still the one of refresh epoch `epoch`.
  bool epoch_is_current(std::uint64_t epoch) const {
    std::lock_guard lock(mutex);
    return epoch == refresh_epoch;
  }

  std::uint64_t generation() const {
    std::lock_guard lock(mutex);
    return sign_in_generation;
  }

  // Writes the stored sign-in whole (a reader never finds half a file, and
  // a crash keeps the old one), or removes it. Called with `mutex` held.
  void persist(const std::optional<StoredSession>& stored) {
    std::error_code ignored;
    if (!stored) {
      std::filesystem::remove(session_path(), ignored);
      return;
    }
    (void)base::create_private_dirs(settings.data_dir);
    if (auto written = base::write_file_atomic(session_path(), session_text(*stored)); !written)
      TAVIK_LOG_WARN(kTarget, "auth: failed to persist session.json", {"error", written.error().display()});
  }

  // A sign-in committed, ended or moved to another organisation: earlier
  // renewals' results and failures no longer count. Called with `mutex`
  // held.
  void reset_refresh_bookkeeping() {
    ++refresh_epoch;
    consecutive_failures = 0;
    failure.reset();
  }

  // Ends the sign-in and forgets every token. Called with `mutex` held.
  void clear_session() {
    ++sign_in_generation;
    pending.reset();
    session.reset();
    access.reset();
    reset_refresh_bookkeeping();
    persist(std::nullopt);
    state_tx.send(AuthState{});
  }

  // Makes `result` the current sign-in, unless the sign-in was ended since
  // the flow read `generation`.
  EngineResult<void> commit_sign_in(SignInResult result, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    if (generation != sign_in_generation) return fail("sign-in was canceled");
    std::optional<std::string> org = std::move(result.org_id);
    if (!org) {
      if (auto claims = jwt_claims(result.access_token)) org = std::move(claims->org_id);
    }
    session = StoredSession{
        std::move(result.refresh_token),
        StoredUser{std::move(result.user.id), std::move(result.user.email), std::move(result.user.name)},
        std::move(org)};
    access = AccessEntry::fresh(std::move(result.access_token));
    reset_refresh_bookkeeping();
    persist(session);
    state_tx.send(state_of(session));
    return {};
  }

  // Whether `state` is the waiting browser sign-in's, still within its time
  // limit (the attempt is used up either way), and the sign-in generation.
  // Any other state leaves the attempt waiting.
  std::pair<bool, std::uint64_t> take_pending(std::string_view state) {
    std::lock_guard lock(mutex);
    bool valid = false;
    if (pending && loopback::same_secret(pending->state, state)) {
      valid = Clock::now() - pending->issued < kSignInLimit;
      pending.reset();
    }
    return {valid, sign_in_generation};
  }

  // The exchange with the service, and its result applied. Blocks: runs on
  // the blocking pool.
  Outcome exchange(const std::string& refresh_token, std::uint64_t generation, std::uint64_t org_at_start) {
    const std::string url = this->url(kRefreshPath);
    auto reply = post_json(url, json::to_text(RefreshRequest{refresh_token}));
    if (!reply)
      return Outcome::failure("could not reach Vessik during refresh: " + describe_http_error(reply.error()));
    const long status = reply->status;
    if (success(status)) {
      auto tokens = json::read_text<Tokens>(reply->body);
      if (!tokens) return Outcome::failure("malformed refresh response: " + undecodable(url, tokens.error()));
      std::lock_guard lock(mutex);
      if (generation != sign_in_generation || !session || session->refresh_token != refresh_token)
        return Outcome::none();
      // The service rotates the refresh token: the new one is kept whatever
      // else happened meanwhile.
      session->refresh_token = std::move(tokens->refresh_token);
      if (org_at_start != org_epoch) {
        // The person switched organisation while this renewal was under
        // way: its token may belong to the previous one.
        persist(session);
        return Outcome::failure("the workspace changed while the sign-in was renewed; try again");
      }
      auto entry = AccessEntry::fresh(tokens->access_token);
      if (auto claims = jwt_claims(entry.token); claims && claims->org_id) session->org_id = claims->org_id;
      access = entry;
      persist(session);
      state_tx.send(state_of(session));
      return Outcome::token(std::move(entry.token), refresh_epoch);
    }
    if (status >= 400 && status <= 499 && status != 408 && status != 429) {
      std::lock_guard lock(mutex);
      if (generation == sign_in_generation && session && session->refresh_token == refresh_token) {
        TAVIK_LOG_WARN(kTarget, "auth: refresh rejected — session revoked; signing out", {"status", status});
        clear_session();
      }
      return Outcome::none();
    }
    return Outcome::failure("refresh failed (" + std::to_string(status) + ")");
  }

  // One renewal, from its start to its recorded outcome. At most one runs
  // at a time: only the in-flight renewal starts it.
  Task<Outcome> refresh_serialized(std::optional<boost::asio::any_io_executor> blocking) {
    {
      std::lock_guard lock(mutex);
      if (quiescing) co_return Outcome::none();
      refreshing = true;
    }
    struct Ended {
      Inner& inner;
      ~Ended() {
        {
          std::lock_guard lock(inner.mutex);
          inner.refreshing = false;
        }
        inner.refresh_ended.notify_all();
      }
    } ended{*this};

    std::uint64_t epoch;
    std::string refresh_token;
    std::uint64_t generation;
    std::uint64_t org_at_start;
    {
      std::lock_guard lock(mutex);
      // Another renewal may have finished while this one was on its way.
      if (access && access->usable()) co_return Outcome::token(access->token, refresh_epoch);
      if (failure && failure->remaining().count() > 0) co_return Outcome::failure(failure->error);
      epoch = refresh_epoch;
      if (!session) {
        consecutive_failures = 0;
        failure.reset();
        co_return Outcome::none();
      }
      refresh_token = session->refresh_token;
      generation = sign_in_generation;
      org_at_start = org_epoch;
    }

    auto work = [this, refresh_token, generation, org_at_start] {
      return exchange(refresh_token, generation, org_at_start);
    };
    // (An if rather than a conditional expression: g++ 12 destroys a
    // conditional's awaited result twice.)
    Outcome outcome;
    if (blocking) {
      outcome = co_await Runtime::on_blocking_in(*blocking, std::move(work));
    } else {
      outcome = work();
    }

    std::lock_guard lock(mutex);
    if (epoch != refresh_epoch) co_return outcome;
    if (outcome.kind != Outcome::Kind::Failure) {
      consecutive_failures = 0;
      failure.reset();
    } else {
      const auto before = consecutive_failures;
      if (consecutive_failures != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures;
      const auto cooldown = cooldown_after(before);
      TAVIK_LOG_WARN(kTarget, "auth: refresh failed; cooling down", {"error", outcome.text},
                     {"retry_ms", static_cast<std::int64_t>(cooldown.count())});
      failure = RefreshFailure{outcome.text, Clock::now(), WallClock::now(), cooldown};
    }
    co_return outcome;
  }
};

namespace {

// The outcome of a renewal, once it has one; none when it ended without.
Task<std::optional<Outcome>> outcome_of(const std::shared_ptr<Auth::Inner::InFlight>& flight) {
  auto done = flight->done.subscribe();
  for (;;) {
    if (std::optional<Outcome> outcome = *done.borrow()) co_return outcome;
    if (!co_await done.changed()) co_return *done.borrow();
  }
}

// The renewal's own task: whatever ends it, the in-flight slot is emptied
// and every waiter gets an outcome.
Task<void> run_refresh(std::shared_ptr<Auth::Inner> inner, std::shared_ptr<Auth::Inner::InFlight> flight,
                       std::optional<boost::asio::any_io_executor> blocking) {
  struct Finish {
    Auth::Inner* inner;
    std::shared_ptr<Auth::Inner::InFlight> flight;
    std::optional<Outcome> outcome;
    ~Finish() {
      {
        std::lock_guard lock(inner->flight_mutex);
        if (inner->in_flight == flight) inner->in_flight.reset();
      }
      flight->done.send(outcome
                            ? std::move(outcome)
                            : std::optional<Outcome>(Outcome::failure("refresh task stopped: cancelled")));
    }
  } finish{inner.get(), flight, std::nullopt};
  try {
    // One exchange with the service at a time: a renewal started after the
    // sign-in changed waits for the one it replaced.
    if (auto before = std::move(flight->after)) (void)co_await outcome_of(before);
    finish.outcome = co_await inner->refresh_serialized(std::move(blocking));
  } catch (const std::exception& e) {
    finish.outcome = Outcome::failure(std::string("refresh task stopped: ") + e.what());
  }
}

// ---- The loopback callback ----

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Callback connections served at once. When every place is taken, a new
// connection takes the place of the oldest one still waiting for its
// request, which is closed unanswered: connections left stalled half-way
// through their request (by any local process) cannot keep the browser's
// callback out, which sends its request whole at once.
constexpr std::size_t kMaxConnections = 32;
// Each callback connection, from its first byte to its reply, gets this
// long.
constexpr auto kConnectionLimit = std::chrono::seconds(10);
constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kBodyLimit = 65536;

constexpr std::string_view kInvalidTitle = "Invalid sign-in link";
constexpr std::string_view kInvalidMessage = "Invalid or expired sign-in link. Start again from Vessik.";

struct CallbackReply {
  std::string_view status;
  std::string page;
};

CallbackReply invalid_link(std::string_view status = "400 Bad Request") {
  return {status, loopback::page(kInvalidTitle, kInvalidMessage, false)};
}

std::optional<std::string> take_field(std::map<std::string, std::string>& form, const std::string& key) {
  auto it = form.find(key);
  if (it == form.end()) return std::nullopt;
  return std::move(it->second);
}

// Judges one callback request: only a POST of "/callback" carrying the
// waiting attempt's state and the four required fields commits.
CallbackReply judge_callback(Auth::Inner& inner, std::string_view body) {
  auto form = loopback::parse_form_params(base::decode_utf8_lossy(body));
  auto state = take_field(form, "state");
  auto user_id = take_field(form, "user_id");
  auto access_token = take_field(form, "access_token");
  auto refresh_token = take_field(form, "refresh_token");
  if (!state || !user_id || !access_token || !refresh_token) return invalid_link();
  auto [valid, generation] = inner.take_pending(*state);
  if (!valid) return invalid_link();
  SignInResult result{
      AuthUser{std::move(*user_id), take_field(form, "email").value_or(""), take_field(form, "name")},
      std::move(*access_token), std::move(*refresh_token), take_field(form, "org_id")};
  if (result.user.name && result.user.name->empty()) result.user.name.reset();
  if (result.org_id && result.org_id->empty()) result.org_id.reset();
  if (auto committed = inner.commit_sign_in(std::move(result), generation); !committed) {
    TAVIK_LOG_INFO(kTarget, "auth: discarded canceled desktop callback",
                   {"error", committed.error().display()});
    return {"409 Conflict",
            loopback::page("Sign-in canceled",
                           "This sign-in was canceled. Start again from Vessik if you still want to sign in.",
                           false)};
  }
  return {"200 OK",
          loopback::page("Signed in to Vessik", "You can close this tab and return to Vessik.", true)};
}

// Serves one callback connection; the failure's text when it ends without
// a reply.
Task<std::optional<std::string>> serve_callback(std::shared_ptr<Auth::Inner> inner, tcp::socket socket,
                                                Auth::Inner::CallbackConnection& place) {
  boost::beast::tcp_stream stream(std::move(socket));
  place.stream = &stream;
  struct Ended {
    Auth::Inner::CallbackConnection& place;
    ~Ended() { place.stream = nullptr; }
  } ended_guard{place};
  stream.expires_after(kConnectionLimit);
  auto read_some = [&](std::string& into, std::size_t most) -> Task<boost::system::error_code> {
    char chunk[kReadSize];
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk, std::min(most, kReadSize)),
                                                   asio::as_tuple(asio::use_awaitable));
    into.append(chunk, n);
    co_return ec;
  };
  auto ended = [](const boost::system::error_code& ec) { return ec == asio::error::eof; };

  std::string buffer;
  buffer.reserve(2048);
  std::optional<std::size_t> end;
  for (;;) {
    if (auto ec = co_await read_some(buffer, kReadSize); ec) {
      if (ended(ec)) break;
      co_return ec == boost::beast::error::timeout ? "header read: timed out"
                                                   : "header read: " + ec.message();
    }
    if ((end = loopback::head_end(buffer)) || buffer.size() > kHeadLimit) break;
  }
  const auto head =
      loopback::parse_request_head(std::string_view(buffer).substr(0, end.value_or(buffer.size())));

  CallbackReply reply;
  if (head.path != "/callback") {
    reply = {"404 Not Found", loopback::page("Not found", "This callback endpoint was not found.", false)};
  } else if (head.method.size() != 4 ||
             !std::equal(head.method.begin(), head.method.end(), "POST",
                         [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
    reply = invalid_link("405 Method Not Allowed");
  } else if (head.content_length > kBodyLimit) {
    reply = {"413 Payload Too Large",
             loopback::page("Sign-in failed", "The sign-in response was too large.", false)};
  } else {
    std::string body = end ? buffer.substr(*end) : std::string();
    while (body.size() < head.content_length) {
      if (auto ec = co_await read_some(body, head.content_length - body.size()); ec) {
        if (ended(ec)) break;
        co_return ec == boost::beast::error::timeout ? "body read: timed out" : "body read: " + ec.message();
      }
    }
    if (body.size() > head.content_length) body.resize(head.content_length);
    place.request_read = true;
    reply = judge_callback(*inner, body);
  }

  const std::string text = loopback::http_reply(reply.status, reply.page);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "write: " + ec.message();
  boost::system::error_code shut;
  stream.socket().shutdown(tcp::socket::shutdown_send, shut);
  if (shut) co_return "shutdown: " + shut.message();
  co_return std::nullopt;
}

Task<void> serve_callback_logged(std::shared_ptr<Auth::Inner> inner, tcp::socket socket,
                                 std::shared_ptr<Auth::Inner::CallbackConnection> place) {
  struct Unlist {
    Auth::Inner& inner;
    Auth::Inner::CallbackConnection& place;
    ~Unlist() {
      if (place.listed) inner.callback_connections.erase(place.at);
      place.listed = false;
    }
  } unlist{*inner, *place};
  if (auto failed = co_await serve_callback(inner, std::move(socket), *place))
    TAVIK_LOG_DEBUG(kTarget, "auth: callback connection failed", {"error", *failed});
}

// Makes room for one more callback connection: closes the oldest one still
// waiting for its request. False when every one has its request in, about
// to be answered.
bool make_room(Auth::Inner& inner) {
  for (const auto& listed : inner.callback_connections) {
    if (listed->request_read || !listed->stream) continue;
    const std::shared_ptr<Auth::Inner::CallbackConnection> place = listed;  // outlives its erasure
    place->stream->close();
    inner.callback_connections.erase(place->at);
    place->listed = false;
    return true;
  }
  return false;
}

Task<void> loopback_loop(std::weak_ptr<Auth::Inner> weak, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed or failing: the listener is done
    platform::close_on_exec(socket.native_handle());
    auto inner = weak.lock();
    if (!inner) co_return;
    if (inner->callback_connections.size() >= kMaxConnections && !make_room(*inner))
      continue;  // closed unanswered
    auto place = std::make_shared<Auth::Inner::CallbackConnection>();
    place->at = inner->callback_connections.insert(inner->callback_connections.end(), place);
    asio::co_spawn(acceptor->get_executor(),
                   serve_callback_logged(std::move(inner), std::move(socket), std::move(place)), asio::detached);
  }
}

}  // namespace

Auth::Auth(AuthSettings settings) : inner_(std::make_shared<Inner>(std::move(settings))) {}

Auth::~Auth() = default;

std::shared_ptr<Auth> Auth::create(AuthSettings settings) {
  std::shared_ptr<Auth> auth(new Auth(std::move(settings)));
  Inner& inner = *auth->inner_;
  // A missing, unreadable or damaged file means nobody is signed in; it is
  // left as it is.
  if (auto text = base::read_file(inner.session_path())) {
    if (auto stored = json::read_text<StoredSession>(*text)) inner.session = std::move(*stored);
  }
  inner.state_tx.send(state_of(inner.session));
  return auth;
}

namespace {

// Waits until the sign-in changes or `limit` passes: false once the service
// is gone.
Task<bool> sign_in_changed_within(async::WatchReceiver<AuthState>& states, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) co_return !states.is_closed();
  const std::optional<bool> changed = co_await states.changed_within(limit);
  co_return !changed || *changed;
}

// The background renewal. It holds the service only while it renews, so
// that the service can go while the loop sleeps; the closed state channel
// then ends it.
Task<void> refresh_loop(std::weak_ptr<Auth> weak, async::WatchReceiver<AuthState> states) {
  constexpr std::chrono::milliseconds kLongestSleep = std::chrono::minutes(1);
  for (;;) {
    const bool signed_in = std::holds_alternative<AuthState::SignedIn>(states.borrow_and_update()->value);
    if (!signed_in) {
      if (!co_await states.changed()) co_return;
      continue;
    }
    std::chrono::milliseconds left{0};
    if (auto auth = weak.lock()) {
      left = std::max(std::chrono::milliseconds(0), auth->access_left() - kMargin);
    } else {
      co_return;
    }
    if (left.count() > 0) {
      if (!co_await sign_in_changed_within(states, std::min(left, kLongestSleep))) co_return;
      continue;
    }
    auto auth = weak.lock();
    if (!auth) co_return;
    auto renewed = co_await auth->fresh_access();
    std::chrono::milliseconds pause{0};
    if (!renewed) {
      // A failure cools down before the next try; "signed out" (nothing
      // renewed, or renewals stopped for shutdown) waits for the sign-in to
      // change rather than asking again at once.
      pause = auth->cooling_left();
      if (pause.count() == 0) pause = kLongestSleep;
    }
    auth.reset();
    if (pause.count() > 0 && !co_await sign_in_changed_within(states, pause)) co_return;
  }
}

}  // namespace

void Auth::start_refresh_loop() {
  Runtime* runtime = Runtime::current();
  if (!runtime) return;
  boost::asio::co_spawn(runtime->executor(), refresh_loop(weak_from_this(), watch_state()), boost::asio::detached);
}

std::chrono::milliseconds Auth::access_left() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->access ? inner_->access->remaining() : std::chrono::milliseconds(0);
}

std::chrono::milliseconds Auth::cooling_left() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->failure ? inner_->failure->remaining() : std::chrono::milliseconds(0);
}

const std::string& Auth::web_base() const {
  return inner_->settings.web_base;
}

Task<EngineResult<std::string>> Auth::fresh_access() {
  // A token renewed before the sign-in changed (a sign-out, a new sign-in,
  // another organisation) is never handed out after the change, even when
  // its renewal ends later: the caller asks again under the sign-in of now.
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    auto cached = inner_->cached_token();
    if (cached.token) co_return std::move(*cached.token);

    // Join the renewal of this sign-in, or start one.
    std::shared_ptr<Inner::InFlight> flight;
    bool start = false;
    {
      std::lock_guard lock(inner_->flight_mutex);
      if (!inner_->in_flight || inner_->in_flight->epoch < cached.epoch) {
        auto renewal = std::make_shared<Inner::InFlight>();
        renewal->epoch = cached.epoch;
        renewal->after = std::move(inner_->in_flight);
        inner_->in_flight = std::move(renewal);
        start = true;
      }
      flight = inner_->in_flight;
    }
    if (start) {
      std::optional<boost::asio::any_io_executor> blocking;
      if (auto* runtime = Runtime::current()) blocking = runtime->blocking_executor();
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, run_refresh(inner_, flight, std::move(blocking)), boost::asio::detached);
    }
    std::optional<Outcome> outcome = co_await outcome_of(flight);
    if (!outcome) co_return fail("refresh task stopped: no outcome");
    switch (outcome->kind) {
      case Outcome::Kind::Token:
        if (inner_->epoch_is_current(outcome->epoch)) co_return std::move(outcome->text);
        if (tries < kTries) continue;
        co_return fail("signed out");
      case Outcome::Kind::NoToken:
        co_return fail("signed out");
      case Outcome::Kind::Failure:
        break;
    }
    co_return fail(std::move(outcome->text));
  }
}

Task<EngineResult<ServiceReply>> Auth::send_service_request(std::string method, std::string path,
                                                            std::optional<std::string> json_body) {
  auto token = co_await fresh_access();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto send = [method = std::move(method), url = inner_->url(path), token = std::move(*token),
               body = std::move(json_body)] {
    const std::string authorization = "Authorization: Bearer " + token;
    if (body)
      return send_request(
          method, url, {"Content-Type: application/json", "Accept: application/json", authorization}, &*body);
    return send_request(method, url, {"Accept: application/json", authorization}, nullptr);
  };
  auto reply = co_await blocking(std::move(send));
  if (!reply) co_return fail(unreachable(reply.error()));
  co_return std::move(*reply);
}

Task<EngineResult<std::string>> Auth::service_get(std::string path, std::string fallback) {
  // (The request is made before it is awaited: g++ 12 destroys the
  // temporaries of an awaited expression twice.)
  auto request = send_service_request("GET", std::move(path), std::nullopt);
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!success(reply->status)) co_return std::unexpected(read_service_response(fallback, *reply));
  co_return std::move(reply->body);
}

Task<EngineResult<std::string>> Auth::service_request(std::string method, std::string url,
                                                      std::optional<std::string> body, std::string fallback) {
  // One of the service's own addresses: its path goes the one way every
  // request with the person's token goes.
  const std::string& base = inner_->base;
  if (!url.starts_with(base) || (url.size() > base.size() && url[base.size()] != '/' && url[base.size()] != '?'))
    co_return fail("Could not reach Vessik: " + url + " is not an address of the web service");
  auto request = send_service_request(std::move(method), url.substr(base.size()), std::move(body));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!success(reply->status)) co_return std::unexpected(read_service_response(fallback, *reply));
  co_return std::move(reply->body);
}

// ---- Browser sign-in ----

Task<EngineResult<std::string>> Auth::sign_in(std::optional<proto::ScreenHint> hint,
                                              std::optional<proto::OAuthProvider> provider) {
  // The page the browser opens asks for the person's password.
  if (auto allowed = check_service_address(inner_->base); !allowed)
    co_return fail(describe_http_error(HttpFailure{inner_->base, allowed.error(), {}}));
  // The listener outlives the request that opens it: it runs on the
  // engine's workers rather than on the caller's connection.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  if (Runtime* runtime = Runtime::current()) executor = runtime->executor();
  std::uint16_t port;
  {
    std::lock_guard lock(inner_->listener_mutex);
    if (!inner_->loopback_port) {
      auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
      boost::system::error_code ec;
      const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
      (void)acceptor->open(at.protocol(), ec);
      if (!ec) platform::close_on_exec(acceptor->native_handle());  // Asio sets no close-on-exec
      if (!ec) (void)acceptor->bind(at, ec);
      if (!ec) (void)acceptor->listen(asio::socket_base::max_listen_connections, ec);
      const auto bound = ec ? tcp::endpoint() : acceptor->local_endpoint(ec);
      if (ec)
        co_return std::unexpected(
            EngineError(base::IoError{"listen on", "127.0.0.1", ec.value(), ec.message()}));
      asio::co_spawn(acceptor->get_executor(), loopback_loop(inner_, acceptor), asio::detached);
      inner_->acceptor = std::move(acceptor);
      inner_->loopback_port = bound.port();
    }
    port = *inner_->loopback_port;
  }
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  const std::string state = base::new_id();
  {
    std::lock_guard lock(inner_->mutex);
    inner_->pending = Inner::PendingSignIn{state, Clock::now()};
  }
  const std::string desktop_auth = "/desktop-auth?redirect_uri=" + loopback::url_encode(redirect) +
                                   "&state=" + loopback::url_encode(state);
  if (provider)
    co_return inner_->base + desktop_auth +
        "&provider=" + (*provider == proto::OAuthProvider::Google ? "google" : "github");
  const std::string_view page = hint == proto::ScreenHint::SignUp ? "/signup" : "/login";
  co_return inner_->base + std::string(page) + "?returnUrl=" + loopback::url_encode(desktop_auth);
}

// ---- Password sign-in and sign-up ----

Task<EngineResult<void>> Auth::sign_in_with_password(std::string email, std::string password) {
  const std::string trimmed(base::trim_ascii_space(email));
  if (password.empty() || trimmed.empty()) co_return fail("Enter your email and password.");
  const std::uint64_t generation = inner_->generation();
  const std::string url = inner_->url(kPasswordPath);
  auto send = [url, body = json::to_text(PasswordRequest{trimmed, std::move(password), std::nullopt})] {
    return post_json(url, body);
  };
  auto reply = co_await blocking(std::move(send));
  if (!reply) co_return fail(unreachable(reply.error()));
  if (!success(reply->status)) co_return std::unexpected(read_service_response("Sign-in failed", *reply));
  auto signed_in = json::read_text<DesktopAuthResponse>(reply->body);
  if (!signed_in) co_return fail("Invalid sign-in response: " + undecodable(url, signed_in.error()));
  co_return inner_->commit_sign_in(into_result(std::move(*signed_in), trimmed), generation);
}

Task<EngineResult<SignUpOutcome>> Auth::sign_up_with_password(std::string email, std::string password) {
  const std::string trimmed(base::trim_ascii_space(email));
  if (password.empty() || trimmed.empty()) co_return fail("Enter your email and password.");
  const std::uint64_t generation = inner_->generation();
  const std::string url = inner_->url(kPasswordPath);
  auto send = [url,
               body = json::to_text(PasswordRequest{trimmed, std::move(password), std::string("sign-up")})] {
    return post_json(url, body);
  };
  auto reply = co_await blocking(std::move(send));
  if (!reply) co_return fail(unreachable(reply.error()));
  if (!success(reply->status)) co_return std::unexpected(read_service_response("Sign-up failed", *reply));
  auto answer = json::read_text<PasswordSignUpResponse>(reply->body);
  if (!answer) co_return fail("Invalid sign-up response: " + undecodable(url, answer.error()));
  if (answer->status == "verify_email") {
    if (!answer->browser_secret || blank(*answer->browser_secret))
      co_return fail("Invalid verification challenge response.");
    co_return SignUpOutcome{
        SignUpOutcome::VerifyEmail{answer->email.value_or(trimmed), std::move(*answer->browser_secret)}};
  }
  if (!answer->user_id || !answer->access_token || !answer->refresh_token)
    co_return fail("Invalid sign-up response.");
  SignInResult result{AuthUser{std::move(*answer->user_id), answer->email.value_or(trimmed),
                               unless_blank(std::move(answer->name))},
                      std::move(*answer->access_token), std::move(*answer->refresh_token),
                      unless_blank(std::move(answer->org_id))};
  if (auto committed = inner_->commit_sign_in(std::move(result), generation); !committed)
    co_return std::unexpected(std::move(committed.error()));
  co_return SignUpOutcome{SignUpOutcome::SignedIn{}};
}

Task<EngineResult<void>> Auth::complete_password_sign_up(std::string code, std::string browser_secret) {
  const std::string trimmed_code(base::trim_ascii_space(code));
  const std::string trimmed_secret(base::trim_ascii_space(browser_secret));
  if (trimmed_code.empty()) co_return fail("Paste the confirmation link or code from your email.");
  const std::uint64_t generation = inner_->generation();
  const std::string url = inner_->url(kSignUpCompletePath);
  auto send = [url, body = json::to_text(SignUpCompleteRequest{trimmed_code, trimmed_secret})] {
    return post_json(url, body);
  };
  auto reply = co_await blocking(std::move(send));
  if (!reply) co_return fail(unreachable(reply.error()));
  if (!success(reply->status))
    co_return std::unexpected(read_service_response("Verification failed", *reply));
  auto signed_in = json::read_text<DesktopAuthResponse>(reply->body);
  if (!signed_in) co_return fail("Invalid verification response: " + undecodable(url, signed_in.error()));
  co_return inner_->commit_sign_in(into_result(std::move(*signed_in), ""), generation);
}

// ---- Organisations ----

Task<EngineResult<std::vector<OrgMembership>>> Auth::list_orgs() {
  auto request = send_service_request("GET", std::string(kOrgsPath), std::nullopt);
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!success(reply->status))
    co_return std::unexpected(read_service_response("Failed to load workspaces", *reply));
  auto orgs = json::read_text<Orgs>(reply->body);
  if (!orgs) co_return fail("malformed response: " + undecodable(inner_->url(kOrgsPath), orgs.error()));
  co_return std::move(orgs->orgs);
}

Task<EngineResult<void>> Auth::create_org(std::string name) {
  auto request = send_service_request("POST", std::string(kOrgsPath), json::to_text(CreateOrgRequest{name}));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const bool pending_creation = reply->status == 409;
  if (!success(reply->status) && !pending_creation)
    co_return std::unexpected(read_service_response("Workspace request failed", *reply));
  auto created = json::read_text<Created>(reply->body);
  if (!created) co_return fail("malformed response: " + undecodable(inner_->url(kOrgsPath), created.error()));
  if (!created->organization_id) {
    co_return fail(pending_creation ? "your workspace is still being created — try again in a moment"
                                    : "malformed response: missing organizationId");
  }
  auto selected = select_org(std::move(*created->organization_id));
  co_return co_await std::move(selected);
}

Task<EngineResult<void>> Auth::select_org(std::string organization_id) {
  const std::uint64_t generation = inner_->generation();
  auto request =
      send_service_request("PATCH", std::string(kOrgsPath), json::to_text(SelectOrgRequest{organization_id}));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!success(reply->status))
    co_return fail("could not switch to that workspace — you may no longer be a member");
  std::lock_guard lock(inner_->mutex);
  // A sign-out while the switch was under way leaves nobody to switch.
  if (!inner_->session || generation != inner_->sign_in_generation) co_return fail("signed out");
  inner_->session->org_id = std::move(organization_id);
  // The previous organisation's token is not used again: the next call
  // renews it for the new one.
  inner_->access.reset();
  ++inner_->org_epoch;
  inner_->reset_refresh_bookkeeping();
  inner_->persist(inner_->session);
  inner_->state_tx.send(state_of(inner_->session));
  co_return EngineResult<void>{};
}

void Auth::sign_out() {
  std::lock_guard lock(inner_->mutex);
  inner_->clear_session();
}

AuthState Auth::state() const {
  return *inner_->state_tx.borrow();
}

async::WatchReceiver<AuthState> Auth::watch_state() const {
  return inner_->state_tx.subscribe();
}

bool Auth::quiesce_refresh(std::chrono::milliseconds limit) {
  std::unique_lock lock(inner_->mutex);
  const bool idle = inner_->refresh_ended.wait_for(lock, limit, [&] { return !inner_->refreshing; });
  inner_->quiescing = true;
  return idle;
}

}  // namespace tavik::engine
