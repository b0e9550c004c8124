#include "engine/terminals/commands.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <condition_variable>
#include <set>

#include "async/notification.hpp"
#include "async/run_on.hpp"
#include "base/id.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/core/runtime.hpp"
#include "engine/terminals/shells.hpp"

namespace tavik::engine {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCommandsTarget = "commands";
constexpr std::size_t kRingBytes = 131072;
constexpr std::size_t kReadBytes = 49152;
constexpr std::size_t kHeadBytes = 16384;
constexpr std::size_t kTailBytes = 49152;
constexpr std::size_t kKeptEnded = 32;
constexpr auto kRetention = 3600s;
constexpr auto kStopGrace = 2000ms;
constexpr auto kDrain = 250ms;
constexpr auto kStopWait = 6s;

EngineError empty_command() { return EngineError::other("The command is empty"); }

std::uint64_t millis(Clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "cmd-" and the first 12 hexadecimal digits of a random UUID.
std::string new_command_id() {
  std::string hex;
  for (char c : base::new_id())
    if (c != '-') hex += c;
  return "cmd-" + hex.substr(0, 12);
}

// The exit code of a shell that exited normally; none after a signal.
std::optional<std::int64_t> exit_code_of(const std::optional<platform::ExitStatus>& status) {
  if (!status || status->signalled) return std::nullopt;
  return status->code;
}

}  // namespace

struct BackgroundCommand {
  struct End {
    std::optional<std::int64_t> code;
    Clock::time_point at;
    bool stopped = false;
  };

  std::string id;
  std::string command;
  std::string folder;
  std::optional<std::string> chat;
  std::optional<std::string> asker;  // the agent's chat that started it; none: the person
  Clock::time_point started = Clock::now();

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable ended_cv;
  std::optional<End> end;
  std::string ring;  // the newest output, at most kRingBytes
  std::uint64_t total = 0;
  std::uint64_t read = 0;
  bool stop_asked = false;
  async::WakeNotification stop;

  bool running() const {
    std::lock_guard lock(mutex);
    return !end;
  }

  void append(std::string_view chunk) {
    std::lock_guard lock(mutex);
    total += chunk.size();
    if (chunk.size() > kRingBytes) chunk = chunk.substr(chunk.size() - kRingBytes);
    if (ring.size() + chunk.size() > kRingBytes) ring.erase(0, ring.size() + chunk.size() - kRingBytes);
    ring.append(chunk);
  }

  CommandStatus status(bool with_output) {
    std::lock_guard lock(mutex);
    CommandStatus s{id, command, folder, CommandState::Running, std::nullopt, 0, std::nullopt, 0};
    if (end) {
      s.status = end->stopped ? CommandState::Stopped : CommandState::Exited;
      s.exit_code = end->code;
      s.duration_ms = millis(end->at - started);
    } else {
      s.duration_ms = millis(Clock::now() - started);
    }
    if (with_output) {
      const std::uint64_t ring_start = total - ring.size();
      std::uint64_t start = std::max({total >= kReadBytes ? total - kReadBytes : 0, ring_start, read});
      std::string_view shown = std::string_view(ring).substr(start - ring_start);
      // Reads end on a character's end: where older output is left out, the
      // rest of a cut character goes with it, and while output still comes
      // a character cut at the end waits for its other bytes.
      if (start > read) {
        const std::size_t cut = base::utf8_cut_prefix(shown);
        shown.remove_prefix(cut);
        start += cut;
      }
      if (!end) shown.remove_suffix(base::utf8_cut_suffix(shown));
      s.output = base::decode_utf8_lossy(shown);
      s.omitted_bytes = start - read;
      read = start + shown.size();
    }
    return s;
  }

