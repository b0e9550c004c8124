#include "rpc/client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "async/run_on.hpp"
#include "base/co_try.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rpc/connection.hpp"
#include "rpc/ipc_auth.hpp"
#include "rpc/queue.hpp"
#include "rpc/websocket.hpp"

namespace tavik::rpc {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
namespace {

constexpr std::string_view kTarget = "tavik_rpc::client";
constexpr auto kDialLimit = std::chrono::seconds(5);

using Reply = RpcResult<json::Value>;
struct CallEntry {
  SlotSender<Reply> slot;
};
struct StreamEntry {
  Sender<json::Value> items;
};
using Pending = std::variant<CallEntry, StreamEntry>;

}  // namespace

struct ClientShared {
  std::mutex m;  // guards pending and ended; never held across a wait
  std::unordered_map<std::uint64_t, Pending> pending;
  // Set when the reader has finished: a request registered after that would
  // never be answered, so it fails at once.
  bool ended = false;
  // When the socket's last message had arrived whole, in steady clock ticks;
  // 0 before the first.
  std::atomic<std::int64_t> received_at{0};
};

// Filled once, by the socket task, with the reason the connection was lost.
struct CloseCell {
  std::mutex m;
  std::optional<std::string> reason;
  void set_once(std::string r) {
    std::lock_guard l(m);
    if (!reason) reason = std::move(r);
  }
  std::optional<std::string> get() {
    std::lock_guard l(m);
    return reason;
  }
};

namespace {

std::string cancel_text(std::uint64_t id) {
  ClientFrame f;
  f.id = id;
  f.cancel = true;
  return write_frame(f);
}

asio::awaitable<void> send_later(Sender<OutMessage> out, OutMessage text) {
  try {
    co_await out.send(std::move(text));
  } catch (const std::exception&) {
  }
}

// Waits for room in a subscription's item queue when it is full. A socket
// connection routes on the socket's strand, and its client may be dropped
// while a subscriber that stopped reading holds the routing up: `abort`, when
// given, ends that wait at once, as dropping the client stops the reader.
asio::awaitable<bool> wait_for_room(Sender<json::Value>& items, json::Value value,
                                    const std::shared_ptr<asio::cancellation_signal>& abort) {
  if (!abort) co_return co_await items.send(std::move(value));
  // The surrounding task's own cancellation (the socket's other direction
  // ended) ends the wait too.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected())
    state.slot().assign([abort](asio::cancellation_type type) { abort->emit(type); });
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(ex, items.send(std::move(value)),
                                    asio::bind_cancellation_slot(abort->slot(), asio::use_awaitable));
}

// Applies a server frame that carries no stream item: a call's reply, or the
// end of a call or stream. Never waits, so a reply is routed without a
// coroutine of its own.
void route_reply(ServerFrame frame, ClientShared& shared) {
  const std::uint64_t id = frame.id;
  if (frame.err) {
    RpcError error = wire_error(*frame.err);
    std::optional<Pending> entry;
    {
      std::lock_guard l(shared.m);
      if (auto it = shared.pending.find(id); it != shared.pending.end()) {
        entry = std::move(it->second);
        shared.pending.erase(it);
      }
    }
    if (entry && std::holds_alternative<CallEntry>(*entry)) {
      std::get<CallEntry>(*entry).slot.send(std::unexpected(std::move(error)));
    } else {
      TAVIK_LOG_DEBUG(kTarget, "rpc: stream ended with error", {"id", id}, {"error", error});
    }
    return;
  }
  if (frame.ok) {
    std::optional<CallEntry> call;
    {
      std::lock_guard l(shared.m);
      if (auto it = shared.pending.find(id);
          it != shared.pending.end() && std::holds_alternative<CallEntry>(it->second)) {
        call = std::move(std::get<CallEntry>(it->second));
        shared.pending.erase(it);
      }
    }
    if (call) call->slot.send(std::move(*frame.ok));
    return;
  }
  if (frame.done) {
    std::optional<Pending> entry;
    {
      std::lock_guard l(shared.m);
      if (auto it = shared.pending.find(id); it != shared.pending.end()) {
        entry = std::move(it->second);
        shared.pending.erase(it);
      }
    }
    // Dropping the entry ends a stream, and makes a call see "connection closed".
  }
}

// Applies one server frame. Returns the id of a subscription whose holder is
// gone: the caller sends its cancellation.
asio::awaitable<std::optional<std::uint64_t>> route_frame(
    ServerFrame frame, const std::shared_ptr<ClientShared>& shared,
    const std::shared_ptr<asio::cancellation_signal>& abort) {
  const std::uint64_t id = frame.id;
  if (!frame.item) {
    route_reply(std::move(frame), *shared);
    co_return std::nullopt;
  }
  Sender<json::Value> items;
  {
    std::lock_guard l(shared->m);
    auto it = shared->pending.find(id);
    if (it == shared->pending.end() || !std::holds_alternative<StreamEntry>(it->second)) co_return std::nullopt;
    items = std::get<StreamEntry>(it->second).items;
  }
  // A slow subscriber holds up the whole connection here: that is the
  // back-pressure that keeps memory bounded.
  TrySend sent = items.try_send(*frame.item);
  if (sent == TrySend::Sent) co_return std::nullopt;
  // Not `Full && co_await ...`: g++ 12 evaluates a co_await on the right of
  // && even when the left is false.
  if (sent == TrySend::Full) {
    if (co_await wait_for_room(items, std::move(*frame.item), abort)) co_return std::nullopt;
  }
  {
    std::lock_guard l(shared->m);
    shared->pending.erase(id);
  }
  co_return id;
}

void end_connection(ClientShared& shared) {
  std::unordered_map<std::uint64_t, Pending> taken;
  {
    std::lock_guard l(shared.m);
    taken.swap(shared.pending);
    shared.ended = true;
  }
  for (auto& [id, entry] : taken) {
    if (auto* call = std::get_if<CallEntry>(&entry)) call->slot.send(std::unexpected(RpcError::closed()));
  }
}

asio::awaitable<void> reader_task(Receiver<OutMessage> incoming, std::shared_ptr<ClientShared> shared,
                                  Sender<OutMessage> out, std::shared_ptr<std::atomic<bool>> closed,
                                  std::shared_ptr<std::atomic<bool>> stop) {
  try {
    while (!stop->load()) {
      std::optional<OutMessage> message = co_await incoming.recv();
      if (!message) break;
      // Inside the process there is no socket to write pages on: an item
      // in pages is written out whole here, and one whose pages fail ends
      // the connection, as it does a socket's.
      auto text = std::move(*message).take_text();
      message.reset();
      if (!text) {
        TAVIK_LOG_WARN(kTarget, "rpc: lost the connection", {"reason", text.error()});
        break;
      }
      for (std::string_view line : FrameLines(*text)) {
        auto frame = read_server_frame(line);
        if (!frame) {
          TAVIK_LOG_WARN(kTarget, "rpc: dropping malformed server frame", {"error", frame.error()});
          continue;
        }
        if (auto gone = co_await route_frame(std::move(*frame), shared, nullptr))
          co_await out.send(cancel_text(*gone));
        if (stop->load()) break;
      }
    }
  } catch (const std::exception&) {
    // Aborted: the client was dropped.
  }
  incoming.close();
  end_connection(*shared);
  closed->store(true);
}

}  // namespace

// What a socket connection's client shares with its socket task, which
// routes the server's frames itself as it reads them: handing each message
// to a reader task of its own cost a thread hand-off per reply.
struct SocketLink {
  asio::any_io_executor strand;  // the socket task's
  // Emitted on `strand` when the client goes, to stop routing that waits on
  // a full subscription.
  std::shared_ptr<asio::cancellation_signal> abort = std::make_shared<asio::cancellation_signal>();
  // The socket's direct writer while its pump runs; touched on `strand` only.
  DirectWriter* writer = nullptr;

