/*
 * Checks where a RegistryDoc shows a session in the sidebar, pinned, in a section or nowhere, and
 * in which order. The Sidebar tests mostly send changes through change_sidebar_pin and read the
 * outcome from sidebar_preferences; the SidebarRules tests write rows directly and check what the
 * readers make of them. Pins, locations and sections are separate kinds of row whose fields carry
 * stamps, and the later of pin and location decides where a session shows. A chat must be stored
 * before its session can be pinned or assigned, and sidebar_preferences has no value until an
 * initialized row exists.
 */
#include <gtest/gtest.h>

#include <map>

#include "doc/registry_doc.hpp"
#include "registry_test_support.hpp"

namespace tavik::doc {
namespace {

using namespace registry_testing;
using Pin = proto::SidebarPinChange;
using Section = proto::SidebarSectionChange;

// Gives each test a fresh registry and short wrappers for the changes. The wrappers return the
// result unchecked, so that a test can expect success or compare the refusal.
class Sidebar : public ::testing::Test {
 protected:
  // Writes no initialized row, so sidebar_preferences() is still without a value when a test
  // starts.
  Sidebar() : reg_(RegistryDoc::create("dev")) { reg_.set_local_only(true); }

  void add_chats(int n) {
    for (int i = 0; i < n; ++i) add_chat("c" + std::to_string(i));
  }
  // ASSERT_TRUE leaves only this helper, not the calling test, so after a failed insert the test
  // goes on and the later pins of that id are refused too.
  void add_chat(const std::string& id) {
    proto::Chat c;
    c.id = id;
    c.device_id = "dev";
    ASSERT_TRUE(reg_.upsert_chat(c));
  }
  // The anchors come as after, then before. assign() below takes them the other way round, and as
  // both are optional strings the compiler does not notice a swap.
  DocResult<void> pin(std::string id, std::optional<std::string> after = {}, std::optional<std::string> before = {}) {
    return reg_.change_sidebar_pin(Pin{Pin::Pin{std::move(id), std::move(after), std::move(before)}});
  }
  DocResult<void> unpin(std::string id) { return reg_.change_sidebar_pin(Pin{Pin::Unpin{std::move(id)}}); }
  DocResult<void> section(Section::Create c) { return reg_.change_sidebar_pin(Pin{Pin::Section{Section{c}}}); }
  // A section change travels inside a pin change, so everything in this fixture enters through
  // change_sidebar_pin.
  DocResult<void> section_change(Section s) { return reg_.change_sidebar_pin(Pin{Pin::Section{std::move(s)}}); }
  DocResult<void> assign(std::string session, std::optional<std::string> section_id,
                         std::optional<std::string> before = {}, std::optional<std::string> after = {}) {
    return section_change(Section{Section::Assign{std::move(session), std::move(section_id), std::move(before),
                                                  std::move(after)}});
  }
  // Dereferences without a check: call it only once a change has been accepted or the row was
  // initialized.
  std::vector<std::string> pins() const { return reg_.sidebar_preferences()->pinned_session_ids; }
  // The marker returned for an unknown id keeps a missing section apart from one that exists and
  // is empty.
  std::vector<std::string> members(std::string_view id) const {
    auto prefs = reg_.sidebar_preferences();
    for (const auto& s : prefs->sections)
      if (s.id == id) return s.session_ids;
    return {"<no section>"};
  }
  std::vector<std::string> section_ids() const {
    std::vector<std::string> out;
    auto prefs = reg_.sidebar_preferences();
    for (const auto& s : prefs->sections) out.push_back(s.id);
    return out;
  }
  // Success gives the empty string, so comparing with "" tests for success and prints the error
  // when it fails.
  static std::string error_of(const DocResult<void>& r) { return r ? "" : r.error().display(); }

