#include "store/run_journal.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "doc/parts.hpp"
#include "store/log_capture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript_parts.hpp"

namespace tavik::store {
namespace {

using tavik::testing::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::AgentEvent;
using tavik::testing::TempDir;
using testing::LogCapture;

// ---- Events and files ----------------------------------------------------------

using tavik::testing::text_delta;

AgentEvent done(std::optional<std::string> result = std::nullopt) {
  AgentEvent::Done d;
  d.result = std::move(result);
  return AgentEvent{std::move(d)};
}

AgentEvent tool_call(std::string id, std::string command) {
  return AgentEvent{
      AgentEvent::ToolCall{std::move(id), proto::ToolCall{proto::ToolCall::Exec{std::move(command)}}}};
}

AgentEvent tool_result(std::string id, std::string output,
                       std::optional<std::int32_t> exit_code = std::nullopt, bool is_error = false) {
  AgentEvent::ToolResult r;
  r.id = std::move(id);
  r.output = std::move(output);
  r.exit_code = exit_code;
  r.is_error = is_error;
  return AgentEvent{std::move(r)};
}

AgentEvent subagent(std::string parent, AgentEvent inner) {
  return AgentEvent{AgentEvent::Subagent{std::move(parent), proto::Boxed<AgentEvent>(std::move(inner))}};
}

std::string read_all(const fs::path& path) {
  auto bytes = base::read_file(path);
  return bytes ? *bytes : std::string();
}

void write_raw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The lines of a file in file order (a final line feed ends the last line).
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_all(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every sequence number a reader yields, newest first.
std::vector<std::uint64_t> seqs(RevEvents events) {
  std::vector<std::uint64_t> out;
  for (;;) {
    auto next = events.next();
    if (!next || !*next) break;
    out.push_back((*next)->seq);
  }
  return out;
}

std::vector<std::uint64_t> seqs_of_file(const fs::path& path) {
  auto reader = RevLines::open(path);
  if (!reader) return {};
  return seqs(RevEvents(path, std::move(*reader)));
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Descriptors of this process open on a chat journal in `dir`.
int open_journal_files(const fs::path& journal_dir) {
  const auto dir = fs::canonical(journal_dir);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.parent_path() == dir && target.extension() == ".jsonl") ++count;
  }
  return count;
}

// Lowers this process's file size limit so that writes past it fail with
// EFBIG: a full disk for one file, on a real file system. Restores the
// limit and the signal disposition when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() { lift(); }

