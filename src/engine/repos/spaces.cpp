/*
 * Keeps the git facts stored with this device's spaces up to date, and deletes chats whose space
 * has gone. One loop wakes on changes to the space list and on a steady tick, and brings the map
 * of tracked entries in line with the list. Each entry has a task that gathers triggers from the
 * folder watch and the tick, compares fingerprints, probes only when needed and writes the outcome
 * to the registry. The loop and the tasks hold weak references while they wait, so dropping the
 * owner or an entry ends them. File reads, git and registry writes go through the blocking helper,
 * and one mutex guards the map, the counters and the sweep's memory.
 */
#include "engine/repos/spaces.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "async/channel.hpp"
#include "async/run_on.hpp"
#include "async/watch.hpp"
#include "base/log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/runtime.hpp"
#include "engine/repos/repos.hpp"
#include "engine/repos/space_probe.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "platform/fs_watch.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik_engine::spaces";

struct Trigger {};

// Undecided gives back the stored value, so the later comparison sees no change; Absent gives none
// and so clears it. With "acme/app" stored, a failed origin read keeps it and a removed origin
// erases it.
std::optional<std::string> decided(const ProbedText& probed, const std::optional<std::string>& stored) {
  if (std::holds_alternative<Undecided>(probed)) return stored;
  if (const auto* text = std::get_if<std::string>(&probed)) return *text;
  return std::nullopt;
}

// The result points into `text`, which must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// One tracked space. The map holds the only strong reference: dropping the
// entry closes its trigger queue and its watch, which ends its task.
struct SpacesSync::Entry {
  // The folder as it was when tracking began; reconcile compares it with the space's current path
  // to notice a move.
  std::string path;
  async::Sender<Trigger> trigger;
  // The watch is filled in on a blocking thread after the entry is already in the map.
  std::mutex watch_mutex;  // guards watch
  std::optional<platform::FsWatch> watch;

  // The send's result is dropped because a trigger carries no data and the next tick pokes again.
  void poke() {
    Trigger t;
    (void)trigger.try_send(t);
  }
};

// The loop's stop signal, shared with the tasks that wait on it.
struct SpacesSync::Loop {
  // Turns true once, from shutdown or the destructor, and is not set back.
  async::WatchSender<bool> stop{false};
};

namespace {

// Runs the passes of one space strictly one after another, so two probes of it never write at the
// same time. The entry comes as a pointer to void because only its being alive matters here.
Task<void> space_task(std::string, std::weak_ptr<SpacesSync> weak_sync,
                      std::weak_ptr<void> weak_entry, async::Receiver<Trigger> triggers,
                      std::function<std::string()> path_of, std::chrono::milliseconds debounce,
                      std::function<GitProbe(const fs::path&, std::optional<bool>)> probe,
                      std::function<void(const GitProbe&)> apply) {
  // The last conclusive probe with the inputs it was made from; empty until there is one.
  std::optional<std::pair<GitInputs, GitProbe>> held;
  for (;;) {
    if (!co_await triggers.recv()) co_return;
    // A burst of triggers is one probe, `debounce` after the last of it.
    for (;;) {
      // An empty outer result means the time ran out, an empty inner one that the queue closed.
      // With a debounce of 500 ms and triggers at 0, 300 and 600 ms, the probe starts at 1100 ms.
      auto more = co_await triggers.recv_within(debounce);
      if (!more) break;
      if (!*more) co_return;
    }
    // These strong references last for one pass only. Held across recv, they would keep the entry
    // alive and its queue would never close.
    auto sync = weak_sync.lock();
    auto entry = weak_entry.lock();
    if (!sync || !entry) co_return;
    const fs::path folder = path_of();
    std::function<GitInputs()> read = [folder] { return GitInputs::read(folder); };
    // Read before git runs: a change made during the probe then differs from these inputs at the
    // next pass. Read afterwards, it would be stored beside an answer that predates it.
    std::optional<GitInputs> inputs = co_await blocking(std::move(read));
    GitProbe outcome;
    if (held && inputs && *inputs == held->first) {
      outcome = held->second;
    } else {
      // Unread inputs stay distinct from "no .git found": only the latter lets a rejection by git
      // count as conclusive.
      std::optional<bool> flag;
      if (inputs) flag = inputs->git;
      std::function<GitProbe()> run = [&probe, folder, flag] { return probe(folder, flag); };
      outcome = co_await blocking(std::move(run));
      // An inconclusive outcome must leave nothing to reuse, so the old pair goes before the new
      // one is considered.
      held.reset();
      if (inputs && outcome.conclusive) held.emplace(std::move(*inputs), outcome);
    }
    // A reused outcome is applied as well, since the stored row may have changed even though the
    // folder did not.
    std::function<void()> write = [&apply, &outcome] { apply(outcome); };
    co_await blocking(std::move(write));
  }
}

}  // namespace

