#pragma once
// The run journal: every agent event of every run, one JSON line per event in
// one append-only file per chat, so that after a restart the engine can tell
// which runs were cut off, replay a chat's latest events newest first and
// find a tool call's output long after its run ended.
//
// On disk, in "<data dir>/journals" (0700):
//   <key>.jsonl     {"seq":N,"event":{...AgentEvent...}}\n per event (0600)
//   <key>.stopped   empty; the person stopped the chat's run
//   <key>.resume    "<count> <last attempt ms>": resume attempts
//   <key>.shutdown  "<ms>": engine shutdown cut the run off
//
// A tool result's output is written redacted, as the transcript shows it: a
// command likely to print only secrets keeps only the transcript's notice.
//
// A chat's journal stays bounded: once its file passes 8 MiB (or twice what
// its last rewrite kept, when that was more) it is rewritten, keeping, with
// their numbers and in order,
//   - every line from its second newest turn end on (the latest turn whole,
//     and whatever follows its end, as recovery reads them back),
//   - of older lines, the commands' calls with their newest results, newest
//     first, while they fit in 4 MiB (the outputs a person can still open),
//   - and the newest session start and session-carrying turn end before
//     those (what resuming the harness's session reads).
// Everything else of older runs (their text, reasoning, other tools) is
// dropped: the transcripts are in the documents store. Forgetting a chat
// removes its journal and markers.
//
// Appends are cheap: lines are encoded at once into a per-chat buffer and
// written in batches, by the appending caller when a batch is due (a turn's
// end, 64 KiB, or the oldest line 100 ms old) and otherwise by the
// "journal-flush" thread one second after a chat went quiet. A failed write
// keeps its bytes and retries; only past 8 MiB waiting for one chat are
// events given up, with an error log that counts them.
//
// Every operation is a synchronous, blocking call and safe from any thread;
// the async layer runs them on its blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"
#include "store/journal_error.hpp"

namespace tavik::store {

// ---------------------------------------------------------------------------
// Files and keys
// ---------------------------------------------------------------------------

// The name stem of a chat's files. Ids made only of ASCII letters, digits and
// hyphens (every id our generator makes) are their own key. Any other id is
// spelled byte by byte, each byte outside that set as "_" and two upper-case
// hex digits ("a/b" -> "a_2Fb", "a:b" -> "a_3Ab"), so two chats never share a
// journal and no id can reach outside the journal directory. A key past 160
// bytes keeps its first 95 or so and ends in "~" and the id's SHA-256 in hex,
// so that every file name of a chat fits the file system's limit.
std::string journal_key(std::string_view chat_id);

// The chat id a key stands for; none when `key` is not a key this module
// makes (such files are not ours and are ignored).
std::optional<std::string> chat_id_of_key(std::string_view key);

// "<journal dir>/<key>.jsonl"
std::filesystem::path chat_path(const std::filesystem::path& journal_dir, std::string_view chat_id);
// "<journal dir>/<key>.shutdown"
std::filesystem::path shutdown_marker_path(const std::filesystem::path& journal_dir,
                                           std::string_view chat_id);

// One line of a chat's journal. Written as {"seq":N,"event":{...}}; read from
// that object with the keys in any order (other keys ignored) or from the
// array [seq, event].
struct JournalLine {
  std::uint64_t seq = 0;
  proto::AgentEvent event;

  friend bool operator==(const JournalLine&, const JournalLine&) = default;

  static constexpr auto json = json::record<JournalLine>("JournalLine", json::field<&JournalLine::seq>("seq"),
                                                         json::field<&JournalLine::event>("event"));
};

// The line a journal holds for `event` (without its line feed).
std::string encode_line(std::uint64_t seq, const proto::AgentEvent& event);

// Reads one line's text; none when the line is to be skipped: blank lines
// silently, malformed ones with the warning "journal: skipping malformed
// line" (`path` names the file in the log).
std::optional<JournalLine> parse_line(const std::filesystem::path& path, std::string_view text);

// ---------------------------------------------------------------------------
// Reading backwards
// ---------------------------------------------------------------------------

// A file's lines from the last to the first, read in chunks from the end so
// that only the consumed tail is ever read. Sees the file as it was at open.
class RevLines {
 public:
  // No reader when the file does not exist.
  [[nodiscard]] static JournalResult<std::optional<RevLines>> open(const std::filesystem::path& path);

  RevLines(RevLines&&) noexcept = default;
  RevLines& operator=(RevLines&&) noexcept = default;

  // The next line's bytes, newest first, without its line feed; none at the
  // end. A file ending in a line feed yields an empty line first.
  [[nodiscard]] JournalResult<std::optional<std::string>> next_line();

  // Reads the chunk before `pos()` into the front of the buffer: 64 KiB, or
  // the buffered length when that is larger, but no more than `pos()`.
  [[nodiscard]] JournalResult<void> read_previous_chunk();

  // Every byte before this offset is still unread.
  std::uint64_t pos() const noexcept { return pos_; }
  // Bytes read and not yet returned, in file order.
  std::string_view buffered() const noexcept { return buf_; }

 private:
  RevLines(int fd, std::filesystem::path path, std::uint64_t size) noexcept;

  base::UniqueFd fd_;
  std::filesystem::path path_;  // for errors
  std::uint64_t pos_ = 0;
  std::string buf_;
  bool done_ = false;
};

// One chat's journal, newest line first; undecodable, malformed and blank
// lines are skipped. An I/O error is returned once and ends the iteration.
class RevEvents {
 public:
  RevEvents() = default;  // yields nothing
  RevEvents(std::filesystem::path path, std::optional<RevLines> reader);

