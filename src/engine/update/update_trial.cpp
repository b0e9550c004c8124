/*
 * Carries an update across process starts by way of a record on disk: the recorded phase and this
 * process's place in the install together pick the step to take. `boot` does the picking and hands
 * starting and rolling back to `take_turn`, which first takes the instance lock and reads the
 * record again. A process found to be on trial registers its deadline and goes on starting. Later
 * `prove_and_commit` checks it on a thread of its own and either commits, ends the process through
 * `fail_trial`, or leaves the trial undecided when it was interrupted.
 */
#include "engine/update/update_trial.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "engine/update/updater.hpp"
#include "json/json.hpp"
#include "platform/executable.hpp"
#include "platform/instance_lock.hpp"
#include "rpc/client.hpp"
#include "update/apply.hpp"
#include "update/channel.hpp"
#include "update/snapshot.hpp"
#include "update/transaction.hpp"
#include "update/trial.hpp"
#include "update/watchdog.hpp"

namespace tavik::engine::update_trial {
namespace {

namespace fs = std::filesystem;
namespace tx = update::transaction;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tavik_update::trial";

struct TransactionPhase {
  std::string phase;
  static constexpr auto json =
      json::record<TransactionPhase>("UpdateTransaction", json::field<&TransactionPhase::phase>("phase")).objects_only();
};

EngineError plain(std::string message) { return EngineError::other(std::move(message)); }

// The target version is named for tidying only after a rollback or failure that wasn't an
// interruption. An interrupted trial is tried again later and still needs those files.
void settle_leftovers(const fs::path& data_dir, const tx::Transaction& t) {
  tx::discard_snapshots(data_dir);
  tx::discard_kept_aside(data_dir, t.kept_aside);
  const bool drop = (t.phase == tx::Phase::RolledBack || t.phase == tx::Phase::Failed) && !t.interrupted;
  t.layout.tidy(drop ? std::optional<std::string>(t.target) : std::nullopt);
}

// Gives up on an update before the new version ran: this version goes on.
EngineResult<void> abandon(const fs::path& data_dir, tx::Transaction t, std::string reason, std::string detail) {
  // `detail` goes to the log only, while `reason` is stored in the record. Returning success lets
  // `boot` go on with this version; an error comes back only when the outcome can't be recorded.
  TAVIK_LOG_ERROR(kTarget, "update stopped before the new version ran", {"cause", detail});
  auto finished = tx::finish(data_dir, std::move(t), tx::Phase::Failed, std::move(reason));
  if (!finished) return std::unexpected(plain(finished.error().display()));
  settle_leftovers(data_dir, *finished);
  return {};
}

// With the instance lock held: snapshot, trial phase, watchdog, hand-over.
EngineResult<void> start_trial(const fs::path& data_dir, tx::Transaction t, std::optional<platform::InstanceLock>& lock) {
  auto exe = platform::current_executable();
  if (!exe || !exe->has_filename()) return std::unexpected(plain("this executable has no name"));
  // The new version's executable is looked up under the same file name as the one running now.
  const fs::path next = t.layout.new_binary(t.target, exe->filename().native());
  std::error_code ec;
  if (!fs::is_regular_file(next, ec))
    return abandon(data_dir, std::move(t), fmt::format("Vessik {}'s files are missing, so it stayed on {}.", t.target, t.from),
                   ec ? ec.message() : next.string());
  // The backup is taken before the trial phase is written. In the other order, a crash between the
  // two would leave a trial on record with nothing to restore from.
  if (auto snap = tx::take_snapshot(data_dir, t.id); !snap)
    return abandon(data_dir, std::move(t), fmt::format("Vessik couldn't back up its data before updating, so it stayed on {}.", t.from),
                   snap.error().display());
  t.phase = tx::Phase::Trial;
  t.trial_started_at = tx::now_millis();
  t.trial_pid = static_cast<std::uint32_t>(::getpid());
  // A pid can be reused by an unrelated process, so the start time is stored with it to tell the
  // two apart.
  t.trial_pid_start = update::process_start_time(::getpid());
  // With the record unwritable, `abandon` couldn't note its outcome either, so this start ends
  // with the error.
  if (auto w = tx::write(data_dir, t); !w) return std::unexpected(plain(w.error().display()));
  auto boot = tx::BootOptions::for_this_process();
  if (auto dog = tx::prepare_watchdog(data_dir, boot, t); !dog)
    return abandon(data_dir, std::move(t), fmt::format("Vessik couldn't watch over the update, so it stayed on {}.", t.from),
                   dog.error().display());
  // Released before the hand-over, so that this process no longer holds the data directory when
  // the next one wants it. The `abandon` below therefore runs without the lock.
  lock.reset();
  TAVIK_LOG_INFO(kTarget, "starting the new version as a trial", {"version", t.target});
  // This comes back only when the new version couldn't be started, so what follows is the failure
  // path alone.
  auto failed = tx::hand_over(data_dir, boot, t, next);
  return abandon(data_dir, std::move(t), fmt::format("Vessik {} couldn't start here, so it stayed on {}.", t.target, t.from),
                 failed.display());
}

// Tries for the lock every 250 ms for about 60 seconds, then gives up with the lock's own error.
// The record `boot` saw may be out of date after such a wait, so it is read and judged afresh; if
// another process has finished the update meanwhile, this start just goes on.
EngineResult<void> take_turn(const fs::path& data_dir) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<platform::InstanceLock> lock;
  for (;;) {
    auto taken = platform::InstanceLock::acquire(data_dir);
    if (taken) {
      lock.emplace(std::move(*taken));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(plain(taken.error().display()));
    std::this_thread::sleep_for(250ms);
  }
  auto t = tx::read(data_dir);
  if (!t || tx::is_finished(t->phase)) return {};
  auto pair = t->layout.whoami(*t);
  if (!pair) return {};
  switch (tx::step_for(*t, *pair)) {
    case tx::Step::Start: return start_trial(data_dir, std::move(*t), lock);
    case tx::Step::RollBack: {
      // `boot` asked this too, but a trial may have begun while this start waited for the lock.
      if (tx::still_being_tried(*t)) return std::unexpected(plain("the new version is still being tried"));
      auto rolled = tx::roll_back(data_dir, std::move(*t));
      if (!rolled) return std::unexpected(plain(rolled.error().display()));
      return {};
    }
    // `boot` sends only Start and RollBack here, so another step means the record moved on during
    // the wait.
    default: return std::unexpected(plain("another start is already dealing with this update"));
  }
}

// A backup whose record was lost or damaged: the update may have been cut
// in the middle of its restore, so the data goes back to the backup (what
// is there now kept aside) before anything runs on it.
EngineResult<void> restore_without_record(const fs::path& data_dir) {
  // A single attempt, without the wait that `take_turn` makes: a held lock fails this start at
  // once.
  auto lock = platform::InstanceLock::acquire(data_dir);
  if (!lock) return std::unexpected(plain(lock.error().display()));
  if (tx::read(data_dir)) return {};  // another start wrote a record meanwhile
  auto id = tx::surviving_snapshot(data_dir);
  if (!id) return {};
  TAVIK_LOG_WARN(kTarget, "the update record is gone but its backup is there; restoring the data from it",
                 {"id", *id});
  auto kept = tx::restore_snapshot(data_dir, *id);
  if (!kept) return std::unexpected(plain("restoring the databases: " + kept.error().display()));
  // The backup goes only after the restore has succeeded. After a failed one it is still there,
  // and the next start finds it and tries again.
  tx::discard_snapshots(data_dir);
  return {};
}

// What keeps the engine on `port` from serving the person, asked the way
// the desktop application asks it: a connection with the person's tokens,
// then EngineInfo and EngineReady (which the background mode answers only
// once the engine is assembled). None when both are answered.
std::optional<std::string> rpc_problem(std::uint16_t port, const fs::path& data_dir) {
  namespace asio = boost::asio;
  // The whole exchange runs on the calling thread: `run` blocks until the coroutine has ended.
  asio::io_context io(1);
  std::optional<std::string> problem;
  // The closure has a name so that it outlives `run`. A coroutine lambda reaches its captures
  // through the closure object, and a temporary one would be gone after the first suspension.
  auto ask = [&]() -> asio::awaitable<void> {
    auto client = co_await rpc::connect_engine(port, data_dir);
    if (!client) {
      problem = fmt::format("it isn't answering on its port ({})", client.error().display());
      co_return;
    }
    for (const char* method : {"EngineInfo", "EngineReady"}) {
      if (auto reply = co_await client->call(method, json::Value()); !reply) {
        problem = fmt::format("it isn't answering requests ({})", reply.error().display());
        co_return;
      }
    }
  };
  // An exception counts as a problem only if the coroutine hadn't already given a more exact one.
  // Stopping the context lets `run` return even if the client still has work pending.
  asio::co_spawn(io, ask(), [&](std::exception_ptr failed) {
    if (failed && !problem) problem = "it isn't answering requests (the client failed)";
    io.stop();
  });
  io.run();
  return problem;
}

}  // namespace

// A record that is absent, unreadable or malformed gives none in each case; `guard` tells a lost
// record from no update by looking for a backup.
std::optional<std::string> phase(const fs::path& data_dir) {
  auto text = base::read_file(data_dir / kTransactionFile);
  if (!text) return std::nullopt;
  auto t = json::read_text<TransactionPhase>(*text);
  if (!t) return std::nullopt;
  return t->phase;
}

bool in_trial() { return tx::in_trial(); }

void note_trial_interrupted() { tx::note_trial_interrupted(); }

EngineResult<void> guard(const fs::path& data_dir) {
  auto current = phase(data_dir);
  // A backup that outlived its record is a restore still to finish.
  if (!current && tx::surviving_snapshot(data_dir)) current = "restoring";
  // An update that is merely requested doesn't block, nor does a finished one.
  if (current && (*current == "trial" || *current == "restoring") && !in_trial())
    return std::unexpected(plain("Vessik is finishing an update. Try again in a moment."));
  return {};
}

EngineResult<void> boot(const fs::path& data_dir) {
  // Every start knows its data directory from here on: the updater's first
  // status already carries the update's outcome.
  update::channel::set_data_dir(data_dir);
  auto t = tx::read(data_dir);
  if (!t) {
    if (tx::surviving_snapshot(data_dir)) return restore_without_record(data_dir);
    return {};
  }
  // Cleaning up is repeated on every start that finds a finished record, so leftovers from a start
  // that was cut short are dealt with by the next.
  if (tx::is_finished(t->phase)) {
    settle_leftovers(data_dir, *t);
    return {};
  }
  auto pair = t->layout.whoami(*t);
  // If this process can't be placed in the recorded install, it starts normally and leaves the
  // record untouched.
  if (!pair) return {};
  switch (tx::step_for(*t, *pair)) {
    case tx::Step::Settled: return {};
    case tx::Step::OnTrial: {
      TAVIK_LOG_INFO(kTarget, "running as an update trial", {"id", t->id}, {"version", t->target});
      // The start time was written by another process, so elapsed time has to come from the wall
      // clock. A clock set back would make it negative, hence the floor of 0. With a deadline of
      // 120 seconds and 30000 ms gone, 90000 ms are left. The remainder is then put on the steady
      // clock, where later clock changes can't move it.
      const std::int64_t elapsed = std::max<std::int64_t>(0, tx::now_millis() - t->trial_started_at.value_or(t->requested_at));
      const std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int64_t>(t->deadline_secs) * 1000 - elapsed);
      tx::register_trial(tx::TrialRegistration{t->layout, t->id, t->target, data_dir,
                                               std::chrono::steady_clock::now() + std::chrono::milliseconds(left)});
      return {};
    }
    case tx::Step::RollBack:
      // Asked before `take_turn`, so that a start made during a running trial is refused at once
      // instead of waiting for the lock.
      if (tx::still_being_tried(*t)) return std::unexpected(plain("the new version is still being tried"));
      return take_turn(data_dir);
    case tx::Step::Start: return take_turn(data_dir);
    case tx::Step::Committed: {
      TAVIK_LOG_INFO(kTarget, "update committed", {"id", t->id});
      if (auto settled = tx::settle_committed(data_dir, t->id); !settled)
        return std::unexpected(plain(settled.error().display()));
      return {};
    }
    case tx::Step::Foreign: {
      const std::string running = pair->first;
      TAVIK_LOG_WARN(kTarget, "another version was installed during the update; leaving its data alone", {"id", t->id},
                     {"running", running});
      auto finished = tx::finish(
          data_dir, std::move(*t), tx::Phase::Failed,
          fmt::format("Vessik {} was installed while this update was running, so the update stopped there.", running));
      if (!finished) return std::unexpected(plain(finished.error().display()));
      settle_leftovers(data_dir, *finished);
      return {};
    }
    case tx::Step::AwaitRestore:
      // Failing here keeps this version from opening data that is still to be put back.
      return std::unexpected(plain("the previous version has to finish restoring its data before this one can start"));
  }
  return {};
}

