/*
 * Pins the exact JSON text written for run requests, session commands and queue parameters, then
 * reads it back with the engine's own types to show that both sides agree. The comparisons are on
 * text, so member order and the choice between null and leaving a member out are part of what is
 * checked. A last test covers reading model lists.
 */
#include "mcp/run_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "doc/queue_params.hpp"
#include "support/json_text.hpp"

namespace tavik::mcp {
namespace {

using tavik::testing::text;
using tavik::testing::value;

// Args, env and http stay empty, so such a server is written with "args":[] and "env":{} and no
// http member.
proto::McpServer server(std::string name, std::string command) {
  proto::McpServer s;
  s.name = std::move(name);
  s.command = std::move(command);
  return s;
}

// The base for the cases below. Unset model, reasoning and resume are written as null, whereas
// unset harness, access, plan and attachments are left out.
proto::RunRequest minimal() {
  proto::RunRequest r;
  r.prompt = "go";
  r.cwd = "/w";
  r.sandbox = proto::SandboxLevel::WorkspaceWrite;
  return r;
}

TEST(RunRequests, Writing) {
  struct Case {
    const char* name;
    proto::RunRequest request;
    std::string_view want;
  };
  // Applies one change to a fresh minimal request, so no case inherits another's edits.
  auto with = [](auto change) {
    proto::RunRequest r = minimal();
    change(r);
    return r;
  };
  const Case cases[] = {
      {"minimal", minimal(),
       R"({"prompt":"go","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"workspace-write",)"
       R"("autoApprove":false,"resume":null})"},
      {"full access is left out",
       with([](proto::RunRequest& r) { r.access = proto::AccessMode::FullAccess; }),
       R"({"prompt":"go","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"workspace-write",)"
       R"("autoApprove":false,"resume":null})"},
      {"supervised, plan",
       with([](proto::RunRequest& r) {
         r.access = proto::AccessMode::Supervised;
         r.plan = true;
         r.auto_approve = true;
       }),
       R"({"prompt":"go","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"workspace-write",)"
       R"("autoApprove":true,"access":"supervised","plan":true,"resume":null})"},
      {"plan under full access",
       with([](proto::RunRequest& r) { r.plan = true; }),
       R"({"prompt":"go","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"workspace-write",)"
       R"("autoApprove":false,"plan":true,"resume":null})"},
      {"everything",
       with([](proto::RunRequest& r) {
         r.harness = proto::HarnessId::Mock;
         r.model = "m";
         r.reasoning = proto::ReasoningLevel::Xhigh;
         // Model options keep the order they were given in, z before a, unlike env and headers
         // below.
         r.model_options = value(R"({"z":1,"a":[true]})");
         r.resume = "s1";
         r.attachments = {"/u/a.png"};
         r.worktree.emplace();
         r.worktree->repo_path = "/r";
         r.worktree->base = "main";
         r.mcp = server("tavik", "tavik-engine");
         r.mcp->args = {"mcp"};
         // Written in byte order, capitals first: A, B, a. The headers further down follow the
         // same rule, A before b.
         r.mcp->env = {{"B", "2"}, {"a", "3"}, {"A", "1"}};
         r.extra_mcp = {server("web", "")};
         r.extra_mcp[0].http.emplace();
         r.extra_mcp[0].http->url = "http://x";
         r.extra_mcp[0].http->headers = {{"b", "1"}, {"A", "2"}};
         r.developer_instructions = "be brief";
         // The request's own env must not reach the JSON, in contrast to the MCP server's env
         // above.
         r.env = {{"NOT", "written"}};
       }),
       R"({"prompt":"go","harness":"mock","model":"m","reasoning":"xhigh","modelOptions":{"z":1,"a":[true]},)"
       R"("cwd":"/w","sandbox":"workspace-write","autoApprove":false,"resume":"s1","attachments":["/u/a.png"],)"
       R"("worktree":{"repoPath":"/r","base":"main"},)"
       R"("mcp":{"name":"tavik","command":"tavik-engine","args":["mcp"],"env":{"A":"1","B":"2","a":"3"}},)"
       R"("extraMcp":[{"name":"web","command":"","args":[],"env":{},"http":{"url":"http://x","headers":{"A":"2","b":"1"}}}],)"
       R"("developerInstructions":"be brief"})"},
  };
  for (const auto& c : cases) {
    const json::Value written = run_request_value(c.request);
    EXPECT_EQ(text(written), c.want) << c.name;
    // The engine's reader takes every form written here back.
    auto back = json::read_value<proto::RunRequest>(*written);
    ASSERT_TRUE(back) << c.name << ": " << back.error().display();
    // The round trip loses two things by design of the format: env is not written, and full access
    // is left out and so reads back as unset. The expected value is adjusted for both before
    // comparing.
    proto::RunRequest expected = c.request;
    expected.env.clear();
    if (expected.access == proto::AccessMode::FullAccess) expected.access.reset();
    EXPECT_EQ(*back, expected) << c.name;
    // Leaving full access out is harmless because the default stands for it: an unset access and
    // an explicit FullAccess give the same answer here.
    EXPECT_EQ(back->access_or_default(), c.request.access_or_default()) << c.name;
  }

  proto::WorktreeSpec worktree;
  worktree.repo_path = "/r";
  worktree.base = "b";
  // spaceId appears when it is set; the worktree in the table above leaves it unset and has no
  // such member.
  worktree.space_id = "s";
  EXPECT_EQ(text(worktree_value(worktree)), R"({"repoPath":"/r","base":"b","spaceId":"s"})");
  proto::McpHttp http;
  http.url = "u";
  EXPECT_EQ(text(mcp_http_value(http)), R"({"url":"u","headers":{}})");
  EXPECT_EQ(text(mcp_server_value(server("n", "c"))), R"({"name":"n","command":"c","args":[],"env":{}})");
}