  // Sends `text` at once when this thread runs on the socket's strand (a
  // call made as the previous reply is routed does) and the socket is idle.
  bool try_send_here(std::string& text) const {
    return running_here(strand) && writer && writer->try_send(text);
  }
};

struct ClientCore {
  asio::any_io_executor ex;
  Sender<OutMessage> outgoing;
  std::shared_ptr<ClientShared> shared = std::make_shared<ClientShared>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CloseCell> close_reason = std::make_shared<CloseCell>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<asio::cancellation_signal> reader_signal = std::make_shared<asio::cancellation_signal>();
  asio::strand<asio::any_io_executor> reader_strand;
  std::shared_ptr<SocketLink> socket;  // set when the socket task routes
  // Set for a connection inside the process: its server says when a call
  // this client cancelled has ended.
  std::shared_ptr<CancelledEnds> ends;
  std::atomic<std::uint64_t> next_id{1};

  ClientCore(asio::any_io_executor e, Sender<OutMessage> out)
      : ex(std::move(e)), outgoing(std::move(out)), reader_strand(asio::make_strand(ex)) {}

  ~ClientCore() {
    stop->store(true);
    // Each signal is emitted on the strand of the task it stops, never beside it.
    if (socket) {
      // At once when the strand is free: a subscriber reading right after
      // the drop must not let the stalled routing go on first.
      asio::dispatch(socket->strand, [sig = socket->abort] { sig->emit(asio::cancellation_type::terminal); });
      return;
    }
    asio::post(reader_strand, [sig = reader_signal] { sig->emit(asio::cancellation_type::terminal); });
  }

