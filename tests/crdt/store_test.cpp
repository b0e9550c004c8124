// How a document keeps its values and containers: every value reads back
// as stored at the edges of its compact forms, containers named by values
// resolve whether they were made here or imported, roots are the same
// before and after an import, containers a forged blob names out of
// order are still found, and the maps of a long document read and grow
// after its import as where they were written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crdt/codec.hpp"
#include "crdt/doc.hpp"

namespace tavik::crdt {
namespace {

// A list holding a list ... `levels` deep, a string at the bottom.
Value nested(int levels) {
  Value v("bottom of the nest");
  for (int i = 0; i < levels; ++i) v = Value(Value::List{v, Value(i)});
  return v;
}

// Values at the edges of what a value's slot holds, and beyond them.
std::vector<std::pair<std::string, Value>> edge_values() {
  const std::int64_t big = std::int64_t{1} << 55;
  return {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {"zero", Value(0)},
      {"minus one", Value(-1)},
      {"largest slot int", Value(big - 1)},
      {"smallest slot int", Value(-big)},
      {"past the slot", Value(big)},
      {"before the slot", Value(-big - 1)},
      {"int64 max", Value(std::numeric_limits<std::int64_t>::max())},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min())},
      {"a timestamp", Value(std::int64_t{1'750'000'000'000})},
      {"double", Value(0.5)},
      {"whole double", Value(1.0)},
      {"nan", Value(std::nan(""))},
      {"empty string", Value("")},
      {"seven bytes", Value("1234567")},
      {"eight bytes", Value("12345678")},
      {"with nul", Value(std::string("a\0b", 3))},
      {"seven with nul", Value(std::string("\0\0\0\0\0\0\0", 7))},
      {"utf-8", Value("ü→")},
      {"long", Value(std::string(5000, 'x'))},
      {"list", Value(Value::List{Value(1), Value("two"), Value(Value::List{})})},
      {"map", Value(Value::Map{{"a", Value(1.5)}, {"b", Value(Value::Map{})}})},
      {"map of every kind",
       Value(Value::Map{{"", Value()},
                        {"big", Value(std::numeric_limits<std::int64_t>::min())},
                        {"d", Value(-0.0)},
                        {"list", Value(Value::List{Value(true), Value(std::string(300, 'y')), Value(Value::Map{})})},
                        {"s", Value(std::string("\0k", 2))}})},
      {"deepest list a blob holds", nested(64)},
  };
}

// Every edge value in a map, a list and a movable list.
Doc doc_of_edge_values() {
  auto doc = Doc::create();
  doc.set_peer_id(3);
  auto m = doc.get_map("m");
  auto l = doc.get_list("l");
  auto ml = doc.get_movable_list("ml");
  for (const auto& [name, v] : edge_values()) {
    EXPECT_TRUE(m.set(name, v));
    EXPECT_TRUE(l.push(v));
    EXPECT_TRUE(ml.push(v));
    doc.commit();
  }
  return doc;
}

void expect_edge_values(const Doc& doc, const std::string& where) {
  auto m = doc.get_map("m");
  auto l = doc.get_list("l");
  auto ml = doc.get_movable_list("ml");
  const auto want = edge_values();
  ASSERT_EQ(l.size(), want.size()) << where;
  Value::Map deep_map;
  Value::List deep_list;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [name, v] = want[i];
    EXPECT_EQ(m.get(name), v) << where << ": " << name;
    EXPECT_EQ(l.get(i), v) << where << ": " << name;
    EXPECT_EQ(ml.get(i), v) << where << ": " << name;
    EXPECT_EQ(l.get(i)->kind(), v.kind()) << where << ": " << name;
    deep_map.emplace(name, v);
    deep_list.push_back(v);
  }
  EXPECT_EQ(m.deep_value(), Value(deep_map)) << where;
  EXPECT_EQ(m.shallow_value(), Value(deep_map)) << where;
  EXPECT_EQ(l.deep_value(), Value(deep_list)) << where;
  EXPECT_EQ(ml.shallow_value(), Value(deep_list)) << where;
}

