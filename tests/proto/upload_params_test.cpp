/*
 * Checks how upload, chunk-read and publish parameters are read from JSON, and how published data
 * is then validated. Reading accepts an object or a positional array and fixes the written key
 * order, but it does not look into base64 text, names or sizes. Those are judged later by the
 * decode and check methods, whose refusals are compared word for word. The order of the checks is
 * part of what is tested, since it decides which message a doubly wrong input gets.
 */
#include "proto/upload_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::expect_rewritten;
using testing::expect_round_trip;
using testing::read;
using testing::read_error;
using testing::rewrite;

// The overloads reduce a result to its error text, or to ok, so that accepted and refused inputs
// compare the same way. The success value is lost, so tests that care about the decoded bytes look
// at the result directly.
std::string refusal(std::expected<std::string, std::string> r) { return r ? "ok" : r.error(); }
std::string refusal(std::expected<void, std::string> r) { return r ? "ok" : r.error(); }
std::string refusal(std::expected<std::vector<VisualAsset>, std::string> r) { return r ? "ok" : r.error(); }

// ---------------------------------------------------------------------------
// Uploads and attachments
// ---------------------------------------------------------------------------

TEST(AttachmentTransfer, Reads) {
  // A case pairs an input with the text it is rewritten to, or with error: and the message. The
  // unknown key size is dropped without complaint, and keys come out in a fixed order whatever
  // order they arrived in.
  constexpr Case kCases[] = {
      {R"({"uploadId":"u","fileName":"f.png"})", R"({"uploadId":"u","fileName":"f.png"})"},
      {R"({"fileName":"f.png","size":3,"uploadId":"u"})", R"({"uploadId":"u","fileName":"f.png"})"},
      {R"(["u","f.png"])", R"({"uploadId":"u","fileName":"f.png"})"},
      {"{}", "error: missing field `uploadId`"},
      {R"({"uploadId":"u"})", "error: missing field `fileName`"},
      {R"(["u"])", "error: invalid length 1, expected struct AttachmentTransfer with 2 elements"},
      {R"("u")", "error: invalid type: string \"u\", expected struct AttachmentTransfer"},
  };
  expect_rewritten<AttachmentTransfer>(kCases);
}

TEST(UploadChunkParams, Reads) {
  // seq is optional: null counts as absent and is not written back. In array form it may be left
  // off the end, so two elements are enough although the length error speaks of three.
  constexpr Case kCases[] = {
      {R"({"uploadId":"u","data":"QQ=="})", R"({"uploadId":"u","data":"QQ=="})"},
      {R"({"uploadId":"u","data":"QQ==","seq":null})", R"({"uploadId":"u","data":"QQ=="})"},
      {R"({"uploadId":"u","data":"QQ==","seq":2})", R"({"uploadId":"u","data":"QQ==","seq":2})"},
      // The chunk is kept as sent: base64 is only decoded at the commit.
      {R"(["u","not base64!"])", R"({"uploadId":"u","data":"not base64!"})"},
      {R"({"uploadId":"u","data":"QQ==","seq":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"uploadId":"u","data":"QQ==","seq":1.0})", "error: invalid type: floating point `1.0`, expected u64"},
      {R"({"uploadId":"u"})", "error: missing field `data`"},
      {R"({"uploadId":"u","data":null})", "error: invalid type: null, expected a string"},
      {R"(["u"])", "error: invalid length 1, expected struct UploadChunkParams with 3 elements"},
  };
  expect_rewritten<UploadChunkParams>(kCases);
}