  void ask_stop() {
    {
      std::lock_guard lock(mutex);
      stop_asked = true;
    }
    stop.signal();
  }
};

namespace {

asio::awaitable<void> supervise(std::shared_ptr<BackgroundCommand> bg,
                                std::unique_ptr<harness::process::owned::Owned> child,
                                std::shared_ptr<OutputCapture> capture, std::weak_ptr<Commands> registry,
                                std::function<void()> changed) {
  auto waited = co_await async::first_of(child->child().exited(), [](std::shared_ptr<BackgroundCommand> b) -> asio::awaitable<void> {
    co_await b->stop.wait();
  }(bg));
  const bool stopped = waited.index() == 1;
  if (stopped) co_await stop_command_tree(*child, kStopGrace);
  co_await capture->drained(kDrain);
  capture->cancel();
  const std::optional<platform::ExitStatus> status = co_await reap_command(*child, stopped);
  child.reset();
  {
    std::lock_guard lock(bg->mutex);
    bg->end = BackgroundCommand::End{exit_code_of(status), Clock::now(), stopped};
  }
  bg->ended_cv.notify_all();
  if (registry.lock()) changed();
}

}  // namespace

EngineError no_such_command(std::string_view id) {
  return EngineError::other("No command " + std::string(id) +
                            " on this device (it may have ended over an hour ago, or Vessik restarted there)");
}

Commands::Commands(std::optional<async::WatchReceiver<std::vector<proto::Chat>>> chats, std::string shell,
                   std::chrono::milliseconds follow_refresh)
    : chats_(std::move(chats)), shell_(std::move(shell)), follow_refresh_(follow_refresh) {}

Commands::~Commands() = default;

std::shared_ptr<Commands> Commands::create(std::optional<async::WatchReceiver<std::vector<proto::Chat>>> chats,
                                           std::optional<std::string> shell,
                                           std::chrono::milliseconds follow_refresh) {
  return std::shared_ptr<Commands>(
      new Commands(std::move(chats), shell ? std::move(*shell) : login_shell(), follow_refresh));
}

std::size_t Commands::running() const {
  std::size_t count = 0;
  {
    std::lock_guard runs(runs_mutex_);
    count = person_runs_;
    for (const auto& [chat, n] : chat_runs_) count += n;
  }
  std::lock_guard lock(mutex_);
  for (const auto& [id, bg] : commands_)
    if (bg->running()) ++count;
  return count;
}

bool Commands::prune_locked() {
  const std::size_t before = commands_.size();
  const auto now = Clock::now();
  std::vector<std::pair<Clock::time_point, std::string>> ended;
  for (auto it = commands_.begin(); it != commands_.end();) {
    std::optional<Clock::time_point> at;
    {
      std::lock_guard lock(it->second->mutex);
      if (it->second->end) at = it->second->end->at;
    }
    if (at && now - *at >= kRetention) {
      it = commands_.erase(it);
      continue;
    }
    if (at) ended.emplace_back(*at, it->first);
    ++it;
  }
  if (ended.size() > kKeptEnded) {
    std::sort(ended.begin(), ended.end());
    for (std::size_t i = 0; i + kKeptEnded < ended.size(); ++i) commands_.erase(ended[i].second);
  }
  return commands_.size() != before;
}

namespace {

// The refusal of an agent's command past its chat's share or past the
// agents' slots; none while it has room.
std::optional<EngineError> agent_slots_taken(std::string_view kind, std::size_t chat_count, std::size_t share,
                                             std::size_t agents_count, std::size_t agents_slots,
                                             std::string_view wait) {
  if (chat_count >= share)
    return EngineError::other("this chat already runs " + std::to_string(share) + " " + std::string(kind) +
                              ", its share of this device: " + std::string(wait));
  if (agents_count >= agents_slots)
    return EngineError::other(std::to_string(agents_slots) + " " + std::string(kind) +
                              " of agents are already running on this device: " + std::string(wait));
  return std::nullopt;
}

}  // namespace

EngineResult<CommandStatus> Commands::start(std::string_view command, const std::filesystem::path& cwd,
                                            std::optional<std::string_view> chat_id,
                                            std::optional<std::string_view> asker) {
  if (base::trim_white_space(command).empty()) return std::unexpected(empty_command());
  Runtime* rt = Runtime::current();
  if (!rt) return std::unexpected(EngineError::other("commands run only on the engine's runtime"));
  auto self = shared_from_this();
  // A chat's command can only start from here, so the follower starts with
  // the first command.
  std::call_once(following_, [&] {
    if (chats_) asio::co_spawn(rt->executor(), follow_chats(std::move(*chats_)), asio::detached);
  });

  std::unique_lock lock(mutex_);
  prune_locked();
  // Each asker counts against its own slots only.
  std::size_t person = 0, agents = 0, same_chat = 0;
  for (const auto& [id, bg] : commands_) {
    if (!bg->running()) continue;
    if (!bg->asker) {
      ++person;
    } else {
      ++agents;
      if (asker && *bg->asker == *asker) ++same_chat;
    }
  }
  if (!asker && person >= kMaxBackgroundCommands)
    return std::unexpected(EngineError::other(std::to_string(kMaxBackgroundCommands) +
                                              " background commands are already running on this device: stop one "
                                              "first"));
  if (asker)
    if (auto taken = agent_slots_taken("background commands", same_chat, kChatBackgroundShare, agents,
                                       kMaxBackgroundCommands, "stop one first"))
      return std::unexpected(std::move(*taken));
  auto strand = asio::make_strand(rt->executor());
  const ShellKind kind = shell_kind(shell_);
  auto child = spawn_command(strand, shell_, kind, cwd, shell_script(kind, command, false), std::nullopt);
  if (!child) return std::unexpected(EngineError::other(std::move(child.error())));

  auto bg = std::make_shared<BackgroundCommand>();
  bg->id = new_command_id();
  while (commands_.contains(bg->id)) bg->id = new_command_id();
  bg->command = std::string(command);
  if (asker) bg->asker = std::string(*asker);
  bg->folder = cwd.string();
  if (chat_id) bg->chat = std::string(*chat_id);
  auto capture = OutputCapture::start((*child)->child(), [bg](std::string_view chunk) { bg->append(chunk); });
  std::weak_ptr<Commands> weak = self;
  asio::co_spawn(strand,
                 supervise(bg, std::move(*child), capture, weak,
                           [weak] {
                             if (auto c = weak.lock()) c->changed();
                           }),
                 asio::detached);
  CommandStatus status = bg->status(false);
  commands_.emplace(bg->id, bg);
  lock.unlock();
  changed();
  return status;
}

std::shared_ptr<BackgroundCommand> Commands::find(std::string_view id, std::optional<std::string_view> chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = commands_.find(id);
  if (it == commands_.end()) return nullptr;
  // A chat reaches its own commands only; another chat's look like none.
  if (chat_id && it->second->chat != *chat_id) return nullptr;
  return it->second;
}

EngineResult<CommandStatus> Commands::read(std::string_view id, std::optional<std::string_view> chat_id) const {
  auto bg = find(id, chat_id);
  if (!bg) return std::unexpected(no_such_command(id));
  return bg->status(true);
}

EngineResult<CommandOutputTail> Commands::tail(std::string_view id, std::optional<std::string_view> chat_id) const {
  auto bg = find(id, chat_id);
  if (!bg) return std::unexpected(no_such_command(id));
  std::lock_guard lock(bg->mutex);
  const std::size_t n = std::min(bg->ring.size(), kReadBytes);
  std::string_view shown = std::string_view(bg->ring).substr(bg->ring.size() - n);
  if (n < bg->total) shown.remove_prefix(base::utf8_cut_prefix(shown));
  return CommandOutputTail{base::decode_utf8_lossy(shown), n < bg->total};
}

EngineResult<CommandStatus> Commands::stop(std::string_view id, std::optional<std::string_view> chat_id) {
  auto bg = find(id, chat_id);
  if (!bg) return std::unexpected(no_such_command(id));
  if (bg->running()) {
    bg->ask_stop();
    std::unique_lock lock(bg->mutex);
    bg->ended_cv.wait_for(lock, kStopWait, [&] { return bg->end.has_value(); });
  }
  return bg->status(true);
}

std::vector<CommandStatus> Commands::list(std::optional<std::string_view> chat_id) const {
  std::vector<std::shared_ptr<BackgroundCommand>> chosen;
  bool pruned = false;
  {
    std::lock_guard lock(mutex_);
    pruned = const_cast<Commands*>(this)->prune_locked();
    for (const auto& [id, bg] : commands_)
      if (!chat_id || bg->chat == *chat_id) chosen.push_back(bg);
  }
  if (pruned) const_cast<Commands*>(this)->changed();
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto& a, const auto& b) { return a->started < b->started; });
  std::vector<CommandStatus> out;
  out.reserve(chosen.size());
  for (auto& bg : chosen) out.push_back(bg->status(false));
  return out;
}

