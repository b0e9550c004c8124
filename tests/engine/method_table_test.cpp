/*
 * Checks the method table that engine_methods() builds, and how a MethodDispatcher answers from a
 * table. The table tests ask for names, traits, facts and lanes directly and need no runtime. The
 * dispatcher test goes through Fixture, which fills a small table of its own, hands it to a
 * dispatcher and blocks on each call, so replies and errors compare as plain strings. Fixture owns
 * the services the dispatcher reaches, which lets the test drop them between calls.
 */
#include "engine/methods/method_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/assembly/engine_core.hpp"
#include "engine/methods/dispatcher.hpp"
#include "engine/methods/rows.hpp"
#include "engine/core/runtime.hpp"
#include "json/json.hpp"

namespace tavik::engine {
namespace {

// The text must be valid JSON, since the parse result is dereferenced unchecked.
json::Value value(std::string_view text) { return *json::parse(text); }

TEST(MethodTable, AgentsReachTheirMethodsOnly) {
  const MethodTable table = engine_methods();
  std::vector<std::string> open;
  for (std::string_view name : table.names())
    if (table.traits(name).open_to_agents) open.emplace_back(name);
  // Compared element by element in the order names() gives, so a method newly opened to agents
  // goes in at its alphabetical place.
  const std::vector<std::string> want = {
      "AwaitBackground", "DeviceStats",       "EngineInfo",       "ListAgentAccounts", "ListBackgroundCommands",
      "ListHarnesses",   "ListModels",        "LocalDevice",      "Mutate",            "PublishImage",
      "PublishVisual",   "QueueCommand",      "QueueMessage",     "ReadCommandOutput", "RunCommand",
      "StopCommand",     "WatchChats",        "WatchDevices",     "WatchDocMessages",  "WatchSessions",
      "WatchSpaces"};
  EXPECT_EQ(open, want);
  // Names match exactly; an unknown name is the person's.
  EXPECT_FALSE(table.traits("mutate").open_to_agents);
  EXPECT_FALSE(table.traits("AccessToken").open_to_agents);
  EXPECT_FALSE(table.traits("").open_to_agents);

  // Comparing with a bool checks both directions: a listed method that loses its mark fails, and
  // so does any other method that gains it.
  for (std::string_view name : table.names()) {
    const bool own_chat = name == "PublishImage" || name == "PublishVisual" || name == "AwaitBackground";
    EXPECT_EQ(table.find(name)->facts.calling_chat, own_chat) << name;
    EXPECT_EQ(table.traits(name).announces_stream, name == "WatchCheckoutChangeRequest") << name;
  }
}

TEST(MethodTable, TerminalWritesKeepTheirOrderPerTerminal) {
  const MethodTable table = engine_methods();
  struct Case {
    std::string_view method;
    std::string_view params;
    // nullopt means the request has no lane, while an empty string is a lane. The method decides
    // first: QueueMessage gets nullopt even with a good terminalId, but WriteTerminal with the
    // number 5 as its id gets "".
    std::optional<std::string> lane;
  };
  const Case cases[] = {
      {"WriteTerminal", R"({"terminalId":"t"})", "t"},
      {"ResizeTerminal", R"({"terminalId":"t"})", "t"},
      // Without a usable id the request still keeps order, in the unnamed lane.
      {"WriteTerminal", R"({"terminalId":5})", ""},
      {"WriteTerminal", "[]", ""},
      {"QueueMessage", R"({"terminalId":"t"})", std::nullopt},
      {"Unknown", R"({"terminalId":"t"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table.lane(c.method, *value(c.params)), c.lane) << c.method << c.params;
}

struct Greeting {
  std::string name;
  std::uint32_t times = 1;
  // Only `times` may be missing: {"name":"ann"} reads as times 1, and the reply writes that 1 out.
  // A missing `name` is refused.
  static constexpr auto json = json::record<Greeting>("Greeting", json::field<&Greeting::name>("name"),
                                                      json::field<&Greeting::times>("times", json::defaulted));
};

// A dispatcher over one typed row, one declared row and one that waits for
// the services.
struct Fixture {
  // Declared before the dispatcher, so it is destroyed after it.
  std::unique_ptr<Runtime> rt = Runtime::create(1).value();
  std::shared_ptr<Services> services = std::make_shared<Services>();
  std::shared_ptr<MethodDispatcher> dispatcher;
  std::vector<std::string> seen;

  Fixture() {
    MethodTable table;
    // before_boot lets this row answer even when the services are gone.
    table.add({"Greet", {.before_boot = true},
               handler<Greeting>([](MethodCall, Greeting g) -> rpc::Task<rpc::RpcResult<Greeting>> {
                 g.name = "hello " + g.name;
                 co_return g;
               })});
    // A row without a handler: calling it gives the same error as a name the table lacks.
    table.add({"Later", {}, {}});
    // Not marked before_boot, so it needs the services. NoParams accepts whatever is sent, even
    // [1].
    table.add({"Device", {},
               handler<NoParams>([](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<json::Value>> {
                 co_return json::to_value(call.services->device_id);
               })});
    services->device_id = "dev-1";
    dispatcher = std::make_shared<MethodDispatcher>(std::make_shared<const MethodTable>(std::move(table)),
                                                    services_ready(services),
                                                    std::make_shared<const EngineInfo>(),
                                                    [this](std::string_view m) { seen.emplace_back(m); });
  }

  // Meant for methods that give a single value: std::get throws if the reply holds anything else.
  std::string call(std::string method, std::string_view params) {
    auto r = rt->block_on(dispatcher->handle(std::move(method), value(params)));
    if (!r) return "error: " + r.error().display();
    return json::to_text(*std::get<json::Value>(r->value));
  }
};

TEST(MethodDispatcher, ReadsParametersAndWritesRepliesThroughTheirRecords) {
  Fixture f;
  struct Case {
    std::string_view method;
    std::string_view params;
    std::string_view want;
  };
  const Case cases[] = {
      {"Greet", R"({"name":"ann"})", R"({"name":"hello ann","times":1})"},
      {"Greet", R"({"name":"bo","times":3})", R"({"name":"hello bo","times":3})"},
      {"Greet", "{}", "error: bad params: missing field `name`"},
      {"Greet", R"({"name":1})", "error: bad params: invalid type: integer `1`, expected a string"},
      {"Greet", "null", "error: bad params: invalid type: null, expected struct Greeting"},
      {"Device", "[1]", R"("dev-1")"},
      {"Later", "{}", "error: unknown method: Later"},
      {"greet", "{}", "error: unknown method: greet"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(std::string(c.method), c.params), c.want) << c.method << c.params;
  // The callback runs once per request, refused ones included: eight cases leave eight names,
  // though five end in an error.
  EXPECT_EQ(f.seen.size(), std::size(cases));

  // The dispatcher never keeps the services: once their owner lets go, a
  // call that needs them finds the engine gone, and one answered before the
  // assembly still answers.
  f.services.reset();
  EXPECT_EQ(f.call("Device", "{}"), "error: connection closed");
  EXPECT_EQ(f.call("Greet", R"({"name":"cy"})"), R"({"name":"hello cy","times":1})");
}

}  // namespace
}  // namespace tavik::engine
