#include "engine/doc_host/command_drain.hpp"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>

#include "base/log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/repos/repos.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/projectless.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {

namespace asio = boost::asio;
using doc::SessionCommandEntry;
using doc::SessionCommandPayload;
using doc::SessionCommandStatus;

namespace {

constexpr std::string_view kTarget = "tavik_engine::doc_host";
// How long a run or steer waits for interrupts and answers listed before it
// that are still executing, and an answer for those to the same question.
constexpr auto kEarlierControlsWait = std::chrono::seconds(30);
// How long a Stop waits for the runs and steers listed before it: briefly
// while a turn runs (the person wants it stopped), longer otherwise.
constexpr auto kEarlierPromptsWaitInTurn = std::chrono::seconds(2);
constexpr auto kEarlierPromptsWait = std::chrono::seconds(15);
constexpr auto kPoll = std::chrono::milliseconds(20);

bool pending(const SessionCommandEntry& c) { return c.status == SessionCommandStatus::Pending; }

DocHost::Task<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return;
}

// Waits while a command listed before `command_id` that `waits_for` picks
// is pending and executing in another drain, at most kEarlierControlsWait.
DocHost::Task<void> await_earlier(const ChatDocHandle& handle, const std::string& command_id,
                                  const std::function<bool(const SessionCommandEntry&)>& waits_for,
                                  const std::function<bool(const std::string&)>& executing) {
  const auto deadline = std::chrono::steady_clock::now() + kEarlierControlsWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<SessionCommandEntry> commands = handle.doc()->read_commands();
    const auto at = command_drain::position_of(commands, command_id);
    if (!at) co_return;
    bool busy = false;
    for (std::size_t i = 0; i < *at && !busy; ++i)
      busy = waits_for(commands[i]) && pending(commands[i]) && executing(commands[i].id);
    if (!busy) co_return;
    co_await sleep_for(kPoll);
  }
}

// The listed items as one field value: ["a", "b"].
std::string listed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

// Counts a drain call for as long as it runs.
class Counted {
 public:
  explicit Counted(std::atomic<std::size_t>& counter) : counter_(counter) { counter_.fetch_add(1); }
  ~Counted() { counter_.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<std::size_t>& counter_;
};

// The prompt a "run" or "steer" carries.
std::string prompt_of(const SessionCommandEntry& command) {
  if (const auto* run = std::get_if<SessionCommandPayload::Run>(&command.payload.value)) return run->request.prompt;
  if (const auto* steer = std::get_if<SessionCommandPayload::Steer>(&command.payload.value)) return steer->prompt;
  return {};
}

// Two paths name the same file (device and inode); a failing look counts
// as different files.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether `answers` give a secret question of `questions` its marker.
bool carries_secret_marker(const std::vector<proto::UserInputQuestion>& questions,
                           const std::vector<proto::UserInputAnswer>& answers) {
  const std::vector<std::string> marker{std::string(proto::kSecretAnswer)};
  return std::ranges::any_of(answers, [&](const proto::UserInputAnswer& a) {
    return a.labels == marker && std::ranges::any_of(questions, [&](const proto::UserInputQuestion& q) {
             return q.is_secret && q.id == a.question_id;
           });
  });
}

}  // namespace

// --- shared helpers -----------------------------------------------------------

namespace command_drain {

bool is_control(const SessionCommandEntry& command) {
  return std::holds_alternative<SessionCommandPayload::Interrupt>(command.payload.value) ||
         std::holds_alternative<SessionCommandPayload::RespondInput>(command.payload.value);
}

bool is_prompt(const SessionCommandEntry& command) {
  return std::holds_alternative<SessionCommandPayload::Run>(command.payload.value) ||
         std::holds_alternative<SessionCommandPayload::Steer>(command.payload.value);
}

std::optional<std::string> message_id_of(const SessionCommandEntry& command) {
  if (const auto* run = std::get_if<SessionCommandPayload::Run>(&command.payload.value)) return run->message_id;
  if (const auto* steer = std::get_if<SessionCommandPayload::Steer>(&command.payload.value))
    return steer->message_id.value_or(command.id);
  return std::nullopt;
}

std::optional<std::size_t> position_of(const std::vector<SessionCommandEntry>& commands, std::string_view id) {
  for (std::size_t i = 0; i < commands.size(); ++i)
    if (commands[i].id == id) return i;
  return std::nullopt;
}

}  // namespace command_drain

