/*
 * Exercises a document through its map, list, movable list and text handles, then its versions,
 * events and use from several threads. Nearly every test makes a fresh document, edits it through
 * handles and compares what it reads back with values worked out by hand. Reads see an edit at
 * once, but the version, the frontiers and the subscribers learn of it only at commit, so tests
 * that look at those commit first. Three visitor classes turn a deep walk into a value, a key list
 * or a log, so that walks can be compared with deep_value or with expected text.
 */
#include "crdt/doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace tavik::crdt {
namespace {

// Goes by the root's ID instead of a handle, so a test can also ask for a root that was never
// written.
Value deep(const Doc& doc, std::string_view root, ContainerKind kind) {
  return doc.deep_value(ContainerID::root(std::string(root), kind));
}

TEST(CrdtMap, SetGetRemoveAndKeyOrder) {
  auto doc = Doc::create();
  auto m = doc.get_map("meta");
  struct Case {
    std::string key;
    Value value;
  };
  // The integer is -(2^53 + 1), which a double cannot hold: passing through one would bring it
  // back as -9007199254740992 and fail the comparison.
  const Case cases[] = {
      {"null", Value()},
      {"bool", Value(true)},
      {"int", Value(std::int64_t{-9007199254740993})},
      {"float", Value(1.0)},
      {"string", Value("héllo")},
      {"list", Value(Value::List{1, 2.5, "x", Value()})},
      {"map", Value(Value::Map{{"b", 1}, {"a", Value::List{}}})},
  };
  for (const auto& c : cases) ASSERT_TRUE(m.set(c.key, c.value));
  for (const auto& c : cases) {
    auto got = m.get(c.key);
    ASSERT_TRUE(got) << c.key;
    EXPECT_EQ(*got, c.value) << c.key;
  }
  // An integer and a float of the same number stay distinct.
  EXPECT_TRUE(m.get("float")->is_double());
  EXPECT_FALSE(m.get("float")->is_int());
  EXPECT_NE(Value(1.0), Value(1));

  // The keys come back sorted, not in the order written above, where "null" came first.
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"bool", "float", "int", "list", "map", "null", "string"}));
  ASSERT_TRUE(m.remove("int"));
  // Removing an absent key counts as success and changes nothing, so the size below is 7 - 1 = 6.
  ASSERT_TRUE(m.remove("never-there"));
  EXPECT_FALSE(m.contains("int"));
  EXPECT_EQ(m.size(), 6u);
  ASSERT_TRUE(m.set("bool", false));
  EXPECT_EQ(*m.get("bool"), Value(false));
}