  void set(rlim_t bytes) {
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

class RunJournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<RunJournal> open() {
    auto journal = RunJournal::open(tmp_.path());
    EXPECT_TRUE(journal.has_value()) << journal.error().display();
    return journal ? *journal : nullptr;
  }
  fs::path dir() const { return tmp_ / "journals"; }
  fs::path jsonl(std::string_view chat) const { return chat_path(dir(), chat); }

  TempDir tmp_;
};

// ---- Keys ----------------------------------------------------------------------

TEST(JournalKey, SafeIdsStayReadableOthersAreSpelledOut) {
  struct Case {
    std::string_view id;
    std::string_view key;
  };
  const Case cases[] = {
      {"chat-1", "chat-1"}, {"0b1F-x", "0b1F-x"}, {"a/b", "a_2Fb"},
      {"a:b", "a_3Ab"},     {"a_b", "a_5Fb"},     {"\xC3\xA9", "_C3_A9"},
      {"..", "_2E_2E"},     {"a b", "a_20b"},     {std::string_view("a\0b", 3), "a_00b"},
  };
  std::set<std::string> keys;
  for (auto [id, key] : cases) {
    EXPECT_EQ(journal_key(id), key) << id;
    EXPECT_EQ(chat_id_of_key(key), std::string(id)) << key;
    keys.insert(std::string(key));
  }
  EXPECT_EQ(keys.size(), std::size(cases));
}

TEST(JournalKey, OnlyKeysThisModuleMakesDecode) {
  // "a_41" would decode to "aA", whose key is itself; lower-case hex, short
  // escapes and characters outside the key alphabet are not ours either.
  for (std::string_view key : {"a_41", "a_2f", "a_2", "a_", "_", "a.b", "a b", "a_ZZ"})
    EXPECT_EQ(chat_id_of_key(key), std::nullopt) << key;
}

// However long the id and however many of its bytes are spelled out, its
// files' names fit a file system's name limit and stay its own.
TEST(JournalKey, LongIdsGetBoundedKeysOfTheirOwn) {
  const std::string long_id(300, 'L');
  const std::string spelled(200, '/');
  std::set<std::string> keys;
  for (const std::string& id : {long_id, long_id + "x", spelled, spelled + "/"}) {
    const std::string key = journal_key(id);
    EXPECT_LE((key + ".shutdown").size(), 255u) << id;
    EXPECT_EQ(chat_id_of_key(key), std::nullopt) << "a shortened key names no id of its own";
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(journal_key(std::string(100, 'a')), std::string(100, 'a')) << "ids that fit keep their key";
}

TEST(JournalKey, PathsStayInsideTheJournalDirectory) {
  const fs::path dir = "/data/journals";
  for (std::string_view id : {"../../etc/passwd", "/abs", "a/../../b", ".."}) {
    EXPECT_EQ(chat_path(dir, id).parent_path(), dir) << id;
    EXPECT_EQ(shutdown_marker_path(dir, id).parent_path(), dir) << id;
  }
  EXPECT_EQ(chat_path(dir, "c1"), dir / "c1.jsonl");
  EXPECT_EQ(shutdown_marker_path(dir, "c1"), dir / "c1.shutdown");
}

// ---- Reverse reading -----------------------------------------------------------

TEST(RevLines, ReadsEveryLineBackwardsAcrossChunks) {
  TempDir tmp;
  // Lines of many lengths, among them ones longer than a chunk, one of
  // exactly a chunk and empty ones, so that line feeds fall on and around
  // the chunk boundaries.
  std::vector<std::string> lines;
  std::uint32_t state = 12345;
  for (int i = 0; i < 400; ++i) {
    state = state * 1103515245u + 12345u;
    std::size_t len = (state >> 8) % 3000;
    if (i == 50) len = 150'000;
    if (i == 51) len = 65'536;
    if (i == 52) len = 65'535;
    if (i % 37 == 0) len = 0;
    lines.push_back(std::string(len, static_cast<char>('a' + i % 26)));
  }
  for (bool trailing_newline : {true, false}) {
    std::string bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bytes += lines[i];
      if (i + 1 < lines.size() || trailing_newline) bytes.push_back('\n');
    }
    const auto path = tmp / "f";
    write_raw(path, bytes);

    auto reader = RevLines::open(path);
    ASSERT_TRUE(reader && *reader);
    std::vector<std::string> got;
    for (;;) {
      auto line = (*reader)->next_line();
      ASSERT_TRUE(line.has_value()) << line.error().display();
      if (!*line) break;
      got.push_back(std::move(**line));
    }
    std::vector<std::string> want(lines.rbegin(), lines.rend());
    // A final line feed ends the last line: an empty line comes first.
    if (trailing_newline) want.insert(want.begin(), "");
    ASSERT_EQ(got.size(), want.size()) << trailing_newline;
    EXPECT_TRUE(got == want) << trailing_newline;
  }
}

TEST(RevLines, MissingFileHasNoReader) {
  TempDir tmp;
  auto reader = RevLines::open(tmp / "absent.jsonl");
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->has_value());
}

TEST(RevEvents, SkipsTornMalformedAndUndecodableLines) {
  TempDir tmp;
  LogCapture logs;
  const auto path = tmp / "c.jsonl";
  std::string bytes;
  for (std::uint64_t seq = 1; seq <= 6; ++seq) {
    bytes += encode_line(seq, text_delta("line " + std::to_string(seq))) + "\n";
    if (seq == 2) bytes += "{\"seq\":99,\"event\":{\"type\":\"textDelta\",\"text\":\"\xFF\"}}\n";
    if (seq == 3) bytes += "   \n\n";
    if (seq == 4) bytes += "{\"seq\":98}\n";
  }
  // A crash cut the seventh line in the middle of its JSON.
  const auto seventh = encode_line(7, text_delta("line 7"));
  bytes += seventh.substr(0, seventh.size() / 2);
  write_raw(path, bytes);

  EXPECT_EQ(seqs_of_file(path), (std::vector<std::uint64_t>{6, 5, 4, 3, 2, 1}));
  const auto malformed = logs.with_message("journal: skipping malformed line");
  ASSERT_EQ(malformed.size(), 2u);  // the torn line and the one without an event
  EXPECT_EQ(malformed[0].field("path"), path.string());
  EXPECT_NE(malformed[0].field("error"), "<missing>");
  EXPECT_EQ(logs.with_message("journal: skipping non-UTF-8 line").size(), 1u);
  EXPECT_EQ(logs.events().size(), 3u);  // blank lines go silently
}

TEST(RevEvents, EmptyAndMissingJournalsYieldNothing) {
  TempDir tmp;
  write_raw(tmp / "empty.jsonl", "");
  EXPECT_TRUE(seqs_of_file(tmp / "empty.jsonl").empty());
  EXPECT_TRUE(seqs_of_file(tmp / "missing.jsonl").empty());
  EXPECT_TRUE(seqs(RevEvents()).empty());
}

TEST(RevEvents, AReadErrorIsReturnedOnceAndEndsTheIteration) {
  TempDir tmp;
  // A directory opens read-only but cannot be read.
  fs::create_directory(tmp / "d.jsonl");
  auto reader = RevLines::open(tmp / "d.jsonl");
  ASSERT_TRUE(reader && *reader);
  RevEvents events(tmp / "d.jsonl", std::move(*reader));
  auto first = events.next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), JournalError::Kind::Io);
  EXPECT_TRUE(first.error().display().starts_with("io: ")) << first.error().display();
  auto second = events.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
}