  RegistryDoc reg_;
};

// The order grows step by step: c0, c1, then c2 goes before c0, then c3 after c2, which gives c2,
// c3, c0, c1. Pinning c1 again before c2 leaves four entries, not five.
TEST_F(Sidebar, PinsKeepTheirOrder) {
  add_chats(4);
  EXPECT_FALSE(reg_.sidebar_preferences());
  ASSERT_TRUE(pin("c0"));
  ASSERT_TRUE(pin("c1"));
  ASSERT_TRUE(pin("c2", std::nullopt, "c0"));  // before c0
  ASSERT_TRUE(pin("c3", "c2"));                 // after c2
  EXPECT_EQ(pins(), (std::vector<std::string>{"c2", "c3", "c0", "c1"}));
  ASSERT_TRUE(pin("c1", std::nullopt, "c2"));  // pinning a pinned session moves it
  EXPECT_EQ(pins(), (std::vector<std::string>{"c1", "c2", "c3", "c0"}));
  ASSERT_TRUE(pin("c0", std::nullopt, "nobody"));  // an unknown anchor appends
  EXPECT_EQ(pins().back(), "c0");
  ASSERT_TRUE(reg_.change_sidebar_pin(Pin{Pin::Move{"c0", std::nullopt, "c1"}}));
  EXPECT_EQ(pins().front(), "c0");
  ASSERT_TRUE(unpin("c0"));
  EXPECT_EQ(pins(), (std::vector<std::string>{"c1", "c2", "c3"}));
}

// The changes run while the table is being filled, in order and on one registry. Since each is
// refused, the later rows still find no section and only the chat c0.
TEST_F(Sidebar, Refusals) {
  add_chats(1);
  struct Case {
    DocResult<void> result;
    std::string_view error;
  };
  // The form of an id is checked before its existence: "bad id" is invalid, "gone" is well formed
  // but unknown. "pinned" is refused as a section id; sidebar_location() gives that same word for
  // a pinned session, so such a section could not be told from the pins.
  std::vector<Case> cases;
  cases.push_back({pin("bad id"), "schema: Invalid pinned session ID"});
  cases.push_back({pin("gone"), "schema: Session no longer exists"});
  cases.push_back({section({"pinned", "Name"}), "schema: Invalid section name or ID"});
  cases.push_back({section({"s", " "}), "schema: Invalid section name or ID"});
  cases.push_back({section({"s", std::string(121, 'x')}), "schema: Invalid section name or ID"});
  // Nothing that shows once cleaned.
  cases.push_back(
      {section({"s", std::string("\0\x01\u202e\u200b\n", 9)}), "schema: Invalid section name or ID"});
  cases.push_back({section_change(Section{Section::Delete{"pinned"}}), "schema: Invalid section ID"});
  cases.push_back({assign("c0", "pinned"), "schema: Invalid section membership"});
  cases.push_back({section_change(Section{Section::Move{"s", "pinned", std::nullopt}}), "schema: Invalid section move"});
  // One malformed session id refuses the whole import, while a well-formed id without a chat is
  // merely skipped, as ImportSkipsWhatIsAlreadyPlaced shows.
  cases.push_back({section_change(Section{Section::Import{{proto::SidebarSection{"s", "S", {"bad id"}, false}}}}),
                   "schema: Invalid section import"});
  cases.push_back({assign("c0", "nosuch"), "schema: Section no longer exists"});
  // Taking a session out of its section still needs the chat to exist. Unpinning does not, as the
  // call after the loop shows.
  cases.push_back({assign("gone", std::nullopt), "schema: Session no longer exists"});
  for (const auto& c : cases) EXPECT_EQ(error_of(c.result), c.error);
  // "pinned" is a fine session id.
  EXPECT_EQ(error_of(unpin("pinned")), "");
  // Names keep their spaces, and 120 characters are allowed.
  ASSERT_TRUE(section({"s", std::string(120, 'x')}));
  ASSERT_TRUE(section({"t", " spaced "}));
  EXPECT_EQ(reg_.sidebar_preferences()->sections.back().name, " spaced ");
}

// A section's name keeps nothing that would not show, move the text around
// it or break its line, from a change or an import alike.
TEST_F(Sidebar, SectionNamesHoldNothingThatWouldNotShow) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Line breaks and tabs become one space for each character, so \r\n leaves two. Other control
  // characters, direction marks and zero-width characters vanish, but what follows an escape
  // character is visible text and stays: "[31mred". The explicit length 4 carries the leading NUL,
  // at which a plain literal would end.
  const Case cases[] = {
      {std::string("\0bad", 4), "bad"},   {"a\nb\r\nc\u2028d\te", "a b  c d e"},
      {"\u001b[31mred\u0007", "[31mred"}, {"a\u202eevil\u2066\u200b\ufeff", "aevil"},
      {" kept \u00a0", " kept  "},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    ASSERT_TRUE(section({id, c.name})) << c.name;
    // The added "!" makes the renamed text differ from the created one, so a rename that did
    // nothing would be noticed.
    ASSERT_TRUE(section_change(Section{Section::Rename{id, c.name + "!"}})) << c.name;
    // The import needs an id of its own, here "is0" for "s0", because an import leaves an existing
    // section as it is.
    const std::string imported = "i" + id;
    ASSERT_TRUE(
        section_change(Section{Section::Import{{proto::SidebarSection{imported, c.name, {}, false}}}}));
    const auto prefs = reg_.sidebar_preferences();
    ASSERT_TRUE(prefs);
    std::map<std::string, std::string> names;
    for (const auto& s : prefs->sections) names[s.id] = s.name;
    EXPECT_EQ(names[id], c.want + "!") << c.name;
    EXPECT_EQ(names[imported], c.want) << c.name;
  }
}

TEST_F(Sidebar, AtMost200Pins) {
  add_chats(201);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pin("c" + std::to_string(i))) << i;
  // Taken before the refused pin: an unchanged version shows that the refusal wrote no pin row.
  const std::uint64_t before = reg_.kind_version("sidebarPins");
  EXPECT_EQ(error_of(pin("c200")), "schema: You can pin up to 200 sessions");
  EXPECT_EQ(reg_.kind_version("sidebarPins"), before);
  // Pinning a session that is already pinned only moves it, so it works with all 200 places taken.
  ASSERT_TRUE(pin("c199", std::nullopt, "c0"));
  EXPECT_EQ(pins().front(), "c199");
}

