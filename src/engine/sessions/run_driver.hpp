#pragma once
// The run driver: the one task that owns an agent run of a chat. Dispatch
// records the run in the run table and spawns `drive_run`; the driver
// prepares the run, launches the harness, applies every agent event to the
// chat's transcript, the run journal and the chat's session row, keeps a
// persistent agent session parked between turns, reaps it once it idled
// too long, and finally removes the run record (only while it is still this
// run's).
//
//   co_spawn(ex, drive_run(host, std::move(start)), detached);
//
// Everything the driver needs of the sessions engine goes through
// RunDriverHost, which the sessions engine implements; the run's shared
// parts (stop signal, cancellation, turn control, queues) come in the copy
// of the run record that DriverStart carries.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/channel.hpp"
#include "async/watch.hpp"
#include "doc/schema.hpp"
#include "engine/core/error.hpp"
#include "engine/sessions/agent_mcp.hpp"
#include "engine/sessions/redispatch.hpp"
#include "engine/sessions/run_table.hpp"
#include "harness/harness.hpp"
#include "proto/agent.hpp"

namespace tavik::store {
class RunJournal;
}

namespace tavik::engine {

class HarnessRegistry;
class Uploads;

// A warm agent runtime taken for the run: the harness keeps it under `key`.
// `keep` holds what came with it (its gate hold, its MCP grant) until the
// runtime is run on or discarded.
struct WarmRuntime {
  std::string key;
  bool native_subagents_off = false;  // the setting it was prepared with
  std::optional<std::string> credential;
  std::optional<std::string> cli_identity;
  std::shared_ptr<void> keep;
};

// Generates the chat's title once the run shows its first output. Fired at
// most once; `disarm` drops it without generating. One dropped while still
// armed generates then (the run ended before any output, but the person's
// prompt still names the chat).
class TitleAfterFirstOutput {
 public:
  explicit TitleAfterFirstOutput(std::function<void()> generate) : generate_(std::move(generate)) {}
  TitleAfterFirstOutput(TitleAfterFirstOutput&& other) noexcept : generate_(std::exchange(other.generate_, {})) {}
  TitleAfterFirstOutput& operator=(TitleAfterFirstOutput&& other) noexcept {
    if (this != &other) {
      fire();
      generate_ = std::exchange(other.generate_, {});
    }
    return *this;
  }
  ~TitleAfterFirstOutput() { fire(); }

  void fire() {
    if (auto generate = std::exchange(generate_, {})) generate();
  }
  void disarm() { generate_ = {}; }
  bool armed() const { return static_cast<bool>(generate_); }

 private:
  std::function<void()> generate_;
};

// What the run driver needs of the sessions engine. Every call is short and
// takes at most one of the engine's locks; none is made while the driver
// holds one.
class RunDriverHost : public RedispatchHost {
 public:
  // --- shared state ------------------------------------------------------------
  // (`runs()` from RedispatchHost: rows, run records, publish, harness
  // sessions, rejected resumes, revivals, shutting_down, note_message.)
  virtual std::shared_ptr<store::RunJournal> journal() = 0;
  virtual std::shared_ptr<HarnessRegistry> registry() = 0;
  virtual std::string device_id() = 0;
  // The runtime's blocking pool, for harness queries and image imports.
  virtual boost::asio::any_io_executor blocking_executor() = 0;

  // --- what runs receive ---------------------------------------------------------
  // The engine's own MCP server for a run of the chat (keep the grant for
  // the run's life); none when the engine offers none yet.
  virtual std::optional<AgentMcp> tavik_mcp(std::string_view chat_id, bool side_chats_only,
                                            bool waits_on_background) = 0;

  // --- viewers -------------------------------------------------------------------
  // Whether at least one person follows the chat's transcript now.
  virtual bool has_viewer(std::string_view chat_id) = 0;
  // Bumped whenever a chat's viewers change.
  virtual async::ChangeNotifier& viewer_changes() = 0;

