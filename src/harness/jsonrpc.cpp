#include "harness/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "async/notification.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "proto/jsonrpc.hpp"

namespace tavik::harness {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_harness::rpc";
// A line some agents print to standard output while they wait for a browser
// sign-in; it is not a message.
constexpr std::string_view kAuthLinkLine = "Open the following link to authenticate the ACP server: ";

// What the reader delivers to a waiting request: the answer's result, or the
// text of its error (or of the failure that ended the transport).
using Reply = std::expected<json::Value, std::string>;

void fail_all(std::map<std::int64_t, async::SlotSender<Reply>> taken, std::string_view message) {
  // A slot whose request was dropped unawaited takes the reply and drops it.
  for (auto& [id, slot] : taken) slot.send(std::unexpected(std::string(message)));
}

// How many texts streamed by turns a stretch looks back over for its own.
constexpr std::size_t kJoinReach = 16;

}  // namespace

// The lines for the writer, and whether it still takes them.
struct RpcStop::Target {
  std::mutex mutex;  // guards the fields below; never held across a wait
  std::deque<std::string> lines;
  bool ended = false;        // the writer has finished: lines are refused
  bool stop = false;         // the stop signal fired
  bool client_gone = false;  // every client handle is gone
  async::WakeNotification wake;

  // Queues a line; false once the writer has ended.
  bool push(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      lines.push_back(std::move(line));
    }
    wake.signal();
    return true;
  }
  void finish_with(bool RpcStop::Target::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    wake.signal();
  }
};

void RpcStop::fire() {
  if (target_) target_->finish_with(&Target::stop);
}

namespace {
// A message on its way to the incoming queue, with the streamed text joined
// to its "delta" since it was read, and how much of it was left out.
struct Staged {
  Incoming message;
  std::string joined;
  std::size_t left_out = 0;
  std::size_t bytes = 0;  // of the line read, and of the text joined to it
};
}  // namespace

struct detail::RpcShared {
  RpcShared(JoinedDeltas joined, std::size_t limit) : joined_deltas(std::move(joined)), held_limit(limit) {}

  const JoinedDeltas joined_deltas;
  const std::size_t held_limit;
  std::atomic<std::int64_t> next_id{0};

  // Set under pending_mutex by fail_pending, and just before the reader
  // takes that lock to empty the map; read under it by request_now, so a
  // request is either refused or registered before the map is emptied.
  std::atomic<bool> closed{false};
  std::mutex pending_mutex;  // guards pending; never held while a reply is delivered
  std::map<std::int64_t, async::SlotSender<Reply>> pending;

  std::shared_ptr<RpcStop::Target> writes = std::make_shared<RpcStop::Target>();

  // The agent's own messages on their way from the reader to the incoming
  // queue. The forwarder moves them over, waiting for room there, so the
  // reader itself never waits on the owner while requests wait for answers.
  std::mutex stage_mutex;  // guards the fields below
  std::deque<Staged> stage;
  bool stage_done = false;  // the reader has finished: the forwarder ends after the stage
  bool owner_gone = false;  // the incoming queue's receiver was dropped
  std::size_t most_staged = 0;
  // Bytes of the staged messages and of the one the forwarder hands over.
  std::size_t held_bytes = 0;
  std::size_t most_held_bytes = 0;
  std::atomic<bool> holding_back{false};  // the reader waits for room
  async::WakeNotification forwarder_wake;
  // Room in the stage, a request registered, or the owner gone.
  async::WakeNotification reader_wake;

  // Takes every waiting request out of the map, marking the transport gone.
  std::map<std::int64_t, async::SlotSender<Reply>> take_pending() {
    std::lock_guard lock(pending_mutex);
    closed.store(true);
    return std::exchange(pending, {});
  }

  bool has_pending() {
    std::lock_guard lock(pending_mutex);
    return !pending.empty();
  }

