#include "update/staging.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/subprocess.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/apply.hpp"
#include "update/archive.hpp"
#include "update/release_server.hpp"
#include "update/tied_child.hpp"
#include "update/update_fixture.hpp"
#include "update/version.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;

// Each hostile member is refused before anything is unpacked.
TEST(Archive, RefusesMembersThatCouldLeaveTheFolder) {
  TempDir dir;
  const fs::path src = dir / "src";
  testing::write_file(src / "top" / "tavik", "engine", 0755);
  struct Case {
    std::string name;
    std::function<void()> make;  // adds the hostile member under src
    std::vector<std::string> members;
    std::vector<std::string> options;
    std::string want;
  };
  const Case cases[] = {
      {"absolute path", [&] { testing::write_file(dir / "abs-target", "x"); }, {(dir / "abs-target").string()}, {"-P"},
       "has an absolute path"},
      {"dot-dot", [&] { testing::write_file(dir / "outside", "x"); }, {"top/../../outside"}, {"-P"}, "climbs out"},
      {"link outside", [&] { fs::create_symlink("../../../etc", src / "top" / "etc"); }, {"top"}, {}, "links outside"},
      {"absolute link", [&] { fs::create_symlink("/etc/passwd", src / "top" / "pw"); }, {"top"}, {}, "links to an absolute path"},
      {"setuid", [&] { testing::write_file(src / "top" / "su", "x", 04755); }, {"top"}, {}, "is setuid or setgid"},
      {"setgid", [&] { testing::write_file(src / "top" / "sg", "x", 02755); }, {"top"}, {}, "is setuid or setgid"},
      {"fifo", [&] { ::mkfifo((src / "top" / "pipe").c_str(), 0644); }, {"top"}, {}, "is a FIFO"},
      // Each link stays inside on its own; together they lead out.
      {"through a link",
       [&] {
         fs::create_symlink(".", src / "top" / "here");
         fs::create_directories(src / "top" / "d");
         fs::create_symlink("..", src / "top" / "d" / "up");
         testing::write_file(dir / "via" / "here" / "d" / "up" / "x", "x");
       },
       {"top/here", "top/d/up", "-C", (dir / "via").string(), "here/d/up/x"}, {"--transform=s,^here,top/here,"},
       "lies behind a link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove_all(src);
    testing::write_file(src / "top" / "tavik", "engine", 0755);
    c.make();
    const fs::path archive = dir / ("a" + std::to_string(n++) + ".tar.gz");
    testing::make_archive(src, c.members, archive, c.options);
    const fs::path dest = dir / ("out" + std::to_string(n));
    auto extracted = extract_archive(archive, dest, 1);
    ASSERT_FALSE(extracted) << c.name;
    EXPECT_NE(extracted.error().display().find(c.want), std::string::npos) << c.name << ": " << extracted.error().display();
    EXPECT_FALSE(fs::exists(dest)) << c.name;
  }
  // A sound archive, with a link that stays inside, lands in a fresh
  // owner-only folder.
  fs::remove_all(src);
  testing::write_file(src / "top" / "tavik", "engine", 0755);
  testing::write_file(src / "top" / "lib" / "x.so", "lib");
  fs::create_symlink("lib/x.so", src / "top" / "x.so");
  testing::make_archive(src, {"top"}, dir / "good.tar.gz");
  auto ok = extract_archive(dir / "good.tar.gz", dir / "good", 1);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(testing::read_text(dir / "good" / "tavik"), "engine");
  EXPECT_EQ(testing::read_text(dir / "good" / "x.so"), "lib");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "good").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that is there already is not unpacked into.
  EXPECT_FALSE(extract_archive(dir / "good.tar.gz", dir / "good", 1));
}

