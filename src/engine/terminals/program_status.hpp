#pragma once
// The status reports programs print into an engine terminal (OSC 7501:
// "ESC ] 7501 ; id=build:state=working:progress=40 BEL"), read from the
// terminal's output as it passes: the current report of every program id,
// forgotten when the shell shows its next prompt (OSC 133;A) or exits, and
// the detection queries ("ESC ] 7501 ; ? BEL") that the output pipeline
// answers.
//
//   ProgramTracker tracker;
//   auto fed = tracker.feed(batch);                 // fed.queries, fed.changed
//   auto shown = tracker.report(chat_cutoff);       // what the person sees

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.hpp"
#include "proto/program_status.hpp"

namespace tavik::engine {

// What a program gets back when it asks whether the terminal understands
// the reports.
inline constexpr std::string_view kProgramStatusDetectionReply =
    "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x1b\\";

// Lower is more important: blocked, working, error, done, idle.
int program_state_priority(proto::ProgramState state);

class ProgramTracker {
 public:
  struct Fed {
    std::uint32_t queries = 0;  // detection queries seen
    bool changed = false;       // the reports changed
  };
  Fed feed(std::string_view bytes);
  // Forgets the reports of the command that ended (idle, working, blocked);
  // done and error reports stay. Whether anything went.
  bool end_command();
  // The report to show: the most important one, done and error reports
  // not later than `cutoff` left out; with the app of its nearest ancestor
  // id when it has none.
  std::optional<std::pair<proto::ProgramStatus, base::Timestamp>> report(
      std::optional<base::Timestamp> cutoff = std::nullopt) const;

  std::size_t size() const { return programs_.size(); }

 private:
  enum class Scan : std::uint8_t { Ground, Escape, Intermediate, Osc, OscEscape, String, StringEscape };
  struct Entry {
    proto::ProgramStatus status;
    base::Timestamp updated_at;
    std::uint64_t seq = 0;
  };

  bool apply_osc(std::size_t framing, Fed& fed);
  bool apply_report(std::string_view text);

  std::string osc_;
  bool overflow_ = false;
  Scan scan_ = Scan::Ground;
  std::map<std::string, Entry, std::less<>> programs_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace tavik::engine
