#include "doc/commands.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "doc/schema.hpp"
#include "doc_support.hpp"

namespace tavik::doc {
namespace {

using namespace testing;

SessionCommandEntry command(std::string id, SessionCommandPayload payload, std::int64_t issued_at = 1000) {
  SessionCommandEntry c;
  c.id = std::move(id);
  c.payload = std::move(payload);
  c.issued_by = "device:d1";
  c.issued_at = issued_at;
  return c;
}

SessionCommandPayload steer(std::string prompt, std::optional<std::string> message_id = std::nullopt) {
  return {SessionCommandPayload::Steer{std::move(prompt), std::move(message_id)}};
}
SessionCommandPayload interrupt() {
  return {SessionCommandPayload::Interrupt{}};
}

proto::RunRequest run_request() {
  proto::RunRequest r;
  r.prompt = "go";
  r.cwd = "/work";
  return r;
}

// ---------------------------------------------------------------------------
// Queuing and reading
// ---------------------------------------------------------------------------

TEST(CommandEntries, StoredLayout) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->queue_command(command("c1", steer("faster"))));
  auto map = element_map(*doc, "commands", 0);
  EXPECT_EQ(map.get("kind"), crdt::Value("steer"));
  EXPECT_EQ(json::to_text(*to_json(*map.get("payload"))),
            R"({"kind":"steer","messageId":null,"prompt":"faster"})");
  EXPECT_FALSE(map.contains("basedOn"));
  EXPECT_FALSE(map.contains("expiresAt"));
  EXPECT_EQ(map.get("status"), crdt::Value("pending"));

  ASSERT_TRUE(doc->queue_command(command("c2", interrupt())));
  EXPECT_EQ(json::to_text(*to_json(*element_map(*doc, "commands", 1).get("payload"))),
            R"({"kind":"interrupt"})");

  SessionCommandEntry full = command("c3", {SessionCommandPayload::Run{run_request(), "m1"}});
  full.based_on = CommandBasedOn{"turn-1", std::nullopt};
  full.expires_at = 5000;
  ASSERT_TRUE(doc->queue_command(full));
  auto stored = element_map(*doc, "commands", 2);
  EXPECT_EQ(json::to_text(*to_json(*stored.get("basedOn"))), R"({"frontier":null,"turnId":"turn-1"})");
  EXPECT_EQ(stored.get("expiresAt"), crdt::Value(std::int64_t{5000}));

  auto commands = doc->read_commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], command("c1", steer("faster")));
  EXPECT_EQ(commands[0].based_on, std::nullopt);
  EXPECT_EQ(commands[0].expires_at, std::nullopt);
  EXPECT_EQ(commands[1], command("c2", interrupt()));
  EXPECT_EQ(commands[2], full);
}

TEST(CommandEntries, MalformedEntriesAreLeftOut) {
  LogCapture logs;
  auto doc = new_doc();
  ASSERT_TRUE(doc->queue_command(command("c1", steer("a"))));
  ASSERT_TRUE(doc->queue_command(command("c2", steer("b"))));
  ASSERT_TRUE(doc->queue_command(command("c3", {SessionCommandPayload::Run{run_request(), "m1"}})));
  ASSERT_TRUE(doc->queue_command(command("c4", steer("d"))));
  auto no_kind = crdt::Value::Map{{"prompt", crdt::Value("x")}};
  ASSERT_TRUE(element_map(*doc, "commands", 1).set("payload", crdt::Value(no_kind)));
  auto run = element_map(*doc, "commands", 2).get("payload")->as_map();
  run.erase("messageId");
  ASSERT_TRUE(element_map(*doc, "commands", 2).set("payload", crdt::Value(run)));
  ASSERT_TRUE(element_map(*doc, "commands", 3).set("status", "lost"));
  doc->commit();

  auto commands = doc->read_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].id, "c1");
  auto warnings = logs.with_message("skipping malformed command entry");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[1].field("error").find("missing field `messageId`"), std::string::npos);
  // Remembered: not decoded or logged again while unchanged.
  doc->read_commands();
  EXPECT_EQ(logs.with_message("skipping malformed command entry").size(), 3u);
}