TEST(UploadCommitParams, Reads) {
  EXPECT_EQ(rewrite<UploadCommitParams>(R"(["u","f"])"), R"({"uploadId":"u","fileName":"f"})");
  EXPECT_EQ(read_error<UploadCommitParams>(R"({"uploadId":"u"})"), "missing field `fileName`");
  // Surplus array elements are an error of their own; they are not silently dropped.
  EXPECT_EQ(read_error<UploadCommitParams>(R"(["u","f","x"])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_error<UploadCommitParams>("[]"), "invalid length 0, expected struct UploadCommitParams with 2 elements");
}

TEST(ChunkReadParams, Reads) {
  // A missing offset becomes 0 and is then written out. An explicit null is refused, unlike the
  // seq of an upload chunk, because offset has a default but is not optional.
  constexpr Case kAttachment[] = {
      {R"({"path":"/a"})", R"({"path":"/a","offset":0})"},
      {R"(["/a",45000])", R"({"path":"/a","offset":45000})"},
      {R"({"path":"/a","offset":1.0})", "error: invalid type: floating point `1.0`, expected u64"},
      {R"({"path":"/a","offset":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"path":"/a","offset":null})", "error: invalid type: null, expected u64"},
      {"[]", "error: invalid length 0, expected struct ReadAttachmentChunkParams with 2 elements"},
  };
  expect_rewritten<ReadAttachmentChunkParams>(kAttachment);
  // The offset comes third here, so a one-element array already fails for the missing path.
  constexpr Case kImage[] = {
      {R"({"chatId":"c","path":"p.png"})", R"({"chatId":"c","path":"p.png","offset":0})"},
      {R"(["c","p.png",7])", R"({"chatId":"c","path":"p.png","offset":7})"},
      {R"({"chatId":"c"})", "error: missing field `path`"},
      {R"(["c"])", "error: invalid length 1, expected struct ReadChatImageChunkParams with 3 elements"},
  };
  expect_rewritten<ReadChatImageChunkParams>(kImage);
}

// ---------------------------------------------------------------------------
// Base64 as the publishing methods decode it
// ---------------------------------------------------------------------------

TEST(DecodeBase64, DecodesOrNamesTheFault) {
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64(""), "");
  // A bad byte is reported ahead of a bad length: the text with a trailing line break has 5
  // characters, yet the break at offset 4 is named. Visible characters are quoted, while blanks
  // and control characters are given in hex. For padding, the offset is that of the first
  // misplaced equals sign, so two joined encodings fail at offset 3.
  constexpr Case kFaults[] = {
      {"aGk", "invalid length 3"},
      {"aG*=", "invalid character `*` at offset 2"},
      {"aG k", "invalid byte 0x20 at offset 2"},
      {"aGk=\n", "invalid byte 0x0a at offset 4"},
      {"a===", "invalid padding at offset 1"},
      {"aG=k", "invalid padding at offset 2"},
      {"aGk=aGk=", "invalid padding at offset 3"},
  };
  for (auto [input, want] : kFaults) EXPECT_EQ(refusal(decode_base64(input)), want) << input;
}

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

TEST(PublishImageParams, Reads) {
  EXPECT_EQ(rewrite<PublishImageParams>(R"(["c","n","aGk="])"), R"({"chatId":"c","name":"n","data":"aGk="})");
  EXPECT_EQ(read_error<PublishImageParams>(R"({"chatId":"c","name":"n","data":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_error<PublishImageParams>(R"({"chatId":"c","name":"n"})"), "missing field `data`");
  EXPECT_EQ(read_error<PublishImageParams>(R"(["c","n"])"),
            "invalid length 2, expected struct PublishImageParams with 3 elements");
}

TEST(PublishImageParams, SizeIsCheckedBeforeDecoding) {
  // Four base64 characters carry three bytes, hence the expected size. This relies on the limit
  // being a multiple of four; otherwise the text would be refused for its length.
  PublishImageParams p{"c", "n", std::string(PublishImageParams::kMaxDataChars, 'A')};
  auto at_limit = p.decode_data();
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), PublishImageParams::kMaxDataChars / 4 * 3);

  // One character more is refused for its size alone, however bad its content.
  p.data = std::string(PublishImageParams::kMaxDataChars + 1, '*');
  EXPECT_EQ(refusal(p.decode_data()), "an image is at most 10 MB");

  // The decoder's own message is kept behind a prefix that says which data was wrong.
  p.data = "aGk";
  EXPECT_EQ(refusal(p.decode_data()), "image data is not base64: invalid length 3");
  p.data = "aGk=";
  EXPECT_EQ(p.decode_data(), "hi");
}

// ---------------------------------------------------------------------------
// Visuals
// ---------------------------------------------------------------------------

TEST(PublishVisualParams, Reads) {
  // assets may be missing, in an object or at the end of an array, and is then written as an empty
  // map. Null is not taken as missing.
  constexpr Case kCases[] = {
      {R"({"chatId":"c","title":"t","script":"s"})", R"({"chatId":"c","title":"t","script":"s","assets":{}})"},
      // Assets are held in name order (bytes: capitals first).
      {R"({"chatId":"c","title":"t","script":"s","assets":{"b.png":"Ag==","a.png":"AQ==","B.png":""}})",
       R"({"chatId":"c","title":"t","script":"s","assets":{"B.png":"","a.png":"AQ==","b.png":"Ag=="}})"},
      {R"(["c","t","s"])", R"({"chatId":"c","title":"t","script":"s","assets":{}})"},
      {R"({"chatId":"c"})", "error: missing field `title`"},
      {R"({"chatId":"c","title":"t"})", "error: missing field `script`"},
      {R"({"chatId":"c","title":"t","script":"s","assets":{"a":5}})",
       "error: invalid type: integer `5`, expected a string"},
      {R"({"chatId":"c","title":"t","script":"s","assets":["a"]})", "error: invalid type: sequence, expected a map"},
      {R"({"chatId":"c","title":"t","script":"s","assets":null})", "error: invalid type: null, expected a map"},
      {R"(["c","t"])", "error: invalid length 2, expected struct PublishVisualParams with 4 elements"},
  };
  expect_rewritten<PublishVisualParams>(kCases);
}

TEST(PublishVisualParams, TitleIsTrimmedAndCut) {
  // Puts the title and the refusal into one string, with a prefix that keeps them apart. The other
  // fields keep their defaults.
  const auto shown = [](std::string title) {
    PublishVisualParams p;
    p.title = std::move(title);
    auto r = p.shown_title();
    return r ? *r : "error: " + r.error();
  };
  EXPECT_EQ(shown("   "), "error: title is empty");
  EXPECT_EQ(shown(""), "error: title is empty");
  EXPECT_EQ(shown("\u3000\u00a0\t\n"), "error: title is empty");  // Unicode white space
  // White space is removed at the ends only; the double blank inside stays.
  EXPECT_EQ(shown("  Orbit  plot \n"), "Orbit  plot");
  // 300 two-byte characters: the first 200 characters, not 200 bytes.
  std::string long_title;
  // Each of these characters takes two bytes in UTF-8, so 200 of them are the first 400 bytes. The
  // blank put in front must be trimmed before the cut: cutting first would count it and leave 199
  // characters.
  for (int i = 0; i < 300; ++i) long_title += "\u00e9";
  EXPECT_EQ(shown(" " + long_title), long_title.substr(0, 400));
}

TEST(PublishVisualParams, ScriptIsOneToMaxBytes) {
  const auto check = [](std::string script) {
    PublishVisualParams p;
    p.script = std::move(script);
    return refusal(p.check_script());
  };
  const std::string refused = "script must be 1 to 262144 bytes";
  EXPECT_EQ(check(""), refused);
  // The size is within range here, but a script of nothing but white space, Unicode blanks
  // included, is refused with the same message.
  EXPECT_EQ(check(" \n\t\u00a0"), refused);
  EXPECT_EQ(check("x"), "ok");
  // The limit itself is still accepted; one byte more is not.
  EXPECT_EQ(check(std::string(PublishVisualParams::kMaxScriptBytes, 'x')), "ok");
  EXPECT_EQ(check(std::string(PublishVisualParams::kMaxScriptBytes + 1, 'x')), refused);
  // Counted before trimming: blanks around a script count towards its size.
  EXPECT_EQ(check("x" + std::string(PublishVisualParams::kMaxScriptBytes, ' ')), refused);
}

// The map fixes the order in which assets are examined: by the bytes of their names, not as the
// caller lists them. Names that differ in case are separate keys, so both reach the check for such
// pairs.
std::string check_assets(std::map<std::string, std::string> assets) {
  PublishVisualParams p;
  p.assets = std::move(assets);
  return refusal(p.decode_assets());
}

TEST(PublishVisualParams, AssetsAreDecodedInNameOrder) {
  PublishVisualParams p;
  // Given out of order on purpose of the comparison below: capital A sorts before small a, then b.
  // The middle name shows that digits, dashes and underscores are allowed.
  p.assets = {{"b.txt", "Yg=="}, {"A.txt", "QQ=="}, {"a-1_x.bin", ""}};
  auto decoded = p.decode_assets();
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (std::vector<VisualAsset>{{"A.txt", "A"}, {"a-1_x.bin", ""}, {"b.txt", "b"}}));
  EXPECT_EQ(check_assets({}), "ok");
}

