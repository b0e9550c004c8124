/*
 * Checks how a history of replayed and locally edited parts is built from a document's change
 * events and boiled down to a baseline. Events from commits and imports reach `observe` through
 * the fixture's subscription, and `read` gives the raw state by part container id. `baseline`
 * joins the recorded replay lengths with a listing of the entries into a map from message id to
 * part id to byte length. Replays are simulated by editing a replica and importing its updates,
 * because a local commit does not count as one. Calling `reset` between the setup and the edit
 * keeps the pushed messages out of the record.
 */
#include "store/transcript_history.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "doc/schema.hpp"
#include "support/transcript_parts.hpp"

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

using tavik::testing::text_part;
MessagePart reasoning(std::string id, std::string t) {
  return MessagePart{MessagePart::Reasoning{std::move(id), std::move(t)}};
}
MessagePart error(std::string id) { return MessagePart{MessagePart::Error{std::move(id), "failed"}}; }

// A session document whose every change event goes to a history, and a
// replica of it whose edits come back as imports.
class TranscriptHistoryTest : public ::testing::Test {
 public:
  void SetUp() override {
    doc = *doc::SessionDoc::init("c1");
    subscription = doc->doc().subscribe([this](const crdt::DocEvent& e) { history.observe(doc->doc(), e); });
  }

  // `index` counts places in the raw `messages` list, where a continuation takes up an item of its
  // own. The item must exist, as the lookups are dereferenced unchecked.
  crdt::Map entry_map(std::size_t index) const {
    auto value = doc->doc().get_list("messages").get(index);
    return *doc->doc().get_map(value->as_container());
  }
  crdt::Map part(std::size_t entry_index, std::size_t part_index) const {
    auto parts = entry_map(entry_index).get("parts");
    auto value = doc->doc().get_list(parts->as_container())->get(part_index);
    return *doc->doc().get_map(value->as_container());
  }
  static void append_to(const crdt::Doc& d, const crdt::Map& part, std::string_view field, std::string_view more) {
    // Just the container id is taken from `part`, and `d` looks up its own text by that id. This
    // lets a part found in the local document be edited on a replica.
    auto t = *d.get_text(part.get(field)->as_container());
    ASSERT_TRUE(t.insert(t.len_chars(), more));
  }
  // Appends to a part's text in a local commit with `origin`.
  void append_locally(const crdt::Map& part, std::string_view field, std::string_view more,
                      std::string_view origin = "") {
    append_to(doc->doc(), part, field, more);
    crdt::Doc(doc->doc()).commit(origin);
  }
  // Makes `edit` on a replica of the document and imports it with `origin`.
  void import_edit(const std::function<void(crdt::Doc&)>& edit, std::string_view origin = kTranscriptReplayOrigin) {
    // Starting from a full snapshot gives the replica the same containers under the same ids, so
    // ids read from the local document are valid in `edit`.
    auto replica = crdt::Doc::create();
    ASSERT_TRUE(replica.import(*doc->export_snapshot()));
    // Marks what both sides have in common; the updates exported below hold what `edit` did and no
    // more.
    const auto since = replica.version();
    edit(replica);
    replica.commit();
    ASSERT_TRUE(crdt::Doc(doc->doc()).import(*replica.export_updates(since), origin));
  }
  void replay_append(const crdt::Map& part, std::string_view field, std::string_view more) {
    import_edit([&](crdt::Doc& replica) { append_to(replica, part, field, more); });
  }
  // Uses the listing as it stands now. A test that wants another view of the transcript has to
  // call `history.baseline` itself.
  std::shared_ptr<const TranscriptBaseline> baseline() { return history.baseline(doc->doc(), doc->read_listing()); }

  std::shared_ptr<doc::SessionDoc> doc;
  TranscriptHistory history;
  // Declared last so that it is destroyed before the history and the document its callback refers
  // to.
  crdt::Subscription subscription;
};

TEST_F(TranscriptHistoryTest, AMessageWithoutPartsChangesTheTranscriptButNoPart) {
  ASSERT_TRUE(doc->push_message(entry("m1", {})));
  auto state = history.read();
  EXPECT_TRUE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
}

