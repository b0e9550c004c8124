#pragma once
// The JSON-RPC core of the agents' MCP server: the MCP methods it answers,
// the replies it builds, and the routing of one message at a time with a
// task per request, cancellation by id and progress keep-alives. The
// standard-stream server hands every parsed message to `route`; the HTTP
// endpoint routes on its own and answers methods with `handle_method`.
//
//   auto in_flight = std::make_shared<jsonrpc::InFlight>();
//   if (auto reply = jsonrpc::route(tools, message, replies, in_flight, ex)) send(*reply);

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/channel.hpp"
#include "json/json.hpp"
#include "json/writer.hpp"
#include "mcp/tools.hpp"
#include "proto/jsonrpc.hpp"
#include "rpc/service.hpp"

namespace tavik::async::detail {
struct CancelRelay;
}

namespace tavik::mcp::jsonrpc {

// Replies larger than this, written compactly, are cut down.
inline constexpr std::size_t kReplyLimit = 8'388'608;
// What a cut-down reply keeps of its first text.
inline constexpr std::size_t kKeptText = 4'194'304;
inline constexpr std::string_view kCutNotice =
    "\n\u2026 (reply cut short: too large to send whole. Ask for less, e.g. a smaller `limit` with `offset`.)";
// A request that asked for progress hears this often that it still runs.
inline constexpr std::chrono::seconds kProgressEvery{30};

// The server instructions agents receive from `initialize`: the base text,
// then the paragraph on waiting for background work and the one on turned
// off subagents when their flags are set.
std::string instructions(bool waits_on_background, bool subagents_off);

// The protocol version `initialize` answers for the one a client asks for:
// that one when this server knows it, else the newest it knows.
std::string_view initialize_version(const json::Node& params);

// Answers one request: "ping", "initialize", "tools/list", "tools/call",
// "prompts/list", "resources/list"; any other method is -32601
// "unknown method: <method>". Always a complete reply for the request's id:
// tool failures are results.
rpc::Task<std::string> handle_method(std::shared_ptr<Tools> tools, proto::jsonrpc::Request request);

// {"jsonrpc":"2.0","id":id,"result":result} and
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}.
std::string ok_response(const json::Node& id, const json::Node& result);
std::string error_response(const json::Node& id, std::int64_t code, std::string message);

// Opens a reply to `id` up to its result's members:
// {"jsonrpc":"2.0","id":id,"result":{ — the caller closes both objects.
void open_result(json::Writer& w, const json::Node& id);

// A tool value as text: a string's bare contents, anything else indented
// two spaces per level, keys in their order.
std::string pretty(const json::Node& value);

// The reply, or when it is longer than kReplyLimit and carries a result,
// a reply that keeps the first kKeptText bytes of its first text (never
// splitting a character) and the notice, with the result's "isError".
std::string cap_reply(std::string reply);

// {"jsonrpc":"2.0","method":"notifications/progress","params":
// {"progressToken":token,"progress":n,"message":"still working"}}.
std::string progress_notification(const json::Node& token, std::uint64_t n);

// params["_meta"]["progressToken"] (any JSON, null included), when there.
std::optional<json::Value> progress_token(const json::Node& params);

// The key requests are told apart by: the compact JSON text of the id, so
// the string "7" and the number 7 differ.
std::string request_key(const json::Node& id);

// Stops a task started by `spawn_abortable` wherever it waits; nothing when
// it has ended. Copies stop the same task.
class Abort {
 public:
  Abort() = default;
  // The handle of a task to be started on a strand of `ex` with `start`;
  // aborted before that, the task never runs.
  static Abort on(const boost::asio::any_io_executor& ex);
  // The same on `strand` itself, which must be a strand: started from a
  // handler of that strand, the task runs at once, until it first waits.
  static Abort on_strand(const boost::asio::any_io_executor& strand);
  void start(rpc::Task<void> task) const;

  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(relay_); }
  friend bool operator==(const Abort&, const Abort&) = default;

 private:
  explicit Abort(std::shared_ptr<async::detail::CancelRelay> relay) : relay_(std::move(relay)) {}
  std::shared_ptr<async::detail::CancelRelay> relay_;
};

// Abort::on(ex), then start(task).
Abort spawn_abortable(const boost::asio::any_io_executor& ex, rpc::Task<void> task);

// True once the running task has been aborted (for a task that must not
// act on a value it got after that).
rpc::Task<bool> aborted();

// Requests in flight by key; its mutex is held only to insert, remove or
// empty, never across a wait.
struct InFlight {
  // How often requests that asked for progress are told they still run.
  std::chrono::milliseconds progress_every = kProgressEvery;

  std::mutex mutex;
  std::unordered_map<std::string, Abort> tasks;

  // Removes the entry under `key` when it is `which`.
  void remove(const std::string& key, const Abort& which);
  // Removes the entry under `key` and aborts its task, when there is one.
  void cancel(const std::string& key);
  // Takes every entry out and aborts each task.
  void cancel_all();

  // Request tasks started and not yet ended, however they end (answered,
  // cancelled, abandoned before they ran); guarded by `mutex`. A cancelled
  // request leaves `tasks` at once but counts here until its task is gone.
  std::size_t running = 0;
  std::condition_variable ended;
  // Blocks until fewer than `limit` request tasks run.
  void wait_below(std::size_t limit);

  // One request task's place in `running`, given back when the task's
  // frame goes, which wakes a reader waiting for room.
  class Place {
   public:
    explicit Place(std::shared_ptr<InFlight> table);
    Place(Place&& o) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    std::shared_ptr<InFlight> table_;
  };
};

// Where finished reply lines go, one JSON message each.
using Replies = async::Sender<std::string>;

// Routes one parsed message, classified as clients send them (any version,
// ids and params of any kind): answers a malformed one at once (the
// returned reply, which the caller sends), a request that lost its method
// included; cancels by "notifications/cancelled", logs other notifications,
// drops answers, and starts `answer_request` on `ex` for each request.
// Never waits.
std::optional<std::string> route(std::shared_ptr<Tools> tools, const json::Node& message, const Replies& replies,
                                 std::shared_ptr<InFlight> in_flight, const boost::asio::any_io_executor& ex);

// One request's task: keep-alives when it asked for progress, the reply
// (capped) to `replies`, then out of the table. Aborted, it sends nothing.
// `self` is the task's own handle, the one under `key` in the table.
rpc::Task<void> answer_request(std::shared_ptr<Tools> tools, Replies replies, proto::jsonrpc::Request request,
                               std::optional<json::Value> token, std::string key, std::shared_ptr<InFlight> in_flight,
                               Abort self, InFlight::Place place);

// Whether a request has its answer: once it has, none of its progress
// notifications follows.
struct AnswerGate {
  std::mutex mutex;
  bool answered = false;  // guarded by `mutex`
};

// Sends progress notifications 1, 2, 3 ... one every `every`, until aborted,
// the replies close or `gate` says the request has its answer. A
// notification that finds the replies full is skipped: it only tells that
// the request still runs.
rpc::Task<void> progress_keepalive(json::Value token, Replies replies, std::chrono::milliseconds every,
                                   std::shared_ptr<AnswerGate> gate);

}  // namespace tavik::mcp::jsonrpc
