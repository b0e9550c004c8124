#include "harness/jsonrpc.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/run_on.hpp"
#include "json/json.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavik::harness {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A small agent speaking JSON-RPC on its standard streams. What it does for
// each message it reads is in the message's params: "notify" ticks to send,
// "deltas" to stream (runs of one item's text stretches "<item><n>," each
// padded with "pad" x's, and "mark" notifications between them),
// "write" lines and "hex" bytes to print as they are, a "done_file" to
// create once all that is written, an "answer" (result or error, the id
// written in the given form), "close_stdin", "exit". With
// --echo it first reports every line it read as a "raw" notification.
constexpr const char* kAgent = R"PY(
import json, os, sys, time
echo = "--echo" in sys.argv
def send(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()
for raw in sys.stdin.buffer:
    line = raw.decode("utf-8", "replace").rstrip("\n")
    if echo:
        send({"jsonrpc": "2.0", "method": "raw", "params": {"text": line}})
    try:
        msg = json.loads(line)
    except Exception:
        continue
    p = msg.get("params")
    if not isinstance(p, dict):
        continue
    for i in range(p.get("notify", 0)):
        sys.stdout.write('{"jsonrpc":"2.0","method":"tick","params":{"n":%d}}\n' % i)
    for d in p.get("deltas", []):
        if "mark" in d:
            sys.stdout.write('{"jsonrpc":"2.0","method":"mark","params":{"n":%d}}\n' % d["mark"])
            continue
        for k in range(d["count"]):
            params = {"threadId": "t", "itemId": d["item"], "contentIndex": d.get("index", 0),
                      "delta": "%s%d," % (d["item"], d.get("from", 0) + k) + "x" * d.get("pad", 0)}
            sys.stdout.write(json.dumps({"jsonrpc": "2.0", "method": d["method"], "params": params},
                                        separators=(",", ":")) + "\n")
    for text in p.get("write", []):
        sys.stdout.write(text + "\n")
    sys.stdout.flush()
    if "done_file" in p:
        open(p["done_file"], "w").close()
    if "hex" in p:
        sys.stdout.buffer.write(bytes.fromhex(p["hex"]))
        sys.stdout.buffer.flush()
    a = p.get("answer")
    if a is not None and "id" in msg:
        i = msg["id"]
        rid = {"int": i, "string": str(i), "plus": "+" + str(i), "float": float(i)}[a.get("form", "int")]
        body = {"jsonrpc": "2.0", "id": rid}
        if "error" in a:
            body["error"] = a["error"]
        if "result" in a:
            body["result"] = a["result"]
        send(body)
    if p.get("close_stdin"):
        os.close(0)
        send({"jsonrpc": "2.0", "method": "stdin_closed"})
        time.sleep(60)
    if "exit" in p:
        os._exit(p["exit"])
)PY";

std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

json::Value J(std::string_view text) { return *json::parse(text); }

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Params asking the agent to print `lines`, then to do what `more` says.
json::Value write_lines(const std::vector<std::string>& lines, std::string_view more = "") {
  std::string text = R"({"write":[)";
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "," : "") + json_string(lines[i]);
  text += "]";
  if (!more.empty()) text += std::string(",") + std::string(more);
  text += "}";
  return J(text);
}

// A running agent and the client over its pipes; killed and reaped at the end.
struct Agent {
  explicit Agent(asio::any_io_executor ex, bool echo = false, JoinedDeltas joined = {},
                 std::size_t held_limit = kHeldLimit) {
    signal(SIGPIPE, SIG_IGN);  // as the engine does: a closed pipe is an error, not the end
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string program = python();
    std::vector<std::string> args{program, "-c", kAgent};
    if (echo) args.emplace_back("--echo");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    auto conn = RpcClient::create(asio::posix::stream_descriptor(ex, to_child[1]),
                                  asio::posix::stream_descriptor(ex, from_child[0]), std::move(joined), held_limit);
    client.emplace(std::move(conn.client));
    stop.emplace(std::move(conn.stop));
    incoming = std::move(conn.incoming);
  }
  ~Agent() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  pid_t pid = -1;
  std::optional<RpcClient> client;
  std::optional<RpcStop> stop;
  async::Receiver<Incoming> incoming;
};

// The next message the agent started, waiting at most 10 s; none at the end
// of the queue (or when nothing came).
asio::awaitable<std::optional<Incoming>> next(async::Receiver<Incoming>& rx) {
  auto got = co_await async::within(rx.recv(), 10s);
  co_return got ? std::move(*got) : std::nullopt;
}