TEST(ParseLine, AcceptsTheObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seq;
  };
  const Case cases[] = {
      {R"({"seq":5,"event":{"type":"textDelta","text":"x"}})", 5},
      {R"({"event":{"type":"textDelta","text":"x"},"seq":6})", 6},
      {R"({"seq":7,"extra":[1,2],"event":{"type":"textDelta","text":"x"}})", 7},
      {R"([8,{"type":"textDelta","text":"x"}])", 8},
      {"  \t{\"seq\":9,\"event\":{\"type\":\"textDelta\",\"text\":\"x\"}}  ", 9},
      {R"({"seq":1,"seq":2,"event":{"type":"textDelta","text":"x"}})", std::nullopt},
      {R"({"seq":1})", std::nullopt},
      {R"({"event":{"type":"textDelta","text":"x"}})", std::nullopt},
      {R"({"seq":-1,"event":{"type":"textDelta","text":"x"}})", std::nullopt},
      {R"({"seq":1,"event":{"type":"noSuchEvent"}})", std::nullopt},
      {R"([1])", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (auto [input, seq] : cases) {
    auto line = parse_line("p", input);
    EXPECT_EQ(line ? std::optional(line->seq) : std::nullopt, seq) << input;
    if (line) {
      EXPECT_EQ(line->event, text_delta("x")) << input;
    }
  }
}

// ---- Usage windows ---------------------------------------------------------------

TEST(UsageWindows, PlanUsageLinesCarryEveryWindowKey) {
  AgentEvent::PlanUsage usage;
  usage.windows = {
      {"5h", 0.5f, base::Timestamp{1'700'000'000, 500'000'000}},
      {"week", 0.25f, base::Timestamp{1'700'000'000, 1'000}},
      {"month", 1.0f, base::Timestamp{1'700'000'000, 0}},
      {"none", 0.75f, std::nullopt},
  };
  const AgentEvent event{usage};
  const auto line = encode_line(3, event);
  EXPECT_NE(line.find(R"({"label":"5h","usedFraction":0.5,"resetsAt":"2023-11-14T22:13:20.500Z"})"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("resetsAt":"2023-11-14T22:13:20.000001Z")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("resetsAt":"2023-11-14T22:13:20Z")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"({"label":"none","usedFraction":0.75,"resetsAt":null})"), std::string::npos) << line;
  auto back = parse_line("p", line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->event, event);

  EXPECT_NE(encode_line(1, AgentEvent{AgentEvent::PlanUsage{}}).find(R"("windows":[])"), std::string::npos);

  // A fraction that is not a number still leaves a line of valid JSON.
  AgentEvent::PlanUsage odd;
  odd.windows = {{"x", std::numeric_limits<float>::quiet_NaN(), std::nullopt}};
  const auto odd_line = encode_line(2, AgentEvent{odd});
  EXPECT_NE(odd_line.find(R"("usedFraction":null)"), std::string::npos) << odd_line;
  EXPECT_TRUE(json::parse(odd_line).has_value()) << odd_line;
}

// ---- Writer ------------------------------------------------------------------------

TEST_F(RunJournalTest, AppendsNumberLinesAndCreatePrivateFiles) {
  auto journal = open();
  EXPECT_EQ(file_mode(dir()), 0700u);
  EXPECT_EQ(journal->append("c1", text_delta("hi")), 1u);
  EXPECT_EQ(journal->append("c1", done()), 2u);
  EXPECT_EQ(journal->append("c2", done()), 1u);
  EXPECT_EQ(file_mode(jsonl("c1")), 0600u);
  EXPECT_EQ(
      file_lines(jsonl("c1")),
      (std::vector<std::string>{
          R"({"seq":1,"event":{"type":"textDelta","text":"hi"}})",
          R"({"seq":2,"event":{"type":"done","status":"completed","result":null,"error":null,"sessionId":null}})"}));
}

TEST_F(RunJournalTest, ATurnsEndIsOnDiskWhenAppendReturns) {
  auto journal = open();
  ASSERT_TRUE(journal->append("c", text_delta("a")));
  ASSERT_TRUE(journal->append("c", done()));
  EXPECT_EQ(file_lines(jsonl("c")).size(), 2u);
}

TEST_F(RunJournalTest, NumberingContinuesAfterARestart) {
  fs::create_directories(dir());
  std::string bytes;
  for (std::uint64_t seq = 1; seq <= 41; ++seq) bytes += encode_line(seq, text_delta("x")) + "\n";
  write_raw(jsonl("whole"), bytes);
  // The newest line was torn: the one before it decides, and the next line
  // must not be glued to the torn one.
  write_raw(jsonl("torn"), bytes + encode_line(42, text_delta("x")).substr(0, 20));
  // A last line without its line feed still counts.
  write_raw(jsonl("unterminated"), bytes.substr(0, bytes.size() - 1));

  LogCapture logs;
  auto journal = open();
  EXPECT_EQ(journal->append("whole", done()), 42u);
  EXPECT_EQ(journal->append("torn", done()), 42u);
  EXPECT_EQ(journal->append("unterminated", done()), 42u);

  EXPECT_EQ(seqs_of_file(jsonl("torn")).front(), 42u);
  EXPECT_EQ(file_lines(jsonl("torn")).back(), encode_line(42, done()));
  const auto unterminated = file_lines(jsonl("unterminated"));
  ASSERT_EQ(unterminated.size(), 42u);
  EXPECT_EQ(unterminated[40], encode_line(41, text_delta("x")));
  EXPECT_EQ(unterminated[41], encode_line(42, done()));
}

TEST_F(RunJournalTest, QuietChatsAreWrittenInOneBatchAboutASecondLater) {
  auto journal = open();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(journal->append("c", text_delta("e" + std::to_string(i))));
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += encode_line(i + 1, text_delta("e" + std::to_string(i))) + "\n";

  // The file goes from nothing to all five lines in one step.
  std::set<std::uintmax_t> sizes;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    auto size = fs::file_size(jsonl("c"), ec);
    sizes.insert(ec ? 0 : size);
    return !ec && size == expected.size();
  }));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sizes, (std::set<std::uintmax_t>{0, expected.size()}));
  EXPECT_GE(waited, 900ms);
  EXPECT_EQ(read_all(jsonl("c")), expected);
}

TEST_F(RunJournalTest, BatchesAreWrittenByAppendAtTheirAgeOrSizeLimit) {
  auto journal = open();
  // Size: one line past 64 KiB goes out with its own append.
  ASSERT_TRUE(journal->append("big", text_delta(std::string(RunJournal::kBatchBytes, 'x'))));
  EXPECT_EQ(file_lines(jsonl("big")).size(), 1u);

  // Age: a line 100 ms old goes out with the next append.
  ASSERT_TRUE(journal->append("slow", text_delta("first")));
  std::this_thread::sleep_for(RunJournal::kBatchAge + 50ms);
  ASSERT_TRUE(journal->append("slow", text_delta("second")));
  EXPECT_EQ(file_lines(jsonl("slow")).size(), 2u);
}

TEST_F(RunJournalTest, DroppingTheJournalWritesEverythingAndStopsTheFlusher) {
  auto journal = open();
  auto flusher_running = [] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "journal-flush") return true;
    }
    return false;
  };
  EXPECT_TRUE(flusher_running());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(journal->append("c", text_delta("x")));
  ASSERT_TRUE(journal->append("d", text_delta("y")));
  journal.reset();
  EXPECT_EQ(seqs_of_file(jsonl("c")), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(seqs_of_file(jsonl("d")), (std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(flusher_running());
}

TEST_F(RunJournalTest, ConcurrentAppendsKeepEachChatsLinesWholeAndInOrder) {
  auto journal = open();
  constexpr int kThreads = 6, kEvents = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two threads per chat, so appends to one chat race too.
      const std::string chat = "chat-" + std::to_string(t % 3);
      for (int i = 0; i < kEvents; ++i) (void)journal->append(chat, text_delta(std::string(i % 97, 'z')));
    });
  }
  for (auto& th : threads) th.join();
  journal.reset();
  for (int c = 0; c < 3; ++c) {
    const auto got = seqs_of_file(jsonl("chat-" + std::to_string(c)));
    ASSERT_EQ(got.size(), 2u * kEvents);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], got.size() - i);
  }
}