  // The streamed text of a notification that may join the one before it.
  std::optional<std::string_view> joinable_delta(const Incoming& message) const {
    const auto* note = std::get_if<Incoming::Notification>(&message.value);
    if (!note || std::ranges::find(joined_deltas.methods, note->method) == joined_deltas.methods.end())
      return std::nullopt;
    const json::Node* delta = note->params->find("delta");
    if (!delta || !delta->is_string()) return std::nullopt;
    return delta->as_string();
  }

  // False once the owner has dropped the incoming queue. In a full stage a
  // streamed stretch joins the one of its text queued last (see same_text).
  // The reader reads past its bound only while answers are awaited: a
  // message that joins nothing there gives them up, so that the reader
  // holds the agent back from then on, and nothing read is dropped.
  bool hand_over(Incoming message, std::size_t bytes = 0) {
    bool past_bound = false;
    {
      std::lock_guard lock(stage_mutex);
      if (owner_gone) return false;
      past_bound = held_bytes >= held_limit;
      if (past_bound || stage.size() >= kIncomingCapacity)
        if (auto delta = joinable_delta(message))
          if (Staged* same = same_text(message)) {
            join(*same, *delta);
            return true;
          }
      stage.push_back(Staged{std::move(message), {}, 0, bytes});
      most_staged = std::max(most_staged, stage.size());
      held_bytes += bytes;
      most_held_bytes = std::max(most_held_bytes, held_bytes);
    }
    if (past_bound) {
      std::map<std::int64_t, async::SlotSender<Reply>> waiting;
      {
        std::lock_guard lock(pending_mutex);
        waiting = std::exchange(pending, {});
      }
      if (!waiting.empty())
        TAVIK_LOG_WARN(kTarget, "gave up the agent's answers: it sent more than the engine holds before answering",
                       {"bytes", held_limit});
      fail_all(std::move(waiting),
               fmt::format("the agent sent more than {} MiB of messages before answering", held_limit / (1024 * 1024)));
    }
    forwarder_wake.signal();
    return true;
  }

 private:
  // The newest staged message whose text `message` continues, looking back
  // over stretches of other texts only, so that joining keeps the order of
  // each text and of every other message: texts streamed by turns join too.
  Staged* same_text(const Incoming& message) {
    std::size_t looked = 0;
    for (auto it = stage.rbegin(); it != stage.rend() && looked < kJoinReach; ++it, ++looked) {
      if (continues(it->message, message)) return &*it;
      if (!joinable_delta(it->message)) return nullptr;
    }
    return nullptr;
  }

  // A joined text holds no more than one line may, and nothing past the
  // reader's bound, so that an owner behind a flood of stretches costs no
  // more than that: past it, the stretch and every one after it are left
  // out and counted.
  void join(Staged& held, std::string_view delta) {
    const std::size_t text = joinable_delta(held.message)->size() + held.joined.size();
    if (held.left_out == 0 && text + delta.size() <= LossyLines::kLineLimit && held_bytes < held_limit) {
      held.joined += delta;
      held.bytes += delta.size();
      held_bytes += delta.size();
      most_held_bytes = std::max(most_held_bytes, held_bytes);
    } else {
      held.left_out += delta.size();
    }
  }

  // Whether `next` continues the text of `last`: one method, and params
  // equal member by member, in order, but for their string "delta".
  bool continues(const Incoming& last, const Incoming& next) const {
    if (!joinable_delta(last)) return false;
    const auto& a = std::get<Incoming::Notification>(last.value);
    const auto& b = std::get<Incoming::Notification>(next.value);
    if (a.method != b.method) return false;
    const auto left = a.params->members(), right = b.params->members();
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (left[i].name() != right[i].name()) return false;
      if (left[i].name() != "delta" && !(left[i].value == right[i].value)) return false;
    }
    return true;
  }
};

