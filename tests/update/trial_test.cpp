/*
 * Takes updates through request, backup, trial, and rollback or commit, using real files in a
 * temporary folder. The Request test opens a record from nothing; the Rollback fixture writes one
 * already in the Trial phase, so its tests start midway. Two kinds of state meet here: the record,
 * the failure note and the backup lie in the data folder, while the trial that commit_trial()
 * settles is registered in this process. The backup has to be taken before the trial's writes, or
 * a rollback would bring those back.
 */
#include "update/trial.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/apply.hpp"
#include "update/snapshot.hpp"
#include "update/update_fixture.hpp"

namespace tavik::update::transaction {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

Layout versioned(const fs::path& root) { return Layout{Layout::Versioned{root}}; }

TEST(Request, RecordsOneOpenUpdateAtATime) {
  TempDir dir;
  // Unset for the whole test, so a value in the caller's environment can't change the 600 seconds
  // expected below.
  ScopedEnv secs("TAVIK_UPDATE_TRIAL_SECS", nullptr);
  fs::create_directories(dir / "app");
  auto first = request_within(dir.path(), versioned(dir / "app"), "0.0.8", "0.0.9",
                              RestartMode{RestartMode::Relaunch{}}, kTrialAllowance);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->deadline_secs, 600u);
  EXPECT_EQ(first->phase, Phase::Requested);
  EXPECT_EQ(read(dir.path())->id, first->id);
  auto second = request_within(dir.path(), versioned(dir / "app"), "0.0.8", "0.0.9",
                               RestartMode{RestartMode::Relaunch{}}, kTrialAllowance);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "An update is already in progress on this device.");
  // The failure is recorded against the first request's id. A Failed record no longer counts as
  // open, so the same update can be requested again.
  fail_request(dir.path(), first->id, "no");
  EXPECT_EQ(read(dir.path())->phase, Phase::Failed);
  EXPECT_TRUE(request_within(dir.path(), versioned(dir / "app"), "0.0.8", "0.0.9", RestartMode{RestartMode::Relaunch{}},
                             kTrialAllowance));

  struct Case {
    const char* env;
    std::uint64_t snapshot;
    std::uint64_t want;
  };
  // Without the variable the limit grows with the backup: an empty one gives 600 s, 3584 MiB (3.5
  // GiB) adds 180 s to make 780, and 60 GiB ends at 3600. A positive number in the variable
  // replaces that, so "+90" gives 90 and 7200 stands although it is above 3600. Negative, empty
  // and non-numeric values fall back to 600.
  const Case cases[] = {{nullptr, 0, 600}, {nullptr, 3584ull << 20, 780}, {nullptr, 60ull << 30, 3600},
                        {"+90", 0, 90},    {"7200", 0, 7200},           {"-5", 0, 600},
                        {"", 0, 600},      {"abc", 0, 600}};
  for (const auto& c : cases) {
    ScopedEnv env("TAVIK_UPDATE_TRIAL_SECS", c.env);
    EXPECT_EQ(trial_deadline_secs(c.snapshot, kTrialAllowance), c.want) << (c.env ? c.env : "unset");
  }
  // The free space comes first, the need second: 2^30 bytes free against 1,610,612,736, which is
  // 1.5 times 2^30. The message divides by 2^30 as well, hence 1.5 and 1.0.
  auto short_of = check_room(1ull << 30, 1'610'612'736);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().display(),
            "There isn't enough disk space to update safely: 1.5 GB needed, 1.0 GB free. Free up some space and try "
            "again. Vessik is still running.");
}

// A data folder with files a backup covers and files it doesn't, next to an app folder where
// `current` points at 0.0.8 and 0.0.9 is the version on trial. The record is on disk and also in
// `tx`; changing `tx` alone leaves the disk as it was until write() is called.
class Rollback : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir / "data";
    testing::write_file(data / "chats.sqlite3", "old chats");
    testing::write_file(data / "chats.sqlite3-wal", "old wal");
    testing::write_file(data / "repo-config.json", "{\"old\":true}");
    testing::write_file(data / "profiles" / "p" / "docs.sqlite", "old docs");
    // Directly under orgs/o a database is left out of the backup; one folder deeper, as in team,
    // it is covered.
    testing::write_file(data / "orgs" / "o" / "direct.sqlite", "not covered");
    testing::write_file(data / "orgs" / "o" / "team" / "t.sqlite", "old team");
    testing::write_file(data / "notes.txt", "not covered");
    root = dir / "app";
    testing::write_fake_engine(root / "0.0.8" / "tavik", "0.0.8");
    testing::write_fake_engine(root / "0.0.9" / "tavik", "0.0.9");
    fs::create_directory_symlink(root / "0.0.8", root / "current");
    tx.id = new_id();
    tx.from = "0.0.8";
    tx.target = "0.0.9";
    tx.layout = versioned(root);
    tx.phase = Phase::Trial;
    tx.requested_at = now_millis();
    tx.trial_started_at = now_millis();
    tx.deadline_secs = 600;
    ASSERT_TRUE(write(data, tx));
  }
  // What a trial does to the data.
  void trial_writes() {
    // Two covered files are overwritten and two new ones added, while docs.sqlite and the WAL stay
    // as they were. A rollback thus has to handle changed, added and untouched files.
    testing::write_file(data / "chats.sqlite3", "trial chats");
    testing::write_file(data / "chats.sqlite3-shm", "trial shm");
    testing::write_file(data / "repo-config.json", "{\"trial\":true}");
    testing::write_file(data / "profiles" / "p" / "new.sqlite3", "trial db");
  }
  TempDir dir;
  fs::path data, root;
  Transaction tx;
};