  void start(Receiver<OutMessage> incoming) {
    asio::co_spawn(
        reader_strand, reader_task(std::move(incoming), shared, outgoing, closed, stop),
        // The completion handler owns the signal, so the signal outlives
        // the operation whose slot it feeds.
        asio::bind_cancellation_slot(reader_signal->slot(), [sig = reader_signal](std::exception_ptr) {}));
  }

  // The call `id`, whose caller has been cancelled while it waited for the
  // reply (and which awaits this without throwing on that cancellation):
  // the server is asked to stop it. Inside the process this returns
  // only once the server has ended it, so that whatever the caller counts
  // against the call (an agent's share of tool calls) is given back only
  // once the work it stands for has stopped. Over a socket the server's
  // end is not told. Nothing is sent when the reply came meanwhile.
  asio::awaitable<void> abandon(std::uint64_t id) {
    {
      std::lock_guard l(shared->m);
      if (shared->pending.erase(id) == 0) co_return;
    }
    std::shared_ptr<async::WakeNotification> stopped = ends ? ends->expect(id) : nullptr;
    OutMessage text(cancel_text(id));
    TrySend sent = outgoing.try_send(text);
    if (sent == TrySend::Full) sent = co_await outgoing.send(std::move(text)) ? TrySend::Sent : TrySend::Closed;
    if (stopped && sent == TrySend::Sent) co_await stopped->wait();
  }

  asio::awaitable<RpcResult<void>> send_frame(std::uint64_t id, std::string method, json::Value params) {
    ClientFrame f;
    f.id = id;
    f.method = std::move(method);
    if (!params->is_null()) f.params = std::move(params);
    std::string text = write_frame(f);
    if (socket && socket->try_send_here(text)) co_return RpcResult<void>();
    // Waiting for room is the rare case: queue at once when there is some.
    OutMessage message(std::move(text));
    TrySend sent = outgoing.try_send(message);
    if (sent == TrySend::Full) sent = co_await outgoing.send(std::move(message)) ? TrySend::Sent : TrySend::Closed;
    if (sent == TrySend::Closed) co_return std::unexpected(RpcError::closed());
    co_return RpcResult<void>();
  }
};

struct SubscriptionCore {
  Receiver<json::Value> items;
  Sender<OutMessage> outgoing;
  std::shared_ptr<ClientShared> shared;
  std::uint64_t id = 0;
  asio::any_io_executor ex;
  // Its items were stopped at a time limit: the engine's stream still runs.
  bool stopped = false;