void Commands::show_followed(std::string_view chat_id, std::optional<std::string_view> device,
                             const std::function<void()>& show, CommandFollow follow) {
  Runtime* rt = Runtime::current();
  FollowKey key{std::string(chat_id), device ? std::optional<std::string>(*device) : std::nullopt};
  auto abort = std::make_shared<async::ChangeNotifier>();
  {
    std::lock_guard lock(follows_mutex_);
    show();
    if (!rt || !follows_.emplace(key, abort).second) return;
  }
  // Started once the lock is released: on the runtime's own threads the task
  // may begin at once, and its first pass takes the lock.
  asio::co_spawn(rt->executor(), follow_chat(weak_from_this(), std::move(key), std::move(follow), abort, changed_.subscribe()),
                 asio::detached);
}

bool Commands::followed(const ShownCommands& shown, std::string_view chat_id, std::optional<std::string_view> device) {
  std::lock_guard lock(follows_mutex_);
  return followed_locked(shown, {std::string(chat_id), device ? std::optional<std::string>(*device) : std::nullopt});
}

bool Commands::followed_locked(const ShownCommands& shown, const FollowKey& key) {
  if (shown(key.first, key.second ? std::optional<std::string_view>(*key.second) : std::nullopt) > 0) return true;
  // The entry goes without its task being aborted: the task is the one
  // asking, and ends on this answer.
  follows_.erase(key);
  return false;
}

