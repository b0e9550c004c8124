#include "proto/sidebar_pins.hpp"

#include <gtest/gtest.h>

namespace tavik::proto {
namespace {

using List = std::vector<std::string>;

List project(SidebarPinChange change, List list) {
  change.project(list);
  return list;
}

SidebarPinChange pin(std::string id, std::optional<std::string> after, std::optional<std::string> before) {
  return {SidebarPinChange::Pin{std::move(id), std::move(after), std::move(before)}};
}

TEST(SidebarPinChange, PinPlacesBeforeThenAfterThenAtTheEnd) {
  EXPECT_EQ(project(pin("c", std::nullopt, "b"), {"a", "b"}), (List{"a", "c", "b"}));
  EXPECT_EQ(project(pin("c", "a", std::nullopt), {"a", "b"}), (List{"a", "c", "b"}));
  EXPECT_EQ(project(pin("c", "a", "b"), {"a", "b"}), (List{"a", "c", "b"}));
  EXPECT_EQ(project(pin("c", "x", "x"), {"a", "b"}), (List{"a", "b", "c"}));
  EXPECT_EQ(project(pin("c", std::nullopt, std::nullopt), {}), (List{"c"}));
  // The id leaves the list before its place is chosen.
  EXPECT_EQ(project(pin("a", "b", std::nullopt), {"a", "b"}), (List{"b", "a"}));
  EXPECT_EQ(project(pin("a", std::nullopt, "a"), {"a", "b"}), (List{"b", "a"}));
}

TEST(SidebarPinChange, MoveUnpinAndSection) {
  EXPECT_EQ(project({SidebarPinChange::Move{"z", std::nullopt, "a"}}, {"a", "b"}), (List{"a", "b"}));
  EXPECT_EQ(project({SidebarPinChange::Move{"b", std::nullopt, "a"}}, {"a", "b"}), (List{"b", "a"}));
  EXPECT_EQ(project({SidebarPinChange::Unpin{"a"}}, {"a", "b", "a"}), (List{"b"}));

  const SidebarSectionChange assign{SidebarSectionChange::Assign{"a", "s1", std::nullopt, std::nullopt}};
  EXPECT_EQ(project({SidebarPinChange::Section{assign}}, {"a", "b", "a"}), (List{"b"}));
  const SidebarSectionChange rename{SidebarSectionChange::Rename{"a", "New"}};
  EXPECT_EQ(project({SidebarPinChange::Section{rename}}, {"a", "b"}), (List{"a", "b"}));
}

std::string key(std::optional<std::string_view> lower, std::optional<std::string_view> upper,
                std::string_view seed = "s1") {
  auto result = pin_order_key_between(lower, upper, seed);
  return result ? *result : "error: " + result.error().display();
}

TEST(PinOrderKey, WithoutBoundsIsTheMiddleThenTheSeed) {
  EXPECT_EQ(key(std::nullopt, std::nullopt), "87331" + std::string(294, '0') + "8");
}

TEST(PinOrderKey, SortsStrictlyBetweenItsBounds) {
  struct Case {
    std::optional<std::string_view> lower, upper;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"8", "9", "88"},   {std::nullopt, "1", "08"}, {"f", std::nullopt, "f8"}, {"5", "51", "508"},
      {"5", "6", "58"},   {"4", "c", "8"},           {"ff", std::nullopt, "ff8"}, {"0001", "0002", "00018"},
      {"7", "8", "78"},   {std::nullopt, "01", "008"},
  };
  for (const Case& c : cases) {
    const std::string k = key(c.lower, c.upper);
    EXPECT_TRUE(k.starts_with(c.prefix)) << k;
    EXPECT_EQ(k.back(), '8');
    if (c.lower) {
      EXPECT_LT(*c.lower, k);
    }
    if (c.upper) {
      EXPECT_LT(k, *c.upper);
    }
  }
}

TEST(PinOrderKey, SeedsTellConcurrentWritesApart) {
  const std::string a = key("5", "6", "device-a:1");
  const std::string b = key("5", "6", "device-b:1");
  EXPECT_NE(a, b);
  // Inserting again between a new key and its neighbour keeps working.
  const std::string c = key(a, "6", "x");
  EXPECT_LT(a, c);
  EXPECT_LT(c, "6");
}

TEST(PinOrderKey, RefusesBadBounds) {
  const std::string invalid = "error: Invalid pin ordering bounds";
  EXPECT_EQ(key("5", "5"), invalid);
  EXPECT_EQ(key("6", "5"), invalid);
  EXPECT_EQ(key("a0", std::nullopt), invalid);
  EXPECT_EQ(key("A1", std::nullopt), invalid);
  EXPECT_EQ(key("", std::nullopt), invalid);
  EXPECT_EQ(key(std::nullopt, ""), invalid);
  EXPECT_EQ(key(std::string(8193, '1'), std::nullopt), invalid);
  EXPECT_EQ(key(std::nullopt, std::nullopt, std::string(150, 's')), invalid);
  EXPECT_EQ(key(std::nullopt, std::nullopt, ""), invalid);
  EXPECT_EQ(key(std::nullopt, std::nullopt, "\xC3\xA9"), invalid);
  EXPECT_EQ(key(std::nullopt, std::nullopt, std::string("a\0b", 3)), invalid);
  EXPECT_NE(key(std::nullopt, std::nullopt, std::string(149, 's')), invalid);
}

TEST(PinOrderKey, RefusesKeysThatGrowTooLong) {
  EXPECT_EQ(key(std::string(7900, 'f'), std::nullopt), "error: Pin ordering key is too long");
  const std::string longest = key(std::string(7892, 'f'), std::nullopt);
  EXPECT_EQ(longest.size(), 8192u);
}

}  // namespace
}  // namespace tavik::proto