SpacesSync::SpacesSync(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace, std::string device_id,
                       SpacesSyncTimings timings)
    : repos_(std::move(repos)),
      workspace_(std::move(workspace)),
      device_id_(std::move(device_id)),
      timings_(timings),
      roots_(std::make_unique<RootCommitCache>()),
      loop_(std::make_shared<Loop>()) {}

// Wakes the loop at once; it waits with only a weak reference and would otherwise notice at its
// next wake-up.
SpacesSync::~SpacesSync() { loop_->stop.send(true); }

// Dropping the entries closes their queues. A pass already under way holds its own references and
// runs to its end, and this call does not wait for it.
void SpacesSync::shutdown() {
  loop_->stop.send(true);
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// Counts probes started, whereas passes_run also counts reused outcomes: two passes over
// unchanged, conclusive inputs add 2 there and 1 here.
std::uint64_t SpacesSync::probes_run() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

std::uint64_t SpacesSync::passes_run() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

namespace {

Task<void> sync_loop(std::weak_ptr<SpacesSync> weak, async::WatchReceiver<std::vector<proto::Space>> spaces,
                     async::WatchReceiver<bool> stop, std::chrono::milliseconds tick) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The first tick comes at once: every space is probed and the sweep runs
  // right after start. The ticks keep one schedule whatever else wakes the
  // loop, so that spaces changing all the time never put them off.
  bool tick_now = true;
  auto next_tick = std::chrono::steady_clock::now() + tick;
  for (;;) {
    if (*stop.borrow()) co_return;
    auto sync = weak.lock();
    if (!sync) co_return;
    // A copy, so that the blocking work sees one steady list while the channel moves on.
    std::vector<proto::Space> current = *spaces.borrow();
    std::function<void()> work = [&sync, &current, tick_now] {
      sync->reconcile(current);
      if (tick_now) sync->sweep_orphans();
    };
    co_await blocking(std::move(work));
    // Released before the wait; a strong reference kept here would stop the destructor from
    // running while the loop sleeps.
    sync.reset();
    boost::asio::steady_timer timer(executor, next_tick);
    auto won = co_await async::first_of(spaces.changed(), stop.changed(), timer.async_wait(boost::asio::use_awaitable));
    tick_now = false;
    if (won.index() == 0 && !std::get<0>(won)) co_return;  // the spaces channel closed
    if (won.index() == 1) co_return;
    if (won.index() == 2) {
      tick_now = true;
      // A late tick delays the following ones rather than bunching them.
      next_tick += tick;
      // With a tick of 10 s, a tick due at 20 s but handled at 35 s would come next at 30 s,
      // already past, so it moves to 45 s.
      if (const auto now = std::chrono::steady_clock::now(); next_tick < now) next_tick = now + tick;
    }
  }
}

}  // namespace