  // The next line, none at the end.
  [[nodiscard]] JournalResult<std::optional<JournalLine>> next();

 private:
  std::filesystem::path path_;  // for log fields only
  std::optional<RevLines> reader_;
};

// ---------------------------------------------------------------------------
// The journal
// ---------------------------------------------------------------------------

// What a tool call's result said, as far as the journal keeps it.
struct ToolResultSummary {
  std::optional<std::string> output;
  std::optional<std::int32_t> exit_code;
  bool is_error = false;

  friend bool operator==(const ToolResultSummary&, const ToolResultSummary&) = default;
};

// A journaled tool call with its newest result, if one was journaled.
struct ToolExchange {
  proto::ToolCall call;
  std::optional<ToolResultSummary> result;

  friend bool operator==(const ToolExchange&, const ToolExchange&) = default;
};

// A chat whose run engine shutdown cut off, and when.
struct ShutdownInterrupt {
  std::string chat_id;
  std::int64_t at_ms = 0;

  friend bool operator==(const ShutdownInterrupt&, const ShutdownInterrupt&) = default;
};

class RunJournal {
 public:
  // Open chat files at most. A chat whose file must be opened while this
  // many are open first writes out and closes the others (those whose writes
  // keep failing stay open). A closed chat keeps its numbering and buffers
  // its lines in memory; its file is reopened when they are due.
  static constexpr std::size_t kOpenChats = 16;
  static constexpr std::chrono::milliseconds kBatchAge{100};
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  static constexpr std::chrono::seconds kIdleDelay{1};
  // Unwritten bytes one chat may hold while its writes fail.
  static constexpr std::size_t kDropLimit = 8 * 1024 * 1024;
  // A chat file past this size is rewritten to what is still read back.
  static constexpr std::uint64_t kCompactBytes = 8 * 1024 * 1024;
  // Older commands' calls and results a rewrite keeps, newest first.
  static constexpr std::uint64_t kKeptOutputBytes = 4 * 1024 * 1024;

  // Creates "<data dir>/journals" and starts the "journal-flush" thread.
  // Failures are Io errors.
  [[nodiscard]] static JournalResult<std::shared_ptr<RunJournal>> open(const std::filesystem::path& data_dir);

  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;
  // Stops the flusher and writes everything out.
  ~RunJournal();

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // Journals one event; returns its sequence number within the chat. Fails
  // when the chat's file cannot be opened or its tail read, or when this
  // append's own flush had to give up events past the 8 MiB bound. A turn's
  // end ("done") is on disk when this returns.
  [[nodiscard]] JournalResult<std::uint64_t> append(std::string_view chat_id, const proto::AgentEvent& event);

  // Writes a chat's buffered lines now (failures are logged and retried
  // later).
  void flush(std::string_view chat_id);
  void flush_all();

  // Forgets a deleted chat: lines not yet written are dropped, its journal
  // and markers removed (failures are logged). A later append starts a new
  // journal.
  void remove_chat(std::string_view chat_id);

  // ---- Queries: each first writes out what was appended before it -------

  // The chat's lines newest first (nothing for a chat without a journal).
  [[nodiscard]] JournalResult<RevEvents> events_rev(std::string_view chat_id);

  // The "toolCall" event with this call id, with the newest "toolResult" for
  // it journaled after it; subagents' calls included. None when no call
  // carries the id.
  [[nodiscard]] JournalResult<std::optional<ToolExchange>> tool_exchange(std::string_view chat_id,
                                                                         std::string_view call_id);

  // Chats whose newest readable line is not a turn's end, by id in byte
  // order. A journal file that cannot be read is skipped with the warning
  // "journal: skipping unreadable journal"; only a failing directory listing
  // fails the call.
  [[nodiscard]] JournalResult<std::vector<std::string>> stale_sessions();

  // ---- Markers: writes never fail their caller (failures are logged);
  // ---- reads and removals treat every failure as "absent" ---------------

  void note_user_stop(std::string_view chat_id);
  bool user_stopped(std::string_view chat_id) const;
  void clear_user_stop(std::string_view chat_id);

  // Resume attempts noted at or after `window_start_ms` (a ledger without a
  // time counts whatever the window).
  std::uint32_t resume_attempts(std::string_view chat_id, std::int64_t window_start_ms) const;
  // Counts one more attempt at `now_ms`; returns the new count.
  std::uint32_t note_resume_attempt(std::string_view chat_id, std::int64_t now_ms,
                                    std::int64_t window_start_ms);
  void clear_resume_attempts(std::string_view chat_id);

  void note_shutdown_interrupt(std::string_view chat_id, std::int64_t at_ms);
  // Every shutdown marker, by chat id then time; an unreadable marker
  // counts as time 0. The markers stay; callers remove them by path.
  [[nodiscard]] JournalResult<std::vector<ShutdownInterrupt>> shutdown_interrupts() const;

  struct Shared;  // the writer's state, shared with the flusher thread

 private:
  RunJournal(std::filesystem::path dir, std::shared_ptr<Shared> shared);

  std::filesystem::path marker_path(std::string_view chat_id, std::string_view suffix) const;

  std::filesystem::path dir_;
  std::shared_ptr<Shared> shared_;
  std::thread flush_thread_;
};

}  // namespace tavik::store