TEST_F(Sidebar, SectionsAndMembers) {
  add_chats(4);
  ASSERT_TRUE(section({"a", "Alpha"}));
  ASSERT_TRUE(section({"b", "Beta"}));
  EXPECT_EQ(section_ids(), (std::vector<std::string>{"a", "b"}));  // unkeyed: by creation
  // Section::Move takes the section to go before first and the one to go after second, unlike
  // Pin::Move.
  ASSERT_TRUE(section_change(Section{Section::Move{"b", "a", std::nullopt}}));
  EXPECT_EQ(section_ids(), (std::vector<std::string>{"b", "a"}));

  ASSERT_TRUE(pin("c0"));
  ASSERT_TRUE(section_change(Section{Section::Collapse{"a", true}}));
  ASSERT_TRUE(assign("c0", "a"));  // leaves the pins, opens the section
  ASSERT_TRUE(assign("c1", "a"));
  // Placed before c0, while c1 above had no anchor and went to the end, which gives c2, c0, c1.
  ASSERT_TRUE(assign("c2", "a", "c0"));
  EXPECT_TRUE(pins().empty());
  EXPECT_EQ(members("a"), (std::vector<std::string>{"c2", "c0", "c1"}));
  // Index 1 is section a, since b was moved in front of it.
  EXPECT_FALSE(reg_.sidebar_preferences()->sections[1].collapsed);

  // Unpinning a session that sits in a section takes it out of the section.
  ASSERT_TRUE(unpin("c1"));
  EXPECT_EQ(members("a"), (std::vector<std::string>{"c2", "c0"}));
  // Pinning takes it out too; assigning without a section leaves it nowhere.
  ASSERT_TRUE(pin("c2"));
  ASSERT_TRUE(assign("c0", std::nullopt));
  EXPECT_EQ(members("a"), std::vector<std::string>{});
  EXPECT_EQ(pins(), std::vector<std::string>{"c2"});

  // A deleted section stays deleted.
  ASSERT_TRUE(assign("c3", "b"));
  ASSERT_TRUE(section_change(Section{Section::Delete{"b"}}));
  EXPECT_EQ(section_ids(), std::vector<std::string>{"a"});
  // Creating or renaming a deleted section is accepted without an error and changes nothing that
  // shows. Only an assignment to it is refused.
  ASSERT_TRUE(section({"b", "Again"}));
  EXPECT_EQ(section_ids(), std::vector<std::string>{"a"});
  ASSERT_TRUE(section_change(Section{Section::Rename{"b", "x"}}));
  EXPECT_EQ(error_of(assign("c3", "b")), "schema: Section no longer exists");
}

