// The MCP side's engine client against a real headless engine with the
// mock agent, over its WebSocket: it connects with the agents' token (and a
// chat's grant), names the token file it read when refused, reconnects once
// after a restart, reads the engine's lists, resolves what an agent names,
// reads the harness and model catalogues, and delivers messages whose runs
// it follows to their end.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "async/run_on.hpp"
#include "engine/agent_side.hpp"
#include "engine/engine_process.hpp"
#include "json/json.hpp"
#include "mcp/catalogs.hpp"
#include "mcp/queueing.hpp"
#include "mcp/resolve.hpp"
#include "mcp/snapshots.hpp"
#include "mcp/tavik.hpp"
#include "mcp/transcript_follow.hpp"
#include "rpc/client.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::finish;
using testing::person_call;

using namespace std::chrono_literals;

using mcp::Origin;
using mcp::Tavik;
using tavik::testing::ScopedEnv;
using testing::rpc_call;
using testing::rpc_pause;

using tavik::testing::contains;

// A success becomes "<ok>", so a call that was meant to fail but went through shows up as a plain
// mismatch in the text comparisons below instead of being read as an error.
template <class T>
std::string failure_of(const mcp::TavikResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

class McpEngineClient : public testing::EngineProcessTest {
 protected:
  // Spelled as the client spells the address in its own failure texts, since the expected messages
  // are built from it.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
};

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

struct ConnectionSeen {
  // Filled by connect_all and compared by the test once that has finished. The two device fields
  // hold a bare id or, if the lookup failed, its failure text; local_id holds the whole JSON
  // reply.
  std::string plain_device, chat_device, chat_refusal, stale, missing, local_id;
};

// The environment overrides below are scoped to one block each, so a chat id or token file set for
// one client is gone before the next client is made. The paths are taken by value and live in the
// coroutine's frame; seen must outlive the task.
Task<void> connect_all(std::uint16_t port, std::filesystem::path data, std::filesystem::path stale_file,
                       std::filesystem::path empty_dir, ConnectionSeen* seen) {
  {
    // The chat whose agent connects below, made by the person: a grant acts
    // only while its chat exists.
    auto asking = person_call(port, data, "LocalDevice", "{}");
    const std::string local = co_await std::move(asking);
    auto device = json::parse(local);
    EXPECT_TRUE(device) << local;
    // gtest's ASSERT macros use a plain return, which a coroutine may not contain, so the tasks
    // here pair an EXPECT with their own co_return.
    if (!device) co_return;
    auto making = person_call(port, data, "Mutate",
                              R"({"op":"createChat","chatId":"c-agent","deviceId":")" +
                                  std::string(device.value()->find("deviceId")->as_string()) + R"("})");
    EXPECT_EQ(co_await std::move(making), R"({"ok":true})");
  }
  {
    // An agent without a chat presents the agents' secret itself.
    ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
    // The chat id is cleared and the origin left empty, so a TAVIK_CHAT_ID inherited from the
    // shell that runs the tests plays no part.
    auto tavik = Tavik::connecting(port, data, Origin{});
    auto asking = mcp::local_device_id(tavik);
    auto id = co_await std::move(asking);
    // A failed lookup leaves its text in the field, so the test's comparison fails and shows the
    // reason.
    seen->plain_device = id ? *id : failure_of(id);
  }
  {
    // A chat's agent proves its chat with the grant made from the secret,
    // and is served as that agent: the person's methods stay shut.
    ScopedEnv chat("TAVIK_CHAT_ID", "c-agent");
    // from_env has to run while the override above is in force, or the client would not present
    // itself as chat c-agent.
    auto tavik = Tavik::connecting(port, data, Origin::from_env());
    auto asking = mcp::local_device_id(tavik);
    auto id = co_await std::move(asking);
    seen->chat_device = id ? *id : failure_of(id);
    // The same client that was just served is now refused, so the refusal is about the method and
    // not about the connection. Were it let through, chat_refusal would read "<ok>" and the engine
    // would be gone for the blocks below.
    auto stopping = tavik.request("StopEngine", *json::parse("{}"));
    auto refused = co_await std::move(stopping);
    seen->chat_refusal = failure_of(refused);
  }
  {
    ScopedEnv file("TAVIK_IPC_TOKEN_FILE", stale_file.string());
    // The data directory is still the engine's own, so a refusal can only come from the token file
    // the variable points to.
    auto tavik = Tavik::connecting(port, data, Origin{});
    auto asking = tavik.request("LocalDevice", *json::parse("{}"));
    auto reply = co_await std::move(asking);
    seen->stale = failure_of(reply);
  }
  {
    ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
    // The test has cleared TAVIK_IPC_TOKEN_FILE and this directory is empty, so the client finds
    // no token file to read.
    auto tavik = Tavik::connecting(port, empty_dir, Origin{});
    auto asking = tavik.request("LocalDevice", *json::parse("{}"));
    auto reply = co_await std::move(asking);
    seen->missing = failure_of(reply);
  }
  // Asked last and as the person: the answer also shows that the engine still serves after the
  // refused StopEngine and the rejected tokens.
  auto info = co_await person_call(port, data, "LocalDevice", "{}");
  seen->local_id = info;
  co_return;
}

