/*
 * Settles chats whose last turn was cut and decides whether the interrupted request runs again.
 * recover_stale_chats drives it: collect_stale_chats picks the chats, the helpers condense each
 * chat's transcript and journal into PickupFacts, and decide_pickup maps those to one Pickup. The
 * host then writes that outcome in a fixed order: transcript, save, mark removal or turn end,
 * session row, and last the resume. A journal or host error returned on the way ends the loop,
 * while chats handled earlier keep their changes.
 */
#include "engine/sessions/recovery.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "proto/invocation.hpp"
#include "store/run_journal.hpp"

namespace tavik::engine {
namespace {

constexpr std::string_view kTarget = "tavik_engine::sessions";

// Empty text counts as blank too, because the search then finds nothing.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

void remove_quietly(const std::filesystem::path& path) {
  // The error_code overload reports a failure instead of throwing, so a mark that is already gone
  // or cannot be deleted does not stop recovery.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Whether the chat's newest turn end is the one an orderly shutdown writes.
bool ends_with_shutdown_cut(store::RunJournal& journal, std::string_view chat_id) {
  auto events = journal.events_rev(chat_id);
  if (!events) return false;
  // Walks from the newest event to the first Done and judges that one alone. Status and message
  // must both match, so an interruption with another text is not taken for a shutdown. A read
  // error or a journal without a Done gives false.
  for (;;) {
    auto line = events->next();
    if (!line || !*line) return false;
    const auto* done = std::get_if<proto::AgentEvent::Done>(&(*line)->event.value);
    if (!done) continue;
    return done->status == proto::DoneStatus::Interrupted && done->error == kShutdownCutMessage;
  }
}

}  // namespace

store::JournalResult<std::vector<StaleChat>> collect_stale_chats(store::RunJournal& journal) {
  auto stale = journal.stale_sessions();
  if (!stale) return std::unexpected(std::move(stale.error()));
  // Keyed by chat id, which gives the id order of the result and one entry per chat. An empty
  // value means crashed, a set one is the time of the shutdown's cut.
  std::map<std::string, std::optional<std::int64_t>> table;
  for (auto& chat : *stale) table.emplace(std::move(chat), std::nullopt);

  auto marks = journal.shutdown_interrupts();
  // Both listings are complete before the loop below deletes a mark, so a failure here leaves the
  // disk as it was.
  if (!marks) return std::unexpected(std::move(marks.error()));
  for (const auto& mark : *marks) {
    // A chat that is stale anyway stays crashed: its journal never got the
    // shutdown's turn end.
    if (table.contains(mark.chat_id)) continue;
    if (ends_with_shutdown_cut(journal, mark.chat_id)) {
      table.emplace(mark.chat_id, mark.at_ms);
      continue;
    }
    TAVIK_LOG_INFO(kTarget, "shutdown mark over a turn that ended otherwise: ignored", {"chat", mark.chat_id});
    remove_quietly(store::shutdown_marker_path(journal.dir(), mark.chat_id));
  }

  std::vector<StaleChat> chats;
  chats.reserve(table.size());
  for (auto& [chat_id, stamp] : table) chats.push_back(StaleChat{chat_id, stamp});
  return chats;
}

TurnFindings scan_cut_turn(store::RunJournal& journal, std::string_view chat_id, bool stamped) {
  TurnFindings found;
  auto events = journal.events_rev(chat_id);
  if (!events) return found;
  // Says whether the next Done belongs to the turn before the cut one. A crashed chat has no end
  // of its own, so it starts true. For a stamped chat reading Done, ToolCall, Done from the
  // newest, the first Done flips it, the ToolCall is recorded and the second Done ends the scan.
  bool passed_own_end = !stamped;
  std::set<std::string, std::less<>> resolved;
  for (;;) {
    auto line = events->next();
    // The start of the journal and a read error both end the scan, and what was found up to there
    // is kept.
    if (!line || !*line) break;
    const auto& event = (*line)->event.value;
    if (std::holds_alternative<proto::AgentEvent::Done>(event)) {
      if (passed_own_end) break;
      passed_own_end = true;
      continue;
    }
    // Set for each event of the turn other than a Done, including kinds the visitor below passes
    // over, so a turn with nothing but a subagent's event still counts as having journaled
    // something.
    found.no_own_events = false;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, proto::AgentEvent::TextDelta> ||
                        std::is_same_v<E, proto::AgentEvent::ReasoningDelta>) {
            // Whitespace alone does not prove that the model produced something.
            if (!is_blank(e.text)) found.reached_provider = true;
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::GeneratedImage> ||
                               std::is_same_v<E, proto::AgentEvent::Visual> ||
                               std::is_same_v<E, proto::AgentEvent::AssistantMessageCompleted> ||
                               std::is_same_v<E, proto::AgentEvent::ToolCall> ||
                               std::is_same_v<E, proto::AgentEvent::ToolResult> ||
                               std::is_same_v<E, proto::AgentEvent::Steered>) {
            found.reached_provider = true;
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::InputResolved>) {
            // Kept for the older request still to come: reading InputResolved q1, InputRequested
            // q1, InputRequested q2 leaves q1 settled and q2 unanswered, so awaiting_answer
            // becomes true.
            resolved.insert(e.request_id);
          } else if constexpr (std::is_same_v<E, proto::AgentEvent::InputRequested>) {
            // Newest first: a resolution of this request was seen already.
            if (!resolved.contains(e.request_id)) found.awaiting_answer = true;
          }
          // Subagents' events are passed over.
        },
        event);
  }
  return found;
}