using command_drain::is_control;
using command_drain::is_prompt;
using command_drain::position_of;

// --- the chat handle's marks --------------------------------------------------

std::optional<std::string> ChatDocHandle::last_stop() const {
  std::lock_guard lock(stop_mutex_);
  return last_stop_;
}

void ChatDocHandle::set_last_stop(std::string command_id) {
  std::lock_guard lock(stop_mutex_);
  last_stop_ = std::move(command_id);
}

// --- commands in execution ----------------------------------------------------

bool DocHost::claim_command(const std::string& command_id) {
  std::lock_guard lock(executing_mutex_);
  return executing_.insert(command_id).second;
}

void DocHost::release_command(const std::string& command_id) {
  std::lock_guard lock(executing_mutex_);
  executing_.erase(command_id);
}

bool DocHost::executing(const std::string& command_id) const {
  std::lock_guard lock(executing_mutex_);
  return executing_.contains(command_id);
}

// --- the drain ----------------------------------------------------------------

DocHost::Task<void> DocHost::drain_command_kind(std::shared_ptr<ChatDocHandle> handle, bool control_only) {
  std::optional<Counted> counted;
  if (!control_only) {
    counted.emplace(running_drains_);
    if (quiesced_.load()) co_return;
  }
  const std::shared_ptr<SessionsEngine> sessions = deps_.sessions;
  const std::string chat = handle->chat_id();
  if (deps_.workspace && !deps_.workspace->is_host(chat)) co_return;
  const std::shared_ptr<store::DocsStore> store = deps_.chat_docs->store();
  auto processed = [&store](std::string_view id) {
    auto held = store->is_processed(id);
    return held && *held;  // an unanswered lookup counts as not processed
  };

  // Runs and steers execute one at a time under the command lock; a drain
  // that finds it taken still executes interrupts and answers.
  std::optional<AsyncMutex::Guard> command_guard =
      control_only ? std::optional<AsyncMutex::Guard>() : handle->command_lock().try_lock();
  std::unordered_set<std::string> seen;
  // Holds a command's claim until the drain lets go of it, also when the
  // drain is abandoned at shutdown.
  struct Claim {
    Claim(DocHost* h, std::string i) : host(h), id(std::move(i)) {}
    DocHost* host;
    std::string id;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { host->release_command(id); }
  };
  // Claims a command for this drain and writes it into the processed
  // ledger before it has any effect: a crash from then on turns it into a
  // rejection, never into a second run. False when another drain of this
  // process executes it; none when the ledger cannot be written, which
  // halts the drain.
  auto take = [this, &store, &chat](const std::string& id, std::optional<Claim>& claim) -> std::optional<bool> {
    if (!claim_command(id)) return false;
    claim.emplace(this, id);
    if (auto marked = store->mark_processed(id); !marked) {
      TAVIK_LOG_ERROR(kTarget, "processed-ledger write failed; halting drain", {"chat", chat},
                      {"error", marked.error()});
      return std::nullopt;
    }
    return true;
  };

  for (;;) {
    const std::vector<SessionCommandEntry> commands = handle->doc()->read_commands();

    // A command in the ledger that no drain of this process is executing
    // and that is still pending was taken by an engine that stopped before
    // it wrote the outcome. Running it again could repeat its effect.
    for (const auto& c : commands) {
      if (!pending(c) || seen.contains(c.id) || !processed(c.id)) continue;
      // Claimed while it is judged, so that two drains of this chat never
      // both reject it.
      if (!claim_command(c.id)) continue;
      Claim claim(this, c.id);
      const std::vector<SessionCommandEntry> again = handle->doc()->read_commands();
      const auto at = position_of(again, c.id);
      if (!at || !pending(again[*at])) continue;
      TAVIK_LOG_WARN(kTarget, "command consumed but never resolved (crash mid-execute?); rejecting", {"chat", chat},
                     {"command", c.id});
      resolve_command(*handle, c.id, SessionCommandStatus::Rejected, std::string(command_drain::kInterrupted));
      seen.insert(c.id);
    }

    const SessionCommandEntry* found = nullptr;
    for (const auto& c : commands) {
      if (!pending(c) || seen.contains(c.id) || processed(c.id)) continue;
      if (is_control(c) || command_guard) {
        found = &c;
        break;
      }
    }
    if (!found) {
      if (command_guard || control_only) co_return;
      // A run or steer waits behind the drain that holds the lock; this one
      // takes over once that drain is done.
      auto guard = co_await handle->command_lock().lock();
      command_guard.emplace(std::move(guard));
      continue;
    }
    const SessionCommandEntry command = *found;

    const doc::SessionDoc& document = *handle->doc();
    doc::CommandContext context{
        .already_processed = [&processed](std::string_view id) -> std::optional<bool> { return processed(id); },
        .all_commands = commands,
        // An interrupt's target turn is over once a person's message follows
        // the entry it was aimed at. The agent's own entries of that turn do
        // not count: a Stop sent while the agent writes must still stop it.
        // The target is as a rule among the newest entries, so the walk back
        // to it is short.
        .turn_over =
            [&document](std::string_view id) {
              bool user_after = false;
              bool over = false;
              document.walk_entries_newest_first(
                  doc::SessionDoc::EntriesSought::All, [&](const doc::SessionMessageEntry& e) {
                    if (e.id == id) {
                      over = user_after;
                      return false;
                    }
                    user_after = user_after || e.role == doc::MessageRole::User;
                    return true;
                  });
              return over;
            },
        .now_millis = now(),
        .latest_entry_id = document.last_entry_id(),
    };
    const doc::CommandVerdict verdict = doc::evaluate_command(command, context);

    if (verdict == doc::CommandVerdict::Execute) {
      const std::vector<std::string> missing = missing_attachments(command);
      if (!missing.empty()) {
        if (now() - command.issued_at < command_drain::kAttachmentGraceMs) {
          // The rest of the list waits too: commands run in the order given.
          TAVIK_LOG_INFO(kTarget, "command deferred: attachment bytes in transit", {"chat", chat},
                         {"command", command.id}, {"missing", listed(missing)});
          arm_attachment_wait(handle);
          co_return;
        }
        std::optional<Claim> claim;
        const std::optional<bool> taken = take(command.id, claim);
        if (!taken) co_return;
        if (!*taken) {
          seen.insert(command.id);
          continue;
        }
        TAVIK_LOG_WARN(kTarget, "command rejected: attachments never arrived", {"chat", chat}, {"command", command.id});
        resolve_command(*handle, command.id, SessionCommandStatus::Rejected, std::string("attachments never arrived"));
        continue;
      }
    }

    std::optional<Claim> claim;
    const std::optional<bool> taken = take(command.id, claim);
    if (!taken) co_return;
    if (!*taken) {
      // Another drain of this process is executing it.
      seen.insert(command.id);
      continue;
    }
    // Or another drain carried it out between the read above and the
    // claim: carried out once is enough.
    {
      const std::vector<SessionCommandEntry> now_read = handle->doc()->read_commands();
      const auto at = position_of(now_read, command.id);
      if (!at || !pending(now_read[*at])) {
        seen.insert(command.id);
        continue;
      }
    }
    switch (verdict) {
      case doc::CommandVerdict::AlreadyProcessed:
        seen.insert(command.id);
        break;
      case doc::CommandVerdict::Expired:
        resolve_command(*handle, command.id, SessionCommandStatus::Expired, std::nullopt);
        break;
      case doc::CommandVerdict::Superseded:
        resolve_command(*handle, command.id, SessionCommandStatus::Superseded, std::nullopt);
        break;
      case doc::CommandVerdict::Execute: {
        if (is_prompt(command)) {
          TAVIK_LOG_DEBUG("first_word", "drain picked the run", {"chat", chat});
          co_await await_earlier_controls(handle, command.id);
        }
        auto executed = co_await execute(sessions, handle, command);
        if (executed) {
          resolve_command(*handle, command.id, executed->status, std::move(executed->resolution));
        } else {
          resolve_command(*handle, command.id, SessionCommandStatus::Rejected, executed.error().display());
        }
        break;
      }
    }
  }
}

