#pragma once
// JSON-RPC 2.0 with an agent process over its standard streams: one compact
// JSON object per line, each followed by a line feed. The client frames,
// matches answers to requests and reports; it knows nothing of the methods.
//
//   auto rpc = RpcClient::create(std::move(child_stdin), std::move(child_stdout));
//   auto result = co_await rpc.client.request("initialize", params);   // HarnessResult<json::Value>
//   rpc.client.notify("initialized");
//   while (auto in = co_await rpc.incoming.recv()) { ... }             // requests and notifications
//
// Two detached tasks move the bytes: a writer that owns the child's standard
// input and a reader that owns its standard output. Answers go straight from
// the reader to the waiting request, beside the incoming queue: the reader
// keeps reading while requests wait even when the owner has not taken the
// agent's own messages yet, so awaiting an answer never deadlocks behind a
// full queue. What the reader holds of the agent's messages is bounded in
// count (kIncomingCapacity) and in bytes (kHeldLimit): at either bound it
// stops reading and the agent waits on its writes, unless answers are
// awaited. Then a streamed stretch of a text already queued is joined to it
// (see JoinedDeltas), up to what one line may hold and never past the bytes
// bound, past which the text is left out and counted; a message that joins
// nothing past the bytes bound gives the waiting requests up with
// "<method>: the agent sent more than N MiB of messages before answering",
// and the reader stops there. Nothing read is dropped but those stretches.
// Once the reader stops for good, every waiting request fails with
// "<method>: app-server exited before responding".
//
// Every failure a request reports is HarnessError's protocol case, its text
// "<method>: <detail>".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "harness/harness_error.hpp"
#include "json/value.hpp"

namespace tavik::harness {

// Details that follow "<method>: " when the agent is gone.
inline constexpr std::string_view kExitedBeforeResponding = "app-server exited before responding";
inline constexpr std::string_view kStdinClosed = "app-server stdin closed";

// Capacity of the queue of the agent's own messages.
inline constexpr std::size_t kIncomingCapacity = 256;
// Bytes of the agent's lines (and of text joined to them) the reader holds
// before it stops reading: it may pass it by the line that reaches it, and
// by one more while answers are awaited.
inline constexpr std::size_t kHeldLimit = 64 * 1024 * 1024;

// A message the agent starts. `params` is the message's "params" member, or
// null when it has none.
struct Incoming {
  struct Notification {
    std::string method;
    json::Value params;
  };
  // The agent expects an answer through `respond` or `respond_error` with
  // this very `id`, which is kept exactly as received (any JSON type).
  struct Request {
    std::string method;
    json::Value id;
    json::Value params;
  };
  // The agent's standard output ended or failed: nothing more will come.
  // The queue itself ends right after it.
  struct Closed {};
  // A line of the agent's output was longer than the reader keeps, and
  // left out unread: whatever it held is lost.
  struct LineLeftOut {
    std::size_t bytes = 0;
  };

  std::variant<Notification, Request, Closed, LineLeftOut> value;
};

// The agent's notifications that each carry one stretch of a streamed text
// in a string "delta" member, by method. Two of one method whose params are
// equal but for "delta", with nothing but stretches of other texts between
// them, continue one text: when the second arrives while the queue is full,
// it is joined to the first, which the owner then gets with both stretches
// in order and nothing else changed.
// A joined text holds at most LossyLines::kLineLimit bytes: what comes of
// it past that is left out, and the owner gets its "delta" ending with
// joined_text_left_out_notice of how much.
struct JoinedDeltas {
  std::vector<std::string> methods;
};

namespace detail {
struct RpcShared;
}

// Fires once; makes the writer finish after the lines already queued, which
// closes the agent's standard input.
class RpcStop {
 public:
  void fire();

  struct Target;  // the writer's queue

 private:
  friend class RpcClient;
  explicit RpcStop(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  std::shared_ptr<Target> target_;
};

class RpcClient {
 public:
  struct Connection;
  // Starts the writer and the reader on the executor of `child_stdout`. Never
  // fails. The pipes are the child's, set up by the caller. `held_limit`
  // replaces kHeldLimit.
  static Connection create(boost::asio::posix::stream_descriptor child_stdin,
                           boost::asio::posix::stream_descriptor child_stdout, JoinedDeltas joined = {},
                           std::size_t held_limit = kHeldLimit);

