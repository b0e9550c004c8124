/*
 * Drives the loopback model provider over real HTTP and checks its status codes, event streams and
 * record of requests. Most checks take one path: request_body builds the JSON, post sends it and
 * waits for the whole answer, events_of splits the stream, and types_of, item_done and text_of
 * pick out what is compared. The fixture starts a provider before each test body, so settings and
 * recorded requests do not carry over between tests. The last test instead spawns the Codex app
 * server through Child, talks to it in JSON lines, and compares what it reports with what the
 * provider recorded.
 */
#include "support/model_provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "support/temp_dir.hpp"

// Declared at global scope because it names the C library's variable; the same line inside the
// namespaces below would declare a different one.
extern char** environ;

namespace tavik::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// An answer read to its end. The content type is empty when the header is absent.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends one POST on a connection of its own and blocks until the answer is complete. A streamed
// answer therefore comes back as one body: the order of its events can be checked, but not their
// timing. Connection and read errors are thrown as exceptions, which fail the test.
Reply post(const ModelProvider& provider, std::string_view path, std::string body,
           std::optional<std::string> authorization = std::nullopt) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), provider.port()));
  stream.expires_after(std::chrono::seconds(30));
  // The 11 is Beast's notation for HTTP/1.1.
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, path, 11);
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::content_type, "application/json");
  if (authorization) request.set(bhttp::field::authorization, *authorization);
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  // Reading into a parser instead of a plain response allows the body limit to be raised, here to
  // 64 MiB; a body beyond the limit makes the read fail.
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(stream, buffer, parser);
  auto response = parser.release();
  return {static_cast<int>(response.result_int()), std::string(response[bhttp::field::content_type]),
          response.body()};
}

// One server-sent event: its name from the "event:" line and its parsed "data:" JSON.
struct Event {
  std::string type;
  json::Value data;
};

// The server-sent events of a stream, each event's name checked against the
// "type" its data carries.
std::vector<Event> events_of(std::string_view body) {
  std::vector<Event> out;
  std::size_t start = 0;
  // Blocks are separated by a blank line. A last block without one runs to the end of the body;
  // start then lands past the size and the loop ends.
  while (start < body.size()) {
    auto end = body.find("\n\n", start);
    if (end == std::string_view::npos) end = body.size();
    auto block = body.substr(start, end - start);
    start = end + 2;
    if (block.empty()) continue;
    auto newline = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: ")) << block;
    EXPECT_NE(newline, std::string_view::npos) << block;
    // "event: " is 7 characters and "data: " is 6. For "event: response.created" the newline is at
    // 23, so the name is the 16 characters from position 7. Everything after that newline is taken
    // as a single data line.
    auto name = block.substr(7, newline - 7);
    auto data = block.substr(newline + 1);
    EXPECT_TRUE(data.starts_with("data: ")) << block;
    auto parsed = json::parse(data.substr(6));
    EXPECT_TRUE(parsed.has_value()) << data;
    // Data that does not parse has already failed the expectation above; skipping it lets the
    // remaining events still be checked.
    if (!parsed) continue;
    EXPECT_EQ((*parsed)->find("type")->as_string(), name);
    out.push_back({std::string(name), *parsed});
  }
  return out;
}

// Reduces a stream to its event names, so that a whole sequence can be compared at once and a
// mismatch prints both lists.
std::vector<std::string> types_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

// Gives "" for a missing node as well as for one that is not a string, so an absent field shows up
// as a failed comparison and not as a null dereference. Comparing with "" therefore cannot tell an
// absent field from an empty one.
std::string text_of(const json::Node* node) {
  return node && node->is_string() ? std::string(node->as_string()) : "";
}

// A Responses request body: one user message, then the given extra input
// items (JSON texts), with the given tools.
std::string request_body(std::string_view user, std::string_view extra_items = "",
                         std::string_view tools = "[]") {
  // append_string writes the surrounding quotes too, which is why the template stops right after
  // "text": and adds none.
  std::string quoted;
  json::append_string(quoted, user);
  std::string body =
      R"({"model":"mock/model-a","stream":true,"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":)" +
      quoted + "}]}";
  // The extra items go after the user message, so the last of them is the newest input item.
  // Several items must arrive already joined by commas, as they are pasted in unchanged.
  if (!extra_items.empty()) body += "," + std::string(extra_items);
  body += "],\"tools\":" + std::string(tools) + "}";
  return body;
}

