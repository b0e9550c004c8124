#include "mcp/tavik.hpp"

#include <cstdlib>
#include <ostream>
#include <string_view>
#include <utility>

#include "async/notification.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "mcp/tavik_call.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/server.hpp"

namespace tavik::mcp {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::is_valid_utf8(v)) return std::nullopt;
  std::string_view trimmed = base::trim_white_space(v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool env_flag(const char* name) {
  return env_text(name) == "1";
}

// A lock for tasks: waiting suspends the task, not its thread. Waiters get
// it in the order they asked.
class TaskLock {
 public:
  TaskLock() { permit_.signal(); }

  class Guard {
   public:
    explicit Guard(TaskLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->permit_.signal();
    }

   private:
    TaskLock* lock_;
  };

  rpc::Task<Guard> lock() {
    auto waiting = permit_.wait();
    co_await std::move(waiting);
    co_return Guard(this);
  }

 private:
  async::WakeNotification permit_;
};

// Why a connect failed: the RPC error, whose display text the unreachable
// message quotes.
using ConnectResult = rpc::RpcResult<rpc::RpcClient>;

// The agents' token file a connect reads: TAVIK_IPC_TOKEN_FILE when set and
// not empty, else ipc-token-agent in the data directory.
std::optional<std::filesystem::path> agent_token_path(const std::optional<std::filesystem::path>& data_dir) {
  if (const char* file = std::getenv("TAVIK_IPC_TOKEN_FILE"); file && *file) return std::filesystem::path(file);
  if (data_dir) return *data_dir / rpc::kAgentTokenFile;
  return std::nullopt;
}

// The chat the engine will take from the `x-tavik-chat` header the dial
// sends (the raw TAVIK_CHAT_ID), or none when no usable header goes out.
std::optional<std::string> header_chat() {
  const char* raw = std::getenv("TAVIK_CHAT_ID");
  if (!raw || !*raw || !base::is_valid_utf8(raw)) return std::nullopt;
  for (unsigned char c : std::string_view(raw))
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
  return rpc::chat_from_header(std::string_view(raw));
}

// What is presented for one token: a connection that names a chat proves it
// with the chat's grant made from the agents' secret; the token itself
// comes next, for a file that already holds the grant, and alone when no
// chat is named.
std::vector<std::string> presented_for(const std::string& token) {
  std::vector<std::string> out;
  if (auto chat = header_chat()) out.push_back(rpc::agent_grant(token, *chat));
  out.push_back(token);
  return out;
}

rpc::Task<ConnectResult> connect_as_agent(std::uint16_t port, std::optional<std::filesystem::path> data_dir) {
  // Read afresh on every connect: a restarted engine has a new secret.
  std::vector<std::string> tokens = rpc::agent_client_tokens(data_dir);
  const std::string url = rpc::engine_url(port);
  if (tokens.empty()) {
    auto dialling = rpc::dial(url, std::nullopt);
    auto dialled = co_await std::move(dialling);
    if (dialled) co_return std::move(*dialled);
    if (dialled.error().unauthorized())
      co_return std::unexpected(rpc::RpcError::transport(url + " rejected the IPC token (401 Unauthorized)"));
    if (const rpc::RpcError* e = dialled.error().rpc()) co_return std::unexpected(*e);
    co_return std::unexpected(rpc::RpcError::transport(dialled.error().display()));
  }
  for (const std::string& token : tokens) {
    std::vector<std::string> bearers = presented_for(token);
    for (std::string& bearer : bearers) {
      auto dialling = rpc::dial(url, std::move(bearer));
      auto dialled = co_await std::move(dialling);
      if (dialled) co_return std::move(*dialled);
      if (dialled.error().unauthorized() || dialled.error().bad_token()) continue;
      co_return std::unexpected(*dialled.error().rpc());
    }
  }
  // The hint names the file this client read, which must hold what the
  // running engine wrote there.
  auto path = agent_token_path(data_dir);
  std::string file = path ? path->string() : "the engine's ipc-token-agent file";
  co_return std::unexpected(rpc::RpcError::transport("the engine on 127.0.0.1:" + std::to_string(port) +
                                                     " rejected this client's IPC token (401) — it must match " +
                                                     file + " of the running engine"));
}

constexpr std::string_view kConnectionClosed = "engine connection closed";

// The text inside the unreachable message's parentheses: the connect
// error's display text.
std::string unreachable(std::uint16_t port, const rpc::RpcError& why) {
  return "no Tavik engine reachable at " + rpc::engine_url(port) + " (" + why.display() + ") — is Tavik running?";
}

// A connection failure as try_request hands it on: a transport error. The
// connect error's own kind is named once, at the front.
rpc::RpcError as_transport(const TavikError& failure, const std::optional<rpc::RpcError>& why,
                           std::optional<std::uint16_t> port) {
  if (why && port && why->kind == rpc::RpcError::Kind::Transport)
    return rpc::RpcError::transport("no Tavik engine reachable at " + rpc::engine_url(*port) + " (" +
                                    why->message + ") — is Tavik running?");
  return rpc::RpcError::transport(failure.display());
}

}  // namespace