TEST(RunRequests, SessionCommandsAndQueueParameters) {
  using Payload = doc::SessionCommandPayload;
  // Without a message id the steer still writes messageId, as null.
  Payload::Steer steer;
  steer.prompt = "p";
  EXPECT_EQ(text(session_command_value(Payload{steer})), R"({"kind":"steer","prompt":"p","messageId":null})");
  EXPECT_EQ(text(session_command_value(Payload{Payload::Interrupt{}})), R"({"kind":"interrupt"})");
  // The answers go out in the order given, q2 before q1, and one without labels is kept with an
  // empty list.
  EXPECT_EQ(text(session_command_value(Payload{Payload::RespondInput{
                .request_id = "r", .answers = {{.question_id = "q2", .labels = {"b"}}, {.question_id = "q1", .labels = {}}}}})),
            R"({"kind":"respondInput","requestId":"r","answers":[{"questionId":"q2","labels":["b"]},)"
            R"({"questionId":"q1","labels":[]}]})");

  const Payload run{Payload::Run{.request = minimal(), .message_id = "m1"}};
  // No transfers are passed, and the member is then missing from the text. The reader below must
  // accept that and give an empty list.
  const json::Value params = queue_command_params("c1", run);
  EXPECT_EQ(text(params),
            R"({"chatId":"c1","command":{"kind":"run","request":{"prompt":"go","model":null,"reasoning":null,)"
            R"("modelOptions":{},"cwd":"/w","sandbox":"workspace-write","autoApprove":false,"resume":null},)"
            R"("messageId":"m1"}})");
  // What the engine reads from those parameters.
  auto back = json::read_value<doc::QueueCommandParams>(*params);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->chat_id, "c1");
  // Compares the whole command, so the request nested inside the run has to survive the trip as
  // well.
  EXPECT_EQ(back->command, run);
  EXPECT_TRUE(back->transfers.empty());
}

TEST(RunRequests, ModelsSkipUnknownKeys) {
  // The first entry is complete apart from an unknown key; the second has no id. One bad entry
  // fails the whole list instead of being dropped from it.
  auto models = read_models(*value(
      R"([{"id":"m","label":"M","future":{"x":1},"reasoningLevels":["low"],"default":true,"estimatedTokensPerSec":80},)"
      R"({"label":"L"}])"));
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().display(), "missing field `id`");

  // The same unknown key, object value included, is passed over, and the members after it are
  // still read: "default" sets is_default.
  auto model = read_model(*value(R"({"id":"m","label":"M","future":{"x":1},"default":true})"));
  ASSERT_TRUE(model) << model.error().display();
  EXPECT_EQ(model->id, "m");
  EXPECT_TRUE(model->is_default);
  // Level names are case-sensitive: "Low" fails the model, it is not ignored like an unknown key.
  EXPECT_FALSE(read_model(*value(R"({"id":"m","label":"M","reasoningLevels":["Low"]})")));
}

}  // namespace
}  // namespace tavik::mcp
