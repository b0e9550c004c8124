/*
 * Tests for the record that tracks one update from request to outcome, stored as
 * update-transaction.json in a state folder. They pin the exact bytes that write produces, what
 * read accepts or sets aside, and how finish and fail_request change a stored record. The last two
 * tests touch no files: they check how a phase is condensed into a report and which step a process
 * should take from the phase and two version strings. Tests that use the disk work in their own
 * TempDir, and build most of their records from requested(), changing only the fields under test.
 */
#include "update/transaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavik::update::transaction {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// The smallest record the tests use. The optional fields stay unset, so the expected text for this
// record ends at deadlineSecs.
Transaction requested() {
  Transaction tx;
  tx.id = "0123456789abcdef0123456789abcdef";
  tx.from = "1.0.0";
  tx.target = "2.0.0";
  tx.layout.value = Layout::Versioned{"/home/u/.vessik/app"};
  tx.phase = Phase::Requested;
  tx.restart.value = RestartMode::Relaunch{};
  tx.requested_at = 1700000000000;
  tx.deadline_secs = 600;
  return tx;
}

// Fills the optional fields too, with values that strain the format: a negative time, the largest
// 32-bit pid, and a reason that mixes quotes, a backslash, a control character and a non-ASCII
// letter. The space after \x01 matters: a hex escape takes every hex digit that follows, so
// without it the c of café would become part of the escape.
Transaction everything() {
  Transaction tx = requested();
  tx.layout.value = Layout::MacBundle{"/Applications/Vessik.app", "/Applications/.Vessik.app.new-42"};
  tx.phase = Phase::RolledBack;
  tx.restart.value = RestartMode::Service{"dev.vessikworks.engine"};
  tx.requested_at = -5;
  tx.trial_started_at = 1700000000500;
  tx.trial_pid = 4294967295u;
  tx.reason = "It said \"no\"\\ \x01 café.";
  tx.finished_at = 1700000009000;
  tx.interrupted = true;
  return tx;
}

// Binary mode keeps line endings as given on Windows. The temporary stream closes at the end of
// the statement, so the bytes are in the file before the caller reads it.
void put(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::binary) << text; }

TEST(Transaction, WritesTheExactFileForm) {
  struct Case {
    Transaction tx;
    std::string_view want;
  };
  // Covers the third layout variant, and a record in the trial phase whose trial fields are still
  // unset.
  Transaction folder = requested();
  folder.layout.value = Layout::WindowsFolder{"C:/Vessik", "C:/Vessik/.stage/tavik.exe"};
  folder.phase = Phase::Trial;
  const Case cases[] = {
      {requested(), R"({
  "id": "0123456789abcdef0123456789abcdef",
  "from": "1.0.0",
  "target": "2.0.0",
  "layout": {
    "versioned": {
      "app_root": "/home/u/.vessik/app"
    }
  },
  "phase": "requested",
  "restart": "relaunch",
  "requestedAt": 1700000000000,
  "deadlineSecs": 600
})"},
      {everything(), R"({
  "id": "0123456789abcdef0123456789abcdef",
  "from": "1.0.0",
  "target": "2.0.0",
  "layout": {
    "macBundle": {
      "bundle": "/Applications/Vessik.app",
      "incoming": "/Applications/.Vessik.app.new-42"
    }
  },
  "phase": "rolledBack",
  "restart": {
    "service": {
      "unit": "dev.vessikworks.engine"
    }
  },
  "requestedAt": -5,
  "deadlineSecs": 600,
  "trialStartedAt": 1700000000500,
  "trialPid": 4294967295,
  "reason": "It said \"no\"\\ \u0001 café.",
  "finishedAt": 1700000009000,
  "interrupted": true
})"},
      {folder, R"({
  "id": "0123456789abcdef0123456789abcdef",
  "from": "1.0.0",
  "target": "2.0.0",
  "layout": {
    "windowsFolder": {
      "directory": "C:/Vessik",
      "incoming": "C:/Vessik/.stage/tavik.exe"
    }
  },
  "phase": "trial",
  "restart": "relaunch",
  "requestedAt": 1700000000000,
  "deadlineSecs": 600
})"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ASSERT_TRUE(write(tmp.path(), c.tx));
    EXPECT_EQ(*base::read_file(tmp / "update-transaction.json"), c.want);
    // What was written reads back the same and writes the same again.
    auto back = read(tmp.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(to_file_text(*back), c.want);
  }
}

