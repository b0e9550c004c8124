#include "mcp/jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "async/run_on.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "proto/unicode.hpp"

namespace tavik::mcp::jsonrpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik_mcp::jsonrpc";

// Clients are taken as they send: any version, ids and params of any kind.
constexpr proto::jsonrpc::Tolerance kClientTolerance{.loose_members = true, .any_version = true};

constexpr std::string_view kServerName = "tavik";
constexpr std::string_view kServerVersion = base::kVersion;
// Newest first: the versions the HTTP endpoint also takes in its
// MCP-Protocol-Version header.
constexpr std::array<std::string_view, 4> kKnownVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

constexpr std::string_view kBaseInstructions =
    "Tavik runs coding agents in chats, each on a device and optionally in a project there. These tools find "
    "devices, projects, harnesses, models and chats; create chats to delegate work to, on any connected provider "
    "(not only your own); and message, wait on, read and answer them, on any of the person's devices. "
    "`run_command` runs shell commands on any online device as your own shell tool does here. Chats are named by "
    "id, unique id prefix, or exact title; `whoami` gives yours. For parallel work, start every chat before "
    "waiting on any: `create_chats` or `send_messages` (or `wait: false`, then `wait_for_turn`)."
    "\n\n"
    "Where `show_visual` is offered and a chart, table, diagram, dashboard, or 3D view would say more than prose, "
    "show one with it before your final reply, and don't restate it there. Show an image file with `show_image`.";
constexpr std::string_view kWaitingParagraph =
    "\n\nBefore ending a turn while background work you'll come back to is still running (tests, a build), call "
    "`wait_on_background` with its task id; never for a dev server or a watcher.";
constexpr std::string_view kSubagentsParagraph =
    "\n\nYour own subagent tools are turned off in Tavik's settings: where you would start a subagent, delegate "
    "through Tavik chats instead, with `create_chats` (or `create_chat`).";


// The results, each declared once with the keys in the order agents see.

struct Empty {
  static constexpr auto json = json::record<Empty>("Empty");
};

// The tool list of a tool set never changes, and nothing ever tells a
// client it did.
struct ToolsCapability {
  bool list_changed = false;
  static constexpr auto json =
      json::record<ToolsCapability>("ToolsCapability", json::field<&ToolsCapability::list_changed>("listChanged"));
};

struct Capabilities {
  ToolsCapability tools;
  static constexpr auto json = json::record<Capabilities>("Capabilities", json::field<&Capabilities::tools>("tools"));
};

struct ServerInfo {
  std::string name;
  std::string version;
  static constexpr auto json = json::record<ServerInfo>("ServerInfo", json::field<&ServerInfo::name>("name"),
                                                        json::field<&ServerInfo::version>("version"));
};

struct InitializeResult {
  std::string protocol_version;
  Capabilities capabilities;
  ServerInfo server_info;
  std::string instructions;
  static constexpr auto json = json::record<InitializeResult>(
      "InitializeResult", json::field<&InitializeResult::protocol_version>("protocolVersion"),
      json::field<&InitializeResult::capabilities>("capabilities"),
      json::field<&InitializeResult::server_info>("serverInfo"),
      json::field<&InitializeResult::instructions>("instructions"));
};

struct ToolsList {
  std::vector<ListedTool> tools;
  static constexpr auto json = json::record<ToolsList>("ToolsList", json::field<&ToolsList::tools>("tools"));
};

// "prompts/list" and "resources/list": this server offers neither.
struct NoPrompts {
  std::vector<Empty> prompts;
  static constexpr auto json = json::record<NoPrompts>("NoPrompts", json::field<&NoPrompts::prompts>("prompts"));
};

struct NoResources {
  std::vector<Empty> resources;
  static constexpr auto json =
      json::record<NoResources>("NoResources", json::field<&NoResources::resources>("resources"));
};

// Tools are always called with an object of arguments.
json::Value no_arguments() {
  static const json::Value empty = json::parse_own("{}");
  return empty;
}

