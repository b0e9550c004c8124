// A person's message run by the real Codex agent (CODEX_EXECUTABLE) through
// a whole engine, against a model provider of our own on a loopback socket.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/doc_host/doc_host.hpp"
#include "engine/method_fixture.hpp"
#include "engine/sessions/sessions.hpp"
#include "harness/codex/app_server.hpp"
#include "harness/codex/catalog.hpp"
#include "support/eventually.hpp"
#include "support/model_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

using testing::MethodFixture;
using tavik::testing::ScopedEnv;

// Drives two messages through a whole engine and the agent executable, and checks that the second
// turn lands in the run the first one left behind. SetUp prepares the environment, then the
// provider, then the process-wide provider setting, and builds the engine last. The helpers act
// through the engine's RPC methods by name and read back two things: the chat's transcript and its
// session row. Turns run in the background, so each result is polled for.
class SessionsCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("CODEX_EXECUTABLE");
    // A skip in SetUp returns from it and keeps the test body from running, so nothing reaches
    // engine_ while it is still empty.
    if (!exe || !std::filesystem::exists(exe)) GTEST_SKIP() << "CODEX_EXECUTABLE is not set or missing";
    // Set before the provider's and the engine's threads start: the engine
    // reads its environment whenever it starts a child.
    std::filesystem::create_directories(home_.path() / "codex-home");
    codex_home_.emplace("CODEX_HOME", (home_.path() / "codex-home").string());
    provider_.start();
    // The echo command prints its argument, so the token it yields is test-token, the value the
    // test later expects after "Bearer".
    harness::codex::use_provider(provider_.base_url(), "/bin/echo", {"test-token"});
    // The setting is shared by the process. Comparing the texts in force with those for this
    // provider shows whether this call took effect; otherwise the agent would talk to some other
    // address.
    if (harness::codex::provider_overrides() !=
        harness::codex::provider_override_texts(provider_.base_url(), "/bin/echo", {"test-token"}))
      GTEST_SKIP() << "another provider was set in this process first (each test runs alone under ctest)";
    std::filesystem::create_directories(work());
    engine_.emplace();
  }

  std::filesystem::path work() const { return home_.path() / "work"; }
  MethodFixture& engine() { return *engine_; }
  SessionsEngine& sessions() { return *engine().services().sessions; }

  // The JSON is joined from raw strings, so ids and paths must hold no quotes or backslashes. A
  // failed ASSERT leaves only this helper, not the calling test.
  void create_chat(std::string_view id) {
    const std::string model = harness::codex::catalog_models().front().id;
    const std::string params = R"({"op":"createChat","chatId":")" + std::string(id) + R"(","deviceId":")" +
                               engine().services().device_id + R"(","cwd":")" + work().string() +
                               R"(","config":{"harness":"codex","model":")" + model +
                               R"(","reasoning":"low","sandbox":"workspace-write"}})";
    ASSERT_EQ(engine().call("Mutate", params), R"({"ok":true})") << params;
  }
  void queue(std::string_view chat, std::string_view text) {
    auto reply = engine().call("QueueMessage", R"({"chatId":")" + std::string(chat) + R"(","text":")" +
                                                   std::string(text) + R"("})");
    // This is a plain substring search: the word "error" anywhere in the reply fails it.
    ASSERT_EQ(reply.find("error"), std::string::npos) << reply;
  }
  // The assistant text of the transcript, all entries joined.
  std::string answers(std::string_view chat) {
    // A document that does not open gives empty text, which a polling caller takes as "not yet".
    auto handle = engine().services().chat_docs->open_local(chat);
    if (!handle) return {};
    std::string text;
    for (const auto& e : (*handle)->doc()->read_entries()) {
      if (e.role != doc::MessageRole::Assistant) continue;
      for (const auto& part : e.parts)
        if (const auto* t = std::get_if<doc::MessagePart::Text>(&part.value)) text += t->text;
    }
    return text;
  }
  // A chat without a session row is not idle, so a wait cannot end before the session exists.
  bool idle(std::string_view chat) {
    auto row = sessions().session_status(chat);
    return row && row->status == proto::SessionStatus::Idle;
  }

  // Members are destroyed in reverse order, so the folder goes last, after the engine that works
  // in it.
  tavik::testing::TempDir home_;
  std::optional<ScopedEnv> codex_home_;  // outlives the provider and the engine
  tavik::testing::ModelProvider provider_;
  std::optional<MethodFixture> engine_;
};

TEST_F(SessionsCodex, AMessageRunsOnCodexAndTheNextOneReusesItsParkedSession) {
  create_chat("c1");
  queue("c1", "say hello");
  // Both halves are needed: the text can be there before the turn has ended, and the chat can be
  // idle before it has begun.
  ASSERT_TRUE(eventually([&] {
    return answers("c1").find("Hello from mock provider. You said: say hello") != std::string::npos && idle("c1");
  })) << answers("c1");
  // Codex keeps its session between turns: the run stays, parked.
  ASSERT_TRUE(sessions().has_run("c1"));
  const std::string run_id = sessions().runs().run("c1")->run_id;
  EXPECT_TRUE(sessions().harness_session("c1").has_value());

  queue("c1", "say more");
  // The joined text still holds the first answer, so the search is for the new prompt.
  ASSERT_TRUE(eventually([&] {
    return answers("c1").find("You said: say more") != std::string::npos && idle("c1");
  })) << answers("c1");
  ASSERT_TRUE(sessions().has_run("c1"));
  // An equal id shows the second turn ran in the parked run and not in a fresh one.
  EXPECT_EQ(sessions().runs().run("c1")->run_id, run_id);
  EXPECT_EQ(provider_.requests_to("/responses").front().authorization, "Bearer test-token");

  // Deleting the chat ends its run, and the agent process with it.
  ASSERT_EQ(engine().call("Mutate", R"({"op":"deleteChat","chatId":"c1"})"), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return !sessions().has_run("c1"); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tavik::engine