TEST(Transaction, ReadsWhatOtherVersionsMayWrite) {
  TempDir tmp;
  // Unknown members sit both at the top level and inside the layout variant. The second literal is
  // an ordinary one, so its escapes are real whitespace after the closing brace, which must not
  // count as trailing content.
  put(tmp / "update-transaction.json", R"({"id":"a","from":"1","target":"2","later":{"x":[1,2]},
    "layout":{"versioned":{"app_root":"/r","extra":true}},"phase":"trial","restart":"relaunch",
    "requestedAt":1,"deadlineSecs":2,"trialPid":null,"reason":null} )" "\n\t\r ");
  auto tx = read(tmp.path());
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->phase, Phase::Trial);
  EXPECT_FALSE(tx->trial_pid);
  EXPECT_FALSE(tx->reason);
  EXPECT_FALSE(tx->interrupted);
  EXPECT_EQ(std::get<Layout::Versioned>(tx->layout.value).app_root, "/r");
  // The unknown member is gone after the next write.
  ASSERT_TRUE(write(tmp.path(), *tx));
  EXPECT_EQ(base::read_file(tmp / "update-transaction.json")->find("later"), std::string::npos);
}

TEST(Transaction, AnUnreadableRecordIsSetAsideAndReadsAsNone) {
  // Leaves the object open after a valid layout. Each case below supplies the remaining members
  // and the closing brace.
  const std::string good_start = R"({"id":"a","from":"1","target":"2","layout":{"versioned":{"app_root":"/r"}},)";
  // Each case has a single defect. In order: unknown phase, missing deadlineSecs, repeated id,
  // text after the object, negative deadline, pid out of range, fractional time, unknown restart
  // word, and a service without its unit. The pid 4294967296 is one more than the 4294967295 that
  // everything() round-trips, so the two together fix the upper bound.
  const std::string_view cases[] = {
      R"("phase":"paused","restart":"relaunch","requestedAt":1,"deadlineSecs":2})",
      R"("phase":"trial","restart":"relaunch","requestedAt":1})",
      R"("phase":"trial","restart":"relaunch","requestedAt":1,"deadlineSecs":2,"id":"b"})",
      R"("phase":"trial","restart":"relaunch","requestedAt":1,"deadlineSecs":2} x)",
      R"("phase":"trial","restart":"relaunch","requestedAt":1,"deadlineSecs":-2})",
      R"("phase":"trial","restart":"relaunch","requestedAt":1,"deadlineSecs":2,"trialPid":4294967296})",
      R"("phase":"trial","restart":"relaunch","requestedAt":1.5,"deadlineSecs":2})",
      R"("phase":"trial","restart":"again","requestedAt":1,"deadlineSecs":2})",
      R"("phase":"trial","restart":{"service":{}},"requestedAt":1,"deadlineSecs":2})",
  };
  for (auto rest : cases) {
    SCOPED_TRACE(rest);
    TempDir tmp;
    const std::string text = good_start + std::string(rest);
    put(tmp / "update-transaction.json", text);
    LogCapture logs;
    EXPECT_FALSE(read(tmp.path()));
    EXPECT_EQ(logs.with_message("the update record is unreadable; setting it aside").size(), 1u);
    EXPECT_FALSE(fs::exists(tmp / "update-transaction.json"));
    // The rejected text is kept unchanged under the new name, so it can still be examined.
    EXPECT_EQ(*base::read_file(tmp / "update-transaction.json.unreadable"), text);
    // Nothing left to read, and nothing to say about it.
    EXPECT_FALSE(read(tmp.path()));
    // The count covers both reads: the first logs once, and the second finds no file and adds
    // nothing.
    EXPECT_EQ(logs.events().size(), 1u);
  }
  // Layouts: two tags, an unknown tag, a variant missing a field.
  const std::string_view layouts[] = {
      R"({"versioned":{"app_root":"/r"},"macBundle":{"bundle":"/b","incoming":"/i"}})",
      R"({"linuxFolder":{"app_root":"/r"}})",
      R"({"macBundle":{"bundle":"/b"}})",
  };
  for (auto layout : layouts) {
    SCOPED_TRACE(layout);
    TempDir tmp;
    // Everything around the layout is valid, so only the layout can cause the rejection.
    put(tmp / "update-transaction.json",
        R"({"id":"a","from":"1","target":"2","layout":)" + std::string(layout) +
            R"(,"phase":"trial","restart":"relaunch","requestedAt":1,"deadlineSecs":2})");
    EXPECT_FALSE(read(tmp.path()));
    EXPECT_TRUE(fs::exists(tmp / "update-transaction.json.unreadable"));
  }
}