TEST(CrdtMap, RefusesContainerReferencesAsValues) {
  auto doc = Doc::create();
  auto m = doc.get_map("m");
  auto child = m.insert_container("c", ContainerKind::Text);
  ASSERT_TRUE(child);
  // The reference sits one level down, inside a list, so the check on stored values has to look
  // into nested values and not just at the outermost one.
  auto r = m.set("x", Value(Value::List{Value(child->id())}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CrdtError::Kind::WrongKind);
  // The one pending operation is the insert_container above; the refused set must not leave one of
  // its own.
  EXPECT_EQ(doc.pending_len(), 1u);
}

TEST(CrdtList, InsertRemoveGetTable) {
  struct Step {
    char op;  // i: insert, r: remove
    std::size_t pos;
    std::size_t len;
    std::vector<std::int64_t> want;
  };
  // Each step works on the list the previous one left. For example, inserting 3 at index 2 of {2,
  // 0, 1} gives {2, 0, 3, 1}, and removing two items from index 1 then drops 0 and 3, leaving {2,
  // 1}.
  const Step steps[] = {
      {'i', 0, 0, {0}},          {'i', 1, 0, {0, 1}},       {'i', 0, 0, {2, 0, 1}},
      {'i', 2, 0, {2, 0, 3, 1}}, {'r', 1, 2, {2, 1}},       {'i', 1, 0, {2, 4, 1}},
      {'r', 0, 3, {}},           {'i', 0, 0, {5}},
  };
  auto doc = Doc::create();
  auto l = doc.get_list("l");
  std::int64_t next = 0;
  for (const auto& s : steps) {
    if (s.op == 'i') {
      // Each insert writes a number not used before, so `want` shows which insert an item came
      // from as well as how many there are. Removals do not advance the number.
      ASSERT_TRUE(l.insert(s.pos, next++));
    } else {
      ASSERT_TRUE(l.remove(s.pos, s.len));
    }
    Value::List want(s.want.begin(), s.want.end());
    EXPECT_EQ(l.deep_value(), Value(want));
    ASSERT_EQ(l.size(), s.want.size());
    for (std::size_t i = 0; i < s.want.size(); ++i) EXPECT_EQ(*l.get(i), Value(s.want[i]));
  }
  // The last step leaves the single item 5, so index 1 is the first one past the end; reading
  // there gives an empty result.
  EXPECT_FALSE(l.get(1));
}

TEST(CrdtContainers, OutOfBoundsAndBadText) {
  auto doc = Doc::create();
  auto l = doc.get_list("l");
  auto t = doc.get_text("t");
  auto q = doc.get_movable_list("q");
  ASSERT_TRUE(t.insert(0, "abc"));
  struct Case {
    const char* what;
    CrdtResult<void> result;
    CrdtError::Kind kind;
  };
  // The calls run while this array is being built, so every edit has been tried before the first
  // check. Positions are judged against "abc" and two empty lists: inserting at 3 would still be
  // an append, so 4 is the first bad position, and removing 2 characters from 2 would reach 4.
  const Case cases[] = {
      {"list insert past end", l.insert(1, 1), CrdtError::Kind::OutOfBounds},
      {"list remove past end", l.remove(0, 1), CrdtError::Kind::OutOfBounds},
      {"text insert past end", t.insert(4, "x"), CrdtError::Kind::OutOfBounds},
      {"text remove past end", t.remove(2, 2), CrdtError::Kind::OutOfBounds},
      {"text not UTF-8", t.insert(0, "\xff"), CrdtError::Kind::InvalidText},
      {"text update not UTF-8", t.update("a\xc3"), CrdtError::Kind::InvalidText},
      {"movable remove", q.remove(0), CrdtError::Kind::OutOfBounds},
      {"movable move", q.move(0, 0), CrdtError::Kind::OutOfBounds},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().kind, c.kind) << c.what;
    EXPECT_FALSE(c.result.error().display().empty());
  }
  // None of the refused edits may have been applied in part, the update included.
  EXPECT_EQ(t.to_string(), "abc");
  auto err = l.insert(5, 1).error();
  EXPECT_EQ(err.display(), "index 5 is out of bounds (length 0)");
}

// Positions and lengths count characters, not bytes: the emoji is one position though it takes
// four bytes. The full text has 1 + 5 + 6 = 12 characters.
TEST(CrdtText, InsertDeleteAndLengths) {
  auto doc = Doc::create();
  auto t = doc.get_text("t");
  ASSERT_TRUE(t.insert(0, "héllo"));
  ASSERT_TRUE(t.insert(5, " wörld"));
  ASSERT_TRUE(t.insert(0, "🙂"));
  EXPECT_EQ(t.to_string(), "🙂héllo wörld");
  EXPECT_EQ(t.len_chars(), 12u);
  EXPECT_EQ(t.len_utf8(), std::string("🙂héllo wörld").size());
  ASSERT_TRUE(t.remove(1, 5));  // "héllo"
  EXPECT_EQ(t.to_string(), "🙂 wörld");
  ASSERT_TRUE(t.remove(0, 1));
  // Position 3 of " wörld" lies just after the ö. Taken as a byte offset it would fall inside that
  // letter's two bytes. The same letter makes the final text 7 characters but 8 bytes.
  ASSERT_TRUE(t.insert(3, "-"));
  EXPECT_EQ(t.to_string(), " wö-rld");
  EXPECT_EQ(t.len_chars(), 7u);
  EXPECT_EQ(t.len_utf8(), 8u);
}

TEST(CrdtText, UpdateAppliesMinimalDifference) {
  struct Case {
    std::string from, to;
    std::size_t edits;  // characters inserted plus deleted
  };
  // The count is both lengths less twice the longest common subsequence. "brown" to "red" keeps
  // the r, so 4 deletions and 2 insertions make 6. The last pair shares 9 of its 14 characters in
  // order ("ittn ittn"), giving 14 + 14 - 18 = 10.
  const Case cases[] = {
      {"", "abc", 3},
      {"abc", "", 3},
      {"abc", "abc", 0},
      {"the quick brown fox", "the quick red fox", 6},
      {"abcdef", "abXdef", 2},
      {"héllo wörld", "hello world", 4},
      {"a🙂b", "ab🙂", 2},
      {"kitten sitting", "sitting kitten", 10},
  };
  for (const auto& c : cases) {
    auto doc = Doc::create();
    auto t = doc.get_text("t");
    ASSERT_TRUE(t.insert(0, c.from));
    // This commit moves the starting text into the version before `before` is read. Without it the
    // second commit would add those characters to the difference, and the case with equal texts
    // would no longer give 0.
    doc.commit();
    Counter before = doc.version().get(doc.peer_id());
    ASSERT_TRUE(t.update(c.to));
    doc.commit();
    EXPECT_EQ(t.to_string(), c.to) << c.from;
    // Every inserted or deleted character takes one counter.
    EXPECT_EQ(static_cast<std::size_t>(doc.version().get(doc.peer_id()) - before), c.edits) << c.from << " -> " << c.to;
  }
}

