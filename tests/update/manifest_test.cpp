/*
 * Checks how manifest text in JSON becomes a Manifest: which shapes are accepted, what stays empty
 * when a key is left out, and the exact message when reading fails. Parsing gives either a value
 * or an error whose display() is compared as text. The manifest and its file entries may be
 * written as objects or as arrays with the fields in a fixed order, so both forms appear in the
 * tests.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavik::update {
namespace {

struct Case {
  std::string_view input;
  std::string_view want;
};

// Folds both outcomes into one string, so that an input which should fail but parses shows up as
// "ok" beside the message it was meant to give.
std::string failure(std::string_view text) {
  auto m = parse_manifest(text);
  return m ? std::string("ok") : m.error().display();
}

TEST(Manifest, ReadsEveryKey) {
  auto m = parse_manifest(R"({
    "version": "1.4.0-beta.2",
    "files": {
      "vessik-1.4.0-beta.2-macos-arm64-app.tar.gz": {"sha256": "AB12"},
      "tavik-1.4.0-beta.2-linux-x64.tar.gz": {"sha256": null},
      "notes.txt": {}
    },
    "engineVersion": "1.4.0",
    "minimumMacOS": "13.0",
    "channel": {"ignored": [1, 2]}
  })");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->version, "1.4.0-beta.2");
  ASSERT_EQ(m->files.size(), 3u);
  // The digest keeps its upper case. The unknown "channel" key above is skipped together with the
  // object inside it.
  EXPECT_EQ(m->files.at("vessik-1.4.0-beta.2-macos-arm64-app.tar.gz").sha256, "AB12");
  // A null digest and a missing one both read as none, and the file stays listed either way.
  EXPECT_FALSE(m->files.at("tavik-1.4.0-beta.2-linux-x64.tar.gz").sha256);
  EXPECT_FALSE(m->files.at("notes.txt").sha256);
  EXPECT_EQ(m->engine_version, "1.4.0");
  EXPECT_EQ(m->minimum_macos, "13.0");
}

TEST(Manifest, OnlyAVersionIsEnough) {
  // In the array form the version comes first and the files second; the elements after the version
  // may be left out or, for the last two, be null.
  for (std::string_view text : {R"({"version":"1.2.3"})", R"(["1.2.3"])", R"(["1.2.3",{},null,null])",
                                R"({"version":"1.2.3","engineVersion":null,"minimumMacOS":null,"files":{}})"}) {
    auto m = parse_manifest(text);
    ASSERT_TRUE(m) << text << ": " << m.error().display();
    // The fields not named take their defaults, so this also checks that no files and no other
    // versions were filled in.
    EXPECT_EQ(*m, Manifest{.version = "1.2.3"}) << text;
  }
  // The version is kept as given; only a blank one is refused.
  EXPECT_EQ(parse_manifest(R"({"version":" v1.2.3 "})")->version, " v1.2.3 ");
}

// An entry must be an object or an array, but it may be empty, hold a null digest or carry just
// unknown keys such as "size".
TEST(Manifest, AFileEntryWithoutDigest) {
  for (std::string_view entry : {"{}", "[]", R"({"sha256":null})", "[null]", R"({"size":12})"}) {
    std::string text = R"({"version":"1","files":{"a":)" + std::string(entry) + "}}";
    auto m = parse_manifest(text);
    ASSERT_TRUE(m) << text << ": " << m.error().display();
    EXPECT_FALSE(m->files.at("a").sha256) << entry;
  }
  // In an array the digest is the first element.
  EXPECT_EQ(parse_manifest(R"({"version":"1","files":{"a":["ff"]}})")->files.at("a").sha256, "ff");
}

// A key given twice, a file named twice or a blank version make the manifest
// invalid; failures of the JSON name where they stand.
TEST(Manifest, Failures) {
  // The column is where reading stopped. In the first case the second "version" key takes columns
  // 16 to 24, so the duplicate is reported at its closing quote, before its value is read; that is
  // why the repeated "a" with a null value fails as a duplicate and not for its type. A missing
  // version shows only at the closing brace. A blank version has no position because the JSON
  // itself is sound, and U+00A0 and U+3000 count as blanks too. Null is refused for "files",
  // unlike for the optional texts.
  constexpr Case kCases[] = {
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1","files":{"a":{"sha256":"x","sha256":"y"}}})", "duplicate field `sha256` at line 1 column 50"},
      {R"({"version":"1","files":{"a":{"sha256":"x"},"a":{"sha256":"x"}}})", "duplicate file `a` at line 1 column 46"},
      {R"({"version":"1","files":{"a":{},"b":{},"a":null}})", "duplicate file `a` at line 1 column 41"},
      {R"({"version":"1","files":{},"files":{}})", "duplicate field `files` at line 1 column 33"},
      {R"({"version":""})", "manifest.json has an empty version"},
      {R"({"version":"  \t\n "})", "manifest.json has an empty version"},
      {"{\"version\":\"\u00a0\u3000\"}", "manifest.json has an empty version"},
      {R"([" "])", "manifest.json has an empty version"},
      {R"({"files":{}})", "missing field `version` at line 1 column 12"},
      {R"({"Version":"1"})", "missing field `version` at line 1 column 15"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"version":"1","files":5})", "invalid type: integer `5`, expected a map at line 1 column 24"},
      {R"({"version":"1","files":null})", "invalid type: null, expected a map at line 1 column 27"},
      {R"({"version":"1","files":{"a":"ff"}})", "invalid type: string \"ff\", expected struct FileMeta at line 1 column 32"},
      {R"({"version":"1","files":{"a":{"sha256":5}}})", "invalid type: integer `5`, expected a string at line 1 column 39"},
      {R"({"version":"1","engineVersion":13})", "invalid type: integer `13`, expected a string at line 1 column 33"},
      {R"({"version":"1","minimumMacOS":true})", "invalid type: boolean `true`, expected a string at line 1 column 34"},
      {"[]", "invalid length 0, expected struct Manifest with 4 elements at line 1 column 2"},
      {R"(["1",{},null,null,"x"])", "invalid length 5, expected fewer elements in array at line 1 column 22"},
      {R"({"version":"1","files":{"a":["x",null,3]}})", "invalid length 3, expected fewer elements in array at line 1 column 40"},
      {R"("1.2.3")", "invalid type: string \"1.2.3\", expected struct Manifest at line 1 column 7"},
      {R"({"version":"1",})", "trailing comma at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(failure(input), want) << input;
}

}  // namespace
}  // namespace tavik::update