DocHost::Task<void> DocHost::await_earlier_controls(std::shared_ptr<ChatDocHandle> handle, std::string command_id) {
  // Named: a temporary inside a co_await expression is destroyed twice by g++ 12.
  const std::function<bool(const SessionCommandEntry&)> controls = is_control;
  const std::function<bool(const std::string&)> in_execution = [this](const std::string& id) { return executing(id); };
  co_await await_earlier(*handle, command_id, controls, in_execution);
}

DocHost::Task<void> DocHost::await_earlier_prompts(std::shared_ptr<SessionsEngine> sessions,
                                                   std::shared_ptr<ChatDocHandle> handle, std::string command_id) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& chat = handle->chat_id();
  for (;;) {
    const auto limit = sessions->turn_in_flight(chat) ? kEarlierPromptsWaitInTurn : kEarlierPromptsWait;
    if (std::chrono::steady_clock::now() - start >= limit) co_return;
    const std::vector<SessionCommandEntry> commands = handle->doc()->read_commands();
    const auto at = position_of(commands, command_id);
    if (!at) co_return;
    bool earlier = false;
    for (std::size_t i = 0; i < *at && !earlier; ++i) earlier = is_prompt(commands[i]) && pending(commands[i]);
    if (!earlier) co_return;
    co_await sleep_for(kPoll);
  }
}

