/*
 * Checks that rebuild_thin_doc copies a session document into a slimmer one and hands the tool
 * outputs and diffs back as separate sidecars. Small builders make tool parts, entries and
 * commands; the tests push them into a source SessionDoc, rebuild it, and compare the sidecars
 * with what the new document reads back. References left in the thin entries tie the two halves
 * together, so one test looks at both. The helpers that make summaries and line counts are also
 * run on their own over tables of inputs.
 */
#include "doc/rebuild.hpp"

#include <gtest/gtest.h>

#include "doc/parts.hpp"

namespace tavik::doc {
namespace {

// The byte count and both reference fields stay unset here, so a test that finds them filled after
// a rebuild knows they came from the code under test.
MessagePart tool_part(std::string id, std::optional<std::string> output, std::optional<proto::ToolDiff> diff = {}) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call.value = proto::ToolCall::Exec{"ls"};
  t.resolved = true;
  t.output = std::move(output);
  t.diff = std::move(diff);
  return MessagePart{t};
}

SessionMessageEntry stored_entry(std::string id, std::vector<MessagePart> parts) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = MessageRole::Assistant;
  e.parts = std::move(parts);
  e.created_at = 1000;
  e.device_id = "dev";
  return e;
}

SessionCommandEntry command(std::string id, SessionCommandStatus status) {
  SessionCommandEntry c;
  c.id = std::move(id);
  c.payload.value = SessionCommandPayload::Steer{"go", std::nullopt};
  c.issued_by = "dev";
  c.issued_at = 5;
  c.status = status;
  return c;
}

// The reference points into the entry, so callers keep the result of read_entries in a named
// variable first.
const MessagePart::Tool& tool_of(const SessionMessageEntry& e, std::size_t i) {
  return e.parts[i].get<MessagePart::Tool>();
}

TEST(ThinRebuild, MovesOutputsAndDiffsOut) {
  auto source = *SessionDoc::init("chat-1");
  const std::string big(10'000, 'x');
  const proto::ToolDiff diff{"a.txt", "one\ntwo\n", "one\nTWO\n"};
  // Three cases in one entry: t1 is long, t2 is only whitespace, and t3 has a short output plus a
  // diff. Blank output gives nothing to keep, hence two sidecars, not three.
  ASSERT_TRUE(source->push_message(stored_entry("e1", {tool_part("t1", big), tool_part("t2", " \n\t\n"),
                                                tool_part("t3", "ok", diff)})));
  MessagePart text{MessagePart::Text{"p", "hello"}};
  ASSERT_TRUE(source->push_message(stored_entry("e2", {text})));
  ASSERT_TRUE(source->queue_command(command("pending", SessionCommandStatus::Pending)));
  ASSERT_TRUE(source->queue_command(command("done", SessionCommandStatus::Applied)));
  ASSERT_TRUE(source->update_context_usage(100, 2000));
  // Taken after the last write to the source, so the comparison at the end covers the rebuild
  // alone.
  const std::string before = *source->doc().export_snapshot();

  auto thin = rebuild_thin_doc(*source);
  ASSERT_TRUE(thin) << thin.error().display();
  EXPECT_EQ(thin->entries, 2u);
  EXPECT_EQ(thin->commands, 1u);
  ASSERT_EQ(thin->sidecars.size(), 2u);
  EXPECT_EQ(thin->sidecars[0], (SidecarPayload{"t1", big, std::nullopt}));
  // Being short does not keep an output inline: the two characters of t3 move out as well.
  EXPECT_EQ(thin->sidecars[1], (SidecarPayload{"t3", "ok", diff}));

  auto entries = thin->doc->read_entries();
  ASSERT_EQ(entries.size(), 2u);
  const auto& t1 = tool_of(entries[0], 0);
  EXPECT_EQ(t1.output, summarize_tool_output(big));
  // This counts the full output, not the shortened summary left in its place.
  EXPECT_EQ(t1.output_bytes, 10'000u);
  EXPECT_EQ(t1.output_ref, "chat-1/t1");
  const auto& t2 = tool_of(entries[0], 1);  // blank: dropped, nothing kept
  EXPECT_FALSE(t2.output || t2.output_ref || t2.output_bytes);
  const auto& t3 = tool_of(entries[0], 2);
  EXPECT_FALSE(t3.diff);
  EXPECT_EQ(t3.diff_ref, "chat-1/t3.diff");
  ASSERT_TRUE(t3.diff_stats);
  // Only the second line differs, two against TWO, which counts once on each side.
  EXPECT_EQ(*t3.diff_stats, (std::vector<ToolDiffStat>{{"a.txt", 1, 1}}));
  EXPECT_EQ(entries[1].parts, std::vector<MessagePart>{text});

  auto commands = thin->doc->read_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].id, "pending");
  EXPECT_EQ(thin->doc->context_usage(), (ContextUsage{100, 2000}));
  EXPECT_EQ(thin->doc->doc().get_map("meta").get("epoch"), crdt::Value(std::int64_t{2}));
  EXPECT_EQ(*source->doc().export_snapshot(), before);  // the source is untouched
}

