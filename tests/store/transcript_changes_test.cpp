/*
 * Checks how a change tracker turns the events of a live session document into a record of which
 * message parts changed. The fixture subscribes the tracker to the document, so a commit or import
 * in a test reaches `observe` by itself, and `read` then shows the outcome. A part is kept under
 * its container id, with a flag for local changes and, after a replay, the byte length of its
 * text. Calling `reset` between the setup and the edit keeps the pushed messages out of the
 * record. Two tests pass hand-built events straight to `observe` to control the paths and ids in
 * them.
 */
#include "store/transcript_changes.hpp"

#include <gtest/gtest.h>

#include "doc/schema.hpp"

namespace tavik::store {
namespace {

using doc::MessagePart;

doc::SessionMessageEntry entry(std::string id, std::vector<MessagePart> parts) {
  doc::SessionMessageEntry e;
  e.id = std::move(id);
  e.created_at = 1'700'000'000'000;
  e.device_id = "d1";
  e.parts = std::move(parts);
  return e;
}

MessagePart text(std::string id, std::string t) {
  return MessagePart{MessagePart::Text{std::move(id), std::move(t)}};
}
MessagePart reasoning(std::string id, std::string t) {
  return MessagePart{MessagePart::Reasoning{std::move(id), std::move(t)}};
}
MessagePart error(std::string id) {
  return MessagePart{MessagePart::Error{std::move(id), "failed"}};
}

// A session document whose every change event goes to a tracker.
class TranscriptChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc = *doc::SessionDoc::init("c1");
    subscription = doc->doc().subscribe([this](const crdt::DocEvent& e) { changes.observe(doc->doc(), e); });
  }

  // The list item yields a container id, which the document then resolves to the entry's map. The
  // lookups are dereferenced unchecked, so `index` must name a message already pushed.
  crdt::Map entry_map(std::size_t index) const {
    auto value = doc->doc().get_list("messages").get(index);
    return *doc->doc().get_map(value->as_container());
  }
  crdt::Map part(std::size_t entry_index, std::size_t part_index) const {
    auto parts = entry_map(entry_index).get("parts");
    auto value = doc->doc().get_list(parts->as_container())->get(part_index);
    return *doc->doc().get_map(value->as_container());
  }
  crdt::Text text_of(const crdt::Map& part, std::string_view field) const {
    return *doc->doc().get_text(part.get(field)->as_container());
  }
  // Appends to the text of a part in one commit with `origin`.
  void append(const crdt::Map& part, std::string_view field, std::string_view more, std::string_view origin) {
    // Insert positions count characters while the tracker reports bytes, so `len_chars` is what
    // puts `more` at the end: for "héllo" it is 5, not 6.
    auto t = text_of(part, field);
    ASSERT_TRUE(t.insert(t.len_chars(), more));
    // The origin passed here arrives with the event, and it alone tells the tracker a replay from
    // a local edit.
    crdt::Doc(doc->doc()).commit(origin);
  }

  // The member shares its name with the namespace, but `doc::` still finds the namespace, because
  // lookup before `::` ignores variables.
  std::shared_ptr<doc::SessionDoc> doc;
  TranscriptChanges changes;
  // Declared last and so destroyed first, while the tracker and the document its callback uses
  // still exist.
  crdt::Subscription subscription;
};

TEST_F(TranscriptChangesTest, AMessageWithoutPartsChangesTheTranscriptButNoPart) {
  ASSERT_TRUE(doc->push_message(entry("m1", {})));
  auto state = changes.read();
  EXPECT_TRUE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
}

TEST_F(TranscriptChangesTest, ChangesOutsideTheTranscriptAreIgnored) {
  doc::SessionCommandEntry command;
  command.id = "cmd1";
  ASSERT_TRUE(doc->queue_command(command));
  ASSERT_TRUE(doc->update_context_usage(10, 100));
  auto state = changes.read();
  EXPECT_FALSE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
}