TEST_F(RunJournalTest, ASeventeenthChatWritesOutAndClosesTheOthers) {
  auto journal = open();
  for (int c = 0; c < 16; ++c) ASSERT_TRUE(journal->append("chat-" + std::to_string(c), text_delta("x")));
  EXPECT_EQ(open_journal_files(dir()), 16);
  ASSERT_TRUE(journal->append("chat-16", text_delta("x")));
  EXPECT_EQ(open_journal_files(dir()), 1);
  for (int c = 0; c < 16; ++c) EXPECT_EQ(file_lines(jsonl("chat-" + std::to_string(c))).size(), 1u) << c;
  // A reopened chat continues its numbering.
  EXPECT_EQ(journal->append("chat-0", text_delta("x")), 2u);
}

TEST_F(RunJournalTest, FailedWritesAreRetriedAndRecoverInOrder) {
  LogCapture logs;
  auto journal = open();
  ASSERT_TRUE(journal->append("c", done()));
  const auto on_disk = fs::file_size(jsonl("c"));
  {
    // Room for part of one line only: the write stops mid-line.
    FileSizeLimit full(on_disk + 20);
    for (int i = 0; i < 10; ++i) {
      auto seq = journal->append("c", text_delta("while full " + std::to_string(i)));
      ASSERT_TRUE(seq.has_value()) << seq.error().display();
      journal->flush("c");
    }
    EXPECT_EQ(logs.with_message("journal write failed; retrying").size(), 1u);
    EXPECT_EQ(fs::file_size(jsonl("c")), on_disk + 20);
    EXPECT_TRUE(logs.with_message("journal writes recovered").empty());
  }
  journal->flush("c");
  const auto recovered = logs.with_message("journal writes recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].field("chat"), "c");
  const auto warning = logs.with_message("journal write failed; retrying")[0];
  EXPECT_EQ(warning.field("chat"), "c");
  EXPECT_NE(warning.field("waiting"), "<missing>");

  EXPECT_EQ(seqs_of_file(jsonl("c")), (std::vector<std::uint64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(logs.with_message("journal: skipping malformed line").empty());
}

TEST_F(RunJournalTest, EvictionKeepsAChatWhoseWritesFail) {
  LogCapture logs;
  auto journal = open();
  // A journal already past the file size limit cannot grow; new ones can.
  ASSERT_TRUE(journal->append("stuck", done(std::string(8192, 'r'))));
  FileSizeLimit full(4096);
  ASSERT_TRUE(journal->append("stuck", text_delta("kept")));
  journal->flush("stuck");
  for (int c = 0; c < 15; ++c) ASSERT_TRUE(journal->append("chat-" + std::to_string(c), text_delta("x")));

  ASSERT_TRUE(journal->append("chat-15", text_delta("x")));
  EXPECT_EQ(open_journal_files(dir()), 2);  // "stuck" and the new chat
  for (int c = 0; c < 15; ++c) EXPECT_EQ(file_lines(jsonl("chat-" + std::to_string(c))).size(), 1u) << c;

  full.lift();
  journal->flush_all();
  EXPECT_EQ(file_lines(jsonl("stuck")).back(), encode_line(2, text_delta("kept")));
  EXPECT_TRUE(logs.with_message("journal closed with unwritten events").empty());
}

TEST_F(RunJournalTest, PastTheDropLimitUnwrittenEventsAreGivenUpAndCounted) {
  LogCapture logs;
  auto journal = open();
  ASSERT_TRUE(journal->append("c", done(std::string(8192, 'r'))));
  FileSizeLimit full(4096);
  const std::string chunk(RunJournal::kBatchBytes, 'x');
  std::optional<JournalError> failure;
  int appended = 0;
  while (!failure && appended < 400) {
    auto seq = journal->append("c", text_delta(chunk));
    ++appended;
    if (!seq) failure = seq.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), JournalError::Kind::Io);
  EXPECT_GE(static_cast<std::size_t>(appended) * RunJournal::kBatchBytes, RunJournal::kDropLimit);
  const auto dropped = logs.with_message("journal write failed; events dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("lost"), std::to_string(appended));
  EXPECT_EQ(dropped[0].field("chat"), "c");

  full.lift();
  // Numbers are not reused, and the next line starts on a line of its own.
  EXPECT_EQ(journal->append("c", done()), static_cast<std::uint64_t>(appended) + 2);
  EXPECT_EQ(seqs_of_file(jsonl("c")),
            (std::vector<std::uint64_t>{static_cast<std::uint64_t>(appended) + 2, 1}));
}

// Appends one line to each of sixteen chats "other-N", so that any chat
// opened before them has its file closed.
void fill_open_files(RunJournal& journal) {
  for (int c = 0; c < 16; ++c) ASSERT_TRUE(journal.append("other-" + std::to_string(c), text_delta("x")));
}

TEST_F(RunJournalTest, AClosedChatContinuesItsNumberingAndItsLinesReachTheFile) {
  auto journal = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(journal->append("a", text_delta("before " + std::to_string(i))));
  fill_open_files(*journal);
  ASSERT_EQ(open_journal_files(dir()), 1);
  EXPECT_EQ(file_lines(jsonl("a")).size(), 3u);

  // Appended while its file is closed: numbered on, written in order by the
  // turn's end.
  EXPECT_EQ(journal->append("a", text_delta("after")), 4u);
  EXPECT_EQ(journal->append("a", done()), 5u);
  EXPECT_EQ(seqs_of_file(jsonl("a")), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(file_lines(jsonl("a"))[3], encode_line(4, text_delta("after")));

  // Closed again with nothing due: the flusher writes the line on its own,
  // and a query sees what was appended before it.
  fill_open_files(*journal);
  EXPECT_EQ(journal->append("a", text_delta("quiet")), 6u);
  EXPECT_EQ(journal->append("b", text_delta("queried")), 1u);
  fill_open_files(*journal);
  EXPECT_EQ(journal->append("b", text_delta("queried")), 2u);
  auto events = journal->events_rev("b");
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(seqs(std::move(*events)), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_TRUE(eventually([&] { return seqs_of_file(jsonl("a")).front() == 6u; }));
  EXPECT_LE(open_journal_files(dir()), static_cast<int>(RunJournal::kOpenChats));
}

TEST_F(RunJournalTest, ManyChatsNeverHoldMoreThanTheBoundOfOpenFiles) {
  constexpr int kChats = 40, kRounds = 25;
  auto journal = open();
  int most_open = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kChats; ++c) {
      // Turn ends and a batch past the size limit make closed chats reopen
      // their files in the middle of the others' appends.
      const bool turn_end = (round + c) % 4 == 3;
      const bool big = (round * kChats + c) % 97 == 0;
      auto event = turn_end ? done() : text_delta(big ? std::string(RunJournal::kBatchBytes, 'b') : "r");
      auto seq = journal->append("chat-" + std::to_string(c), event);
      ASSERT_TRUE(seq.has_value()) << seq.error().display();
      ASSERT_EQ(*seq, static_cast<std::uint64_t>(round) + 1);
      most_open = std::max(most_open, open_journal_files(dir()));
    }
    if (round == kRounds / 2) journal->flush_all();
    most_open = std::max(most_open, open_journal_files(dir()));
  }
  EXPECT_LE(most_open, static_cast<int>(RunJournal::kOpenChats));
  EXPECT_GE(most_open, 2);

  LogCapture logs;
  journal.reset();
  std::vector<std::uint64_t> expected;
  for (int seq = kRounds; seq >= 1; --seq) expected.push_back(static_cast<std::uint64_t>(seq));
  for (int c = 0; c < kChats; ++c) {
    EXPECT_EQ(seqs_of_file(jsonl("chat-" + std::to_string(c))), expected) << c;
    EXPECT_EQ(file_lines(jsonl("chat-" + std::to_string(c))).size(), expected.size()) << c;
  }
  EXPECT_TRUE(logs.with_message("journal: skipping malformed line").empty());
  EXPECT_TRUE(logs.with_message("journal closed with unwritten events").empty());
}

// More quiet chats than may keep a file open, some written out by a turn's
// end and then waiting again, some closed to make room: the flusher alone
// writes every one's lines out, reopening the closed ones.
TEST_F(RunJournalTest, EveryQuietChatOfManyIsWrittenOutByTheFlusher) {
  constexpr int kChats = 3 * static_cast<int>(RunJournal::kOpenChats);
  auto journal = open();
  std::map<std::string, std::size_t> appended;
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < kChats; ++c) {
      const std::string chat = "quiet-" + std::to_string(c);
      const bool turn_end = round == 1 && c % 3 == 0;
      ASSERT_TRUE(journal->append(chat, turn_end ? done() : text_delta("q")));
      ++appended[chat];
    }
  }
  std::vector<std::string> short_of_lines;
  const bool all_written = eventually([&] {
    short_of_lines.clear();
    for (const auto& [chat, count] : appended)
      if (file_lines(jsonl(chat)).size() != count) short_of_lines.push_back(chat);
    return short_of_lines.empty();
  });
  EXPECT_TRUE(all_written) << ::testing::PrintToString(short_of_lines);
  EXPECT_LE(open_journal_files(dir()), static_cast<int>(RunJournal::kOpenChats));
}

TEST_F(RunJournalTest, AClosedChatWhoseFileCannotBeReopenedKeepsItsLinesAndRetries) {
  LogCapture logs;
  auto journal = open();
  ASSERT_TRUE(journal->append("a", done()));
  fill_open_files(*journal);
  // Something that cannot be opened for writing now stands at the file's path.
  const auto moved = dir() / "moved-aside";
  fs::rename(jsonl("a"), moved);
  fs::create_directory(jsonl("a"));

  auto seq = journal->append("a", text_delta("waiting"));
  ASSERT_TRUE(seq.has_value()) << seq.error().display();
  EXPECT_EQ(*seq, 2u);
  seq = journal->append("a", done());
  ASSERT_TRUE(seq.has_value()) << seq.error().display();
  EXPECT_EQ(*seq, 3u);
  const auto warnings = logs.with_message("journal write failed; retrying");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("chat"), "a");

  fs::remove(jsonl("a"));
  fs::rename(moved, jsonl("a"));
  journal->flush("a");
  EXPECT_EQ(logs.with_message("journal writes recovered").size(), 1u);
  EXPECT_EQ(seqs_of_file(jsonl("a")), (std::vector<std::uint64_t>{3, 2, 1}));
}

