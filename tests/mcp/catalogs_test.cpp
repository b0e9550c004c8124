/*
 * Runs the harness and model listings against a scripted engine and checks both what comes back
 * and which requests were sent. Two coroutines await a listing and flatten it, or its error, into
 * one string, so each check is a single comparison on the result of `rt.run`. Answers are scripted
 * by method name before a run, and the engine's recorded calls are read after it. The last test
 * needs no engine: it hands lists built in place to `default_harness`.
 */
#include "mcp/catalogs.hpp"

#include <gtest/gtest.h>

#include "mcp_support.hpp"
#include "scripted_engine.hpp"

namespace tavik::mcp {
namespace {

using namespace testing;

// "id:installed:steering:enabled:signed-in;" per harness, or the failure.
rpc::Task<std::string> harnesses_text(Tavik tavik, std::optional<std::string> device) {
  // `tavik` and `device` are by-value parameters, so they live in this coroutine's frame until the
  // awaited listing is done.
  auto listing = harnesses(tavik, std::move(device));
  auto list = co_await std::move(listing);
  if (!list) co_return list.error().display();
  std::string out;
  for (const auto& h : *list) {
    // JSON text keeps its quotes, which is why ids and steering modes appear quoted in the
    // expected strings.
    const std::string steering = json::to_text(h.steering_mode);
    // Both optional marks have three states: "-" means `enabled` was not reported, "?" that the
    // sign-in state is unknown, which differs from "signed-out".
    out += json::to_text(h.id) + ":" + (h.installed ? "installed" : "missing") + ":" + steering + ":" +
           (h.enabled ? (*h.enabled ? "on" : "off") : "-") + ":" +
           (h.has_active_account ? (*h.has_active_account ? "signed-in" : "signed-out") : "?") + ";";
  }
  co_return out;
}

// Joins the ids in list order; an empty list gives an empty string, while a failure gives its
// message.
rpc::Task<std::string> models_text(Tavik tavik, std::optional<std::string> device) {
  auto listing = models(tavik, proto::HarnessId::Codex, std::move(device));
  auto list = co_await std::move(listing);
  if (!list) co_return list.error().display();
  std::string out;
  for (const auto& m : *list) out += m.id + ";";
  co_return out;
}

// Each entry leaves something out to exercise the defaults: codex has no `installed` and reads as
// installed, its null `enabled` reads as not reported, and mock has no `steeringMode` and reads as
// "turn-boundary".
constexpr std::string_view kHarnesses =
    R"([{"id":"codex","name":"Codex","steeringMode":"step-boundary","enabled":null},)"
    R"({"id":"mock","name":"Mock","installed":false,"enabled":false}])";

std::string account(std::string harness, bool active) {
  return R"({"id":"a-)" + harness + R"(","harness":")" + harness + R"(","email":null,"planLabel":null,"active":)" +
         (active ? "true" : "false") + "}";
}

TEST(Catalogs, HarnessesCarryTheirSignedInMarksWhenTheAccountsRead) {
  struct Case {
    std::string accounts;  // empty: the engine does not know the method
    std::string want;
  };
  // Accounts that read but hold no entry for a harness mean signed out. An unanswered method or a
  // misshapen reply leaves the mark unknown, and the harnesses are still listed.
  const Case cases[] = {
      {R"({"accounts":[)" + account("codex", true) + "," + account("mock", false) + R"(],"warnings":[]})",
       R"("codex":installed:"step-boundary":-:signed-in;"mock":missing:"turn-boundary":off:signed-out;)"},
      {R"({"accounts":[],"warnings":[]})",
       R"("codex":installed:"step-boundary":-:signed-out;"mock":missing:"turn-boundary":off:signed-out;)"},
      {"", R"("codex":installed:"step-boundary":-:?;"mock":missing:"turn-boundary":off:?;)"},
      {R"({"accounts":7})", R"("codex":installed:"step-boundary":-:?;"mock":missing:"turn-boundary":off:?;)"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    // A fresh engine per case, so the calls counted below belong to this case alone.
    auto engine = std::make_shared<ScriptedEngine>();
    engine->answer("ListHarnesses", std::string(kHarnesses));
    if (!c.accounts.empty()) engine->answer("ListAgentAccounts", c.accounts);
    EXPECT_EQ(rt.run(harnesses_text(tavik_over(rt.executor(), engine), std::nullopt)), c.want) << c.accounts;
    auto calls = engine->calls();
    // The accounts are asked for after the harnesses, in every case, and with no device named both
    // requests carry empty parameters.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"ListHarnesses", "{}"}));
    EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"ListAgentAccounts", "{}"}));
  }
}