TEST(CrdtStoredValues, ReadBackAsStoredHereAfterAnImportAndInUpdates) {
  auto doc = doc_of_edge_values();
  expect_edge_values(doc, "local");

  auto snapshot = doc.export_snapshot();
  ASSERT_TRUE(snapshot);
  auto copy = Doc::create();
  ASSERT_TRUE(copy.import(*snapshot));
  expect_edge_values(copy, "snapshot");

  auto updates = doc.export_updates(VersionVector());
  ASSERT_TRUE(updates);
  auto from_updates = Doc::create();
  ASSERT_TRUE(from_updates.import(*updates));
  expect_edge_values(from_updates, "updates");
  // Imported again: nothing new, and the values stay as they were.
  ASSERT_TRUE(from_updates.import(*snapshot));
  expect_edge_values(from_updates, "imported twice");
  EXPECT_EQ(*from_updates.export_snapshot(), *snapshot);
}

// Lists and maps are kept encoded as blobs write them; one nested deeper
// than a blob may hold is kept built instead, and reads back all the same.
TEST(CrdtStoredValues, ListsNestedTooDeepForABlobReadBackHere) {
  auto doc = Doc::create();
  auto m = doc.get_map("m");
  auto l = doc.get_list("l");
  for (int levels : {64, 65, 200}) {
    ASSERT_TRUE(m.set(std::to_string(levels), nested(levels)));
    ASSERT_TRUE(l.push(nested(levels)));
  }
  doc.commit();
  std::size_t i = 0;
  for (int levels : {64, 65, 200}) {
    EXPECT_EQ(m.get(std::to_string(levels)), nested(levels)) << levels;
    EXPECT_EQ(l.get(i++), nested(levels)) << levels;
  }
}

// A string stored again shares the bytes of the one before; a rollback
// drops what it stored, and nothing stored later reads the dropped bytes.
TEST(CrdtStoredValues, RepeatedStringsReadBackAroundRollbacks) {
  detail::ValueStore store;
  const std::string role = "assistant", status = "complete", other = "reasoning", filler = "tool output";
  const std::string long_text(100, 'r');
  std::uint32_t first = store.add_string(role);
  EXPECT_EQ(store.string_at(store.add_string(role)), role);
  detail::ValueStore::Mark mark = store.mark();
  store.add_string(other);
  store.add_string(status);
  store.rollback(mark);
  // The dropped places are taken by other strings before the dropped ones
  // come back.
  std::uint32_t filled = store.add_string(filler);
  std::uint32_t filled2 = store.add_string(filler);
  std::uint32_t back = store.add_string(status);
  std::uint32_t back2 = store.add_string(other);
  std::uint32_t again = store.add_string(role);
  std::uint32_t long_one = store.add_string(long_text);
  std::uint32_t long_again = store.add_string(long_text);
  EXPECT_EQ(store.size(), 9u);
  EXPECT_EQ(store.string_at(first), role);
  EXPECT_EQ(store.string_at(filled), filler);
  EXPECT_EQ(store.string_at(filled2), filler);
  EXPECT_EQ(store.string_at(back), status);
  EXPECT_EQ(store.string_at(back2), other);
  EXPECT_EQ(store.string_at(again), role);
  EXPECT_EQ(store.string_at(long_one), long_text);
  EXPECT_EQ(store.string_at(long_again), long_text);
}

TEST(CrdtStoredValues, OverlappingChangesKeepOnlyWhatIsNew) {
  // One peer's edits merge into one change, so a document holding its
  // first half meets that change again, cut at what it holds.
  auto doc = Doc::create();
  doc.set_peer_id(5);
  auto m = doc.get_map("m");
  auto l = doc.get_list("l");
  ASSERT_TRUE(m.set("before", "a string longer than a slot"));
  ASSERT_TRUE(l.push(Value("early element of the list")));
  doc.commit();
  auto early = doc.export_snapshot();
  ASSERT_TRUE(early);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(m.set("k" + std::to_string(i), "value number " + std::to_string(i)));
    ASSERT_TRUE(l.push(Value(i)));
    doc.commit();
  }
  auto later = doc.export_snapshot();
  ASSERT_TRUE(later);

  auto other = Doc::create();
  ASSERT_TRUE(other.import(*early));
  ASSERT_TRUE(other.import(*later));
  EXPECT_EQ(other.get_map("m").deep_value(), m.deep_value());
  EXPECT_EQ(other.get_list("l").deep_value(), l.deep_value());
  EXPECT_EQ(other.version(), doc.version());
  auto again = Doc::create();
  ASSERT_TRUE(again.import(*other.export_snapshot()));
  EXPECT_EQ(again.get_map("m").deep_value(), m.deep_value());
  EXPECT_EQ(again.get_list("l").deep_value(), l.deep_value());
}

