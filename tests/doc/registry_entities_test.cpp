/*
 * Exercises the registry's typed operations on chats, spaces, devices, sessions and repository
 * looks by writing through RegistryDoc and checking the stored rows, the queued operations or the
 * records read back. Tests that inspect stored rows switch the registry to local-only, where a
 * write lands in the rows at once; tests that inspect batches leave it queued. Whether a setter
 * wrote is seen from a table's change count, and which rows a read decoded from the warnings that
 * malformed rows log. The row cache tests depend on their order of writes and reads, because a
 * read takes up whatever changed since the one before it.
 */
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "doc/registry_doc.hpp"
#include "doc/repository_looks.hpp"
#include "registry_test_support.hpp"

namespace tavik::doc {
namespace {

using namespace registry_testing;

// The path ends in the id, so the folder of space("s4", ...) is called s4. The shared look test
// relies on that when it passes a name equal to the folder's default.
proto::Space space(std::string id, std::optional<std::string> repo, std::optional<std::string> name = std::nullopt) {
  proto::Space s;
  s.id = std::move(id);
  s.device_id = "dev";
  s.path = "/work/" + s.id;
  s.name = std::move(name);
  s.repository_id = std::move(repo);
  s.created_at = base::Timestamp{1'700'000'000, 0};
  return s;
}

// In this mode a write can be seen through stored_row right away and does not wait in pending().
// Tests that check batches must call RegistryDoc::create themselves.
RegistryDoc local() {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.set_local_only(true);
  return reg;
}

// Whether the calls since it was made wrote to the chats, through their change count.
struct Writes {
  // Held by reference, so the registry must outlive this object and must not be replaced while it
  // is in use.
  const RegistryDoc& reg;
  std::uint64_t before;
  explicit Writes(const RegistryDoc& r) : reg(r), before(r.kind_version("chats")) {}
  // The count covers the whole chats table, so a write to another chat shows too, and so does a
  // write that stores the value already there. Take a fresh Writes for each question, as it keeps
  // answering true after the first write.
  bool any() const { return reg.kind_version("chats") != before; }
};

// ---------------------------------------------------------------------------
// Chats
// ---------------------------------------------------------------------------

TEST(RegistryChats, UpsertWritesTheWholeRow) {
  RegistryDoc reg = local();
  proto::Chat c = chat("c");
  c.child_kind = proto::ChildKind::Subagent;
  c.room_gen = 3;
  ASSERT_TRUE(reg.upsert_chat(c));
  const RegistryRow* row = reg.stored_row("chats", "c");
  // The six are id, deviceId, archived, createdAt, roomGen and childKind. The twenty clocks cover
  // the keys listed in earlier_chat_row, including the fourteen written as null here.
  EXPECT_EQ(row->fields.size(), 6u);  // a null write leaves no value, only its clock
  EXPECT_EQ(row->clocks.size(), 20u);
  EXPECT_EQ(text_of(row->fields.at("childKind")), R"("subagent")");
  // Times are stored as whole milliseconds: 1'700'000'000 seconds become 1700000000000.
  EXPECT_EQ(text_of(row->fields.at("createdAt")), "1700000000000");
  auto back = *reg.chat("c");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// A chat with every field of its row set.
proto::Chat full_chat(std::string id) {
  proto::Chat c = chat(std::move(id));
  c.title = "Fix login";
  c.archived = true;
  c.cwd = "/work/app";
  c.branch = "fix-login";
  c.checkout_id = "k1";
  c.source_context = proto::ConversationSourceContext{"k1", "/work", "/work/app", "main", "abc123",
                                                      base::Timestamp{1'700'000'100, 0}};
  proto::ChatConfig config;
  config.harness = proto::HarnessId::Mock;
  config.model = "m2";
  c.config = config;
  c.last_message_preview = "done";
  // The 7'000'000 nanoseconds are exactly 7 ms, so the time survives storage in milliseconds. A
  // finer fraction would be lost and the round trip comparison would fail.
  c.last_message_at = base::Timestamp{1'700'000'200, 7'000'000};
  c.harness_session_id = "s1";
  c.harness_session_cwd = "/work/app";
  c.harness_session_harness = "codex";
  c.space_id = "sp";
  c.parent_chat_id = "top";
  c.last_seen_at = base::Timestamp{1'700'000'300, 0};
  c.room_gen = 4;
  c.child_kind = proto::ChildKind::Side;
  return c;
}

// The row as chats were written before their row record wrote them, key by
// key: what stored registries hold.
FieldMap earlier_chat_row(const proto::Chat& c) {
  // Spelled out by hand instead of going through the row record, so that a renamed key or a
  // changed encoding there shows up as a difference. Absent values are written as null and not
  // left out, because a null write still leaves a clock on its key.
  return fields({{"id", json_string(c.id)},
                 {"deviceId", json_string(c.device_id)},
                 {"title", json_opt_string(c.title)},
                 {"archived", json_bool(c.archived)},
                 {"cwd", json_opt_string(c.cwd)},
                 {"branch", json_opt_string(c.branch)},
                 {"checkoutId", json_opt_string(c.checkout_id)},
                 {"sourceContext", c.source_context ? json_of(*c.source_context) : json_null()},
                 {"config", c.config ? json_of(*c.config) : json_null()},
                 {"lastMessagePreview", json_opt_string(c.last_message_preview)},
                 {"lastMessageAt", json_opt_ms(c.last_message_at)},
                 {"createdAt", json_ms(c.created_at)},
                 {"harnessSessionId", json_opt_string(c.harness_session_id)},
                 {"harnessSessionCwd", json_opt_string(c.harness_session_cwd)},
                 {"harnessSessionHarness", json_opt_string(c.harness_session_harness)},
                 {"spaceId", json_opt_string(c.space_id)},
                 {"parentChatId", json_opt_string(c.parent_chat_id)},
                 {"lastSeenAt", json_opt_ms(c.last_seen_at)},
                 {"roomGen", c.room_gen ? json_int(*c.room_gen) : json_null()},
                 {"childKind", c.child_kind ? json_of(*c.child_kind) : json_null()}});
}

TEST(RegistryChats, RowsKeepTheFormStoredRegistriesHold) {
  // The full chat checks how each value is encoded; the bare one takes the null branch of the
  // optional fields.
  for (const proto::Chat& c : {full_chat("full"), chat("bare")}) {
    RegistryDoc earlier = local();
    // Writes the raw fields past upsert_chat, so the read below meets a row in the stored form and
    // not one the current record produced.
    earlier.set_row_field("chats", c.id, OpKind::Upsert, earlier_chat_row(c));
    auto read = *earlier.chat(c.id);
    ASSERT_TRUE(read) << c.id;
    EXPECT_EQ(*read, c);

    RegistryDoc now = local();
    ASSERT_TRUE(now.upsert_chat(c));
    const RegistryRow* was = earlier.stored_row("chats", c.id);
    const RegistryRow* is = now.stored_row("chats", c.id);
    EXPECT_EQ(fields_text(*is), fields_text(*was)) << c.id;
    std::vector<std::string> was_keys, is_keys;
    // Only the key names are compared, since the two registries stamp their writes separately. The
    // names matter because a key written as null shows up nowhere but in the clocks: comparing the
    // values alone would not notice if upsert_chat stopped writing it.
    for (const auto& [name, stamp] : was->clocks) was_keys.push_back(name);
    for (const auto& [name, stamp] : is->clocks) is_keys.push_back(name);
    EXPECT_EQ(is_keys, was_keys) << c.id;
  }
}

TEST(RegistryChats, SettersOnMissingOrDeletedChatsWriteNothing) {
  RegistryDoc reg = RegistryDoc::create("dev");
  EXPECT_FALSE(reg.rename_chat("c", "t"));
  EXPECT_FALSE(reg.set_chat_cwd("c", "/x"));
  EXPECT_FALSE(*reg.set_chat_config("c", proto::ChatConfig{}));
  // A setter that finds no chat must not queue anything, or a rename could bring a half-filled row
  // into being.
  EXPECT_TRUE(reg.pending().empty());

  EXPECT_FALSE(reg.delete_chat("c"));  // still writes both deletions, as one batch
  ASSERT_EQ(reg.pending().size(), 1u);
  ASSERT_EQ(reg.pending()[0].ops.size(), 2u);
  EXPECT_EQ(reg.pending()[0].ops[0].kind, "chats");
  EXPECT_EQ(reg.pending()[0].ops[1].kind, "sessions");
  // Both deletions carry one stamp, so the chat and its session are deleted as of the same moment.
  EXPECT_EQ(reg.pending()[0].ops[0].hlc, reg.pending()[0].ops[1].hlc);
  EXPECT_FALSE(reg.rename_chat("c", "t"));
  // The chat never existed, yet its deletion leaves a tombstone. The rename just above therefore
  // met a deleted row, where the calls at the top met no row at all.
  EXPECT_TRUE(reg.row_with_tombstone("chats", "c")->deleted);
}

TEST(RegistryChats, WhenChangedSettersCompareFirst) {
  RegistryDoc reg = local();
  ASSERT_TRUE(reg.upsert_chat(chat("c")));
  EXPECT_TRUE(reg.rename_chat("c", "t"));
  {
    // The count is taken after the first rename, so it sees just the repeated one.
    Writes w(reg);
    EXPECT_TRUE(reg.rename_chat("c", "t"));  // written always
    EXPECT_TRUE(w.any());
  }
  EXPECT_TRUE(reg.set_chat_cwd("c", "/a"));
  {
    Writes w(reg);
    EXPECT_TRUE(reg.set_chat_cwd("c", "/a"));  // when changed
    EXPECT_FALSE(w.any());
  }
  EXPECT_TRUE(reg.set_chat_harness_session("c", "h1", "/a", std::nullopt));
  {
    // Absent harness and null compare equal.
    Writes w(reg);
    EXPECT_TRUE(reg.set_chat_harness_session("c", "h1", "/a", std::nullopt));
    EXPECT_FALSE(w.any());
  }
  {
    // A source context that differs only in when it was observed is unchanged.
    proto::ConversationSourceContext ctx{"k", "/r", "/a", "main", std::nullopt, base::Timestamp{1, 0}};
    ASSERT_TRUE(*reg.set_chat_source_context("c", ctx));
    // Taken after the context is first stored; the check for no write and the check for a write
    // below both count from here.
    Writes w(reg);
    ctx.observed_at = base::Timestamp{2, 0};
    ASSERT_TRUE(*reg.set_chat_source_context("c", ctx));
    EXPECT_FALSE(w.any());
    // Unlike the observation time, the head commit is part of the comparison, so this change has
    // to be written.
    ctx.head_sha = "abc";
    ASSERT_TRUE(*reg.set_chat_source_context("c", ctx));
    EXPECT_TRUE(w.any());
    // Setting a source context also carries its branch and checkout id over to the chat's own
    // fields, here "main" and "k".
    EXPECT_EQ((*reg.chat("c"))->branch, "main");
    EXPECT_EQ((*reg.chat("c"))->checkout_id, "k");
  }
  {
    Writes w(reg);
    // With neither a preview nor a time there is nothing to set. The call still returns true,
    // because the result tells whether the chat exists and not whether something was written.
    EXPECT_TRUE(reg.set_chat_activity("c", std::nullopt, std::nullopt));
    EXPECT_FALSE(w.any());
    EXPECT_TRUE(reg.set_chat_activity("c", std::nullopt, 5));
    EXPECT_TRUE(w.any());
    // The last argument is in milliseconds: 5 becomes 5'000'000 nanoseconds, and it replaces the
    // creation time that chat() had set.
    EXPECT_EQ((*reg.chat("c"))->created_at, (base::Timestamp{0, 5'000'000}));
  }
}

TEST(RegistryChats, LastSeenOnlyMovesForward) {
  RegistryDoc reg = local();
  ASSERT_TRUE(reg.upsert_chat(chat("c")));
  EXPECT_TRUE(reg.set_chat_seen("c", base::Timestamp{100, 0}));
  Writes w(reg);
  // An equal time and an earlier one both return true without writing, so a late report from a
  // slow reader cannot move the mark back from 100 to 50.
  EXPECT_TRUE(reg.set_chat_seen("c", base::Timestamp{100, 0}));
  EXPECT_TRUE(reg.set_chat_seen("c", base::Timestamp{50, 0}));
  EXPECT_FALSE(w.any());
  EXPECT_TRUE(reg.set_chat_seen("c", base::Timestamp{101, 0}));
  EXPECT_TRUE(w.any());
  // A stored time that is not an integer counts as none.
  reg.set_row_field("chats", "c", OpKind::Update, F(R"({"lastSeenAt":1e20})"));
  Writes w2(reg);
  // One second is far before the 101 stored earlier, so this write goes through only because the
  // unreadable value is treated as no value.
  EXPECT_TRUE(reg.set_chat_seen("c", base::Timestamp{1, 0}));
  EXPECT_TRUE(w2.any());
}

TEST(RegistryChats, SleepAndEarlyWake) {
  RegistryDoc reg = local();
  ASSERT_TRUE(reg.upsert_chat(chat("c")));
  EXPECT_FALSE(*reg.wake_chat("c", base::Timestamp{5, 0}));  // not asleep
  // The second argument is when the sleep ends and the third is when it began: asleep from 10
  // until 100.
  EXPECT_TRUE(reg.set_chat_sleep("c", base::Timestamp{100, 0}, base::Timestamp{10, 0}));
  // The end itself no longer counts as early. Waking at 100 is refused, while waking at 50 is
  // inside the sleep and gets recorded.
  EXPECT_FALSE(*reg.wake_chat("c", base::Timestamp{100, 0}));  // the sleep has run out
  EXPECT_TRUE(*reg.wake_chat("c", base::Timestamp{50, 0}));
  EXPECT_FALSE(*reg.wake_chat("c", base::Timestamp{60, 0}));  // already woken
  auto c = *reg.chat("c");
  EXPECT_EQ(c->sleep->woke_at, (base::Timestamp{50, 0}));
  // Sleeping again clears the wake; no sleep writes null into all three.
  EXPECT_TRUE(reg.set_chat_sleep("c", std::nullopt, base::Timestamp{70, 0}));
  const RegistryRow* row = reg.stored_row("chats", "c");
  // All three keys must be cleared together; a leftover wake time or start would belong to a sleep
  // that is gone.
  EXPECT_FALSE(row->fields.contains("sleepUntil") || row->fields.contains("sleptAt") ||
               row->fields.contains("sleepWokeAt"));
  EXPECT_FALSE((*reg.chat("c"))->sleep);
  // An upsert leaves the sleep alone.
  EXPECT_TRUE(reg.set_chat_sleep("c", base::Timestamp{200, 0}, base::Timestamp{70, 0}));
  // The keys an upsert writes do not include the three sleep keys, so replacing the chat from a
  // record without a sleep does not end one in progress.
  ASSERT_TRUE(reg.upsert_chat(chat("c")));
  EXPECT_TRUE((*reg.chat("c"))->sleep);
}

// Another device's write stamped ahead of this one's clock, a little or
// absurdly: the next local write still wins, and its stamp is newer than
// what the row holds.
TEST(RegistryChats, LocalWritesWinOverRemoteStampsAheadOfTheClock) {
  const std::int64_t now = base::now_ms();
  // A stamp is thirteen digits of milliseconds, six digits of counter and the device. The last one
  // has every digit at nine, so neither its time nor its counter can be raised within that width.
  const std::string kinds[] = {format_stamp(now + 10 * 60'000, 0, "devB"), "1999999999999-000000-devB",
                               "9999999999999-999999-devB"};
  for (const std::string& remote : kinds) {
    RegistryDoc reg = local();
    ASSERT_TRUE(reg.upsert_chat(chat("c1")));
    reg.apply_to_rows(RowOp{"chats", "c1", OpKind::Update, F(R"({"title":"Remote"})"), remote, std::nullopt});
    // The remote title has to win first. Otherwise the rename below would have nothing newer to
    // beat and would prove nothing.
    ASSERT_EQ((*reg.chat("c1"))->title, "Remote") << remote;
    EXPECT_TRUE(reg.rename_chat("c1", "Local rename")) << remote;
    EXPECT_EQ((*reg.chat("c1"))->title, "Local rename") << remote;
    // Stamps from far ahead are held to a day past this device's time.
    const std::string stamp = reg.next_stamp();
    // The first thirteen characters are the stamp's milliseconds. The bound is two days, not one,
    // which leaves room for the time that passes after now was read.
    EXPECT_LT(std::stoll(stamp.substr(0, 13)), now + 2 * 86'400'000) << stamp;
  }
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

TEST(RegistryReads, MalformedRowsAreLeftOutAndLogged) {
  Logs logs;
  RegistryDoc reg = local();
  // Written as b and then a, but read back as a and then b: the list is ordered by id, not by time
  // of writing.
  ASSERT_TRUE(reg.upsert_chat(chat("b")));
  ASSERT_TRUE(reg.upsert_chat(chat("a")));
  // The row is stored without complaint although archived is a string. Decoding happens on
  // reading, so that is where the row is dropped.
  reg.set_row_field("chats", "bad", OpKind::Upsert, F(R"({"id":"bad","deviceId":"d","archived":"no"})"));
  auto chats = reg.read_chats();
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 2u);
  EXPECT_EQ((*chats)[0].id, "a");
  // The read itself succeeds and yields no chat: one malformed row is treated as absent and does
  // not fail the call.
  EXPECT_FALSE(*reg.chat("bad"));
  auto warned = logs.with_message("skipping malformed registry row");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0].field("kind"), "chats");
  EXPECT_EQ(warned[0].field("row"), "bad");
  EXPECT_EQ(warned[0].field("error"), R"(invalid type: string "no", expected a boolean)");
}

TEST(RegistryReads, ReadsSeeEveryWrite) {
  RegistryDoc reg = RegistryDoc::create("dev");  // queued mode: the cache must follow the queue
  proto::Session s;
  s.chat_id = "z";
  s.device_id = "dev";
  ASSERT_TRUE(reg.upsert_session(s));
  s.chat_id = "m";
  ASSERT_TRUE(reg.upsert_session(s));
  auto sessions = *reg.read_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // Session z was written first, but the rows come back in order of chat id.
  EXPECT_EQ(sessions[0].chat_id, "m");
  ASSERT_TRUE(reg.upsert_chat(chat("z")));
  EXPECT_TRUE(reg.delete_chat("z"));
  EXPECT_EQ(reg.read_sessions()->size(), 1u);  // the session went with its chat
  EXPECT_TRUE(reg.read_chats()->empty());
  auto all = reg.read_all();
  ASSERT_TRUE(all);
  // The session of m remains; its chat was never written, and a session is listed without one.
  EXPECT_EQ(all->sessions.size(), 1u);
}

// A malformed row logs each time it is decoded, which shows what a read decodes.
TEST(RegistryRowCache, ReadsDecodeOnlyWhatChanged) {
  Logs logs;
  auto decodes_of_bad = [&] { return logs.with_message("skipping malformed registry row").size(); };
  RegistryDoc reg = local();
  // The status is missing, and a session does not read without one. The row beside it differs in
  // just that key.
  reg.set_row_field("sessions", "bad", OpKind::Upsert, F(R"({"chatId":"bad","deviceId":"d"})"));
  reg.set_row_field("sessions", "ok", OpKind::Upsert, F(R"({"chatId":"ok","deviceId":"d","status":"idle"})"));
  EXPECT_EQ(reg.read_sessions()->size(), 1u);
  EXPECT_EQ(decodes_of_bad(), 1u);
  EXPECT_EQ(reg.read_sessions()->size(), 1u);  // nothing changed: nothing decoded
  EXPECT_EQ(decodes_of_bad(), 1u);

  reg.set_row_field("sessions", "ok", OpKind::Update, F(R"({"status":"working"})"));
  // A write to chats must not make the sessions decode again, so it is placed between two reads of
  // sessions.
  reg.set_row_field("chats", "c", OpKind::Upsert, F(R"({"id":"c","deviceId":"d"})"));
  auto sessions = *reg.read_sessions();
  EXPECT_EQ(decodes_of_bad(), 1u);  // only the changed row was decoded again
  EXPECT_EQ(sessions[0].status, proto::SessionStatus::Working);

  // Marked twice between reads: decoded once; fixed: it appears; deleted: gone.
  reg.set_row_field("sessions", "bad", OpKind::Update, F(R"({"x":1})"));
  reg.set_row_field("sessions", "bad", OpKind::Update, F(R"({"y":1})"));
  // The added keys do not supply the status, so the row still fails. Two writes before one read
  // cost one decode, which takes the warnings from 1 to 2.
  EXPECT_EQ(reg.read_sessions()->size(), 1u);
  EXPECT_EQ(decodes_of_bad(), 2u);
  reg.set_row_field("sessions", "bad", OpKind::Update, F(R"({"status":"idle"})"));
  EXPECT_EQ(reg.read_sessions()->size(), 2u);
  // There is no chat named ok, but deleting it still deletes the session row of that id, and the
  // cached session has to go with it.
  reg.delete_chat("ok");
  sessions = *reg.read_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].chat_id, "bad");
}

// Whether a chat works in a folder, asked of the folder table, agrees after
// every kind of write with the answer a scan of every chat gives; and the
// table decodes only the rows written since it was last asked.
TEST(RegistryRowCache, TheFolderQuestionFollowsEveryWriteOfAChat) {
  Logs logs;
  RegistryDoc reg = local();
  // The first three spell one folder: a trailing or doubled slash makes no difference. "w/a" has
  // no leading slash and is another folder, and "/w" and "/" check that a parent does not match
  // because of a chat below it.
  const std::vector<std::string> folders = {"/w/a", "/w/a/", "/w//a", "w/a", "/w/b", "/w/c", "/w/r", "/w", "/"};
  const std::vector<std::string> devices = {"dev", "peer"};
  // The reference answer, worked out from the decoded chats without the folder table. A chat
  // counts for a folder through its working directory or through its source's repository root,
  // both compared by text key.
  const auto scanned = [](const RegistryDoc& r, std::string_view device, std::string_view folder) {
    const std::string key = base::folder_text_key(folder);
    const auto chats = r.read_chats();
    for (const proto::Chat& c : *chats) {
      if (c.device_id != device) continue;
      if ((c.cwd && base::folder_text_key(*c.cwd) == key) ||
          (c.source_context && base::folder_text_key(c.source_context->repo_root) == key))
        return true;
    }
    return false;
  };
  // Asks about each folder on each device, 18 questions a step. Asking also brings the table up to
  // date, so calling this after every write makes the next step test that one write alone.
  const auto agree = [&](const RegistryDoc& r, std::string_view step) {
    for (const auto& device : devices)
      for (const auto& folder : folders)
        EXPECT_EQ(r.has_chat_in_folder(device, folder), scanned(r, device, folder))
            << step << ": " << device << " " << folder;
  };
  const auto with_cwd = [](std::string id, std::string device, std::string cwd) {
    proto::Chat c = chat(std::move(id));
    c.device_id = std::move(device);
    c.cwd = std::move(cwd);
    return c;
  };
  EXPECT_FALSE(reg.has_chat_in_folder("dev", "/w/a"));

  ASSERT_TRUE(reg.upsert_chat(with_cwd("a", "dev", "/w/a/")));
  EXPECT_TRUE(reg.has_chat_in_folder("dev", "/w//a"));
  EXPECT_FALSE(reg.has_chat_in_folder("dev", "w/a"));
  EXPECT_FALSE(reg.has_chat_in_folder("peer", "/w/a"));
  agree(reg, "a chat made");
  ASSERT_TRUE(reg.upsert_chat(with_cwd("b", "peer", "/w/b")));
  agree(reg, "another device's chat");
  EXPECT_TRUE(reg.set_chat_cwd("a", "/w//c"));
  // The chat's old folder must be taken out as the new one goes in; a table that only added
  // entries would still answer true here.
  EXPECT_FALSE(reg.has_chat_in_folder("dev", "/w/a"));
  agree(reg, "a folder changed");
  proto::ConversationSourceContext source;
  source.repo_root = "/w/r/";
  ASSERT_TRUE(reg.set_chat_source_context("a", source));
  EXPECT_TRUE(reg.has_chat_in_folder("dev", "/w/r"));
  agree(reg, "a source's repository");
  // Puts a second chat into the folder that chat a already works in, so deleting a must not drop
  // the folder while c is there.
  ASSERT_TRUE(reg.upsert_chat(with_cwd("c", "dev", "/w/c")));
  EXPECT_TRUE(reg.delete_chat("a"));
  EXPECT_TRUE(reg.has_chat_in_folder("dev", "/w/c"));  // still c's
  EXPECT_FALSE(reg.has_chat_in_folder("dev", "/w/r"));
  agree(reg, "one of two chats of a folder deleted");
  EXPECT_TRUE(reg.set_chat_host("c", "peer"));
  // The folder belongs to the pair of device and path. Moving the chat to peer takes /w/c away
  // from dev although the path did not change.
  EXPECT_FALSE(reg.has_chat_in_folder("dev", "/w/c"));
  agree(reg, "a chat moved to another device");

  // A row that does not read as a chat names no folder, and is decoded again
  // only when it is written again.
  reg.set_row_field("chats", "bad", OpKind::Upsert, F(R"({"id":"bad","deviceId":"dev","cwd":"/w","archived":"no"})"));
  const auto decodes_of_bad = [&] { return logs.with_message("skipping malformed registry row").size(); };
  EXPECT_FALSE(reg.has_chat_in_folder("dev", "/w"));
  // Counted after the first question, which had to decode the new row. The two questions that
  // follow, one about another device, must leave the number as it is.
  const std::size_t decoded = decodes_of_bad();
  EXPECT_FALSE(reg.has_chat_in_folder("dev", "/w"));
  EXPECT_TRUE(reg.has_chat_in_folder("peer", "/w/c"));
  EXPECT_EQ(decodes_of_bad(), decoded);
  reg.set_row_field("chats", "bad", OpKind::Update, F(R"({"archived":false})"));
  // Only archived was rewritten. The folder was in the row all along and starts to count once the
  // row reads as a chat.
  EXPECT_TRUE(reg.has_chat_in_folder("dev", "/w"));
  agree(reg, "a malformed row mended");

  // A write of another device merged in.
  RegistryDoc other = registry_at("peer", 4'000'000'000'000, 0);
  other.set_local_only(true);
  other.set_row_field("chats", "c", OpKind::Upsert, F(R"({"id":"c","deviceId":"dev","cwd":"/w/b"})"));
  // The stamp from peer is newer than what this registry holds for c, so both fields win: the chat
  // goes from peer and /w/c to dev and /w/b in one merge.
  reg.apply_to_rows(row_to_seed_op(*other.cached_row("chats", "c")));
  EXPECT_TRUE(reg.has_chat_in_folder("dev", "/w/b"));
  agree(reg, "a merged write");

  // Loaded from its snapshot and a delta: the whole table is read again.
  const std::string snapshot = *reg.to_bytes();
  // Marks the snapshot as the saved state, so the delta taken below holds chat d and not the whole
  // table.
  reg.mark_saved();
  ASSERT_TRUE(reg.upsert_chat(with_cwd("d", "dev", "/w/a")));
  const std::vector<std::string> deltas = {**reg.delta_bytes()};
  auto loaded = RegistryDoc::from_saved(snapshot, deltas, {}, "dev");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->registry.has_chat_in_folder("dev", "/w/a/"));
  agree(loaded->registry, "loaded");
  agree(reg, "saved");
}

TEST(RegistryRowCache, VersionsCountEveryMarkAndEveryLoadedDelta) {
  RegistryDoc reg = local();
  EXPECT_EQ(reg.kind_version("spaces"), 0u);
  // A version counts writes, not differences in value, so a reader that compares versions may look
  // again needlessly but does not miss a change.
  for (int i = 0; i < 3; ++i) reg.set_row_field("spaces", "s", OpKind::Upsert, F(R"({"id":"s"})"));
  const std::uint64_t spaces = reg.kind_version("spaces");
  EXPECT_GE(spaces, 3u);  // the same values written three times still count
  EXPECT_EQ(reg.kind_version("devices"), 0u);

  // Each applied delta raises every table's version, rows of it or not.
  const std::string snapshot = *reg.to_bytes();
  reg.mark_saved();
  reg.set_row_field("chats", "c", OpKind::Upsert, F(R"({"id":"c","deviceId":"d"})"));
  const std::string delta = **reg.delta_bytes();
  // The same delta is given twice on purpose: merging it again raises the versions again but
  // leaves a single chat.
  std::vector<std::string> deltas = {delta, delta};
  auto loaded = RegistryDoc::from_saved(snapshot, deltas, {}, "dev");
  ASSERT_TRUE(loaded);
  // The delta holds no device row, but both loads count. A reader holding an older version of that
  // table will therefore read it again.
  EXPECT_GE(loaded->registry.kind_version("devices"), 2u);
  EXPECT_EQ(loaded->registry.read_chats()->size(), 1u);
}

// ---------------------------------------------------------------------------
// Spaces, devices, sessions and repository looks
// ---------------------------------------------------------------------------

TEST(RegistrySpaces, LookWritesFollowShareableRepositories) {
  struct Case {
    std::optional<std::string> repo;
    bool look;
  };
  // A repository shares its look unless it is absent, empty or marked local:. For "local:/p" the
  // rename queues one operation; for "abc" it queues two.
  const Case cases[] = {{"github.com/x/y", true}, {"abc", true}, {"local:/p", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // Left in queued mode, because the check is on the operations of the last batch.
    RegistryDoc reg = RegistryDoc::create("dev");
    reg.upsert_space(space("s", c.repo));
    EXPECT_TRUE(reg.rename_space("s", std::nullopt));
    const auto& ops = reg.pending().back().ops;
    ASSERT_EQ(ops.size(), c.look ? 2u : 1u) << c.repo.value_or("<none>");
    // Clearing a name is written as an explicit null. Leaving the key out would keep the old name.
    EXPECT_EQ(text_of(ops[0].set->at("name")), "null");
    if (c.look) {
      EXPECT_EQ(ops[1].kind, "repositoryLooks");
      // The look's id is the hash of the repository id, so spaces of one repository arrive at the
      // same look row without knowing of each other.
      EXPECT_EQ(ops[1].id, base::sha256_hex(*c.repo));
      EXPECT_EQ(ops[1].op, OpKind::Upsert);
      EXPECT_EQ(ops[1].hlc, ops[0].hlc);
    }
  }
  RegistryDoc reg = RegistryDoc::create("dev");
  EXPECT_FALSE(reg.rename_space("missing", "n"));
  EXPECT_FALSE(reg.set_space_icon("missing", std::nullopt));
  EXPECT_TRUE(reg.pending().empty());
}

TEST(RegistrySpaces, SpacesOfOneRepositoryShareTheNewestLook) {
  RegistryDoc reg = local();
  reg.upsert_space(space("s1", "repo"));
  reg.upsert_space(space("s2", "repo"));
  // A repository marked local: shares nothing, so this space must keep its own name and take no
  // icon from the others.
  reg.upsert_space(space("s3", "local:repo", "own"));
  // A name given at creation that equals the folder's default does not count.
  reg.upsert_space(space("s4", "repo", "s4"));
  // The name is given through s1 and the icon through s2. Both show on all three spaces of the
  // repository, as a look keeps a separate clock for each of the two.
  EXPECT_TRUE(reg.rename_space("s1", "Shared"));
  EXPECT_TRUE(reg.set_space_icon("s2", proto::SpaceIcon{"🚀", std::nullopt, std::nullopt}));
  auto spaces = reg.spaces_with_looks();
  ASSERT_EQ(spaces.size(), 4u);
  for (const auto& s : spaces) {
    if (s.id == "s3") {
      EXPECT_EQ(s.name, "own");
      EXPECT_FALSE(s.icon);
      continue;
    }
    EXPECT_EQ(s.name, "Shared") << s.id;
    ASSERT_TRUE(s.icon) << s.id;
    EXPECT_EQ(s.icon->emoji, "🚀");
  }
  // Reading a single space has to apply the look as the full list does, or the two would show
  // different names.
  EXPECT_EQ(reg.space("s4")->name, "Shared");
  EXPECT_EQ(reg.space("s3")->name, "own");
  // Removing the icon of one space removes it from all.
  EXPECT_TRUE(reg.set_space_icon("s4", std::nullopt));
  for (const auto& s : reg.spaces_with_looks()) EXPECT_FALSE(s.icon) << s.id;
}

TEST(RepositoryLooks, RegistersKeepTheGreatestClock) {
  RepositoryLook look;
  look.name.offer("0000000000002-000000-a", "two");
  look.name.offer("0000000000002-000000-a", "equal");  // the first of equals stays
  look.name.offer("0000000000001-000000-a", "one");
  EXPECT_EQ(look.name.value, "two");
  // A null with a newer clock is a value in its own right: it replaces "two", and apply_look then
  // clears the space's name "mine" instead of leaving it.
  look.name.offer("0000000000003-000000-a", std::nullopt);
  proto::Space s = space("s", "r", "mine");
  apply_look(look, s);
  EXPECT_FALSE(s.name);
  // A look row whose icon does not read offers no icon.
  RegistryRow row{"repositoryLooks", "x", 0, false, std::nullopt, F(R"({"icon":"plain"})"),
                  {{"icon", "0000000000005-000000-a"}}};
  // The row does carry a clock for its icon, but with no readable icon the clock is not offered
  // either. Otherwise the bad value would beat a good icon with an older stamp.
  EXPECT_FALSE(look_from_row(&row).icon.clock);
}

TEST(RegistrySpaces, DeleteSpaceTakesItsChats) {
  RegistryDoc reg = RegistryDoc::create("dev");
  reg.upsert_space(space("s", std::nullopt));
  // c2 is written before c1, so the expected order below comes from sorting by id and not from the
  // order of creation.
  for (std::string id : {"c2", "c1", "other"}) {
    proto::Chat c = chat(id);
    if (id != "other") c.space_id = "s";
    ASSERT_TRUE(reg.upsert_chat(c));
  }
  auto result = reg.delete_space("s");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->existed);
  EXPECT_EQ(result->deleted_chat_ids, (std::vector<std::string>{"c1", "c2"}));
  const auto& ops = reg.pending().back().ops;
  std::vector<std::string> order;
  for (const auto& o : ops) order.push_back(o.kind + ":" + o.id);
  // Everything is in one batch: each chat is followed by its session, and the space comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"chats:c1", "sessions:c1", "chats:c2", "sessions:c2", "spaces:s"}));

  auto unknown = reg.delete_space("nowhere");
  EXPECT_FALSE(unknown->existed);
  EXPECT_TRUE(unknown->deleted_chat_ids.empty());
  // Deleting an unknown space reports that it did not exist but still queues one operation, much
  // as delete_chat does for an unknown chat.
  EXPECT_EQ(reg.pending().back().ops.size(), 1u);
}

TEST(RegistryDevices, Operations) {
  RegistryDoc reg = local();
  // Unlike a chat or a space, an unknown device leaves nothing behind when deleted, not even a
  // tombstone.
  EXPECT_FALSE(reg.delete_device("d"));
  EXPECT_EQ(reg.stored_row_count(), 0u);
  proto::Device d{"d", "laptop", "linux", base::Timestamp{100, 0}, std::nullopt, "1.0", "sdk", {"a"}};
  reg.upsert_device(d);
  EXPECT_EQ(text_of(reg.stored_row("devices", "d")->fields.at("cursorSdkEngineVersion")), R"("1.0")");
  EXPECT_EQ((*reg.read_devices())[0], d);  // the SDK version reads back beside its engine version
  EXPECT_TRUE(reg.set_device_last_seen("d", base::Timestamp{50, 0}));  // earlier: still written
  // The time goes back from 100 to 50. A device's last seen time is replaced as given, where a
  // chat's only moves forward.
  EXPECT_EQ((*reg.read_devices())[0].last_seen_at, (base::Timestamp{50, 0}));
  EXPECT_TRUE(reg.rename_device("d", "desk"));
  EXPECT_TRUE(reg.delete_device("d"));
  EXPECT_TRUE(reg.read_devices()->empty());
}

TEST(RegistrySessions, UpsertRoundTrips) {
  RegistryDoc reg = local();
  proto::Session s;
  s.chat_id = "c";
  s.device_id = "dev";
  s.status = proto::SessionStatus::AwaitingInput;
  s.updated_at = base::Timestamp{10, 0};
  s.running_subagents = 2;
  s.background_tasks.push_back(proto::BackgroundTask{"t", "npm test", std::nullopt, base::Timestamp{5, 0}});
  s.waiting = proto::SessionWaiting{base::Timestamp{6, 0}, {}};
  ASSERT_TRUE(reg.upsert_session(s));
  auto back = *reg.read_sessions();
  ASSERT_EQ(back.size(), 1u);
  // Compares the whole record, so the nested task and the waiting state must survive encoding too,
  // along with the fields left unset.
  EXPECT_EQ(back[0], s);
}

}  // namespace
}  // namespace tavik::doc