TavikError TavikError::wrapping(std::string message, const TavikError& cause) {
  TavikError out{std::move(message), {cause.message}};
  out.causes.insert(out.causes.end(), cause.causes.begin(), cause.causes.end());
  return out;
}

TavikError TavikError::wrapping(std::string message, std::string cause) {
  return TavikError{std::move(message), {std::move(cause)}};
}

std::string TavikError::display() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

std::ostream& operator<<(std::ostream& out, const TavikError& e) {
  return out << e.display();
}

Origin Origin::from_env() {
  Origin o;
  o.chat_id = env_text("TAVIK_CHAT_ID");
  o.device_id = env_text("TAVIK_DEVICE_ID");
  o.side_chats_only = env_flag("TAVIK_SIDE_CHATS_ONLY");
  o.waits_on_background = env_flag("TAVIK_WAITS_ON_BACKGROUND");
  return o;
}

struct Tavik::Core {
  Origin origin;
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> data_dir;
  // Guards `shared`; held across a whole connect, so calls that arrive
  // meanwhile find the new connection instead of dialling their own.
  TaskLock lock;
  std::shared_ptr<rpc::RpcClient> shared;
};

namespace {

// The connection, or the failure and, for a failed connect, its RPC error.
struct Obtained {
  std::shared_ptr<rpc::RpcClient> client;
  TavikError failure;
  std::optional<rpc::RpcError> why;
};

rpc::Task<Obtained> obtain(std::shared_ptr<Tavik::Core> core) {
  auto locking = core->lock.lock();
  auto guard = co_await std::move(locking);
  if (core->shared) co_return Obtained{core->shared, {}, std::nullopt};
  if (!core->port) co_return Obtained{nullptr, TavikError::of(std::string(kConnectionClosed)), std::nullopt};
  const std::uint16_t port = *core->port;
  auto connecting = connect_as_agent(port, core->data_dir);
  auto connected = co_await std::move(connecting);
  if (!connected)
    co_return Obtained{nullptr, TavikError::of(unreachable(port, connected.error())), connected.error()};
  core->shared = std::make_shared<rpc::RpcClient>(std::move(*connected));
  co_return Obtained{core->shared, {}, std::nullopt};
}

rpc::Task<void> forget(std::shared_ptr<Tavik::Core> core) {
  auto locking = core->lock.lock();
  auto guard = co_await std::move(locking);
  core->shared.reset();
  co_return;
}

}  // namespace

Tavik Tavik::with_client(rpc::RpcClient client, Origin origin) {
  auto core = std::make_shared<Core>();
  core->origin = std::move(origin);
  core->shared = std::make_shared<rpc::RpcClient>(std::move(client));
  return Tavik(std::move(core));
}

Tavik Tavik::connecting(std::uint16_t port, std::optional<std::filesystem::path> data_dir, Origin origin) {
  auto core = std::make_shared<Core>();
  core->origin = std::move(origin);
  core->port = port;
  core->data_dir = std::move(data_dir);
  return Tavik(std::move(core));
}

const Origin& Tavik::origin() const {
  return core_->origin;
}

std::optional<std::uint16_t> Tavik::port() const {
  return core_->port;
}

const std::optional<std::filesystem::path>& Tavik::data_dir() const {
  return core_->data_dir;
}

rpc::Task<TavikResult<std::shared_ptr<rpc::RpcClient>>> Tavik::client() const {
  auto obtaining = obtain(core_);
  Obtained got = co_await std::move(obtaining);
  if (!got.client) co_return std::unexpected(std::move(got.failure));
  co_return std::move(got.client);
}

rpc::Task<void> Tavik::forget_client() const {
  auto forgetting = forget(core_);
  co_await std::move(forgetting);
  co_return;
}

