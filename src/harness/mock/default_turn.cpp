/*
 * Builds and plays the mock's default turn: a short fixed script with optional sections of sample
 * content put in before its Done. from_env turns environment variables into settings, and the
 * TurnEvents constructor uses them to lay out two lists: the script's body, which may be replayed,
 * and the rest, which is played once. From there next_whole hands out whole events, and next cuts
 * text and reasoning deltas into pieces when a piece size is set. default_turn feeds that source
 * to a paced stream, while default_turn_events drains the same source into a vector, so both give
 * the same events in the same order.
 */
#include "harness/mock/default_turn.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "harness/mock/events.hpp"
#include "harness/mock/settings.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tavik::harness::mock {

namespace {

using proto::AgentEvent;

// Ends in a blank line, so that the numbered list in the next delta starts a block of its own once
// the texts are joined.
constexpr std::string_view kHeadingText =
    "## Streaming pipeline\n\nEvery turn flows through the same path:\n\n";
constexpr std::string_view kListText =
    R"md(1. **Doc command** — the host turns each agent event into a typed command.
2. **Host executor** — commands apply in order against the open session doc.
3. **Fold** — deltas merge into parts, committed on 120 ms cadences.

)md";

constexpr std::string_view kClosingText =
    R"md(The segment writer keeps a doc's text log merged, so every reader sees just one text part in each run, ever.

```text
fold(event) -> parts
sync(parts) every 120 ms, coalesced commits
```

Synced to every device through the session room. *Mock harness reporting in.*)md";

// Sent as a reasoning delta, so next cuts it by the same piece size but hands the pieces out as
// reasoning, not as text.
constexpr std::string_view kThinkingText = R"md(**Planning message rollback helper extraction**

The rollback logic lives inline in three handlers. Pulling it into one shared helper keeps the credit math and draft restore logic in a single place.

1. **Rollback** — restore the draft and the previous turn marker together in one go.
2. **Credit state** — refund only when the charge actually landed.
3. **Paywall copy** — keep the existing wording for the limit notice.

Checking call sites before patching:

```sh
rg -n walletInsufficient apps/word/src
```

Then I'll follow the [rollback notes](https://example.com/notes/rollback) and patch.)md";

// With one-character pieces the three backticks of a fence arrive in three separate deltas, so a
// reader meets half-open fences on the way.
constexpr std::string_view kCodecheckText = R"md(
### Code check

The `fold_event_into_parts` step feeds `writer.sync` on a `120ms` cadence, so both of the snippets below render as fenced blocks

```rust
/// Keeps a runaway parts list bounded before it is persisted.
fn cap_parts(parts: &mut Vec<Part>) {
    if parts.len() > 128 {
        parts.truncate(64);
    }
}
```

```ts
// Joins the chat's room, retrying a flaky network three times.
const room = await connectRoom(chatId, { retries: 3 });
room.on("delta", (event: DeltaEvent) => {
  parts = foldEventIntoParts(parts, event);
  scheduleCommit(room, parts);
});
```

)md";

// With only the table section on, this text follows kClosingText, which ends without a newline;
// the newline that opens this one keeps the heading off that last line.
constexpr std::string_view kTableText = R"md(
### Table check

| Column A | Column B | Column C |
|---|---|---|
| a1 | b1 | c1 |
| a2 | b2 | c2 |

And a wide, uneven one:

| Stage | What happens | p95 |
|:---|:---|---:|
| Fold | Deltas merge into the open text part first, then commit together, in order on the 120 ms coalesced commit cadence of the writer | 4.2ms |
| Sync | Session-room fan-out | 18ms |

)md";

// Cut into one-character pieces, the bold phrase alone takes 19 deltas, and its closing marker is
// complete only with the last of them.
constexpr std::string_view kMendText = R"md(
### Streaming mend check

Inline styles hold while text arrives: **bold stays bold**, *italic stays italic*, `code stays code`, and ~~this stays struck~~.

