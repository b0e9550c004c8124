/*
 * Checks how the place of the running executable is turned into an install kind, and what then
 * follows from that kind: whether an update may replace the install, which reason is given when it
 * may not, and which version is installed. Most tests walk a table of cases and name the failing
 * one in their message. The process environment is shared state here, so a test that depends on a
 * variable sets or clears it through a ScopedEnv held for as long as the value matters. Tests that
 * need real folders or links build them in a TempDir of their own.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DetectInstall, TellsTheKindFromTheExecutablesPlace) {
  // Cleared first because the variable, when set, outranks the path, as the block further down
  // shows; a value inherited from the shell would decide every case in the table.
  ScopedEnv unset("TAVIK_INSTALLED_AT", nullptr);
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string_view exe;
    InstallKind want;
  };
  // Folders are matched by whole names: "application" begins with "app" but is not the versioned
  // folder. A bundle needs a name before ".app" and the executable somewhere below Contents/MacOS,
  // so "bin/tavik" deeper down still counts, while "Vessik.app/tavik" does not.
  const Case cases[] = {
      {"/home/u/.vessik/app/1.2.3/tavik", {InstallKind::Headless{"/home/u/.vessik/app"}}},
      // The versioned install wins over an ancestor that looks like a bundle.
      {"/home/u/.vessik/app/X.app/Contents/MacOS/tavik", {InstallKind::Headless{"/home/u/.vessik/app"}}},
      {"/home/u/.vessik/application/tavik", {InstallKind::Unmanaged{}}},
      {"/Applications/Vessik.app/Contents/MacOS/tavik", {InstallKind::MacApp{"/Applications/Vessik.app"}}},
      {"/Applications/Vessik.app/Contents/MacOS/bin/tavik", {InstallKind::MacApp{"/Applications/Vessik.app"}}},
      {"/Applications/Vessik.app/tavik", {InstallKind::Unmanaged{}}},
      {"/x/.app/Contents/MacOS/tavik", {InstallKind::Unmanaged{}}},
      {"/opt/tavik/tavik", {InstallKind::Unmanaged{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(install_kind_of(fs::path(c.exe)), c.want) << c.exe;
  // An executable whose path is not known is no error; it counts as unmanaged.
  EXPECT_EQ(install_kind_of(std::nullopt), InstallKind{InstallKind::Unmanaged{}});
  {
    // The path alone would give Headless with "/home/u/.vessik/app"; the variable wins and its
    // value becomes the bundle. The block ends the setting before the next check, which needs it
    // cleared again.
    ScopedEnv at("TAVIK_INSTALLED_AT", "/Somewhere/Else.app");
    EXPECT_EQ(install_kind_of(fs::path("/home/u/.vessik/app/1.2.3/tavik")),
              InstallKind{InstallKind::MacApp{"/Somewhere/Else.app"}});
  }
  // Without a home there is no folder to compare the path with, so the very path that the table
  // takes for a versioned install is now unmanaged.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(install_kind_of(fs::path("/home/u/.vessik/app/1.2.3/tavik")), InstallKind{InstallKind::Unmanaged{}});
}

// The executable's path is the resolved one; a home reached through a
// link holds it all the same.
TEST(DetectInstall, FindsTheInstallUnderAHomeReachedThroughALink) {
  TempDir dir;
  fs::create_directories(dir / "real" / ".vessik" / "app" / "0.0.8");
  std::ofstream(dir / "real" / ".vessik" / "app" / "0.0.8" / "tavik") << "engine";
  fs::create_directory_symlink(dir / "real", dir / "home");
  ScopedEnv unset("TAVIK_INSTALLED_AT", nullptr);
  // HOME goes through the link while the executable's path goes through "real", so comparing the
  // two as plain text would never match.
  ScopedEnv home("HOME", (dir / "home").string());
  const fs::path exe = fs::canonical(dir / "real" / ".vessik" / "app" / "0.0.8" / "tavik");
  // The folder comes back in HOME's spelling, through the link, and not in the resolved one.
  EXPECT_EQ(install_kind_of(exe), InstallKind{InstallKind::Headless{dir / "home" / ".vessik" / "app"}});
  // Only the folder that exists is resolved, and the rest is appended afterwards: fs::canonical
  // fails on a path that is not there, and "elsewhere" is never created.
  EXPECT_EQ(install_kind_of(fs::canonical(dir.path()) / "elsewhere" / "tavik"), InstallKind{InstallKind::Unmanaged{}});
}

// Compares addresses as well as values: later calls must hand out the same object, so a variable
// that changes after the first call no longer has a say.
TEST(DetectInstall, IsWorkedOutOnce) {
  const InstallKind& first = detect_install();
  ScopedEnv at("TAVIK_INSTALLED_AT", "/changed/Later.app");
  EXPECT_EQ(&detect_install(), &first);
  EXPECT_EQ(detect_install(), first);
}

// For a bundle the folder that counts is the one holding it, for a versioned install the folder
// itself. A bare "Vessik.app" has an empty parent path and is not blocked.
TEST(UpdateBlocker, FollowsTheKindAndTheFolders) {
  TempDir tmp;
  const fs::path writable = tmp / "Applications";
  fs::create_directories(writable);
  struct Case {
    std::string_view name;
    InstallKind kind;
    std::optional<std::string> want;
  };
  const std::string read_only =
      "Vessik is running from a temporary, read-only location. Move Vessik to your Applications folder and reopen it "
      "to turn on updates.";
  // The order of the checks shows in the translocated case: its parent folder is never created,
  // yet the answer is the read-only text and not the missing permission. So the place is judged
  // before the folder is tried.
  const Case cases[] = {
      {"bundle in a writable folder", {InstallKind::MacApp{writable / "Vessik.app"}}, std::nullopt},
      {"translocated", {InstallKind::MacApp{writable / "AppTranslocation" / "X" / "Vessik.app"}}, read_only},
      {"mounted volume", {InstallKind::MacApp{"/Volumes/Vessik/Vessik.app"}}, read_only},
      {"no parent", {InstallKind::MacApp{"Vessik.app"}}, std::nullopt},
      {"bundle in a missing folder",
       {InstallKind::MacApp{tmp / "gone" / "Vessik.app"}},
       "Vessik doesn't have permission to replace itself in " + (tmp / "gone").string() + "."},
      {"writable versioned install", {InstallKind::Headless{writable}}, std::nullopt},
      {"missing versioned install",
       {InstallKind::Headless{tmp / "gone"}},
       "Vessik doesn't have permission to replace itself in " + (tmp / "gone").string() + "."},
      {"unmanaged", {InstallKind::Unmanaged{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // No blocker becomes an empty optional, so that one comparison covers both the text and its
    // absence.
    auto blocker = desktop_update_blocker(c.kind);
    EXPECT_EQ(blocker ? std::optional(blocker->display()) : std::nullopt, c.want) << c.name;
  }
  // Nothing is left behind by the probes.
  EXPECT_TRUE(fs::is_empty(writable));
}

// The same mode bits give two answers depending on the effective user, so the outcome can't be
// worked out from the bits alone.
TEST(UpdateBlocker, AReadOnlyFolderBlocksUnlessTheUserMayWriteAnyway) {
  TempDir tmp;
  const fs::path dir = tmp / "ro";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0555);
  auto blocker = desktop_update_blocker({InstallKind::Headless{dir}});
  // The superuser writes into read-only folders; everyone else is refused.
  if (::geteuid() == 0) {
    EXPECT_FALSE(blocker);
  } else {
    ASSERT_TRUE(blocker);
    EXPECT_EQ(blocker->kind, UpdateBlocker::Kind::NoPermission);
    EXPECT_EQ(blocker->dir, dir);
  }
  ::chmod(dir.c_str(), 0755);
}

TEST(ProbeWritable, RemovesAProbeLeftByACrashedRun) {
  TempDir tmp;
  // Carries this process's own pid, as if an earlier process with the same number had died before
  // it could remove its probe. The file must neither make the folder look unwritable nor outlive
  // the call.
  const fs::path left = tmp / (".tavik-write-probe-" + std::to_string(::getpid()));
  std::ofstream(left) << "";
  EXPECT_TRUE(probe_writable(tmp.path()));
  EXPECT_FALSE(fs::exists(left));
}

// In each row the remote update is possible exactly when no reason is given. Being started by a
// service is not enough by itself: the blocked and the unmanaged rows have it and are still
// refused.
TEST(UpdateAbility, DependsOnKindServiceAndBlocker) {
  TempDir tmp;
  // Never created: only the folder around the bundle has to be there and writable, which is what
  // sets this path apart from the one under "gone".
  const fs::path bundle = tmp / "Vessik.app";
  struct Case {
    std::string_view name;
    InstallKind kind;
    bool service;
    bool remote;
    std::optional<std::string> reason;
    InstallLabel label;
  };
  const Case cases[] = {
      // On Linux the versioned install is the person's service.
      {"versioned service", {InstallKind::Headless{tmp.path()}}, true, true, std::nullopt, InstallLabel::LinuxService},
      {"versioned started by hand", {InstallKind::Headless{tmp.path()}}, false, false,
       "This Vessik wasn't started by its service, so nothing would bring it back after an update. Run `vessik update` "
       "on that machine.",
       InstallLabel::LinuxService},
      {"versioned blocked", {InstallKind::Headless{tmp / "gone"}}, true, false,
       "Vessik doesn't have permission to replace itself in " + (tmp / "gone").string() + ".",
       InstallLabel::LinuxService},
      {"bundle not started by the app", {InstallKind::MacApp{bundle}}, false, false,
       "This Vessik wasn't started by the app, so nothing would bring it back after an update. Update it from the "
       "Vessik app on that Mac.",
       InstallLabel::MacApp},
      {"bundle blocked", {InstallKind::MacApp{tmp / "gone" / "Vessik.app"}}, true, false,
       "Vessik doesn't have permission to replace itself in " + (tmp / "gone").string() + ".", InstallLabel::MacApp},
      {"bundle that can update", {InstallKind::MacApp{bundle}}, true, true, std::nullopt, InstallLabel::MacApp},
      {"unmanaged", {InstallKind::Unmanaged{}}, true, false,
       "This copy of Vessik wasn't installed by the installer, so it can't replace itself.", InstallLabel::Unmanaged},
  };
  for (const auto& c : cases) {
    // All three versioned rows expect a manual command, the blocked one and the one started by
    // hand included, since it goes with the label and not with the ability to update.
    auto a = UpdateAbility::of(c.kind, c.service);
    EXPECT_EQ(a.can_apply_remotely, c.remote) << c.name;
    EXPECT_EQ(a.cannot_apply_reason, c.reason) << c.name;
    EXPECT_EQ(a.install, c.label) << c.name;
    // Only a Linux service install names the command that updates it.
    EXPECT_EQ(a.manual_command.has_value(), c.label == InstallLabel::LinuxService) << c.name;
  }
}

TEST(InstallLabel, WireNamesWithAFallback) {
  EXPECT_EQ(json::to_text(InstallLabel::LinuxService), R"("linuxService")");
  EXPECT_EQ(json::to_text(InstallLabel::MacApp), R"("macApp")");
  EXPECT_EQ(*json::read_text<InstallLabel>(R"("startedByHand")"), InstallLabel::StartedByHand);
  // A name that is not known still reads successfully, as Unknown, so an unexpected label does not
  // make the reading fail.
  EXPECT_EQ(*json::read_text<InstallLabel>(R"("toaster")"), InstallLabel::Unknown);
}

TEST(Environment, CloudAndLaunchdService) {
  struct Case {
    const char* value;
    bool want;
  };
  // The value has to match exactly: other case, a leading blank, an empty value and an unset
  // variable all mean no cloud device.
  const Case cases[] = {{"cloud", true}, {"Cloud", false}, {" cloud", false}, {"", false}, {nullptr, false}};
  for (auto [value, want] : cases) {
    ScopedEnv env("TAVIK_DEVICE_PLATFORM", value);
    // A null value must not reach the stream, since printing a null character pointer is
    // undefined; hence the word in its place.
    EXPECT_EQ(on_cloud(), want) << (value ? value : "unset");
  }
  // No managed restart hook is set in this test process.
  {
    ScopedEnv env("XPC_SERVICE_NAME", "dev.vessikworks.app");
    EXPECT_TRUE(running_as_installed_service());
  }
  ScopedEnv env("XPC_SERVICE_NAME", "other");
  EXPECT_FALSE(running_as_installed_service());
}

TEST(PlistString, FindsAStringValueByTextSearch) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The value is trimmed, so " 1.2.3 " gives "1.2.3", but entities stay as written. A string
  // without its closing tag, or a value of another type, counts as none. With the key given twice,
  // the piece between the two is empty, so the "2" after the second is not found.
  const Case cases[] = {
      {"<key>V</key>\n\t<string> 1.2.3 </string>", "1.2.3"},
      {"<key>V</key><integer>3</integer>", std::nullopt},
      {"<key>W</key><string>1</string>", std::nullopt},
      {"<key>V</key><string>1.0", std::nullopt},
      // Only the piece after the first key counts, up to the next one.
      {"<key>V</key><key>V</key><string>2</string>", std::nullopt},
      {"<key>V</key><string>a&amp;b</string>", "a&amp;b"},
  };
  for (const auto& c : cases) EXPECT_EQ(plist_string(c.text, "V"), c.want) << c.text;
}

TEST(BundleVersions, ReadTheInfoPlistWithFallBacks) {
  TempDir tmp;
  const fs::path bundle = tmp / "Vessik.app";
  fs::create_directories(bundle / "Contents");
  // The bundle's Contents folder exists but has no Info.plist yet, which gives no version rather
  // than a failure.
  EXPECT_FALSE(bundle_app_version(bundle));
  std::ofstream(bundle / "Contents" / "Info.plist") << R"(<plist><dict>
    <key>TavikVersion</key><string>1.4.0</string>
    <key>TavikEngineVersion</key><integer>7</integer>
    <key>CFBundleShortVersionString</key><string>1.3.9</string>
  </dict></plist>)";
  EXPECT_EQ(bundle_app_version(bundle), "1.4.0");
  // TavikEngineVersion holds an integer and so has no string value; the search stops at the next
  // key, and the fallback is CFBundleShortVersionString with 1.3.9, not the app's 1.4.0.
  EXPECT_EQ(bundle_engine_version(bundle), "1.3.9");
  // For a bundle the installed version is the engine's, not the app's.
  EXPECT_EQ(installed_version({InstallKind::MacApp{bundle}}), "1.3.9");
  // Replaces the whole file. The byte 0xff can't occur in UTF-8, so no version is given although
  // key and tags are in place.
  std::ofstream(bundle / "Contents" / "Info.plist") << "<key>TavikVersion</key><string>1\xff</string>";
  EXPECT_FALSE(bundle_app_version(bundle));
}

TEST(InstalledVersion, ReadsTheCurrentLinkOfAVersionedInstall) {
  struct Case {
    std::optional<std::string_view> target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},       {"v2.0.0-rc.1", "v2.0.0-rc.1"}, {"beta-1.2.3", std::nullopt},
      {"latest", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (auto [target, want] : cases) {
    TempDir tmp;
    // The target folder is never made, so the link dangles: the version is read from the name the
    // link points to, not from anything inside it.
    if (target) fs::create_directory_symlink(tmp / *target, tmp / "current");
    EXPECT_EQ(installed_version({InstallKind::Headless{tmp.path()}}), want) << target.value_or("no link");
  }
  EXPECT_FALSE(installed_version({InstallKind::Unmanaged{}}));
}

TEST(IsVersion, AcceptsReleaseVersionsOnly) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Blanks around the text and leading "v"s are allowed, and a sign within a part passes, as in
  // "1.+2". Empty parts and anything with a build suffix are refused. Numbers must fit 64 bits,
  // also after the hyphen: 18446744073709551616 is 2^64, one more than fits.
  const Case cases[] = {
      {"1.2.3", true},         {" v1.2.3 ", true},     {"vv1.2", true},           {"1.+2", true},
      {"1.2.3-beta.1", true},  {"1.0-Beta-x.2", true}, {"1.2.3+build", false},    {"1.2.3-beta+exp", false},
      {"1..2", false},         {"", false},            {"1.2.3-", false},         {"1.2.3-beta..1", false},
      {"18446744073709551616", false},                 {"1.2.3-99999999999999999999", false}, {"x1.2", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(is_version(text), want) << text;
}

// The slots are local to the test, so nothing set here stays behind for other tests in the
// process.
TEST(RestartHooks, AreSetOnceAndCalledOutsideTheirLock) {
  OnceHook<bool> hook;
  // Calling an empty slot gives no value, which differs from a hook that answers false.
  EXPECT_FALSE(hook.call());
  EXPECT_TRUE(hook.set([] { return true; }));
  EXPECT_FALSE(hook.set([] { return false; }));
  EXPECT_EQ(hook.call(), true);
  // A hook that asks the slot again does not wait on itself.
  OnceHook<bool> self;
  // The hook captures its own slot by reference and asks it during the call; with the lock still
  // held, a plain mutex would never let it through.
  self.set([&] { return self.is_set(); });
  EXPECT_EQ(self.call(), true);

  // Here the latest hook wins, unlike in a OnceHook: after two sets and one call the count is 10,
  // neither 1 nor 11.
  ReplaceableHook before;
  EXPECT_FALSE(before.get());
  int calls = 0;
  before.set(std::make_shared<const std::function<void()>>([&] { ++calls; }));
  before.set(std::make_shared<const std::function<void()>>([&] { calls += 10; }));
  (*before.get())();
  EXPECT_EQ(calls, 10);
}

}  // namespace
}  // namespace tavik::update