std::shared_ptr<SpacesSync> SpacesSync::start(std::shared_ptr<Repos> repos, std::shared_ptr<WorkspaceHost> workspace,
                                              std::string device_id, SpacesSyncTimings timings) {
  // The object must be owned by a shared pointer before weak_from_this works, so the loop is
  // started here and not in the constructor.
  std::shared_ptr<SpacesSync> sync(new SpacesSync(std::move(repos), std::move(workspace), std::move(device_id), timings));
  // The present list is marked as seen below, because the loop's first round reads it anyway and
  // would otherwise wake again for the same value.
  auto spaces = sync->workspace_->watch_spaces();
  (void)spaces.borrow_and_update();
  // Without a current runtime the object is still returned, but no loop runs.
  if (Runtime* runtime = Runtime::current()) {
    boost::asio::co_spawn(runtime->executor(),
                          sync_loop(sync->weak_from_this(), std::move(spaces), sync->loop_->stop.subscribe(),
                                    timings.tick),
                          boost::asio::detached);
  }
  return sync;
}

// Brings the map in line with the list in two steps: stale entries go first, then what is missing
// is added. A space moved from "/a" to "/b" is erased by the first step and so added again by the
// second, with a new task and no held probe.
void SpacesSync::reconcile(const std::vector<proto::Space>& spaces) {
  // The pointers refer into `spaces` and are used only during this call.
  std::map<std::string, const proto::Space*> wanted;
  for (const auto& space : spaces)
    if (space.device_id == device_id_) wanted.insert_or_assign(space.id, &space);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) {
      auto it = wanted.find(e.first);
      // A space that moved is tracked afresh at its new folder.
      return it == wanted.end() || it->second->path != e.second->path;
    });
    for (const auto& [id, space] : wanted)
      if (!entries_.contains(id)) add_entry(*space);
  }
}

// Called by reconcile with mutex_ held, so nothing here may lock it directly. The callbacks below
// do lock it, but they run later on other threads or tasks.
void SpacesSync::add_entry(const proto::Space& space) {
  auto entry = std::make_shared<Entry>();
  entry->path = space.path;
  auto [tx, rx] = async::make_channel<Trigger>(0);
  entry->trigger = std::move(tx);
  // Once this method returns, the map's reference is the lasting one; the task, the watch and the
  // callbacks get weak ones.
  entries_.insert_or_assign(space.id, entry);

  Runtime* runtime = Runtime::current();
  if (!runtime) return;
  const std::string id = space.id;
  std::weak_ptr<Entry> weak_entry = entry;
  std::weak_ptr<SpacesSync> weak_sync = weak_from_this();
  const std::string path = space.path;
  std::function<std::string()> path_of = [path] { return path; };
  std::function<GitProbe(const fs::path&, std::optional<bool>)> probe = [weak_sync, id](const fs::path& folder,
                                                                                       std::optional<bool> flag) {
    auto sync = weak_sync.lock();
    if (!sync) return GitProbe{};
    {
      // The lock covers the counter alone. Held while git runs, it would stall reconcile and the
      // other spaces.
      std::lock_guard lock(sync->mutex_);
      ++sync->probes_;
    }
    // The root cache is shared by the spaces, so two checkouts at the same HEAD can do with one
    // walk.
    return probe_git(id, folder, *sync->repos_, *sync->roots_, flag);
  };
  std::function<void(const GitProbe&)> apply = [weak_sync, id](const GitProbe& outcome) {
    auto sync = weak_sync.lock();
    if (!sync) return;
    // The write comes before the count, so whoever sees passes_run grow knows that the attempt to
    // store is over.
    sync->apply_probe(id, outcome);
    std::lock_guard lock(sync->mutex_);
    ++sync->passes_;
  };
  boost::asio::co_spawn(runtime->executor(),
                        space_task(id, weak_sync, weak_entry, std::move(rx), std::move(path_of), timings_.debounce,
                                   std::move(probe), std::move(apply)),
                        boost::asio::detached);
  // Gives a new space its first probe without waiting for a file change or a tick.
  entry->poke();
  // The watch is registered off the runtime: arming it walks the folder.
  boost::asio::post(runtime->blocking_executor(), [weak_entry] {
    auto entry = weak_entry.lock();
    if (!entry) return;
    // The entry owns the watch and the watch owns this callback, so a strong reference here would
    // form a cycle and the entry would never be freed.
    std::weak_ptr<Entry> again = entry;
    auto watch = platform::FsWatchHub::shared()->watch(entry->path, true, [again](const platform::FsEvent&) {
      if (auto e = again.lock()) e->poke();
    });
    // Taken only after the slow registration. If the entry left the map meanwhile, the local
    // reference is the last one and takes the new watch with it.
    std::lock_guard lock(entry->watch_mutex);
    entry->watch.emplace(std::move(watch));
  });
}