  ~SubscriptionCore() {
    bool open = false;
    {
      std::lock_guard l(shared->m);
      open = shared->pending.erase(id) > 0;
    }
    if (!open && !stopped) return;
    OutMessage text(cancel_text(id));
    if (outgoing.try_send(text) == TrySend::Full)
      asio::co_spawn(ex, send_later(outgoing, std::move(text)), asio::detached);
  }
};

std::shared_ptr<ClientCore> make_client_core(asio::any_io_executor ex, Sender<OutMessage> outgoing,
                                             Receiver<OutMessage> incoming) {
  return make_client_core(std::move(ex), std::move(outgoing), std::move(incoming), nullptr);
}

std::shared_ptr<ClientCore> make_client_core(asio::any_io_executor ex, Sender<OutMessage> outgoing,
                                             Receiver<OutMessage> incoming, std::shared_ptr<CancelledEnds> ends) {
  auto core = std::make_shared<ClientCore>(std::move(ex), std::move(outgoing));
  core->ends = std::move(ends);
  core->start(std::move(incoming));
  return core;
}

namespace {

// Routes the lines of one message from the socket. False once the client is
// gone: the socket task then ends, as it would on failing to pass the text on.
asio::awaitable<bool> route_text(std::string_view text, std::weak_ptr<ClientCore> client,
                                 std::shared_ptr<ClientShared> shared,
                                 std::shared_ptr<asio::cancellation_signal> abort) {
  for (std::string_view line : FrameLines(text)) {
    if (client.expired()) co_return false;
    auto frame = read_server_frame(line);
    if (!frame) {
      TAVIK_LOG_WARN(kTarget, "rpc: dropping malformed server frame", {"error", frame.error()});
      continue;
    }
    if (!frame->item) {
      route_reply(std::move(*frame), *shared);
      continue;
    }
    std::optional<std::uint64_t> gone = co_await route_frame(std::move(*frame), shared, abort);
    if (!gone) continue;
    // The client's own sender, never one kept by the socket task: the socket
    // closes once the client and its subscriptions are all gone.
    Sender<OutMessage> out;
    if (auto core = client.lock()) out = core->outgoing;
    if (!out) co_return false;
    co_await out.send(cancel_text(*gone));
  }
  co_return !client.expired();
}

}  // namespace

}  // namespace detail

// --- RpcSubscription --------------------------------------------------------

RpcSubscription::RpcSubscription(std::unique_ptr<detail::SubscriptionCore> core) : core_(std::move(core)) {}
RpcSubscription::RpcSubscription(RpcSubscription&&) noexcept = default;
RpcSubscription& RpcSubscription::operator=(RpcSubscription&&) noexcept = default;
RpcSubscription::~RpcSubscription() = default;

Task<std::optional<json::Value>> RpcSubscription::next() {
  if (!core_) co_return std::nullopt;
  co_return co_await core_->items.recv();
}