TEST_F(TranscriptHistoryTest, ChangesOutsideTheTranscriptAreIgnored) {
  doc::SessionCommandEntry command;
  command.id = "cmd1";
  ASSERT_TRUE(doc->queue_command(command));
  ASSERT_TRUE(doc->update_context_usage(10, 100));
  auto state = history.read();
  EXPECT_FALSE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
}

TEST_F(TranscriptHistoryTest, LocalEditsMarkPartsAndLeaveTheBaselineEmpty) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "hello"), reasoning("b", "hmm")})));
  history.reset();
  const auto a = part(0, 0);
  append_locally(a, "text", " world");

  auto state = history.read();
  EXPECT_TRUE(state.messages_changed);
  ASSERT_EQ(state.parts.size(), 1u);  // the map and its text: one part
  const auto& record = state.parts.at(a.id());
  EXPECT_TRUE(record.changed_locally);
  // No replay has measured this part, so it has no length, and `baseline` leaves it out instead of
  // listing it with 0.
  EXPECT_EQ(record.replay_len, std::nullopt);
  EXPECT_EQ(record.message, entry_map(0).id());
  EXPECT_TRUE(baseline()->empty());
}

TEST_F(TranscriptHistoryTest, ReplaysRecordTheUtf8LengthOfTheStreamedText) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "héllo"), reasoning("b", "think"), error("c")})));
  history.reset();
  const auto a = part(0, 0);
  const auto b = part(0, 1);
  const auto c = part(0, 2);

  // All three edits travel in one import, so each part has to be measured by its own kind: its
  // text, its reasoning, or neither.
  import_edit([&](crdt::Doc& replica) {
    append_to(replica, b, "reasoning", "é");
    append_to(replica, a, "text", "!!!!!!");
    auto remote_c = *replica.get_map(c.id());
    ASSERT_TRUE(remote_c.set("message", "changed"));
  });

  auto state = history.read();
  ASSERT_EQ(state.parts.size(), 3u);
  EXPECT_EQ(state.parts.at(a.id()).replay_len, 12u);  // "héllo!!!!!!": é takes two bytes
  EXPECT_EQ(state.parts.at(b.id()).replay_len, 7u);   // the reasoning, "thinké", not a text entry
  EXPECT_EQ(state.parts.at(c.id()).replay_len, 0u);   // no streamed text
  for (const auto& [id, record] : state.parts) EXPECT_FALSE(record.changed_locally) << id.to_string();
  // Part "c" is listed with 0 because a replay touched it. The 12 is 6 bytes of "héllo" plus six
  // exclamation marks.
  EXPECT_EQ(*baseline(), (TranscriptBaseline{{"m1", {{"a", 12}, {"b", 7}, {"c", 0}}}}));
}