std::optional<LastUserMessage> last_user_message(std::span<const doc::SessionMessageEntry> entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->role != doc::MessageRole::User) continue;
    for (const auto& part : it->parts)
      if (const auto* text = std::get_if<doc::MessagePart::Text>(&part.value))
        return LastUserMessage{it->id, text->text};
    // The search stops at the newest user entry even if it has no text; going on would pick an
    // older request that is not the one interrupted.
    return std::nullopt;
  }
  return std::nullopt;
}

bool pickup_window_open(std::span<const doc::SessionMessageEntry> entries, std::optional<std::int64_t> stamp,
                        std::int64_t now_ms) {
  // The window is 12 hours, 43,200,000 ms, and the comparison is strict: an age of 43,199,999 is
  // open, one of 43,200,000 is closed.
  if (stamp) return now_ms - *stamp < kPickupWindowMs;
  const doc::SessionMessageEntry* anchor = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->status == doc::MessageStatus::Streaming) {
      anchor = &*it;
      break;
    }
  // Covers a cut before an answer began to stream. With no streaming entry and a newest entry that
  // is not the user's, there is no anchor and the window counts as closed.
  if (!anchor && !entries.empty() && entries.back().role == doc::MessageRole::User) anchor = &entries.back();
  return anchor && now_ms - anchor->created_at < kPickupWindowMs;
}

bool shown_work_after(std::span<const doc::SessionMessageEntry> entries, std::string_view user_id) {
  auto it = entries.begin();
  while (it != entries.end() && it->id != user_id) ++it;
  // An unknown id gives false, which makes the resume send the request unwrapped.
  if (it == entries.end()) return false;
  for (++it; it != entries.end(); ++it) {
    // Later user entries are stepped over and do not end the search, so work shown after a
    // follow-up message counts too.
    if (it->role != doc::MessageRole::Assistant) continue;
    for (const auto& part : it->parts) {
      if (const auto* text = std::get_if<doc::MessagePart::Text>(&part.value)) {
        if (!is_blank(text->text)) return true;
      } else if (const auto* reasoning = std::get_if<doc::MessagePart::Reasoning>(&part.value)) {
        if (!is_blank(reasoning->text)) return true;
      } else if (part.holds<doc::MessagePart::Tool>() ||
                 part.holds<doc::MessagePart::Input>() ||
                 std::holds_alternative<doc::MessagePart::Error>(part.value)) {
        // These kinds count by being there, whatever they contain, while text and reasoning need
        // something visible.
        return true;
      }
    }
  }
  return false;
}