TEST_F(TranscriptChangesTest, LocalEditsMarkPartsChangedWithoutALength) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "hello"), reasoning("b", "hmm")})));
  // The push records both parts as well, so without this the size check below would also count
  // "b".
  changes.reset();
  const auto a = part(0, 0);
  append(a, "text", " world", "");

  auto state = changes.read();
  EXPECT_TRUE(state.messages_changed);
  ASSERT_EQ(state.parts.size(), 1u);  // the map and its text: one part
  const auto& change = state.parts.at(a.id());
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(change.known_len, std::nullopt);
  EXPECT_EQ(change.entry, entry_map(0).id());
}

TEST_F(TranscriptChangesTest, ReplaysRecordTheUtf8LengthOfTheStreamedText) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "héllo"), reasoning("b", "think"), error("c")})));
  changes.reset();
  const auto a = part(0, 0);
  const auto b = part(0, 1);
  auto c = part(0, 2);

  append(b, "reasoning", "é", kTranscriptReplayOrigin);
  append(a, "text", "!", kTranscriptReplayOrigin);
  ASSERT_TRUE(c.set("message", "changed"));
  crdt::Doc(doc->doc()).commit(kTranscriptReplayOrigin);

  auto state = changes.read();
  ASSERT_EQ(state.parts.size(), 3u);
  EXPECT_EQ(state.parts.at(a.id()).known_len, 7u);  // "héllo!": é takes two bytes
  EXPECT_EQ(state.parts.at(b.id()).known_len, 7u);  // "thinké"
  // A part without streamed text gets a length of 0, not an empty optional, so it still shows as
  // replayed.
  EXPECT_EQ(state.parts.at(c.id()).known_len, 0u);  // no streamed text
  for (const auto& [id, change] : state.parts) EXPECT_FALSE(change.changed) << id.to_string();
}

TEST_F(TranscriptChangesTest, AReplayLeavesAPartThatALocalEditChangedAlone) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "one")})));
  changes.reset();
  const auto a = part(0, 0);
  append(a, "text", " two", kTranscriptReplayOrigin);
  EXPECT_EQ(changes.read().parts.at(a.id()).known_len, 7u);
  append(a, "text", " three", "");
  // The text is now "one two three four", 18 bytes, but the length stays at the 7 of "one two":
  // once a part is marked changed, later replays no longer update it.
  append(a, "text", " four", kTranscriptReplayOrigin);
  auto change = changes.read().parts.at(a.id());
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(change.known_len, 7u);
}

TEST_F(TranscriptChangesTest, ImportedReplaysCountAsReplays) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "one")})));
  auto replica = crdt::Doc::create();
  ASSERT_TRUE(replica.import(*doc->export_snapshot()));
  // Taken after the snapshot is in, so the exported updates hold the replica's insert and nothing
  // the document already has.
  const auto since = replica.version();
  const auto a = part(0, 0);
  auto remote_text = *replica.get_text(a.get("text")->as_container());
  ASSERT_TRUE(remote_text.insert(3, " and two"));
  replica.commit();
  changes.reset();

  ASSERT_TRUE(crdt::Doc(doc->doc()).import(*replica.export_updates(since), kTranscriptReplayOrigin));
  auto state = changes.read();
  ASSERT_EQ(state.parts.count(a.id()), 1u);
  EXPECT_EQ(state.parts.at(a.id()).known_len, 11u);
  EXPECT_FALSE(state.parts.at(a.id()).changed);
}

TEST_F(TranscriptChangesTest, AnOriginThatOnlyStartsLikeAReplayIsALocalEdit) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "one")})));
  changes.reset();
  const auto a = part(0, 0);
  // The whole origin has to match; a prefix test would take this commit for a replay and leave
  // `changed` false.
  append(a, "text", "!", std::string(kTranscriptReplayOrigin) + "x");
  EXPECT_TRUE(changes.read().parts.at(a.id()).changed);
}