// The item of the first finished output, or null when none finished. In a stream with reasoning
// that is the reasoning item, not the message. The node belongs to the events' data, so the vector
// has to be kept in a variable while the pointer is used.
const json::Node* item_done(const std::vector<Event>& events) {
  for (const auto& e : events) {
    if (e.type == "response.output_item.done") return e.data->find("item");
  }
  return nullptr;
}

// GoogleTest constructs a new fixture object for each test, which gives each one its own provider,
// port and request list.
class ModelProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { provider.start(); }
  ModelProvider provider;
};

// Pins the order of events for a plain text answer: three that open the message, one or more
// deltas, and four that close it.
TEST_F(ModelProviderTest, PlainAnswerStreamsTheWholeMessageSequence) {
  auto reply = post(provider, "/api/inference/v1/responses", request_body("say hi"), "Bearer tok-1");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/event-stream");
  auto events = events_of(reply.body);
  auto types = types_of(events);
  // Three opening events, at least one delta and four closing ones make 8. Stopping here on fewer
  // also keeps the fixed indexes and the "end() - 4" below in range.
  ASSERT_GE(types.size(), 8u);
  EXPECT_EQ(types.front(), "response.created");
  EXPECT_EQ(types[1], "response.output_item.added");
  EXPECT_EQ(types[2], "response.content_part.added");
  const std::vector<std::string> tail = {"response.output_text.done", "response.content_part.done",
                                         "response.output_item.done", "response.completed"};
  EXPECT_EQ(std::vector<std::string>(types.end() - 4, types.end()), tail);
  std::string deltas;
  // Writing i + 4 < size avoids subtracting from an unsigned size. With exactly 8 events only
  // index 3 is visited, the single delta.
  for (std::size_t i = 3; i + 4 < types.size(); ++i) {
    EXPECT_EQ(types[i], "response.output_text.delta");
    deltas += text_of(events[i].data->find("delta"));
  }
  const std::string want = "Hello from mock provider. You said: say hi";
  EXPECT_EQ(deltas, want);
  // The fourth event from the end is response.output_text.done. It repeats the full text, as does
  // the finished item, and both must equal the joined deltas.
  EXPECT_EQ(text_of(events[types.size() - 4].data->find("text")), want);
  const auto* item = item_done(events);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(text_of(item->find("role")), "assistant");
  EXPECT_EQ(text_of(item->find("content")->items()[0].find("text")), want);
  // The token counts themselves are left open; only their sum has to agree.
  const auto* usage = events.back().data->find("response")->find("usage");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->find("total_tokens")->as_unsigned(),
            usage->find("input_tokens")->as_unsigned() + usage->find("output_tokens")->as_unsigned());

  // The record must hold the request as sent: the header value unaltered, the body byte for byte.
  auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/inference/v1/responses");
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[0].body, request_body("say hi"));
}

TEST_F(ModelProviderTest, ReasoningSummaryComesBeforeTheAnswer) {
  auto reply = post(provider, "/api/inference/v1/responses", request_body("think [[reason]]"));
  ASSERT_EQ(reply.status, 200);
  auto events = events_of(reply.body);
  auto types = types_of(events);
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types[1], "response.output_item.added");
  EXPECT_EQ(text_of(events[1].data->find("item")->find("type")), "reasoning");
  EXPECT_EQ(types[2], "response.reasoning_summary_part.added");
  std::string summary;
  // Deltas start at index 3, after created, item added and summary part added. The loop leaves i
  // on the first event that is not a summary delta, which must be the end of the reasoning item.
  std::size_t i = 3;
  for (; i < types.size() && types[i] == "response.reasoning_summary_text.delta"; ++i)
    summary += text_of(events[i].data->find("delta"));
  ASSERT_LT(i, types.size());
  EXPECT_EQ(types[i], "response.output_item.done");
  const auto* done = events[i].data->find("item");
  EXPECT_EQ(text_of(done->find("summary")->items()[0].find("text")), summary);
  EXPECT_FALSE(summary.empty());
  // Then the message, at the next output index.
  EXPECT_EQ(events[i + 1].data->find("output_index")->as_unsigned(), 1u);
  EXPECT_EQ(types.back(), "response.completed");
}