// A map holding each kind of child, and a list and movable list holding
// maps, with a text several levels down.
struct Tree {
  ContainerID note, items, moving, first_item, deep_text;
};

Tree build_tree(Doc& doc) {
  Tree t;
  auto root = doc.get_map("root");
  t.note = root.insert_container("note", ContainerKind::Text)->id();
  auto items = root.insert_container("items", ContainerKind::List)->list();
  t.items = items.id();
  auto moving = root.insert_container("moving", ContainerKind::MovableList)->movable_list();
  t.moving = moving.id();
  auto first = items.push_container(ContainerKind::Map)->map();
  t.first_item = first.id();
  auto inner = first.insert_container("inner", ContainerKind::Map)->map();
  t.deep_text = inner.insert_container("body", ContainerKind::Text)->id();
  EXPECT_TRUE(doc.get_text(t.deep_text)->insert(0, "deep"));
  EXPECT_TRUE(moving.push_container(ContainerKind::List));
  EXPECT_TRUE(doc.get_text(t.note)->insert(0, "hello"));
  doc.commit();
  return t;
}

// `whole`: the tree is all the root holds.
void expect_tree(const Doc& doc, const Tree& t, const std::string& where, bool whole = true) {
  auto root = doc.get_map("root");
  EXPECT_EQ(root.get("note"), Value(t.note)) << where;
  EXPECT_EQ(root.get("items"), Value(t.items)) << where;
  EXPECT_EQ(root.get("moving"), Value(t.moving)) << where;
  auto items = doc.get_list(t.items);
  ASSERT_TRUE(items) << where;
  EXPECT_EQ(items->get(0), Value(t.first_item)) << where;
  auto first = doc.get_map(t.first_item);
  ASSERT_TRUE(first) << where;
  auto inner = first->get("inner");
  ASSERT_TRUE(inner && inner->is_container()) << where;
  EXPECT_EQ(inner->as_container().kind, ContainerKind::Map);
  EXPECT_EQ(doc.get_map(inner->as_container())->get("body"), Value(t.deep_text)) << where;
  EXPECT_EQ(doc.get_text(t.deep_text)->to_string(), "deep") << where;
  EXPECT_TRUE(doc.get_text(t.deep_text)->is_attached()) << where;
  auto moving = doc.get_movable_list(t.moving);
  ASSERT_TRUE(moving) << where;
  auto child = moving->get(0);
  ASSERT_TRUE(child && child->is_container()) << where;
  EXPECT_EQ(child->as_container().kind, ContainerKind::List) << where;
  EXPECT_TRUE(doc.container(child->as_container())) << where;
  Value::Map want{{"note", Value("hello")},
                  {"items", Value(Value::List{Value(Value::Map{
                                {"inner", Value(Value::Map{{"body", Value("deep")}})}})})},
                  {"moving", Value(Value::List{Value(Value::List{})})}};
  if (whole) {
    EXPECT_EQ(root.deep_value().to_debug_string(), Value(want).to_debug_string()) << where;
  }
  auto shallow = root.shallow_value();
  EXPECT_EQ(shallow.as_map().at("items").as_container(), t.items) << where;
}