TEST_F(RunJournalTest, NumbersGivenUpWithTheirEventsAreNotReusedAfterTheFileWasClosed) {
  LogCapture logs;
  auto journal = open();
  ASSERT_TRUE(journal->append("c", done(std::string(8192, 'r'))));
  std::uint64_t last = 1;
  {
    FileSizeLimit full(4096);
    const std::string chunk(RunJournal::kBatchBytes, 'x');
    for (;;) {
      auto seq = journal->append("c", text_delta(chunk));
      if (!seq) break;
      last = *seq;
      ASSERT_LT(last, 400u);
    }
    ++last;  // the failing append's number went with the dropped events
  }
  ASSERT_EQ(logs.with_message("journal write failed; events dropped").size(), 1u);
  fill_open_files(*journal);
  ASSERT_EQ(open_journal_files(dir()), 1);

  // Closing the file did not bring the given-up numbers back.
  EXPECT_EQ(journal->append("c", done()), last + 1);
  EXPECT_EQ(seqs_of_file(jsonl("c")), (std::vector<std::uint64_t>{last + 1, 1}));
  EXPECT_EQ(file_lines(jsonl("c")).back(), encode_line(last + 1, done()));
}

// ---- Queries ---------------------------------------------------------------------

TEST_F(RunJournalTest, EventsRevSeesEverythingAppendedBefore) {
  auto journal = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(journal->append("c", text_delta(std::to_string(i))));
  auto events = journal->events_rev("c");
  ASSERT_TRUE(events.has_value());
  auto newest = events->next();
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->seq, 3u);
  EXPECT_EQ((*newest)->event, text_delta("2"));
  EXPECT_EQ(seqs(std::move(*events)), (std::vector<std::uint64_t>{2, 1}));

  auto none = journal->events_rev("never");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(seqs(std::move(*none)).empty());
}

