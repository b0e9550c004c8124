/*
 * Makes two calls through a MethodFixture to show both reply forms: an unknown method's error text
 * and EngineInfo's JSON.
 */
#include "engine/method_fixture.hpp"
namespace tavik::engine {
namespace {
TEST(MethodFixture, AnswersAndRefuses) {
  testing::MethodFixture engine;
  EXPECT_EQ(engine.call("NoSuchMethod", "{}"), "error: unknown method: NoSuchMethod");
  auto info = engine.call("EngineInfo");
  EXPECT_NE(info.find("\"deviceId\""), std::string::npos) << info;
}
}  // namespace
}  // namespace tavik::engine
