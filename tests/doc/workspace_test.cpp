#include "doc/workspace.hpp"

#include <gtest/gtest.h>

#include "doc/registry_doc.hpp"
#include "registry_test_support.hpp"

namespace tavik::doc {
namespace {

using namespace registry_testing;

template <class Raw>
std::string read_error(std::string_view text) {
  auto r = json::read_value<Raw>(J(text).root());
  return r ? "" : r.error().message;
}

// ---------------------------------------------------------------------------
// Payload records
// ---------------------------------------------------------------------------

TEST(RowPayloads, ReadFailures) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case chats[] = {
      {R"(["c1"])", "invalid length 1, expected struct RawChat with 23 elements"},
      {R"({"id":"c","deviceId":"d","archived":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"c","deviceId":"d","createdAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"c","deviceId":"d","sourceContext":{"checkoutId":"k","repoRoot":"/r","cwd":"/c","observedAt":"2025-01-01T00:00:00Z"}})",
       "missing field `branch`"},
      {R"({"id":"c","id":"d"})", "duplicate field `id`"},
      {R"("c")", R"(invalid type: string "c", expected struct RawChat)"},
      {R"(["c","d",null,false,null,null,null,null,null,null,null,0,null,null,null,null,null,null,null,null,null,null,null,1])",
       "invalid length 24, expected fewer elements in array"},
  };
  for (const auto& c : chats) EXPECT_EQ(read_error<RawChat>(c.text), c.error) << c.text;

  const Case others[] = {
      {R"(["s","d","/p",null,false,null,null,null])", "invalid length 8, expected struct RawSpace with 11 elements"},
      {R"({"id":"d","name":"n","platform":"linux","capabilities":null})", "invalid type: null, expected a sequence"},
      {R"({"chatId":"c","deviceId":"d"})", "missing field `status`"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","lastTurnOutcome":{"status":"completed"}})",
       "missing field `finishedAt`"},
  };
  EXPECT_EQ(read_error<RawSpace>(others[0].text), others[0].error);
  EXPECT_EQ(read_error<RawDevice>(others[1].text), others[1].error);
  EXPECT_EQ(read_error<RawSession>(others[2].text), others[2].error);
  EXPECT_EQ(read_error<RawSession>(others[3].text), others[3].error);
}

TEST(RowPayloads, MinimalChatConverts) {
  for (std::string_view text : {R"({"id":"c","deviceId":"d"})", R"(["c","d"])"}) {
    auto raw = json::read_value<RawChat>(J(text).root());
    ASSERT_TRUE(raw) << text;
    proto::Chat c = to_chat(std::move(*raw));
    EXPECT_EQ(c.id, "c");
    EXPECT_FALSE(c.archived);
    EXPECT_EQ(c.created_at, base::Timestamp{});
    EXPECT_FALSE(c.sleep);
  }
}

TEST(RowPayloads, TolerantFields) {
  Logs logs;
  auto raw = json::read_value<RawChat>(
      J(R"({"id":"c","deviceId":"d","config":{"harness":"codex","sandbox":"sideways"},"childKind":"Side"})").root());
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->config);
  EXPECT_FALSE(raw->child_kind);
  auto warned = logs.with_message("chat config from a newer peer; showing the row without it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "tavik_doc::workspace");

  for (std::string_view kind : {R"(1)", R"({})", R"({"side":null})", R"("")"}) {
    auto r = json::read_value<RawChat>(J(std::string(R"({"id":"c","deviceId":"d","childKind":)") + std::string(kind) + "}").root());
    ASSERT_TRUE(r) << kind;
    EXPECT_FALSE(r->child_kind) << kind;
  }
  auto side = json::read_value<RawChat>(J(R"({"id":"c","deviceId":"d","childKind":"side"})").root());
  EXPECT_EQ(side->child_kind, proto::ChildKind::Side);

  auto session = json::read_value<RawSession>(
      J(R"({"chatId":"c","deviceId":"d","status":"working","waiting":{"on":"nonsense"}})").root());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->waiting);
}

