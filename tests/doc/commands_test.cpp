/*
 * Follows a session command from storage through decoding to the decision whether it runs. The
 * document tests queue commands into a SessionDoc, then compare the raw stored maps, reached
 * through element_map, with the typed view from read_commands, so layout and decoding are checked
 * apart. The JSON tests feed literal texts to read_value and pin which forms are accepted and the
 * exact error messages. The evaluation test needs no document: judge builds a CommandContext from
 * plain values and counts the callbacks that evaluate_command makes.
 */
#include "doc/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "doc/schema.hpp"
#include "doc_support.hpp"

namespace tavik::doc {
namespace {

using namespace testing;

// Status, based_on, expires_at and resolution keep their defaults. A command queued this way and
// read back compares equal to a freshly built one, and its stored status is "pending".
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
  // The kind is stored on the entry itself as well as inside the payload, and both places are
  // checked.
  EXPECT_EQ(map.get("kind"), crdt::Value("steer"));
  EXPECT_EQ(json::to_text(*to_json(*map.get("payload"))),
            R"({"kind":"steer","messageId":null,"prompt":"faster"})");
  // Absent optionals are stored in two ways: on the entry the key is left out, while the payload
  // above writes its missing messageId as an explicit null.
  EXPECT_FALSE(map.contains("basedOn"));
  EXPECT_FALSE(map.contains("expiresAt"));
  EXPECT_EQ(map.get("status"), crdt::Value("pending"));

  ASSERT_TRUE(doc->queue_command(command("c2", interrupt())));
  EXPECT_EQ(json::to_text(*to_json(*element_map(*doc, "commands", 1).get("payload"))),
            R"({"kind":"interrupt"})");

  // Covers the optional fields left out of the first two commands. A present based_on with no
  // frontier must keep that distinction, stored as a null inside the map rather than as a missing
  // basedOn.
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
  // The capture has to exist before the first read, since the warnings counted below come from
  // read_commands and not from the edits that damage the entries.
  LogCapture logs;
  auto doc = new_doc();
  ASSERT_TRUE(doc->queue_command(command("c1", steer("a"))));
  ASSERT_TRUE(doc->queue_command(command("c2", steer("b"))));
  ASSERT_TRUE(doc->queue_command(command("c3", {SessionCommandPayload::Run{run_request(), "m1"}})));
  ASSERT_TRUE(doc->queue_command(command("c4", steer("d"))));
  // The entries are queued in valid form and then damaged in their stored maps, each in another
  // way: c2 loses the payload's kind, c3 a required payload field, and c4 gets a status name that
  // does not exist. c1 stays intact to show that bad neighbours do not hide it.
  auto no_kind = crdt::Value::Map{{"prompt", crdt::Value("x")}};
  ASSERT_TRUE(element_map(*doc, "commands", 1).set("payload", crdt::Value(no_kind)));
  // run is a local copy of the payload map, so erasing the key changes nothing in the document
  // until the whole map is set again below.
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
  // Warnings follow the order of the list, so index 1 belongs to c3, the run without its
  // messageId.
  EXPECT_NE(warnings[1].field("error").find("missing field `messageId`"), std::string::npos);
  // Remembered: not decoded or logged again while unchanged.
  doc->read_commands();
  EXPECT_EQ(logs.with_message("skipping malformed command entry").size(), 3u);
}

TEST(CommandEntries, ReadsDecodeOnlyChangedCommands) {
  auto doc = new_doc();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(doc->queue_command(command("c" + std::to_string(i), steer("s"))));
  doc->read_commands();
  // The count after the first read serves as the baseline, so the test does not depend on how many
  // misses filling the cache takes. An unchanged second read must add none, and changing one of
  // three commands must add exactly one.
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
  // The id is deliberately a duplicate. A status change must reach the first match and leave the
  // second entry pending and without a resolution, as the last two checks show.
  ASSERT_TRUE(doc->queue_command(command("c1", steer("b"))));

  auto missing = doc->set_command_status("zz", SessionCommandStatus::Applied);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "schema: command zz not found");

  ASSERT_TRUE(doc->set_command_status("c1", SessionCommandStatus::Rejected, "attachments never arrived"));
  // This call passes no resolution, which leaves the earlier text in place instead of clearing it:
  // the entry ends as cancelled but still carries the reason given with the rejection.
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
  // The text part in m1 uses the same "req-1" string as the question after it, so finding the
  // question takes the part's kind as well as the id.
  ASSERT_TRUE(doc->push_message(
      entry("m1", {text_part("req-1", "not a question"),
                   MessagePart{MessagePart::Input{"req-1", "req-1", {q}, false, std::nullopt}}})));
  ASSERT_TRUE(doc->push_message(entry("m2", {text_part("req-2", "only text")})));

