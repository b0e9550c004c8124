#include "engine/auth/auth.hpp"

#include <curl/curl.h>
#include <boost/url/parse.hpp>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <random>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/http_error.hpp"
#include "engine/core/runtime.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kTarget = "tavik_engine::auth";
constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kRefreshPath = "/api/auth/desktop-refresh";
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
  static Outcome token(std::string t) { return {Kind::Token, std::move(t)}; }
  static Outcome none() { return {Kind::NoToken, {}}; }
  static Outcome failure(std::string t) { return {Kind::Failure, std::move(t)}; }
};

std::chrono::milliseconds cooldown_after(std::uint32_t failures_before) {
  if (failures_before >= 3) return std::chrono::seconds(5);
  static thread_local std::minstd_rand jitter(std::random_device{}());
  return std::chrono::milliseconds((1000u << failures_before) + jitter() % 256);
}

// ---- The HTTP exchange ----

struct HttpReply {
  long status = 0;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto& body = *static_cast<std::string*>(out);
  if (body.size() + size * count > kReplyLimit) return 0;  // ends the transfer
  body.append(data, size * count);
  return size * count;
}

// Sends one request to `url` with `header_lines`, waiting at most the
// request limit: `method` (a POST of `post_body` when there is one and no
// method is named, else a GET) with `post_body` as its body. Redirects are
// not followed and only HTTP and HTTPS are spoken.
std::expected<HttpReply, HttpFailure> send_request(const std::string& url,
                                                   std::initializer_list<std::string_view> header_lines,
                                                   const std::string* post_body, const char* method = nullptr) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpFailure{url, "error building the HTTP client", {}});
  curl_slist* raw_headers = nullptr;
  for (auto line : header_lines) raw_headers = curl_slist_append(raw_headers, std::string(line).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = {};
  HttpReply reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kRequestLimit).count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  if (method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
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

// POSTs `body` as JSON to `url`.
std::expected<HttpReply, HttpFailure> post_json(const std::string& url, const std::string& body) {
  return send_request(url, {"Content-Type: application/json", "Accept: application/json"}, &body);
}

struct ServiceErrorBody {
  std::optional<std::string> error;
  static constexpr auto json = json::record<ServiceErrorBody>(
      "ServiceErrorBody", json::field<&ServiceErrorBody::error>("error", json::lenient));
};

std::string session_text(const StoredSession& session) {
  return json::to_text(session);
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

struct Auth::Inner {
  explicit Inner(AuthSettings s) : settings(std::move(s)) {}

  const AuthSettings settings;

  // Guards everything below. Held only for short updates (the session file
  // is written under it, so that the file follows the updates in order),
  // never across a wait for the service. The state channel is sent to while
  // it is held, so watchers see states in the order they were made.
  mutable std::mutex mutex;
  std::condition_variable refresh_ended;  // `refreshing` went false
  std::optional<StoredSession> session;
  std::optional<AccessEntry> access;
  std::optional<RefreshFailure> failure;
  std::uint64_t refresh_epoch = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint64_t sign_in_generation = 0;
  bool refreshing = false;  // a renewal is between its start and its end
  bool quiescing = false;   // shutting down: no renewal runs any more
  async::WatchSender<AuthState> state_tx{AuthState{}};

  // The renewal now running, which further callers join. Guarded by its own
  // lock, never held with `mutex`.
  struct InFlight {
    async::WatchSender<std::optional<Outcome>> done{std::nullopt};
  };
  std::mutex flight_mutex;
  std::shared_ptr<InFlight> in_flight;

  std::filesystem::path session_path() const { return settings.data_dir / kSessionFile; }

  std::string refresh_url() const {
    std::string base = settings.web_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(kRefreshPath);
  }

  std::optional<std::string> cached_token() const {
    std::lock_guard lock(mutex);
    if (access && access->usable()) return access->token;
    return std::nullopt;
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

  // A sign-in committed or ended: earlier renewals' results and failures no
  // longer count. Called with `mutex` held.
  void reset_refresh_bookkeeping() {
    ++refresh_epoch;
    consecutive_failures = 0;
    failure.reset();
  }

  // Ends the sign-in. Called with `mutex` held.
  void clear_session() {
    ++sign_in_generation;
    session.reset();
    access.reset();
    reset_refresh_bookkeeping();
    persist(std::nullopt);
    state_tx.send(AuthState{});
  }

  // The exchange with the service, and its result applied. Blocks: runs on
  // the blocking pool.
  Outcome exchange(const std::string& refresh_token, std::uint64_t generation) {
    const std::string url = refresh_url();
    auto reply = post_json(url, json::to_text(RefreshRequest{refresh_token}));
    if (!reply)
      return Outcome::failure("could not reach Vessik during refresh: " + describe_http_error(reply.error()));
    const long status = reply->status;
    if (status >= 200 && status <= 299) {
      auto tokens = json::read_text<Tokens>(reply->body);
      if (!tokens) {
        return Outcome::failure("malformed refresh response: " +
                                describe_http_error(HttpFailure{
                                    url, "error decoding response body", {tokens.error().display()}}));
      }
      std::lock_guard lock(mutex);
      if (generation != sign_in_generation || !session || session->refresh_token != refresh_token)
        return Outcome::none();
      auto entry = AccessEntry::fresh(tokens->access_token);
      session->refresh_token = std::move(tokens->refresh_token);
      if (auto claims = jwt_claims(entry.token); claims && claims->org_id) session->org_id = claims->org_id;
      access = entry;
      persist(session);
      state_tx.send(state_of(session));
      return Outcome::token(std::move(entry.token));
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
    {
      std::lock_guard lock(mutex);
      // Another renewal may have finished while this one was on its way.
      if (access && access->usable()) co_return Outcome::token(access->token);
      if (failure && failure->remaining().count() > 0) co_return Outcome::failure(failure->error);
      epoch = refresh_epoch;
      if (!session) {
        consecutive_failures = 0;
        failure.reset();
        co_return Outcome::none();
      }
      refresh_token = session->refresh_token;
      generation = sign_in_generation;
    }

    auto work = [this, refresh_token, generation] { return exchange(refresh_token, generation); };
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

// The renewal's own task: whatever ends it, the in-flight slot is emptied
// and every waiter gets an outcome.
Task<void> run_refresh(std::shared_ptr<Auth> keep, Auth::Inner* inner,
                       std::shared_ptr<Auth::Inner::InFlight> flight,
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
  } finish{inner, flight, std::nullopt};
  try {
    finish.outcome = co_await inner->refresh_serialized(std::move(blocking));
  } catch (const std::exception& e) {
    finish.outcome = Outcome::failure(std::string("refresh task stopped: ") + e.what());
  }
  (void)keep;
}

}  // namespace

Auth::Auth(AuthSettings settings) : inner_(std::make_unique<Inner>(std::move(settings))) {}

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

const std::string& Auth::web_base() const {
  return inner_->settings.web_base;
}

boost::asio::awaitable<EngineResult<std::string>> Auth::fresh_access() {
  if (auto token = inner_->cached_token()) co_return *token;

  std::shared_ptr<Inner::InFlight> flight;
  bool start = false;
  {
    std::lock_guard lock(inner_->flight_mutex);
    if (!inner_->in_flight) {
      inner_->in_flight = std::make_shared<Inner::InFlight>();
      start = true;
    }
    flight = inner_->in_flight;
  }
  auto done = flight->done.subscribe();
  if (start) {
    std::optional<boost::asio::any_io_executor> blocking;
    if (auto* runtime = Runtime::current()) blocking = runtime->blocking_executor();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor,
                          run_refresh(shared_from_this(), inner_.get(), flight, std::move(blocking)),
                          boost::asio::detached);
  }
  std::optional<Outcome> outcome;
  for (;;) {
    outcome = *done.borrow();
    if (outcome || !co_await done.changed()) break;
  }
  if (!outcome) outcome = *done.borrow();
  if (!outcome) co_return std::unexpected(EngineError::other("refresh task stopped: no outcome"));
  switch (outcome->kind) {
    case Outcome::Kind::Token:
      co_return std::move(outcome->text);
    case Outcome::Kind::NoToken:
      co_return std::unexpected(EngineError::other("signed out"));
    case Outcome::Kind::Failure:
      break;
  }
  co_return std::unexpected(EngineError::other(std::move(outcome->text)));
}

boost::asio::awaitable<EngineResult<std::string>> Auth::service_get(std::string path, std::string fallback) {
  std::string url = inner_->settings.web_base + path;
  co_return co_await service_request("GET", std::move(url), std::nullopt, std::move(fallback));
}

namespace {
// The person's token goes only where nobody on the way can read it: https,
// or plain http to this machine.
bool token_may_go_to(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string host(parsed->encoded_host());
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}
}  // namespace

boost::asio::awaitable<EngineResult<std::string>> Auth::service_request(std::string method, std::string url,
                                                                        std::optional<std::string> body,
                                                                        std::string fallback) {
  auto token = co_await fresh_access();
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!token_may_go_to(url)) co_return std::unexpected(EngineError::other("Could not reach Vessik: the web service address is not https"));
  auto fetch = [url, method, body = std::move(body), token = std::move(*token)] {
    const std::string authorization = "Authorization: Bearer " + token;
    if (body)
      return send_request(url, {"Content-Type: application/json", "Accept: application/json", authorization}, &*body,
                          method.c_str());
    return send_request(url, {"Accept: application/json", authorization}, nullptr, method.c_str());
  };
  auto reply = co_await blocking(std::move(fetch));
  if (!reply) co_return std::unexpected(EngineError::other("Could not reach Vessik: " + describe_http_error(reply.error())));
  if (reply->status < 200 || reply->status > 299) {
    auto error = json::read_text<ServiceErrorBody>(reply->body);
    if (error && error->error && !base::trim_ascii_space(*error->error).empty())
      co_return std::unexpected(EngineError::other(*error->error));
    co_return std::unexpected(
        EngineError::other(fallback + " (" + std::to_string(reply->status) + "). Please try again."));
  }
  co_return std::move(reply->body);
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
