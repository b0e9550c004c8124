#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "doc/schema.hpp"
#include "doc_support.hpp"

namespace tavik::doc {
namespace {

using namespace testing;
using Sought = SessionDoc::EntriesSought;

constexpr std::string_view kSalvaged = "transcript entry failed strict parse; salvaged";
constexpr std::string_view kSkipped = "skipping unsalvageable transcript entry";

MessagePart image_part(std::string id) {
  return MessagePart{MessagePart::Image{std::move(id), "/tmp/a.png", "a.png", "image/png"}};
}

MessagePart input_part(std::string request_id) {
  MessagePart::Input input;
  input.id = request_id;
  input.request_id = std::move(request_id);
  input.questions.push_back(proto::UserInputQuestion{.id = "q", .question = "go?", .options = {"Yes", "No"}});
  return MessagePart{std::move(input)};
}

// An entry map written key by key, as a damaged or foreign writer may leave it.
void push_raw_entry(const SessionDoc& doc,
                    std::initializer_list<std::pair<std::string_view, crdt::Value>> keys) {
  auto map = doc.doc().get_list("messages").push_container(crdt::ContainerKind::Map)->map();
  for (const auto& [key, value] : keys) ASSERT_TRUE(map.set(key, value));
  doc.commit();
}

std::vector<std::string> ids_of(const std::vector<SharedEntry>& entries) {
  std::vector<std::string> ids;
  for (const SharedEntry& e : entries) ids.push_back(e->id);
  return ids;
}

std::vector<std::string> walked(const SessionDoc& doc, Sought sought) {
  std::vector<std::string> ids;
  doc.walk_entries_newest_first(sought, [&](const SessionMessageEntry& e) {
    ids.push_back(e.id);
    return true;
  });
  return ids;
}

// A transcript with every layout a lookup must read as the full read does:
// a continuation, image and input parts, an entry that needs salvage (and
// one that lost its id), elements that are no entry at all, and the newest
// element one of those.
class TranscriptReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(doc->push_message(entry("u1", {text_part("t", "hello")}, MessageRole::User)));
    ASSERT_TRUE(doc->push_message(entry("a1", {text_part("t", "look"), image_part("img1")})));
    SessionMessageEntry continued = entry("a1c", {input_part("r1")});
    continued.continuation_of = "a1";
    ASSERT_TRUE(doc->push_message(continued));
    ASSERT_TRUE(doc->push_message(entry("u2", {text_part("t", "again")}, MessageRole::User)));
    // Strict reading refuses a string createdAt; salvage keeps the id and role.
    push_raw_entry(*doc, {{"id", "bad"}, {"role", "user"}, {"createdAt", "noon"}, {"deviceId", "d1"}});
    // No id: salvage names it; an unknown role reads as the assistant's.
    push_raw_entry(*doc, {{"role", "robot"}, {"createdAt", std::int64_t{1}}, {"deviceId", "d1"}});
    ASSERT_TRUE(doc->push_message(entry("a2", {text_part("t", "done")})));
    crdt::List messages = doc->doc().get_list("messages");
    ASSERT_TRUE(messages.push_container(crdt::ContainerKind::List));  // not an entry map
    ASSERT_TRUE(messages.push("a plain string"));                     // not even a container
    doc->commit();
  }

  std::shared_ptr<SessionDoc> doc = new_doc();
};

