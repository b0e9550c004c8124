#pragma once
// The person's terminal sessions: a login shell on a pseudo-terminal in a
// folder, whose output goes to any number of viewers (each replays what it
// missed from a backlog of about 1 MiB, then follows live) and whose input
// comes from them. The engine answers the terminal queries its programs
// send, reads their status reports for the chat the terminal is bound to,
// and ends the shell's process group when the terminal closes or the engine
// stops. At most 32 terminals exist at once; one whose shell exited stays
// listed (its backlog can be replayed) until closed or idle for 30 minutes.
//
//   auto term = TAVIK_TRY(terminals->open(folder, 80, 24));
//   TAVIK_TRY(terminals->associate_chat(term.id, chat_id));
//   TAVIK_TRY(co_await terminals->write(term.id, "ls\n"));

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "engine/core/error.hpp"
#include "engine/terminals/terminal_table.hpp"
#include "json/json.hpp"

namespace tavik::engine {

// At most this many terminals are open at once.
inline constexpr std::size_t kMaxTerminals = 32;

// A terminal as its opener sees it.
struct TerminalInfo {
  std::string id;
  std::string cwd;
  std::string shell;
  // The terminal answers the queries its programs send to the host itself.
  bool host_replies = false;

  friend bool operator==(const TerminalInfo&, const TerminalInfo&) = default;

  static constexpr auto json = json::record<TerminalInfo>(
      "TerminalInfo", json::field<&TerminalInfo::id>("id"), json::field<&TerminalInfo::cwd>("cwd"),
      json::field<&TerminalInfo::shell>("shell"),
      json::field<&TerminalInfo::host_replies>("hostReplies", json::defaulted, json::omitted_when_false));
};

// `busy`: a program other than the shell holds the terminal's foreground;
// never while `exited`.
struct TerminalStatus {
  bool busy = false;
  bool exited = false;

  friend bool operator==(const TerminalStatus&, const TerminalStatus&) = default;

  static constexpr auto json = json::record<TerminalStatus>(
      "TerminalStatus", json::field<&TerminalStatus::busy>("busy"), json::field<&TerminalStatus::exited>("exited"));
};

// What a terminal starts with besides its folder and size: the shell (the
// login shell when none), variables added to its environment, and an action
// script the shell runs first (typed in as a line that sources it).
struct TerminalLaunch {
  std::optional<std::string> action;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> shell;
};

// One viewer's feed of a terminal's events (the buffered ones after the
// sequence number it asked from, then live ones), each as its JSON item;
// none once the terminal is gone.
class TerminalFeed {
 public:
  virtual ~TerminalFeed() = default;
  virtual boost::asio::awaitable<std::optional<json::Value>> next() = 0;
};

struct LiveTerminal;

class Terminals : public std::enable_shared_from_this<Terminals> {
 public:
  static std::shared_ptr<Terminals> create();
  ~Terminals();
  // The chats terminals were bound to (closed terminals included).
  std::set<std::string> chats() const;
  // Whether any terminal is listed (exited ones count).
  bool any_open() const;
  // Whether any terminal is open, followed as it changes; closed when the
  // terminals service is dropped.
  async::WatchReceiver<bool> watch_state() const { return state_.subscribe(); }
  // Ends every terminal session.
  void shutdown();

  // The reports of the programs running in terminals bound to chats, each
  // with its chat's id; closed when the terminals service is dropped.
  async::WatchReceiver<std::vector<ChatTerminalActivity>> watch_activity() const {
    return activity_.subscribe();
  }
  // The terminals as the copy of their chats' activity state sees them.
  const std::shared_ptr<TerminalTable>& activity_table() const { return table_; }

  // Fails with "Too many open terminals (maximum 32)" when that many are
  // listed, and with "Session working directory is unavailable" for a folder
  // that is none. A failed open leaves nothing behind.
  [[nodiscard]] EngineResult<TerminalInfo> open(const std::filesystem::path& cwd, std::uint16_t cols,
                                                std::uint16_t rows, const TerminalLaunch& launch = {});
  // Binds the terminal to the chat whose work it serves.
  [[nodiscard]] EngineResult<void> associate_chat(std::string_view terminal_id, std::string_view chat_id);
  // `answers_queries`: the viewer's own terminal answers the queries the
  // programs send, so the engine must not (while it is attached).
  [[nodiscard]] EngineResult<std::unique_ptr<TerminalFeed>> subscribe_viewer(std::string_view terminal_id,
                                                                             std::optional<std::uint64_t> after_seq,
                                                                             bool answers_queries);
  // Input, at most 64 KiB ("Terminal input is too large"); "Terminal has
  // exited" once the shell is gone. A terminal takes one write at a time,
  // whole. While its program does not read, the write waits (at most 10 s)
  // for the terminal to take input without holding a thread.
  [[nodiscard]] boost::asio::awaitable<EngineResult<void>> write(std::string terminal_id, std::string bytes);
  // Input of one client, applied at most once per sequence number and only
  // past the last one applied: whether it was written.
  [[nodiscard]] boost::asio::awaitable<EngineResult<bool>> write_sequenced(std::string terminal_id,
                                                                           std::string client_id,
                                                                           std::uint64_t input_seq, std::string bytes);
  // Sizes are clamped to 2..500 columns and 1..300 rows. A failure of the
  // pseudo-terminal reads "Terminal resize failed: <reason>".
  [[nodiscard]] EngineResult<void> resize(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows);
  [[nodiscard]] EngineResult<void> close(std::string_view terminal_id);
  [[nodiscard]] EngineResult<TerminalStatus> status(std::string_view terminal_id) const;

  // Sends, per chat, the most important report of its terminals, when it
  // changed.
  void publish_activity();
  // Removes exited terminals idle for more than 30 minutes (as of `now`).
  void reap(std::chrono::steady_clock::time_point now);

 private:
  Terminals() = default;
  std::shared_ptr<LiveTerminal> find(std::string_view id) const;
  void start_reaper();
  void unlist(const std::shared_ptr<LiveTerminal>& terminal);

  mutable std::mutex mutex_;  // guards terminals_ and associations_; taken before any terminal's
  std::map<std::string, std::shared_ptr<LiveTerminal>, std::less<>> terminals_;
  std::deque<std::pair<std::string, std::string>> associations_;
  std::once_flag reaper_;
  async::WatchSender<bool> state_{false};
  async::WatchSender<std::uint64_t> opened_{0};
  async::WatchSender<std::vector<ChatTerminalActivity>> activity_{{}};
  const std::shared_ptr<TerminalTable> table_ =
      std::make_shared<TerminalTable>();
};

}  // namespace tavik::engine