TEST_F(McpEngineClient, ConnectsWithTheAgentsTokenAndNamesTheFileItReadWhenRefused) {
  start({"headless"});
  // Without the variable the clients look in the data directory they are given; connect_all sets
  // it again for the stale case alone.
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  tavik::testing::TempDir other;
  const auto stale = other.path() / "stale-token";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before a client reads it.
  std::ofstream(stale) << "not-the-engines-token\n";
  const auto empty = other.path() / "empty";
  std::filesystem::create_directories(empty);

  ConnectionSeen seen;
  ASSERT_TRUE(finish(connect_all(port_, tmp_.path(), stale, empty, &seen)));
  // local_id is the whole reply, so the bare id is wrapped in the same JSON before comparing: an
  // id x must give {"deviceId":"x"}. A failure text in plain_device fails here too.
  EXPECT_EQ(R"({"deviceId":")" + seen.plain_device + R"("})", seen.local_id);
  EXPECT_EQ(seen.chat_device, seen.plain_device);
  // The method name comes twice: once as the prefix on a failed call, as with "ListHarnesses: " in
  // the catalogue test, and once inside the refusal's own sentence.
  EXPECT_EQ(seen.chat_refusal, "StopEngine: StopEngine isn't open to agents: only the person can do that, in Tavik");
  // The hint names the file this client read, not the person's token file.
  EXPECT_EQ(seen.stale, "no Tavik engine reachable at " + url() + " (transport: the engine on 127.0.0.1:" +
                            std::to_string(port_) + " rejected this client's IPC token (401) — it must match " +
                            stale.string() + " of the running engine) — is Tavik running?");
  // No token file was read here, so the text names none, unlike the stale case above.
  EXPECT_EQ(seen.missing, "no Tavik engine reachable at " + url() + " (transport: " + url() +
                              " rejected the IPC token (401 Unauthorized)) — is Tavik running?");
}

struct RestartSeen {
  std::string before, bound_after, bound_again;
};

// Both clients must answer once before the restart; otherwise the failures seen afterwards could
// come from a client that never worked.
Task<void> before_restart(Tavik dialled, Tavik bound, RestartSeen* seen) {
  auto asking = mcp::local_device_id(dialled);
  auto id = co_await std::move(asking);
  seen->before = id ? *id : failure_of(id);
  auto other = mcp::local_device_id(bound);
  auto also = co_await std::move(other);
  EXPECT_TRUE(also) << failure_of(also);
  co_return;
}

Task<void> after_restart(Tavik dialled, Tavik bound, RestartSeen* seen, std::string* after) {
  auto asking = mcp::local_device_id(dialled);
  auto id = co_await std::move(asking);
  *after = id ? *id : failure_of(id);
  // A client handed over whole cannot dial again.
  std::string* outs[] = {&seen->bound_after, &seen->bound_again};
  // Asked twice, because a client that dialled again after the first failure would succeed on the
  // second call.
  for (std::string* out : outs) {
    auto calling = bound.request("LocalDevice", *json::parse("{}"));
    auto reply = co_await std::move(calling);
    *out = failure_of(reply);
  }
  co_return;
}