// Follows four child maps by ID through a series of moves. An item that was copied and deleted
// instead of moved would turn up under another ID and fail, even with equal content.
TEST(CrdtMovableList, MoveKeepsIdentity) {
  auto doc = Doc::create();
  auto q = doc.get_movable_list("queue");
  std::vector<ContainerID> ids;
  for (int i = 0; i < 4; ++i) {
    auto m = q.push_container(ContainerKind::Map);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->map().set("n", i));
    ids.push_back(m->id());
  }
  struct Move {
    std::size_t from, to;
    std::vector<int> want;
  };
  // The moves build on each other, and `want` holds indices into `ids`. The target is the index
  // the item has afterwards: from {0, 2, 1, 3}, moving 3 to 1 takes the last item out and puts it
  // back at 1, giving {0, 3, 2, 1}. Moving an item onto itself succeeds and keeps the order.
  const Move moves[] = {
      {0, 3, {1, 2, 3, 0}}, {3, 0, {0, 1, 2, 3}}, {1, 2, {0, 2, 1, 3}}, {3, 1, {0, 3, 2, 1}}, {2, 2, {0, 3, 2, 1}},
  };
  for (const auto& mv : moves) {
    ASSERT_TRUE(q.move(mv.from, mv.to));
    ASSERT_EQ(q.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = q.get(i);
      ASSERT_TRUE(v && v->is_container());
      EXPECT_EQ(v->as_container(), ids[mv.want[i]]) << "after " << mv.from << "->" << mv.to << " at " << i;
    }
  }
  // The order is now 0, 3, 2, 1, so this takes out the map with n = 3 and leaves 0, 2, 1; that is
  // why index 1 reads 2 below.
  ASSERT_TRUE(q.remove(1));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.deep_value().as_list()[1].as_map().at("n"), Value(2));
  auto moved = doc.get_map(ids[0]);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->is_attached());
  // A removed container can still be looked up by its ID; only is_attached tells it from one that
  // is in the document.
  EXPECT_FALSE(doc.get_map(ids[3])->is_attached());
}

TEST(CrdtValues, ShallowAndDeep) {
  auto doc = Doc::create();
  auto messages = doc.get_list("messages");
  auto entry = messages.push_container(ContainerKind::Map)->map();
  ASSERT_TRUE(entry.set("id", "m1"));
  auto parts = entry.insert_container("parts", ContainerKind::List)->list();
  auto part = parts.push_container(ContainerKind::Map)->map();
  ASSERT_TRUE(part.set("kind", "text"));
  auto text = part.insert_container("text", ContainerKind::Text)->text();
  ASSERT_TRUE(text.insert(0, "hi"));

  // A shallow value stops at child containers and gives their IDs, where the deep value puts the
  // child's content in the same place. Both are read here without a commit.
  Value shallow = entry.shallow_value();
  ASSERT_TRUE(shallow.as_map().at("parts").is_container());
  EXPECT_EQ(shallow.as_map().at("parts").as_container(), parts.id());
  EXPECT_EQ(entry.deep_value(),
            Value(Value::Map{{"id", "m1"}, {"parts", Value::List{Value::Map{{"kind", "text"}, {"text", "hi"}}}}}));
  EXPECT_EQ(deep(doc, "messages", ContainerKind::List).as_list().size(), 1u);
  // An absent root reads as empty.
  EXPECT_EQ(deep(doc, "nothing", ContainerKind::Map), Value(Value::Map{}));
  EXPECT_EQ(doc.get_list("commands").size(), 0u);
}

// Rebuilds the deep value from what visit_deep gives, to hold it against
// deep_value.
class Rebuild final : public DeepVisitor {
 public:
  // Set when the outermost container closes, or directly when the walked container is a text,
  // which opens no frame.
  Value result;