TEST(ThinRebuild, RebuildingAThinDocumentKeepsItsReferences) {
  auto source = *SessionDoc::init("c");
  MessagePart part = tool_part("t", "summary", proto::ToolDiff{"f", std::nullopt, "a\nb\n"});
  auto& t = part.get<MessagePart::Tool>();
  // Both references are set, yet the diff text is still inline. The output is then taken as a mere
  // summary and left alone, while the diff goes out under the reference it already has, not under
  // c/t.diff.
  t.output_ref = "elsewhere/t";
  t.diff_ref = "elsewhere/t.diff";
  ASSERT_TRUE(source->push_message(stored_entry("e", {part})));
  auto thin = rebuild_thin_doc(*source);
  ASSERT_TRUE(thin);
  ASSERT_EQ(thin->sidecars.size(), 1u);
  EXPECT_FALSE(thin->sidecars[0].output);  // the output already lives elsewhere
  EXPECT_TRUE(thin->sidecars[0].diff);
  const auto entries = thin->doc->read_entries();
  const auto& back = tool_of(entries[0], 0);
  EXPECT_EQ(back.output, "summary");
  EXPECT_EQ(back.output_ref, "elsewhere/t");
  EXPECT_EQ(back.diff_ref, "elsewhere/t.diff");
  EXPECT_EQ(*back.diff_stats, (std::vector<ToolDiffStat>{{"f", 2, 0}}));
}

TEST(ThinRebuild, EmptyAndChatlessSources) {
  // The first star opens the result and the second follows the pointer; the temporary document
  // lives until the full expression ends, so it outlasts the call.
  auto empty = rebuild_thin_doc(**SessionDoc::init("c"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->entries, 0u);
  EXPECT_EQ(empty->commands, 0u);
  EXPECT_TRUE(empty->sidecars.empty());
  EXPECT_EQ(empty->doc->chat_id(), "c");

  auto chatless = rebuild_thin_doc(*SessionDoc::from_doc(crdt::Doc::create()));
  ASSERT_FALSE(chatless);
  EXPECT_EQ(chatless.error().display(), "schema: source doc has no chatId");
}

TEST(PartHelpers, Summaries) {
  struct Case {
    std::string output;
    std::optional<std::string> summary;
  };
  const std::string long_line(200, 'a');
  // The summary is the first line with text, trimmed, with code fences skipped. An ellipsis marks
  // lost text: either the line ran past 160 characters or more text follows it. A closing fence
  // alone does not count as more text.
  const Case cases[] = {
      {"  short  ", "short"},
      {"```\nfn main() {}\n```\n", "fn main() {}"},
      {"```", std::nullopt},
      {" \n ", std::nullopt},
      {long_line, std::string(160, 'a') + "\u2026"},
      {"\n\nfirst line   \n" + long_line, "first line\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_tool_output(c.output), c.summary) << c.output;
}

TEST(PartHelpers, DiffStats) {
  struct Case {
    std::optional<std::string> old_text;
    std::string new_text;
    std::uint64_t additions, deletions;
  };
  // A missing and an empty old text count the same. In the case with c alone left, that line is
  // matched although it moved up, so only a and b are deletions.
  const Case cases[] = {
      {std::nullopt, "a\nb\n", 2, 0},
      {std::nullopt, "", 0, 0},
      {"a\nb\n", "a\nc\n", 1, 1},
      {"a\nb\n", "a\nb", 1, 1},  // the line ending is part of the line
      {"a\nb\nc\n", "c\n", 0, 2},
      {"", "x\n", 1, 0},
  };
  for (const auto& c : cases) {
    auto s = diff_stat(proto::ToolDiff{"p", c.old_text, c.new_text});
    EXPECT_EQ(s.additions, c.additions) << c.new_text;
    EXPECT_EQ(s.deletions, c.deletions) << c.new_text;
    EXPECT_EQ(s.path, "p");
  }
}

}  // namespace
}  // namespace tavik::doc
