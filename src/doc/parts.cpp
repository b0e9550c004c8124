/*
 * Turns agent events into the message parts of a turn and cuts tool output, diffs and call
 * arguments down to what those parts keep. One fold template serves both a plain vector and a
 * TurnParts, each through its own access object. In a TurnParts a part keeps its position: window_
 * holds those from first_ on, pinned_ earlier ones that can still change, and of released parts
 * only text is kept. Edited positions collect in changes_; take_changes empties it,
 * restore_changes refills it, and release_written does nothing while it holds any.
 */
#include "doc/parts.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/redact.hpp"
#include "proto/unicode.hpp"

namespace tavik::doc {

namespace {

// Counted in decoded characters, not bytes; the ellipsis comes on top.
constexpr std::size_t kSummaryChars = 160;

// Lines without their endings (a carriage return before the newline goes
// too); a final newline does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the text, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Lines with their endings, for comparing.
std::vector<std::string_view> split_with_endings(std::string_view text) {
  // Keeping the endings makes a switch from "\r\n" to "\n", or a lost final newline, count as a
  // changed line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// Advances by the decoded size, so a character of several bytes counts once.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += proto::unicode::decode(s, pos).size) ++n;
  return n;
}

// Cuts only between decoded characters; a string with fewer than the wanted number comes back
// whole.
std::string_view first_chars(std::string_view s, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < s.size(); ++n) pos += proto::unicode::decode(s, pos).size;
  return s.substr(0, pos);
}

// The length of the shortest edit script (inserted plus deleted lines)
// turning `a` into `b`: Myers' greedy forward search.
std::size_t edit_distance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // On diagonal k = x - y, at(k) is the furthest x reached so far, where x counts the lines used
  // of a and y those of b. For {A, B} and {A, C}, d = 0 stops after the shared A, and d = 2
  // reaches both ends: one deletion and one insertion.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size()), m = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t max = n + m;
  if (max == 0) return 0;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 2), 0);
  // k runs from -max to max, so the offset max + 1 keeps the index positive.
  auto at = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return v[static_cast<std::size_t>(k + max + 1)]; };
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    // With d edits only diagonals of the same parity as d can be reached. Stepping by 2 also means
    // that the neighbours read at k - 1 and k + 1 still hold the values of round d - 1.
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      // Continues from the neighbour that got further: from k + 1 by inserting a line of b, where
      // x stays, or from k - 1 by deleting a line of a, where x grows by one. The outermost
      // diagonals have only one neighbour to come from.
      std::ptrdiff_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) return static_cast<std::size_t>(d);
    }
  }
  return static_cast<std::size_t>(max);
}

using proto::kSecretsNotice;