  void plain(const Value& value) override { place(value); }
  void text(std::string_view text) override { place(Value(std::string(text))); }
  // The key has to be saved with the frame, since keys inside the container overwrite `key_`. For
  // {"a": {"b": 1}}, "a" is saved here, "b" replaces it, and close() brings "a" back to place the
  // finished map.
  void begin_list(std::size_t) override { open_.push_back({false, {}, {}, key_}); }
  void begin_map(std::size_t) override { open_.push_back({true, {}, {}, key_}); }
  void key(std::string_view key) override { key_ = std::string(key); }
  void end_list() override { close(Value(std::move(open_.back().list))); }
  void end_map() override { close(Value(std::move(open_.back().map_items))); }

 private:
  struct Open {
    bool map;
    Value::List list;
    Value::Map map_items;
    std::string key;  // where the container stands in its parent map
  };
  // The order matters: the key is read while the frame still exists, and the frame is popped
  // before place(), which would otherwise put the value into the container it came from. The
  // caller has already moved the content out of the frame.
  void close(Value v) {
    key_ = open_.back().key;
    open_.pop_back();
    place(std::move(v));
  }
  void place(Value v) {
    if (open_.empty())
      result = std::move(v);
    else if (open_.back().map)
      open_.back().map_items.emplace(key_, std::move(v));
    else
      open_.back().list.push_back(std::move(v));
  }
  std::vector<Open> open_;
  std::string key_;
};

// Builds one document with the shapes a walk could get wrong (removed keys, edited lists, split
// and empty texts, moved items, a replaced container) and checks each container's walk against
// deep_value.
TEST(CrdtValues, VisitingGivesWhatTheDeepValueHolds) {
  auto doc = Doc::create();
  auto root = doc.get_map("root");
  ASSERT_TRUE(root.set("plain", Value(Value::Map{{"b", 1}, {"a", Value::List{2.5, "x", Value()}}})));
  ASSERT_TRUE(root.set("gone", 1));
  ASSERT_TRUE(root.remove("gone"));
  ASSERT_TRUE(root.set("zeta", true));
  auto list = root.insert_container("list", ContainerKind::List)->list();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(list.push(i));
  // Leaves 0, 3, 4; the map then goes in at index 1, so the walk meets a container between plain
  // items.
  ASSERT_TRUE(list.remove(1, 2));
  auto inner = list.insert_container(1, ContainerKind::Map)->map();
  ASSERT_TRUE(inner.set("k", "v"));
  auto text = root.insert_container("text", ContainerKind::Text)->text();
  ASSERT_TRUE(text.insert(0, "héllo wörld"));
  ASSERT_TRUE(text.insert(5, ", dear"));  // several runs
  ASSERT_TRUE(text.remove(0, 1));
  auto one_run = root.insert_container("one run", ContainerKind::Text)->text();
  ASSERT_TRUE(one_run.insert(0, "just this"));
  root.insert_container("empty text", ContainerKind::Text).value();
  auto moving = root.insert_container("moving", ContainerKind::MovableList)->movable_list();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(moving.insert(static_cast<std::size_t>(i), i * 10));
  // Turns 0, 10, 20, 30 into 10, 20, 30, 0, and the removal then drops 20. The walk must follow
  // the moved order, not the order of insertion.
  ASSERT_TRUE(moving.move(0, 3));
  ASSERT_TRUE(moving.remove(1));
  ASSERT_TRUE(root.insert_container("replaced", ContainerKind::List));
  // Detaches the list just created under this key, so a walk must give the string and nothing of
  // the list.
  ASSERT_TRUE(root.set("replaced", "by a value"));
  doc.commit();

  const ContainerID ids[] = {
      root.id(),      list.id(), inner.id(), text.id(), one_run.id(), moving.id(),
      ContainerID::root("never written", ContainerKind::Map),
      ContainerID::root("never written", ContainerKind::List),
      ContainerID::root("never written", ContainerKind::Text),
      ContainerID::normal(99, 7, ContainerKind::Map),  // no such container
  };
  for (const ContainerID& id : ids) {
    Rebuild rebuilt;
    doc.visit_deep(id, rebuilt);
    EXPECT_EQ(rebuilt.result.to_debug_string(), doc.deep_value(id).to_debug_string()) << id.to_string();
  }

  // The same walks under one hold of the lock, from threads at once.
  std::vector<std::string> walked(std::size(ids));
  doc.read_deep([&](const DeepReader& reader) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(ids); ++i)
      threads.emplace_back([&, i] {
        Rebuild rebuilt;
        // The threads share only the reader. Each has its own visitor and writes to its own slot
        // of `walked`, which was sized beforehand, so they need no lock among themselves.
        reader.visit_deep(ids[i], rebuilt);
        walked[i] = rebuilt.result.to_debug_string();
      });
    // Joined inside the callback, so that no thread still uses the reader once read_deep returns
    // and its hold on the lock ends.
    for (std::thread& t : threads) t.join();
  });
  for (std::size_t i = 0; i < std::size(ids); ++i)
    EXPECT_EQ(walked[i], doc.deep_value(ids[i]).to_debug_string()) << ids[i].to_string();
}

