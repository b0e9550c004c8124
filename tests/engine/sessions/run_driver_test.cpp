/*
 * Runs real driver coroutines against a real journal, run table and chat document, and checks what
 * they leave behind there. A fixture builds these parts anew for a round, records a run the way
 * dispatch would, spawns the driver on a runtime with its own threads, and then polls until the
 * run table, journal or captured log shows the expected state. Calls that leave the driver land in
 * a recording host, while a wrapper around the mock harness supplies launch errors, scripted
 * streams and restricted modes. The test thread and the driver share those records, so they sit
 * behind mutexes or atomics, and environment variables must be set before the runtime exists.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/id.hpp"
#include "doc/schema.hpp"
#include "engine/core/runtime.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/harness/registry.hpp"
#include "engine/sessions/run_driver.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/prompt_commands.hpp"
#include "store/run_journal.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/transcript_parts.hpp"

namespace tavik::engine {
namespace {

using tavik::testing::eventually;

using namespace std::chrono_literals;
using Event = proto::AgentEvent;
using proto::DoneStatus;
using proto::SessionStatus;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The chat the fixture's runs belong to; `TestHost::chat_doc` answers any other id with an error.
constexpr std::string_view kChat = "chat-1";

// What the driver asked the sessions engine to dispatch again.
struct Dispatched {
  std::string chat_id;
  proto::RunRequest request;
  std::optional<std::string> message_id;
  bool crash_retry = false;
  std::uint8_t start_attempt = 0;
  // Stays empty for a dispatch through the document host, since that call carries no stop count.
  std::optional<std::uint64_t> stops;
  bool populated = false;  // through the document host
};

// The sessions engine as the driver sees it: a real run table publishing
// into a real journal, the real harness registry, and a record of the calls
// that leave the driver.
class TestHost : public RunDriverHost {
 public:
  // `journal_` is declared before `table_`, so it is already set when the table's hooks are built
  // from it. The parameter has been moved from by then, which is why the hooks take the member.
  TestHost(std::shared_ptr<store::RunJournal> journal, std::shared_ptr<HarnessRegistry> registry,
           boost::asio::any_io_executor blocking, std::shared_ptr<doc::SessionDoc> doc)
      : journal_(std::move(journal)),
        registry_(std::move(registry)),
        blocking_(std::move(blocking)),
        doc_(std::move(doc)),
        table_("dev-1", row_hooks(journal_), HarnessSessionLinks{journal_, {}}) {}

  // Shutdown marks go to the journal, as the engine notes them.
  static SessionRowHooks row_hooks(std::shared_ptr<store::RunJournal> journal) {
    SessionRowHooks hooks;
    // The lambda holds its own reference to the journal, so the journal lives at least as long as
    // the table's hooks do.
    hooks.note_shutdown_interrupt = [journal](std::string_view chat, std::int64_t at) {
      journal->note_shutdown_interrupt(chat, at);
    };
    return hooks;
  }

  RunTable& runs() override { return table_; }
  boost::asio::awaitable<EngineResult<std::string>> dispatch_with(std::string chat_id, proto::HarnessId,
                                                                  proto::RunRequest request,
                                                                  std::optional<std::string> message_id,
                                                                  bool crash_retry, std::uint8_t start_attempt,
                                                                  std::optional<std::uint64_t> stops) override {
    // Recorded before the failure check, so a refused dispatch counts as an attempt too; the
    // re-dispatch tests count on that to tell a failed steer from one that was not tried.
    record({chat_id, std::move(request), std::move(message_id), crash_retry, start_attempt, stops, false});
    if (dispatch_fails) co_return std::unexpected(EngineError::other("harness binary not found: Mock"));
    co_return std::string("next-run");
  }
  boost::asio::awaitable<EngineResult<std::string>> dispatch_populated(std::string chat_id, proto::HarnessId,
                                                                       proto::RunRequest request,
                                                                       std::string message_id) override {
    // This path has no crash flag, attempt or stop count, so the record gets false, 0 and none;
    // `populated` tells the two dispatch routes apart.
    record({chat_id, std::move(request), std::move(message_id), false, 0, std::nullopt, true});
    if (dispatch_fails) co_return std::unexpected(EngineError::other("doc: closed"));
    co_return std::string("next-run");
  }

  std::shared_ptr<store::RunJournal> journal() override { return journal_; }
  std::shared_ptr<HarnessRegistry> registry() override { return registry_; }
  std::string device_id() override { return "dev-1"; }
  boost::asio::any_io_executor blocking_executor() override { return blocking_; }
  std::optional<AgentMcp> tavik_mcp(std::string_view, bool, bool) override { return std::nullopt; }
  bool has_viewer(std::string_view) override { return false; }
  async::ChangeNotifier& viewer_changes() override { return viewers_; }
  // Keeps one directory per call, so a test can check both the value and how often a turn was
  // announced.
  void turn_started(const std::string&, const std::string& cwd) override {
    std::lock_guard lock(mutex_);
    turn_cwds_.push_back(cwd);
  }
  void maybe_generate_title(const std::string&, proto::HarnessId) override { ++titles_for_completed; }
  // Asks the real document instead of returning a fixed answer: a test steers it by queueing a
  // command in the document before the run starts.
  bool continues_with_sent_message(const std::string&) override { return pending_sent_message(*doc_); }
  boost::asio::awaitable<EngineResult<std::shared_ptr<doc::SessionDoc>>> chat_doc(std::string chat_id) override {
    // Counted before the id is checked, so a refused request shows up in the count as well.
    ++chat_docs_taken;
    if (chat_id != kChat) co_return std::unexpected(EngineError::other("no such chat"));
    co_return doc_;
  }
  // A save notes what the store would hold beside the journal as it is.
  boost::asio::awaitable<EngineResult<void>> save_chat_doc(std::string) override {
    // The transcript is copied first and the journal read after it, so an end of turn found
    // missing from the journal was also missing when the entries were taken.
    Save save{doc_->read_entries(), 0};
    // Brings appended events to where the reader below finds them; without it the count could miss
    // an end that is only buffered.
    journal_->flush(kChat);
    // When the journal can't be read the count stays 0, the same as for a turn that has not ended.
    if (auto rev = journal_->events_rev(kChat))
      for (;;) {
        // Both a read error and the end of the journal stop the count.
        auto line = rev->next();
        if (!line || !*line) break;
        if (std::holds_alternative<Event::Done>((*line)->event.value)) ++save.journaled_ends;
      }
    // Locked just for the push, after the document and journal work, so a test polling the records
    // does not wait for file reads.
    std::lock_guard lock(mutex_);
    saves_.push_back(std::move(save));
    co_return EngineResult<void>{};
  }
  EngineResult<std::shared_ptr<const doc::SessionDoc>> open_subagent_doc(std::string_view) override {
    // A run here that tried to open a subagent's document would get this error instead of a
    // document.
    return std::unexpected(EngineError::other("no subagent documents here"));
  }
  std::shared_ptr<Uploads> generated_uploads() override { return uploads; }
  std::filesystem::path generated_images_root() override { return {}; }
  boost::asio::awaitable<std::optional<WarmRuntime>> take_warm(std::string, proto::HarnessId) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> discard_taken(std::shared_ptr<harness::Harness>, std::string, WarmRuntime,
                                             std::string) override {
    co_return;
  }

  // Hands out a copy made under the lock, because the driver may append from a runtime thread
  // while the test is still looking at the result.
  std::vector<Dispatched> dispatched() const {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }
  std::vector<std::string> turn_cwds() const {
    std::lock_guard lock(mutex_);
    return turn_cwds_;
  }

  // Makes both dispatch calls fail, each with its own message; the attempt is still recorded.
  std::atomic<bool> dispatch_fails{false};
  std::atomic<int> titles_for_completed{0};
  std::atomic<int> chat_docs_taken{0};  // the driver took the chat's document again
  struct Save {
    std::vector<doc::SessionMessageEntry> entries;
    std::size_t journaled_ends = 0;
  };
  std::vector<Save> saves_made() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  std::shared_ptr<Uploads> uploads;  // set before the run starts

 private:
  // Takes the lock itself, so a caller must not already hold `mutex_`, which is not recursive.
  void record(Dispatched d) {
    std::lock_guard lock(mutex_);
    dispatched_.push_back(std::move(d));
  }

  std::shared_ptr<store::RunJournal> journal_;
  std::shared_ptr<HarnessRegistry> registry_;
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<doc::SessionDoc> doc_;
  // Must stay below `journal_`: members are initialised in declaration order and the table's hooks
  // are made from the journal.
  RunTable table_;
  async::ChangeNotifier viewers_;
  mutable std::mutex mutex_;  // guards the records below
  std::vector<Dispatched> dispatched_;
  std::vector<std::string> turn_cwds_;
  std::vector<Save> saves_;
};

// The mock harness with a few answers replaced, for what the mock itself
// never does: fail to launch, offer only full access, or die at once.
class AlteredMock : public harness::Harness {
 public:
  explicit AlteredMock(std::shared_ptr<harness::Harness> inner) : inner_(std::move(inner)) {}

  // Wins over `stream` when both are set: `run` returns the error before it makes a channel.
  std::optional<harness::HarnessError> launch_error;
  // Replaces the whole list of the inner mock rather than narrowing it.
  std::optional<std::vector<proto::AccessMode>> only_modes;
  // Launches a stream of exactly these items; kept open for `feed` when
  // `keep_open` is set.
  std::optional<std::vector<harness::RunItem>> stream;
  // Without it the sender dies with the `run` coroutine, so the driver reads the listed items and
  // then the end of the stream.
  bool keep_open = false;
  // When set, the expected children in place of the mock's.
  std::optional<std::vector<std::string>> children;
  // Counts calls to `run`, failed ones included, so 0 proves that the driver refused before it
  // reached the harness.
  std::atomic<int> launches{0};

  // One more item on the open stream; false before the launch or once the
  // driver dropped the stream.
  bool feed(harness::RunItem item) {
    std::lock_guard lock(mutex_);
    // Does not wait: any result other than Sent, and an absent sender, come back as false, so
    // tests assert on the return value instead of losing an item unnoticed.
    return open_ && open_->try_send(item) == async::TrySend::Sent;
  }
  bool stream_open() {
    std::lock_guard lock(mutex_);
    return open_.has_value();
  }

  proto::HarnessId id() const override { return inner_->id(); }
  std::string name() const override { return inner_->name(); }
  bool supports_steering() const override { return inner_->supports_steering(); }
  proto::SteeringMode steering_mode() const override { return inner_->steering_mode(); }
  std::vector<proto::ReasoningLevel> reasoning_levels() const override { return inner_->reasoning_levels(); }
  bool installed() const override { return true; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  bool skips_turn_quiesce() const override { return inner_->skips_turn_quiesce(); }
  harness::HarnessTraits traits() const override {
    auto traits = inner_->traits();
    // The other traits remain the mock's; warm start is switched off, in line with the host, which
    // has no warm runtime to hand over.
    traits.supports_warm_start = false;
    return traits;
  }
  std::vector<std::string> expected_children() const override {
    // An empty list set by a test still counts as set and replaces the mock's, because the
    // optional is tested and not its contents.
    return children ? *children : inner_->expected_children();
  }
  bool stops_turn_in_place() const override { return inner_->stops_turn_in_place(); }
  bool steer_stops_tool() const override { return inner_->steer_stops_tool(); }
  bool reconfigures_in_place(const proto::RunRequest& a, const proto::RunRequest& b) const override {
    return inner_->reconfigures_in_place(a, b);
  }
  bool same_runtime(const proto::RunRequest& a, const proto::RunRequest& b) const override {
    return inner_->same_runtime(a, b);
  }
  std::vector<proto::AccessMode> access_modes() const override {
    return only_modes ? *only_modes : inner_->access_modes();
  }
  bool supports_plan() const override { return inner_->supports_plan(); }
  bool supports_native_fork() const override { return false; }
  harness::Task<harness::HarnessResult<std::vector<proto::Model>>> models() override { return inner_->models(); }
  std::optional<std::string> model_discovery_context() const override { return std::nullopt; }
  std::vector<proto::Model> static_models() const override { return {}; }
  harness::Task<harness::HarnessResult<harness::RunEvents>> run_title(proto::RunRequest r,
                                                                      harness::RunContext c) override {
    return inner_->run_title(std::move(r), std::move(c));
  }
  harness::Task<harness::HarnessResult<harness::RunEvents>> run(proto::RunRequest r,
                                                                harness::RunContext c) override {
    // Comes before the checks for an error or a scripted stream, so a launch that fails is counted
    // like one that works.
    ++launches;
    if (launch_error) co_return std::unexpected(*launch_error);
    if (stream) {
      // The items are sent before the receiver is handed back, so nobody reads meanwhile: a
      // scripted list must fit into `kRunEventsCapacity`, or the send would wait with no reader to
      // make room.
      auto channel = async::make_channel<harness::RunItem>(harness::kRunEventsCapacity);
      for (auto item : *stream) {
        const bool sent = co_await channel.first.send(std::move(item));
        if (!sent) break;
      }
      if (keep_open) {
        {
          // The inner block releases the mutex before the next `co_await`; a coroutine may resume
          // on another thread, and a `std::mutex` has to be unlocked by the thread that locked it.
          // `open_` is set before the driver receives the stream, so `stream_open()` can be true
          // slightly before the turn is live.
          std::lock_guard lock(mutex_);
          open_.emplace(std::move(channel.first));
        }
        // Like a harness, the stream ends once the run is cancelled.
        auto ex = co_await boost::asio::this_coro::executor;
        // Waiting for the stop happens in a coroutine of its own, since `run` has to return the
        // receiver now for the driver to start reading.
        boost::asio::co_spawn(ex, close_on_stop(this, c.stop), boost::asio::detached);
      }
      // If the sender was not moved into `open_`, it is destroyed with this coroutine and the
      // stream ends after the queued items.
      co_return std::move(channel.second);
    }
    auto inner = co_await inner_->run(std::move(r), std::move(c));
    co_return inner;
  }

 private:
  static boost::asio::awaitable<void> close_on_stop(AlteredMock* self, std::shared_ptr<harness::OnceSignal> stop) {
    co_await stop->wait();
    std::lock_guard lock(self->mutex_);
    // Drops the sender, which ends the stream for the driver; from here on `feed` returns false
    // and `stream_open` is false.
    self->open_.reset();
    co_return;
  }

  std::shared_ptr<harness::Harness> inner_;
  std::mutex mutex_;  // guards open_
  std::optional<async::Sender<harness::RunItem>> open_;
};

// Leaves the other fields at their defaults, so the request has no working directory, model or
// session to resume unless a test sets them.
proto::RunRequest asking(std::string prompt, std::optional<proto::AccessMode> access = std::nullopt) {
  proto::RunRequest request;
  request.prompt = std::move(prompt);
  request.access = access;
  return request;
}

// The defaults describe an ordinary first run of a request, and tests name just the fields in
// which their case differs.
struct Launch {
  proto::RunRequest request = {};
  bool resume_from_journal = false;
  bool crash_retry = false;
  std::uint8_t start_attempt = 0;
  // Comes back as `stops` on a retry's dispatch, which is how a test sees that the count was
  // carried through.
  std::uint64_t user_stops = 0;
  // Decides whether the driver gets its second copy of the request in `retry_request`.
  bool keep_retry_copy = true;
  // Runs before the record is put into the table and copied for the driver, so both see the
  // change; a test can use it to signal a stop that is already there when the driver begins.
  std::function<void(RunHandle&)> before = {};  // adjusts the record before the driver starts
};

// Holds one round: a runtime, a journal, a document, a host and two harnesses. Table tests call
// `SetUp` and `TearDown` again for each case. A second `TearDown` in a row does no harm, as it
// resets pointers that are already empty.
class RunDriverTest : public ::testing::Test {
 protected:
  // Replaces the whole round, so events, rows and host counters of an earlier case do not carry
  // over. `titles_fired_` is not part of that: a test that compares it across rounds sets it back
  // itself.
  void SetUp() override {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    // Each round (a table's case) gets a journal of its own.
    auto journal = store::RunJournal::open(tmp_.path() / ("data-" + std::to_string(++round_)));
    ASSERT_TRUE(journal) << journal.error().display();
    journal_ = *journal;
    auto doc = doc::SessionDoc::init(kChat);
    ASSERT_TRUE(doc) << doc.error().display();
    doc_ = *doc;
    registry_ = std::make_shared<HarnessRegistry>();
    // Needs the runtime, journal, document and registry to exist, and brings a fresh run table
    // along with empty call records.
    host_ = std::make_shared<TestHost>(journal_, registry_, runtime_->blocking_executor(), doc_);
    mock_ = harness::mock::make_mock_harness();
    // Wraps the same mock instance, so what it doesn't override is answered by `mock_`.
    altered_ = std::make_shared<AlteredMock>(mock_);
  }

  void TearDown() override {
    // Ends the mock's sessions (and their children) before the runtime goes.
    altered_.reset();
    mock_.reset();
    runtime_.reset();
  }

  RunTable& table() { return host_->runs(); }

  // Records the run as dispatch does and starts its driver; the record's
  // copy kept here holds no channel ends, so the run's channels close with
  // the run.
  RunHandle start(std::shared_ptr<harness::Harness> harness, Launch launch = {}) {
    // Returned at the end as the test's view of the run, after copies went to the table and to the
    // driver.
    RunHandle handle;
    handle.run_id = base::new_id();
    handle.request = launch.request;
    handle.harness = harness;
    handle.harness_id = proto::HarnessId::Mock;
    handle.steerable = harness->supports_steering();
    auto [steer_tx, steer_rx] = async::make_channel<harness::SteerMessage>(32);
    auto [event_tx, event_rx] = async::make_channel<Event>(async::kUnbounded);
    handle.steer_tx = std::move(steer_tx);
    handle.event_tx = std::move(event_tx);
    // Last moment to change the record: the copies below are made from what this leaves.
    if (launch.before) launch.before(handle);
    // Entered before the driver is spawned, so `run_ended()` can't take a run that was not
    // recorded yet for one that is over.
    table().insert(std::string(kChat), handle);
    // Re-dispatching a steer that has no request of its own falls back on this one.
    table().set_last_request(kChat, launch.request);
    // The row says Working from the start, so a later Idle or Errored in a test comes from the
    // driver.
    table().set_status_with_completion(std::string(kChat), SessionStatus::Working, true);

    DriverStart s;
    s.chat_id = std::string(kChat);
    s.message_id = "msg-user";
    s.run_id = handle.run_id;
    s.request = launch.request;
    s.harness = harness;
    s.harness_id = proto::HarnessId::Mock;
    s.doc = doc_;
    // This copy still holds the senders, as does the one in the table.
    s.run = handle;
    s.steer_rx = std::move(steer_rx);
    s.event_rx = std::move(event_rx);
    s.resume_from_journal = launch.resume_from_journal;
    s.crash_retry = launch.crash_retry;
    s.start_attempt = launch.start_attempt;
    s.user_stops = launch.user_stops;
    if (launch.keep_retry_copy) s.retry_request = launch.request;
    // Counts the title callback handed to the driver, apart from the host's
    // `titles_for_completed`, which counts `maybe_generate_title`.
    s.title.emplace([this] { ++titles_fired_; });
    boost::asio::co_spawn(runtime_->executor(), drive_run(host_, std::move(s)), boost::asio::detached);

    // Only the senders are cleared. The returned handle still shares the stop signal, steer queue,
    // cancel signal and turn control with the driver, and tests act on the run through them.
    handle.steer_tx = {};
    handle.event_tx = {};
    return handle;
  }

  bool run_ended() {
    // Polls the table and gives false if the run is still there when the wait runs out, so callers
    // assert on it before they read results.
    return eventually([this] { return !table().has_run(kChat); });
  }
  // Throws when the chat has no row, which fails the test at the point of use.
  proto::Session row() { return table().session(kChat).value(); }

  // The chat's journaled events, oldest first.
  std::vector<Event> journaled() {
    // The driver's latest appends may still be buffered; flushing first lets the reader see them.
    journal_->flush(kChat);
    auto rev = journal_->events_rev(kChat);
    EXPECT_TRUE(rev);
    std::vector<Event> out;
    while (rev) {
      auto line = rev->next();
      if (!line || !*line) break;
      // The reader goes from newest to oldest, so each event is put in front of those read before:
      // for events 1, 2, 3 it yields 3, 2, 1 and the result is 1, 2, 3.
      out.insert(out.begin(), (*line)->event);
    }
    return out;
  }
  // More than one element means that more than one turn ended, so the tests check the size as well
  // as the status.
  std::vector<Event::Done> dones() {
    std::vector<Event::Done> out;
    for (const auto& e : journaled())
      if (const auto* d = std::get_if<Event::Done>(&e.value)) out.push_back(*d);
    return out;
  }
  // Keeps the document's order, and so lets a test tell a first answer from a later one by index.
  std::vector<doc::SessionMessageEntry> assistant_entries() {
    std::vector<doc::SessionMessageEntry> out;
    for (auto& e : doc_->read_entries())
      if (e.role == doc::MessageRole::Assistant) out.push_back(std::move(e));
    return out;
  }

  // Declared first and therefore destroyed last: the journal and the document are gone before the
  // directory under them is removed.
  TempDir tmp_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<store::RunJournal> journal_;
  std::shared_ptr<doc::SessionDoc> doc_;
  std::shared_ptr<HarnessRegistry> registry_;
  std::shared_ptr<TestHost> host_;
  std::shared_ptr<harness::Harness> mock_;
  std::shared_ptr<AlteredMock> altered_;
  // Raised on a runtime thread and read by the test thread.
  std::atomic<int> titles_fired_{0};
  int round_ = 0;
};

// Joins text parts without a separator, so text split by a tool call compares equal to the same
// text streamed in one piece; tool and error parts add nothing.
std::string all_text(const doc::SessionMessageEntry& entry) {
  std::string out;
  for (const auto& part : entry.parts)
    if (const auto* text = std::get_if<doc::MessagePart::Text>(&part.value)) out += text->text;
  return out;
}

// Empty when the message shows no error, so comparing with a one-element list also rules out a
// second error.
std::vector<std::string> errors_of(const doc::SessionMessageEntry& entry) {
  std::vector<std::string> out;
  for (const auto& part : entry.parts)
    if (const auto* error = std::get_if<doc::MessagePart::Error>(&part.value)) out.push_back(error->message);
  return out;
}

// Leaves `status` at its default, which counts as not yet handled. The message id is what
// `pending_sent_message` looks for in the transcript.
doc::SessionCommandEntry pending_run_command(std::string message_id) {
  doc::SessionCommandEntry command;
  command.id = base::new_id();
  command.payload.value = doc::SessionCommandPayload::Run{proto::RunRequest{}, std::move(message_id)};
  command.issued_by = "dev-2";
  command.issued_at = base::now_ms();
  return command;
}

// Has no parts: its id alone makes a queued command with the same message id count as shown.
doc::SessionMessageEntry user_entry(std::string id) {
  doc::SessionMessageEntry entry;
  entry.id = std::move(id);
  entry.role = doc::MessageRole::User;
  entry.created_at = base::now_ms();
  entry.device_id = "dev-2";
  entry.status = doc::MessageStatus::Complete;
  return entry;
}

// --- a whole turn -----------------------------------------------------------------------

TEST_F(RunDriverTest, ATurnStreamsIntoTheTranscriptAndIsReportedCompletedOnce) {
  // A message the person sent that the transcript does not show yet means
  // the next turn answers it: only that turn is reported completed.
  struct Case {
    bool sent_message_waits;
    bool want_completed_turn;
  };
  // The flags are opposites: nothing waiting means the turn is reported completed, and a waiting
  // message means it is not.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.sent_message_waits);
    SetUp();
    // Belongs to the fixture and not to the host, so it would still hold the first case's 1 and
    // spoil the check further down.
    titles_fired_ = 0;
    if (c.sent_message_waits) {
      // No transcript entry has the id msg-next, so the host's check reports a message still
      // waiting when the turn ends.
      ASSERT_TRUE(doc_->queue_command(pending_run_command("msg-next")));
    }
    proto::RunRequest request;
    request.prompt = "hello";
    request.cwd = tmp_.path().string();
    auto run = start(mock_, {.request = request});
    ASSERT_TRUE(run_ended());

    auto entries = assistant_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, doc::MessageStatus::Complete);
    EXPECT_NE(all_text(entries[0]), "");
    EXPECT_EQ(entries[0].device_id, "dev-1");

    auto ends = dones();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, DoneStatus::Completed);
    // The transcript showing the turn complete was saved before the journal
    // ended the turn.
    const auto saves = host_->saves_made();
    ASSERT_FALSE(saves.empty());
    // Taken at the last save: no Done was in the journal yet, while the entries saved then already
    // showed the message complete. A Done journaled first would make this 1.
    EXPECT_EQ(saves.back().journaled_ends, 0u);
    ASSERT_FALSE(saves.back().entries.empty());
    EXPECT_EQ(saves.back().entries.back().status, doc::MessageStatus::Complete);

    auto session = row();
    EXPECT_EQ(session.status, SessionStatus::Idle);
    ASSERT_TRUE(session.last_turn_outcome);
    EXPECT_EQ(session.last_turn_outcome->status, DoneStatus::Completed);
    if (c.want_completed_turn) {
      // Names the assistant message that ended the turn, not the user message or the run.
      EXPECT_EQ(session.last_completed_turn, entries[0].id);
    } else {
      // The outcome is still Completed here; what is held back is the report of a completed turn.
      EXPECT_FALSE(session.last_completed_turn);
    }

    // The test's copy of the record shares this counter and the flag below with the driver, so
    // they show the state after the run.
    EXPECT_EQ(run.tools_running->count(), 0u);
    EXPECT_FALSE(run.live_turn->load());
    EXPECT_EQ(titles_fired_.load(), 1);
    // Asked for in both cases, so a waiting message does not hold back the title.
    EXPECT_EQ(host_->titles_for_completed.load(), 1);
    EXPECT_EQ(host_->turn_cwds(), std::vector<std::string>{request.cwd});
    // The message that waits is not sent by the driver itself.
    EXPECT_TRUE(host_->dispatched().empty());
    TearDown();
  }
}

TEST_F(RunDriverTest, ALongTurnReachesTheJournalAndTheTranscriptWholeAndInOrder) {
  // Many times the run stream's capacity: the agent makes its events only as
  // fast as the driver takes them, and none is lost or reordered on the way.
  constexpr std::uint64_t kSteps = 1500;
  // Generated from the same step count that the prompt below passes to the mock, so the two lists
  // must agree event by event, the closing one included.
  const auto want = harness::mock::long_thread_events(kSteps);
  // Keeps the test meaningful: if the capacity grew near the number of events, the stream would no
  // longer fill up and the comparison would prove little.
  ASSERT_GT(want.size(), 10 * harness::kRunEventsCapacity);
  proto::RunRequest request;
  request.prompt = "/longthread " + std::to_string(kSteps);
  request.cwd = tmp_.path().string();
  start(mock_, {.request = request});
  // Polls with a limit of its own, 300 seconds, in place of `run_ended()` and its shorter default
  // wait.
  ASSERT_TRUE(eventually([this] { return !table().has_run(kChat); }, 300s));

  // Compares the whole sequence, so a lost, repeated or swapped event fails here even if the
  // transcript happened to read the same.
  EXPECT_EQ(journaled(), want);

  std::string want_text;
  std::vector<std::string> want_tools;
  for (const auto& event : want) {
    if (const auto* text = std::get_if<Event::TextDelta>(&event.value)) want_text += text->text;
    if (const auto* call = std::get_if<Event::ToolCall>(&event.value)) want_tools.push_back(call->id);
  }
  auto entries = assistant_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Complete);
  EXPECT_EQ(all_text(entries[0]), want_text);
  std::vector<std::string> tools;
  std::size_t answered = 0;
  for (const auto& part : entries[0].parts)
    if (const auto* tool = part.get_if<doc::MessagePart::Tool>()) {
      tools.push_back(tool->id);
      // An unresolved tool keeps its place in the order check but not in this count, so a lost
      // result is told apart from a lost call.
      if (tool->resolved) ++answered;
    }
  EXPECT_EQ(tools, want_tools);
  // With the order already checked, equal counts mean that each call got its result.
  EXPECT_EQ(answered, want_tools.size());
  EXPECT_EQ(row().last_completed_turn, entries[0].id);
}

// Checks the rule behind `continues_with_sent_message` on bare documents, without a run: a command
// counts while it is unhandled and its message id has no entry.
TEST(PendingSentMessage, AskWhetherTheTranscriptStillLacksASentMessage) {
  struct Case {
    const char* name;
    // An ASSERT in one of these lambdas leaves just the lambda, so the check after it still runs
    // and fails on its own.
    std::function<void(doc::SessionDoc&)> setup;
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing sent", [](doc::SessionDoc&) {}, false},
      {"sent, not shown yet",
       [](doc::SessionDoc& d) { ASSERT_TRUE(d.queue_command(pending_run_command("m1"))); }, true},
      {"sent and shown",
       [](doc::SessionDoc& d) {
         ASSERT_TRUE(d.queue_command(pending_run_command("m1")));
         ASSERT_TRUE(d.push_message(user_entry("m1")));
       },
       false},
      {"a steer not shown yet",
       [](doc::SessionDoc& d) {
         auto command = pending_run_command("");
         // Replaces the Run payload that the helper made, and the empty id with it; a steer
         // carries its own message id, here m2.
         command.payload.value = doc::SessionCommandPayload::Steer{"more", std::string("m2")};
         ASSERT_TRUE(d.queue_command(command));
       },
       true},
      {"a command already handled",
       [](doc::SessionDoc& d) {
         auto command = pending_run_command("m3");
         // No entry m3 exists, so the status alone keeps this command from counting.
         command.status = doc::SessionCommandStatus::Applied;
         ASSERT_TRUE(d.queue_command(command));
       },
       false},
  };
  for (const auto& c : cases) {
    // A new document for each case, as queued commands and messages would otherwise add up.
    auto doc = doc::SessionDoc::init("c1");
    ASSERT_TRUE(doc);
    c.setup(**doc);
    EXPECT_EQ(pending_sent_message(**doc), c.want) << c.name;
  }
}

// --- parked sessions ----------------------------------------------------------------------

// The mock's variables are set before the engine starts and kept until it
// has gone (see EnvFirst).
//
// The mock's session stays between turns, and is reaped 150 ms after it
// went idle.
class QuickReapRunDriverTest : protected tavik::testing::EnvFirst, public RunDriverTest {
 protected:
  // `EnvFirst` stands first among the bases, so it is constructed before the fixture and destroyed
  // after it; swapping the bases would let the variables change around a living runtime.
  QuickReapRunDriverTest() : EnvFirst({{"TAVIK_MOCK_BACKGROUND", "1"}, {"TAVIK_SESSION_IDLE_MS", "+150"}}) {}
};

// An idle session is not reaped.
class LongIdleRunDriverTest : protected tavik::testing::EnvFirst, public RunDriverTest {
 protected:
  // 600000 ms are ten minutes, far longer than the tests wait, so a session that disappears did
  // not fall to the idle timer.
  LongIdleRunDriverTest() : EnvFirst({{"TAVIK_SESSION_IDLE_MS", "+600000"}}) {}
};

// An idle session is reaped after 150 ms.
class QuickIdleRunDriverTest : protected tavik::testing::EnvFirst, public RunDriverTest {
 protected:
  // Unlike the fixture with background work, it leaves that variable alone, so nothing but child
  // processes can put off the reaping.
  QuickIdleRunDriverTest() : EnvFirst({{"TAVIK_SESSION_IDLE_MS", "+150"}}) {}
};

// Each step of the mock's turn takes a second.
class SlowRunDriverTest : protected tavik::testing::EnvFirst, public RunDriverTest {
 protected:
  // Keeps a turn going long enough for a test to queue steers and signal a stop in the middle of
  // it.
  SlowRunDriverTest() : EnvFirst({{"TAVIK_MOCK_DELAY_MS", "1000"}}) {}
};

TEST_F(QuickReapRunDriverTest, AParkedSessionIsReapedOnlyAfterItsBackgroundWorkEnded) {
  LogCapture logs;
  auto run = start(mock_, {.request = asking("keep things running")});

  // The turn ends, the session parks with its three commands running, and
  // the reaper keeps deferring for them.
  ASSERT_TRUE(eventually([&] {
    // Two deferrals and not one: the second shows that the idle timer was armed again after the
    // first, without which the session would stay parked for good.
    return logs.with_message("idle reaper deferred: the agent reports background work").size() >= 2;
  }));
  EXPECT_TRUE(table().has_run(kChat));
  // The chat counts as idle although its commands still run; the row lists them separately from
  // the turn's status.
  EXPECT_EQ(row().background_tasks.size(), 3u);
  EXPECT_EQ(row().status, SessionStatus::Idle);
  EXPECT_TRUE(logs.with_message("reaping idle persistent session").empty());

  // Stops the tasks one at a time through the shared turn control; with none left, the next expiry
  // finds no reason to defer.
  for (const auto& task : run.turn_control.background().tasks())
    EXPECT_TRUE(run.turn_control.background().request_stop(task.id));
  ASSERT_TRUE(run_ended());

  const auto reaped = logs.with_message("reaping idle persistent session");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].field("chat"), kChat);
  // Logged at the time of reaping, so it shows that no subagent was cut off.
  EXPECT_EQ(reaped[0].field("live_subagents"), "0");
  auto session = row();
  EXPECT_EQ(session.status, SessionStatus::Idle);
  EXPECT_TRUE(session.background_tasks.empty());
  // Reaping ends the session, not a turn: the last turn stays completed.
  ASSERT_TRUE(session.last_turn_outcome);
  EXPECT_EQ(session.last_turn_outcome->status, DoneStatus::Completed);
  // Reaping cancels the run rather than only dropping its record, so the harness learns that its
  // session is over.
  EXPECT_TRUE(run.cancel->fired());
  EXPECT_EQ(assistant_entries().size(), 1u);
}

using tavik::testing::text_delta;
// Fed into a scripted stream to end the turn; the stream itself stays open when `keep_open` is
// set, which is what parks the session.
Event completed() {
  Event::Done done;
  done.status = DoneStatus::Completed;
  return Event{done};
}

// A wake-up from the harness resumes a parked session as a turn of the
// agent's own, with a new assistant message; during a turn it changes
// nothing.
TEST_F(LongIdleRunDriverTest, AWakeTurnResumesAParkedSession) {
  LogCapture logs;
  // Has no Done, so the turn stays open until the test feeds one, leaving time for the wake in the
  // middle.
  altered_->stream = std::vector<harness::RunItem>{text_delta("first answer")};
  altered_->keep_open = true;
  auto run = start(altered_, {.request = asking("hello")});
  ASSERT_TRUE(eventually([&] { return altered_->stream_open(); }));
  // The driver marks the turn live once the harness's run has returned its stream.
  ASSERT_TRUE(eventually([&] { return run.turn_control.live(); }));

  run.turn_control.wake();  // mid-turn
  ASSERT_TRUE(altered_->feed(completed()));
  // Both conditions are needed: the outcome is written when a turn ends, and Idle alone says
  // nothing about how.
  ASSERT_TRUE(eventually([&] { return row().status == SessionStatus::Idle && row().last_turn_outcome; }));
  // The wake during the turn neither resumed anything nor left a resume waiting for the moment of
  // parking.
  EXPECT_TRUE(logs.with_message("parked session resumed by a wake turn").empty());

  run.turn_control.wake();
  // Working again before the harness has sent anything: the wake alone starts the turn.
  ASSERT_TRUE(eventually([&] { return row().status == SessionStatus::Working; }));
  const auto resumed = logs.with_message("parked session resumed by a wake turn");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].field("chat"), kChat);

  // What the agent says now is its own turn's, in a message of its own.
  ASSERT_TRUE(altered_->feed(text_delta("woke up")));
  ASSERT_TRUE(altered_->feed(completed()));
  // The second message exists while its turn is still running, so the count has to be paired with
  // Idle to mean that the turn ended.
  ASSERT_TRUE(eventually([&] { return assistant_entries().size() == 2 && row().status == SessionStatus::Idle; }));
  const auto entries = assistant_entries();
  EXPECT_EQ(all_text(entries[0]), "first answer");
  EXPECT_EQ(all_text(entries[1]), "woke up");
  EXPECT_TRUE(table().has_run(kChat));
}

// A parked session holds no reference to the chat's document, so that the
// document host can close it while nobody views the chat; the next turn
// takes it from the host again and is written whole.
TEST_F(LongIdleRunDriverTest, AParkedSessionLetsGoOfTheChatDocumentUntilItsNextTurn) {
  altered_->stream = std::vector<harness::RunItem>{text_delta("first answer")};
  altered_->keep_open = true;
  auto run = start(altered_, {.request = asking("hello")});
  ASSERT_TRUE(eventually([&] { return altered_->stream_open(); }));
  // The test and its host hold it, and the driver while the turn runs.
  EXPECT_GT(doc_.use_count(), 2);

  ASSERT_TRUE(altered_->feed(completed()));
  ASSERT_TRUE(eventually([&] { return row().status == SessionStatus::Idle && row().last_turn_outcome; }));
  // The reference goes some time after the row turns Idle, hence another wait. Two owners are
  // left: `doc_` here and the host's copy.
  ASSERT_TRUE(eventually([&] { return doc_.use_count() == 2; }));
  EXPECT_TRUE(table().has_run(kChat));
  // The first turn wrote to the document given at the start, so the host was not asked for it.
  EXPECT_EQ(host_->chat_docs_taken.load(), 0);

  run.turn_control.wake();
  ASSERT_TRUE(eventually([&] { return row().status == SessionStatus::Working; }));
  ASSERT_TRUE(altered_->feed(text_delta("woke up")));
  // A second piece of text shows that the document taken again keeps being written to, and not
  // just for the first event.
  ASSERT_TRUE(altered_->feed(text_delta(", and went on")));
  ASSERT_TRUE(altered_->feed(completed()));
  ASSERT_TRUE(eventually([&] { return assistant_entries().size() == 2 && row().status == SessionStatus::Idle; }));
  const auto entries = assistant_entries();
  EXPECT_EQ(all_text(entries[0]), "first answer");
  EXPECT_EQ(all_text(entries[1]), "woke up, and went on");
  EXPECT_EQ(entries[1].status, doc::MessageStatus::Complete);
  EXPECT_EQ(row().last_completed_turn, entries[1].id);
  // One request for the whole resumed turn; taking the document anew for each event would give
  // more.
  EXPECT_EQ(host_->chat_docs_taken.load(), 1);
  // Parked again, it lets go again.
  ASSERT_TRUE(eventually([&] { return doc_.use_count() == 2; }));
  EXPECT_TRUE(table().has_run(kChat));
}

// An agent process started for a test: a shell that waits on one `sleep`
// child of its own.
class AgentWithChild {
 public:
  // Running sleep in the background and then waiting keeps the shell alive as its parent, and the
  // shell exits once sleep is gone. A failed spawn leaves the pid at 0, which the test checks.
  AgentWithChild() {
    const char* argv[] = {"/bin/sh", "-c", "sleep 60 & wait", nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
  }
  // The child must go first: once the shell is dead the child has another parent and can no longer
  // be found below the shell. Waiting for the shell then keeps it from staying a zombie.
  ~AgentWithChild() {
    if (pid_ == 0) return;
    kill_child();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The child's pid once the shell started it (0 until then).
  pid_t child() const {
    // Linux lists the direct children of a thread here. If the file is missing or empty the
    // extraction fails and the result is 0.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
  }
  void kill_child() {
    // The test for a positive pid matters: `kill` with pid 0 would signal the test's whole process
    // group.
    if (const pid_t c = child(); c > 0) ::kill(c, SIGKILL);
  }

 private:
  pid_t pid_ = 0;
};

// The idle reaper looks below the agent's process once nothing else holds
// the session: a child nobody expects defers it, one the harness expects
// does not, and without a known process there is nothing to look at.
TEST_F(QuickIdleRunDriverTest, TheIdleReaperWaitsForChildrenTheAgentDidNotReport) {
  struct Case {
    const char* name;
    bool publish_pid;
    // None keeps the mock's own list, in which sleep does not occur, so the child counts as
    // unexpected.
    std::optional<std::vector<std::string>> expected;
    bool deferred;
  };
  const Case cases[] = {
      {"unexpected child", true, std::nullopt, true},
      {"expected child", true, std::vector<std::string>{"/bin/sleep"}, false},
      {"process unknown", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    LogCapture logs;
    AgentWithChild agent;
    ASSERT_NE(agent.pid(), 0);
    // The shell needs a moment to start sleep; going on sooner could let the reaper look while
    // there is no child and end the session.
    ASSERT_TRUE(eventually([&] { return agent.child() > 0; }));
    // Carries its own Done, so the session parks as soon as the driver has read both items.
    altered_->stream = std::vector<harness::RunItem>{text_delta("done here"), completed()};
    altered_->keep_open = true;
    altered_->children = c.expected;
    auto run = start(altered_, {.request = asking("hello"), .before = [&](RunHandle& h) {
                                  // Set through `before`, so the pid is known when the driver
                                  // starts; left out, the reaper has no process to look below.
                                  if (c.publish_pid) h.turn_control.set_agent_pid(agent.pid());
                                }});
    constexpr std::string_view kLingering = "idle reaper deferred: the agent's process runs children it didn't report";
    // For the expected child and the unknown process, the first expiry must reap: one reaping
    // message and no deferral.
    if (!c.deferred) {
      ASSERT_TRUE(run_ended());
      EXPECT_TRUE(logs.with_message(kLingering).empty());
      EXPECT_EQ(logs.with_message("reaping idle persistent session").size(), 1u);
      continue;
    }
    // Seeing the message twice shows that the check is repeated at each expiry and not made once.
    ASSERT_TRUE(eventually([&] { return logs.with_message(kLingering).size() >= 2; }));
    EXPECT_TRUE(table().has_run(kChat));
    const auto deferred = logs.with_message(kLingering);
    EXPECT_EQ(deferred[0].field("chat"), kChat);
    // The entry is the pid, a space and the process name, as in "4711 sleep" for a child with pid
    // 4711.
    EXPECT_EQ(deferred[0].field("lingering"), std::to_string(agent.child()) + " sleep");
    // The child goes, the shell with it: the next expiry reaps.
    agent.kill_child();
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(logs.with_message("reaping idle persistent session").size(), 1u);
  }
}

// A 1x1 PNG, one byte added per copy so each is stored under its own id.
std::string png(int n) {
  std::string bytes = *base::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  // Added after the complete image, so the content differs from copy to copy while the image data
  // in front stays the same.
  bytes.push_back(static_cast<char>(n));
  return bytes;
}

// A tool result's images are stored as the chat's uploads before the
// result is applied, top-level or inside a subagent's events: at most the
// first four, one that does not decode left out; the result then carries
// the stored images. Without an upload store the images, and the previews
// they stood for, are dropped.
TEST_F(RunDriverTest, ToolResultImagesAreStoredBeforeTheResultIsApplied) {
  struct Case {
    const char* name;
    bool uploads;
    bool nested;
    // Six images are sent: index 0 is good, 1 does not decode, 2 to 5 are good. The limit of four
    // takes indexes 0 to 3, and without index 1 that leaves 3 stored.
    std::size_t stored;
    bool previews_kept;
  };
  const Case cases[] = {
      {"stored", true, false, 3, true},
      {"stored for a subagent", true, true, 3, true},
      {"no upload store", false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    LogCapture logs;
    const auto uploads_root = tmp_.path() / ("uploads-" + std::to_string(round_));
    // Has to be in place before `start`, because the driver's threads read this pointer without a
    // lock.
    if (c.uploads) host_->uploads = Uploads::from_root_with_fallback(uploads_root, std::nullopt);
    // Subscribed before the run starts, so the result can't go by unseen.
    auto events = table().subscribe(kChat);

    Event::ToolResult result;
    result.id = "shot-1";
    result.output = "took a screenshot";
    result.preview_paths = {"page.html"};
    // The broken image sits at index 1, inside the first four, so it uses up one of those places
    // instead of being replaced by a later image.
    result.images = {{"image/png", base::base64_encode(png(0))}, {"image/png", "not base64 !"}};
    for (int i = 1; i <= 4; ++i) result.images.push_back({"image/png", base::base64_encode(png(i))});
    Event call{Event::ToolCall{"shot-1", proto::ToolCall{proto::ToolCall::Exec{"screenshot"}}}};
    Event done_result{result};
    // Wraps both the call and its result, so the same events arrive as a subagent's and must be
    // treated alike.
    if (c.nested) {
      call = Event{Event::Subagent{"agent-1", proto::Boxed<Event>(call)}};
      done_result = Event{Event::Subagent{"agent-1", proto::Boxed<Event>(done_result)}};
    }
    altered_->stream = std::vector<harness::RunItem>{call, done_result, completed()};
    start(altered_, {.request = asking("take a screenshot")});

    std::optional<Event::ToolResult> applied;
    ASSERT_TRUE(eventually([&] {
      // `ready()` is asked first so that `blocking_recv` does not block; when nothing is queued,
      // control goes back to the polling helper.
      while (events.ready()) {
        auto got = events.blocking_recv();
        if (!got) break;
        Event* e = &got->event;
        while (auto* sub = std::get_if<Event::Subagent>(&e->value)) e = &*sub->event;
        // Copied out, since the event it points into is gone after this pass of the loop.
        if (auto* r = std::get_if<Event::ToolResult>(&e->value)) applied = *r;
      }
      return applied.has_value();
    }));
    ASSERT_EQ(applied->images.size(), c.stored);
    for (const auto& image : applied->images) {
      EXPECT_EQ(image.media_type, "image/png");
      // `data` held base64 on the way in and holds the path of the stored file once the result is
      // applied.
      EXPECT_TRUE(std::filesystem::is_regular_file(image.data)) << image.data;
    }
    EXPECT_EQ(applied->preview_paths.empty(), !c.previews_kept);
    if (c.uploads) {
      const auto rejected = logs.with_message("tool image rejected");
      ASSERT_EQ(rejected.size(), 1u);
      // The index is the position in the list as it was sent, counted from 0.
      EXPECT_EQ(rejected[0].field("index"), "1");
      EXPECT_EQ(rejected[0].field("tool"), "shot-1");
    } else {
      // One message for the whole result, not one for each of its six images.
      EXPECT_EQ(logs.with_message("tool image dropped: uploads are not configured").size(), 1u);
      EXPECT_EQ(logs.with_message("tool preview paths without stored images dropped").size(), 1u);
    }
    ASSERT_TRUE(run_ended());
  }
}

// --- stops and shutdown ---------------------------------------------------------------------

TEST_F(SlowRunDriverTest, AStopEndsTheTurnInterruptedAndSendsAgainOnlyTheSteersRoutedAfterIt) {
  // A steer queued before the stop falls with the turn it was meant for, while one routed after
  // the stop is a new wish of the person and must still go out.
  LogCapture logs;
  proto::RunRequest later;
  later.prompt = "old prompt";
  // A session to resume that must not reach the re-dispatched request, which is built from this
  // last one.
  later.resume = "sess-9";
  auto run = start(mock_, {.request = later});
  // Waits for a first journaled event, so that the stop hits a turn under way and not its start.
  ASSERT_TRUE(eventually([&] { return !journaled().empty(); }));

  {
    std::lock_guard lock(run.steer_queue->mutex);
    // The last field tells whether the steer was routed after the stop; the null request makes a
    // re-dispatch use the chat's last one.
    run.steer_queue->value.push_back(RoutedSteer{"before the stop", "m-before", nullptr, false});
    run.steer_queue->value.push_back(RoutedSteer{"after the stop", "m-after", nullptr, true});
  }
  run.stop_signal->send(true);
  ASSERT_TRUE(run_ended());

  // The mock would have streamed for seconds more: the driver ended the
  // turn itself once the grace passed.
  auto ends = dones();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, DoneStatus::Interrupted);
  // A stop the person asked for is no failure, so no error text goes with it, unlike a stop by
  // shutdown.
  EXPECT_FALSE(ends[0].error);
  auto entries = assistant_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, doc::MessageStatus::Aborted);
  auto session = row();
  EXPECT_EQ(session.status, SessionStatus::Idle);
  EXPECT_EQ(session.last_turn_outcome->status, DoneStatus::Interrupted);
  EXPECT_FALSE(session.last_completed_turn);
  auto marks = journal_->shutdown_interrupts();
  ASSERT_TRUE(marks);
  // Shutdown marks are for turns the engine cut; a person's stop must not leave one.
  EXPECT_TRUE(marks->empty());

  // The dispatch may come after the run has left the table, so `run_ended()` alone is not enough
  // here.
  ASSERT_TRUE(eventually([&] { return !host_->dispatched().empty(); }));
  auto sent = host_->dispatched();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].populated);
  EXPECT_EQ(sent[0].message_id, "m-after");
  // The steer's text takes the place of the last request's prompt.
  EXPECT_EQ(sent[0].request.prompt, "after the stop");
  EXPECT_FALSE(sent[0].request.resume);
  EXPECT_EQ(logs.with_message("re-dispatching steer orphaned by a dying run").size(), 1u);
}

TEST_F(SlowRunDriverTest, AShutdownMarksTheTurnItCutAndSendsNothingAgain) {
  auto run = start(mock_, {.request = asking("work")});
  ASSERT_TRUE(eventually([&] { return !journaled().empty(); }));
  {
    std::lock_guard lock(run.steer_queue->mutex);
    // Flagged as routed after the stop, so in a plain stop it would be sent again; only the
    // shutdown keeps it back.
    run.steer_queue->value.push_back(RoutedSteer{"queued", "m-q", nullptr, true});
  }
  // Must come before the stop signal: a driver that saw the stop first would end the turn as the
  // person's own stop, without mark or error text.
  table().set_shutting_down();
  run.stop_signal->send(true);
  ASSERT_TRUE(run_ended());

  auto ends = dones();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, DoneStatus::Interrupted);
  EXPECT_EQ(ends[0].error, "Run interrupted by engine shutdown");
  auto marks = journal_->shutdown_interrupts();
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].chat_id, kChat);
  EXPECT_EQ(row().last_turn_outcome->status, DoneStatus::Interrupted);
  std::this_thread::sleep_for(100ms);  // a re-dispatch would be spawned by now
  EXPECT_TRUE(host_->dispatched().empty());
}

// --- start failures ---------------------------------------------------------------------------

TEST_F(RunDriverTest, StartFailuresAreShownOrRetriedAsTheirCauseAllows) {
  struct Case {
    const char* name;
    harness::HarnessError error;
    // Counts earlier tries from 0, so 3 is the fourth try. The same busy error is retried at 0 and
    // shown at 3.
    std::uint8_t attempt;
    bool want_retry;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a busy executable, first try", harness::HarnessError::io_errno(ETXTBSY), 0, true, ""},
      {"a busy executable, fourth try", harness::HarnessError::io_errno(ETXTBSY), 3, false,
       harness::HarnessError::io_errno(ETXTBSY).display()},
      {"no such file", harness::HarnessError::io_errno(ENOENT), 0, false,
       harness::HarnessError::io_errno(ENOENT).display()},
      {"a refusal", harness::HarnessError::other("agent said no"), 0, false, "agent said no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    titles_fired_ = 0;
    LogCapture logs;
    altered_->launch_error = c.error;
    proto::RunRequest request;
    request.prompt = "try";
    // The 7 stands for the person's stops known at the first try and has to arrive unchanged with
    // the retry.
    start(altered_, {.request = request, .start_attempt = c.attempt, .user_stops = 7});
    ASSERT_TRUE(run_ended());

    if (c.want_retry) {
      ASSERT_TRUE(eventually([&] { return !host_->dispatched().empty(); }));
      auto sent = host_->dispatched();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_FALSE(sent[0].populated);
      EXPECT_EQ(sent[0].message_id, "msg-user");
      // The next try carries the count on, here from 0 to 1, which is what bounds the retries.
      EXPECT_EQ(sent[0].start_attempt, c.attempt + 1);
      EXPECT_FALSE(sent[0].crash_retry);
      EXPECT_EQ(sent[0].stops, 7u);
      auto warned = logs.with_message("run failed to start; retrying (transient)");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].field("attempt"), "1");
      EXPECT_EQ(warned[0].field("delay_ms"), "250");
      // Nothing shows a failure that is retried.
      EXPECT_TRUE(assistant_entries().empty());
      EXPECT_TRUE(journaled().empty());
    } else {
      EXPECT_TRUE(host_->dispatched().empty());
      ASSERT_EQ(logs.with_message("run failed to start").size(), 1u);
      auto entries = assistant_entries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(errors_of(entries[0]), std::vector<std::string>{c.shown});
      auto events = journaled();
      // An Error with the text and then a Done with status Errored; the Done closes the turn in
      // the journal even though nothing ran.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(std::get<Event::Error>(events[0].value).message, c.shown);
      EXPECT_EQ(std::get<Event::Done>(events[1].value).status, DoneStatus::Errored);
      EXPECT_EQ(row().status, SessionStatus::Errored);
    }
    EXPECT_EQ(titles_fired_.load(), 0);  // no output, no title
    TearDown();
  }
}

TEST_F(RunDriverTest, AStopDuringAStartRetryEndsTheTurnInsteadOfRetrying) {
  altered_->launch_error = harness::HarnessError::io_errno(EBUSY);
  auto run = start(altered_, {.request = asking("try"), .before = [](RunHandle& h) {
                                // Already signalled when the driver starts, so the launch failure,
                                // which would otherwise be retried, meets a stop that is in
                                // effect.
                                h.stop_signal->send(true);
                              }});
  ASSERT_TRUE(run_ended());
  auto ends = dones();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, DoneStatus::Interrupted);
  // The launch error is dropped too: the person stopped the turn, so it ends Interrupted with
  // nothing to report.
  EXPECT_FALSE(ends[0].error);
  EXPECT_EQ(row().status, SessionStatus::Idle);
  EXPECT_EQ(row().last_turn_outcome->status, DoneStatus::Interrupted);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(host_->dispatched().empty());
}

TEST_F(RunDriverTest, AutoAccessNeedsAHarnessThatOffersIt) {
  altered_->only_modes = std::vector{proto::AccessMode::FullAccess};
  start(altered_, {.request = asking("go", proto::AccessMode::Auto)});
  ASSERT_TRUE(run_ended());
  auto entries = assistant_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(errors_of(entries[0]),
            std::vector<std::string>{"This agent can't run in Auto. Choose another access mode or agent."});
  // The refusal comes before `run` is called, so no agent process is started in a mode that it
  // does not offer.
  EXPECT_EQ(altered_->launches.load(), 0);
}

// --- early deaths -------------------------------------------------------------------------------

TEST_F(RunDriverTest, ARunThatDiesBeforeItsSessionStartsIsSentAgainOnce) {
  Event::Done rejected;
  rejected.status = DoneStatus::Errored;
  rejected.error = "thread not found: sess-1";
  struct Case {
    const char* name;
    std::vector<harness::RunItem> stream;
    bool crash_retry;
    bool want_retry;
    bool want_fresh_session;
  };
  const std::vector<Case> cases = {
      {"the stream ends at once", {}, false, true, false},
      {"the provider lost the session", {Event{rejected}}, false, true, true},
      {"a crash retry dies too", {}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // `keep_open` is off, so an empty list gives a stream that ends at once without a Done.
    altered_->stream = c.stream;
    proto::RunRequest request;
    request.prompt = "resume me";
    request.resume = "sess-1";
    start(altered_, {.request = request, .resume_from_journal = true, .crash_retry = c.crash_retry});
    ASSERT_TRUE(run_ended());
    if (c.want_retry) {
      ASSERT_TRUE(eventually([&] { return !host_->dispatched().empty(); }));
      auto sent = host_->dispatched();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0].crash_retry);
      // A crash retry starts its count of launch attempts afresh; the flag and not the count
      // limits it.
      EXPECT_EQ(sent[0].start_attempt, 0);
      EXPECT_EQ(sent[0].message_id, "msg-user");
      // The person sees nothing of the death.
      EXPECT_TRUE(dones().empty());
      EXPECT_TRUE(assistant_entries().empty());
      // Stays Working because another run is about to take over; Idle or Errored here would show
      // the person a turn that ended.
      EXPECT_EQ(row().status, SessionStatus::Working);
    } else {
      auto ends = dones();
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].error, "harness stream ended without Done");
      EXPECT_EQ(row().status, SessionStatus::Errored);
    }
    // True just for the lost session: the next run must then not try to resume it, whereas a
    // stream that ended without a reason says nothing about the session.
    EXPECT_EQ(table().resume_rejected_pending(kChat), c.want_fresh_session);
    EXPECT_EQ(table().resume_for(kChat, "", proto::HarnessId::Mock).has_value(), false);
    TearDown();
  }
}

// --- re-dispatches --------------------------------------------------------------------------------

class RedispatchTest : public RunDriverTest {
 protected:
  // Blocks on a small runtime of its own until the re-dispatch has finished, so the tests read the
  // records right after it without polling.
  void send(std::vector<RoutedSteer> steers) {
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime);
    (*runtime)->block_on(
        redispatch_orphaned_steers(host_, std::string(kChat), proto::HarnessId::Mock, std::move(steers)));
  }
};

TEST_F(RedispatchTest, OrphanedSteersGoOutInOrderUntilOneCannot) {
  LogCapture logs;
  proto::RunRequest own;
  own.prompt = "ignored";
  // Differs from the chat's last request, so seeing it in the dispatch shows that the steer's own
  // request was used.
  own.model = "mock-fable-5";
  proto::RunRequest last;
  last.prompt = "last";
  last.resume = "sess-2";
  table().set_last_request(kChat, last);
  send({RoutedSteer{"one", "m1", std::make_shared<proto::RunRequest>(own), false},
        RoutedSteer{"two", "m2", nullptr, false}});
  auto sent = host_->dispatched();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message_id, "m1");
  EXPECT_EQ(sent[0].request.prompt, "one");
  EXPECT_EQ(sent[0].request.model, "mock-fable-5");
  EXPECT_EQ(sent[1].message_id, "m2");
  EXPECT_EQ(sent[1].request.prompt, "two");
  // The fallback request named sess-2; a steer sent again must drop it.
  EXPECT_FALSE(sent[1].request.resume);

  // A failure stops the rest and shows the chat errored.
  host_->dispatch_fails = true;
  send({RoutedSteer{"three", "m3", nullptr, false}, RoutedSteer{"four", "m4", nullptr, false}});
  // Two from before and "three", which was recorded and then refused; "four" was not attempted, as
  // it would otherwise overtake the one before it.
  EXPECT_EQ(host_->dispatched().size(), 3u);
  EXPECT_EQ(logs.with_message("orphaned steer re-dispatch failed").size(), 1u);
  EXPECT_EQ(row().status, SessionStatus::Errored);
}

TEST_F(RedispatchTest, OrphanedSteersAreLostWithoutARequest) {
  LogCapture logs;
  // Neither steer has a request and the chat has no last one. The single log line below shows that
  // the first of them ends the whole pass.
  send({RoutedSteer{"one", "m1", nullptr, false}, RoutedSteer{"two", "m2", nullptr, false}});
  EXPECT_TRUE(host_->dispatched().empty());
  EXPECT_EQ(logs.with_message("orphaned steer lost: no run config to re-dispatch").size(), 1u);
}

TEST_F(RedispatchTest, AFailedRetryDispatchLeavesTheChatErrored) {
  struct Case {
    bool crash;
    const char* message;
  };
  for (const Case c : {Case{false, "start retry dispatch failed"}, Case{true, "startup-crash retry dispatch failed"}}) {
    SetUp();
    LogCapture logs;
    host_->dispatch_fails = true;
    // Set so that the Errored at the end is a change made by the retry and not the row's first
    // state.
    table().set_status_with_completion(std::string(kChat), SessionStatus::Working, true);
    // The last two values are the attempt and the stop count: 2 is sent on as it is by a start
    // retry and replaced by 0 in a crash retry, while 4 passes through both.
    StartRetry retry{std::string(kChat), proto::HarnessId::Mock, asking("p"), "m1", false, 2, 4};
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime);
    if (c.crash)
      (*runtime)->block_on(startup_crash_retry(host_, retry));
    else
      (*runtime)->block_on(start_retry(host_, retry));
    auto sent = host_->dispatched();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].crash_retry, c.crash);
    EXPECT_EQ(sent[0].start_attempt, c.crash ? 0 : 2);
    EXPECT_EQ(sent[0].stops, 4u);
    EXPECT_EQ(logs.with_message(c.message).size(), 1u) << c.message;
    EXPECT_EQ(row().status, SessionStatus::Errored);
    TearDown();
  }
}

TEST(RedispatchHelpers, SmallOperations) {
  EXPECT_EQ(shutdown_failure_text(true), "Run interrupted by engine shutdown");
  EXPECT_FALSE(shutdown_failure_text(false));

  const Revival revival{"m1", "continue"};
  EXPECT_EQ(revival_prompt_or(revival, "fallback"), "continue");
  // A matching revival without a prompt gives none and not the fallback; the fallback is for the
  // case with no revival at all.
  EXPECT_EQ(revival_prompt_or(Revival{"m1", std::nullopt}, "fallback"), std::nullopt);
  EXPECT_EQ(revival_prompt_or(std::nullopt, "fallback"), "fallback");
  EXPECT_EQ(matching_revival(revival, "m1")->prompt, "continue");
  // A revival is bound to one message, so a run for another message gets nothing from it.
  EXPECT_FALSE(matching_revival(revival, "m2"));

  RunHandle run;
  auto [tx, rx] = async::make_slot<std::vector<proto::UserInputAnswer>>();
  run.pending_inputs->value.emplace("q1", std::move(tx));
  EXPECT_FALSE(take_answer_slot(std::nullopt, "q1"));
  // An unknown id yields nothing and leaves the stored slot for q1 in place.
  EXPECT_FALSE(take_answer_slot(run, "q2"));
  // Taking the slot removes it from the table, so a question can't be answered twice.
  EXPECT_TRUE(take_answer_slot(run, "q1"));
  EXPECT_TRUE(run.pending_inputs->value.empty());
}

}  // namespace
}  // namespace tavik::engine