// Sends one marker per case and checks that the call takes the name and argument shape of the tool
// on offer. A call is a single item without deltas, so the stream has exactly four events.
TEST_F(ModelProviderTest, ToolCallsFollowTheOfferedTools) {
  const std::string patch =
      "*** Begin Patch\n*** Add File: mock-file.txt\n+written by the mock provider\n*** End Patch\n";
  // The same patch as a JSON string, for the case where apply_patch is a function and the text
  // sits inside its arguments. A custom tool gets the raw text as its input.
  std::string patch_json;
  json::append_string(patch_json, patch);
  // payload_key names the item field that holds the call's content: "arguments" for a function,
  // "input" for a custom tool. An empty name_space means that the item carries no namespace text.
  struct Case {
    std::string prompt;
    std::string tools;
    std::string type, name, payload_key, payload, name_space;
  };
  // Spaces around a command are dropped: "[[run: echo hi && ls ]]" yields "echo hi && ls". With no
  // tools offered, a run marker still produces a call of "shell", whose command is an argument
  // list. An mcp marker without JSON sends "{}". For a namespace tool the short name and the
  // namespace are reported apart; for a flat one the full name "mcp__peers__echo" is kept.
  const Case cases[] = {
      {"[[run: echo hi && ls ]]", R"([{"type":"function","name":"exec_command"}])", "function_call",
       "exec_command", "arguments", R"({"cmd":"echo hi && ls"})", ""},
      {"[[run: pwd]]", R"([{"type":"function","name":"shell_command"}])", "function_call", "shell_command",
       "arguments", R"({"command":"pwd"})", ""},
      {"[[run: pwd]]", "[]", "function_call", "shell", "arguments", R"({"command":["bash","-lc","pwd"]})",
       ""},
      {"[[patch]]", R"([{"type":"custom","name":"apply_patch"}])", "custom_tool_call", "apply_patch", "input",
       patch, ""},
      {"[[patch]]", R"([{"type":"function","name":"apply_patch"}])", "function_call", "apply_patch",
       "arguments", "{\"input\":" + patch_json + "}", ""},
      {R"([[mcp: echo {"text":"x"}]])",
       R"([{"type":"namespace","name":"mcp__peers","tools":[{"type":"function","name":"echo"}]}])",
       "function_call", "echo", "arguments", R"({"text":"x"})", "mcp__peers"},
      {"[[mcp: echo]]", R"([{"type":"function","name":"mcp__peers__echo"}])", "function_call",
       "mcp__peers__echo", "arguments", "{}", ""},
  };
  // The prompt is attached to each expectation because the cases share these lines, and a failure
  // would not otherwise show which one it came from.
  for (const auto& c : cases) {
    auto reply =
        post(provider, "/api/inference/v1/responses", request_body("do it " + c.prompt, "", c.tools));
    ASSERT_EQ(reply.status, 200) << c.prompt;
    auto events = events_of(reply.body);
    auto types = types_of(events);
    EXPECT_EQ(types, (std::vector<std::string>{"response.created", "response.output_item.added",
                                               "response.output_item.done", "response.completed"}))
        << c.prompt;
    const auto* item = item_done(events);
    ASSERT_NE(item, nullptr) << c.prompt;
    EXPECT_EQ(text_of(item->find("type")), c.type) << c.prompt;
    EXPECT_EQ(text_of(item->find("name")), c.name) << c.prompt;
    EXPECT_EQ(text_of(item->find(c.payload_key)), c.payload) << c.prompt;
    EXPECT_EQ(text_of(item->find("namespace")), c.name_space) << c.prompt;
    EXPECT_TRUE(text_of(item->find("call_id")).starts_with("call_")) << c.prompt;
  }
}