TEST_F(Rollback, PutsTheDataBackAndKeepsWhatTheTrialWroteAside) {
  // Paths are relative to the data folder and sorted. The WAL is listed with its database because
  // SQLite may keep committed rows there that the main file doesn't have yet.
  EXPECT_EQ(snapshot_files(data),
            (std::vector<fs::path>{"chats.sqlite3", "chats.sqlite3-wal", "orgs/o/team/t.sqlite",
                                   "profiles/p/docs.sqlite", "repo-config.json"}));
  ASSERT_TRUE(take_snapshot(data, tx.id));
  trial_writes();
  // roll_back() isn't given a reason: it picks up this note from the data folder, puts its
  // sentence first in the record's reason and removes the file.
  note_trial_failure(data, "The new version didn't finish starting within 10 min.");
  auto rolled = roll_back(data, tx);
  ASSERT_TRUE(rolled) << rolled.error().display();

  EXPECT_EQ(testing::read_text(data / "chats.sqlite3"), "old chats");
  EXPECT_EQ(testing::read_text(data / "chats.sqlite3-wal"), "old wal");
  EXPECT_EQ(testing::read_text(data / "repo-config.json"), "{\"old\":true}");
  // The backup has no counterpart for this file. Left in place, the trial's shared memory would
  // sit beside a database it doesn't belong to, so added files are moved out just like changed
  // ones.
  EXPECT_FALSE(fs::exists(data / "chats.sqlite3-shm"));
  EXPECT_FALSE(fs::exists(data / "profiles" / "p" / "new.sqlite3"));
  auto after = read(data);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, Phase::RolledBack);
  EXPECT_EQ(after->reason,
            "The new version didn't finish starting within 10 min. Vessik went back to 0.0.8 instead of 0.0.9.");
  ASSERT_TRUE(after->kept_aside);
  const fs::path kept = data / *after->kept_aside;
  EXPECT_EQ(testing::read_text(kept / "chats.sqlite3"), "trial chats");
  EXPECT_EQ(testing::read_text(kept / "chats.sqlite3-shm"), "trial shm");
  EXPECT_EQ(testing::read_text(kept / "repo-config.json"), "{\"trial\":true}");
  EXPECT_EQ(testing::read_text(kept / "profiles" / "p" / "new.sqlite3"), "trial db");
  EXPECT_FALSE(fs::exists(data / kSnapshotsDir));
  EXPECT_FALSE(fs::exists(data / kTrialNoteFile));
  EXPECT_FALSE(fs::exists(root / "0.0.9")) << "the version given up on is removed";
  EXPECT_EQ(after->report().kept_aside, after->kept_aside);
}