// One per set of client copies: when the last copy goes, the writer ends
// once it has written what was queued.
struct RpcClient::Handle {
  explicit Handle(std::shared_ptr<detail::RpcShared> s) : shared(std::move(s)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { shared->writes->finish_with(&RpcStop::Target::client_gone); }
  std::shared_ptr<detail::RpcShared> shared;
};

namespace {

HarnessError failure(std::string_view method, std::string_view detail) {
  return HarnessError::protocol(fmt::format("{}: {}", method, detail));
}

asio::awaitable<HarnessResult<json::Value>> settled(HarnessError error) { co_return std::unexpected(std::move(error)); }

asio::awaitable<HarnessResult<json::Value>> await_reply(std::string method, async::SlotReceiver<Reply> reply) {
  std::optional<Reply> got = co_await reply.recv();
  if (!got) co_return std::unexpected(failure(method, kExitedBeforeResponding));
  if (!*got) co_return std::unexpected(failure(method, got->error()));
  co_return std::move(**got);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Agents leave "jsonrpc" out, send ids and params of any kind and errors of
// any shape, and answer a request that has no result with its id alone.
constexpr proto::jsonrpc::Tolerance kAgentTolerance{.loose_members = true};

// The answer of a request the agent gives: delivered to its waiting
// request, or dropped when none waits for it.
void deliver_answer(detail::RpcShared& s, proto::jsonrpc::Response answer) {
  const std::optional<std::int64_t> request = response_id(*answer.id);
  if (!request) return;
  async::SlotSender<Reply> slot;
  {
    std::lock_guard lock(s.pending_mutex);
    auto it = s.pending.find(*request);
    if (it == s.pending.end()) return;
    slot = std::move(it->second);
    s.pending.erase(it);
  }
  if (!answer.outcome)
    slot.send(std::unexpected(response_error(*answer.outcome.error())));
  else
    slot.send(std::move(*answer.outcome));
}

// Sorts one line of the agent's output. False once the owner is gone.
bool sort_line(detail::RpcShared& s, std::string_view line) {
  namespace jsonrpc = proto::jsonrpc;
  const std::string_view text = base::trim_white_space(line);
  if (text.empty() || starts_with(text, kAuthLinkLine)) return true;
  auto parsed = json::parse(text);
  if (!parsed) {
    TAVIK_LOG_DEBUG(kTarget, "non-JSON stdout line (skipped)");
    return true;
  }
  jsonrpc::Message message = jsonrpc::classify(**parsed, kAgentTolerance);
  if (auto* request = std::get_if<jsonrpc::Request>(&message))
    return s.hand_over(
        Incoming{Incoming::Request{std::move(request->method), std::move(request->id), std::move(request->params)}},
        text.size());
  if (auto* note = std::get_if<jsonrpc::Notification>(&message))
    return s.hand_over(Incoming{Incoming::Notification{std::move(note->method), std::move(note->params)}},
                       text.size());
  if (auto* answer = std::get_if<jsonrpc::Response>(&message)) deliver_answer(s, std::move(*answer));
  // What is no message of ours (another version, no object) is skipped.
  return true;
}

// Waits while the stage is full (by count or by bytes), no request waits
// for an answer and the owner is still there: a slow owner slows the agent
// down. False once the owner is gone.
asio::awaitable<bool> room_to_read(detail::RpcShared& s) {
  for (;;) {
    {
      std::lock_guard lock(s.stage_mutex);
      if (s.owner_gone) co_return false;
      if (s.stage.size() < kIncomingCapacity && s.held_bytes < s.held_limit) co_return true;
    }
    if (s.has_pending()) co_return true;
    s.holding_back.store(true);
    co_await s.reader_wake.wait();
    s.holding_back.store(false);
  }
}

asio::awaitable<void> read_loop(std::shared_ptr<detail::RpcShared> s, asio::posix::stream_descriptor out) {
  LossyLines lines(out);
  for (;;) {
    if (!co_await room_to_read(*s)) break;
    auto line = co_await lines.next_line();
    // A read error ends the reader like the end of the output does.
    if (!line || !*line) break;
    if (const std::size_t left_out = lines.take_left_out(); left_out > 0) {
      TAVIK_LOG_WARN(kTarget, "left out an over-long line of the agent's output", {"bytes", left_out});
      if (!s->hand_over(Incoming{Incoming::LineLeftOut{left_out}})) break;
      continue;
    }
    if (!sort_line(*s, **line)) break;
  }
  // Whatever stopped the reader, no answer will come any more.
  s->closed.store(true);
  { auto dropped = s->take_pending(); }
  {
    std::lock_guard lock(s->stage_mutex);
    if (!s->owner_gone) s->stage.push_back(Staged{Incoming{Incoming::Closed{}}, {}});
    s->stage_done = true;
  }
  s->forwarder_wake.signal();
  boost::system::error_code ignored;
  out.close(ignored);
}

// The notification's params with `joined` added to the end of its "delta",
// and the notice of what was left out after it.
void with_joined_delta(Incoming& message, std::string_view joined, std::size_t left_out) {
  auto& note = std::get<Incoming::Notification>(message.value);
  std::string text;
  json::Writer w(text);
  w.begin_object();
  for (const json::Member& member : note.params->members()) {
    w.key(member.name());
    if (member.name() == "delta") {
      std::string delta(member.value.as_string());
      delta += joined;
      if (left_out > 0) delta += joined_text_left_out_notice(left_out);
      w.string(delta);
    } else {
      w.value(member.value);
    }
  }
  w.end_object();
  note.params = json::parse_own(text);
}

asio::awaitable<void> forward_loop(std::shared_ptr<detail::RpcShared> s, async::Sender<Incoming> incoming) {
  for (;;) {
    std::optional<Staged> item;
    {
      std::lock_guard lock(s->stage_mutex);
      if (!s->stage.empty()) {
        item.emplace(std::move(s->stage.front()));
        s->stage.pop_front();
      } else if (s->stage_done) {
        break;
      }
    }
    if (!item) {
      co_await s->forwarder_wake.wait();
      continue;
    }
    if (item->left_out > 0)
      TAVIK_LOG_WARN(kTarget, "left out streamed text the engine fell behind on", {"bytes", item->left_out});
    if (!item->joined.empty() || item->left_out > 0) with_joined_delta(item->message, item->joined, item->left_out);
    const bool sent = co_await incoming.send(std::move(item->message));
    {
      std::lock_guard lock(s->stage_mutex);
      s->held_bytes -= item->bytes;
    }
    // Room in the stage, in count and in bytes.
    s->reader_wake.signal();
    if (!sent) {
      {
        std::lock_guard lock(s->stage_mutex);
        s->owner_gone = true;
        s->stage.clear();
      }
      // The reader stops at its next message; nobody is left to act on the
      // agent's requests, so waiting requests are given up now.
      { auto dropped = s->take_pending(); }
      s->reader_wake.signal();
      break;
    }
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<detail::RpcShared> s, asio::posix::stream_descriptor in) {
  RpcStop::Target& q = *s->writes;
  for (;;) {
    std::optional<std::string> line;
    bool finish = false;
    {
      std::lock_guard lock(q.mutex);
      // Queued lines go out before a stop that is already pending.
      if (!q.lines.empty()) {
        line.emplace(std::move(q.lines.front()));
        q.lines.pop_front();
      } else if (q.stop || q.client_gone) {
        q.ended = true;
        finish = true;
      }
    }
    if (finish) break;
    if (!line) {
      co_await q.wake.wait();
      continue;
    }
    boost::system::error_code ec;
    co_await asio::async_write(in, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      static constexpr char kNewline = '\n';
      co_await asio::async_write(in, asio::buffer(&kNewline, 1), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      const std::string why = ec.message();
      TAVIK_LOG_DEBUG(kTarget, fmt::format("stdin write failed (tolerated): {}", why));
      {
        std::lock_guard lock(q.mutex);
        q.ended = true;
        q.lines.clear();
      }
      fail_all(s->take_pending(), fmt::format("{} ({})", kStdinClosed, why));
      break;
    }
  }
  boost::system::error_code ignored;
  in.close(ignored);
}

std::string request_text(std::int64_t id, std::string_view method, const json::Value& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.integer(id);
  w.key("method");
  w.string(method);
  w.key("params");
  w.value(*params);
  w.end_object();
  return out;
}

}  // namespace

RpcClient::Connection RpcClient::create(asio::posix::stream_descriptor child_stdin,
                                        asio::posix::stream_descriptor child_stdout, JoinedDeltas joined,
                                        std::size_t held_limit) {
  auto s = std::make_shared<detail::RpcShared>(std::move(joined), held_limit);
  // The stage is the queue, where what is held is counted; the channel
  // holds only the one message the owner takes next.
  auto [tx, rx] = async::make_channel<Incoming>(1);
  auto in_ex = child_stdin.get_executor();
  auto out_ex = child_stdout.get_executor();
  asio::co_spawn(in_ex, write_loop(s, std::move(child_stdin)), asio::detached);
  asio::co_spawn(out_ex, read_loop(s, std::move(child_stdout)), asio::detached);
  asio::co_spawn(out_ex, forward_loop(s, std::move(tx)), asio::detached);
  RpcStop stop(s->writes);
  return Connection{RpcClient(std::make_shared<Handle>(std::move(s))), std::move(stop), std::move(rx)};
}

asio::awaitable<HarnessResult<json::Value>> RpcClient::request_now(std::string_view method, json::Value params) {
  detail::RpcShared& s = *handle_->shared;
  std::string name(method);
  const std::int64_t id = s.next_id.fetch_add(1) + 1;
  auto [slot, reply] = async::make_slot<Reply>();
  {
    std::lock_guard lock(s.pending_mutex);
    if (s.closed.load()) return settled(failure(name, kExitedBeforeResponding));
    s.pending.insert_or_assign(id, std::move(slot));
  }
  // A reader holding back for a slow owner reads on while this waits.
  s.reader_wake.signal();
  if (!s.writes->push(request_text(id, name, params))) {
    async::SlotSender<Reply> dropped;
    {
      std::lock_guard lock(s.pending_mutex);
      if (auto it = s.pending.find(id); it != s.pending.end()) {
        dropped = std::move(it->second);
        s.pending.erase(it);
      }
    }
    return settled(failure(name, kStdinClosed));
  }
  return await_reply(std::move(name), std::move(reply));
}

namespace {
asio::awaitable<HarnessResult<json::Value>> request_when_awaited(RpcClient client, std::string method,
                                                                 json::Value params) {
  co_return co_await client.request_now(method, std::move(params));
}
}  // namespace

// The task holds a copy of the handle: it may outlive this one.
asio::awaitable<HarnessResult<json::Value>> RpcClient::request(std::string method, json::Value params) {
  return request_when_awaited(*this, std::move(method), std::move(params));
}

void RpcClient::notify(std::string_view method, std::optional<json::Value> params) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("method");
  w.string(method);
  if (params) {
    w.key("params");
    w.value(**params);
  }
  w.end_object();
  handle_->shared->writes->push(std::move(out));
}

void RpcClient::respond(const json::Value& id, const json::Value& result) {
  handle_->shared->writes->push(proto::jsonrpc::write_result(*id, json::Value::copy_of(*result)));
}

void RpcClient::respond_error(const json::Value& id, std::int64_t code, std::string_view message) {
  handle_->shared->writes->push(proto::jsonrpc::write_error(*id, code, std::string(message)));
}

void RpcClient::fail_pending(std::string_view message) { fail_all(handle_->shared->take_pending(), message); }

bool RpcClient::closed() const { return handle_->shared->closed.load(); }

std::size_t RpcClient::most_held() const {
  detail::RpcShared& s = *handle_->shared;
  std::lock_guard lock(s.stage_mutex);
  return s.most_staged;
}

bool RpcClient::holds_the_agent_back() const { return handle_->shared->holding_back.load(); }

std::size_t RpcClient::most_held_bytes() const {
  detail::RpcShared& s = *handle_->shared;
  std::lock_guard lock(s.stage_mutex);
  return s.most_held_bytes;
}

bool transport_lost(const HarnessError& error) {
  if (error.kind != HarnessError::Kind::Protocol) return false;
  const auto colon = error.text.find(": ");
  if (colon == std::string::npos) return false;
  const std::string_view detail = std::string_view(error.text).substr(colon + 2);
  return starts_with(detail, kExitedBeforeResponding) || starts_with(detail, kStdinClosed);
}

std::optional<std::int64_t> response_id(const json::Node& id) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (id.kind()) {
    case json::Kind::Unsigned:
      // Beyond the signed range it counts as a whole float: it saturates.
      return id.as_unsigned() > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(id.as_unsigned());
    case json::Kind::Negative:
      return id.as_negative();
    case json::Kind::Float: {
      const double d = id.as_float();
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      if (d >= 9223372036854775807.0) return kMax;
      if (d <= -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(d);
    }
    case json::Kind::String: {
      std::string_view text = id.as_string();
      bool negative = false;
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
      }
      if (text.empty()) return std::nullopt;
      for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      if (!negative) {
        if (magnitude > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
      }
      if (magnitude > static_cast<std::uint64_t>(kMax) + 1) return std::nullopt;
      return magnitude == static_cast<std::uint64_t>(kMax) + 1 ? kMin : -static_cast<std::int64_t>(magnitude);
    }
    default:
      return std::nullopt;
  }
}

std::string response_error(const json::Node& error) {
  const json::Node* message = error.is_object() ? error.find("message") : nullptr;
  if (!message || !message->is_string()) return json::to_text(error);
  std::string text(message->as_string());
  if (const json::Node* code = error.find("code")) {
    if (code->kind() == json::Kind::Negative)
      text += fmt::format(" (code {})", code->as_negative());
    else if (code->kind() == json::Kind::Unsigned &&
             code->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      text += fmt::format(" (code {})", code->as_unsigned());
  }
  if (const json::Node* data = error.find("data"); data && !data->is_null()) {
    if (data->is_string()) {
      if (!data->as_string().empty()) {
        text += ": ";
        text += data->as_string();
      }
    } else {
      text += ": ";
      text += json::to_text(*data);
    }
  }
  return text;
}

std::string line_left_out_notice(std::size_t bytes) {
  return "\n\n[\u2026 the agent sent a line of " + std::to_string(bytes) + " bytes, over the " +
         std::to_string(LossyLines::kLineLimit / (1024 * 1024)) + " MiB the engine reads of one line: it was left out]\n\n";
}

std::string joined_text_left_out_notice(std::size_t bytes) {
  return "\n\n[\u2026 " + std::to_string(bytes) +
         " bytes more of this text were left out: the engine fell behind the agent, and holds at most " +
         std::to_string(LossyLines::kLineLimit / (1024 * 1024)) + " MiB of one streamed text while it catches up]\n\n";
}

asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> LossyLines::next_line() {
  for (;;) {
    if (skipping_ == 0) {
      if (const auto lf = buffer_.find('\n', scanned_); lf != std::string::npos) {
        std::string_view bytes(buffer_.data(), lf);
        if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
        std::string line = base::decode_utf8_lossy(bytes);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        co_return line;
      }
      if (buffer_.size() > line_limit_) {
        // Past the limit: the line is read on to its end, keeping nothing.
        skipping_ = buffer_.size();
        buffer_.clear();
        scanned_ = 0;
      }
    }
    if (skipping_ > 0) {
      const auto lf = buffer_.find('\n');
      if (lf != std::string::npos || ended_) {
        const std::size_t end = lf == std::string::npos ? buffer_.size() : lf + 1;
        left_out_ = skipping_ + (lf == std::string::npos ? end : lf);
        skipping_ = 0;
        buffer_.erase(0, end);
        co_return std::string();
      }
      skipping_ += buffer_.size();
      buffer_.clear();
    } else {
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) co_return std::nullopt;
        std::string line = base::decode_utf8_lossy(buffer_);
        buffer_.clear();
        scanned_ = 0;
        co_return line;
      }
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kChunk);
    boost::system::error_code ec;
    const std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer_.data() + had, kChunk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    buffer_.resize(had + n);
    if (ec == asio::error::eof)
      ended_ = true;
    else if (ec)
      co_return std::unexpected(std::error_code(ec));
  }
}

}  // namespace tavik::harness