// Tar blocks written by hand, for the forms GNU tar reads but does not
// write on request: lying pax records, old GNU headers with prefix bytes,
// global records.
class TarForge {
 public:
  struct Header {
    std::string name;
    char type = '0';
    std::uint64_t size = 0;
    std::string link = {};
    bool old_gnu = false;     // "ustar  " magic, whose prefix bytes are not a name
    std::string prefix = {};  // bytes 345..500
    unsigned mode = 0644;
  };
  void header(const Header& h) {
    std::string b(512, '\0');
    std::memcpy(b.data(), h.name.data(), std::min<std::size_t>(100, h.name.size()));
    octal(b, 100, 8, h.mode);
    octal(b, 108, 8, 0);
    octal(b, 116, 8, 0);
    octal(b, 124, 12, h.size);
    octal(b, 136, 12, 0);
    b[156] = h.type;
    std::memcpy(b.data() + 157, h.link.data(), std::min<std::size_t>(100, h.link.size()));
    std::memcpy(b.data() + 257, h.old_gnu ? "ustar  \0" : "ustar\0" "00", 8);
    std::memcpy(b.data() + 345, h.prefix.data(), std::min<std::size_t>(155, h.prefix.size()));
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    octal(b, 148, 7, sum);
    bytes_ += b;
  }
  void data(const std::string& d) {
    bytes_ += d;
    bytes_.resize((bytes_.size() + 511) / 512 * 512, '\0');
  }
  void file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    header({.name = name, .size = content.size(), .mode = mode});
    data(content);
  }
  // A pax header ('x' or 'g') holding `records` ("key=value" each).
  void pax(char type, const std::vector<std::string>& records) {
    std::string text;
    for (const auto& r : records) {
      std::size_t len = r.size() + 3;
      while (std::to_string(len).size() + r.size() + 2 != len) ++len;
      text += std::to_string(len) + " " + r + "\n";
    }
    header({.name = "PaxHeaders/x", .type = type, .size = text.size()});
    data(text);
  }
  const std::string& bytes() const { return bytes_; }
  // The tar stream so far, ended and compressed, at `out`.
  void write_gz(const std::filesystem::path& out) {
    const std::string ended = bytes_ + std::string(1024, '\0');
    testing::write_file(out.string() + ".tar", ended);
    auto r = testing::run_process({"/bin/sh", "-c", "gzip -n -c < \"$0\" > \"$1\"", out.string() + ".tar", out.string()});
    if (r.exit_code != 0) throw std::runtime_error("gzip failed: " + r.err);
  }

 private:
  static void octal(std::string& b, std::size_t off, std::size_t len, std::uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
    std::memcpy(b.data() + off, text, len - 1);
  }
  std::string bytes_;
};

