#include "doc/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crdt/doc.hpp"
#include "doc/schema.hpp"
#include "doc_support.hpp"

namespace tavik::doc {
namespace {

using namespace testing;

QueuedMessage message(std::string id, std::string text = "hello") {
  QueuedMessage m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.issued_by = "app:d1";
  m.issued_at = 1000;
  return m;
}

QueueDeliveryGate editing_gate() {
  return QueueDeliveryGate{QueueDeliveryGate::Editing{"lease-1", "d1", "app-1", 10, 60'010, "abc"}};
}

std::vector<std::string> ids(const SessionDoc& doc) {
  std::vector<std::string> out;
  for (const QueuedMessage& m : doc.read_queue()) out.push_back(m.id);
  return out;
}

class Queue : public ::testing::Test {
 protected:
  void push(std::initializer_list<std::string> names) {
    for (const std::string& n : names) ASSERT_TRUE(doc->push_queued(message(n)));
  }
  std::shared_ptr<SessionDoc> doc = new_doc();
};

TEST_F(Queue, PushWritesOnlyWhatIsSet) {
  EXPECT_TRUE(doc->read_queue().empty());
  QueuedMessage plain = message("a");
  ASSERT_TRUE(doc->push_queued(plain));
  auto map = element_map(*doc, "queue", 0);
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"id", "issuedAt", "issuedBy", "text"}));

  QueuedMessage full = message("b");
  full.attachments = {"pending://u1"};
  full.hold_for_turn_end = true;
  full.edited_at = 5;
  full.delivery_gate = editing_gate();
  ASSERT_TRUE(doc->push_queued(full));
  EXPECT_EQ(stored_json(element_map(*doc, "queue", 1)),
            R"({"attachments":["pending://u1"],"deliveryGate":{"acquiredAtMs":10,"baseTextHash":"abc",)"
            R"("expiresAtMs":60010,"kind":"editing","leaseId":"lease-1","ownerDeviceId":"d1",)"
            R"("ownerInstanceId":"app-1"},"editedAt":5,"holdForTurnEnd":true,"id":"b","issuedAt":1000,)"
            R"("issuedBy":"app:d1","text":"hello"})");
  EXPECT_EQ(doc->read_queue(), (std::vector<QueuedMessage>{plain, full}));
}

TEST_F(Queue, PushValidatesIdThenText) {
  struct Case {
    std::string id, text, error;
  };
  const Case cases[] = {
      {"  ", "text", "schema: queued message id required"},
      {" ", "\t\n", "schema: queued message id required"},
      {"a", "\u00a0\u2003", "schema: queued message text required"},
  };
  for (const Case& c : cases) {
    auto r = doc->push_queued(message(c.id, c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(doc->insert_queued(0, message(c.id, c.text)));
  }
  EXPECT_TRUE(doc->read_queue().empty());
}

TEST_F(Queue, InsertAndMoveClampTheirIndex) {
  push({"a", "b"});
  ASSERT_TRUE(doc->insert_queued(10, message("c")));
  ASSERT_TRUE(doc->insert_queued(0, message("z")));
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"z", "a", "b", "c"}));

  EXPECT_EQ(doc->move_queued("z", 99), true);
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"a", "b", "c", "z"}));
  auto before = version(*doc);
  EXPECT_EQ(doc->move_queued("b", 1), false);
  EXPECT_EQ(doc->move_queued("missing", 0), false);
  EXPECT_EQ(version(*doc), before);
  EXPECT_EQ(doc->move_queued("c", 0), true);
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"c", "a", "b", "z"}));
}

TEST_F(Queue, TakeLeavesGatedMessages) {
  push({"a", "b"});
  ASSERT_EQ(doc->set_queued_delivery_gate("a", editing_gate()), true);
  auto taken = doc->take_queued("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::nullopt);
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"a", "b"}));

  ASSERT_EQ(doc->set_queued_delivery_gate("a", std::nullopt), true);
  taken = doc->take_queued("a");
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, message("a"));
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"b"}));
  EXPECT_EQ(*doc->take_queued("a"), std::nullopt);
}

