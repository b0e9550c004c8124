/*
 * Covers the message ids and JSON helpers, the sorting of errors into recoverable and
 * unrecoverable, and the step that opens a thread. For that step, Script plays the server: a test
 * queues replies by method, open() runs open_thread to its end, and the test then compares the
 * result and the recorded requests. The fixture's request, control and script are shared by all
 * open() calls of one test. Assigning an empty Script clears queued replies and recorded requests,
 * while request and control keep what was set before.
 */
#include "harness/codex/threads.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <set>

#include "harness/jsonrpc.hpp"
#include "harness/turn_control.hpp"
#include "json/writer.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"

namespace tavik::harness::codex {
namespace {

HarnessError protocol(std::string text) { return HarnessError::protocol(std::move(text)); }

// Dereferences the parse result unchecked, so it is for valid JSON only.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(MessageIds, AreFreshVersionFourUuidsAndRotateInPlace) {
  // The fixed 4 is the UUID version, and [89ab] holds the variant bits.
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = new_message_id();
    EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 50 means that no id came twice.
  EXPECT_EQ(seen.size(), 50u);

  std::string current = "first";
  Rotation one = rotate(current);
  Rotation two = rotate(current);
  EXPECT_EQ(one.previous, "first");
  EXPECT_EQ(two.previous, one.next);  // the second rotation hands back the first's new id
  EXPECT_EQ(current, two.next);
}

TEST(JsonObjects, KeepInsertionOrderAndReplaceKeysInPlace) {
  auto base = json_object(JsonMembers{{"cwd", json_string("/w")}, {"model", json_string("m")}});
  // "cwd" exists in the base, so its value changes but it stays first; "threadId" is new and goes
  // to the end. Requests below are compared as text and depend on this order.
  auto merged = json_with(base, JsonMembers{{"threadId", json_string("t")}, {"cwd", json_string("/x")}});
  EXPECT_EQ(json::to_text(*merged), R"({"cwd":"/x","model":"m","threadId":"t"})");
  auto overrides = multi_agent_overrides();
  // The dots are part of flat key names; no nested objects are built.
  EXPECT_EQ(json::to_text(*json_object(overrides)),
            R"({"features.multi_agent":false,"features.multi_agent_v2":false,"agents.enabled":false})");
  auto doc = parse(R"({"input":[{"text":"hi"}],"a/b":{"c~d":1}})");
  ASSERT_TRUE(json_pointer(*doc, "/input/0/text"));
  EXPECT_EQ(json_pointer(*doc, "/input/0/text")->as_string(), "hi");
  // In a JSON pointer "~1" stands for "/" and "~0" for "~", so this reaches the key "a/b" and then
  // "c~d".
  EXPECT_TRUE(json_pointer(*doc, "/a~1b/c~0d"));
  // The array has one element, so index 1 finds nothing. The next pointer fails because an index
  // may not have a leading zero.
  EXPECT_FALSE(json_pointer(*doc, "/input/1/text"));
  EXPECT_FALSE(json_pointer(*doc, "/input/01"));
}

// No value means that the error does not justify giving up the old conversation.
struct ReasonCase {
  HarnessError error;
  std::optional<std::string> resume;
  std::optional<std::string> fork;
};

TEST(UnrecoverableThreads, ReasonsByErrorText) {
  const std::string lost = std::string("thread/resume: ") + std::string(kExitedBeforeResponding);
  // The rows show that "no rollout" matches in either case, while "failed to read thread" and
  // "rollout at" count only with a fitting cause after them. A missing turn matters to a fork but
  // not to a resume. The text for a server that exited outweighs a "no rollout" beside it, and an
  // error that is not a protocol error never gives a reason, whatever its text.
  const std::vector<ReasonCase> cases = {
      {protocol("thread/resume: no rollout found for thread id X (code -32600)"), "it isn't saved on this device",
       "it isn't saved on this device"},
      {protocol("NO ROLLOUT found"), "it isn't saved on this device", "it isn't saved on this device"},
      {protocol("failed to read thread: file is empty"), "its saved history is empty", "its saved history is empty"},
      {protocol("failed to read thread: permission denied"), std::nullopt, std::nullopt},
      {protocol("rollout at /x: expected value at line 1"), "its saved history couldn't be read",
       "its saved history couldn't be read"},
      {protocol("rollout at /x: something else"), std::nullopt, std::nullopt},
      {protocol("invalid session id: invalid character"), "Codex doesn't recognize its id",
       "Codex doesn't recognize its id"},
      {protocol("turn not found: T"), std::nullopt, "its saved fork point couldn't be restored"},
      {protocol("unknown turn, os error 5"), std::nullopt, std::nullopt},
      {protocol(lost + " no rollout"), std::nullopt, std::nullopt},
      {HarnessError::other("no rollout"), std::nullopt, std::nullopt},
      {protocol("session X is archived"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resume_unrecoverable(c.error), c.resume) << c.error.text;
    EXPECT_EQ(fork_unrecoverable(c.error), c.fork) << c.error.text;
  }
}

// A scripted app server for the thread step: answers by method, in order,
// and records what was asked.
struct Script {
  // Parameters are kept as JSON text, so comparisons also pin the order of the keys.
  struct Sent {
    std::string method;
    std::string params;
  };
  // Each method has its own first-in, first-out queue: two replies for "thread/resume" answer its
  // first and second request. The order between methods is not enforced here, so tests check it
  // through methods().
  std::map<std::string, std::deque<HarnessResult<json::Value>>> answers;
  std::vector<Sent> sent;

  void answer(const std::string& method, HarnessResult<json::Value> reply) {
    answers[method].push_back(std::move(reply));
  }
  ThreadRequest requester() {
    // The coroutine uses the captured pointer after it has started, so both this Script and the
    // returned function must outlive each request.
    return [this](std::string method, json::Value params) -> boost::asio::awaitable<HarnessResult<json::Value>> {
      // Recorded before the reply is looked up, so a request with no scripted reply shows up in
      // the list as well.
      sent.push_back({method, json::to_text(*params)});
      auto& queue = answers[method];
      // An unplanned request fails with an error instead of waiting, and its text matches none of
      // the unrecoverable reasons.
      if (queue.empty()) co_return std::unexpected(HarnessError::protocol(method + ": unscripted"));
      // The reply is moved out first because pop_front destroys the element.
      auto reply = std::move(queue.front());
      queue.pop_front();
      co_return reply;
    };
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.method);
    return out;
  }
};

const char* kStarted = R"({"thread":{"id":"new-thread"},"model":"mock/model-a","reasoningEffort":"low",
                           "collaborationMode":{"mode":"plan"}})";