Task<std::optional<Tavik>> person_bound(std::uint16_t port, std::filesystem::path data) {
  auto connecting = rpc::connect_engine(port, data);
  auto client = co_await std::move(connecting);
  // gtest evaluates the streamed text only when the check fails, so error() is not touched on a
  // good connection.
  EXPECT_TRUE(client) << client.error().display();
  if (!client) co_return std::nullopt;
  // The live connection is moved in, and neither port nor data directory goes with it, so this
  // client has nothing to dial again with. That is the contrast to Tavik::connecting.
  co_return Tavik::with_client(std::move(*client), Origin{});
}

TEST_F(McpEngineClient, ReconnectsOnceWhenTheEngineRestartedBetweenTwoCalls) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  Runtime* rt = &testing::agent_side_runtime();
  auto dialled = Tavik::connecting(port_, tmp_.path(), Origin{});
  // Run with block_on because the client itself is needed here, while finish is used for tasks
  // that hand their results back through pointers.
  std::optional<Tavik> made = rt->block_on(person_bound(port_, tmp_.path()));
  ASSERT_TRUE(made);
  Tavik bound = *made;
  RestartSeen seen;
  ASSERT_TRUE(finish(before_restart(dialled, bound, &seen)));
  ASSERT_FALSE(seen.before.empty());

  // The next engine listens on the same port with new tokens.
  ASSERT_TRUE(finish([](std::uint16_t port, std::filesystem::path data) -> Task<void> {
    auto stopping = person_call(port, data, "StopEngine", "{}");
    std::string stopped = co_await std::move(stopping);
    EXPECT_EQ(stopped, R"({"ok":true})");
    co_return;
  }(port_, tmp_.path())));
  // The old engine must be gone before the next one can listen on its port; exit code 0 also shows
  // that it stopped in order and did not crash.
  ASSERT_EQ(engine_->wait_exit(15s), 0) << engine_->output();
  // The dialled client keeps the port it was made with, so the new engine has to come up there.
  // This must be set before start, which launches the process.
  extra_env_["TAVIK_IPC_PORT"] = std::to_string(port_);
  start({"headless"});

  std::string after;
  ASSERT_TRUE(finish(after_restart(dialled, bound, &seen, &after)));
  // The same id shows that the call reached the new engine without a fresh client being made, and
  // that the device kept its identity over the restart.
  EXPECT_EQ(after, seen.before);
  // Both calls fail alike: the first failure did not make the bound client reconnect.
  EXPECT_EQ(seen.bound_after, "engine connection closed");
  EXPECT_EQ(seen.bound_again, "engine connection closed");
}

// ---------------------------------------------------------------------------
// Lists and resolution
// ---------------------------------------------------------------------------

struct Named {
  std::string query;
  std::string want;  // the id found, or the failure text
};