TEST(CrdtStoredContainers, ValuesNameTheirContainersAfterLocalCreationAndImport) {
  auto a = Doc::create();
  a.set_peer_id(11);
  Tree t = build_tree(a);
  expect_tree(a, t, "made here");

  auto b = Doc::create();
  b.set_peer_id(12);
  ASSERT_TRUE(b.import(*a.export_snapshot()));
  expect_tree(b, t, "imported");

  // Children made after the import, by the importing peer, beside the
  // imported ones; then both reach a third document.
  auto items = *b.get_list(t.items);
  auto made = items.push_container(ContainerKind::Map)->map();
  ASSERT_TRUE(made.set("by", "b"));
  auto made_text = made.insert_container("t", ContainerKind::Text)->text();
  ASSERT_TRUE(made_text.insert(0, "new"));
  b.commit();
  EXPECT_EQ(made.id().peer, 12u);
  EXPECT_EQ(items.get(1), Value(made.id()));
  EXPECT_EQ(made.get("t"), Value(made_text.id()));
  // The identities of a shallow list's children outlive the list.
  Value kept;
  {
    Value shallow = items.shallow_value();
    ASSERT_EQ(shallow.as_list().size(), 2u);
    EXPECT_EQ(shallow.as_list()[0], Value(t.first_item));
    kept = shallow.as_list()[1];
  }
  EXPECT_EQ(kept, Value(made.id()));

  auto c = Doc::create();
  ASSERT_TRUE(c.import(*b.export_snapshot()));
  expect_tree(c, t, "passed on", false);
  EXPECT_EQ(c.get_list(t.items)->get(1), Value(made.id()));
  EXPECT_EQ(c.get_text(made_text.id())->to_string(), "new");

  // A container replaced under its key is no longer attached, wherever
  // the replacement was made.
  auto root = b.get_map("root");
  ASSERT_TRUE(root.set("note", "plain now"));
  b.commit();
  EXPECT_FALSE(b.get_text(t.note)->is_attached());
  ASSERT_TRUE(c.import(*b.export_updates(c.version())));
  EXPECT_FALSE(c.get_text(t.note)->is_attached());
  EXPECT_EQ(c.get_map("root").get("note"), Value("plain now"));
  EXPECT_TRUE(c.get_text(t.deep_text)->is_attached());
}

TEST(CrdtStoredContainers, RootsAreTheSameBeforeAndAfterAnImport) {
  auto a = Doc::create();
  a.set_peer_id(21);
  ASSERT_TRUE(a.get_map("meta").set("chatId", "c1"));
  ASSERT_TRUE(a.get_list("messages").push("m1"));
  ASSERT_TRUE(a.get_text("notes").insert(0, "n"));
  a.commit();

  auto b = Doc::create();
  // Looked up first: the map and, under the same name, a list of its own.
  auto meta = b.get_map("meta");
  auto meta_list = b.get_list("meta");
  auto unused = b.get_movable_list("never written");
  EXPECT_EQ(meta.size(), 0u);
  ASSERT_TRUE(b.import(*a.export_snapshot()));
  EXPECT_EQ(meta.get("chatId"), Value("c1"));  // the handle from before sees the import
  EXPECT_EQ(meta_list.size(), 0u);
  EXPECT_EQ(unused.size(), 0u);
  EXPECT_EQ(b.get_list("messages").get(0), Value("m1"));
  EXPECT_EQ(b.get_text("notes").to_string(), "n");
  EXPECT_EQ(b.get_map("meta").id(), ContainerID::root("meta", ContainerKind::Map));
  auto by_id = b.container(ContainerID::root("meta", ContainerKind::Map));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->map().get("chatId"), Value("c1"));
  // Names that differ only past a byte no text ends with stay apart.
  ASSERT_TRUE(b.get_map(std::string("x\0y", 3)).set("k", 1));
  ASSERT_TRUE(b.get_map("x").set("k", 2));
  b.commit();

  std::vector<ContainerID> targets;
  auto sub = b.subscribe([&](const DocEvent& ev) {
    for (const auto& d : ev.diffs) targets.push_back(d.target);
  });
  ASSERT_TRUE(b.get_map("meta").set("more", true));
  b.commit();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], ContainerID::root("meta", ContainerKind::Map));

  auto c = Doc::create();
  ASSERT_TRUE(c.import(*b.export_snapshot()));
  EXPECT_EQ(c.get_map(std::string("x\0y", 3)).get("k"), Value(1));
  EXPECT_EQ(c.get_map("x").get("k"), Value(2));
  EXPECT_EQ(c.get_map("meta").get("more"), Value(true));
}