// The next notification other than the agent's echoes.
asio::awaitable<std::optional<Incoming>> next_unechoed(async::Receiver<Incoming>& rx) {
  for (;;) {
    auto in = co_await next(rx);
    if (!in) co_return in;
    auto* n = std::get_if<Incoming::Notification>(&in->value);
    if (!n || n->method != "raw") co_return in;
  }
}

std::string error_text(const HarnessResult<json::Value>& r) { return r ? "(no error)" : r.error().display(); }
std::string text_of(const HarnessResult<json::Value>& r) { return r ? json::to_text(**r) : r.error().display(); }

// ---------------------------------------------------------------------------

TEST(RpcClient, WritesMessagesWithIdsFromOneAndMembersInOrder) {
  testing::Runtime rt;
  Agent agent(rt.executor(), /*echo=*/true);
  auto lines = rt.run([](Agent& a) -> asio::awaitable<std::vector<std::string>> {
    auto first = a.client->request_now("first", json::Value());
    auto second = a.client->request_now("second", J(R"({"k":1})"));
    a.client->notify("note");
    a.client->notify("with", J(R"({"a":1})"));
    a.client->respond(J(R"("x")"), J("5"));
    a.client->respond_error(J("3"), -32601, "nope");
    std::vector<std::string> seen;
    while (seen.size() < 6) {
      auto in = co_await next(a.incoming);
      if (!in) break;
      if (auto* n = std::get_if<Incoming::Notification>(&in->value); n && n->method == "raw")
        seen.emplace_back(n->params->find("text")->as_string());
    }
    co_return seen;
  }(agent));
  const std::vector<std::string> want{
      R"({"jsonrpc":"2.0","id":1,"method":"first","params":null})",
      R"({"jsonrpc":"2.0","id":2,"method":"second","params":{"k":1}})",
      R"({"jsonrpc":"2.0","method":"note"})",
      R"({"jsonrpc":"2.0","method":"with","params":{"a":1}})",
      R"({"jsonrpc":"2.0","id":"x","result":5})",
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope"}})",
  };
  EXPECT_EQ(lines, want);
}

TEST(RpcClient, AnswersCompleteTheirRequestWhateverFormTheIdTakes) {
  testing::Runtime rt;
  Agent agent(rt.executor());
  for (std::string_view form : {"int", "string", "plus", "float"}) {
    auto params = J(fmt::format(R"({{"answer":{{"form":"{}","result":{{"form":"{}"}}}}}})", form, form));
    auto got = rt.run(agent.client->request("ask", params));
    EXPECT_EQ(text_of(got), fmt::format(R"({{"form":"{}"}})", form)) << form;
  }
}

TEST(RpcClient, ErrorAnswersBecomeProtocolErrorsNamingTheMethod) {
  struct Case {
    std::string_view answer;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"error":{"code":-32601,"message":"M"}})", "x: M (code -32601)"},
      {R"({"error":{"code":-32601,"message":"M","data":"D"}})", "x: M (code -32601): D"},
      {R"({"error":{"code":-32601,"message":"M","data":""}})", "x: M (code -32601)"},
      {R"({"error":{"code":-32601,"message":"M","data":{"a":[1]}}})", R"(x: M (code -32601): {"a":[1]})"},
      {R"({"error":{"message":"M","code":1.5}})", "x: M"},
      {R"({"error":{"code":4}})", R"(x: {"code":4})"},
      {R"({"error":"bare"})", R"(x: "bare")"},
      {R"({"result":1,"error":{"message":"both"}})", "x: both"},
  };
  testing::Runtime rt;
  Agent agent(rt.executor());
  for (const Case& c : cases) {
    auto got = rt.run(agent.client->request("x", J(fmt::format(R"({{"answer":{}}})", c.answer))));
    ASSERT_FALSE(got) << c.answer;
    EXPECT_EQ(got.error().kind, HarnessError::Kind::Protocol);
    EXPECT_EQ(got.error().text, c.want) << c.answer;
    EXPECT_EQ(got.error().display(), "harness protocol error: " + std::string(c.want));
    EXPECT_FALSE(transport_lost(got.error()));
  }
}