namespace {

// One attempt of a call on the connection `core` has, dialling when there is
// none.
rpc::Task<Obtained> obtain_again(std::shared_ptr<Tavik::Core> core) {
  auto forgetting = forget(core);
  co_await std::move(forgetting);
  auto obtaining = obtain(core);
  Obtained got = co_await std::move(obtaining);
  co_return got;
}

rpc::Task<rpc::RpcResult<json::Value>> call_once(std::shared_ptr<rpc::RpcClient> client, std::string method,
                                                 json::Value params) {
  auto calling = client->call(std::move(method), std::move(params));
  auto reply = co_await std::move(calling);
  co_return reply;
}

rpc::Task<rpc::RpcResult<rpc::RpcSubscription>> subscribe_once(std::shared_ptr<rpc::RpcClient> client,
                                                               std::string method, json::Value params) {
  auto opening = client->subscribe(std::move(method), std::move(params));
  auto opened = co_await std::move(opening);
  co_return opened;
}

bool closed(const rpc::RpcError& e) {
  return e.kind == rpc::RpcError::Kind::Closed;
}

// One request over the client's connection, made once more over a new
// connection when the first one had closed under it. Holds the reply, or
// (no reply) why no connection could be had.
template <class T>
struct Attempt {
  std::optional<rpc::RpcResult<T>> reply;
  Obtained failed;
};

template <class T>
using Once = rpc::Task<rpc::RpcResult<T>> (*)(std::shared_ptr<rpc::RpcClient>, std::string, json::Value);

template <class T>
rpc::Task<Attempt<T>> reconnecting_once(std::shared_ptr<Tavik::Core> core, Once<T> once, std::string method,
                                        json::Value params) {
  Attempt<T> out;
  auto obtaining = obtain(core);
  Obtained got = co_await std::move(obtaining);
  if (!got.client) {
    out.failed = std::move(got);
    co_return out;
  }
  // The params stay in hand for a second attempt.
  auto first = once(got.client, method, json::Value::copy_of(*params));
  auto reply = co_await std::move(first);
  if (!reply && closed(reply.error())) {
    auto again = obtain_again(core);
    got = co_await std::move(again);
    if (!got.client) {
      out.failed = std::move(got);
      co_return out;
    }
    auto second = once(got.client, method, std::move(params));
    reply = co_await std::move(second);
  }
  out.reply = std::move(reply);
  co_return out;
}

}  // namespace

rpc::Task<TavikResult<json::Value>> Tavik::request(std::string method, json::Value params) const {
  auto asking = reconnecting_once<json::Value>(core_, &call_once, method, std::move(params));
  Attempt<json::Value> got = co_await std::move(asking);
  if (!got.reply) co_return std::unexpected(std::move(got.failed.failure));
  if (!*got.reply) co_return std::unexpected(TavikError::of(method + ": " + got.reply->error().display()));
  co_return std::move(**got.reply);
}

rpc::Task<rpc::RpcResult<json::Value>> Tavik::try_request(std::string method, json::Value params) const {
  auto asking = reconnecting_once<json::Value>(core_, &call_once, std::move(method), std::move(params));
  Attempt<json::Value> got = co_await std::move(asking);
  if (!got.reply) co_return std::unexpected(as_transport(got.failed.failure, got.failed.why, core_->port));
  co_return std::move(*got.reply);
}

rpc::Task<TavikResult<rpc::RpcSubscription>> Tavik::subscribe(std::string method, json::Value params) const {
  auto opening = reconnecting_once<rpc::RpcSubscription>(core_, &subscribe_once, method, std::move(params));
  Attempt<rpc::RpcSubscription> got = co_await std::move(opening);
  if (!got.reply) co_return std::unexpected(std::move(got.failed.failure));
  if (!*got.reply) co_return std::unexpected(TavikError::of(method + ": " + got.reply->error().display()));
  co_return std::move(**got.reply);
}

json::Value detail::sent_params(const json::Value& record, const std::optional<std::string>& device) {
  if (!record->is_object() && !record->is_null()) return record;  // no record's form
  if (!device && record->is_object()) return record;
  std::string text;
  json::Writer w(text);
  w.begin_object();
  if (record->is_object())
    for (const json::Member& m : record->members()) {
      w.key(m.name());
      w.value(m.value);
    }
  if (device) {
    w.key("targetDeviceId");
    w.string(*device);
  }
  w.end_object();
  return json::parse_own(text);
}

}  // namespace tavik::mcp
