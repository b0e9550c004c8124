#pragma once
// The run journal: every agent event of every run, one JSON line per event in
// a file per chat under the profile's "journals" folder, written by a flusher
// thread named "journal-flush". What the engine asks of it today: start and
// stop the flusher, note a turn the person stopped, flush, and find a tool
// exchange. Nothing journals events yet, so there is never a buffered line
// nor a recorded exchange.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/run_journal_error.hpp"

namespace tavik::engine {

// One recorded tool call and its result.
struct ToolExchange {
  bool is_command = false;  // a shell command, as opposed to another tool
  std::string command;
  // None: no result yet. An empty text: finished without output.
  std::optional<std::string> output;
  std::optional<std::int32_t> exit_code;
};

class RunJournal {
 public:
  // Runs the journal on `dir` (which must exist) with its flusher thread.
  static std::expected<std::shared_ptr<RunJournal>, JournalError> start(const std::filesystem::path& dir);
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;
  // Stops the flusher after a last flush.
  ~RunJournal();

  const std::filesystem::path& dir() const { return dir_; }

  // Journals that the chat's current turn was stopped by the person: the
  // marker file "<chat key>.stopped" beside the chat's journal.
  std::expected<void, JournalError> note_user_stop(std::string_view chat_id);
  // Every buffered line reaches its file before this returns.
  void flush_all();
  // The exchange of `tool_id` in the journal of `chat_id`; none when this
  // device holds no such exchange.
  std::expected<std::optional<ToolExchange>, JournalError> tool_exchange(std::string_view chat_id,
                                                                         std::string_view tool_id);

  // The stem of a chat's journal files: every character other than an ASCII
  // letter, digit or hyphen becomes "_", and an id that needed that gets a
  // hash suffix so two chats never share a file.
  static std::string chat_key(std::string_view chat_id);

 private:
  explicit RunJournal(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void flusher();

  std::filesystem::path dir_;
  std::mutex mutex_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavik::engine