TEST(Catalogs, FailuresNameTheDevice) {
  Runtime rt;
  auto engine = std::make_shared<ScriptedEngine>();
  // The third argument scripts a failure, whose text must come out behind the device and method
  // names.
  engine->answer("ListHarnesses", "", "device dev-2 is offline");
  engine->answer("ListModels", "", "device dev-2 is offline");
  EXPECT_EQ(rt.run(harnesses_text(tavik_over(rt.executor(), engine), std::string("dev-2"))),
            "harness catalog on device dev-2: ListHarnesses: device dev-2 is offline");
  EXPECT_EQ(rt.run(models_text(tavik_over(rt.executor(), engine), std::string("dev-2"))),
            "model catalog on device dev-2: ListModels: device dev-2 is offline");
  auto calls = engine->calls();
  // One call per listing: once `ListHarnesses` fails, the accounts are not asked for.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, R"({"targetDeviceId":"dev-2"})");
  EXPECT_EQ(calls[1].second, R"({"harness":"codex","force":false,"targetDeviceId":"dev-2"})");

  auto unnamed = std::make_shared<ScriptedEngine>();
  // This entry lacks `name`, and the models reply below is an object where a list is expected.
  // With no device given, the message says `local`.
  unnamed->answer("ListHarnesses", R"([{"id":"codex"}])");
  unnamed->answer("ListModels", R"({"models":[]})");
  EXPECT_EQ(rt.run(harnesses_text(tavik_over(rt.executor(), unnamed), std::nullopt)),
            "ListHarnesses: unexpected catalog on device local: missing field `name`");
  // The prefix is 48 characters long; cutting there leaves the reader's own wording after it
  // unchecked.
  EXPECT_EQ(rt.run(models_text(tavik_over(rt.executor(), unnamed), std::nullopt)).substr(0, 48),
            "ListModels: unexpected catalog on device local: ");
  // Nothing more is asked once the catalogue is unreadable.
  EXPECT_EQ(unnamed->calls().size(), 2u);
}

TEST(Catalogs, ModelsAreListedInTheEnginesOrder) {
  Runtime rt;
  auto engine = std::make_shared<ScriptedEngine>();
  // The ids arrive in descending order, so a listing that sorted them would give "m1;m2;" and
  // fail.
  engine->answer("ListModels", R"([{"id":"m2","label":"Two"},{"id":"m1","label":"One"}])");
  EXPECT_EQ(rt.run(models_text(tavik_over(rt.executor(), engine), std::nullopt)), "m2;m1;");
  // Without a device the `targetDeviceId` key is left out rather than sent as null.
  EXPECT_EQ(engine->calls().at(0).second, R"({"harness":"codex","force":false})");
  auto empty = std::make_shared<ScriptedEngine>();
  empty->answer("ListModels", "[]");
  EXPECT_EQ(rt.run(models_text(tavik_over(rt.executor(), empty), std::nullopt)), "");
}

// The harness nobody named: the first Codex entry that is installed and not
// switched off, never the mock.
TEST(DefaultHarness, TakesTheFirstUsableCodexEntry) {
  using proto::HarnessId;
  // Sets just the three fields these cases vary; the rest keep their defaults.
  auto entry = [](HarnessId id, bool installed, std::optional<bool> enabled) {
    HarnessInfo h;
    h.id = id;
    h.installed = installed;
    h.enabled = enabled;
    return h;
  };
  const std::string none = "no harness is available on this device (see list_harnesses)";
  struct Case {
    const char* what;
    std::vector<HarnessInfo> list;
    // An unreported `enabled` does not rule an entry out, an explicit false does, and the search
    // goes on past an unusable codex entry to a later one.
    std::string expected;  // "codex" or the failure
  } cases[] = {
      {"empty list", {}, none},
      {"codex, enabled not reported", {entry(HarnessId::Codex, true, std::nullopt)}, "codex"},
      {"codex switched off, mock ready",
       {entry(HarnessId::Codex, true, false), entry(HarnessId::Mock, true, true)}, none},
      {"codex not installed", {entry(HarnessId::Codex, false, true)}, none},
      {"a later codex entry qualifies",
       {entry(HarnessId::Codex, true, false), entry(HarnessId::Codex, true, true)}, "codex"},
  };
  for (const auto& c : cases) {
    const auto chosen = default_harness(c.list);
    EXPECT_EQ(chosen ? std::string("codex") : chosen.error(), c.expected) << c.what;
    // The comparison above prints "codex" for whatever was chosen, so the id itself is checked
    // here.
    if (chosen) { EXPECT_EQ(*chosen, HarnessId::Codex) << c.what; }
  }
}

}  // namespace
}  // namespace tavik::mcp