bool blank(std::string_view s) {
  return proto::unicode::trim(s).empty();
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

using Event = proto::AgentEvent;
using Tool = MessagePart::Tool;

// Ids the folding makes up carry the part count before the new part.
std::string made_up_id(std::string_view prefix, std::size_t count) {
  std::string id(prefix);
  id += std::to_string(count);
  return id;
}

// How folding reaches the parts: a plain list is searched, a turn's parts
// are looked up by their index and note what changed.
struct PlainParts {
  std::vector<MessagePart>& parts;

  std::size_t count() const { return parts.size(); }
  MessagePart* last() { return parts.empty() ? nullptr : &parts.back(); }
  // A plain list keeps no record of changes, so both touched calls do nothing here.
  void touched_last() {}
  void clear() { parts.clear(); }
  void push(MessagePart part) { parts.push_back(std::move(part)); }
  template <class F>
  void for_each(F&& f) {
    // The callback returns true to end the walk.
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (f(i, parts[i])) return;
  }
  void touched(std::size_t) {}
  Tool* first_tool(std::string_view id) {
    for (MessagePart& part : parts)
      if (auto* tool = part.get_if<Tool>(); tool && tool->id == id) return tool;
    return nullptr;
  }
  template <class F>
  void for_each_tool(std::string_view id, F&& f) {
    for (MessagePart& part : parts)
      if (auto* tool = part.get_if<Tool>(); tool && tool->id == id) f(*tool);
  }
};

// A generated image or visual arriving again (a better rendering, say)
// replaces its earlier part. Only media parts are replaced: an agent that
// reuses a text or tool call id for an image must not wipe that part.
template <class Parts>
void put_media(Parts& access, MessagePart media) {
  const std::string& id = media.id();
  bool replaced = false;
  access.for_each([&](std::size_t i, MessagePart& part) {
    const bool is_media = part.holds<MessagePart::Image>() ||
                          part.holds<MessagePart::Visual>();
    if (!is_media || part.id() != id) return false;
    // The id may refer into media, which this move empties, so the walk must end here before the
    // id is compared again.
    part = std::move(media);
    access.touched(i);
    replaced = true;
    return true;
  });
  if (!replaced) access.push(std::move(media));
}

// A later result for the same call replaces the earlier outcome. Fields the new result does not
// fill are cleared, so the part never mixes two results; only the preview paths are kept.
void apply_result(Tool& tool, const Event::ToolResult& result) {
  tool.is_error = result.is_error;
  tool.resolved = true;
  // Exit code and output are kept for Exec calls alone; the output of other tools is dropped.
  const auto* exec = std::get_if<proto::ToolCall::Exec>(&tool.call.value);
  tool.exit_code = exec ? result.exit_code : std::nullopt;
  std::optional<CommandOutputEnd> end;
  if (exec && result.output)
    end = command_output_end(exec->command, *result.output, kToolPartOutputLines, kToolPartOutputBytes);
  if (end) {
    tool.output = std::move(end->tail);
    tool.output_bytes = end->bytes;
    tool.output_truncated = end->truncated;
    tool.output_lines = end->truncated ? std::optional(end->lines) : std::nullopt;
  } else {
    tool.output.reset();
    tool.output_bytes.reset();
    tool.output_lines.reset();
    tool.output_truncated = false;
  }
  // The text of the diff is not stored, only its counts of added and deleted lines.
  tool.diff.reset();
  if (result.diff)
    tool.diff_stats = std::vector<ToolDiffStat>{diff_stat(*result.diff)};
  else
    tool.diff_stats.reset();
  if (!result.preview_paths.empty()) tool.preview_paths = result.preview_paths;
}

// None means that the event says nothing about the status, and fold then decides from the current
// one. Steered and UserMessage return Running, which restarts even a subagent that was Done or
// Failed.
std::optional<SubagentStatus> subagent_status_after(const Event& inner) {
  if (std::holds_alternative<Event::Steered>(inner.value) ||
      std::holds_alternative<Event::UserMessage>(inner.value))
    return SubagentStatus::Running;
  if (const auto* done = std::get_if<Event::Done>(&inner.value))
    return done->status == proto::DoneStatus::Errored ? SubagentStatus::Failed : SubagentStatus::Done;
  return std::nullopt;
}

bool is_agent_tool(std::string_view name) {
  // The colon and space keep a name such as "Agents" from matching.
  return name == "Agent" || name.starts_with("Agent: ");
}

// What a subagent spawn's input may keep: the model it runs, trimmed.
std::optional<json::Value> sanitized_tool_input(std::string_view tool,
                                                const std::optional<json::Value>& input) {
  // The input is dropped whole unless it is an object of an agent tool with a non-blank string
  // under at least one of the kept keys.
  if (!is_agent_tool(tool) || !input || !(*input)->is_object()) return std::nullopt;
  static constexpr std::string_view kKept[] = {"model", "modelId", "model_id", "subagent_model",
                                               "subagent_type"};
  std::string text;
  json::Writer w(text);
  w.begin_object();
  bool any = false;
  for (std::string_view key : kKept) {
    const json::Node* value = (*input)->find(key);
    if (!value || !value->is_string() || blank(value->as_string())) continue;
    w.key(key);
    w.string(proto::unicode::trim(value->as_string()));
    any = true;
  }
  w.end_object();
  if (!any) return std::nullopt;
  return json::parse_own(text);
}

}  // namespace

