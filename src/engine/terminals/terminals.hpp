#pragma once
// The person's terminal sessions. This engine opens none yet: opening one
// answers "OpenTerminal is not available in this engine yet", and every
// operation on a terminal id answers "Terminal not found", which is the
// truth while none is open.
//
//   auto term = TAVIK_TRY(terminals->open(folder, 80, 24));
//   TAVIK_TRY(terminals->associate_chat(term.id, chat_id));
//   TAVIK_TRY(terminals->write(term.id, "ls\n"));

#include <boost/asio/awaitable.hpp>

#include <cstddef>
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

// What a terminal starts with besides its folder and size: a command to run
// in place of an interactive shell, and variables added to its environment.
struct TerminalLaunch {
  std::optional<std::string> command;
  std::vector<std::pair<std::string, std::string>> env;
};

// One viewer's feed of a terminal's events (the buffered ones after the
// sequence number it asked from, then live ones), each as its JSON item;
// none once the terminal is gone.
class TerminalFeed {
 public:
  virtual ~TerminalFeed() = default;
  virtual boost::asio::awaitable<std::optional<json::Value>> next() = 0;
};

class Terminals {
 public:
  static std::shared_ptr<Terminals> create();
  // The chats that own terminal sessions.
  std::set<std::string> chats() const { return {}; }
  bool any_open() const { return false; }
  // Whether any terminal is open, followed as it changes; closed when the
  // terminals service is dropped.
  async::WatchReceiver<bool> watch_state() const { return state_.subscribe(); }
  // Ends every terminal session.
  void shutdown() {}

  // The reports of the programs running in terminals bound to chats, each
  // with its chat's id; closed when the terminals service is dropped.
  async::WatchReceiver<std::vector<ChatTerminalActivity>> watch_activity() const {
    return activity_.subscribe();
  }
  // The terminals as the copy of their chats' activity state sees them.
  const std::shared_ptr<TerminalTable>& activity_table() const { return table_; }

  // Fails with "Too many open terminals (maximum 32)" when that many are open.
  [[nodiscard]] EngineResult<TerminalInfo> open(const std::filesystem::path& cwd, std::uint16_t cols,
                                                std::uint16_t rows, const TerminalLaunch& launch = {});
  // Binds the terminal to the chat whose work it serves.
  [[nodiscard]] EngineResult<void> associate_chat(std::string_view terminal_id, std::string_view chat_id);
  // `answer_host_queries`: this viewer wants the terminal to answer its
  // programs' host queries itself.
  [[nodiscard]] EngineResult<std::unique_ptr<TerminalFeed>> subscribe_viewer(std::string_view terminal_id,
                                                                             std::optional<std::uint64_t> after_seq,
                                                                             bool answer_host_queries);
  [[nodiscard]] EngineResult<void> write(std::string_view terminal_id, std::string_view bytes);
  // Input of one client, applied in the order of its sequence numbers.
  [[nodiscard]] EngineResult<void> write_sequenced(std::string_view terminal_id, std::string_view client_id,
                                                   std::uint64_t input_seq, std::string_view bytes);
  // A failure of the pseudo-terminal reads "Terminal resize failed: <reason>".
  [[nodiscard]] EngineResult<void> resize(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows);
  [[nodiscard]] EngineResult<void> close(std::string_view terminal_id);
  [[nodiscard]] EngineResult<TerminalStatus> status(std::string_view terminal_id) const;

 private:
  Terminals() = default;
  // Sends the reports of the terminals bound to chats: none while no
  // terminal is open.
  void publish_activity();

  async::WatchSender<bool> state_{false};
  async::WatchSender<std::vector<ChatTerminalActivity>> activity_{{}};
  const std::shared_ptr<TerminalTable> table_ =
      std::make_shared<TerminalTable>();
};

}  // namespace tavik::engine
