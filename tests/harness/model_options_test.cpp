/*
 * Checks when two sets of model options, and two whole run requests, count as the same. The tests
 * build upwards: first the comparable text of one JSON value, then the merged key list of two
 * objects, then the comparison of two option objects, and last the request comparison, which takes
 * the options in along with the other runtime fields.
 */
#include "harness/model_options.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "proto/agent.hpp"

namespace tavik::harness {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Null and the empty string have no comparable text, while a single space has. A number keeps its
// spelling, so 1.0 stays "1.0", and a string gives its bare content, so "1" and 1 end up alike.
TEST(ModelOptions, ComparableTextOfEachKind) {
  struct Case {
    std::string_view value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"null", std::nullopt},   {R"("")", std::nullopt},          {R"("fast")", "fast"},
      {R"("1")", "1"},          {"1", "1"},                        {"1.0", "1.0"},
      {"-3", "-3"},             {"true", "true"},                  {R"(["x"])", R"(["x"])"},
      {R"({"b":1,"a":[true]})", R"({"b":1,"a":[true]})"},          {R"(" ")", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(model_option_text(*parse(c.value)), c.want) << c.value;
}

// A key counts whatever its value is, null included, and the doubled `b` appears once. Byte order
// puts `B` (0x42) before `a` (0x61).
TEST(ModelOptions, KeysOfBothSidesOnceInByteOrder) {
  auto a = parse(R"({"b":1,"a":2,"b":3})");
  auto b = parse(R"({"c":null,"B":1,"a":0})");
  EXPECT_EQ(model_option_keys(*a, *b), (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_TRUE(model_option_keys(*parse("{}"), *parse("{}")).empty());
}

TEST(ModelOptions, Comparison) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Top-level members may come in any order, but a nested object or array is compared as its text,
  // so swapping `x` and `y` inside `o` makes a difference.
  const Case cases[] = {
      {"{}", "{}", true},
      {"{}", R"({"tier":null})", true},
      {"{}", R"({"tier":""})", true},
      {R"({"tier":null})", R"({"tier":""})", true},
      {R"({"n":1})", R"({"n":"1"})", true},
      {R"({"flag":true})", R"({"flag":"true"})", true},
      {R"({"n":1})", R"({"n":2})", false},
      {R"({"n":1})", R"({"n":1.0})", false},
      {"{}", R"({"tier":"fast"})", false},
      {R"({"tier":"fast"})", "{}", false},
      {R"({"Tier":"fast"})", R"({"tier":"fast"})", false},
      {R"({"a":"x","b":[1,2]})", R"({"b":[1,2],"a":"x"})", true},
      {R"({"b":[1,2]})", R"({"b":[2,1]})", false},
      {R"({"o":{"x":1,"y":2}})", R"({"o":{"y":2,"x":1}})", false},
  };
  for (const auto& c : cases) {
    // Both directions are tried, since a key may be present on one side only.
    EXPECT_EQ(same_model_options(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_model_options(parse(c.b), parse(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

TEST(ModelOptions, SameRuntimeLooksOnlyAtTheRuntimeFields) {
  proto::RunRequest base;
  base.prompt = "first";
  base.model = "gpt";
  base.cwd = "/work/a";

  // Each change is made to a fresh copy of `base`, so one field differs at a time.
  auto changed = [&](auto change) {
    proto::RunRequest other = base;
    change(other);
    return same_runtime(base, other);
  };
  // What a turn says or how it is sandboxed leaves the runtime as it is.
  EXPECT_TRUE(changed([](auto& r) { r.prompt = "second"; }));
  EXPECT_TRUE(changed([](auto& r) { r.sandbox = proto::SandboxLevel::DangerFullAccess; }));
  EXPECT_TRUE(changed([](auto& r) { r.attachments = {"a.png"}; }));
  EXPECT_TRUE(changed([](auto& r) { r.auto_approve = true; }));
  EXPECT_TRUE(changed([](auto& r) { r.resume = "thread-1"; }));
  EXPECT_TRUE(changed([](auto& r) { r.access = proto::AccessMode::FullAccess; }));  // the default when absent
  EXPECT_TRUE(changed([](auto& r) { r.model_options = *json::parse(R"({"tier":null})"); }));

  EXPECT_FALSE(changed([](auto& r) { r.model.reset(); }));
  EXPECT_FALSE(changed([](auto& r) { r.model = "gpt-mini"; }));
  EXPECT_FALSE(changed([](auto& r) { r.reasoning = proto::ReasoningLevel::High; }));
  EXPECT_FALSE(changed([](auto& r) { r.model_options = *json::parse(R"({"tier":"fast"})"); }));
  EXPECT_FALSE(changed([](auto& r) { r.cwd = "/work/b"; }));
  EXPECT_FALSE(changed([](auto& r) { r.access = proto::AccessMode::Supervised; }));
  EXPECT_FALSE(changed([](auto& r) { r.plan = true; }));
  // Empty instructions differ from absent ones, unlike an empty model option.
  EXPECT_FALSE(changed([](auto& r) { r.developer_instructions = ""; }));
}

}  // namespace
}  // namespace tavik::harness