TEST_F(Queue, UnreadableEntriesAreSkippedButCanBeTaken) {
  push({"a"});
  ASSERT_TRUE(element_map(*doc, "queue", 0).remove("text"));
  doc->commit();
  EXPECT_TRUE(doc->read_queue().empty());
  auto taken = doc->take_queued("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::nullopt);
  EXPECT_EQ(doc->doc().get_movable_list("queue").size(), 0u);
}

TEST_F(Queue, SetQueuedText) {
  push({"a", "b"});
  auto before = version(*doc);
  EXPECT_EQ(doc->set_queued_text("a", "hello", 50), false);
  EXPECT_EQ(version(*doc), before);
  EXPECT_EQ(doc->read_queue()[0].edited_at, std::nullopt);

  EXPECT_EQ(doc->set_queued_text("a", "changed", 50), true);
  EXPECT_EQ(doc->read_queue()[0].text, "changed");
  EXPECT_EQ(doc->read_queue()[0].edited_at, 50);
  EXPECT_EQ(doc->set_queued_text("missing", "x", 50), false);

  EXPECT_EQ(doc->set_queued_text("a", "   ", 60), true);
  EXPECT_EQ(ids(*doc), std::vector<std::string>{"b"});
}

TEST_F(Queue, FinishEditClearsTheGate) {
  push({"a"});
  ASSERT_TRUE(doc->set_queued_delivery_gate("a", editing_gate()));

  EXPECT_EQ(doc->finish_queued_edit_with_attachments("a", std::nullopt, std::nullopt, 70), true);
  auto m = doc->read_queue()[0];
  EXPECT_EQ(m.delivery_gate, std::nullopt);
  EXPECT_EQ(m.edited_at, std::nullopt);
  EXPECT_EQ(m.text, "hello");

  EXPECT_EQ(doc->finish_queued_edit_with_attachments("a", "hello", std::vector<std::string>{}, 80), true);
  EXPECT_TRUE(element_map(*doc, "queue", 0).contains("attachments"));
  m = doc->read_queue()[0];
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_EQ(m.edited_at, 80);

  EXPECT_EQ(doc->finish_queued_edit_with_attachments("a", "new text", std::nullopt, 90), true);
  EXPECT_EQ(doc->read_queue()[0].text, "new text");
  EXPECT_EQ(doc->finish_queued_edit_with_attachments("missing", "x", std::nullopt, 90), false);
  EXPECT_EQ(doc->finish_queued_edit_with_attachments("a", "", std::nullopt, 95), true);
  EXPECT_TRUE(doc->read_queue().empty());
}

TEST_F(Queue, ReaderRulesForDamagedKeys) {
  push({"a"});
  auto map = element_map(*doc, "queue", 0);
  ASSERT_TRUE(map.set("id", "  a  "));
  ASSERT_TRUE(map.set("issuedAt", 12.5));
  ASSERT_TRUE(map.set("issuedBy", std::int64_t{3}));
  ASSERT_TRUE(map.set("attachments", crdt::Value::List{crdt::Value("x"), crdt::Value(std::int64_t{1})}));
  ASSERT_TRUE(map.set("holdForTurnEnd", "yes"));
  ASSERT_TRUE(map.set("deliveryGate", "editing"));
  doc->commit();
  auto queue = doc->read_queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].id, "a");
  EXPECT_EQ(queue[0].issued_at, 0);
  EXPECT_EQ(queue[0].issued_by, "");
  EXPECT_TRUE(queue[0].attachments.empty());
  EXPECT_FALSE(queue[0].hold_for_turn_end);
  // An unreadable gate still holds the message back.
  EXPECT_EQ(queue[0].delivery_gate, QueueDeliveryGate{QueueDeliveryGate::ReviewRequired{}});

  // A padded stored id is found by the id the reader shows, so it cannot
  // block the queue.
  ASSERT_TRUE(doc->set_queued_delivery_gate("a", std::nullopt));
  auto taken = doc->take_queued("a");
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->id, "a");
  EXPECT_TRUE(doc->read_queue().empty());
}

TEST_F(Queue, GateJsonForms) {
  const QueueDeliveryGate review{QueueDeliveryGate::ReviewRequired{"lease-1", "d1", 99, "abc"}};
  EXPECT_EQ(json::to_text(review),
            R"({"kind":"reviewRequired","previousLeaseId":"lease-1","ownerDeviceId":"d1","sinceMs":99,)"
            R"("baseTextHash":"abc"})");
  auto from_array =
      json::read_value<QueueDeliveryGate>(**json::parse(R"(["reviewRequired","lease-1","d1",99,"abc"])"));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, review);
  EXPECT_FALSE(json::read_value<QueueDeliveryGate>(**json::parse(R"({"kind":"editing","leaseId":"l"})")));

  QueuedMessage m = message("a");
  m.edited_at = 4;
  EXPECT_EQ(json::to_text(m),
            R"({"id":"a","text":"hello","issuedBy":"app:d1","issuedAt":1000,"editedAt":4})");
}