TEST_F(RunJournalTest, ToolExchangeFindsTheCallWithItsNewestResult) {
  auto journal = open();
  const std::string odd_id = "call \"7\"\\/";  // needs escaping in JSON
  for (const auto& e :
       {tool_call("call-1", "ls"), text_delta("mentions call-1 in text"), tool_result("call-1", "old", 1),
        tool_call("call-2", "pwd"), tool_result("call-1", "new", 0, true),
        subagent("call-2", tool_call("sub-1", "make")), subagent("call-2", tool_result("sub-1", "built")),
        tool_call(odd_id, "echo"), tool_result(odd_id, "odd"), text_delta("call-1")})
    ASSERT_TRUE(journal->append("c", e));

  auto one = journal->tool_exchange("c", "call-1");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->call, proto::ToolCall{proto::ToolCall::Exec{"ls"}});
  EXPECT_EQ((*one)->result, (ToolResultSummary{"new", 0, true}));

  auto pending = journal->tool_exchange("c", "call-2");
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->call, proto::ToolCall{proto::ToolCall::Exec{"pwd"}});
  EXPECT_FALSE((*pending)->result.has_value());

  auto sub = journal->tool_exchange("c", "sub-1");
  ASSERT_TRUE(sub && *sub);
  EXPECT_EQ((*sub)->call, proto::ToolCall{proto::ToolCall::Exec{"make"}});
  EXPECT_EQ((*sub)->result, (ToolResultSummary{"built", std::nullopt, false}));

  auto odd = journal->tool_exchange("c", odd_id);
  ASSERT_TRUE(odd && *odd);
  EXPECT_EQ((*odd)->result, (ToolResultSummary{"odd", std::nullopt, false}));

  for (auto [chat, id] : {std::pair{"c", "no-such-call"}, std::pair{"nobody", "call-1"}}) {
    auto missing = journal->tool_exchange(chat, id);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value()) << chat << " " << id;
  }
}

// A tool's output reaches the disk redacted, as the transcript shows it; a
// command known to print secrets leaves only the notice the transcript shows.
TEST_F(RunJournalTest, ToolOutputReachesTheDiskRedacted) {
  struct Case {
    std::string id;
    std::string command;
    std::string output;
    bool sub = false;
  };
  const std::vector<Case> cases = {
      {"log", "cat service.log",
       "starting\npassword=hunter2\n-----BEGIN PRIVATE KEY-----\nMIIEhunter2\n-----END PRIVATE KEY-----\nok\n"},
      {"env", "cat .env", "db_lower hunter2\n"},
      {"curl", "make deploy", "curl -u admin:hunter2 https://x.com\nAuthorization: Bearer hunter2\n"},
      {"sub", "printenv", "home hunter2", true},
      {"flag", "ps aux", "mysql -u root -phunter2 --password hunter2\n", true},
  };
  {
    auto journal = open();
    for (const Case& c : cases) {
      auto call = tool_call(c.id, c.command);
      auto result = tool_result(c.id, c.output, 0);
      ASSERT_TRUE(journal->append("c", c.sub ? subagent("agent", std::move(call)) : std::move(call)));
      ASSERT_TRUE(journal->append("c", c.sub ? subagent("agent", std::move(result)) : std::move(result)));
    }
    // A result whose call is not known (journaled before a restart).
    ASSERT_TRUE(journal->append("c", tool_result("lost", "token=hunter2")));
    ASSERT_TRUE(journal->append("c", done()));

    for (const Case& c : cases) {
      auto exchange = journal->tool_exchange("c", c.id);
      ASSERT_TRUE(exchange && *exchange && (*exchange)->result && (*exchange)->result->output) << c.id;
      const auto shown = doc::command_output_end(c.command, c.output, UINT64_MAX, 1 << 20);
      const auto read_back = doc::command_output_end(c.command, *(*exchange)->result->output, UINT64_MAX, 1 << 20);
      ASSERT_TRUE(shown && read_back) << c.id;
      EXPECT_EQ(read_back->tail, shown->tail) << c.id;
      EXPECT_EQ(read_back->lines, shown->lines) << c.id;
      EXPECT_EQ(read_back->truncated, shown->truncated) << c.id;
    }
  }
  const std::string on_disk = read_all(jsonl("c"));
  EXPECT_NE(on_disk.find("starting"), std::string::npos);
  EXPECT_EQ(on_disk.find("hunter2"), std::string::npos) << on_disk;
  EXPECT_EQ(on_disk.find("MIIE"), std::string::npos) << on_disk;
}