// --- executing one command ----------------------------------------------------

DocHost::Task<EngineResult<CommandOutcome>> DocHost::execute(std::shared_ptr<SessionsEngine> sessions,
                                                             std::shared_ptr<ChatDocHandle> handle,
                                                             SessionCommandEntry command) {
  const std::string chat = handle->chat_id();
  if (const auto cancelled = cancelled_by_stop(*handle, command)) {
    // The person sees what they sent, and that the Stop after it won.
    const std::string prompt = prompt_of(command);
    if (auto written = handle->write_user_message(*cancelled, prompt, std::min(command.issued_at, now())); !written)
      TAVIK_LOG_WARN(kTarget, "cancelled message write failed", {"chat", chat}, {"error", written.error()});
    TAVIK_LOG_INFO(kTarget, "prompt sent before a Stop that has acted: cancelled", {"chat", chat});
    co_return CommandOutcome::applied("cancelled by the Stop sent after it");
  }
  if (const auto* steer = std::get_if<SessionCommandPayload::Steer>(&command.payload.value)) {
    std::optional<std::string> message_id = steer->message_id;
    std::string prompt = steer->prompt;
    co_return co_await deliver_prompt(std::move(sessions), std::move(handle), std::move(message_id),
                                      std::move(prompt), command.issued_at);
  }
  if (command.payload.is_interrupt())
    co_return co_await execute_stop(std::move(sessions), std::move(handle), std::move(command));
  if (std::holds_alternative<SessionCommandPayload::RespondInput>(command.payload.value))
    co_return co_await execute_answers(std::move(sessions), std::move(handle), std::move(command));
  co_return co_await execute_run(std::move(sessions), std::move(handle), std::move(command));
}