TEST_F(TranscriptReads, EachLookupAnswersAsTheFullReadDoes) {
  const std::vector<SharedEntry> full = doc->read_entries_shared();
  std::vector<std::string> ids = ids_of(full);
  ASSERT_EQ(ids.size(), 7u);
  const std::string recovered = ids[5];
  ASSERT_TRUE(recovered.starts_with("recovered-"));

  EXPECT_EQ(doc->last_entry_id(), "a2");
  for (const std::string& id : ids) EXPECT_TRUE(doc->has_entry(id)) << id;
  for (std::string_view absent : {"", "a1#", "recovered-0", "zz"})
    EXPECT_FALSE(doc->has_entry(absent)) << absent;

  EXPECT_EQ(doc->newest_entry_id(MessageRole::User), "bad");
  EXPECT_EQ(doc->newest_entry_id(MessageRole::Assistant), "a2");
  EXPECT_EQ(doc->newest_entry_id(MessageRole::System), std::nullopt);

  std::reverse(ids.begin(), ids.end());
  EXPECT_EQ(walked(*doc, Sought::All), ids);
  EXPECT_EQ(walked(*doc, Sought::WithImages), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(walked(*doc, Sought::WithInputs), (std::vector<std::string>{"a1c"}));

  // A walk gives each entry as the full read decodes it.
  std::vector<SessionMessageEntry> given;
  doc->walk_entries_newest_first(Sought::All, [&](const SessionMessageEntry& e) {
    given.push_back(e);
    return true;
  });
  ASSERT_EQ(given.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(given[full.size() - 1 - i], *full[i]);
}

// Lookups pass over what a stored key tells apart: the entry that needs
// salvage is decoded (and reported) only by reads that cannot tell it from
// what they look for.
TEST_F(TranscriptReads, LookupsDecodeOnlyTheEntriesTheyNeed) {
  auto salvages = [](const LogCapture& logs) { return logs.with_message(kSalvaged).size(); };
  {
    LogCapture logs;
    EXPECT_TRUE(doc->has_entry("u1"));
    EXPECT_EQ(doc->newest_entry_id(MessageRole::Assistant), "a2");
    EXPECT_EQ(walked(*doc, Sought::WithImages).size(), 1u);
    // Only the entry without an id is salvaged on the way to "u1".
    EXPECT_EQ(salvages(logs), 1u);
    EXPECT_EQ(logs.with_message(kSalvaged)[0].field("entry").substr(0, 10), "recovered-");
  }
  {
    // An unknown stored role may read as any role the caller asks for.
    LogCapture logs;
    EXPECT_EQ(doc->newest_entry_id(MessageRole::User), "bad");
    ASSERT_EQ(salvages(logs), 2u);
    EXPECT_EQ(logs.with_message(kSalvaged)[1].field("entry"), "bad");
  }
  {
    // The two elements that are no entry are met first, and left out.
    LogCapture logs;
    EXPECT_EQ(doc->last_entry_id(), "a2");
    EXPECT_EQ(logs.with_message(kSkipped).size(), 1u);  // the plain one; the list is no map
    EXPECT_EQ(salvages(logs), 0u);
  }
}

TEST_F(TranscriptReads, AWalkStopsWhereTheVisitorSays) {
  std::vector<std::string> seen;
  doc->walk_entries_newest_first(Sought::All, [&](const SessionMessageEntry& e) {
    seen.push_back(e.id);
    return e.role != MessageRole::User;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a2", ids_of(doc->read_entries_shared())[5], "bad"}));

  seen.clear();
  doc->walk_entries_newest_first(Sought::All, [&](const SessionMessageEntry& e) {
    seen.push_back(e.id);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a2"}));
}

// Lookups keep nothing between calls: entries written since the last one
// show in the next.
TEST_F(TranscriptReads, LookupsFollowLaterWrites) {
  ASSERT_TRUE(doc->push_message(entry("u3", {}, MessageRole::User)));
  EXPECT_EQ(doc->last_entry_id(), "u3");
  EXPECT_EQ(doc->newest_entry_id(MessageRole::User), "u3");
  ASSERT_TRUE(doc->append_error_part("u3", "e1", "oops"));
  ASSERT_TRUE(doc->push_message(entry("a3", {image_part("img2"), input_part("r2")})));
  EXPECT_EQ(walked(*doc, Sought::WithImages), (std::vector<std::string>{"a3", "a1"}));
  EXPECT_EQ(walked(*doc, Sought::WithInputs), (std::vector<std::string>{"a3", "a1c"}));
}

TEST(TranscriptReadsEdges, EmptyAndDamagedOnlyTranscripts) {
  auto doc = new_doc();
  EXPECT_EQ(doc->last_entry_id(), std::nullopt);
  EXPECT_FALSE(doc->has_entry(""));
  EXPECT_EQ(doc->newest_entry_id(MessageRole::User), std::nullopt);
  EXPECT_TRUE(walked(*doc, Sought::All).empty());

  LogCapture logs;
  crdt::List messages = doc->doc().get_list("messages");
  ASSERT_TRUE(messages.push(std::int64_t{5}));
  ASSERT_TRUE(messages.push_container(crdt::ContainerKind::Text));
  doc->commit();
  ASSERT_TRUE(doc->read_entries_shared().empty());
  EXPECT_EQ(doc->last_entry_id(), std::nullopt);
  EXPECT_FALSE(doc->has_entry("5"));
  EXPECT_TRUE(walked(*doc, Sought::WithInputs).empty());
}

// Parts laid out in a way a stored kind cannot vouch for are decoded, so a
// walk for images misses none the full read shows; a part stored as an
// image that no longer reads as one brings its entry all the same.
TEST(TranscriptReadsEdges, PartsWithoutAPlainKindAreDecoded) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->push_message(entry("plain", {text_part("t", "x")})));
  const crdt::Value::Map image{
      {"id", "i"}, {"kind", "image"}, {"path", "/tmp/a.png"}, {"name", "a.png"}, {"mimeType", "image/png"}};
  push_raw_entry(*doc, {{"id", "whole"},
                        {"role", "assistant"},
                        {"createdAt", std::int64_t{1}},
                        {"deviceId", "d1"},
                        {"parts", crdt::Value::List{image}}});
  {
    auto map = doc->doc().get_list("messages").push_container(crdt::ContainerKind::Map)->map();
    ASSERT_TRUE(write_entry_fields(map, entry("texty")));
    auto part_list = map.insert_container("parts", crdt::ContainerKind::List)->list();
    auto part = part_list.push_container(crdt::ContainerKind::Map)->map();
    for (const auto& [key, value] : image) {
      if (key == "kind") continue;
      ASSERT_TRUE(part.set(key, value));
    }
    ASSERT_TRUE(part.insert_container("kind", crdt::ContainerKind::Text)->text().insert(0, "image"));
    doc->commit();
  }
  ASSERT_TRUE(doc->push_message(entry("nameless", {image_part("n")})));
  auto parts = *doc->doc().get_list(element_map(*doc, "messages", 3).get("parts")->as_container());
  ASSERT_TRUE(doc->doc().get_map(parts.get(0)->as_container())->remove("name"));
  doc->commit();

  std::vector<std::string> with_images;
  for (const SharedEntry& e : doc->read_entries_shared())
    if (std::ranges::any_of(e->parts, [](const MessagePart& p) { return p.holds<MessagePart::Image>(); }))
      with_images.insert(with_images.begin(), e->id);
  EXPECT_EQ(with_images, (std::vector<std::string>{"texty", "whole"}));
  EXPECT_EQ(walked(*doc, Sought::WithImages), (std::vector<std::string>{"nameless", "texty", "whole"}));
}

}  // namespace
}  // namespace tavik::doc