TEST(RpcClient, SortsWhatTheAgentPrints) {
  testing::LogCapture logs;
  testing::Runtime rt;
  Agent agent(rt.executor(), /*echo=*/true);
  struct Seen {
    HarnessResult<json::Value> answer;
    std::vector<std::string> messages;  // kind, method, id, params
    std::string responded;              // the echo of our answer to the agent's request
  };
  auto seen = rt.run([](Agent& a) -> asio::awaitable<Seen> {
    auto answer = a.client->request_now(
        "mix", write_lines({R"({"method":"plain"})",
                            R"({"jsonrpc":"1.0","method":"old"})",
                            "  {\"jsonrpc\":\"2.0\",\"method\":\"padded\",\"params\":[1]}  \r",
                            "not json",
                            "Open the following link to authenticate the ACP server: https://example.test/",
                            "[1,2]",
                            R"({"method":"ask","id":null,"params":{"q":1}})",
                            R"({"method":5,"id":9})",
                            R"({"id":1,"other":true})",
                            R"({"jsonrpc":"2.0","id":2.5,"result":"wrong id"})"},
                           // {"method":"bytes","params":{"t":"a<FF>b"}} and a line feed
                           R"("hex":"7b226d6574686f64223a226279746573222c22706172616d73223a7b2274223a2261ff62227d7d0a")"));
    Seen out;
    std::optional<json::Value> asked;
    while (out.messages.size() < 4) {
      auto in = co_await next_unechoed(a.incoming);
      if (!in) break;
      if (auto* n = std::get_if<Incoming::Notification>(&in->value))
        out.messages.push_back("notification " + n->method + " " + json::to_text(*n->params));
      else if (auto* r = std::get_if<Incoming::Request>(&in->value)) {
        out.messages.push_back("request " + r->method + " " + json::to_text(*r->id) + " " + json::to_text(*r->params));
        asked = r->id;
      } else {
        out.messages.push_back("closed");
      }
    }
    // Only now the answer: a bare {"jsonrpc","id"} answers with null.
    a.client->notify("go", write_lines({R"({"jsonrpc":"2.0","id":1})"}));
    out.answer = co_await std::move(answer);
    if (asked) a.client->respond(*asked, J(R"({"ok":true})"));
    for (;;) {
      auto in = co_await next(a.incoming);
      if (!in) break;
      auto* n = std::get_if<Incoming::Notification>(&in->value);
      if (!n || n->method != "raw") continue;
      std::string text(n->params->find("text")->as_string());
      if (text.find("\"result\"") != std::string::npos) {
        out.responded = text;
        break;
      }
    }
    co_return out;
  }(agent));
  const std::vector<std::string> want{
      "notification plain null",
      "notification padded [1]",
      R"(request ask null {"q":1})",
      "notification bytes {\"t\":\"a\xEF\xBF\xBD" "b\"}",
  };
  EXPECT_EQ(seen.messages, want);
  EXPECT_EQ(text_of(seen.answer), "null");
  EXPECT_EQ(seen.responded, R"({"jsonrpc":"2.0","id":null,"result":{"ok":true}})");
  // Only the line that is not JSON at all is worth a record.
  auto skipped = logs.with_message("non-JSON stdout line (skipped)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].target, "tavik_harness::rpc");
  EXPECT_EQ(skipped[0].level, base::LogLevel::Debug);
}

// A line past the reader's bound is read past without being kept, and the
// owner is told how long it was; the lines after it come as usual.
TEST(RpcClient, ALineOverTheBoundIsLeftOutAndReported) {
  testing::Runtime rt;
  Agent agent(rt.executor());
  const std::size_t big = LossyLines::kLineLimit + 1024 * 1024;
  auto seen = rt.run([big](Agent& a) -> asio::awaitable<std::vector<std::string>> {
    a.client->notify("go", write_lines({std::string(big, 'x'), R"({"jsonrpc":"2.0","method":"after"})"}));
    std::vector<std::string> out;
    while (out.size() < 2) {
      auto in = co_await next(a.incoming);
      if (!in) break;
      if (auto* cut = std::get_if<Incoming::LineLeftOut>(&in->value))
        out.push_back("left out " + std::to_string(cut->bytes));
      else if (auto* n = std::get_if<Incoming::Notification>(&in->value))
        out.push_back("notification " + n->method);
      else
        out.push_back("other");
    }
    co_return out;
  }(agent));
  EXPECT_EQ(seen, (std::vector<std::string>{"left out " + std::to_string(big), "notification after"}));
  EXPECT_TRUE(line_left_out_notice(big).find(std::to_string(big) + " bytes, over the 16 MiB") != std::string::npos);
}

TEST(RpcClient, AnswerIsNotHeldBehindAFullIncomingQueue) {
  testing::Runtime rt;
  Agent agent(rt.executor());
  // Far more notifications than the queue holds come before the answer, and
  // nobody takes them while the answer is awaited.
  auto got = rt.run(agent.client->request("flood", J(R"({"notify":700,"answer":{"result":"done"}})")));
  EXPECT_EQ(text_of(got), R"("done")");
  auto ticks = rt.run([](Agent& a) -> asio::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> n;
    while (n.size() < 700) {
      auto in = co_await next(a.incoming);
      auto* note = in ? std::get_if<Incoming::Notification>(&in->value) : nullptr;
      if (!note) break;
      n.push_back(static_cast<std::int64_t>(note->params->find("n")->as_unsigned()));
    }
    co_return n;
  }(agent));
  ASSERT_EQ(ticks.size(), 700u);
  for (std::size_t i = 0; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], static_cast<std::int64_t>(i));
}

