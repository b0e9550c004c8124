#pragma once
// Bringing back the runs an earlier engine process cut off. When the engine
// stops mid-turn the chat's journal either ends without a turn end (a crash)
// or ends with the interrupted turn end an orderly shutdown writes, next to
// a "<key>.shutdown" mark. On the next start every such chat gets its cut
// turn closed, its streaming messages marked abandoned, a note saying what
// happened, an idle session row and, when the turn is recent, was not
// stopped by the person and has not been resumed too often in a row, its
// last request queued again.
//
// This module makes the decisions and does the journal's side itself; what
// belongs to the sessions engine and the chat documents (the run table,
// the transcript writes, the session rows, starting the resume) it asks of a
// `RecoveryHost`. Everything here blocks: run it during assembly or on the
// blocking pool.
//
//   auto chats = collect_stale_chats(journal);        // which chats, stamped or crashed
//   auto done = recover_stale_chats(journal, host, now_ms);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/schema.hpp"
#include "engine/core/error.hpp"
#include "engine/sessions/enums.hpp"
#include "proto/agent.hpp"
#include "store/journal_error.hpp"

namespace tavik::store {
class RunJournal;
}

namespace tavik::engine {

// How far back a cut turn is still picked up again, and how many automatic
// resumes in a row that window allows.
inline constexpr std::int64_t kPickupWindowMs = 12LL * 60 * 60 * 1000;
inline constexpr std::uint32_t kResumeAttemptLimit = 3;

// The turn end an orderly shutdown journals for each turn it cuts.
inline constexpr std::string_view kShutdownCutMessage = "Run interrupted by engine shutdown";

// A chat whose last turn was cut: stamped with the time of the cut when an
// orderly shutdown cut it, crashed otherwise.
struct StaleChat {
  std::string chat_id;
  std::optional<std::int64_t> stamp;  // ms since the Unix epoch

  bool stamped() const { return stamp.has_value(); }
  friend bool operator==(const StaleChat&, const StaleChat&) = default;
};

// The chats to recover, by id: every chat whose journal does not end with a
// turn end (crashed, even when it also has a shutdown mark), and every chat
// whose shutdown mark stands over the shutdown's own interrupted turn end
// (stamped). A mark over a turn that ended otherwise is deleted and its chat
// left alone. Fails, before changing anything, only when the journal folder
// cannot be listed.
[[nodiscard]] store::JournalResult<std::vector<StaleChat>> collect_stale_chats(store::RunJournal& journal);

// What the journal shows of the cut turn.
struct TurnFindings {
  bool reached_provider = false;  // the model produced something
  bool awaiting_answer = false;   // a question to the person was never answered
  bool no_own_events = true;      // the turn journaled nothing before it was cut