DocHost::Task<EngineResult<CommandOutcome>> DocHost::execute_run(std::shared_ptr<SessionsEngine> sessions,
                                                                 std::shared_ptr<ChatDocHandle> handle,
                                                                 SessionCommandEntry command) {
  const std::string chat = handle->chat_id();
  const auto& run = std::get<SessionCommandPayload::Run>(command.payload.value);
  proto::RunRequest request = run.request;
  resolve_attachment_refs(request.prompt, request.attachments);

  const std::optional<proto::WorktreeSpec> spec = std::exchange(request.worktree, std::nullopt);
  std::optional<RunWorktree::Created> created;
  if (spec) {
    auto materialized = co_await materialize_worktree(chat, *spec);
    if (!materialized) co_return std::unexpected(std::move(materialized.error()));
    request.cwd = materialized->folder;
    created = std::move(materialized->created);
  }

  if (const auto& workspace = deps_.workspace) {
    if (auto claimed = workspace->claim_chat(chat, request.cwd); !claimed)
      co_return std::unexpected(std::move(claimed.error()));
    if (proto::is_home_cwd(request.cwd)) {
      // A chat without a project keeps working in its own scratch folder.
      auto row = workspace->chat(chat);
      if (row && *row && (*row)->cwd && proto::is_scratch_cwd(*(*row)->cwd)) request.cwd = *(*row)->cwd;
    }
    if (created) {
      if (auto stamped = workspace->set_chat_cwd(chat, created->path); !stamped)
        TAVIK_LOG_WARN(kTarget, "worktree cwd stamp failed", {"chat", chat}, {"error", stamped.error()});
      if (auto stamped = workspace->set_chat_branch(chat, created->branch); !stamped)
        TAVIK_LOG_WARN(kTarget, "worktree branch stamp failed", {"chat", chat}, {"error", stamped.error()});
    }
  }
  if (spec && spec->space_id) complete_worktree_setup_handoff(command.id, chat, *spec, created);

  const proto::HarnessId harness = deps_.sessions->harness_for_request(chat, request);
  if (const auto& workspace = deps_.workspace; workspace && !workspace->chat_config(chat)) {
    proto::ChatConfig config;
    config.harness = harness;
    config.model = request.model;
    config.reasoning = request.reasoning;
    config.model_options = request.model_options;
    config.sandbox = request.sandbox;
    config.access = request.access_or_default();
    config.plan = request.plan;
    if (auto stored = workspace->set_chat_config(chat, config); !stored)
      TAVIK_LOG_WARN(kTarget, "run-config backfill failed", {"chat", chat}, {"error", stored.error()});
  }

  // A run of another harness never joins the live one; a turn that started
  // after this command was issued for an earlier message of the person must
  // end before this one starts.
  const std::optional<proto::HarnessId> live = sessions->live_harness(chat);
  const bool other_harness = live && *live != harness;
  const std::optional<std::int64_t> started = sessions->turn_started_ms(chat);
  const bool later_turn = sessions->turn_in_flight(chat) && started && *started > command.issued_at;
  bool wait = other_harness;
  if (!wait && later_turn) wait = live_turn_sent_earlier(*handle, command, run.message_id);
  if (!wait) wait = sessions->defers_to_turn_end(chat, harness, request);
  if (wait) {
    auto held = hold_until_turn_end(handle, run.message_id, request.prompt, command.issued_at, false, request);
    if (!held) co_return std::unexpected(std::move(held.error()));
    co_return CommandOutcome::applied("held until the turn ends");
  }

  if (auto written = handle->write_user_message(run.message_id, request.prompt, std::min(command.issued_at, now()));
      !written)
    TAVIK_LOG_WARN(kTarget, "canonical user-message write failed", {"chat", chat}, {"error", written.error()});
  std::optional<std::string> message_id = run.message_id;
  auto dispatched = co_await dispatch_populated_with_source_context(sessions, chat, std::move(request), harness,
                                                                    std::move(message_id));
  if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));
  handle->set_queue_paused(false);
  co_return CommandOutcome::applied();
}

DocHost::Task<EngineResult<CommandOutcome>> DocHost::execute_stop(std::shared_ptr<SessionsEngine> sessions,
                                                                  std::shared_ptr<ChatDocHandle> handle,
                                                                  SessionCommandEntry command) {
  const std::string chat = handle->chat_id();
  co_await await_earlier_prompts(sessions, handle, command.id);
  handle->set_last_stop(command.id);

  // Messages sent before the Stop that the run has not taken up yet go
  // with the turn.
  const std::vector<SessionCommandEntry> commands = handle->doc()->read_commands();
  if (const auto at = position_of(commands, command.id)) {
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < *at; ++i) {
      const auto& c = commands[i];
      if (!pending(c)) continue;
      if (const auto* run = std::get_if<SessionCommandPayload::Run>(&c.payload.value)) sent.push_back(run->message_id);
      if (const auto* steer = std::get_if<SessionCommandPayload::Steer>(&c.payload.value); steer && steer->message_id)
        sent.push_back(*steer->message_id);
    }
    sessions->cancel_sent_messages(chat, sent);
  }

  // Under the drain lock no queued message starts while the turn stops.
  auto guard = co_await handle->drain_lock().lock();
  if (!sessions->turn_in_flight(chat) && !sessions->holds_background_work(chat)) co_return CommandOutcome::applied();
  handle->set_queue_paused(true);
  sessions->note_user_stop(chat);
  const bool stopped = co_await sessions->stop_and_wait_idle(chat);
  // Having stopped a live run, the queue stays paused: the person decides
  // when the next message goes.
  if (!stopped) handle->set_queue_paused(false);
  co_return CommandOutcome::applied();
}