struct ThreadStepTest : ::testing::Test {
  testing::Runtime runtime;
  TurnControl control;
  proto::RunRequest request;
  Script script;

  // The step holds pointers to the fixture's request and control, so a test changes those members
  // before calling this.
  HarnessResult<OpenedThread> open(bool title_run = false, bool idle_start = false) {
    ThreadStep step{json_object(JsonMembers{{"cwd", json_string("/w")}, {"config", parse("{}")}}), title_run,
                    idle_start, &request, &control};
    // The lambda captures nothing and takes its inputs by value, which puts them in the
    // coroutine's own frame. Captures would live in the lambda object instead.
    auto task = [](ThreadStep step, ThreadRequest request) -> boost::asio::awaitable<std::optional<HarnessResult<OpenedThread>>> {
      co_return co_await open_thread(std::move(step), std::move(request));
    };
    return *runtime.run(task(std::move(step), script.requester()));
  }
};

TEST_F(ThreadStepTest, NewThreadReadsItsSettings) {
  script.answer("thread/start", parse(kStarted));
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->thread_id, "new-thread");
  EXPECT_EQ(opened->model, "mock/model-a");
  EXPECT_EQ(opened->reasoning_effort, "low");
  EXPECT_TRUE(opened->plan_mode);
  EXPECT_FALSE(opened->notice);

  script = {};
  // A reply without an id, model or mode still opens: missing settings become empty strings and
  // plan mode is off.
  script.answer("thread/start", parse(R"({"thread":{}})"));
  opened = open();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->thread_id, "");
  EXPECT_EQ(opened->model, "");
  EXPECT_FALSE(opened->plan_mode);
}

TEST_F(ThreadStepTest, ResumeWinsOverAPendingForkAndRepairsAnArchivedThreadOnce) {
  request.resume = "old";
  // Both a resume and a fork are set, to show which one is used.
  control.set_native_fork({"source", "t1"});
  script.answer("thread/resume", std::unexpected(protocol("thread/resume: session old is archived. Run it")));
  script.answer("thread/unarchive", parse("{}"));
  script.answer("thread/resume", parse(R"({"thread":{"id":"old"}})"));
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->thread_id, "old");
  // The archived error leads to one unarchive and one more resume. The two resume replies are used
  // in order, first the error, then the thread.
  EXPECT_EQ(script.methods(), (std::vector<std::string>{"thread/resume", "thread/unarchive", "thread/resume"}));
  EXPECT_EQ(script.sent[0].params, R"({"cwd":"/w","config":{},"threadId":"old"})");
  EXPECT_EQ(script.sent[1].params, R"({"threadId":"old"})");
  EXPECT_TRUE(control.take_native_fork());  // still pending

  // A capital I in "Is archived" is not the archived case: no repair.
  script = {};
  script.answer("thread/resume", std::unexpected(protocol("session old Is archived")));
  EXPECT_FALSE(open());
  EXPECT_EQ(script.methods(), std::vector<std::string>{"thread/resume"});
}