// Forms that GNU tar reads otherwise than a plain reading of the headers
// would: each is refused, and nothing of it is left.
TEST(Archive, RefusesWhatTarWouldReadOtherwise) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(TarForge&)> make;
    std::string want;
  };
  const Case cases[] = {
      // The pad's pax record ends it at once; tar then reads what its
      // header's size seemed to cover as members of their own.
      {"members hidden behind a pax size",
       [](TarForge& t) {
         TarForge hidden;
         hidden.header({.name = "top/fifo", .type = '6'});
         hidden.header({.name = "top/root", .type = '2', .link = "/"});
         t.pax('x', {"size=0"});
         t.header({.name = "top/pad", .size = hidden.bytes().size()});
         t.data(hidden.bytes());
       },
       "is a FIFO"},
      // Old GNU headers keep times where POSIX keeps a prefix: tar names
      // this link top/L, at the top, pointing two folders up.
      {"old GNU prefix bytes",
       [](TarForge& t) { t.header({.name = "top/L", .type = '2', .link = "../..", .old_gnu = true, .prefix = "a/b/c/d"}); },
       "links outside the release"},
      {"global pax path",
       [](TarForge& t) {
         t.pax('g', {"path=top/L"});
         t.header({.name = "top/a/b/c/L", .type = '2', .link = "../../.."});
       },
       "global header"},
      {"chain of links",
       [](TarForge& t) {
         t.header({.name = "top/x/", .type = '5', .mode = 0755});
         t.header({.name = "top/x/l1", .type = '2', .link = ".."});
         t.header({.name = "top/x/l2", .type = '2', .link = "l1/../.."});
       },
       "links through another link"},
      {"link to itself, then up",
       [](TarForge& t) {
         t.header({.name = "top/s", .type = '2', .link = "."});
         t.header({.name = "top/t", .type = '2', .link = "s/.."});
       },
       "links through another link"},
      // A hard link to a symbolic link is that link again, elsewhere:
      // here two folders above the release.
      {"hard link to a symbolic link",
       [](TarForge& t) {
         t.header({.name = "top/a/b/", .type = '5', .mode = 0755});
         t.header({.name = "top/a/b/l", .type = '2', .link = "../.."});
         t.header({.name = "top/h", .type = '1', .link = "top/a/b/l"});
       },
       "`top/h` is a hard link to a symbolic link"},
      {"member behind a hard-linked alias of a link",
       [](TarForge& t) {
         t.header({.name = "top/a/", .type = '5', .mode = 0755});
         t.header({.name = "top/a/q/", .type = '5', .mode = 0755});
         t.header({.name = "top/a/l", .type = '2', .link = "q"});
         t.header({.name = "top/h", .type = '1', .link = "top/a/l"});
         t.file("top/h/through-alias", "x");
       },
       "`top/h` is a hard link to a symbolic link"},
      // More header data than any release needs, each header within its
      // own bound: refused long before the stream's end.
      {"extended headers past their bound",
       [](TarForge& t) {
         const std::string record = "comment=" + std::string((1 << 20) - 32, 'A');
         for (int i = 0; i < 80; ++i) t.pax('x', {record});
         t.file("top/after", "x");
       },
       "extended headers hold more than"},
      {"long names past their bound",
       [](TarForge& t) {
         const std::string name(1 << 20, 'n');
         for (int i = 0; i < 80; ++i) {
           t.header({.name = "././@LongLink", .type = 'L', .size = name.size()});
           t.data(name);
         }
         t.file("top/after", "x");
       },
       "extended headers hold more than"},
  };
  int n = 0;
  for (const auto& c : cases) {
    TarForge t;
    t.file("top/tavik", "engine", 0755);
    c.make(t);
    const fs::path archive = dir / ("f" + std::to_string(n++) + ".tar.gz");
    t.write_gz(archive);
    const fs::path dest = dir / ("out" + std::to_string(n));
    auto extracted = extract_archive(archive, dest, 1);
    EXPECT_FALSE(extracted) << c.name;
    if (extracted) continue;
    EXPECT_NE(extracted.error().display().find(c.want), std::string::npos) << c.name << ": " << extracted.error().display();
    EXPECT_FALSE(fs::exists(dest)) << c.name;
  }
}

// Well-formed archives stage whatever record size they were written
// with: what follows the end marker (a record's zero padding) is read
// through, and only gzip's own verdict on its data counts.
TEST(Archive, UnpacksArchivesOfAnyRecordSize) {
  TempDir dir;
  testing::write_file(dir / "src" / "top" / "tavik", "engine", 0755);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"tar -b 2048", [&](const fs::path& out) { testing::make_archive(dir / "src", {"top"}, out, {"-b", "2048"}); }},
      {"128 KiB of zeros after the end",
       [&](const fs::path& out) {
         TarForge t;
         t.file("top/tavik", "engine", 0755);
         t.data(std::string(1024 + 128 * 1024, '\0'));
         t.write_gz(out);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path archive = dir / ("r" + std::to_string(n++) + ".tar.gz");
    c.make(archive);
    const fs::path dest = dir / ("out" + std::to_string(n));
    auto extracted = extract_archive(archive, dest, 1);
    ASSERT_TRUE(extracted) << c.name << ": " << extracted.error().display();
    EXPECT_EQ(testing::read_text(dest / "tavik"), "engine") << c.name;
  }
  // gzip's own data errors still count: the same archive cut short.
  const std::string whole = testing::read_text(dir / "r0.tar.gz");
  testing::write_file(dir / "cut.tar.gz", whole.substr(0, whole.size() - 10));
  EXPECT_FALSE(extract_archive(dir / "cut.tar.gz", dir / "cut", 1));
  EXPECT_FALSE(fs::exists(dir / "cut"));
  // What follows the end still counts against the whole stream's bound.
  ArchiveLimits small;
  small.stream_bytes = 64 * 1024;
  auto bounded = extract_archive(dir / "r1.tar.gz", dir / "bounded", 1, small);
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().display().find("decompresses to more than 65536 bytes"), std::string::npos)
      << bounded.error().display();
  EXPECT_FALSE(fs::exists(dir / "bounded"));
}