// The records are chosen to collide: three chat ids begin with "ab", two titles differ only in
// case, two paths contain "repo", and one project belongs to another device. The expected texts in
// the resolution test depend on these exact values.
Task<void> make_records(std::uint16_t port, std::filesystem::path data, std::string device) {
  const std::vector<std::string> calls = {
      R"({"op":"createChat","chatId":"ab12cd34ef","deviceId":")" + device + R"("})",
      R"({"op":"createChat","chatId":"ab12ff","deviceId":")" + device + R"("})",
      R"({"op":"createChat","chatId":"ab98765432","deviceId":")" + device + R"("})",
      R"({"op":"createChat","chatId":"zz-third","deviceId":")" + device + R"("})",
      R"({"op":"createChat","chatId":"cafe-chat","deviceId":")" + device + R"("})",
      R"({"op":"createChat","chatId":"twin-1","deviceId":")" + device + R"("})",
      R"({"op":"createChat","chatId":"twin-2","deviceId":")" + device + R"("})",
      R"({"op":"renameChat","chatId":"ab98765432","title":"  Fix login  "})",
      R"({"op":"renameChat","chatId":"zz-third","title":"AB"})",
      R"({"op":"renameChat","chatId":"cafe-chat","title":"Café"})",
      R"({"op":"renameChat","chatId":"twin-1","title":"Twin"})",
      R"({"op":"renameChat","chatId":"twin-2","title":"twin"})",
      R"({"op":"createSpace","spaceId":"s-repo","deviceId":")" + device + R"(","path":"/srv/repo"})",
      R"({"op":"createSpace","spaceId":"s-app","deviceId":")" + device + R"(","path":"/srv/app/","name":"App"})",
      R"({"op":"createSpace","spaceId":"s-old","deviceId":")" + device + R"(","path":"/home/me/repo-old"})",
      R"({"op":"createSpace","spaceId":"s-other","deviceId":"dev-other","path":"/elsewhere/tools"})",
  };
  // Awaited one after the other, since a rename needs the chat that an earlier call creates.
  for (const auto& params : calls) {
    auto calling = person_call(port, data, "Mutate", params);
    std::string reply = co_await std::move(calling);
    EXPECT_EQ(reply, R"({"ok":true})") << params;
  }
  co_return;
}

// The lists run parallel to the queries, one answer for each, and hold either the id found or the
// failure text. An entry of together reads "project@device", with "-" where no project was named.
struct Resolved {
  std::vector<std::string> chats, spaces;
  std::string device_name;
  std::vector<std::string> devices, together;
};