// A journal past its bound is rewritten to what is still read back: the
// latest turn whole, the newest commands' outputs within their budget, the
// session to resume; its numbering goes on, before and after a restart.
TEST_F(RunJournalTest, AJournalPastItsBoundKeepsWhatIsStillReadBack) {
  const std::string output(30 * 1024, 'o');
  const std::string words(8 * 1024, 'w');
  AgentEvent::SessionStarted started;
  started.session_id = "session-1";
  started.cwd = "/work";
  AgentEvent::Done finished;
  finished.session_id = "session-1";
  auto journal = open();
  ASSERT_TRUE(journal->append("c", AgentEvent{started}));
  int turns = 0;
  std::uint64_t last_seq = 0;
  bool rewritten = false;
  for (std::uint64_t before = 0; turns < 1000 && !rewritten; ++turns) {
    const std::string n = std::to_string(turns);
    ASSERT_TRUE(journal->append("c", text_delta("turn " + n + " " + words)));
    ASSERT_TRUE(journal->append("c", tool_call("cmd-" + n, "make " + n)));
    ASSERT_TRUE(journal->append("c", tool_result("cmd-" + n, n + " " + output, 0)));
    ASSERT_TRUE(journal->append(
        "c", AgentEvent{AgentEvent::ToolCall{"read-" + n, proto::ToolCall{proto::ToolCall::ReadFile{"f" + n}}}}));
    auto end = journal->append("c", AgentEvent{finished});
    ASSERT_TRUE(end);
    last_seq = *end;
    const auto size = fs::file_size(jsonl("c"));
    rewritten = size < before;
    before = size;
  }
  ASSERT_TRUE(rewritten) << "the journal was rewritten once past its bound";
  const int last = turns - 1;
  EXPECT_LT(fs::file_size(jsonl("c")), RunJournal::kKeptOutputBytes + 200 * 1024);

  // The latest turn is whole, older turns keep only their commands.
  std::vector<std::uint64_t> all = seqs_of_file(jsonl("c"));
  EXPECT_TRUE(std::is_sorted(all.rbegin(), all.rend()));
  EXPECT_EQ(all.front(), last_seq);
  const std::string on_disk = read_all(jsonl("c"));
  EXPECT_NE(on_disk.find("turn " + std::to_string(last) + " "), std::string::npos);
  EXPECT_EQ(on_disk.find("turn " + std::to_string(last - 1) + " "), std::string::npos);
  EXPECT_NE(on_disk.find("\"read-" + std::to_string(last) + "\""), std::string::npos);
  EXPECT_EQ(on_disk.find("\"read-" + std::to_string(last - 1) + "\""), std::string::npos);
  EXPECT_NE(on_disk.find("session-1"), std::string::npos);

  // The newest commands can still be opened, the oldest no longer.
  int openable = 0;
  for (int t = last; t >= 0; --t) {
    auto exchange = journal->tool_exchange("c", "cmd-" + std::to_string(t));
    ASSERT_TRUE(exchange);
    if (!*exchange) break;
    ASSERT_TRUE((*exchange)->result);
    EXPECT_EQ((*exchange)->result->output, std::to_string(t) + " " + output);
    ++openable;
  }
  EXPECT_GE(openable, static_cast<int>(RunJournal::kKeptOutputBytes / (output.size() + 512)));
  EXPECT_LT(openable, turns);
  auto oldest = journal->tool_exchange("c", "cmd-0");
  ASSERT_TRUE(oldest);
  EXPECT_FALSE(oldest->has_value());

  // Numbering goes on, and so it does after a restart.
  auto next = journal->append("c", text_delta("after"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, last_seq + 1);
  journal.reset();
  journal = open();
  auto again = journal->append("c", done());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, last_seq + 2);
  auto stale = journal->stale_sessions();
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
}

// Forgetting a chat removes its journal, its markers and what was not yet
// written; a later append starts afresh.
TEST_F(RunJournalTest, RemovingAChatTakesItsFilesAndItsBufferedLines) {
  auto journal = open();
  ASSERT_TRUE(journal->append("gone", text_delta("written")));
  journal->flush("gone");
  ASSERT_TRUE(journal->append("gone", text_delta("still buffered")));
  ASSERT_TRUE(journal->append("other", text_delta("stays")));
  journal->note_user_stop("gone");
  journal->note_resume_attempt("gone", 1, 0);
  journal->note_shutdown_interrupt("gone", 5);

  journal->remove_chat("gone");
  for (const auto& entry : fs::directory_iterator(dir()))
    EXPECT_EQ(entry.path().filename().string().find("gone"), std::string::npos) << entry.path();
  journal->flush_all();
  EXPECT_FALSE(fs::exists(jsonl("gone"))) << "no buffered line recreates it";
  EXPECT_TRUE(fs::exists(jsonl("other")));

  auto first = journal->append("gone", text_delta("new"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
}

TEST_F(RunJournalTest, ToolExchangeWithoutItsCallFindsNothing) {
  auto journal = open();
  ASSERT_TRUE(journal->append("c", tool_result("orphan", "out")));
  auto found = journal->tool_exchange("c", "orphan");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
}

TEST_F(RunJournalTest, StaleSessionsAreChatsWhoseNewestLineIsNotATurnsEnd) {
  LogCapture logs;
  {
    auto journal = open();
    ASSERT_TRUE(journal->append("finished", text_delta("x")));
    ASSERT_TRUE(journal->append("finished", done()));
    ASSERT_TRUE(journal->append("running", done()));
    ASSERT_TRUE(journal->append("running", tool_call("t", "sleep 100")));
    ASSERT_TRUE(journal->append("a:b", text_delta("cut off")));
    ASSERT_TRUE(journal->append("a/b", done()));
    ASSERT_TRUE(journal->append("torn", done()));
  }
  // A crash tore the newest line of "torn": the turn's end before it counts.
  {
    std::ofstream out(jsonl("torn"), std::ios::app);
    out << encode_line(2, text_delta("x")).substr(0, 15);
  }
  write_raw(jsonl("empty"), "");
  write_raw(jsonl("blank-only"), "\n\n  \n");
  write_raw(dir() / "notes.txt", "x");
  write_raw(dir() / "copy.jsonl.bak", encode_line(1, text_delta("x")) + "\n");
  write_raw(dir() / "not_a_key.jsonl", encode_line(1, text_delta("x")) + "\n");
  // A journal that cannot be opened is skipped, not fatal.
  fs::create_symlink("loop.jsonl", dir() / "loop.jsonl");

  auto journal = open();
  // Lines still in the writer's buffer count too.
  ASSERT_TRUE(journal->append("buffered", text_delta("x")));
  auto stale = journal->stale_sessions();
  ASSERT_TRUE(stale.has_value()) << stale.error().display();
  EXPECT_EQ(*stale, (std::vector<std::string>{"a:b", "buffered", "running"}));
  const auto skipped = logs.with_message("journal: skipping unreadable journal");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("path"), (dir() / "loop.jsonl").string());
}

TEST_F(RunJournalTest, StaleSessionsFailsOnlyWhenTheDirectoryCannotBeListed) {
  auto journal = open();
  fs::remove_all(dir());
  auto stale = journal->stale_sessions();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), JournalError::Kind::Io);
}

