/*
 * Checks the way from a version string to a verified file on disk: parsing and ordering versions,
 * choosing the feed's address, deciding what to offer, then fetching and downloading. The tests
 * before the Feed fixture call those functions directly, with no server. The Feed tests talk real
 * HTTP to a ReleaseServer on the loopback, which the code under test finds through
 * TAVIK_RELEASES_URL or is given as a full URL. Each puts its routes first and then makes the
 * call; a later put on the same path replaces the route, so one test can run several scenarios in
 * turn. Failures are matched on their displayed text, so rewording an error in the update code
 * breaks tests here.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/offer.hpp"
#include "update/version.hpp"
#include "update/release_server.hpp"
#include "update/update_fixture.hpp"

namespace tavik::update {
namespace {

using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Version, ParsesAndOrdersReleases) {
  EXPECT_EQ(parse_version("v1.2.3"), parse_version(" 1.2.3 "));
  // Repeated leading v's are dropped, not just one.
  EXPECT_EQ(parse_version("vv1.2.3"), parse_version("1.2.3"));
  // The last entry has twenty digits and is larger than a 64-bit integer can hold, so an
  // overflowing number must fail to parse rather than wrap around.
  for (const char* bad : {"1.2.3+build", "1.2.3-beta+exp", "latest", "1..2", "1.2.3-", "1.2.3-a..b", "99999999999999999999"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // Listed oldest to newest, and each entry is compared with the one before it. beta.2 before
  // beta.11 shows that numeric parts compare as numbers, since as text "11" would sort before "2";
  // the plain 1.0.0 comes after all its prereleases.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  for (std::size_t i = 1; i < std::size(ascending); ++i)
    EXPECT_TRUE(version_newer(ascending[i], ascending[i - 1])) << ascending[i] << " after " << ascending[i - 1];
  // With an equal start, the version with more parts is the newer one, so 1.2 and 1.2.0 are not
  // the same release.
  EXPECT_TRUE(version_newer("1.2.0", "1.2"));
  EXPECT_TRUE(version_newer("1.10", "1.9"));
  // Prerelease words that differ only in case are newer in neither direction, so such a pair can't
  // make two builds update to each other in turn.
  EXPECT_FALSE(version_newer("1.0.0-Beta.1", "1.0.0-beta.1"));
  EXPECT_FALSE(version_newer("1.0.0-beta.1", "1.0.0-Beta.1"));
  // A version that does not parse is never newer, and nothing is newer than it.
  EXPECT_FALSE(version_newer("2.0", "latest"));
  EXPECT_FALSE(version_newer("latest", "2.0"));
  EXPECT_EQ(managed_dir("1.4.0-beta.2"), "beta-1.4.0-beta.2");
  EXPECT_EQ(managed_dir("1.4.0"), "1.4.0");
  EXPECT_EQ(headless_artifact("0.0.9"), "tavik-0.0.9-" + std::string(kOsWord) + "-" + std::string(kArchWord) + ".tar.gz");
}

TEST(ReleaseBase, TakesTheFeedFromTheEnvironmentOrTheWebService) {
  struct Case {
    const char* env;
    const char* edge;
    std::string want;  // the base, or the failure's text
  };
  // The trailing slashes go and "/releases" is added only to the web service's address, not to one
  // taken from the environment. A blank variable counts as unset. Plain http passes for the
  // loopback alone, which is what lets the Feed tests below use their server. A bare "?" with
  // nothing after it is refused as a query too.
  const Case cases[] = {
      {"https://feed.example/releases/", "", "https://feed.example/releases"},
      {"  ", "https://edge.example//", "https://edge.example/releases"},
      {"http://feed.example/r", "", "update feed must use HTTPS"},
      {"http://127.0.0.1:8080/r/", "", "http://127.0.0.1:8080/r"},
      {"https://feed.example/r?", "", "update feed must be a base URL without credentials, query, or fragment"},
      {"https://u:p@feed.example/r", "", "update feed must be a base URL without credentials, query, or fragment"},
      {"https://feed.example/r#x", "", "update feed must be a base URL without credentials, query, or fragment"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TAVIK_RELEASES_URL", c.env);
    auto base = release_base(c.edge);
    // Folds success and failure into one string, so a single column can hold either.
    EXPECT_EQ(base ? *base : base.error().display(), c.want) << c.env;
  }
  ScopedEnv env("TAVIK_RELEASES_URL", nullptr);
  auto fallback = release_base("");
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->starts_with("https://")) << *fallback;
  EXPECT_TRUE(fallback->ends_with("/latest")) << *fallback;
}

TEST(Offer, DecidesBetweenNothingAnUpdateASwitchAndAHold) {
  TempDir dir;
  channel::set_data_dir(dir.path());
  testing::write_file(dir / "update-channel.json", R"({"channel":"stable","released":false})");
  // Leaving out the last two arguments gives a manifest that states no engine version and no
  // minimum macOS, so neither can hold the release back.
  auto release = [](std::string v, channel::Channel ch, std::optional<std::string> engine = {},
                    std::optional<std::string> macos = {}) {
    LatestRelease r;
    r.manifest.version = std::move(v);
    r.manifest.engine_version = std::move(engine);
    r.manifest.minimum_macos = std::move(macos);
    r.channel = ch;
    return r;
  };
  using C = channel::Channel;
  EXPECT_TRUE(std::holds_alternative<Offer::Update>(offer(release("1.3.0", C::Stable), "1.2.0", {}, {}).value));
  EXPECT_TRUE(std::holds_alternative<Offer::None>(offer(release("1.2.0", C::Stable), " 1.2.0 ", {}, {}).value));
  EXPECT_TRUE(std::holds_alternative<Offer::None>(offer(release("latest", C::Stable), "1.2.0", {}, {}).value));
  // 1.2.0 is older than 1.3.0-beta.1, so it is no update, yet it is still offered, as a switch
  // from the beta to stable.
  EXPECT_TRUE(std::holds_alternative<Offer::Switch>(offer(release("1.2.0", C::Stable), "1.3.0-beta.1", {}, {}).value));
  // The same pair of versions as the switch above; only the engines differ. 0.0.8 is older than
  // the running 0.0.9, and that alone turns the switch into a hold.
  auto held = offer(release("1.2.0", C::Stable, "0.0.8"), "1.3.0-beta.1", "0.0.9", {});
  ASSERT_TRUE(std::holds_alternative<Offer::Held>(held.value));
  EXPECT_EQ(std::get<Offer::Held>(held.value).reason,
            "This beta's engine (0.0.9) is newer than Vessik 1.2.0's. You'll move to Stable once it catches up.");
  auto mac = offer(release("1.3.0", C::Stable, {}, "15.0"), "1.2.0", {}, "14.6");
  ASSERT_TRUE(std::holds_alternative<Offer::Held>(mac.value));
  EXPECT_EQ(std::get<Offer::Held>(mac.value).reason, "Vessik 1.3.0 needs macOS 15.0 or later. This Mac has macOS 14.6.");
  // Linux has no macOS version: a minimum never holds a release here.
  EXPECT_TRUE(std::holds_alternative<Offer::Update>(
      offer(release("1.3.0", C::Stable, {}, "15.0"), "1.2.0", {}, channel::macos_version()).value));
}

// Gives each test its own server, folder and feed address. The variable is set in SetUp because
// the port is known only once the server has been constructed, hence the optional. Members are
// destroyed in reverse order, so the variable's guard goes before the server it points to.
class Feed : public ::testing::Test {
 protected:
  void SetUp() override { env_.emplace("TAVIK_RELEASES_URL", server.url() + "/feed"); }
  ReleaseServer server;
  TempDir dir;
  std::optional<ScopedEnv> env_;
};

TEST_F(Feed, ReadsTheManifestOrFallsBackToLatestTxt) {
  // The unknown key "later" must not fail the parse, and the checksum is kept as written, in
  // capitals; its case matters only when a download is compared.
  server.put("/feed/manifest.json", R"({"version":"0.0.9","files":{"a.tar.gz":{"sha256":"AB"}},"later":1})");
  auto release = fetch_latest_from("", channel::Channel::Stable);
  ASSERT_TRUE(release) << release.error().display();
  EXPECT_EQ(release->manifest.version, "0.0.9");
  EXPECT_EQ(release->manifest.files.at("a.tar.gz").sha256, "AB");

  // With the manifest gone, latest.txt supplies the version alone: its newline is trimmed and the
  // file list stays empty. Such a release carries no checksums to verify a download with.
  server.put("/feed/manifest.json", ReleaseServer::Route{404, ""});
  server.put("/feed/latest.txt", "0.0.10\n");
  release = fetch_latest_from("", channel::Channel::Stable);
  ASSERT_TRUE(release) << release.error().display();
  EXPECT_EQ(release->manifest.version, "0.0.10");
  EXPECT_TRUE(release->manifest.files.empty());

  server.put("/feed/beta/manifest.json", R"({"version":"1.0.0-beta.1"})");
  release = fetch_latest_from("", channel::Channel::Beta);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->manifest.version, "1.0.0-beta.1");
  EXPECT_EQ(release->channel, channel::Channel::Beta);
}

TEST_F(Feed, MetadataFailuresNameTheirCause) {
  struct Case {
    ReleaseServer::Route manifest;
    ReleaseServer::Route latest;
    std::string want;
  };
  const std::string limit(kMetadataLimit, ' ');
  // In the first two rows latest.txt is good, so their failure shows that a manifest which arrived
  // but is malformed does not fall back. The last two rows are valid JSON padded with spaces to 15
  // bytes over the limit, with a declared length and then chunked; these do fall back, so the
  // error reported is the one from latest.txt.
  const Case cases[] = {
      {{200, "{not json"}, {200, "1.0"}, "parsing manifest.json"},
      {{200, R"({"version":"  "})"}, {200, "1.0"}, "manifest.json has an empty version"},
      {{404, ""}, {404, ""}, "fetching latest.txt: HTTP 404 Not Found"},
      {{404, ""}, {200, " \n"}, "latest.txt is empty"},
      {{404, ""}, {200, "\xff\xfe"}, "reading latest.txt as UTF-8"},
      {{200, "{\"version\":\"1\"}" + limit}, {404, ""}, "fetching latest.txt: HTTP 404 Not Found"},
      {{200, "{\"version\":\"1\"}" + limit, "", false, true}, {404, ""}, "fetching latest.txt: HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    server.put("/feed/manifest.json", c.manifest);
    server.put("/feed/latest.txt", c.latest);
    auto release = fetch_latest_from("", channel::Channel::Stable);
    ASSERT_FALSE(release) << c.want;
    EXPECT_TRUE(release.error().display().starts_with(c.want)) << release.error().display();
  }
  // Exactly the limit is read; one byte more is refused, declared or not.
  std::string body = "{\"version\":\"1\"}";
  body.resize(kMetadataLimit, ' ');
  server.put("/m", body);
  auto exact = fetch_metadata(server.url() + "/m");
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->body.size(), kMetadataLimit);
  for (bool chunked : {false, true}) {
    // The extra space makes 1048577 bytes. The chunked reply declares no length, so there the
    // excess can only be noticed while reading.
    server.put("/m", ReleaseServer::Route{200, body + " ", "", false, chunked});
    auto over = fetch_metadata(server.url() + "/m");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "release metadata exceeds 1048576 bytes");
  }
  // A declared length past the limit is refused before the body is read;
  // a body that ends before its declared length is a reading failure.
  ReleaseServer::Route declared{200, "{\"version\":\"1\"}"};
  declared.declared = 2'000'000;
  server.put("/m", declared);
  auto refused = fetch_metadata(server.url() + "/m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "release metadata exceeds 1048576 bytes");
  // The server sends the 15 bytes it has and closes, 485 short of what it declared. The route has
  // to be put again because the server keeps its own copy, which this assignment does not touch.
  declared.declared = 500;
  server.put("/m", declared);
  auto cut = fetch_metadata(server.url() + "/m");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().display().starts_with("reading release metadata: ")) << cut.error().display();
}

TEST_F(Feed, AStalledFeedMeetsTheDeadline) {
  // The server reads the request and holds the connection open until it is destroyed, so only the
  // 300 ms deadline can end the call.
  server.put("/feed/manifest.json", ReleaseServer::Route{.stall = true});
  auto stalled = fetch_metadata(server.url() + "/feed/manifest.json", std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(),
            "fetching " + server.url() + "/feed/manifest.json exceeded the metadata deadline");
}

TEST_F(Feed, RedirectsAreFollowedWithinTheLimit) {
  // /r0 leads to /r1 and so on up to /r8, which leads to /r9: nine redirects, then a body. Turning
  // /r9 into a redirect below makes the tenth, which is refused although /r10 would answer.
  for (int i = 0; i < 9; ++i) server.put("/r" + std::to_string(i), ReleaseServer::Route{302, "", "/r" + std::to_string(i + 1)});
  server.put("/r9", "{\"version\":\"2\"}");
  auto nine = fetch_metadata(server.url() + "/r0");
  ASSERT_TRUE(nine) << nine.error().display();
  EXPECT_EQ(nine->body, "{\"version\":\"2\"}");
  server.put("/r9", ReleaseServer::Route{302, "", "/r10"});
  server.put("/r10", "late");
  auto ten = fetch_metadata(server.url() + "/r0");
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().display().find("too many update redirects"), std::string::npos) << ten.error().display();
  // A hop off the loopback over plain http is never made.
  server.put("/away", ReleaseServer::Route{302, "", "http://feed.example/x"});
  auto away = fetch_metadata(server.url() + "/away");
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().display().find("must use HTTPS"), std::string::npos) << away.error().display();
}

TEST_F(Feed, DownloadsAreVerifiedBeforeTheyTakeTheirName) {
  const std::string content(200000, 'x');
  testing::write_file(dir / "src.bin", content);
  server.put("/feed/a.tar.gz", content);
  LatestRelease release;
  release.manifest.version = "0.0.9";
  const auto digest = testing::file_sha256(dir / "src.bin");
  std::string upper;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char c : digest) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));

  // The digest is given in capitals with a newline after it and must still match.
  release.manifest.files["a.tar.gz"] = FileMeta{upper + "\n", content.size()};
  const auto dest = dir / "a.tar.gz";
  auto ok = download_release_file_from("", release, "a.tar.gz", dest);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(testing::read_text(dest), content);
  // The temporary name replaces the last extension, so a.tar.gz is written as a.tar.partial.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.tar.partial"));
  // Without this, the checks below that the destination does not exist would find the good
  // download.
  std::filesystem::remove(dest);

  struct Case {
    FileMeta meta;
    bool listed;
    std::string want;
  };
  const std::string wrong(64, '0');
  // The second and third rows differ in whether the file is listed at all: an entry without a
  // checksum and no entry fail alike. The last row has the right digest but allows 199999 bytes
  // for a body of 200000, so only the size can refuse it.
  const Case cases[] = {
      {FileMeta{wrong, std::nullopt}, true, "checksum mismatch for a.tar.gz: expected " + wrong + ", got " + digest},
      {FileMeta{std::nullopt, std::nullopt}, true, "the release metadata gives no checksum for a.tar.gz"},
      {FileMeta{}, false, "the release metadata gives no checksum for a.tar.gz"},
      {FileMeta{digest, content.size() - 1}, true, "a.tar.gz is larger than the release metadata allows"},
  };
  for (const auto& c : cases) {
    // Drops the previous row's entry; otherwise the unlisted row would still find one.
    release.manifest.files.clear();
    if (c.listed) release.manifest.files["a.tar.gz"] = c.meta;
    auto failed = download_release_file_from("", release, "a.tar.gz", dest);
    ASSERT_FALSE(failed) << c.want;
    EXPECT_TRUE(failed.error().display().starts_with(c.want)) << failed.error().display();
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.tar.partial"));
  }
  // A body that stalls past the download's deadline leaves nothing either.
  server.put("/feed/a.tar.gz", ReleaseServer::Route{.stall = true});
  // Restores a correct entry after the table's last row, so that the stall, and then the cut body,
  // is the only thing wrong.
  release.manifest.files["a.tar.gz"] = FileMeta{digest, content.size()};
  auto stalled = download_release_file_from("", release, "a.tar.gz", dest, std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_FALSE(std::filesystem::exists(dest));
  // A body cut before its declared end is a failure to read the stream.
  ReleaseServer::Route cut{200, content.substr(0, 1000)};
  // Declares 200000 bytes and sends 1000. The failure must be reported as a broken stream, not as
  // a checksum mismatch on the part that arrived.
  cut.declared = content.size();
  server.put("/feed/a.tar.gz", cut);
  auto short_read = download_release_file_from("", release, "a.tar.gz", dest);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().display().starts_with("reading download stream: ")) << short_read.error().display();
  EXPECT_FALSE(std::filesystem::exists(dir / "a.tar.partial"));
}

}  // namespace
}  // namespace tavik::update