TEST(Transaction, ARecordThatCannotBeOpenedIsSetAsideSoTheNextOneCanBeSaved) {
  // A folder where the record belongs: every save would fail on it for good.
  for (const bool holds_a_file : {false, true}) {
    SCOPED_TRACE(holds_a_file);
    TempDir tmp;
    fs::create_directory(tmp / "update-transaction.json");
    // An empty and a filled folder are both tried, because a plain remove would succeed on the
    // first and fail on the second.
    if (holds_a_file) put(tmp / "update-transaction.json" / "inside", "x");
    LogCapture logs;
    EXPECT_FALSE(read(tmp.path()));
    EXPECT_EQ(logs.with_message("the update record cannot be read; setting it aside").size(), 1u);
    EXPECT_TRUE(fs::is_directory(tmp / "update-transaction.json.unreadable"));
    // Saving works only because read has moved the folder away and freed the name.
    ASSERT_TRUE(write(tmp.path(), requested()));
    EXPECT_EQ(read(tmp.path())->id, requested().id);
  }
}

// A missing record is the normal state when there is no update, so unlike an unreadable one it
// must stay silent.
TEST(Transaction, NoFileReadsAsNoneWithoutALogEntry) {
  TempDir tmp;
  LogCapture logs;
  EXPECT_FALSE(read(tmp.path()));
  EXPECT_TRUE(logs.events().empty());
}