bool Commands::following(std::string_view chat_id, std::optional<std::string_view> device) const {
  std::lock_guard lock(follows_mutex_);
  return follows_.contains({std::string(chat_id), device ? std::optional<std::string>(*device) : std::nullopt});
}

bool Commands::follow_pass(const FollowKey& key, const CommandFollow& follow) {
  // The list is taken under the follows lock, like every show: a command
  // shown after it is shown after the list has been applied, so applying a
  // list from before its start can never drop it.
  std::lock_guard lock(follows_mutex_);
  follow.listed(list(key.first));
  return followed_locked(follow.shown, key);
}

asio::awaitable<void> Commands::follow_chat(std::weak_ptr<Commands> weak, FollowKey key, CommandFollow follow,
                                            std::shared_ptr<async::ChangeNotifier> abort,
                                            async::WatchReceiver<std::monostate> changes) {
  std::chrono::milliseconds every = kFollowRefresh;
  if (auto self = weak.lock()) every = self->follow_refresh_;
  auto next_refresh = Clock::now() + every;
  for (bool first = true;; first = false) {
    if (!first) {
      // Waits for a change of the commands, the refresh or the abort;
      // nothing is counted as seen by the wait itself.
      const std::array<async::ChangeNotifier::Watched, 2> watched = {
          async::ChangeNotifier::Watched{&changes.changes(), changes.changes().version()},
          async::ChangeNotifier::Watched{abort.get(), abort->version()}};
      if (!changes.ready() && !abort->closed()) {
        const auto left = next_refresh - Clock::now();
        if (left > Clock::duration::zero()) {
          (void)co_await async::within(
              [](std::span<const async::ChangeNotifier::Watched> w) -> asio::awaitable<bool> {
                co_await async::ChangeNotifier::wait_any(w);
                co_return true;
              }(watched),
              std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
        }
      }
      if (abort->closed()) co_return;
      if (Clock::now() >= next_refresh) {
        if (follow.refresh) follow.refresh();
        next_refresh = Clock::now() + every;
      }
      if (!changes.has_changed()) {
        if (changes.is_closed()) co_return;
        continue;
      }
      (void)changes.borrow_and_update();
    }
    auto self = weak.lock();
    if (!self || !self->follow_pass(key, follow)) co_return;
  }
}

void Commands::shutdown() {
  {
    std::lock_guard lock(follows_mutex_);
    for (auto& [key, abort] : follows_) abort->close();
    follows_.clear();
  }
  std::vector<std::shared_ptr<BackgroundCommand>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, bg] : commands_)
      if (bg->running()) live.push_back(bg);
  }
  for (auto& bg : live) bg->ask_stop();
  const auto deadline = Clock::now() + kStopWait;
  for (auto& bg : live) {
    std::unique_lock lock(bg->mutex);
    bg->ended_cv.wait_until(lock, deadline, [&] { return bg->end.has_value(); });
  }
}