// A small archive that unpacks to more than the bound is refused before
// its data is written: a release never unpacks past a gibibyte.
TEST(Archive, RefusesAnArchiveThatUnpacksPastTheBound) {
  TempDir dir;
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::uint64_t size = (std::uint64_t{1} << 30) + kMiB;
  testing::write_file(dir / "mib", std::string(kMiB, '\0'));
  ASSERT_EQ(testing::run_process({"/bin/sh", "-c", "gzip -n -c < \"$0\" > \"$1\"", (dir / "mib").string(),
                                  (dir / "mib.gz").string()}).exit_code, 0);
  // Gzip members one after the other decompress as one stream: the head
  // (its end blocks cut off), a gibibyte of zeros and the end blocks.
  TarForge bare;
  bare.file("top/tavik", "engine", 0755);
  bare.header({.name = "top/zeros", .size = size});
  testing::write_file(dir / "head.tar", bare.bytes());
  std::string bomb;
  {
    auto r = testing::run_process({"/bin/sh", "-c", "gzip -n -c < \"$0\"", (dir / "head.tar").string()});
    bomb = r.out;
  }
  const std::string zeros = testing::read_text(dir / "mib.gz");
  for (std::uint64_t i = 0; i < size / kMiB; ++i) bomb += zeros;
  testing::write_file(dir / "end.tar", std::string(1024, '\0'));
  bomb += testing::run_process({"/bin/sh", "-c", "gzip -n -c < \"$0\"", (dir / "end.tar").string()}).out;
  testing::write_file(dir / "bomb.tar.gz", bomb);
  ASSERT_LT(fs::file_size(dir / "bomb.tar.gz"), 8 * kMiB);

  auto extracted = extract_archive(dir / "bomb.tar.gz", dir / "out", 1);
  ASSERT_FALSE(extracted);
  EXPECT_NE(extracted.error().display().find("unpacks to more than 1073741824 bytes"), std::string::npos)
      << extracted.error().display();
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// The archive is read once, through one descriptor: renaming another file
// over its path while it is unpacked changes nothing.
TEST(Archive, UnpacksTheBytesItChecked) {
  TempDir dir;
  testing::write_file(dir / "src" / "top" / "tavik", "engine", 0755);
  testing::make_archive(dir / "src", {"top"}, dir / "good.tar.gz");
  TarForge evil;
  evil.file("top/tavik", "engine", 0755);
  evil.header({.name = "top/fifo", .type = '6'});
  evil.write_gz(dir / "evil.tar.gz");
  base::UniqueFd fd(::open((dir / "good.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  fs::rename(dir / "evil.tar.gz", dir / "good.tar.gz");
  auto extracted = extract_archive(fd.get(), dir / "out", 1);
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_EQ(testing::read_text(dir / "out" / "tavik"), "engine");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / "fifo")));
}

TEST(StagedBinary, AnswersItsVersionAsTheEngineDoes) {
  TempDir dir;
  struct Case {
    std::string script;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"echo 'tavik-engine 2.0.0'", true, ""},
      {"echo 'tavik 2.0.0'", true, ""},
      {"echo 'vessik 2.0.0'", true, ""},
      {"echo 'tavik-engine 2.0.1'", false,
       "staged binary reported \"tavik-engine 2.0.1\" (exit status: 0), expected \"vessik 2.0.0\""},
      {"echo 'tavik-engine 2.0.0'; exit 1", false, "(exit status: 1)"},
      {"exec sleep 60", false, "staged binary version check timed out"},
      // The answer given, its output closed, it keeps running: the limit
      // holds all the same.
      {"echo 'tavik-engine 2.0.0'; exec >&-; exec sleep 60", false, "staged binary version check timed out"},
      {"exec >&-; exec sleep 60", false, "staged binary version check timed out"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "tavik", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto checked = check_staged_binary(dir / "tavik", "2.0.0", std::chrono::milliseconds(c.ok ? 30000 : 2000));
    EXPECT_EQ(checked.has_value(), c.ok) << c.script;
    if (!checked) {
      EXPECT_NE(checked.error().display().find(c.want), std::string::npos) << checked.error().display();
    }
  }
}

// A stop ends the check at once, the program's own children with it, whether
// or not its output is still open.
TEST(StagedBinary, AStopEndsTheCheckAndItsChildren) {
  TempDir dir;
  for (const std::string output : {"", "exec >&-; "}) {
    SCOPED_TRACE(output);
    const fs::path grandchild = dir / "grandchild";
    fs::remove(grandchild);
    testing::write_file(dir / "tavik",
                        "#!/bin/sh\n" + output + "sleep 60 & echo $! > '" + grandchild.string() + ".tmp'; mv '" +
                            grandchild.string() + ".tmp' '" + grandchild.string() + "'; wait\n",
                        0755);
    StopSignal stop;
    std::thread raiser([&] {
      while (!fs::exists(grandchild)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.raise();
    });
    auto checked = check_staged_binary(dir / "tavik", "2.0.0", std::chrono::seconds(20), &stop);
    raiser.join();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), kStoppedMessage);
    const int pid = std::stoi(testing::read_text(grandchild));
    EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0 || process_is_zombie(pid); }))
        << "the check's child " << pid << " outlived it";
  }
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace("TAVIK_RELEASES_URL", server.url());
    root = dir / "app";
    fs::create_directories(root);
  }
  // Serves version `v` of a fake engine and its manifest.
  LatestRelease serve(const std::string& v, const std::string& body = "exit 0") {
    const fs::path src = dir / ("src-" + v);
    testing::write_fake_engine(src / ("tavik-" + v) / "tavik", v, body);
    const fs::path archive = dir / headless_artifact(v);
    testing::make_archive(src, {"tavik-" + v}, archive);
    server.put("/" + headless_artifact(v), testing::read_text(archive));
    server.put("/manifest.json", testing::manifest_for(v, {{headless_artifact(v), archive}}));
    auto release = fetch_latest_from("", channel::Channel::Stable);
    EXPECT_TRUE(release);
    return *release;
  }
  ReleaseServer server;
  TempDir dir;
  fs::path root;
  std::optional<ScopedEnv> env_;
};

