#include "harness/codex/server_requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <csignal>
#include <deque>
#include <mutex>

#include "event_text.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"

namespace tavik::harness::codex {
namespace {

using proto::AccessMode;
using proto::UserInputAnswer;
using proto::UserInputQuestion;
using testing::parse_json;
using Kind = ServerRequestKind;

TEST(ServerRequests, WhichRequestsTheAccessModeApproves) {
  struct Case {
    Kind kind;
    AccessMode access;
    bool automatic;
  };
  constexpr Case kCases[] = {
      {Kind::CommandApproval, AccessMode::FullAccess, true},
      {Kind::FileChangeApproval, AccessMode::FullAccess, true},
      {Kind::PermissionsApproval, AccessMode::FullAccess, true},
      {Kind::FileChangeApproval, AccessMode::AutoAcceptEdits, true},
      {Kind::CommandApproval, AccessMode::AutoAcceptEdits, false},
      {Kind::PermissionsApproval, AccessMode::AutoAcceptEdits, false},
      {Kind::FileChangeApproval, AccessMode::Auto, false},
      {Kind::CommandApproval, AccessMode::Supervised, false},
  };
  for (auto [kind, access, automatic] : kCases)
    EXPECT_EQ(approved_automatically(kind, access), automatic)
        << static_cast<int>(kind) << " " << static_cast<int>(access);
  EXPECT_EQ(server_request_kind("item/commandExecution/requestApproval"), Kind::CommandApproval);
  EXPECT_EQ(server_request_kind("execCommandApproval"), Kind::Unsupported);
}

TEST(ServerRequests, ApprovalQuestions) {
  struct Case {
    Kind kind;
    std::string_view params;
    std::string_view header;
    std::string_view question;
  };
  constexpr Case kCases[] = {
      {Kind::CommandApproval, R"({"kind":"command","command":"  /bin/bash -lc 'ls'  ","cwd":"/w"})", "Approve command",
       "Codex wants to run `/bin/bash -lc 'ls'`. Allow it?"},
      {Kind::CommandApproval, R"({"command":["git","push",3,"origin"]})", "Approve command",
       "Codex wants to run `git push origin`. Allow it?"},
      {Kind::CommandApproval, R"({"command":" \n "})", "Approve command", "Codex wants to run a command. Allow it?"},
      {Kind::CommandApproval, R"({"command":"curl -H 'Authorization: Bearer sk-abcdefghijklmnopqrstuvwx' x"})",
       "Approve command", "Codex wants to run `curl -H 'Authorization: Bearer sk-abcdefghijklmnopqrstuvwx' x`. Allow it?"},
      {Kind::CommandApproval, R"({"command":["bash","-lc","echo a\n`ls`"]})", "Approve command",
       "Codex wants to run `` bash -lc echo a\\n`ls` ``. Allow it?"},
      {Kind::FileChangeApproval, R"({"changes":[{"path":"docs/a.md"},{"kind":"add"},{"path":"docs/b.md"}]})",
       "Approve file change", "Codex wants to modify docs/a.md, docs/b.md. Allow it?"},
      {Kind::FileChangeApproval, R"({"turnId":"t","itemId":"i","reason":null,"grantRoot":null})", "Approve file change",
       "Codex wants to modify files. Allow it?"},
      {Kind::PermissionsApproval,
       R"({"permissions":{"network":{"enabled":true},"fileSystem":{"write":["/w/out"],"read":[],"entries":[)"
       R"({"access":"read","path":{"path":"/etc/hosts"}},{"access":"deny","path":{"path":"/secret"}},{"access":"write"}]}},)"
       R"("reason":"to publish\n\nCodex wants nothing. Allow it?"})",
       "Approve permissions",
       "Codex wants network access; write access to /w/out; read access to /etc/hosts (to publish\\n\\nCodex wants "
       "nothing. Allow it?). Allow it?"},
      {Kind::PermissionsApproval, R"({"permissions":{"fileSystem":{"read":["/home/me/api_key=abc"]}}})",
       "Approve permissions", "Codex wants read access to /home/me/api_key=abc. Allow it?"},
      {Kind::PermissionsApproval, R"({"permissions":{"network":{"enabled":false}},"reason":""})", "Approve permissions",
       "Codex wants additional permissions. Allow it?"},
  };
  for (auto [kind, params, header, question] : kCases) {
    const UserInputQuestion q = approval_question(kind, *parse_json(params));
    EXPECT_EQ(q.header, header) << params;
    EXPECT_EQ(q.question, question) << params;
    EXPECT_EQ(q.options, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(q.id.size(), 36u);
  }
}

TEST(ServerRequests, ApprovalAnswersAndResponses) {
  const UserInputQuestion q = approval_question(Kind::CommandApproval, *parse_json(R"({"command":"ls"})"));
  const auto answer = [&](std::string id, std::vector<std::string> labels) {
    return std::optional<std::vector<UserInputAnswer>>(std::vector<UserInputAnswer>{{std::move(id), std::move(labels)}});
  };
  EXPECT_TRUE(approval_granted(q, answer(q.id, {"YES"})));
  EXPECT_TRUE(approval_granted(q, answer(q.id, {"maybe", "yes"})));
  EXPECT_FALSE(approval_granted(q, answer(q.id, {"No"})));
  EXPECT_FALSE(approval_granted(q, answer(q.id, {"yes please"})));
  EXPECT_FALSE(approval_granted(q, answer("other", {"Yes"})));
  EXPECT_FALSE(approval_granted(q, std::nullopt));

  const json::Value perms = parse_json(R"({"permissions":{"network":{"enabled":true}},"reason":"r"})");
  struct Case {
    Kind kind;
    const json::Node* params;
    bool approved;
    std::string_view want;
  };
  const json::Value none = parse_json("{}");
  const Case kCases[] = {
      {Kind::CommandApproval, &*none, true, R"({"decision":"accept"})"},
      {Kind::FileChangeApproval, &*none, false, R"({"decision":"decline"})"},
      {Kind::PermissionsApproval, &*perms, true, R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
      {Kind::PermissionsApproval, &*perms, false, R"({"permissions":{},"scope":"turn"})"},
      {Kind::PermissionsApproval, &*none, true, R"({"permissions":null,"scope":"turn"})"},
  };
  for (const auto& [kind, params, approved, want] : kCases)
    EXPECT_EQ(json::to_text(*approval_response(kind, *params, approved)), want);
}

TEST(ServerRequests, UserInputQuestionsAndResponse) {
  const json::Value params = parse_json(R"({"threadId":"t","turnId":"T","itemId":"i","questions":[
      {"id":"env","header":"Target","question":"Which environment?","options":[{"label":"staging","description":"d"},{"value":"prod"},"dev",7],"multiSelect":true},
      {"questionId":"","title":"","prompt":"API token? token=abc123","isSecret":true},
      "not an object",
      {"question_id":"env","label":"Again","text":"Sure?","multi_select":true,"multiSelect":"yes"}]})");
  const std::vector<CodexQuestion> qs = user_input_questions(*params);
  ASSERT_EQ(qs.size(), 4u);
  EXPECT_EQ(qs[0].codex_id, "env");
  EXPECT_EQ(qs[0].question.header, "Target");
  EXPECT_EQ(qs[0].question.question, "Which environment?");
  EXPECT_EQ(qs[0].question.options, (std::vector<std::string>{"staging", "prod", "dev", ""}));
  EXPECT_TRUE(qs[0].question.multi_select);
  EXPECT_FALSE(qs[0].question.is_secret);
  EXPECT_EQ(qs[1].codex_id, "q1");
  EXPECT_EQ(qs[1].question.header, "Codex question");
  EXPECT_EQ(qs[1].question.question, "API token? token=[REDACTED]");
  EXPECT_TRUE(qs[1].question.is_secret);
  EXPECT_EQ(qs[2].codex_id, "q2");
  EXPECT_EQ(qs[2].question.header, "Codex question");
  EXPECT_EQ(qs[2].question.question, "");
  EXPECT_EQ(qs[3].codex_id, "env");
  EXPECT_TRUE(qs[3].question.multi_select);  // a spelling that is no boolean gives way to the next
  for (const CodexQuestion& q : qs) EXPECT_EQ(q.question.id.size(), 36u);
  EXPECT_NE(qs[0].question.id, qs[1].question.id);

  std::vector<UserInputAnswer> answers = {{qs[1].question.id, {"s3cret"}},
                                          {qs[0].question.id, {"staging", "dev"}},
                                          {qs[0].question.id, {"ignored"}},
                                          {qs[3].question.id, {"yes"}}};
  // A Codex id asked twice keeps its first place and its later answer.
  EXPECT_EQ(json::to_text(*user_input_response(qs, answers)),
            R"({"answers":{"env":{"answers":["yes"]},"q1":{"answers":["s3cret"]},"q2":{"answers":[]}}})");
  EXPECT_EQ(json::to_text(*user_input_response(qs, std::nullopt)),
            R"({"answers":{"env":{"answers":[]},"q1":{"answers":[]},"q2":{"answers":[]}}})");
  EXPECT_TRUE(user_input_questions(*parse_json(R"({"questions":{}})")).empty());
}

TEST(RequestLimit, PermitsComeBackWhenReleased) {
  RequestLimit limit;
  std::vector<RequestLimit::Permit> held;
  for (std::uint32_t i = 0; i < RequestLimit::kPermits; ++i) {
    auto p = limit.try_acquire();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(limit.try_acquire());
  held.pop_back();
  EXPECT_TRUE(limit.try_acquire());  // taken and at once given back
  EXPECT_TRUE(limit.try_acquire());
}

// The client side of a real JSON-RPC connection over pipes: responses are
// read as the lines the client writes. The other direction stays open and
// silent.
class Connection {
 public:
  explicit Connection(boost::asio::any_io_executor ex) {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe2(to_server_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_server_, O_CLOEXEC), 0);
    auto conn = RpcClient::create(boost::asio::posix::stream_descriptor(ex, to_server_[1]),
                                  boost::asio::posix::stream_descriptor(ex, from_server_[0]));
    client_.emplace(std::move(conn.client));
    stop_.emplace(std::move(conn.stop));
    incoming_.emplace(std::move(conn.incoming));
  }
  ~Connection() {
    stop_->fire();
    ::close(from_server_[1]);
    ::close(to_server_[0]);
  }

  RpcClient& client() { return *client_; }

  // The next line the client wrote, or "" after 10 s.
  std::string next_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{to_server_[0], POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(to_server_[0], chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether the client writes nothing within a short while.
  bool silent() {
    if (buffer_.find('\n') != std::string::npos) return false;
    pollfd p{to_server_[0], POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
  }

 private:
  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  std::optional<RpcClient> client_;
  std::optional<RpcStop> stop_;
  std::optional<async::Receiver<Incoming>> incoming_;
  std::string buffer_;
};

// The person: keeps every set of questions asked, answered later by the test.
struct Person {
  struct Asked {
    std::vector<UserInputQuestion> questions;
    async::SlotSender<std::vector<UserInputAnswer>> reply;
  };
  std::mutex mutex;
  std::deque<Asked> asked;

  Ask ask() {
    return [this](std::vector<UserInputQuestion> questions) {
      auto [tx, rx] = async::make_slot<std::vector<UserInputAnswer>>();
      std::lock_guard lock(mutex);
      asked.push_back({std::move(questions), std::move(tx)});
      return std::move(rx);
    };
  }
  // The oldest questions not yet taken, waiting up to 10 s for them.
  std::optional<Asked> take() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!asked.empty()) {
          Asked a = std::move(asked.front());
          asked.pop_front();
          return a;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

TEST(HandleServerRequest, AnswersAtOnceOrThroughThePerson) {
  tavik::testing::Runtime runtime;
  Connection conn(runtime.executor());
  Person person;
  RequestLimit limit;
  const auto handle = [&](json::Value id, std::string method, std::string_view params, AccessMode access) {
    handle_server_request(runtime.executor(), conn.client(), std::move(id), std::move(method), parse_json(params),
                          access, person.ask(), limit);
  };

  handle(parse_json("0"), "item/commandExecution/requestApproval", R"({"command":"ls"})", AccessMode::FullAccess);
  EXPECT_EQ(conn.next_line(), R"({"jsonrpc":"2.0","id":0,"result":{"decision":"accept"}})");

  handle(parse_json(R"("x")"), "item/unknown/requestApproval", "{}", AccessMode::Supervised);
  EXPECT_EQ(conn.next_line(),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"unsupported method: item/unknown/requestApproval"}})");

  handle(parse_json("1"), "item/tool/requestUserInput", R"({"questions":[]})", AccessMode::Supervised);
  EXPECT_EQ(conn.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{"answers":{}}})");

  handle(parse_json("2"), "mcpServer/elicitation/request", R"({"mode":"url","url":"https://x"})", AccessMode::Supervised);
  EXPECT_EQ(conn.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{"action":"decline"}})");

  // Asked: answered once the person answers.
  handle(parse_json("3"), "item/commandExecution/requestApproval", R"({"command":"rm -rf build"})",
         AccessMode::AutoAcceptEdits);
  auto asked = person.take();
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->questions.size(), 1u);
  EXPECT_EQ(asked->questions[0].question, "Codex wants to run `rm -rf build`. Allow it?");
  EXPECT_TRUE(conn.silent());
  asked->reply.send({{asked->questions[0].id, {"yes"}}});
  EXPECT_EQ(conn.next_line(), R"({"jsonrpc":"2.0","id":3,"result":{"decision":"accept"}})");

  // A dropped question declines.
  handle(parse_json("4"), "item/permissions/requestApproval", R"({"permissions":{"network":{"enabled":true}}})",
         AccessMode::Auto);
  asked = person.take();
  ASSERT_TRUE(asked);
  asked->reply.reset();
  EXPECT_EQ(conn.next_line(), R"({"jsonrpc":"2.0","id":4,"result":{"permissions":{},"scope":"turn"}})");

  // User input and elicitation through the person.
  handle(parse_json("5"), "item/tool/requestUserInput", R"({"questions":[{"id":"a","question":"Name?"}]})",
         AccessMode::FullAccess);
  asked = person.take();
  ASSERT_TRUE(asked);
  asked->reply.send({{asked->questions[0].id, {"Ada"}}});
  EXPECT_EQ(conn.next_line(), R"({"jsonrpc":"2.0","id":5,"result":{"answers":{"a":{"answers":["Ada"]}}}})");

  handle(parse_json("6"), "mcpServer/elicitation/request",
         R"({"serverName":"s","requestedSchema":{"properties":{"n":{"type":"integer"}},"required":["n"]}})",
         AccessMode::FullAccess);
  asked = person.take();
  ASSERT_TRUE(asked);
  asked->reply.send({{asked->questions[0].id, {"42"}}});
  EXPECT_EQ(conn.next_line(), R"({"jsonrpc":"2.0","id":6,"result":{"action":"accept","content":{"n":42}}})");
}

TEST(HandleServerRequest, RefusesRequestsBeyondThePendingLimit) {
  tavik::testing::Runtime runtime;
  Connection conn(runtime.executor());
  Person person;
  RequestLimit limit;
  const auto ask_command = [&](int id) {
    handle_server_request(runtime.executor(), conn.client(), parse_json(std::to_string(id)),
                          "item/commandExecution/requestApproval", parse_json(R"({"command":"ls"})"),
                          AccessMode::Supervised, person.ask(), limit);
  };
  for (std::uint32_t i = 0; i < RequestLimit::kPermits; ++i) ask_command(static_cast<int>(i));
  std::vector<Person::Asked> waiting;
  for (std::uint32_t i = 0; i < RequestLimit::kPermits; ++i) {
    auto a = person.take();
    ASSERT_TRUE(a);
    waiting.push_back(std::move(*a));
  }
  ask_command(100);
  EXPECT_EQ(conn.next_line(),
            R"({"jsonrpc":"2.0","id":100,"error":{"code":-32000,"message":"client overloaded: too many pending requests"}})");

  // Once one answer is sent, the next request is asked again. The requests
  // reach the person in no fixed order, so the answer's id is any of them.
  waiting[0].reply.send({{waiting[0].questions[0].id, {"No"}}});
  const auto declined = conn.next_line();
  EXPECT_THAT(declined, ::testing::StartsWith(R"({"jsonrpc":"2.0","id":)"));
  EXPECT_THAT(declined, ::testing::EndsWith(R"(,"result":{"decision":"decline"}})"));
  EXPECT_THAT(declined, ::testing::Not(::testing::HasSubstr(R"("id":100)")));
  // The answered request's permit goes back once its task has ended, just
  // after its answer is written.
  ASSERT_TRUE(tavik::testing::eventually([&] { return limit.try_acquire().has_value(); }));
  ask_command(101);
  auto again = person.take();
  ASSERT_TRUE(again);
  again->reply.send({{again->questions[0].id, {"Yes"}}});
  EXPECT_EQ(conn.next_line(), R"({"jsonrpc":"2.0","id":101,"result":{"decision":"accept"}})");
  for (std::size_t i = 1; i < waiting.size(); ++i) waiting[i].reply.reset();
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_NE(conn.next_line(), "");
}

}  // namespace
}  // namespace tavik::harness::codex