std::string pickup_note(Pickup pickup, std::uint32_t attempts) {
  switch (pickup) {
    case Pickup::Resume:
      return "Run interrupted by engine restart — resuming";
    case Pickup::AwaitingAnswer:
      return "Run interrupted by engine restart while it waited for your answer — send a message to continue";
    case Pickup::Exhausted:
      return fmt::format(
          "Run interrupted by engine restart — not resumed automatically after {} tries in a row; send a message "
          "to continue",
          attempts);
    case Pickup::Skip:
      break;
  }
  return "Run interrupted by engine restart";
}

std::string resume_wrapper(std::string_view request) {
  // The request goes in as an argument and not as part of the format string, so braces in the
  // user's text are kept as they are.
  return fmt::format(
      "Your previous turn was cut off before it finished (Vessik restarted). Continue where you left off. Anything "
      "you already completed, such as edits, commands or commits, is done: check before repeating it. The request "
      "is below for reference; if it is not in your history yet, handle it now.\n\n<request>\n{}\n</request>",
      request);
}

Pickup decide_pickup(const PickupFacts& facts) {
  // These checks need no parsing and come first; they also guarantee that last_user is set for the
  // dereference below. A crashed turn that journaled nothing is skipped, while a stamped one in
  // the same state can still be resumed.
  if (!facts.has_request || !facts.window_open || facts.user_stopped || !facts.last_user ||
      (!facts.stamped && facts.turn.no_own_events))
    return Pickup::Skip;

  // A message that is only an invocation of a command, or of a skill the
  // running harness offers as its own command, is not sent again.
  const std::string& text = facts.last_user->text;
  auto links = proto::invocation_links(text);
  if (!links.empty()) {
    const auto& first = links.front();
    // The link counts as the message's invocation when nothing but whitespace stands before it. A
    // link in the middle of a sentence falls through to the prompt check below.
    if (is_blank(std::string_view(text).substr(0, first.range.start))) {
      const auto& value = first.invocation.value;
      if (std::holds_alternative<proto::Invocation::Command>(value)) return Pickup::Skip;
      // Relies on Skill being the one alternative left after Command; std::get throws for another.
      const auto& skill = std::get<proto::Invocation::Skill>(value);
      if (skill.command && skill.command->harness == facts.harness) return Pickup::Skip;
    }
  }
  std::string prompt = facts.harness == proto::HarnessId::Codex ? proto::invocation_prompt(text)
                                                                : proto::harness_prompt(text, facts.harness);
  // Catches commands typed as plain text, by testing the prompt in the form built for the harness
  // that would run it.
  if (auto command = proto::leading_command(prompt); command && proto::valid_skill_command_name(command->first))
    return Pickup::Skip;

  // Asked after the command checks, so a command with an open question is still skipped, and
  // before the attempt limit, so an open question wins over exhaustion. With a limit of 3,
  // attempts 0 to 2 give Resume and 3 gives Exhausted.
  if (facts.turn.awaiting_answer) return Pickup::AwaitingAnswer;
  if (facts.attempts < kResumeAttemptLimit) return Pickup::Resume;
  return Pickup::Exhausted;
}