TEST_F(Sidebar, ImportSkipsWhatIsAlreadyPlaced) {
  add_chats(4);
  ASSERT_TRUE(pin("c0"));
  ASSERT_TRUE(section({"old", "Old"}));
  // Section x asks for c3, c0, gone and c1. c0 is pinned and gone has no chat, so c3 and c1
  // remain. c1 is also listed under old, but as that section exists its imported members are
  // ignored and c1 is free for x.
  ASSERT_TRUE(section_change(Section{Section::Import{{
      proto::SidebarSection{"old", "Changed", {"c1"}, true},
      proto::SidebarSection{"x", "X", {"c3", "c0", "gone", "c1"}, true},
      proto::SidebarSection{"y", "Y", {"c2"}, false},
  }}}));
  auto prefs = *reg_.sidebar_preferences();
  ASSERT_EQ(prefs.sections.size(), 3u);
  EXPECT_EQ(prefs.sections[0].name, "Old");  // an existing section is left alone
  EXPECT_EQ(members("old"), std::vector<std::string>{});
  EXPECT_EQ(members("x"), (std::vector<std::string>{"c3", "c1"}));  // imported order; pinned and unknown skipped
  EXPECT_TRUE(prefs.sections[1].collapsed);
  EXPECT_EQ(members("y"), std::vector<std::string>{"c2"});
  EXPECT_EQ(pins(), std::vector<std::string>{"c0"});
}

TEST_F(Sidebar, TheLaterOfPinAndLocationDecides) {
  add_chats(1);
  // Both rows get this one stamp, so neither is later and the tie rule alone decides.
  const std::string s = S(5000, 0, "x");
  reg_.commit_local_ops({op("sidebarPins", "c0", OpKind::Upsert, R"({"pinned":true,"orderKey":"8"})", s),
                         op("sidebarLocations", "c0", OpKind::Upsert, R"({"location":"sec"})", s)});
  EXPECT_EQ(reg_.sidebar_location("c0", reg_.cached_row("sidebarPins", "c0")), "sec");  // a tie: the location row
  // A single millisecond more turns the outcome round.
  reg_.commit_local_ops({op("sidebarPins", "c0", OpKind::Upsert, R"({"pinned":true})", S(5001, 0, "x"))});
  EXPECT_EQ(reg_.sidebar_location("c0", reg_.cached_row("sidebarPins", "c0")), "pinned");
  // A pin without a valid key is not listed.
  reg_.commit_local_ops({op("sidebarPins", "c0", OpKind::Upsert, R"({"orderKey":"80"})", S(5002, 0, "x"))});
  EXPECT_TRUE(reg_.ordered_sidebar_pins().empty());
}

TEST_F(Sidebar, ChangesObserveForeignStamps) {
  add_chats(1);
  // A row written by a device whose clock runs ahead.
  const std::int64_t ahead = base::now_ms() + 3'600'000;
  // Stamped an hour ahead of the local clock. The pin that follows must get a later stamp than
  // this, or the location would win and pins() would be empty.
  reg_.commit_local_ops({op("sidebarLocations", "c0", OpKind::Upsert, R"({"location":"elsewhere"})", S(ahead, 7, "z"))});
  ASSERT_TRUE(pin("c0"));
  EXPECT_EQ(pins(), std::vector<std::string>{"c0"});
  EXPECT_GE(reg_.clock().last_ms, ahead);
  // A damaged stamp does not drag the clock.
  reg_.commit_local_ops({op("sidebarPins", "c9", OpKind::Upsert, R"({"pinned":true})", S(ahead, 9, "z"))});
  RegistryRow damaged = *reg_.cached_row("sidebarPins", "c9");
  damaged.clocks["x"] = "99999999999999-000000-z";
  // Stores the row as it stands, damaged stamp included, so that observe_row_clocks() below meets
  // it.
  reg_.store_row(damaged);
  const HlcClock before = reg_.clock();
  reg_.observe_row_clocks("sidebarPins", "c9");
  // The intact stamps of c9 may still raise the clock as far as ahead, hence the larger of the
  // two. Had the damaged stamp been taken, the clock would lie far beyond both.
  EXPECT_EQ(reg_.clock().last_ms, std::max(before.last_ms, ahead));
}

// The value returned tells whether anything was written. With false and nothing pinned the
// registry stays uninitialized; with true the initialized row is written once, and a second call
// finds nothing to do.
TEST_F(Sidebar, ReconcileUnpinsGoneChats) {
  EXPECT_FALSE(*reg_.reconcile_sidebar_pins(false));
  EXPECT_FALSE(reg_.sidebar_preferences());
  EXPECT_TRUE(*reg_.reconcile_sidebar_pins(true));  // wrote the initialized row
  EXPECT_FALSE(*reg_.reconcile_sidebar_pins(true));
  add_chats(2);
  ASSERT_TRUE(pin("c0"));
  ASSERT_TRUE(pin("c1"));
  reg_.delete_chat("c0");
  // True here means the pin of the deleted chat was still stored and has now been removed.
  EXPECT_TRUE(*reg_.reconcile_sidebar_pins(true));
  EXPECT_EQ(pins(), std::vector<std::string>{"c1"});
}