TEST(PublishVisualParams, AssetRefusals) {
  std::map<std::string, std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen["a" + std::to_string(i)] = "";
  EXPECT_EQ(check_assets(sixteen), "ok");
  // The count is checked before any name.
  auto seventeen = sixteen;
  // This entry has a bad name and bad data as well, so the message shows which check ran first.
  seventeen[".bad name"] = "*";
  EXPECT_EQ(check_assets(seventeen), "a visual takes at most 16 assets");

  // A name may have 64 characters; the first entry of the next list has 65. The others in that
  // list fail for a leading dot, a blank, a slash, a character outside ASCII and for having no
  // characters.
  EXPECT_EQ(check_assets({{std::string(64, 'n'), ""}}), "ok");
  for (std::string name : {std::string(65, 'n'), std::string(".hidden"), std::string("a b"), std::string("dir/a"),
                           std::string("\u00e9.png"), std::string("")})
    EXPECT_EQ(check_assets({{name, ""}}), "asset name '" + name + "' must be a plain file name") << name;

  // Logo.PNG sorts first, so the second name met is the one named.
  EXPECT_EQ(check_assets({{"logo.png", ""}, {"Logo.PNG", ""}}),
            "asset names must differ by more than case ('logo.png')");
  EXPECT_EQ(check_assets({{"a.txt", "%%%%"}}), "asset 'a.txt' is not base64: invalid character `%` at offset 0");
  // Each asset passes every check before the next is looked at.
  EXPECT_EQ(check_assets({{"b.txt", "aGk"}, {"c d", ""}}), "asset 'b.txt' is not base64: invalid length 3");
}