EngineResult<std::vector<RecoveredChat>> recover_stale_chats(store::RunJournal& journal, RecoveryHost& host,
                                                             std::int64_t now_ms) {
  auto chats = collect_stale_chats(journal);
  if (!chats) return std::unexpected(EngineError(std::move(chats.error())));

  const std::int64_t window_start = now_ms - kPickupWindowMs;
  std::vector<RecoveredChat> handled;
  for (const StaleChat& chat : *chats) {
    const std::string& id = chat.chat_id;
    const auto mark = store::shutdown_marker_path(journal.dir(), id);
    // A chat that already runs again loses its mark but is otherwise left untouched and is not
    // reported.
    if (host.has_run(id)) {
      remove_quietly(mark);
      continue;
    }

    // Read into a local before the flag is cleared, because the pickup decision and the failure
    // note further down both depend on it.
    const bool user_stopped = journal.user_stopped(id);
    journal.clear_user_stop(id);

    auto doc = host.open_chat(id);
    if (!doc) return std::unexpected(std::move(doc.error()));
    host.remember_harness_session(id);

    // Taken before mark_abandoned_streams runs, so pickup_window_open can still find the cut
    // message by its Streaming status. The later checks on the last entry use this same snapshot.
    const std::vector<doc::SessionMessageEntry> entries = (*doc)->read_entries();
    const auto last_user = last_user_message(entries);
    const bool window_open = pickup_window_open(entries, chat.stamp, now_ms);
    const TurnFindings turn = scan_cut_turn(journal, id, chat.stamped());
    const std::uint32_t attempts = journal.resume_attempts(id, window_start);

    std::optional<ResumeConfig> config;
    if (last_user) {
      config = host.resume_config(id, last_user->text);
      if (config) config->request.prompt = last_user->text;
    }

    // The Codex fallback has no effect on the decision: without a config has_request is false, and
    // decide_pickup skips before it looks at the harness.
    PickupFacts facts{last_user,   config.has_value(), config ? config->harness : proto::HarnessId::Codex,
                      window_open, user_stopped,       chat.stamped(),
                      turn,        attempts};
    if (!config && last_user && window_open)
      TAVIK_LOG_WARN(kTarget, "auto-resume skipped: no run config", {"chat", id});
    const Pickup pickup = decide_pickup(facts);
    const std::string note = pickup_note(pickup, attempts);

    auto marked = host.mark_abandoned_streams(id, note);
    if (!marked) return std::unexpected(std::move(marked.error()));

    RecoveredChat result{id, chat.stamped(), pickup, attempts, turn.reached_provider, *marked, false};
    // The note goes under the user's message when no abandoned stream carries it already. It is
    // left out when a resume follows, when the user stopped the run, or when a crashed turn had
    // journaled nothing.
    if (*marked == 0 && pickup != Pickup::Resume && !user_stopped && (chat.stamped() || !turn.no_own_events) &&
        !entries.empty() && entries.back().role == doc::MessageRole::User) {
      if (auto noted = host.note_turn_failure(id, entries.back().id, note); !noted)
        return std::unexpected(std::move(noted.error()));
      result.failure_noted = true;
    }

    // The settled transcript is stored before the journal (or the deleted
    // shutdown mark) takes the turn as over: an engine killed before that
    // leaves the chat to recover again, not one that streams for ever.
    if (auto saved = host.save_chat(id); !saved) return std::unexpected(std::move(saved.error()));
    remove_quietly(mark);
    // A crash left the turn open; a shutdown closed it already.
    if (!chat.stamped()) {
      // This turn end closes the crashed turn in the journal; without it the chat would be
      // collected as stale again at the next start.
      proto::AgentEvent done{proto::AgentEvent::Done{proto::DoneStatus::Interrupted, std::nullopt, note, std::nullopt}};
      host.publish(id, done);
    }

    host.set_idle_interrupted(id, now_ms);
    TAVIK_LOG_INFO(kTarget, "recovered interrupted session", {"chat", id}, {"stamped", *marked},
                   {"crashed", !chat.stamped()}, {"pickup", debug_name(pickup)}, {"attempts", attempts},
                   {"reached_provider", turn.reached_provider});
    handled.push_back(result);

    // Resume already implies a config and a user message through decide_pickup; testing them again
    // guards the dereferences below.
    if (pickup == Pickup::Resume && config && last_user) {
      ResumeOrder order;
      order.chat_id = id;
      order.message_id = last_user->id;
      // Records this try inside the same window the earlier count used, so repeated cuts add up to
      // the limit. The RecoveredChat built above keeps the count from before it.
      order.attempt = journal.note_resume_attempt(id, now_ms, window_start);
      // The journal and the transcript must both show progress. If either does not, revival_text
      // stays empty and the original request is sent as it was.
      if (turn.reached_provider && shown_work_after(entries, last_user->id))
        order.revival_text = resume_wrapper(last_user->text);
      order.request = std::move(config->request);
      // The session to continue comes from remember_harness_session above, not from an id left in
      // the stored request.
      order.request.resume.reset();
      order.request.attachments.clear();
      order.harness = config->harness;
      host.start_resume(std::move(order));
    }
  }
  return handled;
}

}  // namespace tavik::engine