std::optional<std::string> summarize_tool_output(std::string_view output) {
  std::string kept;
  bool first = true;
  for (std::string_view line : split_lines(output)) {
    std::string_view lead = line;
    while (!lead.empty()) {
      auto c = proto::unicode::decode(lead, 0);
      if (!proto::unicode::is_white_space(c.code)) break;
      lead.remove_prefix(c.size);
    }
    // A fence is recognised behind leading white space too. Only the fence lines go; the lines
    // between them stay in the summary.
    if (lead.starts_with("```")) continue;
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  std::string_view text = proto::unicode::trim(kept);
  if (text.empty()) return std::nullopt;
  if (count_chars(text) <= kSummaryChars) return std::string(text);
  // A text that is too long is reduced to its first line, cut to the limit. The ellipsis is added
  // even when that line is short, because the rest of the text was left out.
  for (std::string_view line : split_lines(text)) {
    if (proto::unicode::trim(line).empty()) continue;
    std::string out(first_chars(proto::unicode::trim_end(line), kSummaryChars));
    out.append("\u2026");
    return out;
  }
  return std::nullopt;
}

ToolDiffStat diff_stat(const proto::ToolDiff& diff) {
  ToolDiffStat stat;
  stat.path = diff.path;
  // Without an old text each line of the new one counts as added, and no comparison is needed.
  if (!diff.old_text) {
    stat.additions = split_lines(diff.new_text).size();
    return stat;
  }
  auto a = split_with_endings(*diff.old_text), b = split_with_endings(diff.new_text);
  const std::size_t d = edit_distance(a, b);
  // Only insertions and deletions: d = ins + del and ins - del = |b| - |a|.
  stat.additions = (d + b.size() - a.size()) / 2;
  // With 3 old lines, 4 new lines and d = 3, this gives (3 + 4 - 3) / 2 = 2 additions and (3 + 3 -
  // 4) / 2 = 1 deletion. The unsigned subtraction cannot wrap, since d is at least the difference
  // between the two lengths.
  stat.deletions = (d + a.size() - b.size()) / 2;
  return stat;
}

std::optional<CommandOutputEnd> command_output_end(std::string_view command, std::string_view output,
                                                   std::uint64_t max_lines, std::uint64_t max_bytes) {
  if (blank(output)) return std::nullopt;
  // The notice takes the place of the whole output, while the byte count still tells the size of
  // the real one.
  if (proto::command_prints_secrets(command))
    return CommandOutputEnd{std::string(kSecretsNotice), output.size(), 1, false};
  // Redaction sees the whole output before any cutting, so the cut cannot split something it would
  // recognise.
  const std::string redacted = proto::redact_command_output(output);
  const std::string_view text = proto::unicode::trim_end(redacted);
  if (blank(text)) return std::nullopt;

  CommandOutputEnd end;
  // The bytes measure the output as it came in; the lines are counted after redaction and without
  // trailing white space.
  end.bytes = output.size();
  end.lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;

  // Just past the max_lines-th newline from the end.
  std::size_t start = max_lines == 0 ? text.size() : 0;
  // For "a\nb\nc" and max_lines = 2, the scan from the end meets its second newline at index 1, so
  // start becomes 2 and "b\nc" is kept. With fewer newlines start stays 0 and the whole text is
  // kept; max_lines = 0 keeps nothing.
  std::uint64_t newlines = 0;
  for (std::size_t i = text.size(); max_lines != 0 && i-- > 0;) {
    if (text[i] == '\n' && ++newlines == max_lines) {
      start = i + 1;
      break;
    }
  }
  // The byte limit applies to what the line limit left. From here start only moves forward, past
  // continuation bytes and then to a line start, so the tail stays within max_bytes. If the kept
  // bytes hold no newline, the tail begins in the middle of a line.
  if (text.size() - start > max_bytes) {
    start = text.size() - static_cast<std::size_t>(max_bytes);
    while (start < text.size() && is_continuation_byte(text[start])) ++start;
    // Begin at a line start when one lies inside the kept bytes.
    const std::size_t newline = text.find('\n', start);
    if (newline != std::string_view::npos && newline + 1 < text.size()) start = newline + 1;
  }
  end.tail = std::string(text.substr(start));
  end.truncated = start != 0;
  return end;
}

namespace {

// Branches reach the parts only through the access object. A part edited in place must be reported
// with touched or touched_last, or a TurnParts would not list it in changes_; tools found by id
// are already recorded by edit_tool.
template <class Parts>
void fold(Parts& access, const proto::AgentEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::SessionStarted> || std::is_same_v<E, Event::Steered>) {
          access.clear();
        } else if constexpr (std::is_same_v<E, Event::TextDelta>) {
          // Only a text in last place is extended. In an empty list "He" and "llo" become one part
          // t0 with "Hello"; after a tool at position 1, the next delta starts the part t2.
          if (MessagePart* last = access.last())
            if (auto* text = std::get_if<MessagePart::Text>(&last->value)) {
              text->text += e.text;
              access.touched_last();
              return;
            }
          access.push({MessagePart::Text{made_up_id("t", access.count()), e.text}});
        } else if constexpr (std::is_same_v<E, Event::ReasoningDelta>) {
          // An empty delta would otherwise start a reasoning part with nothing in it.
          if (e.text.empty()) return;
          if (MessagePart* last = access.last())
            if (auto* reasoning = std::get_if<MessagePart::Reasoning>(&last->value)) {
              reasoning->text += e.text;
              access.touched_last();
              return;
            }
          access.push({MessagePart::Reasoning{made_up_id("r", access.count()), e.text}});
        } else if constexpr (std::is_same_v<E, Event::GeneratedImage>) {
          put_media(access, {MessagePart::Image{e.id, e.path, e.name, e.mime_type}});
        } else if constexpr (std::is_same_v<E, Event::Visual>) {
          put_media(access, {MessagePart::Visual{e.id, e.path, e.title}});
        } else if constexpr (std::is_same_v<E, Event::ToolCall>) {
          // A call id seen before updates the call in place and keeps the part's position, result
          // and review.
          if (Tool* tool = access.first_tool(e.id)) {
            tool->call = e.call;
            return;
          }
          Tool tool;
          tool.id = e.id;
          tool.call = e.call;
          access.push({std::move(tool)});
        } else if constexpr (std::is_same_v<E, Event::ToolResult>) {
          access.for_each_tool(e.id, [&](Tool& tool) { apply_result(tool, e); });
        } else if constexpr (std::is_same_v<E, Event::ToolReviewed>) {
          access.for_each_tool(e.id, [&](Tool& tool) { tool.review = e.review; });
        } else if constexpr (std::is_same_v<E, Event::Error>) {
          access.push({MessagePart::Error{made_up_id("e", access.count()), e.message}});
        } else if constexpr (std::is_same_v<E, Event::InputRequested>) {
          // The part id is derived from the request, so a repeated request finds the part already
          // held and adds no second one.
          std::string id = "in-" + e.request_id;
          bool shown = false;
          access.for_each([&](std::size_t, MessagePart& part) {
            shown = part.id() == id;
            return shown;
          });
          if (shown) return;
          access.push({MessagePart::Input{std::move(id), e.request_id, e.questions, false, std::nullopt}});
        } else if constexpr (std::is_same_v<E, Event::InputResolved>) {
          // The callback always returns false, so each held part of this request is marked. An
          // event without answers leaves stored ones alone.
          access.for_each([&](std::size_t i, MessagePart& part) {
            if (auto* input = part.get_if<MessagePart::Input>(); input && input->request_id == e.request_id) {
              input->resolved = true;
              if (e.answers) input->answers = e.answers;
              access.touched(i);
            }
            return false;
          });
        } else if constexpr (std::is_same_v<E, Event::Done>) {
          if (e.error) access.push({MessagePart::Error{made_up_id("e", access.count()), *e.error}});
        } else if constexpr (std::is_same_v<E, Event::Subagent>) {
          if (!e.event.has_value()) return;
          const std::optional<SubagentStatus> status = subagent_status_after(*e.event);
          access.for_each_tool(e.parent_tool_use_id, [&](Tool& tool) {
            if (!is_subagent_spawn_call(tool.call)) return;
            // An event with no status of its own shows that the subagent is at work, but one that
            // arrives late must not turn Done or Failed back into Running.
            if (status)
              tool.subagent_status = status;
            else if (!tool.subagent_status || *tool.subagent_status == SubagentStatus::Running)
              tool.subagent_status = SubagentStatus::Running;
          });
        }
        // AssistantMessageCompleted, ContextUsage, PlanUsage, Usage,
        // AvailableCommands and UserMessage leave the parts as they are.
      },
      event.value);
}

