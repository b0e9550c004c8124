#pragma once
// The parts of an assistant message as a turn produces them: the folding of
// agent events into the message's part list, and the small rules that shape
// what a part keeps (the end of a command's output, a tool call without its
// bulky arguments, a one-line summary of an output, the line statistics of
// a file change).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc/schema_parts.hpp"
#include "proto/agent.hpp"

namespace tavik::doc {

// How much of a command's output a tool part keeps while a turn streams.
inline constexpr std::uint64_t kToolPartOutputLines = 10;
inline constexpr std::uint64_t kToolPartOutputBytes = 1024;

// Folds one event of a run into the parts of the message being streamed,
// changing `parts` in place. Texts grow the last part without copying it;
// events naming an id that no part carries change nothing.
void fold_event_into_parts(std::vector<MessagePart>& parts, const proto::AgentEvent& event);

// The parts of a message a turn is streaming, with an index of its tool
// parts by id and the positions changed since they were last written. A
// long turn holds tens of thousands of parts: folding an event and writing
// what it changed must cost what the event touched, not the message's
// length, and the memory held must not grow with it. Folding gives the same
// parts as `fold_event_into_parts`; it never makes two tool parts of one id,
// so the index names each tool part.
//
// Once its writer has stored them (`release_written`), the parts no later
// event can change are let go: every part but the last that is no tool call
// still open, no subagent's spawn (its status follows the subagent), no to-do
// list (agents rewrite theirs in place), no image or visual (a newer rendering
// replaces it by id) and no question still unanswered. A let-go tool call
// leaves the index with it: a later event naming it finds no part, as after
// its segment closed. Positions stay those of the whole message.
//
//   TurnParts parts;
//   parts.fold(event);
//   writer.sync(parts, parts.take_changes());
//   parts.release_written(writer.written());
class TurnParts {
 public:
  // How much of the let-go texts `folded_text` still gives.
  static constexpr std::size_t kReleasedTextKept = 16 * 1024;

  // Every part the turn made, let-go ones included.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The part at `position`; null once it was let go (or past the end).
  const MessagePart* at(std::size_t position) const;
  // The parts still held, in order of position.
  std::vector<MessagePart> held() const;
  // How many parts are held, and their positions' index and text bytes: what
  // the live turn keeps of the message.
  std::size_t held_count() const { return window_.size() + pinned_.size(); }
  std::size_t held_tool_ids() const { return tools_.size(); }

  void fold(const proto::AgentEvent& event);
  // Appends a part as it stands.
  void push(MessagePart part);

  // The tool part of that id, or null. The mutable form counts the part as
  // changed.
  const MessagePart::Tool* tool(std::string_view id) const;
  MessagePart::Tool* edit_tool(std::string_view id);
  // Whether a held tool part other than the one of `except` is unresolved
  // (let-go parts are all resolved).
  bool tool_unresolved(std::string_view except) const;
  // Every tool part not yet resolved is resolved (a turn that ended leaves
  // no call running).
  void resolve_tools();
  // Every question not yet answered is closed as declined, with no answers
  // (a turn that ended waits on nobody).
  void decline_open_inputs();
  // Empties the parts and gives their memory back.
  void clear();

  // A copy for writing: the same positions, each held part replaced by
  // `form(part)` and a let-go part still let go. The copy has no tool index,
  // no changes to take and no let-go texts; it costs what is held.
  template <class Form>
  TurnParts transformed(Form&& form) const {
    TurnParts out;
    out.count_ = count_;
    out.first_ = first_;
    for (const auto& [at, part] : pinned_) out.pinned_.emplace(at, form(part));
    for (const MessagePart& part : window_) out.window_.push_back(form(part));
    return out;
  }

  // The texts of the message's text parts joined by line feeds. Once texts
  // were let go, of those only the first kReleasedTextKept bytes or so are
  // kept, and then these alone are given.
  std::string folded_text() const;

  // Lets go of what no later event can change among the first `written`
  // parts, which the writer has stored. Nothing while changes wait to be
  // written.
  void release_written(std::size_t written);

  // The positions changed since the last call, ascending and each once.
  // Positions the writer has not written yet need not be listed.
  std::vector<std::size_t> take_changes();
  // Changes taken but not written go back, to be taken again.
  void restore_changes(std::span<const std::size_t> positions);
  bool has_changes() const { return !changes_.empty(); }

 private:
  friend struct TurnPartsAccess;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  MessagePart* edit_at(std::size_t position);
  void changed(std::size_t at);
  void release(const MessagePart& part);

  std::size_t count_ = 0;            // parts made; positions 0 .. count_ - 1
  std::size_t first_ = 0;            // the position of window_'s first part
  std::deque<MessagePart> window_;  // the parts from first_ on
  // Parts before first_ that later events may still change, by position.
  std::map<std::size_t, MessagePart> pinned_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> tools_;  // held tool parts
  std::vector<std::size_t> changes_;  // in order of change; repeats allowed
  std::string released_text_;         // the let-go texts' beginning, joined
  bool released_texts_ = false;       // some text was let go
  bool released_text_cut_ = false;    // and not all of it is kept
};

// The kept end of a command's output.
struct CommandOutputEnd {
  std::string tail;         // the end of the redacted output, starting at a line start when it was cut
  std::uint64_t bytes = 0;  // bytes of the raw output given
  std::uint64_t lines = 0;  // lines of the redacted output, trailing white space left out
  bool truncated = false;   // something before the tail was dropped

  friend bool operator==(const CommandOutputEnd&, const CommandOutputEnd&) = default;
};

// The redacted end of `output`: at most `max_lines` lines and `max_bytes`
// bytes. None for an output that is blank before or after redaction; a
// command known to print secrets keeps only a notice.
std::optional<CommandOutputEnd> command_output_end(std::string_view command, std::string_view output,
                                                   std::uint64_t max_lines, std::uint64_t max_bytes);

// A copy of the call without file contents, edit strings, fetch prompts or
// tool inputs; a subagent spawn keeps only the trimmed model names of its
// input.
proto::ToolCall sanitize_tool_call(const proto::ToolCall& call);

// The output without fenced-code marker lines, trimmed; itself when it holds
// at most 160 characters, else its first non-blank line cut to 160
// characters followed by "…". None when nothing is left.
std::optional<std::string> summarize_tool_output(std::string_view output);

// Added and deleted lines of one file change (a minimal line diff; lines
// compared with their endings). The statistic carries the diff's path.
ToolDiffStat diff_stat(const proto::ToolDiff& diff);

// Whether two part lists hold equal parts at every index.
bool parts_equal(std::span<const MessagePart> a, std::span<const MessagePart> b);

}  // namespace tavik::doc