// An agent streams far more text than the queue holds while the owner waits
// for an answer and takes nothing: the answer still comes, the stretches
// that continue one text wait joined, and the owner later reads every text
// whole, in order, with the messages between them where they were.
TEST(RpcClient, StreamedTextHeldWhileAnAnswerIsAwaitedIsJoinedNotPiledUp) {
  constexpr std::string_view kText = "item/agentMessage/delta", kReasoning = "item/reasoning/textDelta";
  struct Run {
    std::string method, item;
    int index = 0, from = 0, count = 0;
  };
  // Marks (count 0) split runs of one item; a new content index or another
  // item starts a text of its own.
  const std::vector<Run> runs = {{std::string(kText), "a", 0, 0, 3000},      {"mark", "", 1},
                                 {std::string(kText), "a", 0, 3000, 2000},   {std::string(kReasoning), "r", 0, 0, 1500},
                                 {std::string(kReasoning), "r", 1, 1500, 1500}, {std::string(kText), "b", 0, 0, 1000},
                                 {"mark", "", 2}};
  std::string params = R"({"deltas":[)";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    params += i ? "," : "";
    params += r.method == "mark" ? fmt::format(R"({{"mark":{}}})", r.index)
                                 : fmt::format(R"({{"method":"{}","item":"{}","index":{},"from":{},"count":{}}})",
                                               r.method, r.item, r.index, r.from, r.count);
  }
  params += R"(],"answer":{"result":"done"}})";

  testing::Runtime rt;
  Agent agent(rt.executor(), false, JoinedDeltas{{std::string(kText), std::string(kReasoning), "unused/delta"}});
  auto got = rt.run(agent.client->request("flood", J(params)));
  EXPECT_EQ(text_of(got), R"("done")");
  // The queue's worth, and one more for each message that continued nothing
  // while the queue was full: the two marks and the five runs' first stretches.
  EXPECT_LE(agent.client->most_held(), kIncomingCapacity + 7);

  // What the owner reads, consecutive stretches of one text taken together.
  struct Read {
    std::string method, item;
    std::uint64_t index = 0;
    std::string text;
  };
  auto read = rt.run([](Agent& a) -> asio::awaitable<std::vector<Read>> {
    std::vector<Read> out;
    for (;;) {
      auto in = co_await next(a.incoming);
      auto* note = in ? std::get_if<Incoming::Notification>(&in->value) : nullptr;
      if (!note) break;
      const json::Node& p = *note->params;
      if (note->method == "mark") {
        out.push_back({"mark", "", p.find("n")->as_unsigned(), ""});
        if (p.find("n")->as_unsigned() == 2) break;
        continue;
      }
      // Joining keeps every member but the text as the agent sent it.
      EXPECT_EQ(p.find("threadId")->as_string(), "t");
      const std::string item(p.find("itemId")->as_string());
      const std::uint64_t index = p.find("contentIndex")->as_unsigned();
      if (out.empty() || out.back().method != note->method || out.back().item != item || out.back().index != index)
        out.push_back({note->method, item, index, ""});
      out.back().text += p.find("delta")->as_string();
    }
    co_return out;
  }(agent));

  ASSERT_EQ(read.size(), runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    EXPECT_EQ(read[i].method, r.method) << i;
    if (r.method == "mark") continue;
    std::string whole;
    for (int k = 0; k < r.count; ++k) whole += fmt::format("{}{},", r.item, r.from + k);
    EXPECT_EQ(read[i].item, r.item) << i;
    EXPECT_EQ(read[i].index, static_cast<std::uint64_t>(r.index)) << i;
    EXPECT_EQ(read[i].text, whole) << i;
  }
}