void SpacesSync::apply_probe(std::string_view space_id, const GitProbe& probe) {
  // Read afresh, because the row may have changed or gone while git was running.
  auto spaces = workspace_->read_spaces();
  if (!spaces) {
    TAVIK_LOG_WARN(kTarget, "spaces: row read failed", {"space", std::string(space_id)},
                   {"error", spaces.error().display()});
    return;
  }
  auto it = std::ranges::find(*spaces, space_id, &proto::Space::id);
  if (it == spaces->end()) return;
  const std::optional<std::string> checkout = probe.checkout;
  const std::optional<std::string> repository = decided(probe.repository_id, it->repository_id);
  const std::optional<std::string> github = decided(probe.github_repo, it->github_repo);
  // Equal facts are not written, so the pass at each tick leaves an unchanged row alone.
  if (probe.git == it->git_detected && checkout == it->checkout_id && repository == it->repository_id &&
      github == it->github_repo)
    return;
  auto written = workspace_->set_space_git(space_id, probe.git, view(checkout), view(repository), view(github));
  if (!written) {
    TAVIK_LOG_WARN(kTarget, "spaces: git stamp failed", {"space", std::string(space_id)},
                   {"error", written.error().display()});
    return;
  }
  TAVIK_LOG_INFO(kTarget, "space git presence updated", {"space", std::string(space_id)}, {"git", probe.git});
}

// Deletes a chat only when two sweeps in a row find the same space missing, which gives a space
// that is not there yet one tick to appear.
void SpacesSync::sweep_orphans() {
  {
    // Every tracked space gets a fresh pass at each tick.
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) entry->poke();
  }
  // A whole read of the registry, not the channel's value, which may not
  // hold every space yet.
  auto spaces = workspace_->read_spaces();
  // Going on without the list would make every chat with a space look orphaned. The memory of the
  // previous sweep stays as it was.
  if (!spaces) return;
  std::set<std::string, std::less<>> ids;
  // Spaces of other devices count too, so a chat hosted here may belong to one of them. Chats
  // without a space are skipped below.
  for (const auto& space : *spaces) ids.insert(space.id);
  const std::vector<proto::Chat> chats = *workspace_->watch_chats().borrow();

  std::map<std::string, std::string> missing;
  for (const auto& chat : chats)
    if (chat.device_id == device_id_ && chat.space_id && !ids.contains(*chat.space_id))
      missing.emplace(chat.id, *chat.space_id);

  // Collected under the lock but deleted after it is released, so that registry calls do not hold
  // up the tasks.
  std::vector<std::pair<std::string, std::string>> doomed;
  {
    std::lock_guard lock(mutex_);
    if (read_once_)
      for (const auto& [chat, space] : missing)
        if (auto before = missing_before_.find(chat); before != missing_before_.end() && before->second == space)
          doomed.emplace_back(chat, space);
    read_once_ = true;
    // Replaced whole, so a chat whose space came back starts over. If c1 misses s1 in one sweep
    // and s2 in the next, it is kept, and goes only if s2 is still missing in the third.
    missing_before_ = missing;
  }
  for (const auto& [chat, space] : doomed) {
    TAVIK_LOG_INFO(kTarget, "deleting orphaned chat (space gone)", {"chat", chat}, {"space", space});
    // After a failure the chat is still in missing_before_, so the next sweep tries again if its
    // space is still gone.
    if (auto deleted = workspace_->delete_chat(chat); !deleted)
      TAVIK_LOG_WARN(kTarget, "spaces: orphan delete failed", {"chat", chat}, {"error", deleted.error().display()});
  }
}

}  // namespace tavik::engine