// The keys of the walked map itself, in the order a walk gives them.
class KeysWalked final : public DeepVisitor {
 public:
  std::vector<std::string> keys;

  void plain(const Value&) override {}
  void text(std::string_view) override {}
  void begin_list(std::size_t) override { ++depth_; }
  void end_list() override { --depth_; }
  void begin_map(std::size_t) override { ++depth_; }
  void key(std::string_view key) override {
    // Depth 1 is the inside of the walked map itself; keys of maps nested in it come at depth 2 or
    // more and are left out.
    if (depth_ == 1) keys.emplace_back(key);
  }
  void end_map() override { --depth_; }

 private:
  int depth_ = 0;
};

TEST(CrdtValues, AWalkGivesAMapsKeysInByteOrderAsKeysAreAdded) {
  struct Case {
    const char* name;
    std::size_t keys;        // of the walked map, written in two halves
    std::size_t elsewhere;   // keys of another map of the document
  };
  // The sizes vary both the walked map and the number of keys elsewhere in the document, as the
  // order must not depend on either.
  const Case cases[] = {
      {"a few keys", 6, 0},
      {"more keys than a small map", 60, 0},
      {"a document of very many keys", 40, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Doc::create();
    auto other = doc.get_map("other");
    for (std::size_t i = 0; i < c.elsewhere; ++i) ASSERT_TRUE(other.set("o" + std::to_string(i), 1));
    // Keys that sort apart from the order they are written in, among them
    // ones whose bytes are past ASCII and an upper-case one.
    std::vector<std::string> names;
    // 7919 shares no factor with 1000, so the numbers do not repeat within 1000 keys, and they
    // jump about: k0, k919, k838, k757.
    for (std::size_t i = 0; i < c.keys; ++i) names.push_back("k" + std::to_string((i * 7919) % 1000));
    names[0] = "\xc3\xa9t\xc3\xa9";
    names[1] = "Zed";
    auto m = doc.get_map("m");
    // The map holds names [from, c.keys).
    auto check = [&](std::size_t from) {
      std::vector<std::string> expected(names.begin() + static_cast<std::ptrdiff_t>(from), names.end());
      // std::string compares its characters as unsigned bytes, so "Zed" sorts before every "k"
      // name and the name starting with byte 0xC3 after them all.
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      KeysWalked walked;
      doc.visit_deep(m.id(), walked);
      EXPECT_EQ(walked.keys, expected);
      KeysWalked under_lock;
      doc.read_deep([&](const DeepReader& reader) { reader.visit_deep(m.id(), under_lock); });
      EXPECT_EQ(under_lock.keys, expected);
    };
    // The second half adds keys the document never held, some of them
    // before those walked already.
    for (std::size_t i = c.keys / 2; i < c.keys; ++i) ASSERT_TRUE(m.set(names[i], static_cast<std::int64_t>(i)));
    check(c.keys / 2);
    // This half holds names[0] and names[1], so keys must now be fitted in before and after all
    // those the first check walked.
    for (std::size_t i = 0; i < c.keys / 2; ++i) ASSERT_TRUE(m.set(names[i], static_cast<std::int64_t>(i)));
    // Writing a key again must not make the walk give it twice.
    ASSERT_TRUE(m.set(names[2], "written again"));
    doc.commit();
    check(0);
  }
}

// What a walk gives, written down in order, with the values under the
// keys in `skipped` (at any depth) declined.
class WalkLog final : public ValuePicker {
 public:
  explicit WalkLog(std::set<std::string> skipped) : skipped_(std::move(skipped)) {}
  std::string log;

  void plain(const Value& value) override { log += value.to_debug_string() + " "; }
  // Strings arrive here and not through plain(), and the log marks text containers with a "text"
  // prefix, so the expected walks tell a stored string from a text with the same characters.
  void string(std::string_view s) override { log += "'" + std::string(s) + "' "; }
  void text(std::string_view text) override { log += "text'" + std::string(text) + "' "; }
  void begin_list(std::size_t size) override { log += "[" + std::to_string(size) + " "; }
  void end_list() override { log += "] "; }
  // The size counts declined entries too: a map of "skip" and "x" logs {2 even when "skip" is
  // passed over.
  void begin_map(std::size_t size) override { log += "{" + std::to_string(size) + " "; }
  void key(std::string_view key) override {
    key_ = std::string(key);
    log += key_ + ": ";
  }
  // Judges by the last key given, so the answer holds only when asked after key() and before
  // anything under that key is walked. The key is in the log by then, which is why a declined
  // entry shows as a bare "skip: ".
  bool wants_value() override { return !skipped_.contains(key_); }
  void end_map() override { log += "} "; }

 private:
  std::set<std::string> skipped_;
  std::string key_;
};

TEST(CrdtValues, AWalkPassesOverTheValuesItsVisitorDeclines) {
  auto doc = Doc::create();
  auto root = doc.get_map("root");
  ASSERT_TRUE(root.set("a", 1));
  auto deep = root.insert_container("deep", ContainerKind::Map)->map();
  ASSERT_TRUE(deep.insert_container("skip", ContainerKind::Text)->text().insert(0, "hidden"));
  auto keep = deep.insert_container("keep", ContainerKind::List)->list();
  auto item = keep.push_container(ContainerKind::Map)->map();
  ASSERT_TRUE(item.set("skip", "also hidden"));
  ASSERT_TRUE(item.set("x", "y"));
  auto skipped = root.insert_container("skip", ContainerKind::Map)->map();
  auto under = skipped.insert_container("list", ContainerKind::MovableList)->movable_list();
  ASSERT_TRUE(under.push("never walked"));
  ASSERT_TRUE(root.set("z", Value(Value::Map{{"skip", 2}})));  // stored whole: one plain value
  doc.commit();

  struct Case {
    const char* name;
    std::set<std::string> skipped;
    std::string walk;
  };
  // Keys come in sorted order, so "keep" precedes "skip" though it was added later. The "skip"
  // inside z shows in every case: z is stored as one plain value, and the visitor is not asked
  // about keys within it.
  const Case cases[] = {
      {"nothing declined",
       {},
       "{4 a: 1 deep: {2 keep: [1 {2 skip: 'also hidden' x: 'y' } ] skip: text'hidden' } "
       "skip: {1 list: [1 'never walked' ] } z: {\"skip\":2} } "},
      {"a key at every depth",
       {"skip"},
       "{4 a: 1 deep: {2 keep: [1 {2 skip: x: 'y' } ] skip: } skip: z: {\"skip\":2} } "},
      {"a container and a plain value",
       {"deep", "a"},
       "{4 a: deep: skip: {1 list: [1 'never walked' ] } z: {\"skip\":2} } "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkLog walked(c.skipped);
    doc.visit_deep(root.id(), walked);
    EXPECT_EQ(walked.log, c.walk);
    WalkLog under_lock(c.skipped);
    doc.read_deep([&](const DeepReader& reader) { reader.visit_deep(root.id(), under_lock); });
    EXPECT_EQ(under_lock.log, c.walk);
  }
}

TEST(CrdtValues, ContainerIdsResolveAndHash) {
  auto doc = Doc::create();
  auto m = doc.get_map("m");
  auto c = m.insert_container("t", ContainerKind::Text);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->id().is_root);
  // A child's ID carries the peer that created it and a counter, so the same ID can be put
  // together from its parts, as the hash check below does.
  EXPECT_EQ(c->id().peer, doc.peer_id());
  EXPECT_TRUE(doc.get_text(c->id()));
  auto wrong = doc.get_map(c->id());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, CrdtError::Kind::WrongKind);
  auto none = doc.get_map(ContainerID::normal(7, 7, ContainerKind::Map));
  ASSERT_FALSE(none);
  std::hash<ContainerID> h;
  EXPECT_EQ(h(c->id()), h(ContainerID::normal(doc.peer_id(), c->id().counter, ContainerKind::Text)));
  // The kind is part of the identity: the same peer and counter with another kind is a different
  // ID.
  EXPECT_NE(c->id(), ContainerID::normal(doc.peer_id(), c->id().counter, ContainerKind::Map));
  EXPECT_EQ(ContainerID::root("meta", ContainerKind::Map).to_string(), "root:meta:map");
  // Overwriting the key detaches the old child.
  ASSERT_TRUE(m.set("t", 1));
  EXPECT_FALSE(doc.get_text(c->id())->is_attached());
}