TEST_F(Queue, ConcurrentTakesAndInsertsNeverLoseOrDuplicateMessages) {
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(doc->push_queued(message("m" + std::to_string(i))));
  std::atomic<int> taken{0};
  std::thread inserter([&] {
    for (int i = 0; i < kMessages; ++i)
      ASSERT_TRUE(doc->insert_queued(0, message("front" + std::to_string(i))));
  });
  std::thread taker([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto r = doc->take_queued("m" + std::to_string(i));
      ASSERT_TRUE(r);
      if (*r) {
        EXPECT_EQ((*r)->id, "m" + std::to_string(i));
        ++taken;
      }
    }
  });
  inserter.join();
  taker.join();
  EXPECT_EQ(taken.load(), kMessages);
  auto left = ids(*doc);
  ASSERT_EQ(left.size(), static_cast<std::size_t>(kMessages));
  for (const std::string& id : left) EXPECT_TRUE(id.starts_with("front")) << id;
}

// A message written from the queue leaves it in the same commit: every
// export finds each message queued or written, never in neither place.
// Queueing goes on meanwhile on another thread, and neither writer ever
// waits for the other in a circle.
TEST_F(Queue, AMessageWrittenFromTheQueueIsInOnePlaceForEveryExport) {
  constexpr int kMessages = 200;
  std::atomic<int> queued{0};
  std::atomic<bool> done{false};
  std::thread queuer([&] {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(doc->push_queued(message("m" + std::to_string(i))));
      queued = i + 1;
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      while (queued.load() <= i) std::this_thread::yield();
      ASSERT_TRUE(doc->push_message_from_queue(entry("m" + std::to_string(i), {text_part("t0", "hello")})));
    }
  });
  std::set<std::string> missed;
  std::thread exporter([&] {
    while (!done.load()) {
      const int known = queued.load();
      std::string bytes;
      {
        auto guard = doc->lock_changes();
        bytes = doc->export_snapshot().value();
      }
      auto copy = crdt::Doc::create();
      ASSERT_TRUE(copy.import(bytes));
      auto saved = SessionDoc::from_doc(std::move(copy));
      const auto in_queue = ids(*saved);
      for (int i = 0; i < known; ++i) {
        const std::string id = "m" + std::to_string(i);
        if (std::find(in_queue.begin(), in_queue.end(), id) == in_queue.end() && !saved->has_entry(id))
          missed.insert(id);
      }
    }
  });
  queuer.join();
  writer.join();
  done = true;
  exporter.join();
  EXPECT_EQ(missed, std::set<std::string>{});
  EXPECT_EQ(ids(*doc), std::vector<std::string>{});
  EXPECT_EQ(doc->read_entries().size(), static_cast<std::size_t>(kMessages));
  // An entry already written is left as it is; a copy queued again leaves.
  ASSERT_TRUE(doc->push_queued(message("m0")));
  ASSERT_TRUE(doc->push_message_from_queue(entry("m0", {text_part("t0", "again")})));
  EXPECT_EQ(ids(*doc), std::vector<std::string>{});
  EXPECT_EQ(doc->read_entries().size(), static_cast<std::size_t>(kMessages));
}

TEST_F(Queue, ReplicasConvergeAfterConcurrentMoves) {
  push({"a", "b", "c", "d"});
  auto other = SessionDoc::from_doc(crdt::Doc::create());
  sync_replicas(*doc, *other);
  ASSERT_TRUE(doc->move_queued("a", 3));
  ASSERT_TRUE(other->move_queued("a", 1));
  ASSERT_TRUE(other->remove_queued("c"));
  ASSERT_TRUE(doc->push_queued(message("e")));
  sync_replicas(*doc, *other);
  auto mine = ids(*doc);
  EXPECT_EQ(mine, ids(*other));
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine, (std::vector<std::string>{"a", "b", "d", "e"}));
}

}  // namespace
}  // namespace tavik::doc