  // "req-2" occurs on a text part alone, so there is no question to resolve and the result is
  // false.
  EXPECT_EQ(doc->resolve_input("req-2", {}), false);
  EXPECT_EQ(doc->resolve_input("req-1", {{"q1", {"a"}}}), true);
  // Answering a resolved question again still reports true and replaces the earlier answer: the
  // list ends as b alone, not a followed by b.
  EXPECT_EQ(doc->resolve_input("req-1", {{"q1", {"b"}}}), true);
  const auto input = doc->read_entries()[0].parts[1].get<MessagePart::Input>();
  EXPECT_TRUE(input.resolved);
  EXPECT_EQ(input.answers, (std::vector<proto::UserInputAnswer>{{"q1", {"b"}}}));
}

TEST(CommandEntries, ConcurrentlyQueuedCommandsBothSurvive) {
  auto a = new_doc();
  // b begins as an empty document and takes its state from a in the first sync, so both replicas
  // share a starting point before they queue separately.
  auto b = SessionDoc::from_doc(crdt::Doc::create());
  sync_replicas(*a, *b);
  ASSERT_TRUE(a->queue_command(command("from-a", steer("a"))));
  ASSERT_TRUE(b->queue_command(command("from-b", interrupt())));
  sync_replicas(*a, *b);
  auto on_a = a->read_commands();
  ASSERT_EQ(on_a.size(), 2u);
  // Comparing the whole vectors also requires the same order on both replicas. Which of the two
  // commands comes first is left open.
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
  // The object form may leave out either field, but the array form is positional and needs both:
  // ["t"] is refused although ["t",null] is accepted. A present field of the wrong type fails
  // rather than counting as absent.
  const Case based_on[] = {
      {"{}", true}, {R"(["t"])", false}, {R"(["t",null])", true}, {R"({"turnId":"t","frontier":7})", false}};
  for (const Case& c : based_on)
    EXPECT_EQ(json::read_value<CommandBasedOn>(**json::parse(c.input)).has_value(), c.ok) << c.input;
  EXPECT_EQ(*json::read_value<CommandBasedOn>(**json::parse("{}")), CommandBasedOn{});

  // In object form status is required, and issuedAt must be written as an integer, so 1.0 fails.
  // In array form status is the seventh element and only the eighth may be dropped, so seven
  // elements pass and six do not.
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

TEST(CommandForms, FailureTexts) {
  // These are the required fields except status, without the surrounding braces, so that object
  // can append the part under test and close the text.
  constexpr std::string_view kHead = R"("id":"c","payload":{"kind":"interrupt"},"issuedBy":"x","issuedAt":1)";
  auto object = [&](std::string_view rest) { return "{" + std::string(kHead) + std::string(rest) + "}"; };
  // Beside its plain string form, a status may be a map with one key and a null value. The
  // duplicate case works because kHead already holds an issuedAt. 9223372036854775808 is one above
  // the largest signed 64-bit value, so it is reported as an invalid value, whereas 1.5 is an
  // invalid type.
  const std::pair<std::string, std::string_view> cases[] = {
      {object(R"(,"status":{"pending":null})"), "ok"},
      {R"(["c",{"kind":"interrupt"},"x",1,null,null,"pending"])", "ok"},
      {R"(["c",{"kind":"interrupt"},"x",1,null,null,"pending","why"])", "ok"},
      {R"(["c",{"kind":"interrupt"},"x",1])",
       "invalid length 4, expected struct SessionCommandEntry with 8 elements"},
      {R"(["c",{"kind":"interrupt"},"x",1,null,null,"pending",null,1])",
       "invalid length 9, expected fewer elements in array"},
      {object(R"(,"status":"Pending")"),
       "unknown variant `Pending`, expected one of `pending`, `applied`, `rejected`, `expired`, "
       "`superseded`, "
       "`cancelled`"},
      {object(R"(,"status":{"pending":null,"applied":null})"),
       "invalid value: map, expected map with a single key"},
      {object(R"(,"status":5)"), "invalid type: integer `5`, expected string or map"},
      {object(R"(,"status":"pending","issuedAt":2)"), "duplicate field `issuedAt`"},
      {object(R"(,"status":"pending","expiresAt":1.5)"), "invalid type: floating point `1.5`, expected i64"},
      {object(R"(,"status":"pending","expiresAt":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"c","payload":{"kind":"run","request":)" + json::to_text(run_request()) +
           R"(},"issuedBy":"x","issuedAt":1,"status":"pending"})",
       "missing field `messageId`"},
      {R"({"id":"c","payload":7,"issuedBy":"x","issuedAt":1,"status":"pending"})",
       "invalid type: integer `7`, expected internally tagged enum SessionCommandPayload"},
  };
  for (const auto& [input, want] : cases) {
    auto read = json::read_value<SessionCommandEntry>(**json::parse(input));
    // Success is folded into the text "ok", which lets one table hold accepted and refused inputs.
    // Refusals must match the message to the letter, so rewording an error breaks this test.
    EXPECT_EQ(read ? "ok" : read.error().message, want) << input;
  }
}

TEST(CommandForms, Payload) {
  auto read = [](std::string_view text) {
    return json::read_value<SessionCommandPayload>(**json::parse(text));
  };
  // An object may carry unknown keys and may place kind after the other fields. A missing
  // messageId equals an explicit null. In the array form the kind comes first, followed by the
  // fields in order.
  EXPECT_EQ(*read(R"({"kind":"interrupt","extra":[1]})"), interrupt());
  EXPECT_EQ(*read(R"({"prompt":"p","kind":"steer"})"), steer("p"));
  EXPECT_EQ(*read(R"({"kind":"steer","prompt":"p","messageId":null})"), steer("p"));
  EXPECT_EQ(*read(R"(["steer","p",null])"), steer("p"));
  EXPECT_EQ(*read(R"(["interrupt"])"), interrupt());
  EXPECT_EQ(read(R"({"kind":"steer"})").error().message, "missing field `prompt`");
  // Kind names are case-sensitive, so "Run" is unknown although "run" is listed.
  EXPECT_EQ(read(R"({"kind":"Run"})").error().message,
            "unknown variant `Run`, expected one of `run`, `steer`, `interrupt`, `respondInput`");
  auto answers = read(R"({"kind":"respondInput","requestId":"r","answers":[]})");
  ASSERT_TRUE(answers);
  EXPECT_EQ(std::get<SessionCommandPayload::RespondInput>(answers->value).request_id, "r");
}

// ---------------------------------------------------------------------------
// Evaluation of pending commands
// ---------------------------------------------------------------------------

// One evaluation with a ledger answer, the document's commands, the clock and
// the transcript's ids; counts the calls of the two callables.
struct Judged {
  CommandVerdict verdict;
  int ledger_calls = 0;
  int entry_calls = 0;
};

// The ledger answer has three states: true, false, and nullopt for a ledger that could not be
// asked. Both callables capture out and the arguments by reference, so ctx must not be used after
// this call returns.
Judged judge(const SessionCommandEntry& c, std::optional<bool> ledger,
             const std::vector<SessionCommandEntry>& all, std::int64_t now,
             const std::vector<std::string>& transcript) {
  Judged out{};
  CommandContext ctx;
  ctx.already_processed = [&](std::string_view id) {
    ++out.ledger_calls;
    EXPECT_EQ(id, c.id);
    return ledger;
  };
  ctx.all_commands = all;
  // Answers whether the id occurs anywhere in the transcript, whatever its position. Telling the
  // newest entry from an earlier one takes latest_entry_id as well.
  ctx.turn_over = [&](std::string_view id) {
    ++out.entry_calls;
    return std::find(transcript.begin(), transcript.end(), id) != transcript.end();
  };
  ctx.now_millis = now;
  // back() on an empty vector is undefined, so an empty transcript leaves latest_entry_id at its
  // default.
  if (!transcript.empty()) ctx.latest_entry_id = transcript.back();
  out.verdict = evaluate_command(c, ctx);
  return out;
}

// The ledger outranks the deadline: the first case is both processed and expired, and the verdict
// is AlreadyProcessed. An unreachable ledger gives the same verdict, so a command whose history is
// unknown is not executed.
TEST(EvaluateCommand, FirstRuleThatApplies) {
  using enum CommandVerdict;
  constexpr std::int64_t kIssued = 1'000'000;
  // Used for an issue time 3 ms below the maximum, where adding the lifetime must not wrap into
  // the past. The opposite case, the minimum value, would overflow if the issue time were
  // subtracted from now.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::string> transcript = {"e1", "e2", "e3"};

  SessionCommandEntry stop = command("i1", interrupt(), kIssued);
  // Takes the command by value, so a case can alter its own copy while the shared stop stays as it
  // was.
  auto with = [](SessionCommandEntry c, auto change) {
    change(c);
    return c;
  };
  auto on_turn = [&](std::optional<std::string> turn) {
    return with(stop, [&](SessionCommandEntry& c) { c.based_on = CommandBasedOn{turn, "frontier"}; });
  };
  // Uses an id different from stop's "i1", because a command does not supersede itself: a case
  // below lists stop again with a later time and still expects Execute.
  auto rival = [&](SessionCommandStatus status, std::int64_t issued) {
    return with(command("i2", interrupt(), issued), [&](SessionCommandEntry& c) { c.status = status; });
  };
  const SessionCommandEntry run = command("r1", {SessionCommandPayload::Run{run_request(), "m1"}}, kIssued);
  // Names e1, which is not the newest entry. The same basis makes an interrupt superseded, so this
  // case shows that a steer is exempt from that rule as well as from newer rivals.
  const SessionCommandEntry steer_on_old =
      with(command("s1", steer("x"), kIssued), [](SessionCommandEntry& c) {
        c.based_on = CommandBasedOn{"e1", std::nullopt};
      });
  const SessionCommandEntry pending_rival = rival(SessionCommandStatus::Pending, kIssued + 10);

  struct Case {
    std::string name;
    SessionCommandEntry command;
    std::optional<bool> ledger;
    std::vector<SessionCommandEntry> all;
    std::int64_t now;
    std::vector<std::string> transcript;
    CommandVerdict want;
  };
  // The deadline is inclusive: at issue time plus kCommandLifetimeMs a command is expired, one
  // millisecond earlier it still runs. Its own expires_at replaces that default, whether later or
  // earlier. A rival supersedes an interrupt if it is pending and strictly newer; an equal issue
  // time is not enough. An interrupt tied to a turn is superseded when that turn is in the
  // transcript but not its last entry, so e1 loses to e3 while an unknown turn still executes.
  const std::vector<Case> cases = {
      {"processed and past its deadline",
       stop,
       true,
       {},
       kIssued + kCommandLifetimeMs * 2,
       transcript,
       AlreadyProcessed},
      {"ledger unreachable", stop, std::nullopt, {}, kIssued, transcript, AlreadyProcessed},
      {"at the default deadline", stop, false, {}, kIssued + kCommandLifetimeMs, transcript, Expired},
      {"a millisecond before it", stop, false, {}, kIssued + kCommandLifetimeMs - 1, transcript, Execute},
      {"own deadline later than the day",
       with(stop, [](SessionCommandEntry& c) { c.expires_at = kIssued + kCommandLifetimeMs * 2; }),
       false,
       {},
       kIssued + kCommandLifetimeMs,
       transcript,
       Execute},
      {"own deadline already past",
       with(stop, [](SessionCommandEntry& c) { c.expires_at = kIssued - 1; }),
       false,
       {},
       kIssued,
       transcript,
       Expired},
      {"issued at the end of time",
       command("s2", steer("x"), kMax - 3),
       false,
       {},
       kIssued,
       transcript,
       Execute},
      {"issued at the start of time",
       command("s3", steer("x"), std::numeric_limits<std::int64_t>::min()),
       false,
       {},
       kIssued,
       transcript,
       Expired},
      {"run never superseded", run, false, {run, pending_rival}, kIssued, transcript, Execute},
      {"steer on an old turn",
       steer_on_old,
       false,
       {steer_on_old, pending_rival},
       kIssued,
       transcript,
       Execute},
      {"newer pending interrupt", stop, false, {stop, pending_rival}, kIssued, transcript, Superseded},
      {"same issue time",
       stop,
       false,
       {stop, rival(SessionCommandStatus::Pending, kIssued)},
       kIssued,
       transcript,
       Execute},
      {"older pending interrupt",
       stop,
       false,
       {rival(SessionCommandStatus::Pending, kIssued - 1), stop},
       kIssued,
       transcript,
       Execute},
      {"newer rival applied",
       stop,
       false,
       {stop, rival(SessionCommandStatus::Applied, kIssued + 10)},
       kIssued,
       transcript,
       Execute},
      {"newer rival cancelled",
       stop,
       false,
       {stop, rival(SessionCommandStatus::Cancelled, kIssued + 10)},
       kIssued,
       transcript,
       Execute},
      {"itself listed with a later time",
       stop,
       false,
       {with(stop, [](SessionCommandEntry& c) { c.issued_at = kIssued + 10; })},
       kIssued,
       transcript,
       Execute},
      {"no turn id", on_turn(std::nullopt), false, {}, kIssued, transcript, Execute},
      {"turn is the newest entry", on_turn("e3"), false, {}, kIssued, transcript, Execute},
      {"turn is an earlier entry", on_turn("e1"), false, {}, kIssued, transcript, Superseded},
      {"turn unknown", on_turn("gone"), false, {}, kIssued, transcript, Execute},
      {"empty transcript", on_turn("e1"), false, {}, kIssued, {}, Execute},
  };
  for (const Case& c : cases) {
    const Judged got = judge(c.command, c.ledger, c.all, c.now, c.transcript);
    EXPECT_EQ(got.verdict, c.want) << c.name;
    // The ledger is asked exactly once per evaluation, whatever the verdict. The transcript lookup
    // may be skipped when an earlier rule decides, hence the upper bound below.
    EXPECT_EQ(got.ledger_calls, 1) << c.name;
    EXPECT_LE(got.entry_calls, 1) << c.name;
  }
}

}  // namespace
}  // namespace tavik::doc