TEST(CrdtTransactions, PendingLenFrontierAndVersion) {
  auto doc = Doc::create();
  // A fixed peer makes the operation IDs below predictable.
  doc.set_peer_id(1);
  EXPECT_EQ(doc.pending_len(), 0u);
  EXPECT_TRUE(doc.frontiers().empty());
  auto m = doc.get_map("meta");
  ASSERT_TRUE(m.set("a", 1));
  ASSERT_TRUE(m.set("b", 2));
  EXPECT_EQ(doc.pending_len(), 2u);
  EXPECT_TRUE(doc.frontiers().empty());  // uncommitted edits are not in the version yet
  doc.commit();
  EXPECT_EQ(doc.pending_len(), 0u);
  Frontiers f1 = doc.frontiers();
  // The two edits take counters 0 and 1. The frontier names the last operation, 1, while the
  // version holds the next free counter, 2.
  EXPECT_EQ(f1, Frontiers({OpId{1, 1}}));
  VersionVector v1 = doc.version();
  EXPECT_EQ(v1.get(1), 2);
  doc.commit();  // nothing to commit: nothing changes
  EXPECT_EQ(doc.frontiers(), f1);
  ASSERT_TRUE(doc.get_text("t").insert(0, "xyz"));
  doc.commit();
  EXPECT_NE(doc.frontiers(), f1);
  // Three inserted characters take three counters: 2 + 3 = 5.
  EXPECT_EQ(doc.version().get(1), 5);
  EXPECT_EQ(v1.compare(doc.version()), std::partial_ordering::less);
}