InitializeResult initialize_result(const Tools& tools, const json::Node& params) {
  const Origin& origin = tools.origin();
  return {std::string(initialize_version(params)),
          {},
          {std::string(kServerName), std::string(kServerVersion)},
          instructions(origin.chat_id.has_value() && origin.waits_on_background, origin.side_chats_only)};
}

// Opens a result's one text content up to the text itself:
// "content":[{"type":"text","text": — the caller writes the text and
// closes the object and the array.
void open_text_content(json::Writer& w) {
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("text");
}

// The reply to a tool call: its value as text (a string bare, anything else
// indented) and as structured content (an object as it is, anything else
// wrapped as {"result": value}); a failure as its text alone, with
// "isError" true. Written straight out: every call's reply goes this way.
std::string tool_reply(const json::Node& id, const std::expected<json::Value, std::string>& outcome) {
  std::string out;
  out.reserve(256);  // a small reply's whole, without growing step by step
  json::Writer w(out);
  open_result(w, id);
  open_text_content(w);
  if (!outcome)
    w.string(outcome.error());
  else if ((*outcome)->is_string())
    w.string((*outcome)->as_string());
  else
    w.string(pretty(**outcome));
  w.end_object();
  w.end_array();
  if (outcome) {
    w.key("structuredContent");
    if ((*outcome)->is_object()) {
      w.value(**outcome);
    } else {
      w.begin_object();
      w.key("result");
      w.value(**outcome);
      w.end_object();
    }
  }
  w.key("isError");
  w.boolean(!outcome);
  w.end_object();
  w.end_object();
  return out;
}

// The longest start of `text` of at most `limit` bytes that ends between
// two UTF-8 characters.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string_view initialize_version(const json::Node& params) {
  const json::Node* v = params.find("protocolVersion");
  if (v && v->is_string())
    for (auto known : kKnownVersions)
      if (v->as_string() == known) return known;
  return kKnownVersions.front();
}

void open_result(json::Writer& w, const json::Node& id) {
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.value(id);
  w.key("result");
  w.begin_object();
}

std::string ok_response(const json::Node& id, const json::Node& result) {
  return proto::jsonrpc::write_result(id, json::Value::copy_of(result));
}

std::string error_response(const json::Node& id, std::int64_t code, std::string message) {
  return proto::jsonrpc::write_error(id, code, std::move(message));
}

std::string pretty(const json::Node& value) {
  if (value.is_string()) return std::string(value.as_string());
  return json::to_text(value, {.indented = true});
}

std::string cap_reply(std::string reply) {
  if (reply.size() <= kReplyLimit) return reply;
  // Our own text: deep tool values included, it reads back.
  auto parsed = json::parse(reply, json::ParseOptions{.max_depth = 1u << 20});
  if (!parsed) return reply;
  const json::Node& whole = **parsed;
  const json::Node* result = whole.find("result");
  if (!result) return reply;
  std::string_view text;
  if (const json::Node* content = result->find("content"); content && content->is_array() && content->size() > 0) {
    const json::Node* first = content->items()[0].find("text");
    if (first && first->is_string()) text = first->as_string();
  }
  std::string kept(cut_at_character(text, kKeptText));
  kept += kCutNotice;
  const json::Node* id = whole.find("id");
  const json::Node* is_error = result->find("isError");
  std::string out;
  json::Writer w(out);
  open_result(w, id ? *id : json::Node());
  open_text_content(w);
  w.string(kept);
  w.end_object();
  w.end_array();
  w.key("isError");
  w.value(is_error ? *is_error : json::Node());
  w.end_object();
  w.end_object();
  return out;
}

std::string progress_notification(const json::Node& token, std::uint64_t n) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("method");
  w.string("notifications/progress");
  w.key("params");
  w.begin_object();
  w.key("progressToken");
  w.value(token);
  w.key("progress");
  w.unsigned_integer(n);
  w.key("message");
  w.string("still working");
  w.end_object();
  w.end_object();
  return out;
}