TEST_F(TranscriptChangesTest, PathsToContainersThatAreNoPartMapOfTheDocumentAreSkipped) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "one")})));
  changes.reset();
  const auto messages = crdt::ContainerID::root("messages", crdt::ContainerKind::List);
  const auto entry_id = entry_map(0).id();
  const auto parts_id = entry_map(0).get("parts")->as_container();
  const auto text_id = part(0, 0).get("text")->as_container();
  const auto unknown = crdt::ContainerID::normal(999, 7, crdt::ContainerKind::Map);
  // Mirrors the path of a real part change (the list, entry 0, its "parts", item 0) and varies
  // just the last container, so that id decides whether a part is found.
  auto path = [&](const crdt::ContainerID& fourth) {
    return std::vector<crdt::PathStep>{{messages, std::string("messages")},
                                       {entry_id, std::size_t{0}},
                                       {parts_id, std::string("parts")},
                                       {fourth, std::size_t{0}}};
  };
  crdt::DocEvent event;
  event.origin = std::string(kTranscriptReplayOrigin);
  event.diffs.push_back({unknown, path(unknown)});  // no such container
  event.diffs.push_back({text_id, path(text_id)});  // a text, not a part map
  changes.observe(doc->doc(), event);

  auto state = changes.read();
  // The path starts at the `messages` root, which is enough to mark the transcript changed even
  // when no part is found.
  EXPECT_TRUE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
}

TEST_F(TranscriptChangesTest, OnlyPathsThroughAnEntrysPartsReachAPart) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "one")})));
  changes.reset();
  const auto messages = crdt::ContainerID::root("messages", crdt::ContainerKind::List);
  const auto entry_id = entry_map(0).id();
  const auto parts_id = entry_map(0).get("parts")->as_container();
  const auto part_id = part(0, 0).id();
  // Both diffs target a part that really exists, so a tracker going by the target id alone would
  // mark it; the path has to match too.
  crdt::DocEvent event;
  // Under another key of the entry, and under a root of another name.
  event.diffs.push_back({part_id,
                         {{messages, std::string("messages")},
                          {entry_id, std::size_t{0}},
                          {parts_id, std::string("attachments")},
                          {part_id, std::size_t{0}}}});
  event.diffs.push_back(
      {part_id,
       {{crdt::ContainerID::root("queue", crdt::ContainerKind::MovableList), std::string("queue")},
        {entry_id, std::size_t{0}},
        {parts_id, std::string("parts")},
        {part_id, std::size_t{0}}}});
  changes.observe(doc->doc(), event);
  auto state = changes.read();
  EXPECT_TRUE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
}

TEST_F(TranscriptChangesTest, ResetEmptiesTheTrackerWithAFreshBaseline) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "one")})));
  auto before = changes.read();
  ASSERT_TRUE(before.messages_changed);
  ASSERT_FALSE(before.parts.empty());
  (*before.baseline)["m1"]["a"] = 3;

  // The map written to above is shared with the tracker. `reset` has to put a new one in its
  // place, since clearing it would also empty it for whoever read it earlier.
  changes.reset();
  auto after = changes.read();
  EXPECT_FALSE(after.messages_changed);
  EXPECT_TRUE(after.parts.empty());
  ASSERT_TRUE(after.baseline);
  EXPECT_NE(after.baseline, before.baseline);
  EXPECT_TRUE(after.baseline->empty());
}

TEST_F(TranscriptChangesTest, WithStateReadsAndClearsUnderTheLock) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text("a", "one")})));
  auto baseline = changes.read().baseline;
  // The callback works on the live state, not a copy, so what it empties is gone at the next
  // `read`. The baseline pointer survives, in contrast to `reset`.
  auto taken = changes.with_state([](TranscriptChangeState& s) {
    auto parts = std::exchange(s.parts, {});
    s.messages_changed = false;
    return parts;
  });
  EXPECT_EQ(taken.size(), 1u);
  auto state = changes.read();
  EXPECT_TRUE(state.parts.empty());
  EXPECT_EQ(state.baseline, baseline);
}

}  // namespace
}  // namespace tavik::store