void fail_trial(const fs::path& data_dir, std::string_view reason) {
  TAVIK_LOG_ERROR(kTarget, "update trial failed", {"why", std::string(reason)});
  // The reason has to be on record first, since nothing runs after `_Exit`: no destructors and no
  // atexit handlers, which could otherwise hang or race with the engine's other threads.
  tx::note_trial_failure(data_dir, reason);
  std::_Exit(kTrialFailedStatus);
}

void prove_and_commit(Proof proof) {
  auto trial = tx::current_trial();
  if (!trial) return;
  // The detached thread owns its copies of the trial and the proof, so it doesn't depend on the
  // caller's stack.
  std::thread([trial = std::move(*trial), proof = std::move(proof)] {
    // Used for the log line only, and may be negative when the deadline has passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(trial.deadline - std::chrono::steady_clock::now());
    TAVIK_LOG_INFO(kTarget, "proving this update is ready", {"id", trial.id}, {"version", trial.version},
                   {"left", left.count() > 0 ? fmt::format("{:.3f}s", static_cast<double>(left.count()) / 1000)
                                            : std::string("none")});
    std::optional<std::string> problem;
    // Reading the data comes first; the RPC check runs only if that worked and a port was given.
    // Without either, the trial goes straight to the settling wait.
    if (proof.read_data)
      if (auto read = proof.read_data(); !read)
        problem = fmt::format("it couldn't read its data ({})", read.error().display());
    if (!problem && proof.port) problem = rpc_problem(*proof.port, trial.data_dir);
    // An engine stopped from outside meanwhile neither fails nor commits
    // the trial: the old version comes back and tries it again later.
    auto interrupted = [] {
      if (!tx::trial_stopping()) return false;
      TAVIK_LOG_INFO(kTarget, "the update trial was interrupted; it is tried again later");
      return true;
    };
    if (interrupted()) return;
    // `problem` holds the second half of a sentence, as in "The new version started, but it isn't
    // answering on its port (...)."
    if (problem) fail_trial(trial.data_dir, fmt::format("The new version started, but {}.", *problem));
    (void)tx::stopped_within(tx::trial_settle_time());
    // Asked again because a stop may have arrived during the settling wait, and an interrupted
    // trial must not be committed.
    if (interrupted()) return;
    if (auto committed = tx::commit_trial(); !committed) {
      TAVIK_LOG_ERROR(kTarget, "couldn't commit the update", {"error", committed.error().display()});
      fail_trial(trial.data_dir, "The new version couldn't be saved as the current one.");
    }
    // A stop noted just before the commit left the trial as it was.
    if (interrupted()) return;
    TAVIK_LOG_INFO(kTarget, "update committed", {"version", trial.version});
    // The proof holds the updater weakly, so it may be gone by now; the commit stands either way.
    // The report is refreshed before the loop is woken.
    if (auto updater = proof.updater.lock()) {
      updater->refresh_update_report();
      updater->set_committed();
      updater->wake();
    }
    // Runs only past the last interruption check, so work the trial held back isn't released for
    // an update that was not committed.
    if (proof.after_commit) proof.after_commit();
    std::this_thread::sleep_for(2s);
    tx::tidy_latest(trial.data_dir);
  }).detach();
}

}  // namespace tavik::engine::update_trial