TEST_F(Sidebar, UnkeyedMembersGetKeysOnTheNextPlacement) {
  add_chats(3);
  ASSERT_TRUE(section({"s", "S"}));
  // Members placed by an older writer, without keys: listed by id.
  for (std::string id : {"c2", "c0"})
    reg_.commit_local_ops({op("sidebarLocations", id, OpKind::Upsert, R"({"location":"s"})", reg_.next_stamp())});
  EXPECT_EQ(members("s"), (std::vector<std::string>{"c0", "c2"}));
  // Placing c1 between two members without keys needs keys on both sides, so the neighbours get
  // theirs too while keeping their order.
  ASSERT_TRUE(assign("c1", "s", "c2"));
  EXPECT_EQ(members("s"), (std::vector<std::string>{"c0", "c1", "c2"}));
  for (const auto& m : reg_.sidebar_section_members("s")) EXPECT_TRUE(m.key) << m.id;
}

}  // namespace
}  // namespace tavik::doc

namespace tavik::doc {
namespace {

using namespace registry_testing;

// The read-side rules, on rows written directly with chosen stamps.
class SidebarRules : public ::testing::Test {
 protected:
  // The initialized row is written directly with the small time 1, so sidebar_preferences() has a
  // value although no change was made through the registry's own calls.
  SidebarRules() : reg_(RegistryDoc::create("dev")) {
    reg_.set_local_only(true);
    reg_.commit_local_ops({op("preferences", "sidebarPins", OpKind::Upsert, R"({"initialized":true})", S(1, 0, "x"))});
  }
  // Only the time varies, so two puts with the same ms carry equal stamps and meet the tie rules.
  void put(std::string_view kind, std::string_view id, std::string_view set, std::int64_t ms) {
    reg_.commit_local_ops({op(kind, id, OpKind::Upsert, set, S(ms, 0, "x"))});
  }
  std::vector<std::string> pin_ids() const {
    std::vector<std::string> out;
    for (const auto& p : reg_.ordered_sidebar_pins()) out.push_back(p.id);
    return out;
  }
  // Gives "id=key", with "-" for a member whose key is missing or not accepted.
  std::vector<std::string> member_keys(std::string_view section) const {
    std::vector<std::string> out;
    for (const auto& m : reg_.sidebar_section_members(section)) out.push_back(m.id + "=" + m.key.value_or("-"));
    return out;
  }
  // Reads the rows before sidebar_preferences() filters them, so a section without a usable name
  // is still listed.
  std::vector<std::string> section_order() const {
    std::vector<std::string> out;
    for (const auto& [row, key] : reg_.ordered_sidebar_sections()) out.push_back(row.id);
    return out;
  }
  RegistryDoc reg_;
};

TEST_F(SidebarRules, PinKeys) {
  struct Case {
    std::string key;
    bool listed;
  };
  // Accepted keys have lower-case hex digits, do not end in 0, and are 1 to 8192 characters long.
  const Case cases[] = {{"80", false}, {"801", true}, {"8A", false}, {"", false},
                        {std::string(8193, 'f'), false}, {std::string(8192, 'f'), true}};
  for (const auto& c : cases) {
    // A new registry for each key, because every case writes the same row with the same stamp and
    // would otherwise tie with the one before.
    RegistryDoc reg = RegistryDoc::create("dev");
    reg.set_local_only(true);
    reg.commit_local_ops(
        {op("sidebarPins", "s", OpKind::Upsert, R"({"pinned":true,"orderKey":")" + c.key + R"("})", S(5, 0, "x"))});
    // Prints the length and not the key, which may run to thousands of characters.
    EXPECT_EQ(reg.ordered_sidebar_pins().size(), c.listed ? 1u : 0u) << c.key.size();
  }
  put("sidebarPins", "b", R"({"pinned":true,"orderKey":"8"})", 5);
  put("sidebarPins", "a", R"({"pinned":true,"orderKey":"8"})", 5);
  put("sidebarPins", "c", R"({"pinned":true,"orderKey":"4"})", 5);
  // c has the smallest key; a and b share theirs and fall back to the order of their ids.
  EXPECT_EQ(pin_ids(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(SidebarRules, LocationAgainstPin) {
  put("sidebarPins", "s1", R"({"pinned":true,"orderKey":"8"})", 10);
  put("sidebarLocations", "s1", R"({"location":"sec"})", 10);  // equal: the location decides
  put("sidebarPins", "s2", R"({"pinned":true,"orderKey":"9"})", 10);
  put("sidebarLocations", "s2", R"({"location":"sec"})", 9);  // older: pinned
  EXPECT_EQ(pin_ids(), std::vector<std::string>{"s2"});
  // s1 shows without a key: the one on its pin row does not count in a section.
  EXPECT_EQ(member_keys("sec"), std::vector<std::string>{"s1=-"});
}

TEST_F(SidebarRules, MemberKeys) {
  // The key is older than the location: it belonged to an earlier membership.
  put("sidebarLocations", "old", R"({"orderKey":"4"})", 5);
  // The location is stamped 6 and the key 5, so the key is ignored and old goes after the keyed
  // member. In new both are stamped 7 and the key counts.
  put("sidebarLocations", "old", R"({"location":"sec"})", 6);
  put("sidebarLocations", "new", R"({"location":"sec","orderKey":"8"})", 7);
  // A key but no stamp for the location (a row merged from elsewhere).
  RegistryRow odd{"sidebarLocations", "odd", 0, false, std::nullopt, F(R"({"location":"sec","orderKey":"2"})"),
                  {{"orderKey", S(8, 0, "x")}}};
  // store_row keeps the clocks as given. put() would have stamped the location as well and hidden
  // the case.
  reg_.store_row(odd);
  EXPECT_EQ(member_keys("sec"), (std::vector<std::string>{"new=8", "old=-"}));
  // Without a "location" clock the row is in no section at all.
  EXPECT_EQ(reg_.sidebar_location("odd", std::nullopt), "");
}

// Keyed sections come first by key, the rest by createdAt and then by id. bare has no createdAt
// and sorts before "a". Only the boolean true deletes, so "true" in kept does not.
TEST_F(SidebarRules, SectionOrderAndRecords) {
  put("sidebarSections", "k2", R"({"name":"K2","orderKey":"9"})", 5);
  put("sidebarSections", "k1", R"({"name":"K1","orderKey":"3"})", 5);
  put("sidebarSections", "late", R"({"name":"L","createdAt":"b"})", 5);
  put("sidebarSections", "early2", R"({"name":"E","createdAt":"a"})", 5);
  put("sidebarSections", "early1", R"({"name":"E","createdAt":"a"})", 5);
  put("sidebarSections", "bare", R"({"name":"B","collapsed":"yes"})", 5);
  put("sidebarSections", "gone", R"({"name":"G","deleted":true})", 5);
  put("sidebarSections", "kept", R"({"name":"K","deleted":"true","createdAt":"c"})", 5);
  put("sidebarSections", "nameless", R"({"name":7,"createdAt":"d"})", 5);
  EXPECT_EQ(section_order(),
            (std::vector<std::string>{"k1", "k2", "bare", "early1", "early2", "late", "kept", "nameless"}));
  auto prefs = reg_.sidebar_preferences();
  ASSERT_TRUE(prefs);
  std::vector<std::string> shown;
  for (const auto& s : prefs->sections) shown.push_back(s.id);
  // nameless is gone from this list: its name is a number, which keeps its place in the order but
  // not in the preferences.
  EXPECT_EQ(shown, (std::vector<std::string>{"k1", "k2", "bare", "early1", "early2", "late", "kept"}));
  // Index 2 is bare, whose collapsed is the string "yes" and reads as false.
  EXPECT_FALSE(prefs->sections[2].collapsed);
}

// The second argument holds the ids to keep. The pins outside it come back in pin order, so an
// empty list drops all three.
TEST(SidebarPinsToDrop, KeepsUnknownSessionsInOrder) {
  std::vector<OrderedItem> pins = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_TRUE(sidebar_pins_to_drop(pins, {"a", "b", "c"}).empty());
  EXPECT_EQ(sidebar_pins_to_drop(pins, {}).size(), 3u);
  auto dropped = sidebar_pins_to_drop(pins, {"b"});
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].id, "a");
  EXPECT_EQ(dropped[1].id, "c");
}

}  // namespace
}  // namespace tavik::doc