// A model calls only the tools a request offers: an MCP tool the agent has
// not listed (its server is still starting, or failed) is answered in words.
TEST_F(ModelProviderTest, AnMcpToolNotOfferedIsAnsweredInWords) {
  // Near misses as well as an empty list: "mcp__peers__echo_twice" contains "echo" but does not
  // end in "__echo", and the namespace holds only a tool of another name. Neither may be called.
  const char* offered[] = {
      "[]",
      R"([{"type":"function","name":"exec_command"},{"type":"function","name":"mcp__peers__echo_twice"}])",
      R"([{"type":"namespace","name":"mcp__peers","tools":[{"type":"function","name":"other"}]}])",
  };
  for (const char* tools : offered) {
    auto reply = post(provider, "/api/inference/v1/responses",
                      request_body(R"(do it [[mcp: echo {"text":"x"}]])", "", tools));
    ASSERT_EQ(reply.status, 200) << tools;
    auto events = events_of(reply.body);
    const auto* item = item_done(events);
    ASSERT_NE(item, nullptr) << tools;
    EXPECT_EQ(text_of(item->find("type")), "message") << tools;
    EXPECT_EQ(text_of(item->find("content")->items()[0].find("text")), "mock provider: no offered tool is named echo")
        << tools;
  }
}

TEST_F(ModelProviderTest, ToolOutputGetsTheFinalText) {
  // The same output in three shapes: a plain string, an object with "content", and a list of text
  // parts that are joined. The first also shows that runs of white space become one space and that
  // trailing white space is dropped, since all three must give the same sentence.
  const char* outputs[] = {
      R"({"type":"function_call_output","call_id":"call_1","output":"first line\n  second\tline\n"})",
      R"({"type":"custom_tool_call_output","call_id":"call_1","output":{"content":"first line second line"}})",
      R"({"type":"function_call_output","call_id":"call_1","output":[{"type":"input_text","text":"first line "},{"type":"input_text","text":"second line"}]})",
  };
  for (const char* output : outputs) {
    // The user message still contains the run marker, but the newest item is the tool's output.
    // The output has to win, or each tool result would lead to another call and a turn would not
    // end.
    auto reply =
        post(provider, "/api/inference/v1/responses",
             request_body(
                 "[[run: ls]]",
                 R"({"type":"function_call","name":"exec_command","call_id":"call_1","arguments":"{}"},)" +
                     std::string(output)));
    ASSERT_EQ(reply.status, 200);
    auto events = events_of(reply.body);
    const auto* item = item_done(events);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(text_of(item->find("type")), "message") << output;
    EXPECT_EQ(text_of(item->find("content")->items()[0].find("text")),
              "Tool finished. Output: first line second line")
        << output;
  }
}

TEST_F(ModelProviderTest, FailuresAnswerWithTheirStatus) {
  for (int code : {400, 401, 429, 500}) {
    auto reply = post(provider, "/api/inference/v1/responses",
                      request_body("x [[fail:" + std::to_string(code) + "]]"));
    EXPECT_EQ(reply.status, code);
    auto body = json::parse(reply.body);
    ASSERT_TRUE(body.has_value()) << reply.body;
    // The error message must contain the code, so that "[[fail:429]]" can be recognised from the
    // text alone.
    EXPECT_NE(text_of((*body)->find("error")->find("message")).find(std::to_string(code)), std::string::npos);
  }
  // The status line goes out before the stream breaks off, so this failure arrives with 200 and is
  // visible only in the events.
  auto failed = post(provider, "/api/inference/v1/responses", request_body("x [[failstream]]"));
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(types_of(events_of(failed.body)),
            (std::vector<std::string>{"response.created", "response.failed"}));

  // Without any marker, an unknown path gives 404 and a body that is not JSON gives 400.
  EXPECT_EQ(post(provider, "/api/inference/v1/nowhere", "{}").status, 404);
  EXPECT_EQ(post(provider, "/api/inference/v1/responses", "not json").status, 400);
}

// A wrong token and a missing header are both refused once a token is required. Refused requests
// are recorded too, which is why three are counted at the end.
TEST_F(ModelProviderTest, RequiredBearerRefusesOtherTokens) {
  provider.require_bearer("right");
  EXPECT_EQ(post(provider, "/api/inference/v1/responses", request_body("a"), "Bearer wrong").status, 401);
  EXPECT_EQ(post(provider, "/api/inference/v1/responses", request_body("a")).status, 401);
  EXPECT_EQ(post(provider, "/api/inference/v1/responses", request_body("a"), "Bearer right").status, 200);
  EXPECT_EQ(provider.requests_to("/responses").size(), 3u);
}