// Only an import is a replay: a local commit with the replay's origin, an
// import with another origin, or an origin that merely begins like it, is a
// local change.
TEST_F(TranscriptHistoryTest, OnlyAnImportWithExactlyTheReplayOriginIsAReplay) {
  struct Case {
    std::string name;
    // The fixture's members have to be public for this: the lambdas reach them through a
    // `TranscriptHistoryTest&`, and a derived test class may not use protected members through a
    // reference to its base.
    std::function<void(TranscriptHistoryTest&, const crdt::Map&)> change;
  };
  const std::vector<Case> cases = {
      {"commit with the replay origin",
       [](TranscriptHistoryTest& t, const crdt::Map& a) { t.append_locally(a, "text", "!", kTranscriptReplayOrigin); }},
      {"import without an origin",
       [](TranscriptHistoryTest& t, const crdt::Map& a) {
         t.import_edit([&](crdt::Doc& r) { append_to(r, a, "text", "!"); }, "");
       }},
      {"import with a longer origin",
       [](TranscriptHistoryTest& t, const crdt::Map& a) {
         t.import_edit([&](crdt::Doc& r) { append_to(r, a, "text", "!"); }, std::string(kTranscriptReplayOrigin) + "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history.reset();
    ASSERT_TRUE(doc->push_message(entry("m-" + c.name, {text_part("a", "one")})));
    // Messages of earlier rounds stay in the document, as `reset` clears the history alone. So
    // each id carries the case name, and the part is taken from the newest entry, index 2 in the
    // third round.
    const auto a = part(doc->read_entries().size() - 1, 0);
    history.reset();
    c.change(*this, a);
    auto state = history.read();
    ASSERT_EQ(state.parts.count(a.id()), 1u);
    EXPECT_TRUE(state.parts.at(a.id()).changed_locally);
    EXPECT_FALSE(state.parts.at(a.id()).replay_len);
  }
}

TEST_F(TranscriptHistoryTest, AReplayLeavesAPartThatALocalEditChangedAlone) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "one")})));
  history.reset();
  const auto a = part(0, 0);
  replay_append(a, "text", " two");
  EXPECT_EQ(history.read().parts.at(a.id()).replay_len, 7u);
  append_locally(a, "text", " three");
  // The text grows to 18 bytes, yet the record and the baseline keep 7, the length of "one two" at
  // the last replay before the local edit.
  replay_append(a, "text", " four");
  auto record = history.read().parts.at(a.id());
  EXPECT_TRUE(record.changed_locally);
  EXPECT_EQ(record.replay_len, 7u);
  EXPECT_EQ(*baseline(), (TranscriptBaseline{{"m1", {{"a", 7}}}}));
}

TEST_F(TranscriptHistoryTest, APlainTextValueIsMeasuredToo) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "one")})));
  history.reset();
  const auto a = part(0, 0);
  import_edit([&](crdt::Doc& replica) {
    auto remote = *replica.get_map(a.id());
    // This puts a plain string where the text container was, so the length must come from the
    // value itself: 6 bytes for "plain " and 2 for "ü".
    ASSERT_TRUE(remote.set("text", "plain ü"));
  });
  EXPECT_EQ(history.read().parts.at(a.id()).replay_len, 8u);
}

TEST_F(TranscriptHistoryTest, AContinuationIsListedUnderTheEntryItContinues) {
  auto continuation = entry("m2", {text_part("b", "more")});
  continuation.continuation_of = "m1";
  auto orphan = entry("m3", {text_part("c", "x")});
  orphan.continuation_of = "gone";
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "one")})));
  ASSERT_TRUE(doc->push_message(continuation));
  ASSERT_TRUE(doc->push_message(orphan));
  history.reset();
  const auto b = part(1, 0);
  const auto c = part(2, 0);
  import_edit([&](crdt::Doc& replica) {
    append_to(replica, b, "text", "!");
    append_to(replica, c, "text", "y");
  });
  // Part "b" belongs to m2 but is filed under m1, which m2 continues; "more!" makes 5. The entry
  // m3 names a message that does not exist, so it stands under its own id, with 2 for "xy". Part
  // "a" was not replayed and is absent.
  EXPECT_EQ(*baseline(), (TranscriptBaseline{{"m1", {{"b", 5}}}, {"m3", {{"c", 2}}}}));
}

TEST_F(TranscriptHistoryTest, APartWhoseMessageIsNoLongerListedIsLeftOut) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "one")})));
  ASSERT_TRUE(doc->push_message(entry("m2", {text_part("b", "two")})));
  history.reset();
  const auto a = part(0, 0);
  const auto b = part(1, 0);
  import_edit([&](crdt::Doc& replica) {
    append_to(replica, a, "text", "!");
    append_to(replica, b, "text", "!");
  });
  // The publisher read a transcript without m1.
  std::vector<doc::ListedEntry> entries;
  for (auto& e : doc->read_listing())
    if (e.head->id() != "m1") entries.push_back(std::move(e));
  // The history still has a record for "a"; it drops out because the listing passed in has no
  // entry to file it under. For "b", "two!" gives 4.
  EXPECT_EQ(*history.baseline(doc->doc(), entries), (TranscriptBaseline{{"m2", {{"b", 4}}}}));
}

