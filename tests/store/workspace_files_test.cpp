/*
 * Checks, through a table of inputs run in one loop, that a workspace path is brought to a single
 * relative form or refused with a fixed message and kind, and that components other than a name
 * have no text.
 */
#include "store/workspace_files.hpp"

#include <gtest/gtest.h>

namespace tavik::store {
namespace {

using Kind = WorkspaceFilesError::Kind;

struct Case {
  std::string_view path;
  std::string_view want;  // the text, or the error message
  bool ok = true;
  Kind kind = Kind::Invalid;
};

constexpr std::string_view kInvalid = "invalid relative path";
constexpr std::string_view kNotUtf8 = "path is not UTF-8";

// Components are judged from left to right and the first bad one decides: "bad\xFF/.." fails as
// not UTF-8, but "../bad\xFF" as an invalid path. A "." is refused as the first component and
// dropped later on, so "./src" fails while "src/." gives "src".
const Case kCases[] = {
    {"", ""},
    {"src", "src"},
    {"src/main.rs", "src/main.rs"},
    {"src//main.rs///", "src/main.rs"},
    {"src/./main.rs", "src/main.rs"},
    {"src/.", "src"},
    {"...", "..."},
    {".git/config", ".git/config"},
    {"a..b/c", "a..b/c"},
    {"back\\slash", "back\\slash"},
    {"caf\xC3\xA9/\xF0\x9F\x98\x80", "caf\xC3\xA9/\xF0\x9F\x98\x80"},
    {"cafe\xCC\x81", "cafe\xCC\x81"},  // another normal form stays another name
    {".", kInvalid, false},
    {"./src", kInvalid, false},
    {"/src", kInvalid, false},
    {"//src", kInvalid, false},
    {"..", kInvalid, false},
    {"src/..", kInvalid, false},
    {"a/../b", kInvalid, false},
    {"bad\xFF/..", kNotUtf8, false, Kind::Unsupported},
    {"../bad\xFF", kInvalid, false},
    {"\xC0\xAF", kNotUtf8, false, Kind::Unsupported},          // overlong "/"
    {"\xED\xA0\x80", kNotUtf8, false, Kind::Unsupported},      // a surrogate
    {"\xF4\x90\x80\x80", kNotUtf8, false, Kind::Unsupported},  // above U+10FFFF
    {"cut\xE2\x82", kNotUtf8, false, Kind::Unsupported},
};

TEST(WorkspaceFiles, RelativePathsByComponent) {
  for (const auto& c : kCases) {
    auto got = relative_wire_path(c.path);
    if (c.ok) {
      // Guards the dereference below. A failure ends the whole test, so the remaining rows are not
      // run.
      ASSERT_TRUE(got) << c.path << ": " << got.error().display();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().display(), c.want) << c.path;
      EXPECT_EQ(got.error().kind, c.kind) << c.path;
    }
  }
}

TEST(WorkspaceFiles, OnlyNormalComponentsHaveText) {
  using C = PathComponent::Kind;
  for (auto kind : {C::Root, C::CurrentDir, C::Parent}) {
    EXPECT_EQ(relative_component_text({kind, {}}).error(),
              (WorkspaceFilesError{Kind::Invalid, "invalid relative path"}));
  }
  EXPECT_EQ(relative_component_text({C::Normal, "name"}).value(), "name");
}

}  // namespace
}  // namespace tavik::store