// What a rollback kept aside stays while its update is the one the record
// reports; older set-asides go once an update settles, and the one of a
// rolled-back update goes once a later update settles.
TEST_F(Rollback, KeepsOnlyTheSetAsideTheRecordNames) {
  const fs::path kept = data / kKeptAsideDir;
  // Stands for the set-aside of an older update: its name differs from tx.id, so the record
  // doesn't name it and the rollback clears it.
  testing::write_file(kept / "0123456789abcdef0123456789abcdef" / "chats.sqlite3", "an earlier trial's chats");
  ASSERT_TRUE(take_snapshot(data, tx.id));
  trial_writes();
  ASSERT_TRUE(roll_back(data, tx));
  auto after = read(data);
  ASSERT_TRUE(after && after->kept_aside);
  EXPECT_EQ(testing::read_text(data / *after->kept_aside / "chats.sqlite3"), "trial chats");
  EXPECT_FALSE(fs::exists(kept / "0123456789abcdef0123456789abcdef"));

  // Later starts find the record finished and tidy again: what it names stays.
  tidy_latest(data);
  EXPECT_EQ(testing::read_text(data / *after->kept_aside / "chats.sqlite3"), "trial chats");

  // The next update is tried and committed.
  auto next = request_within(data, tx.layout, "0.0.8", "0.0.9", RestartMode{RestartMode::Relaunch{}}, kTrialAllowance);
  ASSERT_TRUE(next) << next.error().display();
  // The rollback above removed 0.0.9, so it has to be put back before a commit can make it
  // current.
  testing::write_fake_engine(root / "0.0.9" / "tavik", "0.0.9");
  ASSERT_TRUE(take_snapshot(data, next->id));
  register_trial(TrialRegistration{next->layout, next->id, next->target, data, std::chrono::steady_clock::now()});
  auto committed = commit_trial();
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(read(data)->phase, Phase::Updated);
  EXPECT_FALSE(fs::exists(kept)) << "nothing the record names is left";
}

TEST_F(Rollback, AnInterruptedTrialKeepsTheNewVersionForAnotherTry) {
  ASSERT_TRUE(take_snapshot(data, tx.id));
  // This text is a marker, not a sentence to show: the rollback turns it into the interrupted flag
  // and a reason of its own.
  note_trial_failure(data, "interrupted:");
  ASSERT_TRUE(roll_back(data, tx));
  auto after = read(data);
  EXPECT_TRUE(after->interrupted);
  EXPECT_EQ(after->reason,
            "Vessik was stopped while it was trying the new version (the machine went to sleep, or the service "
            "restarted). It's on 0.0.8 for now and will try 0.0.9 again.");
  // A version that failed is deleted by the rollback; an interrupted one has proved nothing yet
  // and stays on disk.
  EXPECT_TRUE(fs::exists(root / "0.0.9"));
}

TEST_F(Rollback, RefusesABackupListThatPointsOutside) {
  ASSERT_TRUE(take_snapshot(data, tx.id));
  testing::write_file(dir / "victim.sqlite3", "precious");
  // One entry climbs out of the data folder with "..", the other is absolute. Both have to be
  // refused before a file is touched, because a restore replaces what the list names.
  for (const char* list : {R"(["../victim.sqlite3"])", R"(["/etc/passwd"])"}) {
    testing::write_file(data / kSnapshotsDir / tx.id / "files.json", list);
    auto rolled = roll_back(data, tx);
    ASSERT_FALSE(rolled) << list;
    EXPECT_TRUE(rolled.error().display().starts_with("restoring the databases: reading the backup's list"))
        << rolled.error().display();
    EXPECT_EQ(read(data)->phase, Phase::Restoring) << "the next start tries again";
  }
  EXPECT_EQ(testing::read_text(dir / "victim.sqlite3"), "precious");
  // Without a backup the rollback finishes with the data as it is.
  discard_snapshots(data);
  // The record read back is in Restoring, so this also shows that a rollback which stopped halfway
  // can be taken up again.
  EXPECT_TRUE(roll_back(data, *read(data)));
  EXPECT_EQ(read(data)->phase, Phase::RolledBack);
}

TEST_F(Rollback, ABackupThatOutlivesAnUnreadableRecordMeansARestoreIsOpen) {
  ASSERT_TRUE(take_snapshot(data, tx.id));
  testing::write_file(data / std::string(kFileName), "{damaged");
  fs::create_directories(root);
  auto request = request_within(data, versioned(root), "0.0.8", "0.0.9", RestartMode{RestartMode::Relaunch{}},
                                kTrialAllowance);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().display(), "An update is already in progress on this device.");
  // The damaged record is moved aside rather than lost, and the backup's folder name still tells
  // which update was open. Accepting a new request here would abandon data that may be half
  // restored.
  EXPECT_TRUE(fs::exists(data / (std::string(kFileName) + ".unreadable")));
  EXPECT_EQ(surviving_snapshot(data), tx.id);
}

TEST_F(Rollback, ARestoreNeverWritesThroughALink) {
  ASSERT_TRUE(take_snapshot(data, tx.id));
  testing::write_file(dir / "elsewhere.sqlite3", "not ours");
  // create_symlink() fails on an existing path, so the database goes first. The link's target lies
  // outside the data folder and would be overwritten if the restore opened the path and wrote to
  // it.
  fs::remove(data / "chats.sqlite3");
  fs::create_symlink(dir / "elsewhere.sqlite3", data / "chats.sqlite3");
  ASSERT_TRUE(roll_back(data, tx));
  EXPECT_EQ(testing::read_text(dir / "elsewhere.sqlite3"), "not ours");
  EXPECT_FALSE(fs::is_symlink(data / "chats.sqlite3"));
  EXPECT_EQ(testing::read_text(data / "chats.sqlite3"), "old chats");
}