// Whether a stored part can change no more: see TurnParts.
bool settled(const MessagePart& part) {
  // Text, reasoning and error parts count as settled at once, since only the last part grows and
  // release_written holds that one back. Spawn calls stay open because Subagent events can follow
  // their result, and media because put_media may replace them.
  return part.visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Tool>)
          return p.resolved && !is_subagent_spawn_call(p.call) &&
                 !std::holds_alternative<proto::ToolCall::Todo>(p.call.value);
        else if constexpr (std::is_same_v<P, MessagePart::Input>)
          return p.resolved;
        else
          return !std::is_same_v<P, MessagePart::Image> && !std::is_same_v<P, MessagePart::Visual>;
      });
}

}  // namespace

struct TurnPartsAccess {
  TurnParts& turn;

  // Released parts are still counted, so positions and made-up ids do not repeat within a turn.
  std::size_t count() const { return turn.count_; }
  MessagePart* last() { return turn.window_.empty() ? nullptr : &turn.window_.back(); }
  void touched_last() { turn.changed(turn.count_ - 1); }
  void clear() { turn.clear(); }
  void push(MessagePart part) {
    // The id has to be read before the part is moved away. When an id repeats, try_emplace keeps
    // the first position, so lookups lead to the first tool part.
    if (const auto* tool = part.get_if<Tool>()) turn.tools_.try_emplace(tool->id, turn.count_);
    turn.window_.push_back(std::move(part));
    turn.changed(turn.count_++);
  }
  // The held parts in order of position until `f` says it is done.
  template <class F>
  void for_each(F&& f) {
    // Pinned positions all lie below first_, so visiting them before the window gives the order of
    // position.
    for (auto& [at, part] : turn.pinned_)
      if (f(at, part)) return;
    for (std::size_t i = 0; i < turn.window_.size(); ++i)
      if (f(turn.first_ + i, turn.window_[i])) return;
  }
  void touched(std::size_t at) { turn.changed(at); }
  Tool* first_tool(std::string_view id) { return turn.edit_tool(id); }
  template <class F>
  void for_each_tool(std::string_view id, F&& f) {
    if (Tool* tool = turn.edit_tool(id)) f(*tool);
  }
};

