/*
 * Runs EngineProfile::local, legacy_uploads_of and auth_settings on real temporary folders and
 * environment values, and checks what they return together with what they leave on disk. The first
 * call of EngineProfile::local for a data directory writes local-profile.json there, and later
 * calls read the same id back from it. The uploads test makes signed-in profiles by copying a
 * local one, so they all point at one data directory and compete for its old folder. Claims are
 * kept in an owner file, which makes the order of the calls in that test matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "engine/core/profile.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using tavik::testing::write_file;

TEST(EngineProfile, FirstStartCreatesTheIdentityAndLaterStartsKeepIt) {
  TempDir tmp;
  // Neither "deep" nor "data" exists yet, so the call has to make the whole chain of folders.
  auto dir = tmp / "deep" / "data";
  auto first = EngineProfile::local(dir);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->profile_dir, dir / "profiles" / "local");
  EXPECT_EQ(first->uploads_dir, dir / "profiles" / "local" / "uploads");
  EXPECT_EQ(first->org_id, "local");
  // Asserted rather than expected, because the next line reads index 14. A hyphenated UUID has 32
  // hex digits and 4 hyphens; index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, so it is
  // the version digit.
  ASSERT_EQ(first->user_id.size(), 36u);
  EXPECT_EQ(first->user_id[14], '4');  // version 4
  EXPECT_FALSE(std::filesystem::exists(dir / "profiles"));  // nothing but the data directory is made

  auto text = base::read_file(dir / "local-profile.json");
  ASSERT_TRUE(text);
  // Compared byte for byte, so the indentation and the final newline are part of the file's form.
  EXPECT_EQ(*text, "{\n  \"id\": \"" + first->user_id + "\"\n}\n");

  auto second = EngineProfile::local(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->user_id, first->user_id);
}

TEST(EngineProfile, ReadsTheCommonUuidForms) {
  const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Upper case, no hyphens, braces and the urn prefix must all come out as the one lower-case
  // hyphenated form.
  for (std::string written : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                              "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    TempDir tmp;
    write_file(tmp / "local-profile.json", R"({"id":")" + written + R"(","note":"extra keys are fine"})");
    auto profile = EngineProfile::local(tmp.path());
    ASSERT_TRUE(profile) << written << ": " << profile.error().display();
    EXPECT_EQ(profile->user_id, want) << written;
  }
  TempDir tmp;
  // An array holding just the id is read as well, as if its first element were the "id" field.
  write_file(tmp / "local-profile.json", R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])");
  auto from_array = EngineProfile::local(tmp.path());
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->user_id, want);
}

TEST(EngineProfile, DamagedFilesAreRefusedAndLeftAlone) {
  struct Case {
    std::string content;
    std::string want_after_path;  // the text after "invalid local profile <path>: "
  };
  // An empty want_after_path means that only the prefix is checked; the parser's own wording is
  // left open.
  const Case cases[] = {
      {R"({"id":"00000000-0000-0000-0000-000000000000"})", "id must not be nil"},
      {"not json", ""},
      {R"({"id":"not-a-uuid"})", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto path = tmp / "local-profile.json";
    write_file(path, c.content);
    auto profile = EngineProfile::local(tmp.path());
    ASSERT_FALSE(profile) << c.content;
    const std::string prefix = "invalid local profile " + path.string() + ": ";
    EXPECT_TRUE(profile.error().display().starts_with(prefix)) << profile.error().display();
    if (!c.want_after_path.empty()) {
      EXPECT_EQ(profile.error().display(), prefix + c.want_after_path);
    }
    // A refused file must keep its bytes: replacing it with a fresh identity would lose the old id
    // for good.
    EXPECT_EQ(*base::read_file(path), c.content);
  }
}

TEST(EngineProfile, RacingStartsAgreeOnOneIdentity) {
  TempDir tmp;
  constexpr int kStarts = 8;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> ids(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&, i] {
      auto p = EngineProfile::local(tmp.path());
      // An error text goes into the same slot as an id, so one failing start among good ones makes
      // the set below larger than 1.
      ids[i] = p ? p->user_id : p.error().display();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  // Any temporary file left by a start that lost the race fails here.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_EQ(entry.path().filename(), "local-profile.json") << "left behind: " << entry.path();
}

TEST(EngineProfile, AnUncreatableDataDirectoryIsAnIoError) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  // The parent is a regular file, so no directory can be made below it, whatever rights the test
  // runs with.
  auto profile = EngineProfile::local(tmp / "file" / "data");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(profile.error().display().starts_with("io: ")) << profile.error().display();
}

// The old shared uploads folder of a data directory is claimed by the first
// signed-in profile that opens it, and read only by that profile.
TEST(LegacyUploads, TheFirstProfileClaimsTheFolderAndOnlyItReadsIt) {
  TempDir tmp;
  auto local = EngineProfile::local(tmp.path());
  ASSERT_TRUE(local) << local.error().display();
  // Only the identity fields change; the paths stay those of the local profile, so each copy looks
  // at the same uploads folder and owner file.
  auto as = [&](std::string org, std::string user) {
    EngineProfile p = *local;
    p.is_local = false;
    p.org_id = std::move(org);
    p.user_id = std::move(user);
    return p;
  };
  const auto ann = as("org-a", "u-ann");
  const auto owner_file = tmp / "legacy-uploads-owner.json";

  // No folder: nothing to claim, nothing written.
  EXPECT_EQ(legacy_uploads_of(ann).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(owner_file));

  std::filesystem::create_directories(tmp / "uploads");
  // The local profile never takes it.
  EXPECT_EQ(legacy_uploads_of(*local).value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(owner_file));

  // This call makes the claim and writes the owner file; the same call two lines on finds its own
  // claim and gets the folder again.
  EXPECT_EQ(legacy_uploads_of(ann).value(), tmp / "uploads");
  EXPECT_EQ(base::read_file(owner_file).value(), "{\n  \"orgId\": \"org-a\",\n  \"userId\": \"u-ann\"\n}\n");
  EXPECT_EQ(legacy_uploads_of(ann).value(), tmp / "uploads");
  // Another user of the same organisation, or the same user elsewhere, does not.
  EXPECT_EQ(legacy_uploads_of(as("org-a", "u-bob")).value(), std::nullopt);
  EXPECT_EQ(legacy_uploads_of(as("org-b", "u-ann")).value(), std::nullopt);
  // Bob's refused call must not have replaced or extended Ann's claim.
  EXPECT_EQ(base::read_file(owner_file).value().find("u-bob"), std::string::npos);

  // Damaged: the owner file unreadable, the folder not a folder.
  write_file(owner_file, R"({"orgId":"org-a"})");
  // The owner file now lacks "userId". That is an error, not a free folder that Ann could claim
  // again.
  auto damaged = legacy_uploads_of(ann);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().display().starts_with("invalid legacy uploads owner " + owner_file.string() + ": "))
      << damaged.error().display();
  // The owner file is still damaged here, yet the error expected below is about the folder, so the
  // folder's type is checked before the owner file is read.
  std::filesystem::remove_all(tmp / "uploads");
  write_file(tmp / "uploads", "x");
  auto not_folder = legacy_uploads_of(ann);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().display(),
            "invalid legacy uploads cache " + (tmp / "uploads").string() + ": expected a directory");
}

TEST(AuthSettings, WebAddressFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // Unset and blank both mean the default. Otherwise the blanks around the value and every
  // trailing slash go, while an inner path such as "/base" stays.
  const Case cases[] = {
      {std::nullopt, std::string(kDefaultWebUrl)},
      {"   ", std::string(kDefaultWebUrl)},
      {"https://web.example.test//", "https://web.example.test"},
      {"  https://web.example.test/base/  ", "https://web.example.test/base"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VESSIK_WEB_URL", c.value);
    auto settings = auth_settings("/data");
    EXPECT_EQ(settings.web_base, c.want) << c.value.value_or("<unset>");
    EXPECT_EQ(settings.data_dir, "/data");
  }
}

}  // namespace
}  // namespace tavik::engine