// While an answer is awaited and the owner takes nothing, a streamed text
// joined in the full queue grows no further than one line may: what the
// agent streams of it past that is left out, and the owner reads how much
// where the text stops.
TEST(RpcClient, StreamedTextJoinedWhileTheOwnerIsBehindStaysWithinABound) {
  constexpr std::string_view kText = "item/agentMessage/delta";
  constexpr int kStretches = 24;
  constexpr std::size_t kPad = 1024 * 1024;
  // Ticks fill the queue first, so that every stretch after them is joined.
  const std::string params = fmt::format(
      R"({{"notify":{},"deltas":[{{"method":"{}","item":"a","count":{},"pad":{}}},{{"mark":1}}],)"
      R"("answer":{{"result":"done"}}}})",
      2 * kIncomingCapacity + 10, kText, kStretches, kPad);
  std::size_t streamed = 0;
  for (int k = 0; k < kStretches; ++k) streamed += fmt::format("a{},", k).size() + kPad;

  testing::Runtime rt;
  Agent agent(rt.executor(), false, JoinedDeltas{{std::string(kText)}});
  auto got = rt.run(agent.client->request("flood", J(params)));
  EXPECT_EQ(text_of(got), R"("done")");
  auto text = rt.run([](Agent& a, std::string_view method) -> asio::awaitable<std::string> {
    std::string out;
    for (;;) {
      auto in = co_await next(a.incoming);
      auto* note = in ? std::get_if<Incoming::Notification>(&in->value) : nullptr;
      if (!note || note->method == "mark") break;
      if (note->method == method) out += note->params->find("delta")->as_string();
    }
    co_return out;
  }(agent, kText));

  const std::string notice = "bytes more of this text were left out";
  const std::size_t at = text.find("[\u2026 ");
  ASSERT_NE(at, std::string::npos) << text.size() << " bytes, no notice";
  EXPECT_NE(text.find(notice, at), std::string::npos) << text.substr(at);
  EXPECT_LE(text.size(), LossyLines::kLineLimit + 400);
  // The text kept is the stream's start, and the notice counts the rest.
  const std::size_t kept = text.rfind("\n\n", at);
  ASSERT_NE(kept, std::string::npos);
  EXPECT_EQ(text.substr(0, 4), "a0,x");
  const std::string count = text.substr(at + std::string_view("[\u2026 ").size());
  EXPECT_EQ(std::stoull(count), streamed - kept) << text.substr(at);
}

// What the agent streams past the bytes the reader holds. The bound is
// small here so that the agent writes a few MiB, not hundreds.
constexpr std::size_t kSmallHeldLimit = 2 * 1024 * 1024;
constexpr std::size_t kStretchPad = 4 * 1024;

// Params streaming `count` stretches of `method`, padded with `pad` x's, of
// each item in turn ("a0", "b0", "a1", ...), then a mark when `mark`, then
// doing what `more` says.
std::string taking_turns(std::string_view method, const std::vector<std::string>& items, int count, bool mark,
                         std::string_view more, std::size_t pad = kStretchPad) {
  std::string params = R"({"deltas":[)";
  for (int k = 0; k < count; ++k)
    for (std::size_t i = 0; i < items.size(); ++i)
      params += fmt::format(R"({}{{"method":"{}","item":"{}","from":{},"count":1,"pad":{}}})",
                            k == 0 && i == 0 ? "" : ",", method, items[i], k, pad);
  params += mark ? R"(,{"mark":1}])" : "]";
  if (!more.empty()) params += fmt::format(",{}", more);
  return params + "}";
}

// Each item's text as the owner reads it, up to the first mark.
asio::awaitable<std::map<std::string, std::string>> texts_until_mark(Agent& a) {
  std::map<std::string, std::string> out;
  for (;;) {
    auto in = co_await next(a.incoming);
    auto* note = in ? std::get_if<Incoming::Notification>(&in->value) : nullptr;
    if (!note || note->method == "mark") break;
    out[std::string(note->params->find("itemId")->as_string())] += note->params->find("delta")->as_string();
  }
  co_return out;
}