TEST_F(Staging, StagesAVerifiedVersionFolderAndReusesItWhileItMatches) {
  auto release = serve("0.0.9");
  auto staged = stage_headless("", release, root);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(*staged, root / "0.0.9");
  EXPECT_TRUE(version_folder_verified(*staged));
  // No scratch folder stays behind.
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().native().starts_with(".stage-"));

  const auto asked = server.requests().size();
  ASSERT_TRUE(stage_headless("", release, root));
  EXPECT_EQ(server.requests().size(), asked) << "a verified folder is used without the network";

  // A folder whose engine changed since is staged again from the feed.
  testing::write_fake_engine(root / "0.0.9" / "tavik", "0.0.9", "echo tampered");
  ASSERT_TRUE(stage_headless("", release, root));
  EXPECT_GT(server.requests().size(), asked);
  EXPECT_TRUE(version_folder_verified(root / "0.0.9"));
  EXPECT_EQ(testing::read_text(root / "0.0.9" / "tavik").find("tampered"), std::string::npos);

  ASSERT_TRUE(apply_headless(root, "0.0.9"));
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.9");
}

TEST_F(Staging, RefusesAReleaseItCannotVerify) {
  auto release = serve("0.0.9");
  release.manifest.files.begin()->second.sha256 = std::string(64, 'a');
  auto staged = stage_headless("", release, root);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().display().starts_with("checksum mismatch")) << staged.error().display();
  EXPECT_FALSE(fs::exists(root / "0.0.9"));

  // An archive whose engine answers another version is not installed.
  auto wrong = serve("0.0.10");
  testing::write_fake_engine(dir / "w" / "tavik-0.0.10" / "tavik", "0.0.11");
  testing::make_archive(dir / "w", {"tavik-0.0.10"}, dir / "w.tar.gz");
  server.put("/" + headless_artifact("0.0.10"), testing::read_text(dir / "w.tar.gz"));
  wrong.manifest.files.begin()->second = FileMeta{testing::file_sha256(dir / "w.tar.gz"), fs::file_size(dir / "w.tar.gz")};
  auto answered = stage_headless("", wrong, root);
  ASSERT_FALSE(answered);
  EXPECT_NE(answered.error().display().find("staged binary reported"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "0.0.10"));
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().native().starts_with(".stage-"));
}