Task<std::optional<std::optional<json::Value>>> RpcSubscription::next_within(std::chrono::milliseconds limit) {
  if (!core_) co_return std::optional<json::Value>();
  // What the wait and its timer share, under the client's lock: whether the
  // wait has ended, and whether the timer stopped the items first.
  struct Race {
    bool ended = false;
    bool stopped = false;
  };
  auto race = std::make_shared<Race>();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // At the limit the stream's entry leaves the client: its channel then ends
  // for the wait below, once what had arrived is taken.
  timer.async_wait([shared = core_->shared, id = core_->id, race](error_code ec) {
    if (ec) return;
    std::optional<detail::Pending> gone;  // let go outside the lock: that may resume the wait here
    std::lock_guard l(shared->m);
    if (race->ended) return;
    auto it = shared->pending.find(id);
    if (it == shared->pending.end()) return;
    race->stopped = true;
    gone.emplace(std::move(it->second));
    shared->pending.erase(it);
  });
  std::optional<json::Value> item = co_await core_->items.recv();
  {
    std::lock_guard l(core_->shared->m);
    race->ended = true;
    if (race->stopped) core_->stopped = true;
  }
  timer.cancel();
  if (race->stopped && !item) co_return std::nullopt;
  co_return std::move(item);
}

std::uint64_t RpcSubscription::id() const {
  return core_ ? core_->id : 0;
}

// --- RpcClient --------------------------------------------------------------

RpcClient::RpcClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&&) noexcept = default;
RpcClient::~RpcClient() = default;

Task<RpcResult<json::Value>> RpcClient::call(std::string method, json::Value params) {
  auto core = core_;
  const std::uint64_t id = core->next_id.fetch_add(1);
  auto [slot, reply] = detail::make_slot<detail::Reply>();
  {
    // In the map before the request leaves, so an early reply is never lost.
    std::lock_guard l(core->shared->m);
    if (core->shared->ended) co_return std::unexpected(RpcError::closed());
    core->shared->pending.emplace(id, detail::CallEntry{std::move(slot)});
  }
  auto sent = co_await core->send_frame(id, std::move(method), std::move(params));
  if (!sent) {
    std::lock_guard l(core->shared->m);
    core->shared->pending.erase(id);
    co_return std::unexpected(sent.error());
  }
  std::optional<detail::Reply> r;
  std::exception_ptr cancelled;
  try {
    r = co_await reply.recv();
  } catch (const boost::system::system_error&) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // What follows goes on under the cancellation that brought the call
    // here; it cut the wait for the reply and is not sent again.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await core->abandon(id);
    co_await asio::this_coro::throw_if_cancelled(throws);
    std::rethrow_exception(cancelled);
  }
  if (!r) co_return std::unexpected(RpcError::closed());
  co_return std::move(*r);
}

Task<RpcResult<RpcSubscription>> RpcClient::subscribe(std::string method, json::Value params) {
  auto core = core_;
  const std::uint64_t id = core->next_id.fetch_add(1);
  auto [items_tx, items_rx] = detail::make_queue<json::Value>(detail::kQueueCapacity);
  {
    std::lock_guard l(core->shared->m);
    if (core->shared->ended) co_return std::unexpected(RpcError::closed());
    core->shared->pending.emplace(id, detail::StreamEntry{std::move(items_tx)});
  }
  auto sub_core = std::make_unique<detail::SubscriptionCore>();
  sub_core->items = std::move(items_rx);
  sub_core->outgoing = core->outgoing;
  sub_core->shared = core->shared;
  sub_core->id = id;
  sub_core->ex = core->ex;
  RpcSubscription sub(std::move(sub_core));
  // A failed send drops `sub`, which cancels when still possible.
  TAVIK_CO_TRY_VOID(co_await core->send_frame(id, std::move(method), std::move(params)));
  co_return std::move(sub);
}

bool RpcClient::closed() const {
  return core_->closed->load();
}
std::optional<std::string> RpcClient::close_reason() const {
  return core_->close_reason->get();
}