Task<void> resolve_all(Tavik tavik, std::vector<Named> chat_queries, std::vector<Named> space_queries,
                       Resolved* out) {
  // A failed lookup is pushed as well, so answer i stays next to query i.
  for (const auto& q : chat_queries) {
    auto resolving = mcp::resolve_chat(tavik, q.query);
    auto chat = co_await std::move(resolving);
    out->chats.push_back(chat ? chat->id : failure_of(chat));
  }
  // The project list is read once and the queries are then resolved against that copy, whereas
  // each chat query above goes through the client.
  auto reading = mcp::spaces(tavik);
  auto spaces = co_await std::move(reading);
  EXPECT_TRUE(spaces) << failure_of(spaces);
  if (!spaces) co_return;
  for (const auto& q : space_queries) {
    auto space = mcp::resolve_space_in(*spaces, q.query);
    out->spaces.push_back(space ? space->id : failure_of(space));
  }
  auto listing = mcp::devices(tavik);
  auto devices = co_await std::move(listing);
  // An empty list fails as well as an error, because front() below needs an element; for an empty
  // list the printed text is "<ok>".
  EXPECT_TRUE(devices && !devices->empty()) << failure_of(devices);
  if (!devices || devices->empty()) co_return;
  out->device_name = devices->front().name;
  std::string upper = out->device_name;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No device, a blank one, the real name in capitals with blanks around it, and an unknown name.
  // The first three must all come to this device; the quotes in the last show how the message
  // escapes them.
  const std::vector<std::optional<std::string>> named = {std::nullopt, "  ", "  " + upper + " ",
                                                         "no such \"box\""};
  for (const auto& d : named) {
    auto resolving = mcp::resolve_device(tavik, d);
    auto id = co_await std::move(resolving);
    out->devices.push_back(id ? *id : failure_of(id));
  }
  struct Pair {
    std::optional<std::string> project, device;
  };
  const std::string local = devices->front().id;
  // These cross a project that is absent, blank, local or on another device with a device that is
  // given or left out. The expected list in the test follows the same order.
  const Pair pairs[] = {
      {std::nullopt, std::nullopt},
      {std::nullopt, local},
      {"app", std::nullopt},
      {"s-app", local},
      {"s-other", local},
      {"tools", local},
      {"tools", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& p : pairs) {
    auto resolving = mcp::resolve_space(tavik, p.project, p.device);
    auto got = co_await std::move(resolving);
    // For example, project "app" without a device gives "s-app@" and the local id, while no
    // project at all gives "-@" and the local id.
    out->together.push_back(got ? (got->space ? got->space->id : "-") + std::string("@") + got->device_id
                                : failure_of(got));
  }
  co_return;
}

TEST_F(McpEngineClient, ResolvesTheChatsProjectsAndDevicesItIsGiven) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  Runtime* rt = &testing::agent_side_runtime();
  // The records to be made carry this device's id, so it is read first.
  const std::string reply = rt->block_on(person_call(port_, tmp_.path(), "LocalDevice", "{}"));
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed && (*parsed)->find("deviceId")) << reply;
  const std::string device((*parsed)->find("deviceId")->as_string());
  ASSERT_TRUE(finish(make_records(port_, tmp_.path(), device)));

  // An exact id or title wins over a prefix: "ab" starts three ids, yet finds zz-third through its
  // title "AB". "ab12" starts two ids and is refused, with ab12cd34ef cut to its first eight
  // characters. Only ASCII letters match across case, so "café" finds "Café" but "CAFÉ" does not.
  // Blanks and newlines at the ends are dropped before matching and from the message.
  const std::vector<Named> chats = {
      {"ab12cd34ef", "ab12cd34ef"},  // the whole id, though it also starts another
      {"ab12c", "ab12cd34ef"},
      {"ab", "zz-third"},  // several ids start so, one title is exactly it
      {"ab12", R"(2 chats start with "ab12"; be more specific: ab12cd34, ab12ff)"},
      {"fix login", "ab98765432"},
      {"café", "cafe-chat"},
      {"CAFÉ", R"(no chat matches "CAFÉ" (id, id prefix, or exact title); try list_chats)"},
      {"TWIN", R"(2 chats are titled "TWIN"; use an id: twin-1, twin-2)"},
      {"say \"hi\"\n", R"(no chat matches "say \"hi\"" (id, id prefix, or exact title); try list_chats)"},
      {"   ", "chat is required"},
  };
  // A slash at the end makes no difference on either side: "/srv/repo/" finds the stored
  // "/srv/repo", and "/srv/app" finds the stored "/srv/app/". "repo-o" is part of one path and so
  // finds it, while "srv" is part of two and is refused with both candidates.
  const std::vector<Named> spaces = {
      {"s-app", "s-app"},
      {"/srv/repo/", "s-repo"},
      {"/srv/app", "s-app"},
      {"APP", "s-app"},
      {"repo", "s-repo"},  // a name beats the paths that contain it
      {"repo-o", "s-old"},
      // Candidates in the engine's order.
      {"srv", "2 projects match \"srv\"; use an id: /srv/app/ (id s-app, device " + device +
                  "), /srv/repo (id s-repo, device " + device + ")"},
      {"nothing", R"(no project matches "nothing" (id, path, or name); try list_projects)"},
      {"", "project is required"},
      // Separators alone would be contained in every path.
      {"/", R"(no project matches "/" (id, path, or name); try list_projects)"},
  };
  auto tavik = Tavik::connecting(port_, tmp_.path(), Origin{});
  Resolved got;
  ASSERT_TRUE(finish(resolve_all(tavik, chats, spaces, &got)));
  // resolve_all can return early after a failed EXPECT and leave a list short, so the size is
  // asserted before indexing.
  ASSERT_EQ(got.chats.size(), chats.size());
  for (std::size_t i = 0; i < chats.size(); ++i) EXPECT_EQ(got.chats[i], chats[i].want) << chats[i].query;
  ASSERT_EQ(got.spaces.size(), spaces.size());
  for (std::size_t i = 0; i < spaces.size(); ++i) EXPECT_EQ(got.spaces[i], spaces[i].want) << spaces[i].query;

  ASSERT_EQ(got.devices.size(), 4u);
  EXPECT_EQ(got.devices[0], device);
  EXPECT_EQ(got.devices[1], device);
  // The query was built from the first device in the list, so this also requires that the engine
  // lists its own device first.
  EXPECT_EQ(got.devices[2], device) << got.device_name;
  EXPECT_EQ(got.devices[3],
            R"(no device matches "no such \"box\""; known: )" + got.device_name + " (" + device + ")");
  // An id is found whatever its device, so s-other with the local device is refused by naming its
  // owner. A name or path is looked for among the given device's projects, so "tools" finds
  // nothing there. Without a device, "tools" is found and the answer carries the project's own
  // device, dev-other. A blank project is an error and does not count as left out.
  const std::vector<std::string> together = {
      "-@" + device,
      "-@" + device,
      "s-app@" + device,
      "s-app@" + device,
      "project s-other belongs to device dev-other, not device " + device,
      R"(no project matches "tools" (id, path, or name); try list_projects)",
      "s-other@dev-other",
      "project is required",
  };
  EXPECT_EQ(got.together, together);
}