TEST(CommandEntries, ReadsDecodeOnlyChangedCommands) {
  auto doc = new_doc();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(doc->queue_command(command("c" + std::to_string(i), steer("s"))));
  doc->read_commands();
  auto misses = doc->command_cache_misses();
  doc->read_commands();
  EXPECT_EQ(doc->command_cache_misses(), misses);
  ASSERT_TRUE(doc->set_command_status("c1", SessionCommandStatus::Applied));
  auto commands = doc->read_commands();
  EXPECT_EQ(doc->command_cache_misses(), misses + 1);
  EXPECT_EQ(commands[1].status, SessionCommandStatus::Applied);
  EXPECT_GT(doc->command_cache_bytes(), 0u);
}

TEST(CommandEntries, SetCommandStatus) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->queue_command(command("c1", steer("a"))));
  ASSERT_TRUE(doc->queue_command(command("c1", steer("b"))));

  auto missing = doc->set_command_status("zz", SessionCommandStatus::Applied);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "schema: command zz not found");

  ASSERT_TRUE(doc->set_command_status("c1", SessionCommandStatus::Rejected, "attachments never arrived"));
  ASSERT_TRUE(doc->set_command_status("c1", SessionCommandStatus::Cancelled));
  auto first = element_map(*doc, "commands", 0);
  EXPECT_EQ(first.get("status"), crdt::Value("cancelled"));
  EXPECT_EQ(first.get("resolution"), crdt::Value("attachments never arrived"));
  EXPECT_EQ(element_map(*doc, "commands", 1).get("status"), crdt::Value("pending"));
  EXPECT_FALSE(element_map(*doc, "commands", 1).contains("resolution"));
}

TEST(CommandEntries, ResolveInputRecordsAnswersOnTheQuestion) {
  auto doc = new_doc();
  proto::UserInputQuestion q{"q1", "H", "Which?", {"a", "b"}, false, std::nullopt, false};
  ASSERT_TRUE(doc->push_message(
      entry("m1", {text_part("req-1", "not a question"),
                   MessagePart{MessagePart::Input{"req-1", "req-1", {q}, false, std::nullopt}}})));
  ASSERT_TRUE(doc->push_message(entry("m2", {text_part("req-2", "only text")})));

  EXPECT_EQ(doc->resolve_input("req-2", {}), false);
  EXPECT_EQ(doc->resolve_input("req-1", {{"q1", {"a"}}}), true);
  EXPECT_EQ(doc->resolve_input("req-1", {{"q1", {"b"}}}), true);
  const auto input = std::get<MessagePart::Input>(doc->read_entries()[0].parts[1].value);
  EXPECT_TRUE(input.resolved);
  EXPECT_EQ(input.answers, (std::vector<proto::UserInputAnswer>{{"q1", {"b"}}}));
}

TEST(CommandEntries, ConcurrentlyQueuedCommandsBothSurvive) {
  auto a = new_doc();
  auto b = SessionDoc::from_doc(crdt::Doc::create());
  sync_replicas(*a, *b);
  ASSERT_TRUE(a->queue_command(command("from-a", steer("a"))));
  ASSERT_TRUE(b->queue_command(command("from-b", interrupt())));
  sync_replicas(*a, *b);
  auto on_a = a->read_commands();
  ASSERT_EQ(on_a.size(), 2u);
  EXPECT_EQ(on_a, b->read_commands());
}

// ---------------------------------------------------------------------------
// JSON forms
// ---------------------------------------------------------------------------

TEST(CommandForms, BasedOnAndEntry) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  const Case based_on[] = {
      {"{}", true}, {R"(["t"])", false}, {R"(["t",null])", true}, {R"({"turnId":"t","frontier":7})", false}};
  for (const Case& c : based_on)
    EXPECT_EQ(json::read_value<CommandBasedOn>(**json::parse(c.input)).has_value(), c.ok) << c.input;
  EXPECT_EQ(*json::read_value<CommandBasedOn>(**json::parse("{}")), CommandBasedOn{});

  const Case entries[] = {
      {R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"x","issuedAt":1,"status":"pending"})", true},
      {R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"x","issuedAt":1})", false},
      {R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"x","issuedAt":1,"status":"done"})", false},
      {R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"x","issuedAt":1.0,"status":"pending"})",
       false},
      {R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"x","issuedAt":1,"status":"pending","basedOn":null})",
       true},
      {R"(["c",{"kind":"interrupt"},"x",1,null,null,"applied"])", true},
      {R"(["c",{"kind":"interrupt"},"x",1,null,null])", false},
  };
  for (const Case& c : entries)
    EXPECT_EQ(json::read_value<SessionCommandEntry>(**json::parse(c.input)).has_value(), c.ok) << c.input;
}