TEST(CrdtVersionVector, PartialOrder) {
  auto vv = [](std::initializer_list<std::pair<PeerId, Counter>> e) {
    VersionVector v;
    for (auto [p, c] : e) v.set(p, c);
    return v;
  };
  struct Case {
    VersionVector a, b;
    std::partial_ordering want;
  };
  // Versions are unordered when each side has something the other lacks: {1: 4, 2: 1} is ahead on
  // peer 1 but behind on peer 2. An entry of 0 is the same as no entry.
  const Case cases[] = {
      {vv({}), vv({}), std::partial_ordering::equivalent},
      {vv({{1, 3}}), vv({{1, 3}}), std::partial_ordering::equivalent},
      {vv({{1, 2}}), vv({{1, 3}}), std::partial_ordering::less},
      {vv({{1, 3}, {2, 1}}), vv({{1, 3}}), std::partial_ordering::greater},
      {vv({{1, 3}}), vv({{2, 1}}), std::partial_ordering::unordered},
      {vv({{1, 4}, {2, 1}}), vv({{1, 3}, {2, 2}}), std::partial_ordering::unordered},
      {vv({{1, 0}}), vv({}), std::partial_ordering::equivalent},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.compare(c.b), c.want) << c.a.to_string() << " vs " << c.b.to_string();
}

TEST(CrdtEvents, PathsFromRootDeliveredBeforeCommitReturns) {
  auto doc = Doc::create();
  auto messages = doc.get_list("messages");
  auto e0 = messages.push_container(ContainerKind::Map)->map();
  auto e1 = messages.push_container(ContainerKind::Map)->map();
  auto parts = e1.insert_container("parts", ContainerKind::List)->list();
  auto part = parts.push_container(ContainerKind::Map)->map();
  auto text = part.insert_container("text", ContainerKind::Text)->text();
  // Committed before subscribing, so the event below holds just the two later edits and not the
  // building of the tree.
  doc.commit();

  std::vector<DocEvent> events;
  std::thread::id caller;
  auto sub = doc.subscribe([&](const DocEvent& ev) {
    caller = std::this_thread::get_id();
    events.push_back(ev);
    // Callbacks may read and export the document.
    EXPECT_EQ(doc.pending_len(), 0u);
    EXPECT_TRUE(doc.export_snapshot());
  });
  // The deeper container is edited first on purpose, so the order of the diffs below cannot come
  // from the order of the edits.
  ASSERT_TRUE(text.insert(0, "streamed"));
  ASSERT_TRUE(e0.set("status", "complete"));
  doc.commit("why");
  ASSERT_EQ(events.size(), 1u);
  // Callbacks run on the thread that commits, which is why `events` and `caller` can be read here
  // without a lock.
  EXPECT_EQ(caller, std::this_thread::get_id());
  const DocEvent& ev = events[0];
  EXPECT_EQ(ev.trigger, EventTrigger::Local);
  EXPECT_EQ(ev.origin, "why");
  ASSERT_EQ(ev.diffs.size(), 2u);
  // Parents first: the entry map (depth 2), then the text (depth 5).
  EXPECT_EQ(ev.diffs[0].target, e0.id());
  ASSERT_EQ(ev.diffs[0].path.size(), 2u);
  EXPECT_EQ(std::get<std::string>(ev.diffs[0].path[0].key), "messages");
  EXPECT_EQ(std::get<std::size_t>(ev.diffs[0].path[1].key), 0u);
  const auto& path = ev.diffs[1].path;
  // Each step pairs a container with its place in its parent: a name for a root or a map entry, an
  // index for a list item. Here that is "messages", 1, "parts", 0, "text".
  ASSERT_EQ(path.size(), 5u);
  EXPECT_EQ(path[0].container, messages.id());
  EXPECT_EQ(path[1].container, e1.id());
  EXPECT_EQ(std::get<std::size_t>(path[1].key), 1u);
  EXPECT_EQ(std::get<std::string>(path[2].key), "parts");
  EXPECT_EQ(std::get<std::size_t>(path[3].key), 0u);
  EXPECT_EQ(std::get<std::string>(path[4].key), "text");
  EXPECT_EQ(path[4].container, text.id());

  // A commit without edits delivers nothing.
  doc.commit();
  EXPECT_EQ(events.size(), 1u);
}