// Two texts stream by turns while an answer is awaited and the owner takes
// nothing, so no stretch follows one of its own text: they still join, and
// what the reader holds stays within its bytes, the rest of each text left
// out and counted where it stops.
TEST(RpcClient, TextsStreamedByTurnsWhileAnAnswerIsAwaitedStayWithinTheHeldBytes) {
  constexpr std::string_view kText = "item/agentMessage/delta";
  constexpr int kStretches = 600;
  testing::Runtime rt;
  Agent agent(rt.executor(), false, JoinedDeltas{{std::string(kText)}}, kSmallHeldLimit);
  auto got = rt.run(
      agent.client->request("flood", J(taking_turns(kText, {"a", "b"}, kStretches, false, R"("answer":{"result":"done"})"))));
  EXPECT_EQ(text_of(got), R"("done")");
  EXPECT_LE(agent.client->most_held_bytes(), kSmallHeldLimit + kStretchPad + 200);

  agent.client->notify("go", J(R"({"deltas":[{"mark":1}]})"));
  auto texts = rt.run(texts_until_mark(agent));
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& [item, text] : texts) {
    std::string streamed;
    for (int k = 0; k < kStretches; ++k) streamed += fmt::format("{}{},", item, k) + std::string(kStretchPad, 'x');
    const std::size_t at = text.find("\n\n[\u2026 ");
    ASSERT_NE(at, std::string::npos) << item << ": " << text.size() << " bytes, no notice";
    // The text kept is the stream's start, and the notice counts the rest.
    EXPECT_TRUE(text.substr(0, at) == streamed.substr(0, at)) << item;
    EXPECT_EQ(std::stoull(text.substr(at + std::string_view("\n\n[\u2026 ").size())), streamed.size() - at) << item;
  }
}