  // Sends the request before returning (so it reaches the agent before any
  // request made after it) and hands back its answer, which yields when
  // awaited: the answer's "result", or the protocol error "<method>: <detail>".
  // Never waits, never fails by itself; dropping the answer unawaited leaves
  // the request waiting until the agent answers, and the answer is dropped.
  boost::asio::awaitable<HarnessResult<json::Value>> request_now(std::string_view method, json::Value params);
  // request_now, awaited. No time limit of its own.
  boost::asio::awaitable<HarnessResult<json::Value>> request(std::string method, json::Value params);

  // Queue a message for the writer; dropped silently once it has ended.
  // A notification carries "params" only when they are given.
  void notify(std::string_view method, std::optional<json::Value> params = std::nullopt);
  void respond(const json::Value& id, const json::Value& result);
  void respond_error(const json::Value& id, std::int64_t code, std::string_view message);

  // Marks the transport gone and fails every waiting request with
  // "<method>: <message>". Requests made afterwards fail at once.
  void fail_pending(std::string_view message);

  // Set once the transport is known to be gone; never cleared.
  bool closed() const;

  // The most of the agent's messages the reader has held at once on their
  // way to the incoming queue (a joined run counting once): at most
  // kIncomingCapacity, plus what joined nothing while an answer was awaited
  // within the bytes bound.
  std::size_t most_held() const;
  // The most bytes of the agent's lines (and of text joined to them) the
  // reader has held at once on their way to the incoming queue.
  std::size_t most_held_bytes() const;
  // Whether the reader has stopped reading until the owner takes what it
  // holds (the agent then waits on its writes).
  bool holds_the_agent_back() const;

 private:
  struct Handle;
  explicit RpcClient(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

struct RpcClient::Connection {
  RpcClient client;
  RpcStop stop;
  // The one message the owner takes next; the reader holds the rest.
  async::Receiver<Incoming> incoming;
};

// Whether a failed request says the agent is gone: a protocol error whose
// text, after its first ": ", begins with one of the two details above.
bool transport_lost(const HarnessError& error);

// The request id an answer's "id" denotes: an integer within signed 64 bits;
// a whole number written as a float or beyond that range (saturating); a
// string of an optional sign and decimal digits only. Anything else: none.
std::optional<std::int64_t> response_id(const json::Node& id);

// What a failed request reports for an answer's "error" member: its string
// "message", then " (code N)" for an integer code, then ": " and the "data"
// (a non-empty string as it is, any other non-null value as compact JSON);
// without a string message, the whole value as compact JSON.
std::string response_error(const json::Node& error);

// What the transcript shows where a line was left out for its length.
std::string line_left_out_notice(std::size_t bytes);
// What a joined text ends with where its rest was left out.
std::string joined_text_left_out_notice(std::size_t bytes);

// Reads a byte stream line by line: the bytes up to each line feed, without
// it and without one carriage return before it, decoded as UTF-8 with every
// ill-formed sequence replaced by U+FFFD. A last line without a line feed is
// a line too. A line longer than `kLineLimit` is read past without being
// kept, so that memory stays flat whatever an agent writes: it comes out as
// an empty line, and `take_left_out` then tells its length.
class LossyLines {
 public:
  static constexpr std::size_t kChunk = 8192;
  // Far above any message an agent sends (a whole file's diff, a long
  // command output): 16 MiB.
  static constexpr std::size_t kLineLimit = 16 * 1024 * 1024;

  explicit LossyLines(boost::asio::posix::stream_descriptor& stream, std::size_t line_limit = kLineLimit)
      : stream_(stream), line_limit_(line_limit) {}

  // The next line; none at the end of the stream; the read error as such.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> next_line();

  // The length in bytes of the line last read past for its length (0 when
  // none was since the last call).
  std::size_t take_left_out() { return std::exchange(left_out_, 0); }

 private:
  boost::asio::posix::stream_descriptor& stream_;
  const std::size_t line_limit_;
  std::string buffer_;      // bytes read and not yet handed out
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  std::size_t skipping_ = 0;  // bytes of an over-long line read past so far
  std::size_t left_out_ = 0;
  bool ended_ = false;
};

}  // namespace tavik::harness