void fold_event_into_parts(std::vector<MessagePart>& parts, const proto::AgentEvent& event) {
  PlainParts access{parts};
  fold(access, event);
}

void TurnParts::fold(const proto::AgentEvent& event) {
  TurnPartsAccess access{*this};
  // The qualified name is needed because inside the class a plain fold finds the member, not the
  // template.
  tavik::doc::fold(access, event);
}

void TurnParts::push(MessagePart part) {
  TurnPartsAccess{*this}.push(std::move(part));
}

const MessagePart* TurnParts::at(std::size_t position) const {
  // Null means that the position is past the end or that its part was released.
  if (position >= count_) return nullptr;
  if (position >= first_) return &window_[position - first_];
  auto it = pinned_.find(position);
  return it == pinned_.end() ? nullptr : &it->second;
}

MessagePart* TurnParts::edit_at(std::size_t position) {
  // Casting const away is valid because the object itself is not const here. This does not record
  // an edit; the caller has to call changed.
  return const_cast<MessagePart*>(std::as_const(*this).at(position));
}

std::vector<MessagePart> TurnParts::held() const {
  std::vector<MessagePart> parts;
  parts.reserve(held_count());
  for (const auto& [at, part] : pinned_) parts.push_back(part);
  parts.insert(parts.end(), window_.begin(), window_.end());
  return parts;
}

