/*
 * Checks that asset names match by exact case and that the message of a failed lookup depends on
 * whether there are names to list.
 */
#include "asset_bytes.hpp"
#include "visual/assets.hpp"

#include <gtest/gtest.h>

namespace tavik::visual {
namespace {

using testing::asset_bytes;

TEST(Assets, LookupFindsExactNamesAndListsTheOthersInByteOrder) {
  auto assets = Assets::from({{"b.png", asset_bytes("B")}, {"A.png", asset_bytes("A")}});
  ASSERT_TRUE(assets.lookup("b.png").has_value());
  EXPECT_EQ(**assets.lookup("A.png"), "A");
  EXPECT_FALSE(assets.get("a.png"));
  EXPECT_EQ(assets.lookup("c.png").error().message, "no asset named 'c.png' (this visual has A.png, b.png)");
  // With no assets there is nothing to list, so the message says how to pass files.
  EXPECT_EQ(Assets{}.lookup("c.png").error().message,
            "no asset named 'c.png' (pass files in show_visual's assets)");
}

}  // namespace
}  // namespace tavik::visual