// ---------------------------------------------------------------------------
// Catalogues
// ---------------------------------------------------------------------------

struct Catalogues {
  std::vector<mcp::HarnessInfo> harnesses;
  std::vector<proto::Model> models;
  std::string elsewhere, models_elsewhere;
};

// The first two reads leave the device out and so ask this one; the last two name a device the
// engine does not know, to get the failure texts.
Task<void> read_catalogues(Tavik tavik, Catalogues* out) {
  auto listing = mcp::harnesses(tavik, std::nullopt);
  auto harnesses = co_await std::move(listing);
  EXPECT_TRUE(harnesses) << failure_of(harnesses);
  if (harnesses) out->harnesses = *harnesses;
  auto asking = mcp::models(tavik, proto::HarnessId::Mock, std::nullopt);
  auto models = co_await std::move(asking);
  EXPECT_TRUE(models) << failure_of(models);
  if (models) out->models = *models;
  auto remote = mcp::harnesses(tavik, std::string("dev-gone"));
  auto failed = co_await std::move(remote);
  out->elsewhere = failure_of(failed);
  auto remote_models = mcp::models(tavik, proto::HarnessId::Mock, std::string("dev-gone"));
  auto failed_models = co_await std::move(remote_models);
  out->models_elsewhere = failure_of(failed_models);
  co_return;
}

TEST_F(McpEngineClient, ReadsTheDevicesHarnessesWithTheirSignedInMarksAndModels) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  auto tavik = Tavik::connecting(port_, tmp_.path(), Origin{});
  Catalogues got;
  ASSERT_TRUE(finish(read_catalogues(tavik, &got)));
  ASSERT_FALSE(got.harnesses.empty());
  bool mock = false;
  for (const auto& h : got.harnesses) {
    // The accounts were read: every harness carries a mark.
    EXPECT_TRUE(h.has_active_account.has_value()) << h.name;
    // The mock may stand anywhere in the list, so the loop runs on to check the remaining marks
    // too.
    mock = mock || h.id == proto::HarnessId::Mock;
  }
  EXPECT_TRUE(mock);
  EXPECT_FALSE(got.models.empty());
  // Only the beginning is compared: which catalogue, which device and which method failed. The
  // rest is the reason, printed if the check fails.
  EXPECT_TRUE(got.elsewhere.starts_with("harness catalog on device dev-gone: ListHarnesses: ")) << got.elsewhere;
  EXPECT_TRUE(got.models_elsewhere.starts_with("model catalog on device dev-gone: ListModels: "))
      << got.models_elsewhere;
}

// ---------------------------------------------------------------------------
// Delivery and transcripts
// ---------------------------------------------------------------------------

struct Delivered {
  // run_message and queue_message are the ids that deliver_message returns beside its reply; the
  // replies are kept as JSON text so that the test can compare their exact fields.
  std::string run_message, run_reply, refusals;
  std::string followed;  // the transcript once the run's answer is complete
  std::string local_view, replica_view;
  std::uint64_t local_total = 0;
  std::string queue_message, queue_reply, auto_reply;
};

std::string entries_text(const std::vector<doc::SessionMessageEntry>& entries) {
  return json::to_text(entries);
}