TEST_F(TranscriptHistoryTest, AnUnchangedBaselineIsTheSameObject) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "one")})));
  history.reset();
  const auto a = part(0, 0);
  replay_append(a, "text", "!");
  // Comparing these shared pointers tests identity, so a rebuilt map with equal contents would
  // fail the checks below.
  auto first = baseline();
  EXPECT_EQ(baseline(), first);  // nothing changed since
  append_locally(a, "text", "?");  // changes "messages", not the replay lengths
  EXPECT_TRUE(history.read().messages_changed);
  // This call also clears `messages_changed`, as the next line shows, while the object stays the
  // same because the local edit altered no replay length.
  EXPECT_EQ(baseline(), first);
  EXPECT_FALSE(history.read().messages_changed);
  import_edit([&](crdt::Doc& replica) {  // a replay that leaves the text as it is
    auto remote = *replica.get_map(a.id());
    // The part already counts as changed locally, so its length stays at 4, from "one!", although
    // the text is now "one!?".
    ASSERT_TRUE(remote.set("note", "unrelated"));
  });
  EXPECT_EQ(baseline(), first);
}

TEST_F(TranscriptHistoryTest, PathsToContainersThatAreNoPartMapOfTheDocumentAreSkipped) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "one")})));
  history.reset();
  const auto messages = crdt::ContainerID::root("messages", crdt::ContainerKind::List);
  const auto entry_id = entry_map(0).id();
  const auto parts_id = entry_map(0).get("parts")->as_container();
  const auto text_id = part(0, 0).get("text")->as_container();
  const auto unknown = crdt::ContainerID::normal(999, 7, crdt::ContainerKind::Map);
  auto path = [&](const crdt::ContainerID& fourth) {
    return std::vector<crdt::PathStep>{{messages, std::string("messages")},
                                       {entry_id, std::size_t{0}},
                                       {parts_id, std::string("parts")},
                                       {fourth, std::size_t{0}}};
  };
  crdt::DocEvent event;
  // A replay needs both the import trigger and the exact origin. Setting both takes the event down
  // the measuring path, where an id that leads to no part map must still be skipped.
  event.trigger = crdt::EventTrigger::Import;
  event.origin = std::string(kTranscriptReplayOrigin);
  event.diffs.push_back({unknown, path(unknown)});  // no such container
  event.diffs.push_back({text_id, path(text_id)});  // a text, not a part map
  history.observe(doc->doc(), event);

  auto state = history.read();
  EXPECT_TRUE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
}

TEST_F(TranscriptHistoryTest, OnlyPathsThroughAnEntrysPartsReachAPart) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "one")})));
  history.reset();
  const auto messages = crdt::ContainerID::root("messages", crdt::ContainerKind::List);
  const auto entry_id = entry_map(0).id();
  const auto parts_id = entry_map(0).get("parts")->as_container();
  const auto part_id = part(0, 0).id();
  // The trigger and origin keep their defaults, since the paths alone are under test. Both diffs
  // target the real part, so going by the target id without checking the path would record it.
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
  history.observe(doc->doc(), event);
  auto state = history.read();
  // The first diff accounts for this: its path starts at the `messages` root, though its key
  // "attachments" leads to no part.
  EXPECT_TRUE(state.messages_changed);
  EXPECT_TRUE(state.parts.empty());
}

TEST_F(TranscriptHistoryTest, ResetEmptiesTheHistoryWithAFreshBaseline) {
  ASSERT_TRUE(doc->push_message(entry("m1", {text_part("a", "one")})));
  history.reset();
  replay_append(part(0, 0), "text", "!");
  auto before = baseline();
  ASSERT_FALSE(before->empty());

  history.reset();
  auto after = history.read();
  EXPECT_FALSE(after.messages_changed);
  EXPECT_TRUE(after.parts.empty());
  // Compares pointers: `reset` puts a new map in place, and the earlier one stays with whoever
  // holds it.
  EXPECT_NE(after.baseline, before);
  EXPECT_TRUE(after.baseline->empty());
  // Message m1 is still in the document, but with its record gone a baseline made from the listing
  // has nothing to add.
  EXPECT_TRUE(baseline()->empty());
}

}  // namespace
}  // namespace tavik::store