TEST_F(ThreadStepTest, UnrecoverableResumeStartsAfreshWithANotice) {
  testing::LogCapture logs;
  request.resume = "gone";
  request.prompt = "hello";
  // Upper case on purpose: the reason has to be found regardless of case.
  script.answer("thread/resume", std::unexpected(protocol("thread/resume: NO ROLLOUT found for thread id gone")));
  script.answer("thread/start", parse(kStarted));
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->thread_id, "new-thread");
  EXPECT_EQ(opened->notice, "Couldn't restore the earlier Codex conversation (it isn't saved on this device), so "
                            "this reply starts a new one without its context.");
  EXPECT_EQ(script.sent.back().params, R"({"cwd":"/w","config":{}})");  // no threadId on the fresh start
  // The log line carries the displayed error with its "harness protocol error: " prefix, which the
  // bare error text lacks.
  EXPECT_EQ(logs.with_message("thread/resume failed (starting fresh): harness protocol error: thread/resume: NO "
                              "ROLLOUT found for thread id gone")
                .size(),
            1u);

  // A slash command needs the old conversation: the resume error stands.
  script = {};
  // The resume id set above still applies, since only the script is cleared. A fresh thread would
  // leave "/compact" nothing to work on.
  request.prompt = "/compact";
  script.answer("thread/resume", std::unexpected(protocol("no rollout found")));
  opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "no rollout found");
  // No "thread/start" follows, so the error was returned without trying a new thread.
  EXPECT_EQ(script.methods(), std::vector<std::string>{"thread/resume"});

  // A transient failure fails the run instead of dropping the conversation.
  script = {};
  request.prompt = "hello";
  script.answer("thread/resume", std::unexpected(protocol("failed to read thread: permission denied")));
  EXPECT_FALSE(open());
  EXPECT_EQ(script.methods(), std::vector<std::string>{"thread/resume"});
}

TEST_F(ThreadStepTest, ForkSendsItsCutAndFallsBackWhenTheForkPointIsGone) {
  control.set_native_fork({"source", ""});
  script.answer("thread/fork", parse(R"({"thread":{"id":"copy"}})"));
  auto opened = open();
  ASSERT_TRUE(opened);
  EXPECT_EQ(script.sent[0].params, R"({"cwd":"/w","config":{},"threadId":"source"})");  // empty cut left out

  script = {};
  // With a cut given, the request also carries "lastTurnId":"t9"; the empty cut above left that
  // key out.
  control.set_native_fork({"source", "t9"});
  request.prompt = "/compact";  // an idle start does not look at the prompt
  script.answer("thread/fork", std::unexpected(protocol("thread/fork: turn not found: t9")));
  script.answer("thread/start", parse(kStarted));
  // The second argument makes this an idle start. That is why the slash command in the prompt does
  // not block the fallback, as it did for the resume.
  opened = open(false, true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(script.sent[0].params, R"({"cwd":"/w","config":{},"threadId":"source","lastTurnId":"t9"})");
  EXPECT_EQ(opened->notice, "Couldn't fork the earlier Codex conversation (its saved fork point couldn't be "
                            "restored), so this reply starts a new one without its context.");
}

TEST_F(ThreadStepTest, TitleRunSwitchesOffConfiguredMcpServersAndLeavesTheForkAlone) {
  control.set_native_fork({"source", "t1"});
  // The names must be read before the thread starts, because each one becomes its own key: "docs"
  // turns into "mcp_servers.docs.enabled":false.
  script.answer("config/read", parse(R"({"config":{"mcp_servers":{"docs":{},"web":{}}}})"));
  script.answer("thread/start", parse(kStarted));
  ASSERT_TRUE(open(true));
  EXPECT_EQ(script.methods(), (std::vector<std::string>{"config/read", "thread/start"}));
  EXPECT_EQ(script.sent[0].params, R"({"includeLayers":false})");
  EXPECT_EQ(script.sent[1].params,
            R"({"cwd":"/w","config":{"mcp_servers.docs.enabled":false,"mcp_servers.web.enabled":false}})");
  // The fork set at the top can still be taken, so the title run did not use it up.
  EXPECT_TRUE(control.take_native_fork());

  script = {};
  // A list has no server names to switch off, so the config stays empty and the thread still
  // starts.
  script.answer("config/read", parse(R"({"config":{"mcp_servers":[]}})"));
  script.answer("thread/start", parse(kStarted));
  ASSERT_TRUE(open(true));
  EXPECT_EQ(script.sent[1].params, R"({"cwd":"/w","config":{}})");

  script = {};
  script.answer("config/read", std::unexpected(protocol("config/read: refused")));
  auto opened = open(true);
  ASSERT_FALSE(opened);
  // The error of the config read itself comes back, so a title run does not go on with servers it
  // could not list.
  EXPECT_EQ(opened.error().text, "config/read: refused");
}

}  // namespace
}  // namespace tavik::harness::codex
