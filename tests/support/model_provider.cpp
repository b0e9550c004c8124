/*
 * Plays a model service over plain HTTP on the loopback address, with its coroutines on one
 * thread. Each request is logged, then answered by route: token refresh, replies set by the test,
 * the model list, or a model response. For the last, markers such as [[run: ls]] in the newest
 * user message are turned into a Plan, which is then written out as server-sent events. Settings,
 * recorded requests and the log are shared between that thread and the test under one mutex, which
 * must not be held across a co_await. start comes before anything that needs the port.
 */
#include "support/model_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace tavik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kModelPrefix = "/api/inference/v1";
constexpr std::string_view kRefreshPath = "/api/auth/desktop-refresh";
// One slow answer lasts about ten seconds: 40 deltas with 250 ms after each.
constexpr auto kSlowPause = std::chrono::milliseconds(250);
constexpr int kSlowDeltas = 40;

// One tool call to answer with: a function call carries JSON `arguments`, a
// custom tool call its `input` text.
struct ToolCall {
  bool custom = false;
  std::string name;
  std::optional<std::string> name_space;
  std::string call_id;
  std::string payload;
};

// What one model request is answered with.
struct Plan {
  // Sent only when there is no tool_call and no failure; a slow answer replaces it with ticks.
  std::string text;
  bool reason = false;
  bool slow = false;
  // This answers 200 and then reports the failure as an event, while fail_code below answers with
  // that HTTP status and no stream at all. When both are set, fail_code wins.
  bool fail_stream = false;
  std::optional<int> fail_code;
  std::optional<ToolCall> tool_call;
};

// Null and non-string nodes both give an empty view, so lookups chain without checks. The view
// does not own its text: copy it if it has to outlive the parsed JSON.
std::string_view string_of(const json::Node* node) {
  return node && node->is_string() ? node->as_string() : std::string_view();
}

// The text of the newest user message of a request's input.
std::string last_user_text(const json::Node* input) {
  if (!input) return {};
  if (input->is_string()) return std::string(input->as_string());
  auto items = input->items();
  // Searched from the back, so a marker in an earlier turn is not acted on again once a newer user
  // message exists.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (string_of(it->find("type")) != "message" || string_of(it->find("role")) != "user") continue;
    std::string text;
    if (const auto* content = it->find("content")) {
      if (content->is_string()) return std::string(content->as_string());
      for (const auto& part : content->items()) text += string_of(part.find("text"));
    }
    return text;
  }
  return {};
}

// The output of a tool call when it is the newest input item.
std::optional<std::string> last_tool_output(const json::Node* input) {
  // Only the last item counts. nullopt means the request does not follow a tool call; an empty
  // string means it does but the tool gave no text, which plan_for shows as (empty).
  if (!input || !input->is_array() || input->size() == 0) return std::nullopt;
  const auto& last = input->items().back();
  auto type = string_of(last.find("type"));
  if (type != "function_call_output" && type != "custom_tool_call_output") return std::nullopt;
  // The output may be plain text, an object whose content is text, or a list of parts whose texts
  // are joined; anything else is shown as its JSON.
  const auto* output = last.find("output");
  if (!output) return std::string();
  if (output->is_string()) return std::string(output->as_string());
  if (const auto* content = output->find("content"); content && content->is_string())
    return std::string(content->as_string());
  if (output->is_array()) {
    std::string text;
    for (const auto& part : output->items()) text += string_of(part.find("text"));
    return text;
  }
  return json::to_text(*output);
}