- **Fold** — merges streamed deltas as described in [the fold notes](https://example.com/docs/fold).
- **Relay** — forwards commits through the relay and [the session room](https://example.com/docs/relay).
- **Paint** — redraws only the parts that changed since the last commit, see [the paint guide](https://example.com/docs/paint).

Links above never flash their URLs, and closing markers never reflow the paragraph.
)md";

// Gives the whole checklist as it stands at step `pass`. At pass 3 the first three items are done
// and the fourth is in progress; at pass 8 all eight are done and none is in progress.
AgentEvent todo_call(std::size_t pass) {
  static constexpr std::string_view kItems[] = {
      "Read the fold path in crates/doc",
      "Add the status field to TodoItem",
      "Map in-progress in every normalizer",
      "Write the fold-window view model",
      "Render the todo tray above the composer",
      "Persist open state per chat",
      "Run the unit tests",
      "Write the design note",
  };
  proto::ToolCall::Todo todo;
  for (std::size_t k = 0; k < std::size(kItems); ++k) {
    proto::TodoItem item;
    item.text = std::string(kItems[k]);
    item.done = k < pass;
    if (k == pass) item.status = proto::TodoStatus::InProgress;
    todo.items.push_back(std::move(item));
  }
  // Each pass reuses this id and carries the full list, not just what changed.
  return tool_call("mock-todo", proto::ToolCall{std::move(todo)});
}

template <class F>
void append_if(std::vector<AgentEvent>& out, bool on, F section) {
  // The section is built only past this check, so one that is switched off is never made.
  if (!on) return;
  for (auto& event : section()) out.push_back(std::move(event));
}

}  // namespace

DefaultTurnSettings DefaultTurnSettings::from_env() {
  DefaultTurnSettings s;
  // A 0 is ignored, since a repeat of 0 would skip the script's body altogether.
  if (auto repeat = env_number("TAVIK_MOCK_REPEAT"); repeat && *repeat > 1) s.repeat = *repeat;
  s.thinking = env_flag("TAVIK_MOCK_THINKING");
  s.code = env_flag("TAVIK_MOCK_CODE");
  s.subagent = env_flag("TAVIK_MOCK_SUBAGENT");
  s.todo = env_flag("TAVIK_MOCK_TODO");
  s.table = env_flag("TAVIK_MOCK_TABLE");
  s.mend = env_flag("TAVIK_MOCK_MEND");
  s.error = env_flag("TAVIK_MOCK_ERROR");
  // A 0 must not get through: next would cut empty pieces, cut_at_ would never advance and the
  // turn would never end. Left unset, deltas go out whole.
  if (auto chars = env_number("TAVIK_MOCK_CHARS"); chars && *chars != 0)
    s.piece_chars = static_cast<std::size_t>(*chars);
  s.step = step_delay();
  // Here a 0 is kept: it lets subagent events go without a wait even when `step` is positive,
  // whereas an unset delay makes them wait for `step`.
  if (auto delay = env_number("TAVIK_MOCK_SUBAGENT_DELAY_MS")) s.subagent_delay = millis(*delay);
  return s;
}

// Each call is followed by a result with the same id. The ids are fixed, so a repeated body brings
// the same two back in every round. Done has to stay last: TurnEvents replays what comes before it
// and puts the sections in front of it.
std::vector<AgentEvent> default_script() {
  return {
      text_delta(std::string(kHeadingText)),
      text_delta(std::string(kListText)),
      exec_call("mock-tool-1", "cargo test --workspace"),
      tool_result("mock-tool-1"),
      exec_call("mock-tool-2", "git log -5 --oneline --decorate && git merge-base HEAD origin/main"),
      tool_result("mock-tool-2"),
      text_delta(std::string(kClosingText)),
      done(),
  };
}

std::vector<AgentEvent> thinking_section() {
  return {
      reasoning_delta(std::string(kThinkingText)),
      exec_call("mock-think-tool", "rg -n walletInsufficient apps/word/src | wc -l"),
      tool_result("mock-think-tool"),
  };
}

// The command spans three lines, unlike the one-line commands of the default script.
std::vector<AgentEvent> code_toolset_section() {
  return {
      exec_call("mock-code-tool", "set -e\nfixture_in_original=0\ngrep -rn \"veil\" crates/ui/src | wc -l"),
      tool_result("mock-code-tool"),
  };
}

std::vector<AgentEvent> subagent_section() {
  constexpr std::string_view kDesc1 = "Audit the fold path";
  // Used twice, in the spawning call and as the subagent's first user message, so that the two
  // match word for word.
  constexpr std::string_view kPrompt1 =
      "Read crates/doc and list every call site of fold_event_into_parts, checking each holds the byte cap.";
  constexpr std::string_view kDesc2 = "Verify the commit cadence";
  constexpr std::string_view kPrompt2 =
      "Measure the 120ms coalesced commit cadence under a scripted delta burst.";
  // The parent id must be that of the agent_call that spawns the subagent, as it is what ties a
  // nested event to its call.
  auto s1 = [](AgentEvent e) { return subagent("mock-sub-1", std::move(e)); };
  auto s2 = [](AgentEvent e) { return subagent("mock-sub-2", std::move(e)); };
  // Both spawning calls get their results before their subagents have finished. The result of
  // mock-sub-1 comes just before its first Done, after which it takes another user message and
  // ends with a second Done. The result of mock-sub-2 comes while its sub2-burst call is still
  // open. A consumer that dropped a subagent at its call's result would lose the events that
  // follow.
  return {
      text_delta("\n### Subagent check\n\nFanning out two scouts before the fold rewrite.\n\n"),
      agent_call("mock-sub-1", kDesc1, kPrompt1),
      agent_call("mock-sub-2", kDesc2, kPrompt2),
      s1(user_message(std::string(kPrompt1))),
      s2(user_message(std::string(kPrompt2))),
      s1(text_delta("Scanning `crates/doc` for fold call sites.\n\n")),
      s1(exec_call("sub1-grep", "grep -rn fold_event_into_parts crates")),
      s1(tool_result("sub1-grep")),
      s1(text_delta(
          "Three call sites: the live fold, the rebuild, and the subagent sink — every one applies the "
          "byte cap before persisting.")),
      tool_result("mock-sub-1"),
      s1(done()),
      s1(user_message("One more: confirm the rebuild path holds the byte cap too.")),
      s1(text_delta("Rebuild path checked — same cap, applied before persisting.")),
      s1(done()),
      s2(text_delta("Driving a 2k-delta burst through the writer.\n\n")),
      s2(exec_call("sub2-burst", "cargo test -p tavik-doc cadence_burst -- --nocapture")),
      tool_result("mock-sub-2"),
      s2(tool_result("sub2-burst")),
      s2(text_delta("Commits land on the 120ms cadence; no commit carried more than one burst.")),
      s2(user_message("Also verify the cadence holds while a steer lands mid-burst.")),
      s2(text_delta("Re-running with a mid-burst steer injected.\n\n")),
      s2(exec_call("sub2-steer-burst", "cargo test -p tavik-doc cadence_steer -- --nocapture")),
      s2(tool_result("sub2-steer-burst")),
      s2(text_delta("Watching the commit log while the burst drains: ")),
      s2(text_delta("batch 1 clean, ")),
      s2(text_delta("batch 2 clean, ")),
      s2(text_delta("batch 3 clean, ")),
      s2(text_delta("batch 4 clean, ")),
      s2(text_delta("batch 5 clean — ")),
      s2(text_delta("every window under 120ms.\n\nSteer landed between commits; the cadence held.")),
      s2(done()),
  };
}

std::vector<AgentEvent> todo_section() {
  std::vector<AgentEvent> out;
  out.push_back(text_delta("\n### Todo check\n\nWorking through the checklist.\n\n"));
  for (std::size_t i = 0; i <= 8; ++i) {
    out.push_back(todo_call(i));
    out.push_back(tool_result("mock-todo"));
    out.push_back(text_delta("Update " + std::to_string(i + 1) + " written.\n\n"));
  }
  return out;
}

std::vector<AgentEvent> code_check_section() {
  return {text_delta(std::string(kCodecheckText))};
}
std::vector<AgentEvent> table_check_section() {
  return {text_delta(std::string(kTableText))};
}
std::vector<AgentEvent> mend_check_section() {
  return {text_delta(std::string(kMendText))};
}
// Nothing here stops the turn at the error: the script's Done is still played after it.
std::vector<AgentEvent> error_section() {
  return {error_event("Claude usage limit reached — try again after the limit resets.")};
}

// Copies what it needs, so neither argument has to outlive the call. The default script's eight
// events split at index 7: with a repeat of 3 the body gives 21 events, then come the sections and
// the Done.
TurnEvents::TurnEvents(const std::vector<AgentEvent>& script, const DefaultTurnSettings& settings)
    : repeat_(settings.repeat), piece_chars_(settings.piece_chars) {
  // The first Done decides the split, and whatever follows it is played once. A script without one
  // is all body, and no Done is added to the turn.
  std::size_t split = script.size();
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (std::holds_alternative<AgentEvent::Done>(script[i].value)) {
      split = i;
      break;
    }
  }
  body_.assign(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(split));
  // next_whole reads body_[at_] while rounds are left, so an empty body has to count as fully
  // played or that read would be out of range.
  if (body_.empty()) round_ = repeat_;
  append_if(rest_, settings.thinking, thinking_section);
  append_if(rest_, settings.code, code_toolset_section);
  append_if(rest_, settings.subagent, subagent_section);
  append_if(rest_, settings.todo, todo_section);
  append_if(rest_, settings.code, code_check_section);
  append_if(rest_, settings.table, table_check_section);
  append_if(rest_, settings.mend, mend_check_section);
  append_if(rest_, settings.error, error_section);
  // Goes in last, so that the Done heading this tail comes after every section.
  rest_.insert(rest_.end(), script.begin() + static_cast<std::ptrdiff_t>(split), script.end());
}