asio::awaitable<void> Commands::follow_chats(async::WatchReceiver<std::vector<proto::Chat>> chats) {
  std::weak_ptr<Commands> weak = weak_from_this();
  async::WatchReceiver<std::monostate> changes = changed_.subscribe();
  std::set<std::string> seen;
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::vector<std::shared_ptr<BackgroundCommand>> live;
      {
        std::lock_guard lock(self->mutex_);
        for (const auto& [id, bg] : self->commands_)
          if (bg->chat && bg->running()) live.push_back(bg);
      }
      std::erase_if(seen, [&](const std::string& id) {
        return std::ranges::none_of(live, [&](const auto& bg) { return bg->id == id; });
      });
      std::vector<std::shared_ptr<BackgroundCommand>> doomed;
      {
        auto list = chats.borrow_and_update();
        for (auto& bg : live) {
          auto chat = std::ranges::find(*list, *bg->chat, &proto::Chat::id);
          if (chat != list->end()) {
            seen.insert(bg->id);
            if (chat->archived) doomed.push_back(bg);
          } else if (seen.contains(bg->id)) {
            doomed.push_back(bg);
          }
        }
      }
      for (auto& bg : doomed) {
        TAVIK_LOG_INFO(kCommandsTarget, "its chat went away: stopping it", {"command", bg->id});
        bg->ask_stop();
      }
    }
    const std::array<async::ChangeNotifier::Watched, 2> watched = {
        async::ChangeNotifier::Watched{&chats.changes(), chats.changes().version()},
        async::ChangeNotifier::Watched{&changes.changes(), changes.changes().version()}};
    if (chats.is_closed() || changes.is_closed()) co_return;
    if (!chats.has_changed() && !changes.has_changed()) co_await async::ChangeNotifier::wait_any(watched);
    (void)changes.borrow_and_update();
  }
}

CommandListWatch Commands::watch(std::optional<std::string> chat_id) const {
  return CommandListWatch(weak_from_this(), changed_.subscribe(), std::move(chat_id));
}

CommandListWatch::CommandListWatch(std::weak_ptr<const Commands> commands,
                                   async::WatchReceiver<std::monostate> changes, std::optional<std::string> chat_id)
    : commands_(std::move(commands)), changes_(std::move(changes)), chat_id_(std::move(chat_id)) {}

boost::asio::awaitable<std::optional<json::Value>> CommandListWatch::next() {
  if (!std::exchange(first_, false) && !co_await changes_.changed()) co_return std::nullopt;
  auto commands = commands_.lock();
  if (!commands) co_return std::nullopt;
  co_return json::to_value(commands->list(chat_id_));
}

namespace {

// The head and the tail of a run's output, the middle counted.
struct Capped {
  std::string head;
  std::string tail;
  std::uint64_t omitted = 0;

  void push(std::string_view chunk) {
    if (head.size() < kHeadBytes) {
      const std::size_t n = std::min(chunk.size(), kHeadBytes - head.size());
      head.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
    }
    if (chunk.empty()) return;
    if (chunk.size() >= kTailBytes) {
      omitted += tail.size() + (chunk.size() - kTailBytes);
      tail.assign(chunk.substr(chunk.size() - kTailBytes));
      return;
    }
    if (tail.size() + chunk.size() > kTailBytes) {
      const std::size_t drop = tail.size() + chunk.size() - kTailBytes;
      omitted += drop;
      tail.erase(0, drop);
    }
    tail.append(chunk);
  }