const MessagePart::Tool* TurnParts::tool(std::string_view id) const {
  auto it = tools_.find(id);
  if (it == tools_.end()) return nullptr;
  const MessagePart* part = at(it->second);
  return part ? part->get_if<Tool>() : nullptr;
}

MessagePart::Tool* TurnParts::edit_tool(std::string_view id) {
  auto it = tools_.find(id);
  if (it == tools_.end()) return nullptr;
  MessagePart* part = edit_at(it->second);
  if (!part) return nullptr;
  // Recorded before the caller edits anything, so a lookup that leads to no edit marks the
  // position too.
  changed(it->second);
  return part->get_if<Tool>();
}

bool TurnParts::tool_unresolved(std::string_view except) const {
  // Released tools are not in tools_ any more, and they had to be resolved to be released, so
  // looking at the held ones is enough.
  for (const auto& [id, at] : tools_)
    if (const Tool* tool = this->tool(id); tool && !tool->resolved && id != except) return true;
  return false;
}

void TurnParts::resolve_tools() {
  // Sets only the flag; output, exit code and error state stay as they were.
  for (const auto& [id, at] : tools_)
    if (auto* part = edit_at(at))
      if (auto* tool = part->get_if<Tool>(); tool && !tool->resolved) {
        tool->resolved = true;
        changed(at);
      }
}

void TurnParts::decline_open_inputs() {
  const auto decline = [this](std::size_t at, MessagePart& part) {
    if (auto* input = part.get_if<MessagePart::Input>(); input && !input->resolved) {
      input->resolved = true;
      // A new input part has no answers at all; the empty list records that it was closed without
      // any.
      input->answers = std::vector<proto::UserInputAnswer>{};
      changed(at);
    }
  };
  for (auto& [at, part] : pinned_) decline(at, part);
  for (std::size_t i = 0; i < window_.size(); ++i) decline(first_ + i, window_[i]);
}

void TurnParts::clear() {
  // Positions start again at 0, so changes noted for the old parts have to go with them.
  count_ = 0;
  first_ = 0;
  window_ = {};
  pinned_ = {};
  tools_ = {};
  changes_ = {};
  released_text_ = {};
  released_texts_ = false;
  released_text_cut_ = false;
}