// The names of the offered tools; a namespace's members as "ns/member" too.
std::vector<std::string> tool_names(const json::Node* tools) {
  std::vector<std::string> names;
  if (!tools) return names;
  // A name may stand on the tool itself or inside its function member; a tool with neither is
  // known by its type.
  auto name_of = [](const json::Node& tool) {
    if (auto name = string_of(tool.find("name")); !name.empty()) return std::string(name);
    if (const auto* function = tool.find("function"); function) {
      if (auto name = string_of(function->find("name")); !name.empty()) return std::string(name);
    }
    return std::string(string_of(tool.find("type")));
  };
  for (const auto& tool : tools->items()) {
    // A namespace docs holding search yields docs/search here and, by the push below, docs as
    // well. plan_for splits the joined form at the slash again.
    if (const auto* members = tool.find("tools"); members && members->is_array()) {
      for (const auto& member : members->items()) names.push_back(name_of(tool) + "/" + name_of(member));
    }
    if (auto name = name_of(tool); !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// At most `count` bytes of `text`, cut where a character begins.
std::string utf8_prefix(std::string_view text, std::size_t count) {
  // Text within the limit stays whole, which also makes text[count] below a valid index. The loop
  // steps back while the first byte left out is a continuation byte: aé is 3 bytes, and with count
  // 2 the byte at index 2 is the second half of é, so count drops to 1 and only a is kept.
  if (text.size() <= count) return std::string(text);
  while (count > 0 && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) --count;
  return std::string(text.substr(0, count));
}

// `text` in pieces of `size` characters.
std::vector<std::string> chunks(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start, chars = 0;
    while (end < text.size() && chars < size) {
      // Takes the first byte of a character, then its continuation bytes, so valid UTF-8 is not
      // split inside a character: each piece becomes a JSON string of its own, and half a
      // character would not be valid there.
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      ++chars;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Turns each run of white space into one space and drops it at both ends. A space is only
// remembered when seen and written once another character follows, so a tab, a, two spaces, b and
// a line break come out as "a b".
std::string collapse_space(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Turns the markers in the newest user message into a Plan. Where several ask for a tool, the
// later block overwrites the earlier, so patch beats mcp and a matched mcp beats run; reason, slow
// and the two failures are flags independent of that choice.
Plan plan_for(const json::Node& body, std::uint64_t number) {
  const json::Node* input = body.find("input");
  if (!input) input = body.find("messages");
  const std::string text = last_user_text(input);
  const auto names = tool_names(body.find("tools"));
  const std::string call_id = "call_" + std::to_string(number);

  Plan plan;
  plan.text = "Hello from mock provider. You said: " + utf8_prefix(text, 200);
  if (text.find("[[title]]") != std::string::npos) plan.text = "Mock Session Title";
  plan.reason = text.find("[[reason]]") != std::string::npos;
  plan.slow = text.find("[[slow]]") != std::string::npos;
  plan.fail_stream = text.find("[[failstream]]") != std::string::npos;
  std::smatch match;
  // Takes exactly three digits, so stoi has a small number to read: [[fail:429]] gives 429, while
  // [[fail:42]] is ordinary text.
  static const std::regex fail(R"(\[\[fail:(\d{3})\]\])");
  if (std::regex_search(text, match, fail)) plan.fail_code = std::stoi(match[1].str());

  // Must come before the tool markers. The request after a tool call still has the user's message
  // with its marker, and acting on it again would call the tool without end. The flags set above
  // stay in force, so a marked message can still be slow or fail after the tool ran.
  if (auto output = last_tool_output(input)) {
    auto shown = utf8_prefix(collapse_space(*output), 300);
    plan.text = "Tool finished. Output: " + (shown.empty() ? std::string("(empty)") : shown);
    return plan;
  }

  // The command ends at the first closing bracket, so it cannot contain one: [[run: ls -l ]] gives
  // ls -l once the trailing space is trimmed below.
  static const std::regex run(R"(\[\[run:\s*([^\]]+)\]\])");
  if (std::regex_search(text, match, run)) {
    std::string command = match[1].str();
    while (!command.empty() && std::isspace(static_cast<unsigned char>(command.back()))) command.pop_back();
    ToolCall call;
    call.call_id = call_id;
    // Picks the shell tool the request offers, as each takes its arguments in its own shape. With
    // neither of the first two offered the call goes to shell, whether or not that is on offer.
    if (contains(names, "exec_command")) {
      call.name = "exec_command";
      call.payload = "{\"cmd\":" + json_string(command) + "}";
    } else if (contains(names, "shell_command")) {
      call.name = "shell_command";
      call.payload = "{\"command\":" + json_string(command) + "}";
    } else {
      call.name = "shell";
      call.payload = "{\"command\":[\"bash\",\"-lc\"," + json_string(command) + "]}";
    }
    plan.tool_call = std::move(call);
  }

  // The arguments are optional and must be on one line, since the dot matches no line break. The
  // lazy group grows until the closing brackets follow, so [[mcp: search {"a":{"b":1}}]] keeps
  // both closing braces.
  static const std::regex mcp(R"(\[\[mcp:\s*(\S+)\s*(\{.*?\})?\s*\]\])");
  if (std::regex_search(text, match, mcp)) {
    const std::string want = match[1].str();
    ToolCall call;
    call.call_id = call_id;
    call.payload = match[2].matched ? match[2].str() : "{}";
    // A flat name matches whole or after a double underscore: search finds mcp__docs__search. The
    // size test asks for at least one character before the underscores, so __search alone does not
    // match.
    auto flat = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return n == want || (n.size() > want.size() + 2 && n.ends_with("__" + want));
    });
    auto member = std::find_if(names.begin(), names.end(),
                               [&](const std::string& n) { return n.ends_with("/" + want); });
    if (flat != names.end()) {
      call.name = *flat;
      plan.tool_call = std::move(call);
    } else if (member != names.end()) {
      // docs/search becomes namespace docs and name search. A flat match is preferred when both
      // exist.
      call.name_space = member->substr(0, member->find('/'));
      call.name = member->substr(member->find('/') + 1);
      plan.tool_call = std::move(call);
    } else {
      // A model calls only what it was offered: the request is answered in
      // words, so that a test whose agent lacks the tool sees why.
      plan.text = "mock provider: no offered tool is named " + want;
      // Drops a call that a run marker may have set, since a tool call would be sent in place of
      // the text.
      plan.tool_call.reset();
    }
  }

  if (text.find("[[patch]]") != std::string::npos) {
    const std::string patch =
        "*** Begin Patch\n*** Add File: mock-file.txt\n+written by the mock provider\n*** End Patch\n";
    // apply_patch may be offered as a custom tool, which takes the patch as raw text, or as a
    // function, which takes it inside JSON; the call has to match the offer. When it is not
    // offered at all the function form is used.
    bool custom = false;
    if (const auto* tools = body.find("tools")) {
      for (const auto& tool : tools->items()) {
        if (string_of(tool.find("name")) == "apply_patch") custom = string_of(tool.find("type")) == "custom";
      }
    }
    ToolCall call;
    call.custom = custom;
    call.name = "apply_patch";
    call.call_id = call_id;
    call.payload = custom ? patch : "{\"input\":" + json_string(patch) + "}";
    plan.tool_call = std::move(call);
  }
  return plan;
}

void write_usage(json::Writer& w, std::uint64_t input, std::uint64_t output) {
  w.key("usage");
  w.begin_object();
  w.key("input_tokens");
  w.unsigned_integer(input);
  w.key("input_tokens_details");
  w.begin_object();
  w.key("cached_tokens");
  w.unsigned_integer(0);
  w.end_object();
  w.key("output_tokens");
  w.unsigned_integer(output);
  w.key("output_tokens_details");
  w.begin_object();
  w.key("reasoning_tokens");
  w.unsigned_integer(0);
  w.end_object();
  w.key("total_tokens");
  // Derived, so that the three counts agree: a tool call reports 100 in and 20 out, which gives
  // 120.
  w.unsigned_integer(input + output);
  w.end_object();
}

// One server-sent event: its type, and the members written beside "type".
std::string event(std::string_view type, const std::function<void(json::Writer&)>& members) {
  std::string data;
  json::Writer w(data);
  w.begin_object();
  w.key("type");
  w.string(type);
  // The callback runs here, before event returns, so it may refer to locals of the caller.
  members(w);
  w.end_object();
  // The blank line is what ends an event for the reader; without it the client would go on waiting
  // for more fields.
  return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
}

void write_indexes(json::Writer& w, std::string_view item_id, std::uint64_t output_index) {
  w.key("item_id");
  w.string(item_id);
  w.key("output_index");
  w.unsigned_integer(output_index);
}

void write_text_part(json::Writer& w, std::string_view text) {
  w.begin_object();
  w.key("type");
  w.string("output_text");
  w.key("text");
  w.string(text);
  w.key("annotations");
  w.begin_array();
  w.end_array();
  w.end_object();
}

// stream_response sends the same item twice, first in_progress and then completed, with the whole
// payload both times; there are no events for partial arguments.
void write_tool_item(json::Writer& w, const ToolCall& call, std::string_view id, std::string_view status) {
  w.begin_object();
  w.key("type");
  w.string(call.custom ? "custom_tool_call" : "function_call");
  w.key("name");
  w.string(call.name);
  if (call.name_space) {
    w.key("namespace");
    w.string(*call.name_space);
  }
  w.key("call_id");
  w.string(call.call_id);
  w.key(call.custom ? "input" : "arguments");
  w.string(call.payload);
  w.key("id");
  w.string(id);
  w.key("status");
  w.string(status);
  w.end_object();
}

std::string error_body(std::string_view message, std::string_view type,
                       std::optional<std::string_view> code) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("message");
  w.string(message);
  w.key("type");
  w.string(type);
  w.key("code");
  // Without a code the member is still written, as null, so the error object has the same members
  // in both cases.
  if (code)
    w.string(*code);
  else
    w.null();
  w.end_object();
  w.end_object();
  return out;
}

std::string chunk(std::string_view data) {
  char size[32];
  // Chunk sizes are hexadecimal and count the data alone: 26 bytes give 1a. Empty data gives 0 and
  // two line ends, the chunk that closes the body, which is why an answer ends by sending an empty
  // chunk.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace

struct ModelProvider::Inner {
  mutable std::mutex mutex;  // guards everything below up to `io`
  // Signalled when a request has been read, not when it has been answered.
  mutable std::condition_variable arrived;
  std::vector<ProviderRequest> requests;
  // One line for each request: when it came and what it asked, then when
  // and how its answer ended.
  struct Logged {
    std::chrono::steady_clock::duration arrived;
    std::string asked;
    std::optional<std::chrono::steady_clock::duration> answered;
    bool whole = false;
  };
  std::vector<Logged> log;
  // Log times count from the construction of the provider, not from start.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::string> bearer;
  // Until set_refresh_reply or set_token changes it, a refresh is refused with 503.
  int refresh_status = 503;
  std::string refresh_body = R"({"error":"no token to hand out"})";
  std::optional<std::string> expected_refresh;
  struct WebReply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // Holds two kinds of key: "/page", which answers GET only, and "POST /page", which answers that
  // one method. answer looks for the second kind first.
  std::map<std::string, WebReply> web_replies;  // by path
  std::uint64_t responses = 0;
  // 0 until start fills it in, before the server thread exists. It does not change afterwards, so
  // port() and web_url() read it without the lock.
  std::uint16_t port = 0;

  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // Notes `request`; the index of its line in the log.
  std::size_t record(ProviderRequest request) {
    std::string asked = request.method + " " + request.path;
    if (auto body = json::parse(request.body); body && request.path.ends_with("/responses")) {
      const json::Node* input = (*body)->find("input");
      if (auto output = last_tool_output(input))
        asked += " after a tool's output: " + utf8_prefix(*output, 60);
      else
        asked += " for: " + utf8_prefix(last_user_text(input), 60);
    }
    // Taken only after the body has been parsed, so a large request does not hold up the test's
    // threads.
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    log.push_back({std::chrono::steady_clock::now() - started, std::move(asked), std::nullopt, false});
    arrived.notify_all();
    // Lines are only ever added, so this index stays right while other connections log theirs;
    // serve hands it to answered later.
    return log.size() - 1;
  }

  void answered(std::size_t line, bool whole) {
    std::lock_guard lock(mutex);
    log[line].answered = std::chrono::steady_clock::now() - started;
    log[line].whole = whole;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      // An aborted accept means the acceptor is closing, so the loop ends; after any other error
      // the next connection is awaited.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      // A parser reads one message only, while the buffer lives outside the loop because it may
      // already hold the start of the next request.
      bhttp::request_parser<bhttp::string_body> parser;
      // A body above 256 MiB makes the read fail, and the connection then closes without a reply
      // or a line in the log.
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto request = parser.release();
      std::string path(request.target());
      std::string query;
      if (auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
      }
      ProviderRequest seen;
      seen.query = std::move(query);
      seen.method = std::string(request.method_string());
      seen.path = path;
      seen.body = request.body();
      if (auto it = request.find(bhttp::field::authorization); it != request.end())
        seen.authorization = std::string(it->value());
      // Recorded before it is answered, so a test can see and wait for a request whose answer is
      // still held back by a delay or a slow marker.
      const std::size_t line = record(seen);
      const bool keep = request.keep_alive();
      const bool whole = co_await answer(stream, seen, request.version(), keep);
      answered(line, whole);
      // After a failed write the client may have part of an answer, so nothing more can be sent on
      // this connection.
      if (!whole || !keep) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<bool> reply(beast::tcp_stream& stream, unsigned version, bool keep, int status,
                              std::string body, std::string_view type = "application/json") {
    bhttp::response<bhttp::string_body> response;
    response.version(version);
    response.result(static_cast<unsigned>(status));
    response.set(bhttp::field::content_type, type);
    response.keep_alive(keep);
    response.body() = std::move(body);
    // Sets the length header from the body, so it comes after the body is in place; a client that
    // keeps the connection open needs it to find the end of the reply.
    response.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // The order of the checks is the routing rule. Refresh comes first; replies set by the test come
  // next and can stand in for model paths too, without a token check; only then do the prefix, the
  // bearer token and the two model routes apply. The result tells serve whether the whole answer
  // was written.
  asio::awaitable<bool> answer(beast::tcp_stream& stream, const ProviderRequest& request, unsigned version,
                               bool keep) {
    if (request.method == "POST" && request.path == kRefreshPath) {
      auto [status, body] = refresh_reply(request.body);
      co_return co_await reply(stream, version, keep, status, std::move(body));
    }
    std::optional<WebReply> web;
    {
      // The reply is copied out so that the lock is gone before the delay and the write below,
      // both of which suspend. The copy also lets its body be moved away while the map keeps the
      // original for the next request.
      std::lock_guard lock(mutex);
      if (auto it = web_replies.find(request.method + " " + request.path); it != web_replies.end())
        web = it->second;
      else if (auto get = web_replies.find(request.path); get != web_replies.end() && request.method == "GET")
        web = get->second;
    }
    if (web) {
      if (web->delay.count() > 0) {
        // Only this connection waits; the thread goes on serving the others meanwhile.
        asio::steady_timer timer(co_await asio::this_coro::executor, web->delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return co_await reply(stream, version, keep, web->status, std::move(web->body));
    }
    if (!request.path.starts_with(kModelPrefix)) {
      co_return co_await reply(stream, version, keep, 404,
                               error_body("mock provider: no route " + request.method + " " + request.path,
                                          "invalid_request_error", std::nullopt));
    }
    {
      std::unique_lock lock(mutex);
      if (bearer && request.authorization != "Bearer " + *bearer) {
        // Released before the co_await. The server has a single thread, so if this coroutine were
        // suspended with the lock held, the next connection to record a request would block that
        // thread for good.
        lock.unlock();
        co_return co_await reply(
            stream, version, keep, 401,
            error_body("mock provider: bad token", "invalid_request_error", "invalid_api_key"));
      }
    }
    if (request.method == "GET" && request.path.ends_with("/models")) {
      co_return co_await reply(
          stream, version, keep, 200,
          R"({"object":"list","data":[{"id":"mock-model","object":"model","owned_by":"mock"}]})");
    }
    if (request.method != "POST" || !request.path.ends_with("/responses")) {
      co_return co_await reply(stream, version, keep, 404,
                               error_body("mock provider: no route " + request.method + " " + request.path,
                                          "invalid_request_error", std::nullopt));
    }
    auto body = json::parse(request.body);
    if (!body) {
      co_return co_await reply(
          stream, version, keep, 400,
          error_body("mock provider: body is not JSON", "invalid_request_error", std::nullopt));
    }
    std::uint64_t number;
    {
      std::lock_guard lock(mutex);
      // Makes the ids of each answer distinct: the first gets call_1 and resp_mock_1. An answer
      // that then fails with fail_code uses up a number as well.
      number = ++responses;
    }
    Plan plan = plan_for(**body, number);
    if (plan.fail_code) {
      co_return co_await reply(
          stream, version, keep, *plan.fail_code,
          error_body("mock provider: failing with HTTP " + std::to_string(*plan.fail_code) + " on purpose",
                     "server_error", std::nullopt));
    }
    co_return co_await stream_response(stream, plan, number);
  }

  std::pair<int, std::string> refresh_reply(const std::string& body) {
    std::lock_guard lock(mutex);
    // With an expected token set, a body that is not JSON or carries another refreshToken gets
    // 401. Without one the body is not looked at.
    if (expected_refresh) {
      auto parsed = json::parse(body);
      if (!parsed || string_of((*parsed)->find("refreshToken")) != *expected_refresh)
        return {401, R"({"error":"Your session has ended. Please sign in again."})"};
    }
    return {refresh_status, refresh_body};
  }

  // Writes the events of one answer as a chunked stream; false when the
  // client went away.
  asio::awaitable<bool> stream_response(beast::tcp_stream& stream, const Plan& plan, std::uint64_t number) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Takes its text by value. An awaitable starts only when it is awaited, by which time the
    // string made inside emit is gone, so a reference parameter would dangle.
    auto send = [&](std::string data) -> asio::awaitable<bool> {
      auto [ec, n] =
          co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    };
    if (!co_await send(head)) co_return false;
    // Not a coroutine itself: it builds the event at once and hands back send's awaitable. Each
    // result has to be awaited before the next emit, or the events would not go out in order.
    auto emit = [&](std::string_view type, const std::function<void(json::Writer&)>& members) {
      return send(chunk(event(type, members)));
    };
    const std::string response_id = "resp_mock_" + std::to_string(number);

    if (!co_await emit("response.created", [&](json::Writer& w) {
          w.key("response");
          w.begin_object();
          w.key("id");
          w.string(response_id);
          w.key("object");
          w.string("response");
          w.key("status");
          w.string("in_progress");
          w.key("output");
          w.begin_array();
          w.end_array();
          w.end_object();
        }))
      co_return false;

    // Comes before reasoning, tool call and text, so none of them is sent. The stream still ends
    // with the closing chunk: the client gets a complete HTTP answer that reports a failure, not a
    // broken connection.
    if (plan.fail_stream) {
      if (!co_await emit("response.failed", [&](json::Writer& w) {
            w.key("response");
            w.begin_object();
            w.key("id");
            w.string(response_id);
            w.key("status");
            w.string("failed");
            w.key("error");
            w.begin_object();
            w.key("code");
            w.string("server_error");
            w.key("message");
            w.string("mock provider: stream failed on purpose");
            w.end_object();
            w.end_object();
          }))
        co_return false;
      co_return co_await send(chunk(""));
    }

    // Position of the current item in the output. The tool call or message gets 0, or 1 when a
    // reasoning item has taken 0.
    std::uint64_t index = 0;
    if (plan.reason) {
      const std::string id = "rs_mock_" + std::to_string(number);
      const std::string summary = "Thinking about the request.";
      auto reasoning_item = [&](json::Writer& w, bool done) {
        w.key("item");
        w.begin_object();
        w.key("type");
        w.string("reasoning");
        w.key("id");
        w.string(id);
        w.key("summary");
        w.begin_array();
        // The item is announced with an empty summary and repeated with the full text once the
        // deltas are out.
        if (done) {
          w.begin_object();
          w.key("type");
          w.string("summary_text");
          w.key("text");
          w.string(summary);
          w.end_object();
        }
        w.end_array();
        w.end_object();
      };
      if (!co_await emit("response.output_item.added", [&](json::Writer& w) {
            w.key("output_index");
            w.unsigned_integer(index);
            reasoning_item(w, false);
          }))
        co_return false;
      if (!co_await emit("response.reasoning_summary_part.added", [&](json::Writer& w) {
            write_indexes(w, id, index);
            w.key("summary_index");
            w.unsigned_integer(0);
            w.key("part");
            w.begin_object();
            w.key("type");
            w.string("summary_text");
            w.key("text");
            w.string("");
            w.end_object();
          }))
        co_return false;
      // The summary has 27 characters, so pieces of 8 make four deltas, of 8, 8, 8 and 3
      // characters.
      for (const auto& delta : chunks(summary, 8)) {
        if (!co_await emit("response.reasoning_summary_text.delta", [&](json::Writer& w) {
              write_indexes(w, id, index);
              w.key("summary_index");
              w.unsigned_integer(0);
              w.key("delta");
              w.string(delta);
            }))
          co_return false;
      }
      if (!co_await emit("response.output_item.done", [&](json::Writer& w) {
            w.key("output_index");
            w.unsigned_integer(index);
            reasoning_item(w, true);
          }))
        co_return false;
      ++index;
    }

    // Shared by the tool and text endings. The input count is a fixed 100 whatever the request
    // holds; only the output count varies.
    auto completed = [&](std::uint64_t output_tokens) {
      return emit("response.completed", [&](json::Writer& w) {
        w.key("response");
        w.begin_object();
        w.key("id");
        w.string(response_id);
        w.key("status");
        w.string("completed");
        write_usage(w, 100, output_tokens);
        w.end_object();
      });
    };

    // A tool call is the last item of its answer: no message follows, so plan.text and plan.slow
    // have no effect here.
    if (plan.tool_call) {
      const std::string id = "fc_mock_" + std::to_string(number);
      if (!co_await emit("response.output_item.added", [&](json::Writer& w) {
            w.key("output_index");
            w.unsigned_integer(index);
            w.key("item");
            write_tool_item(w, *plan.tool_call, id, "in_progress");
          }))
        co_return false;
      if (!co_await emit("response.output_item.done", [&](json::Writer& w) {
            w.key("output_index");
            w.unsigned_integer(index);
            w.key("item");
            write_tool_item(w, *plan.tool_call, id, "completed");
          }))
        co_return false;
      if (!co_await completed(20)) co_return false;
      co_return co_await send(chunk(""));
    }

    const std::string id = "msg_mock_" + std::to_string(number);
    // The pointer also selects the state: null gives an in_progress item with empty content, a
    // text gives the completed item that holds it.
    auto message_item = [&](json::Writer& w, const std::string* full) {
      w.key("item");
      w.begin_object();
      w.key("type");
      w.string("message");
      w.key("id");
      w.string(id);
      w.key("role");
      w.string("assistant");
      w.key("status");
      w.string(full ? "completed" : "in_progress");
      w.key("content");
      w.begin_array();
      if (full) write_text_part(w, *full);
      w.end_array();
      w.end_object();
    };
    if (!co_await emit("response.output_item.added", [&](json::Writer& w) {
          w.key("output_index");
          w.unsigned_integer(index);
          message_item(w, nullptr);
        }))
      co_return false;
    auto part_event = [&](std::string_view type, std::string_view text) {
      return emit(type, [&, text](json::Writer& w) {
        write_indexes(w, id, index);
        w.key("content_index");
        w.unsigned_integer(0);
        w.key("part");
        write_text_part(w, text);
      });
    };
    if (!co_await part_event("response.content_part.added", "")) co_return false;

    std::vector<std::string> deltas;
    if (plan.slow) {
      for (int i = 1; i <= kSlowDeltas; ++i) deltas.push_back("tick " + std::to_string(i) + ". ");
    } else {
      deltas = chunks(plan.text, 12);
    }
    asio::steady_timer timer(stream.get_executor());
    // Collects what was really sent, so that the closing events repeat exactly the text of the
    // deltas; for a slow answer that is the ticks, not plan.text.
    std::string full;
    for (const auto& delta : deltas) {
      full += delta;
      // A failed write is how a client that hung up is noticed, so a slow answer stops at the next
      // delta after that and is logged as broken off.
      if (!co_await emit("response.output_text.delta", [&](json::Writer& w) {
            write_indexes(w, id, index);
            w.key("content_index");
            w.unsigned_integer(0);
            w.key("delta");
            w.string(delta);
          }))
        co_return false;
      if (plan.slow) {
        timer.expires_after(kSlowPause);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (!co_await emit("response.output_text.done", [&](json::Writer& w) {
          write_indexes(w, id, index);
          w.key("content_index");
          w.unsigned_integer(0);
          w.key("text");
          w.string(full);
        }))
      co_return false;
    if (!co_await part_event("response.content_part.done", full)) co_return false;
    if (!co_await emit("response.output_item.done", [&](json::Writer& w) {
          w.key("output_index");
          w.unsigned_integer(index);
          message_item(w, &full);
        }))
      co_return false;
    // A rough count of four bytes to a token, but at least 1. The message hi gets a greeting of 38
    // bytes, and 38 >> 2 is 9.
    if (!co_await completed(std::max<std::uint64_t>(1, full.size() >> 2))) co_return false;
    co_return co_await send(chunk(""));
  }
};

ModelProvider::ModelProvider() : inner_(std::make_shared<Inner>()) {}

ModelProvider::~ModelProvider() {
  // Without a start there is no thread or acceptor to take down.
  if (!inner_->io) return;
  inner_->io->stop();
  // The thread reaches this object through a raw pointer, so it has to end before the members it
  // uses are destroyed.
  if (inner_->thread.joinable()) inner_->thread.join();
  // The tasks still waiting go with the io_context, which outlives the
  // acceptor they refer to only by then.
  inner_->acceptor.reset();
  inner_->io.reset();
}

void ModelProvider::start() {
  if (inner_->io) throw std::logic_error("the model provider runs already");
  // The argument tells Asio that one thread will run this context, which is the single thread
  // started below.
  inner_->io.emplace(1);
  // Port 0 lets the system choose a free one, which the next line reads back. The acceptor listens
  // from here on, so a client may connect as soon as start returns, even if the thread has not run
  // yet.
  inner_->acceptor.emplace(*inner_->io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  inner_->port = inner_->acceptor->local_endpoint().port();
  asio::co_spawn(*inner_->io, inner_->accept_loop(), asio::detached);
  inner_->thread = std::thread([inner = inner_.get()] {
    // Keeps run() from returning if there is ever nothing pending; the destructor's stop() ends it
    // all the same.
    auto work = asio::make_work_guard(*inner->io);
    inner->io->run();
  });
}

std::uint16_t ModelProvider::port() const {
  return inner_->port;
}

std::string ModelProvider::base_url() const {
  return web_url() + std::string(kModelPrefix);
}

std::string ModelProvider::web_url() const {
  return "http://127.0.0.1:" + std::to_string(inner_->port);
}

std::vector<ProviderRequest> ModelProvider::requests() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->requests;
}

std::vector<ProviderRequest> ModelProvider::requests_to(std::string_view suffix) const {
  std::lock_guard lock(inner_->mutex);
  std::vector<ProviderRequest> out;
  for (const auto& request : inner_->requests) {
    // Compares the path without its query, which serve has split off, so /models also finds a
    // request made with parameters.
    if (request.path.ends_with(suffix)) out.push_back(request);
  }
  return out;
}

std::string ModelProvider::log() const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::lock_guard lock(inner_->mutex);
  std::string out;
  for (const auto& l : inner_->log) {
    // A finished line reads, for example, "12 ms: GET /api/inference/v1/models; answered whole at
    // 13 ms". Both times are measured from the same origin, so their difference is how long the
    // answer took.
    out += std::to_string(duration_cast<milliseconds>(l.arrived).count()) + " ms: " + l.asked;
    if (!l.answered)
      out += "; not answered yet";
    else
      out += std::string(l.whole ? "; answered whole" : "; the answer broke off") + " at " +
             std::to_string(duration_cast<milliseconds>(*l.answered).count()) + " ms";
    out += "\n";
  }
  return out;
}

bool ModelProvider::wait_for_requests(std::string_view suffix, std::size_t count,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(inner_->mutex);
  // Counts every recorded request, also those from before the call, so count is a total and not a
  // number of new ones. The lock is released while waiting, and false means the limit passed
  // first.
  return inner_->arrived.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(inner_->requests.begin(), inner_->requests.end(),
                                                  [&](const auto& r) { return r.path.ends_with(suffix); })) >=
           count;
  });
}

void ModelProvider::require_bearer(std::optional<std::string> token) {
  std::lock_guard lock(inner_->mutex);
  // nullopt turns the token check in answer off again; a change applies from the next request
  // checked.
  inner_->bearer = std::move(token);
}

void ModelProvider::set_token(std::string access_token, std::string refresh_token) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("accessToken");
  w.string(access_token);
  w.key("refreshToken");
  w.string(refresh_token);
  w.end_object();
  // This call takes the lock itself, so locking here as well would deadlock. The required bearer
  // token and the expected refresh token stay as they were; a test that rotates tokens sets those
  // separately.
  set_refresh_reply(200, std::move(body));
}

void ModelProvider::expect_refresh_token(std::optional<std::string> refresh_token) {
  std::lock_guard lock(inner_->mutex);
  inner_->expected_refresh = std::move(refresh_token);
}

void ModelProvider::set_refresh_reply(int status, std::string body) {
  std::lock_guard lock(inner_->mutex);
  inner_->refresh_status = status;
  inner_->refresh_body = std::move(body);
}

void ModelProvider::set_web_reply_for(std::string method, std::string path, int status, std::string body) {
  std::lock_guard lock(inner_->mutex);
  // The method and path joined by one space must match the key that answer builds. An earlier
  // reply for the same pair is replaced, and there is no delay.
  inner_->web_replies.insert_or_assign(method + " " + path, Inner::WebReply{status, std::move(body), {}});
}

void ModelProvider::set_web_reply(std::string path, int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(inner_->mutex);
  // The bare path as key makes this reply answer GET only, and a reply set for GET through
  // set_web_reply_for goes before it. The query is not part of the path looked up, so a path given
  // with one would not match.
  inner_->web_replies.insert_or_assign(std::move(path), Inner::WebReply{status, std::move(body), delay});
}

}  // namespace tavik::testing