TEST(RowPayloads, Conversions) {
  auto chat = to_chat(*json::read_value<RawChat>(J(R"({"id":"c","deviceId":"d","sleepUntil":1000,"lastSeenAt":-1})").root()));
  ASSERT_TRUE(chat.sleep);
  EXPECT_EQ(chat.sleep->until, (base::Timestamp{1, 0}));
  EXPECT_EQ(chat.sleep->at, (base::Timestamp{1, 0}));
  EXPECT_FALSE(chat.sleep->woke_at);
  EXPECT_EQ(base::format_rfc3339(*chat.last_seen_at), "1969-12-31T23:59:59.999Z");
  auto no_sleep = to_chat(*json::read_value<RawChat>(J(R"({"id":"c","deviceId":"d","sleptAt":5,"sleepWokeAt":6})").root()));
  EXPECT_FALSE(no_sleep.sleep);
  EXPECT_EQ(timestamp_from_ms(INT64_MAX), base::Timestamp{});

  auto space = to_space(*json::read_value<RawSpace>(J(R"(["s","d","/p",null,false,null,null,null,null])").root()));
  EXPECT_FALSE(space.icon);
  auto string_icon = to_space(*json::read_value<RawSpace>(J(R"({"id":"s","deviceId":"d","path":"/p","icon":"x"})").root()));
  EXPECT_FALSE(string_icon.icon);

  auto device = [](std::string_view text) { return to_device(*json::read_value<RawDevice>(J(text).root())); };
  EXPECT_EQ(device(R"({"id":"d","name":"n","platform":"p","version":"1","cursorSdkVersion":"s","cursorSdkEngineVersion":"1"})")
                .cursor_sdk_version,
            "s");
  EXPECT_FALSE(device(R"({"id":"d","name":"n","platform":"p","version":"1","cursorSdkVersion":"s","cursorSdkEngineVersion":"2"})")
                   .cursor_sdk_version);
  EXPECT_FALSE(device(R"({"id":"d","name":"n","platform":"p","version":"1","cursorSdkVersion":"s"})").cursor_sdk_version);
}

// ---------------------------------------------------------------------------
// The workspace document
// ---------------------------------------------------------------------------

crdt::Doc workspace_doc() {
  auto doc = crdt::Doc::create();
  auto chats = doc.get_map("chats");
  auto add_chat = [&](std::string key, std::string id) {
    auto m = chats.insert_container(key, crdt::ContainerKind::Map)->map();
    if (!id.empty()) (void)m.set("id", id);
    (void)m.set("deviceId", "d");
    (void)m.set("createdAt", std::int64_t{5000});
  };
  add_chat("k1", "b");
  add_chat("k2", "B");
  add_chat("k3", "a");
  add_chat("broken", "");
  // A session stored as an array in record order.
  auto sessions = doc.get_map("sessions");
  auto list = sessions.insert_container("s1", crdt::ContainerKind::List)->list();
  for (crdt::Value v : {crdt::Value(), crdt::Value(), crdt::Value(), crdt::Value("zz"), crdt::Value("d"),
                        crdt::Value("working"), crdt::Value(), crdt::Value(std::int64_t{7000})})
    (void)list.push(v);
  (void)sessions.set("s0", crdt::Value(crdt::Value::Map{{"chatId", crdt::Value("aa")},
                                                       {"deviceId", crdt::Value("d")},
                                                       {"status", crdt::Value("idle")}}));
  (void)doc.get_map("devices").set("bad", crdt::Value(std::int64_t{3}));
  doc.commit();
  return doc;
}