std::string TurnParts::folded_text() const {
  std::string out = released_text_;
  // Once the released text was cut, anything added would follow a gap, so the result ends at the
  // cut.
  if (released_text_cut_) return out;
  // The flag decides, not whether the string is empty, because a released text can itself be empty
  // and still needs its separator.
  bool first = !released_texts_;
  // Pinned parts are never texts.
  for (const MessagePart& part : window_) {
    const auto* text = std::get_if<MessagePart::Text>(&part.value);
    if (text == nullptr) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

void TurnParts::release(const MessagePart& part) {
  // From now on a result for this id finds no part, and a call that uses the id again gets a new
  // one.
  if (const auto* tool = part.get_if<Tool>()) tools_.erase(tool->id);
  const auto* text = std::get_if<MessagePart::Text>(&part.value);
  if (text == nullptr || released_text_cut_) return;
  if (released_texts_) released_text_ += '\n';
  released_texts_ = true;
  // The separator can take the size one past the limit; std::min then makes the room 0 instead of
  // letting the subtraction wrap.
  const std::size_t room = kReleasedTextKept - std::min(kReleasedTextKept, released_text_.size());
  if (text->text.size() <= room) {
    released_text_ += text->text;
    return;
  }
  // Steps back to the start of a UTF-8 character. With room for 4 bytes and the 5-byte text
  // "abcé", byte 4 is a continuation byte, so cut becomes 3 and "abc" is kept. The index is in
  // range because the text is longer than the room.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text->text[cut]) & 0xC0) == 0x80) --cut;
  released_text_.append(text->text, 0, cut);
  released_text_cut_ = true;
}

void TurnParts::release_written(std::size_t written) {
  // A change not yet taken might concern a part that would be released here, so take_changes has
  // to run first.
  if (!changes_.empty()) return;
  // The last part may still grow.
  const std::size_t end = std::min(written, count_ == 0 ? 0 : count_ - 1);
  // With 5 parts and written = 5, end is 4: positions 0 to 3 may go and position 4 stays. Pinned
  // parts are checked again on each call, as they may have settled since.
  for (auto it = pinned_.begin(); it != pinned_.end() && it->first < end;) {
    if (!settled(it->second)) {
      ++it;
      continue;
    }
    release(it->second);
    it = pinned_.erase(it);
  }
  // Taking the front part and advancing first_ together keeps window_[i] at position first_ + i. A
  // part that can still change moves to pinned_ under its old position. The window cannot run
  // empty in this loop, because end stops before the last part.
  for (; first_ < end; ++first_) {
    MessagePart part = std::move(window_.front());
    window_.pop_front();
    if (settled(part))
      release(part);
    else
      pinned_.emplace(first_, std::move(part));
  }
  if (window_.empty()) window_ = {};  // a deque keeps a block of its own otherwise
}

void TurnParts::changed(std::size_t at) {
  // A streamed text changes the same last part event after event.
  if (changes_.empty() || changes_.back() != at) changes_.push_back(at);
}

void TurnParts::restore_changes(std::span<const std::size_t> positions) {
  // Puts back positions, which holds up release_written until they are taken again. Order and
  // duplicates do not matter, as take_changes sorts them out.
  changes_.insert(changes_.end(), positions.begin(), positions.end());
}

std::vector<std::size_t> TurnParts::take_changes() {
  // The exchange leaves changes_ empty, which is what lets release_written go ahead.
  std::vector<std::size_t> taken = std::exchange(changes_, {});
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  return taken;
}

// Works on a copy and leaves the caller's call as it is. File contents, edit strings and fetch
// prompts are removed, while kinds of call without a branch below pass unchanged.
proto::ToolCall sanitize_tool_call(const proto::ToolCall& call) {
  proto::ToolCall copy = call;
  std::visit(
      [](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, proto::ToolCall::WriteFile>) {
          c.content.reset();
        } else if constexpr (std::is_same_v<C, proto::ToolCall::EditFile>) {
          c.old_string.reset();
          c.new_string.reset();
        } else if constexpr (std::is_same_v<C, proto::ToolCall::WebFetch>) {
          c.prompt.reset();
        } else if constexpr (std::is_same_v<C, proto::ToolCall::Mcp>) {
          // Outside agent tools this always clears the input.
          c.input = sanitized_tool_input(c.tool, c.input);
        } else if constexpr (std::is_same_v<C, proto::ToolCall::Unknown>) {
          c.input = sanitized_tool_input(c.name, c.input);
        }
      },
      copy.value);
  return copy;
}

bool parts_equal(std::span<const MessagePart> a, std::span<const MessagePart> b) {
  // The form with both end iterators returns false for different lengths instead of reading past
  // the shorter span.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace tavik::doc
