/*
 * Checks the logging code from its smallest parts up to whole engine processes: directive filters,
 * line format, rotation, opening a log, the pipeline, and the cap on a redirected console. Most
 * file tests build their state in a fresh TempDir, call one entry point, then compare names,
 * contents, sizes or modes on disk. Locks are taken through a second open of the same file, which
 * stands in for another process. Tests that must crash or take over the standard streams run their
 * body in a child and inspect the files afterwards. The sink and NO_COLOR belong to the whole
 * process, so the tests that change them in the parent put them back.
 */
#include "cli/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace tavik::cli::logging {
namespace {

namespace fs = std::filesystem;
using base::LogLevel;
using testing::TempDir;

using tavik::testing::file_bytes;

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends and the next call sees the full size.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` bytes that takes no room on disk.
void write_sparse(const fs::path& path, std::uint64_t size) {
  // resize_file needs an existing file, and the truncation here also drops old contents, so the
  // whole file becomes a hole.
  write_text(path, "");
  fs::resize_file(path, size);
}

// Takes bare file names, so one comparison with an exact set also catches stray files.
std::set<std::string> name_set(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A negative age gives a time in the future; -48 hours lands two days ahead.
void set_age(const fs::path& path, std::chrono::hours age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Each row asks one filter about one level and target. "info,tavik_crdt=warn" shows the rule: the
// target's own directive beats the bare level, so Info from tavik_crdt::internal is dropped while
// Info from tavik_crdtx passes. A bare target such as "tavik_rpc" lets everything through down to
// Trace, and with no bare level, targets that match nothing stay silent even at Error. Letter case
// and spaces around names and levels do not matter.
TEST(LogFilter, Directives) {
  struct Case {
    std::string directives;
    LogLevel level;
    std::string target;
    bool want;
  };
  const Case cases[] = {
      {"info", LogLevel::Info, "tavik_engine", true},
      {"info", LogLevel::Debug, "tavik_engine", false},
      {"warn", LogLevel::Error, "anything", true},
      {"info,tavik_crdt=warn", LogLevel::Info, "tavik_crdt", false},
      {"info,tavik_crdt=warn", LogLevel::Info, "tavik_crdt::internal", false},
      {"info,tavik_crdt=warn", LogLevel::Warn, "tavik_crdt::internal", true},
      // Targets match on module boundaries only.
      {"info,tavik_crdt=warn", LogLevel::Info, "tavik_crdtx", true},
      {"tavik_rpc=debug", LogLevel::Debug, "tavik_rpc::server", true},
      {"tavik_rpc=debug", LogLevel::Error, "tavik_engine", false},
      {"tavik_rpc", LogLevel::Trace, "tavik_rpc::client", true},
      {"debug,tavik_rpc::server=off", LogLevel::Error, "tavik_rpc::server", false},
      {"debug,tavik_rpc::server=off", LogLevel::Debug, "tavik_rpc::client", true},
      {"WARN, tavik_engine = TRACE", LogLevel::Trace, "tavik_engine::sessions", true},
      {"info,info=x", LogLevel::Info, "a", false},  // malformed: see below
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::parse(c.directives);
    // One bad directive rejects the whole string, so there is no filter to ask and the row's
    // `want` is not read.
    if (c.directives == "info,info=x") {
      EXPECT_FALSE(filter.has_value());
      continue;
    }
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.want) << c.directives << " / " << c.target;
  }
  // In order: nothing at all, only a separator, an unknown level, a missing target, and a space
  // inside a target.
  for (auto bad : {"", ",", "tavik_rpc=loud", "=info", "a b=info"})
    EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;

  // The maximum stays Info although tavik_crdt is held to a stricter level, as the next line
  // shows.
  EXPECT_EQ(LogFilter::long_running_default().max_level(), LogLevel::Info);
  EXPECT_FALSE(LogFilter::long_running_default().enabled(LogLevel::Info, "tavik_crdt"));
  EXPECT_TRUE(LogFilter::quiet_default().enabled(LogLevel::Warn, "tavik_cli"));
  EXPECT_FALSE(LogFilter::quiet_default().enabled(LogLevel::Info, "tavik_cli"));
}

// The time of the event varies, so the test pins single characters of the timestamp and compares
// the rest exactly. The timestamp fills positions 0 to 26, ending in Z.
TEST(LogLine, Format) {
  base::LogField fields[] = {{"port", 27754}, {"data_dir", fs::path("/data dir")}, {"ok", true}};
  base::LogEvent event{LogLevel::Info, "tavik_engine", "IPC server listening", fields};
  std::string line = format_log_line(event, false);
  // 2026-12-16T21:16:47.123456Z  INFO tavik_engine: IPC server listening ...
  ASSERT_GE(line.size(), 28u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[19], '.');
  EXPECT_EQ(line.substr(26, 2), "Z ");
  // Position 27 is the separating space. The level follows right-aligned to five characters, so
  // INFO gets a second space and ERROR would get none. Values are not quoted, which is why the
  // space in "/data dir" stands as it is.
  EXPECT_EQ(line.substr(27), "  INFO tavik_engine: IPC server listening port=27754 data_dir=/data dir ok=true\n");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(format_log_line(event, true).find("\x1b["), std::string::npos);
}

// A value quoted from outside (a title, a path, a program's output) stays
// on its event's line and cannot steer the terminal that shows the log.
TEST(LogLine, QuotedValuesAreEscaped) {
  // The literal is split after \xAE because the "e" of "end" is a hex digit and would be read into
  // the escape. The three bytes before the split are the UTF-8 form of U+202E, which reverses text
  // direction.
  base::LogField fields[] = {{"title", std::string("\x1b[31mred\x07\nINFO forged\r\xE2\x80\xAE" "end\t\\x")}};
  base::LogEvent event{LogLevel::Info, "tavik_engine", "chat auto-titled", fields};
  for (bool colours : {false, true}) {
    std::string line = format_log_line(event, colours);
    // Control characters come out as visible escapes, but a backslash already in the value is not
    // doubled: the final \x is the input's own two characters.
    EXPECT_NE(line.find(R"(=\x1b[31mred\x07\nINFO forged\r\u{202e}end\t\x)"), std::string::npos) << line;
    // The first newline is also the last character, so the value added no line of its own.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // A coloured line carries escape characters of its own, so only the plain one can be free of
    // them.
    if (!colours) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }
  }
}

TEST(LogConsole, NoColorTurnsColoursOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool colours;
  };
  // An empty value counts as unset, and so does "\xff", which is not valid UTF-8. Any other value
  // here turns colours off, whatever it says.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"anything", false}, {"\xff", true}};
  const char* old = std::getenv("NO_COLOR");
  // Copied before the loop, since setenv and unsetenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("NO_COLOR", c.value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(console_colours_from_env(), c.colours) << (c.value ? c.value : "<unset>");
  }
  // Tests the pointer and not the copy, so a variable that was set but empty is restored as empty,
  // not removed.
  if (old) {
    ::setenv("NO_COLOR", saved.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

// The newest rotation carries no number; numbering starts with the second.
TEST(Rotation, RotatedPaths) {
  EXPECT_EQ(rotated_path("/l/tavik-engine.log", 1), "/l/tavik-engine.log.old");
  EXPECT_EQ(rotated_path("/l/tavik-engine.log", 2), "/l/tavik-engine.log.old.2");
  EXPECT_EQ(rotated_path("/l/tavik-engine.log", 10), "/l/tavik-engine.log.old.10");
}

TEST(Rotation, ShiftsTheChainAndDropsTheEleventh) {
  TempDir dir;
  auto log = dir / "tavik-engine.log";
  // Eleven earlier runs: the current log and ten rotations, each naming its run.
  write_text(log, "run 11");
  // Rotation n holds run 11 - n: .old is run 10 and .old.10 is run 1.
  for (int n = 1; n <= 10; ++n) write_text(rotated_path(log, n), "run " + std::to_string(11 - n));
  ASSERT_TRUE(rotate(log).has_value());
  EXPECT_FALSE(fs::exists(log));
  // Every run moved one place, so rotation n now holds run 12 - n: .old is run 11, .old.10 is run
  // 2, and run 1 is gone.
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(file_bytes(rotated_path(log, n)), "run " + std::to_string(12 - n)) << n;
  EXPECT_FALSE(fs::exists(dir / "tavik-engine.log.old.11"));
}

TEST(Rotation, GapsInTheChainArePassedOver) {
  TempDir dir;
  auto log = dir / "tavik-headless.log";
  write_text(log, "now");
  write_text(rotated_path(log, 2), "older");
  ASSERT_TRUE(rotate(log).has_value());
  EXPECT_EQ(file_bytes(rotated_path(log, 1)), "now");
  EXPECT_FALSE(fs::exists(rotated_path(log, 2)));
  EXPECT_EQ(file_bytes(rotated_path(log, 3)), "older");
}

// The older rotations move before the live log is renamed, so a failure at that last step leaves
// them already shifted, with .old free.
TEST(Rotation, MissingLogIsAnErrorButTheChainStillShifts) {
  TempDir dir;
  auto log = dir / "tavik-headless.log";
  write_text(rotated_path(log, 1), "old");
  EXPECT_FALSE(rotate(log).has_value());
  EXPECT_EQ(file_bytes(rotated_path(log, 2)), "old");
}

// The cap applies to the running total of the rotations, counted from the newest. Once it is
// exceeded, that rotation and all older ones are removed, but .old is kept whatever its size.
TEST(Rotation, RotationsAreCappedTogetherButTheNewestStays) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  TempDir dir;
  auto log = dir / "tavik-engine.log";
  write_sparse(log, 40 * MiB);
  for (int n = 1; n <= 3; ++n) write_sparse(rotated_path(log, n), 40 * MiB);
  ASSERT_TRUE(rotate(log).has_value());
  // 40 MiB stays; the second brings the total to 80 MiB and goes, with all older.
  EXPECT_EQ(fs::file_size(rotated_path(log, 1)), 40 * MiB);
  for (int n = 2; n <= 4; ++n) EXPECT_FALSE(fs::exists(rotated_path(log, n))) << n;

  // A single 100 MiB log is over the cap by itself and still stays as .old; the 40 MiB rotation
  // pushed to .old.2 is the one removed.
  write_sparse(log, 100 * MiB);
  ASSERT_TRUE(rotate(log).has_value());
  EXPECT_EQ(fs::file_size(rotated_path(log, 1)), 100 * MiB);
  EXPECT_FALSE(fs::exists(rotated_path(log, 2)));

  // Small rotations all stay.
  write_text(log, "a");
  // Overwrites the 100 MiB rotation from the step above. After rotating, the chain is 1 byte, 20
  // MiB and 20 MiB, which fits under the cap.
  write_sparse(rotated_path(log, 1), 20 * MiB);
  write_sparse(rotated_path(log, 2), 20 * MiB);
  ASSERT_TRUE(rotate(log).has_value());
  EXPECT_TRUE(fs::exists(rotated_path(log, 3)));
}

// Missing parent folders are created too, and they get the same owner-only mode as the log folder
// itself.
TEST(OpenLogFile, FirstStartCreatesTheFolderAndTheLog) {
  TempDir dir;
  auto logs = dir / "data" / "logs";
  auto opened = open_log_file(logs, "engine");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->path, logs / "tavik-engine.log");
  EXPECT_EQ(name_set(logs), (std::set<std::string>{"tavik-engine.log"}));
  // Logs hold the person's paths and errors: owner-only, folder and file.
  EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(opened->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(OpenLogFile, EachStartRotatesThePreviousRun) {
  TempDir dir;
  auto logs = dir / "logs";
  // `opened` goes out of scope at the end of each pass, so one run is over before the next start
  // opens the same log.
  for (int run = 1; run <= 3; ++run) {
    auto opened = open_log_file(logs, "engine");
    ASSERT_TRUE(opened.has_value());
    std::string text = "run " + std::to_string(run);
    ASSERT_EQ(::write(opened->file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  EXPECT_EQ(file_bytes(logs / "tavik-engine.log"), "run 3");
  EXPECT_EQ(file_bytes(logs / "tavik-engine.log.old"), "run 2");
  EXPECT_EQ(file_bytes(logs / "tavik-engine.log.old.2"), "run 1");
}

TEST(OpenLogFile, ALogHeldByAnotherProcessIsLeftAlone) {
  TempDir dir;
  auto logs = dir / "logs";
  fs::create_directories(logs);
  write_text(logs / "tavik-headless.log", "first engine");
  write_text(logs / "tavik-headless.log.old", "before");
  // The holder: another open file description, as another process has.
  FileHandle holder(::open((logs / "tavik-headless.log").c_str(), O_RDWR | O_CLOEXEC));
  // flock locks belong to the open file description, so this one conflicts with a later open even
  // inside the same process. LOCK_NB makes a conflict fail at once instead of hanging the test.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  auto opened = open_log_file(logs, "headless");
  ASSERT_TRUE(opened.has_value());
  // With the usual name taken, the log goes to a name carrying the process id, and the holder's
  // log and its rotations are not shifted.
  EXPECT_EQ(opened->path, logs / ("tavik-headless." + std::to_string(::getpid()) + ".log"));
  EXPECT_EQ(file_bytes(logs / "tavik-headless.log"), "first engine");
  EXPECT_EQ(file_bytes(logs / "tavik-headless.log.old"), "before");
  EXPECT_FALSE(fs::exists(logs / "tavik-headless.log.old.2"));
}

TEST(OpenLogFile, OldFallbackLogsOfTheKindArePruned) {
  TempDir dir;
  auto logs = dir / "logs";
  fs::create_directories(logs);
  struct Case {
    std::string name;
    std::chrono::hours age;
    bool kept;
  };
  // The age limit lies between six and eight days. Only names of the opened kind with an all-digit
  // pid are candidates, so the odd names survive even at thirty days.
  const Case cases[] = {
      {"tavik-engine.4242.log", std::chrono::hours(8 * 24), false},
      {"tavik-engine.4243.log", std::chrono::hours(6 * 24), true},
      {"tavik-engine.12ab.log", std::chrono::hours(30 * 24), true},   // not a pid
      {"tavik-engine..log", std::chrono::hours(30 * 24), true},       // no pid at all
      {"tavik-headless.4244.log", std::chrono::hours(30 * 24), true},  // another kind
      {"tavik-engine.4245.log", std::chrono::hours(-48), true},        // modified in the future
  };
  for (const auto& c : cases) {
    write_text(logs / c.name, "x");
    // Must follow the write, which sets the modification time to now.
    set_age(logs / c.name, c.age);
  }
  ASSERT_TRUE(open_log_file(logs, "engine").has_value());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(logs / c.name), c.kept) << c.name;
}

TEST(RotatingLog, AFullLogRotatesBeforeTheNextWrite) {
  TempDir dir;
  auto path = dir / "tavik-engine.log";
  write_sparse(path, kLogSizeLimit);
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  // The file was opened without O_APPEND, so without this seek writes would start at offset 0 and
  // overwrite the old content.
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_END), static_cast<off_t>(kLogSizeLimit));
  // The third argument is the size already in the file. Passing the limit makes the log full from
  // the start, so the first write has to rotate.
  RotatingLog log(path, std::move(file), kLogSizeLimit);

  ASSERT_TRUE(log.write_all("fresh event\n").has_value());
  ASSERT_TRUE(log.write_all("next event\n").has_value());
  EXPECT_EQ(file_bytes(path), "fresh event\nnext event\n");
  // The rotated file has exactly its old size, so the rotation came before the write and "fresh
  // event" went only to the new file.
  EXPECT_EQ(fs::file_size(rotated_path(path, 1)), kLogSizeLimit);
}

TEST(RotatingLog, WritesGoOnWhenTheRotationFails) {
  TempDir dir;
  auto path = dir / "tavik-engine.log";
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  RotatingLog log(path, std::move(file), 0, /*limit=*/4);
  // Five bytes pass the limit of four, so the next write is the one that tries to rotate.
  ASSERT_TRUE(log.write_all("12345").has_value());
  // With the log's name gone the rotation's rename fails; the open file
  // keeps receiving events and no new file appears.
  fs::remove(path);
  ASSERT_TRUE(log.write_all("678").has_value());
  EXPECT_FALSE(fs::exists(path));
}

// Covers the path from the logging macros through the process-wide sink to the file. The pipeline
// is given colours for its console, and the last check shows that they do not reach the file.
TEST(LogPipeline, EventsReachTheFileThroughTheProcessSink) {
  TempDir dir;
  auto opened = open_log_file(dir / "logs", "engine");
  ASSERT_TRUE(opened.has_value());
  auto path = opened->path;
  auto file = std::make_shared<RotatingLog>(path, std::move(opened->file), 0);
  auto pipeline = std::make_shared<LogPipeline>(*LogFilter::parse("info,tavik_crdt=warn"), Console::Stderr, true, file);
  // The former sink is kept so it can be put back; the sink is shared by the whole process and
  // would otherwise outlive this test.
  auto previous = base::set_log_sink(pipeline);

  TAVIK_LOG_INFO("tavik_engine", "engine starting", {"data_dir", fs::path("/d")}, {"port", 27754});
  TAVIK_LOG_DEBUG("tavik_engine", "not at this level");
  TAVIK_LOG_INFO("tavik_crdt::internal", "library chatter");
  TAVIK_LOG_WARN("tavik_crdt", "library warning");
  // A field value may be any type with a display() method; its result is what the line shows after
  // "error=".
  struct Shown {
    std::string display() const { return "shown for people"; }
  };
  TAVIK_LOG_ERROR("tavik_rpc::server", "rpc: failed", {"error", Shown{}});
  base::set_log_sink(previous);
  // Must not appear in the file, which the exact comparison of lines below confirms.
  TAVIK_LOG_ERROR("tavik_engine", "after the sink is gone");

  std::string text = file_bytes(path);
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Cuts the 27 characters of timestamp, the only part that differs between runs.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(27));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  INFO tavik_engine: engine starting data_dir=/d port=27754",
                       "  WARN tavik_crdt: library warning",
                       " ERROR tavik_rpc::server: rpc: failed error=shown for people",
                   }));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // files are never coloured
}

TEST(LogPipeline, ACrashIsLoggedBeforeTheProcessEnds) {
  TempDir dir;
  auto logs = dir / "logs";
  // The block runs in a child that has to die, so the crash cannot take the test program with it.
  // The parent then reads the log the child left on disk.
  EXPECT_DEATH(
      {
        auto opened = open_log_file(logs, "engine");
        auto file = std::make_shared<RotatingLog>(opened->path, std::move(opened->file), 0);
        base::set_log_sink(
            std::make_shared<LogPipeline>(LogFilter::long_running_default(), Console::Stderr, false, file));
        long_running_setup();
        // An exception that leaves a thread ends the process.
        std::thread([] { throw std::runtime_error("the disk caught fire"); }).join();
      },
      "");
  std::string text = file_bytes(logs / "tavik-engine.log");
  EXPECT_NE(text.find("ERROR tavik_cli::logging: application panic panic=uncaught exception: the disk caught fire"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("backtrace="), std::string::npos);
}

// The modes are set with chmod because the umask may narrow the mode a file is created with.
TEST(OpenLogFile, FoldersAndLogsFoundOpenToOthersAreMadeOwnerOnly) {
  TempDir dir;
  auto logs = dir / "logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0755);
  write_text(logs / "tavik-engine.log", "earlier run");
  write_text(logs / "tavik-engine.log.old", "older run");
  ::chmod((logs / "tavik-engine.log").c_str(), 0644);
  ::chmod((logs / "tavik-engine.log.old").c_str(), 0644);

  auto opened = open_log_file(logs, "engine");
  ASSERT_TRUE(opened.has_value());
  // Only the folder is reported, with its former mode, although the two log files are tightened as
  // well.
  ASSERT_EQ(opened->tightened.size(), 1u);
  EXPECT_EQ(opened->tightened[0].path, logs);
  EXPECT_EQ(opened->tightened[0].old_mode, 0755u);
  EXPECT_EQ(testing::mode_of(logs.c_str()), 0700);
  // The earlier run is now .old and the older one .old.2, so both rotated files and the new log
  // are covered.
  for (const char* name : {"tavik-engine.log", "tavik-engine.log.old", "tavik-engine.log.old.2"})
    EXPECT_EQ(testing::mode_of((logs / name).c_str()), 0600) << name;
  EXPECT_EQ(file_bytes(logs / "tavik-engine.log.old.2"), "older run");
}

// The console's file: what a service manager or a shell redirected the
// standard streams to.
class ConsoleFileTest : public ::testing::Test {
 protected:
  // Small enough that a short loop of lines forces many rotations.
  static constexpr std::uint64_t kLimit = 4096;

  // Every file of the console's rotation chain, with its size.
  std::map<std::string, std::uint64_t> chain() const {
    std::map<std::string, std::uint64_t> files;
    // Lists the whole folder, so a file left under an unexpected name counts against the bounds
    // too.
    for (const auto& e : fs::directory_iterator(dir_.path())) files[e.path().filename().string()] = e.file_size();
    return files;
  }
  // `line` is the longest single write. The size is only looked at after a write, so a file can
  // pass the limit by up to that much.
  void expect_bounded(std::size_t line) const {
    auto files = chain();
    // The live file at most one line past the limit, at most the usual
    // number of rotations, each at most that large, all owner-only.
    EXPECT_LE(files.at("daemon.log"), kLimit + line);
    // The extra one is the live file.
    EXPECT_LE(files.size(), static_cast<std::size_t>(kMaxRotations) + 1);
    for (const auto& [name, size] : files) {
      EXPECT_LE(size, kLimit + line) << name;
      EXPECT_EQ(testing::mode_of((dir_ / name).c_str()), 0600) << name;
    }
    // Proves that at least two rotations took place; without it a console that never filled up
    // would pass.
    EXPECT_TRUE(files.contains("daemon.log.old.2"));
  }

  TempDir dir_;
  // Initialised from dir_, so it has to be declared after it.
  fs::path path_ = dir_ / "daemon.log";
};

TEST_F(ConsoleFileTest, WritesPastTheLimitRotateAndTheFilesStayBounded) {
  FileHandle out(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ASSERT_TRUE(out);
  ::fchmod(out.get(), 0644);
  auto console = ConsoleFile::attach(out.get(), kLimit);
  ASSERT_TRUE(console);
  EXPECT_EQ(console->path(), path_);

  const std::string line = std::string(99, 'x') + "\n";
  for (int i = 0; i < 10'000; ++i) {  // about 1 MB, 250 times the limit
    // Writes straight to the descriptor, as any code using a standard stream would, and lets
    // check() find the growth. Here 41 lines make 4,100 bytes, the first size past 4,096 and
    // within the allowance of 4,196.
    ASSERT_EQ(::write(out.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    console->check();
  }
  expect_bounded(line.size());
  // The descriptor now writes to the fresh file under the name.
  ASSERT_EQ(::write(out.get(), "last\n", 5), 5);
  // The descriptor number has not changed; it now refers to the new file, so its holder need not
  // reopen anything.
  EXPECT_TRUE(file_bytes(path_).ends_with("last\n"));
}

// attach gives nothing for a pipe, a device or a file without a name, and the caller then simply
// runs without a cap.
TEST_F(ConsoleFileTest, OnlyARegularFileIsCapped) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  FileHandle read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_FALSE(ConsoleFile::attach(write_end.get()));
  FileHandle null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(ConsoleFile::attach(null.get()));
  // A file that has no name any more: nothing to rotate it by.
  FileHandle out(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Unlinking leaves the descriptor open and usable, but there is no path left to rename.
  fs::remove(path_);
  EXPECT_FALSE(ConsoleFile::attach(out.get()));
}

// A process whose standard output and error go to one file, as a service's
// do: every warning the pipeline writes counts, and after a rotation both
// streams write to the fresh file.
TEST_F(ConsoleFileTest, TheLogPipelineCapsBothStandardStreams) {
  // Runs in a child because it replaces the standard streams. The child leaves through _Exit,
  // which flushes nothing, hence the explicit fflush before it.
  EXPECT_EXIT(
      {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        base::set_log_sink(std::make_shared<LogPipeline>(LogFilter::long_running_default(), Console::Stdout, false,
                                                         nullptr, ConsoleFile::attach(STDOUT_FILENO, kLimit)));
        for (int i = 0; i < 5'000; ++i)
          TAVIK_LOG_WARN("tavik_rpc::server", "rpc: dropping a malformed frame", {"line", i});
        std::fputs("written to the standard error last\n", stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A formatted warning is well under 200 bytes, so that serves as the allowance for one line.
  expect_bounded(200);
  // This text went through standard error while the pipeline was given standard output, so finding
  // it in the live file shows both descriptors were moved.
  EXPECT_TRUE(file_bytes(path_).ends_with("written to the standard error last\n"));
}

// Whole processes: the background engine's log across restarts, and a
// second headless engine beside a running one.
TEST(LogFiles, ProcessesRotateTheirKindsLog) {
  TempDir data;
  std::map<std::string, std::string> env{{"TAVIK_DATA_DIR", data.path().string()}};
  // The background engine runs until it is stopped; it rotates its log as it
  // starts, and is stopped once it serves.
  constexpr std::string_view kServing = "IPC server listening";
  for (int run = 0; run < 3; ++run) testing::run_process_until_printed({testing::engine_binary()}, env, kServing);
  // Three starts leave the live log and two rotations. The exact set also shows that no start fell
  // back to a name with a process id.
  EXPECT_EQ(name_set(data / "logs"),
            (std::set<std::string>{"tavik-engine.log", "tavik-engine.log.old", "tavik-engine.log.old.2"}));

  // Holds the live log's lock while a further engine starts, as a running engine would.
  FileHandle holder(::open((data / "logs" / "tavik-engine.log").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  testing::run_process_until_printed({testing::engine_binary(), "engine"}, env, kServing);
  auto names = name_set(data / "logs");
  // The three files from before plus one fallback log; a rotation would have added .old.3 as well.
  EXPECT_EQ(names.size(), 4u);
  // Rotations end in .old or a number, so a different name ending in .log can only be the
  // fallback.
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("tavik-engine.") && n.ends_with(".log") && n != "tavik-engine.log";
  }));
  EXPECT_FALSE(fs::exists(data / "logs" / "tavik-engine.log.old.3"));
}

}  // namespace
}  // namespace tavik::cli::logging