std::optional<std::chrono::steady_clock::time_point> RpcClient::last_message_at() const {
  const std::int64_t ticks = core_->shared->received_at.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

RpcClient memory_client(asio::any_io_executor ex, std::shared_ptr<RpcService> service) {
  auto [req_tx, req_rx] = detail::make_queue<detail::OutMessage>(detail::kQueueCapacity);
  auto [rep_tx, rep_rx] = detail::make_queue<detail::OutMessage>(detail::kQueueCapacity);
  auto ends = std::make_shared<detail::CancelledEnds>();
  asio::co_spawn(asio::make_strand(ex),
                 detail::serve_connection(std::move(service), nullptr, std::move(req_rx), std::move(rep_tx), ex,
                                          Caller::person(), ends),
                 asio::detached);
  return RpcClient(detail::make_client_core(std::move(ex), std::move(req_tx), std::move(rep_rx), std::move(ends)));
}

// --- dialling ---------------------------------------------------------------

std::string DialError::display() const {
  if (unauthorized()) return "the engine refused the IPC token (401 Unauthorized)";
  if (bad_token()) return "malformed IPC token";
  return rpc()->display();
}

std::string engine_url(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port);
}

namespace {

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

asio::awaitable<void> socket_task(std::unique_ptr<detail::WsStream> ws,
                                  detail::Receiver<detail::OutMessage> outgoing,
                                  std::weak_ptr<detail::ClientCore> client, std::string url) {
  std::shared_ptr<detail::ClientShared> shared;
  std::shared_ptr<detail::CloseCell> cell;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<asio::cancellation_signal> abort;
  std::shared_ptr<detail::SocketLink> link;
  if (auto core = client.lock()) {
    shared = core->shared;
    cell = core->close_reason;
    closed = core->closed;
    abort = core->socket->abort;
    link = core->socket;
  }
  if (shared) {
    detail::TextSink sink = [client, shared, abort](std::string_view text) {
      shared->received_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      return detail::route_text(text, client, shared, abort);
    };
    detail::PumpOptions options;
    options.on_direct_writer = [link](detail::DirectWriter* writer) { link->writer = writer; };
    std::optional<std::string> reason = co_await detail::pump(*ws, sink, outgoing, options);
    if (reason) {
      TAVIK_LOG_WARN(detail::kTarget, "rpc: lost the connection", {"reason", *reason}, {"url", url});
      cell->set_once(*reason);
    }
    // Only now the end is visible: the reason is in place before anyone can
    // observe the closed connection.
    detail::end_connection(*shared);
    closed->store(true);
  }
  outgoing.close();
}

// Connects and upgrades; on failure the error and, for a refused upgrade, the
// HTTP status.
asio::awaitable<std::pair<error_code, unsigned>> open_socket(detail::WsStream& ws,
                                                             asio::ip::tcp::endpoint endpoint,
                                                             std::string host, std::string target) {
  error_code ec;
  co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::pair{ec, 0u};
  websocket::response_type res;
  co_await ws.async_handshake(res, host, target, asio::redirect_error(asio::use_awaitable, ec));
  co_return std::pair{ec, static_cast<unsigned>(res.result_int())};
}

}  // namespace