TEST_F(Rollback, ACommitMakesTheTrialVersionCurrent) {
  // The registration belongs to the process, not to the data folder, so this holds as long as no
  // earlier test of the same run left a trial registered.
  ASSERT_TRUE(commit_trial()) << "nothing to do outside a trial";
  ASSERT_TRUE(take_snapshot(data, tx.id));
  register_trial(TrialRegistration{tx.layout, tx.id, tx.target, data, std::chrono::steady_clock::now()});
  EXPECT_TRUE(in_trial());
  auto committed = commit_trial();
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_FALSE(in_trial());
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.9");
  EXPECT_EQ(read(data)->phase, Phase::Updated);
  EXPECT_FALSE(fs::exists(data / kSnapshotsDir));
  EXPECT_TRUE(fs::exists(root / "0.0.8")) << "the previous version stays for a while";
}

// Once the engine on trial is being stopped the trial is tried again later:
// a commit that comes after the stop leaves it on trial.
TEST_F(Rollback, ATrialBeingStoppedIsNotCommitted) {
  ASSERT_TRUE(take_snapshot(data, tx.id));
  register_trial(TrialRegistration{tx.layout, tx.id, tx.target, data, std::chrono::steady_clock::now()});
  note_trial_interrupted();
  EXPECT_TRUE(trial_stopping());
  auto committed = commit_trial();
  // Success here means that nothing went wrong, not that the update was committed; the checks
  // below tell the two apart.
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_TRUE(in_trial());
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "0.0.8");
  EXPECT_EQ(read(data)->phase, Phase::Trial);
  EXPECT_EQ(testing::read_text(data / kTrialNoteFile), "interrupted:");
  ASSERT_TRUE(roll_back(data, *read(data)));
  EXPECT_TRUE(read(data)->interrupted);

  // The next trial of this process starts out not stopped.
  register_trial(TrialRegistration{tx.layout, tx.id, tx.target, data, std::chrono::steady_clock::now()});
  EXPECT_FALSE(trial_stopping());
}

TEST_F(Rollback, ATrialIsBeingTriedWhileItsProcessLivesWithinTheDeadline) {
  // A live process of our own to act as the trial. It is killed and reaped when the test ends, so
  // the 60 seconds are not waited for.
  testing::EngineLikeChild child({"/bin/sleep", "60"});
  tx.trial_pid = static_cast<std::uint32_t>(child.pid());
  EXPECT_TRUE(still_being_tried(tx));
  // The deadline is 600 s, or 600,000 ms, so a trial that started exactly that long ago is already
  // over although its process lives.
  tx.trial_started_at = now_millis() - 600'000;
  EXPECT_FALSE(still_being_tried(tx));
  tx.trial_started_at = now_millis();
  tx.trial_pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_FALSE(still_being_tried(tx)) << "a process never waits for itself";
}

// The trial is its process, number and start time: once it is gone, a live
// process that was handed the same number (after a reboot, say) is not it.
TEST_F(Rollback, ATrialIsItsProcessNotItsNumber) {
  testing::EngineLikeChild child({"/bin/sleep", "60"});
  const auto started = process_start_time(child.pid());
  ASSERT_TRUE(started);
  const auto parent = static_cast<std::uint32_t>(::getppid());
  struct Case {
    std::uint32_t pid;
    std::optional<std::uint64_t> start;
    bool tried;
  };
  // The same number with a start time one off is another process. The parent's row is the reverse:
  // a process that is alive, paired with the child's start time.
  const Case kCases[] = {
      {static_cast<std::uint32_t>(child.pid()), *started, true},
      {static_cast<std::uint32_t>(child.pid()), *started + 1, false},
      {static_cast<std::uint32_t>(child.pid()), std::nullopt, true},  // a record without it: the number alone
      {parent, *started, false},
  };
  for (const auto& c : kCases) {
    tx.trial_pid = c.pid;
    tx.trial_pid_start = c.start;
    EXPECT_EQ(still_being_tried(tx), c.tried) << c.pid << " " << c.start.value_or(0);
  }
  // The start time is kept in the record.
  tx.trial_pid_start = *started;
  ASSERT_TRUE(write(data, tx));
  EXPECT_EQ(read(data)->trial_pid_start, *started);
}

}  // namespace
}  // namespace tavik::update::transaction