TEST_F(ModelProviderTest, TokenRefreshAnswersAsConfigured) {
  const std::string path = "/api/auth/desktop-refresh";
  EXPECT_EQ(post(provider, path, R"({"refreshToken":"r1"})").status, 503);

  // With a token set and no expected refresh token, any refresh token is accepted. The body is
  // compared as text, so the order of its two keys matters.
  provider.set_token("access-2", "refresh-2");
  auto ok = post(provider, path, R"({"refreshToken":"r1"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"accessToken":"access-2","refreshToken":"refresh-2"})");

  // From here the sent token is compared: "r1" passes, while another token and a body that cannot
  // be read both get 401.
  provider.expect_refresh_token("r1");
  EXPECT_EQ(post(provider, path, R"({"refreshToken":"r1"})").status, 200);
  EXPECT_EQ(post(provider, path, R"({"refreshToken":"stale"})").status, 401);
  EXPECT_EQ(post(provider, path, "garbage").status, 401);

  // A fixed reply takes precedence over the token and the check: the "r1" that was just answered
  // with 200 now gets 429.
  provider.set_refresh_reply(429, R"({"error":"slow down"})");
  auto busy = post(provider, path, R"({"refreshToken":"r1"})");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"error":"slow down"})");

  // Six refreshes were sent above: one answered 503, two 200, two 401 and one 429. Index 1 is the
  // first one after set_token.
  auto seen = provider.requests_to(path);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1].body, R"({"refreshToken":"r1"})");
  // Six have already arrived, so a limit of zero is enough. A seventh never comes, so the second
  // wait has to run out and return false.
  EXPECT_TRUE(provider.wait_for_requests(path, 6, std::chrono::milliseconds(0)));
  EXPECT_FALSE(provider.wait_for_requests(path, 7, std::chrono::milliseconds(10)));
}

// Leaves in the middle of a slow answer by closing the connection at the end of the inner block,
// then checks that a new request is still answered.
TEST_F(ModelProviderTest, SlowAnswerStopsWhenTheClientLeaves) {
  {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), provider.port()));
    bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/api/inference/v1/responses", 11);
    request.set(bhttp::field::host, "127.0.0.1");
    request.body() = request_body("count [[slow]]");
    request.prepare_payload();
    bhttp::write(stream, request);
    // The head and the first events arrive at once; then the client leaves.
    std::string got;
    char buffer[4096];
    stream.expires_after(std::chrono::seconds(10));
    // Looks at the raw bytes as they arrive, because post would wait for the whole answer. The
    // text can be split over several reads, so the search covers everything received so far. The
    // dot and space keep "tick 1. " from matching "tick 10. ".
    while (got.find("tick 1. ") == std::string::npos)
      got.append(buffer, stream.read_some(asio::buffer(buffer)));
    EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  }
  // The provider keeps serving others.
  EXPECT_EQ(post(provider, "/api/inference/v1/responses", request_body("next")).status, 200);
}

// ---- The real Codex app server against the provider ----