TEST(WorkspaceDocument, ReadsRowsSortedAndSkipsMalformedOnes) {
  Logs logs;
  // Through a real snapshot, as the owner loads it.
  auto snapshot = workspace_doc().export_snapshot();
  ASSERT_TRUE(snapshot);
  auto doc = crdt::Doc::create();
  ASSERT_TRUE(doc.import(*snapshot));
  WorkspaceDoc ws(doc);
  auto rows = ws.read_all();
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& c : rows->chats) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
  ASSERT_EQ(rows->sessions.size(), 2u);
  EXPECT_EQ(rows->sessions[0].chat_id, "aa");
  EXPECT_EQ(rows->sessions[1].chat_id, "zz");
  EXPECT_EQ(rows->sessions[1].status, proto::SessionStatus::Working);
  EXPECT_TRUE(rows->devices.empty());
  EXPECT_TRUE(rows->spaces.empty());

  auto skipped = logs.with_message("skipping malformed workspace row");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].field("container"), "devices");
  EXPECT_EQ(skipped[0].field("error"), "invalid type: integer `3`, expected struct RawDevice");
  EXPECT_EQ(skipped[1].field("container"), "chats");
  EXPECT_EQ(skipped[1].field("row"), "broken");
  EXPECT_EQ(skipped[1].field("error"), "missing field `id`");
}

TEST(WorkspaceDocument, EmptyDocumentReadsEmpty) {
  WorkspaceDoc ws(crdt::Doc::create());
  auto rows = ws.read_all();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->chats.empty() && rows->spaces.empty() && rows->devices.empty() && rows->sessions.empty());
}

// ---------------------------------------------------------------------------
// Seeding the registry
// ---------------------------------------------------------------------------

TEST(WorkspaceSeed, StampsRowsWithTheirOwnTimes) {
  WorkspaceRows rows;
  proto::Device device;
  device.id = "dev-1";
  device.name = "laptop";
  device.platform = "linux";
  device.version = "1.2";
  rows.devices.push_back(device);
  proto::Chat chat;
  chat.id = "c";
  chat.device_id = "dev-1";
  chat.created_at = base::Timestamp{10, 0};
  chat.last_seen_at = base::Timestamp{20, 0};
  chat.last_message_at = base::Timestamp{30, 5'000'000};
  chat.source_context = proto::ConversationSourceContext{"k", "/r", "/c", "main", std::nullopt, {}};
  rows.chats.push_back(chat);
  proto::Space space;
  space.id = "s";
  space.device_id = "dev-1";
  space.path = "/p";
  space.icon = proto::SpaceIcon{"x", std::nullopt, std::nullopt};
  space.created_at = base::Timestamp{-5, 0};
  rows.spaces.push_back(space);

  RegistryDoc reg = RegistryDoc::create("here");
  auto seeded = reg.seed_from_workspace(rows);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(*seeded, 3u);
  ASSERT_EQ(reg.pending().size(), 1u);
  const auto& ops = reg.pending()[0].ops;
  EXPECT_EQ(ops[0].hlc, "0000000000001-000000-migration");  // no times at all
  EXPECT_EQ(ops[1].hlc, "0000000000001-000000-migration");  // before 1970: raised to 1
  EXPECT_EQ(ops[2].hlc, "0000000030005-000000-migration");  // the last message time
  EXPECT_FALSE(ops[1].set->contains("icon"));
  EXPECT_FALSE(ops[2].set->contains("sourceContext"));
  EXPECT_FALSE(ops[2].set->contains("roomGen"));
  EXPECT_EQ(text_of(ops[0].set->at("cursorSdkEngineVersion")), R"("1.2")");

  // Rows written since, anywhere, win over the seeded ones.
  reg.set_local_only(true);
  RegistryDoc other = RegistryDoc::create("elsewhere");
  other.set_local_only(true);
  other.upsert_device(proto::Device{"dev-1", "renamed", "linux", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}});
  RegistryDoc fresh = RegistryDoc::create("new");
  fresh.set_local_only(true);
  fresh.apply_to_rows(row_to_seed_op(*other.stored_row("devices", "dev-1")));
  ASSERT_TRUE(fresh.seed_from_workspace(rows));
  EXPECT_EQ((*fresh.read_devices())[0].name, "renamed");
  EXPECT_EQ((*reg.read_chats())[0].last_seen_at, (base::Timestamp{20, 0}));
}