TEST(PublishVisualParams, AssetSizes) {
  // Encoding raw bytes of a known length shows that the limits apply to the decoded size, not to
  // the longer base64 text.
  const std::string max_one = base::base64_encode(std::string(PublishVisualParams::kMaxAssetBytes, 'x'));
  const std::string over_one = base::base64_encode(std::string(PublishVisualParams::kMaxAssetBytes + 1, 'x'));
  // Below the limit for one asset, but two of them make 12,000,000 bytes, above the 10 MB allowed
  // together. Both limits share one message, so only the asset named tells them apart.
  const std::string six_million = base::base64_encode(std::string(6'000'000, 'x'));
  const std::string too_large = " is too large (8 MB each, 10 MB together)";
  EXPECT_EQ(check_assets({{"a", max_one}}), "ok");
  EXPECT_EQ(check_assets({{"a", over_one}}), "asset 'a'" + too_large);
  // Each fits, together they do not: the one that crosses the total is named.
  EXPECT_EQ(check_assets({{"a", six_million}, {"b", six_million}}), "asset 'b'" + too_large);
}

// Written text must read back to an equal record, with seq both set and absent, since the absent
// one leaves no key behind.
TEST(UploadParamsRoundTrip, WrittenRecordsReadBack) {
  expect_round_trip(AttachmentTransfer{"u", "f.png"});
  expect_round_trip(UploadChunkParams{"u", "QQ==", 3});
  expect_round_trip(UploadChunkParams{"u", "QQ==", std::nullopt});
  expect_round_trip(UploadCommitParams{"u", "f"});
  expect_round_trip(ReadAttachmentChunkParams{"/a", 90000});
  expect_round_trip(ReadChatImageChunkParams{"c", "p.png", 1});
  expect_round_trip(PublishImageParams{"c", "n", "aGk="});
  expect_round_trip(PublishVisualParams{"c", "t", "print(1)", {{"a.png", "AQ=="}, {"B.png", ""}}});
}

}  // namespace
}  // namespace tavik::proto