std::optional<json::Value> progress_token(const json::Node& params) {
  const json::Node* meta = params.find("_meta");
  if (!meta || !meta->is_object()) return std::nullopt;
  const json::Node* token = meta->find("progressToken");
  if (!token) return std::nullopt;
  return json::Value::copy_of(*token);
}

std::string request_key(const json::Node& id) {
  return json::to_text(id);
}

// --- tasks ------------------------------------------------------------------

Abort Abort::on(const asio::any_io_executor& ex) {
  return Abort(async::detail::make_relay(ex));
}

Abort Abort::on_strand(const asio::any_io_executor& strand) {
  return Abort(std::make_shared<async::detail::CancelRelay>(strand));
}

void Abort::start(rpc::Task<void> task) const {
  // The completion keeps the relay, whose signal the spawn's cancellation
  // state refers to, until the spawn's very last step.
  asio::co_spawn(relay_->strand, async::detail::relayed_body(relay_, std::move(task)),
                 asio::bind_cancellation_slot(relay_->signal.slot(), [relay = relay_](std::exception_ptr) {}));
}

void Abort::operator()() const {
  if (relay_) relay_->cancel(asio::cancellation_type::terminal);
}

Abort spawn_abortable(const asio::any_io_executor& ex, rpc::Task<void> task) {
  Abort abort = Abort::on(ex);
  abort.start(std::move(task));
  return abort;
}

rpc::Task<bool> aborted() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

void InFlight::remove(const std::string& key, const Abort& which) {
  std::lock_guard lock(mutex);
  auto it = tasks.find(key);
  if (it != tasks.end() && it->second == which) tasks.erase(it);
}

void InFlight::cancel(const std::string& key) {
  Abort abort;
  {
    std::lock_guard lock(mutex);
    auto it = tasks.find(key);
    if (it == tasks.end()) return;
    abort = std::move(it->second);
    tasks.erase(it);
  }
  abort();
}

void InFlight::cancel_all() {
  std::unordered_map<std::string, Abort> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(tasks);
  }
  for (auto& [key, abort] : taken) abort();
}

void InFlight::wait_below(std::size_t limit) {
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return running < limit; });
}

InFlight::Place::Place(std::shared_ptr<InFlight> table) : table_(std::move(table)) {
  std::lock_guard lock(table_->mutex);
  ++table_->running;
}

InFlight::Place::~Place() {
  if (!table_) return;
  {
    std::lock_guard lock(table_->mutex);
    --table_->running;
  }
  table_->ended.notify_all();
}

namespace {

// Stops the keep-alive of a request however the request's task ends.
struct StopOnExit {
  Abort abort;
  ~StopOnExit() { abort(); }
};

}  // namespace

rpc::Task<void> progress_keepalive(json::Value token, Replies replies, std::chrono::milliseconds every,
                                   std::shared_ptr<AnswerGate> gate) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (std::uint64_t n = 1;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // aborted
    std::string note = progress_notification(*token, n);
    // Queued under the gate, so that it is ahead of the answer or not sent:
    // the answer is queued only after the gate is shut.
    std::lock_guard lock(gate->mutex);
    if (gate->answered) co_return;
    const async::TrySend sent = replies.try_send(note);
    if (sent == async::TrySend::Closed) co_return;
    if (sent == async::TrySend::Sent) ++n;
  }
}

rpc::Task<void> answer_request(std::shared_ptr<Tools> tools, Replies replies, proto::jsonrpc::Request request,
                               std::optional<json::Value> token, std::string key, std::shared_ptr<InFlight> in_flight,
                               Abort self, InFlight::Place place) {
  // Held by the frame: given back however the task ends.
  const InFlight::Place running = std::move(place);
  StopOnExit keepalive;
  auto gate = std::make_shared<AnswerGate>();
  if (token) {
    auto ex = co_await asio::this_coro::executor;
    keepalive.abort =
        spawn_abortable(ex, progress_keepalive(std::move(*token), replies, in_flight->progress_every, gate));
  }
  auto task = handle_method(std::move(tools), std::move(request));
  std::string reply = co_await std::move(task);
  {
    std::lock_guard lock(gate->mutex);
    gate->answered = true;
  }
  keepalive.abort();
  // A request cancelled while its tool was finishing stays unanswered.
  const bool cancelled = co_await aborted();
  if (cancelled) co_return;
  std::string line = cap_reply(std::move(reply));
  // Waits while the queue is full; a closed queue loses the line.
  co_await replies.send(std::move(line));
  in_flight->remove(key, self);
  co_return;
}