// A child process with pipes to its standard input and output.
class Child {
 public:
  // Starts argv[0], which must be a path because posix_spawn does not search PATH. Throws when the
  // pipes or the process cannot be created.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& cwd, const std::filesystem::path& err_file) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends themselves out of the child. Holding a copy of in[1], it
    // would never see the end of its own input. The duplicates made on descriptors 0 and 1 do not
    // inherit the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Errors go to a file and not to a pipe, so nobody has to drain them while the child runs. The
    // actions are carried out in the order added: a relative err_file is resolved before the
    // directory changes.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new process group whose id is the child's pid, which lets the destructor
    // signal the child together with what it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // The pointers refer to the strings in argv and env, which outlive the spawn call. Both arrays
    // must end with a null pointer.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in this process by now. If out[1] stayed open here, reading out_
    // would never report the end of the output.
    in_ = in[1];
    out_ = out[0];
    // posix_spawn returns the error number instead of setting errno, so anything but 0 is a
    // failure.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn failed");
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (in_ >= 0) ::close(in_);
    // A negative pid addresses the whole process group, so tools the child started in its group go
    // too; waitpid then reaps the child. The check matters because a pid of 0 would signal this
    // process's own group.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Adds the newline that ends a message and blocks until all of it is written. A write may take
  // only part of the data, so the rest is tried again; an interrupted write is repeated.
  void send(std::string line) {
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
      auto n = ::write(in_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("write to the child failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line of output, or nothing once `deadline` passed or the output ended.
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Buffered lines are handed out first, even after the deadline. If one read brings "a\nb",
      // "a" is returned and "b" stays in pending_ until its newline arrives.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return out;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the top, where the time left is computed
      // anew and decides whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      auto n = ::read(out_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // At the end of the output, an unfinished last line is not returned.
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

using tavik::testing::CacheDir;

// One model for the catalogue file, as JSON. The slug is inserted without escaping, so it must
// contain no quotes or backslashes, and it has to equal the model named when the thread starts.
std::string catalogue_entry(std::string_view slug) {
  return R"({"slug":")" + std::string(slug) +
         R"(","display_name":"Mock A","description":"Mock A","default_reasoning_level":"medium",)"
         R"("supported_reasoning_levels":[{"effort":"low","description":"Fast"},{"effort":"medium","description":"Balanced"}],)"
         R"("shell_type":"unified_exec","visibility":"list","supported_in_api":true,"priority":1,)"
         R"("availability_nux":null,"upgrade":null,"model_messages":{"instructions_template":"You are a coding agent."},)"
         R"("supports_reasoning_summary_parameter":true,"default_reasoning_summary":"auto","support_verbosity":false,)"
         R"("default_verbosity":null,"apply_patch_tool_type":"freeform","truncation_policy":{"mode":"tokens","limit":10000},)"
         R"("supports_parallel_tool_calls":true,"context_window":272000,"max_context_window":272000,)"
         R"("auto_compact_token_limit":null,"effective_context_window_percent":95,"experimental_supported_tools":[],)"
         R"("input_modalities":["text","image"],"use_responses_lite":false,"tool_mode":"direct"})";
}

// Runs one whole turn: initialize, start a thread, start a turn, wait for its completion. It is
// skipped unless CODEX_EXECUTABLE names an existing file.
TEST_F(ModelProviderTest, RealCodexRunsATurnAgainstIt) {
  const char* codex = std::getenv("CODEX_EXECUTABLE");
  if (!codex || !std::filesystem::exists(codex)) GTEST_SKIP() << "CODEX_EXECUTABLE is not set or missing";
  CacheDir home;
  std::filesystem::create_directories(home.path() / "codex-home");
  std::filesystem::create_directories(home.path() / "work");
  const auto catalogue = home.path() / "catalogue.json";
  std::ofstream(catalogue) << R"({"models":[)" << catalogue_entry("mock/model-a") << "]}";
  provider.require_bearer("token-from-command");

  std::string base;
  json::append_string(base, provider.base_url());
  std::string catalogue_path;
  json::append_string(catalogue_path, catalogue.string());
  // The -c values are configuration overrides in TOML, where the JSON-quoted address and path also
  // serve as strings. The auth command merely echoes the token that require_bearer expects, so a
  // turn succeeds only if Codex ran the command and sent its output.
  const std::vector<std::string> argv = {
      codex,
      "app-server",
      "-c",
      "model_provider=\"vessik\"",
      "-c",
      "model_providers.vessik={name=\"Vessik\",base_url=" + base +
          ",wire_api=\"responses\",auth={command=\"/bin/"
          "echo\",args=[\"token-from-command\"],refresh_interval_ms=20000}}",
      "-c",
      "model_catalog_json=" + catalogue_path,
  };
  // Passes on this process's environment except for the four variables set below, so that each of
  // them occurs once and the user's own Codex home is not used.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("CODEX_HOME=") || entry.starts_with("RUST_BACKTRACE=") ||
        entry.starts_with("NO_COLOR=") || entry.starts_with("RUST_LOG="))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("CODEX_HOME=" + (home.path() / "codex-home").string());
  env.push_back("RUST_BACKTRACE=0");
  env.push_back("NO_COLOR=1");
  env.push_back("RUST_LOG=warn");
  // Declared after home, so it is destroyed first: the child is killed before the directory object
  // it works in goes away.
  Child child(argv, env, home.path() / "work", home.path() / "stderr.txt");
  auto stderr_text = [&] {
    std::ifstream in(home.path() / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // One deadline for the whole conversation, not one per wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads messages until one matches; the others are kept for inspection.
  std::vector<json::Value> seen;
  // Returns the first matching message, or nothing once the deadline passes or the output ends.
  // Lines that are not JSON are skipped.
  auto until = [&](const std::function<bool(const json::Node&)>& match) -> std::optional<json::Value> {
    while (auto line = child.line(deadline)) {
      auto message = json::parse(*line);
      if (!message) continue;
      seen.push_back(*message);
      // Requests from the app server (approvals and the like) are refused.
      if ((*message)->find("id") && (*message)->find("method")) {
        child.send(R"({"id":)" + json::to_text(*(*message)->find("id")) +
                   R"(,"error":{"code":-32601,"message":"not handled"}})");
      }
      if (match(**message)) return *message;
    }
    return std::nullopt;
  };
  // An answer has an id but no method. Without that check, a request from the server that happens
  // to use the same number would be taken for the answer.
  auto answer_to = [&](int id) {
    return until([id](const json::Node& m) {
      const auto* i = m.find("id");
      return !m.find("method") && i && i->is_integer() && i->as_unsigned() == static_cast<std::uint64_t>(id);
    });
  };

  child.send(
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tavik-test","title":"Tavik","version":"0.0.8"},"capabilities":{"experimentalApi":true}}})");
  auto init = answer_to(1);
  ASSERT_TRUE(init.has_value()) << stderr_text();
  ASSERT_NE((*init)->find("result"), nullptr) << json::to_text(**init);
  child.send(R"({"method":"initialized"})");

  std::string cwd;
  json::append_string(cwd, (home.path() / "work").string());
  child.send(R"({"id":2,"method":"thread/start","params":{"cwd":)" + cwd +
             R"(,"approvalPolicy":"never","sandbox":"danger-full-access","model":"mock/model-a"}})");
  auto thread = answer_to(2);
  ASSERT_TRUE(thread.has_value()) << stderr_text();
  const auto* result = (*thread)->find("result");
  ASSERT_NE(result, nullptr) << json::to_text(**thread);
  EXPECT_EQ(text_of(result->find("model")), "mock/model-a");
  const std::string thread_id = text_of(result->find("thread")->find("id"));

  std::string thread_json;
  json::append_string(thread_json, thread_id);
  child.send(
      R"({"id":3,"method":"turn/start","params":{"threadId":)" + thread_json +
      R"(,"input":[{"type":"text","text":"say hello [[reason]]"}],"model":"mock/model-a","effort":"low","summary":"auto"}})");
  auto completed = until([](const json::Node& m) { return text_of(m.find("method")) == "turn/completed"; });
  ASSERT_TRUE(completed.has_value()) << stderr_text();
  EXPECT_EQ(text_of((*completed)->find("params")->find("turn")->find("status")), "completed")
      << json::to_text(**completed);

  // The deltas arrived while waiting for turn/completed, so they are gathered from the kept
  // messages. The marker is part of the expected text because the provider repeats the user's
  // message unchanged.
  std::string deltas;
  bool reasoning = false;
  for (const auto& m : seen) {
    auto method = text_of(m->find("method"));
    if (method == "item/agentMessage/delta") deltas += text_of(m->find("params")->find("delta"));
    if (method == "item/reasoning/summaryTextDelta") reasoning = true;
  }
  EXPECT_EQ(deltas, "Hello from mock provider. You said: say hello [[reason]]");
  EXPECT_TRUE(reasoning);

  // Codex may send more than one model request, so only the first is checked, for its path and for
  // the token printed by the auth command.
  auto model_requests = provider.requests_to("/responses");
  ASSERT_FALSE(model_requests.empty());
  EXPECT_EQ(model_requests.front().path, "/api/inference/v1/responses");
  EXPECT_EQ(model_requests.front().authorization, "Bearer token-from-command");
}

}  // namespace
}  // namespace tavik::testing