DocHost::Task<EngineResult<CommandOutcome>> DocHost::execute_answers(std::shared_ptr<SessionsEngine> sessions,
                                                                     std::shared_ptr<ChatDocHandle> handle,
                                                                     SessionCommandEntry command) {
  const std::string chat = handle->chat_id();
  const auto& answer = std::get<SessionCommandPayload::RespondInput>(command.payload.value);
  // An earlier answer to the same question that another drain executes
  // finishes first: the two would both find the question open, and the one
  // that reached the run second would start a turn of its own.
  const std::function<bool(const SessionCommandEntry&)> same_question = [&answer](const SessionCommandEntry& c) {
    const auto* earlier = std::get_if<SessionCommandPayload::RespondInput>(&c.payload.value);
    return earlier && earlier->request_id == answer.request_id;
  };
  const std::function<bool(const std::string&)> in_execution = [this](const std::string& id) { return executing(id); };
  co_await await_earlier(*handle, command.id, same_question, in_execution);
  // The answers a secret question was given wait beside the document, which
  // holds only their marker.
  const std::optional<std::vector<proto::UserInputAnswer>> held = handle->take_held_answers(command.id);
  const std::vector<proto::UserInputAnswer>& given = held ? *held : answer.answers;
  const std::optional<doc::MessagePart::Input> input =
      doc_host::asked_input(*handle->doc(), answer.request_id);
  std::optional<std::vector<proto::UserInputQuestion>> questions;
  bool resolved = false;
  if (input) {
    questions = input->questions;
    resolved = input->resolved;
  }
  // A marker with nothing held beside it: the marker is no answer, and the
  // question stays open for one.
  if (!held && questions && carries_secret_marker(*questions, answer.answers))
    co_return CommandOutcome::rejected(std::string(command_drain::kSecretAnswerLost));
  if (sessions->respond_input(chat, answer.request_id, given)) {
    // Resolved in the document at once, not only once the run's event
    // comes back: a second answer right behind this one finds it answered.
    // The document keeps a secret answer as its marker.
    const auto kept =
        proto::masked_answers(questions ? *questions : std::vector<proto::UserInputQuestion>{}, given);
    if (auto written = handle->doc()->resolve_input(answer.request_id, kept); !written)
      TAVIK_LOG_WARN(kTarget, "input resolve failed", {"chat", chat}, {"request", answer.request_id},
                     {"error", written.error()});
    co_return CommandOutcome::applied();
  }

  // No live run waits for these answers: the question outlived its run.
  if (!questions) co_return CommandOutcome::rejected("no pending input request");
  // An answer counts once: a question already answered (or closed) starts
  // nothing more.
  if (resolved) co_return CommandOutcome::rejected("already answered");
  if (answer.answers.empty()) {
    auto closed = handle->doc()->resolve_input(answer.request_id, {});
    if (!closed) co_return std::unexpected(EngineError(std::move(closed.error())));
    co_return CommandOutcome::applied("closed unanswered");
  }

  std::optional<proto::RunRequest> request = sessions->last_request(chat);
  if (!request) request = deps_.sessions->request_from_chat_row(chat, "");
  if (!request) co_return CommandOutcome::rejected("no pending input request and no prior run config");
  // The agent that asked is gone: a new turn's prompt is written into the
  // transcript, so a secret answer goes as its marker there too.
  const auto kept = proto::masked_answers(*questions, answer.answers);
  request->prompt = doc_host::respond_input_prompt(*questions, kept);
  if (auto resolved = handle->doc()->resolve_input(answer.request_id, kept); !resolved)
    TAVIK_LOG_WARN(kTarget, "orphaned input resolve failed", {"chat", chat}, {"request", answer.request_id},
                   {"error", resolved.error()});
  const proto::HarnessId harness = deps_.sessions->harness_for_request(chat, *request);
  auto dispatched = co_await dispatch_run(sessions, chat, std::move(*request), harness, std::nullopt);
  if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));
  co_return CommandOutcome::applied("answered as new turn");
}