std::optional<AgentEvent> TurnEvents::next_whole() {
  if (round_ < repeat_) {
    // Copied, because the next round reads it again; the events of rest_ are played once and can
    // be moved out.
    AgentEvent event = body_[at_];
    if (++at_ == body_.size()) {
      // at_ serves both lists, so it must be back at 0 when the last round ends, or rest_ would
      // start partway in.
      at_ = 0;
      ++round_;
    }
    return event;
  }
  if (at_ == rest_.size()) return std::nullopt;
  return std::move(rest_[at_++]);
}

// Loops until there is something to hand out: a delta fetched below is only stored in cutting_,
// and the next pass cuts its first piece. An empty delta is therefore passed over when a piece
// size is set. Text inside a Subagent event stays whole, as only the outer kind is looked at.
std::optional<AgentEvent> TurnEvents::next() {
  for (;;) {
    if (cut_at_ < cutting_.size()) {
      // The next piece of `piece_chars_` characters, cut as split_chars cuts.
      const std::string_view left = std::string_view(cutting_).substr(cut_at_);
      // piece_chars_ has a value here, because cutting_ is filled only after the check for it
      // below. The piece is a copy, so it outlasts the text it was cut from.
      std::string piece(left.substr(0, first_chars(left, *piece_chars_)));
      cut_at_ += piece.size();
      if (cut_at_ == cutting_.size()) {
        std::string().swap(cutting_);
        // Without this reset the next delta would be cut from the old offset, losing its start.
        cut_at_ = 0;
      }
      return cutting_reasoning_ ? reasoning_delta(std::move(piece)) : text_delta(std::move(piece));
    }
    std::optional<AgentEvent> event = next_whole();
    if (!event || !piece_chars_) return event;
    if (auto* text = std::get_if<AgentEvent::TextDelta>(&event->value)) {
      cutting_ = std::move(text->text);
      cutting_reasoning_ = false;
    } else if (auto* reasoning = std::get_if<AgentEvent::ReasoningDelta>(&event->value)) {
      cutting_ = std::move(reasoning->text);
      cutting_reasoning_ = true;
    } else {
      return event;
    }
  }
}

// Holds the whole turn, so memory grows with the repeat count and with smaller pieces. The two
// delays in the settings play no part.
std::vector<AgentEvent> default_turn_events(const std::vector<AgentEvent>& script,
                                            const DefaultTurnSettings& settings) {
  std::vector<AgentEvent> turn;
  TurnEvents events(script, settings);
  while (std::optional<AgentEvent> event = events.next()) turn.push_back(std::move(*event));
  return turn;
}

RunEvents default_turn(const boost::asio::any_io_executor& ex, const std::vector<AgentEvent>& script,
                       const DefaultTurnSettings& settings) {
  // Made as they are sent, as a scripted agent would.
  auto events = std::make_shared<TurnEvents>(script, settings);
  // The source is kept in a std::function, which can be copied; through the shared pointer all
  // copies advance one position, and the events live on after this function returns.
  return paced_stream(
      ex, [events] { return events->next(); }, settings.step, settings.subagent_delay);
}

}  // namespace tavik::harness::mock