// A seeded chat row holds the keys and value forms seeded rows always held.
TEST(WorkspaceSeed, ChatsKeepTheirSeededForm) {
  proto::Chat c;
  c.id = "c";
  c.device_id = "dev-1";
  c.title = "Fix login";
  c.cwd = "/work/app";
  proto::ChatConfig config;
  config.model = "m2";
  c.config = config;
  c.created_at = base::Timestamp{10, 0};
  c.last_message_at = base::Timestamp{30, 5'000'000};
  c.harness_session_id = "s1";
  c.parent_chat_id = "top";
  c.child_kind = proto::ChildKind::Subagent;
  c.room_gen = 2;
  c.source_context = proto::ConversationSourceContext{"k", "/r", "/c", "main", std::nullopt, {}};
  c.sleep = proto::ChatSleep{base::Timestamp{40, 0}, base::Timestamp{35, 0}, std::nullopt};
  WorkspaceRows rows;
  rows.chats.push_back(c);
  RegistryDoc reg = RegistryDoc::create("here");
  ASSERT_TRUE(reg.seed_from_workspace(rows));
  const FieldMap want = fields({{"id", json_string(c.id)},
                                {"deviceId", json_string(c.device_id)},
                                {"title", json_opt_string(c.title)},
                                {"archived", json_bool(c.archived)},
                                {"cwd", json_opt_string(c.cwd)},
                                {"branch", json_opt_string(c.branch)},
                                {"checkoutId", json_opt_string(c.checkout_id)},
                                {"config", json_of(*c.config)},
                                {"lastMessagePreview", json_opt_string(c.last_message_preview)},
                                {"lastMessageAt", json_opt_ms(c.last_message_at)},
                                {"createdAt", json_ms(c.created_at)},
                                {"harnessSessionId", json_opt_string(c.harness_session_id)},
                                {"harnessSessionCwd", json_opt_string(c.harness_session_cwd)},
                                {"harnessSessionHarness", json_opt_string(c.harness_session_harness)},
                                {"spaceId", json_opt_string(c.space_id)},
                                {"parentChatId", json_opt_string(c.parent_chat_id)},
                                {"lastSeenAt", json_opt_ms(c.last_seen_at)},
                                {"childKind", json_of(*c.child_kind)}});
  EXPECT_EQ(json::to_text(*reg.pending()[0].ops[0].set), json::to_text(want));
}

TEST(WorkspaceSeed, CommitsRunsOf400) {
  WorkspaceRows rows;
  for (int i = 0; i < 401; ++i) {
    proto::Device d;
    d.id = "d" + std::to_string(i);
    rows.devices.push_back(d);
  }
  RegistryDoc reg = RegistryDoc::create("here");
  EXPECT_EQ(*reg.seed_from_workspace(rows), 401u);
  ASSERT_EQ(reg.pending().size(), 2u);
  EXPECT_EQ(reg.pending()[0].ops.size(), 400u);
  EXPECT_EQ(reg.pending()[1].ops.size(), 1u);
  EXPECT_EQ(*reg.seed_from_workspace({}), 0u);
}

TEST(WorkspaceSeed, StampTimesStayWithinThirteenDigits) {
  WorkspaceRows rows;
  proto::Device d;
  d.id = "far";
  d.last_seen_at = base::Timestamp{400'000'000'000, 0};  // year ~14,000: beyond 13 digits of ms
  rows.devices.push_back(d);
  RegistryDoc reg = RegistryDoc::create("here");
  ASSERT_TRUE(reg.seed_from_workspace(rows));
  EXPECT_EQ(reg.pending()[0].ops[0].hlc, "9999999999999-000000-migration");
}

}  // namespace
}  // namespace tavik::doc