// ---- Markers ---------------------------------------------------------------------

TEST_F(RunJournalTest, UserStopMarker) {
  auto journal = open();
  EXPECT_FALSE(journal->user_stopped("a/b"));
  journal->note_user_stop("a/b");
  EXPECT_TRUE(journal->user_stopped("a/b"));
  EXPECT_FALSE(journal->user_stopped("a:b"));
  EXPECT_EQ(file_mode(dir() / (journal_key("a/b") + ".stopped")), 0600u);
  journal->clear_user_stop("a/b");
  EXPECT_FALSE(journal->user_stopped("a/b"));
  journal->clear_user_stop("a/b");
  EXPECT_FALSE(journal->user_stopped("a/b"));
}

TEST_F(RunJournalTest, ResumeAttemptsCountWithinTheirWindow) {
  auto journal = open();
  struct Case {
    std::optional<std::string_view> ledger;
    std::int64_t window_start;
    std::uint32_t count;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0},       {"2 1000", 999, 2},       {"2 1000", 1000, 2}, {"2 1000", 1001, 0},
      {"3", 1'000'000, 3},        {"3 soon", 1'000'000, 3}, {"x 1000", 0, 0},    {"", 0, 0},
      {"+4 2000 extra", 1500, 4}, {"\n 5\t-7 \n", -10, 5},  {"-1 1000", 0, 0},   {"4294967296 1000", 0, 0},
  };
  const auto ledger = dir() / "c.resume";
  for (const auto& [text, window_start, count] : cases) {
    fs::remove(ledger);
    if (text) write_raw(ledger, *text);
    EXPECT_EQ(journal->resume_attempts("c", window_start), count)
        << (text ? *text : "<none>") << " " << window_start;
  }

  write_raw(ledger, "2 1000");
  EXPECT_EQ(journal->note_resume_attempt("c", 5000, 1001), 1u);
  EXPECT_EQ(read_all(ledger), "1 5000");
  EXPECT_EQ(journal->note_resume_attempt("c", 6000, 1001), 2u);
  EXPECT_EQ(read_all(ledger), "2 6000");
  EXPECT_EQ(file_mode(ledger), 0600u);
  journal->clear_resume_attempts("c");
  EXPECT_EQ(journal->resume_attempts("c", 0), 0u);
  journal->clear_resume_attempts("c");
}

TEST_F(RunJournalTest, ShutdownInterruptsAreReadBackByChat) {
  auto journal = open();
  journal->note_shutdown_interrupt("b", 1234);
  journal->note_shutdown_interrupt("a:b", -5);
  EXPECT_EQ(read_all(shutdown_marker_path(dir(), "b")), "1234");
  EXPECT_EQ(read_all(shutdown_marker_path(dir(), "a:b")), "-5");
  EXPECT_EQ(file_mode(shutdown_marker_path(dir(), "b")), 0600u);
  write_raw(dir() / "letters.shutdown", "soon");
  write_raw(dir() / "spaced.shutdown", "  77 \n");
  write_raw(dir() / "not_ours.shutdown", "1");

  auto interrupts = journal->shutdown_interrupts();
  ASSERT_TRUE(interrupts.has_value());
  EXPECT_EQ(*interrupts,
            (std::vector<ShutdownInterrupt>{{"a:b", -5}, {"b", 1234}, {"letters", 0}, {"spaced", 77}}));
  // Reading leaves the markers for their owner to remove.
  EXPECT_TRUE(fs::exists(shutdown_marker_path(dir(), "b")));
}

TEST_F(RunJournalTest, MarkerWritesThatFailAreLoggedNotReturned) {
  LogCapture logs;
  auto journal = open();
  fs::remove_all(dir());
  journal->note_user_stop("c");
  EXPECT_EQ(journal->note_resume_attempt("c", 10, 0), 1u);
  journal->note_shutdown_interrupt("c", 10);
  EXPECT_FALSE(journal->user_stopped("c"));
  for (auto message :
       {"stop marker write failed", "resume-attempt ledger write failed", "shutdown marker write failed"}) {
    const auto events = logs.with_message(message);
    ASSERT_EQ(events.size(), 1u) << message;
    EXPECT_EQ(events[0].field("chat"), "c");
    EXPECT_EQ(events[0].level, base::LogLevel::Warn);
  }
}

TEST(JournalError, DisplayAndDiagnosticForms) {
  const JournalError io(base::IoError{"write", "/j/c.jsonl", 28, "No space left on device"});
  EXPECT_EQ(io.display(), "io: No space left on device");
  EXPECT_TRUE(io.debug().starts_with("Io(")) << io.debug();
  EXPECT_NE(io.debug().find("code: 28"), std::string::npos) << io.debug();
  const JournalError js(json::Error{"expected value", 1, 2});
  EXPECT_EQ(js.display(), "json: expected value at line 1 column 2");
  EXPECT_TRUE(js.debug().starts_with("Json(")) << js.debug();
}

}  // namespace
}  // namespace tavik::store
