#pragma once
// Commands run on this device for chats and the person through the login
// shell: in the foreground (the caller waits for the result, the head and
// tail of its output kept) or in the background (read incrementally, tailed,
// stopped and listed later by id; the newest 128 KiB of output kept). A
// background command of a chat is reached only by that chat or the person,
// and stops when its chat is archived or deleted. Ended commands stay
// readable for an hour. Every command leads its own process group, is in the
// agent-process ledger, and is killed with the engine.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/watch.hpp"
#include "engine/core/error.hpp"
#include "json/json.hpp"
#include "proto/entities.hpp"

namespace tavik::engine {

// At most this many foreground commands run at once, and this many
// background ones, for the person; agents' commands have as many slots of
// their own, of which each chat holds at most its share, so no chat takes
// the others' slots and none takes the person's.
inline constexpr std::size_t kMaxForegroundCommands = 16;
inline constexpr std::size_t kMaxBackgroundCommands = 32;
inline constexpr std::size_t kChatForegroundShare = 4;
inline constexpr std::size_t kChatBackgroundShare = 8;
// A foreground command never runs longer than this, whatever it asked for.
inline constexpr std::chrono::seconds kMaxForegroundLimit{600};
// How often a chat whose background commands run has its session refreshed.
inline constexpr std::chrono::milliseconds kFollowRefresh{12'500};

enum class CommandState : std::uint8_t { Running, Exited, Stopped };
constexpr auto json_description(json::tag<CommandState>) {
  using S = CommandState;
  return json::enumeration<S>("CommandState", {{S::Running, "running"}, {S::Exited, "exited"}, {S::Stopped, "stopped"}});
}

// A background command as callers see it. `id` is "cmd-" and 12 lower-case
// hexadecimal digits.
struct CommandStatus {
  std::string id;
  std::string command;
  std::string cwd;
  CommandState status = CommandState::Running;
  std::optional<std::int64_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> output;
  std::uint64_t omitted_bytes = 0;  // output bytes left out

  friend bool operator==(const CommandStatus&, const CommandStatus&) = default;

  static constexpr auto json = json::record<CommandStatus>(
      "CommandStatus", json::field<&CommandStatus::id>("id"), json::field<&CommandStatus::command>("command"),
      json::field<&CommandStatus::cwd>("cwd"), json::field<&CommandStatus::status>("status"),
      json::field<&CommandStatus::exit_code>("exitCode", json::optional_default_none),
      json::field<&CommandStatus::duration_ms>("durationMs"),
      json::field<&CommandStatus::output>("output", json::optional_default_none),
      json::field<&CommandStatus::omitted_bytes>("omittedBytes", json::defaulted, json::omitted_when_default));
};

// The end of a command's captured output.
struct CommandOutputTail {
  std::string text;
  bool truncated = false;

  static constexpr auto json = json::record<CommandOutputTail>(
      "CommandOutputTail", json::field<&CommandOutputTail::text>("text"),
      json::field<&CommandOutputTail::truncated>("truncated"));
};

// What a foreground command left. `exit_code` is none when the process ended
// without one (a signal, or the time limit).
struct CommandRunResult {
  std::optional<std::int64_t> exit_code;
  std::string output;
  std::uint64_t omitted_bytes = 0;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> cwd;

  static constexpr auto json = json::record<CommandRunResult>(
      "CommandRunResult", json::field<&CommandRunResult::exit_code>("exitCode", json::optional, json::null_when_absent),
      json::field<&CommandRunResult::output>("output"),
      json::field<&CommandRunResult::omitted_bytes>("omittedBytes", json::defaulted, json::omitted_when_default),
      json::field<&CommandRunResult::timed_out>("timedOut"),
      json::field<&CommandRunResult::duration_ms>("durationMs"),
      json::field<&CommandRunResult::cwd>("cwd", json::optional_default_none));
};

class Commands;

// How many commands a chat shows among its background tasks for a device
// (none: those shown without one).
using ShownCommands = std::function<std::size_t(std::string_view chat_id, std::optional<std::string_view> device)>;

// What the follow task of a chat does while the chat shows commands.
struct CommandFollow {
  // Keeps the chat's session current while its commands run.
  std::function<void()> refresh;
  // The chat's commands now: at once, then after every change.
  std::function<void(const std::vector<CommandStatus>&)> listed;
  ShownCommands shown;
};

// The background commands of one chat (or of all), as JSON arrays of
// `CommandStatus`: the current list at once, then the list again after each
// change; none once the commands service is gone.
class CommandListWatch {
 public:
  CommandListWatch(std::weak_ptr<const Commands> commands, async::WatchReceiver<std::monostate> changes,
                   std::optional<std::string> chat_id);
  boost::asio::awaitable<std::optional<json::Value>> next();

 private:
  std::weak_ptr<const Commands> commands_;
  async::WatchReceiver<std::monostate> changes_;
  std::optional<std::string> chat_id_;
  bool first_ = true;
};

struct BackgroundCommand;

class Commands : public std::enable_shared_from_this<Commands> {
 public:
  // The background commands of the chats of `chats` (the workspace's chat
  // list; none: of no list), which end with their chat. Commands run
  // through `shell` (the login shell when none).
  // A followed chat's session is refreshed every `follow_refresh`.
  static std::shared_ptr<Commands> create(
      std::optional<async::WatchReceiver<std::vector<proto::Chat>>> chats = std::nullopt,
      std::optional<std::string> shell = std::nullopt, std::chrono::milliseconds follow_refresh = kFollowRefresh);
  ~Commands();
  // Background commands still running plus foreground runs in flight.
  std::size_t running() const;
  // Stops every running command at once and waits for all of them (at most
  // a few seconds).
  void shutdown();
  const std::string& shell() const { return shell_; }

  // Starts `command` in the background in `cwd`, for `chat_id` when given,
  // as asked by the agent of `asker` (none: by the person). Fails with "The
  // command is empty" for a blank command, and when the asker's slots are
  // taken: "32 background commands are already running on this device: stop
  // one first" for the person, the chat's share or the agents' slots for an
  // agent.
  [[nodiscard]] EngineResult<CommandStatus> start(std::string_view command, const std::filesystem::path& cwd,
                                                  std::optional<std::string_view> chat_id,
                                                  std::optional<std::string_view> asker = std::nullopt);
  // The operations on one command fail for an id that names none with
  // "No command <id> on this device (...)". With `chat_id`, a command that
  // another chat started is refused: a chat acts on its own commands only.
  [[nodiscard]] EngineResult<CommandStatus> read(std::string_view id, std::optional<std::string_view> chat_id) const;
  [[nodiscard]] EngineResult<CommandOutputTail> tail(std::string_view id,
                                                     std::optional<std::string_view> chat_id) const;
  // Asks the command to stop and waits for its end: its final status.
  [[nodiscard]] EngineResult<CommandStatus> stop(std::string_view id, std::optional<std::string_view> chat_id);
  // Every background command (of `chat_id` only, when given), by start time.
  std::vector<CommandStatus> list(std::optional<std::string_view> chat_id) const;
  CommandListWatch watch(std::optional<std::string> chat_id) const;

  // A chat that shows its background commands among its background tasks
  // is followed by one task per chat and device while it shows any. The
  // task refreshes the chat's session every `follow_refresh` and hands each
  // new list of the chat's commands to `listed`; it ends once the chat shows
  // none. `show` records the shown command; it runs under the follows lock,
  // which starts the chat's task when it has none: a task that is ending
  // never misses a command shown at the same moment.
  void show_followed(std::string_view chat_id, std::optional<std::string_view> device,
                     const std::function<void()>& show, CommandFollow follow);
  // Whether the chat still shows commands for `device` (asked through
  // `shown`); when it shows none, its follow entry goes.
  bool followed(const ShownCommands& shown, std::string_view chat_id, std::optional<std::string_view> device);
  // Whether the chat has a follow task for `device`.
  bool following(std::string_view chat_id, std::optional<std::string_view> device) const;

  // Stops the running commands whose chat has gone (or is archived) from
  // `chats`; a chat not seen yet stops nothing. Started by `create`.
  boost::asio::awaitable<void> follow_chats(async::WatchReceiver<std::vector<proto::Chat>> chats);

 private:
  friend boost::asio::awaitable<EngineResult<CommandRunResult>> run_command_request(
      Commands&, std::string, std::filesystem::path, std::chrono::milliseconds, std::optional<std::string>);
  friend struct BackgroundCommand;
  Commands(std::optional<async::WatchReceiver<std::vector<proto::Chat>>> chats, std::string shell,
           std::chrono::milliseconds follow_refresh);
  using FollowKey = std::pair<std::string, std::optional<std::string>>;  // chat, device
  static boost::asio::awaitable<void> follow_chat(std::weak_ptr<Commands> weak, FollowKey key, CommandFollow follow,
                                                  std::shared_ptr<async::ChangeNotifier> abort,
                                                  async::WatchReceiver<std::monostate> changes);
  // One pass of a chat's follow task over the chat's current commands: false
  // when the chat shows none any more. Takes the follows lock.
  bool follow_pass(const FollowKey& key, const CommandFollow& follow);
  bool followed_locked(const ShownCommands& shown, const FollowKey& key);
  std::shared_ptr<BackgroundCommand> find(std::string_view id, std::optional<std::string_view> chat_id) const;
  // Drops commands ended an hour ago, and all but the newest 32 ended ones.
  // Lock held.
  bool prune_locked();
  void changed() { changed_.send(std::monostate{}); }

  std::optional<async::WatchReceiver<std::vector<proto::Chat>>> chats_;  // moved to the follower
  const std::string shell_;
  mutable std::mutex mutex_;  // guards commands_; never held across a wait
  std::map<std::string, std::shared_ptr<BackgroundCommand>, std::less<>> commands_;
  const std::chrono::milliseconds follow_refresh_;
  mutable std::mutex follows_mutex_;  // guards follows_; taken before mutex_, never held across a wait
  // The chats followed, each with what ends its task early (closed at shutdown).
  std::map<FollowKey, std::shared_ptr<async::ChangeNotifier>> follows_;
  // Foreground runs in flight: the person's, and each asking chat's.
  mutable std::mutex runs_mutex_;
  std::size_t person_runs_ = 0;
  std::map<std::string, std::size_t, std::less<>> chat_runs_;
  std::once_flag following_;
  // Sent after every change of the background commands; dropping it ends
  // every watch.
  async::WatchSender<std::monostate> changed_{std::monostate{}};
};

// "No command <id> on this device (it may have ended over an hour ago, or
// Vessik restarted there)".
EngineError no_such_command(std::string_view id);

// Runs `command` in the foreground through the shell in `cwd` and waits for
// it, at most `limit` (cut to 600 s; zero stays zero), as asked by the agent
// of `asker` (none: by the person). Fails with "The command is empty" for a
// blank command, and when the asker's slots are taken: "16 commands are
// already running on this device: wait for one to finish" for the person,
// the chat's share or the agents' slots for an agent. Runs on the engine's
// runtime.
[[nodiscard]] boost::asio::awaitable<EngineResult<CommandRunResult>> run_command_request(
    Commands& commands, std::string command, std::filesystem::path cwd, std::chrono::milliseconds limit,
    std::optional<std::string> asker = std::nullopt);

}  // namespace tavik::engine