// While an answer is awaited, messages that join nothing come past the
// bytes the reader holds: it gives the waiting request up, saying why, and
// holds the agent back from then on; every message comes through in order,
// and the agent is still there for the next request.
TEST(RpcClient, MessagesPastTheHeldBytesWhileAnAnswerIsAwaitedGiveTheRequestUp) {
  constexpr int kLines = 600;
  testing::Runtime rt;
  Agent agent(rt.executor(), false, {}, kSmallHeldLimit);
  auto got = rt.run(agent.client->request(
      "flood", J(taking_turns("big", {"a"}, kLines, true, R"("answer":{"result":"done"})"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "flood: the agent sent more than 2 MiB of messages before answering");
  EXPECT_FALSE(agent.client->closed());
  // The line that reached the bound, and the one that gave the request up.
  EXPECT_LE(agent.client->most_held_bytes(), kSmallHeldLimit + 2 * (kStretchPad + 200));

  auto texts = rt.run(texts_until_mark(agent));
  std::string streamed;
  for (int k = 0; k < kLines; ++k) streamed += fmt::format("a{},", k) + std::string(kStretchPad, 'x');
  EXPECT_TRUE(texts["a"] == streamed) << texts["a"].size() << " bytes of " << streamed.size();
  EXPECT_EQ(text_of(rt.run(agent.client->request("again", J(R"({"answer":{"result":"ok"}})")))), R"("ok")");
}

// With no answer awaited, an owner that takes nothing stops the reader once
// it holds its bytes, whatever the size of the lines: the agent waits, and
// gets through once the owner takes its messages.
TEST(RpcClient, LinesNobodyTakesStopTheReaderAtTheHeldBytes) {
  // Far fewer lines than the queue holds by count.
  constexpr int kLines = 100;
  constexpr std::size_t kPad = 64 * 1024;
  testing::TempDir dir;
  const std::filesystem::path written = dir / "written";
  testing::Runtime rt;
  Agent agent(rt.executor(), false, {}, kSmallHeldLimit);
  std::string params = taking_turns("big", {"a"}, kLines, true, "", kPad);
  params.insert(params.size() - 1, R"(,"done_file":)" + json_string(written.string()));
  agent.client->notify("go", J(params));
  // Nothing is taken until the reader holds the agent back, or the agent has
  // written everything.
  RpcClient& client = *agent.client;
  ASSERT_TRUE(testing::eventually([&] { return client.holds_the_agent_back() || std::filesystem::exists(written); }));
  EXPECT_LE(client.most_held_bytes(), kSmallHeldLimit + kPad + 200);
  EXPECT_FALSE(std::filesystem::exists(written));

  auto texts = rt.run(texts_until_mark(agent));
  EXPECT_LE(client.most_held_bytes(), kSmallHeldLimit + kPad + 200);
  std::string streamed;
  for (int k = 0; k < kLines; ++k) streamed += fmt::format("a{},", k) + std::string(kPad, 'x');
  EXPECT_TRUE(texts["a"] == streamed) << texts["a"].size() << " bytes of " << streamed.size();
}

TEST(RpcClient, AgentExitFailsEveryWaitingRequestAndLaterOnes) {
  testing::Runtime rt;
  Agent agent(rt.executor());
  struct Seen {
    HarnessResult<json::Value> one, two, later;
    bool closed_message = false;
    bool queue_ended = false;
  };
  auto seen = rt.run([](Agent& a) -> asio::awaitable<Seen> {
    auto one = a.client->request_now("one", J("{}"));
    auto two = a.client->request_now("two", J(R"({"exit":0})"));
    Seen out;
    out.one = co_await std::move(one);
    out.two = co_await std::move(two);
    auto in = co_await next(a.incoming);
    out.closed_message = in && std::holds_alternative<Incoming::Closed>(in->value);
    out.queue_ended = !(co_await next(a.incoming));
    out.later = co_await a.client->request("three", J("{}"));
    co_return out;
  }(agent));
  EXPECT_EQ(error_text(seen.one), "harness protocol error: one: app-server exited before responding");
  EXPECT_EQ(error_text(seen.two), "harness protocol error: two: app-server exited before responding");
  EXPECT_EQ(error_text(seen.later), "harness protocol error: three: app-server exited before responding");
  EXPECT_TRUE(!seen.one && transport_lost(seen.one.error()));
  EXPECT_TRUE(seen.closed_message);
  EXPECT_TRUE(seen.queue_ended);
  EXPECT_TRUE(agent.client->closed());
}

TEST(RpcClient, FailedWriteFailsWaitingRequestsWithTheWriteError) {
  testing::LogCapture logs;
  testing::Runtime rt;
  Agent agent(rt.executor());
  struct Seen {
    HarnessResult<json::Value> one, two, later;
  };
  auto seen = rt.run([](Agent& a) -> asio::awaitable<Seen> {
    auto one = a.client->request_now("one", J(R"({"close_stdin":true})"));
    // Once the agent no longer reads, the next write finds no reader.
    for (;;) {
      auto in = co_await next(a.incoming);
      if (!in) break;
      if (auto* n = std::get_if<Incoming::Notification>(&in->value); n && n->method == "stdin_closed") break;
    }
    auto two = a.client->request_now("two", J("{}"));
    Seen out;
    out.one = co_await std::move(one);
    out.two = co_await std::move(two);
    out.later = co_await a.client->request("three", J("{}"));
    co_return out;
  }(agent));
  EXPECT_EQ(error_text(seen.one), "harness protocol error: one: app-server stdin closed (Broken pipe)");
  EXPECT_EQ(error_text(seen.two), "harness protocol error: two: app-server stdin closed (Broken pipe)");
  EXPECT_TRUE(!seen.two && transport_lost(seen.two.error()));
  EXPECT_FALSE(seen.later);
  EXPECT_TRUE(!seen.later && transport_lost(seen.later.error()));
  EXPECT_TRUE(agent.client->closed());
  auto tolerated = logs.with_message("stdin write failed (tolerated): Broken pipe");
  ASSERT_EQ(tolerated.size(), 1u);
  EXPECT_EQ(tolerated[0].target, "tavik_harness::rpc");
}

TEST(RpcClient, StopWritesWhatWasQueuedThenClosesTheAgentsInput) {
  testing::Runtime rt;
  Agent agent(rt.executor());
  auto methods = rt.run([](Agent& a) -> asio::awaitable<std::vector<std::string>> {
    a.client->notify("note", write_lines({R"({"method":"seen"})"}));
    a.stop->fire();
    std::vector<std::string> out;
    while (auto in = co_await next(a.incoming)) {
      if (auto* n = std::get_if<Incoming::Notification>(&in->value))
        out.push_back(n->method);
      else if (std::holds_alternative<Incoming::Closed>(in->value))
        out.emplace_back("(closed)");
    }
    co_return out;
  }(agent));
  // The agent saw its input end and exited.
  EXPECT_EQ(methods, (std::vector<std::string>{"seen", "(closed)"}));
  auto later = rt.run(agent.client->request("late", J("{}")));
  EXPECT_TRUE(!later && transport_lost(later.error())) << text_of(later);
}

TEST(RpcClient, DroppingEveryClientHandleClosesTheAgentsInput) {
  testing::Runtime rt;
  Agent agent(rt.executor());
  agent.client.reset();
  auto closed = rt.run([](Agent& a) -> asio::awaitable<bool> {
    auto in = co_await next(a.incoming);
    co_return in && std::holds_alternative<Incoming::Closed>(in->value);
  }(agent));
  EXPECT_TRUE(closed);
}

TEST(RpcClient, DroppedIncomingQueueGivesUpWaitingRequests) {
  testing::Runtime rt;
  Agent agent(rt.executor());
  agent.incoming.close();
  auto got = rt.run(agent.client->request("one", write_lines({R"({"method":"unread"})"})));
  EXPECT_EQ(error_text(got), "harness protocol error: one: app-server exited before responding");
}

TEST(RpcClient, AnswerToADroppedRequestIsDiscarded) {
  testing::Runtime rt;
  Agent agent(rt.executor());
  { auto dropped = agent.client->request_now("one", J(R"({"answer":{"result":1}})")); }
  auto got = rt.run(agent.client->request("two", J(R"({"answer":{"result":2}})")));
  EXPECT_EQ(text_of(got), "2");
}

// ---------------------------------------------------------------------------

// A runtime dropping its work gives up the writer's wait for lines before
// it drops the handlers queued to run; when one of those holds the last
// client handle, closing the agent's input wakes nothing.
TEST(RpcClient, TheLastHandleDroppedWithTheRuntimesWorkWakesNoGivenUpWriter) {
  int to_agent[2];
  int from_agent[2];
  ASSERT_EQ(pipe2(to_agent, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_agent, O_CLOEXEC), 0);
  {
    asio::io_context io;
    auto conn = RpcClient::create(asio::posix::stream_descriptor(io, to_agent[1]),
                                  asio::posix::stream_descriptor(io, from_agent[0]));
    testing::settle(io);  // the writer waits for lines, the reader for output
    asio::post(io, [last = std::make_shared<RpcClient>(std::move(conn.client))] {});
  }
  // The client never wrote: the agent's input holds nothing.
  EXPECT_EQ(fcntl(to_agent[0], F_SETFL, O_NONBLOCK), 0);
  char byte = 0;
  EXPECT_EQ(read(to_agent[0], &byte, 1), 0);  // its write end went with the runtime
  close(to_agent[0]);
  close(from_agent[1]);
}

TEST(ResponseId, ReadsIntegersWholeFloatsAndDecimalStrings) {
  struct Case {
    std::string_view id;
    std::optional<std::int64_t> want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"7", 7},
      {R"("7")", 7},
      {R"("+7")", 7},
      {"7.0", 7},
      {"-3", -3},
      {R"("-3")", -3},
      {"7.5", std::nullopt},
      {R"(" 7")", std::nullopt},
      {R"("7 ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+-7")", std::nullopt},
      {R"("0x7")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[7]", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"18446744073709551616", kMax},
      {"1e300", kMax},
      {"-1e300", kMin},
      {R"("9223372036854775808")", std::nullopt},
      {R"("-9223372036854775808")", kMin},
      {R"("-9223372036854775809")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(response_id(*J(c.id)), c.want) << c.id;
}

TEST(TransportLost, OnlyProtocolErrorsThatSayTheAgentIsGone) {
  struct Case {
    HarnessError error;
    bool want;
  };
  const Case cases[] = {
      {HarnessError::protocol("turn/start: app-server stdin closed (Broken pipe)"), true},
      {HarnessError::protocol("turn/start: app-server exited before responding"), true},
      {HarnessError::protocol("a: b: app-server exited before responding"), false},
      {HarnessError::protocol("app-server exited before responding"), false},
      {HarnessError::protocol("turn/start: M (code -32601)"), false},
      {HarnessError::other("turn/start: app-server exited before responding"), false},
      {HarnessError::binary_not_found("x: app-server stdin closed"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(transport_lost(c.error), c.want) << c.error.debug();
}

}  // namespace
}  // namespace tavik::harness