  // A character cut where the head ends is whole when nothing was left out
  // between; else its pieces are counted with what was left out.
  std::string finish() const {
    if (omitted == 0) return base::decode_utf8_lossy(head + tail);
    std::string_view h = head;
    std::string_view t = tail;
    const std::size_t cut_end = base::utf8_cut_suffix(h);
    const std::size_t cut_start = base::utf8_cut_prefix(t);
    h.remove_suffix(cut_end);
    t.remove_prefix(cut_start);
    std::string text = base::decode_utf8_lossy(h);
    text += "\n\u2026 " + std::to_string(omitted + cut_end + cut_start) + " bytes of output left out \u2026\n";
    text += base::decode_utf8_lossy(t);
    return text;
  }
};

asio::awaitable<CommandRunResult> run_to_end(std::unique_ptr<harness::process::owned::Owned> child,
                                             std::chrono::milliseconds limit, Clock::time_point started,
                                             std::optional<std::filesystem::path> folder_file) {
  auto capped = std::make_shared<Capped>();
  auto capture = OutputCapture::start(child->child(), [capped](std::string_view chunk) { capped->push(chunk); });
  std::optional<bool> exited;
  std::exception_ptr given_up;
  try {
    exited = co_await async::within(child->child().exited(), limit);
  } catch (const boost::system::system_error&) {
    given_up = std::current_exception();
  }
  if (given_up) {
    // Whoever asked for the run gave up on it (cancelled it, or hung up):
    // the command stops at once, every process it started with it (one that
    // left for a session of its own too) and without a chance to act on a
    // softer signal, and its shell is reaped before the asker hears that
    // the run has ended, so that nothing the command was still to do comes
    // after.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await kill_command_tree(*child);
    (void)co_await reap_command(*child, true);
    capture->cancel();
    std::rethrow_exception(given_up);
  }
  const bool timed_out = !exited;
  if (timed_out) co_await stop_command_tree(*child, kStopGrace);
  co_await capture->drained(kDrain);
  capture->cancel();
  const std::optional<platform::ExitStatus> status = co_await reap_command(*child, timed_out);
  child.reset();

  CommandRunResult result;
  if (folder_file) {
    if (!timed_out) {
      if (auto text = base::read_file(*folder_file)) {
        std::string folder = std::move(*text);
        while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
        if (!folder.empty()) result.cwd = std::move(folder);
      }
    }
    std::error_code ignored;
    std::filesystem::remove(*folder_file, ignored);
  }
  result.output = capped->finish();
  result.omitted_bytes = capped->omitted;
  result.timed_out = timed_out;
  if (!timed_out) result.exit_code = exit_code_of(status);
  result.duration_ms = millis(Clock::now() - started);
  co_return result;
}

}  // namespace

asio::awaitable<EngineResult<CommandRunResult>> run_command_request(Commands& commands, std::string command,
                                                                    std::filesystem::path cwd,
                                                                    std::chrono::milliseconds limit,
                                                                    std::optional<std::string> asker) {
  if (base::trim_white_space(command).empty()) co_return std::unexpected(empty_command());
  {
    // Each asker counts against its own slots only.
    std::lock_guard lock(commands.runs_mutex_);
    if (!asker) {
      if (commands.person_runs_ >= kMaxForegroundCommands)
        co_return std::unexpected(EngineError::other(std::to_string(kMaxForegroundCommands) +
                                                     " commands are already running on this device: wait for one "
                                                     "to finish"));
      ++commands.person_runs_;
    } else {
      std::size_t agents = 0;
      for (const auto& [chat, n] : commands.chat_runs_) agents += n;
      const auto mine = commands.chat_runs_.find(*asker);
      if (auto taken = agent_slots_taken("commands", mine == commands.chat_runs_.end() ? 0 : mine->second,
                                         kChatForegroundShare, agents, kMaxForegroundCommands,
                                         "wait for one to finish"))
        co_return std::unexpected(std::move(*taken));
      ++commands.chat_runs_[*asker];
    }
  }
  struct Permit {
    Commands& commands;
    const std::optional<std::string>& asker;
    ~Permit() {
      std::lock_guard lock(commands.runs_mutex_);
      if (!asker) {
        --commands.person_runs_;
      } else if (auto it = commands.chat_runs_.find(*asker); it != commands.chat_runs_.end() && --it->second == 0) {
        commands.chat_runs_.erase(it);
      }
    }
  } permit{commands, asker};

  const auto started = Clock::now();
  limit = std::min<std::chrono::milliseconds>(limit, kMaxForegroundLimit);
  const ShellKind kind = shell_kind(commands.shell());
  std::optional<std::filesystem::path> folder_file;
  if (kind == ShellKind::Posix || kind == ShellKind::PowerShell) {
    if (auto file = create_run_file("folder-", ".txt", "")) folder_file = std::move(*file);
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto child =
      spawn_command(strand, commands.shell(), kind, cwd, shell_script(kind, command, folder_file.has_value()), folder_file);
  if (!child) {
    if (folder_file) {
      std::error_code ignored;
      std::filesystem::remove(*folder_file, ignored);
    }
    co_return std::unexpected(EngineError::other(std::move(child.error())));
  }
  // The run's pipes belong to its strand: the run goes on there.
  co_return co_await async::run_on(strand, run_to_end(std::move(*child), limit, started, std::move(folder_file)));
}

}  // namespace tavik::engine