TEST(CrdtEvents, SeveralSubscribersAndDroppingEndsOne) {
  auto doc = Doc::create();
  int a = 0, b = 0;
  auto sa = doc.subscribe([&](const DocEvent&) { ++a; });
  // Held in an optional so that the subscription can be ended in mid-test: `b` sees the first
  // commit only, `a` both.
  std::optional<Subscription> sb = doc.subscribe([&](const DocEvent&) { ++b; });
  ASSERT_TRUE(doc.get_map("m").set("k", 1));
  doc.commit();
  sb.reset();
  ASSERT_TRUE(doc.get_map("m").set("k", 2));
  doc.commit();
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  // A container detached in the same batch is left out.
  auto child = doc.get_map("m").insert_container("c", ContainerKind::List)->list();
  ASSERT_TRUE(child.push(1));
  ASSERT_TRUE(doc.get_map("m").remove("c"));
  std::vector<DocEvent> events;
  // Subscribing after the edits is early enough, as events are made at commit. The list was
  // created, filled and removed within this batch, so only the map is reported.
  auto sc = doc.subscribe([&](const DocEvent& ev) { events.push_back(ev); });
  doc.commit();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].diffs.size(), 1u);
  EXPECT_EQ(events[0].diffs[0].target, doc.get_map("m").id());
}

TEST(CrdtThreads, OneDocumentSharedBetweenThreads) {
  auto doc = Doc::create();
  // Atomic because the callback runs on whichever thread commits.
  std::atomic<int> seen{0};
  auto sub = doc.subscribe([&](const DocEvent& ev) {
    seen += static_cast<int>(ev.diffs.size());
    (void)doc.version();
  });
  constexpr int kThreads = 4, kEdits = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto text = doc.get_text("t");
      auto list = doc.get_list("l");
      for (int i = 0; i < kEdits; ++i) {
        // Inserting at 0 and pushing at the end stay in bounds whatever the other threads do in
        // between, so any failure is a real one.
        ASSERT_TRUE(text.insert(0, "x"));
        ASSERT_TRUE(list.push(t));
        doc.commit();
        if (i % 50 == 0) {
          ASSERT_TRUE(doc.export_snapshot());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(doc.get_text("t").len_chars(), static_cast<std::size_t>(kThreads * kEdits));
  EXPECT_EQ(doc.get_list("l").size(), static_cast<std::size_t>(kThreads * kEdits));
  // No exact count is asked for: another thread may edit between this thread's edits and its
  // commit, so the way diffs fall into events varies from run to run.
  EXPECT_GT(seen.load(), 0);
}

TEST(CrdtThreads, TextUpdatesFromSeveralThreads) {
  auto doc = Doc::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      auto own = doc.get_text("t" + std::to_string(t));
      auto shared = doc.get_text("shared");
      std::string target;
      for (int i = 0; i < 60; ++i) {
        target = "line " + std::to_string(i % 7) + " of thread " + std::to_string(t) + std::string(i % 5, 'x');
        ASSERT_TRUE(own.update(target));
        // No other thread touches this text, so it must read back exactly, even while the others
        // edit the same document.
        EXPECT_EQ(own.to_string(), target);
        ASSERT_TRUE(shared.update(target));  // contended: the last writer's text must stand whole
        doc.commit();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string last = doc.get_text("shared").to_string();
  bool whole = false;
  for (int t = 0; t < 3; ++t)
    whole = whole || last == "line 3 of thread " + std::to_string(t) + "xxxx";
  EXPECT_TRUE(whole) << last;
}

}  // namespace
}  // namespace tavik::crdt