// The chat once the engine's chat list shows it (the list is published a
// moment after the chat is made); none after about ten seconds.
Task<std::optional<proto::Chat>> chat_named(Tavik tavik, std::string id) {
  // There is no pause before the first attempt, so 200 attempts wait 199 times 50 ms, about 9.95
  // seconds, plus the time of the calls.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (attempt > 0) {
      auto pausing = rpc_pause(50ms);
      co_await std::move(pausing);
    }
    auto reading = mcp::chats(tavik);
    auto chats = co_await std::move(reading);
    EXPECT_TRUE(chats) << failure_of(chats);
    // A failed read ends the wait at once; only a list that lacks the chat is worth asking for
    // again.
    if (!chats) co_return std::nullopt;
    for (const auto& c : *chats)
      if (c.id == id) co_return c;
  }
  co_return std::nullopt;
}

// The order matters: the refusals come before any message exists, the two window reads wait until
// the run has ended so that they can be equal, and the queued message goes last so that it cannot
// disturb them.
Task<void> deliver_and_follow(Tavik tavik, std::uint16_t port, std::filesystem::path data, std::string cwd,
                              Delivered* out) {
  auto local_asking = mcp::local_device_id(tavik);
  auto local = co_await std::move(local_asking);
  EXPECT_TRUE(local) << failure_of(local);
  if (!local) co_return;
  auto creating = person_call(port, data, "Mutate",
                              R"({"op":"createChat","chatId":"run-chat","deviceId":")" + *local + R"(","cwd":")" +
                                  cwd + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})");
  std::string created = co_await std::move(creating);
  EXPECT_EQ(created, R"({"ok":true})");
  auto finding = chat_named(tavik, "run-chat");
  std::optional<proto::Chat> chat = co_await std::move(finding);
  EXPECT_TRUE(chat);
  if (!chat) co_return;

  // Refusals send nothing.
  proto::Chat bare = *chat;
  // This changes the copy alone; the engine's chat keeps its mock harness for the real send below.
  bare.config.reset();
  // Two causes, one each: a chat without a config under a valid mode, and a good chat under
  // "Auto", which is refused because mode names are matched by exact case.
  const std::vector<std::pair<proto::Chat*, std::string>> refused_sends = {{&bare, "run"}, {&*chat, "Auto"}};
  for (const auto& send : refused_sends) {
    auto refusing = mcp::deliver_message(tavik, *send.first, "hello", {}, send.second, std::nullopt, std::nullopt);
    auto refused = co_await std::move(refusing);
    // A send that went through would add "<ok>" and break the test's comparison.
    out->refusals += failure_of(refused) + "\n";
  }

  auto sending = mcp::deliver_message(tavik, *chat, "Say something", {}, "run", std::nullopt, std::nullopt);
  auto sent = co_await std::move(sending);
  EXPECT_TRUE(sent) << failure_of(sent);
  if (!sent) co_return;
  out->run_message = sent->first;
  out->run_reply = json::to_text(sent->second);

  // Followed toward the host, named even though it is this device.
  auto opening = mcp::follow(tavik, chat->id, chat->device_id, mcp::TranscriptWindow{500, 0, std::nullopt});
  auto opened = co_await std::move(opening);
  EXPECT_TRUE(opened) << failure_of(opened);
  if (!opened) co_return;
  mcp::TranscriptFollow follow = std::move(*opened);
  for (int step = 0; step < 2000; ++step) {
    auto reading = mcp::read_transcript(follow);
    // The limit adds an outer layer to the result: an empty read means no frame came within 20
    // seconds, and an error inside it means the read itself failed. The check below tells them
    // apart in its text.
    auto bounded = async::within(std::move(reading), 20s);
    auto read = co_await std::move(bounded);
    EXPECT_TRUE(read && *read) << (read ? failure_of(*read) : "no frame within 20 s");
    if (!read || !*read) co_return;
    // Overwritten at each frame, so after an early return the test still prints the last state
    // seen.
    out->followed = entries_text(follow.view().entries);
    // The answer's text can appear while it is still streaming, and a complete entry may be the
    // person's own message, so the loop also waits until no entry is streaming.
    if (contains(out->followed, "Mock harness reporting in.") && contains(out->followed, R"("status":"complete")") &&
        !contains(out->followed, R"("status":"streaming")"))
      break;
  }

  auto here = mcp::window_of(tavik, *chat, mcp::TranscriptWindow{1, 0, std::nullopt});
  auto view = co_await std::move(here);
  EXPECT_TRUE(view) << failure_of(view);
  if (view) {
    out->local_view = entries_text(view->entries);
    out->local_total = view->total;
  }
  // A chat said to live on a device no engine knows is read from the local
  // replica.
  proto::Chat elsewhere = *chat;
  // Again only the copy is changed, so window_of takes the chat for one hosted elsewhere while the
  // engine's record stays as it is.
  elsewhere.device_id = "dev-gone";
  auto there = mcp::window_of(tavik, elsewhere, mcp::TranscriptWindow{1, 0, std::nullopt});
  auto replica = co_await std::move(there);
  EXPECT_TRUE(replica) << failure_of(replica);
  if (replica) out->replica_view = entries_text(replica->entries);

  // The run is over by now, yet in this mode the message is held and not run at once; the reply
  // still reports the chat as idle.
  auto queueing = mcp::deliver_message(tavik, *chat, "Later, please", {}, "queue", std::nullopt, std::nullopt);
  auto queued = co_await std::move(queueing);
  EXPECT_TRUE(queued) << failure_of(queued);
  if (queued) {
    out->queue_message = queued->first;
    out->queue_reply = json::to_text(queued->second);
  }
  co_return;
}