// --- helpers --------------------------------------------------------------------

std::optional<doc::MessagePart::Input> doc_host::asked_input(const doc::SessionDoc& doc,
                                                             std::string_view request_id) {
  std::optional<doc::MessagePart::Input> found;
  doc.walk_entries_newest_first(doc::SessionDoc::EntriesSought::WithInputs,
                                [&](const doc::SessionMessageEntry& entry) {
                                  for (auto part = entry.parts.rbegin(); part != entry.parts.rend(); ++part) {
                                    const auto* input = part->get_if<doc::MessagePart::Input>();
                                    if (!input || input->request_id != request_id) continue;
                                    found = *input;
                                    return false;
                                  }
                                  return true;
                                });
  return found;
}

void DocHost::resolve_command(ChatDocHandle& handle, std::string_view command_id, SessionCommandStatus status,
                              std::optional<std::string> resolution) {
  // Whatever became of the command, secret answers held for it are let go.
  (void)handle.take_held_answers(command_id);
  if (auto written = handle.doc()->set_command_status(command_id, status, std::move(resolution)); !written)
    TAVIK_LOG_WARN(kTarget, "command outcome write failed", {"chat", handle.chat_id()}, {"command", command_id},
                   {"error", written.error()});
}

std::optional<std::string> DocHost::cancelled_by_stop(ChatDocHandle& handle, const SessionCommandEntry& command) const {
  if (!is_prompt(command)) return std::nullopt;
  const std::optional<std::string> stop = handle.last_stop();
  if (!stop) return std::nullopt;
  const std::vector<SessionCommandEntry> commands = handle.doc()->read_commands();
  const auto at = position_of(commands, command.id);
  const auto stop_at = position_of(commands, *stop);
  if (!at || !stop_at || *at > *stop_at) return std::nullopt;
  return command_drain::message_id_of(command);
}

bool DocHost::live_turn_sent_earlier(ChatDocHandle& handle, const SessionCommandEntry& command,
                                     std::string_view message_id) const {
  const std::optional<std::string> last_user = handle.doc()->newest_entry_id(doc::MessageRole::User);
  if (!last_user || *last_user == message_id) return false;
  for (const auto& c : handle.doc()->read_commands()) {
    const auto* run = std::get_if<SessionCommandPayload::Run>(&c.payload.value);
    if (run && c.id != command.id && c.issued_at <= command.issued_at && run->message_id == *last_user) return true;
  }
  return false;
}

DocHost::Task<EngineResult<RunWorktree>> DocHost::materialize_worktree(std::string chat_id, proto::WorktreeSpec spec) {
  // The chat already works in a linked worktree of that repository.
  if (deps_.workspace) {
    auto row = deps_.workspace->chat(chat_id);
    if (row && *row && (*row)->cwd) {
      const std::string cwd = *(*row)->cwd;
      const auto root = linked_worktree_root(cwd);
      if (root && same_file(*root, spec.repo_path)) {
        TAVIK_LOG_INFO(kTarget, "worktree spec: reusing the chat's existing worktree", {"chat", chat_id},
                       {"cwd", cwd});
        co_return RunWorktree{cwd, std::nullopt};
      }
    }
  }
  if (!deps_.repos) co_return std::unexpected(EngineError::other("repos engine not wired"));
  const std::shared_ptr<Repos> repos = deps_.repos;
  auto made = co_await blocking([&repos, &spec] { return repos->create_worktree(spec.repo_path, spec.base); });
  if (!made) co_return std::unexpected(std::move(made.error()));
  TAVIK_LOG_INFO(kTarget, "worktree materialized for run", {"chat", chat_id}, {"path", made->path},
                 {"branch", made->branch});
  co_return RunWorktree{made->path, RunWorktree::Created{made->path, made->branch}};
}

}  // namespace tavik::engine