TEST(CommandForms, Payload) {
  auto read = [](std::string_view text) {
    return json::read_value<SessionCommandPayload>(**json::parse(text));
  };
  EXPECT_EQ(*read(R"({"kind":"interrupt","extra":[1]})"), interrupt());
  EXPECT_EQ(*read(R"({"prompt":"p","kind":"steer"})"), steer("p"));
  EXPECT_EQ(*read(R"({"kind":"steer","prompt":"p","messageId":null})"), steer("p"));
  EXPECT_EQ(*read(R"(["steer","p",null])"), steer("p"));
  EXPECT_EQ(*read(R"(["interrupt"])"), interrupt());
  EXPECT_EQ(read(R"({"kind":"steer"})").error().message, "missing field `prompt`");
  EXPECT_EQ(read(R"({"kind":"Run"})").error().message,
            "unknown variant `Run`, expected one of `run`, `steer`, `interrupt`, `respondInput`");
  auto answers = read(R"({"kind":"respondInput","requestId":"r","answers":[]})");
  ASSERT_TRUE(answers);
  EXPECT_EQ(std::get<SessionCommandPayload::RespondInput>(answers->value).request_id, "r");
}

// ---------------------------------------------------------------------------
// Evaluation of pending commands
// ---------------------------------------------------------------------------

TEST(EvaluateCommand, FirstRuleThatApplies) {
  constexpr std::int64_t kIssued = 1'000'000;
  SessionCommandEntry stop = command("i1", interrupt(), kIssued);
  SessionCommandEntry later_stop = command("i2", interrupt(), kIssued + 10);
  SessionCommandEntry later_applied = later_stop;
  later_applied.status = SessionCommandStatus::Applied;
  SessionCommandEntry on_turn = stop;
  on_turn.based_on = CommandBasedOn{"t1", std::nullopt};
  SessionCommandEntry with_expiry = command("s1", steer("x"), kIssued);
  with_expiry.expires_at = kIssued + 5;
  SessionCommandEntry hostile = command("s2", steer("x"), std::numeric_limits<std::int64_t>::max() - 3);

  struct Case {
    std::string name;
    SessionCommandEntry command;
    std::vector<SessionCommandEntry> commands;
    std::int64_t now;
    std::optional<std::string> current_turn;
    bool processed;
    bool turn_over;
    CommandVerdict want;
  };
  const std::vector<Case> cases = {
      {"processed", stop, {}, kIssued, {}, true, false, CommandVerdict::Skip},
      {"a day later",
       command("s", steer("x"), kIssued),
       {},
       kIssued + kCommandLifetimeMs,
       {},
       false,
       false,
       CommandVerdict::Expire},
      {"just inside a day",
       command("s", steer("x"), kIssued),
       {},
       kIssued + kCommandLifetimeMs - 1,
       {},
       false,
       false,
       CommandVerdict::Apply},
      {"own expiry", with_expiry, {}, kIssued + 5, {}, false, false, CommandVerdict::Expire},
      {"no overflow", hostile, {}, kIssued, {}, false, false, CommandVerdict::Apply},
      {"newer pending interrupt",
       stop,
       {stop, later_stop},
       kIssued,
       {},
       false,
       false,
       CommandVerdict::Supersede},
      {"newer interrupt already applied",
       stop,
       {stop, later_applied},
       kIssued,
       {},
       false,
       false,
       CommandVerdict::Apply},
      {"no turn", stop, {stop}, kIssued, {}, false, true, CommandVerdict::Apply},
      {"current turn", on_turn, {}, kIssued, "t1", false, true, CommandVerdict::Apply},
      {"old turn over", on_turn, {}, kIssued, "t2", false, true, CommandVerdict::Supersede},
      {"old turn not over", on_turn, {}, kIssued, "t2", false, false, CommandVerdict::Apply},
  };
  for (const Case& c : cases) {
    CommandContext ctx;
    ctx.is_processed = [&](std::string_view) { return c.processed; };
    ctx.now_ms = c.now;
    ctx.commands = c.commands;
    ctx.current_turn_id = c.current_turn;
    ctx.turn_test = [&](std::string_view turn) {
      EXPECT_EQ(turn, "t1");
      return c.turn_over;
    };
    EXPECT_EQ(evaluate_command(c.command, ctx), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavik::doc
