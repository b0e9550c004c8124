/*
 * Tests the lookup from a directory to the deepest chat folder that holds it, and how the set of
 * folders changes as chats move or leave. Several chats may share one folder, so it counts until
 * the last of them gives it up.
 */
#include "preview/chat_folders.hpp"

#include <gtest/gtest.h>

namespace tavik::preview {
namespace {

namespace fs = std::filesystem;

// A folder holds another component by component: however it is spelt,
// never by the letters alone.
TEST(ChatFolders, AFolderHoldsWhatLiesBelowItComponentByComponent) {
  ChatFolders folders({{"shop", "/w/shop/"}, {"web", "/w//shop/web"}, {"root", "/"}});
  struct Case {
    fs::path dir;
    std::optional<fs::path> want;
  };
  // The root folder catches `/w/shopper`, which shares only letters with `/w/shop`; a relative
  // path lies below none of them, not even the root.
  const Case cases[] = {
      {"/w/shop", fs::path("/w/shop/")},
      {"/w/shop/api", fs::path("/w/shop/")},
      {"/w/shop/web/app", fs::path("/w//shop/web")},
      {"/w/shop/web/", fs::path("/w//shop/web")},
      {"/w/shopper", fs::path("/")},
      {"relative/dir", std::nullopt},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(folders.deepest_holding(dir), want) << dir;
}

TEST(ChatFolders, AFolderStaysWhileAnyChatHasIt) {
  ChatFolders folders({{"a", "/w/shop"}, {"b", "/w/shop"}, {"c", "/w/shop/web"}});
  folders.set("a", fs::path("/w/other"));
  EXPECT_EQ(folders.deepest_holding("/w/shop/api"), fs::path("/w/shop"));
  // Chat `a` has already moved away, so `b` was the last one to keep `/w/shop` in the set.
  folders.set("b", std::nullopt);
  EXPECT_EQ(folders.deepest_holding("/w/shop/api"), std::nullopt);
  EXPECT_EQ(folders.deepest_holding("/w/shop/web/x"), fs::path("/w/shop/web"));
  folders.set("c", fs::path(""));  // an empty folder is none
  EXPECT_FALSE(folders.has("c"));
  EXPECT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders.folder_of("a"), fs::path("/w/other"));
}

}  // namespace
}  // namespace tavik::preview