Task<std::expected<RpcClient, DialError>> dial(std::string url, std::optional<std::string> token) {
  using Result = std::expected<RpcClient, DialError>;
  auto transport = [](std::string text) {
    return Result(std::unexpect, DialError{RpcError::transport(std::move(text))});
  };

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return transport(parsed.error().message());
  if (parsed->scheme() != "ws")
    co_return transport("unsupported URL scheme: " + std::string(parsed->scheme()));
  error_code ec;
  auto address = asio::ip::make_address(std::string(parsed->host_address()), ec);
  if (ec)
    co_return transport("the engine's address must be a loopback IP address: " + std::string(parsed->host()));
  // The engine listens on the loopback interface only; never dial elsewhere.
  if (!address.is_loopback())
    co_return transport("refusing to dial a non-loopback address: " + address.to_string());
  if (!parsed->has_port() || parsed->port_number() == 0) co_return transport("the URL names no port: " + url);
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  std::string host = std::string(parsed->encoded_host_and_port());

  std::optional<std::string> authorization;
  if (token) {
    std::string value = "Bearer " + *token;
    if (!valid_header_value(value)) co_return Result(std::unexpect, DialError{DialError::BadToken{}});
    authorization = std::move(value);
  }
  std::optional<std::string> chat;
  if (const char* c = std::getenv("TAVIK_CHAT_ID"); c && *c && base::is_valid_utf8(c) && valid_header_value(c))
    chat = c;

  auto ex = co_await asio::this_coro::executor;
  auto strand = detail::connection_strand(ex);
  auto ws = std::make_unique<detail::WsStream>(strand);
  detail::configure(*ws);
  ws->set_option(websocket::stream_base::decorator([authorization, chat](websocket::request_type& req) {
    if (authorization) req.set(beast::http::field::authorization, *authorization);
    if (chat) req.set("x-tavik-chat", *chat);
  }));

  asio::steady_timer limit(strand, detail::kDialLimit);
  auto outcome = co_await async::first_of(
      open_socket(*ws, asio::ip::tcp::endpoint(address, parsed->port_number()), host, target),
      limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return transport("timed out dialing " + url);
  auto [err, status] = std::get<0>(outcome);
  if (err) {
    if (err == websocket::error::upgrade_declined && status == 401)
      co_return Result(std::unexpect, DialError{DialError::Unauthorized{}});
    co_return transport(err.message());
  }
  ws->set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Small frames go out at once, as the server's do: several calls in flight
  // on one connection must not wait on each other's acknowledgements. A
  // failure only costs latency.
  beast::get_lowest_layer(*ws).socket().set_option(asio::ip::tcp::no_delay(true), ec);

  auto [out_tx, out_rx] = detail::make_queue<detail::OutMessage>(detail::kQueueCapacity);
  auto core = std::make_shared<detail::ClientCore>(ex, std::move(out_tx));
  core->socket = std::make_shared<detail::SocketLink>(detail::SocketLink{strand});
  asio::co_spawn(strand, socket_task(std::move(ws), std::move(out_rx), core, url), asio::detached);
  co_return Result(RpcClient(std::move(core)));
}

Task<RpcResult<RpcClient>> connect_with_tokens(std::uint16_t port,
                                               std::optional<std::filesystem::path> data_dir,
                                               std::vector<std::string> tokens) {
  const std::string url = engine_url(port);
  if (tokens.empty()) {
    auto r = co_await dial(url, std::nullopt);
    if (r) co_return std::move(*r);
    if (r.error().unauthorized())
      co_return std::unexpected(RpcError::transport(url + " rejected the IPC token (401 Unauthorized)"));
    if (r.error().bad_token()) co_return std::unexpected(RpcError::transport("malformed IPC token"));
    co_return std::unexpected(*r.error().rpc());
  }
  for (auto& token : tokens) {
    auto r = co_await dial(url, token);
    if (r) co_return std::move(*r);
    if (const RpcError* e = r.error().rpc()) co_return std::unexpected(*e);
  }
  std::string path = data_dir ? (*data_dir / kClientTokenFile).string() : "the engine's ipc-token file";
  co_return std::unexpected(RpcError::transport("the engine on 127.0.0.1:" + std::to_string(port) +
                                                " rejected this client's IPC token (401) — it must match " +
                                                path + " of the running engine"));
}

Task<RpcResult<RpcClient>> connect_engine(std::uint16_t port, std::optional<std::filesystem::path> data_dir) {
  auto tokens = client_tokens(data_dir);
  co_return co_await connect_with_tokens(port, std::move(data_dir), std::move(tokens));
}

Task<RpcResult<RpcClient>> connect_engine_as_agent(std::uint16_t port,
                                                   std::optional<std::filesystem::path> data_dir) {
  auto tokens = agent_client_tokens(data_dir);
  co_return co_await connect_with_tokens(port, std::move(data_dir), std::move(tokens));
}

}  // namespace tavik::rpc