void varint(std::string& b, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) b += static_cast<char>((v & 0x7f) | 0x80);
  b += static_cast<char>(v);
}

// One change of peer 7 setting key "k" to i in each of these containers
// (peer 7's maps and lists by counter), written byte by byte: no document
// names containers in such an order.
std::string forged_blob(const std::vector<std::pair<std::uint32_t, ContainerKind>>& containers) {
  const auto n = containers.size();
  std::string b = "TVKC";
  b += '\x01';
  b += static_cast<char>(BlobMode::Snapshot);
  b.append(4, '\0');
  b += '\x00';  // start version
  b += '\x01';  // end version: peer 7 at n
  b.append("\x07\0\0\0\0\0\0\0", 8);
  varint(b, n);
  b += '\x01';  // one change
  b += '\x01';  // peers: 7
  b.append("\x07\0\0\0\0\0\0\0", 8);
  b += "\x01\x01k";  // keys: "k"
  varint(b, n);      // containers
  for (auto [counter, kind] : containers) {
    b += static_cast<char>(kind);
    b += '\x00';  // peer 7
    varint(b, counter);
  }
  b.append(3, '\0');  // peer 0, counter 0, lamport 0
  varint(b, n);         // length
  b += '\x00';          // no dependencies
  varint(b, n);         // operations, each a map write or a list element
  for (std::size_t i = 0; i < n; ++i) {
    const bool map = containers[i].second == ContainerKind::Map;
    varint(b, (i << 4) | (map ? 0 : (3 << 1)));  // MapSet or ListInsert
    if (map) {
      b += '\x00';  // key "k"
    } else {
      b += '\x00';  // at the start
      b += '\x01';  // one element
    }
    b += '\x03';  // an integer
    varint(b, 2 * i);
  }
  std::uint32_t crc = detail::crc32(std::string_view(b).substr(10));
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<char>(crc >> (8 * i));
  return b;
}