  // --- neighbours ------------------------------------------------------------------
  // The turn listener, when one is set: a turn of the chat starts in `cwd`.
  virtual void turn_started(const std::string& chat_id, const std::string& cwd) = 0;
  // Title generation for a completed turn, when a title generator is set.
  virtual void maybe_generate_title(const std::string& chat_id, proto::HarnessId harness) = 0;
  // Whether a message the person sent for the chat is not yet in its
  // transcript, so that the next turn continues with it: then the turn that
  // just ended is not reported as the chat's completed turn (the next one
  // will be). `pending_sent_message` gives the document's part of the
  // answer; the document host adds its own queue's.
  virtual bool continues_with_sent_message(const std::string& chat_id) = 0;
  // The chat's document among the chat documents, opened again when it was
  // closed (a parked session lets go of it between turns). Opening reads
  // the store and may wait for documents being closed, so it runs on the
  // blocking pool, never on the runtime's threads.
  virtual boost::asio::awaitable<EngineResult<std::shared_ptr<doc::SessionDoc>>> chat_doc(std::string chat_id) = 0;
  // Writes the chat's unsaved document changes to the store now, off the
  // runtime's threads; the store's refusal when they stay unsaved.
  virtual boost::asio::awaitable<EngineResult<void>> save_chat_doc(std::string chat_id) = 0;
  // Opens (or finds) a subagent's document among the chat documents.
  virtual EngineResult<std::shared_ptr<const doc::SessionDoc>> open_subagent_doc(std::string_view doc_id) = 0;
  // Where generated images are stored (none: not configured) and the folder
  // agents write them into.
  virtual std::shared_ptr<Uploads> generated_uploads() = 0;
  virtual std::filesystem::path generated_images_root() = 0;

  // --- warm start ------------------------------------------------------------------
  // Takes the chat's parked warm runtime when it was prepared for `harness`.
  virtual boost::asio::awaitable<std::optional<WarmRuntime>> take_warm(std::string chat_id,
                                                                       proto::HarnessId harness) = 0;
  // Gives a taken runtime back to the harness unused, logging `why`.
  virtual boost::asio::awaitable<void> discard_taken(std::shared_ptr<harness::Harness> harness, std::string chat_id,
                                                     WarmRuntime warm, std::string why) = 0;
};

// The inputs of one run, handed over by dispatch.
struct DriverStart {
  std::string chat_id;
  std::string message_id;  // the user message the run answers
  std::string run_id;
  proto::RunRequest request;
  std::shared_ptr<harness::Harness> harness;
  proto::HarnessId harness_id = proto::HarnessId::Codex;
  // The chat's session document; the driver lets go of it while its session
  // is parked and takes it again from the host for the next turn.
  std::shared_ptr<doc::SessionDoc> doc;
  // A copy of the run record as dispatch stored it: its shared parts (stop
  // signal, cancellation, turn control, running tools, pending inputs,
  // steer queue, routed steers and flags) are the run's own.
  RunHandle run;
  // The receiving ends of the run's channels.
  async::Receiver<harness::SteerMessage> steer_rx;
  async::Receiver<proto::AgentEvent> event_rx;
  // How the agent puts questions to the person (dispatch's input relay).
  harness::Ask ask;
  std::optional<std::string> credential;
  std::optional<Revival> revival;  // taken by dispatch for this message
  bool native_subagents_off = false;
  bool idle_start = false;           // launch an idle session, no turn
  bool resume_from_journal = false;  // the resume id came from the journal's look-up
  bool crash_retry = false;
  std::uint8_t start_attempt = 0;  // 0, 1 or 2
  std::uint64_t user_stops = 0;    // the chat's stop count when the run was registered
  // The copy of the request that allows one silent re-dispatch.
  std::optional<proto::RunRequest> retry_request;
  std::optional<TitleAfterFirstOutput> title;
};

// Drives the run to its end. Never fails: what happens is reported through
// the host, the chat's document and the journal.
boost::asio::awaitable<void> drive_run(std::shared_ptr<RunDriverHost> host, DriverStart start);

// The document's part of `continues_with_sent_message`: a pending run or
// steer command whose message the transcript does not show yet.
bool pending_sent_message(const doc::SessionDoc& doc);

}  // namespace tavik::engine