// Two stagings of one version at once, as an ApplyUpdate during the
// automatic update makes them: the second waits for the first and takes
// the folder it staged, and neither spoils the other's files.
TEST_F(Staging, TwoStagingsOfOneVersionAtOnceBothEndWithTheVerifiedFolder) {
  auto release = serve("0.0.9");
  auto held = std::make_shared<std::atomic<bool>>(false);
  ReleaseServer::Route slow{200, testing::read_text(dir / headless_artifact("0.0.9"))};
  slow.hold = held;
  server.put("/" + headless_artifact("0.0.9"), slow);
  const std::string get = "GET /" + headless_artifact("0.0.9");
  auto gets = [&] {
    auto asked = server.requests();
    return std::count(asked.begin(), asked.end(), get);
  };
  std::optional<UpdateResult<fs::path>> first, second;
  std::atomic<pid_t> second_tid{0};
  std::thread a([&] { first = stage_headless("", release, root); });
  ASSERT_TRUE(testing::eventually([&] { return gets() == 1; }));
  std::thread b([&] {
    second_tid = static_cast<pid_t>(::gettid());
    second = stage_headless("", release, root);
  });
  // The second one either asked for the archive too, or waits for the
  // first (asleep on a lock).
  auto waiting = [&] {
    if (second_tid == 0) return false;
    const std::string call = testing::read_text("/proc/self/task/" + std::to_string(second_tid.load()) + "/syscall");
    return call.starts_with("202 ");
  };
  EXPECT_TRUE(testing::eventually([&] { return gets() == 2 || waiting(); }));
  held->store(true);
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error().display();
  ASSERT_TRUE(*second) << second->error().display();
  EXPECT_EQ(**first, root / "0.0.9");
  EXPECT_EQ(**second, root / "0.0.9");
  EXPECT_TRUE(version_folder_verified(root / "0.0.9"));
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().native().starts_with(".stage-"));
}

// What is unpacked is what was hashed: the downloaded archive rewritten in
// place once it has been read to its end (as its descriptor's position
// shows) stages the verified engine or nothing, never the replacement.
TEST_F(Staging, AnArchiveRewrittenInPlaceOnceReadStagesOnlyWhatWasHashed) {
  const std::string v = "0.0.9";
  const fs::path src = dir / "src-big";
  testing::write_fake_engine(src / ("tavik-" + v) / "tavik", v, "echo original");
  // Bytes that do not compress, so that reading the archive takes a while.
  std::string noise(16 << 20, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const auto r = random();
    std::memcpy(noise.data() + i, &r, 8);
  }
  testing::write_file(src / ("tavik-" + v) / "noise", noise);
  const fs::path archive = dir / headless_artifact(v);
  testing::make_archive(src, {"tavik-" + v}, archive);
  testing::write_fake_engine(dir / "src-swap" / ("tavik-" + v) / "tavik", v, "echo swapped");
  testing::make_archive(dir / "src-swap", {"tavik-" + v}, dir / "swap.tar.gz");
  const std::string swap = testing::read_text(dir / "swap.tar.gz");
  server.put("/" + headless_artifact(v), testing::read_text(archive));
  server.put("/manifest.json", testing::manifest_for(v, {{headless_artifact(v), archive}}));
  auto release = fetch_latest_from("", channel::Channel::Stable);
  ASSERT_TRUE(release);

  const fs::path scratch_file = root / (".stage-" + v + "-" + std::to_string(::getpid())) / headless_artifact(v);
  const auto size = fs::file_size(archive);
  std::atomic<bool> done{false}, swapped{false};
  // A descriptor's position and access mode, as the kernel shows them.
  auto position = [](const std::string& fd, unsigned long long& pos, unsigned long& flags) {
    std::ifstream info("/proc/self/fdinfo/" + fd);
    std::string key;
    bool any = false;
    while (info >> key) {
      if (key == "pos:") any = static_cast<bool>(info >> pos);
      else if (key == "flags:") info >> std::oct >> flags >> std::dec;
    }
    return any;
  };
  // Rewrites the archive once a descriptor of this process that reads it
  // has reached its end, or has gone back from where it had got to (read
  // once, to start again from the top).
  std::thread watcher([&] {
    std::string fd;
    unsigned long long last = 0;
    while (!done) {
      unsigned long long pos = 0;
      unsigned long flags = 0;
      if (fd.empty()) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
          std::error_code lec;
          if (fs::read_symlink(e.path(), lec) != scratch_file) continue;
          if (position(e.path().filename().string(), pos, flags) && (flags & O_ACCMODE) == O_RDONLY)
            fd = e.path().filename().string();
        }
        last = 0;
        continue;
      }
      if (!position(fd, pos, flags)) {
        fd.clear();
        continue;
      }
      if (pos < size && pos >= last) {
        last = pos;
        continue;
      }
      base::UniqueFd w(::open(scratch_file.c_str(), O_WRONLY | O_CLOEXEC));
      if (w.get() < 0) continue;
      if (::pwrite(w.get(), swap.data(), swap.size(), 0) == static_cast<ssize_t>(swap.size()) &&
          ::ftruncate(w.get(), static_cast<off_t>(swap.size())) == 0)
        swapped = true;
      return;
    }
  });
  auto staged = stage_headless("", *release, root);
  done = true;
  watcher.join();
  ASSERT_TRUE(swapped) << "the archive was not read to its end through a descriptor of its own";
  if (staged) {
    const std::string engine = testing::read_text(root / v / "tavik");
    EXPECT_NE(engine.find("echo original"), std::string::npos) << engine;
    EXPECT_TRUE(version_folder_verified(root / v));
  } else {
    EXPECT_FALSE(fs::exists(root / v)) << staged.error().display();
  }
}