TEST(Transaction, APathThatIsNotUtf8IsRefusedAndTheFileKept) {
  TempDir tmp;
  ASSERT_TRUE(write(tmp.path(), requested()));
  const auto before = *base::read_file(tmp / "update-transaction.json");
  Transaction bad = requested();
  // The byte 0xff cannot occur in valid UTF-8, so this path has no faithful form in the JSON text.
  bad.layout.value = Layout::MacBundle{"/Applications/Vessik.app", std::string("/Applications/.V\xff.app")};
  auto r = write(tmp.path(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "path contains invalid UTF-8 characters");
  // The refusal must come before the stored record is touched, leaving the earlier one byte for
  // byte intact.
  EXPECT_EQ(*base::read_file(tmp / "update-transaction.json"), before);
}

TEST(Transaction, AFailedWriteNamesTheRecordAndItsCause) {
  TempDir tmp;
  // Neither parent folder exists, and write reports that instead of creating them.
  auto r = write(tmp / "missing" / "dir", requested());
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the cause after it depends on the platform.
  EXPECT_TRUE(r.error().display().starts_with("saving the update record: ")) << r.error().display();
}

TEST(Transaction, FinishReplacesTheReasonStampsTheTimeAndRemovesTheTrialNote) {
  TempDir tmp;
  Transaction tx = requested();
  tx.phase = Phase::Restoring;
  tx.reason = "The new version didn't start.";
  ASSERT_TRUE(write(tmp.path(), tx));
  put(tmp / "update-trial-note", "interrupted:");
  // Taken before finish runs, so it is a lower bound for the finishing time.
  const auto before = now_millis();
  auto done = finish(tmp.path(), tx, Phase::RolledBack, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_FALSE(fs::exists(tmp / "update-trial-note"));
  auto back = read(tmp.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->phase, Phase::RolledBack);
  EXPECT_FALSE(back->reason);
  ASSERT_TRUE(back->finished_at);
  EXPECT_GE(*back->finished_at, before);
  // Passing nullopt clears the old reason, and the member disappears from the file instead of
  // turning into null.
  EXPECT_EQ(base::read_file(tmp / "update-transaction.json")->find("\"reason\""), std::string::npos);
}

TEST(Transaction, AFailedFinishKeepsTheTrialNote) {
  TempDir tmp;
  put(tmp / "update-trial-note", "interrupted:");
  // The record's name is taken by a folder: the replacement cannot happen.
  fs::create_directories(tmp / "update-transaction.json" / "x");
  EXPECT_FALSE(finish(tmp.path(), requested(), Phase::Failed, "x"));
  // The note may go only once the outcome is saved; removing it first would lose it when the save
  // fails, as here.
  EXPECT_TRUE(fs::exists(tmp / "update-trial-note"));
}

// Both the id and the phase must match. A request with another id, or one already on trial or
// finished, keeps its phase.
TEST(Transaction, FailRequestOnlyFailsTheSameUnstartedRequest) {
  struct Case {
    Phase phase;
    std::string_view id;
    Phase want;
  };
  const Case cases[] = {
      {Phase::Requested, "0123456789abcdef0123456789abcdef", Phase::Failed},
      {Phase::Requested, "ffffffffffffffffffffffffffffffff", Phase::Requested},
      {Phase::Trial, "0123456789abcdef0123456789abcdef", Phase::Trial},
      {Phase::Updated, "0123456789abcdef0123456789abcdef", Phase::Updated},
  };
  for (auto [phase, id, want] : cases) {
    TempDir tmp;
    Transaction tx = requested();
    tx.phase = phase;
    ASSERT_TRUE(write(tmp.path(), tx));
    fail_request(tmp.path(), id, "It couldn't start.");
    auto back = read(tmp.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->phase, want) << phase_name(phase) << " " << id;
    if (want == Phase::Failed) {
      EXPECT_EQ(back->reason, "It couldn't start.");
    }
  }
  TempDir none;
  // Without a record there is nothing to fail, and the call must not create one.
  fail_request(none.path(), "x", "y");
  EXPECT_FALSE(fs::exists(none / "update-transaction.json"));
}

TEST(Transaction, IdentifiersAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = new_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would bring the size below 50.
  EXPECT_EQ(seen.size(), 50u);
}

// Three unfinished phases collapse into InProgress, while the three final ones keep their own
// state. The versions and the reason are passed through whatever the phase.
TEST(Transaction, ReportCondensesThePhase) {
  struct Case {
    Phase phase;
    UpdateState want;
  };
  const Case cases[] = {{Phase::Requested, UpdateState::InProgress}, {Phase::Trial, UpdateState::InProgress},
                        {Phase::Restoring, UpdateState::InProgress}, {Phase::Updated, UpdateState::Updated},
                        {Phase::RolledBack, UpdateState::RolledBack}, {Phase::Failed, UpdateState::Failed}};
  for (auto [phase, want] : cases) {
    Transaction tx = requested();
    tx.phase = phase;
    tx.reason = "why";
    auto report = tx.report();
    EXPECT_EQ(report.state, want) << phase_name(phase);
    EXPECT_EQ(report.from_version, "1.0.0");
    EXPECT_EQ(report.target_version, "2.0.0");
    EXPECT_EQ(report.reason, "why");
  }
}

TEST(StepFor, DecidesByPhaseAndWhereThisProcessStands) {
  struct Case {
    Phase phase;
    std::string_view running, current;
    Step want;
  };
  // Versions are from "1" and target "2". Finished phases are Settled even for the unrelated
  // version "9". During Trial, running 2 with current 1 is OnTrial, 2 and 2 is Committed, 1 and 1
  // is RollBack, and 1 with 2 is Foreign. While Restoring, a process running the target waits
  // whatever the current version is.
  const Case cases[] = {
      {Phase::Updated, "1", "1", Step::Settled},       {Phase::RolledBack, "9", "9", Step::Settled},
      {Phase::Failed, "2", "2", Step::Settled},        {Phase::Requested, "1", "1", Step::Start},
      {Phase::Requested, "2", "2", Step::Committed},   {Phase::Requested, "1", "2", Step::Foreign},
      {Phase::Requested, "3", "1", Step::Foreign},     {Phase::Trial, "2", "1", Step::OnTrial},
      {Phase::Trial, "2", "2", Step::Committed},       {Phase::Trial, "1", "1", Step::RollBack},
      {Phase::Trial, "1", "2", Step::Foreign},         {Phase::Restoring, "1", "1", Step::RollBack},
      {Phase::Restoring, "2", "1", Step::AwaitRestore}, {Phase::Restoring, "2", "9", Step::AwaitRestore},
      {Phase::Restoring, "1", "2", Step::Foreign},
  };
  for (auto [phase, running, current, want] : cases) {
    Transaction tx = requested();
    tx.from = "1";
    tx.target = "2";
    tx.phase = phase;
    EXPECT_EQ(step_for(tx, {std::string(running), std::string(current)}), want)
        << phase_name(phase) << " " << running << " " << current;
  }
  // From and target the same: the first rule that matches wins.
  Transaction same = requested();
  same.from = same.target = "1";
  same.phase = Phase::Trial;
  // With equal versions, "1" and "1" fits the Trial rules for OnTrial, Committed and RollBack at
  // once. Expecting OnTrial fixes that rule as the first one checked, so reordering them would
  // change the answer.
  EXPECT_EQ(step_for(same, {"1", "1"}), Step::OnTrial);
}

}  // namespace
}  // namespace tavik::update::transaction
