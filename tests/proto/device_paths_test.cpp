/*
 * Checks how device paths are handled: finding the root of a Windows path, expanding a leading
 * tilde and joining a child name to a folder. The home or folder decides the separator. One with a
 * Windows root gives backslashes throughout, and any other is joined with a forward slash.
 */
#include "proto/device_paths.hpp"

#include <gtest/gtest.h>

namespace tavik::proto {
namespace {

TEST(DevicePaths, WindowsRoots) {
  struct Case {
    std::string_view path;
    std::optional<std::size_t> root;
  };
  // The root takes in the separator after a drive but not the one after a share: `C:\` is 3, while
  // `\\server\share` is 2 + 6 + 1 + 5 = 14 with or without a folder behind it.
  const Case cases[] = {
      {"C:\\Users\\me", 3},
      {"c:/Users/me", 3},
      {"\\\\server\\share\\dir", 14},
      {"//server/share", 14},
      {"\\\\?\\C:\\dir", 7},
      {"\\\\?\\unc\\server\\share\\x", 20},
      {"\\\\?\\UNC\\server\\share", 20},
      {"\\\\?\\UNC\\server", std::nullopt},
      {"\\\\?\\pipe\\x", std::nullopt},
      {"\\\\server", std::nullopt},
      {"\\\\server\\", std::nullopt},
      {"\\\\\\share", std::nullopt},
      {"C:", std::nullopt},
      {"C", std::nullopt},
      {"1:\\x", std::nullopt},
      {"/Users/me", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto root = windows_root(c.path);
    EXPECT_EQ(root ? std::optional(root->root_size) : std::nullopt, c.root) << c.path;
  }
  EXPECT_EQ(windows_root("c:/Users/me")->path, "c:\\Users\\me");
}

TEST(DevicePaths, ExpandHome) {
  struct Case {
    std::string_view path, home;
    std::optional<std::string> want;
  };
  // A backslash after the tilde separates only when the home is a Windows path, so `~\src` gives
  // nothing under `/home/me`.
  const Case cases[] = {
      {"~", "/Users/me", "/Users/me"},
      {"~/src", "/Users/me/", "/Users/me/src"},
      {"~/src", "/Users/me", "/Users/me/src"},
      {"~/", "/Users/me", "/Users/me/"},
      {"/tmp", "/Users/me", std::nullopt},
      {"", "/Users/me", std::nullopt},
      {"~bob/x", "/Users/me", std::nullopt},
      {" ~/x", "/Users/me", std::nullopt},
      {"~/src/app", "C:\\Users\\me", "C:\\Users\\me\\src\\app"},
      {"~\\src", "C:\\Users\\me", "C:\\Users\\me\\src"},
      {"~\\src", "/home/me", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_home(c.path, c.home), c.want) << c.path << " in " << c.home;
}

TEST(DevicePaths, ChildFolder) {
  struct Case {
    std::string_view folder, name, want;
  };
  // `\\server` has no share and therefore no Windows root, so it is joined with a forward slash.
  const Case cases[] = {
      {"C:/Users/me/", "a/b", "C:\\Users\\me\\a\\b"},
      {"C:\\", "x", "C:\\x"},
      {"\\\\server\\share", "dir", "\\\\server\\share\\dir"},
      {"\\\\server", "dir", "\\\\server/dir"},
      {"/Users/me", "a\\b", "/Users/me/a\\b"},
      {"/", "etc", "/etc"},
      {"", "x", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(child_folder(c.folder, c.name), c.want) << c.folder << " + " << c.name;
}

}  // namespace
}  // namespace tavik::proto