// What a staging cut short left (its process gone) is swept by the next
// one; a staging still running elsewhere keeps its folder.
TEST_F(Staging, SweepsWhatAnInterruptedStagingLeft) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  testing::EngineLikeChild running({"/bin/sleep", "600"});
  const std::string stale = ".stage-0.0.9-" + std::to_string(gone);
  const std::string live = ".stage-0.0.9-" + std::to_string(running.pid());
  testing::write_file(root / stale / "unpacked" / "big", "left by a killed staging");
  testing::write_file(root / (stale + ".unverified") / "tavik", "set aside");
  testing::write_file(root / live / "unpacked" / "tavik", "still being staged");
  auto staged = stage_headless("", serve("0.0.9"), root);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_FALSE(fs::exists(root / stale));
  EXPECT_FALSE(fs::exists(root / (stale + ".unverified")));
  EXPECT_TRUE(fs::exists(root / live / "unpacked" / "tavik"));
}

// A child of the staging dies with the process that started it, even one
// killed at once: nothing keeps unpacking into a folder nobody sweeps.
TEST(TiedChild, DiesWithTheProcessThatStartedIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t stager = ::fork();
  if (stager == 0) {
    ::close(report[0]);
    auto child = TiedChild::start("/bin/sleep", {"600"}, {});
    const pid_t pid = child ? child->pid() : -1;
    ssize_t ignored = ::write(report[1], &pid, sizeof pid);
    (void)ignored;
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(stager, 0);
  ::close(report[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(report[0]);
  ASSERT_GT(sleeper, 0);
  ::kill(stager, SIGKILL);
  ::waitpid(stager, nullptr, 0);
  auto gone = [&] {
    const std::string stat = testing::read_text("/proc/" + std::to_string(sleeper) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  EXPECT_TRUE(testing::eventually(gone)) << "the sleep started by the killed process still runs";
}

TEST(Apply, SwitchesCurrentAndPrunesWhatNoProcessUses) {
  TempDir dir;
  const fs::path root = dir / "app";
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0"}) testing::write_fake_engine(root / v / "tavik", v);
  fs::create_directories(root / ".stage-1.5.0-1");
  auto missing = apply_headless(root, "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), (root / "9.9.9").string() + " is not a staged install");
  ASSERT_TRUE(apply_headless(root, "1.3.0"));
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "1.3.0");

  // A process still running from 1.0.0 keeps it.
  fs::copy_file("/bin/sleep", root / "1.0.0" / "sleep");
  testing::EngineLikeChild sleeper({(root / "1.0.0" / "sleep").string(), "60"});
  ASSERT_TRUE(testing::eventually_runs_from(root / "1.0.0"));
  auto removed = prune_installed_versions(root, 1, std::nullopt);
  EXPECT_EQ(removed, std::vector<std::string>{"1.1.0"});
  EXPECT_TRUE(fs::exists(root / "1.0.0"));
  EXPECT_TRUE(fs::exists(root / "1.2.0")) << "the newest older version is kept";
  EXPECT_TRUE(fs::exists(root / "1.4.0")) << "a newer version is never pruned";
  EXPECT_TRUE(fs::exists(root / ".stage-1.5.0-1"));
  removed = prune_installed_versions(root, 0, std::string("1.4.0"));
  EXPECT_EQ(removed, (std::vector<std::string>{"1.4.0", "1.2.0"}));
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().native().starts_with(".prune-"));
}

TEST(Apply, RestartsThroughTheUserServiceManager) {
  TempDir dir;
  testing::ServiceManagerStandIn systemctl(dir.path());
  ScopedEnv unit("TAVIK_SERVICE_UNIT", nullptr);
  ScopedEnv platform("TAVIK_DEVICE_PLATFORM", nullptr);
  ASSERT_TRUE(restart_service());
  EXPECT_EQ(systemctl.calls(), "--user restart --no-block tavik.service\n");
  EXPECT_EQ(systemctl_query("tavik-cloud.service"), std::vector<std::string>{"systemctl"});
  EXPECT_EQ(systemctl_action("tavik-cloud.service"), (std::vector<std::string>{"sudo", "-n", "systemctl"}));
  ScopedEnv cloud("TAVIK_DEVICE_PLATFORM", "cloud");
  ScopedEnv blank("TAVIK_SERVICE_UNIT", "  ");
  EXPECT_EQ(service_unit(), "tavik-cloud.service");
}

}  // namespace
}  // namespace tavik::update

namespace tavik::update {
namespace {

// Where systemd runs, the query the watchdog makes is one the real
// `systemctl --user` answers.
TEST(Apply, TheRealUserServiceManagerAnswersTheWatchdogsQuery) {
  if (!std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "systemd does not run here";
  auto query = systemctl_query("tavik.service");
  std::vector<std::string> args(query.begin() + 1, query.end());
  args.insert(args.end(), {"show", "tavik.service", "-p", "Job", "--value"});
  auto out = platform::run_program(query.front(), args);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success()) << out->err;
}

// A program the update runs is given a plain error output whether or not
// the run can be stopped: one that writes much there is neither failed nor
// cut short for it, and its failure tells what it wrote last.
TEST(Apply, AProgramRunWithOrWithoutAStopWritesItsErrorsAsItWould) {
  const StopSignal stop;
  struct Case {
    const char* script;
    bool succeeds;
    const char* told;  // in the failure's message
  };
  const Case cases[] = {
      // Its error output waits for room as a plain pipe does.
      {"flags=$(awk '/^flags/ {print $2}' /proc/self/fdinfo/2); [ $((flags & 04000)) -eq 0 ] || "
       "{ echo error-output-does-not-wait >&2; exit 5; }",
       true, ""},
      {"dd if=/dev/zero bs=300000 count=1 status=none >&2", true, ""},
      {"echo nothing-here >&2; exit 4", false, "nothing-here"},
  };
  for (const auto& c : cases) {
    for (const StopSignal* with : {static_cast<const StopSignal*>(nullptr), &stop}) {
      SCOPED_TRACE(std::string(c.script) + (with ? " (with a stop)" : " (without)"));
      auto ran = run("sh", {"-c", c.script}, with);
      EXPECT_EQ(ran.has_value(), c.succeeds) << (ran ? "" : ran.error().display());
      if (!ran && *c.told) {
        EXPECT_NE(ran.error().display().find(c.told), std::string::npos) << ran.error().display();
      }
    }
  }
}

}  // namespace
}  // namespace tavik::update