  friend bool operator==(const TurnFindings&, const TurnFindings&) = default;
};
// Reads the chat's journal newest first back to the turn end before the cut
// turn; for a stamped chat the shutdown's own turn end is passed over. A
// journal that cannot be read gives no findings.
TurnFindings scan_cut_turn(store::RunJournal& journal, std::string_view chat_id, bool stamped);

// The person's newest message: its entry id and the text of its first text
// part. None without a user entry or when that entry has no text part.
struct LastUserMessage {
  std::string id;
  std::string text;
  friend bool operator==(const LastUserMessage&, const LastUserMessage&) = default;
};
std::optional<LastUserMessage> last_user_message(std::span<const doc::SessionMessageEntry> entries);

// Whether the cut turn is recent enough to pick up: for a stamped chat the
// cut itself, for a crashed one the newest streaming entry (else the newest
// entry when it is the person's) must be less than the window old.
bool pickup_window_open(std::span<const doc::SessionMessageEntry> entries, std::optional<std::int64_t> stamp,
                        std::int64_t now_ms);

// Whether the agent had shown work after the person's message `user_id`: an
// assistant entry after it holding a tool, question or error part, or a text
// or reasoning part that is not blank.
bool shown_work_after(std::span<const doc::SessionMessageEntry> entries, std::string_view user_id);

// The text the transcript and the closing turn end carry for a pickup.
std::string pickup_note(Pickup pickup, std::uint32_t attempts);

// The request text wrapped for a resumed turn whose first try had already
// shown work, so the agent checks before repeating it.
std::string resume_wrapper(std::string_view request);

// Everything one chat's pickup is decided on.
struct PickupFacts {
  std::optional<LastUserMessage> last_user;
  bool has_request = false;  // a run configuration to resume with was found
  proto::HarnessId harness = proto::HarnessId::Codex;  // the harness that would run it
  bool window_open = false;
  bool user_stopped = false;
  bool stamped = false;
  TurnFindings turn;
  std::uint32_t attempts = 0;  // automatic resumes in a row within the window
};
Pickup decide_pickup(const PickupFacts& facts);

// A resume to start once the chat is recovered.
struct ResumeOrder {
  std::string chat_id;
  std::string message_id;  // the person's interrupted message
  proto::RunRequest request;  // its text as prompt, no resume id, no attachments
  proto::HarnessId harness = proto::HarnessId::Codex;
  std::uint32_t attempt = 0;  // this resume's number in a row
  std::optional<std::string> revival_text;  // sent in place of the request text when set
};

// The run to resume a chat with: its request and the harness that runs it.
struct ResumeConfig {
  proto::RunRequest request;
  proto::HarnessId harness = proto::HarnessId::Codex;
};

// What recovery asks of the sessions engine and the chat documents. Every
// call comes from the recovering thread, one at a time.
class RecoveryHost {
 public:
  virtual ~RecoveryHost() = default;

  // The chat has a run started since this engine came up: leave it alone.
  virtual bool has_run(std::string_view chat_id) = 0;
  // The chat's document; an error stops the recovery.
  virtual EngineResult<std::shared_ptr<doc::SessionDoc>> open_chat(std::string_view chat_id) = 0;
  // Remembers the chat's agent session found in its journal, so that a
  // resumed run continues it.
  virtual void remember_harness_session(std::string_view chat_id) = 0;
  // The run configuration to resume the chat with, the person's message
  // text given; none when nothing says how the chat runs.
  virtual std::optional<ResumeConfig> resume_config(std::string_view chat_id, std::string_view text) = 0;
  // Journals the turn end and hands it to the chat's subscribers.
  virtual void publish(std::string_view chat_id, const proto::AgentEvent& event) = 0;
  // Marks every still-streaming message of the chat abandoned with `note`;
  // how many were marked.
  virtual EngineResult<std::size_t> mark_abandoned_streams(std::string_view chat_id, std::string_view note) = 0;
  // Writes `note` as the failure under the person's message `entry_id`.
  virtual EngineResult<void> note_turn_failure(std::string_view chat_id, std::string_view entry_id,
                                               std::string_view note) = 0;
  // Writes the chat's document to the store now; the store's refusal stops
  // the recovery.
  virtual EngineResult<void> save_chat(std::string_view chat_id) = 0;
  // The session row: idle, its last turn interrupted at `now_ms`.
  virtual void set_idle_interrupted(std::string_view chat_id, std::int64_t now_ms) = 0;
  // Stores the revival, marks the chat reviving and starts the resume.
  virtual void start_resume(ResumeOrder order) = 0;
};

// What recovery did with one chat.
struct RecoveredChat {
  std::string chat_id;
  bool stamped = false;
  Pickup pickup = Pickup::Skip;
  std::uint32_t attempts = 0;  // before this recovery's resume, if any
  bool reached_provider = false;
  std::size_t abandoned = 0;  // streaming messages marked abandoned
  bool failure_noted = false;

  friend bool operator==(const RecoveredChat&, const RecoveredChat&) = default;
};

// Recovers every stale chat in id order and returns those handled (a chat
// with a run of this engine is skipped and not listed). Errors: "journal:
// ..." when the journal folder cannot be listed (nothing changed), the
// host's error when a document cannot be opened or written (the chats before
// stay handled; the rest wait for the next start).
[[nodiscard]] EngineResult<std::vector<RecoveredChat>> recover_stale_chats(store::RunJournal& journal,
                                                                           RecoveryHost& host,
                                                                           std::int64_t now_ms);

}  // namespace tavik::engine