TEST_F(McpEngineClient, DeliversAMessageAndFollowsItsRunToTheEnd) {
  start({"headless"});
  ScopedEnv file("TAVIK_IPC_TOKEN_FILE", nullptr);
  ScopedEnv chat("TAVIK_CHAT_ID", nullptr);
  // Installed before the task starts, so that the fallback messages logged while it runs are
  // caught.
  tavik::testing::LogCapture logs;
  // The run works in this directory, so it belongs to the test body and outlasts the task.
  tavik::testing::TempDir cwd;
  auto tavik = Tavik::connecting(port_, tmp_.path(), Origin{});
  Delivered got;
  ASSERT_TRUE(finish(deliver_and_follow(tavik, port_, tmp_.path(), cwd.path().string(), &got), 120s));

  EXPECT_EQ(got.refusals,
            "no harness is available on this device (see list_harnesses)\n"
            "unknown mode \"Auto\"; expected auto, run, steer, or queue\n");
  // A run: the message id made here, which the reply names too.
  EXPECT_EQ(got.run_message.size(), 36u);
  // The id is made during the send and cannot be written out beforehand, so the fixed beginning
  // and end are checked first and the id is then matched against the returned one.
  EXPECT_TRUE(got.run_reply.starts_with(R"({"delivery":"run","id":")")) << got.run_reply;
  EXPECT_TRUE(got.run_reply.ends_with(R"(","chatStatusAtSend":"idle"})")) << got.run_reply;
  EXPECT_TRUE(contains(got.run_reply, R"("id":")" + got.run_message + "\"")) << got.run_reply;
  EXPECT_TRUE(contains(got.followed, "Say something")) << got.followed;
  EXPECT_TRUE(contains(got.followed, "Mock harness reporting in.")) << got.followed;

  // The newest entry, read here and from the replica alike.
  EXPECT_TRUE(contains(got.local_view, "Mock harness reporting in.")) << got.local_view;
  // The total counts the whole transcript, not the window: one entry was asked for, but at least
  // the message and its answer exist.
  EXPECT_GE(got.local_total, 2u);
  EXPECT_EQ(got.replica_view, got.local_view);
  // Whether the unknown host fails or merely takes too long depends on timing, so either message
  // counts. The sum must be exactly one: the read for dev-gone fell back, and the read for this
  // device did not.
  std::size_t fallbacks = logs.with_message("host transcript unavailable; reading the local replica").size() +
                          logs.with_message("host transcript slow; reading the local replica").size();
  EXPECT_EQ(fallbacks, 1u);

  // A held message: its id is the engine's, in both places.
  EXPECT_FALSE(got.queue_message.empty());
  EXPECT_EQ(got.queue_reply,
            R"({"delivery":"queue","id":")" + got.queue_message + R"(","chatStatusAtSend":"idle"})");
}

}  // namespace
}  // namespace tavik::engine