std::optional<std::string> route(std::shared_ptr<Tools> tools, const json::Node& message, const Replies& replies,
                                 std::shared_ptr<InFlight> in_flight, const asio::any_io_executor& ex) {
  proto::jsonrpc::Message classified = proto::jsonrpc::classify(message, kClientTolerance);
  if (auto* bad = std::get_if<proto::jsonrpc::Invalid>(&classified))
    return error_response(json::Node(), bad->code, std::move(bad->reason));
  if (auto* note = std::get_if<proto::jsonrpc::Notification>(&classified)) {
    if (note->method == "notifications/cancelled") {
      if (const json::Node* request_id = note->params->find("requestId")) in_flight->cancel(request_key(*request_id));
      return std::nullopt;
    }
    TAVIK_LOG_DEBUG(kTarget, "mcp: notification", {"method", note->method});
    return std::nullopt;
  }
  // An answer to a request of ours: this server asks nothing.
  if (std::holds_alternative<proto::jsonrpc::Response>(classified)) return std::nullopt;

  proto::jsonrpc::Request request = std::get<proto::jsonrpc::Request>(std::move(classified));
  std::string key = request_key(*request.id);
  std::optional<json::Value> token = progress_token(*request.params);
  // In the table before it starts, so its own removal comes after.
  Abort abort = Abort::on(ex);
  InFlight::Place place(in_flight);
  {
    std::lock_guard lock(in_flight->mutex);
    in_flight->tasks.insert_or_assign(key, abort);
  }
  abort.start(answer_request(std::move(tools), replies, std::move(request), std::move(token), std::move(key),
                             std::move(in_flight), abort, std::move(place)));
  return std::nullopt;
}

std::string instructions(bool waits_on_background, bool subagents_off) {
  std::string text(kBaseInstructions);
  if (waits_on_background) text += kWaitingParagraph;
  if (subagents_off) text += kSubagentsParagraph;
  return text;
}

rpc::Task<std::string> handle_method(std::shared_ptr<Tools> tools, proto::jsonrpc::Request request) {
  using proto::jsonrpc::write_error;
  using proto::jsonrpc::write_result;
  const json::Node& id = *request.id;
  const json::Node& params = *request.params;
  // Compared as a view: against each literal by its length first.
  const std::string_view method = request.method;
  if (method == "ping") co_return write_result(id, Empty{});
  if (method == "initialize") co_return write_result(id, initialize_result(*tools, params));
  if (method == "tools/list") co_return write_result(id, ToolsList{tools->list()});
  if (method == "prompts/list") co_return write_result(id, NoPrompts{});
  if (method == "resources/list") co_return write_result(id, NoResources{});
  if (method == "tools/call") {
    const json::Node* name = params.find("name");
    if (!name || !name->is_string())
      co_return write_error(id, proto::jsonrpc::kInvalidParams, "tools/call needs a tool name");
    std::string tool(name->as_string());
    if (!tools->has(tool))
      co_return write_error(id, proto::jsonrpc::kInvalidParams,
                            "unknown tool: " + proto::unicode::echoed_text(tool));
    const json::Node* args = params.find("arguments");
    json::Value arguments = args ? json::Value::copy_of(*args) : no_arguments();
    auto outcome = co_await tools->call(std::move(tool), std::move(arguments));
    co_return tool_reply(id, outcome);
  }
  co_return write_error(id, proto::jsonrpc::kMethodNotFound,
                        "unknown method: " + proto::unicode::echoed_text(method));
}

}  // namespace tavik::mcp::jsonrpc