TEST(CrdtStoredContainers, ContainersNamedOutOfOrderAreFound) {
  // Descending, repeated under two kinds, far apart and beside a counter
  // the peer's own children could take.
  const std::vector<std::pair<std::uint32_t, ContainerKind>> named = {
      {900, ContainerKind::Map},  {40, ContainerKind::Map},         {40, ContainerKind::List},
      {2'000'000'000, ContainerKind::Map}, {41, ContainerKind::Map}, {0, ContainerKind::Map},
      {39, ContainerKind::List},  {900, ContainerKind::List},       {5, ContainerKind::Map},
  };
  auto blob = forged_blob(named);
  auto doc = Doc::create();
  doc.set_peer_id(8);
  auto st = doc.import(blob);
  ASSERT_TRUE(st) << st.error().display();

  auto check = [&](const Doc& d, const std::string& where) {
    for (std::size_t i = 0; i < named.size(); ++i) {
      auto id = ContainerID::normal(7, static_cast<Counter>(named[i].first), named[i].second);
      auto c = d.container(id);
      ASSERT_TRUE(c) << where << ": " << id.to_string();
      EXPECT_FALSE(c->map().is_attached()) << where;
      Value want = named[i].second == ContainerKind::Map ? Value(Value::Map{{"k", Value(static_cast<int>(i))}})
                                                         : Value(Value::List{Value(static_cast<int>(i))});
      EXPECT_EQ(d.deep_value(id), want) << where << ": " << id.to_string();
    }
    for (Counter unnamed : {1, 6, 42, 901, 1'999'999'999})
      EXPECT_FALSE(d.container(ContainerID::normal(7, unnamed, ContainerKind::Map))) << where << ": " << unnamed;
    EXPECT_FALSE(d.container(ContainerID::normal(7, 5, ContainerKind::Text))) << where;
    EXPECT_FALSE(d.container(ContainerID::normal(9, 5, ContainerKind::Map))) << where;
  };
  check(doc, "imported");

  // The document's own children go on being found beside them.
  auto child = doc.get_map("r").insert_container("c", ContainerKind::Map)->map();
  ASSERT_TRUE(child.set("own", 1));
  doc.commit();
  EXPECT_EQ(doc.get_map("r").get("c"), Value(child.id()));
  EXPECT_TRUE(doc.container(child.id()));

  auto copy = Doc::create();
  ASSERT_TRUE(copy.import(*doc.export_snapshot()));
  check(copy, "passed on");
  EXPECT_EQ(copy.deep_value(ContainerID::root("r", ContainerKind::Map)),
            Value(Value::Map{{"c", Value(Value::Map{{"own", Value(1)}})}}));
}

// Many maps of several keys each, some keys written again, some removed,
// some with a map inside, all in a list; opened elsewhere (from a snapshot,
// from updates into a document that has the first part of them already,
// from a document itself opened) and written on further (new keys, so that
// their maps grow, and keys written again), they read as the same edits
// do where they were made.
TEST(CrdtStoredContainers, MapsOfALongDocumentReadAndGrowAfterAnImport) {
  std::mt19937 rng(17);
  auto pick = [&](std::size_t n) { return rng() % n; };
  Doc from = Doc::create();
  from.set_peer_id(41);
  auto list = from.get_list("messages");
  std::vector<Map> maps;
  std::string early;  // a snapshot of the first part
  VersionVector first_part;
  for (int e = 0; e < 3000; ++e) {
    auto entry = list.push_container(ContainerKind::Map);
    ASSERT_TRUE(entry.has_value());
    Map m = entry->map();
    for (std::size_t k = 0, n = 1 + pick(6); k < n; ++k)
      ASSERT_TRUE(m.set("k" + std::to_string(pick(8)), static_cast<std::int64_t>(e)).has_value());
    if (pick(4) == 0) {
      ASSERT_TRUE(m.remove("k" + std::to_string(pick(8))).has_value());
    }
    if (pick(5) == 0) {
      auto inner = m.insert_container("meta", ContainerKind::Map);
      ASSERT_TRUE(inner.has_value());
      ASSERT_TRUE(inner->map().set("id", "m" + std::to_string(e)).has_value());
    }
    maps.push_back(m);
    if (e == 1000) {
      early = from.export_snapshot().value();
      first_part = from.version();
    }
  }
  from.commit();
  const ContainerID messages = ContainerID::root("messages", ContainerKind::List);
  const std::string snapshot = from.export_snapshot().value();

  struct Opened {
    const char* name;
    Doc doc;
  };
  std::vector<Opened> opened;
  Doc whole = Doc::create();
  ASSERT_TRUE(whole.import(snapshot).has_value());
  opened.push_back({"from the snapshot", whole});
  Doc in_two = Doc::create();
  ASSERT_TRUE(in_two.import(early).has_value());
  ASSERT_TRUE(in_two.import(from.export_updates(first_part).value()).has_value());
  opened.push_back({"from updates after the first part", in_two});
  Doc again = Doc::create();
  ASSERT_TRUE(again.import(whole.export_snapshot().value()).has_value());
  opened.push_back({"from a document itself opened", again});
  for (const Opened& o : opened) {
    EXPECT_EQ(o.doc.deep_value(messages), from.deep_value(messages)) << o.name;
  }

  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < maps.size(); i += 1 + pick(4)) {
      const std::string key = (pick(3) ? "n" : "k") + std::to_string(pick(12));
      const auto value = static_cast<std::int64_t>(round * 10000 + static_cast<int>(i));
      ASSERT_TRUE(maps[i].set(key, value).has_value());
      for (const Opened& o : opened) {
        auto m = o.doc.get_map(maps[i].id());
        ASSERT_TRUE(m.has_value()) << o.name;
        ASSERT_TRUE(m->set(key, value).has_value()) << o.name;
      }
    }
    for (const Opened& o : opened) {
      EXPECT_EQ(o.doc.deep_value(messages), from.deep_value(messages)) << o.name << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace tavik::crdt
